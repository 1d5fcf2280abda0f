// The engine clock (CLOCK_MONOTONIC since stime_global_init), sleeping and
// the local calendar. 32-bit counts wrap: compare them by unsigned
// subtraction, never by < or >.
#pragma once
#include <cstdint>

#define STIME_TICKS_PER_SECOND 50000

int stime_global_init();
uint32_t stime_ms();     // milliseconds, wraps every ~49.7 days
uint32_t stime_ticks();  // 1/50000 s, wraps every ~23.9 hours
uint64_t stime_ns();

// Host time is CLOCK_MONOTONIC in nanoseconds. unit 0: ms, else ticks.
uint32_t stime_from_host_time(uint64_t host_time, int unit);
uint64_t stime_to_host_time(uint32_t value, int unit);

int stime_sleep_ms(int ms);

uint64_t stime_epoch_seconds();
uint32_t stime_year();
uint32_t stime_month();
uint32_t stime_day();
uint32_t stime_hour();
uint32_t stime_minute();
uint32_t stime_second();
