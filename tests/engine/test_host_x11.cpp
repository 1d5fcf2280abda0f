// The built application on a real X server (Xvfb): a script with a syntax
// error shows the load-error dialog, which holds the process until its
// button is chosen (Enter, sent with xdotool); then the application ends with
// a failure and a clean shut-down. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

TEST(HostX11, SyntaxErrorShowsTheDialogAndItsButtonEndsTheApplication) {
    if (access(app_binary().c_str(), X_OK) != 0) GTEST_SKIP() << "lumenweave is not built";
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("host_x11");
    std::string root = f.root;
    std::string bad = f.write("bad.turo", "a = 1\nb = (2 +\n");
    App app;
    ASSERT_TRUE(app.start(x, f, bad));
    ASSERT_TRUE(app.wait_for("ERROR (line 3) in " + bad + ": ", 30000)) << app.out;
    // The dialog holds the application: still running a second later.
    app.wait_for("", 1000);
    ASSERT_FALSE(app.ended) << app.out;
    std::string env = "DISPLAY=" + x.display + " ";
    std::string win = run(env + "timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1");
    win = win.substr(0, win.find('\n'));
    ASSERT_FALSE(win.empty());
    run(env + "xdotool windowfocus --sync " + win + " 2>/dev/null");
    // A picture of the screen with the dialog, for a look by eye.
    if (have("import")) run(env + "import -window root " + root + "/screen.png 2>/dev/null");
    // Enter chooses the dialog's only button, "Close".
    for (int i = 0; i < 20 && !app.ended; i++) {
        run(env + "xdotool key --window " + win + " Return 2>/dev/null");
        app.wait_for("", 500);
    }
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 1) << app.out;
    EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

}  // namespace
