// The envelope engine point by point: curve values, segment timing, the
// sustain modes, release from any stage, retriggering in the three smooth
// modes, volume smoothing and the result codes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "synth/psynth_envelope.h"

namespace {

const int kStep100 = 243478;  // 2^30 / 4410: 100 ms at 44.1 kHz
const float kScale = 1.0f / 1073741824.0f;

// A linear envelope at 44.1 kHz, gate open.
env started(int sustain_mode = 1, int smooth_mode = 2) {
    env e;
    env_init(&e, 0, 44100);
    e.sustain_mode = (uint8_t)sustain_mode;
    e.smooth_mode = (uint8_t)smooth_mode;
    env_start(&e);
    return e;
}

TEST(EnvCurve, ValuesAndShapes) {
    struct Case {
        int x, curve, want;
    } cases[] = {
        {16384, 0, 16384},
        {16384, 1, 8192},
        {16384, 2, 2048},
        {16384, 3, 24576},
        {16384, 4, 30720},
        {16384, 5, 16384},
        {0, 5, 0},
        {32768, 5, 32768},
        {0, 6, 0},
        {1, 6, 32768},
        {16384, 7, 32768},
        {100, 7, 3200},
        {32767, 8, 16384},
        {20480, 9, 16384},
        {0x1FFF, 10, 0x1000},
        {0x1FFF, 11, 0x1800},
        {12345, 12, 12345},
        {12345, 255, 12345},
    };
    for (auto c : cases) EXPECT_EQ(env_curve(c.x, c.curve), c.want) << c.x << " curve " << c.curve;
    // Every shape runs from 0 to full without falling back.
    for (int curve = 0; curve < 12; curve++) {
        EXPECT_EQ(env_curve(0, curve), 0) << curve;
        EXPECT_EQ(env_curve(32768, curve), 32768) << curve;
        int prev = 0;
        for (int x = 0; x <= 32768; x++) {
            int v = env_curve(x, curve);
            ASSERT_GE(v, prev) << "curve " << curve << " x " << x;
            prev = v;
        }
    }
    // The sine shape against double precision.
    for (int x = 0; x <= 32768; x += 97)
        EXPECT_NEAR(env_curve(x, 5), (sin(x * M_PI / 32768 - M_PI / 2) + 1) * 16384, 1.01) << x;
}

TEST(Env, InitAndParameters) {
    env e;
    memset(&e, 0x5A, sizeof(e));
    env_init(&e, 1, 44100);  // keep: the curves survive
    EXPECT_EQ(e.attack_curve, 0x5A);
    EXPECT_EQ(e.hold, 0x5A);
    env_init(&e, 0, 44100);
    EXPECT_EQ(e.attack_curve, 0);
    EXPECT_EQ(e.hold, 0);
    EXPECT_EQ(e.gate, 0);
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.volume, 0x8000);
    EXPECT_EQ(e.attack, 100);
    EXPECT_EQ(e.decay, 100);
    EXPECT_EQ(e.sustain, 0x4000);
    EXPECT_EQ(e.release, 100);
    EXPECT_EQ(e.sustain_mode, 1);
    EXPECT_EQ(e.smooth_mode, 2);
    EXPECT_EQ(e.changed, 1);
    EXPECT_EQ(e.sampling_freq, 44100);
    EXPECT_FLOAT_EQ(e.k1, 0.98585343f);
    EXPECT_FLOAT_EQ(e.k0, 0.014146566f);
    EXPECT_EQ(e.smooth_state, 1.0f);
    EXPECT_EQ(e.cur_volume, 1.0f);

    e.changed = 0;
    env_set_params(&e, 100, 100, 100);
    EXPECT_EQ(e.changed, 0);
    env_set_smooth(&e, 44100);
    EXPECT_EQ(e.changed, 0);
    env_set_smooth(&e, 48000);
    EXPECT_EQ(e.changed, 1);
    EXPECT_FLOAT_EQ(e.k1, (float)exp(-2 * M_PI * 100 / 48000));

    // Steps from the times at the next render: max(rate * ms / 1000, 1) frames.
    struct Case {
        int rate, ms, step;
    } cases[] = {{44100, 100, kStep100}, {44100, 0, 1 << 30},  {48000, 1000, 22369},
                 {8000, 1, 134217728},   {192000, 1000000, 5}, {44100, -5, 1 << 30}};
    for (auto c : cases) {
        env_init(&e, 0, c.rate);
        env_set_params(&e, c.ms, c.ms, c.ms);
        env_start(&e);
        float b[1];
        env_render(&e, b, 1, nullptr);
        EXPECT_EQ(e.attack_step, c.step) << c.rate << "/" << c.ms;
        EXPECT_EQ(e.decay_step, c.step);
        EXPECT_EQ(e.release_step, c.step);
    }
}

TEST(Env, NullAndInactive) {
    float b[4] = {7, 7, 7, 7};
    int out = 99;
    EXPECT_EQ(env_render(nullptr, b, 4, &out), 0);
    EXPECT_EQ(out, 0);
    env e;
    env_init(&e, 0, 44100);
    out = 99;
    EXPECT_EQ(env_render(&e, b, 4, &out), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(b[0], 7.0f);  // untouched
    env_init(nullptr, 0, 44100);
    env_start(nullptr);
    env_restart(nullptr);
    env_stop(nullptr);
    env_reset(nullptr);
    env_set_params(nullptr, 1, 2, 3);
    env_set_smooth(nullptr, 48000);
}

// Attack 100 ms takes 4,410 frames, the top is reached on frame 4,411,
// the decay then falls to the sustain level, which holds while the gate is open.
TEST(Env, AttackDecaySustainPointByPoint) {
    env e = started();
    std::vector<float> b(10000);
    int out = 0;
    ASSERT_EQ(env_render(&e, b.data(), 4410, &out), 1);
    EXPECT_EQ(out, 4410);
    for (int i = 0; i < 4410; i++) {
        int32_t level = (i + 1) * kStep100;
        ASSERT_EQ(b[i], (float)(level >> 15) * 32768.0f * kScale) << i;
    }
    EXPECT_EQ(e.stage, 0);  // 4,410 steps fall short of the top
    ASSERT_EQ(env_render(&e, b.data(), 1, &out), 1);
    EXPECT_EQ(e.stage, ENV_STAGE_DECAY);
    EXPECT_EQ(e.level, ENV_FULL);
    EXPECT_EQ(b[0], 1.0f);
    ASSERT_EQ(env_render(&e, b.data(), 4410, &out), 1);
    for (int i = 0; i < 4410; i++) {
        int32_t level = ENV_FULL - (i + 1) * kStep100;
        if (level < 0) level = 0;
        int32_t v = 0x4000 + ((0x4000 * (level >> 15)) >> 15);
        ASSERT_EQ(b[i], (float)v * 32768.0f * kScale) << i;
    }
    // Sustain: gate open, mode 1, volume 0.5 -> sustain / 32768 * volume.
    e.volume = 0x4000;
    e.smooth_state = e.cur_volume = 0.5f;  // no glide
    for (int blk = 0; blk < 5; blk++) {
        ASSERT_EQ(env_render(&e, b.data(), 1000, &out), 1);
        EXPECT_EQ(out, 1000);
        for (int i = 0; i < 1000; i++) ASSERT_EQ(b[i], 0.25f) << blk << "/" << i;
    }
    EXPECT_EQ(e.last_out, 0.5f);  // before the volume
}

TEST(Env, ZeroAttackStartsInTheDecay) {
    env e;
    env_init(&e, 0, 44100);
    env_set_params(&e, 0, 100, 100);
    env_start(&e);
    EXPECT_EQ(e.stage, ENV_STAGE_DECAY);
    EXPECT_EQ(e.level, ENV_FULL);
    float b[2];
    env_render(&e, b, 2, nullptr);
    int32_t v = 0x4000 + ((0x4000 * ((ENV_FULL - kStep100) >> 15)) >> 15);
    EXPECT_EQ(b[0], (float)v / 32768.0f);
}

// The release scales whatever the attack/decay part gives: stopped in the
// middle of the attack, the attack goes on under the falling release.
TEST(Env, ReleaseFromTheAttackAndItsEnd) {
    env e = started();
    std::vector<float> b(6000, 3.0f);
    int out = 0;
    env_render(&e, b.data(), 1000, &out);
    env_stop(&e);
    ASSERT_EQ(env_render(&e, b.data(), 3, &out), 1);
    for (int i = 0; i < 3; i++) {
        int32_t level = (1001 + i) * kStep100, rl = ENV_FULL - (i + 1) * kStep100;
        ASSERT_EQ(b[i], (float)(level >> 15) * (float)(rl >> 15) * kScale) << i;
    }
    // The release ends 4,411 steps after it began: frames before are written,
    // the rest of the block is zero, and the envelope is over.
    std::fill(b.begin(), b.end(), 3.0f);
    ASSERT_EQ(env_render(&e, b.data(), 6000, &out), 1);
    EXPECT_EQ(out, 4410 - 3);
    EXPECT_GT(b[out - 2], 0.0f);
    for (int i = out; i < 6000; i++) ASSERT_EQ(b[i], 0.0f) << i;
    EXPECT_EQ(e.active, 0);
    EXPECT_EQ(e.last_out, 0.0f);
    EXPECT_EQ(env_render(&e, b.data(), 10, &out), 0);
    EXPECT_EQ(out, 0);
}

// Mode 0: the decay runs into the release with the gate still open. Mode 2:
// the envelope starts again while the gate or hold is on.
TEST(Env, SustainModes) {
    std::vector<float> b(20000);
    int out = 0;
    {
        env e = started(0);
        // 441 frames each, so 442 steps per segment: the attack tops out on
        // frame 441, the decay reaches 0 on frame 883, and the release ends
        // on its 442nd step without writing that frame.
        env_set_params(&e, 10, 10, 10);
        ASSERT_EQ(env_render(&e, b.data(), 20000, &out), 1);
        EXPECT_EQ(out, 442 + 442 + 441);
        EXPECT_EQ(e.active, 0);
    }
    {
        env e = started(2);
        env_set_params(&e, 10, 10, 10);
        for (int blk = 0; blk < 3; blk++) {
            ASSERT_EQ(env_render(&e, b.data(), 20000, &out), 1);
            EXPECT_EQ(out, 20000);
            EXPECT_EQ(e.active, 1);
        }
        // Peaks of full level, one per cycle of three segments.
        int peaks = 0;
        for (int i = 0; i < 20000; i++) peaks += b[i] == 1.0f;
        EXPECT_GE(peaks, 20000 / (3 * 442));
        EXPECT_LE(peaks, 20000 / (3 * 441) + 1);
        // Hold keeps it cycling with the gate closed; without hold it ends.
        e.hold = 1;
        env_stop(&e);
        ASSERT_EQ(env_render(&e, b.data(), 20000, &out), 1);
        EXPECT_EQ(out, 20000);
        e.hold = 0;
        ASSERT_EQ(env_render(&e, b.data(), 20000, &out), 1);
        EXPECT_LT(out, 20000);
        EXPECT_EQ(e.active, 0);
    }
    {
        // Mode 1 with hold: the gate closes but the sustain holds.
        env e = started(1);
        e.hold = 1;
        env_stop(&e);
        env_render(&e, b.data(), 20000, &out);
        EXPECT_EQ(out, 20000);
        EXPECT_EQ(b[19999], 0.5f);
        EXPECT_EQ(e.stage & ENV_STAGE_RELEASE, 0);
    }
}

// Retriggering a sounding envelope: mode 2 continues from the last output
// along the attack curve; mode 1 restarts from 0 with the old output fading
// out at twice the attack speed; mode 0 jumps to 0.
TEST(Env, Retrigger) {
    std::vector<float> b(10000);
    int out = 0;
    const float step = (float)kStep100 * kScale;
    for (int curve : {0, 1, 2, 3, 4, 5, 7, 10}) {
        SCOPED_TRACE(curve);
        env e = started(1, 2);
        e.attack_curve = (uint8_t)curve;
        env_render(&e, b.data(), 1000, &out);  // part way up the attack
        float mid = e.last_out;
        env_render(&e, b.data(), 9000, &out);  // sustain at 0.5
        float sus = e.last_out;
        ASSERT_EQ(sus, 0.5f);
        for (float from : {sus, mid}) {
            e.last_out = from;
            env_start(&e);
            env_render(&e, b.data(), 4, &out);
            // Within a few attack steps of the old output; the 4-bit curve
            // can only continue from its step below.
            // (smooth rect rises 32 times faster than the steps).
            float tol = curve == 10 ? 0.125f : curve == 7 ? 40 * step : 8 * step;
            EXPECT_NEAR(b[0], from, tol) << from;
            EXPECT_GE(b[1], b[0]);
        }
    }
    // Mode 1, linear attack, from the sustain level 0.5.
    env e = started(1, 1);
    env_render(&e, b.data(), 10000, &out);
    ASSERT_EQ(e.last_out, 0.5f);
    env_start(&e);
    EXPECT_EQ(e.fade_out, 16384 * 32768);
    env_render(&e, b.data(), 3000, &out);
    int ended = -1;
    for (int i = 0; i < 3000; i++) {
        int64_t fade = (int64_t)16384 * 32768 - 2 * (int64_t)(i + 1) * kStep100;
        float attack = (float)(((i + 1) * kStep100) >> 15) * 32768.0f * kScale;
        float want = attack;
        if (fade >= 0 && ended < 0)
            want += (float)(fade >> 15) / 32768.0f;
        else if (ended < 0)
            ended = i;
        ASSERT_EQ(b[i], want) << i;
    }
    EXPECT_EQ(ended, 1102);  // 0.5 gone at two steps of 1/4410 per frame
    EXPECT_EQ(e.fade_out, 0);
    // Zero attack: twice its step (2^31) removes the old output at once.
    e = started(1, 1);
    env_set_params(&e, 0, 100, 100);
    env_render(&e, b.data(), 10000, &out);
    ASSERT_EQ(e.last_out, 0.5f);
    env_start(&e);
    env_render(&e, b.data(), 2, &out);
    EXPECT_EQ(e.fade_out, 0);
    EXPECT_LE(b[0], 1.0f);
    EXPECT_LE(b[1], b[0]);
    // Mode 0: from zero.
    e = started(1, 0);
    env_render(&e, b.data(), 10000, &out);
    env_start(&e);
    env_render(&e, b.data(), 1, &out);
    EXPECT_EQ(b[0], (float)(kStep100 >> 15) / 32768.0f);
}

TEST(Env, VolumeZeroAndSmoothing) {
    std::vector<float> b(4096, 3.0f);
    int out = 0;
    env e;
    env_init(&e, 0, 44100);
    e.volume = 0;
    env_start(&e);
    EXPECT_EQ(env_render(&e, b.data(), 4096, &out), 2);
    EXPECT_EQ(out, 4096);
    for (float v : b) ASSERT_EQ(v, 0.0f);

    // A volume change glides through the two one-pole stages.
    e = started(1, 2);
    env_render(&e, b.data(), 4096, &out);
    env_render(&e, b.data(), 4096, &out);
    env_render(&e, b.data(), 4096, &out);  // sustain 0.5
    e.volume = 0x4000;
    EXPECT_EQ(env_render(&e, b.data(), 4096, &out), 1);
    float m = 1.0f, c = 1.0f;
    for (int i = 0; i < 4096; i++) {
        m = 0.5f * e.k0 + m * e.k1;
        c = m * e.k0 + c * e.k1;
        ASSERT_EQ(b[i], 0.5f * c) << i;
    }
    EXPECT_NEAR(b[4095], 0.25f, 1e-4);
    EXPECT_GT(b[0], b[100]);
    // Mode 0 takes a volume at once; above unity amplifies.
    e.smooth_mode = 0;
    e.volume = 0x10000;
    EXPECT_EQ(env_render(&e, b.data(), 16, &out), 1);
    EXPECT_EQ(b[0], 1.0f);
    // A fresh start takes the volume at once too.
    e = started(1, 2);
    e.volume = 0x2000;
    env_reset(&e);
    env_start(&e);
    env_render(&e, b.data(), 1, &out);
    EXPECT_EQ(b[0], (float)(kStep100 >> 15) / 32768.0f * 0.25f);
}

}  // namespace
