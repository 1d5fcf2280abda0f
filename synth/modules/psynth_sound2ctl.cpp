// The "Sound2Ctl" module type: turns the level of its input into values
// of one controller of the first linked module, at a control rate, scaled,
// mapped into a range and smoothed.
#include <cstddef>
#include <cmath>

#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Measures an audio input in steps of a control rate and sends the result as controller events to
// a linked module. s2c_render cuts the block into pieces that end on step borders and gathers
// samples, s2c_step_end turns them into a scaled and smoothed value, and s2c_send queues the
// event. The step position, the sum and the last value live in s2c_data, so a step may span
// several blocks. Two option bytes are kept in chunk 0 of the module, and one of them restricts
// sending to changed values.
enum {
    S2C_CTL_RATE,
    S2C_CTL_CHANNELS,
    S2C_CTL_ABSOLUTE,
    S2C_CTL_GAIN,
    S2C_CTL_SMOOTH,
    S2C_CTL_MODE,
    S2C_CTL_MIN,
    S2C_CTL_MAX,
    S2C_CTL_OUT,
};
// The option numbers lie beyond the controller table. S2C_NONE is outside the range 0 to 32768 of
// real values, so it can mark that there is no last value yet.
enum { S2C_OPT_STORED = 126, S2C_OPT_CHANGES = 125, S2C_NONE = 65536 };

struct s2c_data {
    int32_t rate;
    int32_t channels;
    int32_t absolute;
    int32_t gain;
    int32_t smooth;
    int32_t mode;
    int32_t out_min;
    int32_t out_max;
    int32_t out_ctl;
    // Position within the current step in 1/256 of a frame.
    int32_t step_pos;
    float sum;
    int32_t count;
    // Set when the next piece starts a new step, where the mode without averaging picks its one
    // sample.
    uint8_t take;
    psynth_event out;
    int32_t last;
    int32_t silent_frames;
    int32_t silence_limit;
    uint8_t* opts;
};

// Gives the option bytes, or null if the chunk is absent or shorter than the two bytes its callers
// index.
static uint8_t* s2c_opts(uint32_t mn, psynth_net* net) {
    size_t size = 0;
    uint8_t* c = (uint8_t*)psynth_get_chunk(mn, 0, net);
    if (!c || psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0 || size < 2) return nullptr;
    return c;
}

static void s2c_send(uint32_t mn, s2c_data* d, int32_t value, int32_t offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    for (int32_t i = 0; m && m->output_links && i < m->output_links_num; i++) {
        const int32_t dst = m->output_links[i];
        // Negative links and links to absent modules are passed over; the first usable one gets
        // the event and ends the search.
        if (dst < 0 || !psynth_get_module((uint32_t)dst, net)) continue;
        d->out.offset = offset;
        // The setting counts from 1 and the event from 0, so 5 addresses controller 4. Zero means
        // off and is stopped in s2c_render.
        d->out.note.ctl = (uint16_t)(psynth_fx_clamp(d->out_ctl, 1, 255) - 1);
        d->out.note.value = (uint16_t)value;
        psynth_add_event((uint32_t)dst, &d->out, net);
        return;
    }
}

static void s2c_step_end(uint32_t mn, s2c_data* d, int32_t offset, bool changes_only, psynth_net* net) {
    // With averaging the sum is divided by its sample count; otherwise it holds a single sample.
    float x = d->count > 0 && d->mode ? d->sum / (float)d->count : d->sum;
    const int32_t gain = psynth_fx_clamp(d->gain, 0, 1024);
    // 256 is unity gain, so 512 doubles the level.
    if (gain != 256) x = x * (float)gain * 0.00390625f;
    const double xd = (double)x * 32768.0;
    // NaN becomes 0 and large values are limited first, because converting a float outside the
    // integer range is undefined.
    int64_t u = !(xd == xd)           ? 0
                : xd >= 2147483647.0  ? INT32_MAX
                : xd <= -2147483648.0 ? INT32_MIN
                                      : (int64_t)xd;
    int64_t v;
    if (d->absolute)
        v = u < 32768 ? u : 32768;
    else
        v = ((u < -32768 ? -32768 : u > 32768 ? 32768 : u) + 32768) >> 1;
    // The limits may be reversed: with out_min 3000 and out_max 1000, a half-scale v of 16384
    // gives 2000 and louder input gives lower values.
    const int64_t lo = psynth_fx_clamp(d->out_min, 0, 32768), hi = psynth_fx_clamp(d->out_max, 0, 32768);
    const int32_t mapped = (int32_t)(lo + (hi - lo) * v / 32768);
    if (d->last == S2C_NONE && mapped == 0) {
        d->last = 0;
        if (!changes_only) s2c_send(mn, d, 0, offset, net);
        return;
    }
    int32_t c;
    if (d->last == S2C_NONE) {
        // The first value after a reset is used as it is, since the marker in last must not enter
        // the smoothing.
        c = mapped;
    } else {
        // Capped at 255 although the controller reaches 256, so the new value keeps at least 1/256
        // of the weight. With 128, going from 0 to 1000 gives 500, 750, 875.
        const int32_t s = psynth_fx_clamp(d->smooth, 0, 255);
        c = (s * d->last + mapped * (256 - s)) / 256;
    }
    if (changes_only && c == d->last) return;
    d->last = c;
    // A sent value restarts the silence count, so while smoothing still moves the value, rendering
    // in silence goes on.
    d->silent_frames = 0;
    s2c_send(mn, d, psynth_fx_clamp(c, 0, 32768), offset, net);
}

static void s2c_render(uint32_t mn, s2c_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (psynth_fx_clamp(d->out_ctl, 0, 255) == 0 || (m->render_state & PSYNTH_RT_MUTED)) return;
    // Nonzero means stereo here, the reverse of the Smooth module.
    const int want = d->channels ? 2 : 1;
    if (m->input_channels != want) {
        psynth_set_number_of_inputs(want, mn, net);
        m = psynth_get_module(mn, net);
    }
    const uint8_t* opts = s2c_opts(mn, net);
    const bool changes_only = opts && opts[1];
    const int o = m->offset, n = m->frames;
    float* in0 = m->in_bufs[0];
    if (!in0) return;
    if (!psynth_fx_inputs_silent(m)) {
        d->silent_frames = 0;
        // The mix is written back into the first input buffer, which the loops below read. It
        // comes before the absolute value, so opposite channels cancel out: 0.5 and -0.5 give 0.
        if (want == 2 && m->in_bufs[1])
            for (int i = o; i < o + n; i++) in0[i] = (in0[i] + m->in_bufs[1][i]) * 0.5f;
        if (d->absolute)
            for (int i = o; i < o + n; i++) in0[i] = std::fabs(in0[i]);
    } else if (d->silent_frames < d->silence_limit) {
        d->silent_frames += n;
    } else if (changes_only) {
        // After a long enough silence without a new value there is nothing left to report. Without
        // the changes option, the steps go on and keep sending.
        return;
    }
    // Step length in 1/256 of a frame: 44100 Hz at a rate of 50 gives 225792, which is 882 frames.
    int32_t step = (int32_t)((int64_t)net->sampling_freq * 256 / psynth_fx_clamp(d->rate, 1, 32768));
    if (step < 1) step = 1;
    // The rate may have been raised since the last block, leaving the position past the end of the
    // shorter step.
    if (d->step_pos < 0 || d->step_pos >= step) d->step_pos = 0;
    int pos = 0;
    while (pos < n) {
        // Rounded up to whole frames, so a piece reaches the step border unless the block ends
        // first.
        int piece = (step - d->step_pos + 255) / 256;
        if (piece > n - pos) piece = n - pos;
        if (piece < 1) piece = 1;
        if (d->mode) {
            for (int i = 0; i < piece; i++) d->sum += in0[o + pos + i];
            d->count += piece;
        } else if (d->take) {
            // Overwrites instead of adding, so this mode needs no reset of the sum after a step.
            d->sum = in0[o + pos];
        }
        pos += piece;
        d->step_pos += piece * 256;
        d->take = d->step_pos >= step;
        if (d->step_pos >= step) {
            // The event is placed on the last frame of the step.
            s2c_step_end(mn, d, o + (pos > 0 ? pos - 1 : 0), changes_only, net);
            // The remainder is carried over to keep the average rate. With a step of 344, the
            // first one takes 2 frames and leaves 168, so the next takes 1.
            d->step_pos %= step;
            if (d->mode) d->sum = 0;
            d->count = 0;
        }
    }
}

// With the default limits of 0 and 32768 the level passes unchanged. The output controller
// defaults to 0, so nothing is sent until one is chosen.
static const psynth_ctl_decl s2c_ctls[] = {
    {.name = 318,
     .label = 61,
     .min = 1,
     .max = 32768,
     .def = 50,
     .normal = 50,
     .attr = 2,
     .field = offsetof(s2c_data, rate)},
    {.name = 98,
     .label = 2,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(s2c_data, channels)},
    {.name = 135,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(s2c_data, absolute)},
    {.name = 122, .min = 0, .max = 1024, .def = 256, .normal = 256, .field = offsetof(s2c_data, gain)},
    {.name = 79, .min = 0, .max = 256, .def = 128, .field = offsetof(s2c_data, smooth)},
    {.name = 91,
     .label_str = "LQ;HQ",
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(s2c_data, mode)},
    {.name = 389, .min = 0, .max = 32768, .def = 0, .group = 1, .field = offsetof(s2c_data, out_min)},
    {.name = 390, .min = 0, .max = 32768, .def = 32768, .group = 1, .field = offsetof(s2c_data, out_max)},
    {.name = 392,
     .min = 0,
     .max = 255,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(s2c_data, out_ctl)},
};

// Declares inputs but no outputs, as the results leave as events.
static const psynth_module_type s2c_type = {
    .name = "Sound2Ctl",
    .info =
        "Sound2Ctl converts the audio signal to the numeric value of any selected controller.\n"
        "Ways to disable this module:\n 1) mute it;\n 2) set OUT Controller to 0.",
    .info_ru =
        "Sound2Ctl конвертирует звук в цифровое значение контроллера. Для временного отключения "
        "данного модуля нажмите кнопку Mute (M) или установите контроллер Вых.контроллер в ноль.",
    .color = "#FFFFFF",
    .inputs = 2,
    .flags = 0x60010,
    .data_size = sizeof(s2c_data),
    PSYNTH_CTLS(s2c_ctls),
};

int64_t psynth_sound2ctl(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&s2c_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    s2c_data* d = m ? (s2c_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->step_pos = 0;
            d->sum = 0;
            d->count = 0;
            d->take = 1;
            // A reusable event: s2c_send fills in just the offset, the controller and the value.
            d->out = psynth_event{};
            d->out.command = PSYNTH_CMD_SET_CTL;
            d->last = S2C_NONE;
            // Two seconds, counted in frames.
            d->silence_limit = net->sampling_freq * 2;
            return 1;
        case PSYNTH_CMD_SETUP_DONE: {
            uint8_t created = 0;
            uint8_t* c = (uint8_t*)psynth_resize_chunk(mn, 0, 2, &created, 0, net);
            // The changes option is switched on for a newly made chunk alone, so a choice already
            // stored is kept.
            if (c && created && net->base_version >= 0x1090600) c[1] = 1;
            d->opts = c;
            return 1;
        }
        case PSYNTH_CMD_CLEAN:
            d->step_pos = 0;
            d->sum = 0;
            d->count = 0;
            d->take = 1;
            // Makes the next value start afresh instead of gliding from the old one.
            d->last = S2C_NONE;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            // Wakes a render that has stopped in silence, so that new settings can take effect on
            // the value.
            d->silent_frames = 0;
            if (e->note.ctl == S2C_OPT_STORED || e->note.ctl == S2C_OPT_CHANGES) {
                uint8_t* o = s2c_opts(mn, net);
                if (o) o[e->note.ctl == S2C_OPT_STORED ? 0 : 1] = e->note.value != 0;
                return 1;
            }
            if (e->note.ctl == S2C_CTL_ABSOLUTE) {
                d->absolute = e->note.value != 0;
                // Signed and absolute samples must not be mixed in one average, so the step's data
                // is thrown away.
                d->sum = 0;
                d->count = 0;
                d->take = 1;
                return 1;
            }
            return 0;
        case PSYNTH_CMD_RENDER:
            s2c_render(mn, d, net);
            return 0;
        case PSYNTH_CMD_CLOSE:
            d->opts = nullptr;
            return 1;
        default:
            return 0;
    }
}
