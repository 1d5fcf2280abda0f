// The window manager: the central record, windows and their handler protocol,
// the event queue and loop, regions, layout controllers, the video device
// table, images and matrices.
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

// Option flags of the window manager (wm_init's flags argument).
enum : uint32_t {
    WM_FLAG_SCALABLE = 0x1,
    WM_FLAG_NOBORDER = 0x2,
    WM_FLAG_FULLSCREEN = 0x4,
    WM_FLAG_MAXIMIZED = 0x8,
    WM_FLAG_TOUCHCONTROL = 0x10,
    WM_FLAG_OPTIMIZE_MOVE_EVENTS = 0x20,
    WM_FLAG_NOSCREENROTATE = 0x40,
    WM_FLAG_LANDSCAPE_ONLY = 0x80,
    WM_FLAG_PORTRAIT_ONLY = 0x100,
    WM_FLAG_NOCURSOR = 0x200,
    WM_FLAG_VSYNC = 0x400,
    WM_FLAG_FRAMEBUFFER = 0x800,
    WM_FLAG_NOWINDOW = 0x1000,
    WM_FLAG_NOSYSBARS = 0x2000,
    WM_FLAG_DESKTOP_SAFE_AREA = 0x4000,
    WM_FLAG_NO_FONT_UPSCALE = 0x8000,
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
    wm_action_handler action_handler;
    int32_t action_value;
    void* action_user_data;
    uint32_t click_time;
};

struct wm_timer {
    wm_timer_handler handler;  // null marks a slot being removed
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

// The record is filled in as the parts land; see wm_init for the start.
struct window_manager {
    kestrel_engine* engine;  // the record itself inside the engine
    uint8_t active;
    uint8_t state;  // bit 0 paused, bit 1 sound suspended
    int32_t restart_request;
    int32_t exit_request;
    char* name;
    uint32_t flags;

    int32_t events_count;
    int32_t events_ptr;
    wm_event events[WM_EVENTS];
};

// Life cycle.
int wm_init(const char* name, int xsize, int ysize, uint32_t flags, window_manager* wm);
void wm_deinit(window_manager* wm);
void wm_request_exit(window_manager* wm);

// Queue and loop.
int wm_send_event(wm_window* win, int type, window_manager* wm);
int wm_push_event(wm_window* win, int type, int flags, int x, int y, int key, int scancode, int pressure,
                  window_manager* wm);
int wm_push_events(const wm_event* events, int count, window_manager* wm);
int wm_handle_event(wm_event* evt, window_manager* wm);
int wm_dispatch_next_event(wm_event* evt, window_manager* wm);
int wm_loop_step(window_manager* wm);
