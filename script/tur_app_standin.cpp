// STAND-INS for what the script host opens but later work builds: the file
// dialog (with its "Prefs" and "Compile" buttons), the preferences window
// and the Wi-Fi transfer window. Each takes the path a cancelled or closed
// dialog takes. Replace
// each function when its part lands.
#include "base/slog.h"
#include "script/tur_app.h"
#include "script/tur_app_int.h"

// STAND-IN until the preferences window defines it.
uint8_t clear_settings_request;

// STAND-IN until the preferences window.
int tur_app_prefs_button(void*, wm_window*, window_manager*)
{
    slog_printf("preferences: not available\n");
    return 0;
}

// STAND-IN until the Wi-Fi transfer window: closed at once.
void tur_app_webserver_dialog(window_manager*) { slog_printf("Wi-Fi transfer window: not available\n"); }

