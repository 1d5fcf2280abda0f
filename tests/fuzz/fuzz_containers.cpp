// libFuzzer targets for what scripts load into containers: container files
// (FUZZ_KIND=17), PNG (12), GIF (13) and zlib_unpack (100). Any input must
// load or be refused without a crash, a leak or a read outside the input,
// and large declared sizes are part of what is tried: run with memory
// limits, e.g. -rss_limit_mb=2560 -malloc_limit_mb=1100, so that a small
// input reserving too much is a finding. The format's signature is put in
// front of the input, so every run reaches the format's reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_anim.h"
#include "script/tur_container_io.h"
#include "script/tur_container_ops.h"
#include "script/tur_vm.h"

#ifndef FUZZ_KIND
#define FUZZ_KIND 17
#endif

static int fuzz_init() {
    setenv("KESTREL_DOCS_DIR", "/tmp/kestrel-fuzz/docs", 0);
    setenv("KESTREL_CONFIG_DIR", "/tmp/kestrel-fuzz/config", 0);
    setenv("KESTREL_TEMP_DIR", "/tmp/kestrel-fuzz/temp", 0);
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    sprofile_init(nullptr);
    sprofile_set_int_value("turo_containers_num", 64, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = fuzz_init();
    (void)once;
    static tur_vm vm;
    static const uint8_t cont[17] = {'t', 'u', 'r', 'o', 'C', 'O', 'N', 'T'};
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const uint8_t gif[6] = {'G', 'I', 'F', '8', '9', 'a'};
    std::vector<uint8_t> file;
    if (FUZZ_KIND == 17) file.assign(cont, cont + sizeof(cont));
    if (FUZZ_KIND == 12) file.assign(png, png + sizeof(png));
    if (FUZZ_KIND == 13) file.assign(gif, gif + sizeof(gif));
    file.insert(file.end(), data, data + size);

    uint64_t before = smem_get_usage();
    if (tur_vm_init(&vm, nullptr) != 0) abort();
    if (FUZZ_KIND == 100) {
        if (size > 0) {
            int32_t c = tur_vm_new_container(-1, (int32_t)size, 1, TUR_INT8, nullptr, &vm);
            memcpy(vm.c[c]->data, data, size);
            tur_vm_zlib_unpack(c, &vm);
        }
    } else {
        void* block = smem_alloc(file.size());
        memcpy(block, file.data(), file.size());
        sfs_handle f = sfs_open_in_memory(nullptr, block, file.size());
        int32_t c = tur_vm_load_container(nullptr, f, 0, &vm);
        sfs_close(f);
        smem_free(block);
        // What was loaded is usable: every frame unpacks, and it saves again.
        if (tur_container* k = tur_vm_get_container(c, &vm)) {
            uint32_t frames = tur_vm_anim_frame_count(c, &vm);
            std::vector<uint8_t> buf;  // one buffer for every frame
            for (uint32_t i = 0; i < frames; i++) {
                int32_t type, xs, ys;
                tur_vm_anim_frame_info(c, i, &type, &xs, &ys, &vm);
                size_t bytes = (size_t)xs * ys * g_tur_type_size[type];
                if (buf.size() < bytes) buf.resize(bytes);
                tur_vm_inflate_frame(c, i, buf.data(), &vm);
            }
            void* out = smem_alloc(64);
            sfs_handle o = sfs_open_in_memory(nullptr, out, 64);
            tur_vm_save_container(c, nullptr, o, FUZZ_KIND == 13 ? 13 : 17, 0, &vm);
            smem_free(sfs_get_data(o));
            sfs_close(o);
            (void)k;
        }
    }
    tur_vm_deinit(&vm);
    if (smem_get_usage() != before) abort();  // everything of the VM was released
    return 0;
}
