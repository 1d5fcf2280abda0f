// The scrollbar: parameters and clamping, the arrow buttons and the wheel
// with their change notifications, the classic drag arithmetic (values per
// pixel of the thumb's travel), the slider's curves, the expanded
// controller of a short slider, edit requests, and golden frames.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/wm/widget_test_util.h"

namespace {

struct log_t {
    std::vector<std::string> calls;  // "begin 3", "action 4", "end 4", "edit 4"
};
log_t g;

int on_begin(void*, wm_window* w, int v) {
    g.calls.push_back("begin " + std::to_string(v));
    return 0;
}
int on_end(void*, wm_window*, int v) {
    g.calls.push_back("end " + std::to_string(v));
    return 0;
}
int on_edit(void*, wm_window*, int v) {
    g.calls.push_back("edit " + std::to_string(v));
    return 0;
}
int on_action(void*, wm_window* w, window_manager*) {
    g.calls.push_back("action " + std::to_string(scrollbar_get_value(w)));
    return 0;
}

class Scrollbar : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        g = log_t();
    }
    wm_window* bar(int x, int y, int w, int h, uint8_t flags, int value, int max, int page, int step = 1) {
        wm->args.scrollbar_flags = flags;
        wm->args.scrollbar_begin = on_begin;
        wm->args.scrollbar_end = on_end;
        wm->args.scrollbar_edit = on_edit;
        wm_window* s =
            wm_window_new("Volume", x, y, w, h, wm_get_color(70, 70, 70), root, scrollbar_handler, wm);
        wm_window_set_action(s, on_action, nullptr, wm);
        scrollbar_set_params(s, value, max, page, step);
        recalc();
        return s;
    }
    button_data* btn(wm_window* b) { return (button_data*)b->data; }
    void click(wm_window* b) {
        down(b->screen_x + 1, b->screen_y + 1);
        up(b->screen_x + 1, b->screen_y + 1);
        wmtest::advance_ms(1000);
    }
};

TEST_F(Scrollbar, ParametersAndClamping) {
    screen();
    wm_window* s = bar(0, 0, 12, 60, 1, 0, 10, 2);
    EXPECT_EQ(wm->args.scrollbar_flags, 0);
    EXPECT_EQ(wm->args.scrollbar_begin, nullptr);
    scrollbar_set_value(s, 20);
    EXPECT_EQ(scrollbar_get_value(s), 10);
    scrollbar_set_value(s, -3);
    EXPECT_EQ(scrollbar_get_value(s), 0);
    scrollbar_set_params(s, 7, -1, -1, -1);  // negatives keep the old values
    EXPECT_EQ(scrollbar_get_value(s), 7);
    scrollbar_set_params(s, (int)0xFFF00000, 5, 1, 1);  // keeps the value (not clamped here)
    EXPECT_EQ(scrollbar_get_value(s), 7);
    scrollbar_set_value(s, 7);
    EXPECT_EQ(scrollbar_get_value(s), 5);
    EXPECT_EQ(scrollbar_get_value(nullptr), 0);
    EXPECT_EQ(scrollbar_get_value(root), 0);
    scrollbar_set_value(nullptr, 1);
    scrollbar_set_text(nullptr, "x");
}

TEST_F(Scrollbar, ArrowButtonsPlacedAndStepping) {
    struct row {
        const char* what;
        uint8_t flags;
        const char* first_text;
        bool first_raises;
    };
    const row rows[] = {
        {"vertical", 1, "\x11", false},
        {"vertical reversed", 1 | 2, "\x11", true},
        {"horizontal", 0, "\x14", true},
        {"horizontal reversed", 2, "\x14", false},
    };
    screen(120, 100);
    int cs = wm->metrics.control_size;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        g = log_t();
        bool vert = r.flags & 1;
        wm_window* s =
            vert ? bar(0, 0, 12, 90, r.flags, 5, 10, 2, 2) : bar(0, 0, 110, 12, r.flags, 5, 10, 2, 2);
        ASSERT_EQ(s->children_count, 2);
        wm_window* b1 = s->children[0];
        wm_window* b2 = s->children[1];
        EXPECT_STREQ(btn(b1)->text, r.first_text);
        EXPECT_EQ(btn(b1)->flags, BUTTON_FLAG_AUTOREPEAT | BUTTON_FLAG_NO_FRAME);
        EXPECT_EQ(btn(b1)->text_opacity, 150);
        if (vert) {
            EXPECT_EQ(b1->y, 90 - 2 * cs);
            EXPECT_EQ(b2->y, 90 - cs);
            EXPECT_EQ(b1->xsize, 12);
        } else {
            EXPECT_EQ(b1->x, 110 - cs);  // the first is outermost
            EXPECT_EQ(b2->x, 110 - 2 * cs);
            EXPECT_EQ(b1->ysize, 12);
        }
        click(b1);
        int v1 = r.first_raises ? 7 : 3;
        click(b2);
        std::vector<std::string> want = {"begin 5",
                                         "action " + std::to_string(v1),
                                         "end " + std::to_string(v1),
                                         "begin " + std::to_string(v1),
                                         "action 5",
                                         "end 5"};
        EXPECT_EQ(g.calls, want);
        // Clamped at the ends.
        for (int i = 0; i < 4; i++) click(r.first_raises ? b1 : b2);
        EXPECT_EQ(scrollbar_get_value(s), 10);
        wm_window_remove(s, wm);
    }
}

TEST_F(Scrollbar, WheelStepsInvertedWhenVertical) {
    screen(120, 100);
    wm_window* v = bar(0, 0, 12, 90, 1, 5, 10, 2, 3);
    wm_window* h = bar(20, 0, 90, 12, 0, 5, 10, 2, 3);
    down(5, 5, KEY_MOUSE_SCROLLUP);
    EXPECT_EQ(scrollbar_get_value(v), 2);
    down(25, 5, KEY_MOUSE_SCROLLUP);
    EXPECT_EQ(scrollbar_get_value(h), 8);
    down(25, 5, KEY_MOUSE_SCROLLUP);
    EXPECT_EQ(scrollbar_get_value(h), 10);
    std::vector<std::string> want = {"begin 5", "action 2", "end 2",     "begin 5", "action 8",
                                     "end 8",   "begin 8",  "action 10", "end 10"};
    EXPECT_EQ(g.calls, want);
}

TEST_F(Scrollbar, ClassicDragByValuesPerPixel) {
    struct row {
        const char* what;
        uint8_t flags;
        int max, page, start, drag, want;
    };
    // Bar of 80 pixels. page / (max + 1) = p; travel = 80 / (p + 1);
    // values per pixel = (max + 1) / travel.
    const row rows[] = {
        {"p 1: travel 40, 2.5 per pixel", 1, 99, 100, 50, 10, 75},
        {"reversed", 1 | 2, 99, 100, 50, 10, 25},
        {"upward", 1, 99, 100, 50, -7, 33},  // (int)(2.5 x -7) = -17
        {"past the end", 1, 99, 100, 50, 40, 99},
        {"p 1/4: travel 64, 1 per pixel", 1, 63, 16, 0, 10, 10},
        {"p 1/2: travel 53, 1.8 per pixel", 1, 95, 48, 0, 10, 18},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (started) stop();
        screen(120, 160);
        g = log_t();
        int cs = wm->metrics.control_size;
        wm_window* s = bar(10, 10, 12, 80 + 2 * cs, r.flags, r.start, r.max, r.page);
        frame();  // the draw computes the thumb
        down(15, 50);
        move(15, 50 + r.drag);
        EXPECT_EQ(scrollbar_get_value(s), r.want);
        up(15, 50 + r.drag);
        ASSERT_FALSE(g.calls.empty());
        EXPECT_EQ(g.calls.front(), "begin " + std::to_string(r.start));
        EXPECT_EQ(g.calls.back(), "end " + std::to_string(r.want));
    }
}

// A long list (5,000 lines, 10 on the page): the thumb stays as long as
// the bar is thick, a drag of the whole travel reaches the end, and a click
// on the track beside the thumb pages toward the point.
TEST_F(Scrollbar, LongListThumbAndTrackClicks) {
    screen(120, 200);
    int cs = wm->metrics.control_size;
    wm_window* s = bar(10, 10, 12, 120 + 2 * cs, 1, 2500, 4999, 10);
    frame();
    // The thumb: travel 108 of the bar's 120, at 2500 / 4999 of it.
    wm_color thumb = wm_color_mix(root->color, 220, wm->theme.color2, 36);
    box b = ink(s, thumb, 0, 0, 12, 120);
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.y2 - b.y1 + 1, 12);
    EXPECT_EQ(b.y1, 54);
    int x = 15;
    auto click = [&](int y) {
        down(x, s->screen_y + y);
        up(x, s->screen_y + y);
        frame();
    };
    click(100);  // after the thumb: a page on
    EXPECT_EQ(scrollbar_get_value(s), 2510);
    click(5);  // before it: a page back
    EXPECT_EQ(scrollbar_get_value(s), 2500);
    // The thumb dragged to the bar's end: the list's end.
    down(x, s->screen_y + 60);
    move(x, s->screen_y + 60 + 60);
    up(x, s->screen_y + 60 + 60);
    EXPECT_EQ(scrollbar_get_value(s), 4999);
}

TEST_F(Scrollbar, SliderDrag) {
    struct row {
        int start, dx, want;
        int actions;
    };
    // Bar of 101 pixels: T = 100 pixels for the whole range of 100.
    const row rows[] = {
        {0, 30, 30, 1},
        {50, -20, 30, 1},
        {0, -5, 0, 0},  // no change: no action call
        {90, 200, 100, 1},
    };
    screen(200, 60);
    int h = 16;
    int b = std::min(wm->metrics.control_size, h * 235 / 256);
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "start " << r.start << " dx " << r.dx);
        g = log_t();
        wm_window* s = bar(0, 0, 101 + 2 * b, h, 4, r.start, 100, 1);
        EXPECT_EQ(s->font, wm->font.font_small);
        frame();
        EXPECT_FALSE(s->children[0]->flags & WIN_FLAG_HIDDEN);
        down(20, 5);
        move(20 + r.dx, 5);
        EXPECT_EQ(scrollbar_get_value(s), r.want);
        int actions = 0;
        for (auto& c : g.calls) actions += c.rfind("action", 0) == 0;
        EXPECT_EQ(actions, r.actions);
        up(20 + r.dx, 5);
        EXPECT_EQ(g.calls.back(), "end " + std::to_string(r.want));
        wm_window_remove(s, wm);
        wmtest::advance_ms(1000);
    }
}

TEST_F(Scrollbar, ShortSliderHidesButtonsAndExpands) {
    screen(200, 100);
    wm_window* s = bar(50, 40, wm->metrics.control_size * 2, 16, 4, 10, 100, 1);
    scrollbar_set_text(s, "1F.Cutoff");
    frame();
    EXPECT_TRUE(s->children[0]->flags & WIN_FLAG_HIDDEN);
    EXPECT_TRUE(s->children[1]->flags & WIN_FLAG_HIDDEN);
    int roots = root->children_count;
    down(55, 45);
    ASSERT_EQ(root->children_count, roots + 1);
    wm_window* e = root->children[roots];
    EXPECT_STREQ(e->name, "Expanded controller");
    int cw = std::min(10 * wm->metrics.control_size, 200);  // the screen's width
    EXPECT_EQ(e->xsize, cw);
    EXPECT_EQ(e->ysize, 2 * wm->metrics.control_size);
    EXPECT_GE(e->x, 0);
    EXPECT_LE(e->x + e->xsize, 200);
    // The expanded track: its width - 2 x spacing; rightward and upward raise.
    int t = cw - 2 * wm->metrics.spacing;
    move(55 + t / 10, 45);
    EXPECT_NEAR(scrollbar_get_value(s), 20, 1);
    move(55 + t / 10, 45 - t / 10);
    EXPECT_NEAR(scrollbar_get_value(s), 30, 1);
    up(55, 45);
    EXPECT_EQ(root->children_count, roots);
    EXPECT_TRUE(e->flags & WIN_FLAG_REMOVED);
    // Wide again: the buttons come back.
    s->xsize = 150;
    frame();
    EXPECT_FALSE(s->children[0]->flags & WIN_FLAG_HIDDEN);
}

TEST_F(Scrollbar, EditRequestsAndLostFocus) {
    screen(200, 100);
    wm_window* s = bar(0, 0, 150, 16, 4, 10, 100, 1);
    frame();
    down(20, 5, KEY_MOUSE_RIGHT);
    up(20, 5, KEY_MOUSE_RIGHT);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"edit 10"}));
    // A double press that stays put asks for an edit too.
    g = log_t();
    down(20, 5);
    up(20, 5);
    down(20, 5);
    up(21, 5, KEY_MOUSE_LEFT, EVT_FLAG_DOUBLECLICK);
    EXPECT_EQ(g.calls.back(), "edit 10");
    // Losing the focus in a drag ends the drag and the change.
    wmtest::advance_ms(1000);
    g = log_t();
    down(20, 5);
    move(30, 5);
    int v = scrollbar_get_value(s);
    EXPECT_GT(v, 10);
    wm_set_focus(root, wm);
    EXPECT_EQ(g.calls.back(), "end " + std::to_string(v));
    move(60, 5);  // goes elsewhere now
    EXPECT_EQ(scrollbar_get_value(s), v);
}

// The three looks as a user sees them, checked against the drawing rules:
// the classic thumb (M = 36/256 toward c_2 over the parent's colour, its
// edges shaded, the bar's ends half way), the slider's fill F = 86/256
// toward c_2 with its name and value, and the slider's corner symbol.
TEST_F(Scrollbar, Frames) {
    realistic_screen();
    wm->screen.direct_draw = 1;
    const int C = wm->metrics.control_size, g = 8, sh = 2 * C;
    wm_window* cl = bar(g, g, C, 200, 1, 30, 99, 40);
    wm_window* sl = bar(2 * g + C, g, 220, sh, 4, 160, 255, 1);
    scrollbar_set_text(sl, "Cutoff");
    scrollbar_set_normal_value(sl, 200);
    scrollbar_set_offset(sl, -5);
    wm_window* corner = bar(2 * g + C, 2 * g + sh, 220, sh, 4, 60, 255, 1);
    scrollbar_set_text(corner, "Resonance");
    scrollbar_set_options(corner, 1);
    bar(2 * g + C, 3 * g + 2 * sh, 220, C, 0, 0, 0, 0);  // no page: a plain bar
    frame();
    expect_golden("scrollbars");

    const wm_color c2 = wm->theme.color2, c3 = wm->theme.color3;
    // Classic: the thumb's place from page / (maximum + 1) of the bar.
    wm_color E = root->color, M = wm_color_mix(E, 220, c2, 36);
    int bl = cl->ysize - 2 * C;
    float p = 40.0f / 100.0f;
    int travel = (int)((float)bl / (p + 1.0f));
    int pos = (int)(30.0f / 99.0f * (float)travel), len = bl - travel;
    int cx = C / 2;
    EXPECT_EQ(at(cl, cx, 0), wm_color_average(E, M));
    EXPECT_EQ(at(cl, cx, 2), E);
    EXPECT_EQ(at(cl, cx, pos - 1), wm_button_shade(M, wm));
    EXPECT_EQ(at(cl, cx, pos), M);
    EXPECT_EQ(at(cl, cx, pos + len - 1), M);
    EXPECT_EQ(at(cl, cx, pos + len), wm_button_shade(M, wm));
    EXPECT_EQ(at(cl, cx, bl - 1), wm_color_average(E, M));

    // Slider: filled to value / maximum of the bar (buttons shown: no lines).
    wm_color D = sl->color, F = wm_color_mix(D, 170, c2, 86);
    int b = std::min(sh * 235 / 256, C), sbl = sl->xsize - 2 * b;
    int fill = (int)(160.0f / 255.0f * (float)sbl);
    EXPECT_EQ(at(sl, fill - 1, sh - 1), F);
    EXPECT_EQ(at(sl, fill, sh - 1), D);
    EXPECT_EQ(at(sl, 1, 1), F);  // no corner symbol without the option
    int lh = wm_font_height(sl->font, wm);
    expect_text(sl, "Cutoff", 0, sh / 2 - lh, c3);
    expect_text(sl, "155", 0, sh / 2 + 1, c2);  // value + offset

    // Corner symbol: the small triangles 14 and 15 in c_3 at the start of the
    // two lines; the name's first letter under them is covered by the
    // full-cell triangles in D at opacity 200; the wedge of the bar's height
    // lightens the left edge and leaves the rest of the bar alone.
    F = wm_color_mix(corner->color, 170, c2, 86);
    expect_text(corner, "\x0e", 0, sh / 2 - lh, c3, true);
    expect_text(corner, "\x0f", 0, sh / 2 + 1, c3, true);
    expect_text(corner, "esonance", wm_font_char_width('R', corner->font, wm), sh / 2 - lh, c3);
    // The lower-left half of the "R" cell is under triangle 30: no c_3 there
    // but the small triangle's own pixels.
    int cw = wm_font_char_width('R', corner->font, wm);
    EXPECT_NE(at(corner, 0, sh / 2 - 1), at(sl, 0, sh / 2 - 1));
    EXPECT_LT(cw, sh / 2);
    wm_color edge = at(corner, 0, 1), outside = at(corner, sh / 2 + 2, 1);
    EXPECT_EQ(outside, F);
    EXPECT_GT(wm_red(edge) + wm_green(edge) + wm_blue(edge), wm_red(F) + wm_green(F) + wm_blue(F));
    EXPECT_NE(at(corner, 1, sh / 2), at(sl, 1, sh / 2));
}

}  // namespace
