// The list widget: creation options, centring a selection, the scrollbar
// that follows the content, pointer selection and dragging, edge
// auto-scrolling, keys and their action codes, and a golden frame.
#include <string>
#include <vector>

#include "base/slist.h"
#include "tests/wm/widget_test_util.h"

namespace {

struct call {
    int action;
    int value;
};
std::vector<call> g_calls;

int on_action(void*, wm_window* w, window_manager*) {
    g_calls.push_back({list_get_action(w), w->action_value});
    return 0;
}

class List : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        g_calls.clear();
    }
    // A list of n items "item i" at (0, 0); rows of height h when h > 0.
    wm_window* make(int w, int h, int n, int row = 20, uint8_t options = 0) {
        wm->args.next_list_options = options;
        wm_window* l = wm_window_new("List", 0, 0, w, h, wm_get_color(30, 30, 60), root, list_handler, wm);
        slist* it = list_get_items(l);
        for (int i = 0; i < n; i++) slist_add_item(("item " + std::to_string(i)).c_str(), 0, it);
        wm_window_set_action(l, on_action, nullptr, wm);
        if (row > 0) wm->metrics.list_item_ysize = row;
        return l;
    }
    slist* items(wm_window* l) { return list_get_items(l); }
    int scroll(wm_window* l) { return items(l)->scroll_offset; }
    int sel(wm_window* l) { return items(l)->selected; }
    wm_window* bar(wm_window* l) { return wm_window_find_by_name(l, "scroll", scrollbar_handler); }
    int key(wm_window* l, int k, int flags = 0) {
        wm_event e{};
        e.type = WM_EVT_BUTTONDOWN;
        e.key = (uint32_t)k;
        e.flags = (uint16_t)flags;
        e.window = l;
        return list_handler(&e, wm);
    }
    void click(int x, int y, int k = KEY_MOUSE_LEFT) {
        down(x, y, k);
        up(x, y, k);
    }
    void step_ms(uint32_t ms) {
        wmtest::advance_ms(ms);
        wm->video.frame_flag = 1;  // timers run once per frame
        wm_loop_step(wm);
    }
};

TEST_F(List, CreationOptionsAndAccessors) {
    screen(200, 120);
    int cs = wm->metrics.control_size;
    wm_window* l = make(120, 100, 0, 0, 1 | 8);
    EXPECT_EQ(wm->args.next_list_options, 8);  // only bits 0 to 2 are its own
    wm_window* sb = bar(l);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(wm->args.scrollbar_flags, 0);
    recalc();
    EXPECT_EQ(sb->x, 120 - cs);
    EXPECT_EQ(sb->y, 0);
    EXPECT_EQ(sb->xsize, cs);
    EXPECT_EQ(sb->ysize, 100);
    EXPECT_EQ(sel(l), -1);
    EXPECT_EQ(scroll(l), 0);
    EXPECT_EQ(list_get_action(l), 0);

    wm_window* bare = make(120, 100, 0, 0, 2);
    EXPECT_EQ(bar(bare), nullptr);
    EXPECT_EQ(bare->children_count, 0);

    // Windows that are not lists, and none.
    EXPECT_EQ(list_get_items(root), nullptr);
    EXPECT_EQ(list_get_items(nullptr), nullptr);
    EXPECT_EQ(list_get_action(sb), 0);
    list_set_flags(root, 1);
    EXPECT_EQ(list_select(root, 0, 1), root);
    EXPECT_EQ(list_select(nullptr, 0, 1), nullptr);
    wm_window_remove(l, wm);
    EXPECT_EQ(list_get_items(l), nullptr);  // freed at closing
}

TEST_F(List, SelectCentresWhenTheListAllows) {
    struct row {
        int index;
        int scroll;
    };
    const row rows[] = {{50, 910}, {99, 1800}, {1, 0}, {5, 10}, {10, 110}};
    screen(200, 240);
    wm_window* l = make(150, 200, 100);
    recalc();
    // Before the first draw the show waits for the row height.
    list_select(l, 50, 1);
    EXPECT_EQ(sel(l), 50);
    EXPECT_EQ(scroll(l), 0);
    frame();
    EXPECT_EQ(scroll(l), 910);
    for (const row& r : rows) {
        SCOPED_TRACE(r.index);
        list_select(l, r.index, 1);
        EXPECT_EQ(sel(l), r.index);
        EXPECT_EQ(scroll(l), r.scroll);
    }
    // Out of range and without show: the scroll stays.
    list_select(l, 100, 1);
    list_select(l, -1, 1);
    EXPECT_EQ(sel(l), 10);
    list_select(l, 60, 0);
    EXPECT_EQ(sel(l), 60);
    EXPECT_EQ(scroll(l), 110);
}

TEST_F(List, ScrollbarFollowsTheContent) {
    screen(200, 240);
    int cs = wm->metrics.control_size;
    wm_window* l = make(150, 200, 5);
    frame();
    wm_window* sb = bar(l);
    EXPECT_FALSE(sb->visible);  // 100 pixels fit in 200
    for (int i = 5; i < 30; i++) slist_add_item("more", 0, items(l));
    list_select(l, 20, 1);
    frame();
    EXPECT_TRUE(sb->visible);
    EXPECT_EQ(scroll(l), 310);  // 20 x 20 + 10 - 100
    EXPECT_EQ(scrollbar_get_value(sb), 310);
    scrollbar_set_value(sb, 40);  // max = 600 - 200
    EXPECT_EQ(scrollbar_get_value(sb), 40);
    // A drag on the bar moves the list through the scrollbar's action.
    scrollbar_set_value(sb, 0);
    sb->action_handler(sb->action_user_data, sb, wm);
    EXPECT_EQ(scroll(l), 0);
    // Clicking the lower arrow steps one row.
    wm_window* arrow = sb->children[1];
    click(arrow->screen_x + 1, arrow->screen_y + 1);
    EXPECT_EQ(scroll(l), 20);

    // Narrower than three controls: never a scrollbar.
    wm_window* thin = make(3 * cs - 1, 100, 30);
    thin->x = 160;
    frame();
    EXPECT_FALSE(bar(thin)->visible);
}

TEST_F(List, PointerActions) {
    struct row {
        const char* what;
        int first_y, second_y;  // rows of 20: y 30 is item 1, y 70 item 3
        bool double_click;
        int key;
        int action, selected;
    };
    const row rows[] = {
        {"click", -1, 30, false, KEY_MOUSE_LEFT, 3, 1},
        {"secondary click", -1, 70, false, KEY_MOUSE_RIGHT, 4, 3},
        {"double click on the selected item", 30, 30, true, KEY_MOUSE_LEFT, 5, 1},
        {"double click that moves the selection", 30, 70, true, KEY_MOUSE_LEFT, 3, 3},
        {"two slow clicks on one item", 30, 30, false, KEY_MOUSE_LEFT, 3, 1},
        {"below the last item keeps the selection", 30, 150, false, KEY_MOUSE_LEFT, 3, 1},
    };
    screen(200, 240);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        wm_window* l = make(150, 200, 6);
        frame();
        if (r.first_y >= 0) {
            click(10, r.first_y);
            if (!r.double_click) wmtest::advance_ms(2000);
        }
        g_calls.clear();
        click(10, r.second_y, r.key);
        ASSERT_EQ(g_calls.size(), 1u);
        EXPECT_EQ(g_calls[0].action, r.action);
        EXPECT_EQ(g_calls[0].value, r.selected);
        EXPECT_EQ(sel(l), r.selected);
        wm_window_remove(l, wm);
        wmtest::advance_ms(2000);
    }
}

TEST_F(List, PressRules) {
    screen(200, 240);
    wm_window* l = make(150, 200, 6);
    frame();
    down(10, 30);
    // A second press, a move or release with another key change nothing.
    wm_event e{};
    e.window = l;
    e.type = WM_EVT_MOUSEBUTTONDOWN;
    e.key = KEY_MOUSE_RIGHT;
    e.y = 70;
    EXPECT_EQ(list_handler(&e, wm), 1);
    e.type = WM_EVT_MOUSEMOVE;
    EXPECT_EQ(list_handler(&e, wm), 0);
    e.type = WM_EVT_MOUSEBUTTONUP;
    EXPECT_EQ(list_handler(&e, wm), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(sel(l), 1);
    // Moving with the key held drags the selection, limited to the items.
    move(10, 70);
    EXPECT_EQ(sel(l), 3);
    move(10, 190);
    EXPECT_EQ(sel(l), 5);
    up(10, 190);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].action, 3);
    EXPECT_EQ(g_calls[0].value, 5);
    // A release without a press is taken and does nothing.
    e.key = KEY_MOUSE_LEFT;
    EXPECT_EQ(list_handler(&e, wm), 1);
    EXPECT_EQ(g_calls.size(), 1u);
    // Touches are swallowed.
    e.type = WM_EVT_TOUCHBEGIN;
    EXPECT_EQ(list_handler(&e, wm), 1);
}

TEST_F(List, PointerBeforeTheFirstDraw) {
    // Drawing waits for the loop step, so a press can come first: the row
    // height metric and the window height stand in for the drawn ones.
    screen(200, 240);
    wm_window* l = make(150, 200, 30);
    recalc();
    down(10, 30);
    EXPECT_EQ(sel(l), 1);
    move(10, 70);
    EXPECT_EQ(sel(l), 3);
    up(10, 70);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].value, 3);
    down(10, 10, KEY_MOUSE_SCROLLDOWN);
    EXPECT_EQ(scroll(l), 20);
}

TEST_F(List, WheelScrollsByRows) {
    struct row {
        int key, presses, scroll;
    };
    const row rows[] = {
        {KEY_MOUSE_SCROLLDOWN, 1, 20}, {KEY_MOUSE_SCROLLDOWN, 3, 80}, {KEY_MOUSE_SCROLLDOWN, 50, 400},
        {KEY_MOUSE_SCROLLUP, 1, 380},  {KEY_MOUSE_SCROLLUP, 50, 0},
    };
    screen(200, 240);
    wm_window* l = make(150, 200, 30);
    frame();
    for (const row& r : rows) {
        for (int i = 0; i < r.presses; i++) {
            down(10, 10, r.key);
            up(10, 10, r.key);
        }
        EXPECT_EQ(scroll(l), r.scroll) << r.key << " x " << r.presses;
    }
    EXPECT_TRUE(g_calls.empty());
    // Content that fits does not scroll.
    wm_window* s = make(150, 200, 3);
    s->x = 0;
    wm_window_to_front(s);
    frame();
    down(10, 10, KEY_MOUSE_SCROLLDOWN);
    EXPECT_EQ(scroll(s), 0);
}

TEST_F(List, DragScrollsWithoutScrollbar) {
    screen(200, 240);
    int cs = wm->metrics.control_size;
    wm_window* l = make(3 * cs - 1, 100, 8);  // 160 pixels of content in 100
    frame();
    ASSERT_FALSE(bar(l)->visible);
    down(5, 50);
    EXPECT_EQ(sel(l), 2);  // the press still selects
    move(5, 20);
    EXPECT_EQ(scroll(l), 30);
    EXPECT_EQ(sel(l), 2);  // dragging moves the content, not the selection
    move(5, 90);
    EXPECT_EQ(scroll(l), 0);  // clamped at the top
    move(5, 0);
    EXPECT_EQ(scroll(l), 50);
    up(5, 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].action, 3);
    EXPECT_EQ(g_calls[0].value, 2);
    wmtest::advance_ms(2000);
    down(5, 95);
    EXPECT_EQ(sel(l), 7);  // (50 + 95) / 20
    move(5, 0);
    EXPECT_EQ(scroll(l), 60);  // and at the bottom: 160 - 100
    up(5, 0);
}

TEST_F(List, EdgeAutoScroll) {
    screen(200, 240);
    wm_window* l = make(150, 200, 30);
    frame();
    int timers = wm->timers_num;
    down(10, 50);   // item 2
    move(10, 190);  // bottom band: item 9
    EXPECT_EQ(sel(l), 9);
    EXPECT_EQ(wm->timers_num, timers + 1);
    step_ms(500);  // 8 rows a second: 80 pixels
    EXPECT_EQ(scroll(l), 80);
    EXPECT_EQ(sel(l), 9);  // the selection waits for the next move
    step_ms(500);
    EXPECT_EQ(scroll(l), 160);
    move(10, 191);
    EXPECT_EQ(sel(l), 17);
    step_ms(10000);
    EXPECT_EQ(scroll(l), 400);  // stops at the end of the list
    step_ms(100);
    EXPECT_EQ(scroll(l), 400);
    move(10, 100);  // the middle stops it
    EXPECT_EQ(wm->timers_num, timers);
    int s = scroll(l);
    step_ms(1000);
    EXPECT_EQ(scroll(l), s);
    // The top band scrolls up.
    move(10, 5);
    step_ms(250);
    EXPECT_EQ(scroll(l), 400 - 40);
    up(10, 5);
    EXPECT_EQ(wm->timers_num, timers);
    // Losing the focus ends a press and its edge scrolling.
    down(10, 100);
    move(10, 195);
    EXPECT_EQ(wm->timers_num, timers + 1);
    wm_event e{};
    e.window = l;
    e.type = WM_EVT_UNFOCUS;
    EXPECT_EQ(list_handler(&e, wm), 1);
    EXPECT_EQ(wm->timers_num, timers);
    s = scroll(l);
    step_ms(1000);
    EXPECT_EQ(scroll(l), s);
    // Closing removes a running timer.
    down(10, 100);
    move(10, 195);
    EXPECT_EQ(wm->timers_num, timers + 1);
    wm_window_remove(l, wm);
    EXPECT_EQ(wm->timers_num, timers);
}

TEST_F(List, Keys) {
    struct row {
        const char* what;
        uint32_t flags;
        int start;  // selection before, scroll 0
        int key, mods;
        int answer, action, selected, scroll;
    };
    // 30 rows of 20 in 200: 10 visible rows.
    const row rows[] = {
        {"down", 0, 3, KEY_DOWN, 0, 1, 1, 4, 0},
        {"down past the bottom edge", 0, 9, KEY_DOWN, 0, 1, 1, 10, 20},
        {"down on the last item", 0, 29, KEY_DOWN, 0, 1, 1, 29, 400},
        {"up", 0, 3, KEY_UP, 0, 1, 1, 2, 0},
        {"up at the first item", 0, 0, KEY_UP, 0, 1, 1, 0, 0},
        {"page down", 0, 3, KEY_PAGEDOWN, 0, 1, 1, 13, 80},
        {"page down on the last page", 0, 25, KEY_PAGEDOWN, 0, 1, 1, 29, 400},
        {"page up", 0, 12, KEY_PAGEUP, 0, 1, 1, 2, 0},
        {"page up near the top", 0, 4, KEY_PAGEUP, 0, 1, 1, 0, 0},
        {"enter", 0, 3, KEY_ENTER, 0, 1, 2, 3, 0},
        {"space", 0, 3, KEY_SPACE, 0, 1, 2, 3, 0},
        {"right", 0, 3, KEY_RIGHT, 0, 1, 2, 3, 0},
        {"right not handled", 0x02, 3, KEY_RIGHT, 0, 0, 0, 3, 0},
        {"escape", 0, 3, KEY_ESCAPE, 0, 1, 6, 3, 0},
        {"escape not handled", 0x01, 3, KEY_ESCAPE, 0, 0, 0, 3, 0},
        {"backspace", 0, 3, KEY_BACKSPACE, 0, 1, 7, 3, 0},
        {"left", 0, 3, KEY_LEFT, 0, 1, 7, 3, 0},
        {"left not handled", 0x04, 3, KEY_LEFT, 0, 0, 0, 3, 0},
        {"ctrl+down", 0, 3, KEY_DOWN, EVT_FLAG_CTRL, 1, 0, 3, 0},
        {"shift+enter", 0, 3, KEY_ENTER, EVT_FLAG_SHIFT, 1, 0, 3, 0},
        {"a letter", 0, 3, 'a', 0, 0, 0, 3, 0},
    };
    screen(200, 240);
    wm_window* l = make(150, 200, 30);
    frame();
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g_calls.clear();
        list_set_flags(l, r.flags);
        items(l)->selected = r.start;
        items(l)->scroll_offset = r.start >= 25 ? 400 : 0;
        EXPECT_EQ(key(l, r.key, r.mods), r.answer);
        EXPECT_EQ(list_get_action(l), r.action);
        EXPECT_EQ(sel(l), r.selected);
        EXPECT_EQ(scroll(l), r.scroll);
        if (r.action) {
            ASSERT_EQ(g_calls.size(), 1u);
            EXPECT_EQ(g_calls[0].action, r.action);
            EXPECT_EQ(g_calls[0].value, r.selected);
        } else {
            EXPECT_TRUE(g_calls.empty());
        }
    }
    // Keys on an empty list leave it without a selection.
    wm_window* e = make(150, 200, 0);
    frame();
    key(e, KEY_UP);
    EXPECT_EQ(sel(e), -1);
    key(e, KEY_DOWN);
    EXPECT_EQ(sel(e), -1);
}

// Two lists as a user sees them, checked against the row rules: odd rows a
// sixteenth toward c_3, the selected row toward c_2 with its text in c_0,
// items of attribute 1 in c_alt, the scrollbar a control size wide at the
// right edge, folder and extension parts dimmed.
TEST_F(List, Frame) {
    realistic_screen();
    wm_window* files = make(200, 200, 0, 0);
    files->x = 8;
    files->y = 8;
    slist* it = items(files);
    slist_add_item("Samples", 1, it);
    slist_add_item("song.tsc\t12K", 0, it);
    slist_add_item("a_rather_long_name.wav\t3M", 0, it);
    slist_add_item(".hidden", 0, it);
    slist_add_item("\tonly size", 0, it);
    for (int i = 0; i < 12; i++) slist_add_item(("take" + std::to_string(i) + ".wav\t1K").c_str(), 0, it);
    list_set_flags(files, 0x20);
    list_select(files, 1, 0);
    wm_window* names = make(96, 100, 0, 0, 2 | 4);
    names->x = 216;
    names->y = 8;
    list_set_flags(names, 0x10 | 0x08);
    slist_add_item("dir/sub/long_file.txt", 0, items(names));
    slist_add_item("x.wav", 0, items(names));
    slist_add_item(".hidden", 0, items(names));
    slist_add_item("tune.mod", 1, items(names));
    frame();
    ASSERT_TRUE(bar(files)->visible);
    frame();
    expect_golden("list");

    int h = wm->metrics.list_item_ysize, C = wm->metrics.control_size;
    int lh = wm_font_height(files->font, wm), ty = (h - lh) / 2;
    EXPECT_EQ(bar(files)->x, files->xsize - C);
    EXPECT_EQ(bar(files)->xsize, C);
    int edge = files->xsize - C - 1;  // right of every text, left of the scrollbar
    EXPECT_EQ(at(files, edge, 0), files->color);
    EXPECT_EQ(at(files, edge, 2 * h), files->color);
    EXPECT_EQ(at(files, edge, 3 * h), wm_color_mix(files->color, 240, wm->theme.color3, 16));
    EXPECT_EQ(at(files, edge, h), wm_color_mix(wm->theme.color2, 224, wm->theme.color1, 32));
    expect_text(files, "Samples", 0, ty, wm->theme.alternative_color);
    expect_text(files, "song", 0, h + ty, wm->theme.color0);                   // ".tsc" and "12K" are dimmed
    expect_text(files, "a_rather_long_nam", 0, 2 * h + ty, wm->theme.color3);  // the "e" meets the scrollbar
    // Without a scrollbar; names without their extensions (".hidden" is
    // left without a name); a long one shifted left so that its end shows.
    EXPECT_EQ(bar(names), nullptr);
    int dir = wm_font_string_xsize("dir/sub/", names->font, wm);
    int name = wm_font_string_xsize("long_file", names->font, wm);
    int x0 = names->xsize - (dir + name);
    ASSERT_LT(x0, 0);
    expect_text(names, "long_fil", x0 + dir, ty, wm->theme.color3);
    expect_text(names, "x", 0, h + ty, wm->theme.color3);
    EXPECT_TRUE(ink(names, wm->theme.color3, 0, 2 * h, names->xsize, h).empty());
    expect_text(names, "tune", 0, 3 * h + ty, wm->theme.alternative_color);
}

}  // namespace
