// Project file load and save: a project of 256 Generator modules (each with
// its controllers and a drawn waveform chunk, linked to the output) and 64
// patterns of 64 lines x 8 channels, saved to and loaded from a memory file.
// Peers measured in the same run: the same bytes written with one call, and
// the same blocks read through the block reader without building anything.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"

namespace {

const int kModules = 256;
const int kPatterns = 64;

void init_once() {
    static bool done = false;
    if (done) return;
    stime_global_init();
    smem_global_init();
    slog_set_switches(1, 1);
    sfs_global_init();
    corvid_block_ids_init();
    done = true;
}

corvid_engine* new_engine() {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr, nullptr,
                nullptr, nullptr, e);
    return e;
}

void free_engine(corvid_engine* e) {
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

corvid_engine* make_project() {
    init_once();
    corvid_engine* e = new_engine();
    psynth_handler gen = psynth_find_module_type("Generator", e);
    float wave[32];
    for (int i = 0; i < 32; i++) wave[i] = (float)(i - 16) / 16.0f;
    for (int i = 0; i < kModules; i++) {
        int m = psynth_add_module(-1, gen, nullptr, 0, i * 10, i * 5, 0, 125, 6, e->net);
        psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, e->net);
        psynth_curve((uint32_t)m, 0, wave, 32, 1, e->net);
        psynth_make_link(0, (uint32_t)m, e->net);
    }
    uint32_t seed = 1;
    for (int p = 0; p < kPatterns; p++) {
        int slot = corvid_new_pattern(64, 8, p * 64, 0, (uint32_t)p, e);
        for (int l = 0; l < 64; l++)
            for (int t = 0; t < 8; t++) {
                seed = seed * 1664525u + 1013904223u;
                if (seed >> 30) continue;  // a quarter of the cells hold notes
                corvid_cell* c = corvid_get_cell(slot, l, t, e);
                c->note = (uint8_t)(36 + (seed >> 8) % 48);
                c->vel = 128;
                c->mod = (uint16_t)(2 + (seed >> 16) % kModules);
            }
    }
    return e;
}

std::vector<uint8_t> save_bytes(corvid_engine* e) {
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    corvid_save_proj_to_fd(f, 0, e);
    const uint8_t* d = (const uint8_t*)sfs_get_data(f);
    std::vector<uint8_t> b(d, d + sfs_get_data_size(f));
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
    return b;
}

sfs_handle open_copy(const std::vector<uint8_t>& b) {
    void* block = smem_alloc(b.size());
    memcpy(block, b.data(), b.size());
    return sfs_open_in_memory(nullptr, block, b.size());
}

void close_file(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

void BM_SaveProject(benchmark::State& state) {
    corvid_engine* e = make_project();
    size_t bytes = 0;
    for (auto _ : state) {
        sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
        corvid_save_proj_to_fd(f, 0, e);
        bytes = sfs_get_data_size(f);
        close_file(f);
    }
    state.counters["file_bytes"] = (double)bytes;
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    free_engine(e);
}
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond);

// Peer of the save: the same bytes into a memory file with one write.
void BM_PeerWriteSameBytes(benchmark::State& state) {
    corvid_engine* e = make_project();
    std::vector<uint8_t> b = save_bytes(e);
    free_engine(e);
    for (auto _ : state) {
        sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
        sfs_write(b.data(), 1, b.size(), f);
        close_file(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * b.size()));
}
BENCHMARK(BM_PeerWriteSameBytes)->Unit(benchmark::kMillisecond);

void BM_LoadProject(benchmark::State& state) {
    corvid_engine* src = make_project();
    std::vector<uint8_t> b = save_bytes(src);
    free_engine(src);
    corvid_engine* e = new_engine();
    for (auto _ : state) {
        sfs_handle f = open_copy(b);
        if (corvid_load_proj_from_fd(f, 0, e) != 0) state.SkipWithError("load failed");
        close_file(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * b.size()));
    free_engine(e);
}
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond);

// Peer of the load: the same blocks through the block reader, nothing built.
void BM_PeerReadBlocksOnly(benchmark::State& state) {
    corvid_engine* src = make_project();
    std::vector<uint8_t> b = save_bytes(src);
    free_engine(src);
    for (auto _ : state) {
        sfs_handle f = open_copy(b);
        sfs_seek(f, 8, SEEK_SET);
        corvid_block_reader* r = corvid_block_reader_new(nullptr, f);
        int n = 0;
        while (load_block(r) == 0 && r->kind != CORVID_BLK_END) n++;
        benchmark::DoNotOptimize(n);
        corvid_block_reader_remove(r);
        close_file(f);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * b.size()));
}
BENCHMARK(BM_PeerReadBlocksOnly)->Unit(benchmark::kMillisecond);

// Building the same net and patterns through the engine's own calls: what
// the load has to do at least.
void BM_PeerBuildInMemory(benchmark::State& state) {
    for (auto _ : state) {
        corvid_engine* e = make_project();
        free_engine(e);
    }
}
BENCHMARK(BM_PeerBuildInMemory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
