// The FM module type: identity and controllers, the pitch of a pure
// carrier, sideband levels against Bessel functions, envelope timing,
// mono modes, resampling at other rates, voice commands and every
// controller at its extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>

#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
// The pointer itself is never read; it exists so that its initializer runs during static
// initialization and registers the environment before the tests start.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// The values are indexes into the module's ctls array, counted from 0, so the order here must
// match the table in IdentityAndControllers; PANNING, for instance, must stay 2.
enum {
    C_VOLUME,
    M_VOLUME,
    PANNING,
    C_RATIO,
    M_RATIO,
    M_SELF,
    C_ATTACK,
    C_DECAY,
    C_SUSTAIN,
    C_RELEASE,
    M_ATTACK,
    M_DECAY,
    M_SUSTAIN,
    M_RELEASE,
    M_SCALING,
    POLY,
    MODE
};
// Pitch values fall as notes rise: 3072 units make an octave, so C5 + 3072 sounds at half the
// frequency.
const int C5 = 15360;
// Phase step of C5 at 44100 Hz (F = 16726); ratio 1 plays step * 44100 / 2^22.
const double kC5Hz = 24856.0 * 44100 / 4194304;

// Amplitude of the component at freq Hz (Hann window).
double amplitude(const std::vector<float>& v, size_t from, size_t n, double freq, int rate) {
    // Correlates the signal with a complex exponential at freq, which need not fall on a whole bin
    // of n. The phase counts from the start of the range, which is harmless because just the
    // magnitude is returned. The caller must make sure that from + n stays within v.
    std::complex<double> acc = 0;
    double wsum = 0;
    for (size_t i = 0; i < n; i++) {
        double w = 0.5 - 0.5 * cos(2 * M_PI * (double)i / (double)n);
        double ph = -2 * M_PI * freq * (double)i / rate;
        acc += w * (double)v[from + i] * std::complex<double>(cos(ph), sin(ph));
        wsum += w;
    }
    // Dividing by the sum of the window undoes its attenuation, and the factor 2 restores the half
    // of a real sine's amplitude that sits at the negative frequency.
    return 2 * std::abs(acc) / wsum;
}

TEST(FM, IdentityAndControllers) {
    psynth_event e{};
    // Asks the module type itself, with module number -1 and no net, so these commands must be
    // answered without an instance.
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_fm(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "FM");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#00E3FF");
    // rfind with start position 0 can match at the very beginning alone, which makes this a prefix
    // test; the rest of the text is left open.
    EXPECT_EQ(std::string((const char*)ask(PSYNTH_CMD_GET_INFO))
                  .rfind("Frequency Modulation (FM) Synthesizer.\n", 0),
              0u);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 0);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR);
    EXPECT_EQ(psynth_get_module_type(3), &psynth_fm);

    Rig r("FM");
    struct Ctl {
        const char *name, *label;
        int min, max, def, type, group;
    } want[] = {
        {"C.Volume", "", 0, 256, 128, 0, 0},
        {"M.Volume", "", 0, 256, 48, 0, 0},
        {"Panning", "", 0, 256, 128, 0, 0},
        {"C.Freq ratio", "", 0, 16, 1, 0, 0},
        {"M.Freq ratio", "", 0, 16, 1, 0, 0},
        {"M.Self-modulation", "", 0, 256, 0, 0, 0},
        {"C.Attack", "", 0, 512, 32, 0, 1},
        {"C.Decay", "", 0, 512, 32, 0, 1},
        {"C.Sustain", "", 0, 256, 128, 0, 1},
        {"C.Release", "", 0, 512, 64, 0, 1},
        {"M.Attack", "", 0, 512, 32, 0, 2},
        {"M.Decay", "", 0, 512, 32, 0, 2},
        {"M.Sustain", "", 0, 256, 128, 0, 2},
        {"M.Release", "", 0, 512, 64, 0, 2},
        {"M.Scaling per key", "", 0, 4, 0, 0, 2},
        {"Polyphony", "ch.", 1, 16, 4, 1, 3},
        {"Mode", "HQ;HQmono;LQ;LQmono", 0, 3, 1, 1, 3},
    };
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 17u);
    for (int i = 0; i < 17; i++) {
        const psynth_ctl& c = m->ctls[i];
        const Ctl& w = want[i];
        EXPECT_STREQ(c.name, w.name) << i;
        EXPECT_STREQ(c.label, w.label) << i;
        EXPECT_EQ(c.min, w.min) << i;
        EXPECT_EQ(c.max, w.max) << i;
        EXPECT_EQ(*c.val, w.def) << i;
        EXPECT_EQ(c.type, w.type) << i;
        EXPECT_EQ(c.group, w.group) << i;
        // Panning is the exception in both fields: its centre 128 is the normal value, and the
        // offset -128 shows the range 0 to 256 as -128 to 128.
        EXPECT_EQ(c.normal, i == PANNING ? 128 : w.max) << i;
        EXPECT_EQ(c.show_offset, i == PANNING ? -128 : 0) << i;
    }
}

// Carrier at full level from the first frame (attack and decay 0).
void flat_carrier(Rig& r) {
    // Mode 0 replaces the default HQmono. Release, volumes and the modulator keep their settings,
    // so a test that wants a pure sine must also set M.Volume to 0.
    r.ctl(MODE, 0);
    r.ctl(C_ATTACK, 0);
    r.ctl(C_DECAY, 0);
    r.ctl(C_SUSTAIN, 256);
}

TEST(FM, PureCarrierPitch) {
    struct Case {
        int rate, c_ratio;
        double hz;
    } cases[] = {
        {44100, 1, kC5Hz}, {44100, 0, kC5Hz / 2}, {44100, 3, kC5Hz * 3},
        {48000, 1, kC5Hz}, {22050, 2, kC5Hz * 2},
    };
    // Ratio 0 is expected to play half the base frequency, not silence. The expected pitch is the
    // same at each rate, and the tolerance is relative: 2e-4 of 261.3 Hz is about 0.05 Hz.
    for (const Case& c : cases) {
        Rig r("FM", c.rate);
        flat_carrier(r);
        r.ctl(M_VOLUME, 0);
        r.ctl(C_RATIO, c.c_ratio);
        r.note_on(1, C5);
        r.render(c.rate);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], c.rate, 100), c.hz, c.hz * 2e-4) << c.rate;
        // C.Volume 128, velocity 256: half scale.
        EXPECT_NEAR(module_test::peak(r.out[0], 100), 0.5, 0.01) << c.rate;
    }
}

TEST(FM, SidebandsFollowBesselLevels) {
    // Carrier ratio 8, modulator ratio 1: lines at (8 + k) x f with levels
    // 0.5 x |J_k(beta)|; beta = e_m / 32768 x 2 pi for a flat modulator.
    for (int mvol : {4, 8, 12}) {
        Rig r("FM");
        flat_carrier(r);
        // With the carrier at 8 times the modulator, the lines from k = -4 to 4 lie at 4 to 12
        // times the base frequency, clear of zero, where reflected sidebands would add to them.
        r.ctl(C_RATIO, 8);
        r.ctl(M_ATTACK, 0);
        r.ctl(M_DECAY, 0);
        r.ctl(M_SUSTAIN, 256);
        r.ctl(M_VOLUME, mvol);
        r.note_on(1, C5);
        r.render(44100);
        const double beta = mvol * 128.0 * 32767.0 / 32768.0 / 4096.0 * 2 * M_PI;
        for (int k = -4; k <= 4; k++) {
            double want = 0.5 * std::fabs(std::cyl_bessel_j(std::abs(k), beta));
            // Very weak lines are skipped, since a decibel comparison would magnify tiny absolute
            // errors. At M.Volume 4 beta is about 0.785, so k = 2 expects about 0.036 and is
            // checked, while k = 3 expects about 0.005 and is not.
            if (want < 0.02) continue;
            double got = amplitude(r.out[0], 1000, 32768, (8 + k) * kC5Hz, 44100);
            EXPECT_NEAR(20 * log10(got / want), 0.0, 0.5) << "M.Volume " << mvol << " k " << k;
        }
    }
}

TEST(FM, EnvelopeTiming) {
    // C.Attack 4 steps of 256 frames: the level climbs to full over 1024 frames.
    Rig r("FM");
    r.ctl(MODE, 0);
    r.ctl(M_VOLUME, 0);
    r.ctl(C_ATTACK, 4);
    r.ctl(C_DECAY, 0);
    r.ctl(C_SUSTAIN, 256);
    r.ctl(C_RELEASE, 0);
    r.note_on(1, C5);
    r.render(2048);
    // A C5 cycle lasts about 169 frames, so the first 200 hold a full one and the peak falls near
    // the end of the range, where the ramp has reached about 0.098.
    EXPECT_NEAR(module_test::peak(r.out[0], 0, 200), 0.5 * 200 / 1024.0, 0.02);
    EXPECT_NEAR(module_test::peak(r.out[0], 1100, 2048), 0.5, 0.01);
    // C.Release 0: the voice ends on the first frame after note off.
    r.note_off(1);
    r.render(512);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
    // Release 4: 1024 frames down to zero, then free.
    Rig s("FM");
    s.ctl(MODE, 0);
    s.ctl(M_VOLUME, 0);
    s.ctl(C_ATTACK, 0);
    s.ctl(C_DECAY, 0);
    s.ctl(C_SUSTAIN, 256);
    s.ctl(C_RELEASE, 4);
    s.note_on(1, C5);
    s.render(441);
    s.note_off(1);
    s.render(2048);
    // The release is linear from 0.5: after 256 frames it is at 0.375 and after 768 at 0.125,
    // which places the two limits. Frames count from the note off, as out holds just the latest
    // render.
    EXPECT_GT(module_test::peak(s.out[0], 0, 256), 0.35f);
    EXPECT_LT(module_test::peak(s.out[0], 768, 1024), 0.14f);
    EXPECT_EQ(module_test::peak(s.out[0], 1024), 0.0f);
}

TEST(FM, ModesAndVoiceCommands) {
    Rig r("FM");
    EXPECT_EQ(r.m()->output_channels, 2);
    r.render(64);
    // The channel count follows the mode when the module renders, not when it is created or the
    // controller is set, hence the short render before the check.
    EXPECT_EQ(r.m()->output_channels, 1);  // default HQmono
    // Idle: voice commands are not for a voice.
    EXPECT_EQ(r.note_off(1), 0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_PITCH, 1, C5), 0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_VELOCITY, 1, 0, 128), 0);
    r.ctl(MODE, 2);
    r.ctl(M_VOLUME, 0);
    r.note_on(1, C5);
    r.render(4410);
    EXPECT_EQ(r.m()->output_channels, 2);
    // Set pitch moves the voice an octave down.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_PITCH, 1, C5 + 3072), 1);
    r.render(44100);
    EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 4410), kC5Hz / 2, 0.2);
    // Clean must cut the sounding voice at once; a mere note off would leave the default release
    // of 64 steps audible in the next frames.
    EXPECT_EQ(r.send(PSYNTH_CMD_CLEAN), 1);
    r.render(64);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
}

TEST(FM, ControllersAtTheirExtremes) {
    const int pitches[] = {INT_MIN, -40000, -30724, -1, 0, C5, 30720, 100000, INT_MAX};
    // Each combination of version, controller and extreme gets a fresh rig, so one controller is
    // at its limit while the others keep their defaults.
    for (uint32_t version : {PSYNTH_BASE_VERSION, 0x01070000u}) {
        for (int ctl = 0; ctl < 17; ctl++) {
            for (int extreme = 0; extreme < 2; extreme++) {
                Rig r("FM", ctl % 2 ? 44100 : 48000, version);
                const psynth_ctl& c = r.m()->ctls[ctl];
                r.ctl(ctl, extreme ? c.max : c.min);
                int id = 0;
                for (int p : pitches) {
                    psynth_event e{};
                    e.command = PSYNTH_CMD_NOTE_ON;
                    e.id = id++;
                    e.note.pitch = p;
                    // The id has already been advanced here, so it runs from 1 to 9: notes 3, 6
                    // and 9 get the velocity 65535. The cast below wraps the last two products,
                    // 72000 becoming 6464.
                    e.note.value = (id % 3) ? 256 : 65535;
                    e.note.ctl = (uint16_t)(id * 9000);
                    psynth_handle_event(r.mod, &e, r.net);
                }
                r.render(3000);
                r.send(PSYNTH_CMD_ALL_NOTES_OFF);
                r.render(30000);
                for (int ch = 0; ch < 2; ch++) EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl;
            }
        }
    }
}

}  // namespace
