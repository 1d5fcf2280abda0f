// Video built-ins with a stand-in camera driver: frames reach the script's
// frame function, frames are copied only from inside it, undersized
// containers are refused, and a quarter turn writes only the central
// square. Without a driver every device fails to open and leaves nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "script/builtins/tur_bi_video.h"
#include "tests/common/test_util.h"
#include "tests/script/test_compile_util.h"

using namespace comptest;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new vmtest::Env);

tur_video* g_opened = nullptr;
int fake_open(tur_video* v) {
    g_opened = v;
    v->frame_width = 6;
    v->frame_height = 4;
    v->frame_orientation = 1;  // the screen is at angle 0
    return 0;
}
int fake_ok(tur_video*) {
    return 0;
}
int fake_props(tur_video*, tur_video_prop* p, int count) {
    for (int i = 0; i < count; i++) p[i].value = p[i].id * 10;
    return 0;
}
// Pixel (r, c) of the frame holds r * 16 + c + 1.
int fake_grab(tur_video* v, void* dest, int bpp) {
    for (int r = 0; r < v->frame_height; r++)
        for (int c = 0; c < v->frame_width; c++) {
            int32_t px = r * 16 + c + 1;
            memcpy((uint8_t*)dest + ((size_t)r * (size_t)v->frame_width + (size_t)c) * (size_t)bpp, &px,
                   (size_t)bpp);
        }
    return 0;
}
const tur_video_driver g_fake = {fake_open, fake_ok, fake_ok, fake_ok, fake_props, fake_props, fake_grab};

struct DriverGuard {
    explicit DriverGuard(const tur_video_driver* d) { tur_video_set_driver(d); }
    ~DriverGuard() { tur_video_set_driver(nullptr); }
};

const char* const kProgram =
    "fn cb($v, $d) { calls + 1 got_v = $v got_d = $d "
    "  r_small = video_capture_frame($v, small) r_ok = video_capture_frame($v, pix) } "
    "calls = 0 pix = new(6, 4, INT32) clean(pix, -7) small = new(2, 2, INT32) "
    "v = video_open(\"cam\", VIDEO_OPEN_FLAG_READ, cb, 5) "
    "outside = video_capture_frame(v, pix) "
    "props = new(4, 1, INT32) props[0] = VIDEO_PROP_FPS props[2] = VIDEO_PROP_ORIENTATION "
    "gp = video_get_props(v, props) p1 = props[1] p3 = props[3] "
    "st = video_start(v) bad = video_start(pix)";

TEST(Video, FramesReachTheCallbackAndQuarterTurnsWriteTheCentralSquare) {
    DriverGuard guard(&g_fake);
    g_opened = nullptr;
    Prog p(kProgram);
    ASSERT_TRUE(p.run()) << p.error();
    ASSERT_NE(g_opened, nullptr);
    EXPECT_EQ(p.get("outside").i, -1);
    EXPECT_NE(p.log().find("video_capture_frame() can't be called outsize of the capture callback"),
              std::string::npos);
    EXPECT_EQ(p.get("gp").i, 0);
    EXPECT_EQ(p.get("p1").i, 40);
    EXPECT_EQ(p.get("p3").i, 1);  // (1 - 0) & 3: relative to the screen
    EXPECT_EQ(p.get("st").i, 0);
    EXPECT_EQ(p.get("bad").i, -1);

    tur_vm_video_frame_callback(g_opened);
    EXPECT_EQ(p.get("calls").i, 1);
    EXPECT_EQ(p.get("got_v").i, p.get("v").i);
    EXPECT_EQ(p.get("got_d").i, 5);
    EXPECT_EQ(p.get("r_small").i, -1);
    EXPECT_NE(p.log().find("video_capture_frame(): wrong container size; expected: 6x4 PIXEL"),
              std::string::npos);
    EXPECT_EQ(p.get("r_ok").i, 0);
    EXPECT_EQ(g_opened->in_callback, 0);

    // K = (0 - 1) & 3 = 3: destination (R, C) of the central 4 x 4 square
    // takes source (C, 3 - R); the outer columns keep their old pixels.
    tur_container* c = tur_vm_get_container(p.get("pix").i, p.vm);
    ASSERT_NE(c, nullptr);
    const int32_t* px = (const int32_t*)c->data;
    for (int r = 0; r < 4; r++) {
        EXPECT_EQ(px[r * 6 + 0], -7) << r;
        EXPECT_EQ(px[r * 6 + 5], -7) << r;
        for (int col = 0; col < 4; col++) {
            int sr = col, sc = 3 - r;
            EXPECT_EQ(px[r * 6 + 1 + col], sr * 16 + (sc + 1) + 1) << r << "," << col;
        }
    }
}

TEST(Video, WithoutADriverOpeningFailsAndLeavesNoContainer) {
    Prog p(
        "a = new() v = video_open(\"cam\", 1, 5) b = new() "
        "c1 = video_close(v) c2 = video_start(a) fr = video_capture_frame(a, b)");
    ASSERT_TRUE(p.run()) << p.error();
    EXPECT_EQ(p.get("v").i, -1);
    EXPECT_EQ(p.get("c1").i, -1);
    EXPECT_EQ(p.get("c2").i, -1);
    EXPECT_EQ(p.get("fr").i, -1);
    uint32_t live = 0;
    for (uint32_t i = 0; i < p.vm->c_num; i++)
        if (p.vm->c[i] && !(p.vm->c[i]->flags & CFLAG_SYSTEM)) live++;
    EXPECT_EQ(live, 2u);
}

}  // namespace
