// JPEG load and save through libjpeg on engine file handles, and the EXIF
// orientation found by walking the markers to the APP1 "Exif" segment.
// libjpeg reports errors by longjmp: the functions holding a setjmp keep
// only plain data, and everything they free is reachable from one context.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "base/formats/jpeg.h"
#include "base/slog.h"
#include "base/smem.h"

namespace {

const size_t JPEG_IO_BUF = 4096;
const int EXIF_MAX_DIRS = 32;  // a chain of directory offsets may loop
// libjpeg's own working memory (whole-image coefficients of progressive
// files: about 6 bytes a pixel): a few hundred bytes must not be able to
// claim gigabytes. Enough for progressive pictures of about 170 megapixels.
const long JPEG_MAX_WORK_MEMORY = 1L << 30;

struct jpeg_error {
    jpeg_error_mgr pub;
    jmp_buf jump;
    uint8_t data_ended;  // the input ran out: the rest would be made up
    uint8_t data_short;  // it ran out inside a scan's entropy-coded data
};

void jpeg_error_exit(j_common_ptr cinfo) {
    jpeg_error* err = (jpeg_error*)cinfo->err;
    longjmp(err->jump, 1);
}

// Warnings (corrupt data, early end) are not worth a log line each; the end
// of the data is noted.
void jpeg_output_message(j_common_ptr) {}

void jpeg_emit_message(j_common_ptr cinfo, int level) {
    jpeg_error* err = (jpeg_error*)cinfo->err;
    if (level >= 0) return;
    err->pub.num_warnings++;
    if (err->pub.msg_code == JWRN_HIT_MARKER || err->pub.msg_code == JWRN_JPEG_EOF) err->data_ended = 1;
    if (err->pub.msg_code == JWRN_HIT_MARKER) err->data_short = 1;
}

// The decoder's input stream over an engine handle.
struct jd_file_stream {
    jpeg_source_mgr pub;
    sfs_handle f;
    uint8_t eof;
    uint8_t error;
    JOCTET buf[JPEG_IO_BUF];
};

void jd_init_source(j_decompress_ptr) {}

boolean jd_fill_input_buffer(j_decompress_ptr cinfo) {
    jd_file_stream* s = (jd_file_stream*)cinfo->src;
    size_t n = 0;
    if (!s->eof && !s->error) {
        n = sfs_read(s->buf, 1, JPEG_IO_BUF, s->f);
        if (n < JPEG_IO_BUF) {
            if (sfs_eof(s->f) || sfs_get_type(s->f) == SFS_FILE_MEMORY)
                s->eof = 1;
            else
                s->error = 1;
        }
    }
    if (s->error && n == 0) ERREXIT(cinfo, JERR_FILE_READ);
    if (n == 0) {
        // Like libjpeg's own sources: a truncated file ends with an EOI.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        s->buf[0] = 0xFF;
        s->buf[1] = JPEG_EOI;
        n = 2;
    }
    s->pub.next_input_byte = s->buf;
    s->pub.bytes_in_buffer = n;
    return TRUE;
}

void jd_skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
    jd_file_stream* s = (jd_file_stream*)cinfo->src;
    if (num_bytes <= 0) return;
    while (num_bytes > (long)s->pub.bytes_in_buffer) {
        num_bytes -= (long)s->pub.bytes_in_buffer;
        jd_fill_input_buffer(cinfo);
    }
    s->pub.next_input_byte += num_bytes;
    s->pub.bytes_in_buffer -= (size_t)num_bytes;
}

void jd_term_source(j_decompress_ptr) {}

// The encoder's output stream over an engine handle.
struct je_file_stream {
    jpeg_destination_mgr pub;
    sfs_handle f;
    uint8_t error;
    JOCTET buf[JPEG_IO_BUF];
};

bool je_put_buf(je_file_stream* s, const void* data, size_t len) {
    if (len == 0) return true;
    return sfs_write(data, len, 1, s->f) == 1;
}

void je_init_destination(j_compress_ptr cinfo) {
    je_file_stream* s = (je_file_stream*)cinfo->dest;
    s->pub.next_output_byte = s->buf;
    s->pub.free_in_buffer = JPEG_IO_BUF;
}

boolean je_empty_output_buffer(j_compress_ptr cinfo) {
    je_file_stream* s = (je_file_stream*)cinfo->dest;
    if (!s->error && !je_put_buf(s, s->buf, JPEG_IO_BUF)) s->error = 1;
    s->pub.next_output_byte = s->buf;
    s->pub.free_in_buffer = JPEG_IO_BUF;
    return TRUE;
}

void je_term_destination(j_compress_ptr cinfo) {
    je_file_stream* s = (je_file_stream*)cinfo->dest;
    if (!s->error && !je_put_buf(s, s->buf, JPEG_IO_BUF - s->pub.free_in_buffer)) s->error = 1;
}

struct jd_context {
    jpeg_decompress_struct cinfo;
    jpeg_error err;
    jd_file_stream src;
    uint8_t* row;
    int stage;  // 0 header, 1 start, 2 rows
};

uint32_t bytes_per_pixel(uint32_t format) {
    return format == JPEG_FMT_GRAY ? 1 : 4;
}

// Bytes from the handle's position to the end of the file.
uint64_t bytes_to_end(sfs_handle f) {
    int64_t pos = sfs_tell(f);
    if (pos < 0 || sfs_seek(f, 0, SEEK_END) != 0) return 0;
    int64_t end = sfs_tell(f);
    sfs_seek(f, pos, SEEK_SET);
    // Past a petabyte the count no longer matters; this keeps products small.
    uint64_t n = end > pos ? (uint64_t)(end - pos) : 0;
    return n < (1ull << 50) ? n : 1ull << 50;
}

// Huffman-coded data takes at least one bit for each 8 x 8 block of every
// component (its DC code), so the most pixels a file's bytes can describe
// is 8 bits times the pixels one block of the finest component covers
// (64 for full resolution, more for subsampled-only pictures). Arithmetic
// coding has no such floor; only the pixel limit holds there.
uint64_t max_pixels_described(const jpeg_decompress_struct* cinfo, uint64_t bytes) {
    uint64_t per_block = 0;
    for (int i = 0; i < cinfo->num_components; i++) {
        const jpeg_component_info* ci = &cinfo->comp_info[i];
        int hv = ci->h_samp_factor * ci->v_samp_factor;
        uint64_t px =
            64ull * cinfo->max_h_samp_factor * cinfo->max_v_samp_factor / (uint64_t)(hv > 0 ? hv : 1);
        if (!per_block || px < per_block) per_block = px;
    }
    return bytes * 8 * per_block;
}

// Decodes from the handle's position into img; 0 or 2.
int jpeg_decode(sfs_handle f, jpeg_image* img) {
    uint64_t data_bytes = bytes_to_end(f);
    jd_context* c = (jd_context*)smem_alloc(sizeof(jd_context));
    if (!c) return 2;
    memset(c, 0, sizeof(*c));
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = jpeg_error_exit;
    c->err.pub.output_message = jpeg_output_message;
    c->err.pub.emit_message = jpeg_emit_message;
    int rv = 0;
    if (setjmp(c->err.jump)) {
        int code = c->err.pub.msg_code;
        if (c->stage == 0) {
            slog_printf("JPEG loading: jpeg_decoder() error %d\n", code);
            rv = 2;
        } else if (c->stage == 1) {
            slog_printf("JPEG loading: begin_decoding() error %d\n", code);
            smem_free(img->pixels);
            img->pixels = nullptr;
            rv = 2;
        } else {
            // The rows decoded so far stay.
            slog_printf("JPEG loading: decode() error %d\n", code);
        }
        jpeg_destroy_decompress(&c->cinfo);
        smem_free(c->row);
        smem_free(c);
        return rv;
    }
    jpeg_create_decompress(&c->cinfo);
    c->cinfo.mem->max_memory_to_use = JPEG_MAX_WORK_MEMORY;
    c->src.f = f;
    c->src.pub.init_source = jd_init_source;
    c->src.pub.fill_input_buffer = jd_fill_input_buffer;
    c->src.pub.skip_input_data = jd_skip_input_data;
    c->src.pub.resync_to_restart = jpeg_resync_to_restart;
    c->src.pub.term_source = jd_term_source;
    c->cinfo.src = &c->src.pub;
    jpeg_read_header(&c->cinfo, TRUE);
    uint64_t pixels = (uint64_t)c->cinfo.image_width * c->cinfo.image_height;
    if (pixels > img_max_pixels() ||
        (!c->cinfo.arith_code && pixels > max_pixels_described(&c->cinfo, data_bytes))) {
        slog_printf("JPEG loading: %u x %u pixels refused (%llu bytes of data, limit %llu pixels)\n",
                    (unsigned)c->cinfo.image_width, (unsigned)c->cinfo.image_height,
                    (unsigned long long)data_bytes, (unsigned long long)img_max_pixels());
        jpeg_destroy_decompress(&c->cinfo);
        smem_free(c);
        return 2;
    }
    bool gray = c->cinfo.num_components == 1;
    c->cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_EXT_RGBA;
    img->width = (int32_t)c->cinfo.image_width;
    img->height = (int32_t)c->cinfo.image_height;
    c->stage = 1;
    jpeg_start_decompress(&c->cinfo);
    uint32_t w = c->cinfo.output_width, h = c->cinfo.output_height;
    uint32_t bpp = bytes_per_pixel(img->format);
    img->pixels = smem_alloc((size_t)w * bpp * h);
    c->row = (uint8_t*)smem_alloc((size_t)w * (gray ? 1 : 4));
    if (!img->pixels || !c->row) {
        smem_free(img->pixels);
        img->pixels = nullptr;
        jpeg_destroy_decompress(&c->cinfo);
        smem_free(c->row);
        smem_free(c);
        return 2;
    }
    c->stage = 2;
    uint8_t* out = (uint8_t*)img->pixels;
    // A file of several scans (progressive) is read whole before the first
    // row, up to an end of the input that is only a missing end marker when
    // no scan fell short; a single scan is decoded a row of blocks (plus one
    // read ahead for smooth upsampling) before its rows come out.
    bool read_whole = jpeg_has_multiple_scans(&c->cinfo) && !c->err.data_short;
    uint32_t ahead = 2u * (uint32_t)c->cinfo.max_v_samp_factor * DCTSIZE;
    while (c->cinfo.output_scanline < h) {
        JSAMPROW rows[1] = {c->row};
        if (jpeg_read_scanlines(&c->cinfo, rows, 1) != 1) break;
        // Data that ends early ends the decoding like a broken row: libjpeg
        // would go on making up rows, which for a tiny file that declares a
        // huge picture takes minutes. Data that ends within the last rows of
        // blocks is a file without its end marker, whose image is whole.
        if (c->err.data_ended && !read_whole && h - c->cinfo.output_scanline >= ahead) {
            slog_printf("JPEG loading: decode() error %d\n", (int)c->err.pub.msg_code);
            break;
        }
        const uint8_t* in = c->row;
        for (uint32_t x = 0; x < w; x++) {
            uint8_t r, g, b;
            if (gray) {
                r = g = b = in[x];
            } else {
                r = in[x * 4];
                g = in[x * 4 + 1];
                b = in[x * 4 + 2];
            }
            if (img->format == JPEG_FMT_GRAY) {
                *out++ = gray ? r : (uint8_t)((r + g + b) / 3);
            } else {
                out[0] = r;
                out[1] = g;
                out[2] = b;
                out[3] = img->format == JPEG_FMT_RGBA ? 255 : 0;
                out += 4;
            }
        }
    }
    // Rows that never came are black, not whatever the block held.
    uint8_t* end = (uint8_t*)img->pixels + (size_t)w * bpp * h;
    if (out < end) memset(out, 0, (size_t)(end - out));
    if (c->cinfo.output_scanline == h) jpeg_finish_decompress(&c->cinfo);
    jpeg_destroy_decompress(&c->cinfo);
    smem_free(c->row);
    smem_free(c);
    return rv;
}

struct je_context {
    jpeg_compress_struct cinfo;
    jpeg_error err;
    je_file_stream dest;
    int stage;  // 0 set-up, 1 rows
};

int jpeg_encode(sfs_handle f, const jpeg_image* img, const jpeg_save_params* params, int components) {
    je_context* c = (je_context*)smem_alloc(sizeof(je_context));
    if (!c) return 2;
    memset(c, 0, sizeof(*c));
    c->cinfo.err = jpeg_std_error(&c->err.pub);
    c->err.pub.error_exit = jpeg_error_exit;
    c->err.pub.output_message = jpeg_output_message;
    if (setjmp(c->err.jump)) {
        if (c->stage == 0) slog_printf("JPEG saving: init() error\n");
        jpeg_destroy_compress(&c->cinfo);
        smem_free(c);
        return 2;
    }
    jpeg_create_compress(&c->cinfo);
    c->dest.f = f;
    c->dest.pub.init_destination = je_init_destination;
    c->dest.pub.empty_output_buffer = je_empty_output_buffer;
    c->dest.pub.term_destination = je_term_destination;
    c->cinfo.dest = &c->dest.pub;
    c->cinfo.image_width = (JDIMENSION)img->width;
    c->cinfo.image_height = (JDIMENSION)img->height;
    c->cinfo.input_components = components == 1 ? 1 : 4;
    c->cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_EXT_RGBX;
    jpeg_set_defaults(&c->cinfo);
    jpeg_set_quality(&c->cinfo, params->quality, TRUE);
    int sub = params->subsampling >= 0 && params->subsampling <= 2 ? params->subsampling : 3;
    if (components == 3) {
        if (sub == 0) {
            jpeg_set_colorspace(&c->cinfo, JCS_GRAYSCALE);
        } else {
            c->cinfo.comp_info[0].h_samp_factor = sub == 1 ? 1 : 2;
            c->cinfo.comp_info[0].v_samp_factor = sub == 3 ? 2 : 1;
        }
    }
    c->cinfo.optimize_coding = params->two_pass ? TRUE : FALSE;
    jpeg_start_compress(&c->cinfo, TRUE);
    c->stage = 1;
    uint32_t bpp = components == 1 ? 1 : 4;
    const uint8_t* p = (const uint8_t*)img->pixels;
    for (int32_t y = 0; y < img->height; y++) {
        JSAMPROW rows[1] = {(JSAMPROW)(p + (size_t)y * img->width * bpp)};
        if (jpeg_write_scanlines(&c->cinfo, rows, 1) != 1) break;
    }
    jpeg_finish_compress(&c->cinfo);
    int rv = c->dest.error ? 2 : 0;
    jpeg_destroy_compress(&c->cinfo);
    smem_free(c);
    return rv;
}

// Bounded reads of the TIFF payload; false past its end.
bool exif_read(jpeg_exif* ex, uint32_t bytes, uint32_t* value) {
    if (ex->cursor > ex->size || ex->size - ex->cursor < bytes) return false;
    const uint8_t* p = ex->data + ex->cursor;
    uint32_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) {
        uint32_t b = ex->little_endian ? p[bytes - 1 - i] : p[i];
        v = v << 8 | b;
    }
    *value = v;
    ex->cursor += bytes;
    return true;
}

uint32_t exif_type_size(uint32_t type) {
    switch (type) {
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 1;
    }
}

void exif_parse(jpeg_exif* ex) {
    uint32_t bom, magic, ifd;
    if (ex->size < 2) return;
    bom = (uint32_t)ex->data[0] << 8 | ex->data[1];
    ex->cursor = 2;
    if (bom == ('M' << 8 | 'M')) ex->little_endian = 0;
    if (!exif_read(ex, 2, &magic) || magic != 42) return;
    if (!exif_read(ex, 4, &ifd)) return;
    if (ifd >= 8 && ifd < ex->size) ex->cursor = ifd;
    for (int dirs = 0; dirs < EXIF_MAX_DIRS; dirs++) {
        uint32_t count;
        if (!exif_read(ex, 2, &count)) return;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t tag, type, n, value;
            if (!exif_read(ex, 2, &tag) || !exif_read(ex, 2, &type) || !exif_read(ex, 4, &n)) return;
            uint32_t ts = exif_type_size(type);
            uint64_t size = (uint64_t)n * ts;
            uint32_t field = ex->cursor;
            if (size < 5) {
                if (!exif_read(ex, ts == 2 ? 2 : ts == 1 ? 1 : 4, &value)) return;
                if (tag == 274) ex->orientation = value;
            }
            ex->cursor = field;
            if (!exif_read(ex, 4, &value)) return;
        }
        uint32_t next;
        if (!exif_read(ex, 4, &next)) return;
        if (next == 0) return;
        if (next < ex->size) ex->cursor = next;
    }
}

}  // namespace

int jpeg_read_exif_orientation(jpeg_exif* ex, sfs_handle f) {
    if (!ex) return 0;
    ex->data = nullptr;
    ex->size = 0;
    ex->cursor = 0;
    ex->little_endian = 1;
    ex->orientation = 0;
    uint8_t b[6];
    if (sfs_read(b, 1, 2, f) != 2) return 0;
    for (;;) {
        if (sfs_read(b, 1, 4, f) != 4) return 0;
        if (b[0] != 0xFF) return 0;
        uint32_t len = (uint32_t)b[2] << 8 | b[3];
        if (len < 2) return 0;
        if (b[1] == 0xE1) {
            if (len < 8 || sfs_read(b, 1, 6, f) != 6 || memcmp(b, "Exif\0\0", 6) != 0) return 0;
            uint32_t n = len - 8;
            ex->data = (uint8_t*)smem_alloc(n);
            if (!ex->data) return 0;
            if (sfs_read(ex->data, 1, n, f) != n) {
                smem_free(ex->data);
                ex->data = nullptr;
                return 0;
            }
            ex->size = n;
            exif_parse(ex);
            return 1;
        }
        if (sfs_seek(f, (int64_t)len - 2, SEEK_CUR) != 0) return 0;
    }
}

int jpeg_load(void* context, const char* name, sfs_handle f, jpeg_image* img, uint32_t flags) {
    if (!img) return 2;
    img->pixels = nullptr;
    bool opened = false;
    if (name && f == 0) {
        f = sfs_open(context, name, "rb");
        opened = f != 0;
    }
    if (f == 0) return 4;
    uint32_t orientation = 0;
    if (flags & JPEG_LOAD_ORIENTATION) {
        int64_t pos = sfs_tell(f);
        jpeg_exif ex;
        jpeg_read_exif_orientation(&ex, f);
        orientation = ex.orientation;
        smem_free(ex.data);
        sfs_seek(f, pos, SEEK_SET);
    }
    int rv = jpeg_decode(f, img);
    if (opened) sfs_close(f);
    if (img->pixels) {
        uint32_t bpp = bytes_per_pixel(img->format);
        int r = 0;
        switch (orientation) {
            case 2:
                img_flip_columns(img->pixels, img->width, img->height, bpp);
                break;
            case 3:
                r = img_rotate(&img->pixels, &img->width, &img->height, bpp, 2, nullptr);
                break;
            case 4:
                img_flip_rows(img->pixels, img->width, img->height, bpp);
                break;
            case 5:
                img_flip_columns(img->pixels, img->width, img->height, bpp);
                r = img_rotate(&img->pixels, &img->width, &img->height, bpp, 3, nullptr);
                break;
            case 6:
                r = img_rotate(&img->pixels, &img->width, &img->height, bpp, 1, nullptr);
                break;
            case 7:
                img_flip_columns(img->pixels, img->width, img->height, bpp);
                r = img_rotate(&img->pixels, &img->width, &img->height, bpp, 1, nullptr);
                break;
            case 8:
                r = img_rotate(&img->pixels, &img->width, &img->height, bpp, 3, nullptr);
                break;
            default:
                break;
        }
        if (r != 0) slog_printf("JPEG loading: no memory to turn the image\n");
    }
    return rv;
}

int jpeg_save(void* context, const char* name, sfs_handle f, const jpeg_image* img,
              const jpeg_save_params* params) {
    if (!img || !params) return 2;
    int components;
    if (img->format == JPEG_FMT_GRAY) {
        components = 1;
    } else if (img->format == JPEG_FMT_RGBA || img->format == JPEG_FMT_PACKED) {
        components = 3;
    } else {
        slog_printf("JPEG saving: unsupported img format %d\n", (int)img->format);
        return 2;
    }
    bool opened = false;
    if (name && f == 0) {
        // Written beside the old file, which it replaces only when complete.
        f = sfs_open_for_replace(context, name);
        opened = f != 0;
    }
    if (f == 0) {
        slog_printf("JPEG saving error: %d\n", 4);
        return 4;
    }
    int rv;
    if (!img->pixels || img->width <= 0 || img->height <= 0 || params->quality < 1 || params->quality > 100) {
        slog_printf("JPEG saving: init() error\n");
        rv = 2;
    } else {
        rv = jpeg_encode(f, img, params, components);
    }
    if (opened && sfs_close_replace(f, rv == 0) != 0 && rv == 0) rv = 2;
    if (rv != 0) slog_printf("JPEG saving error: %d\n", rv);
    return rv;
}
