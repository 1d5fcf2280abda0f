// Engine start and stop, the engine thread, the pause handshake and the
// opened-file slots. UI-thread waits keep serving the UI queue, because the
// engine thread may be waiting in ui_call_sync for the UI at that moment.
#include "shell/bridge.h"
#include "platform/sound/sound.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/slog.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "shell/app.h"
#include "shell/view.h"

kestrel_bridge g_kestrel_bridge;

// Guards input_ready: the UI holds it while it hands input over.
static pthread_mutex_t g_input_mutex = PTHREAD_MUTEX_INITIALIZER;

static void set_input_ready(kestrel_bridge* b, int ready) {
    if (b->input_ready == ready) return;
    pthread_mutex_lock(&g_input_mutex);
    b->input_ready = ready;
    pthread_mutex_unlock(&g_input_mutex);
}

window_manager* kestrel_input_begin(kestrel_bridge* b) {
    if (!b) return nullptr;
    pthread_mutex_lock(&g_input_mutex);
    if (b->input_ready && b->initialized && !b->thread_finished && !b->exit_requested &&
        !b->engine.wm.exit_request)
        return &b->engine.wm;
    pthread_mutex_unlock(&g_input_mutex);
    return nullptr;
}

void kestrel_input_end() {
    pthread_mutex_unlock(&g_input_mutex);
}

void kestrel_platform_loop_end(kestrel_engine* engine) {
    if (engine && engine->bridge) set_input_ready(engine->bridge, 0);
}

// UI-thread sleep that keeps the UI queue moving.
static void ui_sleep_ms(int ms) {
    ui_drain();
    stime_sleep_ms(ms);
}

// Serves the UI until done() or until ms have passed by the clock; true when
// done. The bound is the clock's: on a loaded machine each drain and sleep
// takes longer than asked, and a count of them stretched the end past the
// signal's deadline.
template <class Done>
static bool ui_wait(Done done, int ms, int step_ms) {
    const uint64_t end = stime_ns() + (uint64_t)ms * 1000000ull;
    while (!done()) {
        if (stime_ns() >= end) return false;
        ui_sleep_ms(step_ms);
    }
    return true;
}

static void clear_started_part(kestrel_bridge* b) {
    b->initialized = 0;
    memset((void*)&b->engine_thread, 0, sizeof(b->engine_thread));
    b->thread_finished = 0;
    b->wait_state = 0;
    b->pause_request = 0;
    b->pause_ack = 0;
    // The window-manager part holds atomics and mutexes; wm_init treats it
    // the same way.
    memset((void*)&b->engine, 0, sizeof(b->engine));
    b->screen_xsize = 0;
    b->screen_ysize = 0;
    b->safe_x = 0;
    b->safe_y = 0;
    b->safe_xsize = 0;
    b->safe_ysize = 0;
    b->screen_ppi = 0;
    b->screen_changes = 0;
    b->screen_changes_handled = 0;
    b->redraw_requests = 0;
    b->screen_framebuffer = 0;
    memset(b->midi_notifications, 0, sizeof(b->midi_notifications));
    b->midi_notifications_write = 0;
    b->view_controller = nullptr;
    b->view = nullptr;
    b->gl_context = nullptr;
    memset((void*)&b->gl_mutex, 0, sizeof(b->gl_mutex));
    b->exit_requested = 0;
    b->wm_live = 0;
    b->thread_given_up = 0;
    b->main_result = 0;
    b->thread_exited = 0;
    b->input_ready = 0;
}

static void slots_prepare(kestrel_bridge* b, int clear) {
    if (b->state_slots_ready & 1) return;
    b->state_slots_ready |= 1;
    if (clear) {
        b->state_in = nullptr;
        b->state_out = nullptr;
    }
}

// ---- the window manager's view of the platform (its video table) ----

// The bridge, when this window manager is the one inside it.
static kestrel_bridge* bridge_of_wm(window_manager* wm) {
    kestrel_bridge* b = &g_kestrel_bridge;
    if (!wm || wm != &b->engine.wm || b->engine.bridge != b) return nullptr;
    return b;
}

static int gl_lock(window_manager* wm) {
    kestrel_bridge* b = bridge_of_wm(wm);
    return b ? ios_gl_mutex_lock(&b->engine) : 0;
}
static void gl_unlock(window_manager* wm) {
    kestrel_bridge* b = bridge_of_wm(wm);
    if (b) ios_gl_mutex_unlock(&b->engine);
}
static void gl_present(window_manager* wm) {
    kestrel_bridge* b = bridge_of_wm(wm);
    if (b) ios_view_redraw(&b->engine);
}
// An engine main that does not open the window itself (at the size it
// chooses) gets it opened at its default size as soon as the window manager
// asks for the screen or runs its loop.
static void open_window_once(kestrel_bridge* b) {
    if (!view_window_open(b)) view_open_window(&b->engine, 0, 0);
}
static void loop_hook(window_manager* wm) {
    kestrel_bridge* b = bridge_of_wm(wm);
    if (!b) return;
    open_window_once(b);
    ios_event_loop_hook(&b->engine);
}
static int gl_geometry(window_manager* wm, wm_gl_geometry* g) {
    kestrel_bridge* b = bridge_of_wm(wm);
    if (!b || !b->view) return -1;
    open_window_once(b);
    g->changes = b->screen_changes;
    g->redraws = b->redraw_requests;
    g->changes_handled = b->screen_changes_handled;
    g->xsize = b->screen_xsize;
    g->ysize = b->screen_ysize;
    g->safe_x = b->safe_x;
    g->safe_y = b->safe_y;
    g->safe_xsize = b->safe_xsize;
    g->safe_ysize = b->safe_ysize;
    g->ppi = b->screen_ppi;
    return 0;
}
static void gl_set_handled(window_manager* wm, int32_t value) {
    kestrel_bridge* b = bridge_of_wm(wm);
    if (b) b->screen_changes_handled = value;
}
static uint32_t gl_framebuffer(window_manager* wm) {
    kestrel_bridge* b = bridge_of_wm(wm);
    return b ? b->screen_framebuffer : 0;
}

static const wm_gl_platform g_wm_platform = {gl_lock,     gl_unlock,      gl_present,    loop_hook,
                                             gl_geometry, gl_set_handled, gl_framebuffer};

const wm_gl_platform* kestrel_bridge_wm_platform() {
    return &g_wm_platform;
}

static void* kestrel_thread(void* arg) {
    kestrel_bridge* b = (kestrel_bridge*)arg;
    while (b->wait_state == KESTREL_WAIT_BACKGROUND) stime_sleep_ms(20);
    if (b->wait_state != KESTREL_WAIT_NO_START) {
        if (b->exit_requested) {
            // Terminated before it started: nothing to run.
            slog_printf("kestrel thread: exit requested before the start\n");
        } else if (view_make_current(b, 1) != 0) {
            slog_printf("kestrel thread: can't make the GL context current\n");
            b->main_result = 1;
        } else {
            wm_gl_set_platform(&g_wm_platform);
            if (b->app && b->app->main) {
                b->main_result = b->app->main(&b->engine, 1);
            } else {
                slog_printf("kestrel thread: the application gives no engine main\n");
                b->main_result = 1;
            }
            set_input_ready(b, 0);
            view_make_current(b, 0);
        }
        b->thread_finished = 1;
        // Wake the UI loop: it runs the terminate path when the engine
        // ended by itself.
        app_push_window_event(APP_ENGINE_ENDED);
    }
    view_thread_end();
    b->thread_exited = 1;
    return nullptr;
}

void kestrel_init(void* view_controller, kestrel_bridge* b) {
    if (!b) return;
    slog_printf("kestrel_init() ...\n");
    clear_started_part(b);
    b->engine.bridge = b;
    b->engine.instance_id = b->saved_instance_id;
    b->engine.argc = b->argc;
    b->engine.argv = b->argv;

    if (b->state_slots_ready & 1) {
        kestrel_app_state_free(b->state_out.exchange(nullptr));
    } else {
        slots_prepare(b, 1);
    }

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&b->gl_mutex, &attr);
    pthread_mutexattr_destroy(&attr);

    b->view_controller = view_controller;
    view_set_kestrel(view_controller, b);
    audiobus_init(b->view);

    if (view_init(b) != 0) return;

    slocale_fill_system_lang();
    slog_printf("kestrel_init(): screen %d x %d; lang %s\n", b->screen_xsize.load(), b->screen_ysize.load(),
                kestrel_system_lang);

    b->wait_state = KESTREL_WAIT_RUN;
    // Logged before the engine thread starts: its options (-ncl) may turn
    // the console log off as soon as it runs.
    slog_printf("kestrel_init(): done\n");
    int err = pthread_create(&b->engine_thread, nullptr, kestrel_thread, b);
    if (err) {
        slog_printf("kestrel_init(): pthread_create error %d\n", err);
        return;
    }
    err = pthread_detach(b->engine_thread);
    if (err) {
        slog_printf("kestrel_init(): pthread_detach error %d\n", err);
        return;
    }
    b->initialized = 1;
}

void kestrel_deinit(kestrel_bridge* b) {
    if (!b) return;
    slog_printf("kestrel_deinit() ...\n");
    if (!b->initialized) {
        b->wait_state = KESTREL_WAIT_NO_START;
        return;
    }
    b->exit_requested = 1;
    b->wait_state = KESTREL_WAIT_RUN;
    if (b->wm_live) wm_request_exit(&b->engine.wm);
    b->pause_request = 0;

    if (!ui_wait([b] { return !b->pause_ack; }, 4010, 10)) slog_printf("Thread stop timeout!\n");
    if (!ui_wait([b] { return b->thread_finished != 0; }, 7000, 20)) {
        // No cancel: the thread may hold engine mutexes. It is left alone,
        // and so are the GL context and mutex it may still use.
        slog_printf("kestrel_deinit(): thread timeout\n");
        b->thread_given_up = 1;
    } else {
        // Its wake-up and clean-up calls into the window system come after
        // thread_finished; the window may go only once they are done.
        ui_wait([b] { return b->thread_exited != 0; }, 1000, 5);
    }
    b->saved_instance_id = b->engine.instance_id;
    view_deinit(b);
    audiobus_deinit();
    if (!b->thread_given_up) pthread_mutex_destroy(&b->gl_mutex);
    b->initialized = 0;
    slog_printf("kestrel_deinit(): done\n");
}

void kestrel_app_pause(kestrel_bridge* b) {
    if (!b) return;
    slog_printf("App pause\n");
    b->pause_request = 1;
    if (!ui_wait([b] { return (b->pause_ack & 1) || b->thread_finished; }, 4010, 10))
        slog_printf("App pause timeout!\n");
}

void kestrel_app_resume(kestrel_bridge* b) {
    if (!b) return;
    b->wait_state = KESTREL_WAIT_RUN;
    slog_printf("App resume\n");
    b->pause_request = 0;
    if (!ui_wait([b] { return !b->pause_ack || b->thread_finished; }, 4010, 10))
        slog_printf("App resume timeout!\n");
}

static kestrel_bridge* bridge_of(kestrel_engine* engine) {
    return engine ? engine->bridge : nullptr;
}

static void set_paused(kestrel_bridge* b, int paused, kestrel_engine* engine) {
    if (b->app && b->app->set_paused) b->app->set_paused(paused, engine);
}
static void set_sound_suspended(kestrel_bridge* b, int suspended, kestrel_engine* engine) {
    if (b->app && b->app->set_sound_suspended) b->app->set_sound_suspended(suspended, engine);
}

void ios_event_loop_hook(kestrel_engine* engine) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return;
    b->wm_live = 1;
    if (b->exit_requested && !engine->wm.exit_request) wm_request_exit(&engine->wm);
    // Inside the loop the window manager runs; once an exit is requested
    // the loop ends and the window manager goes: input stops first.
    set_input_ready(b, engine->wm.exit_request ? 0 : 1);

    if (b->pause_request == 1) {
        slog_printf("Kestrel event loop stopped\n");
        // silent_frames is the mixer's (audio thread); read it as such.
        std::atomic_ref<uint32_t> silent_frames(engine->sound.silent_frames);
        uint32_t silent_start = silent_frames.load(std::memory_order_relaxed);
        int32_t rate = std::atomic_ref<int32_t>(engine->sound.sound_rate).load(std::memory_order_relaxed);
        int suspended = 0;
        set_paused(b, 1, engine);
        b->pause_ack = 1;
        while (b->pause_request & 1) {
            if (rate != 0 && !suspended) {
                uint32_t now = silent_frames.load(std::memory_order_relaxed);
                // Sound during the pause resets the count: silence is then
                // measured from that reset.
                uint32_t silent = now >= silent_start ? now - silent_start : now;
                if (silent > 240u * (uint32_t)rate) {
                    slog_printf("kestrel_sound_device_stop...\n");
                    set_sound_suspended(b, 1, engine);
                    suspended = 1;
                }
            }
            stime_sleep_ms(200);
        }
        b->pause_ack = 0;
        set_paused(b, 0, engine);
        set_sound_suspended(b, 0, engine);
        slog_printf("Kestrel event loop started\n");
    }

    uint32_t requests = b->state_requests;
    if (b->state_requests_handled != requests) {
        b->state_requests_handled = requests;
        slog_printf("state request...\n");
        if (b->state_in.load()) wm_send_event(engine->wm.windows.root_win, WM_EVT_LOADSTATE, &engine->wm);
        if (b->state_save_request == 1) {
            b->state_save_request = 0;
            wm_send_event(engine->wm.windows.root_win, WM_EVT_SAVESTATE, &engine->wm);
        }
    }
}

void ios_app_state_set(kestrel_engine* engine, int out, kestrel_app_state* state) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return;
    slots_prepare(b, 1);
    if (out) {
        kestrel_app_state_free(b->state_out.exchange(state));
    } else {
        kestrel_app_state_free(b->state_in.exchange(state));
        b->state_requests++;
    }
}

kestrel_app_state* ios_app_state_get(kestrel_engine* engine, int out) {
    kestrel_bridge* b = bridge_of(engine);
    if (!b) return nullptr;
    if (!(b->state_slots_ready & 1)) return nullptr;
    return out ? b->state_out.exchange(nullptr) : b->state_in.exchange(nullptr);
}

int ios_import_url(kestrel_bridge* b, const char* path, int flags) {
    if (!b || !path || !path[0]) return -1;
    // Files come from the command line or a drop: they are read in place,
    // never copied, so a file we cannot read is refused.
    if (access(path, R_OK) != 0) {
        printf("Can't open %s\n", path);
        fflush(stdout);
        return -1;
    }
    printf("Opening %s (%s%s) ...\n", path, (flags & KESTREL_APP_STATE_TEMP) ? "T" : "",
           (flags & KESTREL_APP_STATE_IN_PLACE) ? "O" : "");
    fflush(stdout);
    kestrel_app_state* s = kestrel_app_state_new_file(path, flags);
    if (!s) return -1;
    slots_prepare(b, 1);
    kestrel_app_state_free(b->state_in.exchange(s));
    b->state_requests++;
    return 0;
}

int kestrel_bridge_exit_code(const kestrel_bridge* b) {
    if (!b) return 1;
    if (b->main_result != 0) return b->main_result;
    return b->engine.exit_code;
}
