// Code generation: one recursive walk over the folded tree appends the
// instruction words to the VM's code; forward jumps are reserved as one word
// and patched once their target is known. Labels and named functions get
// their addresses written into their variables at compile time.
#include <cstring>

#include "base/slog.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"

#define INLINE_MAX 33554431  // 2^25 - 1; -2^25 is not written inline

static inline bool fits_inline(int64_t v) {
    return v >= -INLINE_MAX && v <= INLINE_MAX;
}

static inline void emit(tur_comp* comp, uint32_t opcode, int32_t operand) {
    tur_vm_emit_code(tur_insn_make(opcode, operand), comp->vm);
}

// A value in the inline range takes one word, any other takes two: 33554431 is packed into the
// instruction, while 33554432 follows its opcode as a raw word.
void tur_comp_emit_int(tur_comp* comp, int32_t v) {
    if (fits_inline(v)) {
        emit(comp, OPCODE_PUSH_INT_INLINE, v);
    } else {
        emit(comp, OPCODE_PUSH_INT, 0);
        tur_vm_emit_code((uint32_t)v, comp->vm);
    }
}

// The distance counts from the jump's own first word, not from the instruction after it: a jump at
// word 10 to target 25 stores 15. NOPs fill the rest of jump_width, so the jump covers exactly
// what reserve() set aside and the code behind it stays intact.
void tur_comp_emit_jump(tur_comp* comp, uint64_t target, int conditional) {
    tur_vm* vm = comp->vm;
    uint32_t a = vm->code_pos;
    int64_t d = (int64_t)target - (int64_t)a;
    if (fits_inline(d))
        emit(comp, conditional ? OPCODE_JMP_IF_FALSE : OPCODE_JMP, (int32_t)d);
    else
        slog_printf("\n!!!!\nJMP is too far! %d\n!!!!\n", (int)d);
    while ((int64_t)vm->code_pos - a < comp->jump_width) emit(comp, OPCODE_NOP, 0);
}

static void reserve(tur_comp* comp) {
    for (int32_t i = 0; i < comp->jump_width; i++) emit(comp, OPCODE_NOP, 0);
}

// Stores a code address into a global variable's cell as an int.
static void set_code_var(tur_comp* comp, int32_t var, uint64_t address) {
    tur_vm* vm = comp->vm;
    // An index outside the variable table is ignored without an error.
    if (var < 0 || (uint64_t)var >= vm->vars_num || !vm->vars) return;
    vm->vars[var].i = tur_code_value((uint32_t)address);
    vm->vars[var].type = TUR_CELL_INT;
}

static bool is_pair(const tur_ast_node* index) {
    return index && index->kind == TUR_NODE_LIST && index->count == 2;
}

// The first child of a call node is its argument list; a call without one counts as zero
// arguments.
static uint32_t arg_count(const tur_ast_node* n) {
    const tur_ast_node* args = n->count > 0 ? n->children[0] : nullptr;
    return args ? args->count : 0;
}

// Children are generated before their parent, so operands are computed before the instruction that
// uses them. The start and end written into each node serve as jump targets, and 0 there means
// "not generated yet". That works because compile() puts a HALT at word 0, so no node begins
// there.
void tur_comp_gen(tur_comp* comp, tur_ast_node* node) {
    if (!comp || !node) return;
    tur_vm* vm = comp->vm;
    uint64_t start = vm->code_pos;
    node->start = start;
    bool jump_block =
        node->kind == TUR_NODE_BLOCK && (node->flags & (TUR_NODE_FLAG_SKIP | TUR_NODE_FLAG_IF_FALSE));
    // The length of the body is unknown here, so room for the jump over it is held in front and
    // filled in once the children are done.
    if (jump_block) reserve(comp);
    for (uint32_t i = 0; i < node->count; i++) tur_comp_gen(comp, node->children[i]);

    int32_t kind = node->kind;
    // The opcode is the node kind minus 3, so the kinds from TUR_NODE_BINARY to TUR_NODE_NOT and
    // their opcodes must keep the same order. Inserting a value in one enum alone shifts the
    // operators behind it.
    if (kind >= TUR_NODE_BINARY && kind <= TUR_NODE_NOT) {
        emit(comp, (uint32_t)(kind - 3), 0);
        node->end = vm->code_pos;
        return;
    }
    switch (kind) {
        case TUR_NODE_BLOCK:
            if (jump_block) {
                // The write position goes back to the reserved words for the jump, then returns to
                // the end. For a block from 10 to 20 with jump_width 1 the target is 20, or 21
                // with TUR_NODE_FLAG_FURTHER, which also steps over a jump placed right behind the
                // block.
                uint64_t end = vm->code_pos;
                uint64_t target = end + ((node->flags & TUR_NODE_FLAG_FURTHER) ? comp->jump_width : 0);
                vm->code_pos = (uint32_t)start;
                tur_comp_emit_jump(comp, target, (node->flags & TUR_NODE_FLAG_IF_FALSE) != 0);
                vm->code_pos = (uint32_t)end;
            }
            // The block's own jump skips the body and lands on this push. The value pushed is the
            // address just past that jump: 11 for a block that starts at 10 with jump_width 1.
            if (node->flags & TUR_NODE_FLAG_FN_VALUE)
                tur_comp_emit_int(comp, tur_code_value((uint32_t)(start + comp->jump_width)));
            break;
        case TUR_NODE_INT:
            tur_comp_emit_int(comp, node->value.i);
            break;
        case TUR_NODE_FLOAT:
            emit(comp, OPCODE_PUSH_FLOAT, 0);
            tur_vm_emit_float(vm, node->value.f);
            break;
        case TUR_NODE_GET_VAR:
            emit(comp, OPCODE_PUSH_VAR, node->value.i);
            break;
        case TUR_NODE_HALT:
            emit(comp, OPCODE_HALT, 0);
            break;
        case TUR_NODE_LABEL:
            // A label emits no code; its variable gets the address of the next instruction, so a
            // jump written earlier in the source can use it too.
            set_code_var(comp, node->value.i, vm->code_pos);
            break;
        case TUR_NODE_FN_ADDR: {
            tur_ast_node* list = node->count > 0 ? node->children[0] : nullptr;
            tur_ast_node* body = list ? list->value.node : nullptr;
            // Adding jump_width steps over the jump in front of the body, so a call enters at its
            // first instruction.
            if (body) set_code_var(comp, node->value.i, body->start + (uint64_t)comp->jump_width);
            break;
        }
        case TUR_NODE_GO:
            emit(comp, OPCODE_GO, 0);
            break;
        case TUR_NODE_JUMP_START:
        case TUR_NODE_JUMP_END: {
            tur_ast_node* t = node->value.node;
            // A jump back to the start of an enclosing node has its target already. A jump to the
            // end of a node still being generated reads 0, so it is queued and its words are
            // reserved for tur_comp_fix_jumps().
            uint64_t target = t ? (kind == TUR_NODE_JUMP_START ? t->start : t->end) : 0;
            if (target != 0)
                tur_comp_emit_jump(comp, target, (node->flags & TUR_NODE_FLAG_COND) != 0);
            else if (tur_comp_push_jump(comp, node) == 0)
                reserve(comp);
            break;
        }
        case TUR_NODE_SET_VAR:
            emit(comp, OPCODE_SAVE_TO_VAR, node->value.i);
            break;
        case TUR_NODE_SET_PROP:
            emit(comp, OPCODE_SAVE_TO_PROP, 0);
            tur_vm_emit_code((uint32_t)node->value.i, vm);
            break;
        case TUR_NODE_GET_PROP:
            emit(comp, OPCODE_GET_PROP, 0);
            tur_vm_emit_code((uint32_t)node->value.i, vm);
            break;
        case TUR_NODE_SET_ELEM:
            emit(comp,
                 is_pair(node->count > 1 ? node->children[1] : nullptr) ? OPCODE_SAVE_TO_MEM2D
                                                                        : OPCODE_SAVE_TO_MEM,
                 0);
            break;
        case TUR_NODE_GET_ELEM:
            emit(comp,
                 is_pair(node->count > 1 ? node->children[1] : nullptr) ? OPCODE_GET_MEM2D : OPCODE_GET_MEM,
                 0);
            break;
        case TUR_NODE_SET_LOCAL:
            emit(comp, OPCODE_SAVE_TO_LOCAL, node->value.i);
            break;
        case TUR_NODE_GET_LOCAL:
            emit(comp, OPCODE_PUSH_LOCAL, node->value.i);
            break;
        case TUR_NODE_ARG:
            emit(comp, OPCODE_PUSH_ARG, 0);
            break;
        case TUR_NODE_BUILTIN:
        case TUR_NODE_BUILTIN_VOID:
            tur_vm_emit_code(tur_insn_make_builtin(
                                 kind == TUR_NODE_BUILTIN ? OPCODE_CALL_BUILTIN : OPCODE_CALL_BUILTIN_VOID,
                                 (uint32_t)node->value.i, arg_count(node)),
                             vm);
            break;
        case TUR_NODE_CALL:
        case TUR_NODE_CALL_VOID:
            emit(comp, OPCODE_CALL, (int32_t)arg_count(node));
            // The result of the call is not used, so the stack pointer moves up one cell to drop
            // it. Locals use the same opcode with a negative operand to make room.
            if (kind == TUR_NODE_CALL_VOID) emit(comp, OPCODE_INC_SP, 1);
            break;
        case TUR_NODE_RET_INT:
            if (fits_inline(node->value.i)) {
                emit(comp, OPCODE_RET_INT_INLINE, node->value.i);
            } else {
                emit(comp, OPCODE_RET_INT, 0);
                tur_vm_emit_code((uint32_t)node->value.i, vm);
            }
            break;
        case TUR_NODE_RET:
            emit(comp, OPCODE_RET, 0);
            break;
        case TUR_NODE_ALLOC_LOCALS:
            emit(comp, OPCODE_INC_SP, node->value.i);
            break;
        default:
            break;  // lists, if, if-else, loops, argument lists: their children only
    }
    node->end = vm->code_pos;
}

// Must run after the whole tree is generated, when the end of each target node is known. Every
// queued jump is written over the words reserved at its own start, and code_pos is put back so
// that later code is still appended at the end.
void tur_comp_fix_jumps(tur_comp* comp) {
    if (!comp) return;
    tur_vm* vm = comp->vm;
    for (uint32_t i = 0; i < comp->jumps_num; i++) {
        tur_ast_node* j = comp->jumps[i];
        tur_ast_node* t = j->value.node;
        uint64_t target = t ? (j->kind == TUR_NODE_JUMP_START ? t->start : t->end) : 0;
        uint32_t saved = vm->code_pos;
        vm->code_pos = (uint32_t)j->start;
        tur_comp_emit_jump(comp, target, (j->flags & TUR_NODE_FLAG_COND) != 0);
        vm->code_pos = saved;
    }
    comp->jumps_num = 0;
}
