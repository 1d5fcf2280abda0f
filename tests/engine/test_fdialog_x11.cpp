// "Select a program" in the built application on a real X server (Xvfb),
// driven with xdotool: without a program and a boot program the dialog
// opens; Down and Return pick a script in a folder, which runs and returns to
// the dialog; the next start shows it in the recent lists with its folder
// and position restored, so Return alone runs it again; "Compile" writes the
// compiled program. Skipped when Xvfb or xdotool is missing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/common/test_util.h"
#include "tests/engine/x11_app.h"

namespace {

namespace fs = std::filesystem;

using x11app::have;
using x11app::run;
// The shared server start: it retries when parallel servers race for a
// display number.
using x11app::Xvfb;

// The application's output, read as it comes.
struct App {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    int status = -1;
    bool ended = false;
    // Reads for up to ms; true when the output holds text (or the process
    // ended when text is empty).
    bool wait_for(const std::string& text, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!text.empty() && out.find(text) != std::string::npos) return true;
            pollfd p = {fd, POLLIN, 0};
            bool eof = false;
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0) out.append(buf, (size_t)n);
                eof = n == 0;
            }
            if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
            if (ended) {
                if (text.empty()) return true;
                // Ended early: what it wrote is all there is (a closed
                // pipe polls as readable, at end of file).
                pollfd q = {fd, POLLIN, 0};
                if (eof || poll(&q, 1, 0) <= 0) break;
            }
        }
        return !text.empty() && out.find(text) != std::string::npos;
    }
    ~App() {
        if (!ended && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
    }
};


std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void start(App& app, const std::string& exe, const std::string& root, const std::string& display) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    app.pid = fork();
    if (app.pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("KESTREL_DOCS_DIR", (root + "/docs").c_str(), 1);
        setenv("KESTREL_CONFIG_DIR", (root + "/config").c_str(), 1);
        setenv("KESTREL_TEMP_DIR", (root + "/temp").c_str(), 1);
        setenv("KESTREL_RESOURCES_DIR", (root + "/res").c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const char* asan = getenv("ASAN_OPTIONS");
        std::string a = std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", a.c_str(), 1);
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl(exe.c_str(), exe.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    app.fd = fds[0];
}

TEST(FileDialogX11, SelectAProgramRunsItAndRemembersIt) {
    const char* bin = getenv("KESTREL_BINARY_DIR");
    std::string exe = std::string(bin ? bin : ".") + "/lumenweave";
    if (access(exe.c_str(), X_OK) != 0) GTEST_SKIP() << "lumenweave is not built";
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    x11app::Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    std::string root = ktest::sandbox_path("fdialog_x11");
    fs::remove_all(root);
    for (const char* d : {"docs/demo", "config", "temp", "res"}) fs::create_directories(root + "/" + d);
    std::ofstream(root + "/docs/demo/hello.turo") << "printf(\"hello from the script\\n\")\n";
    std::ofstream(root + "/docs/other.turo") << "x = 1\n";
    std::string env = "DISPLAY=" + x.display + " ";
    auto window = [&] {
        std::string w = run(env + "timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1");
        return w.substr(0, w.find('\n'));
    };
    auto keys = [&](const std::string& win, const char* const* list, int n) {
        for (int i = 0; i < n; i++) {
            run(env + "xdotool key --window " + win + " " + list[i] + " 2>/dev/null");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    };
    {
        App app;
        start(app, exe, root, x.display);
        ASSERT_TRUE(app.wait_for("WM: ready", 30000)) << app.out;
        // The dialog holds the application until a choice.
        app.wait_for("", 800);
        ASSERT_FALSE(app.ended) << app.out;
        std::string win = window();
        ASSERT_FALSE(win.empty());
        if (have("import")) run(env + "import -window root " + root + "/select.png 2>/dev/null");
        const char* pick[] = {"Down", "Return", "Down", "Return"};
        keys(win, pick, 4);
        ASSERT_TRUE(app.wait_for("hello from the script", 10000)) << app.out;
        // The program ended: back in the dialog; Escape cancels it and ends
        // the application.
        app.wait_for("", 1000);
        ASSERT_FALSE(app.ended) << app.out;
        for (int i = 0; i < 10 && !app.ended; i++) {
            run(env + "xdotool key --window " + win + " Escape 2>/dev/null");
            app.wait_for("", 500);
        }
        ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
        EXPECT_NE(app.out.find("kestrel_deinit(): done"), std::string::npos) << app.out;
        EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
    }
    EXPECT_NE(read_all(root + "/config/.turoscript_f_recent_files").find("1:/demo/hello.turo"), std::string::npos);
    EXPECT_NE(read_all(root + "/config/.turoscript_f_recent_dirs").find("1:/demo/"), std::string::npos);
    EXPECT_EQ(read_all(root + "/config/.turoscript_f"), std::string("1:/\0" "1:/\0" "demo/\0\0\0\0\0", 18));
    {
        // Folder and position restored: Return alone runs it again. Then
        // "Compile" (a click on the last button of the row) and Return write
        // the compiled program.
        App app;
        start(app, exe, root, x.display);
        ASSERT_TRUE(app.wait_for("WM: ready", 30000)) << app.out;
        app.wait_for("", 800);
        std::string win = window();
        ASSERT_FALSE(win.empty());
        if (have("import")) run(env + "import -window root " + root + "/restored.png 2>/dev/null");
        const char* again[] = {"Return"};
        keys(win, again, 1);
        ASSERT_TRUE(app.wait_for("hello from the script", 10000)) << app.out;
        app.wait_for("", 1000);
        // The window is 640 x 480; "Compile" is the last of six buttons that
        // share the bottom row.
        run(env + "xdotool mousemove --window " + win + " 584 456 click 1 2>/dev/null");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        keys(win, again, 1);
        for (int i = 0; i < 40 && !fs::exists(root + "/docs/boot.turocode"); i++) app.wait_for("", 250);
        EXPECT_TRUE(fs::exists(root + "/docs/boot.turocode")) << app.out;
        EXPECT_GT(fs::exists(root + "/docs/boot.turocode") ? fs::file_size(root + "/docs/boot.turocode") : 0, 0u);
        for (int i = 0; i < 10 && !app.ended; i++) {
            run(env + "xdotool key --window " + win + " Escape 2>/dev/null");
            app.wait_for("", 500);
        }
        ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
        EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
    }
}

}  // namespace
