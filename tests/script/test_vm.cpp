// Interpreter: every operator against hand-computed results, calls and
// frames, element and property access, built-in calls, and bad code that
// must be stopped with a logged error instead of touching memory.
#include <climits>
#include <limits>
#include <random>

#include "script/tur_symtab.h"
#include "tests/common/test_util.h"
#include "tests/script/test_vm_asm.h"

// The folding check turns on by itself once the compile driver is in the tree.
#if __has_include("script/tur_compile.h") && __has_include("script/tur_compile.cpp")
#include "script/tur_compile.h"
// Runs small hand-assembled programs through the interpreter and compares the cell they return,
// the globals they store or the error they log. An Asm object collects words and labels, load
// places them in the fixture's machine behind a halt word at address 0, and run_main executes from
// address 1. Faults do not show in the return value of tur_vm_run, so those tests read the
// thread's running flag and the log. With the compiler in the tree, the operator table is also
// compiled from source, which ties constant folding to the interpreter's results.
#define TUR_TEST_HAVE_COMPILER 1
#endif

using namespace vmtest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row feeds two tests: the interpreter gets a and b as cells, the compiler gets expr as text.
// Both must describe the same operation. The wanted cell has a type as well as a value, so integer
// 1 and float 1.0 are different results.
struct OpCase {
    const char* expr;  // the same operation in Turoscript, for the folding check
    uint32_t opcode;
    tur_vm_cell a, b;  // second and top; b unused by unary operators
    tur_vm_cell want;
};

// Decides whether b is pushed. An operator with one operand that is missing here would work on the
// empty b instead of a.
bool unary(uint32_t op) {
    return op == OPCODE_NEG || op == OPCODE_LOGICAL_NOT || op == OPCODE_NOT;
}

// Rules the rows pin down: integer arithmetic wraps, so 100000 * 100000 is 10000000000 - 2 *
// 4294967296 = 1410065408. Where an operator needs integers, floats are cut toward zero, clamped
// to the int range, and NaN becomes 0. Division by zero gives 0 for div, the dividend for % and an
// infinity for /. Shift counts use their low five bits: 33 acts as 1, -1 as 31. && and || test the
// float itself, so 0.1 is true, while ! cuts it first, so !0.5 is 1.0.
const OpCase kOps[] = {
    {"7 div 2", OPCODE_IDIV, ci(7), ci(2), ci(3)},
    {"-7 div 2", OPCODE_IDIV, ci(-7), ci(2), ci(-3)},
    {"7 div 0", OPCODE_IDIV, ci(7), ci(0), ci(0)},
    {"7.9 div 2", OPCODE_IDIV, cf(7.9f), ci(2), ci(3)},
    {"-2147483648 div -1", OPCODE_IDIV, ci(INT_MIN), ci(-1), ci(INT_MIN)},
    {"(0.0 / 0.0) div 1", OPCODE_IDIV, cf(kNaN), ci(1), ci(0)},
    {"3000000000.0 div 1", OPCODE_IDIV, cf(3e9f), ci(1), ci(INT_MAX)},
    {"-3000000000.0 div 1", OPCODE_IDIV, cf(-3e9f), ci(1), ci(INT_MIN)},
    {"7 / 2", OPCODE_DIV, ci(7), ci(2), cf(3.5f)},
    {"1 / 0", OPCODE_DIV, ci(1), ci(0), cf(kInf)},
    {"-1 / 0", OPCODE_DIV, ci(-1), ci(0), cf(-kInf)},
    {"7 % 3", OPCODE_MOD, ci(7), ci(3), ci(1)},
    {"-7 % 3", OPCODE_MOD, ci(-7), ci(3), ci(-1)},
    {"7 % 0", OPCODE_MOD, ci(7), ci(0), ci(7)},
    {"7.5 % 2", OPCODE_MOD, cf(7.5f), ci(2), ci(1)},
    {"-2147483648 % -1", OPCODE_MOD, ci(INT_MIN), ci(-1), ci(0)},
    {"2147483647 + 1", OPCODE_ADD, ci(INT_MAX), ci(1), ci(INT_MIN)},
    {"-2147483648 - 1", OPCODE_SUB, ci(INT_MIN), ci(1), ci(INT_MAX)},
    {"65536 * 65536", OPCODE_MUL, ci(65536), ci(65536), ci(0)},
    {"1 + 0.5", OPCODE_ADD, ci(1), cf(0.5f), cf(1.5f)},
    {"16777217 + 0.0", OPCODE_ADD, ci(16777217), cf(0.0f), cf(16777216.0f)},
    {"2.5 * 2", OPCODE_MUL, cf(2.5f), ci(2), cf(5.0f)},
    {"1 - 2.5", OPCODE_SUB, ci(1), cf(2.5f), cf(-1.5f)},
    {"1 << 33", OPCODE_LSHIFT, ci(1), ci(33), ci(2)},
    {"1 << 31", OPCODE_LSHIFT, ci(1), ci(31), ci(INT_MIN)},
    {"-8 >> 1", OPCODE_RSHIFT, ci(-8), ci(1), ci(-4)},
    {"-8 >> 33", OPCODE_RSHIFT, ci(-8), ci(33), ci(-4)},
    {"256 >> 2.9", OPCODE_RSHIFT, ci(256), cf(2.9f), ci(64)},
    {"5.9 & 3", OPCODE_AND, cf(5.9f), ci(3), ci(1)},
    {"12 | 3", OPCODE_OR, ci(12), ci(3), ci(15)},
    {"12 ^ 10.5", OPCODE_XOR, ci(12), cf(10.5f), ci(6)},
    {"2 && 0.0", OPCODE_ANDAND, ci(2), cf(0.0f), ci(0)},
    {"2 && 0.1", OPCODE_ANDAND, ci(2), cf(0.1f), ci(1)},
    {"0 || 0", OPCODE_OROR, ci(0), ci(0), ci(0)},
    {"0 || -0.5", OPCODE_OROR, ci(0), cf(-0.5f), ci(1)},
    {"2 == 2.0", OPCODE_EQ, ci(2), cf(2.0f), ci(1)},
    {"1 < 1.5", OPCODE_LESS, ci(1), cf(1.5f), ci(1)},
    {"-1 < 1", OPCODE_LESS, ci(-1), ci(1), ci(1)},
    {"3 <= 3", OPCODE_LEQ, ci(3), ci(3), ci(1)},
    {"3 > 3.5", OPCODE_GREATER, ci(3), cf(3.5f), ci(0)},
    {"3 >= 2", OPCODE_GEQ, ci(3), ci(2), ci(1)},
    {"3 != 3.0", OPCODE_NEQ, ci(3), cf(3.0f), ci(0)},
    {"(0.0 / 0.0) == (0.0 / 0.0)", OPCODE_EQ, cf(kNaN), cf(kNaN), ci(0)},
    {"(0.0 / 0.0) != 1", OPCODE_NEQ, cf(kNaN), ci(1), ci(1)},
    {"-(-2147483648)", OPCODE_NEG, ci(INT_MIN), {}, ci(INT_MIN)},
    {"-(5)", OPCODE_NEG, ci(5), {}, ci(-5)},
    {"-(0.0)", OPCODE_NEG, cf(0.0f), {}, cf(-0.0f)},
    {"!0.5", OPCODE_LOGICAL_NOT, cf(0.5f), {}, cf(1.0f)},
    {"!1.5", OPCODE_LOGICAL_NOT, cf(1.5f), {}, cf(0.0f)},
    {"!3", OPCODE_LOGICAL_NOT, ci(3), {}, ci(0)},
    {"!0", OPCODE_LOGICAL_NOT, ci(0), {}, ci(1)},
    {"~2.7", OPCODE_NOT, cf(2.7f), {}, cf(-3.0f)},
    {"~5", OPCODE_NOT, ci(5), {}, ci(-6)},
    {"-7 div -2", OPCODE_IDIV, ci(-7), ci(-2), ci(3)},
    {"7 % -3", OPCODE_MOD, ci(7), ci(-3), ci(1)},
    {"-7 % -3", OPCODE_MOD, ci(-7), ci(-3), ci(-1)},
    {"7.9 % 0", OPCODE_MOD, cf(7.9f), ci(0), ci(7)},
    {"-2147483648 * -1", OPCODE_MUL, ci(INT_MIN), ci(-1), ci(INT_MIN)},
    {"100000 * 100000", OPCODE_MUL, ci(100000), ci(100000), ci(1410065408)},
    {"1.5 / 0.5", OPCODE_DIV, cf(1.5f), cf(0.5f), cf(3.0f)},
    {"1 << -1", OPCODE_LSHIFT, ci(1), ci(-1), ci(INT_MIN)},
    {"5 >> 32", OPCODE_RSHIFT, ci(5), ci(32), ci(5)},
    {"(0.0 / 0.0) | 0", OPCODE_OR, cf(kNaN), ci(0), ci(0)},
    {"3000000000.0 & -1", OPCODE_AND, cf(3e9f), ci(-1), ci(INT_MAX)},
    {"(0.0 / 0.0) && 1", OPCODE_ANDAND, cf(kNaN), ci(1), ci(1)},
    {"!(0.0 / 0.0)", OPCODE_LOGICAL_NOT, cf(kNaN), {}, cf(1.0f)},
    {"~(0.0 / 0.0)", OPCODE_NOT, cf(kNaN), {}, cf(-1.0f)},
    {"~3000000000.0", OPCODE_NOT, cf(3e9f), {}, cf(-2147483648.0f)},
};

class Interp : public VmTest {};

TEST_F(Interp, EveryOperatorMatchesTheTable) {
    for (const OpCase& c : kOps) {
        SCOPED_TRACE(c.expr);
        Asm a;
        a.push_cell(c.a);
        if (!unary(c.opcode)) a.push_cell(c.b);
        // RET hands back the top cell, which is the operator's result.
        a.op(c.opcode).op(OPCODE_RET);
        a.load(vm);
        tur_vm_cell got = run_main();
        EXPECT_TRUE(same(got, c.want)) << "got " << show(got) << ", want " << show(c.want);
    }
}

// Once the compiler exists its constant folding must agree bit for bit
// with the interpreter on the same table.
TEST_F(Interp, ConstantFoldingAgreesWithTheInterpreter) {
#ifndef TUR_TEST_HAVE_COMPILER
    GTEST_SKIP() << "no compiler in this build yet";
#else
    for (const OpCase& c : kOps) {
        SCOPED_TRACE(c.expr);
        // A new machine for each row, so that x and the code cannot be left over from the row
        // before.
        tur_vm* v = new tur_vm();
        ASSERT_EQ(tur_vm_init(v, nullptr), 0);
        std::string src = std::string("x = ") + c.expr + "\n";
        ASSERT_EQ(tur_compile(src.c_str(), (int32_t)src.size(), "fold.turo", "", v), 0);
        // Folded: no operator is left in the code.
        for (uint32_t pc = 1; pc < v->code_size; pc++) {
            // The opcode sits in the low bits of a word and the operand above it, so the word is
            // masked before comparing. The scan starts at 1 to pass the halt word.
            uint32_t op = v->code[pc] & TUR_OPCODE_MASK;
            EXPECT_FALSE(op >= OPCODE_SUB && op <= OPCODE_NOT) << "operator " << op << " at " << pc;
            // These two opcodes keep their constant in the next word. It must be skipped, or its
            // bits could be mistaken for an operator.
            if (op == OPCODE_PUSH_INT || op == OPCODE_PUSH_FLOAT) pc++;
        }
        ASSERT_GE(tur_vm_run(0, 0, nullptr, 2, v), 0);
        // The global x is read at the index equal to its character code, 120.
        tur_vm_cell got = v->vars['x'];
        EXPECT_TRUE(same(got, c.want)) << "got " << show(got) << ", want " << show(c.want);
        tur_vm_deinit(v);
        delete v;
    }
#endif
}

// Compiled programs that reach past their frame or recurse without end
// are stopped with a message.
TEST_F(Interp, CompiledProgramsStayInsideTheStack) {
#ifndef TUR_TEST_HAVE_COMPILER
    GTEST_SKIP() << "no compiler in this build yet";
#else
    // The first program reads one cell above the main frame, which starts at the last cell of the
    // stack. The other two recurse without end, the last one with locals, so that its frames are
    // larger.
    const char* programs[] = {
        "x = $1\ny = 5\n",
        "fn f($n) { ret(f($n + 1) + 1) }\nx = f(0)\n",
        "fn g() { $a = 1 $b = 2 ret(g() + $a + $b) }\nx = g()\n",
    };
    for (const char* src : programs) {
        SCOPED_TRACE(src);
        tur_vm_deinit(vm);
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
        ASSERT_EQ(tur_compile(src, (int32_t)strlen(src), "deep.turo", "", vm), 0) << log_text();
        // A stopped program still returns its thread number, 0. The fault is visible through the
        // running flag and the log.
        ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
        EXPECT_EQ(vm->threads[0]->running, 0);
        // Programs that define a function are the recursive ones and must run out of stack; the
        // remaining one must fail on its local.
        const char* want = strstr(src, "fn") ? "stack overflow" : "local 1 is outside the stack";
        EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
    }
#endif
}

TEST_F(Interp, MainProgramReturnLandsOnHalt) {
    Asm a;
    a.op(OPCODE_RET_INT_INLINE, 0);
    a.load(vm);
    ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
    tur_vm_thread* t = vm->threads[0];
    EXPECT_EQ(t->running, 0);
    // The stack grows downwards and 8191 is its last cell. After the main program returns, its
    // frame is gone and the result alone occupies that cell.
    EXPECT_EQ(t->sp, 8191u);
    EXPECT_EQ(t->pc, 1u);  // after the halt word
    EXPECT_TRUE(same(t->stack[8191], ci(0)));

    Asm b;
    b.push_int(123456789).op(OPCODE_RET);  // beyond 26 bits: extra word
    b.load(vm);
    // Word 0 is the halt word, so the program's first instruction is at 1. A constant too large
    // for the operand must have switched to the form with an extra word.
    EXPECT_EQ(vm->code[1] & TUR_OPCODE_MASK, (uint32_t)OPCODE_PUSH_INT);
    EXPECT_TRUE(same(run_main(), ci(123456789)));
    Asm c;
    // The whole following word is the result, so all 32 bits survive and the value reads back as a
    // negative integer.
    c.op(OPCODE_RET_INT).word(0xDEADBEEF);
    c.load(vm);
    EXPECT_TRUE(same(run_main(), ci((int32_t)0xDEADBEEF)));
}

TEST_F(Interp, CallsFramesArgumentsAndLocals) {
    Asm a;
    // main: return f(10, 3) * 1000 + g(2 extra args asked) + fact(10) check below
    a.push_int(3).push_int(10).push_addr("f").op(OPCODE_CALL, 2);
    // The argument pushed last is $0, so f computes 10 - 3 = 7, and this makes it 7000.
    a.push_int(1000).op(OPCODE_MUL);
    // g adds two arguments that were not passed. Each reads as 0, so the sum stays 7000 and 8 and
    // 9 must not leak into it.
    a.push_int(8).push_int(9).push_addr("g").op(OPCODE_CALL, 2).op(OPCODE_ADD);
    a.op(OPCODE_RET);
    // f: local = $0 - $1; return local
    a.label("f").op(OPCODE_INC_SP, -1);
    // PUSH_ARG takes the argument's index from the stack, so each read is a push of the index
    // followed by the opcode.
    a.push_int(0).op(OPCODE_PUSH_ARG).push_int(1).op(OPCODE_PUSH_ARG).op(OPCODE_SUB);
    // Offsets 0, -1 and -2 from the frame pointer hold the argument count, the caller's frame
    // pointer and the return address. The first local is therefore -3, the cell that INC_SP
    // reserved above.
    a.op(OPCODE_SAVE_TO_LOCAL, -3).op(OPCODE_PUSH_LOCAL, -3).op(OPCODE_RET);
    // g: $2 of a two-argument call is 0; $-1 too
    a.label("g")
        .push_int(2)
        .op(OPCODE_PUSH_ARG)
        .push_int(-1)
        .op(OPCODE_PUSH_ARG)
        .op(OPCODE_ADD)
        .op(OPCODE_RET);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(7000)));
    tur_vm_thread* t = vm->threads[0];
    EXPECT_EQ(t->sp, 8191u);
    // The frame pointer must be back at its starting value too, which shows that each return
    // restored its caller's frame.
    EXPECT_EQ(t->fp, 8191u);
}

TEST_F(Interp, RecursionAndLoops) {
    // Globals must exist before code touches them; an index past their number stops the thread.
    make_vars(4);
    Asm a;
    // var0 = sum 1..100 by a loop; return fact(10) + var0
    a.push_int(0).op(OPCODE_SAVE_TO_VAR, 0).push_int(100).op(OPCODE_SAVE_TO_VAR, 1);
    // var1 counts down from 100 and doubles as the condition: the loop ends when it reaches 0.
    a.label("loop").op(OPCODE_PUSH_VAR, 1).jump(OPCODE_JMP_IF_FALSE, "done");
    a.op(OPCODE_PUSH_VAR, 0).op(OPCODE_PUSH_VAR, 1).op(OPCODE_ADD).op(OPCODE_SAVE_TO_VAR, 0);
    a.op(OPCODE_PUSH_VAR, 1).push_int(1).op(OPCODE_SUB).op(OPCODE_SAVE_TO_VAR, 1).jump(OPCODE_JMP, "loop");
    // The result of fact(10) stays on the stack while var0 is pushed, giving 3628800 + 5050.
    a.label("done").push_int(10).push_addr("fact").op(OPCODE_CALL, 1).op(OPCODE_PUSH_VAR, 0).op(OPCODE_ADD);
    a.op(OPCODE_RET);
    // fact(n): n <= 1 ? 1 : n * fact(n - 1)
    a.label("fact")
        .push_int(0)
        .op(OPCODE_PUSH_ARG)
        .push_int(1)
        .op(OPCODE_LEQ)
        .jump(OPCODE_JMP_IF_FALSE, "rec");
    a.op(OPCODE_RET_INT_INLINE, 1);
    a.label("rec").push_int(0).op(OPCODE_PUSH_ARG).push_int(1).op(OPCODE_SUB).push_addr("fact");
    // n is read again after the call, from this call's own frame. It would be wrong here if the
    // inner call had not restored the frame pointer.
    a.op(OPCODE_CALL, 1).push_int(0).op(OPCODE_PUSH_ARG).op(OPCODE_MUL).op(OPCODE_RET);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(3628800 + 5050)));
    EXPECT_TRUE(same(vm->vars[0], ci(5050)));
}

// The interpreter runs a decoded form of the words in which a push and the
// operator, comparison or store after it may run as one step. These check
// the places where that could part from the words.
TEST_F(Interp, ChangedCodeIsDecodedAgain) {
    make_vars(2);
    // The same length in the same array: only the constant differs.
    for (int32_t k : {5, -7}) {
        Asm a;
        // These are words 1 to 4. The push of k is word 2, which is the one rewritten further
        // down.
        a.op(OPCODE_PUSH_VAR, 0).push_int(k).op(OPCODE_ADD).op(OPCODE_SAVE_TO_VAR, 0);
        a.op(OPCODE_PUSH_VAR, 0).op(OPCODE_RET);
        a.load(vm);
        // The program stores its sum back into var0, so the start value has to be set before each
        // run.
        vm->vars[0] = ci(100);
        EXPECT_TRUE(same(run_main(), ci(100 + k))) << k;
    }
    // One word rewritten in place, as the compiler patches its jumps.
    vm->code_pos = 2;
    // Writes over word 2, turning the constant -7 into 40. A decoded form kept from the last run
    // would still give 93 instead of 140.
    tur_vm_emit_code(tur_insn_make(OPCODE_PUSH_INT_INLINE, 40), vm);
    vm->vars[0] = ci(100);
    EXPECT_TRUE(same(run_main(), ci(140)));
    // A global that was missing at the first run exists at the second.
    Asm b;
    b.op(OPCODE_PUSH_VAR, 3).push_int(1).op(OPCODE_ADD).op(OPCODE_RET);
    b.load(vm);
    // Only two globals exist, so the push of variable 3 at address 1 stops this run.
    EXPECT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
    EXPECT_NE(log_text().find("1: variable 3 does not exist"), std::string::npos);
    make_vars(4);
    vm->vars[3] = ci(9);
    // The words were not loaded again; just the number of globals changed. The push must now
    // succeed and give 9 + 1, so the earlier failure may not stick to the decoded code.
    EXPECT_TRUE(same(run_main(), ci(10)));
}

TEST_F(Interp, JumpsIntoTheMiddleOfFusedSteps) {
    make_vars(2);
    Asm a;
    // Into "var0 + 10 -> var0" at its constant: 3 + 10 is stored, not var0 + 10.
    a.push_int(3).jump(OPCODE_JMP, "mid");
    // The label separates the push of var0 from the rest. Coming from the jump, the left operand
    // is the 3 already on the stack, so var0 becomes 13.
    a.op(OPCODE_PUSH_VAR, 0).label("mid").push_int(10).op(OPCODE_ADD).op(OPCODE_SAVE_TO_VAR, 0);
    // Into "var0 < 5, jump if false" at its constant: 2 < 5 is compared.
    a.push_int(2).jump(OPCODE_JMP, "mid2");
    // 2 < 5 holds, so the jump to "no" is not taken. If var0 were compared instead, 13 < 5 would
    // fail and the result would be -1.
    a.op(OPCODE_PUSH_VAR, 0).label("mid2").push_int(5).op(OPCODE_LESS).jump(OPCODE_JMP_IF_FALSE, "no");
    a.op(OPCODE_PUSH_VAR, 0).op(OPCODE_RET);
    a.label("no").op(OPCODE_RET_INT_INLINE, -1);
    a.load(vm);
    // Starting at 1 tells the two readings of the first jump apart: a wrong var0 + 10 would store
    // 11, not 13.
    vm->vars[0] = ci(1);
    EXPECT_TRUE(same(run_main(), ci(13)));
}

// % by a constant runs as a multiply: it must agree with the division for
// every dividend, the extremes included.
TEST_F(Interp, RemainderByAConstantMatchesTheDivision) {
    make_vars(2);
    // Powers of two, small and large odd values, and the largest constant that fits in an operand.
    // All are positive, so the expected x % k below cannot overflow, not even for INT_MIN.
    const int32_t divisors[] = {2, 3, 7, 10, 641, 1 << 20, 1000003, 16777215, TUR_OPERAND_MAX};
    // The fixed seed gives the same dividends in each run, so a failure can be repeated.
    std::mt19937 rng(99);
    std::vector<int32_t> dividends = {INT_MIN, INT_MIN + 1, -1000004, -7,      -1,          0,
                                      1,       6,           7,        1000002, INT_MAX - 1, INT_MAX};
    for (int i = 0; i < 40; i++) dividends.push_back((int32_t)rng());
    for (int32_t k : divisors) {
        // var0 % k returned, and (var0 with its cell read twice) % k stored to var1.
        Asm a;
        // The dividend comes straight from a variable and the remainder stays on the stack.
        a.op(OPCODE_PUSH_VAR, 0).push_int(k).op(OPCODE_MOD).op(OPCODE_RET);
        Asm b;
        // The two negations cancel out, also for INT_MIN, which wraps to itself. They make the
        // dividend a computed value on the stack, so the remainder is tested without a variable
        // push directly before the constant.
        b.op(OPCODE_PUSH_VAR, 0)
            .op(OPCODE_NEG)
            .op(OPCODE_NEG)
            .push_int(k)
            .op(OPCODE_MOD)
            .op(OPCODE_SAVE_TO_VAR, 1);
        b.op(OPCODE_PUSH_VAR, 1).op(OPCODE_RET);
        for (Asm* prog : {&a, &b}) {
            // Loaded once and then run for each dividend; a only reads var0, and b stores to var1,
            // so the code stays the same throughout.
            prog->load(vm);
            for (int32_t x : dividends) {
                vm->vars[0] = ci(x);
                // C++ cuts the quotient toward zero, so the remainder takes the sign of the
                // dividend: -7 % 3 is -1, as in the operator table.
                EXPECT_TRUE(same(run_main(), ci(x % k))) << x << " % " << k;
            }
        }
    }
}

// The fault lies in a later word of a group that may run as one step, or in a step that reads and
// writes the same local. The message must still name the word at fault, not the start of the
// group.
struct FusedFault {
    const char* what;
    const char* message;  // with the address of the word that faults
    void (*build)(Asm&);
};

// Addresses count from 1, after the halt word. In the third row INC_SP is word 1 and leaves room
// for a single push: word 2 takes it and word 3 overflows. In the last row the store is word 4,
// behind the push, the constant and the operator.
const FusedFault kFusedFaults[] = {
    {"second push of a comparison names no variable", "2: variable 77 does not exist",
     [](Asm& a) {
         // The jump is never reached. It is there to complete the pattern of two pushes, a
         // comparison and a branch.
         a.op(OPCODE_PUSH_VAR, 0).op(OPCODE_PUSH_VAR, 77).op(OPCODE_LESS).op(OPCODE_JMP_IF_FALSE, 2);
     }},
    {"increment of a local outside the stack", "1: local 5 is outside the stack",
     [](Asm& a) { a.op(OPCODE_PUSH_LOCAL, 5).push_int(1).op(OPCODE_ADD).op(OPCODE_SAVE_TO_LOCAL, 5); }},
    {"second push of an operator has no room", "3: stack overflow",
     [](Asm& a) { a.op(OPCODE_INC_SP, -8188).op(OPCODE_PUSH_VAR, 0).op(OPCODE_PUSH_VAR, 1).op(OPCODE_MUL); }},
    {"store after a constant operator names no variable", "4: variable 90 does not exist",
     [](Asm& a) { a.op(OPCODE_PUSH_VAR, 0).push_int(3).op(OPCODE_MOD).op(OPCODE_SAVE_TO_VAR, 90); }},
};

TEST_F(Interp, AFaultInsideFusedStepsNamesItsWord) {
    for (const FusedFault& c : kFusedFaults) {
        SCOPED_TRACE(c.what);
        tur_vm_deinit(vm);
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
        make_vars(2);
        Asm a;
        c.build(a);
        // Gives the code a proper end, so that the expected fault is met before any error about
        // running off the end.
        a.op(OPCODE_RET_INT_INLINE, 0);
        a.load(vm);
        ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
        EXPECT_EQ(vm->threads[0]->running, 0);
        std::string log = log_text();
        // The prefix is joined directly to the address, so 12: cannot pass for 2:.
        EXPECT_NE(log.find(std::string("Turoscript VM Error. ") + c.message), std::string::npos) << log;
    }
}

TEST_F(Interp, StartRecordPassesArgumentsInOrder) {
    Asm a;
    // The main program is a single return; f starts behind it and is entered through the start
    // record alone.
    a.op(OPCODE_RET_INT_INLINE, 0);
    a.label("f").push_int(0).op(OPCODE_PUSH_ARG).push_int(10).op(OPCODE_MUL);
    // f returns $0 * 10 + $1, so swapped arguments would give 43 instead of 34.
    a.push_int(1).op(OPCODE_PUSH_ARG).op(OPCODE_ADD).op(OPCODE_RET);
    a.load(vm);
    tur_vm_cell args[2] = {ci(3), ci(4)};
    // The record holds the start address, a pointer to the arguments and their count. It refers to
    // args, so the change to args[0] below reaches the second run without a new record.
    tur_vm_start s = {(int32_t)a.labels["f"], args, 2};
    EXPECT_EQ(tur_vm_run(TUR_THREAD_AUDIO, 0, &s, 1, vm), TUR_THREAD_AUDIO);
    tur_vm_cell r;
    EXPECT_EQ(tur_vm_get_thread_result(TUR_THREAD_AUDIO, vm, &r), 0);
    EXPECT_TRUE(same(r, ci(34)));
    // The slot is reused for the next call.
    args[0] = cf(1.5f);
    EXPECT_EQ(tur_vm_run(TUR_THREAD_AUDIO, 0, &s, 1, vm), TUR_THREAD_AUDIO);
    tur_vm_get_thread_result(TUR_THREAD_AUDIO, vm, &r);
    // 1.5 * 10 + 4 is 19.0: the new argument arrives with its float type, and nothing remains of
    // the first result.
    EXPECT_TRUE(same(r, cf(19.0f)));
    // Never-used slot.
    EXPECT_EQ(tur_vm_get_thread_result(5, vm, &r), -1);
    // A failed query still writes the result cell, setting it to integer 0.
    EXPECT_TRUE(same(r, ci(0)));
}

TEST_F(Interp, BadCodeValuesAreReportedAndTheProgramGoesOn) {
    Asm a;
    // 100 + call(5 with one argument) -> 100 + 0
    a.push_int(100).push_int(77).push_int(5).op(OPCODE_CALL, 1).op(OPCODE_ADD);
    // GO to a tagged address past the end, then to a plain integer
    a.push_int(tur_code_value(5000)).op(OPCODE_GO).push_int(3).op(OPCODE_GO);
    a.op(OPCODE_RET);
    a.load(vm);
    // The refused call removes its argument and leaves 0, so the sum is 100 + 0. Both refused
    // jumps drop their address and continue with the next word, which leaves 100 for RET.
    EXPECT_TRUE(same(run_main(), ci(100)));
    std::string log = log_text();
    EXPECT_NE(log.find("call function i(1). Address 5 is incorrect"), std::string::npos) << log;
    // A code address carries a tag in its high bits. 2684359560 is 2684354560 + 5000, printed as
    // unsigned with the tag included.
    EXPECT_NE(log.find("OPCODE_GO. Address 2684359560 is incorrect"), std::string::npos) << log;
    EXPECT_NE(log.find("OPCODE_GO. Address 3 is incorrect"), std::string::npos) << log;
}

TEST_F(Interp, GoJumpsToATaggedAddress) {
    Asm a;
    // push_addr supplies the tag that a plain integer lacks. The inline return of 1 is what would
    // run if the jump were refused.
    a.push_addr("t").op(OPCODE_GO).op(OPCODE_RET_INT_INLINE, 1);
    a.label("t").op(OPCODE_RET_INT_INLINE, 2);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(2)));
}

// Written by test_builtin and read by the tests, because the handler has no other way to report
// what it was given.
int32_t g_seen[4];
int32_t g_seen_count;
uint32_t g_seen_sp;
// Shows the calling convention for handlers. The first parameter is at stack[sp] and the rest
// follow upwards. The result replaces the last parameter, at sp + count - 1. With no parameters
// that is sp - 1, the free cell just below the stack top, which becomes the pushed result.
int test_builtin(int32_t number, int32_t count, uint32_t sp, tur_vm_thread* thread, tur_vm* vm) {
    g_seen_count = count;
    g_seen_sp = sp;
    // The bound of 4 matches the size of g_seen; further parameters are counted but not recorded.
    for (int32_t k = 0; k < count && k < 4; k++) g_seen[k] = thread->stack[sp + k].i;
    tur_vm_cell& r = thread->stack[sp + count - 1];
    // The number is included so that a test can tell which table entry was called: 7 gives 1007.
    r.i = 1000 + number;
    r.type = TUR_CELL_INT;
    return 0;
}

class VmBuiltins : public VmTest {
protected:
    void SetUp() override {
        VmTest::SetUp();
        // The handler table is shared by all machines in the process, so the entry is set for each
        // test and cleared again in TearDown.
        tur_builtin_handlers[7] = test_builtin;
    }
    void TearDown() override {
        tur_builtin_handlers[7] = nullptr;
        VmTest::TearDown();
    }
};

TEST_F(VmBuiltins, ParametersResultAndStack) {
    Asm a;
    // f(1, 2, 3): the compiler pushes the last parameter first.
    a.push_int(3).push_int(2).push_int(1).builtin(7, 3).op(OPCODE_RET);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(1007)));
    EXPECT_EQ(g_seen_count, 3);
    EXPECT_EQ(g_seen[0], 1);
    EXPECT_EQ(g_seen[2], 3);

    // count 0 pushes one cell; the void form leaves SP alone.
    Asm b;
    // The void call discards its result, so 55 is still on top when the second call pushes 1007.
    // Had the first call left a cell behind, the sum would not be 1062.
    b.push_int(55).builtin(7, 0, true).builtin(7, 0).op(OPCODE_ADD).op(OPCODE_RET);
    b.load(vm);
    EXPECT_TRUE(same(run_main(), ci(55 + 1007)));
    EXPECT_EQ(g_seen_count, 0);
}

TEST_F(VmBuiltins, MissingHandlerGivesZeroAndALogLine) {
    // Every number below the table size gets a handler in the end; empty one
    // for the test.
    tur_builtin_fn kept = tur_builtin_handlers[200];
    tur_builtin_handlers[200] = nullptr;
    // Puts the handler back through its destructor, so the shared table is restored however the
    // test is left.
    struct Restore {
        tur_builtin_fn f;
        ~Restore() { tur_builtin_handlers[200] = f; }
    } restore{kept};
    Asm a;
    // The call to 200 replaces its two parameters with 0. The void call to 349 has to remove its
    // parameter 1, or that would be added in place of the first 0. 511 pushes the second 0.
    a.push_int(9).push_int(8).builtin(200, 2).push_int(1).builtin(349, 1, true).builtin(511, 0);
    a.op(OPCODE_ADD).op(OPCODE_RET);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(0)));
    std::string log = log_text();
    EXPECT_NE(log.find("built-in function 200 is not available"), std::string::npos) << log;
    EXPECT_NE(log.find("built-in function 511 is not available"), std::string::npos) << log;
    EXPECT_EQ(vm->threads[0]->sp, 8191u);
}

class Memory : public VmTest {};

// Covers the conversions on writing, the accesses that must be ignored and the reads that must
// yield 0. Reads go to globals, so one program can check them together.
TEST_F(Memory, ElementReadsAndWritesThroughOpcodes) {
    int32_t i8 = tur_vm_new_container(-1, 4, 1, TUR_INT8, nullptr, vm);
    int32_t i32 = tur_vm_new_container(-1, 3, 2, TUR_INT32, nullptr, vm);
    int32_t f32 = tur_vm_new_container(-1, 2, 1, TUR_FLOAT32, nullptr, vm);
    int32_t i64 = tur_vm_new_container(-1, 2, 1, TUR_INT64, nullptr, vm);
    memset(vm->c[i8]->data, 0, 4);
    memset(vm->c[i32]->data, 0, 24);
    // A pattern other than 0, so that an ignored write to 64-bit data can be told from one that
    // stored 0, and a read giving 0 from one that fetched the data.
    memset(vm->c[i64]->data, 0x11, 16);
    make_vars(8);
    Asm a;
    // 300 does not fit in 8 bits and keeps its low byte: 300 - 256 = 44.
    a.push_int(i8).push_int(1).push_int(300).op(OPCODE_SAVE_TO_MEM);                    // 44
    // The order is container, x, y, value. The index is y * width + x = 1 * 3 + 2 = 5, and 1.9 is
    // cut to 1 for the integer container.
    a.push_int(i32).push_int(2).push_int(1).push_float(1.9f).op(OPCODE_SAVE_TO_MEM2D);  // x 2, y 1 -> 5
    a.push_int(f32).push_int(0).push_int(3).op(OPCODE_SAVE_TO_MEM);
    a.push_int(i8).push_int(4).push_int(9).op(OPCODE_SAVE_TO_MEM);   // outside: nothing
    a.push_int(i64).push_int(0).push_int(9).op(OPCODE_SAVE_TO_MEM);  // 64-bit: nothing
    a.push_int(-1).push_int(0).push_int(9).op(OPCODE_SAVE_TO_MEM);   // no container
    a.push_int(i8).push_int(1).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 0);
    a.push_int(i32).push_int(2).push_int(1).op(OPCODE_GET_MEM2D).op(OPCODE_SAVE_TO_VAR, 1);
    a.push_int(f32).push_int(0).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 2);
    a.push_int(i8).push_int(-1).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 3);
    a.push_int(i8).push_int(4).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 4);
    // Container -1 does not exist. The read must give integer 0 and let the program continue, like
    // the write above.
    a.push_int(-1).push_int(0).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 5);
    a.push_int(i64).push_int(0).op(OPCODE_GET_MEM).op(OPCODE_SAVE_TO_VAR, 6);
    // The index is 1 * 3 - 1 = 2, which is inside the data and still 0 from the memset.
    a.push_int(i32).push_int(-1).push_int(1).op(OPCODE_GET_MEM2D).op(OPCODE_SAVE_TO_VAR, 7);  // x -1, y 1 ->
                                                                                              // 2
    a.op(OPCODE_RET_INT_INLINE, 0);
    a.load(vm);
    run_main();
    EXPECT_TRUE(same(vm->vars[0], ci(44)));
    EXPECT_TRUE(same(vm->vars[1], ci(1)));
    EXPECT_TRUE(same(vm->vars[2], cf(3.0f)));
    EXPECT_TRUE(same(vm->vars[3], ci(0)));
    EXPECT_TRUE(same(vm->vars[4], ci(0)));
    EXPECT_TRUE(same(vm->vars[5], ci(0)));
    EXPECT_TRUE(same(vm->vars[6], ci(0)));
    EXPECT_TRUE(same(vm->vars[7], ci(0)));
    // The last valid element must be untouched by the write to index 4, one past the end.
    EXPECT_EQ(((int8_t*)vm->c[i8]->data)[3], 0);
    EXPECT_EQ(((int64_t*)vm->c[i64]->data)[0], 0x1111111111111111LL);
}

TEST_F(Memory, PropertiesThroughOpcodes) {
    int32_t c = tur_vm_new_container(-1, 1, 1, TUR_INT32, nullptr, vm);
    make_vars(3);
    vm->var_names[1] = smem_strdup(".fps");
    // The variable holds the bucket of the name without its dot, for a table of 53 buckets. For
    // "fps" the sum is 101609, which leaves 8.
    vm->vars[1] = ci((int32_t)tur_symtab_hash("fps", 53));
    vm->var_names[2] = smem_strdup(".none");
    vm->vars[2] = ci((int32_t)tur_symtab_hash("none", 53));
    Asm a;
    // The extra word is the index of the variable that names the property, not the property
    // itself.
    a.push_int(c).push_float(29.97f).op(OPCODE_SAVE_TO_PROP).word(1);
    a.push_int(c).op(OPCODE_GET_PROP).word(1).op(OPCODE_SAVE_TO_VAR, 0);
    a.push_int(c).op(OPCODE_GET_PROP).word(2);                  // missing property
    a.push_int(c).op(OPCODE_GET_PROP).word(99).op(OPCODE_ADD);  // variable beyond vars num
    // Each failed read still pushes a 0, so the two additions have their operands and the program
    // returns 0.
    a.push_int(-1).op(OPCODE_GET_PROP).word(1).op(OPCODE_ADD);  // no container
    a.op(OPCODE_RET);
    a.load(vm);
    EXPECT_TRUE(same(run_main(), ci(0)));
    EXPECT_TRUE(same(vm->vars[0], cf(29.97f)));
    // Reading the float property as an integer cuts 29.97 to 29.
    EXPECT_EQ(tur_vm_get_prop_int(c, "fps", vm), 29);
}

// Code that did not come from the compiler: every fault stops the thread
// with a message and nothing outside the stack is touched (ASan checks).
struct BadCase {
    const char* what;
    const char* message;
    void (*build)(Asm& a);
};

// The main frame takes the top three cells of an 8192-cell stack, so INC_SP 3 empties it and local
// 2 lies beyond its end. The forged rows overwrite the frame's own cells before returning: offset
// 0 is the argument count and offset -2 the return address. Neither may be believed without a
// range check.
const BadCase kBad[] = {
    {"local beyond the main frame ($1 in the main program)", "is outside the stack",
     [](Asm& a) { a.op(OPCODE_PUSH_LOCAL, 2).op(OPCODE_RET); }},
    {"local far below the stack", "is outside the stack",
     [](Asm& a) { a.push_int(1).op(OPCODE_SAVE_TO_LOCAL, -9000).op(OPCODE_RET_INT_INLINE, 0); }},
    {"endless recursion", "stack overflow",
     [](Asm& a) { a.label("f").push_int(1).push_addr("f").op(OPCODE_CALL, 1).op(OPCODE_RET); }},
    {"pushing past the stack", "stack overflow",
     [](Asm& a) { a.label("l").push_int(1).jump(OPCODE_JMP, "l"); }},
    {"making room past the stack", "stack overflow", [](Asm& a) { a.op(OPCODE_INC_SP, -9000); }},
    {"popping an empty stack", "stack underflow",
     [](Asm& a) { a.op(OPCODE_INC_SP, 3).op(OPCODE_ADD).op(OPCODE_RET); }},
    {"built-in with more parameters than cells", "stack underflow",
     [](Asm& a) { a.builtin(7, 131071).op(OPCODE_RET); }},
    {"variable that does not exist", "variable 1000 does not exist",
     [](Asm& a) { a.op(OPCODE_PUSH_VAR, 1000).op(OPCODE_RET); }},
    {"store to a variable that does not exist", "variable 67108863 does not exist",
     [](Asm& a) { a.push_int(1).op(OPCODE_SAVE_TO_VAR, (int32_t)TUR_UOPERAND_MAX).op(OPCODE_RET); }},
    {"jump backwards out of the code", "jump outside the code", [](Asm& a) { a.op(OPCODE_JMP, -100); }},
    {"jump past the end", "jump outside the code", [](Asm& a) { a.op(OPCODE_JMP, 1 << 24); }},
    {"running off the end", "jump outside the code", [](Asm& a) { a.op(OPCODE_NOP); }},
    {"extra word cut off", "cut off by the end of the code", [](Asm& a) { a.op(OPCODE_PUSH_INT); }},
    {"return with a forged argument count", "return without a valid frame",
     [](Asm& a) { a.push_int(100000).op(OPCODE_SAVE_TO_LOCAL, 0).op(OPCODE_RET_INT_INLINE, 0); }},
    {"return with a forged caller frame", "jump outside the code",
     [](Asm& a) { a.push_int(-5).op(OPCODE_SAVE_TO_LOCAL, -2).op(OPCODE_RET_INT_INLINE, 0); }},
    {"return into a forged frame pointer", "return without a valid frame",
     [](Asm& a) {
         a.push_addr("f").op(OPCODE_CALL, 0).op(OPCODE_RET_INT_INLINE, 0);
         // Offset -1 is the saved frame pointer of the caller. 99999 is beyond the stack, so the
         // return from f must reject it before main can use it.
         a.label("f").push_int(99999).op(OPCODE_SAVE_TO_LOCAL, -1).op(OPCODE_RET_INT_INLINE, 0);
     }},
};

TEST_F(Interp, BadCodeStopsTheThreadWithAMessage) {
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.what);
        // Each case starts on a new machine, since the previous one left its thread stopped in the
        // middle of a frame.
        tur_vm_deinit(vm);
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
        Asm a;
        c.build(a);
        a.load(vm);
        ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
        EXPECT_EQ(vm->threads[0]->running, 0);
        std::string log = log_text();
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_NE(log.find("Turoscript VM Error."), std::string::npos) << log;
    }
}

TEST_F(Interp, NoCodeOrAPcOutsideTheCodeRunsNothing) {
    // Without a start record execution begins at address 1, which does not exist when no code is
    // loaded.
    EXPECT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);  // no code at all
    EXPECT_NE(log_text().find("Error. Incorrect PC (program counter) value 1"), std::string::npos);
    Asm a;
    a.op(OPCODE_RET_INT_INLINE, 0);
    a.load(vm);
    tur_vm_start s = {77, nullptr, 0};
    // The thread number is returned even though nothing ran, so a caller learns of the bad address
    // from the log.
    EXPECT_EQ(tur_vm_run(30, 0, &s, 1, vm), 30);
    EXPECT_NE(log_text().find("Incorrect PC (program counter) value 77"), std::string::npos);
    // The address is valid here, so that the negative argument count is what gets reported.
    tur_vm_start bad = {1, nullptr, -4};
    EXPECT_EQ(tur_vm_run(30, 0, &bad, 1, vm), 30);
    EXPECT_NE(log_text().find("wrong number of arguments -4"), std::string::npos);
}

// Random words: whatever they do, the interpreter must not crash or read
// outside its arrays. Endless loops are stopped through the running flag.
TEST_F(Interp, RandomCodeNeverEscapesItsBounds) {
    // The fixed seed makes a failing round reproducible, as long as the order of the rng calls
    // below is kept.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        tur_vm_deinit(vm);
        ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
        make_vars(4);
        // Gives random element opcodes a real container to hit, with a varying element type.
        tur_vm_new_container(-1, 3, 3, (int32_t)(rng() % 6), nullptr, vm);
        int n = 2 + (int)(rng() % 40);
        vm->code_pos = 0;
        tur_vm_emit_code(OPCODE_HALT, vm);
        for (int i = 1; i < n; i++) {
            uint32_t w = rng();
            // Keep operands small often enough to reach real cells.
            if (rng() % 2) w = (w & 63) | ((uint32_t)((int32_t)(rng() % 17) - 8) << 6);
            // About half of the words were reduced to an opcode in the low 6 bits and an operand
            // from -8 to 8, which reaches the frame cells, the four globals and nearby jump
            // targets.
            tur_vm_emit_code(w, vm);
        }
        // The second argument differs from the other runs: the call may return while the code is
        // still looping, so the thread has to be ended explicitly below.
        ASSERT_EQ(tur_vm_run(0, 1, nullptr, 2, vm), 0);
        // A result of 1 means that the thread has not ended yet.
        if (tur_vm_destroy_thread(0, -50, vm) == 1) {
            vm->threads[0]->running = 0;
            // The thread must be gone before the next round, where tur_vm_deinit releases the
            // memory it runs on.
            EXPECT_EQ(tur_vm_destroy_thread(0, INT_MAX, vm), 0);
        }
    }
}

}  // namespace
