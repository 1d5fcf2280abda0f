// The swept delays: Vibrato and Flanger. Delay and depth limits, LFO rates
// in their units, phase setting by notes, smoothing, tails and hostile
// controllers.
#include <gtest/gtest.h>

#include "effect_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using effect_test::Fx;
using namespace effect_test;
using module_test::all_finite;
using module_test::peak;
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

enum { V_VOLUME, V_AMP, V_FREQ, V_CHANNELS, V_PHASE, V_UNIT, V_EXP };
enum { F_DRY, F_WET, F_FEEDBACK, F_DELAY, F_RESPONSE, F_LFO_FREQ, F_LFO_AMP, F_LFO_WAVE, F_PHASE, F_UNIT };

TEST(Vibrato, AmplitudeZeroPassesInput) {
    Fx fx("Vibrato");
    // Depth 0 must also mean no latency: output frame i is compared with input frame i, not with a
    // copy from the middle of the delay line.
    fx.ctl(V_AMP, 0);
    fx.ctl(V_VOLUME, 128);
    std::vector<float> s = sine(2048, 300, 44100);
    fx.input(s);
    fx.run(2048);
    for (int i = 0; i < 2048; i++) ASSERT_FLOAT_EQ(fx.out[0][i], s[i] * 0.5f) << i;
}

// The delay the vibrato applies, measured on a ramp input: out = ramp(t - delay).
std::vector<float> vibrato_delay(int unit, int freq, int amp, int rate, int frames, int phase = -1) {
    // Since the ramp rises by 1/65536 per frame, the gap between input and output times 65536 is
    // the delay in frames, fractions included. Until the delay line has filled, its empty part
    // reads as zero and the result is not a true delay, so callers look at later frames.
    Fx fx("Vibrato", rate);
    fx.ctl(V_UNIT, unit);
    fx.ctl(V_FREQ, freq);
    fx.ctl(V_AMP, amp);
    if (unit == 3) {
        psynth_event t{};
        // The event is otherwise all zero, so the module is given a tick length of 0.
        t.command = PSYNTH_CMD_TEMPO;
        psynth_handle_event(fx.mod, &t, fx.net);
    }
    if (phase >= 0) {
        // The controller is set first because the note applies the phase; a negative phase skips
        // both and leaves the LFO as it started.
        fx.ctl(V_PHASE, phase);
        fx.send(PSYNTH_CMD_NOTE_ON, 1, 15360, 256);
    }
    std::vector<float> ramp(frames);
    for (int i = 0; i < frames; i++) ramp[i] = (float)(i + 1) / 65536.0f;
    fx.input(ramp);
    fx.run(frames);
    std::vector<float> delay(frames);
    for (int i = 0; i < frames; i++) delay[i] = (ramp[i] - fx.out[0][i]) * 65536.0f;
    return delay;
}

TEST(Vibrato, RatesAndDepth) {
    struct Case {
        const char* what;
        int unit, freq, rate;
        double hz;
    };
    const Case cases[] = {
        {"Hz 5", 2, 5, 8000, 5.0},
        {"Hz 5 at 44100", 2, 5, 44100, 5.0},
        {"ms 200", 1, 200, 8000, 5.0},
        {"Hz/64 256 = 4 Hz", 0, 256, 8000, 4.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const int frames = k.rate;  // one second
        std::vector<float> d = vibrato_delay(k.unit, k.freq, 256, k.rate, frames);
        // Count minima of the delay: one per LFO cycle.
        int N = k.rate / 25;
        float lo = 1e9f, hi = -1e9f;
        // The first N frames are skipped while the line fills: 320 at 8000 Hz, 1764 at 44100 Hz.
        for (int i = N; i < frames; i++) {
            lo = std::min(lo, d[i]);
            hi = std::max(hi, d[i]);
        }
        EXPECT_NEAR(lo, 0.0f, 0.6f);
        EXPECT_NEAR(hi, (float)(N - 1), 0.6f) << "full depth is N - 1 frames, the oldest sample in the line";
        // Rising crossings of the middle delay.
        int cross = 0;
        float mid = (float)(N - 1) / 2;
        for (int i = 1; i < frames; i++)
            if (i > N && d[i - 1] < mid && d[i] >= mid) cross++;
        // One upward crossing per cycle over one second gives the rate in Hz. The tolerance of 1
        // allows for a crossing lost at the edges or in the skipped start.
        EXPECT_NEAR(cross, k.hz, 1.0);
    }
}

TEST(Vibrato, TickWithoutTempoAndPhase) {
    // Tick unit before any tempo: the LFO stands, the delay stays at its middle.
    std::vector<float> d = vibrato_delay(3, 1, 256, 8000, 2000);
    // The line is 8000 / 25 = 320 frames long, so its middle is 159.5.
    EXPECT_NEAR(d[1500], (8000 / 25 - 1) / 2.0f, 0.6f);
    // Set phase 128 starts half a cycle in: the delay leaves the middle the
    // other way.
    std::vector<float> a = vibrato_delay(2, 5, 256, 8000, 800, 0);
    std::vector<float> b = vibrato_delay(2, 5, 256, 8000, 800, 128);
    float mid = (8000 / 25 - 1) / 2.0f;
    // One cycle at 5 Hz is 1600 frames, so frame 400 is a quarter cycle in, where the swing of
    // 159.5 peaks. It also lies past the 320 frames needed to fill the line.
    EXPECT_GT(a[400], mid + 150);
    EXPECT_LT(b[400], mid - 150);
}

TEST(Vibrato, ExponentialMonoAndRange) {
    Fx fx("Vibrato");
    fx.ctl(V_EXP, 1);
    fx.ctl(V_AMP, 1);
    fx.ctl(V_UNIT, 2);
    // The upper limit of the frequency controller changes with the unit: 16384 for Hz, 4000 for
    // ms.
    EXPECT_EQ(fx.m()->ctls[V_FREQ].max, 16384);
    fx.ctl(V_UNIT, 1);
    EXPECT_EQ(fx.m()->ctls[V_FREQ].max, 4000);
    fx.ctl(V_CHANNELS, 1);
    fx.input(sine(4096, 100, 44100));
    fx.run(4096);
    EXPECT_EQ(fx.m()->output_channels, 1);
    EXPECT_EQ(fx.m()->input_channels, 1);
    // Checks that sound gets through in exponential mode at the smallest nonzero depth; the shape
    // of the sweep is not tested here.
    EXPECT_GT(peak(fx.out[0]), 0.4f);
}

TEST(Flanger, CentreAndSweep) {
    // The delay in frames is N x value / 1024; a ramp shows it.
    struct Case {
        const char* what;
        int delay, amp;
        int lo, hi;  // delay values the sweep must stay within
    };
    // When the depth would carry the sweep past 8 or 1000, the centre moves inward instead of the
    // sweep being cut: 1000 with 100 becomes 900 (800..1000), and 8 with 32 becomes 40 (8..72).
    const Case cases[] = {
        {"1000 with amp 100 centres at 900", 1000, 100, 800, 1000},
        {"8 with amp 32 centres at 40", 8, 32, 8, 72},
        {"no LFO", 512, 0, 512, 512},
    };
    const int R = 64 * 1024;  // N = 1024: one value is one frame
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fx fx("Flanger", R);
        // Dry and feedback must be 0, so that the output is a single delayed copy of the ramp and
        // the subtraction below yields the delay.
        fx.ctl(F_DRY, 0);
        fx.ctl(F_WET, 256);
        fx.ctl(F_FEEDBACK, 0);
        fx.ctl(F_DELAY, k.delay);
        fx.ctl(F_LFO_AMP, k.amp);
        fx.ctl(F_LFO_FREQ, 512);
        fx.ctl(F_RESPONSE, 256);
        // Makes the smoothed delay jump to the controller value; otherwise the glide from the
        // initial delay would count as part of the sweep.
        psynth_do_command(fx.mod, PSYNTH_CMD_RESET_SMOOTHING, fx.net);
        const int frames = R;
        std::vector<float> ramp(frames);
        for (int i = 0; i < frames; i++) ramp[i] = (float)i / 65536.0f;
        fx.input(ramp);
        fx.run(frames);
        float lo = 1e9f, hi = -1e9f;
        // Starts after twice the line length of 1024, when the line holds nothing but ramp
        // samples.
        for (int i = 2048; i < frames; i++) {
            float d = (ramp[i] - fx.out[0][i]) * 65536.0f;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        EXPECT_GE(lo, k.lo - 1.01f);
        EXPECT_LE(hi, k.hi + 1.01f);
        if (k.amp == 0) {
            EXPECT_NEAR(lo, (float)k.delay, 0.01f);
        }
    }
}

TEST(Flanger, ResponseZeroFreezesAndTailContinues) {
    const int R = 64 * 1024;
    Fx fx("Flanger", R);
    fx.ctl(F_DRY, 0);
    fx.ctl(F_WET, 256);
    fx.ctl(F_FEEDBACK, 128);
    fx.ctl(F_LFO_AMP, 0);
    fx.ctl(F_RESPONSE, 0);
    fx.ctl(F_DELAY, 100);
    // Smoothed delay stays at the INIT value 200 until command 25.
    fx.input(impulse(4096, 0));
    fx.run(4096);
    EXPECT_EQ(first_nonzero(fx.out[0]), 200);
    // The echo from frame 200 goes round once more and returns at 400, scaled by the feedback of
    // 128 / 256.
    EXPECT_FLOAT_EQ(fx.out[0][400], 0.5f) << "feedback repeat after the input stopped";
    // Old echoes only halve on each pass and are still nonzero after 4096 frames, so without
    // clearing the line first_nonzero could find one of them.
    psynth_do_command(fx.mod, PSYNTH_CMD_CLEAN, fx.net);
    // With response 0 the delay never moves by itself; this command is what brings the value 100
    // into use.
    psynth_do_command(fx.mod, PSYNTH_CMD_RESET_SMOOTHING, fx.net);
    fx.input(impulse(4096, 0));
    // The first run moved the source on to frame 4096. Back at 0, it plays the impulse at frame 0
    // again.
    static_cast<effect_test::SourceData*>(psynth_get_module(fx.src, fx.net)->data)->pos = 0;
    fx.run(4096);
    EXPECT_EQ(first_nonzero(fx.out[0]), 100);
}

TEST(Flanger, LfoWaveformsAndPhaseByNote) {
    const int R = 64 * 1024;
    // hsin swings -256..254: with amp 256 and delay 512 the sweep spans 256..766.
    Fx fx("Flanger", R);
    fx.ctl(F_DRY, 0);
    fx.ctl(F_WET, 256);
    fx.ctl(F_FEEDBACK, 0);
    fx.ctl(F_DELAY, 512);
    fx.ctl(F_LFO_AMP, 256);
    fx.ctl(F_LFO_FREQ, 512);
    fx.ctl(F_RESPONSE, 256);
    fx.ctl(F_PHASE, 128);
    // The note applies the phase set just above. The sweep limits must come out the same wherever
    // in the cycle the LFO starts.
    fx.send(PSYNTH_CMD_NOTE_ON, 1, 15360, 256);
    psynth_do_command(fx.mod, PSYNTH_CMD_RESET_SMOOTHING, fx.net);
    std::vector<float> ramp(R);
    for (int i = 0; i < R; i++) ramp[i] = (float)i / 65536.0f;
    fx.input(ramp);
    fx.run(R);
    float lo = 1e9f, hi = -1e9f;
    // The frames from here to the end must contain both extremes of the LFO, or the two checks on
    // lo and hi cannot hold.
    for (int i = 4096; i < R; i++) {
        float d = (ramp[i] - fx.out[0][i]) * 65536.0f;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    EXPECT_NEAR(lo, 256, 2);
    EXPECT_NEAR(hi, 766, 2);
}

TEST(SweptDelays, HostileControllers) {
    for (const char* t : {"Vibrato", "Flanger"}) {
        SCOPED_TRACE(t);
        Fx fx(t, 8000);
        // Runs before the tempo and note below, so those meet whatever controller values it leaves
        // behind.
        hostile(fx);
        psynth_event e{};
        e.command = PSYNTH_CMD_TEMPO;
        // An extreme tempo: with 8 fractional bits, 1 is a tick of 1/256 frame, so rates derived
        // from it become huge. The output must still be finite.
        e.tempo.param = 1;
        e.tempo.speed = 255;
        psynth_handle_event(fx.mod, &e, fx.net);
        fx.send(PSYNTH_CMD_NOTE_ON, 1, 0, 256);
        fx.run(2048);
        EXPECT_TRUE(all_finite(fx.out[0]));
    }
}

}  // namespace
