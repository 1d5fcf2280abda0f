// The colour theme dialog: a grid of the built-in themes and red, green and
// blue sliders for the four base colours; the choice goes to the profile and
// takes effect at the next start.
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Lets the user pick a theme from a grid of cells or edit its base colours, and stores the choice
// in the profile. The handler builds the controls once, then turns keys and pointer events into
// selections. A selection is written straight to wm->theme.builtin_theme, which serves as the live
// choice while the dialog is open, and the sliders are reloaded from it; moving a slider switches
// to custom colours instead. OK saves and requests the close; every close request ends in
// td_close, which puts the old theme number back unless OK was pressed. This table maps cells, row
// by row, to theme numbers, dark themes first.
const uint8_t theme_grid_order[24] = {0,  2, 11, 5,  9,  10, 12, 3,  17, 18, 4, 19,
                                      23, 1, 6,  14, 15, 7,  16, 20, 21, 24, 8, 22};

struct theme_dialog_data {
    wm_window* win;
    int32_t columns, rows;
    int32_t theme_at_open;
    // Index is colour x 3 + component, so the green of colour 2 is at 7. An entry is null when its
    // window could not be made.
    wm_window* sliders[12];
    // 1 while the sliders stand for the user's own colours rather than the built-in theme;
    // td_apply chooses what to store by it.
    uint8_t custom;
    // Set by a slider edit or by leaving custom colours. A new theme number alone does not set it;
    // td_close finds that by comparing with theme_at_open.
    uint8_t changed;
    wm_window* ok;
    wm_window* cancel;
    uint8_t applied;  // OK pressed: the close keeps the choice
};

// The size must match the answer to WM_EVT_GETDATASIZE. Callers check the result for null.
static theme_dialog_data* td_of(wm_window* win) {
    return (theme_dialog_data*)wm_widget_data(win, theme_dialog_handler, sizeof(theme_dialog_data));
}

// The grid cell of a theme: 24 (none) for theme 13 and numbers above 24.
static int cell_of(int theme) {
    for (int i = 0; i < 24; i++)
        if (theme_grid_order[i] == theme) return i;
    return 24;
}

// The same keys that wm_theme_init reads for the base colours.
static const char* const g_color_keys[4] = {"c_0", "c_1", "c_2", "c_3"};

// Loads the sliders from the built-in theme and, in custom mode, from the profile keys that are
// set. Unsaved slider positions are overwritten, so custom must have its final value before the
// call.
static void td_update(theme_dialog_data* d, window_manager* wm) {
    for (int k = 0; k < 4; k++) {
        wm_color c = wm->theme.builtin_theme >= 0 && wm->theme.builtin_theme <= 24
                         ? theme_builtin_color(wm->theme.builtin_theme, k)
                         : 0;
        if (d->custom == 1) {
            const char* v = sprofile_get_str_value(g_color_keys[k], nullptr, nullptr);
            if (v) c = wm_color_from_string(v);
        }
        scrollbar_set_value(d->sliders[k * 3], (int)wm_red(c));
        scrollbar_set_value(d->sliders[k * 3 + 1], (int)wm_green(c));
        scrollbar_set_value(d->sliders[k * 3 + 2], (int)wm_blue(c));
    }
}

static wm_color slider_color(theme_dialog_data* d, int k) {
    return wm_get_color((uint32_t)scrollbar_get_value(d->sliders[k * 3]),
                        (uint32_t)scrollbar_get_value(d->sliders[k * 3 + 1]),
                        (uint32_t)scrollbar_get_value(d->sliders[k * 3 + 2]));
}

// Action of all twelve sliders; user_data is the dialog window, not the slider. The redraw brings
// the colour samples up to date.
static int td_edited(void* user_data, wm_window*, window_manager* wm) {
    theme_dialog_data* d = td_of((wm_window*)user_data);
    if (!d) return 0;
    d->custom = 1;
    d->changed = 1;
    wm_window_draw(d->win, wm);
    return 0;
}

static void td_select(theme_dialog_data* d, int theme, window_manager* wm) {
    // Leaving custom colours must be recorded: if the dialog opened on theme 3 with custom colours
    // and cell 3 is picked, the theme number equals theme_at_open and only changed shows that
    // something differs.
    if (d->custom == 1) {
        d->custom = 0;
        d->changed = 1;
    }
    wm->theme.builtin_theme = theme;
    td_update(d, wm);
    wm_window_draw(d->win, wm);
}

// Runs for the OK button and for Enter, both passing the dialog window as user_data.
static int td_apply(void* user_data, wm_window*, window_manager* wm) {
    theme_dialog_data* d = td_of((wm_window*)user_data);
    if (!d) return 0;
    sprofile_set_int_value("builtin_theme", wm->theme.builtin_theme, nullptr);
    if (d->custom == 1) {
        sprofile_set_int_value("theme", 1, nullptr);
        for (int k = 0; k < 4; k++) {
            wm_color c = slider_color(d, k);
            char buf[16];
            snprintf(buf, sizeof(buf), "#%02x%02x%02x", wm_red(c), wm_green(c), wm_blue(c));
            sprofile_set_str_value(g_color_keys[k], buf, nullptr);
        }
    } else {
        // Removing the key is enough to return to the built-in colours: wm_theme_init skips c_0 to
        // c_3 without it, even if they are still stored.
        sprofile_remove_key("theme", nullptr);
    }
    sprofile_save(nullptr);
    // Must be set before the close request, because td_close reads it to decide whether to keep
    // the theme number.
    d->applied = 1;
    wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

static int td_cancel(void* user_data, wm_window*, window_manager* wm) {
    theme_dialog_data* d = td_of((wm_window*)user_data);
    if (d) wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

// Reads what it needs from d before the window goes, since d is that window's data and must not be
// used after the removal.
static void td_close(theme_dialog_data* d, window_manager* wm) {
    bool applied = d->applied;
    // A restart is offered only after OK, and only if the theme number or the custom state differs
    // from the opening.
    bool ask = applied && !(wm->theme.builtin_theme == d->theme_at_open && d->changed == 0);
    if (!applied) wm->theme.builtin_theme = d->theme_at_open;
    wm_window* dec = wm->prefs.theme_dialog_window;
    wm_window_remove(dec ? dec : d->win, wm);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
    // The question comes after the dialog is gone and the screen redrawn. Any answer but 0 leaves
    // the saved choice for the next start.
    if (ask && dialog_run(nullptr, wm_ui_string(95), wm_ui_string(3), wm) == 0) {
        wm->restart_request = 1;
        wm->exit_request = 1;
    }
}

static void td_build(wm_window* win, theme_dialog_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    d->theme_at_open = wm->theme.builtin_theme;
    d->columns = 6;
    d->rows = 4;
    int sp = wm->metrics.spacing, hs = wm->metrics.half_spacing, H = wm->metrics.item_ysize_b;
    const int texts[3] = {131, 132, 133};
    for (int k = 0; k < 4; k++) {
        int L = 25 * (k + 1);
        for (int c = 0; c < 3; c++) {
            // The style travels through wm->args, so it is set before the window is created.
            wm->args.scrollbar_flags = 4;  // slider style
            wm_window* s = wm_window_new("Theme color ctl", 0, 0, 1, H, wm->theme.scroll_color, win,
                                         scrollbar_handler, wm);
            d->sliders[k * 3 + c] = s;
            if (!s) continue;
            scrollbar_set_text(s, wm_ui_string(texts[c]));
            scrollbar_set_params(s, 0, 255, 1, 1);
            scrollbar_set_normal_value(s, 255);
            wm_window_set_action(s, td_edited, win, wm);
            // Each colour takes a quarter of the width: the slider of colour 0 runs from 5% to
            // 25%, and td_draw fills the space to its left with the colour sample. The limits keep
            // the outer edges at least one spacing from the window's sides.
            wm_window_set_controllers(s, 0, WCTL_PERCENT, L - 20, WCTL_MAX, sp);
            wm_window_set_controllers(s, 2, WCTL_PERCENT, L, WCTL_MIN, WCTL_PERCENT, 100, WCTL_SUB, sp);
            // Distance of this row's top from the window's bottom. With H 20, half spacing 4,
            // spacing 8 and buttons 30 high, the rows start 114, 90 and 66 up; the last ends at
            // 46, one spacing above the buttons, whose top is at 38.
            int from_bottom = wm->metrics.button_ysize + 2 * sp + 3 * H + 2 * hs - c * (H + hs);
            wm_window_set_controllers(s, 1, WCTL_PERCENT, 100, WCTL_SUB, from_bottom);
            wm_window_set_controllers(s, 3, WCTL_PERCENT, 100, WCTL_SUB, from_bottom - H);
        }
    }
    // A default of -1 stands for a missing key. This has to precede td_update, which reads the
    // profile only in custom mode.
    d->custom = sprofile_get_int_value("theme", -1, nullptr) != -1 ? 1 : 0;
    d->changed = 0;
    td_update(d, wm);
    wm_window** buttons[2] = {&d->ok, &d->cancel};
    const int names[2] = {0, 2};
    wm_action_handler actions[2] = {td_apply, td_cancel};
    for (int i = 0; i < 2; i++) {
        int x = sp + i * (wm->metrics.button_xsize + hs);
        wm_window* b =
            wm_window_new(wm_ui_string(names[i]), x, 0, wm->metrics.button_xsize, wm->metrics.button_ysize,
                          wm->theme.button_color, win, button_handler, wm);
        *buttons[i] = b;
        if (!b) continue;
        button_set_text(b, wm_ui_string(names[i]));
        wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize + sp);
        wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(b, actions[i], win, wm);
    }
}

// Cell geometry: the grid spans spacing .. width - spacing and spacing ..
// the red slider of colour 0 - spacing.
struct grid {
    float M, R;
    int sp, right, bottom;
};
static grid td_grid(theme_dialog_data* d, window_manager* wm) {
    grid g;
    g.sp = wm->metrics.spacing;
    // The grid ends above the first slider, or at the window's bottom when that slider is missing.
    int ry = d->sliders[0] ? d->sliders[0]->y : d->win->ysize;
    g.M = (float)(d->win->xsize - 2 * g.sp) / 6.0f;
    g.R = (float)(ry - 2 * g.sp) / 4.0f;
    g.right = d->win->xsize - g.sp;
    g.bottom = ry - g.sp;
    return g;
}
// Positions come from the float size each time, so rounding does not add up across the grid. With
// spacing 10 and M 97.5, column 0 is x 10, width 96, and column 1 is x 107, width 97: one pixel
// stays free between them.
static void cell_rect(const grid& g, int i, int j, int* x, int* y, int* w, int* h) {
    float fx = (float)g.sp + (float)j * g.M;
    float fy = (float)g.sp + (float)i * g.R;
    *x = (int)fx;
    *y = (int)fy;
    // The fraction of the start widens the cell so neighbours meet.
    *w = (int)(g.M + (fx - (float)*x)) - 1;
    *h = (int)(g.R + (fy - (float)*y)) - 1;
    // The last column and row run exactly to the grid's edge, taking up what rounding left over.
    if (j == 5) *w = g.right - *x;
    if (i == 3) *h = g.bottom - *y;
}

static void td_draw(wm_window* win, theme_dialog_data* d, window_manager* wm) {
    wm_draw_lock(win);
    wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
    grid g = td_grid(d, wm);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 6; j++) {
            int x, y, w, h;
            cell_rect(g, i, j, &x, &y, &w, &h);
            int theme = theme_grid_order[i * 6 + j];
            int sw = w / 4;
            for (int s = 0; s < 4; s++) {
                int sx = x + s * sw;
                // The last stripe takes the remainder: a width of 97 splits into 24, 24, 24 and
                // 25.
                int ww = s == 3 ? w - 3 * sw : sw;
                wm_draw_frect(sx, y, ww, h, theme_builtin_color(theme, s), wm);
            }
            wm_draw_vgradient(x, y, w, h / 2, wm->theme.color3, 100, 0, wm);
            wm_draw_vgradient(x, y + h / 2, w, h - h / 2, win->color, 0, 100, wm);
            wm->draw.cur_opacity = 128;
            wm_draw_frame(x, y, w, h, win->color, wm);
            // The opacity is shared drawing state; left at 128, it would make the next cells half
            // transparent.
            wm->draw.cur_opacity = 255;
            if (theme == wm->theme.builtin_theme) {
                int t = wm->metrics.thin_line, len = wm->metrics.thick_line;
                wm->draw.cur_opacity = 128;
                // A half-opaque copy one pixel further in, in colour 0, sets the colour 3 corners
                // off from the cell beneath.
                wm_draw_corners(x + t + 1, y + t + 1, w - 2 * (t + 1), h - 2 * (t + 1), t, len,
                                wm->theme.color0, wm);
                wm->draw.cur_opacity = 255;
                wm_draw_corners(x + t, y + t, w - 2 * t, h - 2 * t, t, len, wm->theme.color3, wm);
            }
        }
    int B = wm->metrics.item_ysize_b;
    int prev_right = 0;
    for (int k = 0; k < 4; k++) {
        wm_window* r = d->sliders[k * 3];
        if (!r) continue;
        // The sample fills the gap between the previous colour's slider and this one, over the
        // height of all three slider rows.
        int x = k == 0 ? wm->metrics.spacing : prev_right + wm->metrics.spacing;
        wm_draw_frect(x, r->y, r->x - x, 3 * B + 2 * wm->metrics.half_spacing, slider_color(d, k), wm);
        prev_right = r->x + r->xsize;
    }
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

// Selects the cell under a press or a drag with the left button held. Event positions are screen
// ones, so the window's origin is taken off first. The return is 1 even when no cell is hit.
static int td_pointer(wm_event* evt, theme_dialog_data* d, window_manager* wm) {
    bool press = evt->type == WM_EVT_MOUSEBUTTONDOWN;
    bool drag = evt->type == WM_EVT_MOUSEMOVE && (evt->key & KEY_MOUSE_LEFT);
    if (!press && !drag) return 1;
    grid g = td_grid(d, wm);
    int px = evt->x - d->win->screen_x, py = evt->y - d->win->screen_y;
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 6; j++) {
            int x = (int)((float)g.sp + (float)j * g.M), y = (int)((float)g.sp + (float)i * g.R);
            if (px >= x && px < x + (int)g.M && py >= y && py < y + (int)g.R) {
                int theme = theme_grid_order[i * 6 + j];
                // Without this test every move of a drag inside one cell would reload the sliders
                // and redraw. In custom mode the marked cell can still be picked, which drops the
                // custom colours.
                if (theme != wm->theme.builtin_theme || d->custom) td_select(d, theme, wm);
                return 1;
            }
        }
    return 1;
}

int theme_dialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before td_of, because the size is asked for to provide the data.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(theme_dialog_data);
    theme_dialog_data* d = td_of(win);
    if (!d) {
        slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
        return 0;
    }
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            td_build(win, d, wm);
            return 1;
        case WM_EVT_DRAW:
            td_draw(win, d, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            // Clearing the pointer lets theme_dialog_open open the dialog again.
            wm->prefs.theme_dialog_window = nullptr;
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_CLOSEREQUEST:
            td_close(d, wm);
            return 1;
        case WM_EVT_BUTTONDOWN: {
            int k = (int)evt->key;
            if (k == KEY_ENTER) {
                td_apply(win, nullptr, wm);
                return 1;
            }
            if (k == KEY_ESCAPE) {
                // applied is still 0 here, so td_close restores the theme number from the opening.
                wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
                return 1;
            }
            int delta = k == KEY_UP ? -6 : k == KEY_DOWN ? 6 : k == KEY_LEFT ? -1 : k == KEY_RIGHT ? 1 : 0;
            if (!delta) return 0;
            int cur = cell_of(wm->theme.builtin_theme);
            // Left and Right run on across row ends: Right from cell 5 goes to cell 6. A theme
            // without a cell counts as cell 24, so Left leads to 23 and Up to 18, while Right and
            // Down fall outside and do nothing.
            int next = cur + delta;
            if (next != cur && next >= 0 && next <= 23) td_select(d, theme_grid_order[next], wm);
            return 1;
        }
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEBUTTONUP:
        case WM_EVT_MOUSEMOVE:
            return td_pointer(evt, d, wm);
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Does nothing while the dialog is already open, so at most one exists at a time.
void theme_dialog_open(window_manager* wm) {
    if (!wm || wm->prefs.theme_dialog_window) return;
    wm->prefs.theme_dialog_window =
        prefs_dialog_window_open(wm_ui_string(89), theme_dialog_handler, nullptr, wm);
}
