// The application's window on a real X server (Xvfb) across starts: where
// and how large it opens (the size the profile keeps, cut to the display,
// centred, its place given as the program's), its picture whole without
// any input, and the size and scale the user chose kept across a start on a
// smaller display. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

bool usable() {
    return have("Xvfb") && have("xdotool");
}

// The window opens whole on the screen: at the size the profile keeps, cut
// to the display (a first start on a small display gets no larger window
// either), centred, its place given as the program's, not the user's; its
// first frame fills it (nothing left black, with no input at all). Too
// large a scale comes down button scale first, the font scale kept.
TEST(WindowX11, OpensWholeOnTheScreen) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    struct {
        const char* screen;
        const char* profile;
        Geometry want;
        const char* log;
    } cases[] = {
        {"1920x1080x24",
         "window_xsize 1000\nwindow_ysize 700\n",
         {460, 190, 1000, 700},
         "Window size from the profile: 1000 x 700 (1000 x 700 on this display)"},
        {"1920x1080x24",
         "window_xsize 1920\nwindow_ysize 1080\nscale 1024\nfscale 1024\n",
         {0, 0, 1920, 1080},
         " and font scale 1024 are used"},
        {"400x300x24", "", {0, 0, 400, 300}, "WM: 400 x 300;"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string at = std::string(c.screen) + " " + c.profile;
        SCOPED_TRACE(at);
        Folders f("dialogs_x11_open_" + std::to_string(n++));
        f.write("config/lweave_config.ini", c.profile);
        // Ended by the session's end: only the start matters here.
        Session s;
        s.x.screen = c.screen;
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        Geometry g = window_geometry(s.x, s.win);
        EXPECT_EQ(g.x, c.want.x);
        EXPECT_EQ(g.y, c.want.y);
        EXPECT_EQ(g.w, c.want.w);
        EXPECT_EQ(g.h, c.want.h);
        EXPECT_NE(s.app.out.find(c.log), std::string::npos) << s.app.out;
        if (have("xprop")) {
            std::string hints = s.x.x("xprop -id " + s.win + " WM_NORMAL_HINTS");
            EXPECT_EQ(hints.find("user specified location"), std::string::npos) << hints;
        }
        // Whole without any input (a stale first frame stayed until a key).
        double black = 1.0;
        s.app.wait_until(
            [&] {
                Picture p;
                if (grab(s.x, s.win, &p)) black = p.share(rgb(0, 0, 0));
                return black < 0.01;
            },
            10000);
        s.x.x("import -window root " + f.root + "/opened.png 2>/dev/null");
        EXPECT_LT(black, 0.01) << "black in the window: see " << f.root << "/opened.png";
    }
}

// A window enlarged to 1920 x 1080 keeps its size in the profile at the
// end; the next start opens at that size, so the scale values chosen there
// (the largest the scale dialog offers at that size) are used, not brought
// down to what 640 x 480 holds. A start on a 640 x 480 display in between
// fits them to it for that run only: neither the size nor the values in the
// profile change, and the next start on the large display has them back.
TEST(WindowX11, ScaleChosenInALargeWindowSurvivesARestart) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    Folders f("dialogs_x11_window_size");
    std::string profile = f.root + "/config/lweave_config.ini";
    {
        Session s;
        s.x.screen = "1920x1080x24";
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        s.act("windowsize " + s.win + " 1920 1080");
        ASSERT_TRUE(s.app.wait_for("layoutSubviews() OK: 1920x1080", 10000)) << s.app.out;
        EXPECT_TRUE(s.escape_to_end()) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
    }
    std::string kept = read_all(profile);
    ASSERT_NE(kept.find("window_xsize 1920"), std::string::npos) << kept;
    ASSERT_NE(kept.find("window_ysize 1080"), std::string::npos) << kept;
    // What the scale dialog stores at that size.
    std::ofstream(profile, std::ios::app) << "ppi 550\nscale 256\nfscale 331\n";
    {
        Session s;
        s.x.screen = "640x480x24";
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        EXPECT_NE(s.app.out.find("Window size from the profile: 1920 x 1080 (640 x 480 on this display)"),
                  std::string::npos)
            << s.app.out;
        Geometry g = window_geometry(s.x, s.win);
        EXPECT_TRUE(g.x == 0 && g.y == 0 && g.w == 640 && g.h == 480)
            << g.x << " " << g.y << " " << g.w << " " << g.h << ": the whole display, no more";
        EXPECT_NE(s.app.out.find("from the profile do not fit a 640 x 480 window"), std::string::npos)
            << s.app.out;
        EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    }
    kept = read_all(profile);
    EXPECT_NE(kept.find("window_xsize 1920\nwindow_ysize 1080\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("ppi 550\nscale 256\nfscale 331\n"), std::string::npos) << kept;
    Session s;
    s.x.screen = "1920x1080x24";
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    EXPECT_NE(s.app.out.find("Window size from the profile: 1920 x 1080 (1920 x 1080 on this display)"),
              std::string::npos)
        << s.app.out;
    EXPECT_NE(s.app.out.find("WM: 1920 x 1080; PPI 550"), std::string::npos) << s.app.out;
    EXPECT_NE(s.app.out.find("WM: screen_font_scale = 331 / 256"), std::string::npos) << s.app.out;
    EXPECT_EQ(s.app.out.find("do not fit"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

}  // namespace
