// The text input dialog in the built application on a real X server
// (Xvfb) under a window manager (openbox), as a program asks it in a small
// window. Skipped when Xvfb, xdotool, openbox or ImageMagick is missing.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/x11_app.h"

namespace {

using namespace x11app;

// The text input dialog with a question in a small window under a window
// manager, as a program asks it: 400 x 300 and 320 x 240, scales 1 and 2,
// English and Russian. Its picture differs from the one without a question
// above the keyboard panel, where the question stands (the panel took the
// whole height and the question stood above the window: both pictures were
// the same, pixel for pixel). The pictures go to the sandbox for a look.
TEST(TextDialogX11, QuestionInASmallWindow) {
    KTEST_NEED_BUILT(app_binary());
    if (!have("Xvfb") || !have("xdotool") || !have("openbox") || !have("import"))
        GTEST_SKIP() << "Xvfb, xdotool, openbox or ImageMagick missing";
    struct size {
        int w, h;
    };
    for (const char* lang : {"en_US", "ru_RU"})
        for (int scale : {256, 512})
            for (size sz : {size{400, 300}, size{320, 240}}) {
                std::string at = std::string(lang) + "_" + std::to_string(scale) + "_" +
                                 std::to_string(sz.w) + "x" + std::to_string(sz.h);
                SCOPED_TRACE(at);
                Folders f("text_dialog_x11_" + at);
                f.write("config/lweave_config.ini",
                        "window_xsize " + std::to_string(sz.w) + "\nwindow_ysize " + std::to_string(sz.h) +
                            "\nscale " + std::to_string(scale) + "\nfscale " + std::to_string(scale) +
                            "\nlocale_lang " + lang + "\n");
                std::string question =
                    lang[0] == 'r' ? "Имя нового файла песни" : "Name of the new song file";
                std::string prog = f.write("ask.turo",
                                           "printf(\"asking\\n\")\ns = textinput_dialog(\"\", \"\")\n"
                                           "printf(\"asking again\\n\")\n"
                                           "s = textinput_dialog(\"\", \"" +
                                               question + "\")\n");
                Session s;
                s.window_manager = true;
                ASSERT_TRUE(s.open(f, prog)) << s.x.why << s.app.out;
                // The keyboard is up once its "x" (reddish) and "OK"
                // (greenish) keys show.
                auto keyboard = [&](Picture* p) {
                    if (!grab(s.x, s.win, p) || p->w != sz.w || p->h != sz.h) return false;
                    int reddish = 0, greenish = 0;
                    for (uint32_t c : p->px) {
                        int r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
                        reddish += r > g + 20 && r > b + 20;
                        greenish += g > r + 20 && g > b + 20;
                    }
                    return reddish > 50 && greenish > 50;
                };
                Picture plain, asked;
                ASSERT_TRUE(s.app.wait_until([&] { return keyboard(&plain); }, 20000)) << s.app.out;
                save_png(s.x, s.win, f.root + "/without_question.png");
                s.key("Escape");
                ASSERT_TRUE(s.app.wait_for("asking again", 10000)) << s.app.out;
                // The second keyboard drawn: a keyboard that is not the first
                // one's picture (waited for in vain when they are the same).
                bool differs =
                    s.app.wait_until([&] { return keyboard(&asked) && asked.px != plain.px; }, 20000);
                std::string shot = f.root + "/with_question.png";
                save_png(s.x, s.win, shot);
                ASSERT_TRUE(differs) << "the question shows nowhere: see " << shot;
                // Above the panel (whose top is where the backdrop ends at
                // the window's right edge), a band of the backdrop with the
                // question's ink, where the picture without it shows the
                // panel.
                uint32_t backdrop = asked.at(sz.w - 1, 0);
                int top = 0;
                while (top < sz.h && asked.at(sz.w - 1, top) == backdrop) top++;
                int ink = 0;
                for (int y = 0; y < top; y++)
                    for (int x = 0; x < sz.w; x++)
                        ink += asked.at(x, y) != backdrop && asked.at(x, y) != plain.at(x, y);
                EXPECT_GT(top, 0) << "see " << shot;
                EXPECT_LT(top, sz.h / 2) << "see " << shot;
                EXPECT_GT(ink, 20) << "no question above the panel: see " << shot;
                EXPECT_NE(plain.at(sz.w - 1, 0), backdrop) << "the panel without a question moved too";
                s.key("Escape");
                EXPECT_TRUE(s.app.wait_for("", 10000)) << s.app.out;
                EXPECT_TRUE(s.clean_end()) << s.app.out;
            }
}

}  // namespace
