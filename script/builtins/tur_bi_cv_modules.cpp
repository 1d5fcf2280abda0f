// Built-ins that build and inspect the module net of a synth engine
// instance: new, remove and link modules, module files, properties, the
// oscilloscope, curves and controllers.
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "script/builtins/tur_bi_cv.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/modules/psynth_modules.h"

namespace {

// Lets scripts build and inspect the module net of an engine instance. Small lookups turn the
// leading parameters into a net, a module or a controller and give null for anything missing,
// which the handlers turn into their failure results. Changes to the net's structure run under an
// edit guard or the engine's lock, and first park the script containers that look straight into
// the link lists. Controller values are not written directly but sent to the engine as events. The
// numbers index the builtin table, and some handlers and registration loops also depend on their
// order.
enum {
    BI_NEW_MODULE = 200,
    BI_REMOVE_MODULE,
    BI_CONNECT_MODULE,
    BI_DISCONNECT_MODULE,
    BI_LOAD_MODULE,
    BI_FLOAD_MODULE,
    BI_SAMPLER_LOAD,
    BI_SAMPLER_FLOAD,
    BI_SAMPLER_PAR,
    BI_METAMODULE_LOAD,
    BI_METAMODULE_FLOAD,
    BI_VPLAYER_LOAD,
    BI_VPLAYER_FLOAD,
    BI_GET_NUMBER_OF_MODULES,
    BI_FIND_MODULE,
    BI_SELECTED_MODULE,
    BI_GET_MODULE_FLAGS,
    BI_GET_MODULE_INPUTS,
    BI_GET_MODULE_OUTPUTS,
    BI_GET_MODULE_TYPE,
    BI_GET_MODULE_NAME,
    BI_SET_MODULE_NAME,
    BI_GET_MODULE_XY,
    BI_SET_MODULE_XY,
    BI_GET_MODULE_COLOR,
    BI_SET_MODULE_COLOR,
    BI_GET_MODULE_FINETUNE,
    BI_SET_MODULE_FINETUNE,
    BI_SET_MODULE_RELNOTE,
    BI_GET_MODULE_SCOPE,
    BI_MODULE_CURVE,
    BI_GET_NUMBER_OF_MODULE_CTLS,
    BI_GET_MODULE_CTL_NAME,
    BI_GET_MODULE_CTL_VALUE,
    BI_SET_MODULE_CTL_VALUE,
    BI_GET_MODULE_CTL_MIN,
    BI_GET_MODULE_CTL_MAX,
    BI_GET_MODULE_CTL_OFFSET,
    BI_GET_MODULE_CTL_TYPE,
    BI_GET_MODULE_CTL_GROUP,
};

int32_t arg(const tur_vm_cell* a, int32_t n, int32_t i, int32_t def) {
    return i < n ? bi_int(a[i]) : def;
}

// Null without an instance or engine, so callers have one test to make.
psynth_net* net_of(const tur_vm_cell* a, int32_t n, tur_vm* vm) {
    tur_vm_cv_slot* s = tur_vm_cv_get(arg(a, n, 0, -1), vm);
    return s && s->engine ? s->engine->net : nullptr;
}

// The existing module named by parameter 1, or null.
psynth_module* module_of(const tur_vm_cell* a, int32_t n, tur_vm* vm, psynth_net** net_out = nullptr) {
    psynth_net* net = n >= 2 ? net_of(a, n, vm) : nullptr;
    // The net is handed out even if the module doesn't exist, which lets bi_sampler_par tell a
    // missing instance from a missing module. With fewer than two parameters it is null.
    if (net_out) *net_out = net;
    return net ? psynth_get_module((uint32_t)bi_int(a[1]), net) : nullptr;
}

// The existing controller named by parameter 2, or null.
psynth_ctl* ctl_of(const tur_vm_cell* a, int32_t n, tur_vm* vm) {
    psynth_module* m = n >= 3 ? module_of(a, n, vm) : nullptr;
    if (!m || !m->ctls) return nullptr;
    // As unsigned, a negative index becomes huge, -1 being 4294967295, and fails the bound check
    // below.
    uint32_t c = (uint32_t)bi_int(a[2]);
    return c < m->ctls_num ? &m->ctls[c] : nullptr;
}

// Never null, so callers can compare the result directly. Module 0 has a fixed name; the others
// are asked through their handler, whose integer return value carries the string's address. A
// missing module or handler gives the empty string.
const char* type_name(uint32_t mod_num, psynth_net* net) {
    if (mod_num == 0) return "Output";
    psynth_module* m = psynth_get_module(mod_num, net);
    if (!m || !m->handler) return "";
    psynth_event evt{};
    evt.command = PSYNTH_CMD_GET_NAME;
    const char* s = (const char*)(intptr_t)m->handler((int32_t)mod_num, &evt, net);
    return s ? s : "";
}

// Null and empty strings both become -1, and no container is made for them.
int32_t string_result(const char* s, tur_vm* vm) {
    return s && s[0] ? tur_vm_new_string_container(s, vm) : -1;
}

// The module numbered except is skipped, or a module would always clash with its own name.
bool name_taken(const char* name, uint32_t except, psynth_net* net) {
    for (uint32_t i = 0; i < net->mods_num; i++) {
        psynth_module* m = psynth_get_module(i, net);
        if (i != except && m && strcmp(m->name, name) == 0) return true;
    }
    return false;
}

// A name already in use gets the first free number appended, shortened to
// fit the name field.
void make_unique_name(int mod_num, psynth_net* net) {
    psynth_module* m = psynth_get_module((uint32_t)mod_num, net);
    if (!m || !name_taken(m->name, (uint32_t)mod_num, net)) return;
    char base[PSYNTH_MAX_NAME + 1];
    // Each try starts from this copy. Building on m->name would pile up the numbers, "Kick2"
    // becoming "Kick23" instead of "Kick3".
    memcpy(base, m->name, sizeof(base));
    // Counting starts at 2, the first holder of the name being number one: a second "Kick" becomes
    // "Kick2". The largest number, 99999, has five digits and fits the suffix buffer with its
    // terminator.
    for (int i = 2; i < 100000; i++) {
        char suffix[8];
        int sl = snprintf(suffix, sizeof(suffix), "%d", i);
        int bl = (int)strlen(base);
        // The base gives way, not the number: a two-digit number leaves it at most PSYNTH_MAX_NAME
        // - 2 characters.
        if (bl + sl > PSYNTH_MAX_NAME) bl = PSYNTH_MAX_NAME - sl;
        snprintf(m->name, sizeof(m->name), "%.*s%s", bl, base, suffix);
        if (!name_taken(m->name, (uint32_t)mod_num, net)) return;
    }
}

// Adds a module of a known type and finishes its set-up; -1 for an unknown type.
int32_t add_module(const char* type, const char* name, int x, int y, int z, corvid_engine* e) {
    psynth_handler h = psynth_find_module_type(type, e);
    // The default handler counts as not found, so no module without a real type is added.
    if (!h || h == psynth_default_handler) return -1;
    int r = psynth_add_module(-1, h, name ? name : type, 0, x, y, z, e->bpm, e->speed, e->net);
    // The name is settled before the set-up command, so the module already has its final name when
    // it handles PSYNTH_CMD_SETUP_DONE. A failed add skips both and its result goes to the caller.
    if (r > 0) {
        make_unique_name(r, e->net);
        psynth_do_command((uint32_t)r, PSYNTH_CMD_SETUP_DONE, e->net);
    }
    return r;
}

void bi_new_module(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    tur_vm_cv_slot* s = n >= 2 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    tur_vm_cv_edit edit(s, "tur_vm_cv_new_module", 0);
    if (edit) {
        tur_bi_text type(bi_int(a[1]), vm);
        // Without parameter 2 the type's text serves as the name too, and make_unique_name numbers
        // it if needed.
        tur_bi_text name(arg(a, n, 2, bi_int(a[1])), vm);
        if (type.s)
            r = add_module(type.s, name.s, arg(a, n, 3, 0), arg(a, n, 4, 0), arg(a, n, 5, 0), s->engine);
    }
    bi_set_int(res, r);
}

void bi_remove_module(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    tur_vm_cv_slot* s = n >= 2 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    // A short call leaves mod at 0, the Output, which is refused below.
    uint32_t mod = n >= 2 ? (uint32_t)bi_int(a[1]) : 0;
    // Its own lists go; the others' entries for it are cleared in place, so
    // the views of every module's lists are parked (a program may write
    // through them meanwhile).
    tur_vm_cv_edit edit(s, "tur_vm_cv_remove_module", TUR_VM_CV_VIEWS_LINKS, -1);
    // The Output is the root every render starts from: it stays.
    if (edit && mod != 0 && psynth_get_module(mod, s->engine->net)) {
        psynth_remove_module(mod, s->engine->net);
        r = 0;
    }
    bi_set_int(res, r);
}

// cv_connect_module toggles a link; cv_disconnect_module removes it.
void bi_connect_module(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    tur_vm_cv_slot* s = n >= 3 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    // Scripts name the source first, while the link functions take the destination first.
    uint32_t src = n >= 3 ? (uint32_t)bi_int(a[1]) : 0, dst = n >= 3 ? (uint32_t)bi_int(a[2]) : 0;
    // A link may grow the destination's input list and the source's output list.
    tur_vm_cv_edit edit(s, "tur_vm_cv_connect_module", TUR_VM_CV_VIEWS_INPUTS, (int32_t)dst);
    // The guard parks one kind of list for one module, here the destination's inputs. The source's
    // outputs need this second call, made inside the same edit and before the link changes either
    // list.
    if (edit) tur_vm_cv_park_views(s, TUR_VM_CV_VIEWS_OUTPUTS, (int32_t)src);
    // Both ends must exist. From there on the result is 0, whatever the link call itself reports.
    if (edit && psynth_get_module(src, s->engine->net) && psynth_get_module(dst, s->engine->net)) {
        if (num == BI_CONNECT_MODULE)
            psynth_make_link(dst, src, s->engine->net);
        else
            psynth_remove_link(dst, src, s->engine->net);
        r = 0;
    }
    bi_set_int(res, r);
}

// cv_load_module, cv_fload_module: a module file, else a Sampler holding
// the file.
void bi_load_module(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    tur_vm_cv_slot* s = n >= 2 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    if (s) {
        sfs_handle f = 0;
        bool own = num == BI_LOAD_MODULE;
        // By name, the copy is built on handle 0 and the file is opened through named instead.
        // Both objects live to the end of this block, so f stays valid for the loader and for the
        // Sampler's second attempt.
        tur_bi_stream_copy copy(own ? 0 : bi_handle(a[1]), false, vm);
        std::optional<tur_bi_named_file> named;
        if (own) {
            named.emplace(bi_int(a[1]), false, vm);
            f = named->handle;
        } else if (sfs_is_open(copy.handle)) {
            f = copy.handle;
        }
        if (f) {
            int x = arg(a, n, 2, 0), y = arg(a, n, 3, 0), z = arg(a, n, 4, 0);
            // The new module's links may grow the lists of others.
            corvid_host_call(CORVID_HOST_LOCK, s->engine);
            // Parked before the loader can reallocate the lists, as a view would otherwise point
            // at the old memory. The lock covers only the parking and is released again before the
            // load.
            tur_vm_cv_park_views(s, TUR_VM_CV_VIEWS_LINKS);
            corvid_host_call(CORVID_HOST_UNLOCK, s->engine);
            r = corvid_load_module_from_fd(-1, x, y, z, f, 0, s->engine);
            if (r < 0) {
                // Not a module file: a Sampler takes it, added under the
                // engine's lock like the loader's own modules.
                corvid_host_call(CORVID_HOST_LOCK, s->engine);
                r = add_module("Sampler", "Sampler", x, y, z, s->engine);
                corvid_host_call(CORVID_HOST_UNLOCK, s->engine);
                // The first attempt may have moved the read position, so the Sampler starts again
                // from the beginning. r stays the new module's number; what sampler_load returns
                // isn't used.
                if (r > 0 && sfs_seek(f, 0, SEEK_SET) == 0)
                    sampler_load(nullptr, f, (uint32_t)r, s->engine->net, -1);
            }
            corvid_host_call(CORVID_HOST_LOCK, s->engine);
            // Done once no more links will be added, whether or not the load succeeded, and under
            // the lock because the lists are read.
            tur_vm_cv_check_views(s);
            corvid_host_call(CORVID_HOST_UNLOCK, s->engine);
        }
        copy.finish();
    }
    bi_set_int(res, r);
}

// A MetaModule load changes the module's flags and controllers, which the
// render reads: it runs with the render kept out by the engine's lock.
int32_t load_project_into(sfs_handle f, int32_t mod, psynth_net* net, tur_vm_cv_slot* s) {
    corvid_engine* e = s ? s->engine : nullptr;
    corvid_host_call(CORVID_HOST_LOCK, e);
    // Parking, loading and checking share one hold of the lock, so the render never sees a state
    // between them. bi_load_module, by contrast, takes the lock for each step.
    tur_vm_cv_park_views(s, TUR_VM_CV_VIEWS_LINKS);
    int32_t r = metamodule_load(nullptr, f, mod, net);
    tur_vm_cv_check_views(s);
    corvid_host_call(CORVID_HOST_UNLOCK, e);
    return r;
}

// cv_sampler_load ... cv_vplayer_fload: data into a module of the right type.
void bi_load_module_data(TUR_BI_PARAMS) {
    BI_ARGS();
    static const char* const kTypes[] = {"Sampler", "MetaModule", "Vorbis player"};
    // Relies on the order of the enum: the Sampler numbers come first, then the MetaModule's, then
    // the player's. BI_METAMODULE_LOAD is above BI_SAMPLER_FLOAD but not above
    // BI_METAMODULE_FLOAD, so it gives 1, the index of "MetaModule" in kTypes.
    int kind = num <= BI_SAMPLER_FLOAD ? 0 : num <= BI_METAMODULE_FLOAD ? 1 : 2;
    bool by_name = num == BI_SAMPLER_LOAD || num == BI_METAMODULE_LOAD || num == BI_VPLAYER_LOAD;
    psynth_net* net = nullptr;
    psynth_module* m = n >= 3 ? module_of(a, n, vm, &net) : nullptr;
    if (!m) {
        bi_set_int(res, -1);
        return;
    }
    uint32_t mod = (uint32_t)bi_int(a[1]);
    const char* type = type_name(mod, net);
    // Each loader works on one type of module, so the type is compared before a file is opened or
    // a stream copied.
    if (strcmp(type, kTypes[kind]) != 0) {
        tur_vm_logf(vm, "Can't load data into the %s module. Expected type - %s\n", type, kTypes[kind]);
        bi_set_int(res, -1);
        return;
    }
    sfs_handle f = 0;
    tur_bi_stream_copy copy(by_name ? 0 : bi_handle(a[2]), false, vm);
    std::optional<tur_bi_named_file> named;
    if (by_name) {
        named.emplace(bi_int(a[2]), false, vm);
        f = named->handle;
    } else {
        f = copy.handle;
    }
    int32_t r = -1;
    if (f) {
        // Only the Sampler takes the optional parameter 3, passed as -1 when missing. The project
        // load goes through load_project_into, which adds the engine's lock and the parking of
        // views.
        if (kind == 0)
            r = sampler_load(nullptr, f, mod, net, arg(a, n, 3, -1));
        else if (kind == 1)
            r = load_project_into(f, (int32_t)mod, net, tur_vm_cv_get(bi_int(a[0]), vm));
        else
            r = vorbis_player_load(mod, nullptr, f, net);
    }
    copy.finish();
    bi_set_int(res, r);
}

void bi_sampler_par(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_net* net = nullptr;
    psynth_module* m = n >= 6 ? module_of(a, n, vm, &net) : nullptr;
    // A short call or a missing instance gives 0 silently. With a net at hand, a wrong module
    // number or type is logged as well.
    if (!net) {
        bi_set_int(res, 0);
        return;
    }
    int32_t mod = bi_int(a[1]);
    if (!m || strcmp(type_name((uint32_t)mod, net), "Sampler") != 0) {
        tur_vm_logf(vm, "cv_sampler_par(): module %d is not a Sampler!\n", mod);
        bi_set_int(res, 0);
        return;
    }
    bi_set_int(res, sampler_sample_par(net, mod, bi_int(a[2]), bi_int(a[3]), bi_int(a[4]), bi_int(a[5])));
}

void bi_get_number_of_modules(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_net* net = net_of(a, n, vm);
    // This is mods_num, the bound name_taken loops up to while testing each index for null, rather
    // than a count of modules found.
    bi_set_int(res, net ? (int32_t)net->mods_num : 0);
}

void bi_find_module(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    psynth_net* net = n >= 2 ? net_of(a, n, vm) : nullptr;
    if (net) {
        tur_bi_text name(bi_int(a[1]), vm);
        // A parameter that yields no text is not searched for and leaves -1.
        if (name.s) r = psynth_find_module(name.s, net);
    }
    bi_set_int(res, r);
}

void bi_selected_module(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_vm_cv_slot* s = tur_vm_cv_get(arg(a, n, 0, -1), vm);
    if (!s) {
        bi_set_int(res, 0);
        return;
    }
    corvid_engine* e = s->engine;
    int32_t old = e->selected_module;
    int32_t m = arg(a, n, 1, -1);
    // Without parameter 1, or with a number that has no module, the selection stays as it is. The
    // call then serves as a plain query, since the result is the previous selection in either
    // case.
    psynth_module* mod = m >= 0 ? psynth_get_module((uint32_t)m, e->net) : nullptr;
    if (mod) {
        e->selected_module = m;
        // A selected generator is also remembered on its own, so selecting an effect later doesn't
        // lose it.
        if (mod->flags & PSYNTH_FLAG_GENERATOR) e->last_generator = m;
    }
    bi_set_int(res, old);
}

void bi_get_module_flags(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_module* m = module_of(a, n, vm);
    uint32_t f = 0;
    if (m) {
        // Bit 0 marks an existing module, so 0 can only mean there is none.
        f = 1;
        if (m->flags & PSYNTH_FLAG_GENERATOR) f |= 2;
        if (m->flags & PSYNTH_FLAG_EFFECT) f |= 4;
        if (m->flags & PSYNTH_FLAG_MUTE) f |= 8;
        if (m->flags & PSYNTH_FLAG_SOLO) f |= 16;
        if (m->flags & PSYNTH_FLAG_BYPASS) f |= 32;
        // The lengths of the two link lists fill the upper bytes, eight bits each. A generator
        // with no inputs and one output entry gives 1 + 2 + (1 << 24) = 0x01000003.
        f |= ((uint32_t)m->input_links_num & 0xff) << 16;
        f |= ((uint32_t)m->output_links_num & 0xff) << 24;
    }
    bi_set_int(res, (int32_t)f);
}

// A container over the module's own link list: it shows later changes in
// place and is detached when the list is reallocated or freed.
void bi_get_module_links(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = -1;
    if (module_of(a, n, vm)) {
        // The VM gets the module's number along with the kind of list, not the list's address.
        int32_t kind = num == BI_GET_MODULE_INPUTS ? TUR_VM_CV_VIEW_INPUTS : TUR_VM_CV_VIEW_OUTPUTS;
        r = tur_vm_cv_new_view(tur_vm_cv_get(bi_int(a[0]), vm), kind, bi_int(a[1]), vm);
    }
    bi_set_int(res, r);
}

void bi_get_module_type(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_net* net = nullptr;
    psynth_module* m = module_of(a, n, vm, &net);
    // A module whose type name is empty gives -1, the same as a missing module.
    bi_set_int(res, m ? string_result(type_name((uint32_t)bi_int(a[1]), net), vm) : -1);
}

void bi_get_module_name(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_module* m = module_of(a, n, vm);
    bi_set_int(res, m ? string_result(m->name, vm) : -1);
}

void bi_set_module_name(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_module* m = n >= 3 ? module_of(a, n, vm) : nullptr;
    if (m) {
        tur_bi_text name(bi_int(a[2]), vm);
        // The whole field is cleared first because strncpy adds no terminator when the text fills
        // its limit. Without text the name stays empty. Unlike add_module, renaming doesn't make
        // the name unique.
        memset(m->name, 0, sizeof(m->name));
        if (name.s) strncpy(m->name, name.s, PSYNTH_MAX_NAME);
    }
    bi_set_int(res, m ? 0 : -1);
}

// Reads and writes the packed or single-value properties. A getter gives 0 for a missing module,
// which can also be a real value; a setter gives -1 for a missing module or parameter.
void bi_module_property(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_module* m = module_of(a, n, vm);
    int32_t r = 0;
    switch (num) {
        case BI_GET_MODULE_XY:
            // x fills the low 16 bits and y the high ones, so each keeps only 16 bits and a reader
            // has to restore the sign of each half. x = -5 and y = 10 give 0x000afffb.
            if (m) r = (int32_t)(((uint32_t)m->x & 0xffff) | ((uint32_t)m->y << 16));
            break;
        case BI_GET_MODULE_COLOR:
            // color[0] is the lowest byte, the same layout the setter takes apart.
            if (m) r = (int32_t)(m->color[0] | (m->color[1] << 8) | (m->color[2] << 16));
            break;
        case BI_GET_MODULE_FINETUNE:
            // Packed like the position, with the finetune in the low half and the relative note in
            // the high half. They are set one at a time by two separate builtins.
            if (m) r = (int32_t)(((uint32_t)m->finetune & 0xffff) | ((uint32_t)m->relative_note << 16));
            break;
        case BI_SET_MODULE_XY:
            r = -1;
            if (m && n >= 4) {
                m->x = bi_int(a[2]);
                m->y = bi_int(a[3]);
                r = 0;
            }
            break;
        case BI_SET_MODULE_COLOR:
            r = -1;
            if (m && n >= 3) {
                int32_t c = bi_int(a[2]);
                m->color[0] = (uint8_t)(c & 0xff);
                m->color[1] = (uint8_t)((c >> 8) & 0xff);
                m->color[2] = (uint8_t)((c >> 16) & 0xff);
                r = 0;
            }
            break;
        case BI_SET_MODULE_FINETUNE:
        case BI_SET_MODULE_RELNOTE:
            r = -1;
            if (m && n >= 3) {
                (num == BI_SET_MODULE_FINETUNE ? m->finetune : m->relative_note) = bi_int(a[2]);
                r = 0;
            }
            break;
    }
    bi_set_int(res, r);
}

// Copies the latest samples of a module's output channel into a container, converted to its
// element type, and returns how many were asked for within the container's size.
void bi_get_module_scope(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_container* c = n >= 4 ? tur_vm_get_container(bi_int(a[3]), vm) : nullptr;
    if (!c) {
        bi_set_int(res, -1);
        return;
    }
    tur_vm_cv_slot* s = tur_vm_cv_get(bi_int(a[0]), vm);
    psynth_net* net = s ? s->engine->net : nullptr;
    uint32_t mod = (uint32_t)bi_int(a[1]);
    if (!net || !psynth_get_module(mod, net)) {
        bi_set_int(res, 0);
        return;
    }
    uint32_t moment = stime_ticks();
    // With no sound slot and no latency, the clock says nothing about what was rendered last, so
    // the moment follows the instance's last output time.
    if (s->sound_slot < 0 && s->last_latency == 0) moment = s->last_output_time + 1;
    uint32_t pos = 0;
    int size = 0;
    float* ring = psynth_get_scope(bi_int(a[2]), &pos, &size, mod, moment, net);
    if (!ring || size <= 0) {
        bi_set_int(res, 0);
        return;
    }
    // A missing count is -1, as unsigned 4294967295, so the container's size becomes the limit.
    uint64_t want = (uint64_t)(uint32_t)arg(a, n, 4, -1);
    uint64_t m64 = c->size < want ? c->size : want;
    int32_t m = m64 > INT32_MAX ? INT32_MAX : (int32_t)m64;
    // Works as a wrap-around mask only for a ring whose size is a power of two.
    uint32_t mask = (uint32_t)size - 1;
    for (int32_t i = 0; i < m; i++) {
        // Takes the m samples that end just before pos, oldest first. With a ring of 1024, pos 2
        // and m 4, the unsigned difference wraps and the mask gives 1022, 1023, 0 and 1.
        float v = ring[(pos - (uint32_t)m + (uint32_t)i) & mask];
        switch (c->type) {
            case TUR_INT8: {
                // Full scale 1.0 becomes 128, one more than int8_t holds, so it is limited to 127,
                // while -1.0 fits as -128.
                float x = v * 128.0f;
                ((int8_t*)c->data)[i] = (int8_t)(x >= 127.0f ? 127 : x <= -128.0f ? -128 : tur_f2i(x));
                break;
            }
            case TUR_INT16: {
                float x = v * 32768.0f;
                ((int16_t*)c->data)[i] = (int16_t)(x >= 32767.0f    ? 32767
                                                   : x <= -32768.0f ? -32768
                                                                    : tur_f2i(x));
                break;
            }
            // The 16-bit scale is used here too, without limits: 1.0 gives 32768 and louder
            // samples go beyond it.
            case TUR_INT32:
                ((int32_t*)c->data)[i] = tur_f2i(v * 32768.0f);
                break;
            case TUR_FLOAT32:
                ((float*)c->data)[i] = v;
                break;
            default:
                break;
        }
    }
    bi_set_int(res, m);
}

void bi_module_curve(TUR_BI_PARAMS) {
    BI_ARGS();
    int32_t r = 0;
    psynth_net* net = nullptr;
    tur_container* c = n >= 6 ? tur_vm_get_container(bi_int(a[3]), vm) : nullptr;
    // A wrong element type is logged, as the curve is exchanged as floats. A missing container
    // gives 0 without a message.
    if (c && c->type != TUR_FLOAT32) {
        tur_vm_logf(vm, "cv_module_curve(): data container type must be FLOAT32\n");
    } else if (c && module_of(a, n, vm, &net)) {
        int32_t len = bi_int(a[4]);
        // A negative length turns into a huge unsigned one and is cut to the container: -1 with
        // 256 elements means 256. A length of 0 skips the curve call.
        if ((uint64_t)(uint32_t)len > c->size) len = c->size > INT32_MAX ? INT32_MAX : (int32_t)c->size;
        if (len > 0)
            r = (int32_t)psynth_curve((uint32_t)bi_int(a[1]), bi_int(a[2]), (float*)c->data, len,
                                      bi_int(a[5]) ? 1 : 0, net);
    }
    bi_set_int(res, r);
}

void bi_get_number_of_module_ctls(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_module* m = module_of(a, n, vm);
    bi_set_int(res, m && m->ctls ? (int32_t)m->ctls_num : 0);
}

void bi_get_module_ctl_name(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_ctl* c = ctl_of(a, n, vm);
    bi_set_int(res, c ? string_result(c->name, vm) : -1);
}

// Maps min..max onto 0..32768. With min 0 and max 256, a value of 128 gives (128 << 15) / 256 =
// 16384. The 64-bit arithmetic keeps the shift from overflowing, and an empty range returns 0
// before it could divide by zero.
int32_t to_scaled(const psynth_ctl* c, int32_t v) {
    if (c->max == c->min) return 0;
    return (int32_t)((((int64_t)v - c->min) << 15) / ((int64_t)c->max - c->min));
}

void bi_get_module_ctl_value(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_ctl* c = ctl_of(a, n, vm);
    int32_t r = 0;
    if (c && c->val) {
        int32_t v = psynth_ctl_load(c->val), scaled = arg(a, n, 3, 0);
        // Mode 2 adds the display offset: a stored 128 with an offset of -128 reads as 0. Mode 1
        // rescales only controllers of the scaled type; the others give their stored value, as in
        // mode 0.
        r = scaled == 2                                   ? v + c->show_offset
            : scaled == 1 && c->type == PSYNTH_CTL_SCALED ? to_scaled(c, v)
                                                          : v;
    }
    bi_set_int(res, r);
}

void bi_set_module_ctl_value(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 4) {
        bi_set_int(res, 0);
        return;
    }
    tur_vm_cv_slot* s = tur_vm_cv_get(bi_int(a[0]), vm);
    psynth_ctl* c = s ? ctl_of(a, n, vm) : nullptr;
    if (!c) {
        bi_set_int(res, -1);
        return;
    }
    // In 64 bits, neither removing the offset nor multiplying by the range overflows before the
    // value is limited below.
    int64_t v = bi_int(a[3]);
    int32_t scaled = arg(a, n, 4, 0);
    if (scaled == 2)
        v -= c->show_offset;
    else if (scaled == 1 && c->type == PSYNTH_CTL_SCALED)
        v = c->min + ((int64_t)c->max - c->min) * v / 32768;
    // Limited in the controller's own units, after the input mode has been undone, so all three
    // modes share the same bounds.
    if (v < c->min) v = c->min;
    if (v > c->max) v = c->max;
    // The event carries scaled controllers as 0..32768 and the others as they are. In mode 1,
    // 16384 on a range of 0 to 256 becomes 128 above and 16384 again here.
    int32_t ev = c->type == PSYNTH_CTL_SCALED ? to_scaled(c, (int32_t)v) : (int32_t)v;
    corvid_user_event ue{};
    // Module and controller go into the event one above their index, the controller in the high
    // byte: controller 5 is stored as 0x0600.
    ue.cell.mod = (uint16_t)(bi_int(a[1]) + 1);
    ue.cell.ctl = (uint16_t)((bi_int(a[2]) + 1) << 8);
    ue.cell.ctl_val = (uint16_t)ev;
    ue.time = tur_vm_cv_event_time(s);
    // The value reaches the module through the engine's event handling at the time set above, so
    // reading the controller back right after this call may still give the old value.
    corvid_send_event(&ue, s->engine);
    bi_set_int(res, 0);
}

// min, max, offset, type, group.
void bi_get_module_ctl_attr(TUR_BI_PARAMS) {
    BI_ARGS();
    psynth_ctl* c = ctl_of(a, n, vm);
    int32_t r = 0;
    if (c) {
        int32_t scaled = arg(a, n, 3, 0);
        switch (num) {
            case BI_GET_MODULE_CTL_MIN:
            case BI_GET_MODULE_CTL_MAX: {
                bool is_min = num == BI_GET_MODULE_CTL_MIN;
                r = is_min ? c->min : c->max;
                // Follows the modes of bi_get_module_ctl_value: mode 2 shifts the limit by the
                // display offset, and mode 1 gives 0 and 0x8000, the two ends of what to_scaled
                // returns.
                if (scaled == 2)
                    r += c->show_offset;
                else if (scaled == 1 && c->type == PSYNTH_CTL_SCALED)
                    r = is_min ? 0 : 0x8000;
                break;
            }
            case BI_GET_MODULE_CTL_OFFSET:
                r = c->show_offset;
                break;
            case BI_GET_MODULE_CTL_TYPE:
                r = c->type;
                break;
            // Serves BI_GET_MODULE_CTL_GROUP, the one number registered for this handler without a
            // case of its own.
            default:
                r = c->group;
                break;
        }
    }
    bi_set_int(res, r);
}

}  // namespace

// Changes to the structure are registered with the edit kind and file loads with the load kind.
// The rest, including the property setters, use the default.
void tur_bi_register_cv_modules(tur_builtin_fn* t) {
    t[BI_NEW_MODULE] = tur_bi_cv_handler<bi_new_module, TUR_VM_CV_EDIT>;
    t[BI_REMOVE_MODULE] = tur_bi_cv_handler<bi_remove_module, TUR_VM_CV_EDIT>;
    t[BI_CONNECT_MODULE] = tur_bi_cv_handler<bi_connect_module, TUR_VM_CV_EDIT>;
    t[BI_DISCONNECT_MODULE] = tur_bi_cv_handler<bi_connect_module, TUR_VM_CV_EDIT>;
    t[BI_LOAD_MODULE] = tur_bi_cv_handler<bi_load_module, TUR_VM_CV_LOAD>;
    t[BI_FLOAD_MODULE] = tur_bi_cv_handler<bi_load_module, TUR_VM_CV_LOAD>;
    // This range also covers BI_SAMPLER_PAR, which lies between the Sampler and MetaModule
    // loaders. The next assignment puts its real handler in place and so must stay after the loop.
    for (int i = BI_SAMPLER_LOAD; i <= BI_VPLAYER_FLOAD; i++)
        t[i] = tur_bi_cv_handler<bi_load_module_data, TUR_VM_CV_LOAD>;
    t[BI_SAMPLER_PAR] = tur_bi_cv_handler<bi_sampler_par>;
    t[BI_GET_NUMBER_OF_MODULES] = tur_bi_cv_handler<bi_get_number_of_modules>;
    t[BI_FIND_MODULE] = tur_bi_cv_handler<bi_find_module>;
    t[BI_SELECTED_MODULE] = tur_bi_cv_handler<bi_selected_module>;
    t[BI_GET_MODULE_FLAGS] = tur_bi_cv_handler<bi_get_module_flags>;
    t[BI_GET_MODULE_INPUTS] = tur_bi_cv_handler<bi_get_module_links>;
    t[BI_GET_MODULE_OUTPUTS] = tur_bi_cv_handler<bi_get_module_links>;
    t[BI_GET_MODULE_TYPE] = tur_bi_cv_handler<bi_get_module_type>;
    t[BI_GET_MODULE_NAME] = tur_bi_cv_handler<bi_get_module_name>;
    t[BI_SET_MODULE_NAME] = tur_bi_cv_handler<bi_set_module_name>;
    t[BI_GET_MODULE_XY] = tur_bi_cv_handler<bi_module_property>;
    t[BI_SET_MODULE_XY] = tur_bi_cv_handler<bi_module_property>;
    t[BI_GET_MODULE_COLOR] = tur_bi_cv_handler<bi_module_property>;
    t[BI_SET_MODULE_COLOR] = tur_bi_cv_handler<bi_module_property>;
    t[BI_GET_MODULE_FINETUNE] = tur_bi_cv_handler<bi_module_property>;
    t[BI_SET_MODULE_FINETUNE] = tur_bi_cv_handler<bi_module_property>;
    t[BI_SET_MODULE_RELNOTE] = tur_bi_cv_handler<bi_module_property>;
    t[BI_GET_MODULE_SCOPE] = tur_bi_cv_handler<bi_get_module_scope>;
    t[BI_MODULE_CURVE] = tur_bi_cv_handler<bi_module_curve>;
    t[BI_GET_NUMBER_OF_MODULE_CTLS] = tur_bi_cv_handler<bi_get_number_of_module_ctls>;
    t[BI_GET_MODULE_CTL_NAME] = tur_bi_cv_handler<bi_get_module_ctl_name>;
    t[BI_GET_MODULE_CTL_VALUE] = tur_bi_cv_handler<bi_get_module_ctl_value>;
    t[BI_SET_MODULE_CTL_VALUE] = tur_bi_cv_handler<bi_set_module_ctl_value>;
    // Covers min, max, offset, type and group, so a number added between them would get the
    // attribute handler too.
    for (int i = BI_GET_MODULE_CTL_MIN; i <= BI_GET_MODULE_CTL_GROUP; i++)
        t[i] = tur_bi_cv_handler<bi_get_module_ctl_attr>;
}
