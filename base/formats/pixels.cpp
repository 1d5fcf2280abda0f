// Pixel-buffer transforms: quarter and half turns, row and column flips;
// the pixel limit of loaded pictures.
#include <cstring>

#include "base/formats/jpeg.h"
#include "base/smem.h"
#include "base/sprofile.h"

namespace {

// Turns and mirrors pixel buffers, treating a pixel as an opaque integer of its size, and supplies
// the pixel limit for pictures. img_rotate reduces the turn to 0 to 3 quarters and picks a
// template by pixel size. A half turn can work in place, but a quarter turn needs a second buffer
// and swaps width and height. Both flips work in place.
template <typename T>
void rotate_quarter(const T* src, T* dst, int32_t w, int32_t h, bool clockwise) {
    // Result width is h. Clockwise: (j, k) -> (k, h - 1 - j); else (w - 1 - k, j).
    for (int32_t j = 0; j < h; j++)
        for (int32_t k = 0; k < w; k++) {
            // In a picture 3 wide and 2 high the first pixel goes to index 1 clockwise, the end of
            // the first new row, and to index 4 the other way, the start of the last. The size_t
            // casts keep large pictures from overflowing 32 bits.
            size_t to = clockwise ? (size_t)k * h + (size_t)(h - 1 - j) : (size_t)(w - 1 - k) * h + (size_t)j;
            dst[to] = src[(size_t)j * w + k];
        }
}

// A half turn is the pixel order reversed. dst must be src itself or not overlap it at all.
template <typename T>
void rotate_half(T* src, T* dst, size_t n) {
    if (dst == src) {
        // z is one past the unswapped part. With 5 pixels, 0 and 4 then 1 and 3 trade places and
        // the middle one stays; n = 0 does nothing.
        for (size_t a = 0, z = n; a + 1 < z; a++) {
            z--;
            T t = src[a];
            src[a] = src[z];
            src[z] = t;
        }
    } else {
        for (size_t i = 0; i < n; i++) dst[i] = src[n - 1 - i];
    }
}

template <typename T>
void flip_columns(T* p, int32_t w, int32_t h) {
    for (int32_t j = 0; j < h; j++) {
        T* row = p + (size_t)j * w;
        for (int32_t a = 0, z = w - 1; a < z; a++, z--) {
            T t = row[a];
            row[a] = row[z];
            row[z] = t;
        }
    }
}

}  // namespace

// Returns 0 on success and 2 on bad arguments or lack of memory, with the picture unchanged in
// that case. A destination needs room for the whole picture. Without one, a quarter turn frees
// *pixels, which must therefore come from smem.
int img_rotate(void** pixels, int32_t* width, int32_t* height, uint32_t pixel_size, uint32_t rotation,
               void* destination) {
    if (!pixels || !*pixels || !width || !height) return 2;
    if (pixel_size != 1 && pixel_size != 2 && pixel_size != 4 && pixel_size != 8) return 2;
    rotation &= 3;
    // No turn means no copy either: a given destination is left untouched.
    if (rotation == 0) return 0;
    int32_t w = *width, h = *height;
    if (w <= 0 || h <= 0) return 0;
    size_t n = (size_t)w * (size_t)h;
    if (rotation == 2) {
        void* dst = destination ? destination : *pixels;
        switch (pixel_size) {
            case 1:
                rotate_half((uint8_t*)*pixels, (uint8_t*)dst, n);
                break;
            case 2:
                rotate_half((uint16_t*)*pixels, (uint16_t*)dst, n);
                break;
            case 4:
                rotate_half((uint32_t*)*pixels, (uint32_t*)dst, n);
                break;
            default:
                rotate_half((uint64_t*)*pixels, (uint64_t*)dst, n);
                break;
        }
        return 0;
    }
    void* dst = destination;
    if (!dst) {
        dst = smem_alloc(n * pixel_size);
        if (!dst) return 2;
    }
    // 1 is a quarter turn clockwise; the remaining value, 3, is one counterclockwise.
    bool cw = rotation == 1;
    switch (pixel_size) {
        case 1:
            rotate_quarter((const uint8_t*)*pixels, (uint8_t*)dst, w, h, cw);
            break;
        case 2:
            rotate_quarter((const uint16_t*)*pixels, (uint16_t*)dst, w, h, cw);
            break;
        case 4:
            rotate_quarter((const uint32_t*)*pixels, (uint32_t*)dst, w, h, cw);
            break;
        default:
            rotate_quarter((const uint64_t*)*pixels, (uint64_t*)dst, w, h, cw);
            break;
    }
    // The old buffer is released only after it has been read. With a destination, *pixels keeps
    // pointing at the unturned picture while width and height already describe the turned one.
    if (!destination) {
        smem_free(*pixels);
        *pixels = dst;
    }
    *width = h;
    *height = w;
    return 0;
}

void img_flip_rows(void* pixels, int32_t width, int32_t height, uint32_t pixel_size) {
    if (!pixels || width <= 0 || height <= 1 || pixel_size == 0) return;
    size_t row = (size_t)width * pixel_size;
    uint8_t tmp[1024];
    uint8_t* p = (uint8_t*)pixels;
    for (int32_t a = 0, z = height - 1; a < z; a++, z--) {
        uint8_t* ra = p + (size_t)a * row;
        uint8_t* rz = p + (size_t)z * row;
        // Rows trade places in pieces of at most 1,024 bytes, so any row length works without
        // allocating: 2,500 bytes go as 1,024, 1,024 and 452.
        for (size_t off = 0; off < row; off += sizeof(tmp)) {
            size_t n = row - off < sizeof(tmp) ? row - off : sizeof(tmp);
            memcpy(tmp, ra + off, n);
            memcpy(ra + off, rz + off, n);
            memcpy(rz + off, tmp, n);
        }
    }
}

// Pixel sizes other than 1, 2, 4 and 8 leave the picture as it is, and the caller is not told.
void img_flip_columns(void* pixels, int32_t width, int32_t height, uint32_t pixel_size) {
    if (!pixels || width <= 1 || height <= 0) return;
    switch (pixel_size) {
        case 1:
            flip_columns((uint8_t*)pixels, width, height);
            break;
        case 2:
            flip_columns((uint16_t*)pixels, width, height);
            break;
        case 4:
            flip_columns((uint32_t*)pixels, width, height);
            break;
        case 8:
            flip_columns((uint64_t*)pixels, width, height);
            break;
        default:
            break;
    }
}

uint64_t img_max_pixels() {
    int32_t v = sprofile_get_int_value("max_image_pixels", (int32_t)IMG_MAX_PIXELS_DEFAULT, nullptr);
    // A setting of 0 or less falls back to the default; it does not lift the limit.
    return v > 0 ? (uint64_t)v : IMG_MAX_PIXELS_DEFAULT;
}
