// libFuzzer entry for the MIDI file import: inputs that start with "MThd"
// go through the project loader (replacing, or merging modules and/or
// patterns, chosen by the input's length), a short piece of the song is
// rendered and must be finite, the song is saved, and every block goes back
// to the memory manager. Seeds: any .mid files, e.g. those the real-file
// test unpacks into the build folder.
#include "tests/fuzz/fuzz_corvid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Everything else goes to the tracker import, which has its own target.
    if (size < 4 || memcmp(data, "MThd", 4) != 0) return 0;
    fuzz_init();
    uint64_t before = smem_get_usage();
    corvid_engine* e = fuzz_engine_new();
    if (!e) return 0;
    static const uint32_t options[] = {0, 0x10, 0x20, 0x30, 0x40};
    sfs_handle f = open_copy(data, size);
    int rv = corvid_load_proj_from_fd(f, options[size % 5], e);
    close_copy(f);
    if (rv >= 0 && e->net) {
        corvid_play(0, 1, -1, e);
        fuzz_render(e, 4, 256);
        corvid_stop(e);
        fuzz_save(e);
    }
    fuzz_engine_remove(e, before);
    return 0;
}
