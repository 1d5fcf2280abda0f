// The application's entry points that the engine main and the window manager
// call; the script host provides them.
#pragma once

struct kestrel_engine;
struct window_manager;
struct wm_event;
struct wm_window;

int tur_app_global_init();
int tur_app_global_deinit();
int tur_app_init(kestrel_engine* engine);
int tur_app_deinit(kestrel_engine* engine);
int tur_app_event_hook(wm_event* event, window_manager* wm);
int tur_app_desktop_handler(wm_event* event, window_manager* wm);
int tur_app_window_handler(wm_event* event, window_manager* wm);
int tur_app_prefs_button(void* user_data, wm_window* window, window_manager* wm);
