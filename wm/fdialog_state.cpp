// The file dialog's state files, per dialog id in the "2:/" folder: the last
// folder with its list position, the recent files, the recent folders and
// the list position of every folder visited. Every file is written beside
// its old copy and renamed over it, so a crash never leaves half a file.
#include <cstdio>
#include <cstring>

#include "base/sfs.h"
#include "base/shash.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "wm/fdialog_int.h"

// Carries a dialog's last folder, list positions and recent lists over to later runs, between the
// fdialog_data fields and small files. A checked id becomes a real path; the loads and saves work
// on the paths held in the dialog and skip a missing one. Folder positions go through a hash
// table: storing and restoring touch memory alone, so the table must be loaded before the first
// restore and saved after the last store. An entry's type field holds its time of use, and 0 there
// keeps it out of the next save.
void fdialog_state_deinit(window_manager* wm) {
    if (!wm) return;
    fdialog_globals& g = wm->fdialog;
    g.result = (char*)smem_free(g.result);
    g.clip_path = (char*)smem_free(g.clip_path);
    g.clip_name = (char*)smem_free(g.clip_name);
    g.clip_cut = 0;
    g.running = 0;
}

// An id becomes part of a file name: letters, digits, '.', '_' and '-'
// only, at most 64 bytes, and never "." or "..".
int fdialog_id_valid(const char* id) {
    if (!id || !id[0]) return 0;
    size_t n = strlen(id);
    // The two dot names consist of allowed characters, so the loop below would pass them; they
    // need their own test. The length counts bytes: 64 passes, 65 fails.
    if (n > 64 || strcmp(id, ".") == 0 || strcmp(id, "..") == 0) return 0;
    for (const char* p = id; *p; p++) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return 0;
    }
    return 1;
}

// The caller frees the result with smem_free(). Null means a refused id, no support folder or a
// failed allocation.
char* fdialog_state_file_name(const char* id) {
    if (!fdialog_id_valid(id)) return nullptr;
    const char* dir = sfs_get_appsupport_dir();
    if (!dir) return nullptr;
    char* virt = fdialog_join("2:/", id, nullptr);
    char* real = virt ? sfs_make_filename(nullptr, virt, SFS_MAKE_REAL) : nullptr;
    smem_free(virt);
    return real;
}

// Recent lists ----------------------------------------------------------------

void fdialog_recent_load(slist* list, const char* file) {
    if (!list) return;
    slist_reset(list);
    if (!file) return;
    // A failed load may leave some items behind, so the list is emptied again.
    if (slist_load(file, list) != 0) slist_reset(list);
}

// Keeps the newest item at index 0. An item already present is moved, not doubled, and the list
// does not grow, so that path needs no trimming. Without a file the change stays in memory.
int fdialog_recent_add(slist* list, const char* file, const char* item, int max) {
    if (!list || !item) return -1;
    int n = (int)slist_get_count(list);
    for (int i = 0; i < n; i++) {
        const char* s = slist_get_item(i, list);
        if (s && strcmp(s, item) == 0) {
            slist_move_item(i, 0, list);
            return file ? slist_save(file, list) : 0;
        }
    }
    slist_add_item(item, 0, list);
    slist_move_item((int)slist_get_count(list) - 1, 0, list);
    // Trimming from the tail drops the oldest: with max 32, a 33rd item pushes out index 32. The
    // second test ends the loop when max is negative.
    while ((int)slist_get_count(list) > max && slist_get_count(list) > 0)
        slist_delete_item((int)slist_get_count(list) - 1, list);
    if (!file) return 0;
    if (slist_get_count(list) == 0) {
        // An empty list is written as a file without items.
        sfs_handle f = sfs_open_for_replace(nullptr, file);
        if (!f) return -1;
        static const uint8_t head[16] = {'K', 'S', 'T', 'R', 'L', 'I', 'S', 'T', 0, 0, 0, 0, 0, 0, 0, 0};
        int ok = sfs_write(head, 1, 16, f) == 16;
        return sfs_close_replace(f, ok) == 0 && ok ? 0 : -1;
    }
    return slist_save(file, list);
}

void fdialog_recent_update(fdialog_data* d) {
    if (!d->result || !d->result[0]) return;
    char* path = sfs_make_filename(nullptr, d->result, 0);
    if (!path) return;
    char* folder = sfs_get_filename_path(path);
    fdialog_recent_add(&d->recent_files, d->recent_files_file, path,
                       sprofile_get_int_value("frecent_fmax", 32, nullptr));
    // A bare root such as "1:/" is not entered as a recent folder; "1:/a/" is longer than 3 and
    // is.
    bool root = folder && strlen(folder) == 3 && folder[0] >= '0' && folder[0] <= '9' && folder[1] == ':' &&
                folder[2] == '/';
    if (folder && !root)
        fdialog_recent_add(&d->recent_dirs, d->recent_dirs_file, folder,
                           sprofile_get_int_value("frecent_dmax", 32, nullptr));
    smem_free(folder);
    smem_free(path);
}

// Last folder -----------------------------------------------------------------

void fdialog_save_last_dir(fdialog_data* d) {
    if (!d->last_dir_file) return;
    sfs_handle f = sfs_open_for_replace(nullptr, d->last_dir_file);
    if (!f) return;
    const char* folder = d->folder ? d->folder : "";
    int32_t pos = d->list_pos;
    uint8_t p[4] = {(uint8_t)pos, (uint8_t)(pos >> 8), (uint8_t)(pos >> 16), (uint8_t)(pos >> 24)};
    size_t fl = strlen(folder) + 1;
    // The layout the loader expects: one string to skip, then a record of a string, the folder and
    // the position, low byte first (258 is 2, 1, 0, 0). The counts include the terminators, so
    // "1:/" takes 4 bytes and an empty folder still writes its 0.
    int ok = sfs_write("1:/", 1, 4, f) == 4 && sfs_write("1:/", 1, 4, f) == 4 &&
             sfs_write(folder, 1, fl, f) == fl && sfs_write(p, 1, 4, f) == 4;
    sfs_close_replace(f, ok);
}

// Reads up to and including a 0 byte or to the end; keeps the first 4,095
// bytes. Returns 1 when the end of the file was met.
static int read_string(sfs_handle f, char* buf) {
    size_t n = 0;
    for (;;) {
        int c = sfs_getc(f);
        if (c < 0) {
            buf[n] = 0;
            return 1;
        }
        if (c == 0) break;
        // The rest of an overlong string is read but dropped, so the next field still starts in
        // the right place. Index 4095 stays free for the terminator.
        if (n < 4095) buf[n++] = (char)c;
    }
    buf[n] = 0;
    return 0;
}

void fdialog_load_last_dir(fdialog_data* d) {
    if (!d->last_dir_file) return;
    sfs_handle f = sfs_open(nullptr, d->last_dir_file, "rb");
    if (!f) return;
    char* buf = (char*)smem_alloc(4096);
    if (!buf) {
        sfs_close(f);
        return;
    }
    read_string(f, buf);
    for (int i = 0; i < 16; i++) {
        // Meeting the end in a record's first string is the normal way out. With several records
        // the last one wins.
        if (read_string(f, buf)) break;
        read_string(f, buf);
        uint8_t p[4];
        size_t got = sfs_read(p, 1, 4, f);
        // Copied before the old folder is freed, so a failed allocation leaves the previous folder
        // and position together.
        char* folder = smem_strdup(buf);
        if (!folder) break;
        smem_free(d->folder);
        d->folder = folder;
        // A record cut inside its position (never written so) selects nothing.
        d->list_pos = got == 4 ? (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 |
                                           (uint32_t)p[3] << 24)
                               : -1;
    }
    sfs_close(f);
    smem_free(buf);
    if (d->folder && d->folder[0] && !fdialog_folder_valid(d->folder)) {
        slog_printf("fdialog: last folder %s refused\n", d->folder);
        d->folder[0] = 0;
        d->list_pos = -1;
    }
}

// Folder positions ------------------------------------------------------------

static char* pos_key(fdialog_data* d) {
    // Storing and restoring must both build their key here to meet the same entry. The caller
    // frees it.
    char* k = fdialog_join("1:/", d->folder, nullptr);
    if (!k) return nullptr;
    char* v = sfs_make_filename(nullptr, k, 0);
    smem_free(k);
    return v;
}

void fdialog_store_pos(fdialog_data* d) {
    if (!d->positions) return;
    char* key = pos_key(d);
    if (!key) return;
    int created = 0;
    shash_entry* e = shash_lookup(key, -1, 1, 0, 0, &created, d->positions);
    if (e) {
        e->type = (int32_t)(uint32_t)(stime_epoch_seconds() / 60);
        e->value = d->list_pos;
    }
    smem_free(key);
}

void fdialog_restore_pos(fdialog_data* d) {
    // Set first, so that no table, no key and an unknown folder give the same answer.
    d->list_pos = -1;
    if (!d->positions) return;
    char* key = pos_key(d);
    if (!key) return;
    int created = 0;
    shash_entry* e = shash_lookup(key, -1, 0, 0, 0, &created, d->positions);
    if (e) d->list_pos = (int32_t)e->value;
    smem_free(key);
}

static int varint_size(uint32_t v) {
    int n = 1;
    while (v >= 128) {
        v >>= 7;
        n++;
    }
    return n;
}

// A record is a 4-byte time, a varint position, a varint length and the name without its last
// byte, which is put back as '/'. An end between records is normal; one inside a record removes
// the file, while the entries read so far stay in the table.
void fdialog_pos_load_table(fdialog_data* d) {
    if (!d->pos_file || !d->positions) return;
    sfs_handle f = sfs_open(nullptr, d->pos_file, "rb");
    if (!f) return;
    int err = 0;
    char* buf = nullptr;
    for (;;) {
        uint8_t t[4];
        size_t got = sfs_read(t, 1, 4, f);
        if (got == 0) break;
        if (got < 4) {
            err = 1;
            break;
        }
        int cnt = 0;
        uint32_t pos = sfs_read_varint(&cnt, f);
        if (cnt == 0) {
            err = 2;
            break;
        }
        uint32_t n = sfs_read_varint(&cnt, f);
        if (cnt == 0) {
            err = 3;
            break;
        }
        if (n > 0x7FFF) {
            err = 4;
            break;
        }
        char* grown = (char*)smem_resize(buf, n + 2);
        if (!grown) break;
        buf = grown;
        if (sfs_read(buf, 1, n, f) < n) {
            err = 5;
            break;
        }
        buf[n] = '/';
        buf[n + 1] = 0;
        int created = 0;
        shash_entry* e = shash_lookup(buf, -1, 1, 0, 0, &created, d->positions);
        if (e) {
            e->type =
                (int32_t)((uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24);
            e->value = (int32_t)pos;
        }
    }
    int64_t size = sfs_tell(f);
    sfs_close(f);
    smem_free(buf);
    if (err) {
        slog_printf("fdialog_pos_load_table() error %d\n", err);
        sfs_remove_file(d->pos_file);
    }
    int64_t limit = sprofile_get_int_value("fdirpos_lim", 0x20000, nullptr);
    if (size <= limit) return;
    // Cut to half the limit, not just below it, to leave room for growth: 131,072 gives 65,536.
    int64_t target = limit / 2;
    while (size > target) {
        shash_iterator it;
        shash_iterator_init(&it, d->positions);
        shash_entry* oldest = nullptr;
        for (shash_entry* e = shash_iterator_next(&it); e; e = shash_iterator_next(&it))
            if (e->type != 0 && (!oldest || (uint32_t)e->type < (uint32_t)oldest->type)) oldest = e;
        if (!oldest) break;
        // The entry still answers restores in this run, but later passes and the save skip it
        // unless a store dates it again.
        oldest->type = 0;
        size_t kl = oldest->key ? strlen(oldest->key) : 1;
        // The bytes its record takes: key "1:/a/" with position 3 counts 4 + 1 + 1 + 4 = 10.
        size -=
            4 + varint_size((uint32_t)oldest->value) + varint_size((uint32_t)(kl - 1)) + (int64_t)(kl - 1);
        slog_printf(" - %s; %d\n", oldest->key ? oldest->key : "", (int)size);
    }
}

void fdialog_pos_save_table(fdialog_data* d) {
    if (!d->pos_file || !d->positions) return;
    sfs_handle f = sfs_open_for_replace(nullptr, d->pos_file);
    if (!f) return;
    int err = 0;
    shash_iterator it;
    shash_iterator_init(&it, d->positions);
    for (shash_entry* e = shash_iterator_next(&it); e && !err; e = shash_iterator_next(&it)) {
        if (!e->key || e->type == 0 || e->value < 1) continue;
        size_t kl = strlen(e->key);
        if (kl >= 0x7FFF) {
            err = 1;
            break;
        }
        uint32_t t = (uint32_t)e->type;
        uint8_t tb[4] = {(uint8_t)t, (uint8_t)(t >> 8), (uint8_t)(t >> 16), (uint8_t)(t >> 24)};
        if (sfs_write(tb, 1, 4, f) != 4)
            err = 2;
        else if (sfs_write_varint((uint32_t)e->value, f) <= 0)
            err = 3;
        else if (sfs_write_varint((uint32_t)(kl - 1), f) <= 0)
            err = 4;
        else if (sfs_write(e->key, 1, kl - 1, f) != kl - 1)
            err = 5;
    }
    // The old file goes too, so the next load finds no positions at all.
    if (err) {
        sfs_close_replace(f, 0);
        slog_printf("fdialog_pos_save_table() error %d\n", err);
        sfs_remove_file(d->pos_file);
        return;
    }
    sfs_close_replace(f, 1);
}
