// Math and random built-ins: the single-precision C library functions, the
// VM's small linear congruential rand, and xoshiro256** generators whose
// state lives in a script container.
#include <atomic>
#include <cmath>
#include <cstring>

#include "script/builtins/tur_bi.h"

namespace {

// A missing parameter reads as 0.
inline float arg(const tur_vm_cell* a, int32_t n, int32_t i) {
    return i < n ? bi_float(a[i]) : 0.0f;
}

typedef float (*unary_fn)(float);

// Computes in double and narrows the result, giving a plain function that fits the table's pointer
// type.
float f_exp2(float x) {
    return (float)std::exp2((double)x);
}

// Entry i belongs to built-in 276 + i, so the order is fixed. Null entries hold the place of
// built-ins with their own method; removing one would shift the functions after it.
const unary_fn g_unary[] = {
    acosf,  // 276
    acoshf,  asinf, asinhf, atanf,  atanhf,
    nullptr,  // 282 atan2
    nullptr,  // 283 ceil
    cosf,    coshf, expf,   f_exp2, expm1f,
    nullptr,  // 289 abs
    nullptr,  // 290 floor
    nullptr,  // 291 mod
    logf,    log2f, log10f,
    nullptr,  // 295 pow
    sinf,    sinhf, sqrtf,  tanf,   tanhf,
};

int bi_unary(TUR_BI_PARAMS) {
    BI_ARGS();
    // For example, 284 picks entry 8, cosf. Null entries can't be reached here, because
    // registration skips them.
    bi_set_float(res, g_unary[num - 276](arg(a, n, 0)));
    return 0;
}

int bi_atan2(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_float(res, atan2f(arg(a, n, 0), arg(a, n, 1)));
    return 0;
}

int bi_ceil(TUR_BI_PARAMS) {
    BI_ARGS();
    // The result is an integer cell, as with bi_floor: 2.1 gives 3, and -2.1 gives -2.
    bi_set_int(res, tur_f2i(ceilf(arg(a, n, 0))));
    return 0;
}

int bi_floor(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_int(res, tur_f2i(floorf(arg(a, n, 0))));
    return 0;
}

int bi_abs(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0 && a[0].type == TUR_CELL_INT) {
        int32_t v = a[0].i;
        // Integers stay integers. Negating as unsigned avoids signed overflow for the lowest
        // value, -2147483648, which comes back unchanged.
        bi_set_int(res, v < 0 ? (int32_t)(0u - (uint32_t)v) : v);
    } else {
        bi_set_float(res, fabsf(arg(a, n, 0)));
    }
    return 0;
}

int bi_mod(TUR_BI_PARAMS) {
    BI_ARGS();
    // The result takes the sign of the first value: -7 and 3 give -1. A zero or missing divisor
    // gives NaN.
    bi_set_float(res, fmodf(arg(a, n, 0), arg(a, n, 1)));
    return 0;
}

int bi_pow(TUR_BI_PARAMS) {
    BI_ARGS();
    bi_set_float(res, powf(arg(a, n, 0), arg(a, n, 1)));
    return 0;
}

// One seed for all script threads: each step is taken whole, so threads
// drawing at once get distinct numbers of the one sequence.
int bi_rand(TUR_BI_PARAMS) {
    BI_ARGS();
    std::atomic_ref<uint32_t> seed(vm->random_seed);
    uint32_t old = seed.load(std::memory_order_relaxed), next;
    do {
        // A failed exchange reloads old, so the step is computed again from the current seed.
        next = old * 1103515245u + 12345u;
    } while (!seed.compare_exchange_weak(old, next, std::memory_order_relaxed));
    // The upper bits are returned because the low bits of such a generator repeat quickly. The
    // range is 0 to 32767; seed 1 gives 16838.
    bi_set_int(res, (int32_t)((next >> 16) & 0x7FFF));
    return 0;
}

int bi_rand_seed(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n > 0)
        std::atomic_ref<uint32_t>(vm->random_seed).store((uint32_t)bi_int(a[0]), std::memory_order_relaxed);
    return 0;
}

// xoshiro256** ---------------------------------------------------------------------

// A generator container holds 10 elements of at least 4 bytes (40 bytes):
// the last output, then the four state words, all little-endian.
uint8_t* generator(const tur_vm_cell& c, tur_vm* vm) {
    tur_container* g = tur_vm_get_container(bi_int(c), vm);
    // The size is in elements, so the type check is what guarantees the 40 bytes that the fixed
    // offsets reach.
    if (!g || g->size != 10 || !g->data || g_tur_type_size[g->type] < 4) return nullptr;
    return (uint8_t*)g->data;
}

uint64_t load64(const uint8_t* p) {
    // Working byte by byte needs no alignment and gives the same stored layout on any processor.
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

void store64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Spreads one 64-bit seed over the four state words. The mixing is reversible and its four inputs
// differ, so the words differ too and can't all be zero, a state the generator would never leave.
void seed(uint8_t* g, uint64_t v) {
    for (int i = 1; i <= 4; i++) {
        uint64_t z = v + (uint64_t)i * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        store64(g + 8 * i, z ^ (z >> 31));
    }
}

// Valid for k from 1 to 63; a k of 0 would shift by 64, which is undefined.
inline uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

int bi_xoshiro256_new(TUR_BI_PARAMS) {
    BI_ARGS();
    tur_container* k;
    int32_t c = tur_vm_new_container(-1, 10, 1, TUR_INT32, nullptr, vm, 0, 0, &k);
    if (c >= 0) {
        memset(k->data, 0, 40);
        // The starting seed is fixed, so new generators give the same sequence until they are
        // seeded differently.
        seed((uint8_t*)k->data, 0x12345678u);
    }
    bi_set_int(res, c);
    return 0;
}

int bi_xoshiro256_seed(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    uint8_t* g = generator(a[0], vm);
    if (!g) return 0;
    // The unsigned cast stops sign extension, so a low part of -1 fills only the lower 32 bits.
    // High 1 with low 2 gives 0x100000002.
    uint64_t lo = (uint32_t)bi_int(a[1]);
    uint64_t hi = n > 2 ? (uint32_t)bi_int(a[2]) : 0;
    seed(g, hi << 32 | lo);
    return 0;
}

int bi_xoshiro256_next(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 1) return 0;
    uint8_t* g = generator(a[0], vm);
    if (!g) return 0;
    uint64_t s0 = load64(g + 8), s1 = load64(g + 16), s2 = load64(g + 24), s3 = load64(g + 32);
    // The output and t both come from s1 before it is updated, so these two lines must stay ahead
    // of the mixing steps, whose order matters as well.
    uint64_t result = rotl(s1 * 5, 7) * 9;
    uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = rotl(s3, 45);
    // The number is left in the first eight bytes of the container, not returned, so the script
    // reads it from there.
    store64(g, result);
    store64(g + 8, s0);
    store64(g + 16, s1);
    store64(g + 24, s2);
    store64(g + 32, s3);
    return 0;
}

}  // namespace

void tur_bi_register_math(tur_builtin_fn* t) {
    // Fills the table's one-parameter functions first; the skipped numbers get their own methods
    // below.
    for (int i = 276; i <= 300; i++)
        if (g_unary[i - 276]) t[i] = bi_unary;
    t[282] = bi_atan2;
    t[283] = bi_ceil;
    t[289] = bi_abs;
    t[290] = bi_floor;
    t[291] = bi_mod;
    t[295] = bi_pow;
    t[301] = bi_rand;
    t[302] = bi_rand_seed;
    t[303] = bi_xoshiro256_new;
    t[304] = bi_xoshiro256_seed;
    t[305] = bi_xoshiro256_next;
}
