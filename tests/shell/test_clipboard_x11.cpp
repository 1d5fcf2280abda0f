// The system clipboard of the shell on a real X server (Xvfb): SDL's text
// clipboard and the engine's agree both ways; a 12 MiB copy, sent in pieces,
// outlives a reader that leaves halfway and comes back whole to the next
// reader and to the engine itself; a slow owner's answer is taken however
// long the whole transfer takes, while an owner that never answers gives
// none in bounded time. Skipped when Xvfb or xclip is missing.
#include <SDL.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/sservices.h"
#include "tests/common/test_util.h"
#include "tests/engine/x11_app.h"
#include "tests/shell/shell_fakes.h"

namespace {

const char* const k_profiles[] = {""};
const kestrel_app_info k_info = {"X11 clipboard test",
                                 "X11 Clipboard Test",
                                 k_profiles,
                                 "3:/log.txt",
                                 160,
                                 120,
                                 0x4001,
                                 "",
                                 kestrel_main,
                                 kestrel_set_paused,
                                 kestrel_set_sound_suspended};

using x11app::read_all;

void write_all(const std::string& p, const std::string& data) {
    std::ofstream(p, std::ios::binary) << data;
}

// Runs cmd while this thread keeps serving the UI; its exit status.
int run_pumping(const std::string& cmd) {
    std::atomic<int> done{0};
    int st = -1;
    std::thread t([&] {
        st = system(cmd.c_str());
        done = 1;
    });
    fake::pump_until([&] { return done.load() == 1; }, 60000);
    t.join();
    return st;
}

// The engine's paste of a kind: the file's contents, or "(none)". The
// engine's own limits end a paste; the wait here only catches a hang.
std::string paste(int kind) {
    std::string r = "(no answer)";
    if (!fake::run_on_engine(
            [&](kestrel_engine* e) {
                char* p = kestrel_clipboard_paste(e, kind);
                r = p ? read_all(p) : "(none)";
                smem_free(p);
            },
            300000))
        std::abort();  // the job still refers to r
    return r;
}

int copy(const std::string& name) {
    int r = -9;
    fake::run_on_engine(
        [&](kestrel_engine* e) { r = kestrel_clipboard_copy_file(e, ("1:/" + name).c_str(), 0); });
    return r;
}

x11app::Xvfb g_x;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
}

// The window that owns CLIPBOARD as the server sees it, XCB_NONE for none.
xcb_window_t clipboard_owner() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_get_selection_owner_reply_t* o =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "CLIPBOARD")), nullptr);
    xcb_window_t w = o ? o->owner : XCB_NONE;
    free(o);
    xcb_disconnect(c);
    return w;
}

// The next event of type `type` within the wait (others are dropped); null
// when none came.
xcb_generic_event_t* next_event(xcb_connection_t* c, int type, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        xcb_generic_event_t* ev = xcb_poll_for_event(c);
        if (!ev) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        if ((ev->response_type & 0x7F) == type) return ev;
        free(ev);
    }
    return nullptr;
}

// A reader that asks for the clipboard as `type`, takes the INCR
// announcement and the first piece, and leaves with the transfer
// unfinished (its window goes with its connection). The first piece's
// size, 0 when the data did not come in pieces.
size_t read_first_piece_and_leave(const char* type) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_window_t w = xcb_generate_id(c);
    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, 0, w, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    xcb_atom_t prop = atom(c, "HALFWAY"), incr = atom(c, "INCR");
    xcb_convert_selection(c, w, atom(c, "CLIPBOARD"), atom(c, type), prop, XCB_CURRENT_TIME);
    xcb_flush(c);
    size_t piece = 0;
    auto take = [&] {
        return xcb_get_property_reply(
            c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
    };
    if (xcb_generic_event_t* n = next_event(c, XCB_SELECTION_NOTIFY, 10000)) {
        free(n);
        xcb_get_property_reply_t* r = take();  // taking the announcement asks for the first piece
        bool pieces = r && r->type == incr;
        free(r);
        while (pieces) {
            xcb_generic_event_t* ev = next_event(c, XCB_PROPERTY_NOTIFY, 10000);
            if (!ev) break;
            bool fresh = ((xcb_property_notify_event_t*)ev)->state == XCB_PROPERTY_NEW_VALUE;
            free(ev);
            if (!fresh) continue;
            r = take();
            piece = r ? (size_t)xcb_get_property_value_length(r) : 0;
            free(r);
            break;
        }
    }
    xcb_disconnect(c);
    return piece;
}

// A window of a client of its own that takes the clipboard: the window,
// or 0 when the selection is not its own after the server's answer.
xcb_window_t own_clipboard(xcb_connection_t* c) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, 0, w, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_atom_t clipboard = atom(c, "CLIPBOARD");
    xcb_set_selection_owner(c, w, clipboard, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* o =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    bool mine = o && o->owner == w;
    free(o);
    return mine ? w : 0;
}

// A clipboard owner on a connection and thread of its own that takes its
// time, as any owner on a loaded machine may: it answers each request only
// `first_ms` after it came, and sends its text in INCR pieces of `piece`
// bytes, each `piece_ms` after the reader took the one before.
struct SlowOwner {
    std::string text;
    size_t piece = 0;
    int first_ms = 0, piece_ms = 0;
    xcb_connection_t* c = nullptr;
    xcb_window_t w = 0;
    std::thread t;
    std::atomic<bool> stop{false};
    std::atomic<int> pieces_sent{0};

    bool start() {
        c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) return false;
        w = own_clipboard(c);
        if (w) t = std::thread([this] { serve(); });
        return w != 0;
    }
    void pause(int ms) {
        for (int i = 0; i < ms / 10 && !stop; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void serve() {
        xcb_atom_t targets = atom(c, "TARGETS"), utf8 = atom(c, "UTF8_STRING"), incr = atom(c, "INCR");
        xcb_window_t reader = XCB_NONE;
        xcb_atom_t reader_prop = XCB_NONE;
        size_t sent = 0;
        bool sending = false;
        while (!stop) {
            xcb_generic_event_t* ev = xcb_poll_for_event(c);
            if (!ev) {
                if (xcb_connection_has_error(c)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            int type = ev->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST) {
                auto* e = (xcb_selection_request_event_t*)ev;
                pause(first_ms);
                union {
                    xcb_selection_notify_event_t n;
                    char raw[32];
                } n = {};
                n.n.response_type = XCB_SELECTION_NOTIFY;
                n.n.time = e->time;
                n.n.requestor = e->requestor;
                n.n.selection = e->selection;
                n.n.target = e->target;
                n.n.property = e->property;
                if (e->target == targets) {
                    xcb_atom_t list[] = {targets, utf8};
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, e->property, XCB_ATOM_ATOM,
                                        32, 2, list);
                } else if (e->target == utf8) {
                    uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    xcb_change_window_attributes(c, e->requestor, XCB_CW_EVENT_MASK, &mask);
                    uint32_t size = (uint32_t)text.size();
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, e->requestor, e->property, incr, 32, 1,
                                        &size);
                    reader = e->requestor;
                    reader_prop = e->property;
                    sent = 0;
                    sending = true;
                } else {
                    n.n.property = XCB_NONE;
                }
                xcb_send_event(c, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT, n.raw);
                xcb_flush(c);
            } else if (type == XCB_PROPERTY_NOTIFY && sending) {
                auto* e = (xcb_property_notify_event_t*)ev;
                if (e->window == reader && e->atom == reader_prop && e->state == XCB_PROPERTY_DELETE) {
                    pause(piece_ms);
                    size_t n = std::min(piece, text.size() - sent);
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, reader, reader_prop, utf8, 8, (uint32_t)n,
                                        text.data() + sent);
                    xcb_flush(c);
                    sent += n;
                    sending = n > 0;  // the piece of length zero ends it
                    pieces_sent++;
                }
            }
            free(ev);
        }
    }
    ~SlowOwner() {
        stop = true;
        if (t.joinable()) t.join();
        if (c) xcb_disconnect(c);
    }
};

struct ClipboardX11 : ::testing::Test {
    bool running = false;
    std::string docs = ktest::sandbox_path("docs");

    void SetUp() override {
        if (!x11app::have("Xvfb") || !x11app::have("xclip")) GTEST_SKIP() << "Xvfb or xclip missing";
        if (g_x.pid < 0) {
            ASSERT_TRUE(g_x.start()) << "Xvfb did not start\n" << g_x.why;
        }
        setenv("DISPLAY", g_x.display.c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
        fake::g.reset();
        char name[] = "lumenweave";
        char* argv[] = {name, nullptr};
        ASSERT_EQ(app_start(1, argv, &k_info), 0);
        running = true;
        ASSERT_TRUE(fake::pump_until([] { return fake::g.started.load() == 1; }));
    }

    void TearDown() override {
        if (running) {
            app_push_window_event(APP_WINDOW_CLOSE);
            fake::pump_until([] { return app_step(10) == 1; }, 20000);
            app_finish();
        }
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
    }
};

TEST_F(ClipboardX11, SdlTextAndTheEnginesClipboardAgree) {
    const std::string from_sdl = "set through SDL \xe2\x9c\x93";
    ASSERT_EQ(SDL_SetClipboardText(from_sdl.c_str()), 0) << SDL_GetError();
    // SDL sends its claim to the server on its event loop's next turn.
    ASSERT_TRUE(fake::pump_until([] { return clipboard_owner() != XCB_NONE; }));
    EXPECT_EQ(paste(0), from_sdl);

    const std::string from_engine = "copied by the engine \xd0\x96";
    write_all(docs + "/t.txt", from_engine);
    ASSERT_EQ(copy("t.txt"), 0);
    char* t = SDL_GetClipboardText();
    EXPECT_EQ(std::string(t ? t : ""), from_engine);
    SDL_free(t);
}

TEST_F(ClipboardX11, LargeCopyOutlivesAReaderThatLeavesHalfway) {
    std::string wav = "RIFF....WAVEfmt ";
    wav.resize(12u << 20);
    for (size_t i = 16; i < wav.size(); i++) wav[i] = (char)(i * 7 + (i >> 13));
    write_all(docs + "/big.wav", wav);
    ASSERT_EQ(copy("big.wav"), 0);
    EXPECT_GT(read_first_piece_and_leave("audio/x-wav"), 0u);
    const std::string xclip = "timeout 20 xclip -selection clipboard -t audio/x-wav -o";
    const std::string out = ktest::sandbox_path("out.wav");
    EXPECT_EQ(run_pumping(xclip + " > '" + out + "'"), 0);
    EXPECT_TRUE(read_all(out) == wav) << read_all(out).size() << " bytes";
    EXPECT_TRUE(paste(KESTREL_CLIP_AUDIO) == wav) << "pasted from itself";
}

// Each answer comes later than the paste's first look at its owner, and
// the whole transfer takes longer than a paste once could: the owner still
// owns the selection and keeps answering, so it is waited for.
TEST_F(ClipboardX11, ASlowOwnersAnswerIsTaken) {
    SlowOwner o;
    for (int i = 0; i < 30; i++) o.text += "piece " + std::to_string(100 + i) + "\n";
    o.piece = 10;  // "piece 1xy\n"
    o.first_ms = 4000;
    o.piece_ms = 1000;
    ASSERT_TRUE(o.start());
    testing::internal::CaptureStdout();
    std::string got = paste(0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, o.text) << log;
    EXPECT_EQ(o.pieces_sent.load(), 31);
}

TEST_F(ClipboardX11, AnOwnerThatNeverAnswersGivesNone) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    ASSERT_NE(own_clipboard(c), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(paste(KESTREL_CLIP_IMAGE), "(none)");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("ios_kestrel_paste: no data from the clipboard's owner\n"), std::string::npos) << log;
    xcb_disconnect(c);
}

}  // namespace
