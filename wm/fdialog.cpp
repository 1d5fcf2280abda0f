// The file dialog: browses the folders of the Documents disk "1:/", lists
// folders and the files that pass an extension mask, keeps recent files and
// folders, offers the Edit menu and an optional preview panel, and returns
// the full virtual path of the chosen file. fdialog_run runs it modally.
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/shash.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "wm/draw.h"
#include "wm/fdialog_int.h"
#include "wm/theme.h"

// Runs a dialog that browses folders and ends with the path of one file. The caller's options pass
// through wm->fdialog: fdialog_open fills them in, the window's creation event makes build copy
// them and create the widgets, and build then clears them. The widgets' actions find the shared
// fdialog_data through the dialog window, change folder, list_pos and the name field, and redraw.
// Accepting goes from fdialog_ok, perhaps over a question, to finish_accept, which stores the
// result, calls the dialog's action and hides the window. On closing, save_and_release writes the
// state first and then frees it.
static void (*g_wifi_opener)(window_manager* wm);

// build looks at the opener once, to decide whether to add the Wi-Fi button, so it has to be set
// before a dialog opens. Passing null takes the button away from dialogs built later.
void fdialog_set_wifi_opener(void (*opener)(window_manager* wm)) {
    g_wifi_opener = opener;
}

// Widget actions get the dialog's window as user_data and turn it into its data here. They test
// for null and do nothing then.
fdialog_data* fdialog_of(wm_window* win) {
    return (fdialog_data*)wm_widget_data(win, fdialog_handler, sizeof(fdialog_data));
}

// Joins up to three strings into a new block that the caller frees. A null part counts as empty,
// so a missing folder or suffix needs no test; null comes back only when the allocation fails.
char* fdialog_join(const char* a, const char* b, const char* c) {
    size_t la = a ? strlen(a) : 0, lb = b ? strlen(b) : 0, lc = c ? strlen(c) : 0;
    char* r = (char*)smem_alloc(la + lb + lc + 1);
    if (!r) return nullptr;
    if (la) memcpy(r, a, la);
    if (lb) memcpy(r + la, b, lb);
    if (lc) memcpy(r + la + lb, c, lc);
    r[la + lb + lc] = 0;
    return r;
}

// Takes a list line back to the plain name, in a new block the caller frees. A file line
// "a\tb.wav\t12K" is cut at its last tab and gives "a\tb.wav". Folder lines have no size text, so
// they are copied whole.
char* fdialog_item_name(const char* item, int folder) {
    if (!item) return nullptr;
    // A name may hold tabs itself; the size text after the last one never does.
    const char* tab = folder ? nullptr : strrchr(item, '\t');
    size_t n = tab ? (size_t)(tab - item) : strlen(item);
    char* r = (char*)smem_alloc(n + 1);
    if (!r) return nullptr;
    memcpy(r, item, n);
    r[n] = 0;
    return r;
}

// Picks the largest unit the size is above and cuts the fraction off: 1536 gives "1K", 3000000
// gives "2M". The comparisons are strict, so exactly 1024 is still shown as "1024B".
void fdialog_size_text(uint64_t size, char* buf, size_t n) {
    if (size > 0x40000000)
        snprintf(buf, n, "%dG", (int)(size >> 30));
    else if (size > 0x100000)
        snprintf(buf, n, "%dM", (int)(size >> 20));
    else if (size > 1024)
        snprintf(buf, n, "%dK", (int)(size >> 10));
    else
        snprintf(buf, n, "%dB", (int)size);
}

// Returns a new string: the name itself when its extension is in the mask, else the name with the
// mask's first extension added. With the mask "wav/aiff", "Kick.WAV" stays, "kick" becomes
// "kick.wav" and "kick.txt" becomes "kick.txt.wav". Without a mask the name is just copied.
char* fdialog_add_extension(const char* name, const char* mask) {
    if (!name) return nullptr;
    if (!mask || !mask[0]) return smem_strdup(name);
    const char* dot = strrchr(name, '.');
    if (dot) {
        const char* ext = dot + 1;
        size_t el = strlen(ext);
        for (const char* m = mask; *m;) {
            const char* e = strchr(m, '/');
            size_t ml = e ? (size_t)(e - m) : strlen(m);
            if (ml == el) {
                size_t i = 0;
                for (; i < el; i++) {
                    char c = ext[i];
                    // Only the name's letters are lowered, so the mask itself must be written in
                    // lower case to match.
                    if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
                    if (c != m[i]) break;
                }
                if (i == el) return smem_strdup(name);
            }
            if (!e) break;
            m = e + 1;
        }
    }
    const char* e = strchr(mask, '/');
    size_t fl = e ? (size_t)(e - mask) : strlen(mask);
    size_t nl = strlen(name);
    // Two bytes beyond both lengths: one for the dot and one for the terminating zero.
    char* r = (char*)smem_alloc(nl + fl + 2);
    if (!r) return nullptr;
    memcpy(r, name, nl);
    r[nl] = '.';
    memcpy(r + nl + 1, mask, fl);
    r[nl + fl + 1] = 0;
    return r;
}

void fdialog_message(const char* text, window_manager* wm) {
    dialog_open(nullptr, text, wm_ui_string(0), 0, wm);
}

static void draw_dialog(fdialog_data* d) {
    wm_window_draw(d->win, d->win->wm);
}

// Listing ---------------------------------------------------------------------

void fdialog_list_dir(fdialog_data* d) {
    slist* items = list_get_items(d->files);
    if (!items) return;
    slist_reset(items);
    items->selected = -1;
    items->scroll_offset = 0;
    char* path = fdialog_join("1:/", d->folder, nullptr);
    sfs_find_info* fi = (sfs_find_info*)smem_alloc(sizeof(sfs_find_info));
    if (path && fi) {
        memset(fi, 0, sizeof(*fi));
        fi->flags = SFS_FIND_SIZE;
        fi->path = path;
        fi->mask = d->mask;
        char line[4096 + 32];
        if (sfs_find_first(fi)) {
            do {
                const char* name = fi->name;
                // Inside this do-while a continue jumps to the sfs_find_next condition, so a
                // skipped entry still moves the search on.
                if (name[0] == '.' && !d->show_hidden && !fi->is_folder) continue;
                if (fi->is_folder) {
                    // Leaves out the folder's links to itself and its parent, along with any
                    // folder whose name starts with two dots. Going up has its own button.
                    if (strcmp(name, ".") == 0 || strncmp(name, "..", 2) == 0) continue;
                    if (name[0] == '.' && !d->show_hidden) continue;
                    slist_add_item(name, 1, items);
                } else {
                    char size[16];
                    fdialog_size_text(fi->size, size, sizeof(size));
                    snprintf(line, sizeof(line), "%s\t%s", name, size);
                    slist_add_item(line, 0, items);
                }
            } while (sfs_find_next(fi));
        }
        sfs_find_close(fi);
    }
    smem_free(fi);
    smem_free(path);
    // Sorted before the selection, because list_pos is an index into the sorted list.
    slist_sort(items);
    list_select(d->files, d->list_pos, 1);
}

// Navigation ------------------------------------------------------------------

static void set_folder(fdialog_data* d, const char* folder) {
    char* f = smem_strdup(folder ? folder : "");
    if (!f) return;
    smem_free(d->folder);
    d->folder = f;
}

// Path field, listing, last-folder file and a redraw.
void fdialog_show_folder(fdialog_data* d) {
    text_set_text(d->path_field, d->folder ? d->folder : "");
    fdialog_list_dir(d);
    fdialog_save_last_dir(d);
    draw_dialog(d);
}

// Shortens d->folder in place. The position is stored while d->folder still names the folder being
// left, and restored once it names the new one; swapping the steps would mix up the two folders'
// positions.
void fdialog_go_up(fdialog_data* d) {
    fdialog_store_pos(d);
    char* f = d->folder;
    size_t n = f ? strlen(f) : 0;
    if (n > 0) {
        // Cut after the "/" that precedes the last name.
        size_t i = n - 1;
        while (i > 0 && f[i - 1] != '/') i--;
        f[i] = 0;
    }
    fdialog_restore_pos(d);
    fdialog_show_folder(d);
}

static void go_top(fdialog_data* d) {
    fdialog_store_pos(d);
    set_folder(d, "");
    fdialog_restore_pos(d);
    fdialog_show_folder(d);
}

// Opens a folder of the list. Its index goes into list_pos before the position is stored, so
// coming back finds this entry. Unlike fdialog_show_folder it does not write the last-folder file;
// save_and_release does that when the dialog closes.
static void enter_folder(fdialog_data* d, int index, const char* name) {
    if (!fdialog_name_valid(name)) return;
    d->list_pos = index;
    fdialog_store_pos(d);
    // Folders are kept relative to the disk and with a final "/", so "music/" and "drums" make
    // "music/drums/" and a file name can be appended directly.
    char* f = fdialog_join(d->folder, name, "/");
    if (!f) return;
    smem_free(d->folder);
    d->folder = f;
    fdialog_restore_pos(d);
    text_set_text(d->path_field, d->folder);
    fdialog_list_dir(d);
    draw_dialog(d);
}

// From a full virtual folder path such as "1:/music/drums/". A folder that
// does not stay inside the disk ("1:/../", a name "..") gives the top folder.
static void set_folder_from_path(fdialog_data* d, const char* path) {
    fdialog_store_pos(d);
    const char* p = path ? path : "";
    // Drops a disk prefix when a ":" is among the first five characters, then one "/".
    // "1:/music/drums/" gives "music/drums/", and "music" gets its final "/" below.
    for (int i = 0; i < 5 && p[i]; i++)
        if (p[i] == ':') {
            p += i + 1;
            break;
        }
    if (*p == '/') p++;
    size_t n = strlen(p);
    char* f = (n && p[n - 1] != '/') ? fdialog_join(p, "/", nullptr) : smem_strdup(p);
    if (f && !fdialog_folder_valid(f)) {
        slog_printf("fdialog: folder %s refused\n", path);
        // Emptying the string keeps the block and makes it the top folder, so the code below needs
        // no separate case.
        f[0] = 0;
    }
    if (f) {
        smem_free(d->folder);
        d->folder = f;
    }
    fdialog_restore_pos(d);
}

// Preview ---------------------------------------------------------------------

static void call_preview(fdialog_data* d, uint32_t code) {
    d->preview_request.code = code;
    if (d->preview_handler) d->preview_handler(&d->preview_request, d->win->wm);
}

// Opens or closes the preview panel. store records the choice itself under "fpreview", and
// save_profile writes the profile to disk. The result tells whether something changed that may
// need saving; opening without store changes no profile value and gives 0, as does a call that
// finds the panel in the wanted state already.
static int set_preview(fdialog_data* d, int on, int store, int save_profile) {
    window_manager* wm = d->win->wm;
    wm_window* panel = d->preview_request.panel;
    if ((on ? 1 : 0) == d->preview_on || !panel) return 0;
    if (on) {
        d->preview_on = 1;
        if (store) sprofile_set_int_value("fpreview", 1, nullptr);
        int h = (int)(0.9 * d->win->ysize);
        // The height is kept in the profile independent of the zoom: mode 0 turns it into current
        // units here, mode 1 back when closing. It is held to nine tenths of the dialog, so a
        // saved 700 in a dialog 600 high becomes 540.
        int z = wm_zoom_coord(sprofile_get_int_value("fpreview_ys", 0, nullptr), 0, wm);
        panel->ysize = (int16_t)(z < h ? z : h);
        if (d->preview_button)
            d->preview_button->color =
                wm_color_mix(wm->theme.button_color, 166, wm->theme.selection_color, 90);
        if (!store) {
            call_preview(d, 1);
            return 0;
        }
        if (save_profile) sprofile_save(nullptr);
        call_preview(d, 1);
        return 1;
    }
    d->preview_on = 0;
    if (store) sprofile_remove_key("fpreview", nullptr);
    // The height must be recorded before the next line sets it to 0, or the next opening would
    // find no height.
    sprofile_set_int_value("fpreview_ys", wm_zoom_coord(panel->ysize, 1, wm), nullptr);
    panel->ysize = 0;
    if (d->preview_button) d->preview_button->color = wm->theme.button_color;
    if (save_profile) sprofile_save(nullptr);
    call_preview(d, 2);
    return 1;
}

// Sends the path built from the folder and the name field to the preview handler, so the field has
// to be set first. Does nothing without a preview or while the panel is closed.
static void preview_file(fdialog_data* d) {
    if (!d->preview_label || !d->preview_on) return;
    const char* name = text_get_text(d->name_field);
    smem_free(d->preview_request.path);
    d->preview_request.path = fdialog_join("1:/", d->folder, name ? name : "");
    call_preview(d, 3);
    // The path is blanked once the handler returns, so a handler that needs it later has to copy
    // it during the call.
    if (d->preview_request.path) d->preview_request.path[0] = 0;
}

// Recalculates and redraws from the root, since opening or closing the preview panel moves the
// panels placed below it.
static void relayout(fdialog_data* d) {
    window_manager* wm = d->win->wm;
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
}

static int preview_button(void* user_data, wm_window*, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    set_preview(d, !d->preview_on, 1, 1);
    relayout(d);
    return 0;
}

// Takes the height the resizer was dragged to over into the panel. The other panels hang on the
// panel's lower edge through their controllers, so the recalculation moves them along.
static int preview_resizer(void* user_data, wm_window* r, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d || !d->preview_request.panel) return 0;
    int w = 0, h = 0;
    resizer_get_size(r, &w, &h);
    d->preview_request.panel->ysize = (int16_t)h;
    wm_regions_recalc(wm);
    draw_dialog(d);
    return 0;
}

// Accepting -------------------------------------------------------------------

static void finish_accept(fdialog_data* d, const char* path) {
    window_manager* wm = d->win->wm;
    char* r = smem_strdup(path);
    if (!r) return;
    smem_free(d->result);
    d->result = r;
    fdialog_recent_update(d);
    wm_window* win = d->win;
    uint16_t id = win->id;
    if (win->action_handler) win->action_handler(win->action_user_data, win, wm);
    // The handler may have removed the dialog, and its record may already serve another window,
    // which the changed id shows. Nothing of the dialog may be touched then.
    if ((win->flags & WIN_FLAG_REMOVED) || win->id != id) return;
    // Called from inside a child's handler: hidden now (which ends
    // fdialog_run), removed through the queue.
    wm_window* dec = win->parent && win->parent->handler == decorator_handler ? win->parent : win;
    wm_window_hide(dec);
    wm_regions_recalc(wm);
    wm_window_draw(wm->windows.root_win, wm);
    wm_send_event(win, WM_EVT_CLOSEREQUEST, wm);
}

// Action of the overwrite question. Only action value 0 accepts; other answers leave the file
// dialog open as it was. The path comes from the question's own "filename" data, so a change of
// the name field in the meantime has no effect.
static int overwrite_confirmed(void* user_data, wm_window* q, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d || !q || q->action_value != 0) return 1;
    const char* path = (const char*)wm_window_find_data(q, "filename");
    if (path && path[0]) finish_accept(d, path);
    return 1;
}

// Asks about replacing a file and gives the answer to handler, with the file dialog's window as
// user data. Returns the question's window, or null when it could not be opened.
wm_window* fdialog_confirm_overwrite(fdialog_data* d, const char* path, wm_action_handler handler) {
    window_manager* wm = d->win->wm;
    const char* base = sfs_get_filename_without_dir(path);
    size_t n = strlen(wm_ui_string(148)) + strlen(base ? base : "") + 8;
    char* text = (char*)smem_alloc(n);
    if (!text) return nullptr;
    snprintf(text, n, "!%s?\n%s", wm_ui_string(148), base ? base : "");
    wm_window* dec = dialog_open(nullptr, text, wm_ui_string(3), 0, wm);
    smem_free(text);
    if (!dec || dec->children_count < 1) return nullptr;
    // dialog_open returns the outer window; the question itself, which takes the data and the
    // action, is its first child.
    wm_window* q = dec->children[0];
    wm_window_replace_child(q, "filename", smem_strdup(path));
    wm_window_set_action(q, handler, d->win, wm);
    return q;
}

// Completes the typed name, checks it and then refuses, asks or accepts. A failed check shows a
// message and leaves the dialog open.
static void fdialog_ok(fdialog_data* d) {
    window_manager* wm = d->win->wm;
    const char* typed = text_get_text(d->name_field);
    if (!typed || !typed[0]) {
        fdialog_message(wm_ui_string(146), wm);
        return;
    }
    char* name = fdialog_add_extension(typed, d->mask);
    if (!name) return;
    text_set_text(d->name_field, name);
    char* path = fdialog_join("1:/", d->folder, name);
    smem_free(name);
    if (!path) return;
    // Plain names only; a folder linked into Documents is the user's own
    // and may be loaded from and saved to (the Edit operations, which move
    // and delete, keep to the disk itself).
    if (!fdialog_path_plain(path)) {
        slog_printf("fdialog: %s is not a file name\n", path);
        const char* lang = slocale_get_lang();
        const char* fmt =
            lang && strstr(lang, "ru_") ? "!Недопустимое имя файла:\n%s" : "!Not a file name:\n%s";
        // The text is fetched from the field again, since typed was read before text_set_text
        // changed the field.
        const char* shown = text_get_text(d->name_field);
        if (!shown) shown = "";
        size_t n = strlen(fmt) + strlen(shown) + 1;
        if (char* text = (char*)smem_alloc(n)) {
            snprintf(text, n, fmt, shown);
            fdialog_message(text, wm);
            smem_free(text);
        }
        smem_free(path);
        return;
    }
    // A size of 0 counts as no file: loading is refused with a message, and saving over an empty
    // file goes ahead without a question.
    uint64_t size = sfs_get_file_size(path, nullptr);
    if ((d->flags & FDIALOG_FLAG_LOAD) && size == 0) {
        fdialog_message(wm_ui_string(147), wm);
    } else if (!d->win->action_handler) {
        // Nobody takes the result: the dialog stays.
    } else if ((d->flags & 5) == 4 && size != 0) {
        fdialog_confirm_overwrite(d, path, overwrite_confirmed);
    } else {
        finish_accept(d, path);
    }
    smem_free(path);
}

static void name_to_field(fdialog_data* d, const char* name) {
    text_set_text(d->name_field, name ? name : "");
    wm_window_draw(d->name_field, d->win->wm);
}

// Actions of the widgets ------------------------------------------------------

static int ok_button(void* user_data, wm_window*, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (d) fdialog_ok(d);
    return 0;
}

// Closing goes through the queue, because this runs inside the handler of a button that the
// closing removes.
static int cancel_button(void* user_data, wm_window*, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (d) wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
    return 0;
}

static int up_button(void* user_data, wm_window*, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (d) fdialog_go_up(d);
    return 0;
}

static int top_button(void* user_data, wm_window*, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (d) go_top(d);
    return 0;
}

// The button's action value is the number of the chosen menu line. Everything is redrawn
// afterwards, as the operation may have changed more than this dialog.
static int edit_button(void* user_data, wm_window* b, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    fdialog_operation(d, b->action_value);
    wm_window_draw(wm->windows.root_win, wm);
    return 0;
}

static int wifi_button(void*, wm_window*, window_manager* wm) {
    if (g_wifi_opener) g_wifi_opener(wm);
    return 0;
}

// Adds the missing extension once the name was edited. An empty field stays empty, and the field
// is set and redrawn only when the text really differs.
static int name_changed(void* user_data, wm_window* field, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    const char* t = text_get_text(field);
    if (!t || !t[0]) return 0;
    char* n = fdialog_add_extension(t, d->mask);
    if (n && strcmp(n, t) != 0) {
        text_set_text(field, n);
        wm_window_draw(field, wm);
    }
    smem_free(n);
    return 0;
}

// Builds the Edit menu's lines, one string per line. The buffer is static and refilled on each
// call, so the text holds until the next one. The order of ids fixes the line numbers that the
// menu's actions receive.
static const char* edit_items() {
    static char buf[512];
    static const int ids[7] = {20, 22, 25, 27, 30, 32, 34};
    buf[0] = 0;
    for (int i = 0; i < 7; i++) {
        // The third argument of strncat is the room left without the terminating zero, hence the -
        // 1; a menu that is too long gets cut.
        if (i) strncat(buf, "\n", sizeof(buf) - strlen(buf) - 1);
        strncat(buf, wm_ui_string(ids[i]), sizeof(buf) - strlen(buf) - 1);
    }
    return buf;
}

// Acts on what the file list reports: 7 goes up, 6 closes, and the other codes use the selected
// item. Files go into the name field and the preview; folders are opened by codes 2, 3 and 5.
static int files_action(void* user_data, wm_window* list, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    int code = list_get_action(list);
    if (code == 0) return 0;
    if (code == 7) {
        fdialog_go_up(d);
        return 0;
    }
    if (code == 6) {
        wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
        return 0;
    }
    slist* items = list_get_items(list);
    int sel = items ? items->selected : -1;
    const char* item = items ? slist_get_item(sel, items) : nullptr;
    int folder = item ? slist_get_attr(sel, items) == 1 : 0;
    // A copy is needed, because entering a folder empties the list that item points into.
    char* name = fdialog_item_name(item, folder);
    uint16_t id = d->win->id;
    wm_window* win = d->win;
    switch (code) {
        case 1:
            if (name && !folder) {
                name_to_field(d, name);
                preview_file(d);
            }
            d->list_pos = sel;
            break;
        case 2:
        case 5:
            if (!name) break;
            if (folder) {
                enter_folder(d, sel, name);
            } else {
                // Code 5 takes the selected file's name first, while code 2 accepts what the name
                // field holds at that moment.
                if (code == 5) name_to_field(d, name);
                fdialog_ok(d);
            }
            break;
        case 3:
            if (name && folder) {
                enter_folder(d, sel, name);
            } else {
                if (name) {
                    name_to_field(d, name);
                    preview_file(d);
                }
                d->list_pos = sel;
            }
            break;
        case 4: {
            if (name && !folder) {
                name_to_field(d, name);
                preview_file(d);
            }
            d->list_pos = sel;
            wm_window* p = popup_open(wm_ui_string(18), edit_items(), POPUP_AT_POINTER, POPUP_AT_POINTER,
                                      wm->theme.menu_color, -1, wm);
            // The action is attached only if the dialog's record still has the same id after the
            // popup was opened.
            if (p && win->id == id) wm_window_set_action(p, fdialog_menu_callback, win, wm);
            break;
        }
    }
    // After the switch only the local copy is used: accepting a file runs the caller's action,
    // which may have removed the dialog and its data.
    smem_free(name);
    return 0;
}

static int recent_files_action(void* user_data, wm_window* list, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    int code = list_get_action(list);
    if (code == 6) {
        wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
        return 0;
    }
    slist* items = list_get_items(list);
    int sel = items ? items->selected : -1;
    // The visible list holds bare file names, so the full path is read from d->recent_files at the
    // same index. This works because fill_recent_lists adds the entries in the same order.
    const char* entry = slist_get_item(sel, &d->recent_files);
    if (!entry) return 0;
    // These codes accept the name field as it stands; the field was filled when code 3 selected
    // the entry.
    if (code == 2 || code == 5) {
        fdialog_ok(d);
    } else if (code == 3) {
        // Works on a copy of the entry, opens its folder and looks for the file in the new
        // listing. If the file is no longer there the folder is still shown, and the name field
        // keeps its text.
        char* path = smem_strdup(entry);
        char* folder = sfs_get_filename_path(path);
        set_folder_from_path(d, folder);
        text_set_text(d->path_field, d->folder);
        fdialog_list_dir(d);
        const char* base = sfs_get_filename_without_dir(path);
        slist* files = list_get_items(d->files);
        for (int i = 0; files && base && i < (int)slist_get_count(files); i++) {
            if (slist_get_attr(i, files) != 0) continue;
            // Listing lines end with the size, so the name has to be taken out before it can be
            // compared with the bare file name.
            char* n = fdialog_item_name(slist_get_item(i, files), 0);
            bool same = n && strcmp(n, base) == 0;
            smem_free(n);
            if (!same) continue;
            d->list_pos = i;
            list_select(d->files, i, 1);
            name_to_field(d, base);
            preview_file(d);
            break;
        }
        fdialog_save_last_dir(d);
        draw_dialog(d);
        smem_free(folder);
        smem_free(path);
    }
    return 0;
}

// Opens the chosen folder for codes 2, 3 and 5. The full path comes from d->recent_dirs by index,
// as the visible list shows it shortened.
static int recent_dirs_action(void* user_data, wm_window* list, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d) return 0;
    int code = list_get_action(list);
    if (code == 6) {
        wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
        return 0;
    }
    slist* items = list_get_items(list);
    int sel = items ? items->selected : -1;
    const char* entry = slist_get_item(sel, &d->recent_dirs);
    if (!entry || (code != 2 && code != 3 && code != 5)) return 0;
    char* path = smem_strdup(entry);
    set_folder_from_path(d, path);
    smem_free(path);
    fdialog_show_folder(d);
    return 0;
}

// Modal run and opening -------------------------------------------------------

void fdialog_reset_options(window_manager* wm) {
    if (!wm) return;
    fdialog_globals& g = wm->fdialog;
    g.id = nullptr;
    g.mask = nullptr;
    g.default_name = nullptr;
    g.flags = 0;
    g.preview_label = nullptr;
    g.preview_handler = nullptr;
    g.preview_user_data = nullptr;
    for (int i = 0; i < FDIALOG_EXTRA_BUTTONS; i++) {
        g.button_label[i] = nullptr;
        g.button_handler[i] = nullptr;
        g.button_user_data[i] = nullptr;
    }
}

// The string belongs to the dialog and is freed when it closes, so a caller that needs it longer
// must copy it.
char* fdialog_get_result(wm_window* win) {
    fdialog_data* d = fdialog_of(win);
    return d ? d->result : nullptr;
}

// Copies the result to wm->fdialog.result, where it outlives the dialog. An empty result, or a
// failed copy, leaves the earlier value alone.
int fdialog_result_callback(void*, wm_window* win, window_manager* wm) {
    const char* r = fdialog_get_result(win);
    if (!r || !r[0]) return 1;
    char* copy = smem_strdup(r);
    if (!copy) return 1;
    smem_free(wm->fdialog.result);
    wm->fdialog.result = copy;
    return 1;
}

// The dialog's content size at the current metrics.
static void dialog_size(window_manager* wm, int* w, int* h) {
    *w = wm->metrics.large_dialog_xsize;
    // Four controls' width more for the recent panel, unless the profile turns it off. Here it is
    // added even when there are no recent entries yet.
    if (sprofile_get_int_value("nofrecent", -1, nullptr) == -1) *w += 4 * wm->metrics.control_size;
    *h = 32 * wm->metrics.list_item_ysize + 2 * (wm->metrics.button_ysize + wm->metrics.text_line_ysize);
}

// Opens the dialog without waiting for it. Creating the window already runs build, so the options
// must be in wm->fdialog beforehand; the preview and extra buttons have no parameter here and have
// to be set there by the caller.
wm_window* fdialog_open(const char* name, const char* mask, const char* id, const char* default_name,
                        int32_t flags, window_manager* wm) {
    if (!wm) return nullptr;
    int w, h;
    dialog_size(wm, &w, &h);
    fdialog_globals& g = wm->fdialog;
    g.id = id;
    g.mask = mask;
    g.default_name = default_name;
    g.flags = flags;
    uint32_t dflags = (wm->settings.control_type == 1 || (flags & FDIALOG_FLAG_MAXIMIZED)) ? 0x443 : 0x400;
    wm_window* root = wm->windows.root_win;
    wm_window* dec = wm_decorated_window_new_ext(name ? name : "", w, h, wm->theme.dialog_color, root,
                                                 root ? root->owner : nullptr, fdialog_handler, dflags, wm);
    if (!dec) {
        // Without a window build did not run, so the options are cleared here and do not leak into
        // the next dialog.
        fdialog_reset_options(wm);
        return nullptr;
    }
    wm_window_show(dec);
    wm_window_to_front(dec);
    wm_regions_recalc(wm);
    wm_window_draw(dec, wm);
    return dec;
}

// Runs the dialog in a loop of its own until its frame is hidden or removed. Returns the chosen
// path, or null when it was closed without one. The string stays owned by wm->fdialog and the next
// run frees it.
char* fdialog_run(const char* name, const char* mask, const char* id, const char* default_name, int32_t flags,
                  window_manager* wm) {
    if (!wm) return nullptr;
    fdialog_globals& g = wm->fdialog;
    // A single slot holds the result, so a second run started from within the first is refused.
    if (g.running) return nullptr;
    g.running = 1;
    // Cleared first, so a cancelled dialog returns null and not the path of the run before.
    g.result = (char*)smem_free(g.result);
    wm_window* dec = fdialog_open(name, mask, id, default_name, flags, wm);
    if (!dec || dec->children_count < 1) {
        g.running = 0;
        return nullptr;
    }
    wm_window_set_action(dec->children[0], fdialog_result_callback, nullptr, wm);
    // The id shows whether the record still belongs to this frame; once it is reused for another
    // window the loop must end.
    uint16_t dec_id = dec->id;
    while (dec->id == dec_id && !(dec->flags & WIN_FLAG_REMOVED) && dec->visible) {
        wm_event evt;
        wm_dispatch_next_event(&evt, wm);
        if (wm_loop_step(wm)) break;
    }
    g.running = 0;
    return g.result;
}

// Building --------------------------------------------------------------------

static int text_w(const char* text, wm_window* win) {
    return wm_font_string_xsize(text ? text : "", win->font, win->wm);
}

// A button of the bottom row: x and width given; rows counted from the top
// of the block of rows at the bottom of the dialog.
static wm_window* add_button(wm_window* parent, const char* text, int x, int w, int row, int rows,
                             wm_action_handler action, void* ud) {
    window_manager* wm = parent->wm;
    wm->args.next_button_options |= BUTTON_FLAG_FIT_TEXT;
    wm_window* b = wm_window_new(text, x, 0, w, 1, wm->theme.button_color, parent, button_handler, wm);
    if (!b) return nullptr;
    // Rows are counted up from the bottom edge. With buttons 30 high and a spacing of 4 the step
    // is 34: a single row reaches from 34 to 4 above the edge, and the upper of two rows from 68
    // to 38.
    int step = wm->metrics.button_ysize + wm->metrics.spacing;
    wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, (rows - row) * step);
    wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB,
                              (rows - row - 1) * step + wm->metrics.spacing);
    wm_window_set_action(b, action, ud, wm);
    return b;
}

// Lays the bottom row out for a dialog width: the standard widths in one
// row when they fit, else the compact widths wrapped into as many rows as
// they need, each row filled edge to edge: no button is cut off or pushed
// off the screen at any scale or window size.
static void layout_row(fdialog_data* d, int avail) {
    wm_window* win = d->win;
    window_manager* wm = win->wm;
    int S = wm->metrics.spacing, HS = wm->metrics.half_spacing, B = wm->metrics.button_ysize;
    int nb = d->row_count;
    if (nb <= 0) return;
    // Remembered so that the after-layout event lays the row out again only when the width has
    // changed.
    d->row_width = avail;
    // Inside the main panel the recent panel's default share, 30 percent, and two spacings are not
    // available to the buttons.
    int space = d->row_in_panel ? avail - (int)(avail * 0.3) - 2 * S : avail;
    int w[4 + FDIALOG_EXTRA_BUTTONS], x_of[4 + FDIALOG_EXTRA_BUTTONS],
        row_of[4 + FDIALOG_EXTRA_BUTTONS] = {0};
    int need = S;
    for (int i = 0; i < nb; i++) {
        w[i] = button_xsize(d->row_buttons[i]->name, win->font, 0, wm);
        need += w[i] + HS;
    }
    int rows = 1;
    if (need <= space) {
        for (int i = 0, x = S; i < nb; i++) {
            x_of[i] = x;
            x += w[i] + HS;
        }
    } else {
        int compact[4 + FDIALOG_EXTRA_BUTTONS];
        for (int i = 0; i < nb; i++) compact[i] = button_xsize(d->row_buttons[i]->name, win->font, 1, wm);
        // Rows of at most cap buttons, each as many as fit, at least one;
        // the rows' count.
        auto pack = [&](int cap, bool place) {
            int n_rows = 0;
            for (int first = 0; first < nb; n_rows++) {
                int used = S + compact[first], last = first;
                // Another button joins the row while the cap allows it and its width, the gap and
                // the right margin still fit. The first one is taken even if it is too wide, which
                // guarantees that the loop moves on.
                while (last + 1 < nb && last + 1 - first < cap && used + HS + compact[last + 1] + S <= space)
                    used += HS + compact[++last];
                if (place) {
                    int n = last - first + 1, extra = space - S - used;
                    if (extra < 0) extra = 0;
                    for (int i = first, x = S; i <= last; i++) {
                        // The free width is shared equally and the last button also takes the
                        // remainder: 10 units over 3 buttons add 3, 3 and 4. The row thus ends
                        // exactly at the right margin.
                        w[i] = compact[i] + extra / n + (i == last ? extra % n : 0);
                        x_of[i] = x;
                        row_of[i] = n_rows;
                        x += w[i] + HS;
                    }
                }
                first = last + 1;
            }
            return n_rows;
        };
        // As few rows as the width allows, the buttons shared out evenly.
        rows = pack(nb, false);
        // Rounds the buttons per row up: 5 buttons in 2 rows give (5 + 2 - 1) / 2 = 3, so they
        // split 3 and 2 instead of, say, 4 and 1.
        int cap = (nb + rows - 1) / rows;
        // Wide labels can make the even split need more rows than the fullest packing. The cap is
        // lifted then, as the row count was already fixed.
        if (pack(cap, false) != rows) cap = nb;
        pack(cap, true);
    }
    int step = B + S;
    for (int i = 0; i < nb; i++) {
        wm_window* b = d->row_buttons[i];
        b->x = (int16_t)x_of[i];
        b->xsize = (int16_t)w[i];
        wm_window_set_controllers(b, 1, WCTL_PERCENT, 100, WCTL_SUB, (rows - row_of[i]) * step);
        wm_window_set_controllers(b, 3, WCTL_PERCENT, 100, WCTL_SUB, (rows - row_of[i] - 1) * step + S);
    }
    // The lists end one spacing above the top row. With S 4, B 30 and 2 rows the buttons begin 68
    // above the bottom edge and the lists end at 72.
    int bottom = S + rows * (B + S);
    if (d->files) wm_window_set_controllers(d->files, 3, WCTL_PERCENT, 100, WCTL_SUB, bottom);
    // With the row inside the main panel, the recent panel beside it keeps its full height.
    if (!d->row_in_panel && d->recent_panel)
        wm_window_set_controllers(d->recent_panel, 3, WCTL_PERCENT, 100, WCTL_SUB, bottom);
}

// Fills the visible lists with shortened texts. Each stored entry must give exactly one line in
// the same order, since the actions use the line's index to find the full path.
static void fill_recent_lists(fdialog_data* d) {
    slist* rf = list_get_items(d->recent_files_list);
    slist* rd = list_get_items(d->recent_dirs_list);
    for (int i = 0; rf && i < (int)slist_get_count(&d->recent_files); i++) {
        const char* p = slist_get_item(i, &d->recent_files);
        const char* b = p;
        for (const char* s = p; *s; s++)
            if (*s == '/' || *s == '\\') b = s + 1;
        slist_add_item(b, 0, rf);
    }
    char buf[2048];
    for (int i = 0; rd && i < (int)slist_get_count(&d->recent_dirs); i++) {
        snprintf(buf, sizeof(buf), "%s", slist_get_item(i, &d->recent_dirs));
        size_t n = strlen(buf);
        // "1:/music/drums/" loses its final "/" and then its disk prefix, and shows as
        // "music/drums". The disk itself, "1:/", is already too short for the prefix test by then
        // and shows as "1:".
        if (n && buf[n - 1] == '/') buf[--n] = 0;
        const char* s = buf;
        if (n >= 3 && buf[0] >= '0' && buf[0] <= '9' && buf[1] == ':' && buf[2] == '/') s = buf + 3;
        slist_add_item(s, 1, rd);
    }
}

// Creates the contents from the options in wm->fdialog, both for a new dialog and for
// fdialog_rebuild. All of d is zeroed first, so blocks from an earlier build must have been
// released by then.
static void build(wm_window* win, fdialog_data* d, window_manager* wm) {
    memset(d, 0, sizeof(*d));
    d->win = win;
    slist_init(&d->recent_files);
    slist_init(&d->recent_dirs);
    d->list_pos = -1;
    d->scratch = (char*)smem_alloc(256);
    d->result = (char*)smem_alloc(256);
    if (d->scratch) d->scratch[0] = 0;
    if (d->result) d->result[0] = 0;
    d->show_hidden = sprofile_get_int_value("showhf", -1, nullptr) != -1;
    sfs_refresh_disks();
    fdialog_globals& g = wm->fdialog;
    // An id that is absent or refused leaves the four state file names null: such a dialog works
    // without its own stored folder, recent lists and positions.
    if (g.id && fdialog_id_valid(g.id)) {
        d->id = smem_strdup(g.id);
        d->last_dir_file = fdialog_state_file_name(g.id);
        if (d->last_dir_file) {
            d->recent_dirs_file = fdialog_join(d->last_dir_file, "_recent_dirs", nullptr);
            d->recent_files_file = fdialog_join(d->last_dir_file, "_recent_files", nullptr);
            d->pos_file = fdialog_join(d->last_dir_file, "_dir_pos", nullptr);
        }
    } else if (g.id) {
        slog_printf("fdialog: dialog id \"%s\" refused: no state files\n", g.id);
    }
    d->mask = g.mask && g.mask[0] ? smem_strdup(g.mask) : nullptr;
    d->preview_label = g.preview_label ? smem_strdup(g.preview_label) : nullptr;
    d->preview_handler = g.preview_handler;
    d->preview_request.user_data = g.preview_user_data;
    d->flags = (uint32_t)g.flags;
    d->recent_pending = 0;
    // The selection is repeated at the first draw, when the list has its laid-out size.
    d->select_pending = 1;
    d->preview_on = 0;

    int S = wm->metrics.spacing, HS = wm->metrics.half_spacing, C = wm->metrics.control_size,
        B = wm->metrics.button_ysize, T = wm->metrics.text_line_ysize;
    int W = win->xsize, H = win->ysize;
    wm_color dc = win->color;

    // The preview panel starts with height 0 and stays there until set_preview opens it. The
    // panels below are tied to its lower edge, so a closed preview takes no room.
    wm_window* pv = wm_window_new("fdialog preview", 0, S, 0, 0, dc, win, wm_null_handler, wm);
    d->preview_request.panel = pv;
    if (pv) {
        wm_window_set_controllers(pv, 0, S + C);
        wm_window_set_controllers(pv, 2, WCTL_PERCENT, 100, WCTL_SUB, S);
    }
    wm_window* rz = wm_window_new("fdialog preview resizer", 0, 0, 1, 1, wm->theme.button_color, win,
                                  resizer_handler, wm);
    if (rz) {
        resizer_set_min_size(rz, 0, C);
        resizer_set_flags(rz, resizer_get_flags(rz) | 1);
        wm_window_set_controllers(rz, 0, S);
        wm_window_set_controllers(rz, 1, S);
        wm_window_set_controllers(rz, 2, S + C);
        wm_window_set_controllers(rz, 3, WCTL_WIN, pv, WCTL_Y2, WCTL_SUB, S, WCTL_MAX, S);
        wm_window_set_action(rz, preview_resizer, win, wm);
    }

    wm_window* rp = wm_window_new("fdialog panel: recent", 0, 0, W, H, dc, win, wm_null_handler, wm);
    d->recent_panel = rp;
    if (rp) {
        wm_window_set_controllers(rp, 1, WCTL_WIN, pv, WCTL_Y2);
        wm_window_set_controllers(rp, 3, WCTL_PERCENT, 100);
        wm_window* dv =
            wm_window_new("fdialog div", 0, 0, 0, C, wm->theme.button_color, rp, divider_handler, wm);
        d->divider = dv;
        if (dv) {
            divider_set_flags(dv, divider_get_flags(dv) | DIVIDER_FLAG_XSIZE);
            // Each list keeps a line at least, whatever the panel's height
            // (the button rows take more of it at large scales).
            int L = wm->metrics.list_item_ysize;
            wm_window_set_controllers(dv, 1, WCTL_MAX, T + L, WCTL_FROM_END, WCTL_MIN, C + L);
            wm_window_set_controllers(dv, 2, WCTL_MAX, C);
            wm_window_set_controllers(dv, 3, WCTL_MAX, T + L + C, WCTL_FROM_END, WCTL_MIN, L);
        }
        // The caption keeps inside the panel, however narrow (it fits itself
        // to the room).
        const char* rl = wm_ui_string(145);
        wm_window* rlw =
            wm_window_new(rl, 0, 0, text_w(rl, win) + text_w(" ", win), T, 0, rp, label_handler, wm);
        if (rlw) wm_window_set_controllers(rlw, 2, WCTL_PERCENT, 100);
        wm_window* rf =
            wm_window_new("recent files", 0, 0, 1, 1, wm->theme.list_background, rp, list_handler, wm);
        d->recent_files_list = rf;
        if (rf) {
            list_set_flags(rf, 0x20);
            wm_window_set_controllers(rf, 0, 0);
            wm_window_set_controllers(rf, 1, T);
            wm_window_set_controllers(rf, 2, WCTL_PERCENT, 100);
            wm_window_set_controllers(rf, 3, WCTL_WIN, dv, WCTL_Y1);
            wm_window_set_action(rf, recent_files_action, win, wm);
        }
        wm_window* rd =
            wm_window_new("recent dirs", 0, 0, 1, 1, wm->theme.list_background, rp, list_handler, wm);
        d->recent_dirs_list = rd;
        if (rd) {
            list_set_flags(rd, 0x18);
            wm_window_set_controllers(rd, 0, 0);
            wm_window_set_controllers(rd, 1, WCTL_WIN, dv, WCTL_Y2);
            wm_window_set_controllers(rd, 2, WCTL_PERCENT, 100);
            wm_window_set_controllers(rd, 3, WCTL_PERCENT, 100);
            wm_window_set_action(rd, recent_dirs_action, win, wm);
        }
    }

    wm_window* mp = wm_window_new("fdialog panel: main", 0, 0, 0, 0, dc, win, wm_null_handler, wm);
    d->main_panel = mp;
    if (!mp) return;
    wm_window_set_controllers(mp, 0, WCTL_WIN, rp, WCTL_X2);
    wm_window_set_controllers(mp, 1, WCTL_WIN, pv, WCTL_Y2);
    wm_window_set_controllers(mp, 2, WCTL_PERCENT, 100);
    wm_window_set_controllers(mp, 3, WCTL_PERCENT, 100);

    int up_w = text_w("..", win) + 2 * S;
    if (up_w < C) up_w = C;
    d->up_button = wm_window_new("..", S, 0, up_w, C, wm->theme.button_color, mp, button_handler, wm);
    wm_window_set_action(d->up_button, up_button, win, wm);
    static const char top_text[3] = {0x17, 0x18, 0};
    int top_w = text_w(top_text, win) + 2 * S;
    if (top_w < C) top_w = C;
    d->top_button =
        wm_window_new(top_text, S + up_w + HS, 0, top_w, C, wm->theme.button_color, mp, button_handler, wm);
    wm_window_set_action(d->top_button, top_button, win, wm);

    wm->args.widget_flags |= 2;  // read-only
    d->path_field = wm_window_new("pathn", 0, 0, 1, C, wm->theme.text_background, mp, text_handler, wm);
    // Cleared right after the path field is created, or the name field made later would be
    // read-only too.
    wm->args.widget_flags &= ~2;
    text_set_text_colour(d->path_field, wm->theme.color2);

    int X = S + up_w + HS + top_w + HS;
    int r;
    // When the two buttons take more than half the width, the path field moves to a row of its own
    // below them and gets a caption. r is the height at which the name row starts in either case.
    if (X > W / 2) {
        const char* pl = wm_ui_string(144);
        int lw = text_w(pl, win) + text_w(" ", win);
        wm_window_new(pl, S, C + S, lw, T, 0, mp, label_handler, wm);
        wm_window_set_controllers(d->path_field, 0, S + lw);
        wm_window_set_controllers(d->path_field, 1, C + S);
        wm_window_set_controllers(d->path_field, 2, WCTL_PERCENT, 100, WCTL_SUB, S);
        wm_window_set_controllers(d->path_field, 3, C + S + T);
        r = C + S + T + S;
    } else {
        wm_window_set_controllers(d->path_field, 0, X + S);
        wm_window_set_controllers(d->path_field, 2, WCTL_PERCENT, 100, WCTL_SUB, S);
        r = C + S;
    }

    const char* nl = wm_ui_string(143);
    int nlw = text_w(nl, win) + text_w(" ", win);
    wm_window_new(nl, S, r, nlw, T, 0, mp, label_handler, wm);
    d->name_field = wm_window_new("namen", 0, r, 1, T, wm->theme.text_background, mp, text_handler, wm);
    if (d->name_field) {
        wm_window_set_controllers(d->name_field, 0, S + nlw);
        wm_window_set_controllers(d->name_field, 2, WCTL_PERCENT, 100, WCTL_SUB, S);
        wm_window_set_action(d->name_field, name_changed, win, wm);
    }
    d->files = wm_window_new("files", 0, r + T + S, 10, 10, wm->theme.list_background, mp, list_handler, wm);
    if (d->files) {
        list_set_flags(d->files, 0x20);
        wm_window_set_controllers(d->files, 0, WCTL_PERCENT, 0, WCTL_ADD, S);
        wm_window_set_controllers(d->files, 1, r + T + S);
        wm_window_set_controllers(d->files, 2, WCTL_PERCENT, 100, WCTL_SUB, S);
        wm_window_set_controllers(d->files, 3, WCTL_PERCENT, 100, WCTL_SUB, 2 * S + B);
        wm_window_set_action(d->files, files_action, win, wm);
    }

    // Recent lists (loaded here: the button row depends on them).
    fdialog_recent_load(&d->recent_files, d->recent_files_file);
    fdialog_recent_load(&d->recent_dirs, d->recent_dirs_file);
    // The recent panel appears when either list has an entry and the profile does not turn it off.
    bool recent = (slist_get_count(&d->recent_files) || slist_get_count(&d->recent_dirs)) &&
                  sprofile_get_int_value("nofrecent", -1, nullptr) == -1;

    // The bottom row: the standard widths beside the recent panel when they
    // fit there, else along the whole dialog under both panels. When even
    // the whole width is too narrow, the buttons take their compact widths
    // and wrap into as many rows as they need, each row filled edge to edge:
    // no button is cut off or pushed off the screen at any scale.
    struct row_button {
        const char* label;
        wm_action_handler action;
        void* ud;
        wm_window** slot;
        int w;
    };
    row_button rb[4 + FDIALOG_EXTRA_BUTTONS];
    int nb = 0;
    rb[nb++] = {wm_ui_string(0), ok_button, win, &d->ok_button, 0};
    rb[nb++] = {wm_ui_string(2), cancel_button, win, &d->cancel_button, 0};
    rb[nb++] = {wm_ui_string(18), edit_button, win, &d->edit_button, 0};
    if (d->preview_label) rb[nb++] = {d->preview_label, preview_button, win, &d->preview_button, 0};
    if (g_wifi_opener) rb[nb++] = {"Wi-Fi", wifi_button, win, nullptr, 0};
    for (int i = 0; i < FDIALOG_EXTRA_BUTTONS; i++)
        if (g.button_label[i])
            rb[nb++] = {g.button_label[i], g.button_handler[i], g.button_user_data[i], nullptr, 0};
    int need = S;
    for (int i = 0; i < nb; i++) need += button_xsize(rb[i].label, win->font, 0, wm) + HS;
    // A maximized dialog (or one larger than the desktop) gets the
    // desktop's width once it is shown.
    int avail = W;
    bool maximized = wm->settings.control_type == 1 || (d->flags & FDIALOG_FLAG_MAXIMIZED);
    if (wm->screen.desktop_xsize > 0 && (maximized || avail > wm->screen.desktop_xsize))
        avail = wm->screen.desktop_xsize;
    int beside = recent && rp ? avail - (int)(avail * 0.3) - 2 * S : avail;
    wm_window* row = mp;
    // Too narrow beside the recent panel: the buttons become children of the dialog itself and run
    // below both panels.
    if (need > beside && recent && rp) row = win;
    d->row_in_panel = row != win && recent && rp;
    d->row_count = 0;
    for (int i = 0; i < nb; i++) {
        // Position and width are placeholders until layout_row sets them. Only buttons that were
        // really created enter row_buttons, so the layout meets no null.
        wm_window* b = add_button(row, rb[i].label, 0, 1, 0, 1, rb[i].action, rb[i].ud);
        if (rb[i].slot) *rb[i].slot = b;
        if (b) d->row_buttons[d->row_count++] = b;
    }
    layout_row(d, avail);
    // The row follows the dialog's width (a window resized smaller).
    win->flags |= WIN_FLAG_AFTERLAYOUT_EVT;
    if (d->edit_button) button_set_menu(d->edit_button, edit_items());

    if (rp) {
        if (recent) {
            // The divider's place depends on the final size, which a maximized dialog gets only
            // when shown; first_show sets it then and clears this.
            d->recent_pending = 1;
            if (d->divider) {
                d->divider->y = 0;
                d->divider->xsize = 1;
            }
            wm_window_set_controllers(rp, 0, S);
            wm_window_set_controllers(rp, 2, WCTL_WIN, d->divider, WCTL_X2, WCTL_ADD, S);
            fill_recent_lists(d);
        } else {
            rp->x = 0;
            rp->xsize = 0;
            wm_window_hide(rp);
        }
    }

    wm_regions_recalc(wm);
    // Gives d->folder a value before the stored one is read, so the dialog starts in the top
    // folder when nothing is stored.
    set_folder(d, "");
    fdialog_load_last_dir(d);
    fdialog_list_dir(d);
    if (d->folder) text_set_text(d->path_field, d->folder);
    if (g.default_name) text_set_text(d->name_field, g.default_name);
    // A position known by now is selected. Its file name fills the name field only when the caller
    // gave no default name, which takes precedence; a folder there leaves the field alone.
    if (d->list_pos >= 0) {
        list_select(d->files, d->list_pos, 1);
        slist* items = list_get_items(d->files);
        if (!g.default_name && items && slist_get_item(d->list_pos, items) &&
            slist_get_attr(d->list_pos, items) == 0) {
            char* n = fdialog_item_name(slist_get_item(d->list_pos, items), 0);
            text_set_text(d->name_field, n ? n : "");
            smem_free(n);
        }
    }
    d->positions = shash_new(389);
    fdialog_pos_load_table(d);
    // Restoring the open preview passes store 0: the choice comes from the profile and needs no
    // writing back.
    if (d->preview_label && sprofile_get_int_value("fpreview", 0, nullptr) != 0) set_preview(d, 1, 0, 0);
    fdialog_reset_options(wm);
}

// Places the divider from the profile. The defaults, half the height and 30 percent of the width,
// are kept so that save_and_release can tell whether the divider was moved.
static void first_show(fdialog_data* d, window_manager* wm) {
    int W = d->win->xsize, H = d->win->ysize, C = wm->metrics.control_size;
    d->default_div_y = H / 2;
    d->default_recent_xsize = (int)(W * 0.3);
    // The default is converted to stored units and back like a saved value, so both go through the
    // same rounding.
    int y = wm_zoom_coord(
        sprofile_get_int_value("frecent_y", wm_zoom_coord(d->default_div_y, 1, wm), nullptr), 0, wm);
    int w = wm_zoom_coord(
        sprofile_get_int_value("frecent_xs", wm_zoom_coord(d->default_recent_xsize, 1, wm), nullptr), 0, wm);
    if (d->divider) {
        // Holds saved values inside this dialog: at 1000 x 600 with a control size of 40, a saved
        // place of 700 x 950 becomes y 560 and width 900.
        d->divider->y = (int16_t)(y < H - C ? y : H - C);
        d->divider->xsize = (int16_t)(W * 0.9 < w ? (int)(W * 0.9) : w);
    }
    d->recent_pending = 0;
}

// The dialog's state kept in its files and the profile, and its blocks freed.
static void save_and_release(fdialog_data* d, window_manager* wm) {
    bool saved = false;
    // The divider's place is written only when it differs from the default, so an untouched dialog
    // keeps following the defaults.
    if (d->recent_panel && d->recent_panel->xsize >= 1 && d->divider &&
        (d->divider->y != d->default_div_y || d->divider->xsize != d->default_recent_xsize)) {
        sprofile_set_int_value("frecent_y", wm_zoom_coord(d->divider->y, 1, wm), nullptr);
        sprofile_set_int_value("frecent_xs", wm_zoom_coord(d->divider->xsize, 1, wm), nullptr);
        // Closes the preview without store: its height is recorded and its owner told, but the
        // "fpreview" key stays, so the next dialog opens it again.
        if (d->preview_label) set_preview(d, 0, 0, 0);
        sprofile_save(nullptr);
        saved = true;
    }
    if (!saved && d->preview_label && set_preview(d, 0, 0, 0)) sprofile_save(nullptr);
    fdialog_save_last_dir(d);
    d->folder = (char*)smem_free(d->folder);
    fdialog_pos_save_table(d);
    shash_remove(d->positions);
    d->positions = nullptr;
    d->last_dir_file = (char*)smem_free(d->last_dir_file);
    d->recent_dirs_file = (char*)smem_free(d->recent_dirs_file);
    d->recent_files_file = (char*)smem_free(d->recent_files_file);
    d->pos_file = (char*)smem_free(d->pos_file);
    d->mask = (char*)smem_free(d->mask);
    d->preview_label = (char*)smem_free(d->preview_label);
    d->preview_request.path = (char*)smem_free(d->preview_request.path);
    d->scratch = (char*)smem_free(d->scratch);
    d->result = (char*)smem_free(d->result);
    d->id = (char*)smem_free(d->id);
    slist_deinit(&d->recent_files);
    slist_deinit(&d->recent_dirs);
}

// Counterpart of the creation event: build and the push onto the dialog stack are undone here.
static void before_close(fdialog_data* d, window_manager* wm) {
    save_and_release(d, wm);
    dialog_stack_pop(d->win);
}

static bool inside(wm_window* w, wm_window* ancestor) {
    for (; w; w = w->parent)
        if (w == ancestor) return true;
    return false;
}

// Builds the contents anew at the current metrics while window and data block stay the same. What
// the dialog was opened with and where it stands is copied out, everything is released, and the
// copies go back in through the same options fdialog_open uses. Ignored before the first build has
// made the file list.
void fdialog_rebuild(wm_window* win) {
    fdialog_data* d = fdialog_of(win);
    if (!d || !d->files) return;
    window_manager* wm = win->wm;
    // Where the user is, and what the dialog was opened with (the options
    // are cleared once it is built).
    char* folder = smem_strdup(d->folder ? d->folder : "");
    const char* typed = text_get_text(d->name_field);
    char* name = smem_strdup(typed ? typed : "");
    char* id = d->id ? smem_strdup(d->id) : nullptr;
    char* mask = d->mask ? smem_strdup(d->mask) : nullptr;
    char* preview_label = d->preview_label ? smem_strdup(d->preview_label) : nullptr;
    fdialog_preview_handler preview_handler = d->preview_handler;
    void* preview_user_data = d->preview_request.user_data;
    uint32_t flags = d->flags;
    int32_t pos = d->list_pos;
    char* labels[FDIALOG_EXTRA_BUTTONS] = {};
    wm_action_handler handlers[FDIALOG_EXTRA_BUTTONS] = {};
    void* user_data[FDIALOG_EXTRA_BUTTONS] = {};
    int extra = 0;
    for (int i = 0; i < d->row_count && extra < FDIALOG_EXTRA_BUTTONS; i++) {
        wm_window* b = d->row_buttons[i];
        // What remains are the caller's own buttons. The standard ones are left out because build
        // adds them itself; the Wi-Fi button has no field of its own and is known by its action.
        if (b == d->ok_button || b == d->cancel_button || b == d->edit_button || b == d->preview_button ||
            b->action_handler == wifi_button)
            continue;
        labels[extra] = smem_strdup(b->name ? b->name : "");
        handlers[extra] = b->action_handler;
        user_data[extra++] = b->action_user_data;
    }
    // Asked before the children are removed, since the focus may be on one of them.
    bool had_focus = inside(wm->windows.focus_win, win);

    save_and_release(d, wm);
    while (win->children_count > 0) wm_window_remove(win->children[win->children_count - 1], wm);
    fdialog_globals& g = wm->fdialog;
    g.id = id;
    g.mask = mask;
    // Set even when the field was empty, which keeps build from filling in the name of the
    // selected file.
    g.default_name = name;
    g.flags = (int32_t)flags;
    g.preview_label = preview_label;
    g.preview_handler = preview_handler;
    g.preview_user_data = preview_user_data;
    for (int i = 0; i < extra; i++) {
        g.button_label[i] = labels[i];
        g.button_handler[i] = handlers[i];
        g.button_user_data[i] = user_data[i];
    }
    build(win, d, wm);
    // The frame at the new metrics; the new content follows its size.
    wm_window* dec = win->parent;
    if (dec && dec->handler == decorator_handler) {
        int w, h;
        dialog_size(wm, &w, &h);
        decorator_set_size(win, w, h);
        decorator_center(dec);
    }
    // A dialog with state files comes back to its folder through the file just saved. One without
    // them starts at the top and is taken to the old folder here.
    if (folder && strcmp(folder, d->folder ? d->folder : "") != 0) {
        set_folder(d, folder);
        text_set_text(d->path_field, d->folder);
        fdialog_list_dir(d);
    }
    d->list_pos = pos;
    d->select_pending = 1;
    wm_window_show(win);
    // recent_pending is still set only if showing the window did not already place the divider.
    if (d->recent_pending) first_show(d, wm);
    if (had_focus) wm_set_focus(d->files, wm);
    // The copies can go now that build has finished with the options that pointed to them.
    smem_free(folder);
    smem_free(name);
    smem_free(id);
    smem_free(mask);
    smem_free(preview_label);
    for (char* l : labels) smem_free(l);
}

int fdialog_handler(wm_event* evt, window_manager* wm) {
    wm_window* win = evt->window;
    // Answered before the data is looked at, as this is the question that sets the size of the
    // block.
    if (evt->type == WM_EVT_GETDATASIZE) return (int)sizeof(fdialog_data);
    fdialog_data* d = (fdialog_data*)win->data;
    if (!d) return wm_widget_no_data(win);
    switch (evt->type) {
        case WM_EVT_AFTERCREATE:
            build(win, d, wm);
            dialog_stack_push(win);
            wm_set_focus(d->files, wm);
            return 1;
        case WM_EVT_BEFORESHOW:
            if (d->recent_pending) first_show(d, wm);
            return 1;
        case WM_EVT_AFTERLAYOUT:
            // The width comparison keeps a layout pass that changed nothing from setting the row's
            // controllers again.
            if (win->xsize > 0 && win->xsize != d->row_width) layout_row(d, win->xsize);
            return 1;
        case WM_EVT_DRAW:
            wm_draw_lock(win);
            wm_draw_frect(0, 0, win->xsize, win->ysize, win->color, wm);
            wm_draw_flush(wm);
            wm_draw_unlock(wm);
            if (d->select_pending && d->files) {
                list_select(d->files, d->list_pos, 1);
                d->select_pending = 0;
            }
            return 1;
        case WM_EVT_CLOSEREQUEST: {
            wm_window* dec = win->parent;
            // The frame was noted before the removal, which takes the dialog's data with it; d is
            // not used from here on. The frame follows only when no other child is left in it.
            wm_window_remove(win, wm);
            if (dec && dec->handler == decorator_handler && dec->children_count == 0)
                wm_window_remove(dec, wm);
            wm_regions_recalc(wm);
            wm_window_draw(wm->windows.root_win, wm);
            return 1;
        }
        case WM_EVT_BEFORECLOSE:
            before_close(d, wm);
            return 1;
    }
    // Pointer and touch events that reach the dialog's background count as handled; other types,
    // such as keys, return 0.
    if (evt->type >= WM_EVT_MOUSEBUTTONDOWN && evt->type <= WM_EVT_TOUCHMOVE) return 1;
    return 0;
}
