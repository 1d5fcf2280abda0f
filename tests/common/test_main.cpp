// Test entry point: gives each test process an empty sandbox and points the
// engine's virtual disks into it before any test runs; the sandbox goes away
// when the tests end, passed or failed. A program that holds the tests of
// several files runs one file per process: the one KESTREL_TEST_FILE names,
// or each in turn in a child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/common/test_util.h"

#if defined(__SANITIZE_ADDRESS__)
#define KTEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KTEST_LSAN 1
#endif
#endif
#ifdef KTEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Sandboxes in the temporary folder left by runs that crashed or were
// killed: those whose process is gone.
void remove_orphaned_sandboxes() {
    std::error_code ec;
    const std::string prefix = ktest::default_sandbox_prefix();
    for (const fs::directory_entry& e : fs::directory_iterator(fs::path(prefix).parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        const std::string stem = fs::path(prefix).filename().string();
        if (name.compare(0, stem.size(), stem) != 0) continue;
        const std::string digits = name.substr(stem.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const long pid = strtol(digits.c_str(), nullptr, 10);
        if (pid <= 0 || pid == (long)getpid()) continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code rm;
        fs::remove_all(e.path(), rm);
    }
}

// gtest's filter syntax: positive patterns, then '-' and negative ones,
// each list ':'-separated, with '*' and '?' wildcards.
bool glob_match(const char* p, const char* s) {
    if (!*p) return !*s;
    if (*p == '*') return glob_match(p + 1, s) || (*s && glob_match(p, s + 1));
    return *s && (*p == '?' || *p == *s) && glob_match(p + 1, s + 1);
}

bool any_match(const std::string& patterns, const std::string& name) {
    size_t start = 0;
    while (start <= patterns.size()) {
        size_t end = patterns.find(':', start);
        if (end == std::string::npos) end = patterns.size();
        if (glob_match(patterns.substr(start, end - start).c_str(), name.c_str())) return true;
        start = end + 1;
    }
    return false;
}

bool filter_match(const std::string& filter, const std::string& name) {
    const size_t dash = filter.find('-');
    const std::string pos = dash == std::string::npos ? filter : filter.substr(0, dash);
    const std::string neg = dash == std::string::npos ? "" : filter.substr(dash + 1);
    return any_match(pos.empty() ? "*" : pos, name) && !(!neg.empty() && any_match(neg, name));
}

bool same_file(const std::string& path, const std::string& name) {
    return path == name ||
           (path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
            path[path.size() - name.size() - 1] == '/');
}

// The files whose tests this program holds, in the order they register.
std::vector<std::string> test_files() {
    std::vector<std::string> files;
    std::set<std::string> seen;
    testing::UnitTest* u = testing::UnitTest::GetInstance();
    for (int i = 0; i < u->total_test_suite_count(); i++) {
        const testing::TestSuite* ts = u->GetTestSuite(i);
        for (int j = 0; j < ts->total_test_count(); j++) {
            const std::string f = ts->GetTestInfo(j)->file();
            if (seen.insert(f).second) files.push_back(f);
        }
    }
    return files;
}

// The tests of `file` that the filter given on the command line selects,
// as a filter of their full names ("" when none), and the file's path as
// its tests record it.
std::string file_filter(const std::string& file, std::string* path) {
    const std::string user = GTEST_FLAG_GET(filter);
    std::string filter;
    testing::UnitTest* u = testing::UnitTest::GetInstance();
    for (int i = 0; i < u->total_test_suite_count(); i++) {
        const testing::TestSuite* ts = u->GetTestSuite(i);
        for (int j = 0; j < ts->total_test_count(); j++) {
            const testing::TestInfo* t = ts->GetTestInfo(j);
            if (!same_file(t->file(), file)) continue;
            if (path) *path = t->file();
            const std::string name = std::string(ts->name()) + "." + t->name();
            if (filter_match(user, name)) filter += (filter.empty() ? "" : ":") + name;
        }
    }
    return filter;
}

// Runs only the selected tests of `file`, with that file's environments.
// False when the program holds no test of that file: a test entry that
// names the wrong file must fail, not pass having run nothing.
bool select_file(const std::string& file) {
    std::string path;
    const std::string filter = file_filter(file, &path);
    if (path.empty()) {
        fprintf(stderr, "no test of this program comes from %s\n", file.c_str());
        return false;
    }
    GTEST_FLAG_SET(filter, filter.empty() ? "-*" : filter);
    for (testing::Environment* env : ktest::file_environments(path)) testing::AddGlobalTestEnvironment(env);
    // Still the only thread: the namespace is the whole process's.
    if (ktest::own_shm_wanted(path)) ktest::enter_own_shm();
    return true;
}

// Runs each file's tests in a child process of this program, one after
// another; fails when any of them fails.
int run_each_file(const std::vector<std::string>& argv, const std::vector<std::string>& files) {
    int result = 0;
    for (const std::string& f : files) {
        if (file_filter(f, nullptr).empty()) continue;
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "KESTREL_TEST_FILE=", 18) != 0) env_strings.push_back(*e);
        }
        env_strings.push_back("KESTREL_TEST_FILE=" + f);
        std::vector<char*> envp;
        for (std::string& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> arg_strings = argv;
        std::vector<char*> args;
        for (std::string& a : arg_strings) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), envp.data()) != 0) return 1;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result = 1;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all_args(argv, argv + argc);
    testing::InitGoogleTest(&argc, argv);
    const char* only = getenv("KESTREL_TEST_FILE");
    if (only && *only) {
        if (!select_file(only)) return 1;
    } else {
        const std::vector<std::string> files = test_files();
        if (files.size() > 1) return run_each_file(all_args, files);
        if (files.size() == 1) select_file(files[0]);
    }
    remove_orphaned_sandboxes();
    std::string root = ktest::sandbox_dir();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    struct {
        const char* var;
        const char* sub;
    } dirs[] = {
        {"KESTREL_DOCS_DIR", "docs"},
        {"KESTREL_CONFIG_DIR", "config"},
        {"KESTREL_TEMP_DIR", "temp"},
        {"XDG_DATA_HOME", "xdg_data"},
        {"XDG_CONFIG_HOME", "xdg_config"},
        {"XDG_RUNTIME_DIR", "xdg_runtime"},
        {"HOME", "home"},
    };
    for (auto& d : dirs) {
        std::string p = root + "/" + d.sub;
        fs::create_directories(p, ec);
        setenv(d.var, p.c_str(), 1);
    }
    // Headless by default: same code paths, no screen and no sound card.
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    // No JACK: whatever state the machine's JACK is in, it is not ours. The
    // tests of JACK turn it back on when they start a server of their own.
    setenv("KESTREL_NO_JACK", "1", 0);
    const pid_t self = getpid();
    int result = RUN_ALL_TESTS();
    // Not from a forked child that came back here.
    if (getpid() == self) fs::remove_all(root, ec);
#ifdef KTEST_LSAN
    // LeakSanitizer's check runs here, not at exit: the GL driver's exit
    // handlers end its threads, and a thread ending while the check stopped
    // the world to scan it was seen to crash the check. This also turns the
    // check at exit off; it still fails the program when it finds a leak.
    __lsan_do_leak_check();
#endif
    return result;
}
