// Windows and the window manager's start: record reuse, removal, focus,
// show and hide, search, delivery, options, the headless device's pacing,
// images and matrices.
#include <cmath>
#include <string>
#include <vector>

#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

// Every handler call: (window name, event type).
std::vector<std::pair<std::string, int>> g_calls;
int g_data_size = 0;
// Window to remove from inside its own BEFORECLOSE (tests set it).
wm_window* g_remove_in_close = nullptr;

int rec_handler(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    g_calls.push_back({w->name ? w->name : "", evt->type});
    if (evt->type == WM_EVT_GETDATASIZE) return g_data_size;
    if (evt->type == WM_EVT_BEFORECLOSE && g_remove_in_close) {
        wm_window* r = g_remove_in_close;
        g_remove_in_close = nullptr;
        wm_window_remove(r, wm);
    }
    return 0;
}

std::vector<std::string> calls_of(int type) {
    std::vector<std::string> v;
    for (auto& c : g_calls)
        if (c.second == type) v.push_back(c.first);
    return v;
}

class Windows : public Env {
protected:
    void SetUp() override {
        Env::SetUp();
        g_calls.clear();
        g_data_size = 0;
        g_remove_in_close = nullptr;
    }
    wm_window* win(const char* name, wm_window* parent, int x = 0, int y = 0, int w = 10, int h = 10) {
        return wm_window_new(name, x, y, w, h, 0, parent, rec_handler, wm);
    }
};

TEST_F(Windows, CreationDataAndRecordReuse) {
    ASSERT_EQ(start(), 0);
    g_data_size = 24;
    wm_window* root = win("root", nullptr);
    EXPECT_EQ(wm->windows.root_win, root);
    ASSERT_NE(root->data, nullptr);
    EXPECT_EQ(smem_get_size(root->data), 24u);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].second, WM_EVT_GETDATASIZE);
    EXPECT_EQ(g_calls[1].second, WM_EVT_AFTERCREATE);
    EXPECT_EQ(root->visible, 0);  // invisible until shown
    EXPECT_EQ(root->font, wm->font.default_font);

    wm_window* a = win("a", root);
    uint16_t old_id = a->id;
    wm_window_remove(a, wm);
    EXPECT_TRUE(a->flags & WIN_FLAG_REMOVED);
    EXPECT_STREQ(a->name, "a");  // kept until reuse
    EXPECT_EQ(root->children_count, 0);
    // The next window reuses the record with a new id and no stale state.
    g_data_size = 0;
    wm_window* b = wm_window_new("b", 1, 2, 3, 4, 0, root, nullptr, wm);
    EXPECT_EQ(b, a);
    EXPECT_NE(b->id, old_id);
    EXPECT_STREQ(b->name, "b");
    EXPECT_EQ(b->flags, 0);
    EXPECT_EQ(b->data, nullptr);
    EXPECT_EQ(b->owner, root->owner);
    EXPECT_EQ((uint32_t)(wmtest::g_ticks - b->click_time), 500000u);
}

TEST_F(Windows, RemovalOrderTwiceAndFromOwnHandler) {
    ASSERT_EQ(start(), 0);
    wm_window* root = win("root", nullptr);
    wm_window* p = win("p", root);
    win("c1", p);
    wm_window* c2 = win("c2", p);
    win("g", c2);
    g_calls.clear();
    wm_window_remove(p, wm);
    EXPECT_EQ(calls_of(WM_EVT_BEFORECLOSE), (std::vector<std::string>{"p", "c1", "c2", "g"}));
    EXPECT_EQ(root->children_count, 0);

    // Twice: one error line per extra call, nothing else happens.
    g_calls.clear();
    wm_window_remove(p, wm);
    wm_window_remove(p, wm);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(count_of(log_text(), "ERROR: can't remove already removed window (p)"), 2);

    // A handler that removes its own window, and a child that removes its
    // parent, inside BEFORECLOSE: each record lands in the free list once.
    wm_window* s = win("self", root);
    g_remove_in_close = s;
    wm_window_remove(s, wm);
    wm_window* q = win("q", root);
    wm_window* qc = win("qc", q);
    (void)qc;
    g_remove_in_close = nullptr;
    wm_window_remove(q, wm);
    int in_trash_s = 0, in_trash_q = 0;
    for (uint32_t i = 0; i < wm->windows.trash_capacity; i++) {
        in_trash_s += wm->windows.trash[i] == s;
        in_trash_q += wm->windows.trash[i] == q;
    }
    EXPECT_EQ(in_trash_s, 1);
    EXPECT_EQ(in_trash_q, 1);
    EXPECT_EQ(count_of(log_text(), "already removed window (self)"), 0);
}

TEST_F(Windows, ChildRemovingItsParentDuringItsOwnRemoval) {
    ASSERT_EQ(start(), 0);
    wm_window* root = win("root", nullptr);
    wm_window* p = win("p", root);
    wm_window* c = win("c", p);
    g_remove_in_close = p;  // c's BEFORECLOSE removes p, which removes c's record again
    g_calls.clear();
    wm_window_remove(c, wm);
    EXPECT_TRUE(p->flags & WIN_FLAG_REMOVED);
    EXPECT_TRUE(c->flags & WIN_FLAG_REMOVED);
    EXPECT_EQ(root->children_count, 0);
    int n = 0;
    for (uint32_t i = 0; i < wm->windows.trash_capacity; i++) n += wm->windows.trash[i] == c;
    EXPECT_EQ(n, 1);
}

TEST_F(Windows, FocusEvents) {
    ASSERT_EQ(start(), 0);
    wm_window* root = win("root", nullptr);
    wm_window* a = win("a", root);
    wm_window* b = win("b", root);
    wm_window_show(root);
    g_calls.clear();
    wm_set_focus(a, wm);
    wm_set_focus(b, wm);
    EXPECT_EQ(calls_of(WM_EVT_FOCUS), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(calls_of(WM_EVT_UNFOCUS), (std::vector<std::string>{"a"}));
    EXPECT_EQ(wm->windows.prev_focus_win, a);
    // Same window again: nothing.
    g_calls.clear();
    wm_set_focus(b, wm);
    EXPECT_TRUE(g_calls.empty());
    // Hiding the focus window clears the focus without an event.
    wm_window_hide(b);
    EXPECT_EQ(wm->windows.focus_win, nullptr);
    EXPECT_TRUE(calls_of(WM_EVT_UNFOCUS).empty());
    g_calls.clear();
    wm_set_focus(a, wm);
    EXPECT_EQ(calls_of(WM_EVT_FOCUS), (std::vector<std::string>{"a"}));
    EXPECT_TRUE(calls_of(WM_EVT_UNFOCUS).empty());
    // Removing it does the same; a removed window counts as null.
    wm_window_remove(a, wm);
    EXPECT_EQ(wm->windows.focus_win, nullptr);
    wm_set_focus(a, wm);
    EXPECT_EQ(wm->windows.focus_win, nullptr);
    // The hook sees focus events first and may consume them.
    wmtest::g_hook = [](wm_event* e, window_manager*) { return e->type == WM_EVT_FOCUS ? 1 : 0; };
    g_calls.clear();
    wm_window_show(b);
    wm_set_focus(b, wm);
    EXPECT_TRUE(calls_of(WM_EVT_FOCUS).empty());
    EXPECT_EQ(wm->windows.focus_win, b);
}

TEST_F(Windows, ShowHideHiddenAndSearch) {
    ASSERT_EQ(start(), 0);
    wm_window* root = win("root", nullptr);
    wm_window* mid = win("mid", root);
    wm_window* low = win("low", mid);
    wm_window* side = win("x", root);
    wm_window* deep = win("target", low);
    wm_window* direct = win("target", side);
    mid->flags |= WIN_FLAG_HIDDEN;
    g_calls.clear();
    wm_window_show(root);
    EXPECT_EQ(root->visible, 1);
    EXPECT_EQ(side->visible, 1);
    EXPECT_EQ(mid->visible, 0);
    EXPECT_EQ(low->visible, 0);
    EXPECT_EQ(calls_of(WM_EVT_BEFORESHOW), (std::vector<std::string>{"root", "x", "target"}));
    EXPECT_EQ(wm_window_unhide(mid), 1);
    EXPECT_EQ(low->visible, 1);
    EXPECT_EQ(wm_window_unhide(mid), 0);
    EXPECT_EQ(wm_window_set_hidden(mid), 1);
    EXPECT_EQ(wm_window_set_hidden(mid), 0);
    EXPECT_EQ(deep->visible, 0);
    EXPECT_EQ(wm_window_unhide(nullptr), 0);

    EXPECT_EQ(wm_window_find_by_name(side, "target", nullptr), direct);
    wm_window* in_tree = wm_window_find_by_name(root, "target", nullptr);
    EXPECT_EQ(in_tree, deep);  // root's children: mid, x; mid's subtree is searched first
    // Breadth first one level: a later direct child wins over an earlier grandchild.
    wm_window* first = win("first", nullptr);
    win("t", win("early", first));
    wm_window* direct_t = win("t", first);
    EXPECT_EQ(wm_window_find_by_name(first, "t", nullptr), direct_t);
    EXPECT_EQ(wm_window_find_by_handler(first, rec_handler), first);
    wm_window_remove(first, wm);
    wm_window* unnamed = wm_window_new(nullptr, 0, 0, 1, 1, 0, side, wm_null_handler, wm);
    EXPECT_EQ(wm_window_find_by_name(root, nullptr, nullptr), unnamed);
    EXPECT_EQ(wm_window_find_by_name(root, "target", wm_null_handler), nullptr);
    EXPECT_EQ(wm_window_find_by_handler(root, wm_null_handler), unnamed);
    EXPECT_EQ(wm_window_find_ancestor_by_handler(deep, rec_handler), deep);
    EXPECT_EQ(wm_window_find_ancestor_by_handler(unnamed, rec_handler), side);

    wm_window_set_name(side, "x");
    EXPECT_STREQ(side->name, "x");
    wm_window_set_name(side, nullptr);
    EXPECT_EQ(side->name, nullptr);
    wm_window_to_front(mid);
    EXPECT_EQ(root->children[root->children_count - 1], mid);
}

int g_handled_by = 0;
int refuse(wm_event*, window_manager*) {
    return 0;
}
int accept2(wm_event*, window_manager*) {
    g_handled_by = 2;
    return 1;
}

TEST_F(Windows, DeliveryToChildrenAndRemovedWindows) {
    ASSERT_EQ(start(), 0);
    wm_window* root = wm_window_new("root", 0, 0, 10, 10, 0, nullptr, refuse, wm);
    wm_window* c1 = wm_window_new("c1", 0, 0, 10, 10, 0, root, refuse, wm);
    wm_window* c2 = wm_window_new("c2", 0, 0, 10, 10, 0, root, accept2, wm);
    wm_event e{};
    e.type = WM_EVT_USER;
    e.window = root;
    EXPECT_EQ(wm_handle_event(&e, wm), 1);
    EXPECT_EQ(g_handled_by, 2);
    EXPECT_EQ(e.window, root);  // restored
    // No handler: the children are not tried.
    root->handler = nullptr;
    g_handled_by = 0;
    EXPECT_EQ(wm_handle_event(&e, wm), 0);
    EXPECT_EQ(g_handled_by, 0);
    // A removed window logs and counts as handled.
    wm_window_remove(c1, wm);
    e.window = c1;
    EXPECT_EQ(wm_handle_event(&e, wm), 1);
    EXPECT_NE(log_text().find("ERROR: can't handle event 31 by removed window (c1)"), std::string::npos);
    e.window = nullptr;
    EXPECT_EQ(wm_handle_event(&e, wm), 0);
    (void)c2;
}

TEST_F(Windows, StartOptionsZoomAndFlags) {
    struct Case {
        int zoom_opt;
        int want_zoom;
        int want_ppi;
    } cases[] = {{0, 1, 110}, {1, 1, 110}, {2, 2, 55}, {3, 3, 36}, {9, 1, 110}};
    for (const Case& c : cases) {
        if (c.zoom_opt) opt("zoom", c.zoom_opt);
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(wm->screen.screen_zoom, c.want_zoom) << c.zoom_opt;
        EXPECT_EQ(wm->screen.screen_ppi, c.want_ppi) << c.zoom_opt;
        stop();
    }
    opt("zoom", 3);
    opt("doubleclick", 300);
    opt("rotate", 270);
    opt("maxfps", 30);
    opt("touchcontrol", 1);
    ASSERT_EQ(start(64, 48, WM_FLAG_SCALABLE | WM_FLAG_DESKTOP_SAFE_AREA), 0);
    EXPECT_EQ(wm_zoom_coord(100, 0, wm), 33);
    EXPECT_EQ(wm_zoom_coord(100, 1, wm), 300);
    EXPECT_EQ(wm->settings.double_click_time, 300);
    EXPECT_EQ((wm->flags >> 17) & 3, 3u);
    EXPECT_EQ(wm->screen.screen_angle, 0);
    EXPECT_EQ(wm->settings.control_type, 1);
    EXPECT_EQ(wm->video.frame_ticks, 50000u / 30);
    EXPECT_EQ(wm->queue.ar_d1, 333);
    EXPECT_EQ(wm->queue.ar_f2, 20);
    EXPECT_EQ(wm->prefs.prefs_page_ysize, 200);
    std::string log = log_text();
    EXPECT_NE(log.find("WM: flags SCALABLE TOUCHCONTROL OPTIMIZE_MOVE_EVENTS \n"), std::string::npos) << log;
    EXPECT_NE(log.find("WM: screen_zoom = 3\n"), std::string::npos);
    EXPECT_NE(log.find("WM: 64 x 48; PPI 36; lang en_US\n"), std::string::npos);
    EXPECT_NE(log.find("WM: ready\n"), std::string::npos);
    wm->screen.screen_zoom = 0;
    EXPECT_EQ(wm_zoom_coord(100, 0, wm), 100);
    EXPECT_EQ(wm_zoom_coord(100, 1, wm), 100);
}

int fail_start(const char*, int, int, window_manager*) {
    return 7;
}

TEST_F(Windows, FailedDeviceStartLeavesNothingBehind) {
    wm_device_table t = wmtest::g_screen_table;
    t.start = fail_start;
    wm_set_device_override(&t);
    EXPECT_EQ(wm_init("test", 320, 240, 0, wm), 1);
    EXPECT_EQ(wm->active, 0);
    EXPECT_NE(log_text().find("Error in device_start() 7\n"), std::string::npos);
    // No wm_deinit after a failed start: the leak check in TearDown holds.
}

TEST_F(Windows, DeinitUnlocksALockedScreen) {
    ASSERT_EQ(start(), 0);
    wm_screen_lock(nullptr, wm);
    wm_screen_lock(nullptr, wm);
    stop();
    EXPECT_NE(log_text().find("WM: WARNING. Screen is still locked (2)\n"), std::string::npos);
    EXPECT_EQ(wm->screen.screen_lock_counter, 0);
}

// The headless device: 128 x 128, frames paced by "maxfps" on the test clock.
TEST_F(Windows, HeadlessDevicePacing) {
    ASSERT_EQ(start(64, 48, WM_FLAG_NOWINDOW, false), 0);
    EXPECT_EQ(wm->screen.screen_xsize, 128);
    EXPECT_EQ(wm->screen.screen_ysize, 128);
    EXPECT_EQ(wm->video.frame_len_ms, 16);
    EXPECT_EQ(wm->video.frame_ticks, 833u);
    ASSERT_NE(wm->video.fb, nullptr);
    // One simulated second of an idle loop: close to 60 frames (not 30), and
    // per-frame work never closer than 833 ticks.
    int frames = 0;
    uint32_t last_frame = 0;
    bool first = true;
    uint32_t t0 = wmtest::g_ticks;
    wm_event e;
    while (wmtest::g_ticks - t0 < 50000) {
        wm_dispatch_next_event(&e, wm);
        if (wm->video.frame_flag) {
            if (!first) {
                EXPECT_GE(wmtest::g_ticks - last_frame, 833u);
            }
            first = false;
            last_frame = wmtest::g_ticks;
            frames++;
        }
        wm_loop_step(wm);
    }
    EXPECT_GE(frames, 58);
    EXPECT_LE(frames, 60);
    // Drawing has no effect but windows and layout work on the 128 x 128 screen.
    wm_window* root = wm_window_new("root", 0, 0, 128, 128, 0xff, nullptr, wm_null_handler, wm);
    wm_window_show(root);
    wm_regions_recalc(wm);
    wm_window_draw(root, wm);
    wm_loop_step(wm);
    EXPECT_EQ(wm->screen.screen_changed, 0);
    EXPECT_EQ(wm->video.fb[0], 0u);
    stop();

    // maxfps 0: no sleep, every step is a frame.
    opt("maxfps", 0);
    ASSERT_EQ(start(64, 48, WM_FLAG_NOWINDOW, false), 0);
    int sleeps = wmtest::g_sleeps;
    for (int i = 0; i < 5; i++) {
        wm_dispatch_next_event(&e, wm);
        EXPECT_EQ(wm->video.frame_flag, 1);
        wm_loop_step(wm);
    }
    EXPECT_EQ(wmtest::g_sleeps, sleeps);
}

TEST_F(Windows, HeadlessDeviceDoesNotSleepWithEventsQueued) {
    ASSERT_EQ(start(64, 48, WM_FLAG_NOWINDOW, false), 0);
    wm_event e;
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    int sleeps = wmtest::g_sleeps;
    wm_send_event(nullptr, WM_EVT_USER, wm);
    EXPECT_EQ(wm_dispatch_next_event(&e, wm), 1);
    EXPECT_EQ(wmtest::g_sleeps, sleeps);
}

TEST_F(Windows, Images) {
    ASSERT_EQ(start(), 0);
    // 64 x 64 from a 100 x 10 source: the first 64 pixels of each of 10 rows.
    std::vector<uint32_t> src(100 * 10);
    for (int i = 0; i < 1000; i++) src[i] = (uint32_t)i + 1;
    wm_image* img = wm_image_new(64, 64, src.data(), 100, 10, WM_IMAGE_RGBA | WM_IMAGE_CLEAN, wm);
    ASSERT_NE(img, nullptr);
    const uint32_t* px = (const uint32_t*)img->data;
    EXPECT_EQ(px[0], 1u);
    EXPECT_EQ(px[63], 64u);
    EXPECT_EQ(px[64], 101u);
    EXPECT_EQ(px[9 * 64 + 63], 964u);
    EXPECT_EQ(px[10 * 64], 0u);
    EXPECT_EQ(img->color, wm_get_color(255, 255, 255));
    EXPECT_EQ(img->opacity, 255);
    EXPECT_EQ(img->gl_texture_id, 0u);  // the test screen is a software screen
    EXPECT_EQ(wm_image_remove(img), nullptr);
    // Caller-owned pixels are used in place and left alone.
    std::vector<uint8_t> mine(16, 7);
    img = wm_image_new(4, 4, mine.data(), 4, 4, WM_IMAGE_NO_COPY, wm);
    EXPECT_EQ(img->data, mine.data());
    EXPECT_EQ(img->pixel_size, 1);
    wm_image_remove(img);
    EXPECT_EQ(mine[15], 7);
    // Sizes whose byte count overflows, and negative sizes, give no image.
    EXPECT_EQ(wm_image_new(0x7fffffff, 0x7fffffff, nullptr, 0, 0, WM_IMAGE_RGBA, wm), nullptr);
    EXPECT_EQ(wm_image_new(-1, 5, nullptr, 0, 0, 0, wm), nullptr);
    // Null and out-of-range updates are harmless.
    wm_image_update_rect(nullptr, 0, 0, 0, 0);
    img = wm_image_new(8, 8, nullptr, 0, 0, WM_IMAGE_RGBA, wm);
    wm_image_update_rect(img, -5, 100, 1000, 1000);
    wm_image_remove(img);
    EXPECT_EQ(wm_image_remove(nullptr), nullptr);
}

void apply(const float* m, float x, float y, float* ox, float* oy) {
    *ox = m[0] * x + m[4] * y + m[12];
    *oy = m[1] * x + m[5] * y + m[13];
}

TEST_F(Windows, Matrices) {
    float m[16];
    float x, y;
    matrix_identity(m);
    matrix_ortho(m, 0, 320, 240, 0, -32768, 32768);
    apply(m, 0, 0, &x, &y);
    EXPECT_FLOAT_EQ(x, -1);
    EXPECT_FLOAT_EQ(y, 1);
    apply(m, 320, 240, &x, &y);
    EXPECT_FLOAT_EQ(x, 1);
    EXPECT_FLOAT_EQ(y, -1);

    matrix_identity(m);
    matrix_rotate(m, 90, 0, 0, 2);
    apply(m, 1, 0, &x, &y);
    EXPECT_NEAR(x, 0, 1e-6);
    EXPECT_NEAR(y, 1, 1e-6);

    // m = T x S: scale first, then move.
    matrix_identity(m);
    matrix_translate(m, 10, 20, 0);
    matrix_scale(m, 2, 3, 1);
    apply(m, 1, 1, &x, &y);
    EXPECT_FLOAT_EQ(x, 12);
    EXPECT_FLOAT_EQ(y, 23);
    // A zero axis or an empty volume leaves the matrix as it was.
    matrix_rotate(m, 45, 0, 0, 0);
    matrix_ortho(m, 5, 5, 0, 1, 0, 1);
    apply(m, 1, 1, &x, &y);
    EXPECT_FLOAT_EQ(x, 12);
    EXPECT_FALSE(std::isnan(y));
}

}  // namespace
