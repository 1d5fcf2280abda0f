// The application's window on a real X server (Xvfb) across starts: where
// and how large it opens (the size the profile keeps, cut to the display,
// centred, its place given as the program's), its picture whole without
// any input, and the size and scale the user chose kept across a start on a
// smaller display. Under a window manager (openbox): the frame centred, and
// the size the profile keeps never one the window manager made (its fit to
// a small screen, maximised, fullscreen). Skipped when Xvfb or xdotool (or,
// for those, openbox) is missing.
#include <gtest/gtest.h>

#include <unistd.h>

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
        save_png(s.x, "root", f.root + "/opened.png");
        EXPECT_LT(black, 0.01) << "black in the window: see " << f.root << "/opened.png";
    }
}

// The UI thread held up at the start (a loaded machine keeps it from
// running) for longer than the engine once waited for it: the window still
// opens where and as large as it should, and a size the user then gives it
// is kept.
TEST(WindowX11, OpensWhenTheUiIsHeldUpAtTheStart) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    const std::string preload = ktest::built_program("tests/libkestrel_slow_start_preload.so");
    if (access(preload.c_str(), R_OK) != 0) GTEST_SKIP() << "no preload library";
    Folders f("dialogs_x11_held_ui");
    f.write("config/lweave_config.ini", "window_xsize 800\nwindow_ysize 600\n");
    Session s;
    s.x.screen = "1024x768x24";
    // The preloaded library comes before the sanitizer's runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    s.app.env = {{"LD_PRELOAD", preload},
                 {"KTEST_UI_STALL_MS", "3000"},
                 {"ASAN_OPTIONS", std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                                      "detect_leaks=0:verify_asan_link_order=0"}};
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    Geometry g = window_geometry(s.x, s.win);
    EXPECT_TRUE(g.x == 112 && g.y == 84 && g.w == 800 && g.h == 600)
        << g.x << " " << g.y << " " << g.w << " " << g.h << "\n"
        << s.app.out;
    s.act("windowsize " + s.win + " 700 500");
    ASSERT_TRUE(s.app.wait_for("layoutSubviews() OK: 700x500", 10000)) << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_NE(read_all(f.root + "/config/lweave_config.ini").find("window_xsize 700\nwindow_ysize 500\n"),
              std::string::npos)
        << s.app.out;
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

namespace {

using namespace x11app;

bool with_openbox() {
    return have("Xvfb") && have("xdotool") && have("openbox") && have("xprop") && have("xwininfo");
}

// The window's frame centred in the work area (give or take a pixel of
// the halving), once the window manager has framed it.
bool frame_centred(Session& s, Geometry* client, Geometry* frame, std::vector<long>* area) {
    return s.app.wait_until(
        [&] {
            *area = xprop_numbers(s.x, "-root", "_NET_WORKAREA");
            if (area->size() < 4 || !client_and_frame(s.x, s.win, client, frame) || frame->w == client->w)
                return false;
            int want_x = (int)(*area)[0] + ((int)(*area)[2] - frame->w) / 2;
            int want_y = (int)(*area)[1] + ((int)(*area)[3] - frame->h) / 2;
            return abs(frame->x - want_x) <= 1 && abs(frame->y - want_y) <= 1;
        },
        10000);
}

std::string describe(const Geometry& g) {
    return std::to_string(g.w) + " x " + std::to_string(g.h) + " at " + std::to_string(g.x) + ", " +
           std::to_string(g.y);
}

// Five starts on a 1024 x 768 screen under a window manager, which fits the
// window with its frame into the screen: the 1920 x 1080 the profile keeps
// stays there (the first end stored the fitted 1022 x 743 before).
TEST(WindowX11, StartsOnASmallScreenKeepTheStoredSize) {
    if (!with_openbox()) GTEST_SKIP() << "lumenweave, Xvfb, xdotool, openbox, xprop or xwininfo missing";
    Folders f("window_x11_small_screen");
    std::string profile = f.write("config/lweave_config.ini", "window_xsize 1920\nwindow_ysize 1080\n");
    for (int run = 1; run <= 5; run++) {
        SCOPED_TRACE("start " + std::to_string(run));
        Session s;
        s.x.screen = "1024x768x24";
        s.window_manager = true;
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        Geometry client, frame;
        std::vector<long> area;
        EXPECT_TRUE(frame_centred(s, &client, &frame, &area))
            << "window " << describe(client) << ", frame " << describe(frame);
        EXPECT_NE(s.app.out.find("Window size from the profile: 1920 x 1080 ("), std::string::npos)
            << s.app.out;
        EXPECT_TRUE(s.escape_to_end()) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
        EXPECT_EQ(read_all(profile), "window_xsize 1920\nwindow_ysize 1080\n");
    }
}

// Under a window manager on a 1280 x 800 screen a window of the profile's
// 800 x 600 opens with its frame centred (its client area was centred, the
// frame 13 pixels low). What the user sets on the unmaximised window is
// kept; what the window manager makes of it (maximised by a double click
// on the title bar, fullscreen by its key) is not: the end stores the last
// size the user set, or nothing (it stored the maximised or fullscreen size).
TEST(WindowX11, MaximisedOrFullscreenSizeIsNotTheUsers) {
    if (!with_openbox()) GTEST_SKIP() << "lumenweave, Xvfb, xdotool, openbox, xprop or xwininfo missing";
    struct {
        const char* what;
        bool resize;      // the user makes it 900 x 650 first
        const char* how;  // "maximise" or "fullscreen"
        const char* kept;
    } cases[] = {
        {"resized, then maximised", true, "maximise", "window_xsize 900\nwindow_ysize 650\n"},
        {"maximised", false, "maximise", "window_xsize 800\nwindow_ysize 600\n"},
        {"resized, then fullscreen", true, "fullscreen", "window_xsize 900\nwindow_ysize 650\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folders f("window_x11_maximised_" + std::to_string(n++));
        std::string profile = f.write("config/lweave_config.ini", "window_xsize 800\nwindow_ysize 600\n");
        Session s;
        s.x.screen = "1280x800x24";
        s.window_manager = true;
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        Geometry client, frame;
        std::vector<long> area;
        EXPECT_TRUE(frame_centred(s, &client, &frame, &area))
            << "window " << describe(client) << ", frame " << describe(frame);
        if (c.resize) {
            s.x.x("xdotool windowsize " + s.win + " 900 650");
            ASSERT_TRUE(s.app.wait_for("layoutSubviews() OK: 900x650", 10000)) << s.app.out;
        }
        ASSERT_TRUE(client_and_frame(s.x, s.win, &client, &frame));
        size_t from = s.app.out.size();
        std::string state;
        if (std::string(c.how) == "maximise") {
            // A double click on the middle of the title bar, both clicks at
            // once (xdotool's sleep between them is stretched under load).
            int tx = frame.x + frame.w / 2, ty = frame.y + (client.y - frame.y) / 2;
            s.x.x("xdotool mousemove " + std::to_string(tx) + " " + std::to_string(ty) +
                  " click --repeat 2 --delay 0 1");
            state = "_NET_WM_STATE_MAXIMIZED_HORZ";
        } else {
            ASSERT_TRUE(press(s.x, "Super_L+F11"));
            state = "_NET_WM_STATE_FULLSCREEN";
        }
        ASSERT_TRUE(s.app.wait_until(
            [&] {
                return s.x.x("xprop -id " + s.win + " _NET_WM_STATE").find(state) != std::string::npos &&
                       s.app.since(from).find("layoutSubviews() OK: 1280x") != std::string::npos;
            },
            10000))
            << s.x.x("xprop -id " + s.win + " _NET_WM_STATE") << s.app.since(from);
        EXPECT_TRUE(s.escape_to_end()) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
        EXPECT_EQ(read_all(profile), c.kept);
    }
}

}  // namespace
