// The window manager: the central record, windows and their handler protocol,
// the event queue and loop, regions, layout controllers, the video device
// table, images and matrices.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/sthread.h"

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
inline constexpr uint32_t wm_red(wm_color c) { return c & 255; }
inline constexpr uint32_t wm_green(wm_color c) { return (c >> 8) & 255; }
inline constexpr uint32_t wm_blue(wm_color c) { return (c >> 16) & 255; }

// Event types.
enum {
    WM_EVT_GETDATASIZE = 1,
    WM_EVT_AFTERCREATE = 2,
    WM_EVT_BEFORECLOSE = 3,
    WM_EVT_BEFOREHIDE = 4,
    WM_EVT_BEFORESHOW = 5,
    WM_EVT_BEFORELAYOUT = 6,
    WM_EVT_AFTERLAYOUT = 7,
    WM_EVT_DRAW = 8,
    WM_EVT_FRAME = 9,
    WM_EVT_FOCUS = 10,
    WM_EVT_UNFOCUS = 11,
    WM_EVT_MOUSEBUTTONDOWN = 12,
    WM_EVT_MOUSEBUTTONUP = 13,
    WM_EVT_MOUSEMOVE = 14,
    WM_EVT_TOUCHBEGIN = 15,
    WM_EVT_TOUCHEND = 16,
    WM_EVT_TOUCHMOVE = 17,
    WM_EVT_BUTTONDOWN = 18,
    WM_EVT_BUTTONUP = 19,
    WM_EVT_SCREENRESIZE = 20,
    WM_EVT_PAUSE = 23,
    WM_EVT_SOUND_SUSPEND = 24,
    WM_EVT_CLOSEREQUEST = 25,
    WM_EVT_HELP = 26,
    WM_EVT_LOADSTATE = 27,
    WM_EVT_SAVESTATE = 28,
    WM_EVT_QUITREQUEST = 29,
    WM_EVT_KEYPREVIEW = 30,
    WM_EVT_USER = 31,
};

// Event flags.
enum {
    EVT_FLAG_SHIFT = 0x1,
    EVT_FLAG_CTRL = 0x2,
    EVT_FLAG_ALT = 0x4,
    EVT_FLAG_MODE = 0x8,
    EVT_FLAG_CMD = 0x10,
    EVT_FLAG_MODS = 31,
    EVT_FLAG_DOUBLECLICK = 0x20,
    EVT_FLAG_REPEAT = 0x80,
    EVT_FLAG_MERGE_DONE = 0x100,
    EVT_FLAG_AUTOREPEAT = 0x200,
};

// Key codes; printable characters are their own (lower-cased) code.
enum {
    KEY_MOUSE_LEFT = 1,
    KEY_MOUSE_MIDDLE = 2,
    KEY_MOUSE_RIGHT = 4,
    KEY_MOUSE_SCROLLUP = 8,
    KEY_MOUSE_SCROLLDOWN = 16,
    KEY_BACKSPACE = 8,
    KEY_TAB = 9,
    KEY_ENTER = 13,
    KEY_ESCAPE = 27,
    KEY_SPACE = 32,
    KEY_F1 = 128,
    KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11,
    KEY_F12 = 139,
    KEY_UP = 140,
    KEY_DOWN = 141,
    KEY_LEFT = 142,
    KEY_RIGHT = 143,
    KEY_INSERT = 144,
    KEY_DELETE = 145,
    KEY_HOME = 146,
    KEY_END = 147,
    KEY_PAGEUP = 148,
    KEY_PAGEDOWN = 149,
    KEY_CAPS = 150,
    KEY_MIDI_NOTE = 151,
    KEY_MIDI_CC = 152,
    KEY_MIDI_NRPN = 153,
    KEY_MIDI_RPN = 154,
    KEY_MIDI_PROG = 155,
    KEY_SHIFT = 156,
    KEY_CTRL = 157,
    KEY_ALT = 158,
    KEY_MENU = 159,
    KEY_CMD = 160,
    KEY_FN = 161,
    KEY_UNKNOWN = 162,
};

// Window flags.
enum {
    WIN_FLAG_HIDDEN = 0x1,
    WIN_FLAG_ON_TOP = 0x2,
    WIN_FLAG_NO_FOCUS = 0x4,
    WIN_FLAG_POINTER_TO_PARENT = 0x8,
    WIN_FLAG_REMOVED = 0x10,
    WIN_FLAG_DOUBLECLICK = 0x20,
    WIN_FLAG_NO_LAYOUT = 0x40,
    WIN_FLAG_UNFOCUSING = 0x80,
    WIN_FLAG_FOCUSING = 0x100,
    WIN_FLAG_DRAW_ALWAYS = 0x200,
    WIN_FLAG_BEFORELAYOUT_EVT = 0x400,
    WIN_FLAG_AFTERLAYOUT_EVT = 0x800,
};

// Option flags of the window manager (wm_init's flags argument); the names
// are the ones wm_init logs.
enum : uint32_t {
    SCALABLE = 0x1,
    NOBORDER = 0x2,
    FULLSCREEN = 0x4,
    MAXIMIZED = 0x8,
    TOUCHCONTROL = 0x10,
    OPTIMIZE_MOVE_EVENTS = 0x20,
    NOSCREENROTATE = 0x40,
    LANDSCAPE_ONLY = 0x80,
    PORTRAIT_ONLY = 0x100,
    NOCURSOR = 0x200,
    VSYNC = 0x400,
    FRAMEBUFFER = 0x800,
    NOWINDOW = 0x1000,
    NOSYSBARS = 0x2000,
    DESKTOP_SAFE_AREA = 0x4000,
    NO_FONT_UPSCALE = 0x8000,
};
// The same with a prefix, and the rotation and zoom fields.
enum : uint32_t {
    WM_FLAG_SCALABLE = SCALABLE,
    WM_FLAG_NOBORDER = NOBORDER,
    WM_FLAG_FULLSCREEN = FULLSCREEN,
    WM_FLAG_MAXIMIZED = MAXIMIZED,
    WM_FLAG_TOUCHCONTROL = TOUCHCONTROL,
    WM_FLAG_OPTIMIZE_MOVE_EVENTS = OPTIMIZE_MOVE_EVENTS,
    WM_FLAG_NOSCREENROTATE = NOSCREENROTATE,
    WM_FLAG_LANDSCAPE_ONLY = LANDSCAPE_ONLY,
    WM_FLAG_PORTRAIT_ONLY = PORTRAIT_ONLY,
    WM_FLAG_NOCURSOR = NOCURSOR,
    WM_FLAG_VSYNC = VSYNC,
    WM_FLAG_FRAMEBUFFER = FRAMEBUFFER,
    WM_FLAG_NOWINDOW = NOWINDOW,
    WM_FLAG_NOSYSBARS = NOSYSBARS,
    WM_FLAG_DESKTOP_SAFE_AREA = DESKTOP_SAFE_AREA,
    WM_FLAG_NO_FONT_UPSCALE = NO_FONT_UPSCALE,
    WM_FLAG_ROTATE_SHIFT = 17,
    WM_FLAG_ROTATE_MASK = 3u << 17,
    WM_FLAG_ZOOM_SHIFT = 19,
    WM_FLAG_ZOOM_MASK = 7u << 19,
};

// Layout controller codes.
enum : int64_t {
    WCTL_WIN = 30000,
    WCTL_X1 = 30001,
    WCTL_X2 = 30002,
    WCTL_Y1 = 30003,
    WCTL_Y2 = 30004,
    WCTL_XSIZE = 30005,
    WCTL_YSIZE = 30006,
    WCTL_SUB = 30007,
    WCTL_ADD = 30008,
    WCTL_PERCENT = 30009,
    WCTL_FROM_START = 30010,
    WCTL_FROM_END = 30011,
    WCTL_MIN = 30012,
    WCTL_MAX = 30013,
    WCTL_MUL256 = 30014,
    WCTL_PUT_REG = 30015,
    WCTL_GET_REG = 30016,
    WCTL_REG = 30017,
    WCTL_END = 30018,
};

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

#define WM_EVENTS 128
#define WM_PENDING_EVENTS 32
#define WM_TOUCH_SLOTS 10
#define WM_TIMERS 16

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

// What the GL device needs of the platform view: the recursive GL lock,
// present, the per-iteration hook and the screen geometry in pixels.
struct wm_gl_geometry {
    int32_t xsize, ysize;
    int32_t safe_x, safe_y, safe_xsize, safe_ysize;
    int32_t ppi;  // content scale x 160
    int32_t changes, changes_handled;
};
struct wm_gl_platform {
    int (*lock)(window_manager* wm);
    void (*unlock)(window_manager* wm);
    void (*present)(window_manager* wm);
    void (*loop_hook)(window_manager* wm);
    int (*geometry)(window_manager* wm, wm_gl_geometry* g);  // 0, or -1 without a view
    void (*set_changes_handled)(window_manager* wm, int32_t value);
    uint32_t (*framebuffer)(window_manager* wm);  // the view's own framebuffer, 0 for the default
};

// State of the OpenGL ES device.
struct wm_gl_device {
    int32_t screen_xsize, screen_ysize;  // framebuffer pixels
    int32_t safe_x, safe_y, safe_xsize, safe_ysize;
    uint8_t ready;
    uint8_t no_view;  // started without a platform view: software screen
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

struct wm_shortcuts;

// Test and platform overrides of the engine clock (process-wide; tests set
// them, everything else leaves the defaults: stime_ticks, stime_ms,
// stime_sleep_ms).
struct wm_clock {
    uint32_t (*ticks)();
    uint32_t (*ms)();
    void (*sleep_ms)(int ms);
};
extern wm_clock g_wm_clock;

// File dialog (wm/fdialog.cpp, fdialog_state.cpp, fdialog_edit.cpp) and the
// log window (wm/logwin.cpp).
enum {
    FDIALOG_FLAG_LOAD = 1,       // the chosen file must exist and be non-empty
    FDIALOG_FLAG_MAXIMIZED = 2,  // maximized, fixed and without border
    FDIALOG_FLAG_OVERWRITE = 4,  // ask before overwriting (without FDIALOG_FLAG_LOAD)
};
struct fdialog_preview_request {
    uint32_t code;  // 1 panel opened, 2 closed, 3 a file was picked
    char* path;     // code 3: the picked file's full virtual path; emptied after the call
    wm_window* panel;
    void* user_data;
};
typedef void (*fdialog_preview_handler)(fdialog_preview_request* request, window_manager* wm);
#define FDIALOG_EXTRA_BUTTONS 4
// One-shot options of the next file dialog (copied and cleared when it is
// built), its modal run and the Edit clipboard shared by all file dialogs.
struct fdialog_globals {
    const char* id;
    const char* mask;
    const char* default_name;
    int32_t flags;
    const char* preview_label;
    fdialog_preview_handler preview_handler;
    void* preview_user_data;
    const char* button_label[FDIALOG_EXTRA_BUTTONS];
    wm_action_handler button_handler[FDIALOG_EXTRA_BUTTONS];
    void* button_user_data[FDIALOG_EXTRA_BUTTONS];
    int32_t running;
    char* result;
    char* clip_path;  // full virtual path
    char* clip_name;
    uint8_t clip_cut;
    uint8_t delete_confirmed;
    uint8_t dir_delete_confirmed;
};
char* fdialog_run(const char* name, const char* mask, const char* id, const char* default_name, int32_t flags,
                  window_manager* wm);
wm_window* fdialog_open(const char* name, const char* mask, const char* id, const char* default_name,
                        int32_t flags, window_manager* wm);
char* fdialog_get_result(wm_window* win);
void fdialog_reset_options(window_manager* wm);
int fdialog_handler(wm_event* evt, window_manager* wm);
int fdialog_result_callback(void* user_data, wm_window* win, window_manager* wm);
// name, or name + "." + the mask's first extension when its extension is not
// one of the mask's; a new managed string.
char* fdialog_add_extension(const char* name, const char* mask);
// The size column of a listed file: "2K", "100B", "3M", "1G".
void fdialog_size_text(uint64_t size, char* buffer, size_t buffer_size);
// The opener of the Wi-Fi transfer window behind the dialog's "Wi-Fi"
// button, installed by whoever provides that window (null: no button).
void fdialog_set_wifi_opener(void (*opener)(window_manager* wm));
void fdialog_state_deinit(window_manager* wm);
char* fdialog_state_file_name(const char* id);
void log_window_open(const char* text1, const char* text2, window_manager* wm);
int log_save_callback(void* user_data, wm_window* win, window_manager* wm);
// The action of the save dialog that Save log opens beside a running file
// dialog: copies the log to the chosen path.
int log_save_accepted(void* user_data, wm_window* win, window_manager* wm);

// The window manager: the first part of the engine record.
struct window_manager {
    kestrel_engine* engine;  // the record itself inside the engine
    std::atomic<uint8_t> active;  // queueing calls from other threads read it
    uint8_t state;  // bit 0 paused, bit 1 sound suspended
    int32_t restart_request;
    std::atomic<int32_t> exit_request;  // also set from other threads
    char* name;
    uint32_t flags;

    // Event queue (guarded by events_mutex).
    std::atomic<int32_t> events_count;  // read without the mutex to poll
    int32_t events_ptr;
    wm_event events[WM_EVENTS];
    smutex events_mutex;
    wm_event frame_evt;
    wm_event empty_evt;  // scratch event for direct notifications
    uint16_t last_key;
    uint16_t last_scancode;
    uint16_t last_key_flags;
    // The screen as the input thread maps touches onto it: a copy the engine
    // thread publishes under events_mutex (wm_touch_geometry_publish), so the
    // input thread never reads fields the engine thread is writing.
    struct {
        int32_t real_xsize, real_ysize, xsize, ysize;
        int32_t angle, zoom;
        uint8_t fullscreen;
    } touch_geom;
    // Touches collected on the input thread, not yet in the ring.
    wm_event pending_evts[WM_PENDING_EVENTS];
    int32_t pending_evts_count;
    void* touch_id[WM_TOUCH_SLOTS];
    uint8_t touch_busy[WM_TOUCH_SLOTS];

    wm_shortcuts* shortcuts;

    // Window records of removed windows, kept for reuse.
    wm_window** trash;
    uint32_t trash_capacity;
    uint32_t trash_ptr;
    uint32_t window_counter;
    wm_window* root_win;

    wm_timer timers[WM_TIMERS];
    int32_t timers_num;
    uint32_t timers_id_counter;
    int32_t key_repeat_timer;
    wm_event key_repeat_evt;
    // Arm and stop requests of the key auto-repeat, made by the queueing
    // thread under the queue mutex and carried out by the loop step, so the
    // timer table is only touched on the engine thread.
    uint8_t key_repeat_request;  // 0 none, 1 arm, 2 stop
    wm_event key_repeat_request_evt;
    uint32_t key_repeat_request_ms;
    int32_t ar_d1, ar_f1, ar_d2, ar_f2;

    int32_t desktop_xsize, desktop_ysize;
    int32_t screen_xsize, screen_ysize;
    int32_t screen_safe_x, screen_safe_y, screen_safe_xsize, screen_safe_ysize;
    int32_t screen_angle;
    int32_t screen_zoom;
    int32_t screen_ppi;
    float screen_scale;
    float screen_font_scale;
    uint8_t direct_draw;  // bit 0: windows draw at once
    int32_t screen_lock_counter;
    uint8_t screen_is_locked;
    int32_t screen_changed;
    int32_t vcap_state, vcap_fps, vcap_param, vcap_flags;

    // Colour theme.
    int32_t builtin_theme;
    uint8_t theme_switch;
    wm_color color0, color1, color2, color3;
    uint8_t light_text;
    int32_t background_darkness;
    wm_color yellow, green, red, blue;
    wm_color header_color, alternative_color, dialog_color, decorator_color, decorator_border;
    wm_color button_color, pressed_button_color;
    int32_t pressed_button_color_opacity;
    wm_color menu_color, selection_color, text_background, list_background;
    wm_color scroll_color, scroll_background_color, scroll_pressed_color;
    int32_t scroll_opacity;

    int32_t control_type;  // 1: touch control
    int32_t double_click_time;
    uint8_t show_virt_kbd;
    uint8_t show_zoom_buttons;
    int32_t max_fps;
    uint8_t frame_flag;  // raised by the device once per frame interval

    // Interface metrics.
    int32_t dialog_xsize, dialog_ysize;
    int32_t large_dialog_xsize, large_dialog_ysize;
    int32_t border_size;
    int32_t title_ysize;
    int32_t control_size;
    int32_t small_button_size;
    int32_t button_xsize, button_ysize;
    int32_t item_ysize_a, item_ysize_b, item_ysize_c;
    int32_t spacing, half_spacing;
    int32_t list_item_ysize;
    int32_t text_line_ysize;
    int32_t thin_line, thick_line;

    // Drawing state.
    uint8_t cur_opacity;
    wm_color cur_font_color;
    wm_window* cur_window;
    uint8_t draw_skip;  // 1: primitives return at once
    wm_color* draw_buf;  // software back end: screen-sized drawing buffer
    size_t draw_buf_pixels;
    int32_t cur_font_scale;  // text scale, 256 = 1.0
    uint32_t cur_polygon_flags;
    wm_polygon_vertex poly_clip[2][8];

    wm_font fonts[WM_FONTS];
    int32_t font_zoom;  // 256 = 1.0
    int8_t default_font;
    int8_t font_medium_mono, font_big, font_small;

    int32_t pointer_x, pointer_y;
    wm_window* focus_win;
    uint16_t focus_win_id;
    wm_window* prev_focus_win;
    uint16_t prev_focus_win_id;
    wm_window* capture_win;
    void* dialog_stack;
    wm_window* fallback_win;  // gets events nobody handled; nothing sets it here
    int32_t opt_button_flags;

    // Preferences and the dialogs they open (wm/prefs.cpp, wm/prefs_audio.cpp,
    // wm/theme_dialog.cpp, wm/ui_scale_dialog.cpp, wm/shortcuts.cpp).
    wm_window* prefs_window;
    const char* prefs_section_names[32];  // not owned; a null entry ends it
    wm_handler prefs_section_handlers[32];
    int32_t prefs_sections_count;
    int32_t prefs_page_ysize;
    uint8_t prefs_restart_needed;
    int32_t prefs_flags;
    wm_window* theme_dialog_window;
    wm_window* ui_scale_dialog_window;
    wm_window* shortcuts_dialog_window;

    // Software screen (framebuffer and headless devices).
    wm_color* fb;
    int32_t fb_xpitch;  // pixel step
    int32_t fb_ypitch;  // row step
    int32_t fb_offset;
    int32_t fb_xsize, fb_ysize;
    int32_t real_window_width, real_window_height;  // device screen, before rotation

    wm_device_table dev;
    int32_t frame_len_ms;
    uint32_t frame_ticks;
    uint32_t prev_frame_time;
    smutex mutex2;

    uint32_t gl_bound_texture;  // the device skips binds of this texture
    wm_gl_device gl;
    int32_t layout_reg;         // scratch register of the controller lists

    // One-shot creation parameters: the next widget of the kind copies
    // them at its creation and clears them.
    uint16_t next_button_options;
    wm_scaled_image next_button_images[2];  // normal, pressed
    int32_t next_divider_min, next_divider_max;
    uint8_t next_list_options;  // next list: bit 1 no scrollbar, bit 2 hide extensions
    uint8_t widget_flags;     // bit 0 next divider vertical; bit 1 text field
    uint8_t scrollbar_flags;  // bit 0 vertical, 1 reversed, 2 slider style, 3 (list), 4 name fits the bar
    int (*scrollbar_begin)(void* user_data, wm_window* win, int value);
    int (*scrollbar_end)(void* user_data, wm_window* win, int value);
    int (*scrollbar_edit)(void* user_data, wm_window* win, int value);
    void* scrollbar_begin_data;
    void* scrollbar_end_data;
    void* scrollbar_edit_data;
    int32_t next_text_kind;  // next text field: 0 text, 1 dec, 2 hex, 3 float, 4 time
    int32_t next_text_min, next_text_max;
    uint8_t next_text_flags;  // bit 0 zero shown as empty

    // The next message dialog's items, buttons and text and the next popup's
    // items: set by the opener, taken over by the window's creation.
    struct dialog_item* next_dialog_items;
    const char* next_dialog_buttons;
    const char* next_dialog_text;
    const char* next_popup_items;
    wm_window* kbd_win;  // the on-screen keyboard's panel while it is open

    fdialog_globals fdialog;
};

// Life cycle.
int wm_init(const char* name, int xsize, int ysize, uint32_t flags, window_manager* wm);
void wm_deinit(window_manager* wm);
void wm_request_exit(window_manager* wm);
void wm_set_vsync(int on, window_manager* wm);

// Windows.
int wm_null_handler(wm_event* evt, window_manager* wm);
// A widget's record: the window's data when it has this handler and a data
// block of exactly this size (so a callback that outlives its widget finds
// nothing), else null.
void* wm_widget_data(wm_window* win, wm_handler handler, size_t size);
// Logs an event that reached a widget without its record; returns 0.
int wm_widget_no_data(wm_window* win);
wm_window* wm_window_new_ext(const char* name, int x, int y, int xsize, int ysize, wm_color color,
                             wm_window* parent, wm_window* owner, wm_handler handler, window_manager* wm);
wm_window* wm_window_new(const char* name, int x, int y, int xsize, int ysize, wm_color color,
                         wm_window* parent, wm_handler handler, window_manager* wm);
void wm_window_remove(wm_window* win, window_manager* wm);
void wm_window_set_name(wm_window* win, const char* name);
wm_window* wm_window_find_by_name(wm_window* tree, const char* name, wm_handler handler);
wm_window* wm_window_find_by_handler(wm_window* tree, wm_handler handler);
wm_window* wm_window_find_ancestor_by_handler(wm_window* win, wm_handler handler);
void wm_window_set_action(wm_window* win, wm_action_handler action, void* user_data, window_manager* wm);
void wm_window_show(wm_window* win);
void wm_window_hide(wm_window* win);
int wm_window_unhide(wm_window* win);
int wm_window_set_hidden(wm_window* win);
void wm_window_to_front(wm_window* win);
int wm_set_focus(wm_window* win, window_manager* wm);
void wm_window_draw(wm_window* win, window_manager* wm);
void wm_screen_changed(window_manager* wm);
void wm_screen_lock(wm_window* win, window_manager* wm);
void wm_screen_unlock(wm_window* win, window_manager* wm);
void wm_window_draw_frect(wm_window* win, int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
int wm_window_at_point(wm_window* win, wm_window** result, window_manager* wm);
int wm_zoom_coord(int value, int to_pixels, window_manager* wm);
// The standard delivery: event hook, then wm_handle_event, then the fallback.
int wm_deliver_event(wm_event* evt, window_manager* wm);

// Queue, input and the loop.
int wm_send_event(wm_window* win, int type, window_manager* wm);
int wm_push_event(wm_window* win, int type, int flags, int x, int y, int key, int scancode, int pressure,
                  window_manager* wm);
int wm_push_events(const wm_event* events, int count, window_manager* wm);
void wm_touch_geometry_publish(window_manager* wm);
int wm_touch_collect(int type, int flags, int mods, int x, int y, int pressure, void* touch, window_manager* wm);
int wm_touch_flush(window_manager* wm);
int wm_handle_event(wm_event* evt, window_manager* wm);
int wm_dispatch_next_event(wm_event* evt, window_manager* wm);
int wm_loop_step(window_manager* wm);
void wm_key_repeat_arm(const wm_event* evt, window_manager* wm);
void wm_key_repeat_timer(void* data, wm_timer* timer, window_manager* wm);

// Timers: up to 16 periodic callbacks fired by the loop step.
int wm_timer_add(wm_timer_handler handler, void* data, uint32_t period_ms, window_manager* wm);
void wm_timer_remove(int id, window_manager* wm);

// Layout controllers. A list is an array of items ending with WCTL_END;
// after WCTL_WIN comes a window pointer.
typedef int64_t wm_ctl_item;
inline wm_ctl_item wm_ctl(wm_window* win) { return (wm_ctl_item)(intptr_t)win; }
inline wm_ctl_item wm_ctl(int64_t v) { return v; }
// Stores count items (WCTL_END is appended when the last one is not it).
int wm_window_set_controllers_list(wm_window* win, int list, const wm_ctl_item* items, int count);
// Typed form: every argument is a number or a window pointer.
template <typename... T>
inline int wm_window_set_controllers(wm_window* win, int list, T... items) {
    const wm_ctl_item arr[] = {wm_ctl(items)...};
    return wm_window_set_controllers_list(win, list, arr, (int)sizeof...(T));
}
void wm_controllers_apply(const wm_ctl_item* list, int32_t* coord, int parent_size, window_manager* wm);
void wm_window_layout(wm_window* win, window_manager* wm);

// Regions.
wm_region* wm_region_new();
wm_region* wm_region_new_rect(int x1, int y1, int x2, int y2);
void wm_region_set_rect(wm_region* reg, int x1, int y1, int x2, int y2);
void wm_region_remove(wm_region* reg);
int wm_region_copy(wm_region* dest, const wm_region* src);
int wm_region_union(wm_region* dest, const wm_region* a, const wm_region* b);
int wm_region_subtract(wm_region* dest, const wm_region* a, const wm_region* b);
int wm_region_contains(const wm_region* reg, int x, int y);
typedef int (*wm_region_overlap_fn)(wm_region* dest, const wm_rect* r1, const wm_rect* r1_end, const wm_rect* r2,
                                     const wm_rect* r2_end, int y1, int y2);
typedef int (*wm_region_non_overlap_fn)(wm_region* dest, const wm_rect* r, const wm_rect* r_end, int y1, int y2);
int wm_region_op(wm_region* dest, const wm_region* a, const wm_region* b, wm_region_overlap_fn overlap,
                 wm_region_non_overlap_fn non_overlap_a, wm_region_non_overlap_fn non_overlap_b);
void wm_regions_recalc(window_manager* wm);
void wm_regions_clear(wm_window* win);
void wm_regions_calc(wm_window* win, wm_region* covered, int x1, int y1, int x2, int y2, int parent_x,
                     int parent_y, window_manager* wm);

// Video devices. The headless set:
void nowin_device_event_handler(window_manager* wm);
int nowin_device_start(const char* name, int xsize, int ysize, window_manager* wm);
void nowin_device_end(window_manager* wm);
void nowin_device_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void nowin_device_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void nowin_device_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                             window_manager* wm);
void nowin_device_screen_lock(wm_window* win, window_manager* wm);
void nowin_device_screen_unlock(wm_window* win, window_manager* wm);
void nowin_device_vsync(int on, window_manager* wm);
void nowin_device_redraw_framebuffer(window_manager* wm);
void nowin_device_reserved_slot(window_manager* wm);
// Frame pacing shared by the devices: raise the frame flag once per interval.
void wm_device_frame_pacing(window_manager* wm);
// Turns the safe area by the screen angle and swaps sizes for odd angles.
void wm_device_rotate_safe_area(window_manager* wm);
// Start and end of a device that keeps a software screen of this size.
int wm_device_soft_screen_start(int xsize, int ysize, window_manager* wm);
void wm_device_soft_screen_end(window_manager* wm);
// Software-framebuffer drawing slots (option "framebuffer").
void fb_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void fb_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void fb_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                   window_manager* wm);
// Replaces the device set that wm_init picks (null: back to the flags);
// the software test screen uses it.
void wm_set_device_override(const wm_device_table* dev);

// The application above the window manager, installed by the engine main
// before wm_init (the window manager includes nothing above it): its hook
// sees every delivered event and the per-frame event first and answers 1
// when it took the event. Null, or a null hook: no application.
struct wm_app_hooks {
    int (*event_hook)(wm_event* event, window_manager* wm);
};
void wm_set_app_hooks(const wm_app_hooks* hooks);
int wm_app_event_hook(wm_event* event, window_manager* wm);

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

// Colour theme, scaling, interface metrics and strings.
int wm_parse_color(const char* text, uint8_t* red, uint8_t* green, uint8_t* blue);
wm_color wm_color_from_string(const char* text);
void wm_color_to_string(char* buffer, size_t size, int red, int green, int blue);
wm_color theme_builtin_color(int theme, int index);
// Colour mixes, one per rounding rule (w1 + w2 = 256):
// wm_theme_mix: a x w1 / 256 + b x w2 / 256, each product cut on its own (the
// theme's derived colours only); wm_color_mix: (a x w1 + b x w2) / 256, one
// division (every widget's fixed mix); wm_color_average: (a + b) / 2, the
// half tones; wm_button_shade: one eighth toward c_3, the frame colour.
wm_color wm_theme_mix(wm_color a, int w1, wm_color b, int w2);
wm_color wm_color_mix(wm_color a, int w1, wm_color b, int w2);
wm_color wm_color_average(wm_color a, wm_color b);
wm_color wm_button_shade(wm_color a, window_manager* wm);
void wm_theme_init(window_manager* wm);
void wm_scale_setup(window_manager* wm);
int wm_scale_for_ppi(int ppi, int zoom, float scale, float font_scale);
// Whether the ready-made dialogs keep every control on a screen of xsize x
// ysize at a device PPI, scale and font scale (256 = 1.0); the largest value
// of one of the three (which: 0 PPI, 1 scale, 2 font scale) in lowest ..
// highest that does, the others fixed (lowest when none does).
int wm_interface_fits(int ppi, int scale, int font_scale, int xsize, int ysize, window_manager* wm);
int wm_interface_max(int which, int ppi, int scale, int font_scale, int lowest, int highest, int xsize, int ysize,
                     window_manager* wm);
void wm_metrics_init(window_manager* wm);
const char* wm_ui_string(int index);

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
void wm_polygon_clip_rect(const wm_polygon* source, wm_polygon* out, wm_polygon* scratch, int dx, int dy, int x, int y,
                          int xsize, int ysize, window_manager* wm);
void wm_polygon_clip_edge(wm_polygon* polygon, wm_polygon* scratch, int coordinate, int keep_below, int x_axis,
                          window_manager* wm);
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
// Only lines first .. first + count - 1 of the wrapped text, line first at y.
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

// OpenGL ES device and its toolkit.
int wm_gl_lock(window_manager* wm);
void wm_gl_unlock(window_manager* wm);
int wm_gl_init(window_manager* wm);
void wm_gl_default_blend(window_manager* wm);
int wm_gl_programs_init(window_manager* wm);
void wm_gl_programs_deinit(window_manager* wm);
void wm_gl_frame_begin(window_manager* wm);
void wm_gl_reset_viewport(window_manager* wm);
void wm_gl_reset_program(window_manager* wm);
void wm_gl_bind_framebuffer(uint32_t framebuffer, window_manager* wm);
uint32_t wm_gl_compile_shader(const char* source, uint32_t type);
char* wm_gl_print_source(const char* text, int first_number);
uint32_t wm_gl_link_program(uint32_t vertex_shader, uint32_t fragment_shader);
wm_gl_program* wm_gl_program_new(uint32_t vertex_shader, uint32_t fragment_shader);
void wm_gl_program_remove(wm_gl_program* program);
int wm_gl_program_uniform(wm_gl_program* program, int slot, const char* name);
int wm_gl_program_attribute(wm_gl_program* program, int slot, const char* name);
void wm_gl_program_enable_attribs(wm_gl_program* program, uint32_t mask);
void wm_gl_use_program(wm_gl_program* program, window_manager* wm);
void wm_gl_draw_polygon(const wm_polygon* polygon, window_manager* wm);
void wm_gl_draw_textured_quad(int x, int y, int xsize, int ysize, wm_image* img, window_manager* wm, float tx, float ty,
                              float txsize, float tysize);
// The platform side of the devices, installed by the shell's bridge when
// it starts the engine (null: no view); tests install their own. The
// headless device runs the table's per-frame hook too.
void wm_gl_set_platform(const wm_gl_platform* platform);
void wm_platform_loop_hook(window_manager* wm);
void device_event_handler(window_manager* wm);
int device_start(const char* name, int xsize, int ysize, window_manager* wm);
void device_end(window_manager* wm);
void device_draw_line(int x1, int y1, int x2, int y2, wm_color color, window_manager* wm);
void device_draw_frect(int x, int y, int xsize, int ysize, wm_color color, window_manager* wm);
void device_draw_image(int x, int y, int xsize, int ysize, int source_x, int source_y, wm_image* img,
                       window_manager* wm);
void device_screen_lock(wm_window* win, window_manager* wm);
void device_screen_unlock(wm_window* win, window_manager* wm);
void device_vsync(int on, window_manager* wm);
void device_redraw_framebuffer(window_manager* wm);
void device_reserved_slot(window_manager* wm);


// Message dialog and the dialog stack (wm/dialog.cpp).
enum {
    DIALOG_ITEM_END = 0,
    DIALOG_ITEM_EMPTY = 1,
    DIALOG_ITEM_NUMBER = 2,
    DIALOG_ITEM_NUMBER_HEX = 3,
    DIALOG_ITEM_FLOAT = 4,
    DIALOG_ITEM_TIME = 5,
    DIALOG_ITEM_SLIDER = 6,
    DIALOG_ITEM_TEXT = 7,
    DIALOG_ITEM_LABEL = 8,
    DIALOG_ITEM_POPUP = 9,
    DIALOG_ITEM_CHECKBOX = 10,
};
enum {
    DIALOG_ITEM_FLAG_FOCUS = 0x1,
    DIALOG_ITEM_FLAG_FREE_TEXT = 0x2,
    DIALOG_ITEM_FLAG_CALL_HANDLER = 0x4,
    DIALOG_ITEM_FLAG_ROW_SHIFT = 3,  // bits 3 to 6: items in the row - 1
    DIALOG_FLAG_SINGLE = 0x1,
    DIALOG_FLAG_FREE_ITEMS = 0x1,
    // dialog_open and the record: a text taller than its room shows its end
    // (a log's newest lines) rather than its beginning.
    DIALOG_FLAG_TEXT_END = 0x2,
};
struct dialog_item {
    wm_window* dialog;
    int32_t type;
    int32_t min, max;
    int32_t val;
    int32_t normal_val;
    double real_val;
    char* text;
    char* menu;
    int32_t id;
    uint32_t flags;
    wm_window* win;
};
struct dialog_data {
    wm_window* win;
    char* text;
    char** button_names;
    wm_window** buttons;
    int32_t buttons_num;
    dialog_item* items;
    uint8_t built;
    int32_t timer;
    uint32_t open_time;
    wm_color normal_color;
    wm_window* focus_item;
    uint32_t flags;
    int32_t button_rows;  // rows of buttons at the bottom (they wrap in a narrow window)
};
wm_window* dialog_open(const char* name, const char* text, const char* buttons, uint32_t flags,
                       window_manager* wm);
int dialog_run(const char* name, const char* text, const char* buttons, window_manager* wm);
int dialog_handler(wm_event* evt, window_manager* wm);
int dialog_result_callback(void* result_slot, wm_window* win, window_manager* wm);
int dialog_button_action(void* user_data, wm_window* win, window_manager* wm);
int dialog_item_callback(void* user_data, wm_window* win, window_manager* wm);
dialog_item* dialog_item_add(dialog_item** items);
dialog_item* dialog_item_find(dialog_item* items, int32_t id);
dialog_item* dialog_get_items(wm_window* win);
void dialog_set_flags(wm_window* win, uint32_t flags);
int dialog_item_height(int type, wm_window* win);
void dialog_item_builder(wm_window* win, int show);
void dialog_stack_push(wm_window* win);
void dialog_stack_pop(wm_window* win);
void dialog_stack_deinit(window_manager* wm);

// Timers and data children.
int wm_data_child_handler(wm_event* evt, window_manager* wm);
wm_window* wm_window_replace_child(wm_window* win, const char* name, void* data);
void* wm_window_find_data(wm_window* win, const char* name);

// Decorated windows: a "decorator" frame around a content window.
enum {
    DECOR_FLAG_STATIC = 0x1,
    DECOR_FLAG_NOBORDER = 0x2,
    DECOR_FLAG_NOHEADER = 0x4,
    DECOR_FLAG_NORESIZE = 0x8,
    DECOR_FLAG_NORESIZE_MAXIMIZED = 0x10,
    DECOR_FLAG_MINIMIZED = 0x20,
    DECOR_FLAG_MAXIMIZED = 0x40,
    DECOR_FLAG_CLOSE = 0x80,
    DECOR_FLAG_MINIMIZE = 0x100,
    DECOR_FLAG_HELP = 0x200,
    DECOR_FLAG_ESCAPE = 0x400,
};
struct decorator_data {
    wm_window* decorator;
    int32_t start_x, start_y, start_xsize, start_ysize;
    int32_t start_pointer_x, start_pointer_y;
    int32_t drag_mode;  // 0 none, 16 move, 16 + edge bits 1 left, 2 right, 8 bottom
    int32_t saved_x, saved_y, saved_xsize, saved_ysize;
    int32_t flags;
    int32_t border;
    int32_t title_ysize;
    int32_t content_xsize, content_ysize;
    wm_window* close_button;
    wm_window* minimize_button;
    wm_window* help_button;
    int32_t last_pointer_x, last_pointer_y;  // at the press or the last move of the drag
};
wm_window* wm_decorated_window_new_ext(const char* name, int xsize, int ysize, wm_color color, wm_window* parent,
                                       wm_window* owner, wm_handler handler, uint32_t flags, window_manager* wm);
wm_window* wm_decorated_window_new(const char* name, int xsize, int ysize, wm_color color, wm_window* parent,
                                   wm_handler handler, uint32_t flags, window_manager* wm);
void decorator_set_size(wm_window* content, int xsize, int ysize);
void decorator_layout(wm_window* decorator);
void decorator_fit(wm_window* decorator);
void decorator_center(wm_window* decorator);
int decorator_handler(wm_event* evt, window_manager* wm);
int decorator_close_button(void* user_data, wm_window* win, window_manager* wm);
int decorator_minimize_button(void* user_data, wm_window* win, window_manager* wm);
int decorator_help_button(void* user_data, wm_window* win, window_manager* wm);

// Buttons, labels, dividers, resizers and the row layout.
enum {
    BUTTON_FLAG_PARENT_COLOR = 0x02,
    BUTTON_FLAG_TWO_LINES = 0x04,
    BUTTON_FLAG_MENU_MARK = 0x08,
    BUTTON_FLAG_LEFT = 0x10,
    BUTTON_FLAG_AUTOREPEAT = 0x20,
    BUTTON_FLAG_NO_FRAME = 0x40,
    // A text wider than the button is drawn smaller, never cut (the ready-
    // made dialogs at large scales and with long translations).
    BUTTON_FLAG_FIT_TEXT = 0x100,
};
typedef void (*button_event_handler)(void* user_data, wm_window* win);
struct button_data {
    wm_window* win;
    wm_scaled_image img;
    wm_scaled_image img_pressed;
    char* menu;
    uint32_t menu_lines;
    int32_t menu_val;
    int32_t prev_menu_val;
    int32_t touch_margin;
    uint16_t flags;
    uint8_t state;  // bit 0 pressed, 1 pointer inside, 2 the press took the focus
    char* text;
    wm_color text_color;
    uint8_t text_opacity;
    char* text2;
    uint32_t press_mods;
    button_event_handler press_handler;
    void* press_user_data;
    button_event_handler release_handler;
    void* release_user_data;
    wm_window* prev_focus;
    int32_t timer;
    uint32_t first_repeat_time;
};
int button_handler(wm_event* evt, window_manager* wm);
char* button_set_text(wm_window* win, const char* text);
char* button_set_menu(wm_window* win, const char* items);
void button_set_menu_value(wm_window* win, int value);
int button_get_menu_value(wm_window* win);
int button_get_prev_menu_value(wm_window* win);
int button_xsize(const char* text, int font, int small, window_manager* wm);
void button_autorepeat_period(wm_timer* timer, uint32_t first_repeat_time, window_manager* wm);

struct label_data {
    wm_window* prev_focus;
    uint32_t flags;  // 1 top, 2 bottom, 4 word-wrapped, 8 own colour
};
int label_handler(wm_event* evt, window_manager* wm);

struct divider_data {
    wm_window* win;
    int32_t press_x, press_y;
    int32_t start_x, start_y;
    int32_t start_value;
    int32_t drag;  // 0 idle, 1 dragging, 2 dragging the value thumb
    wm_color normal_color;
    int32_t min, max, value;
    int32_t thumb_len;
    wm_window* neighbour[2];
    int32_t neighbour_x[2], neighbour_y[2];
    wm_window* linked;
    uint8_t side;  // bit 0 linked at or right, bit 1 at or below, bit 2 vertical
    uint32_t flags;
    wm_window* prev_focus;
};
enum {
    DIVIDER_FLAG_XSIZE = 0x1,
    DIVIDER_FLAG_YSIZE = 0x2,
    DIVIDER_FLAG_PUSH_X = 0x4,
    DIVIDER_FLAG_PUSH_Y = 0x8,
    DIVIDER_FLAG_VALUE = 0x10,
};
int divider_handler(wm_event* evt, window_manager* wm);
void divider_set_flags(wm_window* win, uint32_t flags);
uint32_t divider_get_flags(wm_window* win);

struct resizer_data {
    uint8_t drag;  // 0 idle, 1 resizing, 2 pressed in the top zone
    int32_t start_xsize, start_ysize;
    int32_t xsize, ysize;  // wanted
    int32_t press_x, press_y;
    int32_t min_xsize, min_ysize;
    uint32_t flags;  // bit 0 down makes it taller, bit 1 top zone
    wm_action_handler click_handler;
    void* click_user_data;
    wm_window* prev_focus;
};
int resizer_handler(wm_event* evt, window_manager* wm);
void resizer_set_min_size(wm_window* win, int min_xsize, int min_ysize);
void resizer_get_size(wm_window* win, int* xsize, int* ysize);
void resizer_set_flags(wm_window* win, uint32_t flags);
uint32_t resizer_get_flags(wm_window* win);

struct row_layout {
    int32_t y;
    int32_t count;
    wm_window** wins;  // managed array
    window_manager* wm;
};
void row_layout_init(row_layout* row, window_manager* wm);
int row_layout_add(row_layout* row, wm_window* win);
void row_layout_place(row_layout* row, int mode);
void row_layout_deinit(row_layout* row);

// Popup menu (wm/popup.cpp): a list of "\n"-separated items in columns.
#define POPUP_ITEMS 256
#define POPUP_COLUMNS 16
enum { POPUP_AT_POINTER = -12345, POPUP_AT_POINTER_MINUS_C = -12346 };
struct popup_data {
    wm_window* win;
    int32_t margin;
    uint8_t scrollable;
    uint8_t dragging;
    int32_t offset;
    char* text;
    uint16_t starts[POPUP_ITEMS];
    uint8_t item_flags[POPUP_ITEMS];  // bit 0 marked, 1 cut, 2 two-part
    int32_t count;
    int32_t tab;
    int32_t columns;
    int16_t col_xsize[POPUP_COLUMNS];
    int16_t col_ysize[POPUP_COLUMNS];
    int32_t rows;
    int32_t selected;
    int32_t current;
    int32_t press_x, press_offset;
    uint8_t closed;
};
wm_window* popup_open(const char* name, const char* items, int x, int y, wm_color color, int selected,
                      window_manager* wm);
int popup_run(const char* name, const char* items, int x, int y, wm_color color, window_manager* wm);
void popup_set_current(wm_window* win, int item);
int popup_handler(wm_event* evt, window_manager* wm);
int popup_result_callback(void* result_slot, wm_window* win, window_manager* wm);

// Scrollbar.
int scrollbar_handler(wm_event* evt, window_manager* wm);
int scrollbar_indicator_handler(wm_event* evt, window_manager* wm);
int scrollbar_get_value(wm_window* win);
void scrollbar_set_value(wm_window* win, int value);
void scrollbar_set_params(wm_window* win, int value, int maximum, int page, int step);
void scrollbar_set_text(wm_window* win, const char* text);
void scrollbar_set_offset(wm_window* win, int offset);
void scrollbar_set_normal_value(wm_window* win, int value);
// Option bits: 1 corner symbol, 2 tinted colours, 4 quadratic, 8 cubic curve.
void scrollbar_set_options(wm_window* win, uint32_t options);
// The "SBValue" value editor of a slider: a decorated dialog owned by the
// scrollbar's window.
int scrollbar_value_dialog(wm_event* evt, window_manager* wm);
int sbvalue_field_action(void* user_data, wm_window* win, window_manager* wm);
int sbvalue_ok(void* user_data, wm_window* win, window_manager* wm);
int sbvalue_cancel(void* user_data, wm_window* win, window_manager* wm);

// Text input field: one line of UTF-32 text with a cursor; number kinds
// have "-" and "+" step buttons, the text kind an "x" clear button.
enum {
    TEXT_FLAG_CALL_ON_CHANGE = 0x1,
    TEXT_FLAG_CALL_ON_ESCAPE = 0x2,
    TEXT_FLAG_NO_VIRT_KBD = 0x4,
};
struct text_data {
    wm_window* win;
    wm_window* clear_button;
    wm_window* plus_button;
    wm_window* minus_button;
    uint32_t flags;
    int32_t* text;  // managed, zero-terminated
    char* caption;
    char* text_utf8;
    int32_t text_xsize;
    int32_t edge_xsize;
    int32_t side_xsize;
    uint32_t edge_scroll_time;  // stime_ticks, 0 none yet
    int32_t cursor;
    uint32_t zoom;  // 256 = 1
    uint32_t kind;
    int32_t min, max;
    int32_t step;
    int32_t scroll;
    int32_t action_reason;  // 0 change, 1 Enter, 2 Escape, 3 Tab
    wm_color text_color;
    uint8_t state;  // 0 zero as empty, 1 read-only, 3 measure, 4 cursor into view, 5 editing, 6 clear may show
    wm_window* focus_to_return;
    uint32_t preview_char;
};
int text_handler(wm_event* evt, window_manager* wm);
void text_set_text(wm_window* win, const char* text);
char* text_get_text(wm_window* win);
void text_insert(wm_window* win, const char* text, int position);
void text_set_caption(wm_window* win, const char* caption);
void text_set_text_colour(wm_window* win, wm_color color);
void text_set_cursor(wm_window* win, int position);
int text_get_cursor(wm_window* win);
void text_set_zoom(wm_window* win, int zoom);
void text_set_flags(wm_window* win, uint32_t flags);
uint32_t text_get_flags(wm_window* win);
int text_get_action_reason(wm_window* win);
void text_notify_change(wm_window* win);
void text_set_limits(wm_window* win, int minimum, int maximum);
int text_get_int(wm_window* win);
void text_set_int(wm_window* win, int value);
double text_get_float(wm_window* win);
void text_set_float(wm_window* win, double value);
void text_clipboard_copy(wm_window* win);
void text_clipboard_paste(wm_window* win);
void text_clipboard_cut(wm_window* win);
int text_step_down(void* user_data, wm_window* win, window_manager* wm);
int text_step_up(void* user_data, wm_window* win, window_manager* wm);
int text_clear_button(void* user_data, wm_window* win, window_manager* wm);

// On-screen keyboard (wm/keyboard.cpp).
enum { KBD_KEY_CLOSE = 2, KBD_KEY_OK = 3, KBD_KEY_SHIFT = 4, KBD_KEY_MENU = 5 };
struct kbd_data {
    wm_window* win;
    int32_t pointer_x, pointer_y;
    int32_t key;
    int32_t key_x, key_y;
    uint8_t shift;
    uint8_t preview;
    wm_window* text;
    int32_t result;
    int32_t timer;
    uint32_t first_repeat_time;
};
int kbd_open(wm_window* field, const char* name, window_manager* wm);
void kbd_hide(window_manager* wm);
void kbd_send_key(kbd_data* k, int focus_first);
int kbd_handler(wm_event* evt, window_manager* wm);
int kbd_bg_handler(wm_event* evt, window_manager* wm);
void kbd_repeat_timer(void* data, wm_timer* timer, window_manager* wm);
int kbd_text_action(void* user_data, wm_window* win, window_manager* wm);

// List widget: shows a string list with a selection and a vertical scrollbar.
struct slist;
int list_handler(wm_event* evt, window_manager* wm);
slist* list_get_items(wm_window* win);
int list_get_action(wm_window* win);
void list_set_flags(wm_window* win, uint32_t flags);
wm_window* list_select(wm_window* win, int index, int show);

// Preferences, the colour theme and interface scale dialogs, and the
// keyboard (and MIDI) shortcuts table with its dialog.
enum {
    PREFS_FLAG_NO_THEME = 1,
    PREFS_FLAG_NO_FONTS = 2,
    PREFS_FLAG_NO_CONTROL_TYPE = 4,
    PREFS_FLAG_NO_SHORTCUTS = 8,
    PREFS_NO_MAIN = 1,  // flag of prefs_add_default_sections
};
// Set by "Clear settings"; outside the window manager so that it survives
// the restart; the script host consumes it at its next start.
extern uint8_t clear_settings_request;
void prefs_reset(window_manager* wm);
void prefs_add_default_sections(window_manager* wm, int flags);
void prefs_open(wm_window* owner, window_manager* wm);
int prefs_handler(wm_event* evt, window_manager* wm);
int prefs_main_page(wm_event* evt, window_manager* wm);
int prefs_interface_page(wm_event* evt, window_manager* wm);
int prefs_audio_page(wm_event* evt, window_manager* wm);
int prefs_close_callback(void* user_data, wm_window* win, window_manager* wm);
int prefs_section_select(void* user_data, wm_window* win, window_manager* wm);
void prefs_fonts_open(window_manager* wm);
int prefs_font_dialog(void* user_data, wm_window* win, window_manager* wm);
int prefs_audio_options_action(void* user_data, wm_window* win, window_manager* wm);
// What the Audio page and the MIDI shortcuts need of the sound core below,
// installed by the engine main (the window manager includes nothing of it).
// Lists are managed arrays of managed texts (ids, descriptions) that the
// caller frees; without a table there is no stream, no list and no MIDI.
struct prefs_sound_status {
    const char* driver_name;  // the running stream's driver id
    const char* driver_info;  // its description
    int32_t rate;
    int32_t frames;  // of the latest audio callback
};
struct prefs_platform {
    int (*sound_status)(window_manager* wm, prefs_sound_status* out);  // 1 while the main stream runs
    const char* (*default_driver)();
    int (*drivers)(char*** ids, char*** infos);
    int (*devices)(const char* driver, int input, char*** ids, char*** infos);
    // Starts (1) or stops (0) feeding the MIDI input to shortcuts_midi_keys_feed;
    // 0, or -1 when there is no MIDI input.
    int (*midi_in)(int on);
};
void prefs_set_platform(const prefs_platform* platform);
const prefs_platform* prefs_get_platform();
// The toggle colour of the preferences' buttons.
wm_color prefs_toggle_color(int on, window_manager* wm);
// A decorated dialog of the large size, centred at the top of the root
// window with the focus (Escape asks it to close); its decorator.
wm_window* prefs_dialog_window_open(const char* name, wm_handler handler, wm_window* owner, window_manager* wm);

void theme_dialog_open(window_manager* wm);
int theme_dialog_handler(wm_event* evt, window_manager* wm);
extern const uint8_t theme_grid_order[24];

void ui_scale_dialog_open(window_manager* wm);
int ui_scale_dialog_handler(wm_event* evt, window_manager* wm);

enum {
    SHORTCUTS_QUIET = 1,
    SHORTCUT_BIND_DEFAULT = 1,
    SHORTCUT_BIND_REPLACE = 2,
    SHORTCUT_BIND_RESTORE = 4,
    SHORTCUT_BIND_REATTACH = 8,
};
struct shash;
struct sprofile;
struct wm_shortcut {
    uint32_t key;
    uint16_t mods;
    uint32_t par1, par2;
};
struct wm_shortcut_action {
    const char* name;
    const char* id;
    const char* group;
    wm_shortcut bindings[4];
    wm_shortcut defaults[4];
};
struct wm_shortcut_section {
    const char* id;
    wm_shortcut_action* actions;  // managed array: its size is the count
    shash* index;                 // binding text -> action index (-1 none)
};
struct wm_shortcuts {
    uint32_t flags;
    wm_shortcut_section* sections;  // managed array
    uint32_t midi_notes[16 * 4];
};
wm_shortcuts* shortcuts_new();
void shortcuts_remove(wm_shortcuts* shortcuts, window_manager* wm);
int shortcuts_section_count(wm_shortcuts* shortcuts);
int shortcuts_action_count(wm_shortcuts* shortcuts, int section);
// Registration by a host that has actions (texts are not copied): the new
// section's or action's index, or -1.
int shortcuts_add_section(wm_shortcuts* shortcuts, const char* id, window_manager* wm);
int shortcuts_add_action(wm_shortcuts* shortcuts, int section, const char* name, const char* id, const char* group,
                         window_manager* wm);
// Applies the stored profile key of every action of the section (after its
// defaults are bound); the number of actions that had a key.
int shortcuts_load(wm_shortcuts* shortcuts, int section, sprofile* profile, window_manager* wm);
// The action that owns a binding in the section's index, or -1.
int shortcuts_find(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, uint32_t par1, uint32_t par2,
                   window_manager* wm);
const char* shortcuts_action_name(wm_shortcuts* shortcuts, int section, int action, window_manager* wm);
const char* shortcuts_action_group(wm_shortcuts* shortcuts, int section, int action, window_manager* wm);
wm_shortcut* shortcuts_get_binding(wm_shortcuts* shortcuts, int section, int action, int slot, window_manager* wm);
int shortcuts_bind(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, uint32_t par1, uint32_t par2,
                   int action, int slot, uint32_t flags, window_manager* wm);
int shortcuts_bind_key(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, int action, int slot,
                       uint32_t flags, window_manager* wm);
int shortcuts_midi_bound(wm_shortcuts* shortcuts, int note, int channel, window_manager* wm);
int shortcuts_save(wm_shortcuts* shortcuts, sprofile* profile, window_manager* wm);
const char* shortcuts_key_name(uint32_t key);
// MIDI from the inter-app receiver as key events (KEY_MIDI_NOTE and the
// others, number in x, channel in y) while attached; counted, so the
// shortcuts dialog and a host may both attach.
int shortcuts_midi_keys_attach(window_manager* wm);
void shortcuts_midi_keys_detach(window_manager* wm);
// Raw MIDI bytes (one or more messages) from any thread; never waits.
void shortcuts_midi_keys_feed(const uint8_t* data, uint32_t size);
void shortcuts_dialog_open(window_manager* wm);
int shortcuts_dialog_handler(wm_event* evt, window_manager* wm);
