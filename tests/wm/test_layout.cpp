// Layout controllers: evaluation of single lists as a table of cases, and
// window layout with references, layout events and reference cycles.
#include <string>
#include <vector>

#include "tests/wm/wm_test_env.h"

namespace {

using wmtest::Env;

class Layout : public Env {};

TEST_F(Layout, ListEvaluation) {
    ASSERT_EQ(start(), 0);
    struct Case {
        const char* what;
        std::vector<wm_ctl_item> list;
        int32_t start, parent, want;
    } cases[] = {
        {"only END", {WCTL_END}, 17, 100, 17},
        {"number", {5, WCTL_END}, 17, 100, 5},
        {"percent", {WCTL_PERCENT, 50, WCTL_END}, 0, 301, 150},
        {"negative percent truncates toward zero", {WCTL_PERCENT, -50, WCTL_END}, 0, 301, -150},
        {"from end stays on", {WCTL_FROM_END, 10, WCTL_ADD, 5, WCTL_END}, 0, 100, 90 + 95},
        {"from start again", {WCTL_FROM_END, 10, WCTL_ADD, WCTL_FROM_START, 5, WCTL_END}, 0, 100, 95},
        {"sub", {WCTL_PERCENT, 100, WCTL_SUB, 4, WCTL_END}, 0, 200, 196},
        {"max", {WCTL_PERCENT, 100, WCTL_SUB, 4, WCTL_MAX, 30, WCTL_END}, 0, 20, 30},
        {"min", {100, WCTL_MIN, 30, WCTL_END}, 0, 0, 30},
        {"min keeps smaller", {10, WCTL_MIN, 30, WCTL_END}, 0, 0, 10},
        {"mul256 halves", {100, WCTL_MUL256, 128, WCTL_END}, 0, 0, 50},
        {"mul256 negative toward minus infinity", {-3, WCTL_MUL256, 128, WCTL_END}, 0, 0, -2},
        {"operator returns to replace", {10, WCTL_ADD, 5, 7, WCTL_END}, 0, 0, 7},
        {"percent only for the next number", {WCTL_PERCENT, 50, WCTL_ADD, 10, WCTL_END}, 0, 100, 60},
        {"register", {42, WCTL_PUT_REG, 1, WCTL_ADD, WCTL_REG, WCTL_END}, 0, 0, 43},
        {"get register", {WCTL_GET_REG, WCTL_END}, 5, 0, 42},
    };
    for (const Case& c : cases) {
        int32_t coord = c.start;
        wm_controllers_apply(c.list.data(), &coord, c.parent, wm);
        EXPECT_EQ(coord, c.want) << c.what;
    }
    int32_t coord = 9;
    wm_controllers_apply(nullptr, &coord, 100, wm);
    EXPECT_EQ(coord, 9);
}

// Records the layout events it gets.
std::vector<std::string> g_events;
int layout_rec(wm_event* evt, window_manager*) {
    if (evt->type == WM_EVT_BEFORELAYOUT) g_events.push_back(std::string("before ") + evt->window->name);
    if (evt->type == WM_EVT_AFTERLAYOUT) g_events.push_back(std::string("after ") + evt->window->name);
    return 0;
}

TEST_F(Layout, WindowsReferencesAndEvents) {
    ASSERT_EQ(start(200, 100), 0);
    g_events.clear();
    wm_window* root = wm_window_new("root", 0, 0, 200, 100, 0, nullptr, wm_null_handler, wm);
    const int s = 4, t = 12;
    wm_window* deco = wm_window_new("deco", 0, 0, 10, 10, 0, root, layout_rec, wm);
    wm_window_set_controllers(deco, 0, s, WCTL_END);
    wm_window_set_controllers(deco, 1, s, WCTL_END);
    wm_window_set_controllers(deco, 2, WCTL_PERCENT, 100, WCTL_SUB, s, WCTL_END);
    wm_window_set_controllers(deco, 3, WCTL_PERCENT, 100, WCTL_SUB, s, WCTL_MAX, s + t, WCTL_END);
    // "b" comes after "a", so the recalculation (topmost first) reaches it
    // first; its reference lays "a" out on demand.
    wm_window* a = wm_window_new("a", 0, 0, 50, 10, 0, root, layout_rec, wm);
    wm_window* b = wm_window_new("b", 0, 0, 30, 10, 0, root, layout_rec, wm);
    wm_window_set_controllers(b, 0, WCTL_WIN, a, WCTL_X2, WCTL_END);  // no x2 list: the width stays
    wm_window_set_controllers(a, 0, 20, WCTL_END);
    wm_window_set_controllers(a, 1, WCTL_FROM_END, 30, WCTL_END);
    a->flags |= WIN_FLAG_BEFORELAYOUT_EVT | WIN_FLAG_AFTERLAYOUT_EVT;
    // Edges given in the other order: swapped, and the size stays positive.
    wm_window* swap = wm_window_new("swap", 0, 0, 10, 10, 0, root, layout_rec, wm);
    wm_window_set_controllers(swap, 0, 50, WCTL_END);
    wm_window_set_controllers(swap, 2, 20, WCTL_END);
    // NO_LAYOUT keeps the geometry but still gets the events and the mark.
    wm_window* fixed = wm_window_new("fixed", 7, 8, 9, 10, 0, root, layout_rec, wm);
    wm_window_set_controllers(fixed, 0, 99, WCTL_END);
    fixed->flags |= WIN_FLAG_NO_LAYOUT | WIN_FLAG_AFTERLAYOUT_EVT;
    wm_window_show(root);
    wm_regions_recalc(wm);

    EXPECT_EQ(deco->x, 4);
    EXPECT_EQ(deco->y, 4);
    EXPECT_EQ(deco->xsize, 192);
    EXPECT_EQ(deco->ysize, 92);
    EXPECT_EQ(a->x, 20);
    EXPECT_EQ(a->y, 70);
    EXPECT_EQ(b->x, 70);
    EXPECT_EQ(b->xsize, 30);
    EXPECT_EQ(swap->x, 20);
    EXPECT_EQ(swap->xsize, 30);
    EXPECT_EQ(fixed->x, 7);
    EXPECT_EQ(fixed->layout_done, 1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"after fixed", "before a", "after a"}));

    // The smaller parent makes the "max" rule hold the bottom at s + t.
    root->ysize = 10;
    wm_regions_recalc(wm);
    EXPECT_EQ(deco->y + deco->ysize, s + t);

    // A reference to a window whose layout is done uses its geometry as it is.
    a->x = 33;
    a->layout_done = 1;
    b->layout_done = 0;
    wm_window_layout(b, wm);
    EXPECT_EQ(b->x, 83);

    // Overwriting a list in place, growing it; a list number above 3 stores nothing.
    wm_window_set_controllers(a, 0, WCTL_PERCENT, 10, WCTL_ADD, 1, WCTL_ADD, 2, WCTL_ADD, 3, WCTL_END);
    EXPECT_EQ(wm_window_set_controllers(a, 4, 5, WCTL_END), -1);
    wm_regions_recalc(wm);
    EXPECT_EQ(a->x, 26);
}

TEST_F(Layout, ReferenceCyclesStop) {
    ASSERT_EQ(start(200, 100), 0);
    wm_window* root = wm_window_new("root", 0, 0, 200, 100, 0, nullptr, wm_null_handler, wm);
    wm_window* a = wm_window_new("a", 0, 0, 10, 10, 0, root, wm_null_handler, wm);
    wm_window* b = wm_window_new("b", 0, 0, 10, 10, 0, root, wm_null_handler, wm);
    wm_window* self = wm_window_new("self", 0, 0, 10, 10, 0, root, wm_null_handler, wm);
    wm_window_set_controllers(a, 0, WCTL_WIN, b, WCTL_X2, WCTL_END);
    wm_window_set_controllers(b, 0, WCTL_WIN, a, WCTL_X2, WCTL_END);
    wm_window_set_controllers(self, 0, WCTL_WIN, self, WCTL_X2, WCTL_ADD, 1, WCTL_END);
    wm_window_show(root);
    wm_regions_recalc(wm);  // must return
    EXPECT_EQ(a->layout_done, 1);
    EXPECT_EQ(b->layout_done, 1);
    EXPECT_EQ(self->layout_done, 1);
    EXPECT_EQ(self->x, 11);
    EXPECT_NE(log_text().find("controller cycle"), std::string::npos);
}

}  // namespace
