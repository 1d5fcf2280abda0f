// The script's web-server dialog: the Wi-Fi transfer dialog, opened and
// waited for; the script goes on when it is closed.
#include "script/tur_app.h"
#include "script/tur_app_int.h"
#include "wm/webserver_dialog.h"

void tur_app_webserver_dialog(window_manager* wm) {
    wifi_dialog_open(wm);
    if (wifi_dialog_window()) wifi_dialog_wait(wm);
}
