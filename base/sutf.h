// UTF-8 <-> UTF-32 conversion. The engine keeps text in UTF-8; text
// rendering and input work on zero-terminated arrays of 32-bit code points.
// Decoding is lenient: continuation bytes are not checked, stray lead bytes
// become '?' (single characters) or are skipped (whole strings).
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes used by the character at text (0 at the terminator); code receives it.
int sutf8_decode_char(const char* text, int32_t* code);
// The same, reading at most `available` bytes (no terminator needed).
int sutf8_decode_char_n(const char* data, size_t available, int32_t* code);
// Converts into at most capacity - 1 code points plus a 0. A null target
// makes a managed block of 1024 code points, returned (null on failure).
int32_t* sutf8_to_utf32(int32_t* target, int capacity, const char* text);
// Encodes into at most capacity - 1 bytes plus a terminator; stops at the
// first character that does not fit. A null target makes a managed block
// of 1024 bytes.
char* sutf32_to_utf8(char* target, int capacity, const int32_t* text32);
