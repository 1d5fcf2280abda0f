// The interpreter: runs the instruction words on one thread slot, either on
// the calling thread or on an OS thread of its own. Code may come from a
// file of unknown origin, so every stack, frame, variable and code index is
// checked; a fault logs an error and halts the thread.
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/smem.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

static inline int32_t f2i(float f)
{
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

static inline int32_t cell_int(const tur_vm_cell& c) { return c.type == TUR_CELL_FLOAT ? f2i(c.f) : c.i; }
static inline float cell_float(const tur_vm_cell& c) { return c.type == TUR_CELL_FLOAT ? c.f : (float)c.i; }
static inline bool cell_true(const tur_vm_cell& c) { return c.type == TUR_CELL_FLOAT ? c.f != 0.0f : c.i != 0; }

// Cells are written whole, as one 8-byte store (the three spare bytes
// zero): a later 8-byte copy of the cell is then forwarded from that store
// instead of stalling on a 4-byte payload store plus a 1-byte type store.
static_assert(std::endian::native == std::endian::little && offsetof(tur_vm_cell, type) == 4,
              "cell bits: payload in the low 32 bits, type byte above");
static inline uint64_t cell_bits(const tur_vm_cell& c)
{
    uint64_t b;
    memcpy(&b, &c, 8);
    return b;
}
static inline void put_bits(tur_vm_cell& c, uint64_t b) { memcpy(&c, &b, 8); }
static inline uint64_t int_bits(int32_t v) { return (uint32_t)v; }
static inline uint64_t float_bits(uint32_t u) { return (uint64_t)u | ((uint64_t)TUR_CELL_FLOAT << 32); }
static inline uint32_t type_of_bits(uint64_t b) { return (uint32_t)(b >> 32) & 255u; }
static inline void set_int(tur_vm_cell& c, int32_t v) { put_bits(c, int_bits(v)); }
static inline void set_float(tur_vm_cell& c, float v) { put_bits(c, float_bits(std::bit_cast<uint32_t>(v))); }

static inline bool code_address_ok(int32_t value, uint32_t code_size)
{
    uint32_t u = (uint32_t)value;
    return (u & TUR_CODE_TAG_MASK) == TUR_CODE_TAG && (u & TUR_CODE_ADDR_MASK) < code_size;
}

static int32_t int_binop(uint32_t op, int32_t a, int32_t b)
{
    switch (op) {
    case OPCODE_SUB: return (int32_t)((uint32_t)a - (uint32_t)b);
    case OPCODE_ADD: return (int32_t)((uint32_t)a + (uint32_t)b);
    case OPCODE_MUL: return (int32_t)((uint32_t)a * (uint32_t)b);
    case OPCODE_IDIV:
        if (b == 0) return 0;
        if (a == INT32_MIN && b == -1) return INT32_MIN;
        return a / b;
    case OPCODE_MOD:
        if (b == 0) return a;
        if (b == -1) return 0;
        return a % b;
    case OPCODE_AND: return a & b;
    case OPCODE_OR: return a | b;
    case OPCODE_XOR: return a ^ b;
    case OPCODE_EQ: return a == b;
    case OPCODE_NEQ: return a != b;
    case OPCODE_LESS: return a < b;
    case OPCODE_LEQ: return a <= b;
    case OPCODE_GREATER: return a > b;
    case OPCODE_GEQ: return a >= b;
    case OPCODE_LSHIFT: return (int32_t)((uint32_t)a << (b & 31));
    case OPCODE_RSHIFT: return a >> (b & 31);
    default: return 0;
    }
}

// second = second (op) top.
static void binop(uint32_t op, tur_vm_cell& second, const tur_vm_cell& top)
{
    bool fl = second.type == TUR_CELL_FLOAT || top.type == TUR_CELL_FLOAT;
    switch (op) {
    case OPCODE_ANDAND: set_int(second, cell_true(second) && cell_true(top)); return;
    case OPCODE_OROR: set_int(second, cell_true(second) || cell_true(top)); return;
    case OPCODE_DIV: set_float(second, cell_float(second) / cell_float(top)); return;
    default: break;
    }
    if (!fl) {
        set_int(second, int_binop(op, second.i, top.i));
        return;
    }
    float a = cell_float(second), b = cell_float(top);
    switch (op) {
    case OPCODE_SUB: set_float(second, a - b); return;
    case OPCODE_ADD: set_float(second, a + b); return;
    case OPCODE_MUL: set_float(second, a * b); return;
    case OPCODE_EQ: set_int(second, a == b); return;
    case OPCODE_NEQ: set_int(second, a != b); return;
    case OPCODE_LESS: set_int(second, a < b); return;
    case OPCODE_LEQ: set_int(second, a <= b); return;
    case OPCODE_GREATER: set_int(second, a > b); return;
    case OPCODE_GEQ: set_int(second, a >= b); return;
    default: set_int(second, int_binop(op, cell_int(second), cell_int(top))); return;
    }
}

static void mem_read(tur_vm* vm, tur_vm_cell& out, int32_t number, uint32_t pos)
{
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || (uint64_t)pos >= c->size) {
        set_int(out, 0);
        return;
    }
    switch (c->type) {
    case TUR_INT8: set_int(out, ((int8_t*)c->data)[pos]); break;
    case TUR_INT16: set_int(out, ((int16_t*)c->data)[pos]); break;
    case TUR_INT32: set_int(out, ((int32_t*)c->data)[pos]); break;
    case TUR_FLOAT32: set_float(out, ((float*)c->data)[pos]); break;
    default: set_int(out, 0); break;  // 64-bit types read as 0, like tur_vm_container_get_int
    }
}

static void mem_write(tur_vm* vm, int32_t number, uint32_t pos, const tur_vm_cell& v)
{
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || (uint64_t)pos >= c->size) return;
    switch (c->type) {
    case TUR_INT8: ((int8_t*)c->data)[pos] = (int8_t)cell_int(v); break;
    case TUR_INT16: ((int16_t*)c->data)[pos] = (int16_t)cell_int(v); break;
    case TUR_INT32: ((int32_t*)c->data)[pos] = cell_int(v); break;
    case TUR_FLOAT32: ((float*)c->data)[pos] = cell_float(v); break;
    default: break;
    }
}

// Property name of a property variable: its name without the leading '.'.
static const char* prop_name(tur_vm* vm, uint32_t var)
{
    if (var >= vm->vars_num || !vm->var_names) return nullptr;
    const char* name = vm->var_names[var];
    if (!name) return nullptr;
    return name[0] == '.' ? name + 1 : name;
}

static void call_missing_builtin(tur_vm* vm, uint32_t pc, uint32_t number)
{
    tur_vm_logf(vm, "Turoscript VM Error. %u: built-in function %u is not available\n", pc, number);
}

// The element of an INT32 container, or null when the general path must
// decide (another type, no container, a position outside it).
static inline int32_t* int32_element(tur_vm* vm, int32_t number, uint32_t pos)
{
    tur_container** cs = vm->c;
    if (!cs || number < 0 || (uint32_t)number >= vm->c_num) return nullptr;
    tur_container* c = cs[number];
    if (!c || c->type != TUR_INT32 || (uint64_t)pos >= c->size || !c->data) return nullptr;
    return (int32_t*)c->data + pos;
}

// Dispatch: with GCC or Clang each handler jumps straight to the next one
// through a table of label addresses (one indirect branch per handler, which
// predicts far better than one shared switch); elsewhere the same handlers
// are the cases of a switch. Define TUR_VM_SWITCH_DISPATCH to force the switch.
#if (defined(__GNUC__) || defined(__clang__)) && !defined(TUR_VM_SWITCH_DISPATCH)
#define TUR_VM_COMPUTED_GOTO 1
#define TUR_LIKELY(x) __builtin_expect(!!(x), 1)
#define TUR_UNLIKELY(x) __builtin_expect(!!(x), 0)
#if defined(__clang__)
#define TUR_VM_EXECUTE_ATTR
#else
// Keep GCC from merging the handlers' identical dispatch tails into one
// shared indirect jump, which would undo the point of the table.
#define TUR_VM_EXECUTE_ATTR __attribute__((optimize("no-crossjumping")))
#endif
#else
#define TUR_VM_EXECUTE_ATTR
#define TUR_VM_COMPUTED_GOTO 0
#define TUR_LIKELY(x) (x)
#define TUR_UNLIKELY(x) (x)
#endif

static_assert(TUR_CELL_INT == 0, "the int-int fast paths test (a.type | b.type) == 0");
static_assert(OPCODE_COUNT == 48 && OPCODE_SUB == 18 && OPCODE_RET == 47, "the label table follows the opcode order");

TUR_VM_EXECUTE_ATTR void tur_vm_execute(tur_vm_thread* t, tur_vm* vm)
{
    uint32_t pc = t->pc, sp = t->sp, fp = t->fp;
    uint32_t w;
    const uint32_t* code = vm->code;
    const uint32_t code_size = code ? vm->code_size : 0;
    tur_vm_cell* vars = vm->vars;
    const uint64_t vars_num = vars ? vm->vars_num : 0;
    // The stack is addressed through t (one base register fewer).
#define st (t->stack)
    std::atomic<uint8_t>& running = t->running;
    const uint32_t S = TUR_STACK_SIZE;

    if (pc >= code_size) {
        tur_vm_logf(vm, "Error. Incorrect PC (program counter) value %u\n", pc);
        t->running = 0;
        return;
    }
    if (running.load(std::memory_order_relaxed) != 1) return;

    // Faults stop the thread where it stands.
#define VM_FAULT(...)                                        \
    do {                                                     \
        tur_vm_logf(vm, "Turoscript VM Error. " __VA_ARGS__); \
        t->running = 0;                                      \
        goto out;                                            \
    } while (0)
    // Cells SP .. SP + n - 1 must exist.
#define NEED_POP(n) \
    if (TUR_UNLIKELY((uint64_t)sp + (n) > S)) VM_FAULT("%u: stack underflow\n", pc)
#define NEED_PUSH(n) \
    if (TUR_UNLIKELY(sp < (n))) VM_FAULT("%u: stack overflow\n", pc)
#define NEED_WORD() \
    if (TUR_UNLIKELY(pc + 1 >= code_size)) VM_FAULT("%u: the instruction is cut off by the end of the code\n", pc)
    // The running flag (cleared by HALT, by a built-in or by another thread)
    // is polled wherever control can go back: taken jumps, GO, calls,
    // returns and built-in calls. Code without them runs straight to the end
    // of the code array, so a halted thread still stops promptly.
#define POLL() \
    if (TUR_UNLIKELY(!(running.load(std::memory_order_relaxed) & 1))) goto out

#if TUR_VM_COMPUTED_GOTO
    static const void* const labels[64] = {
        &&L_OPCODE_NOP,          &&L_OPCODE_HALT,          &&L_OPCODE_PUSH_INT,         &&L_OPCODE_PUSH_INT_INLINE,
        &&L_OPCODE_PUSH_FLOAT,   &&L_OPCODE_PUSH_VAR,      &&L_OPCODE_GO,               &&L_OPCODE_JMP,
        &&L_OPCODE_JMP_IF_FALSE, &&L_OPCODE_SAVE_TO_VAR,   &&L_OPCODE_SAVE_TO_PROP,     &&L_OPCODE_GET_PROP,
        &&L_OPCODE_SAVE_TO_MEM,  &&L_OPCODE_SAVE_TO_MEM2D, &&L_OPCODE_GET_MEM,          &&L_OPCODE_GET_MEM2D,
        &&L_OPCODE_SAVE_TO_LOCAL, &&L_OPCODE_PUSH_LOCAL,   &&L_OPCODE_SUB,              &&L_OPCODE_ADD,
        &&L_OPCODE_MUL,          &&L_OPCODE_IDIV,          &&L_OPCODE_DIV,              &&L_OPCODE_MOD,
        &&L_OPCODE_AND,          &&L_OPCODE_OR,            &&L_OPCODE_XOR,              &&L_OPCODE_ANDAND,
        &&L_OPCODE_OROR,         &&L_OPCODE_EQ,            &&L_OPCODE_NEQ,              &&L_OPCODE_LESS,
        &&L_OPCODE_LEQ,          &&L_OPCODE_GREATER,       &&L_OPCODE_GEQ,              &&L_OPCODE_LSHIFT,
        &&L_OPCODE_RSHIFT,       &&L_OPCODE_NEG,           &&L_OPCODE_LOGICAL_NOT,      &&L_OPCODE_NOT,
        &&L_OPCODE_PUSH_ARG,     &&L_OPCODE_CALL_BUILTIN,  &&L_OPCODE_CALL_BUILTIN_VOID, &&L_OPCODE_CALL,
        &&L_OPCODE_INC_SP,       &&L_OPCODE_RET_INT_INLINE, &&L_OPCODE_RET_INT,         &&L_OPCODE_RET,
        // 48 to 63 are unused: no operation.
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP,
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP,
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP,
    };
#define OP(name) \
    case name:   \
    L_##name
#define NEXT()                                          \
    do {                                                \
        if (TUR_UNLIKELY(pc >= code_size)) goto bad_pc; \
        w = code[pc];                                   \
        goto* labels[w & TUR_OPCODE_MASK];              \
    } while (0)
#else
#define OP(name) case name
#define NEXT() continue
#endif

// Two-operand operator: an inline path for two integers, the general type
// rules otherwise.
#define BINOP(name, int_expr)                                    \
    OP(name) : {                                                 \
        NEED_POP(2);                                             \
        tur_vm_cell& second = st[sp + 1];                        \
        const tur_vm_cell& top = st[sp];                         \
        const uint64_t sb = cell_bits(second), tb = cell_bits(top); \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) { \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;      \
            put_bits(second, int_bits(int_expr));                \
        } else {                                                 \
            binop(name, second, top);                            \
        }                                                        \
        sp++;                                                    \
        pc++;                                                    \
        NEXT();                                                  \
    }
// Comparison of two integers followed by JMP_IF_FALSE (every if and while):
// both are done here, with one dispatch. The result cell is still written,
// as the jump would leave it below the stack.
#define COMPARE(name, int_expr)                                                      \
    OP(name) : {                                                                     \
        NEED_POP(2);                                                                 \
        tur_vm_cell& second = st[sp + 1];                                            \
        const tur_vm_cell& top = st[sp];                                             \
        const uint64_t sb = cell_bits(second), tb = cell_bits(top);                  \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) {                     \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;                          \
            const int32_t r = (int_expr);                                            \
            put_bits(second, int_bits(r));                                           \
            if (TUR_LIKELY(pc + 1 < code_size)) {                                    \
                const uint32_t next = code[pc + 1];                                  \
                if (TUR_LIKELY((next & TUR_OPCODE_MASK) == OPCODE_JMP_IF_FALSE)) {   \
                    sp += 2;                                                         \
                    if (!r) {                                                        \
                        pc += 1 + (uint32_t)tur_insn_soperand(next);                 \
                        POLL();                                                      \
                        NEXT();                                                      \
                    }                                                                \
                    pc += 2;                                                         \
                    NEXT();                                                          \
                }                                                                    \
            }                                                                        \
        } else {                                                                     \
            binop(name, second, top);                                                \
        }                                                                            \
        sp++;                                                                        \
        pc++;                                                                        \
        NEXT();                                                                      \
    }
#define BINOP_GENERIC(name)              \
    OP(name) : {                         \
        NEED_POP(2);                     \
        binop(name, st[sp + 1], st[sp]); \
        sp++;                            \
        pc++;                            \
        NEXT();                          \
    }

    for (;;) {
        if (pc >= code_size) goto bad_pc;
        w = code[pc];
        switch (w & TUR_OPCODE_MASK) {
        default:  // the unused codes 48 to 63
        OP(OPCODE_NOP) :
            pc++;
            NEXT();
        OP(OPCODE_HALT) :
            t->running = 0;
            pc++;
            goto out;
        OP(OPCODE_PUSH_INT) :
            NEED_WORD();
            NEED_PUSH(1);
            sp--;
            put_bits(st[sp], int_bits((int32_t)code[pc + 1]));
            pc += 2;
            NEXT();
        OP(OPCODE_PUSH_FLOAT) :
            NEED_WORD();
            NEED_PUSH(1);
            sp--;
            put_bits(st[sp], float_bits(code[pc + 1]));
            pc += 2;
            NEXT();
        OP(OPCODE_PUSH_INT_INLINE) :
            NEED_PUSH(1);
            sp--;
            set_int(st[sp], tur_insn_soperand(w));
            pc++;
            NEXT();
        OP(OPCODE_PUSH_VAR) : {
            uint32_t v = tur_insn_uoperand(w);
            if (TUR_UNLIKELY(v >= vars_num)) VM_FAULT("%u: variable %u does not exist\n", pc, v);
            NEED_PUSH(1);
            sp--;
            st[sp] = vars[v];
            pc++;
            NEXT();
        }
        OP(OPCODE_SAVE_TO_VAR) : {
            uint32_t v = tur_insn_uoperand(w);
            if (TUR_UNLIKELY(v >= vars_num)) VM_FAULT("%u: variable %u does not exist\n", pc, v);
            NEED_POP(1);
            vars[v] = st[sp];
            sp++;
            pc++;
            NEXT();
        }
        OP(OPCODE_GO) : {
            NEED_POP(1);
            int32_t v = cell_int(st[sp]);
            sp++;
            if (code_address_ok(v, code_size)) {
                pc = (uint32_t)v & TUR_CODE_ADDR_MASK;
            } else {
                tur_vm_logf(vm, "Turoscript VM Error. %u: OPCODE_GO. Address %u is incorrect\n", pc, (uint32_t)v);
                pc++;
            }
            POLL();
            NEXT();
        }
        OP(OPCODE_JMP) :
            pc += (uint32_t)tur_insn_soperand(w);
            POLL();
            NEXT();
        OP(OPCODE_JMP_IF_FALSE) :
            NEED_POP(1);
            if (!cell_true(st[sp])) {
                sp++;
                pc += (uint32_t)tur_insn_soperand(w);
                POLL();
                NEXT();
            }
            sp++;
            pc++;
            NEXT();
        OP(OPCODE_SAVE_TO_PROP) : {
            NEED_WORD();
            NEED_POP(2);
            const char* name = prop_name(vm, code[pc + 1]);
            if (name) {
                int32_t bucket = vars[code[pc + 1]].type == TUR_CELL_INT ? vars[code[pc + 1]].i : -1;
                tur_vm_set_prop(st[sp + 1].i, name, st[sp].type == TUR_CELL_FLOAT, st[sp].u, vm, bucket);
            }
            sp += 2;
            pc += 2;
            NEXT();
        }
        OP(OPCODE_GET_PROP) : {
            NEED_WORD();
            NEED_POP(1);
            const char* name = prop_name(vm, code[pc + 1]);
            tur_symbol* s = name ? tur_vm_find_prop(st[sp].i, name, vm) : nullptr;
            if (!s)
                set_int(st[sp], 0);
            else if (s->type == TUR_SYM_FLOAT)
                set_float(st[sp], s->val.f);
            else
                set_int(st[sp], s->val.i);
            pc += 2;
            NEXT();
        }
        OP(OPCODE_SAVE_TO_MEM) : {
            NEED_POP(3);
            const uint32_t pos = (uint32_t)cell_int(st[sp + 1]);
            int32_t* e = int32_element(vm, st[sp + 2].i, pos);
            if (TUR_LIKELY(e != nullptr))
                *e = cell_int(st[sp]);
            else
                mem_write(vm, st[sp + 2].i, pos, st[sp]);
            sp += 3;
            pc++;
            NEXT();
        }
        OP(OPCODE_SAVE_TO_MEM2D) : {
            NEED_POP(4);
            int32_t num = st[sp + 3].i;
            tur_container* c = tur_vm_get_container(num, vm);
            if (c) {
                uint32_t pos = (uint32_t)cell_int(st[sp + 2]) + (uint32_t)cell_int(st[sp + 1]) * (uint32_t)c->xsize;
                mem_write(vm, num, pos, st[sp]);
            }
            sp += 4;
            pc++;
            NEXT();
        }
        OP(OPCODE_GET_MEM) : {
            NEED_POP(2);
            tur_vm_cell& cell = st[sp + 1];
            const uint32_t pos = (uint32_t)cell_int(st[sp]);
            const int32_t* e = int32_element(vm, cell.i, pos);
            if (TUR_LIKELY(e != nullptr))
                set_int(cell, *e);
            else
                mem_read(vm, cell, cell.i, pos);
            sp++;
            pc++;
            NEXT();
        }
        OP(OPCODE_GET_MEM2D) : {
            NEED_POP(3);
            int32_t num = st[sp + 2].i;
            tur_container* c = tur_vm_get_container(num, vm);
            if (c) {
                uint32_t pos = (uint32_t)cell_int(st[sp + 1]) + (uint32_t)cell_int(st[sp]) * (uint32_t)c->xsize;
                mem_read(vm, st[sp + 2], num, pos);
            } else {
                set_int(st[sp + 2], 0);
            }
            sp += 2;
            pc++;
            NEXT();
        }
        OP(OPCODE_SAVE_TO_LOCAL) : {
            // fp may be anything a hostile return left: add in 64 bits.
            const uint64_t idx = (uint64_t)((int64_t)fp + tur_insn_soperand(w));
            if (TUR_UNLIKELY(idx >= S)) VM_FAULT("%u: local %d is outside the stack\n", pc, tur_insn_soperand(w));
            NEED_POP(1);
            st[idx] = st[sp];
            sp++;
            pc++;
            NEXT();
        }
        OP(OPCODE_PUSH_LOCAL) : {
            const uint64_t idx = (uint64_t)((int64_t)fp + tur_insn_soperand(w));
            if (TUR_UNLIKELY(idx >= S)) VM_FAULT("%u: local %d is outside the stack\n", pc, tur_insn_soperand(w));
            NEED_PUSH(1);
            sp--;
            st[sp] = st[idx];
            pc++;
            NEXT();
        }
        BINOP(OPCODE_SUB, (int32_t)((uint32_t)a - (uint32_t)b))
        BINOP(OPCODE_ADD, (int32_t)((uint32_t)a + (uint32_t)b))
        BINOP(OPCODE_MUL, (int32_t)((uint32_t)a * (uint32_t)b))
        BINOP(OPCODE_IDIV, int_binop(OPCODE_IDIV, a, b))
        BINOP_GENERIC(OPCODE_DIV)
        BINOP(OPCODE_MOD, int_binop(OPCODE_MOD, a, b))
        BINOP(OPCODE_AND, a & b)
        BINOP(OPCODE_OR, a | b)
        BINOP(OPCODE_XOR, a ^ b)
        BINOP_GENERIC(OPCODE_ANDAND)
        BINOP_GENERIC(OPCODE_OROR)
        COMPARE(OPCODE_EQ, a == b)
        COMPARE(OPCODE_NEQ, a != b)
        COMPARE(OPCODE_LESS, a < b)
        COMPARE(OPCODE_LEQ, a <= b)
        COMPARE(OPCODE_GREATER, a > b)
        COMPARE(OPCODE_GEQ, a >= b)
        BINOP(OPCODE_LSHIFT, (int32_t)((uint32_t)a << (b & 31)))
        BINOP(OPCODE_RSHIFT, a >> (b & 31))
        OP(OPCODE_NEG) :
            NEED_POP(1);
            if (st[sp].type == TUR_CELL_FLOAT)
                set_float(st[sp], -st[sp].f);
            else
                set_int(st[sp], (int32_t)(0u - st[sp].u));
            pc++;
            NEXT();
        OP(OPCODE_LOGICAL_NOT) :
            NEED_POP(1);
            if (st[sp].type == TUR_CELL_FLOAT)
                set_float(st[sp], f2i(st[sp].f) == 0 ? 1.0f : 0.0f);
            else
                set_int(st[sp], st[sp].i == 0);
            pc++;
            NEXT();
        OP(OPCODE_NOT) :
            NEED_POP(1);
            if (st[sp].type == TUR_CELL_FLOAT)
                set_float(st[sp], (float)~f2i(st[sp].f));
            else
                set_int(st[sp], ~st[sp].i);
            pc++;
            NEXT();
        OP(OPCODE_PUSH_ARG) : {
            NEED_POP(1);
            if (fp >= S) VM_FAULT("%u: bad frame\n", pc);
            int32_t k = cell_int(st[sp]);
            int32_t n = cell_int(st[fp]);
            if (k >= 0 && k < n && (uint64_t)fp + 1 + (uint64_t)k < S)
                st[sp] = st[fp + 1 + (uint32_t)k];
            else
                set_int(st[sp], 0);
            pc++;
            NEXT();
        }
        OP(OPCODE_CALL_BUILTIN) :
        OP(OPCODE_CALL_BUILTIN_VOID) : {
            uint32_t num = tur_insn_builtin_num(w);
            uint32_t count = tur_insn_builtin_count(w);
            if (count == 0) {
                NEED_PUSH(1);
            } else {
                NEED_POP(count);
            }
            tur_builtin_fn fn = num < TUR_BUILTINS ? tur_builtin_handlers[num] : nullptr;
            if (fn) {
                fn((int32_t)num, (int32_t)count, sp, t, vm);
            } else {
                call_missing_builtin(vm, pc, num);
                set_int(st[sp + count - 1], 0);
            }
            sp += count;
            if ((w & TUR_OPCODE_MASK) == OPCODE_CALL_BUILTIN) sp--;
            pc++;
            POLL();
            NEXT();
        }
        OP(OPCODE_CALL) : {
            uint32_t n = tur_insn_uoperand(w);
            NEED_POP((uint64_t)n + 1);
            int32_t v = cell_int(st[sp]);
            if (TUR_UNLIKELY(!code_address_ok(v, code_size))) {
                tur_vm_logf(vm, "Turoscript VM Error. %u: call function i(%d). Address %u is incorrect\n", pc,
                            (int)n, (uint32_t)v);
                sp += n;
                set_int(st[sp], 0);
                pc++;
                NEXT();
            }
            NEED_PUSH(2);
            set_int(st[sp - 1], (int32_t)fp);
            set_int(st[sp - 2], (int32_t)(pc + 1));
            set_int(st[sp], (int32_t)n);
            fp = sp;
            sp -= 2;
            pc = (uint32_t)v & TUR_CODE_ADDR_MASK;
            POLL();
            NEXT();
        }
        OP(OPCODE_INC_SP) : {
            int64_t nsp = (int64_t)sp + tur_insn_soperand(w);
            if (nsp < 0) VM_FAULT("%u: stack overflow\n", pc);
            if (nsp > S) VM_FAULT("%u: stack underflow\n", pc);
            sp = (uint32_t)nsp;
            pc++;
            NEXT();
        }
        OP(OPCODE_RET_INT_INLINE) :
        OP(OPCODE_RET_INT) :
        OP(OPCODE_RET) : {
            if (TUR_UNLIKELY(fp < 2 || fp >= S)) VM_FAULT("%u: return without a valid frame\n", pc);
            int32_t n = cell_int(st[fp]);
            if (TUR_UNLIKELY(n < 0 || (uint64_t)fp + (uint64_t)n >= S))
                VM_FAULT("%u: return without a valid frame\n", pc);
            const uint32_t op = w & TUR_OPCODE_MASK;
            uint64_t result;
            if (op == OPCODE_RET) {
                NEED_POP(1);
                result = cell_bits(st[sp]);
            } else if (op == OPCODE_RET_INT) {
                NEED_WORD();
                result = int_bits((int32_t)code[pc + 1]);
            } else {
                result = int_bits(tur_insn_soperand(w));
            }
            uint32_t ret = (uint32_t)cell_int(st[fp - 2]);
            uint32_t caller_fp = (uint32_t)cell_int(st[fp - 1]);
            sp = fp + (uint32_t)n;
            put_bits(st[sp], result);
            pc = ret;
            fp = caller_fp;
            POLL();
            NEXT();
        }
        }
    }
bad_pc:
    VM_FAULT("%u: jump outside the code (size %u)\n", pc, code_size);
out:
#undef VM_FAULT
#undef NEED_POP
#undef NEED_PUSH
#undef NEED_WORD
#undef POLL
#undef OP
#undef NEXT
#undef BINOP
#undef BINOP_GENERIC
#undef COMPARE
#undef st
    t->pc = pc;
    t->sp = sp;
    t->fp = fp;
}

// Sets up a fresh stack for modes 1 and 2; -1 (thread stopped) for a bad
// argument count.
static int set_up_stack(tur_vm_thread* t, const tur_vm_start* start, int mode, tur_vm* vm)
{
    if (mode == 1 || mode == 2) {
        int32_t count = start ? start->count : 0;
        if (count < 0 || count > TUR_STACK_SIZE - 3 || (count > 0 && !start->args)) {
            tur_vm_logf(vm, "tur_vm_run(): wrong number of arguments %d\n", count);
            t->running = 0;
            return -1;
        }
        for (int32_t k = 0; k < count; k++) t->stack[TUR_STACK_SIZE - count + k] = start->args[k];
        uint32_t fp = TUR_STACK_SIZE - 1 - (uint32_t)count;
        set_int(t->stack[fp], count);
        set_int(t->stack[fp - 1], TUR_STACK_SIZE - 1);
        set_int(t->stack[fp - 2], (int32_t)vm->halt_addr);
        t->fp = fp;
        t->sp = fp - 2;
        t->pc = (mode == 1 && start) ? (uint32_t)start->address : 1;
    }
    return 0;
}

static int32_t run_on_slot(tur_vm_thread* t, int32_t n, const tur_vm_start* start, int mode, tur_vm* vm)
{
    if (set_up_stack(t, start, mode, vm) == 0) tur_vm_execute(t, vm);
    return n;
}

int32_t tur_vm_run(int32_t number, int new_os_thread, const tur_vm_start* start, int mode, tur_vm* vm)
{
    if (!vm) return -1;
    // Callback slots (29 to 31) are lent to one engine thread each, whose
    // calls come one at a time: once made, such a slot is reused without the
    // threads mutex, so the audio thread never waits for a thread start or a
    // deinit that holds it.
    if (!new_os_thread && number >= TUR_THREAD_VIDEO && number < TUR_THREADS) {
        tur_vm_thread* t = vm->threads[number];
        if (t && !t->os_thread_started) {
            t->running = 1;
            return run_on_slot(t, number, start, mode, vm);
        }
    }
    // A slot whose OS thread still runs must not get a second executor.
    if (number >= 0 && number < TUR_THREADS) {
        smutex_lock(&vm->threads_mutex);
        tur_vm_thread* old = vm->threads[number];
        bool busy = false;
        if (old && old->os_thread_started) {
            if (sthread_is_finished(&old->os_thread) == 1) {
                sthread_destroy(&old->os_thread, INT_MAX);
                old->os_thread_started = 0;
            } else {
                busy = true;
            }
        }
        smutex_unlock(&vm->threads_mutex);
        if (busy) {
            tur_vm_logf(vm, "tur_vm_run(): thread %d is still running.\n", number);
            return -1;
        }
    }
    int32_t n = tur_vm_new_thread(number, vm);
    if (n < 0) return n;
    tur_vm_thread* t = vm->threads[n];

    if (new_os_thread) {
        if (set_up_stack(t, start, mode, vm) != 0) return n;
        t->number = (uint32_t)n;
        t->vm = vm;
        t->os_thread_started = 1;
        if (sthread_create(&t->os_thread, vm, tur_vm_thread_entry, t) != 0) {
            t->os_thread_started = 0;
            t->running = 0;
            return -1;
        }
        return n;
    }
    return run_on_slot(t, n, start, mode, vm);
}
