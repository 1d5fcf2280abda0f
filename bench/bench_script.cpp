// Turoscript against the Lua 5.4 interpreter and LuaJIT with its JIT off:
// the same algorithms in both languages, each checked by a checksum (the
// Turoscript program leaves it in the global "result", the Lua program
// prints it). Also the compile time of a generated 100,000-line program
// beside "luac5.4 -p" on an equivalent Lua file.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_compile.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"

extern char** environ;

namespace {

struct Workload {
    const char* name;
    const char*
        turo;         // leaves its checksum in "result"; "buf" is a harness container when container_size > 0
    const char* lua;  // prints its checksum
    int32_t container_size;
    int64_t checksum;
};

const Workload kWorkloads[] = {
    {"empty_loop_locals", "$i = 0 while $i < 100000000 { $i + 1 } result = $i",
     "local i = 0 while i < 100000000 do i = i + 1 end print(i)", 0, 100000000},
    {"empty_loop_globals", "i = 0 while i < 100000000 { i + 1 } result = i",
     "i = 0 while i < 100000000 do i = i + 1 end print(i)", 0, 100000000},
    {"fib32", "fn fib($n) { if $n < 2 { ret($n) } ret(fib($n - 1) + fib($n - 2)) } result = fib(32)",
     "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end print(fib(32))", 0,
     2178309},
    {"calls_3args",
     "fn f($a, $b, $c) { ret($a + $b + $c) } $s = 0 $i = 0 "
     "while $i < 10000000 { $s = ($s + f($i % 1024, 1, 2)) % 16777216 $i + 1 } result = $s",
     "local function f(a, b, c) return a + b + c end local s = 0 local i = 0 "
     "while i < 10000000 do s = (s + f(i % 1024, 1, 2)) % 16777216 i = i + 1 end print(s)",
     0, 11049024},
    // Top-level code on globals, as scripts are written; Lua with locals and
    // numeric for loops, as Lua is written.
    {"nested_loops_globals",
     "s = 0 i = 0 while i < 3000 { j = 0 while j < 3000 { s = (s + i * j % 7) % 1000003 j + 1 } i + 1 } "
     "result = s",
     "local s = 0 for i = 0, 2999 do for j = 0, 2999 do s = (s + i * j % 7) % 1000003 end end print(s)", 0,
     135072},
    {"calls_3args_globals",
     "fn f($a, $b, $c) { ret($a + $b * $c) } s = 0 i = 0 "
     "while i < 10000000 { s = (s + f(i, 3, i % 5)) % 1000003 i + 1 } result = s",
     "local function f(a, b, c) return a + b * c end local s = 0 "
     "for i = 0, 9999999 do s = (s + f(i, 3, i % 5)) % 1000003 end print(s)",
     0, 285},
    {"sieve_1e7",
     "$n = 10000000 $i = 2 while $i < $n { buf[$i] = 1 $i + 1 } $c = 0 $i = 2 "
     "while $i < $n { if buf[$i] { $c + 1 if $i <= 3162 { $j = $i * $i while $j < $n { buf[$j] = 0 $j + $i } "
     "} } $i + 1 } "
     "result = $c",
     "local n = 10000000 local buf = {} local i = 2 while i < n do buf[i] = 1 i = i + 1 end local c = 0 i = "
     "2 "
     "while i < n do if buf[i] == 1 then c = c + 1 if i <= 3162 then local j = i * i while j < n do buf[j] = "
     "0 j = j + i end end end "
     "i = i + 1 end print(c)",
     10000000, 664579},
    {"heapsort_1e6",
     "$n = 1000000 $x = 12345 $i = 0 while $i < $n { $x = ($x * 69069 + 1) & 16777215 buf[$i] = $x $i + 1 } "
     "fn sift($a, $start, $end) { $root = $start while $root * 2 + 1 <= $end { $child = $root * 2 + 1 "
     "if $child + 1 <= $end { if $a[$child] < $a[$child + 1] { $child + 1 } } "
     "if $a[$root] < $a[$child] { $t = $a[$root] $a[$root] = $a[$child] $a[$child] = $t $root = $child } "
     "else { ret } } } "
     "$s = ($n - 2) div 2 while $s >= 0 { sift(buf, $s, $n - 1) $s - 1 } "
     "$e = $n - 1 while $e > 0 { $t = buf[$e] buf[$e] = buf[0] buf[0] = $t $e - 1 sift(buf, 0, $e) } "
     "$sum = 0 $bad = 0 $i = 0 while $i < $n { $sum = ($sum + buf[$i] * ($i % 3 + 1)) % 1000000007 "
     "if $i > 0 { if buf[$i - 1] > buf[$i] { $bad + 1 } } $i + 1 } result = $sum + $bad",
     "local n = 1000000 local x = 12345 local buf = {} local i = 0 "
     "while i < n do x = (x * 69069 + 1) % 16777216 buf[i] = x i = i + 1 end "
     "local function sift(a, start, e) local root = start while root * 2 + 1 <= e do local child = root * 2 "
     "+ 1 "
     "if child + 1 <= e then if a[child] < a[child + 1] then child = child + 1 end end "
     "if a[root] < a[child] then local t = a[root] a[root] = a[child] a[child] = t root = child "
     "else return end end end "
     "local s = math.floor((n - 2) / 2) while s >= 0 do sift(buf, s, n - 1) s = s - 1 end "
     "local e = n - 1 while e > 0 do local t = buf[e] buf[e] = buf[0] buf[0] = t e = e - 1 sift(buf, 0, e) "
     "end "
     "local sum = 0 local bad = 0 i = 0 while i < n do sum = (sum + buf[i] * (i % 3 + 1)) % 1000000007 "
     "if i > 0 then if buf[i - 1] > buf[i] then bad = bad + 1 end end i = i + 1 end print(sum + bad)",
     1000000, 702082583},
    // Text built up from numbers: Turoscript formats each one at the end of
    // a text container sized for the whole; Lua gathers them in a table and
    // joins it, as Lua is written. The checksum is the length of the text.
    {"string_build_1e6",
     "n = 1000000 t = new(n * 8, 1, INT8) pos = 0 i = 0 "
     "while i < n { pos = sprintf2(t, pos, 1, \"%d,\", i * 7) i + 1 } result = pos",
     "local n = 1000000 local t = {} for i = 0, n - 1 do t[#t + 1] = i * 7 end "
     "local s = table.concat(t, \",\") .. \",\" print(#s)",
     0, 7841267},
};

struct Engine {
    Engine() {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        sprofile_init(nullptr);
    }
} g_engine;

std::string g_dir;

std::string temp_dir() {
    if (g_dir.empty()) {
        char t[] = "/tmp/bench_script_XXXXXX";
        if (mkdtemp(t)) g_dir = t;
    }
    return g_dir;
}

std::string write_temp(const std::string& name, const std::string& text) {
    std::string path = temp_dir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return "";
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
}

// Runs a program (argv, no shell) and gives its standard output; false when it fails.
bool run_process(const std::vector<std::string>& args, std::string* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    out->clear();
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const char* tool) {
    std::string out;
    return run_process({"sh", "-c", std::string("command -v ") + tool}, &out) && !out.empty();
}

// Compiles and runs one workload; gives its checksum, or -1 on failure.
int64_t run_turo(const Workload& w, tur_vm* vm) {
    std::string src = w.turo;
    if (tur_compile(src.data(), (int32_t)src.size(), "bench.turo", "", vm) != 0) return -1;
    if (w.container_size > 0) {
        int32_t c = tur_vm_new_container(-1, w.container_size, 1, TUR_INT32, nullptr, vm);
        tur_container* cc = tur_vm_get_container(c, vm);
        if (!cc) return -1;
        memset(cc->data, 0, (size_t)w.container_size * 4);
        for (uint64_t i = 0; i < vm->vars_num; i++)
            if (vm->var_names[i] && strcmp(vm->var_names[i], "buf") == 0) {
                vm->vars[i].i = c;
                vm->vars[i].type = TUR_CELL_INT;
            }
    }
    if (tur_vm_run(0, 0, nullptr, 2, vm) != 0) return -1;
    for (uint64_t i = 0; i < vm->vars_num; i++)
        if (vm->var_names[i] && strcmp(vm->var_names[i], "result") == 0) return vm->vars[i].i;
    return -1;
}

double seconds_since(const timespec& t0) {
    timespec t1;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    return (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

// Runs one Lua program; its time in seconds, or a negative value after
// skipping the benchmark with the reason.
double time_lua(benchmark::State& state, const Workload& w, const std::vector<std::string>& interp,
                int64_t want) {
    std::string path = write_temp(std::string(w.name) + ".lua", w.lua);
    std::vector<std::string> args = interp;
    args.push_back(path);
    std::string out;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    bool ok = run_process(args, &out);
    double t = seconds_since(t0);
    if (!ok) {
        state.SkipWithError((interp[0] + " failed").c_str());
        return -1;
    }
    int64_t sum = strtoll(out.c_str(), nullptr, 10);
    if (sum != want) {
        state.SkipWithError(
            ("checksum " + std::to_string(sum) + " differs from " + std::to_string(want)).c_str());
        return -1;
    }
    return t;
}

// One workload at a time: each repetition runs the Turoscript program, then
// the same algorithm in lua5.4 and in LuaJIT -joff, back to back, so that a
// change of load on the machine moves all three alike; the ratios are taken
// within the repetition. The benchmark's own time is the Turoscript time
// (compile and run; the VM's set-up and end excluded); the counters give
// all three in ms and the two ratios.
void BM_Workload(benchmark::State& state) {
    const Workload& w = kWorkloads[state.range(0)];
    state.SetLabel(w.name);
    if (!have("lua5.4") || !have("luajit")) {
        state.SkipWithError("lua5.4 or luajit is not installed");
        return;
    }
    double turo = 0, lua = 0, jit = 0;
    for (auto _ : state) {
        tur_vm* vm = new tur_vm();
        tur_vm_init(vm, nullptr);
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        int64_t sum = run_turo(w, vm);
        turo = seconds_since(t0);
        tur_vm_deinit(vm);
        delete vm;
        if (sum < 0 || (w.checksum >= 0 && sum != w.checksum)) {
            state.SkipWithError("wrong checksum");
            return;
        }
        state.SetIterationTime(turo);
        if ((lua = time_lua(state, w, {"lua5.4"}, sum)) < 0) return;
        if ((jit = time_lua(state, w, {"luajit", "-joff"}, sum)) < 0) return;
    }
    state.counters["turo_ms"] = turo * 1e3;
    state.counters["lua54_ms"] = lua * 1e3;
    state.counters["luajit_ms"] = jit * 1e3;
    state.counters["ratio_lua54"] = turo / lua;
    state.counters["ratio_luajit"] = turo / jit;
}

void workloads(benchmark::internal::Benchmark* b) {
    for (size_t i = 0; i < sizeof(kWorkloads) / sizeof(kWorkloads[0]); i++) b->Arg((int64_t)i);
    b->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)->UseManualTime()->Unit(
        benchmark::kMillisecond);
}

BENCHMARK(BM_Workload)->Apply(workloads);

// Compile speed: 100,000 lines of assignments, conditions, loops and
// functions, and the same program in Lua.
void make_program(std::string* turo, std::string* lua) {
    turo->clear();
    lua->clear();
    for (int i = 0; i < 100000; i++) {
        char t[256], l[256];
        switch (i % 5) {
            case 0:
                snprintf(t, sizeof(t), "fn f%d($a, $b) { ret($a * %d + $b) }\n", i, i);
                snprintf(l, sizeof(l), "function f%d(a, b) return a * %d + b end\n", i, i);
                break;
            case 1:
                snprintf(t, sizeof(t), "v%d = f%d(v%d, %d) + (x %% 7) * 3 - y\n", i, i - 1, i % 97, i);
                snprintf(l, sizeof(l), "v%d = f%d(v%d, %d) + (x %% 7) * 3 - y\n", i, i - 1, i % 97, i);
                break;
            case 2:
                snprintf(t, sizeof(t), "if v%d > %d { x = x + 1 } else { y = y - 1 }\n", i - 1, i);
                snprintf(l, sizeof(l), "if v%d > %d then x = x + 1 else y = y - 1 end\n", i - 1, i);
                break;
            case 3:
                snprintf(t, sizeof(t), "while x < %d { x + 2 if x == 5 { break } }\n", i);
                snprintf(l, sizeof(l), "while x < %d do x = x + 2 if x == 5 then break end end\n", i);
                break;
            default:
                // A string literal is a container: one in 25 lines stays within the 8192 slots.
                if (i % 25 == 4) {
                    snprintf(t, sizeof(t), "s%d = \"text %d\" z = s%d[1] + 0x%x + 1.5\n", i, i, i, i);
                    snprintf(l, sizeof(l), "s%d = \"text %d\" z = s%d:byte(2) + 0x%x + 1.5\n", i, i, i, i);
                } else {
                    snprintf(t, sizeof(t), "z = v%d * 0x%x + 1.5 - (x / 3)\n", i - 3, i);
                    snprintf(l, sizeof(l), "z = v%d * 0x%x + 1.5 - (x / 3)\n", i - 3, i);
                }
                break;
        }
        *turo += t;
        *lua += l;
    }
}

void BM_Compile100kLines_Turoscript(benchmark::State& state) {
    std::string turo, lua;
    make_program(&turo, &lua);
    for (auto _ : state) {
        state.PauseTiming();
        tur_vm* vm = new tur_vm();
        tur_vm_init(vm, nullptr);
        state.ResumeTiming();
        int32_t rc = tur_compile(turo.data(), (int32_t)turo.size(), "big.turo", "", vm);
        state.PauseTiming();
        tur_vm_deinit(vm);
        delete vm;
        state.ResumeTiming();
        if (rc != 0) {
            state.SkipWithError("compile failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)turo.size() * state.iterations());
}

void BM_Compile100kLines_Luac54(benchmark::State& state) {
    if (!have("luac5.4")) {
        state.SkipWithError("luac5.4 is not installed");
        return;
    }
    std::string turo, lua;
    make_program(&turo, &lua);
    std::string path = write_temp("big.lua", lua);
    for (auto _ : state) {
        std::string out;
        if (!run_process({"luac5.4", "-p", path}, &out)) {
            state.SkipWithError("luac5.4 failed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)lua.size() * state.iterations());
}

BENCHMARK(BM_Compile100kLines_Turoscript)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Compile100kLines_Luac54)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
