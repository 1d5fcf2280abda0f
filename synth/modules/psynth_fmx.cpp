// The "FMX" module type: up to 32 voices of a five-operator FM synthesizer.
// Each operator is an oscillator over one of ten waveforms under its own
// ADSR envelope, with self-modulation, feedback, noise and twelve ways of
// combining itself with its input; a routing mask per operator sends it to
// the voice mix and to later operators. Voices run at an internal rate in
// chunks of 64 frames and are resampled to the net's rate when it differs.
#include <cstddef>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/srand.h"
#include "base/stime.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"
#include "synth/psynth_envelope.h"

// Events change settings and voices, and the render turns them into sound. Most controller changes
// only set bits in pending; the start of the next render turns these into new rates, steps,
// volumes and envelopes before a voice is touched. Each voice is then built in chunks: operators
// run in ascending order, each takes what earlier ones left in its buffer, applies its envelope
// and passes the result on by its output mode. Buffers, flags and the feedback and self-modulation
// smoothers live in fmx_data and serve the voices in turn, which is why the render saves and
// restores the smoothers between voices.
#define FMX_VOICES 32
#define FMX_OPS 5
#define FMX_PARS 22
#define FMX_CHUNK 64
#define FMX_CTLS 119

// Controllers 0 to 8 come from fmx_ctls, 9 to 113 are 21 parameters for five operators, 114 to 117
// the output modes of the first four, and 118 the envelope gain. These add up to FMX_CTLS.
enum {
    FMX_CTL_VOLUME,
    FMX_CTL_PANNING,
    FMX_CTL_RATE,
    FMX_CTL_POLYPHONY,
    FMX_CTL_CHANNELS,
    FMX_CTL_INPUT_OP,
    FMX_CTL_INPUT_CUSTOM,
    FMX_CTL_SMOOTH,
    FMX_CTL_NOISE_FILTER,
    FMX_CTL_OPS,  // 9 + 5 x parameter + operator
    FMX_CTL_OUTPUT_MODE = 114,
    FMX_CTL_ENV_GAIN = 118,
};

// Column numbers of fmx_data::op, row order of the table in fmx_init, and part of the controller
// number at the same time. OP_WAVEFORM of the third operator is 9 + 5 * 13 + 2 = 76. Inserting an
// entry shifts the controllers that follow.
enum {
    OP_VOLUME,
    OP_ATTACK,
    OP_DECAY,
    OP_SUSTAIN_LEVEL,
    OP_RELEASE,
    OP_ATTACK_CURVE,
    OP_DECAY_CURVE,
    OP_RELEASE_CURVE,
    OP_SUSTAIN,
    OP_PEDAL,
    OP_ENV_KEY,
    OP_VOL_KEY,
    OP_VEL_SENS,
    OP_WAVEFORM,
    OP_NOISE,
    OP_PHASE,
    OP_FREQ_MUL,
    OP_CONST_PITCH,
    OP_SELF_MOD,
    OP_FEEDBACK,
    OP_MOD_TYPE,
    OP_OUTPUT_MODE
};

// Work that fmx_set_ctl leaves for fmx_apply_changes. The envelope and volume marks take one bit
// per operator, bits 5 to 9 and 10 to 14, which the two ALL masks cover.
#define PEND_CHANNELS 0x1u
#define PEND_RATE 0x2u
#define PEND_FREQS 0x4u
#define PEND_SMOOTH 0x8u
#define PEND_NOISE 0x10u
#define PEND_ENV(o) (0x20u << (o))
#define PEND_VOL(o) (0x400u << (o))
#define PEND_ENV_ALL 0x3E0u
#define PEND_VOL_ALL 0x7C00u

struct fmx_op {
    env_state env;
    // Last output of the operator, which feedback adds to the next input.
    float last;
    // One cycle is 2^24: bits 16 to 23 choose the wave entry and the low 16 bits interpolate.
    // Higher bits are ignored, so the counter may wrap freely.
    uint32_t phase;
    uint64_t step;
    // Four random points in a ring, the control points of the filtered noise. The top byte of
    // noise_phase counts points and the lower 24 bits give the place between two of them.
    int16_t noise_pts[4];
    uint32_t noise_phase;
};

struct fmx_voice {
    uint8_t playing;
    uint8_t held;
    int32_t id;
    int32_t vel;
    int32_t pitch;
    uint32_t seed;
    fmx_op ops[FMX_OPS];
    psynth_mix_state mix;
    // Panning of this voice around 128, added to the module's own panning.
    int32_t pan;
};

struct fmx_data {
    int32_t volume, panning, rate_sel, poly, channels, input_op, input_custom, smooth_mode, env_gain,
        noise_filter;
    int32_t op[FMX_OPS][FMX_PARS];
    char* names[FMX_OPS][FMX_PARS];
    fmx_voice voices[FMX_VOICES];
    uint8_t all_idle;
    int32_t next_voice;
    int32_t rate;
    psynth_resampler* resampler;
    uint8_t resampler_used;
    const float* waves;
    float custom[256];
    uint8_t custom_changed;
    float* in_buf;
    float* rec_buf;
    // Next frame to record; at or above block it means that no recording is running.
    int32_t rec_pos;
    // Bit o tells that bufs[o] holds a signal for this chunk, bit 5 that the voice mix has been
    // written. Where a bit is clear the buffer holds stale data and must be overwritten, not added
    // to.
    uint32_t rflags;
    float bufs[6][FMX_CHUNK];
    float env_buf[FMX_CHUNK];
    int32_t env_frames;
    int32_t env_result;
    // Two-stage smoothers per operator for feedback and self-modulation; element 1 is the output.
    float fb_s[FMX_OPS][2];
    float sm_s[FMX_OPS][2];
    float smooth[2];
    uint32_t noise_step;
    uint32_t pending;
    // Not in the saved state: the voice mix at the internal rate and its size.
    float* scratch;
    int32_t scratch_frames;
    int32_t block;  // net block length for recording
};

// Shared by the instances of this module, refreshed at each INIT and used by the "native" rate
// setting.
static std::atomic<int32_t> g_native_rate{44100};
static std::atomic<int> g_fixed_seed_on{0};
static std::atomic<uint32_t> g_fixed_seed{0};

void psynth_fmx_fix_seed(int on, uint32_t seed) {
    // The seed goes in before the switch, so a thread that sees the switch on also sees this seed.
    g_fixed_seed.store(seed);
    g_fixed_seed_on.store(on);
}

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Float to a 32-bit phase offset: truncated toward zero, wrapping like the
// 32-bit sum it feeds; NaN gives 0.
static inline uint32_t phase_of(float x) {
    if (!(x == x)) return 0;
    // The limits lie just inside the 64-bit integer range; converting a larger float or an
    // infinity would be undefined.
    if (x > 9.2e18f) x = 9.2e18f;
    if (x < -9.2e18f) x = -9.2e18f;
    return (uint32_t)(uint64_t)(int64_t)x;
}

// Builds the nine fixed waveforms once for the whole program and shares them through an atomic
// slot. Two threads may both build a set: one wins the exchange, the other frees its copy and
// takes the winner's. Returns null when memory runs out, in which case fmx_render plays no voices.
const float* fmx_get_waveforms() {
    std::atomic<void*>* slot = psynth_get_module_table_slot();
    void* t = slot->load(std::memory_order_acquire);
    if (t) return (const float*)t;
    float* w = (float*)smem_alloc(sizeof(float) * 256 * 9);
    if (!w) return nullptr;
    for (int i = 0; i < 256; i++) {
        // The triangle starts at zero like the sine: i = 0 gives c = 256 and 0, i = 64 gives 512
        // and the peak 1, i = 192 wraps to 0 and gives -1.
        int c = (256 + 4 * i) & 1020;
        float tri = c > 511 ? (float)(768 - c) / 256.0f : (float)(c - 256) / 256.0f;
        float saw = i < 128 ? (float)i / 128.0f : (float)(i - 256) / 128.0f;
        int j = i & 127;
        // s is the size of the sine without its sign; sgn restores it for the sine and its cube,
        // while the half-wave and rectified shapes use s directly.
        float s = (float)sin(M_PI * j / 128.0);
        float sgn = i < 128 ? 1.0f : -1.0f;
        w[0 * 256 + i] = tri;
        w[1 * 256 + i] = tri * tri * tri;
        w[2 * 256 + i] = saw;
        w[3 * 256 + i] = saw * saw * saw;
        w[4 * 256 + i] = sgn;
        w[5 * 256 + i] = s * sgn;
        w[6 * 256 + i] = i < 128 ? s : 0.0f;
        w[7 * 256 + i] = s;
        w[8 * 256 + i] = s * s * s * sgn;
    }
    void* expected = nullptr;
    if (!slot->compare_exchange_strong(expected, w, std::memory_order_acq_rel)) {
        smem_free(w);
        return (const float*)expected;
    }
    return w;
}

// Linear interpolation between two entries; the last one blends into the first, so the wave closes
// without a seam.
static inline float wave_at(const float* T, uint32_t p) {
    uint32_t k = (p >> 16) & 255;
    float f = (float)(p & 65535) / 65536.0f;
    return T[k] * (1.0f - f) + T[(k + 1) & 255] * f;
}

// Bit 0 sends an operator to the voice mix and bits 1 to 4 to the fifth down to the second
// operator. The limits drop bits that would point to the operator itself or an earlier one. The
// last operator has nowhere else to go and is sent to the mix, and 0 switches an operator off.
static int32_t output_mode(const fmx_data* d, int o) {
    if (o == 4) return 1;
    static const int max[4] = {31, 15, 7, 3};
    return clampi(d->op[o][OP_OUTPUT_MODE], 0, max[o]);
}

// Key factor K(s) for a setting s (128 = none) and a pitch.
static uint32_t key_factor(int s, int32_t pitch) {
    s = clampi(s, 0, 256);
    // The distance grows with the note. Settings below 128 weaken low notes and those above weaken
    // high ones.
    int64_t key = (int64_t)30720 - pitch;
    if (key < 0) key = 0;
    if (key > 32768) key = 32768;
    uint64_t x = s < 128 ? 32768 - (uint64_t)key : (uint64_t)key;
    // The curve 1 - x * x in units of 1/32768. Within 16 steps of neutral it is faded in: setting
    // 136 halfway up gives g = 24576 and a factor of 28672.
    uint64_t g = 32768 - ((x * x) >> 15);
    int m = s < 128 ? 128 - s : s - 128;
    if (m < 16) return (uint32_t)((32768 * (uint64_t)(16 - m) + g * (uint64_t)m) >> 4);
    // Further out the curve is squared again at each 16 steps, and the last line blends towards
    // the next square. At m = 48 that is the fourth power of g, at m = 128 the 128th. The factor
    // does not exceed 32768, so it can only reduce.
    if (m >= 32) {
        int n = (m >> 4) > 2 ? (m >> 4) : 2;
        for (int i = 0; i < n - 1; i++) g = (g * g) >> 15;
    }
    return (uint32_t)((g * (uint64_t)(16 - (m & 15)) + ((g * g) >> 15) * (uint64_t)(m & 15)) >> 4);
}

// Combines operator volume, velocity, key scaling and the common gain into the envelope's volume.
// It reads v->vel and v->pitch, so both must be set first.
static void fmx_set_operator_volume(fmx_data* d, fmx_voice* v, int o) {
    const int32_t* p = d->op[o];
    int64_t vol = clampi(p[OP_VOLUME], 0, 32768);
    int s = clampi(p[OP_VEL_SENS], 0, 256);
    if (s != 128) {
        int m = s < 128 ? 128 - s : s - 128;
        int vel = clampi(v->vel, 0, 256);
        // Velocity as 0..32768; settings below 128 turn it round so that soft notes are the loud
        // ones.
        uint64_t x = (uint64_t)(s < 128 ? 256 - vel : vel) * 128;
        uint64_t y = 32768 - x;
        uint64_t h = 32768 - ((((y * y) >> 15) * ((y * y) >> 15)) >> 15);
        uint64_t q4 = (((x * x) >> 15) * ((x * x) >> 15)) >> 15;
        uint64_t q8 = (q4 * q4) >> 15;
        uint64_t a, b;
        // Each 32 steps of sensitivity blend one response into the next: constant, 1 - (1 - x)^4,
        // linear, x^4, x^8. The default 192 gives m = 64, exactly linear, so velocity 128 halves
        // the volume. Case 4 is reached only by m = 128, where b has no weight.
        switch (m >> 5) {
            case 0:
                a = 32768;
                b = h;
                break;
            case 1:
                a = h;
                b = x;
                break;
            case 2:
                a = x;
                b = q4;
                break;
            case 3:
                a = q4;
                b = q8;
                break;
            case 4:
                a = q8;
                b = x;
                break;
            default:
                a = x;
                b = x;
                break;
        }
        int64_t factor = (int64_t)((a * (uint64_t)(32 - (m & 31)) + b * (uint64_t)(m & 31)) / 32);
        vol = vol * factor / 32768;
    }
    int k = clampi(p[OP_VOL_KEY], 0, 256);
    if (k != 128) vol = vol * key_factor(k, v->pitch) / 32768;
    // A gain of 1000 is unity; the largest, 8000, gives 262144.
    v->ops[o].env.volume = (int32_t)(vol * clampi(d->env_gain, 0, 8000) / 1000);
}

static void fmx_set_voice_volumes(fmx_data* d, fmx_voice* v) {
    for (int o = 0; o < FMX_OPS; o++) fmx_set_operator_volume(d, v, o);
}

static void fmx_set_op_env(fmx_data* d, fmx_voice* v, int o) {
    const int32_t* p = d->op[o];
    int a = clampi(p[OP_ATTACK], 0, 10000), dc = clampi(p[OP_DECAY], 0, 10000),
        r = clampi(p[OP_RELEASE], 0, 10000);
    int ks = clampi(p[OP_ENV_KEY], 0, 256);
    // Key scaling multiplies the times by a factor of at most 1, so it shortens attack, decay and
    // release and never lengthens them.
    if (ks != 128) {
        int64_t k = key_factor(ks, v->pitch);
        a = (int)(a * k / 32768);
        dc = (int)(dc * k / 32768);
        r = (int)(r * k / 32768);
    }
    env_state* e = &v->ops[o].env;
    env_set_params(e, a, dc, r);
    e->sustain = clampi(p[OP_SUSTAIN_LEVEL], 0, 32768);
    e->attack_curve = (uint8_t)clampi(p[OP_ATTACK_CURVE], 0, 11);
    e->decay_curve = (uint8_t)clampi(p[OP_DECAY_CURVE], 0, 11);
    e->release_curve = (uint8_t)clampi(p[OP_RELEASE_CURVE], 0, 11);
    e->sustain_mode = (uint8_t)clampi(p[OP_SUSTAIN], 0, 2);
    e->hold = (uint8_t)clampi(p[OP_PEDAL], 0, 1);
}

// Renews only the times, which depend on the pitch through key scaling. Levels, curves and sustain
// mode stay as they are, so a slide does not disturb them.
static void fmx_set_voice_env_times(fmx_data* d, fmx_voice* v) {
    for (int o = 0; o < FMX_OPS; o++) {
        const int32_t* p = d->op[o];
        int a = clampi(p[OP_ATTACK], 0, 10000), dc = clampi(p[OP_DECAY], 0, 10000),
            r = clampi(p[OP_RELEASE], 0, 10000);
        int ks = clampi(p[OP_ENV_KEY], 0, 256);
        if (ks != 128) {
            int64_t k = key_factor(ks, v->pitch);
            a = (int)(a * k / 32768);
            dc = (int)(dc * k / 32768);
            r = (int)(r * k / 32768);
        }
        env_set_params(&v->ops[o].env, a, dc, r);
    }
}

static void fmx_set_voice_freqs(fmx_data* d, fmx_voice* v) {
    const int rate = d->rate > 0 ? d->rate : 44100;
    for (int o = 0; o < FMX_OPS; o++) {
        int cp = clampi(d->op[o][OP_CONST_PITCH], 0, 16384);
        uint32_t f =
            cp == 8192 ? psynth_pitch_to_freq(v->pitch / 4 - 2304) : psynth_pitch_to_freq(13568 - cp);
        uint64_t mul = (uint64_t)clampi(d->op[o][OP_FREQ_MUL], 0, 32000);
        // The shift needs 64 bits. A multiplier of 1000 is ratio 1, 2000 an octave up.
        v->ops[o].step = (((uint64_t)f << 16) / (uint64_t)rate) * mul / 1000;
    }
}

// Moves the running phases by the difference between the new value and the stored one, so it must
// run before the new value is stored. The range 0..32768 is one cycle: going from 0 to 16384 adds
// 8388608, half a cycle. Unsigned wrapping takes care of a step back.
static void fmx_shift_phases(fmx_data* d, int o, int32_t value) {
    if (d->all_idle) return;
    uint32_t delta = (uint32_t)(value - d->op[o][OP_PHASE]) * 512u;
    const int poly = clampi(d->poly, 1, FMX_VOICES);
    for (int i = 0; i < poly; i++)
        if (d->voices[i].playing) d->voices[i].ops[o].phase += delta;
}

// Starts the release of the operators. The voice keeps playing until the render finds its audible
// envelopes finished.
static void fmx_voice_note_off(fmx_voice* v) {
    v->held = 0;
    for (fmx_op& op : v->ops) env_stop(&op.env);
}

static void fmx_update_noise_step(fmx_data* d) {
    int32_t v = clampi(d->noise_filter, 0, 32768);
    // The setting is squared for finer control at the low end. 16384 gives 11025 Hz, which at a
    // rate of 44100 is a step of 4194304: a new random point every four frames. A step of 1 << 24
    // switches to plain noise, and the minimum of 1 keeps the points moving.
    float r = (float)v / 32768.0f;
    float hz = r * r * 44100.0f;
    if (v == 32768 || hz >= (float)d->rate) {
        d->noise_step = 1u << 24;
    } else {
        double s = (double)hz / d->rate * 16777216.0;
        uint32_t n = (uint32_t)s;
        d->noise_step = n < 1 ? 1 : n;
    }
}

// Does the postponed work in an order that matters: the rate first, because steps, noise and
// envelope smoothing are computed from it, then the per-voice values.
static void fmx_apply_changes(uint32_t mod_num, fmx_data* d, psynth_net* net) {
    uint32_t pend = d->pending;
    if (!pend) return;
    d->pending = 0;
    psynth_module* m = psynth_get_module(mod_num, net);
    if (pend & PEND_CHANNELS) {
        int outs = d->channels == 1 ? 2 : 1;
        if (m && m->output_channels != outs) psynth_set_number_of_outputs(outs, mod_num, net);
    }
    if (pend & PEND_RATE) {
        static const int rates[6] = {8000, 11025, 16000, 22050, 32000, 44100};
        int sel = clampi(d->rate_sel, 0, 6);
        // Setting 6 follows the rate the net had when a module of this type was last created.
        int rate = sel == 6 ? g_native_rate.load() : rates[sel];
        if (rate <= 0) rate = 44100;
        int old = d->rate;
        d->rate = rate;
        // An existing resampler is kept and retuned, and stays allocated when the rates agree;
        // resampler_used alone tells the render whether to go through it.
        if (rate != net->sampling_freq) {
            d->resampler_used = 1;
            if (!d->resampler)
                d->resampler = psynth_resampler_new(net, mod_num, rate, net->sampling_freq, 0, 0);
            else if (d->resampler->src_rate != rate)
                psynth_resampler_change(d->resampler, rate, net->sampling_freq, 0, 0);
            if (d->resampler)
                for (int ch = 0; ch < 2; ch++) psynth_resampler_input_buf(d->resampler, ch);
        } else {
            d->resampler_used = 0;
        }
        if (rate != old) {
            // 100 Hz smoothing weights for the new rate, used for the mixer as well as feedback
            // and self-modulation.
            float a = (float)exp(-2.0 * M_PI * 100.0 / rate);
            d->smooth[0] = 1.0f - a;
            d->smooth[1] = a;
            if (!d->all_idle)
                for (fmx_voice& v : d->voices)
                    if (v.playing) fmx_set_voice_freqs(d, &v);
            for (fmx_voice& v : d->voices)
                for (fmx_op& op : v.ops) env_set_smooth(&op.env, rate);
        }
    }
    if ((pend & PEND_FREQS) && !d->all_idle)
        for (fmx_voice& v : d->voices)
            if (v.playing) fmx_set_voice_freqs(d, &v);
    if (pend & PEND_SMOOTH)
        for (fmx_voice& v : d->voices)
            for (fmx_op& op : v.ops) op.env.smooth_mode = (uint8_t)clampi(d->smooth_mode, 0, 3);
    if (pend & PEND_NOISE) fmx_update_noise_step(d);
    // With no voice playing the rest can wait, because a note-on computes volume and envelope
    // afresh.
    if (d->all_idle) return;
    uint32_t env_bits = (pend & PEND_ENV_ALL) >> 5;
    // An envelope mark already includes the volume, so a volume mark for the same operator would
    // repeat the work.
    uint32_t vol_bits = ((pend & PEND_VOL_ALL) >> 10) & ~env_bits;
    for (fmx_voice& v : d->voices) {
        if (!v.playing) continue;
        for (int o = 0; o < FMX_OPS; o++) {
            if (env_bits & (1u << o)) {
                fmx_set_operator_volume(d, &v, o);
                fmx_set_op_env(d, &v, o);
            } else if (vol_bits & (1u << o)) {
                fmx_set_operator_volume(d, &v, o);
            }
        }
    }
}

static inline bool settled(const float* s, float target) {
    // Close enough is one step of the 0..32768 controller scale; below that the smoothing work is
    // skipped and the target used directly.
    return fabsf(s[1] - target) <= 1.0f / 32768.0f;
}
// Two one-pole filters in a row. The second takes the value the first has just computed, so a jump
// of the controller starts gently.
static inline void smoother_step(float* s, float target, const float* k) {
    s[0] = s[0] * k[1] + target * k[0];
    s[1] = s[1] * k[1] + s[0] * k[0];
}

// Renders one operator for c frames into its own buffer, which may already hold the sum of earlier
// operators or the module input. The modulation type decides whether that input shifts the phase,
// changes the speed or is combined with the wave afterwards. Sets the operator's rflags bit if the
// buffer holds a signal at the end.
static void fmx_render_operator(fmx_data* d, fmx_voice* v, int o, int c) {
    fmx_op* op = &v->ops[o];
    const int32_t* p = d->op[o];
    const int type = clampi(p[OP_MOD_TYPE], 0, 11);
    const int wave = clampi(p[OP_WAVEFORM], 0, 9);
    const float* T = wave == 0 ? d->custom : d->waves + (wave - 1) * 256;
    const float fb_t = (float)clampi(p[OP_FEEDBACK], 0, 32768) / 32768.0f;
    const float sm_t = (float)clampi(p[OP_SELF_MOD], 0, 32768) / 32768.0f;
    float* fbs = d->fb_s[o];
    float* sms = d->sm_s[o];
    const bool fb_ok = settled(fbs, fb_t), sm_ok = settled(sms, sm_t);
    const bool stepping = !(fb_ok && sm_ok);
    float* buf = d->bufs[o];
    float* E = d->env_buf;
    const uint32_t bit = 1u << o;
    // Types in which the input acts on the oscillator itself; feedback is added to the input only
    // here, so it has no effect in the others.
    const bool phase_in = type == 0 || type == 1 || type == 9;
    uint32_t phase = op->phase;
    // The phase works modulo 2^32, so the low half of the step is enough.
    const uint32_t step = (uint32_t)op->step;
    bool has_input = (d->rflags & bit) != 0;
    // Type 9 multiplies by the envelope inside the loop, so a buffer that env_render left without
    // a result must read as silence.
    if (type == 9 && d->env_result == 0) memset(E, 0, sizeof(float) * (size_t)c);
    if (!has_input) {
        // Without input, a moving self-modulation or an active feedback still needs the full loop;
        // a zeroed buffer serves as its input.
        if (!sm_ok || (phase_in && (fb_t != 0.0f || !fb_ok))) {
            memset(buf, 0, sizeof(float) * (size_t)c);
            has_input = true;
        } else if (type != 2 && type != 7 && type != 10) {
            // The plain oscillator with settled self-modulation.
            for (int i = 0; i < c; i++) {
                if (stepping) {
                    smoother_step(fbs, fb_t, d->smooth);
                    smoother_step(sms, sm_t, d->smooth);
                }
                float w1 = wave_at(T, phase);
                float s = type == 9 ? w1 * E[i] : w1;
                // The wave is read twice: the first value, scaled by self-modulation, shifts the
                // phase of the second read by up to eight cycles.
                float o2 = wave_at(T, phase + phase_of(sm_t * s * 134217728.0f));
                // The results the full loop would give for x = 0: 0 - out, the smaller of 0 and
                // out, and the larger of the two.
                if (type == 4)
                    o2 = -o2;
                else if (type == 5 && o2 > 0)
                    o2 = 0;
                else if (type == 6 && o2 < 0)
                    o2 = 0;
                buf[i] = o2;
                phase += step;
            }
            d->rflags |= bit;
        } else if (stepping) {
            for (int i = 0; i < c; i++) {
                smoother_step(fbs, fb_t, d->smooth);
                smoother_step(sms, sm_t, d->smooth);
            }
        }
    }
    if (has_input) {
        float last = op->last;
        for (int i = 0; i < c; i++) {
            float fb = fb_t, sm = sm_t;
            if (stepping) {
                smoother_step(fbs, fb_t, d->smooth);
                smoother_step(sms, sm_t, d->smooth);
                fb = fbs[1];
                sm = sms[1];
            }
            const float x = buf[i];
            const float xp = phase_in ? x + fb * last : x;
            // An input of 1 shifts the phase by a whole cycle, 2^24. Type 1 leaves the phase alone
            // here and changes its speed at the end of the loop.
            const uint32_t p1 = (type == 0 || type == 9) ? phase + phase_of(xp * 16777216.0f) : phase;
            const float w1 = wave_at(T, p1);
            const float s = type == 9 ? w1 * E[i] : w1;
            const float out = wave_at(T, p1 + phase_of(sm * s * 134217728.0f));
            // Type 9 feeds back the output after its envelope, so the feedback fades with the
            // note; in the other phase types it stays at full strength.
            last = type == 9 ? out * E[i] : out;
            float y;
            switch (type) {
                case 2:
                    y = x * out;
                    break;
                case 3:
                    y = x + out;
                    break;
                case 4:
                    y = x - out;
                    break;
                case 5:
                    y = x < out ? x : out;
                    break;
                case 6:
                    y = x > out ? x : out;
                    break;
                case 7:
                case 8: {
                    // AND and XOR need integers, so both signals become 16-bit samples. They are
                    // limited as floats first, as a large float does not convert safely to int.
                    int32_t X =
                        (int32_t)clampi((int)fmaxf(fminf(x * 32768.0f, 32767.0f), -32768.0f), -32768, 32767);
                    int32_t O = (int32_t)clampi((int)fmaxf(fminf(out * 32768.0f, 32767.0f), -32768.0f),
                                                -32768, 32767);
                    y = (float)(type == 7 ? (X & O) : (X ^ O)) / 32768.0f;
                    break;
                }
                case 10:
                    y = fabsf(out) < fabsf(x) ? out : x;
                    break;
                case 11:
                    y = fabsf(x) < fabsf(out) ? out : x;
                    break;
                default:
                    y = out;
                    break;
            }
            buf[i] = y;
            // Frequency modulation: the input scales the step, 0 keeps the normal speed, 1 doubles
            // it, and values below -1 run the wave backwards.
            if (type == 1)
                phase += phase_of((xp + 1.0f) * (float)step);
            else
                phase += step;
        }
        op->last = last;
        d->rflags |= bit;
    }
    op->phase = phase;
    const int32_t n = clampi(p[OP_NOISE], 0, 32768);
    if (n > 0) {
        // Noise is added to the buffer, so one without a signal has to be zeroed first. The caller
        // applies the envelope afterwards, which shapes the noise as well.
        if (!(d->rflags & bit)) memset(buf, 0, sizeof(float) * (size_t)c);
        const float gain = (float)n / 32768.0f / 32768.0f;
        uint32_t seed = v->seed;
        if (d->noise_step >= (1u << 24)) {
            for (int i = 0; i < c; i++) {
                // Takes the upper 16 bits of the generator, since the low bits of such a generator
                // repeat quickly.
                seed = seed * 1103515245u + 12345u;
                buf[i] += gain * (float)((int32_t)seed >> 16);
            }
        } else {
            uint32_t np = op->noise_phase;
            for (int i = 0; i < c; i++) {
                uint32_t k = np >> 24;
                int64_t t = (np >> 11) & 8191;
                // A cubic through four points that runs from P1 at t = 0 to P2 at the end, with 13
                // bits of position, so the filtered noise has no corners.
                int64_t P0 = op->noise_pts[k & 3], P1 = op->noise_pts[(k + 1) & 3],
                        P2 = op->noise_pts[(k + 2) & 3], P3 = op->noise_pts[(k + 3) & 3];
                int64_t c1 = (P2 - P0) / 2;
                int64_t c2 = P0 + 2 * P2 - (5 * P1 + P3) / 2;
                int64_t c3 = ((P3 - P0) + 3 * (P1 - P2)) / 2;
                int64_t y = P1 + ((((((c3 * t) >> 13) + c2) * t >> 13) + c1) * t >> 13);
                buf[i] += gain * (float)y;
                uint32_t nn = np + d->noise_step;
                // On passing a point the oldest one, P0, is replaced and becomes the newest of the
                // next segment. The step is below 2^24 in this branch, so at most one point is
                // passed per frame.
                if ((nn >> 24) != (np >> 24)) {
                    seed = seed * 1103515245u + 12345u;
                    op->noise_pts[k & 3] = (int16_t)(uint16_t)(seed >> 16);
                }
                np = nn;
            }
            op->noise_phase = np;
        }
        // The operators of a voice draw from one sequence, so their noises differ.
        v->seed = seed;
        d->rflags |= bit;
    }
}

// Moves the smoothers on when a voice stops before the block is over. They belong to the module,
// and without this a glide would stall for as long as the voice that leaves its state behind is
// silent.
static void fmx_advance_smoothers(fmx_data* d, int frames) {
    for (int o = 0; o < FMX_OPS; o++) {
        const float fb_t = (float)clampi(d->op[o][OP_FEEDBACK], 0, 32768) / 32768.0f;
        const float sm_t = (float)clampi(d->op[o][OP_SELF_MOD], 0, 32768) / 32768.0f;
        if (settled(d->fb_s[o], fb_t) && settled(d->sm_s[o], sm_t)) continue;
        for (int i = 0; i < frames; i++) {
            smoother_step(d->fb_s[o], fb_t, d->smooth);
            smoother_step(d->sm_s[o], sm_t, d->smooth);
        }
    }
}

// The custom waveform comes from scripts, files and the input: NaN and
// infinity there would silence every voice and the effects after them.
static inline float fmx_finite(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

// Collects one net block length of the first input channel and turns it into the custom waveform.
// Mode 1 records once and stops with rec_pos at the end; mode 2 starts over each time.
static void fmx_record(fmx_data* d, psynth_module* m) {
    const int B = d->block;
    if (!d->rec_buf || B <= 0) return;
    int mode = clampi(d->input_custom, 0, 2);
    if (mode == 2 && d->rec_pos >= B) d->rec_pos = 0;
    if (d->rec_pos >= B) return;
    const float* in = m->in_bufs[0];
    bool clean = !in || m->in_silent_until[0] >= m->offset + m->frames;
    // The last piece may be shorter than the render block; the frames that no longer fit are
    // dropped.
    int n = m->frames < B - d->rec_pos ? m->frames : B - d->rec_pos;
    if (n <= 0) return;
    if (clean)
        memset(d->rec_buf + d->rec_pos, 0, sizeof(float) * (size_t)n);
    else {
        memcpy(d->rec_buf + d->rec_pos, in + m->offset, sizeof(float) * (size_t)n);
        psynth_clear_nonfinite(d->rec_buf + d->rec_pos, n);
    }
    d->rec_pos += n;
    if (d->rec_pos < B) return;
    // Reads the recording between frames, with 15 fraction bits of which the upper 9 are used.
    // Both neighbours are held at the last frame.
    auto x = [d, B](int64_t pos) {
        int64_t i = pos >> 15;
        float f = (float)((pos >> 6) & 511) / 512.0f;
        if (i > B - 1) i = B - 1;
        int64_t j = i + 1 > B - 1 ? B - 1 : i + 1;
        return d->rec_buf[i] + (d->rec_buf[j] - d->rec_buf[i]) * f;
    };
    // Crossfades the two halves of the recording into 256 points that loop cleanly. For B = 1024,
    // point 128 mixes frames 256 and 768 in equal parts. Point 0 is frame 512 and the last points
    // come close to it from below, so the end meets the start.
    for (int k = 0; k < 256; k++) {
        int64_t p1 = (int64_t)k * B * 64;
        int64_t p2 = (int64_t)(B / 2) * 32768 + (int64_t)k * B * 64;
        d->custom[k] = x(p1) * (float)k / 256.0f + x(p2) * (float)(256 - k) / 256.0f;
    }
    // Lets BEFORE_SAVE know that the waveform has to be stored.
    d->custom_changed = 1;
    if (mode == 2) d->rec_pos = 0;
}

static int64_t fmx_render(uint32_t mod_num, fmx_data* d, psynth_net* net) {
    // Comes first, because it may change the channel count, the rate and the resampler that are
    // read below.
    fmx_apply_changes(mod_num, d, net);
    psynth_module* m = psynth_get_module(mod_num, net);
    if (d->input_custom) fmx_record(d, m);
    const int outs = m->output_channels < 2 ? 1 : 2;
    const int n = m->frames;
    float* in_bufs[2] = {nullptr, nullptr};
    float* dst[2] = {nullptr, nullptr};
    int frames = n, offset = m->offset;
    const bool rs = d->resampler_used && d->resampler;
    if (rs) {
        for (int ch = 0; ch < outs; ch++) {
            in_bufs[ch] = psynth_resampler_input_buf(d->resampler, ch);
            dst[ch] = in_bufs[ch] ? in_bufs[ch] + 2 : nullptr;
        }
        frames = psynth_resampler_input_size(d->resampler, 0, n);
        offset = 0;
    } else {
        for (int ch = 0; ch < outs; ch++) dst[ch] = m->out_bufs[ch];
    }
    int result = PSYNTH_RENDER_NOTHING;
    // A missing buffer or waveform set, or a block larger than the scratch, renders no voices.
    if (frames > d->scratch_frames || !d->scratch || !dst[0] || (outs > 1 && !dst[1]) || !d->waves)
        frames = 0;
    if (frames > 0 && !d->all_idle) {
        const int k = clampi(d->input_op, 0, 5);
        if (k && d->in_buf) {
            const float* in = m->in_bufs[0];
            if (!in || m->in_silent_until[0] >= m->offset + n) {
                memset(d->in_buf, 0, sizeof(float) * (size_t)frames);
            } else {
                // Brings the input to the internal rate by linear interpolation. 512 net frames
                // for 256 internal ones give a step of 65536, two input frames each.
                int64_t step = (int64_t)n * 32768 / frames;
                for (int j = 0; j < frames; j++) {
                    int64_t pos = (int64_t)j * step;
                    int64_t i = pos >> 15;
                    if (i > n - 1) i = n - 1;
                    int64_t i2 = i + 1 > n - 1 ? n - 1 : i + 1;
                    float f = (float)(pos & 32767) / 32768.0f;
                    const float* s = in + m->offset;
                    d->in_buf[j] = s[i] + (s[i2] - s[i]) * f;
                }
                psynth_clear_nonfinite(d->in_buf, frames);
            }
        }
        // Each voice has to hear the same glide of feedback and self-modulation, so each starts
        // from this copy. The state left by the last voice carries over to the next block.
        float saved_fb[FMX_OPS][2], saved_sm[FMX_OPS][2];
        memcpy(saved_fb, d->fb_s, sizeof(saved_fb));
        memcpy(saved_sm, d->sm_s, sizeof(saved_sm));
        // Assumed idle until a playing voice turns up in the loop.
        d->all_idle = 1;
        for (int vi = 0; vi < clampi(d->poly, 1, FMX_VOICES); vi++) {
            fmx_voice* v = &d->voices[vi];
            if (!v->playing) continue;
            d->all_idle = 0;
            memcpy(d->fb_s, saved_fb, sizeof(saved_fb));
            memcpy(d->sm_s, saved_sm, sizeof(saved_sm));
            float* mix = d->scratch;
            int pos = 0;
            while (pos < frames) {
                const int c = frames - pos < FMX_CHUNK ? frames - pos : FMX_CHUNK;
                d->rflags = 0;
                if (k && d->in_buf) {
                    // The module input enters as if an earlier operator had written it: setting 1
                    // feeds the first operator, 5 the last.
                    d->rflags |= 1u << (k - 1);
                    memcpy(d->bufs[k - 1], d->in_buf + pos, sizeof(float) * (size_t)c);
                }
                int max_env = 0;
                // Ascending order matters: an operator sends only to later ones, so its own input
                // is complete when its turn comes.
                for (int o = 0; o < FMX_OPS; o++) {
                    const int32_t om = output_mode(d, o);
                    // A switched-off operator is skipped entirely, its envelope included.
                    if (om == 0) continue;
                    d->env_frames = 0;
                    d->env_result = env_render(&v->ops[o].env, d->env_buf, c, &d->env_frames);
                    fmx_render_operator(d, v, o, c);
                    const uint32_t bit = 1u << o;
                    // A finished envelope removes the operator from the chunk, so nothing is mixed
                    // or passed on.
                    if (d->env_result == 0) {
                        d->rflags &= ~bit;
                    } else if (d->rflags & bit) {
                        for (int i = 0; i < c; i++) d->bufs[o][i] *= d->env_buf[i];
                    }
                    // Only operators heard in the mix keep the voice alive; a modulator with a
                    // long release does not.
                    if (om & 1 && d->env_frames > max_env) max_env = d->env_frames;
                    if (!(d->rflags & bit)) continue;
                    if (om & 1) {
                        // The first contribution overwrites what the previous voice or chunk left
                        // in the buffer, later ones add. The same rule holds for the operator
                        // inputs below.
                        if (d->rflags & 0x20) {
                            for (int i = 0; i < c; i++) mix[pos + i] += d->bufs[o][i];
                        } else {
                            memcpy(mix + pos, d->bufs[o], sizeof(float) * (size_t)c);
                            d->rflags |= 0x20;
                        }
                    }
                    for (int b = 1; b <= 4; b++) {
                        const int t = 5 - b;  // bit 1 -> operator 5 ... bit 4 -> operator 2
                        if (!(om & (1 << b)) || t <= o) continue;
                        if (d->rflags & (1u << t)) {
                            for (int i = 0; i < c; i++) d->bufs[t][i] += d->bufs[o][i];
                        } else {
                            memcpy(d->bufs[t], d->bufs[o], sizeof(float) * (size_t)c);
                            d->rflags |= 1u << t;
                        }
                    }
                }
                if (!(d->rflags & 0x20)) memset(mix + pos, 0, sizeof(float) * (size_t)c);
                // The audible envelopes ended within this chunk, so the slot is freed, although
                // the loop goes on until a chunk has no audible envelope at all.
                if (max_env < c) {
                    v->playing = 0;
                    v->id = -1;
                }
                // pos is not advanced for the empty chunk, so the mixer below receives just the
                // frames that hold sound.
                if (max_env == 0) {
                    fmx_advance_smoothers(d, frames - pos);
                    break;
                }
                pos += c;
            }
            int64_t vol = clampi(d->volume, 0, 32768);
            // Both pannings are neutral at 128: (128 + 128) * 256 - 32768 = 32768, the centre.
            // Module panning 0 with a neutral voice gives 0.
            int64_t pan = (int64_t)(clampi(d->panning, 0, 256) + v->pan) * 256 - 32768;
            result =
                psynth_render_internal_rate(result, dst, outs, offset, frames, mix, nullptr, pos,
                                            (vol & 0xFFFFFFFF) | (pan << 32), &v->mix, d->smooth, d->rate);
        }
    }
    if (rs) return psynth_resampler_process(d->resampler, result, in_bufs, m->out_bufs, outs, m->offset);
    return result;
}

// Volume, times and levels are set before env_start, so the attack begins with the values of this
// note.
static void fmx_start_op(fmx_data* d, fmx_voice* v, int o) {
    fmx_op* op = &v->ops[o];
    op->last = 0;
    op->phase = (uint32_t)clampi(d->op[o][OP_PHASE], 0, 32768) * 512u;
    fmx_set_operator_volume(d, v, o);
    fmx_set_op_env(d, v, o);
    env_start(&op->env);
}

// Takes a free or stolen voice and fills in pitch and velocity before the steps, volumes and
// envelopes that are computed from them. A voice already using the id is released and keeps
// sounding without it.
static int64_t fmx_note_on(fmx_data* d, const psynth_event* e) {
    int n = 0;
    const bool was_idle = d->all_idle;
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        for (fmx_voice& v : d->voices) {
            if (v.id != e->id) continue;
            fmx_voice_note_off(&v);
            v.id = -1;
            break;
        }
        n = psynth_find_free_voice(&d->next_voice, clampi(d->poly, 1, FMX_VOICES),
                                   [d](int i) { return d->voices[i].playing != 0; });
    }
    fmx_voice* v = &d->voices[n];
    v->pitch = e->note.pitch;
    fmx_set_voice_freqs(d, v);
    v->id = e->id;
    v->vel = (int16_t)e->note.value;
    // A stolen voice is declicked if an operator in use has an attack time; with zero attacks the
    // hard start is kept. Only a free voice has its envelopes reset.
    if (v->playing) {
        for (int o = 0; o < FMX_OPS; o++)
            if (d->op[o][OP_ATTACK] != 0 && output_mode(d, o) != 0) {
                v->mix.declick = 1;
                break;
            }
    } else {
        for (fmx_op& op : v->ops) env_reset(&op.env);
    }
    v->playing = 1;
    v->held = 1;
    v->pan = 128;
    v->mix.reset = 1;
    for (int o = 0; o < FMX_OPS; o++) fmx_start_op(d, v, o);
    // Nothing was sounding that a jump could disturb, so feedback and self-modulation start on
    // their settings and do not glide in from an old value.
    if (was_idle) {
        for (int o = 0; o < FMX_OPS; o++) {
            d->fb_s[o][0] = d->fb_s[o][1] = (float)clampi(d->op[o][OP_FEEDBACK], 0, 32768) / 32768.0f;
            d->sm_s[o][0] = d->sm_s[o][1] = (float)clampi(d->op[o][OP_SELF_MOD], 0, 32768) / 32768.0f;
        }
    }
    d->all_idle = 0;
    return 1;
}

// The value a controller event will store (as psynth_apply_ctl_value does).
static int32_t new_ctl_value(psynth_module* m, const psynth_event* e) {
    const psynth_ctl* c = &m->ctls[e->note.ctl];
    uint32_t v = e->note.value > 0x8000 ? 0x8000 : e->note.value;
    if (c->type == PSYNTH_CTL_REAL) return clampi((int32_t)v, c->min, c->max);
    // Scaled controllers map 0..32768 onto their range: 16384 on a range of 0..10000 gives 5000.
    return (int32_t)((uint32_t)c->min + ((((uint32_t)c->max - (uint32_t)c->min) * v) >> 15));
}

// Notes what a controller change affects and returns 0, which leaves the storing to the caller.
// The postponed work therefore sees the new value, while code here that needs it uses value.
static int64_t fmx_set_ctl(uint32_t mn, fmx_data* d, const psynth_event* e, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    const uint32_t n = e->note.ctl;
    if (!m || n >= m->ctls_num) return 0;
    const int32_t value = new_ctl_value(m, e);
    switch (n) {
        case FMX_CTL_CHANNELS:
            d->pending |= PEND_CHANNELS;
            return 0;
        case FMX_CTL_RATE:
            // The noise step is computed from the rate, so it has to follow a rate change.
            d->pending |= PEND_RATE | PEND_NOISE;
            return 0;
        case FMX_CTL_SMOOTH:
            d->pending |= PEND_SMOOTH;
            return 0;
        case FMX_CTL_NOISE_FILTER:
            d->pending |= PEND_NOISE;
            return 0;
        case FMX_CTL_ENV_GAIN:
            // The gain is part of each operator's volume, so the five of them are marked.
            d->pending |= PEND_VOL_ALL;
            return 0;
        case FMX_CTL_INPUT_OP:
            return 0;  // the input buffer exists from creation
        case FMX_CTL_INPUT_CUSTOM:
            // Switching recording on restarts a finished one but leaves a running one alone;
            // switching it off moves the position to the end, which stops it.
            if (value) {
                if (d->rec_pos >= d->block) d->rec_pos = 0;
            } else {
                d->rec_pos = d->block;
            }
            return 0;
        default:
            break;
    }
    if (n < FMX_CTL_OPS || n >= FMX_CTL_OUTPUT_MODE) return 0;
    // Reverses the numbering: controller 76 is parameter 13 of operator index 2.
    const int p = (int)(n - FMX_CTL_OPS) / 5, o = (int)(n - FMX_CTL_OPS) % 5;
    switch (p) {
        case OP_FREQ_MUL:
        case OP_CONST_PITCH:
            d->pending |= PEND_FREQS;
            break;
        case OP_VOLUME:
        case OP_ATTACK:
        case OP_DECAY:
        case OP_SUSTAIN_LEVEL:
        case OP_RELEASE:
        case OP_ATTACK_CURVE:
        case OP_DECAY_CURVE:
        case OP_RELEASE_CURVE:
        case OP_SUSTAIN:
        case OP_PEDAL:
        case OP_ENV_KEY:
            d->pending |= PEND_ENV(o);
            break;
        case OP_VOL_KEY:
        case OP_VEL_SENS:
            d->pending |= PEND_VOL(o);
            break;
        case OP_PHASE:
            // Done at once, since the shift needs the old value that is still stored.
            fmx_shift_phases(d, o, value);
            break;
        // The remaining parameters, such as waveform, noise and feedback, are read afresh by the
        // render and need no mark.
        default:
            break;
    }
    return 0;
}

static const char* op_label(int p) {
    switch (p) {
        case OP_ATTACK:
        case OP_DECAY:
        case OP_RELEASE:
            return psynth_text(63);
        case OP_ATTACK_CURVE:
        case OP_DECAY_CURVE:
        case OP_RELEASE_CURVE:
            return psynth_text(41);
        case OP_SUSTAIN:
            return psynth_text(46);
        case OP_PEDAL:
            return psynth_text(0);
        case OP_WAVEFORM:
            return psynth_text(52);
        case OP_FREQ_MUL:
            return "1/1000";
        case OP_CONST_PITCH:
            return psynth_text(71);
        case OP_MOD_TYPE:
            return psynth_text(24);
        default:
            return "";
    }
}

// Registers the operator controllers behind the nine from fmx_ctls. Their names carry the operator
// number, so they are built on the heap and kept in d->names until CLOSE.
static void fmx_init(uint32_t mn, fmx_data* d, psynth_net* net) {
    psynth_reserve_ctls(mn, FMX_CTLS, net);
    struct Par {
        int text, max, def, type, normal, offset, attr;
    } par[FMX_PARS] = {
        {80, 32768, 32768, 0, -1, 0, 0},   {87, 10000, 100, 0, -1, 0, 2},
        {88, 10000, 100, 0, -1, 0, 2},     {94, 32768, 16384, 0, -1, 0, 0},
        {89, 10000, 100, 0, -1, 0, 2},     {433, 11, 0, 1, -1, 0, 0},
        {434, 11, 0, 1, -1, 0, 0},         {435, 11, 0, 1, -1, 0, 0},
        {92, 2, 0, 1, -1, 0, 0},           {93, 1, 0, 1, -1, 0, 0},
        {453, 256, 128, 0, 128, -128, 0},  {454, 256, 128, 0, 128, -128, 0},
        {455, 256, 192, 0, 192, -128, 0},  {84, 9, 6, 1, -1, 0, 0},
        {118, 32768, 0, 0, -1, 0, 0},      {272, 32768, 0, 0, -1, 0, 0},
        {456, 32000, 1000, 0, 1000, 0, 2}, {458, 16384, 8192, 0, 8192, -8192, 0},
        {461, 32768, 0, 0, -1, 0, 0},      {138, 32768, 0, 0, -1, 0, 2},
        {229, 11, 0, 1, -1, 0, 0},         {460, 0, 0, 1, -1, 0, 0},
    };
    // By default the fourth operator has mode 2, which feeds the fifth, and the fifth goes to the
    // mix: a two-operator sound with the first three switched off.
    static const int out_max[4] = {31, 15, 7, 3}, out_def[4] = {0, 0, 0, 2};
    for (int o = 0; o < FMX_OPS; o++)
        for (int p = 0; p < FMX_PARS; p++) {
            if (o == 4 && p == OP_OUTPUT_MODE) continue;
            char buf[96];
            snprintf(buf, sizeof(buf), "%d %s", o + 1, psynth_text(par[p].text));
            size_t len = strlen(buf) + 1;
            d->names[o][p] = (char*)smem_alloc(len);
            if (d->names[o][p]) memcpy(d->names[o][p], buf, len);
        }
    // Parameters outside, operators inside: this loop order produces the numbers 9 + 5 * p + o
    // that fmx_set_ctl takes apart. The output mode is left out, because its range differs between
    // operators.
    for (int p = 0; p <= 20; p++)
        for (int o = 0; o < FMX_OPS; o++) {
            const Par& q = par[p];
            int def = (p == OP_SUSTAIN && o == 4) ? 1 : q.def;
            uint32_t num = (uint32_t)(FMX_CTL_OPS + 5 * p + o);
            psynth_register_ctl(mn, d->names[o][p] ? d->names[o][p] : "", op_label(p), 0, q.max, def,
                                (uint8_t)q.type, &d->op[o][p], q.normal, p <= 12 ? 4 : 5, net);
            if (q.offset) psynth_set_ctl_show_offset(mn, num, q.offset, net);
            if (q.attr) psynth_set_ctl_attr(mn, num, q.attr, net);
        }
    for (int o = 0; o < 4; o++)
        psynth_register_ctl(mn, d->names[o][OP_OUTPUT_MODE] ? d->names[o][OP_OUTPUT_MODE] : "", "", 0,
                            out_max[o], out_def[o], 1, &d->op[o][OP_OUTPUT_MODE], -1, 5, net);
    // Has no controller; the fixed value matches what output_mode returns for the last operator.
    d->op[4][OP_OUTPUT_MODE] = 1;
    psynth_register_ctl(mn, psynth_text(473), "1/1000", 0, 8000, 1000, 0, &d->env_gain, 1000, 3, net);
}

// The first nine controllers, in the order of the FMX_CTL_ numbers; fmx_init appends the others.
static const psynth_ctl_decl fmx_ctls[] = {
    {.name = 80, .min = 0, .max = 32768, .def = 16384, .field = offsetof(fmx_data, volume)},
    {.name = 85,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(fmx_data, panning)},
    {.name = 318,
     .label_str = "8000;11025;16000;22050;32000;44100;native",
     .min = 0,
     .max = 6,
     .def = 5,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(fmx_data, rate_sel)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = FMX_VOICES,
     .def = 4,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(fmx_data, poly)},
    {.name = 98,
     .label = 2,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(fmx_data, channels)},
    {.name = 463,
     .min = 0,
     .max = 5,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fmx_data, input_op)},
    {.name = 464,
     .label = 51,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fmx_data, input_custom)},
    {.name = 440,
     .label = 45,
     .min = 0,
     .max = 3,
     .def = 2,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(fmx_data, smooth_mode)},
    {.name = 465,
     .min = 0,
     .max = 32768,
     .def = 32768,
     .group = 3,
     .field = offsetof(fmx_data, noise_filter)},
};

static const psynth_module_type fmx_type = {
    .name = "FMX",
    .info =
        "5-operator Frequency Modulation (FM) Synthesizer.\nLocal "
        "controllers: Panning",
    .info_ru =
        "5-операторный синтезатор на основе алгоритма частотной "
        "модуляции (FM).\nЛокальные контроллеры: Панорама",
    .color = "#009BFF",
    .inputs = 1,
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(fmx_data),
    PSYNTH_CTLS(fmx_ctls),
};

int64_t psynth_fmx(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fmx_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fmx_data* d = m ? (fmx_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            fmx_init(mn, d, net);
            m = psynth_get_module(mn, net);
            d = (fmx_data*)m->data;
            d->all_idle = 1;
            d->next_voice = 0;
            // Marks everything except smoothing as due, so the first apply sets up rate, outputs
            // and noise. SETUP_DONE sets the smoothing mode itself after env_init.
            d->pending = 0xFFFFFFFFu & ~PEND_SMOOTH;
            d->waves = fmx_get_waveforms();
            psynth_get_temp_buf(mn, net, 0);
            for (fmx_voice& v : d->voices) v.id = -1;
            const int rate = psynth_rate(net);
            g_native_rate.store(rate);
            if (rate < 44100) slog_printf("FM2: WRONG SAMPLING RATE!\n");
            // Everything the render needs exists from here on: the voice mix and
            // the input and recording buffers, sized for the largest internal rate.
            const int top = rate > 44100 ? rate : 44100;
            d->block = net->max_buf_size;
            // Frames at the highest internal rate plus a margin. A net at 22050 Hz with blocks of
            // 4096 needs 8192 + 64 = 8256.
            int frames = (int)((int64_t)net->max_buf_size * top / rate) + 64;
            d->scratch = (float*)smem_alloc(sizeof(float) * (size_t)frames);
            d->scratch_frames = d->scratch ? frames : 0;
            d->in_buf = (float*)smem_alloc(sizeof(float) * (size_t)(frames + 8));
            d->rec_buf = d->block > 0 ? (float*)smem_alloc(sizeof(float) * (size_t)d->block) : nullptr;
            // Starts at the end, so nothing is recorded until the controller asks for it.
            d->rec_pos = d->block;
            // Made for the largest internal rate so that the net's borrowed
            // buffers fit every later rate change made on the render.
            d->resampler = psynth_resampler_new(net, mn, top, rate, 0, 0);
            for (int ch = 0; ch < 2; ch++) psynth_resampler_input_buf(d->resampler, ch);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE: {
            // Has to come before the voices are prepared, because env_init takes the internal rate
            // settled here.
            fmx_apply_changes(mn, d, net);
            for (int vi = 0; vi < FMX_VOICES; vi++) {
                fmx_voice* v = &d->voices[vi];
                v->playing = 0;
                v->id = -1;
                // Clock-seeded; tests fix it (and drop the creation serial) to
                // get the same noise in every run.
                uint32_t seed = 3u * mn + 7u * (uint32_t)vi;
                // The seed already differs per module and voice, so even with a fixed seed the
                // voices do not share one noise.
                if (g_fixed_seed_on.load())
                    seed += g_fixed_seed.load();
                else
                    seed += (uint32_t)stime_ns() + (uint32_t)srand_next() + 3079u * m->id;
                for (fmx_op& op : v->ops) {
                    env_init(&op.env, 1, d->rate);
                    for (int k = 0; k < 4; k++) {
                        seed = seed * 1103515245u + 12345u;
                        op.noise_pts[k] = (int16_t)(uint16_t)(seed >> 16);
                    }
                    op.env.smooth_mode = (uint8_t)clampi(d->smooth_mode, 0, 3);
                }
                v->seed = seed;
            }
            size_t size = 0;
            // Chunk 0 holds the custom waveform. A shorter chunk leaves the remaining points at
            // zero, a longer one is cut to 256 points.
            void* c = psynth_get_chunk(mn, 0, net);
            if (c && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) == 0) {
                memset(d->custom, 0, sizeof(d->custom));
                memcpy(d->custom, c, size < sizeof(d->custom) ? size : sizeof(d->custom));
                psynth_clear_nonfinite(d->custom, 256);
            }
            return 1;
        }
        case PSYNTH_CMD_BEFORE_SAVE: {
            if (!d->custom_changed) return 1;
            bool zero = true;
            for (float f : d->custom)
                if (f != 0.0f) zero = false;
            // An all-zero waveform is stored by removing the chunk.
            if (zero) {
                psynth_remove_chunk(mn, 0, net);
            } else {
                void* c = psynth_resize_chunk(mn, 0, sizeof(d->custom), nullptr, 1, net);
                if (c) memcpy(c, d->custom, sizeof(d->custom));
            }
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            for (fmx_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
            }
            d->all_idle = 1;
            if (d->resampler) psynth_resampler_reset(d->resampler);
            return 1;
        case PSYNTH_CMD_RENDER:
            return fmx_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            return fmx_note_on(d, e);
        case PSYNTH_CMD_SET_CTL:
            return fmx_set_ctl(mn, d, e, net);
        case PSYNTH_CMD_READ_CURVE:
        case PSYNTH_CMD_WRITE_CURVE: {
            if (e->id != 0 || !e->curve.data) return 0;
            // offset carries the number of points here; zero, negative or too large means the full
            // 256. The count used is returned.
            int n = (e->offset <= 0 || e->offset >= 256) ? 256 : e->offset;
            if (e->command == PSYNTH_CMD_READ_CURVE) {
                memcpy(e->curve.data, d->custom, sizeof(float) * (size_t)n);
            } else {
                // Point by point: the render may be reading the waveform.
                for (int i = 0; i < n; i++) d->custom[i] = fmx_finite(e->curve.data[i]);
                d->custom_changed = 1;
            }
            return n;
        }
        case PSYNTH_CMD_CLOSE:
            if (d->resampler) psynth_resampler_remove(d->resampler);
            d->resampler = nullptr;
            for (auto& row : d->names)
                for (char*& s : row) s = (char*)smem_free(s);
            d->in_buf = (float*)smem_free(d->in_buf);
            d->rec_buf = (float*)smem_free(d->rec_buf);
            d->scratch = (float*)smem_free(d->scratch);
            d->scratch_frames = 0;
            return 1;
        default:
            break;
    }
    // Without sounding voices the note events below have no target. A local controller change is
    // still treated as an ordinary one.
    if (d->all_idle) {
        if (e->command == PSYNTH_CMD_SET_LOCAL_CTL) return fmx_set_ctl(mn, d, e, net);
        return 0;
    }
    const int poly = clampi(d->poly, 1, FMX_VOICES);
    auto find = [d](int32_t id, int limit) -> fmx_voice* {
        for (int i = 0; i < limit; i++)
            if (d->voices[i].id == id) return &d->voices[i];
        return nullptr;
    };
    switch (e->command) {
        // Pitch enters the volumes and envelope times through key scaling, so they are recomputed
        // together with the steps. The phases run on.
        case PSYNTH_CMD_SET_PITCH:
            if (fmx_voice* v = find(e->id, poly)) {
                v->pitch = e->note.pitch;
                v->vel = (int16_t)e->note.value;
                fmx_set_voice_freqs(d, v);
                fmx_set_voice_volumes(d, v);
                fmx_set_voice_env_times(d, v);
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (fmx_voice* v = find(e->id, poly)) {
                v->vel = (int16_t)e->note.value;
                fmx_set_voice_volumes(d, v);
            }
            return 1;
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2:
            for (int i = 0; i < poly; i++) {
                fmx_voice& v = d->voices[i];
                if (v.id != e->id) continue;
                // Sets the phase of the five operators directly, with 32768 as a full cycle, the
                // same scale as the phase controller.
                for (fmx_op& op : v.ops) op.phase = (uint32_t)e->sample_offset.param * 512u;
            }
            return 1;
        case PSYNTH_CMD_NOTE_OFF:
            // Looks through the full array, so a note in a slot beyond a lowered polyphony still
            // gets its release.
            if (fmx_voice* v = find(e->id, FMX_VOICES)) fmx_voice_note_off(v);
            return 1;
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (fmx_voice& v : d->voices) {
                fmx_voice_note_off(&v);
                v.id = -1;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
            if (e->note.ctl == FMX_CTL_PANNING)
                if (fmx_voice* v = find(e->id, poly)) {
                    // Turns 0..32768 into 0..256, with 16384 as the neutral 128. Returning here
                    // leaves the module's own panning alone; with no matching voice the event goes
                    // on as an ordinary controller change.
                    v->pan = e->note.value >> 7;
                    return 1;
                }
            return fmx_set_ctl(mn, d, e, net);
        default:
            return 0;
    }
}
