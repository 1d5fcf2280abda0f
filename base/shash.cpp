// String-keyed hash table.
#include "base/shash.h"

#include <cstring>

#include "base/smem.h"
#include "base/sstr.h"

// Maps string keys to 64-bit values through chained buckets whose number never changes, so long
// chains are the price of a small table. Reads and writes by key, or by a number turned into hex
// text, all go through shash_lookup, which both finds and inserts. Entries leave only when the
// whole table is freed; the list and the iterator walk buckets in index order.
static const uint32_t g_shash_primes[16] = {53,    97,    193,   389,   769,    1543,   3079,   6151,
                                            12289, 24593, 49157, 98317, 196613, 393241, 786433, 1572869};

// Small arguments are indexes, not sizes: 3 gives 389 buckets, while 16 gives just 16, fewer than
// the 53 for 0 or a negative number.
shash* shash_new(int n) {
    uint32_t count = n < 0 ? g_shash_primes[0] : n < 16 ? g_shash_primes[n] : (uint32_t)n;
    shash* t = (shash*)smem_alloc(sizeof(shash));
    if (!t) return nullptr;
    t->count = count;
    t->buckets = (shash_entry**)smem_alloc(sizeof(shash_entry*) * count);
    if (!t->buckets) {
        smem_free(t);
        return nullptr;
    }
    memset(t->buckets, 0, sizeof(shash_entry*) * count);
    return t;
}

// Frees the entries and their key copies but not what a value may point to; that stays with
// whoever stored it.
void shash_remove(shash* table) {
    if (!table) return;
    for (uint32_t i = 0; i < table->count; i++) {
        shash_entry* e = table->buckets[i];
        while (e) {
            shash_entry* next = e->next;
            smem_free(e->key);
            smem_free(e);
            e = next;
        }
    }
    smem_free(table->buckets);
    smem_free(table);
}

// For "AB" the hash is 65 * 31 + 66 = 2081, which lands in bucket 14 of 53. Reading bytes as
// unsigned keeps the result the same whether char is signed or not.
static uint32_t shash_bucket(const char* key, const shash* table) {
    uint32_t h = 0;
    if (key)
        for (const unsigned char* p = (const unsigned char*)key; *p; p++) h = h * 31 + *p;
    return table && table->count ? h % table->count : 0;
}

// An existing entry is returned untouched even with create set, so type and value apply to new
// entries only. An explicit bucket is not checked against the key: an entry added under another
// bucket than its hash is missed by later lookups with bucket -1.
shash_entry* shash_lookup(const char* key, int bucket, int create, int32_t type, int64_t value, int* created,
                          shash* table) {
    if (created) *created = 0;
    if (!table) return nullptr;
    uint32_t b;
    if (bucket < 0) {
        if (!key) return nullptr;
        b = shash_bucket(key, table);
    } else {
        if ((uint32_t)bucket >= table->count) return nullptr;
        b = (uint32_t)bucket;
    }
    for (shash_entry* e = table->buckets[b]; e; e = e->next) {
        if (key ? e->key && strcmp(e->key, key) == 0 : !e->key) return e;
    }
    if (!create) return nullptr;
    shash_entry* e = (shash_entry*)smem_alloc(sizeof(shash_entry));
    if (!e) return nullptr;
    e->key = nullptr;
    if (key) {
        // The copy lets callers pass a short-lived buffer, as shash_set_value_by_int does with its
        // stack array.
        e->key = smem_strdup(key);
        if (!e->key) {
            smem_free(e);
            return nullptr;
        }
    }
    e->type = type;
    e->value = value;
    // Linking comes after every allocation has succeeded, so a failure leaves the table unchanged.
    e->next = table->buckets[b];
    table->buckets[b] = e;
    if (created) *created = 1;
    return e;
}

// Returns the low 32 bits of the value: 0xFFFFFFFF stored by shash_set_value reads back as -1.
int32_t shash_get_value(const char* key, int32_t default_value, shash* table) {
    if (!key) return default_value;
    shash_entry* e = shash_lookup(key, -1, 0, 0, 0, nullptr, table);
    return e ? (int32_t)(uint32_t)e->value : default_value;
}

int shash_set_value(const char* key, uint32_t value, shash* table) {
    if (!table || !key) return -1;
    shash_entry* e = shash_lookup(key, -1, 1, 0, 0, nullptr, table);
    if (!e) return -1;  // the allocator has already logged the failure
    // Set here because a found entry keeps its old type and value.
    e->type = 0;
    e->value = value;
    return 0;
}

int shash_set_value_by_int(uint32_t number, uint32_t value, shash* table) {
    char key[12];
    sstr_int_to_hex(number, key);
    return shash_set_value(key, value, table);
}

int32_t shash_get_value_by_int(uint32_t number, int32_t default_value, shash* table) {
    char key[12];
    sstr_int_to_hex(number, key);
    return shash_get_value(key, default_value, table);
}

shash_entry* shash_get_list(shash* table) {
    if (!table) return nullptr;
    const size_t step = 8;  // grows by 256 bytes at a time
    shash_entry* list = nullptr;
    size_t n = 0, capacity = 0;
    for (uint32_t i = 0; i < table->count; i++) {
        for (shash_entry* e = table->buckets[i]; e; e = e->next) {
            if (n == capacity) {
                shash_entry* grown = (shash_entry*)smem_resize(list, (capacity + step) * sizeof(shash_entry));
                if (!grown) {
                    smem_free(list);
                    return nullptr;
                }
                list = grown;
                capacity += step;
            }
            list[n].key = e->key;
            list[n].type = e->type;
            list[n].value = e->value;
            list[n].next = nullptr;
            n++;
        }
    }
    // With 10 entries the capacity is 16, so the block is cut from 512 to 320 bytes.
    if (n && n < capacity) {
        shash_entry* cut = (shash_entry*)smem_resize(list, n * sizeof(shash_entry));
        if (!cut) {
            // Callers count the records by the block size: never hand out slack.
            smem_free(list);
            return nullptr;
        }
        list = cut;
    }
    return list;
}

void shash_iterator_init(shash_iterator* iterator, shash* table) {
    if (!iterator) return;
    iterator->table = table;
    iterator->bucket = 0;
    iterator->entry = nullptr;
}

shash_entry* shash_iterator_next(shash_iterator* iterator) {
    if (!iterator || !iterator->table) return nullptr;
    if (iterator->entry && iterator->entry->next) {
        iterator->entry = iterator->entry->next;
        return iterator->entry;
    }
    shash* t = iterator->table;
    while ((uint32_t)iterator->bucket < t->count) {
        // The index moves on before the chain is walked, so the next call continues through
        // entry->next and then starts at the following bucket.
        shash_entry* e = t->buckets[iterator->bucket++];
        if (e) {
            iterator->entry = e;
            return e;
        }
    }
    iterator->entry = nullptr;
    return nullptr;
}
