// The keyboard in the built application on a real X server (Xvfb) under a
// window manager (openbox), as a user types: the server has the US and the
// Russian layouts, switched with Alt+Shift, and keys are pressed by keycode
// (tests/engine/x11_keys.py), so the layout group in effect decides what
// they type. The same physical keys give a program the same key codes in
// both layouts; in a text field the Russian layout types Cyrillic letters
// while Ctrl+C and Ctrl+V copy and paste; the text input dialog takes keys
// at once, also when it opens empty. Ctrl + a letter acts once in every
// layout (no Russian or Greek letter typed beside it); AltGr types, with
// Ctrl beside it too, and Ctrl+Alt acts as Ctrl where it types nothing.
// Skipped when Xvfb, xdotool, openbox, setxkbmap or xclip is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

bool usable() {
    return have("Xvfb") && have("xdotool") && have("openbox") && have("setxkbmap") && have("xprop") &&
           have("/usr/bin/python3");
}

// The server with openbox and both layouts, the first one (US) in effect.
bool desktop(Session& s) {
    return s.x.start() && s.wm.start(s.x) && set_layouts(s.x, "us,ru");
}

int group(const Xvfb& x) {
    std::string g = x.x("/usr/bin/python3 " + ktest::source_dir() + "/tests/engine/x11_keys.py --group");
    return g.empty() ? -1 : atoi(g.c_str());
}

std::string clipboard(const Xvfb& x) {
    return x.x("timeout 5 xclip -o -selection clipboard 2>/dev/null");
}

// The application on the desktop with a program; its window found and
// given the focus by the window manager (keys go to the focused window).
bool start(Session& s, const Folders& f, const std::string& program, const std::string& first_line_out) {
    if (!s.app.start(s.x, f, program) || !s.app.wait_for(first_line_out, 30000)) return false;
    s.win = first_line(s.x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
    if (s.win.empty()) return false;
    long id = atol(s.win.c_str());
    return s.app.wait_until(
        [&] {
            std::vector<long> active = xprop_numbers(s.x, "-root", "_NET_ACTIVE_WINDOW");
            return !active.empty() && active[0] == id;
        },
        20000);
}

const char* const kKeyCodes = R"(printf("keys\n")
while 1 {
  while get_event() {
    t = EVT[EVT_TYPE]
    if t == EVT_BUTTONDOWN { printf("key %d\n", EVT[EVT_KEY]) }
    if t == EVT_QUIT { breakall }
  }
  sleep(10)
}
)";

// The letter keys' codes the program printed after position from (the
// modifiers of the layout switch left out).
std::vector<int> letters(const App& app, size_t from) {
    std::vector<int> codes;
    std::string out = app.since(from);
    for (size_t p = out.find("key "); p != std::string::npos; p = out.find("key ", p + 4)) {
        int k = atoi(out.c_str() + p + 4);
        if (k < 156 || k > 161) codes.push_back(k);
    }
    return codes;
}

// W, A, S and D, pressed in one layout and again after Alt+Shift in the
// other, give 119 97 115 100 both times, whichever layout was in effect
// when the application started (its keys came as 188 166 184 169 when it
// started under the Russian one).
TEST(KeyboardX11, SamePhysicalKeysGiveTheSameCodesInBothLayouts) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable()) GTEST_SKIP() << "Xvfb, xdotool, openbox, setxkbmap, xprop or python3 missing";
    const std::vector<int> wasd = {119, 97, 115, 100};
    for (int first : {0, 1}) {
        SCOPED_TRACE(first ? "started under the Russian layout" : "started under the US layout");
        Folders f("keyboard_x11_codes_" + std::to_string(first));
        Session s;
        ASSERT_TRUE(desktop(s)) << s.x.why;
        if (first == 1) {
            ASSERT_TRUE(press(s.x, "alt+shift"));
        }
        ASSERT_EQ(group(s.x), first);
        ASSERT_TRUE(start(s, f, f.write("keys.turo", kKeyCodes), "keys\n")) << s.app.out;
        for (int g : {first, 1 - first}) {
            if (g != first) {
                ASSERT_TRUE(press(s.x, "alt+shift"));
            }
            ASSERT_EQ(group(s.x), g);
            size_t from = s.app.out.size();
            ASSERT_TRUE(press(s.x, "w a s d"));
            s.app.wait_until([&] { return letters(s.app, from).size() >= 4; }, 10000);
            EXPECT_EQ(letters(s.app, from), wasd) << (g ? "Russian" : "US") << " layout\n"
                                                  << s.app.since(from);
        }
        press(s.x, "Escape");
        ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
    }
}

// Under the Russian layout (in effect since before the start) the text
// dialog's field types Cyrillic letters from the keys H and I, Ctrl+C copies
// the field to the system clipboard and Ctrl+V pastes it back (they typed
// nothing and the clipboard kept what it had).
TEST(KeyboardX11, CopyAndPasteInATextFieldUnderTheRussianLayout) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable() || !have("xclip"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox, setxkbmap, xprop or xclip missing";
    Folders f("keyboard_x11_clipboard");
    Session s;
    ASSERT_TRUE(desktop(s)) << s.x.why;
    ASSERT_TRUE(press(s.x, "alt+shift"));
    ASSERT_EQ(group(s.x), 1);
    std::string prog = f.write("ask.turo",
                               "printf(\"asking\\n\")\ns = textinput_dialog(\"abc\", \"Name\")\n"
                               "printf(\"text [%s]\\n\", s)\n");
    ASSERT_TRUE(start(s, f, prog, "asking\n")) << s.app.out;
    s.x.x("printf 'ZZ' | xclip -i -selection clipboard >/dev/null 2>&1");
    ASSERT_TRUE(s.app.wait_until([&] { return clipboard(s.x) == "ZZ"; }, 10000));
    // The dialog is up once Ctrl+C copies its text (asked again until then).
    ASSERT_TRUE(s.app.wait_until(
        [&] {
            press(s.x, "ctrl+c");
            return s.app.wait_until([&] { return clipboard(s.x) == "abc"; }, 1000);
        },
        30000))
        << "clipboard: " << clipboard(s.x) << "\n"
        << s.app.out;
    ASSERT_TRUE(press(s.x, "End h i ctrl+c"));
    EXPECT_TRUE(s.app.wait_until([&] { return clipboard(s.x) == "abcрш"; }, 10000)) << clipboard(s.x);
    ASSERT_TRUE(press(s.x, "ctrl+v Return"));
    ASSERT_TRUE(s.app.wait_for("text [", 10000)) << s.app.out;
    ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
    EXPECT_NE(s.app.out.find("text [abcршabcрш]\n"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

// Text dialogs, one after the other, each with its initial text; the
// program prints what each gave ("none" for nothing).
std::string asking_program(const std::vector<std::string>& initial) {
    std::string p = "printf(\"asking\\n\")\n";
    for (size_t i = 0; i < initial.size(); i++) {
        std::string n = std::to_string(i + 1);
        p += "s = textinput_dialog(\"" + initial[i] + "\", \"Field " + n + "\")\n";
        p += "if s == -1 { printf(\"field " + n + " none\\n\") } else { printf(\"field " + n +
             " [%s]\\n\", s) }\n";
    }
    return p;
}

// The server with openbox and the layouts (the first in effect) and the
// application with a program of text dialogs; the clipboard holds "ZZ".
bool start_asking(Session& s, const Folders& f, const std::string& layouts,
                  const std::vector<std::string>& initial) {
    if (!s.x.start() || !s.wm.start(s.x) || !set_layouts(s.x, layouts)) return false;
    s.x.x("printf 'ZZ' | xclip -i -selection clipboard >/dev/null 2>&1");
    if (!s.app.wait_until([&] { return clipboard(s.x) == "ZZ"; }, 10000)) return false;
    return start(s, f, f.write("ask.turo", asking_program(initial)), "asking\n");
}

// In the next dialog once its field takes typed text: the chords, then
// Return; what the program printed for the field ("" when nothing came).
std::string answer(Session& s, int field, const std::string& chords) {
    std::string head = "field " + std::to_string(field) + " ";
    if (!s.text_input_on() || !press(s.x, chords) || !press(s.x, "Return") ||
        !s.app.wait_until([&] { return s.app.out.find(head) != std::string::npos; }, 10000))
        return "";
    size_t at = s.app.out.find(head) + head.size();
    return s.app.out.substr(at, s.app.out.find('\n', at) - at);
}

// Ctrl + the physical X, V and C keys, each in an empty text dialog of its
// own (the clipboard holds "ZZ"), then Ctrl+C and Ctrl+V in one holding
// "abc": Russian and Greek leave each field as the US layout does. With
// Ctrl held the window system types the Russian or Greek letter of the key
// (it turns only Latin letters into control characters), and the key also
// acted: [xч] [ZZм] [с] and "сabcмabc" under Russian. The US and Russian
// layouts together, the Russian one in effect, too.
TEST(KeyboardX11, CtrlLetterActsOnceInEveryLayout) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable() || !have("xclip"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox, setxkbmap, xprop or xclip missing";
    for (const char* layouts : {"us", "ru", "gr", "us,ru"}) {
        SCOPED_TRACE(layouts);
        Folders f(std::string("keyboard_x11_ctrl_") + layouts);
        Session s;
        ASSERT_TRUE(start_asking(s, f, layouts, {"", "", "", "abc"})) << s.x.why << s.app.out;
        if (std::string(layouts) == "us,ru") {
            ASSERT_TRUE(press(s.x, "alt+shift"));
            ASSERT_EQ(group(s.x), 1);
        }
        EXPECT_EQ(answer(s, 1, "ctrl+x"), "[x]") << s.app.out;
        EXPECT_EQ(answer(s, 2, "ctrl+v"), "[ZZ]") << s.app.out;
        EXPECT_EQ(answer(s, 3, "ctrl+c"), "none") << s.app.out;
        // The copy is the clipboard's before the paste asks for it.
        ASSERT_TRUE(s.text_input_on()) << s.app.out;
        ASSERT_TRUE(press(s.x, "ctrl+c"));
        EXPECT_TRUE(s.app.wait_until([&] { return clipboard(s.x) == "abc"; }, 10000)) << clipboard(s.x);
        EXPECT_EQ(answer(s, 4, "ctrl+v"), "[abcabc]") << s.app.out;
        ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
    }
}

// Ctrl+Alt + a key types what the window system types for it and is
// Ctrl + the key where it types nothing. Under US (and with Polish's left
// Alt) Ctrl+Alt+C copies the field, Ctrl+Alt+X types x and Ctrl+Alt+V
// pastes; before, each did nothing (the key waited for text that never
// came). Polish AltGr types its third level ("ą" from A), also with Ctrl
// held beside it as AltGr comes from some keyboards and remote desktops;
// before the text came, the key typed its own "a" too ("aą").
TEST(KeyboardX11, CtrlAltTypesWhatTheLayoutTypesElseActsAsCtrl) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable() || !have("xclip"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox, setxkbmap, xprop or xclip missing";
    struct {
        const char* layout;
        const char* chords;  // in an empty field, the clipboard holding "abc"
        const char* typed;
    } cases[] = {
        {"us", "ctrl+alt+z ctrl+alt+v", "[zabc]"},
        {"pl", "altgr+a shift+altgr+a ctrl+altgr+z ctrl+alt+x ctrl+alt+v", "[ąĄżxabc]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Folders f(std::string("keyboard_x11_ctrl_alt_") + c.layout);
        Session s;
        ASSERT_TRUE(start_asking(s, f, c.layout, {"abc", ""})) << s.x.why << s.app.out;
        ASSERT_TRUE(s.text_input_on()) << s.app.out;
        ASSERT_TRUE(press(s.x, "ctrl+alt+c"));
        EXPECT_TRUE(s.app.wait_until([&] { return clipboard(s.x) == "abc"; }, 10000)) << clipboard(s.x);
        EXPECT_EQ(answer(s, 1, "End ctrl+alt+x ctrl+alt+v"), "[abcxabc]") << s.app.out;
        EXPECT_EQ(answer(s, 2, c.chords), c.typed) << s.app.out;
        ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
        EXPECT_TRUE(s.clean_end()) << s.app.out;
    }
}

// The text input dialog opened empty takes keys at once: "Hi" and Enter
// give the program "Hi"; the next one, empty too, ends with Escape and
// gives nothing. No key is preceded by a tap on the field (before, the
// empty field had no focus and no key could end the dialog).
TEST(KeyboardX11, EmptyTextDialogTakesKeysAtOnce) {
    KTEST_NEED_BUILT(app_binary());
    if (!usable() || !have("import"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox, setxkbmap, xprop or ImageMagick missing";
    Folders f("keyboard_x11_empty_dialog");
    Session s;
    ASSERT_TRUE(desktop(s)) << s.x.why;
    std::string prog = f.write("ask.turo", R"(printf("asking\n")
s = textinput_dialog()
printf("first [%s]\n", s)
s = textinput_dialog("", "Again")
if s == -1 { printf("second: nothing\n") } else { printf("second [%s]\n", s) }
)");
    ASSERT_TRUE(start(s, f, prog, "asking\n")) << s.app.out;
    // The keyboard is up once its "x" (reddish) and "OK" (greenish) keys show.
    auto keyboard_shown = [&] {
        Picture p;
        if (!grab(s.x, s.win, &p)) return false;
        int reddish = 0, greenish = 0;
        for (uint32_t c : p.px) {
            int r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
            reddish += r > g + 20 && r > b + 20;
            greenish += g > r + 20 && g > b + 20;
        }
        return reddish > 50 && greenish > 50;
    };
    ASSERT_TRUE(s.app.wait_until(keyboard_shown, 20000)) << s.app.out;
    ASSERT_TRUE(press(s.x, "shift+h i Return"));
    ASSERT_TRUE(s.app.wait_for("first [", 10000)) << s.app.out;
    EXPECT_NE(s.app.out.find("first [Hi]\n"), std::string::npos) << s.app.out;
    // Escape until the second dialog takes one: one that comes before it is
    // up goes to the program's window, which does not read it.
    EXPECT_TRUE(s.app.wait_until(
        [&] {
            press(s.x, "Escape");
            return s.app.wait_for("second", 1000);
        },
        20000))
        << s.app.out;
    ASSERT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
    EXPECT_NE(s.app.out.find("second: nothing\n"), std::string::npos) << s.app.out;
    EXPECT_TRUE(s.clean_end()) << s.app.out;
}

}  // namespace
