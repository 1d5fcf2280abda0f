// Scenes drawn the same way on the software test screen (golden images) and
// on the GL device (read back and compared with the software frame): a
// window whose visible region an on-top window cuts into three rectangles,
// with every primitive on it, and text in the three fonts.
#pragma once
#include <cstring>

#include "wm/wm.h"

namespace scenes {

struct windows {
    wm_window* root;
    wm_window* main;  // drawn on
    wm_window* over;  // on top, cuts main's region
};

// A 64 x 48 screen: main fills it but for a 2-pixel margin; "over" covers
// a block in its middle.
inline windows make_windows(window_manager* wm, int w, int h) {
    windows s;
    s.root = wm_window_new("root", 0, 0, w, h, wm_get_color(0, 0, 0), nullptr, wm_null_handler, wm);
    s.main = wm_window_new("main", 2, 2, w - 4, h - 4, wm_get_color(0, 0, 0), s.root, wm_null_handler, wm);
    s.over = wm_window_new("over", w / 2 - 6, h / 2 - 4, 12, 8, wm_get_color(0, 0, 200), s.root,
                           wm_null_handler, wm);
    s.over->flags |= WIN_FLAG_ON_TOP;
    wm_window_show(s.root);
    wm_regions_recalc(wm);
    return s;
}

// Runs f inside a screen lock and a drawing scope on win, then flushes.
template <typename F>
void draw_in(window_manager* wm, wm_window* win, F f) {
    wm_screen_lock(win, wm);
    wm_draw_lock(win);
    f();
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
    wm_screen_unlock(win, wm);
}

inline void fill_over(window_manager* wm, const windows& s) {
    draw_in(wm, s.over, [&] { wm_draw_frect(0, 0, s.over->xsize, s.over->ysize, s.over->color, wm); });
}

// Every primitive once, parts of them under the on-top window.
inline void primitives(window_manager* wm, const windows& s) {
    draw_in(wm, s.main, [&] {
        wm_window* w = s.main;
        wm_draw_frect(0, 0, w->xsize, w->ysize, wm_get_color(16, 16, 48), wm);
        wm_draw_frect(3, 3, 14, 9, wm_get_color(220, 40, 40), wm);
        wm_draw_frame(20, 3, 9, 9, wm_get_color(255, 255, 255), wm);
        wm_draw_line(0, 20, 59, 30, wm_get_color(255, 255, 0), wm);  // shallow, through "over"
        wm_draw_line(40, 0, 46, 43, wm_get_color(0, 255, 255), wm);  // steep
        wm_draw_line(5, 40, 20, 25, wm_get_color(255, 128, 0), wm);  // diagonal
        wm_draw_corners(36, 5, 14, 8, 2, 4, wm_get_color(0, 220, 0), wm);
        wm_draw_hgradient(3, 14, 24, 5, wm_get_color(255, 255, 255), 255, 0, wm);
        wm_draw_vgradient(52, 2, 6, 24, wm_get_color(255, 0, 255), 0, 255, wm);
        wm_polygon_vertex v[3] = {
            {10, 24, wm_get_color(255, 0, 0), 255},
            {30, 42, wm_get_color(0, 255, 0), 255},
            {4, 42, wm_get_color(0, 0, 255), 128},
        };
        wm_polygon p = {3, v};
        wm->draw.cur_polygon_flags = 0;
        wm_draw_polygon(&p, wm);
        wm->draw.cur_opacity = 128;
        wm_draw_frect(22, 14, 30, 8, wm_get_color(255, 255, 255), wm);
        wm->draw.cur_opacity = 255;
    });
    fill_over(wm, s);
}

inline const char* sample_text(bool russian) {
    return russian ? "Съешь же ещё\nэтих мягких\nбулок, да выпей\nчаю. Ёж: 1234"
                   : "The quick brown\nfox jumps over\nthe lazy dog.\nSome: #|il 1234";
}

// The sample text in fonts 0, 1 and 2 side by side, in two colours.
// Screen size of the text scene at zoom 256 (doubled at 512): wide enough for
// all three fonts side by side.
const int kTextXSize = 360, kTextYSize = 54;

inline void text(window_manager* wm, const windows& s, bool russian) {
    draw_in(wm, s.main, [&] {
        wm_window* w = s.main;
        wm_draw_frect(0, 0, w->xsize, w->ysize, wm_get_color(0, 0, 0), wm);
        int x = 1;
        for (int f = 0; f < 3; f++) {
            w->font = (int8_t)f;
            wm->draw.cur_font_color = f == 1 ? wm_get_color(255, 255, 0) : wm_get_color(255, 255, 255);
            wm_draw_string(sample_text(russian), x, 1, wm);
            x += wm_string_xsize(sample_text(russian), wm) + 4;
        }
        w->font = 0;
    });
    fill_over(wm, s);
}

}  // namespace scenes
