// The window manager's core: its central record, the event protocol, the
// queue and loop, windows, timers, layout controllers and regions.
#pragma once
#include <atomic>

#include "base/sthread.h"
#include "wm/types.h"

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
    WM_EVT_TEXT = 21,  // queued: a typed character, key = its Unicode code point; to the focus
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
    // A key of the keyboard while the window system's typed text is on: its
    // character (if any) comes as WM_EVT_TEXT, so the key itself types
    // nothing and is no shortcut. Under Ctrl only with Alt where the window
    // system typed for the key (AltGr): else the chord's key acts alone and
    // no text follows it.
    EVT_FLAG_TEXT_FOLLOWS = 0x400,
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
    KEY_F2,
    KEY_F3,
    KEY_F4,
    KEY_F5,
    KEY_F6,
    KEY_F7,
    KEY_F8,
    KEY_F9,
    KEY_F10,
    KEY_F11,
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

#define WM_EVENTS 128
#define WM_PENDING_EVENTS 32
#define WM_TOUCH_SLOTS 10
#define WM_TIMERS 16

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

// File-dialog state.
struct fdialog_preview_request;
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

// The window manager's state, one sub-record a concern; the window manager
// is the first part of the engine record.

// Event queue and input (guarded by events_mutex where said).
struct wm_event_queue {
    std::atomic<int32_t> events_count;  // read without the mutex to poll
    int32_t events_ptr;
    wm_event events[WM_EVENTS];
    smutex events_mutex;
    wm_event frame_evt;
    wm_event empty_evt;  // scratch event for direct notifications
    uint16_t last_key;
    uint16_t last_scancode;
    uint16_t last_key_flags;
    // Under events_mutex: the latest time given to an input event. Ages come
    // in whole ms of another clock, so an event that came later could be
    // stamped a little before the one before it; it gets this time instead.
    uint32_t last_stamp;
    uint8_t stamped;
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
    int32_t key_repeat_timer;
    wm_event key_repeat_evt;
    // Arm and stop requests of the key auto-repeat, made by the queueing
    // thread under the queue mutex and carried out by the loop step, so the
    // timer table is only touched on the engine thread.
    uint8_t key_repeat_request;  // 0 none, 1 arm, 2 stop
    wm_event key_repeat_request_evt;
    uint32_t key_repeat_request_ms;
    int32_t ar_d1, ar_f1, ar_d2, ar_f2;
};

// The window tree: records kept for reuse, the root, the pointer, focus and
// capture.
struct wm_window_state {
    // Window records of removed windows, kept for reuse.
    wm_window** trash;
    uint32_t trash_capacity;
    uint32_t trash_ptr;
    uint32_t window_counter;
    wm_window* root_win;
    int32_t pointer_x, pointer_y;
    wm_window* focus_win;
    uint16_t focus_win_id;
    wm_window* prev_focus_win;
    uint16_t prev_focus_win_id;
    wm_window* capture_win;
    void* dialog_stack;
    wm_window* fallback_win;  // gets events nobody handled; nothing sets it here
    wm_window* kbd_win;       // the on-screen keyboard's panel while it is open
    int32_t layout_reg;       // scratch register of the controller lists
    uint8_t text_input_on;    // the window system's typed text was last asked on
};

// The screen in window-manager units, its scaling and its change state.
struct wm_screen {
    int32_t desktop_xsize, desktop_ysize;
    int32_t screen_xsize, screen_ysize;
    int32_t screen_safe_x, screen_safe_y, screen_safe_xsize, screen_safe_ysize;
    int32_t screen_angle;
    int32_t screen_zoom;
    int32_t screen_ppi;
    float screen_scale;
    float screen_font_scale;
    // What the start asked for (the profile's, the device's PPI) before it
    // was fitted to the screen: a new screen size is fitted from these.
    int32_t asked_ppi;
    float asked_scale, asked_font_scale;
    int32_t asked_font_zoom;
    uint8_t direct_draw;  // bit 0: windows draw at once
    int32_t screen_lock_counter;
    uint8_t screen_is_locked;
    int32_t screen_changed;
    int32_t vcap_state, vcap_fps, vcap_param, vcap_flags;
};

// Interface options read by the widgets.
struct wm_settings {
    int32_t control_type;  // 1: touch control
    int32_t double_click_time;
    uint8_t show_virt_kbd;
    uint8_t show_zoom_buttons;
    int32_t max_fps;
};

// Colour theme.
struct wm_theme {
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
};

// Interface metrics.
struct wm_metrics {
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
};

// Drawing state.
struct wm_draw_state {
    uint8_t cur_opacity;
    wm_color cur_font_color;
    wm_window* cur_window;
    uint8_t draw_skip;   // 1: primitives return at once
    wm_color* draw_buf;  // software back end: screen-sized drawing buffer
    size_t draw_buf_pixels;
    int32_t cur_font_scale;  // text scale, 256 = 1.0
    uint32_t cur_polygon_flags;
    wm_polygon_vertex poly_clip[2][8];
};

// The built-in fonts and the font numbers of the options.
struct wm_font_state {
    wm_font fonts[WM_FONTS];
    int32_t font_zoom;  // 256 = 1.0
    int8_t default_font;
    int8_t font_medium_mono, font_big, font_small;
};

// Preferences and the dialogs they open (wm/prefs.cpp, wm/prefs_audio.cpp,
// wm/theme_dialog.cpp, wm/ui_scale_dialog.cpp, wm/shortcuts.cpp).
struct wm_prefs_state {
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
};

// What the video device keeps: the software screen (framebuffer and
// headless devices), the device table, frame pacing and the GL state.
struct wm_video_state {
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
    uint8_t frame_flag;  // raised by the device once per frame interval
    smutex mutex2;
    uint32_t gl_bound_texture;  // the device skips binds of this texture
    wm_gl_device gl;
};

// One-shot creation parameters: the next widget of the kind copies them at
// its creation and clears them.
struct wm_widget_args {
    int32_t opt_button_flags;
    uint16_t next_button_options;
    wm_scaled_image next_button_images[2];  // normal, pressed
    int32_t next_divider_min, next_divider_max;
    uint8_t next_list_options;  // next list: bit 1 no scrollbar, bit 2 hide extensions
    uint8_t widget_flags;       // bit 0 next divider vertical; bit 1 text field
    uint8_t scrollbar_flags;    // bit 0 vertical, 1 reversed, 2 slider style, 3 (list), 4 name fits the bar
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
};

struct window_manager {
    kestrel_engine* engine;       // the record itself inside the engine
    std::atomic<uint8_t> active;  // queueing calls from other threads read it
    uint8_t state;                // bit 0 paused, bit 1 sound suspended
    int32_t restart_request;
    std::atomic<int32_t> exit_request;  // also set from other threads
    char* name;
    uint32_t flags;
    wm_shortcuts* shortcuts;
    wm_timer timers[WM_TIMERS];
    int32_t timers_num;
    uint32_t timers_id_counter;

    wm_event_queue queue;
    wm_window_state windows;
    wm_screen screen;
    wm_settings settings;
    wm_theme theme;
    wm_metrics metrics;
    wm_draw_state draw;
    wm_font_state font;
    wm_prefs_state prefs;
    wm_video_state video;
    wm_widget_args args;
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
void wm_window_draw_frect(wm_window* win, int x, int y, int xsize, int ysize, wm_color color,
                          window_manager* wm);
int wm_window_at_point(wm_window* win, wm_window** result, window_manager* wm);
int wm_zoom_coord(int value, int to_pixels, window_manager* wm);
// The standard delivery: event hook, then wm_handle_event, then the fallback.
int wm_deliver_event(wm_event* evt, window_manager* wm);

// Queue, input and the loop.
int wm_send_event(wm_window* win, int type, window_manager* wm);
int wm_push_event(wm_window* win, int type, int flags, int x, int y, int key, int scancode, int pressure,
                  window_manager* wm);
// As wm_push_event, for input the window system got age_ms ago: the event
// is stamped that much earlier, as double clicks are told by the stamps.
int wm_push_event_aged(uint32_t age_ms, wm_window* win, int type, int flags, int x, int y, int key,
                       int scancode, int pressure, window_manager* wm);
int wm_push_events(const wm_event* events, int count, window_manager* wm);
void wm_touch_geometry_publish(window_manager* wm);
int wm_touch_collect(int type, int flags, int mods, int x, int y, int pressure, void* touch,
                     window_manager* wm);
int wm_touch_collect_aged(uint32_t age_ms, int type, int flags, int mods, int x, int y, int pressure,
                          void* touch, window_manager* wm);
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
inline wm_ctl_item wm_ctl(wm_window* win) {
    return (wm_ctl_item)(intptr_t)win;
}
inline wm_ctl_item wm_ctl(int64_t v) {
    return v;
}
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
typedef int (*wm_region_overlap_fn)(wm_region* dest, const wm_rect* r1, const wm_rect* r1_end,
                                    const wm_rect* r2, const wm_rect* r2_end, int y1, int y2);
typedef int (*wm_region_non_overlap_fn)(wm_region* dest, const wm_rect* r, const wm_rect* r_end, int y1,
                                        int y2);
int wm_region_op(wm_region* dest, const wm_region* a, const wm_region* b, wm_region_overlap_fn overlap,
                 wm_region_non_overlap_fn non_overlap_a, wm_region_non_overlap_fn non_overlap_b);
void wm_regions_recalc(window_manager* wm);
void wm_regions_clear(wm_window* win);
void wm_regions_calc(wm_window* win, wm_region* covered, int x1, int y1, int x2, int y2, int parent_x,
                     int parent_y, window_manager* wm);

// The application above the window manager, installed by the engine main
// before wm_init (the window manager includes nothing above it): its hook
// sees every delivered event and the per-frame event first and answers 1
// when it took the event. Null, or a null hook: no application.
struct wm_app_hooks {
    int (*event_hook)(wm_event* event, window_manager* wm);
    // Typed text on (1) while an editable text field has the focus, else off.
    void (*text_input)(int on);
};
void wm_set_app_hooks(const wm_app_hooks* hooks);
int wm_app_event_hook(wm_event* event, window_manager* wm);
// Asks typed text on while an editable text field has the focus, off
// otherwise (only when that changed); the loop step calls it.
void wm_text_input_follow_focus(window_manager* wm);

// Timers and data children.
int wm_data_child_handler(wm_event* evt, window_manager* wm);
wm_window* wm_window_replace_child(wm_window* win, const char* name, void* data);
void* wm_window_find_data(wm_window* win, const char* name);
