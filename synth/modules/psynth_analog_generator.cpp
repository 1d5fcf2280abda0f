// The "Analog generator" module type: up to 32 virtual-analog voices, each
// two oscillators (17 waveforms: anti-aliased classic shapes, splines over
// the drawn wave and the noise table, coloured noises, 32 drawn harmonics),
// a noise source, an amplitude envelope, a 12 or 24 dB state-variable filter
// with its own envelope, smoothed panning and a declick of retriggered
// voices. Voices run at 44100 Hz; other net rates are resampled.
#include <cstddef>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "base/sprofile.h"
#include "base/srand.h"
#include "base/stime.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Renders each playing voice into a scratch buffer and mixes it with a smoothed gain into the
// outputs, or into the resampler's input when the net runs at another rate. A note on picks a
// voice and resets it; later events find that voice by its id and change targets that the renderer
// moves towards. Within voice_render the order is oscillators, noise, filter, amplitude envelope,
// declick, and its working state lives in ag_voice, so the block size may vary. Pitch and filter
// are updated on 64-frame grids counted per voice. The option bytes live in a module chunk that is
// looked up again for each render or event that needs them.
#define AG_VOICES 32
#define AG_RATE 44100
// Envelopes count from 0 to this value, which is 32768 << 10; a shift right by 10 gives a level of
// 0 to 32768.
#define AG_ENV_MAX 0x2000000
// Has to be a power of two, because the grid counters wrap with AG_GRID - 1.
#define AG_GRID 64
#define AG_OPTIONS 15
// Projects before these versions keep the older arithmetic.
#define AG_VERSION_FILTER_RELEASE 0x01070303u
// Before this version each filter stage works out its own coefficient, see voice_render.
#define AG_VERSION_SHARED_COEF 0x02010300u

// Same order as the rows of ag_ctls. The option controllers 112 to 126 are separate numbers,
// handled in ag_set_ctl.
enum {
    AG_CTL_VOLUME,
    AG_CTL_WAVEFORM,
    AG_CTL_PANNING,
    AG_CTL_ATTACK,
    AG_CTL_RELEASE,
    AG_CTL_SUSTAIN,
    AG_CTL_EXP_ENV,
    AG_CTL_DUTY,
    AG_CTL_OSC2,
    AG_CTL_FILTER,
    AG_CTL_FFREQ,
    AG_CTL_FRES,
    AG_CTL_FEXP,
    AG_CTL_FATTACK,
    AG_CTL_FRELEASE,
    AG_CTL_FENV,
    AG_CTL_POLY,
    AG_CTL_MODE,
    AG_CTL_NOISE,
    AG_CTL_OSC2_VOLUME,
    AG_CTL_OSC2_MODE,
    AG_CTL_OSC2_PHASE,
};

// The order matters: white to grey must stay one unbroken range, because several places test it to
// find the waveforms that run on random numbers instead of a phase, and g_offset_shift is indexed
// by these values.
enum {
    AG_WAVE_TRIANGLE,
    AG_WAVE_SAW,
    AG_WAVE_SQUARE,
    AG_WAVE_NOISE,
    AG_WAVE_DRAWN,
    AG_WAVE_SIN,
    AG_WAVE_HSIN,
    AG_WAVE_ASIN,
    AG_WAVE_DRAWN_SPLINE,
    AG_WAVE_NOISE_SPLINE,
    AG_WAVE_WHITE,
    AG_WAVE_PINK,
    AG_WAVE_RED,
    AG_WAVE_BLUE,
    AG_WAVE_VIOLET,
    AG_WAVE_GREY,
    AG_WAVE_HARMONICS,
    AG_WAVES
};

// Option bytes of chunk 1, set by controllers 126 down to 112.
enum {
    AG_OPT_ENV_PER_KEY,     // 126
    AG_OPT_FENV_PER_KEY,    // 125
    AG_OPT_VOLUME_PER_KEY,  // 124
    AG_OPT_FFREQ_REVERSE,   // 123
    AG_OPT_FFREQ_VELOCITY,  // 122
    AG_OPT_OCTAVE_DOWN,     // 121
    AG_OPT_NO_SLIDE,        // 120 (stored inverted)
    AG_OPT_FFREQ_PER_KEY,   // 119
    AG_OPT_KEEP_PHASE,      // 118
    AG_OPT_RANDOM_PHASE,    // 117
    AG_OPT_FFREQ_NOTE,      // 116
    AG_OPT_FRES_VELOCITY,   // 115
    AG_OPT_TRUE_ZERO,       // 114
    AG_OPT_EXACT_FREQ,      // 113
    AG_OPT_OSC2_ALWAYS,     // 112
};

// State of one coloured-noise oscillator.
struct ag_noise {
    // Three low-pass states whose sum, with some white noise, is the pink noise.
    float b0, b1, b2;
    // Last pink sum; blue noise is the difference between neighbouring sums.
    float prev_sum;
    float prev_w;
    float red;
    float prev_grey;
};

struct ag_svf {
    // band and low are the two integrators. prev is the last output of the doubled filter run,
    // kept so that averaging continues across pieces.
    float band, low, prev;
};

struct ag_osc {
    // In table waveforms the low 16 bits are the fraction between points. A 32-point cycle is thus
    // 2^21 long; triangle, saw and the rectified sine repeat after 2^20.
    uint64_t phase;
    uint64_t step;
    uint32_t rnd;
    ag_noise cn;
};

struct ag_voice {
    int32_t playing;
    // -1 when no event may reach the voice any more, although it may still be fading out.
    int32_t id;
    int32_t vel;
    // Amplitude envelope, 0 to AG_ENV_MAX. It rises while held is set and falls once held is
    // clear.
    int32_t env;
    int32_t held;
    // Frames since the last pitch update, 0 to 63, carried over from block to block.
    int32_t pitch_grid;
    int32_t fenv;
    int32_t fheld;
    int32_t filter_grid;
    int32_t ffreq_smooth;  // Hz * 256
    int32_t fres_smooth;   // * 256
    uint8_t filter_first;
    ag_svf svf[2];
    ag_osc osc1;
    // A smaller value is a higher note: 3072 units make an octave and 256 a semitone.
    int32_t pitch;
    int32_t target_pitch;
    int32_t slide_step;
    ag_osc osc2;
    int32_t osc2_pitch;
    float last_out;
    // Set until the voice has rendered something after a clean start; last_out is not used for a
    // declick while it is set.
    uint8_t fresh;
    // Remaining weight of declick_value, from 0x8000 down to 0.
    int32_t declick;
    float declick_value;
    float gain[2][2];   // per channel: two smoothing stages
    float osc2_vol[2];  // two smoothing stages
    uint8_t new_voice;
    // Local controllers (-1: the module's).
    int32_t local_volume;
    int32_t local_wave;
    int32_t local_pan;
    int32_t local_duty;
    int32_t local_ftype;
    int32_t local_ffreq;
    int32_t local_fres;
};

// The filter envelope fields stand in another order than their controllers. That does no harm
// because ag_ctls reaches them by offset, so nothing may index this struct by controller number.
struct ag_data {
    int32_t ctl_volume;
    int32_t ctl_wave;
    int32_t ctl_pan;
    int32_t ctl_attack;
    int32_t ctl_release;
    int32_t ctl_sustain;
    int32_t ctl_exp_env;
    int32_t ctl_duty;
    int32_t ctl_osc2;
    int32_t ctl_filter;
    int32_t ctl_ffreq;
    int32_t ctl_fres;
    int32_t ctl_fattack;
    int32_t ctl_frelease;
    int32_t ctl_fexp;
    int32_t ctl_fenv;
    int32_t ctl_poly;
    int32_t ctl_mode;
    int32_t ctl_noise;
    int32_t ctl_osc2_volume;
    int32_t ctl_osc2_mode;
    int32_t ctl_osc2_phase;
    psynth_net* net;
    ag_voice voices[AG_VOICES];
    // Lets note events return early and makes the next note start at voice 0. Each render works it
    // out again from the voices it visits.
    uint8_t all_idle;
    // Table of 32768 points that the module doesn't own; closing only drops the pointer.
    int8_t* noise;
    int8_t drawn[32];
    uint8_t* options;  // chunk 1 while it exists; looked up again before use
    int32_t next_voice;
    const uint32_t* freq_table;
    const uint8_t* hsin_table;
    uint32_t noise_rnd;
    uint32_t phase_rnd;
    // Factors of the one-pole smoothing used for gains and oscillator 2 volume; the two add up to
    // 1.
    float smooth_c;
    float smooth_1c;
    uint8_t drawn_changed;
    psynth_resampler* resampler;
    // Scratch for one voice and for oscillator 2, sized for the largest
    // block at the internal rate.
    float* scratch;
    int32_t scratch_frames;
};

// Turns an offset of 0 to 32768, moved up by 16 bits, into a phase. For a triangle, 2^31 >> 11 is
// 2^20, one period; for a square, 2^31 >> 10 is 2^21.
static const uint8_t g_offset_shift[AG_WAVES] = {11, 11, 10, 0, 10, 10, 10, 11, 10, 0, 0, 0, 0, 0, 0, 0, 0};
static const float kPi = 3.14159265358979f;

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}
static inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// The options block, or null while the module has none (all options off).
static uint8_t* ag_options(uint32_t mod_num, ag_data* d, psynth_net* net) {
    size_t size = 0;
    uint8_t* o = (uint8_t*)psynth_get_chunk(mod_num, 1, net);
    // A block that is too short counts as none, so opt can index it without a check of its own.
    if (o && (psynth_get_chunk_info(mod_num, 1, net, &size, nullptr, nullptr) != 0 || size < AG_OPTIONS))
        o = nullptr;
    d->options = o;
    return o;
}

static inline bool opt(const uint8_t* o, int n) {
    return o && o[n];
}

static uint64_t ag_step(const ag_data* d, int32_t pitch, const uint8_t* o) {
    // The frequency table works with 768 units per octave, a quarter of the voice's pitch units.
    // Adding to the pitch lowers the note.
    int32_t p = pitch / 4;
    if (opt(o, AG_OPT_OCTAVE_DOWN)) p += 768;
    return psynth_freq_to_step(psynth_pitch_to_freq(p, d->freq_table), AG_RATE, opt(o, AG_OPT_EXACT_FREQ));
}

static int32_t osc2_pitch_of(const ag_data* d, int32_t pitch) {
    // Controller value 1000 cancels out and gives the pitch of oscillator 1. One unit is 4 pitch
    // units, so 1064 gives 256 less, one semitone higher.
    return (int32_t)((int64_t)pitch - (int64_t)d->ctl_osc2 * 4 + 4000);
}

// Exact means over a frame (the anti-aliased shapes): antiderivatives over
// one period, in double precision.
static double tri_integral(double r) {
    // Half the period of 2^20. The rising half adds up to exactly 16, which is the constant the
    // second half starts from; the falling half takes it back, so a whole period sums to 0.
    const double h = 524288.0;
    if (r < h) {
        double u = r / 8;
        return 8 * (u * u / 2 - 32767 * u) / 32768;
    }
    double u = (r - h) / 8;
    return 16 + 8 * (32767 * u - u * u / 2) / 32768;
}

static double saw_integral(double r) {
    // The ramp falls from 32767/32768 to -1, so a whole period adds up to -32 over 2^20 units, a
    // negligible offset.
    double u = r / 16;
    return 16 * (32767 * u - u * u / 2) / 32768;
}

struct square_shape {
    double offset, pulse, duty;
    double integral(double r) const {
        // u runs from 0 to 1024 over the period. hi is the time spent in the high part so far and
        // lo the time in the low part, so their difference times pulse is the integral without the
        // offset.
        double u = r / 2048;
        double hi = u < duty ? u : duty;
        double lo = u > duty ? u - duty : 0;
        return 2048 * (offset * u + pulse * (hi - lo));
    }
};

struct drawn_shape {
    double value[32];
    // prefix[k] is the sum of the first k points, which makes the integral a lookup plus one
    // partial point.
    double prefix[33];
    double integral(double r) const {
        int k = (int)(r / 65536);
        // At the end of the period r / 65536 is 32; the last point is used at its full length
        // instead of reading past value.
        if (k > 31) k = 31;
        return 65536 * prefix[k] + (r - 65536.0 * k) * value[k];
    }
};

// Means of a waveform of period 2^bits over [phase, phase + step) for n
// frames from the phase on; the phase advances.
template <typename F>
static inline uint64_t means_over(float* out, int n, uint64_t phase, uint64_t step, int bits, F integral) {
    const uint64_t mask = ((uint64_t)1 << bits) - 1;
    // Integral over one full period, added once for each wrap, so a step longer than the period
    // still gives the right mean.
    const double whole = integral((double)((uint64_t)1 << bits));
    // step must not be 0; the callers come here only above a minimum step.
    const double inv = 1.0 / (double)step;
    double g0 = integral((double)(phase & mask));
    for (int i = 0; i < n; i++) {
        // With a period of 2^20, phase 0xFFFF0 and step 0x20, total is 0x100010: one wrap, then
        // the integral up to 0x10 minus the one up to 0xFFFF0.
        uint64_t total = (phase & mask) + step;
        double g1 = integral((double)(total & mask));
        out[i] = (float)(((double)(total >> bits) * whole + g1 - g0) * inv);
        // The end of this frame is the start of the next, so one integral per frame is enough.
        g0 = g1;
        phase += step;
    }
    return phase;
}

static inline float tri_value(uint64_t phase) {
    // Bit 19 selects the falling half; the 16 bits below it, after the shift, are the position
    // within the half.
    int32_t t = (int32_t)((phase >> 3) & 0xffff);
    return (phase & (1u << 19)) ? (float)(0x7fff - t) / 32768.0f : (float)(t - 0x7fff) / 32768.0f;
}

static inline float saw_value(uint64_t phase) {
    return (float)(0x7fff - (int32_t)((phase >> 4) & 0xffff)) / 32768.0f;
}

static inline uint32_t lcg(uint32_t* s) {
    *s = *s * 1103515245u + 12345u;
    return *s;
}

static inline float white(uint32_t* s) {
    // Uses the upper 16 bits of the generator, giving -1 up to just below 1.
    return (float)((int32_t)lcg(s) >> 16) / 32768.0f;
}

// Catmull-Rom over signed bytes (times 256) with 13 fraction bits.
static inline float spline(const int8_t* points, uint32_t mask, uint64_t phase) {
    // The indexes below wrap with mask, so index 0 takes its left neighbour from the end of the
    // table and the cycle has no seam. The table length must therefore be a power of two.
    uint32_t i = (uint32_t)(phase >> 16);
    int64_t ym1 = points[(i - 1) & mask] * 256;
    int64_t y0 = points[i & mask] * 256;
    int64_t y1 = points[(i + 1) & mask] * 256;
    int64_t y2 = points[(i + 2) & mask] * 256;
    int64_t t = (int64_t)((phase >> 3) & 0x1fff);
    int64_t a1 = (y1 - ym1) / 2;
    int64_t a2 = ym1 + 2 * y1 - y2 / 2 - (5 * y0) / 2;
    int64_t a3 = (3 * (y0 - y1) + y2 - ym1) / 2;
    int64_t v = y0 + ((t * (a1 + ((t * (a2 + ((t * a3) >> 13))) >> 13))) >> 13);
    return (float)v / 32768.0f;
}

static inline float hsin_read(const uint8_t* table, uint64_t phase) {
    // The table covers half a sine in 256 steps; bit 20 of the phase selects the negative half.
    float v = (float)table[(phase >> 12) & 0xff] / 256.0f;
    return (phase & (1u << 20)) ? -v : v;
}

// Writes n frames of one oscillator into out and advances it.
static void osc_render(const ag_data* d, ag_osc* o, int wave, int duty, bool hq, float* out, int n) {
    uint64_t phase = o->phase;
    const uint64_t step = o->step;
    switch (wave) {
        case AG_WAVE_TRIANGLE:
            // Averaging removes much of the aliasing but divides by the step, so very slow steps
            // read the shape directly. That hq path advances before it reads, while LQ reads
            // first; the same start phase therefore gives values one frame apart.
            if (hq && step >= 16) {
                phase = means_over(out, n, phase, step, 20, tri_integral);
            } else if (hq) {
                for (int i = 0; i < n; i++) out[i] = tri_value(phase += step);
            } else {
                for (int i = 0; i < n; i++, phase += step) out[i] = tri_value(phase);
            }
            break;
        case AG_WAVE_SAW:
            if (hq && step >= 32) {
                phase = means_over(out, n, phase, step, 20, saw_integral);
            } else if (hq) {
                for (int i = 0; i < n; i++) out[i] = saw_value(phase += step);
            } else {
                for (int i = 0; i < n; i++, phase += step) out[i] = saw_value(phase);
            }
            break;
        case AG_WAVE_SQUARE: {
            // Cancels the mean that the duty cycle causes. Duty 256 gives an offset of 0.5 and
            // levels of 1.5 and -0.5: a quarter of the period at 1.5 balances three quarters at
            // -0.5.
            const float offset = (float)(512 - duty) / 512.0f;
            const float pulse = hq ? 32767.0f / 32768.0f : 1.0f;
            if (hq && step >= 4096) {
                square_shape s{(double)(512 - duty) / 512.0, 32767.0 / 32768.0, (double)duty};
                auto f = [&s](double r) { return s.integral(r); };
                phase = means_over(out, n, phase, step, 21, f);
            } else {
                for (int i = 0; i < n; i++) {
                    if (hq) phase += step;
                    out[i] = offset + ((int)((phase >> 11) & 0x3ff) < duty ? pulse : -pulse);
                    if (!hq) phase += step;
                }
            }
            break;
        }
        case AG_WAVE_NOISE:
            for (int i = 0; i < n; i++, phase += step)
                out[i] = (float)d->noise[(phase >> 16) & 0x7fff] * 256.0f / 32768.0f;
            break;
        case AG_WAVE_DRAWN:
            if (hq && step >= 131072) {
                drawn_shape s;
                // Built again for each piece, so a point drawn during a note is heard from the
                // next piece on.
                s.prefix[0] = 0;
                for (int k = 0; k < 32; k++) {
                    s.value[k] = d->drawn[k] * 256.0 / 32768.0;
                    s.prefix[k + 1] = s.prefix[k] + s.value[k];
                }
                auto f = [&s](double r) { return s.integral(r); };
                phase = means_over(out, n, phase, step, 21, f);
            } else {
                for (int i = 0; i < n; i++) {
                    if (hq) phase += step;
                    out[i] = (float)d->drawn[(phase >> 16) & 31] * 256.0f / 32768.0f;
                    if (!hq) phase += step;
                }
            }
            break;
        case AG_WAVE_SIN:
            if (hq) {
                for (int i = 0; i < n; i++, phase += step)
                    out[i] = sinf((float)(phase & 0x1fffff) * kPi / 1048576.0f);
            } else {
                for (int i = 0; i < n; i++, phase += step) out[i] = hsin_read(d->hsin_table, phase);
            }
            break;
        case AG_WAVE_HSIN:
            for (int i = 0; i < n; i++, phase += step) {
                if (phase & (1u << 20)) {
                    // The constant is close to 1/pi, the mean of a half-rectified sine, so little
                    // DC is left. The fully rectified sine below subtracts a value near 2/pi for
                    // the same reason.
                    out[i] = -0.328125f;
                } else {
                    float s = hq ? sinf((float)(phase & 0xfffff) * kPi / 1048576.0f)
                                 : (float)d->hsin_table[(phase >> 12) & 0xff] / 256.0f;
                    out[i] = s - 0.328125f;
                }
            }
            break;
        case AG_WAVE_ASIN:
            for (int i = 0; i < n; i++, phase += step) {
                float s = hq ? sinf((float)(phase & 0xfffff) * kPi / 1048576.0f)
                             : (float)d->hsin_table[(phase >> 12) & 0xff] / 256.0f;
                out[i] = s - 0.6328125f;
            }
            break;
        case AG_WAVE_DRAWN_SPLINE:
            for (int i = 0; i < n; i++, phase += step) out[i] = spline(d->drawn, 31, phase);
            break;
        case AG_WAVE_NOISE_SPLINE:
            for (int i = 0; i < n; i++, phase += step) out[i] = spline(d->noise, 0x7fff, phase);
            break;
        case AG_WAVE_WHITE:
            for (int i = 0; i < n; i++) out[i] = white(&o->rnd);
            break;
        case AG_WAVE_PINK:
        case AG_WAVE_BLUE: {
            ag_noise& c = o->cn;
            for (int i = 0; i < n; i++) {
                float w = white(&o->rnd);
                // Three one-pole low-passes with different corner frequencies add up to a slope
                // close to pink noise.
                c.b0 = 0.99765f * c.b0 + 0.099046f * w;
                c.b1 = 0.963f * c.b1 + 0.2965164f * w;
                c.b2 = 0.57f * c.b2 + 1.0526913f * w;
                float s = c.b0 + c.b1 + c.b2 + 0.1848f * w;
                if (wave == AG_WAVE_PINK) {
                    out[i] = s * 0.25f;
                } else {
                    out[i] = (s - c.prev_sum) * 0.5f;
                }
                c.prev_sum = s;
            }
            break;
        }
        case AG_WAVE_RED:
        case AG_WAVE_GREY: {
            ag_noise& c = o->cn;
            for (int i = 0; i < n; i++) {
                // Equals the upper 16 bits times 8, so the input is eight times white noise. The
                // two factors below add up to about 1, which keeps the slow integrator from
                // growing without limit.
                int32_t r = ((int32_t)lcg(&o->rnd) >> 13) & ~7;
                c.red = 0.9954512f * c.red + 0.004548848f * ((float)r / 32768.0f);
                out[i] = c.red;
            }
            // Adds differentiated white noise for the treble to the red noise. These numbers are
            // drawn after the n numbers of the first loop, so the piece length affects the exact
            // sequence.
            if (wave == AG_WAVE_GREY) {
                for (int i = 0; i < n; i++) {
                    float w = white(&o->rnd);
                    out[i] += (w - c.prev_grey) * 0.5f;
                    c.prev_grey = w;
                }
            }
            break;
        }
        case AG_WAVE_VIOLET: {
            ag_noise& c = o->cn;
            for (int i = 0; i < n; i++) {
                float w = white(&o->rnd);
                out[i] = (w - c.prev_w) * 0.5f;
                c.prev_w = w;
            }
            break;
        }
        case AG_WAVE_HARMONICS: {
            float amp[32];
            int top = 0;
            for (int k = 0; k < 32; k++) {
                int c = d->drawn[k];
                int ca = c < 0 ? -c : c;
                // Counts 127 as 128, so the highest positive point reaches a full amplitude of 1,
                // as -128 does.
                if (ca == 127) ca = 128;
                float a = (float)ca / 128.0f;
                // The fourth power gives small points a fine range: 64 becomes 0.5^4 = 0.0625. The
                // sign is put back below and turns the partial's phase over.
                a = a * a * a * a;
                amp[k] = c < 0 ? -a : a;
                // Partials at or above the internal Nyquist frequency are left out.
                if ((uint64_t)(k + 1) * step < 0x100000) top = k + 1;
            }
            for (int i = 0; i < n; i++, phase += step) {
                float s = 0;
                if (hq) {
                    // sin(k x) by the Chebyshev recurrence from sin x and cos x.
                    double x = (double)(phase & 0x1fffff) * M_PI / 1048576.0;
                    // sin((k+1)x) = 2 cos(x) sin(kx) - sin((k-1)x), so one sine and one cosine
                    // serve all the partials of a frame. prev starts as sin(0).
                    double s1 = sin(x), c2 = 2 * cos(x), prev = 0, cur = s1;
                    double acc = 0;
                    for (int k = 0; k < top; k++) {
                        acc += amp[k] * cur;
                        double next = c2 * cur - prev;
                        prev = cur;
                        cur = next;
                    }
                    s = (float)acc;
                } else {
                    for (int k = 0; k < top; k++)
                        s += amp[k] * hsin_read(d->hsin_table, (uint64_t)(k + 1) * phase);
                }
                out[i] = s;
            }
            break;
        }
        default:
            memset(out, 0, sizeof(float) * (size_t)n);
            break;
    }
    if (wave < AG_WAVE_WHITE || wave > AG_WAVE_GREY) o->phase = phase;
}

// Per-key scaling of envelope times: higher notes get shorter times.
static int key_scaled(int t, int32_t pitch) {
    if (pitch >= 20720) return t;
    // One step per semitone above pitch 20720. At pitch 15600, k is 20 and a time of 256 becomes
    // 256 - 20 * 256 / 512 = 246. Short times lose more and stop at 0.
    int64_t k = (20720 - (int64_t)pitch) / 256;
    if (k > 256) k = 256;
    int v = t - (int)((k * (512 - t)) / 512);
    return v < 0 ? 0 : v;
}

static int env_speed(int t) {
    // Speed falls by 8 per unit up to 64 and by 1 after that, meeting at 192. Squared plus 32 it
    // is the change per frame: time 0 gives 495648, full level in 68 frames; time 256 gives 32,
    // about 24 seconds at 44100 Hz.
    return t < 64 ? 704 - 8 * t : 256 - t;
}

// Combines oscillator 2 (y) into the voice (x).
static void osc2_combine(int mode, float* x, const float* y, int n) {
    auto to16 = [](float v) {
        // The bitwise modes need integers: 0.5 and 0.75 become 16384 and 24576, whose AND is 0.5
        // and whose XOR is 0.25. Clamping comes before the cast because a float out of int range
        // has no defined result.
        float s = v * 32768.0f;
        if (!(s > -32768.0f)) return -32768;  // NaN too
        if (s > 32767.0f) return 32767;
        return (int)s;
    };
    for (int i = 0; i < n; i++) {
        float a = x[i], b = y[i];
        switch (mode) {
            case 0:
                a = a + b;
                break;
            case 1:
                a = a - b;
                break;
            case 2:
                a = a * b;
                break;
            case 3:
                a = a < b ? a : b;
                break;
            case 4:
                a = a > b ? a : b;
                break;
            case 5:
                a = (float)(to16(a) & to16(b)) / 32768.0f;
                break;
            case 6:
                a = (float)(to16(a) ^ to16(b)) / 32768.0f;
                break;
            case 7:
                a = fabsf(a) < fabsf(b) ? a : b;
                break;
            case 8:
                a = fabsf(a) > fabsf(b) ? a : b;
                break;
            default:
                break;
        }
        x[i] = a;
    }
}

// One state-variable filter step; returns the chosen output.
static inline float svf_step(ag_svf* s, float x, float f, float damp, int kind) {
    // The order is part of the filter: low takes the old band, high takes the new low, and band
    // takes the new high. Changing it changes the response and the limits of stability.
    s->low += f * s->band;
    float high = x - s->low - damp * s->band;
    s->band += f * high;
    switch (kind) {
        case 0:
            return s->low;
        case 1:
            return high;
        case 2:
            return s->band;
        default:
            // Low-pass plus high-pass leaves out the band around the cutoff, which makes the
            // band-reject output.
            return s->low + high;
    }
}

// One filter stage over buf[0..n): kind 0 LP, 1 HP, 2 BP, 3 BR.
static void svf_run(ag_svf* s, float* buf, int n, int coef, int damp_i, int kind, bool hq) {
    const float f = (float)coef / 1024.0f;
    const float damp = (float)damp_i / 1024.0f;
    // With a coefficient of 0 the integrators would stand still and hold a constant level.
    // Multiplying by 255/256 halves it in about 177 frames. High-pass and band-reject still pass
    // their input and take the normal path.
    if (coef == 0 && (kind == 0 || kind == 2)) {
        // Nothing passes: the held value dies away.
        float& v = kind == 0 ? s->low : s->band;
        for (int i = 0; i < n; i++) {
            v *= 255.0f / 256.0f;
            buf[i] = v;
        }
        s->prev = v;
        return;
    }
    if (!hq) {
        for (int i = 0; i < n; i++) buf[i] = svf_step(s, buf[i], f, damp, kind);
        return;
    }
    float prev = s->prev;
    // Runs the filter twice per frame on the same input, which keeps it stable at higher cutoffs.
    // The output is the mean of the previous frame's second step and this frame's first.
    for (int i = 0; i < n; i++) {
        float x = buf[i];
        float a = svf_step(s, x, f, damp, kind);
        buf[i] = (prev + a) * 0.5f;
        prev = svf_step(s, x, f, damp, kind);
    }
    s->prev = prev;
}

static int filter_coef(int fc) {
    // Linear form of 2 * pi * fc / 88200, scaled by 1024, which suits two steps per frame. 14000
    // Hz gives 5201 and then 1021, just under the limit of 1023.
    int q = (int)((int64_t)fc * 16384 / 44100);
    int f = (int)((int64_t)q * 6433 / 32768);
    return f > 1023 ? 1023 : (f < 0 ? 0 : f);
}

// Renders one voice into buf[0..n); returns false when it stopped.
static bool voice_render(uint32_t mod_num, ag_data* d, ag_voice* v, float* buf, float* tmp, int n,
                         const uint8_t* o, bool hq, psynth_net* net, int* level_a) {
    // A local controller of -1 means that the module's value applies. The local volume, panning,
    // cutoff and resonance are factors or offsets instead, with neutral start values.
    const int wave = v->local_wave >= 0 ? v->local_wave : d->ctl_wave;
    const int duty = v->local_duty >= 0 ? v->local_duty : d->ctl_duty;

    // a. Level.
    int64_t a = (int64_t)d->ctl_volume * v->local_volume / 256;
    // Higher notes get quieter: pitch 13440 gives (112 + 16) / 256, half the level, and from 28800
    // on it is full.
    if (opt(o, AG_OPT_VOLUME_PER_KEY)) a = a * (clampi(v->pitch / 120, -16, 240) + 16) / 256;
    bool silent_osc = false;
    // Very high notes fade out: pitch 5850 keeps 4150 / 8300, half the level, and at 1700 or below
    // the oscillators are skipped.
    if (v->pitch < 10000) {
        if (v->pitch <= 1700) {
            a = 0;
            silent_osc = true;
        } else {
            a = a * (v->pitch - 1700) / 8300;
        }
    }
    *level_a = (int)a;

    // b-e. Oscillators in pieces on the 64-frame pitch grid.
    const bool osc2_on = d->ctl_osc2 != 1000 || opt(o, AG_OPT_OSC2_ALWAYS);
    const float osc2_target = (float)d->ctl_osc2_volume / 32768.0f;
    // A new voice starts at the target; a retriggered one glides on from its present volume.
    if (v->new_voice) v->osc2_vol[0] = v->osc2_vol[1] = osc2_target;
    int pos = 0;
    // Pieces end at grid points. A first block of 100 frames gives 64 and 36, and the next block
    // starts with 28, so slides run at the same speed for any block size.
    while (pos < n) {
        if (v->pitch_grid == 0 && v->pitch != v->target_pitch) {
            int64_t p = (int64_t)v->pitch + v->slide_step;
            // Stops a slide that would pass its target and turns a step of 0 into a jump, so the
            // slide always comes to an end.
            if ((v->slide_step > 0 && p > v->target_pitch) || (v->slide_step < 0 && p < v->target_pitch) ||
                v->slide_step == 0)
                p = v->target_pitch;
            v->pitch = (int32_t)p;
            v->osc1.step = ag_step(d, v->pitch, o);
            v->osc2_pitch = osc2_pitch_of(d, v->pitch);
            v->osc2.step = ag_step(d, v->osc2_pitch, o);
        }
        int len = AG_GRID - v->pitch_grid;
        if (len > n - pos) len = n - pos;
        v->pitch_grid = (v->pitch_grid + len) & (AG_GRID - 1);
        float* x = buf + pos;
        if (silent_osc) {
            memset(x, 0, sizeof(float) * (size_t)len);
            if (wave < AG_WAVE_WHITE || wave > AG_WAVE_GREY) {
                // The phases run on while the voice is too high to be heard, so a slide back down
                // continues as if it had been rendered.
                v->osc1.phase += v->osc1.step * (uint64_t)len;
                v->osc2.phase += v->osc2.step * (uint64_t)len;
            }
        } else {
            osc_render(d, &v->osc1, wave, duty, hq, x, len);
            if (osc2_on) {
                float* y = tmp + pos;
                const float c = d->smooth_c, c1 = d->smooth_1c;
                float s1 = v->osc2_vol[0], s2 = v->osc2_vol[1];
                // Two smoothing stages in a row avoid a corner at the start of a volume change.
                // Once within 1/32768 of the target the constant paths below take over.
                if (fabsf(s2 - osc2_target) > 1.0f / 32768.0f) {
                    osc_render(d, &v->osc2, wave, duty, hq, y, len);
                    for (int i = 0; i < len; i++) {
                        s1 = c1 * osc2_target + c * s1;
                        s2 = c1 * s1 + c * s2;
                        y[i] *= s2;
                    }
                    v->osc2_vol[0] = s1;
                    v->osc2_vol[1] = s2;
                    osc2_combine(d->ctl_osc2_mode, x, y, len);
                } else if (osc2_target == 1.0f && d->ctl_osc2_mode == 0) {
                    osc_render(d, &v->osc2, wave, duty, hq, y, len);
                    for (int i = 0; i < len; i++) x[i] += y[i];
                } else {
                    osc_render(d, &v->osc2, wave, duty, hq, y, len);
                    for (int i = 0; i < len; i++) y[i] *= osc2_target;
                    osc2_combine(d->ctl_osc2_mode, x, y, len);
                }
            } else if (wave < AG_WAVE_WHITE || wave > AG_WAVE_GREY) {
                // Oscillator 2 keeps its place while it is off, so turning it on during a note
                // brings it in at the phase it would have had.
                v->osc2.phase += v->osc2.step * (uint64_t)len;
            }
        }
        pos += len;
    }
    if (d->ctl_noise > 0) {
        for (int i = 0; i < n; i++) {
            // One generator serves the voices in turn, so they get different noise. It is added
            // before the filter and is therefore filtered too.
            d->noise_rnd = d->noise_rnd * 196314165u + 907633515u;
            int32_t r = (d->ctl_noise * ((int32_t)d->noise_rnd >> 16)) / 256;
            buf[i] += (float)r / 32768.0f;
        }
    }

    // f-i. Filter.
    const int ftype = v->local_ftype >= 0 ? v->local_ftype : d->ctl_filter;
    if (ftype > 0) {
        // The local cutoff is neutral at 14000, where the module's value comes through unchanged.
        int64_t x = (int64_t)v->local_ffreq * d->ctl_ffreq / 14000;
        const bool note_freq = opt(o, AG_OPT_FFREQ_NOTE);
        if (note_freq) {
            int32_t p = v->pitch / 4 + (opt(o, AG_OPT_OCTAVE_DOWN) ? 768 : 0);
            // Triangle, saw and rectified sine have half the period of the other waveforms and
            // sound an octave higher at the same step. Four octaves down instead of five put the
            // cutoff on the frequency that is heard.
            bool octave_up = wave == AG_WAVE_TRIANGLE || wave == AG_WAVE_SAW || wave == AG_WAVE_ASIN;
            p += (octave_up ? 4 : 5) * 768;
            uint32_t f = psynth_pitch_to_freq(p, d->freq_table);
            x = f < 14000 ? f : 14000;
        } else {
            // Lowers the cutoff for higher notes, and the next option raises it for them. At pitch
            // 13440 this one halves it; the other one halves it at 17280.
            if (opt(o, AG_OPT_FFREQ_REVERSE)) x = x * (clampi(v->pitch / 120, -16, 240) + 16) / 256;
            if (opt(o, AG_OPT_FFREQ_PER_KEY))
                x = x * (clamp64((30720 - (int64_t)v->pitch) / 120, -16, 240) + 16) / 256;
        }
        if (opt(o, AG_OPT_FFREQ_VELOCITY)) x = x * v->vel / 256;
        int64_t r = (int64_t)d->ctl_fres * v->local_fres / 1530;
        if (opt(o, AG_OPT_FRES_VELOCITY)) r = r * v->vel / 256;
        const int32_t x256 = (int32_t)clamp64(x * 256, 0, 0x7fffff);
        const int32_t r256 = (int32_t)clamp64(r * 256, 0, 1530 * 256);
        // The first block of a note takes its values at once; later changes are smoothed below.
        if (v->filter_first) {
            v->ffreq_smooth = x256;
            v->fres_smooth = r256;
            v->filter_first = 0;
        }
        // Types 1 to 4 use one stage and 5 to 8 two. Type 6 gives kind 1, a high-pass, with two
        // stages.
        const int stages = ftype >= 5 ? 2 : 1;
        const int kind = (ftype - 1) & 3;
        const bool old = net->base_version < AG_VERSION_SHARED_COEF;
        int coef = 0, damp_last = 1536;
        pos = 0;
        while (pos < n) {
            if (v->filter_grid == 0) {
                int32_t df = x256 - v->ffreq_smooth;
                // Limits the change to 218.75 Hz per 64 frames. A jump from 0 to 14000 Hz takes 64
                // grid steps, about 93 ms; resonance needs the same time for its whole range.
                v->ffreq_smooth += clampi(df, -56000, 56000);
                int32_t dr = r256 - v->fres_smooth;
                v->fres_smooth += clampi(dr, -6120, 6120);
                if (d->ctl_fenv) {
                    int fa = d->ctl_fattack, fr = d->ctl_frelease;
                    if (opt(o, AG_OPT_FENV_PER_KEY)) {
                        fa = key_scaled(fa, v->pitch);
                        fr = key_scaled(fr, v->pitch);
                    }
                    if (v->fheld) {
                        if (opt(o, AG_OPT_TRUE_ZERO) && fa == 0) {
                            v->fenv = AG_ENV_MAX;
                        } else {
                            int sa = env_speed(fa);
                            // 64 times the per-frame change of the amplitude envelope, so equal
                            // times mean equal lengths in both envelopes.
                            v->fenv += sa * sa * 64 + 2048;
                        }
                        if (v->fenv >= AG_ENV_MAX) {
                            v->fenv = AG_ENV_MAX;
                            // Except in mode 2 the filter envelope falls as soon as it has reached
                            // the top, without waiting for the note off.
                            if (d->ctl_fenv != 2) v->fheld = 0;
                        }
                    } else {
                        if (opt(o, AG_OPT_TRUE_ZERO) && fr == 0) {
                            v->fenv = 0;
                        } else {
                            int sr = env_speed(fr);
                            v->fenv -= sr * sr * 64 + 2048;
                            if (v->fenv < 0) v->fenv = 0;
                        }
                    }
                }
            }
            int fc = v->ffreq_smooth / 256;
            if (d->ctl_fenv) fc = (int)((int64_t)fc * (v->fenv >> 10) / 32768);
            // Squaring spreads the low end: 7000 Hz becomes 3500 and 14000 stays. A cutoff that
            // follows the note is left out, or it would no longer match the pitch.
            if (d->ctl_fexp && !note_freq) fc = (int)((int64_t)fc * fc / 14000);
            // LQ runs one filter step per frame instead of two, which halves the real cutoff.
            // Doubling makes up for it where the cutoff has to match the note.
            if (!hq && note_freq) fc *= 2;
            coef = filter_coef(fc);
            // Resonance lowers the damping. Its maximum of 1530 leaves 6, so damping doesn't reach
            // 0. With two stages only the last one resonates.
            damp_last = 1536 - v->fres_smooth / 256;
            int len = AG_GRID - v->filter_grid;
            if (len > n - pos) len = n - pos;
            v->filter_grid = (v->filter_grid + len) & (AG_GRID - 1);
            int stage_fc = fc;
            for (int st = 0; st < stages; st++) {
                int c = coef;
                // Older projects in LQ halve the cutoff again for each stage: 8000 Hz gives 4000
                // in the first and 2000 in the second. Their sound depends on this.
                if (old) {
                    if (!hq) stage_fc /= 2;
                    c = filter_coef(stage_fc);
                }
                int damp = st == stages - 1 ? damp_last : 1536;
                svf_run(&v->svf[st], buf + pos, len, c, damp, kind, hq);
            }
            pos += len;
        }
    }

    // j. Amplitude envelope.
    int at = d->ctl_attack, rl = d->ctl_release;
    if (opt(o, AG_OPT_ENV_PER_KEY)) {
        at = key_scaled(at, v->pitch);
        rl = key_scaled(rl, v->pitch);
    }
    const int sa = env_speed(at), sr = env_speed(rl);
    const int32_t inc = sa * sa + 32, dec = sr * sr + 32;
    const bool sustain = d->ctl_sustain != 0;
    const bool expo = d->ctl_exp_env != 0;
    const bool true_zero = opt(o, AG_OPT_TRUE_ZERO);
    bool alive = true;
    for (int i = 0; i < n; i++) {
        // With this option a time of 0 jumps straight to the end instead of taking the shortest
        // ramp, so the first frame of a note is already at full level.
        if (true_zero) {
            if (v->held && at == 0) {
                v->env = AG_ENV_MAX;
                if (!sustain) v->held = 0;
            } else if (!v->held && rl == 0) {
                v->env = 0;
            }
        }
        // At full level while held the gain is 1 and nothing changes, so the sample stays as it
        // is.
        if (v->held && v->env >= AG_ENV_MAX) continue;
        int32_t l = v->env >> 10;
        // The curved form squares the level: half, 16384, gives 8192 / 32768 = 0.25. The product
        // is at most 2^30 and fits an int.
        float g = expo ? (float)((l * l) >> 15) / 32768.0f : (float)l / 32768.0f;
        buf[i] *= g;
        if (v->held) {
            v->env += inc;
            if (v->env >= AG_ENV_MAX) {
                v->env = AG_ENV_MAX;
                // Without sustain the release follows the attack directly, whether or not the note
                // is still on.
                if (!sustain) v->held = 0;
            }
        } else {
            v->env -= dec;
            if (v->env < 0) {
                // The voice ends inside the block. The rest still holds unscaled oscillator output
                // and has to be cleared before it is mixed.
                memset(buf + i + 1, 0, sizeof(float) * (size_t)(n - i - 1));
                v->env = 0;
                alive = false;
                break;
            }
        }
    }

    // k. Declick of the sound this voice had before a retrigger.
    for (int i = 0; i < n && v->declick; i++) {
        // Added after the envelope, which starts again from 0 and would otherwise hide it. The
        // weight drops by 1024 a frame from 0x8000, which makes 32 frames.
        buf[i] += v->declick_value * (float)v->declick / 32768.0f;
        v->declick = v->declick < 1024 ? 0 : v->declick - 1024;
    }
    // Taken after the declick, so another retrigger starts from the level really put out. n has to
    // be at least 1, which ag_render makes sure of.
    v->last_out = buf[n - 1];
    v->fresh = 0;
    return alive;
}

// Mixes a voice buffer into out with a smoothed gain; first writes.
static void mix_channel(float* out, const float* src, int n, float target, float* st, bool first, float c,
                        float c1) {
    float s1 = st[0], s2 = st[1];
    // While the gain is moving it is smoothed frame by frame. In the constant paths below, the
    // first voice still writes or clears the buffer, because the outputs aren't cleared
    // beforehand.
    if (fabsf(s2 - target) > 1.0f / 32768.0f) {
        for (int i = 0; i < n; i++) {
            s1 = c1 * target + c * s1;
            s2 = c1 * s1 + c * s2;
            out[i] = first ? src[i] * s2 : out[i] + src[i] * s2;
        }
        st[0] = s1;
        st[1] = s2;
        return;
    }
    st[0] = st[1] = target;
    if (target == 1.0f) {
        if (first)
            memcpy(out, src, sizeof(float) * (size_t)n);
        else
            for (int i = 0; i < n; i++) out[i] += src[i];
    } else if (target == 0.0f) {
        if (first) memset(out, 0, sizeof(float) * (size_t)n);
    } else {
        for (int i = 0; i < n; i++) out[i] = first ? src[i] * target : out[i] + src[i] * target;
    }
}

static int64_t ag_render(uint32_t mod_num, ag_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    const int outs = (d->ctl_mode == 1 || d->ctl_mode == 3) ? 1 : 2;
    if (m->output_channels != outs) psynth_set_number_of_outputs(outs, mod_num, net);
    const bool hq = d->ctl_mode < 2;
    const uint8_t* o = ag_options(mod_num, d, net);
    float* dst[2] = {nullptr, nullptr};
    float* in_bufs[2] = {nullptr, nullptr};
    int frames = m->frames;
    if (d->resampler) {
        for (int ch = 0; ch < outs; ch++) {
            in_bufs[ch] = psynth_resampler_input_buf(d->resampler, ch);
            dst[ch] = in_bufs[ch] ? in_bufs[ch] + 2 : nullptr;
        }
        // Voices render this many frames at 44100 Hz; the resampler turns them into the m->frames
        // that the net asked for.
        frames = psynth_resampler_input_size(d->resampler, 0, m->frames);
    } else {
        for (int ch = 0; ch < outs; ch++) dst[ch] = m->out_bufs[ch] ? m->out_bufs[ch] + m->offset : nullptr;
    }
    d->all_idle = 1;
    int result = PSYNTH_RENDER_NOTHING;
    if (frames > d->scratch_frames || !d->scratch || !dst[0] || (outs > 1 && !dst[1]))
        frames = 0;  // nothing fits: stay silent rather than write past a buffer
    float* vbuf = d->scratch;
    // The second half of the scratch block is for oscillator 2, the first for the voice itself.
    float* tmp = d->scratch ? d->scratch + d->scratch_frames : nullptr;
    bool first = true;
    bool audible = false;
    const int poly = clampi(d->ctl_poly, 1, AG_VOICES);
    // Voices above the polyphony are not visited, so lowering the controller silences them at
    // once.
    for (int vi = 0; vi < poly && frames > 0; vi++) {
        ag_voice* v = &d->voices[vi];
        if (!v->playing) continue;
        d->all_idle = 0;
        int level_a = 0;
        bool alive = voice_render(mod_num, d, v, vbuf, tmp, frames, o, hq, net, &level_a);
        // l. Panning and mix.
        int64_t g = (int64_t)v->vel * level_a / 2;
        int p = d->ctl_pan + v->local_pan;
        // The two pan values add up to 256 at the centre, where both sides keep full gain. Module
        // 192 with local 128 gives pc = 192: the left side gets 64 / 128, half, and the right
        // stays full.
        int pc = clampi(p - 128, 0, 256);
        int64_t left = g, right = g;
        if (p >= 256)
            left = g * (256 - pc) / 128;
        else
            right = g * pc / 128;
        float gains[2] = {(float)left / 32768.0f, (float)right / 32768.0f};
        for (int ch = 0; ch < outs; ch++) {
            if (v->new_voice) v->gain[ch][0] = v->gain[ch][1] = gains[ch];
            mix_channel(dst[ch], vbuf, frames, gains[ch], v->gain[ch], first, d->smooth_c, d->smooth_1c);
            // A gain that is still gliding down to 0 counts as audible too, so its tail isn't
            // reported as silence.
            if (gains[ch] != 0.0f || v->gain[ch][1] != 0.0f) audible = true;
        }
        v->new_voice = 0;
        first = false;
        if (!alive) {
            v->playing = 0;
            v->id = -1;
        }
    }
    if (!first) result = audible ? PSYNTH_RENDER_SIGNAL : PSYNTH_RENDER_SILENT;
    if (d->resampler)
        return psynth_resampler_process(d->resampler, result, in_bufs, m->out_bufs, outs, m->offset);
    return result;
}

static void release_voice(ag_data* d, ag_voice* v, psynth_net* net, bool check_version) {
    // Without sustain a note off changes nothing here, because the envelope releases by itself
    // after its attack.
    if (d->ctl_sustain) v->held = 0;
    // The version test is used only when a note on replaces a voice of the same id: older projects
    // then leave that voice's filter envelope held. A plain note off skips the test.
    if (d->ctl_fenv == 2 && (!check_version || net->base_version >= AG_VERSION_FILTER_RELEASE)) v->fheld = 0;
}

static int64_t ag_note_on(uint32_t mod_num, ag_data* d, const psynth_event* e, psynth_net* net) {
    const uint8_t* o = ag_options(mod_num, d, net);
    const int poly = clampi(d->ctl_poly, 1, AG_VOICES);
    int n = 0;
    if (d->all_idle) {
        d->next_voice = 0;
    } else {
        for (ag_voice& v : d->voices) {
            if (v.id != e->id) continue;
            // Releases the older voice with this id and takes the id away from it, so later events
            // reach the new voice only.
            release_voice(d, &v, net, true);
            v.id = -1;
            break;
        }
        // The voice returned may still be playing, which is why the state of the old sound is
        // looked at below before it is reset.
        n = psynth_find_free_voice(&d->next_voice, poly, [d](int i) { return d->voices[i].playing != 0; });
    }
    ag_voice* v = &d->voices[n];
    v->pitch = v->target_pitch = e->note.pitch;
    v->slide_step = 0;
    v->osc1.step = ag_step(d, v->pitch, o);
    v->osc2_pitch = osc2_pitch_of(d, v->pitch);
    v->osc2.step = ag_step(d, v->osc2_pitch, o);
    // A retriggered voice fades its old sound out over 32 frames.
    if (!v->playing) {
        // new_voice makes the gains start at their targets. A voice that is still sounding doesn't
        // get it, so its gains glide from the old note.
        v->fresh = 1;
        v->declick = 0;
        v->new_voice = 1;
    } else if (v->fresh) {
        // Nothing has been rendered since the last start, so there is no old sound to fade.
        v->declick = 0;
    } else if (opt(o, AG_OPT_TRUE_ZERO) && d->ctl_attack == 0) {
        v->fresh = 1;
        v->declick = 0;
    } else {
        v->declick = 0x8000;
        v->declick_value = v->last_out;
    }
    const int wave = d->ctl_wave;
    if (opt(o, AG_OPT_RANDOM_PHASE)) {
        for (ag_osc* osc : {&v->osc1, &v->osc2}) {
            uint32_t a = (uint32_t)srand_next_r(&d->phase_rnd);
            uint32_t b = (uint32_t)srand_next_r(&d->phase_rnd);
            osc->phase = a + (uint64_t)b * 65536;
        }
    } else if (!opt(o, AG_OPT_KEEP_PHASE)) {
        v->osc1.phase = 0;
        int shift = (wave >= 0 && wave < AG_WAVES) ? g_offset_shift[wave] : 0;
        // For a square, a phase setting of 8192 gives 2^29 >> 10 = 2^19, a quarter of its period.
        v->osc2.phase = ((uint64_t)(uint32_t)d->ctl_osc2_phase << 16) >> shift;
    }
    // Clears the filters behind the coloured noises, or the new note would start with what the old
    // one left in them.
    if (wave >= AG_WAVE_WHITE && wave <= AG_WAVE_GREY) {
        v->osc1.cn = ag_noise{};
        v->osc2.cn = ag_noise{};
    }
    v->env = 0;
    v->held = 1;
    v->pitch_grid = 0;
    v->fenv = 0;
    v->fheld = 1;
    v->filter_grid = 0;
    memset(v->svf, 0, sizeof(v->svf));
    v->filter_first = 1;
    v->playing = 1;
    // Neutral values: 256, 128, 14000 and 1530 cancel out in the formulas of voice_render and
    // ag_render, and -1 selects the module's own value.
    v->local_volume = 256;
    v->local_wave = -1;
    v->local_pan = 128;
    v->local_duty = -1;
    v->local_ftype = -1;
    v->local_ffreq = 14000;
    v->local_fres = 1530;
    v->id = e->id;
    v->vel = (int16_t)e->note.value;
    d->all_idle = 0;
    return 1;
}

static ag_voice* find_voice(ag_data* d, int32_t id, int limit) {
    limit = clampi(limit, 0, AG_VOICES);
    for (int i = 0; i < limit; i++)
        if (d->voices[i].id == id) return &d->voices[i];
    return nullptr;
}

static int64_t ag_set_ctl(uint32_t mod_num, ag_data* d, const psynth_event* e, psynth_net* net) {
    int ctl = e->note.ctl;
    // Returns 0 for other numbers, as not handled here. These numbers are not indexes into
    // AG_CTL_.
    if (ctl < 112 || ctl > 126) return 0;
    uint8_t* o = ag_options(mod_num, d, net);
    if (!o) {
        // Options set before the module was set up: the block comes now.
        o = (uint8_t*)psynth_resize_chunk(mod_num, 1, AG_OPTIONS, nullptr, 1, net);
        if (!o) return 1;
        d->options = o;
    }
    // The bytes run against the controller numbers: 126 is byte 0 and 118 is byte 8.
    const int byte = 126 - ctl;
    uint8_t on = e->note.value != 0;
    switch (byte) {
        case AG_OPT_NO_SLIDE:
            o[byte] = !on;
            break;
        case AG_OPT_KEEP_PHASE:
            // Keeping the phase and a random phase exclude each other, so setting either one
            // clears the other, even when the new value is off.
            o[byte] = on;
            o[AG_OPT_RANDOM_PHASE] = 0;
            break;
        case AG_OPT_RANDOM_PHASE:
            o[byte] = on;
            o[AG_OPT_KEEP_PHASE] = 0;
            break;
        case AG_OPT_FFREQ_NOTE:
            o[byte] = on;
            // The note sets the cutoff by itself, so the two options that scale it by key are
            // cleared.
            o[AG_OPT_FFREQ_REVERSE] = 0;
            o[AG_OPT_FFREQ_PER_KEY] = 0;
            break;
        default:
            o[byte] = on;
            break;
    }
    return 1;
}

static void ag_init(uint32_t mn, ag_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    d = (ag_data*)m->data;
    d->net = net;
    // Mixes time, a random number and the module id, and the offsets below set the voices and
    // oscillators apart. With equal seeds the noise of two oscillators would be identical and add
    // up as one louder source.
    const uint32_t base = stime_ticks() + (uint32_t)srand_next() + m->id * 3079u;
    for (int i = 0; i < AG_VOICES; i++) {
        ag_voice& v = d->voices[i];
        v = ag_voice{};
        v.id = -1;
        v.fresh = 1;
        v.osc1.rnd = base + mn * 3 + (uint32_t)i * 101u;
        v.osc2.rnd = base + mn * 3 + 7 + (uint32_t)i * 101u;
    }
    d->all_idle = 1;
    d->noise = psynth_get_noise_table();
    memcpy(d->drawn, psynth_default_drawn_waveform, sizeof(d->drawn));
    d->freq_table = psynth_linear_freq_table;
    d->hsin_table = psynth_hsin_table;
    d->noise_rnd = base + mn * 3 + 11;
    d->phase_rnd = base + mn * 3 + 22;
    int rate = psynth_rate(net);
    // One-pole smoothing at 100 Hz. At a rate of 44100 this is exp(-0.01425), about 0.986.
    double c = exp((double)(100.0f / (float)rate) * -6.283185307179586);
    d->smooth_c = (float)c;
    d->smooth_1c = 1.0f - d->smooth_c;
    int frames = net->max_buf_size;
    if (net->sampling_freq != AG_RATE && net->sampling_freq > 0) {
        d->resampler = psynth_resampler_new(net, mn, AG_RATE, net->sampling_freq, 0, 0);
        // The shared input buffers are made now, not on the audio thread.
        for (int ch = 0; ch < 2; ch++) psynth_resampler_input_buf(d->resampler, ch);
        // The resampler may need more input frames than the net's block has, so the larger of the
        // two sets the scratch size.
        if (d->resampler && d->resampler->in_buf_size > frames) frames = d->resampler->in_buf_size;
    }
    if (frames > 0) {
        d->scratch = (float*)smem_alloc(sizeof(float) * (size_t)frames * 2);
        // If the allocation fails, scratch_frames stays 0 and ag_render produces no voices.
        if (d->scratch) {
            memset(d->scratch, 0, sizeof(float) * (size_t)frames * 2);
            d->scratch_frames = frames;
        }
    }
}

static const psynth_ctl_decl ag_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 80, .field = offsetof(ag_data, ctl_volume)},
    {.name = 84,
     .label = 4,
     .min = 0,
     .max = AG_WAVES - 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(ag_data, ctl_wave)},
    {.name = 85,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(ag_data, ctl_pan)},
    {.name = 87, .min = 0, .max = 256, .def = 0, .group = 1, .field = offsetof(ag_data, ctl_attack)},
    {.name = 89, .min = 0, .max = 256, .def = 0, .group = 1, .field = offsetof(ag_data, ctl_release)},
    {.name = 92,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(ag_data, ctl_sustain)},
    {.name = 101,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(ag_data, ctl_exp_env)},
    {.name = 96, .min = 0, .max = 1024, .def = 512, .normal = 512, .field = offsetof(ag_data, ctl_duty)},
    {.name = 107,
     .label = 71,
     .min = 0,
     .max = 2000,
     .def = 1000,
     .normal = 1000,
     .show_offset = -1000,
     .field = offsetof(ag_data, ctl_osc2)},
    {.name = 111,
     .label = 5,
     .min = 0,
     .max = 8,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .normal = 0,
     .group = 2,
     .field = offsetof(ag_data, ctl_filter)},
    {.name = 112,
     .label = 61,
     .min = 0,
     .max = 14000,
     .def = 14000,
     .group = 2,
     .attr = 2,
     .field = offsetof(ag_data, ctl_ffreq)},
    {.name = 113, .min = 0, .max = 1530, .def = 0, .group = 2, .field = offsetof(ag_data, ctl_fres)},
    {.name = 114,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(ag_data, ctl_fexp)},
    {.name = 115, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(ag_data, ctl_fattack)},
    {.name = 116, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(ag_data, ctl_frelease)},
    {.name = 117,
     .label = 6,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(ag_data, ctl_fenv)},
    {.name = 90,
     .label = 58,
     .min = 1,
     .max = AG_VOICES,
     .def = 16,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(ag_data, ctl_poly)},
    {.name = 91,
     .label_str = "HQ;HQmono;LQ;LQmono",
     .min = 0,
     .max = 3,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(ag_data, ctl_mode)},
    {.name = 118, .min = 0, .max = 256, .def = 0, .group = 3, .field = offsetof(ag_data, ctl_noise)},
    {.name = 108, .min = 0, .max = 32768, .def = 32768, .field = offsetof(ag_data, ctl_osc2_volume)},
    {.name = 109,
     .label = 7,
     .min = 0,
     .max = 8,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(ag_data, ctl_osc2_mode)},
    {.name = 110, .min = 0, .max = 32768, .def = 0, .field = offsetof(ag_data, ctl_osc2_phase)},
};

static const psynth_module_type ag_type = {
    .name = "Analog generator",
    .info =
        "Virtual Analog Generator.\nSounds better at a sample rate of "
        "44100Hz\nLocal controllers: Volume, Waveform, Panning, Duty "
        "cycle, Filter type, Filter freq, Filter resonance",
    .info_ru =
        "Виртуальный аналоговый генератор. Звучит мягче и "
        "естественнее, чем Generator, но расходует больше ресурсов "
        "процессора.\nЛучше звучит при частоте дискретизации "
        "44100 Гц\nЛокальные контроллеры: Громкость, Форма волны, "
        "Панорама, Скважность, Тип фильтра, Частота фильтра, "
        "Резонанс фильтра",
    .color = "#AEFF00",
    .outputs = 2,
    .flags = PSYNTH_FLAG_GENERATOR,
    .data_size = sizeof(ag_data),
    PSYNTH_CTLS(ag_ctls),
};

int64_t psynth_analog_generator(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&ag_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    ag_data* d = m ? (ag_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            ag_init(mn, d, net);
            return 1;
        case PSYNTH_CMD_SETUP_DONE: {
            size_t size = 0;
            int8_t* c = (int8_t*)psynth_get_chunk(mn, 0, net);
            if (c && psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) == 0) {
                // A shorter chunk replaces only the first points and leaves the default wave in
                // the rest.
                memcpy(d->drawn, c, size < 32 ? size : 32);
                d->drawn_changed = 1;
            }
            d->options = (uint8_t*)psynth_resize_chunk(mn, 1, AG_OPTIONS, nullptr, 1, net);
            return 1;
        }
        case PSYNTH_CMD_BEFORE_SAVE: {
            // The default wave isn't stored; only a drawn or loaded one is.
            if (!d->drawn_changed) return 1;
            size_t size = 0;
            int8_t* c = (int8_t*)psynth_get_chunk(mn, 0, net);
            if (!c || psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0 || size < 32) {
                psynth_new_chunk(mn, 0, 32, 0, 44100, net);
                // Fetched again because the old pointer doesn't belong to the new chunk.
                c = (int8_t*)psynth_get_chunk(mn, 0, net);
            }
            if (c) memcpy(c, d->drawn, 32);
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            for (ag_voice& v : d->voices) {
                v.playing = 0;
                v.id = -1;
                // Voices are cut off without a fade, and fresh keeps their last sample from being
                // declicked into the next note.
                v.fresh = 1;
            }
            d->all_idle = 1;
            psynth_resampler_reset(d->resampler);
            return 1;
        case PSYNTH_CMD_CLOSE:
            d->noise = nullptr;
            psynth_resampler_remove(d->resampler);
            d->resampler = nullptr;
            smem_free(d->scratch);
            d->scratch = nullptr;
            d->scratch_frames = 0;
            return 1;
        case PSYNTH_CMD_RENDER:
            // noise is null after closing, which also stops rendering.
            if (!d->noise) return 0;
            return ag_render(mn, d, net);
        case PSYNTH_CMD_READ_CURVE:
            return psynth_fx_drawn_curve(d->drawn, &d->drawn_changed, e, false);
        case PSYNTH_CMD_WRITE_CURVE:
            return psynth_fx_drawn_curve(d->drawn, &d->drawn_changed, e, true);
        case PSYNTH_CMD_SET_CTL:
            return ag_set_ctl(mn, d, e, net);
        case PSYNTH_CMD_NOTE_ON:
            return ag_note_on(mn, d, e, net);
        case PSYNTH_CMD_ALL_NOTES_OFF:
            for (ag_voice& v : d->voices) {
                // Cleared whatever the sustain setting is. Without their ids the voices fade out
                // and later events no longer reach them.
                v.held = 0;
                v.fheld = 0;
                v.id = -1;
            }
            return 1;
        default:
            break;
    }
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
        case PSYNTH_CMD_SET_VELOCITY:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2:
        case PSYNTH_CMD_NOTE_OFF:
            // With no voice sounding there is nothing for these events to change, so they are
            // reported as not handled.
            if (d->all_idle) return 0;
            break;
        case PSYNTH_CMD_SET_LOCAL_CTL:
            // While idle only the option controllers are reached.
            if (d->all_idle) return ag_set_ctl(mn, d, e, net);
            break;
        default:
            return 0;
    }
    const uint8_t* o = ag_options(mn, d, net);
    switch (e->command) {
        case PSYNTH_CMD_SET_PITCH:
            if (ag_voice* v = find_voice(d, e->id, d->ctl_poly)) {
                v->target_pitch = e->note.pitch;
                int64_t diff = (int64_t)v->target_pitch - v->pitch;
                // A slide normally takes 12 grid steps, 768 frames or about 17 ms. A difference of
                // 1210 moves by 100 twelve times, and voice_render cuts the 13th step to the last
                // 10.
                int64_t step = opt(o, AG_OPT_NO_SLIDE) ? diff : diff / 12;
                // Differences below 12 divide to 0, which the renderer would treat as a jump; one
                // unit per grid step keeps them sliding.
                if (step == 0 && diff != 0) step = diff > 0 ? 1 : -1;
                if (step > INT32_MAX) step = INT32_MAX;
                if (step < INT32_MIN) step = INT32_MIN;
                v->slide_step = (int32_t)step;
                v->vel = (int16_t)e->note.value;
            }
            return 1;
        case PSYNTH_CMD_SET_VELOCITY:
            if (ag_voice* v = find_voice(d, e->id, d->ctl_poly)) v->vel = (int16_t)e->note.value;
            return 1;
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2: {
            // These options take the start phase out of the note's control, so the offset is
            // accepted but has no effect.
            if (opt(o, AG_OPT_KEEP_PHASE) || opt(o, AG_OPT_RANDOM_PHASE)) return 1;
            const int32_t off = e->sample_offset.param;
            for (ag_voice& v : d->voices) {
                if (v.id != e->id) continue;
                int wave = v.local_wave >= 0 ? v.local_wave : d->ctl_wave;
                int shift = (wave >= 0 && wave < AG_WAVES) ? g_offset_shift[wave] : 0;
                int32_t p = (int32_t)((uint32_t)off << 16) >> shift;
                v.osc1.phase = (uint64_t)(int64_t)p;
                if (d->ctl_osc2_phase != off)
                    v.osc2.phase = ((uint32_t)((d->ctl_osc2_phase + off) & 0x7fff) << 16) >> shift;
                else
                    v.osc2.phase = v.osc1.phase;
            }
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            for (ag_voice& v : d->voices) {
                if (v.id != e->id) continue;
                // The id stays, so pitch, velocity and local controllers still reach the voice
                // while it fades out.
                release_voice(d, &v, net, false);
                break;
            }
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL: {
            ag_voice* v = find_voice(d, e->id, d->ctl_poly);
            if (v) {
                // Local values are scaled from 0 to 0x8000, and the shifts below bring them to
                // each controller's range: 0x8000 >> 7 is 256 for volume and >> 5 is 1024 for the
                // duty cycle. Waveform and filter type are taken directly.
                const int val = e->note.value > 0x8000 ? 0x8000 : e->note.value;
                switch (e->note.ctl) {
                    case AG_CTL_VOLUME:
                        v->local_volume = val >> 7;
                        return 1;
                    case AG_CTL_WAVEFORM:
                        v->local_wave = val > AG_WAVES - 1 ? AG_WAVES - 1 : val;
                        return 1;
                    case AG_CTL_PANNING:
                        v->local_pan = val >> 7;
                        return 1;
                    case AG_CTL_DUTY:
                        v->local_duty = val >> 5;
                        return 1;
                    case AG_CTL_FILTER:
                        v->local_ftype = val > 8 ? 8 : val;
                        return 1;
                    case AG_CTL_FFREQ:
                        // 0x8000 * 875 >> 11 is 14000, the full cutoff range; the resonance below
                        // reaches 1530 in the same way.
                        v->local_ffreq = val * 875 >> 11;
                        return 1;
                    case AG_CTL_FRES:
                        v->local_fres = val * 765 >> 14;
                        return 1;
                    default:
                        break;
                }
            }
            // Reached when no voice has the id or the controller has no local form; the option
            // controllers are tried then.
            return ag_set_ctl(mn, d, e, net);
        }
        default:
            return 0;
    }
}
