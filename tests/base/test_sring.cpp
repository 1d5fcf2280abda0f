// Ring buffer: capacity, wrapping, peeking, changing unread bytes in place
// and a lock-free producer and consumer pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/smem.h"
#include "base/sring.h"

TEST(Sring, SizeIsPowerOfTwoAndHoldsOneLess) {
    for (uint32_t flags : {0u, 1u, 2u, 3u, 4u, 7u}) {
        sring* r = sring_new(1000, flags);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->size, 1024u);
        std::vector<uint8_t> data(1024, 0x5A);
        EXPECT_EQ(sring_write(r, data.data(), 1000), 1000u);
        EXPECT_EQ(sring_write(r, data.data(), 24), 0u) << "free space + 1 must be refused";
        EXPECT_EQ(sring_avail(r), 1000u) << "a refused write writes nothing";
        EXPECT_EQ(sring_write(r, data.data(), 23), 23u);
        EXPECT_EQ(sring_avail(r), 1023u);
        EXPECT_EQ(sring_write(r, data.data(), 1), 0u);
        sring_remove(r);
    }
}

TEST(Sring, WrapAroundKeepsOrder) {
    sring* r = sring_new(16, 3);
    uint8_t buf[16];
    uint8_t a[10], b[12];
    for (int i = 0; i < 10; i++) a[i] = (uint8_t)i;
    for (int i = 0; i < 12; i++) b[i] = (uint8_t)(100 + i);
    ASSERT_EQ(sring_write(r, a, 10), 10u);
    ASSERT_EQ(sring_read(r, buf, 10), 10u);
    sring_skip(r, 10);
    EXPECT_EQ(sring_avail(r), 0u);
    // Positions are at 10: this write crosses the end of the buffer.
    ASSERT_EQ(sring_write(r, b, 12), 12u);
    EXPECT_EQ(r->wp, 6u);
    ASSERT_EQ(sring_read(r, buf, 12), 12u);
    EXPECT_EQ(memcmp(buf, b, 12), 0);
    sring_remove(r);
}

TEST(Sring, UnreadBytesAreChangedInPlaceAcrossTheEnd) {
    // Read position 10 of 16, 12 bytes unread: offsets 4..7 straddle the end.
    sring* r = sring_new(16, 3);
    uint8_t buf[16], b[12];
    for (int i = 0; i < 12; i++) b[i] = (uint8_t)(100 + i);
    ASSERT_EQ(sring_write(r, b, 10), 10u);
    sring_skip(r, 10);
    ASSERT_EQ(sring_write(r, b, 12), 12u);
    ASSERT_EQ(sring_peek(r, 4, buf, 4), 4u);
    EXPECT_EQ(memcmp(buf, b + 4, 4), 0);
    const uint8_t x[4] = {1, 2, 3, 4};
    ASSERT_EQ(sring_poke(r, 4, x, 4), 4u);
    EXPECT_EQ(sring_peek(r, 9, buf, 4), 0u) << "past the unread bytes";
    EXPECT_EQ(sring_poke(r, 13, x, 1), 0u);
    EXPECT_EQ(sring_avail(r), 12u) << "nothing consumed or added";
    ASSERT_EQ(sring_read(r, buf, 12), 12u);
    const uint8_t want[12] = {100, 101, 102, 103, 1, 2, 3, 4, 108, 109, 110, 111};
    EXPECT_EQ(memcmp(buf, want, 12), 0);
    sring_remove(r);
}

TEST(Sring, ReadPeeksUntilSkipped) {
    sring* r = sring_new(8, 0);
    const uint8_t d[3] = {1, 2, 3};
    uint8_t out[4] = {};
    sring_write_lock(r);
    ASSERT_EQ(sring_write(r, d, 3), 3u);
    sring_write_unlock(r);
    sring_read_lock(r);
    EXPECT_EQ(sring_read(r, out, 4), 0u) << "more than available";
    EXPECT_EQ(sring_read(r, out, 0), 0u);
    EXPECT_EQ(sring_read(r, nullptr, 2), 0u);
    EXPECT_EQ(sring_read(r, out, 2), 2u);
    EXPECT_EQ(out[0], 1);
    memset(out, 0, sizeof out);
    EXPECT_EQ(sring_read(r, out, 2), 2u) << "a read does not consume";
    EXPECT_EQ(out[1], 2);
    sring_skip(r, 2);
    EXPECT_EQ(sring_read(r, out, 1), 1u);
    EXPECT_EQ(out[0], 3);
    sring_read_unlock(r);
    EXPECT_EQ(sring_write(r, nullptr, 1), 0u);
    sring_remove(r);
}

TEST(Sring, NullRingAndTinySizes) {
    uint8_t b = 7;
    EXPECT_EQ(sring_write(nullptr, &b, 1), 0u);
    EXPECT_EQ(sring_read(nullptr, &b, 1), 0u);
    EXPECT_EQ(sring_avail(nullptr), 0u);
    sring_skip(nullptr, 1);
    sring_read_lock(nullptr);
    sring_write_unlock(nullptr);
    sring_remove(nullptr);
    for (size_t size : {0, 1}) {
        sring* r = sring_new(size, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->size, 1u);
        EXPECT_EQ(sring_write(r, &b, 1), 0u) << "a 1-byte ring holds nothing";
        sring_remove(r);
    }
}

TEST(Sring, NoLeaks) {
    uint64_t before = smem_get_usage();
    for (uint32_t flags = 0; flags < 8; flags++) sring_remove(sring_new(100, flags));
    EXPECT_EQ(smem_get_usage(), before);
}

// A full fence that GCC does not warn about under ThreadSanitizer, which
// ignores fences: here that is the point (see Moves).
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static void wakeup_fence() {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A side that finds the ring full (or empty) sleeps until the other side
// has moved: each side counts its moves here after making them, and a
// waiter sleeps only while the count is the one it saw before its attempt.
// Only a wake-up: the count is relaxed and ordered by fences, which
// ThreadSanitizer does not take as synchronisation, so the ring's own
// ordering is what it checks.
struct Moves {
    std::atomic<uint32_t> count{0};
    void moved() {
        wakeup_fence();
        count.fetch_add(1, std::memory_order_relaxed);
        count.notify_all();
    }
    uint32_t seen() const {
        const uint32_t c = count.load(std::memory_order_relaxed);
        wakeup_fence();
        return c;
    }
    // Polled for a moment first: with both sides on a core of their own the
    // other side moves within microseconds, far sooner than a sleep and a
    // wake-up. Beside a CPU load a poll gives the core away for a whole
    // time slice, so the wait soon turns into a sleep until the other side
    // moves.
    void wait_past(uint32_t seen) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (std::chrono::steady_clock::now() < until) {
            if (count.load(std::memory_order_relaxed) != seen) return;
            std::this_thread::yield();
        }
        count.wait(seen, std::memory_order_relaxed);
    }
};

// One producer and one consumer without locks (flags 3) move a numbered
// stream of variable-sized messages; every byte must arrive in order.
TEST(Sring, LockFreeProducerConsumer) {
    sring* r = sring_new(64, 3);
    const uint32_t total = 200000;
    bool failed = false;
    Moves written, read;
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < total) {
            uint32_t chunk[5];
            uint32_t n = 1 + next % 5;
            if (next + n > total) n = total - next;
            for (uint32_t i = 0; i < n; i++) chunk[i] = next + i;
            const uint32_t seen = read.seen();
            if (sring_write(r, chunk, n * 4) == n * 4) {
                next += n;
                written.moved();
            } else {
                read.wait_past(seen);
            }
        }
    });
    uint32_t expect = 0;
    while (expect < total) {  // drains everything even after a fault
        uint32_t v;
        const uint32_t seen = written.seen();
        if (sring_avail(r) >= 4 && sring_read(r, &v, 4) == 4) {
            if (v != expect && !failed) {
                failed = true;
                ADD_FAILURE() << "out of order at " << expect << ": " << v;
            }
            sring_skip(r, 4);
            expect++;
            read.moved();
        } else {
            written.wait_past(seen);
        }
    }
    producer.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(expect, total);
    sring_remove(r);
}

// Two writers share the ring under its lock (flags 1: only the single reader
// goes without); each writer's messages must arrive whole and in order.
TEST(Sring, LockedWritersLockFreeReader) {
    for (uint32_t flags : {1u, 1u | SRING_FLAG_SPINLOCK}) {
        sring* r = sring_new(128, flags);
        const uint32_t per_writer = 50000;
        Moves written, read;
        auto writer = [&](uint32_t id) {
            for (uint32_t seq = 0; seq < per_writer;) {
                uint32_t msg[2] = {id, seq};
                const uint32_t seen = read.seen();
                sring_write_lock(r);
                size_t n = sring_write(r, msg, sizeof msg);
                sring_write_unlock(r);
                if (n) {
                    seq++;
                    written.moved();
                } else {
                    read.wait_past(seen);
                }
            }
        };
        std::thread w0(writer, 0), w1(writer, 1);
        uint32_t next[2] = {0, 0};
        bool ok = true;
        // Drains everything even after a fault, so the writers never hang.
        for (uint32_t received = 0; received < 2 * per_writer;) {
            uint32_t msg[2];
            const uint32_t seen = written.seen();
            if (sring_read(r, msg, sizeof msg) == sizeof msg) {
                if (msg[0] < 2 && msg[1] == next[msg[0]])
                    next[msg[0]]++;
                else
                    ok = false;
                received++;
                sring_skip(r, sizeof msg);
                read.moved();
            } else {
                written.wait_past(seen);
            }
        }
        w0.join();
        w1.join();
        EXPECT_TRUE(ok) << "flags " << flags;
        EXPECT_EQ(next[0], per_writer);
        EXPECT_EQ(next[1], per_writer);
        sring_remove(r);
    }
}
