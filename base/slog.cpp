// Minimal log until the full log module lands: console output only.
#include "base/slog.h"

#include <cstdarg>
#include <cstdio>

static int g_no_console;

int slog_global_init(const char*) { return 0; }
int slog_global_deinit() { return 0; }
void slog_disable(int console, int) { if (console) g_no_console = 1; }

void slog_printf(const char* format, ...) {
    if (g_no_console) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}
