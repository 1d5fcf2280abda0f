// The web server beside clients that would hold it: silent, trickling,
// slow and paused ones, bursts, crowds and floods that fill every place it
// keeps, bodies and answers that stall. What is checked is what the server
// promises (others are answered, a moving download keeps its place, a
// client that holds without moving is dropped), never how fast a machine
// is: every wait is for an event, with a bound far beyond it.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/web_server.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"
#include "tests/platform/web_server_test.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

using namespace wstest;

TEST_F(WebServerTest, SilentClientDoesNotHoldTheStop) {
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "GET / HTT");
    ASSERT_TRUE(wait_until([] { return webserver_state.connections.load() == 1; })) << "the server holds it";
    EXPECT_EQ(webserver_stop(), 0) << "the thread ends within the stop's wait";
    EXPECT_FALSE(webserver_is_running());
    EXPECT_EQ(recv_all(s), "") << "closed without an answer";
    close(s);
    start();
    // A client that sends nothing is dropped after its wait; the next one is served.
    int quiet = connect_to(port);
    ASSERT_GE(quiet, 0);
    EXPECT_EQ(body_of(get("/hello.txt")), "hello world");
    close(quiet);
}

TEST_F(WebServerTest, StopIsNotHeldByAClientThatReadsSlowly) {
    write_file(root + "/big.bin", std::string(16 << 20, 'b'));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, (sockaddr*)&a, sizeof(a)), 0);
    send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    // A trickle: enough progress that no send times out, far too little to
    // finish a piece of the file soon.
    std::atomic<bool> done{false};
    std::atomic<size_t> got{0};
    std::thread reader([&] {
        char b[2048];
        for (int i = 0; i < 30 && !done; i++) {
            ssize_t n = recv(s, b, sizeof(b), MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) got += (size_t)n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        }
    });
    ASSERT_TRUE(wait_until([&] { return got.load() > 0; })) << "the download began";
    EXPECT_EQ(webserver_stop(), 0) << "the stop waited for the download";
    EXPECT_FALSE(webserver_is_running());
    done = true;
    reader.join();
    close(s);
}

// A sender that trickles its body is dropped, and the next client is served.
TEST_F(WebServerTest, TricklingSenderIsDropped) {
    limits(WEBSERVER_HEAD_MS, 300, WEBSERVER_MIN_RATE);
    std::string body = multipart({{"f1", "slow.txt", std::string(100000, 's')}});
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST / HTTP/1.0\r\nHost: " + host() + "\r\nContent-Type: multipart/form-data; boundary=" +
                    k_boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (size_t i = 0; i < body.size() && !done; i++) {
            if (send(s, body.data() + i, 1, MSG_NOSIGNAL) <= 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string next = get("/hello.txt");
    done = true;
    trickle.join();
    EXPECT_EQ(body_of(next), "hello world") << "the next client is served once the slow one is dropped";
    close(s);
    EXPECT_FALSE(fs::exists(root + "/slow.txt"));
}

// Several clients at once, each downloading a file of several sendfile
// pieces, uploading and listing: every answer whole and right.
TEST_F(WebServerTest, ClientsAreServedAtOnce) {
    std::string big;
    for (int i = 0; i < (3 << 20) + 123; i++) big += (char)(i * 31 + (i >> 10));
    write_file(root + "/big.bin", big);
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; t++) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 3; i++) {
                char name[32];
                snprintf(name, sizeof(name), "c%d_%d.txt", t, i);
                bool ok = body_of(get("/big.bin")) == big;
                ok = ok && post("/sub/", multipart({{"f1", name, name}})).rfind("HTTP/1.0 303 ", 0) == 0;
                ok = ok && get("/sub/").find(">" + std::string(name) + "<") != std::string::npos;
                if (ok) good++;
            }
        });
    }
    for (auto& c : clients) c.join();
    EXPECT_EQ(good.load(), 24);
    EXPECT_EQ(read_file(root + "/sub/c7_2.txt"), "c7_2.txt");
}

// A client that reads its download slowly (20 KB/s at most, far below the
// minimum rate the test sets) is dropped; meanwhile the others are served
// at once.
TEST_F(WebServerTest, SlowReaderIsDroppedWhileOthersAreServed) {
    limits(WEBSERVER_HEAD_MS, 200, 256 * 1024);
    const size_t size = 32 << 20;
    write_file(root + "/big.bin", std::string(size, 'b'));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    int small = 4096;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    timeval tv = {15, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, (sockaddr*)&a, sizeof(a)), 0);
    send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::atomic<size_t> got{0};
    std::atomic<bool> ended{false}, dropped{false};
    std::thread reader([&] {
        char b[1024];
        // Bounded for a server that never drops it: 1 MiB, fifty times what
        // the rate asks of each of its windows.
        while (got < (1 << 20)) {
            ssize_t n = recv(s, b, sizeof(b), 0);
            if (n <= 0) {
                dropped = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            got += (size_t)n;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ended = true;
    });
    ASSERT_TRUE(wait_until([&] { return got.load() > 0; }));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(body_of(get("/hello.txt")), "hello world") << "served while the slow reader downloads";
    EXPECT_TRUE(wait_until([&] { return ended.load(); }, 600000));
    EXPECT_TRUE(dropped.load()) << "the slow reader was never dropped, after " << got.load() << " bytes";
    reader.join();
    close(s);
    EXPECT_LT(got.load(), size / 4);
    EXPECT_TRUE(webserver_is_running());
}

// Clients that send their request head a byte at a time (slowloris) hold
// nothing: a normal client is served beside them, and they are closed
// without an answer when the head's time is up.
TEST_F(WebServerTest, SlowlorisSocketsDoNotStopANormalClient) {
    limits(600000, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE);  // they stay while the others ask
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, "GET / HTTP/1.0\r\nHost: localhost\r\n");
        slow.push_back(s);
    }
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        while (!stop) {
            for (int s : slow) send(s, "X", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (int i = 0; i < 5; i++) EXPECT_EQ(body_of(get("/hello.txt")), "hello world") << i;
    stop = true;
    trickle.join();
    for (int s : slow) EXPECT_FALSE(closed_within(s, 0)) << "answered while they held their connections";
    limits(200, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE);
    for (int s : slow) {
        EXPECT_EQ(recv_all(s), "") << "closed without an answer";
        close(s);
    }
}

// A refused request is answered after little of its body and closed: a
// client announcing a terabyte cannot keep the server reading.
TEST_F(WebServerTest, RefusedRequestsReadLittleOfTheirBody) {
    struct {
        const char* what;
        std::string head;
        int status;
    } cases[] = {
        {"foreign Host",
         "POST / HTTP/1.0\r\nHost: evil.example\r\nContent-Type: multipart/form-data; boundary=b\r\n", 403},
        {"cross-site",
         "POST / HTTP/1.0\r\nHost: localhost\r\nOrigin: http://evil.example\r\nContent-Type: "
         "multipart/form-data; boundary=b\r\n",
         403},
        {"path outside", "POST /../x/ HTTP/1.0\r\nHost: localhost\r\n", 403},
        {"upload to a file",
         "POST /hello.txt HTTP/1.0\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
         "boundary=b\r\n",
         404},
    };
    const size_t total = 128 << 20;
    for (auto& c : cases) {
        int s = connect_to(port);
        ASSERT_GE(s, 0);
        send_all(s, c.head + "Content-Length: 1099511627776\r\n\r\n");
        std::atomic<size_t> sent{0};
        std::thread sender([&] {
            std::string chunk(65536, 'z');
            while (sent < total) {
                ssize_t n = send(s, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
        });
        std::string a = recv_all(s);
        sender.join();
        close(s);
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.what << ": " << a.substr(0, 60);
        EXPECT_LT(sent.load(), total / 4) << c.what << ": the server read the body";
    }
    EXPECT_EQ(body_of(get("/hello.txt")), "hello world");
}

// Slow but legal clients, more of them than there are workers, hold none:
// downloads read and uploads sent a kilobyte at a time while others ask.
// The server's minimum rate and stall time are off: however a loaded
// machine holds the slow clients up, the server has no reason to drop them.
TEST_F(WebServerTest, SlowClientsHoldNoWorker) {
    limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, 0, 3600000);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 64 << 20);
    std::atomic<bool> stop{false};
    std::atomic<int> moving{0}, ended{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; i++) {
        slow.emplace_back([&, i] {
            int s = connect_to(port, 60000, 4096);
            if (s < 0) {
                ended++;
                return;
            }
            if (i < 4) {
                send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
            } else {
                send_all(s, "POST / HTTP/1.0\r\nHost: " + host() +
                                "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                                "\r\nContent-Length: 8000000\r\n\r\n--" + k_boundary +
                                "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"slow" +
                                std::to_string(i) + ".txt\"\r\n\r\n");
            }
            char b[1024];
            memset(b, 'u', sizeof(b));
            for (int k = 0; !stop; k++) {  // 20 KB/s at most
                if (i < 4 ? recv(s, b, sizeof(b), 0) <= 0 : send(s, b, sizeof(b), MSG_NOSIGNAL) <= 0) break;
                if (k == 2) moving++;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ended++;
            close(s);
        });
    }
    // Every slow exchange under way: bytes moved both ways, the uploads' files open.
    ASSERT_TRUE(wait_until([&] { return moving.load() == 8 && dot_entries(root).size() == 4; }))
        << moving.load() << " moving, " << ended.load() << " ended";
    for (int i = 0; i < 3; i++) EXPECT_EQ(body_of(get("/hello.txt")), "hello world") << i;
    EXPECT_EQ(ended.load(), 0) << "answered while every slow client held its exchange";
    stop = true;
    for (auto& t : slow) t.join();
    // The cut uploads store nothing.
    EXPECT_TRUE(wait_until([&] { return dot_entries(root).empty(); }));
    EXPECT_FALSE(fs::exists(root + "/slow4.txt"));
}

// Many clients connecting and asking at once beside as many idle
// connections, then more idle ones than the server keeps open: every
// request whose head comes is answered, however the connections are spread
// over the workers; an idle connection is closed unanswered, or told to come
// back later, once its head's time is up.
TEST_F(WebServerTest, BurstOfClientsIsAnswered) {
    const int count = 200, head_ms = 2000;
    limits(head_ms, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE);
    raise_file_limit(4096);
    struct idle_client {
        int sock;
        std::chrono::steady_clock::time_point opened;
    };
    std::vector<idle_client> idle;
    auto open_idle = [&] {
        int s = connect_to(port);
        ASSERT_GE(s, 0) << idle.size();
        idle.push_back({s, std::chrono::steady_clock::now()});
        send_all(s, "GET / HTTP/1.0\r\n");
    };
    for (int i = 0; i < count; i++) ASSERT_NO_FATAL_FAILURE(open_idle());
    std::vector<int> socks;
    for (int i = 0; i < count; i++) {
        int s = connect_to(port);
        ASSERT_GE(s, 0) << i;
        socks.push_back(s);
    }
    for (int s : socks) send_all(s, "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n");
    int answered = 0;
    for (int s : socks) {
        std::string a = recv_all(s);
        answered += a.rfind("HTTP/1.0 200 OK\r\n", 0) == 0 && body_of(a) == "hello world";
        close(s);
    }
    EXPECT_EQ(answered, count);
    // Beyond the limit of open connections, idle ones make room for a request.
    for (int i = 0; i < 2 * count; i++) ASSERT_NO_FATAL_FAILURE(open_idle());
    EXPECT_EQ(body_of(get("/hello.txt")), "hello world");
    for (auto& c : idle) {
        // Its head's time, and a bound far beyond it for a loaded machine.
        auto deadline = c.opened + std::chrono::milliseconds(head_ms + 60000);
        int ms = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now())
                     .count();
        std::string got;
        EXPECT_TRUE(closed_within(c.sock, ms > 0 ? ms : 0, &got)) << "left open past its head's time";
        if (!got.empty()) {
            EXPECT_EQ(got.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << got.substr(0, 60);
            EXPECT_NE(header_of(got, "Retry-After"), "") << got.substr(0, 60);
        }
        close(c.sock);
    }
}

// A file the client reads, then pauses on longer than any single wait, then
// reads on, arrives whole: only a low average over a long time cuts.
TEST_F(WebServerTest, ReaderPausingThenGoingOnGetsTheWholeFile) {
    const size_t size = 48 << 20;
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), size);
    int s = connect_to(port, 60000, 65536);
    ASSERT_GE(s, 0);
    send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::vector<char> b(1 << 16);
    size_t got = 0;
    while (got < (1 << 20)) {
        ssize_t n = recv(s, b.data(), b.size(), 0);
        if (n <= 0) break;
        got += (size_t)n;
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (ssize_t n; (n = recv(s, b.data(), b.size(), 0)) > 0;) got += (size_t)n;
    close(s);
    std::string head = "HTTP/1.0 200 OK\r\n";
    EXPECT_GT(got, size) << "the head and every byte of the file";
}

// Crowds that take every connection the server keeps open and then move
// nothing, or barely, and fill again each place the server frees: a
// client asking for a small file now and then is answered every time,
// whichever worker holds the crowd, because room is made by dropping the
// connection that makes the least progress.
TEST_F(WebServerTest, CrowdsOfIdleOrSlowClientsLockNobodyOut) {
    raise_file_limit(8192);
    // Barely moving is moving less than the minimum rate: set far above what
    // the slow readers can take (about 24,000 bytes a second each), so that
    // no machine, fast or loaded, makes them moving transfers.
    limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, 128 * 1024);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 1LL << 30);
    enum { SILENT_UPLOAD, NEVER_READ, SLOW_READ };
    const struct {
        const char* what;
        int kind;
    } crowds[] = {
        {"silent uploaders", SILENT_UPLOAD},
        {"downloads never read", NEVER_READ},
        {"slow readers", SLOW_READ},
    };
    for (auto& crowd : crowds) {
        auto open_one = [&] {
            int s = connect_to(port, 60000, 4096);
            if (s < 0) return s;
            if (crowd.kind == SILENT_UPLOAD)
                send_all(s, "POST / HTTP/1.0\r\nHost: " + host() +
                                "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                                "\r\nContent-Length: 1000000000\r\n\r\n");
            else
                send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
            return s;
        };
        std::vector<int> socks;
        for (int i = 0; i < 512; i++) {
            socks.push_back(open_one());
            ASSERT_GE(socks.back(), 0) << crowd.what << " " << i;
        }
        // The crowd's keeper: a slow reader takes 1 KiB of each every 42 ms;
        // whenever the server holds fewer than 512 connections (it dropped
        // one of the crowd for a probe that has come and gone), one more
        // joins. The server's count tells, since a client whose window is
        // full may never learn of its drop (a reset beyond it is ignored).
        std::atomic<bool> stop{false};
        std::atomic<int> joined{0};
        std::thread keeper([&] {
            char b[1024];
            while (!stop) {
                if (crowd.kind == SLOW_READ)
                    for (int s : socks) recv(s, b, sizeof(b), MSG_DONTWAIT);
                if (webserver_state.connections.load() < 512 && socks.size() < 4096) {
                    int s = open_one();
                    if (s >= 0) {
                        socks.push_back(s);
                        joined++;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(42));
            }
        });
        // The crowd fills every place the server keeps.
        EXPECT_TRUE(wait_until([] { return webserver_state.connections.load() >= 512; }))
            << crowd.what << ": " << webserver_state.connections.load();
        for (int i = 0; i < 15; i++) {
            std::string a = get("/hello.txt");
            EXPECT_EQ(a.rfind("HTTP/1.0 200 OK\r\n", 0), 0u)
                << crowd.what << ", probe " << i << ": " << a.substr(0, 60);
            EXPECT_EQ(body_of(a), "hello world") << crowd.what << ", probe " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        stop = true;
        keeper.join();
        EXPECT_GT(joined.load(), 0) << crowd.what << ": room was made by dropping some of the crowd";
        for (int s : socks)
            if (s >= 0) close(s);
    }
}
// A body or an answer that moves no byte for the stall time is dropped,
// and an upload's temporary file goes with it at once; an exchange that
// pauses for less goes on.
TEST_F(WebServerTest, StalledBodyOrAnswerIsDropped) {
    const int stall_ms = 5000;
    limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE, stall_ms);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 64 << 20);
    std::string head = "POST / HTTP/1.0\r\nHost: " + host() +
                       "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                       "\r\nContent-Length: 100000000\r\n\r\n--" + k_boundary +
                       "\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"stalled.bin\"\r\n\r\n";
    int up = connect_to(port);
    ASSERT_GE(up, 0);
    send_all(up, head + std::string(1 << 20, 's'));
    int down = connect_to(port, 60000, 4096);
    ASSERT_GE(down, 0);
    send_all(down, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    // Pausing for far less than the stall time costs nothing.
    int paused = connect_to(port, 60000, 4096);
    ASSERT_GE(paused, 0);
    // Every byte the server moves on it comes after this, or after a take below.
    auto took = std::chrono::steady_clock::now();
    send_all(paused, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return !dot_entries(root).empty(); })) << "the upload's file is open";
    // The paused reader takes some bytes every stall_ms / 20, and measures
    // its longest time without taking any: a loaded machine may hold this
    // thread longer than the stall time, and the server is then right to
    // drop it. Only a drop after shorter pauses is the server's fault.
    std::atomic<bool> stop{false};
    int64_t longest_ms = 0;
    std::thread reader([&] {
        char b[4096];
        while (!stop) {
            ssize_t n = recv(paused, b, sizeof(b), MSG_DONTWAIT);
            auto now = std::chrono::steady_clock::now();
            longest_ms = std::max<int64_t>(
                longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - took).count());
            if (n > 0) took = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms / 20));
        }
    });
    // The stall time, and a bound far beyond it for a loaded machine.
    EXPECT_TRUE(closed_within(up, stall_ms + 60000)) << "a silent upload is dropped";
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{}) << "its file went before the connection";
    EXPECT_TRUE(ended_within(down, stall_ms + 60000)) << "a download never read is dropped";
    stop = true;
    reader.join();
    // Measured after the look, so that the pause up to a drop is counted.
    bool dropped = closed_within(paused, 0);
    longest_ms = std::max<int64_t>(longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - took)
                                                   .count());
    if (dropped) {
        EXPECT_GE(longest_ms, stall_ms) << "a download read now and then was dropped";
    }
    for (int s : {up, down, paused}) close(s);
    EXPECT_FALSE(fs::exists(root + "/stalled.bin"));
}

// A download read at 40 KB/s in large steps (120,000 bytes every 3 s, so
// that the client's acknowledgements come in steps as large) keeps its
// place while a client keeps 520 idle connections open, opening new ones as
// soon as the server closes old ones; a client asking meanwhile is answered
// every time.
TEST_F(WebServerTest, MovingDownloadKeepsItsPlaceBesideIdleConnections) {
    raise_file_limit(8192);
    const size_t size = 64 << 20;  // more than the sockets' buffers hold
    fs::resize_file((write_file(root + "/song.bin", ""), root + "/song.bin"), size);
    std::atomic<bool> done{false};
    std::atomic<int> idle_opened{0};
    std::thread cycler([&] {
        std::vector<pollfd> open;
        while (!done) {
            while (open.size() < 520) {
                int s = connect_to(port);
                if (s < 0) break;
                open.push_back({s, POLLRDHUP, 0});
                idle_opened++;
            }
            if (poll(open.data(), open.size(), 50) <= 0) continue;
            for (size_t i = 0; i < open.size();) {
                if (open[i].revents) {
                    close(open[i].fd);
                    open[i] = open.back();
                    open.pop_back();
                } else {
                    i++;
                }
            }
        }
        for (auto& p : open) close(p.fd);
    });
    ASSERT_TRUE(wait_until([&] { return idle_opened.load() >= 520; }, 60000));
    std::atomic<int> probes{0}, answered{0};
    std::string refused;
    std::thread prober([&] {
        while (!done) {
            std::string a = get("/hello.txt");
            probes++;
            if (body_of(a) == "hello world")
                answered++;
            else if (refused.empty())
                refused = a.substr(0, 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    int s = connect_to(port, 30000);
    ASSERT_GE(s, 0);
    send_all(s, "GET /song.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::vector<char> b(1 << 20);
    size_t got = 0;
    ssize_t n = 1;
    for (int step = 0; step < 7 && n > 0; step++) {
        for (size_t want = got + 120000; got < want && (n = recv(s, b.data(), want - got, 0)) > 0;)
            got += (size_t)n;
        if (n > 0) std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    int err = n < 0 ? errno : 0;
    done = true;
    cycler.join();
    prober.join();
    EXPECT_EQ(err, 0) << strerror(err) << " after " << got << " bytes";
    EXPECT_LT(got, size / 2) << "the server still had the file to send";
    // The rest at once.
    while (n > 0 && (n = recv(s, b.data(), b.size(), 0)) > 0) got += (size_t)n;
    close(s);
    EXPECT_EQ(n, 0) << strerror(errno);
    EXPECT_GT(got, size) << "the head and the whole file";
    EXPECT_GT(idle_opened.load(), 520) << "the server closed idle connections and more came";
    EXPECT_GT(probes.load(), 0);
    EXPECT_EQ(answered.load(), probes.load()) << refused;
}

// A download read at 40 KB/s keeps its place beside a crowd of 600 clients
// that each read theirs faster (up to 80 KB/s) and come back when refused:
// with every place held by a moving transfer, newcomers are told to come
// back later, and the slow download runs on to the end of its file.
TEST_F(WebServerTest, SlowDownloadKeepsItsPlaceInACrowdOfFasterOnes) {
    raise_file_limit(8192);
    // Moving means keeping the minimum rate: set far below the slow
    // reader's, so that it stays a moving transfer however a loaded machine
    // holds this process up (a drop is the server's fault only when the
    // reader was never held up long, checked below).
    limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, 2048);
    const size_t size = 16 << 20;  // more than the slow reader takes while the crowd is there
    fs::resize_file((write_file(root + "/song.bin", ""), root + "/song.bin"), size);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 1LL << 30);
    int slow = connect_to(port, 60000, 16384);
    ASSERT_GE(slow, 0);
    send_all(slow, "GET /song.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    // 8,000 bytes every 200 ms. When no step waited more than a second for
    // the one before, the reader took at least 4,000 bytes a second over any
    // second and more: twice the minimum rate.
    std::atomic<bool> crowd_done{false};
    std::atomic<size_t> got{0};
    std::atomic<int> slow_err{0};
    std::atomic<int64_t> longest_ms{0};
    std::thread reader([&] {
        std::vector<char> b(8000);
        auto last = std::chrono::steady_clock::now();
        while (!crowd_done) {
            for (size_t step = 0; step < b.size();) {
                ssize_t n = recv(slow, b.data() + step, b.size() - step, 0);
                if (n <= 0) {
                    slow_err = n < 0 ? errno : -1;
                    return;
                }
                step += (size_t)n;
            }
            got += b.size();
            auto now = std::chrono::steady_clock::now();
            longest_ms = std::max<int64_t>(
                longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    ASSERT_TRUE(wait_until([&] { return got.load() >= 40000 || slow_err.load(); })) << "the download began";
    // The crowd, one thread over all its sockets: each takes up to 8 KiB every
    // 100 ms; a refused one comes back half a second later. Bounded in time
    // for a server that fails.
    struct client {
        int sock = -1;
        std::chrono::steady_clock::time_point began;  // its first byte
        std::chrono::steady_clock::time_point end;    // when its end came, seen or not
        bool end_came = false;
        std::string first;
        std::chrono::steady_clock::time_point next;
    };
    // A client dropped two seconds or more after its answer began was
    // moving: it took 8 KiB a round, rounds half a second apart at most,
    // eight times the minimum rate. One dropped sooner may not have moved
    // yet: a transfer just begun may still give way. The drop's time is
    // when its reset came, not when the client has read what its buffer
    // still held (seconds later at 8 KiB a round).
    std::atomic<int> refused{0}, ended{0}, moving_ended{0}, at_limit{0};
    std::atomic<int64_t> crowd_longest_ms{0};
    std::string retry_after, ended_how;
    std::thread crowd([&] {
        std::vector<client> clients(600);
        std::vector<char> b(8192);
        auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        auto last = std::chrono::steady_clock::now();
        while (!crowd_done && std::chrono::steady_clock::now() < bound) {
            auto now = std::chrono::steady_clock::now();
            crowd_longest_ms = std::max<int64_t>(
                crowd_longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            for (client& c : clients) {
                if (c.sock < 0) {
                    if (now < c.next || (c.sock = connect_to(port, 10000)) < 0) continue;
                    send_all(c.sock, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
                    c.first.clear();
                    c.end_came = false;
                    continue;
                }
                pollfd p = {c.sock, POLLRDHUP, 0};
                if (!c.end_came && poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) {
                    c.end_came = true;
                    c.end = now;
                }
                ssize_t n = recv(c.sock, b.data(), b.size(), MSG_DONTWAIT);
                if (n > 0 && c.first.empty()) c.began = now;
                if (n > 0 && c.first.size() < 200) c.first.append(b.data(), (size_t)n);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
                if (c.first.rfind("HTTP/1.0 503 ", 0) == 0) {
                    if (refused++ == 0) retry_after = header_of(c.first, "Retry-After");
                } else {
                    ended++;
                    auto end = c.end_came ? c.end : now;
                    if (!c.first.empty() && end - c.began >= std::chrono::seconds(2) && moving_ended++ == 0)
                        ended_how = n < 0 ? strerror(errno) : c.first.substr(0, 60);
                }
                close(c.sock);
                c.sock = -1;
                c.next = now + std::chrono::milliseconds(500);
            }
            if (webserver_state.connections.load() >= 512) at_limit = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (client& c : clients)
            if (c.sock >= 0) close(c.sock);
    });
    // Newcomers refused at the full server while the slow reader takes more
    // than one span of its pace (10 to 20 s at 40 KB/s).
    size_t before = got.load();
    bool stepped = wait_until(
        [&] { return (refused.load() >= 100 && got.load() >= before + 480000) || slow_err.load(); }, 300000);
    crowd_done = true;
    crowd.join();
    reader.join();
    EXPECT_TRUE(stepped) << refused.load() << " refused, " << got.load() - before << " bytes read meanwhile";
    EXPECT_TRUE(at_limit.load()) << "the crowd filled every place";
    EXPECT_EQ(retry_after, "2") << "a refused newcomer is told when to come back";
    if (crowd_longest_ms.load() <= 500) {
        EXPECT_EQ(moving_ended.load(), 0) << "a moving crowd client was dropped: " << ended_how << " ("
                                          << ended.load() << " dropped in all)";
    }
    int err = slow_err.load();
    if (err) {
        // Only a reader held up for more than a second between steps may
        // have moved less than the minimum rate lately.
        EXPECT_GT(longest_ms.load(), 1000) << "the slow download was dropped after " << got.load()
                                           << " bytes: " << (err > 0 ? strerror(err) : "closed");
    }
    // The rest at once, to the end of the file.
    std::vector<char> b(1 << 20);
    ssize_t n = 1;
    size_t total = got.load();
    while (!err && (n = recv(slow, b.data(), b.size(), 0)) > 0) total += (size_t)n;
    close(slow);
    if (!err) {
        EXPECT_EQ(n, 0) << strerror(errno);
        EXPECT_GT(total, size) << "the head and the whole file";
    }
}

// Downloads read at 20,000 bytes a second each, above the minimum rate of
// 16 KiB/s, hold every place the server keeps while newcomers keep asking
// for a small file: none of them that lived over 12 s is dropped, though
// each client's side acknowledges a receive window at a time, seconds
// apart, so that over some spans it acknowledged less than the minimum
// rate; the newcomers are told to come back later. (A transfer just begun,
// whose pace is not known yet, may still give way.) Each reader takes what
// its schedule allows since its request, so that over any span it took what
// that rate gives, and learns of a reset as it comes, not once it has read
// what its buffer still holds.
TEST_F(WebServerTest, DownloadsAboveTheMinimumRateKeepTheirPlacesBesideAFlood) {
    raise_file_limit(4096);
    const int places = 48;  // the server's limit, lowered so that a few clients fill it
    webserver_state.conns_max.store(places);
    const int64_t rate = 20000;
    // Beyond the second and third spans of a transfer's pace (10 to 20 s
    // each): a window's steps then fall on their ends.
    const size_t goal = 640000;
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 64 << 20);
    using clock = std::chrono::steady_clock;
    struct reader {
        int sock = -1;
        clock::time_point began;
        size_t got = 0;
        int err = 0;  // errno of its end, -1 for the stream's end
        bool ended = false, reached = false;
        double life_s = 0;
    };
    // A few more than the places, so that the server stays full when one
    // just begun gives way.
    std::vector<reader> readers(places + 4);
    for (reader& r : readers) {
        r.sock = connect_to(port, 120000);
        ASSERT_GE(r.sock, 0);
        r.began = clock::now();
        send_all(r.sock, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    }
    // Newcomers, once every reader has its first bytes, as long as the
    // readers read, each asking once.
    std::atomic<bool> done{false};
    std::atomic<int> refused{0}, answered{0};
    std::vector<std::thread> flood;
    auto start_flood = [&] {
        for (int t = 0; t < 2; t++) {
            flood.emplace_back([&] {
                while (!done) {
                    std::string a = get("/hello.txt");
                    if (a.rfind("HTTP/1.0 503 ", 0) == 0) refused++;
                    if (body_of(a) == "hello world") answered++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
        }
    };
    // The readers: one thread, rounds 20 ms apart; the longest time between
    // rounds tells whether this process was held up.
    int64_t longest_ms = 0;
    auto bound = clock::now() + std::chrono::seconds(180);
    auto last = clock::now();
    std::vector<char> b(1 << 16);
    for (int left = (int)readers.size(); left > 0 && clock::now() < bound;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto now = clock::now();
        longest_ms = std::max<int64_t>(
            longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
        last = now;
        for (reader& r : readers) {
            if (r.ended || r.reached) continue;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - r.began).count();
            pollfd p = {r.sock, POLLRDHUP, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) {
                r.ended = true;
                socklen_t len = sizeof(r.err);
                if (getsockopt(r.sock, SOL_SOCKET, SO_ERROR, &r.err, &len) != 0 || !r.err) r.err = -1;
                r.life_s = ms / 1000.0;
                left--;
                continue;
            }
            size_t allowed = (size_t)(rate * ms / 1000);
            while (r.got < allowed) {
                ssize_t n = recv(r.sock, b.data(), std::min(b.size(), allowed - r.got), MSG_DONTWAIT);
                if (n > 0) {
                    r.got += (size_t)n;
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
                r.ended = true;
                r.err = n < 0 ? errno : -1;
                r.life_s = ms / 1000.0;
                left--;
                break;
            }
            if (!r.ended && r.got >= goal) {
                r.reached = true;
                left--;
            }
        }
        if (flood.empty() &&
            std::all_of(readers.begin(), readers.end(), [](const reader& r) { return r.got > 0 || r.ended; }))
            start_flood();
    }
    done = true;
    for (auto& t : flood) t.join();
    int dropped = 0, young = 0;
    std::string how;
    for (reader& r : readers) {
        if (r.ended && r.life_s <= 12) young++;
        if (r.ended && r.life_s > 12 && dropped++ < 5)
            how += " " + std::to_string(r.got) + " bytes in " + std::to_string(r.life_s) + " s (" +
                   (r.err > 0 ? strerror(r.err) : "closed") + ");";
        close(r.sock);
    }
    EXPECT_GT(refused.load(), 0) << "the readers held every place (" << answered.load()
                                 << " newcomers answered, " << young
                                 << " readers refused or dropped in their first 12 s)";
    // Held up for over a second, a reader may have taken less than the
    // minimum rate over a span: only then may the server drop it.
    if (longest_ms <= 1000) {
        EXPECT_EQ(dropped, 0) << "readers dropped after 12 s:" << how << " (" << young << " sooner)";
    }
    for (reader& r : readers) EXPECT_TRUE(r.reached || r.ended) << "bounded in time: " << r.got << " bytes";
}

// Floods of connections that never finish a head, idle ones and heads of
// 16 KB that stop short of their end, opened as fast as four clients can:
// a client asking now and then is answered every time.
TEST_F(WebServerTest, FloodsOfUnfinishedHeadsLockNobodyOut) {
    raise_file_limit(8192);
    std::string partial = "GET / HTTP/1.0\r\nHost: localhost\r\n";
    while (partial.size() < 16000) partial += "X-Filler: " + std::string(990, 'f') + "\r\n";
    for (const std::string& sent : {std::string(), partial}) {
        std::atomic<bool> done{false};
        std::atomic<int> opened{0};
        std::vector<std::thread> floods;
        for (int t = 0; t < 4; t++) {
            floods.emplace_back([&] {
                std::vector<int> open;
                while (!done) {
                    int s = connect_to(port);
                    if (s >= 0) {
                        if (!sent.empty()) send_all(s, sent);
                        open.push_back(s);
                        opened++;
                    }
                    if (open.size() > 150) {
                        close(open.front());
                        open.erase(open.begin());
                    }
                }
                for (int s : open) close(s);
            });
        }
        ASSERT_TRUE(wait_until([&] { return opened.load() >= 600; }, 60000));
        int answered = 0;
        std::string refused;
        for (int i = 0; i < 26; i++) {
            std::string a = get("/hello.txt");
            if (body_of(a) == "hello world")
                answered++;
            else if (refused.empty())
                refused = a.substr(0, 60);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = true;
        for (auto& t : floods) t.join();
        EXPECT_EQ(answered, 26) << (sent.empty() ? "idle" : "16 KB heads") << ": " << refused;
    }
}

// A download read as fast as the client can (256 MB, so that its receive
// window grows to megabytes), then at a steady pace: below the minimum rate
// it is dropped within a window and the stall time of its slowing down,
// however much it read before; above it, it goes on. The minimum is high
// and the window short, so that the steps in which a loopback client
// acknowledges (a reopened window: after such a burst, megabytes) come well
// within the stall time: only the rate can drop it. The server's count of
// open connections tells the drop as it comes (nothing else is connected).
TEST_F(WebServerTest, ReaderBelowTheMinimumIsDroppedWhateverItReadBefore) {
    const uint32_t min_rate = 1 << 20, window_ms = 4000, stall_ms = 20000;
    limits(WEBSERVER_HEAD_MS, window_ms, min_rate, stall_ms);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 8LL << 30);
    using clock = std::chrono::steady_clock;
    const struct {
        const char* what;
        double share;  // of the minimum rate, after the burst
        bool dropped;
    } cases[] = {
        {"a quarter of the minimum", 0.25, true},
        {"four fifths of the minimum", 0.8, true},
        {"twice the minimum", 2.0, false},
    };
    for (auto& k : cases) {
        ASSERT_TRUE(wait_until([] { return webserver_state.connections.load() == 0; })) << k.what;
        int s = connect_to(port, 60000);
        ASSERT_GE(s, 0) << k.what;
        send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
        std::vector<char> b(1 << 20);
        size_t got = 0;
        ssize_t n = 1;
        while (got < (256u << 20) && (n = recv(s, b.data(), b.size(), 0)) > 0) got += (size_t)n;
        ASSERT_GT(n, 0) << k.what << ": the burst was cut after " << got << " bytes";
        // The steady pace, in rounds 50 ms apart; the longest time between
        // rounds tells whether this process was held up.
        auto slowed = clock::now(), last = slowed;
        auto bound =
            slowed + std::chrono::milliseconds(k.dropped ? window_ms + stall_ms + 30000 : 3 * window_ms);
        size_t taken = 0;
        int64_t longest_ms = 0;
        bool ended = false;
        while (!ended && clock::now() < bound) {
            auto now = clock::now();
            longest_ms = std::max<int64_t>(
                longest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
            last = now;
            double spent = std::chrono::duration<double>(now - slowed).count();
            size_t allowed = (size_t)(k.share * min_rate * spent);
            while (taken < allowed) {
                ssize_t r = recv(s, b.data(), std::min(b.size(), allowed - taken), MSG_DONTWAIT);
                if (r <= 0) break;
                taken += (size_t)r;
            }
            ended = webserver_state.connections.load() == 0;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        double after_s = std::chrono::duration<double>(clock::now() - slowed).count();
        close(s);
        if (k.dropped) {
            EXPECT_TRUE(ended) << k.what << ": still served " << after_s << " s after the burst, " << taken
                               << " bytes taken meanwhile";
            EXPECT_LE(after_s, (window_ms + stall_ms) / 1000.0) << k.what << ": dropped late";
        } else if (longest_ms <= 1000) {
            // Held up for over a second, the reader may have fallen below
            // the minimum over a window: only then may the server drop it.
            EXPECT_FALSE(ended) << k.what << ": dropped after " << after_s << " s";
        }
    }
}

// Downloads never read hold every place the server keeps, with the stall
// time and the rate window out of reach, so that only a newcomer can make
// one of them go. Whatever receive buffer the clients set (their kernel
// takes in about twice that before their window closes), one gives way to
// a newcomer within seconds: since its buffers were full it has taken in
// nothing.
TEST_F(WebServerTest, DownloadNeverReadGivesWayWhateverItsBuffers) {
    limits(WEBSERVER_HEAD_MS, 3600000, WEBSERVER_MIN_RATE, 3600000);
    const int places = 4;
    webserver_state.conns_max.store(places);
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 1LL << 30);
    using clock = std::chrono::steady_clock;
    for (int rcvbuf : {0, 512 << 10, 4 << 20}) {
        ASSERT_TRUE(wait_until([] { return webserver_state.connections.load() == 0; })) << rcvbuf;
        std::vector<int> socks;
        for (int i = 0; i < places; i++) {
            int s = connect_to(port, 60000, rcvbuf);
            ASSERT_GE(s, 0) << rcvbuf;
            send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
            socks.push_back(s);
        }
        // Every answer began: each client's kernel holds some of it.
        ASSERT_TRUE(wait_until([&] {
            return std::all_of(socks.begin(), socks.end(), [](int s) {
                int queued = 0;
                return ioctl(s, FIONREAD, &queued) == 0 && queued > 0;
            });
        })) << rcvbuf;
        auto began = clock::now();
        std::string a;
        // Bounded for a server that never makes room.
        while (clock::now() - began < std::chrono::seconds(60)) {
            a = get("/hello.txt");
            if (body_of(a) == "hello world") break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(body_of(a), "hello world")
            << "receive buffer " << rcvbuf << ": no download gave way: " << a.substr(0, 60);
        for (int s : socks) close(s);
    }
}

// A download whose client stops reading holds little in the server's
// socket: what is not sent yet stays bounded, not the megabytes the system
// lets a send queue grow to, so that hundreds of stalled clients cannot
// take the machine's TCP memory. The server runs in this process, so its
// end of the connection is found among this process's descriptors.
TEST_F(WebServerTest, StalledDownloadHoldsLittleInTheServersSocket) {
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 1LL << 30);
    int s = connect_to(port, 60000, 4096);
    ASSERT_GE(s, 0);
    send_all(s, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n");
    sockaddr_in mine = {};
    socklen_t len = sizeof(mine);
    ASSERT_EQ(getsockname(s, (sockaddr*)&mine, &len), 0);
    auto server_end = [&] {
        for (auto& e : fs::directory_iterator("/proc/self/fd")) {
            int fd = std::atoi(e.path().filename().c_str());
            sockaddr_in peer = {};
            socklen_t n = sizeof(peer);
            if (fd != s && getpeername(fd, (sockaddr*)&peer, &n) == 0 && peer.sin_family == AF_INET &&
                peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
                return fd;
        }
        return -1;
    };
    int fd = -1;
    ASSERT_TRUE(wait_until([&] { return (fd = server_end()) >= 0; })) << "the server took the connection";
    // The socket takes no more: the server's worker has handed it all it may.
    ASSERT_TRUE(wait_until([&] {
        pollfd p = {fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }));
    int queued = 0;
    ASSERT_EQ(ioctl(fd, SIOCOUTQ, &queued), 0);
    EXPECT_LE(queued, 1 << 20) << "bytes the server's socket holds for a client that reads nothing";
    close(s);
}

}  // namespace
