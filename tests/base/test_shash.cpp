// Hash table: bucket counts, collisions, number keys, listing and walking.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "base/shash.h"
#include "base/smem.h"

// Checks the hash table through its value calls, the general lookup, the list copy and the
// iterator. This function computes the expected bucket independently, as h * 31 + c over the bytes
// modulo the bucket count, so "a" (97) lands in bucket 44 of 53. With it the tests can build
// collisions and predict where an entry lies; a change of the table's hash has to be made here
// too. The fixture compares memory usage before and after each test, so every table and list must
// be released inside the test body.
static uint32_t bucket_of(const std::string& key, uint32_t count) {
    uint32_t h = 0;
    for (unsigned char c : key) h = h * 31 + c;
    return h % count;
}

// Two distinct keys of the same bucket.
static std::pair<std::string, std::string> colliding_keys(uint32_t count) {
    // Remembers the first key seen for each bucket; emplace fails once a bucket is taken, and that
    // pair is returned. With count buckets this ends after at most count + 1 keys. For 53 buckets
    // k19 and k30 are the first to meet, both in bucket 46.
    std::map<uint32_t, std::string> seen;
    for (int i = 0;; i++) {
        std::string k = 'k' + std::to_string(i);
        auto [it, fresh] = seen.emplace(bucket_of(k, count), k);
        if (!fresh) return {it->second, k};
    }
}

class ShashTest : public ::testing::Test {
protected:
    void SetUp() override { usage = smem_get_usage(); }
    // Runs after the test body, so a table, entry, copied key or list that was not freed shows up
    // as a difference in usage.
    void TearDown() override { EXPECT_EQ(smem_get_usage(), usage) << "leaked blocks"; }
    uint64_t usage = 0;
};

// The argument has two meanings: the small values 0, 3, 5 and 15 select a preset size, while 16
// and 100 are taken as the bucket count itself.
TEST_F(ShashTest, BucketCounts) {
    struct {
        int n;
        uint32_t count;
    } cases[] = {
        {0, 53}, {3, 389}, {5, 1543}, {15, 1572869}, {16, 16}, {100, 100},
    };
    for (auto& c : cases) {
        shash* t = shash_new(c.n);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->count, c.count) << c.n;
        shash_remove(t);
    }
    shash_remove(nullptr);
}

TEST_F(ShashTest, SetAndGet) {
    shash* t = shash_new(0);
    EXPECT_EQ(shash_get_value("a", -1, t), -1);
    EXPECT_EQ(shash_set_value("a", 5, t), 0);
    EXPECT_EQ(shash_set_value("", 6, t), 0);
    EXPECT_EQ(shash_get_value("a", -1, t), 5);
    EXPECT_EQ(shash_get_value("", -1, t), 6);
    // The hash of an empty key stays 0. The other key, "a", lies in bucket 44, so the head of
    // bucket 0 can only be the empty one.
    EXPECT_EQ(t->buckets[0]->key[0], 0) << "the empty key lies in bucket 0";
    // Replacing keeps one entry and resets the type.
    shash_entry* e = shash_lookup("a", -1, 0, 0, 0, nullptr, t);
    ASSERT_NE(e, nullptr);
    e->type = 9;
    EXPECT_EQ(shash_set_value("a", 0xFFFFFFFFu, t), 0);
    EXPECT_EQ(e->type, 0);
    // The value is stored as 32 bits and read back signed, so 0xFFFFFFFF comes out as -1 and
    // cannot be told from a default of -1; hence the default 0 here.
    EXPECT_EQ(shash_get_value("a", 0, t), -1) << "the low 32 bits as signed";
    EXPECT_EQ(shash_set_value("x", 1, nullptr), -1);
    EXPECT_EQ(shash_set_value(nullptr, 1, t), -1);
    EXPECT_EQ(shash_get_value("a", 7, nullptr), 7);
    EXPECT_EQ(shash_get_value(nullptr, 7, t), 7);
    shash_remove(t);
}

TEST_F(ShashTest, NumberKeys) {
    shash* t = shash_new(2);
    // Number keys are stored as upper-case hexadecimal text without leading zeros: 255 becomes
    // "FF". Number and string calls therefore reach the same entry.
    EXPECT_EQ(shash_set_value_by_int(255, 7, t), 0);
    EXPECT_EQ(shash_get_value("FF", -1, t), 7);
    EXPECT_EQ(shash_get_value_by_int(255, -1, t), 7);
    EXPECT_EQ(shash_set_value_by_int(0, 1, t), 0);
    EXPECT_EQ(shash_get_value("0", -1, t), 1);
    EXPECT_EQ(shash_set_value_by_int((uint32_t)-1, 2, t), 0);
    EXPECT_EQ(shash_get_value("FFFFFFFF", -1, t), 2);
    EXPECT_EQ(shash_get_value_by_int(256, -1, t), -1);
    shash_remove(t);
}

TEST_F(ShashTest, LookupCreatesAndReports) {
    shash* t = shash_new(0);
    // Starts at a value the lookup never reports, so the 0 below must have been written by the
    // call.
    int created = 5;
    shash_entry* e = shash_lookup("key", -1, 0, 3, 4, &created, t);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(created, 0);
    const char* key = "key";
    e = shash_lookup(key, -1, 1, 3, 4, &created, t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_NE(e->key, key) << "the key is copied";
    EXPECT_STREQ(e->key, "key");
    EXPECT_EQ(e->type, 3);
    EXPECT_EQ(e->value, 4);
    EXPECT_EQ(shash_lookup("key", -1, 1, 0, 0, &created, t), e);
    EXPECT_EQ(created, 0);
    // A given bucket is searched directly; a key in another bucket is not found.
    uint32_t b = bucket_of("key", t->count);
    EXPECT_EQ(shash_lookup("key", (int)b, 0, 0, 0, nullptr, t), e);
    // The modulo wraps from the last bucket to 0, so the wrong bucket is still a valid one.
    EXPECT_EQ(shash_lookup("key", (int)((b + 1) % t->count), 0, 0, 0, nullptr, t), nullptr);
    // Valid buckets run from 0 to count - 1. The create flag is set, yet nothing may be added
    // outside that range.
    EXPECT_EQ(shash_lookup("key", (int)t->count, 1, 0, 0, nullptr, t), nullptr) << "bucket out of range";
    // Entries without key: only through a bucket.
    EXPECT_EQ(shash_lookup(nullptr, -1, 1, 0, 0, &created, t), nullptr);
    // Without a key there is nothing to hash, so the caller has to name the bucket, both to create
    // the entry and to find it again.
    shash_entry* anon = shash_lookup(nullptr, 7, 1, 0, 11, &created, t);
    ASSERT_NE(anon, nullptr);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(anon->key, nullptr);
    EXPECT_EQ(shash_lookup(nullptr, 7, 0, 0, 0, nullptr, t), anon);
    EXPECT_EQ(shash_lookup(nullptr, 8, 0, 0, 0, nullptr, t), nullptr);
    EXPECT_EQ(shash_lookup("key", -1, 1, 0, 0, &created, nullptr), nullptr);
    shash_remove(t);
}

TEST_F(ShashTest, CollidingKeysAndListOrder) {
    shash* t = shash_new(0);
    auto [first, second] = colliding_keys(t->count);
    uint32_t b = bucket_of(first, t->count);
    ASSERT_EQ(b, bucket_of(second, t->count));
    shash_set_value(first.c_str(), 1, t);
    shash_set_value(second.c_str(), 2, t);
    EXPECT_EQ(shash_get_value(first.c_str(), -1, t), 1);
    EXPECT_EQ(shash_get_value(second.c_str(), -1, t), 2);
    EXPECT_STREQ(t->buckets[b]->key, second.c_str()) << "the newest entry heads its chain";

    // An entry in a lower bucket comes first in the list.
    std::string low;
    // Looks for a key in a bucket below b, which needs b to be above 0. With 53 buckets b is 46,
    // and z0 in bucket 14 already fits.
    for (int i = 0; low.empty(); i++) {
        std::string k = 'z' + std::to_string(i);
        if (bucket_of(k, t->count) < b) low = k;
    }
    shash_set_value(low.c_str(), 3, t);
    shash_entry* list = shash_get_list(t);
    ASSERT_NE(list, nullptr);
    // The list comes without a count; callers derive it from the block size, so the block has to
    // be exactly three entries long.
    ASSERT_EQ(smem_get_size(list), 3 * sizeof(shash_entry));
    EXPECT_STREQ(list[0].key, low.c_str());
    EXPECT_STREQ(list[1].key, second.c_str());
    EXPECT_STREQ(list[2].key, first.c_str());
    EXPECT_EQ(list[1].value, 2);
    // Only the array is a copy. Its keys must not be freed through the list or used after the
    // table is removed.
    EXPECT_EQ(list[1].key, t->buckets[b]->key) << "keys point into the table";
    EXPECT_EQ(list[2].next, nullptr);
    smem_free(list);
    shash_remove(t);
}

TEST_F(ShashTest, ListGrowsAndIsCutToSize) {
    shash* t = shash_new(100);
    EXPECT_EQ(shash_get_list(t), nullptr) << "empty table";
    EXPECT_EQ(shash_get_list(nullptr), nullptr);
    for (int i = 0; i < 21; i++) shash_set_value(("item" + std::to_string(i)).c_str(), (uint32_t)i, t);
    shash_entry* list = shash_get_list(t);
    ASSERT_NE(list, nullptr);
    // The block must have no spare room at its end, since a caller dividing its size by the entry
    // size would read unused entries.
    ASSERT_EQ(smem_get_size(list), 21 * sizeof(shash_entry));
    std::set<int64_t> values;
    for (int i = 0; i < 21; i++) values.insert(list[i].value);
    EXPECT_EQ(values.size(), 21u);
    smem_free(list);
    shash_remove(t);
}

TEST_F(ShashTest, IteratorVisitsEveryEntryOnce) {
    shash* t = shash_new(0);  // 53 buckets: 500 keys make long chains
    for (int i = 0; i < 500; i++) shash_set_value(('n' + std::to_string(i)).c_str(), (uint32_t)i, t);
    // Adds an entry without a key to bucket 0, so the walk has to return 501 entries and not skip
    // this one.
    shash_lookup(nullptr, 0, 1, 0, 999, nullptr, t);
    shash_iterator it;
    shash_iterator_init(&it, t);
    std::multiset<int64_t> seen;
    while (shash_entry* e = shash_iterator_next(&it)) seen.insert(e->value);
    EXPECT_EQ(seen.size(), 501u);
    // The multiset counts visits and the set counts distinct values. Both being 501 means that no
    // entry was missed or returned twice.
    EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), 501u);
    EXPECT_EQ(shash_iterator_next(&it), nullptr) << "stays at the end";

    shash* empty = shash_new(1);
    shash_iterator_init(&it, empty);
    EXPECT_EQ(shash_iterator_next(&it), nullptr);
    shash_iterator_init(nullptr, t);
    EXPECT_EQ(shash_iterator_next(nullptr), nullptr);
    shash_remove(empty);
    shash_remove(t);
}
