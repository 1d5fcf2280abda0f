// The Generator module type: identity and controllers, pitch and level of
// a note, envelope timing, the voice search, voice commands, waveforms,
// panning and mono, the drawn-waveform curve and chunk, older project
// arithmetic, and every controller at its extremes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

enum { VOLUME, WAVEFORM, PANNING, ATTACK, RELEASE, POLY, MODE, SUSTAIN, FM, DUTY };
const int C5 = 15360;

TEST(Generator, IdentityAndControllers) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_generator(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "Generator");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#05FF00");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_INFO),
                 "Generator of periodic signal waveforms with the volume envelope.\n"
                 "Local controllers: Waveform, Panning");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_INPUTS), 1);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_EFFECT);
    EXPECT_EQ(psynth_find_module_type("Generator", nullptr), &psynth_generator);
    EXPECT_EQ(psynth_get_module_type(5), &psynth_generator);

    Rig r("Generator");
    struct Ctl {
        const char *name, *label;
        int min, max, def, type, group, normal, offset;
    } want[] = {
        {"Volume", "", 0, 256, 128, 0, 0, 256, 0},
        {"Waveform", "triangle;saw;square;noise (sampler);drawn;sin;hsin;asin;psin", 0, 8, 0, 1, 0, 8, 0},
        {"Panning", "", 0, 256, 128, 0, 0, 128, -128},
        {"Attack", "sec/256", 0, 512, 0, 0, 1, 512, 0},
        {"Release", "sec/256", 0, 512, 0, 0, 1, 512, 0},
        {"Polyphony", "ch.", 1, 16, 8, 1, 2, 16, 0},
        {"Mode", "stereo;mono", 0, 1, 1, 1, 2, 1, 0},
        {"Sustain", "off;on", 0, 1, 1, 1, 1, 1, 0},
        {"Freq.modulation by input", "", 0, 256, 0, 0, 2, 256, 0},
        {"Duty cycle", "", 0, 1022, 511, 0, 2, 511, 0},
    };
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 10u);
    for (int i = 0; i < 10; i++) {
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
    }
    EXPECT_STREQ(m->name, "Generator");
}

TEST(Generator, SineAtC5) {
    Rig r("Generator");
    r.ctl(WAVEFORM, 5);
    r.ctl(MODE, 0);
    EXPECT_EQ(r.note_on(1, C5), 1);
    r.render(44100);
    // Step 24856 over a 2^21 period: 522.6849 Hz; level 128 * 256 >> 8 / 256.
    EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100), 24856.0 * 44100 / 2097152, 0.01);
    EXPECT_NEAR(module_test::peak(r.out[0]), 0.5, 1e-4);
    EXPECT_NEAR(module_test::peak(r.out[1]), 0.5, 1e-4);
    // A note starts at phase 0x40000, where the sine reads sin(0).
    EXPECT_NEAR(r.out[0][0], 0.0f, 1e-3);
    // Velocity scales the level: 128 * 64 >> 8 = 32.
    Rig q("Generator");
    q.ctl(WAVEFORM, 5);
    q.note_on(1, C5, 64);
    q.render(4410);
    EXPECT_NEAR(module_test::peak(q.out[0]), 32.0 / 256, 1e-4);
}

// |square| follows the envelope exactly: 0.5 * 32767/32768 * (env >> 15) / 32768.
float square_level(uint32_t env) {
    return 0.5f * (32767.0f / 32768.0f) * (float)(env >> 15) / 32768.0f;
}

TEST(Generator, AttackAndReleaseTiming) {
    Rig r("Generator");
    r.ctl(WAVEFORM, 2);
    r.ctl(ATTACK, 256);  // one second
    r.ctl(RELEASE, 128);
    r.note_on(1, C5);
    r.render(44100 + 100);
    const uint32_t step = 0x40000000u / 44100;  // 24347
    EXPECT_EQ(step, 24347u);
    for (int i : {0, 1, 1000, 22050, 44099})
        EXPECT_NEAR(std::fabs(r.out[0][i]), square_level(step * (uint32_t)i), 1e-6) << i;
    // Full from frame 44102 on: 24347 * 44101 is still just short of it.
    EXPECT_NEAR(std::fabs(r.out[0][44100]), square_level(step * 44100), 1e-6);
    EXPECT_NEAR(std::fabs(r.out[0][44102]), square_level(0x40000000u), 1e-6);
    // Release of 128: 22050 frames down from full.
    r.note_off(1);
    r.render(22050 + 10);
    EXPECT_NEAR(std::fabs(r.out[0][0]), square_level(0x40000000u), 1e-6);
    EXPECT_NEAR(std::fabs(r.out[0][11025]), square_level(0x40000000u - 11025u * (0x40000000u / 22050)), 1e-5);
    EXPECT_EQ(module_test::peak(r.out[0], 22050), 0.0f);
    // The voice ended: the next render writes nothing.
    r.render(882);
    EXPECT_EQ(r.m()->out_silent_until[0], r.net->buf_size);
}

TEST(Generator, NoEnvelopeFollowsSustain) {
    // Attack and release 0, sustain off: starts and ends without sound.
    Rig r("Generator");
    r.ctl(SUSTAIN, 0);
    r.note_on(1, C5);
    r.render(882);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
    // Sustain on: full level until note off, then nothing at once.
    Rig s("Generator");
    s.ctl(WAVEFORM, 2);
    s.note_on(1, C5);
    s.render(882);
    EXPECT_NEAR(module_test::peak(s.out[0]), square_level(0x40000000u), 1e-6);
    s.note_off(1);
    s.render(882);
    EXPECT_EQ(module_test::peak(s.out[0]), 0.0f);
}

TEST(Generator, VoiceSearchAndIds) {
    // Polyphony 2, no envelope, sustain on: A, B, C held; C restarts A's
    // voice, so a note-off for A finds nothing and C keeps sounding.
    Rig r("Generator");
    r.ctl(WAVEFORM, 2);
    r.ctl(POLY, 2);
    r.note_on(1, C5);
    r.note_on(2, C5 + 256);
    r.note_on(3, C5 + 512);
    r.render(882);
    r.note_off(1);
    r.note_off(2);
    r.render(882);
    EXPECT_GT(module_test::peak(r.out[0]), 0.1f);
    r.note_off(3);
    r.render(882);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);

    // A repeated id releases its voice and starts another: one note-off
    // silences both.
    Rig q("Generator");
    q.ctl(WAVEFORM, 2);
    q.note_on(7, C5);
    q.render(100);
    q.note_on(7, C5 + 256);
    q.render(100);
    q.note_off(7);
    q.render(882);
    EXPECT_EQ(module_test::peak(q.out[0]), 0.0f);

    // After a clean every voice command but note-on is ignored.
    Rig c("Generator");
    c.note_on(1, C5);
    c.send(PSYNTH_CMD_CLEAN);
    EXPECT_EQ(c.note_off(1), 0);
    EXPECT_EQ(c.send(PSYNTH_CMD_SET_PITCH, 1, C5), 0);
    EXPECT_EQ(c.send(PSYNTH_CMD_ALL_NOTES_OFF), 1);
}

TEST(Generator, VoiceCommands) {
    // Sample offset 16384 on a triangle: half a period, the top (0x7fff/32768).
    Rig r("Generator");
    r.ctl(MODE, 0);
    r.note_on(1, C5);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_SAMPLE_OFFSET;
    e.id = 1;
    e.sample_offset.param = 16384;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 1);
    r.render(10);
    EXPECT_NEAR(r.out[0][0], 0.5f * 0x7fff / 32768, 1e-6);
    // Local panning hard left leaves channel 1 silent.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 0, PANNING), 1);
    r.render(100);
    EXPECT_GT(module_test::peak(r.out[0]), 0.4f);
    EXPECT_EQ(module_test::peak(r.out[1]), 0.0f);
    // Local waveform 2 (square) at most 8; an unknown local controller
    // falls to the net, which sets the module's controller.
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 2, WAVEFORM), 1);
    r.render(100);
    EXPECT_NEAR(module_test::peak(r.out[0]), 0.5f * 32767 / 32768, 1e-6);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 0, VOLUME), 0);
    EXPECT_EQ(r.ctl_value(VOLUME), 0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_LOCAL_CTL, 99, 0, 0, PANNING), 0);
    // A new pitch and velocity for the voice.
    r.ctl(VOLUME, 256);
    r.send(PSYNTH_CMD_SET_LOCAL_CTL, 1, 0, 16384, PANNING);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_PITCH, 1, C5 - 3072, 128), 1);
    r.render(4410);
    EXPECT_NEAR(module_test::peak(r.out[0]), 0.5f * 32767 / 32768, 1e-6);
    EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100), 2 * 522.68, 3.0);
    EXPECT_EQ(r.send(PSYNTH_CMD_SET_VELOCITY, 1, 0, 64), 1);
    r.render(100);
    EXPECT_NEAR(module_test::peak(r.out[0]), 0.25f * 32767 / 32768, 1e-6);
}

TEST(Generator, WaveformsAndPeriods) {
    // Periods in frames at C5 (step 24856): the octave relations of the
    // waveform table, and each waveform's peak level (volume 256).
    struct Case {
        int wave;
        double period;  // in 2^21 units
        float peak;
    } cases[] = {
        {0, 0.5, 1.0f}, {1, 0.5, 1.0f}, {2, 1, 32767.0f / 32768}, {4, 4, 120.0f / 128},
        {5, 1, 1.0f},   {6, 1, 1.0f},   {7, 0.5, 1.0f},           {8, 0.5, 0.79582f},  // sin(pi * 300 / 1024)
    };
    for (auto c : cases) {
        Rig r("Generator");
        r.ctl(VOLUME, 256);
        r.ctl(WAVEFORM, c.wave);
        r.ctl(DUTY, 300);
        r.note_on(1, C5);
        r.render(44100);
        EXPECT_NEAR(module_test::peak(r.out[0]), c.peak, 2e-3) << c.wave;
        // Autocorrelation peak at the period.
        double frames = c.period * 2097152.0 / 24856;
        const auto& v = r.out[0];
        double mean = 0;
        for (size_t i = 0; i < 8192; i++) mean += v[i] / 8192.0;
        auto corr = [&](int lag) {
            double s = 0;
            for (size_t i = 0; i + (size_t)lag < 8192; i++) s += (v[i] - mean) * (v[i + lag] - mean);
            return s;
        };
        int lag = (int)std::lround(frames);
        EXPECT_GT(corr(lag), 0.9 * corr(0)) << c.wave;
        EXPECT_LT(corr(lag / 2), 0.6 * corr(0)) << c.wave;
    }
    // Square duty: frames above zero are (1023 - duty) / 1024 of the period.
    for (int duty : {0, 255, 511, 1022}) {
        Rig r("Generator");
        r.ctl(WAVEFORM, 2);
        r.ctl(DUTY, duty);
        r.note_on(1, C5);
        r.render(44100);
        int pos = 0;
        for (float x : r.out[0]) pos += x > 0;
        EXPECT_NEAR(pos / 44100.0, (1023 - duty) / 1024.0, 0.01) << duty;
    }
    // Noise reads the shared table; channel 1 half the table further on.
    Rig n("Generator");
    n.ctl(WAVEFORM, 3);
    n.ctl(MODE, 0);
    n.note_on(1, C5);
    n.render(1000);
    int8_t* table = psynth_get_noise_table();
    uint32_t phase = 0x40000;
    for (int i = 0; i < 1000; i += 37, phase = 0x40000 + (uint32_t)i * 24856u) {
        EXPECT_FLOAT_EQ(n.out[0][i], table[(phase >> 16) & 0x7fff] / 128.0f * 0.5f) << i;
        EXPECT_FLOAT_EQ(n.out[1][i], table[(16384 + (phase >> 16)) & 0x7fff] / 128.0f * 0.5f) << i;
    }
}

TEST(Generator, PanningAndMono) {
    struct Case {
        int pan, mode;
        float left, right;
    } cases[] = {
        {128, 0, 0.5f, 0.5f},  {0, 0, 0.5f, 0.0f},   {256, 0, 0.0f, 0.5f},
        {192, 0, 0.25f, 0.5f}, {64, 0, 0.5f, 0.25f}, {128, 1, 0.5f, -1},
    };
    for (auto c : cases) {
        Rig r("Generator");
        r.ctl(WAVEFORM, 2);
        r.ctl(PANNING, c.pan);
        r.ctl(MODE, c.mode);
        r.note_on(1, C5);
        r.render(2000);
        EXPECT_NEAR(module_test::peak(r.out[0]), c.left * 32767 / 32768, 1e-5) << c.pan;
        if (c.right < 0) {
            EXPECT_EQ(r.m()->output_channels, 1);
            EXPECT_TRUE(r.out[1].empty());
        } else {
            EXPECT_NEAR(module_test::peak(r.out[1]), c.right * 32767 / 32768, 1e-5) << c.pan;
        }
    }
}

TEST(Generator, DrawnCurveAndChunk) {
    Rig r("Generator");
    // Untouched: nothing saved.
    r.send(PSYNTH_CMD_BEFORE_SAVE);
    EXPECT_EQ(psynth_get_chunk(r.mod, 0, r.net), nullptr);
    float f[40];
    for (int i = 0; i < 40; i++) f[i] = (float)(i - 16) / 16.0f;
    f[0] = 2.0f;
    f[1] = -2.0f;
    f[2] = NAN;
    EXPECT_EQ(psynth_curve(r.mod, 0, f, 40, 1, r.net), 32);
    EXPECT_EQ(psynth_curve(r.mod, 1, f, 40, 1, r.net), 0);
    EXPECT_EQ(psynth_curve(r.mod, 0, nullptr, 40, 1, r.net), 0);
    float back[32];
    EXPECT_EQ(psynth_curve(r.mod, 0, back, 0, 0, r.net), 32);
    EXPECT_FLOAT_EQ(back[0], 1.0f);
    EXPECT_FLOAT_EQ(back[1], -128.0f / 127);
    EXPECT_FLOAT_EQ(back[20], (float)(int)(4.0f / 16 * 127) / 127);
    float five[5];
    EXPECT_EQ(psynth_curve(r.mod, 0, five, 5, 0, r.net), 5);

    r.send(PSYNTH_CMD_BEFORE_SAVE);
    size_t size = 0;
    int32_t flags = -1, freq = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 0, r.net, &size, &flags, &freq), 0);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(freq, 44100);
    int8_t* c = (int8_t*)psynth_get_chunk(r.mod, 0, r.net);
    EXPECT_EQ(c[0], 127);
    EXPECT_EQ(c[1], -128);
    for (int i = 3; i < 32; i++) EXPECT_EQ(c[i], (int8_t)(int)((float)(i - 16) / 16.0f * 127.0f)) << i;

    // A module loaded with that chunk takes it and saves it again.
    Rig q("Generator");
    psynth_new_chunk(q.mod, 0, 32, 0, 44100, q.net);
    memcpy(psynth_get_chunk(q.mod, 0, q.net), c, 32);
    q.send(PSYNTH_CMD_SETUP_DONE);
    float got[32];
    psynth_curve(q.mod, 0, got, 32, 0, q.net);
    for (int i = 0; i < 32; i++) EXPECT_FLOAT_EQ(got[i], c[i] / 127.0f) << i;
    // A damaged short chunk fills what it holds; the save writes all 32.
    Rig s("Generator");
    psynth_new_chunk(s.mod, 0, 3, 0, 44100, s.net);
    memset(psynth_get_chunk(s.mod, 0, s.net), 5, 3);
    s.send(PSYNTH_CMD_SETUP_DONE);
    s.send(PSYNTH_CMD_BEFORE_SAVE);
    ASSERT_EQ(psynth_get_chunk_info(s.mod, 0, s.net, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 32u);
    int8_t* sc = (int8_t*)psynth_get_chunk(s.mod, 0, s.net);
    EXPECT_EQ(sc[2], 5);
    EXPECT_EQ(sc[3], psynth_default_drawn_waveform[3]);
}

TEST(Generator, OlderProjectsKeepTheirArithmetic) {
    // Before 1.9.6 the attack is a whole number of 1024-frame steps: attack 1
    // (172 frames) becomes none.
    for (uint32_t version : {0x01090500u, PSYNTH_BASE_VERSION}) {
        Rig r("Generator", 44100, version);
        r.ctl(WAVEFORM, 2);
        r.ctl(ATTACK, 1);
        r.note_on(1, C5);
        r.render(10);
        float want = square_level(version < 0x01090600u ? 0x40000000u : 0x40000000u / 172);
        EXPECT_EQ(r.out[0][0], 0.0f);
        EXPECT_NEAR(std::fabs(r.out[0][1]), want, 1e-6) << std::hex << version;
    }
    // Alternative saw (controller 152): a coarser ramp, only without input
    // modulation; it is not a controller, so the net keeps nothing.
    Rig r("Generator");
    r.ctl(WAVEFORM, 1);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 152);
    r.note_on(1, C5);
    r.render(200);
    uint32_t phase = 0x40000 + 100u * 24856u;
    int32_t s = (int32_t)(((phase >> 4) & 0x1f000) | ((phase >> 5) & 0x7ff));
    EXPECT_FLOAT_EQ(r.out[0][100], (float)(0x7fff - s) / 32768 * 0.5f);
}

TEST(Generator, InputModulatesPhase) {
    // A Generator fed by another: the modulated one drifts from the plain
    // one; the old square arithmetic scales its level twice.
    for (uint32_t version : {0x02000004u, PSYNTH_BASE_VERSION}) {
        Rig r("Generator", 44100, version);
        int src = psynth_add_module(-1, &psynth_generator, nullptr, 0, 0, 0, 0, 125, 6, r.net);
        psynth_make_link(r.mod, (uint32_t)src, r.net);
        psynth_event e{};
        e.command = PSYNTH_CMD_NOTE_ON;
        e.id = 1;
        e.note.value = 256;
        e.note.pitch = C5 + 3072;
        psynth_handle_event((uint32_t)src, &e, r.net);
        r.ctl(WAVEFORM, 2);
        r.ctl(FM, 256);
        r.note_on(1, C5);
        r.render(4410);
        EXPECT_TRUE(module_test::all_finite(r.out[0]));
        float want = version < 0x02000005u ? 0.25f * 32767 / 32768 * 32767 / 32768 : 0.5f * 32767 / 32768;
        EXPECT_NEAR(module_test::peak(r.out[0]), want, 1e-5) << std::hex << version;
        double f = module_test::zero_cross_freq(r.out[0], 44100);
        EXPECT_GT(std::fabs(f - 261.34), 1.0);
    }
}

TEST(Generator, ControllersAtTheirExtremes) {
    // Each controller at its minimum and maximum, notes across the whole
    // pitch range, odd velocities and ids: finite output, bounded level.
    const int pitches[] = {INT_MIN, -40000, -30724, -1, 0, C5, 30720, 100000, INT_MAX};
    for (int ctl = 0; ctl < 10; ctl++) {
        for (int extreme = 0; extreme < 2; extreme++) {
            Rig r("Generator");
            const psynth_ctl& c = r.m()->ctls[ctl];
            r.ctl(ctl, extreme ? c.max : c.min);
            r.send(PSYNTH_CMD_SET_CTL, 0, 0, 0x8000 + extreme * 0x7fff, ctl);
            int id = 0;
            for (int p : pitches) {
                r.note_on(id, p, (id % 3) ? 256 : 65535);
                id++;
            }
            r.send(PSYNTH_CMD_SET_LOCAL_CTL, 3, 0, 0xffff, WAVEFORM);
            r.send(PSYNTH_CMD_SET_LOCAL_CTL, 4, 0, 0xffff, PANNING);
            r.render(3000);
            r.send(PSYNTH_CMD_ALL_NOTES_OFF);
            r.render(3000);
            for (int ch = 0; ch < 2; ch++) {
                EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl << " " << extreme;
                EXPECT_LE(module_test::peak(r.out[ch]), 2.0f * 16 * 256) << ctl << " " << extreme;
            }
        }
    }
}

}  // namespace
