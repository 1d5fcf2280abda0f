// The X server going away under the application: while it starts and
// while a program draws. It ends with status 1 and says why; it
// never crashes on its way out (Xlib's own end ran the exit handlers under
// threads still drawing: SIGSEGV or SIGABRT one time in six), and every line
// a program wrote before is in its file (its threads wrote on while the
// streams were flushed one by one, and lost their last lines).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

const char* const kProgram = R"(printf("running\n")
k = 0
while k < 40 { fbox(0, 0, 200, 200, RED) fbox(k % 300, 0, 50, 50, BLUE) k + 1 frame() }
printf("drawn\n")
)";

TEST(XServerLost, TheApplicationEndsWithoutACrash) {
    if (!have("Xvfb") || access(app_binary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "lumenweave or Xvfb missing";
    // The server is killed from the engine's start to its first frames:
    // inside the window manager's and OpenGL's start (llvmpipe compiles on
    // threads of its own) and the drawing.
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        Folders f("x_lost_" + std::to_string(round));
        Xvfb x;
        ASSERT_TRUE(x.start()) << x.why;
        App app;
        ASSERT_TRUE(app.start(x, f, f.write("draw.turo", kProgram)));
        ASSERT_TRUE(app.wait_for("kestrel_init(): done", 30000)) << app.out;
        std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
        kill(x.pid, SIGKILL);
        ASSERT_TRUE(app.wait_for("", 20000)) << "still running after its X server was gone\n" << app.out;
        ASSERT_FALSE(WIFSIGNALED(app.status)) << "signal " << WTERMSIG(app.status) << "\n" << app.out;
        // Ended before the server went, or ended because it went.
        int code = WEXITSTATUS(app.status);
        EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << app.out;
        if (code == 1) {
            EXPECT_NE(app.out.find("The connection to the X server was lost"), std::string::npos) << app.out;
        }
    }
}

// The program writes numbered lines to two files, one each frame and one
// from a thread as fast as it can, and says so on its output after each; a
// line it said it wrote is in its file whatever the moment the server goes.
const char* const kWriters = R"(f = fopen("1:/frames.txt", "wb")
g = fopen("1:/threads.txt", "wb")
fn writer($id, $d) { $k = 0 while 1 { if fprintf(g, "line %d\n", $k) > 0 { printf("thread wrote %d\n", $k) $k + 1 } sleep(1) } }
t = thread_create(writer, 0)
k = 0
while 1 {
  if fprintf(f, "line %d\n", k) > 0 { printf("frame wrote %d\n", k) k + 1 }
  fbox(k % 300, 0, 50, 50, BLUE)
  frame()
}
)";

// The highest k of the lines "<who> wrote k", -1 for none.
int last_written(const std::string& out, const std::string& who) {
    int last = -1;
    const std::string mark = who + " wrote ";
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        last = std::max(last, atoi(out.c_str() + at + mark.size()));
    return last;
}

// How many lines the text holds as "line 0\n", "line 1\n" ... from its start.
int lines_in_order(const std::string& text) {
    int k = 0;
    for (size_t at = 0;; k++) {
        std::string line = "line " + std::to_string(k) + "\n";
        if (text.compare(at, line.size(), line) != 0) return k;
        at += line.size();
    }
}

TEST(XServerLost, NoLineAProgramWroteIsLost) {
    if (!have("Xvfb") || access(app_binary().c_str(), X_OK) != 0)
        GTEST_SKIP() << "lumenweave or Xvfb missing";
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        Folders f("x_lost_writer_" + std::to_string(round));
        Xvfb x;
        ASSERT_TRUE(x.start()) << x.why;
        App app;
        ASSERT_TRUE(app.start(x, f, f.write("writers.turo", kWriters)));
        ASSERT_TRUE(app.wait_for("frame wrote " + std::to_string(10 + round * 7) + "\n", 60000)) << app.out;
        kill(x.pid, SIGKILL);
        ASSERT_TRUE(app.wait_for("", 20000)) << "still running after its X server was gone\n" << app.out;
        ASSERT_TRUE(WIFEXITED(app.status)) << "signal " << WTERMSIG(app.status) << "\n" << app.out;
        EXPECT_EQ(WEXITSTATUS(app.status), 1) << app.out;
        EXPECT_NE(app.out.find("The connection to the X server was lost"), std::string::npos) << app.out;
        for (const char* who : {"frame", "thread"}) {
            int said = last_written(app.out, who) + 1;
            int kept = lines_in_order(read_all(f.root + "/docs/" + who + "s.txt"));
            std::printf("round %d, %s: %d lines said written, %d in the file\n", round, who, said, kept);
            EXPECT_GE(kept, said) << who << ": lines said written are missing from the file\n"
                                  << app.out.substr(app.out.size() > 1500 ? app.out.size() - 1500 : 0);
        }
    }
}

}  // namespace
