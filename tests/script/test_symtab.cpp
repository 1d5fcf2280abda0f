// Symbol table: hash and bucket values, add and find, removed entries,
// copy and the array of live entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/smem.h"
#include "script/tur_symtab.h"
#include "tests/common/test_util.h"

namespace {

// Drives the symbol table directly and checks its buckets and chains as well as its return values.
// Hash values are pinned first, because later tests use tur_symtab_hash to work out which bucket
// an entry belongs in. Each test owns the tables and arrays it makes and must release them: the
// environment starts smem before the tests and afterwards expects usage to be back at 0 before
// shutting it down. A forgotten free therefore shows at the end of the run, not in the test that
// caused it.
class Env : public ::testing::Environment {
public:
    void SetUp() override { smem_global_init(); }
    void TearDown() override {
        EXPECT_EQ(smem_get_usage(), 0u);
        smem_global_deinit();
    }
};
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

TEST(Symtab, HashAndBuckets) {
    // Each step is h * 31 + byte: 97, 3105, 96354. Size 0 gives the sum itself, and 96354 is 53 *
    // 1818, so its bucket of 53 is 0.
    EXPECT_EQ(tur_symtab_hash("abc", 0), 96354u);
    EXPECT_EQ(tur_symtab_hash("abc", 53), 0u);
    EXPECT_EQ(tur_symtab_hash("abc", 6151), 4089u);
    EXPECT_EQ(tur_symtab_hash("x", 0), 120u);
    EXPECT_EQ(tur_symtab_hash("x", 53), 14u);
    EXPECT_EQ(tur_symtab_hash("", 53), 0u);
    // Bytes are unsigned and the sum wraps in 32 bits.
    EXPECT_EQ(tur_symtab_hash("\xff", 0), 255u);
    std::string longname(100, 'z');
    uint32_t h = 0;
    for (char c : longname) h = h * 31 + (unsigned char)c;
    EXPECT_EQ(tur_symtab_hash(longname.c_str(), 0), h);
}

TEST(Symtab, SizesSelectPrimesOrCountsThemselves) {
    const struct {
        int32_t size;
        int32_t buckets;
    } cases[] = {{0, 53}, {3, 389}, {5, 1543}, {7, 6151}, {15, 1572869}, {16, 16}, {1000, 1000}};
    for (auto c : cases) {
        tur_symtab t = {};
        ASSERT_EQ(tur_symtab_new(c.size, &t), 0);
        EXPECT_EQ(t.bucket_count, c.buckets) << c.size;
        EXPECT_EQ(tur_symtab_free(&t), 0);
    }
    EXPECT_EQ(tur_symtab_new(0, nullptr), -1);
    tur_symtab none = {};
    // A zeroed table has no buckets: freeing it reports -1, and a lookup that asks to add returns
    // null.
    EXPECT_EQ(tur_symtab_free(&none), -1);
    EXPECT_EQ(tur_symtab_lookup("a", -1, 1, 2, 1, nullptr, &none, 0), nullptr);
}

TEST(Symtab, AddFindAndFloats) {
    tur_symtab t = {};
    tur_symtab_new(0, &t);
    // Starts at 9 so that the checks prove the lookup writes the flag, both when it adds and when
    // it finds.
    uint8_t created = 9;
    tur_symbol* a = tur_symtab_lookup("speed", -1, 1, TUR_SYM_INT, 42, &created, &t, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(created, 1);
    // The name exists, so the new value 7 is ignored and the entry keeps 42.
    tur_symbol* b = tur_symtab_lookup("speed", -1, 1, TUR_SYM_INT, 7, &created, &t, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(b->val.i, 42);
    // With the precomputed bucket.
    EXPECT_EQ(tur_symtab_lookup("speed", (int32_t)tur_symtab_hash("speed", 53), 0, 0, 0, nullptr, &t, 0), a);
    EXPECT_EQ(tur_symtab_lookup("Speed", -1, 0, 0, 0, &created, &t, 0), nullptr);
    EXPECT_EQ(created, 0);
    tur_symbol* f = tur_symtab_lookup("pi", -1, 1, TUR_SYM_FLOAT, 0, nullptr, &t, 3.14159265f);
    float pi = 3.14159265f;
    EXPECT_EQ(memcmp(&f->val.f, &pi, 4), 0);
    // Names that share a bucket: newest first in the chain.
    tur_symbol* x1 = tur_symtab_lookup("x", -1, 1, TUR_SYM_INT, 1, nullptr, &t, 0);
    std::string twin = "x";
    // Finds "Tq": 84 * 31 + 113 is 2717, which leaves 14 modulo 53, the bucket of "x".
    for (char c = 'A'; c <= 'z'; c++) {
        std::string n = std::string(1, c) + "q";
        if (tur_symtab_hash(n.c_str(), 53) == tur_symtab_hash("x", 53)) {
            twin = n;
            break;
        }
    }
    ASSERT_NE(twin, "x");
    tur_symbol* x2 = tur_symtab_lookup(twin.c_str(), -1, 1, TUR_SYM_INT, 2, nullptr, &t, 0);
    EXPECT_EQ(t.buckets[tur_symtab_hash("x", 53)], x2);
    EXPECT_EQ(x2->next, x1);
    EXPECT_EQ(tur_symtab_lookup("x", -1, 0, 0, 0, nullptr, &t, 0), x1);
    tur_symtab_free(&t);
}

TEST(Symtab, ArrayCopyAndRemovedEntries) {
    tur_symtab t = {};
    tur_symtab_new(0, &t);
    // A nonzero start proves that an empty result also sets the count.
    size_t n = 99;
    EXPECT_EQ(tur_symtab_to_array(&t, &n), nullptr);
    EXPECT_EQ(n, 0u);
    tur_symtab_lookup("gone", -1, 1, TUR_SYM_REMOVED, 1, nullptr, &t, 0);
    EXPECT_EQ(tur_symtab_to_array(&t, &n), nullptr);
    for (int i = 0; i < 20; i++)
        tur_symtab_lookup(('p' + std::to_string(i)).c_str(), -1, 1, TUR_SYM_INT, i, nullptr, &t, 0);
    tur_symtab_item* items = tur_symtab_to_array(&t, &n);
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(smem_get_size(items), 20 * sizeof(tur_symtab_item));
    // Bucket order, then chain order.
    for (size_t i = 1; i < n; i++)
        EXPECT_LE(tur_symtab_hash(items[i - 1].name, 53), tur_symtab_hash(items[i].name, 53));
    smem_free(items);

    tur_symtab c = {};
    ASSERT_EQ(tur_symtab_copy(&c, &t), 0);
    EXPECT_EQ(c.bucket_count, 53);
    for (int32_t b = 0; b < 53; b++) {
        const tur_symbol* s1 = t.buckets[b];
        const tur_symbol* s2 = c.buckets[b];
        // Walks both chains in step. Both pointers must be null afterwards, so a dropped, added or
        // reordered entry fails.
        for (; s1 && s2; s1 = s1->next, s2 = s2->next) {
            EXPECT_STREQ(s1->name, s2->name);
            // Different pointers show that the copy has its own names, so both tables can be
            // freed.
            EXPECT_NE(s1->name, s2->name);
            EXPECT_EQ(s1->type, s2->type);
            EXPECT_EQ(s1->val.i, s2->val.i);
        }
        EXPECT_EQ(s1, nullptr);
        EXPECT_EQ(s2, nullptr);
    }
    EXPECT_EQ(tur_symtab_copy(nullptr, &t), -1);
    tur_symtab_free(&c);
    tur_symtab_free(&t);
}

}  // namespace
