// Reading a request: its head line by line as it comes in, the request
// line and the fields the server acts on, the target decoded into a path
// and a query, and the checks every request passes (paths that stay inside
// the served folder, the Host, the origin of changes). Lines the server
// does not act on are dropped whatever they hold; a line that any reader
// could take for one it acts on must be well formed, so that no check can
// be passed by a line read two ways.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "platform/net/web_server_int.h"

// Fields the server acts on: a line naming one must be well formed, and
// each may come once (two could be read either way).
enum {
    WS_H_LENGTH = 1,
    WS_H_TYPE = 2,
    WS_H_HOST = 4,
    WS_H_ORIGIN = 8,
    WS_H_REFERER = 16,
    WS_H_SITE = 32,
    WS_H_ENCODING = 64,
    WS_H_EXPECT = 128
};

static const struct {
    const char* name;
    int kind;
} k_fields[] = {
    {"Content-Length", WS_H_LENGTH},
    {"Content-Type", WS_H_TYPE},
    {"Transfer-Encoding", WS_H_ENCODING},
    {"Host", WS_H_HOST},
    {"Origin", WS_H_ORIGIN},
    {"Referer", WS_H_REFERER},
    {"Sec-Fetch-Site", WS_H_SITE},
    {"Expect", WS_H_EXPECT},
};

static int ws_field_kind(const char* name, size_t len) {
    for (auto& f : k_fields)
        if (strlen(f.name) == len && strncasecmp(name, f.name, len) == 0) return f.kind;
    return 0;
}

// A character of a token (RFC 9110): what methods and field names are made of.
static int ws_tchar(char ch) {
    unsigned char b = (unsigned char)ch;
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           (b && strchr("!#$%&'*+-.^_`|~", b));
}

const char* ws_masked(const char* text, char* out, size_t size) {
    size_t i = 0;
    for (; text[i] && i + 1 < size; i++)
        out[i] = ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) ? '?' : text[i];
    out[i] = 0;
    return out;
}

// Splits the request line, "method target [HTTP/d.d]" (runs of spaces
// between them and after them taken as one): 0, 400 for a line that is not
// one, 505 for a version other than 1.x, 501 for a method other than GET,
// HEAD and POST. A line without a version is a request all the same.
static int ws_request_line(ws_conn* c, char* line, size_t len) {
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t')) len--;
    line[len] = 0;
    size_t n = 0;
    while (ws_tchar(line[n])) n++;
    if (n == 0 || line[n] != ' ') return 400;
    const char* method = line;
    const char* p = line + n;
    while (*p == ' ') p++;
    const char* target = p;
    for (; *p && *p != ' '; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) return 400;
    size_t target_len = (size_t)(p - target);
    while (*p == ' ') p++;
    const char* v = p;
    if (!target_len) return 400;
    int version_1 = 1;
    c->minor = -1;
    if (*v) {
        if (strncmp(v, "HTTP/", 5) != 0 || v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' ||
            v[7] > '9')
            return 400;
        for (p = v + 8; *p == ' '; p++) {
        }
        if (*p) return 400;
        version_1 = v[5] == '1';
        c->minor = v[7] - '0';
    }
    memcpy(c->target, target, target_len);
    c->target[target_len] = 0;
    if (n == 3 && strncmp(method, "GET", 3) == 0)
        c->method = WS_GET;
    else if (n == 4 && strncmp(method, "HEAD", 4) == 0)
        c->method = WS_HEAD;
    else if (n == 4 && strncmp(method, "POST", 4) == 0)
        c->method = WS_POST;
    if (!version_1) return 505;
    return c->method == WS_OTHER ? 501 : 0;
}

// A header value the server keeps: refused when it does not fit, since a
// cut value could pass a check the whole one fails.
static int ws_keep(char* out, size_t size, const char* value) {
    size_t n = strlen(value);
    if (n >= size) return -1;
    memcpy(out, value, n + 1);
    return 0;
}

// A body's length: plain digits only, since a wrapped or signed length
// would misplace the body's end. 0, or -1.
static int ws_length(const char* v, int64_t* out) {
    int64_t value = 0;
    if (!*v) return -1;
    for (const char* p = v; *p; p++)
        if (*p < '0' || *p > '9' || (value = value * 10 + (*p - '0')) > WS_MAX_LENGTH) return -1;
    *out = value;
    return 0;
}

// What an Expect value asks (RFC 9110 section 10.1.1): its members are
// separated by commas; 100-continue is the only one the server meets.
static int ws_expectation(const char* v) {
    int expect = WS_EXPECT_NONE;
    for (const char* p = v; *p;) {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
        size_t n = strcspn(p, ",");
        size_t len = n;
        while (len > 0 && (p[len - 1] == ' ' || p[len - 1] == '\t')) len--;
        if (len == 12 && strncasecmp(p, "100-continue", 12) == 0) {
            if (expect == WS_EXPECT_NONE) expect = WS_EXPECT_CONTINUE;
        } else if (len > 0) {
            expect = WS_EXPECT_OTHER;
        }
        p += n;
    }
    return expect;
}

// A line that names a field the server acts on, "name: value" (RFC 9112
// section 5): the name a token right before the colon, the value without
// the white space around it and without control bytes. 0, or 400.
static int ws_field(ws_conn* c, char* line, size_t len) {
    ws_head* h = c->head;
    char shown[80];
    size_t n = 0;
    while (n < len && ws_tchar(line[n])) n++;
    int kind = ws_field_kind(line, n);
    if (!kind || n >= len || line[n] != ':') {
        slog_printf("Request refused: a bad header line (%s)\n", ws_masked(line, shown, sizeof(shown)));
        return 400;
    }
    char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t vlen = (size_t)(line + len - v);
    while (vlen > 0 && (v[vlen - 1] == ' ' || v[vlen - 1] == '\t')) vlen--;
    v[vlen] = 0;
    for (const char* p = v; *p; p++) {
        if (((unsigned char)*p < 0x20 && *p != '\t') || *p == 0x7F) {
            slog_printf("Request refused: a bad header line (%s)\n", ws_masked(line, shown, sizeof(shown)));
            return 400;
        }
    }
    if (h->seen & kind) {
        slog_printf("Request refused: a header twice (%s)\n", ws_masked(line, shown, sizeof(shown)));
        return 400;
    }
    h->seen |= kind;
    int bad = 0;
    switch (kind) {
        case WS_H_LENGTH:
            if (ws_length(v, &c->content_length) != 0) {
                slog_printf("Bad Content-Length\n");
                return 400;
            }
            c->has_length = 1;
            break;
        case WS_H_TYPE:
            if (strncasecmp(v, "multipart/form-data", 19) == 0) {
                if (ws_param(v, "boundary", c->boundary, sizeof(c->boundary)) != 1) {
                    slog_printf("Multipart boundary missing or too long\n");
                    return 400;
                }
            } else if (strncasecmp(v, "application/x-www-form-urlencoded", 33) == 0) {
                c->form_body = 1;
            }
            break;
        case WS_H_ENCODING:
            c->has_encoding = 1;
            break;
        case WS_H_EXPECT:
            c->expect = ws_expectation(v);
            break;
        case WS_H_HOST:
            c->has_host = 1;
            bad = ws_keep(c->host, sizeof(c->host), v);
            break;
        case WS_H_ORIGIN:
            bad = ws_keep(c->origin, sizeof(c->origin), v[0] ? v : "null");
            break;
        case WS_H_REFERER:
            // Only its beginning is compared, and it fits whole.
            snprintf(c->referer, sizeof(c->referer), "%s", v);
            break;
        case WS_H_SITE:
            bad = ws_keep(c->fetch_site, sizeof(c->fetch_site), v);
            break;
    }
    if (bad) {
        slog_printf("Request refused: a header value too long (%s)\n", ws_masked(line, shown, 32));
        return 400;
    }
    return 0;
}

// The first bytes of a piece of a line, up to the end of its name: judged
// once a byte that no name holds comes, or the piece ends.
static void ws_piece_judge(ws_head* h) {
    if (h->piece_state == 2) return;
    int named = h->piece_len > 0 && h->piece_len < WS_NAME_MAX && ws_field_kind(h->piece, h->piece_len);
    if (named && !h->bare) h->first_named = 1;
    h->named |= (uint8_t)named;
    h->piece_state = 2;
}

static void ws_piece_byte(ws_head* h, char b) {
    if (h->piece_state == 2) return;
    if (h->piece_state == 0) {
        if (b == ' ' || b == '\t') return;
        h->piece_state = 1;
    }
    if (ws_tchar(b)) {
        if (h->piece_len < WS_NAME_MAX) h->piece[h->piece_len++] = b;
        return;
    }
    ws_piece_judge(h);
}

// A lone CR or a zero byte: a reader in front may end a line there, so
// what follows is looked at as a line's beginning too.
static void ws_head_bare(ws_head* h) {
    ws_piece_judge(h);
    h->bare = 1;
    h->line_started = 1;
    h->piece_state = 0;
    h->piece_len = 0;
}

static void ws_head_keep(ws_head* h, char b) {
    if (!h->line_started) {
        h->line_started = 1;
        h->folded = b == ' ' || b == '\t';
    }
    if (h->len < WS_LINE_MAX)
        h->line[h->len++] = b;
    else
        h->overflow = 1;
}

// A line of the head is complete: the request line is split, a line naming
// a field the server acts on is read, any other is dropped.
static void ws_head_line(ws_conn* c) {
    ws_head* h = c->head;
    char shown[80];
    ws_piece_judge(h);
    h->line[h->len] = 0;
    if (!h->line_started) {
        // An empty line ends the head; before the request line it is skipped.
        if (h->have_request) h->complete = 1;
    } else if (!h->have_request) {
        h->have_request = 1;
        int status = h->overflow ? 414 : h->bare ? 400 : ws_request_line(c, h->line, h->len);
        if (status == 400 || status == 414) {
            slog_printf("Request refused: a bad request line (%s)\n",
                        ws_masked(h->line, shown, sizeof(shown)));
            h->status = status;
        } else {
            h->pending_status = status;
        }
    } else if (h->folded) {
        // A line that goes on the one before it: refused when that one, or
        // what it could be read as, names a field the server acts on.
        if (h->last_acted || h->named) {
            slog_printf("Request refused: a folded header line\n");
            h->status = 400;
        }
    } else if (!h->named) {
        h->last_acted = 0;
    } else {
        h->last_acted = 1;
        if (!h->first_named || h->bare || h->overflow) {
            slog_printf("Request refused: a bad header line (%s)\n",
                        ws_masked(h->line, shown, sizeof(shown)));
            h->status = 400;
        } else {
            h->status = ws_field(c, h->line, h->len);
        }
    }
    h->len = 0;
    h->overflow = h->bare = h->named = h->first_named = h->folded = h->line_started = 0;
    h->piece_state = 0;
    h->piece_len = 0;
}

// Takes head bytes: the number used, up to the head's end or the byte that
// decided a refusal.
static size_t ws_head_feed(ws_conn* c, const uint8_t* data, size_t n) {
    ws_head* h = c->head;
    for (size_t i = 0; i < n; i++) {
        char b = (char)data[i];
        if (h->pending_cr) {
            h->pending_cr = 0;
            if (b != '\n') {
                ws_head_bare(h);
                ws_head_keep(h, '\r');
            }
        }
        if (b == '\n') {
            ws_head_line(c);
            if (h->complete || h->status) return i + 1;
        } else if (b == '\r') {
            h->pending_cr = 1;
        } else if (b == 0) {
            ws_head_bare(h);
            ws_head_keep(h, b);
        } else {
            ws_head_keep(h, b);
            ws_piece_byte(h, b);
        }
    }
    return n;
}

int ws_head_recv(ws_conn* c) {
    ws_head* h = c->head;
    for (size_t got = 0; got < WS_STEP_READ;) {
        ssize_t n = recv(c->sock, h->chunk, sizeof(h->chunk), 0);
        if (n > 0) {
            got += (size_t)n;
            c->head_bytes += (uint64_t)n;
            h->chunk_len = (uint32_t)n;
            h->chunk_end = (uint32_t)ws_head_feed(c, h->chunk, (size_t)n);
            if (h->complete || h->status) return 1;
            continue;
        }
        if (n == 0) {
            // The end of the stream ends the line under way, and the head.
            h->eof = 1;
            h->chunk_len = h->chunk_end = 0;
            if (h->line_started || h->pending_cr) ws_head_line(c);
            return 1;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    return 0;  // the socket stays readable: the worker comes back
}

int ws_hex(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// In place: "%" and two hex digits become their byte, '+' a space. 0, or -1
// for a '%' without two hex digits or an encoded zero byte: such a text
// could name something else than it shows.
int ws_decode(char* s) {
    char* w = s;
    for (char* r = s; *r;) {
        if (*r == '%') {
            int hi = ws_hex(r[1]);
            int lo = hi >= 0 ? ws_hex(r[2]) : -1;
            if (lo < 0 || (hi == 0 && lo == 0)) return -1;
            *w++ = (char)(hi * 16 + lo);
            r += 3;
        } else if (*r == '+') {
            *w++ = ' ';
            r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
    return 0;
}

// Runs of '/' become one: a path that begins with "//" would name another
// host when it comes back in a Location or a link.
static void ws_collapse_slashes(char* s) {
    char* w = s;
    for (const char* r = s; *r; r++)
        if (!(*r == '/' && w > s && w[-1] == '/')) *w++ = *r;
    *w = 0;
}

// A target in absolute form ("http://authority/path?query") must name this
// server by the rule Host follows: its authority takes the place of Host
// (RFC 9112 section 3.2.2) and the target becomes its path. 0, or -1 for a
// target that is neither that nor a path.
static int ws_absolute_target(ws_conn* c) {
    if (c->target[0] == '/') return 0;
    if (strncasecmp(c->target, "http://", 7) != 0) return -1;
    const char* a = c->target + 7;
    size_t len = strcspn(a, "/?");
    if (!len || len >= sizeof(c->host) || memchr(a, '@', len)) return -1;
    memcpy(c->host, a, len);
    c->host[len] = 0;
    c->has_host = 1;
    if (!ws_host_ok(c)) return -1;
    const char* rest = a + len;
    if (*rest == '/') {
        memmove(c->target, rest, strlen(rest) + 1);
    } else {
        memmove(c->target + 1, rest, strlen(rest) + 1);
        c->target[0] = '/';
    }
    return 0;
}

int ws_request_done(ws_conn* c) {
    ws_head* h = c->head;
    if (!h->have_request) return -1;  // nothing came but empty lines
    if (h->status) return h->status;
    // A body of unknown length is never read: it is refused later.
    c->body_left = c->has_encoding ? -1 : c->content_length;
    if (h->pending_status) return h->pending_status;
    char shown[WS_LINE_MAX + 1];
    if (ws_absolute_target(c) != 0) {
        slog_printf("Request refused: a target that is no path (%s)\n", ws_masked(c->target, shown, 80));
        return 400;
    }
    // Split before decoding: an encoded '?' belongs to a name, as the page's
    // own links write it.
    char* q = strchr(c->target, '?');
    if (q) {
        *q = 0;
        if (ws_decode(q + 1) != 0) return 400;
        if (q[1]) c->query = q + 1;
    }
    if (ws_decode(c->target) != 0) {
        slog_printf("Request refused: a bad %% escape\n");
        return 400;
    }
    ws_collapse_slashes(c->target);
    c->url_path = c->target;
    // Control bytes never reach the terminal.
    printf("http req %d %s\n", c->method, ws_masked(c->url_path, shown, sizeof(shown)));
    fflush(stdout);
    if (c->url_path[0] != '/' || ws_has_dotdot(c->url_path)) return 403;
    if (c->expect == WS_EXPECT_OTHER) {
        slog_printf("Request refused: an expectation the server cannot meet\n");
        return 417;
    }
    return 0;
}

int ws_temp_name(const char* name, long* pid) {
    size_t mark = strlen(SFS_TEMP_MARK);
    if (strncmp(name, SFS_TEMP_MARK, mark) != 0) return 0;
    const char* p = name + mark;
    long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9' && digits < 10; p++, digits++) v = v * 10 + (*p - '0');
    if (!digits || *p != '-') return 0;
    for (digits = 0, p++; (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'); p++) digits++;
    if (!digits || digits > 16 || *p) return 0;
    if (pid) *pid = v;
    return 1;
}

int ws_has_component(const char* s, int temp) {
    char part[NAME_MAX + 1];
    for (const char* p = s;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
        if (temp && len < sizeof(part)) {
            memcpy(part, p, len);
            part[len] = 0;
            if (ws_temp_name(part, nullptr)) return 1;
        }
        if (!e) return 0;
        p = e + 1;
    }
}

int ws_has_dotdot(const char* s) {
    return ws_has_component(s, 0);
}

int ws_has_control(const char* s) {
    for (; *s; s++)
        if ((unsigned char)*s < 0x20 || *s == 0x7F) return 1;
    return 0;
}

// A name for an action is not empty, has no "." or ".." component and no
// temporary file's name, and does not end with '/': 0, or why not.
int ws_name_why(const char* name) {
    if (!name || !name[0] || ws_has_dotdot(name)) return WS_WHY_DOTS;
    if (ws_has_component(name, 1)) return WS_WHY_RESERVED;
    for (const char* p = name;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == 0 && !e) return WS_WHY_DOTS;
        if (len == 1 && p[0] == '.') return WS_WHY_DOTS;
        if (!e) return 0;
        p = e + 1;
    }
}

int ws_name_ok(const char* name) {
    return ws_name_why(name) == 0;
}

int ws_inside_root(const char* real) {
    const char* root = webserver_state.root;
    size_t lr = strlen(root);
    return strncmp(real, root, lr) == 0 && (real[lr] == 0 || real[lr] == '/');
}

int ws_realpath(const char* path, char* out) {
    char* r = realpath(path, nullptr);
    if (!r) return errno ? errno : ENOENT;
    int err = 0;
    if (strlen(r) >= WS_PATH_SIZE)
        err = ENAMETOOLONG;
    else
        strcpy(out, r);
    free(r);
    return err;
}

// Builds c->path = folder + "/" + name for a checked name whose parent is a
// folder that really lies inside the root and that the file system can take
// (no component longer than its NAME_MAX, the whole shorter than PATH_MAX).
// 0, or why the name must not be used.
int ws_entry_path(ws_conn* c, const char* name) {
    int why = ws_name_why(name);
    if (why) return why;
    int n = snprintf(c->path, sizeof(c->path), "%s/%s", c->folder, name);
    if (n < 0 || (size_t)n >= sizeof(c->path) || n >= PATH_MAX) return WS_WHY_LONG;
    long name_max = pathconf(c->folder, _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    for (const char* p = name;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if ((long)len > name_max) return WS_WHY_LONG;
        if (!e) break;
        p = e + 1;
    }
    // The parent of a nested name ("sub/file") must resolve inside the root too.
    strcpy(c->path2, c->path);
    char* slash = strrchr(c->path2, '/');
    *slash = 0;
    char parent[WS_PATH_SIZE];
    struct stat st;
    if (ws_realpath(c->path2, parent) != 0) return WS_WHY_NO_FOLDER;
    if (!ws_inside_root(parent)) return WS_WHY_OUTSIDE;
    if (stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) return WS_WHY_NO_FOLDER;
    return 0;
}

int ws_header(const char* line, const char* name, const char** value) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return 0;
    const char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    *value = v;
    return 1;
}

// A parameter of a header value such as `type; key=value; key2="quoted"`:
// 1 with its value in out, 0 when absent, -1 when the parameters cannot be
// read one way only (a quote left open, text after a closing quote), -2
// when the value is too long. Keys match in any case; quoted values may hold
// ';'. A backslash is kept as it is: browsers send Windows paths in file
// names unescaped and write a quote as %22.
int ws_param(const char* value, const char* key, char* out, size_t out_size) {
    size_t klen = strlen(key);
    const char* p = strchr(value, ';');
    while (p) {
        p++;
        while (*p == ' ' || *p == '\t') p++;
        const char* eq = strchr(p, '=');
        if (!eq) return 0;
        const char* kend = eq;
        while (kend > p && (kend[-1] == ' ' || kend[-1] == '\t')) kend--;
        const char* v = eq + 1;
        while (*v == ' ' || *v == '\t') v++;
        size_t n = 0;
        int match = (size_t)(kend - p) == klen && strncasecmp(p, key, klen) == 0;
        if (*v == '"') {
            for (v++; *v && *v != '"'; v++) {
                if (match) {
                    if (n + 1 >= out_size) return -2;
                    out[n++] = *v;
                }
            }
            if (*v != '"') return -1;
            for (v++; *v == ' ' || *v == '\t'; v++) {
            }
            if (*v && *v != ';') return -1;
        } else {
            for (; *v && *v != ';' && *v != ' ' && *v != '\t'; v++) {
                if (match) {
                    if (n + 1 >= out_size) return -2;
                    out[n++] = *v;
                }
            }
        }
        if (match) {
            out[n] = 0;
            return 1;
        }
        p = strchr(v, ';');
    }
    return 0;
}

// 1 when the Host header names this server: localhost, a loopback address
// or the address the connection came in on. Anything else may be a foreign
// name rebound to this machine.
int ws_host_ok(ws_conn* c) {
    if (!c->has_host) return 0;
    char name[WS_HOST_SIZE];
    const char* h = c->host;
    size_t len;
    if (h[0] == '[') {
        h++;
        len = strcspn(h, "]");
    } else {
        len = strcspn(h, ":");
    }
    snprintf(name, sizeof(name), "%.*s", (int)len, h);
    if (strcasecmp(name, "localhost") == 0 || strcmp(name, "::1") == 0) return 1;
    in_addr a4;
    if (inet_pton(AF_INET, name, &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127) return 1;
    sockaddr_storage local = {};
    socklen_t alen = sizeof(local);
    if (getsockname(c->sock, (sockaddr*)&local, &alen) != 0) return 0;
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET)
        inet_ntop(AF_INET, &((sockaddr_in*)&local)->sin_addr, text, sizeof(text));
    else if (local.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((sockaddr_in6*)&local)->sin6_addr, text, sizeof(text));
    return text[0] && strcasecmp(name, text) == 0;
}

// 1 when nothing says the request comes from another site's page: the
// Origin and Referer, when present, must name this very host.
static int ws_same_origin(ws_conn* c) {
    if (c->fetch_site[0] && strcasecmp(c->fetch_site, "same-origin") != 0 &&
        strcasecmp(c->fetch_site, "none") != 0)
        return 0;
    char self[WS_HOST_SIZE + 8];
    snprintf(self, sizeof(self), "http://%s", c->host);
    size_t n = strlen(self);
    if (c->origin[0] && strcasecmp(c->origin, self) != 0) return 0;
    if (c->referer[0] &&
        !(strncasecmp(c->referer, self, n) == 0 && (c->referer[n] == 0 || c->referer[n] == '/')))
        return 0;
    return 1;
}

int ws_query_changes(const char* q) {
    return q && (q[0] == 'R' || (q[0] == 'd' && q[1] == '=' && q[2]));
}

int ws_check_request(ws_conn* c) {
    char shown[WS_HOST_SIZE];
    if (!ws_host_ok(c)) {
        slog_printf("Request refused: foreign Host %s\n", ws_masked(c->host, shown, sizeof(shown)));
        return c->has_host ? 403 : 400;
    }
    int changes = c->boundary[0] || c->form_body || ws_query_changes(c->query);
    if (!changes) return 0;
    // Changes come only from forms posted by this server's own pages.
    if (c->method != WS_POST) {
        slog_printf("Request refused: changes need POST\n");
        return 405;
    }
    if (!ws_same_origin(c)) {
        slog_printf("Request refused: cross-site %s\n",
                    ws_masked(c->origin[0] ? c->origin : c->referer, shown, sizeof(shown)));
        return 403;
    }
    return 0;
}
