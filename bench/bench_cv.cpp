// Offline rendering of one song through the script bridge (a Turoscript
// program: cv_new, cv_load, cv_play, cv_render in 1,024-frame blocks)
// beside the render tool corvid_render on the same project file with the
// same notes given as a recipe (the net only, no song engine and no VM).
// The tool reports the time of its render loop alone; the bridge's time is
// the whole program, so its set-up (instance, project load, play) is
// measured on its own as well.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "tests/script/cv_song.h"

namespace {

std::string g_dir, g_song, g_recipe, g_tool;

const int kFrames = 16 * cv_song::kLineFrames;  // the song's length

std::string program(bool render) {
    std::string s = "s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_load(s, \"" + g_song +
                    "\")\ncv_set_autostop(s, 1)\ncv_play(s, 0)\nblk = new(2048, 1, FLOAT32)\n";
    if (render) s += "$i = 0 while $i < " + std::to_string(kFrames) + " { cv_render(s, blk) $i + 1024 }\n";
    return s + "remove(blk)\ncv_remove(s)\n";
}

void run_program(benchmark::State& st, bool render) {
    std::string src = program(render);
    for (auto _ : st) {
        st.PauseTiming();
        tur_vm* vm = new tur_vm();
        tur_vm_init(vm, nullptr);
        if (tur_compile(src.data(), (int32_t)src.size(), "bench.turo", "", vm) != 0) {
            st.SkipWithError("compile");
            break;
        }
        st.ResumeTiming();
        tur_vm_run(0, 0, nullptr, 2, vm);
        st.PauseTiming();
        tur_vm_deinit(vm);
        delete vm;
        st.ResumeTiming();
    }
    st.counters["x_realtime"] =
        benchmark::Counter((double)kFrames / 44100.0 * (double)st.iterations(), benchmark::Counter::kIsRate);
}

void BM_BridgeSong(benchmark::State& st) {
    run_program(st, true);
}
void BM_BridgeSetupOnly(benchmark::State& st) {
    run_program(st, false);
}

void BM_ToolSameProject(benchmark::State& st) {
    std::string cmd = g_tool + " " + g_recipe + " --time 2>/dev/null";
    for (auto _ : st) {
        FILE* p = popen(cmd.c_str(), "r");
        char line[256] = {};
        double secs = -1;
        while (p && fgets(line, sizeof(line), p)) {
            const char* at = strstr(line, " in ");
            if (at) secs = atof(at + 4);
        }
        if (p) pclose(p);
        if (secs <= 0) {
            st.SkipWithError("render tool failed");
            break;
        }
        st.SetIterationTime(secs);
    }
    st.counters["x_realtime"] =
        benchmark::Counter((double)kFrames / 44100.0 * (double)st.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BridgeSong)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeSetupOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolSameProject)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    sprofile_init(nullptr);
    corvid_block_ids_init();
    char tmpl[] = "/tmp/bench_cv_XXXXXX";
    g_dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    g_song = g_dir + "/song.crvd";
    if (cv_song::write(g_song) != 0) {
        fprintf(stderr, "cannot write the song\n");
        return 1;
    }
    // The song's notes as events of the tool: the pitch of note n is
    // (121 - n) * 256; a line is 0.12 s.
    g_recipe = g_dir + "/song.recipe";
    std::ofstream(g_recipe) << "project " << g_song << "\nlength " << (double)kFrames / 44100.0
                            << "\nnote 0 Low 1 " << (121 - 58) * 256 << "\noff 0.96 Low 1\n"
                            << "note 0.96 High 1 " << (121 - 70) * 256 << "\noff 1.8 High 1\n";
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir = n > 0 ? std::string(self, (size_t)n) : std::string();
    dir = dir.substr(0, dir.rfind('/'));
    g_tool = dir + "/../tools/corvid_render/corvid_render";
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(g_song.c_str());
    remove(g_recipe.c_str());
    rmdir(g_dir.c_str());
    corvid_block_ids_deinit();
    sprofile_close(nullptr);
    sfs_global_deinit();
    smem_global_deinit();
    return 0;
}
