// The application's window on a real X server (Xvfb) while it is open: what
// another window covered, or what was moved off the screen and back, is
// drawn again without any input; made small at scale 2, the scale is fitted
// again and the file list stays reachable. Skipped when Xvfb or xdotool is
// missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

bool usable() {
    return have("Xvfb") && have("xdotool");
}

// What a window covered it, or moved off the screen and back, is drawn
// again without any input: X servers without a compositor keep no copy.
TEST(WindowX11, UncoveredOrMovedWindowIsDrawnAgain) {
    if (!usable() || !have("display")) GTEST_SKIP() << "lumenweave, Xvfb, xdotool or ImageMagick missing";
    Folders f("dialogs_x11_expose");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    Geometry g = window_geometry(s.x, s.win);
    const uint32_t magenta = rgb(255, 0, 255), black = rgb(0, 0, 0);
    // The window's part of the screen: what shows there, the cover too.
    auto share = [&](uint32_t c) {
        Picture p;
        return grab(s.x, "root", &p) ? p.share(c, g.x, g.y, g.w, g.h) : -1.0;
    };
    pid_t cover = fork();
    if (cover == 0) {
        setenv("DISPLAY", s.x.display.c_str(), 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::string at = "+" + std::to_string(g.x + 200) + "+" + std::to_string(g.y + 150);
        execlp("display", "display", "-size", "300x200", "xc:#ff00ff", "-geometry", at.c_str(),
               (char*)nullptr);
        _exit(127);
    }
    ASSERT_GT(cover, 0);
    bool covered = s.app.wait_until([&] { return share(magenta) > 0.1; }, 20000);
    kill(cover, SIGTERM);
    waitpid(cover, nullptr, 0);
    ASSERT_TRUE(covered) << "the cover never showed";
    EXPECT_TRUE(s.app.wait_until([&] { return share(magenta) == 0.0; }, 5000))
        << "the uncovered part was not drawn again";
    save_png(s.x, "root", f.root + "/uncovered.png");
    s.act("windowmove " + s.win + " " + std::to_string(-g.w / 2) + " " + std::to_string(g.y));
    s.act("windowmove " + s.win + " " + std::to_string(g.x) + " " + std::to_string(g.y));
    EXPECT_TRUE(s.app.wait_until([&] { return share(black) < 0.01; }, 5000))
        << "what came back onto the screen was not drawn again";
    save_png(s.x, "root", f.root + "/moved.png");
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// At scale 2 a window made 400 x 300 has the scale fitted again (the
// start's log line): the file list shows its programs above the buttons,
// and a click on the last one picks it (Return runs it). English and
// Russian.
TEST(WindowX11, MadeSmallAtScale2KeepsTheListReachable) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    for (const char* lang : {"en_US", "ru_RU"}) {
        SCOPED_TRACE(lang);
        Folders f(std::string("dialogs_x11_small_") + lang);
        f.write("config/lweave_config.ini", std::string("scale 512\nfscale 512\nlocale_lang ") + lang + "\n");
        for (const char* name : {"a", "b", "c"})
            f.write(std::string("docs/") + name + ".turo", std::string("printf(\"") + name + " ran\\n\")\n");
        Session s;
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        std::string sized = s.x.x("xdotool windowsize " + s.win + " 400 300 2>&1; echo \"xdotool: $?\"");
        // When the answer does not come: what the server says of the window,
        // and whether it still runs.
        ASSERT_TRUE(s.app.wait_for("do not fit a 400 x 300 window", 10000))
            << sized << s.x.x("xwininfo -id " + s.win + " 2>&1") << s.x.state() << s.app.out;
        // The list's lines above the buttons, once the fitted layout is
        // drawn: the top of the buttons is the first row of the lower half
        // that is mostly button face; the lines of white text above it.
        const uint32_t face = rgb(0x1e, 0x1e, 0x1e), white = rgb(255, 255, 255);
        std::vector<std::pair<int, int>> lines;
        int buttons = 0;
        s.app.wait_until(
            [&] {
                Picture p;
                lines.clear();
                if (!grab(s.x, s.win, &p) || p.w != 400) return false;
                buttons = p.h;
                for (int y = p.h / 2; y < p.h && buttons == p.h; y++)
                    if (p.share(face, 0, y, p.w, 1) > 0.5) buttons = y;
                for (int y = 0; y < buttons; y++) {
                    bool ink = p.share(white, 0, y, p.w, 1) > 0.0;
                    if (ink && (lines.empty() || lines.back().second != y - 1)) lines.push_back({y, y});
                    if (ink) lines.back().second = y;
                }
                return buttons < p.h && lines.size() >= 4;
            },
            10000);
        save_png(s.x, "root", f.root + "/small.png");
        ASSERT_GE(lines.size(), 4u) << "the list's lines above the buttons (at " << buttons << "): see "
                                    << f.root << "/small.png";
        int y = (lines.back().first + lines.back().second) / 2;
        s.click(40, y);
        s.key("Return");
        EXPECT_TRUE(s.app.wait_for("c ran", 10000)) << s.app.out;
        EXPECT_TRUE(s.escape_to_end()) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
    }
}

}  // namespace
