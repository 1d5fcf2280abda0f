// The names a Turoscript program can use without declaring them: keywords,
// built-in functions, constants and predefined variables.
#pragma once
#include <cstdint>

#include "script/tur_symtab.h"

#define TUR_BUILTIN_NAMES 350

// Indexed by built-in number, parallel to tur_builtin_handlers.
extern const char* const tur_builtin_names[TUR_BUILTIN_NAMES];

// Keyword symbol types.
enum {
    TUR_KW_WHILE = 4,
    TUR_KW_FOR = 5,
    TUR_KW_BREAK = 6,
    TUR_KW_BREAK2 = 7,
    TUR_KW_BREAK3 = 8,
    TUR_KW_BREAK4 = 9,
    TUR_KW_BREAKALL = 10,
    TUR_KW_CONTINUE = 11,
    TUR_KW_IF = 12,
    TUR_KW_ELSE = 13,
    TUR_KW_GO = 14,
    TUR_KW_RET = 15,
    TUR_KW_DIV = 16,
    TUR_KW_FN = 18,
    TUR_KW_INCLUDE = 19,
    TUR_KW_HALT = 20
};

struct tur_vocab_const {
    const char* name;
    int32_t value;
};

// Container numbers the compilation made for the container constants.
struct tur_vocab_containers {
    int32_t evt;
    int32_t os_name, arch_name, lang_name;
    int32_t current_path, user_path, temp_path;
};

// Adds every vocabulary name to the global table, in the registration
// order; 0, or -1 when an entry cannot be made.
int tur_vocab_register(tur_symtab* globals, const tur_vocab_containers* containers);
// The integer constants (all 344, container constants with value -1) and
// the float constants, for tests and tools.
const tur_vocab_const* tur_vocab_int_consts(int* count);
const char* const* tur_vocab_float_names(int* count);
const char* const* tur_vocab_var_names(int* count);
