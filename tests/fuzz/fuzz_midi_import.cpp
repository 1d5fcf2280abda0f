// libFuzzer entry for the MIDI file import: inputs that start with "MThd"
// go through the project loader (replacing, or merging modules and/or
// patterns, chosen by the input's length), a short piece of the song is
// rendered and must be finite, the song is saved, and every block goes back
// to the memory manager. Seeds: any .mid files, e.g. those the real-file
// test unpacks into the build folder.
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
    return sfs_open_in_memory(nullptr, block, size);
}

static void close_copy(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Everything else goes to the tracker import, which has its own target.
    if (size < 4 || memcmp(data, "MThd", 4) != 0) return 0;
    fuzz_init();
    uint64_t before = smem_get_usage();
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    if (!e) return 0;
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr,
                nullptr, nullptr, nullptr, e);
    static const uint32_t options[] = {0, 0x10, 0x20, 0x30, 0x40};
    sfs_handle f = open_copy(data, size);
    int rv = corvid_load_proj_from_fd(f, options[size % 5], e);
    close_copy(f);
    if (rv >= 0 && e->net) {
        corvid_play(0, 1, -1, e);
        float out[2 * 256];
        for (int block = 0; block < 4; block++) {
            corvid_render_request rq{};
            rq.out_type = 2;
            rq.out_buffer = out;
            rq.out_channels = 2;
            rq.frames = 256;
            rq.out_time = stime_ticks();
            corvid_render(&rq, e);
            for (float v : out)
                if (!std::isfinite(v)) __builtin_trap();
        }
        corvid_stop(e);
        sfs_handle w = sfs_open_in_memory(nullptr, nullptr, 0);
        if (corvid_save_proj_to_fd(w, 0, e) != 0) __builtin_trap();
        close_copy(w);
    }
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
    // Shared tables (sines, noise) are made on first use and kept: drop them
    // before counting.
    psynth_global_deinit();
    psynth_global_init();
    if (smem_get_usage() != before) __builtin_trap();  // a leak
    return 0;
}
