// A small C interface for tests written in Python: one VM with its real
// container table, the real data built-in handlers and filter objects, and
// calls of those handlers with parameter cells. The VM record is set up by
// hand and its log kept here, so the library needs only the files of the
// data path (built position-independent for it).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/sdsp.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/srand.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"
#include "script/tur_vm.h"

namespace {

tur_vm* g_vm = nullptr;
tur_vm_thread* g_thread = nullptr;
tur_builtin_fn g_table[TUR_BUILTINS];
std::string g_log;

}  // namespace

// The few engine services the data path reaches beyond its own files.
void tur_vm_log(const char* text, tur_vm*) {
    if (text) g_log += text;
}
void tur_vm_logf(tur_vm* vm, const char* format, ...) {
    char buf[TUR_MSG_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    tur_vm_log(buf, vm);
}
void tur_vm_gl_release_container(tur_container*, tur_vm*) {}
void tur_vm_gl_free_object(void*, int32_t, tur_vm*) {}
void slog_printf(const char*, ...) {}
void slog_flush_deferred() {}
thread_local bool t_slog_deferred;
int stime_sleep_ms(int) {
    return 0;
}
void sdsp_denorm_apply() {}

extern "C" {

int dt_open() {
    if (g_vm) return 0;
    smem_global_init();
    g_vm = new tur_vm();
    g_vm->c_num = 1024;
    g_vm->c = (tur_container**)smem_alloc(g_vm->c_num * sizeof(tur_container*));
    if (!g_vm->c) return -1;
    memset(g_vm->c, 0, g_vm->c_num * sizeof(tur_container*));
    smutex_init(&g_vm->c_mutex, 0);
    // One thread: what a change replaces is freed at once.
    g_vm->reclaim.direct = 1;
    g_thread = new tur_vm_thread();
    g_thread->vm = g_vm;
    tur_bi_register_data_ops(g_table);
    tur_bi_register_data_gen(g_table);
    tur_bi_register_data_filter(g_table);
    return 0;
}

// Memory still in use after the VM is gone (0 when nothing leaked).
long dt_close() {
    if (!g_vm) return 0;
    tur_obj_vm_deinit(g_vm);
    for (uint32_t i = 0; i < g_vm->c_num; i++) tur_vm_remove_container((int32_t)i, g_vm);
    tur_vm_record_cache_free(g_vm);
    smem_free(g_vm->c);
    smutex_destroy(&g_vm->c_mutex);
    delete g_vm;
    delete g_thread;
    g_vm = nullptr;
    g_thread = nullptr;
    long left = (long)smem_get_usage();
    smem_global_deinit();
    return left;
}

int dt_new(int xsize, int ysize, int type) {
    int n = tur_vm_new_container(-1, xsize, ysize, type, nullptr, g_vm);
    tur_container* c = tur_vm_get_container(n, g_vm);
    if (c && c->data) memset(c->data, 0, (size_t)(c->size * (uint64_t)g_tur_type_size[c->type]));
    return n;
}

void dt_remove(int number) {
    tur_vm_remove_container(number, g_vm);
}

int dt_exists(int number) {
    return tur_vm_get_container(number, g_vm) != nullptr;
}

// Copies len bytes into or out of the container's data; -1 when it is smaller.
int dt_write(int number, const void* bytes, size_t len) {
    tur_container* c = tur_vm_get_container(number, g_vm);
    if (!c || c->size * (uint64_t)g_tur_type_size[c->type] < len) return -1;
    memcpy(c->data, bytes, len);
    return 0;
}

int dt_read(int number, void* out, size_t len) {
    tur_container* c = tur_vm_get_container(number, g_vm);
    if (!c || c->size * (uint64_t)g_tur_type_size[c->type] < len) return -1;
    memcpy(out, c->data, len);
    return 0;
}

// Empties the VM log, so the next dt_log shows only what came after.
void dt_clear_log() {
    g_log.clear();
}

size_t dt_log(char* out, size_t size) {
    if (!size) return 0;
    size_t n = g_log.size() < size - 1 ? g_log.size() : size - 1;
    memcpy(out, g_log.data(), n);
    out[n] = 0;
    return n;
}

void dt_srand_seed(unsigned seed) {
    srand_seed(seed);
}

// Calls built-in `number` with count cells; the result cell comes back in
// out_value / out_type (what it held before when the handler wrote none).
int dt_call(int number, const int32_t* values, const uint8_t* types, int count, int32_t* out_value,
            uint8_t* out_type) {
    if (number < 0 || number >= TUR_BUILTINS || !g_table[number] || count < 0 || count > 64) return -1;
    const uint32_t sp = 16;
    tur_vm_cell* s = g_thread->stack;
    // The cell below the parameters stands in as the result of a call without any.
    s[sp - 1].i = 0x5EED;
    s[sp - 1].type = TUR_CELL_INT;
    for (int i = 0; i < count; i++) {
        s[sp + i].i = values[i];
        s[sp + i].type = types[i];
    }
    g_table[number](number, count, sp, g_thread, g_vm);
    const tur_vm_cell& r = s[sp + (uint32_t)count - 1];
    *out_value = r.i;
    *out_type = r.type;
    return 0;
}

}  // extern "C"
