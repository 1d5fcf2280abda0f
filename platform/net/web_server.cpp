// The file-transfer web server: listening thread, request parsing, multipart
// upload, folder pages and file download. Network input decides nothing about
// where files go except through names checked to stay inside the root.
#include "platform/net/web_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sstr.h"
#include "base/stime.h"

#define WS_RATE_GRACE_MS 10000    // a body may start slowly for this long ...
struct webserver_state webserver_state = {WEBSERVER_PORT, ".", {}, {nullptr}, {0}, {0}, {0}, 0, {0}, WS_RATE_GRACE_MS};

#define WS_LINE_SIZE 2048
#define WS_LINE_MAX 2046          // a line ends here even without a line feed
#define WS_IN_SIZE 4096
#define WS_OUT_SIZE 4096
#define WS_FILE_PIECE 32000
#define WS_WAIT_MS 5000           // silence that ends a request or an upload
#define WS_SLICE_MS 250           // waits look at the stop request this often
#define WS_HEAD_LINES 100         // request head: at most this many lines ...
#define WS_HEAD_MS 10000          // ... arriving within this time
#define WS_MIN_RATE 4096          // ... and then must average this many bytes a second
#define WS_FORM_MAX 2046          // a url-encoded form body
#define WS_PART_LINES 32          // header lines of one upload part
#define WS_BOUNDARY_MAX 200       // RFC 2046 allows 70
#define WS_PATH_SIZE 8192
#define WS_SEND_TIMEOUT_S 5
#define WS_MAX_LENGTH (1LL << 40)

enum { WS_GET = 0, WS_HEAD = 1, WS_POST = 2, WS_OTHER = 3 };

// Texts in English and Russian.
struct ws_texts {
    const char* title;
    const char* heading;
    const char* upload_prompt;
    const char* send;
    const char* create_dir;
    const char* col_name;
    const char* col_size;
    const char* col_time;
    const char* home;
    const char* parent;
    const char* remove;
    const char* remove_question;
    const char* yes;
    const char* no;
};

static const ws_texts g_texts[2] = {
    {"App File Storage", "App File Storage: ",
     "Please specify a file, or a set of files for upload on your device:", "Send", "Create directory", "Name", "Size",
     "Mod.time", "home", "parent directory", "(remove)", "<center><h1>Remove ", "YES", "NO"},
    {"Хранилище файлов приложения", "Хранилище файлов приложения: ",
     "Укажите один или несколько файлов, которые необходимо загрузить в хранилище:", "Загрузить", "Создать папку",
     "Имя", "Размер", "Изменен", "корневой каталог (основная папка)", "предыдущая папка", "(удалить)",
     "<center><h1>Удалить ", "ДА", "НЕТ"},
};

static int ws_russian() { return strstr(slocale_get_lang(), "ru_") != nullptr; }

static void ws_set_status(const char* text) { webserver_state.status.store(text, std::memory_order_release); }

static void ws_fail(const char* text) {
    ws_set_status(text);
    slog_printf("%s\n", text);
}

// "Kestrel webserver Mmm dd yyyy" from the compiler's date, day zero-padded
// like the engine banner's.
static const char* ws_server_name() {
    static char name[64];
    if (!name[0]) {
        char date[] = __DATE__;
        if (date[4] == ' ') date[4] = '0';
        snprintf(name, sizeof(name), "Kestrel webserver %s", date);
    }
    return name;
}

// One connection: buffered input shared by the head and the body, buffered
// output, and the parsed request.
struct ws_conn {
    int sock;
    int russian;
    uint8_t in[WS_IN_SIZE];
    size_t in_pos, in_len;
    int64_t body_left;  // body bytes not yet received; -1 while reading the head
    int in_end;         // end of stream or failed read
    char out[WS_OUT_SIZE];
    size_t out_len;
    int write_failed;
    uint32_t send_start;  // time of the last progress of a send
    char line[WS_LINE_SIZE];
    int method;
    char target[WS_LINE_SIZE];
    char* url_path;
    char* query;
    int64_t content_length;
    char boundary[WS_BOUNDARY_MAX + 1];
    int form_body;              // Content-Type is application/x-www-form-urlencoded
    char host[256];             // header values, empty when absent
    char origin[256];
    char referer[512];
    char fetch_site[32];
    int has_host;
    uint32_t rate_start;        // when the body began; 0 while reading the head
    int64_t body_received;
    int upload_status;          // 0, or the error status of a failed upload
    char form[WS_FORM_MAX + 1];
    char folder[WS_PATH_SIZE];  // real path of the folder being answered
    char path[WS_PATH_SIZE];    // scratch paths
    char path2[WS_PATH_SIZE];
};

static int ws_stop_requested() { return webserver_state.stop_request.load(std::memory_order_acquire) != 0; }

// 1 when the socket has data (or its end), 0 after timeout_ms of silence or
// a stop request, -1 on failure.
static int ws_wait_readable(int sock, int timeout_ms) {
    uint32_t start = stime_ms();
    for (;;) {
        if (ws_stop_requested()) return 0;
        uint32_t spent = stime_ms() - start;
        if (spent >= (uint32_t)timeout_ms) return 0;
        int slice = timeout_ms - (int)spent;
        if (slice > WS_SLICE_MS) slice = WS_SLICE_MS;
        pollfd p = {sock, POLLIN, 0};
        int r = poll(&p, 1, slice);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Refills the input buffer. 1 with data, 0 at the end, -1 on a failed read,
// -2 on a failed wait, -3 after timeout_ms of silence or on a stop request.
static int ws_fill(ws_conn* c, int timeout_ms) {
    if (c->in_pos < c->in_len) return 1;
    if (c->in_end) return 0;
    if (c->body_left == 0) {
        c->in_end = 1;
        return 0;
    }
    if (c->rate_start) {
        // A sender that trickles bytes cannot hold the only connection.
        uint64_t allowed = webserver_state.body_grace_ms + (uint64_t)c->body_received * 1000 / WS_MIN_RATE;
        uint32_t spent = stime_ms() - c->rate_start;
        if (spent >= allowed) {
            slog_printf("Request body too slow: dropped\n");
            c->in_end = 1;
            return -3;
        }
        if (allowed - spent < (uint64_t)timeout_ms) timeout_ms = (int)(allowed - spent);
    }
    int w = ws_wait_readable(c->sock, timeout_ms);
    if (w <= 0) {
        c->in_end = 1;
        return w == 0 ? -3 : -2;
    }
    size_t want = sizeof(c->in);
    if (c->body_left > 0 && (int64_t)want > c->body_left) want = (size_t)c->body_left;
    for (;;) {
        ssize_t n = recv(c->sock, c->in, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            c->in_end = 1;
            return n == 0 ? 0 : -1;
        }
        c->in_pos = 0;
        c->in_len = (size_t)n;
        if (c->body_left > 0) c->body_left -= n;
        c->body_received += n;
        return 1;
    }
}

// Output: texts are collected and sent whole; after a failed send nothing
// more is sent.
static void ws_flush(ws_conn* c) {
    size_t done = 0;
    c->send_start = stime_ms();
    while (!c->write_failed && done < c->out_len) {
        // A client that reads slowly or not at all cannot hold a stop request.
        if (ws_stop_requested()) {
            c->write_failed = 1;
            break;
        }
        pollfd p = {c->sock, POLLOUT, 0};
        int w = poll(&p, 1, WS_SLICE_MS);
        ssize_t n = -1;
        int again = w == 0 || (w < 0 && errno == EINTR);
        if (w > 0) {
            n = send(c->sock, c->out + done, c->out_len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            again = n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        }
        if (again && stime_ms() - c->send_start < WS_SEND_TIMEOUT_S * 1000u) continue;
        if (n > 0) c->send_start = stime_ms();
        if (n <= 0) {
            c->write_failed = 1;
            ws_fail("ERROR in write_line()");
            break;
        }
        done += (size_t)n;
    }
    c->out_len = 0;
}

static void ws_write(ws_conn* c, const void* data, size_t len) {
    const char* p = (const char*)data;
    while (len > 0 && !c->write_failed) {
        size_t room = sizeof(c->out) - c->out_len;
        size_t n = len < room ? len : room;
        memcpy(c->out + c->out_len, p, n);
        c->out_len += n;
        p += n;
        len -= n;
        if (c->out_len == sizeof(c->out)) ws_flush(c);
    }
}

static void ws_text(ws_conn* c, const char* text) { ws_write(c, text, strlen(text)); }

static void ws_printf(ws_conn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void ws_printf(ws_conn* c, const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    if (n > 0) ws_write(c, buf, (size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
}

// A name or path as page text: markup characters become entities.
static void ws_html(ws_conn* c, const char* text) {
    for (const char* p = text; *p; p++) {
        switch (*p) {
            case '<': ws_text(c, "&lt;"); break;
            case '>': ws_text(c, "&gt;"); break;
            case '&': ws_text(c, "&amp;"); break;
            case '"': ws_text(c, "&quot;"); break;
            case '\'': ws_text(c, "&#39;"); break;
            default: ws_write(c, p, 1);
        }
    }
}

// A name or path inside a link: everything but unreserved characters and '/'
// percent-encoded, so that decoding the request gives the name back ('+',
// '?', '%' and '#' included) and nothing leaves the attribute.
static void ws_url(ws_conn* c, const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    for (const unsigned char* p = (const unsigned char*)text; *p; p++) {
        unsigned char b = *p;
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
            b == '_' || b == '~' || b == '/') {
            ws_write(c, p, 1);
        } else {
            char e[3] = {'%', hex[b >> 4], hex[b & 15]};
            ws_write(c, e, 3);
        }
    }
}

// Reads one line of the request head: up to a line feed, WS_LINE_MAX bytes
// or the end of the stream; trailing bytes up to 0x20 removed. 1 for a line,
// 0 for the end of the stream before any byte, -1 for silence or failure,
// -2 for a line longer than WS_LINE_MAX.
static int ws_read_head_line(ws_conn* c, uint32_t head_start) {
    size_t n = 0;
    int got = 0;
    for (;;) {
        if (c->in_pos >= c->in_len) {
            uint32_t spent = stime_ms() - head_start;
            if (spent >= WS_HEAD_MS) return -1;
            int limit = (int)(WS_HEAD_MS - spent);
            int r = ws_fill(c, limit < WS_WAIT_MS ? limit : WS_WAIT_MS);
            if (r == -3) return -1;
            if (r == -2) {
                ws_fail("ERROR: select() failed in get_request()");
                return -1;
            }
            if (r < 0) {
                ws_fail("ERROR in read_line()");
                return -1;
            }
            if (r == 0) {
                if (!got) return 0;
                break;
            }
        }
        got = 1;
        char ch = (char)c->in[c->in_pos++];
        if (ch == '\n') break;
        if (n >= WS_LINE_MAX) return -2;
        c->line[n++] = ch;
    }
    while (n > 0 && (unsigned char)c->line[n - 1] <= 0x20) n--;
    c->line[n] = 0;
    return 1;
}

static int ws_hex(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// In place: "%" and two characters become the byte of their hex digits (as
// far as they are digits), '+' a space. A decoded zero byte ends the text.
static void ws_decode(char* s) {
    char* w = s;
    for (char* r = s; *r;) {
        if (*r == '%' && r[1] && r[2]) {
            int v = 0;
            for (int i = 1; i <= 2; i++) {
                int d = ws_hex(r[i]);
                if (d < 0) break;
                v = v * 16 + d;
            }
            *w++ = (char)v;
            r += 3;
        } else if (*r == '+') {
            *w++ = ' ';
            r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = 0;
}

// 1 when some '/'-separated component of the text is "..".
static int ws_has_dotdot(const char* s) {
    for (const char* p = s;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.') return 1;
        if (!e) return 0;
        p = e + 1;
    }
}

// A name for an action or an upload: not empty, no "." or ".." component,
// not ending with '/'.
static int ws_name_ok(const char* name) {
    if (!name || !name[0]) return 0;
    for (const char* p = name;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == 0 && !e) return 0;
        if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return 0;
        if (!e) return 1;
        p = e + 1;
    }
}

// 1 when the real path is the root or lies inside it.
static int ws_inside_root(const char* real) {
    const char* root = webserver_state.root;
    size_t lr = strlen(root);
    return strncmp(real, root, lr) == 0 && (real[lr] == 0 || real[lr] == '/');
}

// Real path of `path` into out (WS_PATH_SIZE); 0, or errno on failure.
static int ws_realpath(const char* path, char* out) {
    char* r = realpath(path, nullptr);
    if (!r) return errno ? errno : ENOENT;
    int err = 0;
    if (strlen(r) >= WS_PATH_SIZE) err = ENAMETOOLONG;
    else strcpy(out, r);
    free(r);
    return err;
}

// Builds c->path = folder + "/" + name for a checked name whose parent folder
// really lies inside the root. 0, or -1 when the name must not be used.
static int ws_entry_path(ws_conn* c, const char* name) {
    if (!ws_name_ok(name)) return -1;
    int n = snprintf(c->path, sizeof(c->path), "%s/%s", c->folder, name);
    if (n < 0 || (size_t)n >= sizeof(c->path)) return -1;
    // The parent of a nested name ("sub/file") must resolve inside the root too.
    strcpy(c->path2, c->path);
    char* slash = strrchr(c->path2, '/');
    *slash = 0;
    char parent[WS_PATH_SIZE];
    if (ws_realpath(c->path2, parent) != 0 || !ws_inside_root(parent)) return -1;
    return 0;
}

// The value of a header line when its name is `name` (any case), else null.
static const char* ws_header(const char* line, const char* name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0 || line[n] != ':') return nullptr;
    const char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    return v;
}

// Copies a header value, cut to fit.
static void ws_keep(char* out, size_t size, const char* value) { snprintf(out, size, "%s", value); }

// A parameter of a header value such as `type; key=value; key2="quoted"`:
// 1 with its value in out, 0 when absent or too long. Keys match in any case;
// quoted values may hold ';'. A backslash is kept as it is: browsers send
// Windows paths in file names unescaped and write a quote as %22.
static int ws_param(const char* value, const char* key, char* out, size_t out_size) {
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
                    if (n + 1 >= out_size) return 0;
                    out[n++] = *v;
                }
            }
            if (*v == '"') v++;
        } else {
            for (; *v && *v != ';' && *v != ' ' && *v != '\t'; v++) {
                if (match) {
                    if (n + 1 >= out_size) return 0;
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

// Parses the request head. 0 to answer, -1 to close without an answer, or an
// error status to answer with its page.
static int ws_get_request(ws_conn* c) {
    uint32_t head_start = stime_ms();
    c->method = WS_OTHER;
    c->content_length = 0;
    c->boundary[0] = 0;
    c->url_path = nullptr;
    c->query = nullptr;
    int status = 0;
    for (int index = 0;; index++) {
        if (index >= WS_HEAD_LINES) return 400;
        int r = ws_read_head_line(c, head_start);
        if (r == -2) {
            slog_printf("Request line too long\n");
            return 400;
        }
        if (r < 0) return -1;
        if (r == 0) {
            if (index == 0) return -1;
            break;
        }
        char* line = c->line;
        if (index == 0) {
            const char* rest = nullptr;
            if (strncmp(line, "GET ", 4) == 0) c->method = WS_GET, rest = line + 4;
            else if (strncmp(line, "HEAD ", 5) == 0) c->method = WS_HEAD, rest = line + 5;
            else if (strncmp(line, "POST ", 5) == 0) c->method = WS_POST, rest = line + 5;
            if (!rest) {
                status = 501;
            } else {
                while (*rest == ' ') rest++;
                size_t len = strcspn(rest, " ");
                memcpy(c->target, rest, len);
                c->target[len] = 0;
            }
        } else if (line[0] == 0) {
            break;
        } else if (const char* v = ws_header(line, "Content-Length")) {
            // Plain digits only: a wrapped or signed length would misplace the body's end.
            int64_t len = 0;
            int ok = *v != 0;
            for (; *v && ok; v++) {
                if (*v < '0' || *v > '9') ok = 0;
                else if ((len = len * 10 + (*v - '0')) > WS_MAX_LENGTH) ok = 0;
            }
            if (!ok) {
                slog_printf("Bad Content-Length\n");
                return 400;
            }
            c->content_length = len;
        } else if ((v = ws_header(line, "Content-Type"))) {
            if (strncasecmp(v, "multipart/form-data", 19) == 0) {
                if (!ws_param(v, "boundary", c->boundary, sizeof(c->boundary))) {
                    slog_printf("Multipart boundary missing or too long\n");
                    return 400;
                }
            } else if (strncasecmp(v, "application/x-www-form-urlencoded", 33) == 0) {
                c->form_body = 1;
            }
        } else if ((v = ws_header(line, "Host"))) {
            c->has_host = 1;
            ws_keep(c->host, sizeof(c->host), v);
        } else if ((v = ws_header(line, "Origin"))) {
            ws_keep(c->origin, sizeof(c->origin), v[0] ? v : "null");
        } else if ((v = ws_header(line, "Referer"))) {
            ws_keep(c->referer, sizeof(c->referer), v);
        } else if ((v = ws_header(line, "Sec-Fetch-Site"))) {
            ws_keep(c->fetch_site, sizeof(c->fetch_site), v);
        }
    }
    if (status) return status;
    // Split before decoding: an encoded '?' belongs to a name, as the page's
    // own links write it.
    char* q = strchr(c->target, '?');
    if (q) {
        *q = 0;
        ws_decode(q + 1);
        if (q[1]) c->query = q + 1;
    }
    ws_decode(c->target);
    c->url_path = c->target;
    // Control bytes never reach the terminal.
    char shown[WS_LINE_SIZE];
    size_t i = 0;
    for (; c->url_path[i]; i++) shown[i] = ((unsigned char)c->url_path[i] < 0x20 || c->url_path[i] == 0x7F) ? '?' : c->url_path[i];
    shown[i] = 0;
    printf("http req %d %s\n", c->method, shown);
    fflush(stdout);
    if (c->url_path[0] != '/' || ws_has_dotdot(c->url_path)) return 403;
    return 0;
}

// Body reading for the upload: one byte, -1 at its end.
static int ws_body_getc(ws_conn* c) {
    if (c->in_pos >= c->in_len && ws_fill(c, WS_WAIT_MS) <= 0) return -1;
    return c->in[c->in_pos++];
}

// Reads and drops the rest of the body: closing a socket with unread data
// resets the connection, and the client could lose the answer.
static void ws_drain(ws_conn* c) {
    c->in_pos = c->in_len;
    while (ws_fill(c, WS_WAIT_MS) > 0) c->in_pos = c->in_len;
}

// A part header line into c->line: 1, or 0 when the body ended first.
static int ws_bs_read_line(ws_conn* c) {
    size_t n = 0;
    int got = 0;
    for (;;) {
        int ch = ws_body_getc(c);
        if (ch < 0) {
            if (!got) return 0;
            break;
        }
        got = 1;
        if (ch == '\n') break;
        c->line[n++] = (char)ch;
        if (n >= WS_LINE_MAX) break;
    }
    while (n > 0 && (unsigned char)c->line[n - 1] <= 0x20) n--;
    c->line[n] = 0;
    return 1;
}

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

// Where the content of the current part goes.
struct ws_sink {
    sfs_handle f;
    int ok;
    char buf[WS_IN_SIZE];
    size_t len;
};

static void ws_sink_flush(ws_sink* s) {
    if (s->f && s->ok && s->len && sfs_write(s->buf, 1, s->len, s->f) != s->len) s->ok = 0;
    s->len = 0;
}

static void ws_sink_put(ws_sink* s, const char* data, size_t len) {
    if (!s->f) return;
    while (len > 0) {
        size_t room = sizeof(s->buf) - s->len;
        size_t n = len < room ? len : room;
        memcpy(s->buf + s->len, data, n);
        s->len += n;
        data += n;
        len -= n;
        if (s->len == sizeof(s->buf)) ws_sink_flush(s);
    }
}

// Feeds one byte; bytes that turn out not to be the delimiter go to the sink.
// 1 when the delimiter is complete.
static int ws_matcher_feed(ws_matcher* m, char ch, ws_sink* s) {
    while (m->k > 0 && ch != m->pat[m->k]) {
        int back = m->fail[m->k - 1];
        if (s) ws_sink_put(s, m->pat, (size_t)(m->k - back));
        m->k = back;
    }
    if (ch == m->pat[m->k]) {
        if (++m->k == m->len) {
            m->k = 0;
            return 1;
        }
        return 0;
    }
    if (s) ws_sink_put(s, &ch, 1);
    return 0;
}

// Ends the current part's file: complete parts take the old file's place,
// a part cut short leaves the old file as it was.
// 1 when the file was stored or there was none.
static int ws_sink_close(ws_sink* s, int complete) {
    if (!s->f) return 1;
    ws_sink_flush(s);
    int stored = sfs_close_replace(s->f, complete && s->ok) == 0 && complete && s->ok;
    if (!stored) slog_printf("Upload not stored\n");
    s->f = 0;
    s->len = 0;
    return stored;
}

// Opens the upload target for a part's file name, or gives 0 when the part
// is to be read and discarded.
static sfs_handle ws_open_upload(ws_conn* c, const char* file_name, int* refused) {
    *refused = 1;
    const char* name = file_name;
    const char* bs = strrchr(name, '\\');
    if (bs) name = bs + 1;
    if (ws_entry_path(c, name) != 0) {
        slog_printf("Upload refused: bad file name\n");
        return 0;
    }
    struct stat st;
    if (lstat(c->path, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // Writing through a link must not leave the served folder.
            char real[WS_PATH_SIZE];
            if (ws_realpath(c->path, real) != 0 || !ws_inside_root(real)) {
                slog_printf("Upload refused: link leads outside\n");
                return 0;
            }
            if (stat(real, &st) != 0) return 0;
        }
        if (!S_ISREG(st.st_mode)) {
            slog_printf("Upload refused: not a plain file\n");
            return 0;
        }
    }
    *refused = 0;
    sfs_handle f = sfs_open_for_replace(nullptr, c->path);
    if (!f) slog_printf("Can't create the uploaded file\n");
    return f;
}

// Stores the files of a multipart body in the request's folder (c->folder,
// or nothing when the target is no folder). 0 when every file was stored,
// else the error status of the first failure.
static int ws_store_upload(ws_conn* c, int folder_ok) {
    ws_matcher* m = (ws_matcher*)smem_alloc(sizeof(ws_matcher));
    ws_sink* sink = (ws_sink*)smem_alloc(sizeof(ws_sink));
    if (!m || !sink) {
        smem_free(m);
        smem_free(sink);
        return 500;
    }
    int status = folder_ok ? 0 : 404, closed = 0;
    memset(sink, 0, sizeof(*sink));
    // Preamble: up to the first "--boundary".
    ws_matcher_init(m, "--", c->boundary);
    int found = 0;
    for (int ch; !found && (ch = ws_body_getc(c)) >= 0;) found = ws_matcher_feed(m, (char)ch, nullptr);
    ws_matcher_init(m, "\r\n--", c->boundary);
    while (found) {
        int a = ws_body_getc(c), b = ws_body_getc(c);
        if (a == '-' && b == '-') {
            closed = 1;
            break;
        }
        if (a < 0 || b < 0) break;
        // Part headers.
        char field[256] = "", file_name[WS_LINE_SIZE] = "";
        int has_file = 0, lines = 0, ended = 0;
        for (;;) {
            if (!ws_bs_read_line(c) || ++lines > WS_PART_LINES) {
                ended = 1;
                break;
            }
            if (!c->line[0]) break;
            const char* v = ws_header(c->line, "Content-Disposition");
            if (!v) continue;
            if (!ws_param(v, "name", field, sizeof(field))) field[0] = 0;
            if (ws_param(v, "filename", file_name, sizeof(file_name))) has_file = file_name[0] != 0;
        }
        if (ended) {
            ws_fail("ERROR in bs_read_line()");
            break;
        }
        sink->ok = 1;
        sink->f = 0;
        if (has_file && folder_ok) {
            int refused = 0;
            sink->f = ws_open_upload(c, file_name, &refused);
            if (!sink->f && !status) status = refused ? 403 : 500;
        }
        // Content up to the next delimiter.
        found = 0;
        for (int ch; !found && (ch = ws_body_getc(c)) >= 0;) found = ws_matcher_feed(m, (char)ch, sink);
        int stored = ws_sink_close(sink, found);
        if (!found) break;  // cut short: answered below
        if (!stored && !status) status = 500;
    }
    ws_sink_close(sink, 0);
    if (!status && !closed) {
        slog_printf("Upload body ended before its last delimiter\n");
        status = 400;
    }
    // The rest of the body (the epilogue) is read: closing a socket with
    // unread data resets the connection, and the client could lose the answer.
    ws_drain(c);
    smem_free(m);
    smem_free(sink);
    return status;
}

static const char* ws_reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 501: return "Not Implemented";
        default: return "Internal Server Error";
    }
}

enum { WS_PAGE = 0, WS_FILE = 1, WS_NO_BODY = 2 };

// Status line and headers. The server's own pages may run no script at all;
// files always go out as downloads, never rendered from this origin.
static void ws_answer_head(ws_conn* c, int status, int kind, int64_t length, const char* file_name) {
    ws_printf(c, "HTTP/1.0 %d %s\r\n", status, ws_reason(status));
    ws_printf(c, "Server: %s\r\n", ws_server_name());
    ws_text(c, "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
    if (kind == WS_FILE) {
        ws_text(c, "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=UTF-8''");
        ws_url(c, file_name);
        ws_text(c, "\r\n");
    } else {
        ws_text(c, "Content-Type: text/html; charset=utf-8\r\n"
                   "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'\r\n");
    }
    if (length >= 0) ws_printf(c, "Content-Length: %lld\r\n", (long long)length);
    ws_text(c, "\r\n");
}

static void ws_error_page(ws_conn* c, int status) {
    ws_answer_head(c, status, WS_PAGE, -1, nullptr);
    ws_printf(c, "<HTML>\n<HEAD>\n<TITLE>Server Error %d</TITLE>\n</HEAD>\n\n", status);
    ws_printf(c, "<BODY>\n<H1>Server Error %d</H1>\n", status);
    ws_text(c, "<P>The request could not be completed.</P>\n</BODY>\n</HTML>\n");
    slog_printf("Server error %d: the request could not be completed\n", status);
}

static void ws_head(ws_conn* c, const ws_texts* t) {
    ws_text(c, "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
               "initial-scale=1\"><title>");
    ws_text(c, t->title);
    ws_text(c, "</title></head><body>\r\n");
}

static void ws_size_text(uint64_t size, char* out, size_t out_size) {
    static const char* const units[] = {"", "K", "M", "G"};
    int u = 0;
    while (size > 1024 && u < 3) {
        size /= 1024;
        u++;
    }
    if (size == 0) out[0] = 0;
    else snprintf(out, out_size, "%d%s", (int)size, units[u]);
}

static void ws_folder_page(ws_conn* c, const ws_texts* t, int root_flag) {
    ws_head(c, t);
    ws_text(c, "<h1>");
    ws_text(c, t->heading);
    ws_html(c, c->url_path);
    ws_text(c, "</h1>\r\n");
    ws_text(c, "<form action=\"");
    ws_url(c, c->url_path);
    ws_text(c, "\" enctype=\"multipart/form-data\" method=\"post\" accept-charset=\"utf-8\"><p>");
    ws_text(c, t->upload_prompt);
    ws_text(c, "<br>\r\n");
    for (int i = 1; i <= 4; i++) ws_printf(c, "<input type=\"file\" name=\"f%d\" size=\"40\"><br>\r\n", i);
    ws_printf(c, "<input type=\"submit\" value=\"%s\"></p></form>\r\n", t->send);
    ws_text(c, "<form action=\"");
    ws_url(c, c->url_path);
    ws_printf(c, "\" method=\"post\" accept-charset=\"utf-8\"><input type=\"text\" name=\"d\" size=\"40\"> "
                 "<input type=\"submit\" value=\"%s\"></form>\r\n", t->create_dir);
    ws_printf(c, "<table><tr><th>%s</th><th>%s</th><th>%s</th><th></th></tr>\r\n", t->col_name, t->col_size, t->col_time);
    if (!root_flag) {
        ws_printf(c, "<tr><td><a href=\"/\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n", t->home);
        ws_printf(c, "<tr><td><a href=\"../\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n", t->parent);
    }
    slist list;
    slist_init(&list);
    sfs_find_info* info = (sfs_find_info*)smem_alloc(sizeof(sfs_find_info));
    if (info) {
        memset(info, 0, sizeof(*info));
        int n = snprintf(c->path, sizeof(c->path), "%s/", c->folder);
        info->path = c->path;
        if (n > 0 && (size_t)n < sizeof(c->path) && sfs_find_first(info)) {
            do {
                if (strcmp(info->name, ".") == 0 || strcmp(info->name, "..") == 0) continue;
                slist_add_item(info->name, info->is_folder ? 1 : 0, &list);
            } while (sfs_find_next(info));
        }
        sfs_find_close(info);
        smem_free(info);
    }
    slist_sort(&list);
    for (uint32_t i = 0; i < slist_get_count(&list); i++) {
        const char* name = slist_get_item((int)i, &list);
        int is_folder = slist_get_attr((int)i, &list) == 1;
        ws_text(c, "<tr><td><a href=\"");
        ws_url(c, name);
        if (is_folder) ws_text(c, "/");
        ws_text(c, "\">");
        if (is_folder) ws_text(c, "<b>");
        ws_html(c, name);
        if (is_folder) ws_text(c, "/</b>");
        ws_text(c, "</a></td>");
        char size_text[32] = "", time_text[64] = "";
        if (!is_folder) {
            int n = snprintf(c->path2, sizeof(c->path2), "%s/%s", c->folder, name);
            struct stat st;
            int ok = n > 0 && (size_t)n < sizeof(c->path2) && lstat(c->path2, &st) == 0;
            if (ok && S_ISLNK(st.st_mode)) {
                // A link is described only when it stays inside.
                char real[WS_PATH_SIZE];
                ok = ws_realpath(c->path2, real) == 0 && ws_inside_root(real) && stat(real, &st) == 0;
            }
            struct tm tmv;
            time_t mt = ok ? st.st_mtime : 0;
            if (ok && localtime_r(&mt, &tmv)) {
                ws_size_text((uint64_t)st.st_size, size_text, sizeof(size_text));
                snprintf(time_text, sizeof(time_text), "%04d.%02d.%02d %02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
                         tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
            }
        }
        ws_printf(c, "<td>%s</td><td>%s</td><td><a href=\"?r", size_text, time_text);
        ws_url(c, name);
        ws_printf(c, "\"><font color=\"red\">%s</font></a></td></tr>\r\n", t->remove);
    }
    slist_deinit(&list);
    ws_text(c, "</table>\r\n");
    ws_text(c, "</body></html>\r\n");
}

static void ws_remove_question(ws_conn* c, const ws_texts* t, const char* name) {
    ws_head(c, t);
    ws_text(c, t->remove_question);
    ws_text(c, "\"");
    ws_html(c, name);
    // The removal itself is a POST of this page's own form.
    ws_text(c, "\"?<br><form method=\"post\" action=\"");
    ws_url(c, c->url_path);
    ws_text(c, "?R");
    ws_url(c, name);
    ws_printf(c, "\"><input type=\"submit\" value=\"%s\"></form> <a href=\"", t->yes);
    ws_url(c, c->url_path);
    ws_printf(c, "\"><font color=\"red\">%s</font></a></h1></center>", t->no);
    ws_text(c, "</body></html>\r\n");
}

// Request text for the log: control bytes masked, so that it can neither
// drive the terminal nor forge lines.
static const char* ws_masked(const char* text, char* out, size_t size) {
    size_t i = 0;
    for (; text[i] && i + 1 < size; i++) out[i] = ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) ? '?' : text[i];
    out[i] = 0;
    return out;
}

// 1 when the query asks to change something (remove or create).
static int ws_query_changes(const char* q) { return q && (q[0] == 'R' || (q[0] == 'd' && q[1] == '=' && q[2])); }

// Runs the folder's query action: 0, 1 when the removal question replaces
// the page, or the error status of a refused or failed action.
static int ws_query_action(ws_conn* c, const ws_texts* t) {
    const char* q = c->query;
    if (!q) return 0;
    char shown[WS_LINE_SIZE];
    if (q[0] == 'R') {
        if (ws_entry_path(c, q + 1) != 0) {
            slog_printf("Removal refused\n");
            return 403;
        }
        if (sfs_remove(c->path) != 0) {
            slog_printf("Can't remove %s\n", ws_masked(q + 1, shown, sizeof(shown)));
            return 404;
        }
    } else if (q[0] == 'r' && ws_name_ok(q + 1)) {
        ws_remove_question(c, t, q + 1);
        return 1;
    } else if (q[0] == 'd' && q[1] == '=' && q[2]) {
        if (ws_entry_path(c, q + 2) != 0) {
            slog_printf("Folder creation refused\n");
            return 403;
        }
        if (sfs_mkdir(c->path, 0777) != 0) {
            slog_printf("Can't create folder %s\n", ws_masked(q + 2, shown, sizeof(shown)));
            return 500;
        }
    }
    return 0;
}

// Answers the request: folder page, file or error page.
static void ws_return_resource(ws_conn* c, int folder_ok) {
    const ws_texts* t = &g_texts[c->russian];
    if (c->upload_status) {
        ws_error_page(c, c->upload_status);
        return;
    }
    if (folder_ok) {
        // The page goes out whole once the action's result is known.
        size_t mark = c->out_len;
        ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
        int r = ws_query_action(c, t);
        if (r > 1) {
            c->out_len = mark;
            ws_error_page(c, r);
        } else if (r == 0) {
            ws_folder_page(c, t, strcmp(c->url_path, "/") == 0);
        }
        return;
    }
    // c->folder holds the real path of the target when it resolved.
    snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
    char real[WS_PATH_SIZE];
    int err = ws_realpath(c->path, real);
    if (err == 0 && !ws_inside_root(real)) {
        ws_error_page(c, 403);
        return;
    }
    struct stat st;
    if (err == 0 && stat(real, &st) != 0) err = errno;
    // Only plain files: opening a pipe or a device could block or never end.
    if (err == 0 && !S_ISREG(st.st_mode)) err = ENOENT;
    errno = 0;
    sfs_handle f = err == 0 ? sfs_open(nullptr, real, "rb") : 0;
    if (!f) {
        if (err == 0) err = errno;
        ws_error_page(c, err == EACCES ? 401 : 404);
        return;
    }
    const char* base = strrchr(c->url_path, '/');
    ws_answer_head(c, 200, WS_FILE, (int64_t)st.st_size, base ? base + 1 : c->url_path);
    ws_flush(c);
    char* buf = (char*)smem_alloc(WS_FILE_PIECE);
    if (!buf) {
        slog_printf("%s: %d\n", "ERROR in return_resource()", -4);
    } else {
        while (!c->write_failed) {
            size_t n = sfs_read(buf, 1, WS_FILE_PIECE, f);
            if (n == 0) {
                if (!sfs_eof(f)) {
                    ws_fail("ERROR reading from file");
                    slog_printf("%s: %d\n", "ERROR in return_resource()", -1);
                }
                break;
            }
            ws_write(c, buf, n);
            ws_flush(c);
            if (c->write_failed || ws_stop_requested()) {
                if (!ws_stop_requested()) {
                    ws_fail("ERROR sending file");
                    slog_printf("%s: %d\n", "ERROR in return_resource()", -3);
                }
                break;
            }
        }
        smem_free(buf);
    }
    if (sfs_close(f) != 0) slog_printf("ERROR in closing resource\n");
}

// 1 when the Host header names this server: localhost, a loopback address
// or the address the connection came in on. Anything else may be a foreign
// name rebound to this machine.
static int ws_host_ok(ws_conn* c) {
    if (!c->has_host) return 0;
    char name[256];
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
    if (local.ss_family == AF_INET) inet_ntop(AF_INET, &((sockaddr_in*)&local)->sin_addr, text, sizeof(text));
    else if (local.ss_family == AF_INET6) inet_ntop(AF_INET6, &((sockaddr_in6*)&local)->sin6_addr, text, sizeof(text));
    return text[0] && strcasecmp(name, text) == 0;
}

// 1 when nothing says the request comes from another site's page: the
// Origin and Referer, when present, must name this very host.
static int ws_same_origin(ws_conn* c) {
    if (c->fetch_site[0] && strcasecmp(c->fetch_site, "same-origin") != 0 && strcasecmp(c->fetch_site, "none") != 0)
        return 0;
    char self[300];
    snprintf(self, sizeof(self), "http://%s", c->host);
    size_t n = strlen(self);
    if (c->origin[0] && strcasecmp(c->origin, self) != 0) return 0;
    if (c->referer[0] && !(strncasecmp(c->referer, self, n) == 0 && (c->referer[n] == 0 || c->referer[n] == '/')))
        return 0;
    return 1;
}

// Starts reading the body the head announced; what the head's reads
// already took in comes first.
static void ws_begin_body(ws_conn* c) {
    int64_t buffered = (int64_t)(c->in_len - c->in_pos);
    if (buffered > c->content_length) c->in_len = c->in_pos + (size_t)c->content_length, buffered = c->content_length;
    c->body_left = c->content_length - buffered;
    c->in_end = 0;
    c->rate_start = stime_ms();
    if (!c->rate_start) c->rate_start = 1;
    c->body_received = buffered;
}

// Checks a request before anything is done for it: 0, or an error status.
static int ws_check_request(ws_conn* c) {
    char shown[WS_LINE_SIZE];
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
        slog_printf("Request refused: cross-site %s\n", ws_masked(c->origin[0] ? c->origin : c->referer, shown, sizeof(shown)));
        return 403;
    }
    return 0;
}

int webserver_handle_connection(int socket) {
    if (socket < 0) return -1;
    ws_conn* c = (ws_conn*)smem_alloc(sizeof(ws_conn));
    if (!c) return -1;
    memset(c, 0, sizeof(*c));
    c->sock = socket;
    c->body_left = -1;
    c->russian = ws_russian();
    // A client that stops reading cannot hold a send for ever.
    timeval tv = {WS_SEND_TIMEOUT_S, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int r = ws_get_request(c);
    if (r > 0) {
        ws_error_page(c, r);
    } else if (r == 0) {
        // The folder that the target names, when it really is one inside the root.
        snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
        struct stat st;
        int folder_ok = ws_realpath(c->path, c->folder) == 0 && ws_inside_root(c->folder) &&
                        stat(c->folder, &st) == 0 && S_ISDIR(st.st_mode);
        if (c->method == WS_POST && c->form_body && c->content_length > 0 && c->content_length <= WS_FORM_MAX) {
            // A form of this server's pages: its fields act like a query.
            ws_begin_body(c);
            size_t n = 0;
            for (int ch; n < WS_FORM_MAX && (ch = ws_body_getc(c)) >= 0;) c->form[n++] = (char)ch;
            c->form[n] = 0;
            if (!c->query && n) {
                ws_decode(c->form);
                c->query = c->form;
            }
        }
        size_t len = strlen(c->url_path);
        int status = ws_check_request(c);
        if (!status && c->method == WS_POST && c->form_body && c->content_length > WS_FORM_MAX) status = 413;
        if (status) {
            if (c->content_length > 0 && c->body_left < 0) {
                ws_begin_body(c);
                ws_drain(c);
            }
            ws_error_page(c, status);
        } else if (folder_ok && len > 0 && c->url_path[len - 1] != '/') {
            // Relative links of a folder page only work below a path ending in '/'.
            if (c->content_length > 0 && c->body_left < 0) {
                ws_begin_body(c);
                ws_drain(c);
            }
            ws_text(c, "HTTP/1.0 301 Moved Permanently\r\nLocation: ");
            ws_url(c, c->url_path);
            ws_text(c, "/\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } else {
            if (c->method == WS_POST && c->boundary[0] && c->content_length > 0) {
                ws_begin_body(c);
                c->upload_status = ws_store_upload(c, folder_ok);
            }
            ws_return_resource(c, folder_ok);
        }
    }
    ws_flush(c);
    smem_free(c);
    return r < 0 ? -1 : 0;
}

void* webserver_thread(void* arg) {
    struct webserver_state& s = webserver_state;
    s.started.store(1);
    ws_set_status(ws_russian() ? "Запуск вебсервера ..." : "Starting webserver ...");
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ls < 0) {
        ws_fail("ERROR: Couldn't create listening socket");
        s.finished.store(1);
        return nullptr;
    }
    int one = 1;
    if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ws_fail("ERROR in setcoskopt()");
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(s.loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    int ok = 0;
    if (bind(ls, (sockaddr*)&addr, sizeof(addr)) != 0) {
        const char* e = "ERROR: Couldn't bind listening socket";
        ws_set_status(e);
        slog_printf("%s %s\n", e, strerror(errno));
    } else if (listen(ls, 4) != 0) {
        ws_fail("ERROR in listen()");
    } else {
        ok = 1;
        socklen_t alen = sizeof(addr);
        if (getsockname(ls, (sockaddr*)&addr, &alen) == 0) s.bound_port.store(ntohs(addr.sin_port));
    }
    while (ok && !ws_stop_requested()) {
        ws_set_status(ws_russian() ? "Активен ..." : "Working ...");
        pollfd p = {ls, POLLIN, 0};
        int r = poll(&p, 1, WS_SLICE_MS);
        if (r < 0 && errno != EINTR) {
            ws_fail("ERROR in select()");
            break;
        }
        if (r <= 0) continue;
        int cs = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (cs < 0) {
            // A client that gave up before the accept is no reason to stop serving.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            ws_fail("ERROR in accept()");
            break;
        }
        webserver_handle_connection(cs);
        shutdown(cs, SHUT_RDWR);
        if (close(cs) != 0) {
            ws_fail("ERROR in closing connection socket");
            break;
        }
    }
    shutdown(ls, SHUT_RDWR);
    if (close(ls) != 0) ws_fail("ERROR in closing listener socket");
    s.finished.store(1);
    return nullptr;
}

const char* webserver_get_status() {
    const char* s = webserver_state.status.load(std::memory_order_acquire);
    return s ? s : "";
}

int webserver_is_running() {
    return (!sthread_is_empty(&webserver_state.thread) || webserver_state.started.load()) && !webserver_state.finished.load();
}

int webserver_start(const char* folder) {
    struct webserver_state& s = webserver_state;
    if (!sthread_is_empty(&s.thread) || s.started.load()) {
        // Also a thread let go by a stop that timed out: it still uses this record.
        if (!s.finished.load()) {
            slog_printf("Webserver already running\n");
            return -1;
        }
        if (!sthread_is_empty(&s.thread)) sthread_destroy(&s.thread, INT_MAX);
    }
    // A write to a closed connection must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    char* path = sfs_make_filename(nullptr, folder ? folder : "1:/", SFS_MAKE_REAL);
    char* real = path ? realpath(path, nullptr) : nullptr;
    smem_free(path);
    int bad = !real || strcmp(real, "/") == 0;
    if (!bad) {
        s.root[0] = 0;
        bad = sstr_append(s.root, sizeof(s.root), real) != 0;
    }
    free(real);
    if (bad) {
        // Never serve the whole file system, nor a cut path.
        snprintf(s.root, sizeof(s.root), ".");
        ws_fail("ERROR: (webserver init) bad folder");
        return -1;
    }
    s.started.store(0);
    s.stop_request.store(0);
    s.finished.store(0);
    s.bound_port.store(0);
    if (sthread_create(&s.thread, nullptr, webserver_thread, nullptr) != 0) {
        ws_fail("ERROR: (webserver init) pthread_create failed");
        return -1;
    }
    return 0;
}

int webserver_stop() {
    struct webserver_state& s = webserver_state;
    // The thread record, not `started`: a stop right after the start must
    // still reach a thread that has not run its first line yet.
    if (sthread_is_empty(&s.thread)) return 0;
    s.stop_request.store(1);
    for (int i = 0; i < 250 && !s.finished.load(); i++) stime_sleep_ms(20);
    if (s.finished.load()) {
        sthread_destroy(&s.thread, INT_MAX);
        return 0;
    }
    // Never cancelled: every wait of the thread looks at the stop request,
    // so it ends by itself soon.
    slog_printf("Webserver thread did not end in time\n");
    sthread_destroy(&s.thread, 0);
    return 1;
}

void webserver_set_test_binding(uint16_t port, int loopback_only) {
    webserver_state.port = port;
    webserver_state.loopback_only = (uint8_t)(loopback_only != 0);
}

int net_get_addresses(void* context, char** main_address, char** all_addresses) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        slog_printf("getifaddrs() error %d\n", errno);
        return -2;
    }
    char* all = smem_strdup("");
    int have_main = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr || !a->ifa_name || strcmp(a->ifa_name, "lo") == 0) continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = "";
        const void* src = family == AF_INET ? (const void*)&((sockaddr_in*)a->ifa_addr)->sin_addr
                                            : (const void*)&((sockaddr_in6*)a->ifa_addr)->sin6_addr;
        if (!inet_ntop(family, src, text, sizeof(text))) {
            slog_printf("%s: inet_ntop failed!\n", a->ifa_name);
            continue;
        }
        slog_printf("%s: %s\n", a->ifa_name, text);
        if (family == AF_INET6 || !strstr(text, "127.0.0.1")) {
            if (all) all = smem_strcat(all, text);
            if (all) all = smem_strcat(all, " ");
        }
        // The first IPv4 address of any up interface reaches the server:
        // interface names differ from machine to machine.
        if (family == AF_INET && !have_main) {
            have_main = 1;
            if (main_address) *main_address = smem_strdup(text);
        }
    }
    freeifaddrs(list);
    if (all) {
        size_t len = strlen(all);
        if (len > 0 && all[len - 1] == ' ') all[len - 1] = 0;
    }
    if (all_addresses) *all_addresses = all;
    else smem_free(all);
    return 0;
}
