// System services on Linux. Files handed out land under new names and never
// replace anything; links leave the process only as http, https or mailto
// URLs, posted to the UI thread, which starts their handler without a shell.
#include "platform/services.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/formats/detect.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "platform/clipboard.h"
#include "platform/window.h"

// Fills the table of platform hooks that services_install registers: copy, paste, links, mail,
// gallery and export. Copy and paste share g_clip: when it is set they go through the X11
// clipboard, otherwise through files under "3:/", one for each kind of content. Gallery and export
// both look up a user folder and pass it to services_copy_unique, which picks a free name there.
// Links and mail meet in post_url, which gives a heap copy of the URL to the UI thread. The
// clipboard is opened before the hooks are registered and closed after they are withdrawn.
static const char k_paste_file[] = "3:/temp-pasteboard";

int services_url_allowed(const char* url) {
    if (!url) return 0;
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0 ||
           strncasecmp(url, "mailto:", 7) == 0;
}

// ---- the clipboard ----

// The window system's clipboard, or none (then a private one).
static const clipboard_ops* g_clip_ops;
// Set and cleared together with g_clip_ops, so a non-null g_clip means the ops can be called; the
// code below tests g_clip alone.
static clip_backend* g_clip;
static std::atomic<int> g_private_said;

// Paste kinds: 1 image, 2 audio, 3 video, 4 movie, 5 audio-visual content,
// anything else text.
static int paste_kind(int type) {
    // Type 4 stays 4, while 0, 9 or -1 become 0, the text kind.
    return type >= 1 && type <= 5 ? type : 0;
}

// The kind a copied file goes under: its format's media kind, else text.
static int copy_kind(sfs_file_format fmt) {
    // Uses the same 0 to 5 range as paste_kind, so an image copied privately lands in
    // "3:/pasteboard-1", which is where a paste of type 1 looks.
    int kind = sfs_get_format_kind(fmt);
    return kind >= 1 && kind <= 5 ? kind : 0;
}

// Types other programs know a format by, besides the one it names itself.
static const struct {
    sfs_file_format fmt;
    // At most two extra names; an unused slot is null and is skipped by clip_types.
    const char* types[2];
} k_more_types[] = {
    {SFS_FILE_FMT_WAVE, {"audio/x-wav", "audio/wav"}},
    {SFS_FILE_FMT_AIFF, {"audio/aiff", nullptr}},
    {SFS_FILE_FMT_AVI, {"video/x-msvideo", nullptr}},
};

// The order matters twice: services_clip_pick prefers earlier entries, and clip_types offers just
// the first two for text. The closing null ends the search in services_clip_pick.
static const char* const k_text_types[] = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", nullptr};

// The clipboard's type names for a file's contents by its detected format;
// their count (at most max).
static int clip_types(const char* path, const char** types, int max) {
    sfs_file_format fmt = sfs_get_file_format(path, 0);
    int n = 0;
    if (copy_kind(fmt) == 0) {
        // Offered as UTF-8 whatever it holds, like any other text.
        for (int i = 0; i < 2 && n < max; i++) types[n++] = k_text_types[i];
        return n;
    }
    // Extra names go in before the format's own one. A WAVE file gets "audio/x-wav", "audio/wav"
    // and then the name from sfs_get_mime_type, three in all.
    for (auto& m : k_more_types)
        if (m.fmt == fmt)
            for (const char* t : m.types)
                if (t && n < max) types[n++] = t;
    if (n < max) types[n++] = sfs_get_mime_type(fmt);
    return n;
}

// What a paste of each kind takes, best first; after these any offered type
// under the kind's prefixes, in the owner's order.
static const char* const k_image_types[] = {"image/png", "image/jpeg", "image/gif", "image/bmp", nullptr};
static const char* const k_audio_types[] = {"audio/x-wav",  "audio/wav", "audio/vnd.wave", "audio/flac",
                                            "audio/x-flac", "audio/ogg", "audio/mpeg",     "audio/aiff",
                                            "audio/x-aiff", nullptr};
static const char* const k_video_types[] = {
    "video/mp4",        "video/x-msvideo", "video/avi",  "video/quicktime",
    "video/x-matroska", "video/webm",      "video/mpeg", nullptr};

// Returns an index into offered, or -1 if nothing fits. The order of the wanted list beats the
// owner's order: for type 1 and offered {"image/bmp", "image/png"} the result is 1.
int services_clip_pick(int type, const char* const* offered, int count) {
    // The second slot is filled only for type 5; a null there ends the loop after one round. Text
    // has no prefix, so an offer of "text/html" alone gives -1.
    const char* const* best[2] = {k_text_types, nullptr};
    const char* prefix[2] = {nullptr, nullptr};
    switch (paste_kind(type)) {
        case 1:
            best[0] = k_image_types, prefix[0] = "image/";
            break;
        case 2:
            best[0] = k_audio_types, prefix[0] = "audio/";
            break;
        case 3:
        case 4:
            best[0] = k_video_types, prefix[0] = "video/";
            break;
        // Both video passes, exact names and prefix, finish before audio is tried: {"audio/ogg",
        // "video/x-other"} gives 1.
        case 5:  // audio-visual content: video, else sound
            best[0] = k_video_types, prefix[0] = "video/";
            best[1] = k_audio_types, prefix[1] = "audio/";
            break;
    }
    for (int k = 0; k < 2 && best[k]; k++) {
        for (const char* const* want = best[k]; *want; want++)
            for (int i = 0; i < count; i++)
                if (offered[i] && strcasecmp(offered[i], *want) == 0) return i;
        // Reached only when no listed name matched, so "image/webp" is taken if nothing from
        // k_image_types is on offer.
        for (int i = 0; prefix[k] && i < count; i++)
            if (offered[i] && strncasecmp(offered[i], prefix[k], strlen(prefix[k])) == 0) return i;
    }
    return -1;
}

// Adapts services_clip_pick to the callback that fetch takes; ctx points at the kind held in
// ios_kestrel_paste. Mapping that kind through paste_kind again changes nothing, as 0 to 5 map to
// themselves.
static int pick_for(void* ctx, const char* const* offered, int count) {
    return services_clip_pick(*(int*)ctx, offered, count);
}

// Both globals stay null unless the open succeeds, which selects the private clipboard.
static void clip_open() {
    g_clip_ops = nullptr;
    g_clip = nullptr;
    if (!services_window_is_x11()) return;
    const clipboard_ops* ops = clipboard_x11();
    if (!ops || !(g_clip = ops->open())) return;
    g_clip_ops = ops;
}

static void clip_close() {
    if (g_clip) g_clip_ops->close(g_clip);
    g_clip_ops = nullptr;
    g_clip = nullptr;
}

// Without the window system's clipboard: "3:/pasteboard-N" keeps the last
// copied file of kind N (0 text), said once in the log.
static void private_name(char* out, size_t size, int kind) {
    // The atomic exchange returns 0 to just one caller, so the message appears once even if two
    // threads get here together.
    if (!g_private_said.exchange(1))
        slog_printf("Clipboard: no X11 display: copies and pastes stay inside this application (3:/)\n");
    snprintf(out, size, "3:/pasteboard-%d", kind);
}

// The whole file in a malloc'ed block (the clipboard keeps it).
static void* read_whole(const char* path, size_t* size) {
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return nullptr;
    sfs_seek(f, 0, SEEK_END);
    int64_t len = sfs_tell(f);
    sfs_rewind(f);
    // The extra byte keeps the request above zero: malloc(0) may return null, which would make an
    // empty file look like a failed read.
    void* data = len >= 0 ? malloc((size_t)len + 1) : nullptr;
    if (data) {
        *size = sfs_read(data, 1, (size_t)len, f);
        // A short read counts as failure, so a partly read file is never offered.
        if (*size != (size_t)len) {
            free(data);
            data = nullptr;
        }
    }
    sfs_close(f);
    return data;
}

int ios_kestrel_copy(void*, const char* path) {
    if (!path) return -1;
    if (!g_clip) {
        char name[64];
        private_name(name, sizeof(name), copy_kind(sfs_get_file_format(path, 0)));
        if (sfs_copy_file(name, path) != 0) {
            slog_printf("ios_kestrel_copy: Can't open file\n");
            return -1;
        }
        return 0;
    }
    // Four slots are enough: clip_types adds at most two extra names and the format's own.
    const char* types[4];
    int count = clip_types(path, types, 4);
    size_t size = 0;
    void* data = read_whole(path, &size);
    if (!data) {
        slog_printf("ios_kestrel_copy: Can't open file\n");
        return -1;
    }
    if (g_clip_ops->offer(g_clip, types, count, data, size) != 0) {
        slog_printf("ios_kestrel_copy: Can't take the clipboard\n");
        return -1;
    }
    return 0;
}

// sfs_make_filename's string is released with smem_free, but paste results are malloc'ed, so the
// path is duplicated to keep the two allocators apart.
static char* real_paste_path() {
    char* real = sfs_make_filename(nullptr, k_paste_file, SFS_MAKE_REAL);
    char* r = real ? strdup(real) : nullptr;
    smem_free(real);
    return r;
}

// Writes the pasted bytes to "temp-pasteboard" in the temporary folder; its
// real path (malloc'ed) or null.
static char* paste_to_file(const void* data, size_t size) {
    // The same file name serves every paste, so a new paste overwrites the contents behind a path
    // returned earlier.
    sfs_handle f = sfs_open(nullptr, k_paste_file, "wb");
    if (!f) {
        slog_printf("ios_kestrel_paste: Can't open file for writing\n");
        return nullptr;
    }
    size_t n = size ? sfs_write(data, 1, size, f) : 0;
    sfs_close(f);
    if (n != size) {
        slog_printf("ios_kestrel_paste: Can't write the pasted data\n");
        return nullptr;
    }
    return real_paste_path();
}

// Returns a malloc'ed path to a file with the pasted contents, or null when there is nothing to
// paste or a step fails.
char* ios_kestrel_paste(void*, int type) {
    int kind = paste_kind(type);
    if (!g_clip) {
        char name[64];
        private_name(name, sizeof(name), kind);
        int err = 0;
        // The size itself is unused; the call only shows, through err, whether anything of this
        // kind was copied before.
        sfs_get_file_size(name, &err);
        if (err) {
            slog_printf("ios_kestrel_paste: Nothing to paste\n");
            return nullptr;
        }
        if (sfs_copy_file(k_paste_file, name) != 0) {
            slog_printf("ios_kestrel_paste: Can't open file for writing\n");
            return nullptr;
        }
        return real_paste_path();
    }
    void* data = nullptr;
    size_t size = 0;
    // A negative result is a failed transfer, a positive one or zero bytes means nothing to paste,
    // and 0 with bytes goes to paste_to_file.
    int got = g_clip_ops->fetch(g_clip, pick_for, &kind, &data, &size);
    char* r = nullptr;
    if (got < 0)
        slog_printf("ios_kestrel_paste: no data from the clipboard's owner\n");
    else if (got > 0 || size == 0)
        slog_printf("ios_kestrel_paste: Nothing to paste\n");
    else
        r = paste_to_file(data, size);
    free(data);
    return r;
}

// Owns arg, the copy made by post_url, and frees it once the URL has been handled.
static void open_url_on_ui(void* arg) {
    services_open_url_now((const char*)arg);
    free(arg);
}

// The copy lets the URL outlive the caller's string: ios_send_mail frees its own right after this
// returns. If posting succeeds, open_url_on_ui frees the copy; if it fails, it is freed here.
static void post_url(const char* url) {
    char* copy = strdup(url);
    if (!copy) return;
    if (ui_post(open_url_on_ui, copy) != 0) {
        slog_printf("ios_open_url(): no UI to open %s\n", url);
        free(copy);
    }
}

void ios_open_url(void*, const char* url) {
    if (!services_url_allowed(url)) {
        slog_printf("ios_open_url(): only http, https and mailto links are opened\n");
        return;
    }
    post_url(url);
}

void ios_send_mail(kestrel_engine*, const char* address, const char* subject, const char* body) {
    char* url = kestrel_mailto_url(address, subject, body);
    if (!url) return;
    post_url(url);
    smem_free(url);
}

// Returns a malloc'ed path, or null if HOME is unset or empty. With HOME=/home/u and key
// "DOWNLOAD", the line XDG_DOWNLOAD_DIR="$HOME/Files" gives /home/u/Files. Without a usable line
// the result is the fallback under HOME, whether or not that folder exists.
char* services_xdg_user_dir(const char* key, const char* fallback) {
    const char* home = getenv("HOME");
    if (!home || !home[0]) return nullptr;
    char conf[4096];
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
    if (xdg && xdg[0] == '/')
        snprintf(conf, sizeof(conf), "%s/user-dirs.dirs", xdg);
    else
        snprintf(conf, sizeof(conf), "%s/.config/user-dirs.dirs", home);
    char want[64];
    snprintf(want, sizeof(want), "XDG_%s_DIR=\"", key ? key : "");
    char* result = nullptr;
    if (FILE* f = sfs_sys_fopen(conf, "r")) {
        char line[4096];
        while (!result && fgets(line, sizeof(line), f)) {
            // The match starts at the first column, so lines commented out with "#" are passed
            // over. The first usable line wins.
            if (strncmp(line, want, strlen(want)) != 0) continue;
            char* v = line + strlen(want);
            char* end = strchr(v, '"');
            if (!end) continue;
            *end = 0;
            char path[4096];
            // "$HOME" counts only as a whole word: "$HOMEX/a" is not expanded and, not starting
            // with "/", is skipped like any relative value.
            if (strncmp(v, "$HOME", 5) == 0 && (v[5] == '/' || v[5] == 0))
                snprintf(path, sizeof(path), "%s%s", home, v + 5);
            else if (v[0] == '/')
                snprintf(path, sizeof(path), "%s", v);
            else
                continue;
            // "$HOME/" alone means the feature is off there: use the fallback.
            if (strcmp(path, home) == 0 || (strlen(path) == strlen(home) + 1 && path[strlen(home)] == '/'))
                continue;
            result = strdup(path);
        }
        fclose(f);
    }
    if (!result) {
        char path[4096];
        snprintf(path, sizeof(path), "%s/%s", home, fallback ? fallback : "");
        result = strdup(path);
    }
    return result;
}

// Copies until end of file; 0 on success, -1 on a read or write error. Calls interrupted by a
// signal are repeated.
static int copy_fd(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // write may take less than asked: if 4096 of 65536 bytes go out, the next round continues
        // at offset 4096.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(to, buf + done, (size_t)(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            done += w;
        }
    }
}

// Returns 0 or -1. On success *out receives a malloc'ed path that the caller frees; on failure it
// stays null.
int services_copy_unique(const char* src, const char* folder, char** out) {
    if (out) *out = nullptr;
    if (!src || !folder) return -1;
    // Opened before the folder is made, so an unreadable source leaves no new folder behind.
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    // The result is ignored because the folder usually exists already; if it can't be made, the
    // open below fails. Only the last path level is created.
    mkdir(folder, 0755);
    const char* base = strrchr(src, '/');
    base = base ? base + 1 : src;
    if (!base[0]) base = "file";
    const char* dot = strrchr(base, '.');
    if (dot == base) dot = nullptr;  // ".hidden" has no extension
    // The number goes before the last extension: "a.tar.gz" has a stem of 5 characters, so its
    // second copy is "a.tar (2).gz".
    int stem = dot ? (int)(dot - base) : (int)strlen(base);
    const char* ext = dot ? dot : "";
    char path[4096];
    int fd = -1;
    for (int n = 1; n < 10000 && fd < 0; n++) {
        if (n == 1)
            snprintf(path, sizeof(path), "%s/%s", folder, base);
        else
            snprintf(path, sizeof(path), "%s/%.*s (%d)%s", folder, stem, base, n, ext);
        // Exclusive creation: an existing file (or a link) is never replaced.
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        // Only a taken name is worth another try; a missing folder or denied access would fail the
        // same way for each number.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        close(in);
        return -1;
    }
    int r = copy_fd(in, fd);
    // Some write errors show up only at close, so its result counts as part of the copy.
    if (close(fd) != 0) r = -1;
    close(in);
    if (r != 0) {
        // Removes the partial copy; exclusive creation guarantees that this call made the file.
        unlink(path);
        return -1;
    }
    if (out) *out = strdup(path);
    return 0;
}

// Formats other than these four are ignored without a message.
void ios_send_to_gallery(void*, const char* path) {
    if (!path) return;
    sfs_file_format fmt = sfs_get_file_format(path, 0);
    const char* key;
    const char* fallback;
    const char* what;
    if (fmt == SFS_FILE_FMT_JPEG || fmt == SFS_FILE_FMT_PNG || fmt == SFS_FILE_FMT_GIF) {
        key = "PICTURES";
        fallback = "Pictures";
        what = "Photos";
    } else if (fmt == SFS_FILE_FMT_AVI) {
        key = "VIDEOS";
        fallback = "Videos";
        what = "Videos";
    } else {
        return;
    }
    char* folder = services_xdg_user_dir(key, fallback);
    char* saved = nullptr;
    if (!folder || services_copy_unique(path, folder, &saved) != 0) {
        if (fmt == SFS_FILE_FMT_AVI)
            slog_printf("Video format is not supported (%s)\n", path);
        else
            slog_printf("Can't load image %s\n", path);
    } else {
        slog_printf("Sent to %s (%s)\n", what, saved);
    }
    free(saved);
    free(folder);
}

void ios_show_export_import(void*, const char* path, uint32_t flags) {
    // The low four bits hold the mode; EIFILE_FLAG_DELFILE is tested on the full value.
    uint32_t mode = flags & 15;
    if (mode == EIFILE_MODE_IMPORT) {
        // No picker here: files come in by drag and drop or the command line.
        slog_printf("Import: drop the file on the window or name it on the command line\n");
        return;
    }
    if (!path) return;
    char* folder = services_xdg_user_dir("DOWNLOAD", "Downloads");
    char* saved = nullptr;
    int r = folder ? services_copy_unique(path, folder, &saved) : -1;
    if (r == 0)
        slog_printf("Exported to %s\n", saved);
    else
        slog_printf("Can't export %s\n", path);
    // The open-in mode never deletes; a failed export keeps the file too.
    if (r == 0 && mode != EIFILE_MODE_EXPORT2 && (flags & EIFILE_FLAG_DELFILE)) unlink(path);
    free(saved);
    free(folder);
}

// The clipboard comes first so that the hooks find it ready once registered. Whether the window is
// X11 is asked only at this point.
void services_install() {
    clip_open();
    kestrel_platform_services s = {};
    s.copy = ios_kestrel_copy;
    s.paste = ios_kestrel_paste;
    s.open_url = ios_open_url;
    s.send_mail = ios_send_mail;
    s.send_to_gallery = ios_send_to_gallery;
    s.show_export_import = ios_show_export_import;
    kestrel_set_platform_services(&s);
}

// Hooks are withdrawn before the clipboard closes, so copy and paste are no longer registered when
// g_clip goes away.
void services_uninstall() {
    kestrel_set_platform_services(nullptr);
    clip_close();
}
