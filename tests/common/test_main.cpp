// Test entry point: gives each test executable an empty sandbox and points the
// engine's virtual disks into it before any test runs; the sandbox goes away
// when the tests end, passed or failed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/common/test_util.h"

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

}  // namespace

int main(int argc, char** argv) {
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
    testing::InitGoogleTest(&argc, argv);
    const pid_t self = getpid();
    int result = RUN_ALL_TESTS();
    // Not from a forked child that came back here.
    if (getpid() == self) fs::remove_all(root, ec);
    return result;
}
