// The "Amplifier" module type: volume, balance, DC and bipolar offsets,
// absolute value, inversion and stereo width, in that order.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Renders each block from the controllers and the input alone, with no state kept between blocks.
// The controllers are clamped first, then each output goes through gain, DC offset, bipolar
// offset, absolute value and inversion in place. Stereo width runs after that loop because it
// needs both finished channels. The order is audible: absolute value before inversion gives a
// signal that stays at or below zero.
enum {
    AMP_CTL_VOLUME,
    AMP_CTL_BALANCE,
    AMP_CTL_DC,
    AMP_CTL_INVERSE,
    AMP_CTL_WIDTH,
    AMP_CTL_ABSOLUTE,
    AMP_CTL_FINE,
    AMP_CTL_GAIN,
    AMP_CTL_BIPOLAR_DC,
};

struct amp_data {
    int32_t volume;
    int32_t balance;
    int32_t dc;
    int32_t inverse;
    int32_t width;
    int32_t absolute;
    int32_t fine;
    int32_t gain;
    int32_t bipolar_dc;
};

static int amp_render(uint32_t mn, amp_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    const int off = m->offset, n = m->frames;
    // A silent input isn't enough to skip the block, because both offsets can make a signal out of
    // zeros. A bipolar offset at or below its centre can't: it pulls values towards zero and stops
    // there.
    const bool silent = psynth_fx_inputs_silent(m) || d->volume == 0 || d->fine == 0 || d->gain == 0;
    if (silent && d->dc == 128 && d->bipolar_dc <= 16384) return 0;
    int vol[2];
    // Balance only lowers one side. With volume 256, balance 64 gives 256 left and 64 * 256 / 128
    // = 128 right, and balance 192 gives the mirror image.
    if (d->balance < 128) {
        vol[0] = d->volume;
        vol[1] = d->balance * d->volume / 128;
    } else {
        vol[0] = (256 - d->balance) * d->volume / 128;
        vol[1] = d->volume;
    }
    for (int c = 0; c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (in && vol[c] && d->fine && d->gain && !silent) {
            in += off;
            // Unity is volume 256, fine 32768 and gain 1. Gain is a plain factor, so the three
            // together reach 4 * 1 * 5000 = 20000.
            float k = ((float)vol[c] / 256.0f) * ((float)d->fine / 32768.0f) * (float)d->gain;
            if (k == 1.0f)
                memmove(out, in, (size_t)n * sizeof(float));
            else
                for (int i = 0; i < n; i++) out[i] = in[i] * k;
        } else {
            // The offsets below add to what is in the buffer, so it has to start from zeros when
            // nothing is copied in.
            memset(out, 0, (size_t)n * sizeof(float));
        }
        if (d->dc != 128) {
            // 192 gives (192 - 128) / 128 = 0.5; the range is -1 to 1.
            float dc = (float)(d->dc - 128) / 128.0f;
            for (int i = 0; i < n; i++) out[i] += dc;
        }
        if (d->bipolar_dc != 16384) {
            // Positive b moves samples away from zero, negative b moves them towards it. At 8192,
            // b is -0.5: 0.75 becomes 0.25, -0.75 becomes -0.25, and 0.3 stops at 0 instead of
            // changing sign. Zero counts as positive, so with b at 0.5 silence becomes 0.5.
            float b = (float)(d->bipolar_dc - 16384) / 16384.0f;
            for (int i = 0; i < n; i++) {
                float x = out[i];
                if (x >= 0) {
                    x += b;
                    if (x < 0) x = 0;
                } else {
                    x -= b;
                    if (x > 0) x = 0;
                }
                out[i] = x;
            }
        }
        if (d->absolute)
            for (int i = 0; i < n; i++)
                if (out[i] < 0) out[i] = -out[i];
        if (d->inverse)
            for (int i = 0; i < n; i++) out[i] = -out[i];
    }
    if (d->width != 128 && m->out_bufs[0] && m->out_bufs[1]) {
        float* l = m->out_bufs[0] + off;
        float* r = m->out_bufs[1] + off;
        const float w = (float)d->width / 128.0f;
        const float mw = (float)(128 - d->width) / 128.0f;
        for (int i = 0; i < n; i++) {
            // Width 0 leaves the average in both channels, 128 changes nothing and 256 doubles the
            // difference: 1 and 0 become 1.5 and -0.5. The average has to be taken before l[i] is
            // overwritten.
            float mid = (l[i] + r[i]) * 0.5f * mw;
            l[i] = l[i] * w + mid;
            r[i] = r[i] * w + mid;
        }
    }
    return 1;
}

// The defaults add up to a factor of 1 with both offsets at their centre, so a new module copies
// its input.
static const psynth_ctl_decl amp_ctls[] = {
    {.name = 80, .min = 0, .max = 1024, .def = 256, .normal = 256, .field = offsetof(amp_data, volume)},
    {.name = 86,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .show_offset = -128,
     .field = offsetof(amp_data, balance)},
    {.name = 131,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .group = 1,
     .show_offset = -128,
     .field = offsetof(amp_data, dc)},
    {.name = 133,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .field = offsetof(amp_data, inverse)},
    {.name = 134,
     .min = 0,
     .max = 256,
     .def = 128,
     .normal = 128,
     .group = 1,
     .field = offsetof(amp_data, width)},
    {.name = 135,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .field = offsetof(amp_data, absolute)},
    {.name = 83, .min = 0, .max = 32768, .def = 32768, .field = offsetof(amp_data, fine)},
    {.name = 122, .min = 0, .max = 5000, .def = 1, .normal = 1, .field = offsetof(amp_data, gain)},
    {.name = 132,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .normal = 16384,
     .group = 1,
     .show_offset = -16384,
     .field = offsetof(amp_data, bipolar_dc)},
};

static const psynth_module_type amp_type = {
    .name = "Amplifier",
    .info = "Amplifier\nFormula: out=width(inverse(abs(pan(in*vol)+dc)))",
    .info_ru =
        "Усилитель сигнала с дополнительными возможностями:\n * установка DC смещения;\n"
        " * инверсия сигнала;\n * установка ширины стерео-панорамы.\n"
        "Формула: out=width(inverse(abs(pan(in*vol)+dc)))",
    .color = "#E47FFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(amp_data),
    PSYNTH_CTLS(amp_ctls),
};

int64_t psynth_amplifier(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&amp_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    amp_data* d = m ? (amp_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
        case PSYNTH_CMD_CLOSE:
            return 1;
        case PSYNTH_CMD_RENDER:
            return amp_render(mn, d, net);
        default:
            return 0;
    }
}
