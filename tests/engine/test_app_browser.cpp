// The file transfer server against headless Chromium: scripts/browser-check.sh
// runs the application's Wi-Fi transfer dialog under Xvfb and drives the
// browser through uploads (one form with files of refused names among
// them), a folder, a download and a removal, then tries
// the same changes from a page of another origin, which must be refused.
// Skipped when Chromium, node, Xvfb or curl is missing (the test set-up
// installs Chromium; node comes with the machine).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

TEST(AppBrowser, FolderPageUploadDownloadAndCrossSiteRefusals) {
    KTEST_NEED_BUILT(app_binary());
    for (const char* t : {"chromium", "node", "Xvfb", "curl", "python3"})
        if (!have(t)) GTEST_SKIP() << t << " missing";
    std::string out;
    std::string cmd =
        "timeout 120 " + ktest::source_dir() + "/scripts/browser-check.sh " + app_binary() + " 2>&1";
    int status = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        status = pclose(p);
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) GTEST_SKIP() << out;
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("browser check: 16 passed, 0 failed"), std::string::npos) << out;
}

}  // namespace
