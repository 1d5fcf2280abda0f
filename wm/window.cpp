// Windows: records and their reuse, the tree, search, show and hide, focus,
// delivery of events to handlers and drawing of the tree.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/theme.h"

// Keeps the window tree and carries events and drawing through it. Creation asks the handler for a
// data size before announcing the window; removal tells the handler first, takes the children down
// and parks the record for reuse instead of freeing it, so an old pointer stays readable.
// Delivered events try the target, then its descendants, then a fallback window, while lifecycle
// and draw events go straight to one handler. Drawing visits parents before children and needs
// each window's region, which a new window lacks, so callers such as wifi_dialog_open recalculate
// the regions first.
int wm_null_handler(wm_event* evt, window_manager* wm) {
    return 0;
}

// The handler identifies the kind of widget and the exact block size confirms the record type. A
// removed window has neither handler nor data, so it gives null too.
void* wm_widget_data(wm_window* win, wm_handler handler, size_t size) {
    if (!win || win->handler != handler || !win->data) return nullptr;
    if (smem_get_size(win->data) != size) return nullptr;
    return win->data;
}

// Data is null when its allocation failed in wm_window_new_ext, which still returns the window. A
// handler that returns this 0 reports the event as not handled.
int wm_widget_no_data(wm_window* win) {
    slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
    return 0;
}

// Bypasses the application hook and the fallback window. The event record is shared by all direct
// sends, so a handler must read what it needs from evt before it calls anything that sends
// another; a nested send overwrites the same record.
static int send_direct(wm_window* win, int type, window_manager* wm) {
    if (!win || !win->handler) return 0;
    wm_event* evt = &wm->queue.empty_evt;
    memset(evt, 0, sizeof(*evt));
    evt->type = (uint16_t)type;
    evt->window = win;
    return win->handler(evt, wm);
}

// Takes a record out of the free-record array, or null.
static wm_window* trash_take(window_manager* wm) {
    uint32_t n = wm->windows.trash_capacity;
    if (!wm->windows.trash || n == 0) return nullptr;
    uint32_t p = wm->windows.trash_ptr % n;
    for (uint32_t i = 0; i < n; i++) {
        wm_window* w = wm->windows.trash[p];
        if (w) {
            wm->windows.trash[p] = nullptr;
            // The pointer stays on the slot just emptied, so the next trash_put finds room at its
            // first look.
            wm->windows.trash_ptr = p;
            return w;
        }
        if (++p >= n) p = 0;
    }
    return nullptr;
}

static void trash_put(wm_window* win, window_manager* wm) {
    uint32_t n = wm->windows.trash_capacity;
    if (wm->windows.trash && n) {
        uint32_t p = wm->windows.trash_ptr % n;
        for (uint32_t i = 0; i < n; i++) {
            if (!wm->windows.trash[p]) {
                wm->windows.trash[p] = win;
                return;
            }
            if (++p >= n) p = 0;
        }
    }
    // Reached when there is no array or no empty slot. The new slots must be zero because null
    // marks a free one. With n = 256 the array grows to 512, the record goes into slot 256, and
    // the pointer moves there so that the next trash_take finds it at once.
    wm_window** t = (wm_window**)smem_resize_zero(wm->windows.trash, (size_t)(n + 256) * sizeof(wm_window*));
    if (!t) {
        // The record stays allocated (stale pointers must stay valid); it is
        // only lost for reuse.
        slog_printf("wm_window_remove(): can't keep the window record\n");
        return;
    }
    wm->windows.trash = t;
    wm->windows.trash_capacity = n + 256;
    wm->windows.trash[n] = win;
    wm->windows.trash_ptr = n;
}

static int children_append(wm_window* parent, wm_window* win) {
    // Grows by four slots at a time. On failure the old array and count stay as they were, and
    // wm_window_new_ext then clears the window's parent but still returns the window.
    if (parent->children_count >= parent->children_capacity) {
        int cap = parent->children_capacity + 4;
        wm_window** c = (wm_window**)smem_resize(parent->children, (size_t)cap * sizeof(wm_window*));
        if (!c) return -1;
        parent->children = c;
        parent->children_capacity = cap;
    }
    parent->children[parent->children_count++] = win;
    return 0;
}

static void children_detach(wm_window* parent, wm_window* win) {
    if (!parent) return;
    for (int i = 0; i < parent->children_count; i++) {
        if (parent->children[i] == win) {
            // Closing the gap keeps the order of the siblings, which is their drawing order. The
            // capacity is left alone, and wm_window_to_front relies on that.
            memmove(&parent->children[i], &parent->children[i + 1],
                    (size_t)(parent->children_count - 1 - i) * sizeof(wm_window*));
            parent->children_count--;
            return;
        }
    }
}

wm_window* wm_window_new_ext(const char* name, int x, int y, int xsize, int ysize, wm_color color,
                             wm_window* parent, wm_window* owner, wm_handler handler, window_manager* wm) {
    if (!wm) return nullptr;
    wm_window* win = trash_take(wm);
    if (win) {
        // Removal leaves the name in the record for its error messages, so it must be freed here
        // before the record is cleared.
        smem_free(win->name);
        memset((void*)win, 0, sizeof(*win));
    } else {
        win = (wm_window*)smem_alloc(sizeof(wm_window));
        if (!win) return nullptr;
        memset((void*)win, 0, sizeof(*win));
    }
    // A reused record has the same address as the window before it, so the id is what tells them
    // apart; wm_set_focus compares it. It holds 16 bits and repeats after 65536 windows.
    win->id = (uint16_t)(++wm->windows.window_counter);
    win->wm = wm;
    win->name = name ? smem_strdup(name) : nullptr;
    win->x = (int16_t)x;
    win->y = (int16_t)y;
    win->xsize = (int16_t)xsize;
    win->ysize = (int16_t)ysize;
    win->color = color;
    win->parent = parent;
    win->owner = owner;
    win->handler = handler;
    win->click_time = g_wm_clock.ticks() - 500000;
    win->font = wm->font.default_font;
    // The data must exist, zeroed, before AFTERCREATE, where the handler fills it in. At that
    // moment win->parent is set but the parent does not list the window yet. Children made by the
    // handler are attached to win as usual.
    if (handler) {
        int size = send_direct(win, WM_EVT_GETDATASIZE, wm);
        if (size > 0) {
            win->data = smem_alloc((size_t)size);
            if (win->data) memset(win->data, 0, (size_t)size);
        }
        send_direct(win, WM_EVT_AFTERCREATE, wm);
    }
    // The first window to finish its creation becomes the root, as does the next one after a root
    // is removed.
    if (!wm->windows.root_win) wm->windows.root_win = win;
    if (parent && children_append(parent, win)) win->parent = nullptr;
    return win;
}

// The new window takes over its parent's owner; wm_window_new_ext lets the caller choose another.
wm_window* wm_window_new(const char* name, int x, int y, int xsize, int ysize, wm_color color,
                         wm_window* parent, wm_handler handler, window_manager* wm) {
    return wm_window_new_ext(name, x, y, xsize, ysize, color, parent, parent ? parent->owner : nullptr,
                             handler, wm);
}

void wm_window_remove(wm_window* win, window_manager* wm) {
    if (!win || !wm) return;
    if (win->flags & WIN_FLAG_REMOVED) {
        slog_printf("ERROR: can't remove already removed window (%s)\n", win->name ? win->name : "");
        return;
    }
    // A handler may remove its own window (or an ancestor) from inside
    // BEFORECLOSE: the outer call finishes the job, once.
    if (win->closing) return;
    win->closing = 1;
    // The handler runs while its data, children and parent link are still intact, so it can
    // release what the data points to. The data block itself is freed further down.
    send_direct(win, WM_EVT_BEFORECLOSE, wm);
    // Each round must shorten the list, so the loop looks at the first child again and again
    // instead of counting.
    while (win->children_count > 0) {
        wm_window* c = win->children[0];
        if (c->closing) {
            // Already being removed further up the stack: just let go of it.
            children_detach(win, c);
            c->parent = nullptr;
            continue;
        }
        wm_window_remove(c, wm);
        // A call that returned early, for instance on a child already flagged as removed, leaves
        // the child in the list; without this detach the loop would never end.
        if (win->children_count > 0 && win->children[0] == c) children_detach(win, c);
    }
    smem_free(win->children);
    win->children = nullptr;
    win->children_capacity = 0;
    smem_free(win->data);
    win->data = nullptr;
    wm_region_remove(win->reg);
    win->reg = nullptr;
    for (int i = 0; i < 4; i++) {
        smem_free(win->controllers[i]);
        win->controllers[i] = nullptr;
        win->controllers_capacity[i] = 0;
    }
    // Focus is dropped without an UNFOCUS event, as the window's data is already gone.
    if (wm->windows.focus_win == win) wm->windows.focus_win = nullptr;
    if (wm->windows.root_win == win) {
        wm->windows.root_win = nullptr;
    } else {
        children_detach(win->parent, win);
        win->parent = nullptr;
    }
    win->visible = 0;
    // From here a stale pointer can be recognised by the flag, until the record is reused and
    // cleared.
    win->flags |= WIN_FLAG_REMOVED;
    win->handler = nullptr;
    win->closing = 0;
    trash_put(win, wm);
}

void wm_window_set_name(wm_window* win, const char* name) {
    if (!win) return;
    // When the caller passes the window's own name pointer, freeing it first would leave nothing
    // to copy.
    if (win->name == name) return;
    if (win->name && name && strcmp(win->name, name) == 0) return;
    smem_free(win->name);
    win->name = name ? smem_strdup(name) : nullptr;
}

// A null handler accepts any window, but a null name matches only a window without a name.
static bool name_match(wm_window* w, const char* name, wm_handler handler) {
    if (handler && w->handler != handler) return false;
    if (!w->name || !name) return !w->name && !name;
    return strcmp(w->name, name) == 0;
}

// Looks at the window, then at its direct children, and only then deeper. A match among the direct
// children therefore wins over a grandchild under an earlier sibling.
wm_window* wm_window_find_by_name(wm_window* tree, const char* name, wm_handler handler) {
    if (!tree) return nullptr;
    if (name_match(tree, name, handler)) return tree;
    for (int i = 0; i < tree->children_count; i++)
        if (name_match(tree->children[i], name, handler)) return tree->children[i];
    for (int i = 0; i < tree->children_count; i++) {
        wm_window* w = wm_window_find_by_name(tree->children[i], name, handler);
        if (w) return w;
    }
    return nullptr;
}

// Same search order as by name, but null is no wildcard here: it finds a window that has no
// handler.
wm_window* wm_window_find_by_handler(wm_window* tree, wm_handler handler) {
    if (!tree) return nullptr;
    if (tree->handler == handler) return tree;
    for (int i = 0; i < tree->children_count; i++)
        if (tree->children[i]->handler == handler) return tree->children[i];
    for (int i = 0; i < tree->children_count; i++) {
        wm_window* w = wm_window_find_by_handler(tree->children[i], handler);
        if (w) return w;
    }
    return nullptr;
}

// The search starts with win itself, so the result can be win.
wm_window* wm_window_find_ancestor_by_handler(wm_window* win, wm_handler handler) {
    for (; win; win = win->parent)
        if (win->handler == handler) return win;
    return nullptr;
}

void wm_window_set_action(wm_window* win, wm_action_handler action, void* user_data, window_manager* wm) {
    if (!win) return;
    win->action_handler = action;
    win->action_user_data = user_data;
}

// WIN_FLAG_HIDDEN stops the walk for the whole subtree. A window that is already visible gets no
// second BEFORESHOW, but its children are still visited, so ones added later appear.
void wm_window_show(wm_window* win) {
    if (!win || (win->flags & WIN_FLAG_HIDDEN)) return;
    if (!win->visible) {
        send_direct(win, WM_EVT_BEFORESHOW, win->wm);
        win->visible = 1;
    }
    for (int i = 0; i < win->children_count; i++) wm_window_show(win->children[i]);
}

// Leaves WIN_FLAG_HIDDEN alone, so showing the parent later brings the window back;
// wm_window_set_hidden sets the flag to keep it away. Focus is cleared without an UNFOCUS event.
void wm_window_hide(wm_window* win) {
    if (!win) return;
    window_manager* wm = win->wm;
    if (wm && wm->windows.focus_win == win) wm->windows.focus_win = nullptr;
    if (win->visible) {
        send_direct(win, WM_EVT_BEFOREHIDE, wm);
        win->visible = 0;
    }
    for (int i = 0; i < win->children_count; i++) wm_window_hide(win->children[i]);
}

int wm_window_unhide(wm_window* win) {
    if (!win) return 0;
    // The result tells whether the window was invisible before, whatever its flag said.
    int was_hidden = !win->visible;
    win->flags &= ~WIN_FLAG_HIDDEN;
    wm_window_show(win);
    return was_hidden;
}

int wm_window_set_hidden(wm_window* win) {
    if (!win) return 0;
    int was_visible = win->visible;
    // Only this window gets the flag. Its children merely become invisible, so wm_window_unhide
    // restores those that are not flagged themselves.
    win->flags |= WIN_FLAG_HIDDEN;
    wm_window_hide(win);
    return was_visible ? 1 : 0;
}

// The last child is drawn last. The parent must already list win, because the append reuses the
// slot that detaching freed without checking the capacity. Regions are not recalculated here.
void wm_window_to_front(wm_window* win) {
    if (!win || !win->parent) return;
    wm_window* p = win->parent;
    children_detach(p, win);
    p->children[p->children_count++] = win;  // the slot just freed
}

// The application hook comes first and can swallow the event. The fallback window gets what the
// target left unhandled, and evt->window is put back afterwards for the caller.
int wm_deliver_event(wm_event* evt, window_manager* wm) {
    if (!evt || !wm) return 0;
    if (wm_app_event_hook(evt, wm)) return 1;
    if (wm_handle_event(evt, wm)) return 1;
    if (wm->windows.fallback_win && wm->windows.fallback_win != evt->window) {
        wm_window* target = evt->window;
        evt->window = wm->windows.fallback_win;
        int r = wm_handle_event(evt, wm);
        evt->window = target;
        return r;
    }
    return 0;
}

// UNFOCUS goes out while the old window still holds the focus, and FOCUS after the new one has it.
// The two flags on the windows keep a handler that moves the focus itself from causing the same
// event again inside the running one.
int wm_set_focus(wm_window* win, window_manager* wm) {
    if (!wm) return -1;
    if (win && (win->flags & WIN_FLAG_REMOVED)) win = nullptr;
    wm_window* old = wm->windows.focus_win;
    uint16_t old_id = wm->windows.focus_win_id;
    if (old && !(old->flags & (WIN_FLAG_REMOVED | WIN_FLAG_UNFOCUSING)) &&
        (old != win || old->id != old_id)) {
        wm_event evt;
        memset(&evt, 0, sizeof(evt));
        evt.type = WM_EVT_UNFOCUS;
        evt.time = g_wm_clock.ticks();
        evt.window = old;
        old->flags |= WIN_FLAG_UNFOCUSING;
        wm_deliver_event(&evt, wm);
        old->flags &= ~WIN_FLAG_UNFOCUSING;
    }
    wm->windows.focus_win = win;
    wm->windows.focus_win_id = win ? win->id : 0;
    // The same pointer with another id is a new window in a reused record: with stored id 7 and
    // win->id 12, the code goes on and sends FOCUS.
    if (old == win && (!win || old_id == win->id)) return 0;
    wm->windows.prev_focus_win = old;
    wm->windows.prev_focus_win_id = old_id;
    if (win && !(win->flags & WIN_FLAG_FOCUSING)) {
        wm_event evt;
        memset(&evt, 0, sizeof(evt));
        evt.type = WM_EVT_FOCUS;
        evt.time = g_wm_clock.ticks();
        evt.window = win;
        win->flags |= WIN_FLAG_FOCUSING;
        wm_deliver_event(&evt, wm);
        win->flags &= ~WIN_FLAG_FOCUSING;
    }
    return 0;
}

// After the scales changed: windows laid out with the old metrics again.
// The file dialog (the application's first screen) builds itself anew;
// other open windows keep their layout until they are opened again.
static void rebuild_for_scale(wm_window* win, window_manager* wm) {
    if (win->handler == fdialog_handler) {
        fdialog_rebuild(win);
        return;
    }
    for (int i = 0; i < win->children_count; i++) rebuild_for_scale(win->children[i], wm);
}

int wm_handle_event(wm_event* evt, window_manager* wm) {
    if (!evt || !wm) return 0;
    wm_window* win = evt->window;
    if (!win) return 0;
    if (win->flags & WIN_FLAG_REMOVED) {
        slog_printf("ERROR: can't handle event %d by removed window (%s)\n", evt->type,
                    win->name ? win->name : "");
        // Returning 1 counts the event as handled, so wm_deliver_event does not pass it to the
        // fallback window.
        return 1;
    }
    if (evt->type == WM_EVT_DRAW) {
        wm_window_draw(win, wm);
        return 1;
    }
    // A new screen size: the scales fitted to it before anyone lays out.
    bool rescaled = win == wm->windows.root_win && evt->type == WM_EVT_SCREENRESIZE && wm_scale_refit(wm);
    int handled = 0;
    if (win->handler) {
        // A handler that returns 0 lets the children try in order, each with its own subtree,
        // until one handles the event. A window without a handler does not pass events down.
        if (win->handler(evt, wm)) {
            handled = 1;
        } else {
            for (int i = 0; i < win->children_count && !handled; i++) {
                evt->window = win->children[i];
                handled = wm_handle_event(evt, wm) ? 1 : 0;
            }
            // The loop pointed the event at the children, so the target is restored for the
            // caller.
            evt->window = win;
        }
    }
    // The handler has seen the new size by now. Rebuilding comes before the regions because it can
    // change the layout, and drawing comes last because it uses the regions.
    if (win == wm->windows.root_win && evt->type == WM_EVT_SCREENRESIZE) {
        if (rescaled) rebuild_for_scale(win, wm);
        wm_regions_recalc(wm);
        wm_window_draw(wm->windows.root_win, wm);
    }
    return handled;
}

void wm_screen_changed(window_manager* wm) {
    if (wm) wm->screen.screen_changed++;
}

void wm_screen_lock(wm_window* win, window_manager* wm) {
    if (!wm) return;
    // Every window starts drawing opaque, whatever opacity the previous one left behind.
    wm->draw.cur_opacity = 255;
    if (wm->video.dev.screen_lock) wm->video.dev.screen_lock(win, wm);
}

void wm_screen_unlock(wm_window* win, window_manager* wm) {
    if (wm && wm->video.dev.screen_unlock) wm->video.dev.screen_unlock(win, wm);
}

void wm_window_draw(wm_window* win, window_manager* wm) {
    if (!win || !wm) return;
    // With bit 0 clear nothing is drawn here; the counter only records that the picture is out of
    // date.
    if (!(wm->screen.direct_draw & 1)) {
        wm->screen.screen_changed++;
        return;
    }
    // An invisible window, or one without a region, also keeps its children from being drawn.
    if (!win->visible || !win->reg || wm->exit_request) return;
    wm_screen_lock(win, wm);
    // A region with no rectangles skips the window's own drawing, but its children still get their
    // turn. A handler that returns 0 for DRAW leaves the window to be filled with its colour.
    if (win->reg->count > 0 || (win->flags & WIN_FLAG_DRAW_ALWAYS)) {
        if (!send_direct(win, WM_EVT_DRAW, wm))
            wm_window_draw_frect(win, 0, 0, win->xsize, win->ysize, win->color, wm);
    }
    // Children are drawn before the parent is unlocked, so the device's lock and unlock calls
    // nest.
    for (int i = 0; i < win->children_count; i++) wm_window_draw(win->children[i], wm);
    wm_screen_unlock(win, wm);
}

void wm_window_draw_frect(wm_window* win, int x, int y, int xsize, int ysize, wm_color color,
                          window_manager* wm) {
    if (!win || !wm || !win->visible || !win->reg) return;
    // 64-bit edges: a caller's huge size must clip, not wrap.
    int64_t x1 = (int64_t)x + win->screen_x, y1 = (int64_t)y + win->screen_y;
    int64_t x2 = x1 + xsize, y2 = y1 + ysize;
    // The area is filled piece by piece, once per region rectangle. With screen_x 100, x 10 and
    // xsize 50 the edges are 110 and 160; a rectangle from 120 to 140 cuts that to a fill at 120,
    // 20 wide.
    for (int i = 0; i < win->reg->count; i++) {
        const wm_rect& r = win->reg->rects[i];
        int64_t cx1 = x1 > r.x1 ? x1 : r.x1;
        int64_t cy1 = y1 > r.y1 ? y1 : r.y1;
        int64_t cx2 = x2 < r.x2 ? x2 : r.x2;
        int64_t cy2 = y2 < r.y2 ? y2 : r.y2;
        // Right and bottom edges are exclusive, so areas that merely touch have nothing to fill.
        if (cx1 >= cx2 || cy1 >= cy2) continue;
        if (wm->video.dev.draw_frect)
            wm->video.dev.draw_frect((int)cx1, (int)cy1, (int)(cx2 - cx1), (int)(cy2 - cy1), color, wm);
        wm->screen.screen_changed++;
    }
}

int wm_window_at_point(wm_window* win, wm_window** result, window_manager* wm) {
    if (!win || !wm) return 0;
    // A window flagged WIN_FLAG_POINTER_TO_PARENT hands the hit to its nearest ancestor without
    // the flag. If there is none, result stays untouched and the caller's loop goes on with the
    // next sibling.
    if (wm_region_contains(win->reg, wm->windows.pointer_x, wm->windows.pointer_y)) {
        wm_window* w = win;
        while (w && (w->flags & WIN_FLAG_POINTER_TO_PARENT)) w = w->parent;
        if (!w) return 0;
        if (result) *result = w;
        return 1;
    }
    for (int i = 0; i < win->children_count; i++)
        if (wm_window_at_point(win->children[i], result, wm)) return 1;
    return 0;
}

// At zoom 3, 10 becomes 30 pixels, and 31 pixels become 10 because the division drops the
// remainder. Zoom 0 leaves values unchanged both ways, which also avoids dividing by zero.
int wm_zoom_coord(int value, int to_pixels, window_manager* wm) {
    if (!wm) return value;
    int zoom = wm->screen.screen_zoom;
    if (to_pixels) return zoom < 2 ? value : value * zoom;
    return zoom == 0 ? value : value / zoom;
}
