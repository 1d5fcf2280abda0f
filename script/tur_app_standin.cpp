// STAND-INS for what the script host opens but later work builds: the file
// dialog (with its "Prefs" and "Compile" buttons) and the Wi-Fi transfer
// window. Each takes the path a cancelled or closed
// dialog takes. Replace
// each function when its part lands.
#include "base/slog.h"
#include "script/tur_app.h"
#include "script/tur_app_int.h"

// STAND-IN until the file dialog: as if the user cancelled it.
const char* tur_app_choose_program(tur_app_data* d, window_manager* wm)
{
    (void)d;
    (void)wm;
    slog_printf("%s: no program was chosen\n", tur_app_get_text(2));
    return nullptr;
}

// STAND-IN until the file dialog: cancelled.
const char* tur_app_file_dialog(const char* name, const char*, const char*, const char*, int32_t, window_manager*)
{
    slog_printf("file dialog \"%s\": not available, cancelled\n", name ? name : "");
    return nullptr;
}

// STAND-IN until the Wi-Fi transfer window: closed at once.
void tur_app_webserver_dialog(window_manager*) { slog_printf("Wi-Fi transfer window: not available\n"); }

