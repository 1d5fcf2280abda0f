// Syntax tree of the Turoscript compiler: node record, node kinds, the
// parser's production actions and the constant-folding pass.
#pragma once
#include <cstdint>

#include "script/tur_lexer.h"

enum {
    TUR_NODE_LIST = 0,
    TUR_NODE_BLOCK = 1,
    TUR_NODE_INT = 2,
    TUR_NODE_FLOAT = 3,
    TUR_NODE_GET_VAR = 4,
    TUR_NODE_HALT = 5,
    TUR_NODE_LABEL = 6,
    TUR_NODE_FN_ADDR = 7,
    TUR_NODE_GO = 8,
    TUR_NODE_JUMP_START = 9,
    TUR_NODE_JUMP_END = 10,
    TUR_NODE_IF = 11,
    TUR_NODE_IF_ELSE = 12,
    TUR_NODE_LOOP = 13,
    TUR_NODE_SET_VAR = 14,
    TUR_NODE_SET_PROP = 15,
    TUR_NODE_GET_PROP = 16,
    TUR_NODE_SET_ELEM = 17,
    TUR_NODE_GET_ELEM = 18,
    TUR_NODE_SET_LOCAL = 19,
    TUR_NODE_GET_LOCAL = 20,
    TUR_NODE_BINARY = 21,  // 21 + operator code 0 to 18
    TUR_NODE_BINARY_LAST = 39,
    TUR_NODE_NEG = 40,
    TUR_NODE_LOGICAL_NOT = 41,
    TUR_NODE_NOT = 42,
    TUR_NODE_ARG = 43,
    TUR_NODE_ARGS = 44,
    TUR_NODE_BUILTIN = 45,
    TUR_NODE_BUILTIN_VOID = 46,
    TUR_NODE_CALL = 47,
    TUR_NODE_CALL_VOID = 48,
    TUR_NODE_RET_INT = 49,
    TUR_NODE_RET = 50,
    TUR_NODE_ALLOC_LOCALS = 51
};

// Operator codes (assign_op and binary nodes).
enum {
    TUR_OP_SUB = 0,
    TUR_OP_ADD,
    TUR_OP_MUL,
    TUR_OP_IDIV,
    TUR_OP_DIV,
    TUR_OP_MOD,
    TUR_OP_AND,
    TUR_OP_OR,
    TUR_OP_XOR,
    TUR_OP_ANDAND,
    TUR_OP_OROR,
    TUR_OP_EQ,
    TUR_OP_NEQ,
    TUR_OP_LESS,
    TUR_OP_LEQ,
    TUR_OP_GREATER,
    TUR_OP_GEQ,
    TUR_OP_LSHIFT,
    TUR_OP_RSHIFT
};

// Node flags.
#define TUR_NODE_FLAG_FN_VALUE 1  // the block's address is pushed after it
#define TUR_NODE_FLAG_SKIP 2      // a jump over the block at its start
#define TUR_NODE_FLAG_IF_FALSE 4  // a jump-if-false to its end at its start
#define TUR_NODE_FLAG_FURTHER 8   // that jump goes one jump width further
#define TUR_NODE_FLAG_COND 16     // a conditional jump node

struct tur_ast_node {
    int32_t kind;
    uint8_t flags;
    uint64_t start;  // code address of the node's code, 0 until generated
    uint64_t end;
    union {
        int32_t i;
        float f;
        tur_ast_node* node;  // jump target, function body
    } value;
    tur_ast_node** children;  // owned; entries may be null
    uint32_t count;
    uint32_t capacity;
    uint32_t depth;  // longest path to a leaf; bounds the recursive passes
};

// Deeper trees are refused so the recursive passes stay within the stack.
#define TUR_TREE_DEPTH_MAX 10000

tur_ast_node* tur_comp_new_node(int32_t kind);
// Appends child (null allowed); 0, or -1 without memory (child not taken).
int tur_comp_node_append(tur_ast_node* node, tur_ast_node* child);
void tur_comp_fold(tur_ast_node* node);
// node, or null after reporting a tree nested too deeply (node freed).
tur_ast_node* tur_comp_check_depth(tur_comp* comp, tur_ast_node* node);
tur_ast_node* tur_comp_clone_tree(const tur_ast_node* node);
void tur_comp_free_tree(tur_ast_node* node);
void tur_comp_clear_nodes(tur_ast_node* node);

// Production actions that need more than a line of the grammar.
// Each gives the node, or null after reporting (the parse then fails).
tur_ast_node* tur_comp_act_unary(int32_t kind, tur_ast_node* a);
tur_ast_node* tur_comp_act_binary(int32_t op, tur_ast_node* a, tur_ast_node* b);
tur_ast_node* tur_comp_act_leaf(int32_t kind, int32_t value);
tur_ast_node* tur_comp_act_float(float value);
tur_ast_node* tur_comp_act_node1(int32_t kind, int32_t value, tur_ast_node* a);
tur_ast_node* tur_comp_act_node2(int32_t kind, int32_t value, tur_ast_node* a, tur_ast_node* b);
tur_ast_node* tur_comp_act_label(tur_comp* comp, int32_t var);
tur_ast_node* tur_comp_act_set_var(tur_comp* comp, int32_t var, tur_ast_node* value);
tur_ast_node* tur_comp_act_set_local(tur_comp* comp, int32_t num, tur_ast_node* value);
tur_ast_node* tur_comp_act_set_ref(tur_ast_node* ref, tur_ast_node* value);
tur_ast_node* tur_comp_act_modify_ref(tur_ast_node* ref, int32_t op, tur_ast_node* value);
tur_ast_node* tur_comp_act_modify_var(int32_t get_kind, int32_t set_kind, int32_t num, int32_t op,
                                      tur_ast_node* value);
tur_ast_node* tur_comp_act_if(tur_ast_node* cond, tur_ast_node* block);
tur_ast_node* tur_comp_act_if_else(tur_ast_node* cond, tur_ast_node* then_block, tur_ast_node* else_block);
tur_ast_node* tur_comp_act_loop_open(tur_comp* comp, tur_ast_node* init, tur_ast_node* cond,
                                     tur_ast_node* step);
tur_ast_node* tur_comp_act_loop_close(tur_comp* comp, tur_ast_node* loop, tur_ast_node* body);
tur_ast_node* tur_comp_act_break(tur_comp* comp, int32_t level);
tur_ast_node* tur_comp_act_continue(tur_comp* comp);
int tur_comp_act_fn_open(tur_comp* comp);
int tur_comp_act_params_close(tur_comp* comp, int32_t var);
tur_ast_node* tur_comp_act_fn(tur_comp* comp, int32_t var, tur_ast_node* body);
int tur_comp_act_func_open(tur_comp* comp);
tur_ast_node* tur_comp_act_func(tur_comp* comp, tur_ast_node* body);
tur_ast_node* tur_comp_act_include(tur_comp* comp, int32_t container);
tur_ast_node* tur_comp_act_call(int32_t kind, tur_ast_node* args, tur_ast_node* callee);
tur_ast_node* tur_comp_act_arg(tur_ast_node* index);
