// The Turoscript compiler: the compile driver (source or compiled-code
// file into a VM), the compiler state shared by lexer, parser, tree builder
// and code generator, function scopes and compile-error reports.
#pragma once
#include <cstdint>

#include "script/tur_lexer.h"
#include "script/tur_symtab.h"
#include "script/tur_tree.h"

struct tur_vm;

// Results of tur_compile.
#define TUR_COMPILE_OK 0
#define TUR_COMPILE_NO_STATE 2
#define TUR_COMPILE_NO_GLOBALS 3
#define TUR_COMPILE_NO_SCOPES 4
#define TUR_COMPILE_NO_BASE_DIR 5
#define TUR_COMPILE_NO_FONT 6
#define TUR_COMPILE_PARSE 8
#define TUR_COMPILE_LOCALS 9

// Global variable flag bits.
#define TUR_VFLAG_LABEL 1
#define TUR_VFLAG_FN 2
#define TUR_VFLAG_ASSIGNED 4
#define TUR_VFLAG_USED 8

// Local variable flag bits.
#define TUR_LFLAG_ASSIGNED 4
#define TUR_LFLAG_USED 8

#define TUR_FIRST_USER_VAR 139
#define TUR_NAME_MAX 256
// Nested includes deeper than this are taken for a cycle.
#define TUR_INCLUDE_DEPTH_MAX 64

struct tur_comp_scope {
    tur_symtab* locals;  // made on the first $ name
    int32_t local_count;
    uint8_t* local_flags;
    char** local_names;
    uint64_t capacity;
    int32_t param_count;
    uint32_t loop_base;  // loops open when the scope opened: not ours to leave
};

struct tur_comp_include {
    const char* source;
    int32_t position;
    uint32_t line;
    int32_t size;
    char* file_name;
    char* base_dir;
};

struct tur_comp {
    tur_ast_node* root;
    const char* source;
    int32_t position;
    uint32_t line;
    int32_t size;
    char* file_name;
    tur_symtab globals;
    tur_comp_scope* scopes;
    uint32_t scopes_capacity;
    int32_t scope;
    char name[TUR_NAME_MAX + 1];
    uint8_t* var_flags;
    uint64_t var_flags_capacity;
    int32_t jump_width;
    uint8_t param_mode;
    uint8_t semicolon_mode;
    char* base_dir;
    tur_comp_include* includes;
    uint32_t include_depth;
    uint32_t includes_capacity;
    tur_ast_node** loops;
    uint32_t loops_num;
    uint32_t loops_capacity;
    tur_ast_node** jumps;
    uint32_t jumps_num;
    uint32_t jumps_capacity;
    tur_vm* vm;
    // Errors reported so far. The lexer ends the input after an error, which
    // must not pass for a complete program.
    uint32_t errors;
};

// Driver.
int32_t tur_load(const char* path, tur_vm* vm);
int32_t tur_compile(const char* text, int32_t size, const char* file_name, const char* base_dir, tur_vm* vm);

// Errors: one line in the engine log, one paragraph in the VM's load error text.
void tur_comp_error(tur_comp* comp, const char* message);
void tur_comp_errorf(tur_comp* comp, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Scopes and flags.
int tur_comp_open_scope(tur_comp* comp);
tur_ast_node* tur_comp_check_locals(tur_comp* comp, tur_ast_node* body);
int tur_comp_grow_var_flags(tur_comp* comp);
int tur_comp_grow_fn_table(tur_comp_scope* scopes, int32_t index);
uint8_t* tur_comp_var_flag(tur_comp* comp, int64_t var);
int tur_comp_push_loop(tur_comp* comp, tur_ast_node* loop);
int tur_comp_push_jump(tur_comp* comp, tur_ast_node* jump);
// Closes the included file being read and goes back to the one that included it.
void tur_comp_pop_include(tur_comp* comp);

// Parser: 0 accepted, 1 syntax or action error, 2 stack exhausted.
int32_t tur_comp_parse(tur_comp* comp);

// Code generation.
void tur_comp_gen(tur_comp* comp, tur_ast_node* node);
void tur_comp_emit_int(tur_comp* comp, int32_t v);
void tur_comp_emit_jump(tur_comp* comp, uint64_t target, int conditional);
void tur_comp_fix_jumps(tur_comp* comp);

// Built-in 8 x 8 font: 128 x 48 pixels, 1 bit each, rows of 16 bytes.
extern const uint8_t tur_comp_font8x8[768];
