// The file-transfer web server over loopback sockets: folder pages, download,
// multipart upload (new and replaced files, a refused name losing only its
// own part and a log line for all of them, encoded file names, bodies that
// are not whole storing nothing, clients that wait for leave to send their
// body), folder actions and their redirects, paths that try to leave the
// served folder or the host, request heads as clients write them, temporary
// files, and repeated start/stop. Clients that hold the server are in
// test_web_server_limits.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "platform/net/web_server.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"
#include "tests/platform/web_server_test.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

using namespace wstest;

TEST_F(WebServerTest, FolderPagesListFoldersFirstWithSizesAndNavigation) {
    write_file(root + "/big.bin", std::string(1 << 20, 'b'));
    std::string top = get("/");
    ASSERT_EQ(top.rfind("HTTP/1.0 200 OK\r\nServer: Kestrel webserver ", 0), 0u) << top;
    EXPECT_NE(top.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(top.find("<title>App File Storage</title>"), std::string::npos);
    EXPECT_NE(top.find("<h1>App File Storage: /</h1>"), std::string::npos);
    EXPECT_NE(top.find("name=\"f4\""), std::string::npos);
    EXPECT_NE(top.find("enctype=\"multipart/form-data\""), std::string::npos);
    EXPECT_EQ(top.find("[home]"), std::string::npos) << "the root has no home or parent rows";
    EXPECT_EQ(top.find("[parent directory]"), std::string::npos);
    EXPECT_NE(top.find("<td>1024K</td>"), std::string::npos) << "1 MiB shows as 1024K";
    EXPECT_NE(top.find("href=\"a%20b.txt\""), std::string::npos);
    EXPECT_NE(top.find("href=\"?rhello.txt\""), std::string::npos);
    EXPECT_TRUE(top.size() > 20 && top.compare(top.size() - 16, 16, "</body></html>\r\n") == 0);

    // d=new creates the folder; it is listed before every file.
    EXPECT_EQ(header_of(act("/", "d=new"), "Location"), "/");
    EXPECT_TRUE(fs::is_directory(root + "/new"));
    std::string made = get("/");
    size_t folder_row = made.find("<b>new/</b>"), file_row = made.find(">a b.txt<");
    ASSERT_NE(folder_row, std::string::npos);
    ASSERT_NE(file_row, std::string::npos);
    EXPECT_LT(folder_row, file_row);
    EXPECT_LT(made.find("<b>sub/</b>"), file_row);

    std::string sub = get("/sub/");
    EXPECT_NE(sub.find("<a href=\"/\"><b>.. [home]</b></a>"), std::string::npos);
    EXPECT_NE(sub.find("<a href=\"../\"><b>.. [parent directory]</b></a>"), std::string::npos);
    EXPECT_NE(sub.find("<td>2K</td>"), std::string::npos) << "2048 bytes show as 2K";
}

TEST_F(WebServerTest, DownloadsFilesByteForByte) {
    std::string data;
    for (int i = 0; i < 100000; i++) data += (char)(i * 7);
    write_file(root + "/data.bin", data);
    std::string a = get("/data.bin");
    EXPECT_NE(a.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_NE(a.find("Content-Length: 100000\r\n"), std::string::npos);
    EXPECT_EQ(body_of(a), data);
    // %20 and + both reach a name with a space.
    EXPECT_EQ(body_of(get("/a%20b.txt")), "spaced");
    EXPECT_EQ(body_of(get("/a+b.txt")), "spaced");
    // Every file is a download, never a page of this origin.
    write_file(root + "/page.htm", "<script>x</script>");
    std::string page = get("/page.htm");
    EXPECT_NE(page.find("Content-Type: application/octet-stream\r\n"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Disposition: attachment; filename*=UTF-8''page.htm\r\n"), std::string::npos);
    EXPECT_NE(page.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
    EXPECT_EQ(page.find("text/html"), std::string::npos);
    // The server's own pages allow no script at all.
    std::string top = get("/");
    EXPECT_NE(top.find("Content-Security-Policy: default-src 'none';"), std::string::npos);
    EXPECT_EQ(top.find("script-src"), std::string::npos);
}

TEST_F(WebServerTest, ErrorPagesAndPathsOutsideTheFolderRefused) {
    std::string missing = get("/nothing.txt");
    EXPECT_EQ(missing.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << missing;
    EXPECT_NE(missing.find("<TITLE>Server Error 404</TITLE>"), std::string::npos);
    EXPECT_NE(missing.find("<P>The request could not be completed.</P>"), std::string::npos);
    EXPECT_EQ(get("/", "PUT").rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u);

    struct {
        const char* target;
        int status;
    } cases[] = {
        {"/../outside/secret.txt", 403},
        {"/sub/../../outside/secret.txt", 403},
        {"/%2e%2e/outside/secret.txt", 403},
        {"/sub/%2E%2E/%2e%2e/outside/secret.txt", 403},
        {"/..%2foutside%2fsecret.txt", 403},
        {"/link_out/secret.txt", 403},  // a link that leads out of the folder
        {"/file_link", 403},
        {"/link_out/", 403},
        {"secret.txt", 400},
        {"http://host/../outside/secret.txt", 400},
    };
    for (auto& c : cases) {
        std::string a = get(c.target);
        std::string head = "HTTP/1.0 " + std::to_string(c.status) + " ";
        EXPECT_EQ(a.rfind(head, 0), 0u) << c.target << ": " << a.substr(0, 80);
        EXPECT_EQ(a.find("SECRET-OUTSIDE"), std::string::npos) << c.target;
    }
    // The folder page does not describe what a link outside points to.
    std::string top = get("/");
    size_t row = top.find(">file_link<");
    ASSERT_NE(row, std::string::npos);
    EXPECT_NE(top.find("<td></td><td></td>", row), std::string::npos);
}

TEST_F(WebServerTest, QueryActionsStayInsideTheFolder) {
    write_file(root + "/sub/deeper/x.txt", "x");
    // Names that reach outside or name the folder itself are ignored: the
    // folder page follows and says so.
    const char* dots = "\".\", \"..\" and empty names are not allowed";
    const struct {
        const char* q;
        const char* heading;
        const char* name;
        const char* why;
    } refused[] = {
        {"?R..", "Not removed:", "..", dots},
        {"?R", "Not removed:", "", dots},
        {"?R.", "Not removed:", ".", dots},
        {"?R./", "Not removed:", "./", dots},
        {"?R../outside", "Not removed:", "../outside", dots},
        {"?Rsub/../..", "Not removed:", "sub/../..", dots},
        {"?R%2e%2e", "Not removed:", "..", dots},
        {"?d=../made", "Folder not created:", "../made", dots},
        {"?d=..", "Folder not created:", "..", dots},
        {"?Rlink_out/secret.txt", "Not removed:", "link_out/secret.txt",
         "it leads outside the served folder"},
    };
    for (auto& r : refused)
        EXPECT_TRUE(names_refused(act(std::string("/") + r.q), r.heading, r.name, r.why)) << r.q;
    EXPECT_TRUE(fs::exists(root + "/hello.txt"));
    EXPECT_TRUE(fs::exists(outside + "/secret.txt"));
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("made")));
    // A link is removed as a link, never what it points to.
    EXPECT_EQ(act("/?Rlink_out").rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root + "/link_out")));
    EXPECT_TRUE(fs::exists(outside + "/secret.txt"));
    // Files and whole folders inside are removed.
    act("/?Rhello.txt");
    EXPECT_FALSE(fs::exists(root + "/hello.txt"));
    act("/?Rsub");
    EXPECT_FALSE(fs::exists(root + "/sub"));
    // A failed removal or creation answers an error.
    EXPECT_EQ(act("/?Rgone.txt").rfind("HTTP/1.0 404 ", 0), 0u);
    std::string made = act("/", "d=new+dir%2F");
    EXPECT_TRUE(names_refused(made, "Folder not created:", "new dir/", dots)) << "a name ending in '/'";
    made = act("/", "d=new+dir");
    EXPECT_EQ(made.rfind("HTTP/1.0 303 ", 0), 0u) << made.substr(0, 80);
    EXPECT_TRUE(fs::is_directory(root + "/new dir"));
    EXPECT_EQ(act("/", "d=new+dir").rfind("HTTP/1.0 409 ", 0), 0u) << "it exists already";
    // A form that ends before its announced length could name something
    // else: nothing is made of it.
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST / HTTP/1.0\r\nHost: " + host() +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 20\r\n\r\nd=cut");
    shutdown(s, SHUT_WR);
    EXPECT_EQ(recv_all(s).rfind("HTTP/1.0 400 ", 0), 0u);
    close(s);
    EXPECT_FALSE(fs::exists(root + "/cut"));
    // The question links to the removal of that name.
    std::string q = get("/?ra%20b.txt");
    EXPECT_NE(q.find("<center><h1>Remove \"a b.txt\"?<br>"), std::string::npos) << q;
    EXPECT_NE(q.find("<form method=\"post\" action=\"/?Ra%20b.txt\">"), std::string::npos) << q;
    EXPECT_EQ(q.find("<table>"), std::string::npos);
    EXPECT_TRUE(fs::exists(root + "/a b.txt"));
}

TEST_F(WebServerTest, NamesAreEscapedInPages) {
    std::string name = "<script>alert(1)<'x'&\"y\".txt";
    write_file(root + "/" + name, "z");
    std::string top = get("/");
    EXPECT_EQ(top.find("<script>"), std::string::npos);
    EXPECT_NE(top.find("&lt;script&gt;alert(1)&lt;&#39;x&#39;&amp;&quot;y&quot;.txt"), std::string::npos);
    EXPECT_NE(top.find("href=\"%3Cscript%3Ealert%281%29%3C%27x%27%26%22y%22.txt\""), std::string::npos);
    std::string q = get("/?r%3Cscript%3E");
    EXPECT_EQ(q.find("<script>"), std::string::npos);
    // The encoded link leads back to the file.
    EXPECT_EQ(body_of(get("/%3Cscript%3Ealert%281%29%3C%27x%27%26%22y%22.txt")), "z");
}

TEST_F(WebServerTest, UploadStoresNewFilesAndReplacesOldOnes) {
    std::string tricky = "line\r\n--" + std::string(k_boundary).substr(0, 8) + "\r\r\n-\r";  // ends with CR
    std::string binary;
    for (int i = 0; i < 20000; i++) binary += (char)(i * 13 + 1);
    write_file(root + "/sub/old.txt", "old content");
    struct stat before;
    ASSERT_EQ(stat((root + "/sub/old.txt").c_str(), &before), 0);
    std::string a = post("/sub/", multipart({{"f1", "new.bin", binary},
                                             {"f2", "tricky.txt", tricky},
                                             {"f3", "", ""},
                                             {"f4", "old.txt", "new content"}}));
    EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << a.substr(0, 200);
    EXPECT_NE(get("/sub/").find(">new.bin<"), std::string::npos);
    EXPECT_EQ(read_file(root + "/sub/new.bin"), binary);
    EXPECT_EQ(read_file(root + "/sub/tricky.txt"), tricky);
    EXPECT_EQ(read_file(root + "/sub/old.txt"), "new content");
    struct stat after;
    ASSERT_EQ(stat((root + "/sub/old.txt").c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a replaced file is a new file renamed over the old one";
    // Backslash paths keep only the last name.
    post("/", multipart({{"f1", "C:\\Users\\me\\win.txt", "w"}}));
    EXPECT_EQ(read_file(root + "/win.txt"), "w");
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

TEST_F(WebServerTest, UploadNeverWritesOutsideOrKeepsACutFile) {
    std::string a = post("/", multipart({{"f1", "../escaped.txt", "bad"},
                                         {"f2", "sub/../../escaped2.txt", "bad"},
                                         {"f3", "file_link", "overwritten"},
                                         {"f4", "link_out/secret.txt", "overwritten"}}));
    const char* slash = "a file name may not hold \"/\"";
    EXPECT_TRUE(names_refused(a, "Not stored:", "../escaped.txt", slash));
    EXPECT_TRUE(names_refused(a, "Not stored:", "sub/../../escaped2.txt", slash));
    EXPECT_TRUE(names_refused(a, "Not stored:", "file_link", "it leads outside the served folder"));
    EXPECT_TRUE(names_refused(a, "Not stored:", "link_out/secret.txt", slash));
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("escaped.txt")));
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("escaped2.txt")));
    EXPECT_EQ(read_file(outside + "/secret.txt"), "SECRET-OUTSIDE");
    // Uploads to a target with ".." are refused before the body is read.
    std::string b = post("/../outside/", multipart({{"f1", "x.txt", "bad"}}));
    EXPECT_EQ(b.rfind("HTTP/1.0 403 ", 0), 0u);
    EXPECT_FALSE(fs::exists(outside + "/x.txt"));

    // A body cut short (the client goes away) leaves the old file as it was.
    std::string body = multipart({{"f1", "hello.txt", std::string(5000, 'n')}});
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST / HTTP/1.0\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
                    std::string(k_boundary) + "\r\nContent-Length: " + std::to_string(body.size() + 1000) +
                    "\r\n\r\n" + body.substr(0, 3000));
    shutdown(s, SHUT_WR);
    EXPECT_EQ(recv_all(s).rfind("HTTP/1.0 400 ", 0), 0u) << "a cut upload answers an error";
    close(s);
    EXPECT_EQ(read_file(root + "/hello.txt"), "hello world");
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

TEST_F(WebServerTest, HostileHeadsAreRefusedAndTheServerGoesOn) {
    struct {
        std::string raw;
        std::string expect;
    } cases[] = {
        // Lines the server does not act on are read to their end and dropped.
        {"GET / HTTP/1.0\r\nHost: localhost\r\nX-Long: " + std::string(3000, 'a') + "\r\n\r\n",
         "HTTP/1.0 200 OK"},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 200; i++) h += "X: y\r\n";
                 return h;
             }() +
             "\r\n",
         "HTTP/1.0 200 OK"},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" +
             [] {
                 std::string h;
                 for (int i = 0; i < 10; i++) h += "X: " + std::string(2000, 'a') + "\r\n";
                 return h;
             }() +
             "\r\n",
         "HTTP/1.0 200 OK"},
        // A target as long as a link of a page may be is looked up; a longer one is refused.
        {"GET /" + std::string(5000, 'a') + " HTTP/1.0\r\nHost: localhost\r\n\r\n", "Server Error 404"},
        {"GET /" + std::string(20000, 'a') + " HTTP/1.0\r\nHost: localhost\r\n\r\n", "Server Error 414"},
        {"POST / HTTP/1.0\r\nHost: localhost\r\nContent-Length: 99999999999999999999\r\nContent-Type: "
         "multipart/form-data; boundary=b\r\n\r\n",
         "Server Error 400"},
        {"POST / HTTP/1.0\r\nHost: localhost\r\nContent-Length: -5\r\n\r\n", "Server Error 400"},
        {"POST / HTTP/1.0\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=" +
             std::string(300, 'b') + "\r\n\r\n",
         "Server Error 400"},
        {"BREW / HTTP/1.0\r\nHost: localhost\r\n\r\n", "Server Error 501"},
    };
    for (auto& c : cases) {
        std::string a = ask(c.raw);
        EXPECT_NE(a.find(c.expect), std::string::npos) << c.raw.substr(0, 60) << " -> " << a.substr(0, 80);
        EXPECT_EQ(body_of(get("/hello.txt")), "hello world") << "the server still answers";
    }
    // A client that stops after the request line gets its answer at the end of the stream.
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n");
    shutdown(s, SHUT_WR);
    EXPECT_EQ(body_of(recv_all(s)), "hello world");
    close(s);
}

TEST_F(WebServerTest, RepeatedStartAndStop) {
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(body_of(get("/hello.txt")), "hello world") << i;
        EXPECT_STREQ(webserver_get_status(), "Working ...");
        EXPECT_EQ(webserver_start(root.c_str()), -1) << "one server at a time";
        EXPECT_EQ(webserver_stop(), 0);
        EXPECT_FALSE(webserver_is_running());
        EXPECT_EQ(webserver_stop(), 0) << "a second stop does nothing";
        start();
    }
    // Serving the whole file system is refused.
    EXPECT_EQ(webserver_stop(), 0);
    EXPECT_EQ(webserver_start("/"), -1);
    EXPECT_EQ(webserver_start(ktest::sandbox_path("no-such-folder").c_str()), -1);
    start();
}

// A real client's multipart encoding and download; skipped without curl.
TEST_F(WebServerTest, CurlUploadsAndDownloads) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    std::string big, src = ktest::sandbox_path("src.bin"), src2 = ktest::sandbox_path("cr.txt");
    for (int i = 0; i < 300000; i++) big += (char)(i * 31 + (i >> 8));
    write_file(src, big);
    write_file(src2, "ends with CR\r");
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    std::string page = ktest::sandbox_path("page.html"), got = ktest::sandbox_path("got.bin");
    std::string up = "curl -s -L --http1.0 --max-time 30 -o '" + page + "' -F 'f1=@" + src +
                     ";filename=up load.bin' -F 'f2=@" + src2 + "' '" + url + "/sub/'";
    ASSERT_EQ(system(up.c_str()), 0) << up;
    EXPECT_EQ(read_file(root + "/sub/up load.bin"), big);
    EXPECT_EQ(read_file(root + "/sub/cr.txt"), "ends with CR\r");
    EXPECT_NE(read_file(page).find(">up load.bin<"), std::string::npos);
    std::string down = "curl -s --http1.0 --max-time 30 -o '" + got + "' '" + url + "/sub/up%20load.bin'";
    ASSERT_EQ(system(down.c_str()), 0) << down;
    EXPECT_EQ(read_file(got), big);
    // curl squashes "/../" itself; --path-as-is sends it as typed. The
    // refusal is a plain HTTP answer with its status.
    std::string out = ktest::sandbox_path("out.html"), code = ktest::sandbox_path("code.txt");
    std::string esc = "curl -s --max-time 30 --path-as-is -o '" + out + "' -w '%{http_code}' '" + url +
                      "/sub/../../outside/secret.txt' > '" + code + "'";
    ASSERT_EQ(system(esc.c_str()), 0) << esc;
    EXPECT_EQ(read_file(code), "403");
    EXPECT_EQ(read_file(out).find("SECRET-OUTSIDE"), std::string::npos);
    EXPECT_NE(read_file(out).find("Server Error 403"), std::string::npos);
}

TEST_F(WebServerTest, RussianPagesFollowTheInterfaceLanguage) {
    // The language changes only while no server reads it.
    ASSERT_EQ(webserver_stop(), 0);
    snprintf(kestrel_system_lang, sizeof(kestrel_system_lang), "ru_RU");
    slocale_global_init();
    start();
    std::string sub = get("/sub/");
    EXPECT_NE(sub.find("<title>Хранилище файлов приложения</title>"), std::string::npos);
    EXPECT_NE(sub.find("<h1>Хранилище файлов приложения: /sub/</h1>"), std::string::npos);
    EXPECT_NE(sub.find("[корневой каталог (основная папка)]"), std::string::npos);
    EXPECT_NE(sub.find("[предыдущая папка]"), std::string::npos);
    EXPECT_NE(sub.find("(удалить)"), std::string::npos);
    EXPECT_NE(sub.find("value=\"Создать папку\""), std::string::npos);
    EXPECT_NE(get("/?rhello.txt").find("<center><h1>Удалить \"hello.txt\"?<br>"), std::string::npos);
    std::string refused = post("/sub/", multipart({{"f1", "ok.txt", "ok"}, {"f2", "../x.txt", "x"}}));
    EXPECT_TRUE(names_refused(refused, "Не сохранены:", "../x.txt", "имя файла не может содержать «/»"));
    EXPECT_EQ(read_file(root + "/sub/ok.txt"), "ok");
    // The loop sets its status at every pass, at least once a second.
    EXPECT_TRUE(wait_until([] { return strcmp(webserver_get_status(), "Активен ...") == 0; }))
        << webserver_get_status();
    ASSERT_EQ(webserver_stop(), 0);
    slocale_global_deinit();
    kestrel_system_lang[0] = 0;
    start();
}

TEST_F(WebServerTest, SpecialFilesAreNotServed) {
    std::string fifo = root + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(get("/pipe").rfind("HTTP/1.0 404 ", 0), 0u) << "a pipe would block the server";
    EXPECT_EQ(body_of(get("/hello.txt")), "hello world");
}

TEST_F(WebServerTest, BindFailureAndStopRightAfterStart) {
    EXPECT_EQ(webserver_stop(), 0);
    // A stop that comes before the thread ran its first line still ends it.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(webserver_start(root.c_str()), 0);
        EXPECT_EQ(webserver_stop(), 0);
        EXPECT_FALSE(webserver_is_running());
    }
    // A port in use: the thread ends by itself and says why.
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(getsockname(busy, (sockaddr*)&a, &len), 0);
    webserver_set_test_binding(ntohs(a.sin_port), 1);
    ASSERT_EQ(webserver_start(root.c_str()), 0);
    EXPECT_TRUE(wait_until([] { return !webserver_is_running(); }));
    EXPECT_STREQ(webserver_get_status(), "ERROR: Couldn't bind listening socket");
    EXPECT_EQ(webserver_stop(), 0);
    close(busy);
    start();
}

TEST_F(WebServerTest, LinksLeadBackToNamesWithQueryCharacters) {
    // The page's links encode these; the encoded '?' must not start the query.
    for (std::string name : {"what?.txt", "a+b.txt", "100%.txt", "x#y.txt", "q?dir"}) {
        bool folder = name == "q?dir";
        if (folder) {
            fs::create_directories(root + "/" + name);
            write_file(root + "/" + name + "/in.txt", "inner");
        } else {
            write_file(root + "/" + name, "data of " + name);
        }
        std::string link;
        for (unsigned char ch : name) {
            char e[4];
            snprintf(e, sizeof(e), "%%%02X", ch);
            link += isalnum(ch) || ch == '.' ? std::string(1, (char)ch) : std::string(e);
        }
        if (folder) link += "/";
        EXPECT_NE(get("/").find("<a href=\"" + link + "\">"), std::string::npos) << link;
        if (folder) {
            EXPECT_NE(get("/" + link).find("in.txt"), std::string::npos) << link;
            EXPECT_EQ(body_of(get("/" + link + "in.txt")), "inner") << link;
        } else {
            EXPECT_EQ(body_of(get("/" + link)), "data of " + name) << link;
        }
        act("/?R" + (folder ? link.substr(0, link.size() - 1) : link));
        EXPECT_FALSE(fs::exists(root + "/" + name)) << link;
    }
}

// Another site's page (or a script of another port on this machine) must not
// change files; only this server's own forms, posted, may.
TEST_F(WebServerTest, ChangesNeedASameOriginPost) {
    std::string self = "http://" + host();
    std::string other_port = "http://127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1);
    struct {
        const char* what;
        std::string extra;
    } foreign[] = {
        {"foreign Origin", "Origin: http://evil.example\r\n"},
        {"another port", "Origin: " + other_port + "\r\n"},
        {"opaque Origin", "Origin: null\r\n"},
        {"foreign Referer", "Referer: http://evil.example/page.html\r\n"},
        {"Referer of a longer host", "Referer: " + self + "0/\r\n"},
        {"cross-site fetch", "Sec-Fetch-Site: cross-site\r\n"},
        {"same-site fetch", "Sec-Fetch-Site: same-site\r\n"},
    };
    for (auto& f : foreign) {
        EXPECT_EQ(post("/", multipart({{"f1", "x.htm", "<script>"}}), f.extra).rfind("HTTP/1.0 403 ", 0), 0u)
            << f.what;
        EXPECT_EQ(act("/", "d=made", f.extra).rfind("HTTP/1.0 403 ", 0), 0u) << f.what;
        EXPECT_EQ(act("/?Rhello.txt", "", f.extra).rfind("HTTP/1.0 403 ", 0), 0u) << f.what;
    }
    EXPECT_FALSE(fs::exists(root + "/x.htm"));
    EXPECT_FALSE(fs::exists(root + "/made"));
    EXPECT_TRUE(fs::exists(root + "/hello.txt"));
    // A plain GET changes nothing, whoever sends it.
    EXPECT_EQ(get("/?Rhello.txt").rfind("HTTP/1.0 405 ", 0), 0u);
    EXPECT_EQ(get("/?d=made").rfind("HTTP/1.0 405 ", 0), 0u);
    EXPECT_TRUE(fs::exists(root + "/hello.txt"));
    EXPECT_FALSE(fs::exists(root + "/made"));
    // What a browser sends from this server's own page is accepted.
    std::string own = "Origin: " + self + "\r\nReferer: " + self + "/sub/\r\nSec-Fetch-Site: same-origin\r\n";
    EXPECT_EQ(post("/", multipart({{"f1", "x.txt", "ok"}}), own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_EQ(act("/", "d=made", own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_EQ(act("/?Rhello.txt", "", own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_EQ(read_file(root + "/x.txt"), "ok");
    EXPECT_TRUE(fs::is_directory(root + "/made"));
    EXPECT_FALSE(fs::exists(root + "/hello.txt"));
}

// A foreign name rebound to this machine's address must not reach the files.
TEST_F(WebServerTest, HostMustNameThisServer) {
    struct {
        std::string host;
        int status;
    } cases[] = {
        {"evil.example", 403},
        {"evil.example:" + std::to_string(port), 403},
        {"127.0.0.1.evil.example", 403},
        {"localhost.evil.example", 403},
        {"", 403},
        {"127.0.0.1", 200},
        {host(), 200},
        {"LOCALHOST:1", 200},
        {"[::1]:80", 200},
        {"127.1.2.3", 200},
    };
    for (auto& c : cases) {
        std::string a = ask("GET /hello.txt HTTP/1.0\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.host << ": " << a.substr(0, 40);
        EXPECT_EQ(a.find("hello world") != std::string::npos, c.status == 200) << c.host;
    }
    EXPECT_EQ(ask("GET /hello.txt HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 400 ", 0), 0u) << "no Host at all";
}

TEST_F(WebServerTest, FolderWithoutSlashIsRedirected) {
    fs::create_directories(root + "/a b");
    std::string a = get("/sub");
    EXPECT_EQ(a.rfind("HTTP/1.0 301 ", 0), 0u) << a;
    EXPECT_NE(a.find("\r\nLocation: /sub/\r\n"), std::string::npos) << a;
    EXPECT_NE(get("/a%20b").find("\r\nLocation: /a%20b/\r\n"), std::string::npos);
    EXPECT_NE(get("/sub/deeper").find("\r\nLocation: /sub/deeper/\r\n"), std::string::npos);
    EXPECT_EQ(get("/sub/").rfind("HTTP/1.0 200 OK", 0), 0u);
}

// Multipart as real clients write it, and bodies that cannot be an upload.
TEST_F(WebServerTest, MultipartVariantsAreStored) {
    auto body = [](const std::string& boundary, const std::string& head, const std::string& data) {
        return "--" + boundary + "\r\n" + head + "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    };
    struct {
        const char* what;
        std::string type, body, file;
    } cases[] = {
        {"quoted boundary", "multipart/form-data; boundary=\"a b;c\"",
         body("a b;c", "Content-Disposition: form-data; name=\"f1\"; filename=\"q.txt\"", "quoted"), "q.txt"},
        {"boundary then charset", "multipart/form-data; boundary=xyz; charset=utf-8",
         body("xyz", "Content-Disposition: form-data; name=\"f1\"; filename=\"p.txt\"", "params"), "p.txt"},
        {"lower-case names, filename first", "Multipart/Form-Data; BOUNDARY=k1",
         body("k1",
              "content-disposition: form-data; filename=\"l.txt\"; name=\"f1\"\r\ncontent-type: text/plain",
              "lower"),
         "l.txt"},
        {"filename with ';'", "multipart/form-data; boundary=k2",
         body("k2", "Content-Disposition: form-data; name=\"f1\"; filename=\"a;b.txt\"", "semi"), "a;b.txt"},
    };
    for (auto& c : cases) {
        std::string a = ask("POST /sub/ HTTP/1.0\r\nHost: " + host() + "\r\ncontent-type: " + c.type +
                            "\r\ncontent-length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
        EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << c.what << ": " << a.substr(0, 60);
        EXPECT_TRUE(fs::exists(root + "/sub/" + c.file)) << c.what;
        if (fs::exists(root + "/sub/" + c.file)) {
            EXPECT_NE(read_file(root + "/sub/" + c.file), "") << c.what;
        }
    }
    // No delimiter at all, or none at the end: an error, and no file.
    for (std::string bad :
         {std::string("no delimiter here"), std::string("--") + k_boundary +
                                                "\r\nContent-Disposition: form-data; name=\"f\"; "
                                                "filename=\"cut.txt\"\r\n\r\nno end"}) {
        std::string a = post("/", bad);
        EXPECT_EQ(a.rfind("HTTP/1.0 400 ", 0), 0u) << a.substr(0, 60);
    }
    EXPECT_FALSE(fs::exists(root + "/cut.txt"));
    EXPECT_EQ(post("/hello.txt", multipart({{"f1", "y.txt", "y"}})).rfind("HTTP/1.0 404 ", 0), 0u)
        << "an upload to a file answers an error, not the file";
}

// A name as long as the file system allows is uploaded and replaced.
TEST_F(WebServerTest, LongestNameIsUploaded) {
    long max = pathconf(root.c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 20);
    std::string name(std::min<long>(max, 255) - 4, 'n');
    name += ".txt";
    for (const char* data : {"first", "second"}) {
        std::string a = post("/", multipart({{"f1", name, data}}));
        EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << a.substr(0, 60);
        EXPECT_EQ(read_file(root + "/" + name), data);
    }
}

// Request text in the log cannot carry terminal codes or forged lines.
TEST_F(WebServerTest, LoggedRequestTextIsMasked) {
    std::string log_path = ktest::sandbox_path("server_log.txt");
    ASSERT_EQ(slog_global_init(log_path.c_str()), 0);
    EXPECT_EQ(act("/?Rno%1B%5B31mpe%0Aforged%7F").rfind("HTTP/1.0 404 ", 0), 0u);
    char* tail = slog_get_tail(nullptr, 4096);
    slog_global_deinit();
    ASSERT_NE(tail, nullptr);
    std::string log = tail;
    smem_free(tail);
    EXPECT_NE(log.find("Can't remove no?[31mpe?forged?\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

// Python's own HTTP client parses every answer, errors included.
TEST_F(WebServerTest, PythonClientParsesEveryAnswer) {
    if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    std::string script = ktest::sandbox_path("client.py"), out = ktest::sandbox_path("client.out");
    write_file(script, R"(import http.client, sys
port = int(sys.argv[1])
def ask(method, path, body=None, headers={}):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request(method, path, body=body, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Content-Type"), data
cases = [("GET", "/hello.txt"), ("GET", "/nothing"), ("GET", "/../outside/secret.txt"), ("PUT", "/"),
         ("GET", "/?Rhello.txt"), ("GET", "/sub"), ("POST", "/?Rgone")]
for m, p in cases:
    s, t, d = ask(m, p, body=b"" if m == "POST" else None,
                  headers={"Content-Type": "application/x-www-form-urlencoded"} if m == "POST" else {})
    print(m, p, s, t, len(d))
s, t, d = ask("POST", "/sub/", body=b"--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"py.bin\"\r\n\r\n\x00\x01\xff\r\n--B--\r\n",
              headers={"Content-Type": "multipart/form-data; boundary=B", "Origin": "http://evil.example"})
print("cross-site upload", s)
s, t, d = ask("GET", "/data.bin")
print("download", s, d == bytes(range(256)))
)");
    std::string data;
    for (int i = 0; i < 256; i++) data += (char)i;
    write_file(root + "/data.bin", data);
    std::string cmd = "python3 '" + script + "' " + std::to_string(port) + " > '" + out + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(out);
    std::string got = read_file(out);
    for (const char* line :
         {"GET /hello.txt 200 application/octet-stream 11\n", "GET /nothing 404 text/html",
          "GET /../outside/secret.txt 403 text/html", "PUT / 501 text/html", "GET /?Rhello.txt 405 text/html",
          "GET /sub 301 ", "POST /?Rgone 404 text/html", "cross-site upload 403\n", "download 200 True\n"})
        EXPECT_NE(got.find(line), std::string::npos) << line << " in\n" << got;
    EXPECT_FALSE(fs::exists(root + "/sub/py.bin"));
}

// The connection handler on its own, as a caller that accepted a socket
// uses it: it reads the head within its time and answers.
TEST_F(WebServerTest, ConnectionHandledDirectly) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_all(sv[1], "GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(webserver_handle_connection(sv[0]), 0);
    close(sv[0]);
    EXPECT_EQ(body_of(recv_all(sv[1])), "hello world");
    close(sv[1]);
    // A caller's socket that sends half a head is given up without an answer.
    limits(200, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    send_all(sv[1], "GET /hello.txt HT");
    EXPECT_EQ(webserver_handle_connection(sv[0]), -1);
    close(sv[0]);
    EXPECT_EQ(recv_all(sv[1]), "");
    close(sv[1]);
    EXPECT_EQ(webserver_handle_connection(-1), -1);
}

// Every Location header and every link or form target of an answer.
std::vector<std::string> targets_of(const std::string& answer) {
    std::vector<std::string> out;
    if (std::string loc = header_of(answer, "Location"); !loc.empty()) out.push_back(loc);
    for (const char* attr : {"href=\"", "action=\""}) {
        for (size_t p = answer.find(attr); p != std::string::npos; p = answer.find(attr, p + 1)) {
            size_t start = p + strlen(attr);
            out.push_back(answer.substr(start, answer.find('"', start) - start));
        }
    }
    return out;
}

// A target a browser resolves on this same server: a relative path or one
// that starts with a single slash, no scheme, no protocol-relative form.
bool stays_on_this_server(const std::string& t) {
    if (t.rfind("//", 0) == 0 || t.rfind("/\\", 0) == 0 || t.rfind("\\", 0) == 0) return false;
    size_t colon = t.find(':'), slash = t.find_first_of("/?#");
    return colon == std::string::npos || (slash != std::string::npos && slash < colon);
}

TEST_F(WebServerTest, NoRedirectOrLinkLeadsToAnotherHost) {
    fs::create_directories(root + "/localhost/x");
    write_file(root + "/localhost/x/f.txt", "f");
    const char* gets[] = {"//localhost",      "//localhost/",      "///localhost",    "/%2Flocalhost",
                          "/%2F%2Flocalhost", "%2F%2Flocalhost",   "/%2f/localhost",  "//localhost/x",
                          "/.//localhost",    "/%5Clocalhost",     "/\\localhost",    "//localhost/x/?rf.txt",
                          "//evil.example",   "/%2Fevil.example/", "//localhost//x//"};
    for (const char* t : gets) {
        std::string a = get(t);
        EXPECT_FALSE(a.empty()) << t;
        for (auto& target : targets_of(a)) EXPECT_TRUE(stays_on_this_server(target)) << t << " -> " << target;
    }
    // Where they lead instead: the same folder under a single slash.
    EXPECT_EQ(header_of(get("//localhost"), "Location"), "/localhost/");
    EXPECT_EQ(header_of(get("/%2F%2Flocalhost"), "Location"), "/localhost/");
    EXPECT_NE(get("//localhost//x//").find("<form action=\"/localhost/x/\""), std::string::npos);
    std::string up = post("//localhost/", multipart({{"f1", "u.txt", "u"}}));
    EXPECT_EQ(header_of(up, "Location"), "/localhost/") << up;
    EXPECT_EQ(read_file(root + "/localhost/u.txt"), "u");
    EXPECT_EQ(header_of(act("/%2Flocalhost/x/?Rf.txt"), "Location"), "/localhost/x/");
    EXPECT_FALSE(fs::exists(root + "/localhost/x/f.txt"));
}

// A name that holds a control character once decoded is never stored,
// whether the form wrote it encoded (line breaks) or raw: its part is
// discarded, the form's other files are stored, and the folder page names
// it with its control characters shown. So are folders of such names. (A
// raw line break cuts the part's header line itself: that form is
// malformed, MixedUploadsAreAllOrNothing.)
TEST_F(WebServerTest, NamesWithControlCharactersAreNeverStored) {
    const std::string why = "the name holds a control character (a tab or a line break)";
    // Shown as C writes them, marked as code.
    auto code = [](const char* written) { return std::string("<code>") + written + "</code>"; };
    const struct {
        std::string sent, shown;
    } names[] = {
        {"nl%0Aname.txt", "nl" + code("\\n") + "name.txt"},
        {"cr%0Dname.txt", "cr" + code("\\r") + "name.txt"},
        {"two%0D%0Alines.txt", "two" + code("\\r") + code("\\n") + "lines.txt"},
        {"low%0acase%0d.txt", "low" + code("\\n") + "case" + code("\\r") + ".txt"},
        {"%0A", code("\\n")},
        {"Icon%0D", "Icon" + code("\\r")},  // a folder's custom icon, as browsers send it
        {"raw\x01name.txt", "raw" + code("\\x01") + "name.txt"},
        {"raw\x1Fname.txt", "raw" + code("\\x1F") + "name.txt"},
        {"tab\tname.txt", "tab" + code("\\t") + "name.txt"},
        {"lone\rcr.txt", "lone" + code("\\r") + "cr.txt"},
        {"del\x7Fname.txt", "del" + code("\\x7F") + "name.txt"},
        {"C:\\docs\\a%0Ab.txt", "a" + code("\\n") + "b.txt"},
    };
    for (auto& n : names) {
        for (bool alone : {true, false}) {
            std::vector<part> parts = {{"f1", n.sent, "x"}};
            if (!alone) parts = {{"f1", "good.txt", "new"}, {"f2", n.sent, "x"}, {"f3", "three.txt", "3"}};
            write_file(root + "/good.txt", "old");
            fs::remove(root + "/three.txt");
            EXPECT_TRUE(names_refused(post("/", multipart(parts)), "Not stored:", n.shown, why)) << n.shown;
            EXPECT_EQ(read_file(root + "/good.txt"), alone ? "old" : "new") << n.shown;
            EXPECT_EQ(fs::exists(root + "/three.txt"), !alone) << n.shown;
        }
    }
    // Elsewhere in a part's header they make the header unreadable.
    write_file(root + "/good.txt", "old");
    std::string a = post("/", multipart({{"f1", "good.txt", "new"}, {"f\x01", "x.txt", "x"}}));
    EXPECT_EQ(a.rfind("HTTP/1.0 400 ", 0), 0u) << a.substr(0, 60);
    EXPECT_EQ(read_file(root + "/good.txt"), "old");
    const struct {
        const char* form;
        std::string shown;
    } folders[] = {{"d=new%0Adir", "new" + code("\\n") + "dir"},
                   {"d=new%0Ddir", "new" + code("\\r") + "dir"},
                   {"d=new%01dir", "new" + code("\\x01") + "dir"},
                   {"d=new%7Fdir", "new" + code("\\x7F") + "dir"},
                   {"d=new%09dir", "new" + code("\\t") + "dir"}};
    for (auto& f : folders)
        EXPECT_TRUE(names_refused(act("/sub/", f.form), "Folder not created:", f.shown, why));
    std::vector<std::string> bad;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string name = e.path().filename().string();
        if (std::any_of(name.begin(), name.end(),
                        [](char ch) { return (unsigned char)ch < 0x20 || ch == 0x7F; }))
            bad.push_back(e.path().string());
    }
    EXPECT_EQ(bad, std::vector<std::string>{});
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
    // The same names' files without the control characters are stored.
    EXPECT_EQ(post("/", multipart({{"f1", "good.txt", "new"}, {"f2", "nl name.txt", "x"}}))
                  .rfind("HTTP/1.0 303 ", 0),
              0u);
    EXPECT_EQ(read_file(root + "/good.txt"), "new");
}

// A part whose file name is refused is read and discarded; the form's other
// files are stored, and the folder page follows, naming it and why.
TEST_F(WebServerTest, RefusedNamesLoseOnlyTheirOwnPart) {
    const std::string slash = "a file name may not hold \"/\"",
                      dots = "\".\", \"..\" and empty names are not allowed";
    const struct {
        const char* what;
        std::string sent, shown, why;
    } cases[] = {
        {"a name leading outside", "../bad.txt", "../bad.txt", slash},
        {"a name in a subfolder", "sub/inner.bin", "sub/inner.bin", slash},
        {"the parent folder", "..", "..", dots},
        {"this folder", ".", ".", dots},
        {"a temporary file's name", ".kestrel-tmp-12-3", ".kestrel-tmp-12-3",
         "the name is kept for files being saved"},
        {"a folder's name", "sub", "sub", "a folder or another non-file has this name"},
        {"a link leading outside", "file_link", "file_link", "it leads outside the served folder"},
        {"a name longer than the file system takes", std::string(256, 'n'), std::string(256, 'n'),
         "the name is too long"},
        {"a name with markup", "<b>&amp;/%22x%22", "&lt;b&gt;&amp;amp;/&quot;x&quot;", slash},
    };
    for (auto& c : cases) {
        for (bool first : {true, false}) {
            write_file(root + "/good.txt", "old");
            fs::remove(root + "/three.txt");
            std::vector<part> parts = {
                {"f1", "good.txt", "new"}, {"f2", c.sent, "bad"}, {"f3", "three.txt", "3"}};
            if (first) std::swap(parts[0], parts[1]);
            std::string a = post("/", multipart(parts));
            EXPECT_TRUE(names_refused(a, "Not stored:", c.shown, c.why)) << c.what;
            EXPECT_EQ(a.find("<li>"), a.rfind("<li>")) << c.what << ": one name refused";
            EXPECT_EQ(read_file(root + "/good.txt"), "new") << c.what;
            EXPECT_EQ(read_file(root + "/three.txt"), "3") << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("bad.txt")));
    EXPECT_EQ(read_file(root + "/sub/inner.bin"), std::string(2048, 'x'));
    EXPECT_EQ(read_file(outside + "/secret.txt"), "SECRET-OUTSIDE");
    EXPECT_TRUE(fs::is_directory(root + "/sub"));
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
    // A form of many refused names: the page names the first ones and counts
    // the rest; its good file is stored all the same.
    std::vector<part> many = {{"f0", "kept.txt", "kept"}};
    for (int i = 0; i < 40; i++) many.push_back({"f", "../" + std::to_string(i), "x"});
    std::string a = post("/", multipart(many));
    EXPECT_TRUE(names_refused(a, "Not stored:", "../31", slash));
    EXPECT_EQ(a.find("&quot;../32&quot;"), std::string::npos);
    EXPECT_NE(a.find("<p>... and 8 more</p>"), std::string::npos) << body_of_page(a);
    EXPECT_EQ(read_file(root + "/kept.txt"), "kept");
    // Of two files of one name the later one is stored: the earlier is named.
    a = post(
        "/",
        multipart({{"f1", "twice.txt", "first"}, {"f2", "twice.txt", "second"}, {"f3", "once.txt", "1"}}));
    EXPECT_TRUE(
        names_refused(a, "Not stored:", "twice.txt", "a later file of the same upload has this name"));
    EXPECT_EQ(read_file(root + "/twice.txt"), "second");
    EXPECT_EQ(read_file(root + "/once.txt"), "1");
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

// An upload of several files stores all of them or none when its body
// cannot be read one way only or does not arrive whole. A body shorter than
// its Content-Length was cut even when its closing delimiter came (a client
// whose source file shrank while it was sent): whether the client then ends
// its side or falls silent, the old file stays as it was.
TEST_F(WebServerTest, MixedUploadsAreAllOrNothing) {
    const int stall_ms = 2000;  // the silent client's drop comes soon
    limits(WEBSERVER_HEAD_MS, WEBSERVER_WINDOW_MS, WEBSERVER_MIN_RATE, stall_ms);
    write_file(root + "/good.txt", "old");
    enum { WHOLE, CUT, SHORT_THEN_END, SHORT_THEN_SILENCE };
    const std::vector<part> two = {{"f1", "good.txt", "new"}, {"f2", "two.txt", std::string(5000, 't')}};
    struct {
        const char* what;
        std::vector<part> parts;
        int how;
        int status;  // 0: dropped without an answer
    } cases[] = {
        {"a zero byte in a name",
         {{"f1", "good.txt", "new"}, {"f2", std::string("a\0b.txt", 7), "x"}},
         WHOLE,
         400},
        {"a line break in a name", {{"f1", "good.txt", "new"}, {"f2", "a\r\nb.txt", "x"}}, WHOLE, 400},
        {"a quote in a name", {{"f1", "good.txt", "new"}, {"f2", "a\"b.txt", "x"}}, WHOLE, 400},
        {"the last part cut short", two, CUT, 400},
        {"the closing delimiter before the announced end, then the stream's end", two, SHORT_THEN_END, 400},
        {"the closing delimiter before the announced end, then silence", two, SHORT_THEN_SILENCE, 0},
    };
    for (auto& c : cases) {
        std::string body = multipart(c.parts);
        size_t announced =
            body.size() + (c.how == SHORT_THEN_END || c.how == SHORT_THEN_SILENCE ? 1 << 20 : 0);
        std::string raw = "POST / HTTP/1.0\r\nHost: " + host() +
                          "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                          "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
        std::string a;
        if (c.how == WHOLE) {
            a = ask(raw + body);
        } else {
            int s = connect_to(port);
            ASSERT_GE(s, 0);
            send_all(s, raw + (c.how == CUT ? body.substr(0, body.size() - 2000) : body));
            if (c.how == SHORT_THEN_SILENCE) {
                // The server drops it once nothing came for its stall time.
                EXPECT_TRUE(closed_within(s, stall_ms + 60000, &a)) << c.what;
            } else {
                shutdown(s, SHUT_WR);
                a = recv_all(s);
            }
            close(s);
        }
        if (c.status) {
            EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
                << c.what << ": " << a.substr(0, 60);
        } else {
            EXPECT_EQ(a, "") << c.what;
        }
        EXPECT_EQ(read_file(root + "/good.txt"), "old") << c.what;
        for (const char* name : {"two.txt", "a"}) EXPECT_FALSE(fs::exists(root + "/" + name)) << c.what;
        EXPECT_EQ(dot_entries(root), std::vector<std::string>{}) << c.what;
    }
    // An epilogue after the closing delimiter, up to the announced end, is
    // part of a whole body.
    std::string body = multipart(two) + std::string(100000, 'e');
    std::string a = ask("POST / HTTP/1.0\r\nHost: " + host() +
                        "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << a.substr(0, 60);
    EXPECT_EQ(read_file(root + "/two.txt"), std::string(5000, 't'));
    // Empty inputs beside good files are no failure.
    a = post("/", multipart({{"f1", "good.txt", "new"}, {"f2", "", ""}, {"f3", "two.txt", "2"}}));
    EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << a.substr(0, 60);
    EXPECT_EQ(read_file(root + "/good.txt"), "new");
    EXPECT_EQ(read_file(root + "/two.txt"), "2");
}

// Temporary files carry the engine's mark: they are never shown, served or
// named, and those of a process that is gone are removed when the server
// starts. A user's files with names like them are files like any other.
TEST_F(WebServerTest, OnlyTheEnginesLeftoverTemporaryFilesAreRemoved) {
    ASSERT_EQ(webserver_stop(), 0);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    std::string mark = ".kestrel-tmp-", dead = mark + std::to_string(gone) + "-";
    std::string live = mark + std::to_string(getpid()) + "-00000000000000a1";
    const std::string leftovers[] = {dead + "0123456789abcdef", "sub/deeper/" + dead + "7"};
    const std::string users[] = {
        ".tmp-999999-1", ".tmp-1-1",   "sub/.tmp-999997-12",      ".tmp-" + std::to_string(gone) + "-7",
        mark + "notes",  dead + "xyz", dead + "0123456789abcdef0"};
    for (auto& name : leftovers) write_file(root + "/" + name, "partial upload");
    for (auto& name : users) write_file(root + "/" + name, "the user's " + name);
    write_file(root + "/" + live, "a save of this process in progress");
    start();
    for (auto& name : leftovers) EXPECT_FALSE(fs::exists(root + "/" + name)) << name;
    EXPECT_TRUE(fs::exists(root + "/" + live)) << "a live process's file is left alone";
    std::string page = get("/") + get("/sub/");
    for (auto& name : users) {
        EXPECT_EQ(read_file(root + "/" + name), "the user's " + name);
        EXPECT_NE(page.find(">" + name.substr(name.rfind('/') + 1) + "<"), std::string::npos) << name;
        EXPECT_EQ(body_of(get("/" + name)), "the user's " + name);
    }
    EXPECT_EQ(page.find(live), std::string::npos) << "never listed";
    EXPECT_EQ(get("/" + live).rfind("HTTP/1.0 404 ", 0), 0u) << "never downloadable";
    EXPECT_EQ(get("/sub/../" + live).find("in progress"), std::string::npos);
    EXPECT_TRUE(
        names_refused(act("/?R" + live), "Not removed:", live, "the name is kept for files being saved"));
    EXPECT_TRUE(fs::exists(root + "/" + live));
}

// Changes answer with a redirect to the folder, so that a reload of the
// page the browser shows repeats nothing.
TEST_F(WebServerTest, ChangesRedirectSoAReloadRepeatsNothing) {
    std::string removed = act("/sub/?Rinner.bin");
    EXPECT_EQ(removed.rfind("HTTP/1.0 303 See Other\r\n", 0), 0u) << removed;
    EXPECT_EQ(header_of(removed, "Location"), "/sub/");
    EXPECT_FALSE(fs::exists(root + "/sub/inner.bin"));
    write_file(root + "/sub/inner.bin", "again");
    std::string reload = get(header_of(removed, "Location"));
    EXPECT_EQ(reload.rfind("HTTP/1.0 200 OK", 0), 0u);
    EXPECT_NE(reload.find(">inner.bin<"), std::string::npos);
    EXPECT_EQ(read_file(root + "/sub/inner.bin"), "again") << "the reload removed nothing";

    std::string uploaded = post("/sub/", multipart({{"f1", "up.txt", "up"}}));
    EXPECT_EQ(uploaded.rfind("HTTP/1.0 303 See Other\r\n", 0), 0u) << uploaded.substr(0, 80);
    EXPECT_EQ(header_of(uploaded, "Location"), "/sub/");
    std::string made = act("/sub/", "d=made");
    EXPECT_EQ(made.rfind("HTTP/1.0 303 See Other\r\n", 0), 0u) << made.substr(0, 80);
    EXPECT_EQ(header_of(made, "Location"), "/sub/");
    std::string page = get("/sub/");
    EXPECT_NE(page.find(">up.txt<"), std::string::npos);
    EXPECT_NE(page.find("<b>made/</b>"), std::string::npos);
}

TEST(WebServerAddresses, ListsAddressesWithoutLoopback) {
    char* main_address = nullptr;
    char* all = nullptr;
    ASSERT_EQ(net_get_addresses(nullptr, &main_address, &all), 0);
    ASSERT_NE(all, nullptr);
    std::string list = all;
    EXPECT_EQ(list.find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(list.empty() || (list.back() != ' ' && list.front() != ' '));
    if (main_address) {
        EXPECT_NE(list.find(main_address), std::string::npos);
    }
    smem_free(main_address);
    smem_free(all);
    EXPECT_EQ(net_get_addresses(nullptr, nullptr, nullptr), 0);
}

// Chunked bodies are refused as such, never answered as stored; so is a
// multipart body without a length.
TEST_F(WebServerTest, UploadWithoutALengthIsRefused) {
    std::string body = multipart({{"f1", "chunked.txt", "data"}});
    char size[16];
    snprintf(size, sizeof(size), "%zx", body.size());
    std::string chunked = std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    std::string head = "POST / HTTP/1.0\r\nHost: " + host() +
                       "\r\nContent-Type: multipart/form-data; boundary=" + k_boundary + "\r\n";
    std::string a = ask(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked);
    EXPECT_EQ(a.rfind("HTTP/1.0 411 Length Required\r\n", 0), 0u) << a.substr(0, 80);
    EXPECT_NE(a.find("Content-Length"), std::string::npos) << "the page says what is missing";
    a = ask(head + "\r\n" + body);
    EXPECT_EQ(a.rfind("HTTP/1.0 411 ", 0), 0u) << a.substr(0, 80);
    EXPECT_FALSE(fs::exists(root + "/chunked.txt"));
    EXPECT_EQ(body_of(get("/hello.txt")), "hello world");
}

// An upload over the process's file-size limit fails like a full disk: the
// old file stays, the temporary file goes, the server answers on. The
// server runs in a child process that has the limit.
TEST_F(WebServerTest, FileSizeLimitFailsTheUploadNotTheProcess) {
    ASSERT_EQ(webserver_stop(), 0);
    write_file(root + "/keep.txt", "old");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        rlimit lim = {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &lim);
        webserver_set_test_binding(0, 1);
        uint16_t p = 0;
        if (webserver_start(root.c_str()) == 0)
            for (int i = 0; i < 6000 && !(p = webserver_state.bound_port.load()); i++) usleep(10000);
        if (write(fds[1], &p, sizeof(p)) != sizeof(p)) _exit(1);
        for (int i = 0; i < 6000; i++) usleep(100000);  // ended by the parent
        _exit(0);
    }
    close(fds[1]);
    uint16_t child_port = 0;
    ASSERT_EQ(read(fds[0], &child_port, sizeof(child_port)), (ssize_t)sizeof(child_port));
    close(fds[0]);
    ASSERT_NE(child_port, 0);
    std::swap(port, child_port);
    std::string a = post("/", multipart({{"f1", "keep.txt", std::string(3 << 20, 'n')}}));
    std::string next = get("/hello.txt");
    std::swap(port, child_port);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the server's process lives on";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    EXPECT_TRUE(a.rfind("HTTP/1.0 507 ", 0) == 0 || a.rfind("HTTP/1.0 500 ", 0) == 0) << a.substr(0, 80);
    EXPECT_EQ(body_of(next), "hello world");
    EXPECT_EQ(read_file(root + "/keep.txt"), "old");
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

// Requests whose text cannot mean one thing are refused; limits of the head
// hold the same for line ends of one or two bytes.
TEST_F(WebServerTest, AmbiguousRequestsAreRefused) {
    auto lines = [](int n) {
        std::string h;
        for (int i = 0; i < n; i++) h += "X-" + std::to_string(i) + ": y\r\n";
        return h;
    };
    // The longest line the server acts on, and one byte more.
    std::string line = "Referer: http://localhost/";
    line += std::string(16384 - line.size(), 'a');
    struct {
        std::string raw;
        int status;
    } cases[] = {
        {"GET /hello.txt%00.png HTTP/1.0\r\nHost: localhost\r\n\r\n", 400},
        {"GET /%zz HTTP/1.0\r\nHost: localhost\r\n\r\n", 400},
        {"GET /hello.txt%2 HTTP/1.0\r\nHost: localhost\r\n\r\n", 400},
        {"GET /?r%0 HTTP/1.0\r\nHost: localhost\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: localhost\r\nOrigin: http://localhost\r\nOrigin: "
         "http://evil.example\r\n\r\n",
         400},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" + lines(98) + "\r\n", 200},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" + lines(99) + "\r\n", 200},  // lines are not counted
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" + line + "\r\n\r\n", 200},
        {"GET / HTTP/1.0\nHost: localhost\n" + line + "\n\n", 200},
        {"GET / HTTP/1.0\r\nHost: localhost\r\n" + line + "a\r\n\r\n", 400},
        {"GET / HTTP/1.0\nHost: localhost\n" + line + "a\n\n", 400},
    };
    for (auto& c : cases) {
        std::string a = ask(c.raw);
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.raw.substr(0, 70) << " -> " << a.substr(0, 60);
    }
}

// A folder made under an upload's name while the upload comes in is never
// moved or hidden: the upload is refused and leaves nothing.
TEST_F(WebServerTest, FolderMadeDuringAnUploadStaysAndTheUploadIsRefused) {
    std::string photo = "\xFF\xD8\xFF photo bytes";
    std::string body = multipart({{"f1", "zz.txt", std::string(3 << 20, 'z')}});
    int s = connect_to(port);
    ASSERT_GE(s, 0);
    send_all(s, "POST / HTTP/1.0\r\nHost: " + host() + "\r\nContent-Type: multipart/form-data; boundary=" +
                    k_boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body.substr(0, body.size() / 2));
    ASSERT_TRUE(wait_until([&] { return !dot_entries(root).empty(); })) << "the upload's file is open";
    EXPECT_EQ(act("/", "d=zz.txt").rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_EQ(post("/zz.txt/", multipart({{"f1", "photo.jpg", photo}})).rfind("HTTP/1.0 303 ", 0), 0u);
    send_all(s, body.substr(body.size() / 2));
    std::string a = recv_all(s);
    close(s);
    EXPECT_EQ(a.rfind("HTTP/1.0 4", 0), 0u) << a.substr(0, 80);
    EXPECT_TRUE(fs::is_directory(root + "/zz.txt"));
    EXPECT_EQ(body_of(get("/zz.txt/photo.jpg")), photo);
    EXPECT_NE(get("/").find("<b>zz.txt/</b>"), std::string::npos);
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{}) << "nothing left aside";
}

// Paths that go through a file are the client's error, never a 5xx: a 4xx
// for the request's path, and names in the folder are refused on its page.
TEST_F(WebServerTest, PathsThroughAFileAreRefusedAsTheClientsError) {
    fs::create_directories(root + "/adir");
    write_file(root + "/adir/inside.txt", "inside");
    struct {
        const char* what;
        std::string answer;
    } cases[] = {
        {"upload into the file", post("/adir/inside.txt/", multipart({{"f1", "x", "x"}}))},
        {"download", get("/adir/inside.txt/x")},
    };
    for (auto& c : cases)
        EXPECT_EQ(c.answer.rfind("HTTP/1.0 4", 0), 0u) << c.what << ": " << c.answer.substr(0, 60);
    const char* no_folder = "there is no folder for it on this path";
    EXPECT_TRUE(names_refused(post("/adir/", multipart({{"f1", "inside.txt/x", "x"}})),
                              "Not stored:", "inside.txt/x", "a file name may not hold \"/\""));
    EXPECT_TRUE(
        names_refused(act("/adir/", "d=inside.txt/x"), "Folder not created:", "inside.txt/x", no_folder));
    EXPECT_TRUE(names_refused(act("/adir/?Rinside.txt/x"), "Not removed:", "inside.txt/x", no_folder));
    EXPECT_EQ(read_file(root + "/adir/inside.txt"), "inside");
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

// Head lines that name a field the server acts on and that a proxy in
// front could read another way are refused, and a version this server does
// not speak is named as such.
TEST_F(WebServerTest, MalformedHeadLinesAreRefused) {
    std::string h = "Host: localhost\r\n";
    struct {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"space before the colon", "GET / HTTP/1.0\r\nHost : localhost\r\n\r\n", 400},
        {"tab before the colon", "GET / HTTP/1.0\r\n" + h + "Origin\t: http://evil.example\r\n\r\n", 400},
        {"Host : beside Host", "GET / HTTP/1.0\r\n" + h + "Host : evil.example\r\n\r\n", 400},
        {"folded Host", "GET / HTTP/1.0\r\nHost: localhost\r\n evil.example\r\n\r\n", 400},
        {"folded Host after the request line", "GET / HTTP/1.0\r\n\tHost: evil.example\r\n" + h + "\r\n",
         400},
        {"Host without a colon", "GET / HTTP/1.0\r\nHost localhost\r\n\r\n", 400},
        {"Host after a CR alone", "GET / HTTP/1.0\r\n" + h + "X-A: a\rHost: evil.example\r\n\r\n", 400},
        {"Host after a zero byte",
         "GET / HTTP/1.0\r\n" + h + "X-A: a" + std::string(1, '\0') + "Host: evil.example\r\n\r\n", 400},
        {"a CR alone at the end of Host", "GET / HTTP/1.0\r\nHost: localhost\r\r\n\r\n", 400},
        {"a control byte in Host", "GET / HTTP/1.0\r\nHost: local\x01host\r\n\r\n", 400},
        {"Host longer than a kept line",
         "GET / HTTP/1.0\r\nHost: localhost" + std::string(20000, 'h') + "\r\n\r\n", 400},
        {"Content-Length without a colon", "GET / HTTP/1.0\r\n" + h + "Content-Length 5\r\n\r\n", 400},
        {"Content-Length with a space before the colon",
         "GET / HTTP/1.0\r\n" + h + "Content-Length : 0\r\n\r\n", 400},
        {"Content-Length folded", "GET / HTTP/1.0\r\n" + h + "Content-Length: 0\r\n 5\r\n\r\n", 400},
        {"Transfer-Encoding with a tab before the colon",
         "GET / HTTP/1.0\r\n" + h + "Transfer-Encoding\t: chunked\r\n\r\n", 400},
        {"Origin without a colon", "GET / HTTP/1.0\r\n" + h + "Origin http://evil.example\r\n\r\n", 400},
        {"Origin after a CR alone", "GET / HTTP/1.0\r\n" + h + "X-A: a\rOrigin: http://evil.example\r\n\r\n",
         400},
        {"Referer in lower case, space before the colon",
         "GET / HTTP/1.0\r\n" + h + "referer : http://evil.example/\r\n\r\n", 400},
        {"Sec-Fetch-Site folded", "GET / HTTP/1.0\r\n" + h + "Sec-Fetch-Site: same-origin\r\n\tx\r\n\r\n",
         400},
        {"Content-Type with a space before the colon",
         "GET / HTTP/1.0\r\n" + h + "Content-Type : text/plain\r\n\r\n", 400},
        {"a CR alone in the request line", "GET /\r HTTP/1.0\r\n" + h + "\r\n", 400},
        {"a space inside the target", "GET /a b.txt HTTP/1.0\r\n" + h + "\r\n", 400},
        {"another protocol", "GET / FOO/1.0\r\n" + h + "\r\n", 400},
        {"a lower-case protocol", "GET / http/1.0\r\n" + h + "\r\n", 400},
        {"a version of three digits", "GET / HTTP/1.10\r\n" + h + "\r\n", 400},
        {"version 2", "GET / HTTP/2.0\r\n" + h + "\r\n", 505},
        {"version 0.9", "GET / HTTP/0.9\r\n" + h + "\r\n", 505},
        {"a method that is no token", "G(T / HTTP/1.0\r\n" + h + "\r\n", 400},
        {"HTTP/1.1", "GET /hello.txt HTTP/1.1\r\n" + h + "\r\n", 200},
        {"a later 1.x", "GET /hello.txt HTTP/1.9\r\n" + h + "\r\n", 200},
        {"white space around a value", "GET /hello.txt HTTP/1.0\r\nHost: \t localhost \t\r\n\r\n", 200},
        {"an empty line before the request", "\r\nGET /hello.txt HTTP/1.0\r\n" + h + "\r\n", 200},
        {"an empty value", "GET /hello.txt HTTP/1.0\r\n" + h + "X-Empty:\r\n\r\n", 200},
    };
    for (auto& c : cases) {
        std::string a = ask(c.raw);
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.what << ": " << a.substr(0, 60);
    }
    // The cross-site check is never passed by an Origin the server skipped.
    for (std::string origin : {std::string("Origin : http://evil.example\r\n"),
                               std::string("Origin: http://localhost\r\n http://evil.example\r\n"),
                               "Origin: http://" + host() + "\r\n\thttp://evil.example\r\n"}) {
        EXPECT_EQ(act("/", "d=made", origin).rfind("HTTP/1.0 400 ", 0), 0u) << origin;
        EXPECT_EQ(act("/?Rhello.txt", "", origin).rfind("HTTP/1.0 400 ", 0), 0u) << origin;
        EXPECT_EQ(post("/", multipart({{"f1", "x.txt", "x"}}), origin).rfind("HTTP/1.0 400 ", 0), 0u)
            << origin;
    }
    EXPECT_FALSE(fs::exists(root + "/made"));
    EXPECT_FALSE(fs::exists(root + "/x.txt"));
    EXPECT_TRUE(fs::exists(root + "/hello.txt"));
}

// HEAD gets the head GET would get and no body.
TEST_F(WebServerTest, HeadIsAnsweredWithoutABody) {
    fs::resize_file((write_file(root + "/big.bin", ""), root + "/big.bin"), 8 << 20);
    for (const char* target : {"/hello.txt", "/big.bin", "/", "/sub", "/nothing.txt", "/?rhello.txt"}) {
        std::string got = get(target), head = get(target, "HEAD");
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << target;
        EXPECT_EQ(head, got.substr(0, end + 4)) << target;
    }
    EXPECT_EQ(header_of(get("/big.bin", "HEAD"), "Content-Length"), std::to_string(8 << 20));
}

// A target in absolute form is served when its authority names this
// server by the same rule as Host.
TEST_F(WebServerTest, AbsoluteFormTargets) {
    std::string self = "http://" + host();
    struct {
        std::string target;
        std::string host;
        int status;
    } cases[] = {
        {self + "/hello.txt", host(), 200},
        {"HTTP://LOCALHOST/hello.txt", "localhost", 200},
        {"http://127.0.0.1/hello.txt", "evil.example", 200},  // the target's authority counts
        {"http://localhost", "localhost", 200},
        {"http://localhost?rhello.txt", "localhost", 200},
        {"http://evil.example/hello.txt", host(), 400},
        {"http://evil.example/hello.txt", "evil.example", 400},
        {"http://user@localhost/hello.txt", "localhost", 400},
        {"https://localhost/hello.txt", "localhost", 400},
        {"ftp://localhost/hello.txt", "localhost", 400},
        {"http:///hello.txt", "localhost", 400},
        {"http://localhost/../outside/secret.txt", "localhost", 403},
        {"hello.txt", "localhost", 400},
        {"*", "localhost", 400},
    };
    for (auto& c : cases) {
        std::string a = ask("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.target << ": " << a.substr(0, 60);
        EXPECT_EQ(a.find("SECRET-OUTSIDE"), std::string::npos);
    }
    EXPECT_EQ(body_of(ask("GET " + self + "/a%20b.txt HTTP/1.1\r\nHost: " + host() + "\r\n\r\n")), "spaced");
    // Changes through it are checked against its own authority.
    std::string own = "Origin: " + self + "\r\n";
    EXPECT_EQ(act(self + "/", "d=made", own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(root + "/made"));
    EXPECT_EQ(act("http://localhost/", "d=made2", own).rfind("HTTP/1.0 403 ", 0), 0u);
    EXPECT_FALSE(fs::exists(root + "/made2"));
}

// A folder page larger than the steps it is written in, read through a small
// receive buffer: every entry once, folders first, each group by name.
TEST_F(WebServerTest, LargeFolderPageIsWholeAndInOrder) {
    fs::create_directories(root + "/many");
    std::vector<std::string> expect;
    char name[32];
    for (int i = 0; i < 40; i++) {
        snprintf(name, sizeof(name), "d%03d", i);
        fs::create_directories(root + "/many/" + name);
        expect.push_back(std::string(name) + "/");
    }
    for (int i = 0; i < 8000; i++) {
        snprintf(name, sizeof(name), "f%05d.txt", i);
        write_file(root + "/many/" + name, "x");
        expect.push_back(name);
    }
    int s = connect_to(port, 60000, 4096);
    ASSERT_GE(s, 0);
    send_all(s, "GET /many/ HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::string page = recv_all(s);
    close(s);
    ASSERT_GT(page.size(), (size_t)(1 << 20)) << "more than the server lets wait unsent while it writes";
    std::vector<std::string> rows;
    for (size_t p = page.find("<tr><td><a href=\""); p != std::string::npos;
         p = page.find("<tr><td><a href=\"", p + 1)) {
        size_t start = p + 17;
        std::string target = page.substr(start, page.find('"', start) - start);
        if (target != "/" && target != "../") rows.push_back(target);
    }
    EXPECT_EQ(rows, expect);
    EXPECT_TRUE(page.size() > 20 &&
                page.compare(page.size() - 26, 26, "</table>\r\n</body></html>\r\n") == 0);
}

// Head lines the server does not act on are ignored whatever they hold and
// however long, as other servers ignore them (those it acts on must be well
// formed: MalformedHeadLinesAreRefused); a request line without a version is
// a request.
TEST_F(WebServerTest, HeadsAreReadAsClientsWriteThem) {
    std::string h = "Host: localhost\r\n";
    std::string cookie = "Cookie: " + std::string(6000, 'c') + "\r\n";
    struct {
        const char* what;
        std::string raw;
        int status;
    } cases[] = {
        {"a 6 KB Cookie", "GET /hello.txt HTTP/1.1\r\n" + h + cookie + "\r\n", 200},
        {"a 200 KB Cookie",
         "GET /hello.txt HTTP/1.1\r\n" + h + "Cookie: " + std::string(200000, 'k') + "\r\n\r\n", 200},
        {"a line without a colon", "GET /hello.txt HTTP/1.0\r\n" + h + "NoColonHere\r\n\r\n", 200},
        {"no version", "GET /hello.txt\r\n" + h + "\r\n", 200},
        {"no version, a space after the target", "GET /hello.txt \r\n" + h + "\r\n", 200},
        {"no version, line feeds alone", "GET /hello.txt\n" + std::string("Host: localhost\n\n"), 200},
        {"300 ignored lines",
         "GET /hello.txt HTTP/1.0\r\n" + h +
             [] {
                 std::string l;
                 for (int i = 0; i < 300; i++) l += "X-" + std::to_string(i) + ": y\r\n";
                 return l;
             }() +
             "\r\n",
         200},
        {"an empty name", "GET /hello.txt HTTP/1.0\r\n" + h + ": value\r\n\r\n", 200},
        {"a name that is no token", "GET /hello.txt HTTP/1.0\r\n" + h + "X(y): z\r\n\r\n", 200},
        {"a control byte in an ignored value", "GET /hello.txt HTTP/1.0\r\n" + h + "X-A: a\x01z\r\n\r\n",
         200},
        {"a CR alone in an ignored value", "GET /hello.txt HTTP/1.0\r\n" + h + "X-A: a\rb\r\n\r\n", 200},
        {"an ignored line folded", "GET /hello.txt HTTP/1.0\r\n" + h + "X-A: a\r\n b\r\n\r\n", 200},
        {"a name like one the server reads", "GET /hello.txt HTTP/1.0\r\n" + h + "Hostile : x\r\n\r\n", 200},
        {"a CR alone at an ignored line's end", "GET /hello.txt HTTP/1.0\r\n" + h + "X-A: ab\r\r\n\r\n", 200},
        {"a zero byte in an ignored line",
         "GET /hello.txt HTTP/1.0\r\n" + h + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", 200},
        {"a line folded after the request line", "GET /hello.txt HTTP/1.0\r\n\tx\r\n" + h + "\r\n", 200},
    };
    for (auto& c : cases) {
        std::string a = ask(c.raw);
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.what << ": " << a.substr(0, 60);
        if (c.status == 200) {
            EXPECT_EQ(body_of(a), "hello world") << c.what;
        }
    }
    // What a browser sends beside another application's cookies still acts.
    std::string own = "Origin: http://" + host() + "\r\n" + cookie;
    EXPECT_EQ(act("/", "d=made", own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_TRUE(fs::is_directory(root + "/made"));
    EXPECT_EQ(post("/", multipart({{"f1", "x.txt", "x"}}), own).rfind("HTTP/1.0 303 ", 0), 0u);
    EXPECT_EQ(read_file(root + "/x.txt"), "x");
}

// The URL path of a page's link, resolved as a browser resolves it against
// the page's own path.
std::string resolve(const std::string& page, const std::string& href) {
    if (href[0] == '/') return href;
    std::string dir = page.substr(0, page.find('?'));
    if (href[0] == '?') return dir + href;
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (href == "../") return dir.size() > 1 ? dir.substr(0, dir.rfind('/', dir.size() - 2) + 1) : dir;
    return dir + href;
}

// Every link of a folder page, whatever its depth, leads somewhere the
// server answers: long Cyrillic names six deep reached from the top
// through the pages' own links, then folders as deep as the file system's
// path limit allows; an entry whose path is longer than that is shown
// without links.
TEST_F(WebServerTest, DeepFoldersAreReachedThroughThePagesOwnLinks) {
    const std::string letters[] = {"Ж", "Щ", "Ю", "Я", "Ф", "Ы", "Э", "Ц", "Ш", "Д"};
    auto folder_name = [&](int depth) {
        std::string n;
        for (int i = 0; i < 120; i++) n += letters[(depth + i) % 10];
        return n;  // 240 bytes, 720 characters in a link
    };
    // Made through descriptors: beyond the path limit no whole path works.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t local = root.size();
    int depth = 0;
    for (; local + 1 + 240 + 1 < PATH_MAX; depth++) {
        std::string n = folder_name(depth);
        ASSERT_EQ(mkdirat(fd, n.c_str(), 0755), 0);
        int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(fd = next, 0);
        local += 1 + n.size();
    }
    ASSERT_GE(depth, 6);
    // In the deepest folder: a file that fits and entries that do not.
    std::string fits(std::min<size_t>(PATH_MAX - 2 - local, 255), 'f');
    int f = openat(fd, fits.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "deep", 4), 4);
    close(f);
    std::string too_long = "too long " + std::string(255 - 9, 'x');
    if (local + 1 + too_long.size() >= PATH_MAX) {
        ASSERT_EQ(mkdirat(fd, too_long.c_str(), 0755), 0);
    } else {
        too_long.clear();
    }
    close(fd);

    std::string url = "/";
    for (int d = 0; d < depth; d++) {
        std::string page = get(url);
        ASSERT_EQ(page.rfind("HTTP/1.0 200 ", 0), 0u)
            << "depth " << d << ", " << url.size() << " characters: " << page.substr(0, 60);
        // Every link the page shows is answered.
        for (auto& href : targets_of(page)) {
            if (href.rfind("/", 0) == 0 || href == "../" || href[0] == '?') {
                std::string a = get(resolve(url, href));
                EXPECT_EQ(a.rfind("HTTP/1.0 200 ", 0), 0u)
                    << "depth " << d << ": " << href.substr(0, 40) << " -> " << a.substr(0, 40);
            }
        }
        // The link to the next folder down, as the page encodes its name.
        std::string next;
        for (unsigned char ch : folder_name(d)) {
            char e[4];
            snprintf(e, sizeof(e), "%%%02X", ch);
            next += e;
        }
        next += "/";
        auto links = targets_of(page);
        if (std::find(links.begin(), links.end(), next) == links.end()) next.clear();
        ASSERT_FALSE(next.empty()) << "depth " << d << ": "
                                   << page.substr(page.size() > 600 ? page.size() - 600 : 0);
        url = resolve(url, next);
        if (d == 5) {
            EXPECT_GT(url.size(), (size_t)4000) << "six deep";
        }
    }
    std::string page = get(url);
    ASSERT_EQ(page.rfind("HTTP/1.0 200 ", 0), 0u) << url.size() << " characters";
    std::vector<std::string> links;
    for (auto& href : targets_of(page))
        if (href[0] != '/' && href != "../") links.push_back(href);
    ASSERT_FALSE(links.empty());
    for (auto& href : links) {
        std::string a = get(resolve(url, href));
        EXPECT_EQ(a.rfind("HTTP/1.0 200 ", 0), 0u) << href.substr(0, 40) << " -> " << a.substr(0, 40);
        if (href == fits) {
            EXPECT_EQ(body_of(a), "deep");
        }
    }
    EXPECT_NE(std::find(links.begin(), links.end(), fits), links.end()) << "the file that fits is linked";
    if (!too_long.empty()) {
        EXPECT_NE(page.find(too_long), std::string::npos) << "shown";
        for (auto& href : links) EXPECT_EQ(href.find("too%20long"), std::string::npos) << "but not linked";
    }
}

// Clients write a quote in a file name as %22 and line breaks as %0D and
// %0A, as the HTML form encoding does; the name is stored as it was (one
// with a line break is refused, below).
TEST_F(WebServerTest, FileNamesAreDecodedAsFormsEncodeThem) {
    struct {
        const char* sent;
        std::string stored;
        int status;
    } cases[] = {
        {"quote%22.txt", "quote\".txt", 303},
        {"%22quoted%22 name.txt", "\"quoted\" name.txt", 303},
        {"100%25.txt", "100%25.txt", 303},  // other escapes are the name's own text
        {"C:\\docs\\say %22hi%22.txt", "say \"hi\".txt", 303},
        {"a/b.txt", "", 200},
        {"..", "", 200},
        {"sub/../../escaped.txt", "", 200},
    };
    for (auto& c : cases) {
        std::string a = post("/", multipart({{"f1", c.sent, c.sent}}));
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(c.status) + " ", 0), 0u)
            << c.sent << ": " << a.substr(0, 60);
        if (!c.stored.empty()) {
            EXPECT_EQ(read_file(root + "/" + c.stored), c.sent) << c.sent;
        }
    }
    EXPECT_FALSE(fs::exists(root + "/a"));
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("escaped.txt")));
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
    // The page links the file under its name.
    EXPECT_EQ(body_of(get("/quote%22.txt")), "quote%22.txt");
    EXPECT_NE(get("/").find("href=\"quote%22.txt\""), std::string::npos);
    if (system("command -v curl >/dev/null 2>&1") == 0) {
        std::string src = ktest::sandbox_path("src.txt");
        write_file(src, "from curl");
        std::string cmd = "curl -s --max-time 30 -o /dev/null -F 'f1=@" + src +
                          ";filename=\"curl \\\"quoted\\\".txt\"' http://" + host() + "/sub/";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(read_file(root + "/sub/curl \"quoted\".txt"), "from curl");
    }
}

// A file name may come encoded (filename*=charset'language'bytes), as some
// HTTP libraries send it, alone or beside a plain one, which then stands in
// only for an encoding that cannot be read. The decoded name is checked as
// any other; a part whose name cannot be read or is refused is named on the
// page, and the form's other files are stored.
TEST_F(WebServerTest, EncodedFileNamesAreDecodedAndChecked) {
    const struct {
        const char* what;
        std::string params, stored;
    } stored[] = {
        {"UTF-8 alone", "name=\"f\"; filename*=UTF-8''%D0%BF%D1%80%D0%B8%D0%B2%D0%B5%D1%82.txt",
         "привет.txt"},
        {"beside a plain name", "name=\"f\"; filename=\"plain.txt\"; filename*=utf-8''meant.txt",
         "meant.txt"},
        {"before a plain name", "name=\"f\"; filename*=UTF-8''first.txt; filename=\"plain.txt\"",
         "first.txt"},
        {"ISO-8859-1, stored as UTF-8", "name=\"f\"; filename*=iso-8859-1'fr'caf%E9.txt", "café.txt"},
        {"a '%' of the name's own", "name=\"f\"; filename*=UTF-8''100%2522.txt", "100%22.txt"},
        {"quoted", "name=\"f\"; filename*=\"UTF-8''quoted.txt\"", "quoted.txt"},
        {"a Windows path", "name=\"f\"; filename*=UTF-8''C%3A%5Cdocs%5Cwin.txt", "win.txt"},
        {"another charset beside a plain name",
         "name=\"f\"; filename=\"plain.txt\"; filename*=KOI8-R''%F0.txt", "plain.txt"},
    };
    for (auto& c : stored) {
        fs::remove(root + "/plain.txt");
        std::string a = post("/", multipart({{"", "", c.what, c.params}}));
        EXPECT_EQ(a.rfind("HTTP/1.0 303 ", 0), 0u) << c.what << ": " << a.substr(0, 60);
        EXPECT_EQ(read_file(root + "/" + c.stored), c.what);
        EXPECT_EQ(fs::exists(root + "/plain.txt"), c.stored == "plain.txt") << c.what;
    }
    const std::string slash = "a file name may not hold \"/\"",
                      encoding = "the encoded name (filename*) cannot be read as UTF-8 or ISO-8859-1";
    const struct {
        const char* what;
        std::string params, shown, why;
    } refused[] = {
        {"a '/' once decoded", "filename*=UTF-8''..%2Fout.txt", "../out.txt", slash},
        {"a line break once decoded", "filename*=UTF-8''a%0Ab.txt", "a<code>\\n</code>b.txt",
         "the name holds a control character (a tab or a line break)"},
        {"the parent folder", "filename*=UTF-8''%2E%2E", "..",
         "\".\", \"..\" and empty names are not allowed"},
        {"a folder's name", "filename*=UTF-8''sub", "sub", "a folder or another non-file has this name"},
        {"another charset", "filename*=KOI8-R''%F0.txt", "KOI8-R&#39;&#39;%F0.txt", encoding},
        {"a bad escape", "filename*=UTF-8''bad%ZZ.txt", "UTF-8&#39;&#39;bad%ZZ.txt", encoding},
        {"an encoded zero byte", "filename*=UTF-8''a%00b.txt", "UTF-8&#39;&#39;a%00b.txt", encoding},
        {"no charset", "filename*=bare.txt", "bare.txt", encoding},
    };
    for (auto& c : refused) {
        write_file(root + "/good.txt", "old");
        fs::remove(root + "/three.txt");
        std::string a = post("/", multipart({{"f1", "good.txt", "new"},
                                             {"", "", "bad", "name=\"f2\"; " + c.params},
                                             {"f3", "three.txt", "3"}}));
        EXPECT_TRUE(names_refused(a, "Not stored:", c.shown, c.why)) << c.what;
        EXPECT_EQ(read_file(root + "/good.txt"), "new") << c.what;
        EXPECT_EQ(read_file(root + "/three.txt"), "3") << c.what;
    }
    EXPECT_FALSE(fs::exists(ktest::sandbox_path("out.txt")));
    EXPECT_FALSE(fs::exists(root + "/bare.txt"));
    EXPECT_TRUE(fs::is_directory(root + "/sub"));
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
}

// A client that asks leave before sending its body (Expect: 100-continue,
// as curl does for bodies over 1 MB) is told to go on before it sends a
// byte of it when the body will be read, and gets the final answer alone
// when it will not. HTTP/1.0 has no interim answers: its clients never get
// one.
TEST_F(WebServerTest, ExpectContinueComesAtOnceOrTheRefusalDoes) {
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string multi = std::string("multipart/form-data; boundary=") + k_boundary,
                      form = "application/x-www-form-urlencoded", expect = "Expect: 100-continue\r\n";
    auto head = [&](const std::string& target, const std::string& type, size_t length,
                    const std::string& extra, const std::string& version = "HTTP/1.1") {
        return "POST " + target + " " + version + "\r\nHost: " + host() + "\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
    };
    // The head alone; the body only once the interim answer came whole (a
    // server that never sends it drops the silent client after its stall
    // time). The whole answer, the interim one included.
    auto ask_leave = [&](const std::string& raw_head, const std::string& body) {
        int s = connect_to(port);
        if (s < 0) return std::string();
        send_all(s, raw_head);
        std::string got;
        char ch;
        while (got.size() < go_on.size() && got == go_on.substr(0, got.size()) && recv(s, &ch, 1, 0) == 1)
            got += ch;
        if (got == go_on) send_all(s, body);
        got += recv_all(s);
        close(s);
        return got;
    };
    std::string data(3 << 20, 'c'), body = multipart({{"f1", "leave.bin", data}});
    std::string a = ask_leave(head("/sub/", multi, body.size(), expect), body);
    EXPECT_EQ(a.rfind(go_on + "HTTP/1.0 303 See Other\r\n", 0), 0u) << a.substr(0, 80);
    EXPECT_TRUE(read_file(root + "/sub/leave.bin") == data);
    a = ask_leave(head("/sub/", form, 6, expect), "d=made");
    EXPECT_EQ(a.rfind(go_on + "HTTP/1.0 303 See Other\r\n", 0), 0u) << a.substr(0, 80);
    EXPECT_TRUE(fs::is_directory(root + "/sub/made"));

    const struct {
        const char* what;
        std::string head;
        int status;
    } refusals[] = {
        {"an upload into a folder that is not there", head("/nowhere/", multi, body.size(), expect), 404},
        {"an upload from another site",
         head("/", multi, body.size(), expect + "Origin: http://evil.example\r\n"), 403},
        {"a chunked body",
         "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Type: " + multi +
             "\r\nTransfer-Encoding: chunked\r\n" + expect + "\r\n",
         411},
        {"a form too large", head("/", form, 100000, expect), 413},
        {"another expectation beside it", head("/", multi, body.size(), "Expect: 100-continue, x-more\r\n"),
         417},
        {"another expectation alone", head("/", multi, body.size(), "Expect: x-more\r\n"), 417},
    };
    for (auto& r : refusals) {
        a = ask_leave(r.head, body);
        EXPECT_EQ(a.rfind("HTTP/1.0 " + std::to_string(r.status) + " ", 0), 0u)
            << r.what << ": " << a.substr(0, 60);
    }
    EXPECT_FALSE(fs::exists(root + "/nowhere"));
    EXPECT_EQ(dot_entries(root), std::vector<std::string>{});
    // An HTTP/1.0 client sends its body without waiting; no interim answer
    // comes before the final one.
    a = ask(head("/sub/", multi, body.size(), expect, "HTTP/1.0") + body);
    EXPECT_EQ(a.rfind("HTTP/1.0 303 See Other\r\n", 0), 0u) << a.substr(0, 80);

    // curl waits for the interim answer and goes on with it.
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    std::string src = ktest::sandbox_path("leave.bin"), trace = ktest::sandbox_path("curl-trace.txt");
    write_file(src, data);
    std::string cmd =
        "curl -sv --max-time 120 --expect100-timeout 100 -H 'Expect: 100-continue' -o /dev/null -F 'f1=@" +
        src + ";filename=curl.bin' http://" + host() + "/sub/ 2> '" + trace + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string t = read_file(trace);
    EXPECT_NE(t.find("< HTTP/1.1 100 Continue"), std::string::npos) << t;
    EXPECT_NE(t.find("< HTTP/1.0 303 See Other"), std::string::npos) << t;
    EXPECT_TRUE(read_file(root + "/sub/curl.bin") == data);
}

// However many names a form's parts refuse, the log gets one line for the
// request, counting them and naming the first few.
TEST_F(WebServerTest, RefusedNamesCostOneLogLine) {
    std::string log_path = ktest::sandbox_path("refused_log.txt");
    ASSERT_EQ(slog_global_init(log_path.c_str()), 0);
    std::vector<part> many = {{"f0", "kept.txt", "kept"}};
    for (int i = 0; i < 5000; i++) many.push_back({"f", (i % 2 ? "../" : "cr%0D") + std::to_string(i), "x"});
    std::string a = post("/", multipart(many));
    std::string made = act("/", "d=new%0Adir");
    slog_global_deinit();
    EXPECT_TRUE(names_refused(a, "Not stored:", "../1", "a file name may not hold \"/\"")) << a.substr(0, 60);
    EXPECT_TRUE(names_refused(made, "Folder not created:", "new<code>\\n</code>dir",
                              "the name holds a control character (a tab or a line break)"));
    EXPECT_EQ(read_file(root + "/kept.txt"), "kept");
    std::string log = read_file(log_path);
    std::vector<std::string> lines;
    for (size_t p = 0, e; (e = log.find('\n', p)) != std::string::npos; p = e + 1)
        if (log.compare(p, 13, "Names refused") == 0) lines.push_back(log.substr(p, e - p));
    ASSERT_EQ(lines.size(), 2u) << log.size() << " bytes of log: " << log.substr(0, 300);
    EXPECT_EQ(lines[0].rfind("Names refused and left alone: 5000, the first: upload \"cr?0\" (", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("; upload \"../1\" (a file name may not hold \"/\")"), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("../3\""), std::string::npos) << "only the first few";
    EXPECT_EQ(lines[1].rfind("Names refused and left alone: 1, the first: folder \"new?dir\" (", 0), 0u)
        << lines[1];
    EXPECT_LT(log.size(), 2000u);
}

}  // namespace
