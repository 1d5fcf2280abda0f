// The Vorbis player module type: output against oggdec at the file's own
// speed, speed from the file's rate, repeat and the end of the file,
// note-off handling, the suspend controller and loading failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "base/sfs.h"
#include "module_test.h"
#include "synth/modules/psynth_modules.h"
#include "synth/modules/psynth_tables.h"
#include "tests/common/test_util.h"

namespace {
using module_test::Rig;
using namespace synth_test;
// The synth environment plus the file layer the loader reads through.
class FileEnv : public Env {
public:
    void SetUp() override {
        Env::SetUp();
        sfs_global_init();
    }
    void TearDown() override {
        sfs_global_deinit();
        Env::TearDown();
    }
};
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new FileEnv);

enum { VOLUME, ORIG_SPEED, FINETUNE, TRANSPOSE, INTERP, POLY, REPEAT, IGNORE_OFF };
const int C5 = 15360;

bool have(const char* tool) {
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}
std::string sb(const std::string& name) {
    return ktest::sandbox_path(name);
}

std::vector<int16_t> read_raw(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> v(b.size() / 2);
    memcpy(v.data(), b.data(), v.size() * 2);
    return v;
}

// An OGG of a sine (seconds long) and oggdec's 16-bit decoding of it.
bool make_ogg(const std::string& name, int rate, int ch, double seconds, double freq,
              std::vector<int16_t>* raw = nullptr) {
    std::string wav = sb(name + ".wav"), ogg = sb(name + ".ogg"), r = sb(name + ".raw");
    if (run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(ch) + " -b 16 " + wav + " synth " +
            std::to_string(seconds) + " sine " + std::to_string(freq) + " gain -3") != 0)
        return false;
    if (run("oggenc -Q -q 3 -o " + ogg + " " + wav) != 0) return false;
    if (raw) {
        if (run("oggdec -Q -R -e 0 -b 16 -s 1 -o " + r + " " + ogg) != 0) return false;
        *raw = read_raw(r);
    }
    return true;
}

#define NEED_TOOLS() \
    if (!have("sox") || !have("oggenc") || !have("oggdec")) GTEST_SKIP() << "sox, oggenc or oggdec missing"

TEST(VorbisPlayer, ExactAgainstOggdecAtOwnSpeed) {
    NEED_TOOLS();
    for (int ch : {1, 2}) {
        std::vector<int16_t> raw;
        std::string name = 's' + std::to_string(ch);
        ASSERT_TRUE(make_ogg(name, 44100, ch, 0.5, 440, &raw));
        Rig r("Vorbis player");
        ASSERT_EQ(vorbis_player_load(r.mod, sb(name + ".ogg").c_str(), 0, r.net), 0);
        ASSERT_EQ(r.note_on(1, C5), 1);
        const int frames = (int)raw.size() / ch;
        r.render(frames + 1000);
        // The voice stops one frame early: it needs a next frame to read.
        for (int c = 0; c < 2; c++)
            for (int i = 0; i < frames - 1; i++)
                ASSERT_EQ(r.out[c][i], (float)raw[i * ch + (ch == 2 ? c : 0)] / 32768.0f)
                    << "ch " << ch << " out " << c << " frame " << i;
        EXPECT_EQ(module_test::peak(r.out[0], frames), 0.0f);
    }
}

TEST(VorbisPlayer, PitchAndRates) {
    NEED_TOOLS();
    ASSERT_TRUE(make_ogg("half", 22050, 1, 1.0, 441));
    ASSERT_TRUE(make_ogg("full", 44100, 1, 1.0, 441));
    {
        // Own speed whatever the pitch.
        Rig r("Vorbis player");
        ASSERT_EQ(vorbis_player_load(r.mod, sb("half.ogg").c_str(), 0, r.net), 0);
        r.note_on(1, C5 - 12 * 256);
        r.render(22050);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 2000), 441.0, 1.0);
    }
    {
        // Loading sets finetune and transpose so that C5 plays at the file's rate;
        // an octave up doubles the frequency.
        Rig r("Vorbis player");
        ASSERT_EQ(vorbis_player_load(r.mod, sb("full.ogg").c_str(), 0, r.net), 0);
        r.ctl(ORIG_SPEED, 0);
        r.note_on(1, C5);
        r.render(22050);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 2000), 441.0, 441.0 * 0.003);
        r.note_on(1, C5 - 12 * 256);
        r.render(11025);
        EXPECT_NEAR(module_test::zero_cross_freq(r.out[0], 44100, 2000), 882.0, 882.0 * 0.003);
    }
}

TEST(VorbisPlayer, EndRepeatNoteOffAndSuspend) {
    NEED_TOOLS();
    ASSERT_TRUE(make_ogg("short", 44100, 2, 0.1, 300));
    Rig r("Vorbis player");
    ASSERT_EQ(vorbis_player_load(r.mod, sb("short.ogg").c_str(), 0, r.net), 0);
    r.note_on(1, C5);
    r.render(8820);
    std::vector<float> first = r.out[0];
    EXPECT_GT(module_test::peak(first, 0, 4000), 0.1f);
    EXPECT_EQ(module_test::peak(first, 4411), 0.0f);  // ended without repeat
    // A later note starts again from the beginning.
    r.note_on(2, C5);
    r.render(4000);
    for (int i = 0; i < 4000; i++) ASSERT_EQ(r.out[0][i], first[i]) << i;

    r.ctl(REPEAT, 1);
    r.note_on(3, C5);
    r.render(13230);
    EXPECT_GT(module_test::peak(r.out[0], 8820, 13000), 0.1f);  // still playing
    r.note_off(3);
    r.render(512);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);

    r.ctl(IGNORE_OFF, 1);
    r.note_on(4, C5);
    r.note_off(4);
    r.render(1024);
    EXPECT_GT(module_test::peak(r.out[0]), 0.1f);

    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 1, 152);
    psynth_event e{};
    e.command = PSYNTH_CMD_RENDER;
    r.m()->frames = 64;
    r.m()->offset = 0;
    EXPECT_EQ(r.m()->handler(r.mod, &e, r.net), 0);
    r.send(PSYNTH_CMD_SET_CTL, 0, 0, 0, 152);
    EXPECT_EQ(r.m()->handler(r.mod, &e, r.net), 1);
}

// Far above the file's speed a voice seeks over what it would not play
// instead of decoding it, and within its share of decoding work: every
// frame is the file's frame at the voice's position, or (while the voice
// waits for work) the frame before it again. With "Repeat" the position
// runs round the file; without it the voice ends with the file.
TEST(VorbisPlayer, FastVoicesSkipWhatIsNotHeard) {
    NEED_TOOLS();
    std::vector<int16_t> raw;
    ASSERT_TRUE(make_ogg("long", 44100, 1, 3.0, 441, &raw));
    const int64_t total = (int64_t)raw.size();
    for (int repeat : {1, 0}) {
        for (int note : {127, 100}) {
            Rig r("Vorbis player");
            ASSERT_EQ(vorbis_player_load(r.mod, sb("long.ogg").c_str(), 0, r.net), 0);
            r.ctl(ORIG_SPEED, 0);
            r.ctl(INTERP, 0);
            r.ctl(REPEAT, repeat);
            r.ctl(TRANSPOSE, 256);
            r.ctl(FINETUNE, 0);
            const int pitch = 30720 - note * 256;
            r.note_on(1, pitch);
            const int frames = 44100;
            r.render(frames);
            // The voice's position per frame, as the step defines it.
            const uint32_t f = psynth_pitch_to_freq(pitch / 4 - 128 * 64);
            const uint64_t step = (uint64_t)f * 65536 / 44100;
            int64_t pos = 0, frac = 0, exact = 0, held = 0, silent = 0;
            for (int k = 0; k < frames; k++) {
                const float y = r.out[0][k];
                if (!repeat && pos >= total - 1) {
                    silent += y == 0.0f;
                } else if (y == (float)raw[(size_t)(pos % total)] / 32768.0f) {
                    exact++;
                } else {
                    ASSERT_TRUE(k > 0 && y == r.out[0][k - 1]) << "note " << note << " frame " << k;
                    held++;
                }
                frac += (int64_t)(step & 0xFFFC);
                pos += (int64_t)(step >> 16) + (frac >> 16);
                frac &= 0xFFFF;
            }
            if (repeat) {
                EXPECT_EQ(exact + held, frames);
                // About one output frame in a hundred takes a seek (24 frames
                // of work a frame, 2048 a seek).
                EXPECT_GT(exact, frames / 120) << note;
            } else {
                EXPECT_EQ(exact + held + silent, frames);
                EXPECT_GT(silent, frames - 100) << note;
            }
        }
    }
}

// Streams that crash vorbisfile's seek or decoder are refused when they
// come in: the module keeps the data but no voice plays it.
TEST(VorbisPlayer, CrashingStreamsPlayNothing) {
    Rig r("Vorbis player");
    const std::string crafted = ktest::source_dir() + "/tests/base/data/ogg_seek_crash.ogg";
    EXPECT_EQ(vorbis_player_load(r.mod, crafted.c_str(), 0, r.net), 0);
    EXPECT_EQ(r.note_on(1, C5), 1);
    psynth_event e{};
    e.command = PSYNTH_CMD_SET_SAMPLE_OFFSET2;
    e.id = 1;
    e.sample_offset.param = 16384;
    EXPECT_EQ(psynth_handle_event(r.mod, &e, r.net), 0);
    r.render(4096);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
}

TEST(VorbisPlayer, BadFiles) {
    Rig r("Vorbis player");
    EXPECT_EQ(vorbis_player_load(r.mod, sb("missing.ogg").c_str(), 0, r.net), -1);
    EXPECT_EQ(vorbis_player_load(9999, sb("missing.ogg").c_str(), 0, r.net), -1);
    EXPECT_EQ(r.note_on(1, C5), 0);  // nothing loaded
    // Not a Vorbis stream: loads (kept as data) but starts no voice.
    std::string junk = sb("junk.ogg");
    FILE* f = fopen(junk.c_str(), "wb");
    for (int i = 0; i < 5000; i++) fputc((i * 7919) & 255, f);
    fclose(f);
    EXPECT_EQ(vorbis_player_load(r.mod, junk.c_str(), 0, r.net), 0);
    r.note_on(1, C5);
    r.render(1024);
    EXPECT_EQ(module_test::peak(r.out[0]), 0.0f);
    // A Vorbis file cut short plays what it has and stops.
    if (have("sox") && have("oggenc")) {
        ASSERT_TRUE(make_ogg("cut", 44100, 2, 0.5, 300));
        std::ifstream in(sb("cut.ogg"), std::ios::binary);
        std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(sb("cut2.ogg"), std::ios::binary).write(b.data(), (std::streamsize)b.size() / 2);
        EXPECT_EQ(vorbis_player_load(r.mod, sb("cut2.ogg").c_str(), 0, r.net), 0);
        r.note_on(2, C5);
        r.render(44100);
        EXPECT_TRUE(module_test::all_finite(r.out[0]));
        EXPECT_EQ(module_test::peak(r.out[0], 30000), 0.0f);
    }
}

}  // namespace
