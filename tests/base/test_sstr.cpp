// Integer and hexadecimal text, fields, bounded append, byte search and
// variable-length integers.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "base/sstr.h"
#include "base/sutil.h"

// Checks text and byte helpers against small tables, with many cases at an edge: the widest
// number, a full buffer, an empty or null argument. Results go into buffers the test provides, so
// the return value and the text left behind are both compared. The field and append helpers are
// given the buffer's size, while the number writers are not and need one that is large enough.
TEST(SstrNumbers, IntToStr) {
    struct {
        int32_t v;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {1234567890, "1234567890"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (auto& c : cases) {
        // The longest text, "-2147483648", has 11 characters and fills all 12 bytes with its
        // terminator.
        char buf[12];
        memset(buf, 'x', sizeof buf);
        int len = sstr_int_to_str(c.v, buf);
        EXPECT_STREQ(buf, c.text) << c.v;
        EXPECT_EQ(len, (int)strlen(c.text)) << c.v;
    }
}

// Other characters are skipped and do not end the number, so "a1b2c3" gives 123. A minus counts
// even after the digits, and a second one does not cancel the first.
TEST(SstrNumbers, StrToIntReadsDigitsOnly) {
    struct {
        const char* text;
        int32_t v;
    } cases[] = {
        {"", 0},         {nullptr, 0}, {"42", 42},
        {"-42", -42},    {"1x2", 12},  {"7-", -7},
        {"a1b2c3", 123}, {"--5", -5},  {"2147483647", INT_MAX},
        {" 0012 ", 12},
    };
    for (auto& c : cases) EXPECT_EQ(sstr_str_to_int(c.text), c.v) << (c.text ? c.text : "(null)");
    // Overlong input wraps instead of being undefined.
    EXPECT_EQ(sstr_str_to_int("4294967297"), 1);
}

TEST(SstrNumbers, Hex) {
    struct {
        uint32_t v;
        const char* text;
    } cases[] = {
        {0, "0"}, {255, "FF"}, {0xABCDEF, "ABCDEF"}, {0xFFFFFFFFu, "FFFFFFFF"}, {0x10, "10"},
    };
    for (auto& c : cases) {
        char buf[12];
        EXPECT_EQ(sstr_int_to_hex(c.v, buf), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
    char buf[12];
    sstr_int_to_hex((uint32_t)-1, buf);  // a negative int is its 32-bit pattern
    EXPECT_STREQ(buf, "FFFFFFFF");
    EXPECT_EQ(sstr_hex_to_int("ff"), 255);
    EXPECT_EQ(sstr_hex_to_int("0x1F"), 0x1F);  // 'x' is skipped
    EXPECT_EQ(sstr_hex_to_int("-A"), -10);
    EXPECT_EQ(sstr_hex_to_int("7FFFFFFF"), INT_MAX);
    EXPECT_EQ(sstr_hex_to_int(nullptr), 0);
    EXPECT_EQ(sstr_hex_to_int("G"), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(sstr_hex_digit(i), "0123456789ABCDEF"[i]);
}

// Zeros are cut only after a decimal point, and a point left bare goes too: "2.000" becomes "2"
// but "100" stays.
TEST(SstrNumbers, TrimZeros) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.500", "1.5"}, {"2.000", "2"},     {"100", "100"}, {"0.0", "0"},
        {"3.", "3"},      {"10.01", "10.01"}, {"", ""},       {"1.2.30", "1.2.3"},
    };
    for (auto& c : cases) {
        char buf[32];
        strcpy(buf, c.in);
        EXPECT_EQ(sstr_trim_zeros(buf), buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    EXPECT_EQ(sstr_trim_zeros(nullptr), nullptr);
}

TEST(SstrStrings, Lengths) {
    EXPECT_EQ(sstr_len(nullptr), 0u);
    EXPECT_EQ(sstr_len("abc"), 3u);
    int32_t t[] = {0x20AC, 'a', 0};
    EXPECT_EQ(sstr_len32(t), 2u);
    EXPECT_EQ(sstr_len32(nullptr), 0u);
}

TEST(SstrStrings, GetFieldWalksFields) {
    char buf[8];
    const char* p = "a,b,,c";
    std::string seen;
    int fields = 0;
    // The call that copies the last field already returns null, so the buffer must be used before
    // the pointer is tested.
    do {
        p = sstr_get_field(buf, sizeof buf, p, ',', 0);
        seen += std::string("[") + buf + "]";
        fields++;
    } while (p && fields < 10);
    EXPECT_EQ(seen, "[a][b][][c]");
    EXPECT_EQ(fields, 4);

    // By number, and past the last field.
    EXPECT_NE(sstr_get_field(buf, sizeof buf, "a,b,,c", ',', 1), nullptr);
    EXPECT_STREQ(buf, "b");
    // Null means the last field here and a missing field below; only the buffer differs, "c"
    // against an empty string.
    EXPECT_EQ(sstr_get_field(buf, sizeof buf, "a,b,,c", ',', 3), nullptr);
    EXPECT_STREQ(buf, "c");
    EXPECT_EQ(sstr_get_field(buf, sizeof buf, "a,b", ',', 5), nullptr);
    EXPECT_STREQ(buf, "");
}

TEST(SstrStrings, GetFieldCutsLongFields) {
    char buf[4];
    const char* text = "abcdefg:xy";
    const char* next = sstr_get_field(buf, sizeof buf, text, ':', 0);
    EXPECT_STREQ(buf, "abc");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "xy");  // the rest of the long field was skipped
    EXPECT_EQ(sstr_get_field(buf, sizeof buf, nullptr, ':', 0), nullptr);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(sstr_get_field(nullptr, 0, text, ':', 0), next);
}

TEST(SstrStrings, Append) {
    char buf[8] = "hello";
    // Five characters are in use and one byte is kept for the terminator, so two of the four fit
    // and 1 reports the cut.
    EXPECT_EQ(sstr_append(buf, sizeof buf, "abcd"), 1);
    EXPECT_STREQ(buf, "helloab");

    char fits[8] = "ab";
    // 2 + 5 characters and the terminator make exactly 8 bytes.
    EXPECT_EQ(sstr_append(fits, sizeof fits, "cdefg"), 0);
    EXPECT_STREQ(fits, "abcdefg");
    EXPECT_EQ(sstr_append(fits, sizeof fits, ""), 0);

    // No terminator within size: the buffer is terminated and 1 returned.
    char full[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(sstr_append(full, sizeof full, "q"), 1);
    EXPECT_EQ(full[3], 0);

    EXPECT_EQ(sstr_append(nullptr, 8, "a"), 1);
    EXPECT_EQ(sstr_append(buf, 8, nullptr), 1);
    EXPECT_EQ(sstr_append(buf, 0, "a"), 1);
}

TEST(SstrStrings, FindBytes) {
    const char data[] = "abcabcd";
    const size_t n = 7;
    EXPECT_EQ(sstr_find_bytes(data, n, "abcd", 4), data + 3);
    EXPECT_EQ(sstr_find_bytes(data, n, "a", 1), data);
    EXPECT_EQ(sstr_find_bytes(data, n, "d", 1), data + 6);
    EXPECT_EQ(sstr_find_bytes(data, n, "cde", 3), nullptr);  // would run past the end
    // The match at offset 3 needs bytes 3 to 6, but a length of 6 ends at byte 5.
    EXPECT_EQ(sstr_find_bytes(data, 6, "abcd", 4), nullptr);
    EXPECT_EQ(sstr_find_bytes(data, n, "x", 0), data);    // empty pattern
    EXPECT_EQ(sstr_find_bytes(data, 0, "", 0), nullptr);  // empty data
    EXPECT_EQ(sstr_find_bytes(data, n, "abcabcdX", 8), nullptr);
    const unsigned char bin[] = {0, 1, 0, 0, 2};
    const unsigned char pat[] = {0, 2};
    // Zero bytes are ordinary data here, since lengths and not terminators bound the search.
    EXPECT_EQ(sstr_find_bytes(bin, 5, pat, 2), bin + 3);
}

// Each byte carries seven bits, lowest first, and its top bit says that more follow. 300 is 2 *
// 128 + 44, which gives 44 | 0x80 = 0xAC and then 0x02.
TEST(Sutil, Varint) {
    struct {
        uint32_t v;
        int size;
        unsigned char bytes[5];
    } cases[] = {
        {0, 1, {0}},
        {127, 1, {0x7F}},
        {128, 2, {0x80, 0x01}},
        {300, 2, {0xAC, 0x02}},
        {16383, 2, {0xFF, 0x7F}},
        {16384, 3, {0x80, 0x80, 0x01}},
        {0xFFFFFFFFu, 5, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (auto& c : cases) {
        // Zeroed so that the last check can notice a stray byte after the encoding.
        unsigned char buf[8] = {};
        EXPECT_EQ(sutil_varint_write(buf, c.v), c.size) << c.v;
        EXPECT_EQ(sutil_varint_size(c.v), c.size) << c.v;
        EXPECT_EQ(memcmp(buf, c.bytes, c.size), 0) << c.v;
        EXPECT_EQ(buf[c.size], 0) << "wrote past its size for " << c.v;
    }
}

// The result is the smallest power of two not below n, and 1 for 0. The case 2^40 + 1 needs
// arithmetic wider than 32 bits, and 2^63 is the largest power a uint64_t holds.
TEST(Sutil, RoundPow2) {
    struct {
        uint64_t n, p;
    } cases[] = {
        {0, 1},
        {1, 1},
        {2, 2},
        {3, 4},
        {1000, 1024},
        {1024, 1024},
        {1025, 2048},
        {(1ull << 40) + 1, 1ull << 41},
        {1ull << 63, 1ull << 63},
    };
    for (auto& c : cases) EXPECT_EQ(sutil_round_pow2(c.n), c.p) << c.n;
}
