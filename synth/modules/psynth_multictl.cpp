// The "MultiCtl" module type: one Value passed through a curve, a gain, a
// quantiser and an offset, then mapped into a range per target and sent
// as controller changes to up to 16 linked modules, at once or gliding.
#include <cstddef>
#include <cmath>
#include <cstring>

#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Turns a change of Value into SET_CTL events for the linked modules. At full Response
// psynth_multictl calls mc_send straight away; below that, mc_render moves smooth towards Value in
// timed steps and calls mc_send when its whole part changes. Chunk 0 holds sixteen 32-byte target
// records and chunk 1 the 257-point curve; SETUP_DONE creates or pads both, and mc_send does
// nothing without a full set of records. The glide's state stays in mc_data from one render call
// to the next.
enum { MC_CTL_VALUE, MC_CTL_GAIN, MC_CTL_QUANT, MC_CTL_OFFSET, MC_CTL_RESPONSE, MC_CTL_RATE };
enum { MC_RECORDS = 16, MC_REC_SIZE = 32, MC_MAP_SIZE = MC_RECORDS * MC_REC_SIZE, MC_POINTS = 257 };

struct mc_data {
    int32_t value;
    int32_t gain;
    int32_t quant;
    int32_t offset;
    int32_t response;
    int32_t rate;
    psynth_event out;
    uint8_t* map;
    // Gliding copy of value in the same units; a float, so that moves smaller than 1 can add up.
    float smooth;
    // Time since the last glide step, in 1/256 frames like step_len, so that steps need not be
    // whole frames.
    int32_t step_pos;
    int32_t step_len;
    // Set when Rate changes; the next mc_render then recomputes step_len and begins a new step.
    int32_t stale;
};

static int32_t rd32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A chunk at least size bytes long: created with its defaults when
// missing, a short one (damaged file) grown and padded with them.
static uint8_t* mc_take_chunk(uint32_t mn, uint32_t idx, size_t size, psynth_net* net) {
    size_t have = 0;
    uint8_t* c = (uint8_t*)psynth_get_chunk(mn, idx, net);
    if (c && psynth_get_chunk_info(mn, idx, net, &have, nullptr, nullptr) != 0) have = 0;
    if (c && have >= size) return c;
    if (!c) {
        psynth_new_chunk(mn, idx, size, 0, 0, net);
        c = (uint8_t*)psynth_get_chunk(mn, idx, net);
        have = 0;
    } else {
        c = (uint8_t*)psynth_resize_chunk(mn, idx, size, nullptr, 0, net);
    }
    if (!c) return nullptr;
    if (idx == 0) {
        // A record cut off in the middle is reset as a whole: with 40 bytes present, 40 / 32 = 1,
        // so record 1 and those after it get the full range 0..32768 and field 0, no controller.
        for (size_t k = have / MC_REC_SIZE; k < MC_RECORDS; k++) {
            uint8_t* r = c + k * MC_REC_SIZE;
            memset(r, 0, MC_REC_SIZE);
            const int32_t max = 32768;
            memcpy(r + 4, &max, 4);
        }
    } else {
        for (size_t i = have / 2; i < MC_POINTS; i++) {
            const uint16_t p = (uint16_t)(i < 256 ? i * 128 : 32768);
            memcpy(c + i * 2, &p, 2);
        }
        net->change_counter++;
    }
    return c;
}

static int32_t mc_point(const uint8_t* curve, int i) {
    uint16_t p;
    memcpy(&p, curve + i * 2, 2);
    return p;
}

static int32_t mc_curve(const uint8_t* curve, int32_t v) {
    // The end is answered apart, since interpolating there would read point 257, one past the
    // curve.
    if (v >= 32768) return mc_point(curve, 256);
    if (v < 0) v = 0;
    // 128 values lie between two points: v = 200 gives i = 1 and f = 72, and the straight default
    // yields (56 * 128 + 72 * 256) / 128 = 200.
    const int32_t f = v & 127, i = v >> 7;
    return ((128 - f) * mc_point(curve, i) + f * mc_point(curve, i + 1)) >> 7;
}

// Walks records and links side by side and sends each target its own mapped value. If the curve
// chunk is missing or short, v is used as it is.
static void mc_send(uint32_t mn, mc_data* d, int32_t v, int32_t offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    const uint8_t* map = (const uint8_t*)psynth_get_chunk(mn, 0, net);
    if (!m || !map || !m->output_links) return;
    size_t size = 0;
    if (psynth_get_chunk_info(mn, 0, net, &size, nullptr, nullptr) != 0 || size < MC_MAP_SIZE) return;
    const uint8_t* curve = (const uint8_t*)psynth_get_chunk(mn, 1, net);
    size_t csize = 0;
    if (curve && (psynth_get_chunk_info(mn, 1, net, &csize, nullptr, nullptr) != 0 || csize < MC_POINTS * 2))
        curve = nullptr;
    v = psynth_fx_clamp(v, 0, 32768);
    const int64_t gain = psynth_fx_clamp(d->gain, 0, 1024);
    const int64_t quant = psynth_fx_clamp(d->quant, 0, 32768);
    const int64_t ofs = psynth_fx_clamp(d->offset, 0, 32768);
    int b = 0;
    for (int k = 0; k < MC_RECORDS; k++, b++) {
        const uint8_t* r = map + k * MC_REC_SIZE;
        // A record with byte 12 set stays on the link of the record before it, so several
        // controllers of one module can be driven.
        if (r[12] && b > 0) b--;
        if (b >= m->output_links_num) break;
        const int32_t dst = m->output_links[b];
        // The controller number plus 1, so 0 means none; above 0x10000 the number would not fit
        // the 16-bit ctl.
        const int32_t field = rd32(r + 8);
        if (dst < 0 || !psynth_get_module((uint32_t)dst, net) || field <= 0 || field > 0x10000) continue;
        const int64_t lo = rd32(r), hi = rd32(r + 4);
        int64_t c = v;
        if (curve) {
            // For a range that does not ascend, the curve is read from its other end and flipped.
            // With min 32768, max 0 and the straight curve, v = 8192 gives c = 32768 - 24576 =
            // 8192 and, at neutral gain and offset, an output of 24576.
            if (lo < hi)
                c = mc_curve(curve, v);
            else
                c = 32768 - (v < 1 ? mc_point(curve, 256) : mc_curve(curve, 32768 - v));
        }
        int64_t h = c * gain / 256;
        if (h > 32768) h = 32768;
        if (quant < 32768) {
            // quant counts output levels, one more than the steps between them: with 3 levels, h =
            // 20000 gives 20000 * 2 / 32768 = 1 and becomes 16384. The floor of 2 keeps the
            // divisor l from reaching zero.
            const int64_t l = (quant < 2 ? 2 : quant) - 1;
            h = ((h * l) / 32768 * 32768) / l;
        }
        // Offset is stored 16384 too high, so 16384 moves nothing. The sum can leave 0..32768 and
        // is clamped after.
        int64_t o = lo + ofs + (h * (hi - lo)) / 32768 - 16384;
        o = o < 0 ? 0 : (o > 32768 ? 32768 : o);
        d->out.offset = offset;
        d->out.note.ctl = (uint16_t)(field - 1);
        d->out.note.value = (uint16_t)o;
        psynth_add_event((uint32_t)dst, &d->out, net);
        // Looked up again after each event, so that the next round does not read the links through
        // a pointer from before it.
        m = psynth_get_module(mn, net);
    }
}

// Glide step in 1/256 frames: at 44100 Hz and Rate 150, 44100 * 256 / 150 = 75264, or 294 frames.
// At least 1, as mc_render takes a remainder by it.
static int32_t mc_step_len(const mc_data* d, psynth_net* net) {
    const int32_t l = (int32_t)((int64_t)net->sampling_freq * 256 / psynth_fx_clamp(d->rate, 1, 32768));
    return l < 1 ? 1 : l;
}

static void mc_render(uint32_t mn, mc_data* d, psynth_net* net) {
    if (d->stale) {
        d->step_pos = 0;
        d->stale = 0;
        d->step_len = mc_step_len(d, net);
    }
    psynth_module* m = psynth_get_module(mn, net);
    if (m->render_state & PSYNTH_RT_MUTED) return;
    if (d->response > 999) return;
    // Squared below, so low Response values glide much more slowly: 500 covers a quarter of the
    // remaining way per step, going from 0 towards 32768 by way of 8192 and 14336.
    const float e = (float)psynth_fx_clamp(d->response, 1, 1000) / 1000.0f;
    const float ee = e * e;
    const int o = m->offset, n = m->frames;
    const int32_t step = d->step_len < 1 ? 1 : d->step_len;
    if (d->step_pos < 0 || d->step_pos >= step) d->step_pos = 0;
    int pos = 0;
    while (pos < n) {
        // Frames up to the next step, rounded up. At 44100 Hz and Rate 200 a step is 56448, or
        // 220.5 frames; the remainder kept in step_pos makes pieces of 221 and 220 frames
        // alternate.
        int piece = (step - d->step_pos + 255) / 256;
        if (piece > n - pos) piece = n - pos;
        if (piece < 1) piece = 1;
        pos += piece;
        d->step_pos += piece * 256;
        if (d->step_pos >= step) {
            d->step_pos %= step;
            const int32_t before = (int32_t)d->smooth;
            d->smooth = std::fmaf(1.0f - ee, d->smooth, ee * (float)psynth_fx_clamp(d->value, 0, 32768));
            const int32_t after = (int32_t)d->smooth;
            // Moves that leave the whole part as it was send nothing. The event is placed on the
            // last frame of the piece just counted.
            if (after != before) mc_send(mn, d, after, o + (pos > 0 ? pos - 1 : 0), net);
        }
    }
}

static int64_t mc_curve_io(uint32_t mn, psynth_event* e, bool write, psynth_net* net) {
    if (e->id != 0) return 0;
    uint8_t* c = (uint8_t*)psynth_get_chunk(mn, 1, net);
    size_t size = 0;
    if (c && psynth_get_chunk_info(mn, 1, net, &size, nullptr, nullptr) != 0) size = 0;
    float* a = e->curve.data;
    if (!c || !a || size < MC_POINTS * 2) return 0;
    // The event's offset carries the number of points; zero, negative or too large means all 257.
    int len = e->offset;
    if (len <= 0 || len > MC_POINTS) len = MC_POINTS;
    for (int j = 0; j < len; j++) {
        if (write) {
            float v = a[j] * 32768.0f;
            // Written this way round so that NaN also becomes 0.
            if (!(v > 0)) v = 0;
            if (v > 32768) v = 32768;
            const uint16_t p = (uint16_t)v;
            memcpy(c + j * 2, &p, 2);
        } else {
            a[j] = (float)mc_point(c, j) / 32768.0f;
        }
    }
    return len;
}

static const psynth_ctl_decl mctl_ctls[] = {
    {.name = 124, .min = 0, .max = 32768, .def = 0, .field = offsetof(mc_data, value)},
    {.name = 122, .min = 0, .max = 1024, .def = 256, .normal = 256, .field = offsetof(mc_data, gain)},
    {.name = 121, .label = 64, .min = 0, .max = 32768, .def = 32768, .field = offsetof(mc_data, quant)},
    {.name = 391,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .normal = 16384,
     .show_offset = -16384,
     .field = offsetof(mc_data, offset)},
    {.name = 140, .min = 0, .max = 1000, .def = 1000, .group = 1, .field = offsetof(mc_data, response)},
    {.name = 318,
     .label = 61,
     .min = 1,
     .max = 32768,
     .def = 150,
     .normal = 50,
     .group = 1,
     .attr = 2,
     .field = offsetof(mc_data, rate)},
};

static const psynth_module_type mctl_type = {
    .name = "MultiCtl",
    .info =
        "With MultiCtl you can change the values of multiple controllers (in different modules) "
        "at once. Maximum number of connected controllers - 16.\nFormula: "
        "out=quant(curve(in))+offset",
    .info_ru =
        "MultiCtl позволяет управлять несколькими контроллерами (на разных модулях) "
        "одновременно, изменяя значение всего одного базового контроллера. Макс. кол-во "
        "управляемых контроллеров - 16.\nФормула: out=quant(curve(in))+offset",
    .color = "#DEFF00",
    .flags = 0x60010,
    .data_size = sizeof(mc_data),
    PSYNTH_CTLS(mctl_ctls),
};

int64_t psynth_multictl(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Answered before the module lookup, since a type query needs no instance.
    if (psynth_is_type_query(e)) return psynth_type_answer(&mctl_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    mc_data* d = m ? (mc_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->out = psynth_event{};
            d->out.command = PSYNTH_CMD_SET_CTL;
            d->smooth = (float)d->value;
            d->step_pos = 0;
            d->step_len = mc_step_len(d, net);
            d->stale = 0;
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            d->map = mc_take_chunk(mn, 0, MC_MAP_SIZE, net);
            mc_take_chunk(mn, 1, MC_POINTS * 2, net);
            d->smooth = (float)psynth_fx_clamp(d->value, 0, 32768);
            d->step_len = mc_step_len(d, net);
            return 1;
        case PSYNTH_CMD_CLEAN:
            d->smooth = (float)psynth_fx_clamp(d->value, 0, 32768);
            d->step_pos = 0;
            return 1;
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            if (m->render_state & PSYNTH_RT_MUTED) return 0;
            if (e->note.ctl <= MC_CTL_OFFSET) {
                psynth_apply_ctl_value(m, e);
                // Below full Response nothing is sent here; mc_render brings the new Value out
                // step by step.
                if (d->response > 999) {
                    d->smooth = (float)psynth_fx_clamp(d->value, 0, 32768);
                    mc_send(mn, d, psynth_fx_clamp(d->value, 0, 32768), e->offset, net);
                }
                return 1;
            }
            if (e->note.ctl == MC_CTL_RATE) d->stale++;
            return 0;
        case PSYNTH_CMD_RENDER:
            mc_render(mn, d, net);
            return 0;
        case PSYNTH_CMD_READ_CURVE:
            return mc_curve_io(mn, e, false, net);
        case PSYNTH_CMD_WRITE_CURVE:
            return mc_curve_io(mn, e, true, net);
        case PSYNTH_CMD_CLOSE:
            d->map = nullptr;
            return 1;
        default:
            return 0;
    }
}
