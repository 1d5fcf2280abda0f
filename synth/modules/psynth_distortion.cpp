// The "Distortion" module type: bit-depth reduction, sample and hold,
// eleven waveshaping curves driven by Power, volume and multiplicative noise.
#include <cstddef>
#include "base/stime.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

#include <cmath>

// Older projects divide by a gain a hair below 256.
#define DIST_VERSION_GAIN 0x02010002u

// Values of the type controller, so the order must match its range of 0 to 10 and the cases of
// dist_curve.
enum {
    DIST_CLIP,
    DIST_FOLD,
    DIST_FOLD2,
    DIST_FOLD3,
    DIST_OVERFLOW,
    DIST_OVERFLOW2,
    DIST_SAT_FOLD,
    DIST_SAT_FOLD_SIN,
    DIST_SAT3,
    DIST_SAT4,
    DIST_SAT5,
};

struct dist_data {
    int32_t volume;
    int32_t type;
    int32_t power;
    int32_t bits;
    int32_t freq;
    int32_t noise;
    uint32_t seed;
    // Position in the hold cycle; it wraps at 2^32, and each wrap takes a new sample.
    uint32_t phase;
    // Last sample taken for each channel, kept between blocks so that a hold can span them.
    float held[2];
    uint8_t first_hold;
};

// Shapes one sample. g is the threshold and h about 256 / g, so x * h / 256 brings the threshold
// back to full level. The SAT curves ignore both and use s to blend the shaped sample with the
// plain one.
static inline float dist_curve(int type, float x, float g, float h, float s) {
    const float u = x * h / 256.0f;
    switch (type) {
        case DIST_CLIP:
            // At power 128, g is 0.5 and h is 512: 0.8 is cut to 0.5 and leaves as 1.0, while 0.25
            // leaves as 0.5.
            if (x > g) x = g;
            if (x < -g) x = -g;
            return x * h / 256.0f;
        case DIST_FOLD:
            // Peaks are mirrored at the threshold: with g = 0.5, 0.8 becomes 0.2 and leaves as
            // 0.4. Larger input may still lie outside after mirroring, hence the clipping that
            // follows.
            if (x > g) x = 2 * g - x;
            if (x < -g) x = -x - 2 * g;
            if (x > g) x = g;
            if (x < -g) x = -g;
            return x * h / 256.0f;
        case DIST_FOLD2: {
            float a = std::fabs(u);
            if (a > 1) {
                int64_t k = (int64_t)a;
                // The magnitude runs up and down between 0 and 1 for as long as it grows: 1.3
                // gives 0.7 and 2.3 gives 0.3. The sign is put back afterwards.
                a = (k & 1) ? 1 + (float)k - a : a - (float)k;
            }
            return u < 0 ? -a : a;
        }
        case DIST_FOLD3: {
            float a = std::fabs(1 + u);
            if (a > 1) {
                // k counts whole spans of 2, and odd spans run backwards. For u = 1.5, a is 2.5, k
                // is 1 and b is 0.5, so the result is 1.5 - 1 = 0.5.
                int64_t k = (int64_t)((float)(int64_t)a * 0.5f);
                float b = a - 2 * (float)k;
                a = (k & 1) ? 2 - b : b;
            }
            return a - 1;
        }
        case DIST_OVERFLOW: {
            float a = std::fabs(1 + u);
            // Wraps instead of mirroring: u = 1.5 gives 2.5 - 2 - 1 = -0.5.
            return a - 2 * (float)(int64_t)((float)(int64_t)a * 0.5f) - 1;
        }
        case DIST_OVERFLOW2:
            // Wraps like a 16-bit integer and also rounds to its steps. Here -1.5 becomes 0.5,
            // where DIST_OVERFLOW gives -0.5 because of its fabs.
            return (float)((((int64_t)(u * 32768 + 32768)) & 65535) - 32768) / 32768.0f;
        case DIST_SAT_FOLD: {
            float c = x > 2 ? 2 : (x < -2 ? -2 : x);
            // The cubic peaks at 1 for c = 1 and falls to -1 at c = 2; the limit of 2 keeps it
            // from running off beyond that.
            float y = 1.5f * c - 0.5f * c * c * c;
            return s * y + (1 - s) * x;
        }
        case DIST_SAT_FOLD_SIN:
            return s * std::sin(x) + (1 - s) * x;
        case DIST_SAT3: {
            float y;
            if (x > 1)
                y = 1;
            else if (x >= 0) {
                float t = 1 - x;
                // A fourth-power approach to full level: 0.5 gives 1 - 0.0625 = 0.9375.
                y = 1 - t * t * t * t;
            } else if (x >= -1) {
                float t = 1 + x;
                y = -1 + t * t * t * t;
            } else
                y = -1;
            return s * y + (1 - s) * x;
        }
        case DIST_SAT4:
            return s * (2 * x / std::sqrt(4 * x * x + 1)) + (1 - s) * x;
        case DIST_SAT5:
            return s * (4 * x / (1 + std::fabs(4 * x))) + (1 - s) * x;
        default:
            return x;
    }
}

// Inputs beyond float range (from a misbehaving source) must not turn into
// integer overflow in the casts above.
static inline float dist_sane(float x) {
    // The comparison is negated so that NaN, which fails every comparison, also enters this branch
    // and becomes 0.
    if (!(x > -1e6f)) return x != x ? 0.0f : -1e6f;
    return x > 1e6f ? 1e6f : x;
}

static int dist_render(uint32_t mn, dist_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    if (psynth_fx_inputs_silent(m)) return 0;
    const int off = m->offset, n = m->frames;
    const int rate = psynth_rate(net);
    const float V = (float)d->volume / 128.0f;
    // Power 256 would make g zero and h a division by zero; 255 leaves g at 1/256.
    const int P = d->power < 255 ? d->power : 255;
    const float g = (float)(32768 - P * 128) / 32768.0f;
    const float h = (net->base_version < DIST_VERSION_GAIN ? 255.9921875f : 256.0f) / g;
    const float s = (float)d->power / 256.0f;
    // Clears the low bits of a 16-bit sample. With 8 bits, 1000 becomes 768 and -1000 becomes
    // -1024, as masking rounds downwards.
    const int32_t mask = (int32_t)(0xffffffffu << (16 - psynth_fx_clamp(d->bits, 1, 16)));
    // The controller's maximum of 44100 switches sample and hold off.
    const bool hold = d->freq <= 44099;
    uint32_t step = (uint32_t)(((uint64_t)(d->freq > 1 ? d->freq : 1) << 32) / (uint64_t)rate);
    if (step < 1) step = 1;
    const float nz = (float)d->noise / 256.0f;
    uint32_t seed = d->seed;
    for (int c = 0; c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (!in) {
            memset(out, 0, (size_t)n * sizeof(float));
            continue;
        }
        in += off;
        for (int i = 0; i < n; i++) out[i] = dist_sane(in[i]);
        if (d->bits < 16 && d->volume > 0) {
            for (int i = 0; i < n; i++) {
                // Limited before the conversion: from |x| = 65536 on the
                // product no longer fits an int.
                const float f = out[i] * 32768.0f;
                int32_t v = f >= 32767.0f ? 32767 : (f <= -32768.0f ? -32768 : (int32_t)f);
                v &= mask;
                out[i] = (float)v / 32768.0f;
            }
        }
        if (hold && n > 0) {
            if (d->first_hold) {
                d->held[0] = d->held[1] = out[0];
                d->first_hold = 0;
            }
            // A local copy, so that both channels run through the same phases; d->phase moves
            // once, after the loop.
            uint32_t p = d->phase;
            for (int i = 0; i < n; i++) {
                uint32_t np = p + step;
                // A sum smaller than before means the phase wrapped. At 11025 in a 44100 Hz net
                // step is 2^30, so a new sample is taken on every fourth frame and repeated for
                // three.
                if (np < p)
                    d->held[c] = out[i];
                else
                    out[i] = d->held[c];
                p = np;
            }
        }
        if (d->power > 0 && d->volume > 0)
            for (int i = 0; i < n; i++) out[i] = dist_curve(d->type, out[i], g, h, s);
        if (d->volume == 0) {
            memset(out, 0, (size_t)n * sizeof(float));
            continue;
        }
        for (int i = 0; i < n; i++) out[i] *= V;
        if (d->noise > 0) {
            for (int i = 0; i < n; i++) {
                // The noise scales the sample instead of being added to it, so silence stays
                // silent. At full noise the gain moves between 0 and almost 2.
                seed = seed * 1103515245u + 12345u;
                float r = (float)((int32_t)seed >> 16) / 32768.0f;
                out[i] = out[i] + r * nz * out[i];
            }
        }
    }
    d->seed = seed;
    // Unsigned wrap-around makes this one product equal to adding step n times.
    if (hold) d->phase += (uint32_t)n * step;
    // 2 marks a block that was filled with zeros because the volume is 0.
    return d->volume == 0 ? 2 : 1;
}

// With the defaults V is 1 and the bit, hold, curve and noise steps are skipped, so samples within
// the limits of dist_sane pass unchanged.
static const psynth_ctl_decl dist_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 128, .normal = 128, .field = offsetof(dist_data, volume)},
    {.name = 119,
     .label = 39,
     .min = 0,
     .max = 10,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(dist_data, type)},
    {.name = 176, .min = 0, .max = 256, .def = 0, .group = 1, .field = offsetof(dist_data, power)},
    {.name = 177,
     .min = 1,
     .max = 16,
     .def = 16,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(dist_data, bits)},
    {.name = 102,
     .label = 61,
     .min = 0,
     .max = 44100,
     .def = 44100,
     .group = 2,
     .attr = 2,
     .field = offsetof(dist_data, freq)},
    {.name = 118, .min = 0, .max = 256, .def = 0, .group = 3, .field = offsetof(dist_data, noise)},
};

static const psynth_module_type dist_type = {
    .name = "Distortion",
    .info = "This module adds various types of distortion to the sound",
    .info_ru = "Этот модуль вносит разные типы искажений в звук",
    .color = "#7FFF88",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(dist_data),
    PSYNTH_CTLS(dist_ctls),
};

int64_t psynth_distortion(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&dist_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    dist_data* d = m ? (dist_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            // Module number, time and id go into the seed so that several modules don't produce
            // the same noise.
            d->seed = mn * 49157u + (uint32_t)stime_ns() + m->id * 3079u;
            d->phase = 0;
            d->held[0] = d->held[1] = 0;
            d->first_hold = 1;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            d->held[0] = d->held[1] = 0;
            d->first_hold = 1;
            d->phase = 0;
            return 1;
        case PSYNTH_CMD_RENDER:
            return dist_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
