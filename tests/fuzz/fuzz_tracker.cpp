// libFuzzer entry for tracker files: the input is loaded through the project
// loader (an XM file when it starts as one, otherwise a MOD file), a short
// piece of the song is rendered and must be finite; then the same bytes go
// to a Sampler as an XI instrument (when they start as one) and a few notes
// are played. Every block goes back to the memory manager. Seeds: the
// fixtures of the import test, written by running it with
// CORVID_FUZZ_SEEDS=<dir>, and a few real XM and MOD files. Run e.g.
// build/fuzz/fuzz_tracker -max_total_time=1800 -rss_limit_mb=2048
// -malloc_limit_mb=2048 -max_len=200000 corpus/ seeds/ (a pattern may hold
// 1 MiB of cells, so the default limits are tight for large inputs).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/modules/psynth_modules.h"

static void fuzz_init() {
    static bool done = false;
    if (done) return;
    done = true;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
    corvid_block_ids_init();
}

static sfs_handle open_copy(const uint8_t* data, size_t size) {
    void* block = smem_alloc(size ? size : 1);
    if (!block) return 0;
    memset(block, 0, size ? size : 1);
    if (size) memcpy(block, data, size);
    return sfs_open_in_memory(nullptr, block, size ? size : 1);
}

static void close_copy(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

static void render_some(corvid_engine* e) {
    float out[2 * 512];
    for (int block = 0; block < 8; block++) {
        corvid_render_request rq{};
        rq.out_type = 2;
        rq.out_buffer = out;
        rq.out_channels = 2;
        rq.frames = 512;
        rq.out_time = stime_ticks();
        corvid_render(&rq, e);
        for (float v : out)
            if (!std::isfinite(v)) __builtin_trap();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    uint64_t before = smem_get_usage();
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    if (!e) return 0;
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr, nullptr,
                nullptr, nullptr, e);

    const bool xi = size >= 21 && memcmp(data, "Extended Instrument:", 20) == 0;
    if (!xi) {
        sfs_handle f = open_copy(data, size);
        int rv = corvid_load_proj_from_fd(f, 0, e);
        close_copy(f);
        if (rv == 0 && e->net) {
            corvid_play(0, 1, -1, e);
            render_some(e);
            corvid_stop(e);
        }
    } else if (e->net) {
        int mod = psynth_add_module(-1, psynth_sampler, "S", 0, 0, 0, 0, 125, 6, e->net);
        if (mod > 0) {
            psynth_do_command((uint32_t)mod, PSYNTH_CMD_SETUP_DONE, e->net);
            psynth_make_link(0, (uint32_t)mod, e->net);
            sfs_handle f = open_copy(data, size);
            sampler_load(nullptr, f, (uint32_t)mod, e->net, -1);
            close_copy(f);
            // A few notes over the keyboard through the song engine.
            for (int n = 0; n < 4; n++) {
                corvid_user_event ev{};
                ev.cell.note = (uint8_t)(1 + n * 30);
                ev.cell.mod = (uint16_t)(mod + 1);
                ev.track = (uint8_t)n;
                corvid_send_event(&ev, e);
            }
            render_some(e);
        }
    }

    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
    psynth_global_deinit();
    psynth_global_init();
    if (smem_get_usage() != before) __builtin_trap();  // a leak
    return 0;
}
