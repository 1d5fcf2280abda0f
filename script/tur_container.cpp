// Container table: creation in a free or given slot, removal, changes that
// replace a record whole, element access, text views and the property table
// of the extension record. Slot array and hint change only under the
// container mutex (skipped while the VM shuts down); lookups and element
// access take no lock, and what a change replaces is retired, not freed.
#include "script/tur_container.h"

#include <cmath>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/smem.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

const int32_t g_tur_type_size[TUR_CTYPES] = {1, 2, 4, 8, 4, 8};

static void c_lock(tur_vm* vm) {
    if (!vm->c_shutdown) smutex_lock(&vm->c_mutex);
}

static void c_unlock(tur_vm* vm) {
    if (!vm->c_shutdown) smutex_unlock(&vm->c_mutex);
}

// A record waiting in the cache is out of bounds for AddressSanitizer, as a
// freed one would be, so that a stale pointer's read is reported rather than
// finding the next container. ThreadSanitizer sees only what is freed: the
// cache is off there.
#if defined(__SANITIZE_ADDRESS__)
#define RECORD_CACHE 1
#define RECORD_CACHED(c) ASAN_POISON_MEMORY_REGION((c), sizeof(tur_container))
#define RECORD_TAKEN(c) ASAN_UNPOISON_MEMORY_REGION((c), sizeof(tur_container))
#elif defined(TUR_QS_TSAN)
#define RECORD_CACHE 0
#define RECORD_TAKEN(c)
#else
#define RECORD_CACHE 1
#define RECORD_CACHED(c)
#define RECORD_TAKEN(c)
#endif

tur_container* tur_vm_record_alloc(tur_vm* vm) {
    tur_container* c = nullptr;
#if RECORD_CACHE
    if (!vm->c_cache_lock.exchange(true, std::memory_order_acquire)) {
        if (vm->c_cache_count) {
            c = vm->c_cache[--vm->c_cache_count];
            RECORD_TAKEN(c);
        }
        vm->c_cache_lock.store(false, std::memory_order_release);
    }
#else
    (void)vm;
#endif
    if (!c) c = (tur_container*)smem_alloc(sizeof(tur_container));
    if (!c) return nullptr;
    // A field a change forgets to set then holds no other container's value.
    memset((void*)c, 0, sizeof(*c));
    c->alpha.store(-1, std::memory_order_relaxed);
    c->zero_from = UINT64_MAX;
    return c;
}

void tur_vm_record_free(tur_container* c, tur_vm* vm) {
    if (!c) return;
#if RECORD_CACHE
    if (!vm->c_cache_lock.exchange(true, std::memory_order_acquire)) {
        bool kept = vm->c_cache_count < TUR_RECORD_CACHE;
        if (kept) {
            vm->c_cache[vm->c_cache_count++] = c;
            RECORD_CACHED(c);
        }
        vm->c_cache_lock.store(false, std::memory_order_release);
        if (kept) return;
    }
#else
    (void)vm;
#endif
    smem_free(c);
}

void tur_vm_record_cache_free(tur_vm* vm) {
    // Kept taken from here on: a thread left in a call that comes back goes
    // past the cache. (Taken by such a thread right now: what it holds is
    // left.)
    if (vm->c_cache_lock.exchange(true, std::memory_order_acquire)) return;
    while (vm->c_cache_count) {
        tur_container* c = vm->c_cache[--vm->c_cache_count];
        RECORD_TAKEN(c);
        smem_free(c);
    }
}

tur_container_ext* tur_ext_make(tur_container* c) {
    tur_container_ext* e = tur_ext(c);
    if (e) return e;
    e = (tur_container_ext*)smem_alloc(sizeof(tur_container_ext));
    if (!e) return nullptr;
    memset((void*)e, 0, sizeof(tur_container_ext));
    tur_container_ext* was = nullptr;
    if (c->ext.compare_exchange_strong(was, e, std::memory_order_acq_rel)) return e;
    smem_free(e);  // another thread made it first
    return was;
}

int32_t tur_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, void* data,
                             tur_vm* vm, int32_t flags, uint8_t view, tur_container** made) {
    if (made) *made = nullptr;
    if (!vm || !vm->c) return -1;
    // Host threads come here too (a no-op on a program thread).
    tur_vm_reading section(vm);
    if (xsize < 1 || ysize < 1) return -1;
    if (type == TUR_CTYPE_PIXEL) type = TUR_INT32;
    if (type < 0 || type >= TUR_CTYPES) return -1;

    // Built whole before it takes a slot.
    tur_container* c = tur_vm_record_alloc(vm);
    if (!c) {
        tur_vm_logf(vm, "Can't create a new container. Memory allocation error.\n");
        return -1;
    }
    c->type = type;
    c->xsize = xsize;
    c->ysize = ysize;
    c->size = (uint64_t)(uint32_t)xsize * (uint64_t)(uint32_t)ysize;
    c->alpha = -1;
    c->flags = flags;
    c->view = view;
    c->serial = vm->c_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (data) {
        c->data = data;
        c->zero_from = UINT64_MAX;
    } else {
        // A byte size that does not fit 64 bits must fail, not wrap to a small block.
        bool too_big = c->size > UINT64_MAX / (uint64_t)g_tur_type_size[type];
        uint64_t bytes = c->size * (uint64_t)g_tur_type_size[type];
        // Zeros, never what the memory held, and in place before the slot is
        // published: a thread that finds the container by its number (in a
        // global variable, say) reads them in order.
        if (bytes && !too_big) {
            // Large blocks come as fresh pages (nothing written until used).
            if (bytes >= 64 * 1024) {
                c->data = smem_alloc_zero((size_t)bytes);
            } else if ((c->data = smem_alloc((size_t)bytes))) {
                memset(c->data, 0, (size_t)bytes);
            }
        }
        if (bytes && !c->data) {
            tur_vm_record_free(c, vm);
            tur_vm_logf(vm, "Can't create a new container. Memory allocation error.\n");
            return -1;
        }
        c->zero_from = bytes;
    }

    c_lock(vm);
    if (number < 0) {
        uint32_t tries = 0;
        for (; tries < vm->c_num; tries++) {
            if (vm->c_hint < 0 || (uint32_t)vm->c_hint >= vm->c_num) vm->c_hint = 0;
            // (Changes publish into taken slots without the lock.)
            if (!__atomic_load_n(&vm->c[vm->c_hint], __ATOMIC_ACQUIRE)) break;
            vm->c_hint = (uint32_t)vm->c_hint + 1 >= vm->c_num ? 0 : vm->c_hint + 1;
        }
        if (tries >= vm->c_num) {
            c_unlock(vm);
            if (!data) smem_free(c->data);
            tur_vm_record_free(c, vm);
            tur_vm_logf(vm, "Can't create a new container. All slots (%d) are busy.\n", (int)vm->c_num);
            return -1;
        }
        number = vm->c_hint;
    } else if ((uint32_t)number >= vm->c_num || __atomic_load_n(&vm->c[number], __ATOMIC_ACQUIRE)) {
        // Callers promise a free slot inside the table; refuse rather than leak.
        c_unlock(vm);
        if (!data) smem_free(c->data);
        tur_vm_record_free(c, vm);
        return -1;
    }
    if (made) {
        // Online before it is published: from then on another thread may
        // remove it, which frees it only after this one's quiescent point.
        tur_qs_lookup();
        *made = c;
    }
    __atomic_store_n(&vm->c[number], c, __ATOMIC_RELEASE);
    c_unlock(vm);
    return number;
}

static void free_hdata(tur_container_ext* ext) {
    tur_hdata* h = ext->hdata;
    if (!h) return;
    if (h->kind == TUR_HDATA_ANIM && h->frames) {
        for (uint32_t i = 0; i < h->frame_count; i++) smem_free(h->frames[i].packed);
        smem_free(h->frames);
    }
    smem_free(h);
    ext->hdata = nullptr;
}

// Frees a record and everything it owns. The record keeps its block and
// ext pointers to the end: at a VM's end that left a thread in its call,
// the blocks are left to that thread (smem_set_leaving), which may still
// read them.
void tur_vm_free_container_record(tur_container* c, tur_vm* vm) {
    if (!c) return;
    if (!(c->flags & CFLAG_STATIC_DATA)) smem_free(c->data);
    if (tur_container_ext* e = tur_ext(c)) {
        // Its room no longer waits to be given back.
        if (e->room_since.exchange(0, std::memory_order_acq_rel) != 0)
            vm->room_pending.fetch_sub(1, std::memory_order_acq_rel);
        tur_symtab_free(&e->props);
        free_hdata(e);
        if (e->gl) tur_vm_gl_free_object(e->gl, c->flags, vm);
        smem_free(e);
    }
    tur_vm_record_free(c, vm);
}

void tur_vm_drop_screen(int32_t number, tur_vm* vm) {
    int32_t selected = number;
    vm->screen.compare_exchange_strong(selected, -1);
}

namespace {

void free_removed(void* p, void* vm) {
    tur_vm_free_container_record((tur_container*)p, (tur_vm*)vm);
}

void free_shell(void* p, void* vm) {
    tur_vm_record_free((tur_container*)p, (tur_vm*)vm);
}

// Retires a record through its own list entry: nothing is allocated, so a
// change never fails for it (and the audio thread allocates nothing). block:
// the block fn frees with it, which a hold may pin.
void retire_record(tur_container* c, tur_retire_fn fn, size_t bytes, const void* block, tur_vm* vm) {
    if (vm->reclaim.direct.load(std::memory_order_acquire)) {
        fn(c, vm);
        return;
    }
    c->retired.embedded = 1;
    tur_retire_in(vm, &c->retired, fn, c, vm, bytes, block);
}

void free_with_block(void* p, void* vm) {
    tur_container* c = (tur_container*)p;
    smem_free(c->data);
    tur_vm_record_free(c, (tur_vm*)vm);
}

size_t record_bytes(const tur_container* c) {
    size_t b = sizeof(tur_container);
    if (c->data && !(c->flags & CFLAG_STATIC_DATA)) b += smem_get_size(c->data);
    return b;
}

}  // namespace

int32_t tur_vm_remove_container(int32_t number, tur_vm* vm) {
    // Host threads come here too (a no-op on a program thread). Nothing
    // found here is handed out: the thread is left as it was.
    tur_vm_reading section(vm);
    tur_vm_peek peek(vm);
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return 0;
    tur_vm_drop_screen(number, vm);
    // Out of the table first: a thread looking it up from now on finds none.
    // A change that published a new record meanwhile is removed instead.
    // (An exchange: a change publishes without the lock, and what goes is
    // whatever record the slot holds at this moment.)
    c_lock(vm);
    c = __atomic_exchange_n(&vm->c[number], (tur_container*)nullptr, __ATOMIC_ACQ_REL);
    if (c) vm->c_hint = number;
    c_unlock(vm);
    if (!c) return 0;
    const uint64_t size = c->size;
    const int32_t type = c->type;
    const int32_t flags = c->flags;
    retire_record(c, free_removed, record_bytes(c), c->data, vm);
    if (vm->c_debug && !(flags & CFLAG_SYSTEM))
        tur_vm_logf(vm, "Container removed: %d; size:%d; type:%d;\n", number, (int)size, type);
    return 0;
}

// Changes -----------------------------------------------------------------------

#if defined(TUR_QS_TSAN)
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
tur_element_copy::tur_element_copy() {
    __tsan_ignore_thread_begin();
}
tur_element_copy::~tur_element_copy() {
    __tsan_ignore_thread_end();
}
#else
tur_element_copy::tur_element_copy() {}
tur_element_copy::~tur_element_copy() {}
#endif

tur_container* tur_container_begin_change(int32_t number, tur_vm* vm, tur_container** now) {
    *now = nullptr;
    tur_container* old = tur_vm_get_container(number, vm);
    if (!old) return nullptr;
    // The extension record is made before the copy, so that a property set
    // on the old record meanwhile is not lost with it.
    if (!tur_ext_make(old)) return old;
    tur_container* c = tur_vm_record_alloc(vm);
    if (!c) return old;
    c->type = old->type;
    c->flags.store(old->flags.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->xsize = old->xsize;
    c->ysize = old->ysize;
    c->size = old->size;
    c->data = old->data;
    c->key.store(old->key.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->alpha.store(old->alpha.load(std::memory_order_relaxed), std::memory_order_relaxed);
    c->serial = old->serial;
    c->view = old->view;
    c->zero_from = UINT64_MAX;
    c->ext.store(tur_ext(old), std::memory_order_relaxed);
    *now = c;
    return old;
}

void tur_container_drop_change(const tur_container* old, tur_container* now) {
    if (!now) return;
    if (now->data != old->data && !(now->flags & CFLAG_STATIC_DATA)) smem_free(now->data);
    smem_free(now);
}

void tur_container_retire_record(tur_container* c, tur_vm* vm) {
    if (c->data && !(c->flags & CFLAG_STATIC_DATA))
        retire_record(c, free_with_block, sizeof(tur_container) + smem_get_size(c->data), c->data, vm);
    else
        retire_record(c, free_shell, sizeof(tur_container), nullptr, vm);
}

bool tur_container_publish(int32_t number, tur_container* old, tur_container* now, tur_vm* vm) {
    // The flags set on the old record since the copy come along.
    // (Who owns the block is the change's to say.)
    now->flags.store(
        (old->flags.load(std::memory_order_relaxed) & ~CFLAG_STATIC_DATA) | (now->flags & CFLAG_STATIC_DATA),
        std::memory_order_relaxed);
    if (!__atomic_compare_exchange_n(&vm->c[number], &old, now, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return false;
    if (old->data != now->data && old->data && !(old->flags & CFLAG_STATIC_DATA))
        // Record and block go in one: the block first, when the record is freed.
        retire_record(old, free_with_block, sizeof(tur_container) + smem_get_size(old->data), old->data, vm);
    else
        retire_record(old, free_shell, sizeof(tur_container), nullptr, vm);
    return true;
}

int32_t tur_vm_container_get_int(int32_t number, uint64_t position, tur_vm* vm) {
    return tur_container_get_int(tur_vm_get_container(number, vm), position);
}

int32_t tur_container_get_int(const tur_container* c, uint64_t position) {
    if (!c || position >= c->size || !c->data) return 0;
    switch (c->type) {
        case TUR_INT8:
            return ((int8_t*)c->data)[position];
        case TUR_INT16:
            return ((int16_t*)c->data)[position];
        case TUR_INT32:
            return ((int32_t*)c->data)[position];
        case TUR_FLOAT32: {
            float f = ((float*)c->data)[position];
            if (std::isnan(f)) return 0;
            if (f >= 2147483648.0f) return INT32_MAX;
            if (f <= -2147483648.0f) return INT32_MIN;
            return (int32_t)f;
        }
        default:
            return 0;
    }
}

float tur_vm_container_get_float(int32_t number, uint64_t position, tur_vm* vm) {
    return tur_container_get_float(tur_vm_get_container(number, vm), position);
}

float tur_container_get_float(const tur_container* c, uint64_t position) {
    if (!c || position >= c->size || !c->data) return 0;
    switch (c->type) {
        case TUR_INT8:
            return (float)((int8_t*)c->data)[position];
        case TUR_INT16:
            return (float)((int16_t*)c->data)[position];
        case TUR_INT32:
            return (float)((int32_t*)c->data)[position];
        case TUR_FLOAT32:
            return ((float*)c->data)[position];
        default:
            return 0;
    }
}

void tur_vm_container_set(int32_t number, uint64_t position, int32_t value, tur_vm* vm) {
    tur_container_set(tur_vm_get_container(number, vm), position, value);
}

void tur_container_set(const tur_container* c, uint64_t position, int32_t value) {
    if (!c || position >= c->size || !c->data) return;
    switch (c->type) {
        case TUR_INT8:
            ((int8_t*)c->data)[position] = (int8_t)value;
            break;
        case TUR_INT16:
            ((int16_t*)c->data)[position] = (int16_t)value;
            break;
        case TUR_INT32:
            ((int32_t*)c->data)[position] = value;
            break;
        case TUR_FLOAT32:
            ((float*)c->data)[position] = (float)value;
            break;
        default:
            break;
    }
}

static uint64_t c_bytes(const tur_container* c) {
    return c->size * (uint64_t)g_tur_type_size[c->type];
}

uint64_t tur_vm_container_strlen(int32_t number, uint64_t offset, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return 0;
    uint64_t bytes = c_bytes(c);
    if (offset >= bytes) return 0;
    const char* p = (const char*)c->data + offset;
    // A long text is scanned inside a hold on its container.
    tur_vm_hold scanning(vm, c);
    const void* z = memchr(p, 0, (size_t)(bytes - offset));
    return z ? (uint64_t)((const char*)z - p) : bytes - offset;
}

char* tur_vm_container_to_cstring(int32_t number, uint8_t* must_free, tur_vm* vm) {
    if (must_free) *must_free = 0;
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return nullptr;
    uint64_t bytes = c->data ? c_bytes(c) : 0;
    if (bytes && memchr(c->data, 0, (size_t)bytes)) {
#if defined(TUR_QS_CHECK)
        tur_qs_note_text((const char*)c->data);
#endif
        return (char*)c->data;
    }
    char* s = (char*)smem_alloc((size_t)bytes + 1);
    if (!s) return nullptr;
    if (bytes) memcpy(s, c->data, (size_t)bytes);
    s[bytes] = 0;
    if (must_free) *must_free = 1;
#if defined(TUR_QS_CHECK)
    // Whatever the built-in does with it, a name it hands the file layer
    // is checked against its marks.
    tur_qs_note_text(s);
#endif
    return s;
}

int32_t tur_vm_new_string_container(const char* text, tur_vm* vm) {
    if (!text || !text[0]) return -1;
    size_t len = strlen(text);
    if (len > INT32_MAX) return -1;
    tur_container* c;
    int32_t n = tur_vm_new_container(-1, (int32_t)len, 1, TUR_INT8, nullptr, vm, 0, 0, &c);
    if (n >= 0) memcpy(c->data, text, len);
    return n;
}

// Properties ---------------------------------------------------------------

#define TUR_PROP_BUCKETS 0  // index of 53 in the prime list

tur_symbol* tur_vm_find_prop(int32_t number, const char* name, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    if (!e || !name || !__atomic_load_n(&e->props.buckets, __ATOMIC_ACQUIRE)) return nullptr;
    return tur_symtab_lookup(name, -1, 0, 0, 0, nullptr, &e->props, 0);
}

int32_t tur_vm_get_prop_int(int32_t number, const char* name, tur_vm* vm) {
    tur_symbol* s = tur_vm_find_prop(number, name, vm);
    if (!s) return 0;
    if (__atomic_load_n(&s->type, __ATOMIC_RELAXED) == TUR_SYM_FLOAT) {
        float f;
        int32_t bits = __atomic_load_n(&s->val.i, __ATOMIC_RELAXED);
        memcpy(&f, &bits, 4);
        if (std::isnan(f)) return 0;
        if (f >= 2147483648.0f) return INT32_MAX;
        if (f <= -2147483648.0f) return INT32_MIN;
        return (int32_t)f;
    }
    return __atomic_load_n(&s->val.i, __ATOMIC_RELAXED);
}

tur_symbol* tur_vm_set_prop(int32_t number, const char* name, int is_float, uint32_t value, tur_vm* vm,
                            int32_t bucket) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !name) return nullptr;
    tur_container_ext* e = tur_ext_make(c);
    if (!e) return nullptr;
    const int32_t type = is_float ? TUR_SYM_FLOAT : TUR_SYM_INT;
    // An existing property is found without the lock; new ones (and the
    // table) are added under it, published whole to lock-free readers.
    tur_symbol* s = __atomic_load_n(&e->props.buckets, __ATOMIC_ACQUIRE)
                        ? tur_symtab_lookup(name, bucket, 0, 0, 0, nullptr, &e->props, 0)
                        : nullptr;
    if (!s) {
        c_lock(vm);
        if (!e->props.buckets) {
            tur_symtab t = {};
            tur_symtab_new(TUR_PROP_BUCKETS, &t);
            e->props.bucket_count = t.bucket_count;
            __atomic_store_n(&e->props.buckets, t.buckets, __ATOMIC_RELEASE);
        }
        if (e->props.buckets)
            s = tur_symtab_lookup(name, bucket, 1, type, (int32_t)value, nullptr, &e->props, 0);
        c_unlock(vm);
        if (!s) return nullptr;
    }
    __atomic_store_n(&s->type, type, __ATOMIC_RELAXED);
    __atomic_store_n(&s->val.i, (int32_t)value, __ATOMIC_RELAXED);
    return s;
}

static void free_props(void* p, void* count) {
    tur_symtab t = {};
    t.buckets = (tur_symbol**)p;
    t.bucket_count = (int32_t)(intptr_t)count;
    tur_symtab_free(&t);
}

void tur_vm_remove_props(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    if (!e) return;
    c_lock(vm);
    tur_symbol** b = e->props.buckets;
    const intptr_t count = e->props.bucket_count;
    __atomic_store_n(&e->props.buckets, (tur_symbol**)nullptr, __ATOMIC_RELEASE);
    c_unlock(vm);
    if (b) tur_retire(vm, free_props, b, (void*)count, smem_get_size(b));
}

tur_hdata* tur_vm_get_hdata(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    return e ? __atomic_load_n(&e->hdata, __ATOMIC_ACQUIRE) : nullptr;
}

static void free_hdata_record(void* p, void*) {
    tur_container_ext e = {};
    e.hdata = (tur_hdata*)p;
    free_hdata(&e);
}

void tur_vm_retire_hdata(tur_hdata* h, tur_vm* vm) {
    if (h) tur_retire(vm, free_hdata_record, h, nullptr, smem_get_size(h));
}

int32_t tur_vm_new_anim(int32_t number, uint8_t kind, size_t size, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    tur_container_ext* e = c ? tur_ext_make(c) : nullptr;
    if (!e) return -1;
    // The record must at least hold its own fields.
    if (size < sizeof(tur_hdata)) size = sizeof(tur_hdata);
    tur_hdata* h = (tur_hdata*)smem_alloc(size);
    if (!h) return -1;
    memset((void*)h, 0, size);
    h->kind = kind;
    tur_vm_retire_hdata(__atomic_exchange_n(&e->hdata, h, __ATOMIC_ACQ_REL), vm);
    return 0;
}

void tur_vm_remove_hdata(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    tur_container_ext* e = c ? tur_ext(c) : nullptr;
    if (!e) return;
    tur_vm_retire_hdata(__atomic_exchange_n(&e->hdata, (tur_hdata*)nullptr, __ATOMIC_ACQ_REL), vm);
}
