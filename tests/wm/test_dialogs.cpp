// Message dialogs, the dialog stack, popup menus and the on-screen keyboard,
// driven the way a user drives them: events pushed into the queue by a robot
// that runs in the once-per-frame hook (the only code that runs inside the
// modal loops), on a clock the test moves. Goldens in English and Russian.
#include <functional>
#include <string>
#include <vector>

#include "base/sprofile.h"
#include "base/smem.h"
#include "tests/wm/widget_test_util.h"

namespace {

class Dialogs : public wmtest::Robot {
protected:
    void SetUp() override {
        Robot::SetUp();
        start_robot(2000);
    }
    void TearDown() override {
        set_lang("en_US");
        Robot::TearDown();
    }
    void push_click(int x, int y) {
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
    }
    // The screen as the application's desktop, as large as a small desktop
    // window so the dialogs fit.
    void desk(int w = 640, int h = 480) {
        Robot::desk(w, h);
        ASSERT_GE(wm->font.font_zoom, 256);
    }
    // Draws the whole screen at once (inside a modal loop the loop's own
    // draw comes after the frame hook).
    void draw_now() {
        wm->screen.direct_draw |= 1;
        wm_window_draw(root, wm);
        wm->screen.direct_draw &= ~1;
    }
    void step() {
        wm_event e;
        wm_dispatch_next_event(&e, wm);
        wm_loop_step(wm);
    }
    wm_window* dialog(const char* name) { return wm_window_find_by_name(root, name, dialog_handler); }
    dialog_data* data(wm_window* content) { return (dialog_data*)content->data; }
    wm_window* popup() { return wm_window_find_by_handler(root, popup_handler); }
    popup_data* pdata(wm_window* p) { return (popup_data*)p->data; }
};

// The keys of dialog_run: Enter and "y" the first button, "n" the last, a
// digit its button, Escape none; a click on a button chooses it.
TEST_F(Dialogs, RunKeyTable) {
    desk();
    struct row {
        const char* buttons;
        int key;  // 0: click the last button
        int want;
    };
    const row rows[] = {
        {"Yes;No", KEY_ENTER, 0}, {"Yes;No", 'y', 0}, {"Yes;No", 'n', 1}, {"Yes;No", KEY_ESCAPE, -1},
        {"Yes;No", '2', 1},       {"Yes;No", 0, 1},   {"A;B;C", 'n', 2},  {"A;B;C", '3', 2},
        {"A;B;C", '1', 0},        {"OK", 'n', -2},    {"OK", '4', -2},    {nullptr, KEY_ENTER, -2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.buttons ? r.buttons : "(none)") + " key " + std::to_string(r.key));
        steps.clear();
        next_step = 0;
        frames = 0;
        steps.push_back([&] {
            wm_window* c = dialog("Ask");
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(wm->windows.focus_win, c);
            if (r.key) {
                push_key(r.key);
            } else {
                wm_window* b = data(c)->buttons[data(c)->buttons_num - 1];
                push_click(b->screen_x + 2, b->screen_y + 2);
            }
        });
        // A key the dialog ignores leaves it open: Escape ends it then.
        steps.push_back([&] {
            if (dialog("Ask")) push_key(KEY_ESCAPE);
        });
        int got = dialog_run("Ask", "Choose", r.buttons, wm);
        EXPECT_EQ(got, r.want == -2 ? -1 : r.want);
        dispatch();  // a robot's key left over for a closed dialog
        EXPECT_EQ(dialog("Ask"), nullptr);
        EXPECT_EQ(wm_window_find_by_handler(root, decorator_handler), nullptr) << "the empty decorator stays";
    }
}

// A second dialog_run with the name of an open dialog returns -1 at once;
// a dialog never holds the process when the application is asked to quit.
TEST_F(Dialogs, SingleInstanceAndQuit) {
    desk();
    int inner = 99;
    steps.push_back([&] {
        inner = dialog_run("Ask", "again", "OK", wm);
        wm_request_exit(wm);
    });
    EXPECT_EQ(dialog_run("Ask", "first", "OK", wm), -1);
    EXPECT_EQ(inner, -1);
    EXPECT_LT(frames, 5);
    EXPECT_NE(dialog("Ask"), nullptr);  // left open; the window manager's end removes it
    wm->exit_request = 0;
    EXPECT_EQ(popup_open("P", "a\nb", 10, 10, 0, -1, wm) != nullptr, true);
    wm_request_exit(wm);
    EXPECT_EQ(popup_run("Q", "a\nb", 10, 10, 0, wm), -1);
}

// Button strings: an empty piece makes a nameless button in its place; the
// owner's handler decides whether a button closes the dialog.
TEST_F(Dialogs, ButtonsAndOwnerHandler) {
    desk();
    wm_window* dec = dialog_open("Form", "text", "A;;B", 0, wm);
    ASSERT_NE(dec, nullptr);
    wm_window* c = dec->children[0];
    dialog_data* d = data(c);
    ASSERT_EQ(d->buttons_num, 3);
    EXPECT_STREQ(d->button_names[0], "A");
    EXPECT_EQ(d->button_names[1], nullptr);
    EXPECT_STREQ(d->button_names[2], "B");
    ASSERT_NE(d->buttons[1], nullptr);
    EXPECT_LT(d->buttons[0]->x, d->buttons[1]->x);
    EXPECT_LT(d->buttons[1]->x, d->buttons[2]->x);
    EXPECT_EQ(d->buttons[0]->y, d->buttons[2]->y);
    static std::vector<int> seen;
    seen.clear();
    static int answer;
    answer = 0;
    wm_window_set_action(
        c,
        [](void*, wm_window* w, window_manager*) {
            seen.push_back(w->action_value);
            return answer;
        },
        nullptr, wm);
    push_key('2');
    dispatch();
    EXPECT_EQ(seen, std::vector<int>({1}));
    ASSERT_EQ(dialog("Form"), c);  // kept open
    answer = 1;
    push_key(KEY_ESCAPE);
    dispatch();
    EXPECT_EQ(seen, std::vector<int>({1, -1}));
    EXPECT_EQ(dialog("Form"), nullptr);
}

// A text that starts with "!" shows without it and breathes towards c_2
// once every two seconds; the pulse's timer ends with the dialog.
TEST_F(Dialogs, PulseAndLongText) {
    desk();
    int timers_before = 0;
    for (auto& t : wm->timers) timers_before += t.handler != nullptr;
    wm_window* dec = dialog_open(nullptr, "!Look here", "OK", 0, wm);
    ASSERT_NE(dec, nullptr);
    wm_window* c = dec->children[0];
    EXPECT_STREQ(data(c)->text, "Look here");
    wm_color normal = c->color;
    std::vector<int> dist;  // distance from c_2, in red, every 250 ms
    for (int i = 0; i <= 8; i++) {
        step();
        dist.push_back(abs((int)wm_red(c->color) - (int)wm_red(wm->theme.color2)) +
                       abs((int)wm_green(c->color) - (int)wm_green(wm->theme.color2)));
        if (i == 0) {
            EXPECT_EQ(c->color, normal);
        }
        wmtest::advance_ms(250);
    }
    // Nearest c_2 at one second, back to normal at two.
    EXPECT_LT(dist[4], dist[0]);
    EXPECT_LT(dist[4], dist[2]);
    EXPECT_EQ(c->color, normal);
    EXPECT_EQ(dist[8], dist[0]);
    push_key(KEY_ENTER);
    dispatch();
    int timers_after = 0;
    for (auto& t : wm->timers) timers_after += t.handler != nullptr;
    EXPECT_EQ(timers_after, timers_before);

    // A long text widens the dialog up to the desktop and never makes it
    // taller than the desktop minus one control size.
    std::string longtext;
    for (int i = 0; i < 400; i++) longtext += "word ";
    dec = dialog_open(nullptr, longtext.c_str(), "OK", 0, wm);
    ASSERT_NE(dec, nullptr);
    c = dec->children[0];
    EXPECT_GT(c->xsize, wm->metrics.dialog_xsize);
    EXPECT_LE(c->xsize, wm->screen.desktop_xsize - 2 * (wm->metrics.spacing + wm->metrics.border_size));
    EXPECT_LE(c->ysize, wm->screen.desktop_ysize - wm->metrics.control_size + wm->metrics.button_ysize +
                            3 * wm->metrics.spacing);
    wm_window_remove(dec, wm);
}

// Items: two per row side by side; changes reach the items and, with flag
// bit 2, the owner as 1000 + index; a refresh takes new values.
TEST_F(Dialogs, ItemsRowsAndRefresh) {
    desk();
    dialog_item* items = nullptr;
    dialog_item* a = dialog_item_add(&items);
    a->type = DIALOG_ITEM_NUMBER;
    a->max = 100;
    a->val = 5;
    a->flags = 1 << DIALOG_ITEM_FLAG_ROW_SHIFT;
    dialog_item* b = dialog_item_add(&items);
    b->type = DIALOG_ITEM_CHECKBOX;
    b->flags = DIALOG_ITEM_FLAG_CALL_HANDLER | DIALOG_ITEM_FLAG_FOCUS;
    b->text = (char*)"Loud";
    b->id = 77;
    dialog_item* t = dialog_item_add(&items);
    t->type = DIALOG_ITEM_TEXT;
    t->text = (char*)"name";
    t->flags = DIALOG_ITEM_FLAG_FREE_TEXT;
    ASSERT_NE(items, nullptr);
    EXPECT_EQ(dialog_item_find(items, 77), &items[1]);
    const char* literal = "name";
    EXPECT_EQ(dialog_item_find(items, 78), nullptr);
    wm->args.next_dialog_items = items;
    wm_window* dec = dialog_open("Items", nullptr, "OK;Cancel", 0, wm);
    ASSERT_NE(dec, nullptr);
    wm_window* c = dec->children[0];
    EXPECT_EQ(dialog_get_items(dec), items);
    EXPECT_EQ(dialog_get_items(c), items);
    recalc();
    wm_window_draw(root, wm);
    int sp = wm->metrics.spacing;
    // Side by side: 0 to 50 % and 50 to 100 %, each right edge one spacing in.
    EXPECT_EQ(items[0].win->x, sp);
    EXPECT_EQ(items[0].win->x + items[0].win->xsize, c->xsize / 2 - sp);
    EXPECT_EQ(items[1].win->x, c->xsize / 2);
    EXPECT_EQ(items[1].win->x + items[1].win->xsize, c->xsize - sp);
    EXPECT_EQ(items[0].win->y, items[1].win->y);
    // The row's height is the second item's (a toggle: the text line height).
    EXPECT_EQ(items[2].win->y, sp + wm->metrics.text_line_ysize + sp);
    EXPECT_EQ(wm->windows.focus_win, items[1].win);
    ASSERT_NE(items[2].text, nullptr);
    EXPECT_NE(items[2].text, literal);  // a managed copy now
    EXPECT_STREQ(items[2].text, "name");
    static std::vector<int> seen;
    seen.clear();
    wm_window_set_action(
        c,
        [](void*, wm_window* w, window_manager*) {
            seen.push_back(w->action_value);
            return 0;
        },
        nullptr, wm);
    wm_window* toggle = items[1].win;
    push_click(toggle->screen_x + 3, toggle->screen_y + 3);
    dispatch();
    EXPECT_EQ(items[1].val, 1);
    EXPECT_EQ(seen, std::vector<int>({1001}));
    items[0].val = 42;
    dialog_item_builder(c, 0);
    EXPECT_STREQ(text_get_text(items[0].win), "42");
    wm_window_remove(dec, wm);
    EXPECT_EQ(items[2].text, nullptr);  // freed by the dialog (flag bit 1)
    smem_free(items);
}

// The dialog stack: closing the upper of two dialogs gives the focus back to
// the field that had it in the lower one; closing the lower one first
// leaves the focus where it is; the last one gives it back to the window
// that had it before any dialog.
TEST_F(Dialogs, StackFocusRestore) {
    desk();
    wm_window* outside = wm_window_new("outside", 0, 0, 40, 20, 0, root, text_handler, wm);
    recalc();
    wm_set_focus(outside, wm);
    auto open_with_field = [&](const char* name) {
        dialog_item* items = nullptr;
        dialog_item* it = dialog_item_add(&items);
        it->type = DIALOG_ITEM_TEXT;
        it->flags = DIALOG_ITEM_FLAG_FREE_TEXT;
        wm->args.next_dialog_items = items;
        wm_window* dec = dialog_open(name, nullptr, "OK", 0, wm);
        dialog_set_flags(dec, DIALOG_FLAG_FREE_ITEMS);
        return dec;
    };
    wm_window* lower = open_with_field("Lower");
    wm_window* lower_field = dialog_get_items(lower)[0].win;
    EXPECT_EQ(wm->windows.focus_win, lower->children[0]);
    wm_set_focus(lower_field, wm);
    wm_window* upper = open_with_field("Upper");
    EXPECT_EQ(wm->windows.focus_win, upper->children[0]);
    wm_window_remove(upper, wm);
    EXPECT_EQ(wm->windows.focus_win, lower_field);
    wm_window_remove(lower, wm);
    EXPECT_EQ(wm->windows.focus_win, outside);

    // Lower first: the focus stays in the upper one.
    lower = open_with_field("Lower");
    upper = open_with_field("Upper");
    wm_window* upper_field = dialog_get_items(upper)[0].win;
    wm_set_focus(upper_field, wm);
    wm_window_remove(lower, wm);
    EXPECT_EQ(wm->windows.focus_win, upper_field);
    wm_window_remove(upper, wm);
    EXPECT_EQ(wm->windows.focus_win, outside);
}

// Popup layout: 40 items without a title in a parent 400 high, item height
// 20 and margin 2 give columns of 19, 19 and 2 and a popup 384 high.
TEST_F(Dialogs, PopupColumnsAndHeight) {
    desk(400, 400);
    wm->metrics.list_item_ysize = 20;
    wm->metrics.spacing = 2;
    std::string items;
    for (int i = 0; i < 40; i++) items += "item " + std::to_string(i) + "\n";
    wm_window* p = popup_open("", items.c_str(), 0, 0, wm->theme.menu_color, -1, wm);
    ASSERT_NE(p, nullptr);
    popup_data* d = pdata(p);
    EXPECT_EQ(d->count, 40);
    EXPECT_EQ(d->columns, 3);
    EXPECT_EQ(d->rows, 19);
    EXPECT_EQ(p->ysize, 384);
    EXPECT_EQ(d->col_ysize[2], 40);
    // Right from item 3 moves a column on; Left back; the ends stop it.
    wm_set_focus(p, wm);
    const struct {
        int key, want;
    } moves[] = {{KEY_DOWN, 0},  {KEY_UP, 0},    {KEY_DOWN, 1}, {KEY_RIGHT, 20}, {KEY_RIGHT, 39},
                 {KEY_DOWN, 39}, {KEY_LEFT, 20}, {KEY_LEFT, 1}, {KEY_LEFT, 0}};
    for (auto& m : moves) {
        wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, m.key, 0, 0, wm);
        dispatch();
        EXPECT_EQ(d->selected, m.want) << "key " << m.key;
    }
    wm_window_remove(p, wm);

    // A single short item: 4 x C wide; at the pointer, kept inside.
    wm->windows.pointer_x = 390;
    wm->windows.pointer_y = 395;
    p = popup_open(nullptr, "@\n\nX", POPUP_AT_POINTER, POPUP_AT_POINTER, 0, -1, wm);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pdata(p)->count, 1);
    EXPECT_EQ(p->xsize, 4 * wm->metrics.control_size);
    EXPECT_EQ(p->x + p->xsize, 400);
    EXPECT_EQ(p->y + p->ysize, 400);
    wm_window_remove(p, wm);

    // More than 16 columns: logged, the rest stays in the sixteenth.
    std::string many;
    for (int i = 0; i < 256 + 10; i++) many += "i\n";
    wm->metrics.list_item_ysize = 20;
    p = popup_open("", many.c_str(), 0, 0, 0, -1, wm);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pdata(p)->count, 256);
    EXPECT_EQ(pdata(p)->columns, 14);  // 19 per column
    wm_window_remove(p, wm);
}

// popup_run: Down then Enter gives 0; Escape, a tap outside (the popup
// loses the focus) and a release beside every item give -1; a click on an
// item gives its index.
TEST_F(Dialogs, PopupRunChoices) {
    desk();
    struct row {
        const char* what;
        int want;
    };
    const row rows[] = {{"down enter", 0}, {"escape", -1}, {"outside", -1}, {"beside", -1}, {"click 2", 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        steps.clear();
        next_step = 0;
        std::string w = r.what;
        steps.push_back([&, w] {
            wm_window* p = popup();
            ASSERT_NE(p, nullptr);
            popup_data* d = pdata(p);
            int ih = wm->metrics.list_item_ysize, m = d->margin;
            int tx = p->screen_x + m + 2, ty0 = p->screen_y + m + ih;  // first item below the title
            if (w == "down enter") {
                push_key(KEY_DOWN);
                push_key(KEY_ENTER);
            } else if (w == "escape") {
                push_key(KEY_ESCAPE);
            } else if (w == "outside") {
                push_click(600, 450);
            } else if (w == "beside") {
                push_click(tx, p->screen_y + 1);  // on the title
            } else {
                push_click(tx, ty0 + 2 * ih + ih / 2);
            }
        });
        EXPECT_EQ(popup_run("Menu", "One\nTwo\nThree", 10, 10, wm->theme.menu_color, wm), r.want);
        EXPECT_EQ(popup(), nullptr);
        dispatch();  // the release of a press that closed the popup
    }
}

// The on-screen keyboard types all 95 printable characters (shifted ones
// through its Shift key) into a field; "OK" applies the text and tells the
// owner once; the focus then rests on the field's parent.
struct KeyPos {
    int row, unit, units;
    bool shift;
};
KeyPos key_pos(int c) {
    const char* plain[4] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'\\", "zxcvbnm,./"};
    const char* shifted[4] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"|", "ZXCVBNM<>?"};
    for (int r = 0; r < 4; r++)
        for (int i = 0; plain[r][i]; i++) {
            if (plain[r][i] == c) return {r, i, 1, false};
            if (shifted[r][i] == c) return {r, i, 1, true};
        }
    if (c == '`') return {4, 2, 1, false};
    if (c == '~') return {4, 2, 1, true};
    if (c == ' ') return {4, 3, 5, false};
    if (c == KBD_KEY_SHIFT) return {4, 1, 1, false};
    if (c == KBD_KEY_MENU) return {4, 0, 1, false};
    if (c == KBD_KEY_CLOSE) return {4, 8, 2, false};
    if (c == KBD_KEY_OK) return {4, 10, 2, false};
    if (c == KEY_BACKSPACE) return {3, 10, 2, false};
    return {-1, 0, 0, false};
}

class Keyboard : public Dialogs {
protected:
    static int notified;
    wm_window* keys() { return wm->windows.kbd_win ? wm->windows.kbd_win->children[1] : nullptr; }
    kbd_data* kdata() { return keys() ? (kbd_data*)keys()->data : nullptr; }
    void key_xy(int code, int* x, int* y) {
        wm_window* k = keys();
        KeyPos p = key_pos(code);
        double unit = k->xsize / 12.0;
        *x = k->screen_x + (int)((p.unit + p.units / 2.0) * unit);
        *y = k->screen_y + p.row * (k->ysize / 5) + (k->ysize % 5) / 2 + k->ysize / 10;
    }
    void tap(int code) {
        int x, y;
        key_xy(code, &x, &y);
        push_click(x, y);
    }
    wm_window* field(wm_window* parent, const char* text) {
        wm_window* f =
            wm_window_new("field", 10, 10, 100, 20, wm->theme.text_background, parent, text_handler, wm);
        if (text) text_set_text(f, text);
        notified = 0;
        wm_window_set_action(
            f,
            [](void*, wm_window* w, window_manager*) {
                if (text_get_action_reason(w) == 0) notified++;
                return 0;
            },
            nullptr, wm);
        recalc();
        return f;
    }
    std::string text_of(wm_window* w) {
        const char* s = text_get_text(w);  // the field's own buffer
        return s ? s : "";
    }
    // A text drawn exactly at window position (x, y) in the window's font at
    // scale 1 and colour c: every pixel of its glyph cells is c where the
    // bitmap has ink and not c elsewhere.
    bool text_drawn_at(wm_window* w, const char* text, int x, int y, wm_color c) const {
        const wm_font& f = wm->font.fonts[w->font];
        int z = wm->font.font_zoom;
        int64_t step = ((int64_t)1 << 23) / z;
        int H = f.char_ysize * z / 256;
        for (const char* p = text; *p;) {
            int32_t cp = 0;
            p += sutf8_decode_char(p, &cp);
            int g = wm_font_glyph(cp);
            int W = f.char_xsize[g] * z / 256;
            if (x < 0 || y < 0 || x + W > w->xsize || y + H > w->ysize) return false;
            for (int i = 0; i < H; i++) {
                uint8_t bits = f.data[257 + g * f.char_ysize + (int)(((2 * i + 1) * step) >> 16)];
                for (int j = 0; j < W; j++) {
                    int col = (int)(((2 * j + 1) * step) >> 16);
                    bool want = col < 8 && (bits & (0x80 >> col));
                    if (want != (at(w, x + j, y + i) == c)) return false;
                }
            }
            x += wm_font_char_width(cp, w->font, wm);
        }
        return true;
    }
};
int Keyboard::notified = 0;

TEST_F(Keyboard, TypesAllPrintableCharacters) {
    desk();
    wm_window* panel = wm_window_new("panel", 0, 0, 640, 480, 0, root, wm_null_handler, wm);
    wm_window* f = field(panel, nullptr);
    std::string all;
    for (int c = 32; c < 127; c++) all += (char)c;
    bool shift = false;
    for (char ch : all) {
        KeyPos p = key_pos((unsigned char)ch);
        ASSERT_GE(p.row, 0) << ch;
        if (p.shift != shift) {
            steps.push_back([this] { tap(KBD_KEY_SHIFT); });
            shift = p.shift;
        }
        steps.push_back([this, ch] { tap((unsigned char)ch); });
    }
    steps.push_back([this] { tap(KBD_KEY_OK); });
    EXPECT_EQ(kbd_open(f, nullptr, wm), KBD_KEY_OK);
    EXPECT_EQ(next_step, steps.size());
    EXPECT_EQ(text_of(f), all);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(wm->windows.focus_win, panel);
    EXPECT_EQ(wm->windows.kbd_win, nullptr);
    EXPECT_EQ(wm_window_find_by_name(root, "KBD BG", nullptr), nullptr);
}

// "x", Escape and a tap beside the panel drop the edit; Enter and "OK"
// apply it, "OK" with an unchanged text tells nobody; Backspace held
// repeats after "ar_d2"; Shift stays on until tapped again. The field takes
// the physical keyboard at once, also when it opens empty: keys typed
// before any tap go into it, Enter applies them and Escape ends it.
TEST_F(Keyboard, EndsAndRepeat) {
    desk();
    struct row {
        const char* what;
        const char* initial;
        int result;
        const char* text;
        int notified;
    };
    const row rows[] = {
        {"x", "abc", KBD_KEY_CLOSE, "abc", 0},
        {"escape", "abc", KBD_KEY_CLOSE, "abc", 0},
        {"beside", "abc", 0, "abc", 0},
        {"enter", "abc", KBD_KEY_OK, "abcq", 1},
        {"ok unchanged", "abc", KBD_KEY_OK, "abc", 0},
        {"shift", "abc", KBD_KEY_OK, "abcQW", 1},
        {"hold backspace", "abc", KBD_KEY_OK, "", 1},
        {"empty: typed keys", "", KBD_KEY_OK, "Hi", 1},
        {"empty: escape", "", KBD_KEY_CLOSE, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        wm_window* f = field(root, r.initial);
        steps.clear();
        next_step = 0;
        std::string w = r.what;
        if (w == "x") {
            steps.push_back([this] { tap('q'); });
            steps.push_back([this] { tap(KBD_KEY_CLOSE); });
        } else if (w == "escape") {
            steps.push_back([this] { tap('q'); });
            steps.push_back([this] { push_key(KEY_ESCAPE); });
        } else if (w == "beside") {
            steps.push_back([this] { tap('q'); });
            steps.push_back([this] { push_click(1, 1); });
        } else if (w == "enter") {
            steps.push_back([this] { tap('q'); });
            steps.push_back([this] { push_key(KEY_ENTER); });
        } else if (w == "empty: typed keys") {
            steps.push_back([this] {
                push_key('h', EVT_FLAG_SHIFT);
                push_key('i');
                push_key(KEY_ENTER);
            });
        } else if (w == "empty: escape") {
            steps.push_back([this] { push_key(KEY_ESCAPE); });
        } else if (w == "ok unchanged") {
            steps.push_back([this] { tap(KBD_KEY_OK); });
        } else if (w == "shift") {
            steps.push_back([this] { tap(KBD_KEY_SHIFT); });
            steps.push_back([this] { tap('Q'); });
            steps.push_back([this] {
                EXPECT_EQ(kdata()->shift, 1);
                tap('W');
            });
            steps.push_back([this] { tap(KBD_KEY_OK); });
        } else {
            // Hold Backspace: one deletion after ar_d2, then repeats; the
            // release deletes once more.
            steps.push_back([this] {
                int x, y;
                key_xy(KEY_BACKSPACE, &x, &y);
                wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
            });
            steps.push_back([this] { wmtest::advance_ms((uint32_t)wm->queue.ar_d2 - 1); });
            steps.push_back([this] {
                EXPECT_EQ(text_of(kdata()->text), "abc");
                wmtest::advance_ms(1);
            });
            steps.push_back([this] {});
            steps.push_back([this] {
                EXPECT_EQ(text_of(kdata()->text), "ab");
                wmtest::advance_ms(2000);
            });
            steps.push_back([this] {});
            steps.push_back([this] {
                EXPECT_EQ(text_of(kdata()->text), "a");
                int x, y;
                key_xy(KEY_BACKSPACE, &x, &y);
                wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
            });
            steps.push_back([this] {
                EXPECT_EQ(text_of(kdata()->text), "");
                tap(KBD_KEY_OK);
            });
        }
        // The field's text is copied with its cursor at the end.
        text_set_cursor(f, 3);
        EXPECT_EQ(kbd_open(f, nullptr, wm), r.result);
        EXPECT_EQ(text_of(f), r.text);
        EXPECT_EQ(notified, r.notified);
        EXPECT_EQ(wm->windows.kbd_win, nullptr);
        int timers = 0;
        for (auto& t : wm->timers) timers += t.handler == kbd_repeat_timer;
        EXPECT_EQ(timers, 0);
        wm_window_remove(f, wm);
    }
}

// A named keyboard (the text input dialog's question) shows its name
// inside the window, whole, above the panel: in a small window the panel
// gives way to it (it took the whole height and the name stood above the
// window). At 640 x 480 there is room and the panel stays where the
// unnamed one is. Scales 1 and 2, English and Russian.
TEST_F(Keyboard, NameStaysInsideTheWindow) {
    struct size {
        int w, h;
    };
    for (const char* lang : {"en_US", "ru_RU"}) {
        set_lang(lang);
        const char* name = lang[0] == 'r' ? "Имя нового файла песни" : "Name of the new song file";
        for (int scale : {256, 512})
            for (size sz : {size{400, 300}, size{320, 240}, size{640, 480}}) {
                std::string at = std::string(lang) + " scale " + std::to_string(scale) + " " +
                                 std::to_string(sz.w) + "x" + std::to_string(sz.h);
                SCOPED_TRACE(at);
                opt("ppi", 160);
                opt("scale", scale);
                opt("fscale", scale);
                wmtest::g_screen.ppi = 160;
                desk(sz.w, sz.h);
                wmtest::g_screen.ppi = 0;
                wm_window* f = field(root, nullptr);
                struct rect {
                    int x, y, w, h;
                } panel[2] = {};
                for (int named : {0, 1}) {
                    steps.clear();
                    next_step = 0;
                    frames = 0;
                    steps.push_back([&, named] {
                        push_key(KEY_ESCAPE);  // taken once the checks are done
                        wm_window* p = wm->windows.kbd_win;
                        wm_window* bg = wm_window_find_by_name(root, "KBD BG", nullptr);
                        ASSERT_NE(p, nullptr);
                        ASSERT_NE(bg, nullptr);
                        panel[named] = {p->x, p->y, p->xsize, p->ysize};
                        EXPECT_GE(p->y, 0);
                        EXPECT_LE(p->y + p->ysize, sz.h);
                        draw_now();
                        // The name: ink of c_2 on the backdrop, all of it
                        // above the panel.
                        box b = ink(bg, wm->theme.color2, 0, 0, sz.w, p->y);
                        if (named) {
                            ASSERT_FALSE(b.empty()) << "no name in the window";
                            EXPECT_EQ(ink(bg, wm->theme.color2, 0, p->y).empty(), true);
                            // Whole: on one line a spacing above the panel,
                            // from its left edge to the name's end; wrapped
                            // in the panel's width when wider.
                            int lh = wm_font_height(bg->font, wm), S = wm->metrics.spacing;
                            int tw = wm_font_string_xsize(name, bg->font, wm);
                            EXPECT_GE(b.x1, p->x);
                            EXPECT_LT(b.y2, p->y - S);
                            if (tw <= p->xsize) {
                                EXPECT_GE(b.y1, p->y - S - lh);
                                EXPECT_GT(b.x2, p->x + tw - lh);
                            } else {
                                EXPECT_GE(b.y2 - b.y1, lh);
                            }
                        } else {
                            EXPECT_TRUE(b.empty());
                        }
                    });
                    EXPECT_EQ(kbd_open(f, named ? name : nullptr, wm), KBD_KEY_CLOSE);
                    EXPECT_EQ(next_step, steps.size());
                }
                if (sz.w == 640 && scale == 256) {
                    EXPECT_EQ(panel[1].y, panel[0].y);
                    EXPECT_EQ(panel[1].h, panel[0].h);
                }
                EXPECT_EQ(panel[1].x, panel[0].x);
                EXPECT_EQ(panel[1].w, panel[0].w);
                wm_window_remove(f, wm);
            }
    }
}

// A name wider than the panel wraps in its width above it; one too long
// for half the window shows its first lines, and the panel keeps the other
// half (320 x 240).
TEST_F(Keyboard, LongNameWrapsAndThePanelKeepsHalfTheHeight) {
    std::string sentence = "Name of the new song file in the folder of the current project ";
    std::string endless;
    for (int i = 0; i < 20; i++) endless += sentence;
    struct row {
        const char* what;
        std::string name;
        bool cut;
    } rows[] = {{"two lines", sentence, false}, {"endless", endless, true}};
    desk(320, 240);
    wm_window* f = field(root, nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        steps.clear();
        next_step = 0;
        frames = 0;
        steps.push_back([&] {
            push_key(KEY_ESCAPE);  // taken once the checks are done
            wm_window* p = wm->windows.kbd_win;
            wm_window* bg = wm_window_find_by_name(root, "KBD BG", nullptr);
            ASSERT_NE(p, nullptr);
            ASSERT_NE(bg, nullptr);
            int lh = wm_font_height(bg->font, wm), S = wm->metrics.spacing;
            draw_now();
            box b = ink(bg, wm->theme.color2, 0, 0, 320, p->y);
            ASSERT_FALSE(b.empty());
            EXPECT_TRUE(ink(bg, wm->theme.color2, 0, p->y).empty());
            EXPECT_LE(b.x2, p->x + p->xsize);
            EXPECT_GE(b.y2 - b.y1, lh);  // more than one line
            if (r.cut) {
                EXPECT_EQ(p->y, 120);
                EXPECT_EQ(p->ysize, 120);
            } else {
                EXPECT_EQ(p->y + p->ysize, 240);
                EXPECT_LT(b.y2 - b.y1, 2 * lh);  // two lines
                EXPECT_GE(b.y1, S);
            }
        });
        EXPECT_EQ(kbd_open(f, r.name.c_str(), wm), KBD_KEY_CLOSE);
        EXPECT_EQ(next_step, steps.size());
    }
    wm_window_remove(f, wm);
}

// The rectangles of the keys as the layout places them: five rows of height
// / 5 (the rows centred, the last reaching the bottom), twelve units of
// width / 12, a key ending less than a unit before the right edge stretched
// to it. Each key is drawn one pixel narrower and lower than its cell.
struct KeyCell {
    int x, y, w, t;
    int code;
};
std::vector<KeyCell> key_cells(int xs, int ys) {
    static const int units[5][13] = {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2},
                                     {1, 1, 1, 5, 2, 2}};
    const char* rows[4] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'\\", "zxcvbnm,./"};
    const int last_row[6] = {KBD_KEY_MENU, KBD_KEY_SHIFT, '`', ' ', KBD_KEY_CLOSE, KBD_KEY_OK};
    std::vector<KeyCell> out;
    int64_t unit = (int64_t)xs * 32768 / 12;
    for (int r = 0; r < 5; r++) {
        int y = r * (ys / 5) + (ys % 5) / 2, t = ys / 5;
        if (y + t + 4 > ys) t = ys - y + 1;
        int64_t acc = 0;
        for (int i = 0; i < 13 && units[r][i]; i++) {
            int x = (int)(acc >> 15);
            acc += unit * units[r][i];
            int end = (int)(acc >> 15);
            if ((int64_t)end * 32768 > (int64_t)xs * 32768 - unit) end = xs + 1;
            int code = r == 4                     ? last_row[i]
                       : i < (int)strlen(rows[r]) ? (int)(unsigned char)rows[r][i]
                                                  : (int)KEY_BACKSPACE;
            out.push_back({x, y, end - x, t, code});
        }
    }
    return out;
}

// A question too long for the room above the panel shows the lines that
// fit, and its last shown line ends with an ellipsis right of its text; one
// that fits shows none. The keys' labels lie inside their keys at every
// size (the shrunk keyboard of a 320 x 240 window drew them taller than
// their rows, descenders in the next row). 230 characters in English and
// Russian; goldens at 640 x 480 at scale 2, 400 x 300 and 320 x 240 as a
// window system of 160 pixels per inch gives them.
TEST_F(Keyboard, LongQuestionEndsWithAnEllipsisAndLabelsFitTheirKeys) {
    const char* longer[2] = {
        "Type the name under which the new song is saved in the folder of the current project. Letters, "
        "digits, spaces and dashes may be used; a file of the same name that is already there is replaced at "
        "once, without any further question.",
        "Введите имя, под которым новая песня будет сохранена в папке текущего проекта. Можно использовать "
        "буквы, цифры, пробелы и дефисы; файл с тем же именем, который уже есть в этой папке, будет заменён "
        "сразу, без всякого иного вопроса."};
    const char* fitting[2] = {"Name of the new song file", "Имя нового файла песни"};
    const char* last_words[2][2] = {{"question.", "file"}, {"вопроса.", "песни"}};
    struct size {
        int w, h, scale;
        bool cut;  // the longer question is
        bool golden;
    };
    const size sizes[] = {{640, 480, 512, true, true},  {400, 300, 256, true, true},
                          {320, 240, 256, true, true},  {640, 480, 256, false, false},
                          {400, 300, 512, true, false}, {320, 240, 512, true, false}};
    sprofile_remove_key("ppi", nullptr);  // the window system's, as in the application
    for (int l = 0; l < 2; l++) {
        const char* lang = l ? "ru_RU" : "en_US";
        set_lang(lang);
        for (const size& sz : sizes) {
            std::string name = std::string(lang).substr(0, 2) + "_" + std::to_string(sz.w) + "x" +
                               std::to_string(sz.h) + "_" + std::to_string(sz.scale);
            SCOPED_TRACE(name);
            opt("scale", sz.scale);
            opt("fscale", sz.scale);
            wmtest::g_screen.ppi = 160;
            desk(sz.w, sz.h);
            wmtest::g_screen.ppi = 0;
            wm_window* f = field(root, "abc");
            for (const char* question : {longer[l], fitting[l], (const char*)nullptr}) {
                SCOPED_TRACE(question ? question : "no question");
                steps.clear();
                next_step = 0;
                frames = 0;
                steps.push_back([&] {
                    push_key(KEY_ESCAPE);  // taken once the checks are done
                    wm_window* p = wm->windows.kbd_win;
                    wm_window* bg = wm_window_find_by_name(root, "KBD BG", nullptr);
                    ASSERT_NE(p, nullptr);
                    ASSERT_NE(bg, nullptr);
                    wm_window* keys = p->children[1];
                    draw_now();
                    // Labels: ink of c_3 only inside the keys, none on the
                    // lines between them; every key but Space has some.
                    wm_color c3 = wm->theme.color3;
                    std::vector<KeyCell> cells = key_cells(keys->xsize, keys->ysize);
                    std::vector<int> ink_in(cells.size(), 0);
                    int outside = 0;
                    for (int y = 0; y < keys->ysize; y++)
                        for (int x = 0; x < keys->xsize; x++) {
                            if (at(keys, x, y) != c3) continue;
                            bool inside = false;
                            for (size_t i = 0; i < cells.size() && !inside; i++) {
                                const KeyCell& k = cells[i];
                                if (x >= k.x && x < k.x + k.w - 1 && y >= k.y && y < k.y + k.t - 1) {
                                    inside = true;
                                    ink_in[i]++;
                                }
                            }
                            outside += !inside;
                        }
                    EXPECT_EQ(outside, 0) << "label pixels outside their keys";
                    for (size_t i = 0; i < cells.size(); i++)
                        if (cells[i].code != ' ') {
                            EXPECT_GT(ink_in[i], 0) << "no label on key " << cells[i].code;
                        }
                    if (!question) return;
                    // The question: c_2 on the backdrop, inside the window
                    // above the panel, in its width.
                    wm_color c2 = wm->theme.color2;
                    int S = wm->metrics.spacing, lh = wm_font_height(bg->font, wm);
                    box b = ink(bg, c2);
                    ASSERT_FALSE(b.empty());
                    EXPECT_GE(b.x1, p->x);
                    EXPECT_LT(b.x2, p->x + p->xsize);
                    EXPECT_GE(b.y1, 0);
                    EXPECT_LT(b.y2, p->y - S);
                    // The ellipsis ends the last line, a spacing above the
                    // panel, with text left of it and nothing right of it.
                    int ly = p->y - S - lh, dots = -1;
                    for (int x = p->x; x < p->x + p->xsize && dots < 0; x++)
                        if (text_drawn_at(bg, "...", x, ly, c2)) dots = x;
                    if (question == fitting[l] || !sz.cut) {
                        // Whole: its last word ends the last line.
                        EXPECT_LT(dots, 0) << "an ellipsis after a question that fits";
                        const char* word = last_words[l][question == fitting[l]];
                        bool shown = false;
                        for (int x = p->x; x < p->x + p->xsize && !shown; x++)
                            shown = text_drawn_at(bg, word, x, ly, c2);
                        EXPECT_TRUE(shown) << "the question's end is not on its last line";
                        return;
                    }
                    ASSERT_GE(dots, 0) << "the last line shows no ellipsis";
                    int dots_end = dots + wm_font_string_xsize("...", bg->font, wm);
                    EXPECT_FALSE(ink(bg, c2, p->x, ly, dots - p->x, lh).empty());
                    EXPECT_TRUE(ink(bg, c2, dots_end, ly, p->x + p->xsize - dots_end, lh).empty());
                    // Not a line more would fit above.
                    EXPECT_LT(b.y1, lh + S) << "room for more of the question was left";
                    if (sz.golden) expect_golden("keyboard_question_" + name);
                });
                EXPECT_EQ(kbd_open(f, question, wm), KBD_KEY_CLOSE);
                EXPECT_EQ(next_step, steps.size());
            }
            wm_window_remove(f, wm);
        }
    }
}

// Goldens: a message dialog, a popup and the keyboard (with its edit menu
// open), in English and Russian.
TEST_F(Keyboard, Goldens) {
    for (const char* lang : {"en_US", "ru_RU"}) {
        set_lang(lang);
        std::string suffix = '_' + std::string(lang).substr(0, 2);
        desk();
        wm_window_draw(root, wm);
        wm_window* dec = dialog_open(wm_ui_string(38), wm_ui_string(60), wm_ui_string(3), 0, wm);
        ASSERT_NE(dec, nullptr);
        frame();
        expect_golden("dialog_message" + suffix);
        wm_window_remove(dec, wm);
        wm_regions_recalc(wm);

        std::string items =
            std::string(wm_ui_string(29)) + "\n" + wm_ui_string(30) + "\n" + "Copy|Ctrl+C\nSave@";
        wm_window* p = popup_open(wm_ui_string(18), items.c_str(), 40, 30, wm->theme.menu_color, 1, wm);
        ASSERT_NE(p, nullptr);
        wm_set_focus(p, wm);
        push_key(KEY_DOWN);
        dispatch();
        frame();
        expect_golden("popup_menu" + suffix);
        wm_window_remove(p, wm);
        wm_regions_recalc(wm);

        wm_window* f = field(root, "Hello");
        steps.clear();
        next_step = 0;
        steps.push_back([this] { tap(KBD_KEY_SHIFT); });
        steps.push_back([this] {
            int x, y;
            key_xy('G', &x, &y);
            wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
        });
        steps.push_back([this, suffix] {
            draw_now();
            expect_golden("keyboard" + suffix);
            int x, y;
            key_xy('G', &x, &y);
            wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, x, y, KEY_MOUSE_LEFT, 0, 1024, wm);
        });
        steps.push_back([this] { tap(KBD_KEY_MENU); });
        steps.push_back([this, suffix] {
            ASSERT_NE(popup(), nullptr);
            draw_now();
            expect_golden("keyboard_edit_menu" + suffix);
            push_key(KEY_ESCAPE);
        });
        steps.push_back([this] { tap(KBD_KEY_CLOSE); });
        EXPECT_EQ(kbd_open(f, nullptr, wm), KBD_KEY_CLOSE);
        EXPECT_EQ(next_step, steps.size());
        stop();
    }
}

}  // namespace

namespace {

// The on-screen keyboard's automatic setting: on for a touch screen, off on
// a desktop with a physical keyboard; the options decide when present.
TEST_F(Dialogs, KeyboardSettingFitsTheDevice) {
    struct row {
        uint32_t flags;
        const char* option;
        int want;
    };
    const row rows[] = {{0, nullptr, 0},
                        {WM_FLAG_TOUCHCONTROL, nullptr, 1},
                        {0, "show_virt_kbd", 1},
                        {WM_FLAG_TOUCHCONTROL, "hide_virt_kbd", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.option ? r.option : "automatic");
        sprofile_remove_key("show_virt_kbd", nullptr);
        sprofile_remove_key("hide_virt_kbd", nullptr);
        if (r.option) opt(r.option, 1);
        ASSERT_EQ(start(64, 48, r.flags), 0);
        EXPECT_EQ(wm->settings.show_virt_kbd, r.want);
        stop();
    }
}

}  // namespace
