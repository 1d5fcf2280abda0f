// The FFT effect: identity and delay at its defaults, the overlap-add level,
// the spectral steps that can be checked on pure tones (cut-offs, phase gain,
// shift, spread threshold), its own sample rate, the silence tail and the
// controllers at their extremes.
#include <cmath>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/effect_test.h"

#include "tests/common/alloc_fail.h"

using effect_test::Fx;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum {
    C_RATE,
    C_CHANNELS,
    C_BUFFER,
    C_OVERLAP,
    C_FEEDBACK,
    C_NOISE,
    C_PHASE,
    C_ALLPASS,
    C_SPREAD,
    C_RND,
    C_RND_LITE,
    C_SHIFT,
    C_DEFORM1,
    C_DEFORM2,
    C_HP,
    C_LP,
    C_VOLUME
};

// Amplitude of the bin-k component of v over [from, from + n).
double tone_amp(const std::vector<float>& v, size_t from, int n, double k) {
    double c = 0, s = 0;
    for (int i = 0; i < n; i++) {
        double a = 2 * M_PI * k * i / n;
        c += v[from + i] * std::cos(a);
        s += v[from + i] * std::sin(a);
    }
    return 2 * std::sqrt(c * c + s * s) / n;
}

std::vector<float> tones(size_t len, int n, std::initializer_list<int> bins, float amp = 0.2f) {
    std::vector<float> v(len, 0.0f);
    for (int k : bins)
        for (size_t i = 0; i < len; i++)
            v[i] += amp * (float)std::sin(2 * M_PI * k * (double)i / n + 0.3 * k);
    return v;
}

TEST(Fft, Identity) {
    EXPECT_EQ(psynth_get_module_type(19), &psynth_fft);
    Fx fx("FFT");
    psynth_module* m = fx.m();
    EXPECT_STREQ(m->ctls[C_SHIFT].name, "Freq shift");
    EXPECT_EQ(m->ctls_num, 17u);
    EXPECT_TRUE(m->flags & PSYNTH_FLAG_EFFECT);
    EXPECT_FALSE(m->flags & PSYNTH_FLAG_GENERATOR);
    // Mono by default (Channels 0); stereo after the controller.
    fx.input(effect_test::sine(2048, 440, 44100));
    fx.run(882);
    EXPECT_EQ(fx.m()->output_channels, 1);
    fx.ctl(C_CHANNELS, 1);
    fx.run(882);
    EXPECT_EQ(fx.m()->output_channels, 2);
}

// At the defaults without overlap the module is a delay of one frame; with
// 2x and 4x overlap a steady tone comes out at its own level (the Hann sums
// leave a ripple of a fraction of a percent).
TEST(Fft, DefaultsDelayByOneFrame) {
    struct Case {
        int buffer, overlap;
        double tol;
    } cases[] = {{0, 0, 1e-5}, {4, 0, 1e-5}, {7, 0, 2e-5}, {4, 1, 0.01}, {4, 2, 0.01}, {2, 2, 0.03}};
    for (auto c : cases) {
        Fx fx("FFT");
        fx.ctl(C_BUFFER, c.buffer);
        fx.ctl(C_OVERLAP, c.overlap);
        const int N = 64 << c.buffer;
        std::vector<float> in(6 * 8192);
        uint32_t s = 7;
        for (auto& x : in) {
            s = s * 1664525u + 1013904223u;
            x = c.overlap ? 0.0f : (float)((int32_t)s) / 4294967296.0f;
        }
        if (c.overlap) in = effect_test::sine(in.size(), 441, 44100, 0.5f);
        fx.input(in);
        fx.run((int)in.size());
        const auto& out = fx.out[0];
        double err = 0;
        const size_t from = (size_t)N * 4;
        for (size_t i = from; i < out.size(); i++) err = std::max(err, (double)std::fabs(out[i] - in[i - N]));
        EXPECT_LT(err, c.tol) << "N " << N << " overlap " << c.overlap;
        double ratio = 1.0;
        if (c.overlap) {
            ratio = effect_test::rms(out, from, out.size()) / effect_test::rms(in, from, in.size());
            EXPECT_NEAR(ratio, 1.0, 0.005) << "N " << N << " overlap " << c.overlap;
        }
        printf("N %5d overlap %d: largest error %.3g, level ratio %.5f\n", N, c.overlap, err, ratio);
    }
}

// A constant input through 2x and 4x overlap-add: the windows' sum is flat
// to within a ripple that shrinks with the frame (the Hann window is
// periodic in N - 1, not N).
TEST(Fft, OverlapRipple) {
    struct Case {
        int buffer, overlap;
        double most;
    } cases[] = {{0, 1, 0.05}, {4, 1, 0.003}, {7, 1, 0.0005}, {0, 2, 0.05}, {4, 2, 0.003}, {7, 2, 0.0005}};
    for (auto c : cases) {
        Fx fx("FFT");
        fx.ctl(C_BUFFER, c.buffer);
        fx.ctl(C_OVERLAP, c.overlap);
        const int N = 64 << c.buffer;
        fx.input(effect_test::constant((size_t)N * 8, 0.5f));
        fx.run(N * 8);
        float lo = 1e9f, hi = -1e9f;
        for (size_t i = (size_t)N * 3; i < (size_t)N * 7; i++) {
            lo = std::min(lo, fx.out[0][i]);
            hi = std::max(hi, fx.out[0][i]);
        }
        const double mean = (lo + hi) / 2, ripple = (hi - lo) / mean;
        printf("N %5d overlap %s: mean %.5f (input 0.5), ripple %.4f %%\n", N, c.overlap == 1 ? "2x" : "4x",
               mean, ripple * 100);
        EXPECT_NEAR(mean, 0.5, 0.5 * c.most) << N;
        EXPECT_LT(ripple, c.most) << N;
    }
}

// Single frames (no overlap, N = 64): each case feeds tones on exact bins
// and checks which come out.
TEST(Fft, SpectralSteps) {
    const int N = 64;
    struct Case {
        const char* what;
        int ctl, value;
        std::vector<int> in_bins;
        std::vector<int> out_bins;   // present at input level
        std::vector<int> gone_bins;  // removed
    } cases[] = {
        // HP 16384 and LP 8192 cross: bins 8 .. 16 go, nothing else.
        {"cut-offs", -1, 0, {4, 8, 12, 16, 20}, {4, 20}, {8, 12, 16}},
        {"spread below threshold", C_SPREAD, 8191, {5, 9}, {5, 9}, {}},
        // 4096 + 4096 * 3 / 32: three bins up.
        {"shift up", C_SHIFT, 4096 + 384, {5}, {8}, {5}},
        {"shift down", C_SHIFT, 4096 - 384, {9}, {6}, {9}},
        {"volume 0", C_VOLUME, 0, {5}, {}, {5}},
        {"LP 16384", C_LP, 16384, {5, 20}, {5}, {20}},
    };
    for (const auto& c : cases) {
        Fx fx("FFT");
        fx.ctl(C_BUFFER, 0);
        fx.ctl(C_OVERLAP, 0);
        if (c.ctl >= 0) {
            fx.ctl(c.ctl, c.value);
        } else {
            fx.ctl(C_HP, 16384);
            fx.ctl(C_LP, 8192);
        }
        std::vector<int> bins(c.in_bins.begin(), c.in_bins.end());
        std::vector<float> in(N * 40, 0.0f);
        for (int k : bins)
            for (size_t i = 0; i < in.size(); i++)
                in[i] += 0.2f * (float)std::sin(2 * M_PI * k * (double)i / N + 0.3 * k);
        fx.input(in);
        fx.run((int)in.size());
        const size_t at = N * 30;
        for (int k : c.out_bins)
            EXPECT_NEAR(tone_amp(fx.out[0], at, N, k), 0.2, 0.002) << c.what << " bin " << k;
        for (int k : c.gone_bins) EXPECT_LT(tone_amp(fx.out[0], at, N, k), 1e-4) << c.what << " bin " << k;
    }
}

// Phase gain 0 keeps the magnitude of every bin and removes its phase: a
// frame's output is a sum of cosines starting at their peaks.
TEST(Fft, PhaseGainZeroRemovesPhase) {
    const int N = 64;
    Fx fx("FFT");
    fx.ctl(C_BUFFER, 0);
    fx.ctl(C_OVERLAP, 0);
    fx.ctl(C_PHASE, 0);
    fx.input(tones(N * 20, N, {3, 7}));
    fx.run(N * 20);
    const size_t at = N * 12;
    for (int i = 0; i < N; i++) {
        const double want = 0.2 * std::cos(2 * M_PI * 3 * i / N) + 0.2 * std::cos(2 * M_PI * 7 * i / N);
        ASSERT_NEAR(fx.out[0][at + i], want, 1e-4) << i;
    }
}

// At 44100 Hz in a 48000 Hz net both resamplers run; the tone keeps its
// pitch and the silence tail is counted in net frames.
TEST(Fft, OwnSampleRate) {
    Fx fx("FFT", 48000);
    fx.ctl(C_RATE, 5);
    fx.ctl(C_OVERLAP, 0);
    const int len = 48000;
    fx.input(effect_test::sine(len, 1000, 48000, 0.5f));
    fx.run(len);
    const double f = module_test::zero_cross_freq(fx.out[0], 48000, 4000);
    EXPECT_NEAR(f, 1000.0, 1.0);
    EXPECT_NEAR(effect_test::rms(fx.out[0], 4000, len), 0.5 / std::sqrt(2.0), 0.01);
}

// After the input falls silent the module sounds on for twice its frame
// (the last frames drain), then stops writing.
TEST(Fft, SilenceTail) {
    struct Case {
        int rate, sel, buffer;
    } cases[] = {{44100, 5, 4}, {48000, 5, 4}, {44100, 5, 7}};
    for (auto c : cases) {
        Fx fx("FFT", c.rate);
        fx.ctl(C_RATE, c.sel);
        fx.ctl(C_BUFFER, c.buffer);
        const int N = 64 << c.buffer;
        const int len = 4 * N;
        fx.input(effect_test::sine(len, 300, c.rate, 0.5f));
        const int block = 256;
        int blocks = 0, last_sound = -1;
        for (int b = 0; b < (len + 8 * N) / block; b++) {
            fx.run(block, block);
            blocks++;
            if (fx.m()->out_silent_until[0] < block) last_sound = b * block;
        }
        const double tail_frames = 2.0 * N * c.rate / 44100.0;
        EXPECT_GT(last_sound, len + N - block) << "buffer " << N << " rate " << c.rate;
        EXPECT_LE(last_sound, len + (int)tail_frames + 2 * block) << "buffer " << N << " rate " << c.rate;
    }
}

// A smaller frame after a larger one: the ring restarts and the delay is
// the new frame.
TEST(Fft, ShrinkingTheFrame) {
    Fx fx("FFT");
    fx.ctl(C_OVERLAP, 0);
    auto in = effect_test::sine(44100, 441, 44100, 0.5f);
    fx.input(in);
    fx.run(8192);
    fx.ctl(C_BUFFER, 2);
    fx.run(8192);
    const auto& out = fx.out[0];
    for (size_t i = 2048; i < out.size(); i++) ASSERT_NEAR(out[i], in[8192 + i - 256], 1e-5) << i;
}

// A frame that cannot grow (no buffer, or only some of the nine, get the
// memory): the module keeps the frame every buffer holds, still a clean
// delay; once memory is there the same setting takes effect.
TEST(Fft, GrowthFailureKeepsFrame) {
#ifndef FAIL_MALLOC
    GTEST_SKIP() << "the sanitizers keep their own allocator";
#else
    auto in = effect_test::sine(44100, 441, 44100, 0.5f);
    // None of the nine buffers grows, four, eight: the frame stays 1024.
    for (int skip : {0, 4, 8}) {
        Fx fx("FFT");
        fx.ctl(C_OVERLAP, 0);
        fx.input(in);
        t_fail_from = 8192;  // 2048 floats
        t_fail_skip = skip;
        fx.ctl(C_BUFFER, 5);
        t_fail_from = 0;
        fx.run(8192);
        EXPECT_EQ(psynth_fft_frame_size((int32_t)fx.mod, fx.net), 1024) << skip;
        for (size_t i = 2048; i < 8192; i++)
            ASSERT_NEAR(fx.out[0][i], in[i - 1024], 1e-5) << skip << " " << i;
        // The same setting again with memory to spare.
        fx.ctl(C_BUFFER, 5);
        fx.run(8192);
        EXPECT_EQ(psynth_fft_frame_size((int32_t)fx.mod, fx.net), 2048) << skip;
        for (size_t i = 4096; i < 8192; i++)
            ASSERT_NEAR(fx.out[0][i], in[8192 + i - 2048], 1e-5) << skip << " " << i;
    }
#endif
}

// Every controller at its minimum, maximum and alternating, at several
// rates and frame sizes: finite output.
TEST(Fft, ControllerExtremes) {
    for (int rate : {44100, 8000}) {
        Fx fx("FFT", rate);
        effect_test::hostile(fx, 2048);
    }
}

}  // namespace
