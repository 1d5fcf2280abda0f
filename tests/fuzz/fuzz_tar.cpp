// libFuzzer target for the TAR member reader (and, built with -DFUZZ_SLIST,
// the string-list loader): arbitrary bytes as an archive held in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"

// Each run puts the input in a memory file. The default build then tries to open four member names
// inside it and reads those it finds in 64-byte steps, while the FUZZ_SLIST build writes the same
// bytes to a temporary file and loads, sorts and edits them as a list. The folders and global
// services are set up on the first run and kept for later ones.
static int inited;
static std::string g_temp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!inited) {
        char tmpl[] = "/tmp/kestrel-fuzz-XXXXXX";
        std::string root = mkdtemp(tmpl);
        g_temp = root + "/t";
        setenv("KESTREL_DOCS_DIR", (root + "/d").c_str(), 1);
        setenv("KESTREL_CONFIG_DIR", (root + "/c").c_str(), 1);
        setenv("KESTREL_TEMP_DIR", g_temp.c_str(), 1);
        stime_global_init();
        smem_global_init();
        slog_disable(1, 1);
        sfs_global_init();
        inited = 1;
    }
    void* block = smem_alloc(size);
    if (size) memcpy(block, data, size);
    sfs_handle m = sfs_open_in_memory(nullptr, block, size);
#ifdef FUZZ_SLIST
    FILE* f = fopen((g_temp + "/f.lst").c_str(), "wb");
    if (f) {
        fwrite(data, 1, size, f);
        fclose(f);
    }
    slist l;
    slist_init(&l);
    if (slist_load("3:/f.lst", &l) == 0) {
        for (uint32_t i = 0; i < slist_get_count(&l); i++) {
            const char* t = slist_get_item(i, &l);
            (void)strlen(t);
            slist_get_attr(i, &l);
        }
        slist_sort(&l);
        // A list that loads may still be empty, so item 0 is deleted only when there is one.
        if (slist_get_count(&l)) slist_delete_item(0, &l);
        slist_add_item("zz", 1, &l);
    }
    slist_deinit(&l);
#else
    const char* names[] = {"a", "a/b.txt", "x", ""};
    for (const char* n : names) {
        // The handle's number names the volume: handle 5 and a/b.txt give vfs5:/a/b.txt, so m must
        // stay open through the loop.
        std::string p = "vfs" + std::to_string(m) + ":/" + n;
        sfs_handle h = sfs_open(nullptr, p.c_str(), "rb");
        if (h) {
            uint8_t buf[64];
            while (sfs_read(buf, 1, 64, h) == 64) {
            }
            sfs_close(h);
        }
    }
#endif
    sfs_close(m);
    smem_free(block);
    return 0;
}
