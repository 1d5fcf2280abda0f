// The shell on a real X server (Xvfb): keys, a click and a drag sent with
// xdotool reach the window manager as the expected events; unmapping and
// mapping the window pause and resume the engine; xclip exchanges
// clipboard text both ways. Skipped when Xvfb, xdotool or xclip is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include "base/sservices.h"
#include "shell/view_input.h"
#include "tests/common/test_util.h"
#include "tests/engine/x11_app.h"
#include "tests/shell/shell_fakes.h"

namespace {

const char* const k_profiles[] = {""};
const kestrel_app_info k_info = {"X11 input test",
                                 "X11 Input Test",
                                 k_profiles,
                                 "3:/log.txt",
                                 160,
                                 120,
                                 0x4001,
                                 "",
                                 kestrel_main,
                                 kestrel_set_paused,
                                 kestrel_set_sound_suspended};

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Output of a command run while this thread keeps serving the UI (the X
// selection owner must answer while xclip waits).
std::string run_pumping(const std::string& cmd, int* status = nullptr) {
    std::string out;
    std::atomic<int> done{0};
    int st = -1;
    std::thread t([&] {
        if (FILE* p = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
            st = pclose(p);
        }
        done = 1;
    });
    fake::pump_until([&] { return done.load() == 1; }, 20000);
    t.join();
    if (status) *status = st;
    return out;
}

// One X server for all tests of the executable.
pid_t g_xvfb = -1;

void stop_xvfb() {
    if (g_xvfb > 0) {
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
        g_xvfb = -1;
    }
}

// Servers started at the same moment by parallel tests can race for one
// display number, and the loser may report a display it does not serve:
// a server counts as started once a client has connected to it.
bool start_xvfb_once() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_t xvfb = fork();
    if (xvfb == 0) {
        close(fds[0]);
        char fd[16];
        snprintf(fd, sizeof(fd), "%d", fds[1]);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // No reset when the last client leaves: a client connecting during
        // the reset (the application right after a probe) is refused.
        execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
               nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string number = x11app::read_display_number(fds[0]);
    close(fds[0]);
    std::string display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
    // It must be our server that answers there; a loaded machine may need
    // seconds for it.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!number.empty() && std::chrono::steady_clock::now() < end) {
        if (waitpid(xvfb, nullptr, WNOHANG) != 0) return false;  // it lost the display and left
        pid_t owner = x11app::display_server_pid(display);
        if (owner > 0 && owner != xvfb) break;
        if (owner == xvfb && system("xdotool getdisplaygeometry >/dev/null 2>&1") == 0 &&
            x11app::display_server_pid(display) == xvfb && waitpid(xvfb, nullptr, WNOHANG) == 0) {
            g_xvfb = xvfb;
            return true;
        }
        usleep(50000);
    }
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    return false;
}

bool start_xvfb() {
    if (g_xvfb > 0) return true;
    for (int attempt = 0; attempt < 5; attempt++) {
        if (start_xvfb_once()) {
            atexit(stop_xvfb);
            return true;
        }
    }
    return false;
}

struct X11Test : ::testing::Test {
    std::string window;
    bool running = false;

    void SetUp() override {
        if (!have("Xvfb") || !have("xdotool") || !have("xclip"))
            GTEST_SKIP() << "Xvfb, xdotool or xclip missing";
        ASSERT_TRUE(start_xvfb()) << "Xvfb did not start";
        setenv("SDL_VIDEODRIVER", "x11", 1);
        fake::g.reset();
        char name[] = "lumenweave";
        char* argv[] = {name, nullptr};
        ASSERT_EQ(app_start(1, argv, &k_info), 0);
        running = true;
        ASSERT_TRUE(fake::pump_until([] { return fake::g.started.load() == 1; }));
        window = run_pumping("xdotool search --sync --name '^X11 input test$' | head -1");
        window = window.substr(0, window.find('\n'));
        ASSERT_FALSE(window.empty());
        run_pumping("xdotool windowfocus --sync " + window);
        fake::pump_until([] { return false; }, 200);
        fake::g.take();
    }

    void TearDown() override {
        if (running) {
            app_push_window_event(APP_WINDOW_CLOSE);
            fake::pump_until([] { return app_step(10) == 1; }, 20000);
            app_finish();
        }
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
    }

    // Sends an xdotool command, then serves the UI until count calls of
    // the kind arrived (or a few seconds passed); the calls.
    std::vector<fake::call> send(const std::string& args, const char* kind, int count) {
        run_pumping("xdotool " + args);
        fake::pump_until([&] { return fake::count(fake::g.snapshot(), kind) >= count; }, 5000);
        fake::pump_until([] { return false; }, 100);
        std::vector<fake::call> calls = fake::g.take();
        std::vector<fake::call> r;
        for (auto& c : calls)
            if (c.kind == kind) r.push_back(c);
        return r;
    }
};

TEST_F(X11Test, KeysReachTheWindowManager) {
    std::vector<fake::call> keys = send("key --clearmodifiers a", "push", 2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].type, WM_EVT_BUTTONDOWN);
    EXPECT_EQ(keys[0].key, 'a');
    EXPECT_EQ(keys[0].scancode, 4);
    EXPECT_EQ(keys[0].flags, EVT_FLAG_AUTOREPEAT);
    EXPECT_EQ(keys[1].type, WM_EVT_BUTTONUP);

    keys = send("key --clearmodifiers shift+Left", "push", 4);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0].key, KEY_SHIFT);
    EXPECT_EQ(keys[0].flags, EVT_FLAG_AUTOREPEAT);
    EXPECT_EQ(keys[1].key, KEY_LEFT);
    EXPECT_EQ(keys[1].flags, EVT_FLAG_AUTOREPEAT | EVT_FLAG_SHIFT);
    // Both released, in the order xdotool chose; Shift by its key, whatever
    // modifier bits its release event carries.
    EXPECT_EQ(keys[2].type, WM_EVT_BUTTONUP);
    EXPECT_EQ(keys[3].type, WM_EVT_BUTTONUP);
    EXPECT_EQ(std::set<int>({keys[2].key, keys[3].key}), std::set<int>({KEY_LEFT, KEY_SHIFT}));
    keys = send("key --clearmodifiers b", "push", 2);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].flags, EVT_FLAG_AUTOREPEAT);
}

TEST_F(X11Test, ClickAndDragAreTouchOne) {
    std::vector<fake::call> t = send("mousemove --window " + window + " 10 20 click 1", "touch", 2);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].type, 0);
    EXPECT_EQ(t[0].x, 10);
    EXPECT_EQ(t[0].y, 20);
    EXPECT_EQ(t[0].touch, VIEW_MOUSE_TOUCH);
    EXPECT_EQ(t[1].type, 2);

    t = send("mousemove --window " + window + " 30 40 mousedown 1 mousemove --window " + window +
                 " 80 90 mouseup 1",
             "touch", 3);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t.front().type, 0);
    EXPECT_EQ(t.front().x, 30);
    EXPECT_EQ(t.front().y, 40);
    EXPECT_EQ(t[t.size() - 2].type, 1);
    EXPECT_EQ(t[t.size() - 2].x, 80);
    EXPECT_EQ(t[t.size() - 2].y, 90);
    EXPECT_EQ(t.back().type, 2);
    // A right click is no touch: only the left click after it arrives.
    t = send("click 3 click 1", "touch", 2);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].type, 0);
    EXPECT_EQ(t[1].type, 2);
}

TEST_F(X11Test, UnmapAndMapPauseAndResume) {
    testing::internal::CaptureStdout();
    run_pumping("xdotool windowunmap --sync " + window);
    bool paused = fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 1; }, 30000);
    run_pumping("xdotool windowmap --sync " + window);
    bool resumed = fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 0; }, 30000);
    // The resume is logged after the acknowledgement: two more turns of the
    // engine's loop show that the hook is behind it.
    int loops = fake::g.loops.load();
    fake::pump_until([&] { return fake::g.loops.load() > loops + 1; }, 30000);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(paused);
    ASSERT_TRUE(resumed);
    // The handshake's log lines, in order.
    size_t at = 0;
    for (const char* line :
         {"App pause\n", "Kestrel event loop stopped\n", "App resume\n", "Kestrel event loop started\n"}) {
        size_t next = out.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << " in\n" << out;
        at = next;
    }
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(fake::count(calls, "paused", 1), 1);
    ASSERT_EQ(fake::count(calls, "paused", 0), 1);
}

TEST_F(X11Test, ResizeReachesTheBridge) {
    int changes = g_kestrel_bridge.screen_changes;
    testing::internal::CaptureStdout();
    run_pumping("xdotool windowsize --sync " + window + " 400 300");
    bool resized = fake::pump_until([] { return g_kestrel_bridge.screen_xsize.load() == 400; }, 5000);
    fake::pump_until([] { return false; }, 200);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(resized);
    EXPECT_NE(out.find("layoutSubviews() OK: 400x300"), std::string::npos) << out;
    EXPECT_EQ(g_kestrel_bridge.screen_ysize.load(), 300);
    EXPECT_EQ(g_kestrel_bridge.safe_xsize.load(), 400);
    EXPECT_EQ(g_kestrel_bridge.safe_ysize.load(), 300);
    EXPECT_GT(g_kestrel_bridge.screen_changes.load(), changes);
    int w = 0, h = 0;
    EXPECT_EQ(view_get_drawable_size(&g_kestrel_bridge.engine, &w, &h), 0);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 300);
}

TEST_F(X11Test, ClipboardTextBothWays) {
    std::string text = "from the engine \xe2\x9c\x93";
    std::ofstream(ktest::sandbox_path("docs") + "/clip.txt") << text;
    int r = -9;
    ASSERT_TRUE(fake::run_on_engine(
        [&](kestrel_engine* e) { r = kestrel_clipboard_copy_file(e, "1:/clip.txt", 0); }));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(run_pumping("xclip -o -selection clipboard"), text);

    // xclip stays behind as the selection's owner: its output must not keep
    // our pipe open.
    std::string back = "from xclip; $(not run)";
    run_pumping("printf '%s' '" + back + "' | xclip -i -selection clipboard >/dev/null 2>&1");
    // xclip takes the selection in its background process, maybe after
    // the foreground one returned: wait until it owns it.
    for (int i = 0; i < 100 && run_pumping("xclip -o -selection clipboard") != back; i++)
        fake::pump_until([] { return false; }, 50);
    std::string pasted;
    ASSERT_TRUE(fake::run_on_engine([&](kestrel_engine* e) {
        if (char* p = kestrel_clipboard_paste(e, 0)) {
            std::ifstream f(p);
            std::getline(f, pasted, '\0');
            smem_free(p);
        }
    }));
    EXPECT_EQ(pasted, back);
}

}  // namespace
