// Scripts that build a module net and write patterns through the synth
// engine bridge: modules, links, controllers and patterns, edits refused
// outside the edit lock, and bad instance, module and pattern numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "script/tur_container.h"
#include "script/tur_vm_cv.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "tests/common/test_util.h"
#include "tests/script/cv_song.h"
#include "tests/script/test_compile_util.h"

namespace {

// Runs short scripts against the synth bridge and checks what they leave behind. A test joins
// script text, hands it to Prog, runs it, and reads the script's variables back by name; some
// tests also read the log, captured stdout or a container held by the VM. Table tests put their
// answer in r, often several results packed into one number by powers of ten. Order matters inside
// the scripts: the prelude creates the instance before the case uses it, and queued controller
// changes must be rendered before they can be read.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new cv_song::Env);

using comptest::Prog;

// Slot s is an offline instance whose edits need no lock; g and h are two
// Generators on it.
const char* kHead =
    "s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
    "g = cv_new_module(s, \"Generator\", \"G\", 10, 20)\n"
    "h = cv_new_module(s, \"Generator\")\n";

// One script fragment and the integer it must leave in r. The fragment runs after kHead, so it may
// use s, g and h freely. Since one number is compared, fragments weigh partial results by 10, 100
// and so on; a refusal of -1 then lowers its own digit, which helps to see which part of a failing
// case went wrong.
struct Case {
    const char* name;
    const char* src;
    int32_t want;
};

// Gives each case its own Prog, so modules, links and slots made by one fragment cannot reach the
// next. A script that fails to run ends this helper through ASSERT_TRUE and skips the rest of the
// table, while a wrong r is recorded and the loop goes on. The trace carries the case name, as all
// failures come from the same two lines.
void run_cases(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        Prog p(std::string(kHead) + c.src + "\n");
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("r").i, c.want);
    }
}

// Covers creating, finding, removing and describing modules. The Output is module 0, so g is 1 and
// h is 2 after kHead, and many expected numbers below rest on that: g * 10 + h gives 12.
TEST(CvNet, ModuleCases) {
    // Worked values: the unknown type gives -1 * 10 + 1 + 0 = -9, where the 1 shows the module
    // count unchanged. Removing two bad numbers gives -100 - 10 + 1 = -109, the 1 being G still
    // found. Positions and tuning pack the first value into the low 16 bits and the second above
    // it, so x = -2 reads back as 0xfffe. Selecting g returns something other than g, hence 100 +
    // 1 = 101. Property getters give 0 for a bad module, while setters give -1.
    const Case cases[] = {
        {"new modules are numbered after the Output", "r = g * 10 + h", 12},
        {"module count includes the Output and free slots", "r = cv_get_number_of_modules(s) >= 3", 1},
        {"unknown type adds nothing",
         "c = cv_get_number_of_modules(s) r = cv_new_module(s, \"NoSuchType\") * 10 + "
         "(cv_get_number_of_modules(s) == c) "
         "+ (cv_find_module(s, \"NoSuchType\") + 1) * 100",
         -9},
        {"new module two params required", "r = cv_new_module(s)", -1},
        {"new module bad slot", "r = cv_new_module(7, \"Generator\")", -1},
        {"second name made unique",
         "k = cv_new_module(s, \"Generator\") n = cv_get_module_name(s, k) r = (strcmp(n, \"Generator\") != "
         "0) * 10 + "
         "(cv_find_module(s, \"Generator\") == h)",
         11},
        {"find by name", "r = cv_find_module(s, \"G\")", 1},
        {"find missing", "r = cv_find_module(s, \"nope\")", -1},
        {"type name", "t = cv_get_module_type(s, g) r = strcmp(t, \"Generator\")", 0},
        {"type of the Output", "t = cv_get_module_type(s, 0) r = strcmp(t, \"Output\")", 0},
        {"type of a free slot", "r = cv_get_module_type(s, 40)", -1},
        {"flags of a generator",
         "r = cv_get_module_flags(s, g) & (CV_MODULE_FLAG_EXISTS | CV_MODULE_FLAG_GENERATOR | "
         "CV_MODULE_FLAG_MUTE)",
         3},
        {"flags of the Output", "r = cv_get_module_flags(s, 0) & CV_MODULE_FLAG_EXISTS", 1},
        {"flags of a removed module", "cv_remove_module(s, g) r = cv_get_module_flags(s, g)", 0},
        {"flags bad numbers",
         "r = cv_get_module_flags(s, -1) + cv_get_module_flags(s, 99) + cv_get_module_flags(9, 1)", 0},
        {"removed module not found", "cv_remove_module(s, g) r = cv_find_module(s, \"G\")", -1},
        {"remove a free slot",
         "r = cv_remove_module(s, 55) * 100 + cv_remove_module(s, -1) * 10 + (cv_find_module(s, \"G\") == g)",
         -109},
        {"the Output is not removed",
         "cv_connect_module(s, g, 0) r = cv_remove_module(s, 0) * 100 + "
         "(cv_get_module_flags(s, 0) & CV_MODULE_FLAG_EXISTS) * 10 + cv_render(s, new(256, 1, INT16))",
         -100 + 10 + 2},
        {"links with a free slot",
         "r = cv_connect_module(s, g, 40) + cv_connect_module(s, 40, 0) + cv_disconnect_module(s, 40, g) + "
         "cv_disconnect_module(s, g, -1) + (cv_get_module_flags(s, g) >> CV_MODULE_INPUTS_OFF) * 10",
         -4},
        {"rename", "cv_set_module_name(s, g, \"Bass\") r = cv_find_module(s, \"Bass\")", 1},
        {"rename bad module", "r = cv_set_module_name(s, 60, \"x\")", -1},
        {"position packed", "r = cv_get_module_xy(s, g)", 10 | (20 << 16)},
        {"negative position", "cv_set_module_xy(s, g, -2, 3) r = cv_get_module_xy(s, g)", 0xfffe | (3 << 16)},
        {"colour", "cv_set_module_color(s, g, 0x123456) r = cv_get_module_color(s, g)", 0x123456},
        {"colour drops the top byte", "cv_set_module_color(s, g, 0x7f010203) r = cv_get_module_color(s, g)",
         0x010203},
        {"tuning packed",
         "cv_set_module_finetune(s, g, -1) cv_set_module_relnote(s, g, 12) r = cv_get_module_finetune(s, g)",
         0xffff | (12 << 16)},
        {"property getters of a bad module", "r = cv_get_module_xy(s, 60) + cv_get_module_color(9, 1)", 0},
        {"property setters of a bad module",
         "r = cv_set_module_xy(s, 60, 1, 1) + cv_set_module_finetune(9, 1, 1)", -2},
        {"selected module", "a = cv_selected_module(s, g) r = cv_selected_module(s) * 100 + (a != g)", 101},
        {"selecting a free slot keeps the old one",
         "cv_selected_module(s, h) cv_selected_module(s, 50) r = cv_selected_module(s)", 2},
        {"selected bad slot", "r = cv_selected_module(9)", 0},
        {"load module file missing", "r = cv_load_module(s, \"/nonexistent/m.csyn\")", -1},
        {"load module from no open file",
         "c = cv_get_number_of_modules(s) r = cv_fload_module(s, 77) * 100 + cv_fload_module(s, 0) * 10 + "
         "(cv_get_number_of_modules(s) == c) + (cv_find_module(s, \"Sampler\") == -1) * 1000",
         -100 - 10 + 1 + 1000},
        {"load module one param", "r = cv_load_module(s)", -1},
        {"sampler load into a Generator", "r = cv_sampler_load(s, g, \"x.wav\")", -1},
        {"vorbis load into the Output", "r = cv_vplayer_fload(s, 0, 0)", -1},
        {"metamodule load two params", "r = cv_metamodule_load(s, g)", -1},
        {"data load bad module", "r = cv_sampler_load(s, 60, \"x.wav\") + cv_sampler_fload(9, 1, 0)", -2},
        {"sampler par on a Generator", "r = cv_sampler_par(s, g, 0, 0, 0, 0)", 0},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The return value alone can't show why a load was refused: x.wav is not created by this test, so
// a missing file would also be an error. The log text proves that the module type was checked.
// cv_sampler_par returns 0 even when refused, which makes its log line the one sign of the
// refusal.
TEST(CvNet, DataLoadersCheckTheModuleType) {
    Prog p(std::string(kHead) +
           "a = cv_sampler_load(s, g, \"x.wav\")\nb = cv_vplayer_load(s, 0, \"x.ogg\")\n"
           "c = cv_sampler_par(s, h, 0, 1, 5, 1)\n");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("a").i, -1);
    EXPECT_EQ(p.get("b").i, -1);
    EXPECT_EQ(p.get("c").i, 0);
    std::string log = p.log();
    EXPECT_NE(log.find("Can't load data into the Generator module. Expected type - Sampler"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Can't load data into the Output module. Expected type - Vorbis player"),
              std::string::npos);
    // The message names the module by number; h is 2 because kHead creates it second.
    EXPECT_NE(log.find("cv_sampler_par(): module 2 is not a Sampler!"), std::string::npos);
}

// A plain WAV file: 16-bit mono, a ramp.
std::string write_wav(const char* name) {
    // The sandbox directory comes from the environment when it is set; otherwise the file goes to
    // /tmp.
    const char* dir = getenv("KESTREL_TEST_SANDBOX");
    std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    // One channel of two-byte samples: 1000 frames make 2000 bytes, and both size fields in the
    // header are derived from this number.
    const uint32_t frames = 1000, bytes = frames * 2;
    std::vector<uint8_t> f;
    // Writes the low byte first, as WAV requires, whatever the byte order of the host. 44100 is
    // 0xAC44 and goes out as 44 AC 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        f.push_back((uint8_t)v);
        f.push_back((uint8_t)(v >> 8));
    };
    // Copies exactly four characters, so a chunk name must be four long; this is why "fmt "
    // carries a trailing space.
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; i++) f.push_back((uint8_t)t[i]);
    };
    tag("RIFF");
    // The RIFF size counts what follows this field: 4 bytes of WAVE, 24 for the fmt chunk with its
    // header and 8 for the data header make 36, plus the samples, 2036 in all. It must change if a
    // chunk is added.
    u32(36 + bytes);
    tag("WAVE");
    tag("fmt ");
    // Length of the fmt body: the six fields up to the bits per sample take 2 + 2 + 4 + 4 + 2 + 2
    // = 16 bytes.
    u32(16);
    // Format 1 is uncompressed PCM; the next field is the channel count.
    u16(1);
    u16(1);
    u32(44100);
    // Bytes per second, 44100 frames of 2 bytes. This field and the frame size after it must
    // follow any change of rate, channels or sample width.
    u32(88200);
    u16(2);
    u16(16);
    tag("data");
    u32(bytes);
    // The ramp runs from -15000 to 999 * 30 - 15000 = 14970, inside the 16-bit range. For i below
    // 500 the unsigned subtraction wraps, and the cast to int16_t keeps the low 16 bits, which are
    // the wanted negative value.
    for (uint32_t i = 0; i < frames; i++) u16((uint16_t)(int16_t)(i * 30 - 15000));
    FILE* out = fopen(path.c_str(), "wb");
    if (out) {
        fwrite(f.data(), 1, f.size(), out);
        fclose(out);
    }
    return path;
}

// The same WAV file enters by two routes: into a Sampler that already exists, where success is 0,
// and through cv_load_module, which makes a module itself and returns its number. The type check
// on b shows that a sound file turns into a Sampler there.
TEST(CvNet, SoundFilesLoadIntoASampler) {
    std::string wav = write_wav("ramp.wav");
    Prog p(std::string(kHead) +
           "m = cv_new_module(s, \"Sampler\")\n"
           "a = cv_sampler_load(s, m, \"" +
           wav +
           "\")\n"
           "b = cv_load_module(s, \"" +
           wav +
           "\")\n"
           "t = cv_get_module_type(s, b)\nc = strcmp(t, \"Sampler\")\n");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("a").i, 0) << p.log();
    // A number above 0 means a new module, because 0 belongs to the Output and errors are
    // negative.
    EXPECT_GT(p.get("b").i, 0) << p.log();
    EXPECT_EQ(p.get("c").i, 0);
}

// Links are read back through the input and output lists, where -1 marks a free entry. A first
// link makes a list of two entries, so i[0] * 10 + i[1] for g into the Output is 10 - 1 = 9.
TEST(CvNet, LinkCases) {
    // Connecting h to g while g feeds h just removes the old link: g keeps an output list of 2
    // entries (200), both inputs of h are -1 (-20), and g has no inputs, so 180. The counts in the
    // flags are list sizes, not numbers of links: three sources into the Output give a list of
    // four, 1, 2, 3 and -1, hence 40000 + 4000 + 123 + 1.
    const Case cases[] = {
        {"connect and read back",
         "cv_connect_module(s, g, 0) i = cv_get_module_inputs(s, 0) r = i[0] * 10 + i[1]", 10 - 1},
        {"output list", "cv_connect_module(s, g, 0) o = cv_get_module_outputs(s, g) r = o[0] * 10 + o[1]",
         -1},
        {"connect twice toggles off",
         "cv_connect_module(s, g, h) cv_connect_module(s, g, h) i = cv_get_module_inputs(s, h) r = i[0] + "
         "i[1]",
         -2},
        {"reverse connect removes the first link",
         "cv_connect_module(s, g, h) cv_connect_module(s, h, g) i = cv_get_module_inputs(s, g) j = "
         "cv_get_module_inputs(s, h) "
         "r = ((cv_get_module_flags(s, g) >> CV_MODULE_OUTPUTS_OFF) & 255) * 100 + (j[0] + j[1]) * 10 + "
         "((cv_get_module_flags(s, g) >> CV_MODULE_INPUTS_OFF) & 255)",
         200 - 20},
        {"disconnect",
         "cv_connect_module(s, g, 0) r = cv_disconnect_module(s, g, 0) i = cv_get_module_inputs(s, 0) r = r "
         "+ i[0]",
         -1},
        {"disconnect unlinked", "r = cv_disconnect_module(s, g, h)", 0},
        {"three sources grow the input list",
         "k = cv_new_module(s, \"Generator\") cv_connect_module(s, g, 0) cv_connect_module(s, h, 0) "
         "cv_connect_module(s, k, 0) "
         "i = cv_get_module_inputs(s, 0) "
         "r = ((cv_get_module_flags(s, 0) & CV_MODULE_INPUTS_MASK) >> CV_MODULE_INPUTS_OFF) * 10000 + "
         "get_size(i) * 1000 + i[0] * 100 + i[1] * 10 + i[2] + (i[3] == -1)",
         40000 + 4000 + 123 + 1},
        {"no list yet", "r = cv_get_module_outputs(s, h)", -1},
        {"connect two params", "r = cv_connect_module(s, g)", -1},
        {"connect bad slot", "r = cv_connect_module(9, 1, 0)", -1},
        {"links of a bad module", "r = cv_get_module_inputs(s, 70) + cv_get_module_outputs(9, 0)", -2},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// The script holds one container, i, while it adds and removes links, and reads it after
// successive edits. The variables a, b, c, d and grown are therefore snapshots of the same
// container, and their order in the script is part of the test.
TEST(CvNet, LinkListsAreTheNetsOwn) {
    // The container is the module's list: links made and removed later show
    // in it; once the list is reallocated (a third link into a list of two)
    // or its module goes, it keeps the list as it was (stale, its own);
    // removing it leaves the module's list.
    Prog p(std::string(kHead) +
           "cv_connect_module(s, g, 0)\ni = cv_get_module_inputs(s, 0)\na = i[0] * 10 + i[1]\n"
           "cv_connect_module(s, h, 0)\nb = i[1]\ncv_disconnect_module(s, g, 0)\nc = i[0]\n"
           "k = cv_new_module(s, \"Generator\")\ncv_connect_module(s, g, 0)\nd = get_size(i)\n"
           "cv_connect_module(s, k, 0)\ngrown = get_size(i) + get_xsize(i)\n"
           "j = cv_get_module_inputs(s, 0)\nn = get_size(j) * 1000 + j[0] * 100 + j[1] * 10 + j[2]\n"
           "o = cv_get_module_outputs(s, k)\nq = o[0]\ncv_remove_module(s, k)\ngone = get_size(o)\n"
           "remove(i) remove(j) remove(o)\n"
           "l = cv_get_module_inputs(s, 0)\nkept = get_size(l) * 100 + l[0] * 10 + l[1]\n"
           "f = (cv_get_module_flags(s, 0) & CV_MODULE_INPUTS_MASK) >> CV_MODULE_INPUTS_OFF\n");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("a").i, 10 - 1);
    EXPECT_EQ(p.get("b").i, 2);          // the second link, written into the held list
    EXPECT_EQ(p.get("c").i, -1);         // the first one removed in place
    EXPECT_EQ(p.get("d").i, 2);          // g took the free entry: the list did not move
    EXPECT_EQ(p.get("grown").i, 2 + 2);  // the two entries before the move
    // The new list has four entries, of which g, h and k fill the first three in that order: g
    // took back the entry it had left, so it still comes before h.
    EXPECT_EQ(p.get("n").i, 4000 + 100 + 20 + 3);
    // The output list of k names the Output, module 0; this is a real entry, not an empty one,
    // which would be -1.
    EXPECT_EQ(p.get("q").i, 0);
    EXPECT_EQ(p.get("gone").i, 2);
    // Read after k is gone and the script has removed its own containers. The list still has four
    // entries and still holds g and h: 4 * 100 + 1 * 10 + 2 = 412.
    EXPECT_EQ(p.get("kept").i, 400 + 10 + 2);
    EXPECT_EQ(p.get("f").i, 4);
}

// One script walks through the life of pattern storage, taking a fresh view where an earlier one
// has gone stale. The sizes are small and differ from step to step so that an old view can be told
// from a new one by its byte count.
TEST(CvNet, PatternDataIsThePatternsCells) {
    // Bytes written into the container are the pattern's cells, and the
    // song plays them; cells written by the bridge show in the container.
    // Shrinking keeps the storage and the view; growing it, removing the
    // pattern, loading a project or removing the instance leave the view
    // with the cells as they were (stale, its own); a second view of the
    // same cells becomes empty.
    std::string path = ktest::sandbox_path("views.crvd");
    Prog p(
        "s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
        "g = cv_new_module(s, \"Generator\")\ncv_connect_module(s, g, 0)\n"
        "pt = cv_new_pattern(s, -1, 0, 0, 4, 32)\nd = cv_get_pattern_data(s, pt)\n"
        "d[8 * 2 + 32 * 3] = 61 d[8 * 2 + 32 * 3 + 1] = 100\n"
        "note = cv_get_pattern_event(s, pt, 2, 3, 0) * 1000 + cv_get_pattern_event(s, pt, 2, 3, 1)\n"
        "cv_set_pattern_event(s, pt, 1, 0, 70)\nseen = d[8]\n"
        "big = resize(d, 32, 33) * 10 + (get_ysize(d) == 32)\n"
        "d[0] = 58 d[1] = 129 d[2] = g + 1\ncv_play(s, 0)\nb = new(8192, 1, FLOAT32)\ncv_render(s, b)\n"
        "$i = 0 peak = 0\nwhile $i < 8192 { if b[$i] > peak { peak = b[$i] } $i + 1 }\ncv_stop(s)\n"
        "cv_set_pattern_size(s, pt, 2)\nshrunk = get_size(d)\n"
        "cv_set_pattern_size(s, pt, 4, 64)\ngrown = get_size(d) + get_xsize(d) + get_ysize(d)\n"
        "e = cv_get_pattern_data(s, pt)\nkept = get_ysize(e) * 1000 + e[8 * 2 + 32 * 3]\n"
        "c = cv_new_pattern(s, pt, 64, 0)\nf = cv_get_pattern_data(s, c)\ncv_remove_pattern(s, pt)\n"
        "removed = get_size(e) + get_size(f)\n"
        "q = cv_new_pattern(s, -1, 0, 0, 2, 2)\nh = cv_get_pattern_data(s, q)\n"
        "saved = cv_save(s, \"" +
        path + "\")\nloaded = cv_load(s, \"" + path +
        "\")\n"
        "reloaded = get_size(h)\n"
        "t = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\nw = cv_new_pattern(t, -1, 0, 0, "
        "1, 1)\n"
        "cv_connect_module(t, cv_new_module(t, \"Generator\"), 0)\n"
        "v = cv_get_pattern_data(t, w)\nk = cv_get_module_inputs(t, 0)\ncv_remove(t)\n"
        "instance = get_size(v) + get_size(k) + (k >= 0) * 100\nremove(v) remove(k) remove(d)\n");
    ASSERT_TRUE(p.run()) << p.error();
    // Written as bytes, read through the bridge: note 61 * 1000 + velocity 100.
    EXPECT_EQ(p.get("note").i, 61100);
    EXPECT_EQ(p.get("seen").i, 70);
    EXPECT_EQ(p.get("big").i, 11);  // the pattern's block cannot grow through its view
    EXPECT_GT(p.get("peak").f, 0.01f);
    // The pattern was cut to 2 tracks, but the view still spans all 4 * 8 * 32 = 1024 bytes of the
    // storage.
    EXPECT_EQ(p.get("shrunk").i, 4 * 8 * 32);
    EXPECT_EQ(p.get("grown").i, 32 * 32 + 32 + 32);  // 4 tracks of 8 bytes by 32 lines, as before
    // A fresh view shows the 64 lines of the grown pattern. The old offset still finds note 61,
    // because there are 4 tracks again and a line is still 32 bytes.
    EXPECT_EQ(p.get("kept").i, 64000 + 61);
    EXPECT_EQ(p.get("removed").i, 32 * 64);  // e keeps the cells; f, of the clone, shows them too
    EXPECT_EQ(p.get("saved").i, 0);
    EXPECT_EQ(p.get("loaded").i, 0);
    // The view was taken before cv_load replaced the project, and it keeps its 2 tracks by 2 lines
    // at 8 bytes a cell, 32 bytes.
    EXPECT_EQ(p.get("reloaded").i, 2 * 8 * 2);
    // After cv_remove(t), v still has its single 8-byte cell, k its two link entries, and the 100
    // shows that k was a valid container number.
    EXPECT_EQ(p.get("instance").i, 8 + 2 + 100);
}

// Scaled values run from 0 to 0x8000 over the controller's range, so the default 128 of 256 reads
// as 0x4000. The waveform case gives 108: type 1 times 100 plus a maximum of 8, left unscaled
// although scaling was asked for. Bad numbers give 0 from the value getters but -1 from the name
// getter and the setter; a setter call with too few parameters gives 0.
TEST(CvNet, ControllerCases) {
    // Controller 0 of the Generator: volume, scaled, 0..256, default 128;
    // controller 1: waveform, a real value.
    const Case cases[] = {
        {"count", "r = cv_get_number_of_module_ctls(s, g) > 2", 1},
        {"count of a bad module",
         "r = cv_get_number_of_module_ctls(s, 60) + cv_get_number_of_module_ctls(9, 1)", 0},
        {"name", "n = cv_get_module_ctl_name(s, g, 0) r = get_size(n) > 0", 1},
        {"name of a bad controller", "r = cv_get_module_ctl_name(s, g, 127)", -1},
        {"real value", "r = cv_get_module_ctl_value(s, g, 0)", 128},
        {"scaled value", "r = cv_get_module_ctl_value(s, g, 0, 1)", 0x4000},
        {"min max", "r = cv_get_module_ctl_min(s, g, 0) * 1000 + cv_get_module_ctl_max(s, g, 0)", 256},
        {"scaled max", "r = cv_get_module_ctl_max(s, g, 0, 1)", 0x8000},
        {"real-typed controller is not scaled",
         "r = cv_get_module_ctl_max(s, g, 1, 1) + cv_get_module_ctl_type(s, g, 1) * 100", 108},
        {"bad controller", "r = cv_get_module_ctl_value(s, g, -1) + cv_get_module_ctl_max(s, g, 200)", 0},
        {"set three params", "r = cv_set_module_ctl_value(s, g, 0)", 0},
        {"set bad controller", "r = cv_set_module_ctl_value(s, g, 99, 1)", -1},
        {"set bad module", "r = cv_set_module_ctl_value(s, 60, 0, 1) + cv_set_module_ctl_value(9, 1, 0, 1)",
         -2},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// Setting a controller queues an event for the engine, so the new value is read after rendering.
// The cases also pin the limits: 100000 ends as 256, -5 as 0, and a scaled 0x8000 as the full 256.
TEST(CvNet, ControllerChangesArriveAfterRendering) {
    const struct {
        // A whole script statement. Its spelling matters, since the check below searches it for
        // the controller number.
        const char* set;
        int32_t want;
    } cases[] = {
        {"cv_set_module_ctl_value(s, g, 0, 64)", 64},
        {"cv_set_module_ctl_value(s, g, 0, 0x8000, 1)", 256},
        {"cv_set_module_ctl_value(s, g, 0, 100000)", 256},
        {"cv_set_module_ctl_value(s, g, 0, -5)", 0},
        {"cv_set_module_ctl_value(s, g, 1, 3)", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // v is read before the change to prove that the start value is the default; without it, a
        // case whose value was already in place could pass unnoticed.
        Prog p(std::string(kHead) + "v = cv_get_module_ctl_value(s, g, 0)\n" + c.set +
               "\nb = new(4096, 1, FLOAT32)\ncv_render(s, b)\ncv_render(s, b)\n"
               "r0 = cv_get_module_ctl_value(s, g, 0)\nr1 = cv_get_module_ctl_value(s, g, 1)\n");
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("v").i, 128);
        // Chooses which result to compare from the text of the statement: "g, 1," means controller
        // 1, anything else controller 0. A case for another controller needs its own readback in
        // the script and its own branch here.
        EXPECT_EQ(std::string(c.set).find("g, 1,") != std::string::npos ? p.get("r1").i : p.get("r0").i,
                  c.want);
    }
}

// Event handling is tested through slot reuse: the value queued for g, 200, would show up in the
// new module if events were matched by slot number alone.
TEST(CvNet, EventsForARemovedModuleAreDropped) {
    // A controller change queued for g, which goes before the render: the
    // Generator that takes g's slot keeps its own value; the change queued
    // for h still arrives.
    Prog p(std::string(kHead) +
           "cv_set_module_ctl_value(s, g, 0, 200)\ncv_set_module_ctl_value(s, h, 0, 64)\n"
           "cv_remove_module(s, g)\nk = cv_new_module(s, \"Generator\")\n"
           "cv_render(s, new(4096, 1, FLOAT32))\n"
           "vk = cv_get_module_ctl_value(s, k, 0)\nvh = cv_get_module_ctl_value(s, h, 0)\n");
    ASSERT_TRUE(p.run()) << p.error();
    // The test rests on this: had the new module taken another slot, its default value would say
    // nothing about the dropped event.
    EXPECT_EQ(p.get("k").i, 1);  // g's slot
    EXPECT_EQ(p.get("vk").i, 128);
    EXPECT_EQ(p.get("vh").i, 64);
}

// cv_get_module_scope returns a number of samples, bounded by the container and by the optional
// count: a container of 256 gives 256, and a count of 10 gives 10. A missing container or
// parameter gives -1, but a bad channel or module gives 0.
TEST(CvNet, ScopeAndCurveCases) {
    const Case cases[] = {
        {"scope needs a container", "r = cv_get_module_scope(s, 0, 0, -1)", -1},
        {"scope three params", "r = cv_get_module_scope(s, 0, 0)", -1},
        {"scope of the Output", "b = new(256, 1, INT16) r = cv_get_module_scope(s, 0, 0, b)", 256},
        {"scope count limited", "b = new(256, 1, INT16) r = cv_get_module_scope(s, 0, 0, b, 10)", 10},
        {"scope into INT64 leaves data", "b = new(8, 1, INT64) r = cv_get_module_scope(s, 0, 0, b)", 8},
        {"scope bad channel", "b = new(8, 1, INT16) r = cv_get_module_scope(s, 0, 2, b)", 0},
        {"scope bad module",
         "b = new(8, 1, INT16) r = cv_get_module_scope(s, 60, 0, b) + cv_get_module_scope(9, 0, 0, b)", 0},
        {"curve needs FLOAT32", "c = new(16, 1, INT16) r = cv_module_curve(s, g, 0, c, 16, 0)", 0},
        {"curve five params", "c = new(16, 1, FLOAT32) r = cv_module_curve(s, g, 0, c, 16)", 0},
        {"curve bad module", "c = new(16, 1, FLOAT32) r = cv_module_curve(s, 60, 0, c, 16, 0)", 0},
    };
    run_cases(cases, sizeof(cases) / sizeof(cases[0]));
    // The table can't tell the refusals of cv_module_curve apart, because a wrong type, a missing
    // parameter and a bad module all return 0. This extra run repeats the wrong type and looks for
    // its message in the log.
    Prog p(std::string(kHead) + "c = new(16, 1, INT16)\nr = cv_module_curve(s, g, 0, c, 16, 0)\n");
    ASSERT_TRUE(p.run());
    EXPECT_NE(p.log().find("cv_module_curve(): data container type must be FLOAT32"), std::string::npos);
}

// The script variable p is a pattern, unlike the C++ variable p below, which is the program. A
// second argument of -1 to cv_new_pattern makes a pattern with its own cells; a pattern number
// makes a clone of that one.
TEST(CvNet, PatternCases) {
    // p is a fresh default pattern on s.
    const char* kPat = "p = cv_new_pattern(s, -1, 0, 0)\n";
    const Case cases[] = {
        {"default size", "r = cv_get_pattern_tracks(s, p) * 1000 + cv_get_pattern_lines(s, p)", 16064},
        {"given size and place",
         "q = cv_new_pattern(s, -1, 32, 5, 4, 8) r = cv_get_pattern_tracks(s, q) * 1000 + "
         "cv_get_pattern_lines(s, q) + "
         "cv_get_pattern_x(s, q) * 100000 + cv_get_pattern_y(s, q) * 10000000",
         53204008},
        {"three params", "r = cv_new_pattern(s, -1, 0)", -1},
        {"count", "r = cv_get_number_of_patterns(s) > 0", 1},
        {"count bad slot", "r = cv_get_number_of_patterns(9)", 0},
        {"named and found",
         "q = cv_new_pattern(s, -1, 64, 0, 4, 4, 0, \"verse\") r = (cv_find_pattern(s, \"verse\") == q) + "
         "strcmp(cv_get_pattern_name(s, q), \"verse\") * 10",
         1},
        {"no name", "r = cv_get_pattern_name(s, p)", -1},
        {"rename", "cv_set_pattern_name(s, p, \"chorus\") r = cv_find_pattern(s, \"chorus\") == p", 1},
        {"find missing", "r = cv_find_pattern(s, \"nope\")", -1},
        {"move", "cv_set_pattern_xy(s, p, 96, 3) r = cv_get_pattern_x(s, p) * 10 + cv_get_pattern_y(s, p)",
         963},
        {"getters of a bad pattern",
         "r = cv_get_pattern_x(s, -1) + cv_get_pattern_y(s, 99) + cv_get_pattern_tracks(9, 0) + "
         "cv_get_pattern_lines(s, p + 1)",
         -4},
        {"set event writes only the note",
         "cv_set_pattern_event(s, p, 1, 2, 50, 60, 3, 0x0201, 777) cv_set_pattern_event(s, p, 1, 2, 61) "
         "r = cv_get_pattern_event(s, p, 1, 2, 0) * 1000 + cv_get_pattern_event(s, p, 1, 2, 1) + "
         "cv_get_pattern_event(s, p, 1, 2, 2) * 100000 + (cv_get_pattern_event(s, p, 1, 2, 3) == 0x0201) * "
         "10000000 + "
         "(cv_get_pattern_event(s, p, 1, 2, 4) == 777) * 100000000",
         110361060},
        {"fields truncated to their width",
         "cv_set_pattern_event(s, p, 0, 0, 0x1ff, 0, 0x12345) "
         "r = cv_get_pattern_event(s, p, 0, 0, 0) * 100000 + cv_get_pattern_event(s, p, 0, 0, 2)",
         255 * 100000 + 0x2345},
        {"column 5", "r = cv_get_pattern_event(s, p, 0, 0, 5)", -1},
        {"track and line outside",
         "r = cv_set_pattern_event(s, p, 16, 0, 1) + cv_set_pattern_event(s, p, 0, 64, 1) + "
         "cv_set_pattern_event(s, p, -1, 0, 1) + "
         "cv_get_pattern_event(s, p, 0, -1, 0)",
         -4},
        {"event of a bad pattern",
         "r = cv_set_pattern_event(s, 40, 0, 0, 1) + cv_get_pattern_event(9, p, 0, 0, 0)", -2},
        {"set event four params", "r = cv_set_pattern_event(s, p, 0, 0)", -1},
        {"shrinking keeps the storage",
         "cv_set_pattern_size(s, p, 8) r = cv_get_pattern_tracks(s, p) * 10 + cv_set_pattern_event(s, p, 8, "
         "0, 1)",
         159},
        {"shrunk pattern grows back",
         "cv_set_pattern_size(s, p, 8) cv_set_pattern_size(s, p, 16) r = cv_set_pattern_event(s, p, 8, 0, 1)",
         0},
        {"growing keeps the cells",
         "cv_set_pattern_event(s, p, 15, 63, 42) cv_set_pattern_event(s, p, 3, 1, 7) cv_set_pattern_size(s, "
         "p, 32, 128) "
         "r = cv_get_pattern_event(s, p, 15, 63, 0) * 1000 + cv_get_pattern_event(s, p, 3, 1, 0) * 10 + "
         "cv_get_pattern_event(s, p, 31, 127, 0) + cv_get_pattern_event(s, p, 16, 63, 0)",
         42070},
        {"size of a bad pattern", "r = cv_set_pattern_size(s, 77, 4)", -1},
        {"mute",
         "a = cv_pattern_mute(s, p, 1) b = cv_pattern_mute(s, p, -1) c = cv_pattern_mute(s, p, 0) "
         "r = a * 100 + b * 10 + c + cv_pattern_mute(s, p, 7) * 1000",
         11},
        {"mute bad pattern", "r = cv_pattern_mute(s, 33, 1)", -1},
        {"data is the cells",
         "q = cv_new_pattern(s, -1, 0, 0, 4, 32) cv_set_pattern_event(s, q, 2, 3, 99) d = "
         "cv_get_pattern_data(s, q) "
         "r = get_xsize(d) * 10000 + get_ysize(d) * 100 + (get_type(d) == INT8) + d[8 * 2 + 32 * 3] * "
         "1000000",
         99323201},
        {"data of a bad pattern", "r = cv_get_pattern_data(s, -5)", -1},
        {"clone shares the cells",
         "c = cv_new_pattern(s, p, 128, 0) cv_set_pattern_event(s, c, 0, 0, 33) "
         "r = (c != p) * 100 + cv_get_pattern_event(s, p, 0, 0, 0) - 33 + cv_get_pattern_x(s, c) - 128",
         100},
        {"removing the parent removes the clone",
         "c = cv_new_pattern(s, p, 128, 0) cv_remove_pattern(s, p) r = cv_get_pattern_x(s, c) + "
         "cv_get_pattern_x(s, p)",
         -2},
        {"removing a clone keeps the parent",
         "c = cv_new_pattern(s, p, 128, 0) cv_remove_pattern(s, c) r = cv_get_pattern_x(s, c) * 10 + "
         "cv_get_pattern_x(s, p)",
         -10},
        {"clone of a missing pattern", "r = cv_new_pattern(s, 50, 0, 0)", -1},
        {"remove bad slot", "r = cv_remove_pattern(9, 0)", -1},
        // Sizes whose byte count wraps (to 32 bytes) or cannot be allocated
        // are refused; no pattern is left behind and playing stays quick.
        {"wrapping size",
         "r = cv_new_pattern(s, -1, 0, 0, 1824726041, 1263665316) + cv_set_pattern_event(s, 1, 1000, 1000, "
         "60)",
         -2},
        {"size beyond memory",
         "r = cv_new_pattern(s, -1, 0, 0, 100000, 100000) * 10 + cv_get_pattern_tracks(s, 1) + "
         "cv_get_number_of_patterns(s) * 100",
         1600 - 11},
        {"play after a refused size",
         "cv_new_pattern(s, -1, 0, 0, 1824726041, 1263665316) cv_play(s) r = cv_get_status(s)", 1},
        {"growing beyond memory",
         "cv_set_pattern_size(s, p, 40000000, 100000000) r = cv_get_pattern_tracks(s, p) * 1000 + "
         "cv_get_pattern_lines(s, p)",
         16064},
        {"far pattern",
         "q = cv_new_pattern(s, -1, 2000000000, 0, 1, 16) cv_play(s) r = cv_get_status(s) * 100 + "
         "cv_get_length_lines(s) - 2000000000",
         116},
        {"moved to the last line", "cv_set_pattern_xy(s, p, 2147483647, 0) r = cv_get_length_lines(s)",
         2147483647},
    };
    // The loop does the work of run_cases here because kPat has to stand between kHead and the
    // fragment; it keeps the same rule of one fresh program for each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Appended: GCC's bounds warning misreads the chain of temporaries
        // under ThreadSanitizer.
        std::string src = kHead;
        src += kPat;
        src += c.src;
        src += "\n";
        Prog p(src);
        ASSERT_TRUE(p.run()) << p.error();
        EXPECT_EQ(p.get("r").i, c.want);
    }
}

// kHead can't serve here, since its one-thread flag lifts the need for the lock. Each call runs
// twice in one script, first outside the lock and then inside it, so the two results differ by
// nothing but the lock.
TEST(CvNet, EditsNeedTheLock) {
    // Without one-thread mode each structural edit is refused outside the
    // lock with its own message, and works inside it.
    const struct {
        const char* call;
        // The function name that the message must start with. It need not match the script call:
        // disconnecting reports the name used for connecting.
        const char* who;
    } cases[] = {
        {"cv_new_module(s, \"Generator\")", "tur_vm_cv_new_module"},
        {"cv_remove_module(s, 1)", "tur_vm_cv_remove_module"},
        {"cv_connect_module(s, 1, 0)", "tur_vm_cv_connect_module"},
        {"cv_disconnect_module(s, 1, 0)", "tur_vm_cv_connect_module"},
        {"cv_new_pattern(s, -1, 0, 0)", "tur_vm_cv_new_pat"},
        {"cv_remove_pattern(s, 0)", "tur_vm_cv_remove_pat"},
        {"cv_set_pattern_xy(s, 0, 1, 1)", "tur_vm_cv_set_pat_xy"},
        {"cv_set_pattern_size(s, 0, 4)", "tur_vm_cv_set_pat_size"},
        {"cv_set_pattern_name(s, 0, \"x\")", "tur_vm_cv_set_pat_name"},
        {"cv_pattern_mute(s, 0, 1)", "tur_vm_cv_pat_mute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        // The setup runs under the lock and makes module 1 and pattern 0, the numbers written into
        // the calls above. The checks of m and q guard that assumption.
        Prog p(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\n"
                           "cv_lock(s) m = cv_new_module(s, \"Generator\") q = cv_new_pattern(s, -1, 0, 0) "
                           "cv_unlock(s)\n"
                           "out = ") +
               c.call + "\ncv_lock(s)\nin = " + c.call + "\ncv_unlock(s)\n");
        // The refusal is looked for on stdout here, not in the program's log. The capture ends
        // before the first ASSERT, so that a failing script can't leave it switched on for later
        // tests.
        testing::internal::CaptureStdout();
        bool ok = p.run();
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << p.error();
        EXPECT_EQ(p.get("m").i, 1);
        EXPECT_EQ(p.get("q").i, 0);
        EXPECT_EQ(p.get("out").i, -1);
        // Successful calls return different things, such as the number 2 for the second new
        // module, so the check is for a result that is not negative. For the removal of module 1
        // it also shows that the refused call had left the module in place.
        EXPECT_GE(p.get("in").i, 0);
        EXPECT_NE(
            out.find(std::string(c.who) + " error: use it within { cv_lock() ... cv_unlock() } block only!"),
            std::string::npos)
            << out;
    }
}

// Both passes use the same song and differ in the mute flag alone, so silence in the second pass
// can't be put down to a missing link or note.
TEST(CvNet, ScriptBuiltSongPlaysItsNote) {
    // A Generator linked to the Output and one note in a pattern: playing
    // renders sound; with the pattern muted it stays silent.
    for (int mute = 0; mute < 2; mute++) {
        SCOPED_TRACE(mute);
        // The net is built under the lock because this instance lacks the one-thread flag. Writing
        // the cell comes after cv_unlock, as cv_set_pattern_event is not among the edits that need
        // the lock. The module column holds g + 1, and peak keeps the highest positive sample of
        // the buffer.
        Prog p(std::string("s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_lock(s)\n"
                           "g = cv_new_module(s, \"Generator\")\ncv_connect_module(s, g, 0)\n"
                           "p = cv_new_pattern(s, -1, 0, 0, 4, 16)\n"
                           "cv_pattern_mute(s, p, ") +
               std::to_string(mute) +
               ")\ncv_unlock(s)\ncv_set_pattern_event(s, p, 0, 0, 58, 129, g + 1)\n"
               "cv_play(s, 0)\nb = new(8192, 1, FLOAT32)\ncv_render(s, b)\n"
               "$i = 0 peak = 0\nwhile $i < 8192 { if b[$i] > peak { peak = b[$i] } $i + 1 }\n");
        ASSERT_TRUE(p.run()) << p.error();
        // Muted output must be exactly zero, not merely quiet; the audible pass just needs to
        // clear a low threshold.
        if (mute)
            EXPECT_EQ(p.get("peak").f, 0.0f);
        else
            EXPECT_GT(p.get("peak").f, 0.01f);
    }
}

TEST(CvNet, ScriptBuiltProjectSavesAndLoadsBack) {
    // What the script built (names, a link, a controller, cells, a muted
    // pattern) comes back from the saved file in a second instance.
    std::string path = ktest::sandbox_path("net.crvd");
    // The render before cv_save is needed: the volume change is queued, and without it the file
    // could still hold the default 128 instead of 200. The second instance t starts without the
    // modules of s, so what is found there came from the file.
    Prog p(std::string(kHead) +
           "cv_connect_module(s, g, 0)\ncv_set_module_ctl_value(s, g, 0, 200)\n"
           "cv_render(s, new(2048, 1, FLOAT32))\n"
           "q = cv_new_pattern(s, -1, 16, 2, 4, 8, 0, \"intro\")\n"
           "cv_set_pattern_event(s, q, 3, 7, 61, 100, g + 1, 0x0100, 300)\ncv_pattern_mute(s, q, 1)\n"
           "saved = cv_save(s, \"" +
           path +
           "\")\n"
           "t = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\nloaded = cv_load(t, \"" +
           path +
           "\")\n"
           "m = cv_find_module(t, \"G\")\ni = cv_get_module_inputs(t, 0)\n"
           "vol = cv_get_module_ctl_value(t, m, 0)\nk = cv_find_pattern(t, \"intro\")\n"
           "note = cv_get_pattern_event(t, k, 3, 7, 0)\nval = cv_get_pattern_event(t, k, 3, 7, 4)\n"
           "mx = cv_get_pattern_x(t, k)\nmuted = cv_pattern_mute(t, k, -1)\n");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("saved").i, 0);
    EXPECT_EQ(p.get("loaded").i, 0);
    EXPECT_EQ(p.get("m").i, 1);
    // The script variable holds a container number, which the VM turns into the container itself.
    // Link entries are 32-bit integers, and the first one must be 1, the number that G kept
    // through the save.
    tur_container* in = tur_vm_get_container(p.get("i").i, p.vm);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(((int32_t*)in->data)[0], 1);
    EXPECT_EQ(p.get("vol").i, 200);
    EXPECT_GE(p.get("k").i, 0);
    EXPECT_EQ(p.get("note").i, 61);
    // 300 does not fit in one byte, so this also checks that the value column is stored at its
    // full width.
    EXPECT_EQ(p.get("val").i, 300);
    EXPECT_EQ(p.get("mx").i, 16);
    EXPECT_EQ(p.get("muted").i, 1);
}

TEST(CvNet, LoadModuleFileAddsTheModule) {
    // A single-module file saved from C++ loads as a new module under its
    // own name, made unique beside the module it came from.
    std::string path = ktest::sandbox_path("one.csyn");
    {
        // The inner scope ends this program before the second one starts; the file is all that
        // passes between them.
        Prog p(std::string(kHead) + "cv_set_module_name(s, g, \"Lead\")\n");
        ASSERT_TRUE(p.run());
        // Module 1 is g, and s is the first instance the script made, hence slot 0 of the VM.
        ASSERT_EQ(corvid_save_module(1, path.c_str(), 0, p.vm->synth[0]->engine), 0);
    }
    // This program also names its own g "Lead", so that the name in the file clashes on loading.
    // The file is then loaded a second time through an open handle, which the script closes
    // itself.
    Prog p(std::string(kHead) + "cv_set_module_name(s, g, \"Lead\")\na = cv_load_module(s, \"" + path +
           "\", 7, 9)\nn = cv_get_module_name(s, a)\nxy = cv_get_module_xy(s, a)\n"
           "f = fopen(\"" +
           path +
           "\", \"rb\")\nb = cv_fload_module(s, f)\nfclose(f)\n"
           "t = cv_get_module_type(s, b)\nr = strcmp(t, \"Generator\")\n");
    ASSERT_TRUE(p.run()) << p.error();
    // Modules 1 and 2 are taken by g and h, so a loaded module must get a higher number; the one
    // loaded second must come after the first.
    EXPECT_GT(p.get("a").i, 2);
    EXPECT_GT(p.get("b").i, p.get("a").i);
    EXPECT_EQ(p.get("r").i, 0);
    tur_container* n = tur_vm_get_container(p.get("n").i, p.vm);
    ASSERT_NE(n, nullptr);
    // Just the first four characters are compared, because making the name unique changes the
    // rest. The size is passed explicitly, so the text need not end in a zero byte.
    EXPECT_EQ(std::string((const char*)n->data, n->size).substr(0, 4), "Lead");
}

TEST(CvNet, ProjectLoadedIntoAMetaModulePlays) {
    // The bridge song loaded into a MetaModule by name and by handle: silent
    // until a note restarts its patterns, then its first note (A4) sounds.
    std::string path = ktest::sandbox_path("inner.crvd");
    // The inner project has to be on disk before the script runs, since the script opens it by
    // path.
    ASSERT_EQ(cv_song::write(path), 0);
    // The load into the Output and the load of a missing file must both fail, and the later load
    // by handle must still work. The two controller changes are queued, so mode is read after the
    // quiet render has delivered them. The note is sent after that render, which keeps the first
    // buffer free of it; the event names the module as m + 1.
    Prog p(
        "s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\ncv_lock(s)\nm = cv_new_module(s, \"MetaModule\")\n"
        "cv_connect_module(s, m, 0)\ncv_unlock(s)\n"
        "loaded = cv_metamodule_load(s, m, \"" +
        path +
        "\")\n"
        "wrong = cv_metamodule_load(s, 0, \"" +
        path +
        "\")\n"
        "missing = cv_metamodule_load(s, m, \"/nonexistent/x.crvd\")\n"
        "f = fopen(\"" +
        path +
        "\", \"rb\")\nfloaded = cv_metamodule_fload(s, m, f)\nfclose(f)\n"
        "cv_set_module_ctl_value(s, m, 2, 1)\ncv_set_module_ctl_value(s, m, 1, 200)\n"
        "quiet = new(4096, 1, FLOAT32)\ncv_render(s, quiet)\n"
        "mode = cv_get_module_ctl_value(s, m, 2)\n"
        "cv_send_event(s, 0, 60, 129, m + 1)\n"
        "b = new(60000, 1, FLOAT32)\ncv_render(s, b)\n");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("loaded").i, 0);
    EXPECT_EQ(p.get("wrong").i, -1);
    EXPECT_EQ(p.get("missing").i, -1);
    EXPECT_EQ(p.get("floaded").i, 0);
    EXPECT_EQ(p.get("mode").i, 1);
    // Copies every second value, the left channel. A container that is not found leaves d null and
    // gives an empty vector, and the i + 1 test drops a last frame that has no right sample. The
    // 60000 values of b become 30000 samples, about 0.68 seconds at 44100 Hz.
    auto samples = [&](const char* name) {
        tur_container* c = tur_vm_get_container(p.get(name).i, p.vm);
        const float* d = c ? (const float*)c->data : nullptr;
        std::vector<float> left;  // of the interleaved stereo frames
        for (int32_t i = 0; d && i + 1 < c->xsize; i += 2) left.push_back(d[i]);
        return left;
    };
    std::vector<float> quiet = samples("quiet"), b = samples("b");
    ASSERT_FALSE(b.empty());
    float qpeak = 0;
    // Absolute values are used so that a signal below zero counts as sound too.
    for (float x : quiet) qpeak = std::max(qpeak, std::fabs(x));
    EXPECT_EQ(qpeak, 0.0f);
    // Both tones are measured over the whole buffer, so their strengths can be compared directly.
    double low = cv_song::tone(b, 0, b.size(), cv_song::kLowHz),
           high = cv_song::tone(b, 0, b.size(), cv_song::kHighHz);
    EXPECT_GT(low, 0.005);
    // The ratio shows that the low note is what sounds: noise or a mix of both notes could pass
    // the threshold above, but would not leave the low tone ten times as strong as the high one.
    EXPECT_GT(low, 10 * high);
}

}  // namespace
