// libFuzzer target: compiled-code files of any content must load or be
// refused without a crash, a leak or a read outside the input.
#include <cstdint>
#include <cstdlib>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

static int fuzz_init() {
    setenv("KESTREL_DOCS_DIR", "/tmp/kestrel-fuzz/docs", 0);
    setenv("KESTREL_CONFIG_DIR", "/tmp/kestrel-fuzz/config", 0);
    setenv("KESTREL_TEMP_DIR", "/tmp/kestrel-fuzz/temp", 0);
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    sprofile_init(nullptr);
    // A small table keeps each run fast; slots beyond it are skipped.
    sprofile_set_int_value("turo_containers_num", 64, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = fuzz_init();
    (void)once;
    static tur_vm vm;
    uint64_t before = smem_get_usage();
    if (tur_vm_init(&vm, nullptr) != 0) abort();
    tur_vm_load_code_data(data, size, "fuzz", "1:/", &vm);
    tur_vm_deinit(&vm);
    if (smem_get_usage() != before) abort();  // everything of the VM was released
    return 0;
}
