// Small files that declare huge pictures or sounds: each is refused or
// loaded within a memory budget (the memory manager's peak and the largest
// request to the system allocator, never the clock), and what loads can be
// unpacked and saved within it too. Also the
// pixel limit, the GIF canvas that covers only what the images fill, GIF
// frame numbering and the sizes a GIF can't hold.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "base/formats/detect.h"
#include "base/formats/jpeg.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "script/tur_anim.h"
#include "script/tur_container_io.h"
#include "tests/common/alloc_largest.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

typedef std::string bytes;

const uint64_t BUDGET = 64u << 20;

bytes le(uint64_t v, int n) {
    bytes s;
    for (int i = 0; i < n; i++) s += (char)(v >> (8 * i));
    return s;
}

bytes be(uint64_t v, int n) {
    bytes s;
    for (int i = n - 1; i >= 0; i--) s += (char)(v >> (8 * i));
    return s;
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const bytes& b) {
    std::ofstream(path, std::ios::binary) << b;
}

bytes zlib_of(const bytes& raw) {
    uLongf n = compressBound(raw.size());
    bytes out(n, '\0');
    compress2((Bytef*)out.data(), &n, (const Bytef*)raw.data(), raw.size(), 9);
    out.resize(n);
    return out;
}

// GIF pieces. Image data is coded with minimum code size 2 and a clear code
// before every pixel, so every code is 3 bits wide: pixels are indexes 0-3.
struct Gif {
    bytes b;
    Gif(int sw, int sh) {
        // Global map of four colours: black, white, red, blue.
        b = "GIF89a" + le(sw, 2) + le(sh, 2) + "\x81" + bytes(2, '\0');
        b += bytes("\x00\x00\x00\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF", 12);
    }
    Gif& control(int delay) {
        b += bytes("\x21\xF9\x04\x00", 4) + le(delay, 2) + bytes(2, '\0');
        return *this;
    }
    Gif& image(int left, int top, int w, int h, const std::vector<int>& px) {
        b += '\x2C' + le(left, 2) + le(top, 2) + le(w, 2) + le(h, 2) + bytes(1, '\0');
        std::vector<int> codes;
        for (int p : px) codes.push_back(4), codes.push_back(p);
        codes.push_back(5);
        bytes data;
        uint32_t acc = 0;
        int bits = 0;
        for (int c : codes) {
            acc |= (uint32_t)c << bits;
            bits += 3;
            while (bits >= 8) data += (char)(acc & 255), acc >>= 8, bits -= 8;
        }
        if (bits) data += (char)acc;
        b += "\x02";
        for (size_t i = 0; i < data.size(); i += 255) {
            size_t n = std::min<size_t>(255, data.size() - i);
            b += (char)n + data.substr(i, n);
        }
        b += bytes(1, '\0');
        return *this;
    }
    bytes end() const { return b + ";"; }
};

// A PNG chunk with its CRC.
bytes png_chunk(const std::string& type, const bytes& data) {
    bytes td = type + data;
    return be(data.size(), 4) + td + be(crc32(0, (const Bytef*)td.data(), (uInt)td.size()), 4);
}

bytes png_file(uint32_t w, uint32_t h, int depth, int color, const bytes& idat) {
    return bytes("\x89PNG\r\n\x1a\n", 8) +
           png_chunk("IHDR", be(w, 4) + be(h, 4) + (char)depth + (char)color + bytes(3, '\0')) +
           png_chunk("IDAT", idat) + png_chunk("IEND", "");
}

bytes cont_chunk(const std::string& name, const bytes& payload) {
    return name + bytes(1, '\0') + le(payload.size(), 8) + payload;
}

struct BudgetTest : ::testing::Test {
    Prog p{""};
    tur_vm* vm() { return p.vm; }
    tur_container* c(int32_t n) { return tur_vm_get_container(n, vm()); }
    std::string path(const std::string& name) { return ktest::sandbox_path(name); }
    int32_t load(const std::string& name, const bytes& file, int32_t flags = 0) {
        write_file(path(name), file);
        return tur_vm_load_container(path(name).c_str(), 0, flags, vm());
    }
    void TearDown() override { sprofile_remove_key("max_image_pixels", nullptr); }
};

// The memory manager's peak while f runs, above what was in use before,
// and (where it can be seen) the largest single request to malloc.
struct Peak {
    uint64_t managed = 0;
    size_t largest = 0;
};
Peak peak_of(const std::function<void()>& f) {
    Peak p;
    uint64_t before = smem_get_usage();
    smem_global_init();  // the peak starts again from what is in use now
#ifdef LARGEST_MALLOC
    t_largest = 0;
    t_watching = true;
#endif
    f();
#ifdef LARGEST_MALLOC
    t_watching = false;
    p.largest = t_largest;
#endif
    p.managed = smem_get_peak() - before;
    return p;
}

TEST_F(BudgetTest, HostileFilesAreRefusedOrLoadedWithinTheBudget) {
    // 41 bytes: a 16,000 x 16,000 screen around one pixel.
    bytes gif_screen = Gif(16000, 16000).image(0, 0, 1, 1, {1}).end();
    // 118 bytes: four one-pixel frames on a 16,384 x 16,384 screen, and the
    // same four frames with images that claim the whole screen.
    Gif g4(16384, 16384), claims(16384, 16384);
    for (int i = 0; i < 4; i++) g4.control(10).image(0, 0, 1, 1, {i & 3});
    for (int i = 0; i < 4; i++) claims.control(10).image(0, 0, 16384, 16384, {i & 3});
    // 96 bytes of grey baseline JPEG declaring 65,500 x 65,500 (standard
    // Huffman tables, two bytes of data, no end marker).
    bytes jpeg = bytes("\xFF\xD8\xFF\xDB\x00\x43\x00", 7) + bytes(64, '\x01') +
                 bytes("\xFF\xC0\x00\x0B\x08", 5) + be(65500, 2) + be(65500, 2) +
                 bytes("\x01\x01\x11\x00", 4) + bytes("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10) +
                 bytes(2, '\0');
    // 66 bytes of 16-bit RGBA PNG of 1,000,000 x 2,000: a 16 GB row block.
    bytes png = png_file(1000000, 2000, 16, 6, zlib_of(bytes(1, '\0')));
    // An 8 x 8 PNG whose text chunk claims 1.6 GB: libpng would reserve it.
    bytes ihdr = png_chunk("IHDR", be(8, 4) + be(8, 4) + bytes("\x08\x06\0\0\0", 5));
    bytes text =
        bytes("\x89PNG\r\n\x1a\n", 8) + ihdr + be(0x60000025, 4) + "tEXtdate:create" + bytes(20, '1');
    // A container file whose one frame claims 30,000 x 30,000 pixels.
    bytes packed = zlib_of(bytes(64, '\0'));
    bytes frame = bytes(1, (char)TUR_INT32) + le(30000, 8) + le(30000, 8) + le(packed.size(), 8) + packed;
    bytes cont = cont_chunk("turoCONT", "") + cont_chunk("type", bytes(1, (char)TUR_INT32)) +
                 cont_chunk("xsize", le(1, 4)) + cont_chunk("ysize", le(1, 4)) + cont_chunk("create", "") +
                 cont_chunk("hdata", bytes(1, '\0') + le(1, 4) + frame);
    // A WAV of 65,535 float channels with no sample data.
    bytes wav = "RIFF" + le(44, 4) + "WAVEfmt " + le(16, 4) + le(3, 2) + le(65535, 2) + le(44100, 4) +
                le(44100u * 4 * 65535, 4) + le((65535 * 4) & 0xFFFF, 2) + le(32, 2) + "data" + le(0, 4);
    EXPECT_EQ(jpeg.size(), 96u);

    const struct {
        const char* name;
        bytes file;
        int32_t format;  // what the loaded container says: 0 when refused
        uint64_t max_pixels;
    } cases[] = {
        {"screen.gif", gif_screen, 13, 1},
        {"frames.gif", g4.end(), 13, 1},
        {"claims.gif", claims.end(), 13, 4096},
        {"huge.jpg", jpeg, 0, 0},
        {"huge.png", png, 0, 0},
        {"text.png", text, 0, 0},
        {"frame.tcont", cont, 17, 1},
        {"channels.wav", wav, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int32_t n = -1;
        Peak peak = peak_of([&] {
            n = load(k.name, k.file);
            if (!c(n)) return;
            // Whatever loaded can be shown frame by frame and saved again.
            for (uint32_t i = 0; i < tur_vm_anim_frame_count(n, vm()); i++) {
                tur_vm_set_prop(n, "frame", 0, i, vm());
                EXPECT_EQ(tur_vm_unpack_frame(n, vm()), 0) << i;
            }
            for (int32_t fmt : {SFS_FILE_FMT_GIF, SFS_FILE_FMT_TUROCONT}) {
                sfs_handle o = sfs_open_in_memory(nullptr, nullptr, 0);
                tur_vm_save_container(n, nullptr, o, fmt, 0, vm());
                smem_free(sfs_get_data(o));
                sfs_close(o);
            }
        });
        EXPECT_LT(peak.managed, BUDGET);
        EXPECT_LT(peak.largest, BUDGET);
        ASSERT_GE(n, 0);
        EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), k.format);
        if (k.format) {
            EXPECT_LE(c(n)->size, k.max_pixels);
        }
        tur_vm_remove_container(n, vm());
    }
}

TEST_F(BudgetTest, RefusalsAreLogged) {
    bytes png = png_file(1000000, 2000, 16, 6, zlib_of(bytes(1, '\0')));
    load("huge.png", png);
    EXPECT_NE(p.log().find("PNG loading: 1000000 x 2000 pixels refused"), std::string::npos) << p.log();
    // A GIF whose only image lies outside the screen has nothing to show.
    load("outside.gif", Gif(4, 4).image(2, 2, 3, 3, std::vector<int>(9, 1)).end());
    EXPECT_NE(p.log().find("GIF loading error: no image inside the screen"), std::string::npos) << p.log();
    bytes packed = zlib_of(bytes(64, '\0'));
    bytes cont = cont_chunk("turoCONT", "") + cont_chunk("xsize", le(1, 4)) + cont_chunk("ysize", le(1, 4)) +
                 cont_chunk("create", "") +
                 cont_chunk("hdata", bytes(1, '\0') + le(1, 4) + bytes(1, '\0') + le(300, 8) + le(300, 8) +
                                         le(packed.size(), 8) + packed);
    load("frame.tcont", cont);
    EXPECT_NE(p.log().find("Container loading: frame 0 of 300 x 300 is larger than its data or the limit"),
              std::string::npos)
        << p.log();
}

// The limit is the profile key "max_image_pixels": a picture of exactly that
// many pixels loads, one more row is refused (and loaded as raw bytes).
TEST_F(BudgetTest, PixelLimitIsTheProfileKey) {
    EXPECT_EQ(img_max_pixels(), (uint64_t)IMG_MAX_PIXELS_DEFAULT);
    for (int32_t fmt : {SFS_FILE_FMT_PNG, SFS_FILE_FMT_GIF, SFS_FILE_FMT_JPEG}) {
        for (int h : {10, 11}) {
            SCOPED_TRACE(std::to_string(fmt) + " " + std::to_string(h));
            int32_t s = tur_vm_new_container(-1, 10, h, TUR_INT32, nullptr, vm());
            for (int i = 0; i < 10 * h; i++) ((uint32_t*)c(s)->data)[i] = i & 1 ? 0xFFFFFF : 0;
            std::string f = path("limit_" + std::to_string(fmt) + "_" + std::to_string(h));
            ASSERT_EQ(tur_vm_save_container(s, f.c_str(), 0, fmt, 0, vm()), 0);
            sprofile_set_int_value("max_image_pixels", 100, nullptr);
            int32_t n = tur_vm_load_container(f.c_str(), 0, 0, vm());
            sprofile_remove_key("max_image_pixels", nullptr);
            ASSERT_GE(n, 0);
            EXPECT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), h == 10 ? fmt : 0);
            if (h == 10) {
                EXPECT_EQ(c(n)->size, 100u);
            }
        }
    }
}

// The canvas is the part of the screen the images fill with the data they
// carry; images keep their places relative to each other.
TEST_F(BudgetTest, GifCanvasCoversWhatTheImagesFill) {
    const struct {
        const char* name;
        bytes file;
        int w, h;
    } cases[] = {
        {"whole", Gif(3, 2).image(0, 0, 3, 2, {0, 1, 2, 3, 2, 1}).end(), 3, 2},
        {"far corner", Gif(16384, 16384).image(16000, 16100, 1, 1, {1}).end(), 1, 1},
        {"two", Gif(100, 100).image(1, 2, 2, 1, {2, 3}).control(5).image(4, 4, 1, 1, {1}).end(), 4, 3},
        // One pixel of data in a 60,000-pixel-wide image: the first row's start.
        {"short data", Gif(60000, 500).image(0, 0, 60000, 500, {1}).end(), 36, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int32_t n = load("canvas.gif", k.file);
        ASSERT_EQ(tur_vm_get_prop_int(n, "file_format", vm()), 13);
        EXPECT_EQ(c(n)->xsize, k.w);
        EXPECT_EQ(c(n)->ysize, k.h);
    }
    // Red and blue at the top left, transparent where no image drew, then
    // the white pixel of the second frame at 3, 2.
    int32_t n = load("two.gif", cases[2].file);
    ASSERT_EQ(tur_vm_anim_frame_count(n, vm()), 2u);
    std::vector<uint32_t> px(12);
    ASSERT_EQ(tur_vm_inflate_frame(n, 1, px.data(), vm()), 0);
    EXPECT_EQ(px[0], 0x0000FFu);
    EXPECT_EQ(px[1], 0xFF0000u);
    EXPECT_EQ(px[2], 1u);
    EXPECT_EQ(px[4], 1u);
    EXPECT_EQ(px[11], 0xFFFFFFu);
}

// Two graphic control extensions before one image start one frame, not two:
// every frame unpacks and the animation saves.
TEST_F(BudgetTest, GifControlExtensionsInARowMakeOneFrame) {
    bytes file = Gif(2, 1)
                     .control(10)
                     .image(0, 0, 2, 1, {0, 1})
                     .control(10)
                     .control(10)
                     .image(0, 0, 2, 1, {1, 2})
                     .control(10)
                     .image(0, 0, 2, 1, {3, 0})
                     .end();
    int32_t n = load("gce.gif", file);
    ASSERT_EQ(tur_vm_anim_frame_count(n, vm()), 3u);
    EXPECT_EQ(tur_vm_get_prop_int(n, "frames", vm()), 3);
    const uint32_t want[3][2] = {{0, 0xFFFFFF}, {0xFFFFFF, 0x0000FF}, {0xFF0000, 0}};
    for (uint32_t f = 0; f < 3; f++) {
        tur_vm_set_prop(n, "frame", 0, f, vm());
        ASSERT_EQ(tur_vm_unpack_frame(n, vm()), 0) << f;
        EXPECT_EQ(((uint32_t*)c(n)->data)[0], want[f][0]) << f;
        EXPECT_EQ(((uint32_t*)c(n)->data)[1], want[f][1]) << f;
    }
    std::string saved = path("gce_saved.gif");
    ASSERT_EQ(tur_vm_save_container(n, saved.c_str(), 0, SFS_FILE_FMT_GIF, 0, vm()), 0);
    EXPECT_EQ(tur_vm_anim_frame_count(tur_vm_load_container(saved.c_str(), 0, 0, vm()), vm()), 3u);
}

// A GIF's sizes are 16-bit: wider or taller containers are refused with a
// log line and leave no file; 65,535 itself is written.
TEST_F(BudgetTest, GifSaveRefusesSizesTheFormatCannotHold) {
    const struct {
        int w, h;
        int32_t rc;
    } cases[] = {{65535, 1, 0}, {65536, 1, -1}, {70000, 2, -1}, {1, 65536, -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.w) + " x " + std::to_string(k.h));
        int32_t s = tur_vm_new_container(-1, k.w, k.h, TUR_INT32, nullptr, vm());
        memset(c(s)->data, 0, c(s)->size * 4);
        std::string f = path("wide.gif");
        std::remove(f.c_str());
        EXPECT_EQ(tur_vm_save_container(s, f.c_str(), 0, SFS_FILE_FMT_GIF, 0, vm()), k.rc);
        EXPECT_EQ(!read_file(f).empty(), k.rc == 0);
        if (k.rc) {
            std::string line = "GIF saving: " + std::to_string(k.w) + " x " + std::to_string(k.h) +
                               " is larger than a GIF can hold";
            EXPECT_NE(p.log().find(line), std::string::npos) << p.log();
        } else {
            int32_t back = tur_vm_load_container(f.c_str(), 0, 0, vm());
            EXPECT_EQ(c(back)->xsize, 65535);
            tur_vm_remove_container(back, vm());
        }
        tur_vm_remove_container(s, vm());
    }
}

// Container-file frames: a frame packed by the engine at the best ratio
// zlib reaches (a flat picture) still loads; the same frame claiming more
// than its packed bytes can inflate to ends the reading of frames.
TEST_F(BudgetTest, ContainerFrameSizesAreCheckedAgainstTheirData) {
    int32_t s = tur_vm_new_container(-1, 1024, 1024, TUR_INT32, nullptr, vm());
    memset(c(s)->data, 0, c(s)->size * 4);
    ASSERT_EQ(tur_vm_new_anim(s, TUR_HDATA_ANIM, sizeof(tur_hdata), vm()), 0);
    tur_hdata* h = tur_vm_get_hdata(s, vm());
    h->frames = (tur_anim_frame*)smem_alloc(sizeof(tur_anim_frame));
    memset(h->frames, 0, sizeof(tur_anim_frame));
    h->frame_count = 1;
    ASSERT_EQ(tur_vm_pack_frame(s, vm()), 0);
    size_t packed = smem_get_size(h->frames[0].packed);
    std::string f = path("flat.tcont");
    ASSERT_EQ(tur_vm_save_container(s, f.c_str(), 0, SFS_FILE_FMT_TUROCONT, 0, vm()), 0);
    int32_t back = tur_vm_load_container(f.c_str(), 0, 0, vm());
    ASSERT_EQ(tur_vm_anim_frame_count(back, vm()), 1u);
    EXPECT_EQ(tur_vm_unpack_frame(back, vm()), 0);
    // The frame's ysize (after its type byte and xsize) raised past the ratio.
    bytes file = read_file(f);
    size_t at = file.find(bytes("hdata") + bytes(1, '\0'));
    ASSERT_NE(at, std::string::npos);
    size_t ys = at + 6 + 8 + 5 + 1 + 8;
    int64_t too_tall = (int64_t)(packed * TUR_ZLIB_MAX_RATIO / (1024 * 4)) + 1;
    file.replace(ys, 8, le((uint64_t)too_tall, 8));
    int32_t bad = load("tall.tcont", file);
    EXPECT_EQ(tur_vm_get_prop_int(bad, "file_format", vm()), 17);
    EXPECT_EQ(tur_vm_anim_frame_count(bad, vm()), 0u);
    EXPECT_EQ(tur_vm_unpack_frame(bad, vm()), -1);
}

}  // namespace
