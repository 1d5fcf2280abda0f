// MIDI from a script in the built application, through a JACK server the
// test starts (dummy backend): a sequencer's notes reach the script's public
// input port, and the notes the script sends reach jack_midi_dump. A probe
// child slow to start (a busy machine) does not turn JACK off.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/jack_gate.h"
#include "tests/common/child_process.h"
#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;
using ktest::child;
using ktest::has_port;
using ktest::run;
using ktest::wait_for;

// Waits for a note-on on its input (the sequencer plays one every 100 ms),
// prints it, then sends two events of its own 50 ms apart every 500 ms until
// the test tells it they arrived (a file "heard" next to it): an event lost
// in a cycle that a starved server missed is sent again. Bounded (about two
// minutes each) so that a route never made ends the program.
const bool g_own_shm = ktest::own_shm(__FILE__);

const char* const kProgram = R"(
c = midi_open_client("kscript")
if c < 0 { printf("no client\n") exit(1) }
i = midi_open_port(c, "In", "public port", MIDI_PORT_READ)
o = midi_open_port(c, "Out", "kdump:input", MIDI_PORT_WRITE)
printf("ports %d %d\n", i, o)
ev = new(3, 1, INT8)
got = 0 n = 0
while got == 0 && n < 12000 {
  while midi_get_event(c, i, ev) > 0 {
    if (ev[0] & 0xF0) == 0x90 && got == 0 {
      printf("in %02x %02x %02x\n", ev[0] & 255, ev[1] & 255, ev[2] & 255)
      got = 1
    }
    midi_next_event(c, i)
  }
  sleep(10) n + 1
}
out = new(3, 1, INT8)
sends = 0 failed = 0 n = 0
while get_file_size("heard") <= 0 && n < 12000 {
  if n % 50 == 0 {
    out[0] = 0x92 out[1] = 0x45 out[2] = 0x64
    t = get_ticks()
    if midi_send_event(c, o, out, 3, t) != 0 { failed + 1 }
    out[0] = 0xB1 out[1] = 0x07 out[2] = 0x33
    if midi_send_event(c, o, out, 3, t + get_tps() / 20) != 0 { failed + 1 }
    sends + 1
  }
  sleep(10) n + 1
}
printf("sent %d times, %d failed, heard %d\n", sends, failed, get_file_size("heard") > 0)
midi_close_port(c, o)
printf("close %d\n", midi_close_client(c))
)";

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A sandbox for the application, its MIDI through JACK, the program in
// prog.turo; the variables go to the application started next.
std::string midi_sandbox(const char* name, const std::string& program) {
    std::string root = ktest::sandbox_path(name);
    fs::remove_all(root);
    for (const char* d : {"docs", "config", "temp", "res"}) fs::create_directories(root + "/" + d);
    std::ofstream(root + "/prog.turo", std::ios::binary) << program;
    std::ofstream(root + "/config/lweave_config.ini") << "mididriver jack\n";
    setenv("KESTREL_DOCS_DIR", (root + "/docs").c_str(), 1);
    setenv("KESTREL_CONFIG_DIR", (root + "/config").c_str(), 1);
    setenv("KESTREL_TEMP_DIR", (root + "/temp").c_str(), 1);
    setenv("KESTREL_RESOURCES_DIR", (root + "/res").c_str(), 1);
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Closing ports and the client waits (a JACK cycle, the client's
    // timer): the checked builds stop a built-in not marked for it.
    setenv("KESTREL_STRICT_MARKS", "1", 1);
    return root;
}

TEST(ScriptMidi, NotesBothWaysThroughJack) {
    const std::string exe = ktest::built_program("lumenweave");
    KTEST_NEED_BUILT(exe);
    if (!ktest::have_program("jack_midiseq") || !ktest::have_program("jack_midi_dump") ||
        !ktest::have_program("jack_connect"))
        GTEST_SKIP() << "JACK example clients missing";
    std::unique_ptr<child> jackd = ktest::start_jackd("kscript_");
    if (!jackd) GTEST_SKIP() << "no jackd";

    std::string root = midi_sandbox("midi", kProgram);

    std::string dump_out = root + "/dump.txt";
    child dump({"jack_midi_dump", "-a", "kdump"}, dump_out);
    ASSERT_TRUE(wait_for([] { return has_port("kdump:input"); }, ktest::kJackWaitMs));

    std::string app_out = root + "/app.txt";
    // Its error output is thrown away: sanitizer reports go to files. The
    // GL and SDL libraries keep blocks to the end; the engine's own leak
    // report is checked instead of LeakSanitizer, as for every started
    // application.
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_opts =
        std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
    setenv("ASAN_OPTIONS", asan_opts.c_str(), 1);
    const std::string logs = ktest::sanitizer_log_dir();
    ktest::set_sanitizer_logs(logs);
    child app({exe, root + "/prog.turo"}, app_out);
    const pid_t app_pid = app.pid;
    ASSERT_TRUE(wait_for([] { return has_port("kscript:In"); }, ktest::kJackWaitMs)) << slurp(app_out);
    // The script's output port connects itself to the dump's input.
    EXPECT_TRUE(
        wait_for([] { return ktest::jack_connected("kscript:Out", "kdump:input"); }, ktest::kJackWaitMs))
        << run(ktest::kJackLimit + "jack_lsp -c 2>/dev/null");

    child seq({"jack_midiseq", "kseq", "4800", "0", "60", "2000"});
    ASSERT_TRUE(ktest::jack_connect_ports("kseq:out", "kscript:In"))
        << run(ktest::kJackLimit + "jack_lsp -c 2>/dev/null");

    // Both events, the note first, in one of the script's sends.
    const bool heard = wait_for(
        [&] {
            std::string s = slurp(dump_out);
            size_t on = s.find("92 45 64");
            return on != std::string::npos && s.find("b1 07 33", on) != std::string::npos;
        },
        ktest::kJackWaitMs * 2);
    EXPECT_TRUE(heard) << slurp(dump_out) << "\n" << slurp(app_out);
    std::ofstream(root + "/heard") << "yes\n";
    ASSERT_TRUE(
        wait_for([&] { return slurp(app_out).find("close 0") != std::string::npos; }, ktest::kJackWaitMs * 2))
        << slurp(app_out);
    std::string out = slurp(app_out);
    EXPECT_NE(out.find("in 90 3c"), std::string::npos) << out;  // note 60 from the sequencer
    EXPECT_NE(out.find(" 0 failed, heard 1\n"), std::string::npos) << out;
    // Nothing but the script's two events reached the dump.
    {
        std::istringstream lines(slurp(dump_out));
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(line.find("92 45 64") != std::string::npos ||
                        line.find("b1 07 33") != std::string::npos)
                << line;
    }
    EXPECT_EQ(out.find("Not freed"), std::string::npos) << out;
    app.stop();
    ktest::expect_no_sanitizer_reports(logs, app_pid, exe);
}

// Runs a program that opens and closes a client, with the probe child
// slowed by the preloaded library as `env` says: JACK stays on and, when
// `opens`, the client opens. What the application logged.
std::string open_with_slow_probe(const char* prefix,
                                 const std::vector<std::pair<std::string, std::string>>& env, bool opens) {
    const std::string exe = ktest::built_program("lumenweave");
    const std::string preload = ktest::built_program("tests/libkestrel_slow_start_preload.so");
    if (access(exe.c_str(), X_OK) != 0 || access(preload.c_str(), R_OK) != 0) return "not built";
    std::unique_ptr<child> jackd = ktest::start_jackd(prefix);
    if (!jackd) return "no jackd";

    std::string root = midi_sandbox((std::string("midi_") + prefix).c_str(),
                                    "c = midi_open_client(\"kslow\")\nprintf(\"client %d\\n\", c >= 0)\n"
                                    "if c >= 0 { midi_close_client(c) }\n");
    const char* asan = getenv("ASAN_OPTIONS");
    const std::string asan_before = asan ? asan : "";
    // The preloaded library comes before the sanitizer's runtime.
    std::string asan_opts =
        asan_before + (asan_before.empty() ? "" : ":") + "detect_leaks=0:verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", asan_opts.c_str(), 1);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    const std::string logs = ktest::sanitizer_log_dir();
    ktest::set_sanitizer_logs(logs);
    std::string app_out = root + "/app.txt";
    child app({exe, root + "/prog.turo"}, app_out);
    unsetenv("LD_PRELOAD");
    for (const auto& [k, v] : env) unsetenv(k.c_str());
    if (asan)
        setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    const pid_t app_pid = app.pid;
    EXPECT_TRUE(
        wait_for([&] { return slurp(app_out).find("kestrel_deinit(): done") != std::string::npos; }, 180000))
        << slurp(app_out);
    std::string out = slurp(app_out);
    if (opens) {
        EXPECT_NE(out.find("client 1"), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("did not answer"), std::string::npos) << out;
    app.stop();
    ktest::expect_no_sanitizer_reports(logs, app_pid, exe);
    return out;
}

// The probe child takes longer to load than JACK is given to answer.
TEST(ScriptMidi, SlowProcessStartIsNotJackHanging) {
    std::string out = open_with_slow_probe(
        "kslow_", {{"KTEST_PROBE_START_DELAY_MS", std::to_string((JACK_GATE_DEADLINE_S + 1) * 1000)}}, true);
    if (out == "not built" || out == "no jackd") GTEST_SKIP() << out;
}

// Once its client has closed, the probe child stays in the kernel past
// JACK's deadline, as page reads or its exit may keep it on a loaded
// machine: the machine's time, and its answer is taken.
TEST(ScriptMidi, ProbeHeldInTheKernelIsNotJackHanging) {
    std::string out = open_with_slow_probe(
        "kheld_", {{"KTEST_PROBE_EXIT_STALL_MS", std::to_string((JACK_GATE_DEADLINE_S + 1) * 1000)}}, true);
    if (out == "not built" || out == "no jackd") GTEST_SKIP() << out;
    // Past the deadline, and taken.
    EXPECT_NE(out.find("JACK: the probe client answered after"), std::string::npos) << out;
}

// The thread that opens the program's client starts late, as a loaded
// machine runs a new thread when it can: JACK's time starts when it runs.
TEST(ScriptMidi, ClientThreadStartingLateIsNotJackHanging) {
    std::string out = open_with_slow_probe(
        "klate_", {{"KTEST_JOB_START_DELAY_MS", std::to_string((JACK_GATE_DEADLINE_S + 1) * 1000)}}, true);
    if (out == "not built" || out == "no jackd") GTEST_SKIP() << out;
}

// Busy loops on a CPU of ours, each pinned there, for `seconds` at most:
// how long a starved task waits is the injected fault, bounded so that a
// loaded machine cannot stretch it past the gate's cap.
struct cpu_hogs {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    cpu_hogs(int cpu, int n, int seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (int i = 0; i < n; i++)
            threads.emplace_back([this, cpu, end] {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cpu, &set);
                pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
                while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
                }
            });
    }
    ~cpu_hogs() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
};

// Once started, the probe child waits behind busy work for a CPU far longer
// than JACK is given to answer: that is the machine's time, not JACK's, and
// its answer is waited for. (Whether its client then opens is the server's
// business: a server drops a client starved past its own limits. The answer
// of a hung server still is not waited for: engine_jack_states.)
TEST(ScriptMidi, ProbeStarvedOfTheCpuIsNotJackHanging) {
    cpu_set_t ours;
    if (sched_getaffinity(0, sizeof(ours), &ours) != 0) GTEST_SKIP() << "no CPU affinity";
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &ours)) cpu = c;
    if (cpu < 0) GTEST_SKIP() << "no CPU";
    // Busy work on its CPU for longer than the probe waits for it there:
    // three times JACK's deadline, more than the old gate gave.
    cpu_hogs hogs(cpu, 1, JACK_GATE_DEADLINE_S * 4);
    std::string out =
        open_with_slow_probe("kstarve_",
                             {{"KTEST_PROBE_STARVE_CPU", std::to_string(cpu)},
                              {"KTEST_PROBE_STARVE_MS", std::to_string(JACK_GATE_DEADLINE_S * 3000)}},
                             false);
    if (out == "not built" || out == "no jackd") GTEST_SKIP() << out;
    // Past the deadline, and taken.
    size_t at = out.find("JACK: the probe client answered after");
    ASSERT_NE(at, std::string::npos) << out;
    printf("%s\n", out.substr(at, out.find('\n', at) - at).c_str());
}

}  // namespace
