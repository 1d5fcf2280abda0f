// Text helpers: integers and hexadecimal as text, fields, bounded append,
// byte search. Text is a zero-terminated byte string; nothing here locks.
#pragma once
#include <cstddef>
#include <cstdint>

// Decimal text of a signed 32-bit value; buffer holds at least 12 bytes.
int sstr_int_to_str(int32_t value, char* buffer);
// Reads digits from the last byte back; other bytes are skipped, a '-'
// anywhere makes the result negative ("1x2" -> 12, "7-" -> -7).
int32_t sstr_str_to_int(const char* text);
// Uppercase hexadecimal of the value as unsigned 32-bit, no leading zeros.
int sstr_int_to_hex(uint32_t value, char* buffer);
// Like sstr_str_to_int with hexadecimal digits.
int32_t sstr_hex_to_int(const char* text);
char sstr_hex_digit(int value);
// In place: "1.500" -> "1.5", "2.000" -> "2"; text without '.' unchanged.
char* sstr_trim_zeros(char* text);

size_t sstr_len(const char* text);
size_t sstr_len32(const int32_t* text32);

// Copies field n (delimited by `delimiter`) into buffer, cut to size - 1
// bytes. Returns the position after the delimiter that ended the field, or
// null when the field ended at the end of the text.
const char* sstr_get_field(char* buffer, size_t size, const char* text, char delimiter, int n);
// 0, or 1 when an argument is missing, the buffer has no terminator within
// size, or the text was cut. The result is always terminated within size.
int sstr_append(char* buffer, size_t size, const char* text);
// First position where pattern lies wholly inside data; null for empty data.
const void* sstr_find_bytes(const void* data, size_t data_length, const void* pattern, size_t pattern_length);
