// The "Pitch2Ctl" module type: the pitch of the newest held note becomes a
// controller value of the linked modules, as a frequency in hertz or as a
// position within a note range. Up to 16 held notes are tracked so that
// releasing the newest one returns to the one before.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_held_notes.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"

// The rows of p2c_ctls stand in this order, as do the first seven fields of p2c_data; all three
// have to change together.
enum { P2C_CTL_MODE, P2C_CTL_ON_OFF, P2C_CTL_FIRST, P2C_CTL_RANGE, P2C_CTL_MIN, P2C_CTL_MAX, P2C_CTL_OUT };

// The first seven fields are controller values, bound by offset in p2c_ctls. p2c_send takes
// everything it needs from here except the id and offset of the event that caused it.
struct p2c_data {
    int32_t mode;
    int32_t on_off;
    int32_t first;
    int32_t range;
    int32_t out_min;
    int32_t out_max;
    int32_t out_ctl;
    int32_t mod_num;
    psynth_net* net;
    psynth_held_notes held;  // values: pitches
    psynth_event out;
};

// Hertz of a pitch from the linear table at a quarter of its resolution.
static int64_t p2c_freq(int32_t p) {
    // Pitch falls as frequency rises, and one octave is 3072 units, or 768 table steps. -15363 is
    // the lowest pitch whose q is not negative, because the division truncates towards zero. Pitch
    // 0 gives q = 3840, so entry 0 is shifted right by 5.
    const int32_t q = p / 4 + 3840;
    if (p >= -15363) {
        const int32_t sh = q / 768;
        return sh >= 32 ? 0 : psynth_linear_freq_table[q % 768] >> sh;
    }
    if (p > -46084) {
        // Adding 40 octaves (30720 steps) keeps the remainder and the octave count non-negative.
        // Pitch -15364 gives r = 30719, which is entry 767 shifted left by 1. The last pitch of
        // this branch reaches a shift of 10, where the final return holds the result.
        const int32_t r = q + 30720;
        return (int64_t)psynth_linear_freq_table[r % 768] << (40 - r / 768);
    }
    return (int64_t)psynth_linear_freq_table[0] << 10;
}

static void p2c_send(p2c_data* d, const psynth_event* e) {
    psynth_net* net = d->net;
    psynth_module* m = psynth_get_module((uint32_t)d->mod_num, net);
    // The stored number is one above the target's controller index, so 0 means no controller is
    // chosen and nothing is sent.
    const int32_t ctl = psynth_fx_clamp(d->out_ctl, 0, 255);
    if (!m || (m->render_state & PSYNTH_RT_MUTED) || ctl == 0) return;
    const int64_t l = psynth_fx_clamp(d->out_min, 0, 32768), h = psynth_fx_clamp(d->out_max, 0, 32768);
    // out_min may exceed out_max to invert the response; the sorted pair serves only the final
    // clamp.
    const int64_t lo = l < h ? l : h, hi = l < h ? h : l;
    const bool any = d->held.held != 0;
    // With no note held, on_off 1 sends out_min and 2 sends out_max; with any other value the
    // targets keep what they last received.
    if (!any && d->on_off != 1 && d->on_off != 2) return;
    const int32_t pitch = psynth_held_value(&d->held);
    for (int32_t i = 0; m->output_links && i < m->output_links_num; i++) {
        const int32_t dst = m->output_links[i];
        if (dst < 0 || !psynth_get_module((uint32_t)dst, net)) continue;
        int64_t v;
        if (!any) {
            v = d->on_off == 1 ? l : h;
        } else if (d->mode == 1) {
            // 30720 - pitch rises with the note, 256 units per semitone. With first 60, range 120
            // and full output limits, pitch 7680 gives e2 = 23040 - 15360 = 7680 and v = 32768 *
            // 7680 / 30720 = 8192. The range is at least 1, so the divisor cannot be zero.
            const int64_t e2 = 30720 - (int64_t)pitch - (int64_t)psynth_fx_clamp(d->first, 0, 256) * 256;
            v = l + (h - l) * e2 / ((int64_t)psynth_fx_clamp(d->range, 1, 256) * 256);
        } else {
            const int64_t f = p2c_freq(pitch);
            // The conversion depends on the target's own controller, so it is done per link. The
            // frequency is capped first because the argument is 32 bits wide.
            v = psynth_ctl_to_normal((uint32_t)dst, (uint32_t)(ctl - 1),
                                     (int32_t)(f > INT32_MAX ? INT32_MAX : f), 0, net);
            if (l != 0 || h != 32768) v = l + (h - l) * v / 32768;
        }
        // Notes outside the range land on the nearer limit, which also keeps v within 0 to 32768
        // for the 16-bit event field.
        v = v < lo ? lo : (v > hi ? hi : v);
        d->out = psynth_event{};
        d->out.command = PSYNTH_CMD_SET_CTL;
        d->out.id = e->id;
        d->out.offset = e->offset;
        d->out.note.ctl = (uint16_t)(ctl - 1);
        d->out.note.value = (uint16_t)v;
        psynth_add_event((uint32_t)dst, &d->out, net);
        m = psynth_get_module((uint32_t)d->mod_num, net);
    }
}

static const psynth_ctl_decl p2c_ctls[] = {
    {.name = 91,
     .label = 34,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(p2c_data, mode)},
    {.name = 438,
     .label = 35,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(p2c_data, on_off)},
    {.name = 429,
     .min = 0,
     .max = 256,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(p2c_data, first)},
    {.name = 443,
     .min = 0,
     .max = 256,
     .def = 120,
     .type = PSYNTH_CTL_REAL,
     .normal = 120,
     .group = 1,
     .field = offsetof(p2c_data, range)},
    {.name = 389, .min = 0, .max = 32768, .def = 0, .group = 2, .field = offsetof(p2c_data, out_min)},
    {.name = 390, .min = 0, .max = 32768, .def = 32768, .group = 2, .field = offsetof(p2c_data, out_max)},
    {.name = 392,
     .min = 0,
     .max = 255,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(p2c_data, out_ctl)},
};

static const psynth_module_type p2c_type = {
    .name = "Pitch2Ctl",
    .info =
        "Pitch2Ctl converts the incoming notes to the controller values (in some another "
        "connected module).",
    .info_ru =
        "Pitch2Ctl преобразует ноты в значения контроллера. Например, чем выше нота, тем больше "
        "громкость.\nНоты подаются на вход модуля. На выход подключается другой модуль, в "
        "котором находится интересующий нас контроллер.",
    .color = "#FFC2BB",
    .flags = 0x1020008,
    .flags2 = 4,
    .data_size = sizeof(p2c_data),
    PSYNTH_CTLS(p2c_ctls),
};

int64_t psynth_pitch2ctl(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Type queries are answered before any module is looked up, so they work without a valid
    // module number.
    if (psynth_is_type_query(e)) return psynth_type_answer(&p2c_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    p2c_data* d = m ? (p2c_data*)m->data : nullptr;
    if (!d) return 0;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->mod_num = mod_num;
            d->net = net;
            psynth_held_clear(&d->held);
            d->out = psynth_event{};
            return 1;
        case PSYNTH_CMD_CLEAN:
            psynth_held_clear(&d->held);
            return 1;
        case PSYNTH_CMD_ALL_NOTES_OFF:
            // The notes are cleared before sending, so p2c_send sees none held and on_off picks
            // the value. CLEAN clears them without sending anything.
            psynth_held_clear(&d->held);
            p2c_send(d, e);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            d->net = net;
            psynth_held_on(&d->held, e->id, e->note.pitch, PSYNTH_HELD_FREE_ID);
            p2c_send(d, e);
            return 1;
        case PSYNTH_CMD_SET_PITCH: {
            if (!d->held.held) return 0;
            const int s = psynth_held_find(&d->held, e->id);
            if (s >= 0) {
                // The new pitch is kept for an older note too, so it is right when that note
                // becomes the current one again; only the current note sends at once.
                d->held.notes[s].value = e->note.pitch;
                if (s == d->held.cur) p2c_send(d, e);
            }
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            if (!d->held.held) return 0;
            if (psynth_held_off(&d->held, e->id)) p2c_send(d, e);
            return 1;
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
