// The preferences dialog and the dialogs it opens, driven on the software
// test screen: what each control writes into the saved profile, the restart
// question, the colour theme grid and keys, the interface scale preview, the
// shortcuts table and dialog, and goldens in English and Russian.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "tests/wm/widget_test_util.h"

namespace {

const char* const g_files[] = {"2:/prefs_test.ini", ""};

class Prefs : public wmtest::Robot {
protected:
    void SetUp() override {
        sprofile_set_files(g_files);
        // Each test starts from an empty profile.
        std::remove((config_dir() + "/prefs_test.ini").c_str());
        std::remove((config_dir() + "/opt_resolution").c_str());
        Robot::SetUp();
        start_robot(3000);
        sprofile_save(nullptr);
    }
    void TearDown() override {
        set_lang("en_US");
        Robot::TearDown();
        sprofile_set_files(nullptr);
    }
    void click(wm_window* w) {
        down(w->screen_x + 2, w->screen_y + 2);
        up(w->screen_x + 2, w->screen_y + 2);
    }
    static std::string config_dir() {
        const char* d = getenv("KESTREL_CONFIG_DIR");
        return d ? d : ".";
    }
    // The saved profile as a user finds it on disk.
    std::string profile_text() {
        std::string path = config_dir() + "/prefs_test.ini";
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string s = ss.str();
        // The test's own option line is not part of any row.
        std::string own = "maxfps 0\n";
        if (s.compare(0, own.size(), own) == 0) s.erase(0, own.size());
        return s;
    }
    void open_host_prefs(uint32_t flags = PREFS_FLAG_NO_THEME | PREFS_FLAG_NO_FONTS |
                                          PREFS_FLAG_NO_CONTROL_TYPE | PREFS_FLAG_NO_SHORTCUTS) {
        prefs_reset(wm);
        wm->prefs.prefs_flags = (int32_t)flags;
        prefs_add_default_sections(wm, 0);
        prefs_open(nullptr, wm);
        ASSERT_NE(wm->prefs.prefs_window, nullptr);
    }
    wm_window* content(wm_window* dec) { return dec && dec->children_count ? dec->children[0] : nullptr; }
    wm_window* page() { return wm_window_find_by_name(content(wm->prefs.prefs_window), "Section", nullptr); }
    void select_section(int i) {
        wm_window* list = wm_window_find_by_name(content(wm->prefs.prefs_window), "Sections", list_handler);
        ASSERT_NE(list, nullptr);
        list_select(list, i, 0);
        list->action_value = i;
        list->action_handler(list->action_user_data, list, wm);
        recalc();
    }
    // A page control by its window name (its first caption).
    wm_window* control(const char* name) {
        wm_window* p = page();
        for (int i = 0; p && i < p->children_count; i++)
            if (p->children[i]->name && strcmp(p->children[i]->name, name) == 0) return p->children[i];
        return nullptr;
    }
    std::string caption(wm_window* b) {
        button_data* d = (button_data*)b->data;
        return d && d->text ? d->text : "";
    }
    // A choice as the menu's popup reports it (negative: none).
    void choose(wm_window* b, int item) {
        ASSERT_NE(b, nullptr);
        ((button_data*)b->data)->prev_menu_val = button_get_menu_value(b);  // as the press does
        b->action_value = item;
        if (item >= 0) button_set_menu_value(b, item);
        b->action_handler(b->action_user_data, b, wm);
        dispatch();
    }
    void close_prefs(int answer) {  // answer: 0 Yes, 1 No, -1 no question expected
        bool asked = false;
        steps.clear();
        next_step = 0;
        frames = 0;
        steps.push_back([&, answer] {
            wm_window* q = wm_window_find_by_handler(root, dialog_handler);
            if (!q) return;
            asked = true;
            push_key(answer == 0 ? 'y' : 'n');
        });
        push_key(KEY_ESCAPE);
        // "Yes" asks the application to end: what is left in the queue stays.
        wm_event e;
        while (wm->queue.events_count > 0 && !wm->exit_request) wm_dispatch_next_event(&e, wm);
        EXPECT_EQ(asked, answer >= 0);
        EXPECT_EQ(wm->prefs.prefs_window, nullptr);
    }
};

// What each control writes into the saved profile, one change at a time on
// top of the previous ones, and whether the dialog then asks for a restart.
TEST_F(Prefs, ControlsWriteTheProfile) {
    desk();
    struct row {
        const char* control;
        int section;
        int item;          // -2: a plain press
        const char* text;  // the saved profile after the change
        bool restart;
    };
    const row rows[] = {
        {"Max FPS", 1, 3, "maxfps 30\n", true},
        {"Max FPS", 1, 0, "", true},
        {"Max FPS", 1, -1, "", false},
        {"Double click", 1, 9, "doubleclick 500\n", false},
        {"Double click", 1, 0, "", false},
        {"Text keyboard", 1, 2, "hide_virt_kbd 1\n", true},
        {"Text keyboard", 1, 1, "show_virt_kbd 1\n", true},
        {"Text keyboard", 1, 0, "", true},
        {"Language", 1, 2, "locale_lang ru_RU\n", true},
        {"Language", 1, 1, "locale_lang en_US\n", true},
        {"Language", 1, 0, "", true},
        {"Hide recent files", 1, -2, "nofrecent 1\n", false},
        {"Show hidden files", 1, -2, "nofrecent 1\nshowhf 1\n", false},
        {"Hide recent files", 1, -2, "showhf 1\n", false},
        {"Show hidden files", 1, -2, "", false},
        {"Control type", 1, 1, "touchcontrol 1\n", true},
        {"Control type", 1, 2, "pencontrol 1\n", true},
        {"Control type", 1, 2, "pencontrol 1\n", false},
        {"Control type", 1, 0, "", true},
        {"Zoom buttons", 1, 2, "zoombtns 0\n", true},
        {"Zoom buttons", 1, 1, "zoombtns 1\n", true},
        {"Zoom buttons", 1, 0, "", true},
        {"Sample rate", 2, 2, "frequency 48000\n", true},
        {"Sample rate", 2, 2, "frequency 48000\n", false},
        {"Sample rate", 2, 0, "", true},
        {"Sample rate", 2, 0, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.control) + " item " + std::to_string(r.item));
        open_host_prefs(0);
        select_section(r.section);
        wm_window* b = control(r.control);
        ASSERT_NE(b, nullptr);
        if (r.item == -2) {
            b->action_value = 0;
            b->action_handler(b->action_user_data, b, wm);
        } else {
            choose(b, r.item);
        }
        EXPECT_EQ(profile_text(), r.text);
        EXPECT_EQ(wm->prefs.prefs_restart_needed, r.restart ? 1 : 0);
        close_prefs(r.restart ? 1 : -1);
    }
    EXPECT_EQ(wm->restart_request, 0);
}

// Captions follow the stored values, including values no menu item has.
TEST_F(Prefs, CaptionsShowTheStoredValues) {
    desk();
    opt("maxfps", 75);
    sprofile_set_str_value("locale_lang", "de_DE", nullptr);
    opt("doubleclick", 250);
    opt("touchcontrol", 1);
    opt("pencontrol", 1);
    opt("buffer", 512);
    open_host_prefs(0);
    select_section(1);
    EXPECT_EQ(caption(control("Max FPS")), "Max FPS = 75");
    EXPECT_EQ(button_get_menu_value(control("Max FPS")), -1);
    EXPECT_EQ(caption(control("Language")), "Language = Auto");
    EXPECT_EQ(button_get_menu_value(control("Language")), 0);
    EXPECT_EQ(caption(control("Double click")), "Double click = 250ms");
    EXPECT_EQ(button_get_menu_value(control("Double click")), 4);
    EXPECT_EQ(caption(control("Control type")), "Control type = Pen or Mouse");
    select_section(2);
    // No sound stream here: the latency table uses 44100 Hz.
    EXPECT_EQ(caption(control("Audio buffer size")), "Buffer = 512; 11 ms");
    EXPECT_EQ(caption(control("Driver")), "Driver = Auto");
    close_prefs(-1);
}

// The Audio page with a running stream: the status lines below the last
// visible button, the latency of the latest callback in frames and whole
// milliseconds, the buffer sizes' durations at the stream's rate.
// A sound core as the engine main installs it: a running stream, two
// drivers, two output devices of the second.
int fake_status(window_manager*, prefs_sound_status* st) {
    *st = {"audiounit", "Audio Unit / Audiobus", 48000, 512};
    return 1;
}
const char* fake_default() {
    return "audiounit";
}
int fake_list(const std::vector<const char*>& v, char*** ids, char*** infos) {
    *ids = (char**)smem_alloc(sizeof(char*) * v.size());
    *infos = (char**)smem_alloc(sizeof(char*) * v.size());
    for (size_t i = 0; i < v.size(); i++) {
        (*ids)[i] = smem_strdup(v[i]);
        std::string info = std::string("Fake: ") + v[i];
        (*infos)[i] = smem_strdup(info.c_str());
    }
    return (int)v.size();
}
int fake_drivers(char*** ids, char*** infos) {
    return fake_list({"sdl:dummy", "sdl:disk"}, ids, infos);
}
int fake_devices(const char* driver, int input, char*** ids, char*** infos) {
    if (!driver || strcmp(driver, "sdl:disk") != 0 || input) return 0;
    return fake_list({"dev A", "dev B"}, ids, infos);
}
const prefs_platform g_fake = {fake_status, fake_default, fake_drivers, fake_devices, nullptr};

TEST_F(Prefs, AudioStatusLines) {
    desk();
    prefs_set_platform(&g_fake);
    opt("buffer", 512);
    sprofile_set_str_value("audiodriver", "sdl:dummy", nullptr);  // "Additional options" hidden
    opt("audiodevice", 7);
    sprofile_save(nullptr);
    open_host_prefs();
    select_section(2);
    frame();
    EXPECT_EQ(caption(control("Audio buffer size")), "Buffer = 512; 10 ms");
    EXPECT_EQ(caption(control("Driver")), "Driver = Fake: sdl:dummy");
    wm_window* rate = control("Sample rate");
    EXPECT_TRUE(control(wm_ui_string(115))->flags & WIN_FLAG_HIDDEN);
    int lh = wm_font_height(page()->font, wm);
    int y = rate->y + rate->ysize + wm->metrics.spacing;
    expect_text(page(), "Current sample rate: 48000 Hz", 0, y + lh, wm->theme.color2);
    expect_text(page(), "Current latency: 512; 10 ms", 0, y + 2 * lh, wm->theme.color2);
    // The driver popup: the stored driver again changes nothing; another
    // one drops the stored devices; its devices are listed then.
    auto pick = [this](const char* name, int item) {
        steps.clear();
        next_step = 0;
        frames = 0;
        steps.push_back([this, item] {
            for (int i = 0; i <= item; i++) push_key(KEY_DOWN);
            push_key(KEY_ENTER);
        });
        click(control(name));
    };
    std::string before = profile_text();
    pick("Driver", 1);
    EXPECT_EQ(profile_text(), before);
    EXPECT_EQ(wm->prefs.prefs_restart_needed, 0);
    pick("Driver", 2);
    EXPECT_EQ(profile_text(), "buffer 512\naudiodriver sdl:disk\n");
    EXPECT_EQ(wm->prefs.prefs_restart_needed, 1);
    pick("Output device", 2);
    EXPECT_EQ(profile_text(), "buffer 512\naudiodriver sdl:disk\naudiodevice \"dev B\"\n");
    EXPECT_EQ(caption(control("Output device")), "Output = Fake: dev B");
    pick("Input device", 1);  // no input devices: nothing opens
    EXPECT_EQ(frames, 0);
    close_prefs(1);
    prefs_set_platform(nullptr);
}

// The script host's set: six rows on the Interface page, the Low resolution
// marker file and its notice once per page, Escape and the restart answer.
TEST_F(Prefs, HostPageLowResolutionAndRestart) {
    desk();
    open_host_prefs();
    prefs_open(nullptr, wm);  // already open: nothing happens
    EXPECT_EQ(wm_window_find_by_handler(root, prefs_handler), content(wm->prefs.prefs_window));
    select_section(1);
    std::vector<int> ys;
    wm_window* p = page();
    for (int i = 0; i < p->children_count; i++) {
        wm_window* c = p->children[i];
        if (c->flags & WIN_FLAG_HIDDEN) continue;
        if (std::find(ys.begin(), ys.end(), c->y) == ys.end()) ys.push_back(c->y);
    }
    EXPECT_EQ(ys.size(), 6u);
    EXPECT_EQ(control("Color theme"), nullptr);
    EXPECT_EQ(control("Fonts"), nullptr);
    ASSERT_NE(control("Shortcuts"), nullptr);
    EXPECT_TRUE(control("Shortcuts")->flags & WIN_FLAG_HIDDEN);
    EXPECT_EQ(control("Low resolution")->y, control("Scale")->y);
    EXPECT_EQ(control("Hide recent files")->y, control("Show hidden files")->y);

    wm_window* low = control("Low resolution");
    wm_color off = low->color;
    choose(low, 0);
    EXPECT_EQ(sfs_get_file_size("2:/opt_resolution", nullptr), 3u);
    EXPECT_NE(low->color, off);
    wm_window* notice = wm_window_find_by_handler(root, dialog_handler);
    ASSERT_NE(notice, nullptr);
    wm_window_remove(notice->parent, wm);
    choose(low, 0);
    EXPECT_EQ(sfs_get_file_size("2:/opt_resolution", nullptr), 0u);
    EXPECT_EQ(low->color, off);
    EXPECT_EQ(wm_window_find_by_handler(root, dialog_handler), nullptr) << "the notice shows once per page";
    EXPECT_EQ(wm->prefs.prefs_restart_needed, 0);
    close_prefs(-1);

    // "Yes" to the restart question asks for the restart and the exit.
    open_host_prefs();
    select_section(1);
    choose(control("Max FPS"), 0);
    close_prefs(0);
    EXPECT_EQ(wm->restart_request, 1);
    EXPECT_EQ(wm->exit_request.load(), 1);
}

// "Clear settings": "Yes" sets the request the script host reads at its next
// start, with the restart.
TEST_F(Prefs, ClearSettings) {
    desk();
    clear_settings_request = 0;
    open_host_prefs();
    steps.push_back([this] { push_key('y'); });
    wm_window* b = control(wm_ui_string(136));
    ASSERT_NE(b, nullptr);
    b->action_handler(b->action_user_data, b, wm);
    EXPECT_EQ(clear_settings_request, 1);
    EXPECT_EQ(wm->restart_request, 1);
    clear_settings_request = 0;
}

// The Fonts dialog: Reset shows the defaults and keeps the dialog; OK stores
// only what differs and asks for a restart.
TEST_F(Prefs, FontsDialog) {
    desk();
    opt("font_b", 2);
    prefs_fonts_open(wm);
    wm_window* c = wm_window_find_by_name(root, "Fonts", dialog_handler);
    ASSERT_NE(c, nullptr);
    dialog_item* items = dialog_get_items(c);
    dialog_item* big = dialog_item_find(items, 0x66626967);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->val, 3);
    c->action_value = 2;
    EXPECT_EQ(prefs_font_dialog(nullptr, c, wm), 0);
    EXPECT_EQ(big->val, 2);
    dialog_item_find(items, 0x66736D6C)->val = 3;  // Small (controllers): Small
    dialog_item_find(items, 0x75707363)->val = 1;  // High resolution fonts: OFF
    c->action_value = 0;
    EXPECT_EQ(prefs_font_dialog(nullptr, c, wm), 1);
    EXPECT_EQ(profile_text(), "no_font_upscale 1\nfont_s 2\n");
    EXPECT_EQ(wm->prefs.prefs_restart_needed, 1);
    wm_window_remove(c->parent, wm);
}

// The colour theme grid: swatches are the built-in colours, the keys move
// through the grid, Cancel restores, OK stores and asks for a restart.
TEST_F(Prefs, ThemeDialog) {
    desk();
    wm->theme.builtin_theme = 13;  // no cell
    theme_dialog_open(wm);
    ASSERT_NE(wm->prefs.theme_dialog_window, nullptr);
    frame();
    wm_window* c = content(wm->prefs.theme_dialog_window);
    // Swatches: the first row of the lower half of every stripe of every cell.
    wm_window* red0 = wm_window_find_by_name(c, "Theme color ctl", scrollbar_handler);
    ASSERT_NE(red0, nullptr);
    int sp = wm->metrics.spacing;
    float M = (float)(c->xsize - 2 * sp) / 6.0f, R = (float)(red0->y - 2 * sp) / 4.0f;
    int bad = 0;
    for (int cell = 0; cell < 24; cell++) {
        int x = (int)(sp + (cell % 6) * M), y = (int)(sp + (cell / 6) * R);
        int w = (int)(M + (sp + (cell % 6) * M - x)) - 1;
        int h = (int)(R + (sp + (cell / 6) * R - y)) - 1;
        if (cell % 6 == 5) w = c->xsize - sp - x;
        if (cell / 6 == 3) h = red0->y - sp - y;
        for (int s = 0; s < 4; s++) {
            int sx = x + s * (w / 4) + (w / 4) / 2;
            wm_color want = theme_builtin_color(theme_grid_order[cell], s);
            if (at(c, sx, y + h / 2) != want) bad++;
        }
    }
    EXPECT_EQ(bad, 0);
    struct key_row {
        int start, key, want;
    };
    const key_row keys[] = {
        {13, KEY_LEFT, 22},  {13, KEY_UP, 16},   {13, KEY_RIGHT, 13}, {13, KEY_DOWN, 13},
        {0, KEY_UP, 0},      {0, KEY_LEFT, 0},   {22, KEY_RIGHT, 22}, {22, KEY_DOWN, 22},
        {10, KEY_RIGHT, 12}, {12, KEY_LEFT, 10}, {2, KEY_DOWN, 3},
    };
    for (const key_row& k : keys) {
        wm->theme.builtin_theme = k.start;
        push_key(k.key);
        dispatch();
        EXPECT_EQ(wm->theme.builtin_theme, k.want) << "from " << k.start << " key " << k.key;
    }
    push_key(KEY_ESCAPE);
    dispatch();
    EXPECT_EQ(wm->prefs.theme_dialog_window, nullptr);
    EXPECT_EQ(wm->theme.builtin_theme, 13) << "Cancel restores the theme at opening";
    EXPECT_EQ(profile_text(), "");

    // A click on a cell, then OK: the theme is stored and a restart offered.
    wm->theme.builtin_theme = 3;
    theme_dialog_open(wm);
    frame();
    c = content(wm->prefs.theme_dialog_window);
    down(c->screen_x + sp + 2, c->screen_y + sp + 2);  // cell 0: theme 0
    EXPECT_EQ(wm->theme.builtin_theme, 0);
    bool asked = false;
    steps.push_back([&] {
        asked = wm_window_find_by_handler(root, dialog_handler) != nullptr;
        push_key('n');
    });
    push_key(KEY_ENTER);
    dispatch();
    EXPECT_TRUE(asked);
    EXPECT_EQ(profile_text(), "builtin_theme 0\n");

    // A slider moved: custom colours, all four keys written.
    theme_dialog_open(wm);
    frame();
    c = content(wm->prefs.theme_dialog_window);
    red0 = wm_window_find_by_name(c, "Theme color ctl", scrollbar_handler);
    scrollbar_set_value(red0, 17);
    red0->action_handler(red0->action_user_data, red0, wm);
    steps.clear();
    next_step = 0;
    steps.push_back([&] { push_key('n'); });
    push_key(KEY_ENTER);
    dispatch();
    wm_color c1 = theme_builtin_color(0, 1), c2 = theme_builtin_color(0, 2), c3 = theme_builtin_color(0, 3);
    char want[256];
    wm_color c0 = theme_builtin_color(0, 0);
    snprintf(want, sizeof(want),
             "builtin_theme 0\ntheme 1\nc_0 #11%02x%02x\nc_1 #%02x%02x%02x\nc_2 #%02x%02x%02x\nc_3 "
             "#%02x%02x%02x\n",
             wm_green(c0), wm_blue(c0), wm_red(c1), wm_green(c1), wm_blue(c1), wm_red(c2), wm_green(c2),
             wm_blue(c2), wm_red(c3), wm_green(c3), wm_blue(c3));
    EXPECT_EQ(profile_text(), want);
}

// The scale dialog: auto mode without keys; one preview inch is the chosen
// PPI in pixels; OK stores the three keys, at least 10 each.
TEST_F(Prefs, ScaleDialogPreview) {
    desk();
    ui_scale_dialog_open(wm);
    wm_window* c = content(wm->prefs.ui_scale_dialog_window);
    ASSERT_NE(c, nullptr);
    wm_window* ppi = wm_window_find_by_name(c, "PPI", scrollbar_handler);
    ASSERT_NE(ppi, nullptr);
    EXPECT_TRUE(ppi->flags & WIN_FLAG_HIDDEN);
    wm_window* autob = wm_window_find_by_name(c, wm_ui_string(126), button_handler);
    EXPECT_EQ(caption(autob), "Auto scale = ON");
    click(autob);
    frame();
    EXPECT_EQ(caption(autob), "Auto scale = OFF");
    for (int want : {96, 160, 200}) {
        scrollbar_set_value(ppi, want - 10);  // the slider starts at 10, the least stored
        ppi->action_handler(ppi->action_user_data, ppi, wm);
        frame();
        // The bar: the first row below the sliders that is one run of c_2
        // (the note above it is text in c_2 too).
        wm_window* fs = wm_window_find_by_name(c, "Font scale", scrollbar_handler);
        int run = 0;
        for (int y = fs->y + fs->ysize; y < c->ysize && !run; y++) {
            wmtest::Widgets::box b = ink(c, wm->theme.color2, 0, y, c->xsize, 1);
            if (b.empty()) continue;
            int n = 0;
            for (int x = b.x1; x <= b.x2; x++) n += at(c, x, y) == wm->theme.color2;
            if (n == b.x2 - b.x1 + 1 && n > 40) run = n;
        }
        EXPECT_EQ(run, want) << "one inch at " << want << " PPI";
    }
    wm_window* sc = wm_window_find_by_name(c, "Scale", scrollbar_handler);
    scrollbar_set_value(sc, 0);
    sc->action_handler(sc->action_user_data, sc, wm);
    click(wm_window_find_by_name(c, "OK", button_handler));
    dispatch();
    EXPECT_EQ(wm->prefs.ui_scale_dialog_window, nullptr);
    char want[128];
    snprintf(
        want, sizeof(want), "ppi 200\nscale 10\nfscale %d\n",
        (int)(wm->screen.screen_font_scale * 256) <= 10 ? 10 : (int)(wm->screen.screen_font_scale * 256));
    EXPECT_EQ(profile_text(), want);
    EXPECT_EQ(wm->prefs.prefs_restart_needed, 1);
}

// The shortcuts table: moves between actions are logged, clearing gives a
// binding back, the profile holds only what differs from the defaults and
// loads back; MIDI notes are marked for the synth.
TEST_F(Prefs, ShortcutsTable) {
    desk();
    wm_shortcuts* s = wm->shortcuts;
    int sec = shortcuts_add_section(s, "main", wm);
    ASSERT_EQ(sec, 0);
    int play = shortcuts_add_action(s, 0, "Play", "play", "Transport", wm);
    int stop_ = shortcuts_add_action(s, 0, "Stop", "stop", "Transport", wm);
    EXPECT_EQ(shortcuts_bind_key(s, 0, 'z', 0, stop_, 3, SHORTCUT_BIND_DEFAULT, wm), 0);
    EXPECT_EQ(shortcuts_bind(s, 0, 'a', 0, 0, 0, play, 4, 0, wm), -1);
    EXPECT_EQ(shortcuts_bind(s, 1, 'a', 0, 0, 0, play, 0, 0, wm), -1);
    EXPECT_EQ(shortcuts_bind(s, 0, 'a', 0, 0, 0, 2, 0, 0, wm), -1);

    shortcuts_bind_key(s, 0, 97, EVT_FLAG_CTRL, play, 0, SHORTCUT_BIND_REPLACE, wm);
    shortcuts_bind_key(s, 0, 97, EVT_FLAG_CTRL, stop_, 1, SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_REATTACH, wm);
    EXPECT_NE(
        log_text().find("Key 61;2 is now attached to action \"Stop\" and detached from action \"Play\""),
        std::string::npos);
    EXPECT_EQ(shortcuts_find(s, 0, 97, EVT_FLAG_CTRL, 0, 0, wm), stop_);
    ASSERT_NE(shortcuts_get_binding(s, 0, play, 0, wm), nullptr);
    shortcuts_bind_key(s, 0, 0, 0, stop_, 1, SHORTCUT_BIND_REPLACE | SHORTCUT_BIND_REATTACH, wm);
    EXPECT_NE(log_text().find("Key 61;2 is now attached to action \"Play\"\n"), std::string::npos);
    EXPECT_EQ(shortcuts_find(s, 0, 97, EVT_FLAG_CTRL, 0, 0, wm), play);

    shortcuts_bind_key(s, 0, 32, EVT_FLAG_CTRL, play, 0, SHORTCUT_BIND_REPLACE, wm);
    shortcuts_bind(s, 0, KEY_MIDI_NOTE, 0, 60, 0, play, 1, SHORTCUT_BIND_REPLACE, wm);
    shortcuts_bind_key(s, 0, 0, 0, stop_, 3, SHORTCUT_BIND_REPLACE, wm);  // a cleared default
    EXPECT_EQ(shortcuts_midi_bound(s, 60, 0, wm), 1);
    EXPECT_EQ(shortcuts_midi_bound(s, 60, 1, wm), 0);
    EXPECT_EQ(shortcuts_midi_bound(s, 61, 0, wm), 0);
    EXPECT_EQ(shortcuts_save(s, nullptr, wm), 0);
    EXPECT_EQ(profile_text(), "main_play \"0 20 2 65 97 0 3c 0 \"\nmain_stop \"3 0 0 \"\n");

    // Back to the defaults: the keys go.
    shortcuts_bind(s, 0, 0, 0, 0, 0, play, 0, SHORTCUT_BIND_RESTORE, wm);
    shortcuts_bind(s, 0, 0, 0, 0, 0, play, 1, SHORTCUT_BIND_RESTORE, wm);
    shortcuts_bind(s, 0, 0, 0, 0, 0, stop_, 3, SHORTCUT_BIND_RESTORE, wm);
    EXPECT_EQ(shortcuts_midi_bound(s, 60, 0, wm), 0);
    sprofile_set_str_value("main_play", "0 20 2 65 97 0 3c 0 ", nullptr);  // as saved before
    shortcuts_save(s, nullptr, wm);
    EXPECT_EQ(profile_text(), "");

    // A stored key loads into a fresh table.
    sprofile_set_str_value("main_play", "0 20 2 65 97 0 3c 0 ", nullptr);
    wm_shortcuts* t = shortcuts_new();
    shortcuts_add_section(t, "main", wm);
    shortcuts_add_action(t, 0, "Play", "play", "Transport", wm);
    EXPECT_EQ(shortcuts_load(t, 0, nullptr, wm), 1);
    wm_shortcut* b = shortcuts_get_binding(t, 0, 0, 1, wm);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->key, (uint32_t)KEY_MIDI_NOTE);
    EXPECT_EQ(b->par1, 60u);
    EXPECT_EQ(shortcuts_midi_bound(t, 60, 0, wm), 1);
    EXPECT_EQ(shortcuts_find(t, 0, 32, EVT_FLAG_CTRL, 0, 0, wm), 0);
    shortcuts_remove(t, wm);

    EXPECT_STREQ(shortcuts_key_name('a'), "A");
    EXPECT_STREQ(shortcuts_key_name(KEY_PAGEDOWN), "PageDown");
    EXPECT_STREQ(shortcuts_key_name(KEY_MIDI_CC), "MIDI: ");
    EXPECT_EQ(shortcuts_key_name(200), nullptr);
}

// The dialog: Shift held while A is pressed binds Shift+A at A's release;
// a MIDI note key event binds the note with its channel.
TEST_F(Prefs, ShortcutsDialogCapture) {
    desk();
    wm_shortcuts* s = wm->shortcuts;
    shortcuts_add_section(s, "main", wm);
    shortcuts_add_action(s, 0, "Play", "play", "Transport", wm);
    shortcuts_dialog_open(wm);
    wm_window* c = content(wm->prefs.shortcuts_dialog_window);
    ASSERT_NE(c, nullptr);
    frame();
    slist* items = list_get_items(wm_window_find_by_name(c, "", list_handler));
    ASSERT_EQ(slist_get_count(items), 2u);
    EXPECT_STREQ(slist_get_item(0, items), "Transport:");
    wm_window* list = wm_window_find_by_name(c, "", list_handler);
    list_select(list, 1, 0);
    list->action_handler(list->action_user_data, list, wm);
    std::vector<wm_window*> slots;
    for (int i = 0; i < c->children_count; i++)
        if (c->children[i]->name && strcmp(c->children[i]->name, wm_ui_string(123)) == 0)
            slots.push_back(c->children[i]);
    ASSERT_EQ(slots.size(), 4u);
    click(slots[0]);
    EXPECT_EQ(caption(slots[0]), wm_ui_string(125));
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_SHIFT, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, EVT_FLAG_SHIFT, 0, 0, 'a', 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONUP, EVT_FLAG_SHIFT, 0, 0, 'a', 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONUP, 0, 0, 0, KEY_SHIFT, 0, 1024, wm);
    dispatch();
    EXPECT_EQ(caption(slots[0]), "Shift+A");
    click(slots[1]);
    wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 60, 2, KEY_MIDI_NOTE, 0, 1024, wm);
    wm_push_event(nullptr, WM_EVT_BUTTONUP, 0, 60, 2, KEY_MIDI_NOTE, 0, 1024, wm);
    dispatch();
    EXPECT_EQ(caption(slots[1]), "MIDI: 3:Note60");
    EXPECT_EQ(shortcuts_midi_bound(s, 60, 2, wm), 1);
    EXPECT_EQ(profile_text(), "main_play \"0 61 1 65 97 0 2003c 0 \"\n");
    push_key(KEY_ESCAPE);
    dispatch();
    EXPECT_EQ(wm->prefs.shortcuts_dialog_window, nullptr);
}

// Goldens of every page and dialog, English and Russian.
TEST_F(Prefs, Goldens) {
    for (const char* lang : {"en_US", "ru_RU"}) {
        set_lang(lang);
        std::string sfx = '_' + std::string(lang).substr(0, 2);
        desk();
        open_host_prefs(0);
        frame();
        expect_golden("prefs_main" + sfx);
        select_section(1);
        frame();
        expect_golden("prefs_interface" + sfx);
        select_section(2);
        prefs_set_platform(&g_fake);
        wm_window_draw(page(), wm);
        frame();
        expect_golden("prefs_audio" + sfx);
        prefs_set_platform(nullptr);
        close_prefs(-1);
        wm->theme.builtin_theme = 3;
        theme_dialog_open(wm);
        frame();
        expect_golden("prefs_theme" + sfx);
        push_key(KEY_ESCAPE);
        dispatch();
        opt("ppi", 160);
        opt("scale", 256);
        ui_scale_dialog_open(wm);
        frame();
        expect_golden("prefs_scale" + sfx);
        push_key(KEY_ESCAPE);
        dispatch();
        sprofile_remove_key("ppi", nullptr);
        sprofile_remove_key("scale", nullptr);
        int sec = shortcuts_add_section(wm->shortcuts, "main", wm);
        shortcuts_add_action(wm->shortcuts, sec, "Play", "play", "Transport", wm);
        shortcuts_add_action(wm->shortcuts, sec, "Stop", "stop", "Transport", wm);
        shortcuts_bind_key(wm->shortcuts, sec, 32, EVT_FLAG_CTRL, 0, 0, SHORTCUT_BIND_DEFAULT, wm);
        shortcuts_dialog_open(wm);
        wm_window* list =
            wm_window_find_by_name(content(wm->prefs.shortcuts_dialog_window), "", list_handler);
        ASSERT_NE(list, nullptr);
        list_select(list, 1, 0);  // "Play", under its group's heading
        list->action_handler(list->action_user_data, list, wm);
        frame();
        expect_golden("prefs_shortcuts" + sfx);
        push_key(KEY_ESCAPE);
        dispatch();
        prefs_fonts_open(wm);
        frame();
        expect_golden("prefs_fonts" + sfx);
        push_key(KEY_ESCAPE);
        dispatch();
        stop();
    }
}

}  // namespace
