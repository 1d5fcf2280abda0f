// Ctl2Note and Velocity2Ctl: the events they send to their linked modules
// for sequences of notes and controller moves, and hostile values; the
// held-note tracking of Pitch2Ctl and Velocity2Ctl.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "ctl_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using ctl_test::Rec;
using ctl_test::Rig;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

TEST(Ctl2Note, Identity) {
    EXPECT_EQ(psynth_get_module_type(34), psynth_ctl2note);
    EXPECT_EQ(psynth_get_module_type(44), psynth_velocity2ctl);
    Rig r("Ctl2Note");
    EXPECT_EQ(r.m()->ctls_num, 10u);
    EXPECT_EQ(r.m()->flags & 0x1820000u, 0x1820000u);
    EXPECT_EQ(r.m()->flags2, 3u);
    Rig v("Velocity2Ctl");
    EXPECT_EQ(v.m()->ctls_num, 5u);
}

TEST(Ctl2Note, PitchMovesStartRetuneAndStop) {
    Rig r("Ctl2Note");
    const int32_t id = (int32_t)(r.mod | 0xFFFD0000u);
    r.ctl(0, 16384);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_ON);
    EXPECT_EQ(ev[0].pitch, 30720 - 60 * 256);
    EXPECT_EQ(ev[0].id, id);
    EXPECT_EQ(ev[0].value, 256);
    EXPECT_EQ(r.val(6), 1);
    r.ctl(0, 32768);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_SET_PITCH);
    EXPECT_EQ(ev[0].pitch, 30720 - 120 * 256);
    // NoteOFF "on min pitch" by default.
    r.ctl(0, 0);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
    EXPECT_EQ(r.val(6), 0);
}

TEST(Ctl2Note, NoteOffModesStateStopAndVelocity) {
    Rig r("Ctl2Note");
    r.ctl(8, 0);  // never stops through Pitch
    r.ctl(0, 100);
    r.ctl(0, 0);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].command, PSYNTH_CMD_SET_PITCH);
    r.ctl(6, 0);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
    // Velocity goes out with no note sounding.
    r.ctl(5, 16384);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_SET_VELOCITY);
    EXPECT_EQ(ev[0].value, 128);
    // Stop while sounding.
    r.ctl(6, 1);
    r.take();
    r.send(PSYNTH_CMD_STOP);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
    EXPECT_EQ(r.val(6), 0);
    // NoteOFF on max pitch.
    r.ctl(8, 2);
    r.ctl(0, 32768);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
}

TEST(Ctl2Note, MutedSendsNothingAndIdsDiffer) {
    Rig a("Ctl2Note");
    uint32_t b = (uint32_t)psynth_add_module(-1, psynth_ctl2note, nullptr, 0, 0, 0, 0, 125, 6, a.net);
    psynth_make_link(a.rec[0], b, a.net);
    a.ctl(0, 1000);
    synth_test::set_ctl(b, 0, 1000, a.net);
    auto ev = a.take();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_NE(ev[0].id, ev[1].id);
    // A muted module is told at each render and releases its note.
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_MODULE_BITS;
    e.module_bits.bits = PSYNTH_MODULE_BIT_MUTE;
    psynth_handle_event(a.mod, &e, a.net);
    ev = a.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
}

TEST(Velocity2Ctl, NotesDriveTheController) {
    Rig r("Velocity2Ctl", 2);
    r.send(PSYNTH_CMD_NOTE_ON, 1, 128);
    EXPECT_TRUE(r.take().empty());  // OUT controller 0: no output
    r.ctl(4, 2);
    r.send(PSYNTH_CMD_NOTE_ON, 2, 128);
    for (int i = 0; i < 2; i++) {
        auto ev = r.take(i);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].command, PSYNTH_CMD_SET_CTL);
        EXPECT_EQ(ev[0].ctl, 1);
        EXPECT_EQ(ev[0].value, 16384);
    }
    // Second note released: the first note's velocity comes back.
    r.send(PSYNTH_CMD_NOTE_ON, 3, 64);
    r.take(1);
    EXPECT_EQ(r.take().back().value, 8192);
    r.send(PSYNTH_CMD_NOTE_OFF, 3);
    r.take(1);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, 16384);
    // An older note released while a newer one is current: nothing.
    r.send(PSYNTH_CMD_NOTE_OFF, 1);
    r.take(1);
    EXPECT_TRUE(r.take().empty());
    // Last note released with "vel.up": OUT max.
    r.ctl(0, 2);
    r.send(PSYNTH_CMD_NOTE_OFF, 2);
    r.take(1);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, 32768);
    EXPECT_EQ(r.send(PSYNTH_CMD_NOTE_OFF, 9), 0);
}

TEST(Velocity2Ctl, RangesOffsetsAndSlots) {
    struct Case {
        int min, max, offset, vel, want;
    } cases[] = {
        {0, 32768, 16384, 128, 16384}, {32768, 0, 16384, 256, 0},      // reversed: louder is smaller
        {32768, 0, 16384, 0, 32768},   {0, 32768, 20000, 256, 32768},  // offset past the top: clamped
        {8192, 16384, 0, 256, 8192},                                   // offset at minimum: clamped low
    };
    for (const Case& c : cases) {
        Rig r("Velocity2Ctl");
        r.ctl(4, 1);
        r.ctl(1, c.min);
        r.ctl(2, c.max);
        r.ctl(3, c.offset);
        r.send(PSYNTH_CMD_NOTE_ON, 1, c.vel);
        auto ev = r.take();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].value, c.want) << c.min << " " << c.max << " " << c.offset;
    }
    // Seventeen held notes: one slot is overwritten, releasing them all
    // ends with the last note-off and no stray slot left.
    Rig r("Velocity2Ctl");
    r.ctl(4, 1);
    r.ctl(0, 1);
    for (int i = 0; i < 17; i++) r.send(PSYNTH_CMD_NOTE_ON, 100 + i, i * 15);
    r.take();
    for (int i = 0; i < 17; i++) r.send(PSYNTH_CMD_NOTE_OFF, 100 + i);
    auto ev = r.take();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().value, 0);  // vel.down at the end
    // Controller values out of range from a file or a script.
    for (int k = 0; k < 5; k++) *r.m()->ctls[k].val = (k & 1) ? -100000 : 100000;
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256);
    r.send(PSYNTH_CMD_ALL_NOTES_OFF);
    r.take();
}

}  // namespace

namespace {

std::vector<Rec> only(const std::vector<Rec>& v, int command) {
    std::vector<Rec> r;
    for (const Rec& e : v)
        if (e.command == command) r.push_back(e);
    return r;
}

TEST(Glide, GlidesBetweenNotesAtTheControlRate) {
    Rig r("Glide");
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720);
    auto ev = r.take(0, 4410);
    ASSERT_EQ(only(ev, PSYNTH_CMD_NOTE_ON).size(), 1u);
    EXPECT_EQ(ev[0].pitch, 30720);  // first note: no glide
    EXPECT_TRUE(only(ev, PSYNTH_CMD_SET_PITCH).empty());
    r.ctl(0, 1639);  // Response 50: 5 % of the way per step
    EXPECT_EQ(r.val(0), 50);
    r.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 30720 - 3072);
    ev = r.take(0, 44100);
    auto on = only(ev, PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].pitch, 30720);  // starts where the last note was
    auto sp = only(ev, PSYNTH_CMD_SET_PITCH);
    ASSERT_GT(sp.size(), 100u);
    EXPECT_LE(sp.size(), 150u);  // at most one per control step
    for (size_t i = 1; i < sp.size(); i++) EXPECT_LT(sp[i].pitch, sp[i - 1].pitch);
    EXPECT_NEAR(sp.back().pitch, 30720 - 3072, 3);
}

TEST(Glide, SetPitchWakesAVoiceWhoseGlideEnded) {
    // After the release glide has ended (state 0) the voice still carries
    // its id: a set-pitch makes it glide again, a set-velocity is passed on.
    Rig r("Glide");
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720);
    r.send(PSYNTH_CMD_NOTE_OFF, 1);
    r.take(0, 44100);
    r.send(PSYNTH_CMD_SET_PITCH, 1, 200, 0, 30720 - 3072);
    auto sp = only(r.take(0, 4410), PSYNTH_CMD_SET_PITCH);
    ASSERT_FALSE(sp.empty());
    EXPECT_LT(sp.back().pitch, 30720 - 1536);
    EXPECT_EQ(sp.back().value, 200);
    r.send(PSYNTH_CMD_SET_VELOCITY, 1, 99);
    auto sv = only(r.take(), PSYNTH_CMD_SET_VELOCITY);
    ASSERT_EQ(sv.size(), 1u);
    EXPECT_EQ(sv[0].value, 99);
}

TEST(Glide, TranspositionTable) {
    struct Case {
        int ctl, value, ctl2, value2, want;
    } cases[] = {
        {4, 600, 5, 100, 30720},          {4, 612, 5, 50, 30720 - 153}, {7, 11, 5, 100, 30720 - 3072},
        {8, 2, 9, 1, 30720 - 3072},       {8, 3, 9, 2, 30720 - 1797},  // a fifth up
        {4, 0, 5, 0, 30720 + 153},                                     // scale 0 acts as 1 %
        {8, 256, 9, 1, 30720 - 8 * 3072},
    };
    for (const Case& c : cases) {
        Rig r("Glide");
        synth_test::set_ctl(r.mod, 0, 32768, r.net);  // Response 1000
        auto set_real = [&](int n, int v) {
            const psynth_ctl& k = r.m()->ctls[n];
            int s = v;
            if (k.type == PSYNTH_CTL_SCALED)
                s = (int)(((int64_t)(v - k.min) * 32768 + (k.max - k.min - 1)) / (k.max - k.min));
            r.ctl(n, s);
            EXPECT_EQ(r.val(n), v);
        };
        set_real(c.ctl, c.value);
        set_real(c.ctl2, c.value2);
        r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720);
        auto on = only(r.take(), PSYNTH_CMD_NOTE_ON);
        ASSERT_EQ(on.size(), 1u);
        EXPECT_NEAR(on[0].pitch, c.want, 1) << c.ctl << "=" << c.value << " " << c.ctl2;
    }
}

TEST(Glide, MonophonicLegatoAndResets) {
    Rig r("Glide");
    r.ctl(3, 0);  // polyphony off
    EXPECT_EQ(r.val(3), 0);
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720);
    r.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 30720 - 1200);
    auto ev = r.take(0, 22050);
    EXPECT_EQ(only(ev, PSYNTH_CMD_NOTE_ON).size(), 1u);
    auto sp = only(ev, PSYNTH_CMD_SET_PITCH);
    ASSERT_FALSE(sp.empty());
    EXPECT_NEAR(sp.back().pitch, 30720 - 1200, 2);
    for (const Rec& e : sp) EXPECT_EQ(e.id, only(ev, PSYNTH_CMD_NOTE_ON)[0].id);
    r.send(PSYNTH_CMD_NOTE_OFF, 2);  // glides back to the held note
    ev = r.take(0, 22050);
    EXPECT_TRUE(only(ev, PSYNTH_CMD_NOTE_OFF).empty());
    sp = only(ev, PSYNTH_CMD_SET_PITCH);
    ASSERT_FALSE(sp.empty());
    EXPECT_NEAR(sp.back().pitch, 30720, 2);
    r.send(PSYNTH_CMD_NOTE_OFF, 1);
    EXPECT_EQ(only(r.take(), PSYNTH_CMD_NOTE_OFF).size(), 1u);
    // Reset returns to off by itself and sends all-notes-off.
    r.send(PSYNTH_CMD_NOTE_ON, 3, 256, 0, 30720);
    r.take();
    r.ctl(6, 1);
    EXPECT_EQ(r.val(6), 0);
    EXPECT_EQ(only(r.take(), PSYNTH_CMD_ALL_NOTES_OFF).size(), 1u);
    EXPECT_EQ(r.send(PSYNTH_CMD_NOTE_OFF, 3), 0);  // voices forgotten
}

// What a controller module sends stays inside the ranges its receivers
// take: note and controller commands only, controller numbers below 255 and
// values on the 0..32768 scale, and the velocities it makes itself within
// 0..256 (Glide and MultiSynth pass the incoming ones on).
void expect_in_range(const std::vector<Rec>& ev, const char* type, int32_t extreme) {
    const bool own_velocity = strcmp(type, "Glide") != 0 && strcmp(type, "MultiSynth") != 0;
    for (const Rec& e : ev) {
        SCOPED_TRACE(::testing::Message() << type << " " << extreme << " command " << e.command);
        EXPECT_GE(e.command, PSYNTH_CMD_NOTE_ON);
        EXPECT_LE(e.command, PSYNTH_CMD_SET_CTL);
        EXPECT_NE(e.command, PSYNTH_CMD_SET_LOCAL_CTL);
        if (e.command == PSYNTH_CMD_SET_CTL) {
            EXPECT_LE(e.ctl, 254);
            // 16 bits on the wire: a negative value wraps to 32768 or more.
            EXPECT_LE(e.value, 32768);
        } else if (own_velocity && e.command != PSYNTH_CMD_ALL_NOTES_OFF) {
            EXPECT_LE(e.value, 256);
        }
    }
}

// Numeric controller values far outside their ranges (a damaged project)
// act as the nearest limit: the module sends what it sends with the values
// clamped, and that stays in range. Switches (0..1, 0..2) keep the same
// value in both runs. value(c, k) gives controller k its value; drive plays
// the events and calls flush() to collect what the recorders got so far.
template <class Drive>
void expect_acts_as_limits(const char* type, int recorders, int32_t extreme, Drive drive,
                           std::function<int32_t(const psynth_ctl&, uint32_t)> value) {
    std::vector<Rec> got[2], want[2];
    for (int pass = 0; pass < 2; pass++) {
        Rig r(type, recorders);
        auto set_all = [&] {
            for (uint32_t k = 0; k < r.m()->ctls_num; k++) {
                const psynth_ctl& c = r.m()->ctls[k];
                const int32_t v = value(c, k);
                *c.val = pass && c.max > 2 ? std::clamp(v, c.min, c.max) : v;
            }
        };
        auto flush = [&] {
            for (int i = 0; i < recorders; i++) {
                auto ev = r.take(i, 1000);
                (pass ? want : got)[i].insert((pass ? want : got)[i].end(), ev.begin(), ev.end());
            }
        };
        drive(r, set_all, flush);
        flush();
        if (pass == 0) {
            EXPECT_TRUE(r.take(0, 44100).empty()) << type << " " << extreme;
        }
    }
    for (int i = 0; i < recorders; i++) {
        expect_in_range(got[i], type, extreme);
        ASSERT_EQ(got[i].size(), want[i].size()) << type << " " << extreme;
        for (size_t j = 0; j < got[i].size(); j++) {
            const Rec &g = got[i][j], &w = want[i][j];
            EXPECT_TRUE(g.command == w.command && g.id == w.id && g.offset == w.offset && g.ctl == w.ctl &&
                        g.value == w.value && g.pitch == w.pitch)
                << type << " " << extreme << " event " << j << ": command " << g.command << " ctl " << g.ctl
                << " value " << g.value << " pitch " << g.pitch << ", clamped: command " << w.command
                << " ctl " << w.ctl << " value " << w.value << " pitch " << w.pitch;
        }
    }
}

TEST(Controllers, HostileValuesStayFinite) {
    // With the switches hostile too, most of a module stays off; with them
    // left as they are, the numeric values reach the notes it sends.
    for (bool switches_too : {true, false}) {
        for (const char* type : {"Glide", "Ctl2Note", "Velocity2Ctl"}) {
            for (int32_t extreme : {INT32_MIN, -1, 0, 1, 32768, INT32_MAX}) {
                SCOPED_TRACE(switches_too ? "switches hostile too" : "switches as they are");
                auto drive = [&](Rig& r, const std::function<void()>& set_all,
                                 const std::function<void()>& flush) {
                    set_all();
                    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720);
                    r.send(PSYNTH_CMD_NOTE_ON, 2, 65535, 0, extreme);
                    r.send(PSYNTH_CMD_SET_PITCH, 2, 65535, 0, extreme);
                    flush();
                    for (uint32_t k = 0; k < r.m()->ctls_num && k < 6; k++) r.ctl((int)k, 32768);
                    set_all();
                    flush();
                    r.send(PSYNTH_CMD_NOTE_OFF, 1);
                    r.send(PSYNTH_CMD_ALL_NOTES_OFF);
                };
                expect_acts_as_limits(type, 1, extreme, drive, [&](const psynth_ctl& c, uint32_t) {
                    return switches_too || c.max > 2 ? extreme : *c.val;
                });
            }
        }
    }
}

TEST(MultiSynth, RoutesTransposesAndShapes) {
    EXPECT_EQ(psynth_get_module_type(40), psynth_multisynth);
    Rig r("MultiSynth", 2);
    psynth_get_module(r.rec[1], r.net)->finetune = 10;
    r.send(PSYNTH_CMD_NOTE_ON, 1, 200, 0, 20000);
    auto a = only(r.take(0), PSYNTH_CMD_NOTE_ON), b = only(r.take(1), PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].pitch, 20000);
    EXPECT_EQ(b[0].pitch, 19990);
    EXPECT_EQ(a[0].value, 200);
    r.ctl(0, 140);  // an octave up
    r.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 20000);
    a = only(r.take(0), PSYNTH_CMD_NOTE_ON);
    r.take(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].pitch, 20000 - 12 * 256);
    // Velocities far above 256 stay inside the velocity curve.
    r.send(PSYNTH_CMD_NOTE_ON, 3, 65535, 0, 20000);
    a = only(r.take(0), PSYNTH_CMD_NOTE_ON);
    r.take(1);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_LE(a[0].value, 256);
}

TEST(MultiSynth, RoundRobinToggleAndHistory) {
    Rig r("MultiSynth", 2);
    r.ctl(114, 1);  // round robin
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 20000);
    r.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 21000);
    EXPECT_EQ(only(r.take(0), PSYNTH_CMD_NOTE_ON).size(), 1u);
    EXPECT_EQ(only(r.take(1), PSYNTH_CMD_NOTE_ON).size(), 1u);
    // A pitch change after release reaches the receiver of the note.
    r.send(PSYNTH_CMD_NOTE_OFF, 2);
    r.take(0);
    r.take(1);
    r.send(PSYNTH_CMD_SET_PITCH, 2, 256, 0, 22000);
    EXPECT_TRUE(r.take(0).empty());
    EXPECT_EQ(only(r.take(1), PSYNTH_CMD_SET_PITCH).size(), 1u);
    // Toggle: the same pitch again releases the note and starts nothing.
    Rig t("MultiSynth");
    t.ctl(123, 1);
    t.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 20000);
    t.take();
    t.send(PSYNTH_CMD_NOTE_OFF, 1);
    EXPECT_TRUE(t.take().empty());
    t.send(PSYNTH_CMD_NOTE_ON, 5, 256, 0, 20000);
    auto ev = t.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].command, PSYNTH_CMD_NOTE_OFF);
}

TEST(MultiSynth, CurvesAndLearning) {
    Rig r("MultiSynth");
    float big[257];
    for (float& v : big) v = 5.0f;
    psynth_event e{};
    e.command = PSYNTH_CMD_WRITE_CURVE;
    e.id = 2;
    e.curve.data = big;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 128);
    e.command = PSYNTH_CMD_READ_CURVE;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 128);
    EXPECT_FLOAT_EQ(big[0], 1.0f);
    e.id = 3;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 0);
    // Learn C and G, then a D plays as C and an A as G.
    Rig l("MultiSynth");
    l.ctl(119, 1);
    l.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720 - 5 * 3072);
    l.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 30720 - 5 * 3072 - 7 * 256);
    EXPECT_TRUE(l.take().empty());
    l.ctl(119, 0);
    l.ctl(120, 1);
    l.send(PSYNTH_CMD_NOTE_ON, 3, 256, 0, 30720 - 4 * 3072 - 2 * 256);
    l.send(PSYNTH_CMD_NOTE_ON, 4, 256, 0, 30720 - 4 * 3072 - 9 * 256);
    auto ev = only(l.take(), PSYNTH_CMD_NOTE_ON);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].pitch, 30720 - 4 * 3072);
    EXPECT_EQ(ev[1].pitch, 30720 - 4 * 3072 - 7 * 256);
}

TEST(MultiSynth, HostileValues) {
    // Every controller at a limit, every option on or off, 70 notes (more
    // than the slots). The random amounts stay 0, so both runs are the same.
    for (int32_t extreme : {INT32_MIN, -1, 32768, INT32_MAX}) {
        auto drive = [](Rig& r, const std::function<void()>& set_all, const std::function<void()>&) {
            set_all();
            for (int k = 111; k <= 126; k++) r.ctl(k, k & 1);
            for (int i = 0; i < 70; i++) r.send(PSYNTH_CMD_NOTE_ON, i, 65535, 0, i * 1000 - 30000);
            r.send(PSYNTH_CMD_SET_PITCH, 3, 65535, 0, INT32_MIN);
            r.send(PSYNTH_CMD_SET_SAMPLE_OFFSET2, 3, 0, 0, 0);
            for (int i = 0; i < 70; i++) r.send(PSYNTH_CMD_NOTE_OFF, i);
        };
        expect_acts_as_limits("MultiSynth", 2, extreme, drive, [&](const psynth_ctl& c, uint32_t k) {
            const bool random = k == 1 || k == 4 || k == 5;
            return random ? (extreme < 0 ? extreme : 0) : extreme;
        });
    }
}

TEST(Pitch2Ctl, PitchAndFrequencyModes) {
    EXPECT_EQ(psynth_get_module_type(41), psynth_pitch2ctl);
    struct Case {
        int first, range, lo, hi, note, want;
    } cases[] = {
        {0, 120, 0, 32768, 0, 0},       {0, 120, 0, 32768, 60, 16384}, {0, 120, 0, 32768, 120, 32768},
        {0, 120, 0, 32768, 127, 32768}, {0, 0, 0, 32768, 1, 32768},    {0, 120, 32768, 0, 60, 16384},
        {0, 120, 32768, 0, 30, 24576},  {60, 12, 0, 32768, 66, 16384},
    };
    for (const Case& c : cases) {
        Rig r("Pitch2Ctl");
        r.ctl(0, 1);
        r.ctl(2, c.first);
        r.ctl(3, c.range);
        *r.m()->ctls[4].val = c.lo;
        *r.m()->ctls[5].val = c.hi;
        r.ctl(6, 1);
        r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720 - c.note * 256);
        auto ev = r.take();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].value, c.want) << c.first << " " << c.range << " " << c.note;
    }
    // Frequency mode: A4 (439 Hz in the table's whole hertz) becomes the
    // position of 439 Hz within the target controller's own range.
    struct Hz {
        int min, max, want;
    } hz[] = {
        {0, 32768, 439},
        {20, 22050, (int)std::ceil((439.0 - 20) * 32768 / (22050 - 20))},
        {0, 1000, (int)std::ceil(439.0 * 32768 / 1000)},
    };
    for (const Hz& c : hz) {
        Rig f("Pitch2Ctl");
        psynth_change_ctl_limits(f.rec[0], 0, c.min, c.max, -1, f.net);
        f.ctl(6, 1);
        f.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720 - 57 * 256);
        auto ev = f.take();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].value, c.want) << c.min << ".." << c.max;
    }
}

TEST(Pitch2Ctl, HeldNotesAndNoteOff) {
    Rig r("Pitch2Ctl");
    r.ctl(0, 1);
    r.ctl(1, 2);
    r.ctl(6, 1);
    r.send(PSYNTH_CMD_NOTE_ON, 1, 256, 0, 30720 - 60 * 256);
    r.send(PSYNTH_CMD_NOTE_ON, 2, 256, 0, 30720 - 90 * 256);
    r.take();
    r.send(PSYNTH_CMD_NOTE_OFF, 2);
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, 16384);
    r.send(PSYNTH_CMD_NOTE_OFF, 1);
    ev = r.take();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].value, 32768);
    for (int i = 0; i < 17; i++) r.send(PSYNTH_CMD_NOTE_ON, i, 256, 0, INT32_MIN + i);
    for (int i = 0; i < 17; i++) r.send(PSYNTH_CMD_SET_PITCH, i, 256, 0, INT32_MAX - i);
    r.ctl(0, 0);
    for (int32_t p : {INT32_MIN, -46084, -15364, -15363, 0, 30720, INT32_MAX})
        r.send(PSYNTH_CMD_NOTE_ON, 99, 256, 0, p);
    r.take();
}

// More notes than the 16 slots, releases out of order, value changes of held
// notes and the note id -1. Per step, the last controller value sent, or -1.
struct HeldStep {
    int command, id, k;  // k: velocity k * 4 or note k
};

std::vector<HeldStep> held_steps() {
    std::vector<HeldStep> s;
    const int on = PSYNTH_CMD_NOTE_ON, off = PSYNTH_CMD_NOTE_OFF, set = -1;
    for (int i = 0; i < 18; i++) s.push_back({on, 100 + i, i + 1});
    s.insert(s.end(), {{set, 101, 40}, {set, 116, 41}, {off, 105, 0}, {off, 110, 0}, {off, 103, 0}});
    for (int i = 0; i < 4; i++) s.push_back({on, 200 + i, 50 + i});
    for (int i = 0; i < 4; i++) s.push_back({off, 200 + i, 0});
    for (int i = 17; i >= 0; i--) s.push_back({off, 100 + i, 0});
    s.insert(s.end(), {{on, 1, 1},
                       {on, 2, 2},
                       {on, -1, 3},
                       {on, 3, 4},
                       {off, 3, 0},
                       {on, 4, 5},
                       {off, 2, 0},
                       {on, 5, 6},
                       {on, -1, 7},
                       {on, 6, 8},
                       {set, -1, 9},
                       {off, 6, 0},
                       {off, -1, 0},
                       {off, 5, 0},
                       {off, 4, 0},
                       {off, 1, 0},
                       {off, -1, 0}});
    return s;
}

std::vector<int> run_held_steps(const char* type) {
    const bool pitch = std::strcmp(type, "Pitch2Ctl") == 0;
    Rig r(type);
    if (pitch) {
        r.ctl(0, 1);  // position within the note range
        r.ctl(1, 2);
        r.ctl(6, 1);
    } else {
        r.ctl(0, 2);
        r.ctl(4, 1);
    }
    std::vector<int> out;
    for (const HeldStep& s : held_steps()) {
        const int command = s.command >= 0 ? s.command
                            : pitch        ? PSYNTH_CMD_SET_PITCH
                                           : PSYNTH_CMD_SET_VELOCITY;
        r.send(command, s.id, pitch ? 256 : s.k * 4, 0, pitch ? 30720 - s.k * 256 : 0);
        auto ev = r.take();
        out.push_back(ev.empty() ? -1 : ev.back().value);
    }
    return out;
}

// The two modules look for a free slot differently (Pitch2Ctl: a slot whose
// id is -1, all 16 tried; Velocity2Ctl: a slot not held, 15 tried), which
// shows once every slot is held or a note has the id -1.
TEST(HeldNotes, MoreNotesThanSlots) {
    const std::vector<int> pitch2ctl = {273,  546,   819,   1092,  1365,  1638, 1911, 2184, 2457, 2730,  3003,
                                        3276, 3549,  3822,  4096,  4369,  4642, 4915, -1,   -1,   -1,    -1,
                                        -1,   13653, 13926, 14199, 14472, -1,   -1,   -1,   4915, 4096,  -1,
                                        -1,   3822,  3549,  3276,  2730,  -1,   2457, 2184, 1911, 1365,  -1,
                                        819,  -1,    10922, 273,   32768, 273,  546,  819,  1092, 546,   1365,
                                        -1,   1638,  1911,  2184,  -1,    1638, -1,   1365, 273,  32768, -1};
    const std::vector<int> velocity2ctl = {
        512,  1024, 1536, 2048,  2560,  3072, 3584,  4096, 4608,  5120,  5632,  6144,  6656,  7168,
        7680, 8192, 8704, 9216,  -1,    -1,   -1,    -1,   -1,    25600, 26112, 26624, 27136, -1,
        -1,   -1,   9216, 20992, 8192,  6656, -1,    -1,   6144,  4608,  -1,    -1,    4096,  3584,
        2560, -1,   1536, -1,    20480, 512,  32768, 512,  1024,  1536,  2048,  1536,  2560,  -1,
        3072, 3584, 4096, -1,    4608,  3072, 2560,  512,  32768, -1};
    EXPECT_EQ(run_held_steps("Pitch2Ctl"), pitch2ctl);
    EXPECT_EQ(run_held_steps("Velocity2Ctl"), velocity2ctl);
}

}  // namespace
