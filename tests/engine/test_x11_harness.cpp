// The X tests' own harness: how it learns the display number of the X
// server it started. Needs no X server.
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

}  // namespace
