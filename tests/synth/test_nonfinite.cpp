// NaN and infinity from data: the entry points (the FMX custom waveform by
// curve, chunk and recording, float sample data, the audio input) keep them
// out of the net, and every module with state recovers within one block once
// its input is finite again.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effect_test.h"
#include "song_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using namespace effect_test;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kBad[] = {kNaN, kInf, -kInf};

bool finite(const std::vector<float>& v, size_t from = 0) {
    for (size_t i = from; i < v.size(); i++)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// One bad value in each channel of the first block (the left one on its
// last frame), then a finite signal for good: from the second block on the
// output is finite, and with the default settings it still carries sound.
TEST(NonFinite, ModulesRecoverWithinOneBlock) {
    const char* types[] = {"DC Blocker",   "EQ",   "Filter",     "Filter Pro",   "Flanger", "Reverb",
                           "Vocal filter", "Echo", "Delay",      "Compressor",   "Smooth",  "Loop",
                           "Vibrato",      "FFT",  "WaveShaper", "Pitch shifter"};
    for (const char* t : types) {
        int stuck = 0;  // renders whose output stayed broken
        for (int pass = 0; pass < 7; pass++) {
            for (float bad : kBad) {
                Fx fx(t);
                const int B = fx.net->max_buf_size;
                // Defaults, every controller at its minimum, at its maximum,
                // alternating both ways, then two fixed random settings.
                uint32_t seed = 7u + (uint32_t)pass;
                for (int c = 0; pass > 0 && c < (int)fx.m()->ctls_num; c++) {
                    seed = seed * 1664525u + 1013904223u;
                    const int v = pass == 1   ? 0
                                  : pass == 2 ? 32768
                                  : pass == 3 ? (c & 1) * 32768
                                  : pass == 4 ? (~c & 1) * 32768
                                              : (int)(seed >> 8) % 32769;
                    fx.raw(c, v);
                }
                std::vector<float> l = sine((size_t)B * 12, 440, 44100), r = l;
                l[(size_t)B - 1] = bad;
                r[(size_t)B / 2] = bad;
                fx.input(l, r);
                fx.run(B * 12);
                bool broken = false;
                for (int ch = 0; ch < fx.m()->output_channels; ch++)
                    broken = broken || !finite(fx.out[ch], (size_t)B);
                stuck += broken;
                for (int ch = 0; pass == 0 && !broken && ch < fx.m()->output_channels; ch++)
                    EXPECT_GT(rms(fx.out[ch], (size_t)B * 8, (size_t)B * 12), 0.01) << t << " went quiet";
            }
        }
        EXPECT_EQ(stuck, 0) << t << ": renders of 21 with NaN or infinity after the first block";
    }
}

enum { FMX_INPUT_OP = 5, FMX_INPUT_CUSTOM = 6 };
const int kFmxOp5Waveform = 9 + 5 * 13 + 4;

std::vector<float> fmx_curve(module_test::Rig& r) {
    std::vector<float> v(256);
    psynth_event e{};
    e.command = PSYNTH_CMD_READ_CURVE;
    e.curve.data = v.data();
    psynth_handle_event(r.mod, &e, r.net);
    return v;
}

// A waveform with one bad point of each kind: the bad points read back as
// 0 and the rest as written.
std::vector<float> poisoned_wave() {
    std::vector<float> w(256);
    for (int i = 0; i < 256; i++) w[i] = (float)std::sin(i * M_PI / 128);
    w[3] = kNaN;
    w[100] = kInf;
    w[200] = -kInf;
    return w;
}

void expect_clean_wave(const std::vector<float>& got, const std::vector<float>& wrote) {
    for (int i = 0; i < 256; i++) {
        if (std::isfinite(wrote[i]))
            EXPECT_EQ(got[i], wrote[i]) << i;
        else
            EXPECT_EQ(got[i], 0.0f) << i;
    }
}

// FMX (operator 5 on the custom waveform) -> Filter -> Output plays sound,
// never NaN.
void expect_fmx_chain_sound(module_test::Rig& r) {
    int f =
        psynth_add_module(-1, psynth_find_module_type("Filter", nullptr), nullptr, 0, 0, 0, 0, 125, 6, r.net);
    ASSERT_GT(f, 0);
    psynth_do_command((uint32_t)f, PSYNTH_CMD_SETUP_DONE, r.net);
    psynth_make_link(0, r.mod, r.net);  // FMX no longer straight to the output
    psynth_make_link((uint32_t)f, r.mod, r.net);
    psynth_make_link(0, (uint32_t)f, r.net);
    r.ctl(kFmxOp5Waveform, 0);
    r.note_on(1, 15360);
    std::vector<float> out;
    for (int b = 0; b < 10; b++) {
        synth_test::render(r.net, r.net->max_buf_size);
        psynth_module* m = psynth_get_module((uint32_t)f, r.net);
        out.insert(out.end(), m->out_bufs[0], m->out_bufs[0] + r.net->max_buf_size);
    }
    EXPECT_TRUE(finite(out));
    EXPECT_GT(module_test::peak(out), 0.05f);
}

TEST(NonFinite, FmxCustomWaveformByCurve) {
    module_test::Rig r("FMX");
    std::vector<float> w = poisoned_wave();
    psynth_event e{};
    e.command = PSYNTH_CMD_WRITE_CURVE;
    e.curve.data = w.data();
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 256);
    expect_clean_wave(fmx_curve(r), w);
    expect_fmx_chain_sound(r);
}

TEST(NonFinite, FmxCustomWaveformFromChunk) {
    module_test::Rig r("FMX");
    std::vector<float> w = poisoned_wave();
    psynth_new_chunk(r.mod, 0, 1024, 0, 0, r.net);
    void* c = psynth_get_chunk(r.mod, 0, r.net);
    ASSERT_TRUE(c);
    memcpy(c, w.data(), 1024);
    psynth_do_command(r.mod, PSYNTH_CMD_SETUP_DONE, r.net);
    expect_clean_wave(fmx_curve(r), w);
    expect_fmx_chain_sound(r);
}

// The module input, recorded into the custom waveform and fed to an
// operator, with bad values in the recorded block.
TEST(NonFinite, FmxInputRecordedAndModulating) {
    Fx fx("FMX");
    const int B = fx.net->max_buf_size;
    std::vector<float> s = sine((size_t)B * 8, 300, 44100);
    s[10] = kNaN;
    s[(size_t)B / 2] = kInf;
    s[(size_t)B + 7] = -kInf;
    fx.input(s);
    fx.ctl(FMX_INPUT_CUSTOM, 2);
    fx.ctl(FMX_INPUT_OP, 5);
    fx.ctl(kFmxOp5Waveform, 0);
    fx.send(PSYNTH_CMD_NOTE_ON, 1, 15360, 256);
    fx.run(B * 8);
    EXPECT_TRUE(finite(fmx_curve(fx)));
    EXPECT_GT(module_test::peak(fmx_curve(fx)), 0.1f);
    EXPECT_TRUE(finite(fx.out[0]));
    EXPECT_GT(module_test::peak(fx.out[0]), 0.05f);
}

// A float sample with bad values plays as if they were silence, with every
// interpolation, mono and stereo.
TEST(NonFinite, SamplerFloatSampleData) {
    for (int ch = 1; ch <= 2; ch++) {
        for (int interp = 0; interp < 3; interp++) {
            for (float bad : kBad) {
                module_test::Rig r("Sampler");
                std::vector<float> v((size_t)4000 * ch);
                for (size_t i = 0; i < v.size(); i++) v[i] = 0.5f * (float)std::sin((double)(i / ch) * 0.05);
                v[(size_t)500 * ch] = bad;
                v[(size_t)1500 * ch + ch - 1] = bad;
                auto* p = (float*)sampler_new_sample("t", r.mod, v.size() * 4, 32, ch, 44100, r.net, -1);
                ASSERT_TRUE(p);
                memcpy(p, v.data(), v.size() * 4);
                r.ctl(2, interp);  // "Sample interpolation"
                r.note_on(1, 15360 - 300);
                r.render(6000);
                for (int c = 0; c < r.m()->output_channels; c++) {
                    EXPECT_TRUE(finite(r.out[c]))
                        << ch << " channels, interpolation " << interp << ", " << bad;
                    EXPECT_GT(module_test::peak(r.out[c], 2000, 3000), 0.1f);
                }
            }
        }
    }
}

// Float audio input with bad values through Input -> Filter -> Output:
// the song engine's output stays finite and the filter keeps working.
TEST(NonFinite, AudioInputThroughTheEngine) {
    corvid_engine* e = song_test::new_engine();
    psynth_net* net = e->net;
    int in =
        psynth_add_module(-1, psynth_find_module_type("Input", nullptr), nullptr, 0, 0, 0, 0, 125, 6, net);
    int f =
        psynth_add_module(-1, psynth_find_module_type("Filter", nullptr), nullptr, 0, 0, 0, 0, 125, 6, net);
    ASSERT_GT(in, 0);
    ASSERT_GT(f, 0);
    psynth_do_command((uint32_t)in, PSYNTH_CMD_SETUP_DONE, net);
    psynth_do_command((uint32_t)f, PSYNTH_CMD_SETUP_DONE, net);
    psynth_make_link((uint32_t)f, (uint32_t)in, net);
    psynth_make_link(0, (uint32_t)f, net);
    const int n = 512;
    std::vector<float> input((size_t)n * 2), out((size_t)n * 2);
    float peak = 0;
    for (int b = 0; b < 8; b++) {
        for (int i = 0; i < n; i++)
            input[(size_t)i * 2] = input[(size_t)i * 2 + 1] = 0.5f * (float)std::sin((b * n + i) * 0.06);
        if (b < 3) input[(size_t)(b * 100) * 2 + (b & 1)] = kBad[b];
        corvid_render_request rq{};
        rq.in_type = 2;
        rq.in_buffer = input.data();
        rq.in_channels = 2;
        rq.out_type = 2;
        rq.out_buffer = out.data();
        rq.out_channels = 2;
        rq.frames = n;
        ASSERT_EQ(corvid_render(&rq, e), 1);
        ASSERT_TRUE(finite(out)) << "block " << b;
        if (b >= 4) peak = std::max(peak, module_test::peak(out));
    }
    EXPECT_GT(peak, 0.1f);
    song_test::free_engine(e);
}

}  // namespace
