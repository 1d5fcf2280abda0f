// Saving a container: raw bytes, WAV, OGG or FLAC from its sample
// properties, JPEG, PNG (with alpha container or key colour), GIF (animated
// when it has frames) and the container file. Saves by name go through the
// file layer's replace path, so a failed save leaves the old file intact.
#include <gif_lib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>

#include "base/formats/jpeg.h"
#include "base/formats/sound.h"
#include "base/slog.h"
#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container.h"
#include "script/tur_container_io.h"
#include "script/tur_vm.h"

// Writes one container out in a chosen format and reports 0 or -1. A save enters at
// tur_vm_save_container, which sends it straight to save_into or, for a target that may block,
// through a memory file first. save_into checks the container and the format, opens the target
// when it got a name, runs one encoder and closes what it opened according to the result. The
// encoders look up properties and other containers before they take a hold, and a container
// pointer is not used again past a quiescent point unless it is found anew.
static int32_t prop_or(int32_t number, const char* name, int32_t def, tur_vm* vm) {
    tur_symbol* s = tur_vm_find_prop(number, name, vm);
    // A removed property can still be found as a symbol, so its type is checked too and the
    // default stands in for it.
    if (!s || s->type == TUR_SYM_REMOVED) return def;
    return tur_vm_get_prop_int(number, name, vm);
}

// Encoding and writing a large container is done inside a hold on the
// records it reads (nothing is looked up inside); the caller uses them no
// more after the encoder returns.
typedef std::optional<tur_vm_hold> encoding;
// The hold is built inside the caller's optional, so it lasts until that variable leaves its
// scope. Below TUR_LONG_WORK elements the optional stays empty and nothing is held.
static void hold_large(encoding& e, uint64_t elements, tur_vm* vm, const tur_container* a,
                       const tur_container* b = nullptr) {
    if (elements >= TUR_LONG_WORK) e.emplace(vm, a, b);
}

static int32_t save_raw(tur_container* c, sfs_handle f, tur_vm* vm) {
    size_t bytes = (size_t)(c->size * (uint64_t)g_tur_type_size[c->type]);
    encoding working;
    hold_large(working, c->size, vm, c);
    return sfs_write(c->data, 1, bytes, f) == bytes ? 0 : -1;
}

static int32_t save_sound(int32_t number, tur_container* c, sfs_handle f, int32_t format, int32_t options,
                          tur_vm* vm) {
    sfs_sample_type st = c->type == TUR_INT16     ? SFS_SAMPLE_INT16
                         : c->type == TUR_FLOAT32 ? SFS_SAMPLE_FLOAT32
                                                  : SFS_SAMPLE_INT8;
    // The properties are read here, ahead of the hold taken further down. A missing, zero or
    // negative rate becomes 44100, and channels fall back to 1 in the same way, which also keeps
    // the division below from dividing by zero.
    int32_t rate = prop_or(number, "sample_rate", 0, vm);
    if (rate <= 0) rate = 44100;
    int32_t channels = prop_or(number, "channels", 0, vm);
    if (channels <= 0) channels = 1;
    // The division drops an incomplete last frame: 1001 elements in 2 channels give 500 frames,
    // and the last element is not written. Fewer elements than channels give 0 frames, which is
    // refused.
    uint64_t frames = c->size / (uint64_t)channels;
    if (!frames) return -1;
    sfs_sound_encoder e;
    memset(&e, 0, sizeof(e));
    int32_t ls = prop_or(number, "loop_start", 0, vm), ll = prop_or(number, "loop_len", 0, vm);
    int32_t lt = prop_or(number, "loop_type", 0, vm);
    e.loop_start = ls > 0 ? (uint64_t)ls : 0;
    e.loop_length = ll > 0 ? (uint64_t)ll : 0;
    e.loop_type = (uint8_t)(lt > 0 ? lt : 0);
    // FLAC takes the low 4 bits and the other formats the low 7: options of 100 mean 4 for FLAC
    // and 100 for OGG. With options 0 the field keeps the zero from the memset.
    if (options) e.quality = (uint8_t)(format == SFS_SENC_FLAC ? (options & 15) : (options & 127));
    int rc = sfs_sound_encoder_init(nullptr, nullptr, f, (uint32_t)format, st, (uint32_t)rate,
                                    (uint32_t)channels, frames, &e);
    if (rc != 0) {
        slog_printf("sfs_sound_encoder_init() error %d\n", rc);
        return -1;
    }
    encoding working;
    hold_large(working, c->size, vm, c);
    int64_t put = sfs_sound_encoder_write(&e, c->data, (int64_t)frames);
    sfs_sound_encoder_deinit(&e);
    return put == (int64_t)frames ? 0 : -1;
}

static int32_t save_jpeg(tur_container* c, sfs_handle f, int32_t options, tur_vm* vm) {
    // The test is on the element size, not on the type itself, so any type with 4-byte elements
    // passes and its bits are taken as pixels.
    if (g_tur_type_size[c->type] != 4) {
        tur_vm_logf(vm, "JPEG saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    jpeg_save_params p;
    memset(&p, 0, sizeof(p));
    p.quality = 85;
    p.subsampling = 3;
    if (options) {
        // The low 7 bits are the quality, cut to 1..100. Options that are set but leave these bits
        // empty do not bring the default back: 128 gives q 0 and so quality 1, not 85.
        int q = options & 127;
        p.quality = q < 1 ? 1 : q > 100 ? 100 : q;
        // 384 is 128 + 256, the two bits just above the quality, which select the subsampling.
        switch (options & 384) {
            case JPEG_H1V1:
                p.subsampling = 1;
                break;
            case JPEG_H2V1:
                p.subsampling = 2;
                break;
            default:
                p.subsampling = 3;
                break;
        }
        p.two_pass = (options & JPEG_TWOPASS) ? 1 : 0;
    }
    encoding working;
    hold_large(working, c->size, vm, c);
    jpeg_image img;
    // The image points at the container's own block without a copy, so the hold above has to last
    // until jpeg_save returns.
    img.pixels = c->data;
    img.format = JPEG_FMT_PACKED;
    img.width = c->xsize;
    img.height = c->ysize;
    return jpeg_save(nullptr, nullptr, f, &img, &p) == 0 ? 0 : -1;
}

// PNG -------------------------------------------------------------------------------------

static void tur_png_write_cb(png_structp png, png_bytep data, size_t length) {
    sfs_handle f = *(sfs_handle*)png_get_io_ptr(png);
    // png_error does not return: it reaches png_quiet_error, which jumps to the setjmp point last
    // set in save_png. A short write therefore ends the whole save.
    if (sfs_write(data, 1, length, f) != length) png_error(png, "write error");
}

static void tur_png_flush_cb(png_structp png) {
    sfs_flush(*(sfs_handle*)png_get_io_ptr(png));
}
// Replaces libpng's own handler, which would print the message to stderr. The jump is required,
// since libpng does not expect an error handler to return.
static void png_quiet_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
static void png_quiet_warning(png_structp, png_const_charp) {}

// Gathers what save_png has to release, so that its normal end and its error exits share one
// function.
struct png_write_state {
    png_structp png;
    png_infop info;
    uint8_t* rows_block;
    png_bytep* rows;
};

// Can be called at any stage: save_png zeroes the state first, so whatever has not been made yet
// is still null here.
static void png_write_release(png_write_state* s) {
    png_destroy_write_struct(&s->png, s->info ? &s->info : nullptr);
    smem_free(s->rows_block);
    smem_free(s->rows);
    s->rows_block = nullptr;
    s->rows = nullptr;
}

// Packs the pixels into byte rows before libpng starts, then writes header, rows and end. Each of
// these stages sets its own jump point, so the log tells which one failed.
static int32_t save_png(tur_container* c, sfs_handle f, tur_vm* vm) {
    if (g_tur_type_size[c->type] != 4) {
        tur_vm_logf(vm, "PNG saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    uint32_t w = (uint32_t)c->xsize, h = (uint32_t)c->ysize;
    tur_container* ac = tur_vm_get_container(c->alpha, vm);
    const uint8_t* alpha = nullptr;
    // The alpha container must hold at least one byte per pixel: 5000 bytes for a 100 x 50
    // picture. A smaller one is ignored and the picture is saved without alpha rather than
    // refused. The product is made in 64 bits, so large sizes do not wrap.
    if (ac && ac->data && ac->size * (uint64_t)g_tur_type_size[ac->type] >= (uint64_t)w * h)
        alpha = (const uint8_t*)ac->data;
    int ch = alpha ? 4 : 3;
    // Made before any of the library's jump points, which return here.
    encoding working;
    hold_large(working, c->size, vm, c, alpha ? ac : nullptr);
    png_write_state s;
    memset(&s, 0, sizeof(s));
    s.rows_block = (uint8_t*)smem_alloc((size_t)w * ch * h);
    s.rows = (png_bytep*)smem_alloc(sizeof(png_bytep) * h);
    if (!s.rows_block || !s.rows) {
        png_write_release(&s);
        return -1;
    }
    const uint32_t* px = (const uint32_t*)c->data;
    for (uint32_t y = 0; y < h; y++) {
        uint8_t* r = s.rows_block + (size_t)y * w * ch;
        s.rows[y] = r;
        for (uint32_t x = 0; x < w; x++) {
            uint32_t v = px[(size_t)y * w + x];
            // Red is the low byte, then green, then blue: 0x00332211 becomes the bytes 11 22 33 in
            // hex. The top byte of the pixel is dropped, as transparency comes from the alpha
            // container or the key.
            r[0] = (uint8_t)v;
            r[1] = (uint8_t)(v >> 8);
            r[2] = (uint8_t)(v >> 16);
            if (alpha) r[3] = alpha[(size_t)y * w + x];
            r += ch;
        }
    }
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!s.png) {
        tur_vm_logf(vm, "PNG saving: png_create_write_struct failed\n");
        png_write_release(&s);
        return -1;
    }
    s.info = png_create_info_struct(s.png);
    if (!s.info) {
        tur_vm_logf(vm, "PNG saving: png_create_info_struct failed\n");
        png_write_release(&s);
        return -1;
    }
    // After a longjmp, a plain local changed since the setjmp has no defined value. The error
    // exits reach the state through this volatile pointer.
    png_write_state* volatile sp = &s;
    // libpng keeps the address of this variable for the callbacks, so it has to live until the
    // last write.
    sfs_handle fh = f;
    if (setjmp(png_jmpbuf(s.png))) {
        tur_vm_logf(vm, "PNG saving: error during writing header\n");
        png_write_release(sp);
        return -1;
    }
    png_set_write_fn(s.png, &fh, tur_png_write_cb, tur_png_flush_cb);
    png_set_IHDR(s.png, s.info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A colour key only goes with colour rows: an alpha channel carries its own transparency.
    if ((c->flags & CFLAG_KEY) && !alpha) {
        png_color_16 key;
        memset(&key, 0, sizeof(key));
        // The key uses the byte order of the pixels: 0x00FF8000 gives red 0, green 128, blue 255.
        // It must be set before png_write_info, which writes the tRNS chunk.
        key.red = (png_uint_16)(c->key & 255);
        key.green = (png_uint_16)((c->key >> 8) & 255);
        key.blue = (png_uint_16)((c->key >> 16) & 255);
        png_set_tRNS(s.png, s.info, nullptr, 0, &key);
    }
    png_write_info(s.png, s.info);
    // Sets the jump point again for this stage; without it a failure here would return to the one
    // above and be logged as a header error.
    if (setjmp(png_jmpbuf(s.png))) {
        tur_vm_logf(vm, "PNG saving: error during writing bytes\n");
        png_write_release(sp);
        return -1;
    }
    png_write_image(s.png, s.rows);
    if (setjmp(png_jmpbuf(s.png))) {
        tur_vm_logf(vm, "PNG saving: error during end of write\n");
        png_write_release(sp);
        return -1;
    }
    png_write_end(s.png, nullptr);
    png_write_release(&s);
    return 0;
}

// GIF --------------------------------------------------------------------------------------

static int tur_gif_write_cb(GifFileType* gif, const GifByteType* buf, int len) {
    // giflib compares the returned count with the length it asked for, so a short write shows up
    // there as an error.
    if (len <= 0) return 0;
    return (int)sfs_write(buf, 1, (size_t)len, *(sfs_handle*)gif->UserData);
}

// Maps a pixel to an entry of the palette that save_gif builds; the two formulas must change
// together. With a key, index 1 is reserved for transparent pixels. The key is compared with all
// 32 bits of the pixel, top byte included.
static uint8_t gif_index(uint32_t v, int x, int y, int32_t options, bool keyed, uint32_t key) {
    if (keyed && v == key) return 1;
    uint32_t r = v & 255, g = (v >> 8) & 255, b = (v >> 16) & 255;
    uint32_t i;
    if ((options & 3) == GIF_GRAYSCALE) {
        i = (r + g + b) / 3;
    } else {
        // Three bits of red, three of green and two of blue: r 200, g 100, b 50 give 6, 3 and 0,
        // so index 6 + 24 + 0 = 30.
        uint32_t ri = r / 32, gi = g / 32, bi = b / 64;
        // Dithering touches one half of a checkerboard, with a high threshold on even rows and a
        // low one on odd rows. Red 47 is level 1 with remainder 15: it stays 1 on an even row (15
        // < 21) and becomes 2 on an odd one (14 >= 10). The limits 224 and 192 keep a top level
        // from stepping up and spilling into the next colour's bits.
        if ((options & GIF_DITHER) && ((x + y) & 1)) {
            if (!(y & 1)) {
                if (r < 224 && r % 32 >= 21) ri++;
                if (g < 224 && g % 32 >= 21) gi++;
                if (b < 192 && ((b % 64) & ~1u) >= 42) bi++;
            } else {
                if (r < 224 && ((r % 32) & ~1u) >= 10) ri++;
                if (g < 224 && ((g % 32) & ~1u) >= 10) gi++;
                if (b < 192 && ((b % 64) & ~3u) >= 20) bi++;
            }
        }
        i = ri + gi * 8 + bi * 64;
    }
    // An ordinary colour that lands on the reserved index moves to its neighbour 0, or it would
    // turn transparent.
    if (keyed && i == 1) i = 0;
    return (uint8_t)i;
}

// Writes one image block of w x h pixels (row stride `stride`) at 0, 0.
static bool gif_put_image(GifFileType* gif, const uint32_t* px, int w, int h, int stride, uint8_t* line,
                          int32_t options, bool keyed, uint32_t key) {
    if (EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr) == GIF_ERROR) return false;
    for (int y = 0; y < h; y++) {
        // The stride may exceed w: a frame wider than the screen is cut on the right, yet its rows
        // still lie a full frame width apart.
        const uint32_t* row = px + (size_t)y * stride;
        for (int x = 0; x < w; x++) line[x] = gif_index(row[x], x, y, options, keyed, key);
        if (EGifPutLine(gif, line, w) == GIF_ERROR) return false;
    }
    return true;
}

static bool gif_put_control(GifFileType* gif, bool keyed, int delay) {
    // In the first byte, 9 is 8 + 1: clear the frame to the background before the next one, and
    // use a transparent index. The delay is in hundredths of a second, low byte first, so 300 is
    // stored as 44, 1. The last byte is the transparent index, the same 1 that gif_index reserves.
    GifByteType gce[4] = {(GifByteType)(keyed ? 9 : 0), (GifByteType)(delay & 255),
                          (GifByteType)((delay >> 8) & 255), (GifByteType)(keyed ? 1 : 0)};
    return EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) != GIF_ERROR;
}

static int32_t save_gif(int32_t number, tur_container* c, sfs_handle f, int32_t options, tur_vm* vm) {
    if (g_tur_type_size[c->type] != 4) {
        tur_vm_logf(vm, "GIF saving: type of the container != PIXEL; can't write.\n");
        return -1;
    }
    uint32_t nframes = tur_vm_anim_frame_count(number, vm);
    int sw = c->xsize, sh = c->ysize;
    // The screen's sizes are 16-bit fields (frames are cut to the screen).
    if (sw > 65535 || sh > 65535) {
        tur_vm_logf(vm, "GIF saving: %d x %d is larger than a GIF can hold (65535 x 65535); can't write.\n",
                    sw, sh);
        return -1;
    }
    int widest = sw;
    for (uint32_t i = 0; i < nframes; i++) {
        int32_t fx = 0;
        tur_vm_anim_frame_info(number, i, nullptr, &fx, nullptr, vm);
        if (fx > widest) widest = fx;
    }
    GifColorType colors[256];
    for (int i = 0; i < 256; i++) {
        if ((options & 3) == GIF_GRAYSCALE) {
            colors[i].Red = colors[i].Green = colors[i].Blue = (GifByteType)i;
        } else {
            // The reverse of the index made in gif_index: 30 gives levels 6, 3, 0 and the colour
            // 192, 96, 0. The top level is set to 255, because 7 * 32 = 224 would turn white into
            // grey.
            int r = i % 8, g = (i / 8) % 8, b = i / 64;
            colors[i].Red = (GifByteType)(r == 7 ? 255 : r * 32);
            colors[i].Green = (GifByteType)(g == 7 ? 255 : g * 32);
            colors[i].Blue = (GifByteType)(b == 3 ? 255 : b * 64);
        }
    }
    int err = 0;
    sfs_handle fh = f;
    GifFileType* gif = EGifOpen(&fh, tur_gif_write_cb, &err);
    if (!gif) return -1;
    ColorMapObject* map = GifMakeMapObject(256, colors);
    uint8_t* line = (uint8_t*)smem_alloc((size_t)widest);
    uint32_t* frame_px = nullptr;
    // A failed allocation does not return here: the GIF is already open, so the steps below are
    // skipped and control still reaches the close and the frees.
    bool ok = map && line;
    bool keyed = (c->flags & CFLAG_KEY) != 0;
    // The key and its flag are copied out now, because the frame loop passes quiescent points,
    // after which c may no longer be used.
    uint32_t key = (uint32_t)c->key;
    // The control and loop extensions belong to GIF89a. The version is chosen before the screen
    // descriptor, since that call writes the file's signature.
    EGifSetGifVersion(gif, true);
    ok = ok && EGifPutScreenDesc(gif, sw, sh, 8, 0, map) != GIF_ERROR;
    if (ok && (nframes || keyed)) {
        // In this extension 0 means repeat without end, which is also what a missing or negative
        // property gives. The low 16 bits are stored.
        int32_t repeat = prop_or(number, "repeat", 0, vm);
        if (repeat < 0) repeat = 0;
        GifByteType loop[3] = {1, (GifByteType)(repeat & 255), (GifByteType)((repeat >> 8) & 255)};
        ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") != GIF_ERROR &&
             EGifPutExtensionBlock(gif, 3, loop) != GIF_ERROR && EGifPutExtensionTrailer(gif) != GIF_ERROR;
        // Hundredths of a second per frame, so the default 5 is 20 frames a second. An fps of 30
        // gives 100 / 30 = 3, anything above 100 gives 0, and a negative fps is raised to 0 below.
        int delay = 5;
        tur_symbol* fps = tur_vm_find_prop(number, "fps", vm);
        if (fps && fps->type == TUR_SYM_FLOAT && fps->val.f != 0)
            delay = (int)(100.0f / fps->val.f);
        else if (fps && fps->type == TUR_SYM_INT && fps->val.i != 0)
            delay = 100 / fps->val.i;
        if (delay < 0) delay = 0;
        const uint32_t serial = c->serial;
        for (uint32_t i = 0; ok && i < nframes; i++) {
            // Past a quiescent point: the frames of the container found at
            // first, or none (its number may name another by now).
            tur_container* now = i ? tur_vm_get_container_again(number, serial, "GIF saving", vm) : c;
            if (!now) {
                ok = false;
                break;
            }
            int32_t ft = 0, fx = 0, fy = 0;
            tur_anim_frame_info(now, i, &ft, &fx, &fy);
            size_t n = (size_t)fx * (size_t)fy;
            // One buffer serves the frames in turn. The result goes to buf first, so that on
            // failure frame_px still names the old block for the free at the end. An empty frame
            // asks for one pixel, not for zero bytes.
            uint32_t* buf = (uint32_t*)smem_resize(frame_px, (n ? n : 1) * 4);
            if (!buf) {
                ok = false;
                break;
            }
            frame_px = buf;
            // The buffer still holds the previous frame, which would show through wherever this
            // one is not filled in.
            memset(buf, 0, n * 4);
            // Frames of pixels only; another element size leaves the frame black.
            if (ft >= 0 && ft < TUR_CTYPES && g_tur_type_size[ft] == 4)
                tur_anim_inflate_frame(now, number, i, buf, vm);
            // The frame is this call's own copy: it is encoded holding nothing.
            tur_vm_quiescent(vm);
            // A frame larger than the screen is cut to it: images stay inside.
            int w = fx < sw ? fx : sw, h = fy < sh ? fy : sh;
            // A frame with no width or height fails the whole save. The stride stays fx when the
            // width is cut: a 300 x 200 frame on a 256 x 256 screen is written as 256 x 200 with
            // rows 300 pixels apart.
            ok = gif_put_control(gif, keyed, delay) && w > 0 && h > 0 &&
                 gif_put_image(gif, buf, w, h, fx, line, options, keyed, key);
        }
        // A keyed still picture still gets its image.
        if (ok && !nframes) {
            encoding working;
            hold_large(working, c->size, vm, c);
            ok = gif_put_control(gif, keyed, delay) &&
                 gif_put_image(gif, (const uint32_t*)c->data, sw, sh, sw, line, options, keyed, key);
        }
    } else if (ok) {
        encoding working;
        hold_large(working, c->size, vm, c);
        ok = gif_put_image(gif, (const uint32_t*)c->data, sw, sh, sw, line, options, keyed, key);
    }
    // Closing writes the end marker and releases the GIF, so it is done after a failure too, and
    // its own failure fails the save.
    if (EGifCloseFile(gif, &err) == GIF_ERROR) ok = false;
    // giflib made its own copy of the palette for the screen descriptor, so this one is still ours
    // to free.
    GifFreeMapObject(map);
    smem_free(line);
    smem_free(frame_px);
    return ok ? 0 : -1;
}

// Dispatch ----------------------------------------------------------------------------------

static int32_t save_into(int32_t number, const char* name, sfs_handle f, int32_t format, int32_t options,
                         tur_vm* vm);

// A handle takes precedence over a name. With neither, the direct path is taken and save_into
// returns -1.
int32_t tur_vm_save_container(int32_t number, const char* name, sfs_handle f, int32_t format, int32_t options,
                              tur_vm* vm) {
    if (f ? !sfs_may_block(f) : !(name && sfs_path_may_block(nullptr, name)))
        return save_into(number, name, f, format, options, vm);
    // A pipe or a FIFO waits for its other end: the file is made in memory,
    // then written out holding nothing.
    sfs_handle mem = sfs_open_in_memory(nullptr, nullptr, 0);
    if (!mem) return -1;
    // The name is withheld, so that save_into writes to the memory file and does not open the
    // target.
    int32_t rc = save_into(number, nullptr, mem, format, options, vm);
    void* data = sfs_get_data(mem);
    const uint64_t size = sfs_get_data_size(mem);
    tur_vm_quiescent(vm);
    // The target is opened after the encoding has succeeded, so a failed one does not touch the
    // pipe.
    if (rc == 0) {
        sfs_handle out = f ? f : sfs_open(nullptr, name, "wb");
        if (!out || (size && sfs_write(data, 1, (size_t)size, out) != (size_t)size)) rc = -1;
        // A handle opened here is closed here, and a failed close counts as a failed save; the
        // caller's handle stays open.
        if (out && !f && sfs_close(out) != 0) rc = -1;
    }
    sfs_close(mem);
    smem_free(data);
    return rc;
}

static int32_t save_into(int32_t number, const char* name, sfs_handle f, int32_t format, int32_t options,
                         tur_vm* vm) {
    tur_container* c = tur_vm_get_container(number, vm);
    if (!c || !c->data || c->size < 1) return -1;
    // An unknown format is turned away before the target is opened, so it leaves no trace on disk.
    switch (format) {
        case SFS_FILE_FMT_UNKNOWN:
        case SFS_FILE_FMT_WAVE:
        case SFS_FILE_FMT_OGG:
        case SFS_FILE_FMT_FLAC:
        case SFS_FILE_FMT_JPEG:
        case SFS_FILE_FMT_PNG:
        case SFS_FILE_FMT_GIF:
        case SFS_FILE_FMT_TUROCONT:
            break;
        default:
            return -1;
    }
    bool opened = false;
    if (name && !f) {
        f = sfs_open_for_replace(nullptr, name);
        // Remembers that the handle is ours, as the caller's own must not be closed at the end.
        opened = f != 0;
    }
    if (!f) return -1;
    int32_t rc;
    switch (format) {
        case SFS_FILE_FMT_UNKNOWN:
            rc = save_raw(c, f, vm);
            break;
        case SFS_FILE_FMT_WAVE:
            rc = save_sound(number, c, f, SFS_SENC_WAVE, options, vm);
            break;
        case SFS_FILE_FMT_OGG:
            rc = save_sound(number, c, f, SFS_SENC_OGG, options, vm);
            break;
        case SFS_FILE_FMT_FLAC:
            rc = save_sound(number, c, f, SFS_SENC_FLAC, options, vm);
            break;
        case SFS_FILE_FMT_JPEG:
            rc = save_jpeg(c, f, options, vm);
            break;
        case SFS_FILE_FMT_PNG:
            rc = save_png(c, f, vm);
            break;
        case SFS_FILE_FMT_GIF:
            rc = save_gif(number, c, f, options, vm);
            break;
        default:
            // The check above lets one more format through, the container file, so nothing else
            // arrives here.
            rc = tur_cont_save(number, f, vm);
            break;
    }
    // The result tells the file layer whether to put the new file in place of the old one. If that
    // step fails, the save fails even though the encoder succeeded.
    if (opened && sfs_close_replace(f, rc == 0) != 0) rc = -1;
    return rc;
}
