// The workers of one run of the server and the pool of open connections.
// Each worker accepts connections from the shared listening socket and
// answers those it accepted, all at once: its epoll reports which of them
// can move, and each is moved as far as it can without waiting. The pool
// knows every open connection, so that at the limit a newcomer takes the
// place of the one that has moved least for longest, whichever worker
// holds it, unless every one is a transfer on its way.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sthread.h"
#include "base/stime.h"
#include "platform/net/web_server_int.h"

#define WS_WORKERS 4        // threads answering connections
#define WS_EVICT_MAX 64     // connections given way for newcomers that are not closed yet
#define WS_RETRY_AFTER_S 2  // what a client refused at the limit is told

struct ws_pool {
    int listen_sock;
    std::atomic<int> failed;  // accepting failed: the server ends
    smutex lock;              // guards what follows and the connections' pool links
    ws_conn* all;             // every worker's open connections
    int open;                 // ... their number
    int giving_way;           // ... of which are chosen to make room and not closed yet
    int workers_count;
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
    uint32_t accept_retry;  // when accepting may be tried again
    ws_spares spares;       // records of its closed connections, for its next ones
    uint8_t scratch[WS_IN_SIZE];
};

static int ws_conns_max() {
    return (int)webserver_state.conns_max.load(std::memory_order_relaxed);
}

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
    webserver_state.connections.store(pool->open, std::memory_order_relaxed);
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

// What the pool knows of a connection when it chooses one to give way.
struct ws_rank {
    int head;        // its head is still coming
    uint64_t moved;  // bytes it moved
    uint32_t age;    // since it was accepted, at least a tick
    uint32_t pace;   // as a transfer
    uint32_t still;  // since it last moved a byte
    int young;       // a transfer whose pace is not known yet
};

static ws_rank ws_rank_of(ws_conn* c, uint32_t now) {
    ws_rank r;
    r.head = c->in_head.load(std::memory_order_relaxed);
    r.moved = c->moved_pub.load(std::memory_order_relaxed);
    r.age = now - c->start;
    // Known once counted over a second of its life: also when its worker,
    // held up, has not counted it since it was accepted.
    r.young = !r.head && !c->pace_known.load(std::memory_order_relaxed);
    if (r.age < WS_TICK_MS) r.age = WS_TICK_MS;
    r.pace = c->pace.load(std::memory_order_relaxed);
    r.still = now - c->still_since.load(std::memory_order_relaxed);
    return r;
}

// 1 when `a` gives way before `b`: one whose head is still coming before
// any transfer; among heads the one that moved the fewest bytes for the
// longest time (the lowest rate since it was accepted); among transfers one
// known to move too little before one just begun, then the slowest lately;
// then the one still for longer.
static int ws_gives_way_first(const ws_rank& a, const ws_rank& b) {
    if (a.head != b.head) return a.head;
    if (!a.head && a.young != b.young) return b.young;
    if (a.head) {
        double ra = (double)a.moved / a.age, rb = (double)b.moved / b.age;
        if (ra != rb) return ra < rb;
    } else if (a.pace != b.pace) {
        return a.pace < b.pace;
    }
    return a.still > b.still;
}

// 1 for a transfer that moved data lately: over the last 10 to 20 s (its
// life, a second at least, when younger) at least the minimum rate, which
// every exchange must keep anyway, counting what the client's buffers may
// have held unread when that span began. Such a transfer is never dropped
// for a newcomer; one that moves nothing or next to nothing (idle, or
// dribbling to hold its place) may be.
static int ws_moving(const ws_rank& r, uint32_t min_rate) {
    return r.pace > 0 && r.pace >= min_rate;
}

// Counts a newcomer among the open connections. At the limit it takes the
// place of the one that gives way first (ws_gives_way_first), in any worker:
// any connection whose head is still coming; a transfer only when it is not
// moving (ws_moving), and, for a newcomer that has sent nothing yet, only
// when it moved nothing for the stall time. Its worker drops it, or when it
// is this worker's own, *mine gets it to be dropped at once. 0, or -1 when
// no connection may give way: the newcomer is told to come back later.
static int ws_admit(ws_worker* w, ws_conn* newcomer, int has_data, ws_conn** mine) {
    ws_pool* pool = w->pool;
    ws_conn* least = nullptr;
    ws_rank least_rank = {};
    int wake = -1;
    *mine = nullptr;
    smutex_lock(&pool->lock);
    if (pool->open - pool->giving_way >= ws_conns_max()) {
        uint32_t now = stime_ms();
        uint32_t stall = webserver_state.stall_ms.load(std::memory_order_relaxed);
        uint32_t min_rate = webserver_state.min_rate.load(std::memory_order_relaxed);
        // While many chosen ones wait for their busy workers, only this
        // worker's own can make room: they are dropped at once.
        int others = pool->giving_way < WS_EVICT_MAX + WS_WORKERS;
        for (ws_conn* c = pool->all; c; c = c->pool_next) {
            if (c->give_way.load(std::memory_order_relaxed) || (!others && c->owner != w)) continue;
            ws_rank r = ws_rank_of(c, now);
            if (!r.head && (ws_moving(r, min_rate) || (!has_data && r.still < stall))) continue;
            if (!least || ws_gives_way_first(r, least_rank)) {
                least = c;
                least_rank = r;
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
    webserver_state.connections.store(pool->open, std::memory_order_relaxed);
    smutex_unlock(&pool->lock);
    uint64_t one = 1;
    if (wake >= 0 && write(wake, &one, sizeof(one)) < 0) {
    }
    return 0;
}

// 1 while so many connections chosen to give way are not closed yet that
// no more may be chosen: newcomers wait in the system's queue meanwhile.
static int ws_pool_full(ws_pool* pool) {
    smutex_lock(&pool->lock);
    int full = pool->open - pool->giving_way >= ws_conns_max() && pool->giving_way >= WS_EVICT_MAX;
    smutex_unlock(&pool->lock);
    return full;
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

static void ws_listen_off(ws_worker* w, uint32_t retry_in) {
    if (w->listening) epoll_ctl(w->ep, EPOLL_CTL_DEL, w->pool->listen_sock, nullptr);
    w->listening = 0;
    w->accept_retry = stime_ms() + retry_in;
}

// Accepts what is waiting, a bounded number at a time.
static void ws_accept_some(ws_worker* w) {
    ws_pool* pool = w->pool;
    for (int i = 0; i < 64; i++) {
        if (ws_pool_full(pool)) {
            ws_listen_off(w, 0);
            return;
        }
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
                ws_listen_off(w, WS_TICK_MS);
                return;
            }
            ws_fail("ERROR in accept()");
            pool->failed.store(1);
            return;
        }
        int waiting = 0;
        if (ioctl(cs, FIONREAD, &waiting) != 0) waiting = 0;
        ws_conn* c = ws_conn_new(cs, &w->spares);
        ws_conn* mine = nullptr;
        if (c && ws_admit(w, c, waiting > 0, &mine) != 0) {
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
        // What it moved is known from its first bytes on.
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
    ws_spares_free(&w->spares);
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

ws_pool* ws_pool_start(int listen_sock) {
    ws_pool* pool = (ws_pool*)smem_alloc(sizeof(ws_pool));
    if (!pool) return nullptr;
    memset((void*)pool, 0, sizeof(*pool));
    pool->listen_sock = listen_sock;
    smutex_init(&pool->lock, 0);
    webserver_state.connections.store(0, std::memory_order_relaxed);
    for (int i = 0; i < WS_WORKERS; i++) {
        ws_worker* w = ws_worker_new(pool);
        if (!w) continue;
        if (sthread_create(&pool->threads[pool->workers_count], nullptr, ws_worker_proc, w) != 0) {
            ws_worker_free(w);
            continue;
        }
        pool->workers[pool->workers_count++] = w;
    }
    if (!pool->workers_count) {
        ws_pool_stop(pool);
        return nullptr;
    }
    return pool;
}

int ws_pool_failed(ws_pool* pool) {
    return pool->failed.load() != 0;
}

void ws_pool_stop(ws_pool* pool) {
    if (!pool) return;
    // Workers end within a tick; after a failure of the loop they are told
    // so too.
    pool->failed.store(1);
    for (int i = 0; i < pool->workers_count; i++) sthread_destroy(&pool->threads[i], INT_MAX);
    for (int i = 0; i < pool->workers_count; i++) ws_worker_free(pool->workers[i]);
    smutex_destroy(&pool->lock);
    smem_free(pool);
}
