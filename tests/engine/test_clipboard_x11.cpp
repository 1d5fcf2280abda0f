// The built application shares the system clipboard with other programs on
// a real X server (Xvfb), xclip being the other program: a script's copies of
// a picture, a 12 MiB sound (sent in pieces) and a photo are offered under
// their MIME types with every byte; what xclip offers is pasted by kind, and
// a kind the clipboard does not hold is none; a text with NUL bytes goes both
// ways whole; a text field copies, cuts and pastes 200 KiB of UTF-8 whole and
// takes xclip's text. Skipped when Xvfb, xdotool, xclip or ImageMagick is
// missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

void write_all(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// A 16-bit stereo WAV whose samples run through every byte value, zeros
// included.
std::string wav_file(size_t data_bytes) {
    auto u32 = [](uint32_t v) {
        return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
    };
    auto u16 = [](uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; };
    std::string w = "RIFF" + u32((uint32_t)(36 + data_bytes)) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
                    u32(44100) + u32(44100 * 4) + u16(4) + u16(16) + "data" + u32((uint32_t)data_bytes);
    uint32_t r = 12345;
    for (size_t i = 0; i < data_bytes; i++) {
        r = r * 1103515245u + 12345u;
        w += (char)(i % 1000 < 8 ? 0 : r >> 24);
    }
    return w;
}

// Valid UTF-8 of one- to four-byte characters, no control characters, at
// least `bytes` long.
std::string utf8_text(size_t bytes) {
    const char* const parts[] = {"abc XYZ 0123 ", "\xd0\x96\xd0\xb8\xd0\xb2 ", "\xe6\x97\xa5\xe6\x9c\xac ",
                                 "\xf0\x9f\x8e\xb5 ", "~!@#$%^&*()_+ "};
    std::string s;
    for (size_t i = 0; s.size() < bytes; i++) s += parts[i % 5];
    return s;
}

const char* const kScript = R"(fn wait_go() { while get_file_size("go") <= 0 { sleep(20) } remove_file("go") }
fn paste($type) {
  wait_go()
  $p = system_paste($type)
  if $p < 0 { printf("paste %d none\n", $type) } else { printf("paste %d [%s]\n", $type, $p) }
}
system_copy("pic.png") printf("copied pic.png\n") wait_go()
system_copy("sound.wav") printf("copied sound.wav\n") wait_go()
system_copy("photo.jpg") printf("copied photo.jpg\n") wait_go()
system_copy("nul.txt") printf("copied nul.txt\n") wait_go()
paste(1)
paste(2)
paste(0)
paste(1)
s = textinput_dialog(load("big.txt"), "Name")
f = fopen("field.txt", "wb") fputs(s, f) fclose(f)
printf("field written\n")
)";

struct ClipboardApp : ::testing::Test {
    Xvfb x;
    Folders f{"clipboard_x11"};
    App app;

    void SetUp() override {
        KTEST_NEED_BUILT(app_binary());
        if (!have("Xvfb") || !have("xdotool") || !have("xclip") || !have("convert"))
            GTEST_SKIP() << "Xvfb, xdotool, xclip or ImageMagick missing";
        ASSERT_TRUE(x.start()) << "Xvfb did not start\n" << x.why;
    }
    std::string clip(const std::string& args) { return x.x("timeout 20 xclip -selection clipboard " + args); }
    // xclip takes the selection in a background process, maybe after the
    // foreground one returned: done once the clipboard gives the file back.
    bool offer(const std::string& type, const std::string& path) {
        clip("-t '" + type + "' -i '" + path + "' >/dev/null 2>&1");
        std::string back = f.root + "/offered";
        return app.wait_until(
            [&] {
                clip("-t '" + type + "' -o > '" + back + "' 2>/dev/null");
                return read_all(back) == read_all(path);
            },
            10000);
    }
    // The script's next step.
    void go() { write_all(f.root + "/go", "1"); }
};

TEST_F(ClipboardApp, MediaAndTextGoBothWaysWithEveryByte) {
    const std::string pic = f.root + "/pic.png", photo = f.root + "/photo.jpg";
    x.x("convert -size 160x120 gradient:yellow-navy '" + pic +
        "' && convert -size 200x150 plasma:red-blue -seed 7 "
        "-quality 85 '" +
        photo + "'");
    ASSERT_GT(read_all(pic).size(), 100u);
    ASSERT_GT(read_all(photo).size(), 100u);
    write_all(f.root + "/sound.wav", wav_file(12u << 20));
    const std::string nul_text("before\0after \xe2\x9c\x93\n", 18);
    write_all(f.root + "/nul.txt", nul_text);
    const std::string big = utf8_text(200 * 1024);
    write_all(f.root + "/big.txt", big);
    ASSERT_TRUE(app.start(x, f, f.write("clip.turo", kScript)));

    // Copies: the MIME type is listed and gives the file's exact bytes.
    struct {
        const char* file;
        const char* types;  // each gives the file
    } copies[] = {
        {"pic.png", "image/png"},
        {"sound.wav", "audio/x-wav audio/wav"},
        {"photo.jpg", "image/jpeg"},
        {"nul.txt", "UTF8_STRING text/plain;charset=utf-8"},
    };
    for (auto& c : copies) {
        ASSERT_TRUE(app.wait_for(std::string("copied ") + c.file + "\n", 30000)) << app.out;
        std::string targets = "\n" + clip("-t TARGETS -o") + "\n";
        EXPECT_NE(targets.find("\nTARGETS\n"), std::string::npos) << c.file << targets;
        std::istringstream types(c.types);
        for (std::string type; types >> type;) {
            EXPECT_NE(targets.find("\n" + type + "\n"), std::string::npos) << c.file << targets;
            std::string out = f.root + "/out";
            clip("-t '" + type + "' -o > '" + out + "'");
            EXPECT_TRUE(read_all(out) == read_all(f.root + "/" + c.file))
                << c.file << " as " << type << ": " << read_all(out).size() << " bytes";
        }
        go();
    }

    // Pastes from xclip by kind, into the temporary folder's file.
    const std::string sound_in = f.root + "/sound_in.wav", text_only = f.root + "/text_only.txt";
    write_all(sound_in, wav_file((12u << 20) + 3));
    write_all(text_only, "only text");
    const std::string pasted = f.root + "/temp/temp-pasteboard";
    struct {
        const char* type;  // offered by xclip
        std::string file;
        int kind;  // asked by the script
        bool some;
    } pastes[] = {
        {"image/png", pic, 1, true},
        {"audio/x-wav", sound_in, 2, true},
        {"UTF8_STRING", f.root + "/nul.txt", 0, true},
        {"UTF8_STRING", text_only, 1, false},
    };
    for (auto& p : pastes) {
        ASSERT_TRUE(offer(p.type, p.file)) << p.type;
        size_t from = app.out.size();
        go();
        std::string line = "paste " + std::to_string(p.kind) + (p.some ? " [" + pasted + "]\n" : " none\n");
        ASSERT_TRUE(app.wait_for(line, 20000)) << app.since(from);
        if (p.some)
            EXPECT_TRUE(read_all(pasted) == read_all(p.file)) << p.type << ": " << read_all(pasted).size();
        else
            EXPECT_NE(app.since(from).find("ios_kestrel_paste: Nothing to paste\n"), std::string::npos)
                << app.since(from);
    }

    // The text field: Ctrl+C copies its 200 KiB whole (asked again until the
    // field is up); then xclip's text is pasted after it.
    std::string win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave'"));
    ASSERT_FALSE(win.empty());
    x.x("xdotool windowfocus --sync " + win + " 2>/dev/null");
    auto key = [&](const std::string& k) { send_keys(x, win, k); };
    const std::string out = f.root + "/out";
    auto clipboard_is = [&](const std::string& want) {
        clip("-o > '" + out + "' 2>/dev/null");
        return read_all(out) == want;
    };
    ASSERT_TRUE(app.wait_until(
        [&] {
            key("ctrl+c");
            return app.wait_until([&] { return clipboard_is(big); }, 1000);
        },
        30000))
        << read_all(out).size() << " bytes\n"
        << app.out;
    // Cut, paste back, a typed "Z" after it: the copy holds all of it.
    key("shift+Delete");
    key("ctrl+v");
    x.x("xdotool type --window " + win + " Z 2>/dev/null");
    key("ctrl+c");
    ASSERT_TRUE(app.wait_until([&] { return clipboard_is(big + "Z"); }, 20000))
        << read_all(out).size() << " bytes\n"
        << app.out;
    const std::string other = "from xclip \xe2\x9c\x93";
    write_all(f.root + "/other.txt", other);
    ASSERT_TRUE(offer("UTF8_STRING", f.root + "/other.txt"));
    key("ctrl+v");
    key("Return");
    ASSERT_TRUE(app.wait_for("field written\n", 20000)) << app.out;
    std::string field = read_all(f.root + "/field.txt");
    EXPECT_TRUE(field == big + "Z" + other)
        << field.size() << " bytes, " << big.size() + 1 + other.size() << " expected";
    ASSERT_TRUE(app.wait_for("", 10000)) << app.out;
    ASSERT_TRUE(WIFEXITED(app.status)) << app.out;
    EXPECT_EQ(WEXITSTATUS(app.status), 0) << app.out;
    EXPECT_EQ(app.out.find("Not freed"), std::string::npos) << app.out;
}

}  // namespace
