// The engine clock: units, conversions to and from host time, wrap-around
// comparison, sleeping and the calendar.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "base/stime.h"

namespace {

uint64_t host_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// Every check brackets one clock's reading between two readings of another,
// so none depends on how promptly this thread runs.
TEST(Stime, StartsAtZeroAndCountsInItsUnits) {
    const uint64_t before = host_now();
    stime_global_init();
    const uint64_t after = host_now();
    const uint64_t start = stime_to_host_time(0, 0);
    EXPECT_LE(before, start);
    EXPECT_LE(start, after);
    stime_sleep_ms(30);
    const uint64_t h0 = host_now();
    const uint32_t ms0 = stime_ms();
    const uint32_t ticks = stime_ticks();
    const uint32_t ms1 = stime_ms();
    const uint64_t ns = stime_ns();
    const uint32_t ms2 = stime_ms();
    const uint64_t h1 = host_now();
    EXPECT_GE(ms0, 30u);
    EXPECT_GE(ticks, 30u * 50);
    // The three counts read one clock from one start, in their units.
    EXPECT_GE(ms0, (h0 - start) / 1000000);
    EXPECT_LE(ms2, (h1 - start) / 1000000);
    EXPECT_LE(ms0, ticks / 50);
    EXPECT_LE(ticks / 50, ms1);
    EXPECT_LE(ms1, ns / 1000000);
    EXPECT_LE(ns / 1000000, ms2);
    EXPECT_LE(h0 - start, ns);
    EXPECT_LE(ns, h1 - start);
}

TEST(Stime, HostTimeRoundTrip) {
    stime_global_init();
    const uint32_t values[] = {0, 1, 49999, 50000, 123456789, 0xFFFFFFFFu};
    for (uint32_t v : values) {
        for (int unit : {0, 1}) {
            uint32_t back = stime_from_host_time(stime_to_host_time(v, unit), unit);
            EXPECT_LE(v - back, 1u) << "value " << v << " unit " << unit;
        }
    }
    // Host time of "now" is engine time of now.
    uint32_t a = stime_ticks();
    uint32_t b = stime_from_host_time(host_now(), 1);
    uint32_t c = stime_ticks();
    EXPECT_LE(b - a, c - a);
    EXPECT_EQ(stime_to_host_time(0, 1), stime_to_host_time(0, 0));  // the start
}

TEST(Stime, WrapAroundComparison) {
    stime_global_init();
    // Host times 10 units before and 30 units after the 32-bit count wraps.
    for (int unit : {0, 1}) {
        uint64_t per = unit ? 20000 : 1000000;
        uint64_t before = stime_to_host_time(0xFFFFFFF6u, unit);
        uint64_t after = before + 40 * per;
        uint32_t t1 = stime_from_host_time(before, unit);
        uint32_t t2 = stime_from_host_time(after, unit);
        EXPECT_LT(t2, t1);                         // the raw count went back
        EXPECT_EQ((uint32_t)(t2 - t1), 40u);       // unsigned difference is right
        EXPECT_GT((uint32_t)(t1 - t2), 1u << 31);  // and t1 is "later" by no sane measure
    }
}

// A host time a little before the engine start (an audio or MIDI time stamp
// taken before a restart) is a small negative engine time, wrapped.
TEST(Stime, HostTimeBeforeStartWraps) {
    stime_global_init();
    for (int unit : {0, 1}) {
        uint64_t per = unit ? 20000 : 1000000;
        uint64_t start = stime_to_host_time(0, unit);
        EXPECT_EQ(stime_from_host_time(start - 5 * per, unit), (uint32_t)-5) << unit;
        EXPECT_EQ(stime_from_host_time(start - 1, unit), (uint32_t)-1) << unit;
        uint32_t before = stime_from_host_time(start - 3 * per, unit);
        uint32_t after = stime_from_host_time(start + 4 * per, unit);
        EXPECT_EQ(after - before, 7u) << unit;
    }
}

TEST(Stime, Sleep) {
    EXPECT_EQ(stime_sleep_ms(0), 0);
    EXPECT_EQ(stime_sleep_ms(-5), 0);
    uint64_t t0 = host_now();
    EXPECT_EQ(stime_sleep_ms(1100), 0);  // more than one piece
    EXPECT_GE(host_now() - t0, 1100u * 1000000);
}

TEST(Stime, Calendar) {
    for (int attempt = 0; attempt < 3; attempt++) {
        time_t now = time(nullptr);
        tm lt{};
        localtime_r(&now, &lt);
        uint64_t epoch = stime_epoch_seconds();
        uint32_t y = stime_year(), mo = stime_month(), d = stime_day();
        uint32_t h = stime_hour(), mi = stime_minute(), s = stime_second();
        if (time(nullptr) != now) continue;  // a second boundary passed
        EXPECT_EQ(epoch, (uint64_t)now);
        EXPECT_EQ(y, (uint32_t)lt.tm_year + 1900);
        EXPECT_EQ(mo, (uint32_t)lt.tm_mon + 1);
        EXPECT_EQ(d, (uint32_t)lt.tm_mday);
        EXPECT_EQ(h, (uint32_t)lt.tm_hour);
        EXPECT_EQ(mi, (uint32_t)lt.tm_min);
        EXPECT_EQ(s, (uint32_t)lt.tm_sec);
        return;
    }
    FAIL() << "clock kept crossing second boundaries";
}

}  // namespace
