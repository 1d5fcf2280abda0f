// One connection's exchange, from its head to its close: the request
// decided (an error, a redirect, a form, an upload, a page or a file), its
// body read and its answer sent as far as the socket allows at each step,
// never waiting; what it moves counted; and the time limits that drop a
// client that holds it without moving.
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/net/web_server_int.h"

static void ws_conn_free_memory(ws_conn* c) {
    smem_free(c->out);
    smem_free(c);
}

// A record for a new connection, from the spares when there are some: a
// worker that freed and took again some 80 KB for every connection made the
// allocator give pages back to the system and fault them in again, which
// cost more than the answer itself once many connections came and went at
// once. Only the text a record keeps is not cleared: its answer's buffer.
ws_conn* ws_conn_new(int sock, ws_spares* spares) {
    ws_conn* c = nullptr;
    ws_head* h = nullptr;
    char* out = nullptr;
    size_t out_cap = 0;
    if (spares && spares->conns) {
        c = spares->conns;
        spares->conns = c->next;
        spares->conns_count--;
        out = c->out;
        out_cap = c->out_cap;
    }
    if (spares && spares->heads) {
        h = spares->heads;
        spares->heads = h->spare_next;
        spares->heads_count--;
    }
    if (!c) c = (ws_conn*)smem_alloc(sizeof(ws_conn));
    if (!h) h = (ws_head*)smem_alloc(sizeof(ws_head));
    if (!c || !h) {
        smem_free(out);
        smem_free(c);
        smem_free(h);
        return nullptr;
    }
    memset((void*)c, 0, offsetof(ws_conn, target));
    c->out = out;
    c->out_cap = out_cap;
    memset(h, 0, offsetof(ws_head, chunk));
    c->spares = spares;
    c->head = h;
    c->in_head.store(1, std::memory_order_relaxed);
    c->sock = sock;
    c->phase = WS_C_HEAD;
    c->start = stime_ms();
    c->file_fd = -1;
    c->folder_fd = -1;
    c->method = WS_OTHER;
    c->body_left = -1;  // until the head is read whole, what follows it is unknown
    c->moved_at = c->pace_from = c->slice_from = c->start;
    c->still_since.store(c->start, std::memory_order_relaxed);
    return c;
}

// The head's reader is done with: kept among the spares, or freed.
static void ws_head_release(ws_conn* c) {
    ws_spares* spares = c->spares;
    if (c->head && spares && spares->heads_count < WS_SPARES_MAX) {
        c->head->spare_next = spares->heads;
        spares->heads = c->head;
        spares->heads_count++;
    } else {
        smem_free(c->head);
    }
    c->head = nullptr;
}

void ws_conn_free(ws_conn* c, int close_sock) {
    if (c->dropped) {
        linger lg = {1, 0};
        setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    if (close_sock) {
        if (c->answered && !c->dropped) shutdown(c->sock, SHUT_RDWR);
        if (close(c->sock) != 0) ws_fail("ERROR in closing connection socket");
    }
    if (c->upload) ws_upload_discard(c->upload);
    ws_notes_free(c);
    ws_page_end(c);
    if (c->file_fd >= 0) close(c->file_fd);
    c->upload = (ws_upload*)smem_free(c->upload);
    c->file_buf = (char*)smem_free(c->file_buf);
    ws_head_release(c);
    ws_spares* spares = c->spares;
    if (spares && spares->conns_count < WS_SPARES_MAX) {
        // A page's text may have grown the answer's buffer far: only a
        // buffer of the first size is kept.
        if (c->out_cap > WS_OUT_SIZE) {
            c->out = (char*)smem_free(c->out);
            c->out_cap = 0;
        }
        c->next = spares->conns;
        spares->conns = c;
        spares->conns_count++;
        return;
    }
    ws_conn_free_memory(c);
}

void ws_spares_free(ws_spares* spares) {
    while (ws_conn* c = spares->conns) {
        spares->conns = c->next;
        ws_conn_free_memory(c);
    }
    while (ws_head* h = spares->heads) {
        spares->heads = h->spare_next;
        smem_free(h);
    }
    spares->conns_count = spares->heads_count = 0;
}

// Counts what the client's side has acknowledged of the bytes handed to the
// socket (what the socket still holds does not count, or a send buffer of
// megabytes would let a slow reader pass for a fast one). The first time
// its receive window stays closed while bytes wait to go, its buffers are
// full: what they took until then the client need not have read, and the
// pace counts from there (ws_count_moved).
static void ws_count_delivered(ws_conn* c, uint32_t now) {
    tcp_info ti = {};
    socklen_t len = sizeof(ti);
    uint64_t delivered = 0;
    int closed = 0;
    if (getsockopt(c->sock, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
        len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof(ti.tcpi_snd_wnd)) {
        delivered = ti.tcpi_bytes_acked;
        c->segment = ti.tcpi_snd_mss;
        closed = ti.tcpi_snd_wnd < ti.tcpi_snd_mss && ti.tcpi_notsent_bytes > 0;
    } else {
        int outq = 0;
        if (ioctl(c->sock, SIOCOUTQ, &outq) != 0 || outq < 0) outq = 0;
        delivered = c->queued > (uint64_t)outq ? c->queued - (uint64_t)outq : 0;
    }
    if (delivered > c->delivered) {
        c->xfer_bytes += delivered - c->delivered;
        c->delivered = delivered;
        closed = 0;
    }
    // Closed for a moment is no sign: while a transfer begins, the window
    // a client offers grows more slowly than the server sends.
    if (!closed) {
        c->closed_since = 0;
    } else if (!c->closed_since) {
        c->closed_since = now ? now : 1;
    } else if (!c->filled && now - c->closed_since >= WS_TICK_MS) {
        c->filled = 1;
        c->pace_from = c->slice_from = now;
        c->pace_base = c->slice_base = c->xfer_bytes + c->head_bytes;
        c->pace_known.store(0, std::memory_order_relaxed);
    }
}

// How far short of a rate a span of an answer may fall: once the client's
// buffers are full, its side acknowledges what it reads a reopened receive
// window at a time, a segment or two, not byte by byte. The same whatever
// the client read before or holds unread; nothing for a body, which the
// server reads as it comes.
static uint64_t ws_step_slack(const ws_conn* c) {
    if (!c->filled || (c->phase != WS_C_SEND && c->phase != WS_C_PAGE)) return 0;
    return 2 * (uint64_t)(c->segment ? c->segment : 1460);
}

// Notes what the exchange moved by now, when the last note is an eighth of
// a window old.
static void ws_mark(ws_conn* c, uint32_t now, uint32_t window) {
    uint32_t every = window / 8 ? window / 8 : 1;
    int last = (c->mark_first + c->mark_count + WS_MARKS - 1) % WS_MARKS;
    if (c->mark_count && now - c->marks[last].at < every) return;
    // With the marks that far apart, the oldest kept is a window old.
    if (c->mark_count == WS_MARKS) {
        c->mark_first = (c->mark_first + 1) % WS_MARKS;
        c->mark_count--;
    }
    last = (c->mark_first + c->mark_count++) % WS_MARKS;
    c->marks[last].at = now;
    c->marks[last].bytes = c->xfer_bytes;
}

// 1 when the exchange fell below its minimum rate: some span of a window's
// length (sliding, from a mark an eighth of a window or less beyond it) in
// which it moved fewer bytes than the rate asks, an acknowledgement step
// aside. Pauses shorter than that cost nothing, and a slow client holds no
// worker, so the window can be long. What it moved before that span does
// not count, however much it was.
static int ws_too_slow(ws_conn* c, uint32_t now) {
    uint32_t window = webserver_state.window_ms.load(std::memory_order_relaxed);
    ws_mark(c, now, window);
    // The newest mark at least a window old.
    int from = -1;
    for (int i = 0; i < c->mark_count; i++) {
        int k = (c->mark_first + i) % WS_MARKS;
        if (now - c->marks[k].at >= window) from = k;
    }
    if (from < 0) return 0;
    uint32_t spent = now - c->marks[from].at;
    uint64_t need = (uint64_t)webserver_state.min_rate.load(std::memory_order_relaxed) * spent / 1000;
    // At most an eighth of the need: a short window still judges.
    uint64_t slack = ws_step_slack(c) < need / 8 ? ws_step_slack(c) : need / 8;
    return c->xfer_bytes - c->marks[from].bytes + slack < need;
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

// Runs the folder's query action that changes something: 0 when there is
// none, 1 when it was done, -1 when its name was refused (noted for the
// page, nothing done), or the error status of a failed one.
static int ws_query_change(ws_conn* c) {
    const char* q = c->query;
    if (!ws_query_changes(q)) return 0;
    char shown[WS_LINE_MAX + 1];
    if (q[0] == 'R') {
        int why = ws_entry_path(c, q + 1);
        if (why) {
            ws_note(c, WS_NOTE_REMOVE, q + 1, why);
            return -1;
        }
        if (sfs_remove(c->path) != 0) {
            slog_printf("Can't remove %s\n", ws_masked(q + 1, shown, sizeof(shown)));
            return 404;
        }
    } else {
        int why = ws_has_control(q + 2) ? WS_WHY_CONTROL : ws_entry_path(c, q + 2);
        if (why) {
            ws_note(c, WS_NOTE_FOLDER, q + 2, why);
            return -1;
        }
        if (sfs_mkdir(c->path, 0777) != 0) {
            int err = errno;
            slog_printf("Can't create folder %s\n", ws_masked(q + 2, shown, sizeof(shown)));
            return ws_fs_status(err);
        }
    }
    return 1;
}

// Answers the request: folder page (after a change, a redirect to it; when
// a name was refused, the page itself, which names it), file or error page.
// A file's bytes follow the head as the client takes them.
static void ws_return_resource(ws_conn* c, int folder_ok) {
    if (folder_ok) {
        int r = ws_query_change(c);
        if (r > 1) {
            ws_error_page(c, r);
        } else if (c->notes) {
            ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
            ws_page_begin(c);
        } else if (r == 1 || c->changed) {
            // POST, then GET: a reload of what the browser shows repeats nothing.
            ws_redirect(c, 303, c->url_path, "");
        } else if (c->query && c->query[0] == 'r' && ws_name_ok(c->query + 1)) {
            ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
            ws_remove_question(c, c->query + 1);
        } else {
            ws_answer_head(c, 200, WS_PAGE, -1, nullptr);
            if (c->method != WS_HEAD) ws_page_begin(c);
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
        // After the closing delimiter the epilogue is read to the body's end.
        int r = ws_upload_feed(c, c->upload, data, n);
        if (r > 1) ws_upload_done(c, r);
    }
}

// The body ended: all of it came, or the client ended its side first.
static void ws_body_end(ws_conn* c) {
    if (c->phase == WS_C_FORM) {
        // A form of this server's pages: its fields act like a query, once
        // all of it came (a cut one could name something else).
        c->form[c->form_len] = 0;
        if (c->body_left != 0) {
            slog_printf("Form body ended before all its announced bytes came\n");
            ws_error_page(c, 400);
            ws_answer_ready(c);
            return;
        }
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
        // Only a whole body is stored: one shorter than its head announced
        // was cut, whatever it held (RFC 9112 section 6.3).
        if (c->body_left != 0) {
            slog_printf("Upload body ended before all its announced bytes came\n");
            ws_upload_done(c, 400);
        } else if (!ws_upload_closed(c->upload)) {
            slog_printf("Upload body ended before its last delimiter\n");
            ws_upload_done(c, 400);
        } else {
            ws_upload_done(c, 0);
        }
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
    ws_continue(c);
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

// The head is in: the request is decided, or its body read first. The
// head's reader goes once the body's first bytes it read are taken.
static void ws_head_done(ws_conn* c) {
    ws_head* h = c->head;
    c->in_head.store(0, std::memory_order_relaxed);
    if (h->eof && c->head_bytes == 0) {
        c->phase = WS_C_DONE;  // the client left before sending anything
        return;
    }
    c->in = h->chunk + h->chunk_end;
    c->in_pos = 0;
    c->in_len = h->complete ? h->chunk_len - h->chunk_end : 0;
    c->head_eof = h->eof;
    c->russian = ws_russian();
    uint32_t now = stime_ms();
    ws_count_delivered(c, now);
    ws_mark(c, now, webserver_state.window_ms.load(std::memory_order_relaxed));
    int r = ws_request_done(c);
    if (r < 0) {
        c->phase = WS_C_DONE;
    } else if (r > 0) {
        ws_error_page(c, r);
        ws_answer_ready(c);
    } else {
        // The folder that the target names, when it really is one inside the root.
        snprintf(c->path, sizeof(c->path), "%s%s", webserver_state.root, c->url_path);
        struct stat st;
        c->folder_ok = ws_realpath(c->path, c->folder) == 0 && ws_inside_root(c->folder) &&
                       stat(c->folder, &st) == 0 && S_ISDIR(st.st_mode);
        if (c->method == WS_POST && c->form_body && !c->has_encoding && c->content_length > 0 &&
            c->content_length <= WS_FORM_MAX)
            ws_begin_body(c, WS_C_FORM);
        else
            ws_decide(c);
    }
    c->in = nullptr;
    c->in_pos = c->in_len = 0;
    ws_head_release(c);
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

void ws_step(ws_conn* c, uint8_t* scratch) {
    for (;;) {
        int phase = c->phase;
        switch (phase) {
            case WS_C_HEAD: {
                int h = ws_head_recv(c);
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
// answer bytes the client's side acknowledged) and publishes it: all it
// moved, when it last moved, and as a transfer its pace, bytes a second over
// the last one or two slices, an acknowledgement step aside (a reader whose
// acknowledgements come a reopened window at a time, seconds apart, still
// shows its rate), counted as a second at least, so that what the socket
// buffers took at once does not pass for a pace; a pace counted over less
// is not known yet. Whatever the client's buffers took before they were
// first full counts for no pace: a client that reads nothing has taken only
// that, however large its buffers, and is known for it within seconds. A
// lingering one is never chosen to give way: it ends within its linger
// time anyway.
void ws_count_moved(ws_conn* c, uint32_t now) {
    if (c->phase == WS_C_SEND || c->phase == WS_C_PAGE) ws_count_delivered(c, now);
    uint64_t moved = c->xfer_bytes + c->head_bytes;
    if (moved != c->moved) {
        c->moved = moved;
        c->moved_at = now;
        c->moved_pub.store(moved, std::memory_order_relaxed);
        c->still_since.store(now, std::memory_order_relaxed);
    }
    if (now - c->slice_from >= WS_PACE_SLICE_MS) {
        c->pace_from = c->slice_from;
        c->pace_base = c->slice_base;
        c->slice_from = now;
        c->slice_base = moved;
    }
    uint32_t span = now - c->pace_from;
    if (span < WS_PACE_MIN_MS)
        span = WS_PACE_MIN_MS;
    else
        c->pace_known.store(1, std::memory_order_relaxed);
    uint64_t pace = (moved - c->pace_base + ws_step_slack(c)) * 1000 / span;
    if (c->phase == WS_C_LINGER || pace > UINT32_MAX) pace = UINT32_MAX;
    c->pace.store((uint32_t)pace, std::memory_order_relaxed);
}

// The time limits: a head within its budget; a body or an answer moving
// some byte within the stall time and at its minimum rate per window; a
// linger within its time.
void ws_check_time(ws_conn* c, uint32_t now) {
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

int webserver_handle_connection(int socket) {
    if (socket < 0) return -1;
    ws_conn* c = ws_conn_new(socket, nullptr);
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
