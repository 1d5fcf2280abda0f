// The Input module type: channel mapping between the input and the
// module's outputs, both sample types, volume, and silence without input.
#include <gtest/gtest.h>

#include "module_test.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

enum { VOLUME, CHANNELS };

// Renders one block of n frames with the given interleaved input.
int64_t render_with(Rig& r, int n, const void* in, int type, int channels) {
    // Type 1 means int16 samples and 2 means float, as the cases below use them; n counts frames,
    // so the input must hold n * channels values.
    psynth_render_setup(n, 0, in, type, channels, r.net);
    psynth_render_all(r.net);
    psynth_clear_event_queues(r.net);
    return 0;
}

TEST(Input, Identity) {
    Rig r("Input");
    EXPECT_EQ(r.m()->ctls_num, 2u);
    EXPECT_EQ(r.m()->ctls[VOLUME].max, 1024);
    EXPECT_EQ(r.ctl_value(VOLUME), 256);
    EXPECT_EQ(r.ctl_value(CHANNELS), 0);
}

TEST(Input, ChannelMappingAndScaling) {
    const int n = 64;
    std::vector<int16_t> st16(n * 2), mono16(n);
    std::vector<float> stf(n * 2);
    for (int i = 0; i < n; i++) {
        st16[i * 2] = (int16_t)(i * 100);
        st16[i * 2 + 1] = (int16_t)(-i * 50);
        mono16[i] = (int16_t)(i * 10 - 300);
        stf[i * 2] = 0.01f * i;
        stf[i * 2 + 1] = -0.005f * i;
    }
    struct Case {
        int stereo, volume, type, in_ch;
        const void* in;
    };
    const Case cases[] = {
        {0, 256, 1, 2, st16.data()},    // mono setting: first input channel only
        {1, 256, 1, 2, st16.data()},    // stereo to stereo
        {1, 256, 1, 1, mono16.data()},  // mono input duplicated on both outputs
        {1, 1024, 1, 2, st16.data()},   // +12 dB
        {1, 1024, 2, 2, stf.data()},    // float input
        {0, 100, 2, 2, stf.data()},
    };
    for (const Case& c : cases) {
        Rig r("Input");
        r.ctl(CHANNELS, c.stereo);
        // 256 is unity, so 1024 multiplies by 4: the last left float sample, 0.01 * 63 = 0.63,
        // must come out as 2.52, without clipping at 1.
        r.ctl(VOLUME, c.volume);
        render_with(r, n, c.in, c.type, c.in_ch);
        psynth_module* m = r.m();
        // Checked before the loop because it bounds it: a wrong count could leave a channel
        // untested.
        ASSERT_EQ(m->output_channels, c.stereo ? 2 : 1);
        for (int ch = 0; ch < m->output_channels; ch++) {
            // An output without an input channel of its own takes the last one: with mono input,
            // ch 1 gives src 0. The mono setting has only ch 0, so it expects the left input and
            // not a mix of both.
            int src = ch < c.in_ch ? ch : c.in_ch - 1;
            for (int i = 0; i < n; i++) {
                double x = c.type == 1 ? ((const int16_t*)c.in)[i * c.in_ch + src] / 32768.0
                                       : ((const float*)c.in)[i * c.in_ch + src];
                EXPECT_NEAR(m->out_bufs[ch][i], x * c.volume / 256.0, 1e-6)
                    << "stereo " << c.stereo << " vol " << c.volume << " ch " << ch << " i " << i;
            }
        }
    }
}

TEST(Input, SilentWithoutInputOrVolume) {
    Rig r("Input");
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    psynth_module* m = r.m();
    // The handler is called directly to see its return value, so the block length and offset are
    // set by hand. It returns 0 when there is no input or the volume is 0, and 1 when it has
    // produced sound.
    m->frames = 32;
    m->offset = 0;
    psynth_render_setup(32, 0, nullptr, 0, 0, r.net);
    EXPECT_EQ(m->handler(r.mod, &e, r.net), 0);
    std::vector<float> in(64, 0.5f);
    r.ctl(VOLUME, 0);
    psynth_render_setup(32, 0, in.data(), 2, 2, r.net);
    EXPECT_EQ(m->handler(r.mod, &e, r.net), 0);
    r.ctl(VOLUME, 256);
    // Same input with the volume restored: the 0 before came from the volume alone.
    EXPECT_EQ(m->handler(r.mod, &e, r.net), 1);
}

}  // namespace
