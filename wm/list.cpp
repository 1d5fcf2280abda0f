// The list widget: a string list shown as rows of equal height with a
// selection, a vertical scrollbar, keys, pointer selection that scrolls by
// itself near the edges, and dragging of the content when no scrollbar
// shows. The slist's selected index and scroll offset are the widget's
// selection and scroll position (pixels from the top of the first row).
#include <cstring>

#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Keeps the state of a scrolling row list and turns window events into selection, scrolling and
// action callbacks. The handler creates the string list and an optional scrollbar child after
// creation, then passes draw, pointer and key events to the functions above it. Drawing caches the
// row height, view height and scroll speed that the input code uses, with fallbacks before the
// first draw. The selection and the pixel offset live in the string list, so the scrollbar
// callback, the edge timer, keys and pointer all change the same two values and then redraw.
struct list_data {
    wm_window* win;
    slist* items;
    uint32_t flags;
    // Selection left by the previous event. Pointer code compares against it to detect a change,
    // so it must be refreshed only after that comparison.
    int32_t prev_sel;
    wm_window* scrollbar;
    int32_t row_h;  // 0 before the first draw
    int32_t visible_rows;
    int32_t win_h;
    // Reason for the latest callback: 1 selection moved by key, 2 enter, space or right, 3 primary
    // release, 4 secondary release, 5 double-click, 6 escape, 7 backspace or left. It is 0 when a
    // key did nothing.
    int32_t action;
    uint8_t not_drawn;
    uint8_t dclick;        // a double-click press hit the selected item
    uint8_t show_pending;  // centre the selection at the first draw
    int32_t press;         // 0 none, 1 primary, 2 secondary
    int32_t press_y;
    int32_t press_scroll;
    // Negative when no timer runs; 0 counts as a running timer.
    int32_t timer;
    int32_t speed;  // pixels per second
    int32_t dir;    // 0 up, 1 down
    int32_t as_start_offset;
    uint32_t as_start_time;
    uint8_t hide_ext;
};

// Gives null also when the string list could not be allocated, so the public functions need just
// this one check.
static list_data* list_of(wm_window* win) {
    list_data* d = (list_data*)wm_widget_data(win, list_handler, sizeof(list_data));
    return d && d->items ? d : nullptr;
}

static int count_of(list_data* d) {
    return (int)slist_get_count(d->items);
}

// Row height and visible height; before the first draw (row height 0) the
// metric and the window stand in, so nothing divides by zero.
static int row_h(list_data* d, window_manager* wm) {
    if (d->row_h > 0) return d->row_h;
    return wm->metrics.list_item_ysize > 0 ? wm->metrics.list_item_ysize : 1;
}
static int view_h(list_data* d) {
    return d->row_h > 0 ? d->win_h : d->win->ysize;
}

// Keeps the offset between 0 and content minus view height. Ten rows of 20 in a view of 150 allow
// at most 50; content shorter than the view forces 0.
static void clamp_scroll(list_data* d, window_manager* wm) {
    int h = row_h(d, wm), H = view_h(d);
    int content = count_of(d) * h;
    int s = d->items->scroll_offset;
    if (s < 0) s = 0;
    if (content < H)
        s = 0;
    else if (content - s < H)
        s = content - H;
    d->items->scroll_offset = s;
}

// The selected index is published in action_value before the callback runs. Callers set the action
// code first, since the callback can ask for it through list_get_action.
static void call_action(list_data* d, window_manager* wm) {
    wm_window* w = d->win;
    w->action_value = d->items->selected;
    if (w->action_handler) w->action_handler(w->action_user_data, w, wm);
}

static void stop_timer(list_data* d, window_manager* wm) {
    if (d->timer < 0) return;
    wm_timer_remove(d->timer, wm);
    d->timer = -1;
}

slist* list_get_items(wm_window* win) {
    list_data* d = list_of(win);
    return d ? d->items : nullptr;
}

int list_get_action(wm_window* win) {
    list_data* d = list_of(win);
    return d ? d->action : 0;
}

// Replaces all bits at once. 0x01 leaves escape unhandled, 0x02 and 0x04 turn off actions 2 and 7,
// 0x08 shows the end of long names, 0x10 dims the directory part and 0x20 dims the extension.
void list_set_flags(wm_window* win, uint32_t flags) {
    list_data* d = list_of(win);
    if (d) d->flags = flags;
}

// An index out of range changes nothing. This neither redraws nor calls the action handler, so the
// caller has to redraw to show the new selection.
wm_window* list_select(wm_window* win, int index, int show) {
    list_data* d = list_of(win);
    if (!d) return win;
    int count = count_of(d);
    if (index < 0 || index >= count) return win;
    d->items->selected = index;
    if (!show) return win;
    if (d->not_drawn) {
        d->show_pending = 1;  // the row height comes with the first draw
        return win;
    }
    int h = row_h(d, win->wm), H = view_h(d);
    // Puts the middle of the row at the middle of the visible rows. For index 50, height 20 and 10
    // visible rows this is 1000 + 10 - 100 = 910.
    int e = index * h + h / 2 - (d->visible_rows * h) / 2;
    // Near the end the view sticks to the last row instead: with 52 rows and a view of 200, (910 +
    // 200) / 20 = 55 reaches past the count, so the offset becomes 1040 - 200 = 840.
    int s = (e + H) / h >= count ? count * h - H : e;
    d->items->scroll_offset = s < 0 ? 0 : s;
    return win;
}

static int list_scrollbar_callback(void* user_data, wm_window* sb, window_manager* wm) {
    // The block size is compared with the expected structure before the pointer is used as list
    // data.
    if (!user_data || smem_get_size(user_data) != sizeof(list_data)) return 0;
    list_data* d = (list_data*)user_data;
    if (!d->items) return 0;
    int v = scrollbar_get_value(sb);
    d->items->scroll_offset = v < 0 ? 0 : v;
    wm_window_draw(d->win, wm);
    return 0;
}

// The offset is computed from a start point and the elapsed time, not added up per call, so the
// speed does not depend on the frame rate. With rows of 20 the speed is 160 pixels per second, and
// 250 ms give 40 pixels.
static void list_autoscroll_timer(void* data, wm_timer* timer, window_manager* wm) {
    (void)timer;
    if (!data || smem_get_size(data) != sizeof(list_data)) return;
    list_data* d = (list_data*)data;
    if (!d->items) return;
    uint32_t now = g_wm_clock.ms();
    // The unsigned difference stays right when the millisecond counter wraps around.
    int elapsed = (int)(now - d->as_start_time);
    int dist = (int)((int64_t)d->speed * elapsed / 1000);
    int s = d->dir ? d->as_start_offset + dist : d->as_start_offset - dist;
    int content = count_of(d) * row_h(d, wm), H = view_h(d);
    // Reaching the top restarts the measurement there, so time spent waiting at the edge does not
    // count towards a later move down.
    if (s < 0) {
        s = 0;
        d->as_start_offset = 0;
        d->as_start_time = now;
    } else if (s > 0 && content < H) {
        s = 0;
        d->as_start_offset = 0;
        d->as_start_time = now;
    } else if (content - s < H) {
        s = content - H;
        d->as_start_offset = s;
        d->as_start_time = now;
    }
    d->items->scroll_offset = s;
    wm_window_draw(d->win, wm);
    // Period 0: the loop step calls it again next frame.
}

// The search is bounded by n, so it can look through the front part of a longer string, such as
// the name before a tab.
static const char* last_char(const char* s, int n, char c) {
    const char* r = nullptr;
    for (int i = 0; i < n; i++)
        if (s[i] == c) r = s + i;
    return r;
}

// Draws one row at height y; u is the width taken by the scrollbar on the right. The background is
// painted even when the item has no text.
static void draw_item(list_data* d, int i, int y, int u, window_manager* wm) {
    wm_window* w = d->win;
    int h = d->row_h;
    const char* text = slist_get_item(i, d->items);
    int attr = slist_get_attr(i, d->items);
    wm_color tc = attr == 1 ? wm->theme.alternative_color : wm->theme.color3;
    // Stripes follow the item index, not the screen position, so they move along with the content.
    if (i & 1) wm_draw_frect(0, y, w->xsize, h, wm_color_mix(w->color, 240, wm->theme.color3, 16), wm);
    if (i == d->items->selected) {
        wm_draw_frect(0, y, w->xsize, h, wm_color_mix(wm->theme.color2, 224, wm->theme.color1, 32), wm);
        tc = wm->theme.color0;
    }
    if (!text) return;
    int len = (int)strlen(text);
    // Text after the last tab is a separate note drawn at the right: "a/b.txt", a tab and "12 KB"
    // give a name of 7 characters and the note "12 KB".
    const char* tab = last_char(text, len, '\t');
    int name_len = tab ? (int)(tab - text) : len;
    const char* info = tab ? tab + 1 : nullptr;
    if (d->hide_ext) {
        const char* dot = last_char(text, name_len, '.');
        if (dot) name_len = (int)(dot - text);
    }
    if (name_len <= 0) return;
    wm->draw.cur_font_color = tc;
    int name_w = wm_string_xsize_n(text, name_len, wm);
    int x = 0;
    if (d->flags & 0x08) {
        // A name too wide for the row is shifted left so that its end shows: 200 - 20 - 250 = -70.
        // A name that fits stays at 0.
        int shift = w->xsize - u - name_w;
        x = shift < 0 ? shift : 0;
    }
    int ty = y + (h - wm_font_char_ysize(wm)) / 2;
    int start = 0;
    if (d->flags & 0x10) {
        const char* slash = last_char(text, name_len, '/');
        if (slash) {
            int n = (int)(slash - text) + 1;
            // Opacity is shared drawing state, so every dimmed piece sets it back to 255 or later
            // text would be drawn faint too.
            wm->draw.cur_opacity = 128;
            wm_draw_string_n(text, x, ty, n, wm);
            wm->draw.cur_opacity = 255;
            x += wm_string_xsize_n(text, n, wm);
            // The slash belongs to the dimmed part, and the rest of the name is drawn from just
            // behind it.
            start = n;
        }
    }
    int end = name_len;
    if ((d->flags & 0x20) && attr != 1) {
        const char* dot = last_char(text + start, name_len - start, '.');
        // A dot that opens the whole text does not start an extension, so ".profile" keeps its
        // full strength.
        if (dot && dot != text) end = (int)(dot - text);
    }
    wm_draw_string_n(text + start, x, ty, end - start, wm);
    if (end < name_len) {
        wm->draw.cur_opacity = 128;
        wm_draw_string_n(text + end, x + wm_string_xsize_n(text + start, end - start, wm), ty, name_len - end,
                         wm);
        wm->draw.cur_opacity = 255;
    }
    if (info && *info) {
        int info_x = w->xsize - u - wm_string_xsize(info, wm);
        // The note is left out when the name would run into it: in a row of 200 with a scrollbar
        // of 20 and a note of 40 it starts at 140, so a name 150 wide hides it.
        if (name_w < info_x) {
            wm->draw.cur_opacity = 128;
            wm_draw_string(info, info_x, ty, wm);
            wm->draw.cur_opacity = 255;
        }
    }
}

static void list_draw(list_data* d, window_manager* wm) {
    wm_window* w = d->win;
    // Must be cleared before the pending selection is handled below, or list_select would just
    // postpone it again.
    d->not_drawn = 0;
    int h = wm->metrics.list_item_ysize > 0 ? wm->metrics.list_item_ysize : 1;
    d->row_h = h;
    d->win_h = w->ysize;
    d->visible_rows = w->ysize / h;
    // Edge scrolling moves eight rows per second.
    d->speed = 8 * h;
    // Centring needs the row height and visible row count, so it waits until both are set above.
    if (d->show_pending) {
        d->show_pending = 0;
        list_select(w, d->items->selected, 1);
    }
    int count = count_of(d), H = d->win_h, C = wm->metrics.control_size;
    int u = 0;
    wm_window* sb = d->scrollbar;
    if (sb) {
        // A list too short for the scrollbar's two arrows shows none (its
        // content is dragged instead).
        if (w->xsize >= 3 * C && w->ysize >= 2 * C && count * h - H > 0) {
            if (!sb->visible) {
                wm_window_show(sb);
                // Regions are recalculated only when the scrollbar's visibility really changes,
                // not on each draw.
                wm_regions_recalc(wm);
            }
            // The range ends at content minus view height, the largest useful offset; the
            // condition above guarantees that it is positive.
            scrollbar_set_params(sb, d->items->scroll_offset, count * h - H, H, h);
            u = C;
        } else if (sb->visible) {
            wm_window_hide(sb);
            wm_regions_recalc(wm);
        }
    }
    wm_draw_lock(w);
    wm_draw_frect(0, 0, w->xsize, w->ysize, w->color, wm);
    int scroll = d->items->scroll_offset;
    // Starts at the row that crosses the top edge: an offset of 50 with rows of 20 gives row 2 at
    // y = -10. Rows outside the view are never visited.
    int i = scroll / h;
    for (int y = i * h - scroll; y < H && i < count; y += h, i++)
        if (i >= 0) draw_item(d, i, y, u, wm);
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

static bool scrollbar_shown(list_data* d) {
    return d->scrollbar && d->scrollbar->visible;
}

// Selection and scrolling for a press (press != 0) or a move of the held key.
static void pointer_track(list_data* d, int y, bool press, window_manager* wm) {
    int h = row_h(d, wm), H = view_h(d), count = count_of(d);
    slist* it = d->items;
    // A primary press selects when a scrollbar is shown or everything fits; otherwise moving it
    // drags the content. A secondary press never drags.
    bool select_mode = d->press == 1 && (scrollbar_shown(d) || count * h <= H);
    int index = (it->scroll_offset + y) / h;
    // A press below the last row keeps the old selection, while a move in select mode is clamped
    // to the first or last row.
    if (press && index >= 0 && index < count) it->selected = index;
    if (d->press == 1 && !select_mode) {
        // Measured from where the press began, so rounding cannot build up: pressed at 100 with
        // offset 40 and moved to 70, the offset is 40 + 30 = 70.
        it->scroll_offset = d->press_scroll + (d->press_y - y);
        clamp_scroll(d, wm);
        wm_window_draw(d->win, wm);
    } else if (select_mode) {
        if (!press && count > 0) it->selected = index < 0 ? 0 : (index >= count ? count - 1 : index);
        if (it->selected != d->prev_sel) {
            bool top = y < h, bottom = y >= H - h;
            if (top) d->dir = 0;
            // Tested second, so down wins in a view so low that the pointer is in both edge rows.
            if (bottom) d->dir = 1;
            if (top || bottom) {
                // A running timer is kept, because restarting it on each move would reset its
                // start point and time.
                if (d->timer < 0) {
                    d->as_start_offset = it->scroll_offset;
                    d->as_start_time = g_wm_clock.ms();
                    d->timer = wm_timer_add(list_autoscroll_timer, d, 0, wm);
                }
            } else {
                stop_timer(d, wm);
            }
            wm_window_draw(d->win, wm);
        } else if (press) {
            wm_window_draw(d->win, wm);
        }
    } else if (press) {
        wm_window_draw(d->win, wm);
    }
}

static int pointer_down(wm_event* evt, list_data* d, window_manager* wm) {
    // While one button is held, further presses are swallowed, so the release has to match the
    // first button.
    if (d->press) return 1;
    int y = evt->y - d->win->screen_y;
    int h = row_h(d, wm);
    slist* it = d->items;
    switch (evt->key) {
        case KEY_MOUSE_LEFT:
            d->press = 1;
            // The starting point and offset are kept for pointer_track, which derives the drag
            // distance from them.
            d->press_y = y;
            d->press_scroll = it->scroll_offset;
            d->dclick = 0;
            break;
        case KEY_MOUSE_RIGHT:
            d->press = 2;
            d->dclick = 0;
            break;
        case KEY_MOUSE_SCROLLDOWN: {
            int s = it->scroll_offset + h, lim = count_of(d) * h - view_h(d);
            // The limit is negative for a short list, hence the second clamp to 0. With a limit of
            // 50, an offset of 40 plus a row of 20 stops at 50.
            if (s > lim) s = lim;
            it->scroll_offset = s < 0 ? 0 : s;
            wm_window_draw(d->win, wm);
            break;
        }
        case KEY_MOUSE_SCROLLUP: {
            int s = it->scroll_offset - h;
            it->scroll_offset = s < 0 ? 0 : s;
            wm_window_draw(d->win, wm);
            break;
        }
    }
    // Wheel steps and other buttons do not count as held, so their release reports no action.
    if (!d->press) {
        d->prev_sel = it->selected;
        return 1;
    }
    pointer_track(d, y, true, wm);
    // A double-click counts only if this press left the selection alone, so prev_sel must still
    // hold the value from before the press.
    if (it->selected == d->prev_sel && (evt->flags & EVT_FLAG_DOUBLECLICK)) d->dclick = 1;
    d->prev_sel = it->selected;
    return 1;
}

// Meaningful only while a button is held; callers check press first, as 0 would map to the right
// button.
static uint32_t pressed_key(list_data* d) {
    return d->press == 1 ? KEY_MOUSE_LEFT : KEY_MOUSE_RIGHT;
}

static int pointer_move(wm_event* evt, list_data* d, window_manager* wm) {
    if (!d->press || evt->key != pressed_key(d)) return 0;
    // Only the primary button tracks moves; a held secondary button leaves selection and offset
    // alone.
    if (d->press == 1) pointer_track(d, evt->y - d->win->screen_y, false, wm);
    d->prev_sel = d->items->selected;
    return 1;
}

static int pointer_up(wm_event* evt, list_data* d, window_manager* wm) {
    if (!d->press) {
        d->prev_sel = d->items->selected;
        return 1;
    }
    if (evt->key != pressed_key(d)) return 0;
    int key = d->press;
    // The press and the timer are ended before the callback, so the application's handler runs
    // with the list at rest.
    d->press = 0;
    stop_timer(d, wm);
    // Action 5 needs both the press on the selected row and a release that carries the
    // double-click flag.
    if (d->dclick && (evt->flags & EVT_FLAG_DOUBLECLICK))
        d->action = 5;
    else
        d->action = key == 1 ? 3 : 4;
    d->dclick = 0;
    d->prev_sel = d->items->selected;
    call_action(d, wm);
    return 1;
}

static int key_down(wm_event* evt, list_data* d, window_manager* wm) {
    d->action = 0;
    // Keys with modifiers are consumed without any action.
    if (evt->flags & EVT_FLAG_MODS) return 1;
    slist* it = d->items;
    int h = row_h(d, wm), H = view_h(d), count = count_of(d);
    int sel = it->selected;
    switch (evt->key) {
        case KEY_ENTER:
        case KEY_SPACE:
        case KEY_RIGHT:
            if (!(d->flags & 0x02)) d->action = 2;
            break;
        case KEY_ESCAPE:
            // Returning 0 reports the key as not handled.
            if (d->flags & 0x01) return 0;
            d->action = 6;
            d->prev_sel = it->selected;
            call_action(d, wm);
            return 1;
        case KEY_BACKSPACE:
        case KEY_LEFT:
            if (!(d->flags & 0x04)) d->action = 7;
            break;
        case KEY_UP:
        case KEY_PAGEUP:
            d->action = 1;
            // Page keys move by the row count of the last draw, which is 0 until the list has been
            // drawn once.
            sel -= evt->key == KEY_UP ? 1 : d->visible_rows;
            if (sel < 0) sel = 0;
            // An empty list keeps no selection.
            if (sel >= count) sel = count - 1;
            it->selected = sel;
            // Scrolls only if the row starts above the view, and then makes it the top row.
            if (sel >= 0 && sel * h < it->scroll_offset) it->scroll_offset = sel * h;
            wm_window_draw(d->win, wm);
            break;
        case KEY_DOWN:
        case KEY_PAGEDOWN: {
            d->action = 1;
            sel += evt->key == KEY_DOWN ? 1 : d->visible_rows;
            if (sel > count - 1) sel = count - 1;
            it->selected = sel;
            // Scrolls just far enough to show the whole row: for row 9 of height 20 the bottom is
            // 200, so a view of 150 at offset 0 moves to 50.
            int bottom = (sel + 1) * h;
            if (bottom - it->scroll_offset > H) {
                int s = bottom - H;
                it->scroll_offset = s < 0 ? 0 : s;
            }
            wm_window_draw(d->win, wm);
            break;
        }
    }
    d->prev_sel = it->selected;
    // Still 0 when the key is unknown or switched off by a flag, so the event is reported as not
    // handled.
    if (!d->action) return 0;
    call_action(d, wm);
    return 1;
}

static void after_create(wm_window* w, list_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = w;
    d->items = (slist*)smem_alloc(sizeof(slist));
    if (d->items) slist_init(d->items);
    // Matches no index, so the first comparison always sees a change.
    d->prev_sel = -999;
    d->timer = -1;
    d->speed = 60;
    d->not_drawn = 1;
    uint8_t opt = wm->args.next_list_options;
    // The creator passes options through the window manager: 4 hides extensions and 2 leaves out
    // the scrollbar.
    d->hide_ext = (opt & 4) ? 1 : 0;
    if (!(opt & 2)) {
        int C = wm->metrics.control_size;
        wm->args.scrollbar_flags = 1 | 8;
        wm_window* sb = wm_window_new("scroll", 1, 1, 1, 1, w->color, w, scrollbar_handler, wm);
        if (sb) {
            wm_window_set_controllers(sb, 0, WCTL_PERCENT, 100);
            wm_window_set_controllers(sb, 1, 0);
            // The far edge lies left of the near one, and layout swaps them: in a list 300 wide
            // with a control size of 16, edges 300 and 284 give position 284 and width 16.
            wm_window_set_controllers(sb, 2, WCTL_PERCENT, 100, WCTL_SUB, C);
            wm_window_set_controllers(sb, 3, WCTL_PERCENT, 100);
            wm_window_set_action(sb, list_scrollbar_callback, d, wm);
        }
        d->scrollbar = sb;
    }
    // These options are for one list only; clearing the bits keeps them from reaching the next one
    // created.
    wm->args.next_list_options &= ~7;
}

int list_handler(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    // Answered before the data pointer is looked at, since the size is needed to allocate that
    // data.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(list_data);
    list_data* d = (list_data*)w->data;
    if (!d) return wm_widget_no_data(w);
    // Has to come before the check for the string list, because this event creates it.
    if (evt->type == WM_EVT_AFTERCREATE) {
        after_create(w, d, wm);
        return 1;
    }
    if (!d->items) return 0;  // its string list could not be made
    switch (evt->type) {
        case WM_EVT_BEFORECLOSE:
            slist_deinit(d->items);
            d->items = (slist*)smem_free(d->items);
            // The timer holds a pointer to this data, so it must not outlive the window.
            stop_timer(d, wm);
            return 1;
        case WM_EVT_DRAW:
            list_draw(d, wm);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
            return pointer_down(evt, d, wm);
        case WM_EVT_MOUSEMOVE:
            return pointer_move(evt, d, wm);
        case WM_EVT_MOUSEBUTTONUP:
            return pointer_up(evt, d, wm);
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        case WM_EVT_UNFOCUS:
            // A press that ends here also stops the edge scrolling.
            d->press = 0;
            stop_timer(d, wm);
            return 1;
        case WM_EVT_BUTTONDOWN:
            return key_down(evt, d, wm);
    }
    return 0;
}
