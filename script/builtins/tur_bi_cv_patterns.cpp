// Built-ins for the patterns of a synth engine instance's song: create,
// clone, place, resize, name, mute and remove them, and read and write
// their cells.
#include <atomic>
#include <cstring>

#include "script/builtins/tur_bi_cv.h"
#include "synth/corvid.h"

namespace {

// Handlers read their parameters as integers, turn slot and pattern numbers into engine pointers
// through tur_vm_cv_get and get_pat, and write an integer result that is -1 on most failures.
// Changes to the pattern table, such as creating, moving or resizing, run while a tur_vm_cv_edit
// object tests true. Cell reads and writes go straight to the cell that cell_of finds.
// tur_bi_register_cv_patterns places the handlers in the built-in table under the numbers of this
// enum.
enum {
    // The numbers run on from 240 to 255 and are used as table indexes, so an entry put in the
    // middle would renumber those after it.
    BI_NEW_PATTERN = 240,
    BI_REMOVE_PATTERN,
    BI_GET_NUMBER_OF_PATTERNS,
    BI_FIND_PATTERN,
    BI_GET_PATTERN_X,
    BI_GET_PATTERN_Y,
    BI_SET_PATTERN_XY,
    BI_GET_PATTERN_TRACKS,
    BI_GET_PATTERN_LINES,
    BI_SET_PATTERN_SIZE,
    BI_GET_PATTERN_NAME,
    BI_SET_PATTERN_NAME,
    BI_GET_PATTERN_DATA,
    BI_SET_PATTERN_EVENT,
    BI_GET_PATTERN_EVENT,
    BI_PATTERN_MUTE,
};

// Icon seed of patterns made without one; shared by every program.
std::atomic<uint32_t> g_icon_seed{0};

// Parameter i, or def when the script passed fewer; a[i] is not touched in that case.
int32_t arg(const tur_vm_cell* a, int32_t n, int32_t i, int32_t def) {
    return i < n ? bi_int(a[i]) : def;
}

// Borrowed pointers for the length of one call. p and info come from two parallel tables at the
// same index, num.
struct pat_ref {
    tur_vm_cv_slot* s = nullptr;
    corvid_pattern* p = nullptr;
    corvid_pattern_info* info = nullptr;
    int32_t num = -1;
};

// The pattern named by parameters 0 and 1; false for a bad slot, a number
// outside the table (negative ones included) or an empty entry.
bool get_pat(const tur_vm_cell* a, int32_t n, tur_vm* vm, pat_ref* r) {
    if (n < 2) return false;
    // The slot is stored before the pattern is checked, so after a false return s may be set while
    // p and info are still null.
    r->s = tur_vm_cv_get(bi_int(a[0]), vm);
    if (!r->s) return false;
    corvid_engine* e = r->s->engine;
    // The cast makes -1 into 4294967295, so one comparison rejects negative numbers as well as
    // those past the table.
    uint32_t pn = (uint32_t)bi_int(a[1]);
    if (!e->patterns || pn >= (uint32_t)e->pattern_slots || !e->patterns[pn]) return false;
    r->num = (int32_t)pn;
    r->p = e->patterns[pn];
    r->info = &e->pattern_info[pn];
    return true;
}

// Parameters are slot, source pattern, x, y, then optionally tracks, lines, icon seed and name.
// The result is the new pattern's number or -1.
void bi_new_pattern(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 4) {
        bi_set_int(res, -1);
        return;
    }
    uint32_t seed = n >= 7 ? (uint32_t)bi_int(a[6]) : g_icon_seed.load();
    // The counter also moves on when the call clones a pattern, brings its own seed or fails
    // later.
    g_icon_seed.fetch_add(1);
    tur_vm_cv_slot* s = tur_vm_cv_get(bi_int(a[0]), vm);
    int32_t r = -1;
    // s is dereferenced below without a test of its own, which relies on edit being false for a
    // null slot.
    tur_vm_cv_edit edit(s, "tur_vm_cv_new_pat", 0);
    if (edit) {
        int32_t src = bi_int(a[1]), x = bi_int(a[2]), y = bi_int(a[3]);
        // A source number of zero or more asks for a clone; tracks, lines, seed and name are then
        // ignored.
        if (src >= 0) {
            r = corvid_clone_pattern(src, x, y, s->engine);
        } else {
            // Omitted sizes give 16 tracks by 64 lines, but an explicit zero or negative size
            // creates nothing and returns -1.
            int32_t tracks = arg(a, n, 4, 16), lines = arg(a, n, 5, 64);
            if (tracks > 0 && lines > 0) {
                // The engine takes lines before tracks, the reverse of the script's order.
                r = corvid_new_pattern(lines, tracks, x, y, seed, s->engine);
                // Without an eighth parameter the pattern has no name.
                if (r >= 0 && n >= 8) {
                    tur_bi_text name(bi_int(a[7]), vm);
                    corvid_set_pattern_name(r, name.s, s->engine);
                }
            }
        }
    }
    bi_set_int(res, r);
}

void bi_remove_pattern(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_vm_cv_slot* s = n >= 2 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    int32_t r = -1;
    // The edit is told which pattern's cell views are affected, because containers made by
    // BI_GET_PATTERN_DATA refer to cells that go away here.
    tur_vm_cv_edit edit(s, "tur_vm_cv_remove_pat", TUR_VM_CV_VIEWS_CELLS, n >= 2 ? bi_int(a[1]) : -1);
    if (edit) {
        corvid_remove_pattern(bi_int(a[1]), s->engine);
        r = 0;
    }
    bi_set_int(res, r);
}

void bi_get_number_of_patterns(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_vm_cv_slot* s = tur_vm_cv_get(arg(a, n, 0, -1), vm);
    // This is the table's length with empty entries counted, so a script walking 0 to n - 1 can
    // meet numbers for which the getters return -1.
    bi_set_int(res, s ? s->engine->pattern_slots : 0);
}

void bi_find_pattern(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_vm_cv_slot* s = n >= 2 ? tur_vm_cv_get(bi_int(a[0]), vm) : nullptr;
    int32_t r = -1;
    if (s) {
        tur_bi_text name(bi_int(a[1]), vm);
        if (name.s) r = corvid_find_pattern(name.s, s->engine);
    }
    bi_set_int(res, r);
}

// x, y, tracks, lines, name and data. The data is a container over the
// pattern's own cells, detached when they are reallocated or freed.
void bi_get_pattern_prop(TUR_BI_PARAMS) {
    BI_ARGS();
    pat_ref pr;
    int32_t r = -1;
    if (get_pat(a, n, vm, &pr)) {
        // One handler serves six built-ins and tells them apart by num. A position of -1 looks the
        // same as a failure.
        switch (num) {
            case BI_GET_PATTERN_X:
                r = pr.info->x;
                break;
            case BI_GET_PATTERN_Y:
                r = pr.info->y;
                break;
            case BI_GET_PATTERN_TRACKS:
                // The storage width is reported, not the current track count. It is also the row
                // length cell_of uses, so scripts need it to index the data container.
                r = pr.p->alloc_tracks;
                break;
            case BI_GET_PATTERN_LINES:
                r = pr.p->alloc_lines;
                break;
            case BI_GET_PATTERN_NAME:
                // A missing or empty name gives -1 instead of a container; otherwise a new
                // container is made on each call.
                if (pr.p->name && pr.p->name[0]) r = tur_vm_new_string_container(pr.p->name, vm);
                break;
            case BI_GET_PATTERN_DATA:
                r = tur_vm_cv_new_view(pr.s, TUR_VM_CV_VIEW_CELLS, pr.num, vm);
                break;
        }
    }
    bi_set_int(res, r);
}

void bi_set_pattern_xy(TUR_BI_PARAMS) {
    BI_ARGS();
    pat_ref pr;
    int32_t r = -1;
    // Too few parameters or an unknown pattern turn into a null slot, so the body is skipped and
    // the result stays -1.
    tur_vm_cv_edit edit(n >= 4 && get_pat(a, n, vm, &pr) ? pr.s : nullptr, "tur_vm_cv_set_pat_xy", 0);
    if (edit) {
        // The song may be playing: the play order follows the move.
        corvid_move_pattern(pr.num, bi_int(a[2]), bi_int(a[3]), pr.s->engine);
        r = 0;
    }
    bi_set_int(res, r);
}

void bi_set_pattern_size(TUR_BI_PARAMS) {
    BI_ARGS();
    pat_ref pr;
    int32_t r = -1;
    tur_vm_cv_edit edit(n >= 3 && get_pat(a, n, vm, &pr) ? pr.s : nullptr, "tur_vm_cv_set_pat_size",
                        TUR_VM_CV_VIEWS_CELLS, pr.num);
    if (edit) {
        // With 16 tracks of storage shrunk to 8, asking for 16 differs from the current 8 and goes
        // through. Zero, negative or omitted counts leave that dimension as it is.
        int32_t tracks = bi_int(a[2]), lines = arg(a, n, 3, -1);
        // Compared with the current counts, so that asking for the storage
        // size again after shrinking restores it.
        if (tracks > 0 && tracks != pr.p->tracks)
            corvid_pattern_set_number_of_channels(pr.num, tracks, pr.s->engine);
        if (lines > 0 && lines != pr.p->lines)
            corvid_pattern_set_number_of_lines(pr.num, lines, 0, pr.s->engine);
        r = 0;
    }
    bi_set_int(res, r);
}

void bi_set_pattern_name(TUR_BI_PARAMS) {
    BI_ARGS();
    pat_ref pr;
    int32_t r = -1;
    tur_vm_cv_edit edit(n >= 3 && get_pat(a, n, vm, &pr) ? pr.s : nullptr, "tur_vm_cv_set_pat_name", 0);
    if (edit) {
        tur_bi_text name(bi_int(a[2]), vm);
        corvid_set_pattern_name(pr.num, name.s, pr.s->engine);
        r = 0;
    }
    bi_set_int(res, r);
}

// The cell at parameters 2 (track) and 3 (line), checked against the
// current counts.
corvid_cell* cell_of(const tur_vm_cell* a, int32_t n, tur_vm* vm) {
    pat_ref pr;
    if (n < 4 || !get_pat(a, n, vm, &pr) || !pr.p->cells) return nullptr;
    uint32_t t = (uint32_t)bi_int(a[2]), l = (uint32_t)bi_int(a[3]);
    if (t >= (uint32_t)pr.p->tracks || l >= (uint32_t)pr.p->lines) return nullptr;
    // The index below is built from the storage size, so the position must fit that as well as the
    // current counts.
    if (t >= (uint32_t)pr.p->alloc_tracks || l >= (uint32_t)pr.p->alloc_lines) return nullptr;
    return &pr.p->cells[(size_t)l * (size_t)pr.p->alloc_tracks + t];
}

void bi_set_pattern_event(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_cell* c = n >= 5 ? cell_of(a, n, vm) : nullptr;
    if (c) {
        int32_t v;
        // A negative or omitted value leaves its field unchanged. Larger values are cut to the
        // field's width, so a note of 300 is stored as 44.
        if ((v = bi_int(a[4])) >= 0) c->note = (uint8_t)v;
        if ((v = arg(a, n, 5, -1)) >= 0) c->vel = (uint8_t)v;
        if ((v = arg(a, n, 6, -1)) >= 0) c->mod = (uint16_t)v;
        if ((v = arg(a, n, 7, -1)) >= 0) c->ctl = (uint16_t)v;
        if ((v = arg(a, n, 8, -1)) >= 0) c->ctl_val = (uint16_t)v;
    }
    bi_set_int(res, c ? 0 : -1);
}

void bi_get_pattern_event(TUR_BI_PARAMS) {
    BI_ARGS();
    corvid_cell* c = n >= 5 ? cell_of(a, n, vm) : nullptr;
    int32_t r = -1;
    if (c) {
        // Parameter 4 picks the field, 0 to 4 in the order bi_set_pattern_event takes them; other
        // numbers give -1.
        switch (bi_int(a[4])) {
            case 0:
                r = c->note;
                break;
            case 1:
                r = c->vel;
                break;
            case 2:
                r = c->mod;
                break;
            case 3:
                r = c->ctl;
                break;
            case 4:
                r = c->ctl_val;
                break;
        }
    }
    bi_set_int(res, r);
}

void bi_pattern_mute(TUR_BI_PARAMS) {
    BI_ARGS();
    pat_ref pr;
    int32_t r = -1;
    tur_vm_cv_edit edit(n >= 3 && get_pat(a, n, vm, &pr) ? pr.s : nullptr, "tur_vm_cv_pat_mute", 0);
    if (edit) {
        // The result is the state before the change. A third parameter other than 0 or 1 changes
        // nothing, which makes the call a plain query.
        r = (pr.info->flags & CORVID_INFO_MUTE) ? 1 : 0;
        int32_t mute = bi_int(a[2]);
        if (mute == 1) pr.info->flags |= CORVID_INFO_MUTE;
        if (mute == 0) pr.info->flags &= ~(uint32_t)CORVID_INFO_MUTE;
    }
    bi_set_int(res, r);
}

}  // namespace

// Handlers that open a tur_vm_cv_edit are registered with TUR_VM_CV_EDIT; keep the two in step
// when adding one.
void tur_bi_register_cv_patterns(tur_builtin_fn* t) {
    t[BI_NEW_PATTERN] = tur_bi_cv_handler<bi_new_pattern, TUR_VM_CV_EDIT>;
    t[BI_REMOVE_PATTERN] = tur_bi_cv_handler<bi_remove_pattern, TUR_VM_CV_EDIT>;
    t[BI_GET_NUMBER_OF_PATTERNS] = tur_bi_cv_handler<bi_get_number_of_patterns>;
    t[BI_FIND_PATTERN] = tur_bi_cv_handler<bi_find_pattern>;
    t[BI_GET_PATTERN_X] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_GET_PATTERN_Y] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_SET_PATTERN_XY] = tur_bi_cv_handler<bi_set_pattern_xy, TUR_VM_CV_EDIT>;
    t[BI_GET_PATTERN_TRACKS] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_GET_PATTERN_LINES] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_SET_PATTERN_SIZE] = tur_bi_cv_handler<bi_set_pattern_size, TUR_VM_CV_EDIT>;
    t[BI_GET_PATTERN_NAME] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_SET_PATTERN_NAME] = tur_bi_cv_handler<bi_set_pattern_name, TUR_VM_CV_EDIT>;
    t[BI_GET_PATTERN_DATA] = tur_bi_cv_handler<bi_get_pattern_prop>;
    t[BI_SET_PATTERN_EVENT] = tur_bi_cv_handler<bi_set_pattern_event>;
    t[BI_GET_PATTERN_EVENT] = tur_bi_cv_handler<bi_get_pattern_event>;
    t[BI_PATTERN_MUTE] = tur_bi_cv_handler<bi_pattern_mute, TUR_VM_CV_EDIT>;
}
