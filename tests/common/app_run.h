// Runs the built application as a child process in a sandbox folder of its
// own (virtual disks under root, headless video, disk audio into
// root/temp/audio.raw unless the caller sets another audio driver), with a
// deadline, and gives its exit status and everything it printed. Its
// sanitizer reports go to files in the sandbox; the test fails on any.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace ktest {

struct AppRun {
    int status = -1;
    std::string out;
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// The application binary.
inline std::string app_binary() {
    return built_program("lumenweave");
}

// args: the command line after the program name; env: variables set (or
// overridden) in the child. The working folder is root. The time limit only
// ends a hung run.
inline AppRun run_app(const std::string& root, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}, int timeout_s = 60) {
    timeout_s *= kHangLimitScale;
    AppRun r;
    std::string exe = app_binary();
    for (const char* d : {"docs", "config", "temp", "res"})
        std::filesystem::create_directories(root + "/" + d);
    const std::string logs = sanitizer_log_dir();
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KESTREL_DOCS_DIR", (root + "/docs").c_str(), 1);
        setenv("KESTREL_CONFIG_DIR", (root + "/config").c_str(), 1);
        setenv("KESTREL_TEMP_DIR", (root + "/temp").c_str(), 1);
        setenv("KESTREL_RESOURCES_DIR", (root + "/res").c_str(), 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (root + "/temp/audio.raw").c_str(), 1);
        // Mesa leaves blocks behind; the engine's own leak report is checked instead.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string a =
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", a.c_str(), 1);
        set_sanitizer_logs(logs);
        for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            r.out.append(buf, (size_t)n);
            continue;
        }
        if (n == 0) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.out += "\n[killed after " + std::to_string(timeout_s) + " s]\n";
            break;
        }
        usleep(5000);
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    expect_no_sanitizer_reports(logs, pid, exe);
    return r;
}

}  // namespace ktest
