// The event ring, touch collection, routing of queued events, key
// auto-repeat, timers and the loop step, all on a clock the test moves.
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

struct Got {
    std::string win;
    wm_event evt;
};
std::vector<Got> g_got;

int rec(wm_event* evt, window_manager*) {
    if (evt->type >= WM_EVT_FOCUS) g_got.push_back({evt->window->name ? evt->window->name : "", *evt});
    return 1;
}

class Events : public Env {
protected:
    wm_window* root = nullptr;
    void SetUp() override {
        Env::SetUp();
        g_got.clear();
    }
    // A 64 x 48 screen with the root and two side-by-side windows.
    void screen() {
        ASSERT_EQ(start(64, 48), 0);
        root = wm_window_new("root", 0, 0, 64, 48, 0, nullptr, rec, wm);
        wm_window_new("left", 0, 0, 32, 48, 0, root, rec, wm);
        wm_window_new("right", 32, 0, 32, 48, 0, root, rec, wm);
        wm_window_show(root);
        wm_regions_recalc(wm);
        g_got.clear();
    }
    wm_window* named(const char* n) { return wm_window_find_by_name(root, n, nullptr); }
    // Dispatches everything queued; returns the number delivered.
    int drain() {
        int n = 0;
        wm_event e;
        while (wm->queue.events_count > 0) n += wm_dispatch_next_event(&e, wm);
        return n;
    }
    int queued_type(int i) { return wm->queue.events[(wm->queue.events_ptr + i) % WM_EVENTS].type; }
};

TEST_F(Events, RingFullInactiveAndOrder) {
    EXPECT_EQ(wm_send_event(nullptr, WM_EVT_USER, wm), -1);  // not started
    EXPECT_EQ(wm_push_event(nullptr, WM_EVT_USER, 0, 0, 0, 0, 0, 0, nullptr), -1);
    screen();
    for (int i = 0; i < 128; i++) ASSERT_EQ(wm_push_event(nullptr, WM_EVT_USER, 0, i, 0, 0, 0, 0, wm), 0);
    EXPECT_EQ(wm_push_event(nullptr, WM_EVT_USER, 0, 128, 0, 0, 0, 0, wm), 1);
    EXPECT_EQ(wm_send_event(nullptr, WM_EVT_USER, wm), 1);
    wm_event batch[2] = {};
    EXPECT_EQ(wm_push_events(batch, 2, wm), 1);
    // FIFO across the wrap of the ring.
    wm_event e;
    for (int i = 0; i < 100; i++) wm_dispatch_next_event(&e, wm);
    for (int i = 0; i < 50; i++) wm_push_event(nullptr, WM_EVT_USER, 0, 1000 + i, 0, 0, 0, 0, wm);
    std::vector<int> xs;
    while (wm->queue.events_count) {
        wm_dispatch_next_event(&e, wm);
        xs.push_back(e.x);
    }
    ASSERT_EQ(xs.size(), 78u);
    EXPECT_EQ(xs[0], 100);
    EXPECT_EQ(xs[27], 127);
    EXPECT_EQ(xs[28], 1000);
    EXPECT_EQ(xs[77], 1049);
    // An event with a window goes straight to it; the push stamps the time.
    wm_window* left = named("left");
    wm_push_event(left, WM_EVT_USER, 0, 0, 0, 0, 0, 0, wm);
    g_got.clear();
    EXPECT_EQ(wm_dispatch_next_event(&e, wm), 1);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].win, "left");
    EXPECT_EQ(e.time, wmtest::g_ticks);
    EXPECT_EQ(wm_dispatch_next_event(&e, wm), 0);  // empty
}

TEST_F(Events, KeysLowerCaseAndRepeatMark) {
    screen();
    wm_set_focus(named("left"), wm);
    g_got.clear();
    struct Step {
        int type, key, flags;
        int want_key;
        bool want_repeat;
    } steps[] = {
        {WM_EVT_BUTTONDOWN, 'Q', 0, 'q', false},
        {WM_EVT_BUTTONDOWN, 'q', 0, 'q', true},                // same key, no key-up between
        {WM_EVT_BUTTONDOWN, 'q', EVT_FLAG_SHIFT, 'q', false},  // other modifiers: new key
        {WM_EVT_BUTTONUP, 'q', 0, 'q', false},
        {WM_EVT_BUTTONDOWN, 'q', EVT_FLAG_SHIFT, 'q', false},  // the key-up cleared the record
        {WM_EVT_MOUSEMOVE, 'Q', 0, 'Q', false},                // pointer events keep their key
    };
    for (const Step& s : steps) wm_push_event(nullptr, s.type, s.flags, 5, 5, s.key, 0, 1024, wm);
    drain();
    ASSERT_EQ(g_got.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ((int)g_got[i].evt.key, steps[i].want_key) << i;
        EXPECT_EQ((g_got[i].evt.flags & EVT_FLAG_REPEAT) != 0, steps[i].want_repeat) << i;
        EXPECT_EQ(g_got[i].win, "left") << i;
    }
}

TEST_F(Events, TouchSlots) {
    screen();
    int f[12];
    // Eleven fingers: the mouse, nine numbered touches, one ignored.
    for (int i = 0; i < 11; i++) wm_touch_collect(0, 3, 0, i, i, 1024, &f[i], wm);
    for (int i = 0; i < 11; i++) wm_touch_collect(1, 3, 0, i + 1, i, 1024, &f[i], wm);
    wm_touch_collect(2, 3, 0, 1, 1, 1024, &f[10], wm);  // release of the ignored one
    wm_touch_flush(wm);
    ASSERT_EQ(wm->queue.events_count, 20);
    EXPECT_EQ(queued_type(0), WM_EVT_MOUSEBUTTONDOWN);
    for (int i = 1; i < 10; i++) {
        EXPECT_EQ(queued_type(i), WM_EVT_TOUCHBEGIN);
        EXPECT_EQ(wm->queue.events[(wm->queue.events_ptr + i) % WM_EVENTS].scancode, i);
    }
    EXPECT_EQ(queued_type(10), WM_EVT_MOUSEMOVE);
    EXPECT_EQ(queued_type(19), WM_EVT_TOUCHMOVE);
    // First finger lifted while the others stay: the next new one is the mouse.
    wm_touch_collect(2, 3, 0, 0, 0, 1024, &f[0], wm);
    wm_touch_collect(0, 3, 0, 0, 0, 1024, &f[11], wm);
    wm_touch_collect(2, 3, 0, 0, 0, 1024, &f[5], wm);
    wm_touch_flush(wm);
    EXPECT_EQ(queued_type(20), WM_EVT_MOUSEBUTTONUP);
    EXPECT_EQ(queued_type(21), WM_EVT_MOUSEBUTTONDOWN);
    EXPECT_EQ(queued_type(22), WM_EVT_TOUCHEND);
    EXPECT_EQ(wm->queue.events[(wm->queue.events_ptr + 22) % WM_EVENTS].scancode, 5);
    EXPECT_EQ(wm->queue.touch_busy[5], 0);
}

TEST_F(Events, TouchPositionsAndWheel) {
    screen();
    wm->video.real_window_width = 64;
    wm->video.real_window_height = 48;
    struct Case {
        int angle, zoom, flags;
        int x, y;
        int want_x, want_y;
    } cases[] = {
        {0, 1, 2, 10, 20, 10, 20},
        {1, 1, 2, 10, 20, 48 - 1 - 20, 10},
        {2, 1, 2, 10, 20, 64 - 1 - 10, 48 - 1 - 20},
        {3, 1, 2, 10, 20, 20, 64 - 1 - 10},
        {0, 2, 2, 10, 21, 5, 10},
        {0, 1, 0, 10, 20, 10, 20},      // no transform without bit 1
        {0, 1, 1, -100, 500, -16, 64},  // clamped to the screen + 16
        {0, 1, 0, -100, 500, -100, 500},
    };
    for (const Case& c : cases) {
        wm->screen.screen_angle = c.angle;
        wm->screen.screen_zoom = c.zoom;
        wm_touch_geometry_publish(wm);
        int t = 0;
        wm_touch_collect(0, c.flags, EVT_FLAG_CTRL, c.x, c.y, 77, &t, wm);
        const wm_event& e = wm->queue.pending_evts[wm->queue.pending_evts_count - 1];
        EXPECT_EQ(e.x, c.want_x) << c.angle << " " << c.zoom << " " << c.flags;
        EXPECT_EQ(e.y, c.want_y) << c.angle << " " << c.zoom << " " << c.flags;
        EXPECT_EQ(e.flags, EVT_FLAG_CTRL);
        EXPECT_EQ(e.pressure, 77);
        wm_touch_collect(2, c.flags, 0, c.x, c.y, 0, &t, wm);
    }
    wm->queue.pending_evts_count = 0;
    wm_touch_collect(3, 0, 0, 1, 1, 1, nullptr, wm);
    wm_touch_collect(3, 0, 0, 1, 1, 0, nullptr, wm);
    wm_touch_collect(4, 0, 0, 1, 1, 2, nullptr, wm);
    wm_touch_collect(4, 0, 0, 1, 1, -1, nullptr, wm);
    int keys[4] = {KEY_MOUSE_SCROLLUP, KEY_MOUSE_SCROLLDOWN, 32, 64};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(wm->queue.pending_evts[i].type, WM_EVT_MOUSEBUTTONDOWN);
        EXPECT_EQ((int)wm->queue.pending_evts[i].key, keys[i]);
    }
    // A full pending buffer is flushed before the 33rd touch.
    wm->queue.pending_evts_count = 0;
    wm->queue.events_count = 0;
    int t = 0;
    for (int i = 0; i < 33; i++) wm_touch_collect(3, 0, 0, 1, 1, 1, &t, wm);
    EXPECT_EQ(wm->queue.events_count, 32);
    EXPECT_EQ(wm->queue.pending_evts_count, 1);
}

TEST_F(Events, PointerRoutingCaptureAndWheel) {
    screen();
    wm_window* left = named("left");
    wm_window* right = named("right");
    right->flags |= WIN_FLAG_NO_FOCUS;
    wm_set_focus(left, wm);
    g_got.clear();
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 40, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, 10, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, 10, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, 40, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    drain();
    ASSERT_EQ(g_got.size(), 4u);
    EXPECT_EQ(g_got[0].win, "right");
    EXPECT_EQ(g_got[1].win, "right");
    EXPECT_EQ(g_got[2].win, "right");
    EXPECT_EQ(g_got[3].win, "left");  // capture over: the focus gets moves
    EXPECT_EQ(wm->windows.focus_win, left);
    EXPECT_EQ(wm->windows.pointer_x, 40);

    // The wheel goes to the window under the pointer, focus unchanged; over
    // no window it is dropped.
    g_got.clear();
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 40, 5, KEY_MOUSE_SCROLLUP, 0, 1, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 200, 5, KEY_MOUSE_SCROLLDOWN, 0, 1, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 200, 5, KEY_MOUSE_LEFT, 0, 1, wm);
    EXPECT_EQ(drain(), 1);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].win, "right");
    EXPECT_EQ(wm->windows.focus_win, left);
    EXPECT_EQ(wm->windows.capture_win, nullptr);

    // A press moves the focus: left gets UNFOCUS, right gets FOCUS, then the press.
    right->flags &= ~WIN_FLAG_NO_FOCUS;
    g_got.clear();
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 40, 5, KEY_MOUSE_LEFT, 0, 1, wm);
    drain();
    ASSERT_EQ(g_got.size(), 3u);
    EXPECT_EQ(g_got[0].evt.type, WM_EVT_UNFOCUS);
    EXPECT_EQ(g_got[0].win, "left");
    EXPECT_EQ(g_got[1].evt.type, WM_EVT_FOCUS);
    EXPECT_EQ(g_got[2].win, "right");
}

TEST_F(Events, CaptureOnARemovedWindow) {
    screen();
    wm_window* right = named("right");
    right->flags |= WIN_FLAG_NO_FOCUS;
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 40, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    drain();
    wm_window_remove(right, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, 41, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, 41, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
    drain();
    EXPECT_EQ(count_of(log_text(), "ERROR: can't handle event"), 2);
    EXPECT_EQ(wm->windows.capture_win, nullptr);
}

TEST_F(Events, DoublePress) {
    screen();
    wm_window* left = named("left");
    wm_set_focus(left, wm);
    auto press = [&](int type) {
        wm_push_event(nullptr, type, 0, 5, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
        drain();
        return (g_got.back().evt.flags & EVT_FLAG_DOUBLECLICK) != 0;
    };
    EXPECT_FALSE(press(WM_EVT_MOUSEBUTTONDOWN));
    wmtest::advance_ms(150);
    EXPECT_TRUE(press(WM_EVT_MOUSEBUTTONDOWN));
    EXPECT_TRUE(press(WM_EVT_MOUSEMOVE));
    EXPECT_TRUE(press(WM_EVT_MOUSEBUTTONUP));
    wmtest::advance_ms(150);
    EXPECT_FALSE(press(WM_EVT_MOUSEBUTTONDOWN));  // a third press is single again
    EXPECT_FALSE(press(WM_EVT_MOUSEMOVE));
    wmtest::advance_ms(250);
    EXPECT_FALSE(press(WM_EVT_MOUSEBUTTONDOWN));  // too slow

    // Presses taken late are as far apart as the window system got them.
    auto aged = [&](uint32_t age_ms) {
        wm_push_event_aged(age_ms, nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 5, 5, KEY_MOUSE_LEFT, 0, 1024, wm);
        drain();
        return (g_got.back().evt.flags & EVT_FLAG_DOUBLECLICK) != 0;
    };
    wmtest::advance_ms(1000);
    EXPECT_FALSE(aged(0));
    wmtest::advance_ms(700);
    EXPECT_TRUE(aged(600));  // 100 ms after the first
    wmtest::advance_ms(1000);
    EXPECT_FALSE(aged(50));
    wmtest::advance_ms(300);
    EXPECT_FALSE(aged(0));  // 350 ms after it
    // Ages are whole ms of the window system's clock: a press that came
    // later but whose age is a ms too long is not placed before the first.
    wmtest::advance_ms(1000);
    EXPECT_FALSE(aged(0));
    EXPECT_TRUE(aged(1));
}

TEST_F(Events, MoveMerging) {
    screen();
    wm_set_focus(named("left"), wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, 1, 1, 1, 0, 0, wm);
    for (int i = 0; i < 10; i++) wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, i, 1, 1, 0, 0, wm);
    wm_loop_step(wm);
    int live = 0;
    for (int i = 0; i < wm->queue.events_count; i++) live += queued_type(i) != 0;
    EXPECT_EQ(live, 2);
    g_got.clear();
    drain();
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[1].evt.x, 9);  // the newest move survives

    // Moves on either side of a release are both kept; touch moves merge per slot.
    wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, 1, 1, 1, 0, 0, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, 1, 1, 1, 0, 0, wm);
    wm_push_event(nullptr, WM_EVT_MOUSEMOVE, 0, 2, 1, 1, 0, 0, wm);
    wm_push_event(nullptr, WM_EVT_TOUCHMOVE, 0, 3, 1, 1, 1, 0, wm);
    wm_push_event(nullptr, WM_EVT_TOUCHMOVE, 0, 4, 1, 1, 2, 0, wm);
    wm_push_event(nullptr, WM_EVT_TOUCHMOVE, 0, 5, 1, 1, 1, 0, wm);
    wm_loop_step(wm);
    std::vector<int> types;
    for (int i = 0; i < wm->queue.events_count; i++) types.push_back(queued_type(i));
    EXPECT_EQ(types, (std::vector<int>{WM_EVT_MOUSEMOVE, WM_EVT_MOUSEBUTTONUP, WM_EVT_MOUSEMOVE, 0,
                                       WM_EVT_TOUCHMOVE, WM_EVT_TOUCHMOVE}));
    // Events a scan has passed are not merged by a later one.
    wm_push_event(nullptr, WM_EVT_TOUCHMOVE, 0, 6, 1, 1, 1, 0, wm);
    wm_loop_step(wm);
    EXPECT_EQ(queued_type(5), WM_EVT_TOUCHMOVE);
}

int g_fired = 0;
std::vector<uint32_t> g_fire_times;
void count_timer(void* data, wm_timer* t, window_manager* wm) {
    g_fired++;
    g_fire_times.push_back(wmtest::g_ms);
    if (data) wm_timer_remove((int)t->id, wm);  // one-shot
}

TEST_F(Events, TimersAcrossTheClockWrap) {
    opt("maxfps", 0);  // every loop step is a frame
    screen();
    g_fired = 0;
    g_fire_times.clear();
    wmtest::set_clock(0xFFFFFFFFu - 30);  // the ms clock wraps 31 ms from now
    int periodic = wm_timer_add(count_timer, nullptr, 20, wm);
    int once = wm_timer_add(count_timer, (void*)1, 50, wm);
    EXPECT_GT(periodic, 0);
    EXPECT_GT(once, periodic);
    uint32_t t0 = wmtest::g_ms;
    wm_event e;
    for (int i = 0; i < 100; i++) {
        wm_dispatch_next_event(&e, wm);
        wm_loop_step(wm);
        wmtest::advance_ms(1);
    }
    // Periodic: at 20, 40, 60, 80 ms after the start; one-shot at 50 ms.
    std::vector<uint32_t> rel;
    for (uint32_t t : g_fire_times) rel.push_back(t - t0);
    EXPECT_EQ(rel, (std::vector<uint32_t>{20, 40, 50, 60, 80}));
    EXPECT_EQ(wm->timers_num, 1);
    wm_timer_remove(periodic, wm);
    wm_timer_remove(-1, wm);
    EXPECT_EQ(wm->timers_num, 0);
    for (int i = 0; i < 16; i++) EXPECT_GE(wm_timer_add(count_timer, nullptr, 1000, wm), 0);
    EXPECT_EQ(wm_timer_add(count_timer, nullptr, 1000, wm), -1);
}

// One timer pass walks the slots in order: a timer that removes itself is not
// re-armed and the one moving down into its slot waits for the next pass; a
// callback's new period applies from this firing on; ids wrap after 28 bits.
std::vector<std::string> g_timer_log;
void named_timer(void* data, wm_timer* t, window_manager* wm) {
    const char* name = (const char*)data;
    g_timer_log.push_back(name);
    if (name[0] == 'A') wm_timer_remove((int)t->id, wm);
    if (name[0] == 'P') t->period = 7;
}

TEST_F(Events, TimerPassOrderPeriodAndIdWrap) {
    opt("maxfps", 0);
    screen();
    g_timer_log.clear();
    wm_timer_add(named_timer, (void*)"A", 10, wm);
    int b = wm_timer_add(named_timer, (void*)"B", 10, wm);
    wm_timer_add(named_timer, (void*)"C", 10, wm);
    int p = wm_timer_add(named_timer, (void*)"P", 10, wm);
    wmtest::advance_ms(10);
    wm_event e;
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    EXPECT_EQ(g_timer_log, (std::vector<std::string>{"A", "C", "P"}));
    ASSERT_EQ(wm->timers_num, 3);
    EXPECT_EQ(wm->timers[0].id, (uint32_t)b);  // moved down, still due
    g_timer_log.clear();
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    EXPECT_EQ(g_timer_log, (std::vector<std::string>{"B"}));
    // P changed its period to 7 ms during the firing at 10 ms.
    g_timer_log.clear();
    for (int ms = 11; ms <= 17; ms++) {
        wmtest::advance_ms(1);
        wm_dispatch_next_event(&e, wm);
        wm_loop_step(wm);
        if (!g_timer_log.empty()) {
            EXPECT_EQ(ms, 17);
            break;
        }
    }
    EXPECT_EQ(g_timer_log, (std::vector<std::string>{"P"}));
    wm_timer_remove(p, wm);

    wm->timers_id_counter = 268435454;
    EXPECT_EQ(wm_timer_add(count_timer, nullptr, 1000, wm), 268435455);
    EXPECT_EQ(wm_timer_add(count_timer, nullptr, 1000, wm), 0);
    EXPECT_EQ(wm_timer_add(count_timer, nullptr, 1000, wm), 1);
    wm_timer_remove(0, wm);
    EXPECT_EQ(wm->timers_num, 4);
    EXPECT_EQ(wm->timers[3].id, 1u);
}

TEST_F(Events, KeyAutoRepeat) {
    opt("maxfps", 0);
    screen();
    wm_set_focus(named("left"), wm);
    g_got.clear();
    uint32_t press_ms = wmtest::g_ms;
    uint32_t press_ticks = wmtest::g_ticks;
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, EVT_FLAG_AUTOREPEAT, 0, 0, 'A', 4, 1024, wm);
    std::vector<uint32_t> downs;  // ms after the press at which key-downs arrived
    wm_event e;
    for (int ms = 0; ms <= 500; ms++) {
        if (ms == 460) wm_push_event(nullptr, WM_EVT_BUTTONUP, EVT_FLAG_AUTOREPEAT, 0, 0, 'A', 4, 1024, wm);
        size_t before = g_got.size();
        wm_dispatch_next_event(&e, wm);
        for (size_t i = before; i < g_got.size(); i++) {
            if (g_got[i].evt.type != WM_EVT_BUTTONDOWN) continue;
            downs.push_back(wmtest::g_ms - press_ms);
            EXPECT_EQ((int)g_got[i].evt.key, 'a');
            EXPECT_EQ(g_got[i].evt.time, press_ticks);  // the key-down's own stamp
        }
        wm_loop_step(wm);
        wmtest::advance_ms(1);
    }
    // The press, then 333 ms later, then every 50 ms until the key-up.
    ASSERT_FALSE(downs.empty());
    std::vector<uint32_t> want = {0, 334, 384, 434};
    EXPECT_EQ(downs, want);
    EXPECT_EQ(wm->queue.key_repeat_timer, -1);
    EXPECT_EQ(wm->timers_num, 0);
}

TEST_F(Events, KeyAutoRepeatWithoutFreeTimer) {
    opt("maxfps", 0);
    screen();
    for (int i = 0; i < 16; i++) wm_timer_add(count_timer, nullptr, 100000, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, EVT_FLAG_AUTOREPEAT, 0, 0, 'a', 4, 1024, wm);
    wm_event e;
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    EXPECT_EQ(wm->queue.key_repeat_timer, -1);
}

TEST_F(Events, LoopStepFrameWorkAndExit) {
    opt("maxfps", 0);
    screen();
    wm_event e;
    wmtest::g_hook_events.clear();
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    ASSERT_EQ(wmtest::g_hook_events.size(), 1u);
    EXPECT_EQ(wmtest::g_hook_events[0].type, WM_EVT_FRAME);
    EXPECT_EQ(wmtest::g_hook_events[0].window, nullptr);
    EXPECT_EQ(wm->video.frame_flag, 0);
    // Without a frame flag no per-frame work.
    wm_loop_step(wm);
    EXPECT_EQ(wmtest::g_hook_events.size(), 1u);
    // A failed allocation is reported once, at the next frame, in a modal
    // message box; a robot in the per-frame hook reads it and presses Enter.
    smem_error_size = 12345;
    std::string shown;
    int robot_frames = 0;
    wmtest::g_hook = [&](wm_event* ev, window_manager* w) {
        if (ev->type != WM_EVT_FRAME) return 0;
        robot_frames++;
        dialog_data* d = w->windows.focus_win && w->windows.focus_win->handler == dialog_handler
                             ? (dialog_data*)w->windows.focus_win->data
                             : nullptr;
        if (d && d->text && shown.empty()) {
            shown = d->text;
            wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ENTER, 0, 1024, w);
        }
        return 0;
    };
    wm_dispatch_next_event(&e, wm);
    wm_loop_step(wm);
    EXPECT_EQ(smem_error_size, 0u);
    EXPECT_EQ(shown, "Memory allocation error\nCan't allocate 12345 bytes");
    EXPECT_LT(robot_frames, 10);
    // Closed: hidden at once, removed through the queue.
    while (wm->queue.events_count > 0) wm_dispatch_next_event(&e, wm);
    EXPECT_EQ(wm_window_find_by_handler(wm->windows.root_win, dialog_handler), nullptr);
    // The hook consumes what it likes: the window never sees it.
    wmtest::g_hook = [](wm_event* ev, window_manager*) { return ev->type == WM_EVT_USER ? 1 : 0; };
    g_got.clear();
    wm_send_event(named("left"), WM_EVT_USER, wm);
    EXPECT_EQ(wm_dispatch_next_event(&e, wm), 1);
    EXPECT_TRUE(g_got.empty());
    // The exit request ends the loop and stops dispatching.
    wm_send_event(named("left"), WM_EVT_USER, wm);
    wm_request_exit(wm);
    EXPECT_EQ(wm_dispatch_next_event(&e, wm), 0);
    EXPECT_EQ(wm_loop_step(wm), 1);
    wm_request_exit(nullptr);
}

// Pushes from another thread while the engine thread dispatches: nothing is
// lost or duplicated (run under the sanitizers for the data races).
TEST_F(Events, PushFromAnotherThread) {
    opt("maxfps", 0);
    screen();
    wm_set_focus(named("left"), wm);
    g_got.clear();
    std::thread input([&] {
        for (int i = 0; i < 2000; i++) {
            while (wm_push_event(nullptr, WM_EVT_BUTTONDOWN, EVT_FLAG_AUTOREPEAT, 0, 0, 'a' + i % 20, 0, 1024,
                                 wm))
                std::this_thread::yield();
        }
    });
    wm_event e;
    int keys = 0;
    while (keys < 2000) {
        wm_dispatch_next_event(&e, wm);
        wm_loop_step(wm);
        keys = 0;
        for (auto& g : g_got) keys += g.evt.type == WM_EVT_BUTTONDOWN && g.evt.time != 0;
    }
    input.join();
    EXPECT_LE(wm->timers_num, 1);
}

// Touches mapped on the input thread while the engine thread turns the
// screen: the input thread reads only the published copy, so every touch
// lands on one whole geometry (a torn read would mix an angle with the other
// one's sizes), and the sanitizer run sees no race.
TEST_F(Events, TouchesWhileTheScreenTurns) {
    opt("maxfps", 0);
    screen();
    wm->video.real_window_width = 64;
    wm->video.real_window_height = 48;
    std::atomic<bool> done{false};
    std::thread input([&] {
        int t = 0;
        for (int i = 0; i < 3000; i++) {
            wm_touch_collect(0, 2, 0, 63, 0, 1024, &t, wm);
            wm_touch_collect(2, 2, 0, 63, 0, 1024, &t, wm);
            wm_touch_flush(wm);
        }
        done = true;
    });
    wm_event e;
    bool ok = true;
    for (int n = 0; !done || wm->queue.events_count > 0; n++) {
        wm->screen.screen_angle = n & 1;  // 0: (63, 0); 1: (47, 63)
        wm_loop_step(wm);
        smutex_lock(&wm->queue.events_mutex);
        for (int i = 0; i < wm->queue.events_count; i++) {
            const wm_event& q = wm->queue.events[(wm->queue.events_ptr + i) & (WM_EVENTS - 1)];
            ok &= (q.x == 63 && q.y == 0) || (q.x == 47 && q.y == 63);
        }
        smutex_unlock(&wm->queue.events_mutex);
        while (wm->queue.events_count > 0) wm_dispatch_next_event(&e, wm);
    }
    input.join();
    EXPECT_TRUE(ok);
}

}  // namespace
