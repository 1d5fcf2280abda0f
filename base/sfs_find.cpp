// Folder listing with an extension mask: every folder entry ("." and ".."
// included) and the files whose extension passes the mask, in the order the
// system lists them.
#include <cstring>
#include <sys/stat.h>

#include "base/sfs.h"
#include "base/smem.h"

int sfs_check_mask(const char* name, const char* mask) {
    if (!mask) return 1;
    if (!name || !name[0]) return 0;
    int name_len = (int)strlen(name);
    int alt_end = (int)strlen(mask);  // one past the current alternative
    // Alternatives from the last to the first, each compared with the name
    // from its end; reaching the name's last '.' after a match passes.
    for (;;) {
        int alt_start = alt_end;
        while (alt_start > 0 && mask[alt_start - 1] != '/') alt_start--;
        int ni = name_len - 1;
        int mi = alt_end - 1;
        int matched = 0;
        for (;;) {
            char c = name[ni];
            if (c == '.' && matched) return 1;
            if (mi < alt_start) break;
            if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
            if (c != mask[mi]) break;
            matched++;
            mi--;
            ni--;
            if (ni < 0) return 0;
        }
        if (alt_start == 0) return 0;
        alt_end = alt_start - 1;
    }
}

static int is_folder_path(const char* path) {
    DIR* d = opendir(path);
    if (!d) return 0;
    closedir(d);
    return 1;
}

// Reads entries until one is acceptable; 1 with it in the record, 0 at the end.
static int next_entry(sfs_find_info* info) {
    if (!info->dir) return 0;
    char full[sizeof(info->folder) + sizeof(info->name)];
    for (;;) {
        info->entry = readdir(info->dir);
        if (!info->entry) return 0;
        const char* name = info->entry->d_name;
        snprintf(info->name, sizeof(info->name), "%s", name);
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            info->is_folder = 1;
            return 1;
        }
        snprintf(full, sizeof(full), "%s%s", info->folder, name);
        info->is_folder = (uint32_t)is_folder_path(full);
        if (info->is_folder) return 1;
        if (!sfs_check_mask(name, info->mask)) continue;
        if (info->flags & SFS_FIND_SIZE) {
            info->size = 0;  // a dangling link has none
            struct stat st;
            if (stat(full, &st) == 0) info->size = (uint64_t)st.st_size;
        }
        return 1;
    }
}

int sfs_find_first(sfs_find_info* info) {
    if (!info) return 0;
    char* real = sfs_make_filename(nullptr, info->path, SFS_MAKE_REAL);
    if (!real) return 0;
    info->path = real;
    info->path_owned = 1;
    const char* folder = real[0] ? real : "./";
    // A folder path that does not fit is refused, never listed cut short.
    if (strlen(folder) >= sizeof(info->folder)) return 0;
    snprintf(info->folder, sizeof(info->folder), "%s", folder);
    info->dir = opendir(info->folder);
    if (!info->dir) return 0;
    return next_entry(info);
}

int sfs_find_next(sfs_find_info* info) {
    if (!info) return 0;
    return next_entry(info);
}

void sfs_find_close(sfs_find_info* info) {
    if (!info) return;
    if (info->dir) closedir(info->dir);
    info->dir = nullptr;
    info->entry = nullptr;
    if (info->path_owned) {
        smem_free((void*)info->path);
        info->path = nullptr;
        info->path_owned = 0;
    }
}
