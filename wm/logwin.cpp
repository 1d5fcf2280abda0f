// The log window: the end of the engine's log (under an error text when
// there is one) with four buttons: close, save the whole log through the
// file dialog, copy the end to the clipboard, or mail the end.
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sservices.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/widgets.h"

static bool russian() {
    const char* lang = slocale_get_lang();
    return lang && strstr(lang, "ru_");
}

void log_window_open(const char* text1, const char* text2, window_manager* wm) {
    if (!wm) return;
    const char* a = text1 ? text1 : "";
    const char* b = text2 ? text2 : "";
    char* tail = slog_get_tail(wm->engine, 256);
    bool error = a[0] || b[0];
    if (error) slog_printf("Error: %s %s\n", a, b);
    size_t n = strlen(a) + strlen(b) + (tail ? strlen(tail) : 0) + 32;
    char* msg = (char*)smem_alloc(n);
    if (msg) {
        if (error && tail)
            snprintf(msg, n, "!%s %s\n\nlog: ... %s", a, b, tail);
        else if (tail)
            snprintf(msg, n, "log: ... %s", tail);
        else
            snprintf(msg, n, "!%s %s", a, b);
        const char* buttons =
            russian() ? "Закрыть;Сохранить лог;Скопировать;Послать лог" : "Close;Save log;Copy;Send log";
        // The newest lines are the ones to see when the window can't hold them all.
        wm_window* dec = dialog_open(nullptr, msg, buttons, DIALOG_FLAG_TEXT_END, wm);
        if (dec && dec->children_count > 0)
            wm_window_set_action(dec->children[0], log_save_callback, nullptr, wm);
    }
    smem_free(msg);
    smem_free(tail);
}

int log_save_callback(void*, wm_window* win, window_manager* wm) {
    if (!win) return 0;
    int i = win->action_value;
    wm_window* dec = win->parent && win->parent->handler == decorator_handler ? win->parent : win;
    // Hidden now and removed through the queue: the pressed button is still
    // inside its own handler.
    wm_window_hide(dec);
    wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
    if (i == 3) {
        char* body = slog_get_tail(wm->engine, 0x100000);
        if (body) {
            const char* name = slog_get_report_window_name();
            char subject[256];
            snprintf(subject, sizeof(subject), "%s log", name ? name : "");
            kestrel_send_mail(wm->engine, slog_get_report_address(), subject, body);
        }
        smem_free(body);
    } else if (i == 2) {
        char* text = slog_get_tail(wm->engine, 0x80000);
        if (text) {
            sfs_handle f = sfs_open(nullptr, "3:/log_tmp_buf", "wb");
            if (f) {
                size_t len = strlen(text);
                size_t w = sfs_write(text, 1, len, f);
                sfs_close(f);
                if (w == len) kestrel_clipboard_copy_file(wm->engine, "3:/log_tmp_buf", 0);
                sfs_remove_file("3:/log_tmp_buf");
            }
        }
        smem_free(text);
    } else if (i == 1) {
        const char* title = russian() ? "Сохранить лог" : "Save log";
        if (wm->fdialog.running) {
            // A file dialog already runs modally (the preferences were opened
            // from it): this one is not modal and saves when accepted.
            wm_window* dec = fdialog_open(title, "txt", ".kestrel_log_s", "log.txt", 0, wm);
            if (dec && dec->children_count > 0)
                wm_window_set_action(dec->children[0], log_save_accepted, nullptr, wm);
        } else {
            const char* path = fdialog_run(title, "txt", ".kestrel_log_s", "log.txt", 0, wm);
            const char* log = slog_get_path();
            if (path && log) sfs_copy_file(path, log);
        }
    }
    return 0;
}

int log_save_accepted(void*, wm_window* win, window_manager*) {
    const char* path = fdialog_get_result(win);
    const char* log = slog_get_path();
    if (path && path[0] && log && sfs_copy_file(path, log) != 0)
        slog_printf("Save log: can't write %s\n", path);
    return 1;
}
