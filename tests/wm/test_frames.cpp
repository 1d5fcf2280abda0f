// Window arrangements drawn end to end on the software test screen and
// compared byte for byte with small golden PNG images in tests/wm/golden/.
// On a mismatch the actual frame and a difference image are written to the
// sandbox. KESTREL_UPDATE_GOLDEN=1 rewrites the golden images instead.
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/wm/png_util.h"
#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

using wmtest::Image;
using wmtest::read_png;
using wmtest::write_png;

Image frame_image() {
    Image img;
    img.w = wmtest::g_screen.xsize;
    img.h = wmtest::g_screen.ysize;
    for (wm_color c : wmtest::g_screen.frame) {
        img.rgba.push_back((uint8_t)wm_red(c));
        img.rgba.push_back((uint8_t)wm_green(c));
        img.rgba.push_back((uint8_t)wm_blue(c));
        img.rgba.push_back(255);
    }
    return img;
}

// Compares the last presented frame with the golden image of that name.
void expect_golden(const std::string& name) {
    Image actual = frame_image();
    ASSERT_EQ(actual.rgba.size(), (size_t)actual.w * actual.h * 4) << "no frame was presented";
    wmtest::expect_golden_image(name, actual);
}

// Draws its own stripes and says so; the window manager then leaves it alone.
int stripes_handler(wm_event* evt, window_manager* wm) {
    if (evt->type != WM_EVT_DRAW) return 0;
    wm_window* w = evt->window;
    wm_window_draw_frect(w, 0, 0, w->xsize, w->ysize, w->color, wm);
    for (int y = 0; y < w->ysize; y += 4)
        wm_window_draw_frect(w, 0, y, w->xsize, 2, wm_get_color(255, 255, 0), wm);
    return 1;
}

class Frames : public Env {
protected:
    wm_window* root = nullptr;
    void screen() {
        ASSERT_EQ(start(64, 48), 0);
        root = wm_window_new("root", 0, 0, 64, 48, wm_get_color(40, 40, 40), nullptr, wm_null_handler, wm);
    }
    // One loop iteration after a change: regions, redraw request, present.
    void frame() {
        wm_window_show(root);
        wm_regions_recalc(wm);
        wm_window_draw(root, wm);
        wm_event e;
        wm_dispatch_next_event(&e, wm);
        wm_loop_step(wm);
    }
};

TEST_F(Frames, OverlappingWindows) {
    screen();
    wm_window_new("red", 4, 4, 30, 20, wm_get_color(220, 0, 0), root, wm_null_handler, wm);
    wm_window* green =
        wm_window_new("green", 20, 12, 30, 24, wm_get_color(0, 200, 0), root, wm_null_handler, wm);
    // Sticks out of its parent: only the part inside green shows.
    wm_window_new("blue", 20, 16, 20, 20, wm_get_color(0, 0, 230), green, wm_null_handler, wm);
    frame();
    EXPECT_EQ(wmtest::g_screen.presents, 1);
    EXPECT_EQ(wm->screen.screen_lock_counter, 0);
    expect_golden("overlap");
}

TEST_F(Frames, OnTopHiddenAndCustomDrawing) {
    screen();
    wm_window* top =
        wm_window_new("top", 10, 10, 20, 20, wm_get_color(255, 255, 255), root, wm_null_handler, wm);
    top->flags |= WIN_FLAG_ON_TOP;
    wm_window_new("under", 16, 16, 40, 24, wm_get_color(0, 90, 200), root, stripes_handler, wm);
    wm_window* hidden =
        wm_window_new("hidden", 0, 0, 64, 48, wm_get_color(255, 0, 255), root, wm_null_handler, wm);
    hidden->flags |= WIN_FLAG_HIDDEN;
    frame();
    expect_golden("ontop_hidden_custom");
    // Moving a window and drawing again gives the next frame.
    top->x = 40;
    top->y = 2;
    frame();
    EXPECT_EQ(wmtest::g_screen.presents, 2);
    expect_golden("ontop_moved");
}

TEST_F(Frames, LaidOutPanel) {
    screen();
    const int s = 3, t = 8;
    wm_window* panel =
        wm_window_new("panel", 0, 0, 10, 10, wm_get_color(90, 90, 90), root, wm_null_handler, wm);
    wm_window_set_controllers(panel, 0, s, WCTL_END);
    wm_window_set_controllers(panel, 1, s, WCTL_END);
    wm_window_set_controllers(panel, 2, WCTL_PERCENT, 100, WCTL_SUB, s, WCTL_END);
    wm_window_set_controllers(panel, 3, WCTL_PERCENT, 100, WCTL_SUB, s, WCTL_END);
    wm_window* title =
        wm_window_new("title", 0, 0, 10, t, wm_get_color(200, 160, 0), panel, wm_null_handler, wm);
    wm_window_set_controllers(title, 2, WCTL_PERCENT, 100, WCTL_END);
    wm_window* ok = wm_window_new("ok", 0, 0, 16, 8, wm_get_color(0, 160, 0), panel, wm_null_handler, wm);
    wm_window_set_controllers(ok, 0, WCTL_FROM_END, 16 + s, WCTL_END);
    wm_window_set_controllers(ok, 1, WCTL_FROM_END, 8 + s, WCTL_END);
    wm_window* cancel =
        wm_window_new("cancel", 0, 0, 16, 8, wm_get_color(160, 0, 0), panel, wm_null_handler, wm);
    wm_window_set_controllers(cancel, 0, WCTL_WIN, ok, WCTL_X1, WCTL_SUB, 16 + s, WCTL_END);
    wm_window_set_controllers(cancel, 1, WCTL_WIN, ok, WCTL_Y1, WCTL_END);
    frame();
    EXPECT_EQ(cancel->x, 64 - 2 * s - 2 * (16 + s) + 0);
    expect_golden("layout_panel");
}

std::vector<std::string> g_drawn;
int draw_rec(wm_event* evt, window_manager* wm) {
    if (evt->type != WM_EVT_DRAW) return 0;
    g_drawn.push_back(evt->window->name);
    // Edges beyond the int range must clip away, not wrap around.
    wm_window_draw_frect(evt->window, 2147483647 - 5, 1, 100, 1, wm_get_color(1, 2, 3), wm);
    wm_window_draw_frect(evt->window, -2147483647, 1, 2147483647, 1, wm_get_color(1, 2, 3), wm);
    return 0;  // then the window manager fills it with its colour
}

TEST_F(Frames, CoveredParentsAndDrawAlways) {
    screen();
    wm_window* covered = wm_window_new("covered", 8, 8, 16, 16, wm_get_color(255, 0, 0), root, draw_rec, wm);
    wm_window_new("cover", 0, 0, 16, 16, wm_get_color(0, 0, 255), covered, draw_rec, wm);
    wm_window* always = wm_window_new("always", 30, 8, 16, 16, wm_get_color(255, 0, 0), root, draw_rec, wm);
    always->flags |= WIN_FLAG_DRAW_ALWAYS;
    wm_window_new("cover2", 0, 0, 16, 16, wm_get_color(0, 255, 0), always, draw_rec, wm);
    g_drawn.clear();
    frame();
    EXPECT_EQ(g_drawn, (std::vector<std::string>{"cover", "always", "cover2"}));
    const std::vector<wm_color>& f = wmtest::g_screen.frame;
    EXPECT_EQ(f[8 * 64 + 8], wm_get_color(0, 0, 255));  // the fill after the handler said 0
    EXPECT_EQ(f[9 * 64 + 30], wm_get_color(0, 255, 0));
    EXPECT_EQ(f[9 * 64 + 7], wm_get_color(40, 40, 40));  // nothing spilled onto the root
}

}  // namespace
