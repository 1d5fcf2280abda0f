// Preloaded into the application by a test: the JACK probe child (the
// application started again with KESTREL_JACK_PROBE set) takes
// $KTEST_PROBE_START_DELAY_MS to load, as on a busy machine. With
// $KTEST_PROBE_STARVE_CPU and $KTEST_PROBE_STARVE_MS, once it has said that
// it runs it works that long on the CPU the test keeps busy, waiting for it
// behind the test's busy loop, as behind busier work on a loaded machine:
// how long is the injected fault, not the scheduler's share. Then it goes
// back to its own CPUs at its own priority (a lowered priority could not be
// raised again, and would starve it for good beside a machine's busy loops).
// With $KTEST_PROBE_EXIT_STALL_MS the probe, its client closed, stays that
// long in the kernel (state D, as page reads or its exit may keep it on a
// loaded machine). In the application itself, $KTEST_JOB_START_DELAY_MS
// holds up the first step of the thread that opens a JACK client, as a
// loaded machine holds up a new thread's start. $KTEST_UI_STALL_MS holds
// up the UI thread once, when it first waits for events after opening its
// window, as a loaded machine keeps a thread from running;
// $KTEST_UI_STALL_AFTER_PRESS_MS once, right after it took the first press
// of the mouse button. $KTEST_AT_ONCE_HOLD_UNTIL holds up the first end at
// once (its message on standard error) until the application's log holds
// that text, and $KTEST_AT_ONCE_HOLD_MS more, as a loaded machine holds a
// thread up until another's limit has passed. $KTEST_DISK_STALL_MS: once
// an end at once has said so, each flush of a file's stream and each sync
// takes that long, as a disk that other work keeps busy answers slowly.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

static int g_starve_cpu = -1;
static long g_starve_ms = 0;

static void sleep_ms(long v) {
    timespec t = {v / 1000, (v % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0) {
    }
}

__attribute__((constructor)) static void slow_start() {
    if (!getenv("KESTREL_JACK_PROBE")) return;
    if (const char* ms = getenv("KTEST_PROBE_START_DELAY_MS")) {
        sleep_ms(atol(ms));
    }
    const char* cpu = getenv("KTEST_PROBE_STARVE_CPU");
    const char* ms = getenv("KTEST_PROBE_STARVE_MS");
    if (cpu && ms) {
        g_starve_cpu = atoi(cpu);
        g_starve_ms = atol(ms);
    }
}

static double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static bool log_holds(const char* text) {
    const char* dir = getenv("KESTREL_TEMP_DIR");
    if (!dir) return false;
    std::string path = std::string(dir) + "/lweave_log.txt";
    std::string all;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof(buf))) > 0) all.append(buf, (size_t)got);
    close(fd);
    return all.find(text) != std::string::npos;
}

static std::atomic<int> g_ending_at_once{0};

static void at_once_hold(int fd, const void* buf, size_t n) {
    static std::atomic<int> held{0};
    if (fd != 2 || std::string((const char*)buf, n).find("ends at once") == std::string::npos) return;
    g_ending_at_once = 1;
    const char* until = getenv("KTEST_AT_ONCE_HOLD_UNTIL");
    if (!until || held.exchange(1)) return;
    // Bounded: a text that never comes holds it 30 s.
    for (int i = 0; i < 3000 && !log_holds(until); i++) sleep_ms(10);
    if (const char* ms = getenv("KTEST_AT_ONCE_HOLD_MS")) sleep_ms(atol(ms));
}

// The probe's word on descriptor 3 starts the parent's wait; the starving
// comes after it, so that it falls inside that wait.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    at_once_hold(fd, buf, n);
    ssize_t r = real(fd, buf, n);
    if (fd == 3 && g_starve_cpu >= 0) {
        const int cpu = g_starve_cpu;
        g_starve_cpu = -1;
        cpu_set_t own;
        const int had = sched_getaffinity(0, sizeof(own), &own) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
        const double end = now_ms() + (double)g_starve_ms;
        while (now_ms() < end) {
        }
        if (had) sched_setaffinity(0, sizeof(own), &own);
    }
    return r;
}

extern "C" int jack_client_close(void* client) {
    static int (*real)(void*) = (int (*)(void*))dlsym(RTLD_NEXT, "jack_client_close");
    int r = real(client);
    const char* ms = getenv("KTEST_PROBE_EXIT_STALL_MS");
    if (ms && getenv("KESTREL_JACK_PROBE")) {
        // The parent of a vfork waits in the kernel until its child exits.
        const long v = atol(ms);
        pid_t p = vfork();
        if (p == 0) {
            sleep_ms(v);
            _exit(0);
        }
        if (p > 0) waitpid(p, nullptr, 0);
    }
    return r;
}

// The gate's job thread is the application's only caller.
extern "C" pid_t gettid(void) {
    static std::atomic<int> held{0};
    const char* ms = getenv("KTEST_JOB_START_DELAY_MS");
    if (ms && !getenv("KESTREL_JACK_PROBE") && !held.exchange(1)) sleep_ms(atol(ms));
    return (pid_t)syscall(SYS_gettid);
}

static std::atomic<int> g_window_made{0};

extern "C" void* SDL_CreateWindow(const char* title, int x, int y, int w, int h, unsigned flags) {
    static void* (*real)(const char*, int, int, int, int, unsigned) =
        (void* (*)(const char*, int, int, int, int, unsigned))dlsym(RTLD_NEXT, "SDL_CreateWindow");
    void* window = real(title, x, y, w, h, flags);
    g_window_made = 1;
    return window;
}

// After the UI thread took the first button press, it is held up once
// before it takes the next event ($KTEST_UI_STALL_AFTER_PRESS_MS).
static std::atomic<int> g_press_seen{0};

static void after_press_stall() {
    static std::atomic<int> stalled{0};
    const char* ms = getenv("KTEST_UI_STALL_AFTER_PRESS_MS");
    if (ms && g_press_seen && !stalled.exchange(1)) sleep_ms(atol(ms));
}

static int took(void* event, int r) {
    const uint32_t button_down = 0x401;  // SDL_MOUSEBUTTONDOWN
    if (r && event && *(const uint32_t*)event == button_down) g_press_seen = 1;
    return r;
}

extern "C" int SDL_WaitEventTimeout(void* event, int timeout) {
    static int (*real)(void*, int) = (int (*)(void*, int))dlsym(RTLD_NEXT, "SDL_WaitEventTimeout");
    static std::atomic<int> stalled{0};
    const char* ms = getenv("KTEST_UI_STALL_MS");
    if (ms && g_window_made && !stalled.exchange(1)) sleep_ms(atol(ms));
    after_press_stall();
    return took(event, real(event, timeout));
}

extern "C" int SDL_PollEvent(void* event) {
    static int (*real)(void*) = (int (*)(void*))dlsym(RTLD_NEXT, "SDL_PollEvent");
    after_press_stall();
    return took(event, real(event));
}

static void disk_stall() {
    const char* ms = getenv("KTEST_DISK_STALL_MS");
    if (ms && g_ending_at_once) sleep_ms(atol(ms));
}

extern "C" int fflush(FILE* stream) {
    static int (*real)(FILE*) = (int (*)(FILE*))dlsym(RTLD_NEXT, "fflush");
    if (stream && fileno(stream) > 2) disk_stall();
    return real(stream);
}

extern "C" int fsync(int fd) {
    static int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    disk_stall();
    return real(fd);
}
