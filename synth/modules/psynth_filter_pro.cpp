// The "Filter Pro" module type: eleven biquad and one-pole designs in
// 64-bit floating point, up to eight stages, crossfades between old and new
// coefficients, exponential smoothing and an LFO on the frequency. The
// filter object (fpro_filter) is usable on its own.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "base/srand.h"
#include "synth/modules/psynth_filter_pro.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// From this version All-pass may run several stages.
#define FPRO_VERSION_ALLPASS_STAGES 0x02010200u
// From this version notes, set-up and clean set the LFO phase.
#define FPRO_VERSION_PHASE 0x01090300u

// Dimensions the history arrays. The stage field in the mode word is four bits wide and can hold
// 15, so fpro_stages clamps to this value before fpro_run indexes the arrays.
#define FPRO_STAGES 8

// The order matches the entries of fpro_ctls. The handler compares an event's controller index
// with FP_CTL_SET_PHASE, so a controller inserted in one place has to be inserted at the same
// position in the other.
enum {
    FP_CTL_VOLUME,
    FP_CTL_TYPE,
    FP_CTL_FREQ,
    FP_CTL_FINETUNE,
    FP_CTL_SCALE,
    FP_CTL_EXP,
    FP_CTL_Q,
    FP_CTL_GAIN,
    FP_CTL_ROLLOFF,
    FP_CTL_RESPONSE,
    FP_CTL_MODE,
    FP_CTL_MIX,
    FP_CTL_LFO_FREQ,
    FP_CTL_LFO_AMP,
    FP_CTL_LFO_WAVE,
    FP_CTL_SET_PHASE,
    FP_CTL_UNIT,
};
// These values are stored in the low five bits of the mode word. The order matters:
// fpro_filter_set treats everything up to FP_HIGH_SHELF as a biquad when it works out the stages,
// so the one-pole types must stay after it.
enum {
    FP_LP,
    FP_HP,
    FP_BP_SKIRT,
    FP_BP_PEAK,
    FP_NOTCH,
    FP_ALLPASS,
    FP_PEAKING,
    FP_LOW_SHELF,
    FP_HIGH_SHELF,
    FP_LP6,
    FP_HP6,
};

// One set of coefficients with the histories that belong to it, indexed by stage and then channel.
// The biquads use every coefficient, already divided by a0; the one-pole types use just b0, b1 and
// the y1 history.
struct fpro_set {
    double a1, a2, b0, b1, b2;
    double x1[FPRO_STAGES][2], x2[FPRO_STAGES][2];
    double y1[FPRO_STAGES][2], y2[FPRO_STAGES][2];
};

// Set a is the current filter and b is the outgoing one, run only while a crossfade lasts. The
// fade position is kept per channel because channels are processed in separate calls. The work
// buffer is shared by both channels, so calls on one filter must not overlap.
struct fpro_filter {
    uint32_t mode;
    int32_t rate;
    // Last requested values, used to detect changes. Frequency is stored after clamping, but q is
    // stored before the per-stage root and the lower limit, so that the next request is compared
    // like with like.
    double freq, gain, q;
    // Bit 0 is internal: fpro_filter_set recomputes it to force a single stage. Bit 1 comes from
    // the creator and is kept for the life of the filter.
    uint32_t flags;
    fpro_set a;
    fpro_set b;
    int32_t xfade_len;
    int32_t xfade_pos[2];
    double work[256];
};

// A stage field of 0 counts as 1, and values above FPRO_STAGES are cut to it. Mode 128, for
// example, has 1 in bits 7-10 and gives one stage.
static int fpro_stages(const fpro_filter* f) {
    if (f->flags & 1) return 1;
    int s = (int)((f->mode >> 7) & 15);
    return s < 1 ? 1 : (s > FPRO_STAGES ? FPRO_STAGES : s);
}

static void fpro_clear_histories(fpro_set* s) {
    memset(s->x1, 0, sizeof(s->x1));
    memset(s->x2, 0, sizeof(s->x2));
    memset(s->y1, 0, sizeof(s->y1));
    memset(s->y2, 0, sizeof(s->y2));
}

// The zeroed rate can never equal a valid one, so the first successful fpro_filter_set always
// computes coefficients. Until then they are all zero and the filter outputs silence. Returns null
// when allocation fails; the other functions that use the filter check for that.
fpro_filter* fpro_filter_new(uint32_t flags) {
    fpro_filter* f = (fpro_filter*)smem_alloc(sizeof(fpro_filter));
    if (!f) return nullptr;
    memset(f, 0, sizeof(*f));
    f->mode = 128;
    f->flags = flags;
    return f;
}

void fpro_filter_remove(fpro_filter* f) {
    smem_free(f);
}

// Coefficients and remembered settings stay, so a following fpro_filter_set with the same values
// may return 0 and the filter is still correct. Set b needs no clearing, as it is overwritten
// before a new fade reads it.
void fpro_filter_reset(fpro_filter* f) {
    if (!f) return;
    fpro_clear_histories(&f->a);
    f->xfade_len = 0;
    f->xfade_pos[0] = f->xfade_pos[1] = 0;
}

// Compares the request with the stored settings, decides how to get from the old sound to the new,
// then computes coefficients into set a. Returning early when nothing changed makes it cheap to
// call for every control period.
int fpro_filter_set(fpro_filter* f, int xfade, uint32_t mode, int rate, double freq, double gain, double q) {
    if (!f || rate <= 0) return 0;
    const bool mode_changed = f->mode != mode || f->rate != rate;
    f->mode = mode;
    f->rate = rate;
    // Keeps the frequency below half the sample rate: at 44100 the limit is 22050 - 50 = 22000.
    // The next test also catches a negative limit at very low rates, and NaN, which passes the
    // first comparison because it compares false.
    const double top = (double)(rate / 2 - 50);
    if (freq > top) freq = top;
    if (freq < 0 || freq != freq) freq = 0;
    const int type = (int)(mode & 31);
    bool jump = false, changed = mode_changed;
    // Picks the changes too abrupt for the old histories. A biquad jumps when it falls below 40 or
    // to less than half: 1000 to 450 is a jump, 1000 to 600 is not. Rising, it jumps only near the
    // top, above 21650 at a rate of 44100.
    if (freq != f->freq) {
        if (type == FP_LP6 || type == FP_HP6) {
            jump = freq < f->freq && freq < 0.1;
        } else if (freq < f->freq) {
            jump = freq < 40 || f->freq > 2 * freq;
        } else {
            jump = freq > (double)(rate / 2 - 400);
        }
        f->freq = freq;
        changed = true;
    }
    if (gain != f->gain) f->gain = gain, changed = true;
    if (q != f->q) f->q = q, changed = true;
    if (!changed) return 0;
    // Histories built by another type, stage count or rate do not suit the new coefficients, so
    // they are dropped without a fade.
    if (mode_changed && !jump) {
        fpro_clear_histories(&f->a);
        f->xfade_len = 0;
    } else if (jump) {
        // The copy must come before the clearing: b takes the old coefficients together with their
        // histories and so continues the old output without a break, while a starts from rest.
        if (xfade > 0) f->b = f->a;
        fpro_clear_histories(&f->a);
        f->xfade_len = xfade > 0 ? xfade : 0;
        f->xfade_pos[0] = f->xfade_pos[1] = 0;
    } else if (xfade > 0 && (mode & (1u << 11))) {
        f->b = f->a;
        f->xfade_len = xfade;
        f->xfade_pos[0] = f->xfade_pos[1] = 0;
    }
    f->flags &= ~1u;
    const int s = (int)((mode >> 7) & 15);
    // Peaking and shelves always run once, and All-pass does unless bit 1 allows more. For the
    // resonant designs each stage gets the s-th root of q, since the gains of a cascade multiply:
    // q = 16 over 4 stages becomes 2 each, and 2^4 is 16 again. Peak band-pass and notch are left
    // out because their peak gain does not depend on q.
    if (type <= FP_HIGH_SHELF && s > 1) {
        if (type == FP_PEAKING || type == FP_LOW_SHELF || type == FP_HIGH_SHELF ||
            (type == FP_ALLPASS && !(f->flags & 2)))
            f->flags |= 1;
        else if (type != FP_BP_PEAK && type != FP_NOTCH && q > 1)
            q = std::pow(q, 1.0 / s);
    }
    // A q of 0 is a legal request, and alpha divides by it.
    if (q < 0.00001) q = 0.00001;
    const double w0 = 2 * M_PI * freq / rate;
    const double c = std::cos(w0), sn = std::sin(w0), alpha = sn / (2 * q);
    // G is the square root of the linear gain, because the peaking and shelf formulas apply it
    // twice. 24 dB gives G = 10^0.6, about 3.98, and G * G is about 15.85, which is 24 dB.
    const double G = std::pow(10.0, gain / 40);
    const double sg = std::sqrt(G);
    double b0, b1, b2, a0, a1, a2;
    switch (type) {
        case FP_LP:
            b0 = (1 - c) / 2;
            b1 = 1 - c;
            b2 = (1 - c) / 2;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case FP_HP:
            b0 = (1 + c) / 2;
            b1 = -(1 + c);
            b2 = (1 + c) / 2;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        // The gain at the centre equals q, so resonance makes this band-pass louder; the next
        // design keeps the centre at 1.
        case FP_BP_SKIRT:
            b0 = sn / 2;
            b1 = 0;
            b2 = -sn / 2;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case FP_BP_PEAK:
            b0 = alpha;
            b1 = 0;
            b2 = -alpha;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case FP_NOTCH:
            b0 = 1;
            b1 = -2 * c;
            b2 = 1;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        // The numerator is the denominator in reverse order, which leaves the level of every
        // frequency alone and changes only the phase.
        case FP_ALLPASS:
            b0 = 1 - alpha;
            b1 = -2 * c;
            b2 = 1 + alpha;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        // At a gain of 0 dB G is 1 and numerator and denominator become equal, so the signal
        // passes unchanged. The same holds for both shelves.
        case FP_PEAKING:
            b0 = 1 + alpha * G;
            b1 = -2 * c;
            b2 = 1 - alpha * G;
            a0 = 1 + alpha / G;
            a1 = -2 * c;
            a2 = 1 - alpha / G;
            break;
        case FP_LOW_SHELF:
            b0 = G * ((G + 1) - (G - 1) * c + 2 * sg * alpha);
            b1 = 2 * G * ((G - 1) - (G + 1) * c);
            b2 = G * ((G + 1) - (G - 1) * c - 2 * sg * alpha);
            a0 = (G + 1) + (G - 1) * c + 2 * sg * alpha;
            a1 = -2 * ((G - 1) + (G + 1) * c);
            a2 = (G + 1) + (G - 1) * c - 2 * sg * alpha;
            break;
        case FP_HIGH_SHELF:
            b0 = G * ((G + 1) + (G - 1) * c + 2 * sg * alpha);
            b1 = -2 * G * ((G - 1) + (G + 1) * c);
            b2 = G * ((G + 1) + (G - 1) * c - 2 * sg * alpha);
            a0 = (G + 1) - (G - 1) * c + 2 * sg * alpha;
            a1 = 2 * ((G - 1) - (G + 1) * c);
            a2 = (G + 1) - (G - 1) * c - 2 * sg * alpha;
            break;
        default: {
            // One pole: e kept in b1, 1 - e in b0.
            const double e = std::exp(-w0);
            // Returns before the division by a0, which this design has no use for. At 1000 Hz and
            // a rate of 44100, w0 is about 0.1425, e about 0.867 and b0 about 0.133. At frequency
            // 0, e is 1 and the low-pass holds its last value.
            f->a.b0 = 1 - e;
            f->a.b1 = e;
            f->a.b2 = f->a.a1 = f->a.a2 = 0;
            return 1;
        }
    }
    // Dividing everything by a0 here saves fpro_run from doing so for each sample.
    f->a.b0 = b0 / a0;
    f->a.b1 = b1 / a0;
    f->a.b2 = b2 / a0;
    f->a.a1 = a1 / a0;
    f->a.a2 = a2 / a0;
    return 1;
}

// Filters w in place, so each stage takes the previous stage's output as its input. Histories are
// loaded into locals and stored back afterwards, which lets consecutive blocks join without a
// seam.
static void fpro_run(fpro_set* s, int type, int stages, int ch, double* w, int n) {
    for (int st = 0; st < stages; st++) {
        double x1 = s->x1[st][ch], x2 = s->x2[st][ch], y1 = s->y1[st][ch], y2 = s->y2[st][ch];
        if (type == FP_LP6 || type == FP_HP6) {
            const double k0 = s->b0, e = s->b1;
            for (int i = 0; i < n; i++) {
                const double x = w[i];
                y1 = k0 * x + e * y1;
                // y1 holds the low-pass value for both types; the high-pass is what remains of the
                // input after subtracting it.
                w[i] = type == FP_LP6 ? y1 : x - y1;
            }
        } else {
            const double b0 = s->b0, b1 = s->b1, b2 = s->b2, a1 = s->a1, a2 = s->a2;
            for (int i = 0; i < n; i++) {
                const double x = w[i];
                const double y = -a2 * y2 + (-a1 * y1 + (b2 * x2 + (b0 * x + b1 * x1)));
                x2 = x1;
                x1 = x;
                y2 = y1;
                y1 = y;
                w[i] = y;
            }
        }
        s->x1[st][ch] = x1;
        s->x2[st][ch] = x2;
        s->y1[st][ch] = y1;
        s->y2[st][ch] = y2;
    }
}

// Filters one channel in chunks that fit the work buffer. During a fade the input is read a second
// time after out has been written, so in and out must be separate buffers. Each channel needs its
// own call for the same frames to keep the fades aligned.
void fpro_filter_process(fpro_filter* f, int ch, const float* in, float* out, int frames) {
    if (!f || ch < 0 || ch > 1) return;
    const int type = (int)(f->mode & 31);
    const int stages = fpro_stages(f);
    for (int done = 0; done < frames;) {
        int n = frames - done < 256 ? frames - done : 256;
        for (int i = 0; i < n; i++) f->work[i] = (double)in[done + i];
        fpro_run(&f->a, type, stages, ch, f->work, n);
        for (int i = 0; i < n; i++) out[done + i] = (float)f->work[i];
        int32_t& p = f->xfade_pos[ch];
        const int32_t L = f->xfade_len;
        // Runs the old set on the same input for the rest of the fade only. The weights are p and
        // L - p: with L = 220 and p = 55 the result is a quarter new and three quarters old. The
        // first faded sample is entirely old, which avoids a step.
        if (p < L) {
            int m = L - p < n ? L - p : n;
            for (int i = 0; i < m; i++) f->work[i] = (double)in[done + i];
            fpro_run(&f->b, type, stages, ch, f->work, m);
            for (int i = 0; i < m; i++) {
                double o = out[done + i];
                out[done + i] = (float)((o * p + f->work[i] * (L - p)) / L);
                p++;
            }
        }
        done += n;
    }
    // NaN or infinity in the input would stay in the histories for good.
    fpro_set* sets[2] = {&f->a, &f->b};
    // Summing the histories tests them in one go, as NaN and infinity survive addition and
    // opposite infinities give NaN. Only this channel is cleared, in both sets, and the
    // coefficients stay.
    bool bad = false;
    for (fpro_set* s : sets)
        for (int st = 0; st < stages && !bad; st++)
            bad = !std::isfinite(s->x1[st][ch] + s->x2[st][ch] + s->y1[st][ch] + s->y2[st][ch]);
    if (bad) {
        for (fpro_set* s : sets)
            for (int st = 0; st < FPRO_STAGES; st++)
                s->x1[st][ch] = s->x2[st][ch] = s->y1[st][ch] = s->y2[st][ch] = 0;
        psynth_clear_nonfinite(out, frames);
    }
}

// The leading int32_t fields are controller values, reached through the offsets in fpro_ctls, so
// their type has to stay the same. The rest is running state of the module.
struct fpro_data {
    int32_t volume;
    int32_t type;
    int32_t freq;
    int32_t finetune;
    int32_t scale;
    int32_t exp_freq;
    int32_t q;
    int32_t gain;
    int32_t rolloff;
    int32_t response;
    int32_t mode;
    int32_t mix;
    int32_t lfo_freq;
    int32_t lfo_amp;
    int32_t lfo_wave;
    int32_t set_phase;
    int32_t unit;
    fpro_filter* f;
    // Position inside the current control period, in 1/256 of a frame.
    int32_t acc;
    // One-shot request to apply the next coefficients without a crossfade; fpro_render clears it
    // when used.
    uint8_t skip_xfade;
    int32_t phase;
    int32_t rnd_value;
    int32_t rnd_step;
    const uint8_t* hsin;
    // Smoothed copies of the controllers, which fpro_render uses in place of the raw values.
    float s_freq, s_q, s_gain, s_vol, s_mix;
    uint8_t silent;
    int32_t tail;
    int32_t tail_len;
    int32_t tick_len;
    uint8_t tpl;
};

static int32_t fpro_lfo_value(fpro_data* d) {
    const int32_t w = psynth_fx_lfo_position(d->phase, d->unit, d->tick_len, d->tpl, 16);
    return psynth_fx_lfo_wave(w, d->lfo_wave, d->hsin, &d->rnd_step, &d->rnd_value);
}

// Finetune adds -1 to +1 around its middle value of 1000. The exponential curve squares the value
// and keeps the top in place: 11000 becomes 5500, 22000 stays. Scaling by up to 200% can exceed
// the range; fpro_filter_set does the final clamping.
static float fpro_target_freq(fpro_data* d) {
    float x = ((float)d->finetune / 1000.0f - 1.0f) + (float)d->freq;
    if (d->exp_freq) x = x * x / 22000.0f;
    x = x * (float)d->scale / 100.0f;
    const int32_t m = d->lfo_amp;
    if (m != 0) {
        const int32_t v = fpro_lfo_value(d);
        const float A = (float)m / 32768.0f * 11000.0f;
        const float x0 = x;
        x += (float)v * 11000.0f / 256.0f * (float)m / 32768.0f;
        // Moves the centre so that the whole LFO swing fits into 0 to 22000 rather than being
        // clipped. With x0 = 21000 and A = 5500 the peak would be 26500, so everything drops by
        // 4500. A is at most 11000, so correcting one end cannot push the other out.
        if (x0 + A > 22000.0f)
            x += -(x0 + A - 22000.0f);
        else if (x0 - A < 0.0f)
            x += -(x0 - A);
    }
    return x;
}

// Jumps straight to the targets. The frequency target includes the LFO, so a new phase has to be
// set before this call.
static void fpro_reset_smoothing(fpro_data* d) {
    d->s_freq = fpro_target_freq(d);
    d->s_q = (float)d->q;
    d->s_gain = (float)d->gain;
    d->s_vol = (float)d->volume;
    d->s_mix = (float)d->mix;
}

// Sends the module its own controller event, so the phase conversion exists only in the handler.
// The factor 128 stretches 0-256 to the 0-32768 range of event values: 128 becomes 16384, half of
// it.
static void fpro_set_phase(uint32_t mn, fpro_data* d, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = FP_CTL_SET_PHASE;
    e.note.value = (uint16_t)(d->set_phase * 128);
    psynth_filter_pro((int32_t)mn, &e, net);
}

static void fpro_lfo_advance(fpro_data* d, int32_t P) {
    d->phase = psynth_fx_lfo_advance(d->phase, d->unit, d->lfo_freq, P, d->tick_len, d->tpl, 16);
}

// Splits the block at control period boundaries. Each piece uses constant settings, and smoothing
// and the LFO move on when a period ends. Returns 1 if sound may have been written, 0 if not.
static int fpro_render(uint32_t mn, fpro_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    if (!d->f) return 0;
    const int want = (d->mode & 1) ? 1 : 2;
    if (m->output_channels != want) {
        // Histories from the old channel layout are dropped, and the module is looked up again
        // after the change.
        psynth_fx_set_channels(mn, want, net);
        fpro_filter_reset(d->f);
        m = psynth_get_module(mn, net);
    }
    const int rate = psynth_rate(net);
    const int n = m->frames;
    bool test_output = false;
    // Sound at the input wakes the module at once. With silent input, frames are counted up to
    // tail_len, then one block of output is tested. If it is still audible, the count starts
    // again, so long resonances are not cut off.
    if (!psynth_fx_inputs_silent(m)) {
        d->silent = 0;
        d->tail = 0;
    } else if (d->silent) {
    } else if (d->tail < d->tail_len) {
        d->tail += n;
    } else {
        d->tail = 0;
        test_output = true;
    }
    // Control period in 1/256 of a frame: 1 ms for LFO units 1 and 2, otherwise 5 ms. At 44100, 5
    // ms is 56448, or 220.5 frames. The fraction is kept so that the LFO does not drift.
    int32_t P = (d->unit == 1 || d->unit == 2) ? (int32_t)((int64_t)rate * 256 / 1000)
                                               : (int32_t)((int64_t)rate * 256 / 200);
    // At least one whole frame, which also keeps the remainder by P below valid.
    if (P < 256) P = 256;
    if (d->response >= 1000) fpro_reset_smoothing(d);
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    int r = n, pos = m->offset, result = 0;
    // Rolloff 0-7 becomes 1-8 stages in bits 7-10, and bit 1 of the mode controller moves to bit
    // 11, which asks for a fade on every change.
    const uint32_t mode_word = (uint32_t)psynth_fx_clamp(d->type, 0, 10) |
                               ((uint32_t)(psynth_fx_clamp(d->rolloff, 0, 7) + 1) << 7) |
                               ((uint32_t)(d->mode & 2) << 10);
    while (r > 0) {
        // Frames until acc reaches P, rounded up. With P = 56448 the first period takes 221 frames
        // and leaves 128 in acc, the next takes 220, which averages 220.5.
        int32_t k = (P - d->acc) / 256;
        if ((P & 255) != (d->acc & 255)) k++;
        int len = k < r ? k : r;
        // If the unit changes to a shorter period, acc may already be past P and k is not
        // positive. One frame still guarantees progress, and the remainder below brings acc back
        // into range.
        if (len < 1) len = 1;
        int xfade = P / 256;
        if (d->skip_xfade || d->response >= 1000) {
            xfade = 0;
            d->skip_xfade = 0;
        }
        // The fourth power puts q = 1 at the middle of the controller: 16384 gives 1, 32768 gives
        // 16 and 8192 gives 1/16.
        const double q4 = std::pow((double)d->s_q / 16384.0, 4);
        // Gain maps 0-32768 to -24 to +24 dB with 0 dB at 16384.
        if (fpro_filter_set(d->f, xfade, mode_word, rate, d->s_freq,
                            ((double)d->s_gain - 16384.0) / 16384.0 * 24.0, q4))
            m->change_counter++;
        // Only the audio is skipped while silent; the smoothing and LFO below keep running, so
        // they are up to date when sound returns.
        if (!d->silent) {
            const int32_t V = (int32_t)d->s_vol, M = (int32_t)d->s_mix;
            for (int ch = 0; ch < chans; ch++) {
                float* out = m->out_bufs[ch];
                const float* in = m->in_bufs[ch];
                if (!out) continue;
                out += pos;
                if (!in) {
                    memset(out, 0, (size_t)len * sizeof(float));
                    continue;
                }
                in += pos;
                fpro_filter_process(d->f, ch, in, out, len);
                // The filter has already run at this point, so its histories follow the input even
                // at zero volume and raising the volume continues smoothly.
                if (V == 0) {
                    memset(out, 0, (size_t)len * sizeof(float));
                    continue;
                }
                if (M == 0)
                    memmove(out, in, (size_t)len * sizeof(float));
                else if (M < 32768)
                    for (int i = 0; i < len; i++)
                        out[i] = (out[i] * (float)M + in[i] * (float)(32768 - M)) / 32768.0f;
                if (V < 32768)
                    for (int i = 0; i < len; i++) out[i] = out[i] * (float)V / 32768.0f;
            }
            if (V != 0) result = 1;
        }
        d->acc += len * 256;
        if (d->acc >= P) {
            // Share of the remaining distance covered per period: a response of 250 takes a value
            // from 0 towards 100 through 25 and 43.75. Response 0 counts as 1, as otherwise the
            // values would never move.
            const float kk = (float)(d->response > 1 ? d->response : 1) / 1000.0f;
            const float tf = fpro_target_freq(d);
            d->s_freq = tf * kk + d->s_freq * (1 - kk);
            d->s_q = (float)d->q * kk + d->s_q * (1 - kk);
            d->s_gain = (float)d->gain * kk + d->s_gain * (1 - kk);
            d->s_vol = (float)d->volume * kk + d->s_vol * (1 - kk);
            d->s_mix = (float)d->mix * kk + d->s_mix * (1 - kk);
            // Carries the fraction of a frame into the next period.
            d->acc %= P;
            fpro_lfo_advance(d, P);
        }
        r -= len;
        pos += len;
    }
    // Looks for any sample above about one millionth of full scale. When nothing was written the
    // scan is skipped and the module goes silent directly.
    if (test_output && result) {
        bool sound = false;
        for (int ch = 0; ch < chans && !sound; ch++) {
            const float* out = m->out_bufs[ch];
            for (int i = 0; out && i < n; i++)
                if (std::fabs(out[m->offset + i]) > 9.5367431640625e-7f) {
                    sound = true;
                    break;
                }
        }
        if (!sound) d->silent = 1;
    } else if (test_output) {
        d->silent = 1;
    }
    return result;
}

// Each entry ties a controller's range and default to a field of fpro_data.
static const psynth_ctl_decl fpro_ctls[] = {
    {.name = 80, .min = 0, .max = 32768, .def = 32768, .field = offsetof(fpro_data, volume)},
    {.name = 119,
     .label = 15,
     .min = 0,
     .max = 10,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(fpro_data, type)},
    {.name = 102,
     .label = 61,
     .min = 0,
     .max = 22000,
     .def = 22000,
     .attr = 2,
     .field = offsetof(fpro_data, freq)},
    {.name = 105,
     .label = 62,
     .min = 0,
     .max = 2000,
     .def = 1000,
     .normal = 1000,
     .show_offset = -1000,
     .field = offsetof(fpro_data, finetune)},
    {.name = 275,
     .label_str = "%",
     .min = 0,
     .max = 200,
     .def = 100,
     .normal = 100,
     .field = offsetof(fpro_data, scale)},
    {.name = 197,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(fpro_data, exp_freq)},
    {.name_str = "Q", .min = 0, .max = 32768, .def = 16384, .normal = 16384, .field = offsetof(fpro_data, q)},
    {.name = 417,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .normal = 16384,
     .show_offset = -16384,
     .field = offsetof(fpro_data, gain)},
    {.name = 199,
     .label = 14,
     .min = 0,
     .max = 7,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(fpro_data, rolloff)},
    {.name = 140, .min = 0, .max = 1000, .def = 250, .group = 1, .field = offsetof(fpro_data, response)},
    {.name = 91,
     .label = 16,
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(fpro_data, mode)},
    {.name = 151, .min = 0, .max = 32768, .def = 32768, .group = 1, .field = offsetof(fpro_data, mix)},
    {.name = 192, .min = 0, .max = 1024, .def = 8, .group = 2, .field = offsetof(fpro_data, lfo_freq)},
    {.name = 193, .min = 0, .max = 32768, .def = 0, .group = 2, .field = offsetof(fpro_data, lfo_amp)},
    {.name = 194,
     .label = 12,
     .min = 0,
     .max = 4,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fpro_data, lfo_wave)},
    {.name = 195, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(fpro_data, set_phase)},
    {.name = 196,
     .label = 13,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(fpro_data, unit)},
};

// The tempo flag matters for the LFO: its tick length and ticks per line are taken from
// PSYNTH_CMD_TEMPO events.
static const psynth_module_type fpro_type = {
    .name = "Filter Pro",
    .info =
        "High-quality 64-bit IIR filter.\nThe incoming notes (Note ON) reset the LFO phase "
        "to \"Set LFO phase\" value.",
    .info_ru =
        "Рекурсивный фильтр повышенной точности (64 бита).\nВходящие ноты сбрасывают фазу LFO "
        "в значение контроллера \"Установ.фазу LFO\".",
    .color = "#7FB5FF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 4,
    .data_size = sizeof(fpro_data),
    PSYNTH_CTLS(fpro_ctls),
};

// Type queries are answered first because they need no module instance; every other command needs
// the module's data.
int64_t psynth_filter_pro(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&fpro_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    fpro_data* d = m ? (fpro_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            m = psynth_get_module(mn, net);
            d = (fpro_data*)m->data;
            // Bit 1 is set only for projects of a recent enough version, so older ones keep their
            // single-stage All-pass. If allocation fails, fpro_render finds a null filter and
            // returns 0.
            d->f = fpro_filter_new(net->base_version >= FPRO_VERSION_ALLPASS_STAGES ? 2 : 0);
            d->hsin = psynth_hsin_table;
            d->acc = d->phase = d->rnd_value = d->rnd_step = 0;
            fpro_reset_smoothing(d);
            d->silent = 1;
            d->tail_len = 2 * psynth_rate(net);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            // The phase comes before the smoothing reset, which reads the LFO.
            if (net->base_version >= FPRO_VERSION_PHASE) fpro_set_phase(mn, d, net);
            fpro_reset_smoothing(d);
            return 1;
        case PSYNTH_CMD_CLEAN:
            fpro_filter_reset(d->f);
            d->acc = 0;
            d->silent = 1;
            d->tail = 0;
            if (net->base_version >= FPRO_VERSION_PHASE) fpro_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            fpro_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Other controllers need no action, since fpro_render reads their fields afresh for
            // every block.
            if (e->note.ctl == FP_CTL_SET_PHASE) {
                const int64_t v = e->note.value > 32768 ? 32768 : e->note.value;
                d->phase = psynth_fx_lfo_set_phase(v, d->unit, d->tick_len, d->tpl, 16);
            }
            return 0;
        case PSYNTH_CMD_RESET_SMOOTHING:
            fpro_reset_smoothing(d);
            d->skip_xfade = 1;
            return 1;
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->tpl = (uint8_t)(e->tempo.speed & 0xff);
            return 1;
        case PSYNTH_CMD_RENDER:
            return fpro_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            fpro_filter_remove(d->f);
            // Left null so that a later render or clean finds no filter instead of a freed one.
            d->f = nullptr;
            return 1;
        default:
            return 0;
    }
}
