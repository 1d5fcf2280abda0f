// Plain records shared by every part of the window manager: colours,
// events and handler types, rectangles and regions, windows, timers, the
// video device table, fonts, polygons and the GL device state.
#pragma once
#include <cstddef>
#include <cstdint>

struct kestrel_engine;
struct window_manager;
struct wm_window;
struct wm_event;
struct wm_image;
struct wm_timer;

typedef uint32_t wm_color;  // red in the low byte

// Colour of red, green, blue (0 to 255 each).
inline constexpr wm_color wm_get_color(uint32_t r, uint32_t g, uint32_t b) {
    return (r & 255) | ((g & 255) << 8) | ((b & 255) << 16);
}
inline constexpr uint32_t wm_red(wm_color c) {
    return c & 255;
}
inline constexpr uint32_t wm_green(wm_color c) {
    return (c >> 8) & 255;
}
inline constexpr uint32_t wm_blue(wm_color c) {
    return (c >> 16) & 255;
}

// One queue entry: 32 bytes on 64-bit targets.
struct wm_event {
    uint16_t type;
    uint16_t flags;
    uint32_t time;  // stime_ticks
    int16_t x, y;
    uint32_t key;
    uint16_t scancode;
    uint16_t pressure;
    wm_window* window;  // null: routed by type
};

typedef int (*wm_handler)(wm_event* event, window_manager* wm);
typedef int (*wm_action_handler)(void* user_data, wm_window* window, window_manager* wm);
typedef void (*wm_timer_handler)(void* data, wm_timer* timer, window_manager* wm);

struct wm_rect {
    int32_t x1, y1, x2, y2;  // x2, y2 exclusive
};

// A banded list of rectangles (y then x sorted) with its exact extents.
struct wm_region {
    int32_t capacity;
    int32_t count;
    int32_t kind;  // 1 empty, 2 one rectangle, 3 result of an operation
    wm_rect* rects;
    wm_rect extents;
};

struct wm_window {
    window_manager* wm;
    uint8_t visible;
    uint16_t flags;
    uint16_t id;
    char* name;
    int16_t x, y;
    int16_t screen_x, screen_y;
    int16_t xsize, ysize;
    wm_color color;
    int8_t font;
    wm_region* reg;
    wm_window* parent;
    wm_window* owner;
    wm_window** children;
    int32_t children_count;
    int32_t children_capacity;
    wm_handler handler;
    void* data;
    int64_t* controllers[4];  // x, y, x2, y2 lists
    uint32_t controllers_capacity[4];
    uint8_t has_controllers;
    uint8_t layout_done;
    uint8_t in_layout;  // set while its lists are evaluated (cycle guard)
    uint8_t closing;    // set while wm_window_remove runs for it
    wm_action_handler action_handler;
    int32_t action_value;
    void* action_user_data;
    uint32_t click_time;
};

struct wm_timer {
    wm_timer_handler handler;  // null in a free slot
    void* data;
    uint32_t deadline;  // stime_ms
    uint32_t period;
    uint32_t id;
};

// The video device table: eleven slots in this order.
struct wm_device_table {
    void (*event_handler)(window_manager* wm);
    int (*start)(const char* name, int xsize, int ysize, window_manager* wm);
    void (*end)(window_manager* wm);
    void (*draw_line)(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
    void (*draw_frect)(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
    void (*draw_image)(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                       window_manager* wm);
    void (*screen_lock)(wm_window* win, window_manager* wm);
    void (*screen_unlock)(wm_window* win, window_manager* wm);
    void (*vsync)(int on, window_manager* wm);
    void (*present)(window_manager* wm);
    void (*reserved)(window_manager* wm);
};

#define WM_FONTS 3

// A built-in bitmap font with its glyph atlas (16 x 16 cells).
struct wm_font {
    const uint8_t* data;  // source table: height, 256 widths, rows, marks
    wm_image* img;        // glyph atlas, null until the fonts are built
    int16_t xoff, yoff;   // glyph start inside its cell
    int16_t cell_xsize, cell_ysize;
    uint8_t char_xsize[256];  // advance widths in font pixels
    uint8_t char_ysize;
    uint16_t char_xsize2[256];  // widths in atlas texels
    uint16_t char_ysize2;
};

// Polygon flags of the drawing state.
enum {
    WM_POLYGON_ONE_COLOR = 1,
    WM_POLYGON_ONE_ALPHA = 2,
};

struct wm_polygon_vertex {
    int16_t x, y;
    wm_color color;
    uint8_t alpha;  // 0 transparent .. 255 opaque
};

// A convex polygon of up to 4 vertices (8 after clipping).
struct wm_polygon {
    int32_t count;
    wm_polygon_vertex* v;
};

// A stretched image part; source values in 1/2048 pixel.
struct wm_scaled_image {
    wm_image* img;
    int32_t src_x, src_y;
    uint32_t src_xsize, src_ysize;
    int32_t dest_xsize, dest_ysize;
};

// One linked GL program with its lookups and cached uniform values.
enum {
    WM_GL_ATTR_POSITION = 0,
    WM_GL_ATTR_COLOR = 1,
    WM_GL_ATTR_TEX_COORD = 2,
    WM_GL_UNIFORM_PROJECTION = 0,
    WM_GL_UNIFORM_TRANSFORM = 1,
    WM_GL_UNIFORM_XY_ADD = 2,
    WM_GL_UNIFORM_COLOR = 3,
    WM_GL_UNIFORM_TEXTURE = 4,
};
struct wm_gl_program {
    uint32_t program;
    int32_t attributes[3];
    int32_t uniforms[5];
    uint32_t attributes_enabled;  // bit n: array of attribute slot n on
    int32_t projection_serial;
    float xy_add;
    uint32_t color;
    uint8_t opacity;
};

// State of the OpenGL ES device.
struct wm_gl_device {
    int32_t screen_xsize, screen_ysize;  // framebuffer pixels
    int32_t safe_x, safe_y, safe_xsize, safe_ysize;
    uint8_t ready;
    uint8_t no_view;       // started without a platform view: software screen
    int32_t redraws_seen;  // the platform's redraw count last acted on
    // The window's size changed: a drawable follows only at the next swap,
    // so the frame after that one is drawn again.
    uint8_t redraw_after_present;
    int32_t projection_serial;
    float projection[16];
    float zoom_x, zoom_y;
    wm_gl_program* current;
    wm_gl_program* solid;
    wm_gl_program* vertex_color;
    wm_gl_program* alpha_texture;
    wm_gl_program* rgb_texture;
    // Scratch vertex store: every draw points its arrays here.
    int16_t positions[8];
    uint8_t colors[12];
    float tex_coords[8];
};
