// The stateless and one-pole effects: Amplifier, DC Blocker, Distortion and
// EQ. Identity and slots, their arithmetic on small signals, silence and
// tails, mono switching, older-project arithmetic and hostile controllers.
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

struct Identity {
    psynth_handler h;
    int slot;
    const char* name;
    const char* color;
    int64_t flags;
    int ctls;
};

TEST(Effects, IdentityAndSlots) {
    const Identity table[] = {
        {psynth_amplifier, 12, "Amplifier", "#E47FFF", 0x10, 9},
        {psynth_dc_blocker, 14, "DC Blocker", "#FFC77F", 0x10, 1},
        {psynth_distortion, 16, "Distortion", "#7FFF88", 0x10, 6},
        {psynth_eq, 18, "EQ", "#7FFDFF", 0x10, 4},
        {psynth_smooth, 28, "Smooth", "#C07FFF", 0x10, 6},
        {psynth_delay, 15, "Delay", "#7FFFDB", 0x410, 13},
        {psynth_echo, 17, "Echo", "#FFA37F", 0x410, 9},
    };
    for (const Identity& t : table) {
        psynth_event e{};
        auto ask = [&](int cmd) {
            e.command = cmd;
            return t.h(-1, &e, nullptr);
        };
        EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), t.name);
        EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), t.color) << t.name;
        EXPECT_NE((const char*)ask(PSYNTH_CMD_GET_INFO), nullptr);
        EXPECT_GT(ask(PSYNTH_CMD_GET_DATA_SIZE), 0);
        EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), t.flags) << t.name;
        EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 2);
        EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
        EXPECT_EQ(psynth_get_module_type(t.slot), t.h) << t.name;
        EXPECT_EQ(psynth_find_module_type(t.name, nullptr), t.h);
        Fx fx(t.name);
        EXPECT_EQ((int)fx.m()->ctls_num, t.ctls) << t.name;
    }
}

TEST(Effects, ControllerNamesAndDefaults) {
    Fx amp("Amplifier");
    const char* names[] = {"Volume",   "Balance",     "DC Offset", "Inverse",          "Stereo width",
                           "Absolute", "Fine volume", "Gain",      "Bipolar DC Offset"};
    const int defs[] = {256, 128, 128, 0, 128, 0, 32768, 1, 16384};
    for (int i = 0; i < 9; i++) {
        EXPECT_STREQ(amp.m()->ctls[i].name, names[i]);
        EXPECT_EQ(amp.ctl_value(i), defs[i]) << names[i];
    }
    EXPECT_EQ(amp.m()->ctls[1].show_offset, -128);
    EXPECT_EQ(amp.m()->ctls[8].show_offset, -16384);
    Fx dist("Distortion");
    EXPECT_STREQ(dist.m()->ctls[1].label,
                 "clipping;foldback;foldback2;foldback3;overflow;overflow2;saturation+foldback;"
                 "saturation+foldback(sin);saturation3;saturation4;saturation5");
    EXPECT_EQ(dist.m()->ctls[4].attr, 2);
    EXPECT_EQ(dist.m()->ctls[0].normal, 128);
}

// Amplifier: one block of a two-channel ramp through a table of settings.
TEST(Amplifier, Stages) {
    std::vector<float> L = {0.5f, -0.25f, 0.75f, -1.0f}, R = {0.25f, 0.5f, -0.5f, 0.0f};
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        std::function<float(float, float, int)> expect;  // (l, r, channel)
    };
    enum { VOL, BAL, DC, INV, WIDTH, ABS, FINE, GAIN, BDC };
    const Case cases[] = {
        {"neutral", {}, [](float l, float r, int c) { return c ? r : l; }},
        {"volume 512", {{VOL, 512}}, [](float l, float r, int c) { return 2 * (c ? r : l); }},
        {"balance 0", {{BAL, 0}}, [](float l, float r, int c) { return c ? 0.0f : l; }},
        {"balance 256", {{BAL, 256}}, [](float l, float r, int c) { return c ? r : 0.0f; }},
        {"balance 64", {{BAL, 64}}, [](float l, float r, int c) { return c ? r * 0.5f : l; }},
        {"dc 192", {{DC, 192}}, [](float l, float r, int c) { return (c ? r : l) + 0.5f; }},
        {"abs+inverse", {{ABS, 1}, {INV, 1}}, [](float l, float r, int c) { return -std::fabs(c ? r : l); }},
        {"width 0", {{WIDTH, 0}}, [](float l, float r, int c) { return (l + r) * 0.5f; }},
        {"width 256",
         {{WIDTH, 256}},
         [](float l, float r, int c) { return (c ? r : l) * 2 - (l + r) * 0.5f; }},
        {"gain 3 fine half",
         {{GAIN, 3}, {FINE, 16384}},
         [](float l, float r, int c) { return (c ? r : l) * 1.5f; }},
        {"bipolar -0.5",
         {{BDC, 8192}},
         [](float l, float r, int c) {
             float x = c ? r : l;
             return x >= 0 ? std::max(0.0f, x - 0.5f) : std::min(0.0f, x + 0.5f);
         }},
    };
    for (const Case& k : cases) {
        Fx fx("Amplifier");
        fx.input(L, R);
        for (auto [c, v] : k.ctls) fx.ctl(c, v);
        fx.run(4);
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < 4; i++)
                EXPECT_FLOAT_EQ(fx.out[c][i], k.expect(L[i], R[i], c)) << k.what << " ch " << c;
    }
}

TEST(Amplifier, SilenceAndOffsets) {
    struct Case {
        int ctl, value;
        int64_t answer;
        float level;
    };
    // Silent input: neutral nothing; DC 192 a constant 0.5; bipolar 24576 +0.5; 8192 nothing.
    const Case cases[] = {{0, 256, 0, 0}, {2, 192, 1, 0.5f}, {8, 24576, 1, 0.5f}, {8, 8192, 0, 0}};
    for (const Case& k : cases) {
        Fx fx("Amplifier");
        fx.ctl(k.ctl, k.value);
        fx.m()->out_bufs[0][0] = 7.0f;
        psynth_module* m = fx.m();
        m->offset = 0;
        m->frames = 8;
        m->in_silent_until[0] = m->in_silent_until[1] = 8;
        psynth_event e{};
        e.command = PSYNTH_CMD_RENDER;
        EXPECT_EQ(psynth_amplifier((int32_t)fx.mod, &e, fx.net), k.answer);
        if (k.answer)
            EXPECT_FLOAT_EQ(m->out_bufs[1][3], k.level);
        else
            EXPECT_EQ(m->out_bufs[0][0], 7.0f) << "untouched";
    }
    // Volume 0 with sound and neutral offsets is silence too.
    Fx fx("Amplifier");
    fx.input(constant(64, 0.3f));
    fx.ctl(0, 0);
    fx.run(64);
    EXPECT_EQ(peak(fx.out[0]), 0.0f);
}

TEST(Amplifier, BitExactAtUnity) {
    Fx fx("Amplifier");
    std::vector<float> s = sine(1000, 440, 44100, 0.9f);
    s[3] = 1.2345678e-7f;
    fx.input(s);
    fx.run(1000);
    EXPECT_EQ(memcmp(fx.out[0].data(), s.data(), s.size() * sizeof(float)), 0);
}

TEST(DcBlocker, DecayAndTail) {
    const int rate = 44100;
    Fx fx("DC Blocker", rate);
    fx.input(constant(rate, 0.5f));
    fx.run(rate);
    // y[n] = 0.5 a^n for a constant step.
    float a = (float)(-31.41592653589793 / rate) + 1.0f;
    EXPECT_NEAR(a, 0.99929, 1e-5);
    for (int n : {0, 1, 100, 4410, 20000}) EXPECT_NEAR(fx.out[0][n], 0.5 * std::pow((double)a, n), 2e-4) << n;
    // After the input stops: a falling tail that ends within a second of blocks.
    psynth_module* m = fx.m();
    fx.run(rate + 2 * m->frames);
    EXPECT_LT(fx.out[0][0], 0.0f);
    int64_t before = 0;
    for (int i = 0; i < 3; i++) {
        synth_test::render(fx.net, 256);
        before = m->out_silent_until[0];
    }
    EXPECT_GE(before, 256) << "the net saw nothing written after the tail";
}

TEST(DcBlocker, MonoSwitch) {
    Fx fx("DC Blocker");
    fx.input(constant(512, 0.25f));
    fx.ctl(0, 1);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    fx.ctl(0, 0);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 2);
}

TEST(Distortion, Curves) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        float in, out;
    };
    enum { VOL, TYPE, POWER, BITS, FREQ, NOISE };
    const Case cases[] = {
        {"power 0 passes", {{VOL, 128}, {TYPE, 1}}, 0.6f, 0.6f},
        {"clipping 128", {{VOL, 128}, {POWER, 128}}, 0.75f, 1.0f},
        {"clipping below threshold", {{VOL, 128}, {POWER, 128}}, 0.25f, 0.5f},
        {"foldback 128", {{VOL, 128}, {TYPE, 1}, {POWER, 128}}, 0.75f, 0.5f},
        {"bit depth 1 negative", {{VOL, 128}, {BITS, 1}}, -0.3f, -1.0f},
        {"bit depth 1 positive", {{VOL, 128}, {BITS, 1}}, 0.3f, 0.0f},
        {"bit depth 8", {{VOL, 128}, {BITS, 8}}, 0.3f, (float)(38 * 256) / 32768.0f},
        {"volume 256", {{VOL, 256}}, 0.3f, 0.6f},
        {"saturation5 full", {{VOL, 128}, {TYPE, 10}, {POWER, 256}}, 0.5f, 2.0f / 3.0f},
        {"overflow2", {{VOL, 128}, {TYPE, 5}, {POWER, 128}}, 0.75f, -0.5f},
        // Far beyond full scale the reduced sample saturates with its sign.
        {"bit depth 8 far above", {{VOL, 128}, {BITS, 8}}, 70000.0f, 32512.0f / 32768.0f},
        {"bit depth 8 far below", {{VOL, 128}, {BITS, 8}}, -70000.0f, -1.0f},
        {"bit depth 15 at the input limit", {{VOL, 128}, {BITS, 15}}, 1e9f, 32766.0f / 32768.0f},
    };
    for (const Case& k : cases) {
        Fx fx("Distortion");
        fx.input(constant(16, k.in));
        for (auto [c, v] : k.ctls) fx.ctl(c, v);
        fx.run(16);
        EXPECT_NEAR(fx.out[0][5], k.out, 1e-5) << k.what;
    }
}

TEST(Distortion, HoldVolumeNoiseAndVersions) {
    Fx fx("Distortion");
    std::vector<float> ramp(64);
    for (int i = 0; i < 64; i++) ramp[i] = (float)(i + 1) / 64.0f;
    fx.input(ramp);
    fx.ctl(4, 22050);
    fx.run(64);
    int held = 0;
    for (int i = 1; i < 64; i++) held += fx.out[0][i] == fx.out[0][i - 1];
    EXPECT_EQ(held, 31);  // frame 0 holds the block's first sample, then every other frame

    Fx quiet("Distortion");
    quiet.input(constant(64, 0.5f));
    quiet.ctl(0, 0);
    quiet.run(64);
    EXPECT_EQ(peak(quiet.out[0]), 0.0f);

    Fx noisy("Distortion");
    noisy.input(constant(4096, 0.5f));
    noisy.ctl(5, 256);
    noisy.run(4096);
    float lo = 1, hi = 0;
    for (float x : noisy.out[0]) lo = std::min(lo, x), hi = std::max(hi, x);
    EXPECT_GE(lo, 0.0f);
    EXPECT_LE(hi, 1.0f);
    EXPECT_LT(lo, 0.05f);
    EXPECT_GT(hi, 0.95f);

    // Older projects: a gain of 255.9921875 / g.
    Fx old("Distortion", 44100, 0x02010001);
    old.input(constant(16, 0.75f));
    old.ctl(2, 128);
    old.run(16);
    EXPECT_FLOAT_EQ(old.out[0][3], 0.5f * 255.9921875f / 0.5f / 256.0f);
}

TEST(Eq, UnityDelaysThreeFramesAndBands) {
    Fx fx("EQ");
    std::vector<float> s = sine(2048, 700, 44100);
    fx.input(s);
    fx.run(2048);
    for (int i = 3; i < 2048; i++) ASSERT_NEAR(fx.out[0][i], s[i - 3], 1e-6) << i;

    // Middle 0 cuts a tone inside the middle band far more than one outside.
    auto level = [](int freq, int middle) {
        Fx f("EQ");
        f.input(sine(16384, freq, 44100));
        f.ctl(1, middle);
        f.run(16384);
        return rms(f.out[0], 8192, 16384);
    };
    EXPECT_LT(level(2500, 0) / level(2500, 256), 0.5);
    EXPECT_GT(level(100, 0) / level(100, 256), 0.9);
}

// The answer of a direct render of a block whose inputs are silent.
int silent_block_answer(Fx& fx, int64_t (*handler)(int32_t, psynth_event*, psynth_net*)) {
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = 128;
    for (int ch = 0; ch < m->input_channels; ch++) m->in_silent_until[ch] = 128;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    return (int)handler((int32_t)fx.mod, &e, fx.net);
}

TEST(Eq, TailAndMono) {
    Fx fx("EQ", 8000);
    fx.input(constant(256, 0.5f));
    fx.ctl(3, 1);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    // Mono still filters: with the three gains equal the bands add up to
    // the input two frames late.
    EXPECT_EQ(fx.out[0][0], 0.0f);
    for (int i = 3; i < 256; i++) ASSERT_NEAR(fx.out[0][i], 0.5f, 1e-5) << i;
    // After the input ends it renders four seconds of tail at 8000 Hz
    // (32000 frames), then answers 0.
    fx.run(31744);
    EXPECT_TRUE(all_finite(fx.out[0]));
    EXPECT_EQ(silent_block_answer(fx, psynth_eq), 1);  // 31744 frames of silence
    EXPECT_EQ(silent_block_answer(fx, psynth_eq), 1);  // 31872
    EXPECT_EQ(silent_block_answer(fx, psynth_eq), 0);  // 32000
}

// Every band gain at 0, 256 and 512: a tone at Nyquist and full-scale noise
// stay within the bound of three bands at most twice unity over a
// crossover whose poles keep their gain within 1 (ten times the input);
// the rates below 30 kHz used to ring up to +158 dB.
TEST(Eq, BoundedAtLowRates) {
    for (int rate : {8000, 11025, 16000, 22050}) {
        std::vector<float> s(rate / 2);
        uint32_t seed = 5;
        for (size_t i = 0; i < s.size(); i++) {
            seed = seed * 1664525u + 1013904223u;
            s[i] = i < s.size() / 2 ? ((i & 1) ? -1.0f : 1.0f) : (float)(int32_t)seed / 2147483648.0f;
        }
        for (int g = 0; g < 27; g++) {
            const int low = g % 3 * 256, middle = g / 3 % 3 * 256, high = g / 9 * 256;
            Fx fx("EQ", rate);
            fx.input(s);
            fx.ctl(0, low);
            fx.ctl(1, middle);
            fx.ctl(2, high);
            fx.run((int)s.size());
            EXPECT_LE(peak(fx.out[0]), 10.0f) << rate << " Hz, " << low << "/" << middle << "/" << high;
        }
    }
}

// At 44.1 and 48 kHz the output is the one the EQ always gave, bit for bit
// (hashes of the output before the low-rate crossover change).
TEST(Eq, SameOutputAtUsualRates) {
    struct Case {
        int rate, low, middle, high;
        uint64_t hash;
    };
    const Case cases[] = {
        {44100, 256, 0, 256, 0x97c7d938bdef2273ull}, {44100, 512, 128, 0, 0xc885d8a6a54d932bull},
        {44100, 0, 512, 384, 0xedd1ffe71554d70full}, {48000, 256, 0, 256, 0x895f0165aefac49full},
        {48000, 512, 128, 0, 0x21a47e4cefb8127bull}, {48000, 0, 512, 384, 0x7668516a98c657c3ull},
    };
    for (const Case& k : cases) {
        Fx fx("EQ", k.rate);
        std::vector<float> s = sine(8192, 3000, k.rate);
        uint32_t seed = 9;
        for (float& x : s) {
            seed = seed * 1664525u + 1013904223u;
            x += (float)(int32_t)seed / 4294967296.0f;
        }
        fx.input(s);
        fx.ctl(0, k.low);
        fx.ctl(1, k.middle);
        fx.ctl(2, k.high);
        fx.run(8192);
        uint64_t h = 1469598103934665603ull;
        for (int c = 0; c < 2; c++)
            for (float x : fx.out[c]) {
                uint32_t b;
                memcpy(&b, &x, 4);
                for (int i = 0; i < 4; i++) h = (h ^ ((b >> (8 * i)) & 255)) * 1099511628211ull;
            }
        EXPECT_EQ(h, k.hash) << k.rate << " Hz, " << k.low << "/" << k.middle << "/" << k.high;
    }
}

TEST(Smooth, LinearAndLowPass) {
    const int R = 8000;
    // Linear: rise 800/s is 0.1 per frame, fall 400/s 0.05 per frame.
    Fx fx("Smooth", R);
    fx.ctl(0, 800);
    fx.ctl(1, 400);
    fx.input(constant(20, 1.0f));
    fx.run(64);
    EXPECT_NEAR(fx.out[0][0], 0.1f, 1e-6);
    EXPECT_NEAR(fx.out[0][4], 0.5f, 1e-6);
    EXPECT_EQ(fx.out[0][15], 1.0f);
    // Input gone: straight down to exactly 0, then idle.
    EXPECT_NEAR(fx.out[0][20], 0.95f, 1e-6);
    EXPECT_EQ(fx.out[0][63], 0.0f);

    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        float after_one;  // first output for a step to 1.0
    };
    const Case cases[] = {
        {"rise 0 never rises", {{0, 0}}, 0.0f},
        {"fall = rise", {{0, 800}, {1, 0}, {2, 1}}, 0.1f},
        {"scale 200", {{0, 800}, {3, 200}}, 0.2f},
        {"scale 0 freezes", {{0, 800}, {3, 0}}, 0.0f},
        {"LP at 1000 Hz", {{0, 1000}, {4, 1}}, 1.0f - std::exp(1000.0f / 8000.0f * -6.2831855f)},
        {"LP scale 0", {{0, 1000}, {4, 1}, {3, 0}}, 0.0f},
    };
    for (const Case& k : cases) {
        Fx f("Smooth", R);
        for (auto [c, v] : k.ctls) f.ctl(c, v);
        f.input(constant(8, 1.0f));
        f.run(8);
        EXPECT_NEAR(f.out[0][0], k.after_one, 1e-6) << k.what;
    }
    // Fall = Rise ignores Fall on the way down too.
    Fx down("Smooth", R);
    down.ctl(0, 800);
    down.ctl(1, 0);
    down.ctl(2, 1);
    down.input(constant(10, 1.0f));
    down.run(16);
    EXPECT_NEAR(down.out[0][10], 0.9f, 1e-6);
}

TEST(Smooth, MonoClearsStateAndIdle) {
    Fx fx("Smooth");
    fx.ctl(0, 32768);  // rise at once
    fx.input(constant(4096, 0.5f));
    fx.run(256);
    EXPECT_EQ(fx.out[0][255], 0.5f);
    EXPECT_EQ(fx.out[1][255], 0.5f);
    // A slow rise (0.01 per frame), then mono: the follower starts from 0
    // again instead of from 0.5.
    fx.ctl(0, 441);
    fx.ctl(5, 1);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    EXPECT_NEAR(fx.out[0][0], 0.01f, 1e-6);
    EXPECT_EQ(fx.out[0][255], 0.5f);
    // Back to stereo: the follower starts from 0 again.
    fx.ctl(5, 0);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 2);
    EXPECT_NEAR(fx.out[0][0], 0.01f, 1e-6);
    // Long silent: the follower falls to 0 and then answers 0.
    fx.run(8192);
    EXPECT_EQ(fx.out[0].back(), 0.0f);
    EXPECT_EQ(silent_block_answer(fx, psynth_smooth), 0);
}

TEST(Effects, HostileControllers) {
    for (const char* t : {"Amplifier", "DC Blocker", "Distortion", "EQ", "Smooth"}) {
        SCOPED_TRACE(t);
        Fx fx(t);
        hostile(fx);
    }
}

}  // namespace
