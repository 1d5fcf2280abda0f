// The log: console and file output, the switches, rollover past 32 MiB, the
// tail, restarts and the error report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"
#include "tests/common/test_util.h"

namespace {

// Runs the log against a real file in the temporary folder and checks what reaches the console,
// the file and the mail callback. The fixture starts the memory manager, the file layer and the
// log in that order, and stops them in reverse. Each test then changes switches or restarts the
// log and compares captured standard output with the file read back from disk. Mail goes to a stub
// that stores its arguments in one global, so the report tests clear that global before they send.
const char* kLog = "3:/test_log.txt";

std::string temp_path(const std::string& name) {
    // KESTREL_TEMP_DIR must be set: building a std::string from a null getenv result is undefined.
    return std::string(getenv("KESTREL_TEMP_DIR")) + "/" + name;
}

bool file_exists(const std::string& path) {
    return std::ifstream(path).good();
}

// A missing file reads as "", the same as an empty one, so tests that care about the difference
// also call file_exists.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces what was there; empty data still leaves a file of zero bytes, which the tail test
// relies on.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

struct mail_capture {
    int calls = 0;
    std::string address, subject, body;
};
// Global because the callback is a plain function and gets no pointer to the test's own data.
mail_capture g_mail;

// Copies the strings, so the test can compare them after the report call has returned; a null
// argument is stored as "".
void capture_mail(kestrel_engine*, const char* address, const char* subject, const char* body) {
    g_mail.calls++;
    g_mail.address = address ? address : "";
    g_mail.subject = subject ? subject : "";
    g_mail.body = body ? body : "";
}

class Log : public ::testing::Test {
protected:
    void SetUp() override {
        smem_global_init();
        sfs_global_init();
        slog_set_switches(0, 0);
        slog_global_init(kLog);
        path = temp_path("test_log.txt");
    }
    void TearDown() override {
        slog_global_deinit();
        slog_set_switches(0, 0);
        // Takes the mail stub out again, so that it does not stay registered for the next test.
        kestrel_set_platform_services(nullptr);
        sfs_global_deinit();
        // Has to come after the log and the file layer have stopped and before the manager itself
        // does: by then every managed block should be back, including those a test received and
        // had to free.
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
    }
    std::string path;
};

TEST_F(Log, InitDeletesOldFileAndAppendsMessages) {
    // SetUp has already started the log, so it is stopped to plant an old file and started again.
    // The file must be gone before the first message, which shows that init deletes it.
    slog_global_deinit();
    write_file(path, "old run\n");
    slog_global_init(kLog);
    EXPECT_EQ(std::string(slog_get_path()), path);
    EXPECT_FALSE(file_exists(path));

    testing::internal::CaptureStdout();
    slog_printf("first %d\n", 1);
    slog_printf("%s", "second\n");
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(console, "first 1\nsecond\n");
    // Read while the log is still running: messages must be visible on disk without a deinit.
    EXPECT_EQ(read_file(path), "first 1\nsecond\n");
}

TEST_F(Log, SwitchesAndCounters) {
    // -nfl: the console still shows the message, no file appears.
    slog_set_switches(0, 1);
    testing::internal::CaptureStdout();
    slog_printf("only console\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "only console\n");
    EXPECT_FALSE(file_exists(path));

    // -ncl: the file only.
    slog_set_switches(1, 0);
    testing::internal::CaptureStdout();
    slog_printf("only file\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(path), "only file\n");

    // slog_disable holds until the next start of the log, the switches beyond.
    slog_set_switches(0, 0);
    slog_disable(0, 1);
    slog_printf("not in file\n");
    EXPECT_EQ(read_file(path), "only file\n");
    // Tells the two settings apart across a restart: the file works again because slog_disable has
    // lapsed, while the console stays silent because the switch persists.
    slog_set_switches(1, 0);
    slog_global_deinit();
    slog_global_init(kLog);
    testing::internal::CaptureStdout();
    slog_printf("after restart\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(read_file(path), "after restart\n");
}

TEST_F(Log, BeforeInitAndAfterDeinitConsoleOnly) {
    slog_global_deinit();
    slog_disable(1, 1);  // not initialised: no effect
    testing::internal::CaptureStdout();
    slog_printf("early\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "early\n");
    EXPECT_EQ(slog_get_path(), nullptr);
    EXPECT_FALSE(file_exists(path));
    // Leaves the log started, as SetUp did, for TearDown to stop.
    slog_global_init(kLog);
}

TEST_F(Log, NoFileWithoutATemporaryFolder) {
    // The temporary folder is refused (here: not a folder), so "3:/" has no
    // real place and the log keeps to the console.
    slog_global_deinit();
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::string saved = getenv("KESTREL_TEMP_DIR");
    std::string not_a_folder = ktest::sandbox_path("temp-is-a-file");
    write_file(not_a_folder, "x");
    setenv("KESTREL_TEMP_DIR", not_a_folder.c_str(), 1);
    testing::internal::CaptureStdout();
    sfs_ios_init_dirs();
    slog_global_init(kLog);
    slog_printf("console only\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(slog_get_path(), nullptr);
    // Searched for rather than compared whole, as the capture also covers the folder setup and the
    // log's start.
    EXPECT_NE(out.find("console only\n"), std::string::npos);
    EXPECT_EQ(read_file(not_a_folder), "x");
    slog_global_deinit();
    // The variable belongs to the whole process, so it is restored and the folders set up again;
    // later tests build their paths from it.
    setenv("KESTREL_TEMP_DIR", saved.c_str(), 1);
    testing::internal::CaptureStdout();
    sfs_ios_init_dirs();
    testing::internal::GetCapturedStdout();
    slog_global_init(kLog);
    EXPECT_EQ(std::string(slog_get_path()), path);
}

TEST_F(Log, RolloverPast32MiB) {
    slog_disable(1, 0);
    // One message is 1,048,576 bytes including its newline, so 32 of them make 33,554,432 bytes,
    // exactly the limit.
    std::string chunk(1 << 20, 'x');
    chunk.back() = '\n';
    // Exactly 32 MiB does not cross the limit.
    for (int i = 0; i < 32; i++) slog_printf("%s", chunk.c_str());
    EXPECT_EQ(read_file(path).size(), (size_t)SLOG_FILE_LIMIT);
    // The next message crosses it: the file is gone, the next one starts anew.
    slog_printf("%s", chunk.c_str());
    EXPECT_FALSE(file_exists(path));
    slog_printf("after the limit\n");
    EXPECT_EQ(read_file(path), "after the limit\n");
}

TEST_F(Log, Tail) {
    EXPECT_EQ(slog_get_tail(nullptr, 1 << 20), nullptr) << "no log file yet";
    slog_disable(1, 0);
    slog_printf("0123456789");
    char* t = slog_get_tail(nullptr, SLOG_REPORT_TAIL);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "0123456789");
    // Ten characters and the terminator. The block belongs to the caller, and TearDown's usage
    // check fails if it is not freed.
    EXPECT_EQ(smem_get_size(t), 11u);
    smem_free(t);
    t = slog_get_tail(nullptr, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "6789");
    smem_free(t);
    write_file(path, "");
    EXPECT_EQ(slog_get_tail(nullptr, 100), nullptr) << "empty log";
}

TEST_F(Log, ThreadsDoNotMixLines) {
    slog_disable(1, 0);
    const int threads = 4, lines = 500;
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
        ts.emplace_back([i] {
            for (int n = 0; n < lines; n++)
                slog_printf("thread %d line %d %s\n", i, n, "abcdefghijklmnopqrstuvwxyz");
        });
    for (auto& t : ts) t.join();
    std::istringstream in(read_file(path));
    std::set<std::string> seen;
    std::string line;
    while (std::getline(in, line)) seen.insert(line);
    // All 4 * 500 = 2,000 lines are distinct, so a lost line lowers the count. The loop below then
    // checks the exact text of six lines per thread (0, 97, ... 485).
    EXPECT_EQ(seen.size(), (size_t)(threads * lines));
    for (int i = 0; i < threads; i++)
        for (int n = 0; n < lines; n += 97)
            EXPECT_TRUE(seen.count("thread " + std::to_string(i) + " line " + std::to_string(n) +
                                   " abcdefghijklmnopqrstuvwxyz"));
}

TEST_F(Log, ErrorReportMailsTheTail) {
    kestrel_platform_services s = {};
    s.send_mail = capture_mail;
    kestrel_set_platform_services(&s);
    slog_set_report_info("Lumen Weave (Test)", "reports@example.invalid");
    g_mail = {};

    // The log is running but has had no message, so there is no file to take a tail from.
    slog_error_report(nullptr);
    EXPECT_EQ(g_mail.calls, 0) << "nothing is sent without log text";

    slog_disable(1, 0);
    slog_printf("kestrel_init(): pthread_create error %d\n", 11);
    slog_error_report(nullptr);
    EXPECT_EQ(g_mail.calls, 1);
    EXPECT_EQ(g_mail.address, "reports@example.invalid");
    EXPECT_EQ(g_mail.subject, "Lumen Weave (Test) ERROR REPORT");
    EXPECT_EQ(g_mail.body, "kestrel_init(): pthread_create error 11\n");
    slog_set_report_info(nullptr, nullptr);
}

TEST_F(Log, ErrorReportBodyFitsOneArgument) {
    kestrel_platform_services s = {};
    s.send_mail = capture_mail;
    kestrel_set_platform_services(&s);
    slog_set_report_info("W", "r@example.invalid");
    g_mail = {};
    slog_disable(1, 0);
    // 1 MiB of text that needs escaping: the tail is cut to fit one argument
    // and keeps the newest lines.
    std::string line(99, ' ');
    line += '\n';
    for (int i = 0; i < 11000; i++) slog_printf("%s", line.c_str());
    slog_printf("the last line\n");
    slog_error_report(nullptr);
    ASSERT_EQ(g_mail.calls, 1);
    EXPECT_LT(g_mail.body.size(), (size_t)SLOG_REPORT_TAIL);
    // The lower bound catches a cut that throws away much more than the limit demands.
    EXPECT_GT(g_mail.body.size(), 30000u);
    // "the last line" and its newline are 14 bytes; the size is tested first because substr would
    // throw on a shorter body.
    EXPECT_TRUE(g_mail.body.size() >= 14 && g_mail.body.substr(g_mail.body.size() - 14) == "the last line\n");
    // Builds the URL from the captured parts, so the limit is checked on the escaped text with
    // address and subject included.
    char* url = kestrel_mailto_url(g_mail.address.c_str(), g_mail.subject.c_str(), g_mail.body.c_str());
    ASSERT_NE(url, nullptr);
    EXPECT_LE(strlen(url), (size_t)KESTREL_MAILTO_MAX);
    smem_free(url);
    slog_set_report_info(nullptr, nullptr);
}

}  // namespace
