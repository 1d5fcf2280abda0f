// The "Sampler" module type: one instrument of up to 128 samples kept in the
// module's chunks (instrument record, sample records and data, options,
// envelopes), loaded from XI instruments and sound files, and played by up
// to 32 voices with loops, interpolation, tick-driven envelopes, fade-out
// and vibrato. Stored loop points and lengths are never trusted: the
// read-out clamps them to the data it actually has.
#include <cstddef>
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "synth/modules/psynth_modules.h"
#include "synth/psynth_corvid.h"
#include "synth/modules/psynth_tables.h"

#define SMP_VOICES 32
// Slot s owns two chunks: 2 * s + 1 holds its record and 2 * s + 2 its data. Slot 127 takes 255
// and 256, so chunk 0 is free for the instrument record and the options can start at 257.
#define SMP_SLOTS 128
#define SMP_ENVS 7
// Byte offsets used in the instrument record: 4 name (22 bytes), 28 sample count, 36 the XI key
// map of 96 entries, 132 and 180 the XI volume and pan points, 228 to 237 their counts, point
// indexes and flags, 238 to 241 vibrato shape, sweep, depth and rate, 242 fade-out, 245 and 247
// instrument tuning, 252 format mark, 256 version, 260 the key map of 128 entries that playback
// reads.
#define SMP_INS_SIZE 400
// Byte offsets in a sample record: 0 length, 4 loop start, 8 loop length, 12 volume (64 is full),
// 13 fine tuning, 14 type, 15 pan (128 is the centre), 16 relative note, 40 start position.
// Lengths and positions are in frames once loading is finished. Type bits 0-1 select the loop, bit
// 2 limits it to held notes, bits 4-5 give the value format and bit 6 means stereo.
#define SMP_REC_SIZE 44
#define SMP_CHUNK_OPTIONS 257
#define SMP_CHUNK_ENV 258
// The envelope header keeps flags at 0 (1 on, 2 sustain, 4 loop), the effect controller number at
// 2, gain in percent at 3, velocity influence in percent at 4, point count at 8, then the sustain,
// loop start and loop end point indexes at 10, 12 and 14. The points follow as 16-bit x and y
// pairs, 4 bytes each.
#define SMP_ENV_HDR 20
#define SMP_CHUNK_EFFECT 266
#define SMP_XI_MAX_POINTS 12
// Lies outside every pitch a limited note can reach, so it serves as "not set yet" both for the
// tick accumulator and for the cached pitch.
#define SMP_NO_TICK 0xFFFFFFF

enum { ENV_VOL, ENV_PAN, ENV_PITCH, ENV_FX1 };
// VF_HELD lasts until note-off, VF_WRAP is set once the read-out has looked past the loop end,
// VF_BACK marks the backward half of a ping-pong loop, and VF_START stays set until the first
// envelope tick has run.
enum { VF_PLAY = 1, VF_HELD = 2, VF_WRAP = 4, VF_BACK = 8, VF_START = 16 };
enum {
    CTL_VOLUME,
    CTL_PAN,
    CTL_SMP_INTERP,
    CTL_ENV_INTERP,
    CTL_POLY,
    CTL_REC_THRESHOLD,
    CTL_TICK_LEN,
    CTL_RECORD,
};

struct sampler_voice {
    uint32_t flags;
    // The id given by the note event, or -1 when no later event may address this voice. A voice
    // can go on sounding with -1 after it was detached.
    int32_t id;
    // 256 is full velocity; the gain is multiplied by vel / 256.
    int32_t vel;
    // Position in whole frames, with frac holding the 16-bit fraction. The read-out joins both
    // into one 16.16 value and splits it again at the end.
    uint32_t pos;
    uint32_t frac;
    uint32_t step_int;
    uint32_t step_frac;
    // Note pitch with sample and instrument tuning already applied, in units of 1/256 semitone
    // where a smaller number sounds higher. Vibrato and pitch envelope are kept apart and added in
    // voice_step, so they can change without losing the base.
    int32_t base_pitch;
    // Tuning part of base_pitch, kept so that a later pitch event can be applied without reading
    // the records again.
    int32_t pitch_diff;
    int32_t vib_offset;
    int32_t penv_offset;
    int32_t last_pitch;
    // The last pair of output values, after gain and effect. A note that takes over a sounding
    // voice fades from here to avoid a jump.
    float last_out[2];
    float xfade_start[2];
    // Both run from 32768 down to 0 in steps set by the declick length: xfade blends out the
    // previous sound, release fades the voice itself and then ends it.
    uint16_t xfade;
    uint16_t release;
    // Time since the last envelope tick in 1/256 frame. The part beyond a whole tick is carried
    // over, so tick lengths that are not whole frames do not drift.
    int32_t tick_acc;
    int32_t restart_ticks;
    int32_t sub_acc;
    // Position on the x axis of each envelope, one unit per tick, used directly as an index into
    // the value table.
    int32_t env_pos[SMP_ENVS];
    // The values of the previous and the current tick; sub-steps interpolate between the two, so
    // an interpolated envelope sounds one tick late.
    uint16_t env_prev[SMP_ENVS];
    uint16_t env_cur[SMP_ENVS];
    int32_t fx_last;
    // Runs from -256 to 255; the sign tells the two halves of the vibrato cycle apart.
    int16_t vib_phase;
    int16_t vib_sweep;
    // 65536 is full level. It falls only after note-off and only while the volume envelope is on.
    int32_t fade;
    int32_t ramp_frames;
    int32_t ramp_step[2];
    // Gain with 12 fraction bits, so 32768 << 12 is unity. The extra bits let a ramp move by less
    // than one gain unit per frame.
    int32_t gain[2];
    int32_t target[2];
    uint16_t sample;
    uint16_t key;
    int32_t pan;
};

struct sampler_data {
    int32_t ctl_volume;
    int32_t ctl_pan;
    int32_t ctl_smp_interp;
    int32_t ctl_env_interp;
    int32_t ctl_poly;
    int32_t ctl_rec_threshold;
    int32_t ctl_tick_len;
    int32_t ctl_record;
    sampler_voice voices[SMP_VOICES];
    // Set when no voice is sounding, which lets render and most note events return at once. Render
    // sets it again on each block and clears it when it meets a voice it can play.
    uint8_t no_voice;
    int32_t next_voice;
    const uint32_t* freq_table;
    const uint8_t* hsin;
    // The pitch at which each slot plays at its own stored rate, and that rate; both are filled by
    // compute_base_pitch.
    int32_t base_pitch[SMP_SLOTS];
    int32_t rate[SMP_SLOTS];
    // Points into the module's envelope chunks, so it goes stale when one of them is resized. The
    // tables below belong to the module and are freed on close.
    uint8_t* env[SMP_ENVS];
    uint16_t* env_table[SMP_ENVS];
    // Usable points of each envelope: its count limited by its chunk and cut
    // at the first point whose x goes back.
    int32_t env_points[SMP_ENVS];
    uint8_t env_effect;
    // 0 for no sub-steps, or 3 for eight sub-steps in each envelope tick.
    uint16_t substep_shift;
    uint8_t speed;
    // Tick lengths here are in 1/256 frame: tick_frames comes with the tempo event, env_tick is
    // the length after the tick controller, and min_tick is the lower limit.
    int32_t tick_frames;
    int32_t env_tick;
    int32_t min_tick;
    // Length in frames of the short fades at voice take-over and release: 32 at 44100 Hz.
    uint16_t declick;
    uint8_t* options;
    psynth_corvid* fx;  // one copy of the effect module per voice, or null
    // Recording: the render writes the ring, the thread drains it to a file.
    int32_t rec_mod;
    psynth_net* rec_net;
    // Interleaved float frames, with rec_wpos as the next frame to write. Only render advances it
    // while a take runs, and the thread keeps its read position in a local variable.
    float* rec_ring;
    uint8_t rec_state;
    std::atomic<uint8_t> rec_flags;  // bits 0-1 channels, 2 half rate, 3 16-bit, 4 song playing
    std::atomic<uint8_t> rec_pause;  // set without the module lock
    std::atomic<int32_t> rec_wpos;
    // Input frames accepted in this take. While it is 0 the threshold, or the wait for the song to
    // start, still decides whether recording begins.
    int32_t rec_frames;
    // Serialises calls of sampler_record, which may come from different threads.
    smutex rec_mutex;
    sthread rec_thread;
    std::atomic<int32_t> rec_cmd;  // 0 run, 1 stop and keep, 2 stop and discard, 3 end
    // 1 from the start of a take until the thread has stored or dropped it and removed its file,
    // so it stays set for a while after the stop.
    std::atomic<int32_t> rec_active;
    ssem rec_sem;
    uint8_t rec_has_thread;
    char rec_name[64];
};

#define REC_RING_FRAMES 65536
#define REC_SONG_PLAYING 0x10

// Records are read and written byte by byte in little-endian order, so chunks need no alignment
// and keep the same layout on every platform.
static inline uint16_t rd16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
static inline uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void wr16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static sampler_data* smp_data(uint32_t mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    return m ? (sampler_data*)m->data : nullptr;
}

// A missing chunk has size 0, so callers can test the size alone before touching a record.
static size_t chunk_size(uint32_t mod, uint32_t index, psynth_net* net) {
    size_t s = 0;
    if (psynth_get_chunk_info(mod, index, net, &s, nullptr, nullptr)) return 0;
    return s;
}

static void changed(psynth_net* net) {
    net->change_counter++;
}

// The format field has four values: 1 means 16-bit, 2 means 32-bit float, and 0 and 3 both read as
// 8-bit.
static int type_bytes(uint8_t type) {
    int f = (type >> 4) & 3;
    return f == 1 ? 2 : (f == 2 ? 4 : 1);
}
static int type_channels(uint8_t type) {
    return (type & 0x40) ? 2 : 1;
}

// ---- base pitch and envelopes ----

static void compute_base_pitch(sampler_data* d, uint32_t mod, int slot, psynth_net* net) {
    // Pitch runs downwards: 3072 units per octave, smaller numbers sounding higher. For 44100 Hz v
    // is 11063; 30720 - 11063 = 19657 is cut to the multiple of four 19656, and the base pitch
    // becomes 11064. A chunk without a usable rate counts as 44100 Hz.
    int32_t r = 0;
    psynth_get_chunk_info(mod, (uint32_t)(2 * slot + 2), net, nullptr, nullptr, &r);
    if (r <= 0) r = 44100;
    int32_t v = (int32_t)(30720.0f - 3072.0f * log2f((float)r / 522.6875f));
    d->base_pitch[slot] = 30720 - 4 * ((30720 - v) / 4);
    d->rate[slot] = r;
}

// Has to run again after anything that creates or resizes an envelope chunk, since d->env holds
// raw pointers into them. It does not touch the value tables, so sampler_build_env_tables must
// follow when points have changed.
void sampler_get_env_chunks(uint32_t mod, psynth_net* net) {
    sampler_data* d = smp_data(mod, net);
    if (!d) return;
    for (int i = 0; i < SMP_ENVS; i++) {
        uint8_t* e = (uint8_t*)psynth_get_chunk(mod, SMP_CHUNK_ENV + i, net);
        size_t size = e ? chunk_size(mod, SMP_CHUNK_ENV + i, net) : 0;
        if (size < SMP_ENV_HDR) e = nullptr;
        d->env[i] = e;
        int n = 0;
        if (e) {
            n = rd16(e + 8);
            // The stored count is cut to what the chunk has room for. A 24-byte chunk gives (24 -
            // 20) / 4 = 1 point, whatever its header says.
            int fit = (int)((size - SMP_ENV_HDR) / 4);
            if (n > fit) n = fit;
            // Equal neighbours are accepted and make a vertical step. A point that goes back ends
            // the envelope, because the table builder and env_step both take the last point as the
            // greatest x.
            for (int k = 1; k < n; k++)
                if (rd16(e + SMP_ENV_HDR + 4 * k) < rd16(e + SMP_ENV_HDR + 4 * (k - 1))) {
                    n = k;
                    break;
                }
        }
        d->env_points[i] = n;
    }
}

// Pitch and effect envelopes need values between ticks, the volume and pan ones do not: gain is
// ramped in another way. Reads d->env, so the pointers must have been refreshed first.
static void env_activity(sampler_data* d) {
    d->env_effect = 0;
    d->substep_shift = 0;
    for (int i = ENV_FX1; i < SMP_ENVS; i++)
        if (d->env[i] && (rd16(d->env[i]) & 1)) d->env_effect = 1;
    if (d->env_effect || (d->env[ENV_PITCH] && (rd16(d->env[ENV_PITCH]) & 1))) d->substep_shift = 3;
}

static inline int env_x(const uint8_t* e, int k) {
    return rd16(e + SMP_ENV_HDR + 4 * k);
}
static inline int env_y(const uint8_t* e, int k) {
    return rd16(e + SMP_ENV_HDR + 4 * k + 2);
}

// Expands each envelope into one value per tick, so that env_step needs only an index. Tables grow
// when necessary and are not shrunk; an envelope without points keeps the table it had, which
// env_on then ignores.
void sampler_build_env_tables(sampler_data* d) {
    for (int i = 0; i < SMP_ENVS; i++) {
        const uint8_t* e = d->env[i];
        int n = d->env_points[i];
        if (!e || n < 1) continue;
        int maxx = 0;
        for (int k = 0; k < n; k++) maxx = env_x(e, k) > maxx ? env_x(e, k) : maxx;
        // The size is in bytes, two per entry. The spare entries make room for the single-point
        // case, which writes one entry past its x.
        size_t need = (size_t)(maxx + 64) * 2;
        if (!d->env_table[i] || smem_get_size(d->env_table[i]) < need) {
            uint16_t* t = (uint16_t*)smem_resize_zero(d->env_table[i], need);
            if (!t) continue;
            d->env_table[i] = t;
        }
        uint16_t* t = d->env_table[i];
        if (n == 1) {
            for (int x = 0; x <= env_x(e, 0) + 1; x++) t[x] = (uint16_t)env_y(e, 0);
            continue;
        }
        for (int k = 0; k + 1 < n; k++) {
            int x0 = env_x(e, k), y0 = env_y(e, k), x1 = env_x(e, k + 1), y1 = env_y(e, k + 1);
            // Slope in 1/256 units per tick, with 0 for a vertical step to avoid dividing by zero.
            // From (0, 32768) to (8, 0) h is -1048576, and entry 1 becomes (8388608 - 1048576) >>
            // 8 = 28672.
            int h = x1 == x0 ? 0 : ((y1 - y0) * 256) / (x1 - x0);
            for (int j = 0; j <= x1 - x0; j++) t[x0 + j] = (uint16_t)((y0 * 256 + h * j) >> 8);
            // Written explicitly because the rounded slope may miss the end value; in a vertical
            // step this makes the later point win.
            t[x1] = (uint16_t)y1;
        }
    }
}

// Takes xy as pairs of x and y. The header is cleared first, so velocity influence and the loop
// indexes start at 0; a caller that needs a loop writes its indexes afterwards. Resizing may move
// the chunk, so the caller must refresh d->env.
static void env_write(uint32_t mod, int env, uint16_t flags, int sustain, int points, const uint16_t* xy,
                      psynth_net* net) {
    uint8_t* e = (uint8_t*)psynth_resize_chunk(mod, SMP_CHUNK_ENV + env, SMP_ENV_HDR + 4 * (size_t)points,
                                               nullptr, 1, net);
    if (!e) return;
    memset(e, 0, SMP_ENV_HDR);
    wr16(e, flags);
    e[3] = 100;
    wr16(e + 8, (uint32_t)points);
    wr16(e + 10, (uint32_t)sustain);
    for (int k = 0; k < points; k++) {
        wr16(e + SMP_ENV_HDR + 4 * k, xy[2 * k]);
        wr16(e + SMP_ENV_HDR + 4 * k + 2, xy[2 * k + 1]);
    }
}

// Gives the instrument its name, the format mark and the default envelopes, but leaves the key map
// and the value tables alone. Callers build the tables afterwards. Does nothing when chunk 0 is
// missing or shorter than a full record.
void sampler_reset_instrument(const char* name, uint32_t mod, psynth_net* net) {
    sampler_data* d = smp_data(mod, net);
    uint8_t* ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    if (!d || !ins || chunk_size(mod, 0, net) < SMP_INS_SIZE) return;
    memset(ins + 4, 0, 22);
    if (name) {
        // At most 22 bytes are copied; a name of that length fills the field without a closing
        // zero.
        size_t n = strlen(name);
        memcpy(ins + 4, name, n < 22 ? n : 22);
    }
    ins[228] = 0;
    ins[244] = 64;
    memcpy(ins + 252, "PMAS", 4);
    wr32(ins + 256, 6);
    wr32(ins + 388, 6);
    // The volume envelope is on and sustains at point 0, so a held note stays at 32768. After
    // note-off it drops to 0 within 8 ticks, and the voice ends once the last point at x 32 has
    // been passed. The others start switched off; 16384 is the neutral value for pan and pitch.
    static const uint16_t vol[] = {0, 32768, 8, 0, 32, 0};
    static const uint16_t pan[] = {0, 16384, 64, 8192, 128, 24576, 180, 16384};
    static const uint16_t pitch[] = {0, 16384, 64, 16384};
    static const uint16_t fx[] = {0, 32768, 64, 32768};
    env_write(mod, ENV_VOL, 1 | 2, 0, 3, vol, net);
    env_write(mod, ENV_PAN, 0, 0, 4, pan, net);
    env_write(mod, ENV_PITCH, 0, 0, 2, pitch, net);
    for (int i = ENV_FX1; i < SMP_ENVS; i++) env_write(mod, i, 0, 0, 2, fx, net);
    sampler_get_env_chunks(mod, net);
    env_activity(d);
    changed(net);
}

// Converts the two envelopes of the XI part of the record into envelope chunks, replacing what
// those held. The value tables are left to the caller.
void sampler_xi_envelopes_to_chunks(uint32_t mod, psynth_net* net) {
    uint8_t* ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    sampler_data* d = smp_data(mod, net);
    if (!ins || !d || chunk_size(mod, 0, net) < SMP_INS_SIZE) return;
    for (int env = 0; env < 2; env++) {
        const uint8_t* pts = ins + (env ? 180 : 132);
        int n = ins[228 + env];
        if (n > SMP_XI_MAX_POINTS) n = SMP_XI_MAX_POINTS;
        uint16_t xy[2 * SMP_XI_MAX_POINTS];
        for (int k = 0; k < n; k++) {
            xy[2 * k] = rd16(pts + 4 * k);
            // XI levels run from 0 to 64 and the chunks from 0 to 32768, hence the factor 512: 64
            // gives 32768 and 32 gives 16384. Values from 128 up would overflow 16 bits and are
            // limited to 65535.
            uint32_t y = (uint32_t)rd16(pts + 4 * k + 2) * 512;
            xy[2 * k + 1] = (uint16_t)(y > 65535 ? 65535 : y);
        }
        const uint8_t* idx = ins + (env ? 233 : 230);
        // The three index bytes are sustain, loop start and loop end. With no points the chunk is
        // only a header, and env_on later treats the envelope as off.
        env_write(mod, env, ins[236 + env] & 7, idx[0], n, xy, net);
        uint8_t* e = (uint8_t*)psynth_get_chunk(mod, SMP_CHUNK_ENV + env, net);
        if (e) {
            wr16(e + 12, idx[1]);
            wr16(e + 14, idx[2]);
        }
    }
    sampler_get_env_chunks(mod, net);
    env_activity(d);
}

// ---- samples ----

static int highest_slot(uint32_t mod, psynth_net* net) {
    // Returns the highest used slot plus one, not the number of samples: with only slots 0 and 5
    // filled the result is 6. Note-on compares slot numbers with this count, so gaps have to be
    // included.
    for (int s = SMP_SLOTS - 1; s >= 0; s--)
        if (psynth_get_chunk(mod, (uint32_t)(2 * s + 1), net)) return s + 1;
    return 0;
}

// Cuts the voices off without a release. Clearing the ids as well keeps later note events from
// finding them.
static void stop_voices(sampler_data* d) {
    for (sampler_voice& v : d->voices) {
        v.flags &= ~(uint32_t)VF_PLAY;
        v.id = -1;
    }
    d->no_voice = 1;
}

// Creates the record and the data chunk of one slot and returns the data for the caller to fill.
// size is in bytes and channels must be 1 or 2. A negative slot replaces the whole instrument and
// uses slot 0; any other slot needs an existing instrument record. Returns null on failure,
// perhaps with some chunks already replaced.
void* sampler_new_sample(const char* name, uint32_t mod, size_t size, int bits, int channels, int rate,
                         psynth_net* net, int slot) {
    sampler_data* d = smp_data(mod, net);
    if (!d) return nullptr;
    changed(net);
    if (slot < 0) {
        // Removes the instrument record and both chunks of each of the 128 slots. Options and
        // envelope chunks lie above 256 and stay, though the reset below gives the envelopes their
        // default points.
        for (uint32_t c = 0; c <= 256; c++) psynth_remove_chunk(mod, c, net);
        changed(net);
        psynth_new_chunk(mod, 0, SMP_INS_SIZE, 0, 0, net);
        if (!psynth_get_chunk(mod, 0, net)) return nullptr;
        sampler_reset_instrument(name, mod, net);
        sampler_build_env_tables(d);
        slot = 0;
    } else if (!psynth_get_chunk(mod, 0, net) || slot >= SMP_SLOTS) {
        return nullptr;
    }
    psynth_new_chunk(mod, (uint32_t)(2 * slot + 1), SMP_REC_SIZE, 0, 0, net);
    uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * slot + 1), net);
    if (!rec) return nullptr;
    memset(rec, 0, SMP_REC_SIZE);
    rec[12] = 64;
    rec[15] = 128;
    wr32(rec, (uint32_t)size);
    const int bpv = bits == 16 ? 2 : (bits == 32 ? 4 : 1);
    // An empty sample still gets one byte, so that the chunk exists; its record keeps length 0 and
    // make_view refuses to play it. The chunk flags hold the bytes per value, plus 8 for stereo.
    psynth_new_chunk(mod, (uint32_t)(2 * slot + 2), size ? size : 1, bpv + 8 * (channels - 1), rate, net);
    void* data = psynth_get_chunk(mod, (uint32_t)(2 * slot + 2), net);
    if (!data) return nullptr;
    rec[14] = (uint8_t)((bits == 16 ? 0x10 : (bits == 32 ? 0x20 : 0)) | (channels == 2 ? 0x40 : 0));
    compute_base_pitch(d, mod, slot, net);
    int32_t p = d->base_pitch[slot];
    // Splits the distance from 30720 into a relative note and a fine part so that key 60 plays at
    // the original rate. For 44100 Hz the distance is 19656: 19656 / 256 - 60 = 16 semitones and
    // (19656 >> 1) & 127 = 100. Note-on takes off 16 * 256 + 50 * 4 = 4296, and key 60 at 15360
    // lands on the base pitch 11064.
    rec[13] = (uint8_t)(((30720 - p) >> 1) & 127);
    rec[16] = (uint8_t)((30720 - p) / 256 - 60);
    int shift = (bits == 16 ? 1 : (bits == 32 ? 2 : 0)) + (channels == 2 ? 1 : 0);
    // Turns the byte length into frames, as playback expects. A 16-bit stereo sample of 4000 bytes
    // is shifted by 2 and becomes 1000 frames.
    for (int off = 0; off < 12; off += 4) wr32(rec + off, rd32(rec + off) >> shift);
    uint8_t* ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    wr16(ins + 28, (uint32_t)highest_slot(mod, net));
    changed(net);
    return data;
}

// Each stored value is the difference from the one before, so a running sum restores the signal:
// 5, 3, -2 becomes 5, 8, 6. The sum has the width of the sample and wraps like the encoder's.
// Values of 4 bytes are left as they are.
static void delta_decode(uint8_t* p, size_t values, int bytes, size_t stride) {
    if (bytes == 2) {
        int16_t acc = 0;
        for (size_t i = 0; i < values; i++) {
            int16_t v;
            memcpy(&v, p + i * stride * 2, 2);
            acc = (int16_t)(acc + v);
            memcpy(p + i * stride * 2, &acc, 2);
        }
    } else if (bytes == 1) {
        int8_t acc = 0;
        for (size_t i = 0; i < values; i++) {
            acc = (int8_t)(acc + (int8_t)p[i * stride]);
            p[i * stride] = (uint8_t)acc;
        }
    }
}

// The file must stand at the first data byte of this sample; the call reads exactly its stored
// length, so samples have to be loaded in file order. hdr must be SMP_REC_SIZE bytes long, though
// the file supplies only 40 of them.
int sampler_load_xi_sample(sfs_handle f, uint32_t mod, sampler_data* d, psynth_net* net, const uint8_t* hdr,
                           int slot, int extended) {
    changed(net);
    psynth_new_chunk(mod, (uint32_t)(2 * slot + 1), SMP_REC_SIZE, 0, 0, net);
    uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * slot + 1), net);
    if (!rec) return -1;
    memcpy(rec, hdr, SMP_REC_SIZE);
    // The start position is not part of the XI header, so playback begins at frame 0.
    wr32(rec + 40, 0);
    uint8_t t = rec[14];
    if (!extended) {
        // Plain XI marks stereo with bit 5, which here belongs to the value format. It is moved to
        // bit 6, while the loop bits and the 16-bit mark stay in place.
        t = (uint8_t)((t & 0x1F) | ((t & 0x20) ? 0x40 : 0));
    } else {
        int fmt = (t >> 4) & 3;
        // An unknown format value is stored as 8-bit, so the record agrees with what type_bytes
        // would return for it.
        if (fmt != 1 && fmt != 2) fmt = 0;
        t = (uint8_t)((t & 0x0F) | (fmt << 4) | (t & 0x40));
    }
    rec[14] = t;
    const int bytes = type_bytes(t), ch = type_channels(t);
    uint32_t len = rd32(rec);
    if (len) {
        // A length past the end of the file is cut to what the file holds.
        int64_t here = sfs_tell(f);
        sfs_seek(f, 0, SEEK_END);
        int64_t end = sfs_tell(f);
        sfs_seek(f, here, SEEK_SET);
        if (here < 0 || end < here) return -1;
        if ((int64_t)len > end - here) {
            slog_printf("XI sample %d: length %u cut to %lld bytes\n", slot, len, (long long)(end - here));
            len = (uint32_t)(end - here);
            wr32(rec, len);
        }
    }
    if (len) {
        psynth_new_chunk(mod, (uint32_t)(2 * slot + 2), len, bytes + 8 * (ch - 1), 44100, net);
        uint8_t* data = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * slot + 2), net);
        if (!data) return -1;
        compute_base_pitch(d, mod, slot, net);
        size_t got = sfs_read(data, 1, len, f);
        // Whatever could not be read becomes silence rather than leftover memory.
        if (got < len) memset(data + got, 0, len - got);
        const size_t values = len / (size_t)bytes;
        if (bytes < 4) {
            // Plain XI stores all left values and then all right ones, each half with its own
            // delta chain. Both halves are decoded in place and then woven together, because
            // playback reads interleaved frames.
            if (ch == 2 && !extended) {
                uint8_t* inter = (uint8_t*)smem_alloc(len);
                if (!inter) return -1;
                memset(inter, 0, len);
                const size_t half = values / 2;
                for (int c = 0; c < 2; c++) {
                    uint8_t* src = data + c * half * bytes;
                    delta_decode(src, half, bytes, 1);
                    for (size_t i = 0; i < half; i++)
                        memcpy(inter + (2 * i + c) * bytes, src + i * bytes, (size_t)bytes);
                }
                // The chunk takes over the new buffer, so it is not freed here, and the old data
                // pointer must not be used after this.
                psynth_set_chunk_data(mod, (uint32_t)(2 * slot + 2), inter, net);
            } else {
                delta_decode(data, values, bytes, 1);
            }
        }
    }
    // The header counts bytes. Length, loop start and loop length are turned into frames only
    // here, after the byte length has been used for reading and decoding.
    if (bytes > 1 || ch == 2) {
        int shift = (bytes == 2 ? 1 : (bytes == 4 ? 2 : 0)) + (ch == 2 ? 1 : 0);
        for (int off = 0; off < 12; off += 4) wr32(rec + off, rd32(rec + off) >> shift);
    }
    return 0;
}

// With a negative slot the file replaces the whole instrument. Otherwise only one sample goes into
// the slot, and the instrument settings are parsed into a local buffer that is dropped, so the
// present instrument keeps its own.
static int load_xi(sfs_handle f, uint32_t mod, sampler_data* d, psynth_net* net, int slot, const char* name) {
    changed(net);
    uint8_t tmp[SMP_INS_SIZE];
    uint8_t* ins = tmp;
    memset(tmp, 0, sizeof(tmp));
    uint8_t head[66];
    sfs_seek(f, 0, SEEK_SET);
    if (sfs_read(head, 1, 66, f) != 66) return -1;
    (void)name;
    char tracker[20];
    memcpy(tracker, head + 44, 19);
    tracker[19] = 0;
    const int extended = strstr(tracker, "vorneshal") || (head[64] == 'P' && head[65] == 'P');
    uint8_t body[208 + 22 + 2];
    if (sfs_read(body, 1, sizeof(body), f) != sizeof(body)) return -1;
    // The sample count sits in the last two bytes of the header block. It is checked before any
    // chunk is removed, so a file with too many samples leaves the instrument as it was.
    const int n = rd16(body + 230);
    if (n > SMP_SLOTS) {
        slog_printf("XI: %d samples (at most %d)\n", n, SMP_SLOTS);
        return -1;
    }
    if (slot < 0) {
        for (uint32_t c = 0; c <= 256; c++) psynth_remove_chunk(mod, c, net);
        changed(net);
        psynth_new_chunk(mod, 0, SMP_INS_SIZE, 0, 0, net);
        ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
        if (!ins) return -1;
        memset(ins, 0, SMP_INS_SIZE);
        char xi_name[23];
        memcpy(xi_name, head + 21, 22);
        xi_name[22] = 0;
        sampler_reset_instrument(xi_name, mod, net);
    }
    // The 208 bytes go to offsets 36 to 243: the key map, both envelopes, their indexes and flags,
    // the vibrato settings and the fade-out.
    memcpy(ins + 36, body, 208);
    if (extended) {
        ins[244] = body[208];
        ins[245] = body[209];
        ins[247] = body[211];
    } else {
        ins[245] = 0;
        ins[247] = 0;
    }
    wr16(ins + 28, (uint32_t)n);
    ins[244] = 64;
    // XI maps only 96 keys. Keys 96 to 127 repeat the sample of the last mapped key at offset 131,
    // so every key of the wider map has an entry.
    memcpy(ins + 260, ins + 36, 96);
    memset(ins + 356, ins[131], 32);
    if (slot < 0) {
        sampler_xi_envelopes_to_chunks(mod, net);
        sampler_build_env_tables(d);
    }
    // The headers of all samples come before the data of the first one, so they are collected
    // before any data is read. Bytes 40 to 43 of each record stay zero.
    uint8_t hdrs[SMP_SLOTS][SMP_REC_SIZE];
    memset(hdrs, 0, sizeof(hdrs));
    for (int k = 0; k < n; k++) {
        if (sfs_read(hdrs[k], 1, 40, f) != 40) return -1;
        hdrs[k][12] = 64;
    }
    if (slot < 0) {
        for (int k = 0; k < n; k++)
            if (sampler_load_xi_sample(f, mod, d, net, hdrs[k], k, extended)) return -1;
    } else {
        // Skip the data of the empty-length samples before the first real one.
        for (int k = 0; k < n; k++) {
            // Empty samples take no room in the data area, so the file already stands at the data
            // of the first sample with a length. When all are empty nothing is loaded and the call
            // still succeeds.
            if (rd32(hdrs[k]) == 0) continue;
            if (sampler_load_xi_sample(f, mod, d, net, hdrs[k], slot, extended)) return -1;
            break;
        }
    }
    // The pointer is fetched again since it may still refer to the local buffer. The count from
    // the file is then replaced by the one the chunks really give.
    ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    if (ins) wr16(ins + 28, (uint32_t)highest_slot(mod, net));
    return 0;
}

// The decoder names its output type, and the sample is stored in that same type without
// conversion. The slot rules are those of sampler_new_sample.
static int load_sound(sfs_handle f, sfs_file_format fmt, uint32_t mod, psynth_net* net, int slot,
                      const char* name) {
    changed(net);
    sfs_seek(f, 0, SEEK_SET);
    sfs_sound_decoder dec;
    memset(&dec, 0, sizeof(dec));
    int err = sfs_sound_decoder_init(nullptr, nullptr, f, fmt, 7, &dec);
    if (err) {
        slog_printf("sfs_sound_decoder_init() error %d\n", err);
        return -1;
    }
    const int bits =
        dec.output_type == SFS_SAMPLE_INT16 ? 16 : (dec.output_type == SFS_SAMPLE_FLOAT32 ? 32 : 8);
    const uint64_t bytes = dec.length * dec.channels * (uint64_t)(bits / 8);
    // Checked before the sample is created, so an unsupported sound leaves the current instrument
    // in place. Playback handles one or two channels.
    if (dec.channels < 1 || dec.channels > 2 || bytes > ((uint64_t)1 << 31)) {
        slog_printf("sampler_load: unsupported sound (%u channels, %llu bytes)\n", dec.channels,
                    (unsigned long long)bytes);
        sfs_sound_decoder_deinit(&dec);
        return -1;
    }
    void* data =
        sampler_new_sample(name, mod, (size_t)bytes, bits, (int)dec.channels, (int)dec.rate, net, slot);
    if (!data) {
        sfs_sound_decoder_deinit(&dec);
        return -1;
    }
    int64_t got = sfs_sound_decoder_read(&dec, data, (int64_t)dec.length);
    // A decoder that delivers fewer frames than announced leaves the tail to be zeroed here; an
    // error, given as a negative count, silences the whole sample.
    if (got < (int64_t)dec.length) {
        int64_t have = got > 0 ? got : 0;
        memset((uint8_t*)data + have * dec.channels * (bits / 8), 0,
               (size_t)((int64_t)dec.length - have) * dec.channels * (size_t)(bits / 8));
    }
    uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * (slot < 0 ? 0 : slot) + 1), net);
    if (rec) {
        // The record already counts in frames, like the decoder, so the loop can be copied
        // directly. A loop that does not lie fully inside the sound is dropped and the sample
        // plays once.
        rec[14] &= ~3;
        if (dec.loop_type && dec.loop_start < dec.length && dec.loop_start + dec.loop_length <= dec.length) {
            wr32(rec + 4, (uint32_t)dec.loop_start);
            wr32(rec + 8, (uint32_t)dec.loop_length);
            rec[14] |= (uint8_t)(dec.loop_type & 3);
        }
    }
    changed(net);
    sfs_sound_decoder_deinit(&dec);
    return 0;
}

// Loads from handle if given, which is rewound and left open for the caller, or else opens and
// closes path itself. Returns 0 on success. Since a given slot is emptied before the file is
// examined, a failed load leaves that slot empty.
int sampler_load(const char* path, sfs_handle handle, uint32_t mod, psynth_net* net, int slot) {
    sampler_data* d = net ? smp_data(mod, net) : nullptr;
    if (!d || slot >= SMP_SLOTS) return -1;
    if (psynth_lock_module(mod, net) != 0) {
        slog_printf("sampler_load: no module lock\n");
        return -1;
    }
    if (slot >= 0) {
        psynth_remove_chunk(mod, (uint32_t)(2 * slot + 1), net);
        psynth_remove_chunk(mod, (uint32_t)(2 * slot + 2), net);
    }
    const char* name = nullptr;
    if (path) {
        const char* s = strrchr(path, '/');
        name = s ? s + 1 : path;
    }
    int rv = -1;
    sfs_handle f = handle;
    if (f)
        sfs_seek(f, 0, SEEK_SET);
    else if (path)
        f = sfs_open(nullptr, path, "rb");
    if (f) {
        uint8_t magic[12];
        memset(magic, 0, sizeof(magic));
        bool xi = false;
        if (sfs_read(magic, 1, 4, f) == 4 && memcmp(magic, "Ext", 3) == 0 &&
            sfs_read(magic + 4, 1, 8, f) == 8 && magic[9] == 'I')
            xi = true;
        if (xi) {
            rv = load_xi(f, mod, d, net, slot, name);
        } else {
            sfs_seek(f, 0, SEEK_SET);
            sfs_file_format fmt = sfs_get_file_format(nullptr, f);
            if (fmt >= 1 && fmt <= 5) rv = load_sound(f, fmt, mod, net, slot, name);
        }
        if (!handle) sfs_close(f);
    }
    d = smp_data(mod, net);
    // The voices may have been reading the replaced data with positions that no longer fit, so
    // they are stopped while the module lock is still held. Render visits no voices beyond this
    // limit.
    int poly = d->ctl_poly < 1 ? 1 : (d->ctl_poly > SMP_VOICES ? SMP_VOICES : d->ctl_poly);
    for (int i = 0; i < poly; i++) d->voices[i].flags &= ~(uint32_t)VF_PLAY;
    psynth_unlock_module(mod, net);
    return rv;
}

// Returns the value before the call, also when it sets a new one. An out-of-range number leaves
// the field as it was without an error; an unknown parameter or missing sample gives 0.
int32_t sampler_sample_par(psynth_net* net, int mod, int sample, int par, int32_t value, int set) {
    if (!net || mod < 0 || sample < 0 || sample >= SMP_SLOTS) return 0;
    uint8_t* rec = (uint8_t*)psynth_get_chunk((uint32_t)mod, (uint32_t)(2 * sample + 1), net);
    if (!rec || chunk_size((uint32_t)mod, (uint32_t)(2 * sample + 1), net) < SMP_REC_SIZE) return 0;
    changed(net);
    const uint32_t len = rd32(rec), ls = rd32(rec + 4), ll = rd32(rec + 8);
    int32_t old = 0;
    switch (par) {
        case 0:
            old = (int32_t)ls;
            // The loop must fit at its new place. With length 1000 and loop length 400 the start
            // may be at most 600, so moving a loop towards the end may need the length shortened
            // first. The sum is made in 64 bits to keep it from wrapping.
            if (set && value >= 0 && (uint32_t)value < len && (uint64_t)(uint32_t)value + ll <= len)
                wr32(rec + 4, (uint32_t)value);
            break;
        case 1:
            old = (int32_t)ll;
            if (set && value >= 0 && (uint64_t)ls + (uint32_t)value <= len) wr32(rec + 8, (uint32_t)value);
            break;
        case 2:
            old = rec[14] & 3;
            if (set) rec[14] = (uint8_t)((rec[14] & ~3) | (value & 3));
            break;
        case 3:
            old = (rec[14] >> 2) & 1;
            if (set) rec[14] = (uint8_t)((rec[14] & ~4) | ((value & 1) << 2));
            break;
        case 4:
            old = rec[12];
            if (set && value >= 0 && value <= 64) rec[12] = (uint8_t)value;
            break;
        case 5:
            old = rec[15];
            if (set && value >= 0 && value <= 255) rec[15] = (uint8_t)value;
            break;
        case 6:
            // Both tuning fields are signed bytes stored in unsigned storage, so reading goes
            // through int8_t to get negative values back.
            old = (int8_t)rec[13];
            if (set && value >= -128 && value <= 127) rec[13] = (uint8_t)value;
            break;
        case 7:
            old = (int8_t)rec[16];
            if (set && value >= -128 && value <= 127) rec[16] = (uint8_t)value;
            break;
        case 8:
            old = (int32_t)rd32(rec + 40);
            if (set && value >= 0 && (uint32_t)value < len) wr32(rec + 40, (uint32_t)value);
            break;
        default:
            return 0;
    }
    return old;
}

// ---- set-up and save ----

static void setup_done(uint32_t mod, sampler_data* d, psynth_net* net) {
    // Brings a loaded module to the current layout and then rebuilds what is not stored: envelope
    // pointers, tables, base pitches and the effect. The records are grown first, because the
    // steps below read and write fields that short old records lack.
    uint8_t* ins = (uint8_t*)psynth_resize_chunk(mod, 0, SMP_INS_SIZE, nullptr, 0, net);
    if (!ins) return;
    for (int s = 0; s < SMP_SLOTS; s++)
        if (psynth_get_chunk(mod, (uint32_t)(2 * s + 1), net))
            psynth_resize_chunk(mod, (uint32_t)(2 * s + 1), SMP_REC_SIZE, nullptr, 0, net);
    sampler_get_env_chunks(mod, net);
    bool zero_starts = false;
    // Without the mark the record holds only the XI part. Its 96-key map is widened to 128 keys
    // and its two envelopes are converted into chunks.
    if (memcmp(ins + 252, "PMAS", 4) != 0) {
        memcpy(ins + 260, ins + 36, 96);
        memset(ins + 356, ins[131], 32);
        memcpy(ins + 252, "PMAS", 4);
        wr32(ins + 256, 6);
        wr32(ins + 388, 6);
        sampler_xi_envelopes_to_chunks(mod, net);
        zero_starts = true;
    } else {
        uint32_t ver = rd32(ins + 256);
        wr32(ins + 256, 6);
        // Versions below 5 still take volume and pan from the XI part; version 5 already has its
        // own envelope chunks, and converting again would overwrite them with the coarser copy. In
        // both cases the start positions are cleared.
        if (ver < 6) {
            wr32(ins + 388, 6);
            if (ver < 5) sampler_xi_envelopes_to_chunks(mod, net);
            zero_starts = true;
        } else if (rd32(ins + 388) <= 5) {
            wr32(ins + 388, 6);
            zero_starts = true;
        }
    }
    // Fetched again because the steps above worked on other chunks in between; the pointer is used
    // below without a further check.
    ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    if (zero_starts) {
        memset(ins + 392, 0, 8);
        for (int s = 0; s < SMP_SLOTS; s++)
            if (uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * s + 1), net)) wr32(rec + 40, 0);
    }
    for (int s = 0; s < SMP_SLOTS; s++) {
        uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * s + 1), net);
        int32_t flags = 0, freq = 0;
        if (!rec || psynth_get_chunk_info(mod, (uint32_t)(2 * s + 2), net, nullptr, &flags, &freq)) continue;
        // The type byte of the record decides how data is read, so the low chunk flags are
        // rewritten to match it: bytes per value, plus 8 for stereo. The rate is passed back
        // unchanged.
        flags = (flags & ~0x1F) | type_bytes(rec[14]) | ((rec[14] & 0x40) ? 8 : 0);
        psynth_set_chunk_info(mod, (uint32_t)(2 * s + 2), net, flags, freq);
        compute_base_pitch(d, mod, s, net);
    }
    sampler_get_env_chunks(mod, net);
    sampler_build_env_tables(d);
    env_activity(d);
    d->options = (uint8_t*)psynth_resize_chunk(mod, SMP_CHUNK_OPTIONS, 8, nullptr, 1, net);
    void* fxd = psynth_get_chunk(mod, SMP_CHUNK_EFFECT, net);
    // The effect travels in a saved project as one chunk. It is loaded with a copy for each voice,
    // and the chunk is then removed, as before_save writes a new one from the live effect.
    if (fxd) {
        const size_t size = chunk_size(mod, SMP_CHUNK_EFFECT, net);
        if (!d->fx) d->fx = psynth_corvid_new(net, (int)mod, 1, 0x200);
        sfs_handle f = d->fx ? sfs_open_in_memory(nullptr, fxd, size) : 0;
        if (!f) {
            slog_printf("Sampler effect load failed (%d bytes)\n", (int)size);
        } else {
            psynth_corvid_load_module(nullptr, nullptr, f, SMP_VOICES, d->fx);
            sfs_close(f);
        }
        psynth_remove_chunk(mod, SMP_CHUNK_EFFECT, net);
    }
}

// Writes the volume and pan envelopes and the key map back into the XI part, which can express
// less: at most 12 points, levels of 0 to 64 and 96 keys. The chunks keep the full versions.
static void before_save(uint32_t mod, sampler_data* d, psynth_net* net) {
    uint8_t* ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    if (!ins || chunk_size(mod, 0, net) < SMP_INS_SIZE) return;
    memcpy(ins + 36, ins + 260, 96);
    for (int env = 0; env < 2; env++) {
        const uint8_t* e = d->env[env];
        if (!e) continue;
        int n = d->env_points[env];
        if (n > SMP_XI_MAX_POINTS) n = SMP_XI_MAX_POINTS;
        ins[236 + env] = (uint8_t)(rd16(e) & 7);
        uint8_t* idx = ins + (env ? 233 : 230);
        idx[0] = e[10];
        idx[1] = e[12];
        idx[2] = e[14];
        ins[228 + env] = (uint8_t)n;
        uint8_t* pts = ins + (env ? 180 : 132);
        for (int k = 0; k < n; k++) {
            wr16(pts + 4 * k, (uint32_t)env_x(e, k));
            // Reverses the factor 512 used when reading: 32768 becomes 64 again, and finer steps
            // are lost in the XI copy only.
            wr16(pts + 4 * k + 2, (uint32_t)env_y(e, k) >> 9);
        }
    }
    for (int i = 0; i < SMP_ENVS; i++) {
        const uint8_t* e = d->env[i];
        if (!e) continue;
        // Trims points that were cut off as unusable, so the saved count and the chunk size agree.
        // Resizing may move the chunk, which is why all pointers are refreshed after the loop.
        size_t want = SMP_ENV_HDR + 4 * (size_t)d->env_points[i];
        if (want < chunk_size(mod, SMP_CHUNK_ENV + i, net)) {
            uint8_t* ne = (uint8_t*)psynth_resize_chunk(mod, SMP_CHUNK_ENV + i, want, nullptr, 1, net);
            if (ne) wr16(ne + 8, (uint32_t)d->env_points[i]);
        }
    }
    sampler_get_env_chunks(mod, net);
    if (d->fx) {
        sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
        if (!f) return;
        int rv = psynth_corvid_save_module(f, d->fx);
        void* data = sfs_get_data(f);
        if (rv) {
            slog_printf("Sampler %x effect save error %d\n", mod, rv);
        } else {
            const int64_t len = sfs_tell(f);
            // A one-byte chunk is made first and then given the saved data, which avoids a second
            // copy.
            psynth_new_chunk(mod, SMP_CHUNK_EFFECT, 1, 0, 0, net);
            void* shrunk = len > 0 ? smem_resize(data, (size_t)len) : nullptr;
            if (shrunk && psynth_get_chunk(mod, SMP_CHUNK_EFFECT, net)) {
                psynth_set_chunk_data(mod, SMP_CHUNK_EFFECT, shrunk, net);
                // The chunk owns the buffer now. In the other cases data still refers to a live
                // block, either the resized one or the original, and the smem_free below releases
                // it.
                data = nullptr;
            } else if (shrunk) {
                data = shrunk;
            }
        }
        sfs_close(f);
        smem_free(data);
    }
}

// ---- recording ----

// The files of the takes in progress. Samplers of two engines (a script's,
// a MetaModule's) may have the same module number; a take then writes to a
// file of its own rather than into the other's.
static std::mutex g_rec_files_mutex;
static std::vector<std::string> g_rec_files;
static uint32_t g_rec_serial;

// Picks a name that no running take uses and reserves it under the global mutex. The plain name
// comes first; if taken, a growing serial number is added until one is free. Each claim needs a
// matching rec_release_file.
static void rec_claim_file(sampler_data* d) {
    std::lock_guard<std::mutex> lock(g_rec_files_mutex);
    snprintf(d->rec_name, sizeof(d->rec_name), "3:/sampler_%d_recording", d->rec_mod);
    while (std::find(g_rec_files.begin(), g_rec_files.end(), d->rec_name) != g_rec_files.end())
        snprintf(d->rec_name, sizeof(d->rec_name), "3:/sampler_%d_recording_%u", d->rec_mod, ++g_rec_serial);
    g_rec_files.push_back(d->rec_name);
}

static void rec_release_file(sampler_data* d) {
    std::lock_guard<std::mutex> lock(g_rec_files_mutex);
    auto it = std::find(g_rec_files.begin(), g_rec_files.end(), d->rec_name);
    if (it != g_rec_files.end()) g_rec_files.erase(it);
}

// Runs one take per pass of the outer loop: claim a file, drain the ring into it until told to
// stop, turn the file into a sample if it is to be kept, delete it, then sleep until the next take
// or the end.
static void* sampler_rec_thread(void* arg) {
    sampler_data* d = (sampler_data*)arg;
    psynth_net* net = d->rec_net;
    const uint32_t mod = (uint32_t)d->rec_mod;
    static std::atomic<int> write_error_logged{0};
    for (;;) {
        rec_claim_file(d);
        sfs_handle f = sfs_open(nullptr, d->rec_name, "wb");
        if (!f) {
            slog_printf("REC THREAD: can't open file %s for writing\n", d->rec_name);
            rec_release_file(d);
            break;
        }
        // The read position starts at 0 for each take because sampler_record also resets rec_wpos
        // before it wakes the thread.
        int32_t r = 0;
        int cmd = 0;
        for (;;) {
            // The command is read before the write position on purpose. Render has stopped writing
            // by the time a stop is stored, so a position read after seeing the stop is final; in
            // the other order the last frames could be lost.
            cmd = d->rec_cmd.load();
            const int32_t w = d->rec_wpos.load(std::memory_order_acquire);
            const int ch = d->rec_flags & 3;
            if (d->rec_ring && w != r) {
                // Writes one contiguous part at a time. With r = 65000 and w = 200 the first pass
                // writes 536 frames up to the end of the ring, and the next writes frames 0 to
                // 199.
                const int32_t end = w < r ? REC_RING_FRAMES : w;
                const size_t n = (size_t)(end - r);
                size_t wrote = sfs_write(d->rec_ring + (size_t)r * ch, (size_t)ch * 4, n, f);
                if (wrote < n) {
                    if (!write_error_logged.exchange(1))
                        slog_printf("Sample recording error: can't write to file\n");
                    // A short write advances only by what reached the file and tries the rest
                    // again after a pause.
                    r = (int32_t)((r + wrote) % REC_RING_FRAMES);
                    stime_sleep_ms(10);
                    continue;
                }
                r = end % REC_RING_FRAMES;
            } else if (cmd) {
                // Stopped and drained: the render writes no more after a stop.
                break;
            } else {
                stime_sleep_ms(10);
            }
        }
        sfs_close(f);
        // A discarded take never touches the instrument, so it needs no lock
        // (the module may be closing with that lock held).
        if (cmd == 1) {
            if (psynth_lock_module(mod, net) != 0) {
                sfs_remove_file(d->rec_name);
                rec_release_file(d);
                break;
            }
            const uint64_t size = sfs_get_file_size(d->rec_name, nullptr);
            const int ch = d->rec_flags & 3;
            const bool is16 = (d->rec_flags & 8) != 0;
            if (size && ch) {
                // The file holds floats, so a 16-bit sample needs half its bytes.
                const size_t bytes = is16 ? (size_t)(size / 2) : (size_t)size;
                int rate = net->sampling_freq;
                if (d->rec_flags & 4) rate /= 2;
                // Named after the file; a take in a file of its own (above)
                // gets the same name.
                char name[48];
                snprintf(name, sizeof(name), "sampler_%d_recording", d->rec_mod);
                // Slot -1 means the take replaces the whole instrument, not just one sample.
                void* data = sampler_new_sample(name, mod, bytes, is16 ? 16 : 32, ch, rate, net, -1);
                sfs_handle in = data ? sfs_open(nullptr, d->rec_name, "rb") : 0;
                if (!data || !in) {
                    slog_printf("REC THREAD: can't create a new sample\nNot enough memory or file IO error");
                } else if (!is16) {
                    size_t got = sfs_read(data, 1, bytes, in);
                    if (got < bytes) memset((uint8_t*)data + got, 0, bytes - got);
                } else {
                    int16_t* out = (int16_t*)data;
                    const size_t values = bytes / 2;
                    float buf[1024];
                    size_t done = 0;
                    while (done < values) {
                        size_t want = values - done < 1024 ? values - done : 1024;
                        size_t got = sfs_read(buf, 4, want, in);
                        for (size_t i = 0; i < got; i++) {
                            // Scales 1.0 to 32768, which does not fit in 16 bits, so the result is
                            // limited: 0.5 gives 16384 and 1.0 gives 32767.
                            float v = buf[i] * 32768.0f;
                            if (v != v) v = 0.0f;  // a NaN has no integer value
                            out[done + i] =
                                (int16_t)(v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : (int)v));
                        }
                        if (got < want) {
                            memset(out + done + got, 0, (values - done - got) * 2);
                            break;
                        }
                        done += got;
                    }
                }
                if (in) sfs_close(in);
                if (data) {
                    sampler_data* dd = smp_data(mod, net);
                    if (dd) sampler_build_env_tables(dd);
                }
            }
            psynth_unlock_module(mod, net);
        }
        sfs_remove_file(d->rec_name);
        rec_release_file(d);
        // Tells sampler_record that the take is finished, then sleeps. Whoever posts the semaphore
        // has set rec_cmd beforehand: 0 starts another take and 3 ends the thread.
        d->rec_active.store(0);
        ssem_wait(&d->rec_sem, INT_MAX);
        if (d->rec_cmd.load() == 3) break;
    }
    d->rec_active.store(0);
    return nullptr;
}

// state is 2 to record, 1 to pause and 0 to stop. In flags, 1 discards the take, 4 also ends the
// thread and waits for it, and 8 says the caller already holds the module lock. Recording again
// without flag 4 while a take is active only lifts the pause.
int sampler_record(psynth_net* net, uint32_t mod, int flags, int state) {
    sampler_data* d = smp_data(mod, net);
    if (!d) return 0;
    smutex_lock(&d->rec_mutex);
    const uint8_t* opt = d->options;
    auto option = [opt](int i) { return opt ? opt[i] : 0; };
    const bool lock = !(flags & 8);
    if (state == 2) {
        d->rec_pause = 0;
        if (!d->rec_active.load() || (flags & 4)) {
            const int ch = option(1) ? 1 : 2;
            const size_t need = (size_t)ch * REC_RING_FRAMES * 4;
            bool ok = true;
            // The ring is enlarged before the take starts and is kept between takes. Going from
            // mono to stereo doubles the need from 262144 to 524288 bytes.
            if (!d->rec_ring || smem_get_size(d->rec_ring) < need) {
                float* ring = (float*)smem_resize_zero(d->rec_ring, need);
                if (ring)
                    d->rec_ring = ring;
                else
                    ok = false;
            }
            if (ok && lock && psynth_lock_module(mod, net) != 0) ok = false;
            if (ok) {
                uint32_t set =
                    (option(0) ? PSYNTH_FLAG_GET_PLAY : 0) | (option(4) ? PSYNTH_FLAG_GET_STOP : 0);
                if (set) psynth_set_module_flags(mod, set, 0, net);
                // Rebuilds the five low bits, clearing the song-playing bit too, so a take that
                // waits for the song waits for the next play event.
                d->rec_flags =
                    (uint8_t)((d->rec_flags & ~0x1F) | ch | (option(2) ? 4 : 0) | (option(3) ? 8 : 0));
                d->rec_state = 1;
                d->rec_wpos.store(0, std::memory_order_release);
                d->rec_frames = 0;
                if (lock) psynth_unlock_module(mod, net);
                // The command must be back at 0 before the thread wakes; a stop left from the
                // previous take would end the new one at once. A new thread begins its first take
                // directly, a sleeping one needs the post.
                d->rec_cmd.store(0);
                d->rec_active.store(1);
                if (!d->rec_has_thread) {
                    d->rec_net = net;
                    ssem_create(&d->rec_sem, nullptr, 0);
                    if (sthread_create(&d->rec_thread, nullptr, sampler_rec_thread, d) == 0) {
                        d->rec_has_thread = 1;
                    } else {
                        ssem_close(&d->rec_sem);
                        d->rec_active.store(0);
                        d->rec_state = 0;
                    }
                } else {
                    ssem_post(&d->rec_sem);
                }
            }
        }
    } else if (state == 0) {
        d->rec_pause = 0;
        if (d->rec_active.load() || (flags & 4)) {
            if (!lock || psynth_lock_module(mod, net) == 0) {
                psynth_set_module_flags(mod, 0, PSYNTH_FLAG_GET_PLAY | PSYNTH_FLAG_GET_STOP, net);
                d->rec_flags &= (uint8_t)~REC_SONG_PLAYING;
                // Cleared under the module lock before the stop command goes out, so render writes
                // nothing after the thread has seen the stop.
                d->rec_state = 0;
                if (lock) psynth_unlock_module(mod, net);
                d->rec_cmd.store((flags & 1) ? 2 : 1);
                // Waits until the thread has finished its take before sending the end command, so
                // the stop above is not overwritten. A caller holding the module lock must also
                // pass flag 1, since a kept take makes the thread ask for that same lock.
                if ((flags & 4) && d->rec_has_thread) {
                    while (d->rec_active.load()) stime_sleep_ms(1);
                    d->rec_cmd.store(3);
                    ssem_post(&d->rec_sem);
                    sthread_destroy(&d->rec_thread, 1000);
                    ssem_close(&d->rec_sem);
                    d->rec_has_thread = 0;
                }
            }
        }
    } else if (state == 1) {
        d->rec_pause = 1;
    }
    smutex_unlock(&d->rec_mutex);
    return 0;
}

// Copies the block's input into the ring (render thread; never waits).
static void rec_capture(psynth_module* m, sampler_data* d) {
    // Each call appends the block from frame g onwards, where g is the first frame that passes the
    // start condition. Once a frame was accepted the whole block is taken.
    if (d->rec_state != 1 || d->rec_pause || !d->rec_ring) return;
    const int frames = m->frames, o = m->offset;
    const int ch = d->rec_flags & 3;
    // A stereo take from a mono input records the same signal on both sides.
    const float* in[2] = {m->in_bufs[0], m->in_bufs[1] ? m->in_bufs[1] : m->in_bufs[0]};
    if (!in[0] || ch < 1 || ch > 2) return;
    const bool opt0 = d->options && d->options[0];
    int g;
    const bool silent =
        m->in_silent_until[0] >= o + frames && (m->input_channels < 2 || m->in_silent_until[1] >= o + frames);
    // A silent input cannot reach a threshold above zero, so the scan is skipped.
    if (d->rec_frames == 0 && d->ctl_rec_threshold != 0 && silent && !opt0) {
        return;
    } else if (d->rec_frames != 0) {
        g = 0;
    } else if (opt0) {
        // In the mode that follows the song nothing is taken until the play event has set the
        // flag; g = frames means an empty copy.
        g = (d->rec_flags & REC_SONG_PLAYING) ? 0 : frames;
    } else {
        const float thr = (float)d->ctl_rec_threshold / 10000.0f;
        // Finds the earliest frame at which any recorded channel reaches the threshold, 4 / 10000
        // = 0.0004 by default. The second channel is searched only up to the hit of the first.
        g = frames;
        for (int c = 0; c < ch; c++)
            for (int i = 0; i < frames && i < g; i++)
                if (fabsf(in[c][o + i]) >= thr) {
                    g = i;
                    break;
                }
    }
    d->rec_frames += frames - g;
    int32_t pos = d->rec_wpos.load(std::memory_order_relaxed);
    // Half rate keeps every second frame without filtering; the thread halves the sample rate to
    // match.
    const int stepi = (d->rec_flags & 4) ? 2 : 1;
    for (int i = g; i < frames; i += stepi) {
        for (int c = 0; c < ch; c++) d->rec_ring[pos * ch + c] = in[c][o + i];
        pos = (pos + 1) & (REC_RING_FRAMES - 1);
    }
    // Publishes the frames after they are written; the release order pairs with the acquire in the
    // thread, which therefore sees complete data.
    d->rec_wpos.store(pos, std::memory_order_release);
}

// ---- voices ----

static int smp_poly(const sampler_data* d) {
    // Limits the controller value to the size of the voice array, so loops over it stay in bounds.
    return d->ctl_poly < 1 ? 1 : (d->ctl_poly > SMP_VOICES ? SMP_VOICES : d->ctl_poly);
}

// Adds up all pitch parts and converts the sum into a 16.16 step per output frame. Returns early
// for an unchanged pitch, so callers may use it on every tick. A 22050 Hz result at a 44100 Hz
// output gives 32768, half a frame.
static void voice_step(sampler_data* d, sampler_voice* v, psynth_net* net) {
    int32_t s = v->base_pitch + v->vib_offset + v->penv_offset;
    if (s == v->last_pitch) return;
    v->last_pitch = s;
    uint32_t f = psynth_pitch_to_freq(s / 4, d->freq_table);
    // The two lowest bits of the step are dropped unless option 6 asks for exact steps.
    uint32_t mask = 0xFFFC;
    if (d->options && d->options[6] && v->sample < SMP_SLOTS) {
        int32_t diff = d->base_pitch[v->sample] - s;
        // Whole octaves from the base pitch take the stored rate shifted instead of the table
        // value, which avoids rounding. With base pitch 11064 and rate 44100, a pitch of 7992 is
        // 3072 higher and gives 88200.
        if (diff % 3072 == 0) {
            int oct = diff / 3072;
            uint64_t r = (uint64_t)d->rate[v->sample];
            f = (uint32_t)(oct >= 0 ? (oct < 32 ? r << oct : 0) : (oct > -32 ? r >> -oct : 0));
        }
        mask = 0xFFFF;
    }
    uint64_t w = net->sampling_freq > 0 ? ((uint64_t)f * 65536) / (uint64_t)net->sampling_freq : 0;
    v->step_int = (uint32_t)(w >> 16);
    v->step_frac = (uint32_t)(w & mask);
}

static sampler_voice* find_voice(sampler_data* d, int32_t id, int limit) {
    for (int i = 0; i < limit; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

// Works once per note, as the held flag is cleared. With the volume envelope on, envelope and
// fade-out finish the voice; without it nothing else would, so the short declick fade is started.
static void release_voice(sampler_data* d, sampler_voice* v) {
    if (!(v->flags & VF_HELD)) return;
    v->flags &= ~(uint32_t)VF_HELD;
    if (!d->env[ENV_VOL] || !(rd16(d->env[ENV_VOL]) & 1)) v->release = 32768;
}

// Pitches far outside the audible range (a pattern's slides and tunings can
// reach anywhere in the int range) are limited where the voice arithmetic
// would overflow; within 65,536 semitones nothing changes.
static int32_t voice_pitch(int32_t pitch) {
    const int32_t lim = 1 << 24;
    return pitch < -lim ? -lim : (pitch > lim ? lim : pitch);
}

// Chooses a voice, looks up the sample for the key and sets up all play state. Returns 1 if a
// voice started, or 0 when the key leads to no existing sample.
static int64_t note_on(uint32_t mod, sampler_data* d, const psynth_event* ev, psynth_net* net) {
    psynth_event limited = *ev;
    limited.note.pitch = voice_pitch(ev->note.pitch);
    const psynth_event* e = &limited;
    uint8_t* ins = (uint8_t*)psynth_get_chunk(mod, 0, net);
    if (!ins || chunk_size(mod, 0, net) < SMP_INS_SIZE) return 0;
    int n = 0;
    if (d->no_voice) {
        d->next_voice = 0;
    } else {
        // The earlier note with this id is released and detached, so it fades on its own while the
        // new note gets the id. The whole array is searched, as the voice limit may have been
        // lowered since.
        if (sampler_voice* old = find_voice(d, e->id, SMP_VOICES)) {
            release_voice(d, old);
            old->id = -1;
        }
        n = psynth_find_free_voice(&d->next_voice, smp_poly(d),
                                   [d](int i) { return (d->voices[i].flags & VF_PLAY) != 0; });
    }
    sampler_voice* v = &d->voices[n];
    // 30848 is 30720 plus half a semitone, so the division picks the nearest key: pitch 15360
    // gives 60, and 15232, half a semitone higher, gives 61. Pitches outside the map use its first
    // or last key.
    int key = net->base_version == 0x1070000u ? e->note.ctl : (30848 - e->note.pitch) / 256;
    key = key < 0 ? 0 : (key > 127 ? 127 : key);
    v->key = (uint16_t)key;
    const int smp = ins[260 + key];
    v->sample = (uint16_t)smp;
    const int count = rd16(ins + 28);
    if (count == 0 || smp >= count || smp >= SMP_SLOTS) return 0;
    uint8_t* rec = (uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * smp + 1), net);
    if (!rec) return 0;
    int32_t p4 = e->note.pitch >> 2;
    int32_t rel = (int8_t)rec[16] + (int8_t)ins[247];
    if (net->base_version == 0x1070000u) {
        p4 = 7680 - ((30720 - (e->note.pitch + key * 256)) >> 2);
        rel = key + rel > 0 ? key + rel : 0;
    }
    // Computed in quarters of a pitch unit, where a semitone is 64. Positive tuning lowers the
    // number and so raises the tone. Both fine-tuning bytes are halved, which makes 128 steps one
    // semitone.
    v->base_pitch = (p4 - ((int8_t)rec[13] >> 1) - rel * 64 - ((int8_t)ins[245] >> 1)) * 4;
    v->pitch_diff = v->base_pitch - e->note.pitch;
    // An impossible pitch makes the voice_step call below calculate the step instead of trusting
    // the previous note's.
    v->last_pitch = SMP_NO_TICK;
    v->xfade = 0;
    v->release = 0;
    // The voice was taken from a sounding note, so its last output is faded out under the new one.
    // Silence needs no fade.
    if (v->flags & VF_PLAY) {
        v->xfade_start[0] = v->last_out[0];
        v->xfade_start[1] = v->last_out[1];
        if (v->last_out[0] != 0 || v->last_out[1] != 0) v->xfade = 32768;
    }
    v->flags = VF_PLAY;
    v->vel = e->note.value;
    v->id = e->id;
    v->pan = 128;
    for (int i = 0; i < SMP_ENVS; i++) {
        v->env_pos[i] = 0;
        v->env_prev[i] = v->env_cur[i] = (i == ENV_PAN || i == ENV_PITCH) ? 16384 : 0;
    }
    v->vib_phase = 0;
    v->vib_sweep = 0;
    v->vib_offset = 0;
    v->penv_offset = 0;
    v->fade = 65536;
    v->ramp_frames = 0;
    v->frac = 0;
    v->flags |= VF_HELD | VF_START;
    // Makes render run an envelope tick before the first frame, so gain and pan are set when the
    // sound begins.
    v->tick_acc = SMP_NO_TICK;
    v->restart_ticks = 0;
    v->pos = rd32(rec + 40);
    d->no_voice = 0;
    voice_step(d, v, net);
    return 1;
}

// The sample as the read-out sees it: the frame count the data chunk really
// holds and a loop clamped into it (none when empty or outside).
struct smp_view {
    const uint8_t* data;
    int64_t len;
    int bytes, ch;
    int loop;  // 0 none, 1 forward, 2 ping-pong
    // Loop start, loop length and loop end in frames, with the end excluded. They are meaningful
    // only when loop is not 0.
    int64_t a, f, e;
    bool held_only;
};

// Returns false when there is nothing to play, and the caller then skips the voice. The shorter of
// the record's length and the chunk's frame count wins.
static bool make_view(uint32_t mod, const uint8_t* rec, psynth_net* net, int slot, smp_view* s) {
    s->data = (const uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * slot + 2), net);
    if (!s->data) return false;
    size_t size = chunk_size(mod, (uint32_t)(2 * slot + 2), net);
    s->bytes = type_bytes(rec[14]);
    s->ch = type_channels(rec[14]);
    int64_t frames = (int64_t)(size / (size_t)(s->bytes * s->ch));
    int64_t len = rd32(rec);
    s->len = len < frames ? len : frames;
    if (s->len <= 0) return false;
    s->loop = rec[14] & 3;
    if (s->loop == 3) s->loop = 0;
    s->a = rd32(rec + 4);
    s->f = rd32(rec + 8);
    if (s->a >= s->len || s->f <= 0) s->loop = 0;
    // A loop reaching past the end is shortened. With 1000 frames, start 900 and length 300 it
    // keeps 100 frames.
    if (s->loop && s->a + s->f > s->len) s->f = s->len - s->a;
    s->e = s->a + s->f;
    s->held_only = (rec[14] & 4) != 0;
    return true;
}

// Returns integers in their own range, -128 to 127 or -32768 to 32767; the read-out applies the
// scale. The caller must keep frame inside the view.
static inline float value_at(const smp_view& s, int64_t frame, int c) {
    const int64_t i = frame * s.ch + c;
    if (s.bytes == 1) return (float)(int8_t)s.data[i];
    if (s.bytes == 2) {
        int16_t v;
        memcpy(&v, s.data + i * 2, 2);
        return (float)v;
    }
    float v;
    memcpy(&v, s.data + i * 4, 4);
    return v;
}

static inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Folds a fixed-point position (16.16) back into a ping-pong loop.
static void pingpong_fold(const smp_view& s, int64_t* P, uint32_t* flags) {
    // Takes a loop length of at least one frame, which make_view ensures. Division finds how often
    // the position bounced, so a step longer than the loop works too.
    const int64_t A = s.a << 16, E = s.e << 16, F = s.f << 16;
    if (!(*flags & VF_BACK) && *P >= E) {
        int64_t dd = *P - E, k = dd / F, r = dd % F;
        // For a loop from 10 to 20, position 23 is 3 past the end and turns back to 17. Position
        // 33 is 13 past it: one more bounce, so it continues forward from 13.
        if (k % 2 == 0) {
            *P = E - r;
            *flags |= VF_BACK;
        } else {
            *P = A + r;
        }
    } else if ((*flags & VF_BACK) && *P < A) {
        int64_t dd = A - *P, k = dd / F, r = dd % F;
        if (k % 2 == 0) {
            *P = A + r;
            *flags &= ~(uint32_t)VF_BACK;
        } else {
            *P = E - r;
        }
    }
    // A position exactly on the end folds onto the end itself, which lies outside the loop.
    if (*P >= E) *P = E - 1;
}

// Copies the bytes instead of casting the pointer, as chunk data has no promised alignment.
template <typename T>
static inline float sample_at(const uint8_t* data, int64_t i) {
    T v;
    memcpy(&v, data + i * (int64_t)sizeof(T), sizeof(T));
    return (float)v;
}

// Cubic interpolation of a mono sample moving forward while the position
// stays within [lo, hi], where no neighbour needs clamping or wrapping: the
// same arithmetic as the general path, without its per-frame checks.
template <typename T>
static int cubic_run(const uint8_t* data, int64_t* pos_fixed, int64_t step, int64_t lo, int64_t hi,
                     float scale, float* out, int n) {
    int64_t P = *pos_fixed;
    int i = 0;
    for (; i < n; i++) {
        const int64_t pos = P >> 16;
        if (pos < lo || pos > hi) break;
        const float x0 = sample_at<T>(data, pos), x1 = sample_at<T>(data, pos + 1);
        const float xm = sample_at<T>(data, pos - 1), x2 = sample_at<T>(data, pos + 2);
        const float t = (float)(uint32_t)(P & 0xFFFF) / 65536.0f;
        // The curve passes through x0 at t = 0 and x1 at t = 1, with xm and x2 shaping the slopes.
        // For 0, 0, 1, 1 the middle is 0.5.
        out[i] =
            ((((3.0f * (x0 - x1) - xm + x2) * 0.5f * t + (2.0f * x1 + xm - (5.0f * x0 + x2) * 0.5f)) * t +
              (x1 - xm) * 0.5f) *
                 t +
             x0) *
            scale;
        P += step;
    }
    *pos_fixed = P;
    return i;
}

// Reads up to n frames into l and r (r filled for stereo samples only);
// returns the frames read, fewer when the voice ends.
static int read_out(sampler_data* d, sampler_voice* v, const smp_view& s, float* l, float* r, int n) {
    // Position and step are joined into 64-bit values with 16 fraction bits, so a large step
    // cannot overflow within a block.
    int64_t P = ((int64_t)v->pos << 16) | (v->frac & 0xFFFF);
    const int64_t S = ((int64_t)v->step_int << 16) | (v->step_frac & 0xFFFF);
    const int interp = d->ctl_smp_interp;
    const float scale = s.bytes == 1 ? 1.0f / 128 : (s.bytes == 2 ? 1.0f / 32768 : 1.0f);
    const bool fast = interp == 2 && s.ch == 1 && (s.bytes == 1 || s.bytes == 2);
    int i = 0;
    for (; i < n; i++) {
        if (fast && !(v->flags & VF_BACK) && P >= 0) {
            const bool looping = s.loop == 1 && !(s.held_only && !(v->flags & VF_HELD));
            if (s.loop == 0 || looping) {
                // Positions whose neighbours pos - 1 .. pos + 2 are plain.
                const int64_t last = s.len - 1;
                // The last usable frame is the one whose second neighbour is still plain: len - 3,
                // or loop end - 3. After a wrap the loop start is excluded as well, because its
                // left neighbour is then the last loop frame.
                int64_t lo = 1, hi = last - 2;
                if (looping) {
                    if (s.e - 3 < hi) hi = s.e - 3;
                    if ((v->flags & VF_WRAP) && s.a + 1 > lo) lo = s.a + 1;
                }
                if (lo <= hi) {
                    // The run stops at the first position outside the range, and the code below
                    // handles that one frame with full checks before the fast path is tried again.
                    i += s.bytes == 1 ? cubic_run<int8_t>(s.data, &P, S, lo, hi, scale, l + i, n - i)
                                      : cubic_run<int16_t>(s.data, &P, S, lo, hi, scale, l + i, n - i);
                    if (i >= n) break;
                }
            }
        }
        int loop = s.loop;
        // After note-off a held-only loop is left: the voice plays on to the end of the sample,
        // forwards even if it was on its way back.
        if (loop && s.held_only && !(v->flags & VF_HELD)) {
            loop = 0;
            v->flags &= ~(uint32_t)VF_BACK;
        }
        // The remainder handles steps longer than the loop. With start 100 and length 50, position
        // 263 becomes 100 + 163 % 50 = 113.
        if (loop == 1 && P >= (s.e << 16))
            P = (s.a << 16) + (P - (s.a << 16)) % (s.f << 16);
        else if (loop == 2)
            pingpong_fold(s, &P, &v->flags);
        if (P < 0) P = 0;
        const int64_t pos = P >> 16;
        // Reached only without a loop. The voice ends here, and the shorter return value tells
        // render how much was produced.
        if (pos >= s.len) {
            v->flags &= ~(uint32_t)VF_PLAY;
            v->id = -1;
            break;
        }
        const uint32_t frac = (uint32_t)(P & 0xFFFF);
        const int64_t last = s.len - 1;
        int64_t b, pp, nn;
        if (!loop) {
            b = pos + 1 < last ? pos + 1 : last;
            pp = pos > 0 ? pos - 1 : 0;
            nn = pos + 2 < last ? pos + 2 : last;
        } else if (loop == 1) {
            // In a forward loop the neighbours past the end come from the loop start. The frame
            // before the start is the last loop frame after a wrap, and the frame in front of the
            // loop before it.
            b = pos + 1 >= s.e ? pos + 1 - s.f : pos + 1;
            pp = ((v->flags & VF_WRAP) && pos <= s.a) ? s.e - 1 : (pos > 0 ? pos - 1 : 0);
            nn = pos + 2;
            if (nn >= s.e) {
                v->flags |= VF_WRAP;
                nn = pos + 2 - s.f;
            }
        } else {
            // Mirrors the neighbours at the loop end, repeating the last frame: from the last
            // frame on, the next two are that frame again and the one before it.
            b = pos + 1 >= s.e ? 2 * s.e - 2 - pos : pos + 1;
            pp = ((v->flags & VF_WRAP) && pos <= s.a) ? s.a : (pos > 0 ? pos - 1 : 0);
            nn = pos + 2;
            if (nn >= s.e) {
                v->flags |= VF_WRAP;
                nn = 2 * s.e - 3 - pos;
            }
        }
        b = clamp64(b, 0, last);
        pp = clamp64(pp, 0, last);
        nn = clamp64(nn, 0, last);
        for (int c = 0; c < s.ch; c++) {
            float x0 = value_at(s, pos, c), y;
            if (interp == 0) {
                y = x0 * scale;
            } else if (interp == 1) {
                float x1 = value_at(s, b, c);
                // A 15-bit weight keeps both products and their sum within 32 bits for 16-bit
                // samples. The weights add up to 32767, so even an exact position comes out
                // slightly low: 1000 gives 999.
                int32_t h = (int32_t)(frac >> 1);
                if (s.bytes == 2)
                    y = (float)(((int32_t)x1 * h + (int32_t)x0 * (32767 - h)) >> 15) / 32768.0f;
                else if (s.bytes == 1)
                    y = (float)((((int32_t)x1 * h + (int32_t)x0 * (32767 - h)) * 256) >> 15) / 32768.0f;
                else
                    y = x1 * (float)h / 32768.0f + x0 * (float)(32767 - h) / 32768.0f;
            } else {
                float x1 = value_at(s, b, c), xm = value_at(s, pp, c), x2 = value_at(s, nn, c);
                float t = (float)frac / 65536.0f;
                y = ((((3.0f * (x0 - x1) - xm + x2) * 0.5f * t + (2.0f * x1 + xm - (5.0f * x0 + x2) * 0.5f)) *
                          t +
                      (x1 - xm) * 0.5f) *
                         t +
                     x0) *
                    scale;
            }
            (c == 0 ? l : r)[i] = y;
        }
        if (v->flags & VF_BACK)
            P -= S;
        else
            P += S;
    }
    if (P < 0) P = 0;
    // The stored frame number has 32 bits, so a position beyond that is held at the top, past the
    // end of the sample, instead of wrapping back into it.
    if (P > ((int64_t)0xFFFFFFFF << 16)) P = (int64_t)0xFFFFFFFF << 16;
    v->pos = (uint32_t)(P >> 16);
    v->frac = (uint32_t)(P & 0xFFFF);
    return i;
}

// Tests everything env_step relies on: a chunk, its table, at least one point and the on flag.
// Call it before env_step.
static inline int env_on(const sampler_data* d, int i) {
    return d->env[i] && d->env_table[i] && d->env_points[i] > 0 && (rd16(d->env[i]) & 1);
}

// Advances the position of envelope i by one tick; returns the table value
// at the position it had, or -1 when a final zero ends the voice.
static int env_step(sampler_data* d, sampler_voice* v, int i, bool may_end) {
    const uint8_t* e = d->env[i];
    const int n = d->env_points[i];
    const uint16_t fl = rd16(e);
    int32_t pos = v->env_pos[i];
    const int ls = rd16(e + 12), le = rd16(e + 14), sus = rd16(e + 10);
    const bool loop = (fl & 4) && ls < n && le < n;
    // The jump happens on reaching the loop end, so the value at that point is replaced by the one
    // at the loop start.
    if (loop && pos >= env_x(e, le)) pos = env_x(e, ls);
    const int last_x = env_x(e, n - 1);
    // Past the last point the envelope stays at its last value. Only the volume envelope passes
    // may_end, and a zero there means the voice can no longer be heard unless a loop brings it
    // back.
    if (pos > last_x) {
        pos = last_x;
        if (may_end && !loop && d->env_table[i][pos] == 0) {
            v->env_pos[i] = pos;
            return -1;
        }
    }
    int val = d->env_table[i][pos];
    // While the note is held the position rests on the sustain point. This works only if the
    // position hits its x exactly, which single steps ensure.
    if (!((fl & 2) && sus < n && pos == env_x(e, sus) && (v->flags & VF_HELD))) pos++;
    v->env_pos[i] = pos;
    return val;
}

// Applies the gain in percent, then blends in velocity by q percent. With val 32768, vel 128 and q
// 50 the result is (50 * 32768 + 50 * 16384) / 100 = 24576.
static int env_scale(const uint8_t* e, int val, int vel) {
    int scale = e[3], q = e[4];
    if (scale != 100) val = val * scale / 100;
    if (q && vel != 256) val = ((100 - q) * val + q * ((val * vel) >> 8)) / 100;
    return val;
}

static void end_voice(sampler_voice* v) {
    v->flags &= ~(uint32_t)(VF_PLAY | VF_HELD);
    v->id = -1;
}

// For controllers of the real type the value 0 to 32768 is mapped to the range min to max: 16384
// on a range of 0 to 128 sends 64. Others get it unscaled. Voice vi is served by effect copy vi +
// 1.
static void fx_send(sampler_data* d, sampler_voice* v, int vi, int env, int value) {
    const int ctl = d->env[env][2];
    int val = value;
    psynth_module* fm = psynth_corvid_get_module(d->fx);
    if (fm && (uint32_t)ctl < fm->ctls_num && fm->ctls[ctl].type == PSYNTH_CTL_REAL)
        val = fm->ctls[ctl].min + (int)(((int64_t)(fm->ctls[ctl].max - fm->ctls[ctl].min) * value) >> 15);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_CTL;
    ev.note.ctl = (uint16_t)ctl;
    ev.note.value = (uint16_t)val;
    psynth_corvid_handle_event((uint32_t)(vi + 1), &ev, d->fx);
    v->fx_last = value;
}

static void fx_simple(sampler_data* d, int vi, int command) {
    psynth_event ev{};
    ev.command = command;
    psynth_corvid_handle_event((uint32_t)(vi + 1), &ev, d->fx);
}

// Computes everything that changes once per tick, in order: timed restart, volume and fade-out,
// the other envelopes, effect controllers, gain ramp, vibrato and finally the new step. It may end
// the voice, so the caller checks VF_PLAY afterwards.
static void envelope_tick(uint32_t mod, sampler_data* d, sampler_voice* v, int vi, const uint8_t* ins,
                          const uint8_t* rec, const smp_view& s, psynth_net* net, bool ended) {
    (void)mod;
    if (d->options && d->options[7] && !ended) {
        if (v->restart_ticks == (int32_t)d->speed * d->options[7]) {
            int64_t q = (int64_t)v->pos * 32;
            // Every speed * option 7 ticks the position returns to 0, but only if it is in the
            // first or last 1/32 of the sample. With 32000 frames these are the positions below
            // 1000 and from 31000 on. Others are left alone.
            if (q < s.len || q / s.len == 31) {
                v->pos = 0;
                v->frac = 0;
                if (!v->xfade && (v->last_out[0] != 0 || v->last_out[1] != 0)) {
                    v->xfade_start[0] = v->last_out[0];
                    v->xfade_start[1] = v->last_out[1];
                    v->xfade = 32768;
                }
            }
            // Starts at 1 because this tick already counts towards the next round.
            v->restart_ticks = 1;
        } else {
            v->restart_ticks++;
        }
    }
    const bool started = (v->flags & VF_START) != 0;
    v->flags &= ~(uint32_t)VF_START;
    int ev = 32768;
    if (env_on(d, ENV_VOL)) {
        int val = env_step(d, v, ENV_VOL, true);
        if (val < 0) {
            end_voice(v);
            return;
        }
        if (!(v->flags & VF_HELD)) {
            if (v->fade < 1) {
                end_voice(v);
                return;
            }
            // The stored rate is taken off twice per tick after note-off. A rate of 1024 removes
            // 2048, so 65536 is used up in 32 ticks and the next tick ends the voice; a rate of 0
            // leaves the ending to the envelope.
            v->fade -= 2 * rd16(ins + 242);
            if (v->fade < 0) v->fade = 0;
        }
        ev = v->fade == 65536 ? val : (int)(((int64_t)val * v->fade) >> 16);
        ev = env_scale(d->env[ENV_VOL], ev, v->vel);
    } else if (!(v->flags & VF_HELD) && (v->flags & VF_PLAY) && !v->release) {
        v->release = 32768;
    }
    const bool env_interp = d->ctl_env_interp != 0;
    int panv = 16384, pitchv = 16384;
    for (int i = ENV_PAN; i < SMP_ENVS; i++) {
        if (!env_on(d, i)) continue;
        int val = env_step(d, v, i, false);
        // Pan and pitch swing around 16384, so gain and velocity scale the distance from that
        // centre rather than the value itself.
        if (i == ENV_PAN || i == ENV_PITCH)
            val = env_scale(d->env[i], val - 16384, v->vel) + 16384;
        else
            val = env_scale(d->env[i], val, v->vel);
        val = val < 0 ? 0 : (val > 65535 ? 65535 : val);
        // On the first tick both values are equal, so the note begins at its envelope value
        // instead of gliding in from the previous one.
        v->env_prev[i] = started ? (uint16_t)val : v->env_cur[i];
        v->env_cur[i] = (uint16_t)val;
        if (i == ENV_PAN) panv = v->env_cur[i];
        if (i == ENV_PITCH) pitchv = env_interp ? v->env_prev[i] : v->env_cur[i];
    }
    if (d->env_effect && d->fx) {
        // The effect copy may still hold the tail of the voice's last note. It is cleared before
        // the controllers are sent, and smoothing is reset after them so they apply at once.
        if (started) fx_simple(d, vi, PSYNTH_CMD_CLEAN);
        for (int i = ENV_FX1; i < SMP_ENVS; i++) {
            if (!env_on(d, i)) continue;
            const int val = env_interp ? v->env_prev[i] : v->env_cur[i];
            if (started || val != v->fx_last) fx_send(d, v, vi, i, val);
        }
        if (started) fx_simple(d, vi, PSYNTH_CMD_RESET_SMOOTHING);
    }
    // The three pans add up to 384 at the centre: 16384 + 384 * 128 - 49152 = 16384, which leaves
    // both sides at full level. 0 silences the right side and 32768 the left.
    int pan = panv + (d->ctl_pan + v->pan + rec[15]) * 128 - 49152;
    if (pan < 0) pan = 0;
    int lf = pan > 32768 ? 0 : 32768 - pan;
    if (lf > 16384) lf = 16384;
    int rf = pan > 16384 ? 16384 : pan;
    int g[2];
    const int fac[2] = {lf, rf};
    for (int c = 0; c < 2; c++) {
        // Each shift undoes the scale of its factor. A centred voice with envelope 32768, volume
        // 64, controller 256 and velocity 256 gives 16384, half of unity; controller 512 gives
        // unity. Option 5 leaves velocity out.
        int64_t x = (((((int64_t)fac[c] * ev) >> 14) * rec[12]) >> 6) * d->ctl_volume >> 9;
        if (!(d->options && d->options[5])) x = x * v->vel >> 8;
        g[c] = (int)x;
    }
    if (env_interp) {
        int frames = d->env_tick >> 8;
        if (frames < 1) frames = 1;
        for (int c = 0; c < 2; c++) {
            int start = started ? g[c] : v->target[c];
            // Ramps from the previous target to the new one over one tick. A starting voice has no
            // previous target, so its ramp is flat.
            v->ramp_step[c] = (int32_t)(((int64_t)(g[c] - start) << 12) / frames);
            v->gain[c] = start << 12;
            v->target[c] = g[c];
        }
        v->ramp_frames = frames;
    } else {
        for (int c = 0; c < 2; c++) {
            v->gain[c] = g[c] << 12;
            v->target[c] = g[c];
        }
        v->ramp_frames = 0;
    }
    const int depth = ins[240];
    if (depth) {
        const int ph = v->vib_phase;
        int w = 0;
        switch (ins[238]) {
            case 0:
                w = d->hsin[ph & 255] * depth >> 8;
                if (ph > 0) w = -w;
                break;
            case 1:
                w = ((-ph) >> 1) * depth >> 4;
                break;
            case 2:
                w = (depth * 127) >> 4;
                if (ph < 0) w = -w;
                break;
            default:
                break;
        }
        const int sweep = ins[239];
        if (sweep) {
            // The vibrato grows in with vib_sweep, which rises by 2 per tick: a sweep of 64
            // reaches full depth after 32 ticks.
            w = w * v->vib_sweep / sweep;
            if (v->vib_sweep < sweep) {
                v->vib_sweep = (int16_t)(v->vib_sweep + 2);
                if (v->vib_sweep > sweep) v->vib_sweep = (int16_t)sweep;
            }
        }
        // A full cycle spans 512 phase units, so a rate of 16 takes 512 / 32 = 16 ticks. Wrapping
        // brings the phase back to the range of -256 to 255.
        int nph = ph + 2 * ins[241];
        if (nph > 255) nph -= 512;
        v->vib_phase = (int16_t)nph;
        v->vib_offset = w * 4;
    } else {
        v->vib_offset = 0;
    }
    // A higher envelope value lowers the pitch number and so raises the tone; 16384 is neutral.
    v->penv_offset = 16384 - pitchv;
    voice_step(d, v, net);
}

// Updates pitch and effect envelopes between ticks, at most once per rendered piece. sub is the
// sub-step length in 1/256 frame and must not be 0.
static void substep_work(sampler_data* d, sampler_voice* v, int vi, int sub, int read, psynth_net* net) {
    v->sub_acc += read * 256;
    if (v->sub_acc < sub) return;
    // Counts sub-steps from the tick accumulator, so skipped ones do not add an error. From 16384
    // to 17184, step 2 of 8 gives 16384 + (800 * 2 >> 3) = 16584.
    int k = v->tick_acc / sub;
    if (k < (1 << d->substep_shift) && env_on(d, ENV_PITCH)) {
        int prev = v->env_prev[ENV_PITCH], cur = v->env_cur[ENV_PITCH];
        int val = prev == cur ? prev : prev + (((cur - prev) * k) >> d->substep_shift);
        v->penv_offset = 16384 - val;
        voice_step(d, v, net);
    }
    if (k < (1 << d->substep_shift) && d->fx) {
        for (int i = ENV_FX1; i < SMP_ENVS; i++) {
            if (!env_on(d, i)) continue;
            int prev = v->env_prev[i], cur = v->env_cur[i];
            int val = prev + (((cur - prev) * k) >> d->substep_shift);
            if (val != v->fx_last) fx_send(d, v, vi, i, val);
        }
    }
    v->sub_acc %= sub;
}

// Ramps frame by frame for what is left of the ramp and uses the reached gain for the rest.
// ramp_frames is carried over, so a ramp may span several pieces or blocks.
static void apply_gain(sampler_data* d, sampler_voice* v, float* l, float* r, int n) {
    int i = 0;
    if (d->ctl_env_interp && v->ramp_frames > 0 && (v->ramp_step[0] || v->ramp_step[1])) {
        int m = v->ramp_frames < n ? v->ramp_frames : n;
        for (; i < m; i++) {
            v->gain[0] += v->ramp_step[0];
            v->gain[1] += v->ramp_step[1];
            l[i] *= (float)(v->gain[0] >> 12) / 32768.0f;
            r[i] *= (float)(v->gain[1] >> 12) / 32768.0f;
        }
        v->ramp_frames -= m;
    }
    for (int c = 0; c < 2; c++) {
        float* b = c ? r : l;
        int g = v->gain[c] >> 12;
        // Unity needs no work, and zero is filled in directly.
        if (g == 32768) continue;
        if (g == 0) {
            memset(b + i, 0, sizeof(float) * (size_t)(n - i));
            continue;
        }
        const float k = (float)g / 32768.0f;
        for (int j = i; j < n; j++) b[j] *= k;
    }
}

// Plays each active voice in pieces that end at ticks and sub-steps. The first voice writes
// straight into the output and later ones go through temporary buffers and are added. Returns 1 if
// a voice has written to the output.
static int64_t render(uint32_t mod, sampler_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod, net);
    // Comes before the early return, as the input has to be recorded even when no voice plays.
    rec_capture(m, d);
    const uint8_t* ins = (const uint8_t*)psynth_get_chunk(mod, 0, net);
    if (d->no_voice || !ins || m->output_channels < 2) return 0;
    const int frames = m->frames, o = m->offset;
    // A tick controller of 128 leaves the length unchanged. The lower limit keeps a very short
    // tick from running the envelope code for nearly every frame.
    int tick = (int)(((int64_t)d->tick_frames * d->ctl_tick_len) >> 7);
    if (tick < d->min_tick) tick = d->min_tick;
    d->env_tick = tick;
    int sub = 0;
    if (d->substep_shift && d->ctl_env_interp) {
        sub = tick >> d->substep_shift;
        if (sub < 1) sub = 1;
    }
    float* tmp[2] = {psynth_get_temp_buf(mod, net, 0), psynth_get_temp_buf(mod, net, 1)};
    d->no_voice = 1;
    bool first = true;
    int64_t result = 0;
    // The amount a fade loses per frame: 32768 / 32 = 1024 at 44100 Hz.
    const uint32_t decl_step = d->declick > 32768 ? 1 : (d->declick ? 32768u / d->declick : 0);
    for (int vi = 0; vi < smp_poly(d); vi++) {
        sampler_voice* v = &d->voices[vi];
        if (!(v->flags & VF_PLAY) || v->sample >= SMP_SLOTS) continue;
        const uint8_t* rec = (const uint8_t*)psynth_get_chunk(mod, (uint32_t)(2 * v->sample + 1), net);
        smp_view s;
        if (!rec || !make_view(mod, rec, net, v->sample, &s)) continue;
        if (!first && (!tmp[0] || !tmp[1])) continue;
        d->no_voice = 0;
        // A fresh note starts with a full accumulator, so its first envelope tick is due before
        // any frame is read.
        if (v->tick_acc == SMP_NO_TICK) {
            v->tick_acc = tick;
            v->sub_acc = sub;
        }
        float* L = first ? m->out_bufs[0] + o : tmp[0];
        float* R = first ? m->out_bufs[1] + o : tmp[1];
        int done = 0;
        while (done < frames && (v->flags & VF_PLAY)) {
            const int left = frames - done;
            int n = left;
            // The piece is rounded up so that its end reaches the tick. A tick of 20000 takes 79
            // frames or 20224 units, and the 224 left over count towards the next one.
            int rem = tick - v->tick_acc;
            if (rem > 0)
                n = (rem % 256) ? (rem / 256 < left ? rem / 256 : left) + 1 : rem / 256;
            else
                n = 0;
            if (sub) {
                int srem = sub - v->sub_acc;
                if (srem > 0 && srem % 256) {
                    int k = (srem / 256 < n ? srem / 256 : n) + 1;
                    n = k < n ? k : n;
                }
            }
            if (v->release && n > 2 * d->declick) n = 2 * d->declick;
            if (n > left) n = left;
            // At least one frame is asked for, so the loop moves on even when the rounding gives
            // 0.
            if (n < 1) n = 1;
            float* l = L + done;
            float* r = R + done;
            // The envelope tick comes before the piece whenever the
            // accumulator has reached a whole tick.
            if (v->tick_acc >= tick) {
                envelope_tick(mod, d, v, vi, ins, rec, s, net, false);
                v->tick_acc %= tick;
                if (sub) v->sub_acc = v->tick_acc % sub;
                if (!(v->flags & VF_PLAY)) break;
                // Piece length depends on the accumulator that has just changed, so it is worked
                // out again.
                continue;
            }
            int got = read_out(d, v, s, l, r, n);
            if (s.bytes == 4) {
                // Float data from files may hold NaN or infinity: never past
                // the voice.
                psynth_clear_nonfinite(l, got);
                if (s.ch > 1) psynth_clear_nonfinite(r, got);
            }
            if (s.ch == 1) memcpy(r, l, sizeof(float) * (size_t)got);
            if (d->env_effect && d->fx && got > 0) {
                float* bufs[2] = {l, r};
                // The effect gets the raw sample before gain and fades, so a released voice also
                // fades the output of its effect.
                psynth_corvid_render((uint32_t)(vi + 1), bufs, 2, 0, got, d->fx);
            }
            apply_gain(d, v, l, r, got);
            if (v->xfade) {
                int32_t c = v->xfade;
                for (int i = 0; i < got && c > 0; i++) {
                    float k = (float)c / 32768.0f;
                    l[i] = v->xfade_start[0] * k + l[i] * (1.0f - k);
                    r[i] = v->xfade_start[1] * k + r[i] * (1.0f - k);
                    c -= (int32_t)decl_step;
                    if (decl_step == 0) break;
                }
                v->xfade = (uint16_t)(c > 0 ? c : 0);
            }
            if (v->release) {
                int32_t c = v->release;
                int i = 0;
                // When the fade reaches 0 inside the piece the remaining frames are silenced and
                // the voice ends.
                for (; i < got; i++) {
                    float k = (float)c / 32768.0f;
                    l[i] *= k;
                    r[i] *= k;
                    c -= (int32_t)decl_step;
                    if (c <= 0) {
                        c = 0;
                        i++;
                        break;
                    }
                }
                for (int j = i; j < got; j++) l[j] = r[j] = 0;
                v->release = (uint16_t)c;
                if (c == 0) end_voice(v);
            }
            if (got > 0) {
                v->last_out[0] = l[got - 1];
                v->last_out[1] = r[got - 1];
            }
            done += got;
            const bool ended = !(v->flags & VF_PLAY);
            // An ended voice is charged only for the frames it produced; for a living one got
            // equals n.
            v->tick_acc += (ended ? got : n) * 256;
            if (v->tick_acc < tick) {
                if (sub) substep_work(d, v, vi, sub, got, net);
            } else if (!ended) {
                envelope_tick(mod, d, v, vi, ins, rec, s, net, ended);
                v->tick_acc %= tick;
                if (sub) v->sub_acc = v->tick_acc % sub;
            }
        }
        if (done < frames) {
            // The voice ended inside the block and its last output is silence now, so a new note
            // on it needs no crossfade. The first voice must also clear the rest of the output
            // buffer, which it writes rather than adds to.
            v->last_out[0] = v->last_out[1] = 0;
            if (first) {
                memset(L + done, 0, sizeof(float) * (size_t)(frames - done));
                memset(R + done, 0, sizeof(float) * (size_t)(frames - done));
            }
        }
        if (!first) {
            float* o0 = m->out_bufs[0] + o;
            float* o1 = m->out_bufs[1] + o;
            for (int i = 0; i < done; i++) {
                o0[i] += L[i];
                o1[i] += R[i];
            }
        }
        first = false;
        result = 1;
    }
    return result;
}

// The entries follow the order of the CTL_ numbers, and the event handler compares controller
// numbers with CTL_RECORD, so a change of order must be made in both places.
static const psynth_ctl_decl smp_ctls[] = {
    {.name = 80, .min = 0, .max = 512, .def = 256, .field = offsetof(sampler_data, ctl_volume)},
    {.name = 85,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(sampler_data, ctl_pan)},
    {.name = 284,
     .label = 26,
     .min = 0,
     .max = 2,
     .def = 2,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(sampler_data, ctl_smp_interp)},
    {.name = 285,
     .label = 27,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(sampler_data, ctl_env_interp)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = SMP_VOICES,
     .def = 8,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(sampler_data, ctl_poly)},
    {.name = 286,
     .min = 0,
     .max = 10000,
     .def = 4,
     .group = 3,
     .attr = 2,
     .field = offsetof(sampler_data, ctl_rec_threshold)},
    {.name = 484,
     .min = 0,
     .max = 2048,
     .def = 128,
     .normal = 128,
     .group = 4,
     .attr = 2,
     .field = offsetof(sampler_data, ctl_tick_len)},
    {.name = 375,
     .label = 56,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(sampler_data, ctl_record)},
};

// The module asks for tempo events, which set the tick length; play and stop events are switched
// on only while a take needs them.
static const psynth_module_type smp_type = {
    .name = "Sampler",
    .info =
        "Sampler.\nSupported file formats: WAV, XI, AIFF, OGG (Vorbis), "
        "MP3, FLAC, RAW.\nLocal controllers: Panning",
    .info_ru =
        "Сэмплер.\nПоддерживаемые форматы файлов: WAV, XI, AIFF, "
        "OGG (Vorbis), MP3, FLAC, RAW.\nЛокальные контроллеры: Панорама",
    .color = "#FF9000",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO | PSYNTH_FLAG_MUTEX,
    .data_size = sizeof(sampler_data),
    PSYNTH_CTLS(smp_ctls),
};

// Entry point for every event of the module. Type queries are answered first because they need no
// module instance. Note events find their voice by id and return 1 when they were applied.
int64_t psynth_sampler(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&smp_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    sampler_data* d = m ? (sampler_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            d = smp_data(mn, net);
            for (sampler_voice& v : d->voices) {
                // All ids must be -1 from the start, since 0 could be a real note id.
                memset(&v, 0, sizeof(v));
                v.id = -1;
            }
            d->no_voice = 1;
            d->next_voice = 0;
            d->freq_table = psynth_linear_freq_table;
            d->hsin = psynth_hsin_table;
            d->tick_frames = 1;
            d->env_tick = 1;
            const int rate = psynth_rate(net);
            // In 1/256 frame: at 44100 Hz this is 16384, or 64 frames.
            d->min_tick = (int32_t)((int64_t)rate * 16384 / 44100);
            d->declick = (uint16_t)(rate * 32 / 44100);
            d->substep_shift = 0;
            d->env_effect = 0;
            d->speed = 6;
            for (int i = 0; i < SMP_ENVS; i++) {
                d->env_table[i] = nullptr;
                // Room for a header and one point, enough for the first pointer refresh; the reset
                // below resizes the chunks to the default envelopes.
                psynth_new_chunk(mn, SMP_CHUNK_ENV + i, 24, 0, 0, net);
            }
            sampler_get_env_chunks(mn, net);
            psynth_get_temp_buf(mn, net, 0);
            psynth_get_temp_buf(mn, net, 1);
            psynth_new_chunk(mn, 0, SMP_INS_SIZE, 0, 0, net);
            sampler_reset_instrument(nullptr, mn, net);
            sampler_build_env_tables(d);
            d->options = (uint8_t*)psynth_resize_chunk(mn, SMP_CHUNK_OPTIONS, 8, nullptr, 1, net);
            d->fx = nullptr;
            d->rec_mod = mod_num;
            d->rec_net = net;
            d->rec_ring = nullptr;
            d->rec_state = 0;
            d->rec_flags = 2;
            d->rec_pause = 0;
            d->rec_wpos.store(0);
            d->rec_frames = 0;
            d->rec_cmd.store(0);
            d->rec_active.store(0);
            d->rec_has_thread = 0;
            sthread_clear(&d->rec_thread);
            smutex_init(&d->rec_mutex, 0);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            setup_done(mn, d, net);
            return 1;
        case PSYNTH_CMD_BEFORE_SAVE:
            before_save(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            stop_voices(d);
            return 1;
        case PSYNTH_CMD_RENDER:
            return render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return note_on(mn, d, e, net);
        case PSYNTH_CMD_SET_PITCH:
            if (d->no_voice) return 0;
            if (sampler_voice* v = find_voice(d, e->id, smp_poly(d))) {
                v->vel = e->note.value;
                // Adds the tuning found at note-on, so only the note pitch changes. Sample and key
                // stay as they were, even when the new pitch belongs to another key.
                v->base_pitch = voice_pitch(e->note.pitch) + v->pitch_diff;
                voice_step(d, v, net);
                return 1;
            }
            return 0;
        case PSYNTH_CMD_SET_VELOCITY:
            if (d->no_voice) return 0;
            if (sampler_voice* v = find_voice(d, e->id, smp_poly(d))) {
                v->vel = e->note.value;
                return 1;
            }
            return 0;
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2: {
            sampler_voice* v = find_voice(d, e->id, smp_poly(d));
            if (!v || v->sample >= SMP_SLOTS) return 0;
            const uint8_t* rec = (const uint8_t*)psynth_get_chunk(mn, (uint32_t)(2 * v->sample + 1), net);
            if (!rec) return 0;
            const int64_t len = rd32(rec), start = rd32(rec + 40);
            const int64_t word = (uint32_t)e->sample_offset.param;
            // The first command counts frames from the sample's start position, the second takes a
            // fraction of what follows it, 32768 being all. With 9000 frames, start 1000 and word
            // 16384 the position is 1000 + 4000 = 5000.
            int64_t p = e->command == PSYNTH_CMD_SET_SAMPLE_OFFSET ? start + word
                                                                   : start + (((len - start) * word) >> 15);
            // Limited to the last frame, so an offset that is too large does not end the voice at
            // once by itself.
            if (p > len - 1) p = len - 1;
            if (p < 0) p = 0;
            v->pos = (uint32_t)p;
            v->frac = 0;
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            if (d->no_voice) return 0;
            if (sampler_voice* v = find_voice(d, e->id, smp_poly(d))) {
                release_voice(d, v);
                return 1;
            }
            return 0;
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (sampler_voice& v : d->voices) {
                release_voice(d, &v);
                // Detached after release, so later events with the same id cannot reach the fading
                // voices.
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
            if (e->note.ctl == 1) {
                if (sampler_voice* v = find_voice(d, e->id, smp_poly(d))) {
                    // Maps 0 to 32768 onto 0 to 256, with 128 as the centre. The new pan takes
                    // effect at the next envelope tick.
                    v->pan = e->note.value >> 7;
                    return 1;
                }
            }
            [[fallthrough]];
        case PSYNTH_CMD_SET_CTL: {
            const int c = e->note.ctl;
            if (c == CTL_RECORD) {
                // Flag 8 is passed here and in the stop event, so sampler_record does not take the
                // module lock.
                sampler_record(net, mn, 8, e->note.value);
                return 0;
            }
            // Option switches count down from 126: controller 126 sets option 0 and 120 sets
            // option 6. Only 119, option 7, keeps its number, because it is a tick multiplier
            // rather than a switch.
            if (c >= 119 && c <= 126) {
                d->options = (uint8_t*)psynth_get_chunk(mn, SMP_CHUNK_OPTIONS, net);
                if (d->options) {
                    if (c == 119)
                        d->options[7] = (uint8_t)e->note.value;
                    else
                        d->options[126 - c] = e->note.value != 0;
                }
                return 1;
            }
            return 0;
        }
        case PSYNTH_CMD_TEMPO:
            d->tick_frames = e->tempo.param;
            d->speed = (uint8_t)e->tempo.speed;
            return 0;
        case PSYNTH_CMD_PLAY:
            if (d->options && d->options[0]) d->rec_flags |= REC_SONG_PLAYING;
            return 0;
        case PSYNTH_CMD_STOP:
            if (d->options && d->options[4] && d->rec_state) sampler_record(net, mn, 8, 0);
            return 0;
        case PSYNTH_CMD_CLOSE:
            // 13 is 8 + 4 + 1: no locking, end the thread and discard the take. This must come
            // first, as the thread reads the ring that is freed below.
            if (d->rec_has_thread) sampler_record(net, mn, 13, 0);
            if (d->fx) psynth_corvid_remove(d->fx);
            d->fx = nullptr;
            for (int i = 0; i < SMP_ENVS; i++) d->env_table[i] = (uint16_t*)smem_free(d->env_table[i]);
            smutex_destroy(&d->rec_mutex);
            d->rec_ring = (float*)smem_free(d->rec_ring);
            return 0;
        default:
            return 0;
    }
}
