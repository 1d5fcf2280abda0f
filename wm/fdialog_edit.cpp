// The file dialog's Edit operations: delete, rename, cut, copy, paste,
// create a folder and delete the current folder, each destructive one asked
// first. Every path acted on must lie inside the Documents disk; nothing is
// overwritten without a question and a move never loses its source.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "wm/draw.h"
#include "wm/fdialog_int.h"
#include "wm/theme.h"

// open_input gives its only field this id and name_item finds the field by it, so both must keep
// using the same value.
#define FDIALOG_ITEM_NAME 0x6E616D65  // "name"

// Path checks -----------------------------------------------------------------

static int name_part_ok(const char* p, size_t n) {
    // The part is given by pointer and length because callers point into the middle of a longer
    // path; p[n] may be a "/" rather than the end of the string.
    if (n == 0) return 0;
    if (n == 1 && p[0] == '.') return 0;
    // The length test makes this an exact match, so names such as "..." or "..a" still pass.
    if (n == 2 && p[0] == '.' && p[1] == '.') return 0;
    return 1;
}

// With "/" ruled out first, the whole string is a single part. Null gives 0 here, and an empty
// name gives 0 through the length test in name_part_ok.
int fdialog_name_valid(const char* name) {
    if (!name || strchr(name, '/')) return 0;
    return name_part_ok(name, strlen(name));
}

// Walks the folder one name at a time. "a/b/" passes as "a" and "b", "a/b" fails because no slash
// follows "b", and "a//" fails on its empty second part. The empty string never enters the loop
// and is valid: it is the top folder.
int fdialog_folder_valid(const char* folder) {
    if (!folder) return 0;
    const char* p = folder;
    while (*p) {
        const char* e = strchr(p, '/');
        if (!e) return 0;  // every name ends with "/"
        if (!name_part_ok(p, (size_t)(e - p))) return 0;
        p = e + 1;
    }
    return 1;
}

// "1:/" alone is refused by the path[3] test, since it names the disk and nothing in it. "1:/a/b"
// and "1:/a/" pass, while "1:/a//b" fails on the empty part.
int fdialog_path_plain(const char* path) {
    if (!path || strncmp(path, "1:/", 3) != 0 || !path[3]) return 0;
    // Every name lexically plain (a final "/" is allowed).
    const char* p = path + 3;
    while (*p) {
        const char* e = strchr(p, '/');
        // The last name may have no slash after it, in which case it runs to the end of the string
        // and the loop stops below.
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (!name_part_ok(p, n)) return 0;
        if (!e) break;
        p = e + 1;
    }
    return 1;
}

// Adds a check on disk to the lexical one: the real path loses its last name, and what remains is
// resolved with realpath and compared with the resolved Documents folder. The parent must
// therefore exist, but the item itself need not, which lets callers test a name they are about to
// create.
int fdialog_path_inside(const char* path) {
    if (!fdialog_path_plain(path)) return 0;
    const char* docs = sfs_get_docs_dir();
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!docs || !real) {
        smem_free(real);
        return 0;
    }
    // Final slashes have to go before the last name is cut off. Otherwise "docs/a/" would be cut
    // to "docs/a", and the item itself, possibly a link, would be resolved in place of its parent.
    size_t n = strlen(real);
    while (n > 1 && real[n - 1] == '/') real[--n] = 0;
    char* slash = strrchr(real, '/');
    int inside = 0;
    // A slash at the very start would leave an empty parent string, so such a path stays "not
    // inside".
    if (slash && slash != real) {
        *slash = 0;
        char* parent = realpath(real, nullptr);
        char* root = realpath(docs, nullptr);
        if (parent && root) {
            size_t rl = strlen(root);
            // A matching prefix is not enough: with the root "/x/docs", the parent "/x/docs2"
            // matches all 7 characters but continues with "2", so it is refused. The root "/"
            // already ends in its slash, so for length 1 the next character is not tested.
            inside = strncmp(parent, root, rl) == 0 && (parent[rl] == 0 || parent[rl] == '/' || rl == 1);
        }
        // realpath with a null buffer returns malloc memory, so these two need free(), while the
        // string from sfs_make_filename goes to smem_free.
        free(parent);
        free(root);
    }
    smem_free(real);
    return inside;
}

int fdialog_exists(const char* path) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return 0;
    struct stat st;
    // lstat looks at the link itself; stat would report ENOENT for a dangling link and make its
    // name seem free.
    int r = lstat(real, &st) == 0;
    // A name the system can't look up (too long) is not free either.
    if (!r && errno != ENOENT) r = 1;
    smem_free(real);
    return r;
}

// rename() that never replaces an existing name.
static int rename_noreplace(const char* from, const char* to) {
    char* a = sfs_make_filename(nullptr, from, SFS_MAKE_REAL);
    char* b = sfs_make_filename(nullptr, to, SFS_MAKE_REAL);
    int r = -1;
    if (a && b) {
        // With this flag the kernel tests the target and renames in one step, failing with EEXIST
        // when the name is taken.
        r = renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: check, then rename.
            struct stat st;
            // Sets the same errno that the flag would have given, so callers need not know which
            // way was taken.
            if (lstat(b, &st) == 0)
                errno = EEXIST;
            else
                r = rename(a, b);
        }
    }
    // paste reads errno after this returns to tell EXDEV from other failures, so the frees must
    // not disturb it.
    int e = errno;
    smem_free(a);
    smem_free(b);
    errno = e;
    return r;
}

// Creates an empty file under the name, failing when anything has it.
static int reserve_name(const char* path) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return -1;
    // O_CREAT with O_EXCL tests and creates in one step. The search for a free name in paste is
    // only a first look; this call decides whether the name is really ours.
    int fd = open(real, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    smem_free(real);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

// Removes the placeholder of reserve_name when it is still an empty file.
static void release_name(const char* path) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return;
    struct stat st;
    // Because lstat does not follow links, a link to an empty file is not taken for the
    // placeholder.
    if (lstat(real, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) unlink(real);
    smem_free(real);
}

// Questions -------------------------------------------------------------------

enum { Q_DELETE_FILE = 1, Q_DELETE_FOLDER = 2, Q_DELETE_CURRENT = 3 };

// What a question asks, kept as data beside it (never read back from its
// text, which holds user file names).
struct fdialog_question {
    // One of the Q_ values; delete_confirmed uses it to choose between removing a folder and
    // removing a file.
    uint8_t kind;
    uint8_t stage;  // 0 the first question, 1 the "Are you sure" one
    // The record is allocated longer than its declared size, and the text runs on past this one
    // byte.
    char text[1];   // the first question's text
};

// Opens a question and hangs on its content window all that the handler will need: the path under
// data_name, the record under "fdq", and the file dialog's window as user data. Path and text are
// copied, so callers may free theirs on return. Returns null when no dialog opened.
static wm_window* open_question(fdialog_data* d, const char* text, int kind, int stage,
                                const char* first_text, const char* data_name, const char* path,
                                wm_action_handler handler) {
    window_manager* wm = d->win->wm;
    wm_window* dec = dialog_open(nullptr, text, wm_ui_string(3), 0, wm);
    if (!dec || dec->children_count < 1) return nullptr;
    wm_window* q = dec->children[0];
    wm_window_replace_child(q, data_name, smem_strdup(path));
    size_t tl = strlen(first_text);
    // sizeof already counts one byte of text, so adding tl leaves room for the final zero.
    fdialog_question* info = (fdialog_question*)smem_alloc(sizeof(fdialog_question) + tl);
    // Without the record the question still appears, but the delete handlers find no "fdq" and do
    // nothing.
    if (info) {
        info->kind = (uint8_t)kind;
        info->stage = (uint8_t)stage;
        memcpy(info->text, first_text, tl + 1);
        wm_window_replace_child(q, "fdq", info);
    }
    wm_window_set_action(q, handler, d->win, wm);
    return q;
}

// The second question: "Are you sure ..." above the first one's text.
static void ask_again(fdialog_data* d, fdialog_question* info, const char* data_name, const char* path,
                      wm_action_handler handler) {
    const char* sure = wm_ui_string(37);
    // Drops the leading "!" of the first text, since the joined text starts with its own: "!Q?"
    // becomes "!", the "sure" string, a line break and "Q?".
    const char* rest = info->text[0] ? info->text + 1 : info->text;
    char* text = fdialog_join("!", sure, "\n");
    char* full = text ? fdialog_join(text, rest, nullptr) : nullptr;
    if (full) open_question(d, full, info->kind, 1, info->text, data_name, path, handler);
    smem_free(full);
    smem_free(text);
}

// Handles both questions. An accepted first question (stage 0) opens the second with this same
// handler; an accepted second one (stage 1) deletes. Any action value but 0 leaves the disk alone.
static int delete_confirmed(void* user_data, wm_window* q, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d || !q || q->action_value != 0) return 1;
    const char* path = (const char*)wm_window_find_data(q, "filename");
    fdialog_question* info = (fdialog_question*)wm_window_find_data(q, "fdq");
    if (!path || !path[0] || !info) return 1;
    fdialog_globals& g = wm->fdialog;
    if (!g.delete_confirmed && info->stage == 0) {
        ask_again(d, info, "filename", path, delete_confirmed);
        return 1;
    }
    // The flag belongs to the window manager, not to one dialog: once a second question has been
    // accepted, later deletions through this handler go ahead after the first question alone.
    g.delete_confirmed = 1;
    // The path was checked before the question was asked, but folders and links may have changed
    // while it was open, so it is checked again just before deleting.
    if (!fdialog_path_inside(path)) {
        slog_printf("fdialog: %s is not inside the disk: not deleted\n", path);
        return 1;
    }
    int r;
    if (info->kind == Q_DELETE_FOLDER) {
        slog_printf("Deleting directory: %s\n", path);
        r = sfs_remove(path);
    } else {
        slog_printf("Deleting file: %s\n", path);
        r = sfs_remove_file(path);
    }
    slog_printf("Ret.val = %d\n", r);
    fdialog_list_dir(d);
    return 1;
}

// Follows the same two stages as delete_confirmed but has its own flag, so having confirmed a
// file's deletion does not shorten the questions for the current folder.
static int delete_dir_confirmed(void* user_data, wm_window* q, window_manager* wm) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d || !q || q->action_value != 0) return 1;
    const char* path = (const char*)wm_window_find_data(q, "dirname");
    fdialog_question* info = (fdialog_question*)wm_window_find_data(q, "fdq");
    if (!path || !path[0] || !info) return 1;
    fdialog_globals& g = wm->fdialog;
    if (!g.dir_delete_confirmed && info->stage == 0) {
        ask_again(d, info, "dirname", path, delete_dir_confirmed);
        return 1;
    }
    g.dir_delete_confirmed = 1;
    if (!fdialog_path_inside(path)) {
        slog_printf("fdialog: %s is not inside the disk: not deleted\n", path);
        return 1;
    }
    slog_printf("Deleting directory: %s\n", path);
    int r = sfs_remove(path);
    slog_printf("Ret.val = %d\n", r);
    // After a successful delete the folder on display is gone, so the dialog moves up; after a
    // failure it stays and reads the list again.
    if (r == 0)
        fdialog_go_up(d);
    else
        fdialog_list_dir(d);
    return 1;
}

static dialog_item* name_item(wm_window* q) {
    return dialog_item_find(dialog_get_items(q), FDIALOG_ITEM_NAME);
}

static void clear_item(dialog_item* it) {
    if (!it) return;
    // The field is overwritten with the result of smem_free so that the freed pointer does not
    // stay in an item flagged DIALOG_ITEM_FLAG_FREE_TEXT.
    it->text = (char*)smem_free(it->text);
}

// The data names differ from those in rename_confirmed: here "filename" is the new path and
// "prevname" the full old path, while there "filename" is the old path and "prevname" the bare old
// name.
static int rename_overwrite_confirmed(void* user_data, wm_window* q, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (!d || !q || q->action_value != 0) return 1;
    const char* to = (const char*)wm_window_find_data(q, "filename");
    const char* from = (const char*)wm_window_find_data(q, "prevname");
    if (!to || !from || !fdialog_path_inside(to) || !fdialog_path_inside(from)) return 1;
    // Uses sfs_rename rather than rename_noreplace because the target is known to exist and its
    // replacement was agreed to.
    int r = sfs_rename(from, to);
    if (r != 0) slog_printf("fdialog: rename %s to %s failed\n", from, to);
    fdialog_list_dir(d);
    return 1;
}

static int rename_confirmed(void* user_data, wm_window* q, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    // The field is looked up before the answer is tested so that a cancelled dialog has its text
    // cleared too.
    dialog_item* it = q ? name_item(q) : nullptr;
    if (!d || !q || q->action_value != 0) {
        clear_item(it);
        return 1;
    }
    const char* typed = it ? it->text : nullptr;
    const char* old_name = (const char*)wm_window_find_data(q, "prevname");
    const char* old_path = (const char*)wm_window_find_data(q, "filename");
    if (typed && typed[0] && old_path && (!old_name || strcmp(typed, old_name) != 0)) {
        char* name = fdialog_add_extension(typed, d->mask);
        // The name is checked after the extension is added, as that is the name that reaches the
        // disk. A null path, from a bad name or a failed allocation, ends in the refusal below.
        char* path = name && fdialog_name_valid(name) ? fdialog_join("1:/", d->folder, name) : nullptr;
        if (!path || !fdialog_path_inside(path) || !fdialog_path_inside(old_path)) {
            slog_printf("fdialog: name %s refused\n", typed);
        } else if (fdialog_exists(path)) {
            wm_window* ask = fdialog_confirm_overwrite(d, path, rename_overwrite_confirmed);
            // Adds the source to the overwrite question, which was opened with the target path
            // only; rename_overwrite_confirmed does nothing without it.
            if (ask) wm_window_replace_child(ask, "prevname", smem_strdup(old_path));
        } else {
            if (rename_noreplace(old_path, path) != 0) slog_printf("fdialog: rename %s failed\n", old_path);
            fdialog_list_dir(d);
        }
        smem_free(path);
        smem_free(name);
    }
    clear_item(it);
    return 1;
}

static int mkdir_confirmed(void* user_data, wm_window* q, window_manager*) {
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    dialog_item* it = q ? name_item(q) : nullptr;
    if (d && q && q->action_value == 0 && it && it->text && it->text[0]) {
        // The folder name is used as typed: unlike a file name in rename_confirmed, it gets no
        // extension from the mask.
        char* path = fdialog_name_valid(it->text) ? fdialog_join("1:/", d->folder, it->text) : nullptr;
        if (path && fdialog_path_inside(path)) {
            sfs_mkdir(path, 0777);
            fdialog_list_dir(d);
        } else {
            slog_printf("fdialog: folder name %s refused\n", it->text);
        }
        smem_free(path);
    }
    clear_item(it);
    return 1;
}

// A dialog with one text field "name"; its initial text lives in a data
// child of the dialog, so the field's copy is the only one freed.
static wm_window* open_input(fdialog_data* d, const char* title, const char* initial,
                             wm_action_handler handler) {
    window_manager* wm = d->win->wm;
    dialog_item* items = nullptr;
    dialog_item* it = dialog_item_add(&items);
    if (!it) return nullptr;
    it->type = DIALOG_ITEM_TEXT;
    it->id = FDIALOG_ITEM_NAME;
    it->flags = DIALOG_ITEM_FLAG_FOCUS | DIALOG_ITEM_FLAG_FREE_TEXT;
    it->text = nullptr;
    // The items reach dialog_open through this field of the window manager and not as a parameter,
    // so it must be set before the call.
    wm->args.next_dialog_items = items;
    wm_window* dec = dialog_open(title, nullptr, wm_ui_string(1), 0, wm);
    if (!dec || dec->children_count < 1) {
        smem_free(items);
        return nullptr;
    }
    wm_window* q = dec->children[0];
    dialog_set_flags(q, DIALOG_FLAG_FREE_ITEMS);
    // Takes the item from the open dialog instead of reusing the pointer from the list that was
    // handed over.
    dialog_item* live = name_item(q);
    if (live && initial) {
        smem_free(live->text);
        live->text = smem_strdup(initial);
        // The item's text and the text in its window are set separately: the handlers read the
        // former, the user sees the latter.
        if (live->win) text_set_text(live->win, initial);
    }
    wm_window_set_action(q, handler, d->win, wm);
    return q;
}

// Paste -----------------------------------------------------------------------

// song.wav -> song_.wav; README -> README_.
static char* next_free_name(const char* dest) {
    // Makes just one candidate, which may be taken as well; paste calls again until a name is
    // free. The backward scan stops at "/", so a dot in a folder name is not used: "1:/a.b/README"
    // gives "1:/a.b/README_".
    size_t n = strlen(dest);
    const char* dot = nullptr;
    for (size_t i = n; i > 0; i--) {
        if (dest[i - 1] == '/') break;
        if (dest[i - 1] == '.') {
            dot = dest + i - 1;
            break;
        }
    }
    // One extra byte for the underscore and one for the final zero.
    char* r = (char*)smem_alloc(n + 2);
    if (!r) return nullptr;
    size_t at = dot ? (size_t)(dot - dest) : n;
    memcpy(r, dest, at);
    r[at] = '_';
    // The + 1 carries the final zero along. For "1:/song.wav", n is 11 and at is 7, so this copies
    // the 5 bytes of ".wav" and its zero.
    memcpy(r + at + 1, dest + at, n - at + 1);
    return r;
}

// Finds a free name in the current folder, then moves by rename when it can and copies otherwise.
// Returns 0 on success and leaves the clipboard filled on failure, so the paste can be tried
// again.
static int paste(fdialog_data* d) {
    fdialog_globals& g = d->win->wm->fdialog;
    if (!g.clip_path || !g.clip_name) return -1;
    char* dest = fdialog_join("1:/", d->folder, g.clip_name);
    int guard = 0;
    // Pasting beside the original tries song.wav, song_.wav, song__.wav and so on. After 256 new
    // names the loop gives up, and the test below refuses a name that is still taken.
    while (dest && fdialog_exists(dest) && guard++ < 256) {
        char* n = next_free_name(dest);
        smem_free(dest);
        dest = n;
    }
    int result = -1;
    if (!dest || fdialog_exists(dest) || !fdialog_path_inside(dest) || !fdialog_path_inside(g.clip_path)) {
        slog_printf("fdialog: paste of %s refused\n", g.clip_path);
    } else if (g.clip_cut && rename_noreplace(g.clip_path, dest) == 0) {
        // A cut within one file system ends here: the rename has moved the item and nothing is
        // copied.
        result = 0;
    } else if (g.clip_cut && errno != EXDEV) {
        // EXDEV, meaning the target is on another file system, is the one rename failure that goes
        // on to copy and remove. After any other the source stays where it was.
        slog_printf("fdialog: move of %s failed (%s)\n", g.clip_path, strerror(errno));
    } else if (reserve_name(dest) != 0) {
        slog_printf("fdialog: can't create %s\n", dest);
    } else {
        // The copy is written beside the reserved name and renamed over it
        // when complete; only then does a move remove its source.
        result = sfs_copy_file(dest, g.clip_path);
        if (result != 0) {
            // Without this a failed copy would leave the empty placeholder in the folder.
            release_name(dest);
            slog_printf("fdialog: copy of %s failed\n", g.clip_path);
        } else if (g.clip_cut) {
            sfs_remove_file(g.clip_path);
        }
    }
    smem_free(dest);
    fdialog_list_dir(d);
    // A finished copy empties the clipboard just as a move does, so each cut or copy can be pasted
    // once.
    if (result == 0) {
        g.clip_path = (char*)smem_free(g.clip_path);
        g.clip_name = (char*)smem_free(g.clip_name);
        g.clip_cut = 0;
    }
    return result;
}

// The operation ---------------------------------------------------------------

void fdialog_operation(fdialog_data* d, int number) {
    // The numbers are 0 delete, 1 rename, 2 cut, 3 copy, 4 paste, 5 new folder and 6 delete the
    // current folder. Operations 0 to 3 first work out a target name and its checked path; for 4
    // to 6 both stay null.
    if (!d || number < 0 || number > 6) return;
    window_manager* wm = d->win->wm;
    fdialog_globals& g = wm->fdialog;
    slist* items = list_get_items(d->files);
    int sel = items ? items->selected : -1;
    const char* item = items ? slist_get_item(sel, items) : nullptr;
    bool folder_selected = item && slist_get_attr(sel, items) == 1;
    char* target = nullptr;
    char* path = nullptr;
    // Only delete acts on a folder selected in the list. Rename, cut and copy go by the name field
    // whatever is selected.
    if (number == 0 && folder_selected) {
        if (!item[0]) return;
        target = fdialog_item_name(item, 1);
        if (!target) return;
    } else if (number <= 3) {
        const char* typed = text_get_text(d->name_field);
        if (!typed || !typed[0]) {
            fdialog_message(wm_ui_string(146), wm);
            return;
        }
        target = fdialog_add_extension(typed, d->mask);
        if (!target) return;
        // Shows the completed name in the field, so the user sees exactly which name the operation
        // will use.
        text_set_text(d->name_field, target);
        wm_window_draw(d->name_field, wm);
    }
    if (target) {
        path = fdialog_name_valid(target) ? fdialog_join("1:/", d->folder, target) : nullptr;
        if (!path || !fdialog_path_inside(path)) {
            slog_printf("fdialog: %s refused: not a name inside the disk\n", target);
            smem_free(path);
            smem_free(target);
            return;
        }
    }
    switch (number) {
        case 0: {
            const char* what = wm_ui_string(folder_selected ? 33 : 21);
            char* a = fdialog_join("!", what, " ");
            char* text = a ? fdialog_join(a, target, "?") : nullptr;
            if (text)
                open_question(d, text, folder_selected ? Q_DELETE_FOLDER : Q_DELETE_FILE, 0, text, "filename",
                              path, delete_confirmed);
            smem_free(text);
            smem_free(a);
            break;
        }
        case 1: {
            wm_window* q = open_input(d, wm_ui_string(23), target, rename_confirmed);
            if (q) {
                // A data child is attached after the dialog is open; rename_confirmed needs both,
                // the path as its source and the name to notice an unchanged entry.
                wm_window_replace_child(q, "filename", smem_strdup(path));
                wm_window_replace_child(q, "prevname", smem_strdup(target));
            }
            break;
        }
        case 2:
        case 3: {
            char* p = smem_strdup(path);
            char* n = smem_strdup(target);
            // Both copies must exist before the old clipboard is freed, so a failed allocation
            // keeps the earlier path and name together. Cut changes nothing on disk until the
            // paste.
            if (p && n) {
                smem_free(g.clip_path);
                smem_free(g.clip_name);
                g.clip_path = p;
                g.clip_name = n;
                g.clip_cut = number == 2;
            } else {
                smem_free(p);
                smem_free(n);
            }
            break;
        }
        case 4:
            paste(d);
            break;
        case 5:
            open_input(d, wm_ui_string(32), nullptr, mkdir_confirmed);
            break;
        case 6: {
            const char* f = d->folder;
            size_t n = f ? strlen(f) : 0;
            // An empty folder string is the top of the disk, which is never offered for deletion.
            if (n == 0) break;
            // The folder ends in "/", so n bytes hold it without that slash plus a final zero. For
            // "a/b/", n is 4, fp becomes "a/b", the question shows "b" and the path to delete is
            // "1:/a/b".
            char* fp = (char*)smem_alloc(n);
            if (!fp) break;
            memcpy(fp, f, n - 1);
            fp[n - 1] = 0;
            const char* last = strrchr(fp, '/');
            last = last ? last + 1 : fp;
            char* a = fdialog_join("!", wm_ui_string(35), " (");
            char* b = a ? fdialog_join(a, last, ") ") : nullptr;
            char* text = b ? fdialog_join(b, wm_ui_string(36), "?") : nullptr;
            char* dir = fdialog_join("1:/", fp, nullptr);
            if (text && dir)
                open_question(d, text, Q_DELETE_CURRENT, 0, text, "dirname", dir, delete_dir_confirmed);
            smem_free(dir);
            smem_free(text);
            smem_free(b);
            smem_free(a);
            smem_free(fp);
            break;
        }
    }
    if (d->scratch) d->scratch[0] = 0;
    smem_free(path);
    smem_free(target);
}

int fdialog_menu_callback(void* user_data, wm_window* popup, window_manager* wm) {
    // The popup's action value is passed on as the operation number; fdialog_operation ignores
    // values outside 0 to 6, such as a negative one.
    fdialog_data* d = fdialog_of((wm_window*)user_data);
    if (d && popup) {
        fdialog_operation(d, popup->action_value);
        wm_window_draw(wm->windows.root_win, wm);
    }
    return 1;
}
