// UTF-8 <-> UTF-32 conversion, including broken and hostile input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/smem.h"
#include "base/sutf.h"

// Checks decoding of single characters, then conversion of whole strings in both directions, with
// malformed bytes, small targets and null input. Broken input still yields a length and a code, so
// the decoding tests check both. A null target makes the converters return a managed block, which
// the test releases with smem_free; equal smem_get_usage figures before and after show that the
// memory was given back.
TEST(Sutf8Decode, Characters) {
    struct {
        const char* text;
        int used;
        int32_t code;
    } cases[] = {
        {"", 0, 0},
        {"A", 1, 'A'},
        {"\xC3\xA9", 2, 0xE9},        // é
        {"\xE2\x82\xAC", 3, 0x20AC},  // €
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\x80", 1, '?'},  // lone continuation byte
        {"\xBF"
         "A",
         1, '?'},
        {"\xF8\x80\x80\x80\x80", 1, '?'},  // five-byte lead
        {"\xFF", 1, '?'},
        {"\xC3", 1, 0x03},  // cut by the terminator: the bits so far
        {"\xE2\x82", 2, (0x02 << 6) | 0x02},
        {"\xC3"
         "A",
         2, (0x03 << 6) | 0x01},  // following bytes are not checked
    };
    for (auto& c : cases) {
        // No case expects -1, so it would reveal a code that was never written.
        int32_t code = -1;
        EXPECT_EQ(sutf8_decode_char(c.text, &code), c.used) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    int32_t code = -1;
    EXPECT_EQ(sutf8_decode_char(nullptr, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sutf8_decode_char("\xE2\x82\xAC", nullptr), 3);
}

TEST(Sutf8Decode, BoundedByAvailable) {
    // The array holds the whole character, so with 2 available it is the limit, not a terminator,
    // that cuts it: 0xE2 gives 2, 0x82 gives 2, and the code is 2 * 64 + 2 = 130.
    const char euro[] = "\xE2\x82\xAC";
    int32_t code = -1;
    EXPECT_EQ(sutf8_decode_char_n(euro, 0, &code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sutf8_decode_char_n(euro, 2, &code), 2);
    EXPECT_EQ(code, (0x02 << 6) | 0x02);
    EXPECT_EQ(sutf8_decode_char_n(euro, 3, &code), 3);
    EXPECT_EQ(code, 0x20AC);
    EXPECT_EQ(sutf8_decode_char_n(euro, 100, &code), 3);
    // Data without a terminator is never read past `available`.
    std::vector<char> tail = {'\xF0', '\x9F'};
    EXPECT_EQ(sutf8_decode_char_n(tail.data(), tail.size(), &code), 2);
    EXPECT_EQ(code, (0x0 << 6) | 0x1F);
}

// Collects codes up to the zero, so the text must be terminated. Comparing vectors then checks the
// length as well as the codes.
static std::vector<int32_t> u32(const int32_t* p) {
    std::vector<int32_t> v;
    while (*p) v.push_back(*p++);
    return v;
}

// A stray byte leaves nothing in the converted text, whereas sutf8_decode_char reports it as '?'.
TEST(Sutf8ToUtf32, ConvertsAndSkipsStrayLeadBytes) {
    int32_t out[16];
    EXPECT_EQ(sutf8_to_utf32(out, 16, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"), out);
    EXPECT_EQ(u32(out), (std::vector<int32_t>{'a', 0xE9, 0x20AC, 0x1F600, 'z'}));
    // Continuation bytes and 11111xxx in lead position are dropped.
    sutf8_to_utf32(out, 16, "\x80x\xFFy\xBF");
    EXPECT_EQ(u32(out), (std::vector<int32_t>{'x', 'y'}));
    // A sequence cut by the terminator gives the bits it has and ends the
    // text; nothing past the terminator is read.
    sutf8_to_utf32(out, 16, "ab\xE2\x82");
    EXPECT_EQ(u32(out), (std::vector<int32_t>{'a', 'b', (0x02 << 6) | 0x02}));
}

TEST(Sutf8ToUtf32, Capacity) {
    // Capacity counts entries, terminator included: 3 leaves room for two letters, 1 for the
    // terminator alone, and 0 means that nothing is written.
    int32_t out[4] = {9, 9, 9, 9};
    sutf8_to_utf32(out, 3, "abcdef");
    EXPECT_EQ(u32(out), (std::vector<int32_t>{'a', 'b'}));
    EXPECT_EQ(out[3], 9);  // untouched beyond capacity
    sutf8_to_utf32(out, 1, "abc");
    EXPECT_EQ(out[0], 0);
    out[0] = 9;
    sutf8_to_utf32(out, 0, "abc");
    EXPECT_EQ(out[0], 9);
    sutf8_to_utf32(out, 4, nullptr);
    EXPECT_EQ(out[0], 0);
}

TEST(Sutf8ToUtf32, ManagedTarget) {
    uint64_t before = smem_get_usage();
    std::string longtext(3000, 'q');
    int32_t* t = sutf8_to_utf32(nullptr, 5, longtext.c_str());
    ASSERT_NE(t, nullptr);
    // 4096 bytes are 1024 entries of four bytes. One is the terminator, so 1023 of the 3000
    // letters remain.
    EXPECT_EQ(smem_get_size(t), 4096u);
    EXPECT_EQ(u32(t).size(), 1023u);  // capacity 1024 whatever was asked
    smem_free(t);
    EXPECT_EQ(smem_get_usage(), before);
}

// The pairs 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and 0x10000 sit on either side of each step in
// encoded length. Codes above 0x10FFFF are not refused: 0x7FFFFFFF still becomes four bytes, its
// upper bits lost.
TEST(Sutf32ToUtf8, Encodes) {
    struct {
        std::vector<int32_t> in;
        const char* out;
    } cases[] = {
        {{'a', 0}, "a"},
        {{0x7F, 0x80, 0}, "\x7F\xC2\x80"},
        {{0x7FF, 0x800, 0}, "\xDF\xBF\xE0\xA0\x80"},
        {{0x20AC, 0}, "\xE2\x82\xAC"},
        {{0xFFFF, 0x10000, 0}, "\xEF\xBF\xBF\xF0\x90\x80\x80"},
        {{0x10FFFF, 0}, "\xF4\x8F\xBF\xBF"},
        {{0x7FFFFFFF, 0}, "\xF7\xBF\xBF\xBF"},  // lead keeps 3 bits
        {{(int32_t)0x80000041, 'b', 0}, "Ab"},  // negative: the low 8 bits
    };
    for (auto& c : cases) {
        char out[32];
        EXPECT_EQ(sutf32_to_utf8(out, sizeof out, c.in.data()), out);
        EXPECT_STREQ(out, c.out);
    }
}

TEST(Sutf32ToUtf8, StopsAtFirstCharacterThatDoesNotFit) {
    int32_t euro[] = {0x20AC, 0};
    char out[8];
    memset(out, 'x', sizeof out);
    // The euro sign takes three bytes and the terminator one, so 3 is too small and 4 just enough.
    // The 'x' left in out[1] shows that no part of the character was written.
    sutf32_to_utf8(out, 3, euro);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(out[1], 'x');
    sutf32_to_utf8(out, 4, euro);
    EXPECT_STREQ(out, "\xE2\x82\xAC");
    int32_t mixed[] = {'a', 0x20AC, 'b', 0};
    // After 'a', the euro sign would need 1 + 3 + 1 = 5 bytes.
    sutf32_to_utf8(out, 4, mixed);  // 'b' would fit but comes after the cut
    EXPECT_STREQ(out, "a");
    sutf32_to_utf8(out, 8, nullptr);
    EXPECT_STREQ(out, "");
}

TEST(Sutf32ToUtf8, ManagedTargetAndRoundTrip) {
    uint64_t before = smem_get_usage();
    // The text mixes characters of one, two, three and four bytes, so the round trip passes
    // through each encoded length.
    const char* text =
        "Kestrel \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC \xF0\x9F\x98\x80";
    int32_t* wide = sutf8_to_utf32(nullptr, 0, text);
    char* back = sutf32_to_utf8(nullptr, 0, wide);
    ASSERT_NE(back, nullptr);
    // The managed block has 1024 bytes although the capacity passed was 0.
    EXPECT_EQ(smem_get_size(back), 1024u);
    EXPECT_STREQ(back, text);
    smem_free(wide);
    smem_free(back);
    EXPECT_EQ(smem_get_usage(), before);
}
