// Symbol table: fixed bucket count, no resizing, no single-entry deletion
// (removed properties keep their entry with type TUR_SYM_REMOVED).
#include "script/tur_symtab.h"

#include <cstring>

#include "base/smem.h"

// Maps names to small typed values through chained hash buckets. Lookup hashes a name, or takes a
// bucket worked out beforehand, walks that chain and, when asked, puts a new entry at its head.
// Each entry owns its copy of the name, so cloning duplicates the text and freeing releases it,
// while the array export only borrows it. The bucket count stays fixed for a table's life, which
// keeps precomputed buckets valid.
static const int32_t g_symtab_primes[16] = {53,    97,    193,   389,   769,    1543,   3079,   6151,
                                            12289, 24593, 49157, 98317, 196613, 393241, 786433, 1572869};

// A size from 0 to 15 picks a prime and anything larger is the bucket count itself: 3 gives 389,
// 100 gives 100, and a negative size falls back to 53. The result is 0 even when the buckets could
// not be allocated.
int32_t tur_symtab_new(int32_t size, tur_symtab* table) {
    if (!table) return -1;
    int32_t count = (size >= 0 && size < 16) ? g_symtab_primes[size] : size;
    if (count < 1) count = g_symtab_primes[0];
    table->bucket_count = count;
    table->buckets = (tur_symbol**)smem_alloc((size_t)count * sizeof(tur_symbol*));
    if (table->buckets) memset(table->buckets, 0, (size_t)count * sizeof(tur_symbol*));
    return 0;
}

// Arithmetic wraps at 32 bits and bytes count as unsigned. "ab" gives 97 * 31 + 98 = 3105, which
// is bucket 31 of 53. Precomputed buckets must come from this same formula, or one name could land
// in two chains.
uint32_t tur_symtab_hash(const char* name, uint32_t count) {
    uint32_t h = 0;
    if (name)
        for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = h * 31 + *p;
    return count ? h % count : h;
}

tur_symbol* tur_symtab_lookup(const char* name, int32_t bucket, int add, int32_t type, int32_t int_value,
                              uint8_t* created, tur_symtab* table, float float_value) {
    if (created) *created = 0;
    if (!table || !table->buckets || !name) return nullptr;
    uint32_t b = bucket < 0 ? tur_symtab_hash(name, (uint32_t)table->bucket_count) : (uint32_t)bucket;
    // A precomputed bucket comes from compiled code; keep it inside the table.
    if (b >= (uint32_t)table->bucket_count) b = tur_symtab_hash(name, (uint32_t)table->bucket_count);
    // Entries are published whole at the head of their chain (release):
    // container properties are read without a lock while one is added.
    tur_symbol* head = __atomic_load_n(&table->buckets[b], __ATOMIC_ACQUIRE);
    // A match is returned as it stands, even one marked removed; the type and value passed in are
    // used only for a new entry.
    for (tur_symbol* s = head; s; s = s->next)
        if (strcmp(s->name, name) == 0) return s;
    if (!add) return nullptr;
    tur_symbol* s = (tur_symbol*)smem_alloc(sizeof(tur_symbol));
    if (!s) return nullptr;
    s->name = smem_strdup(name);
    if (!s->name) {
        smem_free(s);
        return nullptr;
    }
    s->type = type;
    if (type == TUR_SYM_FLOAT)
        s->val.f = float_value;
    else
        s->val.i = int_value;
    // Adders must be serialised by the caller: two that linked to the same head would lose one
    // entry.
    s->next = head;
    __atomic_store_n(&table->buckets[b], s, __ATOMIC_RELEASE);
    if (created) *created = 1;
    return s;
}

static void symtab_free_chain(tur_symbol* s) {
    while (s) {
        tur_symbol* next = s->next;
        smem_free(s->name);
        smem_free(s);
        s = next;
    }
}

tur_symbol* tur_symtab_clone_chain(const tur_symbol* entry) {
    tur_symbol* head = nullptr;
    tur_symbol** tail = &head;
    for (; entry; entry = entry->next) {
        tur_symbol* s = (tur_symbol*)smem_alloc(sizeof(tur_symbol));
        if (!s) break;
        s->name = smem_strdup(entry->name);
        if (!s->name) {
            smem_free(s);
            break;
        }
        s->type = entry->type;
        s->val = entry->val;
        // Ends the chain at every step, so a failed allocation still leaves a well-formed list of
        // the entries copied so far, in source order.
        s->next = nullptr;
        *tail = s;
        tail = &s->next;
    }
    return head;
}

// Overwrites dst without freeing what it held. The equal bucket count lets every chain keep its
// index without rehashing.
int32_t tur_symtab_copy(tur_symtab* dst, const tur_symtab* src) {
    if (!dst || !src) return -1;
    dst->bucket_count = src->bucket_count;
    dst->buckets = nullptr;
    if (!src->buckets) return 0;
    dst->buckets = (tur_symbol**)smem_alloc((size_t)src->bucket_count * sizeof(tur_symbol*));
    if (!dst->buckets) return 0;
    for (int32_t i = 0; i < src->bucket_count; i++) dst->buckets[i] = tur_symtab_clone_chain(src->buckets[i]);
    return 0;
}

tur_symtab_item* tur_symtab_to_array(const tur_symtab* table, size_t* count) {
    if (count) *count = 0;
    if (!table || !table->buckets) return nullptr;
    tur_symtab_item* items = nullptr;
    size_t n = 0, cap = 0;
    for (int32_t b = 0; b < table->bucket_count; b++) {
        for (const tur_symbol* s = table->buckets[b]; s; s = s->next) {
            if (!s->name || s->type == TUR_SYM_REMOVED) continue;
            if (n == cap) {
                // Doubled: a table of many entries is copied a few times, not
                // once per eight of them.
                const size_t want = cap ? cap * 2 : 8;
                tur_symtab_item* grown = (tur_symtab_item*)smem_resize(items, want * sizeof(tur_symtab_item));
                if (!grown) {
                    smem_free(items);
                    return nullptr;
                }
                items = grown;
                cap = want;
            }
            items[n].name = s->name;
            items[n].type = s->type;
            items[n].val = s->val;
            n++;
        }
    }
    if (n == 0) {
        smem_free(items);
        return nullptr;
    }
    // Nine entries fill a block grown to 16, which is cut to 9 here; if shrinking fails, the
    // larger block is still valid.
    if (n != cap) {
        tur_symtab_item* trimmed = (tur_symtab_item*)smem_resize(items, n * sizeof(tur_symtab_item));
        if (trimmed) items = trimmed;
    }
    if (count) *count = n;
    return items;
}

int32_t tur_symtab_free(tur_symtab* table) {
    if (!table || !table->buckets) return -1;
    for (int32_t i = 0; i < table->bucket_count; i++) symtab_free_chain(table->buckets[i]);
    smem_free(table->buckets);
    // Makes later lookups find nothing and a second free return -1.
    table->buckets = nullptr;
    return 0;
}
