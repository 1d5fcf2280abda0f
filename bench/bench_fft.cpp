// The engine's FFT against FFTW3 on the same split-complex, in-place data.
// Each iteration restores the input (one copy, the same for both sides) and
// runs one forward transform.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/sfft.h"

#ifdef KESTREL_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Compares forward transforms of split real and imaginary arrays, which overwrite their input.
// Data therefore keeps a pristine copy in re0 and im0, and the timed loops call restore() before
// each transform; BM_copy_only_float times that copy alone, to show its share. The constructor's
// fixed seed gives both libraries the same values, from -1 up to but not including 1: the first
// state, 1015568748, shifted right by 8 is 3967065, which becomes about -0.527. These values are
// exact in float as well as in double.
template <typename T>
struct Data {
    std::vector<T> re0, im0, re, im;
    explicit Data(int n) : re0(n), im0(n), re(n), im(n) {
        uint32_t s = 1;
        for (int i = 0; i < n; i++) {
            s = s * 1664525u + 1013904223u;
            re0[i] = (T)((double)(s >> 8) / (1 << 23) - 1.0);
            s = s * 1664525u + 1013904223u;
            im0[i] = (T)((double)(s >> 8) / (1 << 23) - 1.0);
        }
    }
    void restore() {
        memcpy(re.data(), re0.data(), re.size() * sizeof(T));
        memcpy(im.data(), im0.data(), im.size() * sizeof(T));
    }
};

void BM_sdsp_fft_float(benchmark::State& state) {
    const int n = (int)state.range(0);
    Data<float> d(n);
    for (auto _ : state) {
        d.restore();
        // The imaginary array is passed before the real one, the reverse of FFTW's order below.
        sdsp_fft_float(0, d.im.data(), d.re.data(), n);
        benchmark::DoNotOptimize(d.re.data());
    }
}

void BM_sdsp_fft_double(benchmark::State& state) {
    const int n = (int)state.range(0);
    Data<double> d(n);
    for (auto _ : state) {
        d.restore();
        sdsp_fft_double(0, d.im.data(), d.re.data(), n);
        benchmark::DoNotOptimize(d.re.data());
    }
}

#ifdef KESTREL_HAVE_FFTW
void BM_fftwf(benchmark::State& state) {
    const int n = (int)state.range(0);
    Data<float> d(n);
    // One transform of length n with stride 1 in and out; FFTW's guru interface for split arrays
    // has no direction argument and goes forward.
    fftw_iodim dim = {n, 1, 1};
    fftwf_plan p = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, d.re.data(), d.im.data(), d.re.data(),
                                             d.im.data(), FFTW_MEASURE);
    // Planning with FFTW_MEASURE overwrites the arrays, so the restore is needed even before the
    // first run. The plan is tied to these addresses, and the vectors must not be reallocated.
    for (auto _ : state) {
        d.restore();
        fftwf_execute(p);
        benchmark::DoNotOptimize(d.re.data());
    }
    fftwf_destroy_plan(p);
}

void BM_fftw(benchmark::State& state) {
    const int n = (int)state.range(0);
    Data<double> d(n);
    fftw_iodim dim = {n, 1, 1};
    fftw_plan p = fftw_plan_guru_split_dft(1, &dim, 0, nullptr, d.re.data(), d.im.data(), d.re.data(),
                                           d.im.data(), FFTW_MEASURE);
    for (auto _ : state) {
        d.restore();
        fftw_execute(p);
        benchmark::DoNotOptimize(d.re.data());
    }
    fftw_destroy_plan(p);
}
#endif

void BM_copy_only_float(benchmark::State& state) {
    Data<float> d((int)state.range(0));
    for (auto _ : state) {
        d.restore();
        benchmark::DoNotOptimize(d.re.data());
    }
}

}  // namespace

BENCHMARK(BM_copy_only_float)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_sdsp_fft_float)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_sdsp_fft_double)->Arg(256)->Arg(1024)->Arg(4096);
#ifdef KESTREL_HAVE_FFTW
BENCHMARK(BM_fftwf)->Arg(256)->Arg(1024)->Arg(4096);
BENCHMARK(BM_fftw)->Arg(256)->Arg(1024)->Arg(4096);
#endif

BENCHMARK_MAIN();
