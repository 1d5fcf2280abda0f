// Memory manager against glibc malloc: one allocate/free pair, a batch of
// blocks freed in scattered order, and a growing buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/smem.h"

namespace {

struct Malloc {
    static void* alloc(size_t n) { return malloc(n); }
    static void release(void* p) { free(p); }
    static void* resize(void* p, size_t n) { return realloc(p, n); }
};

struct Smem {
    static void* alloc(size_t n) { return smem_alloc(n); }
    static void release(void* p) { smem_free(p); }
    static void* resize(void* p, size_t n) { return smem_resize(p, n); }
};

template <class A>
void BM_AllocFree(benchmark::State& state) {
    smem_global_init();
    size_t size = (size_t)state.range(0);
    for (auto _ : state) {
        void* p = A::alloc(size);
        benchmark::DoNotOptimize(p);
        A::release(p);
    }
    state.SetItemsProcessed(state.iterations());
}

// 1024 live blocks of mixed sizes, freed in a scattered order, so unlinking
// happens in the middle of the list.
template <class A>
void BM_Batch(benchmark::State& state) {
    smem_global_init();
    const int n = 1024;
    std::vector<void*> blocks(n);
    std::vector<int> order(n);
    uint32_t seed = 12345;
    for (int i = 0; i < n; i++) order[i] = i;
    for (int i = n - 1; i > 0; i--) {
        seed = seed * 1103515245u + 12345u;
        std::swap(order[i], order[seed % (uint32_t)(i + 1)]);
    }
    for (auto _ : state) {
        for (int i = 0; i < n; i++) blocks[i] = A::alloc(16 + (size_t)(i * 37) % 2000);
        for (int i = 0; i < n; i++) A::release(blocks[order[i]]);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// A buffer grown 16 bytes at a time to 64 KiB, as readers of unknown
// length do.
template <class A>
void BM_Grow(benchmark::State& state) {
    smem_global_init();
    for (auto _ : state) {
        void* p = nullptr;
        for (size_t n = 16; n <= 65536; n += 16) p = A::resize(p, n);
        A::release(p);
    }
    state.SetItemsProcessed(state.iterations() * 4096);
}

BENCHMARK(BM_AllocFree<Malloc>)->Arg(16)->Arg(256)->Arg(4096)->Name("AllocFree/malloc");
BENCHMARK(BM_AllocFree<Smem>)->Arg(16)->Arg(256)->Arg(4096)->Name("AllocFree/smem");
BENCHMARK(BM_Batch<Malloc>)->Name("Batch1024/malloc");
BENCHMARK(BM_Batch<Smem>)->Name("Batch1024/smem");
BENCHMARK(BM_Grow<Malloc>)->Name("Grow64K/malloc");
BENCHMARK(BM_Grow<Smem>)->Name("Grow64K/smem");

}  // namespace

BENCHMARK_MAIN();
