// Ready-made dialogs: the message dialog and the dialog stack, the file
// dialog and the log window, preferences, the colour theme and interface
// scale dialogs, and the shortcuts table with its dialog.
#pragma once
#include "wm/core.h"

// Message dialog and the dialog stack (wm/dialog.cpp).
enum {
    DIALOG_ITEM_END = 0,
    DIALOG_ITEM_EMPTY = 1,
    DIALOG_ITEM_NUMBER = 2,
    DIALOG_ITEM_NUMBER_HEX = 3,
    DIALOG_ITEM_FLOAT = 4,
    DIALOG_ITEM_TIME = 5,
    DIALOG_ITEM_SLIDER = 6,
    DIALOG_ITEM_TEXT = 7,
    DIALOG_ITEM_LABEL = 8,
    DIALOG_ITEM_POPUP = 9,
    DIALOG_ITEM_CHECKBOX = 10,
};
enum {
    DIALOG_ITEM_FLAG_FOCUS = 0x1,
    DIALOG_ITEM_FLAG_FREE_TEXT = 0x2,
    DIALOG_ITEM_FLAG_CALL_HANDLER = 0x4,
    DIALOG_ITEM_FLAG_ROW_SHIFT = 3,  // bits 3 to 6: items in the row - 1
    DIALOG_FLAG_SINGLE = 0x1,
    DIALOG_FLAG_FREE_ITEMS = 0x1,
    // dialog_open and the record: a text taller than its room shows its end
    // (a log's newest lines) rather than its beginning.
    DIALOG_FLAG_TEXT_END = 0x2,
};
struct dialog_item {
    wm_window* dialog;
    int32_t type;
    int32_t min, max;
    int32_t val;
    int32_t normal_val;
    double real_val;
    char* text;
    char* menu;
    int32_t id;
    uint32_t flags;
    wm_window* win;
};
struct dialog_data {
    wm_window* win;
    char* text;
    char** button_names;
    wm_window** buttons;
    int32_t buttons_num;
    dialog_item* items;
    uint8_t built;
    int32_t timer;
    uint32_t open_time;
    wm_color normal_color;
    wm_window* focus_item;
    uint32_t flags;
    int32_t button_rows;  // rows of buttons at the bottom (they wrap in a narrow window)
    int32_t text_scale;   // the text's drawing scale, 256 = 1: below when it needs more than the window
};
wm_window* dialog_open(const char* name, const char* text, const char* buttons, uint32_t flags,
                       window_manager* wm);
int dialog_run(const char* name, const char* text, const char* buttons, window_manager* wm);
int dialog_handler(wm_event* evt, window_manager* wm);
int dialog_result_callback(void* result_slot, wm_window* win, window_manager* wm);
int dialog_button_action(void* user_data, wm_window* win, window_manager* wm);
int dialog_item_callback(void* user_data, wm_window* win, window_manager* wm);
dialog_item* dialog_item_add(dialog_item** items);
dialog_item* dialog_item_find(dialog_item* items, int32_t id);
dialog_item* dialog_get_items(wm_window* win);
void dialog_set_flags(wm_window* win, uint32_t flags);
int dialog_item_height(int type, wm_window* win);
void dialog_item_builder(wm_window* win, int show);
void dialog_stack_push(wm_window* win);
void dialog_stack_pop(wm_window* win);
void dialog_stack_deinit(window_manager* wm);

// File dialog (wm/fdialog.cpp, fdialog_state.cpp, fdialog_edit.cpp) and the
// log window (wm/logwin.cpp).
enum {
    FDIALOG_FLAG_LOAD = 1,       // the chosen file must exist and be non-empty
    FDIALOG_FLAG_MAXIMIZED = 2,  // maximized, fixed and without border
    FDIALOG_FLAG_OVERWRITE = 4,  // ask before overwriting (without FDIALOG_FLAG_LOAD)
};
struct fdialog_preview_request {
    uint32_t code;  // 1 panel opened, 2 closed, 3 a file was picked
    char* path;     // code 3: the picked file's full virtual path; emptied after the call
    wm_window* panel;
    void* user_data;
};
char* fdialog_run(const char* name, const char* mask, const char* id, const char* default_name, int32_t flags,
                  window_manager* wm);
wm_window* fdialog_open(const char* name, const char* mask, const char* id, const char* default_name,
                        int32_t flags, window_manager* wm);
char* fdialog_get_result(wm_window* win);
void fdialog_reset_options(window_manager* wm);
int fdialog_handler(wm_event* evt, window_manager* wm);
// Builds an open dialog (its content window) again with the current
// metrics, keeping its folder, the typed name, its buttons and the focus.
void fdialog_rebuild(wm_window* win);
int fdialog_result_callback(void* user_data, wm_window* win, window_manager* wm);
// name, or name + "." + the mask's first extension when its extension is not
// one of the mask's; a new managed string.
char* fdialog_add_extension(const char* name, const char* mask);
// The size column of a listed file: "2K", "100B", "3M", "1G".
void fdialog_size_text(uint64_t size, char* buffer, size_t buffer_size);
// The opener of the Wi-Fi transfer window behind the dialog's "Wi-Fi"
// button, installed by whoever provides that window (null: no button).
void fdialog_set_wifi_opener(void (*opener)(window_manager* wm));
void fdialog_state_deinit(window_manager* wm);
char* fdialog_state_file_name(const char* id);
void log_window_open(const char* text1, const char* text2, window_manager* wm);
int log_save_callback(void* user_data, wm_window* win, window_manager* wm);
// The action of the save dialog that Save log opens beside a running file
// dialog: copies the log to the chosen path.
int log_save_accepted(void* user_data, wm_window* win, window_manager* wm);

// Preferences, the colour theme and interface scale dialogs, and the
// keyboard (and MIDI) shortcuts table with its dialog.
enum {
    PREFS_FLAG_NO_THEME = 1,
    PREFS_FLAG_NO_FONTS = 2,
    PREFS_FLAG_NO_CONTROL_TYPE = 4,
    PREFS_FLAG_NO_SHORTCUTS = 8,
    PREFS_NO_MAIN = 1,  // flag of prefs_add_default_sections
};
// Set by "Clear settings"; outside the window manager so that it survives
// the restart; the script host consumes it at its next start.
extern uint8_t clear_settings_request;
void prefs_reset(window_manager* wm);
void prefs_add_default_sections(window_manager* wm, int flags);
void prefs_open(wm_window* owner, window_manager* wm);
int prefs_handler(wm_event* evt, window_manager* wm);
int prefs_main_page(wm_event* evt, window_manager* wm);
int prefs_interface_page(wm_event* evt, window_manager* wm);
int prefs_audio_page(wm_event* evt, window_manager* wm);
int prefs_close_callback(void* user_data, wm_window* win, window_manager* wm);
int prefs_section_select(void* user_data, wm_window* win, window_manager* wm);
void prefs_fonts_open(window_manager* wm);
int prefs_font_dialog(void* user_data, wm_window* win, window_manager* wm);
int prefs_audio_options_action(void* user_data, wm_window* win, window_manager* wm);
// What the Audio page and the MIDI shortcuts need of the sound core below,
// installed by the engine main (the window manager includes nothing of it).
// Lists are managed arrays of managed texts (ids, descriptions) that the
// caller frees; without a table there is no stream, no list and no MIDI.
struct prefs_sound_status {
    const char* driver_name;  // the running stream's driver id
    const char* driver_info;  // its description
    int32_t rate;
    int32_t frames;  // of the latest audio callback
};
struct prefs_platform {
    int (*sound_status)(window_manager* wm, prefs_sound_status* out);  // 1 while the main stream runs
    const char* (*default_driver)();
    int (*drivers)(char*** ids, char*** infos);
    int (*devices)(const char* driver, int input, char*** ids, char*** infos);
    // Starts (1) or stops (0) feeding the MIDI input to shortcuts_midi_keys_feed;
    // 0, or -1 when there is no MIDI input.
    int (*midi_in)(int on);
};
void prefs_set_platform(const prefs_platform* platform);
const prefs_platform* prefs_get_platform();
// The toggle colour of the preferences' buttons.
wm_color prefs_toggle_color(int on, window_manager* wm);
// A decorated dialog of the large size, centred at the top of the root
// window with the focus (Escape asks it to close); its decorator.
wm_window* prefs_dialog_window_open(const char* name, wm_handler handler, wm_window* owner,
                                    window_manager* wm);

void theme_dialog_open(window_manager* wm);
int theme_dialog_handler(wm_event* evt, window_manager* wm);
extern const uint8_t theme_grid_order[24];

void ui_scale_dialog_open(window_manager* wm);
int ui_scale_dialog_handler(wm_event* evt, window_manager* wm);
// Where the scale dialog's content window draws its preview: the hint (an
// empty rectangle when the sliders are not limited), the inch bar and the
// sample button, all between the sliders and OK; the hint's and the sample
// button's drawing scales (256 = 1), below 256 when the room is short.
struct ui_scale_preview {
    wm_rect hint, inch, button;
    int hint_scale, button_scale;
};
int ui_scale_dialog_preview(wm_window* win, ui_scale_preview* out);

enum {
    SHORTCUTS_QUIET = 1,
    SHORTCUT_BIND_DEFAULT = 1,
    SHORTCUT_BIND_REPLACE = 2,
    SHORTCUT_BIND_RESTORE = 4,
    SHORTCUT_BIND_REATTACH = 8,
};
struct shash;
struct sprofile;
struct wm_shortcut {
    uint32_t key;
    uint16_t mods;
    uint32_t par1, par2;
};
struct wm_shortcut_action {
    const char* name;
    const char* id;
    const char* group;
    wm_shortcut bindings[4];
    wm_shortcut defaults[4];
};
struct wm_shortcut_section {
    const char* id;
    wm_shortcut_action* actions;  // managed array: its size is the count
    shash* index;                 // binding text -> action index (-1 none)
};
struct wm_shortcuts {
    uint32_t flags;
    wm_shortcut_section* sections;  // managed array
    uint32_t midi_notes[16 * 4];
};
wm_shortcuts* shortcuts_new();
void shortcuts_remove(wm_shortcuts* shortcuts, window_manager* wm);
int shortcuts_section_count(wm_shortcuts* shortcuts);
int shortcuts_action_count(wm_shortcuts* shortcuts, int section);
// Registration by a host that has actions (texts are not copied): the new
// section's or action's index, or -1.
int shortcuts_add_section(wm_shortcuts* shortcuts, const char* id, window_manager* wm);
int shortcuts_add_action(wm_shortcuts* shortcuts, int section, const char* name, const char* id,
                         const char* group, window_manager* wm);
// Applies the stored profile key of every action of the section (after its
// defaults are bound); the number of actions that had a key.
int shortcuts_load(wm_shortcuts* shortcuts, int section, sprofile* profile, window_manager* wm);
// The action that owns a binding in the section's index, or -1.
int shortcuts_find(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, uint32_t par1,
                   uint32_t par2, window_manager* wm);
const char* shortcuts_action_name(wm_shortcuts* shortcuts, int section, int action, window_manager* wm);
const char* shortcuts_action_group(wm_shortcuts* shortcuts, int section, int action, window_manager* wm);
wm_shortcut* shortcuts_get_binding(wm_shortcuts* shortcuts, int section, int action, int slot,
                                   window_manager* wm);
int shortcuts_bind(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, uint32_t par1,
                   uint32_t par2, int action, int slot, uint32_t flags, window_manager* wm);
int shortcuts_bind_key(wm_shortcuts* shortcuts, int section, uint32_t key, uint32_t mods, int action,
                       int slot, uint32_t flags, window_manager* wm);
int shortcuts_midi_bound(wm_shortcuts* shortcuts, int note, int channel, window_manager* wm);
int shortcuts_save(wm_shortcuts* shortcuts, sprofile* profile, window_manager* wm);
const char* shortcuts_key_name(uint32_t key);
// MIDI from the inter-app receiver as key events (KEY_MIDI_NOTE and the
// others, number in x, channel in y) while attached; counted, so the
// shortcuts dialog and a host may both attach.
int shortcuts_midi_keys_attach(window_manager* wm);
void shortcuts_midi_keys_detach(window_manager* wm);
// Raw MIDI bytes (one or more messages) from any thread; never waits.
void shortcuts_midi_keys_feed(const uint8_t* data, uint32_t size);
void shortcuts_dialog_open(window_manager* wm);
int shortcuts_dialog_handler(wm_event* evt, window_manager* wm);
