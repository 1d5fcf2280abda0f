// The Kicker module type: identity and controllers, the first frames of a
// note, release length with and without acceleration (new and old project
// arithmetic), boost, the falling pitch, voice commands and every
// controller at its extremes.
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

enum { VOLUME, WAVEFORM, PANNING, ATTACK, RELEASE, BOOST, ACCEL, POLY, NO_CLICK };
const int C3 = 30720 - 36 * 256;

// Index of the last frame with sound, -1 for none.
int last_sound(const std::vector<float>& v) {
    for (int i = (int)v.size() - 1; i >= 0; i--)
        if (v[i] != 0.0f) return i;
    return -1;
}

TEST(Kicker, IdentityAndControllers) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_kicker(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "Kicker");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#009BFF");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_INFO),
                 "Bass drum synthesizer.\nLocal controllers: Waveform, Panning");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 0);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR);
    EXPECT_EQ(psynth_get_module_type(7), &psynth_kicker);

    Rig r("Kicker");
    struct Ctl {
        const char *name, *label;
        int min, max, def, type, group, normal, offset;
    } want[] = {
        {"Volume", "", 0, 256, 256, 0, 0, 256, 0},
        {"Waveform", "triangle;square;sin", 0, 2, 2, 1, 0, 2, 0},
        {"Panning", "", 0, 256, 128, 0, 0, 128, -128},
        {"Attack", "sec/256", 0, 512, 0, 0, 1, 512, 0},
        {"Release", "sec/256", 0, 512, 32, 0, 1, 512, 0},
        {"Boost", "", 0, 1024, 0, 0, 1, 1024, 0},
        {"Acceleration", "", 0, 1024, 256, 0, 1, 256, 0},
        {"Polyphony", "ch.", 1, 4, 1, 1, 2, 4, 0},
        {"No click", "off;on", 0, 1, 0, 1, 2, 1, 0},
    };
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 9u);
    for (int i = 0; i < 9; i++) {
        const psynth_ctl& c = m->ctls[i];
        const Ctl& w = want[i];
        EXPECT_STREQ(c.name, w.name) << i;
        EXPECT_STREQ(c.label, w.label) << i;
        EXPECT_EQ(c.min, w.min) << i;
        EXPECT_EQ(c.max, w.max) << i;
        EXPECT_EQ(*c.val, w.def) << i;
        EXPECT_EQ(c.type, w.type) << i;
        EXPECT_EQ(c.group, w.group) << i;
        EXPECT_EQ(c.normal, w.normal) << i;
        EXPECT_EQ(c.show_offset, w.offset) << i;
    }
}

TEST(Kicker, NoteStartsSilentThenFullAtThePeak) {
    Rig r("Kicker");
    r.note_on(1, C3);
    r.render(100);
    EXPECT_EQ(r.out[0][0], 0.0f);
    // Level full from the second frame; the phase has not moved yet, and the
    // sine starts at its peak.
    EXPECT_FLOAT_EQ(r.out[0][1], 1.0f);
    EXPECT_FLOAT_EQ(r.out[1][1], 1.0f);
    // No click: the same frame is a zero crossing.
    Rig q("Kicker");
    q.ctl(NO_CLICK, 1);
    q.note_on(1, C3);
    q.render(100);
    EXPECT_NEAR(q.out[0][1], 0.0f, 1e-6);
    EXPECT_GT(module_test::peak(q.out[0]), 0.5f);
}

TEST(Kicker, ReleaseLength) {
    // Release 32 at 44100 Hz: 5512 frames (5120 in old projects) from full to
    // zero, double speed above the acceleration threshold.
    struct Case {
        uint32_t version;
        int accel;
        int last;  // last frame with sound, within 2
    } cases[] = {
        {PSYNTH_BASE_VERSION, 0, 5512},
        {0x01090500u, 0, 5120},
        // 2^28 / (2 * 194800) = 689 fast frames, then 3/4 of full at 194800.
        {PSYNTH_BASE_VERSION, 256, 1 + 689 + 4134},
        // Double speed all the way.
        {PSYNTH_BASE_VERSION, 1024, 2756},
    };
    for (const Case& c : cases) {
        Rig r("Kicker", 44100, c.version);
        r.ctl(ACCEL, c.accel);
        r.ctl(WAVEFORM, 1);  // the square shows the envelope at every frame
        r.note_on(1, C3);
        r.render(6000);
        EXPECT_NEAR(last_sound(r.out[0]), c.last, 2) << c.version << " " << c.accel;
        // The voice is free again: the next block is not written.
        r.render(r.net->max_buf_size);
        EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
    }
}

TEST(Kicker, LinearReleaseAndBoost) {
    // Square at full volume: |sample| = 0.99997 * min(boost + L>>14, L>>11, 1).
    Rig r("Kicker");
    r.ctl(WAVEFORM, 1);
    r.ctl(ACCEL, 0);
    r.note_on(1, C3);
    r.render(5600);
    const double sq = 0.999969482421875;
    for (int i : {1000, 2756, 4000})
        EXPECT_NEAR(std::fabs(r.out[0][i]), sq * sq * (1.0 - (i - 1) / 5512.0), 2e-3) << i;
    Rig b("Kicker");
    b.ctl(WAVEFORM, 1);
    b.ctl(ACCEL, 0);
    b.ctl(BOOST, 1024);
    b.note_on(1, C3);
    b.render(5600);
    // Full until the level falls below 1/8, then 8 x level.
    EXPECT_NEAR(std::fabs(b.out[0][4000]), sq * sq, 1e-4);
    EXPECT_NEAR(std::fabs(b.out[0][5100]), sq * sq * 8 * (1.0 - 5099 / 5512.0), 3e-3);
}

TEST(Kicker, PitchFallsWithTheLevel) {
    Rig r("Kicker");
    r.ctl(ACCEL, 0);
    r.ctl(RELEASE, 256);  // one second
    r.note_on(1, C3);
    r.render(44100);
    std::vector<float> early(r.out[0].begin() + 2, r.out[0].begin() + 4412);
    std::vector<float> mid(r.out[0].begin() + 22050 - 2205, r.out[0].begin() + 22050 + 2205);
    // At full level F / 32 Hz; F of C3 is 535232 >> 7 = 4181.
    const double full = (double)((((uint64_t)4181 << 16) / 44100) & ~3ull) * 44100 / 2097152;
    EXPECT_NEAR(module_test::zero_cross_freq(early, 44100), full * 0.95, full * 0.03);
    EXPECT_NEAR(module_test::zero_cross_freq(mid, 44100), full * 0.5, full * 0.03);
}

TEST(Kicker, VoiceCommands) {
    Rig r("Kicker");
    // Idle: note off and local controllers are not for a voice.
    EXPECT_EQ(r.note_off(1), 0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 2, WAVEFORM), 0);
    r.ctl(POLY, 2);
    r.ctl(ATTACK, 256);
    r.note_on(1, C3);
    r.note_on(2, C3);
    r.render(441);
    // A note off cuts the attack short: the release starts from there.
    EXPECT_EQ(r.note_off(1), 1);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 2, 0, 0, WAVEFORM), 1);
    EXPECT_EQ(r.ctl_value(WAVEFORM), 2);
    // No voice with that id: the net sets the module's controller instead.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 9, 0, 0, WAVEFORM), 0);
    EXPECT_EQ(r.ctl_value(WAVEFORM), 0);
    r.render(44100);
    EXPECT_GT(module_test::peak(r.out[0], 40000), 0.0f);  // voice 2 still attacking
    EXPECT_EQ(r.send(PSYNTH_CMD_CLEAN), 1);
    r.render(441);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
}

TEST(Kicker, ControllersAtTheirExtremes) {
    const int pitches[] = {INT_MIN, -40000, -1, 0, C3, 30720, INT_MAX};
    for (int rate : {44100, 8000}) {
        for (int ctl = 0; ctl < 9; ctl++) {
            for (int extreme = 0; extreme < 2; extreme++) {
                Rig r("Kicker", rate);
                const psynth_ctl& c = r.m()->ctls[ctl];
                r.ctl(ctl, extreme ? c.max : c.min);
                r.ctl(POLY, 4);
                int id = 0;
                for (int p : pitches) {
                    r.note_on(id, p, (id % 3) ? 256 : 65535);
                    id++;
                }
                r.send(PSYNTH_CMD_SET_LOCAL_CTL, 5, 0, 0xffff, WAVEFORM);
                r.send(PSYNTH_CMD_SET_LOCAL_CTL, 6, 0, 0xffff, PANNING);
                r.render(rate / 4);
                r.send(PSYNTH_CMD_ALL_NOTES_OFF);
                r.render(rate * 5);
                for (int ch = 0; ch < 2; ch++) {
                    EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl << " " << extreme;
                    EXPECT_EQ(module_test::peak(r.out[ch], (size_t)rate * 4), 0.0f) << ctl;
                }
            }
        }
    }
}

}  // namespace
