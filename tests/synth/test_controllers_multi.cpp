// MultiCtl and GPIO: the controller values MultiCtl sends through its
// mapping and curve, gliding, and GPIO keeping its pins inert.
#include <gtest/gtest.h>

#include <cstring>

#include "ctl_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using ctl_test::Rec;
using ctl_test::Rig;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

void set_record(Rig& r, int k, int32_t lo, int32_t hi, int32_t field, uint8_t same = 0) {
    uint8_t* map = (uint8_t*)psynth_get_chunk(r.mod, 0, r.net);
    ASSERT_NE(map, nullptr);
    memcpy(map + k * 32, &lo, 4);
    memcpy(map + k * 32 + 4, &hi, 4);
    memcpy(map + k * 32 + 8, &field, 4);
    map[k * 32 + 12] = same;
}

TEST(MultiCtl, DefaultChunks) {
    Rig r("MultiCtl");
    EXPECT_EQ(psynth_get_module_type(39), psynth_multictl);
    EXPECT_EQ(psynth_get_module_type(37), psynth_gpio);
    size_t s0 = 0, s1 = 0;
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 0, r.net, &s0, nullptr, nullptr), 0);
    ASSERT_EQ(psynth_get_chunk_info(r.mod, 1, r.net, &s1, nullptr, nullptr), 0);
    EXPECT_EQ(s0, 512u);
    EXPECT_EQ(s1, 514u);
    const uint8_t* c = (const uint8_t*)psynth_get_chunk(r.mod, 1, r.net);
    EXPECT_EQ(c[2 * 256] | c[2 * 256 + 1] << 8, 32768);
    EXPECT_EQ(c[2 * 3] | c[2 * 3 + 1] << 8, 384);
    float pts[257];
    psynth_event e{};
    e.command = PSYNTH_CMD_READ_CURVE;
    e.curve.data = pts;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 257);
    EXPECT_FLOAT_EQ(pts[128], 0.5f);
}

TEST(MultiCtl, ValuePathTable) {
    struct Case {
        int gain, quant, offset;  // controller values on their own scales
        int32_t lo, hi;
        int value, want;
    } cases[] = {
        {256, 32768, 16384, 0, 32768, 12345, 12345},
        {512, 32768, 16384, 0, 32768, 10000, 20000},
        {512, 32768, 16384, 0, 32768, 20000, 32768},  // capped before mapping
        {256, 2, 16384, 0, 32768, 30000, 0},          // two levels
        {256, 2, 16384, 0, 32768, 32768, 32768},
        {256, 0, 16384, 0, 32768, 30000, 0},          // 0 behaves as 2
        {256, 32768, 16384, 32768, 0, 10000, 22768},  // reversed record
        {256, 32768, 20000, 0, 32768, 32768, 32768},  // offset clamps
        {256, 32768, 16384, 8192, 16384, 16384, 12288},
    };
    for (const Case& c : cases) {
        Rig r("MultiCtl");
        *r.m()->ctls[1].val = c.gain;
        *r.m()->ctls[2].val = c.quant;
        *r.m()->ctls[3].val = c.offset;
        set_record(r, 0, c.lo, c.hi, 3);
        r.ctl(0, c.value);
        auto ev = r.take();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].command, PSYNTH_CMD_SET_CTL);
        EXPECT_EQ(ev[0].ctl, 2);
        EXPECT_EQ(ev[0].value, c.want) << c.gain << " " << c.quant << " " << c.lo << " " << c.value;
    }
}

TEST(MultiCtl, SameLinkRecordsAndUnusedRecords) {
    Rig r("MultiCtl", 2);
    set_record(r, 0, 0, 32768, 1);
    set_record(r, 1, 32768, 0, 2, 1);  // same link as record 0
    set_record(r, 2, 0, 32768, 4);     // second link
    r.ctl(0, 1000);
    auto a = r.take(0), b = r.take(1);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].ctl, 0);
    EXPECT_EQ(a[0].value, 1000);
    EXPECT_EQ(a[1].ctl, 1);
    EXPECT_EQ(a[1].value, 31768);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].ctl, 3);
    // Hostile records: controller fields far out, ranges at the limits.
    set_record(r, 0, INT32_MIN, INT32_MAX, INT32_MAX);
    set_record(r, 1, INT32_MAX, INT32_MIN, 0x10000, 1);
    r.ctl(0, 32768);
    a = r.take(0);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_LE(a[0].value, 32768);
}

TEST(MultiCtl, ResponseGlidesAtTheControlRate) {
    Rig r("MultiCtl");
    set_record(r, 0, 0, 32768, 1);
    r.ctl(4, 16384);  // Response 500
    EXPECT_EQ(r.val(4), 500);
    r.ctl(0, 32768);
    EXPECT_TRUE(r.take().empty());  // nothing at once
    auto ev = r.take(0, 44100 / 10);
    ASSERT_GE(ev.size(), 10u);
    EXPECT_LE(ev.size(), 16u);  // 15 steps in 0.1 s at 150 Hz
    for (size_t i = 1; i < ev.size(); i++) EXPECT_GT(ev[i].value, ev[i - 1].value);
    EXPECT_GT(ev.back().value, 30000);
    // Muted: no sends, the net keeps the value.
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_MODULE_BITS;
    e.module_bits.bits = PSYNTH_MODULE_BIT_MUTE;
    psynth_handle_event(r.mod, &e, r.net);
    r.take();
    r.ctl(0, 0);
    EXPECT_TRUE(r.take(0, 4410).empty());
}

TEST(Gpio, KeepsPinsAndStaysSilent) {
    Rig r("GPIO");
    EXPECT_EQ(r.m()->ctls_num, 7u);
    r.ctl(0, 1);
    r.ctl(1, 17);
    r.ctl(3, 1);
    r.ctl(4, 200);
    r.take();
    EXPECT_EQ(r.val(1), 17);
    EXPECT_EQ(r.val(4), 200);
    for (int ch = 0; ch < r.m()->output_channels; ch++)
        for (int i = 0; i < 64; i++) EXPECT_EQ(r.m()->out_bufs[ch][i], 0.0f);
}

// A constant source (level / 32768 on both channels) linked into r's module.
uint32_t add_source(Rig& r, int level) {
    uint32_t src =
        (uint32_t)psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0, 125, 6, r.net);
    ((synth_test::Data*)psynth_get_module(src, r.net)->data)->level = level;
    psynth_make_link(r.mod, src, r.net);
    return src;
}

TEST(Sound2Ctl, LevelPathTable) {
    EXPECT_EQ(psynth_get_module_type(43), psynth_sound2ctl);
    struct Case {
        int absolute, gain, mode, level;  // level of the source, -32768..32767
        int lo, hi, want;
    } cases[] = {
        {0, 256, 1, 0, 0, 32768, 16384},  // silence is the middle
        {1, 256, 1, 0, 0, 32768, 0},
        {1, 256, 1, 8192, 0, 32768, 8192},
        {1, 512, 1, 8192, 0, 32768, 16384},   // gain doubles
        {1, 512, 1, 30000, 0, 32768, 32768},  // and clamps
        {0, 256, 0, -16384, 0, 32768, 8192},  // LQ, signed
        {0, 256, 1, 16384, 8192, 16384, 14336},
        {1, 256, 1, 16384, 32768, 0, 16384},
    };
    for (const Case& c : cases) {
        Rig r("Sound2Ctl", 2);
        add_source(r, c.level);
        r.ctl(125, 0);  // every step, also a first 0
        r.ctl(2, c.absolute);
        *r.m()->ctls[3].val = c.gain;
        *r.m()->ctls[4].val = 0;  // no smoothing
        *r.m()->ctls[5].val = c.mode;
        *r.m()->ctls[6].val = c.lo;
        *r.m()->ctls[7].val = c.hi;
        *r.m()->ctls[8].val = 3;
        auto ev = r.take(0, 4410);
        ASSERT_FALSE(ev.empty()) << c.level;
        EXPECT_EQ(ev.back().ctl, 2);
        EXPECT_NEAR(ev.back().value, c.want, 2) << c.absolute << " " << c.gain << " " << c.level;
        EXPECT_TRUE(r.take(1).empty());  // only the first link gets values
    }
}

TEST(Sound2Ctl, SmoothingChangesOnlyAndSilence) {
    Rig r("Sound2Ctl");
    uint32_t src = add_source(r, 16384);
    *r.m()->ctls[8].val = 1;
    r.ctl(125, 0);  // send every step
    auto ev = r.take(0, 44100 / 5);
    ASSERT_GE(ev.size(), 8u);  // 50 Hz for 0.2 s
    EXPECT_EQ(ev[0].value, 16384);
    // Smooth 255 keeps 255/256 of the last value per step.
    ((synth_test::Data*)psynth_get_module(src, r.net)->data)->level = 0;
    *r.m()->ctls[4].val = 255;
    ev = r.take(0, 882);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].value, (255 * 16384 + 0) / 256);
    // Changes only: unchanged values are not sent, and two seconds of
    // silent input stop the module. An OUT min change written behind the
    // net's back (no event, so the silence count runs on) goes out before
    // the two seconds and not after them; a controller event wakes it.
    r.ctl(125, 1);  // the event also restarts the silence count
    *r.m()->ctls[4].val = 0;
    ev = r.take(0, 44100 / 2);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().value, 0);
    EXPECT_TRUE(r.take(0, 4410).empty());  // unchanged: nothing sent
    *r.m()->ctls[6].val = 1000;
    ev = r.take(0, 4410);
    ASSERT_EQ(ev.size(), 1u);  // still running after 0.6 s of silence
    EXPECT_EQ(ev[0].value, 1000);
    r.take(0, 44100 * 2 + 4410);  // more than two seconds since that send
    *r.m()->ctls[6].val = 2000;
    EXPECT_TRUE(r.take(0, 44100).empty());
    r.ctl(6, 3000);
    ev = r.take(0, 4410);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().value, 3000);
    // Without changes only it keeps sending on silence.
    r.ctl(125, 0);
    r.take(0, 44100 * 3);
    EXPECT_FALSE(r.take(0, 4410).empty());
    // OUT controller 0: no sends at all.
    *r.m()->ctls[8].val = 0;
    ((synth_test::Data*)psynth_get_module(src, r.net)->data)->level = 8000;
    EXPECT_TRUE(r.take(0, 4410).empty());
    // Hostile values: every field at a 32-bit limit acts as its nearest
    // limit. The OUT controller caps at 255; gain 0 silences the input, so
    // the output heads for OUT min (32768, OUT max being 0) with smoothing
    // 255, one step after the other within a block (the recorder keeps only
    // the first events of each).
    for (uint32_t k = 0; k < r.m()->ctls_num; k++) *r.m()->ctls[k].val = (k & 1) ? INT32_MIN : INT32_MAX;
    ev = r.take(0, 4410);
    ASSERT_GE(ev.size(), 2u);
    for (size_t j = 0; j < ev.size(); j++) {
        EXPECT_EQ(ev[j].command, PSYNTH_CMD_SET_CTL);
        EXPECT_EQ(ev[j].ctl, 254);
        if (j && ev[j].offset > ev[j - 1].offset) {
            EXPECT_EQ(ev[j].value, (255 * ev[j - 1].value + 32768) / 256) << j;
        }
        if (j) {
            EXPECT_GT(ev[j].value, ev[j - 1].value) << j;
        }
        EXPECT_LE(ev[j].value, 32768) << j;
    }
    EXPECT_GT(ev.back().value, ev[0].value);
}

}  // namespace
