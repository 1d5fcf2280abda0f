// State the engine hands between its threads while a program runs, each
// case a program run by the real application (headless): the UI thread
// reads the screen only for a frame the script asked for, script threads
// that share no container may select screens and remove containers side by
// side, and the capture thread hands recorded input to the playback thread
// without writing slots the reader still copies; at the end, mutexes a
// program left locked are freed, and a thread waiting for another does not
// keep the application from ending; threads that create and destroy
// threads, and two waiters on one thread, take each thread back once. The
// hand-offs made reports under ThreadSanitizer, the last cases also hung;
// every run must end, without a report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    const char* name;
    const char* program;
    const char* audio_driver;  // "dummy" where the program records
};

const Case kCases[] = {
    // The UI thread redraws all the time; the script selects a screen (a
    // text container, which is refused) and never asks for a frame.
    {"screen_without_a_frame",
     R"(txt = new(12, 1, INT8) sprintf(txt, "hello %d", 42)
cv = system_copy(8)
set_screen(txt)
aw = 0 while aw < 300 { sleep(2) aw + 1 }
f = new(8, 8, PIXEL) set_screen(f) clear(WHITE) r = frame()
printf("done %d\n", get_screen() == f)
)",
     nullptr},

    // One thread selects screens, another makes and removes containers of
    // its own: removal asks which container is the screen.
    {"remove_beside_set_screen",
     R"(fn worker($id, $d) { $i = 0 while $i < 2000 { $c = new(7, 1, INT8) remove($c) $i + 1 } }
scr = get_screen() a = new(16, 16, PIXEL)
t = thread_create(worker, 0)
i = 0 while i < 2000 { set_screen(a) set_screen(scr) i + 1 }
thread_destroy(t)
printf("done %d\n", get_screen() == scr)
)",
     nullptr},

    // Input switched on under a running stream restarts the device; the
    // capture thread then fills the ring round after round while playback
    // reads it.
    {"recorded_input_ring",
     R"(calls = 0
fn afn($s, $d, $buf, $frames, $time, $in, $lat) { calls + 1 ret(0) }
set_audio_callback(afn, 0, 44100, INT16, 1)
w = 0 while calls < 2 && w < 3000 { sleep(2) w + 1 }
enable_audio_input(1)
w = 0 while w < 20 { sleep(250) w + 1 }
set_audio_callback(-1)
enable_audio_input(0)
printf("done %d\n", calls > 1)
)",
     "dummy"},

    // A program that ends with mutexes locked: the VM frees them without
    // destroying a locked one. A thread that ends holding one releases it,
    // so the main program can take it and end holding both.
    {"program_ends_holding_mutexes",
     R"(m = mutex_create() mutex_lock(m)
fn holder($id, $d) { mutex_lock(m2) }
m2 = mutex_create() t = thread_create(holder, 0) thread_destroy(t)
printf("done %d\n", mutex_trylock(m2) == 0)
)",
     nullptr},

    // The program ends while one thread waits in thread_destroy() for a
    // thread that never ends by itself, the main program showing frames
    // meanwhile: the VM's end must stop both, not wait for the first. (The
    // endless thread does not draw: painting the shown screen while frames
    // are shown is the program's own race, which ThreadSanitizer reports.)
    {"program_ends_while_a_thread_waits_for_an_endless_one",
     R"(fn endless($id, $d) { $k = 0 while 1 { $k = sin($k) + 1 } }
fn boss($id, $d) { $p = thread_create(endless, 0) thread_destroy($p) }
t = thread_create(boss, 0)
i = 0 while i < 100 { frame() i + 1 }
printf("done %d\n", i == 100)
)",
     nullptr},

    // Threads making threads that destroy themselves when done, and
    // destroying some of them: a finished thread's slot taken over by a new
    // thread while its destroyer still used it was joined twice.
    {"threads_made_and_destroyed_by_threads",
     R"(n = 0
fn tiny($id, $d) { n + 1 }
fn maker($id, $d) {
    $k = 0
    while $k < 200 { $t = thread_create(tiny, 0, THREAD_FLAG_AUTO_DESTROY) if ($k & 15) == 0 { thread_destroy($t, 100) } $k + 1 }
}
a = thread_create(maker, 0) b = thread_create(maker, 1) c = thread_create(maker, 2)
thread_destroy(a, 60000) thread_destroy(b, 60000) thread_destroy(c, 60000)
sleep(300)
printf("done %d\n", n > 0)
)",
     nullptr},

    // Two threads waiting for one: the one that sees it end takes it back,
    // the other learns that it ended (a second join, or a wait for ever).
    {"two_waiters_on_one_thread",
     R"(fn worker($id, $d) { sleep(100) }
fn joiner($id, $d) { thread_destroy(w) }
k = 0
while k < 40 { w = thread_create(worker, 0) j = thread_create(joiner, 0) thread_destroy(w) thread_destroy(j) k + 1 }
printf("done %d\n", k == 40)
)",
     nullptr},
};

TEST(ThreadHandoffs, ProgramsEndWithoutARace) {
    if (ktest::app_binary().empty()) GTEST_SKIP() << "no application binary";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string root = ktest::sandbox_path(std::string("handoff_") + c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        std::ofstream(root + "/prog.turo", std::ios::binary) << c.program;
        std::vector<std::pair<std::string, std::string>> env;
        if (c.audio_driver) env.push_back({"SDL_AUDIODRIVER", c.audio_driver});
        // run_app fails the test on any sanitizer report.
        ktest::AppRun r = ktest::run_app(root, {"prog.turo"}, env, 120);
        EXPECT_TRUE(r.exited_ok()) << r.out;
        EXPECT_NE(r.out.find("done 1\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    }
}

}  // namespace
