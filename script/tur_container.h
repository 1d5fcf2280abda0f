// Script data containers: typed two-dimensional arrays kept in numbered
// slots of the VM's container table, with properties in an extension record.
#pragma once
#include <cstddef>
#include <cstdint>

#include "script/tur_symtab.h"

struct tur_vm;

// Element types (the script's INT8 ... FLOAT64).
enum {
    TUR_INT8 = 0,
    TUR_INT16 = 1,
    TUR_INT32 = 2,
    TUR_INT64 = 3,
    TUR_FLOAT32 = 4,
    TUR_FLOAT64 = 5,
    TUR_CTYPES = 6,
    TUR_CTYPE_PIXEL = 32  // accepted everywhere as TUR_INT32
};

// Container flags (the script names the OpenGL ones without CFLAG_).
#define CFLAG_KEY 1
#define CFLAG_STATIC_DATA 2
#define CFLAG_SYSTEM 4
#define CFLAG_GL_MIN_LINEAR 8
#define CFLAG_GL_MAG_LINEAR 16
#define CFLAG_GL_NO_XREPEAT 32
#define CFLAG_GL_NO_YREPEAT 64
#define CFLAG_GL_NICEST 128
#define CFLAG_GL_NO_ALPHA 256
#define CFLAG_GL_FRAMEBUFFER 512
#define CFLAG_GL_DEPTH 1024
#define CFLAG_GL_PROGRAM 2048
#define CFLAG_GL_NPOT 4096
#define CFLAG_INTERP 8192
// Flags only the engine sets or clears: who owns the block, what the
// engine made, and which OpenGL objects the container stands for.
#define CFLAG_ENGINE_ONLY \
    (CFLAG_STATIC_DATA | CFLAG_SYSTEM | CFLAG_GL_FRAMEBUFFER | CFLAG_GL_DEPTH | CFLAG_GL_PROGRAM)

extern const int32_t g_tur_type_size[TUR_CTYPES];

// One animation frame: its elements as one zlib stream.
struct tur_anim_frame {
    int32_t type;
    int32_t xsize;
    int32_t ysize;
    void* packed;  // managed block sized to the stream; null until packed
};

#define TUR_HDATA_ANIM 0

// Hidden data; kind 0 is an animation.
struct tur_hdata {
    uint8_t kind;
    uint32_t frame_count;
    tur_anim_frame* frames;
};

struct tur_container_ext {
    tur_symtab props;  // no buckets until the first property
    tur_hdata* hdata;
    void* gl;  // the container's OpenGL objects
};

struct tur_container {
    int32_t type;
    int32_t flags;
    int32_t xsize;
    int32_t ysize;
    uint64_t size;  // xsize * ysize elements
    void* data;     // null only when the byte size is 0
    int32_t key;
    int32_t alpha;  // opacity container, -1 for none
    // Unique among the VM's containers: a number handed out again names a
    // container with another serial.
    uint32_t serial;
    // A view of synth storage (its block is the engine's until the view goes
    // stale): element reads and writes that leave the INT32 fast path hold it.
    uint8_t view;
    tur_container_ext* ext;
};

// A new container in a free slot (number -1) or the given free one; its
// number, or -1. Its block is `data` (the container owns it from then on),
// or a new zero-filled one.
int32_t tur_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, void* data,
                             tur_vm* vm);
// Removes a container: waits (briefly) for other threads' calls that hold
// it; -1 with a log line when they still do, else 0 (also for no container).
int32_t tur_vm_remove_container(int32_t number, tur_vm* vm);
// The container in a slot, or null for a number outside the table or a free slot.
tur_container* tur_vm_get_container(int32_t number, tur_vm* vm);

// Holds on a slot. A call that reads or writes a container's block for a
// while (drawing, the frame upload, copies, the stubs of engine objects)
// holds its slot: until the hold ends, the record and its block stay as the
// call found them. A change that frees or replaces the block or reshapes
// the container (removal, resize, rotation, type conversion, a memory
// stream handing its bytes back) is exclusive: it waits until no other
// thread holds the slot, keeping new holders waiting meanwhile, and gives
// up after TUR_CHANGE_WAIT_MS (the caller then fails with a log line).
// Each slot has one atomic word: the holders, and a change under way in
// its top bit. A thread's own holds never make it wait, neither for its
// own change nor for a hold inside another of its holds.
#define TUR_CHANGE_WAIT_MS 1000
struct tur_container_hold {
    tur_vm* vm = nullptr;
    int32_t number = -1;
    bool counted = false;  // the slot's word counts this one
    bool change = false;
    tur_container_hold* outer = nullptr;  // the thread's hold before this one
protected:
    tur_container_hold() = default;
    ~tur_container_hold() = default;
    void push(tur_vm* v, int32_t n, bool is_change);
    void pop();
};

// A call's hold on a container; c is null for a bad number or a free slot.
struct tur_container_use : tur_container_hold {
    tur_container* c = nullptr;
    tur_container_use() = default;
    tur_container_use(int32_t number, tur_vm* vm) { take(number, vm); }
    ~tur_container_use() { drop(); }
    // Holds another slot (the one held before is let go first).
    tur_container* take(int32_t number, tur_vm* vm);
    void drop();
    tur_container_use(const tur_container_use&) = delete;
    tur_container_use& operator=(const tur_container_use&) = delete;
};

// A change of a slot's container, exclusive while it lasts; false when
// other threads' holds did not end in time (or the wait was for `ms`).
struct tur_container_change : tur_container_hold {
    bool ok = true;
    tur_container_change(int32_t number, tur_vm* vm, int ms = TUR_CHANGE_WAIT_MS);
    ~tur_container_change();
    explicit operator bool() const { return ok; }
    tur_container_change(const tur_container_change&) = delete;
    tur_container_change& operator=(const tur_container_change&) = delete;
};
int32_t tur_vm_container_get_int(int32_t number, uint64_t position, tur_vm* vm);
float tur_vm_container_get_float(int32_t number, uint64_t position, tur_vm* vm);
void tur_vm_container_set(int32_t number, uint64_t position, int32_t value, tur_vm* vm);
uint64_t tur_vm_container_strlen(int32_t number, uint64_t offset, tur_vm* vm);
char* tur_vm_container_to_cstring(int32_t number, uint8_t* must_free, tur_vm* vm);
int32_t tur_vm_new_string_container(const char* text, tur_vm* vm);

// Properties.
tur_symbol* tur_vm_find_prop(int32_t number, const char* name, tur_vm* vm);
int32_t tur_vm_get_prop_int(int32_t number, const char* name, tur_vm* vm);
// value holds the bits of a float when is_float is non-zero. bucket is a
// precomputed bucket of the name in a 53-bucket table, or -1.
tur_symbol* tur_vm_set_prop(int32_t number, const char* name, int is_float, uint32_t value, tur_vm* vm,
                            int32_t bucket = -1);

// Hidden data.
tur_hdata* tur_vm_get_hdata(int32_t number, tur_vm* vm);
// A zero-filled hidden-data record of size bytes with its kind set; 0, or -1
// for no container or no memory. Replaces the pointer without freeing an
// old record: callers create it only while tur_vm_get_hdata gives null.
int32_t tur_vm_new_anim(int32_t number, uint8_t kind, size_t size, tur_vm* vm);
// Frees the hidden data (an animation's packed frames and frame array first).
void tur_vm_remove_hdata(int32_t number, tur_vm* vm);
