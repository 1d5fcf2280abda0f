// JPEG load and save on engine files, the EXIF orientation in both byte
// orders, and the pixel rotations and flips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/formats/jpeg.h"
#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// Registered through the initializer at static initialization, so the sandbox paths and engine
// services are set up for the tests below.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

typedef std::vector<uint8_t> bytes;

bool have(const char* tool) {
    std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}
int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}
// Keeps every file of these tests inside the sandbox folder.
std::string sb(const std::string& name) {
    return ktest::sandbox_path(name);
}

bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_file(const std::string& path, const bytes& data) {
    std::ofstream(path, std::ios::binary).write((const char*)data.data(), (std::streamsize)data.size());
}

// The decoded reference picture, with one or three bytes per pixel. A width of 0 means the file
// couldn't be read.
struct pnm {
    int w = 0, h = 0, comps = 0;
    bytes px;
};

// Reads the binary PNM files that djpeg writes. It expects three plain numbers after the
// two-character tag and doesn't handle comment lines in the header.
pnm read_pnm(const std::string& path) {
    pnm r;
    bytes b = read_file(path);
    if (b.size() < 3 || b[0] != 'P') return r;
    // P6 holds RGB triples; the other tag djpeg produces here, P5, holds one gray byte per pixel.
    r.comps = b[1] == '6' ? 3 : 1;
    size_t i = 2;
    int vals[3], n = 0;
    // Collects width, height and the maximum value; the last is parsed just to get past it.
    while (n < 3 && i < b.size()) {
        while (i < b.size() && isspace(b[i])) i++;
        int v = 0;
        while (i < b.size() && isdigit(b[i])) v = v * 10 + (b[i++] - '0');
        vals[n++] = v;
    }
    // Exactly one whitespace byte separates the header from the pixels. Skipping more would
    // swallow pixel bytes that happen to look like spaces.
    i++;
    r.w = vals[0];
    r.h = vals[1];
    r.px.assign(b.begin() + (long)i, b.end());
    return r;
}

// A test picture: gradients with a few sharp edges, so that turns show.
void write_ppm(const std::string& path, int w, int h) {
    std::string hdr = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    bytes b(hdr.begin(), hdr.end());
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Red grows to the right and green grows downwards, so each position has its own mix:
            // at width 45, x = 44 gives 44 * 255 / 45 = 249.
            b.push_back((uint8_t)(x * 255 / w));
            b.push_back((uint8_t)(y * 255 / h));
            // Blue switches between 30 and 220 in squares of 8 x 8, which gives the sharp edges.
            b.push_back((uint8_t)((x / 8 + y / 8) % 2 ? 220 : 30));
        }
    write_file(path, b);
}

// Owns copies of the results, so a test can compare several loads after the engine's pixel block
// is gone. The initial -1 is none of the codes these tests expect.
struct loaded {
    int rv = -1;
    int w = 0, h = 0;
    bytes px;
    std::string log;
};

// Loads by path and captures what the loader logs. Captures of stdout can't be nested, so don't
// call this between a test's own capture and its matching read.
loaded load(const std::string& path, uint32_t format, uint32_t flags) {
    loaded r;
    jpeg_image img;
    // Starts with null pixels, so after a failed load the check below shows whether there is a
    // block to copy and free.
    memset(&img, 0, sizeof(img));
    img.format = format;
    testing::internal::CaptureStdout();
    r.rv = jpeg_load(nullptr, path.c_str(), 0, &img, flags);
    r.log = testing::internal::GetCapturedStdout();
    r.w = img.width;
    r.h = img.height;
    if (img.pixels) {
        // Takes the length from the allocator instead of width and height, so the size checks in
        // the tests verify the real allocation.
        r.px.assign((uint8_t*)img.pixels, (uint8_t*)img.pixels + smem_get_size(img.pixels));
        smem_free(img.pixels);
    }
    return r;
}

// Compares each output format pixel by pixel with djpeg's decoding of the same file, for baseline,
// progressive, grayscale and unsubsampled input.
TEST(Jpeg, DecodeLikeDjpeg) {
    if (!have("cjpeg") || !have("djpeg")) GTEST_SKIP() << "libjpeg-turbo-progs missing";
    write_ppm(sb("pic.ppm"), 45, 30);
    for (const char* opts : {"-quality 90", "-quality 50 -progressive", "-grayscale", "-sample 1x1"}) {
        ASSERT_EQ(run(std::string("cjpeg ") + opts + " -outfile " + sb("pic.jpg") + " " + sb("pic.ppm")), 0);
        ASSERT_EQ(run("djpeg -pnm -outfile " + sb("ref.pnm") + " " + sb("pic.jpg")), 0);
        pnm ref = read_pnm(sb("ref.pnm"));
        // Stops here if the reference wasn't parsed, since the loop below indexes its pixels
        // without a check.
        ASSERT_EQ(ref.w, 45);
        auto rgba = load(sb("pic.jpg"), JPEG_FMT_RGBA, 1);
        auto packed = load(sb("pic.jpg"), JPEG_FMT_PACKED, 0);
        auto gray = load(sb("pic.jpg"), JPEG_FMT_GRAY, 0);
        ASSERT_EQ(rgba.rv, 0) << rgba.log;
        EXPECT_EQ(rgba.w, 45);
        EXPECT_EQ(rgba.h, 30);
        // Four bytes per pixel even for the grayscale file; the gray format has one.
        ASSERT_EQ(rgba.px.size(), 45u * 30 * 4);
        ASSERT_EQ(gray.px.size(), 45u * 30);
        bool same = true;
        for (size_t i = 0; i < 45u * 30; i++) {
            // The comparison adds 0 or 1, so one expression serves both layouts. Pixel 10 of a
            // color reference is read at 30, 31 and 32; in a gray reference all three reads land
            // on 10.
            uint8_t r = ref.px[i * ref.comps], g = ref.px[i * ref.comps + (ref.comps == 3)],
                    b = ref.px[i * ref.comps + 2 * (ref.comps == 3)];
            same &= rgba.px[i * 4] == r && rgba.px[i * 4 + 1] == g && rgba.px[i * 4 + 2] == b &&
                    rgba.px[i * 4 + 3] == 255;
            // The packed format differs from RGBA in its fourth byte, which stays 0 instead of
            // 255.
            same &= packed.px[i * 4] == r && packed.px[i * 4 + 3] == 0;
            // Color becomes gray as a plain average without weights: (200, 100, 30) gives 330 / 3
            // = 110.
            same &= gray.px[i] == (ref.comps == 1 ? r : (uint8_t)((r + g + b) / 3));
        }
        EXPECT_TRUE(same) << opts;
    }
}

// APP1 "Exif" with one directory holding the orientation.
bytes exif_app1(uint32_t orientation, bool big_endian) {
    // Holds the TIFF part first, so offsets inside it count from the byte-order mark. The 10-byte
    // segment head is put in front at the end, which is why the bounds tests address fields as 10
    // plus a TIFF offset.
    bytes t;
    auto u16 = [&](uint32_t v) {
        if (big_endian) {
            t.push_back((uint8_t)(v >> 8));
            t.push_back((uint8_t)v);
        } else {
            t.push_back((uint8_t)v);
            t.push_back((uint8_t)(v >> 8));
        }
    };
    // Splits the value into two halves in file order and lets u16 order the bytes within each
    // half.
    auto u32 = [&](uint32_t v) {
        if (big_endian) {
            u16(v >> 16);
            u16(v & 0xFFFF);
        } else {
            u16(v & 0xFFFF);
            u16(v >> 16);
        }
    };
    // "II" announces little-endian and "MM" big-endian numbers; 42 follows as the check value,
    // then the offset of the first directory, 8, right after this header.
    t.push_back(big_endian ? 'M' : 'I');
    t.push_back(big_endian ? 'M' : 'I');
    u16(42);
    u32(8);
    // Two entries of 12 bytes each follow the count at offset 8. They fill offsets 10 to 33, the
    // next-directory link takes 34 to 37, and the string therefore starts at 38.
    u16(2);
    u16(0x010F);  // Make, an ASCII offset
    u16(2);
    u32(6);
    u32(38);
    // Tag 274 is the orientation, stored as one 16-bit value (type 3). The value sits first in its
    // four-byte field, so the zero pad comes after it in both byte orders.
    u16(274);
    u16(3);
    u32(1);
    u16(orientation);
    u16(0);
    // A link of 0 ends the chain of directories.
    u32(0);
    const char* make = "Kstrl";
    // Six bytes take in the string's terminator, matching the count in its entry.
    t.insert(t.end(), make, make + 6);
    const uint8_t head[] = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    t.insert(t.begin(), head, head + sizeof(head));
    // The segment length is big-endian whatever the TIFF order. It counts itself but not the two
    // marker bytes: the finished 54 bytes give 52.
    t[2] = (uint8_t)((t.size() - 2) >> 8);
    t[3] = (uint8_t)(t.size() - 2);
    return t;
}

// The APP0 length at bytes 4 and 5 includes itself but not the marker, so the segment ends at 4
// plus that length: a length of 16 puts the insertion at byte 20. The input must start with SOI
// followed directly by APP0.
bytes with_app1(const bytes& jpg, const bytes& app1) {
    // After SOI and the JFIF APP0, so the walk skips a segment first.
    size_t app0 = 4 + ((size_t)jpg[4] << 8 | jpg[5]);
    bytes out(jpg.begin(), jpg.begin() + (long)app0);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpg.begin() + (long)app0, jpg.end());
    return out;
}

// Loads one picture under each of the eight orientations in both byte orders and compares every
// pixel with the place it should come from in the untagged load.
TEST(Jpeg, ExifOrientations) {
    if (!have("cjpeg")) GTEST_SKIP() << "cjpeg missing";
    // Unequal sides make a missing swap of width and height visible.
    const int W = 24, H = 16;
    write_ppm(sb("o.ppm"), W, H);
    ASSERT_EQ(run("cjpeg -quality 95 -outfile " + sb("o.jpg") + " " + sb("o.ppm")), 0);
    bytes jpg = read_file(sb("o.jpg"));
    auto plain = load(sb("o.jpg"), JPEG_FMT_RGBA, 1);
    ASSERT_EQ(plain.rv, 0);
    // Reads a whole stored pixel as one number. The memcpy avoids an unaligned or wrongly typed
    // access to the byte vector.
    auto S = [&](int x, int y) {
        uint32_t v;
        memcpy(&v, &plain.px[((size_t)y * W + x) * 4], 4);
        return v;
    };
    for (bool be : {false, true})
        for (uint32_t o = 1; o <= 8; o++) {
            write_file(sb("e.jpg"), with_app1(jpg, exif_app1(o, be)));
            auto r = load(sb("e.jpg"), JPEG_FMT_RGBA, JPEG_LOAD_ORIENTATION);
            ASSERT_EQ(r.rv, 0);
            // Orientations 5 to 8 include a quarter turn, so width and height trade places.
            bool turned = o >= 5;
            ASSERT_EQ(r.w, turned ? H : W) << o;
            ASSERT_EQ(r.h, turned ? W : H) << o;
            bool same = true;
            for (int y = 0; y < r.h; y++)
                for (int x = 0; x < r.w; x++) {
                    uint32_t want;
                    // Maps an output position back to the stored one. For orientation 6, a
                    // clockwise turn, the output's top left (0, 0) comes from S(0, 15), the stored
                    // bottom left.
                    switch (o) {
                        case 2:
                            want = S(W - 1 - x, y);
                            break;
                        case 3:
                            want = S(W - 1 - x, H - 1 - y);
                            break;
                        case 4:
                            want = S(x, H - 1 - y);
                            break;
                        case 5:
                            want = S(y, x);
                            break;
                        case 6:
                            want = S(y, H - 1 - x);
                            break;
                        case 7:
                            want = S(W - 1 - y, H - 1 - x);
                            break;
                        case 8:
                            want = S(W - 1 - y, x);
                            break;
                        default:
                            want = S(x, y);
                            break;
                    }
                    uint32_t got;
                    memcpy(&got, &r.px[((size_t)y * r.w + x) * 4], 4);
                    // Gathers the result, so a wrong orientation gives one message instead of one
                    // for each pixel.
                    same &= got == want;
                }
            EXPECT_TRUE(same) << "orientation " << o << (be ? " MM" : " II");
            // Without the flag the stored pixels come as they are.
            auto raw = load(sb("e.jpg"), JPEG_FMT_RGBA, 0);
            EXPECT_EQ(raw.w, W);
            EXPECT_EQ(raw.px, plain.px);
        }
}

// Damages one field at a time and checks two results: found says whether an Exif segment was read,
// while the return value is 0 when no orientation could be taken from it.
TEST(Jpeg, ExifParseBounds) {
    // Straight through jpeg_read_exif_orientation on memory files.
    auto orient = [](const bytes& file, int* found) {
        void* block = smem_alloc(file.size());
        if (!file.empty()) memcpy(block, file.data(), file.size());
        sfs_handle f = sfs_open_in_memory(nullptr, block, file.size());
        jpeg_exif ex;
        *found = jpeg_read_exif_orientation(&ex, f);
        // The parser leaves the segment's payload in ex.data, and the caller has to free it. The
        // orientation is a plain value and stays readable after that.
        smem_free(ex.data);
        sfs_close(f);
        smem_free(block);
        return ex.orientation;
    };
    bytes soi = {0xFF, 0xD8};
    // The smallest file the parser can walk: start marker, the given APP1 segment, end marker.
    auto file = [&](const bytes& app1) {
        bytes b = soi;
        b.insert(b.end(), app1.begin(), app1.end());
        b.push_back(0xFF);
        b.push_back(0xD9);
        return b;
    };
    int found = 0;
    EXPECT_EQ(orient(file(exif_app1(6, false)), &found), 6u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(orient(file(exif_app1(3, true)), &found), 3u);
    // A directory chain that points back at itself ends.
    bytes loop = exif_app1(8, false);
    // The link is followed by the 6-byte string, so it starts 10 bytes before the end: byte 44,
    // which is TIFF offset 34.
    size_t next = loop.size() - 6 - 4;
    // Offset 8 is the first directory itself. Without a stop in the parser this load would never
    // return.
    loop[next] = 8;
    EXPECT_EQ(orient(file(loop), &found), 8u);
    EXPECT_EQ(found, 1);
    // Entry count far beyond the payload; first directory offset outside it.
    bytes many = exif_app1(8, false);
    // These two bytes are the entry count at TIFF offset 8, now 65535 instead of 2.
    many[10 + 8] = 0xFF;
    many[10 + 9] = 0xFF;
    // Only found is checked here, as the point is that reading stops at the end of the payload.
    orient(file(many), &found);
    EXPECT_EQ(found, 1);
    bytes far = exif_app1(5, false);
    // Turns the first directory's offset from 8 into 0x7F0000F0. The orientation is still
    // expected, so a bad offset must not lose the directory that follows the header.
    far[10 + 4] = 0xF0;
    far[10 + 7] = 0x7F;
    EXPECT_EQ(orient(file(far), &found), 5u);
    // A segment longer than the file: the payload can't be read.
    bytes cut = file(exif_app1(6, false));
    // Leaves 38 of the file's 58 bytes, while the segment alone reaches to byte 56.
    cut.erase(cut.end() - 20, cut.end());
    EXPECT_EQ(orient(cut, &found), 0u);
    EXPECT_EQ(found, 0);
    // Not Exif, a wrong byte-order magic, no marker.
    bytes xmp = exif_app1(6, false);
    xmp[4] = 'X';
    EXPECT_EQ(orient(file(xmp), &found), 0u);
    EXPECT_EQ(found, 0);
    bytes magic = exif_app1(6, false);
    // Changes the low byte of the check value 42. The segment still counts as found because its
    // "Exif" name is intact.
    magic[12] = 41;
    EXPECT_EQ(orient(file(magic), &found), 0u);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(orient(bytes{0xFF, 0xD8, 0x00, 0x00}, &found), 0u);
    // A segment length of 1 is impossible, as the length field itself takes two bytes. It must not
    // make the walk step backwards or underflow.
    EXPECT_EQ(orient(bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, &found), 0u);
    // Every truncation of a valid segment is read safely.
    bytes good = file(exif_app1(6, true));
    // Nothing is compared: the loop passes when no prefix, from 0 bytes up to one short of the
    // whole, makes the parser crash or hang.
    for (size_t n = 0; n < good.size(); n++) orient(bytes(good.begin(), good.begin() + (long)n), &found);
}

// Looks for a baseline, extended or progressive frame header, starting after SOI, and gives null
// when there is none. The pointer leads into b, so the vector has to outlive it.
const uint8_t* find_sof(const bytes& b) {
    for (size_t i = 2; i + 10 < b.size(); i++)
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC1 || b[i + 1] == 0xC2)) return &b[i];
    return nullptr;
}

// Saves each subsampling choice, checks the frame header that was written and loads the file
// again. Gray data, a caller's handle and the error codes follow.
TEST(Jpeg, Save) {
    const int W = 40, H = 28;
    bytes px(W * H * 4);
    for (int i = 0; i < W * H; i++) {
        // The gradients stay within a byte: red reaches 39 * 6 = 234 and green 27 * 9 = 243.
        px[i * 4] = (uint8_t)(i % W * 6);
        px[i * 4 + 1] = (uint8_t)(i / W * 9);
        px[i * 4 + 2] = 128;
        // JPEG stores no alpha, so this 7 can't come back, and the comparison below leaves out
        // every fourth byte.
        px[i * 4 + 3] = 7;
    }
    jpeg_image img;
    img.pixels = smem_alloc(px.size());
    memcpy(img.pixels, px.data(), px.size());
    img.format = JPEG_FMT_RGBA;
    img.width = W;
    img.height = H;
    // The factors byte holds the horizontal sampling in its high half and the vertical in its low
    // half, so 0x21 halves color across only. The values 7 and -1 are outside the range and must
    // be saved like 3.
    struct {
        int sub;
        int comps;
        uint8_t factors;
    } subs[] = {{0, 1, 0x11}, {1, 3, 0x11}, {2, 3, 0x21}, {3, 3, 0x22}, {7, 3, 0x22}, {-1, 3, 0x22}};
    for (auto& s : subs)
        for (uint8_t two : {0, 1}) {
            jpeg_save_params prm = {92, s.sub, two};
            ASSERT_EQ(jpeg_save(nullptr, sb("s.jpg").c_str(), 0, &img, &prm), 0);
            bytes f = read_file(sb("s.jpg"));
            const uint8_t* sof = find_sof(f);
            ASSERT_NE(sof, nullptr);
            // Counted from the marker, two bytes of marker, two of length, one of precision and
            // four of size put the component count at 9. The first component's id is at 10 and its
            // factors are at 11.
            EXPECT_EQ(sof[9], s.comps) << s.sub;
            EXPECT_EQ(sof[11], s.factors) << s.sub;
            auto back = load(sb("s.jpg"), JPEG_FMT_RGBA, 0);
            ASSERT_EQ(back.rv, 0);
            ASSERT_EQ(back.px.size(), px.size());
            // Subsampling 0 saves gray, so the color channels can't be compared with the source.
            if (s.comps == 3) {
                int worst = 0;
                for (size_t i = 0; i < px.size(); i++)
                    if (i % 4 != 3) worst = std::max(worst, std::abs((int)back.px[i] - (int)px[i]));
                // The format is lossy, so the limit is loose: wide enough for compression error,
                // but far too narrow for swapped channels or rows.
                EXPECT_LT(worst, 40) << s.sub;
            }
            if (have("djpeg")) {
                EXPECT_EQ(run("djpeg -outfile /dev/null " + sb("s.jpg")), 0);
            }
        }
    // Gray data, saved into a caller's handle that stays open.
    jpeg_image gray = {smem_alloc(W * H), JPEG_FMT_GRAY, W, H};
    memset(gray.pixels, 77, W * H);
    sfs_handle f = sfs_open(nullptr, sb("g.jpg").c_str(), "wb");
    jpeg_save_params prm = {75, 2, 0};
    // With no name given, the open handle is written to. The tell after it works because saving
    // doesn't close a handle it was passed.
    EXPECT_EQ(jpeg_save(nullptr, nullptr, f, &gray, &prm), 0);
    EXPECT_GT(sfs_tell(f), 100);
    sfs_close(f);
    auto g = load(sb("g.jpg"), JPEG_FMT_PACKED, 0);
    ASSERT_EQ(g.rv, 0);
    // One gray value is copied to all color channels on loading.
    EXPECT_EQ(g.px[0], 77);
    EXPECT_EQ(g.px[1], 77);
    EXPECT_EQ(g.px[3], 0);
    auto g1 = load(sb("g.jpg"), JPEG_FMT_RGBA, 0);
    EXPECT_EQ(g1.px[3], 255);
    smem_free(gray.pixels);

    // Code 2 stands for input the encoder refuses and 4 for a file that can't be opened. The
    // expected log may be a part of the output.
    struct {
        const char* what;
        uint32_t format;
        int quality;
        const char* name;
        int rv;
        const char* log;
    } bad[] = {
        {"format 3", 3, 90, "x.jpg", 2, "JPEG saving: unsupported img format 3\n"},
        {"quality 0", 1, 0, "x.jpg", 2, "JPEG saving: init() error\nJPEG saving error: 2\n"},
        {"quality 101", 1, 101, "x.jpg", 2, "JPEG saving: init() error\n"},
        {"no folder", 1, 90, "no/such/dir/x.jpg", 4, "JPEG saving error: 4\n"},
    };
    for (auto& c : bad) {
        // The cases share one picture and change its format alone, so the pixels stay allocated
        // until the loop is over.
        img.format = c.format;
        jpeg_save_params p = {c.quality, 1, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(jpeg_save(nullptr, sb(c.name).c_str(), 0, &img, &p), c.rv) << c.what;
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << c.what << ": " << log;
    }
    smem_free(img.pixels);
    jpeg_save_params p = {90, 1, 0};
    // A null image must be refused before any of its fields is read.
    EXPECT_EQ(jpeg_save(nullptr, nullptr, 0, nullptr, &p), 2);
}

// Goes from files that can't be opened, through junk and truncated data, to headers that declare
// far more pixels than the file holds.
TEST(Jpeg, LoadFailures) {
    auto missing = load(sb("missing.jpg"), 1, 1);
    EXPECT_EQ(missing.rv, 4);
    jpeg_image img = {};
    // With neither a name nor a handle the result is the same as for a missing file.
    EXPECT_EQ(jpeg_load(nullptr, nullptr, 0, &img, 0), 4);
    write_file(sb("junk.jpg"), bytes(500, 0x42));
    auto junk = load(sb("junk.jpg"), 1, 1);
    EXPECT_EQ(junk.rv, 2);
    EXPECT_TRUE(junk.px.empty());
    EXPECT_NE(junk.log.find("JPEG loading: jpeg_decoder() error"), std::string::npos) << junk.log;
    write_file(sb("empty.jpg"), {});
    EXPECT_EQ(load(sb("empty.jpg"), 1, 1).rv, 2);
    // Returns instead of skipping, so the checks above still count when cjpeg is missing.
    if (!have("cjpeg")) return;
    // Truncated in the image data: the image keeps its size and the rows
    // decoded so far; every cut is handled.
    write_ppm(sb("t.ppm"), 64, 64);
    ASSERT_EQ(run("cjpeg -outfile " + sb("t.jpg") + " " + sb("t.ppm")), 0);
    bytes full = read_file(sb("t.jpg"));
    for (size_t n = 0; n < full.size(); n += 37) {
        write_file(sb("cut.jpg"), bytes(full.begin(), full.begin() + (long)n));
        auto r = load(sb("cut.jpg"), 1, 1);
        // A cut within the headers leaves no picture and gives 2; once decoding has begun, the
        // load succeeds with what there is.
        EXPECT_TRUE(r.rv == 0 || r.rv == 2) << n;
        if (r.rv == 0) {
            EXPECT_EQ(r.px.size(), 64u * 64 * 4);
        }
    }
    // Sizes patched into a file's frame header (height, then width).
    auto declare = [](bytes b, uint8_t sof, uint16_t h, uint16_t w, size_t pad = 0) {
        // Finds the first marker of the given type and changes the size behind it: two marker
        // bytes, two of length and one of precision put the height at 5 and the width at 7, both
        // big-endian. Padding comes after this, so it can't move the header during the search.
        for (size_t i = 2; i + 8 < b.size(); i++)
            if (b[i] == 0xFF && b[i + 1] == sof) {
                b[i + 5] = (uint8_t)(h >> 8);
                b[i + 6] = (uint8_t)h;
                b[i + 7] = (uint8_t)(w >> 8);
                b[i + 8] = (uint8_t)w;
                break;
            }
        // A comment segment of pad bytes after the start marker.
        for (size_t left = pad; left > 0;) {
            // A segment's 16-bit length includes its own two bytes, which leaves 65533 for
            // content. A pad of 500000 takes seven full segments and one of 41269.
            size_t n = left < 65533 ? left : 65533;
            bytes com = {0xFF, 0xFE, (uint8_t)((n + 2) >> 8), (uint8_t)(n + 2)};
            com.resize(4 + n, 'x');
            // Inserting right behind SOI keeps the file valid, since a comment may stand before
            // the other segments.
            b.insert(b.begin() + 2, com.begin(), com.end());
            left -= n;
        }
        return b;
    };
    // A small file that declares a picture its data can't describe (at
    // least a bit per 8 x 8 block: 512 pixels a byte for full-resolution
    // luminance) is refused before anything is allocated.
    write_file(sb("huge.jpg"), declare(full, 0xC0, 8000, 8000));
    auto r = load(sb("huge.jpg"), JPEG_FMT_GRAY, 0);
    // The missing pixel block and the log together show that the size check refused the file, not
    // a later decoding error.
    EXPECT_EQ(r.rv, 2);
    EXPECT_TRUE(r.px.empty());
    EXPECT_NE(r.log.find("JPEG loading: 8000 x 8000 pixels refused (" + std::to_string(full.size())),
              std::string::npos)
        << r.log;
    // The bound is exact: this 4:2:0 file's luminance blocks cover 64
    // pixels each, so its bytes describe at most 512 pixels a byte.
    uint16_t rows = (uint16_t)(full.size() * 8);
    // For a file of 1000 bytes this declares 8000 x 64 = 512000 pixels, exactly 512 a byte. The
    // row count fits its 16 bits while the file is under 8192 bytes.
    write_file(sb("edge.jpg"), declare(full, 0xC0, rows, 64));
    EXPECT_EQ(load(sb("edge.jpg"), JPEG_FMT_GRAY, 0).rv, 0);
    // One more row adds 64 pixels and has to tip the check over.
    write_file(sb("over.jpg"), declare(full, 0xC0, rows + 1, 64));
    EXPECT_EQ(load(sb("over.jpg"), JPEG_FMT_GRAY, 0).rv, 2);
    // Within both, decoding stops where the data ends instead of making up
    // the remaining rows; the rows that never came are black.
    write_file(sb("tall.jpg"), declare(full, 0xC0, 3000, 64));
    // The data describes 64 rows and the header claims 3000, so the load must succeed at the
    // declared size and report the early end in its log.
    r = load(sb("tall.jpg"), JPEG_FMT_GRAY, 0);
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.w, 64);
    EXPECT_EQ(r.h, 3000);
    EXPECT_NE(r.log.find("JPEG loading: decode() error"), std::string::npos) << r.log;
    ASSERT_EQ(r.px.size(), 64u * 3000);
    // Counts from row 100 instead of 64, which leaves room for rows affected by the point where
    // the data ends; the remaining 2900 must all be 0.
    EXPECT_EQ(std::count(r.px.begin() + 64 * 100, r.px.end(), 0), 64 * 2900);
    // A progressive file whose data could describe 15,000 x 15,000 pixels
    // (4:4:4, 1.35 GB of coefficients before the first row) is over the
    // pixel limit: refused before libjpeg reserves anything.
    ASSERT_EQ(run("cjpeg -progressive -sample 1x1 -outfile " + sb("p.jpg") + " " + sb("t.ppm")), 0);
    // The padding gets the file past the check on bytes: 225,000,000 pixels at 512 a byte need
    // 439,454 bytes, and the comments alone bring 500,000. The pixel limit is then what refuses
    // it.
    write_file(sb("bomb.jpg"), declare(read_file(sb("p.jpg")), 0xC2, 15000, 15000, 500000));
    r = load(sb("bomb.jpg"), JPEG_FMT_RGBA, 0);
    EXPECT_EQ(r.rv, 2);
    EXPECT_TRUE(r.px.empty());
    EXPECT_NE(r.log.find("JPEG loading: 15000 x 15000 pixels refused"), std::string::npos) << r.log;
    // The log must name the limit, which tells this refusal apart from the one for too little
    // data.
    EXPECT_NE(r.log.find("limit " + std::to_string(IMG_MAX_PIXELS_DEFAULT) + " pixels"), std::string::npos)
        << r.log;
}

// Files whose end marker is missing (all image data present) load whole, as
// djpeg shows them, baseline and progressive alike.
TEST(Jpeg, MissingEndMarker) {
    if (!have("cjpeg")) GTEST_SKIP() << "cjpeg missing";
    write_ppm(sb("n.ppm"), 40, 72);
    // Sequential, progressive, restart-marked and arithmetic-coded files all reach the end of
    // their data in a different way.
    for (const char* opts : {"", "-progressive", "-sample 1x1 -restart 1", "-arithmetic"}) {
        ASSERT_EQ(run(std::string("cjpeg ") + opts + " -outfile " + sb("n.jpg") + " " + sb("n.ppm")), 0);
        bytes full = read_file(sb("n.jpg"));
        ASSERT_GT(full.size(), 2u);
        // Confirms that the last two bytes are the end marker, so that cutting them off below
        // removes no image data.
        ASSERT_EQ(full[full.size() - 2], 0xFF);
        ASSERT_EQ(full[full.size() - 1], 0xD9);
        auto whole = load(sb("n.jpg"), JPEG_FMT_RGBA, 0);
        ASSERT_EQ(whole.rv, 0);
        write_file(sb("noeoi.jpg"), bytes(full.begin(), full.end() - 2));
        auto r = load(sb("noeoi.jpg"), JPEG_FMT_RGBA, 0);
        EXPECT_EQ(r.rv, 0) << opts;
        EXPECT_EQ(r.w, 40);
        EXPECT_EQ(r.h, 72);
        // Requires identical pixels, so not even the last rows may be lost or left black.
        EXPECT_TRUE(r.px == whole.px) << opts << ": " << r.log;
    }
    // Cut inside the image data, a Huffman-coded file still stops early.
    write_ppm(sb("big.ppm"), 256, 256);
    for (const char* opts : {"", "-progressive"}) {
        ASSERT_EQ(run(std::string("cjpeg ") + opts + " -outfile " + sb("big.jpg") + " " + sb("big.ppm")), 0);
        bytes full = read_file(sb("big.jpg"));
        // Multiplies before dividing, so a file of 1000 bytes keeps 600, a cut well inside the
        // image data.
        write_file(sb("cut.jpg"), bytes(full.begin(), full.begin() + (long)full.size() * 3 / 5));
        auto r = load(sb("cut.jpg"), JPEG_FMT_RGBA, 0);
        // An early stop isn't a failed load: the code is 0 and the log alone tells that rows are
        // missing.
        EXPECT_EQ(r.rv, 0) << opts;
        EXPECT_NE(r.log.find("JPEG loading: decode() error"), std::string::npos) << opts << ": " << r.log;
    }
}

// Checks turns with two labelled pixels first, then every supported pixel size with a 3 x 2
// picture, and last the flips and null input.
TEST(Pixels, RotateAndFlip) {
    // 2 x 1: A, B.
    uint32_t* p = (uint32_t*)smem_alloc(8);
    p[0] = 0xA;
    p[1] = 0xB;
    void* v = p;
    int32_t w = 2, h = 1;
    // Counts clockwise quarter turns. The block and both sizes are passed by address because a
    // turn can change them, so the pixels are read through v from here on, not through p.
    ASSERT_EQ(img_rotate(&v, &w, &h, 4, 1, nullptr), 0);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 2);
    EXPECT_EQ(((uint32_t*)v)[0], 0xAu);
    EXPECT_EQ(((uint32_t*)v)[1], 0xBu);
    ASSERT_EQ(img_rotate(&v, &w, &h, 4, 3, nullptr), 0);  // back to A, B
    // Three quarter turns equal one counterclockwise, which puts the right pixel, B, on top.
    ASSERT_EQ(img_rotate(&v, &w, &h, 4, 3, nullptr), 0);
    EXPECT_EQ(((uint32_t*)v)[0], 0xBu);
    EXPECT_EQ(((uint32_t*)v)[1], 0xAu);
    EXPECT_EQ(w, 1);
    ASSERT_EQ(img_rotate(&v, &w, &h, 4, 1, nullptr), 0);  // A, B again
    // A half turn reverses the pixel order and leaves width and height as they were.
    ASSERT_EQ(img_rotate(&v, &w, &h, 4, 2, nullptr), 0);
    EXPECT_EQ(((uint32_t*)v)[0], 0xBu);
    EXPECT_EQ(((uint32_t*)v)[1], 0xAu);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(img_rotate(&v, &w, &h, 4, 4, nullptr), 0);  // only the low two bits count
    // A pixel size of 3 isn't supported for turns and gives 2. The picture stays valid, as the
    // free below relies on.
    EXPECT_EQ(img_rotate(&v, &w, &h, 3, 1, nullptr), 2);
    void* none = nullptr;
    EXPECT_EQ(img_rotate(&none, &w, &h, 4, 1, nullptr), 2);
    smem_free(v);

    // Every pixel size, into a destination and in place: 3 x 2 with values 0..5.
    for (uint32_t ps : {1u, 2u, 4u, 8u}) {
        uint8_t* src = (uint8_t*)smem_alloc(6 * ps);
        memset(src, 0, 6 * ps);
        // The value goes into the first byte of each pixel, so a turn that moved single bytes
        // instead of whole pixels would put it in the wrong place.
        for (int i = 0; i < 6; i++) src[i * ps] = (uint8_t)i;
        std::vector<uint8_t> dst(6 * ps);
        void* sv = src;
        int32_t ww = 3, hh = 2;
        ASSERT_EQ(img_rotate(&sv, &ww, &hh, ps, 1, dst.data()), 0);
        EXPECT_EQ(ww, 2);
        EXPECT_EQ(hh, 3);
        // With a destination given, the result goes there and the source pointer and pixels are
        // kept, which the flips below depend on.
        EXPECT_EQ(sv, (void*)src);
        // Clockwise: rows become 3,0 / 4,1 / 5,2.
        int want[6] = {3, 0, 4, 1, 5, 2};
        for (int i = 0; i < 6; i++) EXPECT_EQ(dst[i * ps], want[i]) << ps;
        // The rows 0,1,2 / 3,4,5 become 3,4,5 / 0,1,2.
        img_flip_rows(src, 3, 2, ps);
        EXPECT_EQ(src[0], 3);
        EXPECT_EQ(src[5 * ps], 2);
        // Applied on top of the row flip, this reverses each row and gives 5,4,3 / 2,1,0, the same
        // as a half turn.
        img_flip_columns(src, 3, 2, ps);
        int fl[6] = {5, 4, 3, 2, 1, 0};
        for (int i = 0; i < 6; i++) EXPECT_EQ(src[i * ps], fl[i]) << ps;
        smem_free(src);
    }
    // Three rows: 0 and 2 swap, 1 stays; odd pixel sizes work for rows.
    uint8_t rows[9] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    // One pixel of 3 bytes per row, so each group of equal values is a row that must move as a
    // whole.
    img_flip_rows(rows, 1, 3, 3);
    EXPECT_EQ(rows[0], 3);
    EXPECT_EQ(rows[3], 2);
    EXPECT_EQ(rows[6], 1);
    // Both flips must accept a null picture and do nothing.
    img_flip_rows(nullptr, 1, 3, 3);
    img_flip_columns(nullptr, 1, 3, 4);
}

}  // namespace
