// Internals shared by the file dialog's sources: its record, the state file
// routines, the Edit operations and the path checks that keep every action
// inside the Documents disk.
#pragma once
#include <cstdint>

#include "base/slist.h"
#include "wm/core.h"
#include "wm/dialogs.h"
#include "wm/widgets.h"

struct shash;

struct fdialog_data {
    wm_window* win;
    char* id;  // the state files' name, when it has them
    uint32_t flags;
    uint8_t show_hidden;
    int32_t default_div_y, default_recent_xsize;
    wm_window* recent_panel;
    wm_window* main_panel;
    slist recent_files;
    slist recent_dirs;
    wm_window* divider;
    wm_window* recent_files_list;
    wm_window* recent_dirs_list;
    uint8_t recent_pending;
    wm_window* up_button;
    wm_window* top_button;
    wm_window* path_field;
    wm_window* name_field;
    wm_window* files;
    wm_window* ok_button;
    wm_window* cancel_button;
    wm_window* edit_button;
    wm_window* preview_button;
    fdialog_preview_handler preview_handler;
    fdialog_preview_request preview_request;
    char* mask;
    char* last_dir_file;
    char* recent_dirs_file;
    char* recent_files_file;
    char* pos_file;
    char* preview_label;
    char* folder;  // relative to "1:/", every name followed by "/"; empty: top
    int32_t list_pos;
    shash* positions;
    char* scratch;
    char* result;
    uint8_t select_pending;
    uint8_t preview_on;
    // The bottom row of buttons, laid out again when the dialog's width
    // changes: in the main panel (beside the recent panel) or under both.
    wm_window* row_buttons[4 + FDIALOG_EXTRA_BUTTONS];
    int32_t row_count;
    int32_t row_width;  // the dialog width the row was laid out for
    uint8_t row_in_panel;
};

// The record of a file dialog content window, or null.
fdialog_data* fdialog_of(wm_window* win);

// The file or folder name of a file list item, as a new string: a folder's
// whole text, a file's text before its size.
char* fdialog_item_name(const char* item, int folder);

// Listing and navigation (fdialog.cpp).
void fdialog_list_dir(fdialog_data* d);
void fdialog_go_up(fdialog_data* d);
void fdialog_show_folder(fdialog_data* d);
// The "Overwrite" question; its content window, or null.
wm_window* fdialog_confirm_overwrite(fdialog_data* d, const char* path, wm_action_handler handler);
void fdialog_message(const char* text, window_manager* wm);

// State files (fdialog_state.cpp).
int fdialog_id_valid(const char* id);
void fdialog_recent_load(slist* list, const char* file);
int fdialog_recent_add(slist* list, const char* file, const char* item, int max);
void fdialog_recent_update(fdialog_data* d);
void fdialog_save_last_dir(fdialog_data* d);
void fdialog_load_last_dir(fdialog_data* d);
void fdialog_store_pos(fdialog_data* d);
void fdialog_restore_pos(fdialog_data* d);
void fdialog_pos_load_table(fdialog_data* d);
void fdialog_pos_save_table(fdialog_data* d);

// Edit operations (fdialog_edit.cpp).
void fdialog_operation(fdialog_data* d, int number);
int fdialog_menu_callback(void* user_data, wm_window* popup, window_manager* wm);

// Path checks. A folder of the dialog is relative to "1:/": names each
// followed by "/", none of them empty, "." or "..". A name is one such name.
int fdialog_folder_valid(const char* folder);
int fdialog_name_valid(const char* name);
// 1 when the virtual path is "1:/" and names, none of them empty, "." or
// ".." (a final "/" allowed): it names something below Documents, links
// followed as the file layer follows them. Loading and saving need this.
int fdialog_path_plain(const char* path);
// 1 when the path is plain and also lies strictly inside the Documents disk
// once its folder's links are resolved (the last name itself is not
// followed). The Edit operations, which move and delete, need this.
int fdialog_path_inside(const char* path);
// 1 when something (a file, a folder, a link, even a dangling one) has this
// virtual path.
int fdialog_exists(const char* path);
// A new managed string: the parts joined.
char* fdialog_join(const char* a, const char* b, const char* c);
