// Internals of the script host shared by its source files: the script
// window's data, its states and the request codes that built-ins post.
#pragma once
#include <cstdint>

struct tur_vm;
struct wm_window;
struct wm_timer;
struct window_manager;

enum {
    TUR_APP_CHOOSE = 0,  // choose and load
    TUR_APP_LOADING = 1,
    TUR_APP_RUNNING = 2,
};

// Codes in the x field of a WM_EVT_USER event sent to the script window.
enum {
    TUR_APP_REQ_FDIALOG = 0,
    TUR_APP_REQ_PREFS = 1,
    TUR_APP_REQ_VSYNC = 2,
    TUR_APP_REQ_WEBSERVER = 3,
    TUR_APP_REQ_TEXTINPUT = 4,
    TUR_APP_REQ_VCAP = 5,
    TUR_APP_REQ_MIDIOPT = 6,
};

// The script window's data block.
struct tur_app_data {
    wm_window* window;
    tur_vm* vm;
    int32_t state;
    struct wm_image* image;  // the screen container as an image (software drawing)
    int32_t timer;           // load timer id, -1 when removed
    uint8_t busy;            // a request's modal dialog runs: Escape is not a quit
    char* program;
    uint8_t program_owned;
    uint8_t quit_after_run;
    int32_t loads;
    uint8_t compile_to_file;
    char** include_dirs;
    uint64_t include_dirs_num;
};

// The data of a script window, or null for any other window.
tur_app_data* tur_app_window_data(wm_window* win);
const char* tur_app_get_text(int id);
void tur_app_timer(void* data, wm_timer* timer, window_manager* wm);
void tur_app_draw(wm_window* win, int partial);
void tur_app_load_error(tur_app_data* d, int32_t code);
int tur_app_error_closed(void* user_data, wm_window* win, window_manager* wm);
int tur_app_compile_button(void* user_data, wm_window* win, window_manager* wm);

// Dialogs the window manager supplies, opened for the script host.
// The program to run, chosen in the file dialog "Select a program" with the
// extra buttons "Prefs" and "Compile"; null when cancelled.
const char* tur_app_choose_program(tur_app_data* d, window_manager* wm);
// Shows a load error; closing it runs tur_app_error_closed.
void tur_app_show_load_error(tur_app_data* d, const char* text, window_manager* wm);
// A file dialog for a script's request: the chosen path (owned by the
// dialog) or null.
const char* tur_app_file_dialog(const char* name, const char* mask, const char* id, const char* default_name,
                                int32_t flags, window_manager* wm);
// Opens the Wi-Fi transfer window and waits until it closes.
void tur_app_webserver_dialog(window_manager* wm);
// Set by the preferences' "Clear settings"; the next start consumes it.
extern uint8_t clear_settings_request;
