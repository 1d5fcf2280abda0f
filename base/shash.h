// String-keyed hash table with chained buckets. Not locked: its owner
// serialises access (the profile does it with its srwlock).
#pragma once
#include <cstddef>
#include <cstdint>

// 32 bytes, a managed block. New entries go to the front of their chain.
struct shash_entry {
    char* key;      // managed copy; may be null
    int32_t type;   // free for the user; the setters store 0
    int64_t value;  // a number or a pointer
    shash_entry* next;
};
static_assert(sizeof(shash_entry) == 32, "entries and list records are 32 bytes");

struct shash {
    uint32_t count;  // bucket count, fixed at creation
    shash_entry** buckets;
};

struct shash_iterator {
    shash* table;
    int32_t bucket;  // next bucket to look at
    shash_entry* entry;
};

// n 0..15 picks a prime bucket count (53 ... 1572869); larger n is the count.
shash* shash_new(int n);
void shash_remove(shash* table);
// Bucket of a key: h = h * 31 + byte over the key (unsigned 32-bit), mod
// the bucket count. bucket < 0: computed from key (then required); else that bucket is searched.
// A null key finds the first entry without key. created is set to 0 first,
// to 1 when a new entry (copy of key, type, value) was added.
shash_entry* shash_lookup(const char* key, int bucket, int create, int32_t type, int64_t value, int* created,
                          shash* table);
int32_t shash_get_value(const char* key, int32_t default_value, shash* table);
int shash_set_value(const char* key, uint32_t value, shash* table);
// The key is the number's uppercase hexadecimal text ("FF" for 255).
int shash_set_value_by_int(uint32_t number, uint32_t value, shash* table);
int32_t shash_get_value_by_int(uint32_t number, int32_t default_value, shash* table);
// A new managed array of every entry in bucket and chain order (next is
// null, keys point into the table); null when empty. Its block size is
// 32 x the entry count; the caller frees it.
shash_entry* shash_get_list(shash* table);
void shash_iterator_init(shash_iterator* iterator, shash* table);
shash_entry* shash_iterator_next(shash_iterator* iterator);
