// The Turoscript lexer: splits the source into tokens and does at once what
// later passes would do elsewhere: literals become their final values (a
// string literal becomes a container), new global names become VM
// variables, $ names become parameter and local numbers, property names get
// their bucket index. At the end of an included file it goes back to the
// including one.
#include "script/tur_lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/smem.h"
#include "script/tur_compile.h"
#include "script/tur_container.h"
#include "script/tur_vm.h"
#include "script/tur_vocab.h"

// Bytes come out of lex_getc as 0 to 255, so a negative value cannot be mistaken for one.
#define CH_END (-1)
// Differs from -1, which callers pass on as the end or an error; this one tells tur_comp_lex to
// carry on reading.
#define NO_TOKEN (-2)

// Bytes from 0x80 to 0xFE count as letters, which lets UTF-8 text form names. A dot is included
// here, and tur_comp_lex decides whether it continues the word or starts a new one.
static inline bool is_word_char(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
           c == '#' || c == '$' || c == '.' || (c >= 0x80 && c <= 0xFE);
}

static inline bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// Byte value for the number conversions: bytes from 0x80 count negative.
static inline int32_t sbyte(const char* s, int i) {
    return (int32_t)(int8_t)s[i];
}

// Position size gives one virtual space so a final token is closed; past it
// the text has ended.
static inline int lex_getc(tur_comp* comp) {
    // The cast keeps bytes from 0x80 up positive, so they pass the range test in is_word_char and
    // stay apart from CH_END.
    if (comp->position < comp->size) return (uint8_t)comp->source[comp->position++];
    if (comp->position == comp->size) {
        comp->position++;
        return ' ';
    }
    return CH_END;
}

// Looks without moving, and gives a space at the end of the text. Callers test position against
// size before they step over the byte.
static inline int lex_peek(tur_comp* comp) {
    if (comp->position < comp->size) return (uint8_t)comp->source[comp->position];
    return ' ';
}

static int32_t hex_value(const char* s, int from, int len) {
    // Unsigned, so that more than eight digits wrap around and leave the low 32 bits instead of
    // overflowing a signed value.
    uint32_t v = 0;
    for (int i = from; i < len; i++) {
        int32_t c = sbyte(s, i);
        int32_t d;
        // No digit is checked: whatever is neither up to '9' nor a capital is treated as a small
        // letter. 'A' (65) and 'a' (97) both become 10.
        if (c <= '9')
            d = c - 48;
        else if (c >= 'A' && c <= 'Z')
            d = c - 55;
        else
            d = c - 87;
        v = v * 16 + (uint32_t)d;
    }
    return (int32_t)v;
}

// Returns the number of bytes written and adds no closing zero. Decoding stops when either the
// input or the room in out runs out.
size_t tur_comp_unescape(char* out, size_t out_size, const char* in, size_t in_len) {
    if (!out || !in) return 0;
    // \U with odd digits can write more than it read: never decode over
    // input that is still to be read.
    char* copy = nullptr;
    // True when the two ranges share at least one byte; the input is then read from a private
    // copy, freed at the end. If that copy can't be made the result is 0, the same as for empty
    // text.
    if (in_len > 0 && out < in + in_len && in < out + out_size) {
        copy = (char*)smem_alloc(in_len);
        if (!copy) return 0;
        memcpy(copy, in, in_len);
        in = copy;
    }
    size_t o = 0, i = 0;
    while (i < in_len && o < out_size) {
        uint8_t c = (uint8_t)in[i++];
        // A backslash that is the last byte of the input has nothing to escape and is kept as it
        // is.
        if (c != '\\' || i >= in_len) {
            out[o++] = (char)c;
            continue;
        }
        uint8_t e = (uint8_t)in[i++];
        switch (e) {
            case 'n':
                out[o++] = 10;
                break;
            case 'r':
                out[o++] = 13;
                break;
            case 't':
                out[o++] = 9;
                break;
            case 'b':
                out[o++] = 8;
                break;
            case 'e':
                out[o++] = 27;
                break;
            case 'f':
                out[o++] = 12;
                break;
            case 'v':
                out[o++] = 11;
                break;
            case 'a':
                out[o++] = 7;
                break;
            case 'x':
            case 'u':
            case 'U': {
                int digits = e == 'x' ? 2 : (e == 'u' ? 4 : 8);
                uint32_t v = 0;
                // Takes up to the full number of digits but stops early at the end of the input,
                // so \x4 at the very end gives the byte 4.
                for (int k = 0; k < digits && i < in_len; k++) {
                    int32_t d = (int32_t)(int8_t)in[i++];
                    if (d < ':')
                        d -= 48;
                    else if (d > '`')
                        d -= 87;
                    else
                        d -= 55;
                    v = (v << 4) | (uint32_t)d;
                }
                if (e == 'x') {
                    out[o++] = (char)(v & 0xFF);
                    break;
                }
                if (v == 0) break;
                uint8_t u[4];
                size_t n;
                if (v < 0x80) {
                    u[0] = (uint8_t)v;
                    n = 1;
                } else if (v < 0x800) {
                    u[0] = (uint8_t)(0xC0 | (v >> 6));
                    u[1] = (uint8_t)(0x80 | (v & 0x3F));
                    n = 2;
                } else if (v <= 0xFFFF) {
                    u[0] = (uint8_t)(0xE0 | (v >> 12));
                    u[1] = (uint8_t)(0x80 | ((v >> 6) & 0x3F));
                    u[2] = (uint8_t)(0x80 | (v & 0x3F));
                    n = 3;
                } else {
                    // Four UTF-8 bytes carry 21 bits; dropping the rest keeps the first byte
                    // between 0xF0 and 0xF7.
                    v &= 0x1FFFFF;
                    u[0] = (uint8_t)(0xF0 | (v >> 18));
                    u[1] = (uint8_t)(0x80 | ((v >> 12) & 0x3F));
                    u[2] = (uint8_t)(0x80 | ((v >> 6) & 0x3F));
                    u[3] = (uint8_t)(0x80 | (v & 0x3F));
                    n = 4;
                }
                // A sequence that doesn't fit is left out whole rather than cut in the middle. The
                // loop goes on, so a shorter one after it may still be written.
                if (o + n <= out_size) {
                    memcpy(out + o, u, n);
                    o += n;
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    uint32_t v = 0;
                    for (int k = 0; k < 3 && i < in_len && in[i] >= '0' && in[i] <= '7'; k++)
                        v = v * 8 + (uint32_t)(in[i++] - '0');
                    out[o++] = (char)v;
                } else {
                    out[o++] = (char)e;
                }
                break;
        }
    }
    smem_free(copy);
    return o;
}

// A new global variable for a name; false after reporting.
static bool new_global(tur_comp* comp, const char* name, bool property, int32_t* number) {
    tur_vm* vm = comp->vm;
    uint8_t created = 0;
    // The next free variable number. It becomes the symbol's value, the index of its cell and the
    // index of its name and flags.
    uint64_t n = vm->vars_num;
    const char* what =
        property ? "can't create a new symbol for property" : "can't create a new symbol for global variable";
    // Past TUR_UOPERAND_MAX no symbol is made at all, and the null result is reported like a
    // failed lookup.
    tur_symbol* s = n <= TUR_UOPERAND_MAX
                        ? tur_symtab_lookup(name, -1, 1, TUR_SYM_VAR, (int32_t)n, &created, &comp->globals, 0)
                        : nullptr;
    if (!s) {
        tur_comp_error(comp, what);
        return false;
    }
    if (created) {
        // The count goes up before the resize, and the test below checks that it still stands
        // afterwards, along with the array, the copied name and the flags.
        vm->vars_num = n + 1;
        tur_vm_resize_vars(vm);
        char* copy = smem_strdup(name);
        if (vm->vars_num != n + 1 || !vm->vars || !copy || tur_comp_grow_var_flags(comp) != 0) {
            smem_free(copy);
            s->type = TUR_SYM_REMOVED;  // never hand out a number without a cell
            tur_comp_error(comp, what);
            return false;
        }
        // The copied name now belongs to the VM; it is freed here only on the failure path above.
        vm->var_names[n] = copy;
        // A property starts out as assigned because lex_property fills its cell itself, with no
        // assignment in the script.
        comp->var_flags[n] |= TUR_VFLAG_USED | (property ? TUR_VFLAG_ASSIGNED : 0);
    } else if (s->type == TUR_SYM_REMOVED) {
        tur_comp_error(comp, what);
        return false;
    }
    *number = s->val.i;
    return true;
}

static int32_t lex_global(tur_comp* comp, tur_comp_value* value) {
    // This first lookup only searches. Keywords, constants, builtins and variables share one
    // table, so the type of the symbol found decides the token.
    tur_symbol* s = tur_symtab_lookup(comp->name, -1, 0, 0, 0, nullptr, &comp->globals, 0);
    if (!s) {
        if (!new_global(comp, comp->name, false, &value->i)) return -1;
        return TK_VAR;
    }
    // Set before the switch, as it is already the right value for a variable, an integer constant
    // and a builtin; the other cases replace it or carry no value.
    value->i = s->val.i;
    switch (s->type) {
        case TUR_SYM_VAR:
            return TK_VAR;
        case TUR_SYM_INT:
            return TK_INT;
        case TUR_SYM_FLOAT:
            value->f = s->val.f;
            return TK_FLOAT;
        case TUR_SYM_BUILTIN:
            return TK_BUILTIN;
        case TUR_KW_WHILE:
            return TK_WHILE;
        case TUR_KW_FOR:
            return TK_FOR;
        case TUR_KW_BREAK:
            // All break keywords share one token and differ in the value: 1 to 4, or -1 for
            // TUR_KW_BREAKALL.
            value->i = 1;
            return TK_BREAK;
        case TUR_KW_BREAK2:
            value->i = 2;
            return TK_BREAK;
        case TUR_KW_BREAK3:
            value->i = 3;
            return TK_BREAK;
        case TUR_KW_BREAK4:
            value->i = 4;
            return TK_BREAK;
        case TUR_KW_BREAKALL:
            value->i = -1;
            return TK_BREAK;
        case TUR_KW_CONTINUE:
            return TK_CONTINUE;
        case TUR_KW_IF:
            return TK_IF;
        case TUR_KW_ELSE:
            return TK_ELSE;
        case TUR_KW_GO:
            return TK_GO;
        case TUR_KW_RET:
            return TK_RET;
        case TUR_KW_DIV:
            return TK_DIV;
        case TUR_KW_FN:
            return TK_FN;
        case TUR_KW_INCLUDE:
            return TK_INCLUDE;
        case TUR_KW_HALT:
            return TK_HALT;
        default:
            break;
    }
    // Reached for symbol types without a case above, such as a name marked TUR_SYM_REMOVED.
    tur_comp_error(comp, "can't create a new symbol for global variable");
    return -1;
}

static int32_t lex_property(tur_comp* comp, tur_comp_value* value) {
    // Properties live in the table of globals, and comp->name still has its leading dot, so .size
    // and size are two separate entries.
    tur_symbol* s = tur_symtab_lookup(comp->name, -1, 0, 0, 0, nullptr, &comp->globals, 0);
    int32_t n;
    if (!s) {
        if (!new_global(comp, comp->name, true, &n)) return -1;
    } else if (s->type == TUR_SYM_VAR) {
        n = s->val.i;
    } else {
        tur_comp_error(comp, "can't create a new symbol for property");
        return -1;
    }
    // The cell address is taken only now, because new_global may have resized the variable array.
    tur_vm_cell* cell = &comp->vm->vars[n];
    // The dot is left out of the hash. The cell is written at each occurrence of the name, with
    // the same result.
    cell->i = (int32_t)tur_symtab_hash(comp->name + 1, 53);
    cell->type = TUR_CELL_INT;
    value->i = n;
    return TK_PROP;
}

static int32_t lex_local(tur_comp* comp, tur_comp_value* value) {
    // Named $ symbols need an open function scope; outside one they are an error.
    if (comp->scope < 0 || !comp->scopes) {
        tur_comp_error(comp, "can't create a new symbol for local variable");
        return -1;
    }
    tur_comp_scope* sc = &comp->scopes[comp->scope];
    // The table is made at the first $ name of a scope. If any step fails it is released and reset
    // to null, so no half-built table stays behind.
    if (!sc->locals) {
        sc->locals = (tur_symtab*)smem_alloc(sizeof(tur_symtab));
        if (!sc->locals || tur_symtab_new(7, sc->locals) != 0 || !sc->locals->buckets) {
            if (sc->locals) tur_symtab_free(sc->locals);
            smem_free(sc->locals);
            sc->locals = nullptr;
            tur_comp_error(comp, "can't create a new symbol for local variable");
            return -1;
        }
    }
    // Parameters count up from 1 and locals down from -3: the first three locals are -3, -4 and
    // -5. The sign tells the two apart.
    int32_t fresh = comp->param_mode ? sc->param_count + 1 : -3 - sc->local_count;
    uint8_t created = 0;
    tur_symbol* s = tur_symtab_lookup(comp->name, -1, 1, TUR_SYM_LOCAL, fresh, &created, sc->locals, 0);
    if (!s) {
        tur_comp_error(comp, "can't create a new symbol for local variable");
        return -1;
    }
    // A known name is an ordinary use in a function body, but in a parameter list it means the
    // same parameter was written twice.
    if (!created) {
        if (comp->param_mode) {
            tur_comp_errorf(comp, "parameter %s is already defined", comp->name);
            return -1;
        }
        value->i = s->val.i;
        return TK_LOCAL;
    }
    if (comp->param_mode) {
        sc->param_count++;
    } else {
        int32_t index = sc->local_count;
        // Raised before the tables are grown and taken back if that or the name copy fails, so the
        // count covers only locals that have a name.
        sc->local_count++;
        char* copy = smem_strdup(comp->name);
        if (!copy || tur_comp_grow_fn_table(comp->scopes, comp->scope) != 0) {
            smem_free(copy);
            sc->local_count--;
            s->val.i = 0;  // the parse ends here
            tur_comp_error(comp, "can't create a new symbol for local variable");
            return -1;
        }
        // Flags and names are stored by index, not by local number: number -3 is slot 0, -4 is
        // slot 1.
        sc->local_flags[index] |= TUR_LFLAG_USED;
        sc->local_names[index] = copy;
    }
    value->i = fresh;
    return TK_LOCAL;
}

// A finished word; its first byte and length decide what it is. end is the
// byte that ended it (already given back). NO_TOKEN for a #! comment.
static int32_t lex_word(tur_comp* comp, const char* w, int len, int end, tur_comp_value* value) {
    if (w[0] == '#') {
        // The word is a lone # and the byte that ended it is !, so this is a comment. It stops
        // before the line break, leaving that for tur_comp_lex to count.
        if (len == 1 && end == '!') {
            comp->position++;  // the '!'
            while (comp->position < comp->size && comp->source[comp->position] != 10 &&
                   comp->source[comp->position] != 13)
                comp->position++;
            return NO_TOKEN;
        }
        uint32_t v = (uint32_t)hex_value(w, 1, len);
        // Swaps the first and third byte and drops anything above 24 bits: #112233 becomes
        // 0x332211.
        value->i = (int32_t)((v & 0xff00) + ((v >> 16) & 0xff) + ((v & 0xff) << 16));
        return TK_INT;
    }
    // A dot counts as the start of a number only with a digit after it, so .5 is a number while .x
    // goes on to lex_property.
    if (is_digit((uint8_t)w[0]) || (w[0] == '.' && len > 1 && is_digit((uint8_t)w[1]))) {
        // The prefix is tested before the search for a dot and the decimal loop, which would take
        // the letter for a digit. 0x1F gives 31.
        if (len >= 3 && w[1] == 'x') {
            value->i = hex_value(w, 2, len);
            return TK_INT;
        }
        if (len >= 3 && w[1] == 'b') {
            uint32_t v = 0;
            // Digits are not checked, only reduced by 48; 0b101 gives 5.
            for (int i = 2; i < len; i++) v = v * 2 + (uint32_t)(sbyte(w, i) - 48);
            value->i = (int32_t)v;
            return TK_INT;
        }
        // A dot anywhere makes the word a float. std::from_chars ignores the locale and stops at
        // the first byte that doesn't fit, so 1.5.2 reads as 1.5.
        if (memchr(w, '.', (size_t)len)) {
            double d = 0;
            std::from_chars_result r;
            if (*w == '.') {
                // from_chars wants a digit first; ".5" reads as "0.5".
                char buf[TUR_NAME_MAX + 2];
                buf[0] = '0';
                memcpy(buf + 1, w, (size_t)len);
                r = std::from_chars(buf, buf + len + 1, d, std::chars_format::general);
            } else {
                r = std::from_chars(w, w + len, d, std::chars_format::general);
            }
            // A word holds no exponent sign, so out of range means too large:
            // infinity, as the C conversion gives, not the untouched 0.
            if (r.ec == std::errc::result_out_of_range) d = HUGE_VAL;
            value->f = (float)d;
            return TK_FLOAT;
        }
        // Wraps modulo 2^32, so 4294967295 becomes -1.
        uint32_t v = 0;
        for (int i = 0; i < len; i++) v = v * 10 + (uint32_t)(sbyte(w, i) - 48);
        value->i = (int32_t)v;
        return TK_INT;
    }
    // One-byte names skip the symbol table: the variable number is the character code, so x is
    // variable 120. These numbers must stay reserved for them.
    if (len == 1 && (uint8_t)w[0] >= 1 && (uint8_t)w[0] <= 126) {
        if (w[0] == '$') return TK_DOLLAR;
        int32_t n = (uint8_t)w[0];
        value->i = n;
        uint8_t* f = tur_comp_var_flag(comp, n);
        if (f) *f |= TUR_VFLAG_USED;
        return TK_VAR;
    }
    memcpy(comp->name, w, (size_t)len);
    comp->name[len] = 0;
    if (w[0] == '$') {
        // A numbered name is used as it stands, with no table entry. As parameters count from 1,
        // $1 is the same local as the first named parameter.
        if (is_digit((uint8_t)w[1])) {
            uint32_t v = 0;
            for (int i = 1; i < len; i++)
                if (is_digit((uint8_t)w[i])) v = v * 10 + (uint32_t)(w[i] - '0');
            value->i = (int32_t)v;
            return TK_LOCAL;
        }
        return lex_local(comp, value);
    }
    if (w[0] == '.') return lex_property(comp, value);
    return lex_global(comp, value);
}

// Skips a literal whose opening quote was just read; false when the text
// ends before the closing quote.
static bool lex_literal(tur_comp* comp, int quote, int32_t* start, int32_t* len) {
    // Start and length describe the raw text between the quotes, as offsets into the source;
    // escapes are skipped here and decoded by the caller.
    int32_t s = comp->position;
    while (comp->position < comp->size) {
        uint8_t c = (uint8_t)comp->source[comp->position++];
        // Literals may run over several lines, so the line count has to be kept here.
        if (c == 10) comp->line++;
        if (c == '\\') {
            // The byte after a backslash is stepped over unseen, so an escaped quote doesn't close
            // the literal.
            if (comp->position < comp->size) {
                if (comp->source[comp->position] == 10) comp->line++;
                comp->position++;
            }
            continue;
        }
        if (c == quote) {
            *start = s;
            *len = comp->position - 1 - s;
            return true;
        }
    }
    return false;
}

static int32_t lex_string(tur_comp* comp, int32_t start, int32_t len, tur_comp_value* value) {
    // At least one byte, since an empty literal still stores a zero.
    size_t cap = len > 0 ? (size_t)len : 1;
    char* block = (char*)smem_alloc(cap);
    if (!block) {
        tur_comp_error(comp, "memory allocation error");
        return -1;
    }
    size_t n = tur_comp_unescape(block, cap, comp->source + start, (size_t)len);
    if (n == 0) {
        // An empty text is one zero byte.
        block[0] = 0;
        n = 1;
    } else if (n < cap) {
        char* trimmed = (char*)smem_resize(block, n);
        if (trimmed) block = trimmed;
    }
    // On success the container takes over the block, so it is freed here only when no container
    // was made.
    int32_t num = tur_vm_new_container(-1, (int32_t)n, 1, TUR_INT8, block, comp->vm);
    if (num < 0) {
        smem_free(block);
    } else {
        tur_container* c = tur_vm_get_container(num, comp->vm);
        c->flags |= CFLAG_SYSTEM;
    }
    value->i = num;
    return TK_INT;
}

// Returns the next token, or -1 at the end of the outermost text and on errors. value is filled in
// for the tokens that carry one, such as numbers and names.
int32_t tur_comp_lex(tur_comp_value* value, tur_comp* comp) {
    if (!value || !comp || !comp->vm) return -1;
    // Not closed with a zero; wlen travels with it to lex_word.
    char word[TUR_NAME_MAX + 1];
    int wlen = 0;
    bool in_word = false;
    for (;;) {
        int c = lex_getc(comp);
        if (c == CH_END) {
            // The end of an included text is not the end of the input: the including source is
            // restored and reading goes on in the same call.
            if (comp->include_depth > 0) {
                tur_comp_pop_include(comp);
                continue;
            }
            return -1;
        }
        if (c == '"' || c == '\'') {
            in_word = false;
            wlen = 0;
            int32_t start = 0, len = 0;
            if (!lex_literal(comp, c, &start, &len)) {
                // Moves past the virtual space as well, so after an unclosed literal the text
                // counts as ended.
                comp->position = comp->size + 1;
                if (comp->include_depth > 0) {
                    tur_comp_pop_include(comp);
                    continue;
                }
                return -1;
            }
            if (c == '"') return lex_string(comp, start, len, value);
            // Single quotes give an integer made of up to four decoded bytes, the first one
            // lowest: 'AB' is 0x41 | 0x42 << 8 = 0x4241. An empty literal gives 0.
            uint8_t b[4] = {0, 0, 0, 0};
            size_t n = tur_comp_unescape((char*)b, 4, comp->source + start, (size_t)len);
            uint32_t v = 0;
            for (size_t k = 0; k < n; k++) v |= (uint32_t)b[k] << (8 * k);
            value->i = (int32_t)v;
            return TK_INT;
        }
        if (is_word_char(c)) {
            // A dot ends a word unless the word began with a digit: obj.name splits into obj and
            // .name, while 1.5 stays whole. The dot is given back and starts the next word.
            if (in_word && c == '.' && !is_digit((uint8_t)word[0])) {
                comp->position--;
                int32_t t = lex_word(comp, word, wlen, c, value);
                if (t != NO_TOKEN) return t;
                in_word = false;
                wlen = 0;
                continue;
            }
            // Bytes beyond TUR_NAME_MAX are read but dropped, so long names that agree up to that
            // length are the same name.
            if (wlen < TUR_NAME_MAX) word[wlen++] = (char)c;
            in_word = true;
            continue;
        }
        if (in_word) {
            // The byte that ended the word is given back, because it may be a token of its own.
            // This also works for the virtual space, which is then read a second time and skipped.
            comp->position--;
            int32_t t = lex_word(comp, word, wlen, c, value);
            if (t != NO_TOKEN) return t;
            in_word = false;
            wlen = 0;
            continue;
        }
        switch (c) {
            case 10:
                comp->line++;
                break;
            case '/': {
                int n = lex_peek(comp);
                if (comp->position < comp->size && n == '*') {
                    comp->position++;
                    // Runs to the first closing mark, so these comments don't nest; an unclosed
                    // one swallows the rest of the text.
                    while (comp->position < comp->size) {
                        char b = comp->source[comp->position++];
                        if (b == 10) comp->line++;
                        if (b == '*' && comp->position < comp->size && comp->source[comp->position] == '/') {
                            comp->position++;
                            break;
                        }
                    }
                    break;
                }
                if (comp->position < comp->size && n == '/') {
                    // Stops in front of the line break, so the main loop still sees it and counts
                    // the line.
                    while (comp->position < comp->size && comp->source[comp->position] != 10 &&
                           comp->source[comp->position] != 13)
                        comp->position++;
                    break;
                }
                return '/';
            }
            case ';':
                // Only a token while semicolon_mode is set; otherwise it separates like a space.
                if (comp->semicolon_mode) return ';';
                break;
            case '|':
            case '&':
            case '=': {
                // The same character twice makes one token: ||, && or ==. A single | or & has its
                // own token code, while a single = is returned as the character itself.
                if (comp->position < comp->size && lex_peek(comp) == c) {
                    comp->position++;
                    return c == '|' ? TK_OROR : (c == '&' ? TK_ANDAND : TK_EQ);
                }
                return c == '|' ? (int32_t)TK_OR : (c == '&' ? (int32_t)TK_AND : (int32_t)'=');
            }
            case '!':
                if (comp->position < comp->size && lex_peek(comp) == '=') {
                    comp->position++;
                    return TK_NEQ;
                }
                return '!';
            case '<':
            case '>': {
                // The doubled sign is tested first, then the one with =. Whatever else follows is
                // left unread and the sign is returned alone.
                int n = comp->position < comp->size ? lex_peek(comp) : ' ';
                if (n == c) {
                    comp->position++;
                    return c == '<' ? TK_LSHIFT : TK_RSHIFT;
                }
                if (n == '=') {
                    comp->position++;
                    return c == '<' ? TK_LEQ : TK_GEQ;
                }
                return c;
            }
            case '^':
                return TK_XOR;
            case '%':
            case '(':
            case ')':
            case '*':
            case '+':
            case ',':
            case '-':
            case ':':
            case '[':
            case ']':
            case '{':
            case '}':
            case '~':
                return c;
            default:
                break;  // separators
        }
    }
}
