// The offline render tool: a recipe becomes a WAV of the expected length
// and content; bad recipes fail with a message naming the line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>
#include <cmath>
#include <algorithm>

#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

namespace {

// Runs the built corvid_render program through the shell and judges it by its exit status, its
// error text and the samples of the WAV it leaves in the sandbox. Text recipes go through run(),
// which captures stderr, while the --song calls build their own command line. read_wav() turns the
// result into interleaved stereo floats for the tests to measure. The version test also renders
// the same project bytes with an engine inside the test process and compares the two sample for
// sample.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new project_test::Env);

// The path comes back unquoted; each command line puts it in single quotes itself.
std::string tool() {
    return ktest::built_program("tools/corvid_render/corvid_render");
}

// The tool is built unless the build leaves the tools out.
#define NEED_TOOL()                                                                           \
    if (!ktest::tools_built()) GTEST_SKIP() << "built without the tools (KESTREL_TOOLS=OFF)"; \
    KTEST_NEED_BUILT(tool())

// status is the exit code, or -1 when the program did not exit normally; err is all it wrote to
// stderr.
struct ToolRun {
    int status;
    std::string err;
};

// args is pasted into the command as it stands, so the caller quotes any path in it. Each call
// overwrites recipe.txt and err.txt, which is why the error text is returned by value.
ToolRun run(const std::string& recipe, const std::string& args) {
    std::string path = ktest::sandbox_path("recipe.txt");
    // The temporary stream is destroyed at the end of this statement, so the recipe is flushed and
    // closed before the tool opens it.
    std::ofstream(path) << recipe;
    std::string errp = ktest::sandbox_path("err.txt");
    std::string cmd = '\'' + tool() + "' '" + path + "' " + args + " 2>'" + errp + "'";
    int st = system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(errp).rdbuf();
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ss.str()};
}

// Accepts just the plain layout with a 44-byte header: "RIFF" at 0, the sample rate at 24, "data"
// at 36, samples from 44. Anything else gives an empty vector and leaves *rate untouched, so
// callers set it to 0 first. The sample count comes from the file size, not from the header's size
// field, and the samples are taken as 32-bit floats without checking the format tag.
std::vector<float> read_wav(const std::string& path, int* rate) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> v;
    if (b.size() < 44 || memcmp(b.data(), "RIFF", 4) || memcmp(b.data() + 36, "data", 4)) return v;
    memcpy(rate, b.data() + 24, 4);
    v.resize((b.size() - 44) / 4);
    memcpy(v.data(), b.data() + 44, v.size() * 4);
    return v;
}

TEST(RenderTool, RecipeToWav) {
    // GTEST_SKIP returns from the enclosing function, so this has to stand in the test body itself
    // and come before the first use of the tool.
    NEED_TOOL();
    std::string wav = ktest::sandbox_path("out.wav");
    ToolRun r = run(R"(# a square at C5, panned hard left, released at 0.5 s
rate 22050
volume 256
length 1
module g Generator
ctl g 1 2        # square
ctl g 2 0        # pan left
ctl g 6 0        # stereo
ctl g 4 16       # release 1/16 s
link Output g
note 0 g 1 15360
off 0.5 g 1
)",
                    "-o '" + wav + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    int rate = 0;
    std::vector<float> v = read_wav(wav, &rate);
    EXPECT_EQ(rate, 22050);
    ASSERT_EQ(v.size(), 2u * 22050);
    float left = 0, right = 0, tail = 0;
    for (size_t i = 0; i < v.size(); i += 2) {
        // i / 2 is the frame number. The note ends at 0.5 s, frame 11025, and the release lasts
        // 22050 / 16 = 1378 frames; with 10 frames of slack, silence is demanded from frame 12414
        // on. The frames between are the fade and are not checked.
        if (i / 2 < 11025) {
            left = std::max(left, std::fabs(v[i]));
            right = std::max(right, std::fabs(v[i + 1]));
        } else if (i / 2 > 11025 + 22050 / 16 + 10) {
            tail = std::max(tail, std::fabs(v[i]));
        }
    }
    // The expected peak is about 0.499985. The tolerance of 1e-6 is tight enough to tell it from a
    // plain 0.5, which is 1.5e-5 away.
    EXPECT_NEAR(left, 0.5f * 32767 / 32768, 1e-6);
    EXPECT_EQ(right, 0.0f);
    EXPECT_EQ(tail, 0.0f);
}

// A project file written by hand: "Output" fed by a Generator named "lead".
TEST(RenderTool, LoadsAProjectsModules) {
    NEED_TOOL();
    std::string proj = ktest::sandbox_path("two.corvid");
    {
        std::ofstream f(proj, std::ios::binary);
        // Writes one block: a four-character id, a 32-bit payload size in the host's byte order,
        // then the payload. A size of 0 allows a null pointer.
        auto blk = [&](const char* id, const void* d, uint32_t n) {
            f.write(id, 4);
            f.write((const char*)&n, 4);
            f.write((const char*)d, n);
        };
        auto i32 = [&](const char* id, int32_t v) { blk(id, &v, 4); };
        f.write("CRVD\0\0\0\0", 8);
        i32("VERS", 0x02010300);
        char name[32] = "Output";
        // Modules are numbered in file order, so Output is 0 and this link to 1 names the "lead"
        // module written next. The recipe below has no link line, so the sound depends on this one
        // being loaded.
        int32_t input = 1;
        i32("SFFF", 1);
        blk("SNAM", name, 32);
        blk("SLNK", &input, 4);
        blk("SEND", nullptr, 0);
        // Leaves the final "t" of "Output" behind the new terminator, so the 32-byte field reads
        // as "lead" only up to its first null.
        strcpy(name, "lead");
        i32("SFFF", 1);
        blk("SNAM", name, 32);
        // The size of 10 is the nine letters and the terminating null.
        blk("STYP", "Generator", 10);
        blk("SLNK", nullptr, 0);
        i32("CVAL", 256);  // full volume
        blk("SEND", nullptr, 0);
    }
    std::string wav = ktest::sandbox_path("proj.wav");
    ToolRun r =
        run("project " + proj + "\nvolume 256\nlength 0.2\nnote 0 lead 1 15360 256\n", "-o '" + wav + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    int rate = 0;
    std::vector<float> v = read_wav(wav, &rate);
    ASSERT_EQ(rate, 44100);
    float peak = 0;
    for (float x : v) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.1f);
}

// A MIDI file played as a song: the length of its patterns and a second
// more, the notes at the engine's pitch of their cells, once through.
TEST(RenderTool, PlaysAMidiFile) {
    NEED_TOOL();
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no python3 with numpy";
    // Format 0, 96 ticks per quarter, 120 BPM: MIDI note 69 for a second,
    // then note 76 for a second.
    std::vector<uint8_t> trk = {0x00, 0xFF, 0x51, 3,    0x07, 0xA1, 0x20, 0x00, 0x90, 69,
                                100,  0x81, 0x40, 0x80, 69,   0,    0x00, 0x90, 76,   100,
                                0x81, 0x40, 0x80, 76,   0,    0x00, 0xFF, 0x2F, 0};
    // The track length is written in its last byte alone, which holds while trk stays under 256
    // bytes; it has 29 now.
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
                              1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, (uint8_t)trk.size()};
    f.insert(f.end(), trk.begin(), trk.end());
    std::string mid = ktest::sandbox_path("two.mid"), wav = ktest::sandbox_path("two.wav");
    std::ofstream(mid, std::ios::binary).write((const char*)f.data(), (std::streamsize)f.size());
    std::string errp = ktest::sandbox_path("err.txt");
    int st = system(
        ('\'' + tool() + "' --song '" + mid + "' -o '" + wav + "' >/dev/null 2>'" + errp + "'").c_str());
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    int rate = 0;
    std::vector<float> v = read_wav(wav, &rate);
    ASSERT_EQ(rate, 44100);
    // 33 lines (the last note off is on line 32) of 2756.25 frames at 120
    // BPM and speed 3, and a second more.
    ASSERT_EQ(v.size(), 2u * (90956 + 44100));
    // Cell note n sounds at 440 * 2^((n - 58) / 12) Hz: MIDI note m (cell
    // m + 1) at 440 * 2^((m - 57) / 12).
    std::string script = ktest::sandbox_path("freq.py");
    // Each note is measured over 0.28 s inside its second, clear of the edges. A Hann window, zero
    // padding to 16 times the length and a parabola through the log magnitudes around the peak
    // give a frequency finer than one bin. The wanted values are 880 Hz for note 69 and about
    // 1318.5 Hz for note 76; the 0.2% tolerance is far below a semitone's 6%. The exit status
    // carries the verdict, including near silence after 2 s.
    std::ofstream(script) << R"PY(
import numpy as np, sys
b = open(sys.argv[1], 'rb').read()
x = np.frombuffer(b[44:], dtype=np.float32).reshape(-1, 2)[:, 0].astype(np.float64)
def freq(a, z):
    s = x[int(a * 44100):int(z * 44100)]
    m = np.abs(np.fft.rfft(s * np.hanning(len(s)), 16 * len(s)))
    k = int(np.argmax(m))
    p, q, r = np.log(m[k - 1:k + 2])
    return (k + 0.5 * (p - r) / (p - 2 * q + r)) * 44100 / (16 * len(s))
ok = True
for (a, z, note) in ((0.02, 0.3, 69), (1.02, 1.3, 76)):
    f, want = freq(a, z), 440 * 2 ** ((note - 57) / 12)
    print("MIDI note %d: %.2f Hz (want %.2f)" % (note, f, want))
    ok = ok and abs(f / want - 1) < 0.002
tail = float(np.abs(x[2 * 44100:]).max())
print("after the song: peak %.6f" % tail)
sys.exit(0 if ok and tail < 1e-4 else 1)
)PY";
    std::string res = ktest::sandbox_path("freq.txt");
    // stderr joins the same file, so a Python traceback also shows up in the failure message.
    st = system((py + " '" + script + "' '" + wav + "' >'" + res + "' 2>&1").c_str());
    std::stringstream ss;
    ss << std::ifstream(res).rdbuf();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << ss.str();
    printf("%s", ss.str().c_str());
}

// A song keeps its file's version: an old project renders as the
// application plays it (a Generator whose attack older versions round down
// to 1,024 frames), sample for sample, and unlike the same project saved as
// new; a "version" line still overrides it.
TEST(RenderTool, SongKeepsTheFilesVersion) {
    NEED_TOOL();
    // Builds the same one-note song for either version and returns its saved bytes.
    auto project = [](uint32_t version) {
        corvid_engine* e = project_test::new_engine();
        int g = psynth_add_module(-1, psynth_find_module_type("Generator", e), "g", 0, 0, 0, 0, e->bpm,
                                  e->speed, e->net);
        EXPECT_GT(g, 0);
        psynth_do_command((uint32_t)g, PSYNTH_CMD_SETUP_DONE, e->net);
        *psynth_get_module((uint32_t)g, e->net)->ctls[3].val = 10;  // attack 10/256 s: 1,722 frames
        psynth_make_link(0, (uint32_t)g, e->net);
        int p = corvid_new_pattern(4, 1, 0, 0, 1, e);
        corvid_cell* c = corvid_get_cell(p, 0, 0, e);
        c->note = 49;
        // A cell stores the module's index plus one.
        c->mod = (uint16_t)(g + 1);
        // Set last, just before saving, so both songs are built by identical steps and differ only
        // in the version they are saved under.
        e->base_version = e->net->base_version = version;
        std::vector<uint8_t> b = project_test::save(e);
        project_test::free_engine(e);
        return b;
    };
    // The song as an engine of the application plays it.
    auto play = [](const std::vector<uint8_t>& b) {
        corvid_engine* e = project_test::new_engine();
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a lambda that returns one.
        EXPECT_EQ(project_test::load(b, e), 0);
        int lines = corvid_get_length_lines(e);
        // One second beyond the song, to match the extra second in the tool's output; the two
        // sizes are compared below.
        int64_t total = corvid_get_length_frames(0, lines, e) + 44100;
        std::vector<float> out((size_t)total * 2, 0.0f);
        e->autostop = 1;
        corvid_play(0, 1, -1, e);
        for (int64_t pos = 0; pos < total; pos += 1024) {
            corvid_render_request rq{};
            rq.out_type = 2;
            rq.out_buffer = out.data() + pos * 2;
            rq.out_channels = 2;
            // The last block is cut to what is left, so the render never writes past the end of
            // out.
            rq.frames = (int)std::min<int64_t>(1024, total - pos);
            rq.out_time = stime_ticks();
            corvid_render(&rq, e);
        }
        corvid_stop(e);
        project_test::free_engine(e);
        return out;
    };
    // With no recipe lines the song goes through --song; otherwise the lines are put ahead of a
    // "song" line in a recipe. In the first case status is the raw value from system(), not an
    // exit code, which is good enough for a comparison with 0. The name keeps each variant's files
    // apart.
    auto render = [](const std::vector<uint8_t>& b, const std::string& name,
                     const std::string& recipe_lines) {
        std::string proj = ktest::sandbox_path(name + ".corvid"), wav = ktest::sandbox_path(name + ".wav");
        std::ofstream(proj, std::ios::binary).write((const char*)b.data(), (std::streamsize)b.size());
        ToolRun r =
            recipe_lines.empty()
                ? ToolRun{system(('\'' + tool() + "' --song '" + proj + "' -o '" + wav + "' >/dev/null 2>&1")
                                     .c_str()),
                          ""}
                : run(recipe_lines + "song " + proj + "\n", "-o '" + wav + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        int rate = 0;
        return read_wav(wav, &rate);
    };
    const std::vector<uint8_t> old_song = project(0x01070000), new_song = project(PSYNTH_BASE_VERSION);
    const std::vector<float> old_heard = render(old_song, "old", ""), new_heard = render(new_song, "new", "");
    const std::vector<float> old_played = play(old_song);
    ASSERT_EQ(old_heard.size(), old_played.size());
    EXPECT_TRUE(old_heard == old_played) << "the old song renders unlike the application plays it";
    EXPECT_TRUE(new_heard == play(new_song));
    // Without this the equalities above could hold even if the version had no effect on the sound.
    EXPECT_FALSE(old_heard == new_heard) << "the two versions should sound different";
    // Holds as long as PSYNTH_BASE_VERSION renders this song like 0x02010300; if a later base
    // version changes the Generator's sound, this literal has to follow.
    EXPECT_TRUE(render(old_song, "forced", "version 0x02010300\n") == new_heard)
        << "a version line overrides";
}

TEST(RenderTool, BadRecipes) {
    NEED_TOOL();
    struct Case {
        const char* recipe;
        const char* message;
    } cases[] = {
        {"module g Nonesuch\n", "line 1: unknown module type: Nonesuch"},
        {"module g Generator\nctl g 1 99\n", "line 2: value out of the controller's range"},
        {"module g Generator\nctl g 40 1\n", "line 2: no such controller"},
        {"note 0 x 1 100\n", "line 1: no such module: x"},
        {"module g Generator\nrate 48000\n", "line 2: rate must come before the first module"},
        {"length -1\n", "line 1: bad length"},
        {"project song.proj\n", "line 1: cannot load the project: song.proj"},
        {"module g Generator\nproject song.proj\n", "line 2: project must come before the first module"},
        {"song nothing.mid\n", "line 1: cannot load the song: nothing.mid"},
        {"module g Generator\nnote 0 g 1 zz\n", "line 2: bad pitch"},
        {"frobnicate\n", "line 1: unknown command"},
    };
    for (auto c : cases) {
        ToolRun r = run(c.recipe, "");
        // A crash by signal would give -1 here, so 1 means the tool itself refused the recipe.
        EXPECT_EQ(r.status, 1) << c.recipe;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
