// Copy-and-resize kernel: one rectangle of elements scaled onto another,
// nearest or bilinear, with 30-bit fixed-point positions stepped by
// addition so the element loop never divides.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "script/tur_container.h"
#include "script/tur_container_ops.h"

namespace {

// Bits needed to hold n (0 for 0).
int bit_count(uint32_t n) {
    // One pass for each significant bit, so 5 (binary 101) gives 3. The caller passes an extent
    // less one, which is the largest index inside it.
    int b = 0;
    while (n) {
        b++;
        n >>= 1;
    }
    return b;
}

// The top `bits` bits of a fraction that is `shift` bits wide.
inline int32_t top_bits(uint32_t frac, int shift, int bits) {
    // A fraction narrower than asked for is widened with zero bits, so the scale of the result is
    // the same for every shift.
    return shift >= bits ? (int32_t)(frac >> (shift - bits)) : (int32_t)(frac << (bits - shift));
}

// One blend rule per element kind; the fraction arrives as `shift` bits.
struct blend_i8s {
    typedef int8_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        int32_t f = top_bits(frac, shift, 8);
        // The weights add up to 255 and the shift divides by 256, rounding down: a = 100, b = 200,
        // f = 128 gives (12700 + 25600) >> 8 = 149.
        return (T)(((255 - f) * (int32_t)a + f * (int32_t)b) >> 8);
    }
};
struct blend_i8u {
    typedef int8_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        int32_t f = top_bits(frac, shift, 8);
        // Going through uint8_t makes a stored -1 count as 255; widening the int8_t directly would
        // keep the sign.
        return (T)(((255 - f) * (int32_t)(uint8_t)a + f * (int32_t)(uint8_t)b) >> 8);
    }
};
struct blend_i16s {
    typedef int16_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        int32_t f = top_bits(frac, shift, 15);
        return (T)(((32767 - f) * (int32_t)a + f * (int32_t)b) >> 15);
    }
};
struct blend_i16u {
    typedef int16_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        // 15 bits is the widest weight that works in int32_t: the largest sum, 32767 * 65535 =
        // 2147385345, still fits, and one more bit would overflow.
        int32_t f = top_bits(frac, shift, 15);
        return (T)(((32767 - f) * (int32_t)(uint16_t)a + f * (int32_t)(uint16_t)b) >> 15);
    }
};
// Formed in 64 bits so the blend is exact over the whole int32 range.
struct blend_i32 {
    typedef int32_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        int64_t f = top_bits(frac, shift, 15);
        return (T)(((32767 - f) * (int64_t)a + f * (int64_t)b) >> 15);
    }
};
struct blend_f32 {
    typedef float T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        // Shifting first brings the fraction to 30 bits whatever the shift was, so one constant,
        // 2^-30, turns it into a weight between 0 and 1.
        float f = (float)((uint64_t)frac << (30 - shift)) * (1.0f / 1073741824.0f);
        return std::fma(f, b, a * (1.0f - f));
    }
};
struct blend_color {
    typedef uint32_t T;
    static T mix(T a, T b, uint32_t frac, int shift) {
        uint32_t f = (uint32_t)top_bits(frac, shift, 8);
        // Both ends return the whole word, top byte included, without going through the channels.
        if (f == 0) return a;
        if (f >= 255) return b;
        uint32_t r = 0;
        // Only the three low bytes are blended, so a mixed result has a zero top byte. The weights
        // add up to 256, so two equal channels keep their value.
        for (int s = 0; s < 24; s += 8) {
            uint32_t ca = (a >> s) & 255, cb = (b >> s) & 255;
            r |= (((256 - f) * ca + f * cb) >> 8) << s;
        }
        return r;
    }
};

// E matters only for its size, since elements are moved unchanged. Both rectangles must already be
// clipped: nothing here checks a bound.
template <typename E>
void copy_nearest(const tur_copy_params* p, uint32_t hstep, uint32_t vstep, int hs, int vs) {
    E* dst = (E*)p->dst;
    const E* src = (const E*)p->src;
    uint32_t y = 0;
    for (int32_t r = 0; r < p->dh; r++, y += vstep) {
        const E* srow = src + (size_t)(p->sy + (int32_t)(y >> vs)) * (size_t)p->src_xsize + p->sx;
        E* drow = dst + (size_t)(p->dy + r) * (size_t)p->dst_xsize + p->dx;
        uint32_t x = 0;
        // Scaling 4 columns to 8 gives hs = 28 and a step of 2^27, half an element, so the source
        // columns read are 0 0 1 1 2 2 3 3.
        for (int32_t c = 0; c < p->dw; c++, x += hstep) drow[c] = srow[x >> hs];
    }
}

template <typename B>
void copy_linear(const tur_copy_params* p, uint32_t hstep, uint32_t vstep, int hs, int vs) {
    typedef typename B::T E;
    E* dst = (E*)p->dst;
    const E* src = (const E*)p->src;
    // The low hs or vs bits of a position are its fraction, the bits above them the element index.
    // A shift of 0 gives a mask of 0, hence no blending.
    uint32_t hmask = (uint32_t)((1ull << hs) - 1), vmask = (uint32_t)((1ull << vs) - 1);
    uint32_t y = 0;
    for (int32_t r = 0; r < p->dh; r++, y += vstep) {
        int32_t row = (int32_t)(y >> vs);
        // The last row has no successor inside the rectangle and is blended with itself, so rows
        // outside the clipped source are not read.
        int32_t row2 = row + 1 < p->sh ? row + 1 : row;
        uint32_t vf = y & vmask;
        const E* s1 = src + (size_t)(p->sy + row) * (size_t)p->src_xsize + p->sx;
        const E* s2 = src + (size_t)(p->sy + row2) * (size_t)p->src_xsize + p->sx;
        E* drow = dst + (size_t)(p->dy + r) * (size_t)p->dst_xsize + p->dx;
        if (p->sw < 2) {
            // One source column: the vertical blend alone, one value for the row.
            E v = B::mix(s1[0], s2[0], vf, vs);
            for (int32_t c = 0; c < p->dw; c++) drow[c] = v;
            continue;
        }
        uint32_t x = 0;
        for (int32_t c = 0; c < p->dw; c++, x += hstep) {
            int32_t col = (int32_t)(x >> hs);
            int32_t col2 = col + 1 < p->sw ? col + 1 : col;
            uint32_t hf = x & hmask;
            // Both rows are blended across first, then the two results down, all with the same
            // rule B. Integer rules therefore round twice.
            E a = B::mix(s1[col], s1[col2], hf, hs);
            E b = B::mix(s2[col], s2[col2], hf, hs);
            drow[c] = B::mix(a, b, vf, vs);
        }
    }
}

// Clips both rectangles as the rules say; false when nothing is to be done.
bool clip(tur_copy_params* p) {
    // The work is done in 64 bits, where sums and products of two int32 values cannot overflow. p
    // stays untouched until every check has passed.
    int64_t dx = p->dx, dy = p->dy, dw = p->dw, dh = p->dh;
    int64_t sx = p->sx, sy = p->sy, sw = p->sw, sh = p->sh;
    // A destination of zero width and zero height stands for the whole container; a zero in just
    // one of them is an empty rectangle and fails further down.
    if (dw == 0 && dh == 0) {
        dx = dy = 0;
        dw = p->dst_xsize;
        dh = p->dst_ysize;
    } else {
        if (dx >= p->dst_xsize || dy >= p->dst_ysize || sx >= p->src_xsize || sy >= p->src_ysize)
            return false;
        // The part cut off on the left takes its share of the source with it, which keeps the
        // scale. With dx = -2, dw = 8, sw = 4, k is -1, leaving dw = 6, sw = 3 and sx one higher.
        if (dx < 0 && dw != 0) {
            int64_t k = sw * dx / dw;
            dw += dx;
            sx -= k;
            sw += k;
            dx = 0;
        }
        if (dy < 0 && dh != 0) {
            int64_t k = sh * dy / dh;
            dh += dy;
            sy -= k;
            sh += k;
            dy = 0;
        }
    }
    // Guards the divisions below as well as skipping empty rectangles.
    if (dw > 0 && dh > 0) {
        // The same share on the right: 10 columns wide, dx = 6, dw = 8, sw = 4 runs over by 4, so
        // sw drops by 4 * 4 / 8 = 2 and dw becomes 4.
        if (dx + dw > p->dst_xsize) {
            sw -= (dx + dw - p->dst_xsize) * sw / dw;
            dw = p->dst_xsize - dx;
        }
        if (dy + dh > p->dst_ysize) {
            sh -= (dy + dh - p->dst_ysize) * sh / dh;
            dh = p->dst_ysize - dy;
        }
    }
    // Tested after the destination is cut, which leaves zero extents at zero. The whole source is
    // then fitted to what remains of the destination.
    if (sw == 0 && sh == 0) {
        sx = sy = 0;
        sw = p->src_xsize;
        sh = p->src_ysize;
    } else {
        // Cuts on the source side do not shrink the destination, so the remaining source is
        // stretched over it.
        if (sx < 0) {
            sw += sx;
            sx = 0;
        }
        if (sy < 0) {
            sh += sy;
            sy = 0;
        }
        if (sw > 0 && sh > 0) {
            if (sx + sw > p->src_xsize) sw = p->src_xsize - sx;
            if (sy + sh > p->src_ysize) sh = p->src_ysize - sy;
        }
    }
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return false;
    // Whatever the arguments, no element outside either container is touched.
    if (dx < 0 || dy < 0 || dx + dw > p->dst_xsize || dy + dh > p->dst_ysize) return false;
    if (sx < 0 || sy < 0 || sx + sw > p->src_xsize || sy + sh > p->src_ysize) return false;
    p->dx = (int32_t)dx;
    p->dy = (int32_t)dy;
    p->dw = (int32_t)dw;
    p->dh = (int32_t)dh;
    p->sx = (int32_t)sx;
    p->sy = (int32_t)sy;
    p->sw = (int32_t)sw;
    p->sh = (int32_t)sh;
    return true;
}

}  // namespace

// The rectangles in p are overwritten with the clipped ones, so a caller that reuses p sees the
// changed values.
void tur_data_copy_and_resize(tur_copy_params* p) {
    if (!p || !p->dst || !p->src) return;
    // The range test must come before the type is used as an index into g_tur_type_size. The
    // 64-bit types are refused because the kernels move at most 4 bytes per element.
    if (p->type < 0 || p->type >= TUR_CTYPES || p->type == TUR_INT64 || p->type == TUR_FLOAT64) return;
    if (p->dst_xsize < 1 || p->dst_ysize < 1 || p->src_xsize < 1 || p->src_ysize < 1) return;
    if (!clip(p)) return;

    // Extents above 2^30 leave no fraction bits: their positions step in
    // whole elements (a shift of 0, never a negative one).
    int hs = std::max(0, 30 - bit_count((uint32_t)p->sw - 1));
    int vs = std::max(0, 30 - bit_count((uint32_t)p->sh - 1));
    bool linear = (p->flags & 15) == RESIZE_INTERP2;
    uint32_t hstep, vstep;
    if (linear) {
        // Linear steps divide the distance between the first and last element, so both ends meet:
        // 3 columns to 5 step by half an element, 0, 0.5, 1, 1.5, 2.
        hstep =
            (p->dw < 2 || p->sw < 2) ? 0 : (uint32_t)(((uint32_t)(p->sw - 1) << hs) / (uint32_t)(p->dw - 1));
        vstep =
            (p->dh < 2 || p->sh < 2) ? 0 : (uint32_t)(((uint32_t)(p->sh - 1) << vs) / (uint32_t)(p->dh - 1));
    } else {
        // Nearest steps divide the full extent and round down, so the last position stays below
        // sw.
        hstep = ((uint32_t)p->sw << hs) / (uint32_t)p->dw;
        vstep = ((uint32_t)p->sh << vs) / (uint32_t)p->dh;
    }

    int esize = g_tur_type_size[p->type];
    if (!linear) {
        switch (esize) {
            case 1:
                copy_nearest<int8_t>(p, hstep, vstep, hs, vs);
                break;
            case 2:
                copy_nearest<int16_t>(p, hstep, vstep, hs, vs);
                break;
            default:
                copy_nearest<int32_t>(p, hstep, vstep, hs, vs);
                break;
        }
        return;
    }
    int arith = p->flags & 0xF0;
    // The colour rule goes by element size, not type, and is chosen before the switch on the type,
    // so it applies to float elements too.
    if (arith == RESIZE_COLOR && esize == 4) {
        copy_linear<blend_color>(p, hstep, vstep, hs, vs);
        return;
    }
    // Only the 8-bit and 16-bit types have an unsigned rule; the 32-bit ones ignore this.
    bool uns = arith == RESIZE_UNSIGNED;
    switch (p->type) {
        case TUR_INT8:
            if (uns)
                copy_linear<blend_i8u>(p, hstep, vstep, hs, vs);
            else
                copy_linear<blend_i8s>(p, hstep, vstep, hs, vs);
            break;
        case TUR_INT16:
            if (uns)
                copy_linear<blend_i16u>(p, hstep, vstep, hs, vs);
            else
                copy_linear<blend_i16s>(p, hstep, vstep, hs, vs);
            break;
        case TUR_INT32:
            copy_linear<blend_i32>(p, hstep, vstep, hs, vs);
            break;
        case TUR_FLOAT32:
            copy_linear<blend_f32>(p, hstep, vstep, hs, vs);
            break;
        default:
            break;
    }
}
