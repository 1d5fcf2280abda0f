// The engine log: printf-style lines to the console and the log file.
#pragma once
#include <cstddef>

struct kestrel_engine;

int slog_global_init(const char* path);
int slog_global_deinit();
void slog_disable(int console, int file);
void slog_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
