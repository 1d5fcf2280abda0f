// Reverb: first reflections from the comb lengths (room size, seed, rate),
// modes, all-pass variants, width, freeze and the silence detection.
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

enum { DRY, WET, FEEDBACK, DAMP, WIDTH, FREEZE, MODE, ALLPASS, ROOM, SEED };

struct Reflections {
    int left, right;
    float left_value;
};

Reflections first_reflections(const std::vector<std::pair<int, int>>& ctls, int rate = 44100) {
    Fx fx("Reverb", rate);
    fx.ctl(DRY, 0);
    fx.ctl(WET, 256);
    for (auto [c, v] : ctls) fx.ctl(c, v);
    fx.input(impulse(16, 0));
    fx.run(8192);
    Reflections r{first_nonzero(fx.out[0]), -1, 0};
    if (fx.m()->output_channels > 1) r.right = first_nonzero(fx.out[1]);
    if (r.left >= 0) r.left_value = fx.out[0][r.left];
    return r;
}

TEST(Reverb, FirstReflectionsFromCombLengths) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        int rate, left, right;
    };
    const Case cases[] = {
        {"room 16 at 44100: the tunings", {}, 44100, 1116, 1116 + 23},
        {"room 8 halves", {{ROOM, 8}}, 44100, 558, (8 * 2048 * 1139 >> 11) / 16},
        {"room 0 = room 1", {{ROOM, 0}}, 44100, (2048 * 1116 >> 11) / 16, (2048 * 1139 >> 11) / 16},
        {"room 1", {{ROOM, 1}}, 44100, (2048 * 1116 >> 11) / 16, (2048 * 1139 >> 11) / 16},
        {"48000 scales",
         {},
         48000,
         (int)((16LL * (48000 * 2048 / 44100) * 1116 >> 11) / 16),
         (int)((16LL * (48000 * 2048 / 44100) * 1139 >> 11) / 16)},
        {"mono: left only", {{MODE, 1}}, 44100, 1116, -1},
    };
    for (const Case& k : cases) {
        Reflections r = first_reflections(k.ctls, k.rate);
        EXPECT_EQ(r.left, k.left) << k.what;
        EXPECT_EQ(r.right, k.right) << k.what;
    }
}

TEST(Reverb, SeedSpreadsRepeatably) {
    Reflections a = first_reflections({{SEED, 1234}});
    Reflections b = first_reflections({{SEED, 1234}});
    Reflections c = first_reflections({{SEED, 99}});
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
    EXPECT_NE(a.left, 1116);
    EXPECT_TRUE(a.left != c.left || a.right != c.right);
    // Seeded lengths stay within tuning/2 .. tuning*1.5 of the shortest comb.
    EXPECT_GE(a.left, 1116 / 2);
    EXPECT_LT(a.left, 1617 + 1617 / 2);
}

TEST(Reverb, AllPassVariantsAndLevels) {
    Reflections on = first_reflections({});
    Reflections off = first_reflections({{ALLPASS, 0}});
    Reflections improved = first_reflections({{ALLPASS, 2}});
    // One comb's impulse, scaled by 0.0625 x wet: "on" passes it negated
    // through four all-passes (x -> -x each: +), "off" is four times louder.
    EXPECT_FLOAT_EQ(on.left_value, 0.0625f);
    EXPECT_FLOAT_EQ(off.left_value, 4 * 0.0625f);
    // Improved: x -> -x / 2 per stage, four stages, times 4.
    EXPECT_FLOAT_EQ(improved.left_value, 4 * 0.0625f / 16);
    // LQ doubles the level.
    Reflections lq = first_reflections({{MODE, 2}});
    EXPECT_FLOAT_EQ(lq.left_value, 2 * 0.0625f);
}

TEST(Reverb, WidthZeroAndFreeze) {
    Fx fx("Reverb");
    fx.ctl(WIDTH, 0);
    fx.input(sine(4096, 300, 44100), sine(4096, 700, 44100));
    fx.run(8192);
    for (int i = 0; i < 8192; i++) ASSERT_EQ(fx.out[0][i], fx.out[1][i]) << i;

    Fx fr("Reverb", 8000);
    fr.ctl(DRY, 0);
    fr.ctl(FREEZE, 1);
    fr.input(sine(2000, 300, 8000));
    fr.run(8000 * 8);
    // Frozen: still as loud after eight seconds as after one.
    double early = rms(fr.out[0], 8000, 16000), late = rms(fr.out[0], 56000, 64000);
    EXPECT_GT(late, 0.5 * early);
}

TEST(Reverb, SilenceAfterFiveSeconds) {
    const int rate = 8000;
    Fx fx("Reverb", rate);
    fx.ctl(FEEDBACK, 0);
    fx.input(impulse(64, 0));
    fx.run(5 * rate);
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = m->in_silent_until[1] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_reverb((int32_t)fx.mod, &e, fx.net), 1) << "still within five seconds";
    int blocks = 0;
    while (psynth_reverb((int32_t)fx.mod, &e, fx.net) == 1 && blocks < 4000) blocks++;
    EXPECT_LT(blocks, 4000);
    EXPECT_EQ(psynth_reverb((int32_t)fx.mod, &e, fx.net), 0);
    // Sound wakes it.
    m->in_silent_until[0] = 0;
    EXPECT_EQ(psynth_reverb((int32_t)fx.mod, &e, fx.net), 1);
}

TEST(Reverb, RoomChangeAtNextRenderKeepsContent) {
    // The first echo of an impulse comes after the shortest comb, 1116
    // frames at Room size 16 and 44.1 kHz, eight times that at 128: a change
    // made between renders is in use for the next one.
    for (int room : {16, 128}) {
        Fx fx("Reverb");
        fx.ctl(DRY, 0);
        fx.run(256);
        fx.ctl(ROOM, room);
        fx.input(impulse(256 + 10000, 256));
        fx.run(10000);
        EXPECT_EQ(first_nonzero(fx.out[0]), 1116 * room / 16) << room;
    }
    // Growing the buffers keeps what they hold: after a tone of 4096 frames
    // the tail goes on exactly as without the change until the first delay
    // line runs past its old length (comb 5 of 1422 frames, at 4096 mod 1422
    // = 1252, after 170 frames).
    std::vector<float> tail[2];
    for (int change = 0; change < 2; change++) {
        Fx fx("Reverb");
        fx.ctl(DRY, 0);
        fx.input(sine(4096, 200, 44100));
        fx.run(4096);
        if (change) fx.ctl(ROOM, 128);
        fx.run(160);
        tail[change] = fx.out[0];
    }
    EXPECT_GT(rms(tail[0], 0, 160), 0.001);
    EXPECT_EQ(tail[1], tail[0]);
}

TEST(Reverb, HostileControllers) {
    for (int rate : {8000, 96000}) {
        Fx fx("Reverb", rate);
        hostile(fx);
    }
}

}  // namespace
