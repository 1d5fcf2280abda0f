// The "DC Blocker" module type: a one-pole, one-zero high-pass near 5 Hz
// that removes a constant offset, with a one-second decaying tail.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

#include <cmath>

// Removes a constant offset from up to two channels by passing on the change of the input plus a
// slowly fading part of the last output. x1 and y1 carry the last input and output from one block
// to the next. While sound arrives the full filter runs; once the inputs fall silent, the tail is
// rendered until silence has counted up to tail frames, and after that nothing is rendered. The
// coefficient and tail length are set at INIT and must exist before dcb_clear runs.
struct dcb_data {
    int32_t channels;
    float a;
    float x1[2];
    float y1[2];
    int32_t silence[2];
    int32_t tail;
};

static void dcb_clear(dcb_data* d) {
    for (int c = 0; c < 2; c++) {
        d->x1[c] = d->y1[c] = 0.0f;
        // Counts the tail as already over, so silent input after a clear renders nothing.
        d->silence[c] = d->tail;
    }
}

static int dcb_render(uint32_t mn, dcb_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    // Fetched again because the channel count may just have changed.
    m = psynth_get_module(mn, net);
    const int off = m->offset, n = m->frames;
    const bool silent = psynth_fx_inputs_silent(m);
    // Channel 0's counter decides for both channels.
    if (silent && d->silence[0] >= d->tail) return 0;
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    const float a = d->a;
    for (int c = 0; c < chans; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (!silent) {
            if (!in) continue;
            in += off;
            d->silence[c] = 0;
            float x1 = d->x1[c], y1 = d->y1[c];
            for (int i = 0; i < n; i++) {
                float x = in[i];
                // A constant input of 1 after a clear gives 1, then a, then a * a, fading towards
                // 0.
                float y = std::fma(y1, a, x - x1);
                y1 = y;
                x1 = x;
                out[i] = y;
            }
            d->x1[c] = x1;
            d->y1[c] = y1;
        } else if (d->silence[c] < d->tail) {
            // Counted in whole blocks, so the tail may run past its limit by part of a block.
            d->silence[c] += n;
            float y1 = d->y1[c];
            // The step from the last input down to zero belongs to the first silent sample only.
            // After a long constant input of 1, that sample is about -1 and the rest fade to 0.
            float sub = d->x1[c];
            for (int i = 0; i < n; i++) {
                float y = a * y1 - sub;
                sub = 0.0f;
                y1 = y;
                out[i] = y;
            }
            d->x1[c] = 0.0f;
            d->y1[c] = y1;
        }
        // NaN or infinity in the input would stay in the state for good.
        if (!std::isfinite(d->x1[c]) || !std::isfinite(d->y1[c])) {
            // The output feeds back, so a bad sample anywhere in the block still shows in the
            // state at its end, and one test per block is enough.
            d->x1[c] = d->y1[c] = 0.0f;
            psynth_clear_nonfinite(out, n);
        }
    }
    return 1;
}

static const psynth_ctl_decl dcb_ctls[] = {
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(dcb_data, channels)},
};

static const psynth_module_type dcb_type = {
    .name = "DC Blocker",
    .info = "DC Blocking Filter",
    .info_ru =
        "Фильтр, убирающий DC смещение сигнала. Применяйте его, если на "
        "осциллографе видите, что центр сигнала явно смещен вверх или вниз.",
    .color = "#FFC77F",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(dcb_data),
    PSYNTH_CTLS(dcb_ctls),
};

int64_t psynth_dc_blocker(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&dcb_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    dcb_data* d = m ? (dcb_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            // The pole lies 2 * pi * 5 / rate below 1; at 44100 Hz a is about 0.99929.
            d->a = (float)(-31.41592653589793 / rate) + 1.0f;
            // One second of frames, by which time the remainder has shrunk by about exp(-31.4).
            d->tail = rate;
            dcb_clear(d);
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            psynth_fx_clamp_ctls(m);
            return 0;
        case PSYNTH_CMD_CLEAN:
            dcb_clear(d);
            return 1;
        case PSYNTH_CMD_RENDER:
            return dcb_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
