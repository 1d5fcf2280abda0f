// The X server going away while a program writes: every line a program
// wrote before is in its file (its threads wrote on while the streams were
// flushed one by one, and lost their last lines). A file of its own: each
// round starts the application, slow under a sanitizer on a busy machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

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
            int said = last_written(app.out, std::string(who) + " wrote ") + 1;
            int kept = lines_in_order(read_all(f.root + "/docs/" + who + "s.txt"));
            std::printf("round %d, %s: %d lines said written, %d in the file\n", round, who, said, kept);
            EXPECT_GE(kept, said) << who << ": lines said written are missing from the file\n"
                                  << app.out.substr(app.out.size() > 1500 ? app.out.size() - 1500 : 0);
        }
    }
}

}  // namespace
