// Handlers of the module types, for the module type table.
#pragma once
#include "synth/psynth.h"

int64_t psynth_analog_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_generator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_drumsynth(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_fm(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_kicker(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_fmx(int32_t mod_num, psynth_event* evt, psynth_net* net);
// The shared FMX waveform table (nine waveforms of 256 floats).
const float* fmx_get_waveforms();
// Tests: FMX voice noise seeded from this value instead of the clock.
void psynth_fmx_fix_seed(int on, uint32_t seed);
int64_t psynth_input(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_vorbis_player(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Loads an OGG Vorbis file (path, or the rest of the open file handle when
// non-zero) into a Vorbis player; 0 or -1.
int vorbis_player_load(uint32_t mod_num, const char* path, uint32_t handle, psynth_net* net);
int64_t psynth_sampler(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Loads an XI instrument or a sound file (path, or the open handle when
// non-zero) into a Sampler: slot < 0 replaces the instrument, 0..127 one
// sample slot; 0 or -1.
int sampler_load(const char* path, uint32_t handle, uint32_t mod_num, psynth_net* net, int slot);
// A new sample of size bytes (bits 8, 16 or 32 = float) whose data the
// caller fills; slot < 0 first replaces the instrument. Null on failure.
void* sampler_new_sample(const char* name, uint32_t mod_num, size_t size, int bits, int channels, int rate,
                         psynth_net* net, int slot);
// A sample parameter (0 loop start .. 8 start position); returns the old value.
int32_t sampler_sample_par(psynth_net* net, int mod_num, int sample, int par, int32_t value, int set);
// Recording of the Sampler's inputs: state 0 stop, 1 pause, 2 start; flags
// bit 0 discard, bit 2 end the recording thread, bit 3 caller holds the
// module's lock.
int sampler_record(psynth_net* net, uint32_t mod_num, int flags, int state);
int64_t psynth_spectravoice(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Tests: finished table recalculations of a SpectraVoice, and a copy of
// its table (up to max samples; returns the table length, 0 for none).
uint32_t psynth_spectravoice_recalcs(int32_t mod_num, psynth_net* net);
int32_t psynth_spectravoice_copy_table(int32_t mod_num, psynth_net* net, int16_t* out, int32_t max);
// Tests: naps of 100 ms after which an idle recalculation thread ends.
void psynth_spectravoice_set_idle_naps(int naps);
int64_t psynth_amplifier(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_dc_blocker(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_distortion(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_eq(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_delay(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_echo(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_smooth(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_flanger(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_vibrato(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_filter(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_filter_pro(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_reverb(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_compressor(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_loop(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_waveshaper(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_vocal_filter(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_modulator(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_feedback(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_ctl2note(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_velocity2ctl(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_glide(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_adsr(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_lfo(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_multictl(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_gpio(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_sound2ctl(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_multisynth(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_pitch2ctl(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_metamodule(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Loads a project (path, or the open handle when non-zero) into a
// MetaModule's inner engine; the old project stays when it fails. Call with
// the parent net's render kept out (its engine's lock). 0 or the loader's
// error.
int metamodule_load(const char* path, uint32_t handle, int32_t mod_num, psynth_net* net);
// Tests: the MetaModule's inner song engine, or null.
corvid_engine* psynth_metamodule_engine(int32_t mod_num, psynth_net* net);
int64_t psynth_fft(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Tests: the frame size an FFT module works with now (0 for none).
int32_t psynth_fft_frame_size(int32_t mod_num, psynth_net* net);
int64_t psynth_pitch_shifter(int32_t mod_num, psynth_event* evt, psynth_net* net);
int64_t psynth_pitch_detector(int32_t mod_num, psynth_event* evt, psynth_net* net);
// Tests: the analysis block a Pitch Detector works with now (0 for none).
int32_t psynth_pitch_detector_block_size(int32_t mod_num, psynth_net* net);
