// Shared by the VM tests: engine set-up for one test executable, a VM made
// and destroyed per test, and a tiny assembler for hand-written bytecode.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_vm.h"

namespace vmtest {

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        sprofile_init(nullptr);
    }
    void TearDown() override {
        sprofile_close(nullptr);
        sfs_global_deinit();
        // Every VM was destroyed: nothing of it stays behind.
        EXPECT_EQ(smem_get_usage(), 0u);
        smem_global_deinit();
    }
};

// Assembler: word 0 is HALT, the program starts at 1.
struct Asm {
    std::vector<uint32_t> code{OPCODE_HALT};
    std::map<std::string, uint32_t> labels;
    struct Fix {
        uint32_t at;
        std::string label;
        bool relative;  // jump operand, else tagged address word
    };
    std::vector<Fix> fixes;

    uint32_t here() const { return (uint32_t)code.size(); }
    Asm& label(const std::string& name) {
        labels[name] = here();
        return *this;
    }
    Asm& op(uint32_t opcode, int32_t operand = 0) {
        code.push_back(tur_insn_make(opcode, operand));
        return *this;
    }
    Asm& word(uint32_t w) {
        code.push_back(w);
        return *this;
    }
    Asm& push_int(int32_t v) {
        if (v >= TUR_OPERAND_MIN && v <= TUR_OPERAND_MAX) return op(OPCODE_PUSH_INT_INLINE, v);
        op(OPCODE_PUSH_INT);
        return word((uint32_t)v);
    }
    Asm& push_float(float f) {
        uint32_t bits;
        memcpy(&bits, &f, 4);
        op(OPCODE_PUSH_FLOAT);
        return word(bits);
    }
    Asm& push_cell(const tur_vm_cell& c) {
        return c.type == TUR_CELL_FLOAT ? push_float(c.f) : push_int(c.i);
    }
    Asm& jump(uint32_t opcode, const std::string& target) {
        fixes.push_back({here(), target, true});
        return op(opcode, 0);
    }
    Asm& push_addr(const std::string& target) {
        op(OPCODE_PUSH_INT);
        fixes.push_back({here(), target, false});
        return word(0);
    }
    Asm& builtin(uint32_t number, uint32_t count, bool void_call = false) {
        code.push_back(
            tur_insn_make_builtin(void_call ? OPCODE_CALL_BUILTIN_VOID : OPCODE_CALL_BUILTIN, number, count));
        return *this;
    }
    std::vector<uint32_t> finish() {
        for (const Fix& f : fixes) {
            uint32_t target = labels.at(f.label);
            if (f.relative)
                code[f.at] = tur_insn_make(code[f.at] & TUR_OPCODE_MASK, (int32_t)(target - f.at));
            else
                code[f.at] = (uint32_t)tur_code_value(target);
        }
        fixes.clear();
        return code;
    }
    void load(tur_vm* vm) {
        finish();
        vm->code_pos = 0;
        for (uint32_t w : code) tur_vm_emit_code(w, vm);
    }
};

// A fresh VM per test; its log ring collects the messages.
class VmTest : public ::testing::Test {
protected:
    tur_vm* vm = nullptr;
    void SetUp() override {
        vm = new tur_vm();
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    }
    void TearDown() override {
        tur_vm_deinit(vm);
        delete vm;
    }
    void make_vars(uint64_t n) {
        vm->vars_num = n;
        tur_vm_resize_vars(vm);
        ASSERT_NE(vm->vars, nullptr);
    }
    std::string log_text() {
        std::vector<char> buf(TUR_LOG_RING_SIZE + 1);
        tur_vm_log_get(buf.data(), buf.size(), vm);
        return buf.data();
    }
    // Runs the main program on this thread; gives the value it returned.
    tur_vm_cell run_main() {
        EXPECT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
        tur_vm_cell c;
        EXPECT_EQ(tur_vm_get_thread_result(0, vm, &c), 0);
        return c;
    }
};

inline tur_vm_cell ci(int32_t v) {
    tur_vm_cell c = {};
    c.i = v;
    c.type = TUR_CELL_INT;
    return c;
}
inline tur_vm_cell cf(float v) {
    tur_vm_cell c = {};
    c.f = v;
    c.type = TUR_CELL_FLOAT;
    return c;
}
// A float cell given by its bits, for NaNs and signed zeros.
inline tur_vm_cell cbits(uint32_t bits) {
    tur_vm_cell c = {};
    c.u = bits;
    c.type = TUR_CELL_FLOAT;
    return c;
}
inline std::string show(const tur_vm_cell& c) {
    char buf[64];
    if (c.type == TUR_CELL_FLOAT)
        snprintf(buf, sizeof(buf), "float %g (0x%08x)", (double)c.f, c.u);
    else
        snprintf(buf, sizeof(buf), "int %d", c.i);
    return buf;
}
// Same type and the same 32 bits.
inline bool same(const tur_vm_cell& a, const tur_vm_cell& b) {
    return a.type == b.type && a.u == b.u;
}

}  // namespace vmtest
