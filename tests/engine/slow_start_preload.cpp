// Preloaded into the application by a test: the JACK probe child (the
// application started again with KESTREL_JACK_PROBE set) takes
// $KTEST_PROBE_START_DELAY_MS to load, as on a busy machine.
#include <stdlib.h>
#include <time.h>

__attribute__((constructor)) static void slow_start() {
    const char* ms = getenv("KTEST_PROBE_START_DELAY_MS");
    if (!getenv("KESTREL_JACK_PROBE") || !ms) return;
    long v = atol(ms);
    timespec t = {v / 1000, (v % 1000) * 1000000};
    while (nanosleep(&t, &t) != 0) {
    }
}
