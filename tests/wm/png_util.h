// RGBA images read from and written to PNG files, and the comparison of a
// frame with its golden image (KESTREL_UPDATE_GOLDEN=1 rewrites the golden
// images; a mismatch leaves the actual frame and a diff in the sandbox).
#pragma once
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/test_util.h"

namespace wmtest {

// Holds an image as packed RGBA rows, top row first, and moves it to and from PNG files for an
// exact comparison with a stored image. rgba must hold w * h * 4 bytes, since write_png finds its
// rows by that layout and does not check the size.
struct Image {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

inline bool write_png(const std::string& path, const Image& img) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so this must precede the calls that write. The
    // file and both structs are set before it and stay valid for the cleanup.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, (png_uint_32)img.w, (png_uint_32)img.h, 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < img.h; y++) png_write_row(png, (png_const_bytep)&img.rgba[(size_t)y * img.w * 4]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return true;
}

inline bool read_png(const std::string& path, Image* img) {
    png_image pi;
    memset(&pi, 0, sizeof(pi));
    // libpng's simplified reader needs a zeroed struct with the version set before the first call.
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&pi, path.c_str())) return false;
    // Must be set before the size is computed and the pixels are read: libpng converts to this
    // format, and 3 x 2 pixels then take 24 bytes.
    pi.format = PNG_FORMAT_RGBA;
    img->w = (int)pi.width;
    img->h = (int)pi.height;
    img->rgba.assign(PNG_IMAGE_SIZE(pi), 0);
    // A row stride of 0 means rows without padding. If this fails, img already has its new size.
    bool ok = png_image_finish_read(&pi, nullptr, img->rgba.data(), 0, nullptr) != 0;
    png_image_free(&pi);
    return ok;
}

// Compares a frame with tests/wm/golden/<name>.png.
inline void expect_golden_image(const std::string& name, const Image& actual) {
    std::string golden = ktest::source_dir() + "/tests/wm/golden/" + name + ".png";
    const char* update = getenv("KESTREL_UPDATE_GOLDEN");
    // Only the first character counts, so "10" also rewrites the image and "0" does not.
    if (update && *update == '1') {
        ASSERT_TRUE(write_png(golden, actual)) << golden;
        return;
    }
    Image want;
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(read_png(golden, &want)) << "missing golden image " << golden;
    if (want.w == actual.w && want.h == actual.h && want.rgba == actual.rgba) return;
    std::string out = ktest::sandbox_path(name + ".actual.png");
    std::string diff_path = ktest::sandbox_path(name + ".diff.png");
    write_png(out, actual);
    // Both images are read at the same index, so a diff needs equal sizes.
    if (want.w == actual.w && want.h == actual.h) {
        Image diff = actual;
        for (size_t i = 0; i < diff.rgba.size(); i += 4) {
            // A difference in any channel, alpha included, turns the pixel red; equal pixels turn
            // black. Alpha stays that of the actual frame.
            diff.rgba[i] = memcmp(&want.rgba[i], &actual.rgba[i], 4) ? 255 : 0;
            diff.rgba[i + 1] = diff.rgba[i + 2] = 0;
        }
        write_png(diff_path, diff);
    }
    ADD_FAILURE() << "frame " << name << " differs from " << golden << "; actual: " << out
                  << ", diff: " << diff_path;
}

}  // namespace wmtest
