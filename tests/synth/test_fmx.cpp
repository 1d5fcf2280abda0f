// The FMX module type: identity and controllers, the waveform table, the
// pitch of an operator with and without constant pitch, level and release
// of the default envelopes, routing, the internal rate and resampling, the
// custom waveform curve and its chunk, seedable noise, and every controller
// at its extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

enum { VOLUME, PANNING, RATE, POLY, CHANNELS, INPUT_OP, INPUT_CUSTOM, SMOOTH, NOISE_FILTER };
// Parameter numbers for op_ctl, not controller numbers. Each stands for five controllers in a row,
// one for each operator; the gaps are parameters the tests leave out or pass as plain numbers,
// such as 8 for sustain.
enum {
    P_VOLUME,
    P_ATTACK,
    P_DECAY,
    P_SUSTAIN_LEVEL,
    P_RELEASE,
    P_WAVEFORM = 13,
    P_NOISE = 14,
    P_FREQ_MUL = 16,
    P_CONST_PITCH = 17,
    P_MOD_TYPE = 20
};
// A smaller number is a higher note: the Generator tests get twice the frequency from C5 - 3072,
// so 256 units make a semitone.
const int C5 = 15360;
// Operators count from 1. op_ctl(P_FREQ_MUL, 2) is 9 + 5 * 16 + 1 = 90; the last one,
// op_ctl(P_MOD_TYPE, 5), is 113, right before the output modes.
int op_ctl(int p, int op) {
    return 9 + 5 * p + (op - 1);
}
// Valid for operators 1 to 4, giving 114 to 117. Operator 5 has no output mode: passing 5 would
// give 118, the envelope gain.
int out_ctl(int op) {
    return 113 + op;
}

TEST(FMX, IdentityAndControllers) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_fmx(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "FMX");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#009BFF");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_INFO),
                 "5-operator Frequency Modulation (FM) Synthesizer.\nLocal controllers: Panning");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 1);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT);
    EXPECT_EQ(psynth_get_module_type(4), &psynth_fmx);

    Rig r("FMX");
    psynth_module* m = r.m();
    // 9 shared controllers + 21 parameters * 5 operators + 4 output modes + the envelope gain =
    // 119.
    ASSERT_EQ(m->ctls_num, 119u);
    struct Ctl {
        int n;
        const char *name, *label;
        int max, def, group;
    } want[] = {
        {0, "Volume", "", 32768, 16384, 0},
        {2, "Sample rate", "8000;11025;16000;22050;32000;44100;native", 6, 5, 1},
        {8, "Noise filter (32768 - OFF)", "", 32768, 32768, 3},
        {9, "1 Volume", "", 32768, 32768, 4},
        {13, "5 Volume", "", 32768, 32768, 4},
        {14, "1 Attack", "ms", 10000, 100, 4},
        {op_ctl(8, 4), "4 Sustain", "off;on;repeat", 2, 0, 4},
        {op_ctl(8, 5), "5 Sustain", "off;on;repeat", 2, 1, 4},
        {op_ctl(13, 1), "1 Waveform", "custom;triangle;triangle^3;saw;saw^3;square;sin;hsin;asin;sin^3", 9, 6,
         5},
        {op_ctl(16, 2), "2 Freq multiply", "1/1000", 32000, 1000, 5},
        {114, "1 Output mode", "", 31, 0, 5},
        {117, "4 Output mode", "", 3, 2, 5},
        {118, "Envelope gain", "1/1000", 8000, 1000, 3},
    };
    for (const Ctl& w : want) {
        const psynth_ctl& c = m->ctls[w.n];
        EXPECT_STREQ(c.name, w.name) << w.n;
        EXPECT_STREQ(c.label, w.label) << w.n;
        EXPECT_EQ(c.max, w.max) << w.n;
        EXPECT_EQ(*c.val, w.def) << w.n;
        EXPECT_EQ(c.group, w.group) << w.n;
    }
    EXPECT_EQ(m->ctls[op_ctl(17, 3)].show_offset, -8192);
    EXPECT_EQ(m->ctls[op_ctl(12, 3)].normal, 192);
    EXPECT_EQ(m->output_channels, 1);  // Channels "mono"
}

TEST(FMX, WaveformTable) {
    const float* w = fmx_get_waveforms();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w, fmx_get_waveforms());
    // 256 samples for each waveform, in the order of the Waveform label but without custom: sin is
    // choice 6 there and row 5 here.
    const float *tri = w, *saw = w + 2 * 256, *sq = w + 4 * 256, *sn = w + 5 * 256, *hs = w + 6 * 256;
    EXPECT_EQ(tri[0], 0.0f);
    EXPECT_EQ(tri[64], 1.0f);
    EXPECT_EQ(tri[128], 0.0f);
    EXPECT_EQ(tri[192], -1.0f);
    EXPECT_EQ(saw[127], 127.0f / 128);
    EXPECT_EQ(saw[128], -1.0f);
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(sq[i], i < 128 ? 1.0f : -1.0f);
        // The second half is the first half negated, since EXPECT_EQ wants exact floats and sin()
        // taken past pi could differ in the last bits.
        EXPECT_EQ(sn[i], i < 128 ? (float)sin(M_PI * i / 128) : -(float)sin(M_PI * (i - 128) / 128));
        if (i >= 128) {
            EXPECT_EQ(hs[i], 0.0f);
        }
    }
}

// Only operator 5 (a sine, by default) reaches the mix.
void lone_carrier(Rig& r) {
    r.ctl(out_ctl(4), 0);
}

// Plays one note for a second and measures its second half by zero crossings, which works because
// the lone carrier is a plain sine. C5 gives 133808 / 256 = 522.69 Hz, whatever the output rate or
// the internal rate.
TEST(FMX, OperatorPitch) {
    struct Case {
        int rate, rate_sel, const_pitch, freq_mul;
        double hz;
    } cases[] = {
        {44100, 5, 8192, 1000, 133808.0 / 256},  // C5: F = 133808
        {44100, 5, 8192, 2000, 133808.0 / 128},
        {44100, 5, 8960, 1000, 8363.0 / 256},    // constant pitch, whatever the note
        {48000, 5, 8192, 1000, 133808.0 / 256},  // 44100 internally, resampled
        {48000, 6, 8192, 1000, 133808.0 / 256},  // native
        {44100, 2, 8192, 1000, 133808.0 / 256},  // 16000 internally
    };
    for (const Case& c : cases) {
        Rig r("FMX", c.rate);
        lone_carrier(r);
        r.ctl(RATE, c.rate_sel);
        // 8192 is the neutral value, where the note sets the pitch. 8960 fixes it at 8363 / 256 =
        // 32.67 Hz even though C5 is played.
        r.ctl(op_ctl(P_CONST_PITCH, 5), c.const_pitch);
        r.ctl(op_ctl(P_FREQ_MUL, 5), c.freq_mul);
        r.note_on(1, C5);
        r.render(c.rate);
        // The phase step is truncated: within 0.1% of F / 256.
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], c.rate, c.rate / 2), c.hz, c.hz * 1e-3)
            << c.rate << " " << c.rate_sel << " " << c.const_pitch;
    }
}

TEST(FMX, DefaultEnvelopeLevels) {
    // Volume 16384 (1/2) x sustain level 16384 (1/2) after 100 ms attack and
    // 100 ms decay; 100 ms release after note off, then the voice is free.
    Rig r("FMX");
    lone_carrier(r);
    r.note_on(1, C5);
    r.render(44100 / 2);
    // The attack ends at frame 4410 (100 ms at 44100), so the window spans its top, before the
    // decay has taken much away.
    EXPECT_NEAR(module_test::peak(r.out[0], 4410 - 200, 4410 + 200), 0.5, 0.02);
    EXPECT_NEAR(module_test::peak(r.out[0], 15000), 0.25, 0.01);
    r.note_off(1);
    // out holds only the latest render, so frame 0 is now the moment of the note off.
    r.render(44100 / 2);
    EXPECT_LT(module_test::peak(r.out[0], 4410 + 200), 1e-6);
    EXPECT_EQ(module_test::peak(r.out[0], 8000), 0.0f);
    // Envelope gain 0: silence, and the voice still ends through its release.
    Rig g("FMX");
    lone_carrier(g);
    g.ctl(118, 0);
    g.note_on(1, C5);
    g.render(4410);
    EXPECT_EQ(module_test::peak(g.out[0]), 0.0f);
    EXPECT_EQ(g.note_off(1), 1);
    EXPECT_EQ(g.note_off(7), 1);  // no such voice: nothing changes
}

// Both modules are set up alike and b alone routes operator 1, so a difference between them comes
// from that one controller.
TEST(FMX, RoutingAddsOperatorOneToTheMix) {
    Rig a("FMX"), b("FMX");
    for (Rig* r : {&a, &b}) {
        lone_carrier(*r);
        r->ctl(op_ctl(P_SUSTAIN_LEVEL, 5), 32768);
        r->ctl(op_ctl(P_SUSTAIN_LEVEL, 1), 32768);
        // Parameter 8 is sustain: operator 1 has to hold through the second quarter of a second,
        // where the level is measured.
        r->ctl(op_ctl(8, 1), 1);
        r->ctl(op_ctl(P_FREQ_MUL, 1), 3000);
    }
    b.ctl(out_ctl(1), 1);
    a.note_on(1, C5);
    b.note_on(1, C5);
    a.render(22050);
    b.render(22050);
    const double f = 133808.0 / 256;
    // The plain mix holds only operator 5; with operator 1 routed the third
    // harmonic appears at the same level.
    auto level = [](const std::vector<float>& v, double hz) {
        // Correlates the signal with a cosine and a sine at hz, so the phase of the tone does not
        // matter; 2 * magnitude / 11025 turns the sums back into an amplitude. Starting at frame
        // 11025 skips the 8820 frames of attack and decay.
        double re = 0, im = 0;
        for (size_t i = 11025; i < 22050; i++) {
            re += v[i] * cos(2 * M_PI * hz * i / 44100);
            im += v[i] * sin(2 * M_PI * hz * i / 44100);
        }
        return 2 * sqrt(re * re + im * im) / 11025;
    };
    EXPECT_NEAR(level(a.out[0], f), 0.5, 0.02);
    EXPECT_LT(level(a.out[0], 3 * f), 0.01);
    EXPECT_NEAR(level(b.out[0], 3 * f), 0.5, 0.02);
}

TEST(FMX, CustomWaveformCurveAndChunk) {
    Rig r("FMX");
    float in[100];
    for (int i = 0; i < 100; i++) in[i] = (float)i / 100;
    psynth_event e{};
    e.command = PSYNTH_CMD_WRITE_CURVE;
    // For a curve write this field holds the number of values, not a start position: samples 0 to
    // 99 are set and 100 stays zero.
    e.offset = 100;
    e.curve.data = in;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 100);
    float out[256];
    e.command = PSYNTH_CMD_READ_CURVE;
    // 0 asks for the whole curve of 256 values. It is still 0 for the write of zeros further down,
    // which therefore covers the whole curve.
    e.offset = 0;
    e.curve.data = out;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 256);
    EXPECT_EQ(out[99], 0.99f);
    EXPECT_EQ(out[100], 0.0f);
    psynth_do_command(r.mod, PSYNTH_CMD_BEFORE_SAVE, r.net);
    size_t size = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 0, r.net, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 1024u);
    EXPECT_EQ(memcmp(psynth_get_chunk(r.mod, 0, r.net), out, 1024), 0);
    // All zeros: saved as no chunk.
    float zeros[256] = {};
    // The save above left a chunk behind, so the next save has to remove it, not merely skip
    // writing one.
    e.command = PSYNTH_CMD_WRITE_CURVE;
    e.curve.data = zeros;
    psynth_handle_event(r.mod, &e, r.net);
    psynth_do_command(r.mod, PSYNTH_CMD_BEFORE_SAVE, r.net);
    EXPECT_EQ(psynth_get_chunk(r.mod, 0, r.net), nullptr);
}

TEST(FMX, NoiseSeedIsFixedForTests) {
    std::vector<float> outs[2];
    for (auto& o : outs) {
        psynth_fmx_fix_seed(1, 1234);
        Rig r("FMX");
        lone_carrier(r);
        r.ctl(op_ctl(P_NOISE, 5), 32768);
        r.note_on(1, C5);
        r.render(4410);
        o = r.out[0];
    }
    // The seed is set without naming a module, so it is switched off again for the tests that
    // follow.
    psynth_fmx_fix_seed(0, 0);
    EXPECT_EQ(outs[0], outs[1]);
    // Two silent runs would also compare equal.
    EXPECT_GT(module_test::peak(outs[0]), 0.1f);
}

// A Generator feeds the FMX module, which gets no note of its own, so the recording needs only the
// input. Mode 1 is the single cycle, mode 2 the continuous recording.
TEST(FMX, InputRecordedIntoTheCustomWaveform) {
    for (int mode : {1, 2}) {
        Rig r("FMX");
        psynth_handler h = psynth_find_module_type("Generator", nullptr);
        int g = psynth_add_module(-1, h, nullptr, 0, 0, 0, 0, 125, 6, r.net);
        ASSERT_GT(g, 0);
        psynth_do_command((uint32_t)g, PSYNTH_CMD_SETUP_DONE, r.net);
        psynth_make_link(r.mod, (uint32_t)g, r.net);
        psynth_event e{};
        e.command = PSYNTH_CMD_NOTE_ON;
        e.id = 1;
        // With whole periods in each block, continuous recording could store the same curve again
        // and the check for a change would fail.
        e.note.pitch = C5 + 250;  // not a whole number of periods per block
        e.note.value = 256;
        psynth_handle_event((uint32_t)g, &e, r.net);
        r.ctl(INPUT_CUSTOM, mode);
        auto curve = [&r]() {
            std::vector<float> v(256);
            psynth_event c{};
            c.command = PSYNTH_CMD_READ_CURVE;
            c.curve.data = v.data();
            psynth_handle_event(r.mod, &c, r.net);
            return v;
        };
        r.render(r.net->max_buf_size);
        std::vector<float> first = curve();
        EXPECT_GT(module_test::peak(first), 0.05f) << mode;
        r.render(r.net->max_buf_size * 3);
        // Single cycle keeps its recording; continuous records every block.
        if (mode == 1)
            EXPECT_EQ(curve(), first);
        else
            EXPECT_NE(curve(), first);
    }
}

TEST(FMX, ControllersAtTheirExtremes) {
    const int pitches[] = {INT_MIN, -40000, -1, 0, C5, 30720, INT_MAX};
    for (int ctl = 0; ctl < 119; ctl++) {
        for (int extreme = 0; extreme < 2; extreme++) {
            // Controllers whose number divides by 3 run at 48000, where the default internal rate
            // of 44100 needs resampling.
            Rig r("FMX", ctl % 3 ? 44100 : 48000);
            const psynth_ctl& c = r.m()->ctls[ctl];
            r.ctl(ctl, extreme ? c.max : c.min);
            r.ctl(POLY, 8);
            int id = 0;
            for (int p : pitches) {
                r.note_on(id, p, (id % 3) ? 256 : 65535);
                id++;
            }
            r.render(2000);
            r.send(PSYNTH_CMD_ALL_NOTES_OFF);
            r.render(2000);
            for (int ch = 0; ch < 2; ch++) EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl;
        }
    }
}

}  // namespace
