// Virtual disks: where "1:/", "2:/" and "3:/" live on this system, the
// resource folder of the boot program, and the mapping between virtual and
// real paths.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/sfs_internal.h"
#include "base/slog.h"
#include "base/smem.h"

// Keeps one table of resolved folder paths, filled by sfs_ios_init_dirs from environment variables
// with fallbacks and emptied by sfs_ios_deinit_dirs. The getters hand out the table's own strings,
// so a pointer from them dies at the next init or deinit. sfs_make_filename reads the same table
// in both directions, swapping a disk prefix for a folder or a folder for its prefix, so a name
// maps only after init has run. The table has no lock, unlike the name hook, which is atomic. The
// enum values index the table, and the label list in init follows their order.
enum { DIR_DOCS, DIR_APPSUPPORT, DIR_CACHES, DIR_TEMP, DIR_RESOURCES, DIR_COUNT };

// Each ends in "/", or is none when the system gave no usable folder.
static char* g_dirs[DIR_COUNT];
static char g_app_name[256] = "Lumen Weave";

// A null or empty name keeps the current one, so the name joined into the folder paths is never
// empty. Longer names are cut to 255 bytes.
void sfs_set_app_name(const char* name) {
    if (!name || !name[0]) return;
    snprintf(g_app_name, sizeof(g_app_name), "%s", name);
}

// A managed copy of the text with exactly one "/" at its end.
static char* with_slash(const char* path) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') len--;
    // Room for the added slash and the terminator: "/a//" is trimmed to length 2, takes 4 bytes
    // and becomes "/a/".
    char* r = (char*)smem_alloc(len + 2);
    if (!r) return nullptr;
    memcpy(r, path, len);
    // The root already is its own slash; appending another would give "//".
    if (len == 1 && path[0] == '/') {
        r[1] = 0;
        return r;
    }
    r[len] = '/';
    r[len + 1] = 0;
    return r;
}

// Puts a slash between the parts only when the first does not end in one. The two extra bytes are
// that slash and the terminator: "/usr" and "share" need 4 + 5 + 2 = 11.
static char* join(const char* a, const char* b) {
    size_t la = strlen(a), lb = strlen(b);
    char* r = (char*)smem_alloc(la + lb + 2);
    if (!r) return nullptr;
    memcpy(r, a, la);
    size_t p = la;
    if (p == 0 || r[p - 1] != '/') r[p++] = '/';
    memcpy(r + p, b, lb + 1);
    return r;
}

// A variable set to an empty string counts as unset, so callers go on to their fallback. The text
// belongs to the environment and must not be freed.
static const char* env(const char* name) {
    const char* v = getenv(name);
    return (v && v[0]) ? v : nullptr;
}

// An XDG base folder: the variable when it holds an absolute path, else
// $HOME followed by the fallback.
static char* xdg_dir(const char* var, const char* home_fallback) {
    const char* v = env(var);
    if (v && v[0] == '/') return smem_strdup(v);
    const char* home = env("HOME");
    return home ? join(home, home_fallback) : nullptr;
}

// Creates the folder and any missing parents (parents private to the user),
// touching only what is missing; 0 when it exists as a folder afterwards.
static int make_dirs(const char* path, mode_t mode) {
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') len--;
    char* buf = (char*)smem_alloc(len + 1);
    if (!buf) return -1;
    memcpy(buf, path, len);
    buf[len] = 0;
    // Only ENOENT means a parent is missing. Other errors, such as EEXIST for a folder already
    // there, go straight to the check at the end, which alone decides the result.
    if (mkdir(buf, mode) != 0 && errno == ENOENT) {
        char* slash = strrchr(buf, '/');
        // The recursion stops at a name without a slash or directly below the root, since neither
        // has a parent to create.
        if (slash && slash != buf) {
            *slash = 0;
            int parent = make_dirs(buf, 0700);
            *slash = '/';
            if (parent == 0) mkdir(buf, mode);
        }
    }
    struct stat st;
    int r = (stat(buf, &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : -1;
    smem_free(buf);
    return r;
}

// Fixed names are written into the temporary folder, so it must be our own
// private folder and not a link someone else placed there.
static int secure_temp_dir(const char* path) {
    // lstat follows a link named with a trailing '/': look at the name itself.
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/') len--;
    char* name = (char*)smem_alloc(len + 1);
    if (!name) return -1;
    memcpy(name, path, len);
    name[len] = 0;
    struct stat st;
    int r = lstat(name, &st);
    smem_free(name);
    if (r != 0) return -1;
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        slog_printf("Temporary folder %s refused: not a folder\n", path);
        return -1;
    }
    // The owner is checked before the mode is changed, so a folder of another user is refused
    // without being touched.
    if (st.st_uid != geteuid()) {
        slog_printf("Temporary folder %s refused: owned by another user\n", path);
        return -1;
    }
    if ((st.st_mode & 0077) && chmod(path, 0700) != 0) {
        slog_printf("Temporary folder %s refused: can't make it private\n", path);
        return -1;
    }
    return 0;
}

// The running program's folder with its slash kept: "/opt/k/bin/prog" gives "/opt/k/bin/".
static char* exe_dir() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return nullptr;
    buf[n] = 0;
    char* slash = strrchr(buf, '/');
    if (!slash) return nullptr;
    slash[1] = 0;
    return smem_strdup(buf);
}

static int is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the override, then "resources" beside the program, then the shared folder. Only the middle
// one is tested for existence; the other two are returned as they are, so a result does not prove
// that the folder exists.
static char* find_resources() {
    const char* v = env("KESTREL_RESOURCES_DIR");
    if (v) return with_slash(v);
    char* exe = exe_dir();
    char* result = nullptr;
    if (exe) {
        char* beside = join(exe, "resources");
        if (beside && is_dir(beside)) result = with_slash(beside);
        smem_free(beside);
    }
    if (!result) {
#ifdef KESTREL_INSTALL_PREFIX
        char* share = join(KESTREL_INSTALL_PREFIX, "share");
#else
        // Installed as <prefix>/bin/<program>.
        char* share = exe ? join(exe, "../share") : nullptr;
#endif
        char* app = share ? join(share, g_app_name) : nullptr;
        if (app) result = with_slash(app);
        smem_free(app);
        smem_free(share);
    }
    smem_free(exe);
    return result;
}

int sfs_ios_init_dirs() {
    // Frees the strings of an earlier call, and leaves every entry null so that a folder that
    // fails below reads as none.
    sfs_ios_deinit_dirs();
    char* p;

    // Documents.
    if (const char* v = env("KESTREL_DOCS_DIR"))
        p = smem_strdup(v);
    else {
        char* base = xdg_dir("XDG_DATA_HOME", ".local/share");
        char* app = base ? join(base, g_app_name) : nullptr;
        p = app ? join(app, "Documents") : nullptr;
        smem_free(app);
        smem_free(base);
    }
    // The mode is still narrowed by the process umask, and it applies to the last folder only.
    if (p && make_dirs(p, 0777) == 0) g_dirs[DIR_DOCS] = with_slash(p);
    smem_free(p);

    // The application's own configuration folder.
    if (const char* v = env("KESTREL_CONFIG_DIR"))
        p = smem_strdup(v);
    else {
        char* base = xdg_dir("XDG_CONFIG_HOME", ".config");
        p = base ? join(base, g_app_name) : nullptr;
        smem_free(base);
    }
    if (p && make_dirs(p, 0777) == 0) g_dirs[DIR_APPSUPPORT] = with_slash(p);
    smem_free(p);

    // Caches: looked up and shown only; nothing is written there.
    {
        char* base = xdg_dir("XDG_CACHE_HOME", ".cache");
        p = base ? join(base, g_app_name) : nullptr;
        smem_free(base);
        if (p) g_dirs[DIR_CACHES] = with_slash(p);
        smem_free(p);
    }

    // Temporary folder.
    if (const char* v = env("KESTREL_TEMP_DIR"))
        p = smem_strdup(v);
    else if (const char* run = env("XDG_RUNTIME_DIR"); run && run[0] == '/')
        p = join(run, g_app_name);
    else {
        const char* tmp = env("TMPDIR");
        char name[320];
        // The user number keeps users who share one temporary folder apart. The longest result is
        // 255 + 1 + 10 characters, which fits.
        snprintf(name, sizeof(name), "%s-%u", g_app_name, (unsigned)geteuid());
        p = join(tmp ? tmp : "/tmp", name);
    }
    // The folder must be created first, because the ownership check fails on a missing one.
    if (p && make_dirs(p, 0700) == 0 && secure_temp_dir(p) == 0) g_dirs[DIR_TEMP] = with_slash(p);
    smem_free(p);

    g_dirs[DIR_RESOURCES] = find_resources();

    static const char* const labels[DIR_COUNT] = {"Docs", "Appsupport", "Caches", "Temp", "Resources"};
    for (int i = 0; i < DIR_COUNT; i++) printf("%s: %s\n", labels[i], g_dirs[i] ? g_dirs[i] : "(none)");
    fflush(stdout);
    // Success is reported even when folders are missing; callers find out from a null getter.
    return 0;
}

int sfs_ios_deinit_dirs() {
    for (auto& d : g_dirs) {
        smem_free(d);
        d = nullptr;
    }
    return 0;
}

const char* sfs_get_docs_dir() {
    return g_dirs[DIR_DOCS];
}
const char* sfs_get_appsupport_dir() {
    return g_dirs[DIR_APPSUPPORT];
}
const char* sfs_get_caches_dir() {
    return g_dirs[DIR_CACHES];
}
const char* sfs_get_temp_dir() {
    return g_dirs[DIR_TEMP];
}
const char* sfs_get_resources_dir() {
    return g_dirs[DIR_RESOURCES];
}

static const char* const g_disk_names[] = {"/"};
static int g_disk_count;

// Until this runs the count is 0, and sfs_get_disk_name returns null for every index.
void sfs_refresh_disks() {
    g_disk_count = 1;
}
int sfs_get_disk_count() {
    return g_disk_count;
}
const char* sfs_get_disk_name(int index) {
    return (index >= 0 && index < g_disk_count) ? g_disk_names[index] : nullptr;
}

static std::atomic<sfs_name_hook> g_name_hook{nullptr};

// The release store pairs with the acquire load in sfs_make_filename, so a thread that sees the
// hook also sees what was set up before it was installed.
void sfs_set_name_hook(sfs_name_hook hook) {
    g_name_hook.store(hook, std::memory_order_release);
}

// With SFS_MAKE_REAL a virtual name becomes a real path; without it a real path becomes virtual. A
// name that matches nothing is copied unchanged, so the caller frees the result either way.
char* sfs_make_filename(void* context, const char* path, uint32_t flags) {
    if (!path) return nullptr;
    if (flags & SFS_MAKE_REAL) {
        // The hook gets the name as handed in, before any disk prefix is replaced.
        if (sfs_name_hook hook = g_name_hook.load(std::memory_order_acquire)) hook(path);
        // The tests run left to right and stop at the terminator, so names shorter than three
        // characters are not read past their end.
        if (path[0] >= '1' && path[0] <= '9' && path[1] == ':' && path[2] == '/') {
            const char* folder = nullptr;
            switch (path[0]) {
                case '1':
                    folder = g_dirs[DIR_DOCS];
                    break;
                case '2':
                    folder = g_dirs[DIR_APPSUPPORT];
                    break;
                case '3':
                    folder = g_dirs[DIR_TEMP];
                    break;
            }
            if (folder) {
                // The folder ends in "/", so the rest is appended directly: "/d/" and "1:/a.wav"
                // give "/d/a.wav", 3 + 5 + 1 bytes.
                size_t lf = strlen(folder), lr = strlen(path + 3);
                char* r = (char*)smem_alloc(lf + lr + 1);
                if (!r) return nullptr;
                memcpy(r, folder, lf);
                memcpy(r + lf, path + 3, lr + 1);
                return r;
            }
            if (path[0] == '3') {
                // A refused temporary folder: its fixed names must not land
                // in a "3:" folder below the working folder instead.
                slog_printf("No temporary folder: %s not used\n", path);
                return nullptr;
            }
        }
        return smem_strdup(path);
    }
    static const int order[3] = {DIR_DOCS, DIR_APPSUPPORT, DIR_TEMP};
    for (int i = 0; i < 3; i++) {
        const char* folder = g_dirs[order[i]];
        if (!folder) break;
        size_t lf = strlen(folder);
        // The folder's closing slash makes this match whole names only: "/d/" matches "/d/x" but
        // not "/data/x", nor "/d" itself.
        if (strncmp(path, folder, lf) == 0) {
            size_t lr = strlen(path + lf);
            char* r = (char*)smem_alloc(lr + 4);
            if (!r) return nullptr;
            // The position in the order array gives the disk digit, so that array must keep the
            // order of the switch above.
            r[0] = (char)('1' + i);
            r[1] = ':';
            r[2] = '/';
            memcpy(r + 3, path + lf, lr + 1);
            return r;
        }
    }
    return smem_strdup(path);
}

// Keeps the last slash in the result: "a/b.wav" gives "a/". A path without a slash is copied
// whole.
char* sfs_get_filename_path(const char* path) {
    if (!path) return nullptr;
    const char* slash = strrchr(path, '/');
    size_t len = slash ? (size_t)(slash - path) + 1 : strlen(path);
    char* r = (char*)smem_alloc(len + 1);
    if (!r) return nullptr;
    memcpy(r, path, len);
    r[len] = 0;
    return r;
}

// Returns a pointer into the given path, not a new block: it must not be freed and lasts only as
// long as the path. A path ending in a separator gives an empty string.
const char* sfs_get_filename_without_dir(const char* path) {
    if (!path) return nullptr;
    const char* r = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') r = p + 1;
    return r;
}

// The system's result comes from malloc, so it is copied to a managed block and released with
// free. Null when the path does not exist.
char* sfs_realpath(const char* path) {
    if (!path) return nullptr;
    char* real = realpath(path, nullptr);
    if (!real) return nullptr;
    char* r = smem_strdup(real);
    free(real);
    return r;
}
