// The application shell under the headless video driver: start, pause and
// resume handshakes, termination by window close, SIGTERM and the engine's
// own end, the exit code, files handed in, and the UI queue.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "base/kestrel_app_state.h"
#include "base/sprofile.h"
#include "tests/common/test_util.h"
#include "tests/shell/shell_fakes.h"

namespace {

const char* const k_profiles[] = {""};
const kestrel_app_info k_info = {"Shell test",
                                 "Shell Test",
                                 k_profiles,
                                 "3:/log.txt",
                                 320,
                                 240,
                                 0x4001,
                                 "x@y.invalid",
                                 kestrel_main,
                                 kestrel_set_paused,
                                 kestrel_set_sound_suspended};

struct ShellTest : ::testing::Test {
    std::vector<std::string> args{"lumenweave"};
    std::vector<char*> argv;

    void SetUp() override { fake::g.reset(); }

    void start() {
        argv.clear();
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(app_start((int)args.size(), argv.data(), &k_info), 0);
        ASSERT_TRUE(fake::pump_until([] { return fake::g.started.load() == 1; }));
        // The engine's loop opens the window: the window's own events
        // (shown) come before those the tests send.
        ASSERT_TRUE(fake::pump_until([] { return view_window_open(&g_kestrel_bridge) == 1; }));
        fake::pump_until([] { return false; }, 50);
    }

    // Runs the loop until the application ends; its exit code.
    int run_to_end(int timeout_ms = 20000) {
        bool ended = false;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end)
            if (app_step(10)) {
                ended = true;
                break;
            }
        EXPECT_TRUE(ended);
        return app_finish();
    }
};

TEST_F(ShellTest, WindowCloseEndsTheEngineWithItsCommandLine) {
    args = {"lumenweave", "-ncl", "-cfg", "maxfps=30"};
    testing::internal::CaptureStdout();
    start();
    EXPECT_TRUE(g_kestrel_bridge.initialized.load());
    EXPECT_EQ(fake::g.gl_current.load(), 1);
    EXPECT_GT(g_kestrel_bridge.screen_xsize.load(), 0);
    EXPECT_EQ(g_kestrel_bridge.screen_ppi.load(), 160);  // no high-DPI screen here
    EXPECT_GE(g_kestrel_bridge.screen_changes.load(), 1);
    EXPECT_EQ(g_kestrel_bridge.engine.bridge, &g_kestrel_bridge);
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestrel_init(): done"), std::string::npos) << out;
    EXPECT_NE(out.find("kestrel_deinit(): done"), std::string::npos) << out;
    EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
    EXPECT_EQ(fake::g.argv_seen, args);
    EXPECT_FALSE(g_kestrel_bridge.initialized.load());
    EXPECT_TRUE(g_kestrel_bridge.thread_finished.load());
    // The window went only after the engine thread's last window-system call.
    EXPECT_TRUE(g_kestrel_bridge.thread_exited.load());
}

TEST_F(ShellTest, SigtermIsAQuit) {
    start();
    kill(getpid(), SIGTERM);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_TRUE(g_kestrel_bridge.thread_finished.load());
}

TEST_F(ShellTest, EngineEndingByItselfGivesItsExitCode) {
    start();
    fake::g.end_with_code = 7;
    EXPECT_EQ(run_to_end(), 7);
    // A failed engine start wins over the exit code.
    fake::g.reset();
    fake::g.main_result = 1;
    start();
    fake::g.end_with_code = 3;
    EXPECT_EQ(run_to_end(), 1);
}

TEST_F(ShellTest, MinimizeAndRestoreRunTheHandshake) {
    testing::internal::CaptureStdout();
    start();
    fake::g.take();
    app_push_window_event(APP_WINDOW_MINIMIZED);
    ASSERT_TRUE(fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 1; }));
    // Paused: the engine sits in the hook and runs no loop iterations.
    int loops = fake::g.loops;
    fake::pump_until([] { return false; }, 300);
    EXPECT_EQ(fake::g.loops.load(), loops);
    // Hidden while minimized is the same pause, not a second one.
    app_push_window_event(APP_WINDOW_HIDDEN);
    app_push_window_event(APP_WINDOW_RESTORED);
    ASSERT_TRUE(fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 0 && fake::g.loops > 0; }));
    ASSERT_TRUE(fake::pump_until([&] { return fake::g.loops.load() > loops + 2; }));
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "paused");
    EXPECT_EQ(calls[0].type, 1);
    EXPECT_EQ(calls[1].kind, "paused");
    EXPECT_EQ(calls[1].type, 0);
    // The sound device is restarted on every resume.
    EXPECT_EQ(calls[2].kind, "suspended");
    EXPECT_EQ(calls[2].type, 0);
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t a = out.find("App pause"), b = out.find("Kestrel event loop stopped"), c = out.find("App resume"),
           d = out.find("Kestrel event loop started");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    EXPECT_EQ(out.find("timeout"), std::string::npos) << out;
}

TEST_F(ShellTest, LongSilenceDuringAPauseStopsTheSoundOnce) {
    start();
    std::atomic_ref<uint32_t> silent(g_kestrel_bridge.engine.sound.silent_frames);
    g_kestrel_bridge.engine.sound.sound_rate = 1;  // 240 s of silence = 240 frames
    auto suspends = [] { return fake::count(fake::g.snapshot(), "suspended", 1); };
    struct {
        uint32_t at_pause;
        std::vector<uint32_t> quiet;  // values that must not stop the sound
        uint32_t stop;                // the value that stops it
    } cases[] = {
        {1000, {1100, 1240}, 1241},
        // Sound during the pause reset the count below the value at the
        // pause: the silence counts from that reset.
        {1000, {100, 240}, 241},
    };
    for (auto& c : cases) {
        fake::g.take();
        silent.store(c.at_pause);
        app_push_window_event(APP_WINDOW_MINIMIZED);
        ASSERT_TRUE(fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 1; }));
        for (uint32_t q : c.quiet) {
            silent.store(q);
            fake::pump_until([] { return false; }, 450);  // two checks of the hook
            EXPECT_EQ(suspends(), 0) << q;
        }
        silent.store(c.stop);
        ASSERT_TRUE(fake::pump_until([&] { return suspends() == 1; }, 5000));
        silent.store(c.stop + 5000);
        fake::pump_until([] { return false; }, 450);
        EXPECT_EQ(suspends(), 1);  // once per pause
        app_push_window_event(APP_WINDOW_RESTORED);
        ASSERT_TRUE(fake::pump_until([] { return fake::count(fake::g.snapshot(), "suspended", 0) == 1; }));
    }
    g_kestrel_bridge.engine.sound.sound_rate = 0;
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
}

TEST_F(ShellTest, CloseWhilePausedEndsTheEngine) {
    start();
    app_push_window_event(APP_WINDOW_MINIMIZED);
    ASSERT_TRUE(fake::pump_until([] { return g_kestrel_bridge.pause_ack.load() == 1; }));
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(g_kestrel_bridge.pause_ack.load(), 0);
}

// wm_init clears the window manager's exit request; a close that came
// before it must still end the engine.
TEST_F(ShellTest, ExitRequestedBeforeTheWindowManagerStartIsKept) {
    fake::g.start_delay_ms = 300;
    args = {"lumenweave"};
    argv.clear();
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(app_start(1, argv.data(), &k_info), 0);
    ASSERT_TRUE(fake::pump_until([] { return fake::g.entered.load() == 1; }));
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    // A lost close would end only through the thread's time-out.
    EXPECT_FALSE(g_kestrel_bridge.thread_given_up.load());
    EXPECT_TRUE(g_kestrel_bridge.thread_finished.load());
    EXPECT_EQ(fake::g.started.load(), 1);
}

TEST_F(ShellTest, FilesFromTheCommandLineAreOpenedInPlace) {
    std::string doc = ktest::sandbox_path("song.corvid");
    std::string prog = ktest::sandbox_path("prog.turo");
    std::ofstream(doc) << "CRVD";
    std::ofstream(prog) << "print(1)";
    // The option values and the program name are not documents.
    args = {"lumenweave", "-cfg", doc, prog, doc, ktest::sandbox_path("missing.wav")};
    start();
    ASSERT_TRUE(
        fake::pump_until([] { return fake::count(fake::g.snapshot(), "send", WM_EVT_LOADSTATE) >= 1; }));
    kestrel_app_state* s = ios_app_state_get(&g_kestrel_bridge.engine, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->path), doc);
    EXPECT_EQ(s->flags, KESTREL_APP_STATE_IN_PLACE);
    EXPECT_EQ(ios_app_state_get(&g_kestrel_bridge.engine, 0), nullptr);
    kestrel_app_state_free(s);
    // Taken by the engine, released by it: the user's file stays.
    EXPECT_EQ(access(doc.c_str(), F_OK), 0);
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(fake::count(fake::g.snapshot(), "send", WM_EVT_LOADSTATE), 1);
}

TEST_F(ShellTest, SlotsKeepAFileAcrossARestartAndReplaceAnOlderOne) {
    std::string a = ktest::sandbox_path("a.wav"), b = ktest::sandbox_path("b.wav");
    std::ofstream(a) << "RIFF";
    std::ofstream(b) << "RIFF";
    // Handed in before the engine runs: both requests counted, the first
    // record released, the second kept through kestrel_init.
    ASSERT_EQ(ios_import_url(&g_kestrel_bridge, a.c_str(), KESTREL_APP_STATE_IN_PLACE), 0);
    ASSERT_EQ(ios_import_url(&g_kestrel_bridge, b.c_str(), KESTREL_APP_STATE_IN_PLACE), 0);
    EXPECT_EQ(ios_import_url(&g_kestrel_bridge, ktest::sandbox_path("none").c_str(), 2), -1);
    // An engine-owned record is only marked done when it is replaced.
    g_kestrel_bridge.engine.bridge = &g_kestrel_bridge;
    kestrel_app_state* mine = kestrel_app_state_new_file(a.c_str(), KESTREL_APP_STATE_ENGINE);
    ios_app_state_set(&g_kestrel_bridge.engine, 1, mine);
    start();
    EXPECT_TRUE(kestrel_app_state_is_done(mine));  // kestrel_init released state_out
    free(mine->path);
    free(mine);
    ASSERT_TRUE(
        fake::pump_until([] { return fake::count(fake::g.snapshot(), "send", WM_EVT_LOADSTATE) >= 1; }));
    kestrel_app_state* s = ios_app_state_get(&g_kestrel_bridge.engine, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s->path), b);
    kestrel_app_state_free(s);
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    EXPECT_EQ(fake::count(fake::g.snapshot(), "send", WM_EVT_LOADSTATE), 1);
}

TEST_F(ShellTest, SyncCallsRunOnTheUiThreadAndNeverAfterATimeout) {
    start();
    std::atomic<int> ran{0}, on_ui{0};
    struct ctx {
        std::atomic<int>* ran;
        std::atomic<int>* on_ui;
    } c{&ran, &on_ui};
    auto fn = [](void* p) {
        ctx* c = (ctx*)p;
        c->on_ui->store(ui_is_ui_thread());
        c->ran->fetch_add(1);
    };
    std::atomic<int> result{-5};
    std::thread t([&] { result = ui_call_sync(fn, &c, 5000); });
    ASSERT_TRUE(fake::pump_until([&] { return result.load() != -5; }));
    t.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(on_ui.load(), 1);
    // Nobody serves the UI: the call times out and is dropped.
    std::thread t2([&] { result = ui_call_sync(fn, &c, 100); });
    t2.join();
    EXPECT_EQ(result.load(), -1);
    fake::pump_until([] { return false; }, 100);
    EXPECT_EQ(ran.load(), 1);
    // Without a limit it waits out a UI that serves nobody for a while
    // (a loaded machine), and runs once the UI gets to it.
    result = -5;
    std::thread t3([&] { result = ui_call_sync(fn, &c, -1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(result.load(), -5) << "gave up";
    ASSERT_TRUE(fake::pump_until([&] { return result.load() != -5; }));
    t3.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(ran.load(), 2);
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
}

// Typed text switched from the engine's thread is on once the call returns:
// the engine draws the text field after it, and a key pressed on seeing the
// field had no text while the switch still waited in the UI's queue.
TEST_F(ShellTest, TypedTextIsSwitchedBeforeTheCallerGoesOn) {
    start();
    for (int on : {1, 0}) {
        std::atomic<int> returned{0};
        std::thread t([&] {
            window_text_input(on);
            returned = 1;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(returned.load(), 0) << "went on before the UI switched";
        ASSERT_TRUE(fake::pump_until([&] { return returned.load() == 1; }));
        t.join();
    }
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
}

// The system language: the first non-empty of LANGUAGE (its first entry),
// LC_ALL, LC_MESSAGES, LANG, cut to 63 bytes, taken only while empty.
TEST_F(ShellTest, SystemLanguageFromTheEnvironment) {
    std::string long_lang(100, 'r');
    struct {
        const char *language, *lc_all, *lang;
        std::string want;
    } cases[] = {
        {"ru_RU:en_US", "de_DE.UTF-8", "fr_FR", "ru_RU"},
        {"", "de_DE.UTF-8", "fr_FR", "de_DE.UTF-8"},
        {":en", nullptr, "fr_FR", "fr_FR"},
        {long_lang.c_str(), nullptr, nullptr, long_lang.substr(0, 63)},
    };
    const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::string saved[4];
    bool had[4];
    for (int i = 0; i < 4; i++) {
        const char* v = getenv(vars[i]);
        had[i] = v != nullptr;
        saved[i] = v ? v : "";
    }
    auto set = [](const char* name, const char* value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    };
    for (auto& c : cases) {
        set("LANGUAGE", c.language);
        set("LC_ALL", c.lc_all);
        unsetenv("LC_MESSAGES");
        set("LANG", c.lang);
        kestrel_system_lang[0] = 0;
        start();
        EXPECT_EQ(std::string(kestrel_system_lang), c.want);
        app_push_window_event(APP_WINDOW_CLOSE);
        EXPECT_EQ(run_to_end(), 0);
    }
    // A language already known stays.
    set("LANG", "fr_FR");
    start();
    EXPECT_EQ(std::string(kestrel_system_lang), long_lang.substr(0, 63));
    app_push_window_event(APP_WINDOW_CLOSE);
    EXPECT_EQ(run_to_end(), 0);
    for (int i = 0; i < 4; i++) set(vars[i], had[i] ? saved[i].c_str() : nullptr);
}

TEST(ShellHook, AWindowManagerOfItsOwnIsLeftAlone) {
    fake::g.reset();
    static window_manager own;  // not inside the bridge's engine
    g_kestrel_bridge.engine.bridge = &g_kestrel_bridge;
    g_kestrel_bridge.pause_request = 1;  // would block in the hook
    const wm_gl_platform* t = kestrel_bridge_wm_platform();
    t->loop_hook(&own);
    t->loop_hook(nullptr);
    wm_gl_geometry geom;
    EXPECT_EQ(t->geometry(&own, &geom), -1);
    EXPECT_EQ(t->framebuffer(&own), 0u);
    g_kestrel_bridge.pause_request = 0;
    EXPECT_TRUE(fake::g.take().empty());
}

TEST(ShellMarker, ResolutionMarkerText) {
    struct {
        const char* text;
        int low;
    } cases[] = {{"low", 1}, {"low\n", 1}, {"high", 0}, {"low high", 0}, {"", 0}, {nullptr, 0}, {"LOW", 0}};
    for (auto& c : cases) EXPECT_EQ(view_marker_says_low(c.text), c.low) << (c.text ? c.text : "(null)");
}

}  // namespace
