// Pieces several benchmarks share: the engine set-up of the synth
// benchmarks and the `ls -l` peer of the folder listings.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

#include "base/smem.h"
#include "base/stime.h"
#include "synth/psynth.h"

namespace bench {

// Clock, memory manager and module registry, once per process.
inline void synth_init_once() {
    static bool done = false;
    if (done) return;
    stime_global_init();
    smem_global_init();
    psynth_global_init();
    done = true;
}

// Runs `ls -l` on a folder and gives the bytes it printed.
inline size_t ls_long_bytes(const std::string& folder) {
    std::string cmd = "ls -l '" + folder + "'";
    size_t bytes = 0;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return 0;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) bytes += n;
    pclose(p);
    return bytes;
}

}  // namespace bench
