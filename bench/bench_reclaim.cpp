// How soon a retired block is freed: a 1 MB container is made and removed
// by the host while a program's threads run (readers in loops without
// calls) or are blocked (in sleep(), in mutex_lock() on a mutex the main
// program holds, in thread_destroy() waiting for a running thread); the time from the removal to the
// reclaimer's freeing of those bytes, per scene. A plain program (no Google Benchmark loop): the figure is a
// distribution of waits, not a throughput.
//   build/bench/bench/bench_reclaim [changes [scene]]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"

namespace {

struct Scene {
    const char* name;
    const char* program;
};

// Each program runs until the host sets rq; `up` counts the threads that
// have started their part.
const Scene kScenes[] = {
    {"4 readers in loops without calls",
     R"(rq = 0 up = 0 data = new(65536, 1, INT32) clean(data, 1) sum = 0
fn reader($id, $d) { up + 1 while rq == 0 { $i = 0 while $i < 65536 { sum + data[$i] $i + 1 } } }
t1 = thread_create(reader, 0) t2 = thread_create(reader, 0) t3 = thread_create(reader, 0) t4 = thread_create(reader, 0)
while rq == 0 { sleep(5) }
thread_destroy(t1, 10000) thread_destroy(t2, 10000) thread_destroy(t3, 10000) thread_destroy(t4, 10000)
)"},
    {"a thread in sleep(200)",
     R"(rq = 0 up = 0 data = new(64, 1, INT32)
fn sleeper($id, $d) { up + 1 while rq == 0 { $x = data[0] sleep(200) } }
t1 = thread_create(sleeper, 0)
while rq == 0 { sleep(5) }
thread_destroy(t1, 10000)
)"},
    {"a thread in mutex_lock() of a held mutex",
     R"(rq = 0 up = 0 m = mutex_create() mutex_lock(m) data = new(64, 1, INT32)
fn waiter($id, $d) { up + 1 $x = data[0] mutex_lock(m) mutex_unlock(m) }
t1 = thread_create(waiter, 0)
while rq == 0 { sleep(5) }
mutex_unlock(m)
thread_destroy(t1, 10000)
)"},
    {"a thread in thread_destroy() of a running thread",
     R"(rq = 0 up = 0 data = new(64, 1, INT32)
fn spinner($id, $d) { while rq == 0 { $x = 1 } }
fn joiner($id, $d) { up + 1 $x = data[0] thread_destroy($d, 100000) }
t1 = thread_create(spinner, 0) t2 = thread_create(joiner, t1)
while rq == 0 { sleep(5) }
thread_destroy(t2, 10000) thread_destroy(t1, 10000)
)"},
};

int64_t var_index(tur_vm* vm, const char* name) {
    for (uint64_t i = 0; i < vm->vars_num; i++)
        if (vm->var_names[i] && strcmp(vm->var_names[i], name) == 0) return (int64_t)i;
    return -1;
}

double now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

int run_scene(const Scene& s, int changes, int ups) {
    tur_vm* vm = new tur_vm();
    if (tur_vm_init(vm, nullptr) != 0) return 1;
    if (tur_compile(s.program, (int32_t)strlen(s.program), "reclaim.turo", "", vm) != 0) return 1;
    const int64_t rq = var_index(vm, "rq"), up = var_index(vm, "up");
    if (rq < 0 || up < 0) return 1;
    if (tur_vm_run(0, 1, nullptr, 2, vm) < 0) return 1;
    for (int i = 0; i < 20000 && tur_var_load(vm->vars[up]).i < ups; i++) stime_sleep_ms(1);
    stime_sleep_ms(50);  // the blocked ones are in their calls by now
    std::vector<double> waits;
    tur_reclaim& rc = vm->reclaim;
    for (int k = 0; k < changes; k++) {
        const uint64_t before = rc.freed_bytes.load();
        int32_t c;
        {
            tur_vm_reading section(vm);
            c = tur_vm_new_container(-1, 1 << 18, 1, TUR_INT32, nullptr, vm);
            if (c < 0) return 1;
            tur_vm_remove_container(c, vm);
        }
        const double t0 = now_ms();
        while (rc.freed_bytes.load() - before < (1u << 20)) {
            timespec nap = {0, 100000};
            nanosleep(&nap, nullptr);
            if (now_ms() - t0 > 2000) break;  // held back: counted as 2 s
        }
        waits.push_back(now_ms() - t0);
        stime_sleep_ms(3);
    }
    tur_vm_cell one = {};
    one.i = 1;
    tur_var_store(vm->vars[rq], one);
    for (int i = 0; i < 20000 && vm->threads[0] && vm->threads[0]->running.load(); i++) stime_sleep_ms(1);
    tur_vm_deinit(vm);
    delete vm;
    std::sort(waits.begin(), waits.end());
    const size_t n = waits.size();
    std::printf("| %s | %zu | %.2f ms | %.2f ms | %.2f ms | %zu |\n", s.name, n, waits[n / 2],
                waits[n * 99 / 100], waits[n - 1],
                (size_t)std::count_if(waits.begin(), waits.end(), [](double w) { return w > 100; }));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int changes = argc > 1 ? std::atoi(argv[1]) : 300;
    std::printf("| scene | changes | median | 99th percentile | longest | over 100 ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    const int ups[] = {4, 1, 1, 1};
    for (size_t i = 0; i < sizeof(kScenes) / sizeof(kScenes[0]); i++)
        if (argc <= 2 || std::atoi(argv[2]) == (int)i)
            if (run_scene(kScenes[i], changes, ups[i]) != 0) return 1;
    return 0;
}
