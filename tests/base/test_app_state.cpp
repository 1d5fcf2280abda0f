// App-state records and the system services with their platform hooks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/kestrel_app_state.h"
#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sservices.h"

namespace {

// Covers both ways to make a record: from a path, which is copied, and from a data block, which
// the record takes over.
TEST(AppState, FileAndDataRecords) {
    char path[] = "/tmp/some file";
    kestrel_app_state* s = kestrel_app_state_new_file(path, KESTREL_APP_STATE_TEMP);
    ASSERT_NE(s, nullptr);
    path[0] = 'X';  // the record holds its own copy
    EXPECT_STREQ(s->path, "/tmp/some file");
    EXPECT_EQ(s->flags, KESTREL_APP_STATE_TEMP);
    EXPECT_EQ(s->data, nullptr);
    kestrel_app_state_free(s);

    // The record takes over a system allocation (a leak checker sees it go).
    void* data = malloc(64);
    // Of the 64 bytes, the record describes the 40 that start at offset 24, which end exactly at
    // the block's end.
    s = kestrel_app_state_new_data(data, 24, 40, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path, nullptr);
    EXPECT_EQ(s->data, data);
    EXPECT_EQ(s->data_offset, 24u);
    EXPECT_EQ(s->size, 40u);
    kestrel_app_state_free(s);
    // Freeing a null record must be harmless.
    kestrel_app_state_free(nullptr);
}

// With the ENGINE flag set, kestrel_app_state_free sets the done state and leaves the record
// readable, which is why it can be called twice here and the path still compared afterwards.
TEST(AppState, EngineOwnedRecordIsOnlyMarkedDone) {
    kestrel_app_state* s = kestrel_app_state_new_file("/x/y", KESTREL_APP_STATE_ENGINE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kestrel_app_state_is_done(s), 0);
    kestrel_app_state_free(s);
    kestrel_app_state_free(s);
    EXPECT_EQ(kestrel_app_state_is_done(s), 1);
    EXPECT_STREQ(s->path, "/x/y");
    // The owner releases it for good by dropping the mark.
    s->flags &= ~KESTREL_APP_STATE_ENGINE;
    kestrel_app_state_free(s);
}

// Hooks that record what the platform was asked.
struct calls {
    // The hooks count calls here and keep the last arguments, so a test can check both that the
    // platform was asked and what it received.
    int copy = 0, paste = 0, open = 0, mail = 0, gallery = 0, exports = 0;
    std::string path, url, body;
    uint32_t flags = 0;
} g;

int hook_copy(void*, const char* p) {
    g.copy++;
    g.path = p;
    return 0;
}
// Answers with a malloc block from strdup for an image and with null for other types, so both
// outcomes of a paste can be tested.
char* hook_paste(void*, int type) {
    g.paste++;
    return type == KESTREL_CLIP_IMAGE ? strdup("/tmp/temp-pasteboard") : nullptr;
}
void hook_open(void*, const char* u) {
    g.open++;
    g.url = u;
}
void hook_mail(kestrel_engine*, const char*, const char*, const char* b) {
    g.mail++;
    g.body = b;
}
void hook_gallery(void*, const char* p) {
    g.gallery++;
    g.path = p;
}
// A null path is stored as an empty string, because assigning a null pointer to std::string is
// undefined.
void hook_export(void*, const char* p, uint32_t f) {
    g.exports++;
    g.path = p ? p : "";
    g.flags = f;
}

// Runs each test with the recording hooks installed and with memory and file services started
// fresh. Memory comes up first and goes down last.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        smem_global_init();
        sfs_global_init();
        // The hook record is global, so counts from the previous test must be cleared.
        g = calls();
        kestrel_platform_services s = {hook_copy, hook_paste,   hook_open,
                                       hook_mail, hook_gallery, hook_export};
        kestrel_set_platform_services(&s);
        // KESTREL_DOCS_DIR must be set in the environment, since std::string can't be built from a
        // null pointer. The tests expect the virtual prefix "1:/" to map to this folder.
        docs = std::string(getenv("KESTREL_DOCS_DIR")) + "/";
    }
    void TearDown() override {
        kestrel_set_platform_services(nullptr);
        sfs_global_deinit();
        // Checked after the file system has released its own memory and before the allocator
        // stops, so anything still counted was leaked by the test or the services.
        EXPECT_EQ(smem_get_usage(), 0u);
        smem_global_deinit();
    }
    std::string docs;
};

// Null removes the hooks set by SetUp. Each call must then get by without a platform: copy and
// export return -1, paste returns null, and the gallery call still returns 0.
TEST_F(Services, DefaultsLogAndFail) {
    kestrel_set_platform_services(nullptr);
    std::ofstream(docs + "f.txt") << "data";
    testing::internal::CaptureStdout();
    EXPECT_EQ(kestrel_clipboard_copy_file(nullptr, "1:/f.txt", 0), -1);
    EXPECT_EQ(kestrel_clipboard_paste(nullptr, 0), nullptr);
    kestrel_open_url(nullptr, "https://example.invalid/");
    kestrel_send_mail(nullptr, "a@b", "s", "b");
    EXPECT_EQ(kestrel_send_to_gallery(nullptr, "1:/f.txt"), 0);
    EXPECT_EQ(kestrel_export_import_file(nullptr, "1:/f.txt", 1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestrel_clipboard_copy_file(): no clipboard service"), std::string::npos);
    EXPECT_NE(out.find("kestrel_send_mail(): no mail service"), std::string::npos);
    EXPECT_NE(out.find("kestrel_open_url(): no URL service"), std::string::npos);
}

// A null path, a missing file and an empty file must all be rejected before the hook runs; a file
// with content reaches it.
TEST_F(Services, ClipboardCopy) {
    // Flushing the temporary stream leaves a file of zero bytes, which exists but has nothing to
    // copy.
    std::ofstream(docs + "empty.txt").flush();
    std::ofstream(docs + "full.txt") << "data";
    EXPECT_EQ(kestrel_clipboard_copy_file(nullptr, nullptr, 0), -1);
    EXPECT_EQ(kestrel_clipboard_copy_file(nullptr, "1:/missing.txt", 0), -1);
    EXPECT_EQ(kestrel_clipboard_copy_file(nullptr, "1:/empty.txt", 0), -1);
    EXPECT_EQ(g.copy, 0) << "the clipboard is not touched";
    EXPECT_EQ(kestrel_clipboard_copy_file(nullptr, "1:/full.txt", 0), 0);
    EXPECT_EQ(g.copy, 1);
    EXPECT_EQ(g.path, "1:/full.txt") << "the platform gets the virtual path";
}

TEST_F(Services, ClipboardPasteGivesAManagedString) {
    char* p = kestrel_clipboard_paste(nullptr, KESTREL_CLIP_IMAGE);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "/tmp/temp-pasteboard");
    // The hook's string came from malloc, but the caller gets a block of the engine's allocator,
    // sized for the text and its terminator, and must release it with smem_free.
    EXPECT_EQ(smem_get_size(p), strlen(p) + 1);
    smem_free(p);
    EXPECT_EQ(kestrel_clipboard_paste(nullptr, 0), nullptr);
}

// The scheme decides, in either letter case. A bare "https" without the rest of the prefix is
// refused, as are local paths and option-like strings that a launcher could take as arguments.
TEST_F(Services, OpenUrlOnlyWebAndMailLinks) {
    struct {
        const char* url;
        bool opened;
    } cases[] = {
        {"https://example.invalid/a?b=c", true},
        {"http://example.invalid", true},
        {"HTTPS://EXAMPLE.INVALID", true},
        {"mailto:a@example.invalid", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        {"/usr/bin/xterm", false},
        {"", false},
        {"https", false},
    };
    for (auto& c : cases) {
        // Reset for each case, so the count is 0 or 1 for this URL alone.
        g.open = 0;
        kestrel_open_url(nullptr, c.url);
        EXPECT_EQ(g.open, c.opened ? 1 : 0) << c.url;
    }
    // A null URL must return without a crash.
    kestrel_open_url(nullptr, nullptr);
}

// Unlike the clipboard hook, these hooks receive the path on disk: "1:/pic.png" arrives as the
// documents folder followed by "pic.png". Neither file has to exist.
TEST_F(Services, GalleryAndExportGetRealPaths) {
    EXPECT_EQ(kestrel_send_to_gallery(nullptr, "1:/pic.png"), 0);
    EXPECT_EQ(g.gallery, 1);
    EXPECT_EQ(g.path, docs + "pic.png");
    EXPECT_EQ(kestrel_export_import_file(nullptr, "1:/song.corvid", 0x11), -1) << "-1 even when shown";
    EXPECT_EQ(g.exports, 1);
    EXPECT_EQ(g.path, docs + "song.corvid");
    EXPECT_EQ(g.flags, 0x11u);
}

// Letters, digits and "~" stay as they are, while a space becomes %20, a newline %0A and the two
// UTF-8 bytes D0 AF become %D0%AF. Encoding "&" and "=" keeps body text from being read as further
// URL fields.
TEST_F(Services, MailtoUrl) {
    char* u = kestrel_mailto_url("me@example.invalid", "Lumen Weave (x) ERROR REPORT", "a b&c=d\n\xD0\xAF~");
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u,
                 "mailto:me@example.invalid?subject=Lumen%20Weave%20%28x%29%20ERROR%20REPORT"
                 "&body=a%20b%26c%3Dd%0A%D0%AF~");
    smem_free(u);
}

TEST_F(Services, MailBodyIsCutToFitOneArgument) {
    // Short bodies pass whole.
    kestrel_send_mail(nullptr, "a@b", "s", "short body");
    EXPECT_EQ(g.body, "short body");

    // A long body of two-byte characters keeps its end, cut at a character.
    std::string body;
    // Makes 80,000 bytes that grow to 240,000 once encoded, as each two-byte character becomes six
    // characters such as %D0%AF.
    for (int i = 0; i < 40000; i++) body += "\xD0\xAF";
    body += "END";
    testing::internal::CaptureStdout();
    kestrel_send_mail(nullptr, "a@b", "s", body.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestrel_send_mail(): mail body cut"), std::string::npos);
    ASSERT_LT(g.body.size(), body.size());
    EXPECT_EQ(g.body.substr(g.body.size() - 3), "END");
    // D0 is the lead byte of the pair; a cut in the middle of a character would leave AF first.
    EXPECT_EQ((unsigned char)g.body[0], 0xD0) << "the cut is at a character start";
    char* u = kestrel_mailto_url("a@b", "s", g.body.c_str());
    size_t n = strlen(u);
    EXPECT_LE(n, (size_t)KESTREL_MAILTO_MAX);
    // The URL may fall at most 8 characters short of the limit. One more character costs 6, so
    // there is never room for two more.
    EXPECT_GT(n, (size_t)KESTREL_MAILTO_MAX - 9) << "no more is cut than needed";
    smem_free(u);
}

}  // namespace
