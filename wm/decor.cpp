// Decorated windows and data children. A decorator frames one content
// window (its first child) with a title bar, a border for resizing and the
// title buttons; a data child is a hidden window that holds a block.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/widgets.h"

// Builds and runs the frame around a content window, and keeps named data blocks in hidden child
// windows. Creation makes the decorator, then its content as the first child, centres the pair,
// and then adds the title buttons. Flags, border, title height and saved geometry live in one
// decorator_data block, which the event handler and the button actions share. decorator_layout
// turns those flags into edge controllers, so code that changes a flag calls it afterwards and
// then recalculates the regions and redraws. Pointer events reach decorator_handler, which picks a
// drag mode on press and passes real movements to drag.
int wm_data_child_handler(wm_event*, window_manager*) {
    return 0;
}

// Takes over data on every path: it is freed on failure and otherwise stored in the new child. The
// old child of that name is removed before the new one is created, so if creation fails the name
// has no data child left.
wm_window* wm_window_replace_child(wm_window* win, const char* name, void* data) {
    if (!win || !win->wm) {
        smem_free(data);  // the block was handed over
        return nullptr;
    }
    window_manager* wm = win->wm;
    wm_window* old = wm_window_find_by_name(win, name, wm_data_child_handler);
    if (old) wm_window_remove(old, wm);
    // No handler at creation: a data child gets no events of its own.
    wm_window* c = wm_window_new_ext(name, 0, 0, 0, 0, 0, win, win->owner, nullptr, wm);
    if (!c) {
        smem_free(data);
        return nullptr;
    }
    // Both lookups match on the name and on this handler, so the child can be found by them only
    // once the handler is set.
    c->handler = wm_data_child_handler;
    c->flags = WIN_FLAG_HIDDEN;
    c->data = data;
    return c;
}

// Returns the stored pointer without giving up ownership. Fetch it again after
// wm_window_replace_child has run for the same name, since that removes the child that held it.
// Null means that there is no such child, or that its block is null.
void* wm_window_find_data(wm_window* win, const char* name) {
    wm_window* c = wm_window_find_by_name(win, name, wm_data_child_handler);
    return c ? c->data : nullptr;
}

// The decorator's record, or null when the window is not a decorator.
static decorator_data* dec_data(wm_window* dec) {
    return (decorator_data*)wm_widget_data(dec, decorator_handler, sizeof(decorator_data));
}

// The content is known by position alone. It must therefore stay child 0, which is why the title
// buttons are created after it.
static wm_window* dec_content(wm_window* dec) {
    if (!dec || dec->children_count < 1) return nullptr;
    return dec->children[0];
}

// The four slots are the edges as decorator_layout uses them: 0 left, 1 top, 2 right, 3 bottom.
// Pointers and capacities are reset together, so that a later wm_window_set_controllers does not
// write into a freed array.
static void free_controllers(wm_window* win) {
    for (int i = 0; i < 4; i++) {
        smem_free(win->controllers[i]);
        win->controllers[i] = nullptr;
        win->controllers_capacity[i] = 0;
    }
    win->has_controllers = 0;
}

static void relayout(wm_window* win, window_manager* wm) {
    if (!win) return;
    // Cleared first, so that the window counts as not laid out when wm_window_layout looks at it.
    win->layout_done = 0;
    wm_window_layout(win, wm);
}

static void recalc_and_draw_root(window_manager* wm) {
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// Derives the geometry rules from the flags. With a border of 4 and a title of 20, the content
// runs from 4 to 100% - 4 across and from 24 to 100% - 4 down, so a decorator 200 high leaves it
// 172.
void decorator_layout(wm_window* dec) {
    decorator_data* d = dec_data(dec);
    wm_window* content = dec_content(dec);
    if (!d || !content) return;
    window_manager* wm = dec->wm;
    int border = (d->flags & DECOR_FLAG_NOBORDER) ? 0 : wm->metrics.border_size;
    int title = (d->flags & DECOR_FLAG_NOHEADER) ? 0 : wm->metrics.title_ysize;
    // Stored for the other methods: centring, resizing, the title buttons, hit testing and drawing
    // read these two values, so a layout must have run before them.
    d->border = border;
    d->title_ysize = title;
    wm_window_set_controllers(content, 0, border);
    wm_window_set_controllers(content, 1, border + title);
    wm_window_set_controllers(content, 2, WCTL_PERCENT, 100, WCTL_SUB, border);
    // The maximum keeps the bottom edge from rising above the top one. With the numbers above, a
    // minimized decorator is 24 high: 100% - 4 gives 20, the maximum gives 24, and the content is
    // left with no height.
    wm_window_set_controllers(content, 3, WCTL_PERCENT, 100, WCTL_SUB, border, WCTL_MAX, border + title);
    // A maximized decorator is tied to its parent by percentages. In the other case the
    // controllers are dropped, so that the position and size fields written by dragging and
    // restoring count again.
    if (d->flags & DECOR_FLAG_MAXIMIZED) {
        wm_window_set_controllers(dec, 0, 0);
        wm_window_set_controllers(dec, 1, 0);
        wm_window_set_controllers(dec, 2, WCTL_PERCENT, 100);
        wm_window_set_controllers(dec, 3, WCTL_PERCENT, 100);
    } else {
        free_controllers(dec);
    }
    // Minimized size is fixed here on each layout, whatever the fields held before. With
    // control_size 40, border 4, and close and minimize buttons, the width is 40 + 8 + 40 + 40 =
    // 128.
    if (d->flags & DECOR_FLAG_MINIMIZED) {
        int w = wm->metrics.control_size + 2 * border;
        if (d->close_button) w += wm->metrics.control_size;
        if (d->minimize_button) w += wm->metrics.control_size;
        dec->xsize = (int16_t)w;
        dec->ysize = (int16_t)(title + border);
    }
}

// Sizes the decorator from the requested content size and centres it in its parent, or on the
// screen when it has none. Content 300 wide with a border of 4 needs 308; in a parent of 800 x
// becomes 246, while in a parent of 280 x is 0 and the width 280.
void decorator_center(wm_window* dec) {
    decorator_data* d = dec_data(dec);
    if (!d || !dec_content(dec)) return;
    window_manager* wm = dec->wm;
    // Must come first: it refreshes the border and title height that the sums below use.
    decorator_layout(dec);
    int outer_w = d->content_xsize + 2 * d->border;
    int outer_h = d->content_ysize + d->title_ysize + 2 * d->border;
    int pw = dec->parent ? dec->parent->xsize : wm->screen.screen_xsize;
    int ph = dec->parent ? dec->parent->ysize : wm->screen.screen_ysize;
    // One pixel too many is tolerated. The difference is then -1, and -1 / 2 is 0 in integer
    // division, so the window starts at 0 and keeps its full size.
    if (pw - outer_w >= -1) {
        dec->x = (int16_t)((pw - outer_w) / 2);
        dec->xsize = (int16_t)outer_w;
    } else {
        dec->x = 0;
        dec->xsize = (int16_t)pw;
    }
    if (ph - outer_h >= -1) {
        dec->y = (int16_t)((ph - outer_h) / 2);
        dec->ysize = (int16_t)outer_h;
    } else {
        dec->y = 0;
        dec->ysize = (int16_t)ph;
    }
    // The centred place also becomes the one to restore, so leaving the maximized state comes back
    // here.
    d->saved_x = dec->x;
    d->saved_y = dec->y;
    d->saved_xsize = dec->xsize;
    d->saved_ysize = dec->ysize;
    // The decorator goes first, because the content's percentages are taken from its size.
    relayout(dec, wm);
    relayout(dec_content(dec), wm);
}

// Keeps a grabbable part of the window inside the parent. With a parent 800 wide and control_size
// 40, x is at most 760, and a window pushed out to the left keeps 40 pixels in view. A maximized
// window is left to its controllers.
void decorator_fit(wm_window* dec) {
    decorator_data* d = dec_data(dec);
    if (!d || (d->flags & DECOR_FLAG_MAXIMIZED)) return;
    window_manager* wm = dec->wm;
    int pw = dec->parent ? dec->parent->xsize : wm->screen.screen_xsize;
    int ph = dec->parent ? dec->parent->ysize : wm->screen.screen_ysize;
    int cs = wm->metrics.control_size;
    int x = dec->x, y = dec->y, w = dec->xsize, h = dec->ysize;
    if (y < 0) y = 0;
    // This test comes after the one for negative y and wins over it: in a parent lower than title
    // plus border, y ends up below zero.
    if (y > ph - (wm->metrics.title_ysize + wm->metrics.border_size))
        y = ph - (wm->metrics.title_ysize + wm->metrics.border_size);
    if (x > pw - cs) x = pw - cs;
    if (x + w < cs) x = cs - w;
    // The width may grow after x was settled, since that moves just the right edge further right
    // and cannot undo the limits on x.
    if (w < cs + 2 * d->border) w = cs + 2 * d->border;
    if (h < wm->metrics.title_ysize + wm->metrics.border_size)
        h = wm->metrics.title_ysize + wm->metrics.border_size;
    dec->x = (int16_t)x;
    dec->y = (int16_t)y;
    dec->xsize = (int16_t)w;
    dec->ysize = (int16_t)h;
}

// New size of one axis: keeps the centre and stays within the parent.
static void resize_axis(int* pos, int* size, int d, int parent_size) {
    // d is the old size minus the new one, so a negative value grows the window. For position 100,
    // size 300, d -100 and a parent of 350: n is 400, e is 50, the size becomes 350 and the
    // position 100 + (-100 + 50) / 2 = 75. The centre stays at 250.
    if (d == 0) return;
    int n = *size - d;
    int e = n - parent_size;
    if (e > 0)
        n = parent_size;
    else
        e = 0;
    *size = n;
    *pos += (d + e) / 2;
}

// Takes the content window, not the decorator, and finds the decorator as its parent. A size below
// 1 leaves that axis alone. Neither layout nor drawing happens here; that is left to the caller.
void decorator_set_size(wm_window* content, int xsize, int ysize) {
    if (!content) return;
    wm_window* dec = content->parent;
    decorator_data* d = dec_data(dec);
    if (!d) {
        slog_printf("Can't get decorator data of window %s\n", content->name ? content->name : "");
        return;
    }
    window_manager* wm = dec->wm;
    int pw = dec->parent ? dec->parent->xsize : wm->screen.screen_xsize;
    int ph = dec->parent ? dec->parent->ysize : wm->screen.screen_ysize;
    // While maximized or minimized, the new size goes into the saved geometry and takes effect on
    // restoring, so the window on screen does not jump.
    bool saved = (d->flags & (DECOR_FLAG_MAXIMIZED | DECOR_FLAG_MINIMIZED)) != 0;
    if (xsize >= 1) {
        d->content_xsize = xsize;
        // The saved width is an outer width, so both borders are added to xsize before comparing:
        // 308 saved and 200 asked for with a border of 4 gives 308 - 208 = 100 to shrink.
        // Otherwise the two content widths are compared and the frame cancels out.
        int dx = saved ? d->saved_xsize - (xsize + 2 * d->border) : content->xsize - xsize;
        if (saved) {
            resize_axis(&d->saved_x, &d->saved_xsize, dx, pw);
        } else {
            // Copies are needed because the window fields are 16 bits wide and resize_axis works
            // through int pointers.
            int x = dec->x, w = dec->xsize;
            resize_axis(&x, &w, dx, pw);
            dec->x = (int16_t)x;
            dec->xsize = (int16_t)w;
        }
    }
    if (ysize >= 1) {
        d->content_ysize = ysize;
        int dy = saved ? d->saved_ysize - d->title_ysize - (ysize + 2 * d->border) : content->ysize - ysize;
        if (saved) {
            resize_axis(&d->saved_y, &d->saved_ysize, dy, ph);
        } else {
            int y = dec->y, h = dec->ysize;
            resize_axis(&y, &h, dy, ph);
            dec->y = (int16_t)y;
            dec->ysize = (int16_t)h;
        }
    }
}

// Places a button from the right edge inwards. e is the distance already used: with a border of 4
// and buttons of 20, the first spans 100% - 24 to 100% - 4, and the next 100% - 44 to 100% - 24. A
// button that could not be created leaves e as it was, so no gap appears.
static wm_window* title_button(const char* name, wm_window* dec, int* e, wm_action_handler action,
                               decorator_data* d, window_manager* wm) {
    wm->args.next_button_options = BUTTON_FLAG_NO_FRAME;
    wm_window* b = wm_window_new(name, 0, 0, wm->metrics.small_button_size, d->border + d->title_ysize,
                                 dec->color, dec, button_handler, wm);
    if (!b) return nullptr;
    wm_window_set_action(b, action, d, wm);
    wm_window_set_controllers(b, 0, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.small_button_size + *e);
    wm_window_set_controllers(b, 2, WCTL_PERCENT, 100, WCTL_SUB, *e);
    *e += wm->metrics.small_button_size;
    return b;
}

// Returns the decorator; the content is its children[0]. If the content or the decorator's data is
// missing, the decorator is removed and null returned.
wm_window* wm_decorated_window_new_ext(const char* name, int xsize, int ysize, wm_color color,
                                       wm_window* parent, wm_window* owner, wm_handler handler,
                                       uint32_t flags, window_manager* wm) {
    if (!wm) return nullptr;
    wm_window* dec = wm_window_new_ext("decorator", 0, 0, xsize, ysize, wm->theme.decorator_color, parent,
                                       owner, decorator_handler, wm);
    if (!dec) return nullptr;
    wm_window* content = wm_window_new_ext(name, 0, 0, xsize, ysize, color, dec, owner, handler, wm);
    decorator_data* d = dec_data(dec);
    if (!content || !d) {
        wm_window_remove(dec, wm);
        return nullptr;
    }
    d->content_xsize = xsize;
    d->content_ysize = ysize;
    // Written after creation, because the decorator's AFTERCREATE event sets the flags to 0, and
    // before centring, which reads them.
    d->flags = (int32_t)flags;
    decorator_center(dec);
    // Read after decorator_center, since the layout inside it is what sets d->border.
    int e = d->border;
    if (flags & DECOR_FLAG_CLOSE) d->close_button = title_button("x", dec, &e, decorator_close_button, d, wm);
    if (flags & DECOR_FLAG_MINIMIZE)
        d->minimize_button = title_button("-", dec, &e, decorator_minimize_button, d, wm);
    if (flags & DECOR_FLAG_HELP) d->help_button = title_button("?", dec, &e, decorator_help_button, d, wm);
    return dec;
}

wm_window* wm_decorated_window_new(const char* name, int xsize, int ysize, wm_color color, wm_window* parent,
                                   wm_handler handler, uint32_t flags, window_manager* wm) {
    return wm_decorated_window_new_ext(name, xsize, ysize, color, parent, parent ? parent->owner : nullptr,
                                       handler, flags, wm);
}

// The decorator data handed to a title button's action, checked by size.
static decorator_data* action_data(void* user_data) {
    if (!user_data || smem_get_size(user_data) != sizeof(decorator_data)) return nullptr;
    return (decorator_data*)user_data;
}

// Asks the content to close and removes nothing itself. The decorator goes later, for instance at
// its next draw, when it finds itself without content.
int decorator_close_button(void* user_data, wm_window*, window_manager* wm) {
    decorator_data* d = action_data(user_data);
    if (d) wm_send_event(dec_content(d->decorator), WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

int decorator_help_button(void* user_data, wm_window*, window_manager* wm) {
    decorator_data* d = action_data(user_data);
    if (d) wm_send_event(dec_content(d->decorator), WM_EVT_HELP, wm);
    return 0;
}

// Toggles between the title strip and the full size. Only the size is saved, so a window moved
// while minimized opens again at its new place.
int decorator_minimize_button(void* user_data, wm_window* button, window_manager* wm) {
    decorator_data* d = action_data(user_data);
    if (!d) return 0;
    wm_window* dec = d->decorator;
    if (!(d->flags & DECOR_FLAG_MINIMIZED)) {
        d->saved_xsize = dec->xsize;
        d->saved_ysize = dec->ysize;
        d->flags |= DECOR_FLAG_MINIMIZED;
        button_set_text(button, "+");
    } else {
        dec->xsize = (int16_t)d->saved_xsize;
        dec->ysize = (int16_t)d->saved_ysize;
        d->flags &= ~DECOR_FLAG_MINIMIZED;
        button_set_text(button, "-");
    }
    // After the flag has changed, since the layout chooses the minimized size and the controllers
    // by the flags.
    decorator_layout(dec);
    recalc_and_draw_root(wm);
    return 0;
}

static void save_geometry(decorator_data* d, wm_window* dec) {
    d->saved_x = dec->x;
    d->saved_y = dec->y;
    d->saved_xsize = dec->xsize;
    d->saved_ysize = dec->ysize;
}

static void restore_geometry(decorator_data* d, wm_window* dec) {
    dec->x = (int16_t)d->saved_x;
    dec->y = (int16_t)d->saved_y;
    dec->xsize = (int16_t)d->saved_xsize;
    dec->ysize = (int16_t)d->saved_ysize;
}

// Chooses what a press starts: 0 nothing, 16 a move, 16 plus bits a resize, with bits 1 left, 2
// right and 8 bottom. In a 300 x 200 decorator with a border of 4, a press at (5, 195) sets 1,
// because 5 < 12, and 8, because 195 >= 188, giving 25 for the lower left corner. The top strip
// moves the window and does not resize it.
static int drag_mode_at(decorator_data* d, wm_window* dec, int rx, int ry) {
    if ((d->flags & (DECOR_FLAG_NOBORDER | DECOR_FLAG_NORESIZE)) || ry < d->border) return 16;
    int bits = 0;
    if (rx < d->border + 8) bits |= 1;
    if (rx >= dec->xsize - d->border - 8) bits |= 2;
    if (ry >= dec->ysize - d->border - 8) bits |= 8;
    if (!bits) return 16;
    if ((d->flags & DECOR_FLAG_NORESIZE_MAXIMIZED) && (d->flags & DECOR_FLAG_MAXIMIZED)) return 0;
    return 16 + bits;
}

// Works from the geometry and pointer noted at the press, not from the previous event, so limits
// applied by decorator_fit on the way do not add up to an offset between pointer and window.
static void drag(decorator_data* d, wm_window* dec, int px, int py, window_manager* wm) {
    int dx = px - d->start_pointer_x;
    int dy = py - d->start_pointer_y;
    if (d->drag_mode == 16) {
        int nx = d->start_x + dx, ny = d->start_y + dy;
        // Moving a maximized window brings back its saved size. The flag has to go before the
        // layout, which would otherwise tie the window to its parent again.
        if ((d->flags & DECOR_FLAG_MAXIMIZED) && (nx != dec->x || ny != dec->y)) {
            dec->xsize = (int16_t)d->saved_xsize;
            dec->ysize = (int16_t)d->saved_ysize;
            d->flags &= ~DECOR_FLAG_MAXIMIZED;
        }
        dec->x = (int16_t)nx;
        dec->y = (int16_t)ny;
    }
    if (!(d->flags & DECOR_FLAG_NOBORDER)) {
        int w = dec->xsize, h = dec->ysize;
        // Position and width change by opposite amounts, so the right edge stands still: x 100 and
        // width 300 dragged by 20 become 120 and 280, still ending at 400.
        if (d->drag_mode & 1) {
            dec->x = (int16_t)(d->start_x + dx);
            dec->xsize = (int16_t)(d->start_xsize - dx);
        }
        if (d->drag_mode & 2) dec->xsize = (int16_t)(d->start_xsize + dx);
        if (d->drag_mode & 8) dec->ysize = (int16_t)(d->start_ysize + dy);
        if (dec->xsize != w || dec->ysize != h) d->flags &= ~DECOR_FLAG_MAXIMIZED;
    }
    // The layout may set the size itself (minimized), so the limits are applied after it and the
    // regions are recalculated from the final result.
    decorator_layout(dec);
    decorator_fit(dec);
    recalc_and_draw_root(wm);
}

// The geometry is saved or restored before the flag flips and the layout runs, because the layout
// then adds or drops the controllers according to the new flag.
static void toggle_maximized(decorator_data* d, wm_window* dec, window_manager* wm) {
    if (d->flags & DECOR_FLAG_MAXIMIZED)
        restore_geometry(d, dec);
    else
        save_geometry(d, dec);
    d->flags ^= DECOR_FLAG_MAXIMIZED;
    decorator_layout(dec);
    recalc_and_draw_root(wm);
}

int decorator_handler(wm_event* evt, window_manager* wm) {
    wm_window* dec = evt->window;
    // Answered before the data pointer is looked at, since the size is asked for in order to
    // create that block.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(decorator_data);
    decorator_data* d = (decorator_data*)dec->data;
    if (!d) return wm_widget_no_data(dec);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            // The way back from the data block to the window: the title buttons' actions get just
            // the block.
            d->decorator = dec;
            d->drag_mode = 0;
            d->flags = 0;
            return 1;
        case WM_EVT_DRAW: {
            wm_window* content = dec_content(dec);
            // The decorator removes itself here, so the case returns at once without touching dec
            // or d again.
            if (!content) {
                wm_window_remove(dec, wm);
                recalc_and_draw_root(wm);
                return 1;
            }
            wm_draw_lock(dec);
            wm->draw.cur_font_color = wm->theme.header_color;
            wm_draw_frect(d->border, 0, dec->xsize - 2 * d->border, dec->ysize, content->color, wm);
            if (!(d->flags & DECOR_FLAG_NOHEADER) && content->name) {
                // A title wider than its room (a long translation, a large
                // font scale) is drawn smaller, never cut.
                int buttons =
                    (d->close_button ? 1 : 0) + (d->minimize_button ? 1 : 0) + (d->help_button ? 1 : 0);
                int room = dec->xsize - 2 * d->border - 2 * wm->metrics.spacing -
                           buttons * wm->metrics.small_button_size;
                int tw = wm_string_xsize(content->name, wm);
                if (tw > room && room > 0) {
                    // Scale 256 is full size. A title of 360 in a room of 252 gets 256 * 252 / 360
                    // = 179, about 70 percent; the scale stops at 64, a quarter.
                    int64_t k = (int64_t)256 * room / tw;
                    wm->draw.cur_font_scale = (int)(k < 64 ? 64 : k);
                }
                wm_draw_string(content->name, d->border + wm->metrics.spacing,
                               (d->title_ysize + d->border - wm_font_char_ysize(wm)) / 2, wm);
                // The scale is shared by whatever is drawn next through this window manager, so it
                // is put back at once.
                wm->draw.cur_font_scale = 256;
            }
            if (d->border) {
                wm_draw_frect(0, 0, d->border, dec->ysize, wm->theme.decorator_border, wm);
                wm_draw_frect(dec->xsize - d->border, 0, d->border, dec->ysize, wm->theme.decorator_border,
                              wm);
            }
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        }
        // Ends a drag when the focus goes elsewhere; otherwise later moves would go on dragging
        // the window if the button release went to another window.
        case WM_EVT_UNFOCUS:
            d->drag_mode = 0;
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
            if (evt->key != KEY_MOUSE_LEFT) return 1;
            wm_window_to_front(dec);
            wm_regions_recalc(wm);
            if (!(d->flags & DECOR_FLAG_STATIC)) {
                d->start_x = dec->x;
                d->start_y = dec->y;
                d->start_xsize = dec->xsize;
                d->start_ysize = dec->ysize;
                d->start_pointer_x = evt->x;
                d->start_pointer_y = evt->y;
                d->last_pointer_x = evt->x;
                d->last_pointer_y = evt->y;
                // Events carry screen coordinates, while the hit test wants them relative to the
                // decorator. drag uses differences alone and needs no conversion.
                d->drag_mode = drag_mode_at(d, dec, evt->x - dec->screen_x, evt->y - dec->screen_y);
            }
            wm_window_draw(dec, wm);
            return 1;
        case WM_EVT_MOUSEMOVE:
            // A move event where the pointer stayed (a repeated report, a
            // touch with a new pressure) is no drag: no relayout, no redraw.
            if (evt->key == KEY_MOUSE_LEFT && !(d->flags & DECOR_FLAG_STATIC) && d->drag_mode &&
                (evt->x != d->last_pointer_x || evt->y != d->last_pointer_y)) {
                d->last_pointer_x = evt->x;
                d->last_pointer_y = evt->y;
                drag(d, dec, evt->x, evt->y, wm);
            }
            return 1;
        case WM_EVT_MOUSEBUTTONUP:
            if (d->drag_mode) d->drag_mode = 0;
            if (!(d->flags & (DECOR_FLAG_STATIC | DECOR_FLAG_NOBORDER)) && evt->key == KEY_MOUSE_LEFT &&
                (evt->flags & EVT_FLAG_DOUBLECLICK))
                toggle_maximized(d, dec, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
        case WM_EVT_BUTTONDOWN:
            if (evt->key == KEY_ESCAPE && (d->flags & DECOR_FLAG_ESCAPE)) {
                wm_send_event(dec_content(dec), WM_EVT_CLOSEREQUEST, wm);
                return 1;
            }
            return 0;
        case WM_EVT_SCREENRESIZE:
            // Centring starts from the last requested content size, so a size the user dragged is
            // given up when a full-screen display changes.
            if (wm->flags & FULLSCREEN) decorator_center(dec);
            return 0;
    }
    return 0;
}
