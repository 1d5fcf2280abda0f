// The built application as a process under the headless video and disk
// audio drivers, each run in folders of its own: a program from the command
// line runs and its end ends the process; the boot program is found in the
// resources folder (the compiled one first); load errors end the process
// with a failure; "-c" writes a compiled file that runs like its source;
// "clearall" removes the host's state and profile files and nothing else.
// A program shows which way it went by printing a line of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

std::string app_path() {
    return ktest::built_program("lumenweave");
}

// Each branch prints its own line to the standard output.
const char* const kProgram =
    "x = 6 * 7\nif x == 42 { printf(\"branch one\\n\") } else { printf(\"branch two\\n\") }\n";
const std::string kTaken = "branch one\n";
const std::string kNotTaken = "branch two\n";

struct AppRun {
    int status = -1;
    std::string out;
    int code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// One sandbox of folders per case.
struct Box {
    std::string root, docs, config, temp, res;
    explicit Box(const std::string& name) {
        root = ktest::sandbox_path("host_" + name);
        fs::remove_all(root);
        docs = root + "/docs";
        config = root + "/config";
        temp = root + "/temp";
        res = root + "/res";
        for (const std::string& d : {docs, config, temp, res}) fs::create_directories(d);
    }
    std::string write(const std::string& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // term_when: once the output holds this text, the process gets SIGTERM
    // (a load error waits in its dialog for a user; the signal stands in).
    AppRun run(const std::vector<std::string>& args, const std::string& term_when = std::string()) const {
        AppRun r;
        int fds[2];
        if (pipe(fds) != 0) return r;
        std::string exe = app_path();
        const std::string logs = ktest::sanitizer_log_dir();
        pid_t pid = fork();
        if (pid == 0) {
            setenv("KESTREL_DOCS_DIR", docs.c_str(), 1);
            setenv("KESTREL_CONFIG_DIR", config.c_str(), 1);
            setenv("KESTREL_TEMP_DIR", temp.c_str(), 1);
            setenv("KESTREL_RESOURCES_DIR", res.c_str(), 1);
            setenv("SDL_VIDEODRIVER", "offscreen", 1);
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", (temp + "/sdlaudio.raw").c_str(), 1);
            // Under ASan the leak check of the process itself is off: Mesa's
            // drivers leave blocks behind that only the slow unwinder could
            // name, and that unwinder deadlocks against the shader JIT. The
            // engine's own report of unfreed blocks is checked instead.
            const char* asan = getenv("ASAN_OPTIONS");
            std::string a =
                std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
            setenv("ASAN_OPTIONS", a.c_str(), 1);
            ktest::set_sanitizer_logs(logs);
            if (chdir(root.c_str()) != 0) _exit(126);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv{(char*)exe.c_str()};
            for (const std::string& s : args) argv.push_back((char*)s.c_str());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
        close(fds[1]);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buf[4096];
        bool termed = false;
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            r.out.append(buf, (size_t)n);
            if (!termed && !term_when.empty() && r.out.find(term_when) != std::string::npos) {
                kill(pid, SIGTERM);
                termed = true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                break;
            }
        }
        close(fds[0]);
        waitpid(pid, &r.status, 0);
        ktest::expect_no_sanitizer_reports(logs, pid, exe);
        return r;
    }
};

bool has(const AppRun& r, const std::string& s) {
    return r.out.find(s) != std::string::npos;
}

void expect_clean_end(const AppRun& r) {
    EXPECT_TRUE(has(r, "kestrel_deinit(): done")) << r.out;
    EXPECT_FALSE(has(r, "Not freed")) << r.out;
    EXPECT_FALSE(has(r, "Leaked memory")) << r.out;
}

TEST(HostApp, CommandLineProgramRunsAndItsEndEndsTheProcess) {
    KTEST_NEED_BUILT(app_path());
    Box box("cmdline");
    std::string prog = box.write(box.root + "/prog.turo", kProgram);
    AppRun r = box.run({prog});
    EXPECT_EQ(r.code(), 0) << r.out;
    EXPECT_TRUE(has(r, kTaken)) << r.out;
    EXPECT_FALSE(has(r, kNotTaken)) << r.out;
    expect_clean_end(r);

    // A name that opens nothing is forgotten: with no boot program the file
    // dialog opens; ended there, nothing runs.
    r = box.run({box.root + "/missing.turo"}, "Select a program...\n");
    EXPECT_TRUE(has(r, "Error: can't open " + box.root + "/missing.turo")) << r.out;
    EXPECT_TRUE(has(r, "no program was chosen")) << r.out;
    EXPECT_FALSE(has(r, "is not available")) << r.out;
    expect_clean_end(r);
}

TEST(HostApp, BootProgramSearch) {
    KTEST_NEED_BUILT(app_path());
    // Which program of the resources folder runs: the compiled one first.
    const struct {
        const char* what;
        bool code, source;
        const char* expect;  // in the log
    } cases[] = {
        {"both", true, true, "compiled program\n"},
        {"source only", false, true, "source program\n"},
        {"compiled only", true, false, "compiled program\n"},
        {"none", false, false, "no program was chosen"},
    };
    for (const auto& c : cases) {
        Box box(std::string("boot_") + (c.code ? "c" : "") + (c.source ? "s" : ""));
        if (c.code) {
            // The compiled form comes from another program.
            std::string src = box.write(box.root + "/other.turo", "printf(\"compiled program\\n\")\n");
            AppRun made = box.run({"-c", src});
            ASSERT_EQ(made.code(), 0) << made.out;
            fs::rename(box.docs + "/boot.turocode", box.res + "/boot.turocode");
        }
        if (c.source) box.write(box.res + "/boot.turo", "printf(\"source program\\n\")\n");
        AppRun r = box.run({}, "Select a program...\n");
        EXPECT_EQ(r.code(), 0) << c.what << "\n" << r.out;
        EXPECT_TRUE(has(r, c.expect)) << c.what << "\n" << r.out;
        EXPECT_EQ(has(r, "boot.turocode found"), c.code) << c.what;
        expect_clean_end(r);
    }
}

TEST(HostApp, LoadErrorsEndTheProcessWithAFailure) {
    KTEST_NEED_BUILT(app_path());
    Box box("errors");
    std::string bad = box.write(box.root + "/bad.turo", "a = 1\nb = (2 +\n");
    // The error shows in a dialog; ending the process there still fails it.
    AppRun r = box.run({bad}, "ERROR (line 3) in " + bad + ": ");
    EXPECT_NE(r.code(), 0) << r.out;
    EXPECT_TRUE(has(r, "ERROR (line 3) in " + bad + ": ")) << r.out;
    EXPECT_FALSE(has(r, "is not available")) << r.out;
    expect_clean_end(r);

    // A damaged compiled file: the loader refuses it; the failure is reported.
    std::string src = box.write(box.root + "/ok.turo", kProgram);
    ASSERT_EQ(box.run({"-c", src}).code(), 0);
    std::string code_path = box.docs + "/boot.turocode";
    auto size = fs::file_size(code_path);
    fs::resize_file(code_path, size / 2);
    r = box.run({code_path});
    EXPECT_NE(r.code(), 0) << r.out;
    EXPECT_TRUE(has(r, "tur_load() error 405")) << r.out;
    EXPECT_FALSE(has(r, "is not available")) << r.out;
    expect_clean_end(r);
    EXPECT_TRUE(fs::exists(code_path));  // a file from outside is never deleted

    // A folder in place of the program: nothing to compile or run.
    fs::create_directories(box.root + "/folder.turo");
    r = box.run({box.root + "/folder.turo"});
    EXPECT_NE(r.code(), 0) << r.out;
    EXPECT_TRUE(has(r, "can't open file " + box.root + "/folder.turo")) << r.out;
    EXPECT_TRUE(has(r, "tur_load() error 2")) << r.out;
    expect_clean_end(r);

    // "-c" without a program.
    r = box.run({"-c"});
    EXPECT_NE(r.code(), 0) << r.out;
    EXPECT_TRUE(has(r, "Error: no source file")) << r.out;
    expect_clean_end(r);
}

TEST(HostApp, CompileOptionWritesACompiledFileThatRunsLikeTheSource) {
    KTEST_NEED_BUILT(app_path());
    Box box("compile");
    std::string prog = box.write(box.root + "/prog.turo", kProgram);
    AppRun r = box.run({"-c", prog});
    EXPECT_EQ(r.code(), 0) << r.out;
    EXPECT_FALSE(has(r, "is not available")) << r.out;  // compiled, not started
    expect_clean_end(r);
    std::string code_path = box.docs + "/boot.turocode";
    ASSERT_TRUE(fs::exists(code_path));
    std::ifstream f(code_path, std::ios::binary);
    char magic[8] = {};
    f.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "TUROCODE");

    AppRun compiled = box.run({code_path});
    AppRun source = box.run({prog});
    EXPECT_EQ(compiled.code(), 0) << compiled.out;
    EXPECT_EQ(source.code(), 0) << source.out;
    EXPECT_TRUE(has(compiled, kTaken)) << compiled.out;
    EXPECT_TRUE(has(source, kTaken)) << source.out;
    EXPECT_FALSE(has(compiled, kNotTaken));
}

TEST(HostApp, ClearallRemovesStateAndProfileFilesOnly) {
    KTEST_NEED_BUILT(app_path());
    Box box("clearall");
    const std::vector<std::string> removed = {
        box.config + "/.turoscript_f", box.config + "/.turoscript_f_recent_dirs",
        box.docs + "/lweave_config.ini", box.config + "/lweave_config.ini"};
    const std::vector<std::string> kept = {box.config + "/other.txt", box.config + "/turoscript_f",
                                           box.docs + "/.turoscript_f", box.temp + "/keep.txt",
                                           box.docs + "/song.txt"};
    for (const std::string& p : removed) box.write(p, "x\n");
    for (const std::string& p : kept) box.write(p, "x\n");
    box.write(box.res + "/boot.turo", "sin(1)\n");
    AppRun r = box.run({"clearall"});
    EXPECT_EQ(r.code(), 0) << r.out;
    EXPECT_FALSE(has(r, "is not available")) << r.out;  // ends without running anything
    expect_clean_end(r);
    for (const std::string& p : removed) EXPECT_FALSE(fs::exists(p)) << p;
    for (const std::string& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
