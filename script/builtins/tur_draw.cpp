// Software rasterisers: clipped lines with and without depth, rectangles,
// flat and depth-tested triangles, textured triangles with the texel rules,
// and the container image blit. Every variant (opaque, blended, depth) is
// chosen once per primitive or span; rows step in integer fixed point.
#include "script/builtins/tur_draw.h"

#include <cmath>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "script/builtins/tur_bi.h"
#include "script/tur_container.h"

// Transformation arithmetic ----------------------------------------------

void tur_mat4_mul(float* result, const float* a, const float* b) {
    // The product is built in a local array, so result may be the same matrix as a or b.
    float r[16];
    for (int c = 0; c < 4; c++)
        for (int i = 0; i < 4; i++) {
            // Column-major product a x b. One plain product is followed by three fused steps that
            // each round once, so reordering the terms can change the last bits.
            float s = a[i] * b[4 * c];
            s = std::fmaf(a[4 + i], b[4 * c + 1], s);
            s = std::fmaf(a[8 + i], b[4 * c + 2], s);
            s = std::fmaf(a[12 + i], b[4 * c + 3], s);
            r[4 * c + i] = s;
        }
    memcpy(result, r, sizeof(r));
}

void tur_vm_transform_point(float* p, const float* m) {
    // The coordinates are copied first because p is overwritten while later rows still need the
    // old x, y and z. Dividing by w gives the perspective.
    float x = p[0], y = p[1], z = p[2];
    float w = m[3] * x + m[7] * y + m[11] * z + m[15];
    p[0] = (m[0] * x + m[4] * y + m[8] * z + m[12]) / w;
    p[1] = (m[1] * x + m[5] * y + m[9] * z + m[13]) / w;
    p[2] = (m[2] * x + m[6] * y + m[10] * z + m[14]) / w;
}

tur_vm_zbuf::tur_vm_zbuf(tur_vm* vm, int64_t xsize, int64_t ysize) {
    // c is stored before the checks and px only after them. A caller can thus tell a container of
    // the wrong type or size from none at all.
    tur_container* z = c = tur_vm_get_container(vm->zbuf, vm);
    if (!z || z->type != TUR_INT32 || !z->data || xsize < 0 || ysize < 0) return;
    if (z->size < (uint64_t)xsize * (uint64_t)ysize) return;
    px = (int32_t*)z->data;
}

namespace {

// The target as the rasterisers see it, held for the object's life; ok
// false when there is nothing to draw on.
struct screen {
    tur_vm_target target;
    uint32_t* px = nullptr;
    int64_t w = 0, h = 0;
    uint32_t t = 0;
    bool ok = false;
    explicit screen(tur_vm* vm) : target(vm) {
        // Transparency 0 would change no pixel, so it counts as nothing to draw, as does a GL
        // screen. Routines must test ok before using px, w, h or t.
        if (!target.pixels || vm->transparency == 0 || target.screen == GL_SCREEN) return;
        if (target.xsize <= 0 || target.ysize <= 0) return;
        px = (uint32_t*)target.pixels;
        w = target.xsize;
        h = target.ysize;
        // Copied once, so a whole primitive is blended with one value.
        t = vm->transparency;
        ok = true;
    }
};

// Drawing that covers many pixels is done inside a hold on the containers
// it draws on and from, so that other threads' retired memory goes
// meanwhile. Nothing is looked up inside.
struct long_draw {
    tur_bi_long_work outer, inner;
    long_draw(tur_vm* vm, int64_t pixels, const tur_container* a, const tur_container* b = nullptr,
              const tur_container* c = nullptr, const tur_container* d = nullptr) {
        // Small drawings skip the hold altogether. The outer hold takes up to three containers and
        // a fourth needs the inner one.
        if (pixels < (int64_t)TUR_BI_LONG_WORK) return;
        outer.emplace(vm, a, b, c);
        if (d) inner.emplace(vm, d);
    }
};

// Rows a triangle spans on the screen, from its y values (12-bit fixed point).
inline int64_t rows_of(int64_t ty, int64_t by, int64_t h) {
    // An upper estimate used only to size the work, since the walk itself leaves out the bottom
    // row. From row -1 to row 3 on a screen 2 high gives a = 0 and b = 2, so 2 rows.
    int64_t a = std::max<int64_t>(ty >> 12, 0), b = std::min<int64_t>((by >> 12) + 1, h);
    return b > a ? b - a : 0;
}

inline void put(uint32_t* p, uint32_t c, uint32_t t) {
    *p = t == 255 ? c : tur_blend(*p, c, t);
}

// Rounding while clipping can leave two ends with an equal coordinate; a quotient of 0 then keeps
// the base value instead of dividing by zero.
inline int64_t div0(int64_t a, int64_t b) {
    return b == 0 ? 0 : a / b;
}

// One bit per side of the screen, and 0 means inside. When both ends share a bit, the line lies
// wholly beyond that side.
inline int outcode(int64_t x, int64_t y, int64_t w, int64_t h) {
    int c = 0;
    if (y >= h) c |= 1;
    if (y < 0) c |= 2;
    if (x < 0) c |= 4;
    if (x >= w) c |= 8;
    return c;
}

// Moves the ends onto the screen; false when nothing is left. The depths
// follow x and y by the same fraction when z is given.
bool clip_line(int64_t& x0, int64_t& y0, int64_t& x1, int64_t& y1, int64_t* z0, int64_t* z1, int64_t w,
               int64_t h) {
    int c0 = outcode(x0, y0, w, h), c1 = outcode(x1, y1, w, h);
    // Each round moves one outside end onto one border and classifies it again. The limit of 16
    // ends the loop even if integer rounding keeps an end outside, and the line is then dropped by
    // the final test.
    for (int guard = 0; (c0 | c1) && guard < 16; guard++) {
        if (c0 & c1) return false;
        bool first = c0 != 0;
        int c = first ? c0 : c1;
        int64_t x, y, z = 0;
        int64_t dz = z0 ? *z1 - *z0 : 0;
        if (c & 1) {
            x = x0 + div0((x1 - x0) * (h - 1 - y0), y1 - y0);
            if (z0) z = *z0 + div0(dz * (h - 1 - y0), y1 - y0);
            y = h - 1;
        } else if (c & 2) {
            // Crossing with row 0. From (0, -10) to (20, 10), x = 0 + (0 - 20) * -10 / 20 = 10, so
            // the end moves to (10, 0).
            x = x0 + div0((x0 - x1) * y0, y1 - y0);
            if (z0) z = *z0 + div0(-dz * y0, y1 - y0);
            y = 0;
        } else if (c & 8) {
            y = y0 + div0((w - 1 - x0) * (y1 - y0), x1 - x0);
            if (z0) z = *z0 + div0(dz * (w - 1 - x0), x1 - x0);
            x = w - 1;
        } else {
            y = y0 + div0((y0 - y1) * x0, x1 - x0);
            if (z0) z = *z0 + div0(-dz * x0, x1 - x0);
            x = 0;
        }
        // The moved end replaces the old one, so the next round works from the shortened line,
        // depth included.
        if (first) {
            x0 = x, y0 = y;
            if (z0) *z0 = z;
            c0 = outcode(x0, y0, w, h);
        } else {
            x1 = x, y1 = y;
            if (z0) *z1 = z;
            c1 = outcode(x1, y1, w, h);
        }
    }
    return (c0 | c1) == 0;
}

// Row fill and row copy as pointer walks, whole 64-byte lines per step
// once the destination is aligned. Kept out of line: inlined into their
// callers, the compiler made indexed loops about 1.5 times slower here.
[[gnu::noinline]] void fill_rows(uint32_t* row, int64_t stride, int64_t n, int64_t rows, uint32_t c) {
    for (; rows > 0; rows--, row += stride) {
        uint32_t* p = row;
        int64_t k = n;
#ifdef __SSE2__
        // Single pixels up to a 16-byte boundary, because the aligned stores below fault on other
        // addresses.
        for (; k > 0 && ((uintptr_t)p & 15); k--) *p++ = c;
        const __m128i v = _mm_set1_epi32((int)c);
        // From an aligned start, 39 pixels go as one block of 32, one group of 4 and 3 single
        // ones. Without SSE2 the last loop writes the whole row.
        for (; k >= 32; k -= 32, p += 32)
            for (int j = 0; j < 32; j += 4) _mm_store_si128((__m128i*)(p + j), v);
        for (; k >= 4; k -= 4, p += 4) _mm_store_si128((__m128i*)p, v);
#endif
        for (; k > 0; k--) *p++ = c;
    }
}

[[gnu::noinline]] void copy_rows(uint32_t* d, int64_t dstride, const uint32_t* s, int64_t sstride, int64_t n,
                                 int64_t rows) {
    for (; rows > 0; rows--, d += dstride, s += sstride) {
        uint32_t* dp = d;
        const uint32_t* sp = s;
        int64_t k = n;
#ifdef __SSE2__
        // Only the destination is brought to alignment. The source may sit at a different offset
        // within 16 bytes, so it is read with unaligned loads.
        for (; k > 0 && ((uintptr_t)dp & 15); k--) *dp++ = *sp++;
        for (; k >= 16; k -= 16, dp += 16, sp += 16) {
            __m128i a = _mm_loadu_si128((const __m128i*)sp);
            __m128i b = _mm_loadu_si128((const __m128i*)(sp + 4));
            __m128i e = _mm_loadu_si128((const __m128i*)(sp + 8));
            __m128i f = _mm_loadu_si128((const __m128i*)(sp + 12));
            _mm_store_si128((__m128i*)dp, a);
            _mm_store_si128((__m128i*)(dp + 4), b);
            _mm_store_si128((__m128i*)(dp + 8), e);
            _mm_store_si128((__m128i*)(dp + 12), f);
        }
        for (; k >= 4; k -= 4, dp += 4, sp += 4)
            _mm_store_si128((__m128i*)dp, _mm_loadu_si128((const __m128i*)sp));
#endif
        for (; k > 0; k--) *dp++ = *sp++;
    }
}

void fill_run(uint32_t* p, int64_t n, uint32_t c, uint32_t t) {
    int64_t i = 0;
    // Opaque runs store the colour as given, top byte included, while both blended paths below
    // clear the top byte.
    if (t == 255) {
        fill_rows(p, 0, n, 1, c);
        return;
    }
#ifdef __SSE2__
    // Four pixels at a time in 16-bit lanes: s x t + d x (256 - t) is at
    // most 255 x 256, so the lanes never overflow and the result is exact.
    const __m128i zero = _mm_setzero_si128();
    // The source part, colour times t, is the same for each pixel and is computed once. Unpacking
    // against zero widens each 8-bit channel to a 16-bit lane.
    const __m128i st = _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_set1_epi32((int)(c & 0xFFFFFF)), zero),
                                       _mm_set1_epi16((short)t));
    const __m128i u = _mm_set1_epi16((short)(256 - t));
    const __m128i mask = _mm_set1_epi32(0xFFFFFF);
    for (; i + 4 <= n; i += 4) {
        __m128i d = _mm_loadu_si128((const __m128i*)(p + i));
        // The shift is a logical one because lane values reach 65280, which a signed shift would
        // take as negative.
        __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), u), st), 8);
        __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), u), st), 8);
        _mm_storeu_si128((__m128i*)(p + i), _mm_and_si128(_mm_packus_epi16(lo, hi), mask));
    }
#endif
    // Handles the pixels left over from the groups of four by the same formula. Red and blue share
    // one word with 8 free bits above each, so their products do not mix. Colour 255 over 0 with t
    // = 128 gives 255 * 128 >> 8 = 127.
    uint32_t srb = (c & 0xFF00FF) * t, sg = (c & 0xFF00) * t, uu = 256 - t;
    for (; i < n; i++) {
        uint32_t d = p[i];
        p[i] = (((srb + (d & 0xFF00FF) * uu) >> 8) & 0xFF00FF) | (((sg + (d & 0xFF00) * uu) >> 8) & 0xFF00);
    }
}

}  // namespace

// Lines ------------------------------------------------------------------

void tur_draw_line_clipped(int32_t ix0, int32_t iy0, int32_t ix1, int32_t iy1, uint32_t color, tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    int64_t x0 = ix0, y0 = iy0, x1 = ix1, y1 = iy1;
    // Vertical lines need no clipping arithmetic: the ends are ordered and limited to the screen,
    // and both are drawn.
    if (x0 == x1) {
        if (x0 < 0 || x0 >= s.w) return;
        if ((y0 < 0 && y1 < 0) || (y0 >= s.h && y1 >= s.h)) return;
        int64_t a = std::max<int64_t>(std::min(y0, y1), 0), b = std::min<int64_t>(std::max(y0, y1), s.h - 1);
        for (int64_t y = a; y <= b; y++) put(&s.px[y * s.w + x0], color, s.t);
        return;
    }
    if (y0 == y1) {
        if (y0 < 0 || y0 >= s.h) return;
        if ((x0 < 0 && x1 < 0) || (x0 >= s.w && x1 >= s.w)) return;
        int64_t a = std::max<int64_t>(std::min(x0, x1), 0), b = std::min<int64_t>(std::max(x0, x1), s.w - 1);
        // The pixels of a horizontal line are adjacent in memory, so the fast run fill can take
        // them; b is inclusive, hence the + 1.
        fill_run(&s.px[y0 * s.w + a], b - a + 1, color, s.t);
        return;
    }
    if (!clip_line(x0, y0, x1, y1, nullptr, nullptr, s.w, s.h)) return;
    int64_t dx = x1 - x0, dy = y1 - y0, adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    int64_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    int64_t x = x0, y = y0, acc = 0;
    if (adx > ady) {
        // Slope in 10-bit fixed point; y moves whenever the whole part of acc changes. For dx = 4
        // and dy = 2, inc is 512 and the rows are 0, 0, 1, 1, 2. Rounding down keeps y from
        // passing the clipped end, so pixels need no bounds test.
        int64_t inc = (ady << 10) / adx;
        for (int64_t i = 0; i <= adx; i++) {
            put(&s.px[y * s.w + x], color, s.t);
            int64_t na = acc + inc;
            if ((na >> 10) != (acc >> 10)) y += sy;
            acc = na;
            x += sx;
        }
    } else {
        // ady is 0 here only when clipping left a single point, which the loop then draws once.
        int64_t inc = ady ? (adx << 10) / ady : 0;
        for (int64_t i = 0; i <= ady; i++) {
            put(&s.px[y * s.w + x], color, s.t);
            int64_t na = acc + inc;
            if ((na >> 10) != (acc >> 10)) x += sx;
            acc = na;
            y += sy;
        }
    }
}

void tur_draw_line3d_clipped(int32_t ix0, int32_t iy0, int32_t iz0, int32_t ix1, int32_t iy1, int32_t iz1,
                             uint32_t color, int32_t* zbuf, tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    // Without a depth buffer this is an ordinary line.
    if (!zbuf) {
        tur_draw_line_clipped(ix0, iy0, ix1, iy1, color, vm);
        return;
    }
    // The caller's z-buffer was matched with the screen it saw, which another
    // thread may have switched since.
    tur_vm_zbuf zb(vm, s.w, s.h);
    zbuf = zb.px;
    // If the depth buffer no longer fits the current screen, nothing is drawn, since indexing it
    // by this width could run past its end.
    if (!zbuf) return;
    int64_t x0 = ix0, y0 = iy0, x1 = ix1, y1 = iy1, z0 = iz0, z1 = iz1;
    if (!clip_line(x0, y0, x1, y1, &z0, &z1, s.w, s.h)) return;
    int64_t dx = x1 - x0, dy = y1 - y0, adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    int64_t sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    bool xmajor = adx > ady;
    int64_t steps = xmajor ? adx : ady;
    // adx is above ady in the first case and so at least 1; only the second divisor can be 0.
    int64_t inc = xmajor ? (ady << 10) / adx : (ady ? (adx << 10) / ady : 0);
    int64_t zinc = steps ? (z1 - z0) / steps : 0;
    int64_t x = x0, y = y0, z = z0, acc = 0;
    for (int64_t i = 0; i <= steps; i++) {
        int64_t idx = y * s.w + x;
        int32_t zz = (int32_t)z;
        // Larger z is nearer, and equal depth loses, so the first pixel drawn at a depth stays.
        // The same strict test is used for triangles and texels.
        if (zbuf[idx] < zz) {
            put(&s.px[idx], color, s.t);
            zbuf[idx] = zz;
        }
        int64_t na = acc + inc;
        bool minor = (na >> 10) != (acc >> 10);
        acc = na;
        if (xmajor) {
            x += sx;
            if (minor) y += sy;
        } else {
            y += sy;
            if (minor) x += sx;
        }
        z += zinc;
    }
}

// Rectangles -------------------------------------------------------------

void tur_draw_fill_rect(int32_t ix, int32_t iy, int32_t ixs, int32_t iys, uint32_t color, tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    // Sums such as x + xs are taken in 64 bits, so extreme 32-bit arguments cannot overflow.
    int64_t x = ix, y = iy, xs = ixs, ys = iys;
    if (x + xs <= 0 || y + ys <= 0) return;
    // The size shrinks before the position is reset, as it needs the old value: x = -3 with xs =
    // 10 becomes x = 0 with xs = 7.
    if (x < 0) xs += x, x = 0;
    if (y < 0) ys += y, y = 0;
    if (x >= s.w || y >= s.h || xs <= 0 || ys <= 0) return;
    if (x + xs > s.w) xs = s.w - x;
    if (y + ys > s.h) ys = s.h - y;
    long_draw working(vm, xs * ys, s.target.c);
    // An opaque fill covers all the rows in one call; a blended one must read each pixel and goes
    // row by row.
    if (s.t == 255)
        fill_rows(&s.px[y * s.w + x], s.w, xs, ys, color);
    else
        for (int64_t r = y; r < y + ys; r++) fill_run(&s.px[r * s.w + x], xs, color, s.t);
}

void tur_draw_rect_outline(int32_t x, int32_t y, int32_t xs, int32_t ys, uint32_t color, tur_vm* vm) {
    // The far corner is itself drawn, so xs = 10 covers 11 columns. Computing in 64 bits and
    // comparing with the narrowed value detects corners that do not fit.
    int32_t x2 = (int32_t)((int64_t)x + xs), y2 = (int32_t)((int64_t)y + ys);
    if ((int64_t)x + xs != x2 || (int64_t)y + ys != y2) return;  // corners past the int32 range
    tur_draw_line_clipped(x, y, x2, y, color, vm);
    tur_draw_line_clipped(x2, y, x2, y2, color, vm);
    tur_draw_line_clipped(x2, y2, x, y2, color, vm);
    tur_draw_line_clipped(x, y2, x, y, color, vm);
}

// Triangles --------------------------------------------------------------

namespace {

// The edge walk shared by flat and textured triangles: N values per edge
// (x first), each stepped per row by (Q - P) / rows.
template <int N>
struct edge {
    int64_t v[N];
    int64_t inc[N];
    void start(const int64_t* p, const int64_t* q, int64_t py, int64_t qy) {
        // Edges are stepped by whole rows, y being 12-bit fixed point. From y = 0 to 12288 is 3
        // rows, so x going from 0 to 12288 advances 4096, one pixel, per row.
        int64_t rows = (qy - py) >> 12;
        for (int i = 0; i < N; i++) {
            v[i] = p[i];
            // An edge less than one row high would divide by zero, so its values stay constant.
            inc[i] = (qy - py >= 4096) ? (q[i] - p[i]) / rows : 0;
        }
    }
    void advance(int64_t k) {
        // One jump of k rows equals k single steps because the increment is constant. This lets
        // the walk skip rows above the screen cheaply.
        for (int i = 0; i < N; i++) v[i] += inc[i] * k;
    }
};

// Sorts three vertices by y (index 1 of each) into top, middle, bottom.
template <typename V>
void sort3(const V*& t, const V*& m, const V*& b) {
    // Three compare-and-swap steps move only the pointers. Strict comparisons leave vertices of
    // equal y unswapped, and the walk relies on T, M and B being in this order.
    if (m->y < t->y) std::swap(t, m);
    if (b->y < m->y) std::swap(m, b);
    if (m->y < t->y) std::swap(t, m);
}

// Walks the rows of a triangle; span(row, short edge, long edge).
template <int N, typename Span>
void walk(const int64_t* T, const int64_t* M, const int64_t* B, int64_t ty, int64_t my, int64_t by, int64_t H,
          Span span) {
    // The long edge runs from top to bottom, while the short one goes to the middle vertex and
    // then restarts from it. Each half excludes its end row, so the middle row is drawn once and
    // the bottom row not at all.
    edge<N> lng, sh;
    lng.start(T, B, ty, by);
    sh.start(T, M, ty, my);
    int64_t trow = ty >> 12, mrow = my >> 12, brow = by >> 12;
    int64_t first = trow;
    if (ty < 0) {
        // Skips to row 0, or only to the middle row if that is above the screen too. With top row
        // -5 and middle row 3 both edges advance 5; with middle row -2 they advance 3 and the
        // upper loop does not run.
        first = std::min<int64_t>(mrow, 0);
        lng.advance(first - trow);
        sh.advance(first - trow);
    }
    int64_t end = std::min(mrow, H);
    for (int64_t r = first; r < end; r++) {
        span(r, sh, lng);
        lng.advance(1);
        sh.advance(1);
    }
    if (mrow > H) return;
    if (end < mrow) lng.advance(mrow - std::max(end, first));  // rows skipped above
    // Only the short edge restarts; the long edge carries on from where the upper half left it.
    sh.start(M, B, my, by);
    first = mrow;
    if (my < 0) {
        // The same skip for the lower half; if the bottom row is above the screen as well, the
        // loop below has nothing to do.
        first = std::min<int64_t>(brow, 0);
        lng.advance(first - mrow);
        sh.advance(first - mrow);
    }
    end = std::min(brow, H);
    for (int64_t r = first; r < end; r++) {
        span(r, sh, lng);
        lng.advance(1);
        sh.advance(1);
    }
}

struct ivert {
    int64_t x, y, z;
};

void flat_triangle(const int32_t* v1, const int32_t* v2, const int32_t* v3, uint32_t color, int32_t* zb,
                   const tur_container* zc, const screen& s, tur_vm* vm) {
    ivert a{v1[0], v1[1], v1[2]}, b{v2[0], v2[1], v2[2]}, c{v3[0], v3[1], v3[2]};
    const ivert *T = &a, *M = &b, *B = &c;
    sort3(T, M, B);
    // Rejects a triangle with no height and one wholly below or above the screen. The next two
    // lines do the same for the left and right sides.
    if (T->y == B->y || B->y < 0 || (T->y >> 12) >= s.h) return;
    if (a.x < 0 && b.x < 0 && c.x < 0) return;
    if ((a.x >> 12) >= s.w && (b.x >> 12) >= s.w && (c.x >> 12) >= s.w) return;
    // Only x and depth are walked along the edges; the row number stands for y.
    int64_t pt[2] = {T->x, T->z}, pm[2] = {M->x, M->z}, pb[2] = {B->x, B->z};
    uint32_t t = s.t;
    long_draw working(vm, rows_of(T->y, B->y, s.h) * s.w, s.target.c, zc);
    walk<2>(pt, pm, pb, T->y, M->y, B->y, s.h, [&](int64_t row, const edge<2>& e1, const edge<2>& e2) {
        int64_t xa = e1.v[0], xb = e2.v[0];
        // Either edge may be the left one. The left column is included and the right one is not,
        // so triangles that share an edge do not both draw its pixels.
        int64_t l = std::min(xa, xb) >> 12, r = std::max(xa, xb) >> 12;
        int64_t l0 = std::max<int64_t>(l, 0), r0 = std::min(r, s.w);
        if (r0 <= l0) return;
        uint32_t* p = s.px + row * s.w;
        if (!zb) {
            fill_run(p + l0, r0 - l0, color, t);
            return;
        }
        // Depth is taken from whichever edge is on the left and stepped by pixel. With l = -4 and
        // l0 = 0 it first moves on by 4 steps, matching the columns cut off.
        int64_t zl = xa <= xb ? e1.v[1] : e2.v[1], zr = xa <= xb ? e2.v[1] : e1.v[1];
        int64_t zi = r != l ? (zr - zl) / (r - l) : 0;
        int64_t z = zl + (l0 - l) * zi;
        int32_t* zp = zb + row * s.w;
        for (int64_t x = l0; x < r0; x++, z += zi) {
            int32_t zz = (int32_t)z;
            if (zp[x] < zz) {
                put(&p[x], color, t);
                zp[x] = zz;
            }
        }
    });
}

}  // namespace

void tur_draw_triangle(const int32_t* v1, const int32_t* v2, const int32_t* v3, uint32_t color, tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    flat_triangle(v1, v2, v3, color, nullptr, nullptr, s, vm);
}

void tur_draw_triangle_zbuf(const int32_t* v1, const int32_t* v2, const int32_t* v3, uint32_t color,
                            tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    tur_vm_zbuf zb(vm, s.w, s.h);
    // The checks go from no container, which is silent, to a wrong type, which is logged, and last
    // to a buffer too small for the screen, which draws nothing.
    tur_container* z = zb.c;
    if (!z || !z->data) return;
    if (z->type != TUR_INT32) {
        tur_vm_logf(vm, "ZBuffer must be INT32.\n");
        return;
    }
    if (!zb.px) return;
    flat_triangle(v1, v2, v3, color, zb.px, zb.c, s, vm);
}

// Texel rules ------------------------------------------------------------

namespace {

// A texture and its opacity container as found for the call.
struct texture {
    // Pointers and settings are gathered once so the pixel loops make no lookups. The two
    // container pointers are kept for the hold taken by long_draw.
    const tur_container* c;
    const tur_container* a;  // the opacity container's, or null
    const uint32_t* px;
    int64_t xs, ys;
    const uint8_t* alpha;  // one byte per texel, or null
    bool key;
    uint32_t key_color;
    bool interp;
};

bool get_texture(int32_t number, tur_vm* vm, texture* tx) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->xsize <= 0 || c->ysize <= 0) return false;
    // Texels are read as 32-bit words, so the element size must be 4 bytes, and the next test
    // makes sure xsize x ysize of them exist.
    if (g_tur_type_size[c->type] != 4) return false;
    if (c->size < (uint64_t)c->xsize * (uint64_t)c->ysize) return false;
    tx->c = c;
    tx->a = nullptr;
    tx->px = (const uint32_t*)c->data;
    tx->xs = c->xsize;
    tx->ys = c->ysize;
    tx->alpha = nullptr;
    tur_container* a = tur_vm_get_container(c->alpha, vm);
    // The opacity container must have at least one byte for each element of the image. One that is
    // missing or too short is ignored, and the texture is drawn as if it had none.
    if (a && a->data && a->size * (uint64_t)g_tur_type_size[a->type] >= c->size)
        tx->alpha = (const uint8_t*)a->data, tx->a = a;
    tx->key = (c->flags & CFLAG_KEY) != 0;
    tx->key_color = (uint32_t)c->key;
    tx->interp = (c->flags & CFLAG_INTERP) != 0;
    return true;
}

inline uint32_t tint(uint32_t c, uint32_t k) {
    // White must leave the colour unchanged, but the arithmetic below would darken it: 255 * 255
    // >> 8 is 254.
    if (k == 16777215) return c;
    uint32_t r = ((c & 255) * (k & 255)) >> 8;
    uint32_t g = (((c >> 8) & 255) * ((k >> 8) & 255)) >> 8;
    uint32_t b = (((c >> 16) & 255) * ((k >> 16) & 255)) >> 8;
    return r | (g << 8) | (b << 16);
}

inline uint32_t mix(uint32_t p, uint32_t q, uint32_t f) {
    // The two ends return a source colour exactly, without a rounding step.
    if (f == 0) return p;
    if (f == 255) return q;
    return tur_blend(p, q, f);
}

// hi is the last valid index, not the size. Coordinates outside the texture thus repeat its border
// texels.
inline int64_t clampi(int64_t v, int64_t hi) {
    return v < 0 ? 0 : (v > hi ? hi : v);
}

// Draws one pixel by the texel rules; tx, ty in 15-bit fixed point.
inline void texel(uint32_t* p, int32_t* zp, int32_t z, int64_t tx, int64_t ty, const texture& t,
                  uint32_t color, uint32_t T) {
    // Depth is tested before any texel is fetched, and stored only at the end. The early returns
    // for transparent or key-coloured texels leave the depth as it was, so things behind them can
    // still be drawn.
    if (zp && !(*zp < z)) return;
    uint32_t c;
    uint32_t a = 255;
    if (!t.interp) {
        // Drops the 15 fraction bits: 49152, which is 1.5 texels, reads texel 1.
        int64_t i = clampi(ty >> 15, t.ys - 1) * t.xs + clampi(tx >> 15, t.xs - 1);
        c = t.px[i];
        if (t.alpha) a = t.alpha[i];
        if (a == 0) return;
    } else {
        int64_t x0 = clampi(tx >> 15, t.xs - 1), y0 = clampi(ty >> 15, t.ys - 1);
        // The right and lower neighbours are held at the last texel. A negative coordinate uses
        // texel 0 for both, so the border is not mixed with the second texel.
        int64_t x1 = tx < 0 ? 0 : std::min((tx >> 15) + 1, t.xs - 1);
        int64_t y1 = ty < 0 ? 0 : std::min((ty >> 15) + 1, t.ys - 1);
        // Top 8 bits of the 15-bit fraction: for 49152, 49152 >> 7 is 384, and 384 & 255 is 128,
        // about half way.
        uint32_t fx = (uint32_t)(tx >> 7) & 255, fy = (uint32_t)(ty >> 7) & 255;
        int64_t i00 = y0 * t.xs + x0, i10 = y0 * t.xs + x1, i01 = y1 * t.xs + x0, i11 = y1 * t.xs + x1;
        if (t.alpha) {
            uint32_t at = ((255 - fx) * t.alpha[i00] + fx * t.alpha[i10]) / 256;
            uint32_t ab = ((255 - fx) * t.alpha[i01] + fx * t.alpha[i11]) / 256;
            uint32_t sa = ab * fy + at * (255 - fy);
            // Below 256 the opacity would round to 0, so the pixel is skipped. Four opacities of
            // 255 give 254 per row and 254 * 255 / 256 = 253, so the shortcut for a == 255 serves
            // the path without interpolation.
            if (sa < 256) return;
            a = sa / 256;
        }
        c = mix(mix(t.px[i00], t.px[i10], fx), mix(t.px[i01], t.px[i11], fx), fy);
    }
    // The key is compared before tinting, so the tint colour does not affect which texels are left
    // out. With interpolation it is the mixed colour that is compared.
    if (t.key && c == t.key_color) return;
    c = tint(c, color);
    if (!t.alpha) {
        *p = T == 255 ? c : tur_blend(*p, c, T);
    } else if (T == 255) {
        *p = a == 255 ? c : tur_blend(*p, c, a);
    } else {
        // Texel opacity and global transparency multiply: 128 and 128 give 16384 >> 8 = 64. A
        // product below 256 would blend with weight 0, so the pixel is not touched.
        uint32_t e = a * T;
        if (e >= 256) *p = tur_blend(*p, c, e >> 8);
    }
    if (zp) *zp = z;
}

}  // namespace

// Textured spans: edge values x, z, tx, ty (fixed point). Edge a is the
// short edge, b the long one.
static void tex_span(int64_t row, const int64_t* ea, const int64_t* eb, uint32_t color, const texture& t,
                     int32_t* zb, const screen& s) {
    // Puts the edges in left to right order, which can differ between triangles because the middle
    // vertex may lie on either side.
    const int64_t* L = ea[0] <= eb[0] ? ea : eb;
    const int64_t* R = ea[0] <= eb[0] ? eb : ea;
    int64_t l = L[0] >> 12, r = R[0] >> 12;
    // The last test also protects the divisions by n below.
    if (r < 0 || l >= s.w || r == l) return;
    int64_t n = r - l;
    int64_t itx = (R[2] - L[2]) / n, ity = (R[3] - L[3]) / n, iz = zb ? (R[1] - L[1]) / n : 0;
    int64_t tx = L[2], ty = L[3], z = L[1];
    // Columns left of the screen are skipped by moving texture coordinates and depth on by as many
    // steps.
    if (l < 0) {
        tx += itx * -l;
        ty += ity * -l;
        z += iz * -l;
        l = 0;
    }
    if (t.interp) {
        // Samples at the middle of the pixel and measures from texel centres, 16384 being half a
        // texel. At 1:1 the two halves cancel, so the fractions are unchanged and the image stays
        // sharp.
        tx += itx / 2 - 16384;
        ty += ity / 2 - 16384;
    }
    int64_t end = std::min(r, s.w);
    uint32_t* p = s.px + row * s.w;
    int32_t* zp = zb ? zb + row * s.w : nullptr;
    for (int64_t x = l; x < end; x++) {
        texel(p + x, zp ? zp + x : nullptr, (int32_t)z, tx, ty, t, color, s.t);
        tx += itx;
        ty += ity;
        z += iz;
    }
}

namespace {
struct fvert {
    int64_t y;
    int64_t v[4];  // x, z, tx, ty
};
inline int64_t fix(float f, float scale) {
    // Converting NaN or an out-of-range value to an integer is undefined, so NaN becomes 0 and
    // large values stop at the int32 limits. In range, 1.5 at scale 4096 gives 6144.
    double d = (double)f * scale;
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return (int64_t)d;
}
}  // namespace

void tur_draw_triangle_textured(const float* v1, const float* v2, const float* v3, int32_t texture_number,
                                uint32_t color, tur_vm* vm) {
    screen s(vm);
    if (!s.ok) return;
    const float* in[3] = {v1, v2, v3};
    // 524288 x 4096 is 2^31, so accepted positions fit 32 bits in 12-bit fixed point. Writing the
    // test as a negated comparison also rejects NaN, for instance from a perspective division.
    for (const float* v : in)
        if (!(std::fabs(v[0]) < 524288.0f) || !(std::fabs(v[1]) < 524288.0f)) return;
    fvert f[3];
    for (int i = 0; i < 3; i++) {
        f[i].y = fix(in[i][1], 4096);
        f[i].v[0] = fix(in[i][0], 4096);
        f[i].v[1] = fix(in[i][2], 4096);
        // Texture coordinates are in texels, with 15 fraction bits as texel() expects; depth uses
        // 12 bits like the position.
        f[i].v[2] = fix(in[i][3], 32768);
        f[i].v[3] = fix(in[i][4], 32768);
    }
    const fvert *T = &f[0], *M = &f[1], *B = &f[2];
    sort3(T, M, B);
    if (T->y == B->y || B->y < 0) return;
    if (f[0].v[0] < 0 && f[1].v[0] < 0 && f[2].v[0] < 0) return;
    if ((T->y >> 12) >= s.h) return;
    if ((f[0].v[0] >> 12) >= s.w && (f[1].v[0] >> 12) >= s.w && (f[2].v[0] >> 12) >= s.w) return;
    texture t;
    if (!get_texture(texture_number, vm, &t)) return;
    // Depth is optional here: without a matching buffer the triangle is drawn untested, unlike in
    // tur_draw_triangle_zbuf.
    tur_vm_zbuf zbuf(vm, s.w, s.h);
    int32_t* zb = zbuf.px;
    long_draw working(vm, rows_of(T->y, B->y, s.h) * s.w, s.target.c, t.c, zb ? zbuf.c : nullptr, t.a);
    walk<4>(T->v, M->v, B->v, T->y, M->y, B->y, s.h, [&](int64_t row, const edge<4>& a, const edge<4>& b) {
        tex_span(row, a.v, b.v, color, t, zb, s);
    });
}

// Container image --------------------------------------------------------

namespace {
inline int64_t trunc64(float f) {
    // Keeps the conversion defined for NaN and huge values, and the limits leave room for the
    // differences taken in blit_axis.
    if (std::isnan(f)) return 0;
    if (f >= 4.0e15f) return (int64_t)4e15;
    if (f <= -4.0e15f) return (int64_t)-4e15;
    return (int64_t)f;
}

// One axis of the upright blit: first pixel, pixel count, texel start and
// step (15-bit fixed point), clipped to [0, limit).
bool blit_axis(float p0, float p2, int64_t src, int64_t src_size, int64_t limit, bool interp, int64_t* first,
               int64_t* count, int64_t* start, int64_t* step) {
    int64_t a = trunc64(p0), b = trunc64(p2);
    int64_t pos, n, t0, st;
    // If the second corner comes first on the screen, the axis is mirrored and texels run
    // backwards from the end of the source. Forward, 8 texels over pixels 10 to 26 give n = 16 and
    // a step of 16384, so each texel covers two pixels.
    if (p0 < p2) {
        pos = a, n = b - a, t0 = src * 32768;
        st = n ? (src_size * 32768) / n : 0;
    } else {
        pos = b, n = a - b, t0 = (src + src_size) * 32768;
        st = n ? (-src_size * 32768) / n : 0;
    }
    // The same half-pixel and half-texel shift as in tex_span, made before clipping so that the
    // skipped steps start from the right place.
    if (interp) t0 += st / 2 - 16384;
    if (pos < 0) {
        n += pos;
        t0 += st * -pos;
        pos = 0;
    }
    if (pos + n > limit) n = limit - pos;
    // Covers an empty range, including two corners within the same pixel. The outputs are then not
    // written, so the caller must stop on false.
    if (n < 1 || pos >= limit) return false;
    *first = pos, *count = n, *start = t0, *step = st;
    return true;
}
}  // namespace

void tur_draw_container(int32_t container, int32_t src_x, int32_t src_y, int32_t src_xsize, int32_t src_ysize,
                        uint32_t color, tur_vm* vm, float x, float y, float xsize, float ysize) {
    screen s(vm);
    if (!s.ok) return;
    // Corners in order around the rectangle; the tests and triangles below depend on this order.
    float P[4][3] = {{x, y, 0}, {x + xsize, y, 0}, {x + xsize, y + ysize, 0}, {x, y + ysize, 0}};
    if (vm->transform_active == 1) {
        const float* m = tur_vm_matrix(vm);
        for (auto& p : P) tur_vm_transform_point(p, m);
    }
    // Drawing coordinates have their origin at the centre of the screen, so this shift comes after
    // the transformation.
    float hx = (float)(s.w / 2), hy = (float)(s.h / 2);
    for (auto& p : P) p[0] += hx, p[1] += hy;
    // The fast path needs an upright rectangle at one depth. Scaling, moving and mirroring keep
    // that; other results are drawn as two textured triangles that share the diagonal from corner
    // 3 to corner 1.
    if (vm->transform_active == 1 &&
        !(P[0][1] == P[1][1] && P[3][1] == P[2][1] && P[0][0] == P[3][0] && P[1][0] == P[2][0] &&
          P[0][2] == P[1][2] && P[1][2] == P[2][2] && P[2][2] == P[3][2])) {
        float sx0 = (float)src_x, sy0 = (float)src_y;
        // The far source edge is added in 64 bits before conversion, so the sum cannot overflow.
        float sx1 = (float)((int64_t)src_x + src_xsize), sy1 = (float)((int64_t)src_y + src_ysize);
        float t0[5] = {P[0][0], P[0][1], P[0][2], sx0, sy0};
        float t1[5] = {P[1][0], P[1][1], P[1][2], sx1, sy0};
        float t2[5] = {P[2][0], P[2][1], P[2][2], sx1, sy1};
        float t3[5] = {P[3][0], P[3][1], P[3][2], sx0, sy1};
        tur_draw_triangle_textured(t3, t1, t0, container, color, vm);
        tur_draw_triangle_textured(t3, t1, t2, container, color, vm);
        return;
    }
    texture t;
    if (!get_texture(container, vm, &t)) return;
    int64_t cx, nx, tx0, sx, cy, ny, ty0, sy;
    if (!blit_axis(P[0][0], P[2][0], src_x, src_xsize, s.w, t.interp, &cx, &nx, &tx0, &sx)) return;
    if (!blit_axis(P[0][1], P[2][1], src_y, src_ysize, s.h, t.interp, &cy, &ny, &ty0, &sy)) return;
    tur_vm_zbuf zbuf(vm, s.w, s.h);
    int32_t* zb = zbuf.px;
    // All four corners have the same depth here, so one value serves the whole image; without a
    // transformation it is 0.
    int32_t z = (int32_t)fix(P[0][2], 4096);
    long_draw working(vm, nx * ny, s.target.c, t.c, zb ? zbuf.c : nullptr, t.a);
    // True when no pixel needs a decision or a blend: no opacity, key, tint, transparency or
    // depth. Such an image can be written without calling texel().
    bool simple = !t.alpha && !t.key && color == 16777215 && s.t == 255 && !zb;
    // Texel columns (and bilinear fractions) resolved once per call.
    const int64_t kCols = 2048;
    int32_t cx0[kCols], cx1[kCols];
    uint8_t cfx[kCols];
    // Also needs a step of exactly one texel and a source row wholly inside the texture, because a
    // row copy cannot clamp its columns.
    bool copy = simple && !t.interp && sx == 32768 && tx0 >= 0 && (tx0 >> 15) + nx <= t.xs;
    if (copy) {
        // 1:1 rows of the image: whole-row copies. The rows of an upright
        // 1:1 blit are consecutive (the step is one row) unless it is
        // mirrored vertically or its first row is clamped.
        int64_t first = ty0 >> 15;
        if (sy == 32768 && ty0 >= 0 && first + ny <= t.ys) {
            copy_rows(s.px + cy * s.w + cx, s.w, t.px + first * t.xs + (tx0 >> 15), t.xs, nx, ny);
            return;
        }
        // Mirrored, scaled or partly outside vertically: rows are still copied whole, but the
        // source row is worked out and clamped for each one.
        int64_t ty = ty0;
        for (int64_t r = 0; r < ny; r++, ty += sy)
            copy_rows(s.px + (cy + r) * s.w + cx, 0, t.px + clampi(ty >> 15, t.ys - 1) * t.xs + (tx0 >> 15),
                      0, nx, 1);
        return;
    }
    // The tables hold 2048 columns on the stack. A wider image turns simple off and goes through
    // texel(), slower but by the same rules.
    if (simple && nx <= kCols) {
        int64_t tx = tx0;
        for (int64_t i = 0; i < nx; i++, tx += sx) {
            cx0[i] = (int32_t)clampi(tx >> 15, t.xs - 1);
            cx1[i] = (int32_t)(tx < 0 ? 0 : std::min((tx >> 15) + 1, t.xs - 1));
            cfx[i] = (uint8_t)((tx >> 7) & 255);
        }
    } else {
        simple = false;
    }
    int64_t ty = ty0;
    for (int64_t r = 0; r < ny; r++, ty += sy) {
        uint32_t* p = s.px + (cy + r) * s.w + cx;
        if (simple && !t.interp) {
            const uint32_t* row = t.px + clampi(ty >> 15, t.ys - 1) * t.xs;
            if (sx == 32768 && tx0 >= 0 && (tx0 >> 15) + nx <= t.xs) {
                memcpy(p, row + (tx0 >> 15), (size_t)nx * 4);
                continue;
            }
            // Columns are already clamped in the table, so a scaled row is plain lookups.
            for (int64_t i = 0; i < nx; i++) p[i] = row[cx0[i]];
            continue;
        }
        if (simple) {
            // Both source rows and the vertical fraction are fixed for the whole row, so only the
            // column values change. The order of mixing matches texel(), which keeps the two paths
            // equal in result.
            const uint32_t* r0 = t.px + clampi(ty >> 15, t.ys - 1) * t.xs;
            const uint32_t* r1 = t.px + (ty < 0 ? 0 : std::min((ty >> 15) + 1, t.ys - 1)) * t.xs;
            uint32_t fy = (uint32_t)(ty >> 7) & 255;
            for (int64_t i = 0; i < nx; i++) {
                uint32_t f = cfx[i];
                p[i] = mix(mix(r0[cx0[i]], r0[cx1[i]], f), mix(r1[cx0[i]], r1[cx1[i]], f), fy);
            }
            continue;
        }
        // The general path leaves depth, opacity, key, tint and transparency to texel(), pixel by
        // pixel; the depth pointer stays null when there is no buffer.
        int32_t* zp = zb ? zb + (cy + r) * s.w + cx : nullptr;
        int64_t tx = tx0;
        for (int64_t i = 0; i < nx; i++, tx += sx)
            texel(p + i, zp ? zp + i : nullptr, z, tx, ty, t, color, s.t);
    }
}
