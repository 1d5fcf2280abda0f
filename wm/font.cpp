// The three built-in bitmap fonts: glyph atlases enlarged to the font zoom
// (diagonal steps smoothed), the code point to glyph map, text measuring and
// text drawing (characters, strings, cut strings, word-wrapped text).
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sutf.h"
#include "wm/core.h"
#include "wm/draw.h"
#include "wm/video.h"

// Turns one-bit glyph tables into alpha atlases, then measures and draws text with the same
// tables. wm_fonts_init() has to run first, since it fills the widths and images the rest reads.
// Sizes pass through two scales in 256ths: the font zoom, then the text scale kept in the draw
// state. Strings are decoded character by character and reach wm_draw_char(), which samples the
// table straight into a frame buffer or draws clipped quads from the atlas. Wrapping and caption
// fitting build on the same measuring.
extern const uint8_t g_wm_font0[];
extern const uint8_t g_wm_font1[];
extern const uint8_t g_wm_font2[];

static const uint8_t* const g_font_data[WM_FONTS] = {g_wm_font0, g_wm_font1, g_wm_font2};

static inline int imax(int a, int b) {
    return a > b ? a : b;
}
static inline int imin(int a, int b) {
    return a < b ? a : b;
}

// The smallest power of two not below v: 304 gives 512, and 256 stays 256.
static int next_pow2(int v) {
    int p = 1;
    while (p < v) p <<= 1;
    return p;
}

// Maps any code point to one of the 256 glyphs, so the result can index the tables unchecked.
// 0x400 to 0x4FF folds onto the upper 128, two code points to a glyph: 0x410 and 0x490 both give
// 128 + 16 = 144. Negative and other values give '*'.
int wm_font_glyph(int32_t c) {
    if (c >= 0 && c < 128) return c;
    if (c >= 0x400 && c <= 0x4FF) return 128 + (c & 127);
    return '*';
}

// An unknown font number falls back to font 0, which keeps the array access in range.
static inline int font_index(int font) {
    return font < 0 || font >= WM_FONTS ? 0 : font;
}

// Rows of glyph g of a source table, one byte per row.
static inline const uint8_t* glyph_rows(const uint8_t* data, int g) {
    return data + 257 + g * data[0];
}

// ---------------------------------------------------------------- atlases

// Corner tiles of z x z bytes: bit 1 upper left, 2 upper right, 4 lower
// left, 8 lower right.
static void make_tiles(uint8_t* tiles, int z) {
    for (int t = 0; t < 16; t++) {
        uint8_t* tile = tiles + t * z * z;
        for (int r = 0; r < z; r++) {
            for (int c = 0; c < z; c++) {
                // Tile 15 is filled outright because its four corners together leave a gap: at z =
                // 3 the centre has c + r = 2, which is neither below 2 nor at least 3, and lies on
                // the other diagonal too.
                bool on = t == 15;
                if (t != 15) {
                    if ((t & 1) && c + r < z - 1) on = true;
                    if ((t & 2) && r < c) on = true;
                    if ((t & 4) && c < r) on = true;
                    if ((t & 8) && c + r >= z) on = true;
                }
                tile[r * z + c] = on ? 255 : 0;
            }
        }
    }
}

static int build_plain(wm_font* f, window_manager* wm) {
    int h = f->char_ysize;
    for (int g = 0; g < 256; g++) f->char_xsize2[g] = f->char_xsize[g];
    f->char_ysize2 = (uint16_t)h;
    f->xoff = f->yoff = 0;
    // Glyphs are 8 pixels wide; the ninth column and the extra row stay empty and keep
    // neighbouring glyphs apart in the atlas.
    f->cell_xsize = 9;
    f->cell_ysize = (int16_t)(h + 1);
    int tw = next_pow2(16 * 9), th = next_pow2(16 * (h + 1));
    wm_image* img = wm_image_new(tw, th, nullptr, 0, 0, WM_IMAGE_ALPHA_MASK | WM_IMAGE_CLEAN, wm);
    if (!img || !img->data) {
        wm_image_remove(img);
        return -1;
    }
    uint8_t* px = (uint8_t*)img->data;
    for (int g = 0; g < 256; g++) {
        const uint8_t* rows = glyph_rows(f->data, g);
        int cx = (g & 15) * f->cell_xsize, cy = (g >> 4) * f->cell_ysize;
        // Only set bits are written, so the image must start out as zeros. The top bit is the
        // leftmost pixel.
        for (int y = 0; y < h; y++)
            for (int x = 0; x < 8; x++)
                if (rows[y] & (0x80 >> x)) px[(cy + y) * tw + cx + x] = 255;
    }
    wm_image_update(img);
    f->img = img;
    return 0;
}

static int build_smoothed(wm_font* f, int z, const uint8_t* tiles, window_manager* wm) {
    int h = f->char_ysize;
    for (int g = 0; g < 256; g++) f->char_xsize2[g] = (uint16_t)(f->char_xsize[g] * z);
    f->char_ysize2 = (uint16_t)(h * z);
    // The glyph proper begins one pixel inside its cell. The pixel around it holds the adjoining
    // edge of the neighbour cells, which linear filtering reads at the glyph's border; one more
    // blank pixel parts the cells. At z = 2 a cell is 16 + 3 = 19 wide, and 16 of them need a 512
    // pixel atlas.
    f->xoff = f->yoff = 1;
    f->cell_xsize = (int16_t)(8 * z + 3);
    f->cell_ysize = (int16_t)(z * h + 3);
    int tw = next_pow2(16 * f->cell_xsize), th = next_pow2(16 * f->cell_ysize);
    // The glyph with a margin of two cells on each side: the outer pixel ring looks at margin
    // cells, and these look at their own neighbours one step further out.
    int gw = 12, gh = h + 4;
    uint8_t* grid = (uint8_t*)smem_alloc((size_t)gw * gh);
    wm_image* img =
        grid ? wm_image_new(tw, th, nullptr, 0, 0, WM_IMAGE_ALPHA_MASK | WM_IMAGE_LINEAR | WM_IMAGE_CLEAN, wm)
             : nullptr;
    // Either allocation may have failed, so both are given up here. f->img is still null from
    // wm_fonts_init().
    if (!grid || !img || !img->data) {
        smem_free(grid);
        wm_image_remove(img);
        return -1;
    }
    uint8_t* px = (uint8_t*)img->data;
    // The smoothing marks, ascending by glyph, after the rows.
    const uint8_t* marks = f->data + 257 + 256 * h;
    for (int g = 0; g < 256; g++) {
        memset(grid, 0, (size_t)gw * gh);
        const uint8_t* rows = glyph_rows(f->data, g);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < 8; x++)
                if (rows[y] & (0x80 >> x)) grid[(y + 2) * gw + x + 2] = 255;
        // Marks are pairs of glyph and position, x in the high four bits and y in the low four:
        // 0x35 is column 3, row 5. A glyph of 0 ends the list. The value 128 fills its own cell
        // but fails the == 255 tests below, so a mark never rounds off the cells next to it.
        for (const uint8_t* m = marks; m[0] && m[0] <= g; m += 2)
            if (m[0] == g) grid[((m[1] & 15) + 2) * gw + (m[1] >> 4) + 2] = 128;
        // Seams, so that tiles and two-cell pictures join without a step.
        if (g == 16) {
            // Glyph 16 is treated as a tile that repeats in both directions, so its margins come
            // from its own opposite edges. The columns go first: the row copies then carry the
            // corners along.
            for (int y = 2; y < h + 2; y++) {
                grid[y * gw + 1] = grid[y * gw + 9];
                grid[y * gw + 10] = grid[y * gw + 2];
            }
            memcpy(grid + 1 * gw, grid + (h + 1) * gw, gw);
            memcpy(grid + (h + 2) * gw, grid + 2 * gw, gw);
        } else if (g == 23 || g == 25) {
            // Glyph 23 pairs with 24 and 25 with 26: the left half borrows the first column of the
            // right one, and the right half below borrows the last column of the left one.
            const uint8_t* next = glyph_rows(f->data, g + 1);
            for (int y = 0; y < h; y++) grid[(y + 2) * gw + 10] = (next[y] & 0x80) ? 255 : 0;
        } else if (g == 24 || g == 26) {
            const uint8_t* prev = glyph_rows(f->data, g - 1);
            for (int y = 0; y < h; y++) grid[(y + 2) * gw + 1] = (prev[y] & 1) ? 255 : 0;
        }
        int cx = (g & 15) * f->cell_xsize, cy = (g >> 4) * f->cell_ysize;
        int pw = 8 * z + 2, ph = z * h + 2;
        for (int py = 0; py < ph; py++) {
            // Shifted by z - 1 so that pixel 0 is the last pixel row of margin cell 1. At z = 2,
            // py 0 gives r = 1 and ty = 1, and py 1 gives r = 2 and ty = 0, the glyph's first row,
            // which is where yoff = 1 points.
            int by = py + z - 1, r = by / z + 1, ty = by % z;
            for (int pxl = 0; pxl < pw; pxl++) {
                int bx = pxl + z - 1, c = bx / z + 1, tx = bx % z;
                if (c < 1 || c > 10 || r < 1 || r > h + 2) continue;
                const uint8_t* cell = grid + r * gw + c;
                int tile = 0;
                if (cell[0]) {
                    tile = 15;
                } else {
                    bool L = cell[-1] == 255, R = cell[1] == 255, U = cell[-gw] == 255, D = cell[gw] == 255;
                    bool UL = cell[-gw - 1] == 255, UR = cell[-gw + 1] == 255;
                    bool DL = cell[gw - 1] == 255, DR = cell[gw + 1] == 255;
                    // An empty cell gets a corner filled where two set neighbours meet. When both
                    // ends of the crossing diagonal are set as well, the strokes run on past the
                    // cell and form a right angle, which stays square.
                    if (!(UR && DL)) {
                        if (L && U) tile += 1;
                        if (R && D) tile += 8;
                    }
                    if (!(UL && DR)) {
                        if (R && U) tile += 2;
                        if (D && L) tile += 4;
                    }
                }
                if (tiles[tile * z * z + ty * z + tx]) px[(cy + py) * tw + cx + pxl] = 255;
            }
        }
    }
    smem_free(grid);
    wm_image_update(img);
    f->img = img;
    return 0;
}

// May be called again: the old images are removed before new ones are made. A failure in one font
// does not stop the others; the result is -1 if any atlas is missing.
int wm_fonts_init(window_manager* wm) {
    if (!wm) return -1;
    int t = 0;
    for (int i = 0; i < WM_FONTS; i++) t = imax(t, g_font_data[i][0]);
    int Z = wm->font.font_zoom > 0 ? wm->font.font_zoom : 256;
    int z = Z / 256;
    // Rounds the atlas zoom up if the fraction adds at least one pixel row to the tallest font.
    // With 16 rows, zoom 384 gives 24 rows against 16, so z becomes 2; zoom 260 still gives 16, so
    // z stays 1. The loop below then lowers z until both atlas sides are at most 1,024.
    if (Z % 256 && z * t != Z * t / 256) z++;
    while (z > 1 && (next_pow2(16 * (8 * z + 3)) > 1024 || next_pow2(16 * (t * z + 3)) > 1024)) z--;
    bool smooth = z >= 2 && !(wm->flags & WM_FLAG_NO_FONT_UPSCALE);
    uint8_t* tiles = smooth ? (uint8_t*)smem_alloc((size_t)16 * z * z) : nullptr;
    if (smooth && tiles) make_tiles(tiles, z);
    int result = 0;
    for (int i = 0; i < WM_FONTS; i++) {
        wm_font* f = &wm->font.fonts[i];
        wm_image_remove(f->img);
        f->img = nullptr;
        f->data = g_font_data[i];
        memcpy(f->char_xsize, f->data + 1, 256);
        f->char_ysize = f->data[0];
        // A failed tile allocation counts as a failure of each font, as there is no fall back to
        // the plain atlas.
        int r = smooth ? (tiles ? build_smoothed(f, z, tiles, wm) : -1) : build_plain(f, wm);
        if (r) {
            // Widths still count; the characters draw nothing.
            for (int g = 0; g < 256; g++) f->char_xsize2[g] = f->char_xsize[g];
            f->char_ysize2 = f->char_ysize;
            slog_printf("wm_fonts_init(): no glyph image for font %d\n", i);
            result = -1;
        }
    }
    smem_free(tiles);
    return result;
}

// The images are the only part released; the metrics stay as they were.
void wm_fonts_deinit(window_manager* wm) {
    if (!wm) return;
    for (wm_font& f : wm->font.fonts) f.img = wm_image_remove(f.img);
}

// ---------------------------------------------------------------- metrics

static inline const wm_font* font_of(int font, window_manager* wm) {
    return &wm->font.fonts[font_index(font)];
}

// Z x width / 256 of code point c (0 for a newline).
static inline int font_width(const wm_font* f, int32_t c, window_manager* wm) {
    if (c == '\n') return 0;
    return wm->font.font_zoom * f->char_xsize[wm_font_glyph(c)] / 256;
}

static inline int font_height(const wm_font* f, window_manager* wm) {
    return wm->font.font_zoom * f->char_ysize / 256;
}

// Scaled by the text scale; held to a million pixels, whatever scale a
// script sets.
static inline int text_scaled(int v, window_manager* wm) {
    // The product is taken in 64 bits, since a large scale would overflow an int. The lower bound
    // of 1 also applies to a width of 0, so no advance or line height is ever 0.
    int64_t r = (int64_t)v * wm->draw.cur_font_scale / 256;
    return (int)(r < 1 ? 1 : r > (1 << 20) ? (1 << 20) : r);
}

static inline int advance(const wm_font* f, int32_t c, window_manager* wm) {
    return text_scaled(font_width(f, c, wm), wm);
}

static inline int line_height(const wm_font* f, window_manager* wm) {
    return text_scaled(font_height(f, wm), wm);
}

static inline const wm_font* cur_font(window_manager* wm) {
    return font_of(wm->draw.cur_window->font, wm);
}

int wm_font_char_width(int32_t c, int font, window_manager* wm) {
    if (!wm) return 0;
    return font_width(font_of(font, wm), c, wm);
}

int wm_font_height(int font, window_manager* wm) {
    if (!wm) return 0;
    return font_height(font_of(font, wm), wm);
}

// The width of the widest line at the font zoom, without the text scale. Undecodable bytes end the
// measuring, and what came before still counts.
int wm_font_string_xsize(const char* text, int font, window_manager* wm) {
    if (!wm || !text) return 0;
    const wm_font* f = font_of(font, wm);
    int best = 0, cur = 0;
    while (*text) {
        int32_t c;
        int n = sutf8_decode_char(text, &c);
        if (n <= 0) break;
        text += n;
        if (c == '\n') {
            best = imax(best, cur);
            cur = 0;
        } else {
            cur += font_width(f, c, wm);
        }
    }
    return imax(best, cur);
}

// Adds up everything in the first n bytes, across line breaks, which add 0. A character that
// begins before byte n is counted whole.
int wm_font_string_xsize_n(const char* text, int n, int font, window_manager* wm) {
    if (!wm || !text) return 0;
    const wm_font* f = font_of(font, wm);
    int sum = 0;
    for (int used = 0; used < n && text[used];) {
        int32_t c;
        int k = sutf8_decode_char(text + used, &c);
        if (k <= 0) break;
        sum += font_width(f, c, wm);
        used += k;
    }
    return sum;
}

int wm_font_char_ysize(window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return 0;
    return line_height(cur_font(wm), wm);
}

// A line break measures 1 here, as in the wrapped text, although font_width() gives it 0.
int wm_font_char_xsize(int32_t c, window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return 0;
    if (c == '\n') return 1;
    return advance(cur_font(wm), c, wm);
}

int wm_string_xsize(const char* text, window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return 0;
    if (!text || !*text) return 1;
    // The scale is applied once to the whole sum, so the result can exceed the sum of the single
    // advances: two characters of 7 at scale 128 give 14 / 2 = 7, while their advances are 3 + 3.
    return text_scaled(wm_font_string_xsize(text, wm->draw.cur_window->font, wm), wm);
}

int wm_string_xsize_n(const char* text, int n, window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return 0;
    if (!text || !*text || n <= 0) return 1;
    int32_t c;
    int first = sutf8_decode_char(text, &c);
    if (n < first) n = first;  // at least the first character
    return text_scaled(wm_font_string_xsize_n(text, n, wm->draw.cur_window->font, wm), wm);
}

// Counts lines that hold at least one byte: "a\n\nb" makes 2, and a final line break adds nothing.
// Null or empty text gives 1, the lower bound of text_scaled().
int wm_string_ysize(const char* text, window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return 0;
    int lines = 0;
    bool has = false;
    for (const char* p = text; p && *p; p++) {
        if (*p == '\n') {
            if (has) lines++;
            has = false;
        } else {
            has = true;
        }
    }
    if (has) lines++;
    return text_scaled(lines * font_height(cur_font(wm), wm), wm);
}

// ---------------------------------------------------------------- drawing

static const char k_ellipsis[] = "...";

// Expects sx and sy not negative and sx + W within the screen, which wm_draw_char() has checked;
// columns are not clipped here. Rows below the screen are.
static void draw_glyph_soft(window_manager* wm, const wm_font* f, int g, int sx, int sy, int W, int H) {
    if (!wm->draw.draw_buf ||
        wm->draw.draw_buf_pixels < (size_t)wm->screen.screen_xsize * (size_t)wm->screen.screen_ysize)
        return;
    const uint8_t* rows = glyph_rows(f->data, g);
    int64_t zs = (int64_t)wm->font.font_zoom * wm->draw.cur_font_scale / 256;
    int sw = wm->screen.screen_xsize, sh = wm->screen.screen_ysize;
    wm_color color = wm->draw.cur_font_color;
    int op = wm->draw.cur_opacity;
    // Source bits per pixel in 15-bit fixed point. Each pixel samples the
    // source at its centre, (2i + 1) x step / 2: sampling at its top-left
    // corner loses the last source row and column whenever the cell's size
    // was truncated (8 rows at zoom 1.44 make 11 pixel rows, whose corners
    // reach only source row 6: the descenders and the comma's tail vanish).
    int64_t step = zs > 0 ? ((int64_t)1 << 23) / zs : 0;
    for (int i = 0; i < H; i++) {
        int y = sy + i;
        if (y >= sh) break;
        // At twice the size zs is 512 and step 16,384: pixel rows 0 and 1 give source row 0, rows
        // 2 and 3 give row 1. At 256 the index is taken directly.
        int row = zs == 256 ? i : (int)(((int64_t)(2 * i + 1) * step) >> 16);
        if (row >= f->char_ysize) break;
        uint8_t bits = rows[row];
        if (!bits) continue;
        wm_color* p = wm->draw.draw_buf + (size_t)y * sw + sx;
        for (int j = 0; j < W; j++) {
            int col = zs == 256 ? j : (int)(((int64_t)(2 * j + 1) * step) >> 16);
            if (col >= 8 || !(bits & (0x80 >> col))) continue;
            // Full opacity needs its own case: the blend weighs by op / 256, so 255 over 0 would
            // come out as 254.
            if (op == 255) {
                p[j] = color;
            } else {
                wm_color o = p[j];
                int ia = 256 - op;
                p[j] = wm_get_color((wm_red(color) * op + wm_red(o) * ia) >> 8,
                                    (wm_green(color) * op + wm_green(o) * ia) >> 8,
                                    (wm_blue(color) * op + wm_blue(o) * ia) >> 8);
            }
        }
    }
    wm->screen.screen_changed++;
}

// Returns the drawn width even when nothing is drawn. It is truncated once from the full product,
// while advance() truncates after each scale, so the two can differ; the string functions step by
// advance().
int wm_draw_char(int32_t c, int x, int y, window_manager* wm) {
    if (c == '\n' || !wm || !wm->draw.cur_window) return 0;
    wm_window* win = wm->draw.cur_window;
    const wm_font* f = cur_font(wm);
    int g = wm_font_glyph(c);
    int64_t zs = (int64_t)wm->font.font_zoom * wm->draw.cur_font_scale;
    int64_t W64 = f->char_xsize[g] * zs / 65536, H64 = f->char_ysize * zs / 65536;
    const int64_t lim = 1 << 20;  // as for advances
    int W = (int)(W64 < 0 ? 0 : W64 > lim ? lim : W64), H = (int)(H64 < 0 ? 0 : H64 > lim ? lim : H64);
    // A font whose atlas could not be made draws nothing on either back end.
    if (g == ' ' || wm->draw.draw_skip || wm->draw.cur_opacity == 0 || !win->reg || !f->img) return W;
    int64_t sx64 = (int64_t)x + win->screen_x, sy64 = (int64_t)y + win->screen_y;
    // Keeps the later int sums, such as sx + W with W at most a million, from overflowing.
    if (sx64 < -(1 << 30) || sx64 > (1 << 30) || sy64 < -(1 << 30) || sy64 > (1 << 30))
        return W;  // far off screen
    int sx = (int)sx64, sy = (int)sy64;
    if (wm->video.fb) {
        // The software path writes whole pixel rows without a column check, so a glyph that
        // crosses the left, top or right screen edge is left out entirely.
        if (sx < 0 || sy < 0 || sx + W > wm->screen.screen_xsize || x >= win->xsize) return W;
        draw_glyph_soft(wm, f, g, sx, sy, W, H);
        return W;
    }
    wm_image* img = f->img;
    if (!img || W <= 0 || H <= 0) return W;
    // The atlas is shared by all text in this font, so colour and opacity are set anew for each
    // character.
    img->color = wm->draw.cur_font_color;
    img->opacity = wm->draw.cur_opacity;
    float tx = (float)((g & 15) * f->cell_xsize + f->xoff), ty = (float)((g >> 4) * f->cell_ysize + f->yoff);
    float tw = (float)f->char_xsize2[g], th = (float)f->char_ysize2;
    float kx = tw / (float)W, ky = th / (float)H;  // texels per pixel
    const wm_region* reg = win->reg;
    for (int i = 0; i < reg->count; i++) {
        const wm_rect& r = reg->rects[i];
        int cx1 = imax(sx, r.x1), cy1 = imax(sy, r.y1), cx2 = imin(sx + W, r.x2), cy2 = imin(sy + H, r.y2);
        if (cx2 - cx1 <= 0 || cy2 - cy1 <= 0) continue;
        // The glyph is drawn once for each visible rectangle it meets, and the texture start moves
        // with the clipped edge. With 16 texels on 24 pixels, kx is 2/3, so cutting 6 pixels at
        // the left moves the start by 4 texels.
        wm_gl_draw_textured_quad(cx1, cy1, cx2 - cx1, cy2 - cy1, img, wm, tx + (float)(cx1 - sx) * kx,
                                 ty + (float)(cy1 - sy) * ky, (float)(cx2 - cx1) * kx,
                                 (float)(cy2 - cy1) * ky);
        wm->screen.screen_changed++;
    }
    return W;
}

void wm_draw_string(const char* text, int x, int y, window_manager* wm) {
    if (!text || !wm || !wm->draw.cur_window || wm->draw.cur_opacity == 0 || wm->draw.draw_skip) return;
    wm_window* win = wm->draw.cur_window;
    // Skips text that begins beyond the right or lower edge. Text that begins above or to the left
    // may still reach into the window and goes on.
    if (!(y < win->ysize && x < win->xsize)) return;
    const wm_font* f = cur_font(wm);
    int x0 = x;
    while (*text) {
        if (*text == '\n') {
            y += line_height(f, wm);
            x = x0;
            text++;
            continue;
        }
        int32_t c;
        int n = sutf8_decode_char(text, &c);
        if (n <= 0) break;
        text += n;
        wm_draw_char(c, x, y, wm);
        x += advance(f, c, wm);
    }
}

void wm_draw_string_n(const char* text, int x, int y, int limit, window_manager* wm) {
    if (!text || !*text || !wm || !wm->draw.cur_window || wm->draw.cur_opacity == 0 || wm->draw.draw_skip)
        return;
    wm_window* win = wm->draw.cur_window;
    const wm_font* f = cur_font(wm);
    if (y < -line_height(f, wm) || x >= win->xsize) return;
    int x0 = x, used = 0;
    // A limit of 0 or more counts bytes; a negative one is a width in pixels. With x 10 and limit
    // -50, right is 60, and the first character that would pass it ends the drawing, later lines
    // included.
    int64_t right = (int64_t)x0 - limit;
    while (text[used]) {
        if (limit >= 0 && used >= limit) break;
        if (text[used] == '\n') {
            y += line_height(f, wm);
            x = x0;
            used++;
            continue;
        }
        int32_t c;
        int n = sutf8_decode_char(text + used, &c);
        if (n <= 0) break;
        int adv = advance(f, c, wm);
        if (limit < 0 && (int64_t)x + adv > right) break;
        wm_draw_char(c, x, y, wm);
        x += adv;
        used += n;
    }
}

// Where one line of a wrapped text lies: the byte its first character
// starts at, the byte of the first character put on a later line (-1: none
// in either), and whether a later line holds more than white space.
struct wrap_probe {
    int64_t line;
    int64_t start = -1, next = -1;
    bool more = false;
};

// Lines first .. first + count - 1 of the wrapped text (all with count < 0),
// line first at y; the sizes are those of the whole text. A probe notes
// where its line lies.
static void text_wrapped(const char* text, int x, int y, int width, int32_t* out_xsize, int32_t* out_ysize,
                         uint32_t flags, int first, int count, window_manager* wm,
                         wrap_probe* probe = nullptr) {
    if (out_xsize) *out_xsize = 0;
    if (out_ysize) *out_ysize = 0;
    if (!text || !wm || !wm->draw.cur_window) return;
    wm_window* win = wm->draw.cur_window;
    // A call that asks for no sizes and has no probe can only draw, so it may leave early. With
    // any of them the text must be walked to its end.
    if (!out_xsize && !out_ysize && !probe) {
        if (wm->draw.cur_opacity == 0 || wm->draw.draw_skip) return;
        if (!(y < win->ysize && x < win->xsize)) return;
    }
    const wm_font* f = cur_font(wm);
    // Bit 1 of the flags asks for measuring alone.
    bool draw = !(flags & 1);
    int64_t lh = line_height(f, wm);
    // 64-bit positions: a script may pass any numbers.
    int64_t x0 = x, y0 = y, right = (int64_t)x + width, max_x = x;
    int64_t px = x, py = y;
    int32_t word[128];
    int64_t word_at[128];  // byte offsets, for a probe
    bool cont = false;
    const char* p = text;
    for (;;) {
        // A word ends with (and holds) the first space, line break or other
        // control code: never inside a number ("800 x 600", "1024") or a
        // name. The terminator ends the last word and counts too.
        int n = 0, ww = 0;
        bool last = false;
        while (n < 128) {
            int32_t c;
            int k = sutf8_decode_char(p, &c);
            if (k <= 0) {
                c = 0;
                last = true;
            }
            word_at[n] = p - text;
            p += k;
            word[n++] = c;
            ww += c == '\n' ? 1 : advance(f, c, wm);
            if (c <= 32) break;
        }
        int put_i = 0;
        auto put = [&](int32_t c) {
            // The line number follows from the height reached so far, so py must move in whole
            // steps of lh.
            int64_t line = lh > 0 ? (py - y0) / lh : 0;
            if (probe) {
                // The first character put on a line fixes its start; later ones find start already
                // set. The closing 0 may set next but not more, so trailing white space does not
                // count as further text.
                if (line == probe->line && probe->start < 0) probe->start = word_at[put_i];
                if (line > probe->line) {
                    if (probe->next < 0) probe->next = word_at[put_i];
                    probe->more |= c > 32;
                }
            }
            bool shown = count < 0 || (line >= first && line < (int64_t)first + count);
            int64_t dy = count < 0 ? py : py - (int64_t)first * lh;
            if (draw && shown && c != '\n' && c != 0 && px > -(1 << 30) && px < (1 << 30) &&
                dy > -(1 << 30) && dy < (1 << 30))
                wm_draw_char(c, (int)px, (int)dy, wm);
            px += c == '\n' ? 1 : advance(f, c, wm);
            if (px > max_x) max_x = px;
        };
        // Three cases: the word fits on this line; it fits a line of its own and moves down whole;
        // or it is wider than the column, or the rest of a long word, and breaks between
        // characters. A lone space that would open the new line is dropped, but the line is still
        // taken.
        if (px + ww <= right) {
            for (put_i = 0; put_i < n; put_i++) put(word[put_i]);
        } else if (ww <= width && !cont) {
            py += lh;
            px = x0;
            if (!(n == 1 && word[0] == ' '))
                for (put_i = 0; put_i < n; put_i++) put(word[put_i]);
        } else {
            for (put_i = 0; put_i < n; put_i++) {
                int adv = word[put_i] == '\n' ? 1 : advance(f, word[put_i], wm);
                // Not at the start of a line: a column narrower than one
                // character would otherwise open with an empty line.
                if (px + adv > right && px > x0) {
                    py += lh;
                    px = x0;
                }
                put(word[put_i]);
            }
        }
        if (word[n - 1] == '\n') {
            py += lh;
            px = x0;
        }
        // A word longer than the buffer goes on in the next one: that part
        // never opens a line of its own.
        cont = word[n - 1] > 32;
        if (last) break;
    }
    if (out_xsize) *out_xsize = (int32_t)(max_x - x0);
    // The current line counts even when empty: null-length text is one line high, and a final line
    // break adds one.
    if (out_ysize) *out_ysize = (int32_t)(py + lh - y0);
}

void wm_draw_text_wrapped(const char* text, int x, int y, int width, int32_t* out_xsize, int32_t* out_ysize,
                          uint32_t flags, window_manager* wm) {
    text_wrapped(text, x, y, width, out_xsize, out_ysize, flags, 0, -1, wm);
}

void wm_draw_text_wrapped_lines(const char* text, int x, int y, int width, int first, int count,
                                window_manager* wm) {
    if (count <= 0 || first < 0 || !text || !wm || !wm->draw.cur_window) return;
    if (wm->draw.cur_opacity == 0 || wm->draw.draw_skip) return;
    wrap_probe last;
    last.line = (int64_t)first + count - 1;
    // A first pass that draws nothing finds where the last wanted line begins and whether visible
    // text follows it. Only then is it known if an ellipsis is needed.
    text_wrapped(text, x, y, width, nullptr, nullptr, 1, 0, -1, wm, &last);
    if (!last.more || last.start < 0) {
        text_wrapped(text, x, y, width, nullptr, nullptr, 0, first, count, wm);
        return;
    }
    // The text goes on below: the last line shows that with an ellipsis,
    // keeping as much of its own text as leaves room for it.
    if (count > 1) text_wrapped(text, x, y, width, nullptr, nullptr, 0, first, count - 1, wm);
    const wm_font* f = cur_font(wm);
    const int64_t ell = (int64_t)wm_string_xsize(k_ellipsis, wm);
    const char* s = text + last.start;
    // next is set whenever more is, so the length is that of the last line alone.
    const int64_t len = last.next - last.start;
    int64_t used = 0, keep = 0, keep_x = 0, cx = 0;
    while (used < len) {
        int32_t c;
        int k = sutf8_decode_char(s + used, &c);
        if (k <= 0 || c == '\n') break;
        int64_t adv = advance(f, c, wm);
        // Room for the ellipsis is kept at every step: with width 100, characters of 8 and an
        // ellipsis of 12, the eleventh ends at 88 and just fits. If none fits, the ellipsis stands
        // alone at x.
        if (cx + adv + ell > width) break;
        used += k;
        cx += adv;
        // White space before the ellipsis is left out.
        if (c > 32) {
            keep = used;
            keep_x = cx;
        }
    }
    int64_t ly = (int64_t)y + (int64_t)(count - 1) * line_height(f, wm);
    if (ly < -(1 << 30) || ly > (1 << 30)) return;
    if (keep > 0) wm_draw_string_n(s, x, (int)ly, (int)keep, wm);
    wm_draw_string(k_ellipsis, (int)(x + keep_x), (int)ly, wm);
}

// Draws through the window's own font and the current colour, so both are saved and put back at
// the end; a return added in between would leave them changed. x is the middle of the marks,
// measured by the width of '#'. At height 16 the upper mark starts at y - 14 and the lower at y +
// distance - 2.
void wm_draw_updown_marks(int x, int y, wm_color color, int distance, window_manager* wm) {
    if (!wm || !wm->draw.cur_window) return;
    wm_window* win = wm->draw.cur_window;
    int8_t saved_font = win->font;
    wm_color saved_color = wm->draw.cur_font_color;
    win->font = (int8_t)font_index(wm->font.font_medium_mono);
    wm->draw.cur_font_color = color;
    const wm_font* f = cur_font(wm);
    int h = line_height(f, wm), w = advance(f, '#', wm);
    static const char up[2] = {17, 0}, down[2] = {18, 0};
    wm_draw_string(up, x - w / 2, y + h / 8 - h, wm);
    wm_draw_string(down, x - w / 2, y + distance - h / 8, wm);
    win->font = saved_font;
    wm->draw.cur_font_color = saved_color;
}

// Gives the largest scale up to the one passed at which the text fits as one line. A width sum of
// 100 at zoom 256 into 50 pixels turns 256 into 50 x 65536 / 25600 = 128. The height test starts
// from the reduced scale and can only lower it. The result is at least 1, even where that does not
// fit.
int wm_font_fit_scale(const char* text, int font, int scale, int xsize, int ysize, window_manager* wm) {
    if (!wm || scale < 1) return 1;
    const wm_font* f = font_of(font, wm);
    const int64_t z = wm->font.font_zoom;
    // A glyph is drawn char size x zoom x scale / 65536 pixels wide and
    // high (truncated): the sum of the characters' widths bounds the line.
    int64_t cx = 0;
    for (const char* p = text; p && *p;) {
        int32_t c;
        int n = sutf8_decode_char(p, &c);
        if (n <= 0) break;
        p += n;
        cx += f->char_xsize[wm_font_glyph(c)];
    }
    int64_t k = scale;
    if (xsize < 0) xsize = 0;
    if (ysize < 0) ysize = 0;
    if (cx > 0 && z > 0 && cx * z * k / 65536 > xsize) k = (int64_t)xsize * 65536 / (cx * z);
    if (f->char_ysize > 0 && z > 0 && f->char_ysize * z * k / 65536 > ysize)
        k = (int64_t)ysize * 65536 / (f->char_ysize * z);
    return k < 1 ? 1 : (int)k;
}

// ---------------------------------------------------------------- captions

int wm_text_least_scale(int font, window_manager* wm) {
    if (!wm) return 256;
    int h = wm_font_height(font, wm), hs = wm_font_height(wm->font.font_small, wm);
    if (h <= 0 || hs >= h) return 256;
    // Rounded up: the line height at this scale is never below the small
    // font's.
    return (int)(((int64_t)hs * 256 + h - 1) / h);
}

// Like text_scaled(), but with the scale passed in, so fitting does not depend on the draw state.
static int scaled(int v, int scale) {
    int64_t r = (int64_t)v * scale / 256;
    return (int)(r < 1 ? 1 : r);
}

// Tries in order: full size, one smaller line, two lines, a cut line with an ellipsis. The result
// holds byte offsets into text, so wm_caption_draw() needs the same text, and the same font in the
// window.
void wm_caption_fit(const char* text, int font, int xsize, int ysize, uint32_t flags, wm_caption* c,
                    window_manager* wm) {
    if (!c) return;
    int len = text ? (int)strlen(text) : 0;
    *c = {256, 1, len, len, 0, 0, 0};
    if (!wm || !text) return;
    int full = wm_font_string_xsize(text, font, wm), h = wm_font_height(font, wm);
    c->xsize = full;
    c->ysize = h;
    if (full <= xsize || xsize <= 0 || h <= 0 || strchr(text, '\n')) return;
    int least = (flags & WM_CAPTION_SMALLER) ? wm_text_least_scale(font, wm) : 256;
    int k = (int)((int64_t)256 * xsize / full);
    // full is wider than xsize here, so k is below 256; without WM_CAPTION_SMALLER least is 256
    // and this way is closed.
    if (k >= least) {
        c->scale = k;
        c->xsize = scaled(full, k);
        c->ysize = scaled(h, k);
        return;
    }
    if (flags & WM_CAPTION_TWO_LINES) {
        int best = -1, best_k = 0;
        // Tries each space with at least one byte on either side. The space itself belongs to
        // neither line, so w2 leaves its width out.
        for (int i = 1; i < len - 1; i++) {
            if (text[i] != ' ') continue;
            int w1 = wm_font_string_xsize_n(text, i, font, wm);
            int w2 = full - wm_font_string_xsize_n(text, i + 1, font, wm);
            int m = w1 > w2 ? w1 : w2;
            if (m <= 0) continue;
            // The largest scales whose truncated sizes still fit.
            int k2 = (int)(((int64_t)256 * (xsize + 1) + m - 1) / m) - 1;
            int kh = (int)(((int64_t)256 * (ysize / 2 + 1) + h - 1) / h) - 1;
            if (kh < k2) k2 = kh;
            if (k2 > 256) k2 = 256;
            // A strict comparison: of equally good breaks the first is kept.
            if (k2 > best_k) {
                best_k = k2;
                best = i;
            }
        }
        if (best > 0 && best_k >= least) {
            int w1 = wm_font_string_xsize_n(text, best, font, wm);
            int w2 = full - wm_font_string_xsize_n(text, best + 1, font, wm);
            c->scale = best_k;
            c->lines = 2;
            c->first_len = best;
            c->second = best + 1;
            c->xsize = scaled(w1 > w2 ? w1 : w2, best_k);
            c->ysize = 2 * scaled(h, best_k);
            return;
        }
    }
    // Shortened at the least legible size: as many characters as leave room
    // for the ellipsis.
    int ell = wm_font_string_xsize(k_ellipsis, font, wm);
    int n = 0;
    for (int used = 0; used < len;) {
        int32_t ch;
        int step = sutf8_decode_char(text + used, &ch);
        if (step <= 0) break;
        // The text and the ellipsis are scaled as one sum. If not even one character fits, n stays
        // 0 and the ellipsis is all that is left.
        if (scaled(wm_font_string_xsize_n(text, used + step, font, wm) + ell, least) > xsize) break;
        used += step;
        n = used;
    }
    c->scale = least;
    c->cut = 1;
    c->first_len = n;
    c->second = len;
    c->xsize = scaled(wm_font_string_xsize_n(text, n, font, wm) + ell, least);
    c->ysize = scaled(h, least);
}

void wm_caption_draw(const char* text, const wm_caption* c, int x, int y, int xsize, int centred,
                     window_manager* wm) {
    if (!text || !c || !wm || !wm->draw.cur_window) return;
    int saved = wm->draw.cur_font_scale;
    wm->draw.cur_font_scale = c->scale;
    // Read after the scale is set, so the second line sits one scaled line below the first.
    int lh = wm_font_char_ysize(wm);
    auto at = [&](int w) { return centred ? x + (xsize - w) / 2 : x; };
    if (c->lines == 2) {
        int w1 = wm_string_xsize_n(text, c->first_len, wm);
        wm_draw_string_n(text, at(w1), y, c->first_len, wm);
        const char* rest = text + c->second;
        wm_draw_string(rest, at(wm_string_xsize(rest, wm)), y + lh, wm);
    } else if (c->cut) {
        // The measuring call gives at least the first character's width or 1, so a caption with no
        // text left needs its own 0 to put the ellipsis in place.
        int w1 = c->first_len > 0 ? wm_string_xsize_n(text, c->first_len, wm) : 0;
        int x1 = at(w1 + wm_string_xsize(k_ellipsis, wm));
        if (c->first_len > 0) wm_draw_string_n(text, x1, y, c->first_len, wm);
        wm_draw_string(k_ellipsis, x1 + w1, y, wm);
    } else {
        wm_draw_string(text, at(wm_string_xsize(text, wm)), y, wm);
    }
    wm->draw.cur_font_scale = saved;
}
