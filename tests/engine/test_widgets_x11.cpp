// The window manager's widgets in the desktop shell on a real X server
// (Xvfb), driven with xdotool: the application's own shell and window
// manager run a small host (the script language offers no list, scrollbar
// or movable window) whose handlers print what they receive. The wheel
// scrolls a list; the right button on it opens a popup at the pointer whose
// choice reaches its handler; a double click on an item is told from a
// single one; dragging a scrollbar's thumb changes its value; a decorated
// window is moved by its title bar and resized by its corner. Skipped when
// Xvfb or xdotool is missing.
#include <gtest/gtest.h>

#include <cstdarg>
#include <map>
#include <sstream>

#include "app/engine_main.h"
#include "base/slist.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "tests/engine/x11_app.h"
#include "wm/wm.h"

namespace {

using namespace x11app;

// The host, run in a child process -----------------------------------------

wm_window* g_list;
wm_window* g_dec;
int g_timer = -1;
int g_scroll = -1;
int g_geom[4] = {-1, -1, -1, -1};

void say(const char* format, ...) {
    va_list a;
    va_start(a, format);
    vprintf(format, a);
    va_end(a);
    printf("\n");
    fflush(stdout);
}

int desk_handler(wm_event* evt, window_manager* wm) {
    wm_window* w = evt->window;
    switch (evt->type) {
        case WM_EVT_DRAW:
            wm_draw_lock(w);
            wm_draw_frect(0, 0, w->xsize, w->ysize, w->color, wm);
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            return 1;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEBUTTONUP:
        case WM_EVT_MOUSEMOVE:
            return 1;
    }
    return 0;
}

int popup_choice(void*, wm_window* w, window_manager*) {
    say("popup choice %d", w->action_value);
    return 0;
}

int list_action(void*, wm_window* w, window_manager* wm) {
    slist* items = list_get_items(w);
    int action = list_get_action(w);
    say("list action %d selected %d", action, items ? items->selected : -1);
    if (action == 4) {
        // As the file list does: the secondary button's Edit menu at the pointer.
        wm_window* p = popup_open("Edit", "Open\nRename\nDelete", POPUP_AT_POINTER, POPUP_AT_POINTER,
                                  wm->theme.menu_color, -1, wm);
        if (p) {
            wm_window_set_action(p, popup_choice, nullptr, wm);
            say("popup at %d %d pointer %d %d rows %d %d", p->screen_x, p->screen_y, wm->windows.pointer_x,
                wm->windows.pointer_y, wm->metrics.list_item_ysize, wm->metrics.list_item_ysize);
        }
    }
    return 0;
}

int scrollbar_action(void*, wm_window* w, window_manager*) {
    say("scrollbar value %d", scrollbar_get_value(w));
    return 0;
}

void watch(void*, wm_timer*, window_manager*) {
    slist* items = g_list ? list_get_items(g_list) : nullptr;
    if (items && items->scroll_offset != g_scroll) {
        g_scroll = items->scroll_offset;
        say("list scroll %d", g_scroll);
    }
    if (g_dec) {
        int g[4] = {g_dec->screen_x, g_dec->screen_y, g_dec->xsize, g_dec->ysize};
        if (memcmp(g, g_geom, sizeof(g)) != 0) {
            memcpy(g_geom, g, sizeof(g));
            say("decorated %d %d %d %d", g[0], g[1], g[2], g[3]);
        }
    }
}

void build(window_manager* wm) {
    wm_window* desk = wm_window_new("Desk", 0, 0, wm->screen.screen_xsize, wm->screen.screen_ysize,
                                    wm->theme.color0, nullptr, desk_handler, wm);
    g_list = wm_window_new("List", 10, 10, 200, 300, wm->theme.list_background, desk, list_handler, wm);
    slist* items = list_get_items(g_list);
    char name[32];
    for (int i = 0; i < 60; i++) {
        snprintf(name, sizeof(name), "item %d", i);
        slist_add_item(name, 0, items);
    }
    wm_window_set_action(g_list, list_action, nullptr, wm);
    wm_window* sb = wm_window_new("Bar", 230, 10, 300, wm->metrics.control_size,
                                  wm->theme.scroll_background_color, desk, scrollbar_handler, wm);
    scrollbar_set_params(sb, 0, 100, 10, 1);
    wm_window_set_action(sb, scrollbar_action, nullptr, wm);
    g_dec = wm_decorated_window_new("Mover", 200, 120, wm->theme.dialog_color, desk, wm_null_handler, 0, wm);
    if (g_dec) {
        g_dec->x = 260;
        g_dec->y = 150;
    }
    wm_window_show(desk);
    wm_regions_recalc(wm);
    wm_window_draw(desk, wm);
    say("zoom %d", wm->screen.screen_zoom);
    say("place list %d %d %d %d row %d", g_list->screen_x, g_list->screen_y, g_list->xsize, g_list->ysize,
        wm->metrics.list_item_ysize);
    say("place bar %d %d %d %d", sb->screen_x, sb->screen_y, sb->xsize, sb->ysize);
    say("place title %d border %d", wm->metrics.title_ysize, wm->metrics.border_size);
    g_timer = wm_timer_add(watch, nullptr, 50, wm);
    watch(nullptr, nullptr, wm);
    say("ready");
}

int host_main(kestrel_engine* engine, int global_init) {
    if (global_init) kestrel_global_init();
    window_manager* wm = &engine->wm;
    int result = 1;
    if (wm_init("Widget host", 640, 480, g_kestrel_app_info.flags, wm) == 0) {
        build(wm);
        wm_event event;
        memset(&event, 0, sizeof(event));
        do {
            wm_dispatch_next_event(&event, wm);
        } while (wm_loop_step(wm) == 0);
        kestrel_platform_loop_end(engine);
        wm_timer_remove(g_timer, wm);
        if (wm->windows.root_win) wm_window_remove(wm->windows.root_win, wm);
        g_list = g_dec = nullptr;
        wm_deinit(wm);
        result = 0;
    }
    if (global_init) kestrel_global_deinit();
    return result;
}

// The test ------------------------------------------------------------------

// Numbers after a line's key, from the last line that has it.
std::vector<int> numbers(const std::string& out, const std::string& key) {
    std::vector<int> v;
    size_t p = out.rfind("\n" + key + " ");
    if (p == std::string::npos) return v;
    std::istringstream in(out.substr(p + key.size() + 2, out.find('\n', p + 1) - p - key.size() - 2));
    std::string w;
    while (in >> w)
        if (!w.empty() && (isdigit((unsigned char)w[0]) || w[0] == '-')) v.push_back(atoi(w.c_str()));
    return v;
}

TEST(WidgetsX11, ListScrollbarPopupDoubleClickAndDecoratedWindow) {
    if (!have("Xvfb") || !have("xdotool")) GTEST_SKIP() << "Xvfb or xdotool missing";
    Xvfb x;
    ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    App app;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    app.pid = fork();
    if (app.pid == 0) {
        setenv("DISPLAY", x.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        kestrel_app_info info = g_kestrel_app_info;
        info.window_name = "Widget host";
        info.main = host_main;
        static char arg0[] = "widget_host";
        char* argv[] = {arg0, nullptr};
        fflush(stdout);
        _exit(app_main(1, argv, &info));
    }
    close(fds[1]);
    app.fd = fds[0];
    ASSERT_TRUE(app.wait_for("\nready\n", 30000)) << app.out;
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Widget host$'"));
    ASSERT_FALSE(win.empty());
    Geometry g = window_geometry(x, win);
    int zoom = std::max(1, numbers(app.out, "zoom")[0]);
    auto at = [&](int wx, int wy) {
        return std::to_string(g.x + wx * zoom) + " " + std::to_string(g.y + wy * zoom);
    };
    auto xdo = [&](const std::string& args) { x.x("xdotool " + args); };
    std::vector<int> list = numbers(app.out, "place list");  // x y w h row
    std::vector<int> bar = numbers(app.out, "place bar");
    std::vector<int> title = numbers(app.out, "place title");  // title, border
    ASSERT_EQ(list.size(), 5u);
    ASSERT_EQ(bar.size(), 4u);
    ASSERT_EQ(title.size(), 2u);
    auto step = [&](const char* what, const std::string& expect, int ms = 3000) {
        bool ok = app.wait_for(expect, ms);
        EXPECT_TRUE(ok) << what << ": no \"" << expect << "\"\n" << app.out;
        app.wait_for("", 400);  // past the double-click time
        return ok;
    };

    // The wheel over the list: down scrolls one row per notch, up comes back.
    int row = list[4];
    xdo("mousemove " + at(list[0] + 50, list[1] + 50));
    xdo("click 5");
    step("wheel down", "list scroll " + std::to_string(row) + "\n");
    xdo("click 5");
    step("wheel down again", "list scroll " + std::to_string(2 * row) + "\n");
    xdo("click 4");
    step("wheel up", "list scroll " + std::to_string(row) + "\n");

    // A single click selects; a double click on that item gives action 5.
    int item_y = list[1] + row / 2 + row * 3;  // the fourth row shown: item 4 after one row of scroll
    xdo("mousemove " + at(list[0] + 50, item_y) + " click 1");
    step("single click", "list action 3 selected 4\n");
    // The two clicks at once: a pause between them is xdotool's sleep,
    // which a loaded machine stretches past the double-click time.
    xdo("click --repeat 2 --delay 0 1");
    step("double click", "list action 5 selected 4\n");

    // The right button opens the Edit popup at the pointer; "Rename" reaches its handler.
    size_t from = app.out.size();
    xdo("mousemove " + at(list[0] + 60, list[1] + 100) + " click 3");
    ASSERT_TRUE(step("right button", "list action 4 selected")) << app.out;
    std::vector<int> pop = numbers(app.since(from - 1), "popup at");  // x y, pointer x y, rows
    ASSERT_EQ(pop.size(), 6u) << app.since(from);
    EXPECT_EQ(pop[0], list[0] + 60) << "popup at the pointer";
    EXPECT_EQ(pop[1], list[1] + 100) << "popup at the pointer";
    // Rows under the title "Edit": Open, Rename, Delete.
    xdo("mousemove " + at(pop[0] + 20, pop[1] + pop[4] * 2 + pop[4] / 2) + " click 1");
    step("popup choice", "popup choice 1\n");

    // Dragging the scrollbar's thumb to the right raises the value.
    from = app.out.size();
    xdo("mousemove " + at(bar[0] + 5, bar[1] + bar[3] / 2) + " mousedown 1");
    for (int dx = 20; dx <= 120; dx += 20) xdo("mousemove " + at(bar[0] + 5 + dx, bar[1] + bar[3] / 2));
    xdo("mouseup 1");
    // The drag's first value line, whole.
    app.wait_until(
        [&] {
            std::string s = app.since(from - 1);
            size_t at = s.find("scrollbar value");
            return at != std::string::npos && s.find('\n', at) != std::string::npos;
        },
        30000);
    std::vector<int> value = numbers(app.since(from - 1), "scrollbar value");
    ASSERT_FALSE(value.empty()) << app.since(from);
    EXPECT_GT(value[0], 10) << app.since(from);

    // The decorated window: its title bar moves it, its bottom right corner resizes it.
    std::vector<int> d0 = numbers(app.out, "decorated");
    ASSERT_EQ(d0.size(), 4u);
    xdo("mousemove " + at(d0[0] + d0[2] / 2, d0[1] + title[0] / 2) + " mousedown 1");
    for (int i = 1; i <= 4; i++)
        xdo("mousemove " + at(d0[0] + d0[2] / 2 - 10 * i, d0[1] + title[0] / 2 + 5 * i));
    xdo("mouseup 1");
    std::string moved = "decorated " + std::to_string(d0[0] - 40) + " " + std::to_string(d0[1] + 20) + " " +
                        std::to_string(d0[2]) + " " + std::to_string(d0[3]) + "\n";
    step("move", moved);
    std::vector<int> d1 = numbers(app.out, "decorated");
    ASSERT_EQ(d1.size(), 4u);
    xdo("mousemove " + at(d1[0] + d1[2] - 2, d1[1] + d1[3] - 2) + " mousedown 1");
    for (int i = 1; i <= 4; i++)
        xdo("mousemove " + at(d1[0] + d1[2] - 2 + 10 * i, d1[1] + d1[3] - 2 + 5 * i));
    xdo("mouseup 1");
    std::string resized = "decorated " + std::to_string(d1[0]) + " " + std::to_string(d1[1]) + " " +
                          std::to_string(d1[2] + 40) + " " + std::to_string(d1[3] + 20) + "\n";
    step("resize", resized);
    save_png(x, "root", ktest::sandbox_dir() + "/widgets.png");

    // What the handlers received, for the record.
    std::istringstream lines(app.out);
    for (std::string l; std::getline(lines, l);)
        for (const char* k : {"list ", "popup ", "scrollbar ", "decorated ", "place "})
            if (l.rfind(k, 0) == 0) printf("host: %s\n", l.c_str());
    if (!app.ended) kill(app.pid, SIGTERM);  // the window system's quit: a clean shut-down
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

}  // namespace
