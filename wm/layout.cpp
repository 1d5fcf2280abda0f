// Layout controllers: four small programs per window (x, y, x2, y2) that
// compute its edges from the parent's size, other windows and constants.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"

// Stores up to four edge programs per window and runs them to place the window inside its parent.
// The setter copies a list into the window's own growing array, and the interpreter later steps
// through it with one running coordinate. Laying out a window runs lists 0 and 1 for the near
// edges, then 2 and 3 for the far ones. A list that names another window has that window laid out
// first, so control recurses along these references. The layout_done and in_layout flags end the
// recursion, and one register in the window manager is shared by all lists.
int wm_window_set_controllers_list(wm_window* win, int list, const wm_ctl_item* items, int count) {
    if (!win || !items || count < 0) return -1;
    if (list < 0 || list > 3) return -1;
    bool add_end = count == 0 || items[count - 1] != WCTL_END;
    uint32_t need = (uint32_t)count + (add_end ? 1 : 0);
    int64_t* dst = win->controllers[list];
    if (!dst || win->controllers_capacity[list] < need) {
        // Rounds up to a multiple of 4: a need of 5 gives (5 + 3) & ~3 = 8, while 4 stays 4. The
        // end marker is already counted in need.
        uint32_t cap = (need + 3) & ~3u;  // grows by 4 items
        int64_t* n = (int64_t*)smem_resize(dst, cap * sizeof(int64_t));
        // The window's pointer and capacity change only after the resize succeeded, so they always
        // describe the same block.
        if (!n) return -1;
        dst = n;
        win->controllers[list] = n;
        win->controllers_capacity[list] = cap;
    }
    if (count) memcpy(dst, items, (size_t)count * sizeof(int64_t));
    if (add_end) dst[count] = WCTL_END;
    win->has_controllers = 1;
    return 0;
}

// Each value is combined with the running coordinate by the pending operation, which then falls
// back to replace. With a parent size of 300, the list PERCENT, 100, SUB, 16 gives 300 and then
// 284. An empty list leaves the coordinate as it was.
void wm_controllers_apply(const wm_ctl_item* list, int32_t* coord, int parent_size, window_manager* wm) {
    if (!list || !coord) return;
    enum { OP_REPLACE, OP_SUB, OP_ADD, OP_MIN, OP_MAX, OP_MUL256 };
    int op = OP_REPLACE;
    bool percent = false, from_end = false;
    wm_window* ref = nullptr;
    int32_t c = *coord;
    for (const wm_ctl_item* p = list;; p++) {
        int64_t item = *p;
        int32_t value;
        switch (item) {
            case WCTL_END:
                *coord = c;
                return;
            case WCTL_WIN:
                // The next item is a window pointer stored as an integer, so it is consumed here
                // and never read as an opcode.
                p++;
                if (*p == WCTL_END) {
                    *coord = c;
                    return;
                }  // a cut-off list: no window follows
                ref = (wm_window*)(intptr_t)*p;
                // The edges read below must be final, so the referenced window is laid out first.
                // A null reference makes later edge reads yield 0.
                if (ref && !ref->layout_done) wm_window_layout(ref, wm);
                continue;
            case WCTL_SUB:
                op = OP_SUB;
                continue;
            case WCTL_ADD:
                op = OP_ADD;
                continue;
            case WCTL_MIN:
                op = OP_MIN;
                continue;
            case WCTL_MAX:
                op = OP_MAX;
                continue;
            case WCTL_MUL256:
                op = OP_MUL256;
                continue;
            case WCTL_PERCENT:
                percent = true;
                continue;
            case WCTL_FROM_START:
                // Unlike percent, this mode and the referenced window stay in force for the
                // following values until changed.
                from_end = false;
                continue;
            case WCTL_FROM_END:
                from_end = true;
                continue;
            case WCTL_PUT_REG:
                if (wm) wm->windows.layout_reg = c;
                continue;
            case WCTL_GET_REG:
                // Loads the coordinate directly and leaves a pending operation waiting, whereas
                // WCTL_REG passes the register through that operation.
                if (wm) c = wm->windows.layout_reg;
                continue;
            case WCTL_X1:
                value = ref ? ref->x : 0;
                break;
            case WCTL_X2:
                value = ref ? ref->x + ref->xsize : 0;
                break;
            case WCTL_Y1:
                value = ref ? ref->y : 0;
                break;
            case WCTL_Y2:
                value = ref ? ref->y + ref->ysize : 0;
                break;
            case WCTL_XSIZE:
                value = ref ? ref->xsize : 0;
                break;
            case WCTL_YSIZE:
                value = ref ? ref->ysize : 0;
                break;
            case WCTL_REG:
                value = wm ? wm->windows.layout_reg : 0;
                break;
            default: {
                int32_t n = (int32_t)item;
                // Percent wins over from_end. With a parent size of 300, the number 20 means 60 as
                // a percentage, 280 from the end and 20 otherwise.
                if (percent)
                    value = (int32_t)((int64_t)n * parent_size / 100);
                else if (from_end)
                    value = (int32_t)((uint32_t)parent_size - (uint32_t)n);
                else
                    value = n;
                break;
            }
        }
        switch (op) {
            case OP_REPLACE:
                c = value;
                break;
            case OP_SUB:
                c = (int32_t)((uint32_t)c - (uint32_t)value);
                break;
            case OP_ADD:
                c = (int32_t)((uint32_t)c + (uint32_t)value);
                break;
            case OP_MIN:
                if (value < c) c = value;
                break;
            case OP_MAX:
                if (value > c) c = value;
                break;
            case OP_MUL256:
                // The factor is in 256ths: 200 times 128 is 25600, and shifting right by 8 gives
                // 100. The cast comes before the shift, so a negative product keeps its sign.
                c = (int32_t)((uint32_t)c * (uint32_t)value) >> 8;
                break;
        }
        op = OP_REPLACE;
        percent = false;
    }
}

void wm_window_layout(wm_window* win, window_manager* wm) {
    if (!win || win->layout_done || !win->parent) return;
    // Lists that refer to each other in a cycle would recurse for ever: a
    // window already being laid out keeps its current geometry.
    if (win->in_layout) {
        slog_printf("wm_window_layout(): controller cycle at window %s\n", win->name ? win->name : "");
        return;
    }
    // Set before the event and the lists run, so a nested call for this window returns instead of
    // starting over.
    win->in_layout = 1;
    wm_event evt;
    if (win->flags & WIN_FLAG_BEFORELAYOUT_EVT) {
        memset(&evt, 0, sizeof(evt));
        evt.type = WM_EVT_BEFORELAYOUT;
        evt.window = win;
        wm_deliver_event(&evt, wm);
    }
    if (win->has_controllers && !(win->flags & WIN_FLAG_NO_LAYOUT)) {
        wm_window* parent = win->parent;
        // Read after the event, so a position changed by its handler is the one used.
        int32_t x = win->x;
        int32_t y = win->y;
        wm_controllers_apply(win->controllers[0], &x, parent->xsize, wm);
        wm_controllers_apply(win->controllers[1], &y, parent->ysize, wm);
        // The far edge starts from the new near edge plus the old size, so an empty far list moves
        // the window without resizing it.
        int32_t x2 = x + win->xsize;
        int32_t y2 = y + win->ysize;
        wm_controllers_apply(win->controllers[2], &x2, parent->xsize, wm);
        wm_controllers_apply(win->controllers[3], &y2, parent->ysize, wm);
        // Edges may come out in either order: x = 50 and x2 = 20 give position 20 and width 30.
        win->x = (int16_t)(x < x2 ? x : x2);
        win->y = (int16_t)(y < y2 ? y : y2);
        win->xsize = (int16_t)(x < x2 ? x2 - x : x - x2);
        win->ysize = (int16_t)(y < y2 ? y2 - y : y - y2);
    }
    // Marked done before the event below, whose handler therefore sees the new geometry and cannot
    // trigger a second pass.
    win->layout_done = 1;
    win->in_layout = 0;
    if (win->flags & WIN_FLAG_AFTERLAYOUT_EVT) {
        memset(&evt, 0, sizeof(evt));
        evt.type = WM_EVT_AFTERLAYOUT;
        evt.window = win;
        wm_deliver_event(&evt, wm);
    }
}
