/* Grammar of Turoscript. Statements have no separator, compound assignment
   has no "=", blocks need braces, and ";" exists only in a for header. The
   empty markers run their actions before the next token is read (their
   states reduce by default), which is what lets them switch the lexer's
   modes and, for include, its input. */

%code top {
#include <cstring>

#include "base/smem.h"
#include "script/tur_compile.h"

#define YYMALLOC smem_alloc
#define YYFREE smem_free
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
}

%code requires {
#include "script/tur_lexer.h"
#include "script/tur_tree.h"
}

%code {
static int tur_yylex(union tur_comp_value* value, tur_comp* comp)
{
    int32_t t = tur_comp_lex(value, comp);
    return t < 0 ? 0 : t;
}

static void tur_yyerror(tur_comp* comp, const char* message)
{
    tur_comp_error(comp, strcmp(message, "memory exhausted") == 0 ? "yacc stack overflow" : "syntax error");
}

// Every action result: null means the action failed (and reported why).
#define SET(dst, x)                                      \
    do {                                                 \
        (dst) = tur_comp_check_depth(comp, (x));         \
        if (!(dst)) YYABORT;                             \
    } while (0)
}

%define api.pure full
%define api.prefix {tur_yy}
%define api.value.type {union tur_comp_value}
%parse-param {tur_comp* comp}
%lex-param {tur_comp* comp}
%expect 0

%token <i> TK_INT 257
%token <f> TK_FLOAT 258
%token <i> TK_VAR 259 TK_LOCAL 260
%token TK_WHILE 261 TK_FOR 262
%token <i> TK_BREAK 263
%token TK_CONTINUE 264 TK_IF 265 TK_ELSE 266 TK_GO 267 TK_RET 268
%token <i> TK_BUILTIN 269
%token TK_FN 270 TK_DOLLAR 271 TK_INCLUDE 272 TK_HALT 273
%token TK_OROR 274 TK_ANDAND 275 TK_OR 276 TK_XOR 277 TK_AND 278
%token TK_EQ 279 TK_NEQ 280 TK_LEQ 281 TK_GEQ 282 TK_LSHIFT 283 TK_RSHIFT 284
%token TK_DIV 285
%token <i> TK_PROP 286

%left TK_ANDAND TK_OROR
%left TK_AND TK_OR TK_XOR
%left TK_EQ TK_NEQ '<' TK_LEQ '>' TK_GEQ
%left TK_LSHIFT TK_RSHIFT
%left '+' '-'
%left '*' '/' '%' TK_DIV
%precedence UNARY

%type <node> statement stmt_list expr primary call elem_ref prop_ref index arg_list while_open for_body_open
%type <i> assign_op

%destructor { tur_comp_free_tree($$); } <node>

%start program

%%

program
    : %empty
    | program statement
        {
            if (tur_comp_node_append(comp->root, $2) != 0) {
                tur_comp_free_tree($2);
                YYABORT;
            }
        }
    ;

param_list
    : %empty
    | TK_LOCAL
    | param_list ',' TK_LOCAL
    ;

index
    : expr                      { $$ = $1; }
    | expr ',' expr             { SET($$, tur_comp_act_node2(TUR_NODE_LIST, 0, $1, $3)); }
    ;

assign_op
    : '-'                       { $$ = TUR_OP_SUB; }
    | '+'                       { $$ = TUR_OP_ADD; }
    | '*'                       { $$ = TUR_OP_MUL; }
    | TK_DIV                    { $$ = TUR_OP_IDIV; }
    | '/'                       { $$ = TUR_OP_DIV; }
    | '%'                       { $$ = TUR_OP_MOD; }
    | TK_AND                    { $$ = TUR_OP_AND; }
    | TK_OR                     { $$ = TUR_OP_OR; }
    | TK_XOR                    { $$ = TUR_OP_XOR; }
    | TK_ANDAND                 { $$ = TUR_OP_ANDAND; }
    | TK_OROR                   { $$ = TUR_OP_OROR; }
    | TK_EQ                     { $$ = TUR_OP_EQ; }
    | TK_NEQ                    { $$ = TUR_OP_NEQ; }
    | '<'                       { $$ = TUR_OP_LESS; }
    | TK_LEQ                    { $$ = TUR_OP_LEQ; }
    | '>'                       { $$ = TUR_OP_GREATER; }
    | TK_GEQ                    { $$ = TUR_OP_GEQ; }
    | TK_LSHIFT                 { $$ = TUR_OP_LSHIFT; }
    | TK_RSHIFT                 { $$ = TUR_OP_RSHIFT; }
    ;

stmt_list
    : %empty                    { SET($$, tur_comp_new_node(TUR_NODE_BLOCK)); }
    | stmt_list statement
        {
            if (tur_comp_node_append($1, $2) != 0) {
                tur_comp_free_tree($1);
                tur_comp_free_tree($2);
                YYABORT;
            }
            SET($$, $1);
        }
    ;

statement
    : TK_HALT                   { SET($$, tur_comp_act_leaf(TUR_NODE_HALT, 0)); }
    | TK_VAR ':'                { SET($$, tur_comp_act_label(comp, $1)); }
    | TK_GO expr                { SET($$, tur_comp_act_node1(TUR_NODE_GO, 0, $2)); }
    | TK_VAR '=' expr           { SET($$, tur_comp_act_set_var(comp, $1, $3)); }
    | TK_LOCAL '=' expr         { SET($$, tur_comp_act_set_local(comp, $1, $3)); }
    | prop_ref '=' expr         { SET($$, tur_comp_act_set_ref($1, $3)); }
    | prop_ref assign_op expr   { SET($$, tur_comp_act_modify_ref($1, $2, $3)); }
    | elem_ref '=' expr         { SET($$, tur_comp_act_set_ref($1, $3)); }
    | elem_ref assign_op expr   { SET($$, tur_comp_act_modify_ref($1, $2, $3)); }
    | TK_VAR assign_op expr
        { SET($$, tur_comp_act_modify_var(TUR_NODE_GET_VAR, TUR_NODE_SET_VAR, $1, $2, $3)); }
    | TK_LOCAL assign_op expr
        { SET($$, tur_comp_act_modify_var(TUR_NODE_GET_LOCAL, TUR_NODE_SET_LOCAL, $1, $2, $3)); }
    | TK_BUILTIN '(' arg_list ')'
        { SET($$, tur_comp_act_node1(TUR_NODE_BUILTIN_VOID, $1, $3)); }
    | call                      { $1->kind = TUR_NODE_CALL_VOID; $$ = $1; }
    | TK_RET                    { SET($$, tur_comp_act_leaf(TUR_NODE_RET_INT, 0)); }
    | TK_RET '(' expr ')'       { SET($$, tur_comp_act_node1(TUR_NODE_RET, 0, $3)); }
    | TK_IF expr '{' stmt_list '}'
        { SET($$, tur_comp_act_if($2, $4)); }
    | TK_IF expr '{' stmt_list '}' TK_ELSE '{' stmt_list '}'
        { SET($$, tur_comp_act_if_else($2, $4, $8)); }
    | TK_WHILE expr '{' while_open stmt_list '}'
        { (void)$2; SET($$, tur_comp_act_loop_close(comp, $4, $5)); }
    | TK_FOR for_open '(' stmt_list ';' expr ';' stmt_list ')' '{' for_body_open stmt_list '}'
        { (void)$4, (void)$6, (void)$8; SET($$, tur_comp_act_loop_close(comp, $11, $12)); }
    | TK_BREAK                  { SET($$, tur_comp_act_break(comp, $1)); }
    | TK_CONTINUE               { SET($$, tur_comp_act_continue(comp)); }
    | TK_FN fn_open TK_VAR '(' param_list ')' params_close '{' stmt_list '}'
        { SET($$, tur_comp_act_fn(comp, $3, $9)); }
    | TK_INCLUDE TK_INT         { SET($$, tur_comp_act_include(comp, $2)); }
    ;

while_open
    : %empty
        {
            $$ = tur_comp_act_loop_open(comp, nullptr, $<node>-1, nullptr);
            $<node>-1 = nullptr;  /* the loop owns the condition now */
            if (!$$) YYABORT;
        }
    ;

for_open
    : %empty                    { comp->semicolon_mode = 1; }
    ;

for_body_open
    : %empty
        {
            comp->semicolon_mode = 0;
            $$ = tur_comp_act_loop_open(comp, $<node>-6, $<node>-4, $<node>-2);
            $<node>-6 = nullptr;
            $<node>-4 = nullptr;
            $<node>-2 = nullptr;
            if (!$$) YYABORT;
        }
    ;

fn_open
    : %empty                    { if (tur_comp_act_fn_open(comp) != 0) YYABORT; }
    ;

params_close
    : %empty                    { if (tur_comp_act_params_close(comp, $<i>-3) != 0) YYABORT; }
    ;

arg_list
    : %empty                    { SET($$, tur_comp_new_node(TUR_NODE_ARGS)); }
    | expr                      { SET($$, tur_comp_act_node1(TUR_NODE_ARGS, 0, $1)); }
    | arg_list ',' expr
        {
            if (tur_comp_node_append($1, $3) != 0) {
                tur_comp_free_tree($1);
                tur_comp_free_tree($3);
                YYABORT;
            }
            SET($$, $1);
        }
    ;

primary
    : TK_INT                    { SET($$, tur_comp_act_leaf(TUR_NODE_INT, $1)); }
    | TK_FLOAT                  { SET($$, tur_comp_act_float($1)); }
    | TK_VAR                    { SET($$, tur_comp_act_leaf(TUR_NODE_GET_VAR, $1)); }
    | TK_LOCAL                  { SET($$, tur_comp_act_leaf(TUR_NODE_GET_LOCAL, $1)); }
    | TK_BUILTIN '(' arg_list ')'
        { SET($$, tur_comp_act_node1(TUR_NODE_BUILTIN, $1, $3)); }
    ;

call
    : primary '(' arg_list ')'  { SET($$, tur_comp_act_call(TUR_NODE_CALL, $3, $1)); }
    | call '(' arg_list ')'     { SET($$, tur_comp_act_call(TUR_NODE_CALL, $3, $1)); }
    | elem_ref '(' arg_list ')' { SET($$, tur_comp_act_call(TUR_NODE_CALL, $3, $1)); }
    | prop_ref '(' arg_list ')' { SET($$, tur_comp_act_call(TUR_NODE_CALL, $3, $1)); }
    ;

elem_ref
    : primary '[' index ']'     { SET($$, tur_comp_act_node2(TUR_NODE_GET_ELEM, 0, $1, $3)); }
    | call '[' index ']'        { SET($$, tur_comp_act_node2(TUR_NODE_GET_ELEM, 0, $1, $3)); }
    | elem_ref '[' index ']'    { SET($$, tur_comp_act_node2(TUR_NODE_GET_ELEM, 0, $1, $3)); }
    | prop_ref '[' index ']'    { SET($$, tur_comp_act_node2(TUR_NODE_GET_ELEM, 0, $1, $3)); }
    ;

prop_ref
    : primary TK_PROP           { SET($$, tur_comp_act_node1(TUR_NODE_GET_PROP, $2, $1)); }
    | call TK_PROP              { SET($$, tur_comp_act_node1(TUR_NODE_GET_PROP, $2, $1)); }
    | elem_ref TK_PROP          { SET($$, tur_comp_act_node1(TUR_NODE_GET_PROP, $2, $1)); }
    | prop_ref TK_PROP          { SET($$, tur_comp_act_node1(TUR_NODE_GET_PROP, $2, $1)); }
    ;

func_open
    : %empty                    { if (tur_comp_act_func_open(comp) != 0) YYABORT; }
    ;

expr
    : primary                   { $$ = $1; }
    | call                      { $$ = $1; }
    | elem_ref                  { $$ = $1; }
    | prop_ref                  { $$ = $1; }
    | '{' func_open stmt_list '}' { SET($$, tur_comp_act_func(comp, $3)); }
    | '(' expr ')'              { $$ = $2; }
    | expr '-' expr             { SET($$, tur_comp_act_binary(TUR_OP_SUB, $1, $3)); }
    | expr '+' expr             { SET($$, tur_comp_act_binary(TUR_OP_ADD, $1, $3)); }
    | expr '*' expr             { SET($$, tur_comp_act_binary(TUR_OP_MUL, $1, $3)); }
    | expr TK_DIV expr          { SET($$, tur_comp_act_binary(TUR_OP_IDIV, $1, $3)); }
    | expr '/' expr             { SET($$, tur_comp_act_binary(TUR_OP_DIV, $1, $3)); }
    | expr '%' expr             { SET($$, tur_comp_act_binary(TUR_OP_MOD, $1, $3)); }
    | expr TK_AND expr          { SET($$, tur_comp_act_binary(TUR_OP_AND, $1, $3)); }
    | expr TK_OR expr           { SET($$, tur_comp_act_binary(TUR_OP_OR, $1, $3)); }
    | expr TK_XOR expr          { SET($$, tur_comp_act_binary(TUR_OP_XOR, $1, $3)); }
    | expr TK_ANDAND expr       { SET($$, tur_comp_act_binary(TUR_OP_ANDAND, $1, $3)); }
    | expr TK_OROR expr         { SET($$, tur_comp_act_binary(TUR_OP_OROR, $1, $3)); }
    | expr TK_EQ expr           { SET($$, tur_comp_act_binary(TUR_OP_EQ, $1, $3)); }
    | expr TK_NEQ expr          { SET($$, tur_comp_act_binary(TUR_OP_NEQ, $1, $3)); }
    | expr '<' expr             { SET($$, tur_comp_act_binary(TUR_OP_LESS, $1, $3)); }
    | expr TK_LEQ expr          { SET($$, tur_comp_act_binary(TUR_OP_LEQ, $1, $3)); }
    | expr '>' expr             { SET($$, tur_comp_act_binary(TUR_OP_GREATER, $1, $3)); }
    | expr TK_GEQ expr          { SET($$, tur_comp_act_binary(TUR_OP_GEQ, $1, $3)); }
    | expr TK_LSHIFT expr       { SET($$, tur_comp_act_binary(TUR_OP_LSHIFT, $1, $3)); }
    | expr TK_RSHIFT expr       { SET($$, tur_comp_act_binary(TUR_OP_RSHIFT, $1, $3)); }
    | '-' expr %prec UNARY      { SET($$, tur_comp_act_unary(TUR_NODE_NEG, $2)); }
    | '!' expr %prec UNARY      { SET($$, tur_comp_act_unary(TUR_NODE_LOGICAL_NOT, $2)); }
    | '~' expr %prec UNARY      { SET($$, tur_comp_act_unary(TUR_NODE_NOT, $2)); }
    | TK_DOLLAR '[' index ']'   { SET($$, tur_comp_act_arg($3)); }
    ;

%%

int32_t tur_comp_parse(tur_comp* comp)
{
    if (!comp) return 1;
    int32_t r = tur_yyparse(comp);
    // A lexer error ends the input where it stands; that is no accepted program.
    return r == 0 && comp->errors ? 1 : r;
}
