// The "Filter" module type: a resonant state-variable filter (LP, HP, BP,
// notch) of one to four cascaded stages, run twice per sample in the HQ
// modes, with smoothing of volume, frequency and resonance, a one-shot
// frequency impulse and an LFO on the cutoff.
#include <cstddef>
#include "base/srand.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// Older projects: integer wet/dry gains, and every stage carries the gain.
#define FLT_VERSION_FLOAT_MIX 0x01080000u
#define FLT_VERSION_LAST_GAIN 0x02000000u
// From this version set-up and clean set the LFO phase.
#define FLT_VERSION_PHASE 0x01090300u
// Projects of exactly this version raise the volume at once.
#define FLT_VERSION_VOL_JUMP 0x01070000u

// The order has to match flt_ctls, because m->ctls and controller events are indexed with these
// numbers.
enum {
    FLT_CTL_VOLUME,
    FLT_CTL_FREQ,
    FLT_CTL_RES,
    FLT_CTL_TYPE,
    FLT_CTL_RESPONSE,
    FLT_CTL_MODE,
    FLT_CTL_IMPULSE,
    FLT_CTL_MIX,
    FLT_CTL_LFO_FREQ,
    FLT_CTL_LFO_AMP,
    FLT_CTL_SET_PHASE,
    FLT_CTL_EXP,
    FLT_CTL_ROLLOFF,
    FLT_CTL_UNIT,
    FLT_CTL_WAVE,
};
enum { FLT_LP, FLT_HP, FLT_BP, FLT_NOTCH };

struct flt_data {
    int32_t volume;
    int32_t freq;
    int32_t res;
    int32_t type;
    int32_t response;
    int32_t mode;
    int32_t impulse;
    int32_t mix;
    int32_t lfo_freq;
    int32_t lfo_amp;
    int32_t set_phase;
    int32_t exp_freq;
    int32_t rolloff;
    int32_t unit;
    int32_t wave;
    // Four stages by two channels by three floats. Stage s of channel ch starts at (s * 2 + ch) *
    // 3, so stage 2 of channel 1 starts at 15.
    float state[4 * 2 * 3];
    // Position within the control period in 1/256 of a frame, so periods need not be whole frames.
    int32_t acc;
    int32_t phase;
    int32_t rnd_value;
    int32_t rnd_step;
    const uint8_t* hsin;
    // The smoothed values are the parameters times 256; the fraction lets them creep by less than
    // one unit per tick.
    int32_t s_vol;
    int32_t s_freq;
    int32_t s_res;
    // The frequency to jump to at the next render, with 0 meaning none.
    int32_t pending_impulse;
    // Frames rendered since the input fell silent. The filter keeps ringing until this reaches
    // tail_len.
    int32_t tail;
    int32_t tail_len;
    int32_t tick_len;
    uint8_t tpl;
};

// The exponential mode squares the value and keeps the end points: 7000 becomes 3500, and 14000
// stays 14000.
static int32_t flt_target_freq(const flt_data* d, int32_t f) {
    return d->exp_freq ? (int32_t)((uint32_t)f * (uint32_t)f / 14000u) : f;
}

static void flt_reset_smoothing(flt_data* d) {
    d->s_vol = d->volume * 256;
    d->s_freq = flt_target_freq(d, d->freq) * 256;
    d->s_res = d->res * 256;
}

// Goes through the module's own SET_CTL handler, so the phase is set in one place. The control's 0
// to 256 is scaled by 128 to the 0 to 32768 of controller events.
static void flt_set_phase(uint32_t mn, flt_data* d, psynth_net* net) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = FLT_CTL_SET_PHASE;
    e.note.value = (uint16_t)(d->set_phase * 128);
    psynth_filter((int32_t)mn, &e, net);
}

static int32_t flt_period(const flt_data* d, int rate) {
    return psynth_fx_lfo_period(d->unit, rate);
}

// Moves *s (value x 256) toward target by step; reaching it snaps.
static void flt_approach(int32_t* s, int32_t target, int64_t down, int64_t up) {
    // The comparison is on whole units, so a value whose integer part already equals the target
    // stays where it is, fraction included. The second test in each branch stops a large step from
    // overshooting.
    int64_t v = *s;
    if (v / 256 > target) {
        v -= down;
        if (v / 256 < target) v = (int64_t)target * 256;
    } else if (v / 256 < target) {
        v += up;
        if (v / 256 > target) v = (int64_t)target * 256;
    }
    *s = (int32_t)v;
}

static void flt_control_tick(flt_data* d, int32_t P, psynth_net* net) {
    int32_t T = flt_target_freq(d, d->freq);
    const int32_t a = d->lfo_amp;
    if (a != 0) {
        const int32_t w = psynth_fx_lfo_position(d->phase, d->unit, d->tick_len, d->tpl, 16);
        const int32_t v = psynth_fx_lfo_wave(w, d->wave, d->hsin, &d->rnd_step, &d->rnd_value);
        // A is the swing of the LFO in frequency units: an amplitude of 128 gives 3500.
        const int32_t A = a * 7000 / 256;
        const int32_t T0 = T;
        T += (v * 7000 / 256) * a / 256;
        // The centre is moved so that the full swing fits within 0 to 14000. With T0 = 14000 and A
        // = 3500 it drops by 3500; with T0 = 1000 it rises by 2500. Without this the wave would be
        // cut off at the edges.
        if (T0 + A > 14000)
            T += 14000 - T0 - A;
        else if (T0 < A)
            T += A - T0;
    }
    const int64_t r = d->response;
    // The steps are proportional to each range, so frequency, resonance and normally volume cross
    // their full range in 256 / response ticks, 32 at the default of 8. The LFO goes through the
    // same smoothing, so a low response also flattens its swing.
    flt_approach(&d->s_freq, T, r * 14000, r * 14000);
    flt_approach(&d->s_res, d->res, r * 1530, r * 1530);
    const int64_t up = net->base_version == FLT_VERSION_VOL_JUMP ? (int64_t)d->volume * 256 : r * 256;
    // A response of 0 freezes the volume too. The test is needed because the step up in the
    // volume-jump version does not depend on r.
    if (r != 0) flt_approach(&d->s_vol, d->volume, r * 256, up);
    d->phase = psynth_fx_lfo_advance(d->phase, d->unit, d->lfo_freq, P, d->tick_len, d->tpl, 16);
}

// Runs one stage over n samples. b is the band-pass and l the low-pass state; p keeps the last
// high-pass or notch value for averaging in the HQ modes. The input is read before the output is
// written, so in and out may be the same buffer.
static void flt_stage(float* st, int type, bool hq, float F, float Q, float gain, bool f_zero,
                      const float* in, float* out, int n) {
    float b = st[0], l = st[1], p = st[2];
    // With F at 0 these two types would hold their last state as a constant offset. It is faded by
    // 255/256 per sample instead, halving in about 177 samples, and the input is ignored.
    if (f_zero && (type == FLT_LP || type == FLT_BP)) {
        for (int i = 0; i < n; i++) {
            if (type == FLT_LP) {
                out[i] = l * gain;
                l = l * 255.0f / 256.0f;
            } else {
                out[i] = b * gain;
                b = b * 255.0f / 256.0f;
            }
        }
        st[0] = b;
        st[1] = l;
        return;
    }
    for (int i = 0; i < n; i++) {
        const float x = in[i];
        float y;
        // The HQ modes step the filter twice on the same input sample and output the mean of two
        // successive half steps. F is computed for twice the rate to match.
        if (hq) {
            switch (type) {
                case FLT_LP: {
                    float l1 = l + b * F;
                    b += (x - l1 - b * Q) * F;
                    y = (l + l1) / 2;
                    l = l1 + b * F;
                    b += (x - l - b * Q) * F;
                    break;
                }
                case FLT_HP: {
                    l += b * F;
                    float h1 = x - l - b * Q;
                    y = (p + h1) / 2;
                    b += h1 * F;
                    l += b * F;
                    float h2 = x - l - b * Q;
                    b += h2 * F;
                    p = h2;
                    break;
                }
                case FLT_BP: {
                    l += b * F;
                    float b1 = b + (x - l - b * Q) * F;
                    y = (b + b1) / 2;
                    l += b1 * F;
                    b = b1 + (x - l - b1 * Q) * F;
                    break;
                }
                default: {
                    l += b * F;
                    float h1 = x - l - b * Q;
                    y = (p + l + h1) / 2;
                    b += h1 * F;
                    l += b * F;
                    float h2 = x - l - b * Q;
                    b += h2 * F;
                    p = l + h2;
                    break;
                }
            }
        } else {
            switch (type) {
                case FLT_LP:
                    l += b * F;
                    y = l;
                    b += (x - l - b * Q) * F;
                    break;
                case FLT_HP: {
                    l += b * F;
                    float h = x - l - b * Q;
                    y = h;
                    b += h * F;
                    break;
                }
                case FLT_BP:
                    l += b * F;
                    b += (x - l - b * Q) * F;
                    y = b;
                    break;
                default: {
                    l += b * F;
                    float h = x - l - b * Q;
                    y = l + h;
                    b += h * F;
                    break;
                }
            }
        }
        out[i] = y * gain;
    }
    st[0] = b;
    st[1] = l;
    st[2] = p;
}

static void flt_channel(flt_data* d, int ch, const float* in, float* out, int n, int rate, uint32_t version) {
    const int32_t V = d->s_vol / 256, M = d->mix;
    float W, D;
    if (version >= FLT_VERSION_FLOAT_MIX) {
        // Newer projects keep the fraction, older ones cut it off: V = 200 and M = 3 give a wet
        // gain of 2.34 here and 2 in the other branch.
        W = (float)V * (float)M / 256.0f;
        D = (float)V * (float)(256 - M) / 256.0f;
    } else {
        W = (float)(V * M / 256);
        D = (float)(V * (256 - M) / 256);
    }
    const float g = W / 256.0f;
    // With no wet part the stages are skipped and their state stays as it was; only the volume
    // acts.
    if (M == 0) {
        if (V == 256)
            memmove(out, in, (size_t)n * sizeof(float));
        else if (V == 0)
            memset(out, 0, (size_t)n * sizeof(float));
        else
            for (int i = 0; i < n; i++) out[i] = in[i] * (float)V / 256.0f;
        return;
    }
    const bool hq = d->mode == 0 || d->mode == 1;
    const int R = psynth_fx_clamp(d->rolloff, 0, 3);
    const int64_t dv = hq ? 256 : 512, r2 = hq ? 2 * (int64_t)rate : rate;
    // 6433 / 1024 is close to 2 * pi. In an HQ mode, 1000 at a rate of 44100 gives 371, then f =
    // 72 and F = 0.07. The limit of 1023 keeps F below 1, which matters at lower rates: 14000
    // gives 1021 at 44100.
    int64_t f = (((int64_t)d->s_freq / dv) * 32768 / r2) * 6433 / 32768;
    if (f > 1023) f = 1023;
    if (f < 0) f = 0;
    const float F = (float)f / 1024.0f;
    const int type = psynth_fx_clamp(d->type, 0, 3);
    // The first stage reads the input and the later ones work in place on the output. rolloff 0 to
    // 3 gives one to four stages.
    for (int s = 0; s <= R; s++) {
        // In older projects the gain acts once per stage, so 0.5 over two stages becomes 0.25.
        float gain = (version >= FLT_VERSION_LAST_GAIN && s < R) ? 1.0f : g;
        // Only the last stage resonates. Its damping goes from 1.5 down to 6 / 1024 at full
        // resonance, while the others stay at 1.5.
        int32_t q = s < R ? 1536 : 1536 - d->s_res / 256;
        float* st = &d->state[(s * 2 + ch) * 3];
        flt_stage(st, type, hq, F, (float)q / 1024.0f, gain, f == 0, s == 0 ? in : out, out, n);
    }
    // The dry part is read after the stages have written out, so here in has to be a separate
    // buffer.
    if (M >= 1 && M <= 255)
        for (int i = 0; i < n; i++) out[i] += in[i] * D / 256.0f;
}

static int flt_render(uint32_t mn, flt_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_fx_set_channels(mn, (d->mode == 1 || d->mode == 3) ? 1 : 2, net);
    m = psynth_get_module(mn, net);
    const int rate = psynth_rate(net);
    const int n = m->frames;
    bool active;
    if (!psynth_fx_inputs_silent(m)) {
        d->tail = 0;
        // After the input ends the filter runs on for tail_len frames. Later blocks skip the audio
        // but still advance the control ticks, so the LFO and the smoothing keep moving in
        // silence.
        active = true;
    } else if (d->tail < d->tail_len) {
        d->tail += n;
        active = true;
    } else
        active = false;
    int32_t P = flt_period(d, rate);
    // At least one frame per period, so the accumulator arithmetic below can divide by P.
    if (P < 256) P = 256;
    if (d->pending_impulse) {
        // Only the smoothed frequency jumps; the control ticks then pull it back to its target at
        // the pace set by response.
        d->s_freq = flt_target_freq(d, d->pending_impulse) * 256;
        d->pending_impulse = 0;
    }
    int r = n, pos = m->offset;
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    while (r > 0) {
        // The number of frames until the next tick, rounded up: P = 1000 and acc = 0 give 3, and
        // the differing low bytes make it 4.
        int32_t k = (P - d->acc) / 256;
        if ((P & 255) != (d->acc & 255)) k++;
        int len = k < r ? k : r;
        if (len < 1) len = 1;  // an accumulator past the period: tick at once
        if (active)
            for (int ch = 0; ch < chans; ch++) {
                float* out = m->out_bufs[ch];
                const float* in = m->in_bufs[ch];
                if (!out) continue;
                if (!in) {
                    memset(out + pos, 0, (size_t)len * sizeof(float));
                    continue;
                }
                flt_channel(d, ch, in + pos, out + pos, len, rate, net->base_version);
            }
        d->acc += len * 256;
        if (d->acc >= P) {
            flt_control_tick(d, P, net);
            // The remainder carries over, so the mean period stays exact: four frames make 1024,
            // and with P = 1000 the next period starts at 24.
            d->acc %= P;
        }
        r -= len;
        pos += len;
    }
    // NaN or infinity in the input would stay in the state for good.
    if (active && psynth_nonfinite(d->state, (int)(sizeof(d->state) / sizeof(float)))) {
        memset(d->state, 0, sizeof(d->state));
        for (int ch = 0; ch < chans; ch++)
            if (m->out_bufs[ch]) psynth_clear_nonfinite(m->out_bufs[ch] + m->offset, n);
    }
    return active ? 1 : 0;
}

static const psynth_ctl_decl flt_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 256, .field = offsetof(flt_data, volume)},
    {.name = 102,
     .label = 61,
     .min = 0,
     .max = 14000,
     .def = 14000,
     .attr = 2,
     .field = offsetof(flt_data, freq)},
    {.name = 150, .min = 0, .max = 1530, .def = 0, .field = offsetof(flt_data, res)},
    {.name = 119,
     .label = 8,
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(flt_data, type)},
    {.name = 140, .min = 0, .max = 256, .def = 8, .group = 1, .field = offsetof(flt_data, response)},
    {.name = 91,
     .label_str = "HQ;HQmono;LQ;LQmono",
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(flt_data, mode)},
    {.name = 191,
     .label = 61,
     .min = 0,
     .max = 14000,
     .def = 0,
     .group = 1,
     .field = offsetof(flt_data, impulse)},
    {.name = 151, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(flt_data, mix)},
    {.name = 192, .min = 0, .max = 1024, .def = 8, .group = 2, .field = offsetof(flt_data, lfo_freq)},
    {.name = 193, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(flt_data, lfo_amp)},
    {.name = 195, .min = 0, .max = 256, .def = 0, .group = 2, .field = offsetof(flt_data, set_phase)},
    {.name = 197,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(flt_data, exp_freq)},
    {.name = 199,
     .label = 14,
     .min = 0,
     .max = 3,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(flt_data, rolloff)},
    {.name = 196,
     .label = 13,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(flt_data, unit)},
    {.name = 194,
     .label = 12,
     .min = 0,
     .max = 4,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(flt_data, wave)},
};

static const psynth_module_type flt_type = {
    .name = "Filter",
    .info =
        "IIR Filter - removes some unwanted frequency ranges.\nUse lower \"response\" values "
        "for smooth change of the Filter parameters.\nThe incoming notes (Note ON) reset the "
        "LFO phase to \"Set LFO phase\" value.",
    .info_ru =
        "БИХ фильтр - убирает нежелательные диапазоны частот.\nРежим HQ работает на полную "
        "мощность (с двойной дискретизацией), LQ - в два раза быстрее, но с потерей "
        "качества.\nВходящие ноты (Note ON) сбрасывают фазу LFO в значение \"Установить "
        "фазу LFO\".",
    .color = "#7FD9FF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 4,
    .data_size = sizeof(flt_data),
    PSYNTH_CTLS(flt_ctls),
};

int64_t psynth_filter(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&flt_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    flt_data* d = m ? (flt_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            flt_reset_smoothing(d);
            memset(d->state, 0, sizeof(d->state));
            d->acc = 0;
            d->phase = 0;
            d->rnd_value = d->rnd_step = 0;
            d->hsin = psynth_hsin_table;
            d->pending_impulse = 0;
            const int rate = psynth_rate(net);
            // Starting with the tail already used up keeps the module idle until a signal arrives.
            d->tail = d->tail_len = 2 * rate;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            if (net->base_version >= FLT_VERSION_PHASE) flt_set_phase(mn, d, net);
            // Loaded values take effect at once; otherwise the first blocks would glide towards
            // them from the values set at init.
            flt_reset_smoothing(d);
            return 1;
        case PSYNTH_CMD_CLEAN:
            memset(d->state, 0, sizeof(d->state));
            d->acc = 0;
            // The state has just been cleared, so there is no tail left to play.
            d->tail = d->tail_len;
            if (net->base_version >= FLT_VERSION_PHASE) flt_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            flt_set_phase(mn, d, net);
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL: {
            // Event values are 16 bits wide and could exceed 32768, which stands for the full
            // range.
            const int64_t v = e->note.value > 32768 ? 32768 : e->note.value;
            if (e->note.ctl == FLT_CTL_IMPULSE) {
                // Scaled to the controller's maximum: 16384 gives 7000. The next render picks it
                // up.
                d->pending_impulse = (int32_t)(m->ctls[FLT_CTL_IMPULSE].max * v / 32768);
            } else if (e->note.ctl == FLT_CTL_SET_PHASE) {
                d->phase = psynth_fx_lfo_set_phase(v, d->unit, d->tick_len, d->tpl, 16);
            }
            return 0;
        }
        case PSYNTH_CMD_RESET_SMOOTHING:
            flt_reset_smoothing(d);
            return 1;
        case PSYNTH_CMD_TEMPO:
            // Both values feed the LFO position and advance, which take them along with the chosen
            // unit.
            d->tick_len = e->tempo.param;
            d->tpl = (uint8_t)(e->tempo.speed & 0xff);
            return 1;
        case PSYNTH_CMD_RENDER:
            return flt_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
