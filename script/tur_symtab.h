// String-keyed symbol table of the script language: a fixed prime bucket
// count with chained entries. Global names, function scopes and container
// properties all use it.
#pragma once
#include <cstddef>
#include <cstdint>

// Entry types.
#define TUR_SYM_LOCAL 0
#define TUR_SYM_VAR 1
#define TUR_SYM_INT 2
#define TUR_SYM_FLOAT 3
#define TUR_SYM_BUILTIN 17
#define TUR_SYM_REMOVED 21

union tur_symval {
    int32_t i;
    float f;
};

struct tur_symbol {
    char* name;
    int32_t type;
    tur_symval val;
    tur_symbol* next;
};

// A table without buckets finds nothing and adds nothing.
struct tur_symtab {
    int32_t bucket_count;
    tur_symbol** buckets;
};

// One item of tur_symtab_to_array; the name is the table's own text.
struct tur_symtab_item {
    const char* name;
    int32_t type;
    tur_symval val;
};

int32_t tur_symtab_new(int32_t size, tur_symtab* table);
uint32_t tur_symtab_hash(const char* name, uint32_t count);
tur_symbol* tur_symtab_lookup(const char* name, int32_t bucket, int add, int32_t type, int32_t int_value,
                              uint8_t* created, tur_symtab* table, float float_value);
int32_t tur_symtab_copy(tur_symtab* dst, const tur_symtab* src);
// Managed array of the live named entries, or null; *count gets their number.
tur_symtab_item* tur_symtab_to_array(const tur_symtab* table, size_t* count);
int32_t tur_symtab_free(tur_symtab* table);
tur_symbol* tur_symtab_clone_chain(const tur_symbol* entry);
