// The "MetaModule" module type: a whole second song engine inside one
// module. Notes restart (and may transpose) the inner song or go to one
// inner module, the module's input can feed that module, up to 96 inner
// controllers show as its own, and the inner project is kept in chunk 0 so
// that it is saved inside the parent project.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/modules/psynth_modules.h"
#include "synth/psynth_corvid.h"

// Hosts a nested song engine and translates between it and the outer net. psynth_metamodule sorts
// the commands: notes and controllers become user events for the inner song or module events for
// one inner module, while mm_render copies the input in, runs the inner engine and copies sound
// and events out. INIT creates the engine; setup then loads the project and, from it, refreshes
// controllers, flags and tempo in that order. Pointers to chunks and modules are mostly looked up
// afresh, as they may be replaced. A module nested too deep has no engine, so the code tests for
// null.
enum {
    MM_CTL_VOLUME,
    MM_CTL_INPUT,
    MM_CTL_PLAY,
    MM_CTL_BPM,
    MM_CTL_TPL,
    MM_CTL_USER,  // 5..100
};

// Sizes the link chunk and the arrays for user controllers. These take controller numbers 5 to 100
// and name chunks 8 to 103.
#define MM_USER_CTLS 96
#define MM_NOTES 16
#define MM_LINKS_SIZE (MM_USER_CTLS * 4)
#define MM_OPTIONS_SIZE 8
#define MM_CHUNK_PROJECT 0
#define MM_CHUNK_LINKS 1
#define MM_CHUNK_OPTIONS 2
#define MM_CHUNK_NAMES 8

// Option bits (options bytes 4-7).
#define MM_OPT_TYPE_MASK 0x3u
#define MM_OPT_TEMPO 0x4u
#define MM_OPT_NO_JUMPS 0x8u
#define MM_OPT_RELEASE 0x10u

// Song engines inside modules inside song engines: every level costs a
// whole engine, and a file can nest them as deep as it likes. Past this
// depth a MetaModule gets no inner engine.
#define MM_MAX_DEPTH 8
// Longest custom controller name taken from a project.
#define MM_MAX_NAME 256
// Module events an inner engine takes in one render; the list never grows
// on the render thread, so room is made beforehand.
#define MM_MODULE_EVENTS 256

// Parent project versions that changed the behaviour: above the first, the
// inner song starts with the note-delay effect; from the second on, notes to
// the input module lose its tuning; from the third on, changing the play
// mode stops the song at once.
#define MM_VERSION_PLAY_DELAY 0x010902FFu
#define MM_VERSION_TUNING 0x01090000u
#define MM_VERSION_PLAY_MODE 0x02010200u

// One held note. A released slot has used = 0 and id = -1.
struct mm_note {
    uint8_t used;
    int32_t id;
    int32_t spare;
};

// Per-module record. It owns the inner engine and the copied names and labels, which CLOSE frees;
// links and options usually point into chunks of the module and are not freed here.
struct metamodule_data {
    int32_t ctl_volume;
    int32_t ctl_input;
    int32_t ctl_play;
    int32_t ctl_bpm;
    int32_t ctl_tpl;
    // INIT registers the address of each element with its controller, so these are the values the
    // parent project sees.
    int32_t ctl_user[MM_USER_CTLS];
    mm_note notes[MM_NOTES];
    // Number of used slots in notes. At 0 the next note-on takes slot 0 and lifts the ban on
    // jumps.
    int32_t active;
    // Null when the module is nested too deep.
    psynth_corvid* corvid;
    int64_t project_size;
    // Cached index of the inner pattern named RL, or a negative number while it is not known. It
    // belongs to one project, so loading another resets it.
    int32_t release_pattern;
    uint32_t* links;
    // Backing store for the controller names. A controller's name may point two characters into
    // its block, so this pointer must be the one to free.
    char* names[MM_USER_CTLS];
    uint8_t* options;
    uint8_t default_options[MM_OPTIONS_SIZE];
    // Labels copied from the inner controllers: an inner module may own
    // its label and go away with a reloaded project.
    char* labels[MM_USER_CTLS];
};

// Gives the inner engine only when it is ready and has a net; in any other case null, which the
// callers must expect.
static corvid_engine* mm_engine(metamodule_data* d) {
    psynth_corvid* c = d ? d->corvid : nullptr;
    corvid_engine* e = c && c->engines && c->count ? c->engines[0] : nullptr;
    return e && e->ready && e->net ? e : nullptr;
}

// Reads byte by byte, lowest first, so chunk data gives the same numbers on any host and needs no
// alignment.
static uint32_t rd32(const uint8_t* b) {
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
}

static void wr32(uint8_t* b, uint32_t v) {
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

// Chunk 2 once set up (exactly 8 bytes), else the defaults in the record.
static uint8_t* mm_options(uint32_t mod, metamodule_data* d, psynth_net* net) {
    // Looks the chunk up on each call, as it can be created or replaced at any time. A chunk that
    // is too short counts as missing. In that case writes through the returned pointer change
    // default_options, which mm_setup later copies into a newly created chunk.
    size_t size = 0;
    uint8_t* o = (uint8_t*)psynth_get_chunk(mod, MM_CHUNK_OPTIONS, net);
    if (o && psynth_get_chunk_info(mod, MM_CHUNK_OPTIONS, net, &size, nullptr, nullptr) == 0 &&
        size >= MM_OPTIONS_SIZE)
        d->options = o;
    else
        d->options = d->default_options;
    return d->options;
}

// The flag word sits in bytes 4 to 7; bytes 0 to 3 are separate one-byte settings.
static uint32_t mm_bits(uint32_t mod, metamodule_data* d, psynth_net* net) {
    return rd32(mm_options(mod, d, net) + 4);
}

// Chunk 1 when it holds all 96 links, else null.
static uint32_t* mm_links(uint32_t mod, metamodule_data* d, psynth_net* net) {
    size_t size = 0;
    uint8_t* l = (uint8_t*)psynth_get_chunk(mod, MM_CHUNK_LINKS, net);
    if (!l || psynth_get_chunk_info(mod, MM_CHUNK_LINKS, net, &size, nullptr, nullptr) != 0 ||
        size < MM_LINKS_SIZE)
        l = nullptr;
    d->links = (uint32_t*)l;
    return d->links;
}

// The low half of a link is the inner module and the high half its controller: 0x00030005 is
// controller 3 of module 5. Since 0 stands for no link, module 0 cannot be a target.
static uint32_t mm_link(uint32_t mod, metamodule_data* d, psynth_net* net, int i) {
    uint32_t* l = mm_links(mod, d, net);
    return l && i >= 0 && i < MM_USER_CTLS ? rd32((const uint8_t*)(l + i)) : 0;
}

// The count is a byte from the project and may be up to 255, but there are 96 controllers to show.
static int mm_user_count(const uint8_t* options) {
    return options[0] > MM_USER_CTLS ? MM_USER_CTLS : options[0];
}

// Levels of module-owned song engines around a net.
static int mm_depth(psynth_net* net) {
    // Climbs from net to parent net: an engine that a module owns has psynth_corvid_callback as
    // its host callback and its psynth_corvid as host_user. A net with no such owner gives 0. The
    // climb stops just past the limit, which is all INIT needs to know.
    int depth = 0;
    while (net && net->engine && net->engine->host_callback == psynth_corvid_callback &&
           depth <= MM_MAX_DEPTH) {
        psynth_corvid* r = (psynth_corvid*)net->engine->host_user;
        net = r ? r->net : nullptr;
        depth++;
    }
    return depth;
}

static void mm_reserve_events(corvid_engine* e) {
    if (!e) return;
    size_t want = sizeof(corvid_module_event) * MM_MODULE_EVENTS;
    // A list that is already large enough is kept, and so is the old one when the resize fails.
    if (e->module_events && smem_get_size(e->module_events) >= want) return;
    corvid_module_event* a = (corvid_module_event*)smem_resize(e->module_events, want);
    if (a) e->module_events = a;
}

// Queues one command for the inner song. The value is cut to 16 bits, so callers limit it first
// where it could be larger.
static void mm_send(corvid_engine* e, int note, int value, int effect) {
    corvid_user_event ue{};
    ue.cell.note = (uint8_t)note;
    ue.cell.ctl = (uint16_t)effect;
    ue.cell.ctl_val = (uint16_t)value;
    corvid_send_event(&ue, e);
}

// A position jump: negative lines travel as their own command.
static void mm_send_jump(corvid_engine* e, int line) {
    // The event value has no sign, so line -8 is sent as 8 with NOTECMD_SET_NEG_POSITION. Both
    // directions stop at 0xFFFF.
    if (line < 0) {
        int v = -line;
        mm_send(e, NOTECMD_SET_NEG_POSITION, v > 0xFFFF ? 0xFFFF : v, 0);
    } else {
        mm_send(e, NOTECMD_SET_POSITION, line > 0xFFFF ? 0xFFFF : line, 0);
    }
}

static void mm_send_play(corvid_engine* e, psynth_net* net) {
    mm_send(e, NOTECMD_PLAY, 0, net->base_version > MM_VERSION_PLAY_DELAY ? CORVID_FX_NOTE_DELAY : 0);
}

static void mm_clear_notes(metamodule_data* d) {
    for (mm_note& n : d->notes) {
        n.used = 0;
        n.id = -1;
    }
    d->active = 0;
}

// Rebuilds three flags from nothing each time, so it must run again whenever the input module, the
// play mode, the options or the inner project change. The other flags keep their values.
static void mm_update_flags(uint32_t mod, metamodule_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod, net);
    if (!m) return;
    uint32_t f = m->flags & ~(uint32_t)(PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_GET_TEMPO);
    corvid_engine* e = mm_engine(d);
    psynth_module* in = e && d->ctl_input > 0 ? psynth_get_module((uint32_t)d->ctl_input, e->net) : nullptr;
    // The module shows itself as what its input module is: generator, effect or both.
    if (in) {
        if (in->flags & PSYNTH_FLAG_GENERATOR) {
            f |= PSYNTH_FLAG_GENERATOR;
            if (in->flags & PSYNTH_FLAG_EFFECT) f |= PSYNTH_FLAG_EFFECT;
        } else if (in->flags & PSYNTH_FLAG_EFFECT) {
            f |= PSYNTH_FLAG_EFFECT;
        }
    }
    // A song that plays on notes makes sound without input, whatever the input module is.
    if (d->ctl_play) f |= PSYNTH_FLAG_GENERATOR;
    uint32_t bits = mm_bits(mod, d, net);
    // An explicit type from the options overrides the generator flag worked out above; the effect
    // flag stays.
    if (bits & MM_OPT_TYPE_MASK) {
        f &= ~(uint32_t)PSYNTH_FLAG_GENERATOR;
        if (bits & 1) f |= PSYNTH_FLAG_GENERATOR;
    }
    if (bits & MM_OPT_TEMPO) f |= PSYNTH_FLAG_GET_TEMPO;
    m->flags = f;
}

// Takes the previous mode so that it stops the song only on a real change. Setup and load pass the
// current mode twice, which leaves just the autostop setting to be made.
static void mm_apply_play_mode(int prev, metamodule_data* d) {
    corvid_engine* e = mm_engine(d);
    if (!e) return;
    int c = d->ctl_play;
    // Modes 3 and 4 let the song run on after the last note-off. When such a song moves to mode 1
    // or 2 with no note held, no later note-off would end it, so it is stopped here.
    if (prev > 0 && (c == 0 || (prev > 2 && (c == 1 || c == 2) && d->active == 0))) {
        mm_send(e, NOTECMD_STOP, 0, 0);
        if (d->active) mm_clear_notes(d);
    }
    e->autostop = (c == 2 || c == 4) ? 1 : 0;
}

// BPM and ticks per line of the engine that owns the parent net (the
// inner engine's own without one) into the inner engine and controllers.
static void mm_sync_tempo(uint32_t mod, metamodule_data* d, psynth_net* net) {
    corvid_engine* e = mm_engine(d);
    if (!e) return;
    corvid_engine* owner = net->engine ? net->engine : e;
    // A tempo of 0 means there is nothing to copy, and the inner value stays.
    if (owner->bpm) e->bpm = owner->bpm;
    if (owner->speed) e->speed = owner->speed;
    d->ctl_bpm = e->bpm;
    d->ctl_tpl = e->speed;
    psynth_module* m = psynth_get_module(mod, net);
    if (m) m->ctl_change_counter++;
}

// Copies a string of at most max bytes (not counting the end) into a new
// block; null when there is nothing to copy.
static char* mm_strndup(const char* s, size_t max) {
    if (!s) return nullptr;
    // The text may come from a chunk without a final zero, so the search must stop at max.
    size_t n = strnlen(s, max);
    char* c = (char*)smem_alloc(n + 1);
    if (!c) return nullptr;
    memcpy(c, s, n);
    c[n] = 0;
    return c;
}

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Goes through all 96 controllers, not just the visible ones, so raising the count later shows
// controllers that are already filled in. Name, label, range and value come from the linked inner
// controller, with a custom name from the parent project taking priority.
static void mm_refresh_user_ctls(uint32_t mod, metamodule_data* d, psynth_net* net) {
    psynth_module* m = psynth_get_module(mod, net);
    if (!m || !m->ctls) return;
    corvid_engine* e = mm_engine(d);
    for (int i = 0; i < MM_USER_CTLS; i++) {
        psynth_ctl* c = &m->ctls[MM_CTL_USER + i];
        m->ctl_change_counter++;
        // Points the name at a shared text before the old copy is freed, so that the controller
        // does not refer to released memory in between.
        c->name = psynth_text(154);
        smem_free(d->names[i]);
        d->names[i] = nullptr;
        uint32_t link = mm_link(mod, d, net, i);
        // The link is data from the project: both the module and the controller number are checked
        // against what the inner net really has. Without a match the controller keeps its range
        // and value.
        psynth_module* im = e && (link & 0xFFFF) ? psynth_get_module(link & 0xFFFF, e->net) : nullptr;
        uint32_t ic = link >> 16;
        psynth_ctl* inner = im && im->ctls && ic < im->ctls_num ? &im->ctls[ic] : nullptr;

        // A name chunk is a string of at most its own size.
        const char* custom = (const char*)psynth_get_chunk(mod, MM_CHUNK_NAMES + (uint32_t)i, net);
        size_t custom_size = 0;
        if (custom)
            psynth_get_chunk_info(mod, MM_CHUNK_NAMES + (uint32_t)i, net, &custom_size, nullptr, nullptr);
        // An empty custom name counts as none, and the inner name is used.
        if (custom && custom_size && custom[0]) {
            d->names[i] = mm_strndup(custom, custom_size < MM_MAX_NAME ? custom_size : MM_MAX_NAME);
        } else if (inner) {
            d->names[i] = mm_strndup(inner->name ? inner->name : "", MM_MAX_NAME);
        }
        const char* name = d->names[i] ? d->names[i] : "...";
        c->group = 2;
        // A prefix of @ and a hex digit picks the group and is hidden: "@3Cutoff" becomes "Cutoff"
        // in group 3. Other names go to group 2.
        if (name[0] == '@' && hex_digit(name[1]) >= 0) {
            c->group = (uint8_t)hex_digit(name[1]);
            name += 2;
        }
        c->name = name;

        smem_free(d->labels[i]);
        d->labels[i] = nullptr;
        c->label = "";
        if (inner) {
            // An inner controller without a label gives null here, and the empty string takes its
            // place.
            d->labels[i] = mm_strndup(inner->label, MM_MAX_NAME);
            c->label = d->labels[i] ? d->labels[i] : "";
            c->min = inner->min;
            c->max = inner->max;
            c->def = inner->def;
            // Takes over the inner controller's current value, so the outer controller shows what
            // is in effect instead of its old setting.
            d->ctl_user[i] = inner->val ? *inner->val : inner->def;
            c->show_offset = inner->show_offset;
            c->normal = inner->normal;
            c->type = inner->type;
        }
    }
}

static void mm_free_names(metamodule_data* d) {
    for (int i = 0; i < MM_USER_CTLS; i++) {
        smem_free(d->names[i]);
        smem_free(d->labels[i]);
        d->names[i] = d->labels[i] = nullptr;
    }
}

// Loads a project into a new inner engine and puts it in place of the old
// one only when the load succeeded, so a broken file keeps the project the
// module had. The swap happens under the module's mutex.
static int mm_load_project(uint32_t mod, metamodule_data* d, const char* path, sfs_handle f,
                           psynth_net* net) {
    // Without an engine from INIT the nesting limit was reached, and a load must not create one
    // after all.
    if (!d->corvid) return -1;
    psynth_corvid* fresh = psynth_corvid_new(net, (int)mod, 1, 0);
    corvid_engine* e = fresh && fresh->engines && fresh->count ? fresh->engines[0] : nullptr;
    if (!e) {
        // Nothing has been swapped yet, so dropping the new engine leaves the module as it was.
        psynth_corvid_remove(fresh);
        return -1;
    }
    int rv =
        f ? corvid_load_proj_from_fd(f, CORVID_LOAD_SORT, e) : corvid_load_proj(path, CORVID_LOAD_SORT, e);
    if (rv) {
        psynth_corvid_remove(fresh);
        return rv;
    }
    // Done before the swap, while the render cannot see this engine yet.
    mm_reserve_events(e);
    bool locked = psynth_lock_module(mod, net) == 0;
    psynth_corvid* old = d->corvid;
    d->corvid = fresh;
    // The cached index belonged to the old project's patterns.
    d->release_pattern = -1;
    // Unlocks only what was locked; a failed lock does not prevent the swap.
    if (locked) psynth_unlock_module(mod, net);
    // Removed outside the lock: d->corvid no longer leads to the old engine, and freeing it does
    // not hold up the render.
    psynth_corvid_remove(old);
    return 0;
}

// Runs once the module's own data is in place. The order matters: links can only be resolved
// against the loaded inner project, the flags depend on its input module, and the tempo step
// depends on the flags.
static void mm_setup(uint32_t mod, metamodule_data* d, psynth_net* net) {
    void* project = psynth_get_chunk(mod, MM_CHUNK_PROJECT, net);
    if (project) {
        if (d->corvid) {
            size_t size = 0;
            psynth_get_chunk_info(mod, MM_CHUNK_PROJECT, net, &size, nullptr, nullptr);
            sfs_handle f = sfs_open_in_memory(nullptr, project, size);
            d->project_size = (int64_t)size;
            if (f) {
                int rv = mm_load_project(mod, d, nullptr, f, net);
                if (rv) slog_printf("MetaModule %x: project load error %d\n", mod, rv);
                sfs_close(f);
            }
            // The chunk is needed only on the way from save to load, since mm_before_save builds a
            // new one from the engine.
            psynth_remove_chunk(mod, MM_CHUNK_PROJECT, net);
        } else {
            // No engine to play it: the project stays in its chunk, so
            // saving the parent keeps it.
            slog_printf("MetaModule %x: no inner engine; its project is kept unplayed\n", mod);
        }
    }
    psynth_resize_chunk(mod, MM_CHUNK_LINKS, MM_LINKS_SIZE, nullptr, 0, net);
    uint8_t created = 0;
    uint8_t* o = (uint8_t*)psynth_resize_chunk(mod, MM_CHUNK_OPTIONS, MM_OPTIONS_SIZE, &created, 1, net);
    // Defaults go into a newly created chunk only; options that came with the project stay.
    if (o && created) memcpy(o, d->default_options, MM_OPTIONS_SIZE);
    uint8_t* opts = mm_options(mod, d, net);
    // Five fixed controllers plus the count in option byte 0: the default of 3 shows 8 in all.
    psynth_set_number_of_ctls(mod, (uint32_t)(MM_CTL_USER + mm_user_count(opts)), net);
    mm_refresh_user_ctls(mod, d, net);
    mm_update_flags(mod, d, net);
    psynth_module* m = psynth_get_module(mod, net);
    // Tests the flag that mm_update_flags has just rebuilt.
    if (m && (m->flags & PSYNTH_FLAG_GET_TEMPO)) mm_sync_tempo(mod, d, net);
    mm_apply_play_mode(d->ctl_play, d);
}

// Writes the inner project to memory and makes it chunk 0, so that the parent's save includes it.
// With no engine it returns at once and leaves the chunk alone.
static void mm_before_save(uint32_t mod, metamodule_data* d, psynth_net* net) {
    if (!d->corvid || !d->corvid->engines || !d->corvid->engines[0]) return;
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    if (!f) return;
    // The render changes what is saved (play state, controllers): held off.
    bool locked = psynth_lock_module(mod, net) == 0;
    int rv = corvid_save_proj_to_fd(f, CORVID_SAVE_TRIM, d->corvid->engines[0]);
    if (locked) psynth_unlock_module(mod, net);
    void* data = sfs_get_data(f);
    if (rv) {
        slog_printf("MetaModule %x save error %d\n", mod, rv);
    } else {
        // The write position is the real length; the block behind the memory file may be larger,
        // so it is trimmed to fit.
        int64_t len = sfs_tell(f);
        void* trimmed = len > 0 && data ? smem_resize(data, (size_t)len) : nullptr;
        if (trimmed) {
            data = trimmed;
            psynth_new_chunk(mod, MM_CHUNK_PROJECT, 1, 0, 0, net);
            // The block is handed over only if the chunk was really created. From then on the
            // chunk owns it, and data is cleared so that the end of the function does not free it.
            if (psynth_get_chunk(mod, MM_CHUNK_PROJECT, net)) {
                psynth_set_chunk_data(mod, MM_CHUNK_PROJECT, data, net);
                data = nullptr;
            }
        }
    }
    sfs_close(f);
    // Frees the block on the paths where it did not become the chunk: a failed save, an empty file
    // or a failed trim.
    smem_free(data);
}

// Pitch of an event for an inner or outer receiver: its own tuning is
// applied by whoever passes it notes, which module events skip.
static int32_t mm_tuned_pitch(int32_t pitch, const psynth_module* receiver) {
    // Takes the tuning off beforehand, so that applying it later cancels out. A pitch step per
    // note is 256: with relative_note 12 and no finetune, 15360 becomes 12288. The sum is done in
    // 64 bits and then limited, since project data can hold extreme values.
    int64_t p = (int64_t)pitch - ((int64_t)receiver->finetune + (int64_t)receiver->relative_note * 256);
    return p < INT32_MIN ? INT32_MIN : p > INT32_MAX ? INT32_MAX : (int32_t)p;
}

// The inner song's transposition: pitches far outside the note range would
// only overflow the song's pitch arithmetic.
#define MM_MAX_TRANSPOSE (256 * 256)
static int32_t mm_transpose(int32_t pitch) {
    // 15360, which is 60 * 256, plays the song untransposed; 16384 gives an offset of 1024, four
    // notes.
    int64_t t = (int64_t)pitch - 15360;
    return (int32_t)(t < -MM_MAX_TRANSPOSE ? -MM_MAX_TRANSPOSE : t > MM_MAX_TRANSPOSE ? MM_MAX_TRANSPOSE : t);
}

static int mm_velocity(int v) {
    return v > 256 ? 256 : v;
}

// Null when no input module is set or the inner net has none with that number.
static psynth_module* mm_input_module(metamodule_data* d, corvid_engine* e) {
    return d->ctl_input > 0 ? psynth_get_module((uint32_t)d->ctl_input, e->net) : nullptr;
}

// Passes the event to the input module by number, next to whatever the inner song does with it.
static void mm_forward(metamodule_data* d, corvid_engine* e, const psynth_event* ev) {
    if (d->ctl_input > 0) corvid_add_module_event((uint32_t)d->ctl_input, ev, e);
}

// Changes the event itself, so a caller that also needs the pitch for the song's transposition
// must read it before this call.
static void mm_correct_pitch(metamodule_data* d, corvid_engine* e, psynth_event* ev, psynth_net* net) {
    if (net->base_version < MM_VERSION_TUNING) return;
    psynth_module* in = mm_input_module(d, e);
    if (in) ev->note.pitch = mm_tuned_pitch(ev->note.pitch, in);
}

static void mm_note_on(uint32_t mod, metamodule_data* d, psynth_event* ev, psynth_net* net) {
    corvid_engine* e = mm_engine(d);
    if (!e) return;
    if (d->ctl_play == 0) {
        // A velocity scale left by an earlier play mode must not remain in force.
        e->velocity_scale = 256;
    } else {
        bool restart = true;
        if (d->active == 0) {
            d->notes[0].used = 1;
            d->notes[0].id = ev->id;
            d->active = 1;
            // The last note-off may have barred jumps so that the song could run out; a fresh note
            // allows them again.
            e->flags &= ~(uint32_t)CORVID_FLAG_NO_JUMPS;
        } else {
            int held = -1, free_slot = -1;
            for (int i = 0; i < MM_NOTES; i++) {
                if (d->notes[i].used && d->notes[i].id == ev->id) held = i;
                if (!d->notes[i].used && free_slot < 0) free_slot = i;
            }
            // A note with an id already held restarts the song without taking a second slot, so a
            // single note-off still releases it.
            if (held < 0) {
                if (free_slot < 0) {
                    // With all 16 slots taken the song is not restarted, as this note's end could
                    // not be tracked. It still reaches the input module below.
                    restart = false;
                } else {
                    d->notes[free_slot].used = 1;
                    d->notes[free_slot].id = ev->id;
                    d->active++;
                }
            }
        }
        if (restart) {
            uint8_t* o = mm_options(mod, d, net);
            mm_send_jump(e, 0);
            e->autostop = (d->ctl_play == 2 || d->ctl_play == 4) ? 1 : 0;
            mm_send_play(e, net);
            // Option bytes 1 and 2 turn on transposition and velocity. The pitch is read here,
            // before mm_correct_pitch changes it for the input module.
            e->pitch_offset = o[1] ? mm_transpose(ev->note.pitch) : 0;
            e->velocity_scale = o[2] ? mm_velocity(ev->note.value) : 256;
        }
    }
    mm_correct_pitch(d, e, ev, net);
    mm_forward(d, e, ev);
}

// Frees the note's slot and acts on the song only when it was the last one held. An unknown id,
// such as that of a note which found no free slot, leaves the song alone.
static void mm_note_off(uint32_t mod, metamodule_data* d, psynth_event* ev, psynth_net* net) {
    corvid_engine* e = mm_engine(d);
    if (!e) return;
    if (d->ctl_play && d->active > 0) {
        int slot = -1;
        // Slot 0 is compared by id alone, which is why a released slot is given the id -1.
        if (d->notes[0].id == ev->id) slot = 0;
        for (int i = 1; i < MM_NOTES && slot < 0; i++)
            if (d->notes[i].used && d->notes[i].id == ev->id) slot = i;
        if (slot >= 0) {
            d->notes[slot].used = 0;
            d->notes[slot].id = -1;
            d->active--;
            if (d->active <= 0) {
                d->active = 0;
                uint32_t bits = mm_bits(mod, d, net);
                // In modes 3 and 4 the song goes on after the last note. The options can bar
                // jumps, so that it leaves its loops, or send it to a release section.
                if (d->ctl_play >= 3) {
                    if (bits & MM_OPT_NO_JUMPS) e->flags |= CORVID_FLAG_NO_JUMPS;
                    if (bits & MM_OPT_RELEASE) {
                        if (d->release_pattern < 0) d->release_pattern = corvid_find_pattern("RL", e);
                        int rl = d->release_pattern;
                        // The index may have been cached long ago, so it is checked against the
                        // pattern table as it is now.
                        if (rl >= 0 && rl < e->pattern_slots && e->patterns[rl]) {
                            // The release section starts at the line where the RL pattern lies.
                            mm_send_jump(e, e->pattern_info[rl].x);
                            mm_send(e, NOTECMD_PLAY, 0, CORVID_FX_NOTE_DELAY);
                        }
                    }
                } else {
                    // Modes 1 and 2 end with the notes.
                    mm_send(e, NOTECMD_STOP, 0, 0);
                }
            }
        }
    }
    mm_forward(d, e, ev);
}

static int64_t mm_set_ctl(uint32_t mod, metamodule_data* d, psynth_event* ev, psynth_net* net) {
    const int k = ev->note.ctl;
    const int v = ev->note.value;
    // These numbers lie above the last user controller, 100, and set options instead of values.
    // They work without an inner engine, too.
    if (k >= 119 && k <= 126) {
        uint8_t* o = mm_options(mod, d, net);
        uint32_t bits = rd32(o + 4);
        const bool on = v != 0;
        switch (k) {
            case 119:
                bits = on ? bits | MM_OPT_RELEASE : bits & ~MM_OPT_RELEASE;
                break;
            case 120:
                bits = on ? bits | MM_OPT_NO_JUMPS : bits & ~MM_OPT_NO_JUMPS;
                break;
            case 121:
                bits = on ? bits | MM_OPT_TEMPO : bits & ~MM_OPT_TEMPO;
                break;
            case 122:
                // Two bits give three states: 0 lets the input module decide, 2 forces the
                // generator flag off, and 1, set by controller 123, forces it on.
                bits = (bits & ~MM_OPT_TYPE_MASK) | (on ? 2u : 0u);
                break;
            case 123:
                bits = (bits & ~MM_OPT_TYPE_MASK) | (on ? 1u : 0u);
                break;
            case 124:
                // Stored inverted: a 1 in byte 3 keeps inner events from being passed on, so the
                // default of 0 lets them through.
                o[3] = v == 0 ? 1 : 0;
                break;
            case 125:
                o[2] = on ? 1 : 0;
                break;
            case 126:
                o[1] = on ? 1 : 0;
                break;
        }
        wr32(o + 4, bits);
        // Done after the write above, because mm_update_flags reads the options again.
        if (k >= 121 && k <= 123) mm_update_flags(mod, d, net);
        // Takes the parent's tempo at once instead of waiting for its next tempo event.
        if (k == 121 && on) mm_sync_tempo(mod, d, net);
        return 1;
    }
    corvid_engine* e = mm_engine(d);
    if (!e) return 0;
    switch (k) {
        case MM_CTL_VOLUME:
            break;
        case MM_CTL_INPUT:
            d->ctl_input = v < 1 ? 1 : v > 256 ? 256 : v;
            mm_update_flags(mod, d, net);
            break;
        case MM_CTL_PLAY: {
            int prev = d->ctl_play;
            d->ctl_play = v > 4 ? 4 : v;
            mm_update_flags(mod, d, net);
            // In older projects the new mode affects autostop only from the next note that
            // restarts the song.
            if (net->base_version >= MM_VERSION_PLAY_MODE) mm_apply_play_mode(prev, d);
            break;
        }
        case MM_CTL_BPM:
            if (v == 0) return 0;
            // Within the controller's range, which the render copies back.
            e->bpm = (uint16_t)(v > 1000 ? 1000 : v);
            break;
        case MM_CTL_TPL: {
            if (v == 0) return 0;
            // Only the low byte counts, so 256 is ignored like 0, while 40 is lowered to 31.
            int s = v & 255;
            if (s == 0) return 0;
            e->speed = (uint8_t)(s > 31 ? 31 : s);
            break;
        }
        default: {
            // A user controller holds no function of its own: the event is copied, given the inner
            // controller's number and sent to the linked module with its value unchanged.
            uint32_t link = k >= MM_CTL_USER ? mm_link(mod, d, net, k - MM_CTL_USER) : 0;
            if (link & 0xFFFF) {
                psynth_event c = *ev;
                c.note.ctl = (uint16_t)(link >> 16);
                corvid_add_module_event(link & 0xFFFF, &c, e);
            }
            break;
        }
    }
    return 0;
}

// Sends the events the inner Output received in the last inner render to
// this module's receivers, with ids remapped and offsets moved by o.
static void mm_send_out_events(uint32_t mod, psynth_net* inet, int o, psynth_net* net) {
    const psynth_module* out = &inet->mods[0];
    const uint32_t mm = mod;
    for (uint32_t i = 0; i < out->events_num; i++) {
        psynth_event ev = inet->events[out->events[i]];
        // Mixes the module number into the id, so equal ids from two MetaModules stay apart at a
        // shared receiver: inner id 0 becomes 0x094B1020 in module 1 and 0x214B2040 in module 2.
        // The same inner id gives the same result each time, so a note-off still finds its note.
        // Unsigned arithmetic makes overflow well defined.
        ev.id = (int32_t)((((uint32_t)ev.id + (mm << 5)) ^ ((mm << ((mm & 3) + 26)) | ((mm & 15) << 12))) +
                          0x14B0000u);
        ev.offset += o;
        psynth_module* m = psynth_get_module(mod, net);
        for (int32_t l = 0; m && l < m->output_links_num; l++) {
            int32_t r = m->output_links[l];
            psynth_module* rm = r >= 0 ? psynth_get_module((uint32_t)r, net) : nullptr;
            if (!rm) continue;
            // Each receiver gets its own copy, because the pitch is corrected for that receiver's
            // tuning and must not carry over to the next.
            psynth_event copy = ev;
            if (ev.command == PSYNTH_CMD_NOTE_ON || ev.command == PSYNTH_CMD_SET_PITCH)
                copy.note.pitch = mm_tuned_pitch(ev.note.pitch, rm);
            psynth_add_event((uint32_t)r, &copy, net);
            // Fetched again because m must not be relied on after an event was added; the loop
            // condition covers null.
            m = psynth_get_module(mod, net);
        }
    }
}

// The inner effect that takes this module's input: the input module when
// it is an effect that mixes no inputs of its own and nothing inside feeds.
static psynth_module* mm_feed_target(metamodule_data* d, corvid_engine* e) {
    psynth_module* in = mm_input_module(d, e);
    if (!in || !(in->flags & PSYNTH_FLAG_EFFECT) || (in->flags & PSYNTH_FLAG_OWN_INPUTS)) return nullptr;
    // Negative entries are unused link slots. With a real link the inner net would fill the same
    // input buffers itself.
    for (int32_t i = 0; in->input_links && i < in->input_links_num; i++)
        if (in->input_links[i] >= 0) return nullptr;
    return in;
}

// Returns 0 with the output buffers unwritten when the whole block is silent, 1 when they hold
// sound. The inner song runs in either case.
static int64_t mm_render(uint32_t mod, metamodule_data* d, psynth_net* net) {
    corvid_engine* e = mm_engine(d);
    psynth_module* m = psynth_get_module(mod, net);
    if (!e || !m || m->frames <= 0) return 0;
    psynth_net* inet = e->net;
    const int c = m->output_channels < 1 ? 1 : m->output_channels > 2 ? 2 : m->output_channels;
    const int ins = m->input_channels > 2 ? 2 : m->input_channels;

    inet->global_volume = d->ctl_volume;
    // The inner song can change its own tempo while it plays, so the controllers follow the
    // engine. Tempo controllers write to the engine for the same reason.
    if (e->bpm != d->ctl_bpm || e->speed != d->ctl_tpl) {
        d->ctl_bpm = e->bpm;
        d->ctl_tpl = e->speed;
        m->ctl_change_counter++;
    }
    const uint8_t* opts = mm_options(mod, d, net);
    // A muted module still renders, which keeps the inner song in time, but sends no events.
    const bool muted = (m->flags & PSYNTH_FLAG_MUTE) || (m->render_state & PSYNTH_RT_MUTED);

    int64_t result = 0;
    // Pieces of at most one inner block (the nets share a rate, so this is
    // one piece unless the parent's blocks are longer).
    const int step = inet->max_buf_size > 0 ? inet->max_buf_size : m->frames;
    // A block of 1024 frames with an inner limit of 256 becomes four pieces; o is where the piece
    // starts in the parent's buffers, while the inner buffers are used from 0.
    for (int done = 0; done < m->frames; done += step) {
        m = psynth_get_module(mod, net);
        const int o = m->offset + done;
        const int n = m->frames - done < step ? m->frames - done : step;

        bool in_sound = false;
        for (int ch = 0; ch < ins; ch++)
            if (m->in_bufs[ch] && m->in_silent_until[ch] < o + n) in_sound = true;
        // The input is copied into the target's own buffers: pointing them
        // at ours would let the inner net write past our buffer's end.
        psynth_module* fed = in_sound ? mm_feed_target(d, e) : nullptr;
        if (fed) {
            // Tells the inner net that the inputs are already filled. It is cleared after the
            // render, since the next piece may have no input.
            fed->render_state |= PSYNTH_RT_INPUTS_SET;
            int fc = fed->input_channels > 2 ? 2 : fed->input_channels;
            for (int j = 0; j < fc; j++) {
                // A mono input feeds both channels of the target; without any input src is -1 and
                // the copy is skipped.
                int src = j < ins - 1 ? j : ins - 1;
                if (src < 0 || !m->in_bufs[src] || !fed->in_bufs[j]) continue;
                memcpy(fed->in_bufs[j], m->in_bufs[src] + o, sizeof(float) * (size_t)n);
                // The mark counts silent frames from the start of the buffer, so it is moved to
                // the piece: 300 with o = 256 leaves 44 silent frames.
                int mark = m->in_silent_until[src] - o;
                fed->in_silent_until[j] = mark < 0 ? 0 : mark > n ? n : mark;
            }
        }

        corvid_render_request rq{};
        rq.frames = n;
        rq.out_channels = c;
        rq.out_type = 1;
        rq.out_time = net->out_time;
        int rendered = corvid_render(&rq, e);
        if (fed) fed->render_state &= (uint8_t)~PSYNTH_RT_INPUTS_SET;
        if (!rendered) break;

        m = psynth_get_module(mod, net);
        psynth_module* out = &inet->mods[0];
        const bool usable = (out->flags & PSYNTH_FLAG_EXISTS) && !(out->flags & PSYNTH_FLAG_MUTE);
        const bool is_out = out->flags & PSYNTH_FLAG_OUTPUT;
        // An Output module gathers the mix in its input buffers, while any other module has its
        // result in the output buffers.
        float* const* bufs = is_out ? out->in_bufs : out->out_bufs;
        const int32_t* marks = is_out ? out->in_silent_until : out->out_silent_until;
        int chans = is_out ? out->input_channels : out->output_channels;
        if (chans > 2) chans = 2;
        bool sound = false;
        // A mark below n means that the channel has sound before the end of the piece.
        for (int ch = 0; usable && ch < chans; ch++)
            if (bufs[ch] && marks[ch] < n) sound = true;
        if (sound) {
            // An earlier silent piece of this call still has to read as zeros.
            if (!result && done > 0)
                for (int j = 0; j < c; j++)
                    if (m->out_bufs[j]) memset(m->out_bufs[j] + m->offset, 0, sizeof(float) * (size_t)done);
            for (int j = 0; j < c; j++) {
                float* dst = m->out_bufs[j];
                if (!dst) continue;
                // A mono inner result goes to both outer channels.
                const float* b = bufs[j < chans ? j : chans - 1];
                if (b)
                    memcpy(dst + o, b, sizeof(float) * (size_t)n);
                else
                    memset(dst + o, 0, sizeof(float) * (size_t)n);
            }
            result = 1;
        } else if (result) {
            for (int j = 0; j < c; j++)
                if (m->out_bufs[j]) memset(m->out_bufs[j] + o, 0, sizeof(float) * (size_t)n);
        }

        // Events go out even when the piece is silent, since the inner song may serve just to send
        // notes to other modules.
        if (opts[3] == 0 && !muted && (out->flags & PSYNTH_FLAG_EXISTS) && out->events_num)
            mm_send_out_events(mod, inet, o, net);
    }
    return result;
}

// Loads a project at the user's request, from an open handle or a path; the handle wins if both
// are given. Returns 0 on success, -1 for a bad target or missing source, or the loader's error.
// In contrast to mm_setup it also takes over the project's volume.
int metamodule_load(const char* path, uint32_t handle, int32_t mod_num, psynth_net* net) {
    if (mod_num < 0) return -1;
    psynth_module* m = psynth_get_module((uint32_t)mod_num, net);
    // The handler shows the module's type. Without this test the data of another module type would
    // be read as a metamodule_data.
    if (!m || m->handler != psynth_metamodule || !m->data) return -1;
    const uint32_t mod = (uint32_t)mod_num;
    metamodule_data* d = (metamodule_data*)m->data;
    if (!handle && (!path || !path[0])) return -1;
    int64_t size = path && path[0] ? (int64_t)sfs_get_file_size(path, nullptr) : 0;
    if (!d->corvid) {
        slog_printf("MetaModule %x: no inner engine to load into\n", mod);
        return -1;
    }
    int rv = mm_load_project(mod, d, path, handle, net);
    if (rv) return rv;
    corvid_engine* e = mm_engine(d);
    d->project_size = size;
    d->release_pattern = -1;
    if (e) {
        // mm_render writes the controller into global_volume for each block, so without this copy
        // the project's own volume would be lost at the next render.
        int v = e->net->global_volume;
        d->ctl_volume = v < 0 ? 0 : v > 1024 ? 1024 : v;
    }
    // The links still name module and controller numbers, which now refer to the new project.
    mm_refresh_user_ctls(mod, d, net);
    mm_update_flags(mod, d, net);
    mm_apply_play_mode(d->ctl_play, d);
    net->change_counter++;
    return 0;
}

// Lets other code reach the inner engine, with null for a module of another type or one without a
// ready engine.
corvid_engine* psynth_metamodule_engine(int32_t mod_num, psynth_net* net) {
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    if (!m || m->handler != psynth_metamodule) return nullptr;
    return mm_engine((metamodule_data*)m->data);
}

// The five fixed controllers, in MM_CTL_ order. INIT registers the user controllers after them,
// which makes the first of those number 5.
static const psynth_ctl_decl meta_ctls[] = {
    {.name = 80,
     .min = 0,
     .max = 1024,
     .def = 256,
     .normal = 256,
     .field = offsetof(metamodule_data, ctl_volume)},
    {.name = 157,
     .min = 1,
     .max = 256,
     .def = 1,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(metamodule_data, ctl_input)},
    {.name = 158,
     .label = 37,
     .min = 0,
     .max = 4,
     .def = 0,
     .type = PSYNTH_CTL_REAL,
     .group = 1,
     .field = offsetof(metamodule_data, ctl_play)},
    {.name = 152,
     .min = 1,
     .max = 1000,
     .def = 125,
     .type = PSYNTH_CTL_REAL,
     .normal = 125,
     .group = 1,
     .attr = 1,
     .field = offsetof(metamodule_data, ctl_bpm)},
    {.name = 153,
     .min = 1,
     .max = 31,
     .def = 6,
     .type = PSYNTH_CTL_REAL,
     .normal = 6,
     .group = 1,
     .field = offsetof(metamodule_data, ctl_tpl)},
};

// The effect flag is just the starting value, as mm_update_flags works it out anew; the mutex flag
// is left alone by that function.
static const psynth_module_type meta_type = {
    .name = "MetaModule",
    .info =
        "MetaModule is a full-featured copy of Corvid. With this module you can "
        "include some .corvid file to your project and then use this file as "
        "synth or effect.",
    .info_ru =
        "MetaModule - полноценная копия Corvid внутри модуля. "
        "Загрузите в него файл .corvid и используйте этот проект как "
        "синтезатор или эффект: играйте его без изменений или "
        "транспонированным в режиме арпеджиатора, либо играйте его "
        "модули по одному.",
    .color = "#FF7800",
    .inputs = 2,
    .outputs = 2,
    .flags = PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_MUTEX,
    .data_size = sizeof(metamodule_data),
    PSYNTH_CTLS(meta_ctls),
};

int64_t psynth_metamodule(int32_t mod_num, psynth_event* ev, psynth_net* net) {
    if (psynth_is_type_query(ev)) return psynth_type_answer(&meta_type, ev->command);
    psynth_module* m = mod_num >= 0 ? psynth_get_module((uint32_t)mod_num, net) : nullptr;
    metamodule_data* d = m ? (metamodule_data*)m->data : nullptr;
    const uint32_t mn = (uint32_t)mod_num;
    if (!d) return 0;
    switch (ev->command) {
        case PSYNTH_CMD_INIT: {
            psynth_reserve_ctls(mn, PSYNTH_MAX_CTLS, net);
            // All 96 are registered once with their final value addresses; later only the number
            // shown changes.
            for (int i = 0; i < MM_USER_CTLS; i++)
                psynth_register_ctl(mn, psynth_text(154), "", 0, 256, 0, 0, &d->ctl_user[i], 256, 2, net);
            psynth_set_number_of_ctls(mn, MM_CTL_USER + 6, net);
            mm_clear_notes(d);
            d->project_size = 0;
            d->release_pattern = -1;
            memset(d->default_options, 0, sizeof(d->default_options));
            // Three user controllers are shown when the project brings no options of its own.
            d->default_options[0] = 3;
            d->options = d->default_options;
            d->links = nullptr;
            int depth = mm_depth(net);
            // Counts the engines around this net, so at most eight are stacked inside each other.
            if (depth >= MM_MAX_DEPTH) {
                slog_printf(
                    "MetaModule %x: nested %d levels deep, the limit is %d; it gets no inner engine\n", mn,
                    depth, MM_MAX_DEPTH);
                d->corvid = nullptr;
            } else {
                d->corvid = psynth_corvid_new(net, mod_num, 1, 0);
                mm_reserve_events(mm_engine(d));
            }
            return 1;
        }
        case PSYNTH_CMD_SETUP_DONE:
            mm_setup(mn, d, net);
            return 1;
        case PSYNTH_CMD_BEFORE_SAVE:
            mm_before_save(mn, d, net);
            return 1;
        case PSYNTH_CMD_AFTER_SAVE:
            // Without an engine the chunk is the only copy of the project.
            if (d->corvid) psynth_remove_chunk(mn, MM_CHUNK_PROJECT, net);
            return 1;
        case PSYNTH_CMD_CLEAN: {
            corvid_engine* e = mm_engine(d);
            if (e) {
                mm_send(e, NOTECMD_STOP, 0, 0);
                // Stopping the song is not enough: the inner modules still hold tails and voices,
                // which this clears.
                mm_send(e, NOTECMD_CLEAN_SYNTHS, 0, 0);
            }
            for (mm_note& n : d->notes) n.used = 0;
            d->active = 0;
            return 1;
        }
        case PSYNTH_CMD_RENDER:
            return mm_render(mn, d, net);
        case PSYNTH_CMD_NOTE_ON:
            mm_note_on(mn, d, ev, net);
            return 1;
        case PSYNTH_CMD_SET_PITCH: {
            corvid_engine* e = mm_engine(d);
            if (!e) return 1;
            // Follows the pitch while a note is held and transposition is on. As in mm_note_on,
            // the pitch must be read before mm_correct_pitch alters it.
            if (d->ctl_play && d->active > 0 && mm_options(mn, d, net)[1])
                e->pitch_offset = mm_transpose(ev->note.pitch);
            mm_correct_pitch(d, e, ev, net);
            mm_forward(d, e, ev);
            return 1;
        }
        case PSYNTH_CMD_SET_VELOCITY: {
            corvid_engine* e = mm_engine(d);
            if (!e) return 1;
            // The scale applies to the whole song, so with several notes held the latest velocity
            // counts.
            if (d->ctl_play && d->active > 0)
                e->velocity_scale = mm_options(mn, d, net)[2] ? mm_velocity(ev->note.value) : 256;
            mm_forward(d, e, ev);
            return 1;
        }
        case PSYNTH_CMD_SET_SAMPLE_OFFSET:
        case PSYNTH_CMD_SET_SAMPLE_OFFSET2: {
            corvid_engine* e = mm_engine(d);
            if (!e) return 1;
            if (d->ctl_play) {
                int64_t line;
                if (ev->command == PSYNTH_CMD_SET_SAMPLE_OFFSET)
                    line = (int64_t)(uint32_t)ev->sample_offset.param >> 8;
                else
                    line = ((int64_t)(ev->sample_offset.param & 0x7FFF) * e->length_lines) >> 15;
                mm_send_jump(e, line > 0xFFFF ? 0xFFFF : (int)line);
                mm_send_play(e, net);
            }
            mm_forward(d, e, ev);
            return 1;
        }
        case PSYNTH_CMD_NOTE_OFF:
            mm_note_off(mn, d, ev, net);
            return 1;
        case PSYNTH_CMD_ALL_NOTES_OFF: {
            corvid_engine* e = mm_engine(d);
            if (!e) return 1;
            // Stops the song in every play mode, also in 3 and 4, which survive ordinary
            // note-offs.
            mm_send(e, NOTECMD_STOP, 0, 0);
            mm_forward(d, e, ev);
            mm_clear_notes(d);
            return 1;
        }
        case PSYNTH_CMD_SET_LOCAL_CTL:
        case PSYNTH_CMD_SET_CTL:
            return mm_set_ctl(mn, d, ev, net);
        case PSYNTH_CMD_TEMPO: {
            corvid_engine* e = mm_engine(d);
            // The inner song keeps its own tempo unless the option asks it to follow the parent.
            if (!e || !(mm_bits(mn, d, net) & MM_OPT_TEMPO)) return 1;
            int bpm = ev->tempo.bpm, speed = ev->tempo.speed & 255;
            // An event without a BPM sends us to the parent engine for both values. Any that is
            // still 0 leaves the inner setting as it is.
            if (bpm == 0 && net->engine) {
                bpm = net->engine->bpm;
                speed = net->engine->speed;
            }
            if (bpm) e->bpm = (uint16_t)bpm;
            if (speed) e->speed = (uint8_t)speed;
            d->ctl_bpm = e->bpm;
            d->ctl_tpl = e->speed;
            m->ctl_change_counter++;
            return 1;
        }
        case PSYNTH_CMD_CLOSE:
            psynth_corvid_remove(d->corvid);
            // Cleared so that a later call finds no engine instead of a freed one.
            d->corvid = nullptr;
            mm_free_names(d);
            return 1;
        default:
            return 0;
    }
}
