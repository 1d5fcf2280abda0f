// Child processes for tests that need an outside program (a JACK server, its
// command-line clients): started with posix_spawn (a server tied to the test
// by fork), stopped by their own id.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/test_util.h"

extern char** environ;

namespace ktest {

inline bool have_program(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// A child process we started; killed by its id when the handle goes away.
// Its standard output goes to `out`, its errors to `err`. One that must not
// outlive a test that crashed (a server whose clients would wait on it for
// good) is `tied`: the kernel ends it when the thread that started it ends.
struct child {
    pid_t pid = -1;
    child(std::vector<std::string> args, const std::string& out = "/dev/null",
          const std::string& err = "/dev/null", bool tied = false) {
        if (tied) {
            start_tied(args, out, err);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Between fork and exec only calls safe in a forked copy of a threaded
    // process: the arguments are made ready before.
    void start_tied(std::vector<std::string>& args, const std::string& out, const std::string& err) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        pid = fork();
        if (pid != 0) return;
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(127);  // the parent was gone already
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;
    // Patient before it kills: a JACK server killed on a loaded machine
    // leaves its entry in the machine's registry of eight servers for good.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        for (int i = 0; i < 1500; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~child() { stop(); }
};

// Standard output of a shell command.
inline std::string run(const std::string& cmd) {
    return command_output(cmd);
}

// Deadline of the waits for a JACK server and its clients: they only end a
// wait that never ends, and a server starved by a loaded machine (sanitizer
// builds, every core busy) can take many seconds to answer.
constexpr int kJackWaitMs = 60000;

// Asks f until it is true; the limit only ends a wait that never ends
// (longer under ThreadSanitizer, which slows the programs started).
template <class F>
bool wait_for(F f, int ms = kJackWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms * kHangLimitScale);
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the running JACK server lists the port `name`.
// JACK's command-line clients can block for good on a server slow to
// answer (seen under load): each gets a time limit, and the waits around
// them try again.
inline const std::string kJackLimit = "timeout -k 2 15 ";

inline bool has_port(const std::string& name) {
    return run(kJackLimit + "jack_lsp 2>/dev/null").find(name + "\n") != std::string::npos;
}

// Whether the server lists the connection `from` -> `to`.
inline bool jack_connected(const std::string& from, const std::string& to) {
    return run(kJackLimit + "jack_lsp -c 2>/dev/null").find(from + "\n   " + to + "\n") != std::string::npos;
}

// Connects `from` to `to` once the server lists both. A client lists its
// ports as soon as it registers them but JACK refuses connections to it
// until it is active, and a command-line client can fail on a starved
// server: the connection is tried again until the server lists it.
inline bool jack_connect_ports(const std::string& from, const std::string& to, int ms = kJackWaitMs) {
    if (!wait_for([&] { return has_port(from) && has_port(to); }, ms)) return false;
    const std::string cmd = kJackLimit + "jack_connect '" + from + "' '" + to + "' >/dev/null 2>&1";
    return wait_for(
        [&] {
            if (jack_connected(from, to)) return true;
            return system(cmd.c_str()) == 0 && jack_connected(from, to);
        },
        ms);
}

// Runs a shell command until it succeeds (a connection to a client that is
// still starting), for up to ms.
inline bool retry(const std::string& cmd, int ms = kJackWaitMs) {
    std::string quiet = cmd + " >/dev/null 2>&1";
    return wait_for([&] { return system(quiet.c_str()) == 0; }, ms);
}

// A client lists its ports as soon as it registers them, but JACK refuses
// connections to it until it is active: waits until `port` (a MIDI output,
// or an input when `input`) takes a connection from a silent probe client.
inline bool wait_active(const std::string& port, bool input, int ms = kJackWaitMs) {
    std::string probe = "kprobe" + std::to_string(getpid());
    // The sequencer's one note starts past the end of its loop: it never plays.
    child c(input ? std::vector<std::string>{"jack_midiseq", probe, "48000", "96000", "60", "1"}
                  : std::vector<std::string>{"jack_midi_dump", probe});
    std::string mine = probe + (input ? ":out" : ":input");
    std::string pair = input ? "'" + mine + "' '" + port + "'" : "'" + port + "' '" + mine + "'";
    if (!retry(kJackLimit + "jack_connect " + pair, ms)) return false;
    retry(kJackLimit + "jack_disconnect " + pair, ms);
    return true;
}

// The error output of this process's JACK server.
inline std::string jackd_log() {
    return sandbox_path("jackd_" + std::to_string(getpid()) + ".log");
}

// What the server has logged so far: shown when a test's MIDI went missing.
inline std::string jackd_log_text() {
    std::ifstream f(jackd_log());
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Cycles the server has logged as missed so far. On a loaded machine a
// client can miss its cycle, and that cycle's MIDI is lost; a test that
// finds events missing tells that apart from a fault of ours with this.
inline int jack_missed_cycles() {
    std::string log = jackd_log_text();
    int n = 0;
    for (const char* mark : {"XRun", "Process error"})
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) n++;
    return n;
}

// A JACK server of our own (dummy backend, a name of `prefix` and our
// process id, made this process's default server, JACK turned on for this
// process and its children), once it lists its system ports. Its files lie
// in the process's own /dev/shm when the test file asked for one
// (ktest::own_shm), where no other test's server or cleanup can reach
// them; without it (not root) only the name is ours. Its errors go
// to jackd_log(). Periods of 21 ms leave room for a client that a loaded
// machine schedules late. Null when jackd or jack_lsp is missing or it did
// not start.
inline std::unique_ptr<child> start_jackd(const std::string& prefix) {
    if (!have_program("jackd") || !have_program("jack_lsp")) return nullptr;
    std::string server = prefix + std::to_string(getpid());
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    unsetenv("KESTREL_NO_JACK");
    std::unique_ptr<child> jackd(
        new child({"jackd", "--no-realtime", "-n", server, "-d", "dummy", "-r", "48000", "-p", "1024"},
                  "/dev/null", jackd_log(), true));
    if (jackd->pid <= 0 ||
        !wait_for(
            [] { return run(kJackLimit + "jack_lsp 2>/dev/null").find("system:") != std::string::npos; },
            kJackWaitMs))
        return nullptr;
    return jackd;
}

}  // namespace ktest
