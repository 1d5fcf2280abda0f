// Loading any file into a new container: sounds as interleaved samples with
// their rate and loop, JPEG, PNG and GIF as pixels (alpha container, key
// colour, animation frames), container files, and raw bytes for the rest.
#include <gif_lib.h>
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <optional>

#include "base/formats/jpeg.h"
#include "base/formats/sound.h"
#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container.h"
#include "script/tur_container_io.h"
#include "script/tur_vm.h"

static void set_int_prop(int32_t number, const char* name, int32_t v, tur_vm* vm) {
    tur_vm_set_prop(number, name, 0, (uint32_t)v, vm);
}

// A loader whose container was removed by another thread while it filled it
// (logged): the load fails, and no other loader tries the file.
#define LOAD_GONE (-2)

// Raw bytes ------------------------------------------------------------------------

static int32_t load_raw(sfs_handle f, tur_vm* vm) {
    if (sfs_seek(f, 0, SEEK_END) != 0) return -1;
    int64_t len = sfs_tell(f);
    sfs_rewind(f);
    if (len <= 0 || len > INT32_MAX) return -1;
    void* block = smem_alloc((size_t)len);
    if (!block) return -1;
    size_t got = sfs_read(block, 1, (size_t)len, f);
    if (got == 0) {
        smem_free(block);
        return -1;
    }
    int32_t n = tur_vm_new_container(-1, (int32_t)got, 1, TUR_INT8, block, vm);
    if (n < 0) smem_free(block);
    return n;
}

// Sound ------------------------------------------------------------------------------

static int32_t load_sound(sfs_handle f, sfs_file_format fmt, tur_vm* vm) {
    sfs_sound_decoder d;
    memset(&d, 0, sizeof(d));
    int rc = sfs_sound_decoder_init(nullptr, nullptr, f, fmt,
                                    SFS_SDEC_CONVERT_INT24_TO_FLOAT32 | SFS_SDEC_CONVERT_INT32_TO_FLOAT32 |
                                        SFS_SDEC_CONVERT_FLOAT64_TO_FLOAT32,
                                    &d);
    if (rc != 0) {
        tur_vm_logf(vm, "sfs_sound_decoder_init() error %d\n", rc);
        return -1;
    }
    int32_t type;
    switch (d.output_type) {
        case SFS_SAMPLE_FLOAT32:
            type = TUR_FLOAT32;
            break;
        case SFS_SAMPLE_INT16:
            type = TUR_INT16;
            break;
        case SFS_SAMPLE_INT8:
            type = TUR_INT8;
            break;
        default:
            type = -1;
            break;
    }
    uint32_t fsize = d.output_frame_size;
    int32_t n = -1;
    if (type >= 0 && d.channels > 0 && fsize) {
        // At most the decoder's length is read (0: it can't tell). A header
        // may promise more than the file holds, so the first block is never
        // much larger than the file; it grows as frames arrive.
        const uint64_t want = d.length;
        uint64_t cap = want ? want : 65536;
        uint64_t limit = sfs_get_data_size(f) * 8;
        if (limit < (16u << 20)) limit = 16u << 20;
        if (cap > limit / fsize) cap = limit / fsize ? limit / fsize : 1;
        uint64_t frames = 0;
        uint8_t* block = (uint8_t*)smem_alloc((size_t)(cap * fsize));
        while (block) {
            int64_t got = sfs_sound_decoder_read(&d, block + frames * fsize, (int64_t)(cap - frames));
            if (got <= 0) break;
            frames += (uint64_t)got;
            if (frames < cap) continue;
            if (want && frames >= want) break;
            uint64_t bigger = cap * 2;
            if (want && bigger > want) bigger = want;
            if (bigger * d.channels > INT32_MAX) break;
            uint8_t* grown = (uint8_t*)smem_resize(block, (size_t)(bigger * fsize));
            if (!grown) break;
            block = grown;
            cap = bigger;
        }
        uint64_t count = frames * d.channels;
        if (block && frames && count <= INT32_MAX) {
            uint8_t* fit = (uint8_t*)smem_resize(block, (size_t)(frames * fsize));
            if (fit) block = fit;
            n = tur_vm_new_container(-1, (int32_t)count, 1, type, block, vm);
        }
        if (n < 0) {
            smem_free(block);
        } else {
            set_int_prop(n, "sample_rate", (int32_t)d.rate, vm);
            set_int_prop(n, "channels", (int32_t)d.channels, vm);
            if (d.loop_type != SFS_LOOP_NONE && d.loop_start < frames &&
                d.loop_start + d.loop_length <= frames) {
                set_int_prop(n, "loop_start", (int32_t)d.loop_start, vm);
                set_int_prop(n, "loop_len", (int32_t)d.loop_length, vm);
                set_int_prop(n, "loop_type", (int32_t)d.loop_type, vm);
            }
        }
    }
    sfs_sound_decoder_deinit(&d);
    return n;
}

// JPEG ------------------------------------------------------------------------------------

static int32_t load_jpeg(sfs_handle f, int32_t flags, tur_vm* vm) {
    jpeg_image img;
    memset(&img, 0, sizeof(img));
    img.format = JPEG_FMT_PACKED;
    jpeg_load(nullptr, nullptr, f, &img, (flags & LOAD_AUTOROTATE) ? JPEG_LOAD_ORIENTATION : 0);
    if (!img.pixels) return -1;
    int32_t n = -1;
    if (img.width > 0 && img.height > 0)
        n = tur_vm_new_container(-1, img.width, img.height, TUR_INT32, img.pixels, vm);
    if (n < 0) smem_free(img.pixels);
    return n;
}

// PNG ---------------------------------------------------------------------------------------

struct png_ctx {
    sfs_handle f;
    tur_vm* vm;
};

static void tur_png_read_cb(png_structp png, png_bytep data, size_t length) {
    png_ctx* ctx = (png_ctx*)png_get_io_ptr(png);
    if (sfs_read(data, 1, length, ctx->f) != length) png_error(png, "read error");
}

// Quiet library errors and warnings: the loader logs its own stage message.
static void png_quiet_error(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
static void png_quiet_warning(png_structp, png_const_charp) {}

// Rows read and the facts the conversion needs; plain data so that the
// library's long jump skips no destructor.
struct png_read_state {
    png_structp png;
    png_infop info;
    uint8_t* rows_block;
    png_bytep* rows;
    int32_t image;
    int32_t alpha;
};

static void png_release(png_read_state* s) {
    png_destroy_read_struct(&s->png, s->info ? &s->info : nullptr, nullptr);
    smem_free(s->rows_block);
    smem_free(s->rows);
    s->rows_block = nullptr;
    s->rows = nullptr;
}

static int32_t load_png(sfs_handle f, tur_vm* vm) {
    png_ctx ctx = {f, vm};
    png_read_state s;
    memset(&s, 0, sizeof(s));
    s.image = -1;
    s.alpha = -1;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
    if (!s.png) {
        tur_vm_logf(vm, "PNG loading: png_create_read_struct failed\n");
        return -1;
    }
    s.info = png_create_info_struct(s.png);
    if (!s.info) {
        tur_vm_logf(vm, "PNG loading: png_create_info_struct failed\n");
        png_release(&s);
        return -1;
    }
    png_read_state* volatile sp = &s;
    if (setjmp(png_jmpbuf(s.png))) {
        tur_vm_logf(vm, "PNG loading: error during read_info\n");
        png_release(sp);
        return -1;
    }
    png_set_read_fn(s.png, &ctx, tur_png_read_cb);
    // Only the chunks the picture needs are read: libpng would reserve
    // whatever the length field of a text or profile chunk says.
    static const png_byte wanted[] = {'t', 'R', 'N', 'S', 0};
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_AS_DEFAULT, wanted, 1);
    png_read_info(s.png, s.info);
    {
        // The declared size against the limit and against what the rest of
        // the file can inflate to, before the row block is reserved.
        uint64_t pw = png_get_image_width(s.png, s.info), ph = png_get_image_height(s.png, s.info);
        uint64_t raw = (uint64_t)png_get_rowbytes(s.png, s.info) * ph;
        uint64_t left = tur_file_bytes_left(f);
        if (pw * ph > img_max_pixels() || raw > left * TUR_ZLIB_MAX_RATIO) {
            tur_vm_logf(vm,
                        "PNG loading: %llu x %llu pixels refused (%llu bytes of data, limit %llu pixels)\n",
                        (unsigned long long)pw, (unsigned long long)ph, (unsigned long long)left,
                        (unsigned long long)img_max_pixels());
            png_release(&s);
            return -1;
        }
    }

    png_bytep trans_alpha = nullptr;
    int num_trans = 0;
    png_color_16p trans_color = nullptr;
    bool has_trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
    if (has_trns) png_get_tRNS(s.png, s.info, &trans_alpha, &num_trans, &trans_color);
    volatile bool trns_to_alpha = has_trns && num_trans > 1;
    if (trns_to_alpha) png_set_tRNS_to_alpha(s.png);
    if (png_get_bit_depth(s.png, s.info) < 8) png_set_packing(s.png);
    png_set_interlace_handling(s.png);
    png_read_update_info(s.png, s.info);

    uint32_t w = png_get_image_width(s.png, s.info);
    uint32_t h = png_get_image_height(s.png, s.info);
    int color_type = png_get_color_type(s.png, s.info);
    int depth = png_get_bit_depth(s.png, s.info);
    int channels = png_get_channels(s.png, s.info);
    size_t rowbytes = png_get_rowbytes(s.png, s.info);
    if (!w || !h || w > INT32_MAX || h > INT32_MAX || rowbytes > SIZE_MAX / h) {
        tur_vm_logf(vm, "PNG loading: error during read_info\n");
        png_release(&s);
        return -1;
    }

    uint32_t table[256];
    memset(table, 0, sizeof(table));
    int npal = 0;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        if (png_get_PLTE(s.png, s.info, &pal, &npal) && pal)
            for (int i = 0; i < npal && i < 256; i++)
                table[i] = pal[i].red | (uint32_t)pal[i].green << 8 | (uint32_t)pal[i].blue << 16;
    }

    s.rows_block = (uint8_t*)smem_alloc(rowbytes * h);
    s.rows = (png_bytep*)smem_alloc(sizeof(png_bytep) * h);
    if (!s.rows_block || !s.rows) {
        png_release(&s);
        return -1;
    }
    for (uint32_t y = 0; y < h; y++) s.rows[y] = s.rows_block + rowbytes * y;
    if (setjmp(png_jmpbuf(s.png))) {
        tur_vm_logf(vm, "PNG loading: error during read_image\n");
        tur_vm_remove_container(sp->image, vm);
        tur_vm_remove_container(sp->alpha, vm);
        png_release(sp);
        return -1;
    }
    png_read_image(s.png, s.rows);

    tur_container* c;
    int32_t img = tur_vm_new_container(-1, (int32_t)w, (int32_t)h, TUR_INT32, nullptr, vm, 0, 0, &c);
    if (img < 0) {
        png_release(&s);
        return -1;
    }
    s.image = img;
    uint8_t* alpha = nullptr;
    tur_container* ac = nullptr;
    if (color_type & PNG_COLOR_MASK_ALPHA) {
        int32_t a = tur_vm_new_container(-1, (int32_t)w, (int32_t)h, TUR_INT8, nullptr, vm, 0, 0, &ac);
        if (a < 0) {
            tur_vm_remove_container(img, vm);
            png_release(&s);
            return -1;
        }
        c->alpha = a;
        alpha = (uint8_t*)ac->data;
    }
    if (has_trns && !trns_to_alpha) {
        bool keyed = true;
        if (color_type == PNG_COLOR_TYPE_PALETTE) {
            c->key = (int32_t)table[0];
            bool shared = false;
            for (int i = 1; i < npal && i < 256; i++)
                if (table[i] == table[0]) shared = true;
            if (shared) {
                // Only the transparent entry may carry the key colour.
                for (int i = 0; i < 256; i++)
                    if (table[i] == 1) table[i] = 2;
                table[0] = 1;
                c->key = 1;
            }
        } else if (color_type == PNG_COLOR_TYPE_RGB && depth == 8 && trans_color) {
            c->key =
                (trans_color->red & 255) | (trans_color->green & 255) << 8 | (trans_color->blue & 255) << 16;
        } else if (color_type == PNG_COLOR_TYPE_GRAY && depth <= 8 && trans_color) {
            c->key = (int32_t)(trans_color->gray & 255) * 65793;
        } else {
            keyed = false;
        }
        if (keyed) c->flags |= CFLAG_KEY;
    }

    // 16-bit samples keep their high byte. A large picture is converted
    // inside a hold on the records made (the library jumps no more), after
    // which the picture is found again.
    const uint32_t serial = c->serial;
    std::optional<tur_vm_hold> working;
    if ((uint64_t)w * h >= TUR_LONG_WORK) working.emplace(vm, c, ac);
    int step = depth == 16 ? 2 : 1;
    uint32_t* px = (uint32_t*)c->data;
    for (uint32_t y = 0; y < h; y++) {
        const uint8_t* r = s.rows[y];
        uint32_t* out = px + (size_t)y * w;
        uint8_t* aout = alpha ? alpha + (size_t)y * w : nullptr;
        for (uint32_t x = 0; x < w; x++) {
            const uint8_t* p = r + (size_t)x * channels * step;
            switch (channels) {
                case 1:
                    out[x] = color_type == PNG_COLOR_TYPE_PALETTE ? table[p[0]] : (uint32_t)p[0] * 65793u;
                    break;
                case 2:
                    out[x] = (uint32_t)p[0] * 65793u;
                    if (aout) aout[x] = p[step];
                    break;
                case 3:
                    out[x] = p[0] | (uint32_t)p[step] << 8 | (uint32_t)p[2 * step] << 16;
                    break;
                default:
                    out[x] = p[0] | (uint32_t)p[step] << 8 | (uint32_t)p[2 * step] << 16;
                    if (aout) aout[x] = p[3 * step];
                    break;
            }
        }
    }
    png_release(&s);
    if (working) {
        working.reset();
        if (!tur_vm_get_container_again(img, serial, "PNG loading", vm)) return LOAD_GONE;
    }
    return img;
}

// GIF ---------------------------------------------------------------------------------------

static int tur_gif_read_cb(GifFileType* gif, GifByteType* buf, int len) {
    if (len <= 0) return 0;
    return (int)sfs_read(buf, 1, (size_t)len, *(sfs_handle*)gif->UserData);
}

// The canvas: the part of the screen the images can fill, at x0, y0 of
// the screen.
struct gif_state {
    GifFileType* gif;
    int32_t number;
    uint32_t sw, sh;
    int64_t x0, y0;
};

// Sum of min(j + 1, 4096) for j = k .. k + n - 1: the most pixels codes k
// to k + n - 1 after a clear can stand for.
static uint64_t lzw_string_sum(uint64_t k, uint64_t n) {
    const uint64_t longest = 4096;
    uint64_t a = k + 1, b = k + n;
    if (!n) return 0;
    if (a > longest) return n * longest;
    if (b <= longest) return (a + b) * (b - a + 1) / 2;
    return (a + longest) * (longest - a + 1) / 2 + (b - longest) * longest;
}

// The most pixels `bytes` of LZW data can give. The k-th code after a clear
// stands for at most k + 1 pixels (each code adds one table entry, one
// pixel longer than the previous code's), never more than a full table's
// 4,096, and is at least floor(log2(k + 2)) bits wide (codes widen as the
// table fills; the narrowest start is one bit). Clears only shorten strings.
static uint64_t gif_lzw_max_pixels(uint64_t bytes) {
    uint64_t bits = bytes * 8, pixels = 0, k = 0;
    for (uint64_t width = 1; width <= 12 && bits >= width; width++) {
        // Codes 2^width - 2 .. 2^(width + 1) - 3 are at least this wide; from
        // width 12 on every code is.
        uint64_t n = bits / width;
        if (width < 12 && n > ((2ull << width) - 2) - k) n = ((2ull << width) - 2) - k;
        pixels += lzw_string_sum(k, n);
        bits -= n * width;
        k += n;
    }
    return pixels;
}

// Walks the records without decoding and finds the part of the screen the
// images reach with the data they carry: an image whose data can't fill it
// reaches only the columns and rows (every 8th row first when interlaced)
// that data can cover. False when the file can't be opened as a GIF.
static bool gif_scan(sfs_handle f, int32_t flags, gif_state* g) {
    int err = 0;
    sfs_handle fh = f;
    GifFileType* gif = DGifOpen(&fh, tur_gif_read_cb, &err);
    if (!gif) return false;
    int64_t sw = gif->SWidth, sh = gif->SHeight;
    int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = 0, y1 = 0;
    GifRecordType rt;
    bool stop = false;
    while (!stop && DGifGetRecordType(gif, &rt) != GIF_ERROR && rt != TERMINATE_RECORD_TYPE) {
        if (rt == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
            while (ext && !stop)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) stop = true;
        } else if (rt == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) break;
            GifImageDesc d = gif->Image;
            // The data present, up to a damaged block (decoding stops there too).
            uint64_t bytes = 0;
            int code_size;
            GifByteType* block = nullptr;
            if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) stop = true;
            while (!stop && block) {
                bytes += block[0];
                if (DGifGetCodeNext(gif, &block) == GIF_ERROR) stop = true;
            }
            if (d.Left < 0 || d.Top < 0 || d.Width < 1 || d.Height < 1 || (int64_t)d.Left + d.Width > sw ||
                (int64_t)d.Top + d.Height > sh)
                continue;  // not decoded
            uint64_t w = (uint64_t)d.Width, h = (uint64_t)d.Height;
            uint64_t px = gif_lzw_max_pixels(bytes);
            uint64_t ew = w, eh = h;
            if (px < w * h) {
                uint64_t rows = (px + w - 1) / w;
                ew = px < w ? px : w;
                eh = d.Interlace ? rows * 8 : rows;
                if (eh > h) eh = h;
            }
            if (ew && eh) {
                if (d.Left < x0) x0 = d.Left;
                if (d.Top < y0) y0 = d.Top;
                if (d.Left + (int64_t)ew > x1) x1 = d.Left + (int64_t)ew;
                if (d.Top + (int64_t)eh > y1) y1 = d.Top + (int64_t)eh;
            }
            if (flags & LOAD_FIRST_FRAME) break;
        } else {
            break;
        }
    }
    DGifCloseFile(gif, &err);
    g->x0 = x1 > 0 ? x0 : 0;
    g->y0 = y1 > 0 ? y0 : 0;
    g->sw = x1 > 0 ? (uint32_t)(x1 - x0) : 0;
    g->sh = y1 > 0 ? (uint32_t)(y1 - y0) : 0;
    return true;
}

// Where every frame is drawn: the canvas itself. Frame f is the canvas as
// its last image left it, before that image's disposal.
static uint32_t* tur_vm_gif_frame_pixels(uint32_t* canvas) {
    return canvas;
}

// Frame 0 goes into the container's own pixels, later frames are packed.
// The first picture goes into the container the loader made (its record as
// made: the number may name another container by now), later ones into the
// frames of the container of that serial only.
static void tur_vm_gif_store_frame(const uint32_t* buffer, uint32_t frame, int32_t number, uint32_t serial,
                                   tur_container* made, gif_state* g, tur_vm* vm) {
    if (frame == 0) {
        memcpy(made->data, buffer, (size_t)g->sw * g->sh * 4);
        return;
    }
    tur_anim_pack_frame_data(number, serial, nullptr, frame, buffer, TUR_INT32, (int32_t)g->sw,
                             (int32_t)g->sh, vm);
}

// Skips an image's data without decoding it.
static bool gif_skip_image(GifFileType* gif) {
    int code_size;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return false;
    while (block)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
    return true;
}

// Grows the animation to frame f + 1 frames; frame f starts as a copy of f - 1.
// Found again after the decoding, by its serial: false once it was removed.
static bool gif_add_frame(int32_t number, uint32_t serial, uint32_t f, tur_vm* vm) {
    if (!tur_vm_get_container_again(number, serial, nullptr, vm)) return false;
    tur_hdata* h = tur_vm_get_hdata(number, vm);
    if (!h) {
        if (tur_vm_new_anim(number, TUR_HDATA_ANIM, sizeof(tur_hdata), vm) != 0) return false;
        h = tur_vm_get_hdata(number, vm);
    }
    tur_anim_frame* frames =
        (tur_anim_frame*)smem_resize(h->frames, (size_t)(f + 1) * sizeof(tur_anim_frame));
    if (!frames) return false;
    for (uint32_t i = h->frame_count; i <= f; i++) memset(&frames[i], 0, sizeof(tur_anim_frame));
    h->frames = frames;
    h->frame_count = f + 1;
    set_int_prop(number, "frames", (int32_t)(f + 1), vm);
    if (f == 1) {
        if (tur_vm_pack_container_frame(number, 0, vm) != 0) return false;
        // The record may have moved meanwhile, or the container gone.
        if (!tur_vm_get_container_again(number, serial, nullptr, vm)) return false;
        if (!(h = tur_vm_get_hdata(number, vm)) || !h->frames || h->frame_count <= f) return false;
        frames = h->frames;
    }
    tur_anim_frame* prev = &frames[f - 1];
    frames[f] = *prev;
    frames[f].packed = prev->packed ? smem_clone(prev->packed) : nullptr;
    return true;
}

// An image's rectangle cut to the canvas, in canvas coordinates; the image's
// own column and row of the first canvas pixel.
struct gif_rect {
    uint32_t x, y, w, h;
    uint32_t ix, iy;
};

static gif_rect gif_clip(const GifImageDesc* d, const gif_state* g) {
    gif_rect r = {0, 0, 0, 0, 0, 0};
    int64_t l = d->Left - g->x0, t = d->Top - g->y0;
    int64_t a = l > 0 ? l : 0, b = t > 0 ? t : 0;
    int64_t e = l + d->Width < (int64_t)g->sw ? l + d->Width : (int64_t)g->sw;
    int64_t f = t + d->Height < (int64_t)g->sh ? t + d->Height : (int64_t)g->sh;
    if (e <= a || f <= b) return r;
    r.x = (uint32_t)a;
    r.y = (uint32_t)b;
    r.w = (uint32_t)(e - a);
    r.h = (uint32_t)(f - b);
    r.ix = (uint32_t)(a - l);
    r.iy = (uint32_t)(b - t);
    return r;
}

static int32_t load_gif(sfs_handle f, int32_t flags, tur_vm* vm) {
    // First the canvas the images need, checked before anything is made:
    // a screen of 16,000 x 16,000 around one small picture costs nothing.
    gif_state g = {nullptr, -1, 0, 0, 0, 0};
    int64_t start = sfs_tell(f);
    if (start < 0 || !gif_scan(f, flags, &g) || sfs_seek(f, start, SEEK_SET) != 0) return -1;
    if (!g.sw || !g.sh) {
        tur_vm_logf(vm, "GIF loading error: no image inside the screen\n");
        return -1;
    }
    if ((uint64_t)g.sw * g.sh > img_max_pixels()) {
        tur_vm_logf(vm, "GIF loading error: %u x %u pixels are over the limit of %llu\n", g.sw, g.sh,
                    (unsigned long long)img_max_pixels());
        return -1;
    }
    int err = 0;
    sfs_handle fh = f;
    GifFileType* gif = DGifOpen(&fh, tur_gif_read_cb, &err);
    if (!gif) return -1;
    g.gif = gif;
    int64_t sw = gif->SWidth, sh = gif->SHeight;
    // The record made is used while the first picture is decoded into it
    // (then inside a hold); after that only the number, and the serial tells
    // that the number still names this container.
    tur_container* made;
    int32_t number =
        tur_vm_new_container(-1, (int32_t)g.sw, (int32_t)g.sh, TUR_INT32, nullptr, vm, 0, 0, &made);
    if (number < 0) {
        tur_vm_logf(vm, "GIF loading error: can't create a container\n");
        DGifCloseFile(gif, &err);
        return -1;
    }
    g.number = number;
    const auto serial = made->serial;
    size_t npx = (size_t)g.sw * g.sh;
    GifPixelType* line = nullptr;
    int line_cap = 0;
    uint32_t* saved = nullptr;  // the canvas under an image that restores it
    uint32_t* canvas = (uint32_t*)smem_alloc(npx * 4);
    if (!canvas) {
        DGifCloseFile(gif, &err);
        tur_vm_remove_container(number, vm);
        return -1;
    }
    for (size_t i = 0; i < npx; i++) canvas[i] = 1;
    // Until the first image the container shows the empty canvas.
    memcpy(made->data, canvas, npx * 4);

    int32_t fps = -1;
    bool any_transparent = false;
    int trans = -1, disposal = 0;
    uint32_t frame = 0;
    bool images = false, new_frame = false;
    GifRecordType rt;
    std::optional<tur_vm_hold> first_picture;
    while (DGifGetRecordType(gif, &rt) != GIF_ERROR && rt != TERMINATE_RECORD_TYPE) {
        if (rt == EXTENSION_RECORD_TYPE) {
            int code;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) break;
            if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
                int packed = ext[1];
                trans = (packed & 1) ? ext[4] : -1;
                if (packed & 1) any_transparent = true;
                disposal = (packed >> 2) & 7;
                if (fps < 0) {
                    int d = ext[2] | ext[3] << 8;
                    fps = d > 100 ? 1 : 100 / (d < 1 ? 1 : d);
                }
                // One new frame however many extensions come before its image.
                if (images && !new_frame) {
                    frame++;
                    new_frame = true;
                }
            }
            bool bad = false;
            while (ext) {
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) {
                    bad = true;
                    break;
                }
            }
            if (bad) break;
        } else if (rt == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) break;
            GifImageDesc* d = &gif->Image;
            if (new_frame) {
                new_frame = false;
                // Frames are found by number from here on.
                first_picture.reset();
                made = nullptr;
                if (!gif_add_frame(number, serial, frame, vm)) break;
            }
            images = true;
            if (d->Left < 0 || d->Top < 0 || d->Width < 1 || d->Height < 1 ||
                (int64_t)d->Left + d->Width > sw || (int64_t)d->Top + d->Height > sh) {
                tur_vm_logf(vm, "GIF loading error: image is not confined to screen dimension.\n");
                if (!gif_skip_image(gif)) break;
                trans = -1;
                disposal = 0;
                continue;
            }
            if (d->Width > line_cap) {
                GifPixelType* wider = (GifPixelType*)smem_resize(line, (size_t)d->Width);
                if (!wider) break;
                line = wider;
                line_cap = d->Width;
            }
            uint32_t* buf = tur_vm_gif_frame_pixels(canvas);
            gif_rect r = gif_clip(d, &g);
            if (disposal >= 3 && r.w) {
                uint32_t* s2 = (uint32_t*)smem_resize(saved, (size_t)r.w * r.h * 4);
                if (!s2) break;
                saved = s2;
                for (uint32_t y = 0; y < r.h; y++)
                    memcpy(saved + (size_t)y * r.w, buf + (size_t)(r.y + y) * g.sw + r.x, (size_t)r.w * 4);
            }
            ColorMapObject* map = d->ColorMap ? d->ColorMap : gif->SColorMap;
            uint32_t colors[256];
            int ncolors = 2;
            colors[0] = 0;
            colors[1] = 0xFFFFFF;
            if (map && map->Colors) {
                ncolors = map->ColorCount < 256 ? map->ColorCount : 256;
                for (int i = 0; i < ncolors; i++) {
                    uint32_t v = map->Colors[i].Red | (uint32_t)map->Colors[i].Green << 8 |
                                 (uint32_t)map->Colors[i].Blue << 16;
                    colors[i] = v == 1 ? 2 : v;
                }
            }
            static const int start_row[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
            int passes = d->Interlace ? 4 : 1;
            bool ok = true;
            // The canvas is this call's own: the first picture is decoded
            // and stored inside a hold on the record made, later ones
            // holding nothing.
            if (frame == 0 && !first_picture)
                first_picture.emplace(vm, made);
            else if (frame > 0)
                tur_vm_quiescent(vm);
            for (int p = 0; p < passes && ok; p++) {
                int y0 = d->Interlace ? start_row[p] : 0, dy = d->Interlace ? step[p] : 1;
                for (int y = y0; y < d->Height; y += dy) {
                    if (DGifGetLine(gif, line, d->Width) == GIF_ERROR) {
                        ok = false;
                        break;
                    }
                    // Rows and columns the data can't reach lie outside the canvas.
                    if ((uint32_t)y < r.iy || (uint32_t)y - r.iy >= r.h) continue;
                    uint32_t* out = buf + (size_t)(r.y + (uint32_t)y - r.iy) * g.sw + r.x;
                    const GifPixelType* in = line + r.ix;
                    for (uint32_t x = 0; x < r.w; x++) {
                        int idx = in[x];
                        if (idx == trans) continue;
                        // An index beyond the palette is black.
                        out[x] = idx < ncolors ? colors[idx] : 0;
                    }
                }
            }
            tur_vm_gif_store_frame(buf, frame, number, serial, made, &g, vm);
            // Disposal: 0 and 1 keep the picture for the next image, 2 clears
            // its rectangle, 3 and above put back what was under it.
            for (uint32_t y = 0; disposal >= 2 && y < r.h; y++) {
                uint32_t* row = canvas + (size_t)(r.y + y) * g.sw + r.x;
                if (disposal == 2)
                    for (uint32_t x = 0; x < r.w; x++) row[x] = 1;
                else
                    memcpy(row, saved + (size_t)y * r.w, (size_t)r.w * 4);
            }
            trans = -1;
            disposal = 0;
            if (!ok || (flags & LOAD_FIRST_FRAME)) break;
        } else {
            break;
        }
    }
    first_picture.reset();
    // Still the container made, or the load fails: its number may name
    // another container by now, which is left as it is.
    tur_container* c = tur_vm_get_container_again(number, serial, "GIF loading", vm);
    if (c && tur_vm_anim_frame_count(number, vm) > 0) {
        set_int_prop(number, "fps", fps < 0 ? 1 : fps, vm);
        set_int_prop(number, "frame", 0, vm);
        set_int_prop(number, "repeat", -1, vm);
    }
    if (c && any_transparent) {
        c->key = 1;
        c->flags |= CFLAG_KEY;
    }
    DGifCloseFile(gif, &err);
    smem_free(line);
    smem_free(saved);
    smem_free(canvas);
    return c ? number : LOAD_GONE;
}

// Dispatch -----------------------------------------------------------------------------------

int32_t tur_vm_load_container(const char* name, sfs_handle f, int32_t flags, tur_vm* vm) {
    if (!vm) return -1;
    bool opened = false;
    if (name && !f) {
        f = sfs_open(nullptr, name, "rb");
        opened = f != 0;
    }
    if (!f) return -1;
    // A stream that waits for its other end (a pipe, a FIFO) is read whole
    // first, from where it is: the wait comes before any container is
    // looked up, so it holds nothing (the caller holds nothing either), and
    // the loaders, which rewind, look at a memory file.
    sfs_handle copy = 0;
    if (sfs_may_block(f)) {
        int error = 0;
        copy = sfs_read_to_memory_file(f, TUR_LOAD_STREAM_MAX, &error);
        if (opened) sfs_close(f);
        opened = false;
        if (!copy) {
            tur_vm_logf(vm,
                        error == SFS_READ_TOO_LONG ? "load(): more than %u MB in a stream\n"
                                                   : "load(): can't read a stream (%u MB at most)\n",
                        (unsigned)(TUR_LOAD_STREAM_MAX >> 20));
            return -1;
        }
        f = copy;
    }
    sfs_rewind(f);
    sfs_file_format fmt = SFS_FILE_FMT_UNKNOWN;
    if (!(flags & LOAD_AS_RAW)) fmt = sfs_get_file_format(nullptr, f);
    sfs_rewind(f);
    int32_t n = -1;
    switch (fmt) {
        case SFS_FILE_FMT_WAVE:
        case SFS_FILE_FMT_AIFF:
        case SFS_FILE_FMT_OGG:
        case SFS_FILE_FMT_MP3:
        case SFS_FILE_FMT_FLAC:
            n = load_sound(f, fmt, vm);
            break;
        case SFS_FILE_FMT_JPEG:
            n = load_jpeg(f, flags, vm);
            break;
        case SFS_FILE_FMT_PNG:
            n = load_png(f, vm);
            break;
        case SFS_FILE_FMT_GIF:
            n = load_gif(f, flags, vm);
            break;
        case SFS_FILE_FMT_TUROCONT:
            n = tur_cont_load(f, vm);
            break;
        default:
            break;
    }
    if (n == LOAD_GONE) {
        n = -1;
    } else if (n < 0) {
        // A damaged file still gives its bytes.
        fmt = SFS_FILE_FMT_UNKNOWN;
        sfs_rewind(f);
        n = load_raw(f, vm);
    }
    if (n >= 0) set_int_prop(n, "file_format", (int32_t)fmt, vm);
    if (opened) sfs_close(f);
    if (copy) {
        void* copied = sfs_get_data(copy);
        sfs_close(copy);
        smem_free(copied);
    }
    return n;
}
