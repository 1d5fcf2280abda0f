// Image effect built-ins: noise, spreading, box blurs and colour wash on a
// rectangle of the screen, the four-corner gradient, and the RGB and YCbCr
// channel split and join of pixel containers. Integer fixed point with
// 8-bit weights throughout.
#include <cstring>

#include "base/smem.h"
#include "base/srand.h"
#include "script/builtins/tur_bi.h"
#include "script/builtins/tur_draw.h"

namespace {

// Blend with a weight 0 to 256 (256 gives the new colour with top byte 0).
inline uint32_t mixw(uint32_t old, uint32_t c, uint32_t a) {
    // Red and blue are blended together in one word, as a lane never exceeds 255 * 256 = 65280 and
    // so cannot carry into its neighbour. The weight must not pass 256, or this subtraction wraps.
    uint32_t u = 256 - a;
    return ((((old & 0xFF00FF) * u + (c & 0xFF00FF) * a) >> 8) & 0xFF00FF) |
           ((((old & 0xFF00) * u + (c & 0xFF00) * a) >> 8) & 0xFF00);
}

struct rect {
    // When get_rect returns true these bounds are non-empty and inside the target, so the drawing
    // loops index pixels without further checks.
    int64_t x0, y0, x1, y1;  // clipped, exclusive ends
    int64_t xs, ys;          // steps
};

// Rectangle parameters from index k on (x, y, width, height, x step, y step).
bool get_rect(const tur_vm_cell* a, int32_t n, int k, const tur_vm_target& t, rect* r,
              int64_t* full_w = nullptr, int64_t* full_h = nullptr, int64_t* rx = nullptr,
              int64_t* ry = nullptr) {
    int64_t W = t.xsize, H = t.ysize;
    // A missing size means the whole target, and a missing position centres the rectangle.
    // Positions count from the middle of the target: with W = 320 and no arguments, x is -160,
    // then -160 + 160 = 0.
    int64_t w = n > k + 2 ? bi_int(a[k + 2]) : W, h = n > k + 3 ? bi_int(a[k + 3]) : H;
    int64_t x = n > k ? bi_int(a[k]) : -(w / 2), y = n > k + 1 ? bi_int(a[k + 1]) : -(h / 2);
    if (n <= k) x = -(w / 2);
    if (n <= k + 1) y = -(h / 2);
    x += W / 2;
    y += H / 2;
    // Position and size before clipping. The four pointers are filled together on the test of the
    // first, so a caller passes all of them or none.
    if (full_w) *full_w = w, *full_h = h, *rx = x, *ry = y;
    r->xs = n > k + 4 ? bi_int(a[k + 4]) : 1;
    r->ys = n > k + 5 ? bi_int(a[k + 5]) : 1;
    // A step below 1 would keep the drawing loops from advancing.
    if (r->xs < 1) r->xs = 1;
    if (r->ys < 1) r->ys = 1;
    // Rejecting sizes below 1 also lets bi_color_gradient divide by the full width and height.
    if (w < 1 || h < 1) return false;
    r->x0 = std::max<int64_t>(x, 0), r->y0 = std::max<int64_t>(y, 0);
    r->x1 = std::min<int64_t>(x + w, W), r->y1 = std::min<int64_t>(y + h, H);
    return r->x0 < r->x1 && r->y0 < r->y1;
}

// Whether effects can draw on the target.
bool effect_screen(tur_vm* vm, const tur_vm_target& t) {
    return t.pixels && t.screen != GL_SCREEN && vm->transparency != 0 && t.xsize > 0 && t.ysize > 0;
}

// A large rectangle is worked on inside a hold on the screen's record.
void hold_large(tur_bi_long_work& working, const rect& r, const tur_vm_target& t, tur_vm* vm) {
    // The hold lives in the caller's variable, so it lasts beyond this call and through the
    // caller's drawing loops. The area is multiplied in 64 bits to avoid overflow.
    if ((uint64_t)(r.x1 - r.x0) * (uint64_t)(r.y1 - r.y0) >= TUR_BI_LONG_WORK) working.emplace(vm, t.c);
}

inline uint32_t rnd() {
    return (uint32_t)srand_next();
}

// Box blur of one line of L pixels at p with the given stride.
void blur_line(uint32_t* p, int64_t L, int64_t stride, int64_t s, int64_t R, uint32_t T, int32_t** ring) {
    // Each ring holds running sums of one channel, so a window total is the difference of two
    // entries, whatever the radius. The rings have 512 slots, so D must stay at or below 511 or
    // the older entry would already be overwritten.
    int64_t D = 2 * R + 1;
    int64_t pos = 0;
    auto add = [&](uint32_t c) {
        int64_t prev = pos & 511;
        pos++;
        int64_t cur = pos & 511;
        ring[0][cur] = ring[0][prev] + (int32_t)(c & 255);
        ring[1][cur] = ring[1][prev] + (int32_t)((c >> 8) & 255);
        ring[2][cur] = ring[2][prev] + (int32_t)((c >> 16) & 255);
    };
    ring[0][0] = ring[1][0] = ring[2][0] = 0;
    // Preload 2R samples: R copies of the first pixel for the part before the line, then the first
    // R pixels, with the last one repeated if the line is shorter than R. The first pass of the
    // main loop adds the sample that completes D.
    for (int64_t i = 0; i < R; i++) add(p[0]);
    int64_t m = std::min(R, L);
    for (int64_t i = 0; i < m; i++) add(p[i * stride]);
    for (int64_t i = L; i < R; i++) add(p[(L - 1) * stride]);
    for (int64_t i = 0; i < L; i += s) {
        // The sample is read R pixels ahead, before that pixel is rewritten, so the sums hold
        // unblurred colours although the line is changed in place. Past the end the last pixel
        // repeats.
        add(p[std::min(i + R, L - 1) * stride]);
        int64_t now = pos & 511, old = (pos - D) & 511;
        uint32_t r = (uint32_t)((ring[0][now] - ring[0][old]) / D);
        uint32_t g = (uint32_t)((ring[1][now] - ring[1][old]) / D);
        uint32_t b = (uint32_t)((ring[2][now] - ring[2][old]) / D);
        uint32_t v = r | (g << 8) | (b << 16);
        uint32_t& d = p[i * stride];
        d = mixw(d, v, T);
    }
}

int bi_effector(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 2) return 0;
    tur_vm_target target(vm);
    if (!effect_screen(vm, target)) return 0;
    int32_t type = bi_int(a[0]);
    int32_t P = bi_int(a[1]);
    uint32_t color = n > 2 ? (a[2].type == TUR_CELL_FLOAT ? bi_handle(a[2]) : (uint32_t)a[2].i) : 0xFFFFFF;
    rect r;
    if (!get_rect(a, n, 3, target, &r)) return 0;
    uint32_t T = vm->transparency;
    // Strength scaled by the screen's opacity; 65280 (255 * 256) or more counts as full strength
    // in the colour wash.
    int64_t C = (int64_t)T * P;
    tur_bi_long_work working;
    hold_large(working, r, target, vm);
    uint32_t S = (uint32_t)P / 2 + 1;
    uint32_t* px = (uint32_t*)target.pixels;
    int64_t W = target.xsize, H = target.ysize;
    // Random distance from 0 to S - 1, which is P / 2. For P = 10, S is 6 and the result runs from
    // 0 to 5.
    auto dist = [&]() { return (int64_t)(((uint64_t)(rnd() & 0xFFF) * S) / 4096); };
    // Full opacity copies the source outright, since mixw with weight 255 would still keep 1/256
    // of the old colour.
    auto put = [&](uint32_t& d, uint32_t src) { d = T == 255 ? src : mixw(d, src, T); };
    switch (type) {
        case 0:
            if (C < 256) return 0;
            for (int64_t y = r.y0; y < r.y1; y += r.ys)
                for (int64_t x = r.x0; x < r.x1; x += r.xs) {
                    // The random byte gives each pixel its own weight in the upper bits of v. With
                    // T = 255 and P = 128, C >> 8 is 127: a byte of 2 gives 254 and the pixel is
                    // skipped, a byte of 255 gives 32385 and weight 126.
                    int64_t v = (C >> 8) * (int64_t)(rnd() & 0xFF);
                    uint32_t& d = px[y * W + x];
                    if (v <= 255) continue;
                    d = v > 65279 ? color : mixw(d, color, (uint32_t)(v >> 8));
                }
            break;
        case 1:
        case 2:
            if (P < 2) return 0;
            for (int64_t y = r.y0; y < r.y1; y += r.ys) {
                uint32_t* row = px + y * W;
                if (type == 1) {
                    // Sources lie at or to the right of x, so scanning rightwards reads pixels not
                    // yet changed. The limit is the screen edge, not the rectangle, so colours
                    // from outside the rectangle can be pulled in.
                    for (int64_t x = r.x0; x < r.x1; x += r.xs) put(row[x], row[std::min(x + dist(), W - 1)]);
                } else {
                    // The mirrored case scans leftwards to keep its sources unchanged. It starts
                    // at the last column the step reaches, so both directions visit the same
                    // columns: x0 = 0, x1 = 10, step 4 gives 8.
                    int64_t last = r.x0 + ((r.x1 - 1 - r.x0) / r.xs) * r.xs;
                    for (int64_t x = last; x >= r.x0; x -= r.xs)
                        put(row[x], row[std::max<int64_t>(x - dist(), 0)]);
                }
            }
            break;
        case 3:
        case 4:
            if (P < 2) return 0;
            for (int64_t x = r.x0; x < r.x1; x += r.xs) {
                if (type == 3) {
                    // As with rows, the scan runs towards the source side: downwards here, upwards
                    // for type 4, so no pixel is spread twice.
                    for (int64_t y = r.y0; y < r.y1; y += r.ys)
                        put(px[y * W + x], px[std::min(y + dist(), H - 1) * W + x]);
                } else {
                    int64_t last = r.y0 + ((r.y1 - 1 - r.y0) / r.ys) * r.ys;
                    for (int64_t y = last; y >= r.y0; y -= r.ys)
                        put(px[y * W + x], px[std::max<int64_t>(y - dist(), 0) * W + x]);
                }
            }
            break;
        case 5:
        case 6: {
            if (P < 2) return 0;
            // The cap of 255 makes the widest window 511 samples, which is what the 512-slot rings
            // allow.
            int64_t R = std::min(P / 2, 255);
            for (int i = 0; i < 3; i++) {
                // The rings are allocated on first use and stay in the vm for later calls. If one
                // cannot be had, the effect ends before any pixel is touched.
                if (!vm->effect_buf[i]) vm->effect_buf[i] = smem_alloc(512 * sizeof(int32_t));
                if (!vm->effect_buf[i]) return 0;
            }
            int32_t* ring[3] = {(int32_t*)vm->effect_buf[0], (int32_t*)vm->effect_buf[1],
                                (int32_t*)vm->effect_buf[2]};
            if (type == 5) {
                // Each line starts and ends at the rectangle, so the blur repeats the rectangle's
                // edge pixels and takes nothing from outside it.
                for (int64_t y = r.y0; y < r.y1; y += r.ys)
                    blur_line(px + y * W + r.x0, r.x1 - r.x0, 1, r.xs, R, T, ring);
            } else {
                // Columns use the same routine with a stride of one screen row, and the x and y
                // steps swap roles.
                for (int64_t x = r.x0; x < r.x1; x += r.xs)
                    blur_line(px + r.y0 * W + x, r.y1 - r.y0, W, r.ys, R, T, ring);
            }
            break;
        }
        case 7:
            if (C < 256) return 0;
            for (int64_t y = r.y0; y < r.y1; y += r.ys)
                for (int64_t x = r.x0; x < r.x1; x += r.xs) {
                    uint32_t& d = px[y * W + x];
                    // The weight is the same for every pixel here: T = 255 and P = 128 give 32640
                    // / 256 = 127, about half.
                    d = C >= 65280 ? color : mixw(d, color, (uint32_t)(C / 256));
                }
            break;
    }
    return 0;
}

inline uint32_t lerp_col(uint32_t p, uint32_t q, int64_t f) {
    // f is a 16-bit fraction of which the top 8 bits become the weight. Below 256 that weight
    // would be 0, and above 65279 the end colour is returned unmixed; this also covers values
    // outside the range.
    if (f < 256) return p;
    if (f > 65279) return q;
    return mixw(p, q, (uint32_t)(f >> 8));
}
inline int64_t lerp_op(int64_t p, int64_t q, int64_t f) {
    if (f < 256) return p;
    if (f > 65279) return q;
    int64_t w = f >> 8;
    return (p * (256 - w) + q * w) >> 8;
}

int bi_color_gradient(TUR_BI_PARAMS) {
    BI_ARGS();
    if (n < 8) return 0;
    tur_vm_target target(vm);
    if (!effect_screen(vm, target)) return 0;
    uint32_t T = vm->transparency;
    // Corner order is top left, top right, bottom left, bottom right, with colour and opacity
    // alternating in the first eight arguments.
    uint32_t c[4];
    int64_t o[4];
    for (int i = 0; i < 4; i++) {
        c[i] = a[2 * i].type == TUR_CELL_FLOAT ? bi_handle(a[2 * i]) : (uint32_t)a[2 * i].i;
        int64_t v = bi_int(a[2 * i + 1]);
        // Screen opacity scales each corner before clamping: 200 at T = 128 becomes 25600 / 255 =
        // 100.
        if (T != 255) v = v * T / 255;
        o[i] = v < 0 ? 0 : (v > 255 ? 255 : v);
    }
    if (!o[0] && !o[1] && !o[2] && !o[3]) return 0;
    rect r;
    int64_t fw, fh, rx, ry;
    if (!get_rect(a, n, 8, target, &r, &fw, &fh, &rx, &ry)) return 0;
    bool opaque = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
    tur_bi_long_work working;
    hold_large(working, r, target, vm);
    // Fractions advance from the unclipped origin and size, so a rectangle partly off screen keeps
    // its gradient in place. For a width of 100 the step is 655, and the last column reaches 99 *
    // 655 = 64845, weight 253.
    int64_t vstep = 65536 / fh, ustep = 65536 / fw;
    uint32_t* px = (uint32_t*)target.pixels;
    int64_t W = target.xsize;
    for (int64_t y = r.y0; y < r.y1; y += r.ys) {
        int64_t v = (y - ry) * vstep;
        // Blend down the left and right edges once per row; the inner loop then only blends across
        // between them.
        uint32_t lc = lerp_col(c[0], c[2], v), rc = lerp_col(c[1], c[3], v);
        int64_t lo = lerp_op(o[0], o[2], v), ro = lerp_op(o[1], o[3], v);
        for (int64_t x = r.x0; x < r.x1; x += r.xs) {
            int64_t u = (x - rx) * ustep;
            uint32_t col = lerp_col(lc, rc, u);
            uint32_t& d = px[y * W + x];
            if (opaque) {
                d = col;
                continue;
            }
            int64_t op = lerp_op(lo, ro, u);
            if (op < 1) continue;
            d = op >= 255 ? col : mixw(d, col, (uint32_t)op);
        }
    }
    return 0;
}

inline int32_t clamp255(int64_t v) {
    return v < 0 ? 0 : (v > 255 ? 255 : (int32_t)v);
}
inline float clampf(double v) {
    return v < 0 ? 0.0f : (v > 1 ? 1.0f : (float)v);
}

int bi_split(TUR_BI_PARAMS) {
    BI_ARGS();
    const char* name = num == 113 ? "split_rgb" : "split_ycbcr";
    bool ycc = num == 114;
    if (n < 3) return 0;
    int32_t dir = bi_int(a[0]);
    tur_container* img = tur_vm_get_container(bi_int(a[1]), vm);
    if (!img || !img->data) {
        bi_set_int(res, -1);
        return 0;
    }
    // Pixels are accessed as uint32_t further down, so the element size is what gets tested.
    if (g_tur_type_size[img->type] != 4) {
        tur_vm_logf(vm, "%s: image container must be of PIXEL type\n", name);
        bi_set_int(res, -1);
        return 0;
    }
    tur_container* ch[3] = {};
    int type = -1, given = 0;
    for (int i = 0; i < 3; i++) {
        if (2 + i >= n) break;
        ch[i] = tur_vm_get_container(bi_int(a[2 + i]), vm);
        // A container without data counts as not selected. Splitting then skips that channel, and
        // joining reads it as 0.
        if (ch[i] && !ch[i]->data) ch[i] = nullptr;
        if (!ch[i]) continue;
        // One type must serve all channels, because get and set choose their pointer cast from the
        // single variable type.
        if (given && ch[i]->type != type) {
            tur_vm_logf(vm, "%s: all channels must have the same type\n", name);
            bi_set_int(res, -1);
            return 0;
        }
        type = ch[i]->type;
        given++;
    }
    if (!given) {
        tur_vm_logf(vm, "%s: can't split the image (no channels selected)\n", name);
        bi_set_int(res, -1);
        return 0;
    }
    int64_t po = n > 5 ? bi_int(a[5]) : 0, co = n > 6 ? bi_int(a[6]) : 0;
    int64_t total = (int64_t)img->size;
    if (po < 0 || po >= total || co < 0) {
        bi_set_int(res, -1);
        return 0;
    }
    int64_t count = n > 7 ? bi_int(a[7]) : total;
    // A negative or too large count means up to the end of the image. The shortest selected
    // channel then limits it: 100 pixels from offset 10 leave 90, and a channel of 50 elements
    // cuts that to 50. A count of 0 still reports success.
    if (count < 0 || count > total - po) count = total - po;
    for (auto* c : ch)
        if (c) count = std::min<int64_t>(count, (int64_t)c->size > co ? (int64_t)c->size - co : 0);
    // With other types refused here, the default branches of get and set can only mean 32-bit
    // float.
    if (type != TUR_INT8 && type != TUR_INT16 && type != TUR_INT32 && type != TUR_FLOAT32) {
        bi_set_int(res, -1);
        return 0;
    }
    uint32_t* px = (uint32_t*)img->data + po;
    auto get = [&](int k, int64_t i) -> double {
        tur_container* c = ch[k];
        if (!c) return 0;
        switch (type) {
            case TUR_INT8:
                // Bytes are read unsigned though written through int8_t, so a stored 200 comes
                // back as 200 and not -56. A double holds every 32-bit integer exactly.
                return ((uint8_t*)c->data)[co + i];
            case TUR_INT16:
                return ((int16_t*)c->data)[co + i];
            case TUR_INT32:
                return ((int32_t*)c->data)[co + i];
            default:
                return ((float*)c->data)[co + i];
        }
    };
    auto set = [&](int k, int64_t i, double v) {
        tur_container* c = ch[k];
        if (!c) return;
        switch (type) {
            case TUR_INT8:
                ((int8_t*)c->data)[co + i] = (int8_t)(int32_t)v;
                break;
            case TUR_INT16:
                ((int16_t*)c->data)[co + i] = (int16_t)(int32_t)v;
                break;
            case TUR_INT32:
                ((int32_t*)c->data)[co + i] = (int32_t)v;
                break;
            default:
                ((float*)c->data)[co + i] = (float)v;
                break;
        }
    };
    bool fl = type == TUR_FLOAT32;
    // Four containers: the image and the first two channels in one hold,
    // the third in another.
    tur_bi_long_work working, working3;
    if (count >= (int64_t)TUR_BI_LONG_WORK) {
        working.emplace(vm, img, ch[0], ch[1]);
        if (ch[2]) working3.emplace(vm, ch[2]);
    }
    for (int64_t i = 0; i < count; i++) {
        // Direction 0 splits the image into channels; any other value joins the channels into the
        // image.
        if (dir == 0) {
            uint32_t p = px[i];
            int32_t R = p & 255, G = (p >> 8) & 255, B = (p >> 16) & 255;
            if (!ycc) {
                if (fl) {
                    set(0, i, (float)R / 255), set(1, i, (float)G / 255), set(2, i, (float)B / 255);
                } else {
                    set(0, i, R), set(1, i, G), set(2, i, B);
                }
            } else if (fl) {
                // Float channels use a 0 to 1 scale, and the two colour differences are centred on
                // 0, without the 128 offset of the integer form.
                float r = (float)R / 255, g = (float)G / 255, b = (float)B / 255;
                set(0, i, 0.299f * r + 0.587f * g + 0.114f * b);
                set(1, i, -0.168736f * r - 0.331264f * g + 0.5f * b);
                set(2, i, 0.5f * r - 0.418688f * g - 0.081312f * b);
            } else {
                // The weights add up to 65536, so white gives exactly 255; adding 32768 rounds to
                // nearest.
                int32_t Y = (19595 * R + 38470 * G + 7471 * B + 32768) >> 16;
                // These weights sum to 0, so any grey gives 128. Pure blue gives 128 + 128 = 256,
                // hence the cap at 255 when storing; the lowest result is 1, so no lower limit is
                // needed. Cr behaves the same way with pure red.
                int32_t Cb = ((32768 * B - 11059 * R - 21709 * G + 32768) >> 16) + 128;
                int32_t Cr = ((32768 * R - 27439 * G - 5329 * B + 32768) >> 16) + 128;
                set(0, i, Y), set(1, i, std::min(Cb, 255)), set(2, i, std::min(Cr, 255));
            }
        } else {
            uint32_t R, G, B;
            if (!ycc) {
                if (fl) {
                    // The fraction is cut off, not rounded: 0.5 * 255 = 127.5 becomes 127.
                    R = (uint32_t)clamp255((int64_t)(float)(get(0, i) * 255)),
                    G = (uint32_t)clamp255((int64_t)(float)(get(1, i) * 255)),
                    B = (uint32_t)clamp255((int64_t)(float)(get(2, i) * 255));
                } else {
                    R = (uint32_t)clamp255((int64_t)get(0, i)), G = (uint32_t)clamp255((int64_t)get(1, i)),
                    B = (uint32_t)clamp255((int64_t)get(2, i));
                }
            } else if (fl) {
                double Y = get(0, i), Cb = get(1, i), Cr = get(2, i);
                // Channel values may describe a colour outside the RGB range, so each result is
                // limited to 0 to 1 before scaling.
                R = (uint32_t)(clampf(Y + 1.402 * Cr) * 255);
                G = (uint32_t)(clampf(Y - 0.34414 * Cb - 0.71414 * Cr) * 255);
                B = (uint32_t)(clampf(Y + 1.772 * Cb) * 255);
            } else {
                int64_t Y = (int64_t)get(0, i), Cb = (int64_t)get(1, i) - 128, Cr = (int64_t)get(2, i) - 128;
                // Factors are in 1/512 units, so 717 stands for about 1.4. The round trip is not
                // exact: pure red splits into 76, 85, 255 and joins as red 76 + 177 = 253, green
                // 76 + 15 - 90 = 1, blue 76 - 77 = -1, clamped to 0.
                R = (uint32_t)clamp255(Y + ((717 * Cr) >> 9));
                G = (uint32_t)clamp255(Y - ((176 * Cb) >> 9) - ((365 * Cr) >> 9));
                B = (uint32_t)clamp255(Y + ((907 * Cb) >> 9));
            }
            // The top byte of a joined pixel is always 0; its earlier content is lost.
            px[i] = R | (G << 8) | (B << 16);
        }
    }
    bi_set_int(res, 0);
    return 0;
}

}  // namespace

void tur_bi_register_effects(tur_builtin_fn* t) {
    t[111] = bi_effector;
    t[112] = bi_color_gradient;
    // Both slots share one function, which tells them apart by num, so these indices must match
    // the numbers tested in bi_split.
    t[113] = t[114] = bi_split;
}
