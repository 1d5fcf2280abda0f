// The script's software rasterisers against pixman and SDL2's software
// renderer doing the same work on a buffer of the same size: opaque and
// blended filled boxes, 1:1 image blits, a 2x nearest stretch, bilinear
// blits, lines and flat triangles.
#include <SDL.h>
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/builtins/tur_draw.h"
#include "script/tur_container.h"

namespace {

// Times the same drawing jobs through the script's rasterisers, pixman, SDL2 and, for lines, a
// hand-written loop. One lazily built VM owns the screen and the source image; the pixman and SDL
// wrappers point at that memory, so they must not outlive those containers or see them
// reallocated. Shapes come from generators with fixed seeds, so each competitor for a job gets the
// same 64 shapes, prepared before timing begins. Settings changed on the shared VM or image must
// be put back after the loop, because the next benchmark uses the same objects.
const int SW = 1024, SH = 768;

// The containers are held as indices into vm->c, and the peers reach the pixels through
// vm->c[index]->data. The engine's global set-up calls come before the VM is made.
struct Vm {
    tur_vm* vm;
    int32_t screen, img;
    Vm() {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init(nullptr);
        slocale_global_init();
        vm = new tur_vm();
        tur_vm_init(vm, nullptr);
        screen = tur_vm_new_container(-1, SW, SH, TUR_INT32, nullptr, vm);
        tur_vm_select_screen(screen, vm);
        img = tur_vm_new_container(-1, 128, 128, TUR_INT32, nullptr, vm);
        std::mt19937 rng(3);
        uint32_t* p = (uint32_t*)vm->c[img]->data;
        // The fixed seed gives the same noise in each run, and the mask leaves the top byte of
        // every pixel zero.
        for (int i = 0; i < 128 * 128; i++) p[i] = rng() & 0xFFFFFF;
    }
};
// Built on the first call, which the benchmarks make before their timed loop, and never deleted,
// so no teardown runs at exit. What one benchmark draws stays on the screen for the next.
Vm& vm() {
    static Vm* v = new Vm();
    return *v;
}

// pixman draws into the same screen and reads the same image memory, so
// that both sides see the same caches and pages.
struct Peer {
    pixman_image_t *img, *simg;
    Peer() {
        Vm& v = vm();
        // The stride is in bytes, 1024 * 4 = 4096 per row. pixman does not take ownership of
        // pixels handed to it, so the unref in the destructor frees only the image object and
        // leaves the container's memory alone.
        img = pixman_image_create_bits(PIXMAN_x8r8g8b8, SW, SH, (uint32_t*)v.vm->c[v.screen]->data, SW * 4);
        simg = pixman_image_create_bits(PIXMAN_x8r8g8b8, 128, 128, (uint32_t*)v.vm->c[v.img]->data, 128 * 4);
    }
    ~Peer() {
        pixman_image_unref(img);
        pixman_image_unref(simg);
    }
};

struct Place {
    int x, y;
};
// Reseeds on each call, so equal sizes give equal positions whichever library asks. The upper
// bounds keep the square wholly on the screen: size 128 allows x from 0 to 896 and y from 0 to
// 640. The size must not exceed SH, or the range for y would be inverted, which the distribution
// does not allow.
std::vector<Place> places(int size) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> px(0, SW - size), py(0, SH - size);
    std::vector<Place> v;
    for (int i = 0; i < 64; i++) v.push_back({px(rng), py(rng)});
    return v;
}

// ------------------------------------------------------------ filled boxes

void BM_Fill_Ours(benchmark::State& st) {
    Vm& v = vm();
    int size = (int)st.range(0);
    auto ps = places(size);
    // Transparency is state of the shared VM, not an argument of the fill, so it is set back to
    // 255 after the loop; otherwise later script drawing would inherit the blended setting.
    v.vm->transparency = (uint8_t)st.range(1);
    for (auto _ : st)
        for (const Place& p : ps) tur_draw_fill_rect(p.x, p.y, size, size, 0x326496, v.vm);
    v.vm->transparency = 255;
    // Must match the number of positions places() makes, so that items per second counts single
    // rectangles.
    st.SetItemsProcessed(st.iterations() * 64);
}

void BM_Fill_Pixman(benchmark::State& st) {
    Peer peer;
    int size = (int)st.range(0), a = (int)st.range(1);
    auto ps = places(size);
    // pixman takes 16-bit channels already multiplied by alpha. Multiplying by 257 widens 8 bits
    // to 16 (255 becomes 65535). With a = 128 the first channel is 150 * 257 * 128 / 255 = 19350
    // and alpha is 32896.
    pixman_color_t c = {(uint16_t)(150 * 257 * a / 255), (uint16_t)(100 * 257 * a / 255),
                        (uint16_t)(50 * 257 * a / 255), (uint16_t)(a * 257)};
    // An opaque fill can overwrite the pixels without reading them; OVER has to mix each one with
    // what is already there.
    pixman_op_t op = a == 255 ? PIXMAN_OP_SRC : PIXMAN_OP_OVER;
    for (auto _ : st)
        for (const Place& p : ps) {
            pixman_rectangle16_t r = {(int16_t)p.x, (int16_t)p.y, (uint16_t)size, (uint16_t)size};
            pixman_image_fill_rectangles(op, peer.img, &c, 1, &r);
        }
    st.SetItemsProcessed(st.iterations() * 64);
}

// ------------------------------------------------------------------ blits

// Destination rectangle in script coordinates for a top-left pixel corner.
inline float sx(int x) {
    // Script coordinates start at the middle of the screen: column 0 becomes -512 and column 512
    // becomes 0.
    return (float)(x - SW / 2);
}
inline float sy(int y) {
    // Only the origin moves, y still grows downwards: row 0 becomes -384.
    return (float)(y - SH / 2);
}

// The arguments are source size, scale and whether to interpolate. Positions are chosen for the
// enlarged size, so a 64-pixel source at scale 2 is placed as a 128-pixel square that still fits
// on the screen.
void BM_Blit_Ours(benchmark::State& st) {
    Vm& v = vm();
    int size = (int)st.range(0), scale = (int)st.range(1);
    bool interp = st.range(2) != 0;
    auto ps = places(size * scale);
    // The flag sits on the shared image container, so it is cleared after the loop to keep a later
    // nearest-neighbour run from being interpolated.
    if (interp) v.vm->c[v.img]->flags |= CFLAG_INTERP;
    for (auto _ : st)
        for (const Place& p : ps)
            tur_draw_container(v.img, 0, 0, size, size, 16777215, v.vm, sx(p.x), sy(p.y),
                               (float)(size * scale), (float)(size * scale));
    v.vm->c[v.img]->flags &= ~CFLAG_INTERP;
    st.SetItemsProcessed(st.iterations() * 64);
}

void BM_Blit_Pixman(benchmark::State& st) {
    Peer peer;
    int size = (int)st.range(0), scale = (int)st.range(1);
    bool interp = st.range(2) != 0;
    auto ps = places(size * scale);
    // A plain 1:1 copy gets no transform at all, which leaves pixman free to use its direct copy
    // paths.
    if (scale != 1 || interp) {
        pixman_transform_t t;
        // The transform maps destination to source, hence the reciprocal: at scale 2 the factor is
        // 0.5, and a destination offset of 100 reads the source near 50.
        pixman_transform_init_scale(&t, pixman_double_to_fixed(1.0 / scale),
                                    pixman_double_to_fixed(1.0 / scale));
        pixman_image_set_transform(peer.simg, &t);
        pixman_image_set_filter(peer.simg, interp ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr,
                                0);
    }
    for (auto _ : st)
        for (const Place& p : ps)
            pixman_image_composite32(PIXMAN_OP_SRC, peer.simg, nullptr, peer.img, 0, 0, 0, 0, p.x, p.y,
                                     size * scale, size * scale);
    st.SetItemsProcessed(st.iterations() * 64);
}

// -------------------------------------------------------------- triangles

// ------------------------------------------------------ SDL2 software renderer

// SDL's software renderer draws into a surface over the same screen memory
// and copies from a texture made of the same image (a texture of the
// software renderer is a surface of its own: SDL copies the pixels once,
// outside the timing). SDL queues drawing commands: every iteration ends
// with a flush.
struct Sdl {
    // Each object is made only if those it needs exist, so a failure leaves the later pointers
    // null. Callers test r for plain drawing and tex for copies; a non-null tex implies a working
    // renderer.
    SDL_Surface *screen = nullptr, *image = nullptr;
    SDL_Renderer* r = nullptr;
    SDL_Texture* tex = nullptr;
    Sdl(bool interp) {
        Vm& v = vm();
        screen = SDL_CreateRGBSurfaceWithFormatFrom(v.vm->c[v.screen]->data, SW, SH, 32, SW * 4,
                                                    SDL_PIXELFORMAT_RGB888);
        image = SDL_CreateRGBSurfaceWithFormatFrom(v.vm->c[v.img]->data, 128, 128, 32, 128 * 4,
                                                   SDL_PIXELFORMAT_RGB888);
        // SDL reads this hint when a texture is created, so it has to be set before the texture is
        // made.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, interp ? "linear" : "nearest");
        if (screen) r = SDL_CreateSoftwareRenderer(screen);
        if (r && image) tex = SDL_CreateTextureFromSurface(r, image);
        if (tex) SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_NONE);
    }
    // Released in reverse order of dependence: the texture belongs to the renderer, and the
    // renderer draws into the screen surface. SDL_FreeSurface accepts null, so the surfaces need
    // no test. Their pixels stay with the VM's containers.
    ~Sdl() {
        if (tex) SDL_DestroyTexture(tex);
        if (r) SDL_DestroyRenderer(r);
        SDL_FreeSurface(image);
        SDL_FreeSurface(screen);
    }
};

void BM_Fill_Sdl(benchmark::State& st) {
    Sdl sdl(false);
    if (!sdl.r) {
        st.SkipWithError("no SDL software renderer");
        return;
    }
    int size = (int)st.range(0), a = (int)st.range(1);
    auto ps = places(size);
    SDL_SetRenderDrawBlendMode(sdl.r, a == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
    // Unlike pixman, SDL takes the colour unmultiplied, with alpha as a separate value.
    SDL_SetRenderDrawColor(sdl.r, 150, 100, 50, (Uint8)a);
    for (auto _ : st) {
        for (const Place& p : ps) {
            SDL_Rect rc = {p.x, p.y, size, size};
            SDL_RenderFillRect(sdl.r, &rc);
        }
        SDL_RenderFlush(sdl.r);
    }
    st.SetItemsProcessed(st.iterations() * 64);
}

void BM_Blit_Sdl(benchmark::State& st) {
    int size = (int)st.range(0), scale = (int)st.range(1);
    Sdl sdl(st.range(2) != 0);
    if (!sdl.tex) {
        st.SkipWithError("no SDL software renderer");
        return;
    }
    auto ps = places(size * scale);
    // Copies the top-left part of the image; the size may not exceed the image's 128 pixels.
    SDL_Rect src = {0, 0, size, size};
    for (auto _ : st) {
        for (const Place& p : ps) {
            SDL_Rect dst = {p.x, p.y, size * scale, size * scale};
            SDL_RenderCopy(sdl.r, sdl.tex, &src, &dst);
        }
        SDL_RenderFlush(sdl.r);
    }
    st.SetItemsProcessed(st.iterations() * 64);
}

// ------------------------------------------------------------------ lines

// 64 lines of up to 200 pixels each way from random points. pixman draws no
// lines: the peers are SDL2's software renderer and a plain Bresenham loop
// with per-pixel bounds checks.
struct Seg {
    int x0, y0, x1, y1;
};
// Start points lie on the screen but ends may fall outside, so clipping is part of the work: a
// start at x = 1000 can end at 1200. The fixed seed gives each line benchmark the same segments.
std::vector<Seg> segs() {
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> px(0, SW - 1), py(0, SH - 1), d(-200, 200);
    std::vector<Seg> v;
    for (int i = 0; i < 64; i++) {
        int x = px(rng), y = py(rng);
        v.push_back({x, y, x + d(rng), y + d(rng)});
    }
    return v;
}

void BM_Line_Ours(benchmark::State& st) {
    Vm& v = vm();
    auto ls = segs();
    for (auto _ : st)
        for (const Seg& l : ls) tur_draw_line_clipped(l.x0, l.y0, l.x1, l.y1, 0x326496, v.vm);
    st.SetItemsProcessed(st.iterations() * 64);
}

void BM_Line_Plain(benchmark::State& st) {
    Vm& v = vm();
    uint32_t* px = (uint32_t*)v.vm->c[v.screen]->data;
    auto ls = segs();
    for (auto _ : st) {
        for (const Seg& l : ls) {
            // dy is kept negative so that one error term serves all directions. From (0,0) to
            // (4,2), dx = 4, dy = -2 and err = 2; the loop plots (0,0), (1,1), (2,1), (3,2) and
            // (4,2).
            int x = l.x0, y = l.y0, dx = abs(l.x1 - l.x0), dy = -abs(l.y1 - l.y0);
            int sx = l.x0 < l.x1 ? 1 : -1, sy = l.y0 < l.y1 ? 1 : -1, err = dx + dy;
            for (;;) {
                // The unsigned casts turn a negative coordinate into a huge one, so one comparison
                // per axis covers both edges. Pixels off the screen are skipped but still stepped
                // through.
                if ((unsigned)x < (unsigned)SW && (unsigned)y < (unsigned)SH) px[y * SW + x] = 0x326496;
                // Tested after plotting, so the end point is drawn and a segment of zero length
                // still gives one pixel.
                if (x == l.x1 && y == l.y1) break;
                // Both tests use the value from before either step, so a single pass can move in x
                // and y together.
                int e2 = 2 * err;
                if (e2 >= dy) err += dy, x += sx;
                if (e2 <= dx) err += dx, y += sy;
            }
        }
        benchmark::DoNotOptimize(px[0]);
    }
    st.SetItemsProcessed(st.iterations() * 64);
}

void BM_Line_Sdl(benchmark::State& st) {
    Sdl sdl(false);
    if (!sdl.r) {
        st.SkipWithError("no SDL software renderer");
        return;
    }
    auto ls = segs();
    SDL_SetRenderDrawBlendMode(sdl.r, SDL_BLENDMODE_NONE);
    SDL_SetRenderDrawColor(sdl.r, 150, 100, 50, 255);
    for (auto _ : st) {
        for (const Seg& l : ls) SDL_RenderDrawLine(sdl.r, l.x0, l.y0, l.x1, l.y1);
        SDL_RenderFlush(sdl.r);
    }
    st.SetItemsProcessed(st.iterations() * 64);
}

// Holds the same corners twice: v as integers scaled by 4096 for the script's rasteriser, f as
// plain pixel coordinates for pixman and SDL.
struct Tri {
    int32_t v[3][3];
    float f[3][2];
};
std::vector<Tri> tris() {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> px(0, SW - 1), py(0, SH - 1), d(-100, 100);
    std::vector<Tri> v;
    for (int i = 0; i < 64; i++) {
        Tri t{};
        int x = px(rng), y = py(rng);
        for (int k = 0; k < 3; k++) {
            // Corners lie within 100 pixels of a point on the screen, so triangles may hang over
            // an edge, and their winding is left as it falls. The largest coordinate, 1123, times
            // 4096 is about 4.6 million, well within 32 bits.
            int a = x + d(rng), b = y + d(rng);
            t.v[k][0] = a * 4096, t.v[k][1] = b * 4096, t.v[k][2] = 0;
            t.f[k][0] = (float)a, t.f[k][1] = (float)b;
        }
        v.push_back(t);
    }
    return v;
}

void BM_Triangle_Ours(benchmark::State& st) {
    Vm& v = vm();
    auto ts = tris();
    for (auto _ : st)
        for (const Tri& t : ts) tur_draw_triangle(t.v[0], t.v[1], t.v[2], 0x326496, v.vm);
    st.SetItemsProcessed(st.iterations() * 64);
}

// pixman has no aliased triangle fill: its triangles are rasterised with
// antialiasing into a mask, more work than a plain span fill.
void BM_Triangle_Pixman(benchmark::State& st) {
    Peer peer;
    auto ts = tris();
    pixman_color_t c = {150 * 257, 100 * 257, 50 * 257, 65535};
    // Made once outside the timed loop, as the colour is the same for all the triangles.
    pixman_image_t* solid = pixman_image_create_solid_fill(&c);
    for (auto _ : st)
        for (const Tri& t : ts) {
            pixman_triangle_t tr;
            pixman_point_fixed_t* pt[3] = {&tr.p1, &tr.p2, &tr.p3};
            for (int k = 0; k < 3; k++)
                *pt[k] = {pixman_double_to_fixed(t.f[k][0]), pixman_double_to_fixed(t.f[k][1])};
            // The a1 mask holds one bit of coverage per pixel, and OVER leaves pixels outside the
            // mask as they were.
            pixman_composite_triangles(PIXMAN_OP_OVER, solid, peer.img, PIXMAN_a1, 0, 0, 0, 0, 1, &tr);
        }
    pixman_image_unref(solid);
    st.SetItemsProcessed(st.iterations() * 64);
}

// SDL draws geometry as triangles of its own (no antialiasing, opaque).
void BM_Triangle_Sdl(benchmark::State& st) {
    Sdl sdl(false);
    if (!sdl.r) {
        st.SkipWithError("no SDL software renderer");
        return;
    }
    auto ts = tris();
    std::vector<SDL_Vertex> vs;
    // Vertices are converted before timing into one flat list, three in a row per triangle, which
    // is why the drawing loop steps by 3 and needs no index array.
    for (const Tri& t : ts)
        for (int k = 0; k < 3; k++) vs.push_back({{t.f[k][0], t.f[k][1]}, {150, 100, 50, 255}, {0, 0}});
    SDL_SetRenderDrawBlendMode(sdl.r, SDL_BLENDMODE_NONE);
    for (auto _ : st) {
        for (size_t i = 0; i < vs.size(); i += 3) SDL_RenderGeometry(sdl.r, nullptr, &vs[i], 3, nullptr, 0);
        SDL_RenderFlush(sdl.r);
    }
    st.SetItemsProcessed(st.iterations() * 64);
}

}  // namespace

// Arguments are size and alpha. Keep the lists equal across the three fill benchmarks, or their
// results no longer pair up.
BENCHMARK(BM_Fill_Ours)->Args({16, 255})->Args({128, 255})->Args({128, 128});
BENCHMARK(BM_Fill_Pixman)->Args({16, 255})->Args({128, 255})->Args({128, 128});
// Arguments are source size, scale and interpolation; size may be at most 128, the width of the
// image, and size times scale at most 768, the screen height.
BENCHMARK(BM_Blit_Ours)->Args({16, 1, 0})->Args({128, 1, 0})->Args({64, 2, 0})->Args({64, 2, 1});
BENCHMARK(BM_Blit_Pixman)->Args({16, 1, 0})->Args({128, 1, 0})->Args({64, 2, 0})->Args({64, 2, 1});
BENCHMARK(BM_Fill_Sdl)->Args({16, 255})->Args({128, 255})->Args({128, 128});
BENCHMARK(BM_Blit_Sdl)->Args({16, 1, 0})->Args({128, 1, 0})->Args({64, 2, 0})->Args({64, 2, 1});
BENCHMARK(BM_Line_Ours);
BENCHMARK(BM_Line_Plain);
BENCHMARK(BM_Line_Sdl);
BENCHMARK(BM_Triangle_Ours);
BENCHMARK(BM_Triangle_Pixman);
BENCHMARK(BM_Triangle_Sdl);
BENCHMARK_MAIN();
