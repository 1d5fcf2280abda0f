// The "Ctl2Note" module type: a single note driven by controllers. Moving
// Pitch starts, retunes or stops the note sent to the linked modules; State
// switches it on and off directly.
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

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
    psynth_event out;
};

static void c2n_note(uint32_t mn, c2n_data* d, int command, int32_t offset, psynth_net* net) {
    psynth_module* m = psynth_get_module(mn, net);
    if (!m) return;
    const int32_t pitch = psynth_fx_clamp(d->pitch, 0, 32768);
    const int32_t range = psynth_fx_clamp(d->range, 0, 120);
    const int32_t p = 0xF900 - (psynth_fx_clamp(d->finetune, 0, 512) + m->finetune) -
                      256 * (psynth_fx_clamp(d->first, 0, 120) +
                             psynth_fx_clamp(d->transpose, 0, 256) + m->relative_note) -
                      pitch * range / 128;
    d->out = psynth_event{};
    d->out.command = command;
    d->out.id = (int32_t)(mn | 0xFFFD0000u);
    d->out.offset = offset;
    d->out.note.value = (uint16_t)psynth_fx_clamp(d->velocity, 0, 256);
    d->out.note.pitch = p;
    psynth_send_note_to_outputs(m, &d->out, net, p);
}

static void c2n_set_ctl(uint32_t mn, psynth_module* m, c2n_data* d, const psynth_event* e,
                        psynth_net* net) {
    const int32_t old_state = d->state;
    psynth_apply_ctl_value(m, e);
    if (m->render_state & PSYNTH_RT_MUTED) return;
    const int k = e->note.ctl;
    if (k == C2N_CTL_VELOCITY) {
        psynth_event v{};
        v.command = PSYNTH_CMD_SET_VELOCITY;
        v.id = (int32_t)(mn | 0xFFFD0000u);
        v.offset = e->offset;
        v.note.value = (uint16_t)psynth_fx_clamp(d->velocity, 0, 256);
        psynth_send_event_to_outputs(m, &v, net);
    } else if (k == C2N_CTL_STATE) {
        if (d->state != old_state) {
            c2n_note(mn, d, d->state ? PSYNTH_CMD_NOTE_ON : PSYNTH_CMD_NOTE_OFF, e->offset, net);
        }
    } else if (k <= C2N_CTL_FINETUNE) {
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

int64_t psynth_ctl2note(int32_t mod_num, psynth_event* e, psynth_net* net) {
    switch (e->command) {
    case PSYNTH_CMD_GET_DATA_SIZE: return sizeof(c2n_data);
    case PSYNTH_CMD_GET_NAME: return psynth_fx_text("Ctl2Note");
    case PSYNTH_CMD_GET_INFO:
        return psynth_fx_info("Ctl2Note converts the value of the \"Pitch\" controller to a note "
                              "(Note ON/OFF commands at the output).",
                              "Ctl2Note преобразует значение контроллера \"Тон\" в ноту (на "
                              "выходе - команды вкл/выкл ноты).");
    case PSYNTH_CMD_GET_COLOR: return psynth_fx_text("#FFC2BB");
    case PSYNTH_CMD_GET_FLAGS: return 0x1820000;
    case PSYNTH_CMD_GET_FLAGS2: return 3;
    default: break;
    }
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    c2n_data* d = m ? (c2n_data*)m->data : nullptr;
    if (!d) return 0;
    const uint32_t mn = (uint32_t)mod_num;
    switch (e->command) {
    case PSYNTH_CMD_INIT:
        psynth_reserve_ctls(mn, 10, net);
        psynth_register_ctl(mn, psynth_text(273), "", 0, 32768, 0, 0, &d->pitch, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(429), "", 0, 120, 0, 1, &d->first, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(443), "", 0, 120, 120, 1, &d->range, -1, 0, net);
        psynth_register_ctl(mn, psynth_text(120), "", 0, 256, 128, 1, &d->transpose, 128, 1, net);
        psynth_set_ctl_show_offset(mn, C2N_CTL_TRANSPOSE, -128, net);
        psynth_register_ctl(mn, psynth_text(268), "", 0, 512, 256, 0, &d->finetune, 256, 1, net);
        psynth_set_ctl_show_offset(mn, C2N_CTL_FINETUNE, -256, net);
        psynth_register_ctl(mn, psynth_text(267), "", 0, 256, 256, 0, &d->velocity, -1, 1, net);
        psynth_register_ctl(mn, psynth_text(436), psynth_text(0), 0, 1, 0, 1, &d->state, -1, 2, net);
        psynth_register_ctl(mn, psynth_text(441), psynth_text(47), 0, 1, 1, 1, &d->note_on, -1, 3, net);
        psynth_register_ctl(mn, psynth_text(442), psynth_text(48), 0, 2, 1, 1, &d->note_off, -1, 3,
                            net);
        psynth_register_ctl(mn, psynth_text(394), psynth_text(0), 0, 1, 0, 1, &d->record, -1, 4, net);
        d->out = psynth_event{};
        return 1;
    case PSYNTH_CMD_SETUP_DONE:
        d->state = 0;
        return 1;
    case PSYNTH_CMD_CLEAN:
        d->state = 0;
        m->ctl_change_counter++;
        return 1;
    case PSYNTH_CMD_ALL_NOTES_OFF:
    case PSYNTH_CMD_STOP:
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
        c2n_set_ctl(mn, m, d, e, net);
        return 1;
    case PSYNTH_CMD_CLOSE: return 1;
    default: return 0;
    }
}
