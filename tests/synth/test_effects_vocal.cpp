// Vocal filter: formant centres and levels from the vowel table and the
// vowel glide, random frequency shifts, widths, rates below the table's
// formants, channel switching, silence and hostile controllers.
#include <gtest/gtest.h>

#include "effect_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using effect_test::Fx;
using namespace effect_test;
using module_test::all_finite;
using module_test::peak;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum { VOLUME, WIDTH, INTENSITY, FORMANTS, VOWEL, VOICE, CHANNELS, RND_FREQ, RND_SEED, SLOT1 };

double gain_at(double hz, const std::vector<std::pair<int, int>>& ctls, int rate = 44100) {
    Fx fx("Vocal filter", rate);
    for (auto [c, v] : ctls) fx.ctl(c, v);
    const int n = rate;
    std::vector<float> in = sine(n, hz, rate);
    fx.input(in);
    fx.run(n);
    return rms(fx.out[0], n / 2, n) / rms(in, n / 2, n);
}

TEST(VocalFilter, FirstFormantOfEachVowelSlot) {
    struct Case {
        const char* what;
        int vowel, voice;
        double centre;
    };
    const Case cases[] = {
        {"vowel 0 = slot 1 (a), soprano", 0, 0, 800},
        {"64 = slot 2 (e)", 64, 0, 350},
        {"128 = slot 3 (i)", 128, 0, 270},
        {"192 = slot 4 (o)", 192, 0, 450},
        {"256 is 255: o and u weighted 4:252", 256, 0, (450 * 4 + 325 * 252) / 256},
        {"half way a to e", 32, 0, (800 * 128 + 350 * 128) / 256},
        {"bass a", 0, 3, 600},
        {"tenor u", 256, 2, (400 * 4 + 350 * 252) / 256},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::pair<int, int>> ctls = {{FORMANTS, 1}, {VOWEL, k.vowel}, {VOICE, k.voice}};
        // Level 256 at the peak: unity gain at the centre, far less an octave off.
        EXPECT_NEAR(gain_at(k.centre, ctls), 1.0, 0.03);
        EXPECT_LT(gain_at(k.centre * 2, ctls), 0.2);
    }
}

TEST(VocalFilter, LevelsWidthAndSilence) {
    // Second formant alone is not reachable; with two formants the soprano
    // 'a' has F2 1150 at level min(128 + 128, 256) = 256.
    EXPECT_NEAR(gain_at(1150, {{FORMANTS, 2}, {WIDTH, 16}}), 1.0, 0.05);
    // Intensity 0: F2 at 128/256.
    EXPECT_NEAR(gain_at(1150, {{FORMANTS, 2}, {WIDTH, 16}, {INTENSITY, 0}}), 0.5, 0.05);
    // Width 0 is 1 Hz: a tone 20 Hz off the centre is cut hard.
    EXPECT_LT(gain_at(820, {{FORMANTS, 1}, {WIDTH, 0}}), 0.1);
    EXPECT_GT(gain_at(820, {{FORMANTS, 1}, {WIDTH, 256}}), 0.7);
    // Volume 0: every level is 0, the render answers 0.
    Fx fx("Vocal filter");
    fx.ctl(VOLUME, 0);
    fx.input(constant(256, 0.5f));
    fx.run(256);
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = 0;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_vocal_filter((int32_t)fx.mod, &e, fx.net), 0);
}

TEST(VocalFilter, RandomFrequencyRepeatsPerSeed) {
    auto render = [](int seed, int r) {
        Fx fx("Vocal filter");
        fx.ctl(RND_FREQ, r);
        fx.ctl(RND_SEED, seed);
        fx.input(sine(4096, 500, 44100));
        fx.run(4096);
        return fx.out[0];
    };
    EXPECT_EQ(render(5, 512), render(5, 512));
    EXPECT_NE(render(5, 512), render(6, 512));
    EXPECT_NE(render(5, 512), render(5, 0));
}

TEST(VocalFilter, MonoKeepsStateAndTail) {
    Fx fx("Vocal filter", 8000);
    fx.input(sine(512, 500, 8000));
    fx.ctl(CHANNELS, 1);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    fx.ctl(CHANNELS, 0);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 2);
    // Four seconds of tail, then 0.
    fx.run(4 * 8000 + 256);
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = m->in_silent_until[1] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_vocal_filter((int32_t)fx.mod, &e, fx.net), 0);
}

TEST(VocalFilter, SlotNamesAndHostile) {
    Fx fx("Vocal filter");
    EXPECT_STREQ(fx.m()->ctls[SLOT1].name, "Vowel1");
    EXPECT_STREQ(fx.m()->ctls[SLOT1 + 4].name, "Vowel5");
    EXPECT_EQ(fx.ctl_value(SLOT1 + 4), 4);
    // Formants up to 4950 Hz at 8000 Hz: clamped below half the rate.
    for (int rate : {8000, 44100}) {
        Fx h("Vocal filter", rate);
        hostile(h);
    }
}

}  // namespace
