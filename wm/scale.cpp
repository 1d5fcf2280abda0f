// Scaling: the font zoom from pixels per inch and the user's scales, and the
// interface metrics (control, button, dialog and line sizes) derived from
// the PPI, the scale and the built-in fonts.
#include <cstdint>

#include "base/slog.h"
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

static int imax(int a, int b) {
    return a > b ? a : b;
}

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
    if (fixed_ppi != 0 || (int_scaling == 1 && p < 200))
        base = 256;
    else
        base = (int)(((int64_t)p * 256 + 30720) / 160);  // 256 x (p / 160 + 0.75)
    if (scale <= 0) scale = 1.0f;
    if (font_scale <= 0) font_scale = 1.0f;
    int value = ftoi((float)base * scale * font_scale);
    if (int_scaling == 1) value -= value % 256;
    return value < 256 ? 256 : value;
}

void wm_scale_setup(window_manager* wm) {
    if (!wm) return;
    wm->font.font_zoom = 256;
    int fixed = sprofile_get_int_value("fixedppi", 0, nullptr);
    int int_scaling = sprofile_get_int_value("int_font_scaling", -1, nullptr);
    if (fixed != 0) {
        wm->screen.screen_zoom = wm->screen.screen_ppi / fixed;
        if (wm->screen.screen_zoom < 1) {
            // A zoom of 0 or less would divide by zero further on.
            slog_printf("WM: fixedppi %d gives zoom %d for PPI %d; zoom 1\n", fixed, wm->screen.screen_zoom,
                        wm->screen.screen_ppi);
            wm->screen.screen_zoom = 1;
        }
    }
    int p = wm->screen.screen_zoom != 0 ? wm->screen.screen_ppi / wm->screen.screen_zoom : 0;
    wm->font.font_zoom =
        font_zoom_for(p, fixed, int_scaling, wm->screen.screen_scale, wm->screen.screen_font_scale);
}

int wm_scale_for_ppi(int ppi, int zoom, float scale, float font_scale) {
    int fixed = sprofile_get_int_value("fixedppi", 0, nullptr);
    int int_scaling = sprofile_get_int_value("int_font_scaling", -1, nullptr);
    int p = zoom != 0 ? ppi / zoom : 0;
    return font_zoom_for(p, fixed, int_scaling, scale, font_scale);
}

// The interface metrics for a PPI (window-manager pixels), a scale and a
// font zoom: the fonts' sizes are read at that zoom, so a scale can be
// weighed before it is taken.
struct scale_metrics {
    int control, spacing, half_spacing, border, title, small_button, button_x, button_y, list_item, text_line,
        item;
    int line;   // the default font's height
    int digit;  // the width of a digit of font 1
};

static void metrics_at(window_manager* wm, int ppi_i, float scale, int zoom, scale_metrics* m) {
    int saved = wm->font.font_zoom;
    wm->font.font_zoom = zoom;
    float ppi = (float)ppi_i;
    int h1 = wm_font_height(1, wm);
    int h_default = wm_font_height(wm->font.default_font, wm);
    int h_small = wm_font_height(wm->font.font_small, wm);
    m->control = imax(h1 < 17 ? 18 : h1 + 2, ftoi(ppi * 0.245f * scale));
    m->spacing = ppi_i < 3 ? 1 : (int)(((int64_t)ppi_i * 256 / 100 + 250) / 256);
    m->half_spacing = imax(m->spacing / 2, 1);
    int border = ftoi(ppi * 0.07f * scale);
    if (wm->settings.control_type == 1) border /= 2;
    m->border = imax(border, 4);
    m->title = imax(h_default + 2 * m->half_spacing, ftoi(ppi * 0.175f * scale));
    m->small_button =
        imax(wm_font_string_xsize("#", 1, wm) + 2 * m->half_spacing, ftoi((float)m->control * 0.8f * scale));
    m->button_x = imax(2 * m->control, wm_font_string_xsize("Button ||23", 1, wm));
    m->button_y = imax(2 * h1, ftoi(ppi * 0.265f * scale));
    m->list_item = imax(h_default, ftoi(ppi * 0.14f * scale));
    m->text_line = imax(h1 + 2 * m->half_spacing, ftoi(ppi * 0.19f * scale));
    m->item = imax(2 * (m->half_spacing + h_small), ftoi(ppi * 0.2f * scale));
    m->line = h_default;
    m->digit = wm_font_char_width('0', 1, wm);
    wm->font.font_zoom = saved;
}

// Whether the ready-made dialogs keep every control on a screen of this
// size: the file dialog with three rows of buttons under three list lines;
// the preferences' tallest page (six rows of controls and three status
// lines) with the section list; a preferences page at least 22 digits wide
// beside a section list of 10; the scale dialog with its preview.
static bool metrics_fit(const scale_metrics& m, int xsize, int ysize) {
    int S = m.spacing, frame = m.title + 2 * m.border;
    int n = xsize < ysize ? xsize : ysize;
    if (6 * m.control > n) return false;
    if (frame + m.control + m.text_line + 3 * m.list_item + 3 * (m.button_y + S) + 4 * S > ysize)
        return false;
    if (frame + 2 * S + 6 * (m.text_line + S) + 3 * m.line > ysize) return false;
    if (frame + 3 * m.list_item + m.button_y + 3 * S > ysize) return false;
    if (frame + 2 * m.text_line + 3 * m.item + m.line + 2 * m.button_y + 9 * S > ysize) return false;
    if (2 * m.border + 32 * m.digit + 4 * S > xsize) return false;
    return true;
}

static int font_zoom_at(window_manager* wm, int ppi_i, int scale, int font_scale) {
    int fixed = sprofile_get_int_value("fixedppi", 0, nullptr);
    int int_scaling = sprofile_get_int_value("int_font_scaling", -1, nullptr);
    return font_zoom_for(ppi_i, fixed, int_scaling, (float)scale / 256.0f, (float)font_scale / 256.0f);
}

static bool fits_at(window_manager* wm, int ppi_i, int scale, int font_scale, int xsize, int ysize) {
    scale_metrics m;
    metrics_at(wm, ppi_i, (float)scale / 256.0f, font_zoom_at(wm, ppi_i, scale, font_scale), &m);
    return metrics_fit(m, xsize, ysize);
}

// The largest value of one of v (which: 0 PPI, 1 scale, 2 font scale) in
// lo .. hi whose interface fits a W x H screen, the others as they are; lo
// when none does. The metrics grow with each value: found by halving. The
// PPI is divided by ppi_div (a device's PPI by its zoom) before it is used.
static int largest_fitting(window_manager* wm, int which, const int v[3], int lo, int hi, int W, int H,
                           int ppi_div) {
    int t[3] = {v[0], v[1], v[2]};
    auto fits = [&](int value) {
        t[which] = value;
        return fits_at(wm, ppi_div >= 2 ? t[0] / ppi_div : t[0], t[1], t[2], W, H);
    };
    if (hi <= lo || !fits(lo)) return lo;
    if (fits(hi)) return hi;
    while (hi - lo > 1) {
        int mid = lo + (hi - lo) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

static int zoom_of(window_manager* wm) {
    return wm->screen.screen_zoom >= 2 ? wm->screen.screen_zoom : 1;
}

int wm_interface_fits(int ppi, int scale, int font_scale, int xsize, int ysize, window_manager* wm) {
    if (!wm) return 0;
    return fits_at(wm, ppi / zoom_of(wm), scale, font_scale, xsize, ysize) ? 1 : 0;
}

int wm_interface_max(int which, int ppi, int scale, int font_scale, int lowest, int highest, int xsize,
                     int ysize, window_manager* wm) {
    if (!wm || which < 0 || which > 2) return lowest;
    const int v[3] = {ppi, scale, font_scale};
    return largest_fitting(wm, which, v, lowest, highest, xsize, ysize, zoom_of(wm));
}

// What the window manager uses on a screen: the PPI (window-manager
// pixels), the scales and the font zoom.
struct scale_state {
    int ppi;
    float scale, font_scale;
    int font_zoom;
};

static bool same(const scale_state& a, const scale_state& b) {
    return a.ppi == b.ppi && a.scale == b.scale && a.font_scale == b.font_scale && a.font_zoom == b.font_zoom;
}

static scale_state state_of(const window_manager* wm) {
    return {wm->screen.screen_ppi, wm->screen.screen_scale, wm->screen.screen_font_scale, wm->font.font_zoom};
}

// The values that fit a W x H screen, for the values asked for (the
// profile's): too big with no scale enlarged, the scale shrinks (and the
// fonts) so that six controls fit across the smaller side, at most twice.
// Enlarged scales come down by what the dialogs need: the interface scale
// first, then the font scale, which keeps as much as the lowest interface
// scale leaves (the text stays readable longest); a PPI set in the profile
// last, the scales then taking back what it leaves room for. Nothing is
// ever raised above what was asked for. Logs each step with log.
static scale_state fitted(window_manager* wm, const scale_state& asked, int W, int H, bool log) {
    scale_state r = asked;
    int s_read = ftoi(asked.scale * 256.0f), f_read = ftoi(asked.font_scale * 256.0f);
    int n = W < H ? W : H;
    for (int pass = 0; pass < 2 && s_read <= 256 && f_read <= 256; pass++) {
        scale_metrics m;
        metrics_at(wm, r.ppi, r.scale, r.font_zoom, &m);
        if (!(n > 32 && 6 * m.control > n)) break;
        if (log) slog_printf("WM: PPI or Scale are too big! Scale will be reduced.\n");
        if (r.ppi > 0) {
            float fit = (float)n / (6.0f * (float)r.ppi * 0.245f);
            if (fit < r.scale) r.scale = fit;
        }
        if (r.font_zoom > 256) r.font_zoom /= 2;
    }
    if (W <= 32 || H <= 32) return r;
    int s = ftoi(r.scale * 256.0f), f = ftoi(r.font_scale * 256.0f), p = r.ppi;
    bool set_ppi = sprofile_get_int_value("ppi", 0, nullptr) > 0;
    scale_metrics now;
    metrics_at(wm, p, r.scale, r.font_zoom, &now);
    if ((s_read <= 256 && f_read <= 256 && !set_ppi) || metrics_fit(now, W, H)) return r;
    auto fits = [&] { return fits_at(wm, p, s, f, W, H); };
    // The largest value in [lo, *value] that fits, the others as they are.
    auto largest = [&](int* value, int lo, int which) {
        const int v[3] = {p, s, f};
        *value = largest_fitting(wm, which, v, lo, *value, W, H, 1);
    };
    int s_max = s, f_max = f;
    if (s > 256) largest(&s, 256, 1);
    if (!fits() && f > 256) {
        largest(&f, 256, 2);
        // What the font scale left room for.
        s = s_max;
        if (s > 256) largest(&s, 256, 1);
    }
    if (!fits() && set_ppi && p > 10) {
        largest(&p, 10, 0);
        // The scales take back what the new PPI leaves room for.
        int f_least = f, s_least = s;
        f = f_max;
        largest(&f, f_least, 2);
        s = s_max;
        largest(&s, s_least, 1);
    }
    if (s == s_read && f == f_read && p == asked.ppi) return r;
    if (log)
        slog_printf(
            "WM: PPI %d, scale %d and font scale %d (of 256) from the profile do not fit a %d x %d window: "
            "PPI %d, scale %d and font scale %d are used\n",
            asked.ppi, s_read, f_read, W, H, p, s, f);
    r.scale = (float)s / 256.0f;
    r.font_scale = (float)f / 256.0f;
    r.ppi = p;
    r.font_zoom = font_zoom_at(wm, p, s, f);
    return r;
}

// Takes the values: the fonts are built again for a new zoom; the metrics
// follow.
static void apply(window_manager* wm, const scale_state& v) {
    wm->screen.screen_ppi = v.ppi;
    wm->screen.screen_scale = v.scale;
    wm->screen.screen_font_scale = v.font_scale;
    if (v.font_zoom != wm->font.font_zoom) {
        wm->font.font_zoom = v.font_zoom;
        wm_fonts_deinit(wm);
        wm_fonts_init(wm);
    }
    scale_metrics m;
    metrics_at(wm, wm->screen.screen_ppi, wm->screen.screen_scale, wm->font.font_zoom, &m);
    float ppi = (float)wm->screen.screen_ppi, scale = wm->screen.screen_scale;
    wm->metrics.control_size = m.control;
    wm->metrics.spacing = m.spacing;
    wm->metrics.half_spacing = m.half_spacing;
    wm->metrics.border_size = m.border;
    wm->metrics.title_ysize = m.title;
    wm->metrics.small_button_size = m.small_button;
    wm->metrics.button_xsize = m.button_x;
    wm->metrics.button_ysize = m.button_y;
    wm->metrics.dialog_xsize = ftoi((float)wm->metrics.button_xsize * 4.5f);
    wm->metrics.dialog_ysize = wm->metrics.dialog_xsize * 11 / 16;
    wm->metrics.large_dialog_xsize = wm->metrics.button_xsize * 7;
    wm->metrics.large_dialog_ysize = wm->metrics.large_dialog_xsize * 11 / 16;
    wm->metrics.list_item_ysize = m.list_item;
    wm->metrics.text_line_ysize = m.text_line;
    wm->metrics.item_ysize_a = m.item;
    wm->metrics.item_ysize_b = wm->metrics.item_ysize_a;
    wm->metrics.item_ysize_c = wm->metrics.item_ysize_b;
    wm->metrics.thin_line = imax(ftoi(2.0f * ppi * scale / 160.0f + 0.5f), 2);
    wm->metrics.thick_line = imax(ftoi(4.0f * ppi * scale / 160.0f + 0.5f), 4);
}

void wm_metrics_init(window_manager* wm) {
    if (!wm) return;
    scale_state asked = state_of(wm);
    wm->screen.asked_ppi = asked.ppi;
    wm->screen.asked_scale = asked.scale;
    wm->screen.asked_font_scale = asked.font_scale;
    wm->screen.asked_font_zoom = asked.font_zoom;
    apply(wm, fitted(wm, asked, wm->screen.screen_xsize, wm->screen.screen_ysize, true));
}

int wm_scale_refit(window_manager* wm) {
    if (!wm || wm->screen.asked_ppi <= 0) return 0;
    scale_state asked = {wm->screen.asked_ppi, wm->screen.asked_scale, wm->screen.asked_font_scale,
                         wm->screen.asked_font_zoom};
    int W = wm->screen.screen_xsize, H = wm->screen.screen_ysize;
    scale_state v = fitted(wm, asked, W, H, false);
    if (same(v, state_of(wm))) return 0;
    fitted(wm, asked, W, H, true);
    if (same(v, asked))
        slog_printf("WM: PPI %d, scale %d and font scale %d (of 256) from the profile fit a %d x %d window\n",
                    asked.ppi, ftoi(asked.scale * 256.0f), ftoi(asked.font_scale * 256.0f), W, H);
    apply(wm, v);
    return 1;
}
