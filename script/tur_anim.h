// Animation frames kept zlib-packed in a container's hidden data; the
// container's own data shows one frame at a time, and the animation's state
// (frame, fps, repeat, play) lives in the container's properties.
#pragma once
#include <cstdint>

struct tur_vm;
struct tur_hdata;
struct tur_container;

// Frees every frame's packed block and the frame array of an animation record.
void tur_anim_free_frames(tur_hdata* h);
// A deep copy of a hidden-data record, or null when memory ran out.
tur_hdata* tur_anim_clone_hdata(const tur_hdata* h);

uint32_t tur_vm_current_frame(int32_t number, tur_vm* vm);
uint32_t tur_vm_anim_frame_count(int32_t number, tur_vm* vm);
int32_t tur_vm_anim_frame_info(int32_t number, uint32_t index, int32_t* type, int32_t* xsize, int32_t* ysize,
                               tur_vm* vm);
int32_t tur_vm_inflate_frame(int32_t number, uint32_t index, void* buffer, tur_vm* vm);
int32_t tur_vm_pack_frame_data(int32_t number, uint32_t index, const void* data, int32_t type, int32_t xsize,
                               int32_t ysize, tur_vm* vm);
// The same for a caller that keeps the container's record c (found by it,
// online since; number is its number): the unpacking may hold, after which
// the container is found again by its serial.
int32_t tur_anim_frame_info(const tur_container* c, uint32_t index, int32_t* type, int32_t* xsize,
                            int32_t* ysize);
int32_t tur_anim_inflate_frame(const tur_container* c, int32_t number, uint32_t index, void* buffer,
                               tur_vm* vm);
// Packs the caller's data into frame index of the container that number
// named when the caller found it (serial): -1, logged with what, when it was
// removed meanwhile.
int32_t tur_anim_pack_frame_data(int32_t number, uint32_t serial, const char* what, uint32_t index,
                                 const void* data, int32_t type, int32_t xsize, int32_t ysize, tur_vm* vm);
// Packs the container's own picture as frame index (inside a hold on its
// record when it is large).
int32_t tur_vm_pack_container_frame(int32_t number, uint32_t index, tur_vm* vm);
int32_t tur_vm_unpack_frame(int32_t number, tur_vm* vm);
int32_t tur_vm_pack_frame(int32_t number, tur_vm* vm);
int32_t tur_vm_clone_frame(int32_t number, tur_vm* vm);
int32_t tur_vm_remove_frame(int32_t number, tur_vm* vm);
// The play step at the engine's current tick count; the _at form takes the
// tick count from the caller.
int32_t tur_vm_play_anim(int32_t number, tur_vm* vm);
int32_t tur_vm_play_anim_at(int32_t number, uint32_t now, tur_vm* vm);

// The most a zlib stream can inflate to per byte: deflate codes at best 258
// bytes in two bits. Declared sizes beyond it can't come from the stream.
#define TUR_ZLIB_MAX_RATIO 1032

// Deflate at the given level into a new managed block of prefix bytes (left
// for the caller) followed by exactly the stream; null when the stream can't
// start or memory ran out. A zlib error is logged to the VM log, ends the
// stream and sets *failed (the block holds what was produced).
void* tur_zlib_deflate(const void* data, uint64_t size, int level, uint32_t prefix, bool* failed, tur_vm* vm);
// Inflates a stream into out (out_size bytes); errors are logged and end
// the stream. Gives the bytes produced, or -1 when the stream can't start.
int64_t tur_zlib_inflate(const void* in, uint64_t in_size, void* out, uint64_t out_size, tur_vm* vm);
