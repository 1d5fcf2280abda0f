// Synth modules with threads of their own (SpectraVoice's recalculation,
// the Sampler's recorder) are waited for as they close. A program that
// looked at a view of the instance first (a pattern's cells) closes them
// with nothing held: the checked builds do not stop it, and release logs
// no warning. Each case is run by the real application (headless).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/app_run.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

// An instance with a SpectraVoice whose controller change, applied by a
// render, started its thread; and a pattern whose cells the program looks
// at. (Offline: the render that applies the change is the program's own.)
const char* const kVoiceAndView = R"(cv = cv_new(44100, CV_INIT_FLAG_OFFLINE)
buf = new(256, 1, INT16)
cv_lock(cv)
m = cv_new_module(cv, "SpectraVoice")
cv_connect_module(cv, m, 0)
p = cv_new_pattern(cv, -1, 0, 0, 4, 16)
cv_unlock(cv)
cv_set_module_ctl_value(cv, m, 10, 200)
cv_render(cv, buf)
v = cv_get_pattern_data(cv, p)
)";

struct ThreadCase {
    const char* name;
    const char* program;  // ends with printf("ended\n")
};

const ThreadCase kCases[] = {
    {"spectravoice_cv_remove", "$VOICE r = cv_remove(cv) printf(\"removed %d\\n\", r)\n"},
    {"spectravoice_remove_module",
     "$VOICE cv_lock(cv) r = cv_remove_module(cv, m) cv_unlock(cv) printf(\"removed %d\\n\", r)\n"},
    // A load replaces the net, closing the modules it had.
    {"spectravoice_cv_load",
     "$VOICE s = cv_save(cv, \"1:/song.crvd\") r = cv_load(cv, \"1:/song.crvd\")\n"
     "printf(\"removed %d\\n\", r + s)\n"},
    // The VM's end removes what the program left.
    {"spectravoice_vm_end", "$VOICE printf(\"removed 0\\n\")\n"},
    // A playing instance: each change of a harmonic starts the voice's
    // thread anew on the audio thread, while the program goes on.
    {"spectravoice_online_changes", R"(cv = cv_new(44100)
cv_lock(cv)
m = cv_new_module(cv, "SpectraVoice")
cv_connect_module(cv, m, 0)
p = cv_new_pattern(cv, -1, 0, 0, 4, 16)
cv_unlock(cv)
cv_play(cv)
i = 0
while i < 50 { cv_set_module_ctl_value(cv, m, 10, 100 + i) cv_set_module_ctl_value(cv, m, 12, i) sleep(5) i + 1 }
v = cv_get_pattern_data(cv, p)
cv_stop(cv)
cv_lock(cv) cv_remove_module(cv, m) cv_unlock(cv)
r = cv_remove(cv)
printf("removed %d\n", r)
)"},
    // A Sampler that records has its recorder thread.
    {"sampler_recording_cv_remove", R"(cv = cv_new(44100, CV_INIT_FLAG_OFFLINE)
buf = new(256, 1, INT16)
cv_lock(cv)
m = cv_new_module(cv, "Sampler")
cv_connect_module(cv, m, 0)
p = cv_new_pattern(cv, -1, 0, 0, 4, 16)
cv_unlock(cv)
cv_set_module_ctl_value(cv, m, 7, 2)
cv_render(cv, buf)
v = cv_get_pattern_data(cv, p)
r = cv_remove(cv)
printf("removed %d\n", r)
)"},
};

TEST(ModuleThreads, AnInstanceClosesItsModulesThreadsHoldingNothing) {
    KTEST_NEED_BUILT(ktest::app_binary());
    for (const ThreadCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string root = ktest::sandbox_path(std::string("module_threads_") + c.name);
        fs::remove_all(root);
        fs::create_directories(root);
        std::string program = c.program;
        const size_t at = program.find("$VOICE");
        if (at != std::string::npos) program.replace(at, 6, kVoiceAndView);
        std::ofstream(root + "/prog.turo", std::ios::binary) << program;
        ktest::AppOptions o;
        // A wait the table does not mark stops the checked builds too.
        o.env = {{"SDL_AUDIODRIVER", "dummy"}, {"KESTREL_STRICT_MARKS", "1"}};
        const ktest::AppRun r = ktest::run_app_with(root, {"prog.turo"}, o);
        const std::string tail = r.out.size() > 4096 ? r.out.substr(r.out.size() - 4096) : r.out;
        EXPECT_TRUE(r.exited_ok()) << tail;
        EXPECT_NE(r.out.find("removed 0\n"), std::string::npos) << tail;
        // The checked builds stop at this line; release only logs it.
        EXPECT_EQ(r.out.find("while it holds container memory"), std::string::npos) << tail;
        for (const char* bad : {"Not freed", "runtime error", "AddressSanitizer", "ThreadSanitizer"})
            EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << tail;
    }
}

}  // namespace
