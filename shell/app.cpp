// The application on the window system: the UI thread's event loop plays the
// mobile OS's application object. Window minimize and restore are the pause
// and resume handshakes; window close, SIGINT and SIGTERM (the quit event)
// and the engine ending by itself run the terminate path.
#include "shell/app.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "platform/services.h"
#include "shell/bridge.h"
#include "shell/kestrel.h"
#include "shell/view.h"

struct shell_app {
    const kestrel_app_info* info;
    void* view;
    int started;
    int paused;
    int ended;
    int exit_code;
};

static shell_app g_app;

int app_push_window_event(int what) {
    static const int types[] = {0,
                                WINDOW_EVENT_MINIMIZED,
                                WINDOW_EVENT_RESTORED,
                                WINDOW_EVENT_CLOSE,
                                WINDOW_EVENT_HIDDEN,
                                WINDOW_EVENT_SHOWN,
                                WINDOW_EVENT_QUIT,
                                WINDOW_EVENT_WAKE};
    int type = what >= APP_WINDOW_MINIMIZED && what <= APP_ENGINE_ENDED ? types[what] : WINDOW_EVENT_NONE;
    return window_push_event(view_window(g_app.view), type);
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
    if (window_system_init() != 0) {
        slog_printf("app_start(): SDL_Init: %s\n", window_error());
        return -1;
    }
    g_app.view = view_create(info);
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
    window_allow_screensaver(1);
    kestrel_app_pause(&g_kestrel_bridge);
}

static void resume_app() {
    if (!g_app.paused || g_app.ended) return;
    g_app.paused = 0;
    window_allow_screensaver(0);
    kestrel_app_resume(&g_kestrel_bridge);
}

// Test-only: with KESTREL_TEST_INPUT_MARKS set, the Pause key logs "input
// mark" (and whether typed text is on) and goes no further, so an X test
// knows every input sent before it has been handled. Off by default.
static int input_mark(const window_event* e) {
    static const int on = getenv("KESTREL_TEST_INPUT_MARKS") != nullptr;
    if (!on || e->type != WINDOW_EVENT_KEY || e->hid != 0x48) return 0;  // USB HID usage of Pause
    if (e->down) slog_printf("input mark: text %s\n", e->text_input ? "on" : "off");
    return 1;
}

static void handle(const window_event* e) {
    if (input_mark(e)) return;
    switch (e->type) {
        case WINDOW_EVENT_WAKE:
            ui_drain();
            return;
        case WINDOW_EVENT_QUIT:
        case WINDOW_EVENT_CLOSE:
            terminate();
            return;
        case WINDOW_EVENT_MINIMIZED:
        case WINDOW_EVENT_HIDDEN:
            pause_app();
            return;
        case WINDOW_EVENT_RESTORED:
        case WINDOW_EVENT_SHOWN:
        case WINDOW_EVENT_MAXIMIZED:
            resume_app();
            return;
        case WINDOW_EVENT_DROP_FILE:
            ios_import_url(&g_kestrel_bridge, e->path, KESTREL_APP_STATE_IN_PLACE);
            return;
        default:
            view_handle_event(g_app.view, e);
            return;
    }
}

int app_step(int timeout_ms) {
    if (!g_app.started || g_app.ended) return 1;
    window_event e;
    if (window_wait_event(&e, timeout_ms)) {
        handle(&e);
        window_event_done(&e);
        while (!g_app.ended && window_poll_event(&e)) {
            handle(&e);
            window_event_done(&e);
        }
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
        window_system_close_queue(0);
        return code;
    }
    // No new posts from here; what got in is still run.
    window_system_close_queue(1);
    services_uninstall();
    view_destroy(g_app.view);
    g_app.view = nullptr;
    window_system_deinit();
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
