// libFuzzer entry for the project loader and the module-file loader: the
// input is loaded as a project (and as a module file), a short piece of the
// song is rendered and must be finite, the result is saved, and every
// block goes back to the memory manager. Seeds: the hand-made streams of
// the project file test, written by running it with CORVID_FUZZ_SEEDS=<dir>.
#include "tests/fuzz/fuzz_corvid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init();
    uint64_t before = smem_get_usage();
    corvid_engine* e = fuzz_engine_new();
    if (!e) return 0;

    sfs_handle f = open_copy(data, size);
    int rv = corvid_load_proj_from_fd(f, 0, e);
    close_copy(f);
    if (rv >= 0 && e->net) {
        corvid_play(0, 1, -1, e);
        fuzz_render(e, 4, 256);
        corvid_stop(e);
        fuzz_save(e);
    }
    // The same bytes as a module file (after the project's magic, if any).
    f = open_copy(data, size);
    corvid_load_module_from_fd(-1, 0, 0, 0, f, 0, e);
    close_copy(f);

    fuzz_engine_remove(e, before);
    return 0;
}
