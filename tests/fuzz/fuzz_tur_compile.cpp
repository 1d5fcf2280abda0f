// libFuzzer target: source text of any content must compile or be refused
// with a report, without a crash, a hang or a leak.
#include <cstdint>
#include <cstdlib>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"

static int fuzz_init() {
    setenv("KESTREL_DOCS_DIR", "/tmp/kestrel-fuzz/docs", 0);
    setenv("KESTREL_CONFIG_DIR", "/tmp/kestrel-fuzz/config", 0);
    setenv("KESTREL_TEMP_DIR", "/tmp/kestrel-fuzz/temp", 0);
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    sprofile_init(nullptr);
    // A small table keeps each run fast; string literals beyond it get -1.
    sprofile_set_int_value("turo_containers_num", 64, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int once = fuzz_init();
    (void)once;
    static tur_vm vm;
    if (size > 1 << 20) return 0;
    uint64_t before = smem_get_usage();
    if (tur_vm_init(&vm, nullptr) != 0) abort();
    tur_compile((const char*)data, (int32_t)size, "fuzz.turo", "/tmp/kestrel-fuzz/", &vm);
    tur_vm_deinit(&vm);
    if (smem_get_usage() != before) abort();  // the compiler and the VM released everything
    return 0;
}
