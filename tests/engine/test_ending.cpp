// How programs end, each case run by the real application: SIGTERM or SIGINT
// keeps what a program wrote, lets a program that handles EVT_QUIT finish,
// and ends with status 0 (not the watchdog's); a program's threads, busy,
// spawning or blocked in a system call, never hold its end, nor a window's
// Escape; a thread held in a call that even an interrupt does not end is
// left to it with all it may use, outside the leak report. Failures are
// reported as failures: a song saved on a full disk keeps the earlier file,
// a stream without end or a folder is refused as a song. The generic removal
// of a mutex or a filter frees it, so that many such rounds slow nothing
// down; cv_play in the audio callback gives up in about 0.2 s. The times
// measured are printed; the limits asserted only tell a run that ends from
// one that hangs or waits for seconds per thread.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"
#include "tests/engine/x11_app.h"

namespace {

namespace fs = std::filesystem;

// Seconds from a program's last line to the process's end that only a fault
// exceeds: the end waits at most about 3 s for threads, held in calls or not.
constexpr double kEndLimitS = 15.0 * ktest::kHangLimitScale;

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool has(const ktest::AppRun& r, const std::string& s) {
    return r.out.find(s) != std::string::npos;
}

// A fresh sandbox with the program in it.
std::string sandbox(const std::string& name, const std::string& program) {
    std::string root = ktest::sandbox_path("ending_" + name);
    fs::remove_all(root);
    fs::create_directories(root + "/docs");
    std::ofstream(root + "/prog.turo", std::ios::binary) << program;
    return root;
}

void expect_clean_end(const ktest::AppRun& r) {
    EXPECT_TRUE(r.exited_ok()) << r.out;
    for (const char* bad : {"Not freed", "runtime error", "Leaked memory"})
        EXPECT_FALSE(has(r, bad)) << bad << r.out;
}

const char* const kLogger = R"(f = fopen("1:/log.txt", "wb")
fputs("first line of the log\n", f)
fn worker($id, $d) { while 1 { sleep(1000) } }
t = thread_create(worker, 0)
printf("program ready\n")
k = 0 while 1 { clear(k) frame() k + 1 }
)";

// Like kLogger, but the program ends itself on EVT_QUIT, writing a last
// line: the end gives it the time to.
const char* const kQuitHandler = R"(f = fopen("1:/log.txt", "wb")
fputs("first line of the log\n", f)
fn worker($id, $d) { while 1 { sleep(1000) } }
t = thread_create(worker, 0)
printf("program ready\n")
k = 0
while 1 {
  while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { fputs("quit handled\n", f) fclose(f) breakall } }
  clear(k) frame() k + 1
}
)";

// A program that saves on EVT_QUIT until 1.5 s after the quit was sent
// (EVT_TIME, the moment the threads' grace starts), a line every 0.1 s with
// that time, each said once written; then "saved whole". Its threads get 2
// s to end by themselves: on a quiet machine it ends whole, and an end
// after 1 s cut it short. A loaded machine may hold it past the grace: then
// it is halted once it runs again, right after the line it was writing.
const char* const kSlowSaver = R"(f = fopen("1:/log.txt", "wb")
fputs("first line of the log\n", f)
printf("program ready\n")
k = 0
while 1 {
  while get_event() {
    if EVT[EVT_TYPE] == EVT_QUIT {
      quit_ms = EVT[EVT_TIME]
      i = 0 t = 0
      while t < 1500 { sleep(100) t = get_ticks() / 50 - quit_ms fprintf(f, "saved %d at %d\n", i, t) printf("saved %d\n", i) i + 1 }
      fputs("saved whole\n", f) fclose(f) breakall
    }
  }
  clear(k) frame() k + 1
}
)";

// The slow saver's file: every line it said it saved, in order, and its
// save went on for 1.5 s of the grace; it ends whole, or the grace's end
// halted the program (never a line lost, nor the end before its time). How
// it ended is printed.
void expect_slow_save_kept(const std::string& log, const std::string& out) {
    std::istringstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line) && line == "first line of the log") << log;
    int n = 0, last_ms = -1;
    bool whole = false;
    while (std::getline(in, line)) {
        int i = -1, ms = -1;
        if (line == "saved whole" && !whole) {
            whole = true;
            continue;
        }
        ASSERT_FALSE(whole) << "lines after the end\n" << log;
        ASSERT_EQ(std::sscanf(line.c_str(), "saved %d at %d", &i, &ms), 2) << log;
        ASSERT_EQ(i, n) << log;
        n++;
        last_ms = ms;
    }
    int said = 0;
    for (size_t at = out.find("\nsaved "); at != std::string::npos; at = out.find("\nsaved ", at + 1)) said++;
    const bool halted = out.find("Thread 0 is not responding") != std::string::npos;
    std::printf("the slow save: %d lines, the last %d ms after the quit, %s\n", n, last_ms,
                whole    ? "whole"
                : halted ? "halted at the grace's end"
                         : "cut short");
    EXPECT_GE(n, said) << "lines said saved are missing\n" << log;
    EXPECT_GE(last_ms, 1500) << log << out;
    EXPECT_TRUE(whole || halted) << log << out;
}

// The stream is flushed and closed by the orderly end, which the watchdog
// would cut short with 128 + the signal; a program that handles EVT_QUIT
// finishes first. A program that saves for 1.5 s on EVT_QUIT keeps every
// line it saved.
TEST(Ending, ASignalKeepsWhatTheProgramWrote) {
    KTEST_NEED_BUILT(ktest::app_binary());
    struct Case {
        const char* name;
        const char* program;
        int sig;
        std::string log;
    };
    const Case kCases[] = {
        {"sigterm", kLogger, SIGTERM, "first line of the log\n"},
        {"sigint", kLogger, SIGINT, "first line of the log\n"},
        {"sigterm_quit_handled", kQuitHandler, SIGTERM, "first line of the log\nquit handled\n"},
        {"sigterm_slow_save", kSlowSaver, SIGTERM, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string root = sandbox(std::string("signal_") + c.name, c.program);
        ktest::AppOptions o;
        o.mark = "program ready\n";
        o.mark_signal = c.sig;
        ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
        std::printf("%s: ended %.2f s after the signal\n", c.name, r.after_mark_s);
        expect_clean_end(r);
        std::string log = read_file(root + "/docs/log.txt");
        if (c.program == kSlowSaver)
            expect_slow_save_kept(log, r.out);
        else
            EXPECT_EQ(log, c.log);
    }
}

struct Ending {
    const char* name;
    const char* program;  // prints "main ends\n" as its last line
    bool stdin_pipe = false;
    const char* line = nullptr;  // must appear in the output
    // A system call (SYS_...) a thread of the program must be seen blocked
    // in before the file "go" is made in its documents, which the program
    // waits for; -1: none.
    long blocked_in = -1;
};

void expect_ends(const Ending& c) {
    SCOPED_TRACE(c.name);
    std::string root = sandbox(c.name, c.program);
    ASSERT_EQ(mkfifo((root + "/docs/fifo").c_str(), 0600), 0);
    ktest::AppOptions o;
    o.mark = "main ends\n";
    o.stdin_pipe = c.stdin_pipe;
    bool went = false;
    if (c.blocked_in >= 0)
        o.while_running = ktest::go_once_blocked_in(c.blocked_in, root + "/docs/go", &went);
    ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
    std::printf("%s: ended %.2f s after the program\n", c.name, r.after_mark_s);
    expect_clean_end(r);
    EXPECT_GE(r.after_mark_s, 0) << r.out;
    EXPECT_LT(r.after_mark_s, kEndLimitS) << r.out;
    if (c.line) {
        EXPECT_TRUE(has(r, c.line)) << c.line << r.out;
    }
    if (c.blocked_in >= 0) {
        EXPECT_TRUE(went) << "no thread was seen in its call\n" << r.out;
    }
}

// All threads are asked to stop at once and waited for together, not one
// after another with seconds each; none starts once the end has begun.
TEST(Ending, ThreadsEndWithTheProgram) {
    KTEST_NEED_BUILT(ktest::app_binary());
    const Ending kCases[] = {
        {"ten_busy_threads", R"(fn busy($id, $d) { $k = 0 while 1 { $k = sin($k) + 1 } }
i = 0 while i < 10 { thread_create(busy, 0) i + 1 }
sleep(200)
printf("main ends\n")
)"},
        {"threads_that_keep_spawning", R"(fn leaf($id, $d) { $k = 0 while $k < 100000 { $k + 1 } }
fn spawner($id, $d) { while 1 { thread_create(leaf, 0, THREAD_FLAG_AUTO_DESTROY) } }
i = 0 while i < 8 { thread_create(spawner, 0) i + 1 }
sleep(500)
printf("main ends\n")
)"},
    };
    for (const Ending& c : kCases) expect_ends(c);
}

// A thread blocked in a read or an open (seen in the call before the
// program goes on) has the call interrupted; the end
// goes on, and thread_destroy's 1 means the thread runs no more: it is
// gone, and nothing after its call ran.
TEST(Ending, BlockedCallsNeverHoldTheEnd) {
    KTEST_NEED_BUILT(ktest::app_binary());
    const Ending kCases[] = {
        {"reader_of_standard_input", R"(fn reader($id, $d) { fgetc() }
t = thread_create(reader, 0)
while get_file_size("1:/go") <= 0 { sleep(1) }
printf("main ends\n")
)",
         true, nullptr, SYS_read},
        {"song_loaded_from_a_fifo", R"(f = fopen("1:/fifo", "r+b")
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
fn loader($id, $d) { cv_fload(s, f) }
t = thread_create(loader, 0)
while get_file_size("1:/go") <= 0 { sleep(1) }
printf("main ends\n")
)",
         false, nullptr, SYS_read},
        {"fifo_opened_without_a_writer", R"(fn opener($id, $d) { f = fopen("1:/fifo", "rb") }
t = thread_create(opener, 0)
while get_file_size("1:/go") <= 0 { sleep(1) }
printf("main ends\n")
)",
         false, nullptr, SYS_openat},
        {"thread_destroyed_in_a_read", R"(after = 0
fn reader($id, $d) { fgetc() after = 1 }
t = thread_create(reader, 0)
while get_file_size("1:/go") <= 0 { sleep(1) }
r1 = thread_destroy(t, 300) r2 = thread_destroy(t, 100)
sleep(100)
printf("destroyed %d, again %d, ran on %d\n", r1, r2, after)
printf("main ends\n")
)",
         true, "destroyed 1, again -1, ran on 0\n", SYS_read},
    };
    for (const Ending& c : kCases) expect_ends(c);
}

// A call that no interrupt ends (a long computation) is left running: the
// end goes on, the program's file is whole, and what the thread still uses
// is left to it, outside the leak report.
TEST(Ending, AThreadThatDoesNotStopIsLeftInItsCall) {
    KTEST_NEED_BUILT(ktest::app_binary());
    Ending c = {"thread_left_in_its_call",
                R"(f = fopen("1:/log.txt", "wb") fputs("first line of the log\n", f)
src = new(4096, 2048, INT32) clean(src, 3) dst = new(4096, 2048, INT32) k = new(64, 64, INT32) clean(k, 1)
inside = 0
fn worker($id, $d) { inside = 1 conv_filter(dst, src, k) printf("filter done\n") }
t = thread_create(worker, 0)
while inside == 0 { sleep(1) }
printf("main ends\n")
)",
                false, "Thread 1 is not responding. It is left in its current call.\n"};
    expect_ends(c);
    EXPECT_EQ(read_file(ktest::sandbox_path("ending_thread_left_in_its_call") + "/docs/log.txt"),
              "first line of the log\n");
}

// Escape with the program blocked in a read of a FIFO (a writer holds it
// open, without data): the window is not held, and the application, given
// the program on its command line, ends.
TEST(Ending, EscapeDuringABlockedReadEndsTheProgram) {
    KTEST_NEED_BUILT(x11app::app_binary());
    if (!x11app::have("Xvfb") || !x11app::have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    x11app::Folders f("ending_escape");
    std::string fifo = f.root + "/docs/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    std::string prog = f.write("prog.turo", R"(f = fopen("1:/fifo", "rb")
printf("reading\n")
c = fgetc(f)
printf("read %d\n", c)
)");
    x11app::Xvfb x;
    ASSERT_TRUE(x.start()) << x.why;
    x11app::App app;
    ASSERT_TRUE(app.start(x, f, prog));
    ASSERT_TRUE(app.wait_for("reading\n", 30000)) << app.out;
    std::string win =
        x11app::first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
    ASSERT_FALSE(win.empty()) << app.out;
    x11app::send_keys(x, win, "Escape");
    EXPECT_TRUE(app.wait_for("", 30000)) << "the application did not end\n" << app.out;
    close(writer);
    EXPECT_TRUE(app.ended && WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0) << app.out;
    EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

// A mount namespace of the child's own with a small tmpfs as its documents
// folder; false where that is not permitted (not root, a container).
bool full_disk_mount(const std::string& docs) {
    return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", docs.c_str(), "tmpfs", 0, "size=256k") == 0;
}

// A save that runs out of room fails, and the song saved before stays.
TEST(Ending, ASongSavedOnAFullDiskFailsAndKeepsTheEarlierFile) {
    KTEST_NEED_BUILT(ktest::app_binary());
    std::string root = sandbox("full_disk", R"(s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
cv_lock(s) cv_new_module(s, "Generator") cv_unlock(s)
r1 = cv_save(s, "1:/song.corvid")
fn contents() { $f = fopen("1:/song.corvid", "rb") $n = get_file_size("1:/song.corvid") $c = new($n, 1, INT8) fread($c, $n, $f) fclose($f) ret($c) }
before = contents()
f = fopen("1:/filler", "wb") row = new(4096, 1, INT8) clean(row, 1)
w = 1 while w > 0 { w = fwrite(row, 4096, f) } fclose(f)
cv_lock(s) cv_new_module(s, "Generator") cv_unlock(s)
r2 = cv_save(s, "1:/song.corvid")
after = contents()
same = get_size(before) == get_size(after) i = 0 while i < get_size(before) && same { same = before[i] == after[i] i + 1 }
printf("full disk: first save %d, second save %d, earlier file kept %d (%d bytes)\n", r1, r2, same, get_size(after))
)");
    pid_t probe = fork();
    if (probe == 0) _exit(full_disk_mount(root + "/docs") ? 0 : 1);
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no private mount namespace here";
    ktest::AppOptions o;
    o.in_child = [&] { return full_disk_mount(root + "/docs"); };
    ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
    expect_clean_end(r);
    EXPECT_TRUE(has(r, "full disk: first save 0, second save -1, earlier file kept 1")) << r.out;
}

// Streams a song load can't take: one that never ends is refused once it
// passed what a load reads from such a stream (memory stays bounded; the
// run is killed far beyond it), a folder is a read error.
TEST(Ending, StreamsWithoutEndOrDataAreRefused) {
    KTEST_NEED_BUILT(ktest::app_binary());
    struct Case {
        const char* name;
        const char* open;
        const char* line;
    };
    const Case kCases[] = {
        {"endless", R"(f = fopen("/dev/zero", "rb"))", "holds more than 256 MB: not loaded\n"},
        {"folder", R"(create_directory("1:/songs") f = fopen("1:/songs", "rb"))", "Can't read stream"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string root = sandbox(std::string("stream_") + c.name, std::string(c.open) + R"(
s = cv_new(22050, CV_INIT_FLAG_OFFLINE)
printf("stream %d, loaded %d\n", f > 0, cv_fload(s, f))
)");
        ktest::AppOptions o;
        o.kill_above_rss_kb = 3L << 20;
        ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
        std::printf("%s: peak resident size %ld MB\n", c.name, r.peak_rss_kb >> 10);
        expect_clean_end(r);
        EXPECT_TRUE(has(r, "stream 1, loaded -1\n")) << r.out;
        EXPECT_TRUE(has(r, c.line)) << r.out;
        EXPECT_FALSE(has(r, "MEM ALLOC ERROR")) << r.out;
        EXPECT_LT(r.peak_rss_kb, 2L << 20) << r.out;
    }
}

// remove() of a mutex's or a filter's container frees the object as
// mutex_destroy and remove_filter do (a locked mutex stays): the registry
// does not grow, so locking and the end stay as fast after many rounds.
TEST(Ending, RemovingObjectContainersFreesTheObjects) {
    KTEST_NEED_BUILT(ktest::app_binary());
    std::string root = sandbox("object_rounds", R"(fn pairs() {
  $m = mutex_create() $t = get_ticks() $i = 0
  while $i < 1000 { mutex_lock($m) mutex_unlock($m) $i + 1 }
  $t = get_ticks() - $t mutex_destroy($m) ret($t)
}
before = pairs()
k = 0 while k < 100000 { x = mutex_create() remove(x) y = new_filter(4) remove(y) k + 1 }
after = pairs()
m = mutex_create() mutex_lock(m) remove(m) kept = get_size(m) mutex_unlock(m) remove(m)
printf("1000 lock/unlock pairs: %d ticks at start, %d after the rounds\n", before, after)
printf("locked mutex kept %d, removed once free %d\n", kept > 0, get_size(m) == 0)
printf("main ends\n")
)");
    ktest::AppOptions o;
    o.mark = "main ends\n";
    ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
    size_t at = r.out.find("1000 lock/unlock");
    if (at != std::string::npos) std::printf("%s", r.out.substr(at, r.out.find('\n', at) - at + 1).c_str());
    std::printf("ended %.2f s after the rounds\n", r.after_mark_s);
    expect_clean_end(r);
    EXPECT_TRUE(has(r, "locked mutex kept 1, removed once free 1\n")) << r.out;
    EXPECT_GE(r.after_mark_s, 0) << r.out;
    EXPECT_LT(r.after_mark_s, kEndLimitS) << r.out;
}

// The audio thread renders the instance, so inside its own callback
// nothing takes the play command: cv_play gives up after about 0.2 s
// (9,999 ticks), the command staying queued.
TEST(Ending, PlayInTheAudioCallbackGivesUpSoon) {
    KTEST_NEED_BUILT(ktest::app_binary());
    std::string root = sandbox("play_in_callback", R"(s = cv_new()
took = -1 calls = 0
fn cb($z, $u, $b, $f, $t, $i, $l) { calls + 1 if calls == 3 { $t0 = get_ticks() cv_play(s) took = (get_ticks() - $t0) / 50 } ret(0) }
set_audio_callback(cb, 0, 44100, INT16, 2)
w = 0 while took < 0 && w < 3000 { sleep(10) w + 1 }
set_audio_callback(-1)
printf("cv_play in the callback: %d ms\n", took)
w = 0 while cv_get_status(s) == 0 && w < 300 { sleep(10) w + 1 }
printf("playing later %d\n", cv_get_status(s))
cv_remove(s)
)");
    ktest::AppRun r = ktest::run_app(root, {"prog.turo"}, {{"SDL_AUDIODRIVER", "dummy"}});
    expect_clean_end(r);
    int ms = -1;
    size_t at = r.out.find("cv_play in the callback: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::sscanf(r.out.c_str() + at, "cv_play in the callback: %d ms", &ms);
    std::printf("cv_play in the audio callback returned after %d ms\n", ms);
    EXPECT_GE(ms, 0) << r.out;
    EXPECT_LT(ms, 5000) << r.out;
    EXPECT_TRUE(has(r, "playing later 1\n")) << "the queued command was lost\n" << r.out;
}

}  // namespace
