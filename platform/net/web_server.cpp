// The file-transfer web server: a few workers that accept connections and
// answer them (folder pages, downloads, multipart uploads, folder actions),
// each moving all of its connections on as their sockets allow, never
// waiting on one; a listening thread that starts and ends them; and the
// limits that keep clients from holding the server. Network input decides
// nothing about where files go except through names checked to stay inside
// the root.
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
#include <sys/random.h>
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

struct webserver_state webserver_state = {WEBSERVER_PORT,
                                          ".",
                                          {},
                                          {nullptr},
                                          {0},
                                          {0},
                                          {0},
                                          0,
                                          {0},
                                          {WEBSERVER_HEAD_MS},
                                          {WEBSERVER_WINDOW_MS},
                                          {WEBSERVER_MIN_RATE},
                                          {WEBSERVER_STALL_MS}};

#define WS_LINE_SIZE 2048
#define WS_LINE_MAX 2046         // bytes of a line, its line end (LF or CR LF) not counted
#define WS_HEAD_MAX 16384        // a request head must fit in this
#define WS_IN_SIZE 65536         // a worker's reads of bodies
#define WS_OUT_SIZE 16384        // first size of an answer's text
#define WS_OUT_MAX (64 << 20)    // an answer's text must fit in this
#define WS_SEND_PIECE (1 << 20)  // most a sendfile call is asked to send ...
#define WS_STEP_PIECES 4         // ... and pieces sent to one client before the others' turn
#define WS_STEP_READ (1 << 20)   // body bytes read from one client before the others' turn
#define WS_FILE_PIECE 65536      // reads and sends where sendfile cannot work
#define WS_TICK_MS 100           // time limits are looked at this often
#define WS_SLICE_MS 250          // the listening thread looks at the stop request this often
#define WS_DRAIN_MAX 65536       // body bytes read after refusing a request
#define WS_LINGER_MS 1000        // ... for at most this long
#define WS_FORM_MAX 2046         // a url-encoded form body
#define WS_PART_LINES 32         // header lines of one upload part
#define WS_UPLOAD_FILES 256      // files of one upload
#define WS_BOUNDARY_MAX 200      // RFC 2046 allows 70
#define WS_PATH_SIZE 8192
#define WS_MAX_LENGTH (1LL << 40)
#define WS_WORKERS 4             // threads answering connections
#define WS_CONNS_MAX 512         // open connections of all workers ...
#define WS_EVICT_MAX 64          // ... and those given way for newcomers that are not closed yet
#define WS_PACE_SLICE_MS 1000    // a connection's pace is what it moved in the last one or two of these
#define WS_PAGE_ENTRIES 128      // folder entries read, or rows written, before the worker's other clients
#define WS_PAGE_AHEAD (1 << 20)  // page text not yet sent that stops the page's writing
#define WS_BACKLOG 1024          // connections the system holds before they are accepted
#define WS_RETRY_AFTER_S 2       // what a client refused at the limit is told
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

// A connection's request head while it comes in, read without waiting.
struct ws_pending {
    uint32_t len;
    uint32_t scan;  // bytes looked at for the head's end
    uint32_t line_len;
    uint32_t lines;
    uint8_t started;   // a line with bytes came: an empty line now ends the head
    uint8_t last_cr;   // the current line's last byte is a CR
    uint8_t complete;  // the empty line that ends the head came
    uint8_t eof;       // the client ended its side
    uint8_t buf[WS_HEAD_MAX];
};

// What a connection waits for. A worker moves each of its connections on
// as far as its bytes allow and then turns to the next: no phase waits.
enum {
    WS_C_HEAD = 0,  // the request head comes in
    WS_C_FORM,      // the body of a folder action's form comes in
    WS_C_UPLOAD,    // an upload's body comes in, into temporary files
    WS_C_PAGE,      // a folder page is written a few rows at a time and goes out as it grows
    WS_C_SEND,      // the answer goes out: its text, then a file
    WS_C_LINGER,    // answered; a little of what still comes is read before closing
    WS_C_DONE,      // to be closed
};

struct ws_upload;
struct ws_worker;

// One connection: its head, the exchange's state, the parsed request and
// the answer's output. Only its worker touches it, but for the fields other
// workers read under the pool's lock to choose which one gives way.
struct ws_conn {
    ws_conn* prev;  // the worker's connections
    ws_conn* next;
    ws_conn* pool_prev;  // every worker's connections, under the pool's lock
    ws_conn* pool_next;
    ws_worker* owner;
    std::atomic<uint32_t> pace;         // bytes a second lately; UINT32_MAX when it is not to give way
    std::atomic<uint32_t> still_since;  // when it last moved a byte
    std::atomic<int> give_way;          // chosen to make room: its worker drops it
    int sock;
    int phase;
    uint32_t events;  // what the worker's epoll waits for
    uint32_t start;   // accepted at
    ws_pending* head;
    int russian;
    // Input while the head is parsed: the collected bytes, then the body's first ones.
    const uint8_t* in;
    size_t in_pos, in_len;
    int head_eof;       // the stream ended within the head
    int answered;       // an answer was made: the connection is closed in order
    int64_t body_left;  // body bytes not yet received; -1 for a body of unknown length
    // The answer: a text, then the open file's bytes.
    char* out;
    size_t out_len, out_pos, out_cap;
    int out_failed;  // the text did not fit: the answer is cut, the client dropped
    int write_failed;
    int dropped;  // too slow, failed or stopped: reset, never lingered on
    int file_fd;
    int64_t file_off, file_size;
    char* file_buf;  // where sendfile cannot work
    size_t file_buf_pos, file_buf_len;
    // The exchange's rate: body bytes received and answer bytes the client
    // took, counted per window.
    uint64_t xfer_bytes;
    uint64_t moved;      // ... and head bytes: all it moved, as last looked at
    uint32_t moved_at;   // when that last grew
    uint32_t pace_from;  // the pace is counted from this time ...
    uint64_t pace_base;  // ... and this many bytes moved
    uint32_t slice_from;
    uint64_t slice_base;
    uint64_t queued;     // bytes handed to the socket
    uint64_t delivered;  // ... of which the client has taken (acknowledged)
    uint32_t window_start;
    uint64_t window_bytes;  // xfer_bytes when the window began
    uint32_t linger_start;
    size_t linger_got;
    size_t form_len;
    ws_upload* upload;
    int folder_ok;  // the target names a folder inside the root
    int method;
    char* url_path;
    char* query;
    int64_t content_length;
    int has_length;
    int has_encoding;  // Transfer-Encoding: a body whose length the head does not give
    char boundary[WS_BOUNDARY_MAX + 1];
    int form_body;   // Content-Type is application/x-www-form-urlencoded
    char host[256];  // header values, empty when absent
    char origin[256];
    char referer[512];
    char fetch_site[32];
    int has_host;
    int changed;      // an upload stored its files
    size_t head_len;  // bytes of the answer's status line and headers
    // A folder page while it is written: the folder's entries are read, then
    // sorted, then written as rows.
    sfs_find_info* find;
    slist entries;
    uint32_t row;
    int has_entries;
    int folder_fd;  // the folder, for looking at its entries without walking its path again
    // Buffers below are not cleared for a new connection.
    char line[WS_LINE_SIZE];
    char target[WS_LINE_SIZE];
    char form[WS_FORM_MAX + 1];
    char folder[WS_PATH_SIZE];  // real path of the folder being answered
    char path[WS_PATH_SIZE];    // scratch paths
    char path2[WS_PATH_SIZE];
};

static ws_conn* ws_conn_new(int sock) {
    ws_conn* c = (ws_conn*)smem_alloc(sizeof(ws_conn));
    ws_pending* p = (ws_pending*)smem_alloc(sizeof(ws_pending));
    if (!c || !p) {
        smem_free(c);
        smem_free(p);
        return nullptr;
    }
    memset((void*)c, 0, offsetof(ws_conn, line));
    memset(p, 0, offsetof(ws_pending, buf));
    c->head = p;
    c->sock = sock;
    c->phase = WS_C_HEAD;
    c->start = stime_ms();
    c->file_fd = -1;
    c->folder_fd = -1;
    c->moved_at = c->pace_from = c->slice_from = c->start;
    c->still_since.store(c->start, std::memory_order_relaxed);
    return c;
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
    }
}

// 1 when the exchange fell below its minimum rate: a whole window in which
// it moved fewer bytes than the rate asks. Pauses inside a window cost
// nothing, and a slow client holds no worker, so the window can be long.
static int ws_too_slow(ws_conn* c, uint32_t now) {
    uint32_t window = webserver_state.window_ms.load(std::memory_order_relaxed);
    uint32_t spent = now - c->window_start;
    if (spent < window) return 0;
    uint64_t need = (uint64_t)webserver_state.min_rate.load(std::memory_order_relaxed) * spent / 1000;
    if (c->xfer_bytes - c->window_bytes < need) return 1;
    c->window_start = now;
    c->window_bytes = c->xfer_bytes;
    return 0;
}

// The answer's text is collected whole, then sent as the socket takes it.
static void ws_write(ws_conn* c, const void* data, size_t len) {
    if (c->out_failed || !len) return;
    if (c->out_len + len > c->out_cap) {
        size_t cap = c->out_cap ? c->out_cap : WS_OUT_SIZE;
        while (cap < c->out_len + len) cap *= 2;
        char* p = cap <= WS_OUT_MAX ? (char*)smem_resize(c->out, cap) : nullptr;
        if (!p) {
            slog_printf("Answer too large: cut\n");
            c->out_failed = 1;
            return;
        }
        c->out = p;
        c->out_cap = cap;
    }
    memcpy(c->out + c->out_len, data, len);
    c->out_len += len;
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
// parsing applies later: an empty line (a line feed, or CR LF, alone) after
// a line with bytes; empty lines before the request line are skipped. 1 when
// the head is complete, or when parsing would refuse it anyway (a line
// longer than WS_LINE_MAX, more than WEBSERVER_HEAD_LINES lines).
static int ws_head_scan(ws_pending* p) {
    for (; p->scan < p->len; p->scan++) {
        uint8_t ch = p->buf[p->scan];
        if (ch == '\n') {
            uint32_t bytes = p->line_len - p->last_cr;
            if (!bytes && p->started) {
                p->complete = 1;
                return 1;
            }
            if (bytes) p->started = 1;
            if (bytes > WS_LINE_MAX || ++p->lines > WEBSERVER_HEAD_LINES) return 1;
            p->line_len = 0;
            p->last_cr = 0;
            continue;
        }
        if (++p->line_len > WS_LINE_MAX + 1) return 1;
        p->last_cr = ch == '\r';
    }
    return 0;
}

// Reads what has arrived of a head without waiting. 1 when the head is done
// (complete, cut or ended by the client), 0 to wait for more, -1 on failure.
static int ws_head_recv(ws_pending* p, int sock) {
    for (;;) {
        if (p->len >= WS_HEAD_MAX) return 1;
        ssize_t n = recv(sock, p->buf + p->len, WS_HEAD_MAX - p->len, 0);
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

// Reads one line of the collected request head into c->line without its
// line end: up to a line feed, at most WS_LINE_MAX bytes before it (the CR
// of a CR LF not counted). 1 for a line, 0 for the end of the stream before
// any byte, -2 for a line or head too long, -3 for a zero byte or a CR that
// ends no line: a reader in front could take either for a line's end.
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
        if (ch == 0) return -3;
        if (n > WS_LINE_MAX) return -2;
        c->line[n++] = ch;
    }
    if (n > 0 && c->line[n - 1] == '\r') n--;
    if (n > WS_LINE_MAX) return -2;
    if (memchr(c->line, '\r', n)) return -3;
    c->line[n] = 0;
    return 1;
}

static int ws_hex(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// In place: "%" and two hex digits become their byte, '+' a space. 0, or -1
// for a '%' without two hex digits or an encoded zero byte: such a text
// could name something else than it shows.
static int ws_decode(char* s) {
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

// 1 for the name of a temporary file beside a file being saved: the mark,
// the saving process's id, '-' and up to 16 hexadecimal digits (the file
// layer's count, the upload's random number); *pid gets the process id.
// Such files are never shown, served or named.
static int ws_temp_name(const char* name, long* pid) {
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

// Builds c->path = folder + "/" + name for a checked name whose parent is a
// folder that really lies inside the root and that the file system can take
// (no component longer than its NAME_MAX, the whole shorter than PATH_MAX).
// 0, or -1 when the name must not be used.
static int ws_entry_path(ws_conn* c, const char* name) {
    if (!ws_name_ok(name)) return -1;
    int n = snprintf(c->path, sizeof(c->path), "%s/%s", c->folder, name);
    if (n < 0 || (size_t)n >= sizeof(c->path) || n >= PATH_MAX) return -1;
    long name_max = pathconf(c->folder, _PC_NAME_MAX);
    if (name_max <= 0) name_max = NAME_MAX;
    for (const char* p = name;;) {
        const char* e = strchr(p, '/');
        size_t len = e ? (size_t)(e - p) : strlen(p);
        if ((long)len > name_max) return -1;
        if (!e) break;
        p = e + 1;
    }
    // The parent of a nested name ("sub/file") must resolve inside the root too.
    strcpy(c->path2, c->path);
    char* slash = strrchr(c->path2, '/');
    *slash = 0;
    char parent[WS_PATH_SIZE];
    struct stat st;
    if (ws_realpath(c->path2, parent) != 0 || !ws_inside_root(parent) || stat(parent, &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return -1;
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
// 1 with its value in out, 0 when absent, -1 when the parameters cannot be
// read one way only (a quote left open, text after a closing quote), -2
// when the value is too long. Keys match in any case; quoted values may hold
// ';'. A backslash is kept as it is: browsers send Windows paths in file
// names unescaped and write a quote as %22.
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

// Request text for the log: control bytes masked, so that it can neither
// drive the terminal nor forge lines.
static const char* ws_masked(const char* text, char* out, size_t size) {
    size_t i = 0;
    for (; text[i] && i + 1 < size; i++)
        out[i] = ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) ? '?' : text[i];
    out[i] = 0;
    return out;
}

// A character of a token (RFC 9110): what methods and field names are made of.
static int ws_tchar(char ch) {
    unsigned char b = (unsigned char)ch;
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           (b && strchr("!#$%&'*+-.^_`|~", b));
}

// Splits the request line, "method target HTTP/d.d" (runs of spaces between
// the three and after them taken as one): 0, 400 for a line that is not
// one, 505 for a version other than 1.x, 501 for a method other than GET,
// HEAD and POST.
static int ws_request_line(ws_conn* c, const char* line) {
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
    if (!target_len || strncmp(v, "HTTP/", 5) != 0 || v[5] < '0' || v[5] > '9' || v[6] != '.' || v[7] < '0' ||
        v[7] > '9')
        return 400;
    for (p = v + 8; *p == ' '; p++) {
    }
    if (*p) return 400;
    memcpy(c->target, target, target_len);
    c->target[target_len] = 0;
    if (n == 3 && strncmp(method, "GET", 3) == 0)
        c->method = WS_GET;
    else if (n == 4 && strncmp(method, "HEAD", 4) == 0)
        c->method = WS_HEAD;
    else if (n == 4 && strncmp(method, "POST", 4) == 0)
        c->method = WS_POST;
    if (v[5] != '1') return 505;
    return c->method == WS_OTHER ? 501 : 0;
}

// Splits a header field line, "name: value" (RFC 9112 section 5): the name
// a token right before the colon, the value without the white space around
// it and without control bytes. 0 with the name ended in place and *value
// set, or -1: a line a reader in front could read another way (a space
// before the colon, a folded line, no colon).
static int ws_field_line(char* line, char** value) {
    size_t n = 0;
    while (ws_tchar(line[n])) n++;
    if (n == 0 || line[n] != ':') return -1;
    line[n] = 0;
    char* v = line + n + 1;
    while (*v == ' ' || *v == '\t') v++;
    size_t len = strlen(v);
    while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) len--;
    v[len] = 0;
    for (const char* p = v; *p; p++)
        if (((unsigned char)*p < 0x20 && *p != '\t') || *p == 0x7F) return -1;
    *value = v;
    return 0;
}

static int ws_host_ok(ws_conn* c);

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

// Headers that may come only once: two of them could be read either way.
enum {
    WS_H_LENGTH = 1,
    WS_H_TYPE = 2,
    WS_H_HOST = 4,
    WS_H_ORIGIN = 8,
    WS_H_REFERER = 16,
    WS_H_SITE = 32,
    WS_H_ENCODING = 64
};

// Parses the request head. 0 to answer, -1 to close without an answer, or an
// error status to answer with its page.
static int ws_get_request(ws_conn* c) {
    c->method = WS_OTHER;
    c->content_length = 0;
    c->boundary[0] = 0;
    c->url_path = nullptr;
    c->query = nullptr;
    c->body_left = -1;  // until the head is read whole, what follows it is unknown
    int status = 0, seen = 0, lines = 0, have_request = 0;
    char shown[WS_LINE_SIZE];
    for (;;) {
        int r = ws_read_head_line(c);
        if (r == -2 || r == -3) {
            slog_printf(r == -2 ? "Request head too long\n" : "Zero byte or lone CR in the request head\n");
            return 400;
        }
        if (r == 0) {
            if (!have_request) return -1;
            break;
        }
        char* line = c->line;
        if (have_request && line[0] == 0) break;
        if (++lines > WEBSERVER_HEAD_LINES) {
            slog_printf("Request head has too many lines\n");
            return 400;
        }
        if (!have_request) {
            if (line[0] == 0) continue;  // empty lines before the request line are skipped
            have_request = 1;
            status = ws_request_line(c, line);
            if (status == 400) {
                slog_printf("Request refused: a bad request line (%s)\n", ws_masked(line, shown, 80));
                return 400;
            }
            continue;
        }
        char* v = nullptr;
        if (ws_field_line(line, &v) != 0) {
            slog_printf("Request refused: a bad header line (%s)\n", ws_masked(line, shown, 80));
            return 400;
        }
        int kind = 0;
        if (strcasecmp(line, "Content-Length") == 0) {
            kind = WS_H_LENGTH;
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
            c->has_length = 1;
        } else if (strcasecmp(line, "Content-Type") == 0) {
            kind = WS_H_TYPE;
            if (strncasecmp(v, "multipart/form-data", 19) == 0) {
                if (ws_param(v, "boundary", c->boundary, sizeof(c->boundary)) != 1) {
                    slog_printf("Multipart boundary missing or too long\n");
                    return 400;
                }
            } else if (strncasecmp(v, "application/x-www-form-urlencoded", 33) == 0) {
                c->form_body = 1;
            }
        } else if (strcasecmp(line, "Transfer-Encoding") == 0) {
            kind = WS_H_ENCODING;
            c->has_encoding = 1;
        } else if (strcasecmp(line, "Host") == 0) {
            kind = WS_H_HOST;
            c->has_host = 1;
            ws_keep(c->host, sizeof(c->host), v);
        } else if (strcasecmp(line, "Origin") == 0) {
            kind = WS_H_ORIGIN;
            ws_keep(c->origin, sizeof(c->origin), v[0] ? v : "null");
        } else if (strcasecmp(line, "Referer") == 0) {
            kind = WS_H_REFERER;
            ws_keep(c->referer, sizeof(c->referer), v);
        } else if (strcasecmp(line, "Sec-Fetch-Site") == 0) {
            kind = WS_H_SITE;
            ws_keep(c->fetch_site, sizeof(c->fetch_site), v);
        }
        if (seen & kind) {
            slog_printf("Request refused: a header twice (%s)\n", ws_masked(line, shown, 64));
            return 400;
        }
        seen |= kind;
    }
    // A body of unknown length is never read: it is refused below.
    c->body_left = c->has_encoding ? -1 : c->content_length;
    if (status) return status;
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
    return 0;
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
// beside its target as the body comes in, and only when the whole body has
// arrived and every part was accepted do they all take their targets' names.
struct ws_stored {
    char* tmp;  // managed strings; null once the file took its target's name
    char* target;
    char* backup;  // the old file's second name while the upload is put in place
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
    ws_matcher m;
    char file_name[WS_LINE_SIZE];
    char line[WS_LINE_SIZE];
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

// The status for a failed file operation: a full disk, a quota or the
// process's file-size limit is 507; a name that is missing or leads through
// a file (404) or is taken (409) is the client's error; anything else 500.
static int ws_fs_status(int err) {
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

// Removes every temporary file of the upload: nothing of it is stored.
static void ws_upload_discard(ws_upload* u) {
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

// Puts every file in its place, all or none. Only plain files are replaced:
// a name that has become a folder (or anything else) since the upload began
// refuses the whole upload. When a file cannot take its target's name,
// those before it are undone (old files put back, new ones removed). 0, or
// the status that refuses the upload.
static int ws_upload_commit(ws_upload* u, char* scratch) {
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

// Opens a temporary file for a part's file name beside its target in the
// request's folder: 0, or the status that refuses the whole upload (400 for
// a name with control bytes or quotes, 403 for a name that must not or
// cannot be written, 413 for too many files, 500 for a failure).
static int ws_upload_open(ws_conn* c, ws_upload* u, const char* file_name) {
    for (const unsigned char* p = (const unsigned char*)file_name; *p; p++) {
        if (*p < 0x20 || *p == 0x7F || *p == '"') {
            slog_printf("Upload refused: control bytes or quotes in a file name\n");
            return 400;
        }
    }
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

static ws_upload* ws_upload_new(const char* boundary) {
    ws_upload* u = (ws_upload*)smem_alloc(sizeof(ws_upload));
    if (!u) return nullptr;
    memset((void*)u, 0, offsetof(ws_upload, file_name));
    u->fd = -1;
    u->ok = 1;
    u->state = WS_MP_PREAMBLE;
    ws_matcher_init(&u->m, "--", boundary);
    return u;
}

// A part's header line, complete in u->line: 0, or the status that refuses
// the upload. Its empty line opens the part's file.
static int ws_part_line(ws_conn* c, ws_upload* u) {
    size_t n = u->line_len;
    u->line_len = 0;
    if (n > 0 && u->line[n - 1] == '\r') n--;
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)u->line[i];
        if ((ch < 0x20 && ch != '\t') || ch == 0x7F) {
            slog_printf("Upload refused: control bytes in a part's header\n");
            return 400;
        }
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
    const char* v = ws_header(u->line, "Content-Disposition");
    if (!v) return 0;
    int r = ws_param(v, "filename", u->file_name, sizeof(u->file_name));
    if (r == -1) {
        slog_printf("Upload refused: a part's parameters cannot be read\n");
        return 400;
    }
    if (r == -2) {
        slog_printf("Upload refused: file name too long\n");
        return 403;
    }
    u->has_file = r == 1 && u->file_name[0] != 0;
    return 0;
}

// Takes the next bytes of a multipart body: 0 to go on, 1 when its closing
// delimiter came, or the status that refuses the upload.
static int ws_upload_feed(ws_conn* c, ws_upload* u, const uint8_t* data, size_t n) {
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
                break;
            case WS_MP_HEADERS:
                if (ch == '\n') {
                    int status = ws_part_line(c, u);
                    if (status) return status;
                } else if (u->line_len > WS_LINE_MAX) {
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
        case 409:
            return "Conflict";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 501:
            return "Not Implemented";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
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
    c->head_len = c->out_len;
}

static void ws_error_page(ws_conn* c, int status) {
    ws_answer_head(c, status, WS_PAGE, -1, nullptr);
    ws_printf(c, "<HTML>\n<HEAD>\n<TITLE>Server Error %d</TITLE>\n</HEAD>\n\n", status);
    ws_printf(c, "<BODY>\n<H1>Server Error %d</H1>\n", status);
    ws_text(c, "<P>The request could not be completed.</P>\n");
    if (status == 411)
        ws_text(c, "<P>A body must come with its Content-Length; chunked bodies are not read.</P>\n");
    if (status == 507) ws_text(c, "<P>The file could not be stored: no room for it.</P>\n");
    ws_text(c, "</BODY>\n</HTML>\n");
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

// The folder page's beginning: the document head, the forms, the table's
// header and the home and parent rows. Its rows follow in steps.
static void ws_page_top(ws_conn* c, const ws_texts* t, int root_flag) {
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
}

// One entry's row of the folder page.
static void ws_page_row(ws_conn* c, const ws_texts* t, const char* name, int is_folder) {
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
        int ok = n > 0 && (size_t)n < sizeof(c->path2) &&
                 (c->folder_fd >= 0 ? fstatat(c->folder_fd, name, &st, AT_SYMLINK_NOFOLLOW)
                                    : lstat(c->path2, &st)) == 0;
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

// Starts the page of c->folder: its top now; its entries are read and its
// rows written in steps (ws_page_some), so that a large folder holds none
// of the worker's other clients.
static void ws_page_begin(ws_conn* c, const ws_texts* t) {
    ws_page_top(c, t, strcmp(c->url_path, "/") == 0);
    slist_init(&c->entries);
    c->has_entries = 1;
    c->row = 0;
    c->folder_fd = open(c->folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    c->find = (sfs_find_info*)smem_alloc(sizeof(sfs_find_info));
    if (!c->find) return;
    memset(c->find, 0, sizeof(*c->find));
    int n = snprintf(c->path, sizeof(c->path), "%s/", c->folder);
    c->find->path = c->path;
    if (n <= 0 || (size_t)n >= sizeof(c->path) || !sfs_find_first(c->find)) {
        sfs_find_close(c->find);
        c->find = (sfs_find_info*)smem_free(c->find);
    }
}

// Forgets a page under way.
static void ws_page_end(ws_conn* c) {
    if (c->find) {
        sfs_find_close(c->find);
        c->find = (sfs_find_info*)smem_free(c->find);
    }
    if (c->has_entries) slist_deinit(&c->entries);
    c->has_entries = 0;
    if (c->folder_fd >= 0) close(c->folder_fd);
    c->folder_fd = -1;
}

// One step of the page: up to WS_PAGE_ENTRIES of the folder's entries read
// (sorted, folders first, once all are in), or up to WS_PAGE_ENTRIES rows
// written. 1 when the page is complete.
static int ws_page_some(ws_conn* c) {
    const ws_texts* t = &g_texts[c->russian];
    if (c->find) {
        for (int i = 0; i < WS_PAGE_ENTRIES; i++) {
            const char* name = c->find->name;
            // Temporary files are saves in progress or left over.
            if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !ws_temp_name(name, nullptr))
                slist_add_item(name, c->find->is_folder ? 1 : 0, &c->entries);
            if (!sfs_find_next(c->find)) {
                sfs_find_close(c->find);
                c->find = (sfs_find_info*)smem_free(c->find);
                slist_sort(&c->entries);
                break;
            }
        }
        return 0;
    }
    uint32_t count = slist_get_count(&c->entries);
    for (int i = 0; i < WS_PAGE_ENTRIES && c->row < count; i++, c->row++)
        ws_page_row(c, t, slist_get_item((int)c->row, &c->entries),
                    slist_get_attr((int)c->row, &c->entries) == 1);
    if (c->row < count) return 0;
    ws_text(c, "</table>\r\n");
    ws_text(c, "</body></html>\r\n");
    ws_page_end(c);
    return 1;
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
            int err = errno;
            slog_printf("Can't create folder %s\n", ws_masked(q + 2, shown, sizeof(shown)));
            return ws_fs_status(err);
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
    c->head_len = c->out_len;
}

// Sends what the socket takes now of the answer: its text, then its file
// in sendfile pieces (or reads and sends of WS_FILE_PIECE bytes where the
// file system cannot), a few pieces at a time so that the worker's other
// clients get their turn. 1 when all is sent, 0 to wait for room, -1 when
// the answer cannot go on (the client is dropped when it got part of a
// file: a cut file must not pass for a whole one).
static int ws_send_some(ws_conn* c) {
    int more = c->file_fd >= 0 && c->file_off < c->file_size;
    while (c->out_pos < c->out_len) {
        ssize_t n = send(c->sock, c->out + c->out_pos, c->out_len - c->out_pos,
                         MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n > 0) {
            c->out_pos += (size_t)n;
            c->queued += (uint64_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        c->write_failed = 1;
        if (!ws_stop_requested()) ws_fail("ERROR in write_line()");
        return -1;
    }
    int result = 0;  // -1 read failure, -3 send failure, -4 no memory
    for (int pieces = 0; c->file_fd >= 0 && c->file_off < c->file_size && !result;) {
        if (pieces++ >= WS_STEP_PIECES) return 0;  // the socket stays writable: the worker comes back
        int64_t left = c->file_size - c->file_off;
        ssize_t n;
        if (!c->file_buf) {
            off_t off = (off_t)c->file_off;
            n = sendfile(c->sock, c->file_fd, &off, left < WS_SEND_PIECE ? (size_t)left : WS_SEND_PIECE);
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && c->file_off == 0) {
                c->file_buf = (char*)smem_alloc(WS_FILE_PIECE);
                if (!c->file_buf) result = -4;
                continue;
            }
            if (n == 0) result = -1;  // the file became shorter
            if (n < 0 && (errno == EIO || errno == EOVERFLOW)) result = -1;
        } else {
            if (c->file_buf_pos == c->file_buf_len) {
                size_t want = left < WS_FILE_PIECE ? (size_t)left : WS_FILE_PIECE;
                ssize_t r = pread(c->file_fd, c->file_buf, want, (off_t)c->file_off);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    result = -1;
                    continue;
                }
                c->file_buf_pos = 0;
                c->file_buf_len = (size_t)r;
            }
            n = send(c->sock, c->file_buf + c->file_buf_pos, c->file_buf_len - c->file_buf_pos,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) c->file_buf_pos += (size_t)n;
        }
        if (result) break;
        if (n > 0) {
            c->file_off += n;
            c->queued += (uint64_t)n;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        result = -3;
    }
    if (!result) return 1;
    if (result == -1) {
        ws_fail("ERROR reading from file");
    } else if (result == -3 && !ws_stop_requested()) {
        ws_fail("ERROR sending file");
    }
    slog_printf("%s: %d\n", "ERROR in return_resource()", result);
    c->write_failed = 1;
    c->dropped = 1;
    return -1;
}

// Answers the request: folder page (after a change, a redirect to it), file
// or error page. A file's bytes follow the head as the client takes them.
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
            if (c->method != WS_HEAD) ws_page_begin(c, t);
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
    c->file_fd = fd;
    c->file_off = 0;
    c->file_size = (int64_t)st.st_size;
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

static void ws_decide(ws_conn* c);
static void ws_upload_done(ws_conn* c, int status);

// The answer is made: it goes out as the socket takes it (a folder page
// while its rows are written). HEAD gets the head alone. A text that did
// not fit is not sent cut: the client is dropped.
static void ws_answer_ready(ws_conn* c) {
    c->answered = 1;
    if (c->method == WS_HEAD) {
        c->out_len = c->head_len;
        if (c->file_fd >= 0) close(c->file_fd);
        c->file_fd = -1;
    }
    c->phase = c->has_entries ? WS_C_PAGE : WS_C_SEND;
    if (c->out_failed) {
        c->dropped = 1;
        c->phase = WS_C_DONE;
    }
}

// Body bytes of the request as they come: the form's, or the upload's.
static void ws_body_in(ws_conn* c, const uint8_t* data, size_t n) {
    if (c->phase == WS_C_FORM) {
        size_t room = WS_FORM_MAX - c->form_len;
        if (n > room) n = room;
        memcpy(c->form + c->form_len, data, n);
        c->form_len += n;
    } else if (c->phase == WS_C_UPLOAD) {
        int r = ws_upload_feed(c, c->upload, data, n);
        if (r) ws_upload_done(c, r == 1 ? 0 : r);
    }
}

// The body ended: all of it came, or the client ended its side first.
static void ws_body_end(ws_conn* c) {
    if (c->phase == WS_C_FORM) {
        // A form of this server's pages: its fields act like a query.
        c->form[c->form_len] = 0;
        if (!c->query && c->form_len) {
            if (ws_decode(c->form) != 0) {
                ws_error_page(c, 400);
                ws_answer_ready(c);
                return;
            }
            c->query = c->form;
        }
        ws_decide(c);
    } else if (c->phase == WS_C_UPLOAD) {
        slog_printf("Upload body ended before its last delimiter\n");
        ws_upload_done(c, 400);
    }
}

// The upload is over: every part stored (status 0), which then takes its
// place, or refused, which leaves nothing.
static void ws_upload_done(ws_conn* c, int status) {
    if (status)
        ws_upload_discard(c->upload);
    else
        status = ws_upload_commit(c->upload, c->path2);
    c->upload = (ws_upload*)smem_free(c->upload);
    c->changed = status == 0;
    if (status)
        ws_error_page(c, status);
    else
        ws_return_resource(c, c->folder_ok);
    ws_answer_ready(c);
}

// Starts reading the body the head announced; what the head's reads
// already took in comes first.
static void ws_begin_body(ws_conn* c, int phase) {
    c->phase = phase;
    size_t buffered = c->in_len - c->in_pos;
    if ((int64_t)buffered > c->content_length) buffered = (size_t)c->content_length;
    c->body_left = c->content_length - (int64_t)buffered;
    c->xfer_bytes += buffered;
    if (buffered) ws_body_in(c, c->in + c->in_pos, buffered);
    c->in_pos += buffered;
    if (c->phase == phase && (c->body_left == 0 || c->head_eof)) ws_body_end(c);
}

// Reads what has come of the body, at most WS_STEP_READ bytes before the
// worker's other clients get their turn.
static void ws_read_body(ws_conn* c, uint8_t* scratch) {
    int phase = c->phase;
    for (size_t got = 0; c->phase == phase && got < WS_STEP_READ;) {
        if (c->body_left == 0) {
            ws_body_end(c);
            return;
        }
        size_t want = WS_IN_SIZE;
        if (c->body_left > 0 && (int64_t)want > c->body_left) want = (size_t)c->body_left;
        ssize_t n = recv(c->sock, scratch, want, 0);
        if (n > 0) {
            got += (size_t)n;
            c->body_left -= n;
            c->xfer_bytes += (uint64_t)n;
            ws_body_in(c, scratch, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n < 0) {
            c->dropped = 1;
            c->phase = WS_C_DONE;
            return;
        }
        ws_body_end(c);
    }
}

// The whole answer went out. After a request whose body was not read to
// its end, a little of what still comes is read for a short while, so that
// closing does not reset the connection before the client has read the
// answer; a client that sends more than that loses the connection, not the
// server's time.
static void ws_sent_all(ws_conn* c) {
    if (c->file_fd >= 0 && close(c->file_fd) != 0) slog_printf("ERROR in closing resource\n");
    c->file_fd = -1;
    if (!c->dropped && !c->write_failed && c->body_left != 0) {
        shutdown(c->sock, SHUT_WR);
        c->phase = WS_C_LINGER;
        c->linger_start = stime_ms();
        c->linger_got = 0;
    } else {
        c->phase = WS_C_DONE;
    }
}

static void ws_linger_some(ws_conn* c, uint8_t* scratch) {
    while (c->linger_got < WS_DRAIN_MAX) {
        size_t want = WS_DRAIN_MAX - c->linger_got < WS_IN_SIZE ? WS_DRAIN_MAX - c->linger_got : WS_IN_SIZE;
        ssize_t n = recv(c->sock, scratch, want, 0);
        if (n > 0) {
            c->linger_got += (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
    }
    c->phase = WS_C_DONE;
}

// The head is in: the request is parsed and decided, or its body read first.
static void ws_head_done(ws_conn* c) {
    ws_pending* p = c->head;
    if (p->eof && p->len == 0) {
        c->phase = WS_C_DONE;  // the client left before sending anything
        return;
    }
    c->in = p->buf;
    c->in_pos = 0;
    c->in_len = p->len;
    c->head_eof = p->eof;
    c->russian = ws_russian();
    c->window_start = stime_ms();
    int r = ws_get_request(c);
    if (r < 0) {
        c->phase = WS_C_DONE;
        return;
    }
    if (r > 0) {
        ws_error_page(c, r);
        ws_answer_ready(c);
        return;
    }
    // The folder that the target names, when it really is one inside the root.
    snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
    struct stat st;
    c->folder_ok = ws_realpath(c->path, c->folder) == 0 && ws_inside_root(c->folder) &&
                   stat(c->folder, &st) == 0 && S_ISDIR(st.st_mode);
    if (c->method == WS_POST && c->form_body && !c->has_encoding && c->content_length > 0 &&
        c->content_length <= WS_FORM_MAX) {
        ws_begin_body(c, WS_C_FORM);
        return;
    }
    ws_decide(c);
}

// Decides the answer to a parsed request (with its form read): an error, a
// redirect, an upload whose body comes next, or the resource.
static void ws_decide(ws_conn* c) {
    size_t len = strlen(c->url_path);
    int upload = c->method == WS_POST && c->boundary[0] && c->content_length > 0;
    int status = ws_check_request(c);
    if (!status && (c->has_encoding || (c->method == WS_POST && c->boundary[0] && !c->has_length))) {
        // Bodies are read by their length only; one without it is refused as such.
        slog_printf("Request refused: a body without Content-Length\n");
        status = 411;
    }
    if (!status && c->method == WS_POST && c->form_body && c->content_length > WS_FORM_MAX) status = 413;
    // An upload to anything but a folder is refused before its body is read.
    if (!status && upload && !c->folder_ok) status = 404;
    if (status) {
        ws_error_page(c, status);
    } else if (c->folder_ok && len > 0 && c->url_path[len - 1] != '/') {
        // Relative links of a folder page only work below a path ending in '/'.
        ws_redirect(c, 301, c->url_path, "/");
    } else if (upload) {
        c->upload = ws_upload_new(c->boundary);
        if (c->upload) {
            ws_begin_body(c, WS_C_UPLOAD);
            return;
        }
        ws_error_page(c, 500);
    } else {
        ws_return_resource(c, c->folder_ok);
    }
    ws_answer_ready(c);
}

// Moves a connection on as far as its bytes allow now, phase after phase.
static void ws_step(ws_conn* c, uint8_t* scratch) {
    for (;;) {
        int phase = c->phase;
        switch (phase) {
            case WS_C_HEAD: {
                int h = ws_head_recv(c->head, c->sock);
                if (h < 0)
                    c->phase = WS_C_DONE;
                else if (h > 0)
                    ws_head_done(c);
                break;
            }
            case WS_C_FORM:
            case WS_C_UPLOAD:
                ws_read_body(c, scratch);
                break;
            case WS_C_PAGE: {
                // The page grows while little of it waits to go out.
                if (c->out_pos > 0) {
                    memmove(c->out, c->out + c->out_pos, c->out_len - c->out_pos);
                    c->out_len -= c->out_pos;
                    c->out_pos = 0;
                }
                if (c->out_len < WS_PAGE_AHEAD && ws_page_some(c)) {
                    c->phase = WS_C_SEND;
                    break;
                }
                if (c->out_failed) {
                    c->dropped = 1;
                    c->phase = WS_C_DONE;
                } else if (ws_send_some(c) < 0) {
                    c->phase = WS_C_DONE;
                }
                break;
            }
            case WS_C_SEND: {
                int r = ws_send_some(c);
                if (r < 0)
                    c->phase = WS_C_DONE;
                else if (r > 0)
                    ws_sent_all(c);
                break;
            }
            case WS_C_LINGER:
                ws_linger_some(c, scratch);
                break;
            default:
                return;
        }
        if (c->phase == phase) return;
    }
}

// Counts what the connection has moved (head and body bytes received,
// answer bytes the client took) and publishes its pace: bytes a second over
// the last one or two slices, at least a tick counted. A lingering one is
// never chosen to give way: it ends within its linger time anyway.
static void ws_count_moved(ws_conn* c, uint32_t now) {
    if (c->phase == WS_C_SEND || c->phase == WS_C_PAGE) ws_count_delivered(c);
    uint64_t moved = c->xfer_bytes + c->head->len;
    if (moved != c->moved) {
        c->moved = moved;
        c->moved_at = now;
        c->still_since.store(now, std::memory_order_relaxed);
    }
    if (now - c->slice_from >= WS_PACE_SLICE_MS) {
        c->pace_from = c->slice_from;
        c->pace_base = c->slice_base;
        c->slice_from = now;
        c->slice_base = moved;
    }
    uint32_t span = now - c->pace_from;
    if (span < WS_TICK_MS) span = WS_TICK_MS;
    uint64_t pace = (moved - c->pace_base) * 1000 / span;
    if (c->phase == WS_C_LINGER || pace > UINT32_MAX) pace = UINT32_MAX;
    c->pace.store((uint32_t)pace, std::memory_order_relaxed);
}

// The time limits: a head within its budget; a body or an answer moving
// some byte within the stall time and at its minimum rate per window; a
// linger within its time.
static void ws_check_time(ws_conn* c, uint32_t now) {
    ws_count_moved(c, now);
    switch (c->phase) {
        case WS_C_HEAD:
            // A head that does not come in time is closed without an answer.
            if (now - c->start >= webserver_state.head_ms.load(std::memory_order_relaxed))
                c->phase = WS_C_DONE;
            break;
        case WS_C_FORM:
        case WS_C_UPLOAD:
        case WS_C_PAGE:
        case WS_C_SEND:
            if (now - c->moved_at >= webserver_state.stall_ms.load(std::memory_order_relaxed)) {
                slog_printf("Client stalled: dropped\n");
                c->dropped = 1;
                c->phase = WS_C_DONE;
            } else if (ws_too_slow(c, now)) {
                slog_printf("Client too slow: dropped\n");
                c->dropped = 1;
                c->phase = WS_C_DONE;
            }
            break;
        case WS_C_LINGER:
            if (now - c->linger_start >= WS_LINGER_MS) c->phase = WS_C_DONE;
            break;
        default:
            break;
    }
}

// Frees a connection; closes its socket when `close_sock` (a dropped
// client's connection is reset, an answered one shut down in order).
static void ws_conn_free(ws_conn* c, int close_sock) {
    if (c->dropped) {
        linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (close_sock) {
        if (c->answered && !c->dropped) shutdown(c->sock, SHUT_RDWR);
        if (close(c->sock) != 0) ws_fail("ERROR in closing connection socket");
    }
    if (c->upload) ws_upload_discard(c->upload);
    ws_page_end(c);
    if (c->file_fd >= 0) close(c->file_fd);
    smem_free(c->upload);
    smem_free(c->file_buf);
    smem_free(c->out);
    smem_free(c->head);
    smem_free(c);
}

int webserver_handle_connection(int socket) {
    if (socket < 0) return -1;
    ws_conn* c = ws_conn_new(socket);
    uint8_t* scratch = (uint8_t*)smem_alloc(WS_IN_SIZE);
    int result = -1;
    if (c && scratch) {
        int fl = fcntl(socket, F_GETFL);
        if (fl >= 0 && !(fl & O_NONBLOCK)) fcntl(socket, F_SETFL, fl | O_NONBLOCK);
        for (;;) {
            ws_step(c, scratch);
            if (c->phase != WS_C_DONE) ws_check_time(c, stime_ms());
            if (c->phase == WS_C_DONE) break;
            int out = c->phase == WS_C_SEND || c->phase == WS_C_PAGE;
            pollfd p = {socket, (short)(out ? POLLOUT : POLLIN), 0};
            if (poll(&p, 1, WS_TICK_MS) < 0 && errno != EINTR) {
                ws_fail("ERROR: select() failed in get_request()");
                break;
            }
        }
        result = c->answered && c->phase == WS_C_DONE ? 0 : -1;
    }
    if (c) ws_conn_free(c, 0);
    smem_free(scratch);
    return result;
}

// Removes temporary files that a process which is gone left in the served
// tree (a server killed during an upload): only names with the mark. Those
// of a live process are saves in progress and stay. Links are not followed.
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
        } else if (S_ISREG(st.st_mode) && ws_temp_name(name, &pid) && pid > 0 && pid != (long)getpid() &&
                   kill((pid_t)pid, 0) != 0 && errno == ESRCH) {
            if (unlink(path) == 0) slog_printf("Removed a leftover temporary file\n");
        }
    }
    smem_free(path);
    closedir(d);
}

// The workers of one run of the server. Each accepts connections from the
// shared listening socket and answers those it accepted, all at once: its
// epoll reports which of them can move, and each is moved as far as it can
// without waiting. The listening thread only starts, watches and ends them.
// The pool knows every open connection, so that at the limit a newcomer
// takes the place of the one that moves least, whichever worker holds it.
struct ws_pool {
    int listen_sock;
    std::atomic<int> failed;  // accepting failed: the server ends
    smutex lock;              // guards what follows and the connections' pool links
    ws_conn* all;             // every worker's open connections
    int open;                 // ... their number
    int giving_way;           // ... of which are chosen to make room and not closed yet
    ws_worker* workers[WS_WORKERS];
    sthread threads[WS_WORKERS];
};

struct ws_worker {
    ws_pool* pool;
    int ep;
    int wake;        // eventfd: a connection of this worker was chosen to give way
    int listening;   // the listening socket is in the epoll set
    ws_conn* conns;  // open connections, newest first
    ws_conn* dead;   // closed in this round, freed after it
    uint32_t last_tick;
    uint32_t accept_retry;  // when accepting may be tried again after running out of files
    uint8_t scratch[WS_IN_SIZE];
};

static void ws_watch(ws_worker* w, ws_conn* c) {
    // A page under way is watched for room to send: its worker comes back to
    // it each round while the client takes what it sends.
    uint32_t want = c->phase == WS_C_SEND || c->phase == WS_C_PAGE ? EPOLLOUT : EPOLLIN;
    if (want == c->events) return;
    epoll_event ev = {};
    ev.events = want;
    ev.data.ptr = c;
    if (epoll_ctl(w->ep, c->events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->sock, &ev) == 0) {
        c->events = want;
    } else {
        slog_printf("Webserver: can't watch a connection\n");
        c->dropped = 1;
        c->phase = WS_C_DONE;
    }
}

// Closes a connection now; its record is freed after the round, when no
// event of the round can name it any more. An upload's temporary files go
// before the socket is closed, so that a client that sees its connection
// end finds nothing of it left.
static void ws_close(ws_worker* w, ws_conn* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        w->conns = c->next;
    if (c->next) c->next->prev = c->prev;
    ws_pool* pool = w->pool;
    smutex_lock(&pool->lock);
    if (c->pool_prev)
        c->pool_prev->pool_next = c->pool_next;
    else
        pool->all = c->pool_next;
    if (c->pool_next) c->pool_next->pool_prev = c->pool_prev;
    pool->open--;
    if (c->give_way.load(std::memory_order_relaxed)) pool->giving_way--;
    smutex_unlock(&pool->lock);
    if (c->upload) {
        ws_upload_discard(c->upload);
        c->upload = (ws_upload*)smem_free(c->upload);
    }
    if (c->events) epoll_ctl(w->ep, EPOLL_CTL_DEL, c->sock, nullptr);
    if (c->dropped) {
        linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (c->answered && !c->dropped) shutdown(c->sock, SHUT_RDWR);
    if (close(c->sock) != 0) ws_fail("ERROR in closing connection socket");
    c->sock = -1;
    c->phase = WS_C_DONE;
    c->next = w->dead;
    w->dead = c;
}

static void ws_free_dead(ws_worker* w) {
    while (ws_conn* c = w->dead) {
        w->dead = c->next;
        c->dropped = 0;  // its socket is closed already
        ws_conn_free(c, 0);
    }
}

static void ws_run(ws_worker* w, ws_conn* c) {
    if (c->phase == WS_C_DONE) return;
    ws_step(c, w->scratch);
    if (c->phase == WS_C_DONE)
        ws_close(w, c);
    else
        ws_watch(w, c);
}

// Drops a connection chosen to give way.
static void ws_give_way(ws_worker* w, ws_conn* c) {
    slog_printf("Too many connections: the one moving least dropped\n");
    c->dropped = 1;
    ws_close(w, c);
}

// Drops this worker's connections that other workers chose to give way.
static void ws_give_way_all(ws_worker* w) {
    uint64_t n;
    if (read(w->wake, &n, sizeof(n)) < 0) {
    }
    for (ws_conn *c = w->conns, *next; c; c = next) {
        next = c->next;
        if (c->give_way.load(std::memory_order_relaxed)) ws_give_way(w, c);
    }
}

// Counts a newcomer among the open connections. At the limit it takes the
// place of the connection that moves least, in any worker and any phase,
// when that one moves slower than WEBSERVER_KEEP_RATE (among equals, the one
// still the longest); its worker drops it, or when it is this worker's
// own, *mine gets it to be dropped at once. 0, or -1 when every open
// connection moves faster: the newcomer is told to come back later. Those
// chosen and not closed yet are bounded too (WS_EVICT_MAX).
static int ws_admit(ws_worker* w, ws_conn* newcomer, ws_conn** mine) {
    ws_pool* pool = w->pool;
    ws_conn* least = nullptr;
    int wake = -1;
    *mine = nullptr;
    smutex_lock(&pool->lock);
    if (pool->open - pool->giving_way >= WS_CONNS_MAX) {
        uint32_t least_pace = WEBSERVER_KEEP_RATE, least_since = 0;
        // While many chosen ones wait for their busy workers, only this
        // worker's own can make room: they are dropped at once.
        int others = pool->open < WS_CONNS_MAX + WS_EVICT_MAX;
        for (ws_conn* c = pool->all; c; c = c->pool_next) {
            if (c->give_way.load(std::memory_order_relaxed) || (!others && c->owner != w)) continue;
            uint32_t pace = c->pace.load(std::memory_order_relaxed);
            uint32_t since = c->still_since.load(std::memory_order_relaxed);
            if (pace < least_pace || (least && pace == least_pace && (int32_t)(since - least_since) < 0)) {
                least = c;
                least_pace = pace;
                least_since = since;
            }
        }
        if (!least) {
            smutex_unlock(&pool->lock);
            return -1;
        }
        least->give_way.store(1, std::memory_order_relaxed);
        pool->giving_way++;
        if (least->owner == w)
            *mine = least;
        else
            wake = least->owner->wake;
    }
    newcomer->owner = w;
    newcomer->pool_next = pool->all;
    if (pool->all) pool->all->pool_prev = newcomer;
    pool->all = newcomer;
    pool->open++;
    smutex_unlock(&pool->lock);
    uint64_t one = 1;
    if (wake >= 0 && write(wake, &one, sizeof(one)) < 0) {
    }
    return 0;
}

static void ws_refuse_busy(int sock) {
    // What came of the request is read first: closing over unread bytes
    // would reset the connection before the client reads the answer.
    char buf[4096];
    while (recv(sock, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
    }
    char text[256];
    int n = snprintf(text, sizeof(text),
                     "HTTP/1.0 503 Service Unavailable\r\nServer: %s\r\nConnection: close\r\nRetry-After: "
                     "%d\r\nContent-Length: 0\r\n\r\n",
                     ws_server_name(), WS_RETRY_AFTER_S);
    if (send(sock, text, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
}

// Accepts what is waiting, a bounded number at a time.
static void ws_accept_some(ws_worker* w) {
    ws_pool* pool = w->pool;
    for (int i = 0; i < 64; i++) {
        int cs = accept4(pool->listen_sock, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cs < 0) {
            // Another worker took it, or a client gave up before the accept:
            // no reason to stop serving.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
                errno == EPROTO)
                return;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of files or memory: the waiting ones wait a little.
                slog_printf("Webserver: can't accept now: %s\n", strerror(errno));
                if (w->listening) epoll_ctl(w->ep, EPOLL_CTL_DEL, pool->listen_sock, nullptr);
                w->listening = 0;
                w->accept_retry = stime_ms() + WS_TICK_MS;
                return;
            }
            ws_fail("ERROR in accept()");
            pool->failed.store(1);
            return;
        }
        ws_conn* c = ws_conn_new(cs);
        ws_conn* mine = nullptr;
        if (c && ws_admit(w, c, &mine) != 0) {
            slog_printf("Too many connections: refused\n");
            c = (ws_conn_free(c, 0), nullptr);
        }
        if (!c) {
            ws_refuse_busy(cs);
            continue;
        }
        if (mine) ws_give_way(w, mine);
        c->next = w->conns;
        if (w->conns) w->conns->prev = c;
        w->conns = c;
        ws_run(w, c);
        // Its pace is known from its first bytes on.
        if (c->phase != WS_C_DONE) ws_count_moved(c, stime_ms());
    }
}

static int ws_listen_on(ws_worker* w) {
    // Exclusive: a new connection wakes one idle worker, not all of them.
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    w->listening = epoll_ctl(w->ep, EPOLL_CTL_ADD, w->pool->listen_sock, &ev) == 0;
    return w->listening ? 0 : -1;
}

static void* ws_worker_proc(void* arg) {
    ws_worker* w = (ws_worker*)arg;
    ws_pool* pool = w->pool;
    epoll_event got[64];
    while (!ws_stop_requested() && !pool->failed.load()) {
        int n = epoll_wait(w->ep, got, 64, WS_TICK_MS);
        if (n < 0 && errno != EINTR) {
            ws_fail("ERROR in select()");
            pool->failed.store(1);
            break;
        }
        if (ws_stop_requested()) break;
        for (int i = 0; i < n; i++) {
            if (!got[i].data.ptr)
                ws_accept_some(w);
            else if (got[i].data.ptr == w)
                ws_give_way_all(w);
            else
                ws_run(w, (ws_conn*)got[i].data.ptr);
        }
        uint32_t now = stime_ms();
        if (now - w->last_tick >= WS_TICK_MS) {
            w->last_tick = now;
            for (ws_conn *c = w->conns, *next; c; c = next) {
                next = c->next;
                ws_check_time(c, now);
                if (c->phase == WS_C_DONE) ws_close(w, c);
            }
            if (!w->listening && (int32_t)(now - w->accept_retry) >= 0) ws_listen_on(w);
        }
        ws_free_dead(w);
    }
    // Stopping: whatever is under way is dropped; uploads leave nothing.
    while (ws_conn* c = w->conns) {
        c->dropped = 1;
        ws_close(w, c);
    }
    ws_free_dead(w);
    return nullptr;
}

static void ws_worker_free(ws_worker* w) {
    if (w->ep >= 0) close(w->ep);
    if (w->wake >= 0) close(w->wake);
    smem_free(w);
}

static ws_worker* ws_worker_new(ws_pool* pool) {
    ws_worker* w = (ws_worker*)smem_alloc(sizeof(ws_worker));
    if (!w) return nullptr;
    memset((void*)w, 0, offsetof(ws_worker, scratch));
    w->pool = pool;
    w->ep = epoll_create1(EPOLL_CLOEXEC);
    w->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = w;
    if (w->ep < 0 || w->wake < 0 || epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev) != 0 ||
        ws_listen_on(w) != 0) {
        ws_worker_free(w);
        return nullptr;
    }
    return w;
}

// The listening thread's loop until a stop request or a failure.
static void ws_listen_loop(ws_pool* pool) {
    while (!ws_stop_requested() && !pool->failed.load()) {
        ws_set_status(ws_russian() ? "Активен ..." : "Working ...");
        poll(nullptr, 0, WS_SLICE_MS);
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
        pool->listen_sock = ls;
        smutex_init(&pool->lock, 0);
        for (int i = 0; i < WS_WORKERS; i++) {
            ws_worker* w = ws_worker_new(pool);
            if (!w) continue;
            if (sthread_create(&pool->threads[workers], nullptr, ws_worker_proc, w) != 0) {
                ws_worker_free(w);
                continue;
            }
            pool->workers[workers++] = w;
        }
        if (!workers) ws_fail("ERROR: (webserver init) pthread_create failed");
    }
    if (workers) {
        socklen_t alen = sizeof(addr);
        if (getsockname(ls, (sockaddr*)&addr, &alen) == 0) s.bound_port.store(ntohs(addr.sin_port));
        ws_listen_loop(pool);
    }
    if (pool) {
        // Workers end within a tick; after a failure of the loop they are
        // told so too.
        pool->failed.store(1);
        for (int i = 0; i < workers; i++) sthread_destroy(&pool->threads[i], INT_MAX);
        for (int i = 0; i < workers; i++) ws_worker_free(pool->workers[i]);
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
    // A write to a closed connection, or one past the process's file-size
    // limit, must fail, not end the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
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
