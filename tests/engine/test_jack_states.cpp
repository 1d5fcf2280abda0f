// The built application against JACK in bad states: a metadata database
// whose lock a killed client left behind, a database cut short, a server
// that accepts connections and never answers. Each starts the application,
// runs a program and ends by itself. And SIGTERM ends the application during
// its start and while a program runs.
//
// The bad states are made in a private mount namespace with a /dev/shm of
// its own (the machine's JACK files are shared with everything else that
// runs); skipped where that, gdb, jackd or jack_lsp is missing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/common/child_process.h"
#include "tests/common/test_util.h"

namespace {

std::string app_path() {
    return ktest::binary_dir() + "/lumenweave";
}

// Empty when the namespace, its /dev/shm and the JACK tools are there, else
// why not.
std::string missing() {
    static std::string why = [] {
        for (const char* p : {"unshare", "gdb", "jackd", "jack_lsp", "timeout"})
            if (!ktest::have_program(p)) return std::string(p) + " is missing";
        if (access(app_path().c_str(), X_OK) != 0) return std::string("lumenweave is not built");
        if (system(
                "unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /dev/shm' >/dev/null 2>&1") !=
            0)
            return std::string("no private mount namespace with its own /dev/shm (needs root)");
        return std::string();
    }();
    return why;
}

// Runs `body` with bash in a private mount namespace on a fresh tmpfs
// /dev/shm, after the helpers below; gives what it printed.
std::string in_namespace(const std::string& name, const std::string& body) {
    std::string dir = ktest::sandbox_path("jack_" + name);
    std::string cmd = "mkdir -p " + dir + "/docs " + dir + "/config " + dir + "/temp";
    if (system(cmd.c_str()) != 0) return "";
    std::ofstream(dir + "/hello.turo") << "printf(\"hello from the program\\n\")\n";
    std::ofstream(dir + "/frames.turo") << "printf(\"running\\n\")\nwhile 1 { frame() }\n";
    std::ofstream(dir + "/busy.turo") << "printf(\"running\\n\")\nx = 0\nwhile 1 { x + 1 }\n";
    std::string script = dir + "/case.sh";
    std::ofstream(script)
        << "set -u\nmount -t tmpfs tmpfs /dev/shm || exit 99\ncd " + dir +
               // The server goes with the script, stopped or not.
               "\nJACKD=\ntrap '[ -n \"$JACKD\" ] && kill -9 $JACKD 2>/dev/null; wait' EXIT" +
               "\n"
               "export KESTREL_DOCS_DIR=$PWD/docs KESTREL_CONFIG_DIR=$PWD/config "
               "KESTREL_TEMP_DIR=$PWD/temp\n"
               "export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy\n"
               // Mesa leaves blocks behind; the engine's own leak report stays on.
               "export ASAN_OPTIONS=\"${ASAN_OPTIONS:-}${ASAN_OPTIONS:+:}detect_leaks=0\"\n"
               "export JACK_DEFAULT_SERVER=kstate JACK_NO_AUDIO_RESERVATION=1\n"
               "unset KESTREL_NO_JACK\n"
               "APP=" +
               app_path() +
               "\n"
               "ms() { echo $(( $(date +%s%N) / 1000000 )); }\n"
               // The recipe of a stale lock: a client killed inside the lock call.
               // The next client is then seen waiting inside the lock (in its
               // mutex's condition wait), which no living client holds: where it
               // waits proves the state, not how long (a loaded machine makes any
               // client slow). The limits only end a hang.
               "stale_lock() {\n"
               "  timeout -k 2 30 gdb -q -batch -ex 'set breakpoint pending on' "
               "-ex 'break __lock_get' -ex run -ex finish -ex kill --args jack_lsp "
               ">gdb.log 2>&1\n"
               "  jack_lsp >/dev/null 2>&1 & local c=$! in_lock=0\n"
               "  for i in $(seq 240); do kill -0 $c 2>/dev/null || break\n"
               "    timeout -k 1 60 gdb -q -batch -p $c -ex 'thread apply all bt' >bt.log 2>&1\n"
               "    grep -A2 'pthread_cond_wait' bt.log | grep -q __db_pthread_mutex_lock && "
               "grep -q __lock_get bt.log && { in_lock=1; break; }\n"
               "    sleep 0.25; done\n"
               "  kill -9 $c 2>/dev/null; wait $c 2>/dev/null\n"
               "  echo \"next client: in the lock $in_lock\"\n"
               "}\n"
               "start_server() {\n"
               "  jackd --no-realtime -n kstate -d dummy -r 48000 -p 1024 >jackd.log 2>&1 &\n"
               "  JACKD=$!\n"
               "  for i in $(seq 1200); do [ -S /dev/shm/jack_kstate_$(id -u)_0 ] && "
               "break; sleep 0.1; done\n"
               // The first client of a fresh server: on a loaded machine it
               // has taken more than 10 s; the limit only ends a hang.
               "  timeout -k 1 60 jack_lsp >/dev/null 2>&1; echo \"server: $?\"\n"
               "}\n"
               // Runs the application on a program: its status and time.
               "run_app() {\n"
               "  local t0=$(ms)\n"
               "  timeout -k 1 120 $APP \"$@\" >app.log 2>&1; local rc=$?\n"
               "  echo \"app: $rc $(( $(ms) - t0 ))\"; cat app.log\n"
               "}\n"
               // Sends sig once the log shows `line`: the status and the time
               // from the signal to the end.
               "signal_app() {\n"
               "  local line=$1; shift\n"
               "  $APP \"$@\" >app.log 2>&1 & local pid=$!\n"
               "  for i in $(seq 2400); do grep -q \"$line\" app.log && break; sleep 0.05; done\n"
               "  local t0=$(ms); kill -TERM $pid\n"
               "  for i in $(seq 2400); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
               "  kill -9 $pid 2>/dev/null; wait $pid; local rc=$?\n"
               "  echo \"app: $rc $(( $(ms) - t0 ))\"; cat app.log\n"
               "}\n" +
               body + "\n";
    return ktest::run("timeout -k 5 240 unshare -m --propagation private bash " + script + " 2>&1");
}

struct AppResult {
    int status = -1;
    int ms = -1;
};

AppResult result(const std::string& out) {
    AppResult r;
    size_t at = out.find("app: ");
    if (at != std::string::npos) sscanf(out.c_str() + at, "app: %d %d", &r.status, &r.ms);
    return r;
}

// On a quiet machine a start with JACK in any of these states takes well
// under 5 s, and an end by signal at most the application's grace (6 s; 16
// s in sanitizer builds) before its watchdog ends it; a loaded machine
// makes both as long as it likes. What tells the old behaviour (waiting for
// good) apart is how the application ended: by itself, not by the time
// limits of the script (2 minutes, status 124 or 137), which only end a
// hang. The times are printed.
TEST(JackStates, TheApplicationStartsAndEndsWhateverStateJackIsIn) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    struct Case {
        const char* name;
        const char* setup;
        const char* expect;  // a line the setup printed, proving the state
        const char* log;     // a line the application logged, or ""
    } cases[] = {
        // No server: libjack is not even asked (it would make its database).
        {"no_server", "echo fresh", "fresh", ""},
        // The reproducer: every later client waits for good.
        {"stale_lock", "stale_lock", "next client: in the lock 1", ""},
        // A server of ours that started but no longer answers.
        {"silent_server", "start_server; kill -STOP $JACKD", "server: 0", "JACK did not answer in"},
        // Cut short under a running server: its clients die of SIGBUS, which
        // the next one's end shows however long a loaded machine takes to
        // start it (the limit only ends a hang). The server may die of the
        // cut itself (seen once on a loaded machine): then the state was not
        // reached, and it is made again on fresh files.
        {"cut_short_database",
         "for try in 1 2 3 4 5; do start_server; "
         "for f in /dev/shm/jack_db-$(id -u)/__db.00*; do truncate -s 4096 $f; done; "
         "timeout -k 1 60 jack_lsp >/dev/null 2>&1; rc=$?; echo \"next client: $rc\"; "
         "[ $rc = 135 ] && kill -0 $JACKD 2>/dev/null && { echo 'cut short, server running'; break; }; "
         "kill -9 $JACKD 2>/dev/null; wait $JACKD 2>/dev/null; JACKD=; rm -rf /dev/shm/*; done",
         "cut short, server running", "inter-app audio and JACK MIDI are off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = in_namespace(c.name, std::string(c.setup) +
                                                   "\nrun_app -ncl hello.turo\n"
                                                   "echo \"shm: $(ls /dev/shm | tr '\\n' ' ')|\"\n");
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        AppResult r = result(out);
        printf("%s: status %d after %d ms\n", c.name, r.status, r.ms);
        EXPECT_EQ(r.status, 0) << out;
        EXPECT_GE(r.ms, 0) << out;
        EXPECT_NE(out.find("hello from the program"), std::string::npos) << out;
        if (c.log[0]) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        }
        if (strcmp(c.name, "no_server") == 0) {
            EXPECT_NE(out.find("shm: |"), std::string::npos) << out;
        }
    }
}

TEST(JackStates, SigtermEndsTheApplicationInEveryState) {
    if (!missing().empty()) GTEST_SKIP() << missing();
    struct Case {
        const char* name;
        const char* body;
        bool running;  // the engine ran: the way out starts with its deinit
    } cases[] = {
        // During the start, held up by a server that does not answer.
        {"during_start", "start_server; kill -STOP $JACKD\nsignal_app 'AB controller init' frames.turo",
         false},
        // A program that runs frame by frame, and one that never yields.
        {"program_running", "signal_app '^running' frames.turo", true},
        {"program_busy", "signal_app '^running' busy.turo", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = in_namespace(c.name, c.body);
        AppResult r = result(out);
        printf("%s: status %d, ended %d ms after the signal\n", c.name, r.status, r.ms);
        EXPECT_GE(r.ms, 0) << out;
        // The orderly way out, or the plain exit when that takes too long.
        EXPECT_TRUE(r.status == 0 || r.status == 128 + SIGTERM) << out;
        if (c.running) {
            EXPECT_NE(out.find("kestrel_deinit() ..."), std::string::npos) << out;
        }
    }
}

}  // namespace
