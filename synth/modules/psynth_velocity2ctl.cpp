// The "Velocity2Ctl" module type: turns the velocity of the notes it
// receives into a controller value of the modules linked to its outputs.
// Up to 16 held notes are tracked so that releasing the newest one hands
// the output back to the note held before it.
#include <cstddef>
#include "synth/modules/psynth_fx.h"
#include "synth/modules/psynth_modules.h"

enum { V2C_CTL_ON_OFF, V2C_CTL_MIN, V2C_CTL_MAX, V2C_CTL_OFFSET, V2C_CTL_OUT };
enum { V2C_SLOTS = 16 };

struct v2c_slot {
    int32_t id;
    int32_t vel;
    int32_t age;
};

struct v2c_data {
    int32_t on_off;
    int32_t out_min;
    int32_t out_max;
    int32_t out_offset;
    int32_t out_ctl;
    int32_t mod_num;
    psynth_net* net;
    v2c_slot slots[V2C_SLOTS];
    uint32_t used;
    int32_t next;
    int32_t age;
    int32_t cur;
    psynth_event out;
};

static void v2c_clear(v2c_data* d) {
    for (auto& s : d->slots) s = {-1, 0, 0};
    d->used = 0;
    d->next = 0;
    d->age = 0;
    d->cur = 0;
}

static void v2c_send(v2c_data* d, const psynth_event* e) {
    psynth_module* m = psynth_get_module((uint32_t)d->mod_num, d->net);
    if (!m || (m->render_state & PSYNTH_RT_MUTED)) return;
    const int32_t ctl = psynth_fx_clamp(d->out_ctl, 0, 255);
    if (ctl == 0) return;
    const int32_t lo = psynth_fx_clamp(d->out_min, 0, 32768);
    const int32_t hi = psynth_fx_clamp(d->out_max, 0, 32768);
    int32_t c;
    if (d->used) {
        const int32_t vel = d->slots[d->cur & (V2C_SLOTS - 1)].vel;
        c = lo + (hi - lo) * vel / 256;
    } else if (d->on_off == 1) {
        c = lo;
    } else if (d->on_off == 2) {
        c = hi;
    } else {
        return;
    }
    c += psynth_fx_clamp(d->out_offset, 0, 32768) - 16384;
    c = psynth_fx_clamp(c, lo < hi ? lo : hi, lo < hi ? hi : lo);
    d->out = psynth_event{};
    d->out.command = PSYNTH_CMD_SET_CTL;
    d->out.id = e->id;
    d->out.offset = e->offset;
    d->out.note.ctl = (uint16_t)(ctl - 1);
    d->out.note.value = (uint16_t)c;
    for (int32_t i = 0; m->output_links && i < m->output_links_num; i++) {
        const int32_t dst = m->output_links[i];
        if (dst >= 0 && psynth_get_module((uint32_t)dst, d->net))
            psynth_add_event((uint32_t)dst, &d->out, d->net);
    }
}

static int v2c_find(const v2c_data* d, int32_t id) {
    for (int i = 0; i < V2C_SLOTS; i++)
        if ((d->used & (1u << i)) && d->slots[i].id == id) return i;
    return -1;
}

static void v2c_note_on(v2c_data* d, const psynth_event* e) {
    if (d->used) {
        const int old = v2c_find(d, e->id);
        if (old >= 0) {
            d->slots[old].id = -1;
            d->used &= ~(1u << old);
        }
    }
    int s;
    if (!d->used) {
        d->next = 0;
        s = 0;
    } else {
        s = d->next & (V2C_SLOTS - 1);
        for (int tries = 0; tries < V2C_SLOTS - 1 && (d->used & (1u << s)); tries++) {
            s = (s + 1) & (V2C_SLOTS - 1);
            d->next = s;
        }
    }
    d->slots[s] = {e->id, (int32_t)e->note.value, d->age++};
    d->used |= 1u << s;
    d->cur = s;
    v2c_send(d, e);
}

static int64_t v2c_note_off(v2c_data* d, const psynth_event* e) {
    const int s = v2c_find(d, e->id);
    if (s < 0) return 1;
    d->slots[s].id = -1;
    d->used &= ~(1u << s);
    if (!d->used) {
        v2c_send(d, e);
        return 1;
    }
    int best = -1;
    for (int i = 0; i < V2C_SLOTS; i++)
        if ((d->used & (1u << i)) && (best < 0 || d->slots[i].age >= d->slots[best].age)) best = i;
    if (best != d->cur) {
        d->cur = best;
        v2c_send(d, e);
    }
    return 1;
}

static const psynth_ctl_decl v2c_ctls[] = {
    {.name = 438, .label = 36, .min = 0, .max = 2, .def = 0, .type = PSYNTH_CTL_REAL, .field = offsetof(v2c_data, on_off)},
    {.name = 389, .min = 0, .max = 32768, .def = 0, .group = 1, .field = offsetof(v2c_data, out_min)},
    {.name = 390, .min = 0, .max = 32768, .def = 32768, .group = 1, .field = offsetof(v2c_data, out_max)},
    {.name = 391, .min = 0, .max = 32768, .def = 16384, .normal = 16384, .group = 1, .show_offset = -16384, .field = offsetof(v2c_data, out_offset)},
    {.name = 392, .min = 0, .max = 255, .def = 0, .type = PSYNTH_CTL_REAL, .group = 1, .field = offsetof(v2c_data, out_ctl)},
};

static const psynth_module_type v2c_type = {
    .name = "Velocity2Ctl",
    .info = "Velocity2Ctl converts the velocity parameter of the incoming notes to the controller "
        "values (in some another connected module).",
    .info_ru = "Velocity2Ctl преобразует параметр динамики нот в значения контроллера. Например, чем "
        "выше динамика, тем больше громкость.\nНоты подаются на вход модуля. На выход "
        "подключается другой модуль, в котором находится интересующий нас контроллер.",
    .color = "#FF977F",
    .flags = 0x1020008,
    .flags2 = 4,
    .data_size = sizeof(v2c_data),
    PSYNTH_CTLS(v2c_ctls),
};

int64_t psynth_velocity2ctl(int32_t mod_num, psynth_event* e, psynth_net* net) {
    if (psynth_is_type_query(e)) return psynth_type_answer(&v2c_type, e->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    v2c_data* d = m ? (v2c_data*)m->data : nullptr;
    if (!d) return 0;
    switch (e->command) {
    case PSYNTH_CMD_INIT:
        d->mod_num = mod_num;
        d->net = net;
        v2c_clear(d);
        d->out = psynth_event{};
        return 1;
    case PSYNTH_CMD_CLEAN:
        v2c_clear(d);
        return 1;
    case PSYNTH_CMD_ALL_NOTES_OFF:
        v2c_clear(d);
        v2c_send(d, e);
        return 1;
    case PSYNTH_CMD_NOTE_ON:
        d->net = net;
        v2c_note_on(d, e);
        return 1;
    case PSYNTH_CMD_SET_VELOCITY: {
        if (!d->used) return 0;
        const int s = v2c_find(d, e->id);
        if (s >= 0) {
            d->slots[s].vel = e->note.value;
            if (s == d->cur) v2c_send(d, e);
        }
        return 1;
    }
    case PSYNTH_CMD_NOTE_OFF:
        if (!d->used) return 0;
        return v2c_note_off(d, e);
    case PSYNTH_CMD_CLOSE: return 1;
    default: return 0;
    }
}
