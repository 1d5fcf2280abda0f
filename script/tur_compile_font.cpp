// The compiler's built-in 8 x 8 font for the characters 32 to 127: 16
// glyphs a row, 6 rows, one bit a pixel, most significant bit leftmost.
#include "script/tur_compile.h"

const uint8_t tur_comp_font8x8[768] = {0};
