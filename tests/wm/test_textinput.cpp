// Text fields: UTF-8 in and out, typing and deleting at the cursor, cursor
// keys, shifted keys and shortcuts, Enter / Escape / Tab with the action
// reasons, number kinds with their range and step buttons, the clipboard
// through the services hooks, pointer placement and a golden frame.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/sservices.h"
#include "base/stime_text.h"
#include "base/sutf.h"
#include "tests/wm/widget_test_util.h"

namespace {

struct calls {
    int action = 0;
    std::vector<int> reasons;
};
calls g;

int on_action(void*, wm_window* w, window_manager*) {
    g.action++;
    g.reasons.push_back(text_get_action_reason(w));
    return 0;
}

// Clipboard hooks: copy keeps the file's text, paste hands out a real file.
std::string g_clip;
std::string g_paste_path;
int clip_copy(void*, const char* path) {
    g_clip.clear();
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return -1;
    char buf[256];
    size_t n;
    while ((n = sfs_read(buf, 1, sizeof(buf), f)) > 0) g_clip.append(buf, n);
    sfs_close(f);
    return 0;
}
char* clip_paste(void*, int) {
    if (g_paste_path.empty()) return nullptr;
    return strdup(g_paste_path.c_str());
}

class Text : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        g = calls();
        g_clip.clear();
        g_paste_path.clear();
        kestrel_platform_services s = {};
        s.copy = clip_copy;
        s.paste = clip_paste;
        kestrel_set_platform_services(&s);
        screen(160, 64);
    }
    void TearDown() override {
        kestrel_set_platform_services(nullptr);
        Widgets::TearDown();
    }
    wm_window* field(int kind = 0, int x = 4, int y = 4, int w = 100, int h = 16, int min = 0, int max = 0) {
        wm->args.next_text_kind = kind;
        wm->args.next_text_min = min;
        wm->args.next_text_max = max;
        wm_window* f = wm_window_new("field", x, y, w, h, wm->theme.text_background, root, text_handler, wm);
        wm_window_set_action(f, on_action, nullptr, wm);
        recalc();
        return f;
    }
    text_data* data(wm_window* f) { return (text_data*)f->data; }
    void focus(wm_window* f) {
        wm_set_focus(f, wm);
        ASSERT_TRUE(data(f)->state & 0x20);
    }
    int key(wm_window* f, int k, int flags = 0) {
        wm_event e = {};
        e.type = WM_EVT_BUTTONDOWN;
        e.window = f;
        e.key = (uint32_t)k;
        e.flags = (uint16_t)flags;
        return text_handler(&e, wm);
    }
    std::string text(wm_window* f) {
        const char* s = text_get_text(f);
        return s ? s : "(null)";
    }
};

TEST_F(Text, Utf8RoundTripAndInsert) {
    wm_window* f = field();
    EXPECT_EQ(text(f), "");
    struct row {
        const char* start;
        const char* insert;
        int pos;
        const char* want;
        int cursor;
    };
    const row rows[] = {
        {"abc", "X", 0, "Xabc", 1},       {"abc", "X", 3, "abcX", 4}, {"привет", "ё", 3, "приёвет", 4},
        {"a€b", "日本", 2, "a€日本b", 4}, {"abc", "X", 4, "abc", 0},  // beyond the end: nothing
        {"abc", "X", -1, "abc", 0},                                   // negative: nothing
        {"abc", "", 1, "abc", 0},                                     // no characters: nothing
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.start) + " + " + r.insert);
        text_set_text(f, r.start);
        text_set_cursor(f, 0);
        text_insert(f, r.insert, r.pos);
        EXPECT_EQ(text(f), r.want);
        EXPECT_EQ(text_get_cursor(f), r.cursor);
    }
    EXPECT_EQ(g.action, 0);  // setters never call the owner

    // A long text grows the block past its 31 characters.
    std::string long_text(300, 'z');
    long_text += "ж";
    text_set_text(f, long_text.c_str());
    EXPECT_EQ(text(f), long_text);
    text_set_cursor(f, 1000);
    EXPECT_EQ(text_get_cursor(f), 1000);  // set_cursor does not check
    text_set_text(f, "ab");
    EXPECT_EQ(text_get_cursor(f), 2);  // a cursor past the new text moves to its end
}

TEST_F(Text, NullAndForeignWindows) {
    wm_window* other = wm_window_new("other", 0, 0, 10, 10, 0, root, wm_null_handler, wm);
    for (wm_window* w : {(wm_window*)nullptr, other}) {
        text_set_text(w, "x");
        text_insert(w, "x", 0);
        text_set_cursor(w, 3);
        text_clipboard_copy(w);
        text_clipboard_paste(w);
        text_clipboard_cut(w);
        EXPECT_EQ(text_get_text(w), nullptr);
        EXPECT_EQ(text_get_cursor(w), 0);
        EXPECT_EQ(text_get_int(w), 0);
        EXPECT_EQ(text_get_flags(w), 0u);
        EXPECT_EQ(text_get_action_reason(w), 0);
    }
}

TEST_F(Text, EditingKeys) {
    struct row {
        const char* what;
        const char* start;
        int cursor;
        int key, flags;
        const char* want;
        int want_cursor;
        int answer;
        int calls;  // with "call on change"
    };
    const row rows[] = {
        {"type in the middle", "ac", 1, 'b', 0, "abc", 2, 1, 1},
        {"shift gives capitals", "", 0, 'q', EVT_FLAG_SHIFT, "Q", 1, 1, 1},
        {"shift 2 gives @", "", 0, '2', EVT_FLAG_SHIFT, "@", 1, 1, 1},
        {"shift backslash", "", 0, '\\', EVT_FLAG_SHIFT, "|", 1, 1, 1},
        {"shift apostrophe", "", 0, '\'', EVT_FLAG_SHIFT, "\"", 1, 1, 1},
        {"shift backtick", "", 0, '`', EVT_FLAG_SHIFT, "~", 1, 1, 1},
        {"ctrl x types x", "", 0, 'x', EVT_FLAG_CTRL, "x", 1, 1, 1},
        {"backspace after a wide char", "aжb", 2, KEY_BACKSPACE, 0, "ab", 1, 1, 1},
        {"backspace at 0 still calls", "ab", 0, KEY_BACKSPACE, 0, "ab", 0, 1, 1},
        {"delete at the cursor", "aжb", 1, KEY_DELETE, 0, "ab", 1, 1, 1},
        {"delete at the end", "ab", 2, KEY_DELETE, 0, "ab", 2, 1, 1},
        {"left", "ab", 1, KEY_LEFT, 0, "ab", 0, 1, 0},
        {"left at 0", "ab", 0, KEY_LEFT, 0, "ab", 0, 1, 0},
        {"right at the end", "ab", 2, KEY_RIGHT, 0, "ab", 2, 1, 0},
        {"right", "ab", 0, KEY_RIGHT, 0, "ab", 1, 1, 0},
        {"home", "abc", 2, KEY_HOME, 0, "abc", 0, 1, 0},
        {"end", "abc", 0, KEY_END, 0, "abc", 3, 1, 0},
        {"up is not ours", "ab", 1, KEY_UP, 0, "ab", 1, 0, 0},
        {"codes from 162 are not ours", "ab", 1, KEY_UNKNOWN, 0, "ab", 1, 0, 0},
    };
    wm_window* f = field();
    text_set_flags(f, TEXT_FLAG_CALL_ON_CHANGE);
    focus(f);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g = calls();
        text_set_text(f, r.start);
        text_set_cursor(f, r.cursor);
        EXPECT_EQ(key(f, r.key, r.flags), r.answer);
        EXPECT_EQ(text(f), r.want);
        EXPECT_EQ(text_get_cursor(f), r.want_cursor);
        EXPECT_EQ(g.action, r.calls);
        if (r.calls) {
            EXPECT_EQ(g.reasons[0], 0);
        }
    }
    // Without the option typing changes the text but does not call.
    g = calls();
    text_set_flags(f, 0);
    key(f, 'z');
    EXPECT_EQ(g.action, 0);
}

// Typed text of any script comes as WM_EVT_TEXT, one character each; a
// keyboard key while typed text is on (EVT_FLAG_TEXT_FOLLOWS) types nothing
// itself and is no shortcut, so one press never acts twice, and still edits
// and navigates. Typed text is asked on while an editable field has the
// focus.
std::vector<int> g_text_input;
void text_input_hook(int on) {
    g_text_input.push_back(on);
}

TEST_F(Text, TypedTextAndTheKeysBesideIt) {
    static const wm_app_hooks hooks = {nullptr, text_input_hook};
    wm_set_app_hooks(&hooks);
    g_text_input.clear();
    wm_window* f = field();
    wm_window* other = wm_window_new("other", 4, 40, 20, 10, 0, root, wm_null_handler, wm);
    text_set_flags(f, TEXT_FLAG_CALL_ON_CHANGE);
    auto typed = [&](const char* utf8) {
        int32_t c = 0;
        for (const char* p = utf8; *p;) {
            int n = sutf8_decode_char(p, &c);
            if (n <= 0) break;
            p += n;
            wm_event e = {};
            e.type = WM_EVT_TEXT;
            e.window = f;
            e.key = (uint32_t)c;
            EXPECT_EQ(text_handler(&e, wm), 1);
        }
    };
    wm_event e = {};
    e.type = WM_EVT_TEXT;
    e.window = f;
    e.key = 'a';
    EXPECT_EQ(text_handler(&e, wm), 0);  // not editing: not ours
    wm_loop_step(wm);
    EXPECT_TRUE(g_text_input.empty());
    focus(f);
    wm_loop_step(wm);
    ASSERT_EQ(g_text_input, std::vector<int>({1}));
    const int TF = EVT_FLAG_TEXT_FOLLOWS;
    // "п" on a Russian layout: the key reports the Latin "g", the text "п".
    EXPECT_EQ(key(f, 'g', TF), 1);
    typed("п");
    EXPECT_EQ(key(f, '-', TF | EVT_FLAG_SHIFT), 1);
    typed("_Жü日");
    EXPECT_EQ(text(f), "п_Жü日");
    EXPECT_EQ(g.action, 5);
    key(f, KEY_LEFT, TF);
    key(f, KEY_BACKSPACE, TF);
    EXPECT_EQ(text(f), "п_Ж日");
    key(f, 'x', EVT_FLAG_CTRL);  // Ctrl: no text follows, the key types
    EXPECT_EQ(text(f), "п_Жx日");
    typed("\x7f");  // control characters are keys, never typed
    EXPECT_EQ(text(f), "п_Жx日");
    // AltGr sent as Ctrl+Alt: the key's text follows, so the key neither
    // types nor pastes nor copies; its text types.
    g_paste_path = ktest::sandbox_path("paste_altgr.txt");
    FILE* out = fopen(g_paste_path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs("ZZ", out);
    fclose(out);
    g_clip = "kept";
    const int ALTGR = TF | EVT_FLAG_CTRL | EVT_FLAG_ALT;
    for (int k : {'a', 'v', 'c'}) EXPECT_EQ(key(f, k, ALTGR), 1);
    typed("ą");
    EXPECT_EQ(text(f), "п_Жxą日");
    EXPECT_EQ(g_clip, "kept");
    wm_set_focus(other, wm);
    wm_loop_step(wm);
    EXPECT_EQ(g_text_input, std::vector<int>({1, 0}));
    wm_set_app_hooks(nullptr);
}

TEST_F(Text, TypingGrowsTheBlock) {
    wm_window* f = field();
    focus(f);
    std::string want;
    for (int i = 0; i < 200; i++) {
        key(f, 'a' + i % 26);
        want += (char)('a' + i % 26);
    }
    EXPECT_EQ(text(f), want);
    EXPECT_EQ(text_get_cursor(f), 200);
}

TEST_F(Text, KeysOnlyWhileEditingAndNotReadOnly) {
    wm_window* f = field();
    EXPECT_EQ(key(f, 'a'), 0);  // not focused
    EXPECT_EQ(text(f), "");
    wm->args.widget_flags |= 2;
    wm_window* ro = field(0, 4, 30);
    EXPECT_EQ(wm->args.widget_flags & 2, 0);  // the creation flag is one-shot
    text_set_text(ro, "path");
    wm_set_focus(ro, wm);
    EXPECT_FALSE(data(ro)->state & 0x20);
    EXPECT_EQ(key(ro, 'a'), 0);
    down(ro->screen_x + 2, ro->screen_y + 2);
    EXPECT_EQ(text_get_cursor(ro), 0);
    EXPECT_EQ(text(ro), "path");
}

TEST_F(Text, EnterEscapeTab) {
    wm_window* a = field(0, 4, 4);
    wm_window* b = field(0, 4, 24);
    wm_window* c = field(0, 60, 4);  // same row as a, to its right
    (void)c;
    struct row {
        const char* what;
        int key, flags;
        uint32_t options;
        int calls, reason;
    };
    const row rows[] = {
        {"enter", KEY_ENTER, 0, 0, 1, 1},
        {"escape without the option", KEY_ESCAPE, 0, 0, 0, -1},
        {"escape with the option", KEY_ESCAPE, 0, TEXT_FLAG_CALL_ON_ESCAPE, 1, 2},
        {"tab", KEY_TAB, 0, 0, 1, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g = calls();
        text_set_flags(a, r.options);
        focus(a);
        EXPECT_EQ(key(a, r.key, r.flags), 1);
        EXPECT_FALSE(data(a)->state & 0x66);
        EXPECT_EQ(g.action, r.calls);
        if (r.calls) {
            EXPECT_EQ(g.reasons[0], r.reason);
        }
        if (r.key == KEY_TAB) {
            EXPECT_EQ(wm->windows.focus_win, c);  // nearest by (y, x): same row first
        }
    }
    // Shift+Tab from b goes back to the nearest field before it: c.
    focus(b);
    key(b, KEY_TAB, EVT_FLAG_SHIFT);
    EXPECT_EQ(wm->windows.focus_win, c);
}

TEST_F(Text, TabWithoutTargetAndToHiddenField) {
    wm_window* a = field(0, 4, 4);
    focus(a);
    g = calls();
    EXPECT_EQ(key(a, KEY_TAB), 1);
    EXPECT_TRUE(data(a)->state & 0x20);  // nothing happened
    EXPECT_EQ(g.action, 0);

    wm->args.widget_flags |= 2;
    field(0, 4, 24);  // read-only: never a target
    key(a, KEY_TAB);
    EXPECT_TRUE(data(a)->state & 0x20);
    EXPECT_EQ(g.action, 0);

    wm_window* hidden = field(0, 4, 44);
    wm_window_set_hidden(hidden);
    key(a, KEY_TAB);
    EXPECT_FALSE(data(a)->state & 0x20);
    EXPECT_EQ(data(hidden)->focus_to_return, data(a)->focus_to_return);
    EXPECT_EQ(g.action, 1);
}

TEST_F(Text, NumberKinds) {
    struct row {
        const char* what;
        int kind, min, max;
        const char* text;
        int want_int;
        double want_float;
    };
    const row rows[] = {
        {"decimal over the range", 1, 0, 100, "150", 100, 100},
        {"decimal under the range", 1, 10, 100, "-5", 10, 10},
        {"decimal skips other characters", 1, -1000, 1000, "1x2", 12, 12},
        {"hexadecimal", 2, 0, 0xffff, "1aF", 0x1af, 0x1af},
        {"float truncated as int", 3, -100, 100, "2.75", 2, 2.75},
        {"float clamped", 3, -100, 100, "1e9", 100, 100},
        {"time in seconds", 4, 0, 100000, "01:15.5", 76, 75.5},
        {"text kind reads 0", 0, 0, 0, "42", 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        wm_window* f = field(r.kind, 4, 4, 100, 16, r.min, r.max);
        text_set_text(f, r.text);
        EXPECT_EQ(text_get_int(f), r.want_int);
        EXPECT_DOUBLE_EQ(text_get_float(f), r.want_float);
        wm_window_remove(f, wm);
    }

    struct set_row {
        int kind;
        double value;
        const char* want;
    };
    const set_row sets[] = {
        {1, 42.9, "42"}, {2, 255, "FF"}, {3, 2.5, "2.5"}, {3, 3, "3"}, {1, 5000, "1000"}, {1, -5000, "-1000"},
    };
    for (const set_row& s : sets) {
        SCOPED_TRACE(s.want);
        wm_window* f = field(s.kind, 4, 4, 100, 16, -1000, 1000);
        text_set_float(f, s.value);
        EXPECT_EQ(text(f), s.want);
        wm_window_remove(f, wm);
    }
    wm_window* t = field(4, 4, 4, 100, 16, 0, 100000);
    text_set_float(t, 75.5);
    char want[64];
    stime_to_string(want, sizeof(want), 75500, 1000, 0);
    EXPECT_EQ(text(t), want);
    text_set_int(t, 75);
    stime_to_string(want, sizeof(want), 75, 1, 0);
    EXPECT_EQ(text(t), want);
}

TEST_F(Text, StepButtonsAndZeroAsEmpty) {
    wm_window* f = field(1, 4, 4, 100, 16, 0, 100);
    text_set_text(f, "150");
    text_step_down(f->data, nullptr, wm);
    EXPECT_EQ(text(f), "99");
    EXPECT_EQ(g.action, 1);
    EXPECT_EQ(g.reasons[0], 0);
    text_set_text(f, "100");
    text_step_up(f->data, nullptr, wm);
    EXPECT_EQ(text(f), "100");

    wm->args.next_text_flags = 1;
    wm_window* z = field(1, 4, 24, 100, 16, 0, 10);
    text_set_text(z, "1");
    text_step_down(z->data, nullptr, wm);
    EXPECT_EQ(text(z), "");
    text_step_up(z->data, nullptr, wm);
    EXPECT_EQ(text(z), "1");

    // Step buttons exist and are hidden when the field is too narrow.
    text_data* d = data(f);
    ASSERT_NE(d->plus_button, nullptr);
    ASSERT_NE(d->minus_button, nullptr);
    EXPECT_EQ(d->clear_button, nullptr);
    EXPECT_FALSE(d->plus_button->flags & WIN_FLAG_HIDDEN);
    wm_window* narrow = field(1, 4, 44, 2 * 14 + wm->metrics.control_size, 16, 0, 10);
    EXPECT_TRUE(data(narrow)->plus_button->flags & WIN_FLAG_HIDDEN);
    EXPECT_TRUE(data(narrow)->minus_button->flags & WIN_FLAG_HIDDEN);

    // A handler call with a dead record does nothing.
    text_step_up(nullptr, nullptr, wm);
}

TEST_F(Text, StepButtonPressRepeats) {
    wm_window* f = field(1, 4, 4, 140, 16, 0, 1000);
    text_data* d = data(f);
    wm_window* plus = d->plus_button;
    ASSERT_FALSE(plus->flags & WIN_FLAG_HIDDEN);
    down(plus->screen_x + 2, plus->screen_y + 2);
    for (int i = 0; i < 20; i++) {
        wmtest::advance_ms(100);
        wm->video.frame_flag = 1;  // timers fire once per frame
        wm_loop_step(wm);
    }
    up(plus->screen_x + 2, plus->screen_y + 2);
    EXPECT_GT(text_get_int(f), 3);
}

TEST_F(Text, ClearButton) {
    wm_window* f = field();
    text_data* d = data(f);
    ASSERT_NE(d->clear_button, nullptr);
    EXPECT_TRUE(d->clear_button->flags & WIN_FLAG_HIDDEN);
    text_set_text(f, "abc");
    focus(f);
    frame();
    EXPECT_FALSE(d->clear_button->flags & WIN_FLAG_HIDDEN);
    text_set_flags(f, TEXT_FLAG_CALL_ON_CHANGE);
    text_clear_button(d, nullptr, wm);
    EXPECT_EQ(text(f), "");
    EXPECT_EQ(g.action, 1);
    frame();
    EXPECT_TRUE(d->clear_button->flags & WIN_FLAG_HIDDEN);
}

TEST_F(Text, Clipboard) {
    wm_window* f = field();
    text_set_flags(f, TEXT_FLAG_CALL_ON_CHANGE);
    focus(f);
    text_set_text(f, "héllo");
    EXPECT_EQ(key(f, 'c', EVT_FLAG_CTRL), 1);
    EXPECT_EQ(g_clip, "héllo");
    EXPECT_EQ(g.action, 0);  // copy is no change

    std::string p = ktest::sandbox_path("pasted.txt");
    FILE* out = fopen(p.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fputs("日本", out);
    fclose(out);
    g_paste_path = p;
    text_set_cursor(f, 1);
    EXPECT_EQ(key(f, 'v', EVT_FLAG_CTRL), 1);
    EXPECT_EQ(text(f), "h日本éllo");
    EXPECT_EQ(text_get_cursor(f), 3);
    EXPECT_EQ(g.action, 1);
    key(f, KEY_INSERT, EVT_FLAG_SHIFT);
    EXPECT_EQ(text(f), "h日本日本éllo");

    // Shift+Delete cuts: copy then empty.
    g = calls();
    key(f, KEY_DELETE, EVT_FLAG_SHIFT);
    EXPECT_EQ(g_clip, "h日本日本éllo");
    EXPECT_EQ(text(f), "");
    EXPECT_EQ(g.action, 1);

    // Nothing to paste, or an empty file: the text stays.
    text_set_text(f, "keep");
    g_paste_path.clear();
    key(f, 'v', EVT_FLAG_CTRL);
    EXPECT_EQ(text(f), "keep");
    out = fopen(p.c_str(), "wb");
    fclose(out);
    g_paste_path = p;
    key(f, 'v', EVT_FLAG_CTRL);
    EXPECT_EQ(text(f), "keep");
}

TEST_F(Text, PointerPlacesTheCursor) {
    wm_window* f = field(0, 4, 4, 120, 16);
    text_set_text(f, "abc");
    frame();
    text_data* d = data(f);
    int edge = d->edge_xsize;
    ASSERT_GT(edge, 0);
    // Press right of the text: cursor at the end.
    down(f->screen_x + 100, f->screen_y + 4);
    up(f->screen_x + 100, f->screen_y + 4);
    EXPECT_TRUE(d->state & 0x20);
    EXPECT_EQ(text_get_cursor(f), 3);
    // Press on the second character.
    wm->draw.cur_window = f;
    int wa = wm_font_char_xsize('a', wm);
    wm->draw.cur_window = nullptr;
    down(f->screen_x + wa + 1, f->screen_y + 4);
    up(f->screen_x + wa + 1, f->screen_y + 4);
    EXPECT_EQ(text_get_cursor(f), 1);
}

TEST_F(Text, LongTextScrollsTheCursorIntoView) {
    wm_window* f = field(0, 4, 4, 60, 16);
    focus(f);
    for (int i = 0; i < 40; i++) key(f, 'm');
    frame();
    text_data* d = data(f);
    EXPECT_LT(d->scroll, 0);
    EXPECT_GE(d->scroll, 60 - d->text_xsize - d->edge_xsize - d->side_xsize - 16);
    // A press in the left margin scrolls right by one edge width.
    int before = d->scroll;
    ASSERT_LT(before + d->edge_xsize, 0);
    down(f->screen_x + 1, f->screen_y + 4);
    EXPECT_EQ(d->scroll, before + d->edge_xsize);
    up(f->screen_x + 1, f->screen_y + 4);
    key(f, KEY_HOME);
    frame();
    EXPECT_EQ(d->scroll, 0);
}

TEST_F(Text, SetTextUnchangedDoesNotRedraw) {
    wm_window* f = field();
    text_set_text(f, "abc");
    focus(f);
    frame();
    text_data* d = data(f);
    ASSERT_TRUE(d->state & 0x40);
    text_set_text(f, "abc");
    EXPECT_TRUE(d->state & 0x40);  // the clear button stays
    text_set_text(f, "abcd");
    EXPECT_FALSE(d->state & 0x40);
}

// The slider's value editor: a right press opens it with the value plus the
// offset; Enter applies, Cancel restores the value at open and closes.
TEST_F(Text, SliderValueEditor) {
    stop();
    screen(320, 240);
    wm->args.scrollbar_flags = 4;  // slider style
    wm_window* s =
        wm_window_new("Volume", 0, 0, 150, 16, wm_get_color(70, 70, 70), root, scrollbar_handler, wm);
    wm_window_set_action(s, on_action, nullptr, wm);
    scrollbar_set_params(s, 10, 100, 1, 1);
    scrollbar_set_offset(s, 5);
    frame();
    down(20, 5, KEY_MOUSE_RIGHT);
    up(20, 5, KEY_MOUSE_RIGHT);
    wm_window* field = wm_window_find_by_name(root, "SBValue", text_handler);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(text(field), "15");
    EXPECT_EQ(wm->windows.focus_win, field);
    // 200 is above offset + maximum: the field reads 105, the value 100.
    text_set_text(field, "200");
    g = calls();
    key(field, KEY_ENTER);
    EXPECT_EQ(scrollbar_get_value(s), 100);
    EXPECT_EQ(g.action, 1);
    // Cancel goes back to the value at open and closes through the queue.
    wm_window* cancel = wm_window_find_by_name(root, wm_ui_string(2), button_handler);
    ASSERT_NE(cancel, nullptr);
    sbvalue_cancel(field->parent, cancel, wm);
    EXPECT_EQ(scrollbar_get_value(s), 10);
    dispatch();
    EXPECT_EQ(wm_window_find_by_name(root, "SBValue", text_handler), nullptr);
    // A second open after the close works, and closing the scrollbar
    // removes an open editor.
    down(20, 5, KEY_MOUSE_RIGHT);
    up(20, 5, KEY_MOUSE_RIGHT);
    ASSERT_NE(wm_window_find_by_name(root, "SBValue", text_handler), nullptr);
    wm_window_remove(s, wm);
    EXPECT_EQ(wm_window_find_by_name(root, "SBValue", text_handler), nullptr);
}

// The fields as a user sees them: an editing field with its cursor block
// on the comma, an empty one showing "...", a number field with its step
// buttons and a field with a caption; every glyph checked in place.
TEST_F(Text, Frame) {
    realistic_screen();
    wm->screen.direct_draw = 1;
    int h = wm->metrics.item_ysize_b, g = 8;
    wm_window* a = field(0, g, g, 240, h);
    text_set_text(a, "Hello, world");
    wm_window* b = field(0, g, 2 * g + h, 110, h);  // empty, not editing: "..."
    wm_window* n = field(1, 2 * g + 110, 2 * g + h, 130, h, 0, 100);
    text_set_int(n, 42);
    wm_window* c = field(0, g, 3 * g + 2 * h, 240, 2 * h);
    text_set_caption(c, "Name");
    text_set_text(c, "caption, too");
    focus(a);
    text_set_cursor(a, 5);
    frame();
    expect_golden("textinput");

    const wm_color c2 = wm->theme.color2, c3 = wm->theme.color3;
    // The line is centred; the cursor block (half tone of the text and the
    // field) covers the comma's cell over the full height, the comma on it.
    int lh = wm_font_height(a->font, wm), y = (h - lh) / 2;
    int x = expect_text(a, "Hello", 0, y, c3);
    wm_color half = wm_color_average(c3, a->color);
    int cw = wm_font_char_width(',', a->font, wm);
    EXPECT_EQ(at(a, x, 0), half);
    EXPECT_EQ(at(a, x + cw - 1, h - 1), half);
    EXPECT_NE(at(a, x + cw, 0), half);
    x = expect_text(a, ",", x, y, c3);
    expect_text(a, " world", x, y, c3);
    expect_text(b, "...", 0, (h - lh) / 2, c3);
    // The number, and the step buttons at the right end, b wide each.
    expect_text(n, "42", 0, (h - lh) / 2, c3);
    int bs = std::min(h * 235 / 256, wm->metrics.control_size);
    text_data* nd = data(n);
    EXPECT_EQ(nd->plus_button->x, n->xsize - bs);
    EXPECT_EQ(nd->minus_button->x, n->xsize - 2 * bs);
    // With a caption both lines use the small font: the caption above the
    // middle in the text colour, the text below it in c_2.
    int sh = wm_font_height(c->font, wm);
    expect_text(c, "Name", 0, c->ysize / 2 - sh, c3);
    expect_text(c, "caption, too", 0, c->ysize / 2, c2);
}

}  // namespace
