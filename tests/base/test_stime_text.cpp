// Durations as text and back, in several unit scales and both languages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/sprofile.h"
#include "base/stime_text.h"

// Checks stime_to_string and stime_from_string against tables of values and unit scales, then
// against each other in a round trip. to_text fills its buffer with 'x' before the call, so a
// result can match only if stime_to_string wrote its own terminator. The size it passes on may be
// smaller than the real 64 bytes, to test cutting, but must not be larger. The Russian test
// changes global language state and clears it again at its end.
static std::string to_text(uint64_t value, uint32_t u, int labels = 0, size_t size = 64) {
    char buf[64];
    memset(buf, 'x', sizeof buf);
    stime_to_string(buf, size, value, u, labels);
    return buf;
}

// 3723500 at 1000 is 3723 seconds, or 1 h 2 min 3 s, with 500 units left. The expected fractions
// fit place values that start at u / 10 and shrink tenfold in whole numbers: 48040 at 48000 leaves
// 40, which against 4800, 480, 48 and 4 gives 0, 0, 0 and 10, held at 9.
TEST(StimeText, ToString) {
    struct {
        uint64_t v;
        uint32_t u;
        int labels;
        const char* text;
    } cases[] = {
        {1234, 1000, 0, "01.234"},
        {61500, 1000, 0, "01:01.500"},
        {61500, 1000, 1, "01m:01.500s"},
        {0, 1000, 0, "00.000"},
        {59999, 1000, 0, "59.999"},
        {60000, 1000, 0, "01:00.000"},
        {3723500, 1000, 0, "01:02:03.500"},
        {3723500, 1000, 1, "01h:02m:03.500s"},
        {3725, 1, 0, "01:02:05"},
        {3725, 1, 1, "01h:02m:05s"},
        {59, 1, 1, "59s"},
        {0, 0 + 1, 0, "00"},
        {360000, 1, 0, "100:00:00"},
        {UINT64_MAX, 1, 0, "5124095576030431:00:15"},  // hours past 32 bits
        {UINT64_MAX, 1000, 0, "5124095576030:25:51.615"},
        {12345, 100, 0, "02:03.45"},
        {75000, 50000, 0, "01.5000"},  // engine ticks
        {66150, 44100, 0, "01.5000"},  // a sample rate
        {27, 15, 0, "01.12"},          // not a multiple of 10: wide first figure
        {22, 15, 0, "01.7"},
        {7, 4, 0, "01.3"},             // fewer than 10 units per second
        {44140, 44100, 0, "01.0009"},  // the last figures stay digits
        {48040, 48000, 0, "01.0009"},
        {130, 120, 0, "01.09"},
    };
    for (auto& c : cases) EXPECT_EQ(to_text(c.v, c.u, c.labels), c.text) << c.v << " / " << c.u;
}

TEST(StimeText, ToStringBounds) {
    // Six bytes hold five characters and the terminator.
    EXPECT_EQ(to_text(3723500, 1000, 0, 6), "01:02");
    EXPECT_EQ(to_text(5, 0), "") << "zero units per second is refused";
    stime_to_string(nullptr, 10, 1, 1, 0);
    char one = 'x';
    stime_to_string(&one, 1, 1234, 1000, 1);
    EXPECT_EQ(one, 0);
}

TEST(StimeText, RussianLabels) {
    // The language is set before slocale_global_init. The checks are EXPECT, so a mismatch still
    // reaches the cleanup.
    strcpy(kestrel_system_lang, "ru_RU");
    slocale_global_init();
    EXPECT_EQ(to_text(3723500, 1000, 1), "01ч:02м:03.500с");
    EXPECT_EQ(to_text(3723500, 1000, 0), "01:02:03.500");
    slocale_global_deinit();
    kestrel_system_lang[0] = 0;
}

// Two parts are minutes and seconds, three start with hours: 1:2:3:4 gives 3600 + 120 + 3 = 3723.
// In 1:-30 only the seconds drop to 0, while -1:30 sums to -30 seconds and gives 0.
TEST(StimeText, FromString) {
    struct {
        const char* text;
        uint32_t u;
        uint64_t v;
    } cases[] = {
        {"1:02:03.5", 1000, 3723500},
        {"01:01.500", 1000, 61500},
        {"01m:01.500s", 1000, 61500},  // labelled text reads back
        {"0.251", 1000, 251},          // rounded, not truncated to 250
        {"0.001", 1000, 1},
        {"59.999", 1000, 59999},
        {"1.5", 1, 2},
        {"2", 50000, 100000},
        {"", 1000, 0},
        {"abc", 1000, 0},
        {"-5", 1000, 0},  // negative seconds give 0
        {"+5", 1000, 5000},
        {"1: 2.5", 1000, 62500},
        {"1:-30", 1000, 60000},
        {"-1:30", 1000, 0},    // the total may not go below 0
        {"1:2:3:4", 1, 3723},  // parts after the third are ignored
        {"10:00:00", 1000, 36000000},
        {"123456789012345678:0", 1, 0},  // over-long field cut to 15 characters
    };
    for (auto& c : cases) EXPECT_EQ(stime_from_string(c.text, c.u), c.v) << c.text;
    EXPECT_EQ(stime_from_string(nullptr, 1000), 0u);
}

// Three figures hold every millisecond, so nothing is lost; the four printed for 50000 units per
// second could not tell all ticks apart.
TEST(StimeText, RoundTripMilliseconds) {
    for (uint64_t v : {0ull, 1ull, 251ull, 999ull, 59999ull, 61500ull, 3599999ull, 3723500ull, 86399999ull}) {
        EXPECT_EQ(stime_from_string(to_text(v, 1000).c_str(), 1000), v) << to_text(v, 1000);
        EXPECT_EQ(stime_from_string(to_text(v, 1000, 1).c_str(), 1000), v) << to_text(v, 1000, 1);
    }
}
