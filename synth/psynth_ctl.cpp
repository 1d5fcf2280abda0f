// Controllers: named, ranged parameters whose values live in the module's
// own variables; the net maps event values 0..0x8000 onto them.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "synth/psynth.h"

// Describes module parameters and converts their values to and from the common event scale.
// Descriptors sit in one array per module, whose capacity comes from its memory size, while
// ctls_num says how many are in use. Registration appends a descriptor, keeps a pointer to the
// module's variable and writes the default there. psynth_ctl_to_normal turns a parameter value
// into an event value and psynth_apply_ctl_value stores an event value in the variable; the
// PSYNTH_CTL_REAL type skips the scaling in both.
static uint32_t ctls_capacity(const psynth_module* m) {
    return (uint32_t)(smem_get_size(m->ctls) / sizeof(psynth_ctl));
}

// Grows the storage to hold n descriptors, new space zeroed; false on failure.
static bool grow_ctls(psynth_module* m, uint32_t n) {
    uint32_t cap = ctls_capacity(m);
    if (m->ctls && cap >= n) return true;
    psynth_ctl* c = (psynth_ctl*)smem_resize_zero(m->ctls, (size_t)n * sizeof(psynth_ctl));
    if (!c) return false;
    m->ctls = c;
    return true;
}

void psynth_reserve_ctls(uint32_t mod_num, uint32_t n, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    // Success leaves ctls_num alone, as only storage was asked for; failure sets it to 0, which
    // makes get_ctl refuse every index.
    if (!grow_ctls(m, n)) m->ctls_num = 0;
}

void psynth_set_number_of_ctls(uint32_t mod_num, uint32_t n, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return;
    if (n > PSYNTH_MAX_CTLS) {
        slog_printf("Controllers count limit for %s\n", m->name);
        n = PSYNTH_MAX_CTLS;
    }
    if (!grow_ctls(m, n)) {
        m->ctls_num = 0;
        return;
    }
    // Lowering the count keeps the storage, and the next registration writes at this index.
    m->ctls_num = n;
}

int psynth_register_ctl(uint32_t mod_num, const char* name, const char* label, int32_t min, int32_t max,
                        int32_t def, uint8_t type, int32_t* val, int32_t normal, uint8_t group,
                        psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return -1;
    uint32_t idx = m->ctls_num;
    // Storage not reserved beforehand grows by a single slot per call, and pointers into the old
    // array must not be used after that.
    if (!m->ctls || ctls_capacity(m) < idx + 1) {
        slog_printf("Ctls storage resize for %s\n", m->name);
        psynth_ctl* c = (psynth_ctl*)smem_resize_zero(m->ctls, (size_t)(idx + 1) * sizeof(psynth_ctl));
        if (!c) return -1;
        m->ctls = c;
    }
    psynth_ctl* c = &m->ctls[idx];
    c->name = name;
    c->label = label;
    c->min = min;
    c->max = max;
    c->def = def;
    c->val = val;
    // A normal of -1 stands for max.
    c->normal = normal == -1 ? max : normal;
    if (c->normal > max) slog_printf("WARNING: ctl_normal_value > ctl_max in %s\n", name ? name : "");
    c->show_offset = 0;
    c->attr = 0;
    c->type = type;
    c->group = group;
    c->midi_in[0] = 0;
    c->midi_in[1] = 0xFF000000;
    if (val) *val = def;
    m->ctls_num = idx + 1;
    // The count is held at the limit: a controller registered when it is already PSYNTH_MAX_CTLS
    // gets its default written, but the index returned is one that get_ctl refuses.
    if (m->ctls_num >= PSYNTH_MAX_CTLS + 1) {
        m->ctls_num = PSYNTH_MAX_CTLS;
        slog_printf("Controllers count limit for %s\n", m->name);
    }
    return (int)idx;
}

static psynth_ctl* get_ctl(uint32_t mod_num, uint32_t ctl_num, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !m->ctls || ctl_num >= m->ctls_num) return nullptr;
    return &m->ctls[ctl_num];
}

void psynth_change_ctl_limits(uint32_t mod_num, uint32_t ctl_num, int32_t min, int32_t max, int32_t normal,
                              psynth_net* net) {
    psynth_ctl* c = get_ctl(mod_num, ctl_num, net);
    if (!c) return;
    // A negative argument means leave this limit as it is.
    if (min >= 0) c->min = min;
    if (max >= 0) c->max = max;
    if (normal >= 0) c->normal = normal;
    if (c->normal > c->max)
        slog_printf("WARNING: ctl_normal_value > ctl_max in %s\n", c->name ? c->name : "");
    if (c->val) {
        // The current value is pulled in only against limits passed in this call: a value of 80
        // with a new max of 50 becomes 50.
        if (max >= 0 && *c->val > c->max) *c->val = c->max;
        if (min >= 0 && *c->val < c->min) *c->val = c->min;
    }
}

void psynth_set_ctl_show_offset(uint32_t mod_num, uint32_t ctl_num, int32_t offset, psynth_net* net) {
    psynth_ctl* c = get_ctl(mod_num, ctl_num, net);
    if (c) c->show_offset = offset;
}

void psynth_set_ctl_attr(uint32_t mod_num, uint32_t ctl_num, int32_t attr, psynth_net* net) {
    psynth_ctl* c = get_ctl(mod_num, ctl_num, net);
    if (c) c->attr = attr;
}

int psynth_ctl_to_normal(uint32_t mod_num, uint32_t ctl_num, int32_t value, uint32_t flags, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m) return -1;
    uint32_t count = m->ctls ? m->ctls_num : 0;
    uint32_t r;
    if (ctl_num < count) {
        const psynth_ctl* c = &m->ctls[ctl_num];
        uint32_t v = (uint32_t)value;
        // Without bit 0 the value is as displayed, so show_offset and min come off first. With min
        // 0, max 256 and show_offset -128, a displayed 0 becomes 128 and then 0x4000.
        if (!(flags & 1)) v -= (uint32_t)c->show_offset + (uint32_t)c->min;
        if (c->type == PSYNTH_CTL_REAL) {
            r = v + (uint32_t)c->min;
        } else {
            uint32_t span = (uint32_t)c->max - (uint32_t)c->min;
            // An empty range would divide by zero below; here 0 stays 0 and 1 gives 0x8000.
            if (span == 0) {
                r = v * 32768;
            } else {
                // The product in 64 bits: wide ranges (sample lengths) would
                // wrap in 32 and give a wrong value.
                uint64_t q = (uint64_t)v * 32768 / span;
                // Rounding up offsets the truncating shift in psynth_apply_ctl_value. For span 3
                // and v 1, q is 10922, which would map back to 0; 10923 maps back to 1.
                if (((q * span) >> 15) < v) q++;
                r = q > 0x8000 ? 0x8000 : (uint32_t)q;
            }
        }
    } else if (ctl_num >= 127 && ctl_num <= 158) {
        // Numbers past the module's own controllers use fixed scales: here 0x4000 reaches 0x8000,
        // and above 158 a value of 128 does.
        r = (uint32_t)value * 2;
    } else if (ctl_num > 158) {
        r = (uint32_t)value * 256;
    } else {
        r = (uint32_t)value;
    }
    if (r > 0x8000) r = 0x8000;
    return (int)r;
}

void psynth_apply_ctl_value(psynth_module* mod, const psynth_event* evt) {
    if (!mod || !evt || !mod->ctls) return;
    uint32_t n = evt->note.ctl;
    if (n >= mod->ctls_num) return;
    psynth_ctl* c = &mod->ctls[n];
    if (!c->val) return;
    uint32_t v = evt->note.value;
    if (v >= 0x8000) v = 0x8000;
    if (c->type == PSYNTH_CTL_REAL) {
        int32_t x = (int32_t)v;
        if (x > c->max) x = c->max;
        if (x < c->min) x = c->min;
        psynth_ctl_store(c->val, x);
    } else {
        // With min 10, max 110 and v 0x4000 this is 10 + (100 * 16384 >> 15) = 60.
        psynth_ctl_store(c->val,
                         (int32_t)((uint32_t)c->min + ((((uint32_t)c->max - (uint32_t)c->min) * v) >> 15)));
    }
}

void psynth_register_ctl_table(uint32_t mod_num, const psynth_module_type* type, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !type || !type->ctls_num) return;
    // Reserving the whole table at once spares registration a resize for each entry.
    psynth_reserve_ctls(mod_num, type->ctls_num, net);
    for (uint32_t i = 0; i < type->ctls_num; i++) {
        const psynth_ctl_decl& c = type->ctls[i];
        const char* name = c.name >= 0 ? psynth_text(c.name) : c.name_str;
        const char* label = c.label >= 0 ? psynth_text(c.label) : c.label_str;
        // field is a byte offset into m->data, so the descriptor points inside that block and is
        // valid only while the block stays in place. Without data the controller is registered
        // with no variable.
        int32_t* val = m->data ? (int32_t*)((char*)m->data + c.field) : nullptr;
        int n = psynth_register_ctl(mod_num, name, label, c.min, c.max, c.def, c.type, val, c.normal, c.group,
                                    net);
        if (n < 0) return;
        // Registration has already zeroed show_offset and attr, so only non-zero entries need a
        // call.
        if (c.show_offset) psynth_set_ctl_show_offset(mod_num, (uint32_t)n, c.show_offset, net);
        if (c.attr) psynth_set_ctl_attr(mod_num, (uint32_t)n, c.attr, net);
    }
}
