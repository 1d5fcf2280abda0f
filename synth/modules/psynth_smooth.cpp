// The "Smooth" module type: follows its input with a limited speed of
// change, as a linear slew limiter or a one-pole low-pass, with separate
// rise and fall speeds.
#include <cstddef>
#include <cmath>

#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Limits how fast a signal may move from frame to frame, with one speed for rising and one for
// falling. Controller changes go through smooth_coefs, which turns the speeds into per-frame
// coefficients, and smooth_render applies those to the input. The last output of a channel is kept
// in the state between blocks, so a block continues where the previous one ended. A new channel
// setting is put off through the setup flag until the next render. The coefficients must exist
// before the first render, which the SETUP_DONE command sees to.
enum { SM_CTL_RISE, SM_CTL_FALL, SM_CTL_FALL_EQ, SM_CTL_SCALE, SM_CTL_MODE, SM_CTL_CHANNELS };

struct smooth_data {
    int32_t rise;
    int32_t fall;
    int32_t fall_eq;
    int32_t scale;
    int32_t channels;
    int32_t mode;
    float state[2];
    float coef[2];
    // Pending work for smooth_setup: bit 0 asks for a check of the channel counts. A nonzero value
    // makes the next render run it.
    int32_t setup;
    uint8_t idle;
};

static void smooth_setup(uint32_t mn, smooth_data* d, psynth_net* net) {
    if (d->setup & 1) {
        // Zero means stereo here and nonzero means mono.
        int want = d->channels ? 1 : 2;
        psynth_module* m = psynth_get_module(mn, net);
        if (m && m->output_channels != want) {
            psynth_set_number_of_outputs(want, mn, net);
            psynth_set_number_of_inputs(want, mn, net);
            // The history is dropped when the count really changes; with an equal count the sound
            // goes on without a jump.
            d->state[0] = d->state[1] = 0.0f;
        }
    }
    d->setup = 0;
}

static void smooth_coefs(smooth_data* d, psynth_net* net) {
    float rise = (float)d->rise;
    // Equal fall copies the unscaled rise, so the scale below is applied once to both and they
    // stay equal.
    float fall = (float)(d->fall_eq ? d->rise : d->fall);
    if (d->scale != 100) {
        rise = rise * (float)d->scale / 100.0f;
        fall = fall * (float)d->scale / 100.0f;
    }
    const float rate = (float)psynth_rate(net);
    if (d->mode == 0) {
        // Linear mode: the speed is an amplitude change per second. A rise of 5000 at 44100 Hz
        // gives about 0.113 per frame, so going from 0 to 1 takes 9 frames.
        d->coef[0] = rise / rate;
        d->coef[1] = fall / rate;
    } else if (d->mode == 1) {
        // Low-pass mode: the speed acts as a cutoff in Hz, and a higher one gives a smaller
        // coefficient and a quicker response. Speed 0 gives 1, which holds the output still.
        d->coef[0] = std::exp(rise / rate * -6.2831855f);
        d->coef[1] = std::exp(fall / rate * -6.2831855f);
    }
}

static int smooth_render(uint32_t mn, smooth_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (d->setup) {
        smooth_setup(mn, d, net);
        // Taken again because the setup may have changed the channel count that is read from it
        // below.
        m = psynth_get_module(mn, net);
    }
    const bool input = !psynth_fx_inputs_silent(m);
    if (!input && d->idle) return 0;
    d->idle = 0;
    // The state array has room for two channels, so a larger count must not get through.
    const int chans = m->output_channels < 2 ? m->output_channels : 2;
    if (chans < 1 || (d->mode != 0 && d->mode != 1)) return 1;
    const int off = m->offset, n = m->frames;
    const float cr = d->coef[0], cf = d->coef[1];
    for (int c = 0; c < chans; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        float l = d->state[c];
        if (input && in) {
            in += off;
            for (int i = 0; i < n; i++) {
                float x = in[i];
                if (d->mode == 0) {
                    // min and max stop the step at the target instead of overshooting: from 0
                    // towards 1 with cr = 0.4 the output is 0.4, 0.8, 1.
                    l = l < x ? std::min(x, l + cr) : std::max(x, l - cf);
                } else {
                    float k = l < x ? cr : cf;
                    // With k = 0.5 and a jump from 0 to 1 the output is 0.5, 0.75, 0.875: k is the
                    // share of the old value that is kept.
                    l = l * k + (1 - k) * x;
                }
                out[i] = l;
            }
        } else {
            // No input for this channel counts as a target of zero. A negative state has to rise,
            // so it uses cr, and a positive one uses cf.
            for (int i = 0; i < n; i++) {
                if (d->mode == 0) {
                    if (l < 0) {
                        l += cr;
                        if (l > 0) l = 0;
                    } else {
                        l -= cf;
                        if (l < 0) l = 0;
                    }
                } else {
                    l = l < 0 ? l * cr : l * cf;
                }
                out[i] = l;
            }
            if (std::fabs(l) <= 9.536743e-7f) d->idle = 1;
        }
        // NaN or infinity in the input would stay in the state for good.
        if (!std::isfinite(l)) {
            l = 0.0f;
            // out was already advanced by the offset, so these n frames are the ones written
            // above.
            psynth_clear_nonfinite(out, n);
        }
        d->state[c] = l;
    }
    return 1;
}

// Kept in the order of the SM_CTL numbers that psynth_smooth compares with. The struct has
// channels before mode, which does no harm because fields are found by offset.
static const psynth_ctl_decl sm_ctls[] = {
    {.name = 485, .min = 0, .max = 32768, .def = 5000, .attr = 2, .field = offsetof(smooth_data, rise)},
    {.name = 486, .min = 0, .max = 32768, .def = 5000, .attr = 2, .field = offsetof(smooth_data, fall)},
    {.name = 487,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(smooth_data, fall_eq)},
    {.name = 276,
     .label_str = "%",
     .min = 0,
     .max = 400,
     .def = 100,
     .normal = 100,
     .field = offsetof(smooth_data, scale)},
    {.name = 91,
     .label = 55,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(smooth_data, mode)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(smooth_data, channels)},
};

static const psynth_module_type sm_type = {
    .name = "Smooth",
    .info =
        "The Smooth module attempts to follow the waveform of the incoming signal, smoothing "
        "out sharp changes in accordance with the Rise and Fall parameters",
    .info_ru =
        "Модуль Smooth пытается повторить волну входящего сигнала, сглаживая резкие перепады "
        "в соответствии с параметрами ПОДЪЕМ и СПАД",
    .color = "#C07FFF",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT,
    .data_size = sizeof(smooth_data),
    PSYNTH_CTLS(sm_ctls),
};

int64_t psynth_smooth(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Type queries are answered before the module lookup, so they need no valid module number.
    if (psynth_is_type_query(e)) return psynth_type_answer(&sm_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    smooth_data* d = m ? (smooth_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            // Sets every bit, bit 0 included, so the channel counts are checked at the first
            // setup.
            d->setup = -1;
            d->idle = 1;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            // Clamping comes first because smooth_coefs uses the fields without range checks of
            // its own.
            psynth_fx_clamp_ctls(m);
            smooth_setup(mn, d, net);
            smooth_coefs(d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            d->state[0] = d->state[1] = 0.0f;
            d->idle = 1;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Relies on the enum order: everything up to the mode feeds the coefficients. The
            // value must be stored before they are computed again.
            if (e->note.ctl <= SM_CTL_MODE) {
                psynth_apply_ctl_value(m, e);
                smooth_coefs(d, net);
                return 1;
            }
            // The field is not written here; the next render reads it in smooth_setup.
            if (e->note.ctl == SM_CTL_CHANNELS) d->setup |= 1;
            return 0;
        case PSYNTH_CMD_RENDER:
            return smooth_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
