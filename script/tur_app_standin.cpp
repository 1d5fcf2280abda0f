// Stand-in for the script host's entry points until the host itself lands:
// no windows and no script, so the engine starts, runs one loop step and ends.
#include "script/tur_app.h"

#include "platform/kestrel.h"
#include "base/slog.h"

int tur_app_global_init() { return 0; }
int tur_app_global_deinit() { return 0; }

int tur_app_init(kestrel_engine* engine) {
    if (!engine) return -1;
    slog_printf("tur_app_init(): no script host in this build\n");
    engine->wm.exit_request = 1;
    return 0;
}

int tur_app_deinit(kestrel_engine*) { return 0; }

int tur_app_event_hook(wm_event* event, window_manager* wm) {
    if (!event || !wm) return 0;
    switch (event->type) {
        case WM_EVT_PAUSE:
        case WM_EVT_SOUND_SUSPEND:
            return 1;
        case WM_EVT_QUITREQUEST:
            // No script runs: the quit request ends the engine.
            wm->exit_request = 1;
            return 1;
        default:
            return 0;
    }
}

int tur_app_desktop_handler(wm_event*, window_manager*) { return 0; }
int tur_app_window_handler(wm_event*, window_manager*) { return 0; }
int tur_app_prefs_button(void*, wm_window*, window_manager*) { return 0; }
