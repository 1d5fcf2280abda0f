// Signal-processing pieces shared by module types: global sine and noise
// tables, per-net temporary buffers, the DC filter, the voice mixer and the
// MIDI-in value curves.
#pragma once
#include <atomic>
#include <cstdint>

struct psynth_net;

// Owns the process-wide tables; init before the first net, deinit after
// the last one.
int psynth_global_init();
int psynth_global_deinit();

// 2^n samples of one sine period, width 1, 2 or 4 bytes; signed tables
// swing +-amplitude, unsigned ones 0..amplitude. Shared and never freed
// before psynth_global_deinit.
void* psynth_get_sine_table(int width, int is_signed, int n, int amplitude);
// 32768 signed bytes of the engine's LCG seeded with 12345.
int8_t* psynth_get_noise_table();
// The slot reserved for a table that one module type creates and fills.
std::atomic<void*>* psynth_get_module_table_slot();

// A float buffer of max_buf_size frames owned by the net (not cleared),
// valid during the caller's own render only; null for a bad module or index.
float* psynth_get_temp_buf(uint32_t mod_num, psynth_net* net, int index);

// NaN and infinity from data (files, curves, audio input) must not stick in
// a module's state: a module scans what it keeps once a block and clears
// what is not finite. Bit tests, so a scan costs about a load a value.
bool psynth_nonfinite(const float* p, int n);
bool psynth_nonfinite(const double* p, int n);
// Replaces NaN and infinity by 0; returns how many there were.
int psynth_clear_nonfinite(float* p, int n);
// The same over count values of a ring of size values, from pos on.
int psynth_clear_nonfinite_ring(float* ring, int size, int pos, int count);

// One-pole DC removal with a tail that stops after a second of silence.
struct psynth_dc_filter {
    float coef;
    float reserved[2];
    float x_prev[2];
    float y_prev[2];
    int32_t silent_frames[2];
    int32_t silence_limit;
};
void psynth_dc_filter_init(psynth_dc_filter* f, int sample_rate);
void psynth_dc_filter_reset(psynth_dc_filter* f);
// 0 when output was written; 1 when nothing was written (silent long enough).
int psynth_dc_filter_process(psynth_dc_filter* f, int channel, const float* in, float* out, int frames);

// State of one voice in the voice mixer.
struct psynth_mix_state {
    float smooth[2][2];  // per channel: filter state, current gain
    float last[2];       // last sample of this voice per channel
    float fade_from[2];
    int32_t fade;     // crossfade weight 0..0x8000
    uint8_t reset;    // next call jumps to the target gain
    uint8_t declick;  // next call crossfades from last
    uint8_t pad[2];
};

// Mixes one voice into out[0..channels-1] from offset. prev_result (bit 0):
// 0 for the first voice (replace), else add. vol_pan: volume 0..0x8000 in the
// low 32 bits, pan 0..0x10000 (0x8000 centre) in the high 32 bits.
// coef: the caller's smoothing coefficients (1 - c, c). Returns 1 (signal)
// or 2 (silence written).
int psynth_mix_voice(int prev_result, float** out, int channels, int offset, int frames, const float* src0,
                     const float* src1, int src_frames, int64_t vol_pan, psynth_mix_state* st,
                     const float* coef, int sample_rate);
// The same mixer under the name the sound generators use.
inline int psynth_render_internal_rate(int flags, float** out, int channels, int offset, int frames,
                                       const float* src0, const float* src1, int src_frames, int64_t vol_pan,
                                       psynth_mix_state* st, const float* coef, int sample_rate) {
    return psynth_mix_voice(flags, out, channels, offset, frames, src0, src1, src_frames, vol_pan, st, coef,
                            sample_rate);
}

// MIDI-in value curves: 0 linear, 1 fast start, 2 slow start, 3 S-shape,
// 4 switch at the middle.
int psynth_midi_curve(int value, int curve);
#include "synth/psynth_resampler.h"
