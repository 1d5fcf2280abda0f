// The popup menu: a borderless window listing up to 256 items in columns
// under an optional title; it reports the chosen item through its action
// handler and removes itself. Long lists wrap into further columns, and
// columns wider than the screen scroll sideways by dragging.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Builds a menu from one newline-separated string. popup_open passes the string through wm->args
// to popup_handler, whose creation event has layout cut a copy into items, wrap them into columns
// and size the window. The column widths, row count and scroll offset left in popup_data are
// shared by draw, item_at and scroll_to, which have to agree on where an item lies. Pointer and
// key events move the selection; choose stores its index in the window, calls the action handler
// and closes the popup. popup_run adds a nested event loop and returns the index, or -1 without a
// choice.
static popup_data* pop_of(wm_window* win) {
    return (popup_data*)wm_widget_data(win, popup_handler, sizeof(popup_data));
}

static int parent_xsize(wm_window* win) {
    return win->parent ? win->parent->xsize : win->wm->screen.desktop_xsize;
}
static int parent_ysize(wm_window* win) {
    return win->parent ? win->parent->ysize : win->wm->screen.desktop_ysize;
}

static int title_ysize(wm_window* win) {
    return win->name && win->name[0] ? win->wm->metrics.list_item_ysize : 0;
}

wm_window* popup_open(const char* name, const char* items, int x, int y, wm_color color, int current,
                      window_manager* wm) {
    if (!wm) return nullptr;
    wm->args.next_popup_items = items;
    if (x == POPUP_AT_POINTER) x = wm->windows.pointer_x;
    if (x == POPUP_AT_POINTER_MINUS_C) x = wm->windows.pointer_x - wm->metrics.control_size;
    if (y == POPUP_AT_POINTER) y = wm->windows.pointer_y;
    if (y == POPUP_AT_POINTER_MINUS_C) y = wm->windows.pointer_y - wm->metrics.control_size;
    wm_window* root = wm->windows.root_win;
    wm_window* win = wm_window_new_ext(name ? name : "", x, y, 1, 1, color, root,
                                       root ? root->owner : nullptr, popup_handler, wm);
    // layout has already taken the string during creation. Clearing it here too covers a creation
    // that failed before that, so a later popup can't pick up this one's items.
    wm->args.next_popup_items = nullptr;
    if (!win) return nullptr;
    // Has to follow creation, because layout resets the current item to -1. On a wide menu it also
    // scrolls that item's column into view before the first draw.
    popup_set_current(win, current);
    wm_window_show(win);
    wm_regions_recalc(wm);
    wm_window_draw(win, wm);
    return win;
}

int popup_result_callback(void* result_slot, wm_window* win, window_manager*) {
    if (result_slot && win) *(int*)result_slot = win->action_value;
    return 0;
}

int popup_run(const char* name, const char* items, int x, int y, wm_color color, window_manager* wm) {
    int result = -1;
    wm_window* win = popup_open(name, items, x, y, color, -1, wm);
    if (!win) return -1;
    // The id tells this popup from another window that may later occupy the same wm_window, so the
    // loop doesn't wait on a stranger.
    uint16_t id = win->id;
    wm_window_set_action(win, popup_result_callback, &result, wm);
    // Ends too when the application is asked to quit.
    while (win->id == id && !(win->flags & WIN_FLAG_REMOVED) && win->visible) {
        wm_event evt;
        wm_dispatch_next_event(&evt, wm);
        if (wm_loop_step(wm)) break;
    }
    // If the loop ended while the popup is still open, its action would later write into result, a
    // local that is gone once this returns. The user data check leaves alone an action set by
    // someone else meanwhile.
    if (win->id == id && !(win->flags & WIN_FLAG_REMOVED) && win->action_user_data == &result)
        wm_window_set_action(win, nullptr, nullptr, wm);
    return result;
}

// The left edge of column c, in window coordinates.
static int column_x(popup_data* p, int c) {
    // The offset goes negative as the menu scrolls left. With margin 4, gap 2 and widths 50 and
    // 60, column 2 starts at 4 + 50 + 2 + 60 + 2 = 118, or at 88 with an offset of -30.
    int x = p->margin + p->offset;
    for (int i = 0; i < c; i++) x += p->col_xsize[i] + p->win->wm->metrics.half_spacing;
    return x;
}

// Shifts the offset just enough to show the item's column; a popup that exceeds its parent by no
// more than a small button doesn't scroll. With a parent of 800 and a limit of 820, a column at
// 700 that is 200 wide ends at 900, so the offset changes by -100.
static void scroll_to(wm_window* win, popup_data* p, int item) {
    window_manager* wm = win->wm;
    int limit = parent_xsize(win) + wm->metrics.small_button_size;
    if (win->xsize <= limit) {
        p->offset = 0;
        p->scrollable = 0;
        return;
    }
    p->scrollable = 1;
    if (item < 0 || item >= p->count || p->rows <= 0) return;
    int c = item / p->rows;
    if (c >= p->columns) c = p->columns - 1;
    int e = column_x(p, c);
    int w = p->col_xsize[c];
    if (w == 0) return;
    if (e < 0 || e + w > limit)
        p->offset += (e + w > limit ? parent_xsize(win) - e - w : 0) - (e < 0 ? e : 0);
}

void popup_set_current(wm_window* win, int item) {
    popup_data* p = pop_of(win);
    if (!p) return;
    p->current = item;
    scroll_to(win, p, item);
}

static void layout(wm_window* win, popup_data* p, window_manager* wm) {
    int x0 = win->x, y0 = win->y;
    int m = wm->metrics.spacing < 2 ? 2 : wm->metrics.spacing;
    int ih = wm->metrics.list_item_ysize;
    p->win = win;
    p->margin = m;
    p->selected = -1;
    p->current = -1;
    p->tab = 0;
    p->count = 0;
    win->action_value = -1;
    memset(p->item_flags, 0, sizeof(p->item_flags));
    dialog_stack_push(win);
    int tw = 0, th = title_ysize(win);
    if (th) tw = wm_font_string_xsize(win->name, win->font, wm) + 1;
    p->columns = 1;
    p->col_xsize[0] = 0;
    p->col_ysize[0] = (int16_t)th;
    int w = 0;
    const char* items = wm->args.next_popup_items;
    // The copy is cut into strings in place and the items are kept as offsets into it, so it has
    // to live until WM_EVT_BEFORECLOSE. Blank lines are skipped and take no index: with one
    // between Open and Quit, Quit is item 1.
    if (items && (p->text = smem_strdup(items)) != nullptr) {
        int ph = parent_ysize(win);
        char* s = p->text;
        while (*s == '\n' || *s == '\r' || *s == '@') s++;
        while (*s && p->count < POPUP_ITEMS) {
            char* start = s;
            int n = p->count;
            while (*s && *s != '\n') {
                if (*s == '|') {
                    p->item_flags[n] |= 4;
                    int tx = wm_font_string_xsize_n(start, (int)(s - start + 1), win->font, wm);
                    if (tx > p->tab) p->tab = tx;
                }
                s++;
            }
            // Noted before the newline is overwritten with a zero: at the real end of the text,
            // stepping past the zero would read beyond the copy.
            bool more = *s != 0;
            *s = 0;
            size_t len = strlen(start);
            // A trailing @ sets flag 1, which draw shows as a tinted row; an @ one character
            // before the end sets flag 2. The marker is cut off before the text is measured, so
            // "Cut@x" becomes "Cut".
            if (len >= 1 && start[len - 1] == '@') {
                p->item_flags[n] |= 1;
                start[--len] = 0;
            } else if (len >= 2 && start[len - 2] == '@') {
                p->item_flags[n] |= 2;
                start[len - 2] = 0;
            }
            p->starts[n] = (uint16_t)(start - p->text);
            p->count++;
            int c = p->columns - 1;
            int iw = wm_font_string_xsize(start, win->font, wm) + 1;
            if (iw > p->col_xsize[c]) p->col_xsize[c] = (int16_t)iw;
            p->col_ysize[c] = (int16_t)(p->col_ysize[c] + ih);
            if (more) s++;
            while (*s == '\n' || *s == '\r' || *s == '@') s++;
            // A column is full when one more row would not fit, and a new one opens only if
            // another item follows. With a parent 600 high, rows of 30, margin 4 and no title the
            // limit is 562, so the column closes at 570, after 19 items.
            if (*s && p->col_ysize[c] > ph - ih - 2 * m && p->count < POPUP_ITEMS) {
                if (p->columns >= POPUP_COLUMNS) {
                    slog_printf("Popup menu: too many columns!\n");
                } else {
                    p->columns++;
                    p->col_xsize[p->columns - 1] = 0;
                    p->col_ysize[p->columns - 1] = (int16_t)th;
                }
            }
        }
        int sum = 0;
        for (int c = 0; c < p->columns; c++) sum += p->col_xsize[c];
        w = sum + (p->columns - 1) * wm->metrics.half_spacing;
        if (tw > sum) {
            p->col_xsize[p->columns - 1] = (int16_t)(p->col_xsize[p->columns - 1] + tw - sum);
            w = tw + (p->columns - 1) * wm->metrics.half_spacing;
        }
        p->rows = ih ? (p->col_ysize[0] - th) / ih : 0;
    } else {
        p->col_ysize[0] = 0;
        w = 0;
        p->rows = 0;
    }
    int xs = w + 2 * m, ys = p->col_ysize[0] + 2 * m;
    if (p->columns == 1 && xs < 4 * wm->metrics.control_size) {
        xs = 4 * wm->metrics.control_size;
        p->col_xsize[0] = (int16_t)(xs - 2 * m);
    }
    win->xsize = (int16_t)xs;
    win->ysize = (int16_t)ys;
    int pw = parent_xsize(win), ph = parent_ysize(win);
    // An overrun is shifted back, then clamped to 0: in a parent 800 wide, a popup of 160 asked
    // for at 700 lands at 640, while one of 900 starts at 0.
    int x = (x0 > 0 && x0 + xs > pw) ? pw - xs : x0;
    int y = (y0 > 0 && y0 + ys > ph) ? ph - ys : y0;
    win->x = (int16_t)(x < 0 ? 0 : x);
    win->y = (int16_t)(y < 0 ? 0 : y);
    wm->args.next_popup_items = nullptr;
}

static void draw(wm_window* win, popup_data* p, window_manager* wm) {
    int m = p->margin, ih = wm->metrics.list_item_ysize, th = title_ysize(win);
    // Decided again on each draw because the parent may have been resized since layout; once the
    // menu fits, a leftover offset would draw the columns out of place.
    if (win->xsize > parent_xsize(win) + wm->metrics.small_button_size) {
        p->scrollable = 1;
    } else {
        p->scrollable = 0;
        p->offset = 0;
    }
    wm_draw_lock(win);
    wm_color wc = win->color;
    wm_draw_frect(0, 0, win->xsize, win->ysize, wc, wm);
    int lh = wm_font_char_ysize(wm);
    if (th) {
        wm->draw.cur_font_color = wm->theme.header_color;
        wm_draw_string(win->name, m, m + (ih - lh) / 2, wm);
    }
    int x = m + p->offset, y = m + th;
    int c = 0, row = 0;
    for (int i = 0; i < p->count; i++) {
        int cw = p->col_xsize[c];
        wm_color bg;
        wm_color fg;
        if (i == p->selected) {
            bg = wm_color_mix(wm->theme.color2, 224, wm->theme.color1, 32);
            fg = wm->theme.color0;
        } else {
            bg = (row & 1) ? wm_color_mix(wc, 240, wm->theme.color3, 16) : wc;
            if (p->item_flags[i] & 1) bg = wm_color_mix(bg, 166, wm->theme.color2, 90);
            fg = i == p->current ? wm->theme.alternative_color : wm->theme.color3;
        }
        if (bg != wc) wm_draw_frect(x, y, cw, ih, bg, wm);
        char* t = p->text + p->starts[i];
        int ty = y + (ih - lh) / 2;
        wm->draw.cur_font_color = fg;
        char* bar = (p->item_flags[i] & 4) ? strchr(t, '|') : nullptr;
        if (bar) {
            *bar = 0;
            wm_draw_string(t, x, ty, wm);
            *bar = '|';
            wm_draw_string(bar + 1, x + p->tab, ty, wm);
            wm->draw.cur_opacity = 32;
            wm_draw_frect(x, y, p->tab, ih, wm->theme.color3, wm);
            wm->draw.cur_opacity = 255;
        } else {
            wm_draw_string(t, x, ty, wm);
        }
        y += ih;
        row++;
        // y - m is the title plus the rows drawn so far, so this steps on after exactly p->rows
        // items, as item_at assumes. The last column doesn't wrap.
        if (y - m >= p->col_ysize[0] && c + 1 < p->columns) {
            x += cw + wm->metrics.half_spacing;
            y = m + th;
            c++;
            row = 0;
        }
    }
    wm_draw_frame(0, 0, win->xsize, win->ysize, wm_color_mix(wc, 224, wm->theme.color3, 32), wm);
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

static int item_at(popup_data* p, int px, int py, window_manager* wm) {
    int th = title_ysize(p->win), m = p->margin, ih = wm->metrics.list_item_ysize;
    if (py < th + m || ih <= 0 || p->rows <= 0) return -1;
    int row = (py - th - m) / ih;
    for (int c = 0; c < p->columns; c++) {
        int e = column_x(p, c);
        if (px >= e && px < e + p->col_xsize[c]) {
            // The last column holds what is left: 25 items in rows of 10 leave 5 in column 2, so
            // row 3 there is item 23 and row 5 is empty.
            int in_col = c == p->columns - 1 ? p->count - c * p->rows : p->rows;
            if (row >= in_col) return -1;
            return c * p->rows + row;
        }
    }
    return -1;
}

static void close_popup(wm_window* win, window_manager* wm) {
    wm_window_remove(win, wm);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// The handler runs while the popup still exists, so it can read action_value, where -1 means no
// choice. It may remove the popup itself, hence the check of the flag and the id before closing.
static void choose(wm_window* win, popup_data* p, window_manager* wm) {
    win->action_value = p->selected;
    uint16_t id = win->id;
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
    if ((win->flags & WIN_FLAG_REMOVED) || win->id != id) return;
    close_popup(win, wm);
}

int popup_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(popup_data);
    popup_data* p = (popup_data*)win->data;
    if (!p) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            layout(win, p, wm);
            return 1;
        case WM_EVT_DRAW:
            draw(win, p, wm);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
            p->press_x = evt->x - win->screen_x;
            p->press_offset = p->offset;
            p->dragging = 0;
            [[fallthrough]];
        case WM_EVT_MOUSEMOVE: {
            int x = evt->x - win->screen_x, y = evt->y - win->screen_y;
            // Half a control size of sideways travel is needed before a press becomes a drag, so a
            // slightly shaky click still chooses an item.
            if (evt->key == KEY_MOUSE_LEFT && p->scrollable && !p->dragging) {
                int dx = x - p->press_x;
                if (dx < 0) dx = -dx;
                if (dx > wm->metrics.control_size / 2) p->dragging = 1;
            }
            if (p->dragging) {
                p->offset = p->press_offset + (x - p->press_x);
                wm_window_draw(win, wm);
                return 1;
            }
            int it = item_at(p, x, y, wm);
            if (it != p->selected) {
                p->selected = it;
                wm_window_draw(win, wm);
            }
            return 1;
        }
        case WM_EVT_MOUSEBUTTONUP:
            if (evt->key != KEY_MOUSE_LEFT) return 1;
            if (p->dragging) {
                p->dragging = 0;
                return 1;
            }
            p->selected = item_at(p, evt->x - win->screen_x, evt->y - win->screen_y, wm);
            choose(win, p, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        case WM_EVT_BUTTONDOWN: {
            int key = (int)evt->key;
            int s = p->selected;
            switch (key) {
                case KEY_ESCAPE:
                    p->selected = -1;
                    choose(win, p, wm);
                    return 1;
                case KEY_SPACE:
                case KEY_ENTER:
                    choose(win, p, wm);
                    return 1;
                case KEY_UP:
                    s = s > 0 ? s - 1 : 0;
                    break;
                case KEY_DOWN:
                    s = s + 1 < p->count ? s + 1 : p->count - 1;
                    break;
                // Left and right move by a whole column and stop at the ends: with 25 items in
                // rows of 10, right from item 17 would be 27 and becomes 24.
                case KEY_LEFT:
                    s = s - p->rows > 0 ? s - p->rows : 0;
                    break;
                case KEY_RIGHT:
                    s = s + p->rows < p->count ? s + p->rows : p->count - 1;
                    break;
                default:
                    return 0;
            }
            p->selected = s;
            scroll_to(win, p, s);
            wm_window_draw(win, wm);
            return 1;
        }
        case WM_EVT_UNFOCUS:
            // Closes without calling the action handler, so popup_run returns -1. The checks keep
            // a popup that is already going away from being removed a second time when it loses
            // the focus on the way.
            if (!p->closed && !(win->flags & WIN_FLAG_REMOVED) && !win->closing) close_popup(win, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            p->text = (char*)smem_free(p->text);
            p->closed = 1;
            dialog_stack_pop(win);
            return 1;
    }
    return 0;
}
