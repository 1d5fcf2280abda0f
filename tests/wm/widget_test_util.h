// Shared pieces of the widget tests: a root window on the test screen,
// pointer and key events through the queue, one loop frame, and golden
// frames (KESTREL_UPDATE_GOLDEN=1 rewrites them; a mismatch leaves the
// actual frame in the sandbox).
#pragma once
#include <cstdlib>
#include <string>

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
        while (wm->events_count > 0) wm_dispatch_next_event(&e, wm);
    }
    void mouse(int type, int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) {
        wm_push_event(nullptr, type, flags, x, y, key, 0, 0, wm);
        dispatch();
    }
    void down(int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) { mouse(WM_EVT_MOUSEBUTTONDOWN, x, y, key, flags); }
    void move(int x, int y, int key = KEY_MOUSE_LEFT) { mouse(WM_EVT_MOUSEMOVE, x, y, key); }
    void up(int x, int y, int key = KEY_MOUSE_LEFT, int flags = 0) { mouse(WM_EVT_MOUSEBUTTONUP, x, y, key, flags); }
    void frame() {
        recalc();
        wm_window_draw(root, wm);
        dispatch();
        wm_loop_step(wm);
    }
    Image shot() {
        Image img;
        img.w = wm->fb_xsize;
        img.h = wm->fb_ysize;
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                wm_color c = wm->fb[wm->fb_offset + y * wm->fb_ypitch + x * wm->fb_xpitch];
                img.rgba.insert(img.rgba.end(), {(uint8_t)wm_red(c), (uint8_t)wm_green(c), (uint8_t)wm_blue(c), 255});
            }
        return img;
    }
    void expect_golden(const std::string& name) { wmtest::expect_golden_image(name, shot()); }
};

}  // namespace wmtest
