// The render path allocates nothing once warm: every malloc-family call of
// the rendering thread is counted (the system allocator is wrapped in this
// executable) and the memory manager's use and peak must not move.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "tests/synth/synth_test.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define COUNT_MALLOC 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}
static thread_local bool t_counting;
static std::atomic<int> g_allocs{0};
extern "C" void* malloc(size_t n) {
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    if (t_counting && p) g_allocs.fetch_add(1, std::memory_order_relaxed);
    __libc_free(p);
}
#endif

using namespace synth_test;

namespace {

[[maybe_unused]] const auto* g_env = ::testing::AddGlobalTestEnvironment(new Env);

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
    return psynth_mix_voice(0, m->out_bufs, m->output_channels, m->offset, m->frames, tmp,
                            nullptr, m->frames, (int64_t)0x8000 | ((int64_t)0x6000 << 32), &d->mix,
                            coef, net->sampling_freq);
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

}  // namespace
