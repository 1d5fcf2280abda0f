// What the synth engine's fuzz targets share: the one-time set-up, inputs
// handed over as memory files, an offline engine, a short render that must
// stay finite, and the leak check when the engine is gone.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/psynth_dsp.h"

static inline void fuzz_init() {
    static bool done = false;
    if (done) return;
    done = true;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
    corvid_block_ids_init();
}

// A memory file over a managed copy of the input (at least one byte).
static inline sfs_handle open_copy(const uint8_t* data, size_t size) {
    void* block = smem_alloc(size ? size : 1);
    if (!block) return 0;
    memset(block, 0, size ? size : 1);
    if (size) memcpy(block, data, size);
    return sfs_open_in_memory(nullptr, block, size ? size : 1);
}

static inline void close_copy(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

static inline corvid_engine* fuzz_engine_new() {
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    if (!e) return nullptr;
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, 44100, nullptr, nullptr,
                nullptr, nullptr, e);
    return e;
}

// Renders blocks x frames of stereo; any sample that is not finite traps.
static inline void fuzz_render(corvid_engine* e, int blocks, int frames) {
    float out[2 * 512];
    if (frames > 512) frames = 512;
    for (int block = 0; block < blocks; block++) {
        corvid_render_request rq{};
        rq.out_type = 2;
        rq.out_buffer = out;
        rq.out_channels = 2;
        rq.frames = frames;
        rq.out_time = stime_ticks();
        corvid_render(&rq, e);
        for (int i = 0; i < 2 * frames; i++)
            if (!std::isfinite(out[i])) __builtin_trap();
    }
}

// The project saved to a memory file; a failed save traps.
static inline void fuzz_save(corvid_engine* e) {
    sfs_handle w = sfs_open_in_memory(nullptr, nullptr, 0);
    if (corvid_save_proj_to_fd(w, 0, e) != 0) __builtin_trap();
    close_copy(w);
}

// Closes and frees the engine; memory in use must be back at `before`.
static inline void fuzz_engine_remove(corvid_engine* e, uint64_t before) {
    corvid_close(e);
    e->~corvid_engine();
    smem_free(e);
    // Shared tables (sines, noise) are made on first use and kept: drop them
    // before counting.
    psynth_global_deinit();
    psynth_global_init();
    if (smem_get_usage() != before) __builtin_trap();  // a leak
}
