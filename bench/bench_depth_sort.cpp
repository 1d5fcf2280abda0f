// sort_triangles3d of a large random mesh, called from a script, against
// the same work in plain C++ on the same arrays: the depths (the mean z of
// each triangle's vertices), libstdc++'s std::stable_sort of the triangle
// numbers by depth, and the order written into element 7 of each triangle.
// One iteration a repetition: a build whose sort is quadratic takes
// minutes at 600,000 triangles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"

namespace {

// A mesh of n triangles over n vertices with random depths, in a VM whose
// program sorts it.
struct Mesh {
    tur_vm* vm = nullptr;
    int32_t v = -1, t = -1;
    explicit Mesh(int32_t n) {
        static const bool started = [] {
            stime_global_init();
            smem_global_init();
            sfs_global_init();
            slog_global_init(nullptr);
            return true;
        }();
        (void)started;
        vm = new tur_vm();
        tur_vm_init(vm, nullptr);
        // (v and t are set below; the dead branch keeps the compiler from warning.)
        const std::string src = "if 0 { v = 0 t = 0 } sort_triangles3d(v, t)";
        tur_compile(src.data(), (int32_t)src.size(), "bench.turo", "", vm);
        tur_container *vc, *tc;
        v = tur_vm_new_container(-1, 8 * n, 1, TUR_FLOAT32, nullptr, vm, 0, 0, &vc);
        t = tur_vm_new_container(-1, 8 * n, 1, TUR_INT32, nullptr, vm, 0, 0, &tc);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> z(-100.0f, 100.0f);
        for (int32_t i = 0; i < n; i++) ((float*)vc->data)[8 * i + 2] = z(rng);
        for (int32_t i = 0; i < n; i++)
            for (int j = 0; j < 3; j++) ((int32_t*)tc->data)[8 * i + j] = (int32_t)(rng() % (uint32_t)n);
        // One-letter globals have fixed numbers (their character).
        vm->vars['v'].i = v;
        vm->vars['v'].type = TUR_CELL_INT;
        vm->vars['t'].i = t;
        vm->vars['t'].type = TUR_CELL_INT;
    }
    ~Mesh() {
        tur_vm_deinit(vm);
        delete vm;
    }
};

void BM_SortTriangles3d(benchmark::State& state) {
    Mesh m((int32_t)state.range(0));
    for (auto _ : state) tur_vm_run(0, 0, nullptr, 2, m.vm);
    // The script's order is the peer's.
    const tur_container* tc = tur_vm_get_container(m.t, m.vm);
    const tur_container* vc = tur_vm_get_container(m.v, m.vm);
    const int32_t n = (int32_t)state.range(0);
    std::vector<float> depth((size_t)n);
    std::vector<int32_t> order((size_t)n);
    for (int32_t i = 0; i < n; i++) {
        float sum = 0;
        for (int j = 0; j < 3; j++)
            sum += ((const float*)vc->data)[8 * ((const int32_t*)tc->data)[8 * i + j] + 2];
        depth[i] = sum / 3;
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return depth[a] < depth[b]; });
    for (int32_t i = 0; i < n; i++)
        if (((const int32_t*)tc->data)[8 * i + 7] != order[i]) {
            state.SkipWithError("the script's order differs from std::stable_sort's");
            break;
        }
}

void BM_StableSortPeer(benchmark::State& state) {
    Mesh m((int32_t)state.range(0));
    const tur_container* tc = tur_vm_get_container(m.t, m.vm);
    const tur_container* vc = tur_vm_get_container(m.v, m.vm);
    const int32_t n = (int32_t)state.range(0);
    int32_t* tri = (int32_t*)tc->data;
    const float* vert = (const float*)vc->data;
    for (auto _ : state) {
        std::vector<float> depth((size_t)n);
        std::vector<int32_t> order((size_t)n);
        for (int32_t i = 0; i < n; i++) {
            float sum = 0;
            for (int j = 0; j < 3; j++) sum += vert[8 * tri[8 * i + j] + 2];
            depth[i] = sum / 3;
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](int32_t a, int32_t b) { return depth[a] < depth[b]; });
        for (int32_t i = 0; i < n; i++) tri[8 * i + 7] = order[i];
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_SortTriangles3d)
    ->Arg(160000)
    ->Arg(600000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StableSortPeer)
    ->Arg(160000)
    ->Arg(600000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
