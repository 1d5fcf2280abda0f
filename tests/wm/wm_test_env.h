// Shared set-up of the window-manager tests: the engine services, a clock
// the test moves by hand, the application event hook (installed through the
// window manager's table: no script host here) and the software test
// screen: headless frame pacing with a chosen size, a counting screen lock,
// the software-framebuffer drawing slots and a copy of every presented frame.
// Include it from exactly one source file per test executable.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "wm/wm.h"

namespace wmtest {

// The clock: ticks and ms move together; sleeping advances them.
inline uint32_t g_ticks = 0;
inline uint32_t g_ms = 0;
inline int g_sleeps = 0;
inline int g_slept_ms = 0;
inline uint32_t clock_ticks() {
    return g_ticks;
}
inline uint32_t clock_ms() {
    return g_ms;
}
inline void advance_ms(uint32_t ms) {
    g_ticks += ms * 50;
    g_ms += ms;
}
inline void clock_sleep(int ms) {
    g_sleeps++;
    g_slept_ms += ms;
    advance_ms((uint32_t)ms);
}
inline void set_clock(uint32_t ms) {
    g_ms = ms;
    g_ticks = ms * 50;
}

// The application's event hook: counts calls and may consume events.
inline std::function<int(wm_event*, window_manager*)> g_hook;
inline std::vector<wm_event> g_hook_events;

// The test screen.
struct screen_state {
    int xsize = 64, ysize = 48;
    int ppi = 0;  // what the window system says of its screen; 0: nothing, the window manager's default
    int locks = 0;
    int presents = 0;
    std::vector<wm_color> frame;  // the last presented frame, row by row
};
inline screen_state g_screen;

inline int screen_start(const char*, int, int, window_manager* wm) {
    if (g_screen.ppi > 0 && wm->screen.screen_ppi == 0) wm->screen.screen_ppi = g_screen.ppi;
    return wm_device_soft_screen_start(g_screen.xsize, g_screen.ysize, wm);
}
inline void screen_end(window_manager* wm) {
    wm_device_soft_screen_end(wm);
}
inline void screen_lock(wm_window*, window_manager* wm) {
    g_screen.locks++;
    wm->screen.screen_lock_counter++;
    wm->screen.screen_is_locked = 1;
}
inline void screen_unlock(wm_window*, window_manager* wm) {
    if (wm->screen.screen_lock_counter > 0) wm->screen.screen_lock_counter--;
    wm->screen.screen_is_locked = wm->screen.screen_lock_counter > 0;
}
inline void screen_vsync(int, window_manager*) {}
inline void screen_present(window_manager* wm) {
    if (!wm->screen.screen_changed || wm->exit_request) return;
    wm->screen.screen_changed = 0;
    g_screen.presents++;
    g_screen.frame.assign((size_t)wm->video.fb_xsize * wm->video.fb_ysize, 0);
    for (int y = 0; y < wm->video.fb_ysize; y++)
        for (int x = 0; x < wm->video.fb_xsize; x++)
            g_screen.frame[(size_t)y * wm->video.fb_xsize + x] =
                wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch];
}
inline void screen_reserved(window_manager*) {}

inline const wm_device_table g_screen_table = {
    nowin_device_event_handler,
    screen_start,
    screen_end,
    fb_draw_line,
    fb_draw_frect,
    fb_draw_image,
    screen_lock,
    screen_unlock,
    screen_vsync,
    screen_present,
    screen_reserved,
};

// Base services around each test; the leak check runs at the end.
class Env : public ::testing::Test {
protected:
    window_manager wm_storage{};
    window_manager* wm = &wm_storage;
    bool started = false;

    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init("3:/wm_test_log.txt");
        slocale_global_init();  // loads the default profile (none here: empty)
        g_wm_clock = {clock_ticks, clock_ms, clock_sleep};
        set_clock(1000000);
        g_sleeps = 0;
        g_slept_ms = 0;
        g_hook = nullptr;
        g_hook_events.clear();
        g_screen = screen_state();
        wm_set_device_override(nullptr);
        static const wm_app_hooks hooks = {app_event_hook, nullptr};
        wm_set_app_hooks(&hooks);
    }
    // The application's hook: in these tests, whatever the test installed.
    static int app_event_hook(wm_event* event, window_manager* wm) {
        if (event) g_hook_events.push_back(*event);
        return g_hook ? g_hook(event, wm) : 0;
    }
    void TearDown() override {
        if (started) stop();
        wm_set_device_override(nullptr);
        wm_set_app_hooks(nullptr);
        slocale_global_deinit();  // closes the default profile
        slog_global_deinit();
        sfs_global_deinit();
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
    }
    // The language comes from the system language when the profile has none.
    void set_lang(const char* lang) {
        slocale_global_deinit();
        snprintf(kestrel_system_lang, sizeof(kestrel_system_lang), "%s", lang);
        slocale_global_init();
    }
    // Starts the window manager on the test screen (or the flagged devices
    // with test_screen false); options are profile keys set before the start.
    int start(int xsize = 64, int ysize = 48, uint32_t flags = 0, bool test_screen = true) {
        g_screen.xsize = xsize;
        g_screen.ysize = ysize;
        wm_set_device_override(test_screen ? &g_screen_table : nullptr);
        int r = wm_init("test", 320, 240, flags, wm);
        started = r == 0;
        return r;
    }
    void stop() {
        if (wm->windows.root_win) wm_window_remove(wm->windows.root_win, wm);
        wm_deinit(wm);
        started = false;
    }
    void opt(const char* key, int value) { sprofile_set_int_value(key, value, nullptr); }
    std::string log_text() {
        char* t = slog_get_tail(nullptr, 1 << 20);
        std::string s = t ? t : "";
        smem_free(t);
        return s;
    }
    static int count_of(const std::string& hay, const std::string& needle) {
        int n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
        return n;
    }
};

}  // namespace wmtest
