// The "EQ" module type: three bands split at 1000 Hz and 5000 Hz by two
// four-pole low-pass chains, each band with its own gain.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

#include <cmath>

struct eq_data {
    int32_t low;
    int32_t middle;
    int32_t high;
    int32_t channels;
    float fl;
    float l[2][4];
    float fh;
    float h[2][4];
    float s[2][3];
    int32_t silence;
    int32_t tail;
};

static void eq_clear(eq_data* d) {
    memset(d->l, 0, sizeof(d->l));
    memset(d->h, 0, sizeof(d->h));
    memset(d->s, 0, sizeof(d->s));
    d->silence = d->tail;
}

// A pole 1 - f stays in 0..1 (gain at most 1 at every frequency) while f
// <= 1, that is while the crossover is at most a sixth of the rate. Above
// that the pole nears -1 and the chain rings at Nyquist (+158 dB at
// 11025 Hz for 5000 Hz): the crossover moves down to rate / 6 there. From
// 30 kHz up nothing changes.
static float eq_coef(double freq, int rate) {
    if (freq * 6.0 > (double)rate) freq = (double)rate / 6.0;
    return (float)(2.0 * sin(M_PI * freq / rate));
}

static int eq_render(uint32_t mn, eq_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    if (!psynth_fx_inputs_silent(m))
        d->silence = 0;
    else if (d->silence >= d->tail)
        return 0;
    else
        d->silence += n;
    const float gl = (float)d->low / 256.0f, gm = (float)d->middle / 256.0f, gh = (float)d->high / 256.0f;
    const float fl = d->fl, fh = d->fh;
    for (int c = 0; c < m->output_channels && c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (!in) {
            memset(out, 0, (size_t)n * sizeof(float));
            continue;
        }
        in += off;
        float* l = d->l[c];
        float* h = d->h[c];
        float* s = d->s[c];
        for (int i = 0; i < n; i++) {
            float x = in[i];
            l[0] += fl * (x - l[0]);
            l[1] += fl * (l[0] - l[1]);
            l[2] += fl * (l[1] - l[2]);
            l[3] += fl * (l[2] - l[3]);
            h[0] += fh * (x - h[0]);
            h[1] += fh * (h[0] - h[1]);
            h[2] += fh * (h[1] - h[2]);
            h[3] += fh * (h[2] - h[3]);
            float lo = l[3];
            float hi = s[2] - h[3];
            float mid = s[2] - (lo + hi);
            out[i] = lo * gl + mid * gm + hi * gh;
            s[2] = s[1];
            s[1] = s[0];
            s[0] = x;
        }
        // NaN or infinity in the input would stay in the poles for good.
        if (psynth_nonfinite(l, 4) || psynth_nonfinite(h, 4) || psynth_nonfinite(s, 3)) {
            memset(l, 0, sizeof(d->l[c]));
            memset(h, 0, sizeof(d->h[c]));
            memset(s, 0, sizeof(d->s[c]));
            psynth_clear_nonfinite(out, n);
        }
    }
    return 1;
}

static const psynth_ctl_decl eq_ctls[] = {
    {.name = 147, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(eq_data, low)},
    {.name = 148, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(eq_data, middle)},
    {.name = 149, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(eq_data, high)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .field = offsetof(eq_data, channels)},
};

static const psynth_module_type eq_type = {
    .name = "EQ",
    .info = "3Band Equalizer",
    .info_ru = "3-полосный эквалайзер",
    .color = "#7FFDFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(eq_data),
    PSYNTH_CTLS(eq_ctls),
};

int64_t psynth_eq(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&eq_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    eq_data* d = m ? (eq_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            d->fl = eq_coef(1000.0, rate);
            d->fh = eq_coef(5000.0, rate);
            d->tail = 4 * rate;
            eq_clear(d);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            eq_clear(d);
            return 1;
        case PSYNTH_CMD_RENDER:
            return eq_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
