// The file-transfer web server: HTTP/1.0 on a few worker threads, serving
// one folder (the Documents folder) with folder pages, download, multipart
// upload, and creating and removing folders and files. Every path it
// touches stays inside the served folder. Sockets never block a worker: each
// worker answers all of its connections as their bytes can move, so slow or
// paused clients hold no worker; request heads have a time budget, an
// exchange must average a minimum rate over a long window, and one that
// moves nothing for a while is dropped. At the limit of open connections a
// newcomer takes the place of one whose head is still coming, or of a
// transfer that lately moved less than that minimum rate, never of one that
// keeps it: when every place is held by such transfers, the newcomer is told
// to come back later.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/sthread.h"

#define WEBSERVER_PORT 8080
#define WEBSERVER_ROOT_SIZE 2048
#define WEBSERVER_HEAD_MS 5000          // a request head must arrive within this
#define WEBSERVER_WINDOW_MS 60000       // an exchange must move, in every span of this length, ...
#define WEBSERVER_MIN_RATE (16 * 1024)  // ... this many bytes a second on average, and lately to keep a place
#define WEBSERVER_STALL_MS 20000        // a body or an answer that moves no byte this long is dropped
#define WEBSERVER_CONNS_MAX 512         // open connections of all workers

// Process-wide. The starter writes root and stop_request; the thread writes
// started, finished and status (a constant text that outlives the thread).
struct webserver_state {
    uint16_t port;
    char root[WEBSERVER_ROOT_SIZE];  // real path of the served folder, no trailing '/'
    sthread thread;
    std::atomic<const char*> status;
    std::atomic<int32_t> started;
    std::atomic<int32_t> stop_request;
    std::atomic<int32_t> finished;
    // Tests only: listen on 127.0.0.1 (and the port they set, 0 for any);
    // the port actually bound is published in bound_port (and logged).
    uint8_t loopback_only;
    std::atomic<uint16_t> bound_port;
    // Open connections, as the workers count them.
    std::atomic<int32_t> connections;
    // The limits above; tests shorten them.
    std::atomic<uint32_t> head_ms;
    std::atomic<uint32_t> window_ms;
    std::atomic<uint32_t> min_rate;
    std::atomic<uint32_t> stall_ms;
    std::atomic<uint32_t> conns_max;
};

// The one server record; the type is reached as `struct webserver_state`.
extern struct webserver_state webserver_state;

// The listening thread's procedure (it starts the workers and ends them
// before it ends); arg is unused.
void* webserver_thread(void* arg);
// Serves one accepted connection (its head read within the head budget),
// waiting on it alone; the caller shuts it down and closes it. 0, or -1
// when it was closed without an answer.
int webserver_handle_connection(int socket);

// Start as the transfer dialog does: ignores SIGPIPE and SIGXFSZ (a write to
// a closed connection or past the file-size limit fails instead of ending
// the process), serves the real path of
// `folder` ("1:/" when none), starts the thread. 0, or -1 (logged, status set).
int webserver_start(const char* folder);
// Asks the thread to end and waits up to about 5 seconds for it. 0 when it
// ended (or none ran), 1 when it was left to end by itself.
int webserver_stop();
// The last state or error text; never null.
const char* webserver_get_status();
// 1 while a listening thread exists (started and not yet finished).
int webserver_is_running();

// 0, or -2 when the interface list cannot be read. Either output may be null;
// *main_address gets a managed string or stays untouched, *all_addresses a
// managed string of addresses separated by single spaces.
int net_get_addresses(void* context, char** main_address, char** all_addresses);

// The port to bind (0: any free one, which the log then names), on the
// loopback address alone when loopback_only is set: for tests and for
// instances run side by side.
void webserver_set_test_binding(uint16_t port, int loopback_only);
