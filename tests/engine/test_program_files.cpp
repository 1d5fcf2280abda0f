// A program's files stay its own. The URL opener it asks for (and the
// browser that would run under it) gets what the application's launcher
// passed, standard streams included, and none of the files, FIFOs or
// folder listings the program holds open: the reader of a FIFO the program
// writes sees its end at the program's fclose while the opener still runs.
// An open that fails says which one and why.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// This process's descriptors without close-on-exec: what the application
// inherits from it as its launcher.
std::set<int> inheritable_fds() {
    std::set<int> s;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        const int fd = atoi(e.path().filename().c_str());
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) s.insert(fd);
    }
    return s;
}

// The descriptors of an `ls -l` of /proc/self/fd, with what each holds.
std::map<int, std::string> listed_fds(const std::string& ls) {
    std::map<int, std::string> m;
    std::istringstream in(ls);
    std::string line;
    while (std::getline(in, line)) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const size_t space = line.rfind(' ', arrow - 1);
        m[atoi(line.substr(space + 1, arrow - space - 1).c_str())] = line.substr(arrow + 4);
    }
    return m;
}

// The stand-in opener lists its descriptors (ls's own listing of them
// aside, it has what the opener was given), then holds them until the
// gate's writer goes.
const char* const kOpener =
    "#!/bin/sh\n"
    "ls -l /proc/self/fd/ > \"$FDREC.$$\"\n"
    "mv \"$FDREC.$$\" \"$FDREC\"\n"
    "read held < \"$GATE\"\n";

// A file, a FIFO and a folder listing held while the opener starts; the
// FIFO closed once the opener has shown what it got, the rest once its
// reader has seen the end. Each wait is bounded, so the program ends.
const char* const kProgram = R"(f = fopen("1:/kept_open.txt", "wb") fprintf(f, "kept\n")
p = fopen("1:/fifo", "wb") fputs("through the fifo\n", p) fflush(p)
l = new_flist("1:/", -1)
printf("opened %d %d %d\n", f > 0, p > 0, l >= 0)
open_url("https://example.com/a")
k = 0 while get_file_size("opener_fds.txt") == 0 && k < 6000 { sleep(10) k + 1 }
fclose(p)
printf("fifo closed\n")
k = 0 while get_file_size("1:/reader_done") == 0 && k < 6000 { sleep(10) k + 1 }
fclose(f) remove_flist(l)
printf("program done\n")
)";

TEST(ProgramFiles, TheOpenerGetsNoneOfThem) {
    const std::string root = ktest::sandbox_path("program_files_opener");
    fs::remove_all(root);
    const std::string docs = root + "/docs", bin = root + "/bin";
    fs::create_directories(docs);
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << kOpener;
    chmod((bin + "/xdg-open").c_str(), 0755);
    std::ofstream(root + "/prog.turo") << kProgram;
    const std::string launcher_file = root + "/launcher.txt";
    std::ofstream(launcher_file) << "the launcher's\n";
    ASSERT_EQ(mkfifo((docs + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((root + "/gate").c_str(), 0600), 0);
    // Held read-write, the gate lets the opener's read open and wait;
    // closed, it ends the opener. The reader's end, open before the
    // program's, lets the program's open go through.
    const int gate = open((root + "/gate").c_str(), O_RDWR | O_CLOEXEC);
    const int reader = open((docs + "/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    ASSERT_GE(reader, 0);

    // What this process passes on (a test runner may pass some too), and
    // one more descriptor of the launcher's own.
    const std::set<int> passed = inheritable_fds();
    int launcher_fd = 20;
    while (passed.count(launcher_fd)) launcher_fd++;

    ktest::AppOptions o;
    const char* path = getenv("PATH");
    o.env = {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")},
             {"FDREC", root + "/opener_fds.txt"},
             {"GATE", root + "/gate"}};
    o.in_child = [&] {
        const int fd = open(launcher_file.c_str(), O_RDONLY);
        return fd >= 0 && dup2(fd, launcher_fd) == launcher_fd && close(fd) == 0;
    };
    std::string through;
    bool ended = false, gave_up = false;
    const auto start = std::chrono::steady_clock::now();
    o.while_running = [&](pid_t) {
        if (ended || gave_up) return;
        char buf[256];
        ssize_t n;
        while ((n = read(reader, buf, sizeof(buf))) > 0) through.append(buf, (size_t)n);
        // Nothing read before the program's open is no end yet.
        if (n == 0 && !through.empty()) {
            ended = true;
        } else if (std::chrono::steady_clock::now() - start >
                   std::chrono::seconds(20 * ktest::kHangLimitScale)) {
            gave_up = true;
        }
        if (!ended && !gave_up) return;
        // The opener goes too: it holds the run's output, as it should.
        std::ofstream(docs + "/reader_done") << "done\n";
        close(gate);
    };
    const ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
    if (!ended && !gave_up) close(gate);
    close(reader);

    EXPECT_TRUE(r.exited_ok()) << r.out;
    EXPECT_NE(r.out.find("opened 1 1 1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("program done\n"), std::string::npos) << r.out;
    EXPECT_EQ(through, "through the fifo\n");
    EXPECT_TRUE(ended) << "the FIFO's reader saw no end after the program's fclose while the opener ran\n"
                       << r.out;

    const std::string ls = read_all(root + "/opener_fds.txt");
    const std::map<int, std::string> got = listed_fds(ls);
    ASSERT_FALSE(got.empty()) << "the opener did not run\n" << r.out;
    std::set<int> want = passed;
    want.insert({1, 2, launcher_fd});  // the run's output pipe on 1 and 2
    std::set<int> seen;
    for (const auto& [fd, target] : got) {
        if (target.rfind("/proc/", 0) == 0) continue;  // ls reading the list
        seen.insert(fd);
        EXPECT_TRUE(target.find(docs) == std::string::npos)
            << "the program's " << target << " reached the opener:\n"
            << ls;
    }
    EXPECT_EQ(seen, want) << ls;
    EXPECT_EQ(got.count(launcher_fd) ? got.at(launcher_fd) : "", launcher_file) << ls;
}

// Opens that fail: a mode the program wrote over (as a call may by a
// string literal's container number), a missing folder, every handle
// taken. Each says the call and the system's reason.
TEST(ProgramFiles, AFailedOpenSaysWhy) {
    const std::string root = ktest::sandbox_path("program_files_failed");
    fs::remove_all(root);
    fs::create_directories(root + "/docs");
    std::ofstream(root + "/docs/many.txt") << "x";
    std::ofstream(root + "/prog.turo") << R"(m = "rb" m[0] = 'n' m[1] = 7
printf("bad mode %d\n", fopen("1:/many.txt", m))
printf("no folder %d\n", fopen("1:/no/such/folder.txt", "rb"))
k = 0 while k < 300 { if fopen("1:/many.txt", "rb") == 0 { break } k + 1 }
printf("many opened %d\n", k > 200)
)";
    const ktest::AppRun r = ktest::run_app(root, {"prog.turo"});
    EXPECT_TRUE(r.exited_ok()) << r.out;
    for (const char* line :
         {"bad mode 0\n", "no folder 0\n", "fopen(\"1:/many.txt\", \"n\\x07\") error: Invalid argument\n",
          "fopen(\"1:/no/such/folder.txt\", \"rb\") error: No such file or directory\n",
          "fopen(\"1:/many.txt\", \"rb\") error: Too many open files\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("many opened 1\n"), std::string::npos) << r.out;
}

}  // namespace
