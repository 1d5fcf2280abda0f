// Input translation: keys by HID usage to engine key codes and events,
// modifiers tracked by key, the mouse as touch 1, the wheel as scroll,
// finger sets, and input held back from an engine that does not run.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "shell/view_input.h"
#include "tests/shell/shell_fakes.h"

namespace {

struct InputTest : ::testing::Test {
    kestrel_bridge* b = &g_kestrel_bridge;
    view_input in{};
    void SetUp() override {
        fake::g.reset();
        b->initialized = 1;
        b->thread_finished = 0;
        b->exit_requested = 0;
        b->input_ready = 1;  // the engine's loop runs
        b->engine.wm.exit_request = 0;
    }
    void TearDown() override {
        b->initialized = 0;
        b->input_ready = 0;
    }
};

TEST(InputKeys, KeyCodeTable) {
    struct {
        uint32_t hid;
        int32_t keycode;
        int key;
    } cases[] = {
        {0x04, 'a', 'a'},
        {0x1E, '1', '1'},
        {0x2D, '-', '-'},
        {0x28, '\r', KEY_ENTER},
        {0x58, 0, KEY_ENTER},
        {0x29, 27, KEY_ESCAPE},
        {0x2A, 8, KEY_BACKSPACE},
        {0x2B, 9, KEY_TAB},
        {0x2C, ' ', KEY_SPACE},
        {0x3A, 0, KEY_F1},
        {0x45, 0, KEY_F12},
        {0x52, 0, KEY_UP},
        {0x51, 0, KEY_DOWN},
        {0x50, 0, KEY_LEFT},
        {0x4F, 0, KEY_RIGHT},
        {0x4A, 0, KEY_HOME},
        {0x4D, 0, KEY_END},
        {0x4B, 0, KEY_PAGEUP},
        {0x4E, 0, KEY_PAGEDOWN},
        {0x49, 0, KEY_INSERT},
        {0x4C, 127, KEY_DELETE},
        {0x39, 0, KEY_CAPS},
        {0xE1, 0, KEY_SHIFT},
        {0xE5, 0, KEY_SHIFT},
        {0xE0, 0, KEY_CTRL},
        {0xE4, 0, KEY_CTRL},
        {0xE2, 0, KEY_ALT},
        {0xE6, 0, KEY_ALT},
        {0xE3, 0, KEY_CMD},
        {0xE7, 0, KEY_CMD},
        {0x59, 0, '1'},
        {0x62, 0, '0'},
        {0x63, 0, '.'},
        {0x67, 0, '='},
        // Letter keys whose layout gives a letter outside ASCII (Russian,
        // Greek) give the letter of their physical key, a to z.
        {0x04, 0x444, 'a'},
        {0x1A, 0x446, 'w'},
        {0x16, 0x44B, 's'},
        {0x07, 0x432, 'd'},
        {0x06, 0x441, 'c'},
        {0x19, 0x43C, 'v'},
        {0x1D, 0x3B6, 'z'},
        // Other layout characters outside ASCII and keys without a character.
        {0x33, 0xF6, KEY_UNKNOWN + 0x33},
        {0x33, 0x436, KEY_UNKNOWN + 0x33},
        {0x2F, 0x445, KEY_UNKNOWN + 0x2F},
        {0x66, 0, KEY_UNKNOWN + 0x66},
        {0x1D, 'y', 'y'},
    };
    for (auto& c : cases) EXPECT_EQ(view_key_code(c.hid, c.keycode), c.key) << std::hex << c.hid;
}

TEST_F(InputTest, KeysCarryModifiersHeldByKey) {
    const int AR = EVT_FLAG_AUTOREPEAT;
    // down, repeat, hid, keycode -> type, flags, key
    struct step {
        int down, repeat;
        uint32_t hid;
        int32_t keycode;
        int sent, type, flags, key;
    } steps[] = {
        {1, 0, 0x04, 'a', 1, WM_EVT_BUTTONDOWN, AR, 'a'},
        {1, 1, 0x04, 'a', 0, 0, 0, 0},  // the window system's repeat is dropped
        {0, 0, 0x04, 'a', 1, WM_EVT_BUTTONUP, AR, 'a'},
        {1, 0, 0xE1, 0, 1, WM_EVT_BUTTONDOWN, AR, KEY_SHIFT},  // not its own bit
        {1, 0, 0x04, 'a', 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_SHIFT, 'a'},
        {1, 0, 0xE0, 0, 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_SHIFT, KEY_CTRL},
        {1, 0, 0x50, 0, 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_SHIFT | EVT_FLAG_CTRL, KEY_LEFT},
        {1, 0, 0xE5, 0, 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_CTRL, KEY_SHIFT},  // right Shift too
        {0, 0, 0xE1, 0, 1, WM_EVT_BUTTONUP, AR | EVT_FLAG_CTRL, KEY_SHIFT},
        // Right Shift still held.
        {1, 0, 0x04, 'a', 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_SHIFT | EVT_FLAG_CTRL, 'a'},
        // The release comes with no modifier bits from the window system;
        // it is still Shift and releases it.
        {0, 0, 0xE5, 0, 1, WM_EVT_BUTTONUP, AR | EVT_FLAG_CTRL, KEY_SHIFT},
        {0, 0, 0xE0, 0, 1, WM_EVT_BUTTONUP, AR, KEY_CTRL},
        {1, 0, 0xE3, 0, 1, WM_EVT_BUTTONDOWN, AR, KEY_CMD},
        {1, 0, 0x3A, 0, 1, WM_EVT_BUTTONDOWN, AR | EVT_FLAG_CMD, KEY_F1},
        {0, 0, 0xE3, 0, 1, WM_EVT_BUTTONUP, AR, KEY_CMD},
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const step& s = steps[i];
        EXPECT_EQ(view_input_key(&in, b, s.down, s.repeat, s.hid, s.keycode), s.sent) << "step " << i;
        std::vector<fake::call> calls = fake::g.take();
        if (!s.sent) {
            EXPECT_TRUE(calls.empty()) << "step " << i;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << "step " << i;
        EXPECT_EQ(calls[0].kind, "push");
        EXPECT_EQ(calls[0].type, s.type) << "step " << i;
        EXPECT_EQ(calls[0].flags, s.flags) << "step " << i;
        EXPECT_EQ(calls[0].key, s.key) << "step " << i;
        EXPECT_EQ(calls[0].scancode, (int)s.hid) << "step " << i;
    }
    EXPECT_EQ(in.key_mods, 0u);
}

// Typed text: one WM_EVT_TEXT per character with the held modifiers,
// control characters left to their keys; a key while typed text is on
// says its character follows as text.
TEST_F(InputTest, TypedTextIsOneEventPerCharacter) {
    EXPECT_EQ(view_input_key(&in, b, 1, 0, 0xE1, 0), 1);  // Shift held
    EXPECT_EQ(view_input_key(&in, b, 1, 0, 0x0A, 'g', 1), 1);
    EXPECT_EQ(view_input_text(&in, b, "П\tЖ"), 1);
    EXPECT_EQ(view_input_text(&in, b, ""), 0);
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].type, WM_EVT_BUTTONDOWN);
    EXPECT_EQ(calls[1].flags, EVT_FLAG_AUTOREPEAT | EVT_FLAG_SHIFT | EVT_FLAG_TEXT_FOLLOWS);
    EXPECT_EQ(calls[1].key, 'g');
    for (int i : {2, 3}) {
        EXPECT_EQ(calls[i].type, WM_EVT_TEXT);
        EXPECT_EQ(calls[i].flags, EVT_FLAG_SHIFT);
    }
    EXPECT_EQ(calls[2].key, 0x41F);
    EXPECT_EQ(calls[3].key, 0x416);
}

// Ctrl + a letter under a Russian or Greek layout: the window system types
// the layout's letter beside the key (it turns only Latin letters into
// control characters). Under Ctrl without Alt the key is a shortcut: it
// says no text follows, and the text is dropped. Ctrl with Alt types where
// the window system typed for the press (AltGr as some keyboards and
// remote desktops send it, a Cyrillic letter) and is Ctrl + the key where
// it typed nothing (US); Alt alone (AltGr) types. Text that comes under
// Ctrl after a press that did not announce it is dropped: the key acted.
TEST_F(InputTest, TextUnderCtrlIsDroppedButAltGrTypes) {
    const int TF = EVT_FLAG_TEXT_FOLLOWS, CA = EVT_FLAG_CTRL | EVT_FLAG_ALT;
    const int ON = VIEW_TEXT_ON, TYPED = VIEW_TEXT_ON | VIEW_TEXT_TYPED;
    struct chord {
        const char* what;
        std::vector<uint32_t> mods;  // HID usages held, in order
        uint32_t hid;
        int32_t keycode;
        int text_state;    // what the window system said of its typed text
        const char* text;  // the text that reaches the view after the press
        int flags;         // of the letter's key event, auto-repeat aside
        bool typed;
    } chords[] = {
        {"ru: x", {}, 0x1B, 0x447, TYPED, "ч", TF, true},
        {"ru: left Ctrl+x", {0xE0}, 0x1B, 0x447, TYPED, "ч", EVT_FLAG_CTRL, false},
        {"ru: right Ctrl+v", {0xE4}, 0x19, 0x43C, TYPED, "м", EVT_FLAG_CTRL, false},
        {"gr: Ctrl+Shift+c", {0xE0, 0xE1}, 0x06, 0x3C8, TYPED, "Ψ", EVT_FLAG_CTRL | EVT_FLAG_SHIFT, false},
        {"pl: AltGr+a", {0xE6}, 0x04, 'a', TYPED, "ą", EVT_FLAG_ALT | TF, true},
        {"pl: AltGr as Ctrl+Alt, a", {0xE0, 0xE6}, 0x04, 'a', TYPED, "ą", CA | TF, true},
        {"ru: Ctrl+left Alt+x", {0xE0, 0xE2}, 0x1B, 0x447, TYPED, "ч", CA | TF, true},
        {"us: Ctrl+Alt+c", {0xE0, 0xE2}, 0x06, 'c', ON, "", CA, false},
        {"us: right Ctrl+right Alt+x", {0xE4, 0xE6}, 0x1B, 'x', ON, "", CA, false},
        {"us: Ctrl+Alt+x, text late", {0xE0, 0xE2}, 0x1B, 'x', ON, "x", CA, false},
    };
    for (const chord& c : chords) {
        SCOPED_TRACE(c.what);
        for (uint32_t m : c.mods) view_input_key(&in, b, 1, 0, m, 0, ON);
        fake::g.take();
        EXPECT_EQ(view_input_key(&in, b, 1, 0, c.hid, c.keycode, c.text_state), 1);
        EXPECT_EQ(view_input_text(&in, b, c.text), c.typed ? 1 : 0);
        for (auto m = c.mods.rbegin(); m != c.mods.rend(); ++m) view_input_key(&in, b, 0, 0, *m, 0, ON);
        std::vector<fake::call> calls = fake::g.take();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].type, WM_EVT_BUTTONDOWN);
        EXPECT_EQ(calls[0].key, view_key_code(c.hid, c.keycode));
        EXPECT_EQ(calls[0].flags, c.flags | EVT_FLAG_AUTOREPEAT);
        bool text_sent = calls.size() > 1 && calls[1].type == WM_EVT_TEXT;
        EXPECT_EQ(text_sent, c.typed);
        // Once Ctrl is let go, the layout's letters type again.
        EXPECT_EQ(view_input_text(&in, b, "ж"), 1);
        fake::g.take();
    }
    EXPECT_EQ(in.key_mods, 0u);
}

TEST_F(InputTest, MouseIsTouchOneAndTheWheelScrolls) {
    void* mouse = VIEW_MOUSE_TOUCH;
    view_input_key(&in, b, 1, 0, 0xE1, 0);  // Shift held
    fake::g.take();
    EXPECT_EQ(view_input_mouse_move(&in, b, 5, 6), 0);          // no button: no touch
    EXPECT_EQ(view_input_mouse_button(&in, b, 1, 2, 5, 6), 0);  // middle button
    EXPECT_EQ(view_input_mouse_button(&in, b, 1, 1, 10, 20), 1);
    EXPECT_EQ(view_input_mouse_button(&in, b, 1, 1, 10, 20), 0);  // already down
    EXPECT_EQ(view_input_mouse_move(&in, b, 30, 40), 1);
    EXPECT_EQ(view_input_mouse_button(&in, b, 0, 1, 31, 41), 1);
    EXPECT_EQ(view_input_mouse_move(&in, b, 50, 60), 0);
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(calls.size(), 6u);
    int types[] = {0, 1, 2};
    int xs[] = {10, 30, 31}, ys[] = {20, 40, 41};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(calls[2 * i].kind, "touch");
        EXPECT_EQ(calls[2 * i].type, types[i]);
        EXPECT_EQ(calls[2 * i].x, xs[i]);
        EXPECT_EQ(calls[2 * i].y, ys[i]);
        EXPECT_EQ(calls[2 * i].touch, mouse);
        EXPECT_EQ(calls[2 * i].flags, EVT_FLAG_SHIFT);
        EXPECT_EQ(calls[2 * i].scancode, 3);  // collect flags: clamp and rotate
        EXPECT_EQ(calls[2 * i + 1].kind, "flush");
    }
    // Wheel at the last pointer position, a scroll for each notch: an
    // event of two notches scrolled one row.
    EXPECT_EQ(view_input_wheel(&in, b, 1), 1);
    EXPECT_EQ(view_input_wheel(&in, b, -2), 1);
    EXPECT_EQ(view_input_wheel(&in, b, 0), 0);
    calls = fake::g.take();
    ASSERT_EQ(calls.size(), 3u);
    int keys[] = {KEY_MOUSE_SCROLLUP, KEY_MOUSE_SCROLLDOWN, KEY_MOUSE_SCROLLDOWN};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].type, WM_EVT_MOUSEBUTTONDOWN);
        EXPECT_EQ(calls[i].key, keys[i]);
        EXPECT_EQ(calls[i].x, 50);
        EXPECT_EQ(calls[i].y, 60);
    }
    // A runaway count is cut, not looped over.
    EXPECT_EQ(view_input_wheel(&in, b, INT_MIN + 1), 1);
    EXPECT_EQ(fake::g.take().size(), 32u);
}

// The right button is the secondary button: a press and a release with
// KEY_MOUSE_RIGHT where it happened, beside a running left-button touch.
TEST_F(InputTest, RightButtonIsTheSecondaryButton) {
    view_input_key(&in, b, 1, 0, 0xE0, 0);  // Ctrl held
    fake::g.take();
    EXPECT_EQ(view_input_mouse_button(&in, b, 1, 3, 7, 8), 1);
    EXPECT_EQ(view_input_mouse_button(&in, b, 1, 3, 7, 8), 0);  // already down
    EXPECT_EQ(view_input_mouse_move(&in, b, 9, 10), 0);         // no touch runs
    EXPECT_EQ(view_input_mouse_button(&in, b, 0, 3, 11, 12), 1);
    EXPECT_EQ(view_input_mouse_button(&in, b, 0, 3, 11, 12), 0);  // already up
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(calls.size(), 2u);
    int types[] = {WM_EVT_MOUSEBUTTONDOWN, WM_EVT_MOUSEBUTTONUP};
    int xs[] = {7, 11}, ys[] = {8, 12};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(calls[i].kind, "push");
        EXPECT_EQ(calls[i].type, types[i]);
        EXPECT_EQ(calls[i].key, KEY_MOUSE_RIGHT);
        EXPECT_EQ(calls[i].x, xs[i]);
        EXPECT_EQ(calls[i].y, ys[i]);
        EXPECT_EQ(calls[i].flags, EVT_FLAG_CTRL);
    }
    EXPECT_EQ(in.mouse_down, 0);
}

// How long ago the window system got an event goes with it to the window
// manager, which stamps the event that much earlier.
TEST_F(InputTest, EventsKeepTheirAge) {
    view_input_key(&in, b, 1, 0, 0x04, 'a', 0, 40);
    view_input_mouse_button(&in, b, 1, 1, 5, 5, 300);
    view_input_mouse_move(&in, b, 6, 6, 290);
    view_input_mouse_button(&in, b, 0, 1, 6, 6, 280);
    view_input_mouse_button(&in, b, 1, 3, 6, 6, 270);
    view_input_wheel(&in, b, 1, 260);
    view_input_text(&in, b, "a");
    std::vector<uint32_t> ages;
    for (const fake::call& c : fake::g.take())
        if (c.kind != "flush") ages.push_back(c.age_ms);
    EXPECT_EQ(ages, (std::vector<uint32_t>{40, 300, 290, 280, 270, 260, 0}));
}

TEST_F(InputTest, FingerSetsFlagAllButTheLastMove) {
    view_input_touch(&in, b, 0, 0, 1, 1, 1);
    view_input_touch(&in, b, 0, 1, 2, 2, 0);
    std::vector<fake::call> calls = fake::g.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, "flush");
    // Finger identities are neither null nor the mouse's, and differ.
    EXPECT_NE(calls[0].touch, calls[1].touch);
    EXPECT_NE(calls[0].touch, VIEW_MOUSE_TOUCH);
    EXPECT_NE(calls[0].touch, nullptr);

    view_input_touch(&in, b, 1, 0, 3, 3, 1);
    view_input_touch(&in, b, 1, 1, 4, 4, 0);
    calls = fake::g.take();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].flags & VIEW_TOUCH_MORE, VIEW_TOUCH_MORE);
    EXPECT_EQ(calls[1].flags & VIEW_TOUCH_MORE, 0);
    EXPECT_EQ(calls[2].kind, "flush");
    // A set of one moving touch carries no flag; an end is like a cancel.
    view_input_touch(&in, b, 1, 0, 5, 5, 0);
    view_input_touch(&in, b, 2, 0, 5, 5, 0);
    calls = fake::g.take();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].flags & VIEW_TOUCH_MORE, 0);
    EXPECT_EQ(calls[2].type, 2);
}

TEST_F(InputTest, NothingReachesAnEngineThatDoesNotRun) {
    // Not started; ended; asked to end; loop not (yet) running; the
    // window manager's own exit request (its loop ends at once).
    struct {
        int initialized, finished, exit, ready, wm_exit;
    } states[] = {{0, 0, 0, 1, 0}, {1, 1, 0, 1, 0}, {1, 0, 1, 1, 0}, {1, 0, 0, 0, 0}, {1, 0, 0, 1, 1}};
    for (auto& s : states) {
        b->initialized = s.initialized;
        b->thread_finished = s.finished;
        b->exit_requested = s.exit;
        b->input_ready = s.ready;
        b->engine.wm.exit_request = s.wm_exit;
        EXPECT_EQ(view_input_key(&in, b, 1, 0, 0x04, 'a'), 0);
        EXPECT_EQ(view_input_mouse_button(&in, b, 1, 1, 1, 1), 0);
        view_input_mouse_button(&in, b, 0, 1, 1, 1);
        EXPECT_EQ(view_input_touch(&in, b, 0, 0, 1, 1, 0), 0);
        EXPECT_TRUE(fake::g.take().empty());
    }
    // Modifier state still follows the keys.
    view_input_key(&in, b, 1, 0, 0xE1, 0);
    EXPECT_EQ(in.key_mods, (uint32_t)EVT_FLAG_SHIFT);
}

}  // namespace
