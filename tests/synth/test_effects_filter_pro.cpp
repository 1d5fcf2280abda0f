// Filter Pro and its filter object: the cookbook designs at their telling
// frequencies, stage rules, big jumps and crossfades, smoothing, mix and
// volume, the tail's silence test, mono switching and hostile controllers.
#include <gtest/gtest.h>

#include "effect_test.h"
#include "synth/modules/psynth_filter_pro.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using effect_test::Fx;
using namespace effect_test;
using module_test::all_finite;
using module_test::peak;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum {
    VOLUME,
    TYPE,
    FREQ,
    FINETUNE,
    SCALE,
    EXP,
    Q,
    GAIN,
    ROLLOFF,
    RESPONSE,
    MODE,
    MIX,
    LFO_FREQ,
    LFO_AMP,
    LFO_WAVE,
    SET_PHASE,
    UNIT
};

// Steady-state gain in dB of the bare filter object for a sine.
double object_db(int type, int stages, double fc, double gain, double q, double hz, uint32_t flags = 2,
                 int rate = 48000) {
    fpro_filter* f = fpro_filter_new(flags);
    fpro_filter_set(f, 0, (uint32_t)type | ((uint32_t)stages << 7), rate, fc, gain, q);
    const int n = rate;
    std::vector<float> in = sine(n, hz, rate), out(n);
    fpro_filter_process(f, 0, in.data(), out.data(), n);
    fpro_filter_remove(f);
    return 20 * std::log10(rms(out, n / 2, n) / rms(in, n / 2, n));
}

TEST(FilterPro, CookbookDesigns) {
    struct Case {
        const char* what;
        int type, stages;
        double gain, q, hz, db, tol;
    };
    const double bw = 1 / std::sqrt(2.0);
    const Case cases[] = {
        {"LP at fc, Q 0.707", 0, 1, 0, bw, 1000, -3.01, 0.05},
        {"LP passband", 0, 1, 0, bw, 50, 0.0, 0.05},
        // bilinear Butterworth: 1 / sqrt(1 + (tan(pi f / fs) / tan(pi fc / fs))^4)
        {"LP three octaves above", 0, 1, 0, bw, 8000, -37.80, 0.05},
        {"HP at fc", 1, 1, 0, bw, 1000, -3.01, 0.05},
        {"BP const.peak at fc", 3, 1, 0, 2, 1000, 0.0, 0.05},
        {"BP const.skirt at fc is Q", 2, 1, 0, 2, 1000, 20 * std::log10(2.0), 0.05},
        {"notch off fc", 4, 1, 0, 1, 100, 0.0, 0.2},
        {"all-pass flat", 5, 1, 0, 1, 3000, 0.0, 0.05},
        {"peaking +12 at fc", 6, 1, 12, 1, 1000, 12.0, 0.05},
        {"low shelf +6 at DC side", 7, 1, 6, bw, 30, 6.0, 0.1},
        {"high shelf -6 at top", 8, 1, -6, bw, 15000, -6.0, 0.2},
        {"LP 6dB at fc", 9, 1, 0, 1, 1000, -3.01, 0.3},
        {"two LP stages Q 0.707 each at fc", 0, 2, 0, 0.5, 1000, -12.04, 0.1},
        {"peaking runs one stage whatever the count", 6, 4, 12, 1, 1000, 12.0, 0.05},
    };
    for (const Case& k : cases)
        EXPECT_NEAR(object_db(k.type, k.stages, 1000, k.gain, k.q, k.hz), k.db, k.tol) << k.what;
    // Notch at fc: deep.
    EXPECT_LT(object_db(4, 1, 1000, 0, 1, 1000), -40);
    // All-pass with two stages: one stage without flag bit 1 (older projects).
    EXPECT_NEAR(object_db(5, 2, 1000, 0, 1, 3000, 0), 0.0, 0.05);
}

TEST(FilterPro, SetReportsChangesAndClampsFrequency) {
    fpro_filter* f = fpro_filter_new(2);
    EXPECT_EQ(fpro_filter_set(f, 0, 128, 48000, 1000, 0, 1), 1);
    EXPECT_EQ(fpro_filter_set(f, 0, 128, 48000, 1000, 0, 1), 0);
    EXPECT_EQ(fpro_filter_set(f, 0, 128, 48000, 1e9, 0, 1), 1);
    EXPECT_EQ(fpro_filter_set(f, 0, 128, 48000, 23950, 0, 1), 0) << "both clamp to rate/2 - 50";
    fpro_filter_remove(f);
}

// A fall from 1000 Hz to 400 Hz is a jump (histories cleared, crossfade from
// the old filter); to 600 Hz it is not.
TEST(FilterPro, BigJumpCrossfades) {
    const int rate = 48000;
    std::vector<float> in = sine(4096, 200, rate), a(4096), b(4096);
    for (double to : {400.0, 600.0}) {
        fpro_filter* f = fpro_filter_new(2);
        fpro_filter_set(f, 0, 128, rate, 1000, 0, 1);
        fpro_filter_process(f, 0, in.data(), a.data(), 4096);
        fpro_filter_set(f, 240, 128, rate, to, 0, 1);
        fpro_filter_process(f, 0, in.data(), b.data(), 4096);
        // Reference: a fresh filter at the new frequency from rest.
        fpro_filter* g = fpro_filter_new(2);
        fpro_filter_set(g, 0, 128, rate, to, 0, 1);
        std::vector<float> fresh(4096);
        fpro_filter_process(g, 0, in.data(), fresh.data(), 4096);
        if (to == 400.0) {
            // After the 240-frame crossfade the output is the fresh filter.
            EXPECT_NEAR(b[300], fresh[300], 1e-6);
        } else {
            EXPECT_GT(std::fabs(b[5] - fresh[5]), 1e-4) << "histories kept";
        }
        fpro_filter_remove(f);
        fpro_filter_remove(g);
    }
}

TEST(FilterPro, ModuleDefaultsPassAndSettings) {
    Fx fx("Filter Pro", 48000);
    std::vector<float> s = sine(8192, 440, 48000);
    fx.input(s);
    fx.run(8192);
    // Default LP at 22000 (clamped to 23950): about unity for 440 Hz.
    EXPECT_NEAR(rms(fx.out[0], 4096, 8192) / rms(s, 4096, 8192), 1.0, 0.01);

    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        double hz, gain;
    };
    const Case cases[] = {
        {"LP 1000 Q 1 at fc", {{FREQ, 1000}}, 1000, 1.0},
        {"mix 0 dry", {{FREQ, 100}, {MIX, 0}}, 3000, 1.0},
        {"half volume", {{VOLUME, 16384}}, 440, 0.5},
        {"scale 50% halves the cutoff", {{FREQ, 2000}, {SCALE, 50}}, 1000, 1.0},
        {"peaking +24 dB", {{TYPE, 6}, {FREQ, 1000}, {GAIN, 32768}}, 1000, std::pow(10.0, 24 / 20.0)},
    };
    for (const Case& k : cases) {
        Fx f("Filter Pro", 48000);
        f.ctl(RESPONSE, 1000);
        for (auto [c, v] : k.ctls) f.ctl(c, v);
        psynth_do_command(f.mod, PSYNTH_CMD_RESET_SMOOTHING, f.net);
        std::vector<float> in = sine(24000, k.hz, 48000);
        f.input(in);
        f.run(24000);
        EXPECT_NEAR(rms(f.out[0], 12000, 24000) / rms(in, 12000, 24000), k.gain, 0.02 * k.gain) << k.what;
    }
}

TEST(FilterPro, SmoothingResponseZeroMovesSlowly) {
    // Response 0 moves 0.1 % per tick: from 22000 toward 100 Hz the cutoff is
    // still far above 3000 Hz after a quarter second (50 ticks).
    Fx f("Filter Pro", 48000);
    f.ctl(RESPONSE, 0);
    f.ctl(FREQ, 100);
    std::vector<float> in = sine(12000, 3000, 48000);
    f.input(in);
    f.run(12000);
    EXPECT_GT(rms(f.out[0], 6000, 12000) / rms(in, 6000, 12000), 0.9);
}

TEST(FilterPro, VolumeZeroTailMonoAndVersions) {
    Fx f("Filter Pro", 8000);
    f.ctl(RESPONSE, 1000);
    f.ctl(VOLUME, 0);
    f.input(constant(64, 0.5f));
    psynth_module* m = f.m();
    f.run(64);
    EXPECT_EQ(peak(f.out[0]), 0.0f);
    f.ctl(MODE, 1);
    f.run(64);
    EXPECT_EQ(f.m()->output_channels, 1);
    EXPECT_EQ(f.m()->input_channels, 1);

    // Tail: 2 s of blocks after the input stops, then a silent block ends it.
    Fx t("Filter Pro", 8000);
    t.input(impulse(64, 0));
    t.run(8000 * 2 + 1024);
    m = t.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = m->in_silent_until[1] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_filter_pro((int32_t)t.mod, &e, t.net), 0);

    // All-pass with 24 dB: two stages only from 0x2010200.
    double centre[2];
    for (uint32_t v : {0x02010100u, 0x02010200u}) {
        Fx a("Filter Pro", 48000, v);
        a.ctl(TYPE, 5);
        a.ctl(ROLLOFF, 1);
        a.ctl(FREQ, 1000);
        a.ctl(RESPONSE, 1000);
        a.input(impulse(4096, 0));
        a.run(4096);
        // Group delay at low frequencies doubles with two stages: compare
        // the energy centre.
        double c = 0, e2 = 0;
        for (int i = 0; i < 4096; i++) {
            c += i * (double)a.out[0][i] * a.out[0][i];
            e2 += (double)a.out[0][i] * a.out[0][i];
        }
        centre[v >= 0x02010200u] = c / e2;
    }
    EXPECT_NEAR(centre[1], 2 * centre[0], 0.2 * centre[0]);
}

TEST(FilterPro, HostileControllers) {
    for (int rate : {8000, 48000}) {
        Fx fx("Filter Pro", rate);
        hostile(fx);
    }
}

}  // namespace
