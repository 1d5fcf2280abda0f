// The engine clock over CLOCK_MONOTONIC, millisecond sleep and calendar.
// Host time is CLOCK_MONOTONIC in nanoseconds, so the conversion factors
// are plain divisions: 1,000,000 ns per ms and 20,000 ns per tick.
#include "base/stime.h"

#include <unistd.h>

#include <atomic>
#include <ctime>

#include "base/swait.h"

static std::atomic<uint64_t> g_start_ns;

static const uint64_t NS_PER_MS = 1000000;
static const uint64_t NS_PER_TICK = 1000000000 / STIME_TICKS_PER_SECOND;

static uint64_t host_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int stime_global_init() {
    g_start_ns.store(host_now(), std::memory_order_relaxed);
    return 0;
}

uint32_t stime_ms() {
    return (uint32_t)((host_now() - g_start_ns.load(std::memory_order_relaxed)) / NS_PER_MS);
}

uint32_t stime_ticks() {
    return (uint32_t)((host_now() - g_start_ns.load(std::memory_order_relaxed)) / NS_PER_TICK);
}

uint64_t stime_ns() {
    return host_now() - g_start_ns.load(std::memory_order_relaxed);
}

uint32_t stime_from_host_time(uint64_t host_time, int unit) {
    // A host time before the start is a negative engine time: round it down
    // and let it wrap like the 32-bit count, so unsigned comparisons hold.
    const int64_t per = (int64_t)(unit == 0 ? NS_PER_MS : NS_PER_TICK);
    const int64_t d = (int64_t)(host_time - g_start_ns.load(std::memory_order_relaxed));
    int64_t q = d / per;
    if (d % per < 0) q--;
    return (uint32_t)q;
}

uint64_t stime_to_host_time(uint32_t value, int unit) {
    return g_start_ns.load(std::memory_order_relaxed) +
           (uint64_t)value * (unit == 0 ? NS_PER_MS : NS_PER_TICK);
}

int stime_sleep_ms(int ms) {
    if (ms < 0) ms = 0;
    swait_check("sleep");
    int r;
    do {
        int piece = ms < 1000 ? ms : 1000;
        r = usleep((useconds_t)piece * 1000);
        ms -= piece;
    } while (ms > 0);
    return r;
}

uint64_t stime_epoch_seconds() {
    return (uint64_t)time(nullptr);
}

static tm local_now() {
    time_t t = time(nullptr);
    tm out{};
    localtime_r(&t, &out);
    return out;
}

uint32_t stime_year() {
    return (uint32_t)(local_now().tm_year + 1900);
}
uint32_t stime_month() {
    return (uint32_t)(local_now().tm_mon + 1);
}
uint32_t stime_day() {
    return (uint32_t)local_now().tm_mday;
}
uint32_t stime_hour() {
    return (uint32_t)local_now().tm_hour;
}
uint32_t stime_minute() {
    return (uint32_t)local_now().tm_min;
}
uint32_t stime_second() {
    return (uint32_t)local_now().tm_sec;
}
