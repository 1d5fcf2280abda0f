// Folder listing of 40,000 files: the web server's whole folder page over
// loopback against `ls -l` of the same folder, and the string-list sort alone.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/sfs.h"
#include "base/slist.h"
#include "base/smem.h"
#include "base/stime.h"
#include "platform/net/web_server.h"
#include "bench/bench_common.h"

namespace {

// Measures listing a folder of 40,000 empty files, as a page fetched from the web server and as
// `ls -l`, and sorting the same number of names in memory. The two listings share the folder that
// folder() makes on first use, and each reports its output size as "page_bytes". The server runs
// inside this process and is started and stopped around the timed loop.
const int kFiles = 40000;

const std::string& folder() {
    static std::string path = [] {
        char tmpl[] = "/tmp/bench_listing_XXXXXX";
        std::string p = mkdtemp(tmpl);
        for (int i = 0; i < kFiles; i++) {
            char name[64];
            // 7919 shares no factor with 40,000, so each number comes up exactly once but out of
            // order: 0, 7919, 15838, 23757, 31676, 39595, 7514. The largest product, about 317
            // million, fits an int.
            snprintf(name, sizeof(name), "%s/file-%05d.txt", p.c_str(), (i * 7919) % kFiles);
            if (FILE* f = fopen(name, "w")) fclose(f);
        }
        return p;
    }();
    return path;
}

void BM_ServerFolderPage(benchmark::State& state) {
    stime_global_init();
    smem_global_init();
    sfs_global_init();
    webserver_set_test_binding(0, 1);
    if (webserver_start(folder().c_str()) != 0) {
        state.SkipWithError("server did not start");
        return;
    }
    uint16_t port = 0;
    // Polls for up to 5 seconds (500 x 10 ms) until the server has published a port other than 0.
    for (int i = 0; i < 500 && !(port = webserver_state.bound_port.load()); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    size_t bytes = 0;
    for (auto _ : state) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, (sockaddr*)&a, sizeof(a)) != 0) {
            close(s);
            state.SkipWithError("connect failed");
            // Leaves the loop without returning, so the server is still stopped and the globals
            // released below.
            break;
        }
        send(s, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[65536];
        bytes = 0;
        // Reads until the server closes the connection, which is how an HTTP/1.0 response ends
        // here; the time therefore covers the whole page.
        for (ssize_t n; (n = recv(s, buf, sizeof(buf), 0)) > 0;) bytes += (size_t)n;
        close(s);
    }
    state.counters["page_bytes"] = (double)bytes;
    webserver_stop();
    sfs_global_deinit();
    smem_global_deinit();
}
BENCHMARK(BM_ServerFolderPage)->Unit(benchmark::kMillisecond);

void BM_LsLong(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) bytes = bench::ls_long_bytes(folder());
    state.counters["page_bytes"] = (double)bytes;
}
BENCHMARK(BM_LsLong)->Unit(benchmark::kMillisecond);

void BM_SlistSort(benchmark::State& state) {
    smem_global_init();
    for (auto _ : state) {
        // The list is sorted in place, so each pass needs a fresh unsorted one. Building and
        // freeing it stay outside the timing.
        state.PauseTiming();
        slist list;
        slist_init(&list);
        for (int i = 0; i < kFiles; i++) {
            char name[64];
            snprintf(name, sizeof(name), "file-%05d.txt", (i * 7919) % kFiles);
            slist_add_item(name, 0, &list);
        }
        state.ResumeTiming();
        slist_sort(&list);
        state.PauseTiming();
        slist_deinit(&list);
        state.ResumeTiming();
    }
    smem_global_deinit();
}
BENCHMARK(BM_SlistSort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
