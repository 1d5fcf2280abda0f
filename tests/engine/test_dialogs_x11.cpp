// The ready-made dialogs in the built application on a real X server
// (Xvfb), driven with xdotool as a new user would: Escape on the
// preferences a running program opened closes them and the program goes on;
// "Save log" from the preferences opened in "Select a program" saves the
// log through a second file dialog; a program in a folder linked into
// Documents runs; Rename confirms with Enter. The window is 640 x 480 at 160
// PPI; the clicks aim at the layout the dialogs have there. Letters of
// another script typed into a name field. The window itself: where and how
// large it opens, drawn again when uncovered or moved, the scale fitted to
// it when it is made smaller, its size and the scale kept across starts on
// displays of other sizes. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engine/x11_app.h"

namespace {

namespace fs = std::filesystem;
using namespace x11app;

std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One application on its own server, with the user's actions.
struct Session {
    Xvfb x;
    App app;
    std::string win;

    bool open(const Folders& f, const std::string& arg = "") {
        if (!x.start()) return false;
        if (!app.start(x, f, arg) || !app.wait_for("WM: ready", 30000)) return false;
        app.wait_for("", 800);
        win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
        return !win.empty();
    }
    // An action, then a moment for the application to draw its answer.
    void act(const std::string& xdotool_args) {
        x.x("xdotool " + xdotool_args + " 2>/dev/null");
        app.wait_for("", 400);
    }
    void key(const std::string& keys) { act("key --window " + win + " " + keys); }
    void click(int x_in_window, int y_in_window, int button = 1) {
        act("mousemove --window " + win + " " + std::to_string(x_in_window) + " " +
            std::to_string(y_in_window) + " click " + std::to_string(button));
    }
    // Escape until the application ends (the dialogs close one by one).
    bool escape_to_end() {
        for (int i = 0; i < 10 && !app.ended; i++) key("Escape");
        return app.wait_for("", 10000);
    }
    bool clean_end() const {
        return app.out.find("kestrel_deinit(): done") != std::string::npos &&
               app.out.find("Not freed") == std::string::npos &&
               app.out.find("not responding") == std::string::npos;
    }
};

bool usable() {
    return have("Xvfb") && have("xdotool");
}

// Escape with the preferences open is theirs: they close and the program
// keeps running and receiving events; the next Escape quits the program,
// which ends the application given on the command line cleanly.
TEST(DialogsX11, EscapeClosesAProgramsPreferencesAndTheProgramGoesOn) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable()) GTEST_SKIP() << "Xvfb or xdotool missing";
    Folders f("dialogs_x11_escape");
    std::string prog = f.write("prog.turo", R"(prefs_dialog()
printf("preferences asked for\n")
n = 0
while 1 {
  while get_event() {
    t = EVT[EVT_TYPE]
    if t == EVT_MOUSEBUTTONDOWN { printf("click reached the program\n") }
    if t == EVT_QUIT { printf("quit reached the program\n") breakall }
  }
  n + 1
  if n == 50 { printf("still running\n") }
  sleep(10)
}
printf("program ended\n")
)");
    Session s;
    ASSERT_TRUE(s.open(f, prog)) << s.x.why << s.app.out;
    ASSERT_TRUE(s.app.wait_for("still running", 10000)) << s.app.out;
    if (have("import")) s.x.x("import -window root " + f.root + "/prefs.png 2>/dev/null");
    s.key("Escape");
    // A click at the centre: taken by the preferences while they are open.
    s.click(320, 240);
    ASSERT_TRUE(s.app.wait_for("click reached the program", 5000)) << s.app.out;
    EXPECT_FALSE(s.app.ended) << s.app.out;
    EXPECT_EQ(s.app.out.find("quit reached the program"), std::string::npos) << s.app.out;
    s.key("Escape");
    ASSERT_TRUE(s.app.wait_for("program ended", 10000)) << s.app.out;
    ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// "Select a program" runs its file dialog; "Prefs" (fifth of six buttons in
// the bottom row), "Log" (the Main page's second button), "Save log" (key 2
// of the log window) open a second file dialog with log.txt, and its OK
// (first in the bottom row) saves the log there. Escape then closes the
// preferences first, then the dialog, which ends the application.
TEST(DialogsX11, SaveLogFromSelectAProgramSavesTheLog) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable()) GTEST_SKIP() << "Xvfb or xdotool missing";
    Folders f("dialogs_x11_save_log");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    ASSERT_TRUE(s.app.wait_for("Select a program...", 5000)) << s.app.out;
    s.click(450, 456);
    s.click(370, 81);
    s.key("2");
    if (have("import")) s.x.x("import -window root " + f.root + "/save_dialog.png 2>/dev/null");
    s.click(58, 456);
    std::string log = f.root + "/docs/log.txt";
    for (int i = 0; i < 20 && !fs::exists(log); i++) s.app.wait_for("", 250);
    ASSERT_TRUE(fs::exists(log)) << s.app.out;
    EXPECT_NE(read_all(log).find("Select a program..."), std::string::npos);
    s.key("Escape");
    EXPECT_FALSE(s.app.ended) << "Escape closed the preferences only\n" << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_NE(s.app.out.find("no program was chosen"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// A folder linked into Documents from elsewhere: its program is listed and,
// chosen with the keys, runs.
TEST(DialogsX11, ProgramInALinkedFolderRuns) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable()) GTEST_SKIP() << "Xvfb or xdotool missing";
    Folders f("dialogs_x11_linked");
    fs::create_directories(f.root + "/elsewhere/songs");
    f.write("elsewhere/songs/hello.turo", "printf(\"hello from a linked folder\\n\")\n");
    fs::create_directory_symlink(f.root + "/elsewhere/songs", f.root + "/docs/linked");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    s.key("Down");
    s.key("Return");
    s.key("Down");
    s.key("Return");
    ASSERT_TRUE(s.app.wait_for("hello from a linked folder", 10000)) << s.app.out;
    EXPECT_EQ(s.app.out.find("not inside"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// Rename from the list's Edit popup (the secondary button), the new name
// typed over the old one and confirmed with Enter.
TEST(DialogsX11, RenameConfirmsWithEnter) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable()) GTEST_SKIP() << "Xvfb or xdotool missing";
    Folders f("dialogs_x11_rename");
    f.write("docs/a.turo", "printf(\"a\\n\")\n");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    s.key("Down");
    s.click(320, 240, 3);
    s.key("Down Down Return");
    s.key("End BackSpace BackSpace BackSpace BackSpace BackSpace BackSpace");
    s.act("type --window " + s.win + " --delay 50 renamed.turo");
    if (have("import")) s.x.x("import -window root " + f.root + "/rename.png 2>/dev/null");
    s.key("Return");
    for (int i = 0; i < 20 && !fs::exists(f.root + "/docs/renamed.turo"); i++) s.app.wait_for("", 250);
    EXPECT_TRUE(fs::exists(f.root + "/docs/renamed.turo")) << s.app.out;
    EXPECT_FALSE(fs::exists(f.root + "/docs/a.turo"));
    EXPECT_EQ(read_all(f.root + "/docs/renamed.turo"), "printf(\"a\\n\")\n");
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// Letters of another script typed into "Create directory" (the list's
// Edit popup, its sixth item): the folder gets the typed name, each
// character once; the window system's typed text carries them.
TEST(DialogsX11, CreateDirectoryTakesTypedCyrillic) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    Folders f("dialogs_x11_typed_text");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    s.click(320, 240, 3);
    s.key("Down Down Down Down Down Down Return");
    // xdotool binds each of these letters to a spare key for its keystroke
    // and unbinds it afterwards; an application slowed down by load may
    // look the key up only after that and get nothing. A longer delay keeps
    // the binding long enough.
    s.act("type --window " + s.win + " --delay 250 'папка_Ж ab'");
    if (have("import")) s.x.x("import -window root " + f.root + "/typed.png 2>/dev/null");
    s.key("Return");
    std::string want = f.root + "/docs/папка_Ж ab";
    for (int i = 0; i < 20 && !fs::is_directory(want); i++) s.app.wait_for("", 250);
    std::string listed;
    for (auto& e : fs::directory_iterator(f.root + "/docs")) listed += e.path().filename().string() + "\n";
    EXPECT_TRUE(fs::is_directory(want)) << "folders made:\n" << listed << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// The window opens whole on the screen: at the size the profile keeps, cut
// to the display (a first start on a small display gets no larger window
// either), centred, its place given as the program's, not the user's; its
// first frame fills it (nothing left black, with no input at all). Too
// large a scale comes down button scale first, the font scale kept.
TEST(DialogsX11, WindowOpensWholeOnTheScreen) {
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
        Picture p;
        ASSERT_TRUE(grab(s.x, s.win, &p));
        s.x.x("import -window root " + f.root + "/opened.png 2>/dev/null");
        EXPECT_LT(p.share(rgb(0, 0, 0)), 0.01) << "black in the window: see " << f.root << "/opened.png";
    }
}

// What a window covered it, or moved off the screen and back, is drawn
// again without any input: X servers without a compositor keep no copy.
TEST(DialogsX11, UncoveredOrMovedWindowIsDrawnAgain) {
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
    s.x.x("import -window root " + f.root + "/uncovered.png 2>/dev/null");
    s.act("windowmove " + s.win + " " + std::to_string(-g.w / 2) + " " + std::to_string(g.y));
    s.act("windowmove " + s.win + " " + std::to_string(g.x) + " " + std::to_string(g.y));
    EXPECT_TRUE(s.app.wait_until([&] { return share(black) < 0.01; }, 5000))
        << "what came back onto the screen was not drawn again";
    s.x.x("import -window root " + f.root + "/moved.png 2>/dev/null");
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// At scale 2 a window made 400 x 300 has the scale fitted again (the
// start's log line): the file list shows its programs above the buttons,
// and a click on the last one picks it (Return runs it). English and
// Russian.
TEST(DialogsX11, WindowMadeSmallAtScale2KeepsTheListReachable) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    for (const char* lang : {"en_US", "ru_RU"}) {
        SCOPED_TRACE(lang);
        Folders f(std::string("dialogs_x11_small_") + lang);
        f.write("config/lweave_config.ini", std::string("scale 512\nfscale 512\nlocale_lang ") + lang + "\n");
        for (const char* name : {"a", "b", "c"})
            f.write(std::string("docs/") + name + ".turo", std::string("printf(\"") + name + " ran\\n\")\n");
        Session s;
        ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
        s.act("windowsize " + s.win + " 400 300");
        ASSERT_TRUE(s.app.wait_for("do not fit a 400 x 300 window", 10000)) << s.app.out;
        s.app.wait_for("", 500);
        s.x.x("import -window root " + f.root + "/small.png 2>/dev/null");
        Picture p;
        ASSERT_TRUE(grab(s.x, s.win, &p));
        ASSERT_EQ(p.w, 400);
        // The top of the buttons: the first row of the lower half that is
        // mostly button face; the lines of white text above it.
        const uint32_t face = rgb(0x1e, 0x1e, 0x1e), white = rgb(255, 255, 255);
        int buttons = p.h;
        for (int y = p.h / 2; y < p.h && buttons == p.h; y++)
            if (p.share(face, 0, y, p.w, 1) > 0.5) buttons = y;
        std::vector<std::pair<int, int>> lines;
        for (int y = 0; y < buttons; y++) {
            bool ink = p.share(white, 0, y, p.w, 1) > 0.0;
            if (ink && (lines.empty() || lines.back().second != y - 1)) lines.push_back({y, y});
            if (ink) lines.back().second = y;
        }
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

// A window enlarged to 1920 x 1080 keeps its size in the profile at the
// end; the next start opens at that size, so the scale values chosen there
// (the largest the scale dialog offers at that size) are used, not brought
// down to what 640 x 480 holds. A start on a 640 x 480 display in between
// fits them to it for that run only: neither the size nor the values in the
// profile change, and the next start on the large display has them back.
TEST(DialogsX11, ScaleChosenInALargeWindowSurvivesARestart) {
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

// A folder of 5,000 programs: the file list's scrollbar (at the list's
// right edge, 160 PPI) dragged from its top to the window's bottom brings
// the list to its end; a click on a line then picks one of the last
// programs, which runs.
TEST(DialogsX11, LongFolderScrolledToItsEndByItsScrollbar) {
    if (!usable()) GTEST_SKIP() << "lumenweave, Xvfb or xdotool missing";
    Folders f("dialogs_x11_long_folder");
    fs::create_directories(f.root + "/docs/big");
    for (int i = 0; i < 5000; i++) {
        char name[64];
        snprintf(name, sizeof(name), "docs/big/f%04d.turo", i);
        f.write(name, "printf(\"program " + std::to_string(i) + " ran\\n\")\n");
    }
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    s.key("Down");
    s.key("Return");  // into "big"
    s.app.wait_for("", 1000);
    // The thumb starts at the track's top: pressed there and dragged down.
    int x = 640 - 5 - 2 - 19;
    s.act("mousemove --window " + s.win + " " + std::to_string(x) + " 150 mousedown 1");
    for (int y = 200; y <= 600; y += 100)
        s.act("mousemove --window " + s.win + " " + std::to_string(x) + " " + std::to_string(y));
    s.act("mouseup 1");
    if (have("import")) s.x.x("import -window root " + f.root + "/scrolled.png 2>/dev/null");
    s.click(320, 300);
    s.key("Return");
    ASSERT_TRUE(s.app.wait_until([&] { return s.app.out.find(" ran\n") != std::string::npos; }, 10000))
        << s.app.out;
    size_t at = s.app.out.find("program ");
    ASSERT_NE(at, std::string::npos);
    int n = atoi(s.app.out.c_str() + at + 8);
    EXPECT_GE(n, 4980) << "the list did not reach its end";
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
}

}  // namespace
