// An engine thread that stops answering: pause and termination give up
// after their waits, and termination does not wait on the GL mutex that the
// stuck thread holds. In its own executable: the thread outlives the test.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/shell/shell_fakes.h"

namespace {

const char* const k_profiles[] = {""};
const kestrel_app_info k_info = {"Stuck test",
                                 "Stuck Test",
                                 k_profiles,
                                 "3:/log.txt",
                                 320,
                                 240,
                                 0x4001,
                                 "",
                                 kestrel_main,
                                 kestrel_set_paused,
                                 kestrel_set_sound_suspended};

std::atomic<bool> g_job_queued{false};

TEST(ShellStuck, TerminationGivesUpOnAStuckEngine) {
    fake::g.reset();
    char name[] = "lumenweave";
    char* argv[] = {name, nullptr};
    testing::internal::CaptureStdout();
    ASSERT_EQ(app_start(1, argv, &k_info), 0);
    ASSERT_TRUE(fake::pump_until([] { return fake::g.started.load() == 1; }));
    fake::g.hold_gl = 1;
    fake::g.hang = 1;
    ASSERT_TRUE(fake::pump_until([] { return fake::g.hanging.load() == 1; }));

    // The UI has work all along: a 30 ms job whenever the last one ran (as
    // on a loaded machine, where every turn of its waits takes longer than
    // asked).
    std::atomic<bool> busy{true};
    std::thread poster([&] {
        while (busy) {
            if (!g_job_queued.exchange(true))
                ui_post(
                    [](void*) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        g_job_queued = false;
                    },
                    nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    app_push_window_event(APP_WINDOW_MINIMIZED);
    app_push_window_event(APP_WINDOW_CLOSE);
    auto t0 = std::chrono::steady_clock::now();
    bool ended = fake::pump_until([] { return app_step(10) == 1; }, 60000);
    auto waited = std::chrono::steady_clock::now() - t0;
    busy = false;
    poster.join();
    EXPECT_TRUE(ended);
    // About 4 s for the pause and 7 s for the thread (ended: not for ever),
    // by the clock however slow each turn was (a count of turns took 33 s).
    EXPECT_GT(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_TRUE(g_kestrel_bridge.thread_given_up.load());
    EXPECT_FALSE(g_kestrel_bridge.thread_finished.load());
    app_finish();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("App pause timeout!"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrel_deinit(): thread timeout"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrel_deinit(): done"), std::string::npos) << out;

    // Let the thread go: it sees the exit request and ends.
    fake::g.hang = 0;
    for (int i = 0; i < 500 && !g_kestrel_bridge.thread_finished; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(g_kestrel_bridge.thread_finished.load());
}

}  // namespace
