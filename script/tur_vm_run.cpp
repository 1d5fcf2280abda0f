// The interpreter: runs the instruction words on one thread slot, either on
// the calling thread or on an OS thread of its own. Code may come from a
// file of unknown origin, so every stack, frame, variable and code index is
// checked; a fault logs an error and halts the thread.
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "script/tur_vm.h"
#include "script/tur_vm_int.h"

static inline int32_t f2i(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483648.0f) return INT32_MAX;
    if (f <= -2147483648.0f) return INT32_MIN;
    return (int32_t)f;
}

static inline int32_t cell_int(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? f2i(c.f) : c.i;
}
static inline float cell_float(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? c.f : (float)c.i;
}
static inline bool cell_true(const tur_vm_cell& c) {
    return c.type == TUR_CELL_FLOAT ? c.f != 0.0f : c.i != 0;
}

// Cells are written whole, as one 8-byte store (the three spare bytes
// zero): a later 8-byte copy of the cell is then forwarded from that store
// instead of stalling on a 4-byte payload store plus a 1-byte type store.
static_assert(std::endian::native == std::endian::little && offsetof(tur_vm_cell, type) == 4,
              "cell bits: payload in the low 32 bits, type byte above");
static inline uint64_t cell_bits(const tur_vm_cell& c) {
    uint64_t b;
    memcpy(&b, &c, 8);
    return b;
}
static inline void put_bits(tur_vm_cell& c, uint64_t b) {
    memcpy(&c, &b, 8);
}
// Global variables: one relaxed atomic 8-byte access each (other script
// threads use them too).
static inline uint64_t var_bits(const tur_vm_cell& c) {
    return tur_var_bits(c);
}
static inline void var_put(tur_vm_cell& c, uint64_t b) {
    tur_var_put_bits(c, b);
}
// A global's cell where the fused forms take a cell to write.
struct global_cell {
    tur_vm_cell& c;
};
static inline void put_bits(global_cell g, uint64_t b) {
    var_put(g.c, b);
}
static inline uint64_t int_bits(int32_t v) {
    return (uint32_t)v;
}
static inline uint64_t float_bits(uint32_t u) {
    return (uint64_t)u | ((uint64_t)TUR_CELL_FLOAT << 32);
}
static inline uint32_t type_of_bits(uint64_t b) {
    return (uint32_t)(b >> 32) & 255u;
}
static inline void set_int(tur_vm_cell& c, int32_t v) {
    put_bits(c, int_bits(v));
}
static inline void set_float(tur_vm_cell& c, float v) {
    put_bits(c, float_bits(std::bit_cast<uint32_t>(v)));
}

static inline bool code_address_ok(int32_t value, uint32_t code_size) {
    uint32_t u = (uint32_t)value;
    return (u & TUR_CODE_TAG_MASK) == TUR_CODE_TAG && (u & TUR_CODE_ADDR_MASK) < code_size;
}

static int32_t int_binop(uint32_t op, int32_t a, int32_t b) {
    switch (op) {
        case OPCODE_SUB:
            return (int32_t)((uint32_t)a - (uint32_t)b);
        case OPCODE_ADD:
            return (int32_t)((uint32_t)a + (uint32_t)b);
        case OPCODE_MUL:
            return (int32_t)((uint32_t)a * (uint32_t)b);
        case OPCODE_IDIV:
            if (b == 0) return 0;
            if (a == INT32_MIN && b == -1) return INT32_MIN;
            return a / b;
        case OPCODE_MOD:
            if (b == 0) return a;
            if (b == -1) return 0;
            return a % b;
        case OPCODE_AND:
            return a & b;
        case OPCODE_OR:
            return a | b;
        case OPCODE_XOR:
            return a ^ b;
        case OPCODE_EQ:
            return a == b;
        case OPCODE_NEQ:
            return a != b;
        case OPCODE_LESS:
            return a < b;
        case OPCODE_LEQ:
            return a <= b;
        case OPCODE_GREATER:
            return a > b;
        case OPCODE_GEQ:
            return a >= b;
        case OPCODE_LSHIFT:
            return (int32_t)((uint32_t)a << (b & 31));
        case OPCODE_RSHIFT:
            return a >> (b & 31);
        default:
            return 0;
    }
}

// second = second (op) top.
static void binop(uint32_t op, tur_vm_cell& second, const tur_vm_cell& top) {
    bool fl = second.type == TUR_CELL_FLOAT || top.type == TUR_CELL_FLOAT;
    switch (op) {
        case OPCODE_ANDAND:
            set_int(second, cell_true(second) && cell_true(top));
            return;
        case OPCODE_OROR:
            set_int(second, cell_true(second) || cell_true(top));
            return;
        case OPCODE_DIV:
            set_float(second, cell_float(second) / cell_float(top));
            return;
        default:
            break;
    }
    if (!fl) {
        set_int(second, int_binop(op, second.i, top.i));
        return;
    }
    float a = cell_float(second), b = cell_float(top);
    switch (op) {
        case OPCODE_SUB:
            set_float(second, a - b);
            return;
        case OPCODE_ADD:
            set_float(second, a + b);
            return;
        case OPCODE_MUL:
            set_float(second, a * b);
            return;
        case OPCODE_EQ:
            set_int(second, a == b);
            return;
        case OPCODE_NEQ:
            set_int(second, a != b);
            return;
        case OPCODE_LESS:
            set_int(second, a < b);
            return;
        case OPCODE_LEQ:
            set_int(second, a <= b);
            return;
        case OPCODE_GREATER:
            set_int(second, a > b);
            return;
        case OPCODE_GEQ:
            set_int(second, a >= b);
            return;
        default:
            set_int(second, int_binop(op, cell_int(second), cell_int(top)));
            return;
    }
}

static void read_element(const tur_container* c, tur_vm_cell& out, uint32_t pos) {
    if (!c || !c->data || (uint64_t)pos >= c->size) {
        set_int(out, 0);
        return;
    }
    switch (c->type) {
        case TUR_INT8:
            set_int(out, ((int8_t*)c->data)[pos]);
            break;
        case TUR_INT16:
            set_int(out, ((int16_t*)c->data)[pos]);
            break;
        case TUR_INT32:
            set_int(out, ((int32_t*)c->data)[pos]);
            break;
        case TUR_FLOAT32:
            set_float(out, ((float*)c->data)[pos]);
            break;
        default:
            set_int(out, 0);
            break;  // 64-bit types read as 0, like tur_vm_container_get_int
    }
}

static void write_element(tur_container* c, uint32_t pos, const tur_vm_cell& v) {
    if (!c || !c->data || (uint64_t)pos >= c->size) return;
    switch (c->type) {
        case TUR_INT8:
            ((int8_t*)c->data)[pos] = (int8_t)cell_int(v);
            break;
        case TUR_INT16:
            ((int16_t*)c->data)[pos] = (int16_t)cell_int(v);
            break;
        case TUR_INT32:
            ((int32_t*)c->data)[pos] = cell_int(v);
            break;
        case TUR_FLOAT32:
            ((float*)c->data)[pos] = cell_float(v);
            break;
        default:
            break;
    }
}

// The container in a slot, without the lookup's check of the thread's
// participant: the interpreter is online all the time it runs.
static inline tur_container* slot_container(tur_vm* vm, int32_t number) {
    if ((uint32_t)number >= vm->c_num) return nullptr;
    return __atomic_load_n(&vm->c[(uint32_t)number], __ATOMIC_ACQUIRE);
}

static void mem_read(tur_vm* vm, tur_vm_cell& out, int32_t number, uint32_t pos) {
    read_element(slot_container(vm, number), out, pos);
}

static void mem_write(tur_vm* vm, int32_t number, uint32_t pos, const tur_vm_cell& v) {
    write_element(slot_container(vm, number), pos, v);
}

// Property name of a property variable: its name without the leading '.'.
static const char* prop_name(tur_vm* vm, uint32_t var) {
    if (var >= vm->vars_num || !vm->var_names) return nullptr;
    const char* name = vm->var_names[var];
    if (!name) return nullptr;
    return name[0] == '.' ? name + 1 : name;
}

static void call_missing_builtin(tur_vm* vm, uint32_t pc, uint32_t number) {
    tur_vm_logf(vm, "Turoscript VM Error. %u: built-in function %u is not available\n", pc, number);
}

#if defined(__GNUC__) || defined(__clang__)
#define TUR_ALWAYS_INLINE __attribute__((always_inline)) inline
#else
#define TUR_ALWAYS_INLINE inline
#endif
// The elements of an INT32 container and their count (size), or null when
// the general path must decide (another type, no container): one lookup for
// the forms that read or write two elements of one container. (A negative
// number is far above c_num as unsigned; c_num is 0 while the table is
// missing.)
static TUR_ALWAYS_INLINE int32_t* int32_data(tur_vm* vm, int32_t number, uint64_t* size) {
    if ((uint32_t)number >= vm->c_num) return nullptr;
    tur_container* c = __atomic_load_n(&vm->c[(uint32_t)number], __ATOMIC_ACQUIRE);
    if (!c || c->type != TUR_INT32) return nullptr;
    *size = c->size;
    return (int32_t*)c->data;
}
// The element of an INT32 container, or null (also for a position outside it).
static TUR_ALWAYS_INLINE int32_t* int32_element(tur_vm* vm, int32_t number, uint32_t pos) {
    uint64_t size = 0;
    int32_t* d = int32_data(vm, number, &size);
    if (!d || (uint64_t)pos >= size) return nullptr;
    return d + pos;
}

// Decoded code. Every word of the code gets one entry: the word, its
// handler and the handler's label (each handler jumps straight to the next
// one's label). The handler is the word's own opcode or a fused form that
// runs the word and the next one to six as one step: pushes of constants,
// globals and locals feeding an operator, a store or a comparison and
// JMP_IF_FALSE, two operators in a row with the second on a constant (also
// compared and branched on, or stored), an increment of a variable, element
// reads (also compared with another element or a value and branched on,
// stored, or copied to another element) and writes, a call through a
// global, a return of a local or of an operator's result, a jump to a jump.
// Every word keeps its own entry, so a jump into the middle of a fused run
// still runs what is written there. A fused form checks first everything
// that could fault in the words it covers and otherwise hands the first word
// to its plain handler; it writes every stack cell the words would write, in
// the same order, so the stack (cells below the top included) ends as after
// the words one by one. The entry after the last word stops a run off the
// end. The words stay as they are; only this form is made, when a thread
// first runs code that changed.
struct tur_vm_xop {
    const void* addr;  // the handler's label, when dispatching through labels
    uint32_t word;
    uint32_t h;  // the handler: the opcode, or a fused form from 64 on
};
static_assert(sizeof(tur_vm_xop) == 16, "MAGIC finds the magic at the stride of the ops");
struct tur_vm_xcode {
    tur_vm_xcode* retired;  // earlier forms, freed at deinit (a thread may still run one)
    const uint32_t* code;
    uint32_t size;
    uint32_t gen;
    uint64_t vars_num;
    tur_vm_xop* ops;  // size + 1 entries
    uint64_t* magic;  // the divisor's magic of a % by a constant at word i in magic[2 * i]
                      // (the stride of ops, so that one offset finds it from an op)
};

// a % d for a constant d >= 2 by a multiply instead of a division: with
// l = ceil(log2 d) and m = ceil(2^(32 + l) / d) (2^32 <= m < 2^33), |a| / d is
// (|a| * m) >> (32 + l) for every |a| up to 2^32, computed in 64 bits as
// (((|a| * (m - 2^32)) >> 32) + |a|) >> l. The remainder takes the dividend's
// sign, as %.
static uint64_t magic_for(int32_t d) {
    uint32_t l = 0;
    while ((1ull << l) < (uint64_t)d) l++;
    const unsigned __int128 num = (unsigned __int128)1 << (32 + l);
    const uint64_t m = (uint64_t)((num + (uint64_t)d - 1) / (uint64_t)d);
    return ((m - (1ull << 32)) << 6) | l;
}
static TUR_ALWAYS_INLINE int32_t mod_by(int32_t a, int32_t d, uint64_t magic) {
    const uint64_t u = a < 0 ? 0u - (uint32_t)a : (uint32_t)a;
    const uint64_t q = (((u * (magic >> 6)) >> 32) + u) >> (magic & 63);
    const uint32_t r = (uint32_t)u - (uint32_t)q * (uint32_t)d;
    return a < 0 ? (int32_t)(0u - r) : (int32_t)r;
}

// a (op) k for the operators k_op_ok lets through; % by its magic.
static TUR_ALWAYS_INLINE int32_t k_op(uint32_t op, int32_t a, int32_t k, uint64_t magic) {
    switch (op) {
        case OPCODE_SUB:
            return (int32_t)((uint32_t)a - (uint32_t)k);
        case OPCODE_ADD:
            return (int32_t)((uint32_t)a + (uint32_t)k);
        case OPCODE_MUL:
            return (int32_t)((uint32_t)a * (uint32_t)k);
        case OPCODE_AND:
            return a & k;
        case OPCODE_OR:
            return a | k;
        case OPCODE_XOR:
            return a ^ k;
        case OPCODE_LSHIFT:
            return (int32_t)((uint32_t)a << (k & 31));
        case OPCODE_RSHIFT:
            return a >> (k & 31);
        default:
            return mod_by(a, k, magic);
    }
}

// A comparison (EQ to GEQ) of two integers without a branch: bit
// 3 * (op - EQ) + s of the table, s being 0, 1 or 2 for a < b, a == b, a > b.
static TUR_ALWAYS_INLINE int32_t cmp_int(uint32_t op, int32_t a, int32_t b) {
    constexpr uint32_t table = 02u | (05u << 3) | (01u << 6) | (03u << 9) | (04u << 12) | (06u << 15);
    const uint32_t s = (uint32_t)(a >= b) + (uint32_t)(a > b);
    return (int32_t)((table >> ((op - OPCODE_EQ) * 3 + s)) & 1u);
}

// Push words that a fused form reads as an operand.
enum { SRC_K, SRC_V, SRC_L, SRC_NONE };

// clang-format off
#define TUR_CMP_NAMES(M, p) M(p##_EQ) M(p##_NEQ) M(p##_LESS) M(p##_LEQ) M(p##_GREATER) M(p##_GEQ)
#define TUR_ARITH_NAMES(M, p) \
    M(p##_SUB) M(p##_ADD) M(p##_MUL) M(p##_IDIV) M(p##_MOD) M(p##_AND) M(p##_OR) M(p##_XOR) M(p##_LSHIFT) M(p##_RSHIFT)
// The fused forms in handler-number order (64 on).
#define TUR_FUSED(M)                                                                                      \
    TUR_CMP_NAMES(M, X_CMPJ)                                                                              \
    TUR_CMP_NAMES(M, X_CMPJ_K) TUR_CMP_NAMES(M, X_CMPJ_V) TUR_CMP_NAMES(M, X_CMPJ_L)                      \
    TUR_CMP_NAMES(M, X_CMPJ_VK) TUR_CMP_NAMES(M, X_CMPJ_VV) TUR_CMP_NAMES(M, X_CMPJ_VL)                   \
    TUR_CMP_NAMES(M, X_CMPJ_LK) TUR_CMP_NAMES(M, X_CMPJ_LV) TUR_CMP_NAMES(M, X_CMPJ_LL)                   \
    TUR_ARITH_NAMES(M, X_OP_K) TUR_ARITH_NAMES(M, X_OP_V) TUR_ARITH_NAMES(M, X_OP_L)                      \
    M(X_INC_VK) M(X_INC_VV) M(X_INC_VL) M(X_INC_LK) M(X_INC_LV) M(X_INC_LL)                               \
    M(X_SETMEM_K) M(X_SETMEM_V) M(X_SETMEM_L)                                                             \
    M(X_GETMEM_K) M(X_GETMEM_V) M(X_GETMEM_L)                                                             \
    M(X_GETMEM_VK) M(X_GETMEM_VV) M(X_GETMEM_VL) M(X_GETMEM_LK) M(X_GETMEM_LV) M(X_GETMEM_LL)             \
    M(X_CALL_V) M(X_RET_L)                                                                                \
    M(X_PUSH2_KK) M(X_PUSH2_KV) M(X_PUSH2_KL) M(X_PUSH2_VK) M(X_PUSH2_VV) M(X_PUSH2_VL) M(X_PUSH2_LK)     \
    M(X_PUSH2_LV) M(X_PUSH2_LL)                                                                           \
    TUR_CMP_NAMES(M, X_JMP_CMPJ_VK) TUR_CMP_NAMES(M, X_JMP_CMPJ_VV) TUR_CMP_NAMES(M, X_JMP_CMPJ_VL)       \
    TUR_CMP_NAMES(M, X_JMP_CMPJ_LK) TUR_CMP_NAMES(M, X_JMP_CMPJ_LV) TUR_CMP_NAMES(M, X_JMP_CMPJ_LL)       \
    TUR_CMP_NAMES(M, X_CMPJ_VW) TUR_CMP_NAMES(M, X_CMPJ_LW)                                               \
    TUR_CMP_NAMES(M, X_JMP_CMPJ_VW) TUR_CMP_NAMES(M, X_JMP_CMPJ_LW)                                       \
    TUR_ARITH_NAMES(M, X_BIN_VK) TUR_ARITH_NAMES(M, X_BIN_VV) TUR_ARITH_NAMES(M, X_BIN_VL)                \
    TUR_ARITH_NAMES(M, X_BIN_LK) TUR_ARITH_NAMES(M, X_BIN_LV) TUR_ARITH_NAMES(M, X_BIN_LL)                \
    TUR_ARITH_NAMES(M, X_OPKS_V) TUR_ARITH_NAMES(M, X_OPKS_L)                                             \
    TUR_ARITH_NAMES(M, X_OPRET) M(X_GETMEM_VLK) M(X_GETMEM_LLK)                                           \
    M(X_OP_K_MODK) M(X_OPKS_V_MODK) M(X_OPKS_L_MODK) M(X_BIN_VK_MODK) M(X_BIN_LK_MODK)                    \
    TUR_ARITH_NAMES(M, X_BINK_VK) TUR_ARITH_NAMES(M, X_BINK_VV) TUR_ARITH_NAMES(M, X_BINK_VL)             \
    TUR_ARITH_NAMES(M, X_BINK_LK) TUR_ARITH_NAMES(M, X_BINK_LV) TUR_ARITH_NAMES(M, X_BINK_LL)             \
    M(X_BINK_VK_MODK) M(X_BINK_LK_MODK)                                                                   \
    TUR_ARITH_NAMES(M, X_OPKS2_V) TUR_ARITH_NAMES(M, X_OPKS2_L)                                           \
    TUR_ARITH_NAMES(M, X_OPKS2M_V) TUR_ARITH_NAMES(M, X_OPKS2M_L)                                         \
    M(X_MOVE_K) M(X_MOVE_V) M(X_MOVE_L)                                                                   \
    M(X_GETMEM_CJ_VV) M(X_GETMEM_CJ_VL) M(X_GETMEM_CJ_LV) M(X_GETMEM_CJ_LL)                               \
    M(X_GETMEM_CJ_VLK) M(X_GETMEM_CJ_LLK)                                                                 \
    M(X_GETMEM_S_VV) M(X_GETMEM_S_VL) M(X_GETMEM_S_LV) M(X_GETMEM_S_LL)                                   \
    M(X_GETMEM_M_VV) M(X_GETMEM_M_VL) M(X_GETMEM_M_LV) M(X_GETMEM_M_LL)                                   \
    M(X_JMP_JMP)                                                                                          \
    M(X_ECMP_LLL) M(X_ECMP_VLL) M(X_ECMP_VVV) M(X_ECMPK_LLL) M(X_ECMPK_VLL) M(X_ECMPK_VVV)                \
    M(X_ESET_LLK) M(X_ESET_LLV) M(X_ESET_LLL) M(X_ESET_VLK) M(X_ESET_VLV) M(X_ESET_VLL)                   \
    M(X_ESET_VVK) M(X_ESET_VVV) M(X_ESET_VVL) M(X_ECOPY_LLLL) M(X_ECOPY_VLVL) M(X_ECOPY_VVVV)             \
    M(X_BIN_CMPJ_VV) M(X_BIN_CMPJ_VL) M(X_BIN_CMPJ_LV) M(X_BIN_CMPJ_LL)                                   \
    M(X_BINK_CMPJ_VV) M(X_BINK_CMPJ_VL) M(X_BINK_CMPJ_LV) M(X_BINK_CMPJ_LL) M(X_BINKS_V) M(X_BINKS_L)    \
    M(X_BAD_PC)
// clang-format on

#define TUR_X_ENUM(name) name,
enum { X_BEFORE_FIRST = 63, TUR_FUSED(TUR_X_ENUM) X_COUNT };
#undef TUR_X_ENUM

// Globals are fused only when they exist (vn: the variable count the form is
// made for), so the fused forms need not check them again.
static inline int src_of(uint32_t w, uint64_t vn) {
    switch (w & TUR_OPCODE_MASK) {
        case OPCODE_PUSH_INT_INLINE:
            return SRC_K;
        case OPCODE_PUSH_VAR:
            return tur_insn_uoperand(w) < vn ? SRC_V : SRC_NONE;
        case OPCODE_PUSH_LOCAL:
            return SRC_L;
        default:
            return SRC_NONE;
    }
}
static inline int cmp_of(uint32_t w) {
    uint32_t op = w & TUR_OPCODE_MASK;
    return op >= OPCODE_EQ && op <= OPCODE_GEQ ? (int)(op - OPCODE_EQ) : -1;
}
static inline int arith_of(uint32_t w) {
    switch (w & TUR_OPCODE_MASK) {
        case OPCODE_SUB:
            return 0;
        case OPCODE_ADD:
            return 1;
        case OPCODE_MUL:
            return 2;
        case OPCODE_IDIV:
            return 3;
        case OPCODE_MOD:
            return 4;
        case OPCODE_AND:
            return 5;
        case OPCODE_OR:
            return 6;
        case OPCODE_XOR:
            return 7;
        case OPCODE_LSHIFT:
            return 8;
        case OPCODE_RSHIFT:
            return 9;
        default:
            return -1;
    }
}
static inline bool is_op(uint32_t w, uint32_t op) {
    return (w & TUR_OPCODE_MASK) == op;
}

// A push of a constant and an operator that a fused form runs after a first
// operator: any but the division, % only by 2 and more (by its magic).
static inline bool k_op_ok(uint32_t kw, uint32_t opw) {
    if (!is_op(kw, OPCODE_PUSH_INT_INLINE)) return false;
    const int a = arith_of(opw);
    if (a < 0 || is_op(opw, OPCODE_IDIV)) return false;
    return !is_op(opw, OPCODE_MOD) || tur_insn_soperand(kw) >= 2;
}
static inline bool is_store(uint32_t w, uint64_t vn) {
    return (is_op(w, OPCODE_SAVE_TO_VAR) && tur_insn_uoperand(w) < vn) || is_op(w, OPCODE_SAVE_TO_LOCAL);
}

// The handler of a source word followed by the words from c[1] on (n words
// in all, n >= 1): a fused form that starts with the source, or 0.
// A JMP_IF_FALSE at c[k] (c[0] being word at of a code of at + n words)
// whose target is inside the code: fused forms take such a branch without
// checking it again.
static inline bool jif_in(const uint32_t* c, uint32_t k, uint32_t at, uint32_t n) {
    if (!is_op(c[k], OPCODE_JMP_IF_FALSE)) return false;
    const int64_t target = (int64_t)at + k + tur_insn_soperand(c[k]);
    return target >= 0 && target < (int64_t)at + n;
}

static uint32_t fuse_source(const uint32_t* c, uint32_t n, uint32_t at, uint64_t vn) {
    const int s = src_of(c[0], vn);
    if (s == SRC_K && n >= 3 && arith_of(c[1]) >= 0 &&
        ((is_op(c[2], OPCODE_SAVE_TO_VAR) && tur_insn_uoperand(c[2]) < vn) ||
         is_op(c[2], OPCODE_SAVE_TO_LOCAL)))
        return (uint32_t)((is_op(c[2], OPCODE_SAVE_TO_VAR) ? X_OPKS_V_SUB : X_OPKS_L_SUB) + arith_of(c[1]));
    if (n >= 3 && cmp_of(c[1]) >= 0 && jif_in(c, 2, at, n))
        return (uint32_t)(X_CMPJ_K_EQ + s * 6 + cmp_of(c[1]));
    if (n >= 2 && arith_of(c[1]) >= 0) return (uint32_t)(X_OP_K_SUB + s * 10 + arith_of(c[1]));
    if (n >= 2 && is_op(c[1], OPCODE_GET_MEM)) return (uint32_t)(X_GETMEM_K + s);
    if (n >= 2 && is_op(c[1], OPCODE_SAVE_TO_MEM)) return (uint32_t)(X_SETMEM_K + s);
    return 0;
}

// ADD, SUB or MUL: the operators of index arithmetic (asm_op).
static inline bool is_asm(uint32_t w) {
    return is_op(w, OPCODE_ADD) || is_op(w, OPCODE_SUB) || is_op(w, OPCODE_MUL);
}
// Container and index sources of the element forms: both locals (0), a
// global container and a local index (1), both globals (2); -1 otherwise.
static inline int elem_pair(int c, int i) {
    if (c == SRC_L && i == SRC_L) return 0;
    if (c == SRC_V && i == SRC_L) return 1;
    if (c == SRC_V && i == SRC_V) return 2;
    return -1;
}

// Element forms and index arithmetic compared or stored, for c[0] a global
// or a local: n words from c on.
static uint32_t fuse_elem(const uint32_t* c, uint32_t n, uint32_t at, uint64_t vn) {
    const int s0 = src_of(c[0], vn), s1 = n >= 2 ? src_of(c[1], vn) : SRC_NONE;
    const int p = elem_pair(s0, s1);
    // An element compared with an element of the same container at an index
    // of the same source, and branched on: $a[$i] < $a[$j], $a[$i] < $a[$j + 1].
    if (p >= 0 && n >= 8 && is_op(c[2], OPCODE_GET_MEM) && c[3] == c[0] && src_of(c[4], vn) == s1) {
        if (is_op(c[5], OPCODE_GET_MEM) && cmp_of(c[6]) >= 0 && jif_in(c, 7, at, n))
            return (uint32_t)(X_ECMP_LLL + p);
        if (n >= 10 && is_op(c[5], OPCODE_PUSH_INT_INLINE) &&
            (is_op(c[6], OPCODE_ADD) || is_op(c[6], OPCODE_SUB)) && is_op(c[7], OPCODE_GET_MEM) &&
            cmp_of(c[8]) >= 0 && jif_in(c, 9, at, n))
            return (uint32_t)(X_ECMPK_LLL + p);
    }
    // A value stored into an element ($a[$i] = $x), an element copied to an
    // element of a container and index of the same sources ($a[$i] = $a[$j]).
    if (p >= 0 && n >= 4 && src_of(c[2], vn) != SRC_NONE && is_op(c[3], OPCODE_SAVE_TO_MEM))
        return (uint32_t)(X_ESET_LLK + p * 3 + src_of(c[2], vn));
    if (p >= 0 && n >= 6 && src_of(c[2], vn) == s0 && src_of(c[3], vn) == s1 && is_op(c[4], OPCODE_GET_MEM) &&
        is_op(c[5], OPCODE_SAVE_TO_MEM))
        return (uint32_t)(X_ECOPY_LLLL + p);
    // A variable plus, minus or times a constant (and again a constant),
    // compared with a variable and branched on, or stored: $i + 1 <= $n,
    // $i * 2 + 1 <= $n, $j = $i * 2 + 1.
    if (n >= 6 && is_op(c[1], OPCODE_PUSH_INT_INLINE) && is_asm(c[2])) {
        const int a = s0 - SRC_V;
        const int d3 = src_of(c[3], vn) - SRC_V, d5 = src_of(c[5], vn) - SRC_V;
        if ((d3 == 0 || d3 == 1) && cmp_of(c[4]) >= 0 && jif_in(c, 5, at, n))
            return (uint32_t)(X_BIN_CMPJ_VV + a * 2 + d3);
        if (is_op(c[3], OPCODE_PUSH_INT_INLINE) && is_asm(c[4])) {
            if (is_store(c[5], vn)) return (uint32_t)(X_BINKS_V + a);
            if (n >= 8 && (d5 == 0 || d5 == 1) && cmp_of(c[6]) >= 0 && jif_in(c, 7, at, n))
                return (uint32_t)(X_BINK_CMPJ_VV + a * 2 + d5);
        }
    }
    return 0;
}

// pairs: whether two pushes may fuse (off for the look one word ahead).
static uint32_t fuse(const uint32_t* c, uint32_t n, uint32_t at, bool pairs, uint64_t vn) {
    const uint32_t w = c[0];
    const int s = src_of(w, vn);
    if (s == SRC_V || s == SRC_L) {
        if (uint32_t f = fuse_elem(c, n, at, vn)) return f;
        const uint32_t save = s == SRC_V ? OPCODE_SAVE_TO_VAR : OPCODE_SAVE_TO_LOCAL;
        if (n >= 4 && src_of(c[1], vn) != SRC_NONE && (is_op(c[2], OPCODE_ADD) || is_op(c[2], OPCODE_SUB)) &&
            is_op(c[3], save) && (c[3] >> TUR_OPCODE_BITS) == (w >> TUR_OPCODE_BITS))
            return (uint32_t)(X_INC_VK + (s - SRC_V) * 3 + src_of(c[1], vn));
        if (n >= 5 && src_of(c[1], vn) == SRC_L && src_of(c[2], vn) == SRC_K &&
            (is_op(c[3], OPCODE_ADD) || is_op(c[3], OPCODE_SUB)) && is_op(c[4], OPCODE_GET_MEM)) {
            if (n >= 7 && cmp_of(c[5]) >= 0 && jif_in(c, 6, at, n))
                return (uint32_t)(X_GETMEM_CJ_VLK + (s - SRC_V));
            return (uint32_t)(X_GETMEM_VLK + (s - SRC_V));
        }
        const int s2 = n >= 2 ? src_of(c[1], vn) : SRC_NONE;
        // A bound too wide for the operand field comes with PUSH_INT and its word.
        if (n >= 5 && is_op(c[1], OPCODE_PUSH_INT) && cmp_of(c[3]) >= 0 && jif_in(c, 4, at, n))
            return (uint32_t)(X_CMPJ_VW_EQ + (s - SRC_V) * 6 + cmp_of(c[3]));
        if (s2 != SRC_NONE && n >= 4 && cmp_of(c[2]) >= 0 && jif_in(c, 3, at, n))
            return (uint32_t)(X_CMPJ_VK_EQ + ((s - SRC_V) * 3 + s2) * 6 + cmp_of(c[2]));
        // (Followed by a store, the push of the constant takes the store with it.)
        if (s2 != SRC_NONE && n >= 5 && arith_of(c[2]) >= 0 && k_op_ok(c[3], c[4]) &&
            !(n >= 6 && is_store(c[5], vn)))
            return (uint32_t)(X_BINK_VK_SUB + ((s - SRC_V) * 3 + s2) * 10 + arith_of(c[2]));
        if (s2 != SRC_NONE && n >= 3 && arith_of(c[2]) >= 0)
            return (uint32_t)(X_BIN_VK_SUB + ((s - SRC_V) * 3 + s2) * 10 + arith_of(c[2]));
        // An element of a container in a variable at an index in a variable,
        // compared, stored to a variable or to another element.
        if ((s2 == SRC_V || s2 == SRC_L) && n >= 4 && is_op(c[2], OPCODE_GET_MEM)) {
            const int k = (s - SRC_V) * 2 + (s2 - SRC_V);
            if (n >= 5 && cmp_of(c[3]) >= 0 && jif_in(c, 4, at, n)) return (uint32_t)(X_GETMEM_CJ_VV + k);
            if (is_store(c[3], vn)) return (uint32_t)(X_GETMEM_S_VV + k);
            if (is_op(c[3], OPCODE_SAVE_TO_MEM)) return (uint32_t)(X_GETMEM_M_VV + k);
        }
        if (s2 != SRC_NONE && n >= 3 && is_op(c[2], OPCODE_GET_MEM))
            return (uint32_t)(X_GETMEM_VK + (s - SRC_V) * 3 + s2);
        if (s == SRC_V && n >= 2 && is_op(c[1], OPCODE_CALL)) return X_CALL_V;
        if (s == SRC_L && n >= 2 && is_op(c[1], OPCODE_RET)) return X_RET_L;
    }
    if (s != SRC_NONE) {
        if (n >= 2 && is_store(c[1], vn)) return (uint32_t)(X_MOVE_K + s);
        if (uint32_t f = fuse_source(c, n, at, vn)) return f;
        // Two pushes, unless the second one starts a longer fused form.
        const int s2 = n >= 2 ? src_of(c[1], vn) : SRC_NONE;
        if (pairs && s2 != SRC_NONE && fuse(c + 1, n - 1, at + 1, false, vn) == 0)
            return (uint32_t)(X_PUSH2_KK + s * 3 + s2);
    }
    if (cmp_of(w) >= 0 && n >= 2 && jif_in(c, 1, at, n)) return (uint32_t)(X_CMPJ_EQ + cmp_of(w));
    if (arith_of(w) >= 0 && n >= 4 && k_op_ok(c[1], c[2]) && is_store(c[3], vn))
        return (uint32_t)((is_op(c[3], OPCODE_SAVE_TO_VAR) ? X_OPKS2_V_SUB : X_OPKS2_L_SUB) + arith_of(w));
    if (arith_of(w) >= 0 && n >= 2 && is_op(c[1], OPCODE_RET)) return (uint32_t)(X_OPRET_SUB + arith_of(w));
    return 0;
}

static void xcode_fill(tur_vm_xcode* x, const uint32_t* code, uint32_t size, const void* const* labels) {
    for (uint32_t pc = 0; pc < size; pc++) {
        uint32_t h = fuse(code + pc, size - pc, pc, true, x->vars_num);
        if (!h) h = code[pc] & TUR_OPCODE_MASK;
        // % by a constant of 2 and more: the multiply form.
        x->magic[2 * pc] = 0;
        int32_t k = 0;
        uint32_t hk = h;
        if (h == X_OP_K_MOD || h == X_OPKS_V_MOD || h == X_OPKS_L_MOD) {
            k = tur_insn_soperand(code[pc]);
            hk = h == X_OP_K_MOD ? X_OP_K_MODK : h == X_OPKS_V_MOD ? X_OPKS_V_MODK : X_OPKS_L_MODK;
        } else if (h == X_BIN_VK_MOD || h == X_BIN_LK_MOD || h == X_BINK_VK_MOD || h == X_BINK_LK_MOD) {
            k = tur_insn_soperand(code[pc + 1]);
            hk = h == X_BIN_VK_MOD    ? X_BIN_VK_MODK
                 : h == X_BIN_LK_MOD  ? X_BIN_LK_MODK
                 : h == X_BINK_VK_MOD ? X_BINK_VK_MODK
                                      : X_BINK_LK_MODK;
        }
        if (k >= 2) {
            x->magic[2 * pc] = magic_for(k);
            h = hk;
        }
        x->ops[pc].word = code[pc];
        x->ops[pc].h = h;
    }
    x->ops[size].word = 0;
    x->ops[size].h = X_BAD_PC;
    // A second operator on a constant: its % by 2 and more takes the magic
    // at the constant's word (the one that word's own form has too).
    for (uint32_t pc = 0; pc < size; pc++) {
        const uint32_t h = x->ops[pc].h;
        uint32_t at = 0;
        if (h >= X_BINK_VK_SUB && h <= X_BINK_LK_MODK)
            at = pc + 3;
        else if (h >= X_OPKS2_V_SUB && h <= X_OPKS2_L_RSHIFT)
            at = pc + 1;
        if (at && is_op(code[at + 1], OPCODE_MOD)) {
            x->magic[2 * at] = magic_for(tur_insn_soperand(code[at]));
            // Only this one has a form of its own with the %: with more
            // forms, the function's registers spill and every handler pays.
            if (h >= X_OPKS2_V_SUB) x->ops[pc].h = h + (X_OPKS2M_V_SUB - X_OPKS2_V_SUB);
        }
    }
    // A jump back to a loop's comparison goes straight to its handler.
    for (uint32_t pc = 0; pc < size; pc++) {
        if (!is_op(code[pc], OPCODE_JMP)) continue;
        const uint32_t target = pc + (uint32_t)tur_insn_soperand(code[pc]);
        if (target >= size) continue;
        const uint32_t h = x->ops[target].h;
        if (h >= X_CMPJ_VK_EQ && h <= X_CMPJ_LL_GEQ)
            x->ops[pc].h = X_JMP_CMPJ_VK_EQ + (h - X_CMPJ_VK_EQ);
        else if (h >= X_CMPJ_VW_EQ && h <= X_CMPJ_LW_GEQ)
            x->ops[pc].h = X_JMP_CMPJ_VW_EQ + (h - X_CMPJ_VW_EQ);
    }
    // A jump to a jump (the end of an if's branch to the end of a loop)
    // takes both.
    for (uint32_t pc = 0; pc < size; pc++) {
        if (x->ops[pc].h != OPCODE_JMP) continue;
        const uint32_t target = pc + (uint32_t)tur_insn_soperand(code[pc]);
        if (target < size && x->ops[target].h == OPCODE_JMP) x->ops[pc].h = X_JMP_JMP;
    }
    for (uint32_t pc = 0; pc <= size; pc++) x->ops[pc].addr = labels ? labels[x->ops[pc].h] : nullptr;
}

// The decoded form of the VM's current code, made when missing or stale;
// null when there is no memory for it.
static tur_vm_xcode* xcode_get(tur_vm* vm, const uint32_t* code, uint32_t size, uint64_t vars_num,
                               const void* const* labels) {
    for (;;) {
        tur_vm_xcode* x = vm->xcode.load(std::memory_order_acquire);
        const uint32_t gen = vm->code_gen.load(std::memory_order_relaxed);
        if (x && x->code == code && x->size == size && x->gen == gen && x->vars_num == vars_num) return x;
        tur_vm_xcode* nx = (tur_vm_xcode*)smem_alloc(
            sizeof(tur_vm_xcode) + ((size_t)size + 1) * sizeof(tur_vm_xop) + (size_t)size * 16);
        if (!nx) return nullptr;
        nx->ops = (tur_vm_xop*)(nx + 1);
        nx->magic = (uint64_t*)(nx->ops + size + 1);
        nx->code = code;
        nx->size = size;
        nx->gen = gen;
        nx->vars_num = vars_num;
        xcode_fill(nx, code, size, labels);
        nx->retired = x;
        if (vm->xcode.compare_exchange_strong(x, nx, std::memory_order_acq_rel)) return nx;
        smem_free(nx);  // another thread published one first: check that one
    }
}

void tur_vm_xcode_free(tur_vm* vm, bool left) {
    tur_vm_xcode* x = left ? vm->xcode.load() : vm->xcode.exchange(nullptr);
    while (x) {
        tur_vm_xcode* older = x->retired;
        smem_free(x);
        x = older;
    }
}

// The integer a cell with these bits gives (cell_int).
static TUR_ALWAYS_INLINE int32_t bits_int(uint64_t b) {
    return type_of_bits(b) == TUR_CELL_FLOAT ? f2i(std::bit_cast<float>((uint32_t)b)) : (int32_t)b;
}

// ADD, SUB or MUL of two integers, without a branch.
static TUR_ALWAYS_INLINE int32_t asm_op(uint32_t op, int32_t a, int32_t b) {
    const uint32_t d = (uint32_t)a - (uint32_t)b, s = (uint32_t)a + (uint32_t)b,
                   m = (uint32_t)a * (uint32_t)b;
    return (int32_t)(op == OPCODE_SUB ? d : op == OPCODE_ADD ? s : m);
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
static_assert(OPCODE_COUNT == 48 && OPCODE_SUB == 18 && OPCODE_RET == 47,
              "the label table follows the opcode order");
static_assert(OPCODE_GEQ - OPCODE_EQ == 5, "comparisons are numbered in a row");
// The general rules of % for the forms that divide by a constant.
enum { OPCODE_MODK = OPCODE_MOD };

// Values that only some handlers need, kept in memory on purpose (volatile)
// so that the compiler gives the registers to those nearly every handler
// uses: the position, the stack's top, the frame, the stack and the globals.
// (Left to itself it spilled the frame or the globals, one load more in
// every handler that reads a local or a global.)
struct tur_vm_rare {
    tur_vm* vm_;
    uint32_t code_size_;
    uint64_t vars_num_;
    const tur_vm_xop* xc_;  // the decoded form's first entry
    ptrdiff_t mdelta_;      // from an entry to its magic
};

// (W_ labels only end the OP macro; handlers that share their code, as the
// returns do, reach it through each one's word read.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-label"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
TUR_VM_EXECUTE_ATTR void tur_vm_execute(tur_vm_thread* t, tur_vm* vm_arg) {
    volatile tur_vm_rare rare;
    rare.vm_ = vm_arg;
#define vm ((tur_vm*)rare.vm_)
    uint32_t sp = t->sp, fp = t->fp;
    const uint32_t pc0 = t->pc;
    uint32_t w;
    const uint32_t* code = vm->code;
    rare.code_size_ = code ? vm->code_size : 0;
    tur_vm_cell* vars = vm->vars;
    rare.vars_num_ = vars ? vm->vars_num : 0;
    // (Past the reads of the VM's fields of the same names.)
#define code_size ((uint32_t)rare.code_size_)
#define vars_num ((uint64_t)rare.vars_num_)
#define xc ((const tur_vm_xop*)rare.xc_)
#define mdelta ((ptrdiff_t)rare.mdelta_)
    // The stack is addressed through t (one base register fewer).
#define st (t->stack)
    std::atomic<uint8_t>& running = t->running;
    const uint32_t S = TUR_STACK_SIZE;

    if (pc0 >= code_size) {
        tur_vm_logf(vm, "Error. Incorrect PC (program counter) value %u\n", pc0);
        t->running = 0;
        return;
    }
    if (!(running.load(std::memory_order_relaxed) & 1)) return;

        // Faults stop the thread where it stands.
#define VM_FAULT(...)                                         \
    do {                                                      \
        tur_vm_logf(vm, "Turoscript VM Error. " __VA_ARGS__); \
        t->running = 0;                                       \
        goto out;                                             \
    } while (0)
        // Cells SP .. SP + n - 1 must exist.
#define NEED_POP(n) \
    if (TUR_UNLIKELY((uint64_t)sp + (n) > S)) VM_FAULT("%u: stack underflow\n", PC)
#define NEED_PUSH(n) \
    if (TUR_UNLIKELY(sp < (n))) VM_FAULT("%u: stack overflow\n", PC)
#define NEED_WORD()                        \
    if (TUR_UNLIKELY(PC + 1 >= code_size)) \
    VM_FAULT("%u: the instruction is cut off by the end of the code\n", PC)
        // The running flag (cleared by HALT, by a built-in or by another thread)
        // is polled wherever control can go back: taken jumps, GO, calls,
        // returns and built-in calls. Code without them runs straight to the end
        // of the code array, so a halted thread still stops promptly.
// Any other value than 1 takes the slow path: a stop, or the reclaimer's
// request to announce a quiescent state (tur_qs_poll).
#define POLL() \
    if (TUR_UNLIKELY(running.load(std::memory_order_relaxed) != 1) && !tur_qs_poll(t)) goto out

#if TUR_VM_COMPUTED_GOTO
#define TUR_X_LABEL(name) &&L_##name,
    static const void* const labels[] = {
        &&L_OPCODE_NOP, &&L_OPCODE_HALT, &&L_OPCODE_PUSH_INT, &&L_OPCODE_PUSH_INT_INLINE,
        &&L_OPCODE_PUSH_FLOAT, &&L_OPCODE_PUSH_VAR, &&L_OPCODE_GO, &&L_OPCODE_JMP, &&L_OPCODE_JMP_IF_FALSE,
        &&L_OPCODE_SAVE_TO_VAR, &&L_OPCODE_SAVE_TO_PROP, &&L_OPCODE_GET_PROP, &&L_OPCODE_SAVE_TO_MEM,
        &&L_OPCODE_SAVE_TO_MEM2D, &&L_OPCODE_GET_MEM, &&L_OPCODE_GET_MEM2D, &&L_OPCODE_SAVE_TO_LOCAL,
        &&L_OPCODE_PUSH_LOCAL, &&L_OPCODE_SUB, &&L_OPCODE_ADD, &&L_OPCODE_MUL, &&L_OPCODE_IDIV,
        &&L_OPCODE_DIV, &&L_OPCODE_MOD, &&L_OPCODE_AND, &&L_OPCODE_OR, &&L_OPCODE_XOR, &&L_OPCODE_ANDAND,
        &&L_OPCODE_OROR, &&L_OPCODE_EQ, &&L_OPCODE_NEQ, &&L_OPCODE_LESS, &&L_OPCODE_LEQ, &&L_OPCODE_GREATER,
        &&L_OPCODE_GEQ, &&L_OPCODE_LSHIFT, &&L_OPCODE_RSHIFT, &&L_OPCODE_NEG, &&L_OPCODE_LOGICAL_NOT,
        &&L_OPCODE_NOT, &&L_OPCODE_PUSH_ARG, &&L_OPCODE_CALL_BUILTIN, &&L_OPCODE_CALL_BUILTIN_VOID,
        &&L_OPCODE_CALL, &&L_OPCODE_INC_SP, &&L_OPCODE_RET_INT_INLINE, &&L_OPCODE_RET_INT, &&L_OPCODE_RET,
        // 48 to 63 are unused: no operation.
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP,
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP,
        &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, &&L_OPCODE_NOP, TUR_FUSED(TUR_X_LABEL)};
#undef TUR_X_LABEL
    static_assert(sizeof(labels) / sizeof(labels[0]) == X_COUNT, "one label per handler");
    // Each handler reads its own word (w is not kept across the dispatch:
    // one register more for the values every handler uses).
#define OP(name)                 \
    case name:                   \
        L_##name : w = xp->word; \
        W_##name
    // Sequential steps end at most on the entry after the last word, which
    // stops the run; jumps check their target.
#define NEXT() goto * xp->addr
    // A fused form that cannot take its fast path runs its first word alone.
#define PLAIN() goto* labels[w & TUR_OPCODE_MASK]
#define GOTO_X(x) goto L_##x
#else
#define OP(name) case name
#define NEXT() continue
#define PLAIN()                    \
    do {                           \
        xop = w & TUR_OPCODE_MASK; \
        goto redispatch;           \
    } while (0)
#define GOTO_X(x)        \
    do {                 \
        xop = x;         \
        goto redispatch; \
    } while (0)
#endif
    // The words are read from the decoded form too (one array fewer to keep at
    // hand): WORD(k) is the word k after the current one.
#define WORD(k) (xp[k].word)
    // The current word's position, and the magic of the word k after it.
#define PC ((uint32_t)(xp - xc))
#define MAGIC(k) (*(const uint64_t*)((const char*)(xp + (k)) + mdelta))
    // A jump to word n (any value): the running flag is polled first, then
    // the target checked; a thread that stops there keeps n as its position.
#define JUMP_TO(n)                                                                                       \
    {                                                                                                    \
        jpc = (n);                                                                                       \
        if (TUR_UNLIKELY(running.load(std::memory_order_relaxed) != 1) && !tur_qs_poll(t)) goto out_jpc; \
        if (TUR_UNLIKELY(jpc >= code_size)) goto bad_jump;                                               \
        xp = xc + jpc;                                                                                   \
        NEXT();                                                                                          \
    }
    // The same to a target known to be inside the code (code_address_ok):
    // code_size lives in memory, so its check is not made twice.
#define JUMP_CHECKED(n)                                                                                  \
    {                                                                                                    \
        jpc = (n);                                                                                       \
        if (TUR_UNLIKELY(running.load(std::memory_order_relaxed) != 1) && !tur_qs_poll(t)) goto out_jpc; \
        xp = xc + jpc;                                                                                   \
        NEXT();                                                                                          \
    }
    // A jump by off to a target known to be inside the code, without the NEXT.
#define JUMP_IN_BY(off) \
    {                   \
        xp += (off);    \
        POLL();         \
    }

// Operand sources of the fused forms: K a constant, V a global, L a local.
// CHK_ checks what the push would check, before anything is written (a
// global's number was checked when the form was made); LD_ reads the cell,
// in the order the pushes would.
#define CHK_K(word, n)
#define CHK_V(word, n) const uint32_t n = tur_insn_uoperand(word);
#define CHK_L(word, n)                                                    \
    const uint64_t n = (uint64_t)((int64_t)fp + tur_insn_soperand(word)); \
    if (TUR_UNLIKELY(n >= S)) PLAIN();
#define LD_K(word, n) int_bits(tur_insn_soperand(word))
#define LD_V(word, n) var_bits(vars[n])
#define LD_L(word, n) cell_bits(st[n])
    // W: PUSH_INT at pc + 1, its word at pc + 2 (only as a comparison's second push).
#define CHK_W(word, n)
#define LD_W(word, n) ((void)(word), int_bits((int32_t)WORD(2)))

// Two pushes from sources s1 (the word w) and s2 (the word at pc + 1):
// their checks, then the pushes with the pushed bits kept in sb and tb.
#define CHK2(s1, s2)             \
    const uint32_t w1 = WORD(1); \
    CHK_##s1(w, i1_) CHK_##s2(w1, i2_) if (TUR_UNLIKELY(sp < 2)) PLAIN();
#define PUSH2_BITS(s1, s2)                \
    const uint64_t sb = LD_##s1(w, i1_);  \
    put_bits(st[sp - 1], sb);             \
    const uint64_t tb = LD_##s2(w1, i2_); \
    put_bits(st[sp - 2], tb);

// Two-operand operator: an inline path for two integers, the general type
// rules otherwise.
#define BINOP(name, int_expr)                                       \
    OP(name) : {                                                    \
        NEED_POP(2);                                                \
        tur_vm_cell& second = st[sp + 1];                           \
        const tur_vm_cell& top = st[sp];                            \
        const uint64_t sb = cell_bits(second), tb = cell_bits(top); \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) {    \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;         \
            put_bits(second, int_bits(int_expr));                   \
        } else {                                                    \
            binop(name, second, top);                               \
        }                                                           \
        sp++;                                                       \
        xp++;                                                       \
        NEXT();                                                     \
    }
#define BINOP_GENERIC(name)              \
    OP(name) : {                         \
        NEED_POP(2);                     \
        binop(name, st[sp + 1], st[sp]); \
        sp++;                            \
        xp++;                            \
        NEXT();                          \
    }
// second (op) top into the cell of second, as BINOP does; gives the result
// as an integer (comparisons always give one).
#define COMPARE_CELLS(name, sym, second, top, sb, tb, r)         \
    if (TUR_LIKELY(type_of_bits((sb) | (tb)) == TUR_CELL_INT)) { \
        r = (int32_t)(sb)sym(int32_t)(tb);                       \
        put_bits(second, int_bits(r));                           \
    } else {                                                     \
        binop(OPCODE_##name, second, top);                       \
        r = second.i;                                            \
    }
// JMP_IF_FALSE at word pc + k on the result r of a comparison (its target
// was checked when the form was made).
#define BRANCH(k, r)                                 \
    if (!(r)) {                                      \
        JUMP_IN_BY((k) + tur_insn_soperand(WORD(k))) \
        NEXT();                                      \
    }                                                \
    xp += (k) + 1;                                   \
    NEXT();
// Comparison, JMP_IF_FALSE.
#define H_CMPJ(name, sym)                                              \
    OP(X_CMPJ_##name) : {                                              \
        if (TUR_UNLIKELY((uint64_t)sp + 2 > S)) PLAIN();               \
        tur_vm_cell& second = st[sp + 1];                              \
        const uint64_t sb = cell_bits(second), tb = cell_bits(st[sp]); \
        int32_t r;                                                     \
        COMPARE_CELLS(name, sym, second, st[sp], sb, tb, r)            \
        sp += 2;                                                       \
        BRANCH(1, r)                                                   \
    }
// Push, comparison, JMP_IF_FALSE.
#define H_CMPJ1(s, name, sym)                                                     \
    OP(X_CMPJ_##s##_##name) : {                                                   \
        CHK_##s(w, i_) if (TUR_UNLIKELY(sp < 1 || (uint64_t)sp + 1 > S)) PLAIN(); \
        const uint64_t tb = LD_##s(w, i_);                                        \
        put_bits(st[sp - 1], tb);                                                 \
        tur_vm_cell& second = st[sp];                                             \
        const uint64_t sb = cell_bits(second);                                    \
        int32_t r;                                                                \
        COMPARE_CELLS(name, sym, second, st[sp - 1], sb, tb, r)                   \
        sp += 1;                                                                  \
        BRANCH(2, r)                                                              \
    }
// Push, push, comparison, JMP_IF_FALSE.
#define H_CMPJ2(s1, s2, name, sym) H_CMPJ2_AT(s1, s2, name, sym, 3)
// The same with a PUSH_INT and its word as the second push.
#define H_CMPJ2W(s1, s2, name, sym) H_CMPJ2_AT(s1, s2, name, sym, 4)
#define H_CMPJ2_AT(s1, s2, name, sym, jif)                          \
    OP(X_CMPJ_##s1##s2##_##name) : {                                \
        CHK2(s1, s2)                                                \
        PUSH2_BITS(s1, s2)                                          \
        int32_t r;                                                  \
        COMPARE_CELLS(name, sym, st[sp - 1], st[sp - 2], sb, tb, r) \
        BRANCH(jif, r)                                              \
    }
// Push, two-operand operator.
#define H_OP1(s, name, int_expr)                                                  \
    OP(X_OP_##s##_##name) : {                                                     \
        CHK_##s(w, i_) if (TUR_UNLIKELY(sp < 1 || (uint64_t)sp + 1 > S)) PLAIN(); \
        const uint64_t tb = LD_##s(w, i_);                                        \
        put_bits(st[sp - 1], tb);                                                 \
        tur_vm_cell& second = st[sp];                                             \
        const uint64_t sb = cell_bits(second);                                    \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) {                  \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;                       \
            put_bits(second, int_bits(int_expr));                                 \
        } else {                                                                  \
            binop(OPCODE_##name, second, st[sp - 1]);                             \
        }                                                                         \
        xp += 2;                                                                  \
        NEXT();                                                                   \
    }
// Push, push, two-operand operator.
#define H_BIN2(s1, s2, name, int_expr)                           \
    OP(X_BIN_##s1##s2##_##name) : {                              \
        CHK2(s1, s2)                                             \
        PUSH2_BITS(s1, s2)                                       \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) { \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;      \
            put_bits(st[sp - 1], int_bits(int_expr));            \
        } else {                                                 \
            binop(OPCODE_##name, st[sp - 1], st[sp - 2]);        \
        }                                                        \
        sp -= 1;                                                 \
        xp += 3;                                                 \
        NEXT();                                                  \
    }
// Push of a constant, two-operand operator, store of the result.
#define H_OPKS(d, dest, name, int_expr)                                            \
    OP(X_OPKS_##d##_##name) : {                                                    \
        const uint32_t w2 = WORD(2);                                               \
        CHK_##d(w2, i_) if (TUR_UNLIKELY(sp < 1 || (uint64_t)sp + 1 > S)) PLAIN(); \
        const uint64_t tb = int_bits(tur_insn_soperand(w));                        \
        put_bits(st[sp - 1], tb);                                                  \
        tur_vm_cell& second = st[sp];                                              \
        const uint64_t sb = cell_bits(second);                                     \
        uint64_t rb;                                                               \
        if (TUR_LIKELY(type_of_bits(sb) == TUR_CELL_INT)) {                        \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;                        \
            rb = int_bits(int_expr);                                               \
            put_bits(second, rb);                                                  \
        } else {                                                                   \
            binop(OPCODE_##name, second, st[sp - 1]);                              \
            rb = cell_bits(second);                                                \
        }                                                                          \
        put_bits(dest, rb);                                                        \
        sp += 1;                                                                   \
        xp += 3;                                                                   \
        NEXT();                                                                    \
    }
// Push, push, operator, push of a constant, operator (the constant's % by
// its magic at the constant's word).
#define H_BINK(s1, s2, name, int_expr) \
    H_BINK_AT(X_BINK_##s1##s2##_##name, s1, s2, name, int_expr, k_op(op2, r1_, k2, MAGIC(3)))
#define H_BINK_AT(label, s1, s2, name, int_expr, k_expr)         \
    OP(label) : {                                                \
        CHK2(s1, s2)                                             \
        const uint64_t sb = LD_##s1(w, i1_);                     \
        put_bits(st[sp - 1], sb);                                \
        const uint64_t tb = LD_##s2(w1, i2_);                    \
        const int32_t k2 = tur_insn_soperand(WORD(3));           \
        const uint32_t op2 = WORD(4) & TUR_OPCODE_MASK;          \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) { \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;      \
            const int32_t r1_ = int_expr;                        \
            put_bits(st[sp - 1], int_bits(k_expr));              \
        } else {                                                 \
            put_bits(st[sp - 2], tb);                            \
            binop(OPCODE_##name, st[sp - 1], st[sp - 2]);        \
            put_bits(st[sp - 2], int_bits(k2));                  \
            binop(op2, st[sp - 1], st[sp - 2]);                  \
        }                                                        \
        put_bits(st[sp - 2], int_bits(k2));                      \
        sp -= 1;                                                 \
        xp += 5;                                                 \
        NEXT();                                                  \
    }
// Two-operand operator, push of a constant, operator, store of the result.
#define H_OPKS2(d, dest, name, int_expr) \
    H_OPKS2_AT(X_OPKS2_##d##_##name, d, dest, name, int_expr, k_op(op2, r1_, k2, MAGIC(1)))
// The same with a % by 2 and more as the second operator.
#define H_OPKS2M(d, dest, name, int_expr) \
    H_OPKS2_AT(X_OPKS2M_##d##_##name, d, dest, name, int_expr, mod_by(r1_, k2, MAGIC(1)))
#define H_OPKS2_AT(label, d, dest, name, int_expr, k_expr)               \
    OP(label) : {                                                        \
        const uint32_t w3 = WORD(3);                                     \
        CHK_##d(w3, i_) if (TUR_UNLIKELY((uint64_t)sp + 2 > S)) PLAIN(); \
        tur_vm_cell& second = st[sp + 1];                                \
        const uint64_t sb = cell_bits(second), tb = cell_bits(st[sp]);   \
        const int32_t k2 = tur_insn_soperand(WORD(1));                   \
        const uint32_t op2 = WORD(2) & TUR_OPCODE_MASK;                  \
        uint64_t rb;                                                     \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) {         \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;              \
            const int32_t r1_ = int_expr;                                \
            rb = int_bits(k_expr);                                       \
        } else {                                                         \
            binop(OPCODE_##name, second, st[sp]);                        \
            put_bits(st[sp], int_bits(k2));                              \
            binop(op2, second, st[sp]);                                  \
            rb = cell_bits(second);                                      \
        }                                                                \
        put_bits(st[sp], int_bits(k2));                                  \
        put_bits(second, rb);                                            \
        put_bits(dest, rb);                                              \
        sp += 2;                                                         \
        xp += 4;                                                         \
        NEXT();                                                          \
    }
// GET_MEM into cell, from the container whose cell has the bits cb, at the
// index whose cell has the bits ib (the bits as just pushed, so the cells
// need not be read back).
#define ELEMENT_READ(cell, cb, ib)         \
    {                                      \
        uint64_t eb_;                      \
        ELEMENT_READ_TO(cell, cb, ib, eb_) \
        (void)eb_;                         \
    }
// The same, also giving the bits of the result in eb.
#define ELEMENT_READ_TO(cell, cb, ib, eb)                                               \
    {                                                                                   \
        const int32_t num_ = (int32_t)(cb);                                             \
        const uint32_t pos_ = type_of_bits(ib) == TUR_CELL_FLOAT                        \
                                  ? (uint32_t)f2i(std::bit_cast<float>((uint32_t)(ib))) \
                                  : (uint32_t)(ib);                                     \
        const int32_t* e_ = int32_element(vm, num_, pos_);                              \
        if (TUR_LIKELY(e_ != nullptr)) {                                                \
            eb = int_bits(*e_);                                                         \
            put_bits(cell, eb);                                                         \
        } else {                                                                        \
            mem_read(vm, cell, num_, pos_);                                             \
            eb = cell_bits(cell);                                                       \
        }                                                                               \
    }
// Push of the index, GET_MEM.
#define H_GETMEM1(s)                                                              \
    OP(X_GETMEM_##s) : {                                                          \
        CHK_##s(w, i_) if (TUR_UNLIKELY(sp < 1 || (uint64_t)sp + 1 > S)) PLAIN(); \
        const uint64_t ib_ = LD_##s(w, i_);                                       \
        put_bits(st[sp - 1], ib_);                                                \
        ELEMENT_READ(st[sp], cell_bits(st[sp]), ib_)                              \
        xp += 2;                                                                  \
        NEXT();                                                                   \
    }
// Push of the container, push of the index, GET_MEM.
#define H_GETMEM2(s1, s2)     \
    OP(X_GETMEM_##s1##s2) : { \
        CHK2(s1, s2)          \
        READ2(s1, s2)         \
        sp -= 1;              \
        xp += 3;              \
        NEXT();               \
    }
// Two pushes.
#define H_PUSH2(s1, s2)                         \
    OP(X_PUSH2_##s1##s2) : {                    \
        CHK2(s1, s2)                            \
        put_bits(st[sp - 1], LD_##s1(w, i1_));  \
        put_bits(st[sp - 2], LD_##s2(w1, i2_)); \
        sp -= 2;                                \
        xp += 2;                                \
        NEXT();                                 \
    }
// Push of a variable, push of a second operand, ADD or SUB, store to the
// same variable.
#define H_INC(s, s2, save_cell)                                                                \
    OP(X_INC_##s##s2) : {                                                                      \
        const uint32_t w1 = WORD(1), opw = WORD(2);                                            \
        CHK_##s(w, i_) CHK_##s2(w1, i2_) if (TUR_UNLIKELY(sp < 2)) PLAIN();                    \
        const uint64_t vb = LD_##s(w, i_);                                                     \
        put_bits(st[sp - 1], vb);                                                              \
        const uint64_t kb = LD_##s2(w1, i2_);                                                  \
        put_bits(st[sp - 2], kb);                                                              \
        if (TUR_LIKELY(type_of_bits(vb | kb) == TUR_CELL_INT)) {                               \
            const uint32_t k = (uint32_t)kb, v = (uint32_t)vb;                                 \
            put_bits(st[sp - 1], int_bits((int32_t)(is_op(opw, OPCODE_SUB) ? v - k : v + k))); \
        } else {                                                                               \
            binop(opw& TUR_OPCODE_MASK, st[sp - 1], st[sp - 2]);                               \
        }                                                                                      \
        put_bits(save_cell, cell_bits(st[sp - 1]));                                            \
        xp += 4;                                                                               \
        NEXT();                                                                                \
    }
// Two-operand operator, then RET (which checks the frame itself).
#define H_OPRET(u, name, int_expr)                                     \
    OP(X_OPRET_##name) : {                                             \
        if (TUR_UNLIKELY((uint64_t)sp + 2 > S)) PLAIN();               \
        tur_vm_cell& second = st[sp + 1];                              \
        const uint64_t sb = cell_bits(second), tb = cell_bits(st[sp]); \
        if (TUR_LIKELY(type_of_bits(sb | tb) == TUR_CELL_INT)) {       \
            const int32_t a = (int32_t)sb, b = (int32_t)tb;            \
            put_bits(second, int_bits(int_expr));                      \
        } else {                                                       \
            binop(OPCODE_##name, second, st[sp]);                      \
        }                                                              \
        sp++;                                                          \
        xp++;                                                          \
        w = WORD(0);                                                   \
        GOTO_X(OPCODE_RET);                                            \
    }
// Push of a container (source s), push of a local index, push of a
// constant, ADD or SUB: their checks (and the stack room the words after
// them need: cells up to sp + room), the pushes, the index's bits in xb_.
#define PUSH_INDEX_LK(s, room)                                                                        \
    const uint32_t w1 = WORD(1), w2 = WORD(2), opw = WORD(3);                                         \
    CHK_##s(w, i1_) CHK_L(w1, i2_) if (TUR_UNLIKELY(sp < 3 || ((room) && (uint64_t)sp + (room) > S))) \
        PLAIN();                                                                                      \
    const uint64_t cb_ = LD_##s(w, i1_);                                                              \
    put_bits(st[sp - 1], cb_);                                                                        \
    const uint64_t ib = LD_L(w1, i2_);                                                                \
    put_bits(st[sp - 2], ib);                                                                         \
    put_bits(st[sp - 3], int_bits(tur_insn_soperand(w2)));                                            \
    uint64_t xb_;                                                                                     \
    if (TUR_LIKELY(type_of_bits(ib) == TUR_CELL_INT)) {                                               \
        const uint32_t k = (uint32_t)tur_insn_soperand(w2), v = (uint32_t)ib;                         \
        xb_ = int_bits((int32_t)(is_op(opw, OPCODE_SUB) ? v - k : v + k));                            \
        put_bits(st[sp - 2], xb_);                                                                    \
    } else {                                                                                          \
        binop(opw& TUR_OPCODE_MASK, st[sp - 2], st[sp - 3]);                                          \
        xb_ = cell_bits(st[sp - 2]);                                                                  \
    }
// ... GET_MEM: the element at an index plus or minus a constant.
#define H_GETMEM_LK(s)                     \
    OP(X_GETMEM_##s##LK) : {               \
        PUSH_INDEX_LK(s, 0)                \
        ELEMENT_READ(st[sp - 1], cb_, xb_) \
        sp -= 1;                           \
        xp += 5;                           \
        NEXT();                            \
    }
// Push of the value, SAVE_TO_MEM (container and index already pushed).
#define H_SETMEM1(s)                                                              \
    OP(X_SETMEM_##s) : {                                                          \
        CHK_##s(w, i_) if (TUR_UNLIKELY(sp < 1 || (uint64_t)sp + 2 > S)) PLAIN(); \
        put_bits(st[sp - 1], LD_##s(w, i_));                                      \
        const uint32_t pos_ = (uint32_t)cell_int(st[sp]);                         \
        const int32_t num_ = st[sp + 1].i;                                        \
        int32_t* e_ = int32_element(vm, num_, pos_);                              \
        if (TUR_LIKELY(e_ != nullptr))                                            \
            *e_ = cell_int(st[sp - 1]);                                           \
        else                                                                      \
            mem_write(vm, num_, pos_, st[sp - 1]);                                \
        sp += 2;                                                                  \
        xp += 2;                                                                  \
        NEXT();                                                                   \
    }

// Push of a container (source s1), push of an index (s2), GET_MEM, after
// the checks (CHK2): the element's bits in eb_.
#define READ2(s1, s2)                      \
    const uint64_t cb_ = LD_##s1(w, i1_);  \
    put_bits(st[sp - 1], cb_);             \
    const uint64_t ib_ = LD_##s2(w1, i2_); \
    put_bits(st[sp - 2], ib_);             \
    uint64_t eb_;                          \
    ELEMENT_READ_TO(st[sp - 1], cb_, ib_, eb_)
// The cell d a store word sw writes: a local (checked here) or a global
// (checked when the form was made); written with var_put, as a global is
// (for a local the same single move).
#define STORE_DEST(sw, d)                                                    \
    tur_vm_cell* d;                                                          \
    if (is_op(sw, OPCODE_SAVE_TO_LOCAL)) {                                   \
        const uint64_t j_ = (uint64_t)((int64_t)fp + tur_insn_soperand(sw)); \
        if (TUR_UNLIKELY(j_ >= S)) PLAIN();                                  \
        d = &st[j_];                                                         \
    } else {                                                                 \
        d = &vars[tur_insn_uoperand(sw)];                                    \
    }
// Push, store.
#define H_MOVE(s)                                         \
    OP(X_MOVE_##s) : {                                    \
        CHK_##s(w, i_) if (TUR_UNLIKELY(sp < 1)) PLAIN(); \
        STORE_DEST(WORD(1), d_)                           \
        const uint64_t b_ = LD_##s(w, i_);                \
        put_bits(st[sp - 1], b_);                         \
        var_put(*d_, b_);                                 \
        xp += 2;                                          \
        NEXT();                                           \
    }
// The comparison in word cw of the cell second with the cell top (whose
// bits are tb), into second, giving r; then JMP_IF_FALSE at word pc + k.
#define CMP_BRANCH(cw, second, top, tb, k)                                   \
    {                                                                        \
        const uint64_t sb_ = cell_bits(second);                              \
        int32_t r_;                                                          \
        if (TUR_LIKELY(type_of_bits(sb_ | (tb)) == TUR_CELL_INT)) {          \
            r_ = cmp_int((cw)&TUR_OPCODE_MASK, (int32_t)sb_, (int32_t)(tb)); \
            put_bits(second, int_bits(r_));                                  \
        } else {                                                             \
            binop((cw)&TUR_OPCODE_MASK, second, top);                        \
            r_ = (second).i;                                                 \
        }                                                                    \
        sp += 1;                                                             \
        BRANCH(k, r_)                                                        \
    }
// Push of a container, push of an index, GET_MEM, comparison with the cell
// below, JMP_IF_FALSE.
#define H_GETMEM_CJ(s1, s2)                              \
    OP(X_GETMEM_CJ_##s1##s2) : {                         \
        CHK2(s1, s2)                                     \
        if (TUR_UNLIKELY((uint64_t)sp + 1 > S)) PLAIN(); \
        READ2(s1, s2)                                    \
        CMP_BRANCH(WORD(3), st[sp], st[sp - 1], eb_, 4)  \
    }
// The same with the index a local plus or minus a constant.
#define H_GETMEM_CJ_LK(s)                               \
    OP(X_GETMEM_CJ_##s##LK) : {                         \
        PUSH_INDEX_LK(s, 1)                             \
        uint64_t eb_;                                   \
        ELEMENT_READ_TO(st[sp - 1], cb_, xb_, eb_)      \
        CMP_BRANCH(WORD(5), st[sp], st[sp - 1], eb_, 6) \
    }
// Push of a container, push of an index, GET_MEM, store.
#define H_GETMEM_S(s1, s2)      \
    OP(X_GETMEM_S_##s1##s2) : { \
        CHK2(s1, s2)            \
        STORE_DEST(WORD(3), d_) \
        READ2(s1, s2)           \
        var_put(*d_, eb_);      \
        xp += 4;                \
        NEXT();                 \
    }
// Push of a container, push of an index, GET_MEM, SAVE_TO_MEM (the
// destination's container and index pushed before).
#define H_GETMEM_M(s1, s2)                                 \
    OP(X_GETMEM_M_##s1##s2) : {                            \
        CHK2(s1, s2)                                       \
        if (TUR_UNLIKELY((uint64_t)sp + 2 > S)) PLAIN();   \
        READ2(s1, s2)                                      \
        const uint32_t pos2_ = (uint32_t)cell_int(st[sp]); \
        const int32_t num2_ = st[sp + 1].i;                \
        int32_t* e2_ = int32_element(vm, num2_, pos2_);    \
        if (TUR_LIKELY(e2_ != nullptr))                    \
            *e2_ = cell_int(st[sp - 1]);                   \
        else                                               \
            mem_write(vm, num2_, pos2_, st[sp - 1]);       \
        sp += 2;                                           \
        xp += 4;                                           \
        NEXT();                                            \
    }

#if TUR_VM_COMPUTED_GOTO
    const tur_vm_xcode* xcode = xcode_get(vm, code, code_size, vars_num, labels);
#else
    const tur_vm_xcode* xcode = xcode_get(vm, code, code_size, vars_num, nullptr);
#endif
    if (!xcode) {
        tur_vm_logf(vm, "Turoscript VM Error. %u: no memory to run the code\n", pc0);
        t->running = 0;
        return;
    }
    // The position is a pointer into the decoded form; PC gives its number.
    rare.xc_ = xcode->ops;
    const tur_vm_xop* xp = xc + pc0;
    rare.mdelta_ = (const char*)xcode->magic - (const char*)xc;
    uint32_t jpc;  // a jump's target, before it is known to be inside the code
    uint32_t xop;

    // The switch makes the first dispatch (and every one without the table).
    for (;;) {
        w = xp->word;
        xop = xp->h;
#if !TUR_VM_COMPUTED_GOTO
    redispatch:
#endif
        switch (xop) {
            default:  // the unused codes 48 to 63
                OP(OPCODE_NOP) : xp++;
                NEXT();
                OP(OPCODE_HALT) : t->running = 0;
                xp++;
                goto out;
                OP(OPCODE_PUSH_INT) : NEED_WORD();
                NEED_PUSH(1);
                sp--;
                put_bits(st[sp], int_bits((int32_t)WORD(1)));
                xp += 2;
                NEXT();
                OP(OPCODE_PUSH_FLOAT) : NEED_WORD();
                NEED_PUSH(1);
                sp--;
                put_bits(st[sp], float_bits(WORD(1)));
                xp += 2;
                NEXT();
                OP(OPCODE_PUSH_INT_INLINE) : NEED_PUSH(1);
                sp--;
                set_int(st[sp], tur_insn_soperand(w));
                xp++;
                NEXT();
                OP(OPCODE_PUSH_VAR) : {
                    uint32_t v = tur_insn_uoperand(w);
                    if (TUR_UNLIKELY(v >= vars_num)) VM_FAULT("%u: variable %u does not exist\n", PC, v);
                    NEED_PUSH(1);
                    sp--;
                    put_bits(st[sp], var_bits(vars[v]));
                    xp++;
                    NEXT();
                }
                OP(OPCODE_SAVE_TO_VAR) : {
                    uint32_t v = tur_insn_uoperand(w);
                    if (TUR_UNLIKELY(v >= vars_num)) VM_FAULT("%u: variable %u does not exist\n", PC, v);
                    NEED_POP(1);
                    var_put(vars[v], cell_bits(st[sp]));
                    sp++;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_GO) : {
                    NEED_POP(1);
                    int32_t v = cell_int(st[sp]);
                    sp++;
                    if (code_address_ok(v, code_size)) JUMP_CHECKED((uint32_t)v & TUR_CODE_ADDR_MASK)
                    tur_vm_logf(vm, "Turoscript VM Error. %u: OPCODE_GO. Address %u is incorrect\n", PC,
                                (uint32_t)v);
                    xp++;
                    POLL();
                    NEXT();
                }
                OP(OPCODE_JMP)
                    : JUMP_TO(PC + (uint32_t)tur_insn_soperand(w)) OP(OPCODE_JMP_IF_FALSE) : NEED_POP(1);
                if (!cell_true(st[sp])) {
                    sp++;
                    JUMP_TO(PC + (uint32_t)tur_insn_soperand(w))
                }
                sp++;
                xp++;
                NEXT();
                OP(OPCODE_SAVE_TO_PROP) : {
                    NEED_WORD();
                    NEED_POP(2);
                    const char* name = prop_name(vm, WORD(1));
                    if (name) {
                        const tur_vm_cell pc_ = tur_var_load(vars[WORD(1)]);
                        int32_t bucket = pc_.type == TUR_CELL_INT ? pc_.i : -1;
                        tur_vm_set_prop(st[sp + 1].i, name, st[sp].type == TUR_CELL_FLOAT, st[sp].u, vm,
                                        bucket);
                    }
                    sp += 2;
                    xp += 2;
                    NEXT();
                }
                OP(OPCODE_GET_PROP) : {
                    NEED_WORD();
                    NEED_POP(1);
                    const char* name = prop_name(vm, WORD(1));
                    tur_symbol* s = name ? tur_vm_find_prop(st[sp].i, name, vm) : nullptr;
                    if (!s)
                        set_int(st[sp], 0);
                    else if (tur_prop_type(s) == TUR_SYM_FLOAT)
                        set_float(st[sp], std::bit_cast<float>(tur_prop_bits(s)));
                    else
                        set_int(st[sp], tur_prop_bits(s));
                    xp += 2;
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
                    xp++;
                    NEXT();
                }
                OP(OPCODE_SAVE_TO_MEM2D) : {
                    NEED_POP(4);
                    int32_t num = st[sp + 3].i;
                    tur_container* c = slot_container(vm, num);
                    if (c) {
                        uint32_t pos = (uint32_t)cell_int(st[sp + 2]) +
                                       (uint32_t)cell_int(st[sp + 1]) * (uint32_t)c->xsize;
                        mem_write(vm, num, pos, st[sp]);
                    }
                    sp += 4;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_GET_MEM) : {
                    NEED_POP(2);
                    ELEMENT_READ(st[sp + 1], cell_bits(st[sp + 1]), cell_bits(st[sp]))
                    sp++;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_GET_MEM2D) : {
                    NEED_POP(3);
                    int32_t num = st[sp + 2].i;
                    tur_container* c = slot_container(vm, num);
                    if (c) {
                        uint32_t pos =
                            (uint32_t)cell_int(st[sp + 1]) + (uint32_t)cell_int(st[sp]) * (uint32_t)c->xsize;
                        mem_read(vm, st[sp + 2], num, pos);
                    } else {
                        set_int(st[sp + 2], 0);
                    }
                    sp += 2;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_SAVE_TO_LOCAL) : {
                    // fp may be anything a hostile return left: add in 64 bits.
                    const uint64_t idx = (uint64_t)((int64_t)fp + tur_insn_soperand(w));
                    if (TUR_UNLIKELY(idx >= S))
                        VM_FAULT("%u: local %d is outside the stack\n", PC, tur_insn_soperand(w));
                    NEED_POP(1);
                    st[idx] = st[sp];
                    sp++;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_PUSH_LOCAL) : {
                    const uint64_t idx = (uint64_t)((int64_t)fp + tur_insn_soperand(w));
                    if (TUR_UNLIKELY(idx >= S))
                        VM_FAULT("%u: local %d is outside the stack\n", PC, tur_insn_soperand(w));
                    NEED_PUSH(1);
                    sp--;
                    st[sp] = st[idx];
                    xp++;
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
                BINOP(OPCODE_EQ, a == b)
                BINOP(OPCODE_NEQ, a != b)
                BINOP(OPCODE_LESS, a < b)
                BINOP(OPCODE_LEQ, a <= b)
                BINOP(OPCODE_GREATER, a > b)
                BINOP(OPCODE_GEQ, a >= b)
                BINOP(OPCODE_LSHIFT, (int32_t)((uint32_t)a << (b & 31)))
                BINOP(OPCODE_RSHIFT, a >> (b & 31))
                OP(OPCODE_NEG) : NEED_POP(1);
                if (st[sp].type == TUR_CELL_FLOAT)
                    set_float(st[sp], -st[sp].f);
                else
                    set_int(st[sp], (int32_t)(0u - st[sp].u));
                xp++;
                NEXT();
                OP(OPCODE_LOGICAL_NOT) : NEED_POP(1);
                if (st[sp].type == TUR_CELL_FLOAT)
                    set_float(st[sp], f2i(st[sp].f) == 0 ? 1.0f : 0.0f);
                else
                    set_int(st[sp], st[sp].i == 0);
                xp++;
                NEXT();
                OP(OPCODE_NOT) : NEED_POP(1);
                if (st[sp].type == TUR_CELL_FLOAT)
                    set_float(st[sp], (float)~f2i(st[sp].f));
                else
                    set_int(st[sp], ~st[sp].i);
                xp++;
                NEXT();
                OP(OPCODE_PUSH_ARG) : {
                    NEED_POP(1);
                    if (fp >= S) VM_FAULT("%u: bad frame\n", PC);
                    int32_t k = cell_int(st[sp]);
                    int32_t n = cell_int(st[fp]);
                    if (k >= 0 && k < n && (uint64_t)fp + 1 + (uint64_t)k < S)
                        st[sp] = st[fp + 1 + (uint32_t)k];
                    else
                        set_int(st[sp], 0);
                    xp++;
                    NEXT();
                }
                OP(OPCODE_CALL_BUILTIN) : OP(OPCODE_CALL_BUILTIN_VOID) : {
                    uint32_t num = tur_insn_builtin_num(w);
                    uint32_t count = tur_insn_builtin_count(w);
                    if (count == 0) {
                        NEED_PUSH(1);
                    } else {
                        NEED_POP(count);
                    }
                    tur_builtin_fn fn = num < TUR_BUILTINS ? tur_builtin_handlers[num] : nullptr;
                    if (fn) {
                        // Offline for the call (a call that blocks before it
                        // touches a container holds nothing back); online
                        // again, with a quiescent state announced, on return.
                        tur_qs_part* qp = t_tur_qs;
                        if (qp) tur_qs_offline(qp);
#if defined(TUR_QS_CHECK)
                        const int32_t was_in = tur_qs_enter_builtin(qp, (int32_t)num);
#endif
                        fn((int32_t)num, (int32_t)count, sp, t, vm);
#if defined(TUR_QS_CHECK)
                        tur_qs_leave_builtin(qp, was_in);
#endif
                        if (__builtin_expect(t_slog_deferred, 0)) {
                            // The console's copy of the call's log lines,
                            // with nothing held: the console may wait.
                            if (qp) tur_qs_offline(qp);
                            slog_flush_deferred();
                        }
                        if (qp) tur_qs_announce(qp);
                    } else {
                        call_missing_builtin(vm, PC, num);
                        set_int(st[sp + count - 1], 0);
                    }
                    sp += count;
                    if ((w & TUR_OPCODE_MASK) == OPCODE_CALL_BUILTIN) sp--;
                    xp++;
                    POLL();
                    NEXT();
                }
                OP(OPCODE_CALL) : {
                    uint32_t n = tur_insn_uoperand(w);
                    NEED_POP((uint64_t)n + 1);
                    int32_t v = cell_int(st[sp]);
                    if (TUR_UNLIKELY(!code_address_ok(v, code_size))) {
                        tur_vm_logf(vm,
                                    "Turoscript VM Error. %u: call function i(%d). Address %u is incorrect\n",
                                    PC, (int)n, (uint32_t)v);
                        sp += n;
                        set_int(st[sp], 0);
                        xp++;
                        NEXT();
                    }
                    NEED_PUSH(2);
                    set_int(st[sp - 1], (int32_t)fp);
                    set_int(st[sp - 2], (int32_t)(PC + 1));
                    set_int(st[sp], (int32_t)n);
                    fp = sp;
                    sp -= 2;
                    JUMP_CHECKED((uint32_t)v & TUR_CODE_ADDR_MASK)
                }
                OP(OPCODE_INC_SP) : {
                    int64_t nsp = (int64_t)sp + tur_insn_soperand(w);
                    if (nsp < 0) VM_FAULT("%u: stack overflow\n", PC);
                    if (nsp > S) VM_FAULT("%u: stack underflow\n", PC);
                    sp = (uint32_t)nsp;
                    xp++;
                    NEXT();
                }
                OP(OPCODE_RET_INT_INLINE) : OP(OPCODE_RET_INT) : OP(OPCODE_RET) : {
                    if (TUR_UNLIKELY(fp < 2 || fp >= S)) VM_FAULT("%u: return without a valid frame\n", PC);
                    int32_t n = cell_int(st[fp]);
                    if (TUR_UNLIKELY(n < 0 || (uint64_t)fp + (uint64_t)n >= S))
                        VM_FAULT("%u: return without a valid frame\n", PC);
                    const uint32_t op = w & TUR_OPCODE_MASK;
                    uint64_t result;
                    if (op == OPCODE_RET) {
                        NEED_POP(1);
                        result = cell_bits(st[sp]);
                    } else if (op == OPCODE_RET_INT) {
                        NEED_WORD();
                        result = int_bits((int32_t)WORD(1));
                    } else {
                        result = int_bits(tur_insn_soperand(w));
                    }
                    uint32_t ret = (uint32_t)cell_int(st[fp - 2]);
                    uint32_t caller_fp = (uint32_t)cell_int(st[fp - 1]);
                    sp = fp + (uint32_t)n;
                    put_bits(st[sp], result);
                    fp = caller_fp;
                    JUMP_TO(ret)
                }

                // Fused forms.
                H_CMPJ(EQ, ==)
                H_CMPJ(NEQ, !=)
                H_CMPJ(LESS, <)
                H_CMPJ(LEQ, <=)
                H_CMPJ(GREATER, >)
                H_CMPJ(GEQ, >=)
// clang-format off
#define TUR_CMP_EACH(M, ...)                                                   \
    M(__VA_ARGS__, EQ, ==) M(__VA_ARGS__, NEQ, !=) M(__VA_ARGS__, LESS, <)    \
    M(__VA_ARGS__, LEQ, <=) M(__VA_ARGS__, GREATER, >) M(__VA_ARGS__, GEQ, >=)
                // clang-format on
                TUR_CMP_EACH(H_CMPJ1, K)
                TUR_CMP_EACH(H_CMPJ1, V)
                TUR_CMP_EACH(H_CMPJ1, L)
                TUR_CMP_EACH(H_CMPJ2, V, K)
                TUR_CMP_EACH(H_CMPJ2, V, V)
                TUR_CMP_EACH(H_CMPJ2, V, L)
                TUR_CMP_EACH(H_CMPJ2, L, K)
                TUR_CMP_EACH(H_CMPJ2, L, V)
                TUR_CMP_EACH(H_CMPJ2, L, L)
                TUR_CMP_EACH(H_CMPJ2W, V, W)
                TUR_CMP_EACH(H_CMPJ2W, L, W)
// clang-format off
#define TUR_ARITH_EACH(M, s)                                                                                  \
    M(s, SUB, (int32_t)((uint32_t)a - (uint32_t)b)) M(s, ADD, (int32_t)((uint32_t)a + (uint32_t)b))           \
    M(s, MUL, (int32_t)((uint32_t)a * (uint32_t)b)) M(s, IDIV, int_binop(OPCODE_IDIV, a, b))                  \
    M(s, MOD, int_binop(OPCODE_MOD, a, b)) M(s, AND, a & b) M(s, OR, a | b) M(s, XOR, a ^ b)                  \
    M(s, LSHIFT, (int32_t)((uint32_t)a << (b & 31))) M(s, RSHIFT, a >> (b & 31))
                // clang-format on
                TUR_ARITH_EACH(H_OP1, K)
                TUR_ARITH_EACH(H_OP1, V)
                TUR_ARITH_EACH(H_OP1, L)
                H_INC(V, K, global_cell{vars[i_]})
                H_INC(V, V, global_cell{vars[i_]})
                H_INC(V, L, global_cell{vars[i_]})
                H_INC(L, K, st[i_])
                H_INC(L, V, st[i_])
                H_INC(L, L, st[i_])
                TUR_ARITH_EACH(H_OPRET, _)
                H_GETMEM_LK(V)
                H_GETMEM_LK(L)
                // % by a constant of 2 and more (b is the constant).
                H_OP1(K, MODK, mod_by(a, b, MAGIC(0)))
                H_OPKS(V, global_cell{vars[i_]}, MODK, mod_by(a, b, MAGIC(0)))
                H_OPKS(L, st[i_], MODK, mod_by(a, b, MAGIC(0)))
                H_BIN2(V, K, MODK, mod_by(a, b, MAGIC(0)))
                H_BIN2(L, K, MODK, mod_by(a, b, MAGIC(0)))
#define H_BINK_VK(u, name, int_expr) H_BINK(V, K, name, int_expr)
#define H_BINK_VV(u, name, int_expr) H_BINK(V, V, name, int_expr)
#define H_BINK_VL(u, name, int_expr) H_BINK(V, L, name, int_expr)
#define H_BINK_LK(u, name, int_expr) H_BINK(L, K, name, int_expr)
#define H_BINK_LV(u, name, int_expr) H_BINK(L, V, name, int_expr)
#define H_BINK_LL(u, name, int_expr) H_BINK(L, L, name, int_expr)
#define H_OPKS2_V(u, name, int_expr) H_OPKS2(V, global_cell{vars[i_]}, name, int_expr)
#define H_OPKS2_L(u, name, int_expr) H_OPKS2(L, st[i_], name, int_expr)
                TUR_ARITH_EACH(H_BINK_VK, _)
                TUR_ARITH_EACH(H_BINK_VV, _)
                TUR_ARITH_EACH(H_BINK_VL, _)
                TUR_ARITH_EACH(H_BINK_LK, _)
                TUR_ARITH_EACH(H_BINK_LV, _)
                TUR_ARITH_EACH(H_BINK_LL, _)
                H_BINK(V, K, MODK, mod_by(a, b, MAGIC(0)))
                H_BINK(L, K, MODK, mod_by(a, b, MAGIC(0)))
                TUR_ARITH_EACH(H_OPKS2_V, _)
                TUR_ARITH_EACH(H_OPKS2_L, _)
#define H_OPKS2M_V(u, name, int_expr) H_OPKS2M(V, global_cell{vars[i_]}, name, int_expr)
#define H_OPKS2M_L(u, name, int_expr) H_OPKS2M(L, st[i_], name, int_expr)
                TUR_ARITH_EACH(H_OPKS2M_V, _)
                TUR_ARITH_EACH(H_OPKS2M_L, _)
                H_SETMEM1(K)
                H_SETMEM1(V)
                H_SETMEM1(L)
                H_GETMEM1(K)
                H_GETMEM1(V)
                H_GETMEM1(L)
                H_GETMEM2(V, K)
                H_GETMEM2(V, V)
                H_GETMEM2(V, L)
                H_GETMEM2(L, K)
                H_GETMEM2(L, V)
                H_GETMEM2(L, L)
#define H_BIN2_VK(u, name, int_expr) H_BIN2(V, K, name, int_expr)
#define H_BIN2_VV(u, name, int_expr) H_BIN2(V, V, name, int_expr)
#define H_BIN2_VL(u, name, int_expr) H_BIN2(V, L, name, int_expr)
#define H_BIN2_LK(u, name, int_expr) H_BIN2(L, K, name, int_expr)
#define H_BIN2_LV(u, name, int_expr) H_BIN2(L, V, name, int_expr)
#define H_BIN2_LL(u, name, int_expr) H_BIN2(L, L, name, int_expr)
#define H_OPKS_V(u, name, int_expr) H_OPKS(V, global_cell{vars[i_]}, name, int_expr)
#define H_OPKS_L(u, name, int_expr) H_OPKS(L, st[i_], name, int_expr)
                TUR_ARITH_EACH(H_BIN2_VK, _)
                TUR_ARITH_EACH(H_BIN2_VV, _)
                TUR_ARITH_EACH(H_BIN2_VL, _)
                TUR_ARITH_EACH(H_BIN2_LK, _)
                TUR_ARITH_EACH(H_BIN2_LV, _)
                TUR_ARITH_EACH(H_BIN2_LL, _)
                TUR_ARITH_EACH(H_OPKS_V, _)
                TUR_ARITH_EACH(H_OPKS_L, _)
                // JMP to a loop's push, push, comparison, JMP_IF_FALSE.
#define H_JMP_CMPJ2(s1, s2, name, sym)    \
    OP(X_JMP_CMPJ_##s1##s2##_##name) : {  \
        JUMP_IN_BY(tur_insn_soperand(w))  \
        w = WORD(0);                      \
        GOTO_X(X_CMPJ_##s1##s2##_##name); \
    }
                TUR_CMP_EACH(H_JMP_CMPJ2, V, K)
                TUR_CMP_EACH(H_JMP_CMPJ2, V, V)
                TUR_CMP_EACH(H_JMP_CMPJ2, V, L)
                TUR_CMP_EACH(H_JMP_CMPJ2, L, K)
                TUR_CMP_EACH(H_JMP_CMPJ2, L, V)
                TUR_CMP_EACH(H_JMP_CMPJ2, L, L)
                TUR_CMP_EACH(H_JMP_CMPJ2, V, W)
                TUR_CMP_EACH(H_JMP_CMPJ2, L, W)
                H_PUSH2(K, K)
                H_PUSH2(K, V)
                H_PUSH2(K, L)
                H_PUSH2(V, K)
                H_PUSH2(V, V)
                H_PUSH2(V, L)
                H_PUSH2(L, K)
                H_PUSH2(L, V)
                H_PUSH2(L, L)
                OP(X_CALL_V) : {
                    // PUSH_VAR of a function, CALL: the pushed cell becomes the frame's count.
                    const uint32_t v = tur_insn_uoperand(w);
                    const uint32_t n = tur_insn_uoperand(WORD(1));
                    if (TUR_UNLIKELY(sp < 3 || (uint64_t)sp + n > S)) PLAIN();
                    const uint64_t fb = var_bits(vars[v]);
                    if (TUR_UNLIKELY(type_of_bits(fb) != TUR_CELL_INT ||
                                     !code_address_ok((int32_t)fb, code_size)))
                        PLAIN();
                    const uint32_t nfp = sp - 1;
                    set_int(st[nfp], (int32_t)n);
                    set_int(st[nfp - 1], (int32_t)fp);
                    set_int(st[nfp - 2], (int32_t)(PC + 2));
                    fp = nfp;
                    sp = nfp - 2;
                    JUMP_CHECKED((uint32_t)fb & TUR_CODE_ADDR_MASK)
                }
                OP(X_RET_L) : {
                    // PUSH_LOCAL, RET.
                    CHK_L(w, i_)
                    if (TUR_UNLIKELY(sp < 1)) PLAIN();
                    const uint64_t result = LD_L(w, i_);
                    put_bits(st[sp - 1], result);
                    if (TUR_UNLIKELY(fp < 2 || fp >= S)) PLAIN();
                    const int32_t n = cell_int(st[fp]);
                    if (TUR_UNLIKELY(n < 0 || (uint64_t)fp + (uint64_t)n >= S)) PLAIN();
                    const uint32_t ret = (uint32_t)cell_int(st[fp - 2]);
                    const uint32_t caller_fp = (uint32_t)cell_int(st[fp - 1]);
                    sp = fp + (uint32_t)n;
                    put_bits(st[sp], result);
                    fp = caller_fp;
                    JUMP_TO(ret)
                }
                H_MOVE(K)
                H_MOVE(V)
                H_MOVE(L)
                H_GETMEM_CJ(V, V)
                H_GETMEM_CJ(V, L)
                H_GETMEM_CJ(L, V)
                H_GETMEM_CJ(L, L)
                H_GETMEM_CJ_LK(V)
                H_GETMEM_CJ_LK(L)
                H_GETMEM_S(V, V)
                H_GETMEM_S(V, L)
                H_GETMEM_S(L, V)
                H_GETMEM_S(L, L)
                H_GETMEM_M(V, V)
                H_GETMEM_M(V, L)
                H_GETMEM_M(L, V)
                H_GETMEM_M(L, L)
                // Element forms and index arithmetic (fuse_elem). Their locals must
                // lie at or above the top of the stack, where compiled code keeps
                // them (below it, a local could be a cell the words write before
                // they read it: such code runs word by word), so everything is
                // checked and read first, then the cells are left as the words leave
                // them, then the element is written or the branch taken.
#define ROOM(k) \
    if (TUR_UNLIKELY(sp - (k) > S - (k))) PLAIN();
#define CHK_A(word, n)                                                    \
    const uint64_t n = (uint64_t)((int64_t)fp + tur_insn_soperand(word)); \
    if (TUR_UNLIKELY(n - sp >= (uint64_t)(S - sp))) PLAIN();
#define LD_A(word, n) cell_bits(st[n])
                // Push of a container, of an index, GET_MEM, push of the same
                // container, of a second index (kw = 2: plus or minus a constant),
                // GET_MEM, comparison, JMP_IF_FALSE: one lookup.
#define H_ECMP(name, c, i, kw)                                                                               \
    OP(name) : {                                                                                             \
        ROOM(3 + (kw) / 2)                                                                                   \
        CHK_##c(w, ic_) uint64_t size_ = 0;                                                                  \
        const int32_t* d_ = int32_data(vm, (int32_t)LD_##c(w, ic_), &size_);                                 \
        const uint32_t w1_ = WORD(1);                                                                        \
        CHK_##i(w1_, ii_) const uint32_t p1_ = (uint32_t)bits_int(LD_##i(w1_, ii_));                         \
        const uint32_t w4_ = WORD(4);                                                                        \
        CHK_##i(w4_, ij_) uint64_t xb_ = LD_##i(w4_, ij_);                                                   \
        if (kw) {                                                                                            \
            if (TUR_UNLIKELY(type_of_bits(xb_) != TUR_CELL_INT)) PLAIN();                                    \
            const uint32_t k_ = (uint32_t)tur_insn_soperand(WORD(5));                                        \
            xb_ = int_bits((int32_t)(is_op(WORD(6), OPCODE_SUB) ? (uint32_t)xb_ - k_ : (uint32_t)xb_ + k_)); \
        }                                                                                                    \
        const uint32_t p2_ = (uint32_t)bits_int(xb_);                                                        \
        if (TUR_UNLIKELY(!d_ || p1_ >= size_ || p2_ >= size_)) PLAIN();                                      \
        const int32_t e2_ = d_[p2_];                                                                         \
        const int32_t r_ = cmp_int(WORD(6 + (kw)) & TUR_OPCODE_MASK, d_[p1_], e2_);                          \
        put_bits(st[sp - 1], int_bits(r_));                                                                  \
        put_bits(st[sp - 2], int_bits(e2_));                                                                 \
        put_bits(st[sp - 3], xb_);                                                                           \
        if (kw) put_bits(st[sp - 4], int_bits(tur_insn_soperand(WORD(5))));                                  \
        BRANCH(7 + (kw), r_)                                                                                 \
    }
                H_ECMP(X_ECMP_LLL, A, A, 0)
                H_ECMP(X_ECMP_VLL, V, A, 0)
                H_ECMP(X_ECMP_VVV, V, V, 0)
                H_ECMP(X_ECMPK_LLL, A, A, 2)
                H_ECMP(X_ECMPK_VLL, V, A, 2)
                H_ECMP(X_ECMPK_VVV, V, V, 2)
                // Push of a container, of an index, of a value, SAVE_TO_MEM.
#define H_ESET(name, c, i, x)                                                   \
    OP(name) : {                                                                \
        ROOM(3)                                                                 \
        CHK_##c(w, ic_) const uint64_t cb_ = LD_##c(w, ic_);                    \
        const uint32_t w1_ = WORD(1);                                           \
        CHK_##i(w1_, ii_) const uint64_t ib_ = LD_##i(w1_, ii_);                \
        int32_t* e_ = int32_element(vm, (int32_t)cb_, (uint32_t)bits_int(ib_)); \
        const uint32_t w2_ = WORD(2);                                           \
        CHK_##x(w2_, ix_) if (TUR_UNLIKELY(!e_)) PLAIN();                       \
        const uint64_t vb_ = LD_##x(w2_, ix_);                                  \
        put_bits(st[sp - 1], cb_);                                              \
        put_bits(st[sp - 2], ib_);                                              \
        put_bits(st[sp - 3], vb_);                                              \
        *e_ = bits_int(vb_);                                                    \
        xp += 4;                                                                \
        NEXT();                                                                 \
    }
                H_ESET(X_ESET_LLK, A, A, K)
                H_ESET(X_ESET_LLV, A, A, V)
                H_ESET(X_ESET_LLL, A, A, A)
                H_ESET(X_ESET_VLK, V, A, K)
                H_ESET(X_ESET_VLV, V, A, V)
                H_ESET(X_ESET_VLL, V, A, A)
                H_ESET(X_ESET_VVK, V, V, K)
                H_ESET(X_ESET_VVV, V, V, V)
                H_ESET(X_ESET_VVL, V, V, A)
                // Push of a container, of an index, of a second container, of a
                // second index, GET_MEM, SAVE_TO_MEM: one lookup when both
                // containers are one.
#define H_ECOPY(name, c, i)                                                           \
    OP(name) : {                                                                      \
        ROOM(4)                                                                       \
        const uint32_t w2_ = WORD(2), w3_ = WORD(3);                                  \
        CHK_##c(w2_, ic2_) const uint64_t c2b_ = LD_##c(w2_, ic2_);                   \
        CHK_##i(w3_, ij_) const uint64_t jb_ = LD_##i(w3_, ij_);                      \
        uint64_t size_ = 0;                                                           \
        const int32_t* s_ = int32_data(vm, (int32_t)c2b_, &size_);                    \
        const uint32_t pos2_ = (uint32_t)bits_int(jb_);                               \
        if (TUR_UNLIKELY(!s_ || pos2_ >= size_)) PLAIN();                             \
        const int32_t e_ = s_[pos2_];                                                 \
        const uint32_t w1_ = WORD(1);                                                 \
        CHK_##c(w, ic_) const uint64_t cb_ = LD_##c(w, ic_);                          \
        CHK_##i(w1_, ii_) const uint64_t ib_ = LD_##i(w1_, ii_);                      \
        int32_t* d_ = (int32_t*)s_;                                                   \
        if ((int32_t)cb_ != (int32_t)c2b_) d_ = int32_data(vm, (int32_t)cb_, &size_); \
        const uint32_t pos_ = (uint32_t)bits_int(ib_);                                \
        if (TUR_UNLIKELY(!d_ || pos_ >= size_)) PLAIN();                              \
        put_bits(st[sp - 1], cb_);                                                    \
        put_bits(st[sp - 2], ib_);                                                    \
        put_bits(st[sp - 3], int_bits(e_));                                           \
        put_bits(st[sp - 4], jb_);                                                    \
        d_[pos_] = e_;                                                                \
        xp += 6;                                                                      \
        NEXT();                                                                       \
    }
                H_ECOPY(X_ECOPY_LLLL, A, A)
                H_ECOPY(X_ECOPY_VLVL, V, A)
                H_ECOPY(X_ECOPY_VVVV, V, V)
                // Push of a variable, of a constant, ADD/SUB/MUL, (kw = 2: push of
                // a constant, ADD/SUB/MUL,) push of a variable, comparison,
                // JMP_IF_FALSE.
#define H_BIN_CMPJ(name, a, d, kw)                                                               \
    OP(name) : {                                                                                 \
        ROOM(2)                                                                                  \
        const uint32_t wd_ = WORD(3 + (kw));                                                     \
        CHK_##a(w, ia_) CHK_##d(wd_, id_) const uint64_t ab = LD_##a(w, ia_);                    \
        const uint64_t db = LD_##d(wd_, id_);                                                    \
        if (TUR_UNLIKELY(type_of_bits(ab | db) != TUR_CELL_INT)) PLAIN();                        \
        int32_t x_ = asm_op(WORD(2) & TUR_OPCODE_MASK, (int32_t)ab, tur_insn_soperand(WORD(1))); \
        if (kw) x_ = asm_op(WORD(4) & TUR_OPCODE_MASK, x_, tur_insn_soperand(WORD(3)));          \
        const int32_t r_ = cmp_int(WORD(4 + (kw)) & TUR_OPCODE_MASK, x_, (int32_t)db);           \
        put_bits(st[sp - 1], int_bits(r_));                                                      \
        put_bits(st[sp - 2], db);                                                                \
        BRANCH(5 + (kw), r_)                                                                     \
    }
                H_BIN_CMPJ(X_BIN_CMPJ_VV, V, V, 0)
                H_BIN_CMPJ(X_BIN_CMPJ_VL, V, A, 0)
                H_BIN_CMPJ(X_BIN_CMPJ_LV, A, V, 0)
                H_BIN_CMPJ(X_BIN_CMPJ_LL, A, A, 0)
                H_BIN_CMPJ(X_BINK_CMPJ_VV, V, V, 2)
                H_BIN_CMPJ(X_BINK_CMPJ_VL, V, A, 2)
                H_BIN_CMPJ(X_BINK_CMPJ_LV, A, V, 2)
                H_BIN_CMPJ(X_BINK_CMPJ_LL, A, A, 2)
                // Push of a variable, of a constant, ADD/SUB/MUL, push of a
                // constant, ADD/SUB/MUL, store.
#define H_BINKS(name, a)                                                                               \
    OP(name) : {                                                                                       \
        ROOM(2)                                                                                        \
        CHK_##a(w, ia_) const uint64_t ab = LD_##a(w, ia_);                                            \
        if (TUR_UNLIKELY(type_of_bits(ab) != TUR_CELL_INT)) PLAIN();                                   \
        STORE_DEST(WORD(5), d_)                                                                        \
        const int32_t k_ = tur_insn_soperand(WORD(3));                                                 \
        const int32_t x_ = asm_op(WORD(2) & TUR_OPCODE_MASK, (int32_t)ab, tur_insn_soperand(WORD(1))); \
        const uint64_t yb_ = int_bits(asm_op(WORD(4) & TUR_OPCODE_MASK, x_, k_));                      \
        put_bits(st[sp - 1], yb_);                                                                     \
        put_bits(st[sp - 2], int_bits(k_));                                                            \
        var_put(*d_, yb_);                                                                             \
        xp += 6;                                                                                       \
        NEXT();                                                                                        \
    }
                H_BINKS(X_BINKS_V, V)
                H_BINKS(X_BINKS_L, A)
                OP(X_JMP_JMP)
                    :  // The first target (a JMP) was checked when the form was made.
                      JUMP_IN_BY(tur_insn_soperand(w)) JUMP_TO(PC + (uint32_t)tur_insn_soperand(WORD(0)))
                          OP(X_BAD_PC)
                    : goto bad_pc;
        }
    }
bad_pc:
    VM_FAULT("%u: jump outside the code (size %u)\n", PC, code_size);
bad_jump:
    tur_vm_logf(vm, "Turoscript VM Error. %u: jump outside the code (size %u)\n", jpc, code_size);
    t->running = 0;
    goto out_jpc;
out:
    jpc = PC;
out_jpc:
#undef VM_FAULT
#undef NEED_POP
#undef NEED_PUSH
#undef NEED_WORD
#undef POLL
#undef OP
#undef NEXT
#undef WORD
#undef PC
#undef MAGIC
#undef JUMP_TO
#undef JUMP_CHECKED
#undef JUMP_IN_BY
#undef PLAIN
#undef BINOP
#undef BINOP_GENERIC
#undef COMPARE_CELLS
#undef BRANCH
#undef H_CMPJ
#undef H_CMPJ1
#undef H_CMPJ2
#undef H_OP1
#undef ELEMENT_READ
#undef H_GETMEM1
#undef H_GETMEM2
#undef H_PUSH2
#undef H_INC
#undef H_SETMEM1
#undef STORE_DEST
#undef H_MOVE
#undef CMP_BRANCH
#undef H_GETMEM_CJ
#undef H_GETMEM_CJ_LK
#undef H_GETMEM_S
#undef H_GETMEM_M
#undef ELEMENT_READ_TO
#undef READ2
#undef PUSH_INDEX_LK
#undef H_OPRET
#undef H_GETMEM_LK
#undef H_JMP_CMPJ2
#undef H_BIN2
#undef H_BIN2_VK
#undef H_BIN2_VV
#undef H_BIN2_VL
#undef H_BIN2_LK
#undef H_BIN2_LV
#undef H_BIN2_LL
#undef H_OPKS
#undef H_OPKS_V
#undef H_OPKS_L
#undef H_BINK
#undef H_BINK_AT
#undef H_OPKS2_AT
#undef H_OPKS2M
#undef H_OPKS2M_V
#undef H_OPKS2M_L
#undef H_BINK_VK
#undef H_BINK_VV
#undef H_BINK_VL
#undef H_BINK_LK
#undef H_BINK_LV
#undef H_BINK_LL
#undef H_OPKS2
#undef H_OPKS2_V
#undef H_OPKS2_L
#undef GOTO_X
#undef WORD
#undef TUR_CMP_EACH
#undef TUR_ARITH_EACH
#undef CHK_K
#undef CHK_V
#undef CHK_L
#undef LD_K
#undef LD_V
#undef LD_L
#undef CHK_W
#undef LD_W
#undef H_CMPJ2W
#undef H_CMPJ2_AT
#undef ROOM
#undef CHK_A
#undef LD_A
#undef H_ECMP
#undef H_ESET
#undef H_ECOPY
#undef H_BIN_CMPJ
#undef H_BINKS
#undef st
#undef vm
#undef code_size
#undef vars_num
#undef xc
#undef mdelta
    t->pc = jpc;
    t->sp = sp;
    t->fp = fp;
}
#pragma GCC diagnostic pop
// Sets up a fresh stack for modes 1 and 2; -1 (thread stopped) for a bad
// argument count.
static int set_up_stack(tur_vm_thread* t, const tur_vm_start* start, int mode, tur_vm* vm) {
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

static int32_t run_on_slot(tur_vm_thread* t, int32_t n, const tur_vm_start* start, int mode, tur_vm* vm) {
    if (set_up_stack(t, start, mode, vm) == 0) {
        tur_qs_slot online(vm, t->number);
        tur_vm_execute(t, vm);
        tur_vm_thread_done(t, vm);
    }
    return n;
}

int32_t tur_vm_run(int32_t number, int new_os_thread, const tur_vm_start* start, int mode, tur_vm* vm) {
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
        return tur_vm_start_os_thread(t, vm) == 0 ? n : -1;
    }
    return run_on_slot(t, n, start, mode, vm);
}
