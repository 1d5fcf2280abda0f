// The FFT, Pitch shifter and Pitch Detector modules in a net, in ns per net
// frame (44100 Hz, 882-frame blocks), beside peers doing the same work in
// the same run: FFTW3f running the FFT module's short-time transform (Hann
// window, overlap-add, forward and inverse per hop), and aubio's FFT-based
// YIN ("yinfast") at the detector's analysis rate, block and hop.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/psynth.h"
#include "bench/bench_common.h"

#ifdef KESTREL_HAVE_FFTW
#include <fftw3.h>
#endif
#ifdef KESTREL_HAVE_AUBIO
#include <aubio/aubio.h>
#endif

namespace {

const int kBlock = 882;
const int kRate = 44100;

// A 196 Hz tone with four harmonics and a little noise, both channels.
float source_sample(uint64_t i, uint32_t* s) {
    double v = 0;
    for (int k = 1; k <= 4; k++) v += std::sin(2 * M_PI * 196.0 * k * (double)i / kRate) / k;
    *s = *s * 1664525u + 1013904223u;
    return (float)(0.25 * v) + (float)(int32_t)*s / 4294967296.0f * 0.02f;
}

// Two seconds of the source, made once, so that the net's source costs
// a copy.
const std::vector<float>& source_table() {
    static std::vector<float> t = [] {
        std::vector<float> v(kRate * 2);
        uint32_t seed = 0;
        for (size_t i = 0; i < v.size(); i++) v[i] = source_sample(i, &seed);
        return v;
    }();
    return t;
}

struct SourceState {
    uint64_t pos;
    uint32_t seed;
};

int64_t source_handler(int32_t mod, psynth_event* e, psynth_net* net) {
    switch (e->command) {
        case PSYNTH_CMD_GET_DATA_SIZE:
            return sizeof(SourceState);
        case PSYNTH_CMD_GET_FLAGS:
            return PSYNTH_FLAG_GENERATOR;
        case PSYNTH_CMD_GET_INPUTS:
            return 0;
        case PSYNTH_CMD_GET_OUTPUTS:
            return 2;
        case PSYNTH_CMD_RENDER: {
            psynth_module* m = &net->mods[mod];
            SourceState* s = (SourceState*)m->data;
            const std::vector<float>& t = source_table();
            for (int i = 0; i < m->frames; i++) {
                float v = t[(s->pos + i) % t.size()];
                m->out_bufs[0][m->offset + i] = m->out_bufs[1][m->offset + i] = v;
            }
            s->pos += m->frames;
            return PSYNTH_RENDER_SIGNAL;
        }
        default:
            return 0;
    }
}

struct Setting {
    const char* type;
    const char* label;
    std::vector<std::pair<int, int>> ctls;  // controller, event value
};

const Setting kSettings[] = {
    {"FFT", "defaults: mono, 1024, 2x", {}},
    {"FFT", "stereo, 1024, 2x", {{1, 1}}},
    {"FFT", "stereo, 4096, 4x", {{1, 1}, {2, 6}, {3, 2}}},
    {"FFT",
     "stereo, 4096, 4x, spread + random phase + shift",
     {{1, 1}, {2, 6}, {3, 2}, {8, 16384}, {9, 8000}, {11, 20000}}},
    {"FFT", "mono, 1024, 2x at 22050 Hz (resampled)", {{0, 3}}},
    {"Pitch shifter", "HQ stereo, octave up", {{1, 19661}}},
    {"Pitch shifter", "LQ mono, octave up", {{1, 19661}, {5, 3}}},
    {"Pitch Detector", "defaults: autocorrelation, 12000 Hz, 256, 50 %", {}},
    {"Pitch Detector", "autocorrelation, 44100 Hz, 1024, 50 %, no low-pass", {{7, 2}, {5, 0}}},
    {"Pitch Detector", "zero crossing", {{0, 0}}},
    {"Pitch Detector", "cepstrum, 12000 Hz, 256", {{0, 2}}},
    {"Pitch Detector", "spectral peak, 12000 Hz, 256", {{0, 3}}},
};

psynth_net* new_net() {
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, kRate, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    return net;
}

// Calls of the measured block functions, printed at exit: under callgrind
// (--toggle-collect on one of them) their inclusive instructions divided by
// this count are the stable per-block figure.
struct CallCount {
    long n = 0;
    ~CallCount() { fprintf(stderr, "measured block calls: %ld\n", n); }
} g_calls;

__attribute__((noinline)) void render(psynth_net* net) {
    g_calls.n++;
    psynth_render_setup(kBlock, 0, nullptr, 0, 0, net);
    psynth_render_all(net);
    psynth_clear_event_queues(net);
}

void set_rate_counter(benchmark::State& state, double frames_per_iteration) {
    state.counters["ns/frame"] =
        benchmark::Counter(frames_per_iteration * (double)state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Module(benchmark::State& state) {
    bench::synth_init_once();
    source_table();
    const Setting& s = kSettings[state.range(0)];
    psynth_net* net = new_net();
    int src = psynth_add_module(-1, source_handler, "tone", 0, 0, 0, 0, 125, 6, net);
    int fx = psynth_add_module(-1, psynth_find_module_type(s.type, nullptr), s.type, 0, 0, 0, 0, 125, 6, net);
    psynth_do_command((uint32_t)fx, PSYNTH_CMD_SETUP_DONE, net);
    psynth_make_link((uint32_t)fx, (uint32_t)src, net);
    psynth_make_link(0, (uint32_t)fx, net);
    for (auto [c, v] : s.ctls) {
        psynth_event e{};
        e.command = PSYNTH_CMD_SET_CTL;
        e.note.ctl = (uint16_t)c;
        e.note.value = (uint16_t)v;
        psynth_handle_event((uint32_t)fx, &e, net);
    }
    for (int i = 0; i < 20; i++) render(net);
    for (auto _ : state) render(net);
    state.SetLabel(std::string(s.type) + ", " + s.label);
    set_rate_counter(state, kBlock);
    psynth_close(net);
}
BENCHMARK(BM_Module)
    ->DenseRange(0, (int)(sizeof(kSettings) / sizeof(kSettings[0])) - 1, 1)
    ->Unit(benchmark::kMicrosecond);

// The net with the source alone, to subtract from the figures above.
void BM_SourceOnly(benchmark::State& state) {
    bench::synth_init_once();
    psynth_net* net = new_net();
    int src = psynth_add_module(-1, source_handler, "tone", 0, 0, 0, 0, 125, 6, net);
    psynth_make_link(0, (uint32_t)src, net);
    source_table();
    for (auto _ : state) render(net);
    set_rate_counter(state, kBlock);
    psynth_close(net);
}
BENCHMARK(BM_SourceOnly)->Unit(benchmark::kMicrosecond);

std::vector<float> source_block_set(size_t frames) {
    std::vector<float> v(frames);
    uint32_t seed = 0;
    for (size_t i = 0; i < frames; i++) v[i] = source_sample(i, &seed);
    return v;
}

#ifdef KESTREL_HAVE_FFTW
struct Stft {
    int N, overlap, channels, hop;
    const float* win;
    float* ring[2];
    float* acc[2];
    float* t;
    fftwf_plan fwd, inv;
    int pos;
};

// One 882-frame block (a function of its own, for per-call instruction
// counts under callgrind).
__attribute__((noinline)) void fftw_stft_block(Stft* st, const float* in, float* out) {
    g_calls.n++;
    const int N = st->N, hop = st->hop, overlap = st->overlap;
    const float scale = (overlap == 2 ? 0.6666667f : 1.0f) / (float)N;
    float* t = st->t;
    int p = st->pos;
    for (int c = 0; c < st->channels; c++) {
        p = st->pos;
        float* r = st->ring[c];
        float* a = st->acc[c];
        for (int j = 0; j < kBlock; j++) {
            r[p] = in[j];
            out[j] = a[p & (hop - 1)];
            p++;
            if ((p & (hop - 1)) == 0) {
                if (p >= N) p = 0;
                for (int k = 0; k < N; k++) t[k] = r[(p + k) & (N - 1)];
                if (overlap == 2)
                    for (int k = 0; k < N; k++) t[k] *= st->win[k];
                fftwf_execute(st->fwd);
                fftwf_execute(st->inv);
                if (overlap) {
                    for (int k = 0; k < N; k++) t[k] *= st->win[k] * scale;
                    for (int k = 0; k < N - hop; k++) a[k] = a[k + hop] + t[k];
                    for (int k = N - hop; k < N; k++) a[k] = t[k];
                } else {
                    for (int k = 0; k < N; k++) a[k] = t[k] * scale;
                }
            }
        }
    }
    st->pos = p;
}

// The FFT module's identity work with FFTW: per channel an input ring, per
// hop one real forward and one inverse transform of N samples (the 1/N
// scaling folded into the window), the 4x analysis window, the synthesis
// window and the overlap-add; fed 882-frame blocks of the same source.
void BM_FftwStft(benchmark::State& state) {
    const int N = (int)state.range(0), overlap = (int)state.range(1), channels = (int)state.range(2);
    const int hop = N >> overlap;
    std::vector<float> win(N), ring[2], acc[2];
    for (int i = 0; i < N; i++) {
        double s = std::sin(i * M_PI / (N - 1));
        win[i] = (float)(s * s);
    }
    for (int c = 0; c < 2; c++) {
        ring[c].assign(N, 0.0f);
        acc[c].assign(N, 0.0f);
    }
    float* t = fftwf_alloc_real(N);
    fftwf_complex* spec = fftwf_alloc_complex(N / 2 + 1);
    fftwf_plan fwd = fftwf_plan_dft_r2c_1d(N, t, spec, FFTW_MEASURE);
    fftwf_plan inv = fftwf_plan_dft_c2r_1d(N, spec, t, FFTW_MEASURE);
    const std::vector<float> src = source_block_set(kBlock * 64);
    Stft st{N,
            overlap,
            channels,
            hop,
            win.data(),
            {ring[0].data(), ring[1].data()},
            {acc[0].data(), acc[1].data()},
            t,
            fwd,
            inv,
            0};
    size_t at = 0;
    std::vector<float> out(kBlock);
    for (auto _ : state) {
        fftw_stft_block(&st, src.data() + at, out.data());
        at = (at + kBlock) % (src.size() - kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("FFTW3f short-time transform, N " + std::to_string(N) + ", hop " + std::to_string(hop) +
                   ", " + (channels == 2 ? "stereo" : "mono"));
    set_rate_counter(state, kBlock);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    fftwf_free(t);
    fftwf_free(spec);
}
BENCHMARK(BM_FftwStft)
    ->Args({1024, 1, 1})
    ->Args({1024, 1, 2})
    ->Args({4096, 2, 2})
    ->Unit(benchmark::kMicrosecond);
#endif

#ifdef KESTREL_HAVE_AUBIO
__attribute__((noinline)) void aubio_hop(aubio_pitch_t* p, fvec_t* in, fvec_t* out, const float* src,
                                         int hop) {
    g_calls.n++;
    memcpy(in->data, src, sizeof(float) * (size_t)hop);
    aubio_pitch_do(p, in, out);
}

// aubio's yinfast at an analysis rate, block and hop, fed the source at
// that rate (resampled outside the timing); per net frame at 44100 Hz.
void BM_AubioYin(benchmark::State& state) {
    const int rate = (int)state.range(0), N = (int)state.range(1), hop = (int)state.range(2);
    aubio_pitch_t* p = new_aubio_pitch("yinfast", (uint_t)N, (uint_t)hop, (uint_t)rate);
    aubio_pitch_set_unit(p, "Hz");
    aubio_pitch_set_tolerance(p, 0.1f);
    fvec_t* in = new_fvec((uint_t)hop);
    fvec_t* out = new_fvec(1);
    std::vector<float> src(rate * 2);
    uint32_t seed = 0;
    for (size_t i = 0; i < src.size(); i++)
        src[i] = source_sample((uint64_t)((double)i * kRate / rate), &seed);
    size_t at = 0;
    for (auto _ : state) {
        aubio_hop(p, in, out, src.data() + at, hop);
        at = (at + (size_t)hop) % (src.size() - (size_t)hop);
        benchmark::DoNotOptimize(out->data[0]);
    }
    state.SetLabel("aubio yinfast, " + std::to_string(rate) + " Hz, " + std::to_string(N) + ", hop " +
                   std::to_string(hop) + " (last: " + std::to_string(out->data[0]) + " Hz)");
    set_rate_counter(state, (double)hop * kRate / rate);
    del_fvec(in);
    del_fvec(out);
    del_aubio_pitch(p);
}
BENCHMARK(BM_AubioYin)->Args({12000, 256, 128})->Args({44100, 1024, 512})->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
