// Small integer helpers: power-of-two rounding and variable-length integers.
#pragma once
#include <cstdint>

// Smallest power of two >= n; 1 for 0 and 1.
uint64_t sutil_round_pow2(uint64_t n);

// Unsigned LEB128: 7 bits per byte, lowest group first, bit 7 marks "more".
int sutil_varint_write(uint8_t* buffer, uint32_t value);
int sutil_varint_size(uint32_t value);
