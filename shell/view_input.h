// Input of the view: keys by USB HID usage (the window system's scancode),
// the mouse as touch 1, the wheel as scroll, fingers as touches; all turned
// into window-manager events on the UI thread.
#pragma once
#include <cstdint>

struct kestrel_bridge;

struct view_input {
    uint32_t key_mods;         // EVT_FLAG_SHIFT | CTRL | ALT | CMD held, by key
    uint8_t mods_held;         // one bit per modifier key, HID usage 0xE0 + bit
    uint8_t mouse_down;        // the left button is down: touch 1 runs
    uint8_t right_down;        // the right button is down
    int32_t mouse_x, mouse_y;  // last pointer position in pixels
    uint8_t text_announced;    // the last key press said its text follows
};

// What the window system said of its typed text at a key (view_input_key).
#define VIEW_TEXT_ON 1     // typed text is on
#define VIEW_TEXT_TYPED 2  // it typed text for this press, which comes next

// Touch identity of the mouse; fingers get their own, never this one.
#define VIEW_MOUSE_TOUCH ((void*)(uintptr_t)1)
// In a set of moving touches every one but the last carries this flag.
#define VIEW_TOUCH_MORE 0x40

// Engine key code of a key: hid is the USB HID usage, keycode the
// character the key gives without modifiers (0 when none). Modifier keys
// give KEY_SHIFT, KEY_CTRL, KEY_ALT or KEY_CMD; a letter key whose
// character is not ASCII the letter of its physical key ('a' to 'z');
// anything unknown KEY_UNKNOWN + hid.
int view_key_code(uint32_t hid, int32_t keycode);
// The modifier bit a key holds (EVT_FLAG_*), 0 for other keys.
uint32_t view_key_modifier(uint32_t hid);

// Each returns 1 when an event went to the engine, 0 when it was dropped
// (no running engine, an auto-repeat, a button other than the left or the
// right one). The right button is the secondary button (KEY_MOUSE_RIGHT):
// a press and a release at the pointer, never a touch.
// text: VIEW_TEXT_* bits. With typed text on a printable key's character
// comes through view_input_text (the key event carries
// EVT_FLAG_TEXT_FOLLOWS and types nothing itself), except under Ctrl: Ctrl
// without Alt is a shortcut, its key acts and its text is dropped; Ctrl
// with Alt types only where the window system typed for the press (AltGr),
// else it is a shortcut as Ctrl alone is.
// age_ms: how long ago the window system got the event; the window
// manager's event is stamped that much earlier than now, so that two
// presses taken late are as far apart as the user made them.
int view_input_key(view_input* in, kestrel_bridge* b, int down, int repeat, uint32_t hid, int32_t keycode,
                   int text = 0, uint32_t age_ms = 0);
// Typed text (UTF-8): one WM_EVT_TEXT per character, for the focused field;
// none while Ctrl is held, unless the key press said its text follows (0).
int view_input_text(view_input* in, kestrel_bridge* b, const char* utf8);
int view_input_mouse_button(view_input* in, kestrel_bridge* b, int down, int button, int x, int y,
                            uint32_t age_ms = 0);
int view_input_mouse_move(view_input* in, kestrel_bridge* b, int x, int y, uint32_t age_ms = 0);
int view_input_wheel(view_input* in, kestrel_bridge* b, int dy, uint32_t age_ms = 0);
// type 0 began, 1 moved, 2 ended or cancelled; more: further touches of the
// same set follow (the flush waits for the last one).
int view_input_touch(view_input* in, kestrel_bridge* b, int type, int64_t finger, int x, int y, int more);
