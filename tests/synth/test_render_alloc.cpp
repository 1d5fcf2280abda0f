// The render path allocates nothing once warm: every malloc-family call of
// the rendering thread is counted (the system allocator is wrapped in this
// executable) and the memory manager's use and peak must not move.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "base/sthread.h"
#include "synth/psynth_resampler.h"
#include "tests/common/test_util.h"

#include "tests/synth/effect_test.h"
#include "tests/synth/synth_test.h"

#include "tests/common/alloc_count.h"

using namespace synth_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// A module that uses the net's scratch buffer and the voice mixer, as the
// sound generators do.
struct VoiceData {
    Data base;
    psynth_mix_state mix;
};
int64_t voice_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command == PSYNTH_CMD_GET_DATA_SIZE) return sizeof(VoiceData);
    if (e->command != PSYNTH_CMD_RENDER)
        return common(mod, e, net, "Voice", PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_MUTEX, 0, 2);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    VoiceData* d = (VoiceData*)m->data;
    float* tmp = psynth_get_temp_buf((uint32_t)mod, net, 0);
    if (!tmp) return 0;
    for (int i = 0; i < m->frames; i++) tmp[i] = saw(&d->base, d->base.phase + i);
    d->base.phase += m->frames;
    float coef[2] = {0.01f, 0.99f};
    return psynth_mix_voice(0, m->out_bufs, m->output_channels, m->offset, m->frames, tmp, nullptr, m->frames,
                            (int64_t)0x8000 | ((int64_t)0x6000 << 32), &d->mix, coef, net->sampling_freq);
}

TEST(RenderAlloc, NothingIsAllocatedAfterWarmUp) {
    psynth_net* net = new_net();
    int g1 = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
    int fx = psynth_add_module(-1, gain_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int v = psynth_add_module(-1, voice_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int p = psynth_add_module(-1, probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    psynth_make_link((uint32_t)fx, (uint32_t)g1, net);
    psynth_make_link((uint32_t)fx, (uint32_t)v, net);
    psynth_make_link(0, (uint32_t)fx, net);
    psynth_make_link(0, (uint32_t)p, net);
    set_ctl((uint32_t)g1, CTL_LEVEL, 9000, net);
    set_ctl((uint32_t)v, CTL_LEVEL, 20000, net);
    net->fft_module = fx;
    net->cpu_usage = 1;

    auto block = [&](int b) {
        // The song render's share: timing, events for the block, render, load.
        psynth_render_timing((uint32_t)b * 1000, net);
        queue_ctl((uint32_t)fx, CTL_GAIN, 100 + b % 100, b % 800, net);
        queue_ctl((uint32_t)p, CTL_LEVEL, b % 2 ? 0 : 5000, 300, net);
        psynth_event e{};
        e.command = PSYNTH_CMD_NOTE_ON;
        e.offset = 10;
        e.note.value = (uint16_t)(b % 256);
        psynth_add_event((uint32_t)v, &e, net);
        psynth_render_setup(b % 3 ? 882 : 512, (uint32_t)b * 1000, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_update_cpu_load(net->buf_size, net);
        psynth_clear_event_queues(net);
        net->fft_ready = 0;
    };
    for (int b = 0; b < 3; b++) block(b);

#ifdef COUNT_MALLOC
    // The counter does see the memory manager's allocations.
    t_counting = true;
    smem_free(smem_alloc(16));
    t_counting = false;
    EXPECT_EQ(g_allocs.load(), 2);
    g_allocs = 0;
#endif
    uint64_t used = smem_get_usage(), peak = smem_get_peak();
#ifdef COUNT_MALLOC
    t_counting = true;
#endif
    for (int b = 3; b < 200; b++) block(b);
#ifdef COUNT_MALLOC
    t_counting = false;
    EXPECT_EQ(g_allocs.load(), 0);
#endif
    EXPECT_EQ(smem_get_usage(), used);
    EXPECT_EQ(smem_get_peak(), peak);
    EXPECT_EQ(net->mods[0].in_silent_until[0], 0);  // it did make sound
    psynth_close(net);
}

// A module that resamples a saw made at 22,050 Hz, its resampler made at init.
struct ResVoiceData {
    psynth_resampler* rs;
    int32_t phase;
};
int64_t res_voice_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    psynth_module* m = mod >= 0 ? psynth_get_module((uint32_t)mod, net) : nullptr;
    ResVoiceData* d = m ? (ResVoiceData*)m->data : nullptr;
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(ResVoiceData);
        case PSYNTH_CMD_GET_NAME:
            return (int64_t)(intptr_t) "ResVoice";
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        case PSYNTH_CMD_INIT:
            d->rs = psynth_resampler_new(net, (uint32_t)mod, 22050, net->sampling_freq, 0, 1);
            return 0;
        case PSYNTH_CMD_CLOSE:
            psynth_resampler_remove(d->rs);
            return 0;
        case PSYNTH_CMD_RENDER: {
            float* in[2] = {psynth_resampler_input_buf(d->rs, 0), psynth_resampler_input_buf(d->rs, 1)};
            if (!in[0] || !in[1]) return 0;
            int n = psynth_resampler_input_size(d->rs, 0, m->frames);
            psynth_resampler_input_size(d->rs, n, m->frames);
            for (int i = 0; i < n; i++)
                in[0][2 + d->rs->window + i] = in[1][2 + d->rs->window + i] =
                    (float)((d->phase + i) % 50) / 100.0f;
            d->phase += n;
            return psynth_resampler_process(d->rs, PSYNTH_RENDER_SIGNAL, in, m->out_bufs, 2, m->offset);
        }
        default:
            return 0;
    }
}

// A controller-like module: each render sends fan_out controller events to
// the modules it feeds, as controller modules do.
int g_fan_out = 0;
int64_t fan_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER) return common(mod, e, net, "Fan", PSYNTH_FLAG_GENERATOR, 0, 1);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    psynth_event ev{};
    ev.command = PSYNTH_CMD_SET_CTL;
    ev.note.ctl = CTL_GAIN;
    for (int i = 0; i < g_fan_out; i++) {
        ev.note.value = (uint16_t)(i % 256);
        psynth_send_event_to_outputs(m, &ev, net);
    }
    return PSYNTH_RENDER_NOTHING;
}

// A block far busier than any before it, from the first render on: the
// queues never grow on the render side. Events beyond what the net and
// module were made with are lost and counted; growing them afterwards off
// the render makes the same burst fit.
TEST(RenderAlloc, FirstRenderAndEventBurstAllocateNothing) {
    psynth_net* net = new_net();
    int p = psynth_add_module(-1, probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int q = psynth_add_module(-1, probe_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int fx = psynth_add_module(-1, gain_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int fan = psynth_add_module(-1, fan_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int v = psynth_add_module(-1, voice_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    int rv = psynth_add_module(-1, res_voice_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    ASSERT_GT(rv, 0);
    psynth_make_link((uint32_t)fx, (uint32_t)fan, net);
    psynth_make_link((uint32_t)fx, (uint32_t)v, net);
    psynth_make_link((uint32_t)fx, (uint32_t)rv, net);
    psynth_make_link(0, (uint32_t)fx, net);
    psynth_make_link(0, (uint32_t)p, net);
    set_ctl((uint32_t)v, CTL_LEVEL, 20000, net);
    net->fft_module = fx;
    net->cpu_usage = 1;

    // The song render's share on the audio thread: events, render, clear.
    auto block = [&](int queued) {
        int was = sthread_set_realtime(1);
        for (int i = 0; i < queued; i++) {
            queue_ctl((uint32_t)p, CTL_PERIOD, i, i % 882, net);
            queue_ctl((uint32_t)q, CTL_PERIOD, i, i % 882, net);
        }
        psynth_render_setup(882, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        sthread_set_realtime(was);
    };
    struct Case {
        int queued, fan_out;
        uint32_t lost;
    } cases[] = {
        {1, 1, 0},  // the very first render
        {2, 1, 0},  // a light load
        // 150 to each probe: 128 fit each module's index array (22 + 22
        // lost); the net's 256 records are then full, so all 40 events the
        // fan sends during the render are lost.
        {150, 40, 84},
    };
    uint64_t used = smem_get_usage(), peak = smem_get_peak();
    uint64_t rt_calls = smem_get_realtime_calls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued);
        g_fan_out = c.fan_out;
        uint32_t lost = net->events_lost.load();
        clear_log((uint32_t)p, net);
#ifdef COUNT_MALLOC
        g_allocs = 0;
        t_counting = true;
#endif
        block(c.queued);
#ifdef COUNT_MALLOC
        t_counting = false;
        EXPECT_EQ(g_allocs.load(), 0);
#endif
        EXPECT_EQ(smem_get_usage(), used);
        EXPECT_EQ(smem_get_peak(), peak);
        EXPECT_EQ(smem_get_realtime_calls(), rt_calls);
        EXPECT_EQ(net->events_lost.load() - lost, c.lost);
        // What fitted arrived in queue order: the earliest events are kept.
        auto got = log_of((uint32_t)p, net, PSYNTH_CMD_SET_CTL);
        ASSERT_EQ(got.size(), (size_t)(c.queued < 128 ? c.queued : 128));
        for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].value, (int)i);
    }
    EXPECT_EQ(net->mods[0].in_silent_until[0], 0);  // it did make sound

    // Off the render, the short queues double (logged) ...
    EXPECT_EQ(psynth_grow_event_queues(net), 1);
    EXPECT_EQ(smem_get_size(net->events), 512 * sizeof(psynth_event));
    EXPECT_EQ(smem_get_size(net->mods[p].events), 256 * sizeof(int32_t));
    EXPECT_EQ(smem_get_size(net->mods[q].events), 256 * sizeof(int32_t));
    EXPECT_EQ(smem_get_size(net->mods[fx].events), 128 * sizeof(int32_t));
    EXPECT_EQ(psynth_grow_event_queues(net), 0);
    // ... and the same burst now arrives whole, still without allocating.
    used = smem_get_usage();
    peak = smem_get_peak();
    uint32_t lost = net->events_lost.load();
    clear_log((uint32_t)p, net);
#ifdef COUNT_MALLOC
    g_allocs = 0;
    t_counting = true;
#endif
    block(150);
#ifdef COUNT_MALLOC
    t_counting = false;
    EXPECT_EQ(g_allocs.load(), 0);
#endif
    EXPECT_EQ(smem_get_usage(), used);
    EXPECT_EQ(smem_get_peak(), peak);
    EXPECT_EQ(smem_get_realtime_calls(), rt_calls);
    EXPECT_EQ(net->events_lost.load(), lost);
    EXPECT_EQ(log_of((uint32_t)p, net, PSYNTH_CMD_SET_CTL).size(), 150u);
    psynth_close(net);
}

// The analysis effects fed by a sound, with controller events at render
// that would need larger buffers or new resamplers (frame and block sizes,
// sample rates, channels, algorithms): the render allocates nothing and
// the modules go on within what they have.
TEST(RenderAlloc, AnalysisEffectsChangeWithoutAllocating) {
    psynth_net* net = new_net();
    std::vector<float> sig(44100 * 4);
    for (size_t i = 0; i < sig.size(); i++) sig[i] = 0.3f * (float)std::sin(i * 0.0627);
    const char* types[] = {"FFT", "Pitch shifter", "Pitch Detector"};
    int mods[3];
    for (int t = 0; t < 3; t++) {
        mods[t] = psynth_add_module(-1, psynth_find_module_type(types[t], nullptr), nullptr, 0, 0, 0, 0, 125,
                                    6, net);
        ASSERT_GT(mods[t], 0) << types[t];
        psynth_do_command((uint32_t)mods[t], PSYNTH_CMD_SETUP_DONE, net);
        int src = psynth_add_module(-1, effect_test::source_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        auto* sd = (effect_test::SourceData*)psynth_get_module((uint32_t)src, net)->data;
        sd->sig[0] = sd->sig[1] = &sig;
        psynth_make_link((uint32_t)mods[t], (uint32_t)src, net);
        psynth_make_link(0, (uint32_t)mods[t], net);
    }
    auto block = [&](int b) {
        int was = sthread_set_realtime(1);
        if (b >= 3) {
            // FFT: stereo, 8192-sample frames, 8000 Hz, 4x; the shifter:
            // mono LQ, pitch; the detector: each algorithm, 44100 Hz, 85 ms.
            queue_ctl((uint32_t)mods[0], 1, b % 2, 10, net);
            queue_ctl((uint32_t)mods[0], 2, b % 8, 20, net);
            queue_ctl((uint32_t)mods[0], 0, b % 10, 30, net);
            queue_ctl((uint32_t)mods[0], 3, b % 3, 40, net);
            queue_ctl((uint32_t)mods[1], 5, b % 4, 50, net);
            queue_ctl((uint32_t)mods[1], 1, (b * 5000) % 32768, 60, net);
            queue_ctl((uint32_t)mods[2], 0, b % 4, 70, net);
            queue_ctl((uint32_t)mods[2], 7, b % 3, 80, net);
            queue_ctl((uint32_t)mods[2], 8, b % 5, 90, net);
            queue_ctl((uint32_t)mods[2], 9, (b * 7000) % 32768, 100, net);
        }
        psynth_render_setup(882, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        sthread_set_realtime(was);
    };
    for (int b = 0; b < 3; b++) block(b);
    uint64_t used = smem_get_usage(), peak = smem_get_peak(), rt_calls = smem_get_realtime_calls();
#ifdef COUNT_MALLOC
    g_allocs = 0;
    t_counting = true;
#endif
    for (int b = 3; b < 120; b++) block(b);
#ifdef COUNT_MALLOC
    t_counting = false;
    EXPECT_EQ(g_allocs.load(), 0);
#endif
    EXPECT_EQ(smem_get_usage(), used);
    EXPECT_EQ(smem_get_peak(), peak);
    EXPECT_EQ(smem_get_realtime_calls(), rt_calls);
    for (int t = 0; t < 2; t++) {
        psynth_module* m = psynth_get_module((uint32_t)mods[t], net);
        for (int ch = 0; ch < m->output_channels; ch++)
            for (int i = 0; i < 882; i++) ASSERT_TRUE(std::isfinite(m->out_bufs[ch][i])) << types[t];
    }
    psynth_close(net);
}

}  // namespace
