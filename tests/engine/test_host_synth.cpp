// A script plays a saved song through the real application: it makes a
// synth engine instance on the VM's sound stream, loads the song, plays it
// for a set time and ends. The disk audio driver's file must hold the
// song's two notes at their pitches, the second one eight lines after the
// first, and quiet after the song's end.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid_file.h"
#include "tests/common/app_run.h"
#include "tests/common/test_util.h"
#include "tests/script/cv_song.h"

namespace {

namespace fs = std::filesystem;

class SynthEnv : public ::testing::Environment {
public:
    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        ASSERT_EQ(corvid_block_ids_init(), 0);
    }
    void TearDown() override {
        corvid_block_ids_deinit();
        sfs_global_deinit();
        smem_global_deinit();
    }
};
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new SynthEnv);

// Reads the 16-bit stereo file: the song starts at the first loud sample.
const char* const kAnalysis = R"PY(
import numpy as np, sys
path, rate, line = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
lo, hi = float(sys.argv[4]), float(sys.argv[5])
x = np.fromfile(path, '<i2').astype(np.float64)
x = x[: len(x) // 2 * 2].reshape(-1, 2)[:, 0]
loud = np.nonzero(np.abs(x) > 1000)[0]
if len(loud) == 0:
    print("no sound"); sys.exit(1)
t0 = loud[0]
def peak(a, b):
    seg = x[t0 + a : t0 + b] * np.hanning(b - a)
    spec = np.abs(np.fft.rfft(seg))
    return (np.argmax(spec[1:]) + 1) * rate / (b - a), np.max(np.abs(x[t0 + a : t0 + b]))
f1, a1 = peak(rate // 10, 7 * line)
f2, a2 = peak(8 * line + rate // 10, 14 * line)
# The second note starts where 10 ms windows first carry the higher pitch.
w = rate // 100
onset = None
for k in range(6 * line // w, 12 * line // w):
    seg = x[t0 + k * w : t0 + (k + 1) * w]
    s = np.abs(np.fft.rfft(seg * np.hanning(len(seg))))
    fr = np.fft.rfftfreq(len(seg), 1.0 / rate)
    if fr[np.argmax(s)] > (lo + hi) / 2 and np.max(np.abs(seg)) > 1000:
        onset = k * w
        break
tail = np.max(np.abs(x[t0 + 16 * line + rate // 10 : t0 + 16 * line + rate // 2]))
print("start %.3f s; note 1 %.1f Hz peak %d; note 2 %.1f Hz peak %d; note 2 at %.4f s (expected %.4f); tail %d"
      % (t0 / rate, f1, a1, f2, a2, (onset or -1) / rate, 8 * line / rate, tail))
ok = abs(f1 - lo) < 5 and abs(f2 - hi) < 5 and onset is not None and abs(onset - 8 * line) <= w
ok = ok and a1 > 3000 and a2 > 3000 and tail < 300
sys.exit(0 if ok else 2)
)PY";

TEST(HostSynth, ScriptPlaysASavedSongThroughTheSoundStream) {
    KTEST_NEED_BUILT(ktest::app_binary());
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no system python with numpy";
    std::string root = ktest::sandbox_path("synth_song");
    fs::remove_all(root);
    fs::create_directories(root);
    std::string song = root + "/song.crvd";
    ASSERT_EQ(cv_song::write(song), 0);
    std::string prog = root + "/play.turo";
    std::ofstream(prog) << "s = cv_new()\n"
                           "printf(\"rate %d\\n\", cv_get_sample_rate(s))\n"
                           "printf(\"loaded %d\\n\", cv_load(s, \"song.crvd\"))\n"
                           "cv_set_autostop(s, 1)\n"
                           "cv_play(s, 0)\n"
                           // Autostop ends the song; the sound file, written as
                           // the device plays, then measures half a second more.
                           "while cv_get_status(s) { }\n"
                           "printf(\"stopped %d\\n\", cv_get_status(s) == 0)\n"
                           "end = get_file_size(\"audio.raw\") + 44100 * 4 / 2\n"
                           "while get_file_size(\"audio.raw\") < end { }\n"
                           "cv_remove(s)\n"
                           "printf(\"played\\n\")\n";
    std::string audio = root + "/audio.raw";
    ktest::AppRun r = ktest::run_app(root, {prog}, {{"SDL_DISKAUDIOFILE", audio}});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.out;
    EXPECT_NE(r.out.find("loaded 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped 1\n"), std::string::npos) << r.out;  // autostop at the song's end
    EXPECT_NE(r.out.find("played\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Not freed"), std::string::npos) << r.out;
    size_t at = r.out.find("rate ");
    ASSERT_NE(at, std::string::npos) << r.out;
    int rate = atoi(r.out.c_str() + at + 5);
    ASSERT_GT(rate, 0);
    // Lines and pitches at the device's rate: the engine renders there.
    int line = (int)((int64_t)rate * 15360 / 125 / 24 * 6 / 256);
    std::string script = root + "/notes.py";
    std::ofstream(script) << kAnalysis;
    char args[128];
    snprintf(args, sizeof(args), " %d %d %.3f %.3f", rate, line, cv_song::kLowHz, cv_song::kHighHz);
    std::string cmd = py + " " + script + " " + audio + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    std::string out;
    while (fgets(buf, sizeof(buf), p)) out += buf;
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    printf("%d Hz: %s", rate, out.c_str());
}

}  // namespace
