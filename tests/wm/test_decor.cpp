// Decorated windows and data children: placement, the drag modes at the
// edges, maximize and minimize with their shared saved geometry, the title
// buttons, Escape, size changes, and a golden frame.
#include <string>
#include <vector>

#include "tests/wm/widget_test_util.h"

namespace {

std::vector<std::pair<std::string, int>> g_events;

int content_handler(wm_event* evt, window_manager*) {
    if (evt->type == WM_EVT_CLOSEREQUEST || evt->type == WM_EVT_HELP)
        g_events.push_back({evt->window->name ? evt->window->name : "", evt->type});
    return 0;
}

struct geom {
    int x, y, w, h;
    bool operator==(const geom& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};
std::ostream& operator<<(std::ostream& os, const geom& g) {
    return os << "(" << g.x << "," << g.y << " " << g.w << "x" << g.h << ")";
}
geom geom_of(wm_window* w) {
    return {w->x, w->y, w->xsize, w->ysize};
}

class Decor : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        g_events.clear();
    }
    wm_window* dialog(int w, int h, uint32_t flags) {
        wm_window* d = wm_decorated_window_new("Dialog", w, h, wm_get_color(0, 0, 120), root, content_handler,
                                               flags, wm);
        recalc();
        return d;
    }
    decorator_data* data(wm_window* d) { return (decorator_data*)d->data; }
};

using wmtest::Widgets;

TEST_F(Decor, DataChildReplacedByName) {
    screen();
    wm_window* a = wm_window_new("a", 0, 0, 10, 10, 0, root, wm_null_handler, wm);
    void* b1 = smem_alloc(16);
    void* b2 = smem_alloc(16);
    wm_window* c1 = wm_window_replace_child(a, "state", b1);
    ASSERT_NE(c1, nullptr);
    EXPECT_TRUE(c1->flags & WIN_FLAG_HIDDEN);
    EXPECT_EQ(c1->owner, a->owner);
    EXPECT_EQ(wm_window_find_data(root, "state"), b1);
    // The second block replaces the first (freed with its child: the leak
    // check at the end would see it otherwise).
    wm_window_replace_child(a, "state", b2);
    EXPECT_EQ(a->children_count, 1);
    EXPECT_EQ(wm_window_find_data(root, "state"), b2);
    EXPECT_EQ(wm_window_find_data(root, "other"), nullptr);
}

TEST_F(Decor, CentredOrScreenSized) {
    screen(160, 120);
    wm_window* d = dialog(60, 40, 0);
    decorator_data* dd = data(d);
    int b = wm->metrics.border_size, t = wm->metrics.title_ysize;
    EXPECT_EQ(dd->border, b);
    EXPECT_EQ(dd->title_ysize, t);
    geom want{(160 - (60 + 2 * b)) / 2, (120 - (40 + t + 2 * b)) / 2, 60 + 2 * b, 40 + t + 2 * b};
    EXPECT_EQ(geom_of(d), want);
    EXPECT_EQ((geom{dd->saved_x, dd->saved_y, dd->saved_xsize, dd->saved_ysize}), want);
    wm_window* content = d->children[0];
    EXPECT_EQ(geom_of(content), (geom{b, b + t, 60, 40}));

    // Larger than the screen in x only.
    wm_window* big = dialog(400, 20, DECOR_FLAG_NOBORDER | DECOR_FLAG_NOHEADER);
    EXPECT_EQ(geom_of(big), (geom{0, 50, 160, 20}));
}

// Press at a point relative to the decorator, drag by (10, 6), release.
TEST_F(Decor, DragModesAtTheEdges) {
    struct row {
        const char* what;
        uint32_t flags;
        int px, py;  // press, relative to the decorator; negative: from the far edge
        int dx, dy, dw, dh;
    };
    const row rows[] = {
        {"title moves", 0, 30, 6, 10, 6, 0, 0},
        {"top strip at the left corner moves", 0, 1, 1, 10, 6, 0, 0},
        {"top strip at the right corner moves", 0, -2, 1, 10, 6, 0, 0},
        {"bottom-right corner resizes both", 0, -3, -3, 0, 0, 10, 6},
        {"left edge resizes from the left", 0, 2, 30, 10, 0, -10, 0},
        {"bottom edge", 0, 30, -2, 0, 0, 0, 6},
        {"no resizing: corner moves", DECOR_FLAG_NORESIZE, -3, -3, 10, 6, 0, 0},
        {"no border: the title's right end moves", DECOR_FLAG_NOBORDER, -3, 2, 10, 6, 0, 0},
        {"fixed: nothing", DECOR_FLAG_STATIC, 30, 6, 0, 0, 0, 0},
    };
    screen(200, 160);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        wm_window* d = dialog(80, 60, r.flags);
        geom g0 = geom_of(d);
        int px = d->screen_x + (r.px < 0 ? d->xsize + r.px : r.px);
        int py = d->screen_y + (r.py < 0 ? d->ysize + r.py : r.py);
        down(px, py);
        move(px + 10, py + 6);
        up(px + 10, py + 6);
        EXPECT_EQ(geom_of(d), (geom{g0.x + r.dx, g0.y + r.dy, g0.w + r.dw, g0.h + r.dh}));
        EXPECT_EQ(data(d)->drag_mode, 0);
        wm_window_remove(d, wm);
        wmtest::advance_ms(1000);  // no double press with the next row
    }
}

// A move event at the pointer's last place is no drag: the window keeps a
// position that a drag would fit back onto the screen.
TEST_F(Decor, MoveWithoutMotionIsNoDrag) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, 0);
    d->x = 190;  // beyond what decorator_fit allows (200 - control size)
    recalc();
    int px = d->screen_x + 2, py = d->screen_y + 1;
    down(px, py);
    move(px, py);
    EXPECT_EQ(d->x, 190);
    move(px + 1, py);
    EXPECT_EQ(d->x, 200 - wm->metrics.control_size);
    int x1 = d->x;
    move(px + 1, py);  // the same place again
    EXPECT_EQ(d->x, x1);
    up(px + 1, py);
}

TEST_F(Decor, MaximizeByDoublePressAndDragBack) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, 0);
    geom g0 = geom_of(d);
    int px = d->screen_x + 30, py = d->screen_y + 6;
    down(px, py);
    up(px, py);
    down(px, py);
    up(px, py);
    ASSERT_TRUE(data(d)->flags & DECOR_FLAG_MAXIMIZED);
    recalc();
    EXPECT_EQ(geom_of(d), (geom{0, 0, 200, 160}));
    // Dragging the maximized window brings its size back and moves it.
    wmtest::advance_ms(1000);
    down(30, 6);
    move(50, 26);
    up(50, 26);
    EXPECT_FALSE(data(d)->flags & DECOR_FLAG_MAXIMIZED);
    EXPECT_EQ(geom_of(d), (geom{20, 20, g0.w, g0.h}));
}

TEST_F(Decor, NoBorderIsNeverMaximized) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, DECOR_FLAG_NOBORDER);
    int px = d->screen_x + 30, py = d->screen_y + 6;
    for (int i = 0; i < 2; i++) {
        down(px, py);
        up(px, py);
    }
    EXPECT_FALSE(data(d)->flags & DECOR_FLAG_MAXIMIZED);
}

TEST_F(Decor, MinimizeThenMaximizeSharesSavedGeometry) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, DECOR_FLAG_CLOSE | DECOR_FLAG_MINIMIZE);
    decorator_data* dd = data(d);
    geom g0 = geom_of(d);
    ASSERT_NE(dd->minimize_button, nullptr);
    decorator_minimize_button(dd, dd->minimize_button, wm);
    EXPECT_TRUE(dd->flags & DECOR_FLAG_MINIMIZED);
    EXPECT_EQ(d->xsize, wm->metrics.control_size + 2 * dd->border + 2 * wm->metrics.control_size);
    EXPECT_EQ(d->ysize, dd->title_ysize + dd->border);
    EXPECT_STREQ(((button_data*)dd->minimize_button->data)->text, "+");
    // Double press: maximized (the minimized state stays set).
    int px = d->screen_x + 3, py = d->screen_y + 2;
    down(px, py);
    up(px, py);
    down(px, py);
    up(px, py);
    ASSERT_TRUE(dd->flags & DECOR_FLAG_MAXIMIZED);
    // Un-maximize: both states keep one saved geometry, so maximizing the
    // minimized window replaced the full size it had kept.
    wmtest::advance_ms(1000);
    for (int i = 0; i < 2; i++) {
        down(40, 2);
        up(40, 2);
    }
    EXPECT_FALSE(dd->flags & DECOR_FLAG_MAXIMIZED);
    EXPECT_TRUE(dd->flags & DECOR_FLAG_MINIMIZED);
    int min_w = wm->metrics.control_size + 2 * dd->border + 2 * wm->metrics.control_size;
    int min_h = dd->title_ysize + dd->border;
    EXPECT_EQ(dd->saved_xsize, min_w);
    EXPECT_EQ(dd->saved_ysize, min_h);
    EXPECT_EQ(geom_of(d), (geom{dd->saved_x, dd->saved_y, min_w, min_h}));
    // Leaving the minimized state then restores that same small size.
    decorator_minimize_button(dd, dd->minimize_button, wm);
    EXPECT_FALSE(dd->flags & DECOR_FLAG_MINIMIZED);
    EXPECT_EQ(d->xsize, min_w);
    EXPECT_EQ(d->ysize, min_h);
    EXPECT_NE(d->xsize, g0.w);
    EXPECT_STREQ(((button_data*)dd->minimize_button->data)->text, "-");
}

TEST_F(Decor, TitleButtonsAndEscape) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, DECOR_FLAG_CLOSE | DECOR_FLAG_HELP | DECOR_FLAG_ESCAPE);
    decorator_data* dd = data(d);
    ASSERT_NE(dd->close_button, nullptr);
    ASSERT_NE(dd->help_button, nullptr);
    EXPECT_EQ(dd->minimize_button, nullptr);
    // From the right edge inward: "x" then "?".
    int s = wm->metrics.small_button_size, b = dd->border;
    EXPECT_EQ(dd->close_button->x, d->xsize - b - s);
    EXPECT_EQ(dd->help_button->x, d->xsize - b - 2 * s);
    EXPECT_EQ(dd->close_button->ysize, b + dd->title_ysize);
    // A click on "x": the content is asked to close, through the queue.
    wm_window* x = dd->close_button;
    down(x->screen_x + 2, x->screen_y + 2);
    up(x->screen_x + 2, x->screen_y + 2);
    wmtest::advance_ms(1000);
    wm_window* h = dd->help_button;
    down(h->screen_x + 2, h->screen_y + 2);
    up(h->screen_x + 2, h->screen_y + 2);
    // Escape goes to the focused window; the decorator takes it.
    wm_set_focus(d, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ESCAPE, 0, 0, wm);
    dispatch();
    ASSERT_EQ(g_events.size(), 3u);
    EXPECT_EQ(g_events[0], (std::pair<std::string, int>{"Dialog", WM_EVT_CLOSEREQUEST}));
    EXPECT_EQ(g_events[1], (std::pair<std::string, int>{"Dialog", WM_EVT_HELP}));
    EXPECT_EQ(g_events[2], (std::pair<std::string, int>{"Dialog", WM_EVT_CLOSEREQUEST}));
}

TEST_F(Decor, SetSizeKeepsTheCentre) {
    screen(200, 160);
    wm_window* d = dialog(80, 60, 0);
    wm_window* content = d->children[0];
    geom g0 = geom_of(d);
    decorator_set_size(content, 60, 0);  // 0 leaves the height
    EXPECT_EQ(geom_of(d), (geom{g0.x + 10, g0.y, g0.w - 20, g0.h}));
    EXPECT_EQ(data(d)->content_xsize, 60);
    // Wider than the parent: limited to it, the centre moves by half the excess.
    recalc();
    decorator_set_size(content, 300, -1);
    EXPECT_EQ(d->xsize, 200);
    decorator_set_size(root, 10, 10);
    EXPECT_NE(log_text().find("Can't get decorator data of window root\n"), std::string::npos);
}

TEST_F(Decor, RemovedContentTakesTheDecoratorAlong) {
    screen();
    wm_window* d = dialog(40, 20, 0);
    wm_window_remove(d->children[0], wm);
    frame();
    EXPECT_TRUE(d->flags & WIN_FLAG_REMOVED);
    EXPECT_EQ(root->children_count, 0);
}

// A dialog with its three title buttons as a user sees it: the border
// strips in c_decbord, the title area in the content's colour, the title in
// c_header at the border plus the spacing, vertically centred in the title.
TEST_F(Decor, Frame) {
    realistic_screen();
    wm->screen.direct_draw = 1;
    wm_window* d = dialog(200, 120, DECOR_FLAG_CLOSE | DECOR_FLAG_MINIMIZE | DECOR_FLAG_HELP);
    frame();
    expect_golden("decor_dialog");

    int b = wm->metrics.border_size, t = wm->metrics.title_ysize;
    wm_window* content = d->children[0];
    EXPECT_EQ(at(d, 0, 0), wm->theme.decorator_border);
    EXPECT_EQ(at(d, d->xsize - 1, d->ysize - 1), wm->theme.decorator_border);
    EXPECT_EQ(at(d, b, 0), content->color);
    EXPECT_EQ(at(d, d->xsize / 2, d->ysize - 1),
              content->color);  // no bottom strip: the title fill reaches down
    int fh = wm_font_height(d->font, wm);
    expect_text(d, "Dialog", b + wm->metrics.spacing, (t + b - fh) / 2, wm->theme.header_color);
    // The buttons from the right edge inward, each a small button wide.
    int sb = wm->metrics.small_button_size;
    const char* names[] = {"x", "-", "?"};
    for (int i = 0; i < 3; i++) {
        wm_window* btn = wm_window_find_by_name(d, names[i], button_handler);
        ASSERT_NE(btn, nullptr) << names[i];
        EXPECT_EQ(btn->x, d->xsize - b - (i + 1) * sb) << names[i];
        EXPECT_EQ(btn->xsize, sb) << names[i];
    }
}

}  // namespace
