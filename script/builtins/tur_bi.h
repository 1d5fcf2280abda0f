// Shared by the built-in handlers: reading parameter cells, writing the
// result cell, container lookup, and the registration of each family's
// handlers in the built-in table.
#pragma once
#include <cmath>
#include <cstdint>
#include <optional>

#include "script/tur_container.h"
#include "script/tur_vm.h"

// Built-in numbers the shared handlers switch on.
enum {
    TUR_BI_GET_SIZE = 8,
    TUR_BI_GET_XSIZE = 9,
    TUR_BI_GET_YSIZE = 10,
    TUR_BI_GET_ESIZE = 11,
    TUR_BI_GET_TYPE = 12,
    TUR_BI_GET_PROP = 16,
    TUR_BI_SET_PROP = 17,
    TUR_BI_STRCMP = 29,
    TUR_BI_STRSTR = 31,
    TUR_BI_SPRINTF = 32,
    TUR_BI_SPRINTF2 = 33,
    TUR_BI_PRINTF = 34,
    TUR_BI_FPRINTF = 35,
    TUR_BI_LOGF = 36,
    TUR_BI_GET_FFORMAT_MIME = 51,
    TUR_BI_GET_FFORMAT_EXT = 52,
    TUR_BI_FWRITE = 64,
    TUR_BI_FGETS = 66,
    TUR_BI_FREAD = 67,
    TUR_BI_FEOF = 68,
    TUR_BI_FFLUSH = 69,
    TUR_BI_FTELL = 71,
};

// A float read as an integer: truncated toward zero, saturated, NaN 0.
inline int32_t tur_f2i(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

inline int32_t bi_int(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? tur_f2i(c.f) : c.i;
}
inline float bi_float(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? c.f : (float)c.i;
}
// Offsets and sizes: integers sign-extended, floats truncated (negative
// floats wrap like the integers they truncate to).
inline uint64_t bi_u64(const tur_vm_cell& c) {
    if (c.type != TUR_CELL_FLOAT) return (uint64_t)(int64_t)c.i;
    float f = c.f;
    if (std::isnan(f)) return 0;
    if (f >= 18446744073709551616.0f) return UINT64_MAX;
    if (f <= -9223372036854775808.0f) return (uint64_t)INT64_MIN;
    if (f < 0) return (uint64_t)(int64_t)f;
    return (uint64_t)f;
}
// File handles given as floats are truncated toward zero as unsigned numbers.
inline uint32_t bi_handle(const tur_vm_cell& c) {
    if (c.type != TUR_CELL_FLOAT) return (uint32_t)c.i;
    float f = c.f;
    if (std::isnan(f) || f <= 0) return 0;
    if (f >= 4294967296.0f) return UINT32_MAX;
    return (uint32_t)f;
}

inline void bi_set_int(tur_vm_cell& c, int32_t v) {
    c.i = v;
    c.type = TUR_CELL_INT;
}
inline void bi_set_float(tur_vm_cell& c, float v) {
    c.f = v;
    c.type = TUR_CELL_FLOAT;
}

// The parameter cells of a call and its result cell (the last parameter,
// or the reserved cell below them when there are none).
#define TUR_BI_PARAMS int32_t num, int32_t n, uint32_t sp, tur_vm_thread *thread, tur_vm *vm
#define BI_ARGS()                                           \
    tur_vm_cell* a = &thread->stack[sp];                    \
    tur_vm_cell& res = thread->stack[sp + (uint32_t)n - 1]; \
    (void)num;                                              \
    (void)a;                                                \
    (void)res

// A zero-terminated view of a container's text, freed with the guard. own:
// always a copy of this call's own, which stays usable across a wait (a
// view is the container's block, which another thread may let go).
struct tur_bi_text {
    char* s = nullptr;
    uint8_t must_free = 0;
    tur_bi_text(int32_t number, tur_vm* vm, bool own = false);
    ~tur_bi_text();
    tur_bi_text(const tur_bi_text&) = delete;
    tur_bi_text& operator=(const tur_bi_text&) = delete;
};

// Work on containers that may take long: past this many elements a call
// does it inside a hold on its containers (tur_vm_hold).
#define TUR_BI_LONG_WORK TUR_LONG_WORK
typedef std::optional<tur_vm_hold> tur_bi_long_work;

// Registration of each family, called once when the table is filled.
void tur_bi_register_containers(tur_builtin_fn* table);
void tur_bi_register_math(tur_builtin_fn* table);
void tur_bi_register_strings(tur_builtin_fn* table);
void tur_bi_register_files(tur_builtin_fn* table);
void tur_bi_register_draw(tur_builtin_fn* table);
void tur_bi_register_text(tur_builtin_fn* table);
void tur_bi_register_effects(tur_builtin_fn* table);
void tur_bi_register_cv(tur_builtin_fn* table);
void tur_bi_register_cv_modules(tur_builtin_fn* table);
void tur_bi_register_cv_patterns(tur_builtin_fn* table);
void tur_bi_register_time(tur_builtin_fn* table);
void tur_bi_register_audio(tur_builtin_fn* table);
void tur_bi_register_gl(tur_builtin_fn* table);
void tur_bi_register_anim(tur_builtin_fn* table);
void tur_bi_register_system(tur_builtin_fn* table);
void tur_bi_register_video(tur_builtin_fn* table);
void tur_bi_register_data_ops(tur_builtin_fn* table);
void tur_bi_register_data_gen(tur_builtin_fn* table);
void tur_bi_register_data_filter(tur_builtin_fn* table);

// The platform's app-state slots (get: take the state handed in or out;
// set: post one), installed by the application before the script host starts.
struct kestrel_engine;
struct kestrel_app_state;
typedef kestrel_app_state* (*tur_app_state_get_fn)(kestrel_engine* engine, int out);
typedef void (*tur_app_state_set_fn)(kestrel_engine* engine, int out, kestrel_app_state* state);
void tur_bi_set_app_state_hooks(tur_app_state_get_fn get, tur_app_state_set_fn set);

// A file handle held in use for the length of a call, when it is a stream
// that the program opened: calls on one stream take turns, and fclose of it
// from another thread is refused while a use lasts. The standard streams
// pass through uncounted; any other handle becomes 0, which no call takes.
struct tur_bi_stream_use {
    uint32_t handle;
    tur_vm* vm;
    bool counted = false;
    tur_bi_stream_use(uint32_t handle, tur_vm* vm);
    ~tur_bi_stream_use();
    tur_bi_stream_use(const tur_bi_stream_use&) = delete;
    tur_bi_stream_use& operator=(const tur_bi_stream_use&) = delete;
};

// The most a stream copy takes from a stream that has no size of its own (a
// pipe, a device): a load by name reads such a file only as far as the
// loader accepts it, but the copy is made before any loader looks.
#define TUR_BI_STREAM_COPY_MAX (256u << 20)

// A program stream that a synth load reads or a save writes, without the
// stream's turn held through the call: loads and saves wait for the mixer's
// lock, which a thread inside cv_lock holds while it may wait for this very
// stream. Reading copies the stream into a memory file in one turn (whole,
// at the stream's position, as loaders rewind), and finish() puts the
// stream where the call left the copy; writing goes into a memory file that
// finish() writes to the stream in one turn. The standard streams, which
// take no turns, are used as they are. handle is 0 when there is nothing
// to read or write.
struct tur_bi_stream_copy {
    uint32_t handle = 0;
    uint32_t stream;  // the program's handle
    tur_vm* vm;
    bool write;
    bool copied = false;
    int64_t start = -1;  // the stream's position when copied; -1 when it can't seek
    tur_bi_stream_copy(uint32_t stream, bool write, tur_vm* vm);
    ~tur_bi_stream_copy();
    // 0 when the stream got all that was written (reading: always 0).
    int finish();
    tur_bi_stream_copy(const tur_bi_stream_copy&) = delete;
    tur_bi_stream_copy& operator=(const tur_bi_stream_copy&) = delete;
};

// A file that a synth load reads or a save writes, by the name in a text
// container. The name is copied first and the file opened with nothing
// held (the thread's instance hold is no container): the open of a FIFO
// waits for its other end. A file that may wait (a FIFO, a device) is read
// whole into a memory file at once, so that the loaders, which seek and
// take the engine's locks, never wait on it; a save to one goes into a
// memory file that finish() writes out, again holding nothing. handle is 0
// when there is nothing to read or write.
struct tur_bi_named_file {
    uint32_t handle = 0;
    tur_vm* vm;
    char* path = nullptr;  // the full name
    bool write;
    bool in_memory = false;  // handle is a memory file of this call's own
    tur_bi_named_file(int32_t name, bool write, tur_vm* vm);
    ~tur_bi_named_file();
    // Writing: what was written takes the file's place when ok (a failed
    // save keeps the earlier file). 0 when it got there.
    int finish(bool ok);
    tur_bi_named_file(const tur_bi_named_file&) = delete;
    tur_bi_named_file& operator=(const tur_bi_named_file&) = delete;
};

// Closes the file lists and memory streams a VM still holds (its deinit).
void tur_bi_files_vm_deinit(tur_vm* vm);
// Closes the app states a VM still has open (its deinit).
void tur_bi_system_vm_deinit(tur_vm* vm, bool left = false);
