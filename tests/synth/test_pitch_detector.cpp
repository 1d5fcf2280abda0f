// The Pitch Detector: the notes it plays for test tones with each detector,
// the event traces of threshold, silence, stop and microtones, low net rates
// and the controllers at their extremes. When aubio's command-line tools are
// installed, its estimates are compared with aubiopitch on the same tones.
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/ctl_test.h"
#include "tests/synth/effect_test.h"
#include "tests/synth/wav_test.h"

#include "tests/common/alloc_fail.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum {
    C_ALG,
    C_THRESHOLD,
    C_GAIN,
    C_MICRO,
    C_FINETUNE,
    C_LP_FREQ,
    C_LP_ROLLOFF,
    C_RATE,
    C_BUFFER,
    C_OVERLAP,
    C_SENS,
    C_RECORD
};

// The detector fed by a test source, with a recorder on its output.
struct Det : effect_test::Fx {
    uint32_t rec = 0;
    explicit Det(int rate = 44100) : Fx("Pitch Detector", rate) {
        rec = (uint32_t)psynth_add_module(-1, ctl_test::recorder, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_make_link(rec, mod, net);
        psynth_make_link(0, rec, net);
    }
    std::vector<ctl_test::Rec> log;
    // Renders and appends what the recorder received.
    void play(int frames) {
        ctl_test::RecData* d = (ctl_test::RecData*)psynth_get_module(rec, net)->data;
        for (int left = frames; left > 0; left -= 882) {
            synth_test::render(net, left < 882 ? left : 882);
            log.insert(log.end(), d->log, d->log + d->num);
            d->num = 0;
        }
        // What the last render queued arrives with the next one.
        synth_test::render(net, 1);
        log.insert(log.end(), d->log, d->log + d->num);
        d->num = 0;
    }
    int count(int command) const {
        int n = 0;
        for (const auto& r : log) n += r.command == command;
        return n;
    }
    // Pitch of the last note-on or pitch change; 0 when none.
    int last_pitch() const {
        for (auto it = log.rbegin(); it != log.rend(); ++it)
            if (it->command == PSYNTH_CMD_NOTE_ON || it->command == PSYNTH_CMD_SET_PITCH) return it->pitch;
        return 0;
    }
};

// A tone with five harmonics falling as 1/k (so that the cepstrum sees a
// period), peak about amp.
std::vector<float> harmonic(size_t len, double f, int rate, float amp = 0.4f) {
    std::vector<float> v(len);
    for (size_t i = 0; i < len; i++) {
        double s = 0;
        for (int k = 1; k <= 5; k++) s += std::sin(2 * M_PI * f * k * (double)i / rate) / k;
        v[i] = (float)(amp * s / 1.6);
    }
    return v;
}

// Cents between a note pitch (30720 - 256 * semitones above C0) and f.
double cents_off(int pitch, double f) {
    const double semis = (30720 - pitch) / 256.0;
    return 100 * (semis - 12 * std::log2(f / 16.333984375));
}

TEST(PitchDetector, Identity) {
    EXPECT_EQ(psynth_get_module_type(42), &psynth_pitch_detector);
    Det det;
    psynth_module* m = det.m();
    ASSERT_EQ(m->ctls_num, 12u);
    EXPECT_EQ(m->flags & 0x860010u, 0x860010u);
    EXPECT_EQ(m->flags2, 3u);
    EXPECT_EQ(m->input_channels, 1);
    EXPECT_EQ(m->output_channels, 0);
    EXPECT_STREQ(m->ctls[C_RATE].name, "Alg1-2 Sample rate (Hz)");
    EXPECT_EQ(*m->ctls[C_ALG].val, 1);
    EXPECT_EQ(*m->ctls[C_THRESHOLD].val, 80);
}

// 440 Hz with the zero-crossing detector, microtones off: A4 exactly, one
// note-on, no pitch changes while the tone holds, and the id is the
// module's own negative one.
TEST(PitchDetector, ZeroCrossingA4) {
    Det det;
    det.ctl(C_ALG, 0);
    det.ctl(C_MICRO, 0);
    det.ctl(C_LP_FREQ, 0);
    det.input(effect_test::sine(66150, 440, 44100, 0.5f));
    const uint16_t shown = det.m()->change_counter;
    det.play(66150);
    ASSERT_EQ(det.count(PSYNTH_CMD_NOTE_ON), 1);
    // The display took the note, and again at each 1 s range reset.
    EXPECT_GE((uint16_t)(det.m()->change_counter - shown), 2);
    EXPECT_EQ(det.count(PSYNTH_CMD_SET_PITCH), 0);
    const auto& on = det.log[0];
    EXPECT_EQ(on.command, PSYNTH_CMD_NOTE_ON);
    EXPECT_EQ(on.pitch, 30720 - 57 * 256);
    EXPECT_EQ(on.id, (int32_t)(det.mod | 0xFFFC0000u));
    EXPECT_NEAR(on.value, 128, 1);  // velocity: the sampled peak at gain 0
}

// A detection within the two lowest bits of the sounding pitch sends
// nothing, yet becomes the current note: the note-off carries it.
TEST(PitchDetector, SmallMoveBecomesTheCurrentNote) {
    Det det;
    det.ctl(C_ALG, 0);
    det.ctl(C_MICRO, 0);
    det.ctl(C_LP_FREQ, 0);
    std::vector<float> in = effect_test::sine(22050, 440, 44100, 0.5f);
    in.resize(44100, 0.0f);
    det.input(in);
    det.play(11025);
    det.m()->finetune = 1;  // every later detection is one unit higher
    det.play(44100 - 11025);
    ASSERT_EQ(det.count(PSYNTH_CMD_NOTE_ON), 1);
    EXPECT_EQ(det.count(PSYNTH_CMD_SET_PITCH), 0);
    ASSERT_EQ(det.log.back().command, PSYNTH_CMD_NOTE_OFF);
    EXPECT_EQ(det.log.back().pitch, 30720 - (57 * 256 + 1));
}

// Every detector on harmonic tones: the last pitch sent lies within 20
// cents of the tone.
TEST(PitchDetector, DetectorsOnTones) {
    // The block detectors need a few periods in a block, and the spectral
    // peak fine bins: those cases take a longer buffer.
    struct Case {
        int alg;
        double f;
        int buffer;
    } cases[] = {{0, 110, 2}, {0, 440, 2}, {0, 987.77, 2}, {1, 110, 2}, {1, 220, 2}, {1, 440, 2}, {1, 880, 2},
                 {2, 110, 3}, {2, 220, 2}, {2, 440, 2},    {3, 220, 4}, {3, 440, 4}, {3, 880, 4}};
    for (auto c : cases) {
        Det det;
        det.ctl(C_ALG, c.alg);
        det.ctl(C_BUFFER, c.buffer);
        det.input(harmonic(44100, c.f, 44100));
        det.play(44100);
        ASSERT_GE(det.count(PSYNTH_CMD_NOTE_ON), 1) << c.alg << " " << c.f;
        EXPECT_NEAR(cents_off(det.last_pitch(), c.f), 0, 20) << "algorithm " << c.alg << " at " << c.f;
    }
}

// Event traces: quiet input plays nothing; a quiet part after a loud one
// ends the note; silence sends one note-off; stop and all-notes-off send
// theirs at the event's offset.
TEST(PitchDetector, Traces) {
    {
        Det det;
        det.input(effect_test::sine(22050, 440, 44100, 0.004f));  // threshold 80 / 10000
        det.play(22050);
        EXPECT_TRUE(det.log.empty());
    }
    for (int alg : {0, 1}) {
        Det det;
        det.ctl(C_ALG, alg);
        auto in = harmonic(22050, 330, 44100);
        auto quiet = effect_test::sine(22050, 330, 44100, 0.002f);
        in.insert(in.end(), quiet.begin(), quiet.end());
        det.input(in);
        det.play(44100);
        ASSERT_GE(det.count(PSYNTH_CMD_NOTE_ON), 1) << alg;
        EXPECT_EQ(det.log.back().command, PSYNTH_CMD_NOTE_OFF) << alg;
        EXPECT_EQ(det.count(PSYNTH_CMD_NOTE_OFF), det.count(PSYNTH_CMD_NOTE_ON)) << alg;
    }
    {
        Det det;
        det.input(harmonic(22050, 330, 44100));
        det.play(44100 + 882 * 4);
        EXPECT_EQ(det.count(PSYNTH_CMD_NOTE_ON), 1);
        EXPECT_EQ(det.count(PSYNTH_CMD_NOTE_OFF), 1);
        EXPECT_EQ(det.log.back().command, PSYNTH_CMD_NOTE_OFF);
    }
    for (int command : {PSYNTH_CMD_STOP, PSYNTH_CMD_ALL_NOTES_OFF, PSYNTH_CMD_RENDER_NOTICE}) {
        Det det;
        det.input(harmonic(44100, 330, 44100));
        det.play(8820);
        ASSERT_EQ(det.count(PSYNTH_CMD_NOTE_ON), 1);
        psynth_event e{};
        e.command = command;
        e.offset = 17;
        psynth_handle_event(det.mod, &e, det.net);
        psynth_handle_event(det.mod, &e, det.net);  // a second one finds no note
        det.log.clear();
        det.play(1);
        ASSERT_GE(det.log.size(), 1u) << command;
        EXPECT_EQ(det.log[0].command, PSYNTH_CMD_NOTE_OFF) << command;
        EXPECT_EQ(det.log[0].offset, 17) << command;
        EXPECT_EQ(det.count(PSYNTH_CMD_NOTE_OFF), 1) << command;
    }
}

// With microtones a gliding tone sends pitch changes, each more than the
// two lowest bits away from the pitch before it.
TEST(PitchDetector, MicrotoneSteps) {
    Det det;
    std::vector<float> in(44100);
    double ph = 0;
    for (size_t i = 0; i < in.size(); i++) {
        ph += 2 * M_PI * (440.0 + 10.0 * (double)i / (double)in.size()) / 44100;
        in[i] = 0.5f * (float)std::sin(ph);
    }
    det.input(in);
    det.play((int)in.size());
    int prev = 0, changes = 0;
    for (const auto& r : det.log) {
        // The module compares its note pitches, sent as 30720 - pitch.
        const int note = 30720 - r.pitch;
        if (r.command == PSYNTH_CMD_SET_PITCH) {
            EXPECT_GT(prev ^ note, 3);
            changes++;
        }
        if (r.command == PSYNTH_CMD_NOTE_ON || r.command == PSYNTH_CMD_SET_PITCH) prev = note;
    }
    EXPECT_GT(changes, 5);
    EXPECT_NEAR(cents_off(det.last_pitch(), 450), 0, 20);
}

// Changing the analysis set-up while a tone plays restarts the block and
// keeps detecting.
TEST(PitchDetector, Reconfigure) {
    Det det;
    det.input(harmonic(44100 * 2, 262, 44100));
    det.play(22050);
    struct Step {
        int ctl, value;
    } steps[] = {{C_BUFFER, 4}, {C_RATE, 2}, {C_BUFFER, 0}, {C_OVERLAP, 98}, {C_RATE, 1},
                 {C_BUFFER, 3}, {C_ALG, 2},  {C_ALG, 3},    {C_OVERLAP, 0}};
    for (auto s : steps) {
        det.ctl(s.ctl, s.value);
        det.log.clear();
        det.play(8820);
        const int p = det.last_pitch();
        if (p) {
            EXPECT_NEAR(cents_off(p, 262), 0, 50) << s.ctl << "=" << s.value;
        }
    }
}

// Other net rates: above 44100 Hz the block detectors resample down as
// usual; below it the module still works, and the low-pass keeps stable
// even where its cut-off would pass a sixth of the rate.
TEST(PitchDetector, OtherRates) {
    for (int rate : {96000, 48000, 22050, 8000}) {
        for (int alg : {0, 1}) {
            Det det(rate);
            det.ctl(C_ALG, alg);
            det.ctl(C_LP_FREQ, 4000);
            det.ctl(C_LP_ROLLOFF, 3);
            det.input(harmonic((size_t)rate, 220, rate));
            det.play(rate);
            ASSERT_GE(det.count(PSYNTH_CMD_NOTE_ON), 1) << rate << " " << alg;
            EXPECT_NEAR(cents_off(det.last_pitch(), 220), 0, 30) << rate << " " << alg;
        }
    }
}

// Buffers that cannot grow (all of them, or all but the running power):
// the block stays at the size every buffer holds and detection goes on;
// once memory is there the same setting takes effect.
TEST(PitchDetector, GrowthFailureKeepsSizes) {
#ifndef FAIL_MALLOC
    GTEST_SKIP() << "the sanitizers keep their own allocator";
#else
    Det det;
    ASSERT_EQ(psynth_pitch_detector_block_size((int32_t)det.mod, det.net), 256);
    // Each step plays a new tone, so that a working detector must move.
    struct Case {
        size_t fail_from;
        int skip;
        double f;
    } cases[] = {{1024, 0, 262}, {1024, 1, 330}, {3000, 0, 392}};
    for (auto c : cases) {
        t_fail_from = c.fail_from;
        t_fail_skip = c.skip;
        det.ctl(C_BUFFER, 4);  // 1024 at 12000 Hz
        t_fail_from = 0;
        det.input(harmonic(44100 * 3, c.f, 44100));
        det.play(8820);
        EXPECT_EQ(psynth_pitch_detector_block_size((int32_t)det.mod, det.net), 256) << c.fail_from;
        EXPECT_NEAR(cents_off(det.last_pitch(), c.f), 0, 20) << c.fail_from;
        det.ctl(C_BUFFER, 2);
    }
    det.ctl(C_BUFFER, 4);
    det.input(harmonic(44100 * 3, 220, 44100));
    det.play(22050);
    EXPECT_EQ(psynth_pitch_detector_block_size((int32_t)det.mod, det.net), 1024);
    EXPECT_NEAR(cents_off(det.last_pitch(), 220), 0, 20);
#endif
}

TEST(PitchDetector, ControllerExtremes) {
    for (int rate : {44100, 8000}) {
        Det det(rate);
        std::vector<float> in(8192 * 4);
        uint32_t s = 3;
        for (size_t i = 0; i < in.size(); i++) {
            s = s * 1664525u + 1013904223u;
            in[i] = (i / 4096) % 2 ? (float)((int32_t)s) / 2147483648.0f : (float)std::sin(i * 0.05);
        }
        det.input(in);
        psynth_module* m = det.m();
        for (int pass = 0; pass < 4; pass++) {
            for (uint32_t c = 0; c < m->ctls_num; c++)
                det.raw((int)c, pass == 0 ? 0 : pass == 1 ? 32768 : ((c + pass) & 1) ? 32768 : 0);
            det.play(8192);
            for (const auto& r : det.log) {
                if (r.command == PSYNTH_CMD_NOTE_ON) {
                    EXPECT_LE(r.value, 256);
                }
            }
            det.log.clear();
            m = det.m();
        }
    }
}

// ---------------------------------------------------------------------------
// Against aubio's yin on the same tones, when aubiopitch is installed.

// Median of aubiopitch's non-zero estimates (Hz), 0 when it gave none.
double aubio_median(const std::string& wav) {
    std::string cmd = "aubiopitch -i " + wav + " -p yin -u freq 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    std::vector<double> v;
    double t, f;
    while (fscanf(p, "%lf %lf", &t, &f) == 2)
        if (f > 0) v.push_back(f);
    pclose(p);
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

TEST(PitchDetector, AgreesWithAubio) {
    if (std::system("command -v aubiopitch >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "aubiopitch not installed (Debian package aubio-tools)";
    const double freqs[] = {98.0, 146.83, 220.0, 261.63, 445.0, 659.26, 880.0};
    const std::string wav = wav_test::temp_path("tone.wav");
    for (double f : freqs) {
        auto tone = harmonic(22050, f, 44100);
        ASSERT_TRUE(wav_test::write(wav, tone, 44100));
        const double ref = aubio_median(wav);
        ASSERT_GT(ref, 0) << f;
        for (int alg : {0, 1}) {
            Det det;
            det.ctl(C_ALG, alg);
            det.input(tone);
            det.play(22050);
            const double c = cents_off(det.last_pitch(), ref);
            printf("tone %7.2f Hz: aubiopitch %8.3f Hz, algorithm %d %+6.2f cents from it\n", f, ref, alg, c);
            EXPECT_NEAR(c, 0, 20) << f << " algorithm " << alg;
        }
    }
    std::filesystem::remove(wav);
}

}  // namespace
