// Engine main: reads the command line, brings up the engine-wide services,
// runs the window manager and the application through their entry points,
// shuts down in reverse order and starts again when a restart is requested.
#include "app/engine_main.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/sdsp.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sstr.h"
#include "base/stime.h"
#include "shell/bridge.h"
#include "shell/view.h"
#include "platform/net/web_server.h"
#include "platform/sound/sound.h"
#include "platform/window.h"
#include "script/builtins/tur_bi.h"
#include "script/tur_app.h"
#include "wm/webserver_dialog.h"
#include "wm/wm.h"

#ifndef KESTREL_BUILD_DATE
#define KESTREL_BUILD_DATE __DATE__
#endif
#ifndef KESTREL_BUILD_TIME
#define KESTREL_BUILD_TIME __TIME__
#endif

// The web server as the Wi-Fi transfer dialog reaches it.
static unsigned wifi_server_port() {
    return webserver_state.port ? webserver_state.port : webserver_state.bound_port.load();
}
static const wifi_server_table g_wifi_server = {webserver_start,  webserver_stop,    webserver_get_status,
                                                wifi_server_port, net_get_addresses, webserver_is_running};

static const char* const g_profile_files[] = {"1:/lweave_config.ini", "2:/lweave_config.ini", ""};

const kestrel_app_info g_kestrel_app_info = {
    "Lumen Weave (" KESTREL_BUILD_DATE ")",
    "Lumen Weave",
    g_profile_files,
    "3:/lweave_log.txt",
    320,
    240,
    KESTREL_APP_FLAGS,
    "reports@lumenweave.invalid",
    kestrel_main,
    kestrel_set_paused,
    kestrel_set_sound_suspended,
};

// What the preferences and the MIDI shortcuts need of the sound core: the
// engine record starts with its window manager.
static int prefs_sound_status_of(window_manager* wm, prefs_sound_status* out) {
    kestrel_sound* s = ((kestrel_engine*)wm)->sound.main_sound;
    if (!s || !s->initialized) return 0;
    out->driver_name = kestrel_sound_get_driver_name(s);
    out->driver_info = kestrel_sound_get_driver_info(s);
    out->rate = kestrel_sound_get_rate(s);
    out->frames = s->out_frames;
    return 1;
}
static void prefs_midi_packets(void*, const kestrel_midi_packet* packets, int count) {
    for (int i = 0; i < count; i++) shortcuts_midi_keys_feed(packets[i].data, packets[i].size);
}
static int prefs_midi_in(int on) {
    static int token;
    if (!on) return audiobus_remove_midi_in_callback(prefs_midi_packets, &token) ? 0 : -1;
    return audiobus_off() ? -1 : (audiobus_add_midi_in_callback(prefs_midi_packets, &token) == 0 ? 0 : -1);
}
static const prefs_platform g_prefs_platform = {
    prefs_sound_status_of,
    kestrel_sound_get_default_driver,
    kestrel_sound_get_drivers,
    kestrel_sound_get_devices,
    prefs_midi_in,
};

// The -cfg string outlives restarts; it points into the argument list.
static const char* g_option_string;

int kestrel_global_init() {
    stime_global_init();
    smem_global_init();
    sfs_set_app_name(g_kestrel_app_info.app_name);
    sfs_global_init();
    slog_global_init(g_kestrel_app_info.log_file);
    sprofile_set_files(g_kestrel_app_info.profile_files);
    slocale_global_init();
    kestrel_sound_global_init();
    // A value once read stays when a later run's profile lacks the key.
    sdsp_denorm_set(sprofile_get_int_value("denorm", sdsp_denorm_get(), nullptr));
    sdsp_denorm_apply();
    tur_app_global_init();
    // Tests running side by side each give the application a port of its
    // own, or 0 for any free one, which the server's log names; users get
    // the fixed one.
    if (const char* port = getenv("KESTREL_WEB_PORT")) {
        char* end = nullptr;
        long v = strtol(port, &end, 10);
        if (end != port && !*end && v >= 0 && v < 65536)
            webserver_set_test_binding((uint16_t)v, 0);
        else
            slog_printf("KESTREL_WEB_PORT: not a port: %s\n", port);
    }
    return 0;
}

int kestrel_global_deinit() {
    tur_app_global_deinit();
    kestrel_sound_global_deinit();
    slocale_global_deinit();
    sfs_global_deinit();
    smem_print_usage();
    slog_global_deinit();
    smem_global_deinit();
    return 0;
}

// Options must match exactly; one that takes a value consumes the next
// argument even when there is none.
static void kestrel_read_command_line(kestrel_engine* engine) {
    int argc = engine->argc;
    char** argv = engine->argv;
    if (argc < 2 || !argv) return;
    int no_console = 0, no_file = 0;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!a || a[0] != '-') continue;
        const char* name = a + 1;
        if (strcmp(name, "id") == 0) {
            i++;
            if (i < argc && argv[i]) engine->instance_id = sstr_str_to_int(argv[i]);
        } else if (strcmp(name, "cfg") == 0) {
            i++;
            if (i < argc) g_option_string = argv[i];
        } else if (strcmp(name, "ncl") == 0) {
            no_console = 1;
        } else if (strcmp(name, "nfl") == 0) {
            no_file = 1;
        }
    }
    if (no_console || no_file) slog_set_switches(no_console, no_file);
}

// The window opens at the size the user last gave it (kept in the profile),
// so that a scale chosen in an enlarged window is judged against that size;
// the display may hold less. A restart keeps the window as it is.
static void window_open(kestrel_engine* engine) {
    int w = sprofile_get_int_value("window_xsize", 0, nullptr);
    int h = sprofile_get_int_value("window_ysize", 0, nullptr);
    bool stored = w > 0 && h > 0 && w <= 32767 && h <= 32767;
    int opened = view_open_window(engine, stored ? w : 0, stored ? h : 0);
    int ow = 0, oh = 0;
    view_window_size(engine, &ow, &oh);
    if (opened == 1 && stored)
        slog_printf("Window size from the profile: %d x %d (%d x %d on this display)\n", w, h, ow, oh);
}

// Kept only when the user set it: what the display or a window manager
// forced (a stored size larger than this display, a fit, a maximised or
// fullscreen window) leaves the stored one alone; a window never resized
// writes no profile.
static void window_size_keep(kestrel_engine* engine) {
    int w = 0, h = 0;
    if (!view_window_user_size(engine, &w, &h)) return;
    if (sprofile_get_int_value("window_xsize", 0, nullptr) == w &&
        sprofile_get_int_value("window_ysize", 0, nullptr) == h)
        return;
    sprofile_set_int_value("window_xsize", w, nullptr);
    sprofile_set_int_value("window_ysize", h, nullptr);
    if (sprofile_save(nullptr) != 0 || sprofile_get_int_value("window_xsize", 0, nullptr) != w ||
        sprofile_get_int_value("window_ysize", 0, nullptr) != h)
        slog_printf("The window size %d x %d could not be kept in the profile\n", w, h);
}

// The engine whose services (memory, files, profile) are up, for the last
// words; none outside a run.
static std::mutex g_services_mutex;
static kestrel_engine* g_services_engine;

static void services_up(kestrel_engine* engine) {
    std::lock_guard<std::mutex> hold(g_services_mutex);
    g_services_engine = engine;
}

// The process ends at once (a late signal, the signal deadline, the X
// server gone, an engine that never ended): what programs wrote goes out
// first, then the window's size is kept as the orderly end keeps it.
// timeout_ms bounds the waits for other threads; the disk takes its time.
void kestrel_last_words(int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    window_last_words_step("writing out the files");
    if (int left = sfs_end_streams(timeout_ms / 2))
        slog_printf("The last words: %d files held by a call were not written out\n", left);
    window_last_words_step("waiting for the engine's services");
    // Turns of try_lock: the thread checker knows no timed lock.
    while (!g_services_mutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) {
            slog_printf("The last words: the window size is not kept (the engine's services stayed busy)\n");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    window_last_words_step("keeping the window size");
    if (g_services_engine) window_size_keep(g_services_engine);
    g_services_mutex.unlock();
}

int kestrel_main(kestrel_engine* engine, int global_init) {
    if (!engine) return 1;
    g_option_string = nullptr;
    kestrel_read_command_line(engine);
    slog_set_report_info(g_kestrel_app_info.window_name, g_kestrel_app_info.report_address);
    window_manager* wm = &engine->wm;
    window_set_last_words(kestrel_last_words);
    int result;
    int restart;
    do {
        result = 0;
        restart = 0;
        int start_failed = 0;
        if (global_init) kestrel_global_init();
        services_up(engine);
        if (g_option_string) sprofile_apply_options(g_option_string, '|', nullptr);
        slog_printf("Kestrel Engine / %s %s\n", KESTREL_BUILD_DATE, KESTREL_BUILD_TIME);
        window_open(engine);
        // The window manager reaches the script host only through this table.
        static const wm_app_hooks app_hooks = {tur_app_event_hook, window_text_input};
        wm_set_app_hooks(&app_hooks);
        wifi_dialog_set_server(&g_wifi_server);
        fdialog_set_wifi_opener(wifi_dialog_open);
        prefs_set_platform(&g_prefs_platform);
        if (wm_init(g_kestrel_app_info.window_name, g_kestrel_app_info.default_width,
                    g_kestrel_app_info.default_height, g_kestrel_app_info.flags, wm) != 0) {
            start_failed = 1;
        } else {
            if (!wm->exit_request) {
                tur_bi_set_app_state_hooks(ios_app_state_get, ios_app_state_set);
                int r = tur_app_init(engine);
                if (r == 0) {
                    wm_event event;
                    memset(&event, 0, sizeof(event));
                    do {
                        wm_dispatch_next_event(&event, wm);
                    } while (wm_loop_step(wm) == 0);
                    kestrel_platform_loop_end(engine);
                    window_size_keep(engine);
                    tur_app_deinit(engine);
                    restart = wm->restart_request != 0;
                } else if (r != -2) {
                    start_failed = 1;
                }
            }
            wm_deinit(wm);
        }
        if (start_failed) {
            slog_error_report(engine);
            result = 1;
            restart = 0;
        }
        services_up(nullptr);
        if (global_init) kestrel_global_deinit();
    } while (restart);
    return result;
}

// Offers a notification to the application, then to the window manager.
static void kestrel_notify(int type, kestrel_engine* engine) {
    wm_event event;
    memset(&event, 0, sizeof(event));
    event.type = (uint16_t)type;
    wm_deliver_event(&event, &engine->wm);
}

void kestrel_set_paused(int paused, kestrel_engine* engine) {
    if (!engine) return;
    window_manager* wm = &engine->wm;
    // Script threads waiting in frame() read the state: changed atomically.
    int bit = (__atomic_load_n(&wm->state, __ATOMIC_RELAXED) & 1) != 0;
    if (bit == (paused != 0)) return;
    if (paused)
        __atomic_fetch_or(&wm->state, (uint8_t)1, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&wm->state, (uint8_t)~1, __ATOMIC_RELAXED);
    kestrel_notify(WM_EVT_PAUSE, engine);
}

void kestrel_set_sound_suspended(int suspended, kestrel_engine* engine) {
    if (!engine) return;
    window_manager* wm = &engine->wm;
    if (suspended)
        __atomic_fetch_or(&wm->state, (uint8_t)2, __ATOMIC_RELAXED);
    else
        __atomic_fetch_and(&wm->state, (uint8_t)~2, __ATOMIC_RELAXED);
    kestrel_notify(WM_EVT_SOUND_SUSPEND, engine);
    kestrel_sound_main_device(&engine->sound, suspended ? 0 : 1);
}
