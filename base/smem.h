// The engine's memory manager: every block carries a 24-byte header (size,
// next, previous) so that sizes can be read back, use and peak are known and
// blocks still alive at shut-down are reported and released.
#pragma once
#include <cstddef>
#include <cstdint>

// Header in front of every block; the caller's pointer is header + 24.
// Anyone may read a block's size as the uint64_t at pointer - 24, so the
// header stays 24 bytes and user pointers are 8-byte aligned (not 16).
struct smem_block {
    uint64_t size;
    smem_block* next;
    smem_block* prev;
};
static_assert(sizeof(smem_block) == 24, "the block header is part of the interface");

// Requested size of the first failed allocation since it was last taken
// (0 for none); the window manager reads and clears it once per frame.
extern uint64_t smem_error_size;

int smem_global_init();
int smem_global_deinit();
void smem_print_usage();

// Blocks of this size or more are mappings of their own: fresh pages,
// which cost no memory until they are written (their bytes read as zeros).
#define SMEM_MAPPED_SIZE ((size_t)1 << 20)

void* smem_alloc(size_t size);
// A zero-filled block.
void* smem_alloc_zero(size_t size);
// Zeroes bytes [from, to) of a block; the whole pages among them are given
// back to the system (they read as zeros and cost nothing until written).
void smem_zero_range(void* block, size_t from, size_t to);
void* smem_free(void* block);
// Leaves the block to a thread that did not end and may still use it: it
// stays allocated, is neither reported nor freed at shut-down, and a later
// smem_free or resize (by that thread) works on it alone.
void smem_leave(void* block);
// While on, the calling thread's smem_free leaves blocks instead of freeing
// them (tearing down what such a thread may still use). Returns the
// previous setting, for nesting.
int smem_set_leaving(int on);
// Takes the block out of the manager: gives the address of its header, an
// allocation the caller releases with free(). (A large block is copied into
// such an allocation first, so only that address stays valid; null when the
// copy can't be made, and the block is still the manager's.)
void* smem_detach(void* block, size_t* header_size);
void* smem_resize(void* block, size_t size);
void* smem_resize_zero(void* block, size_t size);
void* smem_grow(void* block, size_t min_size, size_t reserve);
void* smem_clone(void* block);
void* smem_write_at(void* block, size_t offset, size_t reserve, const void* data, size_t length);
int smem_ptr_array_set(void*** array, const void* item, int copy, size_t index);
char* smem_strdup(const char* string);
char* smem_strcat(char* string_block, const char* string);

// Size of a block from its header; 0 for null.
inline size_t smem_get_size(const void* block) {
    return block ? (size_t)((const smem_block*)((const char*)block - sizeof(smem_block)))->size : 0;
}

// Bytes in use (sizes + headers) and their peak.
uint64_t smem_get_usage();
uint64_t smem_get_peak();
// Allocations, resizes and frees made by threads marked realtime
// (sthread_set_realtime) since start; it should never move.
uint64_t smem_get_realtime_calls();

// Base of the few classes whose objects live in managed blocks. The
// allocation is noexcept, so a failed `new` gives null (nothing is thrown).
struct smem_base {
    static void* operator new(size_t size) noexcept { return smem_alloc(size); }
    static void operator delete(void* p) noexcept { smem_free(p); }
    static void* operator new[](size_t size) noexcept { return smem_alloc(size); }
    static void operator delete[](void* p) noexcept { smem_free(p); }
};
