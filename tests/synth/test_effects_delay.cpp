// The delay lines: Delay (sound and delayed notes) and Echo. Impulse
// positions for every unit, caps, feedback of sound and notes, bypass and
// mute, right-channel offset, the loop filter and hostile controllers.
#include <gtest/gtest.h>

#include "effect_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using effect_test::Fx;
using namespace effect_test;
using module_test::peak;
// Nothing reads this pointer. The declaration is here for its initialiser, whose call registers
// the environment during static initialisation, before the tests run.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

// Controller numbers for fx.ctl, so the order is fixed by the module: UNIT must stay 8 and
// FEEDBACK 10. They fit Delay alone; the Echo tests below use bare numbers.
enum { DRY, WET, DELAY_L, DELAY_R, VOL_L, VOL_R, CHANNELS, INVERSE, UNIT, MUL, FEEDBACK, NEG_FB, ALLPASS };

// Frames from the start to the first sample above half of v.
int first_at(const std::vector<float>& s, size_t from = 0, float v = 0.5f) {
    // The level is compared by magnitude and v itself counts, so an inverted impulse is found too.
    // -1 means that no sample from `from` onward reached it.
    for (size_t i = from; i < s.size(); i++)
        if (std::fabs(s[i]) >= v) return (int)i;
    return -1;
}

TEST(Delay, ImpulsePositionsByUnit) {
    struct Case {
        const char* what;
        int unit, l, r, mul;
        int frames_l, frames_r;
    };
    const int R = 44100;
    // The expected frames rely on integer division in the order written. In the first row 44100 /
    // 64 is 689, so 128 gives 689 * 128 / 256 = 344 and 160 gives 430. A delay of 0 still yields
    // one frame, except in Hz, where it yields a full second.
    const Case cases[] = {
        {"defaults sec/16384", 0, 128, 160, 1, (R / 64) * 128 / 256, (R / 64) * 160 / 256},
        {"ms", 1, 10, 20, 1, R * 10 / 1000, R * 20 / 1000},
        {"Hz, 0 is one second", 2, 0, 100, 1, R, R / 100},
        {"sec/44100", 7, 1000, 32768, 1, 1000, 32768},
        {"sec/48000", 8, 4800, 480, 1, R * 4800 / 48000, R * 480 / 48000},
        {"samples", 9, 5, 0, 1, 5, 1},
        {"samples x15", 9, 7, 100, 15, 105, 1500},
        {"zero is one frame", 0, 0, 1, 1, 1, (R / 64) / 256},
        {"one and two ticks", 3, 1, 2, 1, 882, 2 * 882},
        {"line/2 of 6 ticks", 5, 1, 2, 1, 3 * 882, 6 * 882},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fx fx("Delay");
        fx.ctl(DRY, 0);
        psynth_event t{};
        t.command = PSYNTH_CMD_TEMPO;
        t.tempo.param = 882 * 256;
        t.tempo.speed = 6;
        psynth_handle_event(fx.mod, &t, fx.net);
        fx.ctl(UNIT, k.unit);
        fx.ctl(DELAY_L, k.l);
        fx.ctl(DELAY_R, k.r);
        fx.ctl(MUL, k.mul);
        // The impulse sits at frame 10, hence the 10 added to both expected positions. The input
        // is 65536 frames long, more than the longest run of 44100 + 300.
        fx.input(impulse(1 << 16, 10));
        fx.run(std::max(k.frames_l, k.frames_r) + 300);
        EXPECT_EQ(first_at(fx.out[0]), 10 + k.frames_l);
        EXPECT_EQ(first_at(fx.out[1]), 10 + k.frames_r);
        EXPECT_FLOAT_EQ(fx.out[0][10 + k.frames_l], 1.0f);
    }
}

TEST(Delay, MinuteCapAndOlderFourSeconds) {
    for (uint32_t version : {PSYNTH_BASE_VERSION, 0x01090300u}) {
        const int R = 8000;
        Fx fx("Delay", R, version);
        fx.ctl(DRY, 0);
        fx.ctl(UNIT, 1);
        fx.ctl(DELAY_L, 4000);
        fx.ctl(MUL, 15);
        fx.input(impulse(16, 0));
        // 4000 ms times 15 asks for exactly 60 s, or 480000 frames at 8000 Hz. Projects below
        // 0x02000000 stop at 4 s, so there the same settings give 32000 frames.
        const int expect = version >= 0x02000000u ? 60 * R : 4 * R;
        fx.run(expect + 256);
        EXPECT_EQ(first_at(fx.out[0]), expect);
    }
}

TEST(Delay, FeedbackKinds) {
    struct Case {
        const char* what;
        int fb, neg, allpass, inverse;
        float first, second;  // the first two repeats of a unit impulse
    };
    // 16384 of 32768 is a feedback of 0.5. Negative feedback flips the sign from the second repeat
    // on, while inverse acts on the first pass as well: -1, then -1 * -0.5 = 0.5. For the
    // all-pass, s = 0.5 gives -0.5 at once, then 1 - 0.25 = 0.75, then 0.375.
    const Case cases[] = {
        {"half", 16384, 0, 0, 0, 1.0f, 0.5f},
        {"negative", 16384, 1, 0, 0, 1.0f, -0.5f},
        {"inverse", 16384, 0, 0, 1, -1.0f, 0.5f},
        // all-pass: y0 = -s x at once, then (1 - s^2) x, then s (1 - s^2) x
        {"all-pass", 16384, 0, 1, 0, 0.75f, 0.375f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fx fx("Delay");
        fx.ctl(DRY, 0);
        fx.ctl(UNIT, 9);
        fx.ctl(DELAY_L, 100);
        fx.ctl(FEEDBACK, k.fb);
        fx.ctl(NEG_FB, k.neg);
        fx.ctl(ALLPASS, k.allpass);
        fx.ctl(INVERSE, k.inverse);
        fx.input(impulse(1024, 0));
        fx.run(1024);
        EXPECT_FLOAT_EQ(fx.out[0][100], k.first);
        EXPECT_FLOAT_EQ(fx.out[0][200], k.second);
        // The all-pass sends part of its input straight through, so frame 0 sounds although the
        // dry volume is 0.
        if (k.allpass) {
            EXPECT_FLOAT_EQ(fx.out[0][0], -0.5f);
        }
    }
}

TEST(Delay, DryWetVolumes) {
    Fx fx("Delay");
    fx.ctl(DRY, 128);
    fx.ctl(WET, 512);
    fx.ctl(VOL_R, 64);
    fx.ctl(UNIT, 9);
    fx.ctl(DELAY_L, 50);
    fx.ctl(DELAY_R, 50);
    fx.input(impulse(256, 0));
    fx.run(256);
    EXPECT_FLOAT_EQ(fx.out[0][0], 0.5f);
    EXPECT_FLOAT_EQ(fx.out[0][50], 2.0f);
    // 256 is unity for these volumes. The wet gain is 512 / 256 = 2 and the right volume 64 / 256
    // = 0.25, which leaves 0.5 on the right, while the left keeps the full 2.
    EXPECT_FLOAT_EQ(fx.out[1][50], 0.5f);
}

// The answer of a direct render of a block whose inputs are silent.
int silent_block_answer(Fx& fx, int frames) {
    // Calls the module's handler directly instead of rendering the net. The module counts silence
    // across calls, so asking twice can give different answers, as the next test shows.
    psynth_module* m = fx.m();
    m->offset = 0;
    m->frames = frames;
    for (int ch = 0; ch < m->input_channels; ch++) m->in_silent_until[ch] = frames;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    return (int)psynth_delay((int32_t)fx.mod, &e, fx.net);
}

TEST(Delay, MonoAtNextRenderAndTail) {
    Fx fx("Delay");
    fx.input(impulse(1, 0));
    fx.ctl(CHANNELS, 1);
    // Setting the controller leaves the channel count alone. It changes in the render that
    // follows.
    EXPECT_EQ(fx.m()->output_channels, 2);
    fx.run(256);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    // The echo (344 frames by default) comes out of the tail: the input has
    // been silent since frame 1. The buffer is R / 64 = 689 frames long; once
    // a whole buffer of silence has passed (three more blocks of 256), the
    // module answers 0.
    fx.run(512);
    // fx.out holds the frames of the latest run, so the echo at 344 appears at 344 - 256 = 88
    // here.
    EXPECT_EQ(first_at(fx.out[0]), 344 - 256);
    EXPECT_EQ(silent_block_answer(fx, 256), 1);  // 512 frames of silence
    EXPECT_EQ(silent_block_answer(fx, 256), 0);  // 768
    // With feedback the tail never ends.
    Fx fb("Delay");
    fb.ctl(FEEDBACK, 16384);
    fb.input(impulse(1, 0));
    fb.run(44100);
    EXPECT_GT(peak(fb.out[0]), 0.0f);
    EXPECT_EQ(silent_block_answer(fb, 256), 1);
}

// Notes travel through the Delay to a probe behind it.
struct NoteRig : Fx {
    uint32_t probe;
    NoteRig() : Fx("Delay") {
        probe = (uint32_t)psynth_add_module(-1, synth_test::probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        // The receiver is the first argument and the sender the second, so the probe is fed by the
        // Delay.
        psynth_make_link(probe, mod, net);
        ctl(UNIT, 9);
        ctl(DELAY_L, 100);
    }
    std::vector<synth_test::LogEntry> notes() { return synth_test::log_of(probe, net, PSYNTH_CMD_NOTE_ON); }
};

// The id a note should carry after passing through module m. The sum and shifts are done unsigned
// so that they wrap without undefined behaviour. For id 7 and m = 2: 7 + 64 = 0x47, the shift is
// 28, and the result is 0x47 ^ 0x20002000 = 0x20002047.
int32_t rekey(int32_t id, uint32_t m) {
    return (int32_t)(((uint32_t)id + m * 32) ^ ((m << ((m & 3) + 26)) | ((m & 15) << 12)));
}

TEST(Delay, NotesAreDelayedAndRekeyed) {
    NoteRig r;
    r.send(PSYNTH_CMD_NOTE_ON, 7, 15360, 200);
    r.run(256);
    auto n = r.notes();
    ASSERT_EQ(n.size(), 1u);
    // One note arrives, at the left delay of 100 frames. The right delay does not add a second
    // one.
    EXPECT_EQ(n[0].offset, 100);
    EXPECT_EQ(n[0].id, rekey(7, r.mod));
    EXPECT_EQ(n[0].value, 200);
}

TEST(Delay, NoteFeedbackHalvesVelocity) {
    NoteRig r;
    r.ctl(FEEDBACK, 16384);
    r.send(PSYNTH_CMD_NOTE_ON, 1, 15360, 256);
    r.run(256 * 8);
    auto n = r.notes();
    // Integer halving takes 256 down to 1 in nine notes, and the tenth carries 0 and ends the
    // chain. The repeats are 100 frames apart, so they finish near frame 1000 of the 2048
    // rendered; time is not what stops them.
    const int vel[] = {256, 128, 64, 32, 16, 8, 4, 2, 1, 0};
    ASSERT_EQ(n.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(n[i].value, vel[i]) << i;
}

TEST(Delay, FullNoteFeedbackEnds) {
    NoteRig r;
    r.ctl(DELAY_L, 1);
    // At full feedback the velocity does not decay, so the chain must end some other way. The
    // second run of 4096 frames checks that the count has settled.
    r.ctl(FEEDBACK, 32768);
    r.send(PSYNTH_CMD_NOTE_ON, 1, 15360, 256);
    r.run(4096);
    size_t count = r.notes().size();
    EXPECT_GT(count, 100u);
    r.run(4096);
    EXPECT_EQ(r.notes().size(), count) << "repeats stopped";
}

TEST(Delay, BypassSendsAtOnceMuteDrops) {
    NoteRig r;
    psynth_set_module_flags(r.mod, PSYNTH_FLAG_BYPASS, 0, r.net);
    r.send(PSYNTH_CMD_NOTE_ON, 3, 15360, 256);
    auto q = psynth_get_module(r.probe, r.net);
    // No render has happened yet, so the bypassed note must already be in the probe's queue. It is
    // rekeyed all the same.
    ASSERT_EQ(q->events_num, 1u);
    EXPECT_EQ(r.net->events[q->events[0]].id, rekey(3, r.mod));
    // The queued note has to go, or the next run would log it and spoil the final count of 0.
    psynth_clear_event_queues(r.net);
    psynth_set_module_flags(r.mod, 0, PSYNTH_FLAG_BYPASS, r.net);

    r.send(PSYNTH_CMD_NOTE_ON, 4, 15360, 256);
    psynth_set_module_flags(r.mod, PSYNTH_FLAG_MUTE, 0, r.net);
    r.run(256);
    psynth_set_module_flags(r.mod, 0, PSYNTH_FLAG_MUTE, r.net);
    // 512 frames is well past the delay of 100, so a note merely held back by the mute would show
    // up here.
    r.run(512);
    EXPECT_EQ(r.notes().size(), 0u);
}

TEST(Echo, DefaultsAndUnits) {
    struct Case {
        const char* what;
        int unit, delay, roff_on, roff;
        int frames_l, frames_r;
    };
    const int R = 8000;
    // The right offset scales the delay instead of adding to it: 8192 / 32768 of 8000 frames is
    // 2000, or R / 4. With the offset off, both sides share the full delay.
    const Case cases[] = {
        {"defaults: 1 s and 0.5 s", 0, 256, 1, 16384, R, R / 2}, {"offset off", 0, 256, 0, 16384, R, R},
        {"quarter offset", 0, 256, 1, 8192, R, R / 4},           {"zero is one frame", 0, 0, 0, 0, 1, 1},
        {"ms 4000 = 4 s", 1, 4000, 0, 0, 4 * R, 4 * R},          {"Hz 100", 2, 100, 0, 0, R / 100, R / 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fx fx("Echo", R);
        fx.ctl(0, 0);
        fx.ctl(1, 256);
        fx.ctl(2, 0);
        // The unit goes in before the delay because it sets the delay's range: 4000 ms would not
        // fit the maximum of 256 that belongs to unit 0.
        fx.ctl(5, k.unit);
        fx.ctl(3, k.delay);
        fx.ctl(4, k.roff_on);
        fx.ctl(6, k.roff);
        fx.input(impulse(16, 0));
        fx.run(4 * R + 512);
        EXPECT_EQ(first_at(fx.out[0]), k.frames_l);
        EXPECT_EQ(first_at(fx.out[1]), k.frames_r);
    }
}

TEST(Echo, FeedbackFilterAndSilence) {
    Fx fx("Echo", 8000);
    fx.ctl(0, 0);
    fx.ctl(1, 256);
    fx.ctl(4, 0);
    fx.ctl(5, 9 - 9 + 2);  // Hz
    fx.ctl(3, 100);        // 80 frames
    fx.ctl(2, 128);
    fx.input(impulse(16, 0));
    fx.run(1024);
    EXPECT_FLOAT_EQ(fx.out[0][80], 1.0f);
    EXPECT_FLOAT_EQ(fx.out[0][160], 0.5f);
    EXPECT_FLOAT_EQ(fx.out[0][240], 0.25f);

    // LP 6dB at F.freq 0: a = 0, b = 1, the state holds and replaces the line.
    Fx lp("Echo", 8000);
    lp.ctl(7, 1);
    lp.ctl(8, 0);
    lp.input(constant(64, 0.5f));
    lp.run(8000 * 2);
    // The peak is taken from frame 64, after the dry input has ended. Two seconds leave room for
    // the default echoes at 1 s and 0.5 s.
    EXPECT_EQ(peak(lp.out[0], 64), 0.0f);

    // Silent from the start: nothing; after sound the echo keeps rendering.
    Fx s("Echo", 8000);
    psynth_module* m = s.m();
    m->offset = 0;
    m->frames = 64;
    m->in_silent_until[0] = m->in_silent_until[1] = 64;
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    EXPECT_EQ(psynth_echo((int32_t)s.mod, &e, s.net), 0);
    // One sounding channel is enough to start the echo; the right one stays marked silent.
    m->in_silent_until[0] = 0;
    EXPECT_EQ(psynth_echo((int32_t)s.mod, &e, s.net), 1);
    m->in_silent_until[0] = 64;
    EXPECT_EQ(psynth_echo((int32_t)s.mod, &e, s.net), 1);
    // CLEAN drops the held sound, so the same silent block that answered 1 now answers 0.
    psynth_do_command(s.mod, PSYNTH_CMD_CLEAN, s.net);
    EXPECT_EQ(psynth_echo((int32_t)s.mod, &e, s.net), 0);
}

TEST(Echo, DelayRangeFollowsUnit) {
    Fx fx("Echo");
    EXPECT_EQ(fx.m()->ctls[3].max, 256);
    uint16_t before = fx.m()->ctl_change_counter;
    fx.ctl(5, 1);
    EXPECT_EQ(fx.m()->ctls[3].max, 4000);
    EXPECT_EQ(fx.m()->ctls[3].normal, 4000);
    EXPECT_NE(fx.m()->ctl_change_counter, before);
    fx.ctl(5, 2);
    EXPECT_EQ(fx.m()->ctls[3].max, 8192);
    // Projects of this older version keep the maximum of 256 whatever the unit.
    Fx old("Echo", 44100, 0x01090201);
    old.ctl(5, 1);
    EXPECT_EQ(old.m()->ctls[3].max, 256);
}

TEST(DelayLines, HostileControllers) {
    for (const char* t : {"Delay", "Echo"}) {
        SCOPED_TRACE(t);
        Fx fx(t, 8000);
        hostile(fx);
        // Tempo units with a tempo message of zero length.
        psynth_event e{};
        e.command = PSYNTH_CMD_TEMPO;
        psynth_handle_event(fx.mod, &e, fx.net);
        fx.run(1024);
        EXPECT_TRUE(module_test::all_finite(fx.out[0]));
    }
}

}  // namespace
