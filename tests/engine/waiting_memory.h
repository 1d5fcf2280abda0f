// The harness of the memory tests: a worker of the program makes, fills
// and removes a 1 MB container round after round (a visualiser's scratch
// buffer) while the main program waits or works inside a built-in; the
// application's peak resident size is read once the worker has done its
// rounds. Each case is run by the real application (headless); the wait is
// then ended and the run must end cleanly.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace waitmem {

namespace fs = std::filesystem;

// Rounds of 1 MB each: far more than the application's own size, so a
// wait that holds them back stands out from the control. Sanitizer builds
// make and free large blocks many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline const int kRounds = 400;
#else
inline const int kRounds = 1500;
#endif

// ThreadSanitizer's shadow takes several times the memory a program
// touches: there a case with live data of its own is run for its races and
// its end, but its memory is not compared.
#if defined(__SANITIZE_THREAD__)
inline const bool kLiveDataCompared = false;
#else
inline const bool kLiveDataCompared = true;
#endif

// The worker starts once "1:/go" exists and makes "1:/rounds" when done;
// note() makes such a file.
inline const char* const kWorker = R"(rounds = 0
fn note($name) { $f = fopen($name, "wb") fputs("1\n", $f) fclose($f) }
fn worker($id, $d) {
  while get_file_size("1:/go") <= 0 { sleep(1) }
  while rounds < ROUNDS { $c = new(262144, 1, INT32) clean($c, rounds) remove($c) rounds + 1 }
  note("1:/rounds")
}
t = thread_create(worker, 0)
)";

// What ends the wait once the rounds are done.
enum End {
    BY_ITSELF,     // the program goes on by itself
    WINDOW_CLOSE,  // a dialog nobody answers: the window system's quit (SIGTERM)
    FIFO_WRITER,   // a writer opens the FIFO the program opens for reading
    FIFO_READER,   // a reader opens the FIFO the program opens for writing, and reads it
    FIFO_DRAINED,  // the FIFO's reader, which opened it first, reads again
    STDOUT_READ,   // standard output, a pipe nobody read, is read
};

struct WaitCase {
    const char* name;
    // The main program after the worker's start; it makes "1:/go" itself,
    // or a thread of it waits in the system call blocked_in (SYS_...)
    // before the test makes it. It makes "1:/after" when its wait is over.
    const char* main;
    End end;
    long blocked_in = -1;
    long live_kb = 0;           // the program's own data beside the worker's
    int rounds = -1;            // the worker's rounds, when not kRounds
    const char* cfg = nullptr;  // profile items for -cfg
};

// The end of a run's output, where its last words are.
inline std::string tail(const std::string& out) {
    return out.size() > 4096 ? out.substr(out.size() - 4096) : out;
}

struct Measured {
    long peak_kb = -1;  // VmHWM once the rounds were done
    long rss_kb = -1;
    bool waiting = false;  // the main program had not passed its wait then
};

// Runs one case; the figures once the worker had done its rounds.
inline Measured run_case(const WaitCase& c) {
    SCOPED_TRACE(c.name);
    Measured m;
    const std::string root = ktest::sandbox_path(std::string("waiting_memory_") + c.name);
    const std::string docs = root + "/docs";
    fs::remove_all(root);
    fs::create_directories(docs);
    std::string program = kWorker;
    program.replace(program.find("ROUNDS"), 6, std::to_string(c.rounds >= 0 ? c.rounds : kRounds));
    std::ofstream(root + "/prog.turo", std::ios::binary) << program << c.main << "thread_destroy(t, 10000)\n"
                                                         << "printf(\"main ends\\n\")\n";
    int fifo = -1;
    if (c.end == FIFO_WRITER || c.end == FIFO_READER || c.end == FIFO_DRAINED) {
        EXPECT_EQ(mkfifo((docs + "/fifo").c_str(), 0600), 0) << docs;
        // A reader that opened the FIFO and reads nothing (yet).
        if (c.end == FIFO_DRAINED) {
            fifo = open((docs + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
            EXPECT_GE(fifo, 0);
        }
    }
    bool held = c.end == STDOUT_READ, went = false, drained = false;
    ktest::AppOptions o;
    o.timeout_s = 120;
    // Far beyond any case's figure: a run that grows without bound is cut.
    o.kill_above_rss_kb = 8L << 20;
    o.env = {{"SDL_AUDIODRIVER", "dummy"}};
    if (held) o.stdout_held = &held;
    // AddressSanitizer keeps 256 MB of freed blocks aside by default, which
    // would make the control as large as a wait that holds rounds back.
    o.in_child = [] {
        const char* a = getenv("ASAN_OPTIONS");
        const std::string v = std::string(a && *a ? a : "") + (a && *a ? ":" : "") + "quarantine_size_mb=16";
        return setenv("ASAN_OPTIONS", v.c_str(), 1) == 0;
    };
    o.while_running = [&](pid_t pid) {
        if (c.blocked_in >= 0 && !went && ktest::thread_blocked_in(pid, c.blocked_in)) {
            std::ofstream(docs + "/go") << "go\n";
            went = true;
        }
        if (m.peak_kb < 0 && fs::exists(docs + "/rounds")) {
            m.peak_kb = ktest::status_kb(pid, "VmHWM:");
            m.rss_kb = ktest::resident_kb(pid);
            m.waiting = !fs::exists(docs + "/after");
            // A program may work on until the figures are read.
            std::ofstream(docs + "/measured") << "1\n";
            switch (c.end) {
                case BY_ITSELF:
                    break;
                case WINDOW_CLOSE:
                    kill(pid, SIGTERM);
                    break;
                case FIFO_WRITER: {
                    int w = open((docs + "/fifo").c_str(), O_WRONLY | O_NONBLOCK);
                    if (w >= 0) close(w);
                    break;
                }
                case FIFO_READER:
                    fifo = open((docs + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
                    drained = fifo >= 0;
                    break;
                case FIFO_DRAINED:
                    drained = true;
                    break;
                case STDOUT_READ:
                    held = false;
                    break;
            }
        }
        if (drained) {
            char buf[65536];
            while (read(fifo, buf, sizeof(buf)) > 0) {
            }
        }
    };
    std::vector<std::string> args = {"prog.turo"};
    if (c.cfg) args.insert(args.begin(), {"-cfg", c.cfg});
    ktest::AppRun r = ktest::run_app_with(root, args, o);
    if (fifo >= 0) close(fifo);
    if (c.blocked_in >= 0) {
        EXPECT_TRUE(went) << "no thread was seen in its call\n" << tail(r.out);
    }
    EXPECT_TRUE(r.exited_ok()) << tail(r.out);
    // (A quit may end the program before its last line.)
    if (c.end != WINDOW_CLOSE) {
        EXPECT_NE(r.out.find("main ends\n"), std::string::npos) << tail(r.out);
    }
    for (const char* bad : {"Not freed", "runtime error", "AddressSanitizer", "ThreadSanitizer"})
        EXPECT_EQ(r.out.find(bad), std::string::npos) << bad;
    EXPECT_GE(m.peak_kb, 0) << "the worker's rounds were never seen done\n" << tail(r.out);
    return m;
}

}  // namespace waitmem
