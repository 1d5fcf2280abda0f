// Preloaded into the application by a test: the JACK probe child (the
// application started again with KESTREL_JACK_PROBE set) takes
// $KTEST_PROBE_START_DELAY_MS to load, as on a busy machine; with
// $KTEST_PROBE_STARVE_CPU it then runs on that CPU only, at the lowest
// priority, as behind busier work on a loaded machine.
#include <sched.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <time.h>

__attribute__((constructor)) static void slow_start() {
    if (!getenv("KESTREL_JACK_PROBE")) return;
    if (const char* ms = getenv("KTEST_PROBE_START_DELAY_MS")) {
        long v = atol(ms);
        timespec t = {v / 1000, (v % 1000) * 1000000};
        while (nanosleep(&t, &t) != 0) {
        }
    }
    if (const char* cpu = getenv("KTEST_PROBE_STARVE_CPU")) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(atoi(cpu), &set);
        sched_setaffinity(0, sizeof(set), &set);
        setpriority(PRIO_PROCESS, 0, 19);
    }
}
