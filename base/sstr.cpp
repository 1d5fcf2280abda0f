// Integer and hexadecimal text, fields, bounded append and byte search.
#include "base/sstr.h"

#include <cstring>

// Converts numbers to and from text and cuts, joins and searches byte strings without allocating.
// Number output collects digits lowest first in a small local array and then reverses them into
// the caller's buffer; number input shares one parser for both bases. The field and append helpers
// are given the buffer size and cut to it, while the number writers rely on the caller for enough
// space.
int sstr_int_to_str(int32_t value, char* buffer) {
    if (!buffer) return 0;
    // Work in unsigned so the smallest value has a magnitude too.
    uint32_t mag = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
    char tmp[12];
    int n = 0;
    // The body runs once even for 0, which gives "0" and not an empty text.
    do {
        tmp[n++] = (char)('0' + mag % 10);
        mag /= 10;
    } while (mag);
    int len = 0;
    if (value < 0) buffer[len++] = '-';
    while (n) buffer[len++] = tmp[--n];
    buffer[len] = 0;
    return len;
}

static int32_t str_to_int_base(const char* text, uint32_t base) {
    if (!text) return 0;
    size_t len = strlen(text);
    uint32_t result = 0, weight = 1;
    bool negative = false;
    // Wrapping unsigned arithmetic: overlong input gives a wrapped number,
    // never undefined behaviour.
    for (size_t i = len; i > 0; i--) {
        unsigned char c = (unsigned char)text[i - 1];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            if (c == '-') negative = true;
            // A skipped byte leaves weight alone, so the digits around it join up as if it were
            // not there.
            continue;
        }
        // From the end, hexadecimal "1F" adds 15 * 1, then 1 * 16, giving 31.
        result += digit * weight;
        weight *= base;
    }
    if (negative) result = 0u - result;
    return (int32_t)result;
}

int32_t sstr_str_to_int(const char* text) {
    return str_to_int_base(text, 10);
}

int32_t sstr_hex_to_int(const char* text) {
    return str_to_int_base(text, 16);
}

int sstr_int_to_hex(uint32_t value, char* buffer) {
    if (!buffer) return 0;
    static const char digits[] = "0123456789ABCDEF";
    // Eight digits cover 32 bits; the caller's buffer needs a ninth byte for the terminator.
    char tmp[8];
    int n = 0;
    do {
        tmp[n++] = digits[value & 15];
        value >>= 4;
    } while (value);
    int len = 0;
    while (n) buffer[len++] = tmp[--n];
    buffer[len] = 0;
    return len;
}

// Expects 0 to 15; the range is not checked.
char sstr_hex_digit(int value) {
    return value < 10 ? (char)('0' + value) : (char)('A' + value - 10);
}

char* sstr_trim_zeros(char* text) {
    if (!text) return text;
    char* dot = strrchr(text, '.');
    if (!dot) return text;
    char* end = dot + strlen(dot);
    while (end > dot + 1 && end[-1] == '0') end--;
    // Nothing but zeros followed the dot, so the dot goes too. The loop never passes it, so
    // "100.00" becomes "100" and keeps its integer zeros.
    if (end == dot + 1) end = dot;
    *end = 0;
    return text;
}

size_t sstr_len(const char* text) {
    return text ? strlen(text) : 0;
}

size_t sstr_len32(const int32_t* text32) {
    if (!text32) return 0;
    size_t n = 0;
    while (text32[n]) n++;
    return n;
}

// Fields count from 0: in "a,bb,c" field 1 is "bb" and the result points at "c". A null buffer
// just steps over the field.
const char* sstr_get_field(char* buffer, size_t size, const char* text, char delimiter, int n) {
    if (buffer && size) buffer[0] = 0;
    if (!text) return nullptr;
    const char* p = text;
    for (; n > 0; n--) {
        while (*p && *p != delimiter) p++;
        if (!*p) return nullptr;  // fewer fields than asked: empty field
        p++;
    }
    size_t out = 0;
    while (*p && *p != delimiter) {
        // When the buffer is full the walk goes on, so the returned position does not depend on
        // size.
        if (buffer && out + 1 < size) buffer[out++] = *p;
        p++;
    }
    if (buffer && size) buffer[out] = 0;
    return *p ? p + 1 : nullptr;
}

int sstr_append(char* buffer, size_t size, const char* text) {
    if (!buffer || !text || !size) return 1;
    const char* term = (const char*)memchr(buffer, 0, size);
    // No end of text within size: the last byte is overwritten with a terminator and nothing is
    // appended.
    if (!term) {
        buffer[size - 1] = 0;
        return 1;
    }
    size_t used = (size_t)(term - buffer);
    size_t room = size - 1 - used;
    size_t len = strlen(text);
    size_t take = len < room ? len : room;
    memcpy(buffer + used, text, take);
    buffer[used + take] = 0;
    return take < len ? 1 : 0;
}

const void* sstr_find_bytes(const void* data, size_t data_length, const void* pattern,
                            size_t pattern_length) {
    if (!data || !data_length) return nullptr;
    if (!pattern_length) return data;
    if (!pattern || pattern_length > data_length) return nullptr;
    const unsigned char* d = (const unsigned char*)data;
    const unsigned char* p = (const unsigned char*)pattern;
    size_t last = data_length - pattern_length;
    for (size_t i = 0; i <= last; i++) {
        // Look for the first byte only where a whole match can still start. With 10 data bytes and
        // a pattern of 3, last is 7, so the memcmp below never reads past the end.
        const void* hit = memchr(d + i, p[0], last - i + 1);
        if (!hit) return nullptr;
        // Jump to the candidate; if it fails, the loop's i++ resumes one byte later, so
        // overlapping matches are found.
        i = (size_t)((const unsigned char*)hit - d);
        if (memcmp(d + i, p, pattern_length) == 0) return d + i;
    }
    return nullptr;
}
