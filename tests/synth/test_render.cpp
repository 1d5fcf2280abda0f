// The net render with stand-in modules: pull order, mixing rules, silence
// markers, event pieces, mute, solo and bypass, loops, busy module mutexes,
// render monitoring, and a golden render checked against a numpy model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

using namespace synth_test;

namespace {

// The variable exists for its initializer: registering the environment at static-initialization
// time puts Env in place before the tests run. Nothing reads the pointer afterwards, hence
// maybe_unused.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Each test gets its own net, opened in SetUp and closed in TearDown, so flags, volume and queued
// events cannot carry over from one test to the next. Module 0 is the Output; a test adds its
// modules, links them towards 0 and then looks at buffers and silence markers after render().
struct RenderTest : ::testing::Test {
    psynth_net* net = nullptr;
    void SetUp() override { net = new_net(); }
    void TearDown() override { psynth_close(net); }
    int add(psynth_handler h, uint32_t flags = 0) {
        return psynth_add_module(-1, h, nullptr, flags, 0, 0, 0, 125, 6, net);
    }
    psynth_module* mod(int m) { return &net->mods[m]; }
    // The destination comes first: link(0, g) sends g's signal into the Output. Chains are
    // therefore written as link(fx, g) followed by link(0, fx).
    void link(int dst, int src) { psynth_make_link((uint32_t)dst, (uint32_t)src, net); }
    // The final mix is read from the Output's input buffers, which already include the global
    // volume after a render. Frames in front of in_silent_until count as silence whatever the
    // buffer holds, so check the marker before trusting a sample.
    float* out_in(int ch) { return net->mods[0].in_bufs[ch]; }
};

TEST_F(RenderTest, EmptyNetIsSilentAndTouchesNoSample) {
    for (int ch = 0; ch < 2; ch++)
        for (int i = 0; i < 882; i++) out_in(ch)[i] = 7.0f;  // behind a silent marker
    // 882 frames is the full length of the module buffers here, so a marker of 882 means that the
    // whole block is silent. The render may then leave the samples unwritten, which is why the 7.0
    // values survive at both ends.
    render(net, 882);
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_EQ(mod(0)->in_silent_until[ch], 882);
        EXPECT_EQ(out_in(ch)[0], 7.0f);
        EXPECT_EQ(out_in(ch)[881], 7.0f);
    }
    EXPECT_TRUE(mod(0)->render_state & PSYNTH_RT_RENDERED);
}

TEST_F(RenderTest, GeneratorThroughOutputIsScaledByGlobalVolume) {
    int g = add(probe_handler);
    link(0, g);
    // Level 0 until a note at frame 100: the first piece is silent.
    psynth_event e{};
    e.command = PSYNTH_CMD_NOTE_ON;
    e.offset = 100;
    e.note.value = 256;  // level 256 * 128 = 32768 -> 1.0
    psynth_add_event((uint32_t)g, &e, net);
    render(net, 882);
    // The event splits the block into 0..99 and 100..881. The first piece is silent and the second
    // has signal, so the marker stops at 100, the first frame that may be heard.
    EXPECT_EQ(mod(g)->out_silent_until[0], 100);
    for (int ch = 0; ch < 2; ch++) {
        EXPECT_EQ(mod(0)->in_silent_until[ch], 100);
        // Once a block has any signal its silent head must hold real zeros, unlike the fully
        // silent block, whose samples may be stale.
        EXPECT_EQ(out_in(ch)[99], 0.0f);
        // The default global volume is 80 of 256, so a sample of 1.0 arrives as 0.3125. That
        // fraction is exact in binary floating point, which allows a comparison without tolerance.
        EXPECT_EQ(out_in(ch)[100], 80.0f / 256.0f);
        EXPECT_EQ(out_in(ch)[881], 80.0f / 256.0f);
    }
    // A handler that answers 1 for the whole block moves the marker to 0.
    set_ctl((uint32_t)g, CTL_ANSWER, 1, net);
    render(net, 882);
    EXPECT_EQ(mod(0)->in_silent_until[0], 0);
    EXPECT_EQ(out_in(0)[0], 80.0f / 256.0f);
    // Unity volume leaves the samples alone.
    net->global_volume = 256;
    render(net, 882);
    EXPECT_EQ(out_in(1)[500], 1.0f);
}

TEST_F(RenderTest, MonoSourceFeedsBothChannelsOfAStereoInput) {
    int g = add(gen_handler<1>), fx = add(gain_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 16384, net);
    link(fx, g);
    link(0, fx);
    render(net, 441);
    for (int i = 0; i < 441; i++) {
        ASSERT_EQ(mod(fx)->in_bufs[0][i], mod(g)->out_bufs[0][i]);
        ASSERT_EQ(mod(fx)->in_bufs[1][i], mod(g)->out_bufs[0][i]);
    }
    // Channel 1 of the input has no source channel of its own, so its marker has to follow the
    // source's channel 0 together with the samples.
    EXPECT_EQ(mod(fx)->in_silent_until[1], 0);
}

TEST_F(RenderTest, StereoSourceFeedsOnlyChannel0OfAMonoInput) {
    int g = add(gen_handler<2>), fx = add(gain_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 16384, net);
    link(fx, g);
    // The effect starts with two inputs; cutting it to one after linking leaves the source's
    // second channel without a destination.
    psynth_set_number_of_inputs(1, (uint32_t)fx, net);
    render(net, 100);
    for (int i = 0; i < 100; i++) ASSERT_EQ(mod(fx)->in_bufs[0][i], mod(g)->out_bufs[0][i]);
    // The block has just 100 frames, yet the marker reads 882: a channel that is no longer an
    // input stays marked silent over the full buffer length.
    EXPECT_EQ(mod(fx)->in_silent_until[1], 882);
}

TEST_F(RenderTest, SilentFirstSourceIsNotAddedTo) {
    int quiet = add(probe_handler), loud = add(probe_handler), fx = add(gain_handler);
    set_ctl((uint32_t)loud, CTL_LEVEL, 8192, net);
    set_ctl((uint32_t)loud, CTL_ANSWER, 1, net);
    // The quiet source is linked first on purpose. Mixing has to start with a plain copy from the
    // first source that has signal, not from the first link, or the loud one would be added to
    // whatever the buffer held: 3.0 + 0.25 = 3.25 instead of 0.25.
    link(fx, quiet);
    link(fx, loud);
    // Stale numbers in the input buffer must not leak into the sum.
    for (int i = 0; i < 882; i++) mod(fx)->in_bufs[0][i] = 3.0f;
    // A marker of 0 declares the stale 3.0 values to be signal, so the test also fails if the
    // render relies on the marker left from an earlier block.
    mod(fx)->in_silent_until[0] = 0;
    render(net, 882);
    EXPECT_EQ(mod(fx)->in_silent_until[0], 0);
    EXPECT_EQ(mod(fx)->in_bufs[0][0], 0.25f);
    EXPECT_EQ(mod(fx)->in_bufs[0][881], 0.25f);
    // Two signals add up, and the marker is the smaller one.
    set_ctl((uint32_t)quiet, CTL_LEVEL, 8192, net);
    render(net, 882);
    // Both probes now run at 8192 / 32768 = 0.25, and the sum is 0.5.
    EXPECT_EQ(mod(fx)->in_bufs[0][10], 0.5f);
}

TEST_F(RenderTest, EventsSplitTheBlockIntoPieces) {
    int g = add(probe_handler);
    link(0, g);
    // The events are queued out of order on purpose. The render has to take them by offset, and in
    // queueing order where offsets are equal: 5 at frame 0, then 7 and 6 at frame 300.
    queue_ctl((uint32_t)g, CTL_PERIOD, 7, 300, net);
    queue_ctl((uint32_t)g, CTL_PERIOD, 5, 0, net);
    queue_ctl((uint32_t)g, CTL_PERIOD, 6, 300, net);  // same offset: after the 7
    // Clearing the log right before the render leaves just the calls which that render makes.
    clear_log((uint32_t)g, net);
    render(net, 882);
    // A command of -1 returns the log unfiltered, so the order of controller changes and render
    // pieces can be checked together.
    auto log = log_of((uint32_t)g, net, -1);
    // Two pieces and three controller events make five entries. No empty piece is rendered before
    // the event at frame 0 or between the two events at frame 300.
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].command, PSYNTH_CMD_SET_CTL);
    EXPECT_EQ(log[0].value, 5);
    EXPECT_EQ(log[1].command, PSYNTH_CMD_RENDER);
    EXPECT_EQ(log[1].offset, 0);
    EXPECT_EQ(log[1].frames, 300);
    EXPECT_EQ(log[2].value, 7);
    EXPECT_EQ(log[3].value, 6);
    EXPECT_EQ(log[4].command, PSYNTH_CMD_RENDER);
    EXPECT_EQ(log[4].offset, 300);
    EXPECT_EQ(log[4].frames, 582);
    EXPECT_EQ(data_of(g, net)->period, 6);
}

TEST_F(RenderTest, QueuedControllerEventsCountOnTheModule) {
    int g = add(probe_handler);
    render(net, 100);  // settles visual_state, which also counts
    uint16_t cc = mod(g)->change_counter;
    int32_t ncc = net->change_counter;
    queue_ctl((uint32_t)g, CTL_PERIOD, 7, 10, net);
    // From this event on the handler reports controller changes as dealt with, so the generic
    // store is skipped for the next one. The offsets matter: 7 at frame 10 is stored, the answer
    // changes at 20, and 9 at frame 30 no longer reaches period.
    queue_ctl((uint32_t)g, CTL_CTL_ANSWER, 1, 20, net);
    queue_ctl((uint32_t)g, CTL_PERIOD, 9, 30, net);  // the handler keeps this one
    psynth_event curve{};
    curve.command = PSYNTH_CMD_WRITE_CURVE;
    psynth_add_event((uint32_t)g, &curve, net);  // not counted by the render
    render(net, 100);
    EXPECT_EQ(data_of(g, net)->period, 7);
    // The module counter has 16 bits and may wrap. The subtraction is done in int, so the cast
    // back to uint16_t keeps the difference right: from 65535 to 2 still gives 3. The event that
    // was kept by the handler counts like the other two.
    EXPECT_EQ((uint16_t)(mod(g)->change_counter - cc), 3);
    EXPECT_EQ(net->change_counter - ncc, 3);
}

TEST_F(RenderTest, EventsOutsideTheBlockTakeEffectAtItsEdges) {
    int g = add(probe_handler);
    queue_ctl((uint32_t)g, CTL_PERIOD, 9, 5000, net);
    // The late event is queued before the early one. Offset -40 acts at frame 0 and 5000 at the
    // end of the 200-frame block, so 8 is set first and 9 remains. Neither creates an extra piece.
    queue_ctl((uint32_t)g, CTL_PERIOD, 8, -40, net);
    clear_log((uint32_t)g, net);
    render(net, 200);
    auto log = log_of((uint32_t)g, net, PSYNTH_CMD_RENDER);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].offset, 0);
    EXPECT_EQ(log[0].frames, 200);
    EXPECT_EQ(data_of(g, net)->period, 9);
}

TEST_F(RenderTest, BlockLongerThanTheBuffersIsCut) {
    int g = add(probe_handler);
    link(0, g);
    // The first argument is the requested block length. It is limited to the 882 frames that the
    // buffers hold, and a negative length becomes 0, so loops over buf_size stay inside the
    // buffers.
    psynth_render_setup(5000, 0, nullptr, 0, 0, net);
    EXPECT_EQ(net->buf_size, 882);
    psynth_render_setup(-5, 0, nullptr, 0, 0, net);
    EXPECT_EQ(net->buf_size, 0);
}

TEST_F(RenderTest, BypassPassesTheInputOrSilence) {
    int g = add(gen_handler<2>), fx = add(gain_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 20000, net);
    // A gain of 64 / 256 = 0.25 makes a bypassed effect easy to tell from a working one, since
    // only the bypassed one hands on its input unchanged.
    set_ctl((uint32_t)fx, CTL_GAIN, 64, net);
    link(fx, g);
    link(0, fx);
    psynth_set_module_flags((uint32_t)fx, PSYNTH_FLAG_BYPASS, 0, net);
    render(net, 882);
    for (int ch = 0; ch < 2; ch++)
        for (int i = 0; i < 882; i++) ASSERT_EQ(mod(fx)->out_bufs[ch][i], mod(g)->out_bufs[ch][i]);
    EXPECT_TRUE(mod(fx)->visual_state & PSYNTH_VS_BYPASS);

    // The plain bypass flag from above stays set, so this also shows that the silent variant wins
    // when both are present.
    psynth_set_module_flags((uint32_t)fx, PSYNTH_FLAG_BYPASS_SILENT, 0, net);
    render(net, 882);
    EXPECT_EQ(mod(fx)->out_silent_until[0], 882);
    // Silence from this bypass is written into the buffer as well as marked, so the samples of the
    // previous block are gone.
    EXPECT_EQ(mod(fx)->out_bufs[0][5], 0.0f);

    // Switching bypass off by an event in the block changes the render
    // function from that frame on.
    psynth_set_module_flags((uint32_t)fx, 0, PSYNTH_FLAG_BYPASS_SILENT, net);
    psynth_event e{};
    e.command = PSYNTH_CMD_CLEAR_MODULE_BITS;
    e.offset = 400;
    e.module_bits.bits = PSYNTH_MODULE_BIT_BYPASS;
    psynth_add_event((uint32_t)fx, &e, net);
    render(net, 882);
    // Frame 399 is the last one passed through unchanged and frame 400 the first to go through the
    // gain of 64 / 256.
    EXPECT_EQ(mod(fx)->out_bufs[0][399], mod(g)->out_bufs[0][399]);
    EXPECT_EQ(mod(fx)->out_bufs[0][400], mod(fx)->in_bufs[0][400] * 0.25f);
}

TEST_F(RenderTest, SoloMutesWhatDoesNotCarryIt) {
    int g1 = add(probe_handler), fx = add(gain_handler), g2 = add(probe_handler);
    set_ctl((uint32_t)g1, CTL_LEVEL, 8192, net);
    set_ctl((uint32_t)g2, CTL_LEVEL, 4096, net);
    link(fx, g1);
    link(0, fx);
    link(0, g2);
    // Solo travels downstream with the signal: fx has no solo flag of its own, but carries the
    // state because g1 feeds it. Without that, muting everything except g1 would also cut the path
    // to the Output.
    psynth_set_module_flags((uint32_t)g1, PSYNTH_FLAG_SOLO, 0, net);
    net->global_volume = 256;
    render(net, 882);
    EXPECT_EQ(net->solo_mode, 1);
    EXPECT_TRUE(mod(fx)->render_state & PSYNTH_RT_SOLO);
    EXPECT_FALSE(mod(fx)->render_state & PSYNTH_RT_MUTED);
    EXPECT_TRUE(mod(g2)->render_state & PSYNTH_RT_MUTED);
    EXPECT_EQ(mod(g2)->out_silent_until[0], 882);
    // Only g1's 8192 / 32768 = 0.25 is left; g2 would have added 0.125.
    EXPECT_EQ(out_in(0)[0], 0.25f);
    EXPECT_TRUE(mod(g2)->visual_state & PSYNTH_VS_MUTED);

    // A solo module that is muted itself is silent too.
    psynth_set_module_flags((uint32_t)g1, PSYNTH_FLAG_MUTE, 0, net);
    render(net, 882);
    EXPECT_EQ(mod(0)->in_silent_until[0], 882);
    // Without solo, modules flagged NO_MUTE ignore their mute flag.
    psynth_set_module_flags((uint32_t)g1, 0, PSYNTH_FLAG_SOLO | PSYNTH_FLAG_MUTE, net);
    psynth_set_module_flags((uint32_t)g2, PSYNTH_FLAG_MUTE | PSYNTH_FLAG_NO_MUTE, 0, net);
    render(net, 882);
    EXPECT_EQ(out_in(0)[0], 0.25f + 0.125f);
}

TEST_F(RenderTest, MuteInTheMiddleOfABlock) {
    int g = add(probe_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    link(0, g);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_MODULE_BITS;
    e.offset = 200;
    e.module_bits.bits = PSYNTH_MODULE_BIT_MUTE;
    psynth_add_event((uint32_t)g, &e, net);
    render(net, 882);
    // The marker describes leading silence only. Frames 0..199 carry signal, so it stays at 0
    // although the rest of the block is zero.
    EXPECT_EQ(mod(g)->out_silent_until[0], 0);
    EXPECT_EQ(mod(g)->out_bufs[0][199], 0.25f);
    EXPECT_EQ(mod(g)->out_bufs[0][200], 0.0f);
    EXPECT_EQ(mod(g)->out_bufs[0][881], 0.0f);
    // The bit set by the event outlives its block: with no new event the next block is muted from
    // the first frame.
    render(net, 882);
    EXPECT_EQ(mod(g)->out_silent_until[0], 882);
}

// Writes a constant too small to count as signal and returns PSYNTH_RENDER_CHECK, which leaves it
// to the render to inspect the samples. A handler must fill just its own piece, m->frames samples
// starting at m->offset, because a block may reach it in several calls.
int64_t tiny_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER) return common(mod, e, net, "Tiny", 0, 0, 1);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    for (int i = 0; i < m->frames; i++) m->out_bufs[0][m->offset + i] = 9.0e-7f;
    return PSYNTH_RENDER_CHECK;
}

TEST_F(RenderTest, CheckedResultBelowThresholdCountsAsSilence) {
    int t = add(tiny_handler);
    render(net, 882);
    EXPECT_EQ(mod(t)->out_silent_until[0], 882);
    EXPECT_EQ(mod(t)->out_bufs[0][300], 9.0e-7f);  // left in the buffer
}

// Calls psynth_apply_render_result directly on a bare module, without a net. Result 1 pulls the
// marker down to the start of the piece unless it is lower already. Results 0 and 2 mean silence:
// a marker inside the piece moves to its end, so 150 with piece 100..299 becomes 300, while 50 and
// 882 stay. Result 0 also has the piece zeroed. Result 3 decides by the samples: 0.5 counts as
// signal, 1e-7 as silence but is left in the buffer.
TEST(RenderResult, MarkerRules) {
    struct Case {
        int marker, first, count, result;
        float sample;  // written over the piece before the call
        int expect_marker;
        bool zeroed;  // the piece reads back as zeros
    } cases[] = {
        {882, 100, 200, 1, 0.5f, 100, false},  {50, 100, 200, 1, 0.5f, 50, false},
        {882, 100, 200, 2, 0.0f, 882, true},   {150, 100, 200, 2, 0.0f, 300, true},
        {50, 100, 200, 2, 0.0f, 50, true},     {150, 100, 200, 0, 0.5f, 300, true},
        {50, 100, 200, 0, 0.5f, 50, true},     {882, 100, 200, 3, 0.5f, 100, false},
        {882, 100, 200, 3, 1e-7f, 882, false}, {882, 100, 0, 1, 0.5f, 100, false},
        {50, 100, -5, 0, 0.5f, 50, false},
    };
    for (auto c : cases) {
        float buf[882] = {};
        psynth_module m{};
        m.output_channels = 1;
        m.out_bufs[0] = buf;
        m.out_silent_until[0] = c.marker;
        // For an empty or negative count this loop writes nothing, and the sample check below is
        // skipped, as such a piece has no last sample to look at.
        for (int i = c.first; i < c.first + c.count; i++) buf[i] = c.sample;
        psynth_apply_render_result(c.first, c.count, c.result, &m);
        EXPECT_EQ(m.out_silent_until[0], c.expect_marker)
            << c.marker << " " << c.first << "+" << c.count << " r" << c.result;
        if (c.count > 0) {
            EXPECT_EQ(buf[c.first + c.count - 1] == 0.0f, c.zeroed)
                << c.marker << " " << c.first << "+" << c.count << " r" << c.result;
        }
    }
}

TEST_F(RenderTest, LoopsAreCutTheSameWayEveryBlock) {
    int g = add(probe_handler), a = add(gain_handler), b = add(gain_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    // make_link would toggle the pair off: add the second direction by hand.
    link(a, b);
    // A link is stored at both ends, so it takes two calls: the first enters a among b's inputs,
    // the second enters b among a's outputs.
    psynth_add_link(1, (uint32_t)b, a, -1, net);
    psynth_add_link(0, (uint32_t)a, b, -1, net);
    link(b, g);
    link(0, a);
    // Several blocks are rendered because a loop could be cut differently once state from an
    // earlier block exists. The logs are cleared each time, so a size of 1 means that each module
    // rendered exactly once in this block.
    for (int block = 0; block < 3; block++) {
        clear_log((uint32_t)a, net);
        clear_log((uint32_t)b, net);
        render(net, 100);
        // B renders first (without A's signal), then A with B's.
        auto la = log_of((uint32_t)a, net, PSYNTH_CMD_RENDER);
        auto lb = log_of((uint32_t)b, net, PSYNTH_CMD_RENDER);
        ASSERT_EQ(la.size(), 1u);
        ASSERT_EQ(lb.size(), 1u);
        // This is g's level alone. The Output pulls a, a pulls b, and b finds a already in
        // progress; if a's signal from the previous block leaked in, the second block would read
        // 0.5 here.
        EXPECT_EQ(mod(b)->in_bufs[0][0], 0.25f);
        EXPECT_EQ(mod(a)->in_bufs[0][0], 0.25f);
        EXPECT_EQ(out_in(0)[0], 0.25f * 80.0f / 256.0f);
    }
}

TEST_F(RenderTest, FeedbackLinksAreNotPulled) {
    int g = add(probe_handler), a = add(gain_handler, PSYNTH_FLAG_FEEDBACK),
        b = add(gain_handler, PSYNTH_FLAG_FEEDBACK);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    link(b, g);
    // The link counts as feedback with both modules flagged PSYNTH_FLAG_FEEDBACK.
    link(a, b);  // feedback: a does not pull b
    link(0, a);
    psynth_set_module_flags((uint32_t)g, PSYNTH_FLAG_SOLO, 0, net);
    render(net, 100);
    // Compared with >= because any marker at or beyond the block's 100 frames means a silent
    // block.
    EXPECT_GE(mod(a)->in_silent_until[0], 100);
    // Though a does not pull it, b is still rendered and receives g's signal.
    EXPECT_EQ(mod(b)->in_silent_until[0], 0);
    // Only the solo bit crosses a feedback link, as b left it last block.
    EXPECT_FALSE(mod(a)->render_state & PSYNTH_RT_SOLO);
    EXPECT_TRUE(mod(a)->render_state & PSYNTH_RT_MUTED);
    // The solo bit arrives one block late: a saw b's state from before g's solo had reached it,
    // and was muted. By now b carries the bit, so a picks it up, while b's audio still does not
    // cross the link.
    render(net, 100);
    EXPECT_TRUE(mod(a)->render_state & PSYNTH_RT_SOLO);
    EXPECT_GE(mod(a)->in_silent_until[0], 100);
}

// A module with PSYNTH_FLAG_OWN_INPUTS looks after its input buffers itself, so the render must
// not write to them. The handler leaves them alone too, and any change the test sees comes from
// the render.
int64_t own_inputs_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER)
        return common(mod, e, net, "Own", PSYNTH_FLAG_EFFECT | PSYNTH_FLAG_OWN_INPUTS, 2, 2);
    return PSYNTH_RENDER_NOTHING;
}

TEST_F(RenderTest, OwnInputsOnlyTrackMarkers) {
    int g = add(probe_handler), o = add(own_inputs_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    link(o, g);
    for (int i = 0; i < 882; i++) mod(o)->in_bufs[0][i] = 5.0f;
    // Starting from "silent" means that a marker of 0 afterwards can only come from this render
    // noticing g's signal.
    mod(o)->in_silent_until[0] = 882;
    render(net, 882);
    EXPECT_EQ(mod(o)->in_silent_until[0], 0);
    EXPECT_EQ(mod(o)->in_bufs[0][10], 5.0f);  // untouched
}

TEST_F(RenderTest, EffectWithoutSignalClearsItsInputs) {
    int fx = add(gain_handler);
    for (int i = 0; i < 882; i++) mod(fx)->in_bufs[0][i] = 5.0f;
    // The marker claims signal that no source provides. The render has to write zeros here, not
    // just move the marker, since these samples were exposed as signal before.
    mod(fx)->in_silent_until[0] = 0;
    render(net, 882);
    EXPECT_EQ(mod(fx)->in_silent_until[0], 882);
    EXPECT_EQ(mod(fx)->in_bufs[0][500], 0.0f);
    // Inputs filled from outside are kept.
    mod(fx)->in_bufs[0][3] = 2.0f;
    mod(fx)->in_silent_until[0] = 0;
    // This bit tells the render that the inputs were filled by hand. Without it the 2.0 would be
    // wiped like the 5.0 values above.
    mod(fx)->render_state |= PSYNTH_RT_INPUTS_SET;
    render(net, 882);
    EXPECT_EQ(mod(fx)->in_bufs[0][3], 2.0f);
}

TEST_F(RenderTest, CleanMarksZeroInputsSilent) {
    int g = add(probe_handler), fx = add(gain_handler);
    set_ctl((uint32_t)g, CTL_ANSWER, 1, net);  // writes zeros but claims a signal
    link(fx, g);
    psynth_event e{};
    e.command = PSYNTH_CMD_CLEAN;
    e.offset = 100;
    psynth_add_event((uint32_t)fx, &e, net);
    // The probe's answer of 1 gives fx a marker of 0 over a buffer of zeros. The clean event makes
    // the render look at the samples themselves and mark the whole block silent.
    render(net, 882);
    EXPECT_EQ(mod(fx)->in_silent_until[0], 882);
    EXPECT_EQ(log_of((uint32_t)fx, net, PSYNTH_CMD_CLEAN).size(), 1u);
    // With a signal after the offset the inputs stay as they are.
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    psynth_add_event((uint32_t)fx, &e, net);
    render(net, 882);
    EXPECT_EQ(mod(fx)->in_silent_until[0], 0);
}

TEST_F(RenderTest, RenderNoticeBeforeRenderAndNoRender) {
    // The probe takes its flags from these globals while it is being added, so they are set before
    // add() and reset right after it; otherwise later probes would inherit them.
    g_probe_flags = PSYNTH_FLAG_GET_BEFORE_RENDER | PSYNTH_FLAG_NO_RENDER;
    g_probe_flags2 = PSYNTH_FLAG2_GET_RENDER_NOTICE;
    int p = add(probe_handler);
    g_probe_flags = g_probe_flags2 = 0;
    psynth_set_module_flags((uint32_t)p, PSYNTH_FLAG_MUTE, 0, net);
    queue_ctl((uint32_t)p, CTL_PERIOD, 3, 10, net);
    clear_log((uint32_t)p, net);
    render(net, 100);
    auto log = log_of((uint32_t)p, net, -1);
    // The module is muted and flagged NO_RENDER, so no render command arrives, but the two notices
    // do, and the queued controller event is still delivered after them.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].command, PSYNTH_CMD_BEFORE_RENDER);
    EXPECT_EQ(log[1].command, PSYNTH_CMD_RENDER_NOTICE);
    EXPECT_EQ(log[2].command, PSYNTH_CMD_SET_CTL);
}

TEST_F(RenderTest, BusyModuleMutexSilencesTheBlockAndDropsItsEvents) {
    int g = add(probe_handler, PSYNTH_FLAG_MUTEX);
    link(0, g);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    // A first render with the mutex free shows that the module sounds normally and leaves 0.25 in
    // its buffer, which the busy block must later replace.
    render(net, 882);
    EXPECT_EQ(mod(0)->in_silent_until[0], 0);

    smutex* mx = psynth_get_module_mutex((uint32_t)g, net);
    std::atomic<int> state{0};
    // The lock is held by a second thread, so the outcome does not depend on whether an smutex
    // lets its owner lock it twice. The state variable orders the steps: 1 means locked, 2 asks
    // for the release.
    std::thread loader([&] {
        smutex_lock(mx);
        state = 1;
        while (state != 2) std::this_thread::yield();
        smutex_unlock(mx);
    });
    while (state != 1) std::this_thread::yield();
    psynth_event e{};
    e.command = PSYNTH_CMD_NOTE_ON;
    e.note.value = 128;  // would set level 16384
    psynth_add_event((uint32_t)g, &e, net);
    clear_log((uint32_t)g, net);
    // The render has to give up on a busy mutex, not wait for it: the loader releases the lock
    // only after state becomes 2 further down, so a waiting render would hang here.
    render(net, 882);
    // An empty log shows that the handler was not called at all, neither for the note nor for
    // rendering.
    EXPECT_TRUE(log_of((uint32_t)g, net, -1).empty());
    EXPECT_EQ(mod(g)->out_silent_until[0], 882);
    EXPECT_EQ(mod(g)->out_bufs[0][0], 0.0f);
    EXPECT_EQ(mod(0)->in_silent_until[0], 882);
    state = 2;
    // Joining guarantees that the mutex is free again before the next render.
    loader.join();

    render(net, 882);
    EXPECT_EQ(data_of(g, net)->level, 8192);  // the note-on never arrived
    EXPECT_EQ(mod(g)->out_bufs[0][0], 0.25f);
}

// ---- Monitoring

TEST_F(RenderTest, ScopeRingsFollowTheSignal) {
    int g = add(probe_handler);
    set_ctl((uint32_t)g, CTL_LEVEL, 8192, net);
    set_ctl((uint32_t)g, CTL_ANSWER, 1, net);
    link(0, g);
    render(net, 882);
    float* ring = psynth_get_scope(0, nullptr, nullptr, (uint32_t)g, 0, net);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring[0], 0.25f);
    EXPECT_EQ(ring[881], 0.25f);
    EXPECT_EQ(net->scope_pos.load(), 882);
    float* out_ring = psynth_get_scope(1, nullptr, nullptr, 0, 0, net);
    ASSERT_NE(out_ring, nullptr);
    // The ring of module 0 holds the mix after the global volume: 0.25 * 80 / 256 = 0.078125.
    EXPECT_EQ(out_ring[5], 0.25f * 80 / 256);
    // Signal only from frame 100: the whole block goes in as zeros.
    set_ctl((uint32_t)g, CTL_ANSWER, 0, net);
    set_ctl((uint32_t)g, CTL_LEVEL, 0, net);
    psynth_event e{};
    e.command = PSYNTH_CMD_NOTE_ON;
    e.offset = 100;
    e.note.value = 64;
    psynth_add_event((uint32_t)g, &e, net);
    render(net, 882);
    // Frame 500 of the second block lies behind the note. Level 64 * 128 = 8192 would read 0.25
    // there if the audible part had been copied.
    EXPECT_EQ(ring[882 + 500], 0.0f);
    EXPECT_EQ(psynth_get_scope(2, nullptr, nullptr, (uint32_t)g, 0, net), nullptr);
    // Wrapping around the 16384-frame ring.
    for (int i = 0; i < 20; i++) render(net, 882);
    // Two blocks above and 20 here make 22 * 882 = 19404 frames, which wraps to position 3020.
    EXPECT_EQ(net->scope_pos.load(), (22 * 882) % 16384);
    int size = 0;
    EXPECT_NE(psynth_get_scope(0, nullptr, &size, (uint32_t)g, 0, net), nullptr);
    EXPECT_EQ(size, 16384);
}

TEST_F(RenderTest, ScopeReadPositionFromTheTimeRing) {
    int g = add(probe_handler);
    uint32_t t0 = 1000000;
    uint32_t block_ticks = 882 * 50000 / 44100;  // 1000
    for (int i = 0; i < 3; i++) {
        // The time has to be announced before the render it belongs to, so that it is stored with
        // the ring position where that block starts.
        psynth_render_timing(t0 + i * block_ticks, net);
        render(net, 882);
    }
    uint32_t pos = 0;
    // Half a block after the second render's time.
    psynth_get_scope(0, &pos, nullptr, (uint32_t)g, t0 + block_ticks + 500, net);
    // The second block starts at ring position 882. At 50000 ticks per second, 500 ticks are 441
    // frames, which gives 1323.
    EXPECT_EQ(pos, 882u + 500u * 44100u / 50000u);
    psynth_get_scope(0, &pos, nullptr, (uint32_t)g, t0 + 2 * block_ticks, net);
    EXPECT_EQ(pos, 2u * 882u);
}

TEST_F(RenderTest, SpectrumCaptureAveragesChannelsAndWaits) {
    int g = add(gen_handler<2>);
    set_ctl((uint32_t)g, CTL_LEVEL, 16384, net);
    net->fft_module = g;
    render(net, 882);
    EXPECT_EQ(net->fft_pos, 882);
    EXPECT_EQ(net->fft_ready.load(), 0);
    // Channel 1 is the negation of channel 0: the average is zero.
    EXPECT_EQ(net->fft_buf[100], 0.0f);
    render(net, 882);
    // The capture buffer is not full after 882 frames but is after 1764. The render then raises
    // fft_ready and rewinds, and from there the buffer belongs to the reader until the flag is
    // cleared.
    EXPECT_EQ(net->fft_ready.load(), 1);
    EXPECT_EQ(net->fft_pos, 0);
    net->fft_buf[0] = 42.0f;
    render(net, 882);
    EXPECT_EQ(net->fft_buf[0], 42.0f);  // full: untouched until the reader clears the flag
    net->fft_ready = 0;
    render(net, 882);
    EXPECT_NE(net->fft_buf[0], 42.0f);
}

TEST_F(RenderTest, CpuLoadPeaks) {
    add(probe_handler);
    net->cpu_usage = 1;
    psynth_render_timing(0, net);
    render(net, 882);
    psynth_update_cpu_load(10, net);
    // A report for as few as 10 frames leaves the peak untouched.
    EXPECT_EQ(net->cpu_load_peak.load(), 0.0f);
    net->render_start_time -= 50000;  // pretend the render took a second
    psynth_update_cpu_load(882, net);
    // 882 frames last 20 ms, so a full second of rendering is far beyond complete load; both peaks
    // are limited to 100.
    EXPECT_EQ(net->cpu_load_peak.load(), 100.0f);
    EXPECT_EQ(net->cpu_load_peak2.load(), 100.0f);
}

// ---- Golden render

// Output <- Gain (FX) <- {TestGen G1 mono, TestGen2 G2 stereo}, Output <- G3;
// controller events inside blocks; checked sample for sample against numpy.
TEST_F(RenderTest, GoldenFiveModuleNetMatchesNumpyModel) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy";
    int g1 = add(gen_handler<1>), g2 = add(gen_handler<2>), fx = add(gain_handler), g3 = add(gen_handler<1>);
    // Levels, periods, gains and event frames are repeated as plain numbers in the Python script
    // below, so change both together. G3 gets no level here and is silent until its event,
    // matching the zeros in l3.
    set_ctl((uint32_t)g1, CTL_LEVEL, 16384, net);
    set_ctl((uint32_t)g1, CTL_PERIOD, 97, net);
    set_ctl((uint32_t)g2, CTL_LEVEL, 8192, net);
    set_ctl((uint32_t)g2, CTL_PERIOD, 50, net);
    set_ctl((uint32_t)g3, CTL_PERIOD, 31, net);
    set_ctl((uint32_t)fx, CTL_GAIN, 128, net);
    link(fx, g1);
    link(fx, g2);
    link(0, fx);
    link(0, g3);
    // The last block is shorter than the buffers, which also covers a partial block. The
    // generators' phases run on across block borders, so the model can use one frame counter.
    const int blocks[] = {882, 882, 882, 500};
    std::vector<float> left, right;
    for (int b = 0; b < 4; b++) {
        if (b == 1) {
            // Offsets are relative to the block, while the model counts global frames: 882 + 441 =
            // 1323 for the gain and 882 + 300 = 1182 for G3's level.
            queue_ctl((uint32_t)fx, CTL_GAIN, 64, 441, net);
            queue_ctl((uint32_t)g3, CTL_LEVEL, 4096, 300, net);
        }
        if (b == 3) queue_ctl((uint32_t)g1, CTL_LEVEL, 0, 123, net);
        render(net, blocks[b]);
        for (int ch = 0; ch < 2; ch++) {
            std::vector<float>& dst = ch ? right : left;
            int mk = mod(0)->in_silent_until[ch];
            // Frames in front of the marker may hold old samples, so zeros are stored in their
            // place before the comparison.
            for (int i = 0; i < blocks[b]; i++) dst.push_back(i < mk ? 0.0f : out_in(ch)[i]);
        }
    }
    std::string bin = ktest::sandbox_path("golden.f32");
    std::string script = ktest::sandbox_path("golden.py");
    {
        // The stream lives in its own scope so that the script is flushed and closed before Python
        // opens it.
        std::ofstream f(script);
        // The model works in float32 at each step and in the same order of operations, because the
        // results are compared for exact equality. The right channel uses -g2 since the stereo
        // generator negates its second channel, while mono g1 feeds both sides. The file is planar
        // per block: n left samples, then n right.
        f << R"PY(
import numpy as np, sys
f32 = np.float32
blocks = [882, 882, 882, 500]
total = sum(blocks)
def saw(level, period, phase):
    lv = f32(level) / f32(32768)
    return lv * ((f32(phase % period) / f32(period)) - f32(0.5))
# level of each generator per global frame, gain per frame
l1 = np.full(total, 16384); l1[882*3 + 123:] = 0
l3 = np.zeros(total, dtype=np.int64); l3[882 + 300:] = 4096
gain = np.full(total, 128); gain[882 + 441:] = 64
t = np.arange(total)
g1 = np.array([saw(l1[i], 97, t[i]) for i in range(total)], dtype=f32)
g2 = np.array([saw(8192, 50, t[i]) for i in range(total)], dtype=f32)
g3 = np.array([saw(l3[i], 31, t[i]) for i in range(total)], dtype=f32)
g = gain.astype(f32) / f32(256)
fx_l = (g1 + g2) * g
fx_r = (g1 + (-g2)) * g
vol = f32(80) / f32(256)
out_l = ((fx_l + g3) * vol).astype(f32)
out_r = ((fx_r + g3) * vol).astype(f32)
out = np.empty(2 * total, dtype=f32)
pos = 0
for n in blocks:
    out[2*pos:2*pos+n] = out_l[pos:pos+n]
    out[2*pos+n:2*pos+2*n] = out_r[pos:pos+n]
    pos += n
out.tofile(sys.argv[1])
)PY";
    }
    std::string cmd = py + " " + script + " " + bin;
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(bin, std::ios::binary);
    std::vector<float> ref(2 * left.size());
    in.read((char*)ref.data(), (std::streamsize)(ref.size() * sizeof(float)));
    // A file that is too short makes the read set the stream's fail bit, so good() also guards
    // against comparing with leftover zeros in ref.
    ASSERT_TRUE(in.good());
    size_t pos = 0, mismatches = 0;
    for (int b = 0; b < 4; b++) {
        for (int ch = 0; ch < 2; ch++) {
            const std::vector<float>& got = ch ? right : left;
            for (int i = 0; i < blocks[b]; i++) {
                // pos counts the frames of earlier blocks, each with two floats. For block 3,
                // right channel, frame 0 the index is 2 * 2646 + 500 = 5792.
                float want = ref[2 * pos + (size_t)ch * blocks[b] + i];
                float have = got[pos + i];
                // Each mismatch is counted, but just the first five are printed, so a broken
                // render does not flood the log with thousands of lines.
                if (want != have && mismatches++ < 5)
                    ADD_FAILURE() << "block " << b << " ch " << ch << " frame " << i << ": " << have
                                  << " != " << want;
            }
        }
        pos += blocks[b];
    }
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
