// The SpectraVoice module type: identity, controllers and harmonic chunks,
// table length by resolution, harmonic bins and the played frequency, the
// recalculation thread (one at a time, nothing lost while it is leaving,
// stopped by close), envelopes and every controller at its extremes.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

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
    ATTACK,
    RELEASE,
    POLY,
    MODE,
    SUSTAIN,
    RESOLUTION,
    HARMONIC,
    H_FREQ,
    H_VOLUME,
    H_WIDTH,
    H_TYPE
};
const int C5 = 15360;

// Magnitude of bin k of the table (a plain DFT of that one bin).
double bin_level(const int16_t* t, int len, int k) {
    double re = 0, im = 0;
    for (int i = 0; i < len; i++) {
        re += t[i] * cos(2 * M_PI * (double)k * i / len);
        im += t[i] * sin(2 * M_PI * (double)k * i / len);
    }
    return sqrt(re * re + im * im);
}

std::vector<int16_t> table_of(Rig& r) {
    std::vector<int16_t> t(131072);
    t.resize((size_t)psynth_spectravoice_copy_table((int32_t)r.mod, r.net, t.data(), (int32_t)t.size()));
    return t;
}

int peak_bin(Rig& r, int from, int to) {
    std::vector<int16_t> table = table_of(r);
    const int16_t* t = table.data();
    const int len = (int)table.size();
    if (len == 0) return -1;
    int best = -1;
    double top = 0;
    for (int k = from; k <= to; k++) {
        double v = bin_level(t, len, k);
        if (v > top) top = v, best = k;
    }
    return best;
}

// Waits until the recalculation count passes n (true) or 5 s go by.
bool wait_recalcs(Rig& r, uint32_t n) {
    for (int i = 0; i < 500; i++) {
        if (psynth_spectravoice_recalcs((int32_t)r.mod, r.net) > n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SpectraVoice, IdentityControllersAndChunks) {
    psynth_event e{};
    auto ask = [&](int cmd) {
        e.command = cmd;
        return psynth_spectravoice(-1, &e, nullptr);
    };
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_NAME), "SpectraVoice");
    EXPECT_STREQ((const char*)ask(PSYNTH_CMD_GET_COLOR), "#FF00E8");
    EXPECT_EQ(ask(PSYNTH_CMD_GET_OUTPUTS), 2);
    EXPECT_EQ(ask(PSYNTH_CMD_GET_FLAGS), PSYNTH_FLAG_GENERATOR);
    EXPECT_EQ(psynth_get_module_type(10), &psynth_spectravoice);
    Rig r("SpectraVoice");
    psynth_module* m = r.m();
    ASSERT_EQ(m->ctls_num, 13u);
    const char* names[] = {
        "Volume",   "Panning", "Attack",   "Release", "Polyphony", "Mode", "Sustain", "Spectrum resolution",
        "Harmonic", "H.freq",  "H.volume", "H.width", "H.type"};
    const int defs[] = {128, 128, 1, 512, 8, 4, 1, 1, 0, 1098, 255, 3, 0};
    for (int i = 0; i < 13; i++) {
        EXPECT_STREQ(m->ctls[i].name, names[i]);
        EXPECT_EQ(*m->ctls[i].val, defs[i]);
    }
    EXPECT_STREQ(m->ctls[MODE].label, "HQ;HQmono;LQ;LQmono;HQspline");
    EXPECT_EQ(m->ctls[RESOLUTION].normal, -5);
    // Harmonic 0 from controllers 9..12, the rest empty.
    const uint8_t* f = (const uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    const uint8_t* v = (const uint8_t*)psynth_get_chunk(r.mod, 1, r.net);
    const uint8_t* w = (const uint8_t*)psynth_get_chunk(r.mod, 2, r.net);
    ASSERT_TRUE(f && v && w);
    EXPECT_EQ(f[0] | f[1] << 8, 1098);
    EXPECT_EQ(v[0], 255);
    EXPECT_EQ(w[0], 3);
    for (int i = 1; i < 16; i++) EXPECT_EQ(v[i], 0);
    // Editing harmonic 5 writes its chunk entries; selecting it reads them back.
    r.ctl(HARMONIC, 5);
    EXPECT_EQ(r.ctl_value(H_FREQ), 0);
    r.ctl(H_FREQ, 4000);
    r.ctl(H_VOLUME, 100);
    EXPECT_EQ(f[10] | f[11] << 8, 4000);
    EXPECT_EQ(v[5], 100);
    r.ctl(HARMONIC, 0);
    EXPECT_EQ(r.ctl_value(H_FREQ), 1098);
    r.ctl(HARMONIC, 5);
    EXPECT_EQ(r.ctl_value(H_VOLUME), 100);
}

TEST(SpectraVoice, HarmonicBinsAndPlayedFrequency) {
    // 1098 Hz at resolution 1 (8192 samples): centre bin 203, bins 199..207.
    Rig r("SpectraVoice");
    std::vector<int16_t> table = table_of(r);
    const int16_t* t = table.data();
    const int len = (int)table.size();
    ASSERT_EQ(len, 8192);
    EXPECT_NEAR(peak_bin(r, 150, 260), 203, 2);
    double in_band = 0, out_band = 0;
    for (int k = 190; k <= 216; k++) (k >= 199 && k <= 207 ? in_band : out_band) += bin_level(t, len, k);
    EXPECT_GT(in_band, 20 * out_band);
    // Played at C5 the table runs at 24856 / 65536 x 44100 frames a second.
    r.ctl(ATTACK, 0);
    r.note_on(1, C5);
    r.render(44100);
    const double table_rate = 24856.0 / 65536 * 44100;
    const double want = 203 * table_rate / 8192;
    std::vector<float> part(r.out[0].begin() + 4410, r.out[0].end());
    EXPECT_NEAR(module_test::zero_cross_freq(part, 44100), want, 4 * table_rate / 8192);
}

TEST(SpectraVoice, ResolutionAndSilenceThroughTheThread) {
    Rig r("SpectraVoice");
    uint32_t n = psynth_spectravoice_recalcs((int32_t)r.mod, r.net);
    r.ctl(RESOLUTION, 0);
    ASSERT_TRUE(wait_recalcs(r, n));
    EXPECT_NEAR(peak_bin(r, 50, 150), 101, 1);
    EXPECT_EQ(table_of(r).size(), 4096u);
    n = psynth_spectravoice_recalcs((int32_t)r.mod, r.net);
    r.ctl(RESOLUTION, 5);
    ASSERT_TRUE(wait_recalcs(r, n));
    EXPECT_EQ(table_of(r).size(), 131072u);
    // Volume 0 on the only harmonic: an all-zero table.
    n = psynth_spectravoice_recalcs((int32_t)r.mod, r.net);
    r.ctl(H_VOLUME, 0);
    ASSERT_TRUE(wait_recalcs(r, n));
    std::vector<int16_t> t = table_of(r);
    EXPECT_EQ(t.size(), 131072u);
    int nonzero = 0;
    for (int16_t x : t) nonzero += x != 0;
    EXPECT_EQ(nonzero, 0);
}

TEST(SpectraVoice, NoRecalculationLostWhileTheThreadLeaves) {
    // With a 100 ms idle time the thread leaves often; edits land at random
    // moments around its exit. The table must always end up following the
    // last edit.
    psynth_spectravoice_set_idle_naps(1);
    Rig r("SpectraVoice");
    r.ctl(RESOLUTION, 0);
    uint32_t seed = 7;
    int freq = 0;
    for (int i = 0; i < 15; i++) {
        freq = 2000 + 500 * (i % 9);
        r.ctl(H_FREQ, freq);
        seed = seed * 1103515245u + 12345u;
        std::this_thread::sleep_for(std::chrono::milliseconds(60 + (seed >> 16) % 100));
    }
    const int want = (int)((int64_t)4096 * freq / 22050 / 2);
    int got = -1;
    for (int i = 0; i < 300 && std::abs(got - want) > 1; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = peak_bin(r, want - 30, want + 30);
    }
    EXPECT_NEAR(got, want, 1);
    psynth_spectravoice_set_idle_naps(80);
}

TEST(SpectraVoice, SetupWhileTheThreadRecalculates) {
    // An edit starts the thread on one frequency; a loader then writes
    // another into the chunk and finishes the setup. The setup's table must
    // win, and no table may be freed twice or lost (ASan, TSan).
    Rig r("SpectraVoice");
    r.ctl(RESOLUTION, 0);
    uint8_t* f = (uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    ASSERT_TRUE(f);
    for (int i = 0; i < 12; i++) {
        const int edited = 2000 + 700 * (i % 5), loaded = 9000 - 500 * (i % 7);
        r.ctl(H_FREQ, edited);
        f[0] = (uint8_t)(loaded & 255);
        f[1] = (uint8_t)(loaded >> 8);
        psynth_do_command(r.mod, PSYNTH_CMD_SETUP_DONE, r.net);
        const int want = (int)((int64_t)4096 * loaded / 22050 / 2);
        EXPECT_NEAR(peak_bin(r, want - 30, want + 30), want, 1) << "round " << i;
    }
}

TEST(SpectraVoice, EnvelopeAndVoices) {
    Rig r("SpectraVoice");
    r.ctl(MODE, 0);
    r.ctl(ATTACK, 256);  // one second
    r.ctl(RELEASE, 32);
    r.note_on(1, C5);
    r.render(22050);
    EXPECT_LT(module_test::peak(r.out[0], 0, 2000), module_test::peak(r.out[0], 20000) * 0.2f);
    EXPECT_EQ(r.m()->output_channels, 2);
    r.note_off(1);
    r.render(22050);
    // 0.125 s of release, then nothing.
    EXPECT_EQ(module_test::peak(r.out[0], 5600), 0.0f);
    EXPECT_EQ(r.note_off(1), 0);  // all idle now
    r.ctl(MODE, 3);
    EXPECT_EQ(r.m()->output_channels, 1);
}

TEST(SpectraVoice, ControllersAtTheirExtremes) {
    const int pitches[] = {INT_MIN, -40000, -1, 0, C5, 30720, INT_MAX};
    for (int ctl = 0; ctl < 13; ctl++) {
        for (int extreme = 0; extreme < 2; extreme++) {
            Rig r("SpectraVoice", ctl % 2 ? 44100 : 48000);
            const psynth_ctl& c = r.m()->ctls[ctl];
            uint32_t n = psynth_spectravoice_recalcs((int32_t)r.mod, r.net);
            r.ctl(ctl, extreme ? c.max : c.min);
            if (ctl == RESOLUTION || ctl >= H_FREQ) wait_recalcs(r, n);
            r.send(PSYNTH_CMD_SET_CTL, 0, 0, 0xffff, 126);
            int id = 0;
            for (int p : pitches) {
                r.note_on(id, p, (id % 3) ? 256 : 65535);
                id++;
            }
            r.render(4000);
            r.send(PSYNTH_CMD_ALL_NOTES_OFF);
            r.render(4000);
            for (int ch = 0; ch < 2; ch++) EXPECT_TRUE(module_test::all_finite(r.out[ch])) << ctl;
        }
    }
    // Every harmonic type at both width extremes builds a finite table.
    for (int type = 0; type <= 18; type++) {
        Rig r("SpectraVoice");
        for (int width : {0, 255}) {
            uint32_t n = psynth_spectravoice_recalcs((int32_t)r.mod, r.net);
            r.ctl(H_TYPE, type);
            r.ctl(H_WIDTH, width);
            r.ctl(H_FREQ, type * 1000);
            wait_recalcs(r, n);
        }
        r.note_on(1, C5);
        r.render(2000);
        EXPECT_TRUE(module_test::all_finite(r.out[0])) << type;
    }
}

}  // namespace
