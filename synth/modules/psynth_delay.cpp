// The "Delay" module type: delays its sound and the notes that reach it,
// with left and right lengths in ten units, feedback (optionally negative or
// all-pass) and a feedback of the delayed notes with falling velocity.
#include <cstddef>
#include "base/smem.h"
#include "base/sthread.h"
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Older projects: lengths up to 4 s and plain velocity scaling of notes.
#define DELAY_VERSION_MINUTE 0x02000000u
// From this version the Delay L/R range follows the unit.
#define DELAY_VERSION_RANGES 0x01090202u

// The values are positions in delay_ctls, so both lists must keep the same order:
// delay_adjust_range indexes m->ctls with them and psynth_delay compares them with note.ctl.
// DL_CTL_DELAY_L and DL_CTL_DELAY_R must also stay neighbours, as one loop runs from the first to
// the second.
enum {
    DL_CTL_DRY,
    DL_CTL_WET,
    DL_CTL_DELAY_L,
    DL_CTL_DELAY_R,
    DL_CTL_VOL_L,
    DL_CTL_VOL_R,
    DL_CTL_CHANNELS,
    DL_CTL_INVERSE,
    DL_CTL_UNIT,
    DL_CTL_MUL,
    DL_CTL_FEEDBACK,
    DL_CTL_NEG_FB,
    DL_CTL_ALLPASS,
};

struct delay_event {
    psynth_event evt;  // offset holds the time on the frame clock
    // Share of the note's velocity still left: 256 for a note just received, lowered by
    // delay_events for each repeat.
    uint16_t volume;
};

struct delay_data {
    int32_t dry;
    int32_t wet;
    int32_t delay_l;
    int32_t delay_r;
    int32_t vol_l;
    int32_t vol_r;
    int32_t channels;
    int32_t inverse;
    int32_t unit;
    int32_t mul;
    int32_t feedback;
    int32_t neg_fb;
    int32_t allpass;
    // Delays of the two channels in frames, worked out by delay_apply; len[0] also times the
    // queued notes.
    int32_t len[2];
    // Frames in each of the two buffers. delay_apply may raise it but doesn't lower it, and keeps
    // len[] within it.
    int32_t buf_size;
    float* buf[2];
    // Next frame to write, shared by both channels; their different delays come from the read
    // positions.
    int32_t wpos;
    // 1 while the buffers are known to hold zeros, which lets PSYNTH_CMD_CLEAN skip the memset.
    uint8_t clean;
    delay_event* ring;
    // A power of two, since the indexes wrap with ring_size - 1: 1024 at first, 4096 after one
    // growth.
    uint32_t ring_size;
    uint32_t ring_w;
    // Equal to ring_w when the queue is empty; one slot stays unused so that a full queue looks
    // different.
    uint32_t ring_r;
    // Length of the current run of silent input in frames. Once it reaches buf_size without
    // feedback, the buffers have been overwritten with silence.
    int32_t silence;
    int64_t clock;
    int32_t tick_len;
    int32_t tpl;
    // Work waiting for delay_apply: value 1 for the channel count, value 2 for the lengths.
    uint32_t update;
};

// Room for a burst of notes before the ring must grow; it grows only off
// the render thread.
#define DELAY_RING_START 1024

// Mixes the module number into a note id, so a delayed note differs from its source while the
// later commands of that note still map to the same new id. For id 0 and m 5, k is 0x28000000 |
// 0x5000, and (0 + 160) ^ k gives 0x280050A0.
static int32_t delay_rekey(int32_t id, uint32_t m) {
    uint32_t k = (m << ((m & 3) + 26)) | ((m & 15) << 12);
    return (int32_t)(((uint32_t)id + m * 32) ^ k);
}

// Sets the upper limit of both delay controllers to suit the unit. Projects below
// DELAY_VERSION_RANGES keep the limit of 256 from delay_ctls, so their stored values keep their
// meaning.
static void delay_adjust_range(uint32_t mn, delay_data* d, psynth_net* net) {
    if (net->base_version < DELAY_VERSION_RANGES) return;
    psynth_module* m = psynth_get_module(mn, net);
    if (!m || m->ctls_num <= DL_CTL_DELAY_R) return;
    int32_t max;
    switch (d->unit) {
        case 1:
            max = 4000;
            break;
        case 2:
            max = 8192;
            break;
        case 7:
        case 8:
        case 9:
            max = 32768;
            break;
        default:
            max = 256;
            break;
    }
    for (int c = DL_CTL_DELAY_L; c <= DL_CTL_DELAY_R; c++) {
        // Skipped when nothing changes, so ctl_change_counter moves only for a real change of
        // limits.
        if (m->ctls[c].max == max) continue;
        psynth_change_ctl_limits(mn, (uint32_t)c, -1, max, max, net);
        m->ctl_change_counter++;
    }
}

// Turns a controller value into frames. The products are 64-bit because 96000 * 32768 already
// exceeds an int32_t.
static int64_t delay_length(const delay_data* d, int32_t D, int rate, uint32_t version) {
    const int64_t R = rate, T = d->tick_len;
    int64_t v;
    const int u = psynth_fx_clamp(d->unit, 0, 9);
    switch (u) {
        case 0:
            // At 44100 Hz, D = 128 gives 689 * 128 / 256 = 344 frames.
            v = (R / 64) * D / 256;
            break;
        case 1:
            v = R * D / 1000;
            break;
        case 2:
            // D is a frequency here and the delay its period: 100 at 44100 Hz gives 441 frames.
            // Zero can't be divided by and stands for one second.
            v = D ? R / D : R;
            break;
        case 3:
            v = T * D / 256;
            break;
        case 4:
        case 5:
        case 6:
            // Units 4, 5 and 6 take the whole, a half and a third of tpl ticks. With T = 882, tpl
            // = 6 and D = 128 they give 2646, 1323 and 882 frames.
            v = (T * d->tpl * D / 256) / (u - 3);
            break;
        case 7:
            v = R * D / 44100;
            break;
        case 8:
            v = R * D / 48000;
            break;
        default:
            v = D;
            break;
    }
    v *= psynth_fx_clamp(d->mul, 1, 15);
    // Applied after the multiplier: 4000 ms times 15 at 44100 Hz is 2646000 frames, exactly the 60
    // s limit.
    const int64_t cap = R * (version < DELAY_VERSION_MINUTE ? 4 : 60);
    if (v > cap) v = cap;
    if (v < 1) v = 1;
    return v;
}

// Carries out what the bits of update ask for. It runs at setup and at the start of a render, so
// several controller changes between two blocks cost one recalculation.
static void delay_apply(uint32_t mn, delay_data* d, psynth_net* net) {
    if (d->update & 1) psynth_fx_set_channels(mn, d->channels ? 1 : 2, net);
    if (d->update & 2) {
        const int rate = psynth_rate(net);
        d->len[0] = (int32_t)delay_length(d, d->delay_l, rate, net->base_version);
        d->len[1] = (int32_t)delay_length(d, d->delay_r, rate, net->base_version);
        int32_t size = d->buf_size;
        if (d->len[0] > size) size = d->len[0];
        if (d->len[1] > size) size = d->len[1];
        // Both buffers must reach the new size before buf_size may say so, since the render wraps
        // both channels by it.
        if (size > d->buf_size) {
            float* b0 = (float*)smem_resize_zero(d->buf[0], (size_t)size * sizeof(float));
            if (b0) d->buf[0] = b0;
            float* b1 = b0 ? (float*)smem_resize_zero(d->buf[1], (size_t)size * sizeof(float)) : nullptr;
            if (b1) d->buf[1] = b1;
            if (b0 && b1)
                d->buf_size = size;
            else {
                // Out of memory: keep the lengths inside what exists.
                if (b0) d->buf[0] = (float*)smem_resize(d->buf[0], (size_t)d->buf_size * sizeof(float));
                for (int c = 0; c < 2; c++)
                    if (d->len[c] > d->buf_size) d->len[c] = d->buf_size;
            }
        }
        // delay_render uses wpos as an index before its first wrap test, so it must already lie
        // inside the buffer.
        if (d->wpos >= d->buf_size) d->wpos = 0;
    }
    d->update = 0;
}

// Queues a copy of the event, stamped with its time on the frame clock; delay_events adds the
// delay when it reads the queue, so a changed length also moves notes already waiting.
static void delay_push(delay_data* d, const psynth_event* e, int64_t time, uint16_t volume) {
    if (!d->ring || d->ring_size == 0) return;
    const uint32_t mask = d->ring_size - 1;
    if (((d->ring_w - d->ring_r) & mask) == mask) return;  // full on the render: dropped
    delay_event& q = d->ring[d->ring_w];
    q.evt = *e;
    q.evt.offset = (int32_t)time;
    q.volume = volume;
    d->ring_w = (d->ring_w + 1) & mask;
    // Grows as soon as the last usable slot is taken, so the next push finds room. If memory runs
    // out the old ring stays and later pushes are dropped until slots are free.
    if (((d->ring_w - d->ring_r) & mask) == mask && !sthread_is_realtime()) {
        uint32_t n = d->ring_size * 4;
        delay_event* r = (delay_event*)smem_alloc((size_t)n * sizeof(delay_event));
        if (!r) return;
        uint32_t count = 0;
        // Copied from the oldest event on, which undoes the wrap: the new ring starts at 0 and
        // ends at count.
        for (uint32_t i = d->ring_r; i != d->ring_w; i = (i + 1) & mask) r[count++] = d->ring[i];
        smem_free(d->ring);
        d->ring = r;
        d->ring_size = n;
        d->ring_r = 0;
        d->ring_w = count;
    }
}

static bool delay_note_command(int c) {
    return c == PSYNTH_CMD_NOTE_ON || c == PSYNTH_CMD_SET_PITCH || c == PSYNTH_CMD_SET_VELOCITY ||
           c == PSYNTH_CMD_SET_SAMPLE_OFFSET || c == PSYNTH_CMD_SET_SAMPLE_OFFSET2 ||
           c == PSYNTH_CMD_NOTE_OFF || c == PSYNTH_CMD_ALL_NOTES_OFF;
}

// Sends the queued notes that fall due in this block to the linked modules and queues their
// repeats. delay_render must have moved the clock to the end of the block first.
static void delay_events(uint32_t mn, delay_data* d, psynth_net* net, int n, int off) {
    psynth_module* m = psynth_get_module(mn, net);
    if (m->render_state & PSYNTH_RT_MUTED) {
        // A muted module drops its waiting notes, so they don't burst out when it is unmuted.
        d->ring_r = d->ring_w;
        return;
    }
    if (!d->ring) return;
    const uint32_t mask = d->ring_size - 1;
    const int64_t start = d->clock - n;
    while (d->ring_r != d->ring_w) {
        delay_event q = d->ring[d->ring_r];
        // The stamp is read back as unsigned, so times from 2^31 frames on don't turn negative.
        const int64_t due = (int64_t)(uint32_t)q.evt.offset + d->len[0];
        // The events share one delay, so the first that isn't due yet ends the search.
        if (due >= d->clock) break;
        psynth_event e = q.evt;
        // Position inside the output buffer. With start 512, off 0 and a note stamped 512, a delay
        // of 344 makes it due at 856 and gives offset 344. A time before the block, possible after
        // the delay was shortened, becomes 0.
        int64_t fo = due - start + off;
        e.offset = (int32_t)(fo < 0 ? 0 : fo);
        for (int32_t i = 0; i < m->output_links_num; i++) {
            int32_t to = m->output_links[i];
            psynth_module* r = to >= 0 ? psynth_get_module((uint32_t)to, net) : nullptr;
            if (!r) continue;
            // A fresh copy for each link, because pitch is corrected by the receiver's own tuning
            // and must not add up over the links.
            psynth_event x = e;
            if (x.command == PSYNTH_CMD_NOTE_ON || x.command == PSYNTH_CMD_SET_PITCH)
                x.note.pitch = q.evt.note.pitch - r->finetune - r->relative_note * 256;
            if (x.command == PSYNTH_CMD_NOTE_ON || x.command == PSYNTH_CMD_SET_PITCH ||
                x.command == PSYNTH_CMD_SET_VELOCITY || x.command == PSYNTH_CMD_NOTE_OFF) {
                int64_t v;
                if (net->base_version < DELAY_VERSION_MINUTE)
                    v = (int64_t)q.evt.note.value * q.volume / 256;
                else {
                    // Notes follow the wet level and the left volume. With both at 256 a velocity
                    // of 128 stays 128; with wet at 512 a velocity of 200 would be 400 and is held
                    // at 256.
                    v = (int64_t)q.evt.note.value * q.volume * (d->vol_l * d->wet / 256) / 65536;
                    if (v > 256) v = 256;
                }
                x.note.value = (uint16_t)v;
            }
            psynth_add_event((uint32_t)to, &x, net);
        }
        // The slot is released before the repeat is queued, so even a full ring has room for it.
        d->ring_r = (d->ring_r + 1) & mask;
        if (d->feedback && q.volume) {
            // Full feedback would repeat forever: each repeat loses at least
            // one step of volume.
            int32_t fb = d->feedback < 32767 ? d->feedback : 32767;
            psynth_event again = q.evt;
            again.id = delay_rekey(again.id, mn);
            // Stamped with due and not with the clock, so repeats stay exactly len[0] apart
            // whatever the block size. At feedback 16384 the volume goes 256, 128, 64 and so on; a
            // repeat that reaches 0 is the last.
            delay_push(d, &again, due, (uint16_t)((int32_t)q.volume * fb / 32768));
        }
    }
}

// Notes are handled before the test for silence, so the clock runs on and queued notes leave on
// time even when there is no sound to process.
static int delay_render(uint32_t mn, delay_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    psynth_fx_clamp_ctls(m);
    if (d->update) {
        delay_apply(mn, d, net);
        // Looked up again after delay_apply, which may have changed the channel count used below.
        m = psynth_get_module(mn, net);
    }
    const int off = m->offset, n = m->frames;
    d->clock += n;
    delay_events(mn, d, net, n, off);
    if (!psynth_fx_inputs_silent(m))
        d->silence = 0;
    else if (d->silence < d->buf_size || d->feedback != 0)
        d->silence += n;
    else
        return 0;
    if (!d->buf[0] || !d->buf[1] || d->buf_size < 1) return 0;
    d->clean = 0;
    const int32_t N = d->buf_size;
    const float f = (float)d->feedback / 32768.0f;
    // neg_fb turns the sign of what is fed back, while inverse turns the sign of what is read from
    // the buffer and so reaches both the output and the feedback.
    const float s = d->neg_fb ? -f : f;
    const float r = d->inverse ? -1.0f : 1.0f;
    int32_t w = d->wpos;
    for (int c = 0; c < m->output_channels && c < 2; c++) {
        float* out = m->out_bufs[c];
        const float* in = m->in_bufs[c];
        if (!out) continue;
        out += off;
        if (in) in += off;
        float* B = d->buf[c];
        const int32_t len = psynth_fx_clamp(d->len[c], 1, N);
        const float g = (float)(d->wet * (c ? d->vol_r : d->vol_l) / 256) / 256.0f;
        // Each channel starts from the same stored position, so the two stay in step.
        w = d->wpos;
        int32_t rp = w - len;
        if (rp < 0) rp += N;
        for (int i = 0; i < n; i++) {
            const float x = in ? in[i] : 0.0f;
            // Read before the write below: when len equals N both positions are the same cell,
            // which still holds the frame from N frames ago.
            const float u = B[rp];
            float y;
            if (d->feedback == 0) {
                y = g != 0.0f ? r * g * u : 0.0f;
                B[w] = x;
            } else if (!d->allpass) {
                const float u1 = r * u;
                y = g * u1;
                B[w] = x + s * u1;
            } else {
                const float u1 = r * u;
                // All-pass: the buffer takes the input plus feedback, and the output subtracts
                // part of that again. With s = 0.5, g = 1 and no dry sound, a single 1 comes out
                // as -0.5, then 0.75 and 0.375, one delay apart.
                const float v = x + s * u1;
                y = g * (u1 - s * v);
                B[w] = v;
            }
            if (d->dry == 256)
                y += x;
            else if (d->dry > 0)
                y += x * (float)d->dry / 256.0f;
            out[i] = y;
            if (++w >= N) w = 0;
            if (++rp >= N) rp = 0;
        }
        // NaN or infinity from the input would come back after the delay.
        psynth_clear_nonfinite_ring(B, N, d->wpos, n);
    }
    // Stored only after the loop, since both channels and psynth_clear_nonfinite_ring need the
    // position where this block began.
    d->wpos = w;
    return 1;
}

// The order must match the DL_CTL_ values. The maximum of 256 for the two delays is a starting
// value that delay_adjust_range may replace.
static const psynth_ctl_decl delay_ctls[] = {
    {.name = 136, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(delay_data, dry)},
    {.name = 137, .min = 0, .max = 512, .def = 256, .normal = 256, .field = offsetof(delay_data, wet)},
    {.name = 142, .min = 0, .max = 256, .def = 128, .group = 1, .field = offsetof(delay_data, delay_l)},
    {.name = 143, .min = 0, .max = 256, .def = 160, .group = 1, .field = offsetof(delay_data, delay_r)},
    {.name = 81, .min = 0, .max = 256, .def = 256, .group = 2, .field = offsetof(delay_data, vol_l)},
    {.name = 82, .min = 0, .max = 256, .def = 256, .group = 2, .field = offsetof(delay_data, vol_r)},
    {.name = 98,
     .label = 1,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(delay_data, channels)},
    {.name = 133,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(delay_data, inverse)},
    {.name = 144,
     .label = 9,
     .min = 0,
     .max = 9,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(delay_data, unit)},
    {.name = 145,
     .min = 1,
     .max = 15,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .normal = 1,
     .group = 1,
     .field = offsetof(delay_data, mul)},
    {.name = 138, .min = 0, .max = 32768, .def = 0, .group = 3, .field = offsetof(delay_data, feedback)},
    {.name = 139,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(delay_data, neg_fb)},
    {.name = 281,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(delay_data, allpass)},
};

static const psynth_module_type delay_type = {
    .name = "Delay",
    .info = "This module delays the sound and the incoming events.\nMax delay length = 1 minute.",
    .info_ru = "Delay задерживает звук и звуковые сообщения.\nМакс. длина задержки = 1 мин.",
    .color = "#7FFFDB",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO,
    .flags2 = 6,
    .data_size = sizeof(delay_data),
    PSYNTH_CTLS(delay_ctls),
};

// Handles the module's commands. A type query is answered first because it needs no module, and
// mod_num may then be negative.
int64_t psynth_delay(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&delay_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    delay_data* d = m ? (delay_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    if (delay_note_command(e->command)) {
        psynth_event x = *e;
        // The id changes under bypass too, so a note's later commands match it downstream even if
        // bypass is switched in between.
        x.id = delay_rekey(e->id, mn);
        if (m->flags & PSYNTH_FLAG_BYPASS)
            psynth_send_event_to_outputs(m, &x, net);
        else
            delay_push(d, &x, d->clock, 256);
        return 1;
    }
    switch (e->command) {
        case PSYNTH_CMD_INIT: {
            const int rate = psynth_rate(net);
            // One 64th of a second covers unit 0 at its full range with multiplier 1; longer
            // delays make delay_apply grow the buffers. Rates below 64 still get one frame.
            d->buf_size = rate / 64 > 0 ? rate / 64 : 1;
            for (int c = 0; c < 2; c++)
                d->buf[c] = (float*)smem_resize_zero(nullptr, (size_t)d->buf_size * sizeof(float));
            d->wpos = 0;
            d->clean = 1;
            d->silence = d->buf_size;
            d->ring_size = DELAY_RING_START;
            d->ring = (delay_event*)smem_alloc(d->ring_size * sizeof(delay_event));
            d->update = ~0u;
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            d->unit = psynth_fx_clamp(d->unit, 0, 9);
            // The unit decides the limits, the limits are then used for clamping, and the lengths
            // come from the clamped values, so these calls can't change places.
            delay_adjust_range(mn, d, net);
            psynth_fx_clamp_ctls(m);
            delay_apply(mn, d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            if (!d->clean) {
                for (int c = 0; c < 2; c++)
                    if (d->buf[c]) memset(d->buf[c], 0, (size_t)d->buf_size * sizeof(float));
                d->clean = 1;
            }
            d->wpos = 0;
            // The queue is emptied together with resetting the clock, as old stamps would mean
            // nothing on the new one.
            d->ring_r = d->ring_w = 0;
            d->silence = d->buf_size;
            d->clock = 0;
            return 1;
        case PSYNTH_CMD_RENDER:
            return delay_render(mn, d, net);
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            switch (e->note.ctl) {
                case DL_CTL_DELAY_L:
                case DL_CTL_DELAY_R:
                    d->update |= 2;
                    return 0;
                case DL_CTL_CHANNELS:
                    d->update |= 1;
                    return 0;
                case DL_CTL_UNIT:
                    // Stored here at once, because delay_adjust_range reads d->unit on the next
                    // line.
                    d->unit = e->note.value < 9 ? e->note.value : 9;
                    delay_adjust_range(mn, d, net);
                    d->update |= 2;
                    return 1;
                case DL_CTL_MUL:
                    d->mul = psynth_fx_clamp(e->note.value, 1, 15);
                    d->update |= 2;
                    return 1;
                default:
                    return 0;
            }
        case PSYNTH_CMD_CLEAR_MODULE_BITS:
            d->update |= 1;
            return 0;
        case PSYNTH_CMD_TEMPO:
            d->tick_len = e->tempo.param;
            d->tpl = e->tempo.speed & 0xff;
            // Only units 3 to 6 count in ticks, so a tempo change leaves the other lengths alone.
            if (d->unit >= 3 && d->unit <= 6) d->update |= 2;
            return 1;
        case PSYNTH_CMD_CLOSE:
            for (int c = 0; c < 2; c++) d->buf[c] = (float*)smem_free(d->buf[c]);
            d->ring = (delay_event*)smem_free(d->ring);
            return 1;
        default:
            return 0;
    }
}
