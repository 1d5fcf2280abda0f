// A thread that waits inside a built-in holds no memory back. A worker of
// the program makes, fills and removes a 1 MB container round after round
// (a visualiser's scratch buffer) while the main program waits inside a
// call that looked a container up first: a dialog nobody answers, an open
// of a FIFO nobody writes or reads (by fopen, or by the synth's song, module
// and sample loads and its song save), a write into a FIFO whose reader
// stopped reading or into a standard output nobody reads, or a long
// computation. Once the worker has done its rounds, the application's peak
// resident size beyond the program's own live data stays under twice that
// of the same worker with nobody waiting (measured in the same build, so
// that sanitizer builds compare like with like). Each case is run by the
// real application (headless); the wait is then ended and the run must end
// cleanly.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

// Rounds of 1 MB each: far more than the application's own size, so a
// wait that holds them back stands out from the control. Sanitizer builds
// make and free large blocks many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int kRounds = 400;
#else
const int kRounds = 1500;
#endif

// ThreadSanitizer's shadow takes several times the memory a program
// touches: there a case with live data of its own is run for its races and
// its end, but its memory is not compared.
#if defined(__SANITIZE_THREAD__)
const bool kLiveDataCompared = false;
#else
const bool kLiveDataCompared = true;
#endif

// The worker starts once "1:/go" exists and makes "1:/rounds" when done;
// note() makes such a file.
const char* const kWorker = R"(rounds = 0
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
    long live_kb = 0;  // the program's own data beside the worker's
    int rounds = -1;   // the worker's rounds, when not kRounds
};

// 1024 x 1024 and 8192 x 8192 INT32: each call takes about a second.
const long kCopyLiveKb = (1024L * 1024 + 8192L * 8192) * 4 / 1024;

const WaitCase kCases[] = {
    {"nobody_waits", R"(note("1:/go")
while get_file_size("1:/rounds") <= 0 { sleep(5) }
)",
     BY_ITSELF},
    {"file_dialog", R"(note("1:/go")
r = file_dialog("Pick a file", "", "waiting_memory")
note("1:/after")
)",
     WINDOW_CLOSE},
    {"textinput_dialog", R"(note("1:/go")
s = textinput_dialog("abc", "Name")
note("1:/after")
)",
     WINDOW_CLOSE},
    {"fopen_of_a_fifo", R"(f = fopen("1:/fifo", "rb")
note("1:/after")
fclose(f)
)",
     FIFO_WRITER, SYS_openat},
    // The synth's loads and its save by name. The module, MetaModule and
    // player loads share the sample load's way to the file.
    {"cv_load_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_load(s, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"cv_save_into_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_save(s, "1:/fifo")
note("1:/after")
)",
     FIFO_READER, SYS_openat},
    {"cv_load_module_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_load_module(s, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"cv_sampler_load_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)
m = cv_new_module(s, "Sampler")
r = cv_sampler_load(s, m, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"fputs_into_a_full_fifo", R"(buf = new(1024, 1, INT8) clean(buf, 65) buf[1023] = 0
f = fopen("1:/fifo", "wb")
while get_file_size("1:/rounds") <= 0 { fputs(buf, f) }
note("1:/after")
fclose(f)
)",
     FIFO_DRAINED, SYS_write},
    {"printf_into_a_full_pipe", R"(buf = new(1024, 1, INT8) clean(buf, 66) buf[1023] = 0
while get_file_size("1:/rounds") <= 0 { printf("%s\n", buf) }
note("1:/after")
)",
     STDOUT_READ, SYS_write},
    // The log's console copy: lines of a call go out when it is over, with
    // nothing held.
    {"logf_into_a_full_pipe", R"(buf = new(1024, 1, INT8) clean(buf, 67) buf[1023] = 0
while get_file_size("1:/rounds") <= 0 { logf("%s\n", buf) }
note("1:/after")
)",
     STDOUT_READ, SYS_write},
    {"copy_and_resize", R"(src = new(1024, 1024, INT32) clean(src, 123456) dst = new(8192, 8192, INT32)
note("1:/go")
while get_file_size("1:/rounds") <= 0 { copy_and_resize(dst, src, RESIZE_COLOR_INTERP2) }
note("1:/after")
)",
     BY_ITSELF, -1, kCopyLiveKb},
};

// The end of a run's output, where its last words are.
std::string tail(const std::string& out) {
    return out.size() > 4096 ? out.substr(out.size() - 4096) : out;
}

struct Measured {
    long peak_kb = -1;  // VmHWM once the rounds were done
    long rss_kb = -1;
    bool waiting = false;  // the main program had not passed its wait then
};

// Runs one case; the figures once the worker had done its rounds.
Measured run_case(const WaitCase& c) {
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
    ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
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

TEST(WaitingMemory, AWaitInsideABuiltInHoldsNoMemoryBack) {
    KTEST_NEED_BUILT(ktest::app_binary());
    const Measured control = run_case(kCases[0]);
    std::printf("%-26s peak %7ld kB, resident %7ld kB\n", kCases[0].name, control.peak_kb, control.rss_kb);
    ASSERT_GT(control.peak_kb, 0);
    long printf_peak = -1;
    for (size_t i = 1; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
        const WaitCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const Measured m = run_case(c);
        std::printf("%-26s peak %7ld kB, resident %7ld kB, live data %ld kB\n", c.name, m.peak_kb, m.rss_kb,
                    c.live_kb);
        // The rounds were done during the wait, not after it.
        EXPECT_TRUE(m.waiting) << "the wait was over before the worker's rounds";
        if (c.live_kb && !kLiveDataCompared) continue;
        EXPECT_LT(m.peak_kb - c.live_kb, 2 * control.peak_kb)
            << "peak " << m.peak_kb << " kB, live data " << c.live_kb << " kB, control " << control.peak_kb
            << " kB";
        // A log line waits for the console as the program's own output does.
        if (std::string(c.name) == "printf_into_a_full_pipe") printf_peak = m.peak_kb;
        if (std::string(c.name) == "logf_into_a_full_pipe" && printf_peak > 0) {
            EXPECT_LT(m.peak_kb, printf_peak * 3 / 2) << "printf's peak " << printf_peak << " kB";
        }
    }
}

// Built-ins whose work grows with the size of their containers, each on
// a large one, called over and over while the worker churns; against the
// same program without churn (two calls, then the worker's zero rounds),
// the peak stays within 1.5 times plus 50 MB. Each call takes a good part
// of a second: a call that works online holds back every round meanwhile.
struct LongCase {
    const char* name;
    const char* setup;  // the program's own data
    const char* call;   // one round of the long work
};

const LongCase kLongCases[] = {
    {"zlib_pack_48mb", "c = new(50331648, 1, INT8) generator(OP_RAND, c, 0, 100)\n",
     "p = zlib_pack(c) remove(p)"},
    {"convert_type_64mb", "c = new(16777216, 1, INT32) clean(c, 5)\n",
     "convert_type(c, FLOAT32) convert_type(c, INT32)"},
    {"rotate_64mb", "c = new(4096, 4096, INT32) clean(c, 5)\n", "rotate(c, 1)"},
    {"resize_interpolated_64mb", "c = new(4096, 4096, INT32) clean(c, 5)\n",
     "resize(c, 4000, 4000, -1, RESIZE_INTERP2) resize(c, 4096, 4096, -1, RESIZE_INTERP2)"},
    {"png_save_16mpx", "img = new(4096, 4096, PIXEL) generator(OP_RAND, img, 0, 100000)\n",
     "save(img, \"1:/big.png\", FORMAT_PNG)"},
    {"generator_64mb", "g = new(16777216, 1, FLOAT32)\n", "generator(OP_SIN, g, 0, 1, 0.01, 0)"},
    {"effector_blur_64mb", "scr = new(4096, 4096, PIXEL) set_screen(scr) clear(12345)\n", "effector(5, 200)"},
};

TEST(WaitingMemory, LongWorkInsideABuiltInHoldsNoMemoryBack) {
    KTEST_NEED_BUILT(ktest::app_binary());
    for (const LongCase& lc : kLongCases) {
        SCOPED_TRACE(lc.name);
        const std::string alone_main = std::string(lc.setup) + "k = 0 while k < 2 { " + lc.call +
                                       " k + 1 }\n" +
                                       "note(\"1:/go\")\n"
                                       "while get_file_size(\"1:/rounds\") <= 0 { sleep(5) }\n"
                                       "note(\"1:/after\")\n";
        // One whole round before the churn starts: the churn then meets the
        // rounds that follow, with every page of the data touched.
        const std::string churn_main = std::string(lc.setup) + lc.call +
                                       "\nnote(\"1:/go\")\n"
                                       "while get_file_size(\"1:/rounds\") <= 0 { " +
                                       lc.call +
                                       " }\n"
                                       "note(\"1:/after\")\n";
        const std::string alone_name = std::string(lc.name) + "_alone";
        WaitCase alone = {alone_name.c_str(), alone_main.c_str(), BY_ITSELF};
        alone.rounds = 0;
        const WaitCase churned = {lc.name, churn_main.c_str(), BY_ITSELF};
        const Measured a = run_case(alone);
        const Measured m = run_case(churned);
        std::printf("%-26s peak %7ld kB alone, %7ld kB beside the churn\n", lc.name, a.peak_kb, m.peak_kb);
        EXPECT_TRUE(m.waiting) << "the long work was over before the worker's rounds";
        if (!kLiveDataCompared) continue;
        EXPECT_LT(m.peak_kb, a.peak_kb * 3 / 2 + 50 * 1024)
            << "peak " << m.peak_kb << " kB beside the churn, " << a.peak_kb << " kB alone";
    }
}

}  // namespace
