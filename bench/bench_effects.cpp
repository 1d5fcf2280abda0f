// Effect modules in a net, in ns per frame, at their defaults and at their
// most expensive settings. Peers in the same run: the Freeverb LADSPA plugin
// of Debian's cmt beside the Reverb, and a plain double-precision biquad
// cascade beside Filter Pro (scipy's sosfilt is timed by bench_effects.py).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/psynth.h"
#include "bench/bench_common.h"

#if __has_include(<ladspa.h>)
#include <ladspa.h>
#define HAVE_LADSPA 1
#endif

namespace {

// Measures what effect modules cost per frame. BM_Effect links a noise source through one effect
// into module 0, applies an entry of kSettings and renders blocks of kBlock frames; BM_SourceOnly
// renders the source alone. The plain biquads and the LADSPA reverb work on equally long blocks of
// noise outside the net, so their ns/frame figures can be set beside the others. Nets, buffers and
// settings are prepared before the timed loops, and filter state carries over from one block to
// the next.
const int kBlock = 882;

// A stereo noise source.
int64_t noise_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            // The module's data is one 32-bit word: the generator state that the render case
            // advances.
            return sizeof(uint32_t);
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_GET_INPUTS:
            return 0;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        case PSYNTH_CMD_RENDER: {
            psynth_module* m = &net->mods[mod];
            uint32_t* s = (uint32_t*)m->data;
            // Both channels draw on the same state in turn, so left and right get successive
            // stretches of the sequence, not copies. Writing starts at the module's offset, so a
            // render of part of a block fills just that part.
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < m->frames; i++) {
                    *s = *s * 1664525u + 1013904223u;
                    // Read as signed and divided by 2^32, the state gives values from -0.5 to 0.5:
                    // a state of 0 steps to 1013904223, written as about 0.236.
                    m->out_bufs[c][m->offset + i] = (float)(int32_t)*s / 4294967296.0f;
                }
            return PSYNTH_RENDER_SIGNAL;
        }
        default:
            return 0;
    }
}

// The type name serves for the module lookup, the module's own name and the benchmark label. An
// empty controller list leaves the module at its defaults.
struct Setting {
    const char* type;
    std::vector<std::pair<int, int>> ctls;  // controller, raw event value
};

// Settings by benchmark argument: 0 defaults, 1 the worst case.
const Setting kSettings[][2] = {
    {{"Amplifier", {}}, {"Amplifier", {{0, 16384}, {2, 20000}, {4, 0}, {5, 1}, {8, 30000}}}},
    {{"Filter", {}}, {"Filter", {{12, 3}, {9, 32768}, {1, 8000}}}},
    {{"Filter Pro", {}}, {"Filter Pro", {{8, 7}, {13, 16384}, {10, 2}, {11, 16384}}}},
    {{"Delay", {}}, {"Delay", {{10, 16384}, {12, 1}}}},
    {{"Echo", {}}, {"Echo", {{7, 1}}}},
    {{"Reverb", {}}, {"Reverb", {{7, 2}, {8, 32768}}}},
    {{"Distortion", {}}, {"Distortion", {{2, 16384}, {3, 8}, {4, 10000}, {5, 16384}, {1, 7}}}},
    {{"Flanger", {}}, {"Flanger", {{6, 32768}}}},
    {{"Vibrato", {}}, {"Vibrato", {{1, 32768}}}},
    {{"EQ", {}}, {"EQ", {{1, 0}}}},
    {{"DC Blocker", {}}, {"DC Blocker", {}}},
    {{"Loop", {}}, {"Loop", {{3, 128}}}},
    {{"Compressor", {}}, {"Compressor", {{5, 1}}}},
    {{"Smooth", {}}, {"Smooth", {{4, 1}}}},
    {{"Vocal filter", {}}, {"Vocal filter", {{7, 16384}}}},
    {{"WaveShaper", {}}, {"WaveShaper", {{0, 20000}, {1, 16384}}}},
    {{"Modulator", {}}, {"Modulator", {{1, 1}}}},
    {{"Feedback", {}}, {"Feedback", {{0, 32768}}}},
};

void BM_Effect(benchmark::State& state) {
    bench::synth_init_once();
    const Setting& s = kSettings[state.range(0)][state.range(1)];
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    // The net is freshly allocated memory, so it is zeroed before psynth_init works on it.
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    int src = psynth_add_module(-1, noise_handler, "noise", 0, 0, 0, 0, 125, 6, net);
    int fx = psynth_add_module(-1, psynth_find_module_type(s.type, nullptr), s.type, 0, 0, 0, 0, 125, 6, net);
    psynth_do_command((uint32_t)fx, PSYNTH_CMD_SETUP_DONE, net);
    // The first argument receives from the second: noise into the effect here, the effect into
    // module 0 below.
    psynth_make_link((uint32_t)fx, (uint32_t)src, net);
    // The Modulator gets a second noise module as another input, so its figure includes the cost
    // of two sources.
    if (!strcmp(s.type, "Modulator")) {
        int src2 = psynth_add_module(-1, noise_handler, "noise2", 0, 0, 0, 0, 125, 6, net);
        psynth_make_link((uint32_t)fx, (uint32_t)src2, net);
    }
    psynth_make_link(0, (uint32_t)fx, net);
    for (auto [c, v] : s.ctls) {
        psynth_event e{};
        e.command = PSYNTH_CMD_SET_CTL;
        e.note.ctl = (uint16_t)c;
        // Values are sent as 16 bits, so those in the table must lie within 0 to 65535.
        e.note.value = (uint16_t)v;
        psynth_handle_event((uint32_t)fx, &e, net);
    }
    auto render = [&] {
        psynth_render_setup(kBlock, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
    };
    // Twenty untimed blocks, 20 * 882 = 17640 frames or 0.4 s at 44100, go first, so the work of
    // starting up isn't measured.
    for (int i = 0; i < 20; i++) render();
    for (auto _ : state) render();
    state.SetLabel(std::string(s.type) + (state.range(1) ? " worst" : " defaults"));
    // An inverted rate is time divided by frames: iterations of 8.82 us give 8.82 us / 882 = 10
    // ns.
    state.counters["ns/frame"] = benchmark::Counter(
        (double)kBlock * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    psynth_close(net);
}
// The dense range includes its end, hence the - 1: 18 rows give 0 to 17, with two settings for
// each. The count comes from the array, so a new row is picked up without a change here.
BENCHMARK(BM_Effect)
    ->ArgsProduct({benchmark::CreateDenseRange(0, (int)(sizeof(kSettings) / sizeof(kSettings[0])) - 1, 1),
                   {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The net with the noise source only, to subtract from the figures above.
void BM_SourceOnly(benchmark::State& state) {
    bench::synth_init_once();
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    int src = psynth_add_module(-1, noise_handler, "noise", 0, 0, 0, 0, 125, 6, net);
    psynth_make_link(0, (uint32_t)src, net);
    for (auto _ : state) {
        psynth_render_setup(kBlock, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
    }
    state.counters["ns/frame"] = benchmark::Counter(
        (double)kBlock * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    psynth_close(net);
}
BENCHMARK(BM_SourceOnly)->Unit(benchmark::kMicrosecond);

// Peer of Filter Pro at 48 dB (four biquads, two channels) in doubles.
void BM_PlainBiquads(benchmark::State& state) {
    const int stages = (int)state.range(0);
    std::vector<float> in(kBlock * 2), out(kBlock * 2);
    uint32_t s = 1;
    for (float& x : in) {
        s = s * 1664525u + 1013904223u;
        x = (float)(int32_t)s / 4294967296.0f;
    }
    // Four values of history per stage and channel, kept outside the timed loop so that one block
    // continues from the last. The first dimension limits stages to 8.
    double st[8][2][4] = {};
    const double b0 = 0.0039, b1 = 0.0078, b2 = 0.0039, a1 = -1.8153, a2 = 0.8310;
    for (auto _ : state) {
        for (int c = 0; c < 2; c++) {
            for (int i = 0; i < kBlock; i++) {
                double x = in[c * kBlock + i];
                for (int k = 0; k < stages; k++) {
                    double* h = st[k][c];
                    // h[0] and h[1] are the last two inputs, h[2] and h[3] the last two outputs.
                    // From zero history an input of 1 gives y = 0.0039; a following 0 gives 0.0078
                    // * 1 + 1.8153 * 0.0039, about 0.0149.
                    double y = b0 * x + b1 * h[0] + b2 * h[1] - a1 * h[2] - a2 * h[3];
                    // The older value moves back before the newer one overwrites it. x then
                    // becomes y, because the next stage filters this one's output.
                    h[1] = h[0];
                    h[0] = x;
                    h[3] = h[2];
                    h[2] = y;
                    x = y;
                }
                out[c * kBlock + i] = (float)x;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ns/frame"] = benchmark::Counter(
        (double)kBlock * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PlainBiquads)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

#ifdef HAVE_LADSPA
// cmt's Freeverb 3 through its LADSPA descriptor, stereo in and out.
void BM_CmtFreeverb(benchmark::State& state) {
    void* lib = dlopen("/usr/lib/ladspa/cmt.so", RTLD_NOW);
    if (!lib) {
        state.SkipWithError("cmt.so not installed (apt-get install cmt)");
        return;
    }
    auto fn = (LADSPA_Descriptor_Function)dlsym(lib, "ladspa_descriptor");
    const LADSPA_Descriptor* d = nullptr;
    // Asks for descriptors by index until one is null or has the right label, so d ends up as the
    // match or null. If dlsym fails, fn is null, the loop doesn't run and d stays null too.
    for (unsigned long i = 0; fn && (d = fn(i)); i++)
        if (!strcmp(d->Label, "freeverb3")) break;
    if (!d) {
        state.SkipWithError("no freeverb3 in cmt.so");
        dlclose(lib);
        return;
    }
    LADSPA_Handle h = d->instantiate(d, 44100);
    std::vector<float> in[2], out[2];
    uint32_t s = 1;
    for (int c = 0; c < 2; c++) {
        in[c].resize(kBlock);
        out[c].resize(kBlock);
        for (float& x : in[c]) {
            s = s * 1664525u + 1013904223u;
            x = (float)(int32_t)s / 4294967296.0f;
        }
    }
    float freeze = 0, room = 0.5f, damp = 0.5f, wet = 0.3f, dry = 1, width = 1;
    // Ports hold pointers, so this order decides which value reaches ports 4 to 9, and the
    // variables and buffers must live until the last run.
    float* ctl[] = {&freeze, &room, &damp, &wet, &dry, &width};
    d->connect_port(h, 0, in[0].data());
    d->connect_port(h, 1, in[1].data());
    d->connect_port(h, 2, out[0].data());
    d->connect_port(h, 3, out[1].data());
    for (int p = 0; p < 6; p++) d->connect_port(h, 4 + p, ctl[p]);
    // activate is optional in LADSPA and may be null.
    if (d->activate) d->activate(h);
    for (auto _ : state) {
        d->run(h, kBlock);
        benchmark::DoNotOptimize(out[0].data());
    }
    state.counters["ns/frame"] = benchmark::Counter(
        (double)kBlock * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The plugin's code and descriptor live in the library, so the instance is cleaned up before
    // the library is unloaded.
    d->cleanup(h);
    dlclose(lib);
}
BENCHMARK(BM_CmtFreeverb)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
