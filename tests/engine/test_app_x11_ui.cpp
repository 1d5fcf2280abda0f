// The built application on a real X server (Xvfb), driven with xdotool and
// xclip as a user would: a script asks for a text, which is typed into the
// on-screen keyboard's text field, copied to the system clipboard and pasted
// back from it (Ctrl+C, and the keyboard's Edit popup); then the script
// prints the pointer events it receives: the right button, the wheel, and
// a double click told from two slow clicks. A script's Wi-Fi transfer dialog
// serves the documents until it is closed; with its port held by another
// program it says so and shows no address. Skipped when Xvfb, xdotool, xclip
// or curl is missing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

const char* const kScript = R"(printf("asking\n")
s = textinput_dialog("abc", "Name")
printf("text [%s]\n", s)
printf("events\n")
while 1 {
  while get_event() {
    t = EVT[EVT_TYPE]
    d = 0 if EVT[EVT_FLAGS] & EVT_FLAG_DOUBLECLICK { d = 1 }
    if t == EVT_MOUSEBUTTONDOWN { printf("down key %d double %d\n", EVT[EVT_KEY], d) }
    if t == EVT_MOUSEBUTTONUP { printf("up key %d\n", EVT[EVT_KEY]) }
    if t == EVT_QUIT { breakall }
  }
  sleep(10)
}
printf("bye\n")
)";

TEST(AppX11, TextFieldClipboardPopupAndPointer) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool") || !have("xclip")) GTEST_SKIP() << "Xvfb, xdotool or xclip missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("app_x11_ui");
    App app;
    ASSERT_TRUE(app.start(x, f, f.write("ui.turo", kScript)));
    ASSERT_TRUE(app.wait_for("asking\n", 30000)) << app.out;
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave'"));
    ASSERT_FALSE(win.empty());
    x.x("xdotool windowfocus --sync " + win + " 2>/dev/null");
    Geometry g = window_geometry(x, win);
    ASSERT_GT(g.w, 0);
    // Window-relative fractions to screen pixels (the keyboard fills the window).
    auto at = [&](double fx, double fy) {
        return std::to_string(g.x + (int)(fx * g.w)) + " " + std::to_string(g.y + (int)(fy * g.h));
    };
    auto key = [&](const std::string& k) { send_keys(x, win, k); };
    auto clipboard = [&] { return x.x("timeout 5 xclip -o -selection clipboard 2>/dev/null"); };
    auto set_clipboard = [&](const std::string& text) {
        x.x("printf '" + text + "' | xclip -i -selection clipboard >/dev/null 2>&1");
        return app.wait_until([&] { return clipboard() == text; }, 10000);
    };
    // The app takes input events in order: a step needs no pause after the
    // one before it, only after something that appears by itself.

    // The keyboard is up once Ctrl+C in its field copies "abc" (asked again
    // until then: a key before the field exists goes nowhere).
    ASSERT_TRUE(set_clipboard("-"));
    ASSERT_TRUE(app.wait_until(
        [&] {
            key("ctrl+c");
            return app.wait_until([&] { return clipboard() == "abc"; }, 1000);
        },
        30000))
        << app.out;

    // The field holds "abc" and has the focus: typing goes on at the end.
    key("End");
    x.x("xdotool type --window " + win + " --delay 40 'x1Y' 2>/dev/null");
    key("ctrl+c");
    EXPECT_TRUE(app.wait_until([&] { return clipboard() == "abcx1Y"; }, 20000)) << clipboard() << "\n"
                                                                                << app.out;

    // Another program's text comes in through the Edit popup ("..." key,
    // bottom left): the popup is there once the pixels where its "Paste"
    // will be have changed.
    ASSERT_TRUE(set_clipboard("Q7"));
    const std::string paste_at = at(0.05, 0.858);
    auto paste_area = [&] {
        int px = 0, py = 0;
        sscanf(paste_at.c_str(), "%d %d", &px, &py);
        Picture p;
        std::string area;
        if (!grab(x, "root", &p)) return area;
        for (int ay = py - 3; ay < py + 3; ay++)
            for (int ax = px - 12; ax < px + 12; ax++) area += std::to_string(p.at(ax, ay)) + " ";
        return area;
    };
    const std::string keyboard_there = paste_area();
    ASSERT_FALSE(keyboard_there.empty());
    x.x("xdotool mousemove " + at(0.04, 0.80) + " click 1");
    ASSERT_TRUE(app.wait_until([&] { return paste_area() != keyboard_there; }, 20000)) << app.out;
    save_png(x, "root", f.root + "/edit_popup.png");
    x.x("xdotool mousemove " + paste_at + " click 1");  // "Paste"
    // The popup sends its Ctrl+V once it has closed; a Return that came in
    // while it was open would be taken first and end the dialog without it.
    ASSERT_TRUE(app.wait_until([&] { return paste_area() == keyboard_there; }, 20000)) << app.out;
    key("Return");
    ASSERT_TRUE(app.wait_for("events\n", 20000)) << app.out;
    EXPECT_NE(app.out.find("text [abcx1YQ7]\n"), std::string::npos) << app.out;

    // Pointer events in the script's window, each step apart from the others.
    struct step {
        const char* what;
        const char* buttons;  // xdotool click arguments, run in turn
        const char* lines;    // what the script prints, in order
    } steps[] = {
        {"right button", "3", "down key 4 double 0\nup key 4\n"},
        {"wheel up and down", "4;5", "down key 8 double 0\ndown key 16 "},
        // The two clicks at once: a pause between them is xdotool's sleep,
        // which a loaded machine stretches past the double-click time.
        {"double click", "--repeat 2 --delay 0 1",
         "down key 1 double 0\nup key 1\ndown key 1 double 1\nup key 1\n"},
        {"two slow clicks", "--repeat 2 --delay 700 1",
         "down key 1 double 0\nup key 1\ndown key 1 double 0\nup key 1\n"},
    };
    x.x("xdotool mousemove " + at(0.5, 0.5));
    for (const step& s : steps) {
        app.wait_for("", 600);  // past the double-click time of the last step
        size_t from = app.out.size();
        std::string args = s.buttons;
        for (size_t p = 0; p != std::string::npos;) {
            size_t e = args.find(';', p);
            x.x("xdotool click " + args.substr(p, e == std::string::npos ? e : e - p));
            p = e == std::string::npos ? e : e + 1;
        }
        app.wait_for(s.lines, 3000);
        EXPECT_NE(app.since(from).find(s.lines), std::string::npos) << s.what << "\n" << app.since(from);
    }

    key("Escape");  // the script's quit event
    ASSERT_TRUE(app.wait_for("bye\n", 5000)) << app.out;
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

// A user's double click, with the UI thread held up between its two presses
// (as a loaded machine may hold it, here by a preloaded library): still one
// double click, as the X server's times of the presses say.
TEST(AppX11, DoubleClickTakenLateIsStillOne) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    const std::string preload = ktest::built_program("tests/libkestrel_slow_start_preload.so");
    if (access(preload.c_str(), R_OK) != 0) GTEST_SKIP() << "no preload library";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("app_x11_late_double_click");
    App app;
    // The preloaded library comes before the sanitizer's runtime.
    const char* asan = getenv("ASAN_OPTIONS");
    app.env = {{"LD_PRELOAD", preload},
               {"KTEST_UI_STALL_AFTER_PRESS_MS", "800"},
               {"ASAN_OPTIONS", std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") +
                                    "detect_leaks=0:verify_asan_link_order=0"}};
    const std::string script = std::string("printf(\"events\\n\")\n") + strstr(kScript, "while 1 {");
    ASSERT_TRUE(app.start(x, f, f.write("clicks.turo", script)));
    ASSERT_TRUE(app.wait_for("events\n", 30000)) << app.out;
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave'"));
    ASSERT_FALSE(win.empty());
    x.x("xdotool windowfocus --sync " + win + " 2>/dev/null");
    Geometry g = window_geometry(x, win);
    ASSERT_GT(g.w, 0);
    x.x("xdotool mousemove " + std::to_string(g.x + g.w / 2) + " " + std::to_string(g.y + g.h / 2) +
        " click --repeat 2 --delay 0 1");
    const std::string lines = "down key 1 double 0\nup key 1\ndown key 1 double 1\nup key 1\n";
    EXPECT_TRUE(app.wait_for(lines, 10000)) << app.out;
    send_keys(x, win, "Escape");  // the script's quit event
    ASSERT_TRUE(app.wait_for("bye\n", 10000)) << app.out;
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
}

}  // namespace

namespace {

using namespace x11app;

// A script that opens the Wi-Fi transfer dialog and waits for it.
const char* const kWifiScript = "printf(\"opening\\n\")\nwebserver_dialog()\nprintf(\"closed\\n\")\n";

// A socket listening on a port of its own on every address (the holder), or
// -1 when none could be had.
int held_port(int* holder) {
    *holder = -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(a);
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0 ||
        listen(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    *holder = fd;
    return ntohs(a.sin_port);
}

// A script opens the Wi-Fi transfer dialog: files are served until its Close
// button is chosen; then the script goes on and the port is closed.
TEST(AppX11, WifiDialogServesUntilClosed) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool") || !have("curl")) GTEST_SKIP() << "Xvfb, xdotool or curl missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("app_x11_wifi");
    std::ofstream(f.root + "/docs/hello.txt") << "hello from the documents";
    App app;
    // Any free port: the application names the one it took once it listens.
    app.env = {{"KESTREL_WEB_PORT", "0"}};
    ASSERT_TRUE(app.start(x, f, f.write("wifi.turo", kWifiScript)));
    ASSERT_TRUE(app.wait_for("opening\n", 30000)) << app.out;
    const std::string said = "Webserver: listening on port ";
    ASSERT_TRUE(app.wait_for(said, 30000)) << app.out;
    ASSERT_TRUE(
        app.wait_until([&] { return app.out.find('\n', app.out.find(said)) != std::string::npos; }, 30000));
    const int port = atoi(app.out.c_str() + app.out.find(said) + said.size());
    ASSERT_GT(port, 0) << app.out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave'"));
    ASSERT_FALSE(win.empty());
    Geometry g = window_geometry(x, win);
    EXPECT_EQ(run("curl -s -m 30 " + url + "hello.txt"), "hello from the documents") << app.out;
    EXPECT_NE(run("curl -s -m 5 " + url).find("<a href=\"hello.txt\">hello.txt</a>"), std::string::npos);
    save_png(x, "root", f.root + "/wifi_dialog.png");
    EXPECT_FALSE(app.wait_for("closed\n", 500)) << "the script waits for the dialog";
    // "Close", bottom left of the maximized dialog.
    x.x("xdotool mousemove " + std::to_string(g.x + g.w * 9 / 100) + " " +
        std::to_string(g.y + g.h * 95 / 100) + " click 1");
    ASSERT_TRUE(app.wait_for("closed\n", 10000)) << app.out;
    EXPECT_EQ(run("curl -s -o /dev/null -m 5 " + url + "hello.txt; echo $?"), "7\n") << "refused";
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

// The port held by another program (here the test; any holder does): the
// Wi-Fi dialog says so in English, naming the port, and shows no address,
// since no server answers at any. The address is drawn with a red tint, the
// status with a blue one.
TEST(AppX11, WifiDialogSaysItsPortIsTaken) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool") || !have("import"))
        GTEST_SKIP() << "Xvfb, xdotool or ImageMagick missing";
    int holder;
    int port = held_port(&holder);
    ASSERT_GT(port, 0);
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("app_x11_wifi_taken");
    App app;
    app.env = {{"KESTREL_WEB_PORT", std::to_string(port)}};
    ASSERT_TRUE(app.start(x, f, f.write("wifi.turo", kWifiScript)));
    ASSERT_TRUE(app.wait_for("ERROR: Couldn't bind listening socket", 30000)) << app.out;
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave'"));
    ASSERT_FALSE(win.empty());
    int reddish = -1, bluish = -1;
    auto look = [&] {
        Picture p;
        if (!grab(x, win, &p)) return false;
        reddish = bluish = 0;
        for (uint32_t c : p.px) {
            int r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
            reddish += r > g + 30 && r > b + 30;
            bluish += b > r + 30 && b > g + 30;
        }
        return bluish > 0 && reddish == 0;
    };
    // The dialog redraws every second: the error shows within one (the
    // address, while the server was starting, goes with it).
    bool shown = app.wait_until(look, 10000);
    save_png(x, "root", f.root + "/wifi_taken.png");
    EXPECT_TRUE(shown) << "status pixels " << bluish << ", address pixels " << reddish << ": see " << f.root
                       << "/wifi_taken.png" << (app.ended ? "\nThe application ended:\n" + app.out : "");
    send_keys(x, win, "Escape");
    ASSERT_TRUE(app.wait_for("closed\n", 10000)) << app.out;
    close(holder);
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << "signal " << WTERMSIG(app.status) << "\n" << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

}  // namespace
