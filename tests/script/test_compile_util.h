// Shared by the compiler tests: compiles a source text into a fresh VM,
// runs its main program and reads global variables back by name.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/smem.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"
#include "tests/script/test_vm_asm.h"

namespace comptest {

using vmtest::cbits;
using vmtest::cf;
using vmtest::ci;
using vmtest::same;
using vmtest::show;

// A compiled program in its own VM.
struct Prog {
    tur_vm* vm = nullptr;
    int32_t rc = -1;

    explicit Prog(const std::string& src, const char* file = "test.turo", const char* dir = "") {
        vm = new tur_vm();
        if (tur_vm_init(vm, nullptr) != 0) return;
        rc = tur_compile(src.data(), (int32_t)src.size(), file, dir, vm);
    }
    Prog(const Prog&) = delete;
    Prog& operator=(const Prog&) = delete;
    ~Prog() {
        tur_vm_deinit(vm);
        delete vm;
    }
    // Runs the main program to its end on this thread.
    bool run() {
        if (rc != 0) return false;
        return tur_vm_run(0, 0, nullptr, 2, vm) == 0;
    }
    // Variable number of a global name, -1 when the program has none.
    int64_t var(const std::string& name) const {
        if (name.size() == 1) return (uint8_t)name[0];
        for (uint64_t i = 0; i < vm->vars_num; i++)
            if (vm->var_names && vm->var_names[i] && name == vm->var_names[i]) return (int64_t)i;
        return -1;
    }
    tur_vm_cell get(const std::string& name) const {
        int64_t n = var(name);
        if (n < 0 || (uint64_t)n >= vm->vars_num) return ci(0x7EADBEEF);
        return tur_var_load(vm->vars[n]);  // script threads may be running
    }
    std::string error() const { return vm->load_error ? vm->load_error : ""; }
    std::vector<uint32_t> code() const { return std::vector<uint32_t>(vm->code, vm->code + vm->code_size); }
    std::string log() const {
        std::vector<char> buf(TUR_LOG_RING_SIZE + 1);
        tur_vm_log_get(buf.data(), buf.size(), vm);
        return buf.data();
    }
};

}  // namespace comptest
