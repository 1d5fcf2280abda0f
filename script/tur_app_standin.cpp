// STAND-IN for what the script host opens but later work builds: the
// preferences window. It takes the path a closed dialog takes. Replace it
// when its part lands.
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
