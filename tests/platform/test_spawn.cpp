// Starting other programs: the error of a program that cannot run comes
// back and leaves no child behind; descriptors are set up from the
// parent's, even where one change's target is another's source. (What the
// child's signals become: the URL opener's tests.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/linux/spawn.h"
#include "tests/common/test_util.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs bash -c script (dash reaches descriptors up to 9 only) with the
// descriptor changes; its exit status, or -1.
int run_bash(const std::string& script, const linux_spawn_fd* fds, int fd_count) {
    char sh[] = "bash", c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(script.c_str()), nullptr};
    pid_t pid = -1;
    int err = linux_spawn(&pid, "bash", true, fds, fd_count, argv, environ);
    EXPECT_EQ(err, 0) << strerror(err);
    if (err) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Spawn, AProgramThatCannotRunGivesItsError) {
    std::string plain = ktest::sandbox_path("not-executable");
    std::ofstream(plain) << "#!/bin/sh\n";
    chmod(plain.c_str(), 0644);
    const linux_spawn_fd bad_file[] = {{1, "/nonexistent-folder/out", O_WRONLY | O_CREAT, -1}};
    const linux_spawn_fd not_open[] = {{3, nullptr, 0, 999}};
    struct {
        const char* what;
        const char* file;
        bool search;
        const linux_spawn_fd* fds;
        int fd_count;
        int err;
    } cases[] = {
        {"not in PATH", "no-such-program-here", true, nullptr, 0, ENOENT},
        {"no such file", "/nonexistent-folder/prog", false, nullptr, 0, ENOENT},
        {"not executable", plain.c_str(), false, nullptr, 0, EACCES},
        {"a file that cannot be opened", "/bin/true", false, bad_file, 1, ENOENT},
        {"a descriptor that is not open", "/bin/true", false, not_open, 1, EBADF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char arg0[] = "prog";
        char* argv[] = {arg0, nullptr};
        pid_t pid = -1;
        EXPECT_EQ(linux_spawn(&pid, c.file, c.search, c.fds, c.fd_count, argv, environ), c.err);
        EXPECT_EQ(pid, -1);
    }
    // The children that failed were waited for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Each target gets what the parent's source held: fd S is both the target
// of the first change and the source of the second, which still copies the
// parent's S (the pipe), not the file the first change opened there.
TEST(Spawn, DescriptorsComeFromTheParent) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int s = fcntl(p[1], F_DUPFD_CLOEXEC, 40);
    ASSERT_GE(s, 40);
    close(p[1]);
    std::string out = ktest::sandbox_path("spawn-out.txt");
    const linux_spawn_fd fds[] = {
        {s, "/dev/null", O_WRONLY, -1},
        {s + 1, nullptr, 0, s},
        {1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, -1},
    };
    const std::string script = "echo to-pipe >&" + std::to_string(s + 1) + "; echo to-file";
    EXPECT_EQ(run_bash(script, fds, 3), 0);
    close(s);
    char buf[64] = {};
    ssize_t n = read(p[0], buf, sizeof(buf) - 1);
    close(p[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "to-pipe\n");
    EXPECT_EQ(read_file(out), "to-file\n");
}

// A descriptor the application opened (a library's, without
// close-on-exec) stays behind; the ones given go along. The child lists
// what it holds.
TEST(Spawn, OnlyWhatIsGivenGoesAlong) {
    int leak[2], given[2];
    ASSERT_EQ(pipe(leak), 0);
    ASSERT_EQ(pipe2(given, O_CLOEXEC), 0);
    struct stat left, handed;
    ASSERT_EQ(fstat(leak[1], &left), 0);
    ASSERT_EQ(fstat(given[1], &handed), 0);
    std::string out = ktest::sandbox_path("spawn-fds.txt");
    const linux_spawn_fd fds[] = {{1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, -1},
                                  {7, nullptr, 0, given[1]}};
    EXPECT_EQ(run_bash("ls -l /proc/self/fd/", fds, 2), 0);
    for (int fd : {leak[0], leak[1], given[0], given[1]}) close(fd);
    const std::string ls = read_file(out);
    const std::string pipe_of = "pipe:[";
    EXPECT_EQ(ls.find(pipe_of + std::to_string(left.st_ino) + "]"), std::string::npos) << ls;
    EXPECT_NE(ls.find(" 7 -> " + pipe_of + std::to_string(handed.st_ino) + "]"), std::string::npos) << ls;
}

}  // namespace
