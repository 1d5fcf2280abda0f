// Labels, dividers, resizers and the row layout. The divider moves itself
// (and the panels whose controllers refer to it); the resizer only reports
// a wanted size to its owner.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Label.

int label_handler(wm_event* evt, window_manager* wm) {
    // d->flags steers the drawing: 1 puts the text at the top, 2 at the bottom, neither of them in
    // the middle; 4 wraps it, and 8 uses the window's own colour instead of one mixed with the
    // background.
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(label_data);
    label_data* d = (label_data*)win->data;
    if (!d) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            memset(d, 0, sizeof(*d));
            return 0;
        case WM_EVT_DRAW: {
            wm_color pc = win->parent ? win->parent->color : win->color;
            wm_draw_lock(win);
            wm_draw_frect(0, 0, win->xsize, win->ysize, pc, wm);
            wm->draw.cur_font_color = (d->flags & 8) ? win->color : wm_color_average(wm->theme.color2, pc);
            const char* text = win->name ? win->name : "";
            // A line wider than the label (a long translation in a narrow
            // panel) is drawn smaller, on two lines or shortened: never
            // over its neighbours.
            wm_caption c;
            // Text that will be wrapped gets a width that is practically unlimited; otherwise the
            // fit would shrink or cut it for being wider than the label.
            wm_caption_fit(text, win->font, (d->flags & 4) ? 1 << 20 : win->xsize, win->ysize,
                           WM_CAPTION_SMALLER | WM_CAPTION_TWO_LINES, &c, wm);
            bool whole = c.scale == 256 && c.lines == 1 && !c.cut;
            int y = 0;
            if (!(d->flags & 1)) {
                int leftover = win->ysize - (whole ? wm_string_ysize(text, wm) : c.ysize);
                // In a label 40 high, a line of 16 leaves 24: the text starts at 24 with flag 2
                // and at 12 without.
                y = (d->flags & 2) ? leftover : leftover / 2;
            }
            if (d->flags & 4)
                wm_draw_text_wrapped(text, 0, y, win->xsize, nullptr, nullptr, 0, wm);
            else if (whole)
                wm_draw_string(text, 0, y, wm);
            else
                wm_caption_draw(text, &c, 0, y, win->xsize, 0, wm);
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        }
        case WM_EVT_FOCUS:
            // A click on a label takes the focus for a moment. The window that had it is noted
            // here and gets it back on release.
            d->prev_focus = wm->windows.prev_focus_win;
            return 1;
        case WM_EVT_MOUSEBUTTONUP:
            wm_set_focus(d->prev_focus, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Divider.

static divider_data* div_of(wm_window* win) {
    return (divider_data*)wm_widget_data(win, divider_handler, sizeof(divider_data));
}

// Replaces the whole set, including the DIVIDER_FLAG_PUSH_Y that creation sets; to keep it,
// combine with divider_get_flags.
void divider_set_flags(wm_window* win, uint32_t flags) {
    divider_data* d = div_of(win);
    if (d) d->flags = flags;
}

uint32_t divider_get_flags(wm_window* win) {
    divider_data* d = div_of(win);
    return d ? d->flags : 0;
}

// Bit 4 of side is set at creation and gives the direction; bits 1 and 2 say that the linked
// window lies to the right of or below the divider. A change to one must leave the others.
static bool div_vertical(divider_data* d) {
    return d->side & 4;
}

// Records on which side the linked window stands. It is called when a drag starts, not while it
// moves: a fast drag past the linked window would otherwise flip the side and let the two change
// places.
static void side_refresh(divider_data* d) {
    if (!d || !d->linked) return;
    if (d->flags & DIVIDER_FLAG_PUSH_X) {
        if (d->linked->x >= d->win->x)
            d->side |= 1;
        else
            d->side &= ~1;
    }
    if (d->flags & DIVIDER_FLAG_PUSH_Y) {
        if (d->linked->y >= d->win->y)
            d->side |= 2;
        else
            d->side &= ~2;
    }
}

// Moves the linked window just far enough to end an overlap, towards the recorded side; across a
// gap it is not pulled along. A divider 10 wide at x = 100 pushes a window on its right from 105
// to 110, and one on its left, 50 wide, from 60 to 50.
static void push_clear(divider_data* d) {
    if (!d || !d->linked) return;
    wm_window* l = d->linked;
    wm_window* w = d->win;
    if (d->flags & DIVIDER_FLAG_PUSH_X) {
        if (d->side & 1) {
            if (l->x < w->x + w->xsize) l->x = (int16_t)(w->x + w->xsize);
        } else if (w->x < l->x + l->xsize) {
            l->x = (int16_t)(w->x - l->xsize);
        }
    }
    if (d->flags & DIVIDER_FLAG_PUSH_Y) {
        if (d->side & 2) {
            if (l->y < w->y + w->ysize) l->y = (int16_t)(w->y + w->ysize);
        } else if (w->y < l->y + l->ysize) {
            l->y = (int16_t)(w->y - l->ysize);
        }
    }
}

static int div_length(wm_window* win, divider_data* d) {
    return div_vertical(d) ? win->ysize : win->xsize;
}

// Where the thumb starts along the height, as used for vertical dividers. With a range of 0 to
// 100, a value of 25, a height of 200 and a thumb of 40 it is 25 * 160 / 100 = 40. An empty range
// gives 0 instead of a division by zero.
static int thumb_pos(wm_window* win, divider_data* d) {
    if (d->max == d->min) return 0;
    return (int)((int64_t)(d->value - d->min) * (win->ysize - d->thumb_len) / (d->max - d->min));
}

static void div_draw(wm_window* win, divider_data* d, window_manager* wm) {
    wm_color c = win->color;
    int cx = win->xsize / 2, cy = win->ysize / 2;
    int s = wm->metrics.spacing, h = wm->metrics.half_spacing;
    wm_color sc = wm_button_shade(c, wm);
    wm_draw_lock(win);
    wm_draw_frect(0, 0, win->xsize, win->ysize, c, wm);
    wm_draw_frect(cx - s, cy - s, s, s, sc, wm);
    wm_draw_frect(cx + h, cy - s, s, s, sc, wm);
    wm_draw_frect(cx - s, cy + h, s, s, sc, wm);
    wm_draw_frect(cx + h, cy + h, s, s, sc, wm);
    if (div_vertical(d))
        wm_draw_frame(0, -1, win->xsize - 1, win->ysize + 1, sc, wm);
    else
        wm_draw_frame(-1, 0, win->xsize + 1, win->ysize - 1, sc, wm);
    if (d->max != d->min && (d->drag || (d->flags & DIVIDER_FLAG_VALUE))) {
        int len = div_length(win, d);
        // A quarter of the length, but no smaller than a control. The result is stored because the
        // press and the drag measure with the same thumb_len; until then the value from creation
        // applies.
        int t = len / 4 > wm->metrics.control_size ? len / 4 : wm->metrics.control_size;
        d->thumb_len = t;
        if (div_vertical(d) && len >= 2 * t) {
            if (d->flags & DIVIDER_FLAG_VALUE) {
                int p = thumb_pos(win, d);
                if (d->drag == 2) {
                    wm->draw.cur_opacity = 32;
                    wm_draw_frect(1, p, win->xsize - 2, t, wm->theme.color3, wm);
                    wm->draw.cur_opacity = 255;
                }
                wm_draw_updown_marks(win->xsize / 2, p + t / 2,
                                     d->drag == 2 ? wm->theme.color3 : wm->theme.color2, 0, wm);
            } else {
                wm_draw_updown_marks(win->xsize / 2, win->ysize / 2, wm->theme.color2, 0, wm);
            }
        }
    }
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

int divider_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(divider_data);
    divider_data* d = (divider_data*)win->data;
    if (!d) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            memset(d, 0, sizeof(*d));
            d->win = win;
            d->normal_color = win->color;
            // The range and the direction come in through wm->args, set before the window is
            // created. They are cleared below, or the next divider would take them over.
            d->min = wm->args.next_divider_min;
            d->max = wm->args.next_divider_max;
            if (wm->args.widget_flags & 1) d->side |= 4;
            d->flags = DIVIDER_FLAG_PUSH_Y;
            d->thumb_len = wm->metrics.control_size;
            wm->args.next_divider_min = 0;
            wm->args.next_divider_max = 0;
            wm->args.widget_flags &= ~1;
            return 1;
        case WM_EVT_DRAW:
            div_draw(win, d, wm);
            return 1;
        case WM_EVT_FOCUS:
            d->prev_focus = wm->windows.prev_focus_win;
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN: {
            if (evt->key != KEY_MOUSE_LEFT) return 0;
            d->press_x = evt->x;
            d->press_y = evt->y;
            // Starting values are kept so that each move works from the total distance since the
            // press; adding up small steps would gather rounding errors. Depending on the flags,
            // they are sizes or positions.
            d->start_x = (d->flags & DIVIDER_FLAG_XSIZE) ? win->xsize : win->x;
            d->start_y = (d->flags & DIVIDER_FLAG_YSIZE) ? win->ysize : win->y;
            d->start_value = d->value;
            for (int i = 0; i < 2; i++) {
                wm_window* n = d->neighbour[i];
                if (!n) continue;
                d->neighbour_x[i] = n->x;
                d->neighbour_y[i] = n->y;
                side_refresh(div_of(n));
            }
            side_refresh(d);
            // Drag 1 moves the divider; drag 2 means that the press hit the thumb, so movement
            // along the length changes the value.
            d->drag = 1;
            if (d->max != d->min && (d->flags & DIVIDER_FLAG_VALUE) && div_vertical(d)) {
                int len = div_length(win, d);
                if (len >= 2 * d->thumb_len) {
                    int p = thumb_pos(win, d);
                    int ry = evt->y - win->screen_y;
                    if (ry >= p && ry < p + d->thumb_len) d->drag = 2;
                }
            }
            win->color = wm_color_blend(d->normal_color, wm->theme.pressed_button_color,
                                        wm->theme.pressed_button_color_opacity);
            wm_window_draw(win, wm);
            return 1;
        }
        case WM_EVT_MOUSEMOVE: {
            if (evt->key != KEY_MOUSE_LEFT || !d->drag) return 0;
            int dx = evt->x - d->press_x, dy = evt->y - d->press_y;
            int r = div_length(win, d) - d->thumb_len;
            int dv;
            bool may_change;
            auto set_x = [&](int delta) {
                if (d->flags & DIVIDER_FLAG_XSIZE)
                    win->xsize = (int16_t)(d->start_x + delta);
                else
                    win->x = (int16_t)(d->start_x + delta);
            };
            auto set_y = [&](int delta) {
                if (d->flags & DIVIDER_FLAG_YSIZE)
                    win->ysize = (int16_t)(d->start_y + delta);
                else
                    win->y = (int16_t)(d->start_y + delta);
            };
            if (d->drag == 2 && r != 0) {
                if (div_vertical(d)) {
                    // Movement along the length is scaled to the range: with 0 to 100, a length of
                    // 200 and a thumb of 40, r is 160 and 80 pixels change the value by 50.
                    // Meanwhile the divider itself follows the pointer sideways.
                    dv = (int)((int64_t)(d->max - d->min) * dy / r);
                    set_x(dx);
                    for (int i = 0; i < 2; i++)
                        if (d->neighbour[i]) d->neighbour[i]->x = (int16_t)(d->neighbour_x[i] + dx);
                    may_change = dv != 0 || dx != 0;
                } else {
                    dv = (int)((int64_t)(d->max - d->min) * dx / r);
                    set_y(dy);
                    for (int i = 0; i < 2; i++)
                        if (d->neighbour[i]) d->neighbour[i]->y = (int16_t)(d->neighbour_y[i] + dy);
                    may_change = dv != 0 || dy != 0;
                }
            } else {
                set_x(dx);
                set_y(dy);
                for (int i = 0; i < 2; i++) {
                    if (!d->neighbour[i]) continue;
                    d->neighbour[i]->x = (int16_t)(d->neighbour_x[i] + dx);
                    d->neighbour[i]->y = (int16_t)(d->neighbour_y[i] + dy);
                }
                // Here a pixel counts as one step of the value. With DIVIDER_FLAG_VALUE set the
                // value belongs to the thumb, and dragging the bar leaves it alone.
                dv = div_vertical(d) ? dy : dx;
                may_change = d->drag == 1 && !(d->flags & DIVIDER_FLAG_VALUE);
            }
            // Done once the divider and its neighbours have their new places, since push_clear
            // compares positions.
            for (int i = 0; i < 2; i++)
                if (d->neighbour[i]) push_clear(div_of(d->neighbour[i]));
            push_clear(d);
            // The handler hears of real changes alone: from a start of 30 with a maximum of 35, a
            // distance of 12 stores 35, and moving further causes no more calls.
            if (may_change && win->action_handler) {
                int v = d->start_value + dv;
                if (v < d->min) v = d->min;
                if (v > d->max) v = d->max;
                if (v != d->value) {
                    d->value = v;
                    win->action_handler(win->action_user_data, win, wm);
                }
            }
            wm_regions_recalc(wm);
            wm_window_draw(wm->windows.root_win, wm);
            return 1;
        }
        case WM_EVT_MOUSEBUTTONUP:
            if (evt->key != KEY_MOUSE_LEFT || !d->drag) return 0;
            // The drag ends before the focus moves, so an UNFOCUS event sent to this divider finds
            // nothing left to do.
            d->drag = 0;
            wm_set_focus(d->prev_focus, wm);
            win->color = d->normal_color;
            wm_window_draw(win, wm);
            return 1;
        // Losing the focus in the middle of a drag ends it, or the divider would keep its pressed
        // colour and follow later moves.
        case WM_EVT_UNFOCUS:
            if (!d->drag) return 0;
            d->drag = 0;
            win->color = d->normal_color;
            wm_window_draw(win, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Resizer.

static resizer_data* rs_of(wm_window* win) {
    return (resizer_data*)wm_widget_data(win, resizer_handler, sizeof(resizer_data));
}

void resizer_set_min_size(wm_window* win, int min_xsize, int min_ysize) {
    resizer_data* r = rs_of(win);
    if (!r) return;
    r->min_xsize = min_xsize;
    r->min_ysize = min_ysize;
}

// The owner reads the wanted size here from its action handler. Either pointer may be null, and
// without resizer data neither is written, so callers should preset them.
void resizer_get_size(wm_window* win, int* xsize, int* ysize) {
    resizer_data* r = rs_of(win);
    if (!r) return;
    if (xsize) *xsize = r->xsize;
    if (ysize) *ysize = r->ysize;
}

void resizer_set_flags(wm_window* win, uint32_t flags) {
    resizer_data* r = rs_of(win);
    if (r) r->flags = flags;
}

uint32_t resizer_get_flags(wm_window* win) {
    resizer_data* r = rs_of(win);
    return r ? r->flags : 0;
}

// The height of the button zone at the top, or 0 without flag 2. The drag area below keeps at
// least 1.5 controls: with a control size of 40, a height of 200 gives a zone of 40, 80 gives 20
// and 60 gives none.
static int zone_ysize(wm_window* win, resizer_data* r, window_manager* wm) {
    double cs = wm->metrics.control_size;
    if (!(r->flags & 2) || !(1.5 * cs < win->ysize)) return 0;
    double z = win->ysize - 1.5 * cs;
    return (int)(cs < z ? cs : z);
}

static void rs_end(wm_window* win, resizer_data* r, window_manager* wm) {
    r->drag = 0;
    r->start_xsize = r->xsize;
    r->start_ysize = r->ysize;
    wm_window_draw(win, wm);
}

int resizer_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(resizer_data);
    resizer_data* r = (resizer_data*)win->data;
    if (!r) return wm_widget_no_data(win);
    // Worked out anew for each event, so that drawing and hit tests agree after a resize or a
    // change of flags.
    int z = zone_ysize(win, r, wm);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            return 1;
        case WM_EVT_DRAW: {
            wm_draw_lock(win);
            if (z > 0) {
                wm_color zc = wm_color_mix(wm->theme.color2, 8, win->color, 248);
                if (r->drag)
                    zc = wm_color_blend(zc, wm->theme.pressed_button_color,
                                        wm->theme.pressed_button_color_opacity);
                wm_draw_frect(0, 0, win->xsize, z, zc, wm);
                wm->draw.cur_font_color = wm->theme.color2;
                wm_draw_char('+', (win->xsize - wm_font_char_xsize('+', wm)) / 2,
                             (z - wm_font_char_ysize(wm)) / 2, wm);
            }
            wm_color c = win->color;
            if (r->drag == 1)
                c = wm_color_blend(c, wm->theme.pressed_button_color, wm->theme.pressed_button_color_opacity);
            wm_draw_frect(0, z, win->xsize, win->ysize - z, c, wm);
            wm_draw_updown_marks(win->xsize / 2, z + (win->ysize - z) / 2, wm->theme.color2, 0, wm);
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        }
        case WM_EVT_MOUSEBUTTONDOWN:
            if (evt->key == KEY_MOUSE_LEFT) {
                // Drag 2 is a press on the button zone, 1 a size drag. With no zone z is 0, so a
                // press inside the window starts a size drag.
                r->drag = (evt->y - win->screen_y) < z ? 2 : 1;
                r->prev_focus = wm->windows.prev_focus_win;
                r->press_x = evt->x;
                r->press_y = evt->y;
                r->start_xsize = r->xsize = win->xsize;
                r->start_ysize = r->ysize = win->ysize;
                wm_window_draw(win, wm);
            }
            return 1;
        case WM_EVT_MOUSEMOVE:
            if (evt->key == KEY_MOUSE_LEFT && r->drag == 1) {
                // The wanted width grows as the pointer goes left: a press at 300 moved to 280
                // asks for 20 more. Height grows upwards, or downwards with flag 1.
                r->xsize = r->start_xsize + (r->press_x - evt->x);
                if (r->flags & 1)
                    r->ysize = r->start_ysize + (evt->y - r->press_y);
                else
                    r->ysize = r->start_ysize + (r->press_y - evt->y);
                if (r->xsize < r->min_xsize) r->xsize = r->min_xsize;
                if (r->ysize < r->min_ysize) r->ysize = r->min_ysize;
                if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
            }
            return 1;
        case WM_EVT_MOUSEBUTTONUP:
            if (evt->key == KEY_MOUSE_LEFT && r->drag) {
                int rx = evt->x - win->screen_x, ry = evt->y - win->screen_y;
                // A click counts when the release is still inside the zone; sliding off before
                // letting go cancels it.
                if (r->drag == 2 && rx >= 0 && rx < win->xsize && ry >= 0 && ry < z && r->click_handler)
                    r->click_handler(r->click_user_data, win, wm);
                wm_set_focus(r->prev_focus, wm);
                rs_end(win, r, wm);
            }
            return 1;
        case WM_EVT_UNFOCUS:
            if (!r->drag) return 0;
            rs_end(win, r, wm);
            return 1;
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Row layout.

void row_layout_init(row_layout* row, window_manager* wm) {
    if (!row) return;
    row->y = 0;
    row->count = 0;
    row->wins = nullptr;
    row->wm = wm;
}

int row_layout_add(row_layout* row, wm_window* win) {
    if (!row || !win) return 0;
    // Grows with eight pointers to spare: the first add asks for room for nine windows. If that
    // fails, the row keeps its array and windows and the caller gets 3.
    size_t need = (size_t)(row->count + 1) * sizeof(wm_window*);
    if (smem_get_size(row->wins) < need) {
        wm_window** a = (wm_window**)smem_resize(row->wins, need + 8 * sizeof(wm_window*));
        if (!a) return 3;
        row->wins = a;
    }
    row->wins[row->count++] = win;
    return 0;
}

// Places the collected windows as one row and prepares the next: y moves down by the tallest
// visible window and a spacing, the count returns to 0 and the array is kept for reuse. Hidden
// windows take no share and no height.
void row_layout_place(row_layout* row, int mode) {
    if (!row || !row->wins || row->count <= 0) return;
    window_manager* wm = row->wm;
    int n = 0, t = 0;
    for (int i = 0; i < row->count; i++) {
        wm_window* w = row->wins[i];
        if (w->flags & WIN_FLAG_HIDDEN) continue;
        n++;
        if (w->ysize > t) t = w->ysize;
    }
    if (n > 0) {
        // Mode 3, in the low three bits, shares the width equally among the visible windows; other
        // modes just move y.
        if ((mode & 7) == 3) {
            int k = 0;
            for (int i = 0; i < row->count; i++) {
                wm_window* w = row->wins[i];
                if (w->flags & WIN_FLAG_HIDDEN) continue;
                w->y = (int16_t)row->y;
                // Shares are percentages rounded down: three windows run from 0 to 33, 33 to 66
                // and 66 to 100. Those before the last stop half a spacing short to leave a gap;
                // the last ends at exactly 100.
                wm_window_set_controllers(w, 0, WCTL_PERCENT, k * 100 / n, WCTL_END);
                if (k == n - 1)
                    wm_window_set_controllers(w, 2, WCTL_PERCENT, 100, WCTL_END);
                else
                    wm_window_set_controllers(w, 2, WCTL_PERCENT, (k + 1) * 100 / n, WCTL_SUB,
                                              wm ? wm->metrics.half_spacing : 0, WCTL_END);
                k++;
            }
        }
        row->y += t + (wm ? wm->metrics.spacing : 0);
    }
    row->count = 0;
}

// Frees the array of pointers; the windows in it do not belong to the row and stay as they are.
void row_layout_deinit(row_layout* row) {
    if (!row) return;
    row->wins = (wm_window**)smem_free(row->wins);
    row->count = 0;
}
