// The language suite: every Turoscript program of tests/lang/ run by the
// real application, headless and with console logging off (-ncl), in a
// sandbox of folders of its own. A program's standard output, without the
// start-up lines that come before the file layer's "Resources: " line, must
// equal its .out file byte for byte; a program that must not compile must
// fail and log exactly the "ERROR (line ...)" lines of its .err file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

enum Kind { RUNS, FAILS_TO_COMPILE };

struct Program {
    const char* name;
    Kind kind;
};

// The suite: one row per program of tests/lang/.
const Program kSuite[] = {
    {"operators", RUNS},
    {"control_flow", RUNS},
    {"functions", RUNS},
    {"containers", RUNS},
    {"properties", RUNS},
    {"strings", RUNS},
    {"math", RUNS},
    {"files", RUNS},
    {"threads", RUNS},
    {"audio", RUNS},
    {"opengl", RUNS},
    {"anim", RUNS},
    {"system", RUNS},
    {"data", RUNS},
    {"synth", RUNS},
    {"bad_syntax", FAILS_TO_COMPILE},
    {"bad_brace", FAILS_TO_COMPILE},
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int status = -1;
    std::string out;  // standard output
    std::string log;  // the engine log file
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

Result run_program(const std::string& name) {
    Result r;
    std::string root = ktest::sandbox_path("lang_" + name);
    fs::remove_all(root);
    std::string docs = root + "/docs", config = root + "/config", temp = root + "/temp", res = root + "/res";
    for (const std::string& d : {docs, config, temp, res}) fs::create_directories(d);
    fs::copy_file(ktest::source_dir() + "/tests/lang/" + name + ".turo", root + "/" + name + ".turo");
    std::string exe = ktest::built_program("lumenweave");
    std::string prog = name + ".turo";
    // Its error output is thrown away: sanitizer reports go to files.
    const std::string logs = ktest::sanitizer_log_dir();
    int fds[2];
    if (pipe(fds) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        setenv("KESTREL_DOCS_DIR", docs.c_str(), 1);
        setenv("KESTREL_CONFIG_DIR", config.c_str(), 1);
        setenv("KESTREL_TEMP_DIR", temp.c_str(), 1);
        setenv("KESTREL_RESOURCES_DIR", res.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        // A built-in that waits, takes a name or works long without the
        // table's mark for it stops the checked builds here.
        setenv("KESTREL_STRICT_MARKS", "1", 1);
        // The GL and SDL libraries keep blocks to the end, and matching them
        // needs slow full stacks: the engine's own leak report (checked
        // below) watches the engine's memory instead of LeakSanitizer.
        const char* asan = getenv("ASAN_OPTIONS");
        std::string opts =
            std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        ktest::set_sanitizer_logs(logs);
        if (chdir(root.c_str()) != 0) _exit(126);
        dup2(fds[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        close(fds[0]);
        close(fds[1]);
        execl(exe.c_str(), exe.c_str(), "-ncl", prog.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[4096];
    // A program that fails to compile waits in the load-error dialog for a
    // user: once the log shows the error, SIGTERM stands in for the click.
    bool termed = false;
    std::string log_path = temp + "/lweave_log.txt";
    for (;;) {
        pollfd pfd = {fds[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) == 0) {
            if (!termed && read_file(log_path).find("ERROR (line") != std::string::npos) {
                kill(pid, SIGTERM);
                termed = true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        r.out.append(buf, (size_t)n);
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    ktest::expect_no_sanitizer_reports(logs, pid, name + ".turo");
    r.log = read_file(temp + "/lweave_log.txt");
    return r;
}

// What the program printed: everything after the file layer's folder lines.
std::string program_output(const std::string& out) {
    size_t at = out.find("\nResources: ");
    if (at == std::string::npos) return "<no start-up lines>\n" + out;
    size_t end = out.find('\n', at + 1);
    return end == std::string::npos ? std::string() : out.substr(end + 1);
}

std::string error_lines(const std::string& log) {
    std::string lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ERROR (line", 0) == 0) lines += line + "\n";
    return lines;
}

TEST(LanguageSuite, EveryProgram) {
    KTEST_NEED_BUILT(ktest::built_program("lumenweave"));
    for (const Program& p : kSuite) {
        SCOPED_TRACE(p.name);
        std::string dir = ktest::source_dir() + "/tests/lang/";
        Result r = run_program(p.name);
        if (p.kind == RUNS) {
            EXPECT_EQ(r.code(), 0) << r.out;
            EXPECT_EQ(program_output(r.out), read_file(dir + p.name + ".out"));
            EXPECT_EQ(r.log.find("Turoscript VM Error"), std::string::npos) << r.log;
            EXPECT_EQ(r.log.find("Not freed"), std::string::npos) << r.log;
            EXPECT_EQ(r.log.find("Leaked memory"), std::string::npos) << r.log;
        } else {
            EXPECT_NE(r.code(), 0) << r.out;
            EXPECT_EQ(error_lines(r.log), read_file(dir + p.name + ".err")) << r.log;
        }
    }
}

// Every program in the folder has its row, and every row its expected file.
TEST(LanguageSuite, TableMatchesTheFolder) {
    std::string dir = ktest::source_dir() + "/tests/lang";
    size_t programs = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".turo") programs++;
    EXPECT_EQ(programs, std::size(kSuite));
    for (const Program& p : kSuite)
        EXPECT_TRUE(fs::exists(dir + "/" + p.name + (p.kind == RUNS ? ".out" : ".err"))) << p.name;
}

}  // namespace
