// Regions (y-x banded rectangle lists) and the visible regions of windows.
//
// Invariants of a region with count > 0: rectangles sorted by y1 then x1;
// rectangles with the same y1 share y2 and form a band; inside a band they
// neither overlap nor touch; bands do not overlap; vertically touching bands
// with identical x spans are merged; extents are exact.
#include <climits>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"

static wm_rect* rects_alloc(int n) {
    return (wm_rect*)smem_alloc((size_t)n * sizeof(wm_rect));
}

wm_region* wm_region_new() {
    wm_region* reg = (wm_region*)smem_alloc(sizeof(wm_region));
    if (!reg) return nullptr;
    reg->rects = rects_alloc(1);
    if (!reg->rects) {
        smem_free(reg);
        return nullptr;
    }
    reg->capacity = 1;
    reg->count = 0;
    reg->kind = 1;
    reg->extents = {0, 0, 0, 0};
    return reg;
}

wm_region* wm_region_new_rect(int x1, int y1, int x2, int y2) {
    wm_region* reg = wm_region_new();
    wm_region_set_rect(reg, x1, y1, x2, y2);
    return reg;
}

static void region_empty(wm_region* reg) {
    reg->count = 0;
    reg->kind = 1;
    reg->extents = {0, 0, 0, 0};
}

void wm_region_set_rect(wm_region* reg, int x1, int y1, int x2, int y2) {
    if (!reg) return;
    // Two corners in any order.
    if (x1 > x2) {
        int t = x1;
        x1 = x2;
        x2 = t;
    }
    if (y1 > y2) {
        int t = y1;
        y1 = y2;
        y2 = t;
    }
    if (x1 == x2 || y1 == y2 || !reg->rects) {
        region_empty(reg);
        return;
    }
    reg->rects[0] = {x1, y1, x2, y2};
    reg->count = 1;
    reg->kind = 2;
    reg->extents = reg->rects[0];
}

void wm_region_remove(wm_region* reg) {
    if (!reg) return;
    smem_free(reg->rects);
    smem_free(reg);
}

int wm_region_copy(wm_region* dest, const wm_region* src) {
    if (!dest || !src) return -1;
    if (dest == src) return 0;
    if (dest->capacity < src->count || !dest->rects) {
        wm_rect* r = rects_alloc(src->count);
        if (!r) return -1;
        smem_free(dest->rects);
        dest->rects = r;
        dest->capacity = src->count;
    }
    if (src->count) memcpy(dest->rects, src->rects, (size_t)src->count * sizeof(wm_rect));
    dest->count = src->count;
    dest->extents = src->extents;
    dest->kind = src->kind;
    return 0;
}

int wm_region_contains(const wm_region* reg, int x, int y) {
    if (!reg || reg->count <= 0) return 0;
    const wm_rect& e = reg->extents;
    if (x < e.x1 || x >= e.x2 || y < e.y1 || y >= e.y2) return 0;
    for (int i = 0; i < reg->count; i++) {
        const wm_rect& r = reg->rects[i];
        if (r.y1 > y) break;  // sorted by y1: no later rectangle can hold y
        if (x >= r.x1 && x < r.x2 && y >= r.y1 && y < r.y2) return 1;
    }
    return 0;
}

// Room for n more rectangles in the region under construction; doubles.
static bool region_room(wm_region* reg, int n) {
    if (reg->count + n <= reg->capacity) return true;
    int cap = reg->capacity > 0 ? reg->capacity : 1;
    while (cap < reg->count + n) {
        if (cap > INT_MAX / 2) return false;
        cap *= 2;
    }
    wm_rect* r = (wm_rect*)smem_resize(reg->rects, (size_t)cap * sizeof(wm_rect));
    if (!r) return false;
    reg->rects = r;
    reg->capacity = cap;
    return true;
}

// Merges the band starting at cur into the band starting at prev when they
// touch vertically and have the same x spans. Returns the start of the band
// that the next band should be compared with.
static inline int region_coalesce(wm_region* reg, int prev, int cur) {
    int cur_num = reg->count - cur;
    int prev_num = cur - prev;
    if (prev_num == 0 || prev_num != cur_num) return cur;
    wm_rect* p = reg->rects + prev;
    wm_rect* c = reg->rects + cur;
    if (p->y2 != c->y1) return cur;
    for (int i = 0; i < cur_num; i++)
        if (p[i].x1 != c[i].x1 || p[i].x2 != c[i].x2) return cur;
    int y2 = c->y2;
    for (int i = 0; i < prev_num; i++) p[i].y2 = y2;
    reg->count -= cur_num;
    return prev;
}

static inline const wm_rect* band_end(const wm_rect* r, const wm_rect* end) {
    const wm_rect* e = r;
    while (e != end && e->y1 == r->y1) e++;
    return e;
}

// The band walk shared by every operation. Ops supplies overlap(),
// non_overlap_a() and non_overlap_b() (each returns nonzero when out of
// memory) and says whether the non-overlapping parts are kept at all; the
// union and the subtraction call theirs inline, wm_region_op through its
// pointers.
template <class Ops>
static int region_walk(wm_region* dest, const wm_region* a, const wm_region* b, const Ops& ops) {
    if (!dest || !a || !b) return -1;
    int cap = 2 * (a->count > b->count ? a->count : b->count);
    if (cap < 1) cap = 1;
    wm_region out;
    // A dest that is neither source keeps its array when it is big enough.
    bool reuse = dest != a && dest != b && dest->rects && dest->capacity >= cap;
    out.rects = reuse ? dest->rects : rects_alloc(cap);
    if (!out.rects) return -1;
    out.capacity = reuse ? dest->capacity : cap;
    out.count = 0;
    out.kind = 3;
    out.extents = {0, 0, 0, 0};

    const wm_rect* r1 = a->rects;
    const wm_rect* r1_end = a->rects + a->count;
    const wm_rect* r2 = b->rects;
    const wm_rect* r2_end = b->rects + b->count;
    int res = 0;
    int prev_band = 0;
    int ybot = INT_MIN;
    if (r1 != r1_end && r2 != r2_end) ybot = r1->y1 < r2->y1 ? r1->y1 : r2->y1;

    auto after_band = [&](int cur_band) {
        if (out.count != cur_band) prev_band = region_coalesce(&out, prev_band, cur_band);
    };

    // Band ends are kept until their band is used up.
    const wm_rect* r1_band_end = r1 != r1_end ? band_end(r1, r1_end) : r1_end;
    const wm_rect* r2_band_end = r2 != r2_end ? band_end(r2, r2_end) : r2_end;
    while (r1 != r1_end && r2 != r2_end) {
        int ytop;
        // The part of a band above the other region's current band.
        if (r1->y1 < r2->y1) {
            int top = r1->y1 > ybot ? r1->y1 : ybot;
            int bot = r1->y2 < r2->y1 ? r1->y2 : r2->y1;
            if (top < bot && ops.keeps_a()) {
                int cur = out.count;
                if (ops.non_overlap_a(&out, r1, r1_band_end, top, bot)) {
                    res = -1;
                    break;
                }
                after_band(cur);
            }
            ytop = r2->y1;
        } else if (r2->y1 < r1->y1) {
            int top = r2->y1 > ybot ? r2->y1 : ybot;
            int bot = r2->y2 < r1->y1 ? r2->y2 : r1->y1;
            if (top < bot && ops.keeps_b()) {
                int cur = out.count;
                if (ops.non_overlap_b(&out, r2, r2_band_end, top, bot)) {
                    res = -1;
                    break;
                }
                after_band(cur);
            }
            ytop = r1->y1;
        } else {
            ytop = r1->y1;
        }
        if (ytop < ybot) ytop = ybot;  // a band partly consumed already
        ybot = r1->y2 < r2->y2 ? r1->y2 : r2->y2;
        if (ybot > ytop) {
            int cur = out.count;
            if (ops.overlap(&out, r1, r1_band_end, r2, r2_band_end, ytop, ybot)) {
                res = -1;
                break;
            }
            after_band(cur);
        }
        if (r1->y2 == ybot) {
            r1 = r1_band_end;
            if (r1 != r1_end) r1_band_end = band_end(r1, r1_end);
        }
        if (r2->y2 == ybot) {
            r2 = r2_band_end;
            if (r2 != r2_end) r2_band_end = band_end(r2, r2_end);
        }
    }
    if (res == 0) {
        // What is left of one side lies below everything of the other.
        const bool left_a = r1 != r1_end;
        const wm_rect* r = left_a ? r1 : r2;
        const wm_rect* r_end = left_a ? r1_end : r2_end;
        if (left_a ? ops.keeps_a() : ops.keeps_b()) {
            // Bands of one source are already canonical among themselves:
            // only the first may merge with what was written before.
            bool first = true;
            while (r != r_end) {
                const wm_rect* be = band_end(r, r_end);
                int top = r->y1 > ybot ? r->y1 : ybot;
                if (top < r->y2) {
                    int cur = out.count;
                    if (left_a ? ops.non_overlap_a(&out, r, be, top, r->y2)
                               : ops.non_overlap_b(&out, r, be, top, r->y2)) {
                        res = -1;
                        break;
                    }
                    if (first) after_band(cur);
                    first = false;
                }
                r = be;
            }
        }
    }
    if (!reuse) smem_free(dest->rects);
    dest->rects = out.rects;
    dest->capacity = out.capacity;
    dest->count = out.count;
    dest->kind = out.count ? 3 : 1;
    return res;
}

struct op_pointers {
    wm_region_overlap_fn overlap_fn;
    wm_region_non_overlap_fn a_fn, b_fn;
    bool keeps_a() const { return a_fn != nullptr; }
    bool keeps_b() const { return b_fn != nullptr; }
    int overlap(wm_region* d, const wm_rect* r1, const wm_rect* r1e, const wm_rect* r2, const wm_rect* r2e,
                int y1, int y2) const {
        return overlap_fn(d, r1, r1e, r2, r2e, y1, y2);
    }
    int non_overlap_a(wm_region* d, const wm_rect* r, const wm_rect* re, int y1, int y2) const {
        return a_fn(d, r, re, y1, y2);
    }
    int non_overlap_b(wm_region* d, const wm_rect* r, const wm_rect* re, int y1, int y2) const {
        return b_fn(d, r, re, y1, y2);
    }
};

int wm_region_op(wm_region* dest, const wm_region* a, const wm_region* b, wm_region_overlap_fn overlap,
                 wm_region_non_overlap_fn non_overlap_a, wm_region_non_overlap_fn non_overlap_b) {
    if (!overlap) return -1;
    return region_walk(dest, a, b, op_pointers{overlap, non_overlap_a, non_overlap_b});
}

// One band of one source, cut to y1 .. y2.
static inline int union_non_overlap(wm_region* dest, const wm_rect* r, const wm_rect* r_end, int y1, int y2) {
    if (!region_room(dest, (int)(r_end - r))) return -1;
    wm_rect* d = dest->rects + dest->count;
    for (; r != r_end; r++) *d++ = {r->x1, y1, r->x2, y2};
    dest->count = (int)(d - dest->rects);
    return 0;
}

// Two bands merged by x: at most one output rectangle per input, so the
// room is made once for the band.
static inline int union_overlap(wm_region* dest, const wm_rect* r1, const wm_rect* r1_end, const wm_rect* r2,
                                const wm_rect* r2_end, int y1, int y2) {
    if (!region_room(dest, (int)((r1_end - r1) + (r2_end - r2)))) return -1;
    wm_rect* d = dest->rects + dest->count;
    int cx1, cx2;
    // Rectangles by x1 (on a tie r2's first); each either widens the
    // current span or ends it.
    auto take = [&](const wm_rect* r) {
        if (r->x1 <= cx2) {
            if (r->x2 > cx2) cx2 = r->x2;
        } else {
            *d++ = {cx1, y1, cx2, y2};
            cx1 = r->x1;
            cx2 = r->x2;
        }
    };
    if (r1->x1 < r2->x1) {
        cx1 = r1->x1;
        cx2 = r1->x2;
        r1++;
    } else {
        cx1 = r2->x1;
        cx2 = r2->x2;
        r2++;
    }
    while (r1 != r1_end && r2 != r2_end) {
        if (r1->x1 < r2->x1)
            take(r1++);
        else
            take(r2++);
    }
    for (; r1 != r1_end; r1++) take(r1);
    for (; r2 != r2_end; r2++) take(r2);
    *d++ = {cx1, y1, cx2, y2};
    dest->count = (int)(d - dest->rects);
    return 0;
}

// What is left of a band of r1 after the band of r2: each subtrahend splits
// off at most one piece, so the room is made once for the band.
static inline int subtract_overlap(wm_region* dest, const wm_rect* r1, const wm_rect* r1_end,
                                   const wm_rect* r2, const wm_rect* r2_end, int y1, int y2) {
    if (!region_room(dest, (int)((r1_end - r1) + (r2_end - r2)))) return -1;
    wm_rect* d = dest->rects + dest->count;
    int x1 = r1->x1;
    while (r1 != r1_end && r2 != r2_end) {
        if (r2->x2 <= x1) {
            r2++;  // subtrahend wholly to the left of what is left
        } else if (r2->x1 <= x1) {
            x1 = r2->x2;  // cuts the left part away
            if (x1 >= r1->x2) {
                if (++r1 != r1_end) x1 = r1->x1;
            } else {
                r2++;
            }
        } else if (r2->x1 < r1->x2) {
            *d++ = {x1, y1, r2->x1, y2};
            x1 = r2->x2;
            if (x1 >= r1->x2) {
                if (++r1 != r1_end) x1 = r1->x1;
            } else {
                r2++;
            }
        } else {
            if (r1->x2 > x1) *d++ = {x1, y1, r1->x2, y2};
            if (++r1 != r1_end) x1 = r1->x1;
        }
    }
    while (r1 != r1_end) {
        if (r1->x2 > x1) *d++ = {x1, y1, r1->x2, y2};
        if (++r1 != r1_end) x1 = r1->x1;
    }
    dest->count = (int)(d - dest->rects);
    return 0;
}

struct union_ops {
    static bool keeps_a() { return true; }
    static bool keeps_b() { return true; }
    static int overlap(wm_region* d, const wm_rect* r1, const wm_rect* r1e, const wm_rect* r2,
                       const wm_rect* r2e, int y1, int y2) {
        return union_overlap(d, r1, r1e, r2, r2e, y1, y2);
    }
    static int non_overlap_a(wm_region* d, const wm_rect* r, const wm_rect* re, int y1, int y2) {
        return union_non_overlap(d, r, re, y1, y2);
    }
    static int non_overlap_b(wm_region* d, const wm_rect* r, const wm_rect* re, int y1, int y2) {
        return union_non_overlap(d, r, re, y1, y2);
    }
};

struct subtract_ops {
    static bool keeps_a() { return true; }
    static bool keeps_b() { return false; }
    static int overlap(wm_region* d, const wm_rect* r1, const wm_rect* r1e, const wm_rect* r2,
                       const wm_rect* r2e, int y1, int y2) {
        return subtract_overlap(d, r1, r1e, r2, r2e, y1, y2);
    }
    static int non_overlap_a(wm_region* d, const wm_rect* r, const wm_rect* re, int y1, int y2) {
        return union_non_overlap(d, r, re, y1, y2);
    }
    static int non_overlap_b(wm_region*, const wm_rect*, const wm_rect*, int, int) { return 0; }
};

int wm_region_union(wm_region* dest, const wm_region* a, const wm_region* b) {
    if (!dest || !a || !b) return -1;
    if (a == b || a->count == 0) return wm_region_copy(dest, b);
    if (b->count == 0) return wm_region_copy(dest, a);
    const wm_rect &ea = a->extents, &eb = b->extents;
    if (a->count == 1 && ea.x1 <= eb.x1 && ea.y1 <= eb.y1 && ea.x2 >= eb.x2 && ea.y2 >= eb.y2)
        return wm_region_copy(dest, a);
    if (b->count == 1 && eb.x1 <= ea.x1 && eb.y1 <= ea.y1 && eb.x2 >= ea.x2 && eb.y2 >= ea.y2)
        return wm_region_copy(dest, b);
    wm_rect ext = {ea.x1 < eb.x1 ? ea.x1 : eb.x1, ea.y1 < eb.y1 ? ea.y1 : eb.y1,
                   ea.x2 > eb.x2 ? ea.x2 : eb.x2, ea.y2 > eb.y2 ? ea.y2 : eb.y2};
    int res = region_walk(dest, a, b, union_ops{});
    if (res == 0) {
        dest->extents = ext;
    } else {
        // Out of memory part way: keep the extents exact for what was written.
        dest->extents = {0, 0, 0, 0};
        if (dest->count) {
            wm_rect e = dest->rects[0];
            for (int i = 1; i < dest->count; i++) {
                if (dest->rects[i].x1 < e.x1) e.x1 = dest->rects[i].x1;
                if (dest->rects[i].x2 > e.x2) e.x2 = dest->rects[i].x2;
            }
            e.y2 = dest->rects[dest->count - 1].y2;
            dest->extents = e;
        }
    }
    dest->kind = dest->count ? 3 : 1;
    return res;
}

int wm_region_subtract(wm_region* dest, const wm_region* a, const wm_region* b) {
    if (!dest || !a || !b) return -1;
    const wm_rect &ea = a->extents, &eb = b->extents;
    if (a->count == 0 || b->count == 0 || ea.x1 >= eb.x2 || eb.x1 >= ea.x2 || ea.y1 >= eb.y2 ||
        eb.y1 >= ea.y2)
        return wm_region_copy(dest, a);
    int res = region_walk(dest, a, b, subtract_ops{});
    if (dest->count) {
        wm_rect e = dest->rects[0];
        for (int i = 1; i < dest->count; i++) {
            if (dest->rects[i].x1 < e.x1) e.x1 = dest->rects[i].x1;
            if (dest->rects[i].x2 > e.x2) e.x2 = dest->rects[i].x2;
        }
        e.y2 = dest->rects[dest->count - 1].y2;
        dest->extents = e;
        dest->kind = 3;
    } else {
        region_empty(dest);
    }
    return res;
}

// Visible regions of the window tree.

void wm_regions_clear(wm_window* win) {
    if (!win) return;
    for (int i = 0; i < win->children_count; i++) wm_regions_clear(win->children[i]);
    if (win->reg) region_empty(win->reg);
    win->layout_done = 0;
}

void wm_regions_calc(wm_window* win, wm_region* covered, int x1, int y1, int x2, int y2, int parent_x,
                     int parent_y, window_manager* wm) {
    if (!win) return;
    if (!win->visible) {
        wm_region_remove(win->reg);
        win->reg = nullptr;
        return;
    }
    if (win->has_controllers && !win->layout_done) wm_window_layout(win, wm);
    win->screen_x = (int16_t)(parent_x + win->x);
    win->screen_y = (int16_t)(parent_y + win->y);
    int cx1 = win->screen_x, cy1 = win->screen_y;
    int cx2 = cx1 + win->xsize, cy2 = cy1 + win->ysize;
    if (cx1 < x1) cx1 = x1;
    if (cy1 < y1) cy1 = y1;
    if (cx2 > x2) cx2 = x2;
    if (cy2 > y2) cy2 = y2;
    bool clip_empty = !(cx1 <= cx2 && cy1 <= cy2);
    if (!clip_empty && win->children_count > 0) {
        // Topmost first, so each child sees what the later siblings cover.
        for (int i = win->children_count - 1; i >= 0; i--)
            wm_regions_calc(win->children[i], covered, cx1, cy1, cx2, cy2, win->screen_x, win->screen_y, wm);
    }
    if (!win->reg) win->reg = wm_region_new();
    if (!win->reg) return;
    if (clip_empty)
        region_empty(win->reg);
    else
        wm_region_set_rect(win->reg, cx1, cy1, cx2, cy2);
    if (covered) {
        wm_region_subtract(win->reg, win->reg, covered);
        wm_region_union(covered, covered, win->reg);
    }
}

void wm_regions_recalc(window_manager* wm) {
    if (!wm) return;
    wm_window* root = wm->windows.root_win;
    if (!root) return;
    wm_region* covered = wm_region_new();
    // On-top children of the root move to the end, keeping their order.
    for (int i = 0; i < root->children_count; i++) {
        wm_window* c = root->children[i];
        if ((c->flags & WIN_FLAG_ON_TOP) && i != root->children_count - 1) {
            memmove(&root->children[i], &root->children[i + 1],
                    (size_t)(root->children_count - 1 - i) * sizeof(wm_window*));
            root->children[root->children_count - 1] = c;
        }
    }
    wm_regions_clear(root);
    wm_regions_calc(root, covered, 0, 0, wm->screen.screen_xsize, wm->screen.screen_ysize, 0, 0, wm);
    wm_region_remove(covered);
}
