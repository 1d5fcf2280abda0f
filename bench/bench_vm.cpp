// Turoscript interpreter against the same work compiled natively: a
// recursive function (calls, frames, arguments, returns) and a loop over
// global variables (loads, stores, arithmetic, jumps).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "base/smem.h"
#include "base/stime.h"
#include "script/tur_vm.h"

namespace {

// Assembles two small bytecode routines by hand, runs them on an interpreter and times them beside
// C++ functions that compute the same values. The constructor collects instruction words in a
// vector, notes where each routine begins and emits the lot; call() then starts a thread at such
// an address and reads back an integer. The VM benchmarks share one instance and check one result
// against the native function before they time anything.
struct Vm {
    tur_vm vm;
    uint32_t fib = 0, loop = 0;
    Vm() {
        stime_global_init();
        smem_global_init();
        tur_vm_init(&vm, nullptr);
        // The count must be set before the resize, which takes no size of its own.
        vm.vars_num = 4;
        tur_vm_resize_vars(&vm);
        // Addresses are indices into c, so the words must be emitted in this order. HALT takes
        // word 0 and fib starts at 1.
        std::vector<uint32_t> c{OPCODE_HALT};
        auto op = [&](uint32_t o, int32_t v = 0) { c.push_back(tur_insn_make(o, v)); };
        // fib(n): n < 2 ? n : fib(n - 1) + fib(n - 2)
        fib = (uint32_t)c.size();
        op(OPCODE_PUSH_INT_INLINE, 0), op(OPCODE_PUSH_ARG), op(OPCODE_PUSH_INT_INLINE, 2), op(OPCODE_LESS);
        // Offsets count from the jump's own word: 4 passes over the three words that return n.
        op(OPCODE_JMP_IF_FALSE, 4);
        op(OPCODE_PUSH_INT_INLINE, 0), op(OPCODE_PUSH_ARG), op(OPCODE_RET);
        for (int k = 1; k <= 2; k++) {
            op(OPCODE_PUSH_INT_INLINE, 0), op(OPCODE_PUSH_ARG), op(OPCODE_PUSH_INT_INLINE, k), op(OPCODE_SUB);
            // The callee's address is a raw word after PUSH_INT, and CALL 1 takes the one
            // argument, n - k, pushed before it.
            op(OPCODE_PUSH_INT), c.push_back((uint32_t)tur_code_value(fib)), op(OPCODE_CALL, 1);
        }
        op(OPCODE_ADD), op(OPCODE_RET);
        // loop(n): v0 = 0; v1 = n; while v1 { v0 = v0 + v1 * 3; v1 = v1 - 1 } return v0
        loop = (uint32_t)c.size();
        op(OPCODE_PUSH_INT_INLINE, 0), op(OPCODE_SAVE_TO_VAR, 0);
        op(OPCODE_PUSH_INT_INLINE, 0), op(OPCODE_PUSH_ARG), op(OPCODE_SAVE_TO_VAR, 1);
        uint32_t top = (uint32_t)c.size();
        op(OPCODE_PUSH_VAR, 1), op(OPCODE_JMP_IF_FALSE, 12);
        op(OPCODE_PUSH_VAR, 0), op(OPCODE_PUSH_VAR, 1), op(OPCODE_PUSH_INT_INLINE, 3), op(OPCODE_MUL),
            op(OPCODE_ADD);
        op(OPCODE_SAVE_TO_VAR, 0);
        op(OPCODE_PUSH_VAR, 1), op(OPCODE_PUSH_INT_INLINE, 1), op(OPCODE_SUB), op(OPCODE_SAVE_TO_VAR, 1);
        // c.size() is still this jump's own index here: loop starts at 25, top is 30 and the jump
        // is word 42, so the offset is -12.
        op(OPCODE_JMP, (int32_t)top - (int32_t)c.size());
        op(OPCODE_PUSH_VAR, 0), op(OPCODE_RET);
        for (uint32_t w : c) tur_vm_emit_code(w, &vm);
    }
    int32_t call(uint32_t addr, int32_t arg) {
        tur_vm_cell a = {};
        a.i = arg;
        tur_vm_start s = {(int32_t)addr, &a, 1};
        tur_vm_run(TUR_THREAD_AUDIO, 0, &s, 1, &vm);
        tur_vm_cell r;
        tur_vm_get_thread_result(TUR_THREAD_AUDIO, &vm, &r);
        return r.i;
    }
};

Vm& the_vm() {
    static Vm v;
    return v;
}

int32_t native_fib(int32_t n) {
    return n < 2 ? n : native_fib(n - 1) + native_fib(n - 2);
}

int32_t native_loop(int32_t n) {
    volatile int32_t v0 = 0, v1 = n;  // globals in memory, as the VM keeps them
    while (v1) {
        // Unsigned arithmetic wraps: for n = 100000 the full sum, 15,000,150,000, does not fit in
        // int32_t.
        v0 = (int32_t)((uint32_t)v0 + (uint32_t)v1 * 3u);
        v1 = v1 - 1;
    }
    return v0;
}

void BM_fib_native(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(native_fib((int32_t)st.range(0)));
}
void BM_fib_vm(benchmark::State& st) {
    Vm& v = the_vm();
    // After SkipWithError the timed loop does not run, so a wrong result gets no timing.
    if (v.call(v.fib, 20) != native_fib(20)) st.SkipWithError("wrong result");
    for (auto _ : st) benchmark::DoNotOptimize(v.call(v.fib, (int32_t)st.range(0)));
}
void BM_loop_native(benchmark::State& st) {
    for (auto _ : st) benchmark::DoNotOptimize(native_loop((int32_t)st.range(0)));
}
void BM_loop_vm(benchmark::State& st) {
    Vm& v = the_vm();
    if (v.call(v.loop, 1000) != native_loop(1000)) st.SkipWithError("wrong result");
    for (auto _ : st) benchmark::DoNotOptimize(v.call(v.loop, (int32_t)st.range(0)));
}

BENCHMARK(BM_fib_native)->Arg(24);
BENCHMARK(BM_fib_vm)->Arg(24);
BENCHMARK(BM_loop_native)->Arg(100000);
BENCHMARK(BM_loop_vm)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
