// Russian texts of FM, FMX, DrumSynth, Kicker and SpectraVoice when the
// interface language is Russian: help texts and controller names from the
// shared text table.
#include <gtest/gtest.h>

#include <string>

#include "base/sfs.h"
#include "base/sprofile.h"
#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "tests/common/test_util.h"

namespace {
using namespace synth_test;
// Registers the environment before the tests start; the variable is needed for its initializer
// alone.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

TEST(FmFamilyTexts, Russian) {
    sfs_global_init();
    // The language is set before slocale_global_init so that the locale setup finds ru_RU already
    // in place.
    snprintf(kestrel_system_lang, sizeof(kestrel_system_lang), "ru_RU");
    slocale_global_init();
    psynth_event e{};
    e.command = PSYNTH_CMD_GET_INFO;
    // Help texts are asked of the module types with no instance. Kicker and FMX are compared in
    // full, the other three by their opening words.
    EXPECT_STREQ((const char*)psynth_kicker(-1, &e, nullptr),
                 "Генератор барабана \"бочка\".\nЛокальные контроллеры: Форма волны, Панорама");
    EXPECT_STREQ((const char*)psynth_fmx(-1, &e, nullptr),
                 "5-операторный синтезатор на основе алгоритма частотной модуляции (FM).\n"
                 "Локальные контроллеры: Панорама");
    EXPECT_EQ(std::string((const char*)psynth_fm(-1, &e, nullptr)).rfind("Синтезатор на основе", 0), 0u);
    EXPECT_EQ(std::string((const char*)psynth_drumsynth(-1, &e, nullptr)).rfind("Синтезатор ударных", 0), 0u);
    EXPECT_EQ(
        std::string((const char*)psynth_spectravoice(-1, &e, nullptr)).rfind("SpectraVoice синтезирует", 0),
        0u);
    struct Case {
        const char* type;
        int ctl, text;
        const char* prefix;  // FMX operators: "<operator> "
    } cases[] = {
        {"Kicker", 5, 221, ""},       {"FM", 0, 200, ""},   {"DrumSynth", 3, 179, ""},
        {"SpectraVoice", 7, 396, ""}, {"FMX", 9, 80, "1 "}, {"FMX", 118, 473, ""},
    };
    // The rig is built while Russian is active, so its controller names should equal the table
    // entry; FMX controller 9 expects "1 " before text 80.
    for (const Case& c : cases) {
        module_test::Rig r(c.type);
        const char* ru = psynth_text_lang(c.text, 1);
        // A missing entry must stop the test here, because appending a null pointer to a
        // std::string is undefined.
        ASSERT_NE(ru, nullptr) << c.text;
        EXPECT_EQ(std::string(r.m()->ctls[c.ctl].name), std::string(c.prefix) + ru) << c.type;
        // Guards against an entry that merely repeats the language 0 text, which would let the
        // name check pass without a translation.
        EXPECT_STRNE(ru, psynth_text_lang(c.text, 0)) << c.text;
    }
    // Undoes the setup in reverse order, so that later tests in this process do not inherit
    // Russian.
    slocale_global_deinit();
    kestrel_system_lang[0] = 0;
    sfs_global_deinit();
}

}  // namespace
