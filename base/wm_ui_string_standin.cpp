// STAND-IN for the window manager's interface string table: only the unit
// labels that the duration text needs. Weak, so the window manager's own
// wm_ui_string replaces it wherever that is linked in.
#include <cstring>

#include "base/sprofile.h"

__attribute__((weak)) const char* wm_ui_string(int index) {
    static const char* const en[] = {"ms", "s", "m", "min", "h"};
    static const char* const ru[] = {"мс", "с", "м", "мин", "ч"};
    if (index == 0) return "OK";
    if (index < 49 || index > 53) return nullptr;
    const char* lang = slocale_get_lang();
    bool russian = lang && strstr(lang, "ru_");
    return (russian ? ru : en)[index - 49];
}
