// The system clipboard on X11: the CLIPBOARD selection, on an XCB connection
// and a thread of its own (SDL keeps its connection; XCB reports errors as
// events of the connection, not through a handler shared by the process).
// The thread makes every X request: callers queue jobs and wait for them.
// While this application owns the selection the thread answers TARGETS and
// each offered type, data larger than a piece in INCR pieces, until another
// client takes it; a transfer under way keeps its data even then. A paste
// asks for TARGETS, then for the picked type. A slow owner is waited for
// as long as it is still the owner and has answered lately (a loaded
// machine makes every owner slow); one silent for long is given up on.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "base/sthread.h"
#include "platform/clipboard.h"
#include "platform/linux/mono_cond.h"

#define CLIP_PIECE (256 * 1024)               // larger data goes in INCR pieces of this size
#define CLIP_ANSWER_MS 3000                   // after this long without an answer the owner is looked at
#define CLIP_SILENT_MS 10000                  // an owner silent this long is given up on
#define CLIP_CALL_MS (CLIP_SILENT_MS + 5000)  // a caller gives up on a thread that shows no progress
#define CLIP_STALL_MS 10000                   // an INCR reader that takes no piece this long is dropped
#define CLIP_PASTE_MAX ((size_t)1 << 30)      // the largest paste taken
#define CLIP_MAX_TARGETS 512

static int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Data offered under its types, shared by the selection and the INCR
// transfers under way (thread only).
struct clip_data {
    int refs;
    uint8_t* bytes;
    size_t size;
    int count;
    xcb_atom_t types[];
};

// An INCR transfer to a reader: the next piece goes out when it deleted
// the last one.
struct clip_send {
    clip_send* next;
    xcb_window_t requestor;
    xcb_atom_t property, type;
    clip_data* data;
    size_t offset;
    int64_t last_ms;
};

enum { JOB_OFFER, JOB_FETCH };

// A caller's request. The caller and the thread hold a reference each; a
// caller that gave up waiting leaves the job to the thread.
struct clip_job {
    clip_job* next;
    int kind;
    int refs;  // under the backend's lock
    int done;
    int abandoned;
    int64_t progress_ms;  // the thread's last step on it (under the lock)
    // offer: the data and its type names (copied into the job)
    void* data;
    size_t size;
    int count;
    char** names;
    // fetch: the caller's choice, called only while the caller waits
    clip_pick pick;
    void* ctx;
    // result
    int result;
    uint8_t* out;
    size_t out_size;
};

// The paste under way (thread only).
struct clip_fetch {
    clip_job* job;  // null: none
    int phase;      // 1 TARGETS asked, 2 the data asked, 3 INCR pieces
    xcb_atom_t type;
    xcb_window_t owner;  // the owner asked
    uint8_t* buf;
    size_t len, cap;
    int64_t answer_ms;  // the request, or the owner's last answer since
    int64_t look_ms;    // when the owner is looked at next
};

struct clip_backend {
    xcb_connection_t* c;
    xcb_window_t win;
    xcb_atom_t a_clipboard, a_targets, a_incr, a_prop;
    size_t piece;
    sthread thread;
    std::atomic<int> stop;
    int wake_fd;
    pthread_mutex_t lock;  // guards the queue, alive and the jobs' shared fields
    pthread_cond_t cond;
    clip_job* queue;
    int alive;
    // thread only
    clip_data* owned;
    clip_send* sends;
    clip_fetch f;
};

// ---- jobs ----

static void job_free(clip_job* j) {
    if (!j) return;
    free(j->data);
    for (int i = 0; i < j->count; i++) free(j->names[i]);
    free(j->names);
    free(j->out);
    free(j);
}

// The thread is done with a job: its caller wakes, or it is freed when its
// caller gave up.
static void job_complete(clip_backend* b, clip_job* j, int result) {
    pthread_mutex_lock(&b->lock);
    j->result = result;
    j->done = 1;
    int last = --j->refs == 0;
    pthread_cond_broadcast(&b->cond);
    pthread_mutex_unlock(&b->lock);
    if (last) job_free(j);
}

// The thread moved the job on: its caller keeps waiting.
static void job_progress(clip_backend* b, clip_job* j) {
    pthread_mutex_lock(&b->lock);
    j->progress_ms = now_ms();
    pthread_mutex_unlock(&b->lock);
}

static void wake(clip_backend* b) {
    uint64_t one = 1;
    if (write(b->wake_fd, &one, sizeof(one)) < 0) {
        // A full counter wakes the thread all the same.
    }
}

// Queues a job and waits for it; the job's result, -1 when the thread is
// gone or did not finish in time. The caller frees the job afterwards
// unless it returned abandoned (then the thread does).
static int job_run(clip_backend* b, clip_job* j, bool* keep) {
    *keep = false;
    pthread_mutex_lock(&b->lock);
    if (!b->alive) {
        pthread_mutex_unlock(&b->lock);
        return -1;
    }
    j->refs = 2;
    j->progress_ms = now_ms();
    clip_job** tail = &b->queue;
    while (*tail) tail = &(*tail)->next;
    *tail = j;
    pthread_mutex_unlock(&b->lock);
    wake(b);
    // The wait ends when the thread shows no progress on the job for long
    // (stuck in a request to a server that does not answer), not at a fixed
    // time: a slow owner's long transfer is still under way.
    pthread_mutex_lock(&b->lock);
    while (!j->done) {
        int64_t until_ms = j->progress_ms + CLIP_CALL_MS;
        if (now_ms() >= until_ms) break;
        timespec until = {(time_t)(until_ms / 1000), (long)(until_ms % 1000) * 1000000};
        pthread_cond_timedwait(&b->cond, &b->lock, &until);
    }
    int done = j->done;
    if (!done) j->abandoned = 1;
    *keep = --j->refs > 0;
    pthread_mutex_unlock(&b->lock);
    if (!done) slog_printf("clipboard: no answer from the clipboard's thread\n");
    return done ? j->result : -1;
}

// ---- offering ----

static void data_release(clip_data* d) {
    if (d && --d->refs == 0) {
        free(d->bytes);
        free(d);
    }
}

static void send_drop(clip_backend* b, clip_send* s) {
    for (clip_send** p = &b->sends; *p; p = &(*p)->next) {
        if (*p != s) continue;
        *p = s->next;
        break;
    }
    bool other = false;
    for (clip_send* o = b->sends; o; o = o->next) other |= o->requestor == s->requestor;
    // The reader's property events were asked for this transfer only (ours
    // stay on for pastes).
    if (!other && s->requestor != b->win) {
        uint32_t none = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(b->c, s->requestor, XCB_CW_EVENT_MASK, &none);
    }
    data_release(s->data);
    free(s);
}

static clip_send* send_find(clip_backend* b, xcb_window_t requestor, xcb_atom_t property) {
    for (clip_send* s = b->sends; s; s = s->next)
        if (s->requestor == requestor && s->property == property) return s;
    return nullptr;
}

static bool data_has(const clip_data* d, xcb_atom_t type) {
    for (int i = 0; i < d->count; i++)
        if (d->types[i] == type) return true;
    return false;
}

// Puts the data on the reader's property: whole, or the INCR announcement
// whose deletion asks for the first piece.
static void serve_data(clip_backend* b, xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                       clip_data* d) {
    if (d->size <= b->piece) {
        xcb_change_property(b->c, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, (uint32_t)d->size,
                            d->bytes);
        return;
    }
    if (clip_send* old = send_find(b, requestor, property)) send_drop(b, old);
    clip_send* s = (clip_send*)calloc(1, sizeof(clip_send));
    if (!s) return;
    if (requestor != b->win) {
        uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(b->c, requestor, XCB_CW_EVENT_MASK, &mask);
    }
    uint32_t lower_bound = d->size > UINT32_MAX ? UINT32_MAX : (uint32_t)d->size;
    xcb_change_property(b->c, XCB_PROP_MODE_REPLACE, requestor, property, b->a_incr, 32, 1, &lower_bound);
    s->requestor = requestor;
    s->property = property;
    s->type = type;
    s->data = d;
    d->refs++;
    s->last_ms = now_ms();
    s->next = b->sends;
    b->sends = s;
}

static void on_request(clip_backend* b, const xcb_selection_request_event_t* e) {
    // SendEvent takes 32 bytes, more than the record.
    union {
        xcb_selection_notify_event_t n;
        char raw[32];
    } ev;
    memset(&ev, 0, sizeof(ev));
    ev.n.response_type = XCB_SELECTION_NOTIFY;
    ev.n.time = e->time;
    ev.n.requestor = e->requestor;
    ev.n.selection = e->selection;
    ev.n.target = e->target;
    ev.n.property = XCB_NONE;
    // Old readers name no property: the target's name is used.
    xcb_atom_t property = e->property != XCB_NONE ? e->property : e->target;
    clip_data* d = b->owned;
    if (d && e->owner == b->win && e->selection == b->a_clipboard) {
        if (e->target == b->a_targets) {
            xcb_atom_t list[CLIP_MAX_TARGETS + 1];
            list[0] = b->a_targets;
            int n = d->count < CLIP_MAX_TARGETS ? d->count : CLIP_MAX_TARGETS;
            memcpy(list + 1, d->types, sizeof(xcb_atom_t) * (size_t)n);
            xcb_change_property(b->c, XCB_PROP_MODE_REPLACE, e->requestor, property, XCB_ATOM_ATOM, 32,
                                (uint32_t)n + 1, list);
            ev.n.property = property;
        } else if (data_has(d, e->target)) {
            serve_data(b, e->requestor, property, e->target, d);
            ev.n.property = property;
        }
    }
    xcb_send_event(b->c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, ev.raw);
}

// The reader deleted the last piece: the next one, and after the data a
// piece of length zero that ends the transfer.
static void send_next(clip_backend* b, clip_send* s) {
    size_t left = s->data->size - s->offset;
    size_t n = left < b->piece ? left : b->piece;
    xcb_change_property(b->c, XCB_PROP_MODE_REPLACE, s->requestor, s->property, s->type, 8, (uint32_t)n,
                        s->data->bytes + s->offset);
    s->offset += n;
    s->last_ms = now_ms();
    if (n == 0) send_drop(b, s);
}

static xcb_window_t selection_owner(clip_backend* b) {
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(b->c, xcb_get_selection_owner(b->c, b->a_clipboard), nullptr);
    xcb_window_t w = r ? r->owner : XCB_NONE;
    free(r);
    return w;
}

static void do_offer(clip_backend* b, clip_job* j) {
    clip_data* d = (clip_data*)calloc(1, sizeof(clip_data) + sizeof(xcb_atom_t) * (size_t)j->count);
    if (!d) {
        job_complete(b, j, -1);
        return;
    }
    xcb_intern_atom_cookie_t cookies[CLIP_MAX_TARGETS];
    int n = j->count < CLIP_MAX_TARGETS ? j->count : CLIP_MAX_TARGETS;
    for (int i = 0; i < n; i++)
        cookies[i] = xcb_intern_atom(b->c, 0, (uint16_t)strlen(j->names[i]), j->names[i]);
    for (int i = 0; i < n; i++) {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(b->c, cookies[i], nullptr);
        if (r && r->atom != XCB_NONE) d->types[d->count++] = r->atom;
        free(r);
    }
    d->refs = 1;
    d->bytes = (uint8_t*)j->data;
    d->size = j->size;
    j->data = nullptr;
    xcb_set_selection_owner(b->c, b->win, b->a_clipboard, XCB_CURRENT_TIME);
    int result = -1;
    if (selection_owner(b) == b->win) {
        data_release(b->owned);
        b->owned = d;
        result = 0;
    } else {
        data_release(d);
    }
    job_complete(b, j, result);
}

// Another client took the selection. The event may be older than our last
// offer, so the server has the last word.
static void on_clear(clip_backend* b, const xcb_selection_clear_event_t* e) {
    if (e->selection != b->a_clipboard || !b->owned) return;
    if (selection_owner(b) == b->win) return;
    data_release(b->owned);
    b->owned = nullptr;
}

// ---- pasting ----

static void fetch_end(clip_backend* b, int result) {
    clip_fetch& f = b->f;
    clip_job* j = f.job;
    if (result == 0) {
        j->out = f.buf;
        j->out_size = f.len;
    } else {
        free(f.buf);
    }
    // A transfer of our own still writing into the paste's property would
    // feed the next paste.
    if (clip_send* s = send_find(b, b->win, b->a_prop)) send_drop(b, s);
    memset(&f, 0, sizeof(f));
    job_complete(b, j, result);
}

// The owner answered (or was just asked): its silence counts from now.
static void fetch_answered(clip_backend* b) {
    b->f.answer_ms = now_ms();
    b->f.look_ms = b->f.answer_ms + CLIP_ANSWER_MS;
    job_progress(b, b->f.job);
}

static void fetch_ask(clip_backend* b, xcb_atom_t target) {
    xcb_convert_selection(b->c, b->win, b->a_clipboard, target, b->a_prop, XCB_CURRENT_TIME);
    xcb_flush(b->c);
    fetch_answered(b);
}

static void fetch_start(clip_backend* b, clip_job* j) {
    memset(&b->f, 0, sizeof(b->f));
    b->f.job = j;
    b->f.phase = 1;
    b->f.owner = selection_owner(b);
    xcb_delete_property(b->c, b->win, b->a_prop);
    fetch_ask(b, b->a_targets);
}

// Takes the paste property off our window (which asks an INCR owner for
// the next piece). Null when it is gone or the connection failed.
static xcb_get_property_reply_t* take_property(clip_backend* b) {
    return xcb_get_property_reply(
        b->c, xcb_get_property(b->c, 1, b->win, b->a_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
        nullptr);
}

// Appends a property's bytes to the paste; false when it grows too large.
static bool fetch_append(clip_backend* b, xcb_get_property_reply_t* r) {
    clip_fetch& f = b->f;
    size_t n = (size_t)xcb_get_property_value_length(r);  // in bytes
    if (r->bytes_after || f.len + n > CLIP_PASTE_MAX) {
        slog_printf("clipboard: the paste is larger than %zu bytes\n", (size_t)CLIP_PASTE_MAX);
        return false;
    }
    if (f.len + n + 1 > f.cap) {
        size_t cap = f.cap ? f.cap : 4096;
        while (cap < f.len + n + 1) cap *= 2;
        uint8_t* nb = (uint8_t*)realloc(f.buf, cap);
        if (!nb) return false;
        f.buf = nb;
        f.cap = cap;
    }
    if (n) memcpy(f.buf + f.len, xcb_get_property_value(r), n);
    f.len += n;
    f.buf[f.len] = 0;
    return true;
}

// The owner's TARGETS: the caller picks one, which is asked for next.
static void fetch_targets(clip_backend* b) {
    xcb_get_property_reply_t* r = take_property(b);
    int n = 0;
    if (r && r->format == 32) n = r->value_len < CLIP_MAX_TARGETS ? (int)r->value_len : CLIP_MAX_TARGETS;
    const xcb_atom_t* atoms = r ? (const xcb_atom_t*)xcb_get_property_value(r) : nullptr;
    xcb_get_atom_name_cookie_t cookies[CLIP_MAX_TARGETS];
    char* names[CLIP_MAX_TARGETS];
    for (int i = 0; i < n; i++) cookies[i] = xcb_get_atom_name(b->c, atoms[i]);
    for (int i = 0; i < n; i++) {
        xcb_get_atom_name_reply_t* a = xcb_get_atom_name_reply(b->c, cookies[i], nullptr);
        names[i] = a ? strndup(xcb_get_atom_name_name(a), (size_t)xcb_get_atom_name_name_length(a)) : nullptr;
        if (!names[i]) names[i] = strdup("");
        free(a);
    }
    int pick = -1;
    pthread_mutex_lock(&b->lock);
    if (!b->f.job->abandoned && n > 0) pick = b->f.job->pick(b->f.job->ctx, names, n);
    pthread_mutex_unlock(&b->lock);
    xcb_atom_t type = pick >= 0 && pick < n ? atoms[pick] : XCB_NONE;
    for (int i = 0; i < n; i++) free(names[i]);
    free(r);
    if (type == XCB_NONE) {
        fetch_end(b, 1);
        return;
    }
    b->f.phase = 2;
    b->f.type = type;
    fetch_ask(b, type);
}

static void on_notify(clip_backend* b, const xcb_selection_notify_event_t* e) {
    clip_fetch& f = b->f;
    if (!f.job || e->requestor != b->win || e->selection != b->a_clipboard) return;
    if (f.phase == 1 && e->target == b->a_targets) {
        if (e->property == XCB_NONE)
            fetch_end(b, 1);  // no owner, or one that lists nothing
        else
            fetch_targets(b);
    } else if (f.phase == 2 && e->target == f.type) {
        xcb_get_property_reply_t* r = e->property == XCB_NONE ? nullptr : take_property(b);
        if (!r) {
            fetch_end(b, -1);
        } else if (r->type == b->a_incr) {
            f.phase = 3;  // taking the announcement asked for the first piece
            fetch_answered(b);
        } else {
            fetch_end(b, fetch_append(b, r) ? 0 : -1);
        }
        free(r);
    }
}

static void on_property(clip_backend* b, const xcb_property_notify_event_t* e) {
    if (e->state == XCB_PROPERTY_DELETE) {
        if (clip_send* s = send_find(b, e->window, e->atom)) send_next(b, s);
        return;
    }
    clip_fetch& f = b->f;
    if (f.job && f.phase == 3 && e->window == b->win && e->atom == b->a_prop) {
        xcb_get_property_reply_t* r = take_property(b);
        if (r && r->type == XCB_NONE) {
            // Already taken: only a piece with a type, empty or not, counts.
        } else if (!r) {
            fetch_end(b, -1);
        } else if (xcb_get_property_value_length(r) == 0) {
            fetch_end(b, 0);
        } else if (!fetch_append(b, r)) {
            fetch_end(b, -1);
        } else {
            fetch_answered(b);
        }
        free(r);
    }
}

// A reader's window went away under a transfer.
static void on_error(clip_backend* b, const xcb_generic_error_t* e) {
    if (e->error_code != XCB_WINDOW) return;
    for (clip_send* s = b->sends; s;) {
        clip_send* next = s->next;
        if (s->requestor == e->resource_id) send_drop(b, s);
        s = next;
    }
}

// ---- the thread ----

static void take_jobs(clip_backend* b) {
    for (;;) {
        pthread_mutex_lock(&b->lock);
        clip_job** p = &b->queue;
        // Offers at once; one paste at a time, in order.
        while (*p && (*p)->kind == JOB_FETCH && b->f.job) p = &(*p)->next;
        clip_job* j = *p;
        if (j) *p = j->next;
        pthread_mutex_unlock(&b->lock);
        if (!j) return;
        if (j->kind == JOB_OFFER)
            do_offer(b, j);
        else
            fetch_start(b, j);
    }
}

static void handle(clip_backend* b, xcb_generic_event_t* ev);

// Every event the server sent before now, handled: a round trip puts them
// all in the queue (an answer that came while this thread was kept from
// running is taken, not timed out).
static void take_events(clip_backend* b) {
    free(xcb_get_input_focus_reply(b->c, xcb_get_input_focus(b->c), nullptr));
    while (xcb_generic_event_t* ev = xcb_poll_for_event(b->c)) {
        handle(b, ev);
        free(ev);
    }
}

// The paste's owner has not answered for a while: it is waited for while
// it still owns the selection and has not been silent too long.
static void look_at_owner(clip_backend* b) {
    take_events(b);
    clip_fetch& f = b->f;
    int64_t now = now_ms();
    if (!f.job || now < f.look_ms) return;  // it answered meanwhile
    if (selection_owner(b) != f.owner) {
        slog_printf("clipboard: the clipboard's owner left before it answered\n");
        fetch_end(b, -1);
    } else if (now - f.answer_ms >= CLIP_SILENT_MS) {
        slog_printf("clipboard: the clipboard's owner did not answer for %d ms\n", (int)(now - f.answer_ms));
        fetch_end(b, -1);
    } else {
        f.look_ms = now + CLIP_ANSWER_MS;
    }
}

static int check_times(clip_backend* b) {
    int64_t now = now_ms();
    int64_t next = now + 1000;
    if (b->f.job && now >= b->f.look_ms) look_at_owner(b);
    if (b->f.job) {
        now = now_ms();
        next = b->f.look_ms < next ? b->f.look_ms : next;
    }
    for (clip_send* s = b->sends; s;) {
        clip_send* n = s->next;
        if (now - s->last_ms >= CLIP_STALL_MS) send_drop(b, s);
        s = n;
    }
    return next > now ? (int)(next - now) : 0;
}

static void handle(clip_backend* b, xcb_generic_event_t* ev) {
    switch (ev->response_type & 0x7F) {
        case 0:
            on_error(b, (xcb_generic_error_t*)ev);
            break;
        case XCB_SELECTION_REQUEST:
            on_request(b, (xcb_selection_request_event_t*)ev);
            break;
        case XCB_SELECTION_CLEAR:
            on_clear(b, (xcb_selection_clear_event_t*)ev);
            break;
        case XCB_SELECTION_NOTIFY:
            on_notify(b, (xcb_selection_notify_event_t*)ev);
            break;
        case XCB_PROPERTY_NOTIFY:
            on_property(b, (xcb_property_notify_event_t*)ev);
            break;
    }
}

static void* clip_thread(void* arg) {
    clip_backend* b = (clip_backend*)arg;
    pollfd fds[2] = {{xcb_get_file_descriptor(b->c), POLLIN, 0}, {b->wake_fd, POLLIN, 0}};
    while (!b->stop.load()) {
        take_jobs(b);
        int wait_ms = check_times(b);
        xcb_flush(b->c);
        // Replies waited for above may have brought events in: all of them
        // are handled before the thread sleeps.
        bool any = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(b->c)) {
            any = true;
            handle(b, ev);
            free(ev);
        }
        if (xcb_connection_has_error(b->c)) {
            slog_printf("clipboard: the connection to the X server was lost\n");
            break;
        }
        if (any) continue;
        poll(fds, 2, wait_ms);
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            if (read(b->wake_fd, &n, sizeof(n)) < 0) n = 0;
        }
    }
    // Nothing more is served: the callers waiting now and later hear so.
    pthread_mutex_lock(&b->lock);
    b->alive = 0;
    clip_job* q = b->queue;
    b->queue = nullptr;
    pthread_mutex_unlock(&b->lock);
    while (q) {
        clip_job* n = q->next;
        job_complete(b, q, -1);
        q = n;
    }
    if (b->f.job) fetch_end(b, -1);
    while (b->sends) send_drop(b, b->sends);
    data_release(b->owned);
    b->owned = nullptr;
    // A thread whose server went waits to be taken back: the process may end
    // at once then, and a thread that ended without being joined is a leak
    // to the thread checker.
    while (!b->stop.load()) {
        poll(&fds[1], 1, -1);
        uint64_t n;
        if (read(b->wake_fd, &n, sizeof(n)) < 0) n = 0;
    }
    return nullptr;
}

// ---- the table ----

static xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}

static clip_backend* x11_open() {
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        return nullptr;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; i++) xcb_screen_next(&it);
    clip_backend* b = (clip_backend*)calloc(1, sizeof(clip_backend));
    if (!b || !it.rem) {
        free(b);
        xcb_disconnect(c);
        return nullptr;
    }
    b->c = c;
    b->win = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, b->win, it.data->root, -10, -10, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    b->a_clipboard = intern(c, "CLIPBOARD");
    b->a_targets = intern(c, "TARGETS");
    b->a_incr = intern(c, "INCR");
    b->a_prop = intern(c, "KESTREL_PASTE");
    // The largest request in bytes, with room for the request's own fields.
    size_t max_request = (size_t)xcb_get_maximum_request_length(c) * 4;
    b->piece = max_request > 4096 && max_request - 1024 < CLIP_PIECE ? max_request - 1024 : CLIP_PIECE;
    pthread_mutex_init(&b->lock, nullptr);
    mono_cond_init(&b->cond);
    b->alive = 1;
    b->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!b->a_clipboard || !b->a_targets || !b->a_incr || !b->a_prop || b->wake_fd < 0 ||
        sthread_create(&b->thread, b, clip_thread, b) != 0) {
        if (b->wake_fd >= 0) close(b->wake_fd);
        pthread_cond_destroy(&b->cond);
        pthread_mutex_destroy(&b->lock);
        xcb_disconnect(c);
        free(b);
        return nullptr;
    }
    return b;
}

static void x11_close(clip_backend* b) {
    if (!b) return;
    b->stop.store(1);
    wake(b);
    if (sthread_destroy(&b->thread, 5000) != 0) {
        // Still inside a request to a server that does not answer: it keeps
        // the record.
        slog_printf("clipboard: the clipboard's thread did not end\n");
        return;
    }
    close(b->wake_fd);
    xcb_destroy_window(b->c, b->win);
    xcb_disconnect(b->c);
    pthread_cond_destroy(&b->cond);
    pthread_mutex_destroy(&b->lock);
    free(b);
}

static int x11_offer(clip_backend* b, const char* const* types, int count, void* data, size_t size) {
    clip_job* j = (clip_job*)calloc(1, sizeof(clip_job));
    if (!j) {
        free(data);
        return -1;
    }
    j->kind = JOB_OFFER;
    j->data = data;
    j->size = size;
    j->names = (char**)calloc((size_t)(count > 0 ? count : 1), sizeof(char*));
    for (int i = 0; j->names && i < count; i++)
        if ((j->names[j->count] = strdup(types[i]))) j->count++;
    if (!j->names || j->count != count) {
        job_free(j);
        return -1;
    }
    bool keep;
    int r = job_run(b, j, &keep);
    if (!keep) job_free(j);
    return r;
}

static int x11_fetch(clip_backend* b, clip_pick pick, void* ctx, void** data, size_t* size) {
    *data = nullptr;
    *size = 0;
    clip_job* j = (clip_job*)calloc(1, sizeof(clip_job));
    if (!j) return -1;
    j->kind = JOB_FETCH;
    j->pick = pick;
    j->ctx = ctx;
    bool keep;
    int r = job_run(b, j, &keep);
    if (keep) return -1;
    if (r == 0) {
        *data = j->out;
        *size = j->out_size;
        j->out = nullptr;
    }
    job_free(j);
    return r;
}

static const clipboard_ops g_x11_ops = {"x11", x11_open, x11_close, x11_offer, x11_fetch};

const clipboard_ops* clipboard_x11() {
    return &g_x11_ops;
}
