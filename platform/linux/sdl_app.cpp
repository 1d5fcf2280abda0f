// The application over SDL: the main thread's event loop plays the mobile
// OS's application object and main queue. Window minimize and restore are
// the pause and resume handshakes; window close, SIGINT and SIGTERM (SDL's
// quit event) and the engine ending by itself run the terminate path.
// Memory here comes from the system allocator: the UI outlives every run
// of the engine's memory manager.
#include <SDL.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "platform/app.h"
#include "platform/bridge.h"
#include "platform/kestrel.h"
#include "platform/linux/sdl_view.h"
#include "platform/services.h"
#include "platform/view.h"

// UI queue: a fixed ring under a mutex; an SDL user event wakes the loop.
#define UI_QUEUE_SIZE 256

struct ui_call {
    ui_fn fn;
    void* arg;
};

static pthread_mutex_t g_queue_mutex = PTHREAD_MUTEX_INITIALIZER;
static ui_call g_queue[UI_QUEUE_SIZE];
static int g_queue_head, g_queue_count;
static std::atomic<int> g_ui_alive;
static std::atomic<uint32_t> g_wake_event;
static pthread_t g_ui_thread;

enum { WAKE_QUEUE = 0, WAKE_ENGINE_ENDED = 1 };

static void wake(int code) {
    uint32_t type = g_wake_event;
    if (!type) return;
    SDL_Event e;
    memset(&e, 0, sizeof(e));
    e.type = type;
    e.user.code = code;
    SDL_PushEvent(&e);
}

int ui_is_ui_thread() { return g_ui_alive && pthread_equal(pthread_self(), g_ui_thread); }

int ui_post(ui_fn fn, void* arg) {
    if (!fn || !g_ui_alive) return -1;
    pthread_mutex_lock(&g_queue_mutex);
    if (g_queue_count >= UI_QUEUE_SIZE) {
        pthread_mutex_unlock(&g_queue_mutex);
        return -1;
    }
    g_queue[(g_queue_head + g_queue_count) % UI_QUEUE_SIZE] = {fn, arg};
    g_queue_count++;
    pthread_mutex_unlock(&g_queue_mutex);
    wake(WAKE_QUEUE);
    return 0;
}

static void drain_queue() {
    for (;;) {
        pthread_mutex_lock(&g_queue_mutex);
        if (g_queue_count == 0) {
            pthread_mutex_unlock(&g_queue_mutex);
            return;
        }
        ui_call c = g_queue[g_queue_head];
        g_queue_head = (g_queue_head + 1) % UI_QUEUE_SIZE;
        g_queue_count--;
        pthread_mutex_unlock(&g_queue_mutex);
        c.fn(c.arg);
    }
}

void ui_drain() {
    if (ui_is_ui_thread()) drain_queue();
}

// A synchronous call lives on the heap: a caller that timed out may be gone
// when the UI gets to it. Two references, the caller's and the queue's.
struct ui_sync_job {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    std::atomic<int> refs;
    int state;  // 0 queued, 1 running, 2 done, 3 abandoned
    ui_fn fn;
    void* arg;
};

static void job_release(ui_sync_job* j) {
    if (j->refs.fetch_sub(1) != 1) return;
    pthread_cond_destroy(&j->cond);
    pthread_mutex_destroy(&j->mutex);
    free(j);
}

static void job_run(void* arg) {
    ui_sync_job* j = (ui_sync_job*)arg;
    pthread_mutex_lock(&j->mutex);
    if (j->state == 3) {
        pthread_mutex_unlock(&j->mutex);
        job_release(j);
        return;
    }
    j->state = 1;
    pthread_mutex_unlock(&j->mutex);
    j->fn(j->arg);
    pthread_mutex_lock(&j->mutex);
    j->state = 2;
    pthread_cond_broadcast(&j->cond);
    pthread_mutex_unlock(&j->mutex);
    job_release(j);
}

int ui_call_sync(ui_fn fn, void* arg, int timeout_ms) {
    if (!fn) return -1;
    if (ui_is_ui_thread()) {
        fn(arg);
        return 0;
    }
    ui_sync_job* j = (ui_sync_job*)calloc(1, sizeof(ui_sync_job));
    if (!j) return -1;
    pthread_mutex_init(&j->mutex, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&j->cond, &ca);
    pthread_condattr_destroy(&ca);
    j->refs = 2;
    j->fn = fn;
    j->arg = arg;
    if (ui_post(job_run, j) != 0) {
        j->refs = 1;
        job_release(j);
        return -1;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int result = 0;
    pthread_mutex_lock(&j->mutex);
    while (j->state != 2) {
        if (j->state == 1) {
            // Started: it finishes; the caller's arguments are in use.
            pthread_cond_wait(&j->cond, &j->mutex);
            continue;
        }
        if (pthread_cond_timedwait(&j->cond, &j->mutex, &deadline) == ETIMEDOUT && j->state == 0) {
            j->state = 3;
            result = -1;
            break;
        }
    }
    pthread_mutex_unlock(&j->mutex);
    job_release(j);
    return result;
}

// The application.
struct sdl_app {
    const kestrel_app_info* info;
    sdl_view* view;
    int started;
    int sdl_up;
    int paused;
    int ended;
    int exit_code;
};

static sdl_app g_app;

int app_push_window_event(int what) {
    if (!g_ui_alive) return -1;
    SDL_Event e;
    memset(&e, 0, sizeof(e));
    if (what == APP_ENGINE_ENDED) {
        wake(WAKE_ENGINE_ENDED);
        return 0;
    }
    if (what == APP_QUIT) {
        e.type = SDL_QUIT;
        return SDL_PushEvent(&e) == 1 ? 0 : -1;
    }
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = g_app.view ? SDL_GetWindowID(g_app.view->window) : 0;
    switch (what) {
        case APP_WINDOW_MINIMIZED: e.window.event = SDL_WINDOWEVENT_MINIMIZED; break;
        case APP_WINDOW_RESTORED: e.window.event = SDL_WINDOWEVENT_RESTORED; break;
        case APP_WINDOW_CLOSE: e.window.event = SDL_WINDOWEVENT_CLOSE; break;
        case APP_WINDOW_HIDDEN: e.window.event = SDL_WINDOWEVENT_HIDDEN; break;
        case APP_WINDOW_SHOWN: e.window.event = SDL_WINDOWEVENT_SHOWN; break;
        default: return -1;
    }
    return SDL_PushEvent(&e) == 1 ? 0 : -1;
}

// Command-line arguments that name files the engine should open: not
// options, not an option's value, not the script host's program (which the
// engine takes from its command line itself), regular readable files.
static int takes_value(const char* option) {
    return strcmp(option, "-cfg") == 0 || strcmp(option, "-id") == 0 || strcmp(option, "-i") == 0;
}

static int is_program_name(const char* path) {
    const char* dot = strrchr(path, '.');
    return dot && (strcasecmp(dot, ".turo") == 0 || strcasecmp(dot, ".turocode") == 0);
}

static void open_command_line_files(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a) continue;
        if (a[0] == '-') {
            if (takes_value(a)) i++;
            continue;
        }
        if (is_program_name(a)) continue;
        struct stat st;
        if (stat(a, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        ios_import_url(&g_kestrel_bridge, a, KESTREL_APP_STATE_IN_PLACE);
    }
}

int app_start(int argc, char** argv, const kestrel_app_info* info) {
    memset(&g_app, 0, sizeof(g_app));
    g_app.info = info;
    g_ui_thread = pthread_self();
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        slog_printf("app_start(): SDL_Init: %s\n", SDL_GetError());
        return -1;
    }
    g_app.sdl_up = 1;
    uint32_t type = SDL_RegisterEvents(1);
    g_wake_event = type == (uint32_t)-1 ? 0 : type;
    g_ui_alive = 1;
    g_app.view = (sdl_view*)view_create(info);
    if (!g_app.view) return -1;
    services_install();
    g_kestrel_bridge.argc = argc;
    g_kestrel_bridge.argv = argv;
    g_kestrel_bridge.app = info;
    open_command_line_files(argc, argv);
    kestrel_init(g_app.view, &g_kestrel_bridge);
    if (!g_kestrel_bridge.initialized) {
        slog_printf("app_start(): the engine did not start\n");
        return -1;
    }
    g_app.started = 1;
    return 0;
}

static void terminate() {
    if (g_app.ended) return;
    kestrel_deinit(&g_kestrel_bridge);
    g_app.ended = 1;
    g_app.exit_code = kestrel_bridge_exit_code(&g_kestrel_bridge);
}

// The screen may sleep while the engine is paused, not while it runs.
static void pause_app() {
    if (g_app.paused || g_app.ended) return;
    g_app.paused = 1;
    SDL_EnableScreenSaver();
    kestrel_app_pause(&g_kestrel_bridge);
}

static void resume_app() {
    if (!g_app.paused || g_app.ended) return;
    g_app.paused = 0;
    SDL_DisableScreenSaver();
    kestrel_app_resume(&g_kestrel_bridge);
}

static void handle(const SDL_Event* e) {
    if (e->type == g_wake_event && g_wake_event) {
        ui_drain();
        return;
    }
    switch (e->type) {
        case SDL_QUIT: terminate(); return;
        case SDL_WINDOWEVENT:
            switch (e->window.event) {
                case SDL_WINDOWEVENT_MINIMIZED:
                case SDL_WINDOWEVENT_HIDDEN: pause_app(); return;
                case SDL_WINDOWEVENT_RESTORED:
                case SDL_WINDOWEVENT_SHOWN:
                case SDL_WINDOWEVENT_MAXIMIZED: resume_app(); return;
                case SDL_WINDOWEVENT_CLOSE: terminate(); return;
                default: break;
            }
            break;
        case SDL_DROPFILE:
            if (e->drop.file) {
                ios_import_url(&g_kestrel_bridge, e->drop.file, KESTREL_APP_STATE_IN_PLACE);
                SDL_free(e->drop.file);
            }
            return;
        case SDL_DROPTEXT:  // not a file; SDL still hands over the text
            SDL_free(e->drop.file);
            return;
        default: break;
    }
    sdl_view_handle_event(g_app.view, e);
}

int app_step(int timeout_ms) {
    if (!g_app.started || g_app.ended) return 1;
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, timeout_ms)) {
        handle(&e);
        while (!g_app.ended && SDL_PollEvent(&e)) handle(&e);
    }
    ui_drain();
    // The engine ended by itself (its program quit): the same way out as a
    // closed window, with the engine's exit code.
    if (!g_app.ended && g_kestrel_bridge.thread_finished) terminate();
    return g_app.ended;
}

int app_finish() {
    if (g_app.started) terminate();
    int code = g_app.started ? g_app.exit_code : 1;
    ui_drain();
    if (g_kestrel_bridge.thread_given_up) {
        // The engine thread still runs and may use the window and the
        // context: leave both to the process exit.
        g_ui_alive = 0;
        return code;
    }
    // No new posts from here; what got in is still run.
    g_ui_alive = 0;
    drain_queue();
    services_uninstall();
    view_destroy(g_app.view);
    g_app.view = nullptr;
    g_wake_event = 0;
    if (g_app.sdl_up) SDL_Quit();
    memset(&g_app, 0, sizeof(g_app));
    return code;
}

int app_main(int argc, char** argv, const kestrel_app_info* info) {
    if (app_start(argc, argv, info) == 0) {
        while (!app_step(250)) {
        }
    }
    return app_finish();
}
