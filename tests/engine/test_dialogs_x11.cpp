// The ready-made dialogs in the built application on a real X server
// (Xvfb), driven with xdotool as a new user would: Escape on the
// preferences a running program opened closes them and the program goes on;
// "Save log" from the preferences opened in "Select a program" saves the
// log through a second file dialog and "Copy" puts it on the system
// clipboard for xclip; a program in a folder linked into
// Documents runs; Rename confirms with Enter. The window is 640 x 480 at 160
// PPI; the clicks aim at the layout the dialogs have there. Letters of
// another script typed into a name field. The scale dialog in a 320 x 240
// window under a window manager keeps its buttons clear. Skipped when
// Xvfb or xdotool (or, for the clipboard, xclip; for the window manager,
// openbox) is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engine/x11_app.h"

namespace {

namespace fs = std::filesystem;
using namespace x11app;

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
    if (have("import")) save_png(s.x, "root", f.root + "/prefs.png");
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
    if (have("import")) save_png(s.x, "root", f.root + "/save_dialog.png");
    s.click(58, 456);
    std::string log = f.root + "/docs/log.txt";
    s.app.wait_until([&] { return fs::exists(log); }, 10000);
    ASSERT_TRUE(fs::exists(log)) << s.app.out;
    EXPECT_NE(read_all(log).find("Select a program..."), std::string::npos);
    s.key("Escape");
    EXPECT_FALSE(s.app.ended) << "Escape closed the preferences only\n" << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_NE(s.app.out.find("no program was chosen"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// "Copy" (key 3 of the log window) puts the end of the log on the system
// clipboard, where another program reads it.
TEST(DialogsX11, CopyFromTheLogWindowReachesOtherPrograms) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable() || !have("xclip")) GTEST_SKIP() << "Xvfb, xdotool or xclip missing";
    Folders f("dialogs_x11_copy_log");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    ASSERT_TRUE(s.app.wait_for("Select a program...", 5000)) << s.app.out;
    s.click(450, 456);
    s.click(370, 81);
    s.key("3");
    std::string copied;
    s.app.wait_until(
        [&] {
            copied = s.x.x("timeout 5 xclip -selection clipboard -o 2>/dev/null");
            return copied.find("Select a program...") != std::string::npos;
        },
        10000);
    EXPECT_NE(copied.find("Select a program..."), std::string::npos) << copied << "\n" << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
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
    if (have("import")) save_png(s.x, "root", f.root + "/rename.png");
    s.key("Return");
    s.app.wait_until([&] { return fs::exists(f.root + "/docs/renamed.turo"); }, 10000);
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
    if (!usable() || !have("import") || !have("xmodmap"))
        GTEST_SKIP() << "lumenweave, Xvfb, xdotool, ImageMagick or xmodmap missing";
    Folders f("dialogs_x11_typed_text");
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    s.click(320, 240, 3);
    s.key("Down Down Down Down Down Down");
    // Typed text is switched on when the name field takes the focus: keys
    // that come before the dialog is there carry no text for letters that
    // have no key of their own here. So the typing waits for the dialog.
    s.key("Return");
    ASSERT_TRUE(s.text_input_on()) << s.app.out;
    // The letters get keys of their own first, as a keyboard layout gives
    // them. Otherwise xdotool binds each letter to a spare key for its
    // keystroke and binds the next one there at once, and an application
    // slowed down by load reads the key's letter after that: letters went
    // missing, or came twice.
    s.x.x(
        "xmodmap -e 'keycode any = Cyrillic_pe Cyrillic_PE' -e 'keycode any = Cyrillic_a Cyrillic_A' "
        "-e 'keycode any = Cyrillic_ka Cyrillic_KA' -e 'keycode any = Cyrillic_zhe Cyrillic_ZHE'");
    s.act("type --window " + s.win + " --delay 100 'папка_Ж ab'");
    if (have("import")) save_png(s.x, "root", f.root + "/typed.png");
    s.key("Return");
    std::string want = f.root + "/docs/папка_Ж ab";
    s.app.wait_until([&] { return fs::is_directory(want); }, 10000);
    std::string listed;
    for (auto& e : fs::directory_iterator(f.root + "/docs")) listed += e.path().filename().string() + "\n";
    EXPECT_TRUE(fs::is_directory(want)) << "folders made:\n" << listed << s.app.out;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// A folder of 5,000 programs: the file list's scrollbar (at the list's
// right edge, 160 PPI) dragged from its top to the window's bottom brings
// the list to its end; a click on a line then picks one of the last
// programs, which runs.
TEST(DialogsX11, LongFolderScrolledToItsEndByItsScrollbar) {
    if (!usable() || !have("import")) GTEST_SKIP() << "lumenweave, Xvfb, xdotool or ImageMagick missing";
    Folders f("dialogs_x11_long_folder");
    fs::create_directories(f.root + "/docs/big");
    for (int i = 0; i < 5000; i++) {
        char name[64];
        snprintf(name, sizeof(name), "docs/big/f%04d.turo", i);
        f.write(name, "printf(\"program " + std::to_string(i) + " ran\\n\")\n");
    }
    Session s;
    ASSERT_TRUE(s.open(f)) << s.x.why << s.app.out;
    // The thumb starts at the track's top: pressed there and dragged down,
    // once the scrollbar shows the long list (it showed the short one).
    int x = 640 - 5 - 2 - 19;
    s.key("Down");
    Picture before;
    ASSERT_TRUE(grab(s.x, s.win, &before));
    s.key("Return");  // into "big"
    ASSERT_TRUE(s.app.wait_until(
        [&] {
            Picture p;
            if (!grab(s.x, s.win, &p) || p.w != before.w || p.h != before.h) return false;
            for (int y = 0; y < p.h; y++)
                if (p.at(x, y) != before.at(x, y)) return true;
            return false;
        },
        20000))
        << "no scrollbar\n"
        << s.app.out;
    s.act("mousemove --window " + s.win + " " + std::to_string(x) + " 150 mousedown 1");
    for (int y = 200; y <= 600; y += 100)
        s.act("mousemove --window " + s.win + " " + std::to_string(x) + " " + std::to_string(y));
    s.act("mouseup 1");
    if (have("import")) save_png(s.x, "root", f.root + "/scrolled.png");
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

// The scale dialog in a 320 x 240 window under a window manager (openbox),
// opened as a user opens it: the program's preferences, "Interface",
// "Scale", and "Auto scale" switched off to show the sliders and the
// preview. OK and Cancel stay clear: nothing of the preview's light inch
// bar reaches their row (it ran on under them from their top edge, and the
// sample button was hidden under them). The picture goes to the sandbox
// for a look.
TEST(DialogsX11, ScaleDialogAt320x240KeepsItsButtonsClear) {
    if (!usable() || !have("openbox") || !have("import"))
        GTEST_SKIP() << "lumenweave, Xvfb, xdotool, openbox or ImageMagick missing";
    Folders f("dialogs_x11_scale_320");
    f.write("config/lweave_config.ini", "window_xsize 320\nwindow_ysize 240\n");
    std::string prog = f.write("prefs.turo", R"(prefs_dialog()
printf("preferences asked for\n")
while 1 {
  while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { breakall } }
  sleep(10)
}
)");
    Session s;
    s.window_manager = true;
    ASSERT_TRUE(s.open(f, prog)) << s.x.why << s.app.out;
    ASSERT_TRUE(s.app.wait_for("preferences asked for", 10000)) << s.app.out;
    const uint32_t selected = rgb(160, 160, 160), inch_bar = rgb(180, 180, 180), dialog = rgb(20, 20, 20);
    // The share of a section's line (Main at 45, Interface at 67) that
    // shows it selected.
    auto section = [&](int y) {
        Picture p;
        return grab(s.x, s.win, &p) ? p.share(selected, 4, y - 8, 100, 16) : 0.0;
    };
    ASSERT_TRUE(s.app.wait_until([&] { return section(45) > 0.5; }, 20000)) << "no preferences\n"
                                                                            << s.app.out;
    auto click = [&](int x, int y) {
        s.x.x("xdotool mousemove --window " + s.win + " " + std::to_string(x) + " " + std::to_string(y) +
              " click 1");
    };
    click(40, 67);
    ASSERT_TRUE(s.app.wait_until([&] { return section(67) > 0.5; }, 20000)) << "no Interface page";
    std::string before = s.picture();
    click(262, 49);  // "Scale"
    ASSERT_TRUE(s.changed_from(before, 20000)) << "no scale dialog";
    before = s.picture();
    click(160, 49);  // "Auto scale = ON"
    ASSERT_TRUE(s.changed_from(before, 20000)) << "the sliders did not show";
    std::string shot = f.root + "/scale_dialog_320x240.png";
    save_png(s.x, s.win, shot);
    Picture p;
    ASSERT_TRUE(grab(s.x, s.win, &p));
    ASSERT_EQ(p.w, 320);
    ASSERT_EQ(p.h, 240);
    // The top of the button row: up from the bottom inside OK, at its left
    // (where no preview reaches), to the dialog's own colour above it.
    int top = p.h - 8;
    while (top > p.h / 2 && p.at(30, top - 1) != dialog) top--;
    ASSERT_GT(top, p.h / 2) << "no button row: see " << shot;
    // The bar is a block of its colour (the buttons' text has a few pixels
    // of it too, in short runs). Laid out whole, it ends a spacing above the
    // buttons; reaching their row, it runs on under them (they are drawn
    // over it) and shows up to their top edge.
    int longest = 0;
    for (int y = top - 2; y < p.h; y++)
        for (int x = 0, run = 0; x < p.w; x++) {
            run = p.at(x, y) == inch_bar ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    EXPECT_LT(longest, 40) << "the preview reaches the buttons (their row from " << top << "): see " << shot;
    EXPECT_TRUE(s.escape_to_end()) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

}  // namespace
