// Small helpers shared by the unit tests: sandbox folders and the path of the
// source tree, so tests never touch the real home folder.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

namespace testing {
class Environment;
}

namespace ktest {
// A test file's global environment (set up before its tests, torn down
// after them). A folder's test program holds many files and runs one file's
// tests per process, so only that file's environments are added; `file` is
// the caller's __FILE__. Returns env.
const testing::Environment* add_environment(const char* file, testing::Environment* env);
// The environments added for `file` (the test entry point adds them).
std::vector<testing::Environment*> file_environments(const std::string& file);

// A test file whose tests start JACK servers asks for a /dev/shm of its own
// (`file` is the caller's __FILE__): JACK keeps machine-wide state there (a
// registry of eight servers, its metadata database, semaphores), which
// servers of tests run side by side would share, and a server killed in one
// could spoil for the others. Returns true.
bool own_shm(const char* file);
// Whether `file` asked for it.
bool own_shm_wanted(const std::string& file);
// Moves this process (and the children it starts) into a mount namespace of
// its own with a fresh tmpfs on /dev/shm; called by the test entry point
// before any thread starts, since only the calling thread moves. 0, or -1
// with the reason printed (not root: the servers then share the machine's).
int enter_own_shm();
// Whether this process has a /dev/shm of its own.
bool has_own_shm();

// Root of this test executable's sandbox (emptied when the executable
// starts, removed when its tests end): KESTREL_TEST_SANDBOX, or the
// default prefix and the process id.
std::string sandbox_dir();
// "<temporary folder>/kestrel-test-".
std::string default_sandbox_prefix();
// A file or folder inside the sandbox.
std::string sandbox_path(const std::string& name);
// The source tree's root, for fixtures under tests/.
std::string source_dir();
// The build folder (the application binary, downloaded fixtures).
std::string binary_dir();
// A program the build makes, by its path below the build folder
// ("lumenweave", "tools/corvid_render/corvid_render"): the same whether
// CTest or a person runs the tests, from any folder.
std::string built_program(const std::string& rel);
// Whether this build makes the command-line tools (KESTREL_TOOLS).
bool tools_built();
// What a shell command writes to its standard output, whole ("" when it
// cannot be started).
std::string command_output(const std::string& cmd);
// The signals a /proc status text's "SigIgn:" line shows ignored (bit n-1
// for signal n; ~0 when it has none), but glibc's two internal ones (32 and
// 33): its calls cannot change them, a launcher that started the tests
// through posix_spawn left them ignored, and whether they still are after an
// exec depends on whether glibc installed its handler in the program.
unsigned long long sigign_of(const std::string& status);
// Debian's own python3, which has numpy; empty when it is missing.
std::string system_python();
// Debian packages fetched once (apt-get download, unpacked with dpkg-deb -x)
// into the build folder's folder `name`, never committed: the folder they
// were unpacked into, or "" when they can't be had. A fetch that failed
// within the last hour is not tried again, so runs without a network do not
// wait for it each time.
std::string deb_fixtures(const std::string& name, const std::string& packages, int timeout_s = 90);
// Factor for the limits that only end a hung child process: the
// ThreadSanitizer build runs several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kHangLimitScale = 4;
#else
constexpr int kHangLimitScale = 1;
#endif
}  // namespace ktest

// Fails the test when a program the build should have made is missing:
// a test that cannot run it must not pass as skipped.
#define KTEST_NEED_BUILT(path) \
    ASSERT_EQ(access((path).c_str(), X_OK), 0) << (path) << " is missing: build every target first"
