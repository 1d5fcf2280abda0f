// "Select a program" in the built application on a real X server (Xvfb),
// driven with xdotool: without a program and a boot program the dialog
// opens; Down and Return pick a script in a folder, which runs and returns to
// the dialog; the next start shows it in the recent lists with its folder
// and position restored, so Return alone runs it again; "Compile" writes the
// compiled program. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/test_util.h"
#include "tests/engine/x11_app.h"

namespace {

namespace fs = std::filesystem;

using x11app::have;
using x11app::input_handled;
using x11app::run;
// The shared server start: it retries when parallel servers race for a
// display number.
using x11app::App;
using x11app::Folders;
using x11app::Xvfb;

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The centre of the last button of the dialog's bottom row, found in a
// picture of the window (the layout changes with the scale and the width):
// its face colour at the window's bottom-right corner, followed left and up
// to where the face ends. False when no picture can be taken.
bool last_button_centre(const x11app::Xvfb& x, const std::string& win, int* cx, int* cy) {
    x11app::Picture pic;
    if (!x11app::grab(x, win, &pic) || pic.w < 16 || pic.h < 16) return false;
    const int w = pic.w, h = pic.h;
    auto at = [&](int px, int py) { return pic.at(px, py); };
    // Inside the face: a few pixels in from the corner, below the label.
    const int x0 = w - 6, y0 = h - 6;
    const uint32_t face = at(x0, y0);
    int left = x0, top = y0, right = x0, bottom = y0;
    while (left > 0 && at(left - 1, y0) == face) left--;
    while (right < w - 1 && at(right + 1, y0) == face) right++;
    while (top > 0 && at(x0, top - 1) == face) top--;
    while (bottom < h - 1 && at(x0, bottom + 1) == face) bottom++;
    *cx = (left + right) / 2;
    *cy = (top + bottom) / 2;
    // A face as wide or as high as half the window is no button (a window
    // not drawn yet is one colour).
    return right - left > 8 && bottom - top > 8 && right - left < w / 2 && bottom - top < h / 2;
}

TEST(FileDialogX11, SelectAProgramRunsItAndRemembersIt) {
    KTEST_NEED_BUILT(x11app::app_binary());
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    x11app::Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("fdialog_x11");
    const std::string& root = f.root;
    fs::create_directories(root + "/docs/demo");
    std::ofstream(root + "/docs/demo/hello.turo") << "printf(\"hello from the script\\n\")\n";
    std::ofstream(root + "/docs/other.turo") << "x = 1\n";
    std::string env = "DISPLAY=" + x.display + " ";
    auto window = [&] {
        std::string w = run(env + "timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1");
        return w.substr(0, w.find('\n'));
    };
    // Each key handled before the next is sent.
    auto keys = [&](App& app, const std::string& win, const char* const* list, int n) {
        for (int i = 0; i < n; i++) {
            x11app::send_keys(x, win, list[i]);
            ASSERT_TRUE(input_handled(x, app, win)) << list[i] << "\n" << app.out;
        }
    };
    // The dialog drawn: the window shows a picture that is not all black.
    auto drawn = [&](App& app, const std::string& win) {
        return app.wait_until(
            [&] {
                x11app::Picture p;
                return x11app::grab(x, win, &p) && p.share(x11app::rgb(0, 0, 0)) < 1.0;
            },
            30000);
    };
    // Escape until the application ends (it cancels the dialog).
    auto escape_to_end = [&](App& app, const std::string& win) {
        for (int i = 0; i < 10 && !app.ended; i++) {
            x11app::send_keys(x, win, "Escape");
            input_handled(x, app, win);
        }
        return app.wait_for("", 10000);
    };
    {
        App app;
        ASSERT_TRUE(app.start(x, f));
        ASSERT_TRUE(app.wait_for("WM: ready", 30000)) << app.out;
        std::string win = window();
        ASSERT_FALSE(win.empty());
        if (have("import")) {
            ASSERT_TRUE(drawn(app, win)) << app.out;
        }
        // The dialog holds the application until a choice: it answers.
        ASSERT_TRUE(input_handled(x, app, win)) << app.out;
        if (have("import")) x11app::save_png(x, "root", root + "/select.png");
        const char* pick[] = {"Down", "Return", "Down", "Return"};
        ASSERT_NO_FATAL_FAILURE(keys(app, win, pick, 4));
        ASSERT_TRUE(app.wait_for("hello from the script", 10000)) << app.out;
        // The program ended: back in the dialog, which answers; Escape
        // cancels it and ends the application.
        ASSERT_TRUE(input_handled(x, app, win)) << app.out;
        ASSERT_TRUE(escape_to_end(app, win)) << app.out;
        EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
        EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
    }
    EXPECT_NE(read_all(root + "/config/.turoscript_f_recent_files").find("1:/demo/hello.turo"),
              std::string::npos);
    EXPECT_NE(read_all(root + "/config/.turoscript_f_recent_dirs").find("1:/demo/"), std::string::npos);
    EXPECT_EQ(read_all(root + "/config/.turoscript_f"), std::string("1:/\0"
                                                                    "1:/\0"
                                                                    "demo/\0\0\0\0\0",
                                                                    18));
    {
        // Folder and position restored: Return alone runs it again. Then
        // "Compile" (a click on the last button of the row) and Return write
        // the compiled program.
        App app;
        ASSERT_TRUE(app.start(x, f));
        ASSERT_TRUE(app.wait_for("WM: ready", 30000)) << app.out;
        std::string win = window();
        ASSERT_FALSE(win.empty());
        if (have("import")) {
            ASSERT_TRUE(drawn(app, win)) << app.out;
        }
        if (have("import")) x11app::save_png(x, "root", root + "/restored.png");
        const char* again[] = {"Return"};
        ASSERT_NO_FATAL_FAILURE(keys(app, win, again, 1));
        ASSERT_TRUE(app.wait_for("hello from the script", 10000)) << app.out;
        // "Compile" is the last button of the bottom row, once the dialog
        // is back and drawn.
        int cx = 0, cy = 0;
        if (!have("import")) GTEST_SKIP() << "ImageMagick's import missing: the button can't be found";
        ASSERT_TRUE(input_handled(x, app, win)) << app.out;
        ASSERT_TRUE(app.wait_until([&] { return last_button_centre(x, win, &cx, &cy); }, 30000)) << app.out;
        printf("\"Compile\" found at %d, %d\n", cx, cy);
        run(env + "xdotool mousemove --window " + win + " " + std::to_string(cx) + " " + std::to_string(cy) +
            " click 1 2>/dev/null");
        ASSERT_TRUE(input_handled(x, app, win)) << app.out;
        ASSERT_NO_FATAL_FAILURE(keys(app, win, again, 1));
        std::string code = root + "/docs/boot.turocode";
        EXPECT_TRUE(app.wait_until(
            [&] {
                std::error_code ec;
                return fs::file_size(code, ec) > 0 && !ec;
            },
            30000))
            << app.out;
        ASSERT_TRUE(escape_to_end(app, win)) << app.out;
        EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
    }
}

}  // namespace
