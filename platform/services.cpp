// System services on Linux. Files handed out land under new names and never
// replace anything; links leave the process only as http, https or mailto
// URLs, posted to the UI thread, which starts their handler without a shell.
#include "platform/services.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/formats/detect.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "platform/window.h"

static const char k_paste_file[] = "3:/temp-pasteboard";

int services_url_allowed(const char* url) {
    if (!url) return 0;
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0 ||
           strncasecmp(url, "mailto:", 7) == 0;
}

// "3:/pasteboard-N" keeps the last copied file of media kind N.
static void media_clip_name(char* out, size_t size, int kind) {
    snprintf(out, size, "3:/pasteboard-%d", kind);
}

static char* read_whole(const char* path, size_t* size) {
    sfs_handle f = sfs_open(nullptr, path, "rb");
    if (!f) return nullptr;
    sfs_seek(f, 0, SEEK_END);
    int64_t len = sfs_tell(f);
    sfs_rewind(f);
    char* data = len >= 0 ? (char*)smem_alloc((size_t)len + 1) : nullptr;
    if (data) {
        size_t n = sfs_read(data, 1, (size_t)len, f);
        data[n] = 0;
        if (size) *size = n;
    }
    sfs_close(f);
    return data;
}

int ios_kestrel_copy(void*, const char* path) {
    if (!path) return -1;
    int kind = sfs_get_format_kind(sfs_get_file_format(path, 0));
    if (kind >= 1 && kind <= 5) {
        char name[64];
        media_clip_name(name, sizeof(name), kind);
        if (sfs_copy_file(name, path) != 0) {
            slog_printf("ios_kestrel_copy: Can't open file\n");
            return -1;
        }
        return 0;
    }
    char* text = read_whole(path, nullptr);
    if (!text) {
        slog_printf("ios_kestrel_copy: Can't open file\n");
        return -1;
    }
    int r = services_clipboard_set_text(text);
    smem_free(text);
    return r;
}

static char* paste_result() {
    char* real = sfs_make_filename(nullptr, k_paste_file, SFS_MAKE_REAL);
    if (!real) return nullptr;
    char* r = strdup(real);
    smem_free(real);
    return r;
}

char* ios_kestrel_paste(void*, int type) {
    if (type >= 1 && type <= 5) {
        char name[64];
        media_clip_name(name, sizeof(name), type);
        int err = 0;
        sfs_get_file_size(name, &err);
        if (err) {
            slog_printf("ios_kestrel_paste: Nothing to paste\n");
            return nullptr;
        }
        if (sfs_copy_file(k_paste_file, name) != 0) {
            slog_printf("ios_kestrel_paste: Can't open file for writing\n");
            return nullptr;
        }
        return paste_result();
    }
    char* text = services_clipboard_get_text();
    if (!text || !text[0]) {
        free(text);
        slog_printf("ios_kestrel_paste: Nothing to paste\n");
        return nullptr;
    }
    sfs_handle f = sfs_open(nullptr, k_paste_file, "wb");
    if (!f) {
        free(text);
        slog_printf("ios_kestrel_paste: Can't open file for writing\n");
        return nullptr;
    }
    size_t len = strlen(text);
    size_t n = sfs_write(text, 1, len, f);
    sfs_close(f);
    free(text);
    if (n != len) {
        slog_printf("ios_kestrel_paste: Can't write the pasted text\n");
        return nullptr;
    }
    return paste_result();
}

static void open_url_on_ui(void* arg) {
    services_open_url_now((const char*)arg);
    free(arg);
}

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

char* services_xdg_user_dir(const char* key, const char* fallback) {
    const char* home = getenv("HOME");
    if (!home || !home[0]) return nullptr;
    char conf[4096];
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/')
        snprintf(conf, sizeof(conf), "%s/user-dirs.dirs", xdg);
    else
        snprintf(conf, sizeof(conf), "%s/.config/user-dirs.dirs", home);
    char want[64];
    snprintf(want, sizeof(want), "XDG_%s_DIR=\"", key ? key : "");
    char* result = nullptr;
    if (FILE* f = fopen(conf, "r")) {
        char line[4096];
        while (!result && fgets(line, sizeof(line), f)) {
            if (strncmp(line, want, strlen(want)) != 0) continue;
            char* v = line + strlen(want);
            char* end = strchr(v, '"');
            if (!end) continue;
            *end = 0;
            char path[4096];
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

static int copy_fd(int from, int to) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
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

int services_copy_unique(const char* src, const char* folder, char** out) {
    if (out) *out = nullptr;
    if (!src || !folder) return -1;
    int in = open(src, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    mkdir(folder, 0755);
    const char* base = strrchr(src, '/');
    base = base ? base + 1 : src;
    if (!base[0]) base = "file";
    const char* dot = strrchr(base, '.');
    if (dot == base) dot = nullptr;  // ".hidden" has no extension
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
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        close(in);
        return -1;
    }
    int r = copy_fd(in, fd);
    if (close(fd) != 0) r = -1;
    close(in);
    if (r != 0) {
        unlink(path);
        return -1;
    }
    if (out) *out = strdup(path);
    return 0;
}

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

void services_install() {
    kestrel_platform_services s = {};
    s.copy = ios_kestrel_copy;
    s.paste = ios_kestrel_paste;
    s.open_url = ios_open_url;
    s.send_mail = ios_send_mail;
    s.send_to_gallery = ios_send_to_gallery;
    s.show_export_import = ios_show_export_import;
    kestrel_set_platform_services(&s);
}

void services_uninstall() {
    kestrel_set_platform_services(nullptr);
}
