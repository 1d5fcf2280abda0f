// The script host's file dialogs: "Select a program" with its "Prefs" and
// "Compile" buttons, and the file dialog a script asks for.
#include "base/slog.h"
#include "script/tur_app.h"
#include "script/tur_app_int.h"
#include "wm/wm.h"

const char* tur_app_choose_program(tur_app_data* d, window_manager* wm) {
    if (!wm) return nullptr;
    fdialog_globals& g = wm->fdialog;
    g.button_label[0] = tur_app_get_text(0);
    g.button_handler[0] = tur_app_prefs_button;
    g.button_user_data[0] = d;
    g.button_label[1] = tur_app_get_text(1);
    g.button_handler[1] = tur_app_compile_button;
    g.button_user_data[1] = d;
    slog_printf("%s...\n", tur_app_get_text(2));
    const char* path = fdialog_run(tur_app_get_text(2), nullptr, ".turoscript_f", nullptr,
                                   FDIALOG_FLAG_LOAD | FDIALOG_FLAG_MAXIMIZED, wm);
    // Not taken by a dialog (one was already running): the buttons must not
    // reach the next one.
    fdialog_reset_options(wm);
    if (!path) slog_printf("%s: no program was chosen\n", tur_app_get_text(2));
    return path;
}

const char* tur_app_file_dialog(const char* name, const char* mask, const char* id, const char* default_name,
                                int32_t flags, window_manager* wm) {
    if (!wm) return nullptr;
    const char* path = fdialog_run(name, mask, id, default_name, flags, wm);
    fdialog_reset_options(wm);
    return path;
}
