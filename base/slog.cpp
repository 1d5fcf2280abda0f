// The engine log. Every message goes to standard output and is appended to
// the log file, which is opened and closed per message so that everything
// logged is on disk even when the process crashes. Appends are serialised by
// one mutex; console output is not.
#include "base/slog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "base/sthread.h"

static std::atomic<uint8_t> g_initialized;
// Raised by slog_disable, reset by slog_global_init; read without the mutex.
static std::atomic<int32_t> g_console_off;
static std::atomic<int32_t> g_file_off;
// "-ncl" / "-nfl": for the life of the process.
static std::atomic<uint8_t> g_no_console;
static std::atomic<uint8_t> g_no_file;
// Bytes appended to the current file; guarded by g_mutex.
static int32_t g_bytes_written;
// Real path from the system allocator (the log outlives the memory manager's
// leak report); guarded by g_mutex once the log runs.
static std::atomic<char*> g_path;
static smutex g_mutex;

static const char* g_report_window_name;
static const char* g_report_address;

int slog_global_init(const char* path) {
    if (g_initialized.load()) slog_global_deinit();
    g_console_off = 0;
    g_file_off = 0;
    g_bytes_written = 0;
    g_path = nullptr;
    smutex_init(&g_mutex, 0);
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    // A disk whose folder is unknown comes back unchanged: no log file then,
    // rather than one under a relative "3:" folder.
    if (real && real[0] >= '1' && real[0] <= '9' && real[1] == ':' && real[2] == '/')
        real = (char*)smem_free(real);
    if (real) {
        char* copy = strdup(real);
        smem_free(real);
        if (copy) {
            sfs_remove_file(copy);
            g_path = copy;
        }
    }
    g_initialized = 1;
    return 0;
}

int slog_global_deinit() {
    if (!g_initialized.load()) return 0;
    smutex_lock(&g_mutex);
    char* path = g_path.exchange(nullptr);
    smutex_unlock(&g_mutex);
    free(path);
    smutex_destroy(&g_mutex);
    g_initialized = 0;
    return 0;
}

void slog_printf(const char* format, ...) {
    if (!format) return;
    va_list ap;
    va_start(ap, format);
    if (g_console_off.load(std::memory_order_relaxed) == 0 && !g_no_console.load(std::memory_order_relaxed)) {
        va_list cp;
        va_copy(cp, ap);
        vfprintf(stdout, format, cp);
        va_end(cp);
        fflush(stdout);
    }
    if (g_initialized.load() && g_path.load() && g_file_off.load(std::memory_order_relaxed) == 0 &&
        !g_no_file.load(std::memory_order_relaxed)) {
        if (smutex_lock(&g_mutex) == 0) {
            const char* path = g_path.load();
            FILE* f = path ? fopen(path, "ab") : nullptr;
            if (f) {
                int n = vfprintf(f, format, ap);
                fclose(f);
                if (n > 0) g_bytes_written += n;
                if (g_bytes_written > SLOG_FILE_LIMIT) {
                    // The next message starts a new file.
                    remove(path);
                    g_bytes_written = 0;
                }
            }
            smutex_unlock(&g_mutex);
        }
    }
    va_end(ap);
}

void slog_disable(int console, int file) {
    if (!g_initialized.load()) return;
    if (smutex_lock(&g_mutex) != 0) return;
    if (console) g_console_off++;
    if (file) g_file_off++;
    smutex_unlock(&g_mutex);
}

void slog_set_switches(int no_console, int no_file) {
    g_no_console = no_console != 0;
    g_no_file = no_file != 0;
}

const char* slog_get_path() {
    return g_path.load();
}

char* slog_get_tail(void* context, size_t max_bytes) {
    (void)context;
    const char* path = g_path.load();
    if (!path) return nullptr;
    int err = 0;
    uint64_t size = sfs_get_file_size(path, &err);
    if (err || size == 0) return nullptr;
    size_t n = size < max_bytes ? (size_t)size : max_bytes;
    char* block = (char*)smem_alloc(n + 1);
    if (!block) return nullptr;
    block[0] = 0;
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return block;
    size_t got = 0;
    if (n > 0 && sfs_seek(f, (int64_t)(size - n), 0) == 0) got = sfs_read(block, 1, n, f);
    block[got] = 0;
    sfs_close(f);
    return block;
}

void slog_set_report_info(const char* window_name, const char* report_address) {
    g_report_window_name = window_name;
    g_report_address = report_address;
}

const char* slog_get_report_window_name() {
    return g_report_window_name;
}
const char* slog_get_report_address() {
    return g_report_address;
}

void slog_error_report(kestrel_engine* engine) {
    char* tail = slog_get_tail(engine, SLOG_REPORT_TAIL);
    if (!tail) return;
    char subject[256];
    snprintf(subject, sizeof(subject), "%s ERROR REPORT", g_report_window_name ? g_report_window_name : "");
    kestrel_send_mail(engine, g_report_address, subject, tail);
    smem_free(tail);
}
