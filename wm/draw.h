// Drawing in window coordinates, built-in fonts and text, images and 4 x 4
// matrices.
#pragma once
#include "wm/types.h"

// Images.
enum {
    WM_IMAGE_RGBA = 0x1,
    WM_IMAGE_ALPHA_MASK = 0x2,
    WM_IMAGE_NO_COPY = 0x4,
    WM_IMAGE_LINEAR = 0x8,
    WM_IMAGE_CLEAN = 0x10,
    WM_IMAGE_CLAMP_X = 0x20,
    WM_IMAGE_CLAMP_Y = 0x40,
};
struct wm_image {
    window_manager* wm;
    int32_t xsize, ysize;
    void* data;
    int32_t pixel_size;
    wm_color color;
    int32_t opacity;
    uint32_t gl_texture_id;
    int32_t texture_xsize, texture_ysize;
    int32_t flags;
};
wm_image* wm_image_new(int xsize, int ysize, const void* src, int src_xsize, int src_ysize, int flags,
                       window_manager* wm);
void wm_image_update(wm_image* img);
void wm_image_update_rect(wm_image* img, int x, int y, int xsize, int ysize);
wm_image* wm_image_remove(wm_image* img);

// 4 x 4 matrices, column by column; each call multiplies m on the right.
typedef float wm_matrix[16];
void matrix_identity(float* m);
void matrix_rotate(float* m, float degrees, float x, float y, float z);
void matrix_translate(float* m, float x, float y, float z);
void matrix_scale(float* m, float x, float y, float z);
void matrix_ortho(float* m, float left, float right, float bottom, float top, float z_near, float z_far);

// Drawing in window coordinates, between wm_draw_lock and wm_draw_unlock.
void wm_draw_lock(wm_window* win);
void wm_draw_unlock(window_manager* wm);
void wm_draw_flush(window_manager* wm);
void wm_draw_deinit(window_manager* wm);
void wm_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void wm_draw_frame(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void wm_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void wm_draw_corners(int x, int y, int xsize, int ysize, int thickness, int length, wm_color color,
                     window_manager* wm);
void wm_draw_hgradient(int x, int y, int xsize, int ysize, wm_color color, int alpha_left, int alpha_right,
                       window_manager* wm);
void wm_draw_vgradient(int x, int y, int xsize, int ysize, wm_color color, int alpha_top, int alpha_bottom,
                       window_manager* wm);
void wm_draw_polygon(const wm_polygon* polygon, window_manager* wm);
void wm_polygon_clip_rect(const wm_polygon* source, wm_polygon* out, wm_polygon* scratch, int dx, int dy,
                          int x, int y, int xsize, int ysize, window_manager* wm);
void wm_polygon_clip_edge(wm_polygon* polygon, wm_polygon* scratch, int coordinate, int keep_below,
                          int x_axis, window_manager* wm);
int wm_clip_line(int* x1, int* y1, int* x2, int* y2, int left, int top, int right, int bottom);
void wm_window_draw_image_part(wm_window* win, int x, int y, int xsize, int ysize, int source_x, int source_y,
                               wm_image* img, window_manager* wm);
void wm_window_draw_image(wm_window* win, int x, int y, wm_image* img, window_manager* wm);
void wm_draw_image_scaled(int x, int y, const wm_scaled_image* part, window_manager* wm);
wm_color wm_color_blend(wm_color c1, wm_color c2, int alpha);
void wm_color_to_text(char* buffer, size_t size, wm_color color);

// Built-in fonts and text.
int wm_fonts_init(window_manager* wm);
void wm_fonts_deinit(window_manager* wm);
int wm_font_glyph(int32_t c);
int wm_draw_char(int32_t c, int x, int y, window_manager* wm);
void wm_draw_string(const char* text, int x, int y, window_manager* wm);
void wm_draw_string_n(const char* text, int x, int y, int limit, window_manager* wm);
void wm_draw_text_wrapped(const char* text, int x, int y, int width, int32_t* out_xsize, int32_t* out_ysize,
                          uint32_t flags, window_manager* wm);
// Only lines first .. first + count - 1 of the wrapped text, line first at y;
// when text follows them, the last one ends with an ellipsis (as much of its
// own text as leaves room for it).
void wm_draw_text_wrapped_lines(const char* text, int x, int y, int width, int first, int count,
                                window_manager* wm);
void wm_draw_updown_marks(int x, int y, wm_color color, int distance, window_manager* wm);
int wm_font_char_ysize(window_manager* wm);
int wm_font_char_xsize(int32_t c, window_manager* wm);
int wm_string_xsize(const char* text, window_manager* wm);
int wm_string_xsize_n(const char* text, int n, window_manager* wm);
int wm_string_ysize(const char* text, window_manager* wm);
int wm_font_char_width(int32_t c, int font, window_manager* wm);
int wm_font_height(int font, window_manager* wm);
int wm_font_string_xsize(const char* text, int font, window_manager* wm);
int wm_font_string_xsize_n(const char* text, int n, int font, window_manager* wm);
// The largest text scale up to scale (256 = 1.0) at which every glyph of a
// one-line text in a font fits xsize x ysize (an empty text: its height);
// 1 at the least.
int wm_font_fit_scale(const char* text, int font, int scale, int xsize, int ysize, window_manager* wm);
// The least text scale (256 = 1.0) at which a text of a font stays legible:
// its line no lower than the theme's small font.
int wm_text_least_scale(int font, window_manager* wm);
// How a one-line caption fits a box: whole; drawn smaller, down to the least
// legible scale; broken at a space onto two lines; or shortened with an
// ellipsis at the least legible scale. Widths and heights at the scale.
enum { WM_CAPTION_SMALLER = 1, WM_CAPTION_TWO_LINES = 2 };
struct wm_caption {
    int32_t scale;      // text scale, 256 = 1.0
    int32_t lines;      // 1 or 2
    int32_t first_len;  // bytes on the first line (shortened: the bytes kept)
    int32_t second;     // where the second line starts
    int32_t cut;        // 1: shortened, an ellipsis ends it
    int32_t xsize;      // the widest line, the ellipsis included
    int32_t ysize;      // the lines together
};
void wm_caption_fit(const char* text, int font, int xsize, int ysize, uint32_t flags, wm_caption* c,
                    window_manager* wm);
// Draws the caption with its first line at y, each line from x or centred in
// x .. x + xsize.
void wm_caption_draw(const char* text, const wm_caption* c, int x, int y, int xsize, int centred,
                     window_manager* wm);
