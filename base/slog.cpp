// The engine log. Every message goes to standard output and is appended to
// the log file, which is opened and closed per message so that everything
// logged is on disk even when the process crashes. Appends are serialised by
// one mutex; console output is not. A console that may make its writer wait
// (a pipe nobody reads) never does so to a thread that must not wait: that
// thread's lines go out at its next slog_flush_deferred.
#include "base/slog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "base/sthread.h"
#include "base/swait.h"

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

// Console lines a thread put off (system memory: the log outlives the
// memory manager), at most DEFER_MAX bytes; what comes beyond is counted
// and said when the lines go out.
#define DEFER_MAX (1u << 20)
thread_local bool t_slog_deferred;
static thread_local char* t_defer;
static thread_local size_t t_defer_len;
static thread_local size_t t_defer_cap;
static thread_local size_t t_defer_lost;

void slog_flush_deferred();

// At the thread's end: what it still kept goes out, and its buffer goes.
struct defer_end {
    bool used = false;
    ~defer_end() {
        slog_flush_deferred();
        free(t_defer);
        t_defer = nullptr;
        t_defer_cap = 0;
    }
};
static thread_local defer_end t_defer_end;

// -1 not known yet, else whether a write to the console may wait.
static std::atomic<int> g_console_waits{-1};

static bool console_waits() {
    int w = g_console_waits.load(std::memory_order_relaxed);
    if (w < 0) {
        struct stat st;
        w = fstat(STDOUT_FILENO, &st) == 0 &&
            (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDOUT_FILENO));
        g_console_waits.store(w, std::memory_order_relaxed);
    }
    return w != 0;
}

static void console_write(const char* text, size_t len) {
    if (console_waits()) swait_check("log");
    fwrite(text, 1, len, stdout);
    fflush(stdout);
}

static void defer(const char* text, size_t len) {
    if (t_defer_len + len > DEFER_MAX) {
        t_defer_lost++;
        t_slog_deferred = true;
        return;
    }
    if (t_defer_len + len > t_defer_cap) {
        size_t cap = t_defer_cap ? t_defer_cap : 4096;
        while (cap < t_defer_len + len) cap *= 2;
        t_defer_end.used = true;  // (constructed here, ended with the thread)
        char* grown = (char*)realloc(t_defer, cap);
        if (!grown) {
            t_defer_lost++;
            t_slog_deferred = true;
            return;
        }
        t_defer = grown;
        t_defer_cap = cap;
    }
    memcpy(t_defer + t_defer_len, text, len);
    t_defer_len += len;
    t_slog_deferred = true;
}

void slog_flush_deferred() {
    if (!t_slog_deferred || swait_holding()) return;
    t_slog_deferred = false;
    if (t_defer_len) console_write(t_defer, t_defer_len);
    if (t_defer_lost) {
        char line[96];
        int n = snprintf(line, sizeof(line), "(%zu log lines not shown here: the console was full)\n",
                         t_defer_lost);
        console_write(line, (size_t)n);
    }
    t_defer_len = 0;
    t_defer_lost = 0;
    // A large one goes: most threads put off a line or two.
    if (t_defer_cap > 65536) {
        free(t_defer);
        t_defer = nullptr;
        t_defer_cap = 0;
    }
}

void slog_printf(const char* format, ...) {
    if (!format) return;
    const bool console =
        g_console_off.load(std::memory_order_relaxed) == 0 && !g_no_console.load(std::memory_order_relaxed);
    const bool file = g_initialized.load() && g_path.load() &&
                      g_file_off.load(std::memory_order_relaxed) == 0 &&
                      !g_no_file.load(std::memory_order_relaxed);
    if (!console && !file) return;
    // Formatted once, for both.
    char small[1024];
    char* text = small;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof(small), format, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n >= sizeof(small)) {
        text = (char*)malloc((size_t)n + 1);
        if (!text) return;
        va_start(ap, format);
        vsnprintf(text, (size_t)n + 1, format, ap);
        va_end(ap);
    }
    const size_t len = (size_t)n;
    if (console) {
        if (console_waits() && swait_holding()) {
            defer(text, len);
        } else {
            // Lines put off earlier come first.
            slog_flush_deferred();
            console_write(text, len);
        }
    }
    if (file && smutex_lock(&g_mutex) == 0) {
        const char* path = g_path.load();
        FILE* f = path ? sfs_sys_fopen(path, "ab") : nullptr;
        if (f) {
            size_t w = fwrite(text, 1, len, f);
            fclose(f);
            g_bytes_written += (int32_t)w;
            if (g_bytes_written > SLOG_FILE_LIMIT) {
                // The next message starts a new file.
                remove(path);
                g_bytes_written = 0;
            }
        }
        smutex_unlock(&g_mutex);
    }
    if (text != small) free(text);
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
