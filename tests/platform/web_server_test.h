// Shared pieces of the web server's tests: loopback clients that send,
// read and wait for the server's end of a connection, multipart bodies, and
// a fixture that serves a small tree on a port of its own.
#pragma once
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/web_server.h"
#include "tests/common/test_util.h"

namespace wstest {

namespace fs = std::filesystem;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// A loopback client whose receives and sends give up after timeout_ms (a
// bound for a server that fails, never a measure of speed). rcvbuf > 0: a
// small receive buffer, so that a download cannot hide in socket buffers
// while it is read slowly.
inline int connect_to(uint16_t port, int timeout_ms = 60000, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    if (rcvbuf > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, (sockaddr*)&a, sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline void send_all(int s, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += (size_t)n;
    }
}

// Everything the server sends until it closes (or the socket's timeout).
inline std::string recv_all(int s) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.append(buf, (size_t)n);
    }
    return out;
}

// Waits up to `ms` (at least one look) for the server to end the
// connection (its end of the stream, or a reset), reading what comes into
// *got; false when it stays open.
inline bool closed_within(int s, int ms, std::string* got = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[65536];
    do {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0 && got) got->append(buf, (size_t)n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// Waits up to `ms` for the server to end the connection without reading
// from it, so that what it holds unread stays unread; false when it stays
// open.
inline bool ended_within(int s, int ms) {
    pollfd p = {s, POLLRDHUP, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// Raises this process's limit of open files to at least `want` where the
// hard limit allows: crowd tests hold hundreds of sockets at both ends.
inline void raise_file_limit(rlim_t want) {
    rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur >= want) return;
    files.rlim_cur = files.rlim_max != RLIM_INFINITY && files.rlim_max < want ? files.rlim_max : want;
    setrlimit(RLIMIT_NOFILE, &files);
}

// Names under `folder`, at any depth, that begin with '.': the fixture
// has none, so these are what a server left behind.
inline std::vector<std::string> dot_entries(const std::string& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string()[0] == '.') out.push_back(e.path().string());
    return out;
}

// Polls a condition every 10 ms for up to `ms`; its last value.
template <class F>
inline bool wait_until(F cond, int ms = 60000) {
    for (int i = 0; i < ms / 10 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
}

// What a folder page says between its heading and its forms.
inline std::string body_of_page(const std::string& answer) {
    size_t from = answer.find("</h1>"), to = answer.find("<form");
    return from == std::string::npos || to == std::string::npos ? answer.substr(0, 200)
                                                                : answer.substr(from, to - from);
}

// The value of a header of an answer, "" when absent.
inline std::string header_of(const std::string& answer, const std::string& name) {
    size_t end = answer.find("\r\n\r\n");
    std::string head = "\r\n" + answer.substr(0, end) + "\r\n";
    size_t p = head.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return head.substr(p, head.find("\r\n", p) - p);
}

// The folder page (200) that names `name` (as page text) among the names a
// change refused, under `heading`, with why.
inline ::testing::AssertionResult names_refused(const std::string& answer, const std::string& heading,
                                                const std::string& name, const std::string& why) {
    if (answer.rfind("HTTP/1.0 200 OK\r\n", 0) != 0)
        return ::testing::AssertionFailure() << "not the folder page: " << answer.substr(0, 60);
    if (answer.find("<font color=\"red\">" + heading + "</font>") == std::string::npos)
        return ::testing::AssertionFailure() << "no heading " << heading;
    std::string item = "<li>\"" + name + "\": " + why + "</li>";
    if (answer.find(item) == std::string::npos)
        return ::testing::AssertionFailure() << "no " << item << " in " << body_of_page(answer);
    if (answer.find("<table>") == std::string::npos) return ::testing::AssertionFailure() << "no listing";
    return ::testing::AssertionSuccess();
}

inline std::string body_of(const std::string& answer) {
    size_t p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

inline const char* const k_boundary = "----kestrelXyZ42";

// A part of a form; `params`, when given, are its Content-Disposition's
// parameters as written, in place of the field and file name.
struct part {
    std::string field, file_name, data;
    std::string params = "";
};

inline std::string multipart(const std::vector<part>& parts) {
    std::string b = "preamble text\r\n";
    for (auto& p : parts) {
        b.append("--").append(k_boundary).append("\r\n");
        b += "Content-Disposition: form-data; " +
             (p.params.empty() ? "name=\"" + p.field + "\"; filename=\"" + p.file_name + "\"" : p.params) +
             "\r\n";
        b += "Content-Type: application/octet-stream\r\n\r\n";
        b += p.data + "\r\n";
    }
    b += std::string("--") + k_boundary + "--\r\n";
    return b;
}

struct WebServerTest : ::testing::Test {
    std::string root = ktest::sandbox_path("served");
    std::string outside = ktest::sandbox_path("outside");
    uint16_t port = 0;

    void SetUp() override {
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root + "/sub/deeper");
        fs::create_directories(outside);
        write_file(outside + "/secret.txt", "SECRET-OUTSIDE");
        write_file(root + "/hello.txt", "hello world");
        write_file(root + "/a b.txt", "spaced");
        write_file(root + "/sub/inner.bin", std::string(2048, 'x'));
        fs::create_symlink(outside, root + "/link_out");
        fs::create_symlink(outside + "/secret.txt", root + "/file_link");
        start();
    }

    void TearDown() override {
        EXPECT_EQ(webserver_stop(), 0);
        limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE);
        webserver_state.conns_max.store(WEBSERVER_CONNS_MAX);
    }

    // Bounds for slow clients (request head, rate window, bytes a second,
    // time without a byte moved); tests shorten them so that drops come fast.
    void limits(uint32_t head_ms, uint32_t window_ms, uint32_t min_rate,
                uint32_t stall_ms = WEBSERVER_STALL_MS) {
        webserver_state.head_ms.store(head_ms);
        webserver_state.window_ms.store(window_ms);
        webserver_state.min_rate.store(min_rate);
        webserver_state.stall_ms.store(stall_ms);
    }

    void start() {
        webserver_set_test_binding(0, 1);
        ASSERT_EQ(webserver_start(root.c_str()), 0);
        ASSERT_TRUE(wait_until([&] { return (port = webserver_state.bound_port.load()) != 0; }))
            << webserver_get_status();
    }

    std::string ask(const std::string& raw, int timeout_ms = 60000) {
        int s = connect_to(port, timeout_ms);
        if (s < 0) return "";
        send_all(s, raw);
        std::string out = recv_all(s);
        close(s);
        return out;
    }

    std::string host() { return "127.0.0.1:" + std::to_string(port); }

    std::string get(const std::string& target, const std::string& method = "GET") {
        return ask(method + " " + target + " HTTP/1.0\r\nHost: " + host() + "\r\n\r\n");
    }

    std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
        return ask("POST " + target + " HTTP/1.0\r\nHost: " + host() +
                   "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    }

    // A folder action as the pages send it: a POST of a url-encoded form.
    std::string act(const std::string& target, const std::string& form = "", const std::string& extra = "") {
        return ask("POST " + target + " HTTP/1.0\r\nHost: " + host() +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form.size()) + "\r\n" + extra + "\r\n" + form);
    }
};

}  // namespace wstest
