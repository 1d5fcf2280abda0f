// The engine log: printf-style messages to the console and to a log file in
// the temporary folder. The file is deleted at every engine start and again
// whenever more than SLOG_FILE_LIMIT bytes were appended to it.
#pragma once
#include <cstddef>

struct kestrel_engine;

#define SLOG_FILE_LIMIT 0x2000000  // 32 MiB
#define SLOG_REPORT_TAIL 0x100000  // the error report mails the last MiB

int slog_global_init(const char* path);
int slog_global_deinit();
void slog_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The console is a pipe, a terminal or a socket, which may make a writer
// wait: a thread that must not wait now (swait_holding) keeps the console's
// copy of its lines (the file gets them at once) until its next
// slog_flush_deferred, which the layer above calls where the thread may
// wait again.
void slog_flush_deferred();
extern thread_local bool t_slog_deferred;  // lines are waiting
// Switches output off until the next slog_global_init; nothing switches it on.
void slog_disable(int console, int file);
// The command-line switches "-ncl" and "-nfl": output off for the whole
// process, independent of slog_disable and of restarts.
void slog_set_switches(int no_console, int no_file);
const char* slog_get_path();
// Last min(file size, max_bytes) bytes of the log file, zero-terminated, in a
// managed block the caller frees; null when there is no log text.
char* slog_get_tail(void* context, size_t max_bytes);
// Where the start-failure report goes: the subject is "<window_name> ERROR
// REPORT". The engine main sets both from its application table.
void slog_set_report_info(const char* window_name, const char* report_address);
// What slog_set_report_info stored (null until then).
const char* slog_get_report_window_name();
const char* slog_get_report_address();
void slog_error_report(kestrel_engine* engine);
