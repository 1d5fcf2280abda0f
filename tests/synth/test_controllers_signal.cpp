// The controller modules that write a signal: ADSR and LFO. Start and stop
// policies, shapes, modes and hostile controller values.
#include <gtest/gtest.h>

#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using module_test::all_finite;
using module_test::peak;
using module_test::Rig;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

bool running(Rig& r) {
    r.render(256);
    return peak(r.out[0]) > 0.001f;
}

TEST(Adsr, FirstNoteStartsLastNoteStops) {
    Rig r("ADSR");
    EXPECT_EQ(psynth_get_module_type(33), psynth_adsr);
    EXPECT_EQ(r.m()->output_channels, 1);
    r.render(256);
    EXPECT_EQ(peak(r.out[0]), 0.0f);
    r.note_on(1, 30720);
    r.render(44100 / 10 * 3);  // attack and decay, then sustain
    EXPECT_NEAR(r.out[0][4410], 1.0f, 0.02f);
    EXPECT_NEAR(r.out[0].back(), 0.5f, 0.01f);
    r.note_on(2, 30720);  // second note: no restart
    r.render(64);
    EXPECT_NEAR(r.out[0][0], 0.5f, 0.01f);
    r.note_off(9);  // never held: no stop
    r.note_off(1);
    r.render(44100 / 5);
    EXPECT_NEAR(r.out[0].back(), 0.5f, 0.01f);
    r.note_off(2);
    r.render(44100 / 5);
    EXPECT_FALSE(running(r));
    EXPECT_EQ(r.ctl_value(10), 0);
}

TEST(Adsr, PoliciesTable) {
    struct Case {
        int on, off;
        bool after_second_off;  // sounding after the second of three notes is released
    } cases[] = {{1, 1, true}, {2, 2, false}, {1, 0, true}, {0, 1, false}};
    for (const Case& c : cases) {
        Rig r("ADSR");
        r.ctl(11, c.on);
        r.ctl(12, c.off);
        r.note_on(1, 0);
        r.note_on(2, 0);
        r.note_on(3, 0);
        r.render(4410);
        r.note_off(2);
        r.render(44100 / 2);
        EXPECT_EQ(running(r), c.after_second_off) << c.on << " " << c.off;
    }
    // Seventeen notes: the last is not counted, so sixteen releases stop it.
    Rig r("ADSR");
    for (int i = 0; i < 17; i++) r.note_on(i, 0);
    for (int i = 0; i < 16; i++) r.note_off(i);
    r.render(44100 / 2);
    EXPECT_FALSE(running(r));
    // All notes off under "do nothing" keeps the list.
    r.ctl(12, 0);
    r.note_on(1, 0);
    r.send(PSYNTH_CMD_ALL_NOTES_OFF);
    r.render(44100 / 2);
    EXPECT_TRUE(running(r));
}

TEST(Adsr, StateModesAndRepeat) {
    Rig r("ADSR");
    r.ctl(10, 1);
    EXPECT_TRUE(running(r));
    r.ctl(10, 0);
    r.render(44100 / 2);
    EXPECT_FALSE(running(r));
    // Stereo amplitude modulation of a constant input.
    Rig s("ADSR");
    s.ctl(13, 2);
    s.ctl(1, 0);  // attack 0
    uint32_t src =
        (uint32_t)psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0, 125, 6, s.net);
    synth_test::set_ctl(src, synth_test::CTL_LEVEL, 16384, s.net);
    psynth_make_link(s.mod, src, s.net);
    s.render(64);
    EXPECT_EQ(peak(s.out[0]), 0.0f);  // idle: nothing passes
    s.ctl(10, 1);
    s.render(64);  // the channel switch waits for a running envelope
    EXPECT_EQ(s.m()->output_channels, 2);
    s.render(64);
    EXPECT_NEAR(s.out[1][10], 0.5f, 0.01f);
    EXPECT_NEAR(s.out[0][10], 0.5f, 0.01f);
    // Repeat: the envelope falls and rises again while held.
    Rig p("ADSR");
    p.ctl(8, 2);
    p.ctl(1, 0);
    p.ctl(2, 0);
    p.note_on(1, 0);
    p.render(44100 / 2);
    int rises = 0;
    for (size_t i = 1; i < p.out[0].size(); i++)
        if (p.out[0][i] > p.out[0][i - 1] + 0.2f) rises++;
    EXPECT_GE(rises, 2);
}

TEST(Adsr, SilentEnvelopeIsReportedInEveryMode) {
    // Volume 0 without smoothing: the envelope renders silence (2), and so
    // does the module, also while it multiplies its input.
    for (int mode : {0, 1, 2}) {
        Rig r("ADSR");
        r.ctl(13, mode);
        r.ctl(14, 0);
        r.ctl(0, 0);
        r.ctl(10, 1);
        r.render(256);
        r.render(256);
        EXPECT_EQ(peak(r.out[0]), 0.0f) << mode;
        EXPECT_GE(r.m()->out_silent_until[0], r.net->buf_size) << "mode " << mode;
    }
}

TEST(Lfo, DefaultSwingAndGenerator) {
    Rig r("LFO");
    EXPECT_EQ(psynth_get_module_type(23), psynth_lfo);
    r.render(1024);
    EXPECT_EQ(peak(r.out[0]), 0.0f);  // no input, generator off
    r.ctl(9, 1);
    r.note_on(1, 0);  // back to the period start
    r.render(11025);  // one period at 4 Hz
    ASSERT_EQ(r.out[0].size(), 11025u);
    EXPECT_NEAR(r.out[0][0], 0.0f, 0.01f);
    EXPECT_NEAR(r.out[0][11025 / 2], 1.0f, 0.01f);
    EXPECT_NEAR(r.out[0][11025 / 4], 0.5f, 0.02f);
}

TEST(Lfo, LowQualitySineIsTheSharedTable) {
    // At full amplitude each low-quality sample is (65536 - entry) / 65536
    // of the engine's shared unsigned 512-entry sine table; one period at
    // 4 Hz passes every entry.
    const uint16_t* table = (const uint16_t*)psynth_get_sine_table(2, 0, 9, 65535);
    ASSERT_NE(table, nullptr);
    Rig r("LFO");
    r.ctl(9, 1);
    r.note_on(1, 0);
    r.render(11025);
    const uint64_t inc = (256ull << 36) / 44100;
    int entries_seen[512] = {};
    for (int i = 0; i < 11025; i++) {
        const int k = (int)((((uint64_t)i * inc + (1ull << 40)) >> 33) & 511);
        entries_seen[k]++;
        ASSERT_EQ(r.out[0][i], (float)(65536 - table[k]) / 65536.0f) << "frame " << i << " entry " << k;
    }
    for (int k = 0; k < 512; k++) EXPECT_GT(entries_seen[k], 0) << k;
}

TEST(Lfo, AmplitudeZeroIsUnityForEveryWaveform) {
    for (int wave = 0; wave < 8; wave++) {
        Rig r("LFO");
        r.ctl(9, 1);
        r.ctl(4, wave);
        r.ctl(2, 0);
        r.render(4096);
        for (int ch = 0; ch < 2; ch++) {
            float lo = 2, hi = -2;
            for (float v : r.out[ch]) lo = std::min(lo, v), hi = std::max(hi, v);
            EXPECT_NEAR(lo, 1.0f, 1e-4f) << "wave " << wave;
            EXPECT_NEAR(hi, 1.0f, 1e-4f) << "wave " << wave;
        }
    }
}

TEST(Lfo, PanningShiftsTheRightChannel) {
    struct Case {
        int wave;
        int shift;  // frames the right channel is ahead, -1 for inverted
    } cases[] = {{0, 11025 / 4}, {2, 11025 / 2}, {6, 11025 / 2}, {3, -1}, {4, -1}};
    for (const Case& c : cases) {
        Rig r("LFO");
        r.ctl(9, 1);
        r.ctl(1, 1);
        r.ctl(11, 0);
        r.ctl(4, c.wave);
        r.render(11025 * 2);
        for (int i = 100; i < 11025; i += 997) {
            if (c.shift >= 0)
                EXPECT_NEAR(r.out[1][i], r.out[0][i + c.shift], 0.01f) << c.wave << " " << i;
            else
                EXPECT_NEAR(r.out[1][i], 1.0f - r.out[0][i], 0.01f) << c.wave << " " << i;
        }
    }
}

TEST(Lfo, SetPhaseOutsideItsRangeActsAsItsLimit) {
    // "Set phase" (controller 5) written straight into the module, as a
    // project or an old module may leave it: notes and cleans start from
    // the nearest end of 0..256.
    enum { GENERATOR = 9, SET_PHASE = 5 };
    for (int32_t v : {257, 300000, INT32_MAX, -5, INT32_MIN}) {
        SCOPED_TRACE(v);
        Rig got("LFO"), want("LFO");
        got.ctl(GENERATOR, 1);
        want.ctl(GENERATOR, 1);
        want.ctl(SET_PHASE, v > 0 ? 256 : 0);
        *got.m()->ctls[SET_PHASE].val = v;
        for (int cmd : {PSYNTH_CMD_NOTE_ON, PSYNTH_CMD_CLEAN}) {
            got.send(cmd, 1);
            want.send(cmd, 1);
            got.render(1000);
            want.render(1000);
            EXPECT_EQ(got.out[0], want.out[0]) << cmd;
        }
    }
}

TEST(Controllers, SignalModulesAtExtremesStayFinite) {
    for (const char* type : {"ADSR", "LFO"}) {
        for (int32_t extreme : {INT32_MIN, -1, 0, 1, 32768, INT32_MAX}) {
            Rig r(type);
            for (uint32_t k = 0; k < r.m()->ctls_num; k++) r.ctl((int)k, *r.m()->ctls[k].val);
            r.note_on(1, 0);
            for (uint32_t k = 0; k < r.m()->ctls_num; k++) *r.m()->ctls[k].val = extreme;
            psynth_event t{};
            t.command = PSYNTH_CMD_TEMPO;
            t.tempo.param = extreme;
            t.tempo.speed = 255;
            psynth_handle_event(r.mod, &t, r.net);
            r.send(PSYNTH_CMD_SET_CTL, 0, 0, 32768, 3);
            r.render(2048);
            EXPECT_TRUE(all_finite(r.out[0])) << type << " " << extreme;
            EXPECT_TRUE(all_finite(r.out[1])) << type << " " << extreme;
            r.note_off(1);
            r.render(512);
        }
    }
}

}  // namespace
