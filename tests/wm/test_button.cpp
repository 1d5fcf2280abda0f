// Buttons, labels, dividers, resizers and the row layout: press and release
// with the touch margin, the focus handed back after a press, two-item menus,
// auto-repeat and its acceleration, the divider and resizer drags, row
// placement, and a golden frame of the widgets.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/wm/widget_test_util.h"

namespace {

struct calls {
    int action = 0, release = 0, press = 0;
    std::vector<int> action_values;
};
calls g;

int on_action(void*, wm_window* w, window_manager*) {
    g.action++;
    g.action_values.push_back(w->action_value);
    return 0;
}
void on_release(void*, wm_window*) {
    g.release++;
}
void on_press(void*, wm_window*) {
    g.press++;
}

int field_handler(wm_event* evt, window_manager*) {
    return evt->type == WM_EVT_FOCUS || evt->type == WM_EVT_UNFOCUS;
}

class Button : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        g = calls();
    }
    wm_window* button(const char* name, int x, int y, int w, int h, uint16_t options = 0) {
        wm->args.next_button_options = options;
        wm_window* b = wm_window_new(name, x, y, w, h, wm_get_color(90, 90, 90), root, button_handler, wm);
        wm_window_set_action(b, on_action, nullptr, wm);
        button_data* d = (button_data*)b->data;
        d->release_handler = on_release;
        d->press_handler = on_press;
        recalc();
        return b;
    }
};

TEST_F(Button, ReleaseInsideOrOutsideTheMargin) {
    struct row {
        const char* what;
        bool touch;
        int dx;  // release x relative to the button's left edge
        bool action;
    };
    for (bool touch : {false, true}) {
        // A fresh window manager per mode.
        if (started) stop();
        ASSERT_EQ(start(96, 64, touch ? (uint32_t)WM_FLAG_TOUCHCONTROL : 0u), 0);
        root = wm_window_new("root", 0, 0, 96, 64, 0, nullptr, wm_null_handler, wm);
        int m = touch ? wm->metrics.control_size / 2 : 0;
        const row rows[] = {
            {"inside", touch, 5, true},
            {"right edge", touch, 29, true},
            {"just past the margin on the right", touch, 30 + m, false},
            {"last pixel of the margin on the left", touch, -m, true},
            {"past the margin on the left", touch, -m - 1, false},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (touch ? " (touch)" : ""));
            g = calls();
            wm_window* b = button("OK", 20, 10, 30, 16);
            EXPECT_EQ(((button_data*)b->data)->touch_margin, m);
            down(25, 15);
            EXPECT_EQ(g.press, 1);
            up(20 + r.dx, 15);
            EXPECT_EQ(g.action, r.action ? 1 : 0);
            EXPECT_EQ(g.release, 1);
            wm_window_remove(b, wm);
            wmtest::advance_ms(1000);
        }
    }
}

// An action that removes its own button (a dialog's "Close") ends the
// release there: the button's record is gone, so no release handler runs.
TEST_F(Button, ActionMayRemoveTheButton) {
    screen();
    wm_window* b = button("Close", 20, 10, 30, 16);
    wm_window_set_action(
        b,
        [](void*, wm_window* w, window_manager* m) {
            g.action++;
            wm_window_remove(w, m);
            return 0;
        },
        nullptr, wm);
    down(25, 15);
    up(25, 15);
    EXPECT_EQ(g.action, 1);
    EXPECT_EQ(g.release, 0);
    EXPECT_TRUE(b->flags & WIN_FLAG_REMOVED);
}

TEST_F(Button, PressStartsOnlyInsideTheWindow) {
    ASSERT_EQ(start(96, 64, WM_FLAG_TOUCHCONTROL), 0);
    root = wm_window_new("root", 0, 0, 96, 64, 0, nullptr, wm_null_handler, wm);
    wm_window* b = button("OK", 20, 10, 30, 16);
    // A press event just outside the window (sent to it directly) does nothing.
    wm_event e{};
    e.type = WM_EVT_MOUSEBUTTONDOWN;
    e.key = KEY_MOUSE_LEFT;
    e.x = 19;
    e.y = 12;
    e.window = b;
    EXPECT_EQ(button_handler(&e, wm), 0);
    EXPECT_EQ(g.press, 0);
    e.key = KEY_MOUSE_RIGHT;
    e.x = 25;
    EXPECT_EQ(button_handler(&e, wm), 0);
}

TEST_F(Button, FocusGoesBackAfterThePress) {
    screen();
    wm_window* field = wm_window_new("field", 0, 40, 60, 16, 0, root, field_handler, wm);
    wm_window* b = button("OK", 20, 10, 30, 16);
    wm_set_focus(field, wm);
    down(25, 15);
    EXPECT_EQ(wm->windows.focus_win, b);
    up(25, 15);
    EXPECT_EQ(wm->windows.focus_win, field);
    EXPECT_EQ(g.action, 1);
    // Losing the focus in the middle of a press: release handler only.
    down(25, 15);
    wm_set_focus(field, wm);
    EXPECT_EQ(g.release, 2);
    EXPECT_EQ(g.action, 1);
    EXPECT_FALSE(((button_data*)b->data)->state & 1);
    up(25, 15);  // goes to the field now
    EXPECT_EQ(g.release, 2);
}

TEST_F(Button, TwoItemMenusFlip) {
    struct row {
        const char* items;
        uint16_t options;
        bool flips;
    };
    const row rows[] = {
        {"Off\nOn", BUTTON_FLAG_TWO_LINES, true},
        {"Off\nOn", BUTTON_FLAG_MENU_MARK, true},
        {"Off\nOn", 0, false},                      // popup
        {"A\nB\nC", BUTTON_FLAG_MENU_MARK, false},  // popup
        {"A\r\nB", BUTTON_FLAG_MENU_MARK, true},    // "\r" is no item break
    };
    screen();
    for (const row& r : rows) {
        SCOPED_TRACE(r.items);
        g = calls();
        wm_window* b = button("Mode", 10, 10, 40, 20, r.options);
        ASSERT_NE(button_set_menu(b, r.items), nullptr);
        int start = button_get_menu_value(b);
        EXPECT_EQ(start, (r.options & BUTTON_FLAG_TWO_LINES) ? 0 : -1);
        std::vector<int> want;
        int v = start;
        for (int i = 0; i < 3; i++) {
            down(15, 15);
            up(15, 15);
            wmtest::advance_ms(1000);
            if (r.flips) {
                v = v < 1 ? v + 1 : 0;
                want.push_back(v);
            } else {
                // The press ends in a popup; the calls come with its choice
                // (Down, Enter: the first item), and it closes.
                ASSERT_NE(wm_window_find_by_handler(root, popup_handler), nullptr);
                EXPECT_EQ(g.release, i);
                wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_DOWN, 0, 0, wm);
                wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ENTER, 0, 0, wm);
                dispatch();
                EXPECT_EQ(wm_window_find_by_handler(root, popup_handler), nullptr);
                v = 0;
                want.push_back(0);
            }
        }
        EXPECT_EQ(g.action_values, want);
        EXPECT_EQ(g.release, 3);
        EXPECT_EQ(button_get_menu_value(b), v);
        wm_window_remove(b, wm);
    }
}

TEST_F(Button, SettersAndGettersOnNothing) {
    screen();
    EXPECT_EQ(button_set_text(nullptr, "x"), nullptr);
    EXPECT_EQ(button_set_menu(root, "a\nb"), nullptr);  // not a button
    EXPECT_EQ(button_get_menu_value(nullptr), -1);
    EXPECT_EQ(button_get_prev_menu_value(nullptr), -1);
    button_set_menu_value(nullptr, 3);
    wm_window* b = button("OK", 0, 0, 10, 10);
    button_set_menu(b, "a\nb\nc");
    EXPECT_EQ(((button_data*)b->data)->menu_lines, 3u);
    button_set_menu_value(b, 2);
    down(2, 2);
    EXPECT_EQ(button_get_prev_menu_value(b), 2);
    // A button window without its record.
    wm_window* bare = wm_window_new("bare", 0, 0, 10, 10, 0, root, nullptr, wm);
    bare->handler = button_handler;
    wm_event e{};
    e.type = WM_EVT_DRAW;
    e.window = bare;
    EXPECT_EQ(button_handler(&e, wm), 0);
    EXPECT_NE(log_text().find("ERROR: Event to window (bare) without data\n"), std::string::npos);
    bare->handler = nullptr;
}

TEST_F(Button, WidthForText) {
    screen();
    int f = wm->font.default_font;
    int w = wm_font_string_xsize("A very long button text", f, wm) + wm_font_char_width(' ', f, wm);
    EXPECT_EQ(button_xsize("A very long button text", f, 0, wm), w);
    int wx = wm_font_string_xsize("x", f, wm) + wm_font_char_width(' ', f, wm);
    EXPECT_EQ(button_xsize("x", f, 0, wm), std::max(wx, wm->metrics.button_xsize));
    EXPECT_EQ(button_xsize("x", f, 1, wm), std::max(wx, wm->metrics.small_button_size));
    wm->metrics.button_xsize = 200;
    EXPECT_EQ(button_xsize("x", f, 0, wm), 200);
}

TEST_F(Button, AutorepeatAcceleration) {
    struct row {
        int ar_f2;
        uint32_t t;
        uint32_t period;
    };
    const row rows[] = {
        {20, 0, 50},   {20, 1999, 50}, {20, 2000, 50}, {20, 2999, 50}, {20, 3000, 16},
        {20, 6000, 5}, {20, 9000, 1},  {20, 30000, 1}, {7, 100, 142},  {0, 100, 0},
        {0, 1999, 0},  {0, 5000, 1},   {1000, 10, 1},
    };
    screen();
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "ar_f2 " << r.ar_f2 << " t " << r.t);
        wm->queue.ar_f2 = r.ar_f2;
        wm_timer t{};
        uint32_t first = wmtest::g_ms - r.t;
        button_autorepeat_period(&t, first, wm);
        EXPECT_EQ(t.period, r.period);
    }
}

TEST_F(Button, AutorepeatWhileHeld) {
    screen();
    EXPECT_EQ(wm->queue.ar_d2, 500);
    EXPECT_EQ(wm->queue.ar_f2, 20);
    wm_window* b = button("+", 10, 10, 20, 20, BUTTON_FLAG_AUTOREPEAT | BUTTON_FLAG_NO_FRAME);
    int timers = wm->timers_num;
    down(15, 15);
    EXPECT_EQ(wm->timers_num, timers + 1);
    auto step = [&](uint32_t ms) {
        wmtest::advance_ms(ms);
        wm->video.frame_flag = 1;  // timers fire once per frame
        wm_loop_step(wm);
    };
    step(499);
    EXPECT_EQ(g.action, 0);
    step(1);
    EXPECT_EQ(g.action, 1);
    step(50);
    EXPECT_EQ(g.action, 2);
    // Outside: the timer runs on but calls nothing.
    move(60, 50);
    step(50);
    step(50);
    EXPECT_EQ(g.action, 2);
    EXPECT_EQ(wm->timers_num, timers + 1);
    move(15, 15);
    step(50);
    EXPECT_EQ(g.action, 3);
    // The release inside runs it once more and ends the timer.
    up(15, 15);
    EXPECT_EQ(g.action, 4);
    EXPECT_EQ(wm->timers_num, timers);
    EXPECT_EQ(((button_data*)b->data)->timer, -1);
}

TEST_F(Button, AutorepeatWithoutFreeTimer) {
    screen();
    int free_slots = WM_TIMERS - wm->timers_num;
    for (int i = 0; i < free_slots; i++)
        wm_timer_add([](void*, wm_timer*, window_manager*) {}, nullptr, 100000, wm);
    wm_window* b = button("+", 10, 10, 20, 20, BUTTON_FLAG_AUTOREPEAT);
    down(15, 15);
    EXPECT_EQ(((button_data*)b->data)->timer, -1);
    up(15, 15);
    EXPECT_EQ(g.action, 1);
}

TEST_F(Button, LabelHandsTheFocusBack) {
    screen();
    wm_window* field = wm_window_new("field", 0, 40, 60, 16, 0, root, field_handler, wm);
    wm_window* l = wm_window_new("Label", 0, 0, 40, 12, 0, root, label_handler, wm);
    recalc();
    wm_set_focus(field, wm);
    down(5, 5);
    EXPECT_EQ(wm->windows.focus_win, l);
    up(5, 5);
    EXPECT_EQ(wm->windows.focus_win, field);
}

TEST_F(Button, DividerDragsWidthOrPosition) {
    screen(200, 100);
    wm_window* div = wm_window_new("div", 50, 0, 8, 100, 0, root, divider_handler, wm);
    int moves = 0;
    wm_window_set_action(
        div,
        [](void* u, wm_window*, window_manager*) {
            (*(int*)u)++;
            return 0;
        },
        &moves, wm);
    recalc();
    EXPECT_EQ(divider_get_flags(div), 8u);
    down(53, 50);
    move(63, 52);
    EXPECT_EQ(div->x, 60);
    EXPECT_EQ(div->y, 2);
    EXPECT_EQ(moves, 0);  // no value range
    up(63, 52);
    divider_set_flags(div, 8 | DIVIDER_FLAG_XSIZE);
    wmtest::advance_ms(1000);
    down(63, 50);
    move(73, 50);
    EXPECT_EQ(div->x, 60);
    EXPECT_EQ(div->xsize, 18);
    up(73, 50);
    EXPECT_EQ(divider_get_flags(nullptr), 0u);

    // A value range: the value follows the drag along the axis, clamped.
    wm->args.next_divider_min = 0;
    wm->args.next_divider_max = 10;
    wm_window* vd = wm_window_new("vd", 100, 40, 60, 8, 0, root, divider_handler, wm);
    wm_window_set_action(
        vd,
        [](void* u, wm_window*, window_manager*) {
            (*(int*)u)++;
            return 0;
        },
        &moves, wm);
    recalc();
    EXPECT_EQ(wm->args.next_divider_max, 0);
    down(110, 44);
    move(114, 44);
    EXPECT_EQ(((divider_data*)vd->data)->value, 4);
    move(140, 44);
    EXPECT_EQ(((divider_data*)vd->data)->value, 10);
    EXPECT_EQ(moves, 2);
    up(140, 44);
}

// Value mode: a press on the thumb of a vertical divider drags the value
// along y while the divider follows x only; a press beside it moves the
// divider and leaves the value.
TEST_F(Button, DividerValueThumb) {
    screen(200, 160);
    wm->args.widget_flags = 1;  // vertical
    wm->args.next_divider_min = 0;
    wm->args.next_divider_max = 100;
    wm_window* d = wm_window_new("vd", 50, 10, 10, 120, 0, root, divider_handler, wm);
    EXPECT_EQ(wm->args.widget_flags, 0);
    int calls_n = 0;
    wm_window_set_action(
        d,
        [](void* u, wm_window*, window_manager*) {
            (*(int*)u)++;
            return 0;
        },
        &calls_n, wm);
    divider_set_flags(d, 8 | DIVIDER_FLAG_VALUE);
    wm->screen.direct_draw = 1;
    frame();  // the draw sizes the thumb
    divider_data* dd = (divider_data*)d->data;
    int t = std::max(wm->metrics.control_size, 120 / 4);
    ASSERT_EQ(dd->thumb_len, t);
    int r = 120 - t;
    down(55, 12);
    EXPECT_EQ(dd->drag, 2);
    move(58, 12 + r / 2);
    EXPECT_EQ(dd->value, 100 * (r / 2) / r);
    EXPECT_EQ(d->x, 53);
    EXPECT_EQ(d->y, 10);
    EXPECT_EQ(calls_n, 1);
    up(58, 12 + r / 2);
    EXPECT_EQ(dd->drag, 0);
    EXPECT_EQ(d->color, dd->normal_color);
    // Below the thumb: an ordinary drag, the value stays.
    wmtest::advance_ms(1000);
    int p = dd->value * (120 - t) / 100;
    int y = 10 + p + t + 2;
    down(55, y);
    EXPECT_EQ(dd->drag, 1);
    move(55, y + 5);
    EXPECT_EQ(d->y, 15);
    EXPECT_EQ(calls_n, 1);
    up(55, y + 5);
}

TEST_F(Button, ResizerWantedSize) {
    screen(200, 100);
    wm_window* r = wm_window_new("rs", 100, 40, 20, 20, 0, root, resizer_handler, wm);
    int calls_n = 0;
    wm_window_set_action(
        r,
        [](void* u, wm_window*, window_manager*) {
            (*(int*)u)++;
            return 0;
        },
        &calls_n, wm);
    resizer_set_min_size(r, 15, 12);
    recalc();
    int w = 0, h = 0;
    down(105, 45);
    move(95, 35);  // left and up: both grow
    resizer_get_size(r, &w, &h);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(h, 30);
    move(130, 70);  // right and down: limited by the minimum
    resizer_get_size(r, &w, nullptr);
    resizer_get_size(r, nullptr, &h);
    EXPECT_EQ(w, 15);
    EXPECT_EQ(h, 12);
    EXPECT_EQ(calls_n, 2);
    up(130, 70);
    // Flag bit 0: dragging down makes it taller.
    resizer_set_flags(r, 1);
    EXPECT_EQ(resizer_get_flags(r), 1u);
    wmtest::advance_ms(1000);
    down(105, 45);
    move(105, 55);
    resizer_get_size(r, &w, &h);
    EXPECT_EQ(h, 30);
    up(105, 55);
}

TEST_F(Button, RowLayoutColumns) {
    screen(200, 100);
    row_layout row;
    row_layout_init(&row, wm);
    wm_window* a = wm_window_new("a", 0, 0, 10, 12, 0, root, nullptr, wm);
    wm_window* hid = wm_window_new("h", 0, 0, 10, 30, 0, root, nullptr, wm);
    wm_window* c = wm_window_new("c", 0, 0, 10, 16, 0, root, nullptr, wm);
    wm_window_set_hidden(hid);
    row_layout_add(&row, a);
    row_layout_add(&row, hid);
    row_layout_add(&row, c);
    EXPECT_EQ(row_layout_add(&row, nullptr), 0);
    row_layout_place(&row, 3);
    EXPECT_EQ(row.y, 16 + wm->metrics.spacing);  // the hidden one's height does not count
    EXPECT_EQ(row.count, 0);
    recalc();
    EXPECT_EQ(a->x, 0);
    EXPECT_EQ(a->xsize, 100 - wm->metrics.half_spacing);
    EXPECT_EQ(c->x, 100);
    EXPECT_EQ(c->xsize, 100);  // the last column reaches the right edge
    // A row of hidden windows only: no advance.
    row_layout_add(&row, hid);
    row_layout_place(&row, 3);
    EXPECT_EQ(row.y, 16 + wm->metrics.spacing);
    row_layout_deinit(&row);
    EXPECT_EQ(row.wins, nullptr);
}

// The drawing takes "\r" as a line break too: with "\r\n" line ends the
// line of number 1 is the empty one between "\r" and "\n".
TEST_F(Button, SecondLineCountsCarriageReturns) {
    screen(96, 64);
    wm->screen.direct_draw = 1;
    wm_window* b = button("Mode", 4, 4, 60, 30, BUTTON_FLAG_TWO_LINES | BUTTON_FLAG_NO_FRAME);
    button_set_menu(b, "Low\r\nHigh");
    EXPECT_EQ(((button_data*)b->data)->menu_lines, 2u);
    auto second_line_inked = [&](int value) {
        button_set_menu_value(b, value);
        frame();
        int n = 0;
        for (int y = 4 + 15 + 1; y < 4 + 30; y++)
            for (int x = 4; x < 64; x++)
                n += wm->video.fb[wm->video.fb_offset + y * wm->video.fb_ypitch + x * wm->video.fb_xpitch] !=
                     b->color;
        return n;
    };
    EXPECT_GT(second_line_inked(0), 0);  // "Low"
    EXPECT_EQ(second_line_inked(1), 0);  // the empty line
    EXPECT_GT(second_line_inked(2), 0);  // "High"
    EXPECT_EQ(second_line_inked(3), 0);  // no such line
}

// The widgets as a user sees them, each checked against its drawing rules:
// the button's frame one eighth toward c_3, the text centred (or from x = 1
// with the option), one pixel lower while pressed, the two lines of a
// two-line button, the label's half tone and the divider's grip.
TEST_F(Button, Frame) {
    realistic_screen();
    wm->screen.direct_draw = 1;
    int bw = wm->metrics.button_xsize, bh = wm->metrics.button_ysize, g = 8;
    wm_window* ok = button("OK", g, g, bw, bh);
    wm_window* held = button("Held", 2 * g + bw, g, bw, bh);
    wm_window* same = button("Held", 3 * g + 2 * bw, g, bw, bh);
    wm_window* wide = button("A wide text", g, 2 * g + bh, bw / 2, bh);
    wm_window* left = button("A wide text", 2 * g + bw, 2 * g + bh, bw / 2, bh, BUTTON_FLAG_LEFT);
    wm_window* two = button("Mode", g, 3 * g + 2 * bh, bw, bh, BUTTON_FLAG_TWO_LINES | BUTTON_FLAG_NO_FRAME);
    button_set_menu(two, "Off\nOn");
    button_set_menu_value(two, 1);
    wm_window* label = wm_window_new("Label", 2 * g + bw, 3 * g + 2 * bh, bw, bh, 0, root, label_handler, wm);
    wm_window* div = wm_window_new("div", 3 * g + 2 * bw, 2 * g + bh, 12, 2 * bh, wm_get_color(60, 60, 90),
                                   root, divider_handler, wm);
    frame();
    down(held->screen_x + 2, held->screen_y + 2);  // pressed look
    frame();
    expect_golden("buttons");

    const wm_color base = wm_get_color(90, 90, 90), c2 = wm->theme.color2, c3 = wm->theme.color3;
    wm_color pressed =
        wm_color_blend(base, wm->theme.pressed_button_color, wm->theme.pressed_button_color_opacity);
    EXPECT_EQ(wm_button_shade(wm_get_color(0x1e, 0x1e, 0x1e), wm), wm_get_color(0x3a, 0x3a, 0x3a));
    struct Frame {
        wm_window* w;
        wm_color fill;
    } frames[] = {{ok, base}, {held, pressed}, {same, base}};
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.w->name);
        EXPECT_EQ(at(f.w, 0, 0), wm_button_shade(f.fill, wm));
        EXPECT_EQ(at(f.w, bw - 1, bh - 1), wm_button_shade(f.fill, wm));
        EXPECT_EQ(at(f.w, 1, 1), f.fill);
    }
    int lh = wm_font_height(ok->font, wm);
    box t = ink(ok, c3);
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.x1, (bw - wm_font_string_xsize("OK", ok->font, wm)) / 2);
    EXPECT_GE(t.y1, (bh - lh) / 2);
    EXPECT_LT(t.y2, (bh - lh) / 2 + lh);
    box up_text = ink(same, c3), down_text = ink(held, c3);
    EXPECT_EQ(down_text.x1, up_text.x1);
    EXPECT_EQ(down_text.y1, up_text.y1 + 1);
    // Too wide: with the option the text starts at x = 1; without, it is
    // centred, so the same columns show shifted by its (negative) start - 1.
    int x0 = (wide->xsize - wm_font_string_xsize("A wide text", wide->font, wm)) / 2;
    ASSERT_LT(x0, 0);
    EXPECT_EQ(ink(left, c3).x1, 1);
    auto column = [&](wm_window* w, int i) { return !ink(w, c3, i, 1, 1, bh - 2).empty(); };
    for (int i = 1; i + 1 - x0 < wide->xsize - 1; i++)
        EXPECT_EQ(column(wide, i), column(left, i + 1 - x0)) << i;
    // Two lines in the small font: the text above the middle, the item below
    // in c_2, both from x = 1; no frame.
    int sh = wm_font_height(two->font, wm);
    box l1 = ink(two, c3), l2 = ink(two, c2);
    ASSERT_FALSE(l1.empty());
    ASSERT_FALSE(l2.empty());
    EXPECT_EQ(l1.x1, 1);
    EXPECT_GE(l1.y1, bh / 2 - sh);
    EXPECT_LT(l1.y2, bh / 2);
    EXPECT_EQ(l2.x1, 1);
    EXPECT_GE(l2.y1, bh / 2 + 1);
    EXPECT_LT(l2.y2, bh / 2 + 1 + sh);
    EXPECT_LT(l2.x2, 1 + wm_font_string_xsize("On", two->font, wm));
    EXPECT_EQ(at(two, 0, 0), base);
    // The label takes the half tone of c_2 and its parent's colour, centred.
    box lt = ink(label, wm_color_average(c2, root->color));
    ASSERT_FALSE(lt.empty());
    EXPECT_EQ(lt.x1, 0);
    int ly = (bh - wm_font_height(label->font, wm)) / 2;
    EXPECT_GE(lt.y1, ly);
    EXPECT_LT(lt.y2, ly + wm_font_height(label->font, wm));
    // The divider's grip: four squares of the spacing in the shade.
    int sp = wm->metrics.spacing, hs = wm->metrics.half_spacing, cx = div->xsize / 2, cy = div->ysize / 2;
    wm_color grip = wm_button_shade(div->color, wm);
    EXPECT_EQ(at(div, cx - sp, cy - sp), grip);
    EXPECT_EQ(at(div, cx + hs + sp - 1, cy + hs + sp - 1), grip);
    EXPECT_EQ(at(div, cx, cy), div->color);
    up(held->screen_x + 2, held->screen_y + 2);
}

}  // namespace
