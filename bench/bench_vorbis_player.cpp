// The Vorbis player's one voice per 882-frame block (20 ms at 44.1 kHz) at
// its plain setting and at its fastest, against vorbisfile decoding the
// block's 882 frames by itself (the least a playing voice must do). The
// file: 3 s of stereo at 44.1 kHz written by our own OGG encoder.
#include <benchmark/benchmark.h>
#include <vorbis/vorbisfile.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/formats/sound.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "bench/bench_common.h"
#include "synth/modules/psynth_modules.h"

namespace {

const char* kFile = "/tmp/kestrel-bench-vorbis-player.ogg";

void init_once() {
    static bool done = false;
    if (done) return;
    bench::synth_init_once();
    sfs_global_init();
    slog_set_switches(1, 1);
    const int frames = 3 * 44100;
    std::vector<int16_t> pcm((size_t)frames * 2);
    uint32_t seed = 1;
    for (int i = 0; i < frames; i++) {
        seed = seed * 1664525u + 1013904223u;
        const double t = (double)i / 44100;
        const int16_t v =
            (int16_t)(8000 * std::sin(2 * M_PI * (200 + 600 * t) * t) + (int32_t)(seed >> 20) - 2048);
        pcm[(size_t)i * 2] = v;
        pcm[(size_t)i * 2 + 1] = (int16_t)(v / 2);
    }
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    sfs_sound_encoder_init(nullptr, kFile, 0, SFS_SENC_OGG, SFS_SAMPLE_INT16, 44100, 2, (uint64_t)frames, &e);
    sfs_sound_encoder_write(&e, pcm.data(), frames);
    sfs_sound_encoder_deinit(&e);
    done = true;
}

void set_ctl(psynth_net* net, int mod, int ctl, int value) {
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_CTL;
    e.note.ctl = (uint16_t)ctl;
    e.note.value = (uint16_t)value;
    psynth_handle_event((uint32_t)mod, &e, net);
}

// One voice, "Repeat" on so that it plays for good. worst: "Original
// speed" off, transpose 256, note 127 (about 12,400 file frames a frame).
void BM_VorbisPlayerBlock(benchmark::State& state) {
    init_once();
    const bool worst = state.range(0) != 0;
    psynth_net* net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    memset((void*)net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, 44100, 125, 6, nullptr,
                PSYNTH_BASE_VERSION, net);
    psynth_handler h = psynth_find_module_type("Vorbis player", nullptr);
    int m = psynth_add_module(-1, h, nullptr, 0, 0, 0, 0, 125, 6, net);
    psynth_do_command((uint32_t)m, PSYNTH_CMD_SETUP_DONE, net);
    psynth_make_link(0, (uint32_t)m, net);
    vorbis_player_load((uint32_t)m, kFile, 0, net);
    set_ctl(net, m, 6, 1);  // Repeat
    if (worst) {
        set_ctl(net, m, 1, 0);    // Original speed off
        set_ctl(net, m, 3, 256);  // Transpose 256
    }
    psynth_event e{};
    e.command = PSYNTH_CMD_NOTE_ON;
    e.id = 1;
    e.note.pitch = worst ? 30720 - 127 * 256 : 15360;
    e.note.value = 256;
    psynth_handle_event((uint32_t)m, &e, net);
    for (auto _ : state) {
        psynth_render_setup(882, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        benchmark::DoNotOptimize(net->mods[0].in_bufs[0][881]);
    }
    psynth_close(net);
}

// Peer: vorbisfile decoding 882 frames a block, starting over at the end.
void BM_VorbisfileBlock(benchmark::State& state) {
    init_once();
    OggVorbis_File vf;
    if (ov_fopen(kFile, &vf) != 0) {
        state.SkipWithError("ov_fopen");
        return;
    }
    char buf[882 * 4];
    int stream = 0;
    for (auto _ : state) {
        for (int got = 0; got < (int)sizeof(buf);) {
            long n = ov_read(&vf, buf + got, (int)sizeof(buf) - got, 0, 2, 1, &stream);
            if (n <= 0) {
                ov_pcm_seek(&vf, 0);
                continue;
            }
            got += (int)n;
        }
        benchmark::DoNotOptimize(buf[0]);
    }
    ov_clear(&vf);
}

BENCHMARK(BM_VorbisfileBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VorbisPlayerBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
