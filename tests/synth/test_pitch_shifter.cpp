// The Pitch shifter: the pitch of a shifted tone for controller and note
// settings, the bypass fade, the stop after silence, low net rates and the
// controllers at their extremes. When rubberband's command-line tool is
// installed, the shifted pitch is compared with its shift of the same tone.
#include <cmath>
#include <filesystem>
#include <cstdlib>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/effect_test.h"
#include "tests/synth/wav_test.h"

using effect_test::Fx;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum { C_VOLUME, C_PITCH, C_SCALE, C_FEEDBACK, C_GRAIN, C_MODE, C_BYPASS };

// Power of v at f from skip on (a rotating phasor).
double power_at(const std::vector<float>& v, size_t skip, int rate, double f) {
    const double w = 2 * M_PI * f / rate, cw = std::cos(w), sw = std::sin(w);
    double pr = 1, pi = 0, cs = 0, sn = 0;
    for (size_t i = skip; i < v.size(); i++) {
        cs += v[i] * pr;
        sn += v[i] * pi;
        const double t = pr * cw - pi * sw;
        pi = pr * sw + pi * cw;
        pr = t;
    }
    return cs * cs + sn * sn;
}

// The strongest frequency of v from skip on: 4 Hz steps from 100 Hz to
// 1400 Hz over the first 8192 samples, then 0.1 Hz steps around the best
// over all of them.
double peak_freq(const std::vector<float>& v, size_t skip, int rate) {
    const std::vector<float> head(v.begin() + (long)skip, v.begin() + (long)std::min(v.size(), skip + 8192));
    double best = 0, best_f = 0;
    for (double f = 100; f < 1400; f += 4) {
        const double p = power_at(head, 0, rate, f);
        if (p > best) {
            best = p;
            best_f = f;
        }
    }
    const double coarse = best_f;
    best = 0;
    for (double f = coarse - 6; f <= coarse + 6; f += 0.1) {
        const double p = power_at(v, skip, rate, f);
        if (p > best) {
            best = p;
            best_f = f;
        }
    }
    return best_f;
}

TEST(PitchShifter, Identity) {
    EXPECT_EQ(psynth_get_module_type(26), &psynth_pitch_shifter);
    Fx fx("Pitch shifter");
    psynth_module* m = fx.m();
    ASSERT_EQ(m->ctls_num, 7u);
    EXPECT_STREQ(m->ctls[C_PITCH].label, "semitone/10");
    EXPECT_EQ(m->ctls[C_PITCH].show_offset, -600);
    EXPECT_EQ(m->flags2, 4u);
}

// A tone through the shifter comes out at the pitch ratio: controller and
// mode settings, and notes (12288 is one octave above C5; scale 0 counts
// as 1, so a note a semitone above C5 sets the pitch 600 + 3.90625 * 1000).
TEST(PitchShifter, ShiftedPitch) {
    struct Case {
        const char* what;
        int pitch, mode, grain, scale;
        int note;  // event pitch, or 0 for the controller
        double ratio;
        int want_pitch;
    } cases[] = {
        {"octave up HQ", 720, 0, 64, 100, 0, 2.0, 720},
        {"octave down HQ", 480, 0, 64, 100, 0, 0.5, 480},
        {"fifth up LQ", 670, 2, 64, 100, 0, std::pow(2.0, 7.0 / 12), 670},
        {"tritone HQmono small grain", 660, 1, 16, 100, 0, std::pow(2.0, 0.5), 660},
        {"note an octave up", 0, 0, 64, 100, 12288, 2.0, 720},
        {"note C5", 0, 0, 64, 100, 15360, 1.0, 600},
        {"note, half scale", 0, 0, 64, 50, 12288, 2.0, 840},
    };
    for (const auto& c : cases) {
        Fx fx("Pitch shifter");
        fx.ctl(C_MODE, c.mode);
        fx.ctl(C_GRAIN, c.grain);
        fx.ctl(C_SCALE, c.scale);
        if (c.note)
            fx.note_on(1, c.note);
        else
            fx.ctl(C_PITCH, c.pitch);
        EXPECT_EQ(fx.ctl_value(C_PITCH), c.want_pitch) << c.what;
        const int len = 44100;
        fx.input(effect_test::sine(len, 330, 44100, 0.5f));
        fx.run(len);
        // The spectral peak of the output (2 Hz steps) against the ratio.
        const auto& out = fx.out[0];
        // Each grain carries the tone at the ratio; the jump back by a half
        // grain slips its phase, which moves the strongest line by up to half
        // the grain rate.
        const int h = std::max(44100 / 5512, c.grain * (44100 / 4) / 256) / 2;
        const double grain_rate = 44100.0 * std::fabs(c.ratio - 1) / h;
        const double f = peak_freq(out, 8192, 44100);
        EXPECT_NEAR(f, 330 * c.ratio, grain_rate / 2 + 2) << c.what;
        EXPECT_TRUE(module_test::all_finite(out)) << c.what;
    }
    // Scale 0 counts as 1 for notes: one semitone up is 3906 tenths.
    Fx fx("Pitch shifter");
    fx.ctl(C_SCALE, 0);
    fx.note_on(1, 15360 - 256);
    EXPECT_EQ(fx.ctl_value(C_PITCH), 600 + 1000 * 256 / 256);
}

// Bypass at pitch 600 without feedback: the dry input, at once after set-up
// and after a slow transition when the pitch comes back to 600.
TEST(PitchShifter, BypassPassesInput) {
    Fx fx("Pitch shifter");
    fx.ctl(C_BYPASS, 1);
    psynth_do_command(fx.mod, PSYNTH_CMD_SETUP_DONE, fx.net);
    auto in = effect_test::sine(3 * 44100, 500, 44100, 0.5f);
    fx.input(in);
    fx.run(4410);
    for (int i = 0; i < 4410; i++) ASSERT_EQ(fx.out[0][i], in[i]) << i;
    fx.ctl(C_PITCH, 720);
    fx.run(44100);
    fx.ctl(C_PITCH, 600);
    fx.run(44100 + 1764);  // about one second of fade (2^30 / 44100 a frame)
    for (int i = 44100 + 764; i < 44100 + 1764; i++) ASSERT_EQ(fx.out[0][i], in[4410 + 44100 + i]) << i;
    EXPECT_NE(fx.out[0][22050], in[4410 + 44100 + 22050]);
}

// Silent input for a buffer length (32768 frames at 44100 Hz) ends the
// output; the next sound starts from a clean buffer.
TEST(PitchShifter, StopsAfterSilence) {
    Fx fx("Pitch shifter");
    fx.ctl(C_PITCH, 720);
    auto in = effect_test::sine(8820, 500, 44100, 0.5f);
    in.resize(8820 + 44100, 0.0f);
    auto again = effect_test::sine(4410, 500, 44100, 0.5f);
    in.insert(in.end(), again.begin(), again.end());
    fx.input(in);
    int first_quiet = -1;
    for (int b = 0; b < 60; b++) {
        fx.run(882);
        const bool quiet = fx.m()->out_silent_until[0] >= 882;
        if (quiet && first_quiet < 0) first_quiet = b * 882;
        if (b * 882 >= 8820 + 44100) {
            EXPECT_FALSE(quiet) << "block " << b;
        }
    }
    // Counting starts at the first silent block (8820) and ends once 32768
    // frames are counted.
    EXPECT_GE(first_quiet, 8820 + 32768 - 882);
    EXPECT_LE(first_quiet, 8820 + 32768 + 882);
}

// Low net rates leave no room for a half grain of the rate's minimum: the
// module still renders finite sound (no division by zero).
TEST(PitchShifter, LowRates) {
    for (int rate : {8000, 5000, 2000, 100}) {
        Fx fx("Pitch shifter", rate);
        fx.ctl(C_GRAIN, 0);
        fx.ctl(C_PITCH, 1200);
        fx.input(effect_test::sine((size_t)rate, rate / 10.0, rate, 0.5f));
        fx.run(rate);
        EXPECT_TRUE(module_test::all_finite(fx.out[0])) << rate;
        EXPECT_GT(module_test::peak(fx.out[0]), 0.0f) << rate;
    }
}

TEST(PitchShifter, ControllerExtremes) {
    for (int rate : {44100, 8000}) {
        Fx fx("Pitch shifter", rate);
        effect_test::hostile(fx, 4096);
        // Notes far outside any scale.
        for (int pitch : {-2147483647 - 1, 2147483647, -30720, 30720}) {
            fx.note_on(1, pitch);
            fx.run(882);
            EXPECT_TRUE(module_test::all_finite(fx.out[0])) << pitch;
        }
    }
}

// The same harmonic tone shifted by the module and by rubberband: the
// strongest lines of both outputs, apart by no more than the module's grain
// slip (see ShiftedPitch).
TEST(PitchShifter, AgreesWithRubberband) {
    if (std::system("command -v rubberband >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "rubberband not installed (Debian package rubberband-cli)";
    const int len = 44100;
    std::vector<float> tone(len);
    for (int i = 0; i < len; i++) {
        double s = 0;
        for (int k = 1; k <= 4; k++) s += std::sin(2 * M_PI * 220.0 * k * i / 44100) / k;
        tone[i] = (float)(0.3 * s);
    }
    const std::string in_wav = wav_test::temp_path("in.wav"), rb_wav = wav_test::temp_path("rb.wav");
    ASSERT_TRUE(wav_test::write(in_wav, tone, 44100));
    for (int semis : {12, 7, 3, -5, -12}) {
        const std::string cmd =
            "rubberband -q -p " + std::to_string(semis) + " " + in_wav + " " + rb_wav + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << semis;
        const auto rb = wav_test::read(rb_wav);
        ASSERT_GT(rb.size(), 30000u) << semis;
        Fx fx("Pitch shifter");
        fx.ctl(C_PITCH, 600 + 10 * semis);
        fx.input(tone);
        fx.run(len);
        const double ratio = std::pow(2.0, semis / 12.0);
        const double f_rb = peak_freq(std::vector<float>(rb.begin() + 8192, rb.begin() + 30000), 0, 44100);
        const double f_ps =
            peak_freq(std::vector<float>(fx.out[0].begin() + 8192, fx.out[0].begin() + 30000), 0, 44100);
        const int h = (64 * (44100 / 4) / 256) / 2;
        const double slip = 44100.0 * std::fabs(ratio - 1) / h / 2;
        printf(
            "%+3d semitones: ideal %7.2f Hz, rubberband %7.2f Hz, module %7.2f Hz (%+6.1f cents from "
            "rubberband, grain "
            "slip up to %.1f Hz)\n",
            semis, 220 * ratio, f_rb, f_ps, 1200 * std::log2(f_ps / f_rb), slip);
        EXPECT_NEAR(f_ps, f_rb, slip + 4) << semis;
    }
    std::filesystem::remove(in_wav);
    std::filesystem::remove(rb_wav);
}

}  // namespace
