// Sandbox and path helpers of the unit tests.
#include "tests/common/test_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

namespace ktest {

namespace {
struct FileEnv {
    std::string file;
    testing::Environment* env;
};
// Filled by static initialisers, before main(); read once after.
std::vector<FileEnv>& file_envs() {
    // A function-local static is built on first use, so static initialisers of other source files
    // may call this in whatever order they run.
    static std::vector<FileEnv> envs;
    return envs;
}
}  // namespace

const testing::Environment* add_environment(const char* file, testing::Environment* env) {
    // Only the pointer is kept; nothing in these helpers deletes the environment.
    file_envs().push_back({file, env});
    return env;
}

std::vector<testing::Environment*> file_environments(const std::string& file) {
    std::vector<testing::Environment*> out;
    for (FileEnv& e : file_envs()) {
        // The match is on the exact text, so the caller must pass the same spelling `__FILE__`
        // gave. Environments come out in the order they were added.
        if (e.file == file) out.push_back(e.env);
    }
    return out;
}

namespace {
std::vector<std::string>& own_shm_files() {
    static std::vector<std::string> files;
    return files;
}
// Set only once the tmpfs is mounted; from then on enter_own_shm() returns 0 without mounting a
// second one over it.
bool g_has_own_shm = false;
}  // namespace

bool own_shm(const char* file) {
    own_shm_files().push_back(file);
    return true;
}

bool own_shm_wanted(const std::string& file) {
    for (const std::string& f : own_shm_files())
        if (f == file) return true;
    return false;
}

int enter_own_shm() {
    if (g_has_own_shm) return 0;
    // Private propagation first: the tmpfs must not show up in the
    // machine's namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        // The chain above stops at its first failing call, so errno still belongs to that call.
        fprintf(stderr, "no /dev/shm of our own (%s): JACK's files are shared with the machine\n",
                strerror(errno));
        return -1;
    }
    g_has_own_shm = true;
    return 0;
}

bool has_own_shm() {
    return g_has_own_shm;
}

std::string default_sandbox_prefix() {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    // The error_code overload does not throw: an unusable temporary folder falls back to /tmp.
    return (ec ? std::string("/tmp") : tmp.string()) + "/kestrel-test-";
}

std::string sandbox_dir() {
    const char* s = getenv("KESTREL_TEST_SANDBOX");
    if (s && *s) return s;
    // The process id keeps test programs running side by side apart. A forked child that calls
    // this without the variable set gets a different folder from its parent's.
    return default_sandbox_prefix() + std::to_string(getpid());
}

std::string sandbox_path(const std::string& name) {
    return sandbox_dir() + "/" + name;
}

// The build configures both paths; ctest's environment may point elsewhere
// (a copied tree), but a test program run by hand from any folder still
// finds its fixtures.
std::string source_dir() {
    const char* s = getenv("KESTREL_SOURCE_DIR");
    return s && *s ? s : KESTREL_TEST_SOURCE_DIR;
}

std::string binary_dir() {
    const char* s = getenv("KESTREL_BINARY_DIR");
    return s && *s ? s : KESTREL_TEST_BINARY_DIR;
}

std::string built_program(const std::string& rel) {
    return binary_dir() + "/" + rel;
}

bool tools_built() {
    return KESTREL_TEST_TOOLS != 0;
}

std::string command_output(const std::string& cmd) {
    std::string s;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) s.append(buf, n);
    // The command's exit status is dropped, so a failing command still returns what it printed.
    pclose(p);
    return s;
}

unsigned long long sigign_of(const std::string& status) {
    const size_t at = status.find("SigIgn:");
    unsigned long long ignored = 0;
    if (at == std::string::npos || sscanf(status.c_str() + at, "SigIgn: %llx", &ignored) != 1) return ~0ull;
    // Signal n is bit n-1, so 3 << 31 covers signals 32 and 33: a mask of 180001000 (hex) becomes
    // 1000, signal 13 alone. A parsed result therefore never equals the ~0 returned for a missing
    // line.
    return ignored & ~(3ull << 31);
}

std::string system_python() {
    if (access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
    return "";
}

namespace {
int quiet(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}
}  // namespace

std::string deb_fixtures(const std::string& name, const std::string& packages, int timeout_s) {
    std::string dir = binary_dir() + "/" + name;
    // The marker is made by the last step of the command below, so it stands for a complete
    // unpack; an interrupted fetch lacks it and starts over.
    if (access((dir + "/.done").c_str(), F_OK) == 0) return dir + "/x";
    std::string failed = dir + "/.failed";
    struct stat st;
    // A failure 600 s old returns at once; at 3600 s the fetch is tried again.
    if (stat(failed.c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 3600) return "";
    // Missing tools leave no failure marker, so installing them takes effect on the next call.
    if (quiet("command -v apt-get && command -v dpkg-deb") != 0) return "";
    // No retries and short timeouts: apt's defaults retry with growing pauses.
    std::string cmd = "mkdir -p " + dir + " && cd " + dir + " && rm -rf x *.deb && timeout " +
                      std::to_string(timeout_s) +
                      " apt-get -q -o Acquire::Retries=0 -o Acquire::http::Timeout=10"
                      " -o Acquire::https::Timeout=10 download " +
                      packages + " && for d in *.deb; do dpkg-deb -x $d x || exit 1; done && touch .done";
    if (quiet(cmd) == 0) return dir + "/x";
    // The fetch may have failed before its folder existed, hence the second mkdir. Touching an old
    // marker renews its time and restarts the hour.
    quiet("mkdir -p " + dir + " && touch " + failed);
    return "";
}

}  // namespace ktest
