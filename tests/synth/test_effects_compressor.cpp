// Compressor: the gain curve for levels against threshold and slope, both
// gain laws, look-ahead lag and the first-step ramp, side-chain selection
// and own input mixing, volume answers and hostile controllers.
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

enum { VOLUME, THRESHOLD, SLOPE, ATTACK, RELEASE, MODE, SIDECHAIN };

// A second source linked into the compressor as input link 2.
struct Side {
    std::vector<float> sig[2];
    uint32_t mod;
    Side(Fx& fx) {
        mod = (uint32_t)psynth_add_module(-1, source_handler, nullptr, 0, 0, 0, 0, 125, 6, fx.net);
        psynth_make_link(fx.mod, mod, fx.net);
        auto* d = (SourceData*)psynth_get_module(mod, fx.net)->data;
        d->sig[0] = &sig[0];
        d->sig[1] = &sig[1];
    }
};

// Steady output level of a constant input through mode 2 with attack 0.
TEST(Compressor, GainCurveTable) {
    struct Case {
        int threshold, slope;
        float level, out;
    };
    const Case cases[] = {
        {256, 100, 0.5f, 0.5f},  // below the threshold
        {128, 100, 1.0f, 0.5f},  // held at the threshold
        {128, 100, 2.0f, 0.5f},
        {128, 50, 1.0f, 1.0f * 0.5f / (0.5f + 0.5f * 0.5f)},
        {128, 0, 1.0f, 1.0f},  // slope 0: untouched
        {128, 200, 1.0f, 1.0f * 0.5f / (0.5f + 2.0f * 0.5f)},
        {64, 100, 1.0f, 0.25f},
        {0, 100, 0.5f, 0.0f},  // threshold 0: above 1/512 is silenced
        {0, 100, 0.001f, 0.001f},
    };
    for (const Case& k : cases) {
        Fx fx("Compressor");
        fx.ctl(MODE, 2);
        fx.ctl(ATTACK, 0);
        fx.ctl(THRESHOLD, k.threshold);
        fx.ctl(SLOPE, k.slope);
        fx.input(constant(1024, k.level));
        fx.run(512);
        EXPECT_NEAR(fx.out[0][400], k.out, 1e-5) << k.threshold << " " << k.slope << " " << k.level;
        EXPECT_NEAR(fx.out[1][400], k.out, 1e-5);
    }
}

TEST(Compressor, LookAheadLagAndFirstRamp) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        Fx fx("Compressor");
        fx.ctl(MODE, mode);
        fx.ctl(THRESHOLD, 512);
        std::vector<float> s(4096, 0.0f);
        s[0] = 1e-3f;
        s[1000] = 0.5f;
        fx.input(s);
        fx.run(4096);
        EXPECT_EQ(fx.out[0][0], 0.0f) << "output gain starts at 0";
        EXPECT_EQ(first_nonzero(std::vector<float>(fx.out[0].begin() + 100, fx.out[0].end())) + 100,
                  1000 + 44);
        EXPECT_FLOAT_EQ(fx.out[0][1044], 0.5f);
    }
    // Mode 2 has no lag.
    Fx z("Compressor");
    z.ctl(MODE, 2);
    z.input(impulse(512, 300, 0.5f));
    z.run(512);
    EXPECT_EQ(first_nonzero(z.out[0]), 300);
}

TEST(Compressor, PeakModeHoldsLoudPartAtThreshold) {
    Fx fx("Compressor");
    fx.ctl(THRESHOLD, 128);
    fx.ctl(ATTACK, 0);
    fx.input(sine(44100, 441, 44100, 1.0f));
    fx.run(44100);
    EXPECT_NEAR(peak(fx.out[0], 22050), 0.5f, 0.02f);
}

TEST(Compressor, OlderGainLaw) {
    // Threshold 0, slope 100: gain 1 - envelope, clamped at 0.
    Fx fx("Compressor", 44100, 0x01070302);
    fx.ctl(THRESHOLD, 0);
    fx.ctl(ATTACK, 0);
    fx.input(constant(8192, 0.25f));
    fx.run(8192);
    EXPECT_NEAR(fx.out[0][8000], 0.25f * 0.75f, 1e-4);
    Fx loud("Compressor", 44100, 0x01070302);
    loud.ctl(THRESHOLD, 0);
    loud.ctl(ATTACK, 0);
    loud.input(constant(8192, 2.0f));
    loud.run(8192);
    EXPECT_EQ(loud.out[0][8000], 0.0f);
}

TEST(Compressor, SideChainDrivesButIsNotHeard) {
    Fx fx("Compressor");
    Side side(fx);
    fx.ctl(MODE, 2);
    fx.ctl(ATTACK, 0);
    fx.ctl(THRESHOLD, 64);  // 0.25
    fx.ctl(SIDECHAIN, 2);
    fx.input(constant(1024, 0.1f));
    side.sig[0] = constant(1024, 1.0f);  // mono-like: right silent, left loud
    side.sig[1] = constant(1024, 0.0f);
    fx.run(512);
    EXPECT_NEAR(fx.out[0][400], 0.1f * 0.25f, 1e-6);
    // Side-chain number above the links: both links are heard (1.1 left,
    // 0.1 right) and the mix drives the detector.
    fx.ctl(SIDECHAIN, 5);
    fx.run(256);
    EXPECT_NEAR(fx.out[0][200], 0.25f, 1e-6);
    EXPECT_NEAR(fx.out[1][200], 0.1f * 0.25f / 1.1f, 1e-6);
}

TEST(Compressor, OnlySideChainLinkIsSilence) {
    for (int mode : {0, 2}) {
        Fx fx("Compressor");
        psynth_remove_link(fx.mod, fx.src, fx.net);
        Side side(fx);
        fx.ctl(MODE, mode);
        fx.ctl(SIDECHAIN, 1);
        side.sig[0] = side.sig[1] = constant(1024, 0.7f);
        fx.run(1024);
        EXPECT_EQ(peak(fx.out[0]), 0.0f) << mode;
    }
}

TEST(Compressor, VolumeAnswersAndHostile) {
    Fx fx("Compressor");
    fx.ctl(MODE, 2);
    fx.ctl(VOLUME, 0);
    fx.input(constant(1024, 0.5f));
    psynth_module* m = fx.m();
    fx.run(64);
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = 0;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_compressor((int32_t)fx.mod, &e, fx.net), 2);
    fx.ctl(MODE, 0);
    EXPECT_EQ(psynth_compressor((int32_t)fx.mod, &e, fx.net), 1);

    for (int rate : {8000, 44100}) {
        Fx h("Compressor", rate);
        hostile(h);
    }
}

}  // namespace
