// The interface scale dialog: the screen's pixels per inch, the button and
// font scales (or automatic values) with a live preview of one inch and a
// sample button; the values act at the next start of the window manager.
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Runs a settings dialog whose state is one ui_scale_data block kept with its window. us_build
// takes the values from the running screen and creates the widgets. A slider move or the automatic
// toggle changes a value, and us_update then recomputes the limits and pushes them into the
// sliders before the redraw. us_layout measures the preview for both us_draw and
// ui_scale_dialog_preview, so the two agree on the rectangles. us_ok writes the profile if
// something changed; OK, Cancel and Escape all end in WM_EVT_CLOSEREQUEST. Scales are in 256ths,
// so 256 means 1.0.
struct ui_scale_data {
    wm_window* win;
    wm_window* ok;
    wm_window* cancel;
    wm_window* auto_button;
    wm_window* ppi_slider;
    wm_window* scale_slider;
    wm_window* fscale_slider;
    int32_t preview_y;
    // Exactly 0 or 1, because us_auto_toggle flips it as 1 - automatic.
    uint8_t automatic;
    // Counted in real pixels: us_build multiplies the screen's PPI by its zoom, and the preview
    // code divides the zoom out again.
    int32_t ppi;
    int32_t scale, font_scale;
    uint8_t changed;
    int32_t max[3];  // the sliders' ends: what the window holds, at most 600, 1024, 1024
};

// In the order PPI, scale, font scale, which the arrays in us_limits, us_update and us_build
// share.
static const int g_slider_end[3] = {600, 1024, 1024};
// The PPI stored is at least this: the PPI slider starts there.
static const int g_ppi_least = 10;

// The window the dialogs are laid out in.
static void desktop_size(window_manager* wm, int* w, int* h) {
    *w = wm->screen.desktop_xsize > 0 ? wm->screen.desktop_xsize : wm->screen.screen_xsize;
    *h = wm->screen.desktop_ysize > 0 ? wm->screen.desktop_ysize : wm->screen.screen_ysize;
}

// Each slider ends at the largest value whose interface still fits the
// window with the other two values as they are (never below the value it
// holds, so it can show it).
static void us_limits(ui_scale_data* d, window_manager* wm) {
    int w, h;
    desktop_size(wm, &w, &h);
    // i selects the value being searched while the other two stay fixed, so moving one slider can
    // shift the ends of the others.
    int v[3] = {d->ppi, d->scale, d->font_scale};
    for (int i = 0; i < 3; i++) {
        int m = wm_interface_max(i, v[0], v[1], v[2], 10, g_slider_end[i], w, h, wm);
        d->max[i] = m > v[i] ? m : v[i];
        // At 300 PPI with a fit of 240 the line above keeps 300 as the end; the table's end is
        // applied after that.
        if (d->max[i] > g_slider_end[i]) d->max[i] = g_slider_end[i];
    }
}

static bool us_limited(const ui_scale_data* d) {
    for (int i = 0; i < 3; i++)
        if (d->max[i] < g_slider_end[i]) return true;
    return false;
}

// The result is a format string that takes the width and then the height, so a translation must
// keep two %d in that order.
static const char* limit_note() {
    const char* lang = slocale_get_lang();
    if (lang && strstr(lang, "ru_")) return "Ползунки ограничены размером окна %d x %d";
    return "The sliders end at what fits this %d x %d window";
}

static ui_scale_data* us_of(wm_window* win) {
    return (ui_scale_data*)wm_widget_data(win, ui_scale_dialog_handler, sizeof(ui_scale_data));
}

// Call this after a change to ppi, scale, font_scale or automatic. The limits come first because
// the slider ranges are read from max.
static void us_update(ui_scale_data* d, window_manager* wm) {
    us_limits(d, wm);
    // The slider counts from 10 PPI: 160 sits at position 150, and an end of 600 becomes 590.
    // us_slider adds the 10 back, and us_build gives the slider the same offset.
    scrollbar_set_params(d->ppi_slider, d->ppi > g_ppi_least ? d->ppi - g_ppi_least : 0,
                         d->max[0] - g_ppi_least, 10, 1);
    scrollbar_set_params(d->scale_slider, d->scale, d->max[1], 10, 1);
    scrollbar_set_params(d->fscale_slider, d->font_scale, d->max[2], 10, 1);
    wm_window* s[3] = {d->ppi_slider, d->scale_slider, d->fscale_slider};
    for (wm_window* w : s) {
        if (!w) continue;
        if (d->automatic) {
            w->flags |= WIN_FLAG_HIDDEN;
            wm_window_hide(w);
        } else {
            w->flags &= ~WIN_FLAG_HIDDEN;
            wm_window_show(w);
        }
    }
    char buf[256];
    snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(126), wm_ui_string(d->automatic ? 8 : 9));
    button_set_text(d->auto_button, buf);
}

static int us_auto_toggle(void* user_data, wm_window*, window_manager* wm) {
    ui_scale_data* d = us_of((wm_window*)user_data);
    if (!d) return 0;
    d->automatic = 1 - d->automatic;
    us_update(d, wm);
    // Sliders have just been hidden or shown, so the regions are recomputed before the redraw.
    wm_regions_recalc(wm);
    wm_window_draw(d->win, wm);
    d->changed = 1;
    return 0;
}

static int us_slider(void* user_data, wm_window* s, window_manager* wm) {
    ui_scale_data* d = us_of((wm_window*)user_data);
    if (!d) return 0;
    int v = scrollbar_get_value(s);
    if (s == d->ppi_slider) {
        d->ppi = v + g_ppi_least;
    } else {
        // Positions 0 and 1 both give 1, so neither scale can become zero. us_ok has a higher
        // floor when it saves.
        if (v < 2) v = 1;
        if (s == d->scale_slider)
            d->scale = v;
        else
            d->font_scale = v;
    }
    // The other sliders' ends follow.
    us_update(d, wm);
    wm_window_draw(d->win, wm);
    d->changed = 1;
    return 0;
}

static int us_ok(void* user_data, wm_window*, window_manager* wm) {
    ui_scale_data* d = us_of((wm_window*)user_data);
    if (!d) return 0;
    if (d->changed == 1) {
        if (d->automatic) {
            // Automatic is stored as missing keys, which us_build reads back as 0 through the
            // default it passes.
            sprofile_remove_key("ppi", nullptr);
            sprofile_remove_key("scale", nullptr);
            sprofile_remove_key("fscale", nullptr);
        } else {
            // Each value is saved as at least 10, so a scale slider left at 3 is stored as 10.
            sprofile_set_int_value("ppi", d->ppi <= 10 ? 10 : d->ppi, nullptr);
            sprofile_set_int_value("scale", d->scale <= 10 ? 10 : d->scale, nullptr);
            sprofile_set_int_value("fscale", d->font_scale <= 10 ? 10 : d->font_scale, nullptr);
        }
        sprofile_save(nullptr);
        wm->prefs.prefs_restart_needed = 1;
    }
    // Sent last, since handling the request removes the window that d belongs to.
    wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

static int us_cancel(void* user_data, wm_window*, window_manager* wm) {
    ui_scale_data* d = us_of((wm_window*)user_data);
    if (d) wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

static void us_build(wm_window* win, ui_scale_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    int sp = wm->metrics.spacing;
    wm->args.next_button_options = BUTTON_FLAG_FIT_TEXT;
    d->auto_button = wm_window_new(wm_ui_string(126), sp, sp, 1, wm->metrics.text_line_ysize,
                                   wm->theme.button_color, win, button_handler, wm);
    if (d->auto_button) {
        wm_window_set_controllers(d->auto_button, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(d->auto_button, us_auto_toggle, win, wm);
    }
    const char* names[3] = {"PPI", "Scale", "Font scale"};
    wm_window** slots[3] = {&d->ppi_slider, &d->scale_slider, &d->fscale_slider};
    int y = 2 * sp + wm->metrics.text_line_ysize;
    for (int i = 0; i < 3; i++) {
        wm->args.scrollbar_flags = 4 | 0x10;  // slider style, the name never cut
        wm_window* s = wm_window_new(names[i], sp, y, 1, wm->metrics.item_ysize_b, wm->theme.button_color,
                                     win, scrollbar_handler, wm);
        *slots[i] = s;
        if (s) {
            scrollbar_set_text(s, wm_ui_string(127 + i));
            if (i == 0) scrollbar_set_offset(s, g_ppi_least);
            wm_window_set_controllers(s, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
            wm_window_set_action(s, us_slider, win, wm);
        }
        // The gap goes between sliders, not after the third. With spacing 4, a text line of 20 and
        // items of 30, y runs 28, 62, 96, 126 and preview_y becomes 130.
        y += wm->metrics.item_ysize_b + (i < 2 ? sp : 0);
    }
    d->preview_y = y + sp;
    // The start values are those in use now, not those in the profile. A screen scale of 1.5
    // becomes 384.
    d->ppi = wm->screen.screen_ppi * wm->screen.screen_zoom;
    d->scale = (int)(wm->screen.screen_scale * 256.0f);
    d->font_scale = (int)(wm->screen.screen_font_scale * 256.0f);
    d->automatic =
        sprofile_get_int_value("ppi", 0, nullptr) == 0 && sprofile_get_int_value("scale", 0, nullptr) == 0;
    us_update(d, wm);
    // Opening the dialog is not a change, so pressing OK at once leaves the profile alone.
    d->changed = 0;
    wm_window** buttons[2] = {&d->ok, &d->cancel};
    const int texts[2] = {0, 2};
    wm_action_handler actions[2] = {us_ok, us_cancel};
    for (int i = 0; i < 2; i++) {
        int x = sp + i * (wm->metrics.button_xsize + 1);
        wm->args.next_button_options = BUTTON_FLAG_FIT_TEXT;
        wm_window* b =
            wm_window_new(wm_ui_string(texts[i]), x, 0, wm->metrics.button_xsize, wm->metrics.button_ysize,
                          wm->theme.button_color, win, button_handler, wm);
        *buttons[i] = b;
        if (!b) continue;
        button_set_text(b, wm_ui_string(texts[i]));
        // The vertical place depends on the window's height, not on the 0 passed at creation, and
        // us_layout takes the resulting ok->y as the lower bound of the preview.
        wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize + sp);
        wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(b, actions[i], win, wm);
    }
}

// The sample button at the size the dialog's values would give: its text
// scale against the current fonts, its width and height.
static void sample_button(ui_scale_data* d, int* text_scale, int* bw, int* bh, window_manager* wm) {
    int zoom = wm->screen.screen_zoom;
    // Drawing coordinates are already zoomed: 320 PPI at zoom 2 is 160 units per inch.
    int g = zoom >= 2 ? d->ppi / zoom : d->ppi;
    // The text measuring below depends on cur_font_scale, so the sample's scale is put in for the
    // calls and the caller's value restored at the end.
    int saved = wm->draw.cur_font_scale;
    wm->draw.cur_font_scale =
        wm_scale_for_ppi(g, zoom, (float)d->scale / 256.0f, (float)d->font_scale / 256.0f) * 256 /
        (wm->font.font_zoom > 0 ? wm->font.font_zoom : 256);
    *text_scale = wm->draw.cur_font_scale;
    const char* text = wm_ui_string(130);
    int tlh = wm_font_char_ysize(wm);
    *bh = (int)((float)g * 0.19f * (float)d->scale / 256.0f);
    // At 160 units per inch and scale 256 the height is 160 * 0.19, cut to 30. A tall font raises
    // it to the text height plus 2.
    if (*bh < tlh + 2) *bh = tlh + 2;
    *bw = wm_string_xsize(text, wm) + (int)((float)g * 0.245f * (float)d->scale / 256.0f);
    wm->draw.cur_font_scale = saved;
}

// The preview between the sliders and OK: the hint (drawn smaller, down to
// half size, when it needs more lines than there is room for), the inch bar
// and the sample button (drawn smaller when it would reach OK, its own
// proportions kept, but never lower than a line of text). What has no room
// gives way to the buttons: the hint first, then the sample button, then
// the inch bar; a part left out has an empty rectangle. Needs the window as
// the drawing window.
static void us_layout(wm_window* win, ui_scale_data* d, ui_scale_preview* p, window_manager* wm) {
    memset(p, 0, sizeof(*p));
    int S = wm->metrics.spacing;
    int W = win->xsize - 2 * S;
    int y = d->preview_y;
    int bottom = (d->ok ? d->ok->y : win->ysize) - S;
    int lh = wm_font_char_ysize(wm);
    int f = lh + 2;
    int text_scale, bw, bh;
    sample_button(d, &text_scale, &bw, &bh, wm);
    // The least the sample button is drawn at: its own height, at most a line.
    int least_bh = bh < f ? bh : f;
    p->hint_scale = 256;
    p->button_scale = 256;
    if (us_limited(d)) {
        int w, h;
        desktop_size(wm, &w, &h);
        char note[128];
        snprintf(note, sizeof(note), limit_note(), w, h);
        // The largest hint that leaves the sample button its whole height;
        // else the largest that leaves it a line; else none.
        for (int below : {bh, least_bh}) {
            // Sizes go from 256 down to 128 in steps of 16. The first that fits fills p->hint,
            // which ends this loop and also makes the second pass over below do nothing.
            for (int scale = 256; scale >= 128 && p->hint.x2 <= p->hint.x1; scale -= 16) {
                int32_t nw = 0, nh = 0;
                wm->draw.cur_font_scale = scale;
                wm_draw_text_wrapped(note, S, y, W, &nw, &nh, 1, wm);
                wm->draw.cur_font_scale = 256;
                // With y 100, a hint of 40, spacing 4, a bar of 18 and a button of 30 the sum is
                // 196, so bottom must be 196 or more.
                if (y + nh + S + f + S + below > bottom) continue;
                p->hint = {S, y, S + (nw < W ? nw : W), y + nh};
                p->hint_scale = scale;
            }
        }
        if (p->hint.y2 > p->hint.y1) y = p->hint.y2 + S;
    }
    if (y + f > bottom) return;
    int zoom = wm->screen.screen_zoom;
    int g = zoom >= 2 ? d->ppi / zoom : d->ppi;
    int gw = g < W ? g : W;
    p->inch = {(win->xsize - gw) / 2, y, (win->xsize - gw) / 2 + gw, y + f};
    y += f + S;
    int room = bottom - y;
    if (room < least_bh || bh <= 0) return;
    // A height of 40 in a room of 30 gives 192, which turns a button of 100 x 40 into 75 x 30. The
    // width test that follows can lower the scale further, so the result meets both limits.
    if (bh > room) p->button_scale = room * 256 / bh;
    if (bw * p->button_scale / 256 > W) p->button_scale = W * 256 / (bw > 0 ? bw : 1);
    if (p->button_scale < 1) p->button_scale = 1;
    bw = bw * p->button_scale / 256;
    bh = bh * p->button_scale / 256;
    p->button = {(win->xsize - bw) / 2, y, (win->xsize - bw) / 2 + bw, y + bh};
}

// Gives the rectangles us_draw would use without painting. The drawing window is swapped for the
// measuring and put back; -1 means there is no data or no output struct.
int ui_scale_dialog_preview(wm_window* win, ui_scale_preview* out) {
    ui_scale_data* d = us_of(win);
    if (!d || !out) return -1;
    window_manager* wm = win->wm;
    wm_window* saved = wm->draw.cur_window;
    wm->draw.cur_window = win;
    us_layout(win, d, out, wm);
    wm->draw.cur_window = saved;
    return 0;
}

static void us_draw(wm_window* win, ui_scale_data* d, window_manager* wm) {
    wm_draw_lock(win);
    wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
    // In automatic mode the sliders are hidden and the values are not the user's choice, so just
    // the background is painted.
    if (!d->automatic) {
        ui_scale_preview p;
        us_layout(win, d, &p, wm);
        int lh = wm_font_char_ysize(wm);
        if (p.hint.x2 > p.hint.x1) {
            int w, h;
            desktop_size(wm, &w, &h);
            char note[128];
            // Must build the same text as us_layout does, or the measured rectangle no longer
            // matches what is drawn.
            snprintf(note, sizeof(note), limit_note(), w, h);
            wm->draw.cur_font_color = wm->theme.color2;
            wm->draw.cur_font_scale = p.hint_scale;
            wm_draw_text_wrapped(note, p.hint.x1, p.hint.y1, win->xsize - 2 * wm->metrics.spacing, nullptr,
                                 nullptr, 0, wm);
            wm->draw.cur_font_scale = 256;
        }
        int f = p.inch.y2 - p.inch.y1;
        if (f > 0) {
            wm_draw_frect(p.inch.x1, p.inch.y1, p.inch.x2 - p.inch.x1, f, wm->theme.color2, wm);
            const char* inch = wm_ui_string(55);
            wm->draw.cur_font_color = win->color;
            wm_draw_string(inch, (win->xsize - wm_string_xsize(inch, wm)) / 2, p.inch.y1 + (f - lh) / 2, wm);
        }
        if (p.button.y2 > p.button.y1) {
            // The sample button at the size these settings would give.
            int text_scale, bw0, bh0;
            sample_button(d, &text_scale, &bw0, &bh0, wm);
            // The text shrinks by the same factor as the rectangle, so the label keeps its
            // proportion to the button. The floor of 1 below keeps a tiny scale from reaching
            // zero.
            wm->draw.cur_font_scale = text_scale * p.button_scale / 256;
            if (wm->draw.cur_font_scale < 1) wm->draw.cur_font_scale = 1;
            const char* text = wm_ui_string(130);
            int tlh = wm_font_char_ysize(wm);
            int tw = wm_string_xsize(text, wm);
            int bx = p.button.x1, y2 = p.button.y1, bw = p.button.x2 - p.button.x1,
                bh = p.button.y2 - p.button.y1;
            wm_draw_frect(bx, y2, bw, bh, wm->theme.button_color, wm);
            // One eighth of color3 over seven eighths of the button colour: channel values of 255
            // and 0 mix to 255 * 32 / 256 = 31.
            wm_color frame =
                wm_get_color((wm_red(wm->theme.color3) * 32 + wm_red(wm->theme.button_color) * 224) / 256,
                             (wm_green(wm->theme.color3) * 32 + wm_green(wm->theme.button_color) * 224) / 256,
                             (wm_blue(wm->theme.color3) * 32 + wm_blue(wm->theme.button_color) * 224) / 256);
            wm_draw_frame(bx, y2, bw - 1, bh - 1, frame, wm);
            wm->draw.cur_font_color = wm->theme.color3;
            wm_draw_string(text, bx + (bw - tw) / 2, y2 + (bh - tlh) / 2, wm);
            wm->draw.cur_font_scale = 256;
        }
    }
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

int ui_scale_dialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the data is looked up, because this event asks how large that data has to
    // be.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(ui_scale_data);
    ui_scale_data* d = us_of(win);
    if (!d) {
        slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
        return 0;
    }
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            us_build(win, d, wm);
            return 1;
        case WM_EVT_DRAW:
            us_draw(win, d, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            wm->prefs.ui_scale_dialog_window = nullptr;
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_CLOSEREQUEST: {
            // The window to remove is the one prefs_dialog_window_open returned; win is the
            // fallback when none is recorded. The root is then redrawn to fill the place left
            // free.
            wm_window* dec = wm->prefs.ui_scale_dialog_window;
            wm_window_remove(dec ? dec : win, wm);
            wm_regions_recalc(wm);
            wm_window_draw(wm->windows.root_win, wm);
            return 1;
        }
        case WM_EVT_BUTTONDOWN:
            if (evt->key == KEY_ESCAPE) {
                wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
                return 1;
            }
            return 0;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEBUTTONUP:
        case WM_EVT_MOUSEMOVE:
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// One dialog at a time: the recorded window makes a second call return at once, until
// WM_EVT_BEFORECLOSE clears it.
void ui_scale_dialog_open(window_manager* wm) {
    if (!wm || wm->prefs.ui_scale_dialog_window) return;
    wm->prefs.ui_scale_dialog_window =
        prefs_dialog_window_open(wm_ui_string(90), ui_scale_dialog_handler, nullptr, wm);
}
