// Patterns on the song's timeline: slots, creation, clones, resizing, track
// rotation, the play order with its play states, and the lookup of the
// patterns that sound at the current line.
#include <algorithm>
#include <climits>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/srand.h"
#include "synth/corvid.h"

// Callers tell an empty slot from a bad index by neither: both give null. A clone's slot returns
// the same object as its original, so an edit through one is an edit of both.
corvid_pattern* corvid_get_pattern(int slot, corvid_engine* e) {
    if (!e || slot < 0 || slot >= e->pattern_slots || !e->patterns) return nullptr;
    return e->patterns[slot];
}

corvid_cell* corvid_get_cell(int slot, int line, int track, corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(slot, e);
    if (!p || !p->cells || line < 0 || line >= p->lines || track < 0 || track >= p->tracks) return nullptr;
    return &p->cells[(size_t)line * (size_t)p->alloc_tracks + (size_t)track];
}

// Whether lines x tracks cells stay within the limit; logs when not.
static bool size_ok(const char* who, int64_t lines, int64_t tracks) {
    // The 64-bit parameters keep the product of two large int sizes from overflowing before it is
    // compared.
    if (lines * tracks <= CORVID_MAX_PATTERN_CELLS) return true;
    slog_printf("%s: %lld lines x %lld tracks: more than %d cells\n", who, (long long)lines,
                (long long)tracks, (int)CORVID_MAX_PATTERN_CELLS);
    return false;
}

// Both slot arrays grow by 16 zeroed entries; false when memory runs out.
static bool grow_slots(corvid_engine* e) {
    int n = e->pattern_slots + 16;
    corvid_pattern** p = (corvid_pattern**)smem_resize(e->patterns, sizeof(corvid_pattern*) * n);
    if (!p) return false;
    // Stored at once because the resize may have moved the array. If the second resize then fails,
    // pattern_slots still holds the old count, so both arrays remain valid for it and a later call
    // can try again.
    e->patterns = p;
    corvid_pattern_info* info =
        (corvid_pattern_info*)smem_resize(e->pattern_info, sizeof(corvid_pattern_info) * n);
    if (!info) return false;
    e->pattern_info = info;
    memset(p + e->pattern_slots, 0, sizeof(corvid_pattern*) * 16);
    memset(info + e->pattern_slots, 0, sizeof(corvid_pattern_info) * 16);
    e->pattern_slots = n;
    return true;
}

// A slot is taken when it holds a pattern or was reserved by the loader.
static bool slot_taken(corvid_engine* e, int i) {
    return e->patterns[i] || (e->pattern_info[i].flags & CORVID_INFO_LOADER_MARK);
}

// Gives the lowest slot that is neither filled nor reserved. When all are taken, the arrays grow
// and the first new entry, whose index is the old count, is returned: 16 full slots give slot 16.
// Nothing is marked, so a second call before the slot is filled returns the same one.
int corvid_get_free_pattern_slot(corvid_engine* e) {
    if (!e) return -1;
    for (int i = 0; i < e->pattern_slots; i++)
        if (!slot_taken(e, i)) return i;
    int old = e->pattern_slots;
    if (!grow_slots(e)) return -1;
    return old;
}

// Draws a 16x16 one-bit icon whose right and left halves mirror each other. The random state is a
// local started from the seed, and the first draw, m, picks the style of the whole icon.
void corvid_make_pattern_icon(uint16_t* icon, uint32_t seed) {
    if (!icon) return;
    uint32_t st = seed;
    // Keeps the 8 bits in the low byte and puts their reversal in the high byte: 3 (bits 0 and 1)
    // becomes 0xC003.
    auto mirror = [](uint32_t b) -> uint16_t {
        uint32_t r = 0;
        for (int i = 0; i < 8; i++)
            if (b & (1u << i)) r |= 1u << (7 - i);
        return (uint16_t)((b & 255) | (r << 8));
    };
    int m = srand_next_r(&st);
    uint32_t rows[16];
    if (!(m & 16)) {
        for (int r = 0; r < 16; r++) rows[r] = ((uint32_t)srand_next_r(&st) * 233) & 255;
    } else {
        rows[0] = ((uint32_t)srand_next_r(&st) * 233) & 255;
        for (int r = 1; r < 16; r++) {
            uint32_t b = ((uint32_t)srand_next_r(&st) * 233) & 255;
            // Drawn for every row, even when no style bit is set, so the number of draws does not
            // depend on the style. An odd n makes the row follow from the one above: plus 2,
            // doubled or halved, by the first of bits 2, 4 and 8 found in m.
            int n = srand_next_r(&st);
            if (m & 2) {
                if (n & 1) b = (rows[r - 1] + 2) & 255;
            } else if (m & 4) {
                if (n & 1) b = (rows[r - 1] * 2) & 255;
            } else if (m & 8) {
                if (n & 1) b = (rows[r - 1] / 2) & 255;
            }
            rows[r] = b;
        }
    }
    // Folds the lower half onto the upper one: row 8 copies row 7, and row 15 copies row 0.
    if (m & 1)
        for (int r = 8; r < 16; r++) rows[r] = rows[15 - r];
    for (int r = 0; r < 16; r++) icon[r] = mirror(rows[r]);
}

// A size past the cell limit or cells that cannot be allocated leave the
// slot empty: a pattern without its cells would still count in the song.
void corvid_new_pattern_at(int slot, int lines, int tracks, int x, int y, uint32_t icon_seed,
                           corvid_engine* e) {
    if (!e || slot < 0) return;
    // Negative sizes count as zero. A pattern with no lines or no tracks is still created, with a
    // null cells pointer, which is why the cell accessors here test for it.
    if (lines < 0) lines = 0;
    if (tracks < 0) tracks = 0;
    if (!size_ok("corvid_new_pattern()", lines, tracks)) return;
    while (slot >= e->pattern_slots)
        if (!grow_slots(e)) return;
    corvid_pattern* p = (corvid_pattern*)smem_alloc(sizeof(corvid_pattern));
    if (!p) return;
    memset(p, 0, sizeof(*p));
    p->alloc_tracks = p->tracks = tracks;
    p->alloc_lines = p->lines = lines;
    size_t bytes = sizeof(corvid_cell) * (size_t)lines * (size_t)tracks;
    if (bytes) {
        p->cells = (corvid_cell*)smem_alloc(bytes);
        if (!p->cells) {
            smem_free(p);
            return;
        }
        memset(p->cells, 0, bytes);
    }
    p->ysize = 32;
    // The id is taken only after both allocations have succeeded, so a failed creation uses none
    // up.
    p->id = e->next_pattern_id++;
    corvid_make_pattern_icon(p->icon, icon_seed);
    p->bg_color[0] = p->bg_color[1] = p->bg_color[2] = 255;
    e->patterns[slot] = p;
    corvid_pattern_info* info = &e->pattern_info[slot];
    memset(info, 0, sizeof(*info));
    info->x = x;
    info->y = y;
}

int corvid_new_pattern(int lines, int tracks, int x, int y, uint32_t icon_seed, corvid_engine* e) {
    int slot = corvid_get_free_pattern_slot(e);
    if (slot < 0) return -1;
    corvid_new_pattern_at(slot, lines, tracks, x, y, icon_seed, e);
    // The creating call returns nothing, so the slot itself shows whether it worked: it was free
    // before, and a failure leaves it null.
    return e->patterns[slot] ? slot : -1;
}

// A clone is a second slot pointing at the same pattern object, with its own position and info
// flags. Cells, name, size and pattern flags are therefore shared. The new slot gets no place in
// the play order here; the next sort adds it.
int corvid_clone_pattern(int source, int x, int y, corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(source, e);
    if (!p) return -1;
    uint32_t src_flags = e->pattern_info[source].flags;
    // Cloning a clone looks up the slot that owns the pattern, so parent names the original and
    // not another clone. The flags were read before this, so mute and solo still come from the
    // slot the caller named.
    if (src_flags & CORVID_INFO_CLONE) {
        for (int i = 0; i < e->pattern_slots; i++) {
            if (e->patterns[i] == p && !(e->pattern_info[i].flags & CORVID_INFO_CLONE)) {
                source = i;
                break;
            }
        }
    }
    int slot = -1;
    for (int i = 0; i < e->pattern_slots; i++) {
        if (!slot_taken(e, i)) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        slot = e->pattern_slots;
        if (!grow_slots(e)) return -1;
    }
    e->patterns[slot] = p;
    corvid_pattern_info* info = &e->pattern_info[slot];
    memset(info, 0, sizeof(*info));
    info->flags = (src_flags & (CORVID_INFO_MUTE | CORVID_INFO_SOLO)) | CORVID_INFO_CLONE;
    info->parent = source;
    info->x = x;
    info->y = y;
    return slot;
}

int corvid_reserve_pattern_slot(int parent, int x, int y, corvid_engine* e) {
    int slot = corvid_get_free_pattern_slot(e);
    if (slot < 0) return -1;
    corvid_pattern_info* info = &e->pattern_info[slot];
    memset(info, 0, sizeof(*info));
    // Taken without a pattern until the loader fills or frees it.
    info->flags = CORVID_INFO_LOADER_MARK;
    info->parent = parent;
    info->x = x;
    info->y = y;
    return slot;
}

// The two sets of bits differ in reach: pattern_bits change the shared pattern and so show in all
// its clones, while info_bits belong to this slot alone. A slot without a pattern still takes
// info_bits, so a reservation mark can be set or cleared here.
void corvid_set_pattern_flags(int slot, uint32_t pattern_bits, uint32_t info_bits, int set,
                              corvid_engine* e) {
    if (!e || slot < 0 || slot >= e->pattern_slots) return;
    corvid_pattern* p = e->patterns[slot];
    if (set) {
        if (p) p->flags |= pattern_bits;
        e->pattern_info[slot].flags |= info_bits;
    } else {
        if (p) p->flags &= ~pattern_bits;
        e->pattern_info[slot].flags &= ~info_bits;
    }
}

void corvid_set_pattern_name(int slot, const char* name, corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(slot, e);
    if (!p) return;
    smem_free(p->name);
    p->name = name ? smem_strdup(name) : nullptr;
}

// Returns the lowest matching slot. Clones share the name of their original, so the result may be
// a clone if it sits in an earlier slot.
int corvid_find_pattern(const char* name, corvid_engine* e) {
    if (!e || !name) return -1;
    for (int i = 0; i < e->pattern_slots; i++) {
        corvid_pattern* p = e->patterns[i];
        if (p && p->name && strcmp(p->name, name) == 0) return i;
    }
    return -1;
}

// Shrinking only lowers the shown count: the cells stay in the block and come back when the count
// rises again. Growing beyond alloc_tracks needs a new block, sized by alloc_lines so that hidden
// lines are kept as well.
void corvid_pattern_set_number_of_channels(int slot, int tracks, corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(slot, e);
    if (!p || tracks < 0) return;
    if (tracks > p->alloc_tracks) {
        if (!size_ok("corvid_pattern_set_number_of_channels()", p->alloc_lines, tracks)) return;
        size_t bytes = sizeof(corvid_cell) * (size_t)tracks * (size_t)p->alloc_lines;
        // A new block: readers outside the lock may still hold the old one.
        corvid_cell* c = (corvid_cell*)smem_alloc(bytes ? bytes : sizeof(corvid_cell));
        if (!c) return;
        memset(c, 0, bytes ? bytes : sizeof(corvid_cell));
        const int old = p->alloc_tracks;
        if (p->cells)
            for (int l = 0; l < p->alloc_lines; l++)
                memcpy(&c[(size_t)l * tracks], &p->cells[(size_t)l * old], sizeof(corvid_cell) * (size_t)old);
        corvid_cell* gone = p->cells;
        p->cells = c;
        p->alloc_tracks = tracks;
        // Retired only after the pattern points to the new block, so nobody who reads the pattern
        // from now on picks up the old one.
        corvid_retire(gone, e);
    }
    p->tracks = tracks;
}

// Sets the shown length and, with rescale, spreads or thins the existing lines by a whole factor.
// Without rescale, shrinking keeps the hidden lines in place and growing within alloc_lines shows
// them again. Returns -1, with the pattern unchanged, when a larger block is needed and cannot be
// had.
int corvid_pattern_set_number_of_lines(int slot, int lines, int rescale, corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(slot, e);
    if (!p || lines < 0) return -1;
    if (lines > p->alloc_lines) {
        size_t bytes = sizeof(corvid_cell) * (size_t)lines * (size_t)p->alloc_tracks;
        // Past the cell limit no allocation is tried.
        bool fits = (int64_t)lines * p->alloc_tracks <= CORVID_MAX_PATTERN_CELLS;
        // A new block: readers outside the lock may still hold the old one.
        corvid_cell* c = fits ? (corvid_cell*)smem_alloc(bytes ? bytes : sizeof(corvid_cell)) : nullptr;
        if (!c) {
            slog_printf("corvid_pattern_set_number_of_lines(): memory realloc (%d,%d) error\n", lines,
                        bytes > (size_t)INT_MAX ? INT_MAX : (int)bytes);
            return -1;
        }
        size_t old_bytes =
            p->cells ? sizeof(corvid_cell) * (size_t)p->alloc_lines * (size_t)p->alloc_tracks : 0;
        if (old_bytes > bytes) old_bytes = bytes;
        // The track stride stays the same here, so unlike a change of tracks the old block can be
        // copied in one piece and only the tail needs clearing.
        if (old_bytes) memcpy(c, p->cells, old_bytes);
        memset((uint8_t*)c + old_bytes, 0, bytes - old_bytes);
        corvid_cell* gone = p->cells;
        p->cells = c;
        p->alloc_lines = lines;
        corvid_retire(gone, e);
    }
    int old = p->lines;
    int at = p->alloc_tracks;
    corvid_cell* c = p->cells;
    if (rescale && c && old > 0 && old < lines) {
        int factor = lines / old;
        if (factor > 1) {
            for (int d = lines - factor; d >= 0; d -= factor) {
                int src = d / factor;
                if (src >= old) continue;
                memmove(&c[(size_t)d * at], &c[(size_t)src * at], sizeof(corvid_cell) * (size_t)at);
                memset(&c[(size_t)(d + 1) * at], 0, sizeof(corvid_cell) * (size_t)at * (size_t)(factor - 1));
            }
        }
    } else if (rescale && c && old > lines && lines > 0) {
        int factor = old / lines;
        if (factor > 1) {
            for (int i = 0; i < lines; i++)
                memmove(&c[(size_t)i * at], &c[(size_t)i * factor * at], sizeof(corvid_cell) * (size_t)at);
            // Clears the lines that are about to be hidden; otherwise leftovers of the thinned
            // content would reappear when the pattern grows again.
            memset(&c[(size_t)lines * at], 0, sizeof(corvid_cell) * (size_t)at * (size_t)(old - lines));
        }
    }
    p->lines = lines;
    return 0;
}

// Counts afresh over all slots rather than following single changes, because one solo switched off
// says nothing about the others. Cloning copies the solo flag, so a clone can hold it too.
void corvid_update_solo(corvid_engine* e) {
    if (!e) return;
    e->solo_present = 0;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i] && (e->pattern_info[i].flags & CORVID_INFO_SOLO)) e->solo_present = 1;
}

int corvid_rotate_track(int slot, int track, int first_line, int line_count, int shift, int source_end,
                        corvid_engine* e) {
    corvid_pattern* p = corvid_get_pattern(slot, e);
    if (!p || !p->cells || shift == 0 || track < 0 || track >= p->tracks) return -1;
    int64_t first = first_line > 0 ? first_line : 0;
    int64_t length = line_count ? line_count : p->lines;
    if (first_line < 0) length += first_line;
    if (first + length > p->lines) length = p->lines - first;
    if (length <= 0) return -1;
    const int start = (int)first;
    int len = (int)length;
    // The remainder keeps the sign of shift, so a negative one is turned into the matching
    // downward move: -1 over 8 lines becomes 7.
    shift %= len;
    if (shift < 0) shift += len;
    if (shift == 0) return 0;
    int at = p->alloc_tracks;
    corvid_cell keep[16];
    // Goes in steps of at most 16 lines, the size of the fixed buffer, so no memory is allocated:
    // a shift of 20 is done as 16 and then 4.
    while (shift > 0) {
        int m = shift < 16 ? shift : 16;
        if (m > len) m = len;
        // A nonzero source_end takes the wrapped cells from just before that offset from the start
        // of the range, instead of from the range's own end. Such lines may lie outside the
        // pattern, and those count as empty cells.
        int from = source_end ? start + source_end - m : start + len - m;
        for (int i = 0; i < m; i++) {
            int l = from + i;
            keep[i] = (l >= 0 && l < p->lines) ? p->cells[(size_t)l * at + track] : corvid_cell{};
        }
        // Runs from the bottom up so that each cell is read before it is overwritten; the last m
        // cells are already in keep.
        for (int l = start + len - 1; l >= start + m; l--)
            p->cells[(size_t)l * at + track] = p->cells[(size_t)(l - m) * at + track];
        for (int i = 0; i < m; i++) p->cells[(size_t)(start + i) * at + track] = keep[i];
        shift -= m;
    }
    return 0;
}

// Resets only the fields named here. Others, such as used, keep their value, so new memory must be
// zeroed before this is called.
void corvid_init_play_state(corvid_play_state* st) {
    if (!st) return;
    for (int t = 0; t < CORVID_TRACKS; t++) {
        corvid_track* tr = &st->tracks[t];
        tr->slide_speed = 1024;
        tr->flags = 0;
        tr->velocity_slide = 0;
        tr->vibrato_depth = 0;
        st->note_module[t] = -1;
    }
    st->notes = 0;
}

// Row of a y position, truncated towards zero (y may be any int).
static int row_of(int y) {
    // Adding half a row makes the row change midway: y 15 is row 0 and y 16 is row 1. Small
    // negatives also give 0, and -48 is the first to give -1.
    return (int)(((int64_t)y + 16) / 32);
}

static int pattern_row(const corvid_engine* e, int slot) {
    int r = row_of(e->pattern_info[slot].y);
    if (r > e->state_count - 1) r = e->state_count - 1;
    // Tested last on purpose: with no states at all the upper limit gives -1, and this brings it
    // back to 0.
    if (r < 0) r = 0;
    return r;
}

// The line after a pattern; 64-bit, as a pattern may start anywhere.
static int64_t pattern_end(corvid_engine* e, int slot) {
    return (int64_t)e->pattern_info[slot].x + e->patterns[slot]->lines;
}

int corvid_count_overlaps(corvid_engine* e) {
    if (!e) return 0;
    int places[CORVID_MAX_STATES];
    for (int& p : places) p = -1;
    int best = 0;
    for (int j = 0; j < e->order_count; j++) {
        int slot = e->order[j];
        int x = e->pattern_info[slot].x;
        for (int k = 0; k < CORVID_MAX_STATES; k++) {
            if (places[k] < 0) {
                places[k] = slot;
                break;
            }
        }
        for (int k = 0; k < CORVID_MAX_STATES; k++) {
            // An end equal to the new start frees the place, so patterns that merely touch do not
            // count as overlapping.
            if (places[k] >= 0 && pattern_end(e, places[k]) <= x) places[k] = -1;
        }
        int count = 0;
        for (int k = 0; k < CORVID_MAX_STATES; k++) {
            if (places[k] >= 0) count++;
        }
        if (count > best) best = count;
    }
    return best;
}

// Dynamic play states: at least `needed` of them (at most 64); they never
// shrink.
static void grow_states(corvid_engine* e, int needed) {
    if (needed > CORVID_MAX_STATES) needed = CORVID_MAX_STATES;
    if (needed <= e->state_count) return;
    corvid_play_state* s =
        (corvid_play_state*)smem_resize(e->states, sizeof(corvid_play_state) * (size_t)needed);
    if (!s) return;
    // The new states are zeroed and initialised before state_count covers them, and the existing
    // ones keep their contents, with their notes.
    memset((void*)(s + e->state_count), 0, sizeof(corvid_play_state) * (size_t)(needed - e->state_count));
    for (int i = e->state_count; i < needed; i++) corvid_init_play_state(&s[i]);
    e->states = s;
    e->state_count = needed;
}

// Rebuilds the play order from all filled slots, the song length, and the play state of each
// pattern. Sorting must come first: both the overlap count and the state assignment walk the
// patterns by ascending start.
void corvid_sort_patterns(corvid_engine* e) {
    if (!e || (e->flags & CORVID_FLAG_KEEP_ORDER)) return;
    int count = 0;
    for (int i = 0; i < e->pattern_slots; i++)
        if (e->patterns[i]) count++;
    if ((int)(smem_get_size(e->order) / sizeof(int)) < count || !e->order) {
        int* o = (int*)smem_resize(e->order, sizeof(int) * (size_t)(count + 32));
        if (!o) return;
        e->order = o;
    }
    int n = 0;
    int64_t length = 0;
    for (int i = 0; i < e->pattern_slots; i++) {
        if (!e->patterns[i]) continue;
        e->order[n++] = i;
        length = std::max(length, pattern_end(e, i));
    }
    e->length_lines = (int)std::min<int64_t>(length, INT_MAX);
    e->order_count = n;
    // Insertion sort by start, then by fewer lines. Full ties are not swapped, so they stay in
    // slot order; order_insert follows the same rule.
    for (int i = 1; i < n; i++) {
        int v = e->order[i];
        int j = i;
        while (j > 0) {
            int u = e->order[j - 1];
            int ux = e->pattern_info[u].x, vx = e->pattern_info[v].x;
            if (ux > vx || (ux == vx && e->patterns[u]->lines > e->patterns[v]->lines)) {
                e->order[j] = u;
                j--;
            } else {
                break;
            }
        }
        e->order[j] = v;
    }
    bool rows = e->flags & CORVID_FLAG_ROW_MODE;
    if (e->flags & CORVID_FLAG_DYNAMIC_STATES) {
        int needed = 0;
        if (rows) {
            for (int j = 0; j < n; j++) {
                int r = row_of(e->pattern_info[e->order[j]].y);
                if (r < 0) r = 0;
                if (r + 1 > needed) needed = r + 1;
            }
        } else {
            needed = corvid_count_overlaps(e);
        }
        grow_states(e, needed);
    }
    if (e->state_count <= 0) return;
    if (rows) {
        for (int j = 0; j < n; j++) {
            int slot = e->order[j];
            e->pattern_info[slot].state = pattern_row(e, slot);
            e->pattern_info[slot].sounding = 0;
        }
        return;
    }
    // last[k] is the pattern most recently put on state k, and hi is the number of states opened
    // so far, with last[hi] held at -1 as the next unused one. Each pattern takes the lowest state
    // whose last pattern has ended: spans 0-15, 8-23 and 16-31 get states 0, 1 and 0.
    int last[CORVID_MAX_STATES + 1];
    last[0] = -1;
    int hi = 0;
    for (int j = 0; j < n; j++) {
        int slot = e->order[j];
        int x = e->pattern_info[slot].x;
        int lim = hi < e->state_count - 1 ? hi : e->state_count - 1;
        int chosen = -1;
        for (int k = 0; k <= lim; k++) {
            if (last[k] < 0 || pattern_end(e, last[k]) <= x) {
                chosen = k;
                break;
            }
        }
        // With every state busy the pattern shares the last one instead of being left out.
        if (chosen < 0) chosen = e->state_count - 1;
        last[chosen] = slot;
        e->pattern_info[slot].state = chosen;
        e->pattern_info[slot].sounding = 0;
        if (chosen == hi) {
            hi = chosen + 1;
            if (hi < e->state_count) last[hi] = -1;
        }
    }
}

// Fills current with positions in the order, not slot numbers, ended by -1 when there is room. The
// search starts at from, so earlier entries are not considered even if they still sound.
void corvid_select_patterns(int from, corvid_engine* e) {
    if (!e) return;
    e->current[0] = -1;
    e->order_cursor = -1;
    int listed = 0;
    int line = e->line;
    for (int j = from > 0 ? from : 0; j < e->order_count && listed < e->state_count; j++) {
        int slot = e->order[j];
        corvid_pattern_info* info = &e->pattern_info[slot];
        // The order is sorted by start, so nothing after this entry can have begun yet.
        if (info->x > line) break;
        // Moves on even for patterns that have already ended, because it marks how far the starts
        // have been passed, not what sounds.
        e->order_cursor = j;
        if (line < (int64_t)info->x + e->patterns[slot]->lines) {
            corvid_play_state* st = &e->states[info->state];
            if (!st->used) corvid_init_play_state(st);
            st->used = 1;
            e->current[listed++] = j;
        }
    }
    if (listed < CORVID_MAX_STATES) e->current[listed] = -1;
}

// Removing and moving patterns: the song may be playing (the caller keeps
// the render out), so the play order, the patterns listed at the current
// line and the song length follow at once, and the notes of a pattern that
// leaves the list end at the start of the next render.

// Takes every order entry of a slot out; current keeps pointing at the
// same patterns. Listed entries must have been unlisted first.
static void order_drop(int slot, corvid_engine* e) {
    int w = 0;
    for (int j = 0; j < e->order_count; j++) {
        if (e->order[j] == slot) {
            // At this point w is the dropped entry's position. With order 5, 2, 7 and current 0,
            // 2, dropping slot 2 turns current into 0, 1, which still means slots 5 and 7.
            for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++)
                if (e->current[k] > w) e->current[k]--;
            continue;
        }
        e->order[w++] = e->order[j];
    }
    e->order_count = w;
}

// Length and cursor after an edit: the length over the ordered patterns,
// the cursor on the last one starting at or before the line (where the next
// line's search goes on).
static void order_refresh(corvid_engine* e) {
    int64_t length = 0;
    int cursor = -1;
    for (int j = 0; j < e->order_count; j++) {
        int slot = e->order[j];
        length = std::max(length, pattern_end(e, slot));
        if (cursor == j - 1 && e->pattern_info[slot].x <= e->line) cursor = j;
    }
    e->length_lines = (int)std::min<int64_t>(length, INT_MAX);
    e->order_cursor = cursor;
}

// A state for a pattern entering the order: its row, or the first state
// that no other ordered pattern overlapping it uses.
static int free_state(int slot, corvid_engine* e) {
    if (e->flags & CORVID_FLAG_ROW_MODE) {
        if (e->flags & CORVID_FLAG_DYNAMIC_STATES)
            grow_states(e, std::max(row_of(e->pattern_info[slot].y), 0) + 1);
        return pattern_row(e, slot);
    }
    // One bit per state in use during this pattern's span. The other patterns keep the states they
    // have, unlike in a full sort, so an edit does not shift them while they play.
    uint64_t taken = 0;
    const int64_t x = e->pattern_info[slot].x, end = pattern_end(e, slot);
    for (int j = 0; j < e->order_count; j++) {
        int o = e->order[j];
        int st = e->pattern_info[o].state;
        // The slot is already in the order when this runs, so it must skip itself, or its own old
        // state would count as taken.
        if (o != slot && e->pattern_info[o].x < end && pattern_end(e, o) > x && st >= 0 &&
            st < CORVID_MAX_STATES)
            taken |= 1ull << st;
    }
    int k = 0;
    while (k < CORVID_MAX_STATES && (taken & (1ull << k))) k++;
    if ((e->flags & CORVID_FLAG_DYNAMIC_STATES) && k >= e->state_count) grow_states(e, k + 1);
    return k < e->state_count ? k : std::max(e->state_count - 1, 0);
}

// Puts a slot into the order where the sort would: after every entry with
// a smaller start, or the same start and no more lines.
static void order_insert(int slot, corvid_engine* e) {
    if ((int)(smem_get_size(e->order) / sizeof(int)) < e->order_count + 1) {
        int* o = (int*)smem_resize(e->order, sizeof(int) * (size_t)(e->order_count + 32));
        if (!o) return;
        e->order = o;
    }
    const int x = e->pattern_info[slot].x, lines = e->patterns[slot]->lines;
    int at = 0;
    while (at < e->order_count) {
        int u = e->order[at];
        int ux = e->pattern_info[u].x;
        if (ux > x ||
            (ux == x && (e->patterns[u]->lines > lines || (e->patterns[u]->lines == lines && u > slot))))
            break;
        at++;
    }
    memmove(&e->order[at + 1], &e->order[at], sizeof(int) * (size_t)(e->order_count - at));
    e->order[at] = slot;
    e->order_count++;
    // Positions from the insertion point on have moved up by one: current 0, 2 becomes 0, 3 after
    // an insertion at 1. The new entry itself is not listed here.
    for (int k = 0; k < CORVID_MAX_STATES && e->current[k] >= 0; k++)
        if (e->current[k] >= at) e->current[k]++;
    e->pattern_info[slot].state = free_state(slot, e);
    e->pattern_info[slot].sounding = 0;
}

static bool in_order(int slot, corvid_engine* e) {
    for (int j = 0; j < e->order_count; j++)
        if (e->order[j] == slot) return true;
    return false;
}

// Removing a clone empties that slot only; removing an original also empties every slot that
// shares its pattern, since the object is about to be freed. An empty slot just loses its flags,
// which releases a reservation.
void corvid_remove_pattern(int slot, corvid_engine* e) {
    if (!e || slot < 0 || slot >= e->pattern_slots) return;
    corvid_pattern* p = e->patterns[slot];
    if (!p) {
        e->pattern_info[slot].flags = 0;
        return;
    }
    const bool clone = e->pattern_info[slot].flags & CORVID_INFO_CLONE;
    for (int i = 0; i < e->pattern_slots; i++) {
        if (i != slot && (clone || e->patterns[i] != p)) continue;
        // Unlisting comes before order_drop, which expects the entry to be gone from current. Both
        // come before the slot is cleared, because order_refresh reads the pattern of every entry
        // left in the order.
        corvid_unlist_pattern(i, e);
        order_drop(i, e);
        if (e->loop_pattern == i) e->loop_pattern = -1;
        if (e->next_loop_pattern == i) e->next_loop_pattern = -1;
        e->patterns[i] = nullptr;
        memset(&e->pattern_info[i], 0, sizeof(corvid_pattern_info));
    }
    order_refresh(e);
    if (clone) return;
    corvid_retire(p->cells, e);
    smem_free(p->name);
    smem_free(p);
}

void corvid_move_pattern(int slot, int x, int y, corvid_engine* e) {
    if (!corvid_get_pattern(slot, e)) return;
    // Its notes belong to where it was: they end, and it plays again from
    // where it starts next.
    corvid_unlist_pattern(slot, e);
    e->pattern_info[slot].x = x;
    e->pattern_info[slot].y = y;
    // A pattern that was not yet in the order stays out until the next sort. With the keep-order
    // flag its place in the order is left alone, but length and cursor are still refreshed, as
    // they depend on x.
    if (!(e->flags & CORVID_FLAG_KEEP_ORDER) && in_order(slot, e)) {
        order_drop(slot, e);
        order_insert(slot, e);
    }
    order_refresh(e);
}
