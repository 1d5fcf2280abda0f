// MIDI and the inter-app glue through a JACK server that the test starts
// itself (dummy backend, its own server name): events from jack_midiseq reach
// a port's queue with sane times, events sent reach jack_midi_dump, a
// "public port" is our own JACK port, device changes reconnect and drop
// ports, and the glue's "Output" and "MIDI Input" work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "platform/linux/jack_midi_frame.h"
#include "shell/kestrel.h"
#include "platform/midi/midi.h"
#include "platform/midi/midi_driver.h"
#include "platform/sound/sound.h"
#include "tests/common/child_process.h"
#include "tests/common/test_util.h"

namespace {

using ktest::child;
using ktest::has_port;
using ktest::have_program;
using ktest::run;
using ktest::wait_for;

const bool g_own_shm = ktest::own_shm(__FILE__);
std::unique_ptr<child> g_jackd;

class JackEnv : public ::testing::Environment {
public:
    void SetUp() override { g_jackd = ktest::start_jackd("ktest_"); }
    void TearDown() override { g_jackd.reset(); }
};

const ::testing::Environment* g_env = ktest::add_environment(__FILE__, new JackEnv);

struct JackTest : ::testing::Test {
    std::unique_ptr<kestrel_engine> engine{new kestrel_engine()};
    kestrel_sound sound{};  // only its address: the device timer wants a stream
    kestrel_midi_client client{};
    std::string me = "kmidi";

    void SetUp() override {
        if (!g_jackd) GTEST_SKIP() << "no jackd";
        stime_global_init();
        sprofile_init(nullptr);
        sprofile_set_str_value("mididriver", "jack", nullptr);
        ASSERT_EQ(kestrel_midi_client_open(&client, engine.get(), &sound, me.c_str(), 0), 0);
        EXPECT_EQ(client.driver, KESTREL_MIDI_DRIVER_JACK);
    }
    void TearDown() override {
        if (!g_jackd) return;
        EXPECT_EQ(kestrel_midi_client_close(&client), 0);
        sprofile_close(nullptr);
    }
    // A port's flags; the client's one-second timer thread changes them
    // under the client mutex.
    uint32_t port_flags(int index) {
        smutex_lock(&client.mutex);
        uint32_t f = client.ports[index]->flags;
        smutex_unlock(&client.mutex);
        return f;
    }
    // A public output port "<name> Out" and an input port connected to it,
    // once JACK lists the connection.
    void open_loop(const std::string& name, int* out, int* in) {
        *out = kestrel_midi_open_port(&client, (name + " Out").c_str(), KESTREL_MIDI_PUBLIC_PORT, 0);
        ASSERT_GE(*out, 0);
        std::string src = me + ":" + name + " Out";
        ASSERT_TRUE(wait_for([&] { return has_port(src); }));
        *in = kestrel_midi_open_port(&client, (name + " In").c_str(), src.c_str(), KESTREL_MIDI_PORT_IN);
        ASSERT_GE(*in, 0);
        ASSERT_FALSE(port_flags(*in) & KESTREL_MIDI_PORT_NOT_CONNECTED);
        ASSERT_TRUE(wait_for([&] {
            return run(ktest::kJackLimit + "jack_lsp -c '" + src + "' 2>/dev/null").find("\n   ") !=
                   std::string::npos;
        }));
    }
    // The client's JACK ports, short names in the server's order, each followed by ";".
    std::string own_ports() {
        std::string all = run(ktest::kJackLimit + "jack_lsp 2>/dev/null"), mine;
        std::istringstream lines(all);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind(me + ":", 0) == 0) mine += l.substr(me.size() + 1) + ";";
        return mine;
    }
    // Waits for an event on port `index` and copies it out.
    bool next(int index, std::vector<uint8_t>* bytes, uint32_t* time, int ms = ktest::kJackWaitMs) {
        kestrel_midi_event* e = nullptr;
        if (!wait_for([&] { return (e = kestrel_midi_get_event(&client, index)) != nullptr; }, ms))
            return false;
        bytes->assign(e->data, e->data + e->size);
        *time = e->time;
        kestrel_midi_next_event(&client, index);
        return true;
    }
};

TEST_F(JackTest, PublicInputPortReceivesASequencer) {
    int p = kestrel_midi_open_port(&client, "Synth In", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    EXPECT_FALSE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    EXPECT_TRUE(wait_for([&] { return has_port(me + ":Synth In"); }))
        << "our own JACK port under the port's name";
    // A stamp is the start of the cycle that carried the event (JACK's
    // estimate, never later than the moment the cycle ran) plus the event's
    // frame in it. So it lies at most one period (start_jackd's 1024 frames
    // at 48 kHz) past the moment the event is read, and stamps never go
    // back; both hold however late any thread runs. How far a stamp lies
    // before the moment it is read follows the server's lateness, which a
    // loaded machine makes as long as it likes: only a stamp from before
    // the sequencer existed is wrong.
    const int32_t period = 1024 * STIME_TICKS_PER_SECOND / 48000 + 1;
    const uint32_t started = stime_ticks();
    child seq({"jack_midiseq", "kseq", "4800", "0", "60", "2000"});
    ASSERT_TRUE(ktest::jack_connect_ports("kseq:out", me + ":Synth In"));
    std::vector<uint8_t> b;
    uint32_t t = 0, last = started;
    int on = 0, off = 0;
    for (int i = 0; i < 6 && next(p, &b, &t); i++) {
        const uint32_t read = stime_ticks();
        ASSERT_EQ(b.size(), 3u);
        EXPECT_EQ(b[1], 60);
        if ((b[0] & 0xF0) == 0x90) on++;
        if ((b[0] & 0xF0) == 0x80) off++;
        EXPECT_LE((int32_t)(t - read), period) << "time stamp more than a period in the future";
        EXPECT_GE((int32_t)(t - last), 0) << "time stamp before the one before it, or before the sequencer";
        last = t;
    }
    EXPECT_GT(on, 0);
    EXPECT_GT(off, 0);
    EXPECT_NE(__atomic_load_n(&client.last_in_time, __ATOMIC_RELAXED), 0u);
}

TEST_F(JackTest, PortOnADeviceConnectsItselfAndListsDevices) {
    child seq({"jack_midiseq", "kseq2", "4800", "0", "62", "1000"});
    ASSERT_TRUE(wait_for([] { return has_port("kseq2:out"); }));
    ASSERT_TRUE(ktest::wait_active("kseq2:out", false));
    char** list = nullptr;
    int n = kestrel_midi_get_devices(&client, &list, KESTREL_MIDI_DEVICES_IN);
    bool found = false;
    for (int i = 0; i < n; i++) {
        if (strcmp(list[i], "kseq2:out") == 0) found = true;
        smem_free(list[i]);
    }
    smem_free(list);
    EXPECT_TRUE(found);
    int p = kestrel_midi_open_port(&client, "Keys", "kseq2:out", KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    EXPECT_FALSE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    std::vector<uint8_t> b;
    uint32_t t;
    ASSERT_TRUE(next(p, &b, &t));
    EXPECT_EQ(b[1], 62);
}

TEST_F(JackTest, SentEventsReachMidiDump) {
    std::string dump_out = ktest::sandbox_path("dump.txt");
    child dump({"jack_midi_dump", "-a", "kdump"}, dump_out);
    ASSERT_TRUE(wait_for([] { return has_port("kdump:input"); }));
    ASSERT_TRUE(ktest::wait_active("kdump:input", true));
    int p = kestrel_midi_open_port(&client, "Out", "kdump:input", 0);
    ASSERT_GE(p, 0);
    EXPECT_FALSE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    // The connection reaches the JACK graph asynchronously; an event sent
    // before it is in place never arrives.
    ASSERT_TRUE(wait_for([] {
        return run(ktest::kJackLimit + "jack_lsp -c kdump:input 2>/dev/null").find("\n   ") !=
               std::string::npos;
    }));
    uint8_t on[3] = {0x92, 0x45, 0x64};
    uint8_t cc[3] = {0xB1, 0x07, 0x33};
    kestrel_midi_event e1 = {0, 3, on};
    auto text = [&] {
        std::ifstream f(dump_out);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    // jack_midi_dump -a prints absolute frames. How many frames lie between
    // the two depends on how late the server's cycles run on this machine
    // (placement by stamp is checked without a server below), but the
    // events leave in the order sent and the second never before the first:
    // "" when the text from `from` on holds the note and then the control
    // change at a frame no earlier, else what it holds.
    auto pair_in_order = [&](size_t from) -> std::string {
        std::string all = text().substr(from);
        std::istringstream lines(all);
        long note_frame = -1;
        for (std::string line; std::getline(lines, line);) {
            long frame = strtol(line.c_str(), nullptr, 10);
            if (line.find("92 45 64") != std::string::npos && note_frame < 0) note_frame = frame;
            if (line.find("b1 07 33") != std::string::npos && note_frame >= 0 && frame >= note_frame)
                return "";
        }
        return all.empty() ? "nothing" : all;
    };
    // A loaded machine can make a client miss a cycle, whose MIDI is then
    // lost: the pair is sent again until one arrives whole. What is checked
    // is the route and the order; a pair never seen whole and in order ends
    // in the deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs);
    for (int attempt = 1;; attempt++) {
        const size_t from = text().size();
        e1 = {stime_ticks(), 3, on};
        kestrel_midi_event e2 = {stime_ticks() + 2500, 3, cc};  // 50 ms later
        EXPECT_EQ(kestrel_midi_send_event(&client, p, &e1), 0);
        EXPECT_EQ(kestrel_midi_send_event(&client, p, &e2), 0);
        if (wait_for([&] { return pair_in_order(from).empty(); }, 1000)) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << attempt << " attempts, server's missed cycles " << ktest::jack_missed_cycles()
                          << ", the last one's events:\n"
                          << pair_in_order(from);
            break;
        }
    }
    EXPECT_NE(client.last_out_time, 0u);
    // A public output port is a JACK output under the port's name.
    int q = kestrel_midi_open_port(&client, "Synth Out", KESTREL_MIDI_PUBLIC_PORT, 0);
    ASSERT_GE(q, 0);
    EXPECT_TRUE(wait_for([&] { return has_port(me + ":Synth Out"); }));
    EXPECT_EQ(kestrel_midi_send_event(&client, q, &e1), 0) << "nobody listening is no error";
    kestrel_midi_event empty = {0, 0, on};
    EXPECT_EQ(kestrel_midi_send_event(&client, q, &empty), -1);
    EXPECT_EQ(kestrel_midi_close_port(&client, q), 0);
    EXPECT_TRUE(wait_for([&] { return !has_port(me + ":Synth Out"); }));
    EXPECT_EQ(kestrel_midi_close_port(&client, q), -1);
}

// Placement of stamped output inside a cycle, with the clocks given: a
// cycle of 1024 frames at 48 kHz starting at host time C, ticks read at
// host time N. 1000 ticks are 20 ms, 960 frames.
TEST(JackMidiFrame, StampsLandOnTheirOwnFrame) {
    const uint64_t C = 1000000000000ull;
    const int32_t ms = STIME_TICKS_PER_SECOND / 1000;
    struct {
        const char* what;
        uint32_t now;
        int64_t now_after_cycle_ns;  // N - C
        int32_t ahead;               // stamp - now, in ticks
        bool zero_stamp;
        int want;
    } cases[] = {
        {"no stamp: at once", 5000, 0, 0, true, 0},
        {"stamped now, cycle starts now", 5000, 0, 0, false, 0},
        {"10 ms ahead", 5000, 0, 10 * ms, false, 480},
        {"21 ms ahead: still this cycle", 5000, 0, 21 * ms, false, 1008},
        {"50 ms ahead: a later cycle", 5000, 0, 50 * ms, false, -1},
        {"before the cycle: at once", 5000, 0, -5 * ms, false, 0},
        // The cycle runs 30 ms late: a stamp 10 ms in the past still lies
        // inside it, 20 ms after its start.
        {"late cycle keeps the frame", 5000, 30000000, -10 * ms, false, 960},
        {"across the tick wrap", 0xFFFFFF00u, 0, 10 * ms, false, 480},
        {"more than 2 s ahead: at once", 5000, 0, 3 * STIME_TICKS_PER_SECOND, false, 0},
        {"more than 2 s behind: at once", 5000, 0, -3 * STIME_TICKS_PER_SECOND, false, 0},
    };
    for (const auto& c : cases) {
        uint32_t stamp = c.zero_stamp ? 0 : c.now + (uint32_t)c.ahead;
        EXPECT_EQ(jack_midi_out_frame(stamp, c.now, C + (uint64_t)c.now_after_cycle_ns, C, 48000, 1024),
                  c.want)
            << c.what;
    }
}

// The client mutex is held around driver calls that wait on the server
// (port opening, the device timer's reopen). A send, as the render thread
// makes it, returns while another thread holds it, and the event arrives.
TEST_F(JackTest, SendingNeverWaitsForTheClientMutex) {
    int out = -1, in = -1;
    ASSERT_NO_FATAL_FAILURE(open_loop("Loop", &out, &in));
    std::atomic<int> held{0}, release{0};
    std::thread holder([&] {
        smutex_lock(&client.mutex);
        held = 1;
        for (int i = 0; i < 10000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        smutex_unlock(&client.mutex);
    });
    while (!held) std::this_thread::yield();
    uint8_t on[3] = {0x93, 0x30, 0x7F};
    kestrel_midi_event e = {0, 3, on};
    int was = sthread_set_realtime(1);
    EXPECT_EQ(kestrel_midi_send_event(&client, out, &e), 0);
    sthread_set_realtime(was);
    EXPECT_EQ(release.load(), 0);
    EXPECT_EQ(kestrel_midi_get_event(&client, in), nullptr) << "reading while busy gives nothing";
    release = 1;
    holder.join();
    std::vector<uint8_t> got;
    uint32_t time;
    ASSERT_TRUE(next(in, &got, &time));
    EXPECT_EQ(got, std::vector<uint8_t>(on, on + 3));
    // A port released while sends go on: the record outlives its senders.
    std::atomic<int> quit{0};
    std::thread sender([&] {
        while (!quit) {
            kestrel_midi_send_event(&client, out, &e);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 20; i++) EXPECT_EQ(device_midi_reopen_port(&client, out), 0);
    quit = 1;
    sender.join();
    EXPECT_EQ(kestrel_midi_close_port(&client, out), 0);
}

// Ports closed and opened again, over and over, while another client of
// the process changes the graph: each reopen takes the port it let go (the
// client's list of JACK ports, which libjack's notification thread walks
// without a lock, never changes), and the loop works afterwards.
TEST_F(JackTest, PortsReopenedWhileTheGraphChanges) {
    int out = -1, in = -1;
    ASSERT_NO_FATAL_FAILURE(open_loop("Churn", &out, &in));
    kestrel_midi_client other{};
    ASSERT_EQ(kestrel_midi_client_open(&other, nullptr, nullptr, "kchurn", 0), 0);
    std::atomic<int> quit{0};
    std::thread changer([&] {
        while (!quit) {
            int p = kestrel_midi_open_port(&other, "Flicker", KESTREL_MIDI_PUBLIC_PORT, 0);
            int q = kestrel_midi_open_port(&other, "Tap", (me + ":Churn Out").c_str(), KESTREL_MIDI_PORT_IN);
            if (q >= 0) kestrel_midi_close_port(&other, q);
            if (p >= 0) kestrel_midi_close_port(&other, p);
        }
    });
    int failed_at = -1;
    for (int i = 0; i < 300 && failed_at < 0; i++)
        if (device_midi_reopen_port(&client, out) != 0 || device_midi_reopen_port(&client, in) != 0)
            failed_at = i;
    quit = 1;
    changer.join();
    EXPECT_EQ(kestrel_midi_client_close(&other), 0);
    ASSERT_EQ(failed_at, -1) << "a reopen failed";
    EXPECT_EQ(own_ports(), "Churn Out;Churn In;");
    uint8_t on[3] = {0x94, 0x31, 0x22};
    kestrel_midi_event e = {0, 3, on};
    std::vector<uint8_t> got;
    uint32_t time;
    ASSERT_TRUE(wait_for([&] {
        kestrel_midi_send_event(&client, out, &e);
        return next(in, &got, &time, 200);
    }));
    EXPECT_EQ(got, std::vector<uint8_t>(on, on + 3));
}

// A closed port stays with the client as "unused N", disconnected, and is
// the next port opened; connected to anyone while unused, an output sends
// nothing, not the events of its last cycle again and again.
TEST_F(JackTest, ClosedPortsAreKeptSilentAndReused) {
    std::string dump_out = ktest::sandbox_path("kept.txt");
    child dump({"jack_midi_dump", "kkept"}, dump_out);
    ASSERT_TRUE(wait_for([] { return has_port("kkept:input"); }));
    ASSERT_TRUE(ktest::wait_active("kkept:input", true));
    int p = kestrel_midi_open_port(&client, "Echo Out", KESTREL_MIDI_PUBLIC_PORT, 0);
    ASSERT_GE(p, 0);
    ASSERT_TRUE(ktest::jack_connect_ports(me + ":Echo Out", "kkept:input"));
    auto text = [&] {
        std::ifstream f(dump_out);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    auto count = [&](const std::string& what) {
        std::string t = text();
        int n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) n++;
        return n;
    };
    uint8_t on[3] = {0x95, 0x3C, 0x50};
    kestrel_midi_event e = {0, 3, on};
    ASSERT_EQ(kestrel_midi_send_event(&client, p, &e), 0);
    ASSERT_TRUE(wait_for([&] { return count("95 3c 50") > 0; }));
    ASSERT_EQ(kestrel_midi_close_port(&client, p), 0);
    EXPECT_TRUE(wait_for([&] { return own_ports() == "unused 1;"; })) << own_ports();
    EXPECT_FALSE(ktest::jack_connected(me + ":unused 1", "kkept:input")) << "kept ports are disconnected";

    // A marker from another client reaches the dump through the same input
    // after the kept port was connected to it: those cycles held nothing
    // from the kept port.
    ASSERT_TRUE(ktest::jack_connect_ports(me + ":unused 1", "kkept:input"));
    kestrel_midi_client other{};
    ASSERT_EQ(kestrel_midi_client_open(&other, nullptr, nullptr, "kmarker", 0), 0);
    int m = kestrel_midi_open_port(&other, "Marker", KESTREL_MIDI_PUBLIC_PORT, 0);
    ASSERT_GE(m, 0);
    ASSERT_TRUE(ktest::jack_connect_ports("kmarker:Marker", "kkept:input"));
    uint8_t mark[3] = {0x96, 0x3D, 0x51};
    kestrel_midi_event me2 = {0, 3, mark};
    ASSERT_TRUE(wait_for([&] {
        kestrel_midi_send_event(&other, m, &me2);
        return count("96 3d 51") > 0;
    }));
    EXPECT_EQ(count("95 3c 50"), 1) << text();
    EXPECT_EQ(kestrel_midi_client_close(&other), 0);

    // The next port takes it, under its own name and with no connection.
    int q = kestrel_midi_open_port(&client, "Again", KESTREL_MIDI_PUBLIC_PORT, 0);
    ASSERT_GE(q, 0);
    EXPECT_TRUE(wait_for([&] { return own_ports() == "Again;"; })) << own_ports();
    EXPECT_FALSE(ktest::jack_connected(me + ":Again", "kkept:input"));
    // An input port gets a port of its own.
    int r = kestrel_midi_open_port(&client, "Listen", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(wait_for([&] { return own_ports() == "Again;Listen;"; })) << own_ports();
}

// A port closed while the process cycle that reads it is held up (a loaded
// machine keeps JACK's thread from running for as long as it likes): the
// close waits for that cycle to end before it frees what the cycle reads,
// however long that takes. The cycle is held here inside the port's receive
// queue, whose producer lock the test takes.
TEST_F(JackTest, PortClosedDuringAHeldUpCycleWaitsForIt) {
    int out = -1, in = -1;
    ASSERT_NO_FATAL_FAILURE(open_loop("Held", &out, &in));
    midi_port_rec* rec = (midi_port_rec*)client.ports[in]->driver_data;
    ASSERT_NE(rec, nullptr);
    __atomic_store_n(&client.last_in_time, 0u, __ATOMIC_SEQ_CST);
    while (rec->queue.producer.test_and_set(std::memory_order_acquire)) {
    }
    uint8_t on[3] = {0x90, 0x40, 0x40};
    kestrel_midi_event e = {0, 3, on};
    // The arrival is stamped before the queue is taken: from then on the
    // cycle waits for the lock.
    ASSERT_TRUE(wait_for([&] {
        kestrel_midi_send_event(&client, out, &e);
        return __atomic_load_n(&client.last_in_time, __ATOMIC_SEQ_CST) != 0;
    }));
    std::atomic<int> closed{0};
    std::thread closer([&] {
        EXPECT_EQ(kestrel_midi_close_port(&client, in), 0);
        closed = 1;
    });
    // A second of a held-up cycle, far past any bounded wait: the close
    // must still be waiting at its end.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end && !closed)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(closed.load(), 0) << "the port was freed under a running cycle";
    rec->queue.producer.clear(std::memory_order_release);
    closer.join();
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(kestrel_midi_close_port(&client, out), 0);
}

TEST_F(JackTest, DeviceChangesReconnectAndDropPorts) {
    int p = kestrel_midi_open_port(&client, "Later", "klate:out", KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    EXPECT_TRUE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED) << "device missing: open, not connected";
    EXPECT_EQ(kestrel_midi_get_event(&client, p), nullptr);
    uint32_t before = kestrel_midi_notify_count();
    auto seq =
        std::make_unique<child>(std::vector<std::string>{"jack_midiseq", "klate", "4800", "0", "64", "1000"});
    ASSERT_TRUE(wait_for([] { return has_port("klate:out"); }));
    ASSERT_TRUE(wait_for([&] { return kestrel_midi_notify_count() != before; }))
        << "a new client raises a notification";
    ASSERT_TRUE(ktest::wait_active("klate:out", false));
    kestrel_midi_device_timer(&client);
    EXPECT_FALSE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    std::vector<uint8_t> b;
    uint32_t t;
    ASSERT_TRUE(next(p, &b, &t));
    EXPECT_EQ(b[1], 64);
    before = kestrel_midi_notify_count();
    seq->stop();
    ASSERT_TRUE(wait_for([&] { return kestrel_midi_notify_count() != before; }));
    // Handled by the client's own one-second timer this time.
    EXPECT_TRUE(wait_for([&] { return (port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED) != 0; }));
    uint8_t on[3] = {0x90, 1, 1};
    kestrel_midi_event e = {0, 3, on};
    EXPECT_EQ(kestrel_midi_send_event(&client, p, &e), 0) << "a port whose device went away sends nothing";
}

// A client's ports leave the graph that other clients read only when the
// server switches graphs, which waits for every client to finish its cycle:
// on a loaded machine the removal's notification can come first. A client
// stopped meanwhile holds the switch back; the port is found gone once it
// runs again.
TEST_F(JackTest, RemovalSeenWhenTheGraphCatchesUp) {
    int p = kestrel_midi_open_port(&client, "Late", "kgone:out", KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    auto seq =
        std::make_unique<child>(std::vector<std::string>{"jack_midiseq", "kgone", "4800", "0", "64", "1000"});
    ASSERT_TRUE(wait_for([] { return has_port("kgone:out"); }));
    ASSERT_TRUE(ktest::wait_active("kgone:out", false));
    ASSERT_TRUE(wait_for([&] {
        kestrel_midi_device_timer(&client);
        return !(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    }));
    child slow({"jack_midi_dump", "kslow"});
    ASSERT_TRUE(wait_for([] { return has_port("kslow:input"); }));
    ASSERT_TRUE(ktest::wait_active("kslow:input", true));
    uint32_t before = kestrel_midi_notify_count();
    kill(slow.pid, SIGSTOP);
    seq->stop();
    EXPECT_TRUE(wait_for([&] { return kestrel_midi_notify_count() != before; }));
    // The client's timer has handled the removal while the graph still held the port.
    const uint32_t written = kestrel_midi_notify_count();
    EXPECT_TRUE(wait_for([&] { return (int32_t)(kestrel_midi_notify_handled(&client) - written) >= 0; }));
    kill(slow.pid, SIGCONT);
    EXPECT_TRUE(wait_for([&] { return (port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED) != 0; }));
}

// More changes than the ring holds: the addition is overwritten by a flood
// of removals, yet the timer notices the loss and checks every port.
TEST_F(JackTest, OverflowingNotificationsAreNotLost) {
    int p = kestrel_midi_open_port(&client, "Flood", "kflood:out", KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    ASSERT_TRUE(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    uint32_t before = kestrel_midi_notify_count();
    std::unique_ptr<child> seq;
    {
        // The client's timer skips its tick while the client is held: the
        // new port's notice is still unread when the flood overwrites it.
        struct held {
            smutex* m;
            ~held() { smutex_unlock(m); }
        } hold{&client.mutex};
        smutex_lock(hold.m);
        seq.reset(new child({"jack_midiseq", "kflood", "4800", "0", "66", "1000"}));
        ASSERT_TRUE(wait_for([] { return has_port("kflood:out"); }));
        ASSERT_TRUE(wait_for([&] { return kestrel_midi_notify_count() != before; }));
        ASSERT_TRUE(ktest::wait_active("kflood:out", false));
        for (int i = 0; i < 40; i++) kestrel_midi_notify(KESTREL_MIDI_NOTIFY_REMOVED, 0x7000 + i);
    }
    // A busy client leaves the notifications to the next tick: tick until done.
    EXPECT_TRUE(wait_for([&] {
        kestrel_midi_device_timer(&client);
        return !(port_flags(p) & KESTREL_MIDI_PORT_NOT_CONNECTED);
    }));
    std::vector<uint8_t> b;
    uint32_t t;
    ASSERT_TRUE(next(p, &b, &t));
    EXPECT_EQ(b[1], 66);
}

// Ports of our own clients are no device change for our other clients:
// otherwise every reconnection attempt of one client (a port registered and
// dropped again) would make the other announce the next attempt, for ever.
// Only outside clients count: once for each of our two clients. Each client
// hears of the ports in the order they came, so once a second outside port
// has been announced to both, any notice of our own ports would be in the
// ring before it.
TEST_F(JackTest, OurOtherClientsPortsAreNoDeviceChange) {
    kestrel_midi_client other{};
    ASSERT_EQ(kestrel_midi_client_open(&other, nullptr, nullptr, "kother", 0), 0);
    uint32_t before = kestrel_midi_notify_count();
    int p = kestrel_midi_open_port(&client, "Mine", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    int q = kestrel_midi_open_port(&client, "Retry", "kmissing:out", KESTREL_MIDI_PORT_IN);
    ASSERT_GE(q, 0);
    EXPECT_EQ(device_midi_reopen_port(&client, q), -1);
    child seq({"jack_midiseq", "kmark", "4800", "0", "67", "1000"});
    ASSERT_TRUE(wait_for([] { return has_port("kmark:out"); }));
    ASSERT_TRUE(wait_for([&] { return kestrel_midi_notify_count() - before >= 2; }));
    child marker({"jack_midiseq", "kmark2", "4800", "0", "68", "1000"});
    ASSERT_TRUE(wait_for([] { return has_port("kmark2:out"); }));
    ASSERT_TRUE(wait_for([&] { return kestrel_midi_notify_count() - before >= 4; }));
    // The first four: each outside port's addition, twice.
    std::vector<uint32_t> ids;
    for (uint32_t n = before; n < before + 4; n++) {
        int kind = 0;
        uint32_t id = 0;
        ASSERT_EQ(kestrel_midi_notify_entry(n, &kind, &id), 0) << n - before;
        EXPECT_EQ(kind, KESTREL_MIDI_NOTIFY_ADDED) << n - before;
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(ids[0] == ids[1] && ids[1] != ids[2] && ids[2] == ids[3])
        << ids[0] << " " << ids[1] << " " << ids[2] << " " << ids[3];
    EXPECT_EQ(kestrel_midi_client_close(&other), 0);
}

TEST_F(JackTest, AutomaticDriverChoiceFindsTheServer) {
    sprofile_remove_key("mididriver", nullptr);
    kestrel_midi_client c{};
    ASSERT_EQ(kestrel_midi_client_open(&c, nullptr, nullptr, "kauto", 0), 0);
    EXPECT_EQ(c.driver, KESTREL_MIDI_DRIVER_JACK);
    EXPECT_EQ(kestrel_midi_client_open(&c, nullptr, nullptr, "kauto", 0), 0) << "already open";
    EXPECT_EQ(kestrel_midi_client_close(&c), 0);
    EXPECT_EQ(kestrel_midi_client_close(&c), 0) << "closing twice is harmless";
}

TEST_F(JackTest, SixtyFifthPortIsRefused) {
    for (int i = 0; i < KESTREL_MIDI_MAX_PORTS; i++)
        ASSERT_EQ(kestrel_midi_open_port(&client, ('p' + std::to_string(i)).c_str(), "nowhere:out",
                                         KESTREL_MIDI_PORT_IN),
                  i);
    EXPECT_EQ(client.port_count, 64);
    EXPECT_EQ(kestrel_midi_open_port(&client, "extra", "nowhere:out", 0), -1);
    EXPECT_EQ(kestrel_midi_close_port(&client, 63), 0);
    EXPECT_EQ(client.port_count, 63);
    EXPECT_EQ(kestrel_midi_open_port(&client, "again", "nowhere:out", 0), 63) << "slots are reused";
}

TEST_F(JackTest, RepeatedClientsAndPortsLeaveNothingBehind) {
    uint64_t before = smem_get_usage();
    for (int i = 0; i < 3; i++) {
        kestrel_midi_client c{};
        ASSERT_EQ(kestrel_midi_client_open(&c, nullptr, nullptr, "krep", 0), 0);
        int a = kestrel_midi_open_port(&c, "A", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
        int b = kestrel_midi_open_port(&c, "B", KESTREL_MIDI_PUBLIC_PORT, 0);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_EQ(device_midi_reopen_port(&c, a), 0);
        EXPECT_EQ(kestrel_midi_close_port(&c, a), 0);
        EXPECT_EQ(kestrel_midi_client_close(&c), 0);
    }
    EXPECT_EQ(smem_get_usage(), before);
}

// The inter-app glue publishes "Output" and "MIDI Input"; MIDI sent to the
// receiver reaches a public input port; a connected "Output" stops the
// silence count.
TEST_F(JackTest, InterAppGlue) {
    std::string prog = program_invocation_short_name;
    ASSERT_EQ(audiobus_init(nullptr), 0);
    ASSERT_EQ(audiobus_off(), 0);
    EXPECT_TRUE(wait_for([&] { return has_port(prog + ":Output"); }));
    EXPECT_TRUE(wait_for([&] { return has_port(prog + ":MIDI Input"); }));
    EXPECT_EQ(audiobus_connected(), 0);
    int p = kestrel_midi_open_port(&client, "Glue In", KESTREL_MIDI_PUBLIC_PORT, KESTREL_MIDI_PORT_IN);
    ASSERT_GE(p, 0);
    child seq({"jack_midiseq", "kglue", "4800", "0", "65", "1000"});
    ASSERT_TRUE(ktest::jack_connect_ports("kglue:out", prog + ":MIDI Input"));
    std::vector<uint8_t> b;
    uint32_t t;
    ASSERT_TRUE(next(p, &b, &t));
    EXPECT_EQ(b[1], 65);
    // Registration rules of the receiver table.
    auto cb = [](void*, const kestrel_midi_packet*, int) {};
    int ud[5];
    for (int i = 0; i < 3; i++) EXPECT_EQ(audiobus_add_midi_in_callback(cb, &ud[i]), 0);
    EXPECT_EQ(audiobus_add_midi_in_callback(cb, &ud[0]), -1);
    EXPECT_EQ(audiobus_add_midi_in_callback(cb, &ud[4]), -2) << "four entries, one held by the port";
    for (int i = 0; i < 3; i++) EXPECT_EQ(audiobus_remove_midi_in_callback(cb, &ud[i]), 1);
    EXPECT_EQ(audiobus_remove_midi_in_callback(cb, &ud[0]), 0);
    EXPECT_EQ(kestrel_midi_close_port(&client, p), 0);
    // Connection state follows "Output".
    ASSERT_TRUE(ktest::jack_connect_ports(prog + ":Output", "system:playback_1"));
    EXPECT_TRUE(wait_for([] { return audiobus_connected() == 1; }));
    audiobus_connection_changed(engine.get());
    kestrel_sound s{};
    ASSERT_EQ(kestrel_sound_init(&s, &engine->sound, 1, 48000, 2, KESTREL_SOUND_FLAG_NO_DEVICE), 0);
    int16_t buf[64 * 2];
    s.out_buffer = buf;
    s.out_frames = 64;
    engine->sound.silent_frames = 5;
    EXPECT_EQ(kestrel_sound_mix_slots(&s, 0), 0);
    EXPECT_EQ(engine->sound.silent_frames, 5u) << "silence is not counted while a host listens";
    kestrel_sound_deinit(&s);
    audiobus_deinit();
    EXPECT_EQ(audiobus_off(), 1);
    EXPECT_TRUE(wait_for([&] { return !has_port(prog + ":Output"); }));
}

// While the glue runs, the device feeds what it plays to "Output": a slot's
// constant level shows up in a recording of that port.
int32_t level_slot(kestrel_sound* sound, int slot) {
    kestrel_sound_slot* s = &sound->slots[slot];
    for (int i = 0; i < s->frames * sound->channels; i++) ((int16_t*)s->out)[i] = 8192;
    return 1;
}

TEST_F(JackTest, GlueSenderCarriesTheDeviceOutput) {
    std::string prog = program_invocation_short_name;
    ASSERT_EQ(audiobus_init(nullptr), 0);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", ktest::sandbox_path("glue_out.raw").c_str(), 1);
    kestrel_sound s{};
    // The stream asks for 44100, but the host runs at 48000: the device must
    // follow the host, or the sender would play too fast and run dry.
    ASSERT_EQ(kestrel_sound_init(&s, nullptr, KESTREL_SOUND_MODE_INT16, 44100, 2, 0), 0);
    EXPECT_EQ(s.freq, 48000);
    kestrel_sound_set_slot_callback(&s, 0, level_slot, nullptr);
    kestrel_sound_play_slot(&s, 0);
    // One second as jack_rec takes it: its samples, and how many carry the
    // level; {0, 0} when the take failed.
    auto take = [&](int i) -> std::pair<size_t, size_t> {
        std::string wav = ktest::sandbox_path("glue" + std::to_string(i) + ".wav");
        child rec({"jack_rec", "-f", wav, "-d", "1", "-b", "16", prog + ":Output"});
        // jack_rec ends by itself after its second.
        if (!wait_for([&] { return waitpid(rec.pid, nullptr, WNOHANG) == rec.pid; })) return {0, 0};
        rec.pid = -1;
        std::ifstream f(wav, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t data = 0;
        for (size_t i = 12; i + 8 <= bytes.size();) {
            uint32_t len;
            memcpy(&len, &bytes[i + 4], 4);
            if (memcmp(&bytes[i], "data", 4) == 0) {
                data = i + 8;
                break;
            }
            i += 8 + len + (len & 1);
        }
        if (data == 0) return {0, 0};
        size_t n = (bytes.size() - data) / 2, level = 0;
        for (size_t i = 0; i < n; i++) {
            int16_t v;
            memcpy(&v, &bytes[data + i * 2], 2);
            if (std::abs(v - 8192) <= 1) level++;
        }
        return {n, level};
    };
    // Two independent clocks: a take may lose some at its edges, and a
    // loaded machine that starves the device or the server loses more; a
    // take is made again until one carries the level for most of its
    // second. A wrong route or rate never does, and ends in the deadline.
    std::pair<size_t, size_t> got{0, 0};
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ktest::kJackWaitMs);
    for (int i = 0;
         !(got.first > 20000 && got.second > got.first / 2) && std::chrono::steady_clock::now() < until; i++)
        got = take(i);
    kestrel_sound_deinit(&s);
    audiobus_deinit();
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    EXPECT_GT(got.first, 20000u);
    EXPECT_GT(got.second, got.first / 2) << got.second << " of " << got.first;
}

}  // namespace
