// The state-variable Filter: frequency responses against the analytic
// second-order sections, stage count and gains, mix and volume, smoothing,
// impulse, LFO, tail, mono modes, older projects and hostile controllers.
#include <gtest/gtest.h>

#include <complex>

#include "effect_test.h"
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
    FREQ,
    RES,
    TYPE,
    RESPONSE,
    MODE,
    IMPULSE,
    MIX,
    LFO_FREQ,
    LFO_AMP,
    SET_PHASE,
    EXP,
    ROLLOFF,
    UNIT,
    WAVE
};

// Steady-state gain of a sine through a Filter set up by ctls.
double gain_at(double hz, const std::vector<std::pair<int, int>>& ctls, int rate = 44100, bool reset = true) {
    Fx fx("Filter", rate);
    for (auto [c, v] : ctls) fx.ctl(c, v);
    if (reset) psynth_do_command(fx.mod, PSYNTH_CMD_RESET_SMOOTHING, fx.net);
    const int n = rate / 2;
    fx.input(sine(n, hz, rate));
    fx.run(n);
    return rms(fx.out[0], n / 2, n) / rms(sine(n, hz, rate), n / 2, n);
}

// |H| of the analog prototype with damping q: LP 1/(1 - w^2 + j q w), etc.
double analog(int type, double w, double q, int stages) {
    std::complex<double> den(1 - w * w, q * w), num;
    switch (type) {
        case 0:
            num = 1;
            break;
        case 1:
            num = -w * w;
            break;
        case 2:
            num = std::complex<double>(0, w);
            break;
        default:
            num = 1 - w * w;
            break;
    }
    double one = std::abs(num / den);
    // Earlier stages have damping 1.5 too when the resonance is 0.
    return std::pow(one, stages);
}

TEST(Filter, ResponsesAgainstAnalogPrototype) {
    struct Case {
        const char* what;
        int type, mode, rolloff;
        double hz;
    };
    const Case cases[] = {
        {"LP HQ below", 0, 0, 0, 250},    {"LP HQ at", 0, 0, 0, 1000},   {"LP HQ above", 0, 0, 0, 3000},
        {"LP LQ at", 0, 2, 0, 1000},      {"HP HQ below", 1, 0, 0, 300}, {"HP HQ at", 1, 0, 0, 1000},
        {"BP HQ at", 2, 0, 0, 1000},      {"BP HQ off", 2, 0, 0, 3000},  {"Notch HQ off", 3, 0, 0, 300},
        {"LP 48dB above", 0, 0, 3, 2000}, {"LP 24dB at", 0, 0, 1, 1000},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        double g = gain_at(k.hz, {{TYPE, k.type}, {MODE, k.mode}, {ROLLOFF, k.rolloff}, {FREQ, 1000}});
        // The coefficient of the module, and the cutoff it gives at the
        // stepping rate (twice the rate in HQ).
        double F = (double)((1000 * 32768 / 88200) * 6433 / 32768) / 1024.0;
        double fs = k.mode == 0 ? 88200 : 44100;
        double fc = fs * std::asin(F / 2) / M_PI;
        double want = analog(k.type, k.hz / fc, 1.5, k.rolloff + 1);
        EXPECT_NEAR(20 * std::log10(g), 20 * std::log10(want), 0.6 * (k.rolloff + 1)) << g << " vs " << want;
    }
}

TEST(Filter, ResonancePeaksOnlyTheLastStage) {
    // Resonance 1024: damping 0.5 on the last stage, gain 2 at the cutoff.
    double one = gain_at(1000, {{RES, 1024}, {FREQ, 1000}});
    EXPECT_NEAR(one, 2.0, 0.1);
    double four = gain_at(1000, {{RES, 1024}, {FREQ, 1000}, {ROLLOFF, 3}});
    EXPECT_NEAR(four, 2.0 * std::pow(1 / 1.5, 3), 0.1);
}

TEST(Filter, MixVolumeAndState) {
    std::vector<float> s = sine(2048, 440, 44100);
    Fx fx("Filter");
    fx.ctl(MIX, 0);
    fx.ctl(FREQ, 100);
    psynth_do_command(fx.mod, PSYNTH_CMD_RESET_SMOOTHING, fx.net);
    fx.input(s);
    fx.run(2048);
    EXPECT_EQ(memcmp(fx.out[0].data(), s.data(), s.size() * sizeof(float)), 0);
    // The filter state never moved: switching Mix to 256 starts from rest,
    // so the first output is the first step of an LP from zero.
    Fx v0("Filter");
    v0.ctl(MIX, 0);
    v0.ctl(VOLUME, 0);
    psynth_do_command(v0.mod, PSYNTH_CMD_RESET_SMOOTHING, v0.net);
    v0.input(s);
    v0.run(2048);
    EXPECT_EQ(peak(v0.out[0]), 0.0f);
    // Mix 128: half dry plus half filtered; at 14000 Hz cutoff a 100 Hz tone
    // passes both ways.
    EXPECT_NEAR(gain_at(100, {{MIX, 128}}), 1.0, 0.02);
}

TEST(Filter, ResponseZeroFreezesAndImpulse) {
    // Response 0: the cutoff stays at its value from the reset (14000).
    EXPECT_NEAR(gain_at(3000, {{RESPONSE, 0}, {FREQ, 1000}}, 44100, false), 1.0, 0.1);
    // Response 0 with an impulse: the cutoff jumps to the impulse and stays.
    Fx fx("Filter");
    fx.ctl(RESPONSE, 0);
    fx.ctl(IMPULSE, 1000);
    fx.input(sine(22050, 3000, 44100));
    fx.run(22050);
    double g = rms(fx.out[0], 11025, 22050) / rms(sine(22050, 3000, 44100), 11025, 22050);
    EXPECT_NEAR(20 * std::log10(g), 20 * std::log10(analog(0, 3.0, 1.5, 1)), 0.6);
}

TEST(Filter, SmoothingMovesTheCutoff) {
    // Response 1: 14000 per 5 ms tick in units of 1/256 Hz, about 55 Hz/tick:
    // from 14000 down to 1000 takes about 1.2 s.
    Fx fx("Filter");
    fx.ctl(RESPONSE, 1);
    fx.ctl(FREQ, 1000);
    const int n = 44100 * 2;
    fx.input(sine(n, 3000, 44100));
    fx.run(n);
    std::vector<float> ref = sine(n, 3000, 44100);
    double early = rms(fx.out[0], 4410, 8820) / rms(ref, 4410, 8820);
    double late = rms(fx.out[0], 66150, n) / rms(ref, 66150, n);
    EXPECT_GT(early, 0.8);
    EXPECT_NEAR(20 * std::log10(late), 20 * std::log10(analog(0, 3.0, 1.5, 1)), 0.6);
}

TEST(Filter, TailMonoAndTickWithoutTempo) {
    Fx fx("Filter", 8000);
    fx.input(impulse(64, 0));
    fx.ctl(MODE, 1);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    // Two seconds of tail in whole blocks, then 0.
    fx.run(16000);
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_filter((int32_t)fx.mod, &e, fx.net), 0);
    // Sound restarts it; CLEAN ends the tail at once.
    m->in_silent_until[0] = 0;
    EXPECT_EQ(psynth_filter((int32_t)fx.mod, &e, fx.net), 1);
    psynth_do_command(fx.mod, PSYNTH_CMD_CLEAN, fx.net);
    m->in_silent_until[0] = 64;
    EXPECT_EQ(psynth_filter((int32_t)fx.mod, &e, fx.net), 0);

    // Tick unit without tempo: LFO position 0, so a square LFO stays at +255.
    Fx t("Filter");
    psynth_event z{};
    z.command = PSYNTH_CMD_TEMPO;
    psynth_handle_event(t.mod, &z, t.net);
    t.ctl(UNIT, 3);
    t.ctl(WAVE, 3);
    t.ctl(LFO_AMP, 256);
    t.ctl(FREQ, 0);
    t.ctl(RESPONSE, 256);
    t.input(sine(22050, 3000, 44100));
    t.run(22050);
    // Square at +255 over the full swing: the cutoff sits at the top.
    EXPECT_GT(rms(t.out[0], 11025, 22050) / rms(sine(22050, 3000, 44100), 11025, 22050), 0.9);
}

TEST(Filter, OlderProjectsKeepPhaseAndGains) {
    // Below 0x1090300 set-up and clean leave the LFO phase alone and only a
    // note applies "Set LFO phase"; from then on set-up applies it too. A
    // square LFO over the full swing (position 0: +255) with a standing
    // phase puts the cutoff at the top at phase 0 and at the bottom half a
    // cycle on. The stored value is what a loaded project holds.
    auto passes = [](uint32_t version, bool note) {
        Fx fx("Filter", 44100, version);
        fx.ctl(WAVE, 3);
        fx.ctl(LFO_AMP, 256);
        fx.ctl(LFO_FREQ, 0);
        fx.ctl(FREQ, 0);
        fx.ctl(RESPONSE, 256);
        *fx.m()->ctls[SET_PHASE].val = 128;
        psynth_do_command(fx.mod, PSYNTH_CMD_SETUP_DONE, fx.net);
        psynth_do_command(fx.mod, PSYNTH_CMD_CLEAN, fx.net);
        if (note) fx.note_on(1, 0);
        fx.input(sine(8192, 3000, 44100));
        fx.run(8192);
        return rms(fx.out[0], 4096, 8192) / rms(sine(8192, 3000, 44100), 4096, 8192);
    };
    EXPECT_GT(passes(0x01090000, false), 0.9);
    EXPECT_LT(passes(0x01090000, true), 0.1);
    EXPECT_LT(passes(0x01090300, false), 0.1);
    EXPECT_LT(passes(PSYNTH_BASE_VERSION, false), 0.1);
    // Gains: before 0x2000000 every stage carries the wet gain.
    double g_old = gain_at(100, {{ROLLOFF, 1}, {VOLUME, 128}}, 44100);
    EXPECT_NEAR(g_old, 0.5, 0.02);
    Fx o2("Filter", 44100, 0x01090000);
    o2.ctl(ROLLOFF, 1);
    o2.ctl(VOLUME, 128);
    psynth_do_command(o2.mod, PSYNTH_CMD_RESET_SMOOTHING, o2.net);
    o2.input(sine(22050, 100, 44100));
    o2.run(22050);
    EXPECT_NEAR(rms(o2.out[0], 11025, 22050) / rms(sine(22050, 100, 44100), 11025, 22050), 0.25, 0.02);
}

TEST(Filter, HostileControllers) {
    for (int rate : {8000, 44100}) {
        Fx fx("Filter", rate);
        hostile(fx);
    }
}

}  // namespace
