// Radix-2 complex FFT and analysis windows. Twiddle factors come from a
// rotation recurrence (one sine pair per stage), buffered a block at a time
// on the stack, so nothing is allocated.
#include "base/sfft.h"

#include <cmath>
#include <numbers>
#include <utility>

// Twiddle factors of one stage: the rotation recurrence, one step per j.
template <typename T>
struct twiddles {
    T m, sn, c, s;
    twiddles(int n, bool inverse) {
        const T pi = std::numbers::pi_v<T>;
        const T theta = inverse ? pi / (T)n : -pi / (T)n;
        const T half = std::sin(theta / (T)2);
        m = (T)-2 * half * half;  // cos(theta) - 1, precise for small angles
        sn = std::sin(theta);
        c = 1;
        s = 0;
    }
    void next() {
        const T c2 = c + (c * m - s * sn);
        s = s + (s * m + c * sn);
        c = c2;
    }
};

// One butterfly; every stage below does exactly these operations in this
// order, only the order of the (independent) butterflies of a stage varies.
template <typename T>
static inline void butterfly(T& r0, T& i0, T& r1, T& i1, T c, T s) {
    const T a = r1, b = i1;
    const T tr = c * a - s * b;
    const T ti = c * b + s * a;
    r1 = r0 - tr;
    i1 = i0 - ti;
    r0 += tr;
    i0 += ti;
}

// The vector loops take their rows as restrict parameters: the rows never
// overlap, and the compiler keeps that knowledge only for parameters.
template <typename T>
static inline void pairs(T* __restrict r0, T* __restrict i0, T* __restrict r1, T* __restrict i1,
                         const T* __restrict c, const T* __restrict s, int cnt) {
    for (int j = 0; j < cnt; j++) butterfly(r0[j], i0[j], r1[j], i1[j], c[j], s[j]);
}

// One butterfly per j with one twiddle for the whole row.
template <typename T>
static inline void pairs_fixed(T* __restrict r0, T* __restrict i0, T* __restrict r1, T* __restrict i1, T c,
                               T s, int cnt) {
    for (int j = 0; j < cnt; j++) butterfly(r0[j], i0[j], r1[j], i1[j], c, s);
}

// Two stages on four rows: (0, 1) and (2, 3) with the first twiddles, then
// (0, 2) with the second and (1, 3) with the third.
template <typename T>
static inline void quads(T* __restrict r0, T* __restrict i0, T* __restrict r1, T* __restrict i1,
                         T* __restrict r2, T* __restrict i2, T* __restrict r3, T* __restrict i3,
                         const T* __restrict ca, const T* __restrict sa, const T* __restrict cl,
                         const T* __restrict sl, const T* __restrict cu, const T* __restrict su, int cnt) {
    for (int j = 0; j < cnt; j++) {
        T x0 = r0[j], y0 = i0[j], x1 = r1[j], y1 = i1[j];
        T x2 = r2[j], y2 = i2[j], x3 = r3[j], y3 = i3[j];
        butterfly(x0, y0, x1, y1, ca[j], sa[j]);
        butterfly(x2, y2, x3, y3, ca[j], sa[j]);
        butterfly(x0, y0, x2, y2, cl[j], sl[j]);
        butterfly(x1, y1, x3, y3, cu[j], su[j]);
        r0[j] = x0, i0[j] = y0, r1[j] = x1, i1[j] = y1;
        r2[j] = x2, i2[j] = y2, r3[j] = x3, i3[j] = y3;
    }
}

// The same with one set of twiddles for every j.
template <typename T>
static inline void quads_fixed(T* __restrict r0, T* __restrict i0, T* __restrict r1, T* __restrict i1,
                               T* __restrict r2, T* __restrict i2, T* __restrict r3, T* __restrict i3, T ca,
                               T sa, T cl, T sl, T cu, T su, int cnt) {
    for (int j = 0; j < cnt; j++) {
        T x0 = r0[j], y0 = i0[j], x1 = r1[j], y1 = i1[j];
        T x2 = r2[j], y2 = i2[j], x3 = r3[j], y3 = i3[j];
        butterfly(x0, y0, x1, y1, ca, sa);
        butterfly(x2, y2, x3, y3, ca, sa);
        butterfly(x0, y0, x2, y2, cl, sl);
        butterfly(x1, y1, x3, y3, cu, su);
        r0[j] = x0, i0[j] = y0, r1[j] = x1, i1[j] = y1;
        r2[j] = x2, i2[j] = y2, r3[j] = x3, i3[j] = y3;
    }
}

// Butterflies a j-block at a time: the stage's twiddles for the block go
// to the stack, then every group runs the block as one contiguous loop, so
// each array is swept once per block instead of once per twiddle.
template <typename T>
static void stage(T* re, T* im, int size, int n, bool inverse, twiddles<T>* side) {
    enum { B = 64 };
    T cb[B], sb[B];
    twiddles<T> w(n, inverse);
    for (int j0 = 0; j0 < n; j0 += B) {
        const int cnt = n - j0 < B ? n - j0 : B;
        for (int j = 0; j < cnt; j++) {
            cb[j] = w.c;
            sb[j] = w.s;
            w.next();
            side->next();  // an independent chain: runs in the same cycles
        }
        for (int k = j0; k < size; k += 2 * n) pairs(re + k, im + k, re + k + n, im + k + n, cb, sb, cnt);
    }
}

// The first two stages together, four points at a time in registers, run
// before the reordering: group k of the reordered array (points 4k .. 4k+3)
// holds the points m, m + size/2, m + size/4 and m + 3 size/4 of the input,
// with m the bit reversal of k, so the same butterflies on those points,
// then the reordering, give the same values, and the four rows are
// contiguous in m (plain vector loads, no shuffles).
template <typename T>
static void first_stages(T* re, T* im, int size, bool inverse) {
    twiddles<T> w1(1, inverse);
    const T c0 = w1.c, s0 = w1.s;
    if (size == 2) {
        butterfly(re[0], im[0], re[1], im[1], c0, s0);
        return;
    }
    twiddles<T> w2(2, inverse);
    const T c20 = w2.c, s20 = w2.s;
    w2.next();
    const T c21 = w2.c, s21 = w2.s;
    const int q = size / 4;
    quads_fixed(re, im, re + 2 * q, im + 2 * q, re + q, im + q, re + 3 * q, im + 3 * q, c0, s0, c20, s20, c21,
                s21, q);
}

// Bit-reversed order, visiting only the pairs to swap: with b bits, i < j =
// reverse(i) exactly when i reads P 0 m 1 reverse(P) for some prefix P of L
// bits and any middle m; then j is P 1 reverse(m) 0 reverse(P). Each pair is
// swapped once, with no test (bit reversal from a byte table).
static const uint8_t g_rev8[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

static inline unsigned reverse_bits(unsigned v, int bits) {
    if (bits == 0) return 0;
    const unsigned r = (unsigned)g_rev8[v & 255] << 24 | (unsigned)g_rev8[(v >> 8) & 255] << 16 |
                       (unsigned)g_rev8[(v >> 16) & 255] << 8 | g_rev8[v >> 24];
    return r >> (32 - bits);
}

template <typename T>
static void reorder(T* re, T* im, int size) {
    const int b = __builtin_ctz((unsigned)size);
    for (int L = 0; 2 * L + 2 <= b; L++) {
        const int mb = b - 2 * L - 2;
        const unsigned step = 1u << (L + 1), count = 1u << mb;
        for (unsigned P = 0; P < (1u << L); P++) {
            const unsigned rp = reverse_bits(P, L);
            const unsigned i0 = P << (b - L) | 1u << L | rp, j0 = P << (b - L) | 1u << (b - L - 1) | rp;
            T* const ri = re + i0;
            T* const ii = im + i0;
            T* const rj = re + j0;
            T* const ij = im + j0;
            for (unsigned m = 0; m < count; m++) {
                const unsigned x = m * step, y = reverse_bits(m, mb) * step;
                const T r = ri[x], i = ii[x];
                ri[x] = rj[y];
                ii[x] = ij[y];
                rj[y] = r;
                ij[y] = i;
            }
        }
    }
}

// A small stage (n a power of two) before the reordering, where its
// butterflies pair whole rows: the point at p of the reordered array is the
// point reverse(p) of the input, so the pairs (p, p + n) with twiddle j = p
// mod n are the input points u size/n + v and that plus size/2n, for v below
// size/2n, with j the bit reversal of the row number u. Rows of size/2n
// points vectorise where the reordered form would have inner loops of n.
template <typename T>
static void early_stage(T* re, T* im, int size, int n, bool inverse, twiddles<T>* side) {
    enum { MAX = 64 };
    T cb[MAX], sb[MAX];
    twiddles<T> w(n, inverse);
    for (int j = 0; j < n; j++) {
        cb[j] = w.c;
        sb[j] = w.s;
        w.next();
        side->next();
    }
    const int bits = __builtin_ctz((unsigned)n), half = size / (2 * n);
    for (int u = 0; u < n; u++) {
        const int j = (int)reverse_bits((unsigned)u, bits), base = u * 2 * half;
        pairs_fixed(re + base, im + base, re + base + half, im + base + half, cb[j], sb[j], half);
    }
}

// The last two stages (n and 2n = size / 2) in one sweep, four points per
// j. Three recurrences run side by side: stage n, and stage 2n from j = 0
// and from j = n; the last starts from `upper`, the stage-2n recurrence
// already advanced n steps during the earlier stages.
template <typename T>
static void last_stages(T* re, T* im, int n, bool inverse, twiddles<T> upper) {
    enum { B = 64 };
    T ca[B], sa[B], cl[B], sl[B], cu[B], su[B];
    twiddles<T> w(n, inverse), lower(2 * n, inverse);
    for (int j0 = 0; j0 < n; j0 += B) {
        const int cnt = n - j0 < B ? n - j0 : B;
        for (int j = 0; j < cnt; j++) {
            ca[j] = w.c;
            sa[j] = w.s;
            cl[j] = lower.c;
            sl[j] = lower.s;
            cu[j] = upper.c;
            su[j] = upper.s;
            w.next();
            lower.next();
            upper.next();
        }
        quads(re + j0, im + j0, re + j0 + n, im + j0 + n, re + j0 + 2 * n, im + j0 + 2 * n, re + j0 + 3 * n,
              im + j0 + 3 * n, ca, sa, cl, sl, cu, su, cnt);
    }
}

template <typename T>
static void finish(T* re, T* im, int size, bool inverse) {
    if (inverse) {
        const T scale = (T)1 / (T)size;
        for (int i = 0; i < size; i++) {
            re[i] *= scale;
            im[i] *= -scale;
        }
    }
}

template <typename T>
static void fft(uint32_t flags, T* im, T* re, int size) {
    if (size <= 0 || !im || !re) return;
    // Other sizes would loop for ever in the reordering and write past the
    // arrays in the butterflies: transform the largest power-of-two prefix
    // instead (a wrong result, but no hang and no stray write).
    while (size & (size - 1)) size &= size - 1;
    const bool inverse = flags & 1;
    if (size >= 2) first_stages(re, im, size, inverse);
    if (size < 8) {
        if (size > 2) reorder(re, im, size);
        return finish(re, im, size, inverse);
    }
    if (size == 8) {
        twiddles<T> unused(8, inverse);
        early_stage(re, im, size, 4, inverse, &unused);
        reorder(re, im, size);
        return finish(re, im, size, inverse);
    }
    // The middle stages, n = 4 .. size / 8, also advance the last stage's
    // recurrence (size / 4 steps in all; the rest after them). Stages with
    // rows at least as long as n run before the reordering, the others after.
    const int last = size / 4;
    twiddles<T> upper(2 * last, inverse);
    int advanced = 0, n = 4;
    for (; n < last && 2 * n * n <= size && n <= 64; n *= 2)
        early_stage(re, im, size, n, inverse, &upper), advanced += n;
    reorder(re, im, size);
    for (; n < last; n *= 2) stage(re, im, size, n, inverse, &upper), advanced += n;
    for (; advanced < last; advanced++) upper.next();
    last_stages(re, im, last, inverse, upper);
    finish(re, im, size, inverse);
}

// The same code built a second time for AVX2, with everything inlined so
// that the loops vectorise eight floats or four doubles wide. The operations
// stay the same IEEE operations in the same order (no fused multiply-add),
// so both builds give the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
#define SFFT_AVX2 1
__attribute__((target("avx2"), flatten)) static void fft_float_avx2(uint32_t f, float* im, float* re, int n) {
    fft<float>(f, im, re, n);
}
__attribute__((target("avx2"), flatten)) static void fft_double_avx2(uint32_t f, double* im, double* re,
                                                                     int n) {
    fft<double>(f, im, re, n);
}
#else
#define SFFT_AVX2 0
static void fft_float_avx2(uint32_t, float*, float*, int) {}
static void fft_double_avx2(uint32_t, double*, double*, int) {}
#endif

static inline bool have_avx2() {
#if SFFT_AVX2
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

void sdsp_fft_float_portable(uint32_t flags, float* imaginary, float* real, int size) {
    fft<float>(flags, imaginary, real, size);
}

void sdsp_fft_double_portable(uint32_t flags, double* imaginary, double* real, int size) {
    fft<double>(flags, imaginary, real, size);
}

void sdsp_fft_float(uint32_t flags, float* imaginary, float* real, int size) {
    if (have_avx2())
        fft_float_avx2(flags, imaginary, real, size);
    else
        fft<float>(flags, imaginary, real, size);
}

void sdsp_fft_double(uint32_t flags, double* imaginary, double* real, int size) {
    if (have_avx2())
        fft_double_avx2(flags, imaginary, real, size);
    else
        fft<double>(flags, imaginary, real, size);
}

// Each angle is rounded to float before its sine or cosine is taken.
static inline double fsin(double x) {
    return std::sin((float)x);
}
static inline double fcos(double x) {
    return std::cos((float)x);
}

float sdsp_window(float* values, int size, int type) {
    if (!values || size <= 0) return 1.0f;  // nothing to correct
    const int n = size;
    // One point: the shaped windows divide by n - 1; a single point is 1.
    const double step = n > 1 ? std::numbers::pi / (double)(n - 1) : 0.0;
    for (int i = 0; i < n; i++) {
        double v;
        switch (type) {
            case 1:
                v = i < n / 2 ? 2.0 * i / n : 2.0 * (1.0 - (double)i / n);
                break;
            case 2:
                v = n > 1 ? fsin(step * i) : 1.0;
                break;
            case 3: {
                double s = fsin(step * i);
                v = n > 1 ? s * s : 1.0;
                break;
            }
            case 4:
                v = n > 1 ? 0.42 - 0.5 * fcos(2 * step * i) + 0.08 * fcos(4 * step * i) : 1.0;
                break;
            case 5: {
                double x = 2 * step * i;
                v = n > 1 ? 0.355768 - 0.487396 * fcos(x) + 0.144232 * fcos(2 * x) - 0.012604 * fcos(3 * x)
                          : 1.0;
                break;
            }
            default:
                continue;
        }
        values[i] = (float)v;
    }
    double sum = 0;
    for (int i = 0; i < n; i++) sum += values[i];
    // A zero sum has no meaningful correction; 1 leaves the signal alone.
    return sum != 0 ? (float)(n / sum) : 1.0f;
}
