// SIGTERM and SIGINT as launchers and users send them, to the application
// on an X server with a window the user resized and a program writing a
// numbered line each frame: GNU timeout (a signal to the application, then
// one to its process group), two Ctrl+C, a second signal after the first
// request's 2 s, and a program held in its drawing, which the signal's
// deadline or the shell's wait for its engine ends. Every end keeps each
// line the program said it wrote, and the window's size in the profile;
// signals within 2 s are one request and end in order (status 0), later
// ones and a stuck engine end at once (128 + the signal), one way only.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

// Sanitizer builds give the orderly end 16 s before the signal deadline,
// longer than the shell waits for its engine (7 s).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLongDeadline = true;
#else
constexpr bool kLongDeadline = false;
#endif

// stuck: once the window was resized, the program's drawing on the engine
// thread never returns, so the orderly end never comes.
std::string program(bool stuck) {
    return std::string("stuck = ") + (stuck ? "1" : "0") + R"(
f = fopen("1:/lines.txt", "wb")
held = 0
fn draw($d) { if held { printf("drawing held\n") while 1 { } } }
set_gl_callback(draw)
k = 0
while 1 {
  while get_event() { if EVT[EVT_TYPE] == EVT_SCREENRESIZE { held = stuck } }
  if fprintf(f, "line %d\n", k) > 0 { printf("wrote %d\n", k) k + 1 }
  if k == 10 { printf("program ready\n") }
  frame()
}
)";
}

// The first child of a process (the application under a launcher that
// stays), or -1.
pid_t child_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = -1;
    f >> child;
    return child;
}

// Sends sig to the process's main thread alone (tgkill): it waits there
// apart from one sent to the process or its group, so that two sent back
// to back are taken one after the other, never merged into one, with no
// wait between them that a loaded machine could stretch past the 2 s that
// make both one request.
int to_main_thread(pid_t pid, int sig) {
    return (int)syscall(SYS_tgkill, pid, pid, sig);
}

enum Send {
    TIMEOUT_EXPIRES,    // GNU timeout's time is up (SIGALRM to it)
    TO_APP_THEN_GROUP,  // to the application, then to its group, back to back
    TWICE,              // the signal, then the same again, back to back
    AGAIN_WHEN_TOLD,    // again once the application says a signal ends it at once
    ONCE,               // one signal; the deadline ends it
};

struct Case {
    const char* name;
    std::vector<std::string> launcher;
    int sig;
    Send send;
    bool stuck;
    int status;        // the application's exit status
    const char* line;  // in its output, when given
    std::vector<std::pair<std::string, std::string>> env = {};
};

bool usable() {
    return have("Xvfb") && have("xdotool") && have("timeout") && have("setsid") &&
           access(app_binary().c_str(), X_OK) == 0;
}

// setsid gives the application a process group of its own, as a terminal's
// job or timeout's child has.
const std::vector<std::string> kOwnGroup = {"setsid"};

// The application on its own server, its window resized by the user, ended
// as the case says: its status, every line the program said it wrote in its
// file, the window's size in the profile.
void expect_end(const Case& c) {
    SCOPED_TRACE(c.name);
    Folders f(std::string("signals_x11_") + c.name);
    Xvfb x;
    x.screen = "1024x768x24";
    ASSERT_TRUE(x.start()) << x.why;
    App app;
    app.launcher = c.launcher;
    app.env = c.env;
    ASSERT_TRUE(app.start(x, f, f.write("lines.turo", program(c.stuck))));
    ASSERT_TRUE(app.wait_for("program ready\n", 30000)) << app.out;
    pid_t pid = c.send == TIMEOUT_EXPIRES ? child_of(app.pid) : app.pid;
    ASSERT_GT(pid, 0);
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
    ASSERT_FALSE(win.empty()) << app.out;
    x.x("xdotool windowsize " + win + " 700 500 2>/dev/null");
    ASSERT_TRUE(app.wait_for("layoutSubviews() OK: 700x500", 10000)) << app.out;
    if (c.stuck) {
        ASSERT_TRUE(app.wait_for("drawing held\n", 10000)) << app.out;
    }

    if (c.send == TIMEOUT_EXPIRES) {
        kill(app.pid, SIGALRM);
    } else if (c.send == TO_APP_THEN_GROUP) {
        ASSERT_EQ(to_main_thread(pid, c.sig), 0);
        kill(-pid, c.sig);
    } else if (c.send == TWICE) {
        kill(pid, c.sig);
        ASSERT_EQ(to_main_thread(pid, c.sig), 0);
    } else {
        kill(pid, c.sig);
    }
    if (c.send == AGAIN_WHEN_TOLD) {
        ASSERT_TRUE(app.wait_for("another signal ends the application at once", 20000)) << app.out;
        kill(pid, c.sig);
    }
    ASSERT_TRUE(app.wait_for("", 40000)) << "still running\n" << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << "signal " << WTERMSIG(app.status) << "\n" << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), c.status) << app.out;
    if (c.line) {
        EXPECT_NE(app.out.find(c.line), std::string::npos) << app.out;
    }
    if (c.status == 0) {
        EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
    }
    // One end, with one set of last words.
    int ends = 0;
    for (size_t at = app.out.find("ends at once\n"); at != std::string::npos;
         at = app.out.find("ends at once\n", at + 1))
        ends++;
    EXPECT_EQ(ends, c.status == 0 ? 0 : 1) << app.out;
    int said = last_written(app.out, "\nwrote ") + 1;
    int kept = lines_in_order(read_all(f.root + "/docs/lines.txt"));
    std::printf("%s: %d lines said written, %d in the file\n", c.name, said, kept);
    EXPECT_GE(kept, said) << "lines said written are missing from the file\n" << app.out;
    std::string profile = read_all(f.root + "/config/lweave_config.ini");
    EXPECT_NE(profile.find("window_xsize 700\nwindow_ysize 500\n"), std::string::npos)
        << "the profile: [" << profile << "]\n"
        << app.out;
    if (pid != app.pid) ktest::expect_no_sanitizer_reports(app.logs, pid, "the application");
}

TEST(SignalsX11, EveryEndKeepsTheLinesAndTheWindowSize) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb, xdotool, timeout or setsid missing";
    const Case kCases[] = {
        {"timeout_term",
         {"timeout", "--preserve-status", "-s", "TERM", "600"},
         SIGTERM,
         TIMEOUT_EXPIRES,
         false,
         0,
         nullptr},
        {"timeout_int",
         {"timeout", "--preserve-status", "-s", "INT", "600"},
         SIGINT,
         TIMEOUT_EXPIRES,
         false,
         0,
         nullptr},
        {"term_to_app_then_group", kOwnGroup, SIGTERM, TO_APP_THEN_GROUP, false, 0, nullptr},
        {"ctrl_c_twice", kOwnGroup, SIGINT, TWICE, false, 0, nullptr},
        {"term_after_2_s", kOwnGroup, SIGTERM, AGAIN_WHEN_TOLD, true, 128 + SIGTERM,
         "Another signal: the application ends at once"},
    };
    for (const Case& c : kCases) expect_end(c);
}

// A program stuck in its drawing and one SIGTERM: two limits end it, the
// signal's deadline (6 s; 16 s in sanitizer builds) and the shell's wait for
// its engine (7 s). Whichever comes first ends the process, the other
// yields: the status is the signal's, and the last words keep the lines and
// the window size, also when the end at once is held up until the shell has
// given its engine up and half a second more (an exit with 0 and no window
// size raced it).
TEST(SignalsX11, AStuckEngineEndsOneWay) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb, xdotool, timeout or setsid missing";
    const std::string preload = ktest::built_program("tests/libkestrel_slow_start_preload.so");
    ASSERT_EQ(access(preload.c_str(), R_OK), 0) << preload;
    // The preloaded library comes before the sanitizer's runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                                     "detect_leaks=0:verify_asan_link_order=0";
    // With the longer deadline the shell gives the engine up first.
    const char* line = kLongDeadline ? "The engine did not end: the application ends at once"
                                     : "did not end in time after the signal";
    const Case kCases[] = {
        {"deadline", kOwnGroup, SIGTERM, ONCE, true, 128 + SIGTERM, line},
        {"deadline_at_once_held",
         kOwnGroup,
         SIGTERM,
         ONCE,
         true,
         128 + SIGTERM,
         line,
         {{"LD_PRELOAD", preload},
          {"KTEST_AT_ONCE_HOLD_UNTIL", "kestrel_deinit(): thread timeout"},
          {"KTEST_AT_ONCE_HOLD_MS", "500"},
          {"ASAN_OPTIONS", asan_options}}},
    };
    for (const Case& c : kCases) expect_end(c);
}

}  // namespace
