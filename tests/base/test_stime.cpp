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

TEST(Stime, StartsAtZeroAndCountsInItsUnits) {
    stime_global_init();
    EXPECT_LT(stime_ms(), 1000u);
    stime_sleep_ms(30);
    uint32_t ms = stime_ms();
    uint32_t ticks = stime_ticks();
    uint64_t ns = stime_ns();
    EXPECT_GE(ms, 30u);
    EXPECT_GE(ticks, 30u * 50);
    // The three counts read the same clock: within a few ms of each other.
    EXPECT_LE(ticks / 50 - ms, 5u);
    EXPECT_LE(ns / 1000000 - ms, 5u);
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
