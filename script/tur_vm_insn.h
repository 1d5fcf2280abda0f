// Instruction words of the Turoscript VM: opcodes, operand fields and code
// address tags. Shared by the code generator, the interpreter and the
// compiled-code file.
#pragma once
#include <cstdint>

typedef uint32_t tur_vm_insn;

enum {
    OPCODE_NOP = 0,
    OPCODE_HALT,
    OPCODE_PUSH_INT,
    OPCODE_PUSH_INT_INLINE,
    OPCODE_PUSH_FLOAT,
    OPCODE_PUSH_VAR,
    OPCODE_GO,
    OPCODE_JMP,
    OPCODE_JMP_IF_FALSE,
    OPCODE_SAVE_TO_VAR,
    OPCODE_SAVE_TO_PROP,
    OPCODE_GET_PROP,
    OPCODE_SAVE_TO_MEM,
    OPCODE_SAVE_TO_MEM2D,
    OPCODE_GET_MEM,
    OPCODE_GET_MEM2D,
    OPCODE_SAVE_TO_LOCAL,
    OPCODE_PUSH_LOCAL,
    OPCODE_SUB,
    OPCODE_ADD,
    OPCODE_MUL,
    OPCODE_IDIV,
    OPCODE_DIV,
    OPCODE_MOD,
    OPCODE_AND,
    OPCODE_OR,
    OPCODE_XOR,
    OPCODE_ANDAND,
    OPCODE_OROR,
    OPCODE_EQ,
    OPCODE_NEQ,
    OPCODE_LESS,
    OPCODE_LEQ,
    OPCODE_GREATER,
    OPCODE_GEQ,
    OPCODE_LSHIFT,
    OPCODE_RSHIFT,
    OPCODE_NEG,
    OPCODE_LOGICAL_NOT,
    OPCODE_NOT,
    OPCODE_PUSH_ARG,
    OPCODE_CALL_BUILTIN,
    OPCODE_CALL_BUILTIN_VOID,
    OPCODE_CALL,
    OPCODE_INC_SP,
    OPCODE_RET_INT_INLINE,
    OPCODE_RET_INT,
    OPCODE_RET,
    OPCODE_COUNT
};

#define TUR_OPCODE_BITS 6
#define TUR_OPCODE_MASK 63u

// Operand limits of the 26-bit field.
#define TUR_OPERAND_MIN (-(1 << 25))
#define TUR_OPERAND_MAX ((1 << 25) - 1)
#define TUR_UOPERAND_MAX ((1u << 26) - 1)

// Built-in calls: bits 6-14 the number, bits 15-31 the parameter count.
#define TUR_BUILTIN_NUM_BITS 9
#define TUR_BUILTIN_COUNT_MAX 131071

// Code values carry 0xA in their top four bits.
#define TUR_CODE_TAG 0xA0000000u
#define TUR_CODE_TAG_MASK 0xF0000000u
#define TUR_CODE_ADDR_MASK 0x0FFFFFFFu

static inline uint32_t tur_insn_opcode(tur_vm_insn w) {
    return w & TUR_OPCODE_MASK;
}
static inline int32_t tur_insn_soperand(tur_vm_insn w) {
    return (int32_t)w >> TUR_OPCODE_BITS;
}
static inline uint32_t tur_insn_uoperand(tur_vm_insn w) {
    return w >> TUR_OPCODE_BITS;
}
static inline uint32_t tur_insn_builtin_num(tur_vm_insn w) {
    return (w >> 6) & 511u;
}
static inline uint32_t tur_insn_builtin_count(tur_vm_insn w) {
    return w >> 15;
}

static inline tur_vm_insn tur_insn_make(uint32_t opcode, int32_t operand) {
    return (opcode & TUR_OPCODE_MASK) | ((uint32_t)operand << TUR_OPCODE_BITS);
}
static inline tur_vm_insn tur_insn_make_builtin(uint32_t opcode, uint32_t number, uint32_t count) {
    return (opcode & TUR_OPCODE_MASK) | ((number & 511u) << 6) | (count << 15);
}
static inline int32_t tur_code_value(uint32_t address) {
    return (int32_t)(TUR_CODE_TAG | (address & TUR_CODE_ADDR_MASK));
}
