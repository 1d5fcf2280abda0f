// Widgets: decorated windows, buttons, labels, dividers, resizers, the row
// layout, popup menus, scrollbars, text fields, the on-screen keyboard and
// lists. Each keeps its state in its window's data record.
#pragma once
#include "wm/core.h"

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
wm_window* wm_decorated_window_new_ext(const char* name, int xsize, int ysize, wm_color color,
                                       wm_window* parent, wm_window* owner, wm_handler handler,
                                       uint32_t flags, window_manager* wm);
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
    // A text wider than the button is drawn smaller down to the least
    // legible size, then on two lines, then shortened with an ellipsis (the
    // ready-made dialogs at large scales, small windows, long translations).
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
struct wm_caption;
// How the button's text is drawn (its scale, lines, ellipsis); -1 for an
// image button or one of two lines.
int button_caption(wm_window* win, wm_caption* c);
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
    uint8_t
        state;  // 0 zero as empty, 1 read-only, 3 measure, 4 cursor into view, 5 editing, 6 clear may show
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
