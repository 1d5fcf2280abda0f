// Filtering built-ins: IIR filter objects with histories that carry over
// between calls, two-dimensional convolution with a kernel, the in-place
// FFT of a float container pair, and palette lookup (replace_values).
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "base/sfft.h"
#include "base/smem.h"
#include "base/sutil.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_bi_objects.h"
#include "script/builtins/tur_data.h"

namespace {

// Each built-in turns container numbers into tur_container pointers, checks types and clips
// ranges, then runs a typed loop over the raw data. A filter is created empty, must be given
// coefficients by tur_filter_init before tur_filter_apply accepts it, and keeps its sample
// histories between applies; filter_use holds it and its lock during such calls. Convolution
// gathers its settings in a conv_ctx and splits the rectangle into an interior and clamped edge
// bands. Integer sums go through unsigned arithmetic, as here, so that overflow wraps instead of
// being undefined.
inline int32_t add32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
// The product wraps modulo 2^32: 65536 times 65536 gives 0.
inline int32_t mul32(int32_t a, int32_t b) {
    return (int32_t)((uint32_t)a * (uint32_t)b);
}
// INT32_MIN / -1 does not fit in 32 bits, so -1 is handled by an unsigned negation that yields
// INT32_MIN again. A zero b is not handled; tur_data_conv_filter replaces a zero divisor by 1
// beforehand.
inline int32_t div32(int32_t a, int32_t b) {
    return b == -1 ? (int32_t)(0u - (uint32_t)a) : a / b;
}
inline int32_t clampi(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// Filter objects --------------------------------------------------------------------

// The handle container scripts hold: 80 INT8 elements, as before.
#define FILTER_HANDLE_BYTES 80

// Coefficients are kept both as integers and as floats, and filter_run picks one set by sample
// type and int_mode. The history sizes count elements, not bytes, and must be powers of two
// because positions are wrapped with a mask.
struct tur_filter {
    int32_t a_count;
    int32_t b_count;
    uint8_t int_mode;
    int32_t rshift;
    int32_t* a_int;
    int32_t* b_int;
    float* a_float;
    float* b_float;
    int32_t in_hist_size;
    int32_t out_hist_size;
    uint32_t in_pos;
    uint32_t out_pos;
    // Allocated on the first apply, since the element type is that of the containers and is not
    // known before.
    void* in_hist;
    void* out_hist;
};

// Serves both as the destructor given to tur_obj_new and as the last step of tur_filter_remove. It
// also runs on filters that were never set up, whose blocks are still null.
void filter_free(void* object, tur_vm*) {
    tur_filter* f = (tur_filter*)object;
    if (!f) return;
    smem_free(f->a_int);
    smem_free(f->a_float);
    smem_free(f->b_int);
    smem_free(f->b_float);
    smem_free(f->in_hist);
    smem_free(f->out_hist);
    smem_free(f);
}

// Calls on one filter take turns (by its id): two threads setting it up at
// once would each replace the other's coefficient blocks.
std::mutex g_filter_locks[16];

// The filter behind a number, held in use for the call so that another
// script thread can't remove it meanwhile.
struct filter_use : tur_obj_use {
    std::mutex* turn = nullptr;  // kept apart: a drop clears object
    filter_use(int32_t number, tur_vm* vm) : tur_obj_use(TUR_OBJ_FILTER, number, FILTER_HANDLE_BYTES, vm) {
        // Sixteen locks serve all filters, so ids 3 and 19 share one. A thread must therefore not
        // hold two filter_use objects at once: it could lock the same mutex twice.
        if (object) turn = &g_filter_locks[id % 16];
        if (turn) turn->lock();
    }
    // This body runs before the base class destructor, so the lock is given up before the base
    // part is torn down.
    ~filter_use() {
        if (turn) turn->unlock();
    }
    // A copy would unlock the same mutex a second time.
    filter_use(const filter_use&) = delete;
    filter_use& operator=(const filter_use&) = delete;
    tur_filter* filter() const { return (tur_filter*)object; }
};

// Grows a coefficient pair to hold count values; false when out of memory.
bool coeff_room(int32_t*& ints, float*& floats, int32_t count) {
    size_t bytes = (size_t)count * 4;
    // Blocks that are large enough are reused with their old values, so the caller has to
    // overwrite them.
    if (ints && floats && smem_get_size(ints) >= bytes && smem_get_size(floats) >= bytes) return true;
    // Old contents are not carried over. The pointers are references, so the caller's variables
    // change here even if the allocation then fails.
    smem_free(ints);
    smem_free(floats);
    ints = (int32_t*)smem_alloc(bytes);
    floats = (float*)smem_alloc(bytes);
    if (!ints || !floats) {
        // Both pointers are cleared together, so a failure doesn't leave one block of the pair
        // behind.
        ints = (int32_t*)smem_free(ints);
        floats = (float*)smem_free(floats);
        return false;
    }
    memset(ints, 0, bytes);
    memset(floats, 0, bytes);
    return true;
}

// Fills both forms from one container; the two blocks must already have room for c->size values.
// Integers above 2^24 may lose precision as floats: 16777217 becomes 16777216.
void coeff_copy(const tur_container* c, int32_t* ints, float* floats) {
    for (uint64_t i = 0; i < c->size; i++) {
        switch (c->type) {
            case TUR_INT8:
                ints[i] = ((const int8_t*)c->data)[i];
                floats[i] = (float)ints[i];
                break;
            case TUR_INT16:
                ints[i] = ((const int16_t*)c->data)[i];
                floats[i] = (float)ints[i];
                break;
            case TUR_INT32:
                ints[i] = ((const int32_t*)c->data)[i];
                floats[i] = (float)ints[i];
                break;
            case TUR_FLOAT32:
                floats[i] = ((const float*)c->data)[i];
                // This integer form is not used for filtering, because int_mode is off as soon as
                // one of the sets is float.
                ints[i] = tur_f2i(floats[i]);
                break;
            default:
                break;
        }
    }
}

// A range test, which holds only while the integer type constants lie together between these two.
bool is_int_type(int32_t t) {
    return t >= TUR_INT8 && t <= TUR_INT64;
}

// A zeroed history of at least bytes; false when out of memory.
bool hist_room(void*& hist, uint32_t& pos, size_t bytes) {
    // Returning early with the contents and position untouched is what lets a filter continue
    // seamlessly across calls.
    if (hist && smem_get_size(hist) >= bytes) return true;
    smem_free(hist);
    hist = smem_alloc(bytes);
    pos = 0;
    if (!hist) return false;
    memset(hist, 0, bytes);
    return true;
}

// Computes y[i] as the sum of a[k] * x[i-k] plus the sum of b[k] * y[i-1-k], so b[0] weighs the
// previous output. With a = {1} and b = {0.5} as floats, the input 1, 0, 0 gives 1, 0.5, 0.25.
template <typename T>
void filter_run(tur_filter* f, T* out, const T* in, int64_t first, int64_t end) {
    // The masks work because the sizes are powers of two. With no b coefficients, om and oh go
    // unused.
    const uint32_t im = (uint32_t)f->in_hist_size - 1, om = (uint32_t)f->out_hist_size - 1;
    T* ih = (T*)f->in_hist;
    T* oh = (T*)f->out_hist;
    const int32_t ac = f->a_count, bc = f->b_count;
    for (int64_t i = first; i < end; i++) {
        // The sample is copied before out[i] is written, and older samples come from the history,
        // so input and output may be the same container.
        T x = in[i];
        f->in_pos++;
        // The position counts freely and is masked on use. With 4 slots, position 5 is slot 1 and
        // the sample two steps back is slot 3; a wrap at 2^32 keeps the slots in sequence.
        ih[f->in_pos & im] = x;
        T y;
        if constexpr (std::is_same<T, float>::value) {
            // Reads a[0] unconditionally, which relies on tur_filter_init refusing an empty a set.
            float acc = f->a_float[0] * x;
            for (int32_t k = 1; k < ac; k++) acc = acc + f->a_float[k] * ih[(f->in_pos - (uint32_t)k) & im];
            for (int32_t k = 0; k < bc; k++) acc = acc + f->b_float[k] * oh[(f->out_pos - (uint32_t)k) & om];
            y = acc;
        } else if (f->int_mode) {
            int32_t acc = 0;
            for (int32_t k = 0; k < ac; k++)
                acc = add32(acc, mul32(f->a_int[k], ih[(f->in_pos - (uint32_t)k) & im]));
            for (int32_t k = 0; k < bc; k++)
                acc = add32(acc, mul32(f->b_int[k], oh[(f->out_pos - (uint32_t)k) & om]));
            // The shift scales fixed-point coefficients back: a = {3}, a shift of 1 and x = 5 give
            // 15 >> 1 = 7. The mask keeps the shift within 0 to 31, so 32 acts as 0. The cast
            // keeps the low bits and does not clamp.
            y = (T)(acc >> (f->rshift & 31));
        } else {
            // Integer samples with float coefficients: the sum is turned back into an integer
            // after each term, not once at the end, so the order of the terms affects the result.
            int32_t acc = tur_f2i(f->a_float[0] * (float)x);
            for (int32_t k = 1; k < ac; k++)
                acc = tur_f2i(f->a_float[k] * (float)ih[(f->in_pos - (uint32_t)k) & im] + (float)acc);
            for (int32_t k = 0; k < bc; k++)
                acc = tur_f2i(f->b_float[k] * (float)oh[(f->out_pos - (uint32_t)k) & om] + (float)acc);
            y = (T)acc;
        }
        out[i] = y;
        // tur_filter_apply allocates no output history for a filter without b coefficients, so oh
        // may be null here.
        if (bc > 0) {
            // Moved on after y is computed; during the sums out_pos still points at the previous
            // output.
            f->out_pos++;
            oh[f->out_pos & om] = y;
        }
    }
}

}  // namespace

// Returns the number of an empty filter, or -1. Its zeroed a_count makes tur_filter_apply refuse
// it until coefficients are set.
int32_t tur_filter_new(tur_vm* vm) {
    tur_filter* f = (tur_filter*)smem_alloc(sizeof(tur_filter));
    if (!f) return -1;
    memset(f, 0, sizeof(*f));
    int32_t number = tur_obj_new(TUR_OBJ_FILTER, FILTER_HANDLE_BYTES, f, filter_free, vm);
    // When no number could be assigned the block still belongs to this function; otherwise the
    // object now owns it and filter_free releases it.
    if (number < 0) smem_free(f);
    return number;
}

void tur_filter_remove(int32_t filter, tur_vm* vm) {
    filter_use use(filter, vm);
    tur_filter* f = use.filter();
    if (!f) return;
    // The drop comes first and is told about this call's own hold. If it is refused the filter
    // stays whole and usable.
    if (tur_obj_drop(TUR_OBJ_FILTER, filter, vm, &use) != 0) {
        tur_vm_logf(vm, "remove_filter() error: filter %d is in use by another thread\n", (int)filter);
        return;
    }
    // Uses the pointer saved earlier, as the drop has cleared the one in use. The lock is still
    // held until the function returns.
    filter_free(f, vm);
}

// Sets or replaces the coefficients. If both counts stay the same the histories are kept, so a
// running filter can change its response without a restart.
int32_t tur_filter_init(int32_t filter, int32_t a, int32_t b, int32_t rshift, tur_vm* vm) {
    filter_use use(filter, vm);
    tur_filter* f = use.filter();
    tur_container* ac = tur_vm_get_container(a, vm);
    if (!f || !ac || !ac->data || ac->size < 1 || ac->size > INT32_MAX) return -1;
    tur_container* bc = tur_vm_get_container(b, vm);
    // An unusable b set is treated as absent, which gives a filter without feedback, while an
    // unusable a set is an error.
    if (bc && (!bc->data || bc->size > INT32_MAX)) bc = nullptr;
    int32_t a_count = (int32_t)ac->size, b_count = bc ? (int32_t)bc->size : 0;
    // Room for the coefficients first, so a refusal keeps the old filter.
    int32_t *ai = f->a_int, *bi = f->b_int;
    float *af = f->a_float, *bf = f->b_float;
    if (!coeff_room(ai, af, a_count) || (b_count > 0 && !coeff_room(bi, bf, b_count))) {
        f->a_int = ai;
        f->a_float = af;
        f->b_int = bi;
        f->b_float = bf;
        f->a_count = ai ? f->a_count : 0;
        return -1;
    }
    // coeff_room may have freed the blocks the filter still points at, so the possibly new
    // pointers have to be stored back.
    f->a_int = ai;
    f->a_float = af;
    f->b_int = bi;
    f->b_float = bf;
    if (a_count != f->a_count || b_count != f->b_count) {
        f->a_count = a_count;
        f->b_count = b_count;
        f->in_hist = smem_free(f->in_hist);
        f->out_hist = smem_free(f->out_hist);
        // The masks in filter_run need each size to be a power of two no smaller than its
        // coefficient count, or older samples would be overwritten before they are read.
        f->in_hist_size = (int32_t)sutil_round_pow2((uint64_t)a_count);
        f->out_hist_size = (int32_t)sutil_round_pow2((uint64_t)b_count);
        f->in_pos = f->out_pos = 0;
    }
    // Pure integer arithmetic needs both sets to be integer; one float set switches to the float
    // copies, where rshift has no effect.
    f->int_mode = is_int_type(ac->type) && (!bc || is_int_type(bc->type));
    f->rshift = rshift;
    coeff_copy(ac, f->a_int, f->a_float);
    if (bc) coeff_copy(bc, f->b_int, f->b_float);
    return 0;
}

// Clears the sound of the past but keeps the coefficients. The positions need no reset, because in
// an all-zero ring any starting point is equal.
void tur_filter_reset(int32_t filter, tur_vm* vm) {
    filter_use use(filter, vm);
    tur_filter* f = use.filter();
    if (!f) return;
    if (f->in_hist) memset(f->in_hist, 0, smem_get_size(f->in_hist));
    if (f->out_hist) memset(f->out_hist, 0, smem_get_size(f->out_hist));
}

int32_t tur_filter_apply(int32_t filter, int32_t output, int32_t input, int32_t offset, int32_t size,
                         tur_vm* vm) {
    filter_use use(filter, vm);
    tur_filter* f = use.filter();
    // A filter without coefficients is refused here.
    if (!f || f->a_count == 0 || !f->a_int) return -1;
    tur_container* oc = tur_vm_get_container(output, vm);
    tur_container* ic = tur_vm_get_container(input, vm);
    if (!oc || !ic || !oc->data || !ic->data) return -1;
    if (oc->type != ic->type) {
        tur_vm_logf(vm,
                    "filter: output.type(%s) != input.type(%s); output type must be equal to input type\n",
                    tur_type_name(oc->type), tur_type_name(ic->type));
        return -1;
    }
    const int64_t ocount = (int64_t)oc->size, icount = (int64_t)ic->size;
    if (offset >= ocount || offset >= icount) return -1;
    // A size of -1 means up to the end of the output. The two limits below then cut n to what
    // remains in both containers.
    int64_t n = size == -1 ? ocount : size;
    if (n > ocount - offset) n = ocount - offset;
    if (n > icount - offset) n = icount - offset;
    // With a negative offset the part before element 0 is dropped: offset -3 and size 10 leave 7
    // elements, while size 3 leaves none and fails.
    if (n + (offset < 0 ? offset : 0) <= 0) return -1;
    size_t es = (size_t)g_tur_type_size[oc->type];
    // The history is sized in bytes for the current sample type. A wider type that outgrows the
    // block starts from a new zeroed history.
    if (!hist_room(f->in_hist, f->in_pos, (size_t)f->in_hist_size * es)) return -1;
    if (f->b_count > 0 && !hist_room(f->out_hist, f->out_pos, (size_t)f->out_hist_size * es)) return -1;
    // Offset -3 and n = 10 give the range 0 to 7, end excluded.
    int64_t first = offset < 0 ? 0 : offset, end = (int64_t)offset + n;
    // Declared outside the test so that, once started, it lasts until the function returns and
    // covers the loops below.
    tur_bi_long_work working;
    if ((uint64_t)(end - first) >= TUR_BI_LONG_WORK) working.emplace(vm, oc, ic);
    switch (oc->type) {
        case TUR_INT8:
            filter_run(f, (int8_t*)oc->data, (const int8_t*)ic->data, first, end);
            break;
        case TUR_INT16:
            filter_run(f, (int16_t*)oc->data, (const int16_t*)ic->data, first, end);
            break;
        case TUR_INT32:
            filter_run(f, (int32_t*)oc->data, (const int32_t*)ic->data, first, end);
            break;
        case TUR_FLOAT32:
            filter_run(f, (float*)oc->data, (const float*)ic->data, first, end);
            break;
        default:
            break;
    }
    return 0;
}

// conv_filter -----------------------------------------------------------------------

namespace {

// Settings worked out once per call and only read by the loops. Integer data uses divisor, shift
// and ioffset; float data uses mult and foffset. The anchor kcx, kcy must lie inside the kernel,
// which tur_data_conv_filter ensures.
struct conv_ctx {
    const tur_container *dc, *sc, *kc;
    int32_t kcx, kcy;
    int32_t divisor, shift, ioffset;
    float mult, foffset;
    bool uns, color;
    int32_t xstep, ystep;
};

template <typename T>
inline int32_t src_int(const T* s, uint64_t i, bool uns) {
    // With uns set, a stored byte of -1 counts as 255 and a 16-bit -1 as 65535. 32-bit elements
    // ignore the flag.
    if constexpr (sizeof(T) == 1)
        return uns ? (int32_t)(uint8_t)s[i] : (int32_t)s[i];
    else if constexpr (sizeof(T) == 2)
        return uns ? (int32_t)(uint16_t)s[i] : (int32_t)s[i];
    else
        return (int32_t)s[i];
}

inline int32_t scale_int(const conv_ctx& c, int32_t sum) {
    // A divisor of 1 means the scaling is in the shift. The shift rounds down while the division
    // rounds toward zero: -5 by 4 becomes -2, but -7 by 3 also becomes -2 instead of -3.
    int32_t v = c.divisor == 1 ? sum >> c.shift : div32(sum, c.divisor);
    return add32(v, c.ioffset);
}

// One destination element at destination (x, y) from source (sx, sy);
// clamp: the reads may leave the source and take the nearest edge.
template <typename T, bool clamp>
inline void conv_element(const conv_ctx& c, T* d, const T* s, int64_t x, int64_t y, int64_t sx, int64_t sy) {
    const int64_t kxs = c.kc->xsize, kys = c.kc->ysize;
    const int64_t sxs = c.sc->xsize, sys = c.sc->ysize;
    const uint64_t di = (uint64_t)y * (uint64_t)c.dc->xsize + (uint64_t)x;
    if constexpr (std::is_same<T, float>::value) {
        const float* k = (const float*)c.kc->data;
        float sum = 0.0f;
        for (int64_t ky = 0; ky < kys; ky++) {
            // The kernel is laid over the source without mirroring: with 3 rows and an anchor of
            // 1, rows sy - 1, sy and sy + 1 are read.
            int64_t ry = sy + ky - c.kcy;
            // clamp is a template parameter, so the interior version is compiled without these
            // edge tests. Row -2 becomes 0 and row sys becomes sys - 1.
            if (clamp) ry = ry < 0 ? 0 : ry >= sys ? sys - 1 : ry;
            const float* srow = s + (uint64_t)ry * (uint64_t)sxs;
            const float* krow = k + (uint64_t)ky * (uint64_t)kxs;
            for (int64_t kx = 0; kx < kxs; kx++) {
                int64_t rx = sx + kx - c.kcx;
                if (clamp) rx = rx < 0 ? 0 : rx >= sxs ? sxs - 1 : rx;
                sum += krow[kx] * srow[rx];
            }
        }
        d[di] = sum * c.mult + c.foffset;
    } else {
        const int32_t* k = (const int32_t*)c.kc->data;
        // Each of the three low bytes of a 32-bit element is summed as its own channel, so that
        // one channel can't carry into the next.
        if (c.color) {
            int32_t s0 = 0, s1 = 0, s2 = 0;
            for (int64_t ky = 0; ky < kys; ky++) {
                int64_t ry = sy + ky - c.kcy;
                if (clamp) ry = ry < 0 ? 0 : ry >= sys ? sys - 1 : ry;
                const uint32_t* srow = (const uint32_t*)s + (uint64_t)ry * (uint64_t)sxs;
                const int32_t* krow = k + (uint64_t)ky * (uint64_t)kxs;
                for (int64_t kx = 0; kx < kxs; kx++) {
                    int64_t rx = sx + kx - c.kcx;
                    if (clamp) rx = rx < 0 ? 0 : rx >= sxs ? sxs - 1 : rx;
                    uint32_t px = srow[rx];
                    s0 = add32(s0, mul32(krow[kx], (int32_t)(px & 255)));
                    s1 = add32(s1, mul32(krow[kx], (int32_t)((px >> 8) & 255)));
                    s2 = add32(s2, mul32(krow[kx], (int32_t)((px >> 16) & 255)));
                }
            }
            // Clamping to 0..255 before the shifts keeps the channels apart. The top byte of the
            // result is zero, whatever the source held there.
            uint32_t r = (uint32_t)clampi(scale_int(c, s0), 0, 255) |
                         (uint32_t)clampi(scale_int(c, s1), 0, 255) << 8 |
                         (uint32_t)clampi(scale_int(c, s2), 0, 255) << 16;
            ((uint32_t*)d)[di] = r;
            return;
        }
        int32_t sum = 0;
        for (int64_t ky = 0; ky < kys; ky++) {
            int64_t ry = sy + ky - c.kcy;
            if (clamp) ry = ry < 0 ? 0 : ry >= sys ? sys - 1 : ry;
            const T* srow = s + (uint64_t)ry * (uint64_t)sxs;
            const int32_t* krow = k + (uint64_t)ky * (uint64_t)kxs;
            for (int64_t kx = 0; kx < kxs; kx++) {
                int64_t rx = sx + kx - c.kcx;
                if (clamp) rx = rx < 0 ? 0 : rx >= sxs ? sxs - 1 : rx;
                sum = add32(sum, mul32(krow[kx], src_int(srow, (uint64_t)rx, c.uns)));
            }
        }
        int32_t v = scale_int(c, sum);
        // Narrow types saturate: a result of 300 is stored as 255 when unsigned or 127 when signed
        // in 8 bits. 32-bit results are stored as they are.
        if constexpr (sizeof(T) == 1)
            v = c.uns ? clampi(v, 0, 255) : clampi(v, -128, 127);
        else if constexpr (sizeof(T) == 2)
            v = c.uns ? clampi(v, 0, 65535) : clampi(v, -32768, 32767);
        d[di] = (T)v;
    }
}

// A block of destination elements: x0.. (w columns), y0.. (h rows), with
// the source offset (ox, oy) from destination to source coordinates.
template <typename T, bool clamp>
void conv_block(const conv_ctx& c, int64_t x0, int64_t y0, int64_t w, int64_t h, int64_t ox, int64_t oy) {
    // conv_run relies on this test, as its interior and middle widths can come out negative.
    if (w < 1 || h < 1) return;
    T* d = (T*)c.dc->data;
    const T* s = (const T*)c.sc->data;
    // Steps above 1 leave the elements in between unchanged in the destination.
    for (int64_t y = y0; y < y0 + h; y += c.ystep)
        for (int64_t x = x0; x < x0 + w; x += c.xstep) conv_element<T, clamp>(c, d, s, x, y, x + ox, y + oy);
}

template <typename T>
void conv_run(const conv_ctx& c, int64_t dx, int64_t dy, int64_t sx, int64_t sy, int64_t w, int64_t h,
              bool skip) {
    const int64_t kxs = c.kc->xsize, kys = c.kc->ysize;
    // L, T_, R and B count the columns and rows at each side whose kernel reads would leave the
    // source. For a source and rectangle 10 wide, a kernel 3 wide and anchor 1, L and R are both
    // 1, leaving 8 interior columns.
    int64_t L = c.kcx - sx, T_ = c.kcy - sy;
    int64_t R = sx + w + (kxs - 1 - c.kcx) - c.sc->xsize, B = sy + h + (kys - 1 - c.kcy) - c.sc->ysize;
    if (L < 1) L = 0;
    if (T_ < 1) T_ = 0;
    if (R < 1) R = 0;
    if (B < 1) B = 0;
    const int64_t ox = sx - dx, oy = sy - dy;
    conv_block<T, false>(c, dx + L, dy + T_, w - L - R, h - T_ - B, ox, oy);
    // In skip mode the border elements keep what the destination already held.
    if (skip) return;
    // Bands, kept inside the rectangle and apart from each other when the
    // kernel reaches further than the rectangle is wide or high.
    int64_t lw = L < w ? L : w;
    int64_t th = T_ < h ? T_ : h;
    // For a source and rectangle 2 wide and a kernel 9 wide with anchor 4, L and R are both 4. The
    // left band is cut to 2 columns, rx lands at the right end and the right band is empty, so no
    // element is computed twice.
    int64_t rx = dx + w - R > dx + lw ? dx + w - R : dx + lw;
    int64_t by = dy + h - B > dy + th ? dy + h - B : dy + th;
    int64_t mid = w - L - R;
    // The side bands run the full height and take the corners; the top and bottom bands cover just
    // the middle columns.
    conv_block<T, true>(c, dx, dy, lw, h, ox, oy);
    conv_block<T, true>(c, dx + L, dy, mid, th, ox, oy);
    conv_block<T, true>(c, rx, dy, dx + w - rx, h, ox, oy);
    conv_block<T, true>(c, dx + L, by, mid, dy + h - by, ox, oy);
}

}  // namespace

// Checks the types, turns the parameters into a conv_ctx and clips the rectangle against both
// containers before running. The shift derived from the divisor is written back to p.
int32_t tur_data_conv_filter(tur_vm* vm, tur_conv_filter_params* p) {
    tur_container* dc = tur_vm_get_container(p->dst, vm);
    tur_container* sc = tur_vm_get_container(p->src, vm);
    tur_container* kc = tur_vm_get_container(p->kernel, vm);
    if (!dc || !sc || !kc || !dc->data || !sc->data || !kc->data) return -1;
    if (dc->type != sc->type) {
        tur_vm_logf(vm, "conv_filter: dest.type(%s) != src.type(%s); dest/src types must be the same\n",
                    tur_type_name(dc->type), tur_type_name(sc->type));
        return -1;
    }
    const bool fdata = dc->type == TUR_FLOAT32 || dc->type == TUR_FLOAT64;
    if (!fdata && kc->type != TUR_INT32) {
        tur_vm_logf(vm, "conv_filter: kernel type must be INT for integer dest/src\n");
        return -1;
    }
    if (fdata && kc->type != TUR_FLOAT32) {
        tur_vm_logf(vm, "conv_filter: kernel type must be FLOAT for floating point dest/src\n");
        return -1;
    }
    conv_ctx c;
    c.dc = dc;
    c.sc = sc;
    c.kc = kc;
    c.divisor = 1;
    c.shift = 0;
    c.ioffset = 0;
    c.mult = 1.0f;
    c.foffset = 0.0f;
    if (!fdata) {
        int32_t dv = bi_int(p->divisor);
        if (dv == 0) dv = 1;
        // A power of two becomes a shift: 8 gives shift 3 and divisor 1. Others, such as 6 or
        // negative values, stay a real division.
        if (dv > 0 && (dv & (dv - 1)) == 0) {
            while ((1 << c.shift) < dv) c.shift++;
            dv = 1;
        }
        c.divisor = dv;
        c.ioffset = bi_int(p->offset);
    } else {
        float dv = bi_float(p->divisor);
        // Stored as a reciprocal so the loop multiplies: 4 becomes 0.25. Zero means no scaling.
        c.mult = dv == 0.0f ? 1.0f : 1.0f / dv;
        c.foffset = bi_float(p->offset);
    }
    p->shift = c.shift;
    // The low four bits of flags choose the element mode and the next four the border mode. Colour
    // mode is ignored unless the elements are INT32.
    c.uns = (p->flags & CONV_FILTER_UNSIGNED) != 0;
    c.color = (p->flags & 15) == CONV_FILTER_COLOR && dc->type == TUR_INT32;
    bool skip = (p->flags & 0xF0) == CONV_FILTER_BORDER_SKIP;
    c.xstep = p->xstep < 1 ? 1 : p->xstep;
    c.ystep = p->ystep < 1 ? 1 : p->ystep;
    // A width or height below 1 stands for the whole destination, before any clipping.
    int64_t w = p->width < 1 ? dc->xsize : p->width;
    int64_t h = p->height < 1 ? dc->ysize : p->height;
    int64_t dx = p->dst_x, dy = p->dst_y, sx = p->src_x, sy = p->src_y;
    // Cutting the left or top of one rectangle moves the other by the same amount to keep them
    // aligned: dst_x -2 and width 10 become dst_x 0, src_x + 2 and width 8.
    if (dx < 0) {
        w += dx;
        sx -= dx;
        dx = 0;
    }
    if (dy < 0) {
        h += dy;
        sy -= dy;
        dy = 0;
    }
    // The same for the source. dx and dy can only grow here, so the clipping above stays valid.
    if (sx < 0) {
        w += sx;
        dx -= sx;
        sx = 0;
    }
    if (sy < 0) {
        h += sy;
        dy -= sy;
        sy = 0;
    }
    if (w > dc->xsize - dx) w = dc->xsize - dx;
    if (h > dc->ysize - dy) h = dc->ysize - dy;
    if (w > sc->xsize - sx) w = sc->xsize - sx;
    if (h > sc->ysize - sy) h = sc->ysize - sy;
    // An anchor outside the kernel falls back to 0, not to the nearest edge.
    c.kcx = p->kernel_cx < 0 || p->kernel_cx >= kc->xsize ? 0 : p->kernel_cx;
    c.kcy = p->kernel_cy < 0 || p->kernel_cy >= kc->ysize ? 0 : p->kernel_cy;
    // A rectangle clipped away entirely counts as success.
    if (w < 1 || h < 1) return 0;
    tur_bi_long_work working;
    // The cost is estimated as elements times kernel size: 100 by 100 with a 3 by 3 kernel counts
    // as 90000.
    if ((uint64_t)w * (uint64_t)h * kc->size >= TUR_BI_LONG_WORK) working.emplace(vm, dc, sc, kc);
    switch (dc->type) {
        case TUR_INT8:
            conv_run<int8_t>(c, dx, dy, sx, sy, w, h, skip);
            break;
        case TUR_INT16:
            conv_run<int16_t>(c, dx, dy, sx, sy, w, h, skip);
            break;
        case TUR_INT32:
            conv_run<int32_t>(c, dx, dy, sx, sy, w, h, skip);
            break;
        case TUR_FLOAT32:
            conv_run<float>(c, dx, dy, sx, sy, w, h, skip);
            break;
        default:
            break;
    }
    return 0;
}

namespace {

// Handlers -----------------------------------------------------------------------------

int bi_new_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_filter_new(vm));
    return 0;
}

int bi_remove_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) tur_filter_remove(bi_int(a[0]), vm);
    return 0;
}

int bi_init_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) {
        bi_set_int(res, -1);
        return 0;
    }
    // An omitted b set is passed as container number -1, and an omitted shift as 0.
    bi_set_int(res, tur_filter_init(bi_int(a[0]), bi_int(a[1]), n > 2 ? bi_int(a[2]) : -1,
                                    n > 3 ? bi_int(a[3]) : 0, vm));
    return 0;
}

int bi_reset_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0) tur_filter_reset(bi_int(a[0]), vm);
    return 0;
}

int bi_apply_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) {
        bi_set_int(res, -1);
        return 0;
    }
    // Offset and size are taken from parameters 4 and 5, not from the one right after the input
    // container.
    bi_set_int(res, tur_filter_apply(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), n > 4 ? bi_int(a[4]) : 0,
                                     n > 5 ? bi_int(a[5]) : -1, vm));
    return 0;
}

int bi_conv_filter(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) {
        bi_set_int(res, -1);
        return 0;
    }
    // Looked up ahead of the call because the default anchor depends on the kernel's size.
    tur_container* kc = tur_vm_get_container(bi_int(a[2]), vm);
    if (!tur_vm_get_container(bi_int(a[0]), vm) || !tur_vm_get_container(bi_int(a[1]), vm) || !kc) {
        bi_set_int(res, -1);
        return 0;
    }
    tur_conv_filter_params p;
    memset(&p, 0, sizeof(p));
    p.dst = bi_int(a[0]);
    p.src = bi_int(a[1]);
    p.kernel = bi_int(a[2]);
    // Together with the zeroed block this makes an omitted divisor or offset an integer 0, and a
    // divisor of 0 is later taken as 1.
    p.divisor.type = TUR_CELL_INT;
    p.offset.type = TUR_CELL_INT;
    if (n > 3) p.divisor = a[3];
    if (n > 4) p.offset = a[4];
    auto ip = [&](int i, int32_t def) { return i < n ? bi_int(a[i]) : def; };
    p.flags = ip(5, 0);
    // The default anchor is the middle, rounded up for even sizes: 1 for a width of 3, 2 for a
    // width of 4.
    p.kernel_cx = ip(6, kc->xsize / 2);
    p.kernel_cy = ip(7, kc->ysize / 2);
    p.dst_x = ip(8, 0);
    p.dst_y = ip(9, 0);
    p.src_x = ip(10, 0);
    p.src_y = ip(11, 0);
    p.width = ip(12, 0);
    p.height = ip(13, 0);
    p.xstep = ip(14, 0);
    p.ystep = ip(15, 0);
    bi_set_int(res, tur_data_conv_filter(vm, &p));
    return 0;
}

// Parameters are flags, imaginary part, real part and an optional size. The transform is done in
// place, and the result cell is not written on any path.
int bi_fft(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) return 0;
    tur_container* im = tur_vm_get_container(bi_int(a[1]), vm);
    tur_container* re = tur_vm_get_container(bi_int(a[2]), vm);
    int32_t size = n > 3 ? bi_int(a[3]) : 0;
    if (!im || !re || size < 0 || !im->data || !re->data || im->type != re->type) return 0;
    // Size 0 takes the length of the imaginary container, which must then itself be a power of
    // two; 1000, for example, is refused by the test below.
    uint64_t sz = size == 0 ? im->size : (uint64_t)size;
    // Only whole powers of two that fit both containers are transformed.
    if (sz < 1 || sz > INT32_MAX || (sz & (sz - 1)) != 0 || sz > im->size || sz > re->size) return 0;
    uint32_t flags = (uint32_t)bi_int(a[0]);
    tur_bi_long_work working;
    if (sz >= TUR_BI_LONG_WORK) working.emplace(vm, im, re);
    if (im->type == TUR_FLOAT32)
        sdsp_fft_float(flags, (float*)im->data, (float*)re->data, (int)sz);
    else if (im->type == TUR_FLOAT64)
        sdsp_fft_double(flags, (double*)im->data, (double*)re->data, (int)sz);
    return 0;
}

// Writes values[src[soff + i]] to dst[doff + i]. With values 10, 20, 30 and source 2, 0, 7, the
// destination gets 30 and 10, and its third element stays as it was.
int32_t replace_values(int32_t dst, int32_t src, int32_t values, int32_t doff, int32_t soff, int32_t size,
                       tur_vm* vm) {
    tur_container* dc = tur_vm_get_container(dst, vm);
    tur_container* sc = tur_vm_get_container(src, vm);
    tur_container* vc = tur_vm_get_container(values, vm);
    if (!dc || !sc || !vc || !dc->data || !sc->data || !vc->data) return -1;
    // Equal types let the loop copy elements as raw bytes, without any conversion.
    if (dc->type != vc->type) {
        tur_vm_logf(vm, "replace_values(): destination type must be = values type\n");
        return -1;
    }
    int64_t len = size == -1 ? (int64_t)dc->size : size;
    // A negative offset turns into at least 2147483648 through the cast and so fails the size test
    // of ordinary containers.
    if ((uint64_t)(uint32_t)doff >= dc->size || (uint64_t)(uint32_t)soff >= sc->size || len < 0) return -1;
    if (len > (int64_t)dc->size - doff) len = (int64_t)dc->size - doff;
    if (len > (int64_t)sc->size - soff) len = (int64_t)sc->size - soff;
    if (sc->type != TUR_INT8 && sc->type != TUR_INT16 && sc->type != TUR_INT32) {
        tur_vm_logf(vm, "replace_values(): unsupported type of source container\n");
        return -1;
    }
    if (dc->type == TUR_INT64 || dc->type == TUR_FLOAT64) {
        tur_vm_logf(vm, "replace_values(): unsupported type of destination container\n");
        return -1;
    }
    const size_t es = (size_t)g_tur_type_size[dc->type];
    const uint64_t nv = vc->size;
    tur_bi_long_work working;
    if ((uint64_t)len >= TUR_BI_LONG_WORK) working.emplace(vm, dc, sc, vc);
    // doff is already included in d, while soff is added at each source read below.
    uint8_t* d = (uint8_t*)dc->data + (size_t)doff * es;
    const uint8_t* v = (const uint8_t*)vc->data;
    for (int64_t i = 0; i < len; i++) {
        uint64_t k;
        switch (sc->type) {
            case TUR_INT8:
                // Source elements are read as unsigned, so an INT8 of -1 means entry 255 and a
                // byte source can address 256 values.
                k = ((const uint8_t*)sc->data)[soff + i];
                break;
            case TUR_INT16:
                k = ((const uint16_t*)sc->data)[soff + i];
                break;
            default:
                k = ((const uint32_t*)sc->data)[soff + i];
                break;
        }
        // An index past the values keeps the destination element.
        if (k >= nv) continue;
        memcpy(d + (size_t)i * es, v + k * es, es);
    }
    return 0;
}

int bi_replace_values(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 3) {
        bi_set_int(res, -1);
        return 0;
    }
    bi_set_int(res, replace_values(bi_int(a[0]), bi_int(a[1]), bi_int(a[2]), n > 3 ? bi_int(a[3]) : 0,
                                   n > 4 ? bi_int(a[4]) : 0, n > 5 ? bi_int(a[5]) : -1, vm));
    return 0;
}

}  // namespace

// The indexes are the built-in numbers scripts are bound to. 322 is not set here, so the run has a
// gap before 323.
void tur_bi_register_data_filter(tur_builtin_fn* t) {
    t[315] = bi_fft;
    t[316] = bi_new_filter;
    t[317] = bi_remove_filter;
    t[318] = bi_init_filter;
    t[319] = bi_reset_filter;
    t[320] = bi_apply_filter;
    t[321] = bi_replace_values;
    t[323] = bi_conv_filter;
}
