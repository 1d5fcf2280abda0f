// Whole-container operations: resize (plain or resampled), rotate, type
// conversion, fill, clone, zlib packing; and the fixed-point kernel that
// copies a rectangle of elements onto another with scaling.
#pragma once
#include <cstdint>

struct tur_vm;
struct tur_container;

// Resize and copy flags: bits 0-3 interpolation, bits 4-7 arithmetic.
#define RESIZE_INTERP1 1
#define RESIZE_INTERP2 2
#define RESIZE_COLOR 0x10
#define RESIZE_UNSIGNED 0x20
#define RESIZE_COLOR_INTERP1 1
#define RESIZE_COLOR_INTERP2 18
#define RESIZE_UNSIGNED_INTERP2 34

// Size of the header in front of a zlib_pack stream.
#define TUR_PACK_HEADER 32

struct tur_copy_params {
    void* dst;
    const void* src;
    int32_t type;
    int32_t flags;
    int32_t dst_xsize, dst_ysize;
    int32_t src_xsize, src_ysize;
    int32_t dx, dy, dw, dh;  // a 0 x 0 rectangle means the whole container
    int32_t sx, sy, sw, sh;
};

// Fills the destination rectangle; the rectangles are clipped in place.
void tur_data_copy_and_resize(tur_copy_params* p);

// 0 done or nothing to do, 1 out of memory, 2 bad size or type; -1 as a
// size or type keeps it. made: as tur_vm_change_container gives it (null
// when there is no container).
// A plain resize keeps the elements in place: the block has room to grow in
// small steps, and a shrink keeps it unless it is far larger than needed;
// the bytes a growth adds read as zeros.
int32_t tur_vm_resize_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, int32_t flags,
                                tur_vm* vm, tur_container** made = nullptr);
// Room a shrink leaves in its block is kept while the container goes on
// changing, so that a buffer swinging between sizes keeps its pages; once
// no change came for a while (a second, longer for a container whose
// given-back room was taken again), this gives its pages back. Run by the
// reclaimer thread; false when no room waits any more.
bool tur_vm_room_pass(tur_vm* vm);
// A block of `cap` bytes holding `bytes`: true when it is far larger, and so
// is better replaced by a block of its size.
bool tur_block_far_larger(uint64_t cap, uint64_t bytes);
// 0, or 1 when the rotation failed, -1 in use by another thread's call;
// angle counts quarter turns.
int32_t tur_vm_rotate_container(int32_t number, int32_t angle, tur_vm* vm);
// 0 done (or same type, or no container), 1 no data or out of memory, 2 bad
// type, -1 in use by another thread's call.
int32_t tur_vm_convert_container_type(int32_t number, int32_t type, tur_vm* vm);
// count < 0: up to the end. value holds the bits of a float when is_float.
void tur_vm_clean_container(int32_t number, int is_float, uint32_t value, int64_t offset, int64_t count,
                            tur_vm* vm);
int32_t tur_vm_clone_container(int32_t number, tur_vm* vm);
// Copies the source's hidden data into the clone; 0 or -1.
int32_t tur_vm_clone_container_data(int32_t clone, int32_t source, tur_vm* vm);
int32_t tur_vm_zlib_pack(int32_t number, int32_t level, tur_vm* vm);
int32_t tur_vm_zlib_unpack(int32_t number, tur_vm* vm);
