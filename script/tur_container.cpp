// Container table: creation in a free or given slot, removal, element
// access, text views and the property table of the extension record.
// Slot array and hint change only under the container mutex (skipped while
// the VM shuts down); element access takes no lock. Calls that use a
// block for a while hold its slot, and changes of the block wait for them
// (holds below).
#include "script/tur_container.h"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstring>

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

// Slots are published whole (release) and read with acquire: a script
// thread never sees a container another thread is still building.
tur_container* tur_vm_get_container(int32_t number, tur_vm* vm) {
    if (!vm || !vm->c || number < 0 || (uint32_t)number >= vm->c_num) return nullptr;
    return __atomic_load_n(&vm->c[number], __ATOMIC_ACQUIRE);
}

int32_t tur_vm_new_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, void* data,
                             tur_vm* vm) {
    if (!vm || !vm->c) return -1;
    if (xsize < 1 || ysize < 1) return -1;
    if (type == TUR_CTYPE_PIXEL) type = TUR_INT32;
    if (type < 0 || type >= TUR_CTYPES) return -1;

    // Built whole before it takes a slot.
    tur_container* c = (tur_container*)smem_alloc(sizeof(tur_container));
    if (!c) {
        tur_vm_logf(vm, "Can't create a new container. Memory allocation error.\n");
        return -1;
    }
    memset(c, 0, sizeof(*c));
    c->type = type;
    c->xsize = xsize;
    c->ysize = ysize;
    c->size = (uint64_t)(uint32_t)xsize * (uint64_t)(uint32_t)ysize;
    c->alpha = -1;
    c->serial = vm->c_serial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (data) {
        c->data = data;
    } else {
        // A byte size that does not fit 64 bits must fail, not wrap to a small block.
        bool too_big = c->size > UINT64_MAX / (uint64_t)g_tur_type_size[type];
        uint64_t bytes = c->size * (uint64_t)g_tur_type_size[type];
        if (bytes && !too_big) c->data = smem_alloc((size_t)bytes);
        if (bytes && !c->data) {
            smem_free(c);
            tur_vm_logf(vm, "Can't create a new container. Memory allocation error.\n");
            return -1;
        }
        // Zeros, never what the memory held, and written before the slot is
        // published: a thread that finds the container by its number (in a
        // global variable, say) reads them in order.
        if (bytes) memset(c->data, 0, (size_t)bytes);
    }

    c_lock(vm);
    if (number < 0) {
        uint32_t tries = 0;
        for (; tries < vm->c_num; tries++) {
            if (vm->c_hint < 0 || (uint32_t)vm->c_hint >= vm->c_num) vm->c_hint = 0;
            if (!vm->c[vm->c_hint]) break;
            vm->c_hint = (uint32_t)vm->c_hint + 1 >= vm->c_num ? 0 : vm->c_hint + 1;
        }
        if (tries >= vm->c_num) {
            c_unlock(vm);
            if (!data) smem_free(c->data);
            smem_free(c);
            tur_vm_logf(vm, "Can't create a new container. All slots (%d) are busy.\n", (int)vm->c_num);
            return -1;
        }
        number = vm->c_hint;
    } else if ((uint32_t)number >= vm->c_num || vm->c[number]) {
        // Callers promise a free slot inside the table; refuse rather than leak.
        c_unlock(vm);
        if (!data) smem_free(c->data);
        smem_free(c);
        return -1;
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

// The record keeps its block and ext pointers to the end: at a VM's end
// that left a thread in its call, the blocks are left to that thread
// (smem_set_leaving), and a call of it holding the container still reads
// them.
void tur_vm_free_container_record(tur_container* c, tur_vm* vm) {
    if (!c) return;
    if (!(c->flags & CFLAG_STATIC_DATA)) smem_free(c->data);
    if (c->ext) {
        tur_symtab_free(&c->ext->props);
        free_hdata(c->ext);
        if (c->ext->gl) tur_vm_gl_release_container(c, vm);
        smem_free(c->ext);
    }
    smem_free(c);
}

void tur_vm_drop_screen(int32_t number, tur_vm* vm) {
    int32_t selected = number;
    vm->screen.compare_exchange_strong(selected, -1);
}

int32_t tur_vm_remove_container(int32_t number, tur_vm* vm) {
    if (!tur_vm_get_container(number, vm)) return 0;
    // Calls of other threads that hold it end first; new ones wait.
    tur_container_change change(number, vm);
    if (!change) {
        tur_vm_logf(vm, "remove(): container %d is in use by another thread\n", (int)number);
        return -1;
    }
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return 0;
    tur_vm_drop_screen(number, vm);
    uint64_t size = c->size;
    int32_t type = c->type;
    int32_t flags = c->flags;
    // Out of the table first: a thread looking it up from now on finds none.
    c_lock(vm);
    bool mine = vm->c[number] == c;
    if (mine) {
        __atomic_store_n(&vm->c[number], (tur_container*)nullptr, __ATOMIC_RELEASE);
        vm->c_hint = number;
    }
    c_unlock(vm);
    if (!mine) return 0;
    tur_vm_free_container_record(c, vm);
    if (vm->c_debug && !(flags & CFLAG_SYSTEM))
        tur_vm_logf(vm, "Container removed: %d; size:%d; type:%d;\n", number, (int)size, type);
    return 0;
}

// Holds -----------------------------------------------------------------------

namespace {

const uint32_t CHANGING = 0x80000000u;

// The thread's holds, innermost first.
thread_local tur_container_hold* t_holds = nullptr;

// Waits a little longer at each step: a few spins, then yields, then naps
// of 50 us, so that a holder on a busy machine still gets to run.
void pause_step(int& step) {
    step++;
    if (step < 64) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else if (step < 256) {
        sched_yield();
    } else {
        struct timespec nap = {0, 50000};
        nanosleep(&nap, nullptr);
    }
}

std::atomic<uint32_t>* slot_word(tur_vm* vm, int32_t number) {
    if (!vm || !vm->c_holds || number < 0 || (uint32_t)number >= vm->c_num) return nullptr;
    return &vm->c_holds[number];
}

}  // namespace

void tur_container_hold::push(tur_vm* v, int32_t n, bool is_change) {
    vm = v;
    number = n;
    change = is_change;
    outer = t_holds;
    t_holds = this;
}

void tur_container_hold::pop() {
    // Usually the innermost; a use that takes another slot may not be.
    for (tur_container_hold** p = &t_holds; *p; p = &(*p)->outer)
        if (*p == this) {
            *p = outer;
            return;
        }
}

// Counted holds of this thread on the slot, whether it changes it, and
// whether it holds any other slot.
static uint32_t own_holds(tur_vm* vm, int32_t number, bool* changing, bool* others = nullptr) {
    uint32_t n = 0;
    *changing = false;
    if (others) *others = false;
    for (tur_container_hold* h = t_holds; h; h = h->outer) {
        if (!h->counted) continue;
        if (h->vm != vm || h->number != number) {
            if (others) *others = true;
            continue;
        }
        if (h->change)
            *changing = true;
        else
            n++;
    }
    return n;
}

tur_container* tur_container_use::take(int32_t n, tur_vm* v) {
    drop();
    std::atomic<uint32_t>* w = slot_word(v, n);
    if (!w) return tur_vm_get_container(n, v);  // nothing to hold: no container, or no table of holds
    bool changing, others;
    bool nested = own_holds(v, n, &changing, &others) > 0 || changing;
    if (!nested) {
        int step = 0;
        // Counted first, then the change bit looked at: a change that sets
        // it afterwards sees this hold and waits for it.
        while (w->fetch_add(1, std::memory_order_acquire) & CHANGING) {
            w->fetch_sub(1, std::memory_order_relaxed);
            // A thread that holds other slots never waits while holding
            // them (a change of one of those could be waiting for it): the
            // container being changed is not there for this call.
            if (others) return nullptr;
            while (w->load(std::memory_order_acquire) & CHANGING) pause_step(step);
        }
        counted = true;
    }
    push(v, n, false);
    c = tur_vm_get_container(n, v);
    return c;
}

void tur_container_use::drop() {
    if (!vm) return;
    pop();
    if (counted) vm->c_holds[number].fetch_sub(1, std::memory_order_release);
    vm = nullptr;
    number = -1;
    counted = false;
    c = nullptr;
}

tur_container_change::tur_container_change(int32_t n, tur_vm* v, int ms) {
    std::atomic<uint32_t>* w = slot_word(v, n);
    if (!w) return;
    bool changing;
    const uint32_t own = own_holds(v, n, &changing);
    push(v, n, true);
    if (changing) return;  // inside this thread's own change of the slot
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int step = 0;
    // One change at a time.
    for (;;) {
        uint32_t cur = w->load(std::memory_order_relaxed);
        if (!(cur & CHANGING) && w->compare_exchange_weak(cur, cur | CHANGING, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
            break;
        if (std::chrono::steady_clock::now() >= until) {
            ok = false;
            return;
        }
        pause_step(step);
    }
    counted = true;
    // Then the other threads' holds end; new ones wait for the bit to go.
    while ((w->load(std::memory_order_acquire) & ~CHANGING) != own) {
        if (std::chrono::steady_clock::now() >= until) {
            w->fetch_and(~CHANGING, std::memory_order_release);
            counted = false;
            ok = false;
            return;
        }
        pause_step(step);
    }
}

tur_container_change::~tur_container_change() {
    if (!vm) return;
    pop();
    if (counted) vm->c_holds[number].fetch_and(~CHANGING, std::memory_order_release);
}

int32_t tur_vm_container_get_int(int32_t number, uint64_t position, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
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
    tur_container* c = tur_vm_get_container(number, vm);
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
    tur_container* c = tur_vm_get_container(number, vm);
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
    const void* z = memchr(p, 0, (size_t)(bytes - offset));
    return z ? (uint64_t)((const char*)z - p) : bytes - offset;
}

char* tur_vm_container_to_cstring(int32_t number, uint8_t* must_free, tur_vm* vm) {
    if (must_free) *must_free = 0;
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c) return nullptr;
    uint64_t bytes = c->data ? c_bytes(c) : 0;
    if (bytes && memchr(c->data, 0, (size_t)bytes)) return (char*)c->data;
    char* s = (char*)smem_alloc((size_t)bytes + 1);
    if (!s) return nullptr;
    if (bytes) memcpy(s, c->data, (size_t)bytes);
    s[bytes] = 0;
    if (must_free) *must_free = 1;
    return s;
}

int32_t tur_vm_new_string_container(const char* text, tur_vm* vm) {
    if (!text || !text[0]) return -1;
    size_t len = strlen(text);
    if (len > INT32_MAX) return -1;
    int32_t n = tur_vm_new_container(-1, (int32_t)len, 1, TUR_INT8, nullptr, vm);
    if (n >= 0) memcpy(vm->c[n]->data, text, len);
    return n;
}

// Properties ---------------------------------------------------------------

#define TUR_PROP_BUCKETS 0  // index of 53 in the prime list

static tur_container_ext* get_ext(tur_container* c) {
    if (!c->ext) {
        c->ext = (tur_container_ext*)smem_alloc(sizeof(tur_container_ext));
        if (c->ext) memset(c->ext, 0, sizeof(tur_container_ext));
    }
    return c->ext;
}

tur_symbol* tur_vm_find_prop(int32_t number, const char* name, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->ext || !c->ext->props.buckets || !name) return nullptr;
    return tur_symtab_lookup(name, -1, 0, 0, 0, nullptr, &c->ext->props, 0);
}

int32_t tur_vm_get_prop_int(int32_t number, const char* name, tur_vm* vm) {
    tur_symbol* s = tur_vm_find_prop(number, name, vm);
    if (!s) return 0;
    if (s->type == TUR_SYM_FLOAT) {
        float f = s->val.f;
        if (std::isnan(f)) return 0;
        if (f >= 2147483648.0f) return INT32_MAX;
        if (f <= -2147483648.0f) return INT32_MIN;
        return (int32_t)f;
    }
    return s->val.i;
}

tur_symbol* tur_vm_set_prop(int32_t number, const char* name, int is_float, uint32_t value, tur_vm* vm,
                            int32_t bucket) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !name) return nullptr;
    if (!get_ext(c)) return nullptr;
    if (!c->ext->props.buckets) {
        tur_symtab_new(TUR_PROP_BUCKETS, &c->ext->props);
        if (!c->ext->props.buckets) return nullptr;
    }
    tur_symbol* s = tur_symtab_lookup(name, bucket, 1, is_float ? TUR_SYM_FLOAT : TUR_SYM_INT, 0, nullptr,
                                      &c->ext->props, 0);
    if (!s) return nullptr;
    s->type = is_float ? TUR_SYM_FLOAT : TUR_SYM_INT;
    s->val.i = (int32_t)value;
    return s;
}

tur_hdata* tur_vm_get_hdata(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    return (c && c->ext) ? c->ext->hdata : nullptr;
}

int32_t tur_vm_new_anim(int32_t number, uint8_t kind, size_t size, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !get_ext(c)) return -1;
    // The record must at least hold its own fields.
    if (size < sizeof(tur_hdata)) size = sizeof(tur_hdata);
    tur_hdata* h = (tur_hdata*)smem_alloc(size);
    c->ext->hdata = h;
    if (!h) return -1;
    memset(h, 0, size);
    h->kind = kind;
    return 0;
}

void tur_vm_remove_hdata(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (c && c->ext) free_hdata(c->ext);
}
