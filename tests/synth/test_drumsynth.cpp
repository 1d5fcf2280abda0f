// The DrumSynth module type: identity and controllers, recipe lengths by
// note, the bass sweep following its breakpoints, fresh snare noise, one
// shot voices, resampling and every controller at its extremes.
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

enum {
    VOLUME,
    PANNING,
    POLY,
    BASS_VOLUME,
    BASS_POWER,
    BASS_TONE,
    BASS_LENGTH,
    HIHAT_VOLUME,
    HIHAT_LENGTH,
    SNARE_VOLUME,
    SNARE_TONE,
    SNARE_LENGTH,
    BASS_PANNING,
    HIHAT_PANNING,
    SNARE_PANNING
};
int pitch_of_key(int key) {
    return 30720 - key * 256;
}

int last_sound(const std::vector<float>& v) {
    for (int i = (int)v.size() - 1; i >= 0; i--)
        if (v[i] != 0.0f) return i;
    return -1;
}

TEST(DrumSynth, IdentityAndControllers) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_drumsynth(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "DrumSynth");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#00CBFF");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR);
    EXPECT_EQ(psynth_get_module_type(2), &psynth_drumsynth);
    Rig r("DrumSynth");
    struct Ctl {
        const char* name;
        int max, def, type, group, normal, offset;
    } want[] = {
        {"Volume", 512, 256, 0, 0, 256, 0},
        {"Panning", 256, 128, 0, 0, 128, -128},
        {"Polyphony", 8, 4, 1, 0, 8, 0},
        {"Bass volume", 512, 200, 0, 1, 256, 0},
        {"Bass power", 256, 256, 0, 1, 256, 0},
        {"Bass tone", 256, 64, 0, 1, 256, 0},
        {"Bass length", 256, 64, 0, 1, 256, 0},
        {"Hihat volume", 512, 256, 0, 2, 256, 0},
        {"Hihat length", 256, 64, 0, 2, 256, 0},
        {"Snare volume", 512, 256, 0, 3, 256, 0},
        {"Snare tone", 256, 128, 0, 3, 256, 0},
        {"Snare length", 256, 64, 0, 3, 256, 0},
        {"Bass panning", 256, 128, 0, 1, 128, -128},
        {"Hihat panning", 256, 128, 0, 2, 128, -128},
        {"Snare panning", 256, 128, 0, 3, 128, -128},
    };
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 15u);
    for (int i = 0; i < 15; i++) {
        const psynth_ctl& c = m->ctls[i];
        EXPECT_STREQ(c.name, want[i].name) << i;
        EXPECT_STREQ(c.label, i == POLY ? "ch." : "") << i;
        EXPECT_EQ(c.max, want[i].max) << i;
        EXPECT_EQ(*c.val, want[i].def) << i;
        EXPECT_EQ(c.type, want[i].type) << i;
        EXPECT_EQ(c.group, want[i].group) << i;
        EXPECT_EQ(c.normal, want[i].normal) << i;
        EXPECT_EQ(c.show_offset, want[i].offset) << i;
    }
}

TEST(DrumSynth, RecipeLengths) {
    // Frames a note sounds (its third segment ends there); difference stages
    // of hi-hats may ring one or two frames longer.
    struct Case {
        int key, bass_length;
        int end, slack;
    } cases[] = {
        {0, 0, 10, 0},                  // C0, shortest bass drum: 0, 8, 9, 10
        {3, 0, 410, 0},                 // D#0: 400 samples longer
        {60, 64, 3000 + 1500 + 10, 0},  // C5: recipe 5
        {63, 64, 4510 + 400, 0},        // D#5
        {30, 64, 1003 / 4 + 8, 2},      // F#2: hi-hat 2 shortened to a quarter
        {28, 64, 1003, 1},              // E2: hi-hat 2 whole, one difference stage
        {46, 64, 3 * 2500 + 3, 0},      // A#3: snare 3
    };
    for (const Case& c : cases) {
        Rig r("DrumSynth");
        r.ctl(BASS_LENGTH, c.bass_length);
        r.note_on(1, pitch_of_key(c.key));
        r.render(8000);
        int last = last_sound(r.out[0]);
        EXPECT_GE(last, c.end - 1 - 30) << c.key;  // fades to zero at the end
        EXPECT_LE(last, c.end - 1 + c.slack) << c.key;
        // One shot: the voice is free afterwards.
        r.render(r.net->max_buf_size);
        EXPECT_EQ(module_test::peak(r.out[0]), 0.0f) << c.key;
    }
}

TEST(DrumSynth, BassSweepFollowsItsBreakpoints) {
    // C5 plays bass recipe 5 with tone 64 (T = 16): the oscillator's speed
    // falls from 450 to 215 over frames 8..3009, then rises to 1337 by 4510.
    Rig r("DrumSynth");
    r.note_on(1, pitch_of_key(60));
    r.render(4600);
    auto hz = [](double c) { return c * 44100 / (2 * M_PI * 32768); };
    auto coef = [](double frame) {
        if (frame < 3009) return 450 + (215 - 450) * (frame - 8) / 3001;
        return 215 + (1337 - 215) * (frame - 3009) / 1501;
    };
    struct Window {
        int from, to;
    } windows[] = {{300, 1700}, {1500, 3000}, {3100, 3900}, {3800, 4400}};
    for (const Window& w : windows) {
        std::vector<float> part(r.out[0].begin() + w.from, r.out[0].begin() + w.to);
        double want = hz(coef((w.from + w.to) / 2.0));
        EXPECT_NEAR(module_test::zero_cross_freq(part, 44100), want, want * 0.04) << w.from;
    }
    // Amplitude full until 3009, then falling linearly to 0 at 4510; level
    // 256 x 200 / 256 and Volume 256: gain 200 x 256 / 2 / 32768. The
    // rotation oscillator's orbit is an ellipse that swings up to ~1.2.
    const double gain = 200.0 * 256 / 2 / 32768;
    const float mid = module_test::peak(r.out[0], 1500, 3000);
    EXPECT_GE(mid, gain * 0.98);
    EXPECT_LE(mid, gain * 1.25);
    const float late = module_test::peak(r.out[0], 4000, 4600);
    EXPECT_NEAR(late / mid, 1 - (4000 - 3009) / 1501.0, 0.1);
}

TEST(DrumSynth, FreshSnareNoiseRepeats) {
    // A#3 and B3 seed their weak noise with 0 and 1 at every note.
    for (int key : {46, 47}) {
        Rig r("DrumSynth");
        r.note_on(1, pitch_of_key(key));
        r.render(8000);
        std::vector<float> first = r.out[0];
        r.note_on(2, pitch_of_key(key));
        r.render(8000);
        EXPECT_EQ(first, r.out[0]) << key;
        EXPECT_GT(module_test::peak(first), 0.01f);
    }
    Rig a("DrumSynth"), b("DrumSynth");
    a.note_on(1, pitch_of_key(46));
    b.note_on(1, pitch_of_key(47));
    a.render(2000);
    b.render(2000);
    EXPECT_NE(a.out[0], b.out[0]);
}

TEST(DrumSynth, OneShotVoices) {
    Rig r("DrumSynth");
    r.note_on(1, pitch_of_key(60));
    r.render(441);
    // Note off changes nothing; a repeated id rings out on its own voice.
    EXPECT_EQ(r.note_off(1), 0);
    r.note_on(1, pitch_of_key(60));
    r.render(441);
    Rig s("DrumSynth");
    s.note_on(1, pitch_of_key(60));
    s.render(882);
    EXPECT_GT(module_test::peak(r.out[0]), module_test::peak(s.out[0], 441) * 1.2f);
    EXPECT_EQ(r.send(PSYNTH_CMD_CLEAN), 1);
    r.render(441);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
}

TEST(DrumSynth, OtherRatesAreResampled) {
    Rig r("DrumSynth", 48000);
    r.note_on(1, pitch_of_key(60));
    r.render(4800);
    std::vector<float> part(r.out[0].begin() + 1500 * 48 / 44, r.out[0].begin() + 3000 * 48 / 44);
    double want = (215 + (450 - 215) * (1 - (2250.0 - 8) / 3001)) * 44100 / (2 * M_PI * 32768);
    EXPECT_NEAR(module_test::zero_cross_freq(part, 48000), want, want * 0.05);
}

TEST(DrumSynth, ControllersAtTheirExtremes) {
    for (int ctl = 0; ctl < 15; ctl++) {
        for (int extreme = 0; extreme < 2; extreme++) {
            Rig r("DrumSynth", ctl % 2 ? 44100 : 32000);
            const psynth_ctl& c = r.m()->ctls[ctl];
            r.ctl(ctl, extreme ? c.max : c.min);
            r.ctl(POLY, 8);
            std::vector<float> all[2];
            for (int key = 0; key < 120; key += 1) {
                r.note_on(key, pitch_of_key(key), key % 3 ? 256 : 65535);
                r.send(PSYNTH_CMD_SET_LOCAL_CTL, key, 0, 0xffff, PANNING);
                r.render(key % 12 == 11 ? 20000 : 50);
                for (int ch = 0; ch < 2; ch++)
                    EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl << " " << key;
            }
            r.note_on(500, INT_MIN);
            r.note_on(501, INT_MAX);
            r.render(100000);
            for (int ch = 0; ch < 2; ch++) EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl;
        }
    }
}

}  // namespace
