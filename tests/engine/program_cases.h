// Programs run one at a time by the real application (headless, disk
// audio), each checked for the lines it must print and for a clean end:
// status 0, no sanitizer report and an empty leak report.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace ktest {

struct ProgramCase {
    const char* name;
    const char* program;
    std::vector<const char*> lines;  // each must appear in the output
    const char* skip_if = nullptr;   // a line that means the case can't run here
    bool fifo = false;               // a named pipe "fifo" in the program's folder
    // A system call (SYS_...) a thread of the program must be seen blocked
    // in before the file "go" is made in its folder, which the program
    // waits for; -1: none.
    long blocked_in = -1;
};

// Each case in a sandbox folder of its own, `prefix` + its name.
template <size_t N>
void run_program_cases(const std::string& prefix, const ProgramCase (&cases)[N]) {
    KTEST_NEED_BUILT(app_binary());
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = sandbox_path(prefix + c.name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::ofstream(root + "/prog.turo", std::ios::binary) << c.program;
        if (c.fifo) {
            ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0) << root;
        }
        AppOptions o;
        bool went = false;
        if (c.blocked_in >= 0) o.while_running = go_once_blocked_in(c.blocked_in, root + "/go", &went);
        AppRun r = run_app_with(root, {"prog.turo"}, o);
        if (c.skip_if && r.out.find(c.skip_if) != std::string::npos) {
            std::printf("%s: skipped (%s)\n", c.name, c.skip_if);
            continue;
        }
        EXPECT_TRUE(r.exited_ok()) << r.out;
        if (c.blocked_in >= 0) {
            EXPECT_TRUE(went) << "no thread was seen in its call\n" << r.out;
        }
        for (const char* line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
        for (const char* bad : {"Not freed", "runtime error", "AddressSanitizer", "ThreadSanitizer"})
            EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << r.out;
    }
}

}  // namespace ktest
