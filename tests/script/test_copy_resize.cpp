// The copy-and-resize kernel: the worked cases of its rules, then a few
// thousand random integer cases checked bit for bit against the numpy model
// in tests/tools/resize_model.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "script/tur_container.h"
#include "script/tur_container_ops.h"
#include "tests/common/test_util.h"

namespace {

template <typename T>
std::vector<T> run(int type, int flags, std::vector<T> src, int sxs, int sys, std::vector<T> dst, int dxs,
                   int dys, std::vector<int> rect = {0, 0, 0, 0, 0, 0, 0, 0}) {
    tur_copy_params p = {};
    p.dst = dst.data();
    p.src = src.data();
    p.type = type;
    p.flags = flags;
    p.dst_xsize = dxs;
    p.dst_ysize = dys;
    p.src_xsize = sxs;
    p.src_ysize = sys;
    p.dx = rect[0], p.dy = rect[1], p.dw = rect[2], p.dh = rect[3];
    p.sx = rect[4], p.sy = rect[5], p.sw = rect[6], p.sh = rect[7];
    tur_data_copy_and_resize(&p);
    return dst;
}

TEST(CopyResize, WorkedCases) {
    // Columns at 0, 0.5 and 1; every blend weighs by 32767 / 32768.
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_INTERP2, {0, 32767}, 2, 1, {9, 9, 9}, 3, 1),
              (std::vector<int32_t>{0, 16382, 32765}));
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_INTERP1, {1, 2, 3, 4}, 4, 1, {0, 0}, 2, 1),
              (std::vector<int32_t>{1, 3}));
    // A destination rectangle from dx = -2 copies the right half of the source.
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_INTERP1, {1, 2, 3, 4}, 4, 1, {0, 0, 0, 0}, 4, 1,
                           {-2, 0, 4, 1, 0, 0, 4, 1}),
              (std::vector<int32_t>{3, 4, 0, 0}));
    // A source rectangle from sx = -1 is cut to sx = 0, sw = 2 and stretched.
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_INTERP1, {5, 6, 7}, 3, 1, {0, 0, 0, 0}, 4, 1,
                           {0, 0, 4, 1, -1, 0, 3, 1}),
              (std::vector<int32_t>{5, 5, 6, 6}));
    // Colour blend with f = 128 between pure red and pure green.
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_COLOR_INTERP2, {255, 65280}, 2, 1, {0, 0, 0}, 3, 1)[1],
              127 | 127 << 8);
    // INT64 is not handled, and a rectangle starting past the container does nothing.
    EXPECT_EQ(run<int64_t>(TUR_INT64, RESIZE_INTERP1, {1, 2}, 2, 1, {7, 7}, 2, 1),
              (std::vector<int64_t>{7, 7}));
    EXPECT_EQ(run<int32_t>(TUR_INT32, RESIZE_INTERP1, {1, 2}, 2, 1, {7, 7}, 2, 1, {2, 0, 1, 1, 0, 0, 0, 0}),
              (std::vector<int32_t>{7, 7}));
    // Float: the first and last elements fall on the source's.
    auto f = run<float>(TUR_FLOAT32, RESIZE_INTERP2, {0.0f, 1.0f}, 2, 1, {9, 9, 9, 9, 9}, 5, 1);
    EXPECT_FLOAT_EQ(f[0], 0.0f);
    EXPECT_FLOAT_EQ(f[2], 0.5f);
    EXPECT_FLOAT_EQ(f[4], 1.0f);
}

TEST(CopyResize, NeverWritesOutsideTheDestination) {
    // Rectangles far outside both containers, huge sizes and negative ones.
    std::vector<std::vector<int>> rects = {{-1000, -1000, 2000, 2000, 0, 0, 3, 3},
                                           {1, 1, 1000000, 1000000, -5, -5, 100, 100},
                                           {0, 0, -3, -3, 0, 0, 0, 0},
                                           {-2147483647, 0, 2147483647, 1, 0, 0, 2147483647, 1},
                                           {0, 0, 4, 4, 2, 2, 2147483647, 2147483647}};
    for (const auto& r : rects) {
        std::vector<int32_t> dst(4 * 4 + 8, 77);
        tur_copy_params p = {};
        std::vector<int32_t> src(9, 5);
        p.dst = dst.data() + 4;
        p.src = src.data();
        p.type = TUR_INT32;
        p.flags = RESIZE_INTERP2;
        p.dst_xsize = 4, p.dst_ysize = 3;
        p.src_xsize = 3, p.src_ysize = 3;
        p.dx = r[0], p.dy = r[1], p.dw = r[2], p.dh = r[3], p.sx = r[4], p.sy = r[5], p.sw = r[6],
        p.sh = r[7];
        tur_data_copy_and_resize(&p);
        for (int i = 0; i < 4; i++) EXPECT_EQ(dst[i], 77);
        for (size_t i = 4 + 12; i < dst.size(); i++) EXPECT_EQ(dst[i], 77);
    }
}

// A source wider or taller than 2^30 elements leaves no fraction bits: the
// positions step in whole elements (no negative shift). Only the first two
// elements are read when the destination is one element.
TEST(CopyResize, SourcesAbove2To30Elements) {
    const int huge = (1 << 30) + 8;
    for (int flags : {RESIZE_INTERP1, RESIZE_INTERP2}) {
        SCOPED_TRACE(flags);
        // Linear: fraction 0, each blend weighing by 32767 / 32768 (two
        // blends across a row, one down a column).
        EXPECT_EQ(run<int32_t>(TUR_INT32, flags, {5, 6, 7, 8}, huge, 1, {0}, 1, 1)[0],
                  flags == RESIZE_INTERP1 ? 5 : 3);
        EXPECT_EQ(run<int32_t>(TUR_INT32, flags, {5, 6, 7, 8}, 1, huge, {0}, 1, 1)[0],
                  flags == RESIZE_INTERP1 ? 5 : 4);
    }
}

// Random cases against the numpy model: every integer type and arithmetic,
// nearest and linear, whole containers and clipped rectangles.
TEST(CopyResize, MatchesTheNumpyModel) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy";
    std::string path = ktest::sandbox_path("resize_cases.txt");
    std::ofstream out(path);
    std::mt19937 rng(12345);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    struct kind {
        int type, flags;
    };
    const kind kinds[] = {{0, 1}, {0, 2}, {0, 34}, {1, 1}, {1, 2}, {1, 34}, {2, 1}, {2, 2}, {2, 18}, {2, 34}};
    int cases = 0;
    for (const kind& k : kinds) {
        for (int it = 0; it < 300; it++) {
            int sxs = rnd(1, 9), sys = rnd(1, 9), dxs = rnd(1, 17), dys = rnd(1, 17);
            std::vector<int> rect(8, 0);
            if (it % 3 == 1) {
                rect = {rnd(-6, dxs), rnd(-6, dys), rnd(0, 20), rnd(0, 20),
                        rnd(-3, sxs), rnd(-3, sys), rnd(0, 10), rnd(0, 10)};
            } else if (it % 3 == 2) {
                rect = {0, 0, 0, 0, rnd(-2, sxs), rnd(-2, sys), rnd(0, 10), rnd(0, 10)};
            }
            int64_t lo = k.type == 0 ? -128 : k.type == 1 ? -32768 : (k.flags == 18 ? INT32_MIN : -70000);
            int64_t hi = k.type == 0 ? 127 : k.type == 1 ? 32767 : (k.flags == 18 ? INT32_MAX : 70000);
            std::uniform_int_distribution<int64_t> val(lo, hi);
            std::vector<int32_t> src(sxs * sys), before(dxs * dys);
            for (auto& v : src) v = (int32_t)val(rng);
            for (auto& v : before) v = (int32_t)val(rng);
            std::vector<int32_t> after;
            if (k.type == 0) {
                std::vector<int8_t> s(src.begin(), src.end()), d(before.begin(), before.end());
                auto r = run<int8_t>(k.type, k.flags, s, sxs, sys, d, dxs, dys, rect);
                after.assign(r.begin(), r.end());
            } else if (k.type == 1) {
                std::vector<int16_t> s(src.begin(), src.end()), d(before.begin(), before.end());
                auto r = run<int16_t>(k.type, k.flags, s, sxs, sys, d, dxs, dys, rect);
                after.assign(r.begin(), r.end());
            } else {
                after = run<int32_t>(k.type, k.flags, src, sxs, sys, before, dxs, dys, rect);
            }
            out << k.type << ' ' << k.flags << ' ' << dxs << ' ' << dys << ' ' << sxs << ' ' << sys;
            for (int v : rect) out << ' ' << v;
            out << " |";
            for (int v : src) out << ' ' << v;
            out << " |";
            for (int v : before) out << ' ' << v;
            out << " |";
            for (int v : after) out << ' ' << v;
            out << '\n';
            cases++;
        }
    }
    out.close();
    std::string cmd = py + " " + ktest::source_dir() + "/tests/tools/resize_model.py " + path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cases << " cases; see the mismatches above";
}

}  // namespace
