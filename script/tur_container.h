// Script data containers: typed two-dimensional arrays kept in numbered
// slots of the VM's container table, with properties in an extension record.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "script/tur_reclaim.h"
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
    // Taken by whoever writes into its block's room beyond the size (a
    // growth's zeros, the reclaimer giving pages back): such writes never
    // meet another's.
    std::atomic<uint8_t> room_claim;
    // Room that holds values, left by a change at room_since (monotonic ns,
    // 0 for none), goes back to the system once no change came for the
    // wait, which doubles (room_doublings) each time a growth takes
    // given-back room again (room_given: when it was given, 0 once taken).
    std::atomic<int64_t> room_since;
    std::atomic<int64_t> room_given;
    std::atomic<uint8_t> room_doublings;
};

// Work on containers that may take long: past this many elements a call
// does it inside a hold on its containers (tur_vm_hold), so that other
// threads' retired memory goes meanwhile; shorter work stays online.
#define TUR_LONG_WORK (64u * 1024u)

// A container's record. Its shape (type, sizes, block) never changes once
// the record is in its slot: a change builds a new record (and block),
// publishes it in one store and retires the old ones, which are freed only
// when no thread can still use them (tur_reclaim.h). A call that looked the
// container up keeps a consistent record and a live block until it returns;
// a write that races with a change lands in the retired block. The flags,
// key color and opacity may change in place; the extension record (made
// once, then kept) moves to each new record and goes with the container.
struct tur_container {
    int32_t type;
    std::atomic<int32_t> flags;
    int32_t xsize;
    int32_t ysize;
    uint64_t size;  // xsize * ysize elements
    void* data;     // null only when the byte size is 0
    std::atomic<int32_t> key;
    std::atomic<int32_t> alpha;  // opacity container, -1 for none
    // Unique among the VM's containers: a number handed out again names a
    // container with another serial. Kept by every record of the container.
    uint32_t serial;
    // A view of synth storage (its block is the engine's until the view goes
    // stale).
    uint8_t view;
    // The block's bytes at or past zero_from are zeros (UINT64_MAX: nothing
    // is known of its room). Each change says it anew.
    uint64_t zero_from;
    std::atomic<tur_container_ext*> ext;
    // Its entry in the retired list: a record is retired once, by the change
    // or removal that takes it out of its slot (or out of use).
    tur_retired retired;
};

inline tur_container_ext* tur_ext(const tur_container* c) {
    return c->ext.load(std::memory_order_acquire);
}
// The extension record, made when missing; null when out of memory.
tur_container_ext* tur_ext_make(tur_container* c);

// A new container in a free slot (number -1) or the given free one; its
// number, or -1. Its block is `data` (the container owns it from then on),
// or a new zero-filled one. flags and view are the record's from the start.
// made (when given) gets the new record, which the caller fills without
// looking the number up (another thread may remove it and give the number
// to another container meanwhile): a program thread holds it until its
// next quiescent point, a host thread only inside a reading section.
int32_t tur_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, void* data,
                             tur_vm* vm, int32_t flags = 0, uint8_t view = 0, tur_container** made = nullptr);
// Removes a container (its memory is retired); 0, also for no container.
int32_t tur_vm_remove_container(int32_t number, tur_vm* vm);
// The container in a slot, or null for a number outside the table or a free
// slot. The calling thread comes online if it went offline (a built-in's
// first lookup): the record and its block stay until the call returns.
// (Defined in tur_vm.h.)
inline tur_container* tur_vm_get_container(int32_t number, tur_vm* vm);

// A change of a container's shape or block: build(old, now) gets a copy of
// the current record in `now` and sets its new block and sizes (a new block
// of its own: the old one may still be read), giving 0 to publish it or any
// other result to drop it. Published in one compare-and-swap: when another
// change came first, the new block is freed and build runs again on that
// one. The old record is retired, and its block with it when the new record
// has another one. Never waits. The result of build, or TUR_CHANGE_GONE
// when there is no container (at first, or after another thread removed
// it, whatever container has its number since: what build noted on an
// earlier turn did not happen then).
// made (when given) gets the record the slot holds after a change that
// published (or, for any other result of build, the one build saw): the
// caller goes on with it rather than looking the number up again, which
// another thread may meanwhile have given to another container. A program
// thread holds it until its next quiescent point; a host thread only
// inside a reading section of its own.
// long_work(old): true when build will take long on old (a copy or
// conversion of more than TUR_LONG_WORK elements; asked only of records
// that large): unless made is asked for, build and the publication then
// run inside a hold on the old record, so that the memory other threads
// retire meanwhile goes (build looks no container up). tur_change_short
// asks nothing.
#define TUR_CHANGE_GONE (-2)
// Returned by build: another change came first; build again on it.
#define TUR_CHANGE_AGAIN (-3)
struct tur_change_short {};
template <typename F, typename L = tur_change_short>
int32_t tur_vm_change_container(int32_t number, tur_vm* vm, F&& build, tur_container** made = nullptr,
                                L&& long_work = L());
// A change that works on every element of its record.
inline bool tur_change_long_copy(const tur_container*) {
    return true;
}
// Retires a record no slot shows any more, with its block when it owns one
// (not its extension record).
void tur_container_retire_record(tur_container* c, tur_vm* vm);
// A change's copy of the element values of the block it replaces, or its
// zeros over the room of a block it shares (which older records of the
// container still cover). The values are the program's: a thread that
// writes elements while another thread changes the container races with
// that copy by its own doing (its write lands in the old block, or under
// the zeros), which ThreadSanitizer is not to report as the engine's.
// Everything else, the records included, stays checked.
struct tur_element_copy {
    tur_element_copy();
    ~tur_element_copy();
    tur_element_copy(const tur_element_copy&) = delete;
    tur_element_copy& operator=(const tur_element_copy&) = delete;
};
// The parts of a change that need the VM's internals.
tur_container* tur_container_begin_change(int32_t number, tur_vm* vm, tur_container** now);
bool tur_container_publish(int32_t number, tur_container* old, tur_container* now, tur_vm* vm);
void tur_container_drop_change(const tur_container* old, tur_container* now);

template <typename F, typename L>
int32_t tur_vm_change_container(int32_t number, tur_vm* vm, F&& build, tur_container** made, L&& long_work) {
    // The old record is read while another thread may retire it: a host
    // thread reads it inside a section (a no-op on a program thread).
    tur_vm_reading section(vm);
    // Without made nothing found here is handed out: the thread is left as
    // it was.
    std::optional<tur_vm_peek> peek;
    if (!made) peek.emplace(vm);
    if (made) *made = nullptr;
    uint32_t serial = 0;
    for (bool again = false;; again = true) {
        tur_container* now = nullptr;
        tur_container* old = tur_container_begin_change(number, vm, &now);
        if (!old) return TUR_CHANGE_GONE;
        // A turn after another thread's change goes on with the same
        // container only: a removal may have given its number to another.
        if (again && old->serial != serial) {
            tur_container_drop_change(old, now);
            if (made) *made = nullptr;
            return TUR_CHANGE_GONE;
        }
        serial = old->serial;
        if (made) *made = old;
        if (!now) return 1;  // out of memory
        // (Pinned, old can't be freed and given to another change of the
        // slot before the compare-and-swap below.)
        std::optional<tur_vm_hold> working;
        if constexpr (!std::is_same_v<std::decay_t<L>, tur_change_short>) {
            if (!made && old->size > TUR_LONG_WORK && long_work((const tur_container*)old))
                working.emplace(vm, old);
        }
        int32_t r = build((const tur_container*)old, now);
        if (r == TUR_CHANGE_AGAIN) {
            tur_container_drop_change(old, now);
            continue;
        }
        if (r != 0) {
            tur_container_drop_change(old, now);
            return r;
        }
        if (tur_container_publish(number, old, now, vm)) {
            if (made) *made = now;
            return 0;
        }
        tur_container_drop_change(old, now);
    }
}
int32_t tur_vm_container_get_int(int32_t number, uint64_t position, tur_vm* vm);
float tur_vm_container_get_float(int32_t number, uint64_t position, tur_vm* vm);
void tur_vm_container_set(int32_t number, uint64_t position, int32_t value, tur_vm* vm);
// The same on a record the caller holds (null: 0, nothing written).
int32_t tur_container_get_int(const tur_container* c, uint64_t position);
float tur_container_get_float(const tur_container* c, uint64_t position);
void tur_container_set(const tur_container* c, uint64_t position, int32_t value);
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

// A property's type and value bits, each one word read whole: any thread
// may set the property meanwhile.
inline int32_t tur_prop_type(const tur_symbol* s) {
    return __atomic_load_n(&s->type, __ATOMIC_RELAXED);
}
inline int32_t tur_prop_bits(const tur_symbol* s) {
    return __atomic_load_n(&s->val.i, __ATOMIC_RELAXED);
}
// Drops every property (the table is retired).
void tur_vm_remove_props(int32_t number, tur_vm* vm);

// Hidden data.
tur_hdata* tur_vm_get_hdata(int32_t number, tur_vm* vm);
// A zero-filled hidden-data record of size bytes with its kind set; 0, or -1
// for no container or no memory. A record it replaces is retired.
int32_t tur_vm_new_anim(int32_t number, uint8_t kind, size_t size, tur_vm* vm);
// Retires a hidden-data record that is no longer in any container.
void tur_vm_retire_hdata(tur_hdata* h, tur_vm* vm);
// Retires the hidden data (an animation's packed frames and frame array with it).
void tur_vm_remove_hdata(int32_t number, tur_vm* vm);
