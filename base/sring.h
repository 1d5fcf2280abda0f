// Byte ring buffer of a power-of-two size. Each side may go without a lock
// when it has a single user, so one producer and one consumer (e.g. the
// audio thread and the engine thread) exchange data without blocking.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/sthread.h"

#define SRING_FLAG_SINGLE_READER 1u  // reads take no lock
#define SRING_FLAG_SINGLE_WRITER 2u  // writes take no lock
#define SRING_FLAG_SPINLOCK 4u       // the shared mutex is a spin lock

// Holds at most size - 1 bytes: empty when the positions are equal; the
// reader has (wp - rp) mod size bytes. wp is changed only by the writer,
// rp only by the reader; each is published with one atomic store.
struct sring {
    smutex mutex;  // initialised unless both single-side flags are set
    uint32_t flags;
    uint8_t* buf;
    uint64_t size;
    uint64_t wp;
    uint64_t rp;
};

sring* sring_new(size_t size, uint32_t flags);
void sring_remove(sring* ring);
void sring_read_lock(sring* ring);
void sring_read_unlock(sring* ring);
void sring_write_lock(sring* ring);
void sring_write_unlock(sring* ring);
// length, or 0 (nothing written) when data is null or it does not fit.
size_t sring_write(sring* ring, const void* data, size_t length);
// length, or 0 when fewer bytes are available; does not consume them.
size_t sring_read(sring* ring, void* buffer, size_t length);
// Consumes length bytes; the caller skips only what sring_avail reported.
void sring_skip(sring* ring, size_t length);
size_t sring_avail(sring* ring);
// Unread bytes at offset from the read position, copied out or overwritten
// in place; length, or 0 when they are not all there. Only while neither
// side can read or write at the same time (both kept out by their locks or
// by the caller).
size_t sring_peek(sring* ring, size_t offset, void* buffer, size_t length);
size_t sring_poke(sring* ring, size_t offset, const void* data, size_t length);
