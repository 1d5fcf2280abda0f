// Whole-container operations: resize, rotate, type conversion, fill, clone
// and zlib packing. Each works on one container in place or makes a new one.
#include "script/tur_container_ops.h"

#include <sched.h>
#include <time.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>

#include "base/formats/jpeg.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "script/tur_anim.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"

static bool byte_size(uint64_t count, int32_t type, uint64_t* out) {
    uint64_t es = (uint64_t)g_tur_type_size[type];
    if (count > (uint64_t)SIZE_MAX / es) return false;
    *out = count * es;
    return true;
}

// New pixels for drawing and textures: the screen selection is refreshed and
// the OpenGL objects are rebuilt from the data at the next draw. The change
// may have held its records: a container that took the number since then
// is left as it is.
static void data_changed(int32_t number, uint32_t serial, tur_vm* vm) {
    tur_container* c = tur_vm_get_container_again(number, serial, nullptr, vm);
    if (!c) return;
    if (vm->screen == number) tur_vm_select_screen(number, vm);
    tur_vm_gl_release_container(c, vm);
}

bool tur_block_far_larger(uint64_t cap, uint64_t bytes) {
    // Small blocks are kept whatever they hold: the bytes are few, and a
    // container that goes back and forth keeps its block.
    return cap - bytes >= 64 * 1024 && cap / 4 > bytes;
}

// A shrink far past the quarter of its block gives the block back: a
// buffer that changes size between its whole and a part of it keeps its
// block, while a container cut to a sliver lets its memory go.
static bool block_to_give_back(uint64_t cap, uint64_t bytes) {
    return tur_block_far_larger(cap, bytes) && cap / 64 > bytes;
}

// Room that holds values, past this many bytes, goes back to the system
// page by page once it stays unused (tur_vm_room_pass); below it a growth
// zeroes what it takes again.
#define ROOM_GIVEN_BACK (1024u * 1024u)

// A block for `bytes` that a container growing in small steps grows into:
// half as much again as the block it had (so that growing element by
// element copies each byte a bounded number of times), unless the step
// itself is larger. keep bytes will be copied in; the rest is zeros (fresh
// pages for a large block, which cost nothing until written).
static void* growth_block(uint64_t bytes, uint64_t cap, uint64_t keep, size_t* got) {
    uint64_t want = cap + cap / 2;
    if (want <= bytes || want > (uint64_t)SIZE_MAX / 2) want = bytes;
    *got = (size_t)want;
    if (want >= SMEM_MAPPED_SIZE) return smem_alloc_zero((size_t)want);
    void* b = smem_alloc((size_t)want);
    if (b && want > keep) memset((char*)b + keep, 0, (size_t)(want - keep));
    return b;
}

// Another resize holds the room only while it writes zeros into it, or
// the reclaimer while it gives its pages back: waited for briefly, as a
// short lock, so that two resizes within the block never copy it (a copy
// would leave the other's later writes in the old block). Never held over
// a copy. The audio thread never waits: it takes a new block.
static bool claim_room(tur_container_ext* e) {
    for (int spins = 0;; spins++) {
        uint8_t free_ = 0;
        if (e->room_claim.compare_exchange_weak(free_, 1, std::memory_order_acquire)) return true;
        if (sthread_is_realtime()) return false;
        if (spins < 256) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            sched_yield();
        }
    }
}

static int64_t mono_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// How long room stays unused before its pages go back: a second, twice as
// long for each time a growth took given-back room again (as the C library
// raises its trim threshold), so that a buffer that swings slowly keeps it.
#define ROOM_KEEP_NS 1000000000LL
#define ROOM_KEEP_DOUBLINGS 6

static int64_t room_keep_ns(const tur_container_ext* e) {
    return ROOM_KEEP_NS << e->room_doublings.load(std::memory_order_relaxed);
}

// The record leaves room holding values in its block: it waits from now on
// (a later change of the container starts the wait again).
static void room_waits(tur_container_ext* e, tur_vm* vm) {
    if (e->room_since.exchange(mono_ns(), std::memory_order_acq_rel) == 0 &&
        vm->room_pending.fetch_add(1, std::memory_order_acq_rel) == 0)
        tur_reclaim_wake(vm);
}

// Room is no longer waiting (since was what the waiter saw).
static void room_done(tur_container_ext* e, int64_t since, tur_vm* vm) {
    if (e->room_since.compare_exchange_strong(since, 0, std::memory_order_acq_rel))
        vm->room_pending.fetch_sub(1, std::memory_order_acq_rel);
}

// Bytes past which a record's block holds only zeros (its capacity at most).
static inline uint64_t dirty_end(const tur_container* c, uint64_t cap) {
    return c->zero_from < cap ? c->zero_from : cap;
}

int32_t tur_vm_resize_container(int32_t number, int32_t xsize, int32_t ysize, int32_t type, int32_t flags,
                                tur_vm* vm, tur_container** made) {
    // (A host thread reads inside a section up to the end: the extension
    // record is used after the change.)
    tur_vm_reading section(vm);
    // Without made the record is not handed out: the thread is left as it was.
    std::optional<tur_vm_peek> peek;
    if (!made) peek.emplace(vm);
    bool changed = false;
    uint32_t serial = 0;
    // The room claim this resize holds (kept across tries while it shares
    // the block), whether the published record leaves room holding values,
    // and whether it grew into room that had been given back.
    tur_container_ext* claimed = nullptr;
    auto unclaim = [&] {
        if (claimed) claimed->room_claim.store(0, std::memory_order_release);
        claimed = nullptr;
    };
    tur_container_ext* shared_ext = nullptr;
    bool room_left = false, regrown = false;
    int32_t r = tur_vm_change_container(
        number, vm,
        [&](const tur_container* c, tur_container* now) -> int32_t {
            shared_ext = nullptr;
            room_left = regrown = false;
            int32_t xs = xsize == -1 ? c->xsize : xsize;
            int32_t ys = ysize == -1 ? c->ysize : ysize;
            int32_t t = type == -1 ? c->type : type;
            if (t == TUR_CTYPE_PIXEL) t = TUR_INT32;
            if (xs == c->xsize && ys == c->ysize && t == c->type) return -1;  // nothing to do
            if (xs < 1 || ys < 1) return 2;
            if (t < 0 || t >= TUR_CTYPES) return 2;
            uint64_t count = (uint64_t)xs * (uint64_t)ys;
            uint64_t bytes;
            if (!byte_size(count, t, &bytes)) return 1;
            const uint64_t had = c->data ? c->size * (uint64_t)g_tur_type_size[c->type] : 0;
            // The elements keep their places: the same type, no resampling,
            // and rows of the same length (or a single row).
            const bool in_place =
                c->data && t == c->type && !(flags & 0xFF) && (xs == c->xsize || (c->ysize == 1 && ys == 1));
            // (A block the container does not own is no managed block.)
            const uint64_t cap = c->data && !(c->flags & CFLAG_STATIC_DATA) ? smem_get_size(c->data) : 0;
            const uint64_t dirty = dirty_end(c, cap);
            tur_container_ext* e = tur_ext(c);
            // Sharing the block, a growth writes zeros over the room it
            // takes that held values; it claims the room and builds on the
            // container's current record. Nothing else writes there (a
            // shrink leaves its room as it is): every write into a block's
            // room is done before the record that says so is published, so a
            // change that writes nothing needs no claim.
            const bool writes = bytes > had && dirty > had;
            int share = in_place && bytes <= cap && !(bytes < had && block_to_give_back(cap, bytes)) && e;
            if (claimed && claimed != e) unclaim();  // (another container has the number now)
            if (share && writes && !claimed) {
                if (claim_room(e))
                    claimed = e;
                else
                    share = 0;
            }
            if (share && writes && __atomic_load_n(&vm->c[number], __ATOMIC_ACQUIRE) != c)
                return TUR_CHANGE_AGAIN;  // another change came first: build on it
            if (c->flags & CFLAG_STATIC_DATA) {
                // The owner keeps the block; only the description changes, and
                // never past the bytes the block is known to hold.
                if (bytes > had) {
                    tur_vm_logf(vm, "resize(): container %d does not own its data and can't grow\n",
                                (int)number);
                    return 1;
                }
            } else if (share) {
                // The new record shares the block (a thread reading the old
                // record never looks past the old size).
                // Bytes a growth adds read as zeros, whatever the block held.
                if (writes) {
                    tur_element_copy zeros;
                    memset((char*)c->data + had, 0, (size_t)((dirty < bytes ? dirty : bytes) - had));
                }
                now->zero_from = dirty > bytes ? dirty : bytes;
                shared_ext = e;
                room_left = now->zero_from - bytes >= ROOM_GIVEN_BACK;
                regrown = bytes > had && bytes > dirty;
            } else {
                // A new block: the old one may still be read by other threads.
                // What this resize writes is its own block: no claim.
                unclaim();
                size_t got = (size_t)bytes;
                const bool grows = in_place && bytes > had;
                void* block = grows ? growth_block(bytes, cap, had, &got) : smem_alloc((size_t)bytes);
                if (!block) return 1;
                bool resample = c->data && (flags & 0xFF) != 0 && t == c->type;
                if (resample && (flags & 0xF0) == RESIZE_COLOR && g_tur_type_size[t] != 4) {
                    tur_vm_logf(
                        vm, "resize(): container must be of PIXEL type when using RESIZE_COLOR_* flags\n");
                    resample = false;
                }
                if (resample) {
                    tur_copy_params p;
                    memset(&p, 0, sizeof(p));
                    p.dst = block;
                    p.src = c->data;
                    p.type = t;
                    p.flags = flags & 0xFF;
                    p.dst_xsize = xs;
                    p.dst_ysize = ys;
                    p.src_xsize = c->xsize;
                    p.src_ysize = c->ysize;
                    tur_element_copy values;
                    tur_data_copy_and_resize(&p);
                } else {
                    // The bytes kept as they were, the rest zeros.
                    const uint64_t kept = had < bytes ? had : bytes;
                    if (kept) {
                        tur_element_copy values;
                        memcpy(block, c->data, (size_t)kept);
                    }
                    if (!grows && bytes > kept) memset((char*)block + kept, 0, (size_t)(bytes - kept));
                }
                now->data = block;
                now->zero_from = bytes;
            }
            now->type = t;
            now->xsize = xs;
            now->ysize = ys;
            now->size = count;
            changed = true;
            serial = c->serial;
            return 0;
        },
        made,
        // A resize copies or resamples the elements unless it keeps them in
        // the block they are in.
        [&](const tur_container* c) {
            if (!c->data) return false;
            const int32_t xs = xsize == -1 ? c->xsize : xsize;
            const int32_t ys = ysize == -1 ? c->ysize : ysize;
            int32_t t = type == -1 ? c->type : type;
            if (t == TUR_CTYPE_PIXEL) t = TUR_INT32;
            if (t != c->type || (flags & 0xFF) || !(xs == c->xsize || (c->ysize == 1 && ys == 1)))
                return true;
            if (xs < 1 || ys < 1 || (c->flags & CFLAG_STATIC_DATA)) return false;
            const uint64_t bytes = (uint64_t)xs * (uint64_t)ys * (uint64_t)g_tur_type_size[t];
            const uint64_t cap = smem_get_size(c->data);
            return bytes > cap || block_to_give_back(cap, bytes);
        });
    unclaim();
    if (r == 0 && shared_ext) {
        // Room left holding values waits to be given back; a growth that
        // takes given-back room again makes the next wait longer.
        if (room_left) room_waits(shared_ext, vm);
        // (Read first: a growth in small steps passes here at every step.)
        if (regrown && shared_ext->room_given.load(std::memory_order_relaxed) &&
            shared_ext->room_given.exchange(0, std::memory_order_relaxed)) {
            uint8_t d = shared_ext->room_doublings.load(std::memory_order_relaxed);
            if (d < ROOM_KEEP_DOUBLINGS) shared_ext->room_doublings.store(d + 1, std::memory_order_relaxed);
        }
    }
    if (r == TUR_CHANGE_GONE) return 0;
    if (r == -1) return 0;
    if (r == 0 && changed) data_changed(number, serial, vm);
    return r;
}

// Gives the pages of a container's room back when it still has room that
// holds values (the claim keeps resizes that would write there out
// meanwhile). Not while a resize is at work on it: its room is in use.
static void give_back_room(int32_t number, tur_container_ext* e, int64_t since, tur_vm* vm) {
    uint8_t free_ = 0;
    if (!e->room_claim.compare_exchange_strong(free_, 1, std::memory_order_acquire)) return;
    bool given = false;
    int32_t r =
        tur_vm_change_container(number, vm, [&](const tur_container* c, tur_container* now) -> int32_t {
            given = false;
            if (tur_ext(c) != e || !c->data || (c->flags & CFLAG_STATIC_DATA)) return -1;
            const uint64_t bytes = c->size * (uint64_t)g_tur_type_size[c->type];
            const uint64_t dirty = dirty_end(c, smem_get_size(c->data));
            if (dirty < bytes + ROOM_GIVEN_BACK) return -1;
            // Zeros before the record that says so is published: a resize that
            // trusts it writes nothing.
            {
                tur_element_copy zeros;
                smem_zero_range(c->data, (size_t)bytes, (size_t)dirty);
            }
            now->zero_from = bytes;
            given = true;
            return 0;
        });
    if (r == 0 && given) e->room_given.store(mono_ns(), std::memory_order_relaxed);
    room_done(e, since, vm);
    e->room_claim.store(0, std::memory_order_release);
}

bool tur_vm_room_pass(tur_vm* vm) {
    if (!vm->room_pending.load(std::memory_order_acquire)) return false;
    tur_vm_reading section(vm);
    const int64_t now = mono_ns();
    for (uint32_t i = 0; i < vm->c_num && vm->room_pending.load(std::memory_order_acquire); i++) {
        const tur_container* c = tur_vm_get_container((int32_t)i, vm);
        tur_container_ext* e = c ? tur_ext(c) : nullptr;
        const int64_t since = e ? e->room_since.load(std::memory_order_acquire) : 0;
        if (since && now - since >= room_keep_ns(e)) give_back_room((int32_t)i, e, since, vm);
    }
    return vm->room_pending.load(std::memory_order_acquire) != 0;
}

int32_t tur_vm_rotate_container(int32_t number, int32_t angle, tur_vm* vm) {
    bool changed = false;
    uint32_t serial = 0;
    int32_t r = tur_vm_change_container(
        number, vm,
        [&](const tur_container* c, tur_container* now) -> int32_t {
            uint32_t turns = (uint32_t)angle & 3;
            if (!turns || !c->data) return -1;
            uint32_t es = (uint32_t)g_tur_type_size[c->type];
            int32_t w = c->xsize, h = c->ysize;
            uint64_t bytes = c->size * es;
            // Turned into a new block (the old one may still be read), which a
            // container that does not own its block copies back into it.
            void* block = smem_alloc((size_t)bytes);
            if (!block) return 1;
            int turned;
            {
                tur_element_copy values;
                void* px = c->data;
                turned = img_rotate(&px, &w, &h, es, turns, block);
                if (turned == 0 && (c->flags & CFLAG_STATIC_DATA)) memcpy(c->data, block, (size_t)bytes);
            }
            if (turned != 0 || (c->flags & CFLAG_STATIC_DATA)) smem_free(block);
            if (turned != 0) return 1;
            if (!(c->flags & CFLAG_STATIC_DATA)) now->data = block;
            now->xsize = w;
            now->ysize = h;
            changed = true;
            serial = c->serial;
            return 0;
        },
        nullptr, tur_change_long_copy);
    if (r == -1 || r == TUR_CHANGE_GONE) return 0;
    if (r == 0 && changed) data_changed(number, serial, vm);
    return r;
}

// One value as another type under the conversion rules: integers are cut
// to the narrower type, floats go toward zero and saturate, NaN gives 0.
template <typename D, typename S>
static inline D convert_value(S s) {
    if constexpr (std::is_same_v<D, float>) {
        return (float)s;
    } else if constexpr (std::is_same_v<S, float>) {
        int32_t v;
        if (std::isnan(s))
            v = 0;
        else if (s >= 2147483648.0f)
            v = INT32_MAX;
        else if (s <= -2147483648.0f)
            v = INT32_MIN;
        else
            v = (int32_t)s;
        return (D)v;
    } else {
        return (D)(int32_t)s;
    }
}

// A whole block, one loop per pair of types (no choice per element).
template <typename D, typename S>
static void convert_block(const void* src, void* dst, uint64_t n) {
    const S* s = (const S*)src;
    D* d = (D*)dst;
    for (uint64_t i = 0; i < n; i++) d[i] = convert_value<D>(s[i]);
}

typedef void (*convert_fn)(const void* src, void* dst, uint64_t n);

// The loop from type st to type dt among INT8, INT16, INT32 and FLOAT32
// (null for a pair that is not converted: the same type).
static convert_fn converter(int32_t st, int32_t dt) {
    static const int k_index[TUR_CTYPES] = {0, 1, 2, -1, 3, -1};
    static const convert_fn k_table[4][4] = {
        {nullptr, convert_block<int8_t, int16_t>, convert_block<int8_t, int32_t>,
         convert_block<int8_t, float>},
        {convert_block<int16_t, int8_t>, nullptr, convert_block<int16_t, int32_t>,
         convert_block<int16_t, float>},
        {convert_block<int32_t, int8_t>, convert_block<int32_t, int16_t>, nullptr,
         convert_block<int32_t, float>},
        {convert_block<float, int8_t>, convert_block<float, int16_t>, convert_block<float, int32_t>, nullptr},
    };
    if (st < 0 || st >= TUR_CTYPES || dt < 0 || dt >= TUR_CTYPES) return nullptr;
    const int from = k_index[st], to = k_index[dt];
    return from < 0 || to < 0 ? nullptr : k_table[to][from];
}

int32_t tur_vm_convert_container_type(int32_t number, int32_t type, tur_vm* vm) {
    bool changed = false;
    uint32_t serial = 0;
    int32_t r = tur_vm_change_container(
        number, vm,
        [&](const tur_container* c, tur_container* now) -> int32_t {
            if (!c->data) return 1;
            int32_t t = type == TUR_CTYPE_PIXEL ? TUR_INT32 : type;
            if (t < 0 || t >= TUR_CTYPES) return 2;
            if (t == c->type) return -1;
            const int32_t old = c->type;
            uint64_t nbytes;
            if (!byte_size(c->size, t, &nbytes)) return 1;
            const bool owned = !(c->flags & CFLAG_STATIC_DATA);
            // A block we do not own cannot grow.
            if (!owned && (uint64_t)g_tur_type_size[t] > (uint64_t)g_tur_type_size[old]) return 1;
            // 64-bit types change size only; their values are not converted.
            const bool values = old != TUR_INT64 && old != TUR_FLOAT64 && t != TUR_INT64 && t != TUR_FLOAT64;
            void* block = smem_alloc((size_t)(nbytes ? nbytes : 1));
            if (!block) return 1;
            {
                tur_element_copy copying;
                if (values) {
                    if (convert_fn convert = converter(old, t)) convert(c->data, block, c->size);
                } else {
                    uint64_t obytes = c->size * (uint64_t)g_tur_type_size[old];
                    memcpy(block, c->data, (size_t)(obytes < nbytes ? obytes : nbytes));
                    if (nbytes > obytes) memset((char*)block + obytes, 0, (size_t)(nbytes - obytes));
                }
                if (!owned) memcpy(c->data, block, (size_t)nbytes);
            }
            if (owned)
                now->data = block;
            else
                smem_free(block);
            now->type = t;
            changed = true;
            serial = c->serial;
            return 0;
        },
        nullptr, tur_change_long_copy);
    if (r == -1 || r == TUR_CHANGE_GONE) return 0;
    if (r == 0 && changed) data_changed(number, serial, vm);
    return r;
}

void tur_vm_clean_container(int32_t number, int is_float, uint32_t value, int64_t offset, int64_t count,
                            tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return;
    if (offset < 0 || (uint64_t)offset >= c->size) return;
    uint64_t rest = c->size - (uint64_t)offset;
    uint64_t n = (count < 0 || (uint64_t)count > rest) ? rest : (uint64_t)count;
    int32_t es = g_tur_type_size[c->type];
    std::optional<tur_vm_hold> working;
    if (n >= TUR_LONG_WORK) working.emplace(vm, c);
    if (!is_float && value == 0) {
        memset((char*)c->data + (uint64_t)offset * es, 0, (size_t)(n * es));
        return;
    }
    int32_t iv;
    float fv;
    if (is_float) {
        float f;
        memcpy(&f, &value, 4);
        fv = f;
        iv = convert_value<int32_t>(f);
    } else {
        iv = (int32_t)value;
        fv = (float)iv;
    }
    uint64_t end = (uint64_t)offset + n;
    switch (c->type) {
        case TUR_INT8:
            memset((int8_t*)c->data + offset, (int8_t)iv, (size_t)n);
            break;
        case TUR_INT16:
            for (uint64_t i = (uint64_t)offset; i < end; i++) ((int16_t*)c->data)[i] = (int16_t)iv;
            break;
        case TUR_INT32:
            for (uint64_t i = (uint64_t)offset; i < end; i++) ((int32_t*)c->data)[i] = iv;
            break;
        case TUR_FLOAT32:
            for (uint64_t i = (uint64_t)offset; i < end; i++) ((float*)c->data)[i] = fv;
            break;
        default:
            break;
    }
}

int32_t tur_vm_clone_container(int32_t number, tur_vm* vm) {
    tur_container* s = tur_vm_get_container(number, vm);
    if (!s) return -1;
    tur_container* d;
    int32_t n = tur_vm_new_container(-1, s->xsize, s->ysize, s->type, nullptr, vm, 0, 0, &d);
    if (n < 0) return -1;
    d->flags = s->flags & ~CFLAG_STATIC_DATA;
    d->key = s->key.load();
    if (tur_container_ext* se = tur_ext(s)) {
        if (tur_container_ext* de = tur_ext_make(d)) {
            if (__atomic_load_n(&se->props.buckets, __ATOMIC_ACQUIRE))
                tur_symtab_copy(&de->props, &se->props);
            if (__atomic_load_n(&se->hdata, __ATOMIC_ACQUIRE)) tur_vm_clone_container_data(n, number, vm);
        }
    }
    // The elements last: a large copy goes inside a hold on both records,
    // after which neither is used here.
    if (d->data && s->data) {
        std::optional<tur_vm_hold> working;
        if (s->size >= TUR_LONG_WORK) working.emplace(vm, s, d);
        memcpy(d->data, s->data, (size_t)(s->size * (uint64_t)g_tur_type_size[s->type]));
    }
    return n;
}

int32_t tur_vm_clone_container_data(int32_t clone, int32_t source, tur_vm* vm) {
    tur_container* d = tur_vm_get_container(clone, vm);
    tur_container* s = tur_vm_get_container(source, vm);
    tur_container_ext* se = s ? tur_ext(s) : nullptr;
    tur_hdata* sh = se ? __atomic_load_n(&se->hdata, __ATOMIC_ACQUIRE) : nullptr;
    if (!d || !sh) return -1;
    tur_container_ext* de = tur_ext_make(d);
    if (!de) return -1;
    tur_hdata* h = tur_anim_clone_hdata(sh);
    if (!h) return -1;
    tur_hdata* was = __atomic_exchange_n(&de->hdata, h, __ATOMIC_ACQ_REL);
    if (was) tur_vm_retire_hdata(was, vm);
    return 0;
}

// zlib ------------------------------------------------------------------------

int32_t tur_vm_zlib_pack(int32_t number, int32_t level, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data) return -1;
    bool failed;
    uint64_t total = c->size * (uint64_t)g_tur_type_size[c->type];
    const uint32_t xs = (uint32_t)c->xsize, ys = (uint32_t)c->ysize;
    const uint8_t type = (uint8_t)c->type;
    uint8_t* out;
    {
        // The record is not used after the packing.
        std::optional<tur_vm_hold> working;
        if (c->size >= TUR_LONG_WORK) working.emplace(vm, c);
        out = (uint8_t*)tur_zlib_deflate(c->data, total, level, TUR_PACK_HEADER, &failed, vm);
    }
    if (!out) return -1;
    memset(out, 0, TUR_PACK_HEADER);
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(xs >> (8 * i));
        out[8 + i] = (uint8_t)(ys >> (8 * i));
    }
    out[16] = type;
    size_t len = smem_get_size(out);
    if (len > INT32_MAX) {
        smem_free(out);
        return -1;
    }
    int32_t n = tur_vm_new_container(-1, (int32_t)len, 1, TUR_INT8, out, vm);
    if (n < 0) smem_free(out);
    return n;
}

int32_t tur_vm_zlib_unpack(int32_t number, tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->size <= TUR_PACK_HEADER) return -1;
    // The bytes of the container, whatever its type; the stream is meant to
    // be in an INT8 container, so it is taken as count - 32 bytes long.
    const uint8_t* h = (const uint8_t*)c->data;
    int32_t xs =
        (int32_t)((uint32_t)h[0] | (uint32_t)h[1] << 8 | (uint32_t)h[2] << 16 | (uint32_t)h[3] << 24);
    int32_t ys =
        (int32_t)((uint32_t)h[8] | (uint32_t)h[9] << 8 | (uint32_t)h[10] << 16 | (uint32_t)h[11] << 24);
    int32_t type = h[16];
    // The header is checked before anything is allocated for it.
    if (xs < 1 || ys < 1 || type >= TUR_CTYPES) return -1;
    uint64_t bytes;
    if (!byte_size((uint64_t)xs * (uint64_t)ys, type, &bytes)) return -1;
    // Deflate expands at most 1032 times: a header that asks for more than
    // its stream could ever hold is damaged, and is refused unallocated.
    uint64_t in_len = c->size - TUR_PACK_HEADER;
    if (bytes / 1032 > in_len + 1) return -1;
    uint8_t* out = (uint8_t*)smem_alloc((size_t)bytes);
    if (!out) return -1;
    int64_t got;
    {
        // The packed record is not used after the unpacking.
        std::optional<tur_vm_hold> working;
        if (bytes >= TUR_LONG_WORK || c->size >= TUR_LONG_WORK) working.emplace(vm, c);
        got = tur_zlib_inflate(h + TUR_PACK_HEADER, in_len, out, bytes, vm);
    }
    if (got < 0) {
        smem_free(out);
        return -1;
    }
    // A short or damaged stream leaves zeros, not stale memory, behind it.
    if ((uint64_t)got < bytes) memset(out + got, 0, (size_t)(bytes - (uint64_t)got));
    int32_t n = tur_vm_new_container(-1, xs, ys, type, out, vm);
    if (n < 0) smem_free(out);
    return n;
}
