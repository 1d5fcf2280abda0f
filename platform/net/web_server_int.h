// Internals shared by the web server's sources: a connection's record from
// its first byte to its close, the limits of heads, bodies and answers, and
// the calls each part makes of the others (request reading, uploads, pages,
// the exchange, the pool of workers).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/sfs.h"
#include "base/slist.h"
#include "platform/net/web_server.h"

#define WS_LINE_MAX 16384        // a kept head line: the request line and lines the server acts on
#define WS_HEAD_CHUNK 8192       // a head is read this much at a time
#define WS_NAME_MAX 20           // a field name longer than any the server acts on
#define WS_IN_SIZE 65536         // a worker's reads of bodies
#define WS_OUT_SIZE 16384        // first size of an answer's text
#define WS_OUT_MAX (64 << 20)    // an answer's text must fit in this
#define WS_SEND_PIECE (1 << 20)  // most a sendfile call is asked to send ...
#define WS_STEP_PIECES 4         // ... and pieces sent to one client before the others' turn
#define WS_STEP_READ (1 << 20)   // head or body bytes read from one client before the others' turn
#define WS_FILE_PIECE 65536      // reads and sends where sendfile cannot work
#define WS_TICK_MS 100           // time limits are looked at this often
#define WS_DRAIN_MAX 65536       // body bytes read after refusing a request
#define WS_LINGER_MS 1000        // ... for at most this long
#define WS_FORM_MAX 2046         // a url-encoded form body
#define WS_PART_LINE_MAX 2046    // a header line of an upload part
#define WS_PART_LINES 32         // header lines of one upload part
#define WS_BOUNDARY_MAX 200      // RFC 2046 allows 70
#define WS_PATH_SIZE 8192
#define WS_HOST_SIZE 256
#define WS_REFERER_SIZE 300  // its beginning: more than "http://" and the longest Host
#define WS_MAX_LENGTH (1LL << 40)
#define WS_PAGE_ENTRIES 128      // folder entries read, or rows written, before the worker's other clients
#define WS_PAGE_AHEAD (1 << 20)  // page text not yet sent that stops the page's writing
#define WS_PACE_SLICE_MS 10000   // a transfer's pace is what it moved in the last one or two of these
#define WS_PACE_MIN_MS 1000      // ... counted over this at least: a first burst into buffers is no pace
#define WS_MARKS 9               // what an exchange moved, noted every eighth of a rate window
#define WS_SPARES_MAX 32         // closed connections' records a worker keeps for its next ones
#define WS_NOTES_MAX 32          // refused names a page names; more are only counted
#define WS_NOTES_LOGGED 3        // ... and the log line of a request names

enum { WS_GET = 0, WS_HEAD = 1, WS_POST = 2, WS_OTHER = 3 };

// Why a name was refused (0: it was not), as the folder page words it.
enum {
    WS_WHY_CONTROL = 1,  // a control character (a tab, a line break)
    WS_WHY_SLASH,        // '/' in an uploaded file's name
    WS_WHY_DOTS,         // empty, ".", "..", or ending in '/'
    WS_WHY_RESERVED,     // a temporary file's name
    WS_WHY_LONG,         // longer than the file system takes
    WS_WHY_OUTSIDE,      // leads outside the served folder
    WS_WHY_NO_FOLDER,    // its folder does not exist or is a file
    WS_WHY_NOT_FILE,     // a folder or another non-file has the name
    WS_WHY_ENCODING,     // an encoded name (filename*=) that cannot be decoded
    WS_WHY_REPLACED,     // a later file of the same upload has the name
};

// What the request's Expect field asks.
enum { WS_EXPECT_NONE = 0, WS_EXPECT_CONTINUE, WS_EXPECT_OTHER };

// What was asked of a refused name.
enum { WS_NOTE_UPLOAD = 0, WS_NOTE_FOLDER, WS_NOTE_REMOVE };

// The names a request's changes refused, for its folder page: each of them
// was left alone and the rest was done.
struct ws_notes {
    int count;   // refused in all; the first WS_NOTES_MAX are named
    int logged;  // their one log line was written
    uint8_t kind[WS_NOTES_MAX];
    uint8_t why[WS_NOTES_MAX];
    char* name[WS_NOTES_MAX];  // managed strings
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

// A request head while it comes in, read line by line without waiting.
// Lines are kept whole only when the server reads them: the request line
// and the lines that name a field it acts on. Any other line is read to its
// end and dropped, whatever it holds; while it passes, each piece of it that
// a reader could take for a line of its own (after a lone CR or a zero byte)
// is looked at for such a name too.
struct ws_head {
    uint32_t len;          // bytes of the current line kept
    uint8_t overflow;      // the current line did not fit
    uint8_t pending_cr;    // the last byte was a CR, not yet known to end the line
    uint8_t bare;          // the current line holds a lone CR or a zero byte
    uint8_t named;         // some piece of the current line names a field the server acts on
    uint8_t piece_state;   // 0 white space before a name, 1 in the name, 2 the name is judged
    uint8_t piece_len;     // bytes of the current piece's name
    uint8_t first_named;   // the line's first piece names such a field
    uint8_t folded;        // the current line begins with white space
    uint8_t line_started;  // the current line has a byte
    uint8_t have_request;  // the request line came
    uint8_t last_acted;    // the last header line was one the server acts on
    uint8_t complete;      // the empty line that ends the head came
    uint8_t eof;           // the client ended its side
    int status;            // a refusal already decided (400, 414), or 0
    int pending_status;    // 505 or 501: answered once the head is whole
    int seen;              // fields met, for those that may come once
    char piece[WS_NAME_MAX];
    ws_head* spare_next;  // among a worker's spares
    // Bytes read, and where the head's end lies among them: what follows
    // is the body's beginning.
    uint32_t chunk_len, chunk_end;
    uint8_t chunk[WS_HEAD_CHUNK];
    char line[WS_LINE_MAX + 1];
};

struct ws_upload;
struct ws_worker;
struct ws_conn;

// Records of closed connections that one worker keeps for its next ones
// (no lock: only that worker takes and gives them).
struct ws_spares {
    ws_conn* conns;
    ws_head* heads;
    int conns_count, heads_count;
};

// One connection: its head, the exchange's state, the parsed request and
// the answer's output. Only its worker touches it, but for the fields other
// workers read under the pool's lock to choose which one gives way.
struct ws_conn {
    ws_conn* prev;  // the worker's connections
    ws_conn* next;
    ws_conn* pool_prev;  // every worker's connections, under the pool's lock
    ws_conn* pool_next;
    ws_worker* owner;
    ws_spares* spares;  // where its record goes when it is closed, or null
    // Read by other workers: whether its head is still coming, what it has
    // moved, its pace as a transfer (bytes a second lately; UINT32_MAX
    // when it is not to give way), whether that pace was counted over a
    // pace's least span yet, and when it last moved a byte.
    std::atomic<int> in_head;
    std::atomic<uint64_t> moved_pub;
    std::atomic<uint32_t> pace;
    std::atomic<int> pace_known;
    std::atomic<uint32_t> still_since;
    std::atomic<int> give_way;  // chosen to make room: its worker drops it
    int sock;
    int phase;
    uint32_t events;  // what the worker's epoll waits for
    uint32_t start;   // accepted at
    ws_head* head;    // while the head comes in
    uint64_t head_bytes;
    int russian;
    // The body's first bytes, read with the head.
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
    // took, counted over sliding windows and for its pace.
    uint64_t xfer_bytes;
    uint64_t moved;      // ... and head bytes: all it moved, as last looked at
    uint32_t moved_at;   // when that last grew
    uint32_t pace_from;  // the pace is counted from this time ...
    uint64_t pace_base;  // ... and this many bytes moved
    uint32_t slice_from;
    uint64_t slice_base;
    uint64_t queued;        // bytes handed to the socket
    uint64_t delivered;     // ... of which the client's side acknowledged
    uint32_t segment;       // the connection's segment size
    uint32_t closed_since;  // the client's window is closed with bytes waiting since, or 0
    int filled;             // ... and stayed closed once: its buffers were full
    // xfer_bytes at times at least an eighth of a rate window apart, oldest first.
    struct {
        uint32_t at;
        uint64_t bytes;
    } marks[WS_MARKS];
    int mark_first, mark_count;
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
    int minor;         // the request's HTTP/1.x minor version, -1 when it names none
    int expect;        // a WS_EXPECT_ value
    char boundary[WS_BOUNDARY_MAX + 1];
    int form_body;            // Content-Type is application/x-www-form-urlencoded
    char host[WS_HOST_SIZE];  // header values, empty when absent
    char origin[WS_HOST_SIZE];
    char referer[WS_REFERER_SIZE];
    char fetch_site[32];
    int has_host;
    int changed;      // an upload stored its files
    ws_notes* notes;  // names refused, for the page that answers
    size_t head_len;  // bytes of the answer's status line and headers
    // A folder page while it is written: the folder's entries are read, then
    // sorted, then written as rows.
    sfs_find_info* find;
    slist entries;
    uint32_t row;
    int has_entries;
    int folder_fd;  // the folder, for looking at its entries without walking its path again
    // Buffers below are not cleared for a new connection.
    char target[WS_LINE_MAX + 1];
    char form[WS_FORM_MAX + 1];
    char folder[WS_PATH_SIZE];  // real path of the folder being answered
    char path[WS_PATH_SIZE];    // scratch paths
    char path2[WS_PATH_SIZE];
};

// The server's status and its log.
void ws_set_status(const char* text);
void ws_fail(const char* text);
int ws_stop_requested();
int ws_russian();
const char* ws_server_name();
// Request text for the log: control bytes masked.
const char* ws_masked(const char* text, char* out, size_t size);

// Request reading (web_request.cpp).
// Reads what has come of the head without waiting: 1 when the head is done
// (complete, refused, or ended by the client), 0 to wait for more, -1 on a
// failed read.
int ws_head_recv(ws_conn* c);
// The request once its head is whole: 0 to answer it, -1 to close without
// an answer, or the error status to answer with.
int ws_request_done(ws_conn* c);
int ws_decode(char* s);
// A hex digit's value, or -1.
int ws_hex(char ch);
// 1 for the name of a temporary file beside a file being saved; *pid gets
// the saving process's id.
int ws_temp_name(const char* name, long* pid);
// 1 when some '/'-separated component of the text is ".." (or, with
// `temp`, a temporary file's name).
int ws_has_component(const char* s, int temp);
int ws_has_dotdot(const char* s);
int ws_name_ok(const char* name);
// 0 for a name an action may use, or why not (WS_WHY_DOTS, WS_WHY_RESERVED).
int ws_name_why(const char* name);
// 1 when the text holds a control character (a line break, a tab, DEL): no
// new file or folder gets such a name, which lists, logs and other programs
// would read as something else.
int ws_has_control(const char* s);
int ws_inside_root(const char* real);
int ws_realpath(const char* path, char* out);
// Builds c->path for a name in the request's folder: 0, or why the name
// must not be used (a WS_WHY_ value).
int ws_entry_path(ws_conn* c, const char* name);
int ws_param(const char* value, const char* key, char* out, size_t out_size);
int ws_header(const char* line, const char* name, const char** value);
int ws_host_ok(ws_conn* c);
// 1 when the query asks to change something (remove or create).
int ws_query_changes(const char* q);
// Checks a request before anything is done for it: 0, or an error status.
int ws_check_request(ws_conn* c);

// Uploads (web_upload.cpp).
ws_upload* ws_upload_new(const char* boundary);
// Takes the next bytes of a multipart body: 0 to go on, 1 once its closing
// delimiter came (what follows is the epilogue), or the status that refuses
// the upload. A part whose file name is refused is read and discarded, and
// the name noted for the page.
int ws_upload_feed(ws_conn* c, ws_upload* u, const uint8_t* data, size_t n);
// 1 once the closing delimiter came.
int ws_upload_closed(const ws_upload* u);
// Puts every file in its place, all or none: 0, or the refusing status.
int ws_upload_commit(ws_upload* u, char* scratch);
// Removes every temporary file of the upload.
void ws_upload_discard(ws_upload* u);
int ws_fs_status(int err);

// Answer texts and pages (web_pages.cpp).
enum { WS_PAGE = 0, WS_FILE = 1 };
void ws_write(ws_conn* c, const void* data, size_t len);
void ws_text(ws_conn* c, const char* text);
void ws_printf(ws_conn* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ws_url(ws_conn* c, const char* text);
const char* ws_reason(int status);
void ws_answer_head(ws_conn* c, int status, int kind, int64_t length, const char* file_name);
// The body is about to be read: a client that waits for leave to send it
// (Expect: 100-continue) is told to go on.
void ws_continue(ws_conn* c);
void ws_error_page(ws_conn* c, int status);
void ws_redirect(ws_conn* c, int status, const char* path, const char* suffix);
void ws_remove_question(ws_conn* c, const char* name);
// Notes a refused name for the folder page (one log line for all of a
// request's, as its answer begins); frees the notes.
void ws_note(ws_conn* c, int kind, const char* name, int why);
void ws_notes_free(ws_conn* c);
// A folder page: its top now, its rows in steps (1 when complete).
void ws_page_begin(ws_conn* c);
int ws_page_some(ws_conn* c);
void ws_page_end(ws_conn* c);

// The exchange (web_exchange.cpp). A record comes from `spares` and goes
// back to them when there are any (null: none kept).
ws_conn* ws_conn_new(int sock, ws_spares* spares);
void ws_conn_free(ws_conn* c, int close_sock);
void ws_spares_free(ws_spares* spares);
// Moves a connection on as far as its bytes allow now, phase after phase.
void ws_step(ws_conn* c, uint8_t* scratch);
// Counts what the connection moved and publishes it for the pool.
void ws_count_moved(ws_conn* c, uint32_t now);
// The time limits; a connection past one is marked done.
void ws_check_time(ws_conn* c, uint32_t now);

// The pool of workers (web_pool.cpp): started on a listening socket, null
// when no worker could start.
struct ws_pool;
ws_pool* ws_pool_start(int listen_sock);
// 1 once accepting failed: the server ends.
int ws_pool_failed(ws_pool* pool);
// Ends the workers; whatever is under way is dropped.
void ws_pool_stop(ws_pool* pool);
