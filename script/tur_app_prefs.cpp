// The script host's opener of the preferences: the file dialog's "Prefs"
// button and the scripts' preferences request. The host has no colour theme,
// fonts, control type or shortcuts to set, so those entries stay hidden.
#include "script/tur_app.h"
#include "wm/wm.h"

int tur_app_prefs_button(void*, wm_window*, window_manager* wm) {
    if (!wm) return 0;
    prefs_reset(wm);
    wm->prefs.prefs_flags =
        PREFS_FLAG_NO_THEME | PREFS_FLAG_NO_FONTS | PREFS_FLAG_NO_CONTROL_TYPE | PREFS_FLAG_NO_SHORTCUTS;
    prefs_add_default_sections(wm, 0);
    prefs_open(nullptr, wm);
    return 0;
}
