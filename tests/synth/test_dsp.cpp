// Shared DSP helpers: the global sine and noise tables against reference
// values, the DC filter and the voice mixer numerically, the MIDI curves and
// the per-net temporary buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "base/srand.h"
#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

using namespace synth_test;

namespace {

// Nothing reads this pointer; initialising it is what registers the environment, during static
// initialisation and so ahead of the tests.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

TEST(SineTable, SignedAndUnsignedAgainstReference) {
    // n is the base-2 logarithm of the table length. For signed kinds the amplitude is the peak,
    // for unsigned ones the whole swing from 0.
    struct Case {
        int width, is_signed, n, amplitude;
    } cases[] = {{2, 1, 12, 0x7FFF}, {2, 0, 9, 0xFFFF}, {1, 1, 8, 127}, {1, 0, 10, 255}, {4, 1, 11, 1 << 20}};
    for (auto c : cases) {
        void* t = psynth_get_sine_table(c.width, c.is_signed, c.n, c.amplitude);
        ASSERT_NE(t, nullptr);
        // Asking again with the same four values must return the same pointer, not a second table.
        EXPECT_EQ(psynth_get_sine_table(c.width, c.is_signed, c.n, c.amplitude), t);
        int len = 1 << c.n;
        // The returned pointer lies 4 bytes inside its memory block, so the block's size has to be
        // asked from t - 4. For width 2 and n = 12 that is 2 * 4096 + 4 = 8196 bytes.
        EXPECT_EQ(smem_get_size((uint8_t*)t - 4), (size_t)(c.width * len + 4));
        for (int i = 0; i < len; i++) {
            double s = sin(2.0 * M_PI * i / len);
            double ref = c.is_signed ? c.amplitude * s : c.amplitude / 2.0 * s + c.amplitude / 2.0;
            long got;
            if (c.width == 1)
                got = c.is_signed ? (long)((int8_t*)t)[i] : (long)((uint8_t*)t)[i];
            else if (c.width == 2)
                got = c.is_signed ? (long)((int16_t*)t)[i] : (long)((uint16_t*)t)[i];
            else
                got = ((int32_t*)t)[i];
            // Single precision may land one step off the double result.
            ASSERT_LE(std::abs(got - (long)std::trunc(ref)), 1) << c.width << "/" << c.n << " i=" << i;
        }
    }
    int16_t* s = (int16_t*)psynth_get_sine_table(2, 1, 12, 0x7FFF);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1024], 32767);
    EXPECT_EQ(s[3072], -32767);
    // Unsigned kinds swing around half the amplitude: entry 0 is 65535 / 2 = 32767.5, truncated to
    // 32767. With 512 entries the crest is a quarter in, at 128, and the trough at 384.
    uint16_t* u = (uint16_t*)psynth_get_sine_table(2, 0, 9, 0xFFFF);
    EXPECT_EQ(u[0], 32767);
    EXPECT_EQ(u[128], 65535);
    EXPECT_EQ(u[384], 0);
}

TEST(SineTable, SeventeenthKindIsRefused) {
    // Restarting the globals empties the table list, so the count of sixteen starts from zero
    // whatever earlier tests asked for.
    psynth_global_deinit();
    psynth_global_init();
    for (int i = 0; i < 16; i++) EXPECT_NE(psynth_get_sine_table(2, 1, 4, 100 + i), nullptr) << i;
    EXPECT_EQ(psynth_get_sine_table(2, 1, 4, 999), nullptr);
    EXPECT_NE(psynth_get_sine_table(2, 1, 4, 105), nullptr);  // known kinds still come back
    EXPECT_EQ(psynth_get_sine_table(3, 1, 4, 100), nullptr);  // no such width
    // Drops the sixteen test kinds again, leaving room for the kinds that later tests request.
    psynth_global_deinit();
    psynth_global_init();
}

TEST(SineTable, RacingThreadsGetOneTable) {
    // Each thread writes just its own slot, and the slots are read after the joins, so the array
    // needs no lock.
    void* got[8] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&, i] { got[i] = psynth_get_sine_table(2, 1, 14, 12345); });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 8; i++) EXPECT_EQ(got[i], got[0]);
}

TEST(NoiseTable, IsTheEngineGeneratorFromSeed12345) {
    int8_t* t = psynth_get_noise_table();
    ASSERT_NE(t, nullptr);
    // Unlike the sine tables, this pointer is the start of its block, so its size can be asked
    // directly.
    EXPECT_EQ(smem_get_size(t), 32768u);
    EXPECT_EQ((uint8_t)t[0], 0xDC);
    uint32_t state = 12345;
    // The state carries over from entry to entry, so the order of the calls matters. Both sides
    // are cast to unsigned bytes because a stored 0xDC reads as -36 through int8_t and would not
    // equal 220.
    for (int i = 0; i < 32768; i++) ASSERT_EQ((uint8_t)t[i], (uint8_t)srand_next_r(&state)) << i;
    EXPECT_EQ(psynth_get_noise_table(), t);
}

TEST(TempBuf, BelongsToTheNet) {
    psynth_net* net = new_net();
    float* a = psynth_get_temp_buf(0, net, 0);
    float* b = psynth_get_temp_buf(0, net, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(smem_get_size(a), 882 * sizeof(float));
    EXPECT_EQ(psynth_get_temp_buf(0, net, 0), a);
    // The last argument is the channel: 0 and 1 have buffers here, and a request for a third gets
    // null. The net owns the buffers, so the test closes the net and frees neither pointer.
    EXPECT_EQ(psynth_get_temp_buf(0, net, 2), nullptr);
    EXPECT_EQ(psynth_get_temp_buf(3, net, 0), nullptr);
    psynth_close(net);
}

TEST(DcFilter, RemovesDcAndStopsAfterASecondOfSilence) {
    psynth_dc_filter f;
    psynth_dc_filter_init(&f, 44100);
    EXPECT_NEAR(f.coef, 0.999288, 1e-6);
    // A step of 1.0: the output is coef^n, in double within float rounding.
    std::vector<float> in(4410, 1.0f), out(4410);
    EXPECT_EQ(psynth_dc_filter_process(&f, 0, in.data(), out.data(), 4410), 0);
    // After the step the input no longer changes, so each output is the one before times coef. By
    // frame 4409 about 0.043 of the step is left.
    for (int i : {0, 1, 100, 1000, 4409}) EXPECT_NEAR(out[i], pow((double)f.coef, i), 2e-4) << i;
    // A 1 kHz sine passes almost unchanged.
    psynth_dc_filter_reset(&f);
    for (int i = 0; i < 4410; i++) in[i] = (float)sin(2 * M_PI * 1000 * i / 44100.0);
    psynth_dc_filter_process(&f, 1, in.data(), out.data(), 4410);
    double peak = 0;
    // The peak is taken from the second half only, which gives the start-up transient 2205 frames
    // to decay.
    for (int i = 2205; i < 4410; i++) peak = std::max(peak, (double)fabsf(out[i]));
    EXPECT_NEAR(peak, 1.0, 0.01);

    // The tail after the input stops: first coef*y - x, then coef*y.
    float yp = out[4409], xp = in[4409];
    float tail[882];
    EXPECT_EQ(psynth_dc_filter_process(&f, 1, nullptr, tail, 882), 0);
    // A null input counts as zeros, but channel 1 still remembers the sine's last input and
    // output. The first silent frame therefore sees a change of 0 - xp; from the second on the
    // input is constant and only the decay remains.
    EXPECT_EQ(tail[0], f.coef * yp - xp);
    EXPECT_EQ(tail[1], f.coef * tail[0]);
    // 44100 silent frames later nothing is written.
    int blocks = 1;
    while (psynth_dc_filter_process(&f, 1, nullptr, tail, 882) == 0) blocks++;
    // The count starts at 1 for the tail block already processed above, and 50 * 882 = 44100
    // frames.
    EXPECT_EQ(blocks, 50);
    // The marker value shows that a result of 1 leaves the buffer untouched, so a caller must not
    // read it as output.
    tail[0] = 5.0f;
    EXPECT_EQ(psynth_dc_filter_process(&f, 1, nullptr, tail, 882), 1);
    EXPECT_EQ(tail[0], 5.0f);
    // Channel 0 has its own counter, and a fresh filter writes nothing.
    psynth_dc_filter_init(&f, 48000);
    EXPECT_EQ(psynth_dc_filter_process(&f, 0, nullptr, tail, 882), 1);
}

// Output buffers and mixer state for one voice. The buffers are filled with 9.0 so that a frame
// the mixer did not write can be told from one it zeroed. out points into the object itself, so a
// copy would still write to the original's buffers.
struct Mixer {
    float out0[256], out1[256];
    float* out[2] = {out0, out1};
    psynth_mix_state st{};
    float coef[2] = {0.1f, 0.9f};
    Mixer() {
        for (int i = 0; i < 256; i++) out0[i] = out1[i] = 9.0f;
    }
};

// Packs volume into the low 32 bits and panning into the high 32. The unsigned cast keeps a
// negative volume from spreading its sign bits over the panning half.
int64_t vp(int vol, int pan) {
    return (int64_t)(uint32_t)vol | ((int64_t)pan << 32);
}

// 0x8000 is unity volume and centre panning. Panning lowers only the far side, linearly: 0xC000
// gives the left (0x10000 - 0xC000) / 0x8000 = 0.5 and leaves the right at 1. Values outside
// 0..0x10000 act as the nearest end.
TEST(VoiceMixer, PanLaw) {
    struct Case {
        int vol, pan;
        float g0, g1;
    } cases[] = {
        {0x8000, 0x8000, 1.0f, 1.0f}, {0x8000, 0x10000, 0.0f, 1.0f}, {0x8000, 0, 1.0f, 0.0f},
        {0x8000, 0xC000, 0.5f, 1.0f}, {0x4000, 0x4000, 0.5f, 0.25f}, {0x8000, 0x20000, 0.0f, 1.0f},
        {0x8000, -5, 1.0f, 0.0f},
    };
    std::vector<float> src(128, 0.5f);
    for (auto c : cases) {
        Mixer m;
        // With reset set the gain starts at its target; otherwise it would ramp up from 0 and
        // frame 0 would not match exactly.
        m.st.reset = 1;
        int r = psynth_mix_voice(0, m.out, 2, 0, 128, src.data(), nullptr, 128, vp(c.vol, c.pan), &m.st,
                                 m.coef, 44100);
        EXPECT_EQ(r, 1);
        EXPECT_EQ(m.out0[0], 0.5f * c.g0) << c.vol << " " << c.pan;
        EXPECT_EQ(m.out1[127], 0.5f * c.g1) << c.vol << " " << c.pan;
        EXPECT_EQ(m.out0[128], 9.0f);  // nothing past the block
    }
}

TEST(VoiceMixer, SecondVoiceAddsAndShortVoiceZeroesTheRest) {
    Mixer m;
    std::vector<float> a(128, 0.25f), b(100, 0.125f);
    m.st.reset = 1;
    int r = psynth_mix_voice(0, m.out, 2, 10, 128, a.data(), nullptr, 128, vp(0x8000, 0x8000), &m.st, m.coef,
                             44100);
    EXPECT_EQ(r, 1);
    psynth_mix_state st2{};
    st2.reset = 1;
    // The previous result is passed in: 0 makes a voice overwrite the block, 1 makes it add. Each
    // voice keeps its own state, since gain and last sample belong to the voice.
    r = psynth_mix_voice(r, m.out, 2, 10, 128, b.data(), nullptr, 100, vp(0x8000, 0x8000), &st2, m.coef,
                         44100);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(m.out0[9], 9.0f);
    EXPECT_EQ(m.out0[10], 0.375f);
    EXPECT_EQ(m.out0[109], 0.375f);
    EXPECT_EQ(m.out0[110], 0.25f);
    // A first voice shorter than the block zeroes the rest of it.
    Mixer s;
    s.st.reset = 1;
    psynth_mix_voice(0, s.out, 2, 0, 128, b.data(), nullptr, 100, vp(0x8000, 0x8000), &s.st, s.coef, 44100);
    EXPECT_EQ(s.out1[99], 0.125f);
    // Later voices add to these frames, so stale contents left here would end up in the mix.
    EXPECT_EQ(s.out1[100], 0.0f);
    EXPECT_EQ(s.out1[127], 0.0f);
    EXPECT_EQ(s.out1[128], 9.0f);
    // A voice longer than the block is cut at the block's end.
    std::vector<float> big(300, 0.5f);
    Mixer c;
    c.st.reset = 1;
    psynth_mix_voice(0, c.out, 2, 100, 128, big.data(), nullptr, 300, vp(0x8000, 0x8000), &c.st, c.coef,
                     44100);
    // The block covers frames 100 to 227; all 300 samples would run past the 256-frame buffer.
    EXPECT_EQ(c.out0[227], 0.5f);
    EXPECT_EQ(c.out0[228], 9.0f);
}

TEST(VoiceMixer, SilentVoiceResults) {
    std::vector<float> a(64, 0.5f);
    Mixer m;
    m.st.reset = 1;
    // A result of 2 means the block was written but holds only silence.
    EXPECT_EQ(
        psynth_mix_voice(0, m.out, 2, 0, 64, a.data(), nullptr, 64, vp(0, 0x8000), &m.st, m.coef, 44100), 2);
    EXPECT_EQ(m.out0[0], 0.0f);
    // Adding a silent voice keeps the earlier voices' result.
    EXPECT_EQ(
        psynth_mix_voice(1, m.out, 2, 0, 64, a.data(), nullptr, 64, vp(0, 0x8000), &m.st, m.coef, 44100), 1);
    // A voice fading out to volume 0 still reports signal while it ramps.
    Mixer f;
    f.st.reset = 1;
    psynth_mix_voice(0, f.out, 2, 0, 64, a.data(), nullptr, 64, vp(0x8000, 0x8000), &f.st, f.coef, 44100);
    // The first call must have cleared reset by now; if it were still set, the gain would jump
    // straight to 0 and there would be no ramp to hear.
    EXPECT_EQ(
        psynth_mix_voice(0, f.out, 2, 0, 64, a.data(), nullptr, 64, vp(0, 0x8000), &f.st, f.coef, 44100), 1);
    EXPECT_GT(f.out0[0], 0.0f);
    // No output channels: the state is cleared.
    f.st.last[0] = 3.0f;
    EXPECT_EQ(
        psynth_mix_voice(0, f.out, 0, 0, 64, a.data(), nullptr, 64, vp(0x8000, 0x8000), &f.st, f.coef, 44100),
        1);
    // Clearing the last sample keeps a later declick from blending out of a stale value.
    EXPECT_EQ(f.st.last[0], 0.0f);
}

TEST(VoiceMixer, GainRampFollowsTwoPoleSmoothing) {
    // From gain 0 to 1: each frame m = g*k0 + m*k1, cur = m*k0 + cur*k1.
    std::vector<float> src(256, 1.0f);
    Mixer m;
    int r = psynth_mix_voice(0, m.out, 1, 0, 256, src.data(), nullptr, 256, vp(0x8000, 0x8000), &m.st, m.coef,
                             44100);
    EXPECT_EQ(r, 1);
    double mm = 0, cur = 0;
    for (int i = 0; i < 256; i++) {
        mm = 1.0 * 0.1 + mm * 0.9;
        cur = mm * 0.1 + cur * 0.9;
        // The exact comparison stops within 4 / 32768 of the target, leaving the mixer free to
        // settle on the final gain there. Beyond that point the output only has to keep from
        // falling and end near 1.
        if (fabs(cur - 1.0) > 1.0 / 32768 * 4) {
            ASSERT_NEAR(m.out0[i], cur, 1e-5) << i;
        }
        if (i > 0) {
            ASSERT_GE(m.out0[i], m.out0[i - 1]) << i;
        }
    }
    EXPECT_NEAR(m.out0[255], 1.0f, 1e-3);
    // Once settled, unity gain copies exactly.
    for (int k = 0; k < 4; k++)
        psynth_mix_voice(0, m.out, 1, 0, 256, src.data(), nullptr, 256, vp(0x8000, 0x8000), &m.st, m.coef,
                         44100);
    EXPECT_EQ(m.out0[200], 1.0f);
}

TEST(VoiceMixer, DeclickBlendsFromTheLastSample) {
    struct Case {
        int rate, frames;
    } cases[] = {{44100, 32}, {22050, 16}, {88200, 64}};
    for (auto c : cases) {
        Mixer m;
        std::vector<float> hi(128, 1.0f), lo(128, 0.0f);
        // The first block leaves 1.0 as the last sample. The second voice is all zeros, so its
        // output shows the fade weight alone.
        m.st.reset = 1;
        psynth_mix_voice(0, m.out, 1, 0, 128, hi.data(), nullptr, 128, vp(0x8000, 0x8000), &m.st, m.coef,
                         c.rate);
        EXPECT_EQ(m.st.last[0], 1.0f);
        m.st.declick = 1;
        psynth_mix_voice(0, m.out, 1, 0, 128, lo.data(), nullptr, 128, vp(0x8000, 0x8000), &m.st, m.coef,
                         c.rate);
        EXPECT_EQ(m.out0[0], 1.0f) << c.rate;
        // The weight falls from 32768 by this step per frame: 1024 at 44100 Hz, so 32 frames, and
        // 2048 at 22050 Hz, so 16. The fade thus lasts about 0.73 ms at each rate.
        int step = 45158400 / c.rate;
        EXPECT_EQ(m.out0[1], (float)(32768 - step) / 32768.0f) << c.rate;
        EXPECT_GT(m.out0[c.frames - 1], 0.0f) << c.rate;
        EXPECT_EQ(m.out0[c.frames], 0.0f) << c.rate;
        EXPECT_EQ(m.st.fade, 0);
        // The mixer consumes the request, so the next block does not fade again.
        EXPECT_EQ(m.st.declick, 0);
    }
}

TEST(MidiCurve, Shapes) {
    // At x = 0x4000, curve 2 gives x * x / 32768 = 8192 and curve 1 mirrors it to 24576. Curve 4
    // switches from 0 to full at 0x4000, and the unknown curve 9 returns x unchanged.
    struct Case {
        int x, curve, y;
    } cases[] = {{0x4000, 0, 0x4000}, {0x4000, 1, 24576},  {0x4000, 2, 8192},   {0x3FFF, 4, 0},
                 {0x4000, 4, 0x8000}, {0, 3, 0},           {0x8000, 3, 0x8000}, {0x4000, 3, 16384},
                 {0, 1, 0},           {0x8000, 1, 0x8000}, {0x8000, 2, 0x8000}, {1234, 9, 1234}};
    for (auto c : cases) EXPECT_EQ(psynth_midi_curve(c.x, c.curve), c.y) << c.x << " " << c.curve;
}

}  // namespace
