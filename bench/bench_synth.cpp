// Module net render overhead and the voice mixer, each against a plain loop
// that does the same useful work without the net: N trivial modules called
// directly in a loop, and a bare multiply-add of one voice into a buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/psynth.h"
#include "bench/bench_common.h"

namespace {

// A trivial generator: writes a constant over its piece.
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

__attribute__((noinline)) void direct_render_block(const std::vector<int>& mods, psynth_net* net, float* sum,
                                                   float* sum2) {
    for (size_t k = 0; k < mods.size(); k++) {
        psynth_module* m = &net->mods[mods[k]];
        m->offset = 0;
        m->frames = 882;
        psynth_event e{};
        e.command = PSYNTH_CMD_RENDER;
        trivial_handler(mods[k], &e, net);
        const float* o = m->out_bufs[0];
        if (k == 0) {
            memcpy(sum, o, 882 * sizeof(float));
            memcpy(sum2, o, 882 * sizeof(float));
        } else {
            for (int i = 0; i < 882; i++) sum[i] += o[i];
            for (int i = 0; i < 882; i++) sum2[i] += o[i];
        }
    }
    for (int i = 0; i < 882; i++) sum[i] *= 0.3125f;
    for (int i = 0; i < 882; i++) sum2[i] *= 0.3125f;
}

__attribute__((noinline)) void mul_add_voice(const float* src, float* l, float* r, int frames, float g) {
    for (int i = 0; i < frames; i++) l[i] += src[i] * g;
    for (int i = 0; i < frames; i++) r[i] += src[i] * g;
}

// N trivial generators all linked into Output, rendered by the net.
void BM_NetRender(benchmark::State& state) {
    bench::synth_init_once();
    int n = (int)state.range(0);
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    for (int i = 0; i < n; i++) {
        int m = psynth_add_module(-1, trivial_handler, nullptr, 0, 0, 0, 0, 125, 6, net);
        psynth_make_link(0, (uint32_t)m, net);
    }
    for (auto _ : state) {
        psynth_render_setup(882, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        benchmark::DoNotOptimize(net->mods[0].in_bufs[0][881]);
    }
    state.SetItemsProcessed(state.iterations() * n);
    psynth_close(net);
}

// Peer: the same N handlers called directly, each mono output summed into
// both channels of a stereo sum and the sum scaled by the volume, which is
// the useful work of the net render.
void BM_DirectRender(benchmark::State& state) {
    bench::synth_init_once();
    int n = (int)state.range(0);
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    std::vector<int> mods;
    for (int i = 0; i < n; i++)
        mods.push_back(psynth_add_module(-1, trivial_handler, nullptr, 0, 0, 0, 0, 125, 6, net));
    std::vector<float> sum(882), sum2(882);
    for (auto _ : state) {
        direct_render_block(mods, net, sum.data(), sum2.data());
        benchmark::DoNotOptimize(sum[881]);
        benchmark::DoNotOptimize(sum2[881]);
    }
    state.SetItemsProcessed(state.iterations() * n);
    psynth_close(net);
}

// The voice mixer adding one settled stereo voice (gain 0.7, centre pan).
void BM_MixVoice(benchmark::State& state) {
    bench::synth_init_once();
    int frames = (int)state.range(0);
    std::vector<float> src(frames, 0.5f), l(frames), r(frames);
    float* out[2] = {l.data(), r.data()};
    psynth_mix_state st{};
    st.reset = 1;
    float coef[2] = {0.01f, 0.99f};
    int64_t vp = (int64_t)22938 | ((int64_t)0x8000 << 32);
    for (auto _ : state) {
        int res = psynth_mix_voice(1, out, 2, 0, frames, src.data(), nullptr, frames, vp, &st, coef, 44100);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(l[0]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Peer: the bare multiply-add of the same voice into both channels.
void BM_MulAdd(benchmark::State& state) {
    int frames = (int)state.range(0);
    std::vector<float> src(frames, 0.5f), l(frames), r(frames);
    float g = 22938.0f / 32768.0f;
    for (auto _ : state) {
        mul_add_voice(src.data(), l.data(), r.data(), frames, g);
        benchmark::DoNotOptimize(l[0]);
        benchmark::DoNotOptimize(r[0]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(BM_NetRender)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_DirectRender)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK(BM_MixVoice)->Arg(882);
BENCHMARK(BM_MulAdd)->Arg(882);

}  // namespace

BENCHMARK_MAIN();
