// Least stand-ins for the parts of the window manager that come later: the
// colour theme, scaling and metrics, fonts, shortcuts, the message dialog,
// the drawing state, the GL lock and the GL device set (which here keeps a
// software screen of the requested size and draws nothing). The software
// framebuffer slots are complete. Each piece is replaced by its own file
// when that part is built.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "wm/wm.h"

// Theme: built-in theme colours and the derived defaults, no profile keys.
static const uint32_t g_theme3[4] = {0x000000, 0x141414, 0xb4b4b4, 0xffffff};  // #rrggbb

static wm_color from_rgb(uint32_t rgb) { return wm_get_color(rgb >> 16, rgb >> 8, rgb); }

static wm_color mix(wm_color a, int wa, wm_color b, int wb) {
    return wm_get_color((wm_red(a) * wa + wm_red(b) * wb) / 256, (wm_green(a) * wa + wm_green(b) * wb) / 256,
                        (wm_blue(a) * wa + wm_blue(b) * wb) / 256);
}

void wm_theme_init(window_manager* wm) {
    if (!wm) return;
    wm->color0 = from_rgb(g_theme3[0]);
    wm->color1 = from_rgb(g_theme3[1]);
    wm->color2 = from_rgb(g_theme3[2]);
    wm->color3 = from_rgb(g_theme3[3]);
    wm->yellow = wm_get_color(255, 255, 0);
    wm->green = wm_get_color(0, 255, 0);
    wm->red = wm_get_color(255, 0, 0);
    wm->blue = wm_get_color(0, 0, 255);
    auto sum = [](wm_color c) { return (int)(wm_red(c) + wm_green(c) + wm_blue(c)); };
    wm->light_text = sum(wm->color3) >= sum(wm->color0);
    wm->background_darkness = (765 - sum(wm->color1)) / 3;
    wm->header_color = wm->color2;
    wm->alternative_color = (765 - sum(wm->color1)) >= 192 ? wm->yellow : mix(wm->color3, 140, wm->yellow, 116);
    wm->dialog_color = wm->color1;
    wm->decorator_color = wm->color1;
    wm->decorator_border = wm->color2;
    wm->button_color = mix(wm->color3, 12, wm->color1, 244);
    wm->pressed_button_color = wm->color3;
    wm->pressed_button_color_opacity = 40;
    wm->menu_color = wm->color1;
    wm->selection_color = mix(wm->green, 145, wm_get_color(255, 255, 255), 111);
    wm->text_background = wm->color1;
    wm->list_background = wm->color1;
    wm->scroll_color = wm->button_color;
    wm->scroll_background_color = wm->color1;
    wm->scroll_pressed_color = wm->green;
    wm->scroll_opacity = 64;
}

void wm_scale_setup(window_manager* wm) {
    if (!wm) return;
    wm->font_zoom = 256;
}

// Metrics with estimated text sizes (8 and 12 pixel fonts, 6 pixels a glyph).
void wm_metrics_init(window_manager* wm) {
    if (!wm) return;
    float ppi = (float)wm->screen_ppi, scale = wm->screen_scale;
    int h1 = 12 * wm->font_zoom / 256;
    int hs = 8 * wm->font_zoom / 256;
    auto max = [](int a, int b) { return a > b ? a : b; };
    wm->control_size = max(h1 < 17 ? 18 : h1 + 2, (int)(ppi * 0.245f * scale));
    wm->spacing = wm->screen_ppi < 3 ? 1 : (wm->screen_ppi * 256 / 100 + 250) / 256;
    wm->half_spacing = max(wm->spacing / 2, 1);
    wm->border_size = max((int)(ppi * 0.07f * scale) / (wm->control_type == 1 ? 2 : 1), 4);
    wm->title_ysize = max(h1 + 2 * wm->half_spacing, (int)(ppi * 0.175f * scale));
    wm->small_button_size = max(6 + 2 * wm->half_spacing, (int)(wm->control_size * 0.8f * scale));
    wm->button_xsize = max(2 * wm->control_size, 11 * 6);
    wm->button_ysize = max(2 * h1, (int)(ppi * 0.265f * scale));
    wm->dialog_xsize = (int)(wm->button_xsize * 4.5f);
    wm->dialog_ysize = wm->dialog_xsize * 11 / 16;
    wm->large_dialog_xsize = wm->button_xsize * 7;
    wm->large_dialog_ysize = wm->large_dialog_xsize * 11 / 16;
    wm->list_item_ysize = max(h1, (int)(ppi * 0.14f * scale));
    wm->text_line_ysize = max(h1 + 2 * wm->half_spacing, (int)(ppi * 0.19f * scale));
    wm->item_ysize_a = max(2 * (wm->half_spacing + hs), (int)(ppi * 0.2f * scale));
    wm->item_ysize_b = wm->item_ysize_a;
    wm->item_ysize_c = wm->item_ysize_b;
    wm->thin_line = max((int)(2 * ppi * scale / 160 + 0.5f), 2);
    wm->thick_line = max((int)(4 * ppi * scale / 160 + 0.5f), 4);
}

int wm_fonts_init(window_manager* wm) {
    if (!wm) return -1;
    wm->fonts[0].char_ysize = 8;
    wm->fonts[1].char_ysize = 12;
    wm->fonts[2].char_ysize = 8;
    return 0;
}

void wm_fonts_deinit(window_manager* wm) {
    if (!wm) return;
    for (wm_font& f : wm->fonts) f.img = wm_image_remove(f.img);
}

struct wm_shortcuts {
    int32_t sections;
};

wm_shortcuts* shortcuts_new() {
    wm_shortcuts* s = (wm_shortcuts*)smem_alloc(sizeof(wm_shortcuts));
    if (s) s->sections = 0;
    return s;
}

void shortcuts_remove(wm_shortcuts* s, window_manager*) { smem_free(s); }

int wm_gl_lock(window_manager*) { return 0; }
void wm_gl_unlock(window_manager*) {}
void wm_draw_deinit(window_manager*) {}
void dialog_stack_deinit(window_manager*) {}
void fdialog_state_deinit(window_manager*) {}

wm_window* dialog_open(const char* name, const char* text, const char* buttons, uint32_t, window_manager*) {
    slog_printf("%s%s%s\n", name ? name : "", name ? ": " : "", text ? text : "");
    return nullptr;
}

// GL device set: a software screen of the requested size, nothing drawn.
void device_event_handler(window_manager* wm) { nowin_device_event_handler(wm); }

int device_start(const char* name, int xsize, int ysize, window_manager* wm) {
    if (!wm) return 1;
    if (xsize <= 0 || ysize <= 0) {
        xsize = 320;
        ysize = 240;
    }
    return wm_device_soft_screen_start(xsize, ysize, wm);
}

void device_end(window_manager* wm) {
    if (wm) wm_device_soft_screen_end(wm);
}

void device_draw_line(int, int, int, int, wm_color, window_manager*) {}
void device_draw_frect(int, int, int, int, wm_color, window_manager*) {}
void device_draw_image(int, int, int, int, int, int, wm_image*, window_manager*) {}

void device_screen_lock(wm_window*, window_manager* wm) {
    if (!wm) return;
    wm->screen_lock_counter++;
    wm->screen_is_locked = 1;
}

void device_screen_unlock(wm_window*, window_manager* wm) {
    if (!wm) return;
    if (wm->screen_lock_counter > 0) wm->screen_lock_counter--;
    wm->screen_is_locked = wm->screen_lock_counter > 0;
}

void device_vsync(int, window_manager*) {}

void device_redraw_framebuffer(window_manager* wm) { nowin_device_redraw_framebuffer(wm); }

void device_reserved_slot(window_manager*) {}

// Software-framebuffer slots: screen coordinates, clipped by the caller; the
// bounds test only keeps a wrong caller from writing outside the screen.
static inline bool fb_ready(window_manager* wm) { return wm && wm->fb && wm->screen_is_locked == 1; }

static inline void fb_set(window_manager* wm, int x, int y, wm_color c) {
    if (x < 0 || y < 0 || x >= wm->fb_xsize || y >= wm->fb_ysize) return;
    wm->fb[wm->fb_offset + y * wm->fb_ypitch + x * wm->fb_xpitch] = c;
}

void fb_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm) {
    if (!fb_ready(wm)) return;
    fb_set(wm, x1, y1, color);
    fb_set(wm, x2, y2, color);
    int dx = x2 - x1, dy = y2 - y1;
    int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    int a = dx ? adx + 1 : 0, b = dy ? ady + 1 : 0;
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    if (b < a) {
        int step = (int)(((int64_t)b << 19) / a);
        int acc = 0, y = y1;
        for (int i = 0; i < a; i++) {
            fb_set(wm, x1 + i * sx, y, color);
            int old = acc >> 19;
            acc += step;
            if ((acc >> 19) != old) y += sy;
        }
    } else if (dx != 0 || dy != 0) {
        int n = ady + 1;
        int step = (int)(((int64_t)a << 19) / n);
        int acc = 0, x = x1;
        for (int i = 0; i < n; i++) {
            fb_set(wm, x, y1 + i * sy, color);
            int old = acc >> 19;
            acc += step;
            if ((acc >> 19) != old) x += sx;
        }
    }
}

void fb_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm) {
    if (!fb_ready(wm)) return;
    if (x < 0) { xsize += x; x = 0; }
    if (y < 0) { ysize += y; y = 0; }
    if (x + xsize > wm->fb_xsize) xsize = wm->fb_xsize - x;
    if (y + ysize > wm->fb_ysize) ysize = wm->fb_ysize - y;
    for (int j = 0; j < ysize; j++) {
        wm_color* p = wm->fb + wm->fb_offset + (y + j) * wm->fb_ypitch + x * wm->fb_xpitch;
        for (int i = 0; i < xsize; i++, p += wm->fb_xpitch) *p = color;
    }
}

void fb_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                   window_manager* wm) {
    if (!fb_ready(wm) || !img || !img->data || img->pixel_size != 4) return;
    const wm_color* src = (const wm_color*)img->data;
    for (int j = 0; j < ysize; j++) {
        int sy = source_y + j;
        if (sy < 0 || sy >= img->ysize) continue;
        for (int i = 0; i < xsize; i++) {
            int sx = source_x + i;
            if (sx < 0 || sx >= img->xsize) continue;
            fb_set(wm, x + i, y + j, src[sy * img->xsize + sx]);
        }
    }
}
