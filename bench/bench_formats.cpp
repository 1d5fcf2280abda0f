// Sound decoders against the reference command-line tools on the same file:
// sox (WAV, AIFF), flac, oggdec and mpg123, each decoding to nothing. The
// tools' times include their process start (a few ms against a 20 s file).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"

namespace {

const char* kDir = "/tmp/kestrel-bench-formats";

struct fixture {
    const char* name;
    const char* make;  // shell command; %s is the source WAV, %o the output
    const char* tool;  // shell command decoding %o to nothing
    sfs_file_format fmt;
};

const fixture kFixtures[] = {
    {"wav", "cp %s %o", "sox %o -t raw /dev/null", 1},
    {"aiff", "sox %s -t aiff %o", "sox %o -t raw /dev/null", 2},
    {"ogg", "oggenc -Q -q 3 -o %o %s", "oggdec -Q -R -o /dev/null %o", 3},
    {"mp3", "lame --silent -b 128 %s %o", "mpg123 -q --no-gapless -s %o > /dev/null", 4},
    {"flac", "flac -s -f -o %o %s", "flac -s -d -f -c %o > /dev/null", 5},
};

std::string subst(std::string s, const std::string& src, const std::string& out) {
    for (size_t p; (p = s.find("%s")) != std::string::npos;) s.replace(p, 2, src);
    for (size_t p; (p = s.find("%o")) != std::string::npos;) s.replace(p, 2, out);
    return s;
}

std::string path_of(const fixture& f) { return std::string(kDir) + "/bench." + f.name; }

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
    std::string src = std::string(kDir) + "/src.wav";
    std::string cmd = std::string("mkdir -p ") + kDir + " && sox -n -r 44100 -c 2 -b 16 " + src +
                      " synth 20 sine 220-880 pinknoise gain -6 2>/dev/null";
    if (system(cmd.c_str()) != 0) return;
    for (auto& f : kFixtures)
        if (system(subst(f.make, src, path_of(f)).c_str()) != 0) fprintf(stderr, "can't make %s\n", f.name);
}

void BM_Engine(benchmark::State& state, const fixture* f) {
    setup();
    std::string p = path_of(*f);
    std::vector<uint8_t> buf(4096 * 8);
    int64_t frames = 0;
    for (auto _ : state) {
        sfs_sound_decoder d;
        memset(&d, 0, sizeof(d));
        if (sfs_sound_decoder_init(nullptr, p.c_str(), 0, f->fmt, 7, &d) != 0) {
            state.SkipWithError("can't open the fixture");
            return;
        }
        int64_t chunk = (int64_t)(buf.size() / d.output_frame_size);
        frames = 0;
        for (int64_t n; (n = sfs_sound_decoder_read(&d, buf.data(), chunk)) > 0;) frames += n;
        sfs_sound_decoder_deinit(&d);
    }
    state.counters["frames"] = (double)frames;
}

void BM_Tool(benchmark::State& state, const fixture* f) {
    setup();
    std::string cmd = subst(f->tool, "", path_of(*f)) + " 2>/dev/null";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0) {
            state.SkipWithError("tool failed");
            return;
        }
}

int register_all() {
    for (auto& f : kFixtures) {
        benchmark::RegisterBenchmark((std::string("decode/") + f.name + "/engine").c_str(), BM_Engine, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("decode/") + f.name + "/tool").c_str(), BM_Tool, &f)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return 0;
}
const int g_registered = register_all();

}  // namespace
BENCHMARK_MAIN();
