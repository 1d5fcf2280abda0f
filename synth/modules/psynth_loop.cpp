// The "Loop" module type: records a fragment of its input and plays it
// back a number of times (or endlessly), forward or ping-pong, with short
// crossfades at the seams.
#include <cstddef>
#include <cmath>

#include "base/smem.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// From this version the Length range follows the unit; older projects cap
// line/128 loops at a third of a second.
#define LOOP_VERSION_RANGES 0x02010000u

// Writes the input into one buffer per channel during pass 0 and reads it back in the passes after
// it; rep is the pass number and pos the frame inside the pass. The input is also heard while it
// is recorded, so with no repeats the sound goes straight through. Commands mostly note in update
// what has changed, and loop_render calls loop_apply to set the length and grow the buffers before
// using them. After a clean the module stays idle, with its position standing still, until sound
// arrives.
enum {
    LP_CTL_VOLUME,
    LP_CTL_LENGTH,
    LP_CTL_CHANNELS,
    LP_CTL_REPEAT,
    LP_CTL_MODE,
    LP_CTL_UNIT,
    LP_CTL_MAX_BUF,
    LP_CTL_ON_NOTE
};

struct loop_data {
    int32_t volume;
    int32_t length;
    int32_t channels;
    int32_t repeat;
    int32_t mode;
    int32_t unit;
    int32_t max_buf;
    int32_t on_note;
    int32_t rep;
    // Set when playback gives way to recording: the new pass then fades from last, the final
    // sample played, to the live input.
    uint8_t fade_in;
    float last[2];
    float* buf[2];
    // Frames that both buffers are sure to hold; len, the loop in use, is at most this.
    int32_t size;
    int32_t len;
    int32_t pos;
    // Set while the buffers are known to be zeros, which saves CLEAN a second memset.
    uint8_t clean;
    uint8_t silent;
    int32_t tick_len;
    int32_t tpl;
    // Bit 1 asks for a new length, bit 2 for a new channel count. INIT sets them all.
    uint32_t update;
};

// Reads d->unit, so a new unit must be stored before the call.
static void loop_adjust_range(uint32_t mn, loop_data* d, psynth_net* net) {
    if (net->base_version < LOOP_VERSION_RANGES) return;
    psynth_module* m = psynth_get_module(mn, net);
    int32_t max = d->unit == 0 ? 256 : 8192;
    if (m && m->ctls_num > LP_CTL_LENGTH && m->ctls[LP_CTL_LENGTH].max != max) {
        psynth_change_ctl_limits(mn, LP_CTL_LENGTH, -1, max, max, net);
        m->ctl_change_counter++;
    }
}

static void loop_apply(uint32_t mn, loop_data* d, psynth_net* net) {
    if (d->update & 2) psynth_fx_set_channels(mn, d->channels ? 2 : 1, net);
    if (d->update & 1) {
        const int64_t R = psynth_rate(net);
        const int64_t T = d->tick_len, S = d->tpl, D = d->length;
        int64_t v;
        const int u = psynth_fx_clamp(d->unit, 0, 6);
        switch (u) {
            case 0:
                // tick_len is in 1/256 of a frame. With 225792 (882 frames), 6 ticks per line and
                // length 128 the loop is 5292 frames, one whole line.
                v = (T * S * D / 256) / 128;
                if (net->base_version < LOOP_VERSION_RANGES && v > R / 3) v = R / 3;
                break;
            case 1:
            case 2:
            case 3:
                v = (T * S * D / 256) / u;
                // The unit number is also the divisor: whole, half and third lines.
                break;
            case 4:
                v = T * D / 256;
                break;
            case 5:
                v = R * D / 1000;
                break;
            default:
                // Length is a frequency here, and 0 counts as 1 Hz.
                v = D ? R / D : R;
                break;
        }
        const int64_t cap = psynth_fx_clamp(d->max_buf, 1, 240) * R;
        if (v > cap) v = cap;
        if (v < 1) v = 1;
        int32_t L = (int32_t)v;
        // The first allocation fits exactly and later ones grow by whole seconds, so a slowly
        // rising length does not resize each time. The buffers do not shrink.
        if (d->size < L) {
            int64_t size = d->size == 0 ? L : d->size;
            while (size < L) size += R;
            bool ok = true;
            for (int c = 0; c < 2 && ok; c++) {
                float* b = (float*)smem_resize_zero(d->buf[c], (size_t)size * sizeof(float));
                if (b)
                    d->buf[c] = b;
                else
                    ok = false;
            }
            // Raised only after both resizes succeeded, so size holds for both channels even if
            // just one could grow.
            if (ok) d->size = (int32_t)size;
        }
        if (L > d->size) L = d->size;  // out of memory: the loop stays inside what exists
        d->len = L;
        // A shorter loop may have left the position past its end.
        if (d->len > 0 && d->pos >= d->len) d->pos %= d->len;
    }
    d->update = 0;
}

static int loop_render(uint32_t mn, loop_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    if (d->update) {
        loop_apply(mn, d, net);
        m = psynth_get_module(mn, net);
    }
    // Once sound has come in, the loop goes on without further input, since the buffers may still
    // have something to play.
    if (!psynth_fx_inputs_silent(m)) d->silent = 0;
    if (d->silent) return 0;
    const int32_t L = d->len;
    if (!d->buf[0] || !d->buf[1] || L < 1) return 0;
    d->clean = 0;
    const int rate = psynth_rate(net);
    // The crossfade lasts a millisecond, or half the loop if that is shorter. A loop of one frame
    // gives 0, and the pos < h tests then also prevent a division by zero.
    int32_t h = rate / 1000 < L / 2 ? rate / 1000 : L / 2;
    const int off = m->offset, n = m->frames;
    const int r = d->repeat;
    int32_t pos = d->pos, rep = d->rep;
    uint8_t fade = d->fade_in;
    for (int c = 0; c < m->output_channels && c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (in) in += off;
        float* B = d->buf[c];
        // Each channel starts again from the stored state; it is written back once, after the last
        // one.
        pos = d->pos;
        rep = d->rep;
        fade = d->fade_in;
        for (int i = 0; i < n; i++) {
            float y;
            if (rep == 0) {
                const float x = in ? in[i] : 0.0f;
                B[pos] = x;
                y = x;
                if (fade && pos < h) {
                    const int32_t q = 256 * pos / h;
                    y = x * (float)q / 256.0f + d->last[c] * (float)(256 - q) / 256.0f;
                }
            } else if (d->mode == 1) {
                // Odd passes run backwards. Each pass starts on the sample where the one before
                // ended, so this mode needs no crossfade.
                y = (rep & 1) ? B[L - 1 - pos] : B[pos];
            } else {
                y = B[pos];
                // Fades from the end of the loop into its start: with h = 44, frame 22 gives q =
                // 128, an even mix.
                if (pos < h) {
                    const int32_t q = 256 * pos / h;
                    y = B[pos] * (float)q / 256.0f + B[L - 1] * (float)(256 - q) / 256.0f;
                }
            }
            out[i] = y;
            if (++pos >= L) {
                pos = 0;
                fade = 0;
                // With repeat 2, rep runs 0, 1, 2 and returns to 0 to record again. A repeat of
                // 128 stays in playback.
                if (rep < r || r == 128) {
                    rep++;
                } else if (rep > 0) {
                    // The sample heard last: a backward pass ends on B[0], a forward one on B[L -
                    // 1].
                    d->last[c] = (d->mode == 1 && (rep & 1)) ? B[0] : B[L - 1];
                    rep = 0;
                    fade = 1;
                }
            }
        }
        // Applied to the output alone, so a volume change also affects what was recorded before
        // it.
        if (d->volume != 256) {
            const float v = (float)d->volume / 256.0f;
            for (int i = 0; i < n; i++) out[i] *= v;
        }
        // NaN or infinity recorded from the input would repeat with the loop.
        psynth_clear_nonfinite_ring(B, L, d->pos, n);
        // last was copied from the buffer before the line above cleared it, so it needs its own
        // check.
        if (!std::isfinite(d->last[c])) d->last[c] = 0.0f;
    }
    d->pos = pos;
    d->rep = rep;
    d->fade_in = fade;
    // At volume 0 the loop still records and moves on, but reports this with a different result.
    return d->volume == 0 ? 2 : 1;
}

static const psynth_ctl_decl loop_ctls[] = {
    {.name = 80, .min = 0, .max = 256, .def = 256, .field = offsetof(loop_data, volume)},
    {.name = 475, .min = 0, .max = 256, .def = 256, .field = offsetof(loop_data, length)},
    {.name = 98,
     .label = 2,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, channels)},
    {.name = 227,
     .min = 0,
     .max = 128,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, repeat)},
    {.name = 91,
     .label = 31,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, mode)},
    {.name = 476,
     .label = 32,
     .min = 0,
     .max = 6,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, unit)},
    {.name = 477,
     .label = 72,
     .min = 1,
     .max = 240,
     .def = 4,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, max_buf)},
    {.name = 437,
     .label = 33,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(loop_data, on_note)},
};

static const psynth_module_type loop_type = {
    .name = "Loop",
    .info =
        "Tape loop - repeats a fragment of the incoming sound a specified number of times.\n"
        "To reset the loop: either change the \"Repeats\" ctl, or send some note to this "
        "module.",
    .info_ru =
        "Эффект многократного повторения звука.\nДля сброса нужно либо поменять контроллер "
        "\"Повторы\", либо послать модулю какую-нибудь ноту.",
    .color = "#FF7FC5",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 4,
    .data_size = sizeof(loop_data),
    PSYNTH_CTLS(loop_ctls),
};

int64_t psynth_loop(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&loop_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    loop_data* d = m ? (loop_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->clean = d->silent = 1;
            d->update = ~0u;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            // The unit selects the length range, the range has to be in place before the
            // controllers are clamped, and loop_apply then works from the clamped values.
            d->unit = psynth_fx_clamp(d->unit, 0, 6);
            loop_adjust_range(mn, d, net);
            psynth_fx_clamp_ctls(m);
            loop_apply(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            if (!d->clean) {
                for (int c = 0; c < 2; c++)
                    if (d->buf[c]) memset(d->buf[c], 0, (size_t)d->size * sizeof(float));
                d->clean = 1;
            }
            d->pos = 0;
            d->rep = 0;
            d->fade_in = 0;
            d->last[0] = d->last[1] = 0;
            d->silent = 1;
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            d->pos = 0;
            // With on_note at 0 a note starts a new recording; otherwise it restarts the current
            // pass from its first frame.
            if (d->on_note == 0) d->rep = 0;
            return 0;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            switch (e->note.ctl) {
                case LP_CTL_LENGTH:
                case LP_CTL_MAX_BUF:
                    d->update |= 1;
                    return 0;
                case LP_CTL_CHANNELS:
                    d->update |= 2;
                    return 0;
                case LP_CTL_REPEAT:
                    d->pos = 0;
                    d->rep = 0;
                    return 0;
                case LP_CTL_UNIT:
                    // Stored here already because loop_adjust_range reads it.
                    d->unit = e->note.value < 6 ? e->note.value : 6;
                    loop_adjust_range(mn, d, net);
                    d->update |= 1;
                    return 1;
                default:
                    return 0;
            }
        case PSYNTH_CMD_CLEAR_MODULE_BITS:
            d->update |= 2;
            return 0;
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->tpl = e->tempo.speed & 0xff;
            // Units 5 and 6 are milliseconds and hertz, which do not depend on the tempo.
            if (d->unit < 5) d->update |= 1;
            return 1;
        case PSYNTH_CMD_RENDER:
            return loop_render(mn, d, net);
        case PSYNTH_CMD_CLOSE:
            for (int c = 0; c < 2; c++) d->buf[c] = (float*)smem_free(d->buf[c]);
            return 1;
        default:
            return 0;
    }
}
