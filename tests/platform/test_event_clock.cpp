// Ages of input events from the window system's own time stamps: the
// smallest difference between the clocks is an event taken at once, a
// larger one is how long the event waited; the clocks may wrap and drift.
#include <gtest/gtest.h>

#include "platform/event_clock.h"

namespace {

struct Seen {
    uint32_t now, stamp, age;
};

void expect_ages(const char* what, uint32_t now0, uint32_t stamp0, std::initializer_list<Seen> seen) {
    event_clock c{};
    for (const Seen& s : seen)
        EXPECT_EQ(event_clock_age(&c, now0 + s.now, stamp0 + s.stamp), s.age)
            << what << ": taken at " << s.now << ", stamped " << s.stamp;
}

TEST(EventClock, AgesFromStamps) {
    // Two presses 40 ms apart, the second taken 700 ms late.
    expect_ages("held up", 5000, 123456, {{0, 0, 0}, {10, 10, 0}, {750, 50, 700}, {760, 760, 0}});
    // The first event seen waited: the next one taken at once shows it.
    expect_ages("first late", 5000, 9, {{300, 0, 0}, {400, 390, 0}, {900, 400, 490}});
    // Both clocks wrap between the events.
    expect_ages("wrap", 0xFFFFFF00u, 0xFFFFFFF0u, {{0, 0, 0}, {0x200, 0x100, 0x100}, {0x300, 0x300, 0}});
    // A stamp from a clock that jumped back gives the longest age, no more.
    expect_ages("jump", 1000, 100000, {{0, 0, 0}, {20, 0u - 60000u, EVENT_CLOCK_MAX_AGE}});
}

// The server's clock runs 1 ms a second slower than ours: the smallest
// difference from a minute ago no longer holds, and a prompt event keeps
// an age of a few ms, not of the whole drift.
TEST(EventClock, DriftingClocksAreFollowed) {
    event_clock c{};
    uint32_t worst = 0;
    for (uint32_t t = 0; t <= 600000; t += 1000) {
        uint32_t age = event_clock_age(&c, 7000 + t, 3000 + t - t / 1000);
        if (t >= 60000 && age > worst) worst = age;
    }
    EXPECT_LE(worst, 60u);
    // An event the server got at 600 s, taken 500 ms later.
    EXPECT_NEAR((double)event_clock_age(&c, 7000 + 600500, 3000 + 600000 - 600), 500.0, 60.0);
}

}  // namespace
