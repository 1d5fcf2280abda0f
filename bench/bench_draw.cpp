// Software-screen drawing against pixman doing the same work on a buffer of
// the same size: opaque and half-transparent filled rectangles, one-pixel
// lines, image copies and a 2x nearest-neighbour stretch.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "wm/wm.h"

namespace {

// Times the window manager's drawing on a software screen, and pixman doing matching work on
// buffers of the same size. The engine's side draws through one shared Screen, built on first use
// and kept locked, so a benchmark must put back the drawing state it changes; pixman's side makes
// fresh Peer buffers for each benchmark call. Both sides take their positions from rects() and
// lines(), whose fixed seeds give them the same shapes. Setup stays outside the timed loops, and
// the sizes registered at the end must agree between the two sides of a pair.
const int SW = 1024, SH = 768;

// The size asked for is ignored: the screen is SW x SH whatever wm_init passes, so it matches the
// peers' buffers.
int soft_start(const char*, int, int, window_manager* wm) {
    return wm_device_soft_screen_start(SW, SH, wm);
}
void soft_end(window_manager* wm) {
    wm_device_soft_screen_end(wm);
}
void soft_lock(wm_window*, window_manager* wm) {
    wm->screen.screen_lock_counter++;
    wm->screen.screen_is_locked = 1;
}
// Locks nest: after two locks and one unlock the counter is 1 and the screen still counts as
// locked. The test before the decrement keeps an extra unlock from taking the counter below zero.
void soft_unlock(wm_window*, window_manager* wm) {
    if (wm->screen.screen_lock_counter > 0) wm->screen.screen_lock_counter--;
    wm->screen.screen_is_locked = wm->screen.screen_lock_counter > 0;
}
void nothing(window_manager*) {}
void nothing_vsync(int, window_manager*) {}
// Filled by position, so the entries must stay in the order of wm_device_table's fields; the three
// fb_ functions do the drawing that the benchmarks measure.
const wm_device_table g_table = {nowin_device_event_handler,
                                 soft_start,
                                 soft_end,
                                 fb_draw_line,
                                 fb_draw_frect,
                                 fb_draw_image,
                                 soft_lock,
                                 soft_unlock,
                                 nothing_vsync,
                                 nothing,
                                 nothing};

// A window manager on a 1024 x 768 software screen with one full-screen
// window, locked for drawing for the whole run.
struct Screen {
    window_manager wm{};
    wm_window* win = nullptr;
    // The order matters: the global layers come up first, the device table is in place before
    // wm_init starts the screen, and the window is shown and its regions computed before it is
    // locked. Both locks stay held, so the timed loops draw without taking them.
    Screen() {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init(nullptr);
        slocale_global_init();
        sprofile_set_int_value("no_clog", 1, nullptr);
        wm_set_device_override(&g_table);
        wm_init("bench", SW, SH, 0, &wm);
        win = wm_window_new("w", 0, 0, SW, SH, 0, nullptr, wm_null_handler, &wm);
        wm_window_show(win);
        wm_regions_recalc(&wm);
        wm_screen_lock(win, &wm);
        wm_draw_lock(win);
    }
    // Undoes the constructor from its end: drawing lock, screen lock, window, manager, then the
    // global layers beneath them.
    ~Screen() {
        wm_draw_unlock(&wm);
        wm_screen_unlock(win, &wm);
        wm_window_remove(win, &wm);
        wm_deinit(&wm);
        wm_set_device_override(nullptr);
        slocale_global_deinit();
        slog_global_deinit();
        sfs_global_deinit();
        smem_global_deinit();
    }
};

Screen* g_screen = nullptr;
// Returns the same Screen after the first call, so the pixels and drawing settings left by one
// benchmark are still there for the next.
Screen& screen() {
    if (!g_screen) g_screen = new Screen();
    return *g_screen;
}

struct Peer {
    std::vector<uint32_t> bits;
    // Uses the memory of bits without copying it, with a stride of SW * 4 = 4096 bytes. bits is
    // declared first so that it exists before the image is made, and it must not be resized while
    // img is in use.
    pixman_image_t* img;
    Peer() : bits((size_t)SW * SH, 0) {
        img = pixman_image_create_bits(PIXMAN_a8r8g8b8, SW, SH, bits.data(), SW * 4);
    }
    ~Peer() { pixman_image_unref(img); }
};

struct Rect {
    int x, y, w, h;
};
// Places 64 squares wholly on the screen: the ranges are inclusive, so side 128 gives x from 0 to
// 896 and y from 0 to 640. side may not exceed SH, or the y range would be inverted. Seed 7
// repeats the same sequence on each call.
std::vector<Rect> rects(int side) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> px(0, SW - side), py(0, SH - side);
    std::vector<Rect> v;
    for (int i = 0; i < 64; i++) v.push_back({px(rng), py(rng), side, side});
    return v;
}

// ---------------------------------------------------------------- filled rectangles

void BM_Frect_Ours(benchmark::State& st) {
    Screen& s = screen();
    auto rs = rects((int)st.range(0));
    s.wm.draw.cur_opacity = (uint8_t)st.range(1);
    for (auto _ : st)
        for (const Rect& r : rs) wm_draw_frect(r.x, r.y, r.w, r.h, wm_get_color(200, 100, 50), &s.wm);
    // The Screen is shared, so full opacity is restored for the benchmarks that run after this
    // one.
    s.wm.draw.cur_opacity = 255;
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

void BM_Frect_Pixman(benchmark::State& st) {
    Peer p;
    auto rs = rects((int)st.range(0));
    int a = (int)st.range(1);
    std::vector<pixman_rectangle16_t> pr;
    for (const Rect& r : rs) pr.push_back({(int16_t)r.x, (int16_t)r.y, (uint16_t)r.w, (uint16_t)r.h});
    // pixman colours are premultiplied 16-bit channels.
    pixman_color_t c = {(uint16_t)(200 * 257 * a / 255), (uint16_t)(100 * 257 * a / 255),
                        (uint16_t)(50 * 257 * a / 255), (uint16_t)(a * 257)};
    // At a = 255 the fill simply overwrites; below that it must blend with the pixels already
    // there. For a = 128 the red channel above is 200 * 257 * 128 / 255 = 25800 and alpha is 128 *
    // 257 = 32896.
    pixman_op_t op = a == 255 ? PIXMAN_OP_SRC : PIXMAN_OP_OVER;
    // One rectangle per call, as the engine draws them: handed all at once,
    // pixman would first merge the overlapping ones into their union and
    // fill fewer pixels.
    for (auto _ : st)
        for (const pixman_rectangle16_t& r : pr) pixman_image_fill_rectangles(op, p.img, &c, 1, &r);
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

// ---------------------------------------------------------------- lines

struct Line {
    int x1, y1, x2, y2;
};
std::vector<Line> lines() {
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> px(0, SW - 1), py(0, SH - 1);
    std::vector<Line> v;
    for (int i = 0; i < 64; i++) v.push_back({px(rng), py(rng), px(rng), py(rng)});
    return v;
}

void BM_Line_Ours(benchmark::State& st) {
    Screen& s = screen();
    auto ls = lines();
    for (auto _ : st)
        for (const Line& l : ls) wm_draw_line(l.x1, l.y1, l.x2, l.y2, wm_get_color(255, 255, 255), &s.wm);
    st.SetItemsProcessed(st.iterations() * (int64_t)ls.size());
}

// pixman draws no lines: the closest work is a one-pixel-wide quadrilateral
// along the line as two triangles (antialiased into a mask, then composited).
void BM_Line_Pixman(benchmark::State& st) {
    Peer p;
    auto ls = lines();
    pixman_color_t white = {0xffff, 0xffff, 0xffff, 0xffff};
    pixman_image_t* src = pixman_image_create_solid_fill(&white);
    std::vector<pixman_triangle_t> tris;
    for (const Line& l : ls) {
        double dx = l.x2 - l.x1, dy = l.y2 - l.y1;
        double len = std::sqrt(dx * dx + dy * dy);
        // Equal endpoints would divide by zero; with len 1 both offsets become 0 and the two
        // triangles have no area.
        if (len == 0) len = 1;
        // (nx, ny) is perpendicular to the line. From (10, 20) to (30, 20) it is (0, 0.5), so with
        // the half-pixel shift in pt the corners span x 10.5 to 30.5 and y 20 to 21, which is
        // pixel row 20.
        double nx = -dy / len * 0.5, ny = dx / len * 0.5;  // half a pixel across
        auto pt = [](double x, double y) {
            return pixman_point_fixed_t{pixman_double_to_fixed(x + 0.5), pixman_double_to_fixed(y + 0.5)};
        };
        // a and b lie on one side of the line, c and d on the other. Taken in order they go round
        // the outline, so the triangles abc and acd meet along the diagonal ac and together fill
        // the shape.
        pixman_point_fixed_t a = pt(l.x1 + nx, l.y1 + ny), b = pt(l.x2 + nx, l.y2 + ny);
        pixman_point_fixed_t c = pt(l.x2 - nx, l.y2 - ny), d = pt(l.x1 - nx, l.y1 - ny);
        tris.push_back({a, b, c});
        tris.push_back({a, c, d});
    }
    for (auto _ : st)
        pixman_composite_triangles(PIXMAN_OP_OVER, src, p.img, PIXMAN_a8, 0, 0, 0, 0, (int)tris.size(),
                                   tris.data());
    pixman_image_unref(src);
    // Counts lines, not triangles: 64 per iteration, although 128 triangles are composited.
    st.SetItemsProcessed(st.iterations() * (int64_t)ls.size());
}

// ---------------------------------------------------------------- images

void BM_Blit_Ours(benchmark::State& st) {
    Screen& s = screen();
    int side = (int)st.range(0);
    std::vector<uint32_t> pix((size_t)side * side, 0x336699);
    wm_image* img = wm_image_new(side, side, pix.data(), side, side, WM_IMAGE_RGBA, &s.wm);
    auto rs = rects(side);
    for (auto _ : st)
        for (const Rect& r : rs) wm_window_draw_image(s.win, r.x, r.y, img, &s.wm);
    wm_image_remove(img);
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

void BM_Blit_Pixman(benchmark::State& st) {
    Peer p;
    int side = (int)st.range(0);
    std::vector<uint32_t> pix((size_t)side * side, 0xff336699);
    // The source image reads pix in place, so pix has to outlive it; the unref below comes before
    // pix goes out of scope.
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, side, side, pix.data(), side * 4);
    auto rs = rects(side);
    for (auto _ : st)
        for (const Rect& r : rs)
            pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, p.img, 0, 0, 0, 0, r.x, r.y, side, side);
    pixman_image_unref(src);
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

// An image stretched to twice its size, nearest neighbour.
void BM_Scaled_Ours(benchmark::State& st) {
    Screen& s = screen();
    int side = (int)st.range(0);
    std::vector<uint32_t> pix((size_t)side * side, 0x336699);
    wm_image* img = wm_image_new(side, side, pix.data(), side, side, WM_IMAGE_RGBA, &s.wm);
    wm_scaled_image part = {img, 0, 0, (uint32_t)side * 2048, (uint32_t)side * 2048, side * 2, side * 2};
    // The drawn copies are side * 2 wide and high, so positions are chosen for that size: for side
    // 64, x stays within 0 to 896.
    auto rs = rects(side * 2);
    for (auto _ : st)
        for (const Rect& r : rs) wm_draw_image_scaled(r.x, r.y, &part, &s.wm);
    wm_image_remove(img);
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

void BM_Scaled_Pixman(benchmark::State& st) {
    Peer p;
    int side = (int)st.range(0);
    std::vector<uint32_t> pix((size_t)side * side, 0xff336699);
    pixman_image_t* src = pixman_image_create_bits(PIXMAN_a8r8g8b8, side, side, pix.data(), side * 4);
    pixman_transform_t t;
    // The transform maps destination to source, so doubling takes a factor of 0.5: the centre of
    // destination pixel 100, at 100.5, reads source position 50.25, which is pixel 50.
    pixman_transform_init_scale(&t, pixman_double_to_fixed(0.5), pixman_double_to_fixed(0.5));
    pixman_image_set_transform(src, &t);
    pixman_image_set_filter(src, PIXMAN_FILTER_NEAREST, nullptr, 0);
    auto rs = rects(side * 2);
    for (auto _ : st)
        for (const Rect& r : rs)
            pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, p.img, 0, 0, 0, 0, r.x, r.y, side * 2,
                                     side * 2);
    pixman_image_unref(src);
    st.SetItemsProcessed(st.iterations() * (int64_t)rs.size());
}

// ---------------------------------------------------------------- a frame

// What a window's drawing costs per frame: a few small shapes (32 filled
// rectangles of 24 x 24) into the drawing buffer, then the flush, which
// copies the whole window (the full screen here) to the software screen.
// pixman does the same: the rectangles into one image, then the window
// composited (SRC) into a second, screen-sized image.
void BM_Frame_Ours(benchmark::State& st) {
    Screen& s = screen();
    auto rs = rects(24);
    // Keeps the first 32 of the 64 squares, the same ones that BM_Frame_Pixman keeps.
    rs.resize(32);
    for (auto _ : st) {
        for (const Rect& r : rs) wm_draw_frect(r.x, r.y, r.w, r.h, wm_get_color(200, 100, 50), &s.wm);
        wm_draw_flush(&s.wm);
    }
}

// The flush alone.
void BM_Flush_Ours(benchmark::State& st) {
    Screen& s = screen();
    for (auto _ : st) wm_draw_flush(&s.wm);
}

void BM_Frame_Pixman(benchmark::State& st) {
    Peer buf, scr;
    auto rs = rects(24);
    rs.resize(32);
    pixman_color_t c = {(uint16_t)(200 * 257), (uint16_t)(100 * 257), (uint16_t)(50 * 257), 0xffff};
    for (auto _ : st) {
        for (const Rect& r : rs) {
            // A box holds two corners, the second exclusive, where Rect holds a size: x 10 with w
            // 24 becomes 10 to 34.
            pixman_box32_t b = {r.x, r.y, r.x + r.w, r.y + r.h};
            pixman_image_fill_boxes(PIXMAN_OP_SRC, buf.img, &c, 1, &b);
        }
        pixman_image_composite32(PIXMAN_OP_SRC, buf.img, nullptr, scr.img, 0, 0, 0, 0, 0, 0, SW, SH);
    }
}

// The flush's copy alone.
void BM_Flush_Pixman(benchmark::State& st) {
    Peer buf, scr;
    for (auto _ : st)
        pixman_image_composite32(PIXMAN_OP_SRC, buf.img, nullptr, scr.img, 0, 0, 0, 0, 0, 0, SW, SH);
}

}  // namespace

// The arguments are side and opacity: a small and a large solid fill, then a blended one.
BENCHMARK(BM_Frect_Ours)->Args({16, 255})->Args({128, 255})->Args({128, 128});
BENCHMARK(BM_Frect_Pixman)->Args({16, 255})->Args({128, 255})->Args({128, 128});
BENCHMARK(BM_Line_Ours);
BENCHMARK(BM_Line_Pixman);
BENCHMARK(BM_Blit_Ours)->Arg(16)->Arg(128);
BENCHMARK(BM_Blit_Pixman)->Arg(16)->Arg(128);
BENCHMARK(BM_Scaled_Ours)->Arg(64);
BENCHMARK(BM_Scaled_Pixman)->Arg(64);
BENCHMARK(BM_Frame_Ours);
BENCHMARK(BM_Frame_Pixman);
BENCHMARK(BM_Flush_Ours);
BENCHMARK(BM_Flush_Pixman);

BENCHMARK_MAIN();
