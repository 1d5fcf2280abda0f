// The transport driven from one thread while another renders the song, as a
// script drives an engine that the audio thread renders; pattern edits and
// clean-ups keep the render out through the host lock. After warm-up the
// render thread allocates nothing (counted by wrapping the allocator) across
// play, stop, pattern changes and live notes. Meant to run clean under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/stime.h"
#include "tests/common/test_util.h"
#include "tests/synth/corvid_test.h"
#include "tests/synth/song_test.h"

#include "tests/common/alloc_count.h"

using namespace song_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new synth_test::Env);

using corvid_test::g_host;
using corvid_test::host_cb;
using corvid_test::render_f32;

TEST(SongThreads, TransportWhileRendering) {
    clear_logs();
    // The recorder's own log must not allocate on the render thread.
    for (auto& l : g_logs) l.reserve(1 << 16);
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL, 44100, nullptr, nullptr, host_cb, nullptr, e);
    int rec = add_recorder(e);
    for (int i = 0; i < 4; i++) {
        int p = corvid_new_pattern(16, 2, i * 16, 0, 1, e);
        for (int l = 0; l < 16; l++)
            set_cell(e, p, l, 0,
                     cell(40 + l, 0, rec + 1, l % 4 == 0 ? CORVID_FX_VIBRATO : CORVID_FX_SLIDE_UP, 0x2208));
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> warm{false};
    std::atomic<int> calls{0};
    std::atomic<int> allocs_after_warmup{-1};
    std::thread renderer([&] {
        std::vector<float> out(512 * 2);
        int64_t frame = 0;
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
            frame += 512;
            calls++;
            // Roughly real time, a little faster.
            std::this_thread::sleep_for(std::chrono::microseconds(2000));
        }
#ifdef COUNT_MALLOC
        t_counting = false;
        allocs_after_warmup = g_allocs.load();
#endif
    });

    auto live = [&](int note, int track) {
        corvid_user_event ue{};
        ue.cell = cell(note, 0, rec + 1);
        ue.track = (uint8_t)track;
        corvid_send_event(&ue, e);
    };
    auto wait_calls = [&](int n) {
        int target = calls + n;
        while (calls < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Play and stop give up after about 0.2 s; a render held up longer (a
    // loaded machine) takes the command later.
    auto taken = [&](int playing) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10 * ktest::kHangLimitScale);
        while (e->playing != playing && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return e->playing == playing;
    };

    // Warm-up: one round of everything, so queues and lists have their size.
    corvid_play(0, 1, -1, e);
    live(60, 0);
    wait_calls(4);
    corvid_stop(e);
    corvid_stop(e);
    wait_calls(2);
    warm = true;
    wait_calls(2);

    uint32_t worst = 0, total = 0;
    int plays = 0;
    for (int round = 0; round < 6; round++) {
        uint32_t t0 = stime_ticks();
        corvid_play(0, round % 2, round % 3 == 2 ? 1 : -1, e);
        uint32_t waited = stime_ticks() - t0;
        worst = std::max(worst, waited);
        total += waited;
        plays++;
        EXPECT_TRUE(taken(1)) << round;
        for (int k = 0; k < 5; k++) live(50 + k, k);
        wait_calls(3);
        {
            // A script's edit under the host lock.
            std::lock_guard<std::recursive_mutex> lock(g_host);
            corvid_cell* c = corvid_get_cell(round % 4, round, 1, e);
            *c = cell(70, 0, rec + 1, CORVID_FX_ARPEGGIO, 0x0304);
        }
        for (int k = 0; k < 5; k++) {
            corvid_user_event ue{};
            ue.cell.note = NOTECMD_NOTE_OFF;
            ue.track = (uint8_t)k;
            corvid_send_event(&ue, e);
        }
        wait_calls(3);
        if (round % 2) {
            corvid_play_from_line(20, -1, e);
            wait_calls(2);
        }
        EXPECT_EQ(corvid_stop(e), 0);
        EXPECT_TRUE(taken(0)) << round;
        EXPECT_EQ(corvid_stop(e), 1);  // clean-up render under the host lock
    }
    stop = true;
    renderer.join();
    printf("play waited %.2f ms on average, %.2f ms at most, over %d plays\n", total / 50.0 / plays,
           worst / 50.0, plays);
#ifdef COUNT_MALLOC
    EXPECT_EQ(allocs_after_warmup.load(), 0);
#endif
    auto ons = only(g_logs[rec], PSYNTH_CMD_NOTE_ON);
    EXPECT_GT(ons.size(), 30u);
    EXPECT_EQ(e->net->events_lost.load(), 0u);
    free_engine(e);
}

}  // namespace
