// Preloaded into the application by a test: the JACK probe child (the
// application started again with KESTREL_JACK_PROBE set) takes
// $KTEST_PROBE_START_DELAY_MS to load, as on a busy machine. With
// $KTEST_PROBE_STARVE_CPU and $KTEST_PROBE_STARVE_MS, once it has said that
// it runs it works that long on the CPU the test keeps busy, waiting for it
// behind the test's busy loop, as behind busier work on a loaded machine:
// how long is the injected fault, not the scheduler's share. Then it goes
// back to its own CPUs at its own priority (a lowered priority could not be
// raised again, and would starve it for good beside a machine's busy loops).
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
