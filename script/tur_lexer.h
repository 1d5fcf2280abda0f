// Token numbers of the Turoscript lexer. The parser is generated with the
// same numbers; this enum takes the place of the generator's own (same
// guard), so lexer, parser and tests share one list.
#pragma once
#include <cstddef>
#include <cstdint>

#ifndef TUR_YYTOKENTYPE
#define TUR_YYTOKENTYPE
enum tur_yytokentype {
    TUR_YYEMPTY = -2,
    TUR_YYEOF = 0,
    TUR_YYerror = 256,
    TK_INT = 257,
    TK_FLOAT = 258,
    TK_VAR = 259,
    TK_LOCAL = 260,
    TK_WHILE = 261,
    TK_FOR = 262,
    TK_BREAK = 263,
    TK_CONTINUE = 264,
    TK_IF = 265,
    TK_ELSE = 266,
    TK_GO = 267,
    TK_RET = 268,
    TK_BUILTIN = 269,
    TK_FN = 270,
    TK_DOLLAR = 271,
    TK_INCLUDE = 272,
    TK_HALT = 273,
    TK_OROR = 274,
    TK_ANDAND = 275,
    TK_OR = 276,
    TK_XOR = 277,
    TK_AND = 278,
    TK_EQ = 279,
    TK_NEQ = 280,
    TK_LEQ = 281,
    TK_GEQ = 282,
    TK_LSHIFT = 283,
    TK_RSHIFT = 284,
    TK_DIV = 285,
    TK_PROP = 286,
    TUR_YYUNDEF = 287  // the generator's "invalid token": one past the last
};
typedef enum tur_yytokentype tur_yytoken_kind_t;
#endif

struct tur_comp;
struct tur_ast_node;

// One semantic value: a token value, an operator code or a tree node.
union tur_comp_value {
    int32_t i;
    float f;
    tur_ast_node* node;
};

// The next token (0 to 286), or -1 at the end of all input or after an error.
int32_t tur_comp_lex(tur_comp_value* value, tur_comp* comp);
// Decodes the escape sequences of in into out (out may equal in); gives the
// number of bytes written, at most out_size.
size_t tur_comp_unescape(char* out, size_t out_size, const char* in, size_t in_len);
