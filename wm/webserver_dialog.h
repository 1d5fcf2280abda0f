// The Wi-Fi transfer dialog: runs the file-transfer web server while it is
// open and shows the addresses under which a browser reaches it.
#pragma once

struct window_manager;
struct wm_event;
struct wm_window;

// Opens the dialog (nothing when one is open) and starts the server.
void wifi_dialog_open(window_manager* wm);
// Runs the event loop until the dialog is closed or the loop asks to exit;
// the loop step's last result.
int wifi_dialog_wait(window_manager* wm);
int wifi_dialog_handler(wm_event* evt, window_manager* wm);
// The dialog's content window while it is open, else null.
wm_window* wifi_dialog_window();

// Tests only: where the addresses come from (null: the network interfaces).
typedef int (*wifi_address_fn)(void* context, char** main_address, char** all_addresses);
void wifi_dialog_set_address_source(wifi_address_fn fn);
