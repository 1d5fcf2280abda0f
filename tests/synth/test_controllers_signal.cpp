// The controller modules that write a signal: ADSR and LFO. Start and stop
// policies, shapes, modes and hostile controller values.
#include <gtest/gtest.h>

#include "module_test.h"
#include "synth/modules/psynth_modules.h"

namespace {
using module_test::all_finite;
using module_test::peak;
using module_test::Rig;
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new synth_test::Env);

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
    uint32_t src = (uint32_t)psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0,
                                               125, 6, s.net);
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

}  // namespace
