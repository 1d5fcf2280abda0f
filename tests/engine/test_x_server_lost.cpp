// The X server going away under the application: while it starts and
// while a program draws. It ends with status 1 and says why; it
// never crashes on its way out (Xlib's own end ran the exit handlers under
// threads still drawing: SIGSEGV or SIGABRT one time in six). What a program
// wrote is checked in test_x_server_lost_lines.cpp.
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

}  // namespace
