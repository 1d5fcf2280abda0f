// Least stand-in for a part of the window manager that comes later: the
// shortcuts. It is replaced by its own file when that part is built.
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
