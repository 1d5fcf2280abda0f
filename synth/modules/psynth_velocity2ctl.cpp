// The "Velocity2Ctl" module type: turns the velocity of the notes it
// receives into a controller value of the modules linked to its outputs.
// Up to 16 held notes are tracked so that releasing the newest one hands
// the output back to the note held before it.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_held_notes.h"
#include "synth/modules/psynth_modules.h"

// Converts note events into set-controller events for the linked modules and makes no sound
// itself. The handler at the end keeps the held notes and their velocities in v2c_data, and calls
// v2c_send when the value to send may have changed. v2c_send scales the current velocity into the
// chosen range, shifts it by the offset and queues one event per valid output link.
// PSYNTH_CMD_INIT has to run first, because it stores the module number and the net through which
// v2c_send finds its links.
enum { V2C_CTL_ON_OFF, V2C_CTL_MIN, V2C_CTL_MAX, V2C_CTL_OFFSET, V2C_CTL_OUT };

struct v2c_data {
    // Chooses what is sent once no note is held: 0 sends nothing, 1 sends out_min and 2 sends
    // out_max.
    int32_t on_off;
    int32_t out_min;
    int32_t out_max;
    int32_t out_offset;
    // Target controller counted from 1; 0 means no target, and v2c_send then leaves early.
    int32_t out_ctl;
    int32_t mod_num;
    psynth_net* net;
    psynth_held_notes held;  // values: velocities
    psynth_event out;
};

// Sends the value for the present state of the held notes, so callers must update d->held first.
// The event passed in supplies only the id and the offset.
static void v2c_send(v2c_data* d, const psynth_event* e) {
    psynth_module* m = psynth_get_module((uint32_t)d->mod_num, d->net);
    if (!m || (m->render_state & PSYNTH_RT_MUTED)) return;
    const int32_t ctl = psynth_fx_clamp(d->out_ctl, 0, 255);
    if (ctl == 0) return;
    // out_min may be larger than out_max. The scaling below then runs downwards, so a louder note
    // gives a smaller value.
    const int32_t lo = psynth_fx_clamp(d->out_min, 0, 32768);
    const int32_t hi = psynth_fx_clamp(d->out_max, 0, 32768);
    int32_t c;
    if (d->held.held) {
        const int32_t vel = psynth_held_value(&d->held);
        // With lo 0, hi 32768 and velocity 128 this gives 16384, and velocity 256 reaches hi
        // exactly. With lo 32768 and hi 0, velocity 64 gives 24576.
        c = lo + (hi - lo) * vel / 256;
    } else if (d->on_off == 1) {
        c = lo;
    } else if (d->on_off == 2) {
        c = hi;
    } else {
        return;
    }
    // The offset is centred on 16384: that setting shifts nothing, and 20000 adds 3616.
    c += psynth_fx_clamp(d->out_offset, 0, 32768) - 16384;
    // The offset can push the value out of the range, so it is clamped again, with the bounds put
    // in order first because lo may exceed hi. The result lies within 0 to 32768 and fits the
    // 16-bit event value.
    c = psynth_fx_clamp(c, lo < hi ? lo : hi, lo < hi ? hi : lo);
    d->out = psynth_event{};
    d->out.command = PSYNTH_CMD_SET_CTL;
    d->out.id = e->id;
    d->out.offset = e->offset;
    // The setting counts from 1 and the event from 0, so setting 1 addresses controller 0.
    d->out.note.ctl = (uint16_t)(ctl - 1);
    d->out.note.value = (uint16_t)c;
    for (int32_t i = 0; m->output_links && i < m->output_links_num; i++) {
        const int32_t dst = m->output_links[i];
        // Negative link entries and numbers without a module are skipped.
        if (dst >= 0 && psynth_get_module((uint32_t)dst, d->net))
            psynth_add_event((uint32_t)dst, &d->out, d->net);
    }
}

static const psynth_ctl_decl v2c_ctls[] = {
    {.name = 438,
     .label = 36,
     .min = 0,
     .max = 2,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(v2c_data, on_off)},
    {.name = 389, .min = 0, .max = 32768, .def = 0, .group = 1, .field = offsetof(v2c_data, out_min)},
    {.name = 390, .min = 0, .max = 32768, .def = 32768, .group = 1, .field = offsetof(v2c_data, out_max)},
    {.name = 391,
     .min = 0,
     .max = 32768,
     .def = 16384,
     .normal = 16384,
     .group = 1,
     .show_offset = -16384,
     .field = offsetof(v2c_data, out_offset)},
    {.name = 392,
     .min = 0,
     .max = 255,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(v2c_data, out_ctl)},
};

static const psynth_module_type v2c_type = {
    .name = "Velocity2Ctl",
    .info =
        "Velocity2Ctl converts the velocity parameter of the incoming notes to the controller "
        "values (in some another connected module).",
    .info_ru =
        "Velocity2Ctl преобразует параметр динамики нот в значения контроллера. Например, чем "
        "выше динамика, тем больше громкость.\nНоты подаются на вход модуля. На выход "
        "подключается другой модуль, в котором находится интересующий нас контроллер.",
    .color = "#FF977F",
    .flags = 0x1020008,
    .flags2 = 4,
    .data_size = sizeof(v2c_data),
    PSYNTH_CTLS(v2c_ctls),
};

int64_t psynth_velocity2ctl(int32_t mod_num, psynth_event* e, psynth_net* net) {
    // Questions about the type are answered before the module lookup, since they need no module
    // instance.
    if (psynth_is_type_query(e)) return psynth_type_answer(&v2c_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    v2c_data* d = m ? (v2c_data*)m->data : nullptr;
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
            psynth_held_clear(&d->held);
            // Sent after the list is cleared, so that v2c_send takes its no-note branch.
            // PSYNTH_CMD_CLEAN clears the list without sending.
            v2c_send(d, e);
            return 1;
        case PSYNTH_CMD_NOTE_ON:
            d->net = net;
            psynth_held_on(&d->held, e->id, (int32_t)e->note.value, PSYNTH_HELD_FREE_BIT);
            v2c_send(d, e);
            return 1;
        case PSYNTH_CMD_SET_VELOCITY: {
            if (!d->held.held) return 0;
            const int s = psynth_held_find(&d->held, e->id);
            if (s >= 0) {
                d->held.notes[s].value = e->note.value;
                // The new velocity of a note that is not current is stored but not sent; it counts
                // once that note becomes current again.
                if (s == d->held.cur) v2c_send(d, e);
            }
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            if (!d->held.held) return 0;
            if (psynth_held_off(&d->held, e->id)) v2c_send(d, e);
            return 1;
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
