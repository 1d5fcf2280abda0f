// The linear congruential generator and xoshiro256** against their
// published reference values.
#include <gtest/gtest.h>

#include "base/srand.h"

// Pins two generators to known numbers, so a change in their arithmetic shows up as a different
// sequence for the same seed. The first runs both on a state kept behind srand_seed and on one the
// caller holds; the second works on the caller's struct, which must be seeded before numbers are
// drawn.
TEST(Srand, LcgSequence) {
    srand_seed(1);
    EXPECT_EQ(srand_next(), 16838);
    EXPECT_EQ(srand_next(), 5758);
    EXPECT_EQ(srand_next(), 10113);
    // The caller-held variant steps the same sequence.
    uint32_t state = 1;
    EXPECT_EQ(srand_next_r(&state), 16838);
    // The result is bits 16 to 30 of the new state: 1103527590 >> 16 is 16838.
    EXPECT_EQ(state, 1103527590u);
    EXPECT_EQ(srand_next_r(&state), 5758);
    EXPECT_EQ(srand_next_r(nullptr), 0);
}

TEST(Srand, LcgRangeAndWrap) {
    uint32_t state = 0xFFFFFFFFu;
    for (int i = 0; i < 100000; i++) {
        int v = srand_next_r(&state);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

TEST(Srand, Xoshiro256SeedIsSplitMix64) {
    srand_xoshiro256 st;
    srand_xoshiro256_seed(&st, 0);
    EXPECT_EQ(st.s[0], 0xE220A8397B1DCDAFull);
    EXPECT_EQ(st.s[1], 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(st.s[2], 0x06C45D188009454Full);
    EXPECT_EQ(st.s[3], 0xF88BB8A8724C81ECull);
}

TEST(Srand, Xoshiro256Outputs) {
    struct {
        uint64_t seed;
        uint64_t out[3];
    } cases[] = {
        {0, {0x99EC5F36CB75F2B4ull, 0xBF6E1F784956452Aull, 0x1A5F849D4933E6E0ull}},
        {12345, {0xBE6A36374160D49Bull, 0x214AAA0637A688C6ull, 0xF69D16DE9954D388ull}},
    };
    for (auto& c : cases) {
        srand_xoshiro256 st;
        srand_xoshiro256_seed(&st, c.seed);
        for (uint64_t expected : c.out) EXPECT_EQ(srand_xoshiro256_next(&st), expected) << c.seed;
    }
    // A null state yields 0, which the return value alone can't tell from a drawn 0.
    EXPECT_EQ(srand_xoshiro256_next(nullptr), 0u);
}
