// Drawing primitives in window coordinates, clipped to the current window's
// visible region: lines, frames, filled rectangles, corner marks, gradients,
// convex polygons and images. With a GL device every primitive is cut to
// each region rectangle and drawn by the device; with a software screen it
// is cut to the region's extents and drawn into the window manager's
// screen-sized drawing buffer, which wm_draw_flush copies to the screen.
#include <algorithm>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/slog.h"
#include "base/smem.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/video.h"

// Fixed point of the line steppers and the triangle fill.
#define WM_FP 19

static inline int imin(int a, int b) {
    return a < b ? a : b;
}

// Sums of coordinates held well inside int: a script may pass any numbers,
// and nothing on a screen lies 2^30 pixels away.
static inline int csum(int64_t v) {
    // Callers widen an operand to 64 bits before adding, so the sum itself cannot wrap before it
    // is limited here: 2,147,483,647 + 100 comes back as 2^30 and not as a negative number.
    const int64_t lim = (int64_t)1 << 30;
    return (int)(v < -lim ? -lim : v > lim ? lim : v);
}
static inline int imax(int a, int b) {
    return a > b ? a : b;
}
static inline int iabs(int a) {
    return a < 0 ? -a : a;
}

// Weights c2 by alpha and c1 by 256 - alpha, so alpha 128 between red 0 and 255 gives 255 x 128 >>
// 8 = 127. The two tests at the top accept alphas outside the range and make 255 return c2
// exactly; the formula alone would leave 1/256 of c1 in the result.
wm_color wm_color_blend(wm_color c1, wm_color c2, int alpha) {
    if (alpha < 1) return c1;
    if (alpha > 254) return c2;
    int ia = 256 - alpha;
    return wm_get_color((wm_red(c2) * alpha + wm_red(c1) * ia) >> 8,
                        (wm_green(c2) * alpha + wm_green(c1) * ia) >> 8,
                        (wm_blue(c2) * alpha + wm_blue(c1) * ia) >> 8);
}

void wm_color_to_text(char* buffer, size_t size, wm_color c) {
    wm_color_to_string(buffer, size, (int)wm_red(c), (int)wm_green(c), (int)wm_blue(c));
}

// (c x a + old x (256 - a)) / 256 per channel; a in 1 .. 255. Red and
// blue share one multiply: each lane's sum stays below 65,536.
static inline wm_color blend_px(wm_color old, wm_color c, int a) {
    uint32_t ua = (uint32_t)a, ia = 256 - ua;
    // The mask after the shift drops the fraction of red, which has moved into the green position.
    // White over black at 128: 0xFF00FF x 128 = 0x7F807F80, shifted 0x7F807F, masked 0x7F007F. The
    // top byte of the result is always 0.
    uint32_t rb = (((c & 0xFF00FF) * ua + (old & 0xFF00FF) * ia) >> 8) & 0xFF00FF;
    uint32_t g = (((c & 0xFF00) * ua + (old & 0xFF00) * ia) >> 8) & 0xFF00;
    return rb | g;
}

// Row loops of the software back end. With SSE2 the fill and the copy store
// 16 aligned bytes at a time; the blend works on 16-bit lanes, which are
// exact: c x a + old x (256 - a) is at most 255 x 256. The results are those
// of the scalar forms, pixel for pixel.
static inline void fill_px(wm_color* p, int n, wm_color c) {
#ifdef __SSE2__
    // Below four pixels even one 16-byte store would write past the end of the row, so such rows
    // go to the scalar loop.
    if (n >= 4) {
        // One unaligned store covers the head, one the tail (the stores
        // overlap, with the same value), aligned ones the rest.
        const __m128i v = _mm_set1_epi32((int)c);
        // Kept because p and n change below, while the tail store is placed from the end of the
        // row.
        wm_color* const end = p + n;
        _mm_storeu_si128((__m128i*)p, v);
        // Pixels up to the next 16-byte boundary, 0 to 3: an address 4 bytes past one has 12 bytes
        // to go, so 3 pixels. The unaligned store has already filled four, so skipping them leaves
        // no gap.
        const int head = (int)((16 - ((uintptr_t)p & 15)) & 15) >> 2;
        p += head;
        n -= head;
        for (; n >= 16; n -= 16, p += 16) {
            _mm_store_si128((__m128i*)p, v);
            _mm_store_si128((__m128i*)p + 1, v);
            _mm_store_si128((__m128i*)p + 2, v);
            _mm_store_si128((__m128i*)p + 3, v);
        }
        for (; n >= 4; n -= 4, p += 4) _mm_store_si128((__m128i*)p, v);
        // One to three pixels are left, and the store reaches back over filled ones. With 5 pixels
        // from an aligned start, pixel 4 is left and the store covers 1 to 4. It stays inside the
        // row because n was at least 4 on entry.
        if (n > 0) _mm_storeu_si128((__m128i*)(end - 4), v);
        return;
    }
#endif
    // Also the whole fill without SSE2; a zero or negative n writes nothing.
    for (int i = 0; i < n; i++) p[i] = c;
}

// The same for a copy (source and destination do not overlap).
static inline void copy_px(wm_color* p, const wm_color* s, int n) {
#ifdef __SSE2__
    // Only the destination is brought to a boundary. The source may have another alignment, so the
    // loads below stay unaligned while the stores are aligned.
    while (n > 0 && ((uintptr_t)p & 15)) {
        *p++ = *s++;
        n--;
    }
    for (; n >= 16; n -= 16, p += 16, s += 16) {
        __m128i a = _mm_loadu_si128((const __m128i*)s), b = _mm_loadu_si128((const __m128i*)s + 1);
        __m128i c = _mm_loadu_si128((const __m128i*)s + 2), d = _mm_loadu_si128((const __m128i*)s + 3);
        _mm_store_si128((__m128i*)p, a);
        _mm_store_si128((__m128i*)p + 1, b);
        _mm_store_si128((__m128i*)p + 2, c);
        _mm_store_si128((__m128i*)p + 3, d);
    }
    for (; n >= 4; n -= 4, p += 4, s += 4) _mm_store_si128((__m128i*)p, _mm_loadu_si128((const __m128i*)s));
#endif
    // Takes the last 0 to 3 pixels after the SSE2 loops, or the whole row without SSE2.
    for (int i = 0; i < n; i++) p[i] = s[i];
}

// n pixels blended with one colour at alpha a (1 .. 255): blend_px each.
static inline void blend_row(wm_color* p, int n, wm_color c, int a) {
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    // The 16-bit lanes are treated as unsigned: the low half of the product is the same either
    // way, and the logical shift in four() brings in zeros, so sums above 32,767 come out right.
    const __m128i ia = _mm_set1_epi16((short)(256 - a));
    // c x a per channel, the same for every pixel.
    const __m128i ca =
        _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_set1_epi32((int)c), zero), _mm_set1_epi16((short)a));
    // Clears the fourth byte of each pixel, as blend_px does; otherwise the vector and the scalar
    // pixels of one row could differ there.
    const __m128i rgb = _mm_set1_epi32(0xFFFFFF);
    // Widens four pixels to two pairs of 16-bit lanes, adds the ready c x a term, divides by 256
    // and packs them again. Each lane is at most 255 by then, so the saturating pack changes
    // nothing.
    auto four = [&](__m128i v) {
        __m128i lo = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(v, zero), ia), ca), 8);
        __m128i hi = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(v, zero), ia), ca), 8);
        return _mm_and_si128(_mm_packus_epi16(lo, hi), rgb);
    };
    // Long rows first reach a 16-byte boundary (no access then splits a
    // cache line); short ones are not worth the extra branch.
    if (n >= 16)
        for (; (uintptr_t)p & 15; p++, n--) *p = blend_px(*p, c, a);
    // True for each row that went through the loop above, and for short rows that happen to start
    // on a boundary.
    if (((uintptr_t)p & 15) == 0) {
        for (; n >= 4; n -= 4, p += 4) _mm_store_si128((__m128i*)p, four(_mm_load_si128((const __m128i*)p)));
    } else {
        for (; n >= 4; n -= 4, p += 4)
            _mm_storeu_si128((__m128i*)p, four(_mm_loadu_si128((const __m128i*)p)));
    }
#endif
    for (int i = 0; i < n; i++) p[i] = blend_px(p[i], c, a);
}

// ---------------------------------------------------------------- scope

static inline bool soft(window_manager* wm) {
    // A framebuffer pointer selects the software back end. The primitives branch on this: they
    // draw into draw_buf when it is set, and call the device directly when it is not.
    return wm->video.fb != nullptr;
}

// Starts drawing in a window: sets the current window, the skip flag and the default font colour,
// scale and opacity that the primitives below read. Changes to opacity and the like therefore
// belong after this call. With a software screen it also makes the shared buffer large enough. A
// null window leaves the earlier state in place.
void wm_draw_lock(wm_window* win) {
    if (!win || !win->wm) return;
    window_manager* wm = win->wm;
    if (soft(wm)) {
        // Negative sizes are raised to 0 first, since converted to size_t they would become huge.
        size_t need = (size_t)imax(wm->screen.screen_xsize, 0) * (size_t)imax(wm->screen.screen_ysize, 0);
        if (wm->draw.draw_buf && wm->draw.draw_buf_pixels < need) {
            // A quarter to spare, so small screen changes need no new block.
            size_t bytes = (need * 4 * 5 / 4) & ~(size_t)3;
            // The mask keeps whole pixels: 1001 pixels need 4004 bytes, a quarter more is 5005,
            // cut to 5004, which holds 1251 pixels. On a null result the recorded size stays too
            // small, and clip_box then refuses to draw.
            wm_color* b = (wm_color*)smem_resize(wm->draw.draw_buf, bytes);
            if (b) {
                wm->draw.draw_buf = b;
                wm->draw.draw_buf_pixels = bytes / 4;
            }
        } else if (!wm->draw.draw_buf && need) {
            // The first block has exactly the screen's size and starts out black. If it cannot be
            // had, draw_buf stays null and the software primitives draw nothing.
            wm->draw.draw_buf = (wm_color*)smem_alloc(need * 4);
            if (wm->draw.draw_buf) {
                memset(wm->draw.draw_buf, 0, need * 4);
                wm->draw.draw_buf_pixels = need;
            }
        }
    }
    wm->draw.cur_window = win;
    wm->draw.draw_skip = 0;
    // A window without area or visible region has no pixel to change, so the primitives that ask
    // can_draw return at once until the next lock.
    if (win->xsize == 0 || win->ysize == 0 || !win->visible || !win->reg || win->reg->count == 0)
        wm->draw.draw_skip = 1;
    wm->draw.cur_font_color = wm_get_color(255, 255, 255);
    wm->draw.cur_font_scale = 256;
    wm->draw.cur_opacity = 255;
}

// Ends drawing in the window. wm_draw_flush has to run before this, because it needs the current
// window and does nothing once draw_skip is set.
void wm_draw_unlock(window_manager* wm) {
    if (!wm) return;
    wm->draw.cur_opacity = 255;
    wm->draw.cur_window = nullptr;
    wm->draw.draw_skip = 1;
}

// The size goes back to 0 together with the pointer, so that a later wm_draw_lock allocates a new
// block and no check trusts the old size.
void wm_draw_deinit(window_manager* wm) {
    if (!wm) return;
    smem_free(wm->draw.draw_buf);
    wm->draw.draw_buf = nullptr;
    wm->draw.draw_buf_pixels = 0;
}

// Copies the window's part of the drawing buffer to the screen through wm_window_draw_image_part,
// which cuts it to the region's rectangles. With a GL device there is nothing to copy, as the
// primitives have already drawn.
void wm_draw_flush(window_manager* wm) {
    if (!wm || wm->draw.draw_skip || !soft(wm) || !wm->draw.cur_window || !wm->draw.draw_buf) return;
    // The buffer is read with the current screen width as its row length, so one smaller than the
    // screen would be read past its end.
    if (wm->draw.draw_buf_pixels < (size_t)wm->screen.screen_xsize * (size_t)wm->screen.screen_ysize) return;
    wm_window* win = wm->draw.cur_window;
    // The buffer as an image of the caller's pixels: nothing is allocated.
    wm_image img;
    memset(&img, 0, sizeof(img));
    img.wm = wm;
    img.xsize = wm->screen.screen_xsize;
    img.ysize = wm->screen.screen_ysize;
    img.data = wm->draw.draw_buf;
    img.pixel_size = 4;
    img.color = wm_get_color(255, 255, 255);
    img.opacity = 255;
    img.flags = WM_IMAGE_RGBA | WM_IMAGE_NO_COPY;
    // The buffer uses screen coordinates, so the source position is the window's own place on the
    // screen: a window at (100, 50) is read from (100, 50) and lands there again.
    wm_window_draw_image_part(win, 0, 0, win->xsize, win->ysize, win->screen_x, win->screen_y, &img, wm);
}

// The software clip box: the region's extents cut to the screen. False when
// nothing of the screen is left.
static bool clip_box(window_manager* wm, int* l, int* t, int* r, int* b) {
    // The extents are one box around the whole region, so pixels under an overlapping window may
    // be drawn into the buffer as well. They stay there, since the flush copies only the region's
    // rectangles. The caller must have checked the window and its region with can_draw.
    const wm_rect& e = wm->draw.cur_window->reg->extents;
    *l = imax(e.x1, 0);
    *t = imax(e.y1, 0);
    *r = imin(e.x2, wm->screen.screen_xsize);
    *b = imin(e.y2, wm->screen.screen_ysize);
    if (*l >= wm->screen.screen_xsize || *t >= wm->screen.screen_ysize) return false;
    // A buffer that could not grow with the screen draws nothing.
    return *l < *r && *t < *b && wm->draw.draw_buf &&
           wm->draw.draw_buf_pixels >= (size_t)wm->screen.screen_xsize * (size_t)wm->screen.screen_ysize;
}

// No bounds test: x and y must already be clipped to the screen, and the buffer must hold it, as
// clip_box checks. Rows are screen_xsize pixels apart.
static inline wm_color* buf_px(window_manager* wm, int x, int y) {
    return wm->draw.draw_buf + (size_t)y * (size_t)wm->screen.screen_xsize + (size_t)x;
}

// Full opacity stores the colour directly, because blend_px at 255 would still keep 1/256 of the
// old pixel.
static inline void put_px(window_manager* wm, int x, int y, wm_color c) {
    wm_color* p = buf_px(wm, x, y);
    *p = wm->draw.cur_opacity == 255 ? c : blend_px(*p, c, wm->draw.cur_opacity);
}

// The common entry test of the primitives. It also turns away opacity 0, which lies outside the 1
// to 255 that blend_px and blend_row are written for.
static inline bool can_draw(window_manager* wm) {
    return wm && !wm->draw.draw_skip && wm->draw.cur_opacity != 0 && wm->draw.cur_window &&
           wm->draw.cur_window->reg;
}

// ---------------------------------------------------------------- lines

static inline int outcode(int x, int y, int l, int t, int r, int b) {
    // One bit for each side: 1 below, 2 above, 4 left, 8 right. Right and bottom are exclusive, so
    // in a box 10 wide x = 9 is inside and x = 10 gives 8.
    int c = 0;
    if (y >= b)
        c |= 1;
    else if (y < t)
        c |= 2;
    if (x < l)
        c |= 4;
    else if (x >= r)
        c |= 8;
    return c;
}

// A zero divisor means that the line does not move along that axis, so the offset is 0.
static inline int div0(int64_t a, int64_t b) {
    return b ? (int)(a / b) : 0;
}

// Returns 1 with both ends moved into the box, or 0 when no part is visible; the ends may have
// been changed in that case too. In the box 0, 0, 10, 10 the line (-5, 0) to (5, 10) first has its
// start moved to (0, 5), then its end to (4, 9).
int wm_clip_line(int* x1, int* y1, int* x2, int* y2, int left, int top, int right, int bottom) {
    int c1 = outcode(*x1, *y1, left, top, right, bottom);
    int c2 = outcode(*x2, *y2, left, top, right, bottom);
    // Each pass moves one end onto an edge; a handful always settles it.
    for (int guard = 0; guard < 16; guard++) {
        // No bit in either code: both ends are inside.
        if (!(c1 | c2)) return 1;
        // A shared bit puts both ends beyond the same side, so nothing between them can be in the
        // box.
        if (c1 & c2) return 0;
        int c = c1 ? c1 : c2;
        // With coordinates held to 2^30 by csum, differences reach at most 2^31 and their products
        // 2^62, which still fits in 64 bits.
        int64_t X1 = *x1, Y1 = *y1, X2 = *x2, Y2 = *y2;
        int x, y;
        if (c & 3) {
            y = (c & 1) ? bottom - 1 : top;
            x = (int)(X1 + div0((y - Y1) * (X2 - X1), Y2 - Y1));
        } else {
            x = (c & 8) ? right - 1 : left;
            y = (int)(Y1 + div0((x - X1) * (Y2 - Y1), X2 - X1));
        }
        // When the second end was chosen c1 is 0 and c is not, so this comparison tells which end
        // has moved.
        if (c == c1) {
            *x1 = x;
            *y1 = y;
            c1 = outcode(x, y, left, top, right, bottom);
        } else {
            *x2 = x;
            *y2 = y;
            c2 = outcode(x, y, left, top, right, bottom);
        }
    }
    return 0;
}

// Both ends are part of the line. Software drawing handles vertical and horizontal lines by
// limiting their range, and clips and steps only slanted ones.
void wm_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm) {
    if (!can_draw(wm)) return;
    wm_window* win = wm->draw.cur_window;
    x1 = csum((int64_t)x1 + win->screen_x);
    x2 = csum((int64_t)x2 + win->screen_x);
    y1 = csum((int64_t)y1 + win->screen_y);
    y2 = csum((int64_t)y2 + win->screen_y);
    if (!soft(wm)) {
        const wm_region* reg = win->reg;
        for (int i = 0; i < reg->count; i++) {
            const wm_rect& r = reg->rects[i];
            // Copies, because wm_clip_line changes its arguments and the next rectangle needs the
            // full line again.
            int a = x1, b = y1, c = x2, d = y2;
            if (!wm_clip_line(&a, &b, &c, &d, r.x1, r.y1, r.x2, r.y2)) continue;
            if (wm->video.dev.draw_line) wm->video.dev.draw_line(a, b, c, d, color, wm);
            wm->screen.screen_changed++;
        }
        return;
    }
    int l, t, r, b;
    if (!clip_box(wm, &l, &t, &r, &b)) return;
    if (x1 == x2) {
        if (x1 < l || x1 >= r) return;
        // Ordered so that limiting to the box and the loop can assume y1 <= y2; the horizontal
        // case does the same with x.
        if (y1 > y2) {
            int s = y1;
            y1 = y2;
            y2 = s;
        }
        y1 = imax(y1, t);
        y2 = imin(y2, b - 1);
        if (y1 > y2) return;
        for (int y = y1; y <= y2; y++) put_px(wm, x1, y, color);
        wm->screen.screen_changed++;
        return;
    }
    if (y1 == y2) {
        if (y1 < t || y1 >= b) return;
        if (x1 > x2) {
            int s = x1;
            x1 = x2;
            x2 = s;
        }
        x1 = imax(x1, l);
        x2 = imin(x2, r - 1);
        if (x1 > x2) return;
        // A horizontal line is one run of neighbouring pixels, so the fast row loops can draw it.
        wm_color* p = buf_px(wm, x1, y1);
        if (wm->draw.cur_opacity == 255)
            fill_px(p, x2 - x1 + 1, color);
        else
            blend_row(p, x2 - x1 + 1, color, wm->draw.cur_opacity);
        wm->screen.screen_changed++;
        return;
    }
    // Clipped before stepping, so the loop length depends on the visible part and not on how far
    // outside the ends lie.
    if (!wm_clip_line(&x1, &y1, &x2, &y2, l, t, r, b)) return;
    int dx = x2 - x1, dy = y2 - y1;
    int adx = iabs(dx), ady = iabs(dy);
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    bool x_leads = adx > ady;  // on a tie y leads
    int d = x_leads ? adx : ady, e = x_leads ? ady : adx;
    // Clipping can leave a single pixel, and d is the divisor of the step below.
    if (d == 0) {
        put_px(wm, x1, y1, color);
        wm->screen.screen_changed++;
        return;
    }
    // 64-bit: e << 19 overflows 32 bits from e = 4096 on.
    int64_t step = ((int64_t)e << WM_FP) / d + ((int64_t)1 << (WM_FP - 1)) / d;
    // The step is (e + 1/2) / d, which spreads a rounding half over the line. For d = 10 and e = 5
    // it is 0.55: the minor axis moves at each second pixel and ends at 5.5, cut to 5, on the end
    // point.
    int64_t acc = 0;
    int x = x1, y = y1;
    // Runs to d inclusive, as a line of length d has d + 1 pixels.
    for (int i = 0; i <= d; i++) {
        put_px(wm, x, y, color);
        int64_t old = acc >> WM_FP;
        acc += step;
        if (x_leads) {
            x += sx;
            // The minor axis moves by one when the whole part of the accumulator changes.
            if ((acc >> WM_FP) != old) y += sy;
        } else {
            y += sy;
            if ((acc >> WM_FP) != old) x += sx;
        }
        // The minor axis may round past the clipped end: stay in the box.
        if (x < l || x >= r || y < t || y >= b) break;
    }
    wm->screen.screen_changed++;
}

// Four lines that include their ends, so the right and bottom edges lie at x + xsize and y +
// ysize: in software a frame at 0 with xsize 10 covers columns 0 to 10.
void wm_draw_frame(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm) {
    int x2 = csum((int64_t)x + xsize), y2 = csum((int64_t)y + ysize);
    wm_draw_line(x, y, x2, y, color, wm);
    wm_draw_line(x2, y, x2, y2, color, wm);
    wm_draw_line(x2, y2, x, y2, color, wm);
    wm_draw_line(x, y2, x, y, color, wm);
}

// ---------------------------------------------------------------- rectangles

void wm_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm) {
    if (!can_draw(wm)) return;
    wm_window* win = wm->draw.cur_window;
    // Corners are kept in 64 bits and x2, y2 are exclusive. A rectangle at x -5, 20 wide, in a
    // window at screen x 100 spans 95 to 115; a region starting at 100 leaves 100 to 115, 15
    // pixels. Negative sizes end up with no width or height and draw nothing.
    int64_t x1 = (int64_t)x + win->screen_x, y1 = (int64_t)y + win->screen_y;
    int64_t x2 = x1 + xsize, y2 = y1 + ysize;
    if (!soft(wm)) {
        const wm_region* reg = win->reg;
        for (int i = 0; i < reg->count; i++) {
            const wm_rect& r = reg->rects[i];
            int64_t cx1 = x1 > r.x1 ? x1 : r.x1, cy1 = y1 > r.y1 ? y1 : r.y1;
            int64_t cx2 = x2 < r.x2 ? x2 : r.x2, cy2 = y2 < r.y2 ? y2 : r.y2;
            if (cx2 - cx1 <= 0 || cy2 - cy1 <= 0) continue;
            if (wm->video.dev.draw_frect)
                wm->video.dev.draw_frect((int)cx1, (int)cy1, (int)(cx2 - cx1), (int)(cy2 - cy1), color, wm);
            wm->screen.screen_changed++;
        }
        return;
    }
    int l, t, r, b;
    if (!clip_box(wm, &l, &t, &r, &b)) return;
    if (x1 < l) x1 = l;
    if (y1 < t) y1 = t;
    if (x2 > r) x2 = r;
    if (y2 > b) y2 = b;
    // Past this point the corners lie within the screen, so they fit in int and the row pointers
    // below stay inside the buffer.
    if (x2 - x1 <= 0 || y2 - y1 <= 0) return;
    wm->screen.screen_changed++;
    int w = (int)(x2 - x1);
    // The opacity in a local: a byte read through wm may alias the pixels,
    // which would keep the loop from being vectorised.
    const int op = wm->draw.cur_opacity;
    for (int yy = (int)y1; yy < (int)y2; yy++) {
        wm_color* p = buf_px(wm, (int)x1, yy);
        if (op == 255)
            fill_px(p, w, color);
        else
            blend_row(p, w, color, op);
    }
}

// Two bars for each corner, all outside the rectangle. At (10, 10) with thickness 2 and length 8,
// the top left gets a 2 x 8 bar at (8, 10) and a 10 x 2 bar at (8, 8). The horizontal one ends
// above row 10, so the two do not overlap and a translucent colour is blended once.
void wm_draw_corners(int x, int y, int xsize, int ysize, int thickness, int length, wm_color color,
                     window_manager* wm) {
    int64_t t = thickness, l = length, X = x, Y = y, xs = xsize, ys = ysize;
    int ct = csum(t), cl = csum(l), ctl = csum(t + l);
    wm_draw_frect(csum(X - t), y, ct, cl, color, wm);
    wm_draw_frect(csum(X - t), csum(Y - t), ctl, ct, color, wm);
    wm_draw_frect(csum(X + xs), y, ct, cl, color, wm);
    wm_draw_frect(csum(X + xs - l), csum(Y - t), ctl, ct, color, wm);
    wm_draw_frect(csum(X - t), csum(Y + ys - l), ct, cl, color, wm);
    wm_draw_frect(csum(X - t), csum(Y + ys), ctl, ct, color, wm);
    wm_draw_frect(csum(X + xs), csum(Y + ys - l), ct, cl, color, wm);
    wm_draw_frect(csum(X + xs - l), csum(Y + ys), ctl, ct, color, wm);
}

// ---------------------------------------------------------------- polygons

// Vertex coordinates are 16-bit: far points stop at the edge of that range
// instead of wrapping round to the other side.
static inline int16_t sat16(int64_t v) {
    return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// Only the low eight bits of alpha are kept, so callers pass 0 to 255.
static inline void set_vertex(wm_polygon_vertex* v, int x, int y, wm_color c, int alpha) {
    v->x = sat16(x);
    v->y = sat16(y);
    v->color = c;
    v->alpha = (uint8_t)alpha;
}

// A quad whose left and right vertices carry different alphas; the polygon code interpolates
// between them.
void wm_draw_hgradient(int x, int y, int xsize, int ysize, wm_color color, int alpha_left, int alpha_right,
                       window_manager* wm) {
    if (!wm) return;
    wm_polygon_vertex v[4];
    set_vertex(&v[0], x, y, color, alpha_left);
    int x2 = csum((int64_t)x + xsize), y2 = csum((int64_t)y + ysize);
    set_vertex(&v[1], x2, y, color, alpha_right);
    set_vertex(&v[2], x2, y2, color, alpha_right);
    set_vertex(&v[3], x, y2, color, alpha_left);
    wm_polygon p = {4, v};
    wm->draw.cur_polygon_flags = WM_POLYGON_ONE_COLOR;
    wm_draw_polygon(&p, wm);
    // The flags are shared state that wm_draw_polygon reads. Left set, they would make a later
    // polygon use its first vertex's colour throughout.
    wm->draw.cur_polygon_flags = 0;
}

// The alpha is constant along a row, so the software path needs no polygon: it works out one alpha
// per row and hands the row to fill_px or blend_row.
void wm_draw_vgradient(int x, int y, int xsize, int ysize, wm_color color, int alpha_top, int alpha_bottom,
                       window_manager* wm) {
    if (!can_draw(wm)) return;
    if (!soft(wm)) {
        wm_polygon_vertex v[4];
        set_vertex(&v[0], x, y, color, alpha_top);
        int x2 = csum((int64_t)x + xsize), y2 = csum((int64_t)y + ysize);
        set_vertex(&v[1], x2, y, color, alpha_top);
        set_vertex(&v[2], x2, y2, color, alpha_bottom);
        set_vertex(&v[3], x, y2, color, alpha_bottom);
        wm_polygon p = {4, v};
        wm->draw.cur_polygon_flags = WM_POLYGON_ONE_COLOR;
        wm_draw_polygon(&p, wm);
        return;
    }
    if (ysize <= 0 || xsize <= 0) return;
    wm_window* win = wm->draw.cur_window;
    int l, t, r, b;
    if (!clip_box(wm, &l, &t, &r, &b)) return;
    int64_t x1 = (int64_t)x + win->screen_x, y1 = (int64_t)y + win->screen_y;
    int64_t x2 = x1 + xsize, y2 = y1 + ysize;
    int64_t at = alpha_top, ab = alpha_bottom;
    if (y1 < t) {
        // A cut at the top must not restart the gradient, so the alpha at the first visible row is
        // interpolated. From 0 to 200 over 100 rows with 25 cut off, it starts at 25 x 200 / 100 =
        // 50.
        at = alpha_top + (t - y1) * (alpha_bottom - alpha_top) / ysize;
        y1 = t;
    }
    if (y2 > b) {
        ab = alpha_top + (b - ((int64_t)y + win->screen_y)) * (alpha_bottom - alpha_top) / ysize;
        y2 = b;
    }
    if (x1 < l) x1 = l;
    if (x2 > r) x2 = r;
    if (x2 - x1 <= 0 || y2 - y1 <= 0) return;
    // Skipped at full opacity: 255 x 255 / 256 is 254, which would turn opaque rows into blends.
    if (wm->draw.cur_opacity != 255) {
        at = at * wm->draw.cur_opacity / 256;
        ab = ab * wm->draw.cur_opacity / 256;
    }
    wm->screen.screen_changed++;
    int w = (int)(x2 - x1), rows = (int)(y2 - y1);
    // The alpha is linear between the two ends, so when both are opaque every row is.
    if (at >= 255 && ab >= 255) {
        for (int yy = (int)y1; yy < (int)y2; yy++) {
            fill_px(buf_px(wm, (int)x1, yy), w, color);
        }
        return;
    }
    // 15 fraction bits carry the slope from row to row. ab belongs to the line just below the last
    // row, so dividing by rows gives the exact step: 0 to 200 over 100 rows is 2 per row.
    int64_t a = at << 15, step = ((ab - at) << 15) / rows;
    for (int yy = (int)y1; yy < (int)y2; yy++, a += step) {
        int ai = (int)(a >> 15);
        wm_color* p = buf_px(wm, (int)x1, yy);
        if (ai >= 255)
            fill_px(p, w, color);
        else if (ai >= 1)
            blend_row(p, w, color, ai);
    }
}

// Cuts a convex polygon along one vertical (x_axis) or horizontal line. The vertices are copied to
// scratch and the result is written back into polygon, so both need room for 8. The count may end
// at 0.
void wm_polygon_clip_edge(wm_polygon* polygon, wm_polygon* scratch, int coordinate, int keep_below,
                          int x_axis, window_manager* wm) {
    if (!polygon || !scratch || !wm) return;
    int n = polygon->count;
    if (n <= 0) return;
    // A convex polygon gains at most one vertex from each cut, so a quad cut by the four sides of
    // a rectangle comes to 8 at most.
    if (n > 8) n = 8;  // the clip buffers hold 8
    memcpy(scratch->v, polygon->v, (size_t)n * sizeof(wm_polygon_vertex));
    scratch->count = n;
    uint32_t flags = wm->draw.cur_polygon_flags;
    auto inside = [&](const wm_polygon_vertex& v) {
        int c = x_axis ? v.x : v.y;
        // The lower limit is inclusive and the upper one exclusive, as with the rectangles.
        return keep_below ? c < coordinate : c >= coordinate;
    };
    // The point where the edge from r to p meets the line. With r at 0, p at 100 and the line at
    // 25, u is 25 x 256 / 100 = 64, and alphas 0 and 200 give 64 x 200 / 256 = 50. Under the ONE_
    // flags the colour or alpha is just r's.
    auto cross = [&](const wm_polygon_vertex& r, const wm_polygon_vertex& p, wm_polygon_vertex* out) {
        int rc = x_axis ? r.x : r.y, pc = x_axis ? p.x : p.y;  // along the clipped axis
        int ro = x_axis ? r.y : r.x, po = x_axis ? p.y : p.x;  // the other axis
        *out = r;
        int other = ro;
        if (rc != pc) {
            int64_t span = iabs(pc - rc), dist = iabs(coordinate - rc);
            // The slope is scaled by 4096 to keep a fraction: 40 across over a span of 100 gives
            // 1638, times 25 / 4096 = 9.
            other = ro + (int)((((int64_t)(po - ro) * 4096) / span) * dist / 4096);
            int u = (int)(dist * 256 / span);
            if (!(flags & WM_POLYGON_ONE_COLOR)) out->color = wm_color_blend(r.color, p.color, u);
            if (!(flags & WM_POLYGON_ONE_ALPHA)) {
                int s = (256 - u) * r.alpha + u * p.alpha;
                out->alpha = (uint8_t)(s >= 65280 ? 255 : s / 256);
            }
        }
        // The coordinate on the clipped axis is set to the line itself, so rounding cannot leave
        // the new vertex beside it.
        if (x_axis) {
            out->x = (int16_t)coordinate;
            out->y = (int16_t)other;
        } else {
            out->y = (int16_t)coordinate;
            out->x = (int16_t)other;
        }
    };
    // made counts every vertex of the result; the buffers keep the first 8.
    int m = 0, made = 0;
    for (int i = 0; i < n; i++) {
        const wm_polygon_vertex& p = scratch->v[i];
        // The previous vertex; for i = 0 the index wraps to the last one, which closes the
        // polygon.
        const wm_polygon_vertex& r = scratch->v[(i + n - 1) % n];
        bool pin = inside(p), rin = inside(r);
        // The crossing goes in before p, which keeps the vertices in their order round the
        // outline.
        if (pin != rin && made++ < 8) cross(r, p, &polygon->v[m++]);
        if (pin && made++ < 8) polygon->v[m++] = p;
    }
    if (made > 8) slog_printf("ERROR: %d vertices!\n", made);
    polygon->count = m;
}

// Writes a copy of source to out, moved by dx, dy to screen coordinates, scaled by the current
// opacity and cut to the rectangle. The source stays unchanged, so a caller can cut it again for
// the next rectangle. Fewer than three vertices left means nothing to draw.
void wm_polygon_clip_rect(const wm_polygon* source, wm_polygon* out, wm_polygon* scratch, int dx, int dy,
                          int x, int y, int xsize, int ysize, window_manager* wm) {
    if (!source || !out || !scratch || !wm) return;
    int n = imin(source->count, 8);
    out->count = imax(n, 0);
    uint32_t flags = wm->draw.cur_polygon_flags;
    for (int i = 0; i < out->count; i++) {
        out->v[i] = source->v[i];
        out->v[i].x = sat16((int64_t)out->v[i].x + dx);
        out->v[i].y = sat16((int64_t)out->v[i].y + dy);
        if (wm->draw.cur_opacity < 255 && !(flags & WM_POLYGON_ONE_ALPHA))
            out->v[i].alpha = (uint8_t)(out->v[i].alpha * wm->draw.cur_opacity / 256);
    }
    // A cut may remove everything, so each further one asks for remaining vertices.
    if (out->count) wm_polygon_clip_edge(out, scratch, x, 0, 1, wm);
    if (out->count) wm_polygon_clip_edge(out, scratch, y, 0, 0, wm);
    if (out->count) wm_polygon_clip_edge(out, scratch, x + xsize, 1, 1, wm);
    if (out->count) wm_polygon_clip_edge(out, scratch, y + ysize, 1, 0, wm);
    if (out->count && source->count > 0) {
        // Drawing under these flags takes the colour or alpha from vertex 0, but clipping may have
        // put another vertex there. The source's first vertex supplies them again.
        if (flags & WM_POLYGON_ONE_COLOR) out->v[0].color = source->v[0].color;
        // Like the per-vertex alphas, only an opacity below 255 scales it:
        // x 255 / 256 would turn an opaque polygon into a blend.
        if (flags & WM_POLYGON_ONE_ALPHA)
            out->v[0].alpha = wm->draw.cur_opacity < 255
                                  ? (uint8_t)(source->v[0].alpha * wm->draw.cur_opacity / 256)
                                  : source->v[0].alpha;
    }
}

// One edge of the scan-line fill: x, alpha, red, green, blue in 19-bit
// fixed point and their steps per row.
struct edge_t {
    int64_t v[5], step[5];
};

// Starts at a and steps towards b one row at a time: x from 0 to 10 over 4 rows moves 2.5 a row.
// The caller passes the upper vertex first; for equal rows the steps are 0 instead of a division
// by zero.
static void edge_init(edge_t* e, const wm_polygon_vertex* a, const wm_polygon_vertex* b) {
    int64_t va[5] = {a->x, a->alpha, wm_red(a->color), wm_green(a->color), wm_blue(a->color)};
    int64_t vb[5] = {b->x, b->alpha, wm_red(b->color), wm_green(b->color), wm_blue(b->color)};
    int h = b->y - a->y;
    for (int i = 0; i < 5; i++) {
        e->v[i] = va[i] << WM_FP;
        e->step[i] = h ? ((vb[i] - va[i]) << WM_FP) / h : 0;
    }
}

static inline void edge_next(edge_t* e) {
    for (int i = 0; i < 5; i++) e->v[i] += e->step[i];
}

// Draws one row between two edges, in either order. The right column is not drawn, so a span of no
// width leaves the row alone.
static void fill_span(window_manager* wm, int y, const edge_t* ea, const edge_t* eb, int l, int t, int r,
                      int b) {
    if (y < t || y >= b) return;
    const edge_t* left = ea->v[0] <= eb->v[0] ? ea : eb;
    const edge_t* right = left == ea ? eb : ea;
    int x1 = (int)(left->v[0] >> WM_FP), x2 = (int)(right->v[0] >> WM_FP);
    int w = x2 - x1;
    if (w <= 0) return;
    uint32_t flags = wm->draw.cur_polygon_flags;
    // Read from the shared clip buffer and not passed in, so the polygon being filled must be the
    // one wm_draw_polygon has clipped into poly_clip[0].
    const wm_polygon_vertex& v0 = wm->draw.poly_clip[0][0];
    int64_t val[5], step[5];
    for (int i = 0; i < 5; i++) {
        val[i] = left->v[i];
        step[i] = (right->v[i] - left->v[i]) / w;
    }
    int xs = imax(x1, l), xe = imin(x2, r);
    // Moves the interpolated values on by the columns cut off at the left, so that clipping does
    // not shift the gradient.
    for (int i = 0; i < 5; i++) val[i] += step[i] * (xs - x1);
    wm_color* p = buf_px(wm, xs, y);
    // With both low flag bits set the whole span has one colour and one alpha, and the row loops
    // replace the per-pixel work.
    if ((flags & 3) == 3) {
        int a = v0.alpha;
        if (a < 1) return;
        if (xe <= xs) return;
        if (a > 254)
            fill_px(p, xe - xs, v0.color);
        else
            blend_row(p, xe - xs, v0.color, a);
        return;
    }
    for (int x = xs; x < xe; x++, p++) {
        int a = (flags & WM_POLYGON_ONE_ALPHA) ? v0.alpha : (int)(val[1] >> WM_FP);
        wm_color c = (flags & WM_POLYGON_ONE_COLOR)
                         ? v0.color
                         : wm_get_color((uint32_t)(val[2] >> WM_FP), (uint32_t)(val[3] >> WM_FP),
                                        (uint32_t)(val[4] >> WM_FP));
        if (a > 254)
            *p = c;
        else if (a >= 1)
            *p = blend_px(*p, c, a);
        for (int i = 1; i < 5; i++) val[i] += step[i];
    }
}

// Fills from the top vertex down, between the long edge (top to bottom) and a short edge that is
// exchanged at the middle vertex.
static void fill_triangle(window_manager* wm, const wm_polygon_vertex* a, const wm_polygon_vertex* b,
                          const wm_polygon_vertex* c, int l, int t, int r, int bt) {
    // Sort by y; on a tie the earlier vertex of the fan stays higher.
    const wm_polygon_vertex* v[3] = {a, b, c};
    if (v[1]->y < v[0]->y) {
        const wm_polygon_vertex* s = v[0];
        v[0] = v[1];
        v[1] = s;
    }
    if (v[2]->y < v[1]->y) {
        const wm_polygon_vertex* s = v[1];
        v[1] = v[2];
        v[2] = s;
    }
    if (v[1]->y < v[0]->y) {
        const wm_polygon_vertex* s = v[0];
        v[0] = v[1];
        v[1] = s;
    }
    // All three vertices on one row: no height to fill.
    if (v[0]->y == v[2]->y) return;
    wm->screen.screen_changed++;
    edge_t lng, shrt;
    edge_init(&lng, v[0], v[2]);
    edge_init(&shrt, v[0], v[1]);
    int y = v[0]->y;
    // With vertices at rows 0, 4 and 10 this loop fills 0 to 3 and the next one 4 to 9. The bottom
    // row is left out, and a flat top skips this loop.
    for (; y < v[1]->y; y++) {
        fill_span(wm, y, &lng, &shrt, l, t, r, bt);
        edge_next(&lng);
        edge_next(&shrt);
    }
    // Only the short edge starts anew; the long one goes on from the row it has reached.
    edge_init(&shrt, v[1], v[2]);
    for (; y < v[2]->y; y++) {
        fill_span(wm, y, &lng, &shrt, l, t, r, bt);
        edge_next(&lng);
        edge_next(&shrt);
    }
}

void wm_draw_polygon(const wm_polygon* polygon, window_manager* wm) {
    if (!can_draw(wm) || !polygon || !polygon->v) return;
    wm_window* win = wm->draw.cur_window;
    // Both polygons use buffers of the window manager, so nothing is allocated, but one polygon
    // must be finished before the next is clipped.
    wm_polygon out = {0, wm->draw.poly_clip[0]};
    wm_polygon scratch = {0, wm->draw.poly_clip[1]};
    if (!soft(wm)) {
        const wm_region* reg = win->reg;
        for (int i = 0; i < reg->count; i++) {
            const wm_rect& r = reg->rects[i];
            wm_polygon_clip_rect(polygon, &out, &scratch, win->screen_x, win->screen_y, r.x1, r.y1,
                                 r.x2 - r.x1, r.y2 - r.y1, wm);
            if (out.count < 3) continue;
            if (out.count > 8) slog_printf("ERROR: %d vertices!\n", out.count);
            wm_gl_draw_polygon(&out, wm);
            wm->screen.screen_changed++;
        }
        return;
    }
    int l, t, r, b;
    if (!clip_box(wm, &l, &t, &r, &b)) return;
    wm_polygon_clip_rect(polygon, &out, &scratch, win->screen_x, win->screen_y, l, t, r - l, b - t, wm);
    if (out.count < 3) return;
    if (out.count > 8) slog_printf("ERROR: %d vertices!\n", out.count);
    // A fan round vertex 0: five vertices give (0,1,2), (0,2,3) and (0,3,4). This covers the
    // outline properly only for convex polygons.
    for (int i = 2; i < out.count; i++) fill_triangle(wm, &out.v[0], &out.v[i - 1], &out.v[i], l, t, r, b);
}

// ---------------------------------------------------------------- images

void wm_window_draw_image_part(wm_window* win, int x, int y, int xsize, int ysize, int source_x, int source_y,
                               wm_image* img, window_manager* wm) {
    // Works on the window passed in and not on the locked one, and ignores draw_skip and the
    // current opacity. With a software screen too it calls the device's draw_image and not the
    // drawing buffer, which is how wm_draw_flush reaches the screen.
    if (!img || !wm) return;
    int64_t X = x, Y = y, xs = xsize, ys = ysize, sx = source_x, sy = source_y;
    // A negative source start has no pixels to show: from -10 with a width of 50, 40 pixels are
    // drawn, 10 further right, starting at source column 0.
    if (sx < 0) {
        xs += sx;
        X -= sx;
        sx = 0;
    }
    if (sy < 0) {
        ys += sy;
        Y -= sy;
        sy = 0;
    }
    if (sx >= img->xsize || sy >= img->ysize) return;
    if (xs > img->xsize - sx) xs = img->xsize - sx;
    if (ys > img->ysize - sy) ys = img->ysize - sy;
    if (xs <= 0 || ys <= 0 || !win || !win->visible || !win->reg || win->reg->count == 0) return;
    xsize = (int)xs;
    ysize = (int)ys;
    source_x = (int)sx;
    source_y = (int)sy;
    int64_t x1 = X + win->screen_x, y1 = Y + win->screen_y;
    int64_t x2 = x1 + xsize, y2 = y1 + ysize;
    const wm_region* reg = win->reg;
    for (int i = 0; i < reg->count; i++) {
        const wm_rect& r = reg->rects[i];
        // Rectangles that do not touch the image are passed over before any clipping.
        if (r.x2 <= x1 || r.x1 >= x2 || r.y2 <= y1 || r.y1 >= y2) continue;
        int64_t cx1 = x1 > r.x1 ? x1 : r.x1, cy1 = y1 > r.y1 ? y1 : r.y1;
        int64_t cx2 = x2 < r.x2 ? x2 : r.x2, cy2 = y2 < r.y2 ? y2 : r.y2;
        if (cx2 - cx1 < 0 || cy2 - cy1 < 0) continue;
        if (wm->video.dev.draw_image)
            wm->video.dev.draw_image((int)cx1, (int)cy1, (int)(cx2 - cx1), (int)(cy2 - cy1),
                                     source_x + (int)(cx1 - x1), source_y + (int)(cy1 - y1), img, wm);
        wm->screen.screen_changed++;
    }
}

void wm_window_draw_image(wm_window* win, int x, int y, wm_image* img, window_manager* wm) {
    if (!img) return;
    wm_window_draw_image_part(win, x, y, img->xsize, img->ysize, 0, 0, img, wm);
}

void wm_draw_image_scaled(int x, int y, const wm_scaled_image* part, window_manager* wm) {
    if (!wm || !part || !part->img) return;
    // The source sizes are tested as signed numbers, so values with the top bit set are refused as
    // well; the destination sizes are divisors below.
    if ((int32_t)part->src_xsize <= 0 || (int32_t)part->src_ysize <= 0 || part->dest_xsize <= 0 ||
        part->dest_ysize <= 0)
        return;
    if (!can_draw(wm)) return;
    wm_image* img = part->img;
    wm_window* win = wm->draw.cur_window;
    // Written into the image itself, so the opacity stays there after the call.
    img->opacity = wm->draw.cur_opacity;
    int64_t x1 = (int64_t)x + win->screen_x, y1 = (int64_t)y + win->screen_y;
    int64_t x2 = x1 + part->dest_xsize, y2 = y1 + part->dest_ysize;
    if (!soft(wm)) {
        // Source positions and sizes are in 1/2048 of a pixel; here they become pixels.
        float tx = (float)part->src_x / 2048.0f, ty = (float)part->src_y / 2048.0f;
        float tw = (float)part->src_xsize / 2048.0f, th = (float)part->src_ysize / 2048.0f;
        float kx = tw / (float)part->dest_xsize, ky = th / (float)part->dest_ysize;
        const wm_region* reg = win->reg;
        for (int i = 0; i < reg->count; i++) {
            const wm_rect& r = reg->rects[i];
            int64_t cx1 = x1 > r.x1 ? x1 : r.x1, cy1 = y1 > r.y1 ? y1 : r.y1;
            int64_t cx2 = x2 < r.x2 ? x2 : r.x2, cy2 = y2 < r.y2 ? y2 : r.y2;
            if (cx2 - cx1 <= 0 || cy2 - cy1 <= 0) continue;
            // What a rectangle cuts off the destination is cut off the source in proportion. A 100
            // pixel source drawn 200 wide has kx 0.5, so losing 20 columns on the left starts at
            // source pixel 10 and leaves 90.
            float ctx = tx + (float)(cx1 - x1) * kx, cty = ty + (float)(cy1 - y1) * ky;
            float ctw = tw - (float)((cx1 - x1) + (x2 - cx2)) * kx,
                  cth = th - (float)((cy1 - y1) + (y2 - cy2)) * ky;
            wm_gl_draw_textured_quad((int)cx1, (int)cy1, (int)(cx2 - cx1), (int)(cy2 - cy1), img, wm, ctx,
                                     cty, ctw, cth);
            wm->screen.screen_changed++;
        }
        return;
    }
    int l, t, r, b;
    if (!clip_box(wm, &l, &t, &r, &b) || !img->data) return;
    // Source distance per screen pixel in 1/2048: 100 pixels are 204,800, which over 200 columns
    // is 1024, half a pixel.
    int64_t stepx = (int64_t)part->src_xsize / part->dest_xsize,
            stepy = (int64_t)part->src_ysize / part->dest_ysize;
    int64_t sx0 = part->src_x, sy0 = part->src_y;
    if (x1 < l) {
        sx0 += (l - x1) * stepx;
        x1 = l;
    }
    if (y1 < t) {
        sy0 += (t - y1) * stepy;
        y1 = t;
    }
    if (x2 > r) x2 = r;
    if (y2 > b) y2 = b;
    if (x2 - x1 <= 0 || y2 - y1 <= 0) return;
    if (!(img->flags & (WM_IMAGE_RGBA | WM_IMAGE_ALPHA_MASK))) return;
    wm->screen.screen_changed++;
    // The image's fields in locals: stores through p could alias them.
    const int op = wm->draw.cur_opacity;
    const int64_t ixs = img->xsize, iys = img->ysize;
    // One byte per pixel means a mask: the bytes are alphas and the colour comes from img->color.
    const bool mask = img->pixel_size == 1, wrap = img->flags & 0x100;
    const wm_color icolor = img->color;
    const void* const data = img->data;
    const int n = (int)(x2 - x1);
    // Source columns grow with j (the step is not negative), so the columns
    // inside the image are one run [j0, j1); the pixels before it, with a
    // negative start, and after it are left alone. Source x is
    // (sx0 + j x step) / 2048 rounded towards zero.
    auto col_in = [&](int j) {
        int64_t acc = sx0 + j * stepx;
        // The shift rounds down and the division towards zero: -1000 gives -1 by shifting but 0 by
        // dividing, so the two signs are handled apart.
        int64_t sx = acc >= 0 ? acc >> 11 : acc / 2048;
        return sx >= 0 && sx < ixs;
    };
    int j0 = 0, j1 = n;
    while (j0 < n && !col_in(j0)) j0++;
    while (j1 > j0 && !col_in(j1 - 1)) j1--;
    // Columns with -2048 < acc < 0 sample column 0; from jz on acc >= 0.
    int jz = j0;
    while (jz < j1 && sx0 + jz * stepx < 0) jz++;
    for (int64_t yy = y1; yy < y2; yy++) {
        int64_t sy = (sy0 + (yy - y1) * stepy) / 2048;
        // This acts as a modulo only when the height is a power of two: with 64 rows, row 70
        // becomes 6.
        if (wrap) sy &= iys - 1;
        if (sy < 0 || sy >= iys) continue;
        wm_color* const row = buf_px(wm, (int)x1, (int)yy);
        if (mask) {
            const uint8_t* src = (const uint8_t*)data + sy * ixs;
            for (int j = j0; j < j1; j++) {
                const int64_t acc = sx0 + j * stepx;
                // Left of jz the position is negative and the shift would give column -1, so
                // column 0 is named directly.
                const int a = src[j < jz ? 0 : acc >> 11];
                wm_color* p = row + j;
                if (op == 255) {
                    if (a == 0) continue;
                    *p = a == 255 ? icolor : blend_px(*p, icolor, a);
                } else {
                    int a2 = a * op;
                    // A product below 256 would be an alpha of 0. Otherwise alpha 100 at opacity
                    // 128 becomes 12,800 / 256 = 50.
                    if (a2 < 256) continue;
                    *p = blend_px(*p, icolor, a2 / 256);
                }
            }
        } else {
            const wm_color* src = (const wm_color*)data + sy * ixs;
            for (int j = j0; j < jz; j++) row[j] = op == 255 ? src[0] : blend_px(row[j], src[0], op);
            int64_t acc = sx0 + jz * stepx;
            if (op == 255) {
                int j = jz;
#ifdef __SSE2__
                // Four samples gathered into one store.
                for (; j + 4 <= j1; j += 4, acc += 4 * stepx) {
                    const __m128i v =
                        _mm_setr_epi32((int)src[acc >> 11], (int)src[(acc + stepx) >> 11],
                                       (int)src[(acc + 2 * stepx) >> 11], (int)src[(acc + 3 * stepx) >> 11]);
                    _mm_storeu_si128((__m128i*)(row + j), v);
                }
#endif
                for (; j < j1; j++, acc += stepx) row[j] = src[acc >> 11];
            } else {
                for (int j = jz; j < j1; j++, acc += stepx) row[j] = blend_px(row[j], src[acc >> 11], op);
            }
        }
    }
}

// ---------------------------------------------------------------- software framebuffer slots

static inline bool fb_ready(window_manager* wm) {
    // The framebuffer functions below write only while the screen is locked.
    return wm && wm->video.fb && wm->screen.screen_is_locked == 1;
}

// Screen coordinates come clipped by the caller; the bounds test only keeps
// a wrong caller from writing outside the screen.
static inline void fb_set(window_manager* wm, int x, int y, wm_color c) {
    if (x < 0 || y < 0 || x >= wm->video.fb_xsize || y >= wm->video.fb_ysize) return;
    // The offset and both pitches count pixels, not bytes. Columns need not be next to each other
    // in memory, which is why the loops below test for an fb_xpitch of 1.
    wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch] = c;
}

void fb_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm) {
    if (!fb_ready(wm)) return;
    // Both ends are set first, so they are present however the stepping rounds; a line of one
    // point is finished here.
    fb_set(wm, x1, y1, color);
    fb_set(wm, x2, y2, color);
    int dx = x2 - x1, dy = y2 - y1;
    int adx = iabs(dx), ady = iabs(dy);
    // Pixel counts along each axis, 0 where the line does not move. With dx 9 and dy 4 they are 10
    // and 5, so y moves 0.5 a pixel and reaches 4 at the last one.
    int a = dx ? adx + 1 : 0, b = dy ? ady + 1 : 0;
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    if (b < a) {
        int64_t step = ((int64_t)b << WM_FP) / a, acc = 0;
        int y = y1;
        for (int i = 0; i < a; i++) {
            fb_set(wm, x1 + i * sx, y, color);
            int64_t old = acc >> WM_FP;
            acc += step;
            if ((acc >> WM_FP) != old) y += sy;
        }
    } else if (dx != 0 || dy != 0) {
        // The row count is at least 1, so the division also holds for a vertical line, where a is
        // 0 and x stays put.
        int n = ady + 1;
        int64_t step = ((int64_t)a << WM_FP) / n, acc = 0;
        int x = x1;
        for (int i = 0; i < n; i++) {
            fb_set(wm, x, y1 + i * sy, color);
            int64_t old = acc >> WM_FP;
            acc += step;
            if ((acc >> WM_FP) != old) x += sx;
        }
    }
}

void fb_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm) {
    if (!fb_ready(wm)) return;
    // What hangs over the left or top is taken off the size before the start moves to 0. A size
    // that ends up negative makes the loops below do nothing.
    if (x < 0) {
        xsize += x;
        x = 0;
    }
    if (y < 0) {
        ysize += y;
        y = 0;
    }
    if (x + xsize > wm->video.fb_xsize) xsize = wm->video.fb_xsize - x;
    if (y + ysize > wm->video.fb_ysize) ysize = wm->video.fb_ysize - y;
    for (int j = 0; j < ysize; j++) {
        wm_color* p =
            wm->video.fb + wm->video.fb_offset + (y + j) * wm->video.fb_ypitch + x * wm->video.fb_xpitch;
        if (wm->video.fb_xpitch == 1) {
            fill_px(p, xsize, color);
        } else {
            for (int i = 0; i < xsize; i++, p += wm->video.fb_xpitch) *p = color;
        }
    }
}

void fb_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                   window_manager* wm) {
    // Only 32-bit images are drawn. The pixels are copied as they are, without the image's colour
    // or opacity.
    if (!fb_ready(wm) || !img || !img->data || img->pixel_size != 4) return;
    // Cut to the screen and to the image once, then copy whole runs.
    if (x < 0) {
        xsize += x;
        source_x -= x;
        x = 0;
    }
    if (y < 0) {
        ysize += y;
        source_y -= y;
        y = 0;
    }
    // The reverse case: a source start before the image moves the destination right instead.
    if (source_x < 0) {
        xsize += source_x;
        x -= source_x;
        source_x = 0;
    }
    if (source_y < 0) {
        ysize += source_y;
        y -= source_y;
        source_y = 0;
    }
    // The smallest of the wanted size, the room on the screen and the pixels left in the image; it
    // may be negative, which the next test catches.
    xsize = imin(xsize, imin(wm->video.fb_xsize - x, img->xsize - source_x));
    ysize = imin(ysize, imin(wm->video.fb_ysize - y, img->ysize - source_y));
    if (xsize <= 0 || ysize <= 0) return;
    const wm_color* src = (const wm_color*)img->data;
    for (int j = 0; j < ysize; j++) {
        const wm_color* s = src + (size_t)(source_y + j) * img->xsize + source_x;
        wm_color* p =
            wm->video.fb + wm->video.fb_offset + (y + j) * wm->video.fb_ypitch + x * wm->video.fb_xpitch;
        if (wm->video.fb_xpitch == 1) {
            // Pixels next to each other allow a whole-row copy; otherwise each one is placed
            // fb_xpitch further on.
            copy_px(p, s, xsize);
        } else {
            for (int i = 0; i < xsize; i++, p += wm->video.fb_xpitch) *p = s[i];
        }
    }
}
