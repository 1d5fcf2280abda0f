// System services: links reach a fake xdg-open (early in PATH) as one
// argument each, only for http, https and mailto; a mail link fits into
// one argument; clipboard round trips; gallery and export copies under new
// names that never replace a file.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/formats/detect.h"
#include "base/sservices.h"
#include "platform/services.h"
#include "tests/common/test_util.h"
#include "tests/shell/shell_fakes.h"

namespace {

namespace fs = std::filesystem;

const char* const k_profiles[] = {""};
// It has static storage because on_engine() passes its address to app_start() and the application
// keeps running after that call returns.
const kestrel_app_info k_info = {"Services test",
                                 "Services Test",
                                 k_profiles,
                                 "3:/log.txt",
                                 320,
                                 240,
                                 0x4001,
                                 "",
                                 kestrel_main,
                                 kestrel_set_paused,
                                 kestrel_set_sound_suspended};

// A file that does not exist yields an empty string, not an error, so tests can poll for output
// before it is written. Binary mode and the stream copy keep NUL bytes.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The temporary stream closes at the end of the statement, so the data is in the file before the
// caller's next line. An existing file is truncated.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Every run of the fake handler: its argument list.
std::vector<std::vector<std::string>> recorded(const std::string& path) {
    std::string data = read_file(path);
    std::vector<std::vector<std::string>> runs;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); i++) {
        // Fields end at their NUL, so bytes after the last NUL are not yet a field and are left
        // out.
        if (data[i] != 0) continue;
        fields.push_back(data.substr(start, i - start));
        start = i + 1;
    }
    // Each record starts with its argument count. For the fields "1", "u", "2", "a", "b", the
    // first pass takes {u} and moves i to 2, the second takes {a, b} and moves i to 5, which ends
    // the loop.
    for (size_t i = 0; i < fields.size();) {
        int n = atoi(fields[i].c_str());
        // The end is clamped to the fields present, so a record read before all of it was appended
        // gives a shorter list instead of reading past the vector.
        std::vector<std::string> run(fields.begin() + (long)i + 1,
                                     fields.begin() + (long)std::min(fields.size(), i + 1 + n));
        runs.push_back(run);
        i += 1 + (size_t)n;
    }
    return runs;
}

// Fixture that puts a recording xdg-open in front of the real one. A test passes its engine calls
// to on_engine(), waits for the handler's record where it needs one, and calls finish() to shut
// the application down.
struct ServicesTest : ::testing::Test {
    std::string record = ktest::sandbox_path("xdg-open.record");

    void SetUp() override {
        fake::g.reset();
        std::string bin = ktest::sandbox_path("bin");
        fs::create_directories(bin);
        // One record per run, written at once: the argument count and each
        // argument, NUL-terminated.
        write_file(bin + "/xdg-open",
                   "#!/bin/sh\n{ printf '%s\\0' \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } > "
                   "\"$XDGREC.$$\"\n"
                   "cat \"$XDGREC.$$\" >> \"$XDGREC\"; rm -f \"$XDGREC.$$\"\n");
        // A file made through a stream has no execute bit, and the PATH search would pass over it.
        chmod((bin + "/xdg-open").c_str(), 0755);
        const char* path = getenv("PATH");
        // The new folder goes first so that its xdg-open is found before an installed one. The old
        // PATH stays behind it because the script itself needs cat and rm.
        std::string p = bin + ":" + (path ? path : "/usr/bin:/bin");
        setenv("PATH", p.c_str(), 1);
        setenv("XDGREC", record.c_str(), 1);
        // The script appends to the record, so runs left from an earlier test would be counted as
        // this one's.
        fs::remove(record);
    }

    // Runs job on the engine thread while this thread serves the UI.
    void on_engine(std::function<void(kestrel_engine*)> job) {
        // The job is in place before app_start(), since the engine may reach it at once. The wait
        // for job_done below lets tests capture locals by reference and read the results
        // afterwards.
        fake::g.job = std::move(job);
        char name[] = "lumenweave";
        char* argv[] = {name, nullptr};
        ASSERT_EQ(app_start(1, argv, &k_info), 0);
        ASSERT_TRUE(fake::pump_until([] { return fake::g.job_done.load() == 1; }, 20000));
    }

    // The order matters: the close event asks the application to end, app_step() is repeated until
    // it returns 1, and only then is app_finish() called for the exit code.
    void finish() {
        app_push_window_event(APP_WINDOW_CLOSE);
        ASSERT_TRUE(fake::pump_until([] { return app_step(10) == 1; }, 20000));
        EXPECT_EQ(app_finish(), 0);
    }
};

// The refused cases are near misses: a leading dash that a handler could read as an option, a
// leading space, a single slash after the scheme. The scheme is matched without regard to case,
// and null is refused like any other bad link.
TEST(ServicesUrl, OnlyWebAndMailLinks) {
    struct {
        const char* url;
        int ok;
    } cases[] = {
        {"http://example.com", 1},
        {"https://example.com/x?y=1", 1},
        {"HTTPS://EXAMPLE.COM", 1},
        {"mailto:a@b.c", 1},
        {"file:///etc/passwd", 0},
        {"-e http://a", 0},
        {"--help", 0},
        {"javascript:alert(1)", 0},
        {"", 0},
        {nullptr, 0},
        {"http:/x", 0},
        {" https://a", 0},
    };
    for (auto& c : cases) EXPECT_EQ(services_url_allowed(c.url), c.ok) << (c.url ? c.url : "(null)");
}

// Rank decides before order: image/png wins although it is offered last. Only when no preferred
// type is present does the owner's order count, as with image/tiff before image/webp.
TEST(ServicesClipboard, PasteTakesTheBestTypeOfItsKind) {
    struct {
        int kind;
        std::vector<const char*> offered;
        const char* taken;  // null: none
    } cases[] = {
        {1, {"TARGETS", "image/bmp", "image/jpeg", "image/png"}, "image/png"},
        {1, {"TARGETS", "MULTIPLE", "image/bmp", "image/jpeg"}, "image/jpeg"},
        {1, {"TARGETS", "image/tiff", "image/webp"}, "image/tiff"},  // any picture, in the owner's order
        {1, {"TARGETS", "UTF8_STRING", "text/plain"}, nullptr},
        {2, {"audio/ogg", "audio/flac", "audio/x-wav"}, "audio/x-wav"},
        {2, {"audio/mpeg", "AUDIO/AIFF"}, "audio/mpeg"},
        {2, {"image/png", "video/mp4"}, nullptr},
        {3, {"video/webm", "video/mp4"}, "video/mp4"},
        {4, {"audio/ogg"}, nullptr},
        {5, {"TARGETS", "audio/ogg"}, "audio/ogg"},  // audio-visual content takes sound too
        {5, {"audio/ogg", "video/x-msvideo"}, "video/x-msvideo"},
        {0, {"TARGETS", "text/html", "STRING", "text/plain;charset=utf-8", "UTF8_STRING"}, "UTF8_STRING"},
        {0, {"TARGETS", "text/plain"}, "text/plain"},
        {7, {"TEXT/PLAIN;CHARSET=UTF-8"}, "TEXT/PLAIN;CHARSET=UTF-8"},  // any other kind is text
        {0, {"image/png"}, nullptr},
        {0, {}, nullptr},
    };
    for (auto& c : cases) {
        int i = services_clip_pick(c.kind, c.offered.data(), (int)c.offered.size());
        // A negative index means nothing suitable was offered. It is turned into a null pointer
        // because EXPECT_STREQ treats two nulls as equal, so both outcomes share one check.
        EXPECT_STREQ(i < 0 ? nullptr : c.offered[(size_t)i], c.taken) << "kind " << c.kind;
    }
}

TEST_F(ServicesTest, LinksReachTheHandlerAsOneArgumentWithoutAShell) {
    std::string marker = ktest::sandbox_path("pwned");
    std::string tricky = "https://example.com/a b;$(touch " + marker + ")`touch " + marker + "`|&>x";
    const char* refused[] = {"file:///etc/passwd", "-v", "--help https://x", "javascript:x", "ftp://a/b"};
    // Both entry points get the five refused links, so of twelve calls just the last two may reach
    // the handler.
    on_engine([&](kestrel_engine* e) {
        for (const char* u : refused) kestrel_open_url(e, u);
        for (const char* u : refused) ios_open_url(e, u);
        kestrel_open_url(e, tricky.c_str());
        kestrel_open_url(e, "mailto:someone@example.com");
    });
    // The handler is a separate process and can write its record after the engine's job is done,
    // hence the wait on the record itself.
    ASSERT_TRUE(fake::pump_until([&] { return recorded(record).size() >= 2; }, 10000));
    fake::pump_until([] { return false; }, 500);  // anything late would show now
    finish();
    std::vector<std::vector<std::string>> runs = recorded(record);
    ASSERT_EQ(runs.size(), 2u);
    // The two handlers run independently and may finish in either order, so the links are compared
    // as a set.
    std::set<std::string> got;
    for (auto& r : runs) {
        ASSERT_EQ(r.size(), 1u);
        got.insert(r[0]);
    }
    EXPECT_EQ(got, (std::set<std::string>{tricky, "mailto:someone@example.com"}));
    EXPECT_FALSE(fs::exists(marker));
    // The UI side refuses on its own too.
    for (const char* u : refused) EXPECT_EQ(services_open_url_now(u), -1) << u;
}

TEST_F(ServicesTest, MailLinkFitsIntoOneArgument) {
    std::string body;
    // This gives 59,400 two-byte letters and 600 newlines. Escaped, the letters alone take 356,400
    // bytes, far over the 131,072 that Linux allows for one argument with 4 KiB pages, so the body
    // has to be cut.
    for (int i = 0; i < 60000; i++) body += (i % 100 == 99) ? "\n" : "\xd0\xb9";  // Cyrillic, 6 bytes escaped
    body += "END";
    on_engine([&](kestrel_engine* e) {
        kestrel_send_mail(e, "dev@example.com", "Lumen ERROR REPORT", body.c_str());
    });
    ASSERT_TRUE(fake::pump_until([&] { return recorded(record).size() >= 1; }, 10000));
    finish();
    std::vector<std::vector<std::string>> runs = recorded(record);
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].size(), 1u);
    const std::string& url = runs[0][0];
    // rfind() with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(url.rfind("mailto:dev@example.com?subject=Lumen%20ERROR%20REPORT&body=", 0), 0u)
        << url.substr(0, 80);
    EXPECT_LE(url.size(), (size_t)KESTREL_MAILTO_MAX);
    // The link must also fill the space it has. A small gap is allowed because an escaped letter
    // takes 6 bytes and the cut need not land exactly on the limit.
    EXPECT_GT(url.size(), (size_t)KESTREL_MAILTO_MAX - 16);
    // The end of the log is what stays.
    EXPECT_EQ(url.substr(url.size() - 3), "END");
}

// Without X11 the clipboard is the application's own, which says so once;
// a text keeps its NUL bytes.
TEST_F(ServicesTest, ClipboardRoundTrips) {
    // The length is explicit because the text has a NUL after its first 11 bytes, where a plain C
    // string would end: 11 + 1 + 7 + 3 + 5 = 27.
    std::string text("first line\n\0second \xe2\x9c\x93 line", 27);
    // The PNG signature, the length (13) and name of the IHDR chunk, then 64 filler bytes. It is
    // no complete picture; the test only asks that the same bytes come back.
    std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(64, '\x01');
    write_file(ktest::sandbox_path("docs") + "/note.txt", text);
    write_file(ktest::sandbox_path("docs") + "/empty.txt", "");
    write_file(ktest::sandbox_path("docs") + "/pic.png", png);
    std::string pasted_text, pasted_png;
    // The start value -9 is none of the expected results, so a call that never ran cannot pass as
    // a success or a failure.
    int r_text = -9, r_empty = -9, r_png = -9, r_missing = -9;
    int no_audio = -9;
    // Capturing starts before the application does and ends after finish(), so the clipboard
    // notice is caught whenever it is printed.
    testing::internal::CaptureStdout();
    on_engine([&](kestrel_engine* e) {
        r_text = kestrel_clipboard_copy_file(e, "1:/note.txt", 0);
        r_empty = kestrel_clipboard_copy_file(e, "1:/empty.txt", 0);
        r_missing = kestrel_clipboard_copy_file(e, "1:/none.txt", 0);
        // The paste comes after two failed copies on purpose: neither the empty nor the missing
        // file may displace the text copied first. The result is the path of a file holding the
        // data, and the caller frees that string.
        if (char* p = kestrel_clipboard_paste(e, 0)) {
            pasted_text = read_file(p);
            smem_free(p);
        }
        r_png = kestrel_clipboard_copy_file(e, "1:/pic.png", 0);
        if (char* p = kestrel_clipboard_paste(e, KESTREL_CLIP_IMAGE)) {
            pasted_png = read_file(p);
            smem_free(p);
        }
        // The clipboard holds a picture by now, so asking for sound must give null rather than
        // data of another kind.
        char* p = kestrel_clipboard_paste(e, KESTREL_CLIP_AUDIO);
        no_audio = p == nullptr;
        smem_free(p);
    });
    finish();
    std::string log = testing::internal::GetCapturedStdout();
    const std::string said = "Clipboard: no X11 display";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    // First and last position agree only if the notice occurs once, although the job makes seven
    // clipboard calls.
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(r_text, 0);
    EXPECT_EQ(r_empty, -1);
    EXPECT_EQ(r_missing, -1);
    EXPECT_EQ(pasted_text, text);
    EXPECT_EQ(r_png, 0);
    EXPECT_EQ(pasted_png, png);
    EXPECT_EQ(no_audio, 1);
}

TEST_F(ServicesTest, GalleryAndExportMakeNewFiles) {
    std::string home = getenv("HOME");
    fs::create_directories(std::string(getenv("XDG_CONFIG_HOME")));
    // Only the pictures folder is renamed here. Videos and downloads have no entry, so those files
    // are expected in the fallback folders Videos and Downloads under the home folder.
    write_file(std::string(getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs",
               "# comment\nXDG_DESKTOP_DIR=\"$HOME/\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
    std::string src = ktest::sandbox_path("shot.png");
    std::string png =
        std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8) + std::string(32, 'p');
    write_file(src, png);
    std::string avi = ktest::sandbox_path("clip.avi");
    write_file(avi, std::string("RIFF\x10\0\0\0AVI LIST", 16) + std::string(32, 'v'));
    std::string txt = ktest::sandbox_path("notes.txt");
    write_file(txt, "not media");
    // A link where the first name would go: it must stay as it is.
    fs::create_directories(home + "/Bilder");
    std::string victim = ktest::sandbox_path("victim");
    write_file(victim, "keep");
    // The link takes the name shot.png, so the two copies below must become "shot (2).png" and
    // "shot (3).png". Writing through the link would overwrite the victim file.
    fs::create_symlink(victim, home + "/Bilder/shot.png");

    std::string exp1 = ktest::sandbox_path("export1.dat"), exp2 = ktest::sandbox_path("export2.dat");
    write_file(exp1, "one");
    write_file(exp2, "two");
    on_engine([&](kestrel_engine* e) {
        ios_send_to_gallery(e, src.c_str());
        ios_send_to_gallery(e, src.c_str());
        ios_send_to_gallery(e, avi.c_str());
        ios_send_to_gallery(e, txt.c_str());
        ios_show_export_import(e, exp1.c_str(), EIFILE_MODE_EXPORT | EIFILE_FLAG_DELFILE);
        ios_show_export_import(e, exp2.c_str(), EIFILE_MODE_EXPORT2 | EIFILE_FLAG_DELFILE);
    });
    finish();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(home + "/Bilder/shot (2).png"), png);
    EXPECT_EQ(read_file(home + "/Bilder/shot (3).png"), png);
    EXPECT_TRUE(fs::exists(home + "/Videos/clip.avi"));
    EXPECT_FALSE(fs::exists(home + "/Bilder/notes.txt"));
    EXPECT_FALSE(fs::exists(home + "/Videos/notes.txt"));
    EXPECT_EQ(read_file(home + "/Downloads/export1.dat"), "one");
    EXPECT_EQ(read_file(home + "/Downloads/export2.dat"), "two");
    EXPECT_FALSE(fs::exists(exp1));  // asked to delete once exported
    EXPECT_TRUE(fs::exists(exp2));   // the open-in mode never deletes
}

TEST(ServicesExport, AFailedExportKeepsTheFile) {
    std::string home = getenv("HOME");
    fs::create_directories(home);
    fs::remove_all(home + "/Downloads");
    // A plain file in the folder's place makes the export fail even for root, whom permission bits
    // would not stop.
    write_file(home + "/Downloads", "a file where the folder should be");
    std::string src = ktest::sandbox_path("keep.dat");
    write_file(src, "data");
    // The flag asks for deletion, but the copy cannot succeed, so the source must survive. This
    // path is called directly, with a null engine and no running application.
    ios_show_export_import(nullptr, src.c_str(), EIFILE_MODE_EXPORT | EIFILE_FLAG_DELFILE);
    EXPECT_EQ(read_file(src), "data");
    // Removed so that later tests with the same home folder can create Downloads as a folder
    // again.
    fs::remove(home + "/Downloads");
}

TEST(ServicesExport, UniqueNames) {
    std::string dir = ktest::sandbox_path("unique");
    fs::create_directories(dir);
    // The number goes before the last extension only, and a leading dot does not begin an
    // extension, so ".hidden" gets it at the end.
    struct {
        const char* name;
        const char* second;
    } cases[] = {{"a.tar.gz", "a.tar (2).gz"}, {".hidden", ".hidden (2)"}, {"plain", "plain (2)"}};
    for (auto& c : cases) {
        std::string src = ktest::sandbox_path(c.name);
        // Each file contains its own name, which lets the check on the second copy prove the
        // content as well as the name.
        write_file(src, c.name);
        char* first = nullptr;
        char* second = nullptr;
        ASSERT_EQ(services_copy_unique(src.c_str(), dir.c_str(), &first), 0);
        ASSERT_EQ(services_copy_unique(src.c_str(), dir.c_str(), &second), 0);
        EXPECT_EQ(std::string(first), dir + "/" + c.name);
        EXPECT_EQ(std::string(second), dir + "/" + c.second);
        EXPECT_EQ(read_file(second), c.name);
        free(first);
        free(second);
    }
    char* none = nullptr;
    // With no source the call fails and the output pointer is still null, so there is nothing to
    // free.
    EXPECT_EQ(services_copy_unique(ktest::sandbox_path("missing").c_str(), dir.c_str(), &none), -1);
    EXPECT_EQ(none, nullptr);
}

TEST(ServicesDirs, UserDirsFile) {
    std::string home = getenv("HOME");
    std::string conf = std::string(getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs";
    fs::create_directories(std::string(getenv("XDG_CONFIG_HOME")));
    write_file(
        conf,
        "XDG_VIDEOS_DIR=\"/srv/media/videos\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_PICTURES_DIR=\"$HOME/P\"\n");
    struct {
        const char* key;
        const char* fallback;
        std::string want;
    } cases[] = {
        {"VIDEOS", "Videos", "/srv/media/videos"},
        {"DOWNLOAD", "Downloads", home + "/Downloads"},  // "$HOME/" alone: the fallback
        {"PICTURES", "Pictures", home + "/P"},
        {"MUSIC", "Music", home + "/Music"},
    };
    // The three entries cover an absolute path, a bare home folder and a path below home; MUSIC
    // has no entry and falls back. Each returned string belongs to the caller.
    for (auto& c : cases) {
        char* d = services_xdg_user_dir(c.key, c.fallback);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::string(d), c.want) << c.key;
        free(d);
    }
    // The configuration folder outlives this test, and a file left there would redirect the
    // folders of others.
    fs::remove(conf);
}

// The opener starts as from a shell, whatever the application set for
// itself: SIGPIPE ignored (the application's own choice) and a signal
// blocked in the calling thread go no further. A stand-in opener records
// the signal lines of its /proc status with built-ins only: dash blocks
// every signal around each fork, so a grep child could read that passing
// mask instead of the one the opener was started with.
TEST_F(ServicesTest, TheOpenerGetsDefaultSignals) {
    std::string bin = ktest::sandbox_path("bin-signals");
    fs::create_directories(bin);
    std::string seen = ktest::sandbox_path("opener-signals");
    // The wait below looks only for this file's existence, so an old one would end it too early.
    fs::remove(seen);
    // The script writes under a temporary name and then renames it, so once the expected file
    // exists it is complete.
    write_file(bin + "/xdg-open",
               "#!/bin/sh\n"
               "while read -r line; do\n"
               "  case $line in SigBlk:*|SigIgn:*) printf '%s\\n' \"$line\";; esac\n"
               "done < /proc/$$/status > \"$SIGREC.$$\"\n"
               "mv \"$SIGREC.$$\" \"$SIGREC\"\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    const std::string path = getenv("PATH");
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    setenv("SIGREC", seen.c_str(), 1);
    struct sigaction ignore = {}, old_pipe = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    // An ignored signal and the blocked mask both survive fork and exec, so without a reset in the
    // launch code the opener would inherit them.
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    const int opened = services_open_url_now("https://example.com/");
    // Mask, SIGPIPE action and PATH are restored before the first ASSERT, which would otherwise
    // leave the test early with them still changed.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(opened, 0);
    ASSERT_TRUE(fake::pump_until([&] { return fs::exists(seen); }, 10000));
    const std::string status = read_file(seen);
    // The kernel lists SigBlk before SigIgn, so it must be at offset 0, with all 16 hex digits
    // zero. On x86 and ARM a leaked SIGUSR2 (12) would show as 800, and an ignored SIGPIPE (13) as
    // 1000 in the mask checked next.
    EXPECT_EQ(status.find("SigBlk:\t0000000000000000\n"), 0u) << status;
    EXPECT_EQ(ktest::sigign_of(status), 0u) << status;
}

}  // namespace
