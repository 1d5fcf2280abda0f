// Turoscript against the Lua 5.4 interpreter and LuaJIT with its JIT off:
// the same algorithms in both languages, each checked by a checksum (the
// Turoscript program leaves it in the global "result", the Lua program
// prints it). Also the compile time of a generated 100,000-line program
// beside "luac5.4 -p" on an equivalent Lua file.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
    // The heapsort as a beginner writes it: the program makes its array,
    // which and the outer loops' counters are globals at top level, for
    // loops, a function with $ parameters and a three-statement swap; Lua
    // as Lua is written.
    {"heapsort_beginner_1e6",
     "N = 1000000 a = new(N, 1, INT32) x = 12345 "
     "for (i = 0; i < N; i + 1) { x = (x * 69069 + 1) & 16777215 a[i] = x } "
     "fn sift($a, $start, $stop) { $root = $start while $root * 2 + 1 <= $stop { $child = $root * 2 + 1 "
     "if $child + 1 <= $stop { if $a[$child] < $a[$child + 1] { $child + 1 } } "
     "if $a[$root] < $a[$child] { $t = $a[$root] $a[$root] = $a[$child] $a[$child] = $t $root = $child } "
     "else { ret } } } "
     "for (s = (N - 2) div 2; s >= 0; s - 1) { sift(a, s, N - 1) } "
     "for (e = N - 1; e >= 1; e - 1) { t = a[0] a[0] = a[e] a[e] = t sift(a, 0, e - 1) } "
     "sum = 0 bad = 0 for (i = 0; i < N; i + 1) { sum = (sum + a[i] * (i % 3 + 1)) % 1000000007 "
     "if i > 0 { if a[i - 1] > a[i] { bad + 1 } } } result = sum + bad",
     "local N = 1000000 local a = {} local x = 12345 "
     "for i = 0, N - 1 do x = (x * 69069 + 1) % 16777216 a[i] = x end "
     "local function sift(a, start, stop) local root = start while root * 2 + 1 <= stop do "
     "local child = root * 2 + 1 "
     "if child + 1 <= stop then if a[child] < a[child + 1] then child = child + 1 end end "
     "if a[root] < a[child] then local t = a[root] a[root] = a[child] a[child] = t root = child "
     "else return end end end "
     "for s = math.floor((N - 2) / 2), 0, -1 do sift(a, s, N - 1) end "
     "for e = N - 1, 1, -1 do local t = a[0] a[0] = a[e] a[e] = t sift(a, 0, e - 1) end "
     "local sum, bad = 0, 0 for i = 0, N - 1 do sum = (sum + a[i] * (i % 3 + 1)) % 1000000007 "
     "if i > 0 then if a[i - 1] > a[i] then bad = bad + 1 end end end print(sum + bad)",
     0, 702082583},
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

// Runs a program (argv, no shell) and gives its standard output and, when
// user and sys are given, its user and system CPU time in seconds; false
// when it fails.
bool run_process(const std::vector<std::string>& args, std::string* out, double* user = nullptr,
                 double* sys = nullptr) {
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
    rusage ru = {};
    wait4(pid, &status, 0, &ru);
    if (user) *user = (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec * 1e-6;
    if (sys) *sys = (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec * 1e-6;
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

// The whole table in one run, each program in a process of its own (so
// that every run gets its own addresses and pages, as a user's does):
// rounds of Turoscript, lua5.4 and LuaJIT -joff back to back per workload
// (and of an earlier build of this program, when given, for a "before").
// The ratio is Turoscript's own time in its process (compile and run, CPU
// time) against the peers' process CPU time, best of the first `best`
// rounds each; the spread is min to max of every round's process user
// time. Pin it to one core with taskset (scripts/script-table.sh).

// The child's side: runs one workload and prints its checksum and CPU seconds.
int run_one(int index) {
    const int n = (int)(sizeof(kWorkloads) / sizeof(kWorkloads[0]));
    if (index < 0 || index >= n) return 2;
    tur_vm* vm = new tur_vm();
    tur_vm_init(vm, nullptr);
    timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    int64_t sum = run_turo(kWorkloads[index], vm);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    tur_vm_deinit(vm);
    delete vm;
    const double t = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) * 1e-9;
    printf("%lld %.6f\n", (long long)sum, t);
    return sum == kWorkloads[index].checksum ? 0 : 1;
}

// One side of the table: a Turoscript build (run as --run-turo) or a Lua.
struct Side {
    std::vector<std::string> args;  // the command; the workload's number or file is added
    bool turo;
    std::vector<double> own;   // the figure the ratio is taken from
    std::vector<double> user;  // whole-process user time
};

// Runs one round of one side; false when it fails or its checksum differs.
bool run_side(Side* s, int index, const std::string& lua_file) {
    const Workload& w = kWorkloads[index];
    std::vector<std::string> args = s->args;
    args.push_back(s->turo ? std::to_string(index) : lua_file);
    std::string out;
    double user = 0, sys = 0;
    if (!run_process(args, &out, &user, &sys)) return false;
    long long sum = -1;
    double own = user + sys;
    if (s->turo) {
        // Its own time is the last line, after the engine's start-up lines.
        while (!out.empty() && out.back() == '\n') out.pop_back();
        const size_t nl = out.rfind('\n');
        if (sscanf(out.c_str() + (nl == std::string::npos ? 0 : nl + 1), "%lld %lf", &sum, &own) != 2)
            return false;
    } else {
        sum = strtoll(out.c_str(), nullptr, 10);
    }
    s->own.push_back(own);
    s->user.push_back(user);
    return sum == w.checksum;
}

double best_of(const std::vector<double>& v, size_t k) {
    double b = INFINITY;
    for (size_t i = 0; i < v.size() && i < k; i++) b = std::min(b, v[i]);
    return b;
}

std::string spread(const std::vector<double>& v) {
    if (v.empty()) return "";
    const double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    char b[96];
    snprintf(b, sizeof(b), "%.0f-%.0f ms (%.0f %%)", lo * 1e3, hi * 1e3, lo > 0 ? (hi / lo - 1) * 100 : 0.0);
    return b;
}

double load_average() {
    double l[1] = {0};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

int run_table(int rounds, int best, const char* filter, const char* before) {
    if (!have("lua5.4") || !have("luajit")) {
        fprintf(stderr, "lua5.4 or luajit is not installed\n");
        return 1;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    std::string cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &set)) {
                if (!cpus.empty()) cpus += ',';
                cpus += std::to_string(c);
            }
    time_t now = time(nullptr);
    char date[64];
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M", localtime(&now));
    printf(
        "Run on %s, cores allowed: %s, load average %.1f at the start; %d rounds, times and ratios from the "
        "best of the first %d, spreads of the process user time over all rounds%s%s\n\n",
        date, cpus.c_str(), load_average(), rounds, best, before ? "; before: " : "", before ? before : "");
    if (before)
        printf(
            "| workload | Turoscript | before | lua5.4 | LuaJIT -joff | / lua5.4 | before / lua5.4 | / "
            "LuaJIT "
            "-joff | Turoscript spread | before spread | lua5.4 spread | LuaJIT -joff spread |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    else
        printf(
            "| workload | Turoscript | lua5.4 | LuaJIT -joff | / lua5.4 | / LuaJIT -joff | Turoscript spread "
            "| "
            "lua5.4 spread | LuaJIT -joff spread |\n|---|---|---|---|---|---|---|---|---|\n");
    fflush(stdout);
    double log_l = 0, log_b = 0, log_j = 0;
    int counted = 0, failed = 0;
    const int n = (int)(sizeof(kWorkloads) / sizeof(kWorkloads[0]));
    for (int i = 0; i < n; i++) {
        const Workload& w = kWorkloads[i];
        if (filter && !strstr(w.name, filter)) continue;
        const std::string lua = write_temp(std::string(w.name) + ".lua", w.lua);
        Side turo{{"/proc/self/exe", "--run-turo"}, true, {}, {}};
        Side old{{before ? before : "", "--run-turo"}, true, {}, {}};
        Side l54{{"lua5.4"}, false, {}, {}};
        Side jit{{"luajit", "-joff"}, false, {}, {}};
        std::vector<Side*> sides = {&turo, &l54, &jit};
        if (before) sides.insert(sides.begin() + 1, &old);
        bool ok = true;
        for (int r = 0; r < rounds && ok; r++)
            for (Side* s : sides) ok = ok && run_side(s, i, lua);
        if (!ok) {
            printf("| %s | failed (wrong checksum or a program did not run) |\n", w.name);
            failed++;
            continue;
        }
        const double t = best_of(turo.own, best), b = best_of(old.own, best), l = best_of(l54.own, best),
                     j = best_of(jit.own, best);
        if (before)
            printf(
                "| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %.2f | %.2f | %.2f | %s | %s | %s | %s |\n",
                w.name, t * 1e3, b * 1e3, l * 1e3, j * 1e3, t / l, b / l, t / j, spread(turo.user).c_str(),
                spread(old.user).c_str(), spread(l54.user).c_str(), spread(jit.user).c_str());
        else
            printf("| %s | %.0f ms | %.0f ms | %.0f ms | %.2f | %.2f | %s | %s | %s |\n", w.name, t * 1e3,
                   l * 1e3, j * 1e3, t / l, t / j, spread(turo.user).c_str(), spread(l54.user).c_str(),
                   spread(jit.user).c_str());
        fflush(stdout);
        log_l += std::log(t / l);
        if (before) log_b += std::log(b / l);
        log_j += std::log(t / j);
        counted++;
    }
    if (counted && before)
        printf("| geometric mean | | | | | %.2f | %.2f | %.2f | | | | |\n", std::exp(log_l / counted),
               std::exp(log_b / counted), std::exp(log_j / counted));
    else if (counted)
        printf("| geometric mean | | | | %.2f | %.2f | | | |\n", std::exp(log_l / counted),
               std::exp(log_j / counted));
    printf("\nload average %.1f at the end\n", load_average());
    return failed ? 1 : 0;
}

}  // namespace

// --run-turo N runs workload N once (the table's child); --table [--rounds=R]
// [--best=B] [--filter=TEXT] [--before=PROGRAM] prints the table (PROGRAM:
// an earlier build of this benchmark); anything else runs the benchmarks.
int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--run-turo") == 0) return run_one(atoi(argv[2]));
    if (argc >= 2 && strcmp(argv[1], "--table") == 0) {
        int rounds = 10, best = 5;
        const char *filter = nullptr, *before = nullptr;
        for (int i = 2; i < argc; i++) {
            if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, atoi(argv[i] + 9));
            if (strncmp(argv[i], "--best=", 7) == 0) best = std::max(1, atoi(argv[i] + 7));
            if (strncmp(argv[i], "--filter=", 9) == 0) filter = argv[i] + 9;
            if (strncmp(argv[i], "--before=", 9) == 0) before = argv[i] + 9;
        }
        return run_table(rounds, best, filter, before);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
