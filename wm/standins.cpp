// Least stand-ins for the parts of the window manager that come later:
// shortcuts, the dialog stack, the file dialog's state, the message dialog,
// the popup menu and the on-screen keyboard. Each piece is replaced by its
// own file when that part is built.
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "wm/wm.h"

struct wm_shortcuts {
    int32_t sections;
};

wm_shortcuts* shortcuts_new() {
    wm_shortcuts* s = (wm_shortcuts*)smem_alloc(sizeof(wm_shortcuts));
    if (s) s->sections = 0;
    return s;
}

void shortcuts_remove(wm_shortcuts* s, window_manager*) { smem_free(s); }

void dialog_stack_deinit(window_manager*) {}
void fdialog_state_deinit(window_manager*) {}

// The popup menu opens nothing, so a menu button with more than two items
// ends its press without a call.
wm_window* popup_open(const char*, const char*, int, int, wm_color, int, window_manager*) { return nullptr; }

// The on-screen keyboard never opens.
int kbd_open(wm_window*, const char*, window_manager*) { return 0; }
void kbd_hide(window_manager*) {}

wm_window* dialog_open(const char* name, const char* text, const char* buttons, uint32_t, window_manager*) {
    slog_printf("%s%s%s\n", name ? name : "", name ? ": " : "", text ? text : "");
    return nullptr;
}
