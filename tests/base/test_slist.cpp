// String lists: adding, deleting, moving, sorting, and their "KSTRLIST" files
// including malformed ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// Tests the string list: its index operations, its sort and its file format. Items are kept as
// bytes in one data buffer, with an index that gives their order, so several tests look at the
// data and used fields directly and not only at the texts. The sort is compared with a simple
// reference sort on generated input. The save and load tests need the registered BaseEnv for their
// 2:/ and 3:/ paths and delete their files at the end.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

// Gives the real path behind a virtual one, so the tests can read and write list files without
// going through the code under test. The returned buffer is copied and then freed with smem_free.
std::string real(const std::string& vpath) {
    char* p = sfs_make_filename(nullptr, vpath.c_str(), SFS_MAKE_REAL);
    std::string s = p ? p : "";
    smem_free(p);
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// A list that cleans up after itself.
struct List {
    slist l;
    List() { slist_init(&l); }
    // Being a destructor, this also runs when an ASSERT leaves the test early.
    ~List() { slist_deinit(&l); }
    std::vector<std::string> texts() const {
        std::vector<std::string> v;
        // The texts are copied into strings, so the result stays usable after the list changes or
        // its buffer moves.
        for (uint32_t i = 0; i < slist_get_count(&l); i++) v.push_back(slist_get_item((int)i, &l));
        return v;
    }
};

using Texts = std::vector<std::string>;

TEST(Slist, InitAddAndRange) {
    List list;
    EXPECT_EQ(list.l.selected, -1);
    EXPECT_EQ(slist_get_count(&list.l), 0u);
    EXPECT_EQ(slist_get_item(0, &list.l), nullptr);
    EXPECT_EQ(slist_add_item("one", 5, &list.l), 0);
    EXPECT_EQ(slist_add_item("", 127, &list.l), 1);
    EXPECT_EQ(slist_add_item("three", 200, &list.l), 2);  // only the low seven bits are kept
    EXPECT_EQ(slist_get_count(&list.l), 3u);
    EXPECT_EQ(list.texts(), (Texts{"one", "", "three"}));
    EXPECT_EQ(slist_get_attr(0, &list.l), 5);
    EXPECT_EQ(slist_get_attr(1, &list.l), 127);
    EXPECT_EQ(slist_get_attr(2, &list.l), 200 & 0x7F);
    // Covers the index just before the first item, the one just past the last, and one far
    // outside. Reads give null or 0, and changes are ignored, as the unchanged count shows.
    for (int bad : {-1, 3, 1000}) {
        EXPECT_EQ(slist_get_item(bad, &list.l), nullptr);
        EXPECT_EQ(slist_get_attr(bad, &list.l), 0);
        slist_delete_item(bad, &list.l);
        slist_move_item(bad, 0, &list.l);
    }
    EXPECT_EQ(slist_get_count(&list.l), 3u);
    EXPECT_EQ(slist_add_item(nullptr, 0, &list.l), -1);
    EXPECT_EQ(slist_add_item("x", 0, nullptr), -1);

    // Reset keeps the buffers for reuse.
    char* data = list.l.data;
    slist_reset(&list.l);
    EXPECT_EQ(slist_get_count(&list.l), 0u);
    EXPECT_EQ(slist_add_item("again", 0, &list.l), 0);
    // The same address shows that the buffer was kept and reused from its start.
    EXPECT_EQ(list.l.data, data);
}

TEST(Slist, ThousandItemsStayReadable) {
    List list;
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(slist_add_item(("item " + std::to_string(i)).c_str(), i % 2, &list.l), i);
    size_t size = smem_get_size(list.l.data);
    // A power of two has a single bit set, so clearing its lowest bit leaves 0: 4096 & 4095 is 0,
    // while 4097 & 4096 is not.
    EXPECT_EQ(size & (size - 1), 0u) << size;
    EXPECT_GE(size, list.l.used);
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(std::string(slist_get_item(i, &list.l)), "item " + std::to_string(i));
        EXPECT_EQ(slist_get_attr(i, &list.l), i % 2);
    }
}

TEST(Slist, DeleteClosesTheGapAndMovesSelection) {
    List list;
    for (const char* t : {"alpha", "b", "charlie", "d"}) slist_add_item(t, 0, &list.l);
    // The move makes the index order differ from the byte order: d now comes first but its bytes
    // are still last. Deleting b has to correct the positions of all items stored behind it, not
    // just of those that follow it in the index.
    slist_move_item(3, 0, &list.l);  // d alpha b charlie
    uint32_t used = list.l.used;
    slist_delete_item(2, &list.l);  // b
    EXPECT_EQ(list.texts(), (Texts{"d", "alpha", "charlie"}));
    // An item takes its attribute byte, its text and a terminating zero, so "b" frees 3 bytes.
    EXPECT_EQ(list.l.used, used - 3);
    list.l.selected = 2;
    slist_delete_item(2, &list.l);
    // The selection stood on the last item and has to step back, or it would point past the end.
    EXPECT_EQ(list.l.selected, 1);
    EXPECT_EQ(list.texts(), (Texts{"d", "alpha"}));
    // New items go after the compacted bytes.
    slist_add_item("e", 0, &list.l);
    EXPECT_EQ(list.texts(), (Texts{"d", "alpha", "e"}));
    slist_delete_item(0, &list.l);
    slist_delete_item(0, &list.l);
    list.l.selected = 0;
    slist_delete_item(0, &list.l);
    // The selection stays at 0 when the last item goes; it does not return to the initial -1.
    EXPECT_EQ(list.l.selected, 0);
    EXPECT_EQ(slist_get_count(&list.l), 0u);
    EXPECT_EQ(list.l.used, 0u);
}

TEST(Slist, MoveTouchesOnlyTheIndex) {
    List list;
    for (const char* t : {"0", "1", "2"}) slist_add_item(t, 0, &list.l);
    std::string bytes(list.l.data, list.l.used);
    // A move takes the item out and puts it in at the new place, so 1 and 2 shift forward by one;
    // it is not an exchange of two items.
    slist_move_item(0, 2, &list.l);
    EXPECT_EQ(list.texts(), (Texts{"1", "2", "0"}));
    EXPECT_EQ(std::string(list.l.data, list.l.used), bytes);
    slist_move_item(2, 0, &list.l);
    EXPECT_EQ(list.texts(), (Texts{"0", "1", "2"}));
    slist_move_item(1, 1, &list.l);
    EXPECT_EQ(list.texts(), (Texts{"0", "1", "2"}));
}

// Items with attribute 1 come first, then bytes decide, compared as signed values: 0xC3 is -61 and
// sorts before "Z" (90). "abc" and "ab" count as equal because one is a prefix of the other, so
// they keep the order in which they were added.
TEST(Slist, SortFoldersFirstThenBytes) {
    struct Case {
        std::vector<std::pair<const char*, int>> items;
        Texts sorted;
    };
    Case cases[] = {
        {{{"b", 0}, {"a", 0}, {"dir", 1}}, {"dir", "a", "b"}},
        {{{"z", 1}, {"b", 0}, {"a", 1}, {"B", 0}}, {"a", "z", "B", "b"}},
        // A prefix is not greater; UTF-8 bytes count as negative and come first.
        {{{"abc", 0}, {"ab", 0}, {"\xc3\xa9t\xc3\xa9", 0}, {"Z", 0}},
         {"\xc3\xa9t\xc3\xa9", "Z", "abc", "ab"}},
        {{}, {}},
        {{{"only", 0}}, {"only"}},
    };
    for (auto& c : cases) {
        List list;
        for (auto& it : c.items) slist_add_item(it.first, it.second, &list.l);
        slist_sort(&list.l);
        EXPECT_EQ(list.texts(), c.sorted);
    }
}

// The exchange-of-neighbours sort the list always had, kept here as the
// reference order: the fast sort must give exactly its results.
std::vector<std::pair<std::string, int>> bubble_sorted(std::vector<std::pair<std::string, int>> v) {
    auto out_of_order = [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
        // Items of different kinds are in the wrong order only when the right one has attribute 1;
        // their names do not matter then.
        if (a.second != b.second) return b.second == 1;
        for (size_t i = 0; i < a.first.size() && i < b.first.size(); i++)
            if (a.first[i] != b.first[i]) return (signed char)a.first[i] > (signed char)b.first[i];
        // Equal names and prefixes are never exchanged, which keeps them in their original order.
        // A stricter answer here would change the reference result.
        return false;
    };
    // Passes repeat until one makes no exchange. This ends even with prefixes, because each
    // exchange corrects one pair and leaves the relative order of the others as it was.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (size_t i = 0; i + 1 < v.size(); i++)
            if (out_of_order(v[i], v[i + 1])) std::swap(v[i], v[i + 1]), swapped = true;
    }
    return v;
}

// Where the comparison is a consistent order (names of one kind never a
// prefix of each other: folder listings of distinct names mostly), the result
// is exactly the old order. With prefixes the comparison calls "ab" neither
// before nor after "a", so no order is the sorted one; then the result
// still has no neighbours out of order, which is all the old sort promised.
TEST(Slist, SortGivesTheNeighbourExchangeOrder) {
    uint32_t seed = 12345;
    // A small generator with a fixed start, so every run sees the same lists. The comma expression
    // first advances the seed and then returns its bits 16 to 30, a value from 0 to 32767.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    // Asks the reference sort about two items: if it puts the other one first, they were out of
    // order. Equal items compare as in order.
    auto out_of_order = [](const std::pair<std::string, int>& a, const std::pair<std::string, int>& b) {
        return bubble_sorted({a, b})[0] != a;
    };
    int compared = 0;
    for (int trial = 0; trial < 3000; trial++) {
        std::vector<std::pair<std::string, int>> items;
        int n = (int)(next() % 40);
        // Even trials use names of equal length and expect the exact reference order; odd trials
        // use lengths 0 to 3, where prefixes and empty names occur.
        bool prefixes = trial % 2 == 1;
        for (int i = 0; i < n; i++) {
            std::string name;
            if (prefixes) {
                for (int k = (int)(next() % 4); k > 0; k--) name += "ab\xc3Z"[next() % 4];
            } else {
                // Same length, so none is a prefix of another; repeats allowed.
                for (int k = 0; k < 2; k++) name += "ab\xc3Z"[next() % 4];
            }
            items.push_back({name, (int)(next() % 2)});
        }
        List list;
        for (auto& it : items) slist_add_item(it.first.c_str(), it.second, &list.l);
        slist_sort(&list.l);
        std::vector<std::pair<std::string, int>> got;
        for (uint32_t i = 0; i < slist_get_count(&list.l); i++)
            got.push_back({slist_get_item((int)i, &list.l), slist_get_attr((int)i, &list.l)});
        if (!prefixes) {
            compared++;
            ASSERT_EQ(got, bubble_sorted(items)) << "trial " << trial;
        } else {
            // Sorting copies of both sides compares the contents regardless of order. Without
            // this, a sort that lost or doubled items could still pass the neighbour check below.
            auto a = got, b = items;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b) << "the same items";
            for (size_t i = 0; i + 1 < got.size(); i++)
                ASSERT_FALSE(out_of_order(got[i], got[i + 1])) << "trial " << trial << " at " << i;
        }
    }
    // Guards against the exact comparison being skipped: half of the 3000 trials, 1500, should
    // reach it.
    EXPECT_GT(compared, 1000);
}

// A folder of 40,000 names sorts in one go (its speed is measured in bench/).
TEST(Slist, SortsALargeList) {
    List list;
    for (int i = 0; i < 40000; i++) {
        char name[32];
        // 7919 shares no factor with 40000, so the products run through every number exactly once
        // in scattered order; i = 6 gives 47514 % 40000, so file-07514.txt.
        snprintf(name, sizeof(name), "file-%05d.txt", (i * 7919) % 40000);
        slist_add_item(name, i % 10 == 0 ? 1 : 0, &list.l);
    }
    slist_sort(&list.l);
    ASSERT_EQ(slist_get_count(&list.l), 40000u);
    for (uint32_t i = 1; i < 40000; i++) {
        int a = slist_get_attr((int)i - 1, &list.l), b = slist_get_attr((int)i, &list.l);
        // Names are all different and of equal length, so within one kind each must be strictly
        // smaller than the next. Where the kind changes, the earlier item has to be the one with
        // attribute 1.
        ASSERT_TRUE(a == b ? strcmp(slist_get_item((int)i - 1, &list.l), slist_get_item((int)i, &list.l)) < 0
                           : a == 1)
            << i;
    }
}

TEST(Slist, SaveLoadRoundTrip) {
    List list;
    slist_add_item("x", 1, &list.l);
    ASSERT_EQ(slist_save("2:/one.lst", &list.l), 0);
    std::string file = read_file(real("2:/one.lst"));
    EXPECT_EQ(file.size(), 19u);
    // The file is the 8-byte signature, 8 zero bytes and the items. The item's first byte is its
    // attribute with the top bit set, 1 | 0x80 = 0x81, then come the text and a zero: 16 + 3 = 19
    // bytes. The explicit length is needed because the literal contains zeros.
    EXPECT_EQ(file, std::string("KSTRLIST\0\0\0\0\0\0\0\0\x81x\0", 19));

    slist_add_item("second item", 0, &list.l);
    slist_add_item("\xd0\x9f\xd1\x80\xd0\xb8", 3, &list.l);
    // Puts the last added item first, so the file has to follow the index order and not the order
    // of the bytes in memory.
    slist_move_item(2, 0, &list.l);
    ASSERT_EQ(slist_save("2:/three.lst", &list.l), 0);
    List back;
    // A leftover scroll position from an earlier list must be reset by the load.
    back.l.scroll_offset = 9;
    ASSERT_EQ(slist_load("2:/three.lst", &back.l), 0);
    EXPECT_EQ(back.texts(), list.texts());
    for (int i = 0; i < 3; i++) EXPECT_EQ(slist_get_attr(i, &back.l), slist_get_attr(i, &list.l));
    EXPECT_EQ(back.l.scroll_offset, 0);
    // The loaded list keeps growing normally.
    EXPECT_EQ(slist_add_item("more", 0, &back.l), 3);
    EXPECT_EQ(std::string(slist_get_item(3, &back.l)), "more");

    // An empty list is not saved; a save that cannot happen keeps the old file.
    List empty;
    // The name is that of an existing file, so the size check afterwards shows that a refused save
    // did not truncate it.
    EXPECT_EQ(slist_save("2:/one.lst", &empty.l), -1);
    EXPECT_EQ(read_file(real("2:/one.lst")).size(), 19u);
    EXPECT_EQ(slist_save("2:/no/folder.lst", &list.l), -1);
    EXPECT_EQ(slist_save(nullptr, &list.l), -1);
    sfs_remove_file("2:/one.lst");
    sfs_remove_file("2:/three.lst");
}

TEST(Slist, MalformedFilesGiveAnEmptyList) {
    // The length is passed explicitly, since the constructor would otherwise stop at the first
    // zero and leave only the signature.
    const std::string head("KSTRLIST\0\0\0\0\0\0\0\0", 16);
    struct Case {
        const char* what;
        std::string data;
        // Null means that no message is expected to be checked for this case, not that the load
        // succeeds.
        const char* log;
    };
    Case cases[] = {
        {"wrong signature", std::string("KSTRLISX\0\0\0\0\0\0\0\0\x81x\0", 19),
         "List loading error: unknown signature"},
        {"short signature", "KSTR", "List loading error: unknown signature"},
        {"header only", head, nullptr},
        {"shorter than the header", head.substr(0, 12), nullptr},
        {"empty file", "", nullptr},
        {"empty item",
         head + std::string("\x81"
                            "a\0\0\x81"
                            "b\0",
                            7),
         "List loading error"},
        {"zero first byte",
         head + std::string("\0\x81"
                            "a\0",
                            4),
         "List loading error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(real("3:/bad.lst"), c.data);
        List list;
        // The list holds an item before the load, so an empty list afterwards shows that a failed
        // load also drops the old content.
        slist_add_item("before", 0, &list.l);
        testing::internal::CaptureStdout();
        EXPECT_EQ(slist_load("3:/bad.lst", &list.l), -1);
        std::string log = testing::internal::GetCapturedStdout();
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        EXPECT_EQ(slist_get_count(&list.l), 0u);
        EXPECT_EQ(slist_get_item(0, &list.l), nullptr);
    }
    List list;
    EXPECT_EQ(slist_load("3:/missing.lst", &list.l), -1);
    EXPECT_EQ(slist_load(nullptr, &list.l), -1);

    // Bytes after the last complete item are not an item.
    write_file(real("3:/tail.lst"), head + std::string("\x81"
                                                       "a\0\x80"
                                                       "unterminated",
                                                       16));
    // The second item lacks its closing zero and is left out, while the first one still makes the
    // load succeed.
    ASSERT_EQ(slist_load("3:/tail.lst", &list.l), 0);
    EXPECT_EQ(list.texts(), (Texts{"a"}));
    // The new item must start right after "a"; index 1 and the two texts show that the dropped
    // bytes left no trace in the list.
    EXPECT_EQ(slist_add_item("b", 0, &list.l), 1);
    EXPECT_EQ(list.texts(), (Texts{"a", "b"}));
    sfs_remove_file("3:/bad.lst");
    sfs_remove_file("3:/tail.lst");
}

}  // namespace
