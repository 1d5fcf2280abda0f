// In-place radix-2 complex FFT (float and double) and analysis windows.
#pragma once
#include <cstdint>

// Transforms the complex sequence (real[i], imaginary[i]) in place; flags
// bit 0 selects the inverse, which scales by 1/size and comes out with the
// imaginary part negated. size must be a power of two: another size
// transforms only its largest power-of-two prefix; size <= 0 does nothing.
void sdsp_fft_float(uint32_t flags, float* imaginary, float* real, int size);
void sdsp_fft_double(uint32_t flags, double* imaginary, double* real, int size);
// The same transforms without the processor-specific build (the calls
// above pick AVX2 where the processor has it); the results are identical.
void sdsp_fft_float_portable(uint32_t flags, float* imaginary, float* real, int size);
void sdsp_fft_double_portable(uint32_t flags, double* imaginary, double* real, int size);

// Fills size values with the window of the given type and returns size /
// sum of the values: 1 triangle, 2 sine, 3 sine squared (Hann), 4 Blackman,
// 5 Blackman-Nuttall; other types leave the values as they are.
float sdsp_window(float* values, int size, int type);
