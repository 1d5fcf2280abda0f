// Drawing primitives on the software test screen: exact pixels of the edge
// cases, clipping to visible regions (also through a counting device without
// a software screen, as the GL back end draws), overflow-free steps on wide
// screens, and golden images of whole scenes (tests/wm/golden/draw_*.png;
// KESTREL_UPDATE_GOLDEN=1 rewrites them, a mismatch leaves the actual frame
// and a difference image in the sandbox).
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/wm/test_draw_scenes.h"
#include "tests/wm/png_util.h"
#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

using wmtest::Image;
using wmtest::read_png;
using wmtest::write_png;

class Draw : public Env {
protected:
    scenes::windows s{};
    void screen(int w = 64, int h = 48) {
        ASSERT_EQ(start(w, h), 0);
        s = scenes::make_windows(wm, w, h);
    }
    wm_color px(int x, int y) {
        return wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch];
    }
    // The software screen as text rows: '#' where the pixel is c, '.' else.
    std::string rows(int x, int y, int w, int h, wm_color c) {
        std::string out;
        for (int j = y; j < y + h; j++) {
            for (int i = x; i < x + w; i++) out += px(i, j) == c ? '#' : '.';
            out += '\n';
        }
        return out;
    }
    // One row of n pixels as rows() writes it.
    static std::string line(int n, char c) {
        std::string out((size_t)n + 1, c);
        out.back() = '\n';
        return out;
    }
    template <typename F>
    void on_main(F f) {
        scenes::draw_in(wm, s.main, f);
    }
    void clear_main() {
        on_main([&] { wm_draw_frect(0, 0, s.main->xsize, s.main->ysize, 0, wm); });
    }
    Image frame() {
        Image img;
        img.w = wm->video.fb_xsize;
        img.h = wm->video.fb_ysize;
        for (int y = 0; y < img.h; y++)
            for (int x = 0; x < img.w; x++) {
                wm_color c = px(x, y);
                img.rgba.insert(img.rgba.end(),
                                {(uint8_t)wm_red(c), (uint8_t)wm_green(c), (uint8_t)wm_blue(c), 255});
            }
        return img;
    }
    void expect_golden(const std::string& name) { wmtest::expect_golden_image(name, frame()); }
};

const wm_color W = wm_get_color(255, 255, 255);

TEST(DrawColors, BlendAndText) {
    wm_color a = wm_get_color(10, 20, 30), b = wm_get_color(200, 100, 50);
    EXPECT_EQ(wm_color_blend(a, b, 0), a);
    EXPECT_EQ(wm_color_blend(a, b, -7), a);
    EXPECT_EQ(wm_color_blend(a, b, 255), b);
    EXPECT_EQ(wm_color_blend(a, b, 1000), b);
    EXPECT_EQ(wm_color_blend(0x000000, 0xFFFFFF, 128), 0x7F7F7Fu);
    EXPECT_EQ(wm_color_blend(0xFF000000u, 0xFFFFFF, 128) >> 24, 0u);
}

TEST(DrawClip, CohenSutherland) {
    struct Case {
        int x1, y1, x2, y2, l, t, r, b;
        int result, ex1, ey1, ex2, ey2;
    } cases[] = {
        {-10, 5, 10, 5, 0, 0, 8, 8, 1, 0, 5, 7, 5},
        {1, 1, 5, 5, 0, 0, 8, 8, 1, 1, 1, 5, 5},      // inside: unchanged
        {-5, -5, -1, 20, 0, 0, 8, 8, 0, 0, 0, 0, 0},  // left of the box
        {0, -4, 0, 20, 0, 0, 8, 8, 1, 0, 0, 0, 7},    // vertical: cut top and bottom
        // Products of wide coordinates overflow 32 bits: 200000 x 200000.
        {-100000, -100000, 100000, 100000, 0, 0, 100, 100, 1, 0, 0, 99, 99},
    };
    for (const Case& c : cases) {
        int x1 = c.x1, y1 = c.y1, x2 = c.x2, y2 = c.y2;
        int r = wm_clip_line(&x1, &y1, &x2, &y2, c.l, c.t, c.r, c.b);
        EXPECT_EQ(r, c.result) << c.x1 << "," << c.y1;
        if (r && c.result) {
            EXPECT_EQ(x1, c.ex1);
            EXPECT_EQ(y1, c.ey1);
            EXPECT_EQ(x2, c.ex2);
            EXPECT_EQ(y2, c.ey2);
        }
    }
}

TEST_F(Draw, PolygonClipInterpolatesAtTheEdge) {
    screen();
    wm_polygon_vertex src_v[3] = {{0, 0, W, 255}, {20, 0, W, 255}, {0, 20, 0, 0}};
    wm_polygon_vertex out_v[8], scratch_v[8];
    wm_polygon src = {3, src_v}, out = {0, out_v}, scratch = {0, scratch_v};
    wm->draw.cur_opacity = 255;
    wm->draw.cur_polygon_flags = 0;
    wm_polygon_clip_rect(&src, &out, &scratch, 0, 0, 5, 0, 100, 100, wm);
    ASSERT_EQ(out.count, 3);
    EXPECT_EQ(out.v[0].x, 5);
    EXPECT_EQ(out.v[0].y, 0);
    EXPECT_EQ(out.v[0].alpha, 255);
    EXPECT_EQ(out.v[1].x, 20);
    EXPECT_EQ(out.v[2].x, 5);
    EXPECT_EQ(out.v[2].y, 15);
    EXPECT_EQ(out.v[2].alpha, 63);  // (64 x 255 + 192 x 0) / 256
    EXPECT_EQ(out.v[2].color, wm_color_blend(W, 0, 192));
    // Opacity scales the alphas (unless one alpha is set); moved by (dx, dy).
    wm->draw.cur_opacity = 128;
    wm_polygon_clip_rect(&src, &out, &scratch, 10, 1, 0, 0, 100, 100, wm);
    ASSERT_EQ(out.count, 3);
    EXPECT_EQ(out.v[0].x, 10);
    EXPECT_EQ(out.v[0].y, 1);
    EXPECT_EQ(out.v[0].alpha, 127);
    // Wholly outside: nothing left.
    wm_polygon_clip_rect(&src, &out, &scratch, 0, 0, 50, 50, 10, 10, wm);
    EXPECT_EQ(out.count, 0);
    wm->draw.cur_opacity = 255;
    // More than the 8 vertices the buffers hold: logged, and the buffers
    // keep the first 8. An octagon with its left corner cut off has 9.
    wm_polygon_vertex oct_v[8] = {{10, 50, W, 255}, {22, 22, W, 255}, {50, 10, W, 255}, {78, 22, W, 255},
                                  {90, 50, W, 255}, {78, 78, W, 255}, {50, 90, W, 255}, {22, 78, W, 255}};
    wm_polygon oct = {8, oct_v};
    wm_polygon_clip_rect(&oct, &out, &scratch, 0, 0, 15, 0, 100, 100, wm);
    EXPECT_EQ(out.count, 8);
    EXPECT_NE(log_text().find("ERROR: 9 vertices!"), std::string::npos);
}

TEST_F(Draw, FrameOutlinesTenByTen) {
    screen();
    clear_main();
    on_main([&] { wm_draw_frame(0, 0, 9, 9, W, wm); });
    EXPECT_EQ(rows(2, 2, 11, 11, W),
              "##########.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "#........#.\n"
              "##########.\n"
              "...........\n");
}

TEST_F(Draw, LinesAreCutAtTheRegion) {
    screen();
    clear_main();
    on_main([&] {
        int before = wm->screen.screen_changed;
        wm_draw_line(-50, -50, -10, -3, W, wm);  // wholly outside
        EXPECT_EQ(wm->screen.screen_changed, before);
    });
    on_main([&] { wm_draw_line(-5, 1, 4, 1, W, wm); });  // starts left of the window
    EXPECT_EQ(rows(0, 3, 8, 1, W), "..#####.\n");
    // The window's region ends at x 62 (the screen is 64, main starts at 2).
    on_main([&] { wm_draw_line(55, 5, 80, 5, W, wm); });
    EXPECT_EQ(px(61, 7), W);
    EXPECT_NE(px(62, 7), W);
    // Not under the on-top window either: "over" spans x 26..37, y 20..27.
    on_main([&] { wm_draw_line(0, 21, 59, 21, W, wm); });
    EXPECT_EQ(px(25, 23), W);
    EXPECT_NE(px(26, 23), W);
    EXPECT_NE(px(37, 23), W);
    EXPECT_EQ(px(38, 23), W);
    // A point line, and opacity 0 draws nothing.
    on_main([&] { wm_draw_line(10, 30, 10, 30, W, wm); });
    EXPECT_EQ(px(12, 32), W);
    on_main([&] {
        wm->draw.cur_opacity = 0;
        wm_draw_line(0, 35, 20, 35, W, wm);
    });
    EXPECT_NE(px(5, 37), W);
}

TEST_F(Draw, OpacityBlendsAndGradientEnds) {
    screen();
    clear_main();
    on_main([&] {
        wm->draw.cur_opacity = 128;
        wm_draw_frect(0, 0, 4, 4, W, wm);
    });
    EXPECT_EQ(px(3, 3), 0x7F7F7Fu);
    on_main([&] {
        wm_draw_hgradient(0, 10, 6, 3, W, 255, 255, wm);
        wm_draw_hgradient(10, 10, 6, 3, W, 0, 0, wm);
        wm_draw_vgradient(20, 10, 6, 3, W, 255, 255, wm);
    });
    EXPECT_EQ(rows(2, 12, 30, 4, W),
              "######..............######....\n"
              "######..............######....\n"
              "######..............######....\n"
              "..............................\n");
    // A vertical gradient runs from the top alpha to the bottom one.
    on_main([&] { wm_draw_vgradient(40, 0, 1, 4, W, 0, 255, wm); });
    EXPECT_EQ(px(42, 2), 0u);
    EXPECT_GT(wm_red(px(42, 4)), wm_red(px(42, 3)));
    EXPECT_GT(wm_red(px(42, 5)), wm_red(px(42, 4)));
    // Ends beyond the 16-bit vertex range stop at its edge rather than wrap
    // round: an opaque gradient 40,000 wide still covers the window's row.
    clear_main();
    on_main([&] { wm_draw_hgradient(0, 30, 40000, 2, W, 255, 255, wm); });
    EXPECT_EQ(rows(2, 32, 60, 1, W), line(60, '#'));
}

TEST_F(Draw, CornerMarks) {
    screen();
    clear_main();
    on_main([&] { wm_draw_corners(10, 10, 20, 20, 2, 5, W, wm); });
    // Window (10, 10) is screen (12, 12): the top-left mark covers x 8..14
    // and y 8..14 of the window, as an L.
    EXPECT_EQ(rows(2 + 7, 2 + 7, 9, 9, W),
              ".........\n"
              ".#######.\n"
              ".#######.\n"
              ".##......\n"
              ".##......\n"
              ".##......\n"
              ".##......\n"
              ".##......\n"
              ".........\n");
}

TEST_F(Draw, TriangleSpansAndFlatTriangles) {
    screen();
    clear_main();
    auto tri = [&](std::initializer_list<wm_polygon_vertex> vs, uint32_t flags) {
        std::vector<wm_polygon_vertex> v(vs);
        wm_polygon p = {(int32_t)v.size(), v.data()};
        on_main([&] {
            wm->draw.cur_polygon_flags = flags;
            wm_draw_polygon(&p, wm);
            wm->draw.cur_polygon_flags = 0;
        });
    };
    tri({{0, 0, W, 255}, {4, 0, W, 255}, {0, 4, W, 255}}, 0);
    EXPECT_EQ(rows(2, 2, 5, 5, W),
              "####.\n"
              "###..\n"
              "##...\n"
              "#....\n"
              ".....\n");
    int changed = -1;
    on_main([&] {
        wm_polygon_vertex v[3] = {{10, 10, W, 255}, {20, 10, W, 255}, {30, 10, W, 255}};
        wm_polygon p = {3, v};
        changed = wm->screen.screen_changed;
        wm_draw_polygon(&p, wm);
        changed = wm->screen.screen_changed - changed;
    });
    EXPECT_EQ(changed, 0) << "a flat triangle draws nothing";
    tri({{10, 10, W, 255}, {20, 10, W, 255}}, 0);  // two vertices: nothing
    EXPECT_EQ(rows(12, 12, 20, 1, W), line(20, '.'));
    // One colour and one alpha: a plain fill in vertex 0's colour.
    wm_color red = wm_get_color(255, 0, 0);
    tri({{30, 0, red, 255}, {38, 0, W, 0}, {30, 8, W, 0}}, 3);
    EXPECT_EQ(px(32, 2), red);
    EXPECT_EQ(px(35, 4), red);
    // Per-vertex alpha: transparent corners stay untouched.
    clear_main();
    tri({{0, 0, W, 0}, {16, 0, W, 0}, {0, 16, W, 255}}, 0);
    EXPECT_EQ(px(2, 2), 0u);
    EXPECT_GT(wm_red(px(2, 14)), 150u);
}

TEST_F(Draw, WideScreenStepsDoNotOverflow) {
    screen(5000, 8);
    clear_main();
    // x in 19-bit fixed point passes 2^31 from x 4096 on.
    wm_polygon_vertex v[3] = {{0, 0, W, 255}, {4990, 0, W, 255}, {0, 3, W, 255}};
    wm_polygon p = {3, v};
    on_main([&] { wm_draw_polygon(&p, wm); });
    EXPECT_EQ(px(2 + 4900, 2), W);
    EXPECT_EQ(px(2 + 4980, 2), W);
    EXPECT_EQ(px(2 + 10, 3), W);
    EXPECT_NE(px(2 + 4000, 4), W);
    on_main([&] { wm_draw_line(0, 0, 4990, 3, wm_get_color(1, 2, 3), wm); });
    EXPECT_EQ(px(2, 2), wm_get_color(1, 2, 3));
    EXPECT_EQ(px(2 + 4990, 5), wm_get_color(1, 2, 3));
}

TEST_F(Draw, ScaledImages) {
    screen();
    clear_main();
    uint32_t pix[4] = {wm_get_color(255, 0, 0), wm_get_color(0, 255, 0), wm_get_color(0, 0, 255), W};
    wm_image* img = wm_image_new(2, 2, pix, 2, 2, WM_IMAGE_RGBA, wm);
    ASSERT_NE(img, nullptr);
    // 2 x 2 texels stretched to 8 x 8 pixels: 4 x 4 blocks.
    wm_scaled_image part = {img, 0, 0, 2 * 2048, 2 * 2048, 8, 8};
    on_main([&] { wm_draw_image_scaled(0, 0, &part, wm); });
    EXPECT_EQ(px(2, 2), pix[0]);
    EXPECT_EQ(px(5, 5), pix[0]);
    EXPECT_EQ(px(6, 2), pix[1]);
    EXPECT_EQ(px(2, 6), pix[2]);
    EXPECT_EQ(px(9, 9), pix[3]);
    EXPECT_EQ(px(10, 10), 0u);
    // An alpha mask takes the image colour; half opacity blends.
    uint8_t mask[4] = {0, 255, 255, 0};
    wm_image* m = wm_image_new(2, 2, mask, 2, 2, WM_IMAGE_ALPHA_MASK, wm);
    m->color = wm_get_color(0, 200, 0);
    wm_scaled_image mp = {m, 0, 0, 2 * 2048, 2 * 2048, 2, 2};
    on_main([&] { wm_draw_image_scaled(20, 0, &mp, wm); });
    EXPECT_EQ(px(22, 2), 0u);
    EXPECT_EQ(px(23, 2), wm_get_color(0, 200, 0));
    // Bad sizes draw nothing.
    wm_scaled_image bad = {img, 0, 0, 0, 2048, 4, 4};
    on_main([&] { wm_draw_image_scaled(30, 0, &bad, wm); });
    EXPECT_EQ(px(32, 2), 0u);
    wm_draw_image_scaled(0, 0, nullptr, wm);
    wm_image_remove(img);
    wm_image_remove(m);
}

TEST_F(Draw, OutsideAScopeNothingIsDrawn) {
    screen();
    clear_main();
    int changed = wm->screen.screen_changed;
    wm_draw_frect(0, 0, 10, 10, W, wm);
    wm_draw_line(0, 0, 10, 10, W, wm);
    wm_draw_string("x", 0, 0, wm);
    EXPECT_EQ(wm->screen.screen_changed, changed);
    // A hidden window: the scope skips everything.
    wm_window_hide(s.main);
    wm_regions_recalc(wm);
    on_main([&] {
        EXPECT_EQ(wm->draw.draw_skip, 1);
        wm_draw_frect(0, 0, 10, 10, W, wm);
    });
    EXPECT_NE(px(3, 3), W);
    wm_draw_lock(nullptr);
    wm_draw_unlock(nullptr);
    wm_draw_flush(nullptr);
}

// Hostile coordinates and sizes (a script passes any numbers): nothing is
// written outside the window's visible region (the sanitizer build checks
// the buffers themselves).
TEST_F(Draw, RandomPrimitivesStayInTheRegion) {
    screen();
    std::mt19937 rng(5);
    const int big = 2147483647;
    std::uniform_int_distribution<int> any(-big - 1, big), near(-80, 120), pick(0, 9);
    auto coord = [&] { return pick(rng) < 3 ? any(rng) : near(rng); };
    uint32_t pix[6] = {W, W, W, W, W, W};
    wm_image* img = wm_image_new(3, 2, pix, 3, 2, WM_IMAGE_RGBA, wm);
    uint8_t mask[6] = {255, 255, 255, 255, 255, 255};
    wm_image* m = wm_image_new(3, 2, mask, 3, 2, WM_IMAGE_ALPHA_MASK, wm);
    const char* texts[] = {"abc\n\nd", "\xff\xfe\x80", "Жж ёЁ", "", "a b c d e f g h"};
    for (int i = 0; i < 3000; i++) {
        on_main([&] {
            wm->draw.cur_opacity = (uint8_t)(pick(rng) < 5 ? 255 : rng());
            wm->draw.cur_font_scale = pick(rng) < 8 ? 256 : pick(rng) < 5 ? (int)(rng() % 2048) : any(rng);
            int x = coord(), y = coord(), w = coord(), h = coord();
            switch (i % 10) {
                case 0:
                    wm_draw_line(x, y, w, h, W, wm);
                    break;
                case 1:
                    wm_draw_frect(x, y, w, h, W, wm);
                    break;
                case 2:
                    wm_draw_frame(x, y, w, h, W, wm);
                    break;
                case 3:
                    wm_draw_vgradient(x, y, w, h, W, (int)(rng() % 300) - 20, (int)(rng() % 300) - 20, wm);
                    break;
                case 4:
                    wm_draw_hgradient(x, y, w, h, W, (int)(rng() % 256), (int)(rng() % 256), wm);
                    break;
                case 5: {
                    wm_polygon_vertex v[4];
                    for (auto& vx : v) vx = {(int16_t)coord(), (int16_t)coord(), W, (uint8_t)rng()};
                    wm_polygon p = {3 + (int)(rng() % 2), v};
                    wm->draw.cur_polygon_flags = rng() % 4;
                    wm_draw_polygon(&p, wm);
                    wm->draw.cur_polygon_flags = 0;
                    break;
                }
                case 6:
                    wm_window_draw_image_part(s.main, x, y, w, h, near(rng), near(rng), img, wm);
                    break;
                case 7: {
                    wm_scaled_image part = {pick(rng) < 5 ? img : m,
                                            near(rng) * 2048,
                                            near(rng) * 2048,
                                            (uint32_t)(rng() % 20000),
                                            (uint32_t)(rng() % 20000),
                                            near(rng),
                                            near(rng)};
                    wm_draw_image_scaled(x, y, &part, wm);
                    break;
                }
                case 8:
                    wm_draw_string_n(texts[rng() % 5], x, y, w, wm);
                    break;
                case 9: {
                    int32_t ox, oy;
                    wm_draw_text_wrapped(texts[rng() % 5], x, y, w, &ox, pick(rng) < 5 ? &oy : nullptr, 0,
                                         wm);
                    wm_draw_string(texts[rng() % 5], x, y, wm);
                    wm_draw_char((int32_t)rng(), x, y, wm);
                    break;
                }
            }
        });
    }
    wm_image_remove(img);
    wm_image_remove(m);
    // The root's margin and the on-top window were never drawn: still 0.
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            bool in_main = x >= 2 && x < 62 && y >= 2 && y < 46;
            bool in_over = x >= 26 && x < 38 && y >= 20 && y < 28;
            if (!in_main || in_over) {
                ASSERT_EQ(px(x, y), 0u) << x << "," << y;
            }
        }
}

// Thousands of random primitives in random colours, opacities, sizes and
// row alignments, scaled images from any sub-pixel start (RGBA and masks,
// wrapped rows), image copies with random pixels: the final screen is
// pinned by its hash, so any change of a single pixel in the software back
// end shows (the faster row loops must give the pixels of the plain ones).
TEST_F(Draw, RandomPrimitivesGiveTheSamePixels) {
    // Windows of its own (a later sibling covers part of the drawn one, so
    // image copies go through several region rectangles): the hash does not
    // move with the shared scenes.
    ASSERT_EQ(start(211, 97), 0);
    wm_window* root = wm_window_new("root", 0, 0, 211, 97, 0, nullptr, wm_null_handler, wm);
    s.main = wm_window_new("main", 2, 2, 207, 93, 0, root, wm_null_handler, wm);
    wm_window_new("cover", 90, 40, 20, 10, 0, root, wm_null_handler, wm);
    wm_window_show(root);
    wm_regions_recalc(wm);
    ASSERT_GT(s.main->reg->count, 1);
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> near(-40, 240), pick(0, 9), any8(0, 255);
    auto colour = [&] { return wm_get_color(any8(rng), any8(rng), any8(rng)); };
    std::vector<uint32_t> pix(37 * 23);
    for (auto& p : pix) p = (uint32_t)rng();
    wm_image* img = wm_image_new(37, 23, pix.data(), 37, 23, WM_IMAGE_RGBA, wm);
    std::vector<uint8_t> mask(16 * 16);
    for (auto& m : mask) m = (uint8_t)(pick(rng) < 3 ? 0 : pick(rng) < 3 ? 255 : any8(rng));
    wm_image* m = wm_image_new(16, 16, mask.data(), 16, 16, WM_IMAGE_ALPHA_MASK, wm);
    ASSERT_TRUE(img && m);
    m->color = colour();
    for (int i = 0; i < 4000; i++) {
        on_main([&] {
            wm->draw.cur_opacity = (uint8_t)(pick(rng) < 4 ? 255 : any8(rng));
            int x = near(rng), y = near(rng) / 2, w = near(rng), h = near(rng) / 2;
            switch (i % 8) {
                case 0:
                    wm_draw_line(x, y, w, h, colour(), wm);
                    break;
                case 1:
                case 2:
                    wm_draw_frect(x, y, w, h, colour(), wm);
                    break;
                case 3:
                    wm_draw_vgradient(x, y, w, h, colour(), any8(rng) - 20, any8(rng) + 20, wm);
                    break;
                case 4: {
                    wm_polygon_vertex v[4];
                    for (auto& vx : v)
                        vx = {(int16_t)near(rng), (int16_t)(near(rng) / 2), colour(), (uint8_t)any8(rng)};
                    wm_polygon p = {3 + (int)(rng() % 2), v};
                    wm->draw.cur_polygon_flags = rng() % 4;
                    wm_draw_polygon(&p, wm);
                    wm->draw.cur_polygon_flags = 0;
                    break;
                }
                case 5:
                    wm_window_draw_image_part(s.main, x, y, w, h, near(rng) / 8, near(rng) / 8, img, wm);
                    break;
                default: {
                    bool use_mask = pick(rng) < 4;
                    wm_image* src = use_mask ? m : img;
                    src->flags = (src->flags & ~0x100u) | (pick(rng) < 3 ? 0x100u : 0u);
                    // Starts anywhere from 3 pixels before the image, in 1/2048.
                    wm_scaled_image part = {src,
                                            (int32_t)(rng() % (40 * 2048)) - 3 * 2048,
                                            (int32_t)(rng() % (30 * 2048)) - 3 * 2048,
                                            (uint32_t)(rng() % (30 * 2048)) + 1,
                                            (uint32_t)(rng() % (30 * 2048)) + 1,
                                            1 + (int)(rng() % 150),
                                            1 + (int)(rng() % 80)};
                    wm_draw_image_scaled(x, y, &part, wm);
                    break;
                }
            }
        });
    }
    m->flags &= ~0x100u;
    img->flags &= ~0x100u;
    wm_image_remove(img);
    wm_image_remove(m);
    uint64_t hash = 1469598103934665603ull;
    for (int y = 0; y < wm->video.fb_ysize; y++)
        for (int x = 0; x < wm->video.fb_xsize; x++) hash = (hash ^ px(x, y)) * 1099511628211ull;
    EXPECT_EQ(hash, 0xfd0c4a89ac96ca8aull) << std::hex << hash;
}

// Software-framebuffer slots draw only under a screen lock with a screen.
TEST_F(Draw, FramebufferSlots) {
    screen();
    fb_draw_frect(0, 0, 4, 4, W, wm);
    EXPECT_NE(px(0, 0), W);
    wm_screen_lock(nullptr, wm);
    fb_draw_frect(0, 0, 4, 4, W, wm);
    fb_draw_line(10, 10, 20, 13, W, wm);
    wm_screen_unlock(nullptr, wm);
    EXPECT_EQ(px(3, 3), W);
    EXPECT_EQ(px(10, 10), W);
    EXPECT_EQ(px(20, 13), W);
    wm_color* saved = wm->video.fb;
    wm->video.fb = nullptr;
    wm_screen_lock(nullptr, wm);
    fb_draw_frect(0, 0, 4, 4, 0, wm);
    fb_draw_line(0, 0, 4, 4, 0, wm);
    fb_draw_image(0, 0, 4, 4, 0, 0, nullptr, wm);
    wm_screen_unlock(nullptr, wm);
    wm->video.fb = saved;
    EXPECT_EQ(px(3, 3), W);
}

// Without a software screen every primitive goes to the device once per
// region rectangle, as on the GL device.
struct Call {
    char kind;
    int x, y, w, h;
};
std::vector<Call> g_calls;
int counting_start(const char*, int, int, window_manager* wm) {
    wm->screen.screen_xsize = 64;
    wm->screen.screen_ysize = 48;
    return 0;
}
void counting_end(window_manager*) {}
void counting_frect(int x, int y, int w, int h, wm_color, window_manager*) {
    g_calls.push_back({'r', x, y, w, h});
}
void counting_line(int x1, int y1, int x2, int y2, wm_color, window_manager*) {
    g_calls.push_back({'l', x1, y1, x2, y2});
}

TEST_F(Draw, GlBackEndDrawsOncePerRegionRectangle) {
    wm_device_table t = wmtest::g_screen_table;
    t.start = counting_start;
    t.end = counting_end;
    t.draw_frect = counting_frect;
    t.draw_line = counting_line;
    wm_set_device_override(&t);
    ASSERT_EQ(wm_init("test", 64, 48, 0, wm), 0);
    started = true;
    ASSERT_EQ(wm->video.fb, nullptr);
    s = scenes::make_windows(wm, 64, 48);
    ASSERT_EQ(s.main->reg->count, 4);  // above, left of, right of and below "over"
    g_calls.clear();
    on_main([&] { wm_draw_frect(20, 16, 20, 12, W, wm); });  // overlaps "over" and all four rectangles
    ASSERT_EQ(g_calls.size(), 4u);
    for (const Call& c : g_calls) {
        bool under_over = c.x < 38 && c.x + c.w > 26 && c.y < 28 && c.y + c.h > 20;
        EXPECT_FALSE(under_over) << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
    g_calls.clear();
    on_main([&] { wm_draw_line(0, 21, 59, 21, W, wm); });  // crosses "over"
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].x, 2);
    EXPECT_EQ(g_calls[0].w, 25);  // x2 of the left piece
    EXPECT_EQ(g_calls[1].x, 38);
    EXPECT_EQ(g_calls[1].w, 61);
}

TEST_F(Draw, GoldenPrimitives) {
    screen();
    scenes::primitives(wm, s);
    expect_golden("draw_primitives");
}

struct TextCase {
    const char* name;
    bool russian;
    int zoom;
};

TEST_F(Draw, GoldenText) {
    for (TextCase c : {TextCase{"draw_text_en_256", false, 256}, TextCase{"draw_text_ru_256", true, 256},
                       TextCase{"draw_text_en_512", false, 512}, TextCase{"draw_text_ru_512", true, 512}}) {
        SCOPED_TRACE(c.name);
        int k = c.zoom / 256;
        screen(scenes::kTextXSize * k, scenes::kTextYSize * k);
        wm->font.font_zoom = c.zoom;
        wm_fonts_init(wm);
        scenes::text(wm, s, c.russian);
        expect_golden(c.name);
        stop();
    }
}

}  // namespace
