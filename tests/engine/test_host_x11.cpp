// The built application on a real X server (Xvfb): a script with a syntax
// error shows the load-error dialog, which holds the process until its
// button is chosen (Enter, sent with xdotool); then the application ends with
// a failure and a clean shut-down. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

TEST(HostX11, SyntaxErrorShowsTheDialogAndItsButtonEndsTheApplication) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    Folders f("host_x11");
    std::string root = f.root;
    std::string bad = f.write("bad.turo", "a = 1\nb = (2 +\n");
    App app;
    ASSERT_TRUE(app.start(x, f, bad));
    ASSERT_TRUE(app.wait_for("ERROR (line 3) in " + bad + ": ", 30000)) << app.out;
    std::string env = "DISPLAY=" + x.display + " ";
    std::string win = run(env + "timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1");
    win = win.substr(0, win.find('\n'));
    ASSERT_FALSE(win.empty());
    run(env + "xdotool windowfocus --sync " + win + " 2>/dev/null");
    // A picture of the screen with the dialog, for a look by eye.
    if (have("import")) save_png(x, "root", root + "/screen.png");
    // The dialog holds the application: it answers the input mark, so it
    // has handled what came before, and is still running.
    ASSERT_TRUE(input_handled(x, app, win)) << app.out;
    // Enter chooses the dialog's only button, "Close" (sent again while the
    // application answers: it may come before the dialog takes keys).
    for (int i = 0; i < 20 && !app.ended; i++) {
        send_keys(x, win, "Return");
        input_handled(x, app, win);
    }
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 1) << app.out;
    EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

// The preferences' restart in the same process: "Clear settings" (clicked
// with xdotool), "Yes" with Enter; the engine starts again, the program runs
// a second time in a working window, and the disk audio driver's file,
// opened anew by the second run, fills with the program's sound.
TEST(HostX11, PreferencesRestartKeepsWindowAndSound) {
    std::string exe = app_binary();
    KTEST_NEED_BUILT(exe);
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start";
    std::string root = ktest::sandbox_path("host_x11_restart");
    fs::remove_all(root);
    for (const char* d : {"docs", "config", "temp", "res"}) fs::create_directories(root + "/" + d);
    std::string prog = root + "/prog.turo";
    std::ofstream(prog) << R"(printf("program run\n")
fn tone($zero, $ud, $bufs, $frames, $time, $in, $lat) {
  $l = $bufs[0]
  $i = 0
  while $i < $frames {
    $l[$i] = 9000
    $i + 1
  }
  ret(1)
}
set_audio_callback(tone, 0, 22050, INT16, 1, 0)
printf("sound on\n")
prefs_dialog()
while 1 { frame() }
)";
    std::string audio = root + "/temp/audio.raw";
    App app;
    app.logs = ktest::sanitizer_log_dir();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    app.pid = fork();
    if (app.pid == 0) {
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("KESTREL_DOCS_DIR", (root + "/docs").c_str(), 1);
        setenv("KESTREL_CONFIG_DIR", (root + "/config").c_str(), 1);
        setenv("KESTREL_TEMP_DIR", (root + "/temp").c_str(), 1);
        setenv("KESTREL_RESOURCES_DIR", (root + "/res").c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", audio.c_str(), 1);
        setenv("KESTREL_TEST_INPUT_MARKS", "1", 1);
        const char* asan = getenv("ASAN_OPTIONS");
        std::string a =
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", a.c_str(), 1);
        ktest::set_sanitizer_logs(app.logs);
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl(exe.c_str(), exe.c_str(), prog.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    app.fd = fds[0];
    ASSERT_TRUE(app.wait_for("program run", 30000)) << app.out;
    std::string env = "DISPLAY=" + x.display + " ";
    std::string win = run(env + "timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1");
    win = win.substr(0, win.find('\n'));
    ASSERT_FALSE(win.empty());
    // "Clear settings": the first button of the Main page, at the top of the
    // page right of the section list (the window is 640 x 480 here); Enter
    // answers "Yes". Repeated until the restart shows: under load the
    // preferences may open late.
    for (int i = 0; i < 30 && app.out.find("Removing 2:/lweave_config.ini") == std::string::npos; i++) {
        run(env + "xdotool mousemove --window " + win + " 370 50 click 1 2>/dev/null");
        input_handled(x, app, win);
        send_keys(x, win, "Return");
        input_handled(x, app, win);
    }
    ASSERT_TRUE(app.wait_for("Removing 2:/lweave_config.ini", 5000)) << app.out;
    auto count = [&](const char* what) {
        int n = 0;
        for (size_t p = app.out.find(what); p != std::string::npos; p = app.out.find(what, p + 1)) n++;
        return n;
    };
    app.wait_until([&] { return count("program run") >= 2; }, 30000);
    ASSERT_EQ(count("program run"), 2) << app.out;
    EXPECT_EQ(count("WM: ready"), 2) << app.out;
    // The second run's sound (its device opened the file anew): the tone,
    // once 4,000 samples of it are written. What the device wrote before the
    // program's callback took over is silence, and is not counted.
    ASSERT_TRUE(app.wait_until([&] { return count("sound on") >= 2; }, 30000)) << app.out;
    size_t from = 0, samples = 0, tone = 0;
    auto read_tone = [&] {
        std::ifstream f(audio, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        samples = data.size() / 2;
        tone = 0;
        from = samples;
        for (size_t i = 0; i < samples; i++)
            if ((int16_t)((uint8_t)data[2 * i] | ((uint8_t)data[2 * i + 1] << 8)) == 9000) {
                if (from == samples) from = i;
                tone++;
            }
        return tone >= 4000;
    };
    EXPECT_TRUE(app.wait_until(read_tone, 60000)) << tone << " samples of the tone in " << samples << "\n"
                                                  << app.out;
    ASSERT_FALSE(app.ended) << app.out;
    EXPECT_GT(tone, (samples - from) * 9 / 10)
        << "samples of the tone in " << samples - from << " from the first";
    // The window is there and answers: a picture for a look by eye.
    if (have("import")) save_png(x, "root", root + "/after_restart.png");
    EXPECT_FALSE(run(env + "xdotool search --name '^Lumen Weave'").empty());
    if (!app.ended) kill(app.pid, SIGTERM);
    ASSERT_TRUE(app.wait_for("", 15000)) << app.out;
    EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

}  // namespace
