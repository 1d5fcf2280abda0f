// MultiCtl and GPIO: the controller values MultiCtl sends through its
// mapping and curve, gliding, and GPIO keeping its pins inert.
#include <gtest/gtest.h>

#include <cstring>

#include "ctl_test.h"
#include "synth/modules/psynth_modules.h"

namespace {
using ctl_test::Rec;
using ctl_test::Rig;
[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new synth_test::Env);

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
        {256, 2, 16384, 0, 32768, 30000, 0},           // two levels
        {256, 2, 16384, 0, 32768, 32768, 32768},
        {256, 0, 16384, 0, 32768, 30000, 0},           // 0 behaves as 2
        {256, 32768, 16384, 32768, 0, 10000, 22768},   // reversed record
        {256, 32768, 20000, 0, 32768, 32768, 32768},   // offset clamps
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

}  // namespace
