// The Sampler module type: a made sample plays at its own rate on C5, loops
// (forward and ping-pong) repeat exactly, release with the volume envelope
// off, sample parameters, and loading of WAV files and of XI instruments
// including hostile counts, lengths and loop points.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;

class FileEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        sfs_global_init();
    }
    void TearDown() override {
        sfs_global_deinit();
        Env::TearDown();
    }
};
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new FileEnv);

enum { VOLUME, PANNING, SMP_INTERP, ENV_INTERP, POLY, REC_THRESHOLD, TICK_LEN, RECORD };
const int C5 = 15360;
std::string sb(const std::string& name) {
    return ktest::sandbox_path(name);
}

// A 16-bit mono sample in slot -1 (whole instrument) of the given values.
int16_t* make_sample(Rig& r, const std::vector<int16_t>& v, int rate = 44100) {
    auto* p = (int16_t*)sampler_new_sample("t", r.mod, v.size() * 2, 16, 1, rate, r.net, -1);
    if (p) memcpy(p, v.data(), v.size() * 2);
    return p;
}

void volume_env_off(Rig& r) {
    uint8_t* e = (uint8_t*)psynth_get_chunk(r.mod, 258, r.net);
    ASSERT_TRUE(e);
    e[0] = 0;
    psynth_do_command(r.mod, PSYNTH_CMD_SETUP_DONE, r.net);
}

TEST(Sampler, NewSampleTuning) {
    Rig r("Sampler");
    std::vector<int16_t> v(100, 0);
    ASSERT_TRUE(make_sample(r, v));
    const uint8_t* rec = (const uint8_t*)psynth_get_chunk(r.mod, 1, r.net);
    EXPECT_EQ((int8_t)rec[16], 16);   // relative note
    EXPECT_EQ((int8_t)rec[13], 100);  // finetune
    EXPECT_EQ(rec[14], 0x10);
    uint32_t len;
    memcpy(&len, rec, 4);
    EXPECT_EQ(len, 100u);
}

TEST(Sampler, NoteAtTheSampleRate) {
    // A 441 Hz sine at 44100 and at 22050 Hz plays at 441 Hz on C5 and an
    // octave up on C6.
    for (int rate : {44100, 22050}) {
        Rig r("Sampler");
        const int n = rate;  // one second
        std::vector<int16_t> v(n);
        for (int i = 0; i < n; i++) v[i] = (int16_t)(20000 * sin(2 * M_PI * 441.0 * i / rate));
        ASSERT_TRUE(make_sample(r, v, rate));
        r.note_on(1, C5);
        r.render(22050);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 1000), 441.0, 441.0 * 0.003) << rate;
        EXPECT_GT(module_test::peak(r.out[0]), 0.2f);
        r.note_on(2, C5 - 12 * 256);
        r.render(11025);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 1000), 882.0, 882.0 * 0.003) << rate;
    }
}

// Renders one note of a ramp sample at step 1.0 with interpolation off and
// returns the left output divided back to sample values.
std::vector<int> play_ramp(int loop_type, uint32_t start, uint32_t length, int frames, int samples = 50) {
    Rig r("Sampler");
    std::vector<int16_t> v(samples);
    for (int i = 0; i < samples; i++) v[i] = (int16_t)(i * 256);
    EXPECT_TRUE(make_sample(r, v));
    sampler_sample_par(r.net, (int)r.mod, 0, 1, (int32_t)length, 1);
    sampler_sample_par(r.net, (int)r.mod, 0, 0, (int32_t)start, 1);
    sampler_sample_par(r.net, (int)r.mod, 0, 2, loop_type, 1);
    r.ctl(SMP_INTERP, 0);
    r.ctl(ENV_INTERP, 0);
    r.ctl(VOLUME, 512);
    // Exact 1.0 step: the accurate option takes the rate at the base pitch.
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 120);
    r.note_on(1, C5);
    r.render(frames);
    std::vector<int> out;
    for (float x : r.out[0]) out.push_back((int)lrintf(x * 32768.0f / 256.0f));
    return out;
}

TEST(Sampler, LoopsAreExact) {
    auto fwd = play_ramp(1, 10, 20, 200);
    for (int i = 0; i < 200; i++) {
        int want = i < 30 ? i : 10 + (i - 30) % 20;
        ASSERT_EQ(fwd[i], want) << "forward, frame " << i;
    }
    auto pp = play_ramp(2, 10, 20, 200);
    for (int i = 0; i < 200; i++) {
        int want;
        if (i < 30) {
            want = i;
        } else {
            int k = (i - 30) % 40;  // 29 28 .. 10 then 10 .. 29
            want = k < 20 ? 29 - k : 10 + (k - 20);
        }
        ASSERT_EQ(pp[i], want) << "ping-pong, frame " << i;
    }
    // Without a loop the voice ends with the sample.
    auto once = play_ramp(0, 0, 0, 100);
    for (int i = 0; i < 100; i++) ASSERT_EQ(once[i], i < 50 ? i : 0) << i;
}

// Cubic interpolation of a mono sample (a straight loop where no neighbour
// wraps or clamps) gives exactly what the general path gives for the same
// sample as stereo with equal channels: with and without a forward loop, at
// a step that is not whole, through many loop wraps.
TEST(Sampler, MonoCubicMatchesTheGeneralPath) {
    for (int loop_type : {0, 1}) {
        std::vector<float> outs[2];
        for (int ch : {1, 2}) {
            Rig r("Sampler");
            const int n = 300;
            std::vector<int16_t> v((size_t)n * ch);
            for (int i = 0; i < n; i++)
                for (int c = 0; c < ch; c++)
                    v[(size_t)(i * ch + c)] = (int16_t)(15000 * sin(i * 0.37) + 3000 * cos(i * 1.9));
            auto* p = (int16_t*)sampler_new_sample("t", r.mod, v.size() * 2, 16, ch, 44100, r.net, -1);
            ASSERT_TRUE(p);
            memcpy(p, v.data(), v.size() * 2);
            sampler_sample_par(r.net, (int)r.mod, 0, 1, 200, 1);
            sampler_sample_par(r.net, (int)r.mod, 0, 0, 37, 1);
            sampler_sample_par(r.net, (int)r.mod, 0, 2, loop_type, 1);
            r.ctl(SMP_INTERP, 2);
            r.note_on(1, C5 - 300);  // a step of about 1.07
            r.render(4000);
            outs[ch - 1] = r.out[0];
        }
        ASSERT_EQ(outs[0].size(), outs[1].size());
        float peak = 0;
        for (size_t i = 0; i < outs[0].size(); i++) {
            ASSERT_EQ(outs[0][i], outs[1][i]) << "loop " << loop_type << ", frame " << i;
            peak = std::max(peak, fabsf(outs[0][i]));
        }
        EXPECT_GT(peak, 0.1f);
    }
}

TEST(Sampler, PingPongOvershootFoldsBack) {
    // Loop 10..30; a jump to 2.5 loop lengths past the end continues
    // backwards from 20, turns at 10 and goes forwards again.
    Rig r("Sampler");
    std::vector<int16_t> v(200);
    for (int i = 0; i < 200; i++) v[i] = (int16_t)(i * 100);
    ASSERT_TRUE(make_sample(r, v));
    sampler_sample_par(r.net, (int)r.mod, 0, 1, 20, 1);
    sampler_sample_par(r.net, (int)r.mod, 0, 0, 10, 1);
    sampler_sample_par(r.net, (int)r.mod, 0, 2, 2, 1);
    r.ctl(SMP_INTERP, 0);
    r.ctl(ENV_INTERP, 0);
    r.ctl(VOLUME, 512);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 120);
    r.note_on(1, C5);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_SAMPLE_OFFSET;
    e.id = 1;
    e.sample_offset.param = 80;
    ASSERT_EQ(psynth_handle_event(r.mod, &e, r.net), 1);
    r.render(20);
    for (int i = 0; i < 20; i++) {
        int want = i <= 10 ? 20 - i : 10 + (i - 10);
        ASSERT_EQ((int)lrintf(r.out[0][i] * 32768.0f / 100.0f), want) << i;
    }
}

TEST(Sampler, PanningControllerFullLeft) {
    std::vector<float> left[2], right[2];
    for (int k = 0; k < 2; k++) {
        Rig r("Sampler");
        std::vector<int16_t> v(4000, 8000);
        ASSERT_TRUE(make_sample(r, v));
        r.ctl(PANNING, k ? 0 : 128);
        r.note_on(1, C5);
        r.render(1000);
        left[k] = r.out[0];
        right[k] = r.out[1];
    }
    EXPECT_GT(module_test::peak(right[0]), 0.05f);
    EXPECT_EQ(module_test::peak(right[1]), 0.0f);
    EXPECT_EQ(left[0], left[1]);
}

TEST(Sampler, HostileLoopsNeverHangOrOverRead) {
    struct Case {
        int type;
        uint32_t start, length;
    } cases[] = {
        {1, 10, 0}, {2, 10, 0}, {1, 49, 1}, {2, 49, 1}, {2, 48, 2}, {1, 0, 50}, {2, 0, 50},
    };
    for (const Case& c : cases) {
        auto out = play_ramp(c.type, c.start, c.length, 4096);
        for (int x : out) ASSERT_TRUE(x >= 0 && x < 50) << c.type << " " << c.start << " " << c.length;
    }
    // Loop points written straight into the record, past the data.
    Rig r("Sampler");
    std::vector<int16_t> v(50, 1000);
    ASSERT_TRUE(make_sample(r, v));
    uint8_t* rec = (uint8_t*)psynth_get_chunk(r.mod, 1, r.net);
    const uint32_t bad[][3] = {{1000, 40, 100}, {50, 0xFFFFFFF0u, 0x20}, {50, 10, 0xFFFFFFFFu}};
    for (auto& b : bad) {
        memcpy(rec, &b[0], 4);
        memcpy(rec + 4, &b[1], 4);
        memcpy(rec + 8, &b[2], 4);
        for (int type : {1, 2}) {
            rec[14] = (uint8_t)(0x10 | type);
            for (int interp : {0, 1, 2}) {
                r.ctl(SMP_INTERP, interp);
                r.note_on(1, C5 - 24 * 256);
                r.render(2048);
                EXPECT_TRUE(module_test::all_finite(r.out[0]));
                EXPECT_LE(module_test::peak(r.out[0]), 1.0f);
            }
        }
    }
}

TEST(Sampler, ReleaseWithoutVolumeEnvelope) {
    Rig r("Sampler");
    std::vector<int16_t> v(44100, 10000);
    ASSERT_TRUE(make_sample(r, v));
    volume_env_off(r);
    r.note_on(1, C5);
    r.render(1000);
    EXPECT_GT(module_test::peak(r.out[0], 500), 0.05f);
    r.note_off(1);
    r.render(256);
    // Fades over 32 frames, then silence.
    EXPECT_EQ(module_test::peak(r.out[0], 40), 0.0f);
    EXPECT_GT(module_test::peak(r.out[0], 0, 8), 0.01f);
}

TEST(Sampler, KeyBeyondTheSamplesPlaysNothing) {
    Rig r("Sampler");
    std::vector<int16_t> v(100, 1000);
    ASSERT_TRUE(make_sample(r, v));
    uint8_t* ins = (uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    ins[260 + 60] = 5;
    EXPECT_EQ(r.note_on(1, C5), 0);
    EXPECT_EQ(r.note_on(2, C5 - 256), 1);
}

TEST(Sampler, PitchesAtTheIntLimits) {
    // Notes and pitch changes anywhere in the int range (a pattern's pitch
    // slides and finetunes can reach far): the voice arithmetic stays
    // defined and the output finite. The old 1.7 key mapping too.
    for (uint32_t version : {(uint32_t)PSYNTH_BASE_VERSION, 0x1070000u}) {
        Rig r("Sampler", 44100, version);
        std::vector<int16_t> v(4410);
        for (size_t i = 0; i < v.size(); i++) v[i] = (int16_t)(i * 37);
        ASSERT_TRUE(make_sample(r, v));
        r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 120);  // the accurate-rate option
        const int32_t pitches[] = {INT32_MIN, INT32_MIN + 1, -40000000,     -1,
                                   C5,        40000000,      INT32_MAX - 1, INT32_MAX};
        for (int32_t on : pitches) {
            for (int32_t to : {INT32_MIN, C5, INT32_MAX}) {
                r.note_on(1, on);
                r.render(128);
                EXPECT_TRUE(module_test::all_finite(r.out[0])) << on;
                r.send(PSYNTH_CMD_SET_PITCH, 1, to);
                r.render(128);
                EXPECT_TRUE(module_test::all_finite(r.out[0])) << on << " to " << to;
            }
        }
    }
}

TEST(Sampler, OldDataUpgradedAndXiFieldsBeforeSave) {
    Rig r("Sampler");
    std::vector<int16_t> v(100, 0);
    ASSERT_TRUE(make_sample(r, v));
    psynth_do_command(r.mod, PSYNTH_CMD_BEFORE_SAVE, r.net);
    uint8_t* ins = (uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    // The default volume envelope in XI form: 3 points, y 64 then 0.
    EXPECT_EQ(ins[228], 3);
    EXPECT_EQ(ins[132 + 2], 64);
    EXPECT_EQ(ins[236], 3);
    // Data without the magic: the XI map and envelope become the real ones.
    memset(ins + 252, 0, 8);
    for (int k = 0; k < 96; k++) ins[36 + k] = (uint8_t)(k / 48);
    ins[260 + 100] = 0;
    ins[228] = 1;
    ins[132] = 5;
    ins[134] = 32;
    ins[236] = 1;
    ins[28] = 2;
    psynth_do_command(r.mod, PSYNTH_CMD_SETUP_DONE, r.net);
    ins = (uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    EXPECT_EQ(memcmp(ins + 252, "PMAS", 4), 0);
    EXPECT_EQ(ins[256], 6);
    EXPECT_EQ(ins[260 + 95], 1);
    EXPECT_EQ(ins[260 + 100], 1);
    const uint8_t* env = (const uint8_t*)psynth_get_chunk(r.mod, 258, r.net);
    EXPECT_EQ(env[0], 1);
    EXPECT_EQ(env[8], 1);
    EXPECT_EQ(env[20], 5);
    EXPECT_EQ(env[22] | env[23] << 8, 32 * 512);
}

TEST(Sampler, SampleParameters) {
    Rig r("Sampler");
    std::vector<int16_t> v(100, 0);
    ASSERT_TRUE(make_sample(r, v));
    const int m = (int)r.mod;
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 6, 128, 1), 100);
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 6, 0, 0), 100);  // unchanged
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 1, 50, 1), 0);
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 0, 60, 1), 0);  // 60 + 50 > 100: refused
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 0, 50, 1), 0);
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 0, 0, 0), 50);
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 4, 65, 1), 64);
    EXPECT_EQ(sampler_sample_par(r.net, m, 0, 4, 0, 0), 64);
    EXPECT_EQ(sampler_sample_par(r.net, m, 5, 4, 0, 0), 0);  // no record
    EXPECT_EQ(sampler_sample_par(r.net, -1, 0, 4, 0, 0), 0);
}

TEST(Sampler, LoadWav) {
    if (system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox missing";
    std::string wav = sb("w.wav"), raw = sb("w.raw");
    ASSERT_EQ(
        system(
            ("sox -n -r 22050 -c 2 -b 16 " + wav + " synth 0.1 sine 300 sine 500 >/dev/null 2>&1").c_str()),
        0);
    ASSERT_EQ(system(("sox " + wav + " -t raw " + raw + " >/dev/null 2>&1").c_str()), 0);
    FILE* f = fopen(raw.c_str(), "rb");
    std::vector<int16_t> want(2205 * 2);
    ASSERT_EQ(fread(want.data(), 2, want.size(), f), want.size());
    fclose(f);
    Rig r("Sampler");
    ASSERT_EQ(sampler_load(wav.c_str(), 0, r.mod, r.net, -1), 0);
    size_t size = 0;
    int32_t flags = 0, freq = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 2, r.net, &size, &flags, &freq), 0);
    EXPECT_EQ(size, want.size() * 2);
    EXPECT_EQ(flags, 2 + 8);
    EXPECT_EQ(freq, 22050);
    EXPECT_EQ(memcmp(psynth_get_chunk(r.mod, 2, r.net), want.data(), size), 0);
    const uint8_t* ins = (const uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    EXPECT_STREQ((const char*)ins + 4, "w.wav");
    EXPECT_EQ(sampler_load(sb("none.wav").c_str(), 0, r.mod, r.net, -1), -1);
}

// ---- XI ----

struct XiSample {
    uint32_t len, ls, ll;
    uint8_t type;
    std::vector<uint8_t> data;  // as stored (deltas)
};

std::vector<uint8_t> make_xi(const std::vector<XiSample>& s, uint16_t count, uint8_t vol_points = 2,
                             bool extended = false) {
    std::vector<uint8_t> f(298, 0);
    memcpy(f.data(), "Extended Instrument: ", 21);
    memcpy(f.data() + 21, "inst", 4);
    f[43] = 0x1a;
    memcpy(f.data() + 44, extended ? "vorneshal" : "FastTracker v2.00", extended ? 9 : 17);
    f[64] = 2;
    f[65] = 1;
    uint8_t* body = f.data() + 66;
    for (int k = 0; k < 96; k++) body[k] = (uint8_t)(k < 48 ? 0 : (s.size() > 1 ? 1 : 0));
    // Volume envelope: (0, 64), (10, 0).
    body[96 + 2] = 64;
    body[96 + 4] = 10;
    body[192] = vol_points;
    body[200] = 1;
    f[296] = (uint8_t)count;
    f[297] = (uint8_t)(count >> 8);
    for (const XiSample& x : s) {
        uint8_t h[40] = {};
        memcpy(h, &x.len, 4);
        memcpy(h + 4, &x.ls, 4);
        memcpy(h + 8, &x.ll, 4);
        h[12] = 40;
        h[14] = x.type;
        h[15] = 128;
        f.insert(f.end(), h, h + 40);
    }
    for (const XiSample& x : s) f.insert(f.end(), x.data.begin(), x.data.end());
    return f;
}

std::string write_file(const std::string& name, const std::vector<uint8_t>& b) {
    std::string p = sb(name);
    FILE* f = fopen(p.c_str(), "wb");
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
    return p;
}

TEST(Sampler, LoadXi) {
    // Sample 0: 8-bit deltas 1,1,1,1 -> 1,2,3,4. Sample 1: 16-bit stereo,
    // left values then right values, deltas -> L 100,300 R -5,-15.
    std::vector<uint8_t> s1 = {100, 0, 200, 0, 0xFB, 0xFF, 0xF6, 0xFF};
    std::vector<XiSample> s = {{4, 1, 2, 1, {1, 1, 1, 1}}, {8, 4, 4, 0x30 | 1, s1}};
    std::string p = write_file("a.xi", make_xi(s, 2));
    Rig r("Sampler");
    ASSERT_EQ(sampler_load(p.c_str(), 0, r.mod, r.net, -1), 0);
    const int8_t* d0 = (const int8_t*)psynth_get_chunk(r.mod, 2, r.net);
    ASSERT_TRUE(d0);
    EXPECT_EQ(d0[0], 1);
    EXPECT_EQ(d0[3], 4);
    const int16_t* d1 = (const int16_t*)psynth_get_chunk(r.mod, 4, r.net);
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1[0], 100);
    EXPECT_EQ(d1[1], -5);
    EXPECT_EQ(d1[2], 300);
    EXPECT_EQ(d1[3], -15);
    const uint8_t* rec1 = (const uint8_t*)psynth_get_chunk(r.mod, 3, r.net);
    uint32_t len, ls, ll;
    memcpy(&len, rec1, 4);
    memcpy(&ls, rec1 + 4, 4);
    memcpy(&ll, rec1 + 8, 4);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(ls, 1u);
    EXPECT_EQ(ll, 1u);
    EXPECT_EQ(rec1[14] & 0x70, 0x50);
    EXPECT_EQ(rec1[12], 64);
    const uint8_t* ins = (const uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    EXPECT_STREQ((const char*)ins + 4, "inst");
    EXPECT_EQ(ins[28], 2);
    EXPECT_EQ(ins[260 + 127], 1);  // keys 96.. take key 95's sample
    const uint8_t* env = (const uint8_t*)psynth_get_chunk(r.mod, 258, r.net);
    EXPECT_EQ(env[8], 2);
    EXPECT_EQ(env[20 + 2] | env[20 + 3] << 8, 32768);
    r.note_on(1, C5);
    r.render(512);
    EXPECT_TRUE(module_test::all_finite(r.out[0]));

    // The same image from a memory file (no temporary file on disk).
    std::vector<uint8_t> img = make_xi(s, 2);
    void* block = smem_alloc(img.size());
    memcpy(block, img.data(), img.size());
    sfs_handle f = sfs_open_in_memory(nullptr, block, img.size());
    Rig r2("Sampler");
    ASSERT_EQ(sampler_load(nullptr, f, r2.mod, r2.net, -1), 0);
    sfs_close(f);
    smem_free(block);
    size_t a = 0, b = 0;
    psynth_get_chunk_info(r.mod, 4, r.net, &a, nullptr, nullptr);
    psynth_get_chunk_info(r2.mod, 4, r2.net, &b, nullptr, nullptr);
    ASSERT_EQ(a, b);
    EXPECT_EQ(memcmp(psynth_get_chunk(r.mod, 4, r.net), psynth_get_chunk(r2.mod, 4, r2.net), a), 0);
}

TEST(Sampler, LoadXiSingleSlotKeepsInstrument) {
    std::vector<XiSample> s = {{0, 0, 0, 0, {}}, {3, 0, 0, 0, {5, 1, 1}}};
    std::string p = write_file("b.xi", make_xi(s, 2));
    Rig r("Sampler");
    std::vector<int16_t> v(10, 0);
    ASSERT_TRUE(make_sample(r, v));
    ASSERT_EQ(sampler_load(p.c_str(), 0, r.mod, r.net, 3), 0);
    const int8_t* d = (const int8_t*)psynth_get_chunk(r.mod, 8, r.net);
    ASSERT_TRUE(d);
    EXPECT_EQ(d[2], 7);
    const uint8_t* ins = (const uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    EXPECT_STREQ((const char*)ins + 4, "t");
    EXPECT_EQ(ins[28], 4);
}

TEST(Sampler, HostileXi) {
    Rig r("Sampler");
    // More samples than slots.
    std::vector<XiSample> none;
    EXPECT_EQ(sampler_load(write_file("c.xi", make_xi(none, 200)).c_str(), 0, r.mod, r.net, -1), -1);
    // Volume envelope point count far above 12.
    std::vector<XiSample> one = {{4, 0, 0, 0, {1, 1, 1, 1}}};
    ASSERT_EQ(sampler_load(write_file("d.xi", make_xi(one, 1, 250)).c_str(), 0, r.mod, r.net, -1), 0);
    const uint8_t* env = (const uint8_t*)psynth_get_chunk(r.mod, 258, r.net);
    EXPECT_EQ(env[8], 12);
    r.note_on(1, C5);
    r.render(1024);
    // A sample length past the end of the file, with a loop beyond it.
    std::vector<XiSample> big = {{0x7FFFFFF0u, 0x10000000u, 0x60000000u, 1, {1, 2, 3, 4, 5, 6}}};
    ASSERT_EQ(sampler_load(write_file("e.xi", make_xi(big, 1)).c_str(), 0, r.mod, r.net, -1), 0);
    size_t size = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 2, r.net, &size, nullptr, nullptr), 0);
    EXPECT_EQ(size, 6u);
    r.note_on(2, C5);
    r.render(1024);
    EXPECT_TRUE(module_test::all_finite(r.out[0]));
    // Cut short inside the headers.
    auto cut = make_xi(one, 1);
    cut.resize(310);
    EXPECT_EQ(sampler_load(write_file("f.xi", cut).c_str(), 0, r.mod, r.net, -1), -1);
    r.note_on(3, C5);
    r.render(256);
}

}  // namespace

namespace {

// Records n frames of a ramp fed through an Input module; returns the
// Sampler rig's instrument afterwards (data, flags, rate).
struct Take {
    std::vector<uint8_t> data;
    int32_t flags = 0, freq = 0;
};

// Reaches 1.5 so that 16-bit takes show the limiting.
float ramp_at(int k) {
    return (float)(k % 1000) / 1000.0f * 1.5f;
}

bool wait_for_sample(Rig& r, const char* name_prefix) {
    // The thread replaces the instrument under the module's lock.
    smutex* mx = psynth_get_module_mutex(r.mod, r.net);
    for (int i = 0; i < 500; i++) {
        smutex_lock(mx);
        const char* ins = (const char*)psynth_get_chunk(r.mod, 0, r.net);
        bool done = ins && strncmp(ins + 4, name_prefix, strlen(name_prefix)) == 0;
        smutex_unlock(mx);
        if (done) return true;
        stime_sleep_ms(10);
    }
    return false;
}

// Feeds the Sampler through an Input module and starts a take. set is the
// command that sets Record: SET_LOCAL_CTL is what a pattern cell with a
// note sends.
void start_take(Rig& r, bool mono, bool half, bool sixteen, int set = PSYNTH_CMD_SET_CTL) {
    int in =
        psynth_add_module(-1, psynth_find_module_type("Input", nullptr), nullptr, 0, 0, 0, 0, 125, 6, r.net);
    EXPECT_GT(in, 0);
    psynth_do_command((uint32_t)in, PSYNTH_CMD_SETUP_DONE, r.net);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = 1;
    e.note.value = 1;  // stereo
    psynth_handle_event((uint32_t)in, &e, r.net);
    psynth_make_link(r.mod, (uint32_t)in, r.net);
    r.ctl(REC_THRESHOLD, 0);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, mono, 125);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, half, 124);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, sixteen, 123);
    r.send(set, 0, 0, 2, RECORD);
}

// Renders frames of the ramp (times sign) in the left input, its negative
// in the right.
void feed(Rig& r, int frames, float sign = 1.0f) {
    std::vector<float> buf;
    int done = 0;
    while (done < frames) {
        int n = std::min(frames - done, r.net->max_buf_size);
        buf.resize((size_t)n * 2);
        for (int i = 0; i < n; i++) {
            buf[i * 2] = sign * ramp_at(done + i);
            buf[i * 2 + 1] = -buf[i * 2];
        }
        psynth_render_setup(n, 0, buf.data(), 2, 2, r.net);
        psynth_render_all(r.net);
        psynth_clear_event_queues(r.net);
        done += n;
    }
}

// Stops the take; the instrument afterwards.
Take finish(Rig& r, bool discard = false, int set = PSYNTH_CMD_SET_CTL) {
    Take t;
    if (discard) {
        sampler_record(r.net, r.mod, 1, 0);
        stime_sleep_ms(100);
    } else {
        r.send(set, 0, 0, 0, RECORD);
        EXPECT_TRUE(wait_for_sample(r, "sampler_"));
    }
    size_t size = 0;
    if (psynth_get_chunk_info(r.mod, 2, r.net, &size, &t.flags, &t.freq) == 0) {
        const uint8_t* p = (const uint8_t*)psynth_get_chunk(r.mod, 2, r.net);
        t.data.assign(p, p + size);
    }
    return t;
}

Take record(bool mono, bool half, bool sixteen, int frames, bool discard = false) {
    Rig r("Sampler");
    start_take(r, mono, half, sixteen);
    feed(r, frames);
    return finish(r, discard);
}

TEST(SamplerRecording, TakesBecomeSamples) {
    // A mono 16-bit take of 1 s at 44100 Hz: 44100 frames; values beyond
    // 1.0 limited.
    Take t = record(true, false, true, 44100);
    ASSERT_EQ(t.data.size(), 44100u * 2);
    EXPECT_EQ(t.flags & 15, 2);
    EXPECT_EQ(t.freq, 44100);
    const int16_t* v = (const int16_t*)t.data.data();
    for (int k = 0; k < 44100; k++) {
        float x = ramp_at(k) * 32768.0f;
        int want = x >= 32767.0f ? 32767 : (int)x;
        ASSERT_EQ(v[k], want) << k;
    }

    // Half rate, float, stereo: every second frame, at 22050 Hz.
    Take h = record(false, true, false, 44100);
    ASSERT_EQ(h.data.size(), 22050u * 2 * 4);
    EXPECT_EQ(h.flags & 15, 4 + 8);
    EXPECT_EQ(h.freq, 22050);
    const float* f = (const float*)h.data.data();
    for (int k = 0; k < 22050; k++) {
        ASSERT_EQ(f[2 * k], ramp_at(2 * k)) << k;
        ASSERT_EQ(f[2 * k + 1], -ramp_at(2 * k)) << k;
    }
}

// A take goes through "3:/sampler_<module>_recording" and the instrument is
// named "sampler_<module>_recording". Two engines' Samplers of the same
// module number recording at once each keep their own take (the second
// writes a file of its own); no file stays behind.
TEST(SamplerRecording, FileAndInstrumentNames) {
    Rig a("Sampler"), b("Sampler");
    ASSERT_EQ(a.mod, b.mod);
    const std::string name = "sampler_" + std::to_string(a.mod) + "_recording";
    start_take(a, false, false, false);
    feed(a, 4410);
    bool seen = false;
    for (int i = 0; i < 500 && !seen; i++) {
        seen = sfs_get_file_size(("3:/" + name).c_str(), nullptr) > 0;
        if (!seen) stime_sleep_ms(10);
    }
    EXPECT_TRUE(seen) << "3:/" << name;
    start_take(b, false, false, false);
    feed(b, 4410, -1.0f);
    feed(a, 4410);
    Take ta = finish(a), tb = finish(b);
    for (Rig* r : {&a, &b}) {
        const char* ins = (const char*)psynth_get_chunk(r->mod, 0, r->net);
        ASSERT_TRUE(ins);
        EXPECT_EQ(std::string(ins + 4, strnlen(ins + 4, 22)), name);
    }
    ASSERT_EQ(ta.data.size(), 8820u * 2 * 4);
    ASSERT_EQ(tb.data.size(), 4410u * 2 * 4);
    const float* fa = (const float*)ta.data.data();
    const float* fb = (const float*)tb.data.data();
    for (int k = 0; k < 4410; k++) {
        ASSERT_EQ(fa[2 * k], ramp_at(k)) << k;
        ASSERT_EQ(fa[2 * (k + 4410)], ramp_at(k)) << k;
        ASSERT_EQ(fb[2 * k], -ramp_at(k)) << k;
    }
    char* temp = sfs_make_filename(nullptr, "3:/", SFS_MAKE_REAL);
    ASSERT_TRUE(temp);
    std::string left =
        ktest::command_output(std::string("ls -A '") + temp + "' | grep -c '^sampler_' || true");
    smem_free(temp);
    EXPECT_EQ(left, "0\n");
}

TEST(SamplerRecording, LocalControllerStartsATake) {
    Rig r("Sampler");
    start_take(r, true, false, true, PSYNTH_CMD_SET_LOCAL_CTL);
    feed(r, 4410);
    Take t = finish(r, false, PSYNTH_CMD_SET_LOCAL_CTL);
    EXPECT_EQ(t.data.size(), 4410u * 2);
    // The threshold and the tick length are shown with attribute 2.
    EXPECT_EQ(r.m()->ctls[REC_THRESHOLD].attr, 2);
    EXPECT_EQ(r.m()->ctls[TICK_LEN].attr, 2);
    EXPECT_EQ(r.m()->ctls[RECORD].attr, 0);
}

TEST(SamplerRecording, DiscardKeepsTheInstrument) {
    Take t = record(true, false, true, 4410, true);
    EXPECT_TRUE(t.data.empty());
}

}  // namespace
