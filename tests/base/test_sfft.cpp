// FFT and window functions, checked against numpy and against the exact
// small cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/sfft.h"
#include "tests/common/test_util.h"

namespace {

// The values go out as raw machine doubles with no header, which is the layout np.fromfile and
// tofile use with dtype float64.
void write_doubles(const std::string& path, const std::vector<double>& v) {
    std::ofstream f(path, std::ios::binary);
    f.write((const char*)v.data(), (std::streamsize)(v.size() * sizeof(double)));
}

std::vector<double> read_doubles(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // The file is opened at its end, so tellg gives its size in bytes; a file that cannot be
    // opened gives an empty vector, and leftover bytes short of a whole double are dropped.
    std::vector<double> v(f ? (size_t)f.tellg() / sizeof(double) : 0);
    f.seekg(0);
    f.read((char*)v.data(), (std::streamsize)(v.size() * sizeof(double)));
    return v;
}

// Runs a numpy script with IN and OUT bound to file paths; false when
// Debian's python3 is missing.
bool run_numpy(const std::string& script, const std::string& in, const std::string& out) {
    std::string py = ktest::system_python();
    if (py.empty()) return false;
    std::string file = ktest::sandbox_path("ref.py");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before python3 starts.
    std::ofstream(file) << "import numpy as np, sys\nIN, OUT = sys.argv[1], sys.argv[2]\n" << script;
    std::string cmd = py + " " + file + " " + in + " " + out;
    // A script that exits with an error, for instance because numpy cannot be imported, also gives
    // false, and the callers then skip their test.
    return system(cmd.c_str()) == 0;
}

// Deterministic test signal in [-1, 1).
std::vector<double> signal(size_t n, uint32_t seed) {
    std::vector<double> v(n);
    for (auto& x : v) {
        // The generator relies on unsigned wraparound modulo 2^32, so the same seed gives the same
        // signal everywhere.
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, so the quotient lies in [0, 2); a shifted value of 2^23 gives
        // exactly 0. Every result is a multiple of 2^-23 no larger than 1 in magnitude, so a later
        // cast to float loses nothing.
        x = (double)(seed >> 8) / (1 << 23) - 1.0;
    }
    return v;
}

// Largest error relative to the largest reference magnitude.
double rel_error(const std::vector<double>& got, const std::vector<double>& ref) {
    double err = 0, mag = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        err = std::max(err, std::fabs(got[i] - ref[i]));
        mag = std::max(mag, std::fabs(ref[i]));
    }
    // Dividing by the overall peak, not element by element, keeps outputs near zero from blowing
    // up the ratio. The tiny floor avoids 0/0 when the reference is all zeros.
    return err / std::max(mag, 1e-300);
}

// The straightforward radix-2 loop the transform was first written as: one
// sweep of the array per twiddle factor. The faster stage order must give
// the same bits.
template <typename T>
void fft_reference(bool inverse, T* im, T* re, int size) {
    const int n2 = size / 2;
    // Inputs are first put in bit-reversed order. Sizes 1 and 2 are already in that order.
    if (size > 2) {
        int j = n2;
        // j tracks the bit reversal of i. For size 8 it runs 4, 2, 6, 1, 5, 3 while i runs 1 to 6,
        // so only the pairs 1,4 and 3,6 are swapped. The first and last elements never move, and
        // stopping before the last index matters: with j at size - 1 the inner loop would bring k
        // and j to 0 and never end.
        for (int i = 1; i < size - 1; i++) {
            // Swapping only when i is below j handles each pair once; a second swap would undo the
            // first.
            if (i < j) {
                std::swap(re[i], re[j]);
                std::swap(im[i], im[j]);
            }
            int k = n2;
            // This adds one to j with the carry running from the top bit down: leading ones are
            // cleared, then the first zero bit is set.
            while (k <= j) {
                j -= k;
                k /= 2;
            }
            j += k;
        }
    }
    const T pi = std::numbers::pi_v<T>;
    // Each stage joins pairs of transforms of length n into transforms of length 2n, so sizes
    // below 2 run no stage.
    for (int n = 1; 2 * n <= size; n *= 2) {
        const T theta = inverse ? pi / (T)n : -pi / (T)n;
        const T half = std::sin(theta / (T)2);
        // This equals cos(theta) - 1, but going through the half angle avoids the cancellation
        // that subtracting 1 from a cosine near 1 would bring.
        const T m = (T)-2 * half * half;
        const T sn = std::sin(theta);
        T c = 1, s = 0;
        for (int j = 0; j < n; j++) {
            for (int k = j; k < size; k += 2 * n) {
                // Both parts of the upper element are copied first, because the lines below
                // overwrite them, and the differences are stored before the sums change re[k] and
                // im[k].
                const T a = re[k + n], b = im[k + n];
                const T tr = c * a - s * b;
                const T ti = c * b + s * a;
                re[k + n] = re[k] - tr;
                im[k + n] = im[k] - ti;
                re[k] += tr;
                im[k] += ti;
            }
            // The twiddle factor c + i*s is turned by theta with a recurrence instead of fresh
            // sine calls. The new cosine waits in c2 because the sine update still needs the old
            // c. In the forward stage with n = 2, (1, 0) becomes (0, -1) up to rounding.
            const T c2 = c + (c * m - s * sn);
            s = s + (s * m + c * sn);
            c = c2;
        }
    }
    // The inverse divides by the size and also flips the sign of the imaginary part, so its result
    // is the complex conjugate of the usual inverse transform.
    if (inverse) {
        const T scale = (T)1 / (T)size;
        for (int i = 0; i < size; i++) {
            re[i] *= scale;
            im[i] *= -scale;
        }
    }
}

// Runs the given transform and the reference on equal copies, in both directions, for each power
// of two from 1 to 16384. The comparison uses memcmp because == would treat 0.0 and -0.0 as equal.
// A failed ASSERT leaves only this helper, so the caller still goes on to the next variant.
template <typename T>
void expect_same_bits_as_reference(void (*fft)(uint32_t, T*, T*, int), const char* name) {
    for (int n = 1; n <= 16384; n *= 2)
        for (int inverse = 0; inverse < 2; inverse++) {
            auto a = signal(n, 11 + n), b = signal(n, 29 + n);
            // Exact zeros of both signs, so that a lost or gained sign of a
            // zero shows too.
            if (n >= 8) a[3] = 0.0, b[3] = -0.0, a[5] = -0.0, b[6] = 0.0;
            std::vector<T> re(a.begin(), a.end()), im(b.begin(), b.end());
            std::vector<T> rre = re, rim = im;
            fft(inverse, im.data(), re.data(), n);
            fft_reference<T>(inverse, rim.data(), rre.data(), n);
            ASSERT_EQ(memcmp(re.data(), rre.data(), n * sizeof(T)), 0)
                << name << " n=" << n << " inverse=" << inverse;
            ASSERT_EQ(memcmp(im.data(), rim.data(), n * sizeof(T)), 0)
                << name << " n=" << n << " inverse=" << inverse;
        }
}

}  // namespace

// The default and portable variants are held to the same reference, so passing also means that
// they agree with each other bit for bit.
TEST(Sfft, SameBitsAsTheReferenceLoopAtEverySize) {
    expect_same_bits_as_reference<float>(sdsp_fft_float, "float");
    expect_same_bits_as_reference<double>(sdsp_fft_double, "double");
    expect_same_bits_as_reference<float>(sdsp_fft_float_portable, "portable float");
    expect_same_bits_as_reference<double>(sdsp_fft_double_portable, "portable double");
}

// Only element 0 is nonzero, and its twiddle factor is 1 in every output, so each bin equals 1 +
// 0i.
TEST(Sfft, ImpulseGivesFlatSpectrum) {
    float re[8] = {1, 0, 0, 0, 0, 0, 0, 0}, im[8] = {};
    sdsp_fft_float(0, im, re, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_FLOAT_EQ(re[i], 1.0f);
        EXPECT_FLOAT_EQ(im[i], 0.0f);
    }
}

TEST(Sfft, TinySizes) {
    float re = 3, im = 2;
    sdsp_fft_float(0, &im, &re, 1);
    EXPECT_EQ(re, 3);
    EXPECT_EQ(im, 2);
    sdsp_fft_float(1, &im, &re, 1);
    EXPECT_EQ(re, 3);
    EXPECT_EQ(im, -2) << "the inverse negates the imaginary value";
    double dre = 3, dim = 2;
    // Zero and negative sizes must leave the values alone, even in the inverse direction, which
    // negates the imaginary value at size 1.
    sdsp_fft_double(0, &dim, &dre, 0);
    sdsp_fft_double(1, &dim, &dre, -4);
    EXPECT_EQ(dre, 3);
    EXPECT_EQ(dim, 2);
    // Null arrays must be tolerated; getting past this call is the whole check.
    sdsp_fft_float(0, nullptr, nullptr, 8);
    // Size 2: X0 = a + b, X1 = a - b.
    float r2[2] = {1, 2}, i2[2] = {0.5f, -1};
    // Here a = 1 + 0.5i and b = 2 - i, so the sum is 3 - 0.5i and the difference is -1 + 1.5i.
    sdsp_fft_float(0, i2, r2, 2);
    EXPECT_FLOAT_EQ(r2[0], 3);
    EXPECT_FLOAT_EQ(r2[1], -1);
    EXPECT_FLOAT_EQ(i2[0], -0.5f);
    EXPECT_FLOAT_EQ(i2[1], 1.5f);
}

// A size that is not a power of two used to hang in the reordering (6) or
// write past the arrays: now only the largest power-of-two prefix changes.
TEST(Sfft, OtherSizesTouchOnlyThePowerOfTwoPrefix) {
    // The prefixes are 2, 4, 4, 8, 64 and 512 elements long.
    for (int n : {3, 6, 7, 12, 100, 1000}) {
        int p = 1;
        while (p * 2 <= n) p *= 2;
        auto a = signal(n, 3), b = signal(n, 4);
        // Guard elements after the arrays catch stray writes.
        std::vector<float> re(n + 4, 77.0f), im(n + 4, 77.0f);
        for (int i = 0; i < n; i++) re[i] = (float)a[i], im[i] = (float)b[i];
        std::vector<float> pre(a.begin(), a.begin() + p), pim(b.begin(), b.begin() + p);
        sdsp_fft_float(0, im.data(), re.data(), n);
        // Transforming a separate copy of just the prefix gives the expected values, so the extra
        // elements must not influence the result.
        sdsp_fft_float(0, pim.data(), pre.data(), p);
        for (int i = 0; i < p; i++) {
            EXPECT_EQ(re[i], pre[i]) << n;
            EXPECT_EQ(im[i], pim[i]) << n;
        }
        for (int i = p; i < n; i++) {
            EXPECT_EQ(re[i], (float)a[i]) << n;
            EXPECT_EQ(im[i], (float)b[i]) << n;
        }
        for (int i = n; i < n + 4; i++) EXPECT_TRUE(re[i] == 77.0f && im[i] == 77.0f) << n;
        std::vector<double> dre(a), dim(b);
        sdsp_fft_double(1, dim.data(), dre.data(), n);
        for (int i = p; i < n; i++) EXPECT_EQ(dre[i], a[i]) << n;
    }
}

// Because the inverse negates the imaginary part, a round trip returns the conjugate of the input:
// re comes back as a, im as -b.
TEST(Sfft, ForwardThenInverseNegatesImaginary) {
    for (int n : {4, 64, 1024}) {
        auto a = signal(n, 1), b = signal(n, 2);
        std::vector<double> re = a, im = b;
        sdsp_fft_double(0, im.data(), re.data(), n);
        sdsp_fft_double(1, im.data(), re.data(), n);
        std::vector<float> fre(a.begin(), a.end()), fim(b.begin(), b.end());
        sdsp_fft_float(0, fim.data(), fre.data(), n);
        sdsp_fft_float(1, fim.data(), fre.data(), n);
        for (int i = 0; i < n; i++) {
            ASSERT_NEAR(re[i], a[i], 1e-12) << n;
            ASSERT_NEAR(im[i], -b[i], 1e-12) << n;
            ASSERT_NEAR(fre[i], a[i], 1e-5) << n;
            ASSERT_NEAR(fim[i], -b[i], 1e-5) << n;
        }
    }
}

// Forward and inverse transforms of both precisions against numpy.fft.
TEST(Sfft, MatchesNumpy) {
    const std::vector<int> sizes = {2, 4, 8, 16, 256, 1024, 4096};
    std::vector<double> input;
    for (int n : sizes) {
        auto a = signal(n, n), b = signal(n, n + 7);
        // Each size adds n real values and then n imaginary ones. Passing them through float makes
        // numpy and both precisions start from identical numbers.
        for (int i = 0; i < n; i++) input.push_back((double)(float)a[i]);
        for (int i = 0; i < n; i++) input.push_back((double)(float)b[i]);
    }
    std::string in = ktest::sandbox_path("fft_in.bin"), out = ktest::sandbox_path("fft_out.bin");
    write_doubles(in, input);
    // For each size the script returns four blocks of n values: forward real, forward imaginary,
    // inverse real and inverse imaginary. The last is negated to match the sign convention of the
    // inverse under test.
    const std::string script =
        "x = np.fromfile(IN, dtype=np.float64)\n"
        "res = []\n"
        "pos = 0\n"
        "for n in [" +
        [&] {
            std::string s;
            for (int n : sizes) s += std::to_string(n) + ",";
            return s;
        }() +
        "]:\n"
        "    c = x[pos:pos+n] + 1j * x[pos+n:pos+2*n]\n"
        "    pos += 2 * n\n"
        "    f = np.fft.fft(c)\n"
        "    g = np.fft.ifft(c)\n"
        "    res += [f.real, f.imag, g.real, -g.imag]\n"
        "np.concatenate(res).astype(np.float64).tofile(OUT)\n";
    if (!run_numpy(script, in, out)) GTEST_SKIP() << "no python3 with numpy";
    std::vector<double> ref = read_doubles(out);
    // The slices below index ref without checks, so its size must be right first: four blocks out
    // for every two in.
    ASSERT_EQ(ref.size(), input.size() * 2);

    size_t ipos = 0, rpos = 0;
    for (int n : sizes) {
        auto slice = [&](size_t at) { return std::vector<double>(ref.begin() + at, ref.begin() + at + n); };
        const std::vector<double> re0(input.begin() + ipos, input.begin() + ipos + n);
        const std::vector<double> im0(input.begin() + ipos + n, input.begin() + ipos + 2 * n);
        for (int inverse = 0; inverse < 2; inverse++) {
            // The inverse blocks follow the two forward ones. For n = 4 the earlier size 2 has
            // used 8 reference values, so the inverse real part starts at 8 + 2 * 4 = 16.
            auto ref_re = slice(rpos + (inverse ? 2 : 0) * n), ref_im = slice(rpos + (inverse ? 3 : 1) * n);
            std::vector<double> re = re0, im = im0;
            sdsp_fft_double(inverse, im.data(), re.data(), n);
            EXPECT_LT(rel_error(re, ref_re), 1e-12) << "double n=" << n << " inverse=" << inverse;
            EXPECT_LT(rel_error(im, ref_im), 1e-12) << "double n=" << n << " inverse=" << inverse;
            std::vector<float> fre(re0.begin(), re0.end()), fim(im0.begin(), im0.end());
            sdsp_fft_float(inverse, fim.data(), fre.data(), n);
            std::vector<double> dre(fre.begin(), fre.end()), dim(fim.begin(), fim.end());
            EXPECT_LT(rel_error(dre, ref_re), 1e-5) << "float n=" << n << " inverse=" << inverse;
            EXPECT_LT(rel_error(dim, ref_im), 1e-5) << "float n=" << n << " inverse=" << inverse;
        }
        ipos += 2 * n;
        rpos += 4 * n;
    }
}

TEST(Sdsp, WindowsExactCases) {
    float tri[4];
    // The return value is the gain, the size divided by the sum of the window: 4 / (0 + 0.5 + 1 +
    // 0.5) = 2.
    EXPECT_FLOAT_EQ(sdsp_window(tri, 4, 1), 2.0f);
    EXPECT_FLOAT_EQ(tri[0], 0.0f);
    EXPECT_FLOAT_EQ(tri[1], 0.5f);
    EXPECT_FLOAT_EQ(tri[2], 1.0f);
    EXPECT_FLOAT_EQ(tri[3], 0.5f);
    float hann[3];
    EXPECT_FLOAT_EQ(sdsp_window(hann, 3, 3), 3.0f);
    EXPECT_NEAR(hann[0], 0.0f, 1e-7);
    EXPECT_FLOAT_EQ(hann[1], 1.0f);
    EXPECT_NEAR(hann[2], 0.0f, 1e-7);
    // Unknown types keep the values and only sum them.
    float keep[4] = {1, 2, 3, 2};
    // The values sum to 8, so the gain is 4 / 8 = 0.5. The second call with type 99 gives the same
    // only if the first left them unchanged.
    EXPECT_FLOAT_EQ(sdsp_window(keep, 4, 0), 0.5f);
    EXPECT_FLOAT_EQ(keep[2], 3.0f);
    EXPECT_FLOAT_EQ(sdsp_window(keep, 4, 99), 0.5f);
}

TEST(Sdsp, WindowsDegenerateSizes) {
    // One point: the shaped windows are 1 (no division by N - 1 = 0).
    for (int type = 2; type <= 5; type++) {
        // Starting from -1 shows that the window really wrote the point.
        float v = -1;
        EXPECT_FLOAT_EQ(sdsp_window(&v, 1, type), 1.0f) << type;
        EXPECT_FLOAT_EQ(v, 1.0f) << type;
    }
    float v = 7;
    // With no points to process the gain falls back to 1, as it does for a null array.
    EXPECT_FLOAT_EQ(sdsp_window(&v, 0, 3), 1.0f);
    EXPECT_FLOAT_EQ(sdsp_window(&v, -5, 3), 1.0f);
    EXPECT_FLOAT_EQ(v, 7.0f) << "nothing written";
    EXPECT_FLOAT_EQ(sdsp_window(nullptr, 8, 3), 1.0f);
    float zero[4] = {};
    float g = sdsp_window(zero, 4, 0);
    EXPECT_TRUE(std::isfinite(g)) << "a zero sum must not give an infinite gain";
}

TEST(Sdsp, WindowsMatchNumpy) {
    // Size 2 is left out: its shaped windows sum to about 0, so the gain is noise.
    const std::vector<int> sizes = {3, 4, 7, 64, 1000, 4096};
    std::string in = ktest::sandbox_path("win_in.bin"), out = ktest::sandbox_path("win_out.bin");
    std::vector<double> sz(sizes.begin(), sizes.end());
    write_doubles(in, sz);
    // The list w must stay in the order of the type numbers 1 to 5, since the loop below matches
    // them by position. Each window is followed by its gain, N over the sum.
    const std::string script =
        "res = []\n"
        "for N in np.fromfile(IN, dtype=np.float64).astype(int):\n"
        "    i = np.arange(N, dtype=np.float64)\n"
        "    x = 2 * np.pi * i / (N - 1)\n"
        "    w = [np.where(i < N // 2, 2 * i / N, 2 * (1 - i / N)),\n"
        "         np.sin(np.pi * i / (N - 1)),\n"
        "         np.hanning(N),\n"
        "         np.blackman(N),\n"
        "         0.355768 - 0.487396*np.cos(x) + 0.144232*np.cos(2*x) - 0.012604*np.cos(3*x)]\n"
        "    for v in w:\n"
        "        res += [v, [N / v.sum()]]\n"
        "np.concatenate(res).astype(np.float64).tofile(OUT)\n";
    if (!run_numpy(script, in, out)) GTEST_SKIP() << "no python3 with numpy";
    std::vector<double> ref = read_doubles(out);
    size_t pos = 0;
    for (int n : sizes) {
        for (int type = 1; type <= 5; type++) {
            std::vector<float> w(n);
            float gain = sdsp_window(w.data(), n, type);
            // Every type takes n + 1 reference values, n points and one gain, so this must hold
            // before ref is indexed.
            ASSERT_LE(pos + n + 1, ref.size());
            double err = 0;
            for (int i = 0; i < n; i++) err = std::max(err, std::fabs(w[i] - ref[pos + i]));
            EXPECT_LT(err, 1e-5) << "type " << type << " n " << n;
            // The tolerance scales with the gain, unlike the absolute limit on the window points.
            EXPECT_NEAR(gain, ref[pos + n], 1e-5 * ref[pos + n]) << "type " << type << " n " << n;
            pos += n + 1;
        }
    }
    // Reaching the exact end shows that the script and this loop agree on the number of windows
    // and sizes.
    EXPECT_EQ(pos, ref.size());
}
