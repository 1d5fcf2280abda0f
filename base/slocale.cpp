// The interface language: chosen once per engine start from the profile key
// "locale_lang", else from the system's preferred language. Texts are shown
// in Russian when the language string contains "ru_".
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"

char kestrel_system_lang[64];

static char* g_lang;

// The first non-empty of LANGUAGE (a ':' list: its first entry), LC_ALL,
// LC_MESSAGES, LANG; kept only while the buffer is empty.
void slocale_fill_system_lang() {
    if (kestrel_system_lang[0]) return;
    static const char* const vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* var : vars) {
        const char* v = getenv(var);
        if (!v) continue;
        size_t n = strcspn(v, ":");
        if (n == 0) continue;
        if (n > sizeof(kestrel_system_lang) - 1) n = sizeof(kestrel_system_lang) - 1;
        memcpy(kestrel_system_lang, v, n);
        kestrel_system_lang[n] = 0;
        return;
    }
}

int slocale_global_init() {
    sprofile_init(nullptr);
    sprofile_load(nullptr, nullptr);
    slocale_fill_system_lang();
    smem_free(g_lang);
    const char* lang = sprofile_get_str_value("locale_lang", nullptr, nullptr);
    if (!lang) lang = strstr(kestrel_system_lang, "ru") ? "ru_RU" : "en_US";
    g_lang = smem_strdup(lang);
    int no_clog = sprofile_get_int_value("no_clog", -1, nullptr);
    int no_flog = sprofile_get_int_value("no_flog", -1, nullptr);
    if (no_clog != -1 || no_flog != -1) slog_disable(no_clog != -1, no_flog != -1);
    return 0;
}

int slocale_global_deinit() {
    g_lang = (char*)smem_free(g_lang);
    sprofile_close(nullptr);
    return 0;
}

const char* slocale_get_lang() {
    return g_lang ? g_lang : "en_US";
}
