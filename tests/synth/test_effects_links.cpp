// The modules that read their links themselves: Modulator (carrier and
// modulators, arithmetic types, phase delay) and the Feedback pair.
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

enum { VOLUME, TYPE, CHANNELS, MAX_DELAY };

// A further source linked into module `to`.
struct Source {
    // The module's data points at these two vectors, so a Source must stay at its address and
    // outlive the rendering. Assigning new samples to sig later is fine, since the vector objects
    // themselves do not move.
    std::vector<float> sig[2];
    uint32_t mod;
    Source(psynth_net* net, uint32_t to) {
        mod = (uint32_t)psynth_add_module(-1, source_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_make_link(to, mod, net);
        auto* d = (SourceData*)psynth_get_module(mod, net)->data;
        d->sig[0] = &sig[0];
        d->sig[1] = &sig[1];
    }
};

TEST(Modulator, ArithmeticTypes) {
    const std::vector<float> a = {0.5f, -0.5f, 0.25f, 0.9f}, b = {0.5f, 0.25f, -0.75f, -0.1f};
    struct Case {
        int type;
        std::function<float(float, float)> f;
    };
    // The bitwise types work on integers scaled by 32768 and truncated toward zero. For the second
    // pair, -0.5 and 0.25 become -16384 and 8192: AND gives 0, XOR gives -8192, or -0.25.
    auto q = [](float x) { return (int)(x * 32768.0f); };
    // Types 9 and 10 choose by magnitude but return the signed sample: for 0.25 and -0.75 they
    // give 0.25 and -0.75. Types 1 and 2 delay the carrier and are tested separately below.
    const Case cases[] = {
        {0, [](float x, float y) { return x * y; }},
        {3, [](float x, float y) { return x + y; }},
        {4, [](float x, float y) { return x - y; }},
        {5, [](float x, float y) { return std::min(x, y); }},
        {6, [](float x, float y) { return std::max(x, y); }},
        {7, [&](float x, float y) { return (float)(q(x) & q(y)) / 32768.0f; }},
        {8, [&](float x, float y) { return (float)(q(x) ^ q(y)) / 32768.0f; }},
        {9, [](float x, float y) { return std::fabs(x) > std::fabs(y) ? y : x; }},
        {10, [](float x, float y) { return std::fabs(y) > std::fabs(x) ? y : x; }},
    };
    for (const Case& k : cases) {
        Fx fx("Modulator");
        // Created after fx, so its link comes second and it acts as the modulator. Subtraction
        // depends on this order, being a - b.
        Source s(fx.net, fx.mod);
        fx.ctl(TYPE, k.type);
        fx.input(a);
        s.sig[0] = s.sig[1] = b;
        fx.run(4);
        for (int i = 0; i < 4; i++) EXPECT_FLOAT_EQ(fx.out[0][i], k.f(a[i], b[i])) << k.type << " " << i;
    }
}

TEST(Modulator, OneInputPassesAndMonoFeedsBoth) {
    for (int type : {0, 1, 3}) {
        Fx fx("Modulator");
        fx.ctl(TYPE, type);
        fx.ctl(VOLUME, 128);
        std::vector<float> s = sine(512, 300, 44100);
        fx.input(s, std::vector<float>(512, 0.0f));
        fx.run(512);
        // With a single source there is nothing to combine, so multiplying, phase delay and adding
        // alike pass it on unshifted, at 128 / 256 = 0.5.
        EXPECT_FLOAT_EQ(fx.out[0][100], s[100] * 0.5f) << type;
    }
}

TEST(Modulator, PhaseDelayBySum) {
    struct Case {
        int type;
        float mod;
        int delay;
    };
    // Type 1 maps the modulator from -1..1 onto 0..1763 frames, so 0 lands in the middle at 881.
    // Type 2 goes by magnitude: 0 means no delay and -1 the longest.
    const Case cases[] = {{1, -1.0f, 0}, {1, 1.0f, 1763}, {1, 0.0f, 881}, {2, 0.0f, 0}, {2, -1.0f, 1763}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        Fx fx("Modulator");
        Source s(fx.net, fx.mod);
        fx.ctl(TYPE, k.type);
        std::vector<float> in(4096, 0.0f);
        in[100] = 1.0f;
        // Keeps the input nonzero up to its last frame, yet far below the 0.4 searched for.
        in[4095] = 1e-9f;
        fx.input(in);
        s.sig[0] = s.sig[1] = constant(4096, k.mod);
        fx.run(4096);
        int at = -1;
        // An impulse split between two neighbouring frames still leaves at least half its height
        // in one of them, so 0.4 finds it and the tolerance of one frame covers either place.
        for (int i = 0; i < 4096; i++)
            if (fx.out[0][i] > 0.4f) {
                at = i;
                break;
            }
        EXPECT_NEAR(at, 100 + k.delay, 1) << k.mod;
    }
}

TEST(Modulator, VolumeZeroAndSilence) {
    Fx fx("Modulator");
    fx.ctl(VOLUME, 0);
    fx.input(constant(1024, 0.5f));
    fx.run(256);
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = 0;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    // At volume 0 the answer is 0 even though the left input is marked as sounding. The phase type
    // answers 2 for the same block.
    EXPECT_EQ(psynth_modulator((int32_t)fx.mod, &e, fx.net), 0);
    fx.ctl(TYPE, 1);
    EXPECT_EQ(psynth_modulator((int32_t)fx.mod, &e, fx.net), 2);
    for (int rate : {8000, 44100}) {
        Fx h("Modulator", rate);
        Source s(h.net, h.mod);
        // A slow 3 Hz modulator swings through its whole range while the controllers are driven
        // hard.
        s.sig[0] = s.sig[1] = sine(20000, 3, rate);
        hostile(h);
    }
}

enum { FB_VOLUME, FB_CHANNELS };

TEST(Feedback, PairDelaysByOneNetBuffer) {
    const int rate = 44100;
    // source -> recorder -> player -> output
    Fx rec("Feedback", rate);
    uint32_t player =
        (uint32_t)psynth_add_module(-1, psynth_get_module_type(35), nullptr, 0, 0, 0, 0, 125, 6, rec.net);
    psynth_do_command(player, PSYNTH_CMD_SETUP_DONE, rec.net);
    // The recorder's direct link to the output is replaced by a path through the player, so what
    // is heard has passed between the pair.
    psynth_remove_link(0, rec.mod, rec.net);
    psynth_make_link(player, rec.mod, rec.net);
    psynth_make_link(0, player, rec.net);
    rec.ctl(FB_VOLUME, 10000);
    synth_test::set_ctl(player, FB_VOLUME, 32768, rec.net);
    std::vector<float> in(8192, 0.0f);
    in[10] = 1.0f;
    rec.input(in);
    const int buf = rec.net->max_buf_size;
    EXPECT_EQ(buf, 882);
    std::vector<float> out;
    // Each pass renders one full net buffer, because the delay under test is measured in such
    // buffers. Six of them take 5292 of the 8192 input frames.
    for (int b = 0; b < 6; b++) {
        synth_test::render(rec.net, buf);
        psynth_module* pm = psynth_get_module(player, rec.net);
        out.insert(out.end(), pm->out_bufs[0], pm->out_bufs[0] + buf);
        // The recorder itself is silent.
        EXPECT_EQ(peak(std::vector<float>(rec.m()->out_bufs[0], rec.m()->out_bufs[0] + buf)), 0.0f);
    }
    // The impulse enters at frame 10 and leaves the player one buffer later, at 10 + 882 = 892.
    EXPECT_EQ(first_nonzero(out), 10 + buf);
    EXPECT_FLOAT_EQ(out[10 + buf], 1.0f);
}

TEST(Feedback, VolumesMultiplyAndMono) {
    Fx rec("Feedback");
    uint32_t player = (uint32_t)psynth_add_module(-1, psynth_feedback, nullptr, 0, 0, 0, 0, 125, 6, rec.net);
    psynth_remove_link(0, rec.mod, rec.net);
    psynth_make_link(player, rec.mod, rec.net);
    psynth_make_link(0, player, rec.net);
    rec.input(constant(8192, 0.5f));
    synth_test::set_ctl(player, FB_CHANNELS, 1, rec.net);
    const int buf = rec.net->max_buf_size;
    // The player lags by one buffer, so its first is silent. By the third the constant input has
    // long settled.
    for (int b = 0; b < 3; b++) synth_test::render(rec.net, buf);
    psynth_module* pm = psynth_get_module(player, rec.net);
    EXPECT_EQ(pm->output_channels, 1);
    // 1000 x 1000 / 10000 = 100: one percent.
    EXPECT_FLOAT_EQ(pm->out_bufs[0][100], 0.5f * 0.01f);
}

TEST(Feedback, LoneModuleIsSilentAndHostile) {
    Fx fx("Feedback");
    fx.input(constant(4096, 0.5f));
    fx.run(4096);
    // Without a partner to play it back, the recorded sound goes nowhere and the module's own
    // output stays at zero.
    EXPECT_EQ(peak(fx.out[0]), 0.0f);
    Fx h("Feedback", 8000);
    hostile(h);
}

}  // namespace
