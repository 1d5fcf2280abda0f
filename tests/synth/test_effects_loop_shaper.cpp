// Loop (record, repeat, ping-pong, restarts, length units and caps) and
// WaveShaper (curve shapes in every mode, the curve chunk and commands,
// damaged chunks, silence tails).
#include <gtest/gtest.h>

#include "effect_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using effect_test::Fx;
using namespace effect_test;
using module_test::all_finite;
using module_test::peak;
// Initialising this at namespace scope makes the call run during static initialisation. The
// pointer is not read afterwards, hence maybe_unused.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

// The values index the module's controller array, as in ctls[L_LENGTH], so their order must match
// the order in which the module declares its controllers.
enum { L_VOLUME, L_LENGTH, L_CHANNELS, L_REPEAT, L_MODE, L_UNIT, L_MAX_BUF, L_ON_NOTE };

// Each sample encodes its own frame number in steps of 1/65536, which a float holds exactly.
// Starting at 1 rather than 0 keeps frame 0 distinguishable from silence.
std::vector<float> ramp(int n) {
    std::vector<float> s(n);
    for (int i = 0; i < n; i++) s[i] = (float)(i + 1) / 65536.0f;
    return s;
}

// A loop of 100 frames (unit Hz at 8000: 80 Hz) over a ramp.
Fx* make_loop(int repeat, int mode) {
    // Ownership passes to the caller; the tests wrap the pointer in a unique_ptr.
    Fx* fx = new Fx("Loop", 8000);
    fx->ctl(L_UNIT, 6);
    fx->ctl(L_LENGTH, 80);
    fx->ctl(L_REPEAT, repeat);
    fx->ctl(L_MODE, mode);
    fx->input(ramp(2000));
    return fx;
}

// Uses the same expression as ramp(), so comparing an output sample with at(i) says which input
// frame was played.
float at(int i) {
    return (float)(i + 1) / 65536.0f;
}

TEST(Loop, RepeatZeroPassesThrough) {
    std::unique_ptr<Fx> fx(make_loop(0, 0));
    fx->ctl(L_VOLUME, 128);
    // 1000 frames span ten loop lengths, so a playback pass would show up as ramp values from the
    // wrong frames.
    fx->run(1000);
    for (int i = 0; i < 1000; i++) ASSERT_FLOAT_EQ(fx->out[0][i], at(i) * 0.5f) << i;
}

TEST(Loop, RepeatsWithSeamBlend) {
    std::unique_ptr<Fx> fx(make_loop(1, 0));
    // Covers two whole cycles: record 0..99, play 100..199, record 200..299, play 300..399.
    fx->run(400);
    const int h = 8;  // rate / 1000
    // Recording pass, then one playback of frames 0..99, blended at its start.
    EXPECT_FLOAT_EQ(fx->out[0][50], at(50));
    EXPECT_FLOAT_EQ(fx->out[0][100 + 50], at(50));
    // The blend lasts h = 8 frames, so frame 8 of the playback is the first one with no trace of
    // the loop's end.
    EXPECT_FLOAT_EQ(fx->out[0][100 + h], at(h));
    EXPECT_FLOAT_EQ(fx->out[0][100], at(99)) << "q = 0: the loop's end";
    // Four frames into the eight-frame blend the weight is 4 * 256 / 8 = 128, half loop start and
    // half loop end.
    EXPECT_FLOAT_EQ(fx->out[0][104], at(4) * 128 / 256 + at(99) * 128 / 256);
    // Back to recording at 200 with a fade from the last played sample.
    EXPECT_FLOAT_EQ(fx->out[0][200], at(99));
    EXPECT_FLOAT_EQ(fx->out[0][200 + h], at(200 + h));
    EXPECT_FLOAT_EQ(fx->out[0][300 + 20], at(220)) << "second playback";
}

TEST(Loop, PingPong) {
    // Two repeats give one backward and one forward pass before recording resumes at 300. The
    // frame at each turn is played twice (99 at outputs 99 and 100, 0 at outputs 199 and 200), so
    // the direction changes without a jump.
    std::unique_ptr<Fx> fx(make_loop(2, 1));
    fx->run(400);
    EXPECT_FLOAT_EQ(fx->out[0][100], at(99)) << "backward first";
    EXPECT_FLOAT_EQ(fx->out[0][199], at(0));
    EXPECT_FLOAT_EQ(fx->out[0][200], at(0)) << "then forward";
    EXPECT_FLOAT_EQ(fx->out[0][299], at(99));
    EXPECT_FLOAT_EQ(fx->out[0][300 + 50], at(350)) << "recording again";
}

TEST(Loop, RestartsByRepeatAndNotes) {
    // With a repeat count this high the loop does not return to recording by itself during the
    // test, so a return must come from the note.
    std::unique_ptr<Fx> fx(make_loop(128, 0));
    fx->run(150);  // playing, position 50
    // Must come before L_ON_NOTE changes on the next line, because this note is meant to be
    // handled in mode 0.
    fx->send(PSYNTH_CMD_NOTE_ON, 1, 0, 256);
    fx->ctl(L_ON_NOTE, 1);
    // out holds just the latest run while the input position carries on, so index 5 here is input
    // frame 155.
    fx->run(10);
    // "restart" (0) went back to recording: the output is the live input.
    EXPECT_FLOAT_EQ(fx->out[0][5], at(155));
    fx->run(120);  // now playing (record of 150..249 done at 250? position ends 30 into playback)
    fx->send(PSYNTH_CMD_NOTE_ON, 1, 0, 256);
    // Without the rewind, index 10 would be playback position 40, input frame 190. With it, it is
    // position 10, input frame 160, just past the eight-frame blend.
    fx->run(20);
    // "restart current iteration": rewinds playback to its start.
    EXPECT_FLOAT_EQ(fx->out[0][10], at(160));
}

TEST(Loop, LengthUnitsAndCaps) {
    struct Case {
        const char* what;
        uint32_t version;
        int unit, length, max_buf;
        int expect;
        // 160 frames per tick and 6 ticks make a line of 960 frames. The older-version case uses
        // 400, because 256/128 lines is then 4800 frames and exceeds the cap of 8000 / 3 = 2666;
        // at 160 it would be 1920 and the cap would not show.
        int tick_frames = 160;
    };
    const int R = 8000;
    const int S = 6;
    const Case cases[] = {
        {"ms", PSYNTH_BASE_VERSION, 5, 50, 4, R * 50 / 1000},
        {"tick", PSYNTH_BASE_VERSION, 4, 3, 4, 480},
        {"line", PSYNTH_BASE_VERSION, 1, 2, 4, 2 * 960},
        {"line/3", PSYNTH_BASE_VERSION, 3, 3, 4, 960},
        {"line/128", PSYNTH_BASE_VERSION, 0, 256, 4, 960 * 256 / 128},
        {"line/128 older: a third of a second", 0x02000000, 0, 256, 4, R / 3, 400},
        {"max buffer 1 s", PSYNTH_BASE_VERSION, 5, 8000, 1, R},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fx fx("Loop", R, k.version);
        psynth_event t{};
        t.command = PSYNTH_CMD_TEMPO;
        // The tick length is passed with 8 fractional bits: 160 frames becomes 40960.
        t.tempo.param = k.tick_frames * 256;
        t.tempo.speed = S;
        psynth_handle_event(fx.mod, &t, fx.net);
        fx.ctl(L_UNIT, k.unit);
        if (k.version >= 0x02010000) {
            // The range of the length controller follows the unit, so the unit is set before the
            // length.
            EXPECT_EQ(fx.m()->ctls[L_LENGTH].max, k.unit == 0 ? 256 : 8192);
        }
        fx.ctl(L_MAX_BUF, k.max_buf);
        fx.ctl(L_LENGTH, k.length);
        fx.ctl(L_REPEAT, 1);
        // An impulse past the seam blend comes back one loop length later.
        std::vector<float> s(3 * R, 0.0f);
        // Nonzero at frame 0 yet far below the 0.5 threshold used in the search, so it cannot be
        // mistaken for the returning impulse.
        s[0] = 1e-9f;
        s[20] = 1.0f;
        fx.input(s);
        // Long enough for the longest case, where the impulse returns at 20 + 8000; the input of 3
        // * R frames does not run out first.
        fx.run(2 * R + 256);
        int back = -1;
        // Starts at 21 because the impulse itself passes through at frame 20 during recording. If
        // nothing returns, back stays -1 and the check fails.
        for (int i = 21; i < (int)fx.out[0].size(); i++)
            if (fx.out[0][i] > 0.5f) {
                back = i;
                break;
            }
        EXPECT_EQ(back, 20 + k.expect);
    }
}

TEST(Loop, MonoSilentAndHostile) {
    Fx fx("Loop");
    // Here 0 selects mono, whereas the Vibrato channel controller uses 1 for it.
    fx.ctl(L_CHANNELS, 0);
    fx.input(constant(256, 0.5f));
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    Fx s("Loop");
    psynth_module* m = s.m();
    m->offset = 0;
    m->frames = 64;
    // Marks both inputs silent for the whole 64-frame block. A loop that has recorded nothing must
    // then answer 0, meaning no output.
    m->in_silent_until[0] = m->in_silent_until[1] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_loop((int32_t)s.mod, &e, s.net), 0);
    Fx h("Loop", 8000);
    hostile(h);
}

enum { W_IN_VOL, W_MIX, W_OUT_VOL, W_SYM, W_MODE, W_DC };

// Runs the input through a fresh WaveShaper, so no state carries over between cases, and returns
// the first channel.
std::vector<float> shaped(const std::vector<std::pair<int, int>>& ctls, const std::vector<float>& in,
                          const float* curve = nullptr) {
    Fx fx("WaveShaper");
    for (auto [c, v] : ctls) fx.ctl(c, v);
    if (curve) psynth_curve(fx.mod, 0, const_cast<float*>(curve), 256, 1, fx.net);
    fx.input(in);
    fx.run((int)in.size());
    return fx.out[0];
}

TEST(WaveShaper, ShapesInEveryMode) {
    const std::vector<float> in = {0.5f, -0.5f, 0.25f, 0.0f, 1.5f, -1.5f, 0.75f, -0.001f};
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> ctls;
        std::vector<float> out;
    };
    // This factor cancels against 0.99609375 in the table, leaving 32639/32768 for HQ, while LQ
    // expects 32640/32768. The gap of about 3.1e-5 exceeds the 2e-5 tolerance, so mixing up the
    // modes fails.
    const float top = 65280.0f / 65536.0f;  // identity curve at the clamp
    // The DC blocker is off throughout because it would shift the exact levels. Full range spreads
    // 256 points over -1..1, so LQ takes -0.001 down to the next point, -1/128 = -0.0078125, where
    // symmetric LQ gives 0. With mix 0 the dry signal ignores the input volume and is not clamped:
    // 1.5 becomes 3.
    const Case cases[] = {
        {"HQ symmetric identity",
         {{W_DC, 0}},
         {0.5f, -0.5f, 0.25f, 0.0f, top * 0.996063232421875f / 0.99609375f,
          -top * 0.996063232421875f / 0.99609375f, 0.75f, -0.001f}},
        {"LQ symmetric identity",
         {{W_DC, 0}, {W_MODE, 2}},
         {0.5f, -0.5f, 0.25f, 0.0f, 32640.0f / 32768.0f, -32640.0f / 32768.0f, 0.75f, 0.0f}},
        {"HQ full range identity",
         {{W_DC, 0}, {W_SYM, 0}},
         {0.5f, -0.5f, 0.25f, 0.0f, 0.992156982421875f, -1.0f, 0.75f, -0.001f}},
        {"LQ full range identity",
         {{W_DC, 0}, {W_SYM, 0}, {W_MODE, 2}},
         {0.5f, -0.5f, 0.25f, 0.0f, 0.9921875f, -1.0f, 0.75f, -0.0078125f}},
        {"mix 0, output x2",
         {{W_DC, 0}, {W_MIX, 0}, {W_OUT_VOL, 512}, {W_IN_VOL, 0}},
         {1.0f, -1.0f, 0.5f, 0.0f, 3.0f, -3.0f, 1.5f, -0.002f}},
        {"input x2 clamps",
         {{W_DC, 0}, {W_IN_VOL, 512}},
         {top * 0.996063232421875f / 0.99609375f, -top * 0.996063232421875f / 0.99609375f, 0.5f, 0.0f,
          top * 0.996063232421875f / 0.99609375f, -top * 0.996063232421875f / 0.99609375f,
          top * 0.996063232421875f / 0.99609375f, -0.002f}},
    };
    for (const Case& k : cases) {
        std::vector<float> out = shaped(k.ctls, in);
        for (size_t i = 0; i < in.size(); i++)
            EXPECT_NEAR(out[i], k.out[i], 2e-5) << k.what << " sample " << i;
    }
}

TEST(WaveShaper, CurveCommandsAndChunk) {
    Fx fx("WaveShaper");
    // Larger than the curve, so a request for 300 points stays inside the buffer even if the count
    // were not cut to 256.
    std::vector<float> c(300, 0.0f);
    EXPECT_EQ(psynth_curve(fx.mod, 1, c.data(), 256, 0, fx.net), 0);
    EXPECT_EQ(psynth_curve(fx.mod, 0, c.data(), 300, 0, fx.net), 256);
    // Point i of the default curve is stored as i * 256, and reading divides by 65535, so the last
    // point is slightly below 1.
    EXPECT_FLOAT_EQ(c[255], 65280.0f / 65535.0f);
    for (int i = 0; i < 256; i++) c[i] = i < 128 ? -1.0f : 2.0f;
    // A count of 0 stands for the full curve. The values -1 and 2 are outside 0..1 and must be
    // stored as 0 and 65535.
    EXPECT_EQ(psynth_curve(fx.mod, 0, c.data(), 0, 1, fx.net), 256);
    const uint16_t* p = (const uint16_t*)psynth_get_chunk(fx.mod, 0, fx.net);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[200], 65535);
    size_t size = 0;
    psynth_get_chunk_info(fx.mod, 0, fx.net, &size, nullptr, nullptr);
    EXPECT_EQ(size, 512u);
}

// A loaded curve is used as it is and saved back unchanged.
TEST(WaveShaper, ChunkRoundTripsByteForByte) {
    Fx fx("WaveShaper");
    psynth_remove_chunk(fx.mod, 0, fx.net);
    psynth_new_chunk(fx.mod, 0, 512, 0, 0, fx.net);
    uint8_t* p = (uint8_t*)psynth_get_chunk(fx.mod, 0, fx.net);
    std::vector<uint8_t> bytes(512);
    // The low bytes vary too, so a curve reduced to 8 bits on the way would not compare equal.
    for (int i = 0; i < 512; i++) bytes[i] = p[i] = (uint8_t)(i * 37 + 11);
    psynth_do_command(fx.mod, PSYNTH_CMD_SETUP_DONE, fx.net);
    fx.input(sine(2048, 300, 44100));
    fx.run(2048);
    std::vector<float> c(256);
    EXPECT_EQ(psynth_curve(fx.mod, 0, c.data(), 256, 0, fx.net), 256);
    psynth_do_command(fx.mod, PSYNTH_CMD_BEFORE_SAVE, fx.net);
    // Fetched again, since a pointer taken before the save command may no longer be the chunk's
    // data.
    p = (uint8_t*)psynth_get_chunk(fx.mod, 0, fx.net);
    EXPECT_EQ(memcmp(p, bytes.data(), 512), 0);
    // Writing back what was read changes nothing either.
    EXPECT_EQ(psynth_curve(fx.mod, 0, c.data(), 256, 1, fx.net), 256);
    EXPECT_EQ(memcmp(psynth_get_chunk(fx.mod, 0, fx.net), bytes.data(), 512), 0);
}

TEST(WaveShaper, DamagedChunksArePaddedOrKept) {
    // 6 bytes hold 3 points, fewer than the 256 needed; 1000 bytes hold 500, more than needed.
    for (size_t size : {6u, 1000u}) {
        Fx fx("WaveShaper");
        psynth_remove_chunk(fx.mod, 0, fx.net);
        psynth_new_chunk(fx.mod, 0, size, 0, 0, fx.net);
        uint16_t* p = (uint16_t*)psynth_get_chunk(fx.mod, 0, fx.net);
        for (size_t i = 0; i < size / 2; i++) p[i] = 65535;
        psynth_do_command(fx.mod, PSYNTH_CMD_SETUP_DONE, fx.net);
        size_t now = 0;
        psynth_get_chunk_info(fx.mod, 0, fx.net, &now, nullptr, nullptr);
        EXPECT_EQ(now, std::max<size_t>(size, 512));
        p = (uint16_t*)psynth_get_chunk(fx.mod, 0, fx.net);
        EXPECT_EQ(p[2], 65535);
        // The short chunk is filled up with the identity curve, so point 100 is 25600. The long
        // one keeps its own value and its size.
        EXPECT_EQ(p[100], size < 512 ? 100 * 256 : 65535);
        fx.input(sine(1024, 100, 44100, 1.0f));
        fx.run(1024);
        EXPECT_TRUE(all_finite(fx.out[0]));
    }
}

TEST(WaveShaper, SilenceTails) {
    // Full range, point 128 raised: a constant offset that stays with the
    // DC blocker off.
    std::vector<float> c(256);
    // In full range a curve value of 0.75 means 0.75 * 2 - 1 = 0.5, whatever the input, silence
    // included.
    for (int i = 0; i < 256; i++) c[i] = 0.75f;
    struct Case {
        uint32_t version;
        int dc;
        int64_t answer;
    };
    // With the blocker off the offset continues and the render answers 1. With it on the offset
    // has decayed and the answer is 0; version 0x02010100 answers 0 even with the blocker off.
    const Case cases[] = {{PSYNTH_BASE_VERSION, 0, 1}, {PSYNTH_BASE_VERSION, 1, 0}, {0x02010100, 0, 0}};
    for (const Case& k : cases) {
        Fx fx("WaveShaper", 8000, k.version);
        fx.ctl(W_SYM, 0);
        fx.ctl(W_DC, k.dc);
        psynth_curve(fx.mod, 0, c.data(), 256, 1, fx.net);
        fx.input(constant(64, 0.1f));
        fx.run(8000 + 512);
        psynth_module* m = fx.m();
        m->offset = 0;
        m->frames = 64;
        m->in_silent_until[0] = m->in_silent_until[1] = 64;
        psynth_event e{};
        e.command = PSYNTH_CMD_RENDER;
        EXPECT_EQ(psynth_waveshaper((int32_t)fx.mod, &e, fx.net), k.answer) << k.version << " " << k.dc;
        if (k.answer) {
            EXPECT_NEAR(m->out_bufs[0][10], 0.5f, 1e-4);
        }
    }
    Fx h("WaveShaper");
    hostile(h);
}

}  // namespace
