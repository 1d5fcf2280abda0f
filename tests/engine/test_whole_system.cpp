// The whole system as a user meets it: the built application runs a
// program that draws, builds a synth song through the bridge, saves it,
// plays it while drawing, loads the saved song back and prints. Its output,
// the saved frame, the saved song and the disk audio driver's file are
// checked: the four notes of the song sound at their intervals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/sfft.h"
#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The strongest frequency between 100 and 4000 Hz of a window (Hann
// window, the engine's FFT; bins of rate / n Hz), and its share of the
// window's energy.
double peak_hz(const std::vector<float>& x, size_t at, int n, int rate, double* share) {
    std::vector<double> re(n), im(n, 0.0);
    double energy = 0;
    for (int i = 0; i < n; i++) {
        re[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1)));
        energy += re[i] * re[i];
    }
    sdsp_fft_double(0, im.data(), re.data(), n);
    double best = 0, total = 0;
    int best_k = 0;
    for (int k = 1; k < n / 2; k++) {
        double p = re[k] * re[k] + im[k] * im[k];
        total += p;
        double f = (double)k * rate / n;
        if (f >= 100 && f < 4000 && p > best) best = p, best_k = k;
    }
    // The main lobe of a Hann window spans three bins.
    double lobe = best +
                  (best_k > 1 ? re[best_k - 1] * re[best_k - 1] + im[best_k - 1] * im[best_k - 1] : 0) +
                  re[best_k + 1] * re[best_k + 1] + im[best_k + 1] * im[best_k + 1];
    *share = energy > 0 && total > 0 ? lobe / total : 0;
    return (double)best_k * rate / n;
}

TEST(WholeSystem, DrawsPlaysSavesAndPrints) {
    KTEST_NEED_BUILT(ktest::app_binary());
    std::string root = ktest::sandbox_path("whole");
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    std::filesystem::copy_file(ktest::source_dir() + "/tests/engine/programs/whole_system.turo",
                               root + "/whole_system.turo");
    ktest::AppRun r = ktest::run_app(root, {"whole_system.turo"});
    ASSERT_TRUE(r.exited_ok()) << r.out;
    for (const char* line :
         {"modules 4 patterns 16 bpm 125\n", "save 0\n", "load 0 modules 2 patterns 16\n", "done\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rror"), std::string::npos) << r.out;

    std::string png = slurp(root + "/docs/demo.png");
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ(slurp(root + "/docs/demo.corvid").substr(0, 4), "CRVD");

    // Disk audio: 16-bit stereo at 44,100 Hz. The song repeats notes 61,
    // 65, 68 and 73 (a major chord and the octave), four lines each.
    std::string raw = slurp(root + "/temp/audio.raw");
    const int rate = 44100;
    std::vector<float> left;
    for (size_t i = 0; i + 3 < raw.size(); i += 4)
        left.push_back((float)(int16_t)((raw[i] & 255) | (raw[i + 1] << 8)));
    ASSERT_GT(left.size(), (size_t)rate) << "less than a second of sound";
    std::vector<double> found;
    const int n = 4096;
    for (size_t at = 0; at + n <= left.size(); at += n / 2) {
        double share = 0, f = peak_hz(left, at, n, rate, &share);
        if (share > 0.3) found.push_back(f);
    }
    ASSERT_FALSE(found.empty()) << "no tone in the sound";
    double lowest = *std::min_element(found.begin(), found.end());
    for (double semis : {0.0, 4.0, 7.0, 12.0}) {
        double want = lowest * std::pow(2.0, semis / 12);
        int hits = 0;
        for (double f : found)
            if (std::fabs(f - want) < want * 0.015) hits++;
        EXPECT_GE(hits, 2) << "no window at " << want << " Hz (" << semis << " semitones up)";
    }
    for (double f : found) {
        bool near = false;
        for (double semis : {0.0, 4.0, 7.0, 12.0})
            near |= std::fabs(f - lowest * std::pow(2.0, semis / 12)) <
                    lowest * std::pow(2.0, semis / 12) * 0.015;
        EXPECT_TRUE(near) << "unexpected tone at " << f << " Hz";
    }
}

}  // namespace
