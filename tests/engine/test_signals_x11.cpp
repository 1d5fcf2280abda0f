// SIGTERM, SIGINT and SIGHUP as launchers, terminals and users send them,
// to the application on an X server with a window the user resized and a
// program writing a numbered line each frame: GNU timeout (a signal to the
// application, then one to its process group), two Ctrl+C, kill -HUP and a
// closed terminal's hangup, a second signal after the first request's 2 s,
// and a program held in its drawing, which the signal's deadline or the
// shell's wait for its engine ends, also on a disk that answers slowly or
// never. Every end keeps each line the program said it wrote, and the
// window's size in the profile (a disk that never answers excepted);
// signals within 2 s are one request and end in order (status 0), later
// ones and a stuck engine end at once (128 + the signal), one way only.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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
    ONCE,               // one signal (a stuck engine: a deadline ends it)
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
    bool disk_dead = false;  // the last words never end: what they had not written is lost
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
    if (c.disk_dead) {
        EXPECT_NE(app.out.find("The application's last words did not end in time (writing out the files)"),
                  std::string::npos)
            << app.out;
        return;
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
        // kill -HUP, and a closed terminal's hangup to the application and
        // its group.
        {"hup", kOwnGroup, SIGHUP, ONCE, false, 0, nullptr},
        {"hup_to_app_then_group", kOwnGroup, SIGHUP, TO_APP_THEN_GROUP, false, 0, nullptr},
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
// size raced it), and when a busy disk takes 2 s for each flush and sync
// (an end that gave the last words 1.5 s lost every line). A disk that
// never answers holds the end up for a bounded time only.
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
    using Env = std::vector<std::pair<std::string, std::string>>;
    auto stuck = [&](const char* name, Env faults, bool disk_dead = false) {
        Env env;
        if (!faults.empty()) {
            env = {{"LD_PRELOAD", preload}, {"ASAN_OPTIONS", asan_options}};
            env.insert(env.end(), faults.begin(), faults.end());
        }
        return Case{name, kOwnGroup, SIGTERM, ONCE, true, 128 + SIGTERM, line, env, disk_dead};
    };
    const Case kCases[] = {
        stuck("deadline", {}),
        stuck("deadline_at_once_held", {{"KTEST_AT_ONCE_HOLD_UNTIL", "kestrel_deinit(): thread timeout"},
                                        {"KTEST_AT_ONCE_HOLD_MS", "500"}}),
        stuck("deadline_disk_slow", {{"KTEST_DISK_STALL_MS", "2000"}}),
        stuck("deadline_disk_dead", {{"KTEST_DISK_STALL_MS", "3600000"}}, true),
    };
    for (const Case& c : kCases) expect_end(c);
}

// A stand-in URL opener: the signal lines of its own status, read with shell
// built-ins (dash blocks every signal around a fork, so a child could read
// that passing mask), into $SIGREC.
const char* const kSignalsOpener =
    "#!/bin/sh\n"
    "while read -r line; do\n"
    "  case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac\n"
    "done < /proc/$$/status > \"$SIGREC.$$\"\n"
    "mv \"$SIGREC.$$\" \"$SIGREC\"\n";

const char* const kOpenUrlProgram = R"(open_url("https://example.com/")
printf("url asked\n")
while 1 { while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { breakall } } sleep(10) }
)";

// A program's link under launchers that leave signals ignored, as nohup
// (SIGHUP) and a shell's background job (SIGINT and SIGQUIT) do: the opener
// gets the same signal state as a program the same launcher starts itself,
// whatever the application ignored (SIGPIPE), handled or blocked for
// itself. An opener that got every signal at its default died, with the
// browser it started, when the terminal that nohup guarded against closed.
TEST(SignalsX11, TheOpenerKeepsWhatTheLauncherIgnored) {
    if (!usable() || !have("env") || !have("nohup"))
        GTEST_SKIP() << "lumenweave, Xvfb, xdotool, timeout, setsid, env or nohup missing";
    struct Case {
        const char* name;
        std::vector<std::string> launcher;  // after env --default-signal: a clean start
        unsigned long long ignored;         // what the reference must show
    } cases[] = {
        {"plain", {}, 0},
        {"nohup", {"nohup"}, 1ull << (SIGHUP - 1)},
        {"background_job", {"--ignore-signal=INT", "--ignore-signal=QUIT"}, 3ull << (SIGINT - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folders f(std::string("signals_x11_opener_") + c.name);
        fs::create_directories(f.root + "/bin");
        const std::string opener = f.write("bin/xdg-open", kSignalsOpener);
        chmod(opener.c_str(), 0755);
        std::vector<std::string> launcher = {"env", "--default-signal"};
        launcher.insert(launcher.end(), c.launcher.begin(), c.launcher.end());
        Xvfb x;
        ASSERT_TRUE(x.start()) << x.why;
        // The stand-in started by the launcher itself (the application's
        // path is its unused argument).
        App direct;
        direct.launcher = launcher;
        direct.launcher.insert(direct.launcher.end(), {"/bin/sh", opener});
        direct.env = {{"SIGREC", f.root + "/direct.txt"}};
        ASSERT_TRUE(direct.start(x, f));
        ASSERT_TRUE(direct.wait_for("", 10000));
        const std::string want = read_all(f.root + "/direct.txt");
        ASSERT_EQ(ktest::sigign_of(want), c.ignored) << want;

        App app;
        app.launcher = launcher;
        const char* path = getenv("PATH");
        app.env = {{"SIGREC", f.root + "/opener.txt"},
                   {"PATH", f.root + "/bin:" + (path ? path : "/usr/bin:/bin")}};
        ASSERT_TRUE(app.start(x, f, f.write("url.turo", kOpenUrlProgram)));
        ASSERT_TRUE(app.wait_until([&] { return fs::exists(f.root + "/opener.txt"); }, 20000)) << app.out;
        const std::string seen = read_all(f.root + "/opener.txt");
        EXPECT_EQ(seen.find("SigBlk:\t0000000000000000\n"), 0u) << seen << app.out;
        EXPECT_EQ(ktest::sigign_of(seen), c.ignored) << seen << app.out;
        kill(app.pid, SIGTERM);
        ASSERT_TRUE(app.wait_for("", 20000)) << app.out;
        EXPECT_TRUE(WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0) << app.out;
    }
}

// A program that writes a numbered line each frame into its file and, once
// each line is in, how many it wrote into another, which it closes each
// time: its output is the terminal's, which goes with the terminal.
const char* const kTerminalProgram = R"(f = fopen("1:/lines.txt", "wb")
k = 0
while 1 {
  if fprintf(f, "line %d\n", k) > 0 { k + 1 s = fopen("1:/said.txt", "wb") fprintf(s, "%d\n", k) fclose(s) }
  frame()
}
)";

// The application started from xterm under a window manager, xterm closed
// with the window manager's close button: xterm hangs its terminal up and
// sends SIGHUP to the application's process group. The application ends in
// order (its log's last lines; status 0 when it outlived xterm, which
// otherwise waits for it), keeps every line the program wrote and the
// window's size.
TEST(SignalsX11, ClosingTheTerminalEndsInOrder) {
    if (!usable() || !have("xterm") || !have("openbox") || !have("xwininfo") || !have("xprop"))
        GTEST_SKIP() << "lumenweave, Xvfb, xdotool, xterm, openbox, xwininfo or xprop missing";
    Folders f("signals_x11_terminal_closed");
    Xvfb x;
    x.screen = "1024x768x24";
    ASSERT_TRUE(x.start()) << x.why;
    Openbox wm;
    ASSERT_TRUE(wm.start(x));
    // The application outlives xterm: it comes to this process, which
    // learns how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unreap {
        ~Unreap() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unreap;
    App term;
    term.launcher = {"xterm", "-T", "kestrel-terminal", "-e"};
    ASSERT_TRUE(term.start(x, f, f.write("lines.turo", kTerminalProgram)));
    const std::string log_path = f.root + "/temp/lweave_log.txt";
    auto said = [&] { return atoi(read_all(f.root + "/docs/said.txt").c_str()); };
    ASSERT_TRUE(term.wait_until([&] { return said() >= 10; }, 30000)) << read_all(log_path);
    pid_t pid = child_of(term.pid);
    ASSERT_GT(pid, 0);
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
    ASSERT_FALSE(win.empty()) << read_all(log_path);
    x.x("xdotool windowsize " + win + " 700 500 2>/dev/null");
    ASSERT_TRUE(term.wait_until(
        [&] { return read_all(log_path).find("layoutSubviews() OK: 700x500") != std::string::npos; }, 10000))
        << read_all(log_path);

    // The close button at the right end of xterm's title bar, brought in
    // front of the application's window.
    std::string tw = first_line(x.x("xdotool search --name '^kestrel-terminal$' | head -1"));
    ASSERT_FALSE(tw.empty()) << term.out;
    x.x("xdotool windowactivate --sync " + tw + " 2>/dev/null");
    Geometry client, frame;
    ASSERT_TRUE(client_and_frame(x, tw, &client, &frame));
    ASSERT_GT(client.y, frame.y) << "no title bar";
    x.x("xdotool mousemove " + std::to_string(frame.x + frame.w - (client.y - frame.y) / 2) + " " +
        std::to_string(frame.y + (client.y - frame.y) / 2) + " click 1");
    ASSERT_TRUE(term.wait_for("", 30000)) << "xterm is still open\n" << term.out;

    int status = -1;
    pid_t r = 0;
    for (int i = 0; i < 4000 * ktest::kHangLimitScale && (r = waitpid(pid, &status, WNOHANG)) == 0; i++)
        usleep(10000);
    const std::string log = read_all(log_path);
    if (r == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "signal " : "status ")
            << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << "\n"
            << log;
    } else {
        // Ended before xterm, which waited for it: its log tells how.
        ASSERT_EQ(r, -1) << "the application is still running\n" << log;
    }
    // The engine's orderly end: its last words in its log file (the
    // terminal took the rest of its output along).
    EXPECT_NE(log.find("kestrel_deinit() ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Max memory used"), std::string::npos) << log;
    int wrote = said();
    int kept = lines_in_order(read_all(f.root + "/docs/lines.txt"));
    std::printf("terminal closed: %d lines written, %d in the file\n", wrote, kept);
    EXPECT_GE(kept, wrote) << "lines written are missing from the file\n" << log;
    std::string profile = read_all(f.root + "/config/lweave_config.ini");
    EXPECT_NE(profile.find("window_xsize 700\nwindow_ysize 500\n"), std::string::npos)
        << "the profile: [" << profile << "]\n"
        << log;
}

}  // namespace
