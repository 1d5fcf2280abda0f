// The Audio page of the preferences: the sound driver, the output and input
// devices, the buffer size and the sample rate, stored in the profile for
// the next start of the sound core, and the running stream's status lines.
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/draw.h"
#include "wm/theme.h"
#include "wm/widgets.h"

// Builds a preferences page of six buttons, writes the choices made on them to the profile and
// paints the state of the running stream below. Window events enter through prefs_audio_page,
// which creates the buttons and draws; button presses enter through audio_action, which branches
// by comparing the pressed window with the pointers kept here. A choice that differs from the
// stored value changes the profile and goes through restart_and_save, and the captions are then
// rebuilt from the profile, so the page keeps no second copy of the settings. Driver names, device
// lists and stream status come from the platform table, which has to be set beforehand for them to
// appear.
struct audio_page_data {
    wm_window* win;
    wm_window* buffer;
    wm_window* rate;
    wm_window* driver;
    wm_window* output;
    wm_window* input;
    wm_window* options;
    // 2 when the stored driver is unset or contains "audiounit", otherwise 0; prefs_audio_refresh
    // recomputes it on each run.
    int32_t driver_kind;
};

// Menu order: item n of the buffer popup stands for entry n - 1, since item 0 is the automatic
// choice. A change of length must also reach the bound of 12 in choose_buffer.
static const int g_buffer_sizes[12] = {128, 256, 512, 768, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 4096};
// Must stay in step with the menu text that audio_build gives the rate button, because
// audio_action turns a menu position into a rate through this table: item 2 is g_rates[1], 48000.
static const int g_rates[5] = {44100, 48000, 88200, 96000, 192000};
// Ties the checkbox created in audio_action to the lookup in prefs_audio_options_action.
static const int32_t ID_MEAS = 0x6D656173;

static audio_page_data* ap_of(wm_window* win) {
    return (audio_page_data*)wm_widget_data(win, prefs_audio_page, sizeof(audio_page_data));
}

// Only the pointer is kept, so the table must outlive its use here. The table and the hooks used
// here may be null; each helper tests them before calling and has a fallback.
static const prefs_platform* g_platform;

void prefs_set_platform(const prefs_platform* platform) {
    g_platform = platform;
}
const prefs_platform* prefs_get_platform() {
    return g_platform;
}

// The running main stream's state; false without one.
static bool main_stream(window_manager* wm, prefs_sound_status* st) {
    // Cleared first, so that callers see zeros and null pointers when there is no platform table
    // or hook to fill it.
    memset(st, 0, sizeof(*st));
    return g_platform && g_platform->sound_status && wm && g_platform->sound_status(wm, st) == 1;
}

// Picks the driver whose devices are listed: the stored one, else the one the running stream uses,
// else the platform's default, and "audiounit" when no hook supplies one.
static const char* effective_driver(window_manager* wm) {
    const char* d = sprofile_get_str_value("audiodriver", nullptr, nullptr);
    if (d) return d;
    prefs_sound_status st;
    if (main_stream(wm, &st) && st.driver_name) return st.driver_name;
    return g_platform && g_platform->default_driver ? g_platform->default_driver() : "audiounit";
}

// The rate used to turn buffer sizes into milliseconds. It follows the running stream and not the
// stored "frequency", and is always positive, so callers can divide by it.
static int effective_rate(window_manager* wm) {
    prefs_sound_status st;
    return main_stream(wm, &st) && st.rate > 0 ? st.rate : 44100;
}

static int driver_list(char*** ids, char*** infos) {
    *ids = *infos = nullptr;
    return g_platform && g_platform->drivers ? g_platform->drivers(ids, infos) : 0;
}

static int device_list(const char* driver, int input, char*** ids, char*** infos) {
    *ids = *infos = nullptr;
    return g_platform && g_platform->devices ? g_platform->devices(driver, input, ids, infos) : 0;
}

// Owns a list filled in by driver_list or device_list and frees both the strings and the arrays at
// scope end. Pass it by reference: a plain copy would free the same memory twice.
struct name_list {
    char** ids = nullptr;
    char** infos = nullptr;
    int count = 0;
    ~name_list() {
        for (int i = 0; i < count; i++) {
            if (ids) smem_free(ids[i]);
            if (infos) smem_free(infos[i]);
        }
        smem_free(ids);
        smem_free(infos);
    }
    // Gives the description for an id, the id itself if it has no description, or null if it isn't
    // listed. The result points into the list and must not be used after the list is gone.
    const char* info_of(const char* id) const {
        for (int i = 0; id && i < count; i++)
            if (ids[i] && strcmp(ids[i], id) == 0) return infos && infos[i] ? infos[i] : ids[i];
        return nullptr;
    }
};

static void device_caption(wm_window* b, int label, const char* key, window_manager* wm) {
    char buf[512];
    const char* v = sprofile_get_str_value(key, nullptr, nullptr);
    const char* shown = v ? v : wm_ui_string(16);
    // Declared outside the if because shown may point into it until the caption is formatted.
    name_list l;
    // The devices are queried only when one is stored. A stored device that is no longer listed,
    // such as one unplugged, keeps its raw id as the caption.
    if (v) {
        l.count = device_list(effective_driver(wm), strcmp(key, "audiodevice_in") == 0, &l.ids, &l.infos);
        if (const char* info = l.info_of(v)) shown = info;
    }
    snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(label), shown);
    button_set_text(b, buf);
}

// Rebuilds the captions from the profile and shows or hides the options button. Buttons that could
// not be created are null and are skipped.
static void prefs_audio_refresh(audio_page_data* d) {
    if (!d || !d->win) return;
    window_manager* wm = d->win->wm;
    char buf[512];
    const char* drv = sprofile_get_str_value("audiodriver", nullptr, nullptr);
    d->driver_kind = 0;
    int changed = 0;
    // No stored driver counts as a match too, so the options button is visible under the automatic
    // choice.
    if (!drv || strstr(drv, "audiounit")) {
        d->driver_kind = 2;
        if (d->options) changed = wm_window_unhide(d->options);
    } else if (d->options) {
        changed = wm_window_set_hidden(d->options);
    }
    // The regions are recalculated only if the visibility really changed.
    if (changed) wm_regions_recalc(wm);
    if (d->driver) {
        const char* shown = drv ? drv : wm_ui_string(16);
        name_list l;
        if (drv) {
            l.count = driver_list(&l.ids, &l.infos);
            if (const char* info = l.info_of(drv)) shown = info;
        }
        snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(103), shown);
        button_set_text(d->driver, buf);
    }
    if (d->output) device_caption(d->output, 104, "audiodevice", wm);
    if (d->input) device_caption(d->input, 105, "audiodevice_in", wm);
    int rate = effective_rate(wm);
    if (d->buffer) {
        int size = sprofile_get_int_value("buffer", 0, nullptr);
        // Zero, also the default for a missing key, means automatic. The duration is truncated to
        // whole milliseconds: 1024 frames at 44100 give 1024000 / 44100 = 23.
        if (size)
            snprintf(buf, sizeof(buf), "%s = %d; %d %s", wm_ui_string(106), size, size * 1000 / rate,
                     wm_ui_string(49));
        else
            snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(106), wm_ui_string(16));
        button_set_text(d->buffer, buf);
    }
    if (d->rate) {
        int f = sprofile_get_int_value("frequency", 0, nullptr);
        if (f)
            snprintf(buf, sizeof(buf), "%s = %d %s", wm_ui_string(107), f, wm_ui_string(54));
        else
            snprintf(buf, sizeof(buf), "%s = %s", wm_ui_string(107), wm_ui_string(16));
        button_set_text(d->rate, buf);
    }
}

// Call this after changing the profile: it flags that a restart is needed and writes the profile
// out, so a choice equal to the stored one should not get here.
static void restart_and_save(window_manager* wm) {
    wm->prefs.prefs_restart_needed = 1;
    sprofile_save(nullptr);
}

// "Auto" followed by the descriptions, one per line.
static char* auto_menu(const name_list& l, window_manager*) {
    char* m = smem_strdup(wm_ui_string(16));
    // Each entry adds exactly one line, even an empty one if it has no text, so that menu item i +
    // 1 remains list entry i. A failed allocation ends the loop and gives null, which the callers
    // treat as no choice. The caller frees the result.
    for (int i = 0; m && i < l.count; i++) {
        m = smem_strcat(m, "\n");
        if (m) m = smem_strcat(m, l.infos && l.infos[i] ? l.infos[i] : l.ids[i] ? l.ids[i] : "");
    }
    return m;
}

static int run_popup(const char* title, const char* items, wm_window* at, window_manager* wm) {
    return popup_run(title, items, at->screen_x, at->screen_y, wm->theme.menu_color, wm);
}

static void choose_driver(audio_page_data* d, window_manager* wm) {
    name_list l;
    l.count = driver_list(&l.ids, &l.infos);
    if (l.count <= 0) return;
    char* menu = auto_menu(l, wm);
    int item = menu ? run_popup(wm_ui_string(103), menu, d->driver, wm) : -1;
    smem_free(menu);
    // Read after the popup has closed, so the comparison is with the value stored at that moment.
    const char* cur = sprofile_get_str_value("audiodriver", nullptr, nullptr);
    if (item == 0) {
        if (cur) {
            sprofile_remove_key("audiodriver", nullptr);
            // Device ids belong to a driver, so both device choices are dropped along with it; the
            // same happens below when another driver is picked.
            sprofile_remove_key("audiodevice", nullptr);
            sprofile_remove_key("audiodevice_in", nullptr);
            restart_and_save(wm);
        }
    } else if (item >= 1 && item <= l.count) {
        const char* id = l.ids[item - 1] ? l.ids[item - 1] : "";
        if (strcmp(id, cur ? cur : "") != 0) {
            sprofile_set_str_value("audiodriver", id, nullptr);
            sprofile_remove_key("audiodevice", nullptr);
            sprofile_remove_key("audiodevice_in", nullptr);
            restart_and_save(wm);
        }
    }
}

static void choose_device(audio_page_data* d, int input, window_manager* wm) {
    const char* key = input ? "audiodevice_in" : "audiodevice";
    name_list l;
    // Lists the devices of the driver in effect, so a driver just chosen on this page counts at
    // once, before any restart.
    l.count = device_list(effective_driver(wm), input, &l.ids, &l.infos);
    if (l.count <= 0) return;
    char* menu = auto_menu(l, wm);
    int item = menu ? run_popup(wm_ui_string(input ? 109 : 108), menu, input ? d->input : d->output, wm) : -1;
    smem_free(menu);
    const char* cur = sprofile_get_str_value(key, nullptr, nullptr);
    if (item == 0) {
        if (cur) {
            sprofile_remove_key(key, nullptr);
            restart_and_save(wm);
        }
    } else if (item >= 1 && item <= l.count) {
        const char* id = l.ids[item - 1] ? l.ids[item - 1] : "";
        if (strcmp(id, cur ? cur : "") != 0) {
            sprofile_set_str_value(key, id, nullptr);
            restart_and_save(wm);
        }
    }
}

static void choose_buffer(audio_page_data* d, window_manager* wm) {
    int rate = effective_rate(wm);
    char menu[1024];
    size_t len = (size_t)snprintf(menu, sizeof(menu), "%s", wm_ui_string(16));
    for (int s : g_buffer_sizes)
        len += (size_t)snprintf(menu + len, sizeof(menu) - len, "\n%d; %d %s", s, s * 1000 / rate,
                                wm_ui_string(49));
    int item = run_popup(wm_ui_string(110), menu, d->buffer, wm);
    // The default of -1 tells a missing key from a stored value, so choosing automatic removes the
    // key and asks for a restart only if there was one.
    int cur = sprofile_get_int_value("buffer", -1, nullptr);
    if (item == 0) {
        if (cur != -1) {
            sprofile_remove_key("buffer", nullptr);
            restart_and_save(wm);
        }
    } else if (item >= 1 && item <= 12 && g_buffer_sizes[item - 1] != cur) {
        sprofile_set_int_value("buffer", g_buffer_sizes[item - 1], nullptr);
        restart_and_save(wm);
    }
}

static int audio_action(void* page, wm_window* b, window_manager* wm) {
    audio_page_data* d = ap_of((wm_window*)page);
    if (!d) return 0;
    if (b == d->driver) {
        choose_driver(d, wm);
    } else if (b == d->output || b == d->input) {
        choose_device(d, b == d->input, wm);
    } else if (b == d->buffer) {
        choose_buffer(d, wm);
    } else if (b == d->rate) {
        // The rate button carries its own menu, so the choice is already in action_value and no
        // popup is run here.
        int item = b->action_value;
        int cur = sprofile_get_int_value("frequency", -1, nullptr);
        if (item == 0) {
            if (cur != -1) {
                sprofile_remove_key("frequency", nullptr);
                restart_and_save(wm);
            }
        } else if (item >= 1 && item <= 5 && g_rates[item - 1] != cur) {
            sprofile_set_int_value("frequency", g_rates[item - 1], nullptr);
            restart_and_save(wm);
        }
    } else if (b == d->options) {
        // The measurement mode belongs to the mobile audio session; the
        // Linux audio services have no such switch.
        slog_printf("Audio: \"%s\" has no effect on Linux (no system signal processing to switch off)\n",
                    wm_ui_string(117));
        dialog_item* items = nullptr;
        dialog_item* it = dialog_item_add(&items);
        if (it) {
            it->type = DIALOG_ITEM_CHECKBOX;
            it->text = (char*)wm_ui_string(117);
            it->id = ID_MEAS;
            it->val = sprofile_get_int_value("audio_mode_measurement", 0, nullptr);
        }
        // The items are handed to the dialog through this argument slot, so it has to be set
        // before dialog_open.
        wm->args.next_dialog_items = items;
        wm_window* dec = dialog_open(wm_ui_string(115), nullptr, wm_ui_string(1), DIALOG_FLAG_SINGLE, wm);
        if (!dec || dec->children_count < 1) {
            // Without a usable dialog the items still belong to this function. The slot is cleared
            // if it still holds them, so that no later dialog picks up freed memory.
            if (wm->args.next_dialog_items == items) wm->args.next_dialog_items = nullptr;
            smem_free(items);
        } else {
            // From here on the dialog frees the items, so they must not be freed here as well.
            dialog_set_flags(dec->children[0], DIALOG_FLAG_FREE_ITEMS);
            wm_window_set_action(dec->children[0], prefs_audio_options_action, nullptr, wm);
        }
    }
    // The popups and dialogs above may outlast the page, so its data is looked up again and d is
    // used only if it is still the page's block.
    if (ap_of((wm_window*)page) == d) {
        prefs_audio_refresh(d);
        wm_window_draw(d->win, wm);
    }
    return 0;
}

// Stores the checkbox when the button with value 0 was pressed. Off is stored by removing the key,
// which reads back as 0, and an unchanged state causes no save or restart.
int prefs_audio_options_action(void*, wm_window* win, window_manager* wm) {
    if (win->action_value == 0) {
        dialog_item* it = dialog_item_find(dialog_get_items(win), ID_MEAS);
        if (it && it->val != sprofile_get_int_value("audio_mode_measurement", 0, nullptr)) {
            if (it->val)
                sprofile_set_int_value("audio_mode_measurement", 1, nullptr);
            else
                sprofile_remove_key("audio_mode_measurement", nullptr);
            restart_and_save(wm);
        }
    }
    return 1;
}

static void audio_build(wm_window* win, audio_page_data* d, window_manager* wm) {
    // Clearing the block leaves null in the slot of any button that fails to be created, which the
    // refresh and the steps below rely on.
    memset(d, 0, sizeof(*d));
    d->win = win;
    int step = wm->metrics.text_line_ysize + wm->metrics.spacing;
    // The same order as names, and the order of the rows from top to bottom.
    wm_window** slots[6] = {&d->driver, &d->output, &d->input, &d->buffer, &d->rate, &d->options};
    const char* names[6] = {"Driver",          "Output device",  "Input device", "Audio buffer size",
                            wm_ui_string(107), wm_ui_string(115)};
    for (int k = 0; k < 6; k++) {
        wm->args.next_button_options = BUTTON_FLAG_LEFT | BUTTON_FLAG_FIT_TEXT;
        wm_window* b = wm_window_new(names[k], 0, k * step, 1, wm->metrics.text_line_ysize,
                                     wm->theme.button_color, win, button_handler, wm);
        if (!b) continue;
        button_set_text(b, names[k]);
        wm_window_set_controllers(b, 2, WCTL_PERCENT, 100);
        // The page window is passed as the action's data; audio_action gets its page data back
        // from it.
        wm_window_set_action(b, audio_action, win, wm);
        *slots[k] = b;
    }
    if (d->rate) {
        char menu[128];
        snprintf(menu, sizeof(menu), "%s\n44100\n48000\n88200\n96000\n192000", wm_ui_string(16));
        button_set_menu(d->rate, menu);
    }
    if (d->options) {
        // Starts hidden; the refresh at the end of this function reveals it if the driver calls
        // for it.
        d->options->flags |= WIN_FLAG_HIDDEN;
        // Shown for the driver it belongs to, but dimmed: see audio_action.
        if (button_data* bd = (button_data*)wm_widget_data(d->options, button_handler, sizeof(button_data)))
            bd->text_opacity = 110;
    }
    // Six rows, counted whether or not the options button is visible.
    wm->prefs.prefs_page_ysize = 6 * step;
    prefs_audio_refresh(d);
}

// A status line wider than the page is drawn smaller, down to the least
// legible size, then on two lines; one the page has no height left for is
// left out (with the lines after it), never drawn cut. Gives the height it
// took.
static int status_line(const char* text, int y, wm_window* win, window_manager* wm) {
    wm_caption c;
    int lh = wm_font_height(win->font, wm);
    wm_caption_fit(text, win->font, win->xsize, 2 * lh, WM_CAPTION_SMALLER | WM_CAPTION_TWO_LINES, &c, wm);
    // Returning the full page height pushes the caller's y past the bottom, so the following lines
    // fail this test too. On a page 200 high, a line refused at 190 moves y to 390.
    if (y + c.ysize > win->ysize) return win->ysize;
    wm_caption_draw(text, &c, 0, y, win->xsize, 0, wm);
    // A single line takes the normal line height even if it was drawn smaller, which keeps the
    // spacing of the lines even.
    return c.lines == 2 ? c.ysize : lh;
}

static void audio_draw(wm_window* win, audio_page_data* d, window_manager* wm) {
    wm_draw_lock(win);
    // The background is painted even with no stream running, which wipes status lines left from an
    // earlier draw.
    wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
    prefs_sound_status st;
    bool running = main_stream(wm, &st);
    // The status text starts below the lowest button in view: the options button if it is shown,
    // otherwise the rate button, so no gap is left for a hidden row.
    wm_window* above =
        d->options && d->options->visible && !(d->options->flags & WIN_FLAG_HIDDEN) ? d->options : d->rate;
    if (running && above) {
        char buf[512];
        int y = above->y + above->ysize + wm->metrics.spacing;
        wm->draw.cur_font_color = wm->theme.color2;
        snprintf(buf, sizeof(buf), "%s: %s", wm_ui_string(118), st.driver_info ? st.driver_info : "");
        y += status_line(buf, y, win, wm);
        snprintf(buf, sizeof(buf), "%s: %d %s", wm_ui_string(119), st.rate, wm_ui_string(54));
        y += status_line(buf, y, win, wm);
        int frames = st.frames;
        // The stream's own frame count and rate are used here, not the stored choices: 512 frames
        // at 48000 show as 10. A rate of zero shows 0 instead of dividing by it.
        snprintf(buf, sizeof(buf), "%s: %d; %d %s", wm_ui_string(120), frames,
                 st.rate > 0 ? frames * 1000 / st.rate : 0, wm_ui_string(49));
        status_line(buf, y, win, wm);
    }
    wm_draw_flush(wm);
    wm_draw_unlock(wm);
}

int prefs_audio_page(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the data lookup, since the block this size is for need not exist yet.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(audio_page_data);
    audio_page_data* d = ap_of(win);
    if (!d) {
        slog_printf("ERROR: Event to window (%s) without data\n", win && win->name ? win->name : "");
        return 0;
    }
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            audio_build(win, d, wm);
            return 1;
        case WM_EVT_DRAW:
            audio_draw(win, d, wm);
            return 1;
        // Reported as handled without doing anything; events not listed return 0.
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
