// Runs the built application as a child process in a sandbox folder of its
// own (virtual disks under root, headless video, disk audio into
// root/temp/audio.raw unless the caller sets another audio driver), with a
// deadline, and gives its exit status and everything it printed. Its
// sanitizer reports go to files in the sandbox; the test fails on any.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace ktest {

struct AppRun {
    int status = -1;
    std::string out;
    // Seconds from the moment AppOptions::mark appeared (and its signal was
    // sent) to the process's end; -1 when it never appeared.
    double after_mark_s = -1;
    long peak_rss_kb = 0;  // the process's largest resident size
    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// What a run may add to the plain one.
struct AppOptions {
    std::vector<std::pair<std::string, std::string>> env;  // set (or overridden) in the child
    int timeout_s = 60;                                    // only ends a hung run
    // Standard input: a pipe this side holds open without writing (a
    // reader of it waits for ever), instead of this process's own.
    bool stdin_pipe = false;
    // Once the output holds mark, the time to the end is measured and
    // mark_signal (when not 0) is sent.
    std::string mark;
    int mark_signal = 0;
    // A resident size the run is killed past, so a run that grows without
    // bound cannot take the machine's memory (0: none).
    long kill_above_rss_kb = 0;
    // Run in the child before the application starts; false ends the child
    // with status 125 instead.
    std::function<bool()> in_child;
    // Called with the child's pid between reads of its output while it runs.
    std::function<void(pid_t)> while_running;
    // When set: standard output goes into a pipe of its own that is not
    // read while *stdout_held is true (a writer to it waits once the pipe is
    // full, as behind a pager nobody scrolls); standard error is read as
    // usual. Once it turns false (while_running may clear it), or the run
    // ends, that pipe is read into the output too.
    const bool* stdout_held = nullptr;
};

// The application binary.
inline std::string app_binary() {
    return built_program("lumenweave");
}

// Whether a thread of the process is inside the system call (SYS_...), as
// /proc tells.
inline bool thread_blocked_in(pid_t pid, long call) {
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(t.path() / "syscall");
        long n = -1;
        if (f >> n && n == call) return true;
    }
    return false;
}

// For AppOptions::while_running: makes the file `go` once a thread of the
// run is seen blocked in the system call, for a program that waits for the
// file before it acts on that thread. *made tells whether it was made.
inline std::function<void(pid_t)> go_once_blocked_in(long call, const std::string& go, bool* made) {
    *made = false;
    return [call, go, made](pid_t pid) {
        if (*made || !thread_blocked_in(pid, call)) return;
        std::ofstream(go) << "go\n";
        *made = true;
    };
}

// A figure in kB of /proc/<pid>/status ("VmRSS:", "VmHWM:", ...); 0 when
// missing.
inline long status_kb(pid_t pid, const std::string& field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + field.size());
    return 0;
}

inline long resident_kb(pid_t pid) {
    return status_kb(pid, "VmRSS:");
}

// args: the command line after the program name. The working folder is root.
inline AppRun run_app_with(const std::string& root, const std::vector<std::string>& args,
                           const AppOptions& o) {
    const int timeout_s = o.timeout_s * kHangLimitScale;
    AppRun r;
    std::string exe = app_binary();
    for (const char* d : {"docs", "config", "temp", "res"})
        std::filesystem::create_directories(root + "/" + d);
    const std::string logs = sanitizer_log_dir();
    int fds[2], in[2] = {-1, -1}, held[2] = {-1, -1};
    if (pipe(fds) != 0 || (o.stdin_pipe && pipe(in) != 0) || (o.stdout_held && pipe(held) != 0)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        if (o.in_child && !o.in_child()) _exit(125);
        // The signal it will get is not one this process ignores (the
        // application keeps a signal its parent ignored, ignored).
        if (o.mark_signal) signal(o.mark_signal, SIG_DFL);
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
        for (const auto& kv : o.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(held[1] >= 0 ? held[1] : fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        if (held[0] >= 0) {
            close(held[0]);
            close(held[1]);
        }
        if (in[0] >= 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
        }
        std::vector<char*> argv{const_cast<char*>(exe.c_str())};
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    if (in[0] >= 0) close(in[0]);
    if (held[1] >= 0) close(held[1]);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (held[0] >= 0) fcntl(held[0], F_SETFL, O_NONBLOCK);
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::seconds(timeout_s);
    clock::time_point marked;
    bool seen = false;
    char buf[4096];
    // Bytes read from fd into the output; 0 at its end (then *open is
    // cleared), -1 when nothing is there now.
    auto pull = [&](int fd, bool* open) -> ssize_t {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n > 0) {
            r.out.append(buf, (size_t)n);
            if (!seen && !o.mark.empty() && r.out.find(o.mark) != std::string::npos) {
                seen = true;
                marked = clock::now();
                if (o.mark_signal) kill(pid, o.mark_signal);
            }
        } else if (n == 0) {
            *open = false;
        }
        return n;
    };
    bool err_open = true, out_open = held[0] >= 0;
    for (;;) {
        ssize_t n = err_open ? pull(fds[0], &err_open) : 0;
        // The held pipe is read once let go, and to its end once the other
        // one ended (the process is gone).
        if (out_open && (!*o.stdout_held || !err_open)) {
            ssize_t m = pull(held[0], &out_open);
            if (m > 0) n = m;
        }
        if (n > 0) continue;
        if (!err_open && !out_open) break;
        if (o.while_running) o.while_running(pid);
        if (o.kill_above_rss_kb && resident_kb(pid) > o.kill_above_rss_kb) {
            kill(pid, SIGKILL);
            r.out += "\n[killed at a resident size over " + std::to_string(o.kill_above_rss_kb) + " kB]\n";
            break;
        }
        if (clock::now() > deadline) {
            kill(pid, SIGKILL);
            r.out += "\n[killed after " + std::to_string(timeout_s) + " s]\n";
            break;
        }
        usleep(5000);
    }
    close(fds[0]);
    if (held[0] >= 0) close(held[0]);
    rusage use = {};
    wait4(pid, &r.status, 0, &use);
    if (seen) r.after_mark_s = std::chrono::duration<double>(clock::now() - marked).count();
    r.peak_rss_kb = use.ru_maxrss;
    if (in[1] >= 0) close(in[1]);
    expect_no_sanitizer_reports(logs, pid, exe);
    return r;
}

// env: variables set (or overridden) in the child. The time limit only ends
// a hung run.
inline AppRun run_app(const std::string& root, const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::string>>& env = {}, int timeout_s = 60) {
    AppOptions o;
    o.env = env;
    o.timeout_s = timeout_s;
    return run_app_with(root, args, o);
}

}  // namespace ktest
