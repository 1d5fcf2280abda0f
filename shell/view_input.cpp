// Keys, mouse, wheel and fingers to window-manager events. The window
// manager repeats keys itself, so repeats from the window system are
// dropped; modifiers are tracked by key, because a release reports no
// modifier bits any more.
#include "shell/view_input.h"

#include "base/sutf.h"
#include "shell/bridge.h"
#include "wm/wm.h"

// Modifier keys: HID usages 0xE0 to 0xE7 (left Ctrl, Shift, Alt, GUI, then
// the right ones).
static const uint32_t g_mod_bits[4] = {EVT_FLAG_CTRL, EVT_FLAG_SHIFT, EVT_FLAG_ALT, EVT_FLAG_CMD};
static const int g_mod_keys[4] = {KEY_CTRL, KEY_SHIFT, KEY_ALT, KEY_CMD};

uint32_t view_key_modifier(uint32_t hid) {
    if (hid < 0xE0 || hid > 0xE7) return 0;
    return g_mod_bits[(hid - 0xE0) & 3];
}

struct hid_key {
    uint16_t hid;
    uint16_t key;
};

static const hid_key g_keys[] = {
    {0x28, KEY_ENTER}, {0x29, KEY_ESCAPE},   {0x2A, KEY_BACKSPACE}, {0x2B, KEY_TAB},    {0x2C, KEY_SPACE},
    {0x39, KEY_CAPS},  {0x49, KEY_INSERT},   {0x4A, KEY_HOME},      {0x4B, KEY_PAGEUP}, {0x4C, KEY_DELETE},
    {0x4D, KEY_END},   {0x4E, KEY_PAGEDOWN}, {0x4F, KEY_RIGHT},     {0x50, KEY_LEFT},   {0x51, KEY_DOWN},
    {0x52, KEY_UP},    {0x54, '/'},          {0x55, '*'},           {0x56, '-'},        {0x57, '+'},
    {0x58, KEY_ENTER}, {0x59, '1'},          {0x5A, '2'},           {0x5B, '3'},        {0x5C, '4'},
    {0x5D, '5'},       {0x5E, '6'},          {0x5F, '7'},           {0x60, '8'},        {0x61, '9'},
    {0x62, '0'},       {0x63, '.'},          {0x67, '='},
};

int view_key_code(uint32_t hid, int32_t keycode) {
    if (hid >= 0xE0 && hid <= 0xE7) return g_mod_keys[(hid - 0xE0) & 3];
    if (hid >= 0x3A && hid <= 0x45) return KEY_F1 + (int)(hid - 0x3A);
    for (const hid_key& k : g_keys)
        if (k.hid == hid) return k.key;
    if (keycode >= 32 && keycode <= 126) return keycode;
    // A letter key of a layout whose letters are not ASCII (Cyrillic,
    // Greek): the letter of the physical key, so that shortcuts and a
    // program's keys work in every layout. What it types comes as text.
    if (hid >= 0x04 && hid <= 0x1D) return 'a' + (int)(hid - 0x04);
    return KEY_UNKNOWN + (int)hid;
}

// Whether a key's text follows it, so that the key itself neither types nor
// acts. A chord with Ctrl is a shortcut, whose key acts alone: the window
// system still types for Ctrl + a key where its layout has no Latin letter
// on it (Cyrillic, Greek: only Latin letters become control characters),
// and that text is never typed. Ctrl with Alt is AltGr as some layouts and
// remote desktops send it where the window system types for it; where it
// types nothing (a US layout) it is Ctrl + the key.
static bool text_follows(const view_input* in, int text) {
    if (!(text & VIEW_TEXT_ON)) return false;
    if (!(in->key_mods & EVT_FLAG_CTRL)) return true;
    return (in->key_mods & EVT_FLAG_ALT) && (text & VIEW_TEXT_TYPED);
}

static void update_mods(view_input* in) {
    uint32_t m = 0;
    for (int i = 0; i < 8; i++)
        if (in->mods_held & (1u << i)) m |= g_mod_bits[i & 3];
    in->key_mods = m;
}

// Input reaches only an engine whose event loop runs: not before the start,
// not once it ends or is asked to. The window manager stays up until
// done() (kestrel_input_begin holds the input mutex).
static window_manager* target(kestrel_bridge* b) {
    return kestrel_input_begin(b);
}

static int done(window_manager* wm) {
    if (wm) kestrel_input_end();
    return wm ? 1 : 0;
}

int view_input_key(view_input* in, kestrel_bridge* b, int down, int repeat, uint32_t hid, int32_t keycode,
                   int text, uint32_t age_ms) {
    if (!in || repeat != 0) return 0;
    int key = view_key_code(hid, keycode);
    uint32_t mods;
    if (hid >= 0xE0 && hid <= 0xE7) {
        uint8_t bit = (uint8_t)(1u << (hid - 0xE0));
        if (down)
            in->mods_held |= bit;
        else
            in->mods_held &= (uint8_t)~bit;
        update_mods(in);
        // A modifier key carries the other modifiers, not its own.
        mods = in->key_mods & ~view_key_modifier(hid);
    } else {
        mods = in->key_mods;
    }
    if (text_follows(in, text)) mods |= EVT_FLAG_TEXT_FOLLOWS;
    if (down) in->text_announced = (mods & EVT_FLAG_TEXT_FOLLOWS) != 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    wm_push_event_aged(age_ms, nullptr, down ? WM_EVT_BUTTONDOWN : WM_EVT_BUTTONUP,
                       (int)(mods | EVT_FLAG_AUTOREPEAT), 0, 0, key, (int)hid, 1024, wm);
    return done(wm);
}

int view_input_text(view_input* in, kestrel_bridge* b, const char* utf8) {
    // Under Ctrl the press that did not announce text has acted (late text
    // from an input method included).
    if (!in || !utf8 || !utf8[0] || ((in->key_mods & EVT_FLAG_CTRL) && !in->text_announced)) return 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    for (const char* p = utf8; *p;) {
        int32_t c = 0;
        int used = sutf8_decode_char(p, &c);
        if (used <= 0) break;
        p += used;
        // Control characters come as keys (Enter, Tab, Backspace).
        if (c < 32 || c == 127) continue;
        wm_push_event(nullptr, WM_EVT_TEXT, (int)in->key_mods, 0, 0, (int)c, 0, 1024, wm);
    }
    return done(wm);
}

// The position of a pointer event that bypasses the touch collector, in
// window-manager units.
static void wm_point(window_manager* wm, int* x, int* y) {
    if (wm->screen.screen_zoom >= 2) {
        *x /= wm->screen.screen_zoom;
        *y /= wm->screen.screen_zoom;
    }
}

int view_input_mouse_button(view_input* in, kestrel_bridge* b, int down, int button, int x, int y,
                            uint32_t age_ms) {
    if (!in) return 0;
    if (button == 3) {
        // The secondary button: lists, scrollbars and the file list's Edit
        // menu answer it.
        in->mouse_x = x;
        in->mouse_y = y;
        if ((down != 0) == (in->right_down != 0)) return 0;
        in->right_down = down ? 1 : 0;
        window_manager* wm = target(b);
        if (!wm) return 0;
        wm_point(wm, &x, &y);
        wm_push_event_aged(age_ms, nullptr, down ? WM_EVT_MOUSEBUTTONDOWN : WM_EVT_MOUSEBUTTONUP,
                           (int)in->key_mods, x, y, KEY_MOUSE_RIGHT, 0, 1024, wm);
        return done(wm);
    }
    if (button != 1) return 0;
    in->mouse_x = x;
    in->mouse_y = y;
    if ((down != 0) == (in->mouse_down != 0)) return 0;
    in->mouse_down = down ? 1 : 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    wm_touch_collect_aged(age_ms, down ? 0 : 2, 3, (int)in->key_mods, x, y, 1024, VIEW_MOUSE_TOUCH, wm);
    wm_touch_flush(wm);
    return done(wm);
}

int view_input_mouse_move(view_input* in, kestrel_bridge* b, int x, int y, uint32_t age_ms) {
    if (!in) return 0;
    in->mouse_x = x;
    in->mouse_y = y;
    if (!in->mouse_down) return 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    wm_touch_collect_aged(age_ms, 1, 3, (int)in->key_mods, x, y, 1024, VIEW_MOUSE_TOUCH, wm);
    wm_touch_flush(wm);
    return done(wm);
}

int view_input_wheel(view_input* in, kestrel_bridge* b, int dy, uint32_t age_ms) {
    if (!in || dy == 0) return 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    int key = dy > 0 ? KEY_MOUSE_SCROLLUP : KEY_MOUSE_SCROLLDOWN;
    // The window manager routes a scroll to the window under its point,
    // which is a position in window-manager units.
    int x = in->mouse_x, y = in->mouse_y;
    wm_point(wm, &x, &y);
    // One event may carry several notches (a fast turn the driver summed):
    // each one scrolls, as it would have alone. A runaway count is cut.
    int notches = dy > 0 ? dy : -dy;
    if (notches > 32) notches = 32;
    for (int i = 0; i < notches; i++)
        if (wm_push_event_aged(age_ms, nullptr, WM_EVT_MOUSEBUTTONDOWN, (int)in->key_mods, x, y, key, 0, 1024,
                               wm) != 0)
            break;
    return done(wm);
}

int view_input_touch(view_input* in, kestrel_bridge* b, int type, int64_t finger, int x, int y, int more) {
    if (!in || type < 0 || type > 2) return 0;
    window_manager* wm = target(b);
    if (!wm) return 0;
    // Identities 0 and 1 are taken (none, the mouse).
    void* id = (void*)(uintptr_t)((uint64_t)finger + 2);
    int mods = (int)in->key_mods;
    if (type == 1 && more) mods |= VIEW_TOUCH_MORE;
    wm_touch_collect_aged(0, type, 3, mods, x, y, 1024, id, wm);
    if (!more) wm_touch_flush(wm);
    return done(wm);
}
