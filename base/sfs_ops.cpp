// File-system operations by name: remove (also whole folder trees), rename,
// mkdir, file size, copy, and the start-up clean-up of old state files.
#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/sfs_internal.h"
#include "base/slog.h"
#include "base/smem.h"

#define SFS_COPY_BUFFER 65536

// The real path of what removing `path` would take away: the link itself
// when the last component is a symbolic link, else the fully resolved path.
static char* removal_target(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return nullptr;
    if (!S_ISLNK(st.st_mode)) return sfs_realpath(path);
    char* dir = sfs_get_filename_path(path);
    if (!dir) return nullptr;
    const char* base = sfs_get_filename_without_dir(path);
    char* real_dir = sfs_realpath(strchr(path, '/') ? dir : ".");
    smem_free(dir);
    if (!real_dir) return nullptr;
    size_t ld = strlen(real_dir), lb = strlen(base);
    char* r = (char*)smem_alloc(ld + lb + 2);
    if (r) snprintf(r, ld + lb + 2, "%s/%s", strcmp(real_dir, "/") == 0 ? "" : real_dir, base);
    smem_free(real_dir);
    return r;
}

// 1 when removing the target would take away a disk root (or a folder that
// holds one), whatever path spelling reached it.
static int holds_a_root(const char* target) {
    if (strcmp(target, "/") == 0) return 1;
    const char* roots[4] = {sfs_get_docs_dir(), sfs_get_appsupport_dir(), sfs_get_temp_dir(),
                            sfs_get_resources_dir()};
    size_t lt = strlen(target);
    for (const char* root : roots) {
        char* real = sfs_realpath(root);
        if (!real) continue;
        int hit = strcmp(real, target) == 0 || (strncmp(real, target, lt) == 0 && real[lt] == '/');
        smem_free(real);
        if (hit) return 1;
    }
    return 0;
}

static int remove_entry(const char* path, const struct stat*, int, struct FTW* ftw) {
    // The top folder goes last, by the caller, so its result is the answer.
    if (ftw->level > 0) remove(path);
    return 0;
}

int sfs_remove(const char* path) {
    if (!path) return -1;
    size_t len = strlen(path);
    if (len == 0 || strcmp(path, ".") == 0 || strcmp(path, "/") == 0 || strcmp(path, "./") == 0) return -1;
    if ((len == 2 || len == 3) && path[1] == ':') return -1;
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return -1;
    // A link named as "link/" is still the link: every call below would
    // otherwise follow it.
    size_t n = strlen(real);
    while (n > 1 && real[n - 1] == '/') n--;
    if (real[n]) {
        char end = real[n];
        real[n] = 0;
        struct stat st;
        if (lstat(real, &st) != 0 || !S_ISLNK(st.st_mode)) real[n] = end;
    }
    int result = -1;
    char* target = removal_target(real);
    if (!target) {
        // Nothing there (or unreachable): the system's answer.
        result = remove(real);
    } else if (holds_a_root(target)) {
        slog_printf("Refusing to remove %s: it holds an application folder\n", path);
    } else if (remove(real) == 0) {
        result = 0;
    } else {
        struct stat st;
        if (lstat(real, &st) == 0 && S_ISDIR(st.st_mode)) {
            // Depth first, never through symbolic links.
            nftw(real, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
            result = remove(real);
        }
    }
    smem_free(target);
    smem_free(real);
    return result;
}

int sfs_remove_file(const char* path) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return -1;
    int r = remove(real);
    smem_free(real);
    return r;
}

int sfs_rename(const char* from, const char* to) {
    char* a = sfs_make_filename(nullptr, from, SFS_MAKE_REAL);
    char* b = sfs_make_filename(nullptr, to, SFS_MAKE_REAL);
    int r = (a && b) ? rename(a, b) : -1;
    smem_free(a);
    smem_free(b);
    return r;
}

int sfs_mkdir(const char* path, uint32_t mode) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    if (!real) return -1;
    int r = mkdir(real, (mode_t)mode);
    smem_free(real);
    return r;
}

uint64_t sfs_get_file_size(const char* path, int* error) {
    if (error) *error = 0;
    if (!path) {
        if (error) *error = 4;
        return 0;
    }
    if (sfs_tar_parse_path(path, nullptr, nullptr)) {
        sfs_handle f = sfs_open(nullptr, path, "rb");
        if (!f) {
            if (error) *error = 4;
            return 0;
        }
        sfs_seek(f, 0, 2);
        int64_t size = sfs_tell(f);
        sfs_close(f);
        return size > 0 ? (uint64_t)size : 0;
    }
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    struct stat st;
    uint64_t size = 0;
    if (real && stat(real, &st) == 0)
        size = (uint64_t)st.st_size;
    else if (error)
        *error = 4;
    smem_free(real);
    return size;
}

// 1 when both names lead to the same existing file.
static int same_file(const char* a, const char* b) {
    char* ra = sfs_make_filename(nullptr, a, SFS_MAKE_REAL);
    char* rb = sfs_make_filename(nullptr, b, SFS_MAKE_REAL);
    struct stat sa, sb;
    int same = ra && rb && stat(ra, &sa) == 0 && stat(rb, &sb) == 0 && sa.st_dev == sb.st_dev &&
               sa.st_ino == sb.st_ino;
    smem_free(ra);
    smem_free(rb);
    return same;
}

int sfs_copy_file(const char* to, const char* from) {
    if (!to || !from) return -1;
    // Opening the target for writing would empty the source first.
    if (same_file(to, from)) {
        slog_printf("Can't copy %s onto itself\n", from);
        return -1;
    }
    sfs_handle src = sfs_open(nullptr, from, "rb");
    if (!src) return -1;
    // The copy is written beside the target and takes its place when complete.
    sfs_handle dst = sfs_open_for_replace(nullptr, to);
    if (!dst) {
        sfs_close(src);
        return -1;
    }
    void* buf = smem_alloc(SFS_COPY_BUFFER);
    int result = buf ? 0 : -1;
    while (buf) {
        size_t n = sfs_read(buf, 1, SFS_COPY_BUFFER, src);
        if (n == 0) break;
        if (sfs_write(buf, 1, n, dst) != n) {
            result = -1;
            break;
        }
    }
    // A read that stopped on an error, not at the end, is no complete copy.
    if (result == 0 && sfs_stream_error(src)) {
        slog_printf("Read error while copying %s\n", from);
        result = -1;
    }
    smem_free(buf);
    sfs_close(src);
    if (sfs_close_replace(dst, result == 0) != 0) result = -1;
    return result;
}

void sfs_remove_prefixed_files(const char* prefix) {
    if (!prefix || !prefix[0]) return;
    static const char* const engine_prefix = ".kestrel_";
    size_t len = strlen(prefix);
    sfs_find_info* info = (sfs_find_info*)smem_alloc(sizeof(sfs_find_info));
    if (!info) return;
    memset(info, 0, sizeof(*info));
    info->path = "2:/";
    if (sfs_find_first(info)) {
        do {
            if (info->is_folder) continue;
            // The name's first `len` characters (all of it when shorter).
            size_t n = strnlen(info->name, len);
            int hit = (n == len && strncmp(info->name, prefix, len) == 0) ||
                      (n == strlen(engine_prefix) && strncmp(info->name, engine_prefix, n) == 0);
            if (!hit) continue;
            char path[sizeof(info->folder) + sizeof(info->name)];
            snprintf(path, sizeof(path), "%s%s", info->folder, info->name);
            slog_printf("Removing %s\n", path);
            remove(path);
        } while (sfs_find_next(info));
    }
    sfs_find_close(info);
    smem_free(info);
}
