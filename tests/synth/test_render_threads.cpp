// One thread renders while another edits the net under the host lock, a
// loader replaces a module's data under that module's mutex, and a viewer
// polls the monitoring fields without any lock. Meant to run clean under
// ThreadSanitizer as well as in the normal build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/common/test_util.h"
#include "tests/synth/synth_test.h"

using namespace synth_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

// Renders the level stored in its chunk 0 (replaced by the loader thread).
int64_t chunk_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    if (e->command != PSYNTH_CMD_RENDER)
        return common(mod, e, net, "Chunky", PSYNTH_FLAG_GENERATOR | PSYNTH_FLAG_MUTEX, 0, 1);
    psynth_module* m = psynth_get_module((uint32_t)mod, net);
    float* level = (float*)psynth_get_chunk((uint32_t)mod, 0, net);
    if (!level) return 0;
    for (int i = 0; i < m->frames; i++) m->out_bufs[0][m->offset + i] = level[0];
    return 1;
}

TEST(RenderThreads, EditorLoaderViewerAndRenderer) {
    psynth_net* net = new_net();
    int chunky = psynth_add_module(-1, chunk_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
    psynth_new_chunk((uint32_t)chunky, 0, sizeof(float) * 4, 0, 0, net);
    psynth_make_link(0, (uint32_t)chunky, net);
    net->cpu_usage = 1;
    net->fft_module = 0;

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread renderer([&] {
        for (uint32_t b = 0; !stop; b++) {
            smutex_lock(&net->mutex);  // the host's render lock
            psynth_render_timing(b * 1000, net);
            psynth_render_setup(441, b * 1000, nullptr, 0, 0, net);
            psynth_render_all(net);
            psynth_update_cpu_load(441, net);
            psynth_clear_event_queues(net);
            smutex_unlock(&net->mutex);
            blocks++;
        }
    });
    std::thread loader([&] {
        for (int i = 0; i < 300; i++) {
            ASSERT_EQ(psynth_lock_module((uint32_t)chunky, net), 0);
            float* fresh = (float*)smem_alloc(sizeof(float) * 4);
            fresh[0] = (float)i / 300.0f;
            psynth_set_chunk_data((uint32_t)chunky, 0, fresh, net);
            psynth_unlock_module((uint32_t)chunky, net);
            std::this_thread::yield();
        }
    });
    std::thread viewer([&] {
        uint32_t seen = 0;
        while (!stop) {
            // Net-level monitoring fields are read without a lock...
            seen += (uint32_t)net->scope_pos.load() + (uint32_t)net->cpu_load_peak.load();
            seen += (uint32_t)net->change_counter.load();
            if (net->fft_ready.load()) net->fft_ready = 0;
            // ...module records only under the lock, since edits move them.
            smutex_lock(&net->mutex);
            uint32_t pos = 0;
            psynth_get_scope(0, &pos, nullptr, 0, 5000, net);
            seen += pos + net->mods[0].visual_state.load() + net->mods[0].change_counter.load();
            smutex_unlock(&net->mutex);
            std::this_thread::yield();
        }
        (void)seen;
    });

    // The editor: add, link, control and remove modules under the lock.
    for (int i = 0; i < 200; i++) {
        smutex_lock(&net->mutex);
        int g = psynth_add_module(-1, gen_handler<2>, nullptr, 0, 0, 0, 0, 125, 6, net);
        int fx = psynth_add_module(-1, gain_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_make_link((uint32_t)fx, (uint32_t)g, net);
        psynth_make_link(0, (uint32_t)fx, net);
        queue_ctl((uint32_t)g, CTL_LEVEL, 1000 + i, i % 400, net);
        smutex_unlock(&net->mutex);
        std::this_thread::yield();
        smutex_lock(&net->mutex);
        set_ctl((uint32_t)fx, CTL_GAIN, i % 256, net);
        if (i % 3) {
            psynth_remove_module((uint32_t)g, net);
            psynth_remove_module((uint32_t)fx, net);
        }
        smutex_unlock(&net->mutex);
    }
    loader.join();
    stop = true;
    renderer.join();
    viewer.join();
    EXPECT_GT(blocks.load(), 0);
    psynth_close(net);
}

}  // namespace
