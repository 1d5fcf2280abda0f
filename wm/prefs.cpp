// The preferences dialog: a list of sections with the page of the selected
// one (Main, Interface and the Audio page of prefs_audio.cpp), the Fonts
// dialog, and the restart question when a setting that is read at start-up
// changed. Every control writes the default profile and saves it at once.
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Keeps a table of sections in wm->prefs and shows one of their pages at a time. Sections have to
// be registered before prefs_open, whose window reads the table on creation and builds the list,
// the first page and the close button. A page is a child window that builds its controls when
// created and leaves its height in prefs_page_ysize, by which prefs_section_select sizes the
// window. Interface actions write the profile, then refresh the captions from it. Changes that
// need a restart set prefs_restart_needed, and prefs_close asks about it once the window is gone.
uint8_t clear_settings_request;

static bool lang_ru() {
    const char* lang = slocale_get_lang();
    return lang && strstr(lang, "ru_");
}

wm_color prefs_toggle_color(int on, window_manager* wm) {
    return on ? wm_color_mix(wm->theme.button_color, 166, wm->theme.selection_color, 90)
              : wm->theme.button_color;
}

static int no_data(wm_window* win) {
    slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
    return 0;
}

static void redraw_root(window_manager* wm) {
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

// -1 doubles as the missing-key default, so a key stored as 0 counts as present while one stored
// as -1 counts as absent.
static bool key_present(const char* key) {
    return sprofile_get_int_value(key, -1, nullptr) != -1;
}

static void prefs_log_window(window_manager* wm) {
    log_window_open(nullptr, nullptr, wm);
}

// Returns the decorator, not the content: the window run by handler is its children[0]. Null comes
// back when there is no root window or creation fails, and without an owner the root's owner is
// used.
wm_window* prefs_dialog_window_open(const char* name, wm_handler handler, wm_window* owner,
                                    window_manager* wm) {
    wm_window* root = wm->windows.root_win;
    if (!root) return nullptr;
    wm_window* dec = wm_decorated_window_new_ext(name, wm->metrics.large_dialog_xsize,
                                                 wm->metrics.large_dialog_ysize, wm->theme.dialog_color, root,
                                                 owner ? owner : root->owner, handler, DECOR_FLAG_ESCAPE, wm);
    if (!dec) return nullptr;
    decorator_center(dec);
    // On the dialog stack, so the focus comes back here when a dialog opened
    // from this one closes (Escape then closes this one, not what is below).
    if (dec->children_count > 0)
        dialog_stack_push(dec->children[0]);
    else
        wm_set_focus(dec, wm);
    wm_window_show(dec);
    wm_window_to_front(dec);
    redraw_root(wm);
    return dec;
}

// Section table ----------------------------------------------------------------

void prefs_reset(window_manager* wm) {
    if (!wm) return;
    // A null name ends the table, so clearing slot 0 empties it; add_section and prefs_build both
    // stop at the first null.
    wm->prefs.prefs_section_names[0] = nullptr;
    wm->prefs.prefs_sections_count = 0;
    wm->prefs.prefs_flags = 0;
}

// Uses the first free slot and keeps the name by pointer, so the string has to outlive the table.
// The last slot is kept for the closing null: with 30 names present the new one goes to slot 30
// and the null to slot 31; with 31 the section is refused and logged.
static void add_section(window_manager* wm, const char* name, wm_handler handler) {
    int n = 0;
    while (n < 31 && wm->prefs.prefs_section_names[n]) n++;
    if (n >= 31) {
        slog_printf("Preferences: no room for section %s\n", name);
        return;
    }
    wm->prefs.prefs_section_names[n] = name;
    wm->prefs.prefs_section_handlers[n] = handler;
    wm->prefs.prefs_section_names[n + 1] = nullptr;
    wm->prefs.prefs_sections_count = n + 1;
}

// Appends to whatever is registered, so sections added earlier come first, and a second call
// without prefs_reset lists these again. The names are picked by the language at the time of the
// call.
void prefs_add_default_sections(window_manager* wm, int flags) {
    if (!wm) return;
    bool ru = lang_ru();
    if (!(flags & PREFS_NO_MAIN)) add_section(wm, ru ? "Основные" : "Main", prefs_main_page);
    add_section(wm, ru ? "Интерфейс" : "Interface", prefs_interface_page);
    add_section(wm, ru ? "Звук" : "Audio", prefs_audio_page);
}

// The preferences window -----------------------------------------------------

struct prefs_data {
    wm_window* win;
    wm_window* close_button;
    wm_window* list;
    // Width of the section list; new_page and page_room derive the page's left edge and width from
    // it.
    int32_t list_xsize;
    int32_t section;
    wm_window* page;
};

static prefs_data* prefs_of(wm_window* win) {
    return (prefs_data*)wm_widget_data(win, prefs_handler, sizeof(prefs_data));
}

void prefs_open(wm_window* owner, window_manager* wm) {
    // One window at a time: prefs_window stays set until WM_EVT_BEFORECLOSE clears it. A failed
    // creation leaves it null, so opening can be tried again.
    if (!wm || wm->prefs.prefs_window) return;
    wm->prefs.prefs_restart_needed = 0;
    wm->prefs.prefs_window =
        prefs_dialog_window_open(lang_ru() ? "Настройки" : "Preferences", prefs_handler, owner, wm);
}

// The page builds itself inside wm_window_new, so prefs_page_ysize is valid when this returns. The
// caller has to pass an index within the table. The controllers keep the right and bottom edges
// one spacing inside the dialog: at width 600, list 120 and spacing 8, the page runs from 136 to
// 592.
static wm_window* new_page(prefs_data* d, int section, window_manager* wm) {
    int sp = wm->metrics.spacing;
    wm_window* p = wm_window_new("Section", d->list_xsize + 2 * sp, sp, 1, 1, d->win->color, d->win,
                                 wm->prefs.prefs_section_handlers[section], wm);
    if (!p) return nullptr;
    wm_window_set_controllers(p, 2, WCTL_PERCENT, 100, WCTL_SUB, sp);
    wm_window_set_controllers(p, 3, WCTL_PERCENT, 100, WCTL_SUB, sp);
    return p;
}

static void prefs_build(wm_window* win, prefs_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    wm->prefs.prefs_restart_needed = 0;
    int sp = wm->metrics.spacing;
    d->list_xsize = 16;
    int n = 0;
    // Counts the names afresh and widens the column to the longest one. The width has to be
    // settled before the list and the page are created, as both take their place from list_xsize.
    for (; n < 31 && wm->prefs.prefs_section_names[n]; n++) {
        int w =
            wm_font_string_xsize(wm->prefs.prefs_section_names[n], win->font, wm) + wm->metrics.half_spacing;
        if (w > d->list_xsize) d->list_xsize = w;
    }
    wm->prefs.prefs_sections_count = n;
    // "Close" stays under the section list: a wider button would cover the
    // page's last row at large scales (the list widens when even the
    // button's compact width needs it).
    const char* close = wm_ui_string(10);
    int close_w = button_xsize(close, win->font, 0, wm);
    // With a list of 90 and a normal button width of 110, a compact width of 84 makes both 90,
    // while a compact width of 100 widens the list to 100.
    if (close_w > d->list_xsize) {
        close_w = button_xsize(close, win->font, 1, wm);
        if (close_w < d->list_xsize) close_w = d->list_xsize;
        d->list_xsize = close_w;
    }
    d->list =
        wm_window_new("Sections", sp, sp, d->list_xsize, 1, wm->theme.list_background, win, list_handler, wm);
    if (d->list) {
        wm_window_set_controllers(d->list, 3, WCTL_PERCENT, 100, WCTL_SUB, wm->metrics.button_ysize + 2 * sp);
        slist* items = list_get_items(d->list);
        for (int i = 0; items && i < n; i++) slist_add_item(wm->prefs.prefs_section_names[i], 0, items);
        list_select(d->list, 0, 0);
        wm_window_set_action(d->list, prefs_section_select, win, wm);
    }
    d->section = 0;
    if (n > 0) d->page = new_page(d, 0, wm);
    // Options for the next button created; they have to be set right before wm_window_new, with no
    // other button made in between.
    wm->args.next_button_options = BUTTON_FLAG_FIT_TEXT;
    wm_window* b = wm_window_new(close, sp, 0, close_w, wm->metrics.button_ysize, wm->theme.button_color, win,
                                 button_handler, wm);
    if (b) {
        button_set_text(b, close);
        wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, sp + wm->metrics.button_ysize);
        wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, sp);
        wm_window_set_action(b, prefs_close_callback, win, wm);
        d->close_button = b;
    }
}

// The actual close: from the window's own close request, so that no control
// of the dialog is inside its handler while the window goes.
static void prefs_close(prefs_data* d, window_manager* wm) {
    // Read before the removal, since WM_EVT_BEFORECLOSE sets prefs_window to null. After the
    // removal d must not be used, and the code below touches only wm.
    wm_window* dec = wm->prefs.prefs_window;
    wm_window_remove(dec ? dec : d->win, wm);
    redraw_root(wm);
    // The flag is cleared before asking, so one round of changes leads to one question. A result
    // of 0 is taken as consent; any other leaves the program running with the settings already
    // saved.
    if (wm->prefs.prefs_restart_needed == 1) {
        wm->prefs.prefs_restart_needed = 0;
        if (dialog_run(nullptr, wm_ui_string(60), wm_ui_string(3), wm) == 0) {
            wm->restart_request = 1;
            wm->exit_request = 1;
        }
    }
}

int prefs_close_callback(void* user_data, wm_window*, window_manager* wm) {
    prefs_data* d = prefs_of((wm_window*)user_data);
    if (d) wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

int prefs_section_select(void* user_data, wm_window* list, window_manager* wm) {
    prefs_data* d = prefs_of((wm_window*)user_data);
    if (!d) return 0;
    if (list_get_action(list) == 6) return prefs_close_callback(user_data, list, wm);
    slist* items = list_get_items(list);
    int i = items ? items->selected : -1;
    if (i < 0 || i >= wm->prefs.prefs_sections_count || i == d->section) return 0;
    d->section = i;
    if (d->page) wm_window_remove(d->page, wm);
    d->page = new_page(d, i, wm);
    if (d->page) wm_window_show(d->page);
    // The new page was created after the button and would lie above it, so the button is raised
    // again.
    if (d->close_button) wm_window_to_front(d->close_button);
    // Three spacings: above the page, between page and button, and below the button. With spacing
    // 8, a page of 420 and a button of 40 this is 484, raised to the standard height if that is
    // larger.
    int h = 3 * wm->metrics.spacing + wm->prefs.prefs_page_ysize + wm->metrics.button_ysize;
    if (h < wm->metrics.large_dialog_ysize) h = wm->metrics.large_dialog_ysize;
    decorator_set_size(d->win, 0, h);
    redraw_root(wm);
    return 0;
}

int prefs_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(prefs_data);
    prefs_data* d = prefs_of(win);
    if (!d) return no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            prefs_build(win, d, wm);
            return 1;
        case WM_EVT_BEFORECLOSE:
            // Lets prefs_open create a new window; the pop below matches the push in
            // prefs_dialog_window_open.
            wm->prefs.prefs_window = nullptr;
            dialog_stack_pop(win);
            return 1;
        case WM_EVT_CLOSEREQUEST:
            prefs_close(d, wm);
            return 1;
        case WM_EVT_BUTTONDOWN:
            if (evt->key == KEY_ESCAPE) {
                // Escape takes the same queued way out as the close button, so the restart
                // question isn't skipped.
                wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
                return 1;
            }
            return 0;
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// Shared by the pages: the events every page consumes.
static int page_common(wm_event* evt) {
    switch (evt->type) {
        case WM_EVT_BEFORECLOSE:
        case WM_EVT_MOUSEBUTTONDOWN:
        case WM_EVT_MOUSEMOVE:
        case WM_EVT_TOUCHBEGIN:
        case WM_EVT_TOUCHEND:
        case WM_EVT_TOUCHMOVE:
            return 1;
    }
    return 0;
}

// A page button: one text line tall, the text from its left edge; a menu
// button also marks its current value in the popup.
static wm_window* page_button(wm_window* page, const char* text, const char* menu, int y,
                              wm_action_handler action, window_manager* wm) {
    wm->args.next_button_options =
        BUTTON_FLAG_LEFT | BUTTON_FLAG_FIT_TEXT | (menu ? BUTTON_FLAG_MENU_MARK : 0);
    wm_window* b = wm_window_new(text, 0, y, 1, wm->metrics.text_line_ysize, wm->theme.button_color, page,
                                 button_handler, wm);
    if (!b) return nullptr;
    button_set_text(b, text);
    if (menu) button_set_menu(b, menu);
    wm_window_set_controllers(b, 2, WCTL_PERCENT, 100);
    if (action) wm_window_set_action(b, action, page, wm);
    return b;
}

// Main page -------------------------------------------------------------------

struct main_page_data {
    wm_window* win;
    wm_window* clear_button;
    wm_window* log_button;
};

static int main_clear_settings(void*, wm_window*, window_manager* wm) {
    // Nothing is erased here: consent only raises flags, clear_settings_request among them, and
    // the clearing is left to the code that reads it.
    if (dialog_run(nullptr, wm_ui_string(137), wm_ui_string(3), wm) == 0) {
        wm->restart_request = 1;
        wm->exit_request = 1;
        clear_settings_request = 1;
    }
    return 0;
}

static int main_log(void*, wm_window*, window_manager* wm) {
    prefs_log_window(wm);
    return 0;
}

int prefs_main_page(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(main_page_data);
    main_page_data* d = (main_page_data*)wm_widget_data(win, prefs_main_page, sizeof(main_page_data));
    if (!d) return no_data(win);
    if (evt->type == WM_EVT_AFTERCREATE) {
        d->win = win;
        int step = wm->metrics.text_line_ysize + wm->metrics.spacing;
        d->clear_button = page_button(win, wm_ui_string(136), nullptr, 0, main_clear_settings, wm);
        d->log_button = page_button(win, wm_ui_string(40), nullptr, step, main_log, wm);
        // Two rows, each counted with the spacing below it. It has to be set during creation
        // because prefs_section_select reads it as soon as the page exists.
        wm->prefs.prefs_page_ysize = 2 * step;
        return 1;
    }
    return page_common(evt);
}

// Interface page ----------------------------------------------------------------

enum {
    IF_MAXFPS,
    IF_CONTROL,
    IF_ZOOM,
    IF_DCLICK,
    IF_THEME,
    IF_FONTS,
    IF_SCALE,
    IF_KBD,
    IF_SHORTCUTS,
    IF_LANG,
    IF_NORECENT,
    IF_HIDDEN,
    IF_COUNT
};

struct interface_page_data {
    wm_window* win;
    wm_window* lowres;
    // Cleared with the rest whenever the page is built, so the notice can appear once for each
    // time the page is opened.
    uint8_t notice_shown;
    // An entry stays null when flags leave its control out or creation fails, so interface_refresh
    // checks each before use.
    wm_window* c[IF_COUNT];
};

// In the order of the frame rate menu in interface_build, shifted by one because menu entry 0
// stands for no stored value: 60 is index 5 here and entry 6 there. The count of 10 is written out
// where the table is used, so a new value has to be added in all these places.
static const int g_fps_values[] = {10, 20, 30, 40, 50, 60, 120, 250, 500, 1000};

static interface_page_data* ifp_of(wm_window* win) {
    return (interface_page_data*)wm_widget_data(win, prefs_interface_page, sizeof(interface_page_data));
}

static const char* const g_lowres_file = "2:/opt_resolution";

// Rebuilds captions, tints and menu marks from the profile instead of from the last click, so they
// show what is really stored. Menu entry 0 stands for a missing key.
static void interface_refresh(interface_page_data* d, window_manager* wm) {
    char buf[256];
    if (d->lowres) d->lowres->color = prefs_toggle_color(sfs_get_file_size(g_lowres_file, nullptr) > 0, wm);
    if (wm_window* b = d->c[IF_MAXFPS]) {
        int v = sprofile_get_int_value("maxfps", -1, nullptr);
        int item = 0;
        if (v <= 0) {
            snprintf(buf, sizeof(buf), "%s = %d", wm_ui_string(69), wm->settings.max_fps);
        } else {
            snprintf(buf, sizeof(buf), "%s = %d", wm_ui_string(69), v);
            item = -1;
            for (int i = 0; i < 10; i++)
                if (g_fps_values[i] == v) item = i + 1;
        }
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (wm_window* b = d->c[IF_CONTROL]) {
        int item = 0;
        const char* v = wm_ui_string(16);
        if (sprofile_get_int_value("touchcontrol", -1, nullptr) >= 0) item = 1, v = wm_ui_string(77);
        if (sprofile_get_int_value("pencontrol", -1, nullptr) >= 0) item = 2, v = wm_ui_string(78);
        snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(76), v);
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (wm_window* b = d->c[IF_ZOOM]) {
        int z = sprofile_get_int_value("zoombtns", -1, nullptr);
        // Stored value and menu entry run in opposite order: 1 is entry 1, 0 is entry 2 and a
        // missing key is entry 0.
        int item = z == 0 ? 2 : z == 1 ? 1 : 0;
        const char* v = z == 0 ? wm_ui_string(7) : z == 1 ? wm_ui_string(5) : wm_ui_string(16);
        snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(79), v);
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (wm_window* b = d->c[IF_DCLICK]) {
        int v = sprofile_get_int_value("doubleclick", -1, nullptr);
        int item = 0;
        if (v == -1) {
            snprintf(buf, sizeof(buf), "%s = %s (%d%s)", wm_ui_string(75), wm_ui_string(16),
                     wm->settings.double_click_time, wm_ui_string(49));
        } else {
            snprintf(buf, sizeof(buf), "%s = %d%s", wm_ui_string(75), v, wm_ui_string(49));
            // Inverse of the 50 * item + 50 in interface_action: 100 is entry 1 and 250 entry 4. A
            // value between two entries falls to the lower one, so 120 also gives 1; a value below
            // 100 has no entry.
            item = v >= 100 ? (v - 100) / 50 + 1 : -1;
        }
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (wm_window* b = d->c[IF_KBD]) {
        int item = 0;
        const char* v = wm_ui_string(16);
        if (key_present("hide_virt_kbd"))
            item = 2, v = wm_ui_string(9);
        else if (key_present("show_virt_kbd"))
            item = 1, v = wm_ui_string(8);
        snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(81), v);
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (wm_window* b = d->c[IF_LANG]) {
        const char* l = sprofile_get_str_value("locale_lang", nullptr, nullptr);
        int item = 0;
        const char* v = wm_ui_string(16);
        if (l && strstr(l, "ru_"))
            item = 2, v = "Русский";
        else if (l && strstr(l, "en_"))
            item = 1, v = "English";
        snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(102), v);
        button_set_text(b, buf);
        button_set_menu_value(b, item);
    }
    if (d->c[IF_NORECENT]) d->c[IF_NORECENT]->color = prefs_toggle_color(key_present("nofrecent"), wm);
    if (d->c[IF_HIDDEN]) d->c[IF_HIDDEN]->color = prefs_toggle_color(key_present("showhf"), wm);
}

// Serves all controls of the page and tells them apart by pointer; a null entry can't match a live
// button. For menu buttons action_value is the chosen entry, and a value outside the menu, such as
// -1, changes no key. save decides whether the profile is written out at the end.
static int interface_action(void* page, wm_window* b, window_manager* wm) {
    interface_page_data* d = ifp_of((wm_window*)page);
    if (!d) return 0;
    int item = b->action_value;
    bool save = true;
    if (b == d->lowres) {
        if (sfs_get_file_size(g_lowres_file, nullptr) > 0) {
            sfs_remove_file(g_lowres_file);
        } else {
            sfs_handle f = sfs_open(nullptr, g_lowres_file, "wb");
            if (f) {
                sfs_write("low", 1, 3, f);
                sfs_close(f);
            } else {
                slog_printf("Preferences: can't create %s\n", g_lowres_file);
            }
        }
        if (!d->notice_shown) {
            d->notice_shown = 1;
            dialog_open(nullptr, wm_ui_string(84), wm_ui_string(0), DIALOG_FLAG_SINGLE, wm);
        }
        save = false;
    } else if (b == d->c[IF_SCALE]) {
        ui_scale_dialog_open(wm);
        save = false;
    } else if (b == d->c[IF_THEME]) {
        theme_dialog_open(wm);
        save = false;
    } else if (b == d->c[IF_FONTS]) {
        prefs_fonts_open(wm);
        save = false;
    } else if (b == d->c[IF_SHORTCUTS]) {
        shortcuts_dialog_open(wm);
        save = false;
    } else if (b == d->c[IF_MAXFPS]) {
        if (item == 0)
            sprofile_remove_key("maxfps", nullptr);
        else if (item >= 1 && item <= 10)
            sprofile_set_int_value("maxfps", g_fps_values[item - 1], nullptr);
        if (item >= 0 && item <= 10)
            wm->prefs.prefs_restart_needed = 1;
        else
            save = false;
    } else if (b == d->c[IF_CONTROL]) {
        // Choosing the entry already set is dropped, so it doesn't bring up the restart question
        // on closing.
        if (item < 0 || item > 2 || item == button_get_prev_menu_value(b)) {
            save = false;
        } else {
            if (item == 0) {
                sprofile_remove_key("touchcontrol", nullptr);
                sprofile_remove_key("pencontrol", nullptr);
            } else {
                // The two keys exclude each other: setting one removes the other, because
                // interface_refresh lets pencontrol win when both are present.
                sprofile_set_int_value(item == 1 ? "touchcontrol" : "pencontrol", 1, nullptr);
                sprofile_remove_key(item == 1 ? "pencontrol" : "touchcontrol", nullptr);
            }
            wm->prefs.prefs_restart_needed = 1;
        }
    } else if (b == d->c[IF_ZOOM]) {
        if (item == 0)
            sprofile_remove_key("zoombtns", nullptr);
        else if (item == 1 || item == 2)
            sprofile_set_int_value("zoombtns", item == 1 ? 1 : 0, nullptr);
        if (item >= 0 && item <= 2)
            wm->prefs.prefs_restart_needed = 1;
        else
            save = false;
    } else if (b == d->c[IF_DCLICK]) {
        if (item == 0) {
            sprofile_remove_key("doubleclick", nullptr);
            // Applied to the running window manager at once, which is why this branch asks for no
            // restart. Without the key the time is 200; entry 4 stores and applies 50 * 4 + 50 =
            // 250.
            wm->settings.double_click_time = 200;
        } else if (item >= 1 && item <= 9) {
            sprofile_set_int_value("doubleclick", 50 * item + 50, nullptr);
            wm->settings.double_click_time = 50 * item + 50;
        }
    } else if (b == d->c[IF_KBD]) {
        if (item == 0) {
            sprofile_remove_key("show_virt_kbd", nullptr);
            sprofile_remove_key("hide_virt_kbd", nullptr);
        } else if (item == 1 || item == 2) {
            sprofile_set_int_value(item == 1 ? "show_virt_kbd" : "hide_virt_kbd", 1, nullptr);
            sprofile_remove_key(item == 1 ? "hide_virt_kbd" : "show_virt_kbd", nullptr);
        }
        if (item >= 0 && item <= 2)
            wm->prefs.prefs_restart_needed = 1;
        else
            save = false;
    } else if (b == d->c[IF_LANG]) {
        if (item == 0)
            sprofile_remove_key("locale_lang", nullptr);
        else if (item == 1 || item == 2)
            sprofile_set_str_value("locale_lang", item == 1 ? "en_US" : "ru_RU", nullptr);
        if (item >= 0 && item <= 2)
            wm->prefs.prefs_restart_needed = 1;
        else
            save = false;
    } else if (b == d->c[IF_NORECENT] || b == d->c[IF_HIDDEN]) {
        // For these toggles the state is the key's presence: on is stored as 1, and off removes
        // the key rather than storing 0, which key_present would take as on.
        const char* key = b == d->c[IF_NORECENT] ? "nofrecent" : "showhf";
        if (key_present(key))
            sprofile_remove_key(key, nullptr);
        else
            sprofile_set_int_value(key, 1, nullptr);
    }
    if (save) sprofile_save(nullptr);
    // The page is looked up again because the actions above may have taken it away; d is used only
    // if it is still the page's data.
    if (ifp_of((wm_window*)page) == d) {
        interface_refresh(d, wm);
        wm_window_draw(d->win, wm);
    }
    return 0;
}

// The room a page of the preferences will get: the window is as large as
// the desktop allows.
static void page_room(wm_window* page, window_manager* wm, int* width, int* height) {
    wm_window* pw = page->parent;
    prefs_data* pd = pw ? prefs_of(pw) : nullptr;
    int w = pw ? pw->xsize : wm->metrics.large_dialog_xsize,
        h = pw ? pw->ysize : wm->metrics.large_dialog_ysize;
    if (wm->screen.desktop_xsize > 0) {
        int most = wm->screen.desktop_xsize - 2 * wm->metrics.border_size;
        // During creation the parent may not have its final size yet, so a width out of range is
        // replaced by the standard one, or by the desktop's if smaller. A standard of 600 on a
        // desktop of 480 with borders of 4 gives 472.
        if (w > most || w < wm->metrics.large_dialog_xsize)
            w = most < wm->metrics.large_dialog_xsize ? most : wm->metrics.large_dialog_xsize;
    }
    if (wm->screen.desktop_ysize > 0)
        h = wm->screen.desktop_ysize - wm->metrics.title_ysize - 2 * wm->metrics.border_size;
    *width = w - (pd ? pd->list_xsize : 16) - 3 * wm->metrics.spacing;
    *height = h - 2 * wm->metrics.spacing;
}

// Creates the controls, fills in their captions, then measures and places them. The captions have
// to come before the measuring because the stored values in them decide which controls fit side by
// side.
static void interface_build(wm_window* win, interface_page_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    uint32_t f = (uint32_t)wm->prefs.prefs_flags;
    char menu[256];
    // The controls by rows first; placed below.
    enum { ROWS = 8, PER_ROW = 2 };
    // Null entries are free slots. r moves on once per row, so another row of controls needs ROWS
    // raised with it.
    wm_window* rows[ROWS][PER_ROW] = {};
    int r = 0;
    // Puts the button into the first free slot of row r. A hidden control is still created and
    // keeps its slot, but the measuring below passes over it.
    auto add = [&](const char* text, const char* items, bool hidden) -> wm_window* {
        wm_window* b = page_button(win, text, items, 0, interface_action, wm);
        if (!b) return nullptr;
        if (hidden) b->flags |= WIN_FLAG_HIDDEN;
        for (int k = 0; k < PER_ROW; k++)
            if (!rows[r][k]) {
                rows[r][k] = b;
                break;
            }
        return b;
    };
    d->lowres = add(wm_ui_string(83), nullptr, false);
    d->c[IF_SCALE] = add(wm_ui_string(93), nullptr, false);
    r++;
    snprintf(menu, sizeof(menu), "%s\n10\n20\n30\n40\n50\n60\n120\n250\n500\n1000", wm_ui_string(16));
    d->c[IF_MAXFPS] = add(wm_ui_string(69), menu, false);
    r++;
    if (!(f & PREFS_FLAG_NO_THEME)) d->c[IF_THEME] = add(wm_ui_string(94), nullptr, false);
    if (!(f & PREFS_FLAG_NO_FONTS)) d->c[IF_FONTS] = add(wm_ui_string(96), nullptr, false);
    r++;
    d->c[IF_CONTROL] = add(wm_ui_string(76), wm_ui_string(142), f & PREFS_FLAG_NO_CONTROL_TYPE);
    d->c[IF_ZOOM] = add(wm_ui_string(80), wm_ui_string(141), f & PREFS_FLAG_NO_CONTROL_TYPE);
    r++;
    // Entry n has to be 50 * n + 50, since interface_action computes the time from the index.
    snprintf(menu, sizeof(menu), "%s\n100\n150\n200\n250\n300\n350\n400\n450\n500", wm_ui_string(16));
    d->c[IF_DCLICK] = add(wm_ui_string(75), menu, false);
    r++;
    d->c[IF_KBD] = add(wm_ui_string(81), wm_ui_string(140), false);
    d->c[IF_SHORTCUTS] = add(wm_ui_string(91), nullptr, f & PREFS_FLAG_NO_SHORTCUTS);
    r++;
    snprintf(menu, sizeof(menu), "%s\nEnglish\nРусский", wm_ui_string(16));
    d->c[IF_LANG] = add(wm_ui_string(102), menu, false);
    r++;
    d->c[IF_NORECENT] = add(wm_ui_string(134), nullptr, false);
    d->c[IF_HIDDEN] = add(wm_ui_string(135), nullptr, false);
    interface_refresh(d, wm);

    // Controls share a row when their captions fit side by side; otherwise
    // each takes a row of its own while the page has the height for it:
    // first the rows whose captions would be shortened even on two lines,
    // then those that would only be drawn smaller.
    int page_w = 0, page_h = 0;
    page_room(win, wm, &page_w, &page_h);
    int step = wm->metrics.text_line_ysize + wm->metrics.spacing;
    auto visible = [](wm_window* w) { return w && !(w->flags & WIN_FLAG_HIDDEN); };
    // Height with controls side by side; rows without a visible control count nothing. Eight rows
    // with a step of 38 need 304.
    int used = 0;
    bool split[ROWS] = {};
    int need[ROWS] = {};  // 2: a caption shortened side by side; 1: drawn smaller
    for (int i = 0; i < ROWS; i++)
        for (int k = 0; k < PER_ROW; k++)
            if (visible(rows[i][k])) {
                used += step;
                break;
            }
    for (int i = 0; i < ROWS; i++) {
        int n = 0;
        for (int k = 0; k < PER_ROW; k++)
            if (visible(rows[i][k])) n++;
        if (n < 2) continue;
        int share = (page_w - (n - 1) * wm->metrics.half_spacing) / n;
        for (int k = 0; k < PER_ROW; k++) {
            wm_window* b = rows[i][k];
            if (!visible(b)) continue;
            button_data* bd = (button_data*)wm_widget_data(b, button_handler, sizeof(button_data));
            const char* t = bd && bd->text ? bd->text : b->name;
            wm_caption c;
            wm_caption_fit(t, b->font, share - 2, b->ysize, WM_CAPTION_SMALLER | WM_CAPTION_TWO_LINES, &c,
                           wm);
            // Level 2 when the caption is cut even if drawn smaller on two lines, 1 when its
            // compact width exceeds the share; the row takes the worse of its two controls.
            int level = c.cut ? 2 : button_xsize(t, win->font, 1, wm) > share ? 1 : 0;
            if (level > need[i]) need[i] = level;
        }
    }
    // Going through the rows twice gives the spare height to the level 2 rows first. With 304
    // used, a step of 38 and 350 available, one split row brings it to 342 and the next would need
    // 380, so that one stays side by side.
    for (int level = 2; level >= 1; level--)
        for (int i = 0; i < ROWS; i++) {
            if (need[i] != level) continue;
            int n = 0;
            for (int k = 0; k < PER_ROW; k++)
                if (visible(rows[i][k])) n++;
            if (used + (n - 1) * step <= page_h) {
                split[i] = true;
                used += (n - 1) * step;
            }
        }
    row_layout row;
    row_layout_init(&row, wm);
    for (int i = 0; i < ROWS; i++) {
        for (int k = 0; k < PER_ROW; k++) {
            if (!rows[i][k]) continue;
            rows[i][k]->y = (int16_t)row.y;
            row_layout_add(&row, rows[i][k]);
            // Closing the row after each visible control is what gives the controls of a split row
            // a line of their own.
            if (split[i] && visible(rows[i][k])) row_layout_place(&row, 3);
        }
        row_layout_place(&row, 3);
    }
    row_layout_deinit(&row);
    // After the last row has been placed, row.y is the height of the whole page.
    wm->prefs.prefs_page_ysize = row.y;
}

int prefs_interface_page(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(interface_page_data);
    interface_page_data* d = ifp_of(win);
    if (!d) return no_data(win);
    if (evt->type == WM_EVT_AFTERCREATE) {
        interface_build(win, d, wm);
        return 1;
    }
    return page_common(evt);
}

// Fonts dialog ------------------------------------------------------------------

static const char* const g_font_names[3] = {"Medium monospace", "Big", "Small"};
// These link the items built in prefs_fonts_open to the lookups in prefs_font_dialog, so the order
// of the rows can change without touching the callback.
enum : int32_t {
    ID_FBIG = 0x66626967,
    ID_FMED = 0x666D6564,
    ID_FSML = 0x66736D6C,
    ID_UPSC = 0x75707363,
    ID_FRSC = 0x66727363,
};

void prefs_fonts_open(window_manager* wm) {
    if (!wm) return;
    char fonts[256];
    // Font number n is menu entry n + 1, which is why the rows below add 1: font_b defaults to 1,
    // so entry 2, Big, is marked when the key is missing.
    snprintf(fonts, sizeof(fonts), "%s\n%s\n%s\n%s", wm_ui_string(16), g_font_names[0], g_font_names[1],
             g_font_names[2]);
    char onoff[128];
    snprintf(onoff, sizeof(onoff), "%s\n%s\n%s", wm_ui_string(16), wm_ui_string(9), wm_ui_string(8));
    dialog_item* items = nullptr;
    struct row {
        int text;
        const char* menu;
        int32_t val;
        int32_t id;
    };
    const row rows[] = {
        {98, fonts, sprofile_get_int_value("font_b", 1, nullptr) + 1, ID_FBIG},
        {97, fonts, sprofile_get_int_value("font_mm", 0, nullptr) + 1, ID_FMED},
        {99, fonts, sprofile_get_int_value("font_s", 0, nullptr) + 1, ID_FSML},
        {-1, nullptr, 0, 0},
        {100, onoff, key_present("no_font_upscale") ? 1 : 2, ID_UPSC},
        {101, onoff, sprofile_get_int_value("int_font_scaling", 0, nullptr) == 0 ? 2 : 1, ID_FRSC},
    };
    for (const row& r : rows) {
        dialog_item* it = dialog_item_add(&items);
        if (!it) break;
        if (r.text < 0) {
            it->type = DIALOG_ITEM_EMPTY;
            continue;
        }
        it->type = DIALOG_ITEM_POPUP;
        it->text = (char*)wm_ui_string(r.text);
        it->menu = (char*)r.menu;  // the dialog's buttons copy it while dialog_open builds them
        it->val = r.val;
        it->id = r.id;
    }
    char buttons[128];
    snprintf(buttons, sizeof(buttons), "OK;%s;%s", wm_ui_string(2), wm_ui_string(11));
    wm->args.next_dialog_items = items;
    wm_window* dec = dialog_open(wm_ui_string(96), nullptr, buttons, DIALOG_FLAG_SINGLE, wm);
    if (!dec || dec->children_count < 1) {
        // The dialog didn't come up, so the items are still owned here. The pointer in wm->args is
        // dropped before the free, or the next dialog would take a dangling one.
        if (wm->args.next_dialog_items == items) wm->args.next_dialog_items = nullptr;
        smem_free(items);
        return;
    }
    wm_window* content = dec->children[0];
    // From here the dialog owns the items and frees them, so this function must not.
    dialog_set_flags(content, DIALOG_FLAG_FREE_ITEMS);
    wm_window_set_action(content, prefs_font_dialog, nullptr, wm);
}

// Stores a font item: the key, its stored number and the item's value.
static bool font_item_store(const char* key, int def, int v, bool big) {
    int stored = sprofile_get_int_value(key, def, nullptr);
    if (v - 1 == stored) return false;
    // Choosing the default font removes the key instead of storing it: entry 2 for font_b, entry 1
    // for the other two, and entry 0 for all three. For font_b, entry 3 stores 2, and going back
    // to entry 2 removes the key, which then reads as 1.
    bool remove = big ? (v == 0 || v == 2) : (v <= 1);
    if (remove)
        sprofile_remove_key(key, nullptr);
    else
        sprofile_set_int_value(key, v - 1, nullptr);
    return true;
}

int prefs_font_dialog(void*, wm_window* win, window_manager* wm) {
    dialog_item* items = dialog_get_items(win);
    int button = win->action_value;
    if (button == 2) {
        const int32_t ids[] = {ID_FBIG, ID_FMED, ID_FSML};
        // The entries that missing keys produce in prefs_fonts_open: Big for the first, Medium
        // monospace for the others. They go into the dialog only; the profile is untouched until
        // the first button is pressed.
        const int32_t defaults[] = {2, 1, 1};
        for (int i = 0; i < 3; i++)
            if (dialog_item* it = dialog_item_find(items, ids[i])) it->val = defaults[i];
        dialog_item_builder(win, 0);
        wm_window_draw(win, wm);
        return 0;
    }
    if (button != 0) return 1;
    bool changed = false;
    if (dialog_item* it = dialog_item_find(items, ID_UPSC)) {
        // The key is stored in the negative: present means entry 1, absent means entry 2. Entry 0
        // also removes it, so it reads back as entry 2.
        int stored = key_present("no_font_upscale") ? 0 : 1;
        if (it->val - 1 != stored) {
            if (it->val == 1)
                sprofile_set_int_value("no_font_upscale", 1, nullptr);
            else
                sprofile_remove_key("no_font_upscale", nullptr);
            changed = true;
        }
    }
    if (dialog_item* it = dialog_item_find(items, ID_FRSC)) {
        int stored = sprofile_get_int_value("int_font_scaling", 0, nullptr) == 0 ? 1 : 0;
        if (it->val - 1 != stored) {
            if (it->val == 1)
                sprofile_set_int_value("int_font_scaling", 1, nullptr);
            else
                sprofile_remove_key("int_font_scaling", nullptr);
            changed = true;
        }
    }
    if (dialog_item* it = dialog_item_find(items, ID_FBIG))
        changed |= font_item_store("font_b", 1, it->val, true);
    if (dialog_item* it = dialog_item_find(items, ID_FMED))
        changed |= font_item_store("font_mm", 0, it->val, false);
    if (dialog_item* it = dialog_item_find(items, ID_FSML))
        changed |= font_item_store("font_s", 0, it->val, false);
    // One save covers all the items, and pressing OK with the values as they were opened leads to
    // no restart question.
    if (changed) {
        wm->prefs.prefs_restart_needed = 1;
        sprofile_save(nullptr);
    }
    return 1;
}
