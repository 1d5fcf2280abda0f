// The conventions the module types share: pitch to frequency, the two
// constant tables, the default drawn waveform and the voice search.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "synth/modules/psynth_tables.h"

namespace {

TEST(ModuleTables, FrequencyTableRows) {
    struct Row {
        int i;
        uint32_t v;
    } rows[] = {{0, 535232}, {1, 534749}, {64, 505191}, {192, 450074}, {384, 378466}, {767, 267857}};
    for (auto r : rows) EXPECT_EQ(psynth_linear_freq_table[r.i], r.v) << r.i;
    // Every entry is the cut-off double-precision value, falling all the way.
    for (int i = 0; i < 768; i++) {
        EXPECT_EQ(psynth_linear_freq_table[i], (uint32_t)std::floor(535232.0 * std::exp2(-i / 768.0))) << i;
        if (i) {
            EXPECT_LT(psynth_linear_freq_table[i], psynth_linear_freq_table[i - 1]) << i;
        }
    }
}

TEST(ModuleTables, HalfSineUses314) {
    const uint8_t* t = psynth_hsin_table;
    const int head[] = {0, 3, 6, 9, 12, 15, 18, 21, 25, 28};
    for (int i = 0; i < 10; i++) EXPECT_EQ(t[i], head[i]) << i;
    // Not symmetric: 3.14 is a little short of pi.
    EXPECT_EQ(t[32], 97);
    EXPECT_EQ(t[224], 98);
    EXPECT_EQ(t[64], 180);
    EXPECT_EQ(t[192], 181);
    EXPECT_EQ(t[1], 3);
    EXPECT_EQ(t[255], 3);
    for (int i = 0; i < 256; i++) EXPECT_EQ(t[i] == 255, i >= 121 && i <= 135) << i;
}

TEST(ModuleTables, DefaultDrawnWaveform) {
    const int8_t want[32] = {0,   -100, -90, 0,   90, -119, -20, 45, 2,   -20,  111, -23, 2,  -98, 60, 32,
                             100, 50,   0,   -50, 65, 98,   50,  32, -90, -120, 100, 90,  59, 21,  0,  54};
    for (int i = 0; i < 32; i++) EXPECT_EQ(psynth_default_drawn_waveform[i], want[i]) << i;
}

TEST(ModuleTables, PitchToFrequency) {
    // Pitch in 1/256 semitone; the conversion takes pitch / 4 toward zero.
    struct Case {
        int32_t pitch;
        uint32_t freq;
    } cases[] = {
        {0, 535232},
        {-1, 535232},
        {-2, 535232},
        {-3, 535232},
        {-4, 535714},
        {3072, 267616},
        {15360, 16726},
        {30720, 522},
        {256, 505191},
        {-30720, 548077568},
        {-30723, 548077568},
        {-30724, 548077568},
        {INT_MIN, 548077568},
        {-3072, 1070464},
        // 32 octaves and more below pitch 0: nothing.
        {24576 * 4, 0},
        {INT_MAX, 0},
    };
    for (auto c : cases) EXPECT_EQ(psynth_pitch_to_freq(c.pitch / 4), c.freq) << c.pitch;
    // The branches meet without a jump and the result never rises with pitch.
    uint32_t prev = UINT32_MAX;
    for (int32_t p = -8000; p < 24576; p++) {
        uint32_t f = psynth_pitch_to_freq(p);
        ASSERT_LE(f, prev) << p;
        prev = f;
    }
    // C5 at 44.1 kHz: the step through a 32-frame waveform (16.16 fixed
    // point) plays it at 16726 / 32 = 522.6875 Hz, to within a step's
    // rounding.
    const uint32_t c5 = psynth_freq_to_step(psynth_pitch_to_freq(15360 / 4), 44100);
    EXPECT_NEAR(44100.0 * c5 / 65536.0 / 32.0, 522.6875, 44100.0 / 65536.0 / 32.0);
    EXPECT_EQ(psynth_freq_to_step(16726, 44100), 24856u);
    EXPECT_EQ(psynth_freq_to_step(16726, 44100, true), 24856u);
    EXPECT_EQ(psynth_freq_to_step(522, 44100), 772u);  // 775 with its low bits
    EXPECT_EQ(psynth_freq_to_step(522, 44100, true), 775u);
    EXPECT_EQ(psynth_freq_to_step(535232, 0), 0u);
}

TEST(ModuleTables, VoiceSearch) {
    // Playing voices marked 1; the search starts at next and ends on the
    // taken voice; with all busy it steals the one after the start.
    struct Case {
        const char* playing;
        int next, poly, want_voice, want_next;
    } cases[] = {
        {"00", 0, 2, 0, 0},   {"10", 0, 2, 1, 1},   {"11", 1, 2, 0, 0},   {"11", 0, 2, 1, 1},
        {"1101", 3, 4, 2, 2}, {"1111", 2, 4, 3, 3}, {"0000", 7, 4, 0, 0}, {"1", 0, 1, 0, 0},
    };
    for (auto c : cases) {
        int next = c.next;
        int v = psynth_find_free_voice(&next, c.poly, [&](int i) { return c.playing[i] == '1'; });
        EXPECT_EQ(v, c.want_voice) << c.playing << " from " << c.next;
        EXPECT_EQ(next, c.want_next) << c.playing << " from " << c.next;
    }
}

}  // namespace
