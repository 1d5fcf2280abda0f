// JPEG load (with the EXIF orientation of photos) and save on engine files,
// and the pixel-buffer rotations and flips.
#pragma once
#include <cstdint>

#include "base/sfs.h"

// Pixel formats of jpeg_image.
#define JPEG_FMT_GRAY 0    // 1 byte per pixel
#define JPEG_FMT_RGBA 1    // red, green, blue, alpha
#define JPEG_FMT_PACKED 2  // red, green, blue, 0 (ignored when saving)

struct jpeg_image {
    void* pixels;  // managed block, top row first, no row padding
    uint32_t format;
    int32_t width;
    int32_t height;
};

struct jpeg_save_params {
    int32_t quality;      // 1..100
    int32_t subsampling;  // 0 luminance only, 1 H1V1, 2 H2V1, anything else H2V2
    uint8_t two_pass;     // optimised Huffman tables
};

// The APP1 "Exif" payload while its TIFF directory is read.
struct jpeg_exif {
    uint8_t* data;  // managed block
    uint32_t size;
    uint32_t cursor;
    uint8_t little_endian;
    uint32_t orientation;  // 0 when none
};

#define JPEG_LOAD_ORIENTATION 1

// The most pixels a loaded picture may have (JPEG here, PNG and GIF in the
// script's loader): the profile key "max_image_pixels", else
// IMG_MAX_PIXELS_DEFAULT (2^27 = 134,217,728: a 108-megapixel photo,
// 16384 x 8192; 512 MiB as 32-bit pixels). A larger declared size is
// refused before anything is allocated.
#define IMG_MAX_PIXELS_DEFAULT (1u << 27)
uint64_t img_max_pixels();

// 0 success, 2 decoding error or no memory, 4 no file.
int jpeg_load(void* context, const char* name, sfs_handle f, jpeg_image* img, uint32_t flags);
// 0 success, 2 error, 4 the file can't be opened.
int jpeg_save(void* context, const char* name, sfs_handle f, const jpeg_image* img,
              const jpeg_save_params* params);
// 1 when an "Exif" APP1 segment was found and parsed.
int jpeg_read_exif_orientation(jpeg_exif* exif, sfs_handle f);

// rotation & 3: 0 none, 1 quarter turn clockwise, 2 half turn, 3 quarter turn
// counter-clockwise. Pixel sizes 1, 2, 4, 8. Without a destination the
// image's own block is replaced. 0 or 2.
int img_rotate(void** pixels, int32_t* width, int32_t* height, uint32_t pixel_size, uint32_t rotation,
               void* destination);
void img_flip_rows(void* pixels, int32_t width, int32_t height, uint32_t pixel_size);
void img_flip_columns(void* pixels, int32_t width, int32_t height, uint32_t pixel_size);
