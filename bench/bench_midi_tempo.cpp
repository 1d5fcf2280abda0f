// MIDI file import against the number of tempo events: two tracks of N
// tempo events each at the same times (12 ticks apart at 96 ticks a
// quarter: one line each), imported by the project loader from memory, with
// the log switched off. Peer: midicsv (Debian's midicsv) writing the same
// file as text, as a whole process, less its time for a one-event file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "bench/bench_common.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"

namespace {

typedef std::vector<uint8_t> bytes;

void be(bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back((uint8_t)(v >> (8 * i)));
}

bytes tempo_track(int n, int base) {
    bytes t;
    for (int i = 0; i < n; i++) {
        t.push_back(i ? 12 : 0);
        const uint32_t us = 60000000u / (uint32_t)(base + i % 50);
        t.insert(t.end(), {0xFF, 0x51, 3, (uint8_t)(us >> 16), (uint8_t)(us >> 8), (uint8_t)us});
    }
    t.insert(t.end(), {0, 0xFF, 0x2F, 0});
    return t;
}

bytes midi_file(int n) {
    bytes b = {'M', 'T', 'h', 'd'};
    be(b, 6, 4);
    be(b, 1, 2);
    be(b, 2, 2);
    be(b, 96, 2);
    for (int base : {60, 200}) {
        bytes t = tempo_track(n, base);
        b.insert(b.end(), {'M', 'T', 'r', 'k'});
        be(b, (uint32_t)t.size(), 4);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

void init_once() {
    static bool done = false;
    if (done) return;
    bench::synth_init_once();
    sfs_global_init();
    corvid_block_ids_init();
    slog_set_switches(1, 1);
    done = true;
}

void BM_MidiImportTempo(benchmark::State& state) {
    init_once();
    const bytes file = midi_file((int)state.range(0));
    for (auto _ : state) {
        corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
        corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr,
                    nullptr, nullptr, nullptr, e);
        void* block = smem_alloc(file.size());
        memcpy(block, file.data(), file.size());
        sfs_handle f = sfs_open_in_memory(nullptr, block, file.size());
        benchmark::DoNotOptimize(corvid_load_proj_from_fd(f, 0, e));
        sfs_close(f);
        smem_free(block);
        corvid_close(e);
        e->~corvid_engine();
        smem_free(e);
    }
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}

// Peer: midicsv over the same file (the process's start-up included; the
// table subtracts the one-event run).
void BM_MidicsvTempo(benchmark::State& state) {
    const bytes file = midi_file((int)state.range(0));
    const char* path = "/tmp/kestrel-bench-midi-tempo.mid";
    FILE* f = fopen(path, "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
    const std::string cmd = std::string("midicsv ") + path + " /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(system(cmd.c_str()));
    state.SetItemsProcessed(state.iterations() * 2 * state.range(0));
}

BENCHMARK(BM_MidiImportTempo)
    ->Arg(1)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MidicsvTempo)
    ->Arg(1)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
