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
#include "synth/modules/psynth_modules.h"
#include "tests/fuzz/fuzz_corvid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    uint64_t before = smem_get_usage();
    corvid_engine* e = fuzz_engine_new();
    if (!e) return 0;

    const bool xi = size >= 21 && memcmp(data, "Extended Instrument:", 20) == 0;
    if (!xi) {
        sfs_handle f = open_copy(data, size);
        int rv = corvid_load_proj_from_fd(f, 0, e);
        close_copy(f);
        if (rv == 0 && e->net) {
            corvid_play(0, 1, -1, e);
            fuzz_render(e, 8, 512);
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
            fuzz_render(e, 8, 512);
        }
    }

    fuzz_engine_remove(e, before);
    return 0;
}
