// The "Ctl2Note" module type: a single note driven by controllers. Moving
// Pitch starts, retunes or stops the note sent to the linked modules; State
// switches it on and off directly.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

// Turns controller changes into events for one note, sent to the linked modules; no audio is
// produced. A change enters through the module's handler, which lets c2n_set_ctl store the value
// and decide between starting, retuning and stopping, and c2n_note then computes the pitch and
// sends the event. The state field tells whether the note is on. c2n_note does not touch it, so
// its callers must keep it in step with what they send.
enum {
    C2N_CTL_PITCH,
    C2N_CTL_FIRST,
    C2N_CTL_RANGE,
    C2N_CTL_TRANSPOSE,
    C2N_CTL_FINETUNE,
    C2N_CTL_VELOCITY,
    C2N_CTL_STATE,
    C2N_CTL_NOTE_ON,
    C2N_CTL_NOTE_OFF,
    C2N_CTL_RECORD,
};

struct c2n_data {
    int32_t pitch;
    int32_t first;
    int32_t range;
    int32_t transpose;
    int32_t finetune;
    int32_t velocity;
    int32_t state;
    int32_t note_on;
    int32_t note_off;
    int32_t record;
    // Rebuilt by c2n_note for each event it sends.
    psynth_event out;
};

// Computes the pitch from the current controllers and sends the given command. Pitch values run
// downwards, 256 units per note. With the defaults, pitch 0 gives 63744 - 256 - 256 * 128 = 30720;
// pitch 32768 with range 120 takes off 32768 * 120 / 128 = 30720 and lands on 0, which is 120
// notes higher.
static void c2n_note(uint32_t mn, c2n_data* d, int command, int32_t offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (!m) return;
    const int32_t pitch = psynth_fx_clamp(d->pitch, 0, 32768);
    const int32_t range = psynth_fx_clamp(d->range, 0, 120);
    const int32_t p =
        0xF900 - (psynth_fx_clamp(d->finetune, 0, 512) + m->finetune) -
        256 * (psynth_fx_clamp(d->first, 0, 120) + psynth_fx_clamp(d->transpose, 0, 256) + m->relative_note) -
        pitch * range / 128;
    d->out = psynth_event{};
    d->out.command = command;
    // Built from the module number alone, so note-on, pitch, velocity and note-off events all name
    // the same note.
    d->out.id = (int32_t)(mn | 0xFFFD0000u);
    d->out.offset = offset;
    d->out.note.value = (uint16_t)psynth_fx_clamp(d->velocity, 0, 256);
    d->out.note.pitch = p;
    psynth_send_note_to_outputs(m, &d->out, net, p);
}

static void c2n_set_ctl(uint32_t mn, psynth_module* m, c2n_data* d, const psynth_event* e, psynth_net* net) {
    // Must be read before the value is applied, since applying it may overwrite state itself.
    const int32_t old_state = d->state;
    psynth_apply_ctl_value(m, e);
    // A muted module still stores the new value but sends nothing.
    if (m->render_state & PSYNTH_RT_MUTED) return;
    const int k = e->note.ctl;
    // Velocity goes out at once as an event of its own, whether or not the note is on.
    if (k == C2N_CTL_VELOCITY) {
        psynth_event v{};
        v.command = PSYNTH_CMD_SET_VELOCITY;
        v.id = (int32_t)(mn | 0xFFFD0000u);
        v.offset = e->offset;
        v.note.value = (uint16_t)psynth_fx_clamp(d->velocity, 0, 256);
        psynth_send_event_to_outputs(m, &v, net);
    } else if (k == C2N_CTL_STATE) {
        // Setting State to the value it already has sends nothing, so the note is not started
        // twice.
        if (d->state != old_state) {
            c2n_note(mn, d, d->state ? PSYNTH_CMD_NOTE_ON : PSYNTH_CMD_NOTE_OFF, e->offset, net);
        }
    } else if (k <= C2N_CTL_FINETUNE) {
        // The stop position is tested first: note_off 1 stops at pitch 0, and 2 at the top, 32768.
        // While Pitch rests there, moving the first note, range, transpose or finetune cannot
        // start a note either.
        if ((d->note_off == 1 && d->pitch == 0) || (d->note_off == 2 && d->pitch == 32768)) {
            c2n_note(mn, d, PSYNTH_CMD_NOTE_OFF, e->offset, net);
            d->state = 0;
        } else if (d->note_on == 1) {
            if (d->state == 0) {
                c2n_note(mn, d, PSYNTH_CMD_NOTE_ON, e->offset, net);
                d->state = 1;
            } else {
                c2n_note(mn, d, PSYNTH_CMD_SET_PITCH, e->offset, net);
            }
        }
    }
}

// Same order as the C2N_CTL values that c2n_set_ctl compares with. Transpose and finetune are
// stored unsigned with their neutral points at 128 and 256.
static const psynth_ctl_decl c2n_ctls[] = {
    {.name = 273, .min = 0, .max = 32768, .def = 0, .field = offsetof(c2n_data, pitch)},
    {.name = 429,
     .min = 0,
     .max = 120,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(c2n_data, first)},
    {.name = 443,
     .min = 0,
     .max = 120,
     .def = 120,
     .type = PSYNTH_CTL_REAL,
     .field = offsetof(c2n_data, range)},
    {.name = 120,
     .min = 0,
     .max = 256,
     .def = 128,
     .type = PSYNTH_CTL_REAL,
     .normal = 128,
     .group = 1,
     .show_offset = -128,
     .field = offsetof(c2n_data, transpose)},
    {.name = 268,
     .min = 0,
     .max = 512,
     .def = 256,
     .normal = 256,
     .group = 1,
     .show_offset = -256,
     .field = offsetof(c2n_data, finetune)},
    {.name = 267, .min = 0, .max = 256, .def = 256, .group = 1, .field = offsetof(c2n_data, velocity)},
    {.name = 436,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 2,
     .field = offsetof(c2n_data, state)},
    {.name = 441,
     .label = 47,
     .min = 0,
     .max = 1,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(c2n_data, note_on)},
    {.name = 442,
     .label = 48,
     .min = 0,
     .max = 2,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 3,
     .field = offsetof(c2n_data, note_off)},
    {.name = 394,
     .label = 0,
     .min = 0,
     .max = 1,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 4,
     .field = offsetof(c2n_data, record)},
};

static const psynth_module_type c2n_type = {
    .name = "Ctl2Note",
    .info =
        "Ctl2Note converts the value of the \"Pitch\" controller to a note "
        "(Note ON/OFF commands at the output).",
    .info_ru =
        "Ctl2Note преобразует значение контроллера \"Тон\" в ноту (на "
        "выходе - команды вкл/выкл ноты).",
    .color = "#FFC2BB",
    .flags = 0x1820000,
    .flags2 = 3,
    .data_size = sizeof(c2n_data),
    PSYNTH_CTLS(c2n_ctls),
};

int64_t psynth_ctl2note(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&c2n_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    c2n_data* d = m ? (c2n_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
        case PSYNTH_CMD_INIT:
            d->out = psynth_event{};
            return 1;
        case PSYNTH_CMD_SETUP_DONE:
            // No note has been sent yet, so a stored State of 1 must not count as a sounding note.
            d->state = 0;
            return 1;
        case PSYNTH_CMD_CLEAN:
            // Forgets the note without sending a note-off.
            d->state = 0;
            m->ctl_change_counter++;
            return 1;
        case PSYNTH_CMD_ALL_NOTES_OFF:
        case PSYNTH_CMD_STOP:
            // A note-off is sent only for a note that is on. It goes out before state is cleared,
            // and a repeated stop sends nothing more.
            if (d->state == 1) c2n_note(mn, d, PSYNTH_CMD_NOTE_OFF, e->offset, net);
            d->state = 0;
            m->ctl_change_counter++;
            return 1;
        case PSYNTH_CMD_RENDER_NOTICE:
            if (d->state == 1) c2n_note(mn, d, PSYNTH_CMD_NOTE_OFF, e->offset, net);
            d->state = 0;
            return 1;
        case PSYNTH_CMD_SET_CTL:
        case PSYNTH_CMD_SET_LOCAL_CTL:
            // c2n_set_ctl applies the value itself, and 1 is returned for these commands.
            c2n_set_ctl(mn, m, d, e, net);
            return 1;
        case PSYNTH_CMD_CLOSE:
            return 1;
        default:
            return 0;
    }
}
