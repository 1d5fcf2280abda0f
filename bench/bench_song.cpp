// Song render overhead beside the net's own render: one line of audio (5,292
// frames at 44.1 kHz, 125 BPM, speed 6, six blocks of 882) rendered by the
// net alone, and by the song engine stopped, playing empty lines, and
// playing lines whose every cell starts a note, with or without an effect.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "bench/bench_common.h"

namespace {

const int kModules = 8;
const int kLine = 5292;

int64_t trivial_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    switch (e->command) {
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_GET_INPUTS:
            return 0;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 1;
        case PSYNTH_CMD_RENDER: {
            psynth_module* m = &net->mods[mod];
            float* out = m->out_bufs[0] + m->offset;
            for (int i = 0; i < m->frames; i++) out[i] = 0.25f;
            return PSYNTH_RENDER_SIGNAL;
        }
        default:
            return 0;
    }
}

// Effects of the note cells in the effect case: the per-line and per-tick
// work of pitch, velocity, sample and timing effects, without tempo changes
// or jumps, so every line lasts as long.
const uint8_t kEffects[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                            0x09, 0x0A, 0x11, 0x12, 0x19, 0x1A, 0x1C, 0x1D};

// An engine with kModules trivial generators linked to the output; with
// tracks > 0 a 64-line pattern whose cells are empty (cells 0), start notes
// (1) or start notes with an effect (2), playing and restarting at its end.
corvid_engine* make_engine(int tracks, int cells, bool play) {
    bench::synth_init_once();
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr, nullptr,
                nullptr, nullptr, e);
    for (int i = 0; i < kModules; i++) {
        int m = psynth_add_module(-1, trivial_handler, nullptr, 0, 0, 0, 0, 125, 6, e->net);
        psynth_make_link(0, (uint32_t)m, e->net);
    }
    if (tracks > 0) {
        int p = corvid_new_pattern(64, tracks, 0, 0, 1, e);
        for (int l = 0; cells && l < 64; l++)
            for (int t = 0; t < tracks; t++) {
                corvid_cell* c = corvid_get_cell(p, l, t, e);
                c->note = (uint8_t)(40 + (l + t) % 40);
                c->mod = (uint16_t)(1 + t % kModules + 1);
                if (cells == 2) {
                    c->ctl = kEffects[(l + 3 * t) % sizeof(kEffects)];
                    c->ctl_val = (uint16_t)(0x0203 + l % 5);
                }
            }
    }
    if (play) corvid_play(0, 1, -1, e);
    return e;
}

void free_engine(corvid_engine* e) {
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
}

// The peer: the net rendering the same six blocks by itself.
__attribute__((noinline)) void net_line(psynth_net* net, float* out) {
    for (int b = 0; b < kLine / 882; b++) {
        psynth_clear_event_queues(net);
        psynth_render_setup(882, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        const float* l = net->mods[0].in_bufs[0];
        const float* r = net->mods[0].in_bufs[1];
        float* o = out + b * 882 * 2;
        for (int i = 0; i < 882; i++) {
            o[i * 2] = l[i];
            o[i * 2 + 1] = r[i];
        }
    }
}

__attribute__((noinline)) void song_line(corvid_engine* e, float* out) {
    corvid_render_request rq{};
    rq.out_type = 2;
    rq.out_buffer = out;
    rq.out_channels = 2;
    rq.frames = kLine;
    corvid_render(&rq, e);
}

void BM_NetLine(benchmark::State& state) {
    corvid_engine* e = make_engine(0, 0, false);
    std::vector<float> out(kLine * 2);
    for (auto _ : state) net_line(e->net, out.data());
    free_engine(e);
}
BENCHMARK(BM_NetLine);

void BM_SongLine(benchmark::State& state) {
    int tracks = (int)state.range(0);
    int cells = (int)state.range(1);
    bool play = state.range(2) != 0;
    corvid_engine* e = make_engine(tracks, cells, play);
    std::vector<float> out(kLine * 2);
    for (auto _ : state) song_line(e, out.data());
    free_engine(e);
}
// stopped; playing empty lines of 8 and 32 tracks, 8 and 32 notes a line,
// and 8 and 32 notes with effects a line.
BENCHMARK(BM_SongLine)
    ->Args({0, 0, 0})
    ->Args({8, 0, 1})
    ->Args({8, 1, 1})
    ->Args({32, 0, 1})
    ->Args({32, 1, 1})
    ->Args({8, 2, 1})
    ->Args({32, 2, 1});

}  // namespace

BENCHMARK_MAIN();
