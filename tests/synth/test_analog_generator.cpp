// The Analog generator module type: identity and controllers, pitch and
// level of a note, envelope timing, the pitch-dependent level, the declick
// of a retriggered voice, the option block, oscillator 2, filter slopes,
// resampling at other net rates, curve and chunks, older projects, and
// every controller at its extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include <algorithm>
#include <string>

#include "base/sfs.h"
#include "base/sprofile.h"
#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

enum {
    VOLUME,
    WAVEFORM,
    PANNING,
    ATTACK,
    RELEASE,
    SUSTAIN,
    EXP_ENV,
    DUTY,
    OSC2,
    FILTER,
    FFREQ,
    FRES,
    FEXP,
    FATTACK,
    FRELEASE,
    FENV,
    POLY,
    MODE,
    NOISE,
    OSC2_VOLUME,
    OSC2_MODE,
    OSC2_PHASE
};
enum { HQ, HQ_MONO, LQ, LQ_MONO };
const int C5 = 15360;
const double kC5Hz = 24856.0 * 44100 / 2097152;  // step 24856 over a 2^21 period

// A rig with the given mode and volume, envelope linear and instant.
struct Ag : Rig {
    Ag(int mode = HQ, int rate = 44100, uint32_t version = PSYNTH_BASE_VERSION)
        : Rig("Analog generator", rate, version) {
        ctl(MODE, mode);
        ctl(EXP_ENV, 0);
    }
    void option(int n, int on) { send(PSYNTH_CMD_SET_CTL, 0, 0, on, n); }
};

TEST(AnalogGenerator, IdentityAndControllers) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_analog_generator(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "Analog generator");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#AEFF00");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_INFO),
                 "Virtual Analog Generator.\nSounds better at a sample rate of 44100Hz\nLocal "
                 "controllers: Volume, Waveform, Panning, Duty cycle, Filter type, Filter freq, "
                 "Filter resonance");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 0);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS2), 0);
    EXPECT_EQ(psynth_get_module_type(1), &psynth_analog_generator);
    EXPECT_EQ(psynth_find_module_type("Analog generator", nullptr), &psynth_analog_generator);

    Rig r("Analog generator");
    struct Ctl {
        const char *name, *label;
        int min, max, def, type, group, normal, offset, attr;
    } want[] = {
        {"Volume", "", 0, 256, 80, 0, 0, 256, 0, 0},
        {"Waveform",
         "triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;drawn spline;noise spline "
         "(sampler);white noise;pink noise;red noise;blue noise;violet noise;grey noise;harmonics",
         0, 16, 0, 1, 0, 16, 0, 0},
        {"Panning", "", 0, 256, 128, 0, 0, 128, -128, 0},
        {"Attack", "", 0, 256, 0, 0, 1, 256, 0, 0},
        {"Release", "", 0, 256, 0, 0, 1, 256, 0, 0},
        {"Sustain", "off;on", 0, 1, 1, 1, 1, 1, 0, 0},
        {"Exponential envelope", "off;on", 0, 1, 1, 1, 1, 1, 0, 0},
        {"Duty cycle", "", 0, 1024, 512, 0, 0, 512, 0, 0},
        {"Osc2", "semitone/64", 0, 2000, 1000, 0, 0, 1000, -1000, 0},
        {"Filter", "off;LP 12dB;HP 12dB;BP 12dB;BR 12dB;LP 24dB;HP 24dB;BP 24dB;BR 24dB", 0, 8, 0, 1, 2, 0, 0,
         0},
        {"F.freq", "Hz", 0, 14000, 14000, 0, 2, 14000, 0, 2},
        {"F.resonance", "", 0, 1530, 0, 0, 2, 1530, 0, 0},
        {"F.exponential freq", "off;on", 0, 1, 1, 1, 2, 1, 0, 0},
        {"F.attack", "", 0, 256, 0, 0, 2, 256, 0, 0},
        {"F.release", "", 0, 256, 0, 0, 2, 256, 0, 0},
        {"F.envelope", "off;sustainOFF;sustainON", 0, 2, 0, 1, 2, 2, 0, 0},
        {"Polyphony", "ch.", 1, 32, 16, 1, 3, 32, 0, 0},
        {"Mode", "HQ;HQmono;LQ;LQmono", 0, 3, 1, 1, 3, 3, 0, 0},
        {"Noise", "", 0, 256, 0, 0, 3, 256, 0, 0},
        {"Osc2 volume", "", 0, 32768, 32768, 0, 0, 32768, 0, 0},
        {"Osc2 mode", "add;sub;mul;min;max;bitwise AND;bitwise XOR;min abs;max abs", 0, 8, 0, 1, 0, 8, 0, 0},
        {"Osc2 phase", "", 0, 32768, 0, 0, 0, 32768, 0, 0},
    };
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 22u);
    for (int i = 0; i < 22; i++) {
        const psynth_ctl& c = m->ctls[i];
        const Ctl& w = want[i];
        EXPECT_STREQ(c.name, w.name) << i;
        EXPECT_STREQ(c.label, w.label) << i;
        EXPECT_EQ(c.min, w.min) << i;
        EXPECT_EQ(c.max, w.max) << i;
        EXPECT_EQ(c.def, w.def) << i;
        EXPECT_EQ(*c.val, w.def) << i;
        EXPECT_EQ(c.type, w.type) << i;
        EXPECT_EQ(c.group, w.group) << i;
        EXPECT_EQ(c.normal, w.normal) << i;
        EXPECT_EQ(c.show_offset, w.offset) << i;
        EXPECT_EQ(c.attr, w.attr) << i;
    }
}

TEST(AnalogGenerator, SineAtC5) {
    Ag r(HQ_MONO);
    r.ctl(WAVEFORM, 5);
    r.note_on(1, C5);
    r.render(44100);
    EXPECT_EQ(r.m()->output_channels, 1);
    EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 1000), kC5Hz, 0.01);
    // Volume 80 at velocity 256: 256 * 80 / 2 / 32768.
    EXPECT_NEAR(module_test::peak(r.out[0], 1000), 0.3125, 1e-4);
    // LQ reads the half-sine table: the same pitch, a coarser shape.
    Ag q(LQ);
    q.ctl(WAVEFORM, 5);
    q.note_on(1, C5);
    q.render(44100);
    EXPECT_NEAR(module_test::zero_cross_freq(q.out[0], 44100, 1000), kC5Hz, 0.01);
    EXPECT_NEAR(module_test::peak(q.out[0], 1000), 0.3125 * 255 / 256, 1e-4);
    EXPECT_NEAR(module_test::peak(q.out[1], 1000), 0.3125 * 255 / 256, 1e-4);
}

TEST(AnalogGenerator, EnvelopeTiming) {
    // LQ square at duty 512: |sample| = 0.3125 * (level >> 10) / 32768.
    auto level_at = [](int attack, int frame) {
        int sa = attack < 64 ? 704 - 8 * attack : 256 - attack;
        int64_t level = std::min<int64_t>((int64_t)(sa * sa + 32) * frame, 0x2000000);
        return 0.3125f * (float)(level >> 10) / 32768.0f;
    };
    Ag r(LQ);
    r.ctl(WAVEFORM, 2);
    r.note_on(1, C5);
    r.render(100);
    // Attack 0 still rises: 495648 per frame, full after 68 frames.
    for (int i : {0, 1, 10, 67, 68, 99}) EXPECT_NEAR(std::fabs(r.out[0][i]), level_at(0, i), 1e-6) << i;
    EXPECT_LT(std::fabs(r.out[0][67]), 0.3125f);

    Ag s(LQ);
    s.ctl(WAVEFORM, 2);
    s.ctl(ATTACK, 256);  // 32 per frame: 1048576 frames to the top
    s.note_on(1, C5);
    s.render(70000);
    for (int i : {1000, 32768, 65536, 69999})
        EXPECT_NEAR(std::fabs(s.out[0][i]), level_at(256, i), 1e-6) << i;

    // Option 114 (true zero): attack 0 is instant, release 0 ends at once.
    Ag t(LQ);
    t.ctl(WAVEFORM, 2);
    t.option(114, 1);
    t.note_on(1, C5);
    t.render(100);
    EXPECT_NEAR(std::fabs(t.out[0][0]), 0.3125f, 1e-6);
    t.note_off(1);
    t.render(100);
    EXPECT_EQ(module_test::peak(t.out[0]), 0.0f);

    // Release: sustain on holds until note off, then falls by sr^2 + 32.
    Ag u(LQ);
    u.ctl(WAVEFORM, 2);
    u.ctl(RELEASE, 128);  // 128^2 + 32 per frame: 2044 frames from the top
    u.note_on(1, C5);
    u.render(1000);
    u.note_off(1);
    u.render(3000);
    EXPECT_NEAR(std::fabs(u.out[0][0]), 0.3125f, 1e-6);
    EXPECT_NEAR(std::fabs(u.out[0][1000]), 0.3125f * (float)((0x2000000 - 16416 * 1000) >> 10) / 32768, 1e-6);
    EXPECT_EQ(module_test::peak(u.out[0], 2045), 0.0f);
    u.render(882);
    EXPECT_EQ(u.m()->out_silent_until[0], u.net->buf_size);
}

TEST(AnalogGenerator, LevelFallsForHighNotes) {
    // Pitch 1700 and below: silence; 5850 half the level; 10000 and up full.
    struct Case {
        int pitch;
        float level;
    } cases[] = {{1700, 0}, {0, 0}, {-5000, 0}, {5850, 0.15625f}, {10000, 0.3125f}, {20000, 0.3125f}};
    for (auto c : cases) {
        Ag r(LQ);
        r.ctl(WAVEFORM, 2);
        r.option(114, 1);
        r.note_on(1, c.pitch);
        r.render(4000);
        EXPECT_NEAR(module_test::peak(r.out[0]), c.level, 1e-6) << c.pitch;
    }
}

TEST(AnalogGenerator, RetriggerFadesTheOldSound) {
    // A slow attack restarts at silence; the old sound fades over 32 frames.
    Ag r(LQ);
    r.ctl(WAVEFORM, 2);
    r.ctl(POLY, 1);
    r.note_on(1, C5);
    r.render(2000);
    r.ctl(ATTACK, 256);
    float last = r.out[0].back();
    ASSERT_GT(std::fabs(last), 0.05f);
    r.note_on(2, C5 + 100);  // the only voice is retriggered
    r.render(64);
    EXPECT_NEAR(r.out[0][0], last, 2e-3);
    EXPECT_NEAR(r.out[0][16], last / 2, 2e-3);
    EXPECT_LT(std::fabs(r.out[0][40]), 1e-3);
}

TEST(AnalogGenerator, Options) {
    // A module without chunk 1 gets a zeroed one at set-up: every option off.
    Ag r(LQ);
    size_t size = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 1, r.net, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 15u);
    const uint8_t* o = (const uint8_t*)psynth_get_chunk(r.mod, 1, r.net);
    for (int i = 0; i < 15; i++) EXPECT_EQ(o[i], 0) << i;
    // Option controllers are not registered: the net stores nothing.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 121), 1);
    EXPECT_EQ(o[5], 1);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_CTL, 0, 0, 0, 120), 1);
    EXPECT_EQ(o[6], 1);  // stored inverted
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 118);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 117);
    EXPECT_EQ(o[8], 0);
    EXPECT_EQ(o[9], 1);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 123);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 119);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 116);
    EXPECT_EQ(o[3], 0);
    EXPECT_EQ(o[7], 0);
    EXPECT_EQ(o[10], 1);

    // 121 lowers every note an octave.
    for (int down : {0, 1}) {
        Ag a(HQ);
        a.ctl(WAVEFORM, 5);
        a.option(121, down);
        a.note_on(1, C5);
        a.render(44100);
        EXPECT_NEAR(module_test::zero_cross_freq(a.out[0], 44100, 1000), down ? 261.34 : kC5Hz, 0.05) << down;
    }
    // A pitch change slides over 12 grid steps; with 120 at 0 it jumps.
    for (int slide : {1, 0}) {
        Ag a(HQ);
        a.ctl(WAVEFORM, 5);
        a.option(120, slide);
        a.note_on(1, C5);
        a.render(1000);
        EXPECT_EQ(a.send(PSYNTH_CMD_SET_PITCH, 1, C5 - 3072, 256), 1);
        a.render(4410);
        // The first 5 ms: near C5 while sliding, C6 at once otherwise.
        std::vector<float> head(a.out[0].begin(), a.out[0].begin() + 256);
        double f = module_test::zero_cross_freq(head, 44100);
        if (slide)
            EXPECT_LT(f, 800) << f;
        else
            EXPECT_NEAR(f, 2 * kC5Hz, 30);
        std::vector<float> tail(a.out[0].begin() + 1000, a.out[0].end());
        EXPECT_NEAR(module_test::zero_cross_freq(tail, 44100), 2 * kC5Hz, 0.1);
    }
}

TEST(AnalogGenerator, SecondOscillator) {
    // Tuning 1000 is silent unless option 112; then it adds in phase.
    for (int always : {0, 1}) {
        Ag r(LQ);
        r.ctl(WAVEFORM, 2);
        r.option(114, 1);
        r.option(112, always);
        r.note_on(1, C5);
        r.render(2000);
        EXPECT_NEAR(module_test::peak(r.out[0]), always ? 0.625f : 0.3125f, 1e-6) << always;
    }
    // An octave up (tuning 1000 - 768) doubles the frequency of its part;
    // subtracting an identical oscillator leaves nothing.
    struct Case {
        int mode, tuning;
        float peak;
    } cases[] = {{1, 1000, 0}, {2, 1000, 0.3125f}, {3, 1000, 0.3125f}, {6, 1000, 0}, {7, 1000, 0.3125f}};
    for (auto c : cases) {
        Ag r(LQ);
        r.ctl(WAVEFORM, 2);
        r.option(114, 1);
        r.option(112, 1);
        r.ctl(OSC2_MODE, c.mode);
        r.ctl(OSC2, c.tuning);
        r.note_on(1, C5);
        r.render(2000);
        EXPECT_NEAR(module_test::peak(r.out[0]), c.peak, 1e-6) << c.mode;
    }
}

// Peak level of a sine at C5 through a filter, after it settled.
float filtered_peak(int type, int freq, int res = 0, int mode = HQ) {
    Ag r(mode);
    r.ctl(WAVEFORM, 5);
    r.ctl(VOLUME, 256);
    r.option(114, 1);
    r.ctl(FILTER, type);
    r.ctl(FEXP, 0);
    r.ctl(FFREQ, freq);
    r.ctl(FRES, res);
    r.note_on(1, C5);
    r.render(22050);
    return module_test::peak(r.out[0], 11025);
}

TEST(AnalogGenerator, FilterSlopes) {
    const float open = filtered_peak(0, 14000);
    EXPECT_NEAR(open, 1.0f, 1e-3);
    // Two octaves above the cutoff: about -24 dB per 12 dB stage; the 24 dB
    // filter is the 12 dB stage squared.
    float lp12 = filtered_peak(1, 130) / open;
    float lp24 = filtered_peak(5, 130) / open;
    EXPECT_NEAR(20 * log10(lp12), -24, 1.5);
    EXPECT_NEAR(lp24, lp12 * lp12, 0.1 * lp12 * lp12);
    // High pass two octaves below: the same slopes from the other side.
    float hp12 = filtered_peak(2, 2100) / open;
    float hp24 = filtered_peak(6, 2100) / open;
    EXPECT_NEAR(20 * log10(hp12), -24, 1.5);
    EXPECT_NEAR(hp24, hp12 * hp12, 0.1 * hp12 * hp12);
    // At the cutoff: band pass passes, band reject stops; resonance peaks.
    EXPECT_GT(filtered_peak(3, 523), 0.5f);
    EXPECT_LT(filtered_peak(4, 523), 0.1f);
    EXPECT_GT(filtered_peak(5, 523, 1530), 20.0f);
    // LQ runs one step per frame at the same coefficient: half the cutoff.
    float lq = filtered_peak(1, 260, 0, LQ);
    EXPECT_NEAR(20 * log10(lq), 20 * log10(lp12), 1.5);
}

TEST(AnalogGenerator, OtherNetRates) {
    // At 48 kHz the voices still run at 44.1 kHz and are resampled.
    for (int rate : {48000, 22050, 96000}) {
        Ag r(HQ_MONO, rate);
        r.ctl(WAVEFORM, 5);
        r.note_on(1, C5);
        r.render(rate);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], rate, 1000), kC5Hz, 0.05) << rate;
        EXPECT_NEAR(module_test::peak(r.out[0], 1000), 0.3125, 2e-3) << rate;
    }
}

TEST(AnalogGenerator, VoiceCommands) {
    Ag r(LQ);
    r.ctl(WAVEFORM, 2);
    r.option(114, 1);
    r.note_on(1, C5);
    // Local volume and panning of the voice.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 0x4000, VOLUME), 1);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 0, PANNING), 1);
    r.render(20000);
    EXPECT_NEAR(module_test::peak(r.out[0], 10000), 0.15625f, 1e-4);
    EXPECT_NEAR(module_test::peak(r.out[1], 10000), 0.0f, 1e-4);
    // An unknown voice falls through to the controllers.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 9, 0, 0x8000, FILTER), 0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 9, 0, 1, 121), 1);
    // Sample offset: 16384 puts a square half a period on.
    Ag s(LQ);
    s.ctl(WAVEFORM, 2);
    s.option(114, 1);
    s.note_on(1, C5);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_SAMPLE_OFFSET;
    e.id = 1;
    e.sample_offset.param = 16384;
    EXPECT_EQ(psynth_handle_event(s.mod, &e, s.net), 1);
    s.render(4);
    EXPECT_LT(s.out[0][0], 0.0f);  // the second half of the pulse
    // Note off with sustain off does nothing: the note already decays.
    Ag t(LQ);
    t.ctl(WAVEFORM, 2);
    t.ctl(SUSTAIN, 0);
    t.ctl(RELEASE, 200);
    t.note_on(1, C5);
    t.render(200);
    t.note_off(1);
    t.render(44100);
    EXPECT_EQ(module_test::peak(t.out[0], 40000), 0.0f);
    // After a clean every voice command but note-on is ignored.
    t.send(PSYNTH_CMD_CLEAN);
    EXPECT_EQ(t.note_off(1), 0);
    EXPECT_EQ(t.send(PSYNTH_CMD_SET_PITCH, 1, C5), 0);
    EXPECT_EQ(t.send(PSYNTH_CMD_ALL_NOTES_OFF), 1);
}

TEST(AnalogGenerator, CurveAndChunks) {
    Rig r("Analog generator");
    r.send(PSYNTH_CMD_BEFORE_SAVE);
    EXPECT_EQ(psynth_get_chunk(r.mod, 0, r.net), nullptr);
    float f[32];
    for (int i = 0; i < 32; i++) f[i] = (i & 1) ? 0.5f : -0.5f;
    EXPECT_EQ(psynth_curve(r.mod, 0, f, 32, 1, r.net), 32);
    r.send(PSYNTH_CMD_BEFORE_SAVE);
    size_t size = 0;
    int32_t flags = -1, freq = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 0, r.net, &size, &flags, &freq), 0);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(freq, 44100);
    EXPECT_EQ(((int8_t*)psynth_get_chunk(r.mod, 0, r.net))[1], 63);
    // A loaded module takes both chunks; a larger options chunk is cut to 15.
    Rig q("Analog generator");
    psynth_new_chunk(q.mod, 0, 32, 0, 44100, q.net);
    memcpy(psynth_get_chunk(q.mod, 0, q.net), psynth_get_chunk(r.mod, 0, r.net), 32);
    psynth_new_chunk(q.mod, 1, 40, 0, 0, q.net);
    ((uint8_t*)psynth_get_chunk(q.mod, 1, q.net))[5] = 1;
    q.send(PSYNTH_CMD_SETUP_DONE);
    ASSERT_EQ(psynth_get_chunk_info(q.mod, 1, q.net, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(((uint8_t*)psynth_get_chunk(q.mod, 1, q.net))[5], 1);
    float back[32];
    EXPECT_EQ(psynth_curve(q.mod, 0, back, 32, 0, q.net), 32);
    EXPECT_FLOAT_EQ(back[1], 63.0f / 127);
    EXPECT_FLOAT_EQ(back[0], -63.0f / 127);
}

TEST(AnalogGenerator, OlderProjects) {
    // Before 2.1.3 LQ filters halve the cutoff before each stage.
    auto peak_for = [](uint32_t version) {
        Ag r(LQ, 44100, version);
        r.ctl(WAVEFORM, 5);
        r.ctl(VOLUME, 256);
        r.option(114, 1);
        r.ctl(FILTER, 5);
        r.ctl(FEXP, 0);
        r.ctl(FFREQ, 1000);
        r.note_on(1, C5);
        r.render(22050);
        return module_test::peak(r.out[0], 11025);
    };
    float now = peak_for(PSYNTH_BASE_VERSION);
    float old = peak_for(0x02010200);
    EXPECT_LT(old, now * 0.5f);
    // Before 1.7.3.3 a repeated id leaves the filter envelope held.
    for (uint32_t version : {0x01070302u, PSYNTH_BASE_VERSION}) {
        Ag r(LQ, 44100, version);
        r.ctl(WAVEFORM, 2);
        r.ctl(FILTER, 1);
        r.ctl(FEXP, 0);
        r.ctl(FENV, 2);
        r.ctl(FRELEASE, 256);
        r.ctl(POLY, 2);
        r.note_on(1, C5);
        r.render(2000);
        r.note_on(1, C5);  // releases the first voice; it keeps sounding
        r.render(100);
        EXPECT_TRUE(module_test::all_finite(r.out[0]));
    }
}

TEST(AnalogGenerator, ControllersAtTheirExtremes) {
    const int pitches[] = {INT_MIN, -40000, -30724, -1, 0, 1700, 5850, C5, 30720, 100000, INT_MAX};
    for (int ctl = 0; ctl < 22; ctl++) {
        for (int extreme = 0; extreme < 2; extreme++) {
            for (int options : {0, 1}) {
                Rig r("Analog generator", extreme ? 48000 : 44100);
                for (int o = 112; o <= 126; o++) r.send(PSYNTH_CMD_SET_CTL, 0, 0, options, o);
                r.ctl(FILTER, 8);
                r.ctl(FRES, 1530);
                r.ctl(FENV, 2);
                const psynth_ctl& c = r.m()->ctls[ctl];
                r.ctl(ctl, extreme ? c.max : c.min);
                int id = 0;
                for (int p : pitches) {
                    r.note_on(id, p, (id % 3) ? 256 : 65535);
                    id++;
                }
                for (int lc : {0, 1, 2, 7, 9, 10, 11}) r.send(PSYNTH_CMD_SET_LOCAL_CTL, 3, 0, 0xffff, lc);
                r.send(PSYNTH_CMD_SET_PITCH, 4, INT_MAX, 256);
                r.send(PSYNTH_CMD_SET_PITCH, 5, INT_MIN, 256);
                r.render(3000);
                r.send(PSYNTH_CMD_ALL_NOTES_OFF);
                r.render(3000);
                for (int ch = 0; ch < 2; ch++)
                    EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl << " " << extreme;
            }
        }
    }
    // Every waveform in both qualities, with both oscillators in every mode.
    for (int wave = 0; wave <= 16; wave++) {
        for (int mode : {HQ, LQ}) {
            Ag r(mode);
            r.ctl(WAVEFORM, wave);
            r.ctl(OSC2, 1100);
            r.ctl(OSC2_MODE, wave % 9);
            r.ctl(NOISE, 256);
            r.note_on(1, C5);
            r.note_on(2, 0);
            r.render(4410);
            EXPECT_TRUE(module_test::all_finite(r.out[0])) << wave;
            EXPECT_GT(module_test::peak(r.out[0]), 0.01f) << wave;
            EXPECT_LT(module_test::peak(r.out[0]), 4.0f) << wave;
        }
    }
}

}  // namespace

namespace {

// Russian texts when the interface language is Russian.
TEST(GeneratorTexts, Russian) {
    sfs_global_init();
    snprintf(kestrel_system_lang, sizeof(kestrel_system_lang), "ru_RU");
    slocale_global_init();
    psynth_event e{};
    e.command = PSYNTH_CMD_GET_INFO;
    EXPECT_STREQ((const char*)psynth_generator(-1, &e, nullptr),
                 "Генератор периодических колебаний с огибающей громкости.\n"
                 "Локальные контроллеры: Форма волны, Панорама");
    std::string info = (const char*)psynth_analog_generator(-1, &e, nullptr);
    EXPECT_NE(info.find("44100 Гц"), std::string::npos);
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), 2);
    {
        module_test::Rig g("Generator");
        EXPECT_STREQ(g.m()->ctls[0].name, "Громкость");
        EXPECT_STREQ(g.m()->ctls[6].label, "стерео;моно");
        module_test::Rig a("Analog generator");
        EXPECT_STREQ(a.m()->ctls[9].label,
                     "выкл;нижних 12дБ;верхних 12дБ;полосовой 12дБ;режекторный 12дБ;нижних "
                     "24дБ;верхних 24дБ;полосовой 24дБ;режекторный 24дБ");
        EXPECT_STREQ(a.m()->ctls[17].label, "HQ;HQmono;LQ;LQmono");
    }
    slocale_global_deinit();
    kestrel_system_lang[0] = 0;
    sfs_global_deinit();
}

}  // namespace
