// MIDI core without a MIDI system: the receive queue (wrapping, dropping,
// a busy client), virtual port IDs, display names, argument checks, and the
// ALSA sequencer driver's event encoding.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "platform/midi/midi.h"
#include "platform/midi/midi_driver.h"
#include "platform/midi/midi_seq_codec.h"

namespace {

// A client with one connected input port whose queue the test fills by hand.
struct QueueTest : ::testing::Test {
    kestrel_midi_client client{};
    kestrel_midi_port port{};
    std::unique_ptr<midi_port_rec> rec{new midi_port_rec()};
    // Only its address matters: SetUp stores it so that client.driver_data is not null.
    int dummy_driver = 0;

    // Wires port 0 by hand as an open, connected input: the client points to the port, the port to
    // rec, and rec back to the client. The mutex flag and smutex_init belong together, and
    // TearDown destroys that mutex after each test.
    void SetUp() override {
        stime_global_init();
        midi_queue_reset(&rec->queue);
        rec->client = &client;
        rec->flags = KESTREL_MIDI_PORT_IN;
        port.open = 1;
        port.flags = KESTREL_MIDI_PORT_IN;
        port.driver_data = rec.get();
        client.flags = KESTREL_MIDI_CLIENT_MUTEX | KESTREL_MIDI_CLIENT_OPEN;
        client.ports[0] = &port;
        client.port_count = 1;
        client.driver_data = &dummy_driver;
        smutex_init(&client.mutex, 0);
    }
    void TearDown() override { smutex_destroy(&client.mutex); }
    // Feeds the queue directly, as a driver would. The vector is often a temporary that is gone
    // when push returns, while tests read the event later, so the queue must keep its own copy of
    // the bytes.
    void push(const std::vector<uint8_t>& bytes, uint64_t host_time = 0) {
        kestrel_midi_packet p = {host_time, (uint32_t)bytes.size(), bytes.data()};
        midi_queue_push(rec.get(), &p, 1);
    }
    // The mask keeps the difference right when the write index has wrapped: with 2,048 slots,
    // write 5 and read 2,045 give 8. A completely full ring would look empty, which is why one
    // slot stays free.
    int pending() {
        return (int)((rec->queue.event_write.load() - rec->queue.event_read.load()) &
                     (MIDI_QUEUE_EVENTS - 1));
    }
};

TEST_F(QueueTest, EventsComeOutInOrderWithTheirTimes) {
    uint32_t before = stime_ticks();
    push({0x90, 60, 100});
    // The second event is stamped 5,000 ticks ahead, so a queue that ignored the packet's time and
    // used the current one would be noticed.
    uint64_t later_ns = stime_to_host_time(before + 5000, 1);
    push({0x80, 60, 0}, later_ns);
    kestrel_midi_event* e = kestrel_midi_get_event(&client, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, 3u);
    EXPECT_EQ(e->data[0], 0x90);
    EXPECT_LE(e->time - before, 50000u) << "stamped now when the packet has no time";
    // Getting an event only looks at it; this call is what drops it and makes the next one
    // visible.
    EXPECT_EQ(kestrel_midi_next_event(&client, 0), 0);
    e = kestrel_midi_get_event(&client, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data[0], 0x80);
    // The subtraction is unsigned, so a time even one tick early wraps to a huge number and fails.
    // Only an exact match or one tick late passes.
    EXPECT_LE((uint32_t)(e->time - (before + 5000)), 1u);
    EXPECT_EQ(kestrel_midi_next_event(&client, 0), 0);
    EXPECT_EQ(kestrel_midi_get_event(&client, 0), nullptr);
    EXPECT_EQ(kestrel_midi_next_event(&client, 0), 0) << "nothing waiting is no error";
    EXPECT_EQ(rec->queue.data_read.load(), rec->queue.data_write.load());
}

TEST_F(QueueTest, EventBytesStayContiguousAcrossTheRingEnd) {
    // Move the write position to 32700 with one event read away.
    rec->queue.data_write = 32700;
    // Equal positions mean an empty ring. From 32,700 only 68 bytes remain before the end at
    // 32,768, too few for the 100 pushed below, so the event has to start again at offset 0.
    rec->queue.data_read = 32700;
    std::vector<uint8_t> big(100);
    for (int i = 0; i < 100; i++) big[i] = (uint8_t)i;
    push(big);
    kestrel_midi_event* e = kestrel_midi_get_event(&client, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->data, rec->queue.data) << "stored at the ring's start";
    EXPECT_EQ(memcmp(e->data, big.data(), 100), 0);
    EXPECT_EQ(rec->queue.data_write.load(), 100u);
    // The 68 skipped bytes count as used until the event is dropped.
    uint32_t used = (rec->queue.data_write.load() - rec->queue.data_read.load()) & (MIDI_QUEUE_DATA - 1);
    // (100 - 32,700) masked to the ring size is 168: the 100 bytes of the event plus the 68
    // skipped at the end.
    EXPECT_EQ(used, 168u);
    kestrel_midi_next_event(&client, 0);
    // Dropping the event moves the read position past the skipped bytes too, so it meets the write
    // position and the ring is empty again.
    EXPECT_EQ(rec->queue.data_read.load(), 100u);
}

TEST_F(QueueTest, FullQueuesDropWholePackets) {
    // Data: 32,767 bytes at most.
    std::vector<uint8_t> chunk(8000, 0xF8);
    // Four chunks take 32,000 of the 32,767 usable bytes, which leaves 767 for the next push.
    for (int i = 0; i < 4; i++) push(chunk);
    EXPECT_EQ(pending(), 4);
    push(std::vector<uint8_t>(700, 0xF8));  // 767 bytes were free
    EXPECT_EQ(pending(), 5);
    push(std::vector<uint8_t>(100, 0xF8));  // 67 free, and the wrap would skip 68
    EXPECT_EQ(pending(), 5) << "does not fit: dropped, nothing half-written";
    // Events: 2,047 at most.
    while (kestrel_midi_get_event(&client, 0)) kestrel_midi_next_event(&client, 0);
    // One-byte events use up the event slots long before the data ring, so this reaches the other
    // limit: 2,047 are kept and the last 953 are dropped.
    for (int i = 0; i < 3000; i++) push({0xF8});
    EXPECT_EQ(pending(), 2047);
    int n = 0;
    while (kestrel_midi_get_event(&client, 0)) {
        kestrel_midi_next_event(&client, 0);
        n++;
    }
    EXPECT_EQ(n, 2047);
    // Empty and oversized packets are ignored.
    push({});
    // This packet is as large as the whole ring, one byte more than can ever be in use, so it is
    // refused even though the queue is empty.
    push(std::vector<uint8_t>(MIDI_QUEUE_DATA, 1));
    EXPECT_EQ(pending(), 0);
}

TEST_F(QueueTest, ABusyClientYieldsNothingWithoutWaiting) {
    push({0x90, 1, 2});
    std::atomic<int> held{0}, release{0};
    // Another thread holds the client's mutex until release is set, and that happens only after
    // both calls below have returned. If either call waited for the mutex, the test would hang.
    std::thread t([&] {
        smutex_lock(&client.mutex);
        held = 1;
        while (!release) std::this_thread::yield();
        smutex_unlock(&client.mutex);
    });
    while (!held) std::this_thread::yield();
    EXPECT_EQ(kestrel_midi_get_event(&client, 0), nullptr);
    EXPECT_EQ(kestrel_midi_next_event(&client, 0), 0);
    release = 1;
    t.join();
    // The event is still there: the kestrel_midi_next_event call made while the client was busy
    // returned 0 but dropped nothing.
    EXPECT_NE(kestrel_midi_get_event(&client, 0), nullptr);
}

TEST_F(QueueTest, NotConnectedAndBadPortsReadNothing) {
    push({0x90, 1, 2});
    port.flags |= KESTREL_MIDI_PORT_NOT_CONNECTED;
    EXPECT_EQ(kestrel_midi_get_event(&client, 0), nullptr);
    // A port that is not connected gives -1, unlike a connected port with nothing waiting, which
    // gives 0.
    EXPECT_EQ(kestrel_midi_next_event(&client, 0), -1);
    port.flags &= ~KESTREL_MIDI_PORT_NOT_CONNECTED;
    // The fixture has only port 0, so 1, 64 and -1 are all bad indexes.
    EXPECT_EQ(kestrel_midi_get_event(&client, 1), nullptr);
    EXPECT_EQ(kestrel_midi_get_event(&client, 64), nullptr);
    EXPECT_EQ(kestrel_midi_next_event(&client, -1), -1);
    EXPECT_EQ(kestrel_midi_get_event(nullptr, 0), nullptr);
}

TEST_F(QueueTest, TwoProducersNeverInterleave) {
    // A virtual input is fed by the driver and by the inter-app receiver.
    std::atomic<int> go{0};
    auto producer = [&](uint8_t tag) {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 500; i++) {
            // The tag is both the first and the last byte, so an event mixed from two producers
            // shows up as a mismatch between data[0] and data[2].
            uint8_t b[3] = {tag, (uint8_t)(i & 0x7F), tag};
            kestrel_midi_packet p = {0, 3, b};
            midi_queue_push(rec.get(), &p, 1);
        }
    };
    std::thread a(producer, 0x90), b(producer, 0x80);
    go = 1;
    a.join();
    b.join();
    int n = 0;
    while (kestrel_midi_event* e = kestrel_midi_get_event(&client, 0)) {
        ASSERT_EQ(e->size, 3u);
        ASSERT_EQ(e->data[0], e->data[2]);
        kestrel_midi_next_event(&client, 0);
        n++;
    }
    // 1,000 events of 3 bytes fit both limits of the queue, so none may be dropped and the count
    // must be exact.
    EXPECT_EQ(n, 1000);
}

TEST(Midi, VirtualPortIds) {
    int32_t in = ('K' << 24) | ('S' << 16) | ('I' << 8) | 'n';
    int32_t out = ('K' << 24) | ('S' << 16) | ('O' << 8) | 'u';
    // An ID is a four-character base, chosen by direction, plus the sum of the name's bytes; for
    // "Synth" that sum is 534. Signed bytes can lower it: 0xC3 and 0xA9 count as -61 and -87,
    // together -148.
    int sum = 'S' + 'y' + 'n' + 't' + 'h';
    EXPECT_EQ(kestrel_midi_virtual_port_id("Synth", 1), in + sum);
    EXPECT_EQ(kestrel_midi_virtual_port_id("Synth", 0), out + sum);
    EXPECT_EQ(kestrel_midi_virtual_port_id("", 1), in);
    // Bytes count as signed: UTF-8 lowers the sum.
    EXPECT_EQ(kestrel_midi_virtual_port_id("\xC3\xA9", 1), in + (int8_t)0xC3 + (int8_t)0xA9);
}

// The parts are joined with spaces. Empty and null parts are left out, an entity equal to the
// device name is not repeated, and a name with no parts at all becomes "Unnamed".
TEST(Midi, DisplayNames) {
    struct {
        const char *dev, *ent, *ep, *want;
    } cases[] = {
        {"Keys", "Keys", "Port 1", "Keys Port 1"},
        {"Keys", "USB", "Port 1", "Keys USB Port 1"},
        {"", "", "", "Unnamed"},
        {nullptr, nullptr, "Out", "Out"},
        {"", "Ent", "", "Ent"},
    };
    for (auto& c : cases) {
        char buf[64];
        midi_display_name(buf, sizeof(buf), c.dev, c.ent, c.ep);
        EXPECT_STREQ(buf, c.want);
    }
    // Six bytes hold five characters and the terminator, so the name is cut instead of running
    // past the buffer.
    char small[6];
    midi_display_name(small, sizeof(small), "Keyboard", nullptr, "Port");
    EXPECT_STREQ(small, "Keybo");
}

TEST(Midi, ClosedClientsRefuseEverything) {
    kestrel_midi_client c{};
    EXPECT_EQ(kestrel_midi_open_port(&c, "x", "y", 0), -1);
    EXPECT_EQ(kestrel_midi_open_port(nullptr, "x", "y", 0), -1);
    EXPECT_EQ(kestrel_midi_close_port(&c, 0), -1);
    // Closing a client that is not open, or a null one, counts as success, while opening or
    // closing a port on it is an error.
    EXPECT_EQ(kestrel_midi_client_close(&c), 0);
    EXPECT_EQ(kestrel_midi_client_close(nullptr), 0);
    // Starts as a non-null dummy pointer, so the check below proves that the call itself sets the
    // list to null when it finds no devices.
    char** list = (char**)1;
    EXPECT_EQ(kestrel_midi_get_devices(&c, &list, 3), 0);
    EXPECT_EQ(list, nullptr);
    uint8_t b[3] = {0x90, 1, 1};
    kestrel_midi_event ev = {0, 3, b};
    EXPECT_EQ(kestrel_midi_send_event(&c, 0, &ev), -1);
    EXPECT_EQ(device_midi_reopen_port(&c, 0), -1);
    kestrel_midi_device_timer(&c);
    kestrel_midi_device_timer(nullptr);
}

// Without a sequencer device the ALSA driver fails to open, cleanly.
TEST(Midi, AlsaClientWithoutSequencerStaysClosed) {
    if (access("/dev/snd/seq", F_OK) == 0) GTEST_SKIP() << "a sequencer exists here";
    sprofile_init(nullptr);
    sprofile_set_str_value("mididriver", "alsa", nullptr);
    // Taken after the profile is set up and compared before it is closed, so only memory left
    // behind by the failed open and the close can make a difference.
    uint64_t before = smem_get_usage();
    kestrel_midi_client c{};
    EXPECT_NE(kestrel_midi_client_open(&c, nullptr, nullptr, "kalsa", 0), 0);
    EXPECT_FALSE(c.flags & KESTREL_MIDI_CLIENT_OPEN);
    // The chosen driver stays recorded in the client even though opening it failed.
    EXPECT_EQ(c.driver, KESTREL_MIDI_DRIVER_ALSA);
    EXPECT_EQ(kestrel_midi_open_port(&c, "x", KESTREL_MIDI_PUBLIC_PORT, 0), -1);
    EXPECT_EQ(kestrel_midi_client_close(&c), 0);
    EXPECT_EQ(smem_get_usage(), before);
    sprofile_close(nullptr);
}

// The ALSA sequencer's encoding: event types are the sequencer's numbers.
TEST(MidiSeqCodec, EncodesMessagesIntoFields) {
    // Messages with one data byte put it in value and leave param at 0. Two-byte values are low +
    // 128 * high: the song position is 0x10 + 128 = 0x90, and bends then subtract 8,192, so 0 and
    // 64 give 0 while 0x7F and 0x7F give 8,191.
    struct {
        std::vector<uint8_t> in;
        int type, channel, param, value;
    } cases[] = {
        {{0x93, 60, 100}, 6, 3, 60, 100},      // note on
        {{0x80, 61, 0}, 7, 0, 61, 0},          // note off
        {{0xA1, 62, 5}, 8, 1, 62, 5},          // key pressure
        {{0xBF, 7, 127}, 10, 15, 7, 127},      // controller
        {{0xC2, 9}, 11, 2, 0, 9},              // program
        {{0xD0, 44}, 12, 0, 0, 44},            // channel pressure
        {{0xE0, 0, 64}, 13, 0, 0, 0},          // bend centre
        {{0xE0, 0x7F, 0x7F}, 13, 0, 0, 8191},  // bend top
        {{0xE0, 0, 0}, 13, 0, 0, -8192},       // bend bottom
        {{0xF2, 0x10, 0x01}, 20, 0, 0, 0x90},  // song position
        {{0xF8}, 36, 0, 0, 0},                 // clock
        {{0xFA}, 30, 0, 0, 0},                 // start
        {{0xFC}, 32, 0, 0, 0},                 // stop
        {{0xC0, 0x85}, 11, 0, 0, 5},           // out-of-range program masked
    };
    for (auto& c : cases) {
        midi_seq_fields f[4];
        // There is room for four events, so a message wrongly split into several would be seen in
        // the count.
        ASSERT_EQ(midi_seq_encode(c.in.data(), (uint32_t)c.in.size(), f, 4), 1) << (int)c.in[0];
        EXPECT_EQ(f[0].type, c.type) << (int)c.in[0];
        EXPECT_EQ(f[0].channel, c.channel) << (int)c.in[0];
        EXPECT_EQ(f[0].param, c.param) << (int)c.in[0];
        EXPECT_EQ(f[0].value, c.value) << (int)c.in[0];
    }
}

TEST(MidiSeqCodec, RunningStatusSysexAndRoundTrips) {
    // Running status: three notes from one status byte.
    std::vector<uint8_t> run = {0x90, 60, 1, 61, 2, 62, 3};
    midi_seq_fields f[8];
    ASSERT_EQ(midi_seq_encode(run.data(), (uint32_t)run.size(), f, 8), 3);
    EXPECT_EQ(f[2].param, 62);
    uint8_t out[64];
    std::vector<uint8_t> full = {0x90, 60, 1, 0x90, 61, 2, 0x90, 62, 3};
    // The way back writes a status byte for each event, so the 7 bytes of running status come out
    // as 9.
    ASSERT_EQ(midi_seq_roundtrip(run.data(), (uint32_t)run.size(), out, sizeof(out)), 9);
    EXPECT_EQ(memcmp(out, full.data(), 9), 0);
    // System exclusive keeps its bytes; a clock in between is its own event.
    std::vector<uint8_t> mixed = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0xF8, 0xB0, 1, 2};
    // Ten bytes make three events: six of system exclusive, one clock and a three-byte controller
    // message.
    ASSERT_EQ(midi_seq_encode(mixed.data(), (uint32_t)mixed.size(), f, 8), 3);
    EXPECT_EQ(f[0].type, 130);
    // The size includes the opening 0xF0 and the closing 0xF7.
    EXPECT_EQ(f[0].ext_size, 6u);
    ASSERT_EQ(midi_seq_roundtrip(mixed.data(), (uint32_t)mixed.size(), out, sizeof(out)), 10);
    EXPECT_EQ(memcmp(out, mixed.data(), 10), 0);
    // Truncated and stray bytes produce nothing.
    std::vector<uint8_t> junk = {0x12, 0x34, 0x90, 60};
    // The first two bytes have no status before them and the note on lacks its velocity, so the
    // count is 0 and not an error code.
    EXPECT_EQ(midi_seq_encode(junk.data(), (uint32_t)junk.size(), f, 8), 0);
    EXPECT_EQ(midi_seq_roundtrip(junk.data(), (uint32_t)junk.size(), out, sizeof(out)), 0);
}

}  // namespace
