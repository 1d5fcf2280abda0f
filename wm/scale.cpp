// Scaling: the font zoom from pixels per inch and the user's scales, and the
// interface metrics (control, button, dialog and line sizes) derived from
// the PPI, the scale and the built-in fonts.
#include <cstdint>

#include "base/slog.h"
#include "base/sprofile.h"
#include "wm/wm.h"

static int imax(int a, int b) { return a > b ? a : b; }

// Truncation of a product with the PPI or a scale, held inside int: the
// options may hold any numbers.
static int ftoi(float v) {
    const float lim = (float)(1 << 20);
    if (!(v > -lim)) return v != v ? 0 : -(1 << 20);  // also NaN
    return v < lim ? (int)v : (1 << 20);
}

// The font zoom for a PPI already divided into pixels of zoom; fixed_ppi
// and int_scaling are the "fixedppi" and "int_font_scaling" options.
static int font_zoom_for(int p, int fixed_ppi, int int_scaling, float scale, float font_scale) {
    int base;
    if (fixed_ppi != 0 || (int_scaling == 1 && p < 200)) base = 256;
    else base = (int)(((int64_t)p * 256 + 30720) / 160);  // 256 x (p / 160 + 0.75)
    if (scale <= 0) scale = 1.0f;
    if (font_scale <= 0) font_scale = 1.0f;
    int value = ftoi((float)base * scale * font_scale);
    if (int_scaling == 1) value -= value % 256;
    return value < 256 ? 256 : value;
}

void wm_scale_setup(window_manager* wm) {
    if (!wm) return;
    wm->font_zoom = 256;
    int fixed = sprofile_get_int_value("fixedppi", 0, nullptr);
    int int_scaling = sprofile_get_int_value("int_font_scaling", -1, nullptr);
    if (fixed != 0) {
        wm->screen_zoom = wm->screen_ppi / fixed;
        if (wm->screen_zoom < 1) {
            // A zoom of 0 or less would divide by zero further on.
            slog_printf("WM: fixedppi %d gives zoom %d for PPI %d; zoom 1\n", fixed, wm->screen_zoom, wm->screen_ppi);
            wm->screen_zoom = 1;
        }
    }
    int p = wm->screen_zoom != 0 ? wm->screen_ppi / wm->screen_zoom : 0;
    wm->font_zoom = font_zoom_for(p, fixed, int_scaling, wm->screen_scale, wm->screen_font_scale);
}

int wm_scale_for_ppi(int ppi, int zoom, float scale, float font_scale) {
    int fixed = sprofile_get_int_value("fixedppi", 0, nullptr);
    int int_scaling = sprofile_get_int_value("int_font_scaling", -1, nullptr);
    int p = zoom != 0 ? ppi / zoom : 0;
    return font_zoom_for(p, fixed, int_scaling, scale, font_scale);
}

static void control_size(window_manager* wm) {
    int h1 = wm_font_height(1, wm);
    wm->control_size = imax(h1 < 17 ? 18 : h1 + 2, ftoi((float)wm->screen_ppi * 0.245f * wm->screen_scale));
}

void wm_metrics_init(window_manager* wm) {
    if (!wm) return;
    control_size(wm);
    // Too big for the screen: shrink the scale (and the fonts) so that six
    // controls fit across the smaller side.
    for (int pass = 0; pass < 2; pass++) {
        int n = wm->screen_xsize < wm->screen_ysize ? wm->screen_xsize : wm->screen_ysize;
        if (!(n > 32 && 6 * wm->control_size > n)) break;
        slog_printf("WM: PPI or Scale are too big! Scale will be reduced.\n");
        if (wm->screen_ppi > 0) wm->screen_scale = (float)n / (6.0f * (float)wm->screen_ppi * 0.245f);
        if (wm->font_zoom > 256) {
            wm->font_zoom /= 2;
            wm_fonts_deinit(wm);
            wm_fonts_init(wm);
        }
        control_size(wm);
    }
    float ppi = (float)wm->screen_ppi, scale = wm->screen_scale;
    int h1 = wm_font_height(1, wm);
    int h_default = wm_font_height(wm->default_font, wm);
    int h_small = wm_font_height(wm->font_small, wm);
    wm->spacing = wm->screen_ppi < 3 ? 1 : (int)(((int64_t)wm->screen_ppi * 256 / 100 + 250) / 256);
    wm->half_spacing = imax(wm->spacing / 2, 1);
    int border = ftoi(ppi * 0.07f * scale);
    if (wm->control_type == 1) border /= 2;
    wm->border_size = imax(border, 4);
    wm->title_ysize = imax(h_default + 2 * wm->half_spacing, ftoi(ppi * 0.175f * scale));
    wm->small_button_size =
        imax(wm_font_string_xsize("#", 1, wm) + 2 * wm->half_spacing, ftoi((float)wm->control_size * 0.8f * scale));
    wm->button_xsize = imax(2 * wm->control_size, wm_font_string_xsize("Button ||23", 1, wm));
    wm->button_ysize = imax(2 * h1, ftoi(ppi * 0.265f * scale));
    wm->dialog_xsize = ftoi((float)wm->button_xsize * 4.5f);
    wm->dialog_ysize = wm->dialog_xsize * 11 / 16;
    wm->large_dialog_xsize = wm->button_xsize * 7;
    wm->large_dialog_ysize = wm->large_dialog_xsize * 11 / 16;
    wm->list_item_ysize = imax(h_default, ftoi(ppi * 0.14f * scale));
    wm->text_line_ysize = imax(h1 + 2 * wm->half_spacing, ftoi(ppi * 0.19f * scale));
    wm->item_ysize_a = imax(2 * (wm->half_spacing + h_small), ftoi(ppi * 0.2f * scale));
    wm->item_ysize_b = wm->item_ysize_a;
    wm->item_ysize_c = wm->item_ysize_b;
    wm->thin_line = imax(ftoi(2.0f * ppi * scale / 160.0f + 0.5f), 2);
    wm->thick_line = imax(ftoi(4.0f * ppi * scale / 160.0f + 0.5f), 4);
}
