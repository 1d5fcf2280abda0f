// A MetaModule whose project is replaced again and again from one thread
// while another renders the parent song, as a script loads projects into it
// while the audio thread plays: loads take the parent engine's lock, notes
// and controllers travel as events. The render thread allocates nothing once
// warm, loads included. Meant to run clean under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "base/stime.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/project_test.h"

#include "tests/common/alloc_count.h"

using namespace project_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

using corvid_test::g_host;
using corvid_test::host_cb;
using corvid_test::render_f32;

// A project of n Generators on the Output with a pattern that plays each.
bytes project(int n) {
    corvid_engine* e = new_engine();
    int p = corvid_new_pattern(8, n, 0, 0, 1, e);
    for (int i = 0; i < n; i++) {
        int g = psynth_add_module(-1, psynth_find_module_type("Generator", e), nullptr, 0, 0, 0, 0, e->bpm,
                                  e->speed, e->net);
        psynth_do_command((uint32_t)g, PSYNTH_CMD_SETUP_DONE, e->net);
        psynth_make_link(0, (uint32_t)g, e->net);
        corvid_cell c{};
        c.note = (uint8_t)(40 + 7 * i);
        c.mod = (uint16_t)(g + 1);
        *corvid_get_cell(p, i, i, e) = c;
    }
    bytes b = save(e);
    free_engine(e);
    return b;
}

TEST(MetaModuleThreads, LoadsWhileRendering) {
    const bytes projects[2] = {project(1), project(3)};
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL, 44100, nullptr, nullptr, host_cb, nullptr, e);
    int meta = psynth_add_module(-1, psynth_find_module_type("MetaModule", e), "Meta", 0, 0, 0, 0, e->bpm,
                                 e->speed, e->net);
    ASSERT_GT(meta, 0);
    psynth_do_command((uint32_t)meta, PSYNTH_CMD_SETUP_DONE, e->net);
    psynth_make_link(0, (uint32_t)meta, e->net);
    e->net->global_volume = 256;

    auto load = [&](const bytes& b) {
        sfs_handle f = open_bytes(b);
        corvid_host_call(CORVID_HOST_LOCK, e);
        int rv = metamodule_load(nullptr, f, meta, e->net);
        corvid_host_call(CORVID_HOST_UNLOCK, e);
        close_bytes(f);
        return rv;
    };
    // A cell for the MetaModule through the parent's event ring.
    auto send = [&](int note, int ctl, int value) {
        corvid_user_event ue{};
        ue.cell.note = (uint8_t)note;
        ue.cell.vel = 129;
        ue.cell.mod = (uint16_t)(meta + 1);
        ue.cell.ctl = (uint16_t)((ctl + 1) << 8);
        ue.cell.ctl_val = (uint16_t)value;
        ue.track = 1;
        corvid_send_event(&ue, e);
    };
    ASSERT_EQ(load(projects[0]), 0);
    send(0, 2, 3);  // play patterns: on (repeat, endless)
    send(0, 1, 200);

    std::atomic<bool> stop{false}, warm{false};
    std::atomic<int> blocks{0}, allocs_after_warmup{-1};
    std::atomic<float> peak{0};
    std::thread renderer([&] {
        std::vector<float> out(512 * 2);
        bool counting = false;
        while (!stop) {
            if (warm && !counting) {
                counting = true;
#ifdef COUNT_MALLOC
                g_allocs = 0;
                t_counting = true;
#endif
            }
            {
                std::lock_guard<std::recursive_mutex> lock(g_host);
                render_f32(e, out.data(), 512, true);
            }
            float p = peak;
            for (float x : out) p = std::max(p, std::fabs(x));
            peak = p;
            blocks++;
        }
#ifdef COUNT_MALLOC
        t_counting = false;
        if (counting) allocs_after_warmup = g_allocs.load();
#endif
    });

    auto wait_blocks = [&](int n) {
        int target = blocks + n;
        while (blocks < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Warm-up: both kinds of project loaded and played once.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(load(projects[i]), 0);
        send(49 + i, 0, 0);
        wait_blocks(8);
    }
    warm = true;
    wait_blocks(2);
    for (int round = 0; round < 24; round++) {
        ASSERT_EQ(load(projects[round % 2]), 0);
        send(49 + round % 12, 0, 0);        // note on: the inner song restarts
        send(0, 0, round * 1000 % 0x8000);  // Volume
        wait_blocks(2);
        send(NOTECMD_NOTE_OFF, 0, 0);
        wait_blocks(1);
    }
    stop = true;
    renderer.join();
    EXPECT_GT(peak.load(), 0.01f);
#ifdef COUNT_MALLOC
    EXPECT_EQ(allocs_after_warmup.load(), 0) << "the render thread allocated";
#endif
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

}  // namespace
