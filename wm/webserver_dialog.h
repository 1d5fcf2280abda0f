// The Wi-Fi transfer dialog: runs the file-transfer web server while it is
// open and shows the addresses under which a browser reaches it. The server
// lies in the platform layer below the shell that drives the window
// manager, so the application installs a table of its functions at start.
#pragma once

struct window_manager;
struct wm_event;
struct wm_window;

struct wifi_server_table {
    // Starts serving the folder ("1:/"): 0, or -1 (logged, status set).
    int (*start)(const char* folder);
    // Stops the server, waiting up to about 5 seconds.
    int (*stop)();
    // The server's last state or error; never null.
    const char* (*status)();
    // The port it answers on.
    unsigned (*port)();
    // The main address and the space-separated list (managed strings,
    // either may stay null): 0, or a negative error.
    int (*addresses)(void* context, char** main_address, char** all_addresses);
    // 1 from the start until the server has ended (a failed start never
    // runs); null counts as running.
    int (*running)();
};
// The table stays in use until replaced; null removes it (the dialog then
// does not open).
void wifi_dialog_set_server(const wifi_server_table* table);

// Opens the dialog (nothing when one is open) and starts the server.
void wifi_dialog_open(window_manager* wm);
// Runs the event loop until the dialog is closed or the loop asks to exit;
// the loop step's last result.
int wifi_dialog_wait(window_manager* wm);
int wifi_dialog_handler(wm_event* evt, window_manager* wm);
// The dialog's content window while it is open, else null.
wm_window* wifi_dialog_window();
