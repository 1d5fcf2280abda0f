// Preloaded into the application by a test: the JACK probe child (the
// application started again with KESTREL_JACK_PROBE set) takes
// $KTEST_PROBE_START_DELAY_MS to load, as on a busy machine. With
// $KTEST_PROBE_STARVE_CPU and $KTEST_PROBE_STARVE_MS, once it has said that
// it runs it waits that long for the CPU it is pinned to, at the idle
// priority behind the test's busy loops, as behind busier work on a loaded
// machine: how long is the injected fault, not the scheduler's share.
#include <dlfcn.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int g_starve_cpu = -1;
static long g_starve_ms = 0;

__attribute__((constructor)) static void slow_start() {
    if (!getenv("KESTREL_JACK_PROBE")) return;
    if (const char* ms = getenv("KTEST_PROBE_START_DELAY_MS")) {
        long v = atol(ms);
        timespec t = {v / 1000, (v % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0) {
        }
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

// The probe's word on descriptor 3 starts the parent's wait; the starving
// comes after it, so that it falls inside that wait.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
    static ssize_t (*real)(int, const void*, size_t) =
        (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    ssize_t r = real(fd, buf, n);
    if (fd == 3 && g_starve_cpu >= 0) {
        const int cpu = g_starve_cpu;
        g_starve_cpu = -1;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof(set), &set);
        sched_param p = {};
        sched_setscheduler(0, SCHED_IDLE, &p);
        const double end = now_ms() + (double)g_starve_ms;
        while (now_ms() < end) {
        }
    }
    return r;
}
