// Sanitizer reports of the applications the tests start. A child's reports
// go to files of its own in the sandbox instead of its error output, which
// some tests throw away and others never search, and the test that started
// it fails on any of them.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/test_util.h"

namespace ktest {

// The folder of the reports, made here. Called in the parent: a forked
// child has another process id, and so another default sandbox.
inline std::string sanitizer_log_dir() {
    std::string dir = sandbox_path("sanitizer_logs");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

// Adds log_path=<dir>/<tool> to each sanitizer's options, after what the
// environment already sets (the suppressions, the presets' flags); the
// runtime writes <dir>/<tool>.<pid>. Called in the child before exec, or
// in the parent before a spawn that hands on its environment.
inline void set_sanitizer_logs(const std::string& dir) {
    static const char* const kTools[][2] = {
        {"ASAN_OPTIONS", "asan"}, {"TSAN_OPTIONS", "tsan"}, {"UBSAN_OPTIONS", "ubsan"}};
    for (const auto& t : kTools) {
        const char* old = getenv(t[0]);
        std::string v =
            std::string(old && *old ? old : "") + (old && *old ? ":" : "") + "log_path=" + dir + "/" + t[1];
        setenv(t[0], v.c_str(), 1);
    }
}

// The reports that process pid left, "" when none. Not every file holds
// one: a huge allocation that the allocator's cap refused (a program's own
// request) leaves a warning line, and matched leak suppressions a table.
inline std::string sanitizer_reports(const std::string& dir, pid_t pid) {
    std::string text;
    const std::string suffix = "." + std::to_string(pid);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix))
            continue;
        std::ifstream f(e.path());
        std::stringstream ss;
        ss << f.rdbuf();
        std::string report = ss.str();
        bool found = false;
        for (const char* mark : {"ERROR: ", "WARNING: ThreadSanitizer", "runtime error", "SUMMARY: "})
            found = found || report.find(mark) != std::string::npos;
        if (found) text += "--- " + e.path().string() + "\n" + report;
        // A later child with the same number starts clean.
        std::filesystem::rename(e.path(), e.path().string() + ".seen", ec);
    }
    return text;
}

// Fails the running test when process pid left a report.
inline void expect_no_sanitizer_reports(const std::string& dir, pid_t pid, const std::string& what) {
    std::string r = sanitizer_reports(dir, pid);
    if (!r.empty()) ADD_FAILURE() << what << " (process " << pid << ") left sanitizer reports:\n" << r;
}

}  // namespace ktest
