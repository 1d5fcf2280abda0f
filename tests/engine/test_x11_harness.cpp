// The X tests' own harness: how it learns the display number of the X
// server it started (needs no X server), what a picture of a window does to
// the server, and keys that outlive the window they were sent to (need
// Xvfb).
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <thread>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

// The state letter of a thread of this process ('S': asleep, as in a read
// that waits), or 0 once it is gone.
char thread_state(pid_t tid) {
    std::string s = read_all("/proc/self/task/" + std::to_string(tid) + "/stat");
    size_t p = s.rfind(')');
    return p == std::string::npos || p + 2 >= s.size() ? 0 : s[p + 2];
}

// The server writes its number, then the newline apart: a reader that
// closed the pipe after the number made the newline's write fail, and the
// server ended with its display free for another test's server. The reader
// waits for the newline; a pipe that ends before it gives no number.
TEST(X11Harness, DisplayNumberIsReadToItsNewline) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::string number;
    std::thread reader([&] {
        tid = (pid_t)syscall(SYS_gettid);
        number = read_display_number(fds[0]);
        returned = true;
        close(fds[0]);
    });
    ASSERT_EQ(write(fds[1], "12", 2), 2);
    // Taken by the reader, which then waits in its next read (or returned).
    int queued = 1;
    while (ioctl(fds[1], FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
    while (!returned && (tid == 0 || thread_state(tid) != 'S')) std::this_thread::yield();
    EXPECT_FALSE(returned) << "the number taken before its newline";
    auto pipe_was = signal(SIGPIPE, SIG_IGN);  // as the server ignores it
    EXPECT_EQ(write(fds[1], "\n", 1), 1) << "the newline had no reader: " << strerror(errno);
    signal(SIGPIPE, pipe_was);
    close(fds[1]);
    reader.join();
    EXPECT_EQ(number, "12");

    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "7", 1), 1);
    close(fds[1]);
    EXPECT_EQ(read_display_number(fds[0]), "");
    close(fds[0]);
}

// A picture of a window that is not viewable fails at once and leaves the
// window as it was; a picture of the screen has the screen's size.
TEST(X11Harness, PictureOfAnUnmappedWindowChangesNothing) {
    if (!have("Xvfb") || !have("xwininfo")) GTEST_SKIP() << "Xvfb or xwininfo missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << x.why;
    // A client that makes a window it never maps and keeps it until its
    // server ends.
    std::string owner = ktest::sandbox_path("unmapped_owner.py");
    std::ofstream(owner)
        << "import ctypes, sys\n"
           "x = ctypes.CDLL('libX11.so.6')\n"
           "x.XOpenDisplay.restype = ctypes.c_void_p\n"
           "x.XDefaultRootWindow.restype = ctypes.c_ulong\n"
           "x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]\n"
           "x.XCreateSimpleWindow.restype = ctypes.c_ulong\n"
           "x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + "
           "[ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2\n"
           "x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]\n"
           "d = x.XOpenDisplay(None)\n"
           "w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0)\n"
           "x.XSync(ctypes.c_void_p(d), 0)\n"
           "print(w, flush=True)\n"
           "e = ctypes.create_string_buffer(192)\n"
           "while True: x.XNextEvent(d, e)\n";
    FILE* o = popen(("DISPLAY=" + x.display + " /usr/bin/python3 " + owner).c_str(), "r");
    ASSERT_NE(o, nullptr);
    char line[64] = {0};
    ASSERT_NE(fgets(line, sizeof(line), o), nullptr);
    std::string win = first_line(line);
    ASSERT_FALSE(win.empty());
    auto state = [&] { return x.x("xwininfo -id " + win + " 2>&1 | grep 'Map State'"); };
    ASSERT_NE(state().find("IsUnMapped"), std::string::npos) << state();
    Picture p;
    EXPECT_FALSE(grab(x, win, &p));
    EXPECT_NE(state().find("IsUnMapped"), std::string::npos) << state();
    EXPECT_TRUE(grab(x, "root", &p));
    EXPECT_EQ(p.w, 800);
    EXPECT_EQ(p.h, 600);
    x.stop();  // the owner's connection ends with its server
    pclose(o);
}

// A press that ends the application leaves xdotool's release nowhere to go:
// it takes the server's test keyboard for the press (the window has the
// focus) and an event to the window for the release, which fails once the
// window is gone. The key stays down in the server, which drops its next
// press: the next application on the server never saw its first input mark.
TEST(X11Harness, AKeyLeftDownByAnEndedApplicationReachesTheNext) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << x.why;
    Folders f("key_left_down");
    // The first application leaves the key down as that ending did; the
    // second one's first mark is the check.
    for (int round = 0; round < 2; round++) {
        App app;
        ASSERT_TRUE(app.start(x, f));
        ASSERT_TRUE(app.wait_for("WM: ready", 30000)) << app.out;
        std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
        ASSERT_FALSE(win.empty());
        ASSERT_TRUE(input_handled(x, app, win)) << "application " << round + 1 << "\n" << app.out;
        if (round == 0) x.x("xdotool keydown Pause");
        kill(app.pid, SIGTERM);
        ASSERT_TRUE(app.wait_for("", 30000)) << app.out;
        if (round == 0) {
            EXPECT_NE(x.x("xdotool keyup --window " + win + " Pause 2>&1").find("BadWindow"),
                      std::string::npos);
        }
    }
}

}  // namespace
