// The ready-made dialogs at every interface scale the scale dialog allows,
// as the application shows them: a 640 x 480 window at 160 PPI with touch
// control. At scale 1, 1.5, the largest button scale and the largest font
// scale (English and Russian) every control of the file dialog, each page of
// the preferences, the scale dialog, the Wi-Fi dialog and the log window lies
// on the screen, is the window a pointer finds at its centre and shows its
// text whole (goldens for a look by eye). The scale dialog's sliders end
// where the dialogs stop fitting, and a profile with larger values (from a
// larger window, or edited by hand) is brought down at the start. Message
// dialogs (short, long, a question with a long file name) show their whole
// text at every scale. In a 320 x 240 window every dialog is whole too, and
// the scale dialog's preview gives way to its buttons when it has no room.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "tests/wm/widget_test_util.h"
#include "wm/fdialog_int.h"
#include "wm/webserver_dialog.h"

namespace {

std::string run(const std::string& cmd) {
    return ktest::command_output(cmd);
}

bool russian() {
    const char* l = slocale_get_lang();
    return l && strstr(l, "ru_");
}

// A server that serves nothing: the dialog's texts only.
int fake_start(const char*) {
    return 0;
}
int fake_stop() {
    return 0;
}
const char* fake_status() {
    return russian() ? "Активен ..." : "Working ...";
}
unsigned fake_port() {
    return 8080;
}
int fake_addresses(void*, char** main_address, char** all_addresses) {
    if (main_address) *main_address = smem_strdup("192.168.100.200");
    if (all_addresses) *all_addresses = smem_strdup("192.168.100.200 10.0.0.5");
    return 0;
}
const wifi_server_table k_server = {fake_start, fake_stop, fake_status, fake_port, fake_addresses, nullptr};

// The sound core of a desktop: SDL with a running stream.
int sound_status(window_manager*, prefs_sound_status* st) {
    *st = {"sdl", "SDL: pulseaudio", 48000, 1024};
    return 1;
}
const char* default_driver() {
    return "sdl";
}
const prefs_platform k_platform = {sound_status, default_driver, nullptr, nullptr, nullptr};

struct Scale {
    const char* name;  // in the golden names
    int scale, font_scale;
    int ppi = 160;  // with scale 0: what the window system says of its screen
};

class DialogScales : public wmtest::Widgets {
protected:
    std::string docs;
    double least_text = 1.0;  // the smallest a button's text was drawn
    std::string least_where;

    void SetUp() override {
        Widgets::SetUp();
        docs = sfs_get_docs_dir();
        if (!docs.empty() && docs.back() != '/') docs += '/';
        run("rm -rf '" + docs + "'* 2>/dev/null");
        wifi_dialog_set_server(&k_server);
        fdialog_set_wifi_opener(wifi_dialog_open);
        prefs_set_platform(&k_platform);
    }
    void TearDown() override {
        if (wifi_dialog_window()) wm_window_remove(wifi_dialog_window()->parent, wm);
        fdialog_set_wifi_opener(nullptr);
        wifi_dialog_set_server(nullptr);
        prefs_set_platform(nullptr);
        set_lang("en_US");
        Widgets::TearDown();
    }
    // The application's window: 640 x 480 unless said, 160 PPI, touch
    // control. Scale 0: automatic, as a first start has it (no values in
    // the profile, the PPI the window system gives).
    void app_screen(int scale, int font_scale, int w = 640, int h = 480, int ppi = 160) {
        if (started) stop();
        opt("touchcontrol", 1);
        if (scale > 0) {
            opt("ppi", 160);
            opt("scale", scale);
            opt("fscale", font_scale);
        } else {
            for (const char* key : {"ppi", "scale", "fscale"}) sprofile_remove_key(key, nullptr);
        }
        wmtest::g_screen.ppi = scale > 0 ? 160 : ppi;
        desk(w, h);
        wmtest::g_screen.ppi = 0;
    }
    // The largest button and font scale the scale dialog allows here.
    Scale largest(bool font) {
        app_screen(256, 256);
        int v = wm_interface_max(font ? 2 : 1, 160, 256, 256, 10, 1024, 640, 480, wm);
        return font ? Scale{"fontmax", 256, v} : Scale{"uimax", v, 256};
    }
    static wm_window* content(wm_window* dec) {
        return dec && dec->children_count ? dec->children[0] : nullptr;
    }
    static bool shown(wm_window* w) {
        for (; w; w = w->parent)
            if (!w->visible || (w->flags & (WIN_FLAG_HIDDEN | WIN_FLAG_REMOVED))) return false;
        return true;
    }
    static bool inside(wm_window* w, wm_window* ancestor) {
        for (; w; w = w->parent)
            if (w == ancestor) return true;
        return false;
    }
    static bool control(wm_window* w) {
        return w->handler == button_handler || w->handler == list_handler || w->handler == text_handler ||
               w->handler == scrollbar_handler || w->handler == label_handler;
    }
    // Every control below top: on the screen and inside its parent, clear of
    // its sibling controls, the window a pointer finds at its centre, and a
    // button's or a label's text whole inside it (smaller, or on two lines,
    // but never below the small font's height nor shortened).
    void expect_usable(wm_window* top, const std::string& where) {
        ASSERT_NE(top, nullptr) << where;
        int controls = 0;
        std::vector<wm_window*> todo = {top};
        while (!todo.empty()) {
            wm_window* w = todo.back();
            todo.pop_back();
            for (int i = 0; i < w->children_count; i++) todo.push_back(w->children[i]);
            if (!control(w) || !shown(w) || w->xsize <= 0 || w->ysize <= 0) continue;
            controls++;
            std::string name = where + ": " + (w->name ? w->name : "");
            EXPECT_GE(w->screen_x, 0) << name;
            EXPECT_GE(w->screen_y, 0) << name;
            EXPECT_LE(w->screen_x + w->xsize, wm->screen.screen_xsize) << name;
            EXPECT_LE(w->screen_y + w->ysize, wm->screen.screen_ysize) << name;
            wm_window* p = w->parent;
            EXPECT_TRUE(w->x >= 0 && w->y >= 0 && w->x + w->xsize <= p->xsize && w->y + w->ysize <= p->ysize)
                << name << " leaves its parent " << (p->name ? p->name : "");
            for (int i = 0; i < p->children_count; i++) {
                wm_window* o = p->children[i];
                if (o == w || !control(o) || !shown(o) || o->xsize <= 0 || o->ysize <= 0) continue;
                bool apart = w->x + w->xsize <= o->x || o->x + o->xsize <= w->x || w->y + w->ysize <= o->y ||
                             o->y + o->ysize <= w->y;
                EXPECT_TRUE(apart) << name << " overlaps " << (o->name ? o->name : "");
            }
            wm->windows.pointer_x = w->screen_x + w->xsize / 2;
            wm->windows.pointer_y = w->screen_y + w->ysize / 2;
            wm_window* hit = nullptr;
            wm_window_at_point(wm->windows.root_win, &hit, wm);
            EXPECT_TRUE(inside(hit, w))
                << name << " is covered by " << (hit && hit->name ? hit->name : "nothing");
            expect_text_inside(w, name);
        }
        EXPECT_GT(controls, 0) << where;
    }
    // The rectangle of a button's or a one-line label's text, as it is drawn.
    void expect_text_inside(wm_window* w, const std::string& name) {
        wm_caption c;
        int room = w->xsize;
        if (w->handler == button_handler) {
            if (button_caption(w, &c) != 0) return;
            room = w->xsize - 2;
        } else if (w->handler == label_handler) {
            label_data* l = (label_data*)w->data;
            if (!w->name || (l && (l->flags & 4))) return;
            wm_caption_fit(w->name, w->font, w->xsize, w->ysize, WM_CAPTION_SMALLER | WM_CAPTION_TWO_LINES,
                           &c, wm);
        } else {
            return;
        }
        EXPECT_EQ(c.cut, 0) << name << ": its text is shortened";
        EXPECT_LE(c.xsize, room) << name << ": its text is wider than it";
        EXPECT_LE(c.ysize, w->ysize) << name << ": its text is taller than it";
        int line = wm_font_height(w->font, wm) * c.scale / 256,
            least = wm_font_height(wm->font.font_small, wm);
        EXPECT_GE(line, least) << name << ": its text is drawn smaller than the small font";
        double k = c.scale / 256.0;
        if (k < least_text) {
            least_text = k;
            least_where = name;
        }
    }
    static const char* dialog_text(wm_window* content) {
        dialog_data* d = (dialog_data*)content->data;
        return d && d->text ? d->text : "";
    }
    // A message dialog's text, wrapped as the dialog draws it (at its text
    // scale): every line inside the dialog, above the first row of buttons;
    // the dialog on the screen.
    void expect_whole_text(wm_window* dec, const std::string& where) {
        ASSERT_NE(dec, nullptr) << where;
        wm_window* c = content(dec);
        ASSERT_NE(c, nullptr) << where;
        dialog_data* d = (dialog_data*)c->data;
        ASSERT_TRUE(d && d->text) << where;
        EXPECT_GE(dec->screen_x, 0) << where;
        EXPECT_GE(dec->screen_y, 0) << where;
        EXPECT_LE(dec->screen_x + dec->xsize, wm->screen.screen_xsize) << where;
        EXPECT_LE(dec->screen_y + dec->ysize, wm->screen.screen_ysize) << where;
        int S = wm->metrics.spacing, width = c->xsize - 2 * S;
        wm_window* saved = wm->draw.cur_window;
        wm->draw.cur_window = c;
        wm->draw.cur_font_scale = d->text_scale > 0 ? d->text_scale : 256;
        int32_t mx = 0, my = 0;
        wm_draw_text_wrapped(d->text, S, S, width, &mx, &my, 1, wm);
        wm->draw.cur_font_scale = 256;
        wm->draw.cur_window = saved;
        int top = c->ysize;
        for (int i = 0; i < d->buttons_num; i++)
            if (d->buttons[i]) top = std::min(top, (int)d->buttons[i]->y);
        EXPECT_LE(S + my, top) << where << ": the text's last line lies under the buttons (" << my
                               << " tall, room " << top - S << ")";
        EXPECT_LE(mx, width) << where;
        EXPECT_GE(d->text_scale, 128) << where << ": the text is drawn too small";
    }
    // The scale dialog's preview (the hint, the inch bar and the sample
    // button, each when shown): inside the dialog, under the sliders, above
    // OK and Cancel, in that order.
    void expect_preview_clear(wm_window* c, const std::string& at) {
        ASSERT_NE(c, nullptr) << at;
        ui_scale_preview p;
        ASSERT_EQ(ui_scale_dialog_preview(c, &p), 0) << at;
        int top = c->ysize;
        for (int i = 0; i < c->children_count; i++)
            if (c->children[i]->handler == button_handler && c->children[i]->y > c->ysize / 2)
                top = std::min(top, (int)c->children[i]->y);
        int bottom = 0;
        for (int i = 0; i < c->children_count; i++)
            if (c->children[i]->handler == scrollbar_handler)
                bottom = std::max(bottom, c->children[i]->y + c->children[i]->ysize);
        int last = bottom;
        const char* names[3] = {"hint", "inch bar", "sample button"};
        const wm_rect* rects[3] = {&p.hint, &p.inch, &p.button};
        for (int i = 0; i < 3; i++) {
            const wm_rect* r = rects[i];
            if (r->x2 <= r->x1) continue;  // left out
            EXPECT_GE(r->x1, 0) << at << ": " << names[i];
            EXPECT_LE(r->x2, c->xsize) << at << ": " << names[i];
            EXPECT_GE(r->y1, last) << at << ": " << names[i] << " under the sliders and what is above it";
            EXPECT_LE(r->y2, top) << at << ": " << names[i] << " above OK and Cancel (at " << top << ")";
            last = r->y2;
        }
        if (p.hint.x2 > p.hint.x1) {
            EXPECT_GE(p.hint_scale, 128) << at;
        }
    }
    void files() {
        put("demos/synth.turo", 4000);
        put("demos/piano.turo", 12000);
        put("demos/drums/kit.turo", 800);
        put("tools/x.turo", 10);
        put("hello.turo", 300);
        char* f = fdialog_state_file_name(".scales_f");
        std::string base = f;
        smem_free(f);
        slist rf, rd;
        slist_init(&rf);
        slist_init(&rd);
        fdialog_recent_add(&rf, (base + "_recent_files").c_str(), "1:/hello.turo", 32);
        fdialog_recent_add(&rf, (base + "_recent_files").c_str(), "1:/demos/synth.turo", 32);
        fdialog_recent_add(&rd, (base + "_recent_dirs").c_str(), "1:/demos/", 32);
        slist_deinit(&rf);
        slist_deinit(&rd);
    }
    void put(const std::string& rel, long size) {
        std::string p = docs + rel;
        run("mkdir -p \"$(dirname '" + p + "')\"");
        std::ofstream(p, std::ios::binary) << std::string((size_t)size, 'x');
    }
    static int noop(void*, wm_window*, window_manager*) { return 0; }
    // The application's window made w x h (the screen keeps its pixels),
    // as the OpenGL device reports it: the screen's size, then a resize
    // event for the root window.
    void resize_window(int w, int h) {
        wm->screen.screen_xsize = wm->screen.screen_safe_xsize = w;
        wm->screen.screen_ysize = wm->screen.screen_safe_ysize = h;
        root->xsize = (int16_t)w;
        root->ysize = (int16_t)h;
        wm->screen.desktop_xsize = w;
        wm->screen.desktop_ysize = h;
        wm_push_event(root, WM_EVT_SCREENRESIZE, 0, 0, 0, 0, 0, 0, wm);
        dispatch();
        wm_window_layout(root, wm);
        frame();
    }
    // "Select a program" as the script host opens it.
    wm_window* select_a_program() {
        wm->fdialog.button_label[0] = russian() ? "Настр." : "Prefs";
        wm->fdialog.button_handler[0] = noop;
        wm->fdialog.button_label[1] = russian() ? "Компил." : "Compile";
        wm->fdialog.button_handler[1] = noop;
        const char* title = russian() ? "Укажите turo-программу для запуска" : "Select a program";
        return fdialog_open(title, nullptr, ".scales_f", nullptr, FDIALOG_FLAG_LOAD | FDIALOG_FLAG_MAXIMIZED,
                            wm);
    }
    // The file dialog's list turned to a folder of the documents.
    fdialog_data* show_folder(wm_window* fd, const char* folder) {
        fdialog_data* d = (fdialog_data*)content(fd)->data;
        if (!d) return nullptr;
        smem_free(d->folder);
        d->folder = smem_strdup(folder);
        fdialog_show_folder(d);
        frame();
        return d;
    }
    void close_dialog(wm_window* dec) {
        if (dec && !(dec->flags & WIN_FLAG_REMOVED)) wm_window_remove(dec, wm);
        frame();
    }
    void open_prefs() {
        prefs_reset(wm);
        wm->prefs.prefs_flags =
            PREFS_FLAG_NO_THEME | PREFS_FLAG_NO_FONTS | PREFS_FLAG_NO_CONTROL_TYPE | PREFS_FLAG_NO_SHORTCUTS;
        prefs_add_default_sections(wm, 0);
        prefs_open(nullptr, wm);
    }
    void select_section(int i) {
        wm_window* list = wm_window_find_by_name(content(wm->prefs.prefs_window), "Sections", list_handler);
        ASSERT_NE(list, nullptr);
        list_select(list, i, 0);
        list->action_value = i;
        list->action_handler(list->action_user_data, list, wm);
    }
    // Every dialog at one scale in one language: checked, and golden.
    void all_dialogs(const Scale& sc, const char* lang, bool goldens, int w = 640, int h = 480) {
        set_lang(lang);
        app_screen(sc.scale, sc.font_scale, w, h, sc.ppi);
        std::string at =
            std::string(sc.name) + " " + lang + " " + std::to_string(w) + " x " + std::to_string(h);
        std::string sfx = std::string("_") + std::string(lang).substr(0, 2);
        std::string g = std::string(sc.name) + "_";

        run("rm -rf '" + docs + "'* 2>/dev/null");
        files();
        wm_window* fd = select_a_program();
        ASSERT_NE(fd, nullptr);
        frame();
        fdialog_data* d = show_folder(fd, "demos/");
        ASSERT_NE(d, nullptr);
        expect_usable(fd, at + " file dialog");
        EXPECT_GE(d->files->ysize, 2 * wm->metrics.list_item_ysize)
            << at << ": the file list shows two lines at least";
        if (goldens) expect_golden(g + "fdialog" + sfx);
        close_dialog(fd);

        open_prefs();
        frame();
        expect_usable(wm->prefs.prefs_window, at + " preferences, Main");
        if (goldens) expect_golden(g + "prefs_main" + sfx);
        select_section(1);
        frame();
        expect_usable(wm->prefs.prefs_window, at + " preferences, Interface");
        if (goldens) expect_golden(g + "prefs_interface" + sfx);
        select_section(2);
        frame();
        expect_usable(wm->prefs.prefs_window, at + " preferences, Audio");
        if (goldens) expect_golden(g + "prefs_audio" + sfx);
        ui_scale_dialog_open(wm);
        frame();
        if (sc.scale == 0) {
            // Automatic values: the sliders and the preview show once it is off.
            wm_window* c = content(wm->prefs.ui_scale_dialog_window);
            ASSERT_NE(c, nullptr);
            wm_window* a = wm_window_find_by_handler(c, button_handler);
            ASSERT_NE(a, nullptr);
            a->action_handler(a->action_user_data, a, wm);
            frame();
        }
        expect_usable(wm->prefs.ui_scale_dialog_window, at + " scale dialog");
        expect_preview_clear(content(wm->prefs.ui_scale_dialog_window), at + " scale dialog");
        if (goldens) expect_golden(g + "scale_dialog" + sfx);
        close_dialog(wm->prefs.ui_scale_dialog_window);
        close_dialog(wm->prefs.prefs_window);

        wifi_dialog_open(wm);
        ASSERT_NE(wifi_dialog_window(), nullptr);
        frame();
        expect_usable(wifi_dialog_window()->parent, at + " Wi-Fi dialog");
        if (goldens) expect_golden(g + "wifi_dialog" + sfx);
        close_dialog(wifi_dialog_window()->parent);

        // The log's newest line must show: known lines at its end.
        for (int i = 1; i <= 12; i++) slog_printf("log line %02d of the test\n", i);
        slog_printf("the newest line\n");
        log_window_open(nullptr, nullptr, wm);
        frame();
        wm_window* lw = wm_window_find_by_handler(root, dialog_handler);
        ASSERT_NE(lw, nullptr);
        expect_usable(lw->parent, at + " log window");
        if (goldens) expect_golden(g + "log_window" + sfx);
        close_dialog(lw->parent);
        stop();
    }
};

TEST_F(DialogScales, EveryControlFitsAtEveryAllowedScale) {
    std::vector<Scale> scales = {{"ui1", 256, 256}, {"ui15", 384, 256}, largest(false), largest(true)};
    printf("largest button scale %d, largest font scale %d\n", scales[2].scale, scales[3].font_scale);
    EXPECT_GE(scales[2].scale, 384) << "scale 1.5 is allowed on 640 x 480";
    for (const Scale& sc : scales)
        for (const char* lang : {"en_US", "ru_RU"}) {
            SCOPED_TRACE(std::string(sc.name) + " " + lang);
            all_dialogs(sc, lang, true);
        }
    printf("smallest button text: %.2f of its size (%s)\n", least_text, least_where.c_str());
}

// The application's smallest window, 320 x 240: every dialog whole, with
// scale 1 set in the profile at 160 PPI (which the start fits to the
// window), and with the automatic values of a first start on a display of
// 96, 140, 160 and 200 PPI (not fitted to the window: the captions give
// way instead, smaller down to the small font, on two lines, or on a row of
// their own), in English and Russian.
TEST_F(DialogScales, EveryDialogWholeAt320x240) {
    struct {
        Scale sc;
        const char* lang;
    } cases[] = {
        {{"w320", 256, 256}, "en_US"},         {{"w320", 256, 256}, "ru_RU"},
        {{"w320auto", 0, 0}, "en_US"},         {{"w320auto96", 0, 0, 96}, "en_US"},
        {{"w320auto96", 0, 0, 96}, "ru_RU"},   {{"w320auto140", 0, 0, 140}, "en_US"},
        {{"w320auto140", 0, 0, 140}, "ru_RU"}, {{"w320auto200", 0, 0, 200}, "en_US"},
        {{"w320auto200", 0, 0, 200}, "ru_RU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sc.name) + " " + c.lang);
        all_dialogs(c.sc, c.lang, true, 320, 240);
    }
    printf("smallest text: %.2f of its size (%s)\n", least_text, least_where.c_str());
}

// The scale dialog at 320 x 240 with its sliders shown, the PPI slider at
// each end and between: the hint, the inch bar and the sample button each
// lie whole above OK and Cancel or are left out (the inch bar of 160 PPI
// with automatic values lay over the buttons, the sample button hidden
// under them).
TEST_F(DialogScales, ScalePreviewGivesWayToTheButtons) {
    for (const Scale& sc : {Scale{"auto", 0, 0}, Scale{"scale 1", 256, 256}})
        for (const char* lang : {"en_US", "ru_RU"}) {
            std::string at = std::string(sc.name) + " " + lang;
            SCOPED_TRACE(at);
            set_lang(lang);
            app_screen(sc.scale, sc.font_scale, 320, 240);
            ui_scale_dialog_open(wm);
            frame();
            wm_window* c = content(wm->prefs.ui_scale_dialog_window);
            ASSERT_NE(c, nullptr);
            wm_window* ppi = wm_window_find_by_name(c, "PPI", scrollbar_handler);
            ASSERT_NE(ppi, nullptr);
            if (ppi->flags & WIN_FLAG_HIDDEN) {
                wm_window* a = wm_window_find_by_handler(c, button_handler);  // "Auto scale"
                ASSERT_NE(a, nullptr);
                a->action_handler(a->action_user_data, a, wm);
                frame();
            }
            ASSERT_FALSE(ppi->flags & WIN_FLAG_HIDDEN);
            int start = scrollbar_get_value(ppi);
            for (int v : {start, 0, 100000, 60}) {
                std::string where = at + ", PPI slider at " + std::to_string(v);
                scrollbar_set_value(ppi, v);
                ppi->action_handler(ppi->action_user_data, ppi, wm);
                frame();
                expect_usable(wm->prefs.ui_scale_dialog_window, where);
                expect_preview_clear(c, where);
            }
            close_dialog(wm->prefs.ui_scale_dialog_window);
            stop();
        }
}

// A message dialog's whole text at every scale: every wrapped line lies
// inside the dialog, above its buttons, and the dialog on the screen (it
// grows up to the window, then draws its text smaller). The file dialog's
// Delete questions keep the whole long file name, its end included.
TEST_F(DialogScales, MessageDialogsShowTheirWholeText) {
    std::vector<Scale> scales = {
        {"ui1", 256, 256}, {"ui2", 512, 512}, {"fscale4", 256, 1024}, largest(false), largest(true)};
    const std::string long_name = std::string(40, 'Q') + "_" +
                                  [] {
                                      std::string z;
                                      for (int i = 0; i < 40; i++) z += "ж";
                                      return z;
                                  }() +
                                  "_" + std::string(60, 'w') + ".turo";
    for (const Scale& sc : scales)
        for (const char* lang : {"en_US", "ru_RU"}) {
            std::string at = std::string(sc.name) + " " + lang;
            SCOPED_TRACE(at);
            set_lang(lang);
            app_screen(sc.scale, sc.font_scale);
            std::string g = std::string("msg_") + sc.name + "_" + std::string(lang).substr(0, 2) + "_";
            bool goldens = sc.name != std::string("fscale4");
            struct {
                const char* name;
                int text;
            } texts[] = {{"short", 38}, {"long", 84}};
            for (auto& t : texts) {
                wm_window* dec = dialog_open(nullptr, wm_ui_string(t.text), wm_ui_string(0), 0, wm);
                frame();
                expect_whole_text(dec, at + " " + t.name);
                if (goldens) expect_golden(g + t.name);
                close_dialog(dec);
            }
            run("rm -rf '" + docs + "'* 2>/dev/null");
            put(long_name, 10);
            wm_window* fd = select_a_program();
            ASSERT_NE(fd, nullptr);
            frame();
            fdialog_data* d = show_folder(fd, "");
            ASSERT_NE(d, nullptr);
            text_set_text(d->name_field, long_name.c_str());
            wm->fdialog.delete_confirmed = 0;  // both questions are asked
            fdialog_operation(d, 0);
            frame();
            wm_window* q = wm_window_find_by_handler(root, dialog_handler);
            ASSERT_NE(q, nullptr) << log_text();
            ASSERT_NE(std::string(dialog_text(q)).find(long_name + "?"), std::string::npos);
            expect_whole_text(q->parent, at + " delete question");
            if (goldens) expect_golden(g + "delete");
            dialog_data* qd = (dialog_data*)q->data;
            dialog_button_action(qd, qd->buttons[0], wm);  // Yes: the second question
            frame();
            q = wm_window_find_by_handler(root, dialog_handler);
            ASSERT_NE(q, nullptr) << log_text();
            ASSERT_NE(std::string(dialog_text(q)).find(long_name + "?"), std::string::npos);
            expect_whole_text(q->parent, at + " second delete question");
            if (goldens) expect_golden(g + "delete2");
            close_dialog(q->parent);
            close_dialog(fd);
            stop();
        }
}

// The scale dialog at a high PPI on 640 x 480 (the profile's values brought
// down at the start, PPI included), with each slider pushed to its end in
// turn: every control usable, and the preview (the hint, the inch bar and
// the sample button) whole, inside the dialog and above OK and Cancel.
TEST_F(DialogScales, ScaleDialogFitsAtHighPpi) {
    for (int ppi : {160, 320, 550})
        for (const char* lang : {"en_US", "ru_RU"}) {
            std::string at = "PPI " + std::to_string(ppi) + " " + lang;
            SCOPED_TRACE(at);
            set_lang(lang);
            opt("ppi", ppi);
            opt("touchcontrol", 1);
            opt("scale", 1024);
            opt("fscale", 1024);
            desk(640, 480);
            int used_ppi = wm->screen.screen_ppi;
            int s = (int)(wm->screen.screen_scale * 256), f = (int)(wm->screen.screen_font_scale * 256);
            EXPECT_TRUE(wm_interface_fits(used_ppi, s, f, 640, 480, wm)) << used_ppi << " " << s << " " << f;
            ui_scale_dialog_open(wm);
            frame();
            wm_window* c = content(wm->prefs.ui_scale_dialog_window);
            ASSERT_NE(c, nullptr);
            for (const char* name : {"PPI", "Scale", "Font scale"}) {
                wm_window* sl = wm_window_find_by_name(c, name, scrollbar_handler);
                ASSERT_NE(sl, nullptr);
                scrollbar_set_value(sl, 1024);
                sl->action_handler(sl->action_user_data, sl, wm);
            }
            frame();
            expect_usable(wm->prefs.ui_scale_dialog_window, at + " scale dialog");
            expect_preview_clear(c, at);
            expect_golden("scale_ppi" + std::to_string(ppi) + "_" + std::string(lang).substr(0, 2));
            close_dialog(wm->prefs.ui_scale_dialog_window);
            stop();
        }
}

// A font scale alone too big for the window is brought down by itself: the
// button scale never grows, and the log names the profile's values and the
// ones used.
TEST_F(DialogScales, FontScaleAloneNeverEnlargesTheButtons) {
    app_screen(256, 1024);
    EXPECT_EQ(wm->screen.screen_scale, 1.0f);
    int f = (int)(wm->screen.screen_font_scale * 256);
    EXPECT_LT(f, 1024);
    EXPECT_TRUE(wm_interface_fits(160, 256, f, 640, 480, wm));
    std::string want =
        "WM: PPI 160, scale 256 and font scale 1024 (of 256) from the profile do not fit a 640 x "
        "480 window: PPI 160, scale 256 and font scale " +
        std::to_string(f) + " are used";
    EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
    stop();
}

// "Select a program" in a window made smaller (400 x 300) after it opened,
// at scale 1 and 2 (with the PPI set in the profile): the values no longer
// fit and are fitted again (logged as at the start; at scale 1 the PPI comes
// down a little), the dialog is built again with them: the file
// list shows its lines under the name field, every button (Prefs and
// Compile too) stays on the dialog, reachable, the chosen file stays
// chosen. Made large again, the scales go back up.
TEST_F(DialogScales, SelectAProgramFollowsAResize) {
    for (const Scale& sc : {Scale{"ui1", 256, 256}, Scale{"ui2", 512, 512}})
        for (const char* lang : {"en_US", "ru_RU"}) {
            std::string at = std::string(sc.name) + " " + lang;
            SCOPED_TRACE(at);
            set_lang(lang);
            app_screen(sc.scale, sc.font_scale);
            files();
            wm_window* fd = select_a_program();
            ASSERT_NE(fd, nullptr);
            frame();
            fdialog_data* d = show_folder(fd, "demos/");
            ASSERT_NE(d, nullptr);
            list_select(d->files, 1, 1);
            d->list_pos = 1;
            text_set_text(d->name_field, "typed.turo");
            int zoom = wm->font.font_zoom;
            resize_window(400, 300);
            EXPECT_EQ(fd->xsize, 400);
            d = (fdialog_data*)content(fd)->data;
            EXPECT_LT(wm->font.font_zoom, zoom) << "fitted again";
            EXPECT_NE(log_text().find("do not fit a 400 x 300 window"), std::string::npos) << log_text();
            int found = 0;
            for (const char* name : {"Prefs", "Compile", "Настр.", "Компил.", "OK", "Cancel", "Отмена"}) {
                wm_window* b = wm_window_find_by_name(fd, name, button_handler);
                if (!b) continue;
                found++;
                EXPECT_LE(b->screen_x + b->xsize, fd->screen_x + fd->xsize) << at << " " << name;
                EXPECT_LE(b->screen_y + b->ysize, fd->screen_y + fd->ysize) << at << " " << name;
            }
            EXPECT_GE(found, 4);
            expect_usable(fd, at + " Select a program at 400 x 300");
            EXPECT_GE(d->files->ysize, 3 * wm->metrics.list_item_ysize) << "the list shows three lines";
            EXPECT_STREQ(d->folder, "demos/");
            EXPECT_STREQ(text_get_text(d->name_field), "typed.turo");
            slist* items = list_get_items(d->files);
            ASSERT_NE(items, nullptr);
            EXPECT_EQ(items->selected, 1);
            wmtest::Image full = shot(), img;  // the window's part of the screen
            img.w = 400;
            img.h = 300;
            for (int y = 0; y < 300; y++)
                img.rgba.insert(img.rgba.end(), full.rgba.begin() + (size_t)(y * full.w) * 4,
                                full.rgba.begin() + (size_t)(y * full.w + 400) * 4);
            wmtest::expect_golden_image(
                std::string("select_400x300_") + sc.name + "_" + std::string(lang).substr(0, 2), img);
            resize_window(640, 480);
            EXPECT_EQ(wm->font.font_zoom, zoom) << "the start's scales again";
            expect_usable(fd, at + " Select a program at 640 x 480 again");
            close_dialog(fd);
            stop();
        }
}

// The sliders end at the largest values that fit the window, each with the
// others as they are; a profile beyond them is brought down at the start
// (font scale first), and the dialogs are usable then.
TEST_F(DialogScales, SlidersEndWhereTheDialogsStopFitting) {
    app_screen(256, 256);
    ui_scale_dialog_open(wm);
    frame();
    wm_window* c = content(wm->prefs.ui_scale_dialog_window);
    ASSERT_NE(c, nullptr);
    struct {
        const char* name;
        int which;
    } sliders[] = {{"PPI", 0}, {"Scale", 1}, {"Font scale", 2}};
    for (const auto& s : sliders) {
        wm_window* sl = wm_window_find_by_name(c, s.name, scrollbar_handler);
        ASSERT_NE(sl, nullptr);
        // Pushed to the end, it stops at the largest that fits (the PPI
        // slider shows its values from 10 on).
        scrollbar_set_value(sl, 1024);
        int end = scrollbar_get_value(sl) + (s.which == 0 ? 10 : 0);
        int v[3] = {160, 256, 256};
        EXPECT_EQ(end, wm_interface_max(s.which, v[0], v[1], v[2], 10, s.which ? 1024 : 600, 640, 480, wm))
            << s.name;
        v[s.which] = end;
        EXPECT_TRUE(wm_interface_fits(v[0], v[1], v[2], 640, 480, wm)) << s.name;
        v[s.which] = end + 1;
        EXPECT_FALSE(wm_interface_fits(v[0], v[1], v[2], 640, 480, wm)) << s.name;
        scrollbar_set_value(sl, s.which ? 256 : 150);
    }
    // A larger button scale leaves less room for the font scale.
    wm_window* scale = wm_window_find_by_name(c, "Scale", scrollbar_handler);
    wm_window* fscale = wm_window_find_by_name(c, "Font scale", scrollbar_handler);
    scrollbar_set_value(fscale, 1024);
    int alone = scrollbar_get_value(fscale);
    scrollbar_set_value(fscale, 256);
    scrollbar_set_value(scale, 384);
    scale->action_handler(scale->action_user_data, scale, wm);
    scrollbar_set_value(fscale, 1024);
    EXPECT_LT(scrollbar_get_value(fscale), alone);
    close_dialog(wm->prefs.ui_scale_dialog_window);

    // 1024 and 1024 in the profile: the start brings them down.
    app_screen(1024, 1024);
    EXPECT_NE(log_text().find("do not fit a 640 x 480 window"), std::string::npos);
    int s = (int)(wm->screen.screen_scale * 256), f = (int)(wm->screen.screen_font_scale * 256);
    EXPECT_TRUE(wm_interface_fits(160, s, f, 640, 480, wm)) << s << " " << f;
    EXPECT_GE(s, 256);
    EXPECT_GE(f, 256);
    stop();
    all_dialogs({"profile", s, f}, "ru_RU", false);
    printf("1024 and 1024 became %d and %d\n", s, f);
}

// The PPI slider runs over the values that are stored: at its low end the
// preview's inch is 10 pixels, and OK stores 10, what the next start uses;
// at its high end, the value it shows is the one stored.
TEST_F(DialogScales, PpiSliderRunsOverTheValuesStored) {
    for (int raw : {0, 100000}) {
        SCOPED_TRACE(raw);
        app_screen(256, 256);
        ui_scale_dialog_open(wm);
        frame();
        wm_window* c = content(wm->prefs.ui_scale_dialog_window);
        ASSERT_NE(c, nullptr);
        wm_window* sl = wm_window_find_by_name(c, "PPI", scrollbar_handler);
        ASSERT_NE(sl, nullptr);
        scrollbar_set_value(sl, raw);
        sl->action_handler(sl->action_user_data, sl, wm);
        frame();
        int shown = scrollbar_get_value(sl) + 10;
        ui_scale_preview p;
        ASSERT_EQ(ui_scale_dialog_preview(c, &p), 0);
        if (raw == 0) {
            EXPECT_EQ(p.inch.x2 - p.inch.x1, 10);
        }
        wm_window* ok = wm_window_find_by_name(c, wm_ui_string(0), button_handler);
        ASSERT_NE(ok, nullptr);
        ok->action_handler(ok->action_user_data, ok, wm);
        frame();
        EXPECT_EQ(sprofile_get_int_value("ppi", 0, nullptr), shown);
        EXPECT_EQ(shown, raw == 0 ? 10 : wm_interface_max(0, 160, 256, 256, 10, 600, 640, 480, wm));
        stop();
    }
}

// Scales too large for the window come down by what the dialogs need: the
// interface scale first; the font scale only when even the lowest interface
// scale leaves it no room, and then to the largest that room holds, so the
// text stays as large as the window allows. The log names the window.
TEST_F(DialogScales, FittingLowersTheInterfaceScaleFirst) {
    struct {
        int w, h, scale, font_scale;
    } cases[] = {
        {1920, 1080, 1024, 1024}, {640, 480, 512, 512},  {640, 480, 1024, 1024},
        {400, 300, 512, 512},     {640, 480, 1024, 256},
    };
    for (const auto& c : cases) {
        std::string at = std::to_string(c.w) + " x " + std::to_string(c.h) + ", " + std::to_string(c.scale) +
                         " and " + std::to_string(c.font_scale);
        SCOPED_TRACE(at);
        opt("ppi", 160);
        opt("touchcontrol", 1);
        opt("scale", c.scale);
        opt("fscale", c.font_scale);
        desk(c.w, c.h);
        // The PPI comes down last, when not even scale 1 fits (400 x 300).
        int p = wm->screen.screen_ppi;
        int s = (int)(wm->screen.screen_scale * 256), f = (int)(wm->screen.screen_font_scale * 256);
        EXPECT_TRUE(wm_interface_fits(p, s, f, c.w, c.h, wm)) << p << " " << s << " " << f;
        EXPECT_GE(s, 256);
        EXPECT_LE(s, c.scale);
        if (wm_interface_fits(p, 256, c.font_scale, c.w, c.h, wm)) {
            EXPECT_EQ(f, c.font_scale) << "the font scale kept whole";
        } else {
            EXPECT_GE(f, 256);
            EXPECT_FALSE(wm_interface_fits(p, 256, f + 1, c.w, c.h, wm)) << f << ": larger text fits";
        }
        if (s < c.scale) {
            EXPECT_FALSE(wm_interface_fits(p, s + 1, f, c.w, c.h, wm)) << s;
        }
        std::string line = "do not fit a " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                           " window: PPI " + std::to_string(p) + ", scale " + std::to_string(s) +
                           " and font scale " + std::to_string(f) + " are used";
        EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
        printf("%s: PPI %d, scale %d, font scale %d\n", at.c_str(), p, s, f);
        stop();
    }
}

}  // namespace
