// Shared pieces of the widget tests: a root window on the test screen,
// pointer and key events through the queue, one loop frame, and golden
// frames (KESTREL_UPDATE_GOLDEN=1 rewrites them; a mismatch leaves the
// actual frame in the sandbox).
#pragma once
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/sutf.h"
#include "tests/common/test_util.h"
#include "tests/wm/png_util.h"
#include "tests/wm/wm_test_env.h"

namespace wmtest {

class Widgets : public Env {
protected:
    wm_window* root = nullptr;
    void screen(int w = 96, int h = 64) {
        ASSERT_EQ(start(w, h), 0);
        root = wm_window_new("root", 0, 0, w, h, wm_get_color(40, 40, 40), nullptr, wm_null_handler, wm);
    }
    void recalc() {
        wm_window_show(root);
        wm_regions_recalc(wm);
    }
    void dispatch() {
        wm_event e;
        while (wm->queue.events_count > 0) wm_dispatch_next_event(&e, wm);
    }
    void mouse(int type, int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) {
        wm_push_event(nullptr, type, flags, x, y, key, 0, 0, wm);
        dispatch();
    }
    void down(int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) {
        mouse(WM_EVT_MOUSEBUTTONDOWN, x, y, key, flags);
    }
    void move(int x, int y, int key = KEY_MOUSE_LEFT) { mouse(WM_EVT_MOUSEMOVE, x, y, key); }
    void up(int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) {
        mouse(WM_EVT_MOUSEBUTTONUP, x, y, key, flags);
    }
    void frame() {
        recalc();
        wm_window_draw(root, wm);
        dispatch();
        wm_loop_step(wm);
    }
    Image shot() {
        Image img;
        img.w = wm->video.fb_xsize;
        img.h = wm->video.fb_ysize;
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                wm_color c =
                    wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch];
                img.rgba.insert(img.rgba.end(),
                                {(uint8_t)wm_red(c), (uint8_t)wm_green(c), (uint8_t)wm_blue(c), 255});
            }
        return img;
    }
    void expect_golden(const std::string& name) { wmtest::expect_golden_image(name, shot()); }
    // The screen as the application's desktop.
    void desk(int w = 640, int h = 480) {
        if (started) stop();
        screen(w, h);
        wm->screen.desktop_xsize = w;
        wm->screen.desktop_ysize = h;
        recalc();
    }
    // A key pressed and released, queued.
    void push_key(int key, int flags = 0) {
        wm_push_event(nullptr, WM_EVT_BUTTONDOWN, flags, 0, 0, key, 0, 1024, wm);
        wm_push_event(nullptr, WM_EVT_BUTTONUP, flags, 0, 0, key, 0, 1024, wm);
    }

    // The application's default window size: large enough that the start
    // keeps the font zoom (so every glyph row shows) and the golden frames
    // look as a user sees the widgets.
    void realistic_screen() {
        if (started) stop();
        int reduced = count_of(log_text(), "too big");
        screen(320, 240);
        ASSERT_GE(wm->font.font_zoom, 256);
        ASSERT_EQ(count_of(log_text(), "too big"), reduced);
    }
    wm_color at(int x, int y) const {
        return wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch];
    }
    // A pixel in window coordinates.
    wm_color at(wm_window* w, int x, int y) const { return at(w->screen_x + x, w->screen_y + y); }
    struct box {
        int x1 = INT_MAX, y1 = INT_MAX, x2 = INT_MIN, y2 = INT_MIN;  // inclusive
        bool empty() const { return x2 < x1; }
    };
    // Where the window's pixels of colour c lie, in window coordinates; the
    // area (x, y, xs, ys) of the window, the whole window by default.
    box ink(wm_window* w, wm_color c, int x = 0, int y = 0, int xs = -1, int ys = -1) const {
        if (xs < 0) xs = w->xsize - x;
        if (ys < 0) ys = w->ysize - y;
        box b;
        for (int j = y; j < y + ys; j++)
            for (int i = x; i < x + xs; i++)
                if (at(w, i, j) == c) {
                    b.x1 = std::min(b.x1, i);
                    b.y1 = std::min(b.y1, j);
                    b.x2 = std::max(b.x2, i);
                    b.y2 = std::max(b.y2, j);
                }
        return b;
    }
    // Checks that text (ASCII or Cyrillic, one line) is drawn in the window's
    // font at window position (x, y) in colour c: every pixel of every glyph
    // cell is ink exactly where the font's bitmap, enlarged by the font zoom
    // (each pixel sampling the bitmap at its centre), has a set bit; every
    // row and column of the bitmap shows at a zoom of 1.0 or more. Returns
    // the x after the text.
    // With only_ink, pixels outside the glyphs are not checked (something
    // else of that colour lies under the text).
    int expect_text(wm_window* w, const char* text, int x, int y, wm_color c, bool only_ink = false) {
        const wm_font& f = wm->font.fonts[w->font];
        int z = wm->font.font_zoom;
        int64_t step = ((int64_t)1 << 23) / z;
        int H = f.char_ysize * z / 256;
        int last_row = H > 0 ? (z == 256 ? H - 1 : (int)(((2 * (H - 1) + 1) * step) >> 16)) : -1;
        if (z >= 256) {
            EXPECT_EQ(last_row, f.char_ysize - 1) << "the bottom row of font " << (int)w->font << " is lost";
        }
        for (const char* p = text; *p;) {
            int32_t cp = 0;
            p += sutf8_decode_char(p, &cp);
            int g = wm_font_glyph(cp);
            int W = f.char_xsize[g] * z / 256;
            int bad = 0;
            for (int i = 0; i < H; i++) {
                int row = z == 256 ? i : (int)(((2 * i + 1) * step) >> 16);
                uint8_t bits = f.data[257 + g * f.char_ysize + row];
                for (int j = 0; j < W; j++) {
                    int col = z == 256 ? j : (int)(((2 * j + 1) * step) >> 16);
                    bool want = col < 8 && (bits & (0x80 >> col));
                    if ((want || !only_ink) && want != (at(w, x + j, y + i) == c)) bad++;
                }
            }
            EXPECT_EQ(bad, 0) << "glyph U+" << std::hex << cp << std::dec << " at (" << x << ", " << y
                              << ") in " << (w->name ? w->name : "");
            x += wm_font_char_width(cp, w->font, wm);
        }
        return x;
    }
};

// Widgets driven by a robot from the per-frame hook: like a user, it takes
// the next of steps once the event queue has settled; a runaway loop is
// ended after max_frames frames instead of hanging.
class Robot : public Widgets {
protected:
    std::vector<std::function<void()>> steps;
    size_t next_step = 0;
    int frames = 0;

    void start_robot(int max_frames) {
        opt("maxfps", 0);  // every loop step is a frame
        steps.clear();
        next_step = 0;
        frames = 0;
        g_hook = [this, max_frames](wm_event* ev, window_manager* w) {
            if (ev->type != WM_EVT_FRAME) return 0;
            if (++frames > max_frames) wm_request_exit(wm);
            if (next_step < steps.size() && w->queue.events_count == 0) steps[next_step++]();
            return 0;
        };
    }
};

}  // namespace wmtest
