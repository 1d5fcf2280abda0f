// The Wi-Fi transfer dialog: its frames with an address, without a network
// and on a narrow screen (goldens in English and Russian), and its life: the
// server serves while the dialog is open, a second open does nothing, the
// Close button removes it, stops the server and ends the wait.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/sprofile.h"
#include "platform/net/web_server.h"
#include "tests/wm/widget_test_util.h"
#include "wm/webserver_dialog.h"

namespace {

const char* g_main = nullptr;
const char* g_all = nullptr;

int fake_addresses(void*, char** main_address, char** all_addresses) {
    if (main_address && g_main) *main_address = smem_strdup(g_main);
    if (all_addresses) *all_addresses = smem_strdup(g_all ? g_all : "");
    return 0;
}

// The bound port is random: the goldens show 8080, the port a user sees.
bool g_show_8080 = false;
unsigned shown_port() {
    return g_show_8080 ? WEBSERVER_PORT : webserver_state.bound_port.load();
}

// The real server (on loopback, any free port) with made-up addresses.
const wifi_server_table k_server = {webserver_start, webserver_stop, webserver_get_status,
                                    shown_port,      fake_addresses, webserver_is_running};

// A GET over loopback; the whole answer, empty when refused.
std::string http_get(unsigned port, const std::string& path) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (connect(s, (sockaddr*)&a, sizeof(a)) == 0) {
        std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(s, req.data(), req.size()) == (ssize_t)req.size()) {
            char buf[4096];
            ssize_t n;
            while ((n = read(s, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
        }
    }
    close(s);
    return out;
}

class WifiDialog : public wmtest::Widgets {
protected:
    void SetUp() override {
        Widgets::SetUp();
        wifi_dialog_set_server(&k_server);
        webserver_set_test_binding(0, 1);  // loopback, any free port
        g_main = "192.168.1.20";
        g_all = "192.168.1.20 10.0.0.5 fe80::1%eth0";
    }
    void TearDown() override {
        if (wifi_dialog_window()) wm_window_remove(wifi_dialog_window()->parent, wm);
        webserver_stop();
        wifi_dialog_set_server(nullptr);
        webserver_set_test_binding(WEBSERVER_PORT, 0);
        set_lang("en_US");
        Widgets::TearDown();
    }
    // Opens the dialog and waits for the server to listen and say so.
    wm_window* open() {
        wifi_dialog_open(wm);
        wm_window* w = wifi_dialog_window();
        auto working = [] {
            const char* s = webserver_get_status();
            return webserver_state.bound_port.load() != 0 &&
                   (strcmp(s, "Working ...") == 0 || strcmp(s, "Активен ...") == 0);
        };
        for (int i = 0; i < 6000 && !working(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return w;
    }
    void golden(const std::string& name) {
        g_show_8080 = true;
        frame();
        expect_golden(name);
        g_show_8080 = false;
    }
    // Presses and releases the left button at the centre of a window.
    void click(wm_window* w) {
        int x = w->screen_x + w->xsize / 2, y = w->screen_y + w->ysize / 2;
        down(x, y);
        up(x, y);
    }
};

TEST_F(WifiDialog, Goldens) {
    struct {
        const char* name;
        const char* main;
        int w, h;
    } cases[] = {
        {"wifi_dialog", "192.168.1.20", 640, 480},
        {"wifi_dialog_no_network", nullptr, 640, 480},
        {"wifi_dialog_loopback_only", "127.0.0.1", 640, 480},
        {"wifi_dialog_narrow", "192.168.100.200", 320, 480},
    };
    for (const char* lang : {"en_US", "ru_RU"}) {
        set_lang(lang);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + lang);
            g_main = c.main;
            desk(c.w, c.h);
            wm_window* w = open();
            ASSERT_NE(w, nullptr);
            ASSERT_STREQ(webserver_get_status(),
                         std::string(lang) == "ru_RU" ? "Активен ..." : "Working ...");
            golden(c.name + std::string("_") + std::string(lang).substr(0, 2));
            wm_window_remove(w->parent, wm);
            EXPECT_EQ(wifi_dialog_window(), nullptr);
        }
    }
}

// The address line is drawn at double size when it fits, else at normal size.
TEST_F(WifiDialog, AddressSizeFollowsTheWidth) {
    for (int width : {640, 320}) {
        SCOPED_TRACE(width);
        desk(width, 480);
        wm_window* w = open();
        ASSERT_NE(w, nullptr);
        frame();
        wm_color c = wm_color_mix(wm->theme.color3, 200, wm->theme.red, 56);
        box b = ink(w, c);
        ASSERT_FALSE(b.empty());
        wm_draw_lock(w);
        int lh = wm_font_char_ysize(wm);
        wm_draw_unlock(wm);
        int ink_h = b.y2 - b.y1 + 1;
        if (width == 640)
            EXPECT_GT(ink_h, lh) << "double size";
        else
            EXPECT_LE(ink_h, lh) << "normal size";
        wm_window_remove(w->parent, wm);
    }
}

TEST_F(WifiDialog, ServesWhileOpenAndTheCloseButtonStopsIt) {
    std::ofstream(ktest::sandbox_dir() + "/docs/hello.txt") << "hello";
    desk(640, 480);
    wm_window* w = open();
    ASSERT_NE(w, nullptr);
    unsigned port = webserver_state.bound_port.load();
    ASSERT_NE(port, 0u);
    EXPECT_NE(http_get(port, "/hello.txt").find("\r\n\r\nhello"), std::string::npos);
    // A second open changes nothing.
    wifi_dialog_open(wm);
    EXPECT_EQ(wifi_dialog_window(), w);
    EXPECT_EQ(webserver_state.bound_port.load(), port);
    frame();
    // The Close button is the dialog's only child; its release removes the
    // dialog, which stops the server before the window is gone.
    ASSERT_EQ(w->children_count, 1);
    wm_window* close_button = w->children[0];
    EXPECT_EQ(close_button->handler, button_handler);
    click(close_button);
    EXPECT_EQ(wifi_dialog_window(), nullptr);
    EXPECT_EQ(webserver_state.finished.load(), 1);
    EXPECT_EQ(webserver_is_running(), 0);
    EXPECT_EQ(http_get(port, "/hello.txt"), "");
    // The wait sees the close that came before it, and clears it.
    EXPECT_EQ(wifi_dialog_wait(wm), 0);
    // A new dialog starts a new server.
    ASSERT_NE(open(), nullptr);
    EXPECT_NE(http_get(webserver_state.bound_port.load(), "/hello.txt").find("hello"), std::string::npos);
}

// A port another program holds: the server's error shows in the
// interface's language, naming the port, in English as in Russian; with no
// server running no address is shown (none would answer).
TEST_F(WifiDialog, BindErrorNamesThePortAndShowsNoAddress) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(holder, (sockaddr*)&a, &len), 0);
    webserver_set_test_binding(ntohs(a.sin_port), 1);
    for (const char* lang : {"en_US", "ru_RU"}) {
        SCOPED_TRACE(lang);
        set_lang(lang);
        desk(640, 480);
        wifi_dialog_open(wm);
        wm_window* w = wifi_dialog_window();
        ASSERT_NE(w, nullptr);
        for (int i = 0; i < 6000 && webserver_is_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_STREQ(webserver_get_status(), "ERROR: Couldn't bind listening socket");
        g_show_8080 = true;
        frame();
        g_show_8080 = false;
        EXPECT_TRUE(ink(w, wm_color_mix(wm->theme.color3, 200, wm->theme.red, 56)).empty())
            << "an address is shown";
        EXPECT_FALSE(ink(w, wm_color_mix(wm->theme.color3, 200, wm->theme.blue, 56)).empty()) << "no status";
        expect_golden(std::string("wifi_bind_error_") + std::string(lang).substr(0, 2));
        wm_window_remove(w->parent, wm);
    }
    close(holder);
}

// Without a server table the dialog does not open, and says why.
TEST_F(WifiDialog, NoServerNoDialog) {
    desk(640, 480);
    wifi_dialog_set_server(nullptr);
    wifi_dialog_open(wm);
    EXPECT_EQ(wifi_dialog_window(), nullptr);
    EXPECT_NE(log_text().find("Wi-Fi transfer: no web server"), std::string::npos);
}

// The wait runs the loop until the dialog goes, here removed from a frame.
TEST_F(WifiDialog, WaitEndsWhenTheWindowIsRemoved) {
    desk(640, 480);
    ASSERT_NE(open(), nullptr);
    int frames = 0;
    wmtest::g_hook = [&](wm_event* ev, window_manager* w) {
        if (ev->type == WM_EVT_FRAME && ++frames == 3 && wifi_dialog_window())
            wm_window_remove(wifi_dialog_window()->parent, w);
        if (frames > 1000) wm_request_exit(w);
        return 0;
    };
    opt("maxfps", 0);
    EXPECT_EQ(wifi_dialog_wait(wm), 0);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(wifi_dialog_window(), nullptr);
    EXPECT_EQ(webserver_is_running(), 0);
}

}  // namespace
