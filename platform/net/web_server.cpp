// The file-transfer web server: a few workers that accept connections and
// answer them (folder pages, downloads, multipart uploads, folder actions),
// a listening thread that collects the heads of those whose request comes
// slowly, and the limits that keep any one client from holding it. Network
// input decides nothing about where files go except through names checked to
// stay inside the root.
#include "platform/net/web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sstr.h"
#include "base/stime.h"

struct webserver_state webserver_state = {
    WEBSERVER_PORT,      ".", {}, {nullptr}, {0}, {0}, {0}, 0, {0}, {WEBSERVER_HEAD_MS}, {WEBSERVER_GRACE_MS},
    {WEBSERVER_MIN_RATE}};

#define WS_LINE_SIZE 2048
#define WS_LINE_MAX 2046   // a line ends here even without a line feed
#define WS_HEAD_MAX 16384  // a request head must fit in this
#define WS_HEAD_LINES 100  // ... with at most this many lines
#define WS_IN_SIZE 65536
#define WS_OUT_SIZE 16384
#define WS_SEND_PIECE (1 << 20)  // most a sendfile call is asked to send
#define WS_FILE_PIECE 65536      // reads and sends where sendfile cannot work
#define WS_WAIT_MS 5000          // silence that ends a body or an upload
#define WS_SEND_TIMEOUT_MS 5000  // a client that takes nothing for this long is dropped
#define WS_SLICE_MS 250          // waits look at the stop request this often
#define WS_DRAIN_MAX 65536       // body bytes read after refusing a request
#define WS_LINGER_MS 1000        // ... for at most this long
#define WS_FORM_MAX 2046         // a url-encoded form body
#define WS_PART_LINES 32         // header lines of one upload part
#define WS_UPLOAD_FILES 256      // files of one upload
#define WS_BOUNDARY_MAX 200      // RFC 2046 allows 70
#define WS_PATH_SIZE 8192
#define WS_MAX_LENGTH (1LL << 40)
#define WS_WORKERS 4       // connections answered at once
#define WS_PENDING_MAX 64  // parked connections: head still coming, or waiting for a worker
#define WS_BACKLOG 16
#define WS_CLEAN_DEPTH 32        // leftover search: folder depth ...
#define WS_CLEAN_ENTRIES 200000  // ... and entries looked at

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
     "Please specify a file, or a set of files for upload on your device:", "Send", "Create directory",
     "Name", "Size", "Mod.time", "home", "parent directory", "(remove)", "<center><h1>Remove ", "YES", "NO"},
    {"Хранилище файлов приложения", "Хранилище файлов приложения: ",
     "Укажите один или несколько файлов, которые необходимо загрузить в хранилище:", "Загрузить",
     "Создать папку", "Имя", "Размер", "Изменен", "корневой каталог (основная папка)", "предыдущая папка",
     "(удалить)", "<center><h1>Удалить ", "ДА", "НЕТ"},
};

static int ws_russian() {
    return strstr(slocale_get_lang(), "ru_") != nullptr;
}

static void ws_set_status(const char* text) {
    webserver_state.status.store(text, std::memory_order_release);
}

static void ws_fail(const char* text) {
    ws_set_status(text);
    slog_printf("%s\n", text);
}

// "Kestrel webserver Mmm dd yyyy" from the compiler's date, day zero-padded
// like the engine banner's.
static const char* ws_server_name() {
    static const struct name_text {
        char text[64];
        name_text() {
            char date[] = __DATE__;
            if (date[4] == ' ') date[4] = '0';
            snprintf(text, sizeof(text), "Kestrel webserver %s", date);
        }
    } name;
    return name.text;
}

static int ws_stop_requested() {
    return webserver_state.stop_request.load(std::memory_order_acquire) != 0;
}

// A connection while its request head comes in. The head is read without
// waiting, by the worker that accepted it and, when it comes slowly, by the
// listening thread, so that a client sending slowly holds no worker.
enum { WS_READING = 0, WS_READY = 1 };
struct ws_pending {
    int sock;
    int state;
    uint32_t start;  // accepted at
    uint64_t order;  // when it became ready, for first come first served
    uint32_t len;
    uint32_t scan;  // bytes looked at for the head's end
    uint32_t line_len;
    uint32_t lines;
    uint8_t line_blank;  // the current line holds only bytes up to 0x20
    uint8_t complete;    // the empty line that ends the head came
    uint8_t eof;         // the client ended its side
    uint8_t buf[WS_HEAD_MAX];
};

// One exchange as a worker answers it: the collected head and the body in
// buffered input, buffered output, the parsed request and the exchange's
// byte count for its minimum rate.
struct ws_conn {
    int sock;
    int russian;
    size_t in_pos, in_len;
    int64_t body_left;  // body bytes not yet received; -1 while no body is read
    int in_end;         // end of stream or failed read
    int head_eof;       // the stream ended within the head
    size_t out_len;
    int write_failed;
    int dropped;             // too slow, silent or stopped: reset, never lingered on
    uint32_t xfer_start;     // when the exchange began
    uint64_t xfer_bytes;     // body bytes received and sent bytes the client took
    uint64_t queued;         // bytes handed to the socket
    uint64_t delivered;      // ... of which the client has taken (acknowledged)
    uint32_t last_progress;  // when the client last took bytes
    int method;
    char* url_path;
    char* query;
    int64_t content_length;
    char boundary[WS_BOUNDARY_MAX + 1];
    int form_body;   // Content-Type is application/x-www-form-urlencoded
    char host[256];  // header values, empty when absent
    char origin[256];
    char referer[512];
    char fetch_site[32];
    int has_host;
    int changed;  // an upload stored its files
    // Buffers below are not cleared between exchanges.
    char line[WS_LINE_SIZE];
    char target[WS_LINE_SIZE];
    char form[WS_FORM_MAX + 1];
    char folder[WS_PATH_SIZE];  // real path of the folder being answered
    char path[WS_PATH_SIZE];    // scratch paths
    char path2[WS_PATH_SIZE];
    char out[WS_OUT_SIZE];
    uint8_t in[WS_IN_SIZE];
};
static_assert(WS_IN_SIZE >= WS_HEAD_MAX, "a collected head fits the input buffer");

// Milliseconds left before the exchange falls below its minimum rate: a
// grace, then the time its bytes so far allow. 0 when it has fallen below.
static uint32_t ws_time_left(const ws_conn* c) {
    uint32_t rate = webserver_state.min_rate.load(std::memory_order_relaxed);
    if (!rate) rate = 1;
    uint64_t allowed = webserver_state.grace_ms.load(std::memory_order_relaxed) + c->xfer_bytes * 1000 / rate;
    uint32_t spent = stime_ms() - c->xfer_start;
    if (spent >= allowed) return 0;
    uint64_t left = allowed - spent;
    return left > INT_MAX ? INT_MAX : (uint32_t)left;
}

// 1 when the socket is ready for `events` (or has failed), 0 after
// timeout_ms or on a stop request, -1 when the wait fails.
static int ws_wait(int sock, short events, uint32_t timeout_ms) {
    uint32_t start = stime_ms();
    for (;;) {
        if (ws_stop_requested()) return 0;
        uint32_t spent = stime_ms() - start;
        if (spent >= timeout_ms) return 0;
        uint32_t slice = timeout_ms - spent;
        if (slice > WS_SLICE_MS) slice = WS_SLICE_MS;
        pollfd p = {sock, events, 0};
        int r = poll(&p, 1, (int)slice);
        if (r > 0) return 1;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Refills the input buffer from the body. 1 with data, 0 at the end, -1 on
// a failed read, -2 on a failed wait, -3 after timeout_ms of silence, on a
// stop request or when the exchange is too slow.
static int ws_fill(ws_conn* c, uint32_t timeout_ms) {
    if (c->in_pos < c->in_len) return 1;
    if (c->in_end) return 0;
    if (c->body_left == 0) {
        c->in_end = 1;
        return 0;
    }
    for (;;) {
        uint32_t left = ws_time_left(c);
        if (left == 0) {
            slog_printf("Client too slow: dropped\n");
            c->dropped = 1;
            c->in_end = 1;
            return -3;
        }
        int w = ws_wait(c->sock, POLLIN, left < timeout_ms ? left : timeout_ms);
        if (w == 0 && !ws_stop_requested() && ws_time_left(c) == 0) continue;  // said above
        if (w <= 0) {
            if (w == 0 && ws_stop_requested()) c->dropped = 1;
            c->in_end = 1;
            return w == 0 ? -3 : -2;
        }
        size_t want = sizeof(c->in);
        if (c->body_left > 0 && (int64_t)want > c->body_left) want = (size_t)c->body_left;
        ssize_t n = recv(c->sock, c->in, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            c->in_end = 1;
            return n == 0 ? 0 : -1;
        }
        c->in_pos = 0;
        c->in_len = (size_t)n;
        if (c->body_left > 0) c->body_left -= n;
        c->xfer_bytes += (uint64_t)n;
        return 1;
    }
}

// Counts what the client has taken of the bytes handed to the socket: what
// the socket still holds does not count, or a send buffer of megabytes would
// let a slow reader pass for a fast one.
static void ws_count_delivered(ws_conn* c) {
    int outq = 0;
    if (ioctl(c->sock, SIOCOUTQ, &outq) != 0 || outq < 0) outq = 0;
    uint64_t delivered = c->queued > (uint64_t)outq ? c->queued - (uint64_t)outq : 0;
    if (delivered > c->delivered) {
        c->xfer_bytes += delivered - c->delivered;
        c->delivered = delivered;
        c->last_progress = stime_ms();
    }
}

// Waits for room to send: 1, or 0 when the client is too slow, has taken
// nothing for WS_SEND_TIMEOUT_MS, or the server stops (the client is then
// dropped).
static int ws_wait_writable(ws_conn* c) {
    for (;;) {
        if (ws_stop_requested()) {
            c->dropped = 1;
            return 0;
        }
        ws_count_delivered(c);
        uint32_t left = ws_time_left(c);
        uint32_t quiet = stime_ms() - c->last_progress;
        if (left == 0 || quiet >= WS_SEND_TIMEOUT_MS) {
            slog_printf(left == 0 ? "Client too slow: dropped\n" : "Client stopped reading: dropped\n");
            c->dropped = 1;
            return 0;
        }
        uint32_t slice = WS_SLICE_MS;
        if (left < slice) slice = left;
        if (WS_SEND_TIMEOUT_MS - quiet < slice) slice = WS_SEND_TIMEOUT_MS - quiet;
        pollfd p = {c->sock, POLLOUT, 0};
        int r = poll(&p, 1, (int)slice);
        if (r > 0) return 1;  // also an error: the next send reports it
        if (r < 0 && errno != EINTR) return 0;
    }
}

// Bytes handed to the socket; they count for the exchange's rate once the
// client has taken them.
static void ws_sent(ws_conn* c, size_t n) {
    c->queued += n;
}

// Output: texts are collected and sent whole; after a failed send nothing
// more is sent. `more`: a file follows at once.
static void ws_flush(ws_conn* c, int more = 0) {
    size_t done = 0;
    while (!c->write_failed && done < c->out_len) {
        ssize_t n = send(c->sock, c->out + done, c->out_len - done,
                         MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n > 0) {
            done += (size_t)n;
            ws_sent(c, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ws_wait_writable(c)) continue;
        c->write_failed = 1;
        if (!ws_stop_requested()) ws_fail("ERROR in write_line()");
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

static void ws_text(ws_conn* c, const char* text) {
    ws_write(c, text, strlen(text));
}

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
            case '<':
                ws_text(c, "&lt;");
                break;
            case '>':
                ws_text(c, "&gt;");
                break;
            case '&':
                ws_text(c, "&amp;");
                break;
            case '"':
                ws_text(c, "&quot;");
                break;
            case '\'':
                ws_text(c, "&#39;");
                break;
            default:
                ws_write(c, p, 1);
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
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
            b == '.' || b == '_' || b == '~' || b == '/') {
            ws_write(c, p, 1);
        } else {
            char e[3] = {'%', hex[b >> 4], hex[b & 15]};
            ws_write(c, e, 3);
        }
    }
}

// Looks at newly read head bytes for the head's end, by the rules that
// parsing applies later: the first line whose bytes are all up to 0x20,
// after the request line. 1 when the head is complete, or when parsing
// would refuse it anyway (a line longer than WS_LINE_MAX, too many lines).
static int ws_head_scan(ws_pending* p) {
    for (; p->scan < p->len; p->scan++) {
        uint8_t ch = p->buf[p->scan];
        if (ch == '\n') {
            if (p->lines >= 1 && p->line_blank) {
                p->complete = 1;
                return 1;
            }
            p->lines++;
            p->line_len = 0;
            p->line_blank = 1;
            if (p->lines >= WS_HEAD_LINES) return 1;
            continue;
        }
        if (++p->line_len > WS_LINE_MAX) return 1;
        if (ch > 0x20) p->line_blank = 0;
    }
    return 0;
}

// Reads what has arrived of a head without waiting. 1 when the head is done
// (complete, cut or ended by the client), 0 to wait for more, -1 on failure.
static int ws_head_recv(ws_pending* p) {
    for (;;) {
        if (p->len >= WS_HEAD_MAX) return 1;
        ssize_t n = recv(p->sock, p->buf + p->len, WS_HEAD_MAX - p->len, 0);
        if (n > 0) {
            p->len += (uint32_t)n;
            if (ws_head_scan(p)) return 1;
            continue;
        }
        if (n == 0) {
            p->eof = 1;
            return 1;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

static ws_pending* ws_pending_new(int sock) {
    ws_pending* p = (ws_pending*)smem_alloc(sizeof(ws_pending));
    if (!p) return nullptr;
    memset(p, 0, offsetof(ws_pending, buf));
    p->sock = sock;
    p->state = WS_READING;
    p->start = stime_ms();
    p->line_blank = 1;
    return p;
}

// Reads one line of the collected request head: up to a line feed or
// WS_LINE_MAX bytes; trailing bytes up to 0x20 removed. 1 for a line, 0 for
// the end of the stream before any byte, -2 for a line or head too long.
static int ws_read_head_line(ws_conn* c) {
    size_t n = 0;
    int got = 0;
    for (;;) {
        if (c->in_pos >= c->in_len) {
            // The collected bytes end here: by the client's end, or the head did not fit.
            if (!c->head_eof) return -2;
            if (!got) return 0;
            break;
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

// Runs of '/' become one: a path that begins with "//" would name another
// host when it comes back in a Location or a link.
static void ws_collapse_slashes(char* s) {
    char* w = s;
    for (const char* r = s; *r; r++)
        if (!(*r == '/' && w > s && w[-1] == '/')) *w++ = *r;
    *w = 0;
}

// 1 for the name of a temporary file beside a file being saved,
// ".tmp-<process id>-<number>" (the file layer's and the upload's); *pid
// gets the process id. Such files are never shown, served or named.
static int ws_temp_name(const char* name, long* pid) {
    if (strncmp(name, ".tmp-", 5) != 0) return 0;
    const char* p = name + 5;
    long v = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++)
        if (v < 100000000L) v = v * 10 + (*p - '0');
    if (!digits || *p != '-') return 0;
    for (digits = 0, p++; *p >= '0' && *p <= '9'; p++) digits++;
    if (!digits || *p) return 0;
    if (pid) *pid = v;
    return 1;
}

// 1 when some '/'-separated component of the text is ".." (or, with
// `temp`, a temporary file's name).
static int ws_has_component(const char* s, int temp) {
    char part[WS_LINE_SIZE];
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

static int ws_has_dotdot(const char* s) {
    return ws_has_component(s, 0);
}

// A name for an action or an upload: not empty, no "." or ".." component,
// no temporary file's name, not ending with '/'.
static int ws_name_ok(const char* name) {
    if (!name || !name[0] || ws_has_component(name, 1)) return 0;
    for (const char* p = name;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if (len == 0 && !e) return 0;
        if (len == 1 && p[0] == '.') return 0;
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
    if (strlen(r) >= WS_PATH_SIZE)
        err = ENAMETOOLONG;
    else
        strcpy(out, r);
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
static void ws_keep(char* out, size_t size, const char* value) {
    snprintf(out, size, "%s", value);
}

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
    c->method = WS_OTHER;
    c->content_length = 0;
    c->boundary[0] = 0;
    c->url_path = nullptr;
    c->query = nullptr;
    int status = 0;
    for (int index = 0;; index++) {
        if (index >= WS_HEAD_LINES) return 400;
        int r = ws_read_head_line(c);
        if (r == -2) {
            slog_printf("Request head too long\n");
            return 400;
        }
        if (r == 0) {
            if (index == 0) return -1;
            break;
        }
        char* line = c->line;
        if (index == 0) {
            const char* rest = nullptr;
            if (strncmp(line, "GET ", 4) == 0)
                c->method = WS_GET, rest = line + 4;
            else if (strncmp(line, "HEAD ", 5) == 0)
                c->method = WS_HEAD, rest = line + 5;
            else if (strncmp(line, "POST ", 5) == 0)
                c->method = WS_POST, rest = line + 5;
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
                if (*v < '0' || *v > '9')
                    ok = 0;
                else if ((len = len * 10 + (*v - '0')) > WS_MAX_LENGTH)
                    ok = 0;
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
    ws_collapse_slashes(c->target);
    c->url_path = c->target;
    // Control bytes never reach the terminal.
    char shown[WS_LINE_SIZE];
    size_t i = 0;
    for (; c->url_path[i]; i++)
        shown[i] = ((unsigned char)c->url_path[i] < 0x20 || c->url_path[i] == 0x7F) ? '?' : c->url_path[i];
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

// Reads and drops at most `max` more bytes of the body.
static void ws_drain(ws_conn* c, size_t max) {
    size_t got = c->in_len - c->in_pos;
    c->in_pos = c->in_len;
    while (got < max && ws_fill(c, WS_WAIT_MS) > 0) {
        got += c->in_len - c->in_pos;
        c->in_pos = c->in_len;
    }
}

// After the answer to a request whose body was not read to its end: the
// answer's end is sent, then a little of what still comes is read, for a
// short while, so that closing does not reset the connection before the
// client has read the answer. A client that sends more than that loses the
// connection, not the server's time.
static void ws_linger(ws_conn* c) {
    shutdown(c->sock, SHUT_WR);
    uint32_t start = stime_ms();
    size_t got = 0;
    while (got < WS_DRAIN_MAX) {
        uint32_t spent = stime_ms() - start;
        if (spent >= WS_LINGER_MS || ws_wait(c->sock, POLLIN, WS_LINGER_MS - spent) <= 0) break;
        size_t want = WS_DRAIN_MAX - got < sizeof(c->in) ? WS_DRAIN_MAX - got : sizeof(c->in);
        ssize_t n = recv(c->sock, c->in, want, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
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

// The files of one upload: each part's content goes to a temporary file
// beside its target, and only when the whole body has arrived and every
// part was accepted do they all take their targets' names.
struct ws_stored {
    char* tmp;  // managed strings
    char* target;
};

struct ws_upload {
    ws_stored files[WS_UPLOAD_FILES];
    int count;
    int fd;  // the current part's temporary file, -1 for none
    int ok;  // every write of the current part succeeded
    size_t len;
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
    if (u->fd >= 0 && u->ok && u->len && ws_write_all(u->fd, u->buf, u->len) != 0) u->ok = 0;
    u->len = 0;
}

static void ws_upload_put(ws_upload* u, const char* data, size_t len) {
    if (u->fd < 0) return;
    while (len > 0) {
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

// Ends the current part's file: complete on disk before it may take its
// target's name. 0, or -1 when a write failed.
static int ws_upload_end_part(ws_upload* u) {
    if (u->fd < 0) return 0;
    ws_upload_flush(u);
    if (fsync(u->fd) != 0) u->ok = 0;
    if (close(u->fd) != 0) u->ok = 0;
    u->fd = -1;
    return u->ok ? 0 : -1;
}

// Removes every temporary file of the upload: nothing of it is stored.
static void ws_upload_discard(ws_upload* u) {
    if (u->fd >= 0) close(u->fd);
    u->fd = -1;
    for (int i = 0; i < u->count; i++) {
        unlink(u->files[i].tmp);
        smem_free(u->files[i].tmp);
        smem_free(u->files[i].target);
    }
    u->count = 0;
}

// Puts every file in its place. 0, or 500 when a rename failed (the files
// after it are not stored).
static int ws_upload_commit(ws_upload* u) {
    int status = 0;
    for (int i = 0; i < u->count; i++) {
        if (!status && rename(u->files[i].tmp, u->files[i].target) != 0) {
            slog_printf("Can't store an uploaded file: %s\n", strerror(errno));
            status = 500;
        }
        if (status) unlink(u->files[i].tmp);
        smem_free(u->files[i].tmp);
        smem_free(u->files[i].target);
    }
    u->count = 0;
    return status;
}

// Opens a temporary file for a part's file name beside its target in the
// request's folder: 0, or the status that refuses the whole upload (403 for
// a name that must not be written, 413 for too many files, 500 for a
// failure).
static int ws_upload_open(ws_conn* c, ws_upload* u, const char* file_name) {
    const char* name = file_name;
    const char* bs = strrchr(name, '\\');
    if (bs) name = bs + 1;
    if (ws_entry_path(c, name) != 0) {
        slog_printf("Upload refused: bad file name\n");
        return 403;
    }
    struct stat st;
    int exists = lstat(c->path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // Writing through a link must not leave the served folder; the file it
        // points to is replaced, not the link.
        char real[WS_PATH_SIZE];
        if (ws_realpath(c->path, real) != 0 || !ws_inside_root(real) || stat(real, &st) != 0) {
            slog_printf("Upload refused: link leads outside\n");
            return 403;
        }
        strcpy(c->path, real);
    }
    if (exists && !S_ISREG(st.st_mode)) {
        slog_printf("Upload refused: not a plain file\n");
        return 403;
    }
    if (u->count >= WS_UPLOAD_FILES) {
        slog_printf("Upload refused: too many files\n");
        return 413;
    }
    // A short name beside the target, in the target's folder: any name that
    // fits the folder can be replaced, and the rename stays on one file system.
    static std::atomic<unsigned> counter;
    const char* slash = strrchr(c->path, '/');
    int dir_len = (int)(slash - c->path) + 1;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        int n = snprintf(c->path2, sizeof(c->path2), "%.*s.tmp-%d-%u", dir_len, c->path, (int)getpid(),
                         counter.fetch_add(1));
        if (n < 0 || (size_t)n >= sizeof(c->path2)) break;
        fd = open(c->path2, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        slog_printf("Can't create the uploaded file\n");
        return 500;
    }
    if (exists) fchmod(fd, st.st_mode & 07777);
    ws_stored* f = &u->files[u->count];
    f->tmp = smem_strdup(c->path2);
    f->target = smem_strdup(c->path);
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

// Stores the files of a multipart body in the request's folder (c->folder):
// all of them, or none when a part is refused or fails or the body ends
// early. 0, or the error status.
static int ws_store_upload(ws_conn* c) {
    ws_matcher* m = (ws_matcher*)smem_alloc(sizeof(ws_matcher));
    ws_upload* u = (ws_upload*)smem_alloc(sizeof(ws_upload));
    if (!m || !u) {
        smem_free(m);
        smem_free(u);
        return 500;
    }
    u->count = 0;
    u->fd = -1;
    u->ok = 1;
    u->len = 0;
    int status = 0, closed = 0;
    // Preamble: up to the first "--boundary".
    ws_matcher_init(m, "--", c->boundary);
    int found = 0;
    for (int ch; !found && (ch = ws_body_getc(c)) >= 0;) found = ws_matcher_feed(m, (char)ch, nullptr);
    ws_matcher_init(m, "\r\n--", c->boundary);
    while (found && !status) {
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
        // A refused part refuses the whole upload: nothing more is read.
        if (has_file && (status = ws_upload_open(c, u, file_name)) != 0) break;
        // Content up to the next delimiter.
        found = 0;
        for (int ch; !found && u->ok && (ch = ws_body_getc(c)) >= 0;) found = ws_matcher_feed(m, (char)ch, u);
        if (ws_upload_end_part(u) != 0) {
            slog_printf("Upload not stored: a write failed\n");
            status = 500;
        }
    }
    if (!status && !closed) {
        slog_printf("Upload body ended before its last delimiter\n");
        status = 400;
    }
    if (status) {
        ws_upload_discard(u);
    } else {
        status = ws_upload_commit(u);
        // The epilogue, usually a line end: read, so that closing does not
        // reset the connection before the answer is read.
        ws_drain(c, WS_DRAIN_MAX);
    }
    smem_free(m);
    smem_free(u);
    return status;
}

static const char* ws_reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 501:
            return "Not Implemented";
        default:
            return "Internal Server Error";
    }
}

enum { WS_PAGE = 0, WS_FILE = 1 };

// Status line and headers. The server's own pages may run no script at all;
// files always go out as downloads, never rendered from this origin.
static void ws_answer_head(ws_conn* c, int status, int kind, int64_t length, const char* file_name) {
    ws_printf(c, "HTTP/1.0 %d %s\r\n", status, ws_reason(status));
    ws_printf(c, "Server: %s\r\n", ws_server_name());
    ws_text(c, "Connection: close\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n");
    if (kind == WS_FILE) {
        ws_text(
            c,
            "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=UTF-8''");
        ws_url(c, file_name);
        ws_text(c, "\r\n");
    } else {
        ws_text(c,
                "Content-Type: text/html; charset=utf-8\r\n"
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
    ws_text(c,
            "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width, "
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
    if (size == 0)
        out[0] = 0;
    else
        snprintf(out, out_size, "%d%s", (int)size, units[u]);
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
    ws_printf(c,
              "\" method=\"post\" accept-charset=\"utf-8\"><input type=\"text\" name=\"d\" size=\"40\"> "
              "<input type=\"submit\" value=\"%s\"></form>\r\n",
              t->create_dir);
    ws_printf(c, "<table><tr><th>%s</th><th>%s</th><th>%s</th><th></th></tr>\r\n", t->col_name, t->col_size,
              t->col_time);
    if (!root_flag) {
        ws_printf(c, "<tr><td><a href=\"/\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n",
                  t->home);
        ws_printf(c, "<tr><td><a href=\"../\"><b>.. [%s]</b></a></td><td></td><td></td><td></td></tr>\r\n",
                  t->parent);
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
                if (ws_temp_name(info->name, nullptr)) continue;  // a save in progress or left over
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
                snprintf(time_text, sizeof(time_text), "%04d.%02d.%02d %02d:%02d", tmv.tm_year + 1900,
                         tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min);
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
    for (; text[i] && i + 1 < size; i++)
        out[i] = ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) ? '?' : text[i];
    out[i] = 0;
    return out;
}

// 1 when the query asks to change something (remove or create).
static int ws_query_changes(const char* q) {
    return q && (q[0] == 'R' || (q[0] == 'd' && q[1] == '=' && q[2]));
}

// Runs the folder's query action that changes something: 0 when there is
// none, 1 when it was done, or the error status of a refused or failed one.
static int ws_query_change(ws_conn* c) {
    const char* q = c->query;
    if (!ws_query_changes(q)) return 0;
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
    } else {
        if (ws_entry_path(c, q + 2) != 0) {
            slog_printf("Folder creation refused\n");
            return 403;
        }
        if (sfs_mkdir(c->path, 0777) != 0) {
            slog_printf("Can't create folder %s\n", ws_masked(q + 2, shown, sizeof(shown)));
            return 500;
        }
    }
    return 1;
}

// A redirect to a path of this server: the path always begins with a single
// '/', so that no browser reads it as another host.
static void ws_redirect(ws_conn* c, int status, const char* path, const char* suffix) {
    ws_printf(c, "HTTP/1.0 %d %s\r\n", status, ws_reason(status));
    ws_printf(c, "Server: %s\r\n", ws_server_name());
    ws_text(c, "Connection: close\r\nCache-Control: no-store\r\nLocation: /");
    while (*path == '/') path++;
    ws_url(c, path);
    ws_text(c, suffix);
    ws_text(c, "\r\nContent-Length: 0\r\n\r\n");
}

// Sends `size` bytes of the open file after the answer's head: sendfile in
// large pieces, or reads and sends of WS_FILE_PIECE bytes where the file
// system cannot. The exchange's minimum rate holds throughout.
static void ws_send_file(ws_conn* c, int fd, int64_t size) {
    ws_flush(c, size > 0);
    int64_t sent = 0;
    int result = 0;  // -1 read failure, -3 send failure
    int use_sendfile = 1;
    char* buf = nullptr;
    size_t buf_pos = 0, buf_len = 0;
    while (!c->write_failed && sent < size && !result) {
        ssize_t n;
        if (use_sendfile) {
            off_t off = (off_t)sent;
            size_t want = size - sent < WS_SEND_PIECE ? (size_t)(size - sent) : WS_SEND_PIECE;
            n = sendfile(c->sock, fd, &off, want);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
                use_sendfile = 0;
                buf = (char*)smem_alloc(WS_FILE_PIECE);
                if (!buf) result = -4;
                continue;
            }
            if (n == 0) result = -1;  // the file became shorter
            if (n < 0 && (errno == EIO || errno == EOVERFLOW)) result = -1;
        } else {
            if (buf_pos == buf_len) {
                size_t want = size - sent < WS_FILE_PIECE ? (size_t)(size - sent) : WS_FILE_PIECE;
                ssize_t r = pread(fd, buf, want, (off_t)sent);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    result = -1;
                    continue;
                }
                buf_pos = 0;
                buf_len = (size_t)r;
            }
            n = send(c->sock, buf + buf_pos, buf_len - buf_pos, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) buf_pos += (size_t)n;
        }
        if (result) break;
        if (n > 0) {
            sent += n;
            ws_sent(c, (size_t)n);
            continue;
        }
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && ws_wait_writable(c)) continue;
        result = -3;
    }
    smem_free(buf);
    if (result == -1) {
        ws_fail("ERROR reading from file");
    } else if (result == -3 && !ws_stop_requested()) {
        ws_fail("ERROR sending file");
    }
    if (result) {
        slog_printf("%s: %d\n", "ERROR in return_resource()", result);
        // The client must not take a cut file for a whole one.
        c->write_failed = 1;
        c->dropped = 1;
    }
}

// Answers the request: folder page (after a change, a redirect to it), file
// or error page.
static void ws_return_resource(ws_conn* c, int folder_ok) {
    const ws_texts* t = &g_texts[c->russian];
    if (folder_ok) {
        int r = ws_query_change(c);
        if (r > 1) {
            ws_error_page(c, r);
        } else if (r == 1 || c->changed) {
            // POST, then GET: a reload of what the browser shows repeats nothing.
            ws_redirect(c, 303, c->url_path, "");
        } else if (c->query && c->query[0] == 'r' && ws_name_ok(c->query + 1)) {
            ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
            ws_remove_question(c, t, c->query + 1);
        } else {
            ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
            ws_folder_page(c, t, strcmp(c->url_path, "/") == 0);
        }
        return;
    }
    // Temporary files are never served, not even under a name that reaches them.
    if (ws_has_component(c->url_path, 1)) {
        ws_error_page(c, 404);
        return;
    }
    snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
    char real[WS_PATH_SIZE];
    int err = ws_realpath(c->path, real);
    if (err == 0 && !ws_inside_root(real)) {
        ws_error_page(c, 403);
        return;
    }
    const char* real_base = strrchr(real, '/');
    if (err == 0 && real_base && ws_temp_name(real_base + 1, nullptr)) err = ENOENT;
    // Not blocking on open: a pipe is refused below instead of holding the worker.
    int fd = err == 0 ? open(real, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY) : -1;
    if (err == 0 && fd < 0) err = errno;
    struct stat st;
    // Only plain files: a pipe or a device could block or never end.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) err = ENOENT;
    if (err) {
        if (fd >= 0) close(fd);
        ws_error_page(c, err == EACCES ? 401 : 404);
        return;
    }
    const char* base = strrchr(c->url_path, '/');
    ws_answer_head(c, 200, WS_FILE, (int64_t)st.st_size, base ? base + 1 : c->url_path);
    ws_send_file(c, fd, (int64_t)st.st_size);
    if (close(fd) != 0) slog_printf("ERROR in closing resource\n");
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
    char self[300];
    snprintf(self, sizeof(self), "http://%s", c->host);
    size_t n = strlen(self);
    if (c->origin[0] && strcasecmp(c->origin, self) != 0) return 0;
    if (c->referer[0] &&
        !(strncasecmp(c->referer, self, n) == 0 && (c->referer[n] == 0 || c->referer[n] == '/')))
        return 0;
    return 1;
}

// Starts reading the body the head announced; what the head's reads
// already took in comes first.
static void ws_begin_body(ws_conn* c) {
    int64_t buffered = (int64_t)(c->in_len - c->in_pos);
    if (buffered > c->content_length)
        c->in_len = c->in_pos + (size_t)c->content_length, buffered = c->content_length;
    c->body_left = c->content_length - buffered;
    c->in_end = 0;
    c->xfer_bytes += (uint64_t)buffered;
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
        slog_printf("Request refused: cross-site %s\n",
                    ws_masked(c->origin[0] ? c->origin : c->referer, shown, sizeof(shown)));
        return 403;
    }
    return 0;
}

// Answers one connection whose head was collected into `p`. 0, or -1 when
// it was closed without an answer. The caller shuts the socket down and
// closes it; a dropped client's connection is then reset.
static int ws_serve(ws_conn* c, const ws_pending* p) {
    memset(c, 0, offsetof(ws_conn, line));
    c->sock = p->sock;
    c->body_left = -1;
    c->russian = ws_russian();
    memcpy(c->in, p->buf, p->len);
    c->in_len = p->len;
    c->head_eof = p->eof;
    c->xfer_start = c->last_progress = stime_ms();
    // Every wait is a poll: no send or receive may block the worker.
    int fl = fcntl(c->sock, F_GETFL);
    if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(c->sock, F_SETFL, fl | O_NONBLOCK);
    int r = ws_get_request(c);
    if (r > 0) {
        ws_error_page(c, r);
    } else if (r == 0) {
        // The folder that the target names, when it really is one inside the root.
        snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
        struct stat st;
        int folder_ok = ws_realpath(c->path, c->folder) == 0 && ws_inside_root(c->folder) &&
                        stat(c->folder, &st) == 0 && S_ISDIR(st.st_mode);
        if (c->method == WS_POST && c->form_body && c->content_length > 0 &&
            c->content_length <= WS_FORM_MAX) {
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
        int upload = c->method == WS_POST && c->boundary[0] && c->content_length > 0;
        int status = ws_check_request(c);
        if (!status && c->method == WS_POST && c->form_body && c->content_length > WS_FORM_MAX) status = 413;
        // An upload to anything but a folder is refused before its body is read.
        if (!status && upload && !folder_ok) status = 404;
        if (status) {
            ws_error_page(c, status);
        } else if (folder_ok && len > 0 && c->url_path[len - 1] != '/') {
            // Relative links of a folder page only work below a path ending in '/'.
            ws_redirect(c, 301, c->url_path, "/");
        } else {
            if (upload) {
                ws_begin_body(c);
                status = ws_store_upload(c);
                c->changed = status == 0;
            }
            if (status)
                ws_error_page(c, status);
            else
                ws_return_resource(c, folder_ok);
        }
    }
    ws_flush(c);
    if (c->dropped) {
        linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (r >= 0 && !c->write_failed &&
               (c->body_left > 0 || (c->body_left < 0 && c->content_length > 0))) {
        ws_linger(c);
    }
    return r < 0 ? -1 : 0;
}

int webserver_handle_connection(int socket) {
    if (socket < 0) return -1;
    ws_pending* p = ws_pending_new(socket);
    ws_conn* c = (ws_conn*)smem_alloc(sizeof(ws_conn));
    int result = -1;
    if (p && c) {
        int fl = fcntl(socket, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(socket, F_SETFL, fl | O_NONBLOCK);
        int h;
        while ((h = ws_head_recv(p)) == 0) {
            uint32_t spent = stime_ms() - p->start, budget = webserver_state.head_ms.load();
            int w = spent < budget ? ws_wait(socket, POLLIN, budget - spent) : 0;
            if (w < 0) ws_fail("ERROR: select() failed in get_request()");
            if (w <= 0) break;
        }
        if (h > 0 && !(p->eof && p->len == 0)) result = ws_serve(c, p);
    }
    smem_free(c);
    smem_free(p);
    return result;
}

// Removes temporary files that a process which is gone left in the served
// tree (a server killed during an upload). Those of a live process are
// saves in progress and stay. Links are not followed.
static void ws_remove_leftovers(const char* folder, int depth, int* budget) {
    if (depth > WS_CLEAN_DEPTH || ws_stop_requested()) return;
    DIR* d = opendir(folder);
    if (!d) return;
    char* path = (char*)smem_alloc(WS_PATH_SIZE);
    while (path && *budget > 0) {
        dirent* e = readdir(d);
        if (!e) break;
        --*budget;
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        int n = snprintf(path, WS_PATH_SIZE, "%s/%s", folder, name);
        struct stat st;
        if (n < 0 || n >= WS_PATH_SIZE || lstat(path, &st) != 0) continue;
        long pid = 0;
        if (S_ISDIR(st.st_mode)) {
            ws_remove_leftovers(path, depth + 1, budget);
        } else if (S_ISREG(st.st_mode) && ws_temp_name(name, &pid) && pid != (long)getpid() &&
                   kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            if (unlink(path) == 0) slog_printf("Removed a leftover temporary file\n");
        }
    }
    smem_free(path);
    closedir(d);
}

// The connections of one run of the server. Workers accept connections and
// answer at once those whose head has come with them (the usual case); a
// connection whose head is still coming is parked with the listening
// thread, which reads it as it comes, without waiting, and hands it back to
// the workers when it is complete. Parked connections are the listening
// thread's alone; ready ones are taken under the lock, oldest first.
struct ws_pool {
    smutex lock;
    int listen_sock;
    int ready_fd;             // eventfd, counts parked connections made ready
    int park_fd;              // eventfd, wakes the listening thread for a new parked one
    std::atomic<int> failed;  // accepting failed: the server ends
    ws_pending* slots[WS_PENDING_MAX];
    uint64_t next_order;
    sthread workers[WS_WORKERS];
};

static void ws_signal(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

static void ws_clear(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

static void ws_close_connection(int sock) {
    shutdown(sock, SHUT_RDWR);
    if (close(sock) != 0) ws_fail("ERROR in closing connection socket");
}

static ws_pending* ws_pool_take(ws_pool* pool) {
    ws_pending* best = nullptr;
    int at = -1;
    smutex_lock(&pool->lock);
    for (int i = 0; i < WS_PENDING_MAX; i++) {
        ws_pending* p = pool->slots[i];
        if (p && p->state == WS_READY && (!best || p->order < best->order)) best = p, at = i;
    }
    if (best) pool->slots[at] = nullptr;
    smutex_unlock(&pool->lock);
    return best;
}

// Parks a connection whose head is still coming: in a free slot, else in
// place of the head that has been coming longest. With every slot waiting
// for a worker it is closed.
static void ws_park(ws_pool* pool, ws_pending* p) {
    smutex_lock(&pool->lock);
    int free_slot = -1, oldest = -1;
    for (int i = 0; i < WS_PENDING_MAX && free_slot < 0; i++) {
        ws_pending* q = pool->slots[i];
        if (!q)
            free_slot = i;
        else if (q->state == WS_READING &&
                 (oldest < 0 || (int32_t)(q->start - pool->slots[oldest]->start) < 0))
            oldest = i;
    }
    ws_pending* evicted = nullptr;
    if (free_slot < 0 && oldest >= 0) {
        evicted = pool->slots[oldest];
        pool->slots[oldest] = nullptr;
        free_slot = oldest;
    }
    if (free_slot >= 0) pool->slots[free_slot] = p;
    smutex_unlock(&pool->lock);
    if (free_slot < 0) {
        slog_printf("Too many connections: refused\n");
        close(p->sock);
        smem_free(p);
        return;
    }
    ws_signal(pool->park_fd);
    if (evicted) {
        // The listening thread reads a parked head only under the lock, after
        // looking its slot up again: it no longer reaches this one.
        slog_printf("Too many connections: the oldest unfinished request dropped\n");
        close(evicted->sock);
        smem_free(evicted);
    }
}

// Answers a connection whose head is done; closes one that failed or whose
// client left before sending anything.
static void ws_answer(ws_conn* c, ws_pending* p, int h) {
    if (h > 0 && !(p->eof && p->len == 0)) {
        ws_serve(c, p);
        ws_close_connection(p->sock);
    } else {
        close(p->sock);
    }
    smem_free(p);
}

static void* ws_worker(void* arg) {
    ws_pool* pool = (ws_pool*)arg;
    // One exchange record per worker, reused.
    ws_conn* c = (ws_conn*)smem_alloc(sizeof(ws_conn));
    if (!c) slog_printf("Webserver worker: no memory\n");
    // Exclusive waits: a new connection wakes one idle worker, not all of them.
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev[2] = {};
    ev[0].events = ev[1].events = EPOLLIN | EPOLLEXCLUSIVE;
    ev[0].data.fd = pool->ready_fd;
    ev[1].data.fd = pool->listen_sock;
    if (ep >= 0 && (epoll_ctl(ep, EPOLL_CTL_ADD, pool->ready_fd, &ev[0]) != 0 ||
                    epoll_ctl(ep, EPOLL_CTL_ADD, pool->listen_sock, &ev[1]) != 0)) {
        close(ep);
        ep = -1;
    }
    int incoming = 0;  // after an answer, the next connection may be waiting already
    while (c && !ws_stop_requested() && !pool->failed.load()) {
        int ready = 0;
        if (!incoming && ep >= 0) {
            epoll_event got[2];
            int r = epoll_wait(ep, got, 2, WS_SLICE_MS);
            for (int i = 0; i < r; i++) {
                if (got[i].data.fd == pool->ready_fd)
                    ready = 1;
                else
                    incoming = 1;
            }
        } else if (!incoming) {
            pollfd f[2] = {{pool->ready_fd, POLLIN, 0}, {pool->listen_sock, POLLIN, 0}};
            if (poll(f, 2, WS_SLICE_MS) > 0)
                ready = (f[0].revents & POLLIN) != 0, incoming = (f[1].revents & POLLIN) != 0;
        }
        if (ws_stop_requested()) break;
        uint64_t n;
        if (ready && read(pool->ready_fd, &n, sizeof(n)) == sizeof(n)) {
            if (ws_pending* p = ws_pool_take(pool)) ws_answer(c, p, 1);
            continue;
        }
        if (!incoming) continue;
        int cs = accept4(pool->listen_sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        incoming = cs >= 0;
        if (cs < 0) {
            // Another worker took it, or a client gave up before the accept:
            // no reason to stop serving.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
                errno == EPROTO)
                continue;
            ws_fail("ERROR in accept()");
            pool->failed.store(1);
            ws_signal(pool->park_fd);
            break;
        }
        ws_pending* p = ws_pending_new(cs);
        if (!p) {
            close(cs);
            continue;
        }
        int h = ws_head_recv(p);
        if (h == 0)
            ws_park(pool, p);
        else
            ws_answer(c, p, h);
    }
    if (ep >= 0) close(ep);
    smem_free(c);
    return nullptr;
}

// The listening thread's loop until a stop request or a failure: reads the
// heads of parked connections as they come, hands complete ones to the
// workers, and closes those whose time is up without an answer.
static void ws_listen_loop(ws_pool* pool) {
    pollfd fds[1 + WS_PENDING_MAX];
    int polled[WS_PENDING_MAX];
    while (!ws_stop_requested() && !pool->failed.load()) {
        ws_set_status(ws_russian() ? "Активен ..." : "Working ...");
        uint32_t now = stime_ms(), budget = webserver_state.head_ms.load();
        int timeout = WS_SLICE_MS, n = 0;
        smutex_lock(&pool->lock);
        for (int i = 0; i < WS_PENDING_MAX; i++) {
            ws_pending* p = pool->slots[i];
            if (!p || p->state != WS_READING) continue;
            uint32_t spent = now - p->start;
            if (spent >= budget) {
                // A head that does not come in time is closed without an answer.
                close(p->sock);
                smem_free(p);
                pool->slots[i] = nullptr;
                continue;
            }
            if ((int)(budget - spent) < timeout) timeout = (int)(budget - spent);
            fds[1 + n] = {p->sock, POLLIN, 0};
            polled[n++] = i;
        }
        smutex_unlock(&pool->lock);
        fds[0] = {pool->park_fd, POLLIN, 0};
        int r = poll(fds, (nfds_t)(1 + n), timeout);
        if (r < 0 && errno != EINTR) {
            ws_fail("ERROR in select()");
            return;
        }
        if (r <= 0) continue;
        // The wake itself says nothing: newly parked connections are in the slots.
        if (fds[0].revents & POLLIN) ws_clear(pool->park_fd);
        for (int i = 0; i < n; i++) {
            if (!fds[1 + i].revents) continue;
            smutex_lock(&pool->lock);
            ws_pending* p = pool->slots[polled[i]];
            // Gone when a worker parking another made room by dropping it.
            int h = p && p->sock == fds[1 + i].fd && p->state == WS_READING ? ws_head_recv(p) : 0;
            if (h < 0 || (h > 0 && p->eof && p->len == 0)) {
                close(p->sock);
                smem_free(p);
                pool->slots[polled[i]] = nullptr;
            } else if (h > 0) {
                p->state = WS_READY;
                p->order = ++pool->next_order;
                ws_signal(pool->ready_fd);
            }
            smutex_unlock(&pool->lock);
        }
    }
}

void* webserver_thread(void* arg) {
    (void)arg;
    struct webserver_state& s = webserver_state;
    s.started.store(1);
    ws_set_status(ws_russian() ? "Запуск вебсервера ..." : "Starting webserver ...");
    int budget = WS_CLEAN_ENTRIES;
    ws_remove_leftovers(s.root, 0, &budget);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (ls < 0) {
        ws_fail("ERROR: Couldn't create listening socket");
        s.finished.store(1);
        return nullptr;
    }
    int one = 1;
    if (setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ws_fail("ERROR in setcoskopt()");
    // Connections are taken once their first bytes are there, so that a
    // worker usually finds the whole head at once.
    setsockopt(ls, IPPROTO_TCP, TCP_DEFER_ACCEPT, &one, sizeof(one));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port);
    addr.sin_addr.s_addr = htonl(s.loopback_only ? INADDR_LOOPBACK : INADDR_ANY);
    ws_pool* pool = nullptr;
    if (bind(ls, (sockaddr*)&addr, sizeof(addr)) != 0) {
        const char* e = "ERROR: Couldn't bind listening socket";
        ws_set_status(e);
        char text[128];
        slog_printf("%s %s\n", e, strerror_r(errno, text, sizeof(text)));
    } else if (listen(ls, WS_BACKLOG) != 0) {
        ws_fail("ERROR in listen()");
    } else if (!(pool = (ws_pool*)smem_alloc(sizeof(ws_pool)))) {
        ws_fail("ERROR: (webserver) out of memory");
    }
    int workers = 0;
    if (pool) {
        memset((void*)pool, 0, sizeof(*pool));
        smutex_init(&pool->lock, 0);
        pool->listen_sock = ls;
        pool->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
        pool->park_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pool->ready_fd >= 0 && pool->park_fd >= 0) {
            for (int i = 0; i < WS_WORKERS; i++)
                if (sthread_create(&pool->workers[workers], nullptr, ws_worker, pool) == 0) workers++;
        }
        if (!workers) ws_fail("ERROR: (webserver init) pthread_create failed");
    }
    if (workers) {
        socklen_t alen = sizeof(addr);
        if (getsockname(ls, (sockaddr*)&addr, &alen) == 0) s.bound_port.store(ntohs(addr.sin_port));
        ws_listen_loop(pool);
    }
    if (pool) {
        // Workers end within a wait slice; after a failure of the loop they are
        // told so too.
        pool->failed.store(1);
        for (int i = 0; i < workers; i++) sthread_destroy(&pool->workers[i], INT_MAX);
        for (ws_pending* p : pool->slots) {
            if (!p) continue;
            close(p->sock);
            smem_free(p);
        }
        if (pool->ready_fd >= 0) close(pool->ready_fd);
        if (pool->park_fd >= 0) close(pool->park_fd);
        smutex_destroy(&pool->lock);
        smem_free(pool);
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
    return (!sthread_is_empty(&webserver_state.thread) || webserver_state.started.load()) &&
           !webserver_state.finished.load();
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
        if (!(a->ifa_flags & IFF_UP) || !a->ifa_addr || !a->ifa_name || strcmp(a->ifa_name, "lo") == 0)
            continue;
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
    if (all_addresses)
        *all_addresses = all;
    else
        smem_free(all);
    return 0;
}
