// SIGTERM and SIGINT as launchers and users send them, to the application
// on an X server with a window the user resized and a program writing a
// numbered line each frame: GNU timeout (a signal to the application, then
// one to its process group), two Ctrl+C, a second signal after the first
// request's 2 s, and the signal deadline with the engine held in a
// program's drawing. Every end keeps each line the program said it wrote,
// and the window's size in the profile; signals within 2 s are one request
// and end in order (status 0), later ones end at once (128 + the signal).
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "tests/common/child_process.h"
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

// Whether sig waits in the process's shared pending set (kill() puts it
// there; a thread taking it into its handler clears it).
bool pending(pid_t pid, int sig) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Waits until the process has taken sig: a second one sent after this is
// delivered on its own, not merged with the first, and well within the
// 2 s that make both one request, however long the application then takes
// to show that it is ending.
bool taken(pid_t pid, int sig) {
    return ktest::wait_for([&] { return !pending(pid, sig); }, 10000);
}

enum Send {
    TIMEOUT_EXPIRES,    // GNU timeout's time is up (SIGALRM to it)
    TO_APP_THEN_GROUP,  // the application's signal taken, then its group's
    TWICE,              // the signal taken, then the same again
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
};

TEST(SignalsX11, EveryEndKeepsTheLinesAndTheWindowSize) {
    if (!have("Xvfb") || !have("xdotool") || !have("timeout") || !have("setsid") ||
        access(app_binary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "lumenweave, Xvfb, xdotool, timeout or setsid missing";
    // setsid gives the application a process group of its own, as a
    // terminal's job or timeout's child has.
    const std::vector<std::string> own_group = {"setsid"};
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
        {"term_to_app_then_group", own_group, SIGTERM, TO_APP_THEN_GROUP, false, 0, nullptr},
        {"ctrl_c_twice", own_group, SIGINT, TWICE, false, 0, nullptr},
        {"term_after_2_s", own_group, SIGTERM, AGAIN_WHEN_TOLD, true, 128 + SIGTERM,
         "Another signal: the application ends at once"},
        // With the longer deadline the shell gives the engine up first, and
        // the process ends with the engine's status.
        !kLongDeadline
            ? Case{"deadline", own_group, SIGTERM, ONCE, true, 128 + SIGTERM,
                   "did not end in time after the signal"}
            : Case{"engine_given_up", own_group, SIGTERM, ONCE, true, 0, "kestrel_deinit(): thread timeout"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Folders f(std::string("signals_x11_") + c.name);
        Xvfb x;
        x.screen = "1024x768x24";
        ASSERT_TRUE(x.start()) << x.why;
        App app;
        app.launcher = c.launcher;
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
        } else {
            kill(pid, c.sig);
            if (c.send == TO_APP_THEN_GROUP || c.send == TWICE) {
                ASSERT_TRUE(taken(pid, c.sig)) << app.out;
                kill(c.send == TO_APP_THEN_GROUP ? -pid : pid, c.sig);
            } else if (c.send == AGAIN_WHEN_TOLD) {
                ASSERT_TRUE(app.wait_for("another signal ends the application at once", 20000)) << app.out;
                kill(pid, c.sig);
            }
        }
        ASSERT_TRUE(app.wait_for("", 40000)) << "still running\n" << app.out;
        ASSERT_TRUE(WIFEXITED(app.status)) << "signal " << WTERMSIG(app.status) << "\n" << app.out;
        EXPECT_EQ(WEXITSTATUS(app.status), c.status) << app.out;
        if (c.line) {
            EXPECT_NE(app.out.find(c.line), std::string::npos) << app.out;
        }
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
}

}  // namespace
