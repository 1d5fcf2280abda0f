// Old against new interpreter: runs the same random programs on a reference
// build of the interpreter (an earlier revision's tur_vm_run.cpp with its
// entry points renamed ref_*) and on the current one, each on a fresh VM,
// and compares what they leave: thread PC, SP, FP and running flag, the
// whole stack (cells below the top included), the globals, the containers'
// elements and the log. Built and run by scripts/vm-compare.sh.
//
// Programs are either random words with small operands (faults of every
// kind) or runs of the sequences the compiler emits (pushes of constants,
// globals and locals feeding operators, compare-and-branch, increments,
// element reads and writes, elements compared with elements and copied,
// calls, returns), with operands that are now and then out of range and
// values that are now and then floats, code addresses or containers. Built-ins are replaced by deterministic
// stand-ins. A program still running after the time budget is stopped and not compared (where it stops
// depends on timing).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"
#include "script/tur_vm_insn.h"

// Tests one interpreter against another by feeding both the same generated programs and comparing
// the state each leaves behind. main() turns each program number into a Program through Gen,
// passes it to run() once per interpreter, and hands the two Snapshots to differs(). Everything
// random derives from the program number, so both runs start from equal code, globals and
// containers. The table of built-in handlers is shared by all runs and must be filled before the
// first one. Differences are counted and decide the exit status.
int32_t ref_vm_run(int32_t number, int new_os_thread, const tur_vm_start* start, int mode, tur_vm* vm);

namespace {

// Gen::var() and make_program() both rely on this count: indices 0 to 11 exist, and 12 to 15 are
// drawn on purpose as missing globals.
const int kVars = 12;
const int kContainers = 6;

// Holds what both runs need to build equal VMs. The seed is kept because run() draws the container
// shapes and contents from it.
struct Program {
    std::vector<uint32_t> code;
    std::vector<tur_vm_cell> vars;
    uint64_t seed;
};

// Owns copies of everything, since run() destroys the VM before returning. The defaults remain if
// the VM has no thread 0.
struct Snapshot {
    bool timed_out = false;
    int32_t rc = 0;
    uint32_t pc = 0, sp = 0, fp = 0;
    uint8_t running = 0;
    std::vector<tur_vm_cell> stack, vars;
    std::vector<std::vector<uint8_t>> containers;
    std::string log;
};

// Built-in stand-ins: a result from the parameters; one stops the thread.
int32_t fake_sum(int32_t number, int32_t count, uint32_t sp, tur_vm_thread* t, tur_vm* vm) {
    // Starting from the number makes slots 0, 1 and 4, which share this function, give different
    // results for equal parameters, so a call to the wrong slot shows up.
    uint32_t sum = (uint32_t)number;
    // Random programs can bring sp close to the end of the stack, so the sum stops at the last
    // cell.
    for (int32_t k = 0; k < count && sp + (uint32_t)k < TUR_STACK_SIZE; k++)
        sum = sum * 31u + t->stack[sp + k].u;
    // The result replaces the last parameter, or takes the cell below sp when there are none: sp
    // 100 with 3 parameters writes cell 102, with 0 it writes cell 99. At sp 0 the subtraction
    // wraps to a huge index, which the next test rejects.
    uint32_t r = count > 0 ? sp + (uint32_t)count - 1 : sp - 1;
    if (r < TUR_STACK_SIZE) {
        t->stack[r].i = (int32_t)sum;
        t->stack[r].type = TUR_CELL_INT;
    }
    return 0;
}
// Leaves the stack as it was, so a value-returning call meets whatever was in the result cell.
int32_t fake_nothing(int32_t, int32_t, uint32_t, tur_vm_thread*, tur_vm*) {
    return 0;
}
// Covers a thread that stops from inside a built-in call rather than by an instruction.
int32_t fake_stop(int32_t, int32_t, uint32_t, tur_vm_thread* t, tur_vm*) {
    t->running = 0;
    return 0;
}

// Starting from {} zeroes the members not set here. That matters because cells are later compared
// as raw bytes.
tur_vm_cell ci(int32_t v) {
    tur_vm_cell c = {};
    c.i = v;
    return c;
}
tur_vm_cell cf(float v) {
    tur_vm_cell c = {};
    c.f = v;
    c.type = TUR_CELL_FLOAT;
    return c;
}

// Each draw advances one generator, so adding, removing or reordering a draw changes the rest of
// that program and the globals made after it.
struct Gen {
    std::mt19937_64 rng;
    std::vector<uint32_t> code{OPCODE_HALT};
    explicit Gen(uint64_t seed) : rng(seed) {}
    // Gives 0 to n - 1, so n must not be zero.
    uint32_t r(uint32_t n) { return (uint32_t)(rng() % n); }
    // Both ends are included: range(-6, 0) draws from seven values. hi - lo + 1 is computed in
    // int32_t and must fit there.
    int32_t range(int32_t lo, int32_t hi) { return lo + (int32_t)r((uint32_t)(hi - lo + 1)); }
    void op(uint32_t opcode, int32_t operand = 0) { code.push_back(tur_insn_make(opcode, operand)); }
    // One draw in 48 names a global just past the end, 12 to 15.
    int32_t var() { return r(48) == 0 ? range(kVars, kVars + 3) : range(0, kVars - 1); }
    // Mostly offsets 0 to -6, which the eight cells reserved by make_program() are meant to hold;
    // one in 12 is 1 to 4, on the other side of the frame base.
    int32_t local() { return r(12) == 0 ? range(1, 4) : range(-6, 0); }
    // Emits exactly one word in every case. The jump offsets of the counting loop and the callers
    // that read code.back() afterwards depend on that.
    void source() {
        switch (r(4)) {
            case 0:
                op(OPCODE_PUSH_INT_INLINE,
                   r(12) == 0 ? (r(2) ? TUR_OPERAND_MAX : -TUR_OPERAND_MAX) : range(-3, 20));
                break;
            case 3:
                op(OPCODE_PUSH_INT_INLINE, range(-TUR_OPERAND_MAX, TUR_OPERAND_MAX));
                break;
            case 1:
                op(OPCODE_PUSH_VAR, var());
                break;
            default:
                op(OPCODE_PUSH_LOCAL, local());
                break;
        }
    }
    // Relies on the opcodes from SUB to RSHIFT being consecutive; an opcode inserted between them
    // becomes part of the draw.
    uint32_t arith() { return OPCODE_SUB + r(OPCODE_RSHIFT - OPCODE_SUB + 1); }
    // Takes six consecutive opcodes beginning with EQ, so their order in the enumeration matters.
    uint32_t cmp() { return OPCODE_EQ + r(6); }
    // One in four jumps goes backwards, which is how endless loops arise. Zero is left out, since
    // offsets count from the jump itself and it would jump to itself for ever.
    int32_t dist() { return r(4) == 0 ? range(-12, -1) : range(1, 6); }
    // A push of a global or a local: the same kind as the word k (the usual
    // case of the element forms), or now and then any source.
    void like(uint32_t k) {
        // Anything other than a global push, a constant included, is answered with a local in the
        // usual case.
        if (r(8) == 0)
            source();
        else if ((k & TUR_OPCODE_MASK) == OPCODE_PUSH_VAR)
            op(OPCODE_PUSH_VAR, var());
        else
            op(OPCODE_PUSH_LOCAL, local());
    }
    // Each of the three operators comes up one time in three.
    uint32_t asm_op() { return r(3) == 0 ? OPCODE_MUL : (r(2) ? OPCODE_ADD : OPCODE_SUB); }
    void snippet() {
        // The cases cover 0 to 35 except 27, which is what reaches default. A new case must take
        // 27 or raise the bound, or it is never drawn.
        switch (r(36)) {
            case 0:
                source();
                break;
            case 1:
                source();
                source();
                op(arith());
                break;
            case 2:
                // With one push the left operand is whatever earlier snippets left on the stack,
                // possibly nothing valid.
                source();
                op(arith());
                break;
            case 3:
                source();
                source();
                op(cmp());
                op(OPCODE_JMP_IF_FALSE, dist());
                break;
            case 4:
                source();
                op(cmp());
                op(OPCODE_JMP_IF_FALSE, dist());
                break;
            case 5:
                op(cmp());
                op(OPCODE_JMP_IF_FALSE, dist());
                break;
            case 6: {
                int32_t v = var();
                op(OPCODE_PUSH_VAR, v);
                if (r(2))
                    source();
                else
                    op(OPCODE_PUSH_INT_INLINE, range(-2, 3));
                op(r(2) ? OPCODE_ADD : OPCODE_SUB);
                // Seven times in eight the result goes back to the variable it came from, forming
                // an increment; otherwise it goes to a variable drawn afresh.
                op(OPCODE_SAVE_TO_VAR, r(8) ? v : var());
                break;
            }
            case 7: {
                int32_t l = local();
                op(OPCODE_PUSH_LOCAL, l);
                if (r(2))
                    source();
                else
                    op(OPCODE_PUSH_INT_INLINE, range(-2, 3));
                op(r(2) ? OPCODE_ADD : OPCODE_SUB);
                op(OPCODE_SAVE_TO_LOCAL, r(8) ? l : local());
                break;
            }
            case 8:
                source();
                source();
                op(OPCODE_GET_MEM);
                break;
            case 9:
                source();
                op(OPCODE_GET_MEM);
                break;
            case 10: {
                uint32_t n = r(4);
                for (uint32_t k = 0; k < n; k++) source();
                // The callee comes from a global. About one global in six holds a code address, so
                // many of these calls have something else as their target.
                op(OPCODE_PUSH_VAR, var());
                op(OPCODE_CALL, (int32_t)n);
                break;
            }
            case 11:
                op(OPCODE_PUSH_LOCAL, local());
                op(OPCODE_RET);
                break;
            case 12:
                op(r(2) ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL, r(2) ? var() : local());
                break;
            case 13:
                op(OPCODE_INC_SP, range(-3, 2));
                break;
            case 14:
                op(OPCODE_JMP, dist());
                break;
            case 15: {
                // Includes values that no int32_t can hold (1e10, -3e9, NAN, INFINITY), so
                // conversions to integer are exercised at their limits.
                static const float kF[] = {0.0f, 0.5f, -1.5f, 2.7f, 3.0f, 1e10f, -3e9f, NAN, INFINITY};
                float f = kF[r(9)];
                uint32_t bits;
                // PUSH_FLOAT reads its value from the next word, so the bits are copied unchanged.
                memcpy(&bits, &f, 4);
                op(OPCODE_PUSH_FLOAT);
                code.push_back(bits);
                break;
            }
            case 16:
                // Both instructions take three operands, so the same pushes serve as container,
                // index and value or as container and two coordinates.
                source();
                source();
                source();
                op(r(4) ? OPCODE_SAVE_TO_MEM : OPCODE_GET_MEM2D);
                break;
            case 17:
                // Numbers 0 to 7 cover the filled slots and the empty ones, with 0 to 3 parameters
                // whether or not as many were pushed.
                code.push_back(
                    tur_insn_make_builtin(r(2) ? OPCODE_CALL_BUILTIN : OPCODE_CALL_BUILTIN_VOID, r(8), r(4)));
                break;
            case 18:
                op(r(3) == 0 ? OPCODE_RET : OPCODE_RET_INT_INLINE, range(-2, 5));
                break;
            case 19:
                op(OPCODE_PUSH_INT);
                // Any 32-bit pattern, including ones that an inline operand cannot hold.
                code.push_back((uint32_t)rng());
                break;
            case 20:
                op(r(3) == 0 ? OPCODE_HALT : OPCODE_GO);
                break;
            case 21:
                // No index is pushed first, so the argument number is whatever lies on top of the
                // stack.
                op(OPCODE_PUSH_ARG);
                break;
            case 22:
                op(OPCODE_NEG + r(3));
                break;
            case 23:
                op(OPCODE_PUSH_INT_INLINE, range(-3, 9));
                op(arith());
                op(r(2) ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL, r(2) ? var() : local());
                break;
            case 25:
                source();
                op(arith());
                op(OPCODE_RET);
                break;
            case 26:
                // An element at an index plus or minus a constant.
                op(r(2) ? OPCODE_PUSH_VAR : OPCODE_PUSH_LOCAL, r(2) ? var() : local());
                op(OPCODE_PUSH_LOCAL, local());
                op(OPCODE_PUSH_INT_INLINE, range(-2, 3));
                op(r(2) ? OPCODE_ADD : OPCODE_SUB);
                op(OPCODE_GET_MEM);
                if (r(2)) {
                    op(cmp());
                    op(OPCODE_JMP_IF_FALSE, dist());
                }
                break;
            case 24: {
                // A counting loop: condition, increment, jump back to the condition.
                int32_t v = var();
                op(OPCODE_PUSH_VAR, v);
                if (r(4) == 0) {
                    op(OPCODE_PUSH_INT);
                    code.push_back((uint32_t)range(-3, 9));
                    // Half of the literal bounds become 0x7FFFFFF0, 15 below the largest int32_t.
                    // Counting up to it from a small value takes about two billion turns, so such
                    // a loop tends to use up the time budget.
                    code.back() = r(2) ? code.back() : 0x7FFFFFF0u;
                } else {
                    source();
                }
                op(cmp());
                // Offset 6 passes over the four words of the increment and the jump back, and
                // lands just after the loop.
                op(OPCODE_JMP_IF_FALSE, 6);
                op(OPCODE_PUSH_VAR, v);
                op(OPCODE_PUSH_INT_INLINE, 1);
                op(OPCODE_ADD);
                op(OPCODE_SAVE_TO_VAR, v);
                // The jump must reach the first PUSH_VAR, and its distance depends on the bound's
                // length. A one-word bound puts the jump at word 8 of the loop, so -8; PUSH_INT
                // with its literal puts it at word 9, so -9. Eight words back from the end lies
                // PUSH_INT in the long form and PUSH_VAR in the short one, which tells them apart.
                op(OPCODE_JMP, code[code.size() - 8] == OPCODE_PUSH_INT ? -9 : -8);
                break;
            }
            case 28:
                // Two operators in a row, the second on a constant: x * y % k, x * 2 + 1.
                source();
                source();
                op(arith());
                op(OPCODE_PUSH_INT_INLINE, range(-3, 12));
                op(arith());
                break;
            case 29:
                // (s + t) % k stored.
                op(arith());
                op(OPCODE_PUSH_INT_INLINE, range(-3, 12));
                op(arith());
                op(r(2) ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL, r(2) ? var() : local());
                break;
            case 30:
                // An element compared, stored to a variable or to another element.
                switch (r(3)) {
                    case 0:
                        source();
                        source();
                        op(OPCODE_GET_MEM);
                        op(cmp());
                        op(OPCODE_JMP_IF_FALSE, dist());
                        break;
                    case 1:
                        source();
                        source();
                        op(OPCODE_GET_MEM);
                        op(r(2) ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL, r(2) ? var() : local());
                        break;
                    default:
                        // Four pushes make two container and index pairs. GET_MEM turns the upper
                        // pair into a value, which SAVE_TO_MEM stores through the lower one.
                        source();
                        source();
                        source();
                        source();
                        op(OPCODE_GET_MEM);
                        op(OPCODE_SAVE_TO_MEM);
                        break;
                }
                break;
            case 31:
                // A jump to a jump.
                op(OPCODE_JMP, r(2) ? 1 : 2);
                op(OPCODE_JMP, dist());
                op(OPCODE_JMP, dist());
                break;
            case 32: {
                // An element compared with an element of the same container:
                // $a[$i] < $a[$j], $a[$i] < $a[$j + 1].
                op(r(2) ? OPCODE_PUSH_VAR : OPCODE_PUSH_LOCAL, r(2) ? var() : local());
                // Keeps the whole instruction word, so the second element can repeat the same
                // container push exactly.
                const uint32_t c = code.back();
                like(c);
                const uint32_t i = code.back();
                op(OPCODE_GET_MEM);
                // One time in eight the lowest operand bit is flipped, which names the
                // neighbouring variable instead: global 4 becomes 5. The pair then looks like the
                // same-container form but is not.
                code.push_back(r(8) ? c : c ^ (1u << TUR_OPCODE_BITS));
                like(i);
                if (r(2)) {
                    op(OPCODE_PUSH_INT_INLINE, range(-2, 3));
                    op(r(2) ? OPCODE_ADD : OPCODE_SUB);
                }
                op(OPCODE_GET_MEM);
                op(cmp());
                op(OPCODE_JMP_IF_FALSE, dist());
                break;
            }
            case 33:
                // A value stored into an element: $a[$i] = $x.
                op(r(2) ? OPCODE_PUSH_VAR : OPCODE_PUSH_LOCAL, r(2) ? var() : local());
                like(code.back());
                source();
                op(OPCODE_SAVE_TO_MEM);
                break;
            case 34: {
                // An element copied to another: $a[$i] = $a[$j].
                op(r(2) ? OPCODE_PUSH_VAR : OPCODE_PUSH_LOCAL, r(2) ? var() : local());
                const uint32_t c = code.back();
                like(c);
                const uint32_t i = code.back();
                // Here the flip comes half of the time, so copies within one container and copies
                // between two variables are equally common.
                code.push_back(r(2) ? c : c ^ (1u << TUR_OPCODE_BITS));
                like(i);
                op(OPCODE_GET_MEM);
                op(OPCODE_SAVE_TO_MEM);
                break;
            }
            case 35:
                // Index arithmetic compared or stored: $i + 1 <= $n,
                // $i * 2 + 1 <= $n, $j = $i * 2 + 1.
                op(r(2) ? OPCODE_PUSH_VAR : OPCODE_PUSH_LOCAL, r(2) ? var() : local());
                op(OPCODE_PUSH_INT_INLINE, range(-3, 4));
                op(asm_op());
                if (r(2)) {
                    op(OPCODE_PUSH_INT_INLINE, range(-3, 4));
                    op(asm_op());
                    if (r(3) == 0) {
                        // A stored result ends the snippet here; without the store the value goes
                        // on to the comparison below.
                        op(r(2) ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL, r(2) ? var() : local());
                        break;
                    }
                }
                source();
                op(cmp());
                op(OPCODE_JMP_IF_FALSE, dist());
                break;
            default:
                op(r(2) ? OPCODE_DIV : (r(2) ? OPCODE_ANDAND : OPCODE_OROR));
                break;
        }
    }
    // Random words, small operands half of the time.
    void random_words(int n) {
        // The low six bits are the opcode. Half of the words keep them and get an operand from -8
        // to 8: opcode 5 with operand -2 gives 0xFFFFFF85. The others keep all 32 random bits.
        for (int i = 0; i < n; i++) {
            uint32_t w = (uint32_t)rng();
            if (r(2)) w = (w & 63) | ((uint32_t)range(-8, 8) << 6);
            code.push_back(w);
        }
    }
};

Program make_program(uint64_t seed) {
    // The multiplier is odd, so different program numbers always give different generator seeds;
    // program 0 gets seed 1.
    Gen g(seed * 0x9E3779B97F4A7C15ull + 1);
    Program p;
    p.seed = seed;
    // One program in four is 2 to 41 random words; the rest are 1 to 24 snippets.
    if (g.r(4) == 0) {
        g.random_words(2 + (int)g.r(40));
    } else {
        // Half of them start as compiled code does, with room for their
        // locals (zero: container 0 at element 0), where the element forms
        // take their fast paths.
        if (g.r(2)) g.op(OPCODE_INC_SP, -8);
        int n = 1 + (int)g.r(24);
        for (int i = 0; i < n; i++) g.snippet();
        // The other half have no closing return, so execution can run off the last word.
        if (g.r(2)) g.op(OPCODE_RET_INT_INLINE, 0);
    }
    p.code = g.code;
    uint32_t size = (uint32_t)p.code.size();
    for (int v = 0; v < kVars; v++) {
        switch (g.r(6)) {
            case 0:
                p.vars.push_back(cf(g.r(2) ? 1.5f : -0.25f));
                break;
            case 1:
                // Draws addresses 0 to size + 1, so two of the possible targets lie just past the
                // program.
                p.vars.push_back(ci(tur_code_value(g.r(size + 2))));
                break;
            case 2:
                // Container numbers 0 to 5 exist; -1, 6 and 7 do not.
                p.vars.push_back(ci(g.range(-1, kContainers + 1)));
                break;
            default:
                p.vars.push_back(ci(g.range(-3, 20)));
                break;
        }
    }
    return p;
}

// The log without the "HH:MM:SS " stamps that some lines start with.
std::string log_text(tur_vm* vm) {
    std::vector<char> buf(TUR_LOG_RING_SIZE + 1);
    tur_vm_log_get(buf.data(), buf.size(), vm);
    std::string in = buf.data(), out;
    for (size_t i = 0; i < in.size();) {
        size_t end = in.find('\n', i);
        // A last line without a newline runs to the end of the text; the others keep their
        // newline.
        end = end == std::string::npos ? in.size() : end + 1;
        std::string line = in.substr(i, end - i);
        // The two runs may fall in different seconds, so stamps would show up as differences. The
        // length test comes first so that index 8 exists: "12:34:56 x" becomes "x".
        if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == ' ') line = line.substr(9);
        out += line;
        i = end;
    }
    return out;
}

Snapshot run(const Program& p, bool reference, int budget_ms) {
    Snapshot s;
    tur_vm* vm = new tur_vm();
    tur_vm_init(vm, nullptr);
    vm->vars_num = p.vars.size();
    tur_vm_resize_vars(vm);
    for (size_t i = 0; i < p.vars.size(); i++) vm->vars[i] = p.vars[i];
    // Seeded from the program, so the reference and the current run build identical containers.
    std::mt19937 crng((uint32_t)p.seed);
    for (int c = 0; c < kContainers; c++) {
        static const int32_t kTypes[] = {TUR_INT32, TUR_INT8, TUR_INT16, TUR_FLOAT32};
        // The first four containers always have fixed element types, so these are present in every
        // program; the last two draw theirs.
        int32_t type = c < 4 ? kTypes[c] : (int32_t)(crng() % 6);
        // Containers hold 1 to 24 elements, so the small indices that programs use fall both
        // inside and outside them.
        int32_t xs = 1 + (int32_t)(crng() % 8), ys = 1 + (int32_t)(crng() % 3);
        int32_t n = tur_vm_new_container(-1, xs, ys, type, nullptr, vm);
        tur_container* cc = tur_vm_get_container(n, vm);
        // Bytes from 0 to 6 keep elements of the 8-bit container small enough to serve as indices
        // or container numbers.
        if (cc && cc->data)
            for (size_t b = 0; b < smem_get_size(cc->data); b++)
                ((uint8_t*)cc->data)[b] = (uint8_t)(crng() % 7);
    }
    // The code addresses put in the globals count from 0, so the program must be emitted from
    // there.
    vm->code_pos = 0;
    for (uint32_t w : p.code) tur_vm_emit_code(w, vm);

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> timed_out{false};
    // Stops a program that outlives its budget. done is guarded by m, and waiting on cv releases
    // the lock so that the main thread can set it.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::milliseconds(budget_ms), [&] { return done; })) {
            timed_out = true;
            // Clears the flag again every millisecond until the run returns, because a single
            // write could come before the thread exists.
            while (!done) {
                if (vm->threads[0]) vm->threads[0]->running = 0;
                cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return done; });
            }
        }
    });
    // Both interpreters get the same arguments, so a difference can only come from how they
    // execute.
    s.rc = reference ? ref_vm_run(0, 0, nullptr, 2, vm) : tur_vm_run(0, 0, nullptr, 2, vm);
    {
        // The watchdog reads done under this lock, so it must be set under it too.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    // The join must come before the VM is torn down, since the watchdog reaches into vm->threads,
    // and it makes timed_out final.
    watchdog.join();
    s.timed_out = timed_out;

    if (tur_vm_thread* t = vm->threads[0]) {
        s.pc = t->pc;
        s.sp = t->sp;
        s.fp = t->fp;
        s.running = t->running;
        // Takes the whole array, so values left behind in popped cells count as well.
        s.stack.assign(t->stack, t->stack + TUR_STACK_SIZE);
    }
    s.vars.assign(vm->vars, vm->vars + vm->vars_num);
    // An empty slot still adds an empty entry, so position i means the same container in both
    // snapshots.
    for (uint32_t i = 0; i < vm->c_num; i++) {
        tur_container* c = vm->c[i];
        if (c && c->data)
            s.containers.emplace_back((uint8_t*)c->data, (uint8_t*)c->data + smem_get_size(c->data));
        else
            s.containers.emplace_back();
    }
    // The log and all copies above must be taken before deinit.
    s.log = log_text(vm);
    tur_vm_deinit(vm);
    delete vm;
    return s;
}

bool same_cells(const std::vector<tur_vm_cell>& a, const std::vector<tur_vm_cell>& b) {
    // Compares bytes, not numbers: equal NAN patterns match, 0.0 and -0.0 do not, and a differing
    // cell type counts. The empty test keeps null pointers away from memcmp.
    return a.size() == b.size() &&
           (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(tur_vm_cell)) == 0);
}

std::string differs(const Snapshot& a, const Snapshot& b) {
    // Reports the first difference found and nothing after it; an empty string means equal. a is
    // the reference and b the current run.
    if (a.rc != b.rc) return "result of tur_vm_run";
    if (a.pc != b.pc || a.sp != b.sp || a.fp != b.fp)
        return "pc/sp/fp " + std::to_string(a.pc) + "/" + std::to_string(a.sp) + "/" + std::to_string(a.fp) +
               " against " + std::to_string(b.pc) + "/" + std::to_string(b.sp) + "/" + std::to_string(b.fp);
    if (a.running != b.running) return "running flag";
    if (!same_cells(a.stack, b.stack)) return "stack";
    if (!same_cells(a.vars, b.vars)) return "globals";
    if (a.containers != b.containers) return "container elements";
    if (a.log != b.log) return "log:\n--- reference\n" + a.log + "--- current\n" + b.log;
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    // Program i depends on i alone, so a shorter run covers the same first programs as a longer
    // one.
    long programs = argc > 1 ? atol(argv[1]) : 20000;
    // The budget applies to each run. With the defaults, 20000 programs run twice for at most
    // about 20 ms each, so roughly 800 s if every one timed out.
    int budget_ms = argc > 2 ? atoi(argv[2]) : 20;
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    sprofile_init(nullptr);
    // Empties the table first, so no program can reach a real built-in.
    for (int i = 0; i < TUR_BUILTINS; i++) tur_builtin_handlers[i] = nullptr;
    tur_builtin_handlers[0] = fake_sum;
    tur_builtin_handlers[1] = fake_sum;
    tur_builtin_handlers[2] = fake_nothing;
    tur_builtin_handlers[3] = fake_stop;
    tur_builtin_handlers[4] = fake_sum;
    // 5 to 7 stay missing: the missing-handler path.

    long compared = 0, skipped = 0, faulted = 0, halted = 0, failures = 0;
    for (long i = 0; i < programs; i++) {
        Program p = make_program((uint64_t)i);
        Snapshot ref = run(p, true, budget_ms);
        Snapshot cur = run(p, false, budget_ms);
        // One timeout is enough to drop the pair, as a stopped run has no defined end state to
        // compare.
        if (ref.timed_out || cur.timed_out) {
            skipped++;
            continue;
        }
        compared++;
        if (ref.log.find("VM Error") != std::string::npos) faulted++;
        // A program that ends with its running flag still set and no error is in neither count, so
        // the two need not add up to compared.
        if (ref.running == 0 && ref.log.find("VM Error") == std::string::npos) halted++;
        std::string d = differs(ref, cur);
        if (!d.empty()) {
            failures++;
            // Details are printed for the first five failures only, but all of them are counted.
            if (failures <= 5) {
                printf("program %ld differs: %s\n  words:", i, d.c_str());
                for (uint32_t w : p.code) printf(" %08x", w);
                printf("\n");
            }
        }
    }
    printf(
        "%ld programs: %ld compared (%ld stopped by a fault, %ld ended without one), %ld still running after "
        "%d ms (not compared), %ld differences\n",
        programs, compared, faulted, halted, skipped, budget_ms, failures);
    sprofile_close(nullptr);
    sfs_global_deinit();
    smem_global_deinit();
    // Skipped programs do not affect the exit status.
    return failures == 0 ? 0 : 1;
}
