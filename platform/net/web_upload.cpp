// Uploads: a multipart body (RFC 7578, RFC 2046) read as it comes in, each
// part's content into a temporary file beside its target, and, once the
// whole body its head announced has arrived, every file put in its place at
// once, or none. File names are taken as the HTML form encoding writes them,
// or from an encoded name (filename*=, which some HTTP libraries send), and
// must name a file in the request's folder; a part whose name is refused (a
// control character, raw or encoded, '/', a name that leads outside, an
// encoding that cannot be read) is read and discarded, and its name noted
// for the folder page, while the form's other files are stored.
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/net/web_server_int.h"

#define WS_UPLOAD_FILES 256  // files of one upload

// Streaming search for a delimiter (KMP), so that a delimiter is found
// wherever it begins, also right after a CR of the content.
struct ws_matcher {
    char pat[WS_BOUNDARY_MAX + 8];
    int len;
    int fail[WS_BOUNDARY_MAX + 8];
    int k;
};

static void ws_matcher_init(ws_matcher* m, const char* prefix, const char* boundary) {
    snprintf(m->pat, sizeof(m->pat), "%s%s", prefix, boundary);
    m->len = (int)strlen(m->pat);
    m->k = 0;
    m->fail[0] = 0;
    for (int i = 1, k = 0; i < m->len; i++) {
        while (k > 0 && m->pat[i] != m->pat[k]) k = m->fail[k - 1];
        if (m->pat[i] == m->pat[k]) k++;
        m->fail[i] = k;
    }
}

// A file of the upload: its temporary name, its target and, while the
// upload is put in place, the old file's second name.
struct ws_stored {
    char* tmp;  // managed strings; null once the file took its target's name
    char* target;
    char* backup;
};

// Where the multipart body's reader stands.
enum { WS_MP_PREAMBLE = 0, WS_MP_AFTER, WS_MP_HEADERS, WS_MP_CONTENT, WS_MP_CLOSED };

struct ws_upload {
    ws_stored files[WS_UPLOAD_FILES];
    int count;
    int fd;   // the current part's temporary file, -1 for none
    int ok;   // every write of the current part succeeded
    int err;  // errno of a failed write
    size_t len;
    int state;
    int after;  // bytes seen after a delimiter
    char after_bytes[2];
    int lines;  // header lines of the current part
    size_t line_len;
    int has_file;
    int name_long;  // the part's file name did not fit
    int name_star;  // ... came decoded from filename*=
    int name_why;   // ... is refused already (an encoded one that cannot be read): file_name holds it as sent
    ws_matcher m;
    char file_name[WS_PART_LINE_MAX + 2];
    char star[WS_PART_LINE_MAX + 2];  // a filename*= value as sent
    char line[WS_PART_LINE_MAX + 2];
    char buf[WS_IN_SIZE];
};

static int ws_write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

static void ws_upload_flush(ws_upload* u) {
    if (u->fd >= 0 && u->ok && u->len && ws_write_all(u->fd, u->buf, u->len) != 0) {
        u->ok = 0;
        u->err = errno;
    }
    u->len = 0;
}

static void ws_upload_put(ws_upload* u, const char* data, size_t len) {
    if (u->fd < 0) return;
    while (len > 0 && u->ok) {
        size_t room = sizeof(u->buf) - u->len;
        size_t n = len < room ? len : room;
        memcpy(u->buf + u->len, data, n);
        u->len += n;
        data += n;
        len -= n;
        if (u->len == sizeof(u->buf)) ws_upload_flush(u);
    }
}

// Feeds one byte; bytes that turn out not to be the delimiter go to the
// upload's current file. 1 when the delimiter is complete.
static int ws_matcher_feed(ws_matcher* m, char ch, ws_upload* u) {
    while (m->k > 0 && ch != m->pat[m->k]) {
        int back = m->fail[m->k - 1];
        if (u) ws_upload_put(u, m->pat, (size_t)(m->k - back));
        m->k = back;
    }
    if (ch == m->pat[m->k]) {
        if (++m->k == m->len) {
            m->k = 0;
            return 1;
        }
        return 0;
    }
    if (u) ws_upload_put(u, &ch, 1);
    return 0;
}

int ws_fs_status(int err) {
    switch (err) {
        case ENOSPC:
        case EFBIG:
        case EDQUOT:
            return 507;
        case ENOENT:
        case ENOTDIR:
            return 404;
        case EEXIST:
        case ENOTEMPTY:
        case EISDIR:
            return 409;
        default:
            return 500;
    }
}

// Ends the current part's file: complete on disk before it may take its
// target's name. 0, or -1 when a write failed.
static int ws_upload_end_part(ws_upload* u) {
    if (u->fd < 0) return 0;
    ws_upload_flush(u);
    if (u->ok && fsync(u->fd) != 0) u->ok = 0, u->err = errno;
    if (close(u->fd) != 0 && u->ok) u->ok = 0, u->err = errno;
    u->fd = -1;
    return u->ok ? 0 : -1;
}

void ws_upload_discard(ws_upload* u) {
    if (u->fd >= 0) close(u->fd);
    u->fd = -1;
    for (int i = 0; i < u->count; i++) {
        if (u->files[i].tmp) unlink(u->files[i].tmp);
        smem_free(u->files[i].tmp);
        smem_free(u->files[i].target);
        smem_free(u->files[i].backup);
    }
    u->count = 0;
}

// A new temporary name beside `target` (in its folder) into out: the mark,
// this process's id and a random number.
static void ws_temp_beside(const char* target, char* out, size_t size) {
    static std::atomic<uint64_t> counter;
    uint64_t r = 0;
    if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != (ssize_t)sizeof(r))
        r = ((uint64_t)stime_ms() << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    const char* slash = strrchr(target, '/');
    int dir_len = slash ? (int)(slash - target) + 1 : 0;
    snprintf(out, size, "%.*s" SFS_TEMP_MARK "%d-%016llx", dir_len, target, (int)getpid(),
             (unsigned long long)r);
}

// Where the file system makes no hard links, the old file's second name is
// a copy of its bytes. It is read through a descriptor that takes nothing
// but a plain file, so whatever lies under the name now is never taken for
// it. 0, or the status that refuses the upload.
static int ws_copy_old(const char* target, const char* backup, char* buf, size_t size) {
    int in = open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return errno == ELOOP ? 403 : ws_fs_status(errno);
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return 403;
    }
    int out = open(backup, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
    int err = out < 0 ? errno : 0;
    while (!err) {
        ssize_t n = read(in, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            break;
        }
        if (ws_write_all(out, buf, (size_t)n) != 0) err = errno;
    }
    close(in);
    if (out >= 0 && close(out) != 0 && !err) err = errno;
    if (err && out >= 0) unlink(backup);
    return err ? ws_fs_status(err) : 0;
}

// Gives the old plain file at f->target a second name, so that it can be
// put back: a hard link, or a copy where links cannot be made. What lies
// under the target's name is never moved. 0, or the status that refuses the
// upload.
static int ws_keep_old(ws_upload* u, ws_stored* f, char* scratch) {
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; attempt++) {
        ws_temp_beside(f->target, scratch, WS_PATH_SIZE);
        err = link(f->target, scratch) == 0 ? 0 : errno;
    }
    if (err == ENOENT) return 0;  // gone meanwhile: there is nothing to keep
    if (err == EEXIST) return 500;
    if (err) {
        int status = ws_copy_old(f->target, scratch, u->buf, sizeof(u->buf));
        if (status) return status;
    }
    f->backup = smem_strdup(scratch);
    if (!f->backup) {
        unlink(scratch);
        return 500;
    }
    return 0;
}

// Only plain files are replaced: a name that has become a folder (or
// anything else) since the upload began refuses the whole upload. When a
// file cannot take its target's name, those before it are undone (old
// files put back, new ones removed).
int ws_upload_commit(ws_upload* u, char* scratch) {
    int status = 0, done = 0;
    struct stat st;
    for (; done < u->count; done++) {
        ws_stored* f = &u->files[done];
        if (lstat(f->target, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                slog_printf("Upload refused: its name is no plain file any more\n");
                status = 403;
                break;
            }
            if ((status = ws_keep_old(u, f, scratch)) != 0) {
                slog_printf("Can't keep the old file while storing an upload\n");
                break;
            }
        } else if (errno != ENOENT) {
            status = ws_fs_status(errno);
            break;
        }
        if (rename(f->tmp, f->target) != 0) {
            int err = errno;
            slog_printf("Can't store an uploaded file: %s\n", strerror(err));
            status = ws_fs_status(err);
            break;
        }
        f->tmp = (char*)smem_free(f->tmp);
    }
    if (status) {
        for (int i = done - 1; i >= 0; i--) {
            ws_stored* f = &u->files[i];
            int r = f->backup ? rename(f->backup, f->target) : unlink(f->target);
            if (r != 0) {
                slog_printf("Can't undo a stored upload file: %s\n", strerror(errno));
            } else if (f->backup) {
                f->backup = (char*)smem_free(f->backup);
            }
        }
    }
    for (int i = 0; i < u->count; i++) {
        ws_stored* f = &u->files[i];
        if (f->tmp) unlink(f->tmp);
        // A kept old file goes once the new one is in place, or when its own
        // file could not take its place; one that could not be put back
        // stays under its second name.
        if (f->backup && (!status || i == done)) unlink(f->backup);
        smem_free(f->tmp);
        smem_free(f->target);
        smem_free(f->backup);
    }
    u->count = 0;
    return status;
}

// A file name as the HTML form encoding writes it, in place: a quote as
// %22, CR and LF as %0D and %0A. Any other '%' is the name's own: the
// encoding leaves it as it is.
static void ws_form_name_decode(char* s) {
    char* w = s;
    for (const char* r = s; *r;) {
        char hi = r[0] == '%' ? r[1] : 0, lo = hi ? r[2] : 0;
        if (lo >= 'a' && lo <= 'z') lo = (char)(lo - 'a' + 'A');
        if (hi == '2' && lo == '2') {
            *w++ = '"';
        } else if (hi == '0' && (lo == 'D' || lo == 'A')) {
            *w++ = lo == 'D' ? '\r' : '\n';
        } else {
            *w++ = *r++;
            continue;
        }
        r += 3;
    }
    *w = 0;
}

// Why a part's file name (decoded) must not be written, or 0; c->path is
// then its target, through a link that stays inside.
static int ws_upload_why(ws_conn* c, const char* name, struct stat* st, int* exists) {
    if (ws_has_control(name)) return WS_WHY_CONTROL;
    if (strchr(name, '/')) return WS_WHY_SLASH;
    int why = ws_entry_path(c, name);
    if (why) return why;
    *exists = lstat(c->path, st) == 0;
    if (*exists && S_ISLNK(st->st_mode)) {
        // Writing through a link must not leave the served folder; the file it
        // points to is replaced, not the link.
        char real[WS_PATH_SIZE];
        if (ws_realpath(c->path, real) != 0 || !ws_inside_root(real) || stat(real, st) != 0)
            return WS_WHY_OUTSIDE;
        strcpy(c->path, real);
    }
    return *exists && !S_ISREG(st->st_mode) ? WS_WHY_NOT_FILE : 0;
}

// A later file of the upload with an earlier one's target replaces it, as
// it would had they come one after the other: the earlier one goes now,
// and is named on the page.
static void ws_upload_replace(ws_conn* c, ws_upload* u, const char* name) {
    for (int i = 0; i < u->count; i++) {
        ws_stored* f = &u->files[i];
        if (strcmp(f->target, c->path) != 0) continue;
        ws_note(c, WS_NOTE_UPLOAD, name, WS_WHY_REPLACED);
        unlink(f->tmp);
        smem_free(f->tmp);
        smem_free(f->target);
        memmove((void*)f, (void*)(f + 1), sizeof(*f) * (size_t)(u->count - i - 1));
        u->count--;
        return;
    }
}

// Opens a temporary file for a part's file name beside its target in the
// request's folder. A name that must not be written leaves the part to be
// read and discarded. 0, or the status that refuses the whole upload (413
// for too many files, 500 for a failure). Of a Windows path only its last
// name is used.
static int ws_upload_open(ws_conn* c, ws_upload* u, char* file_name) {
    char* name = file_name;
    struct stat st;
    int exists = 0;
    int why = u->name_why;
    if (!why) {
        char* bs = strrchr(name, '\\');
        if (bs) name = bs + 1;
        // A decoded name is the name itself: a '%' in it is the name's own.
        if (!u->name_star) ws_form_name_decode(name);
        why = u->name_long ? WS_WHY_LONG : ws_upload_why(c, name, &st, &exists);
    }
    if (why) {
        ws_note(c, WS_NOTE_UPLOAD, name, why);
        return 0;
    }
    ws_upload_replace(c, u, name);
    if (u->count >= WS_UPLOAD_FILES) {
        slog_printf("Upload refused: too many files\n");
        return 413;
    }
    // A short name beside the target, in the target's folder: any name that
    // fits the folder can be replaced, and the rename stays on one file system.
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        ws_temp_beside(c->path, c->path2, sizeof(c->path2));
        fd = open(c->path2, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int err = errno;
        slog_printf("Can't create the uploaded file\n");
        return ws_fs_status(err);
    }
    if (exists) fchmod(fd, st.st_mode & 07777);
    ws_stored* f = &u->files[u->count];
    f->tmp = smem_strdup(c->path2);
    f->target = smem_strdup(c->path);
    f->backup = nullptr;
    if (!f->tmp || !f->target) {
        close(fd);
        unlink(c->path2);
        smem_free(f->tmp);
        smem_free(f->target);
        return 500;
    }
    u->count++;
    u->fd = fd;
    u->ok = 1;
    u->len = 0;
    return 0;
}

ws_upload* ws_upload_new(const char* boundary) {
    ws_upload* u = (ws_upload*)smem_alloc(sizeof(ws_upload));
    if (!u) return nullptr;
    memset((void*)u, 0, offsetof(ws_upload, file_name));
    u->fd = -1;
    u->ok = 1;
    u->state = WS_MP_PREAMBLE;
    ws_matcher_init(&u->m, "--", boundary);
    return u;
}

// The control bytes (tabs aside) of the file name in u->line, a part's
// header line; -1 when the line gives no file name.
static int ws_name_controls(ws_upload* u) {
    const char* v = nullptr;
    char name[sizeof(u->file_name)];
    if (!ws_header(u->line, "Content-Disposition", &v) || ws_param(v, "filename", name, sizeof(name)) != 1)
        return -1;
    int n = 0;
    for (const char* p = name; *p; p++) n += ((unsigned char)*p < 0x20 && *p != '\t') || *p == 0x7F;
    return n;
}

// An extended parameter's value (RFC 8187: charset'language'bytes, with
// '%' and two hex digits for a byte) decoded into out as UTF-8: 0, -1 when
// its charset is neither UTF-8 nor ISO-8859-1 (the two RFC 5987 asks a
// reader to know) or it is not of that form, -2 when it does not fit. An
// encoded zero byte cannot be part of a name: -1.
static int ws_ext_value(const char* v, char* out, size_t size) {
    const char* q1 = strchr(v, '\'');
    const char* q2 = q1 ? strchr(q1 + 1, '\'') : nullptr;
    if (!q2) return -1;
    size_t charset = (size_t)(q1 - v);
    int latin1 = charset == 10 && strncasecmp(v, "ISO-8859-1", 10) == 0;
    if (!latin1 && !(charset == 5 && strncasecmp(v, "UTF-8", 5) == 0)) return -1;
    size_t n = 0;
    for (const char* r = q2 + 1; *r;) {
        unsigned char b = (unsigned char)*r++;
        if (b == '%') {
            int hi = ws_hex(r[0]);
            int lo = hi >= 0 ? ws_hex(r[1]) : -1;
            if (lo < 0) return -1;
            b = (unsigned char)(hi * 16 + lo);
            r += 2;
        }
        if (b == 0) return -1;
        if (n + (latin1 && b >= 0x80 ? 2 : 1) >= size) return -2;
        if (latin1 && b >= 0x80) {
            out[n++] = (char)(0xC0 | (b >> 6));
            out[n++] = (char)(0x80 | (b & 0x3F));
        } else {
            out[n++] = (char)b;
        }
    }
    out[n] = 0;
    return 0;
}

// A part's file name from its Content-Disposition value: filename*= when
// it gives one (it is the name meant where both come, RFC 6266 section
// 4.3), else filename=, which also stands in for an encoded name that
// cannot be read. An encoded name that cannot be read, with no other, is
// refused. 0, or -1 when the parameters cannot be read one way only.
static int ws_part_name(ws_upload* u, const char* v) {
    int r = ws_param(v, "filename", u->file_name, sizeof(u->file_name));
    int rs = r == -1 ? 0 : ws_param(v, "filename*", u->star, sizeof(u->star));
    if (r == -1 || rs == -1) return -1;
    u->name_long = r == -2;
    if (u->name_long) u->file_name[sizeof(u->file_name) - 1] = 0;
    u->has_file = r != 0 && u->file_name[0] != 0;
    u->name_star = 0;
    u->name_why = 0;
    if (rs == 0) return 0;
    if (rs == -2) u->star[sizeof(u->star) - 1] = 0;
    char decoded[sizeof(u->file_name)];
    int d = rs == 1 ? ws_ext_value(u->star, decoded, sizeof(decoded)) : -2;
    if (d == 0 && decoded[0]) {
        strcpy(u->file_name, decoded);
        u->has_file = u->name_star = 1;
        u->name_long = 0;
    } else if (d != 0 && !u->has_file && !u->name_long) {
        strcpy(u->file_name, u->star);
        u->has_file = 1;
        u->name_why = d == -2 ? WS_WHY_LONG : WS_WHY_ENCODING;
    }
    return 0;
}

// A part's header line, complete in u->line: 0, or the status that refuses
// the upload. Its empty line opens the part's file.
static int ws_part_line(ws_conn* c, ws_upload* u) {
    size_t n = u->line_len;
    u->line_len = 0;
    if (n > 0 && u->line[n - 1] == '\r') n--;
    int controls = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)u->line[i];
        controls += (ch < 0x20 && ch != '\t') || ch == 0x7F;
    }
    u->line[n] = 0;
    // Inside a file name they make a name refused like any bad one, below;
    // anywhere else the header cannot be read one way only.
    if (controls && ws_name_controls(u) != controls) {
        slog_printf("Upload refused: control bytes in a part's header\n");
        return 400;
    }
    while (n > 0 && (unsigned char)u->line[n - 1] <= 0x20) n--;
    u->line[n] = 0;
    if (n == 0) {
        u->state = WS_MP_CONTENT;
        return u->has_file ? ws_upload_open(c, u, u->file_name) : 0;
    }
    if (++u->lines > WS_PART_LINES) {
        slog_printf("Upload refused: too many part header lines\n");
        return 400;
    }
    const char* v = nullptr;
    if (!ws_header(u->line, "Content-Disposition", &v)) return 0;
    if (ws_part_name(u, v) != 0) {
        slog_printf("Upload refused: a part's parameters cannot be read\n");
        return 400;
    }
    return 0;
}

int ws_upload_closed(const ws_upload* u) {
    return u->state == WS_MP_CLOSED;
}

int ws_upload_feed(ws_conn* c, ws_upload* u, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char ch = (char)data[i];
        switch (u->state) {
            case WS_MP_PREAMBLE:
                if (ws_matcher_feed(&u->m, ch, nullptr)) {
                    ws_matcher_init(&u->m, "\r\n--", c->boundary);
                    u->state = WS_MP_AFTER;
                    u->after = 0;
                }
                break;
            case WS_MP_AFTER:
                // "--" closes the body; anything else (a line end) begins a part.
                u->after_bytes[u->after++] = ch;
                if (u->after < 2) break;
                if (u->after_bytes[0] == '-' && u->after_bytes[1] == '-') {
                    u->state = WS_MP_CLOSED;
                    return 1;
                }
                u->state = WS_MP_HEADERS;
                u->lines = 0;
                u->line_len = 0;
                u->has_file = 0;
                u->name_long = 0;
                u->name_star = 0;
                u->name_why = 0;
                break;
            case WS_MP_HEADERS:
                if (ch == '\n') {
                    int status = ws_part_line(c, u);
                    if (status) return status;
                } else if (u->line_len > WS_PART_LINE_MAX) {
                    slog_printf("Upload refused: a part's header line too long\n");
                    return 400;
                } else {
                    u->line[u->line_len++] = ch;
                }
                break;
            case WS_MP_CONTENT: {
                if (u->m.k == 0) {
                    // Up to a byte that may begin the delimiter, the content goes as it is.
                    const void* at = memchr(data + i, u->m.pat[0], n - i);
                    size_t run = at ? (size_t)((const uint8_t*)at - (data + i)) : n - i;
                    if (run > 0) {
                        ws_upload_put(u, (const char*)data + i, run);
                        i += run - 1;
                        if (!u->ok) return ws_fs_status(u->err);
                        break;
                    }
                }
                if (ws_matcher_feed(&u->m, ch, u)) {
                    if (ws_upload_end_part(u) != 0) {
                        slog_printf("Upload not stored: a write failed\n");
                        return ws_fs_status(u->err);
                    }
                    u->state = WS_MP_AFTER;
                    u->after = 0;
                }
                if (!u->ok) return ws_fs_status(u->err);
                break;
            }
            default:
                return 1;
        }
    }
    return 0;
}
