// Engine main: command line, run order, quiet quit, start failures, restarts
// and the pause/sound notifications. The test plays the application, so it
// supplies the script host's entry points itself.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <xmmintrin.h>

#include "app/engine_main.h"
#include "base/sdsp.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/slog.h"
#include "base/sprofile.h"
#include "base/sservices.h"
#include "script/tur_app.h"

namespace {

struct app_script {
    int init_result = 0;
    int restarts = 0;  // how many runs request a restart
    std::vector<int> hook_events;
    int init_calls = 0, deinit_calls = 0, global_init_calls = 0, global_deinit_calls = 0;
    std::string cfg_a, cfg_b, lang;
    // Starts at -1 because 0 is the id of a run without -id, so a run that never reached
    // tur_app_init can be told apart.
    int instance_id = -1;
    int mails = 0;
    int denorm_seen = -100;
    std::string log_text;
};
app_script g_app;

void send_mail(kestrel_engine*, const char*, const char*, const char*) {
    g_app.mails++;
}

}  // namespace

int tur_app_global_init() {
    g_app.global_init_calls++;
    return 0;
}
int tur_app_global_deinit() {
    g_app.global_deinit_calls++;
    return 0;
}
// Takes a snapshot of the settings, language and log as the engine prepared them, then ends the
// run through a request flag. Each run overwrites the snapshot, so after a restart the tests see
// the last run's values, while the call counters add up. With restarts = 1 the first call lowers
// it to 0 and asks for a restart, the second asks for the exit.
int tur_app_init(kestrel_engine* engine) {
    g_app.init_calls++;
    g_app.cfg_a = sprofile_get_str_value("cfg_a", "", nullptr);
    g_app.cfg_b = sprofile_get_str_value("cfg_b", "", nullptr);
    g_app.instance_id = engine->instance_id;
    g_app.denorm_seen = sdsp_denorm_get();
    const char* lang = slocale_get_lang();
    g_app.lang = lang ? lang : "";
    // The tail is a buffer the caller has to free, so its text is copied into log_text first.
    char* tail = slog_get_tail(nullptr, 1 << 20);
    g_app.log_text = tail ? tail : "";
    smem_free(tail);
    // A failing start leaves here with the snapshot taken but no request made, and restarts keeps
    // its value.
    if (g_app.init_result != 0) return g_app.init_result;
    if (g_app.restarts > 0) {
        g_app.restarts--;
        engine->wm.restart_request = 1;
    }
    engine->wm.exit_request = 1;
    return 0;
}
int tur_app_deinit(kestrel_engine*) {
    g_app.deinit_calls++;
    return 0;
}
// Only the event type is kept, so switching on and switching off leave the same entry in
// hook_events.
int tur_app_event_hook(wm_event* event, window_manager*) {
    if (event->type == WM_EVT_PAUSE || event->type == WM_EVT_SOUND_SUSPEND) {
        g_app.hook_events.push_back(event->type);
        return 1;
    }
    return 0;
}
int tur_app_desktop_handler(wm_event*, window_manager*) {
    return 0;
}
int tur_app_window_handler(wm_event*, window_manager*) {
    return 0;
}
int tur_app_prefs_button(void*, wm_window*, window_manager*) {
    return 0;
}

namespace {

class EngineMain : public ::testing::Test {
protected:
    // Tests that do several runs also call this by hand in between, to get zeroed counters and a
    // zeroed engine without the last run's requests. It does not reset process-wide state such as
    // the log switches or the denormal setting.
    void SetUp() override {
        g_app = app_script();
        kestrel_platform_services s = {};
        s.send_mail = send_mail;
        kestrel_set_platform_services(&s);
        memset((void*)&engine_, 0, sizeof(engine_));
    }
    void TearDown() override { kestrel_set_platform_services(nullptr); }
    // The pointer array lives in the fixture because engine_.argv still points to it after the
    // call returns. An empty list gives argc 0 and a null argv.
    int run(std::vector<const char*> args) {
        args_.clear();
        for (auto a : args) args_.push_back(const_cast<char*>(a));
        engine_.argc = (int)args_.size();
        engine_.argv = args_.empty() ? nullptr : args_.data();
        return kestrel_main(&engine_, 1);
    }
    kestrel_engine engine_;
    std::vector<char*> args_;
};

TEST_F(EngineMain, NormalRunCallsEveryStageOnce) {
    EXPECT_EQ(run({"lumenweave"}), 0);
    EXPECT_EQ(g_app.global_init_calls, 1);
    EXPECT_EQ(g_app.init_calls, 1);
    EXPECT_EQ(g_app.deinit_calls, 1);
    EXPECT_EQ(g_app.global_deinit_calls, 1);
    EXPECT_EQ(g_app.mails, 0);
    EXPECT_NE(g_app.log_text.find("Kestrel Engine / "), std::string::npos);
    EXPECT_EQ(engine_.wm.engine, &engine_);
}

// Of several -cfg options only the last one counts: cfg_a=1 followed by cfg_b=2 leaves cfg_a
// empty. Settings meant to hold together go into one string, separated by a bar. An option missing
// its value is ignored.
TEST_F(EngineMain, CommandLineOptions) {
    struct Case {
        std::vector<const char*> args;
        int id;
        const char* a;
        const char* b;
    } cases[] = {
        {{}, 0, "", ""},
        {{"prog"}, 0, "", ""},
        {{"prog", "-id", "12", "script.turo"}, 12, "", ""},
        {{"prog", "-cfg"}, 0, "", ""},
        {{"prog", "-cfg", "cfg_a=1", "-cfg", "cfg_b=2"}, 0, "", "2"},
        {{"prog", "-cfg", "cfg_a=x|cfg_b=y"}, 0, "x", "y"},
        {{"prog", "--cfg", "cfg_a=1"}, 0, "", ""},  // must match exactly
        {{"prog", "-id"}, 0, "", ""},
    };
    for (auto& c : cases) {
        SetUp();
        EXPECT_EQ(run(c.args), 0);
        EXPECT_EQ(g_app.instance_id, c.id);
        EXPECT_EQ(g_app.cfg_a, c.a);
        EXPECT_EQ(g_app.cfg_b, c.b);
    }
}

TEST_F(EngineMain, QuietQuitAndStartFailure) {
    // A start result of -2 is the quiet quit: status 0, no mail and no tur_app_deinit. The 5
    // further down is a failure, with status 1 and one mail.
    g_app.init_result = -2;
    EXPECT_EQ(run({"prog"}), 0);
    EXPECT_EQ(g_app.deinit_calls, 0);
    EXPECT_EQ(g_app.mails, 0);

    SetUp();
    g_app.init_result = 5;
    g_app.restarts = 1;
    EXPECT_EQ(run({"prog"}), 1);
    EXPECT_EQ(g_app.init_calls, 1);  // no restart after a failure
    EXPECT_EQ(g_app.mails, 1);
    EXPECT_EQ(g_app.global_deinit_calls, 1);
}

TEST_F(EngineMain, RestartRunsEverythingAgainWithNewLog) {
    g_app.restarts = 1;
    EXPECT_EQ(run({"prog", "-cfg", "cfg_a=7"}), 0);
    EXPECT_EQ(g_app.init_calls, 2);
    EXPECT_EQ(g_app.global_init_calls, 2);
    EXPECT_EQ(g_app.global_deinit_calls, 2);
    EXPECT_EQ(g_app.cfg_a, "7");  // the option string is applied again
    // The second run's log starts afresh: one banner only.
    size_t first = g_app.log_text.find("Kestrel Engine / ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(g_app.log_text.find("Kestrel Engine / ", first + 1), std::string::npos);
}

TEST_F(EngineMain, PauseAndSoundNotifications) {
    // No run takes place here, so the link that kestrel_main would set is made by hand.
    engine_.wm.engine = &engine_;
    kestrel_set_paused(1, &engine_);
    kestrel_set_paused(1, &engine_);
    EXPECT_EQ(engine_.wm.state & 1, 1);
    kestrel_set_sound_suspended(1, &engine_);
    kestrel_set_sound_suspended(1, &engine_);
    EXPECT_EQ(engine_.wm.state & 2, 2);
    kestrel_set_paused(0, &engine_);
    kestrel_set_sound_suspended(0, &engine_);
    EXPECT_EQ(engine_.wm.state, 0);
    // Six calls give five events: a repeated pause is dropped, but a repeated sound suspend is
    // passed on again.
    std::vector<int> want = {WM_EVT_PAUSE, WM_EVT_SOUND_SUSPEND, WM_EVT_SOUND_SUSPEND, WM_EVT_PAUSE,
                             WM_EVT_SOUND_SUSPEND};
    EXPECT_EQ(g_app.hook_events, want);
    kestrel_set_paused(1, nullptr);  // a null engine does nothing
}

TEST_F(EngineMain, ProfileFileIsLoadedAndOptionsOverrideIt) {
    std::string docs = getenv("KESTREL_DOCS_DIR");
    FILE* f = fopen((docs + "/lweave_config.ini").c_str(), "w");
    ASSERT_TRUE(f);
    fputs("// test profile\ncfg_a 9\ncfg_b 4\n", f);
    fclose(f);
    EXPECT_EQ(run({"prog", "-cfg", "cfg_b=5"}), 0);
    EXPECT_EQ(g_app.cfg_a, "9");
    EXPECT_EQ(g_app.cfg_b, "5");
    // Later runs read the same folder, so a file left behind would change their settings.
    remove((docs + "/lweave_config.ini").c_str());
}

TEST_F(EngineMain, DenormSettingFromProfileNotFromOptions) {
    // An option string is applied after the global init: it cannot change
    // the current run's denormal mode or language.
    EXPECT_EQ(run({"prog"}), 0);
    std::string plain_lang = g_app.lang;
    // If the plain language were already Russian, the comparison at the end would prove nothing.
    ASSERT_EQ(plain_lang.find("ru_"), std::string::npos);
    int before = sdsp_denorm_get();
    SetUp();
    EXPECT_EQ(run({"prog", "-cfg", "denorm=1|locale_lang=ru_RU"}), 0);
    EXPECT_EQ(g_app.denorm_seen, before);
    EXPECT_EQ(g_app.lang, plain_lang);
}

// "denorm" comes from the profile at global init, applies to the engine
// thread, and stays when a later run's profile lacks the key.
TEST_F(EngineMain, DenormSettingFromProfileFile) {
    std::string path = std::string(getenv("KESTREL_DOCS_DIR")) + "/lweave_config.ini";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("denorm 0\n", f);
    fclose(f);
    EXPECT_EQ(run({"prog"}), 0);
    EXPECT_EQ(g_app.denorm_seen, 0);
    // 1e-39 lies below the smallest normal float, about 1.18e-38, so the product is 0 only where
    // denormals are flushed. The volatile makes the multiplication happen at run time, in this
    // thread's current mode.
    volatile float tiny = 1e-39f, one = 1.0f;
    EXPECT_EQ(tiny * one, 0.0f) << "the engine thread flushes denormals";
    remove(path.c_str());
    SetUp();
    EXPECT_EQ(run({"prog"}), 0);
    EXPECT_EQ(g_app.denorm_seen, 0);
    // Back to the platform's mode for the other tests.
    sdsp_denorm_set(1);
    // Setting the value alone does not switch the thread's mode. The apply has to come between the
    // two sets, while the value is 1.
    sdsp_denorm_apply();
    sdsp_denorm_set(-1);
    EXPECT_NE(tiny * one, 0.0f);
}

// -ncl and -nfl hold for the life of the process, across restarts.
TEST_F(EngineMain, LogSwitchesSurviveRestart) {
    g_app.restarts = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"prog", "-ncl"}), 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_app.init_calls, 2);
    EXPECT_EQ(console.find("Kestrel Engine / "), std::string::npos) << console;
    EXPECT_NE(g_app.log_text.find("Kestrel Engine / "), std::string::npos) << "the file log stays on";

    SetUp();
    g_app.restarts = 1;
    // The -ncl of the first half still holds for the process and would silence the console that
    // this half checks.
    slog_set_switches(0, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(run({"prog", "-nfl"}), 0);
    console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_app.init_calls, 2);
    EXPECT_NE(console.find("Kestrel Engine / "), std::string::npos);
    EXPECT_EQ(g_app.log_text.find("Kestrel Engine / "), std::string::npos) << g_app.log_text;
    slog_set_switches(0, 0);
}

}  // namespace
