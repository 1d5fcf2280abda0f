// Images and sounds loaded into containers and saved from them, checked
// against the reference tools: PNG against ImageMagick, GIF frames against
// "convert -coalesce" on opaque pixels, JPEG against djpeg, sound against
// "sox -t raw"; saved PNG through pngcheck, saved GIF through gifsicle.
// Fixtures are made by the tools in the test, and real files come from
// Debian packages (apt-get download + dpkg-deb -x into the build folder);
// each check is skipped with a message when its tool or package is missing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <zlib.h>

#include "base/formats/detect.h"
#include "base/smem.h"
#include "script/tur_anim.h"
#include "script/tur_container_io.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

namespace fs = std::filesystem;

// Set up during static initialisation, ahead of the tests; the pointer itself is never read here,
// hence the attribute.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

// Returns the raw status from system(), so callers compare it with 0 and nothing else. The
// redirection is glued to the end of the command, which keeps tool chatter out of the test log.
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}
// "command -v" is part of the shell and looks a name up without starting the tool, so asking has
// no side effects.
bool have(const char* tool) {
    return run(std::string("command -v ") + tool) == 0;
}

// The result is binary as well as text: the pixel checks rely on its exact size, zero bytes
// included, and the soxi checks expect the trailing newline to be kept.
std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

// The unpacked packages, or "" when they can't be had.
std::string fixtures() {
    return ktest::deb_fixtures("debimages", "tango-icon-theme apache2-data python-matplotlib-data", 90);
}

// GoogleTest builds a new fixture for each test, so each starts with its own VM from an empty
// program, and container numbers from one test mean nothing in another.
struct MediaTest : ::testing::Test {
    Prog p{""};
    tur_vm* vm() { return p.vm; }
    std::string path(const std::string& name) { return ktest::sandbox_path(name); }
    // With flags 0 the loader detects the format itself. The result is a container number, and the
    // tests take a negative one as failure.
    int32_t load(const std::string& file, int32_t flags = 0) {
        return tur_vm_load_container(file.c_str(), 0, flags, vm());
    }
    tur_container* c(int32_t n) { return tur_vm_get_container(n, vm()); }
    // Reads the data as 32-bit pixels without checking the type, so it suits decoded pictures but
    // not sounds or raw bytes.
    const uint32_t* px(int32_t n) { return (const uint32_t*)c(n)->data; }
};

// Our pixels (and alpha container) against ImageMagick's RGBA bytes. Pixels
// that carry the key colour are transparent and not compared.
void expect_same_as_magick(tur_container* img, tur_container* alpha, const std::string& file) {
    // Four bytes a pixel, in the order red, green, blue, alpha. The name is quoted because it goes
    // through the shell.
    std::string rgba = out("convert '" + file + "' -depth 8 rgba:-");
    size_t n = (size_t)img->xsize * img->ysize;
    // Must come before the loop, which reads m up to n * 4. A failed ASSERT leaves this helper
    // only; the calling test goes on.
    ASSERT_EQ(rgba.size(), n * 4) << file;
    const uint8_t* m = (const uint8_t*)rgba.data();
    const uint32_t* px = (const uint32_t*)img->data;
    size_t bad = 0;
    for (size_t i = 0; i < n; i++) {
        // For a key-coloured pixel the colour is ignored, but ImageMagick must call it fully
        // transparent; any other alpha counts as a mismatch.
        if ((img->flags & CFLAG_KEY) && px[i] == (uint32_t)img->key) {
            if (m[i * 4 + 3] != 0) bad++;
            continue;
        }
        // Red sits in the low byte and blue in the third: the bytes 10 20 30 (hex) make 0x302010.
        // The top byte stays 0, so a pixel with anything there would not match.
        uint32_t want = m[i * 4] | m[i * 4 + 1] << 8 | m[i * 4 + 2] << 16;
        // The alpha container holds one byte per pixel, in the same order as the image. Alpha is
        // compared even where the colour is excused below.
        if (alpha && ((const uint8_t*)alpha->data)[i] != m[i * 4 + 3]) bad++;
        // Fully transparent pixels of an alpha image may hold any colour.
        if (px[i] != want && !(alpha && m[i * 4 + 3] == 0)) bad++;
    }
    EXPECT_EQ(bad, 0u) << file;
}

// An 8-bit grey PNG of w x h pixels of grey g, pixel `at` of grey key,
// with a tRNS chunk naming grey key as transparent.
std::string grey_png_with_key(uint32_t w, uint32_t h, uint8_t g, uint32_t at, uint8_t key) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // PNG stores its numbers high byte first: 0x0102 is appended as 00 00 01 02.
    auto be32 = [](std::string& s, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) s.push_back((char)(v >> shift));
    };
    // Appends one chunk: length, type, data, CRC. The length counts the data alone, while the CRC
    // covers type and data; so an empty IEND has length 0 and a CRC over its four letters.
    auto chunk = [&](const char* type, const std::string& data) {
        be32(png, (uint32_t)data.size());
        // Taken after the length is written, so that the CRC leaves it out. It is an offset and
        // not a pointer because the appends below may move the string's buffer.
        size_t start = png.size();
        png.append(type, 4);
        png.append(data);
        be32(png, (uint32_t)crc32(0, (const Bytef*)png.data() + start, (uInt)(png.size() - start)));
    };
    std::string ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    // The length 5 is spelled out because the bytes after the first are zeros, and a plain C
    // string would end there.
    ihdr.append("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    std::string rows;
    // Each row is a filter byte followed by w pixels: for 4 x 4, filter bytes are added at i = 0,
    // 4, 8 and 12, giving 20 bytes. The position `at` counts pixels, not bytes of this buffer.
    for (uint32_t i = 0; i < w * h; i++) {
        if (i % w == 0) rows.push_back('\0');  // filter: none
        rows.push_back((char)(i == at ? key : g));
    }
    // compressBound gives the worst case; compress then stores the real length in size, and the
    // resize cuts the unused tail so that it does not end up inside IDAT.
    uLongf size = compressBound((uLong)rows.size());
    std::string z(size, '\0');
    compress((Bytef*)z.data(), &size, (const Bytef*)rows.data(), (uLong)rows.size());
    z.resize(size);
    // The order matters: IHDR has to be first, tRNS has to precede IDAT, and IEND closes the file.
    chunk("IHDR", ihdr);
    // For grey images tRNS holds one 16-bit sample, high byte first, even at 8 bits a pixel: key
    // 0x40 becomes 00 40.
    chunk("tRNS", std::string(1, '\0') + (char)key);
    chunk("IDAT", z);
    chunk("IEND", "");
    return png;
}

TEST_F(MediaTest, PngMatchesImageMagick) {
    if (!have("convert")) GTEST_SKIP() << "ImageMagick missing";
    // The args end in a format prefix and the file name is appended straight to it, as in "PNG24:"
    // + f, so the prefix picks the encoding rather than the extension.
    const struct {
        const char* name;
        const char* args;
    } kinds[] = {
        {"rgb.png", "-size 13x7 gradient:red-blue -type TrueColor PNG24:"},
        {"rgba.png", "-size 9x5 gradient:'#ff000080'-'#00ff00ff' PNG32:"},
        {"grey.png", "-size 11x3 gradient: -type Grayscale -depth 8 PNG8:"},
        {"palette.png", "-size 10x10 plasma:fractal -seed 4 -colors 16 PNG8:"},
        {"grey_alpha.png",
         "-size 6x6 gradient: -alpha set -channel A -evaluate set 50% +channel -type GrayscaleAlpha PNG:"},
        {"interlaced.png", "-size 17x9 gradient:yellow-navy -interlace PNG PNG24:"},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        std::string f = path(k.name);
        ASSERT_EQ(run("convert " + std::string(k.args) + f), 0);
        int32_t n = load(f);
        ASSERT_GE(n, 0);
        EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 12);
        // Alpha is a separate container whose number is kept in the image's alpha field.
        expect_same_as_magick(c(n), tur_vm_get_container(c(n)->alpha, vm()), f);
    }
    // A grey PNG whose tRNS names one grey gets that grey as its key colour
    // (written here byte by byte: the converter may pick another colour type).
    std::string tr = path("grey_trns.png");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(tr, std::ios::binary) << grey_png_with_key(4, 4, 0x80, 5, 0x40);
    int32_t t = load(tr);
    ASSERT_GE(t, 0);
    EXPECT_TRUE(c(t)->flags & CFLAG_KEY);
    // The grey sample is repeated in all three channels, 0x40 giving 0x404040, just as the pixels
    // themselves are widened. Pixel 5 is the one written with the key.
    EXPECT_EQ(c(t)->key, 0x404040);
    EXPECT_EQ(px(t)[5], 0x404040u);
    EXPECT_EQ(px(t)[0], 0x808080u);
    // Transparency by one colour is carried by the key alone; no alpha container is made for it.
    EXPECT_EQ(c(t)->alpha, -1);
    // A damaged header gives the file's bytes.
    std::string bad = path("bad.png");
    // The eight signature bytes are right, so the file is taken for a PNG and fails later, while
    // its header is read. The fallback must then return all 28 bytes.
    std::string raw = "\x89PNG\r\n\x1a\n" + std::string(20, 'x');
    std::ofstream(bad, std::ios::binary) << raw;
    int32_t b = load(bad);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tur_vm_get_prop_int(b, "file_format", vm()), 0);
    EXPECT_EQ(c(b)->size, raw.size());
    EXPECT_NE(p.log().find("PNG loading: error during read_info"), std::string::npos);
    // LOAD_AS_RAW skips the detection.
    int32_t r = load(path("rgb.png"), LOAD_AS_RAW);
    EXPECT_EQ(tur_vm_get_prop_int(r, "file_format", vm()), 0);
}

TEST_F(MediaTest, SixteenBitPngIsFullyInitialised) {
    if (!have("convert")) GTEST_SKIP() << "ImageMagick missing";
    std::string f = path("deep.png");
    ASSERT_EQ(run("convert -size 5x4 gradient:white-black -depth 16 PNG48:" + f), 0);
    int32_t n = load(f);
    ASSERT_GE(n, 0);
    std::string hi = out("convert '" + f + "' -depth 16 rgb:-");
    // 20 pixels of three 16-bit samples: 120 bytes.
    ASSERT_EQ(hi.size(), 5u * 4 * 6);
    for (int i = 0; i < 20; i++) {
        const uint8_t* s = (const uint8_t*)hi.data() + i * 6;  // big-endian 16-bit samples: high byte first
        // Takes the high byte of each sample, so a sample of 0x12FF must load as 0x12: the low
        // byte is dropped, not rounded in.
        EXPECT_EQ(px(n)[i], (uint32_t)(s[0] | s[2] << 8 | s[4] << 16)) << i;
    }
}

TEST_F(MediaTest, SavedPngPassesPngcheckAndDecodesExactly) {
    if (!have("convert") || !have("pngcheck")) GTEST_SKIP() << "ImageMagick or pngcheck missing";
    int32_t n = tur_vm_new_container(-1, 7, 5, TUR_INT32, nullptr, vm());
    // The multiplier is odd, so the 35 products stay distinct after the cut to 24 bits, which
    // first bites at i = 26. Hence pixel 3 alone has the colour used as key below.
    for (int i = 0; i < 35; i++) ((uint32_t*)c(n)->data)[i] = (uint32_t)(i * 0x0A0705) & 0xFFFFFF;
    int32_t a = tur_vm_new_container(-1, 7, 5, TUR_INT8, nullptr, vm());
    // The largest value is 34 * 7 = 238, so nothing wraps within the byte.
    for (int i = 0; i < 35; i++) ((uint8_t*)c(a)->data)[i] = (uint8_t)(i * 7);
    std::string rgb = path("out_rgb.png"), rgba = path("out_rgba.png"), key = path("out_key.png");
    // The same container is saved three times: plain, with alpha, and with a key. Its fields are
    // changed between saves, and alpha is set back to -1 before the key so that the third file
    // tests the key alone.
    ASSERT_EQ(tur_vm_save_container(n, rgb.c_str(), 0, SFS_FILE_FMT_PNG, 0, vm()), 0);
    c(n)->alpha = a;
    ASSERT_EQ(tur_vm_save_container(n, rgba.c_str(), 0, SFS_FILE_FMT_PNG, 0, vm()), 0);
    c(n)->alpha = -1;
    c(n)->flags |= CFLAG_KEY;
    c(n)->key = (int32_t)(3 * 0x0A0705);
    ASSERT_EQ(tur_vm_save_container(n, key.c_str(), 0, SFS_FILE_FMT_PNG, 0, vm()), 0);
    for (const std::string& f : {rgb, rgba, key})
        EXPECT_EQ(run("pngcheck -q " + f), 0) << out("pngcheck " + f);
    EXPECT_NE(out("pngcheck -v " + rgba).find("RGB+alpha"), std::string::npos);
    EXPECT_NE(out("pngcheck -v " + key).find("tRNS"), std::string::npos);
    // The key must go before the comparison with the plain file: there pixel 3 is opaque, and with
    // the flag still set the helper would expect it to be transparent.
    c(n)->flags = 0;
    expect_same_as_magick(c(n), nullptr, rgb);
    c(n)->alpha = a;
    expect_same_as_magick(c(n), c(a), rgba);
    c(n)->alpha = -1;
    // Our own loader reads the keyed file back with the key.
    int32_t k = load(key);
    EXPECT_TRUE(c(k)->flags & CFLAG_KEY);
    EXPECT_EQ(c(k)->key, 3 * 0x0A0705);
}

// Each frame of an animation against "convert -coalesce", on the pixels that
// ImageMagick shows opaque.
void expect_frames_match(MediaTest* t, int32_t n, const std::string& file, size_t* frames_out = nullptr) {
    tur_container* k = t->c(n);
    size_t npx = (size_t)k->xsize * k->ysize;
    std::string rgba = out("convert '" + file + "' -coalesce -depth 8 rgba:-");
    // The number of frames follows from the output size: 16 x 12 pixels take 768 bytes, so 2304
    // bytes are three frames.
    size_t frames = rgba.size() / (npx * 4);
    if (frames_out) *frames_out = frames;
    // A still picture reports 0 frames; it counts as one here, and its pixels are taken from the
    // container's own data instead of being inflated.
    uint32_t count = tur_vm_anim_frame_count(n, t->vm());
    ASSERT_EQ(count ? count : 1, frames) << file;
    std::vector<uint32_t> buf(npx);
    for (size_t f = 0; f < frames; f++) {
        if (count)
            ASSERT_EQ(tur_vm_inflate_frame(n, (uint32_t)f, buf.data(), t->vm()), 0);
        else
            memcpy(buf.data(), k->data, npx * 4);
        const uint8_t* m = (const uint8_t*)rgba.data() + f * npx * 4;
        size_t bad = 0;
        for (size_t i = 0; i < npx; i++) {
            if (m[i * 4 + 3] != 255) continue;
            uint32_t want = m[i * 4] | m[i * 4 + 1] << 8 | m[i * 4 + 2] << 16;
            // Value 1 stands for a transparent pixel in a loaded GIF, so a real colour 1 (red 1,
            // green 0, blue 0) is expected to be moved to its neighbour 2.
            if (want == 1) want = 2;
            if (buf[i] != want) bad++;
        }
        EXPECT_EQ(bad, 0u) << file << " frame " << f;
    }
}

TEST_F(MediaTest, GifFramesMatchConvertCoalesce) {
    if (!have("convert")) GTEST_SKIP() << "ImageMagick missing";
    std::string f = path("anim.gif");
    // Three frames: the second smaller and offset, the third with a transparent colour.
    ASSERT_EQ(run("convert -delay 10 -dispose none -size 16x12 xc:red "
                  "\\( -size 6x4 xc:blue -repage +3+2 \\) "
                  "\\( -size 16x12 xc:green -fill white -draw 'rectangle 4,4 8,8' -transparent white -repage "
                  "+0+0 \\) "
                  "-loop 0 " +
                  f),
              0);
    int32_t n = load(f);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 13);
    EXPECT_EQ(tur_vm_get_prop_int(n, "frames", vm()), 3);
    // GIF delays are in hundredths of a second: 100 / 10 gives 10 frames a second.
    EXPECT_EQ(tur_vm_get_prop_int(n, "fps", vm()), 10);
    EXPECT_EQ(tur_vm_get_prop_int(n, "frame", vm()), 0);
    // "-loop 0" means endless in a GIF and shows up as -1 in the property.
    EXPECT_EQ(tur_vm_get_prop_int(n, "repeat", vm()), -1);
    expect_frames_match(this, n, f);
    // Disposal to the background and to the previous picture, and an interlaced image.
    for (const char* dispose : {"background", "previous"}) {
        std::string g = path(std::string("dispose_") + dispose + ".gif");
        ASSERT_EQ(
            run(std::string("convert -delay 5 -size 10x8 xc:yellow -dispose ") + dispose +
                " \\( -size 4x3 xc:blue -repage +2+1 \\) \\( -size 3x3 xc:red -repage +5+4 \\) -loop 0 " + g),
            0);
        int32_t d = load(g);
        ASSERT_GE(d, 0);
        expect_frames_match(this, d, g);
    }
    // Interlaced rows arrive in four passes. With 13 rows the order is 0 8, then 4 12, then 2 6
    // 10, then the odd ones, so a decoder that stored them as they come would scramble the
    // picture.
    std::string il = path("interlaced.gif");
    ASSERT_EQ(run("convert -size 9x13 gradient:red-blue -interlace GIF " + il), 0);
    int32_t i = load(il);
    ASSERT_GE(i, 0);
    expect_frames_match(this, i, il);
    // The same file gave three frames above; with this flag no animation is attached.
    int32_t first = load(f, LOAD_FIRST_FRAME);
    EXPECT_EQ(tur_vm_anim_frame_count(first, vm()), 0u);
    // Delay 0 gives 100 frames a second, delay 150 one.
    for (auto [delay, fps] : {std::pair{0, 100}, std::pair{150, 1}}) {
        std::string g = path('d' + std::to_string(delay) + ".gif");
        ASSERT_EQ(run("convert -delay " + std::to_string(delay) + " -size 2x2 xc:red xc:blue " + g), 0);
        EXPECT_EQ(tur_vm_get_prop_int(load(g), "fps", vm()), fps) << delay;
    }
}

TEST_F(MediaTest, SavedGifAnimationThroughGifsicle) {
    if (!have("gifsicle") || !have("convert")) GTEST_SKIP() << "gifsicle or ImageMagick missing";
    std::string f = path("made.gif");
    ASSERT_EQ(run("convert -delay 10 -size 8x6 xc:red xc:lime xc:blue " + f), 0);
    int32_t n = load(f);
    ASSERT_EQ(tur_vm_anim_frame_count(n, vm()), 3u);
    // With "repeat" 0 the saved file is expected to loop forever, which is how a GIF loop count of
    // 0 reads.
    tur_vm_set_prop(n, "repeat", 0, 0, vm());
    std::string saved = path("saved.gif");
    ASSERT_EQ(tur_vm_save_container(n, saved.c_str(), 0, SFS_FILE_FMT_GIF, 0, vm()), 0);
    std::string info = out("gifsicle --info " + saved + " 2>&1");
    EXPECT_NE(info.find("3 images"), std::string::npos) << info;
    EXPECT_NE(info.find("loop forever"), std::string::npos) << info;
    EXPECT_NE(info.find("delay 0.10s"), std::string::npos) << info;
    // The colour cube holds pure red, green and blue: the frames come back exactly.
    int32_t back = load(saved);
    ASSERT_EQ(tur_vm_anim_frame_count(back, vm()), 3u);
    // 48 is 8 x 6 pixels. Frames are of one colour, so the first and the last pixel are enough to
    // show that a whole frame was filled.
    std::vector<uint32_t> buf(48);
    const uint32_t want[3] = {0x0000FF, 0x00FF00, 0xFF0000};
    for (uint32_t i = 0; i < 3; i++) {
        tur_vm_inflate_frame(back, i, buf.data(), vm());
        EXPECT_EQ(buf[0], want[i]) << i;
        EXPECT_EQ(buf[47], want[i]) << i;
    }
    // "fps" 3 gives delay 33; a keyed still picture keeps its image block.
    tur_vm_set_prop(n, "fps", 0, 3, vm());
    ASSERT_EQ(tur_vm_save_container(n, saved.c_str(), 0, SFS_FILE_FMT_GIF, 0, vm()), 0);
    EXPECT_NE(out("gifsicle --info " + saved + " 2>&1").find("delay 0.33s"), std::string::npos);
    int32_t still = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm());
    // The top two rows are white, which becomes the key, and the bottom two are red.
    for (int i = 0; i < 16; i++) ((uint32_t*)c(still)->data)[i] = i < 8 ? 0xFFFFFF : 0x0000FF;
    c(still)->flags |= CFLAG_KEY;
    c(still)->key = 0xFFFFFF;
    std::string ks = path("keyed.gif");
    ASSERT_EQ(tur_vm_save_container(still, ks.c_str(), 0, SFS_FILE_FMT_GIF, 0, vm()), 0);
    info = out("gifsicle --info " + ks + " 2>&1");
    EXPECT_NE(info.find("1 image"), std::string::npos) << info;
    EXPECT_NE(info.find("transparent 1"), std::string::npos) << info;
    int32_t kb = load(ks);
    // The key colour does not survive the trip: white was saved, but a transparent pixel loads as
    // the value 1.
    EXPECT_EQ(px(kb)[0], 1u);  // transparent
    EXPECT_EQ(px(kb)[15], 0x0000FFu);
}

TEST_F(MediaTest, JpegMatchesDjpeg) {
    if (!have("convert") || !have("djpeg")) GTEST_SKIP() << "ImageMagick or djpeg missing";
    std::string f = path("p.jpg");
    ASSERT_EQ(run("convert -size 33x21 plasma:fractal -seed 2 -quality 80 " + f), 0);
    int32_t n = load(f);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 11);
    std::string ppm = out("djpeg -pnm '" + f + "'");
    // 13 bytes, the same count that "head -c 13" takes further down. Checking it also makes sure
    // that the offset to the pixels is right.
    std::string head = "P6\n33 21\n255\n";
    ASSERT_EQ(ppm.substr(0, head.size()), head);
    const uint8_t* m = (const uint8_t*)ppm.data() + head.size();
    // The comparison has no tolerance, so the loader must decode to the very values djpeg gives by
    // default.
    size_t bad = 0;
    for (int i = 0; i < 33 * 21; i++)
        if (px(n)[i] != (uint32_t)(m[i * 3] | m[i * 3 + 1] << 8 | m[i * 3 + 2] << 16)) bad++;
    EXPECT_EQ(bad, 0u);
    // EXIF orientation 6: upright with LOAD_AUTOROTATE, as stored without.
    std::string o = path("o6.jpg");
    ASSERT_EQ(run("convert -size 6x2 xc:red " + o), 0);
    {
        std::ifstream in(o, std::ios::binary);
        // The extra brackets around the first argument keep this from being read as a function
        // declaration. The whole file is in memory before the same name is opened for writing,
        // which empties it.
        std::string j((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A minimal EXIF block. Its length 0x22 is 34: 2 for the length itself, 6 for "Exif", 8
        // for the little-endian TIFF header, 2 for the entry count, 12 for the entry (tag 0x0112,
        // value 6) and 4 for the end. The literal is split after \x22 because the E of "Exif"
        // would be taken as a hex digit.
        static const char app1[] =
            "\xFF\xE1\x00\x22"
            "Exif\0\0"
            "II\x2A\0\x08\0\0\0"
            "\x01\0"
            "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
            "\0\0\0\0";
        // Offset 2 is just past the start-of-image marker. The size is passed because the block
        // holds zeros, less one for the terminator.
        j.insert(2, app1, sizeof(app1) - 1);
        std::ofstream(o, std::ios::binary) << j;
    }
    // Orientation 6 asks for a quarter turn, so 6 x 2 becomes 2 x 6.
    int32_t turned = load(o, LOAD_AUTOROTATE), stored = load(o);
    EXPECT_EQ(c(turned)->xsize, 2);
    EXPECT_EQ(c(turned)->ysize, 6);
    EXPECT_EQ(c(stored)->xsize, 6);
    // Saving: a real error is reported; options pick quality and subsampling.
    std::string saved = path("s.jpg");
    ASSERT_EQ(tur_vm_save_container(n, saved.c_str(), 0, SFS_FILE_FMT_JPEG, 0, vm()), 0);
    EXPECT_EQ(out("djpeg -pnm '" + saved + "' | head -c 13"), head);
    int32_t small = tur_vm_new_container(-1, 2, 2, TUR_INT16, nullptr, vm());
    EXPECT_EQ(tur_vm_save_container(small, saved.c_str(), 0, SFS_FILE_FMT_JPEG, 0, vm()), -1);
}

TEST_F(MediaTest, SoundMatchesSox) {
    if (!have("sox")) GTEST_SKIP() << "sox missing";
    std::string w16 = path("s16.wav"), w24 = path("s24.wav"), fl = path("s.flac");
    // The "s" suffix counts samples, not seconds: 1000 for each of two channels make 2000
    // elements, or 4000 bytes. The two tones differ, so swapped channels would show.
    ASSERT_EQ(run("sox -r 22050 -c 2 -n -b 16 " + w16 + " synth 1000s sine 440 sine 660 vol 0.7"), 0);
    ASSERT_EQ(run("sox -r 8000 -c 1 -n -b 24 " + w24 + " synth 300s sine 300"), 0);
    ASSERT_EQ(run("sox " + w16 + " " + fl), 0);
    // FLAC is lossless, so both files must give the same bytes.
    for (const std::string& f : {w16, fl}) {
        int32_t n = load(f);
        ASSERT_GE(n, 0) << f;
        EXPECT_EQ(c(n)->type, TUR_INT16);
        EXPECT_EQ(c(n)->size, 2000u);
        EXPECT_EQ(tur_vm_get_prop_int(n, "sample_rate", vm()), 22050);
        EXPECT_EQ(tur_vm_get_prop_int(n, "channels", vm()), 2);
        std::string raw = out("sox '" + f + "' -t raw -e signed -b 16 -");
        ASSERT_EQ(raw.size(), 4000u);
        EXPECT_EQ(memcmp(raw.data(), c(n)->data, 4000), 0) << f;
    }
    int32_t n24 = load(w24);
    ASSERT_GE(n24, 0);
    // 24-bit samples do not fit INT16, so they are loaded as floats.
    EXPECT_EQ(c(n24)->type, TUR_FLOAT32);
    std::string raw = out("sox '" + w24 + "' -t raw -e floating-point -b 32 -");
    ASSERT_EQ(raw.size(), 300u * 4);
    const float* want = (const float*)raw.data();
    // One step of a 24-bit sample is 2^-23, about 1.2e-7, so the tolerance of 1e-6 below allows
    // some eight steps.
    size_t bad = 0;
    for (int i = 0; i < 300; i++)
        if (std::fabs(((float*)c(n24)->data)[i] - want[i]) > 1e-6f) bad++;
    EXPECT_EQ(bad, 0u);
    // Saved as WAV with "channels" 2 and no rate: 1000 stereo frames at 44100.
    int32_t s = load(w16);
    // Marks the property as removed in place. The file's own rate was 22050, so the 44100 found
    // below can only be the saver's default.
    tur_vm_find_prop(s, "sample_rate", vm())->type = TUR_SYM_REMOVED;
    std::string saved = path("saved.wav");
    ASSERT_EQ(tur_vm_save_container(s, saved.c_str(), 0, SFS_FILE_FMT_WAVE, 0, vm()), 0);
    EXPECT_EQ(out("soxi -s " + saved), "1000\n");
    EXPECT_EQ(out("soxi -r " + saved), "44100\n");
    EXPECT_EQ(out("soxi -c " + saved), "2\n");
}

TEST_F(MediaTest, RealFilesFromDebianPackages) {
    std::string x = fixtures();
    if (x.empty()) GTEST_SKIP() << "Debian packages could not be fetched (offline?)";
    if (!have("convert") || !have("djpeg")) GTEST_SKIP() << "ImageMagick or djpeg missing";
    int pngs = 0, gifs = 0;
    for (const char* dir : {"/usr/share/icons/Tango/16x16/actions", "/usr/share/icons/Tango/32x32/apps",
                            "/usr/share/apache2/icons"}) {
        // A missing folder is passed over here; the totals after the loop catch the case where too
        // little was checked.
        if (!fs::exists(x + dir)) continue;
        int taken = 0;
        for (const auto& e : fs::directory_iterator(x + dir)) {
            std::string f = e.path().string(), ext = e.path().extension().string();
            // Thirty files a folder keep the test to seconds.
            if (++taken > 30) break;
            if (ext != ".png" && ext != ".gif") continue;
            SCOPED_TRACE(f);
            int32_t n = load(f);
            ASSERT_GE(n, 0);
            if (ext == ".png") {
                ASSERT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 12);
                expect_same_as_magick(c(n), tur_vm_get_container(c(n)->alpha, vm()), f);
                pngs++;
            } else {
                ASSERT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 13);
                expect_frames_match(this, n, f);
                gifs++;
            }
            // Alpha goes first, because its number is read from the image's record, which the next
            // call removes.
            tur_vm_remove_container(c(n)->alpha, vm());
            tur_vm_remove_container(n, vm());
        }
    }
    // Without these the test would pass when the folders are missing or hold no pictures.
    EXPECT_GT(pngs, 10);
    EXPECT_GT(gifs, 10);
    std::string jpg = x + "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
    if (fs::exists(jpg)) {
        int32_t n = load(jpg);
        ASSERT_GE(n, 0);
        std::string ppm = out("djpeg -pnm '" + jpg + "'");
        // The expected header is built from our own dimensions, so a wrong size fails here before
        // any pixel is read.
        std::string head =
            "P6\n" + std::to_string(c(n)->xsize) + " " + std::to_string(c(n)->ysize) + "\n255\n";
        ASSERT_EQ(ppm.substr(0, head.size()), head);
        const uint8_t* m = (const uint8_t*)ppm.data() + head.size();
        size_t bad = 0, npx = c(n)->size;
        for (size_t i = 0; i < npx; i++)
            if (px(n)[i] != (uint32_t)(m[i * 3] | m[i * 3 + 1] << 8 | m[i * 3 + 2] << 16)) bad++;
        EXPECT_EQ(bad, 0u);
    }
}

}  // namespace
