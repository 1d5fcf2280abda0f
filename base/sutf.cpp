// UTF-8 and UTF-32 conversion.
#include "base/sutf.h"

#include "base/smem.h"

// Sequence length announced by a lead byte; 0 for a byte that cannot lead
// (10xxxxxx, 11111xxx).
static int lead_length(unsigned char c, int32_t* bits) {
    // The payload bits go to *bits only when the length is not 0; for a byte that cannot lead,
    // *bits stays unset, so callers test the result first.
    if (c < 0x80) {
        *bits = c;
        return 1;
    }
    if ((c & 0xE0) == 0xC0) {
        *bits = c & 0x1F;
        return 2;
    }
    if ((c & 0xF0) == 0xE0) {
        *bits = c & 0x0F;
        return 3;
    }
    if ((c & 0xF8) == 0xF0) {
        *bits = c & 0x07;
        return 4;
    }
    return 0;
}

int sutf8_decode_char_n(const char* data, size_t available, int32_t* code) {
    int32_t c = 0;
    int used = 0;
    if (data && available) {
        const unsigned char* s = (const unsigned char*)data;
        int len = lead_length(s[0], &c);
        // Returning 0 bytes here means that a loop advancing by the result stays on the terminator
        // and has to test for it itself.
        if (s[0] == 0) {
            used = 0;
        } else if (len == 0) {
            c = '?';
            used = 1;
        } else {
            // Counts the bytes really consumed, so a cut sequence such as E2 82 before a
            // terminator returns 2, with the bits gathered so far (0x82) as the code.
            used = 1;
            // A terminator or the end of the data ends the sequence early.
            while (used < len && (size_t)used < available && s[used]) {
                // Each further byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
                c = (c << 6) | (s[used] & 0x3F);
                used++;
            }
        }
    }
    if (code) *code = c;
    return used;
}

int sutf8_decode_char(const char* text, int32_t* code) {
    // Four bytes is the longest sequence, and the decoder stops at a terminator before that, so a
    // short string is not read past its end.
    return sutf8_decode_char_n(text, text ? 4 : 0, code);
}

int32_t* sutf8_to_utf32(int32_t* target, int capacity, const char* text) {
    if (!target) {
        target = (int32_t*)smem_alloc(1024 * sizeof(int32_t));
        if (!target) return nullptr;
        capacity = 1024;
    }
    // With no room even for the terminator, the target is returned unwritten.
    if (capacity <= 0) return target;
    int n = 0;
    const char* p = text;
    while (p && *p && n < capacity - 1) {
        int32_t bits;
        // Tested before decoding, because the decoder would turn such a byte into '?' instead of
        // dropping it.
        if (lead_length((unsigned char)*p, &bits) == 0) {
            p++;
            continue;
        }
        int32_t c;
        p += sutf8_decode_char(p, &c);
        target[n++] = c;
    }
    target[n] = 0;
    return target;
}

char* sutf32_to_utf8(char* target, int capacity, const int32_t* text32) {
    if (!target) {
        target = (char*)smem_alloc(1024);
        if (!target) return nullptr;
        capacity = 1024;
    }
    if (capacity <= 0) return target;
    unsigned char* out = (unsigned char*)target;
    int n = 0;
    const int32_t* p = text32;
    while (p && *p) {
        uint32_t c = (uint32_t)*p++;
        unsigned char b[4];
        int len;
        if (c <= 0x7F || c >= 0x80000000u) {
            b[0] = (unsigned char)c;
            len = 1;
        } else if (c <= 0x7FF) {
            // U+00E9 becomes C3 A9: the upper bits 3 go into the lead byte, the low six bits 0x29
            // into the second.
            b[0] = (unsigned char)(0xC0 | (c >> 6));
            b[1] = (unsigned char)(0x80 | (c & 0x3F));
            len = 2;
        } else if (c <= 0xFFFF) {
            b[0] = (unsigned char)(0xE0 | (c >> 12));
            b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            b[2] = (unsigned char)(0x80 | (c & 0x3F));
            len = 3;
        } else {
            b[0] = (unsigned char)(0xF0 | ((c >> 18) & 7));
            b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
            b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
            b[3] = (unsigned char)(0x80 | (c & 0x3F));
            len = 4;
        }
        // Tested for the whole sequence, so no character is cut: with capacity 4, two 2-byte
        // characters give only the first and a terminator.
        if (n + len > capacity - 1) break;
        for (int i = 0; i < len; i++) out[n++] = b[i];
    }
    out[n] = 0;
    return target;
}
