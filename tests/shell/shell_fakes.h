// A recording stand-in for what the shell drives (the engine main and the
// window manager's calls it makes), for the shell's tests. Include in
// exactly one file of a test executable.
#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/kestrel.h"
#include "shell/view.h"

namespace fake {

// One recorded call: kind "push", "touch", "flush", "send", "paused",
// "suspended", with the arguments that matter.
struct call {
    std::string kind;
    int type = 0, flags = 0, x = 0, y = 0, key = 0, scancode = 0;
    void* touch = nullptr;
    uint32_t age_ms = 0;
};

struct state {
    std::mutex m;
    std::vector<call> calls;
    std::atomic<int> entered{0};  // kestrel_main was called
    std::atomic<int> started{0};
    std::atomic<int> end_with_code{-1};  // >= 0: the engine ends by itself
    std::atomic<int> hang{0};            // ignores the exit request
    std::atomic<int> hold_gl{0};         // holds the GL mutex while hanging
    std::atomic<int> hanging{0};         // the engine thread is inside the hang
    std::atomic<int> start_delay_ms{0};  // before the stand-in of wm_init
    std::atomic<int> main_result{0};
    std::atomic<int> loops{0};
    std::atomic<int> gl_current{0};            // the context was current on the engine thread
    std::function<void(kestrel_engine*)> job;  // run once on the engine thread
    std::atomic<int> job_done{0};
    int argc_seen = 0;
    std::vector<std::string> argv_seen;

    void record(const call& c) {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(c);
    }
    std::vector<call> take() {
        std::lock_guard<std::mutex> l(m);
        std::vector<call> r;
        r.swap(calls);
        return r;
    }
    std::vector<call> snapshot() {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
    void reset() {
        std::lock_guard<std::mutex> l(m);
        calls.clear();
        entered = 0;
        started = 0;
        end_with_code = -1;
        hang = 0;
        hold_gl = 0;
        hanging = 0;
        start_delay_ms = 0;
        main_result = 0;
        loops = 0;
        gl_current = 0;
        job = nullptr;
        job_done = 0;
        argc_seen = 0;
        argv_seen.clear();
    }
};

inline state g;

inline int count(const std::vector<call>& calls, const std::string& kind, int type = -1) {
    int n = 0;
    for (const call& c : calls)
        if (c.kind == kind && (type < 0 || c.type == type)) n++;
    return n;
}

// Hands a job to the running engine thread and serves the UI until it ran.
inline bool run_on_engine(std::function<void(kestrel_engine*)> job, int timeout_ms = 10000);

// Serves the UI until pred holds or timeout_ms passed; true when it held.
inline bool pump_until(const std::function<bool()>& pred, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        app_step(5);
    }
    return true;
}

inline bool run_on_engine(std::function<void(kestrel_engine*)> job, int timeout_ms) {
    {
        std::lock_guard<std::mutex> l(g.m);
        g.job = std::move(job);
        g.job_done = 0;
    }
    return pump_until([] { return g.job_done.load() == 1; }, timeout_ms);
}

}  // namespace fake

// Mesa's drivers, loaded and unloaded by SDL, keep a few blocks for the
// life of the process. They have no frame pointers: only the slow unwinder
// reaches the SDL frames that the suppressions name.
extern "C" const char* kestrel_asan_program_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libSDL2-2.0.so\nleak:libEGL_mesa.so\nleak:libgallium\nleak:libGLdispatch.so\n";
}

// The engine main: runs the platform hook once per iteration, as the video
// device's event slot does, until an exit is requested.
int kestrel_main(kestrel_engine* e, int) {
    fake::g.entered = 1;
    fake::g.argc_seen = e->argc;
    for (int i = 0; i < e->argc; i++) fake::g.argv_seen.push_back(e->argv[i] ? e->argv[i] : "");
    fake::g.gl_current = e->bridge && e->bridge->gl_context ? 1 : 0;
    if (fake::g.start_delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(fake::g.start_delay_ms));
    // What wm_init does to the request.
    e->wm.exit_request = 0;
    e->wm.active = 1;
    smem_global_init();
    sfs_global_init();
    fake::g.started = 1;
    for (;;) {
        wm_platform_loop_hook(&e->wm);  // as the video device does
        fake::g.loops++;
        std::function<void(kestrel_engine*)> job;
        {
            std::lock_guard<std::mutex> l(fake::g.m);
            if (fake::g.job && !fake::g.job_done) job = fake::g.job;
        }
        if (job) {
            job(e);
            fake::g.job_done = 1;
        }
        if (fake::g.end_with_code >= 0) {
            e->exit_code = fake::g.end_with_code;
            break;
        }
        if (fake::g.hang) {
            if (fake::g.hold_gl) ios_gl_mutex_lock(e);
            fake::g.hanging = 1;
            while (fake::g.hang) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            fake::g.hanging = 0;
            if (fake::g.hold_gl) ios_gl_mutex_unlock(e);
        }
        if (e->wm.exit_request) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    e->wm.active = 0;
    sfs_global_deinit();
    smem_global_deinit();
    return fake::g.main_result;
}

void kestrel_set_paused(int paused, kestrel_engine*) {
    fake::call c;
    c.kind = "paused";
    c.type = paused;
    fake::g.record(c);
}

void kestrel_set_sound_suspended(int suspended, kestrel_engine*) {
    fake::call c;
    c.kind = "suspended";
    c.type = suspended;
    fake::g.record(c);
}

// The window manager keeps the platform table the bridge installs; its
// video device runs the table's per-frame hook.
namespace fake {
inline const wm_gl_platform* platform_table = nullptr;
}
void wm_gl_set_platform(const wm_gl_platform* table) {
    fake::platform_table = table;
}
void wm_platform_loop_hook(window_manager* wm) {
    if (fake::platform_table && fake::platform_table->loop_hook) fake::platform_table->loop_hook(wm);
}

void wm_request_exit(window_manager* wm) {
    if (wm) wm->exit_request = 1;
}

int wm_send_event(wm_window*, int type, window_manager*) {
    fake::call c;
    c.kind = "send";
    c.type = type;
    fake::g.record(c);
    return 0;
}

int wm_push_event_aged(uint32_t age_ms, wm_window*, int type, int flags, int x, int y, int key, int scancode,
                       int, window_manager*) {
    fake::call c;
    c.kind = "push";
    c.type = type;
    c.flags = flags;
    c.x = x;
    c.y = y;
    c.key = key;
    c.scancode = scancode;
    c.age_ms = age_ms;
    fake::g.record(c);
    return 0;
}

int wm_push_event(wm_window* win, int type, int flags, int x, int y, int key, int scancode, int pressure,
                  window_manager* wm) {
    return wm_push_event_aged(0, win, type, flags, x, y, key, scancode, pressure, wm);
}

int wm_touch_collect_aged(uint32_t age_ms, int type, int flags, int mods, int x, int y, int, void* touch,
                          window_manager*) {
    fake::call c;
    c.kind = "touch";
    c.type = type;
    c.flags = mods;
    c.scancode = flags;
    c.x = x;
    c.y = y;
    c.touch = touch;
    c.age_ms = age_ms;
    fake::g.record(c);
    return 0;
}

int wm_touch_flush(window_manager*) {
    fake::call c;
    c.kind = "flush";
    fake::g.record(c);
    return 0;
}
