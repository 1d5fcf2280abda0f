// libFuzzer target for the profile parser and save: loads arbitrary text,
// gives every key a new value, adds one key, saves and loads again. Every
// key must read back its new value (or its old one where the value can't be
// stored) and no key may appear or vanish. Built with -DKESTREL_FUZZ=ON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kestrel-fuzz-XXXXXX";
    if (!mkdtemp(dir)) abort();
    setenv("KESTREL_DOCS_DIR", dir, 1);
    setenv("KESTREL_CONFIG_DIR", dir, 1);
    setenv("KESTREL_TEMP_DIR", dir, 1);
    smem_global_init();
    sfs_global_init();
    slog_set_switches(1, 1);
    g_path = std::string(dir) + "/p.ini";
    return 0;
}

static std::map<std::string, std::string> live_keys(sprofile* p) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < p->count; i++) {
        const char* k = p->keys[i].key;
        if (!k) continue;
        const char* v = sprofile_get_str_value(k, nullptr, p);
        if (v) m[k] = v;
    }
    return m;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = fopen(g_path.c_str(), "wb");
    if (!f) abort();
    fwrite(data, 1, size, f);
    fclose(f);
    sprofile p;
    memset(&p, 0, sizeof(p));
    sprofile_load(g_path.c_str(), &p);
    std::map<std::string, std::string> want = live_keys(&p);
    int n = 0;
    for (auto& kv : live_keys(&p)) {
        std::string v = (n++ % 3 == 0) ? kv.second + "/x y" : "v" + std::to_string(n);
        if (sprofile_set_str_value(kv.first.c_str(), v.c_str(), &p)) want[kv.first] = v;
    }
    sprofile_set_str_value("zz_new", "added value", &p);
    want["zz_new"] = "added value";
    if (sprofile_save(&p) != 0) abort();
    sprofile_load(g_path.c_str(), &p);
    std::map<std::string, std::string> got = live_keys(&p);
    if (got != want) {
        for (auto& kv : want)
            if (got[kv.first] != kv.second)
                fprintf(stderr, "key [%s] want [%s] got [%s]\n", kv.first.c_str(), kv.second.c_str(),
                        got[kv.first].c_str());
        abort();
    }
    sprofile_close(&p);
    return 0;
}
