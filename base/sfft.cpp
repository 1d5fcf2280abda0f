// Radix-2 complex FFT and analysis windows. Twiddle factors come from a
// rotation recurrence (one sine pair per stage), so nothing is allocated.
#include "base/sfft.h"

#include <cmath>
#include <numbers>
#include <utility>

template <typename T>
static void fft(uint32_t flags, T* im, T* re, int size) {
    if (size <= 0 || !im || !re) return;
    // Other sizes would loop for ever in the reordering and write past the
    // arrays in the butterflies: transform the largest power-of-two prefix
    // instead (a wrong result, but no hang and no stray write).
    while (size & (size - 1)) size &= size - 1;
    const bool inverse = flags & 1;
    const int n2 = size / 2;
    if (size > 2) {
        int j = n2;
        for (int i = 1; i < size - 1; i++) {
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
            int k = n2;
            while (k <= j) {
                j -= k;
                k /= 2;
            }
            j += k;
        }
    }
    const T pi = std::numbers::pi_v<T>;
    for (int n = 1; 2 * n <= size; n *= 2) {
        const T theta = inverse ? pi / (T)n : -pi / (T)n;
        const T half = std::sin(theta / (T)2);
        const T m = (T)-2 * half * half;  // cos(theta) - 1, precise for small angles
        const T sn = std::sin(theta);
        T c = 1, s = 0;
        for (int j = 0; j < n; j++) {
            for (int k = j; k < size; k += 2 * n) {
                const T a = re[k + n], b = im[k + n];
                const T tr = c * a - s * b;
                const T ti = c * b + s * a;
                re[k + n] = re[k] - tr;
                im[k + n] = im[k] - ti;
                re[k] += tr;
                im[k] += ti;
            }
            const T c2 = c + (c * m - s * sn);
            s = s + (s * m + c * sn);
            c = c2;
        }
    }
    if (inverse) {
        const T scale = (T)1 / (T)size;
        for (int i = 0; i < size; i++) {
            re[i] *= scale;
            im[i] *= -scale;
        }
    }
}

void sdsp_fft_float(uint32_t flags, float* imaginary, float* real, int size) {
    fft<float>(flags, imaginary, real, size);
}

void sdsp_fft_double(uint32_t flags, double* imaginary, double* real, int size) {
    fft<double>(flags, imaginary, real, size);
}

// Each angle is rounded to float before its sine or cosine is taken.
static inline double fsin(double x) { return std::sin((float)x); }
static inline double fcos(double x) { return std::cos((float)x); }

float sdsp_window(float* values, int size, int type) {
    if (!values || size <= 0) return 1.0f;  // nothing to correct
    const int n = size;
    // One point: the shaped windows divide by n - 1; a single point is 1.
    const double step = n > 1 ? std::numbers::pi / (double)(n - 1) : 0.0;
    for (int i = 0; i < n; i++) {
        double v;
        switch (type) {
            case 1:
                v = i < n / 2 ? 2.0 * i / n : 2.0 * (1.0 - (double)i / n);
                break;
            case 2:
                v = n > 1 ? fsin(step * i) : 1.0;
                break;
            case 3: {
                double s = fsin(step * i);
                v = n > 1 ? s * s : 1.0;
                break;
            }
            case 4:
                v = n > 1 ? 0.42 - 0.5 * fcos(2 * step * i) + 0.08 * fcos(4 * step * i) : 1.0;
                break;
            case 5: {
                double x = 2 * step * i;
                v = n > 1 ? 0.355768 - 0.487396 * fcos(x) + 0.144232 * fcos(2 * x) - 0.012604 * fcos(3 * x) : 1.0;
                break;
            }
            default:
                continue;
        }
        values[i] = (float)v;
    }
    double sum = 0;
    for (int i = 0; i < n; i++) sum += values[i];
    // A zero sum has no meaningful correction; 1 leaves the signal alone.
    return sum != 0 ? (float)(n / sum) : 1.0f;
}
