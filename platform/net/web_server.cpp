// The file-transfer web server's life: the process-wide record, the
// listening thread that binds the port, starts the pool of workers and ends
// it, the start and stop the transfer dialog calls, the clean-up of files a
// killed upload left, and the addresses the server can be reached under.
#include "platform/net/web_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/sstr.h"
#include "base/stime.h"
#include "platform/net/web_server_int.h"

struct webserver_state webserver_state = {WEBSERVER_PORT,
                                          ".",
                                          {},
                                          {nullptr},
                                          {0},
                                          {0},
                                          {0},
                                          0,
                                          {0},
                                          {0},
                                          {WEBSERVER_HEAD_MS},
                                          {WEBSERVER_WINDOW_MS},
                                          {WEBSERVER_MIN_RATE},
                                          {WEBSERVER_STALL_MS},
                                          {WEBSERVER_CONNS_MAX}};

#define WS_SLICE_MS 250          // the listening thread looks at the stop request this often
#define WS_BACKLOG 1024          // connections the system holds before they are accepted
#define WS_UNSENT_MAX 262144     // answer bytes a connection's socket holds not yet sent
#define WS_CLEAN_DEPTH 32        // leftover search: folder depth ...
#define WS_CLEAN_ENTRIES 200000  // ... and entries looked at

int ws_russian() {
    return strstr(slocale_get_lang(), "ru_") != nullptr;
}

void ws_set_status(const char* text) {
    webserver_state.status.store(text, std::memory_order_release);
}

void ws_fail(const char* text) {
    ws_set_status(text);
    slog_printf("%s\n", text);
}

int ws_stop_requested() {
    return webserver_state.stop_request.load(std::memory_order_acquire) != 0;
}

// "Kestrel webserver Mmm dd yyyy" from the compiler's date, day zero-padded
// like the engine banner's.
const char* ws_server_name() {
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
    // Each connection's socket, which takes this from the listening one,
    // holds little that is not sent yet: what is under way is bounded by
    // the client's window alone, so a client that stops reading holds a
    // small buffer, not the megabytes the system would let the queue grow
    // to. The workers hand the socket more as it goes out.
    int unsent = WS_UNSENT_MAX;
    if (setsockopt(ls, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof(unsent)) != 0)
        slog_printf("Webserver: can't bound unsent bytes: %s\n", strerror(errno));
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
    } else if (!(pool = ws_pool_start(ls))) {
        ws_fail("ERROR: (webserver init) pthread_create failed");
    }
    if (pool) {
        socklen_t alen = sizeof(addr);
        if (getsockname(ls, (sockaddr*)&addr, &alen) == 0) {
            s.bound_port.store(ntohs(addr.sin_port));
            // Said for those who asked for any free port.
            slog_printf("Webserver: listening on port %d\n", (int)ntohs(addr.sin_port));
        }
        while (!ws_stop_requested() && !ws_pool_failed(pool)) {
            ws_set_status(ws_russian() ? "Активен ..." : "Working ...");
            poll(nullptr, 0, WS_SLICE_MS);
        }
        ws_pool_stop(pool);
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
    (void)context;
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
