// Ring buffer. The data is copied before the position that announces it is
// stored (release), and the other side loads that position (acquire) before
// it touches the data, so flags 3 is a lock-free single-producer,
// single-consumer queue.
#include "base/sring.h"

#include <atomic>
#include <cstring>
#include <new>

#include "base/smem.h"
#include "base/sutil.h"

// With just one single-side flag set the mutex still exists, because the other side locks it.
// sring_new and sring_remove both decide by this test, so flags must stay as created or init and
// destroy would no longer match.
static inline bool has_mutex(const sring* r) {
    return (r->flags & (SRING_FLAG_SINGLE_READER | SRING_FLAG_SINGLE_WRITER)) !=
           (SRING_FLAG_SINGLE_READER | SRING_FLAG_SINGLE_WRITER);
}

static inline uint64_t load_pos(uint64_t& pos) {
    return std::atomic_ref<uint64_t>(pos).load(std::memory_order_acquire);
}

static inline void store_pos(uint64_t& pos, uint64_t value) {
    std::atomic_ref<uint64_t>(pos).store(value, std::memory_order_release);
}

sring* sring_new(size_t size, uint32_t flags) {
    void* mem = smem_alloc(sizeof(sring));
    if (!mem) return nullptr;
    // The empty braces zero both positions, so the ring starts out empty.
    sring* r = new (mem) sring{};
    r->flags = flags;
    // A power of two lets positions wrap with & (size - 1) instead of a division.
    r->size = sutil_round_pow2(size);
    // A ring whose buffer failed stays usable: it just never has room.
    r->buf = (uint8_t*)smem_alloc(r->size);
    if (has_mutex(r)) smutex_init(&r->mutex, (flags & SRING_FLAG_SPINLOCK) ? SMUTEX_FLAG_SPIN : 0);
    return r;
}

void sring_remove(sring* ring) {
    if (!ring) return;
    smem_free(ring->buf);
    if (has_mutex(ring)) smutex_destroy(&ring->mutex);
    ring->~sring();
    smem_free(ring);
}

// Both sides lock the same mutex. sring_read and sring_skip take no lock themselves, so with
// several readers one lock must span the pair, or two readers could copy the same bytes.
void sring_read_lock(sring* ring) {
    if (ring && !(ring->flags & SRING_FLAG_SINGLE_READER)) smutex_lock(&ring->mutex);
}

void sring_read_unlock(sring* ring) {
    if (ring && !(ring->flags & SRING_FLAG_SINGLE_READER)) smutex_unlock(&ring->mutex);
}

void sring_write_lock(sring* ring) {
    if (ring && !(ring->flags & SRING_FLAG_SINGLE_WRITER)) smutex_lock(&ring->mutex);
}

void sring_write_unlock(sring* ring) {
    if (ring && !(ring->flags & SRING_FLAG_SINGLE_WRITER)) smutex_unlock(&ring->mutex);
}

size_t sring_write(sring* ring, const void* data, size_t length) {
    if (!ring || !data || !ring->buf) return 0;
    const uint64_t mask = ring->size - 1;
    const uint64_t wp = ring->wp;  // only this side changes it
    const uint64_t rp = load_pos(ring->rp);
    // Unsigned wraparound keeps this right once wp has passed the end: with size 8, wp 2 and rp 6,
    // (2 - 6) & 7 gives 4 unread bytes.
    const uint64_t avail = (wp - rp) & mask;
    // One byte stays unused, since a full ring would otherwise have equal positions and look
    // empty. Size 8 with 4 unread takes at most 3 more.
    if (ring->size - 1 - avail < length) return 0;
    // The part up to the end of the buffer goes first, the rest to its start: size 8, wp 6 and
    // length 3 split into 2 and 1.
    const uint64_t first = ring->size - wp < length ? ring->size - wp : length;
    memcpy(ring->buf + wp, data, first);
    memcpy(ring->buf, (const uint8_t*)data + first, length - first);
    store_pos(ring->wp, (wp + length) & mask);
    return length;
}

size_t sring_read(sring* ring, void* buffer, size_t length) {
    if (!ring || !buffer || !length || !ring->buf) return 0;
    const uint64_t mask = ring->size - 1;
    const uint64_t rp = ring->rp;
    const uint64_t wp = load_pos(ring->wp);
    if (((wp - rp) & mask) < length) return 0;
    const uint64_t first = ring->size - rp < length ? ring->size - rp : length;
    memcpy(buffer, ring->buf + rp, first);
    memcpy((uint8_t*)buffer + first, ring->buf, length - first);
    return length;
}

// Frees the space for the writer, so call it only after the bytes are copied out. The length is
// not checked: skipping 3 of 2 unread bytes in a ring of 8 would leave 7 apparently unread.
void sring_skip(sring* ring, size_t length) {
    if (!ring) return;
    store_pos(ring->rp, (ring->rp + length) & (ring->size - 1));
}

size_t sring_avail(sring* ring) {
    if (!ring) return 0;
    return (size_t)((load_pos(ring->wp) - load_pos(ring->rp)) & (ring->size - 1));
}

// Where the unread bytes from offset begin, and whether length of them are there.
static bool unread_at(sring* ring, size_t offset, size_t length, uint64_t* pos) {
    if (!ring || !ring->buf || !length) return false;
    const uint64_t mask = ring->size - 1;
    const uint64_t rp = load_pos(ring->rp);
    const uint64_t avail = (load_pos(ring->wp) - rp) & mask;
    // Testing offset first keeps the subtraction from wrapping, and avoiding offset + length rules
    // out overflow.
    if (offset > avail || avail - offset < length) return false;
    *pos = (rp + offset) & mask;
    return true;
}

size_t sring_peek(sring* ring, size_t offset, void* buffer, size_t length) {
    uint64_t p;
    if (!buffer || !unread_at(ring, offset, length, &p)) return 0;
    const uint64_t first = ring->size - p < length ? ring->size - p : length;
    memcpy(buffer, ring->buf + p, first);
    memcpy((uint8_t*)buffer + first, ring->buf, length - first);
    return length;
}

// Neither position moves, so the amount of unread data stays the same.
size_t sring_poke(sring* ring, size_t offset, const void* data, size_t length) {
    uint64_t p;
    if (!data || !unread_at(ring, offset, length, &p)) return 0;
    const uint64_t first = ring->size - p < length ? ring->size - p : length;
    memcpy(ring->buf + p, data, first);
    memcpy(ring->buf, (const uint8_t*)data + first, length - first);
    return length;
}
