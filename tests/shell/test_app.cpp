// The built application as a process under the headless video driver: it
// starts, ends on SIGTERM (or when its engine ends by itself) with a clean
// shut-down log, no leak report and exit code 0. Skipped when the
// executable has not been built.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace {

std::string app_path() {
    return ktest::built_program("lumenweave");
}

struct run_result {
    int status = -1;
    std::string out;
};

// Starts the application with its output in a pipe; once `when` shows,
// sends sig (0: none) and collects everything.
run_result run_app(int sig, const char* when, const std::vector<std::string>& extra = {}) {
    run_result r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    std::string exe = app_path();
    // In a sanitizer build the process's own leak check runs at its exit;
    // Mesa's drivers keep a few blocks for the process's life.
    std::string supp = ktest::sandbox_path("lsan.supp");
    if (FILE* f = fopen(supp.c_str(), "w")) {
        fputs("leak:libSDL2-2.0.so\nleak:libEGL_mesa.so\nleak:libgallium\nleak:libGLdispatch.so\n", f);
        fclose(f);
    }
    std::string lsan = "suppressions=" + supp;
    const std::string logs = ktest::sanitizer_log_dir();
    pid_t pid = fork();
    if (pid == 0) {
        // Added to whatever the test run sets (CTest's sanitizer preset sets
        // ASAN_OPTIONS): without the slow unwinder the suppressions match nothing.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string asan_opts =
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "fast_unwind_on_malloc=0";
        setenv("ASAN_OPTIONS", asan_opts.c_str(), 1);
        const char* lsan_env = getenv("LSAN_OPTIONS");
        if (lsan_env && *lsan_env) lsan = std::string(lsan_env) + ":" + lsan;
        setenv("LSAN_OPTIONS", lsan.c_str(), 1);
        ktest::set_sanitizer_logs(logs);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> argv;
        argv.push_back((char*)exe.c_str());
        for (const std::string& a : extra) argv.push_back((char*)a.c_str());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    bool signalled = false;
    // Only ends a hung run (also one whose line never comes).
    const int limit_s = 60 * ktest::kHangLimitScale;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    char buf[4096];
    for (;;) {
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            r.out.append(buf, (size_t)n);
            if (sig && !signalled && r.out.find(when) != std::string::npos) {
                kill(pid, sig);
                signalled = true;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "still running after " << limit_s << " s"
                          << (signalled ? "" : " (not signalled)") << ":\n"
                          << r.out;
            kill(pid, SIGKILL);
            r.out += "\n[killed after " + std::to_string(limit_s) + " s]\n";
            break;
        }
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    ktest::expect_no_sanitizer_reports(logs, pid, exe);
    return r;
}

void expect_clean(const run_result& r) {
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_NE(r.out.find("kestrel_init(): done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kestrel_deinit(): done"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("MEMORY CLEANUP"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Leaked memory"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("timeout"), std::string::npos) << r.out;
}

TEST(ShellApp, SigtermEndsTheApplicationCleanly) {
    KTEST_NEED_BUILT(app_path());
    for (int sig : {SIGTERM, SIGINT}) {
        // Once the engine runs (it may also have ended by itself by then).
        run_result r = run_app(sig, "Kestrel Engine / ");
        expect_clean(r);
    }
}

TEST(ShellApp, OptionsReachTheEngine) {
    KTEST_NEED_BUILT(app_path());
    // Without console logging only the shell's own lines before the engine
    // start and after its end remain. The engine thread may turn console
    // logging off before the shell's "done" line, so the signal goes once
    // the line before the engine start shows.
    run_result r = run_app(SIGTERM, "kestrel_init(): screen", {"-ncl"});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
    EXPECT_EQ(r.out.find("Kestrel Engine / "), std::string::npos) << r.out;
}

}  // namespace
