// Region operations against pixman on the same inputs: union and subtraction
// of random regions, and the covered-region pattern of the visible-region
// recalculation (each window subtracts what lies above it, then adds itself).
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "wm/wm.h"

namespace {

// Runs the same region work through wm_region and through pixman, in pairs of benchmarks that
// differ only in the library. random_rects() turns a seed into a fixed list of these rectangles,
// and ours_of() and pixman_of() build a region from it in each library, so both halves of a pair
// start from equal shapes. x2 and y2 are the far edges, so the width is x2 - x1. Building and
// freeing the inputs of the union and subtract benchmarks stay outside the timed loop; the covered
// benchmarks time the setting of each window rectangle too.
struct Rect {
    int x1, y1, x2, y2;
};

// n random rectangles on a 1024 x 768 screen, from 8 to 300 pixels a side.
std::vector<Rect> random_rects(uint32_t seed, int n) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pos(0, 1000), size(8, 300);
    std::vector<Rect> v;
    for (int i = 0; i < n; i++) {
        // x runs from 0 to 1000 and y is scaled to 0 to 768. Nothing is clipped, so a rectangle
        // may reach past the screen, to 1300 x 1068 at most.
        int x = pos(rng), y = pos(rng) * 768 / 1000;
        // The braces fix the order of evaluation, so the width is drawn before the height and a
        // seed gives the same list to both libraries.
        v.push_back({x, y, x + size(rng), y + size(rng)});
    }
    return v;
}

// Grows r by one rectangle at a time, with r as both source and target, and reuses q for each. The
// caller owns the returned region and must remove it; an empty list gives the new region
// unchanged.
wm_region* ours_of(const std::vector<Rect>& rs) {
    wm_region* r = wm_region_new();
    wm_region* q = wm_region_new();
    for (const Rect& a : rs) {
        wm_region_set_rect(q, a.x1, a.y1, a.x2, a.y2);
        wm_region_union(r, r, q);
    }
    wm_region_remove(q);
    return r;
}

// Initialises r itself, so the caller passes a bare struct and must call fini on it afterwards.
void pixman_of(const std::vector<Rect>& rs, pixman_region32_t* r) {
    pixman_region32_init(r);
    for (const Rect& a : rs) {
        pixman_region32_t q;
        // pixman takes width and height here, not the far corner; sizes of at least 8 keep the
        // unsigned casts valid.
        pixman_region32_init_rect(&q, a.x1, a.y1, (unsigned)(a.x2 - a.x1), (unsigned)(a.y2 - a.y1));
        pixman_region32_union(r, r, &q);
        pixman_region32_fini(&q);
    }
}

void BM_Union_Ours(benchmark::State& st) {
    wm_region* a = ours_of(random_rects(1, (int)st.range(0)));
    wm_region* b = ours_of(random_rects(2, (int)st.range(0)));
    // One target serves every pass, so making and removing it is not timed.
    wm_region* d = wm_region_new();
    for (auto _ : st) {
        wm_region_union(d, a, b);
        benchmark::DoNotOptimize(d->count);
    }
    st.counters["rects"] = d->count;
    wm_region_remove(a);
    wm_region_remove(b);
    wm_region_remove(d);
}

void BM_Union_Pixman(benchmark::State& st) {
    pixman_region32_t a, b, d;
    pixman_of(random_rects(1, (int)st.range(0)), &a);
    pixman_of(random_rects(2, (int)st.range(0)), &b);
    pixman_region32_init(&d);
    for (auto _ : st) {
        pixman_region32_union(&d, &a, &b);
        benchmark::DoNotOptimize(pixman_region32_n_rects(&d));
    }
    st.counters["rects"] = pixman_region32_n_rects(&d);
    pixman_region32_fini(&a);
    pixman_region32_fini(&b);
    pixman_region32_fini(&d);
}

void BM_Subtract_Ours(benchmark::State& st) {
    wm_region* a = ours_of(random_rects(3, (int)st.range(0)));
    wm_region* b = ours_of(random_rects(4, (int)st.range(0)));
    wm_region* d = wm_region_new();
    for (auto _ : st) {
        wm_region_subtract(d, a, b);
        benchmark::DoNotOptimize(d->count);
    }
    st.counters["rects"] = d->count;
    wm_region_remove(a);
    wm_region_remove(b);
    wm_region_remove(d);
}

void BM_Subtract_Pixman(benchmark::State& st) {
    pixman_region32_t a, b, d;
    pixman_of(random_rects(3, (int)st.range(0)), &a);
    pixman_of(random_rects(4, (int)st.range(0)), &b);
    pixman_region32_init(&d);
    for (auto _ : st) {
        pixman_region32_subtract(&d, &a, &b);
        benchmark::DoNotOptimize(pixman_region32_n_rects(&d));
    }
    st.counters["rects"] = pixman_region32_n_rects(&d);
    pixman_region32_fini(&a);
    pixman_region32_fini(&b);
    pixman_region32_fini(&d);
}

// The recalculation pattern over n window rectangles, topmost first.
void BM_Covered_Ours(benchmark::State& st) {
    std::vector<Rect> wins = random_rects(5, (int)st.range(0));
    wm_region* covered = wm_region_new();
    wm_region* reg = wm_region_new();
    for (auto _ : st) {
        // A rectangle without area empties the region, so each pass starts with nothing covered.
        wm_region_set_rect(covered, 0, 0, 0, 0);
        for (const Rect& w : wins) {
            wm_region_set_rect(reg, w.x1, w.y1, w.x2, w.y2);
            // Subtracting must come before the union, or the window would remove itself. With
            // windows of equal height at x 0 to 100 and then 50 to 150, the second keeps 100 to
            // 150 and covered grows to 0 to 150. Adding just the visible rest gives the same
            // covered area as adding the whole window.
            wm_region_subtract(reg, reg, covered);
            wm_region_union(covered, covered, reg);
        }
        benchmark::DoNotOptimize(covered->count);
    }
    wm_region_remove(covered);
    wm_region_remove(reg);
}

void BM_Covered_Pixman(benchmark::State& st) {
    std::vector<Rect> wins = random_rects(5, (int)st.range(0));
    pixman_region32_t covered, reg;
    pixman_region32_init(&covered);
    pixman_region32_init(&reg);
    for (auto _ : st) {
        pixman_region32_clear(&covered);
        for (const Rect& w : wins) {
            pixman_box32_t box = {w.x1, w.y1, w.x2, w.y2};
            // Replaces the region's content with this one box, the counterpart of
            // wm_region_set_rect; the box holds corners, not sizes.
            pixman_region32_reset(&reg, &box);
            pixman_region32_subtract(&reg, &reg, &covered);
            pixman_region32_union(&covered, &covered, &reg);
        }
        benchmark::DoNotOptimize(pixman_region32_n_rects(&covered));
    }
    pixman_region32_fini(&covered);
    pixman_region32_fini(&reg);
}

// The argument is the number of rectangles per input region, or of windows in the covered pair.
BENCHMARK(BM_Union_Ours)->Arg(8)->Arg(64);
BENCHMARK(BM_Union_Pixman)->Arg(8)->Arg(64);
BENCHMARK(BM_Subtract_Ours)->Arg(8)->Arg(64);
BENCHMARK(BM_Subtract_Pixman)->Arg(8)->Arg(64);
BENCHMARK(BM_Covered_Ours)->Arg(16)->Arg(64);
BENCHMARK(BM_Covered_Pixman)->Arg(16)->Arg(64);

}  // namespace

int main(int argc, char** argv) {
    // Written out instead of BENCHMARK_MAIN() so that the globals are set up before the first
    // region is made and smem is released after the last one is removed.
    stime_global_init();
    smem_global_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    smem_global_deinit();
    return 0;
}
