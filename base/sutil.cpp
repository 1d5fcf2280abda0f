// Power-of-two rounding and variable-length integers.
#include "base/sutil.h"

uint64_t sutil_round_pow2(uint64_t n) {
    uint64_t p = 1;
    while (p < n && p != 0) p <<= 1;
    // Above 2^63 there is no 64-bit power of two left: keep the largest.
    return p ? p : (uint64_t)1 << 63;
}

int sutil_varint_write(uint8_t* buffer, uint32_t value) {
    int n = 0;
    while (value >= 0x80) {
        if (buffer) buffer[n] = (uint8_t)(value | 0x80);
        value >>= 7;
        n++;
    }
    if (buffer) buffer[n] = (uint8_t)value;
    return n + 1;
}

int sutil_varint_size(uint32_t value) {
    int n = 1;
    while (value >= 0x80) {
        value >>= 7;
        n++;
    }
    return n;
}
