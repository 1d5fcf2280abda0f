// The script host inside the whole application (shell, engine main, window
// manager, VM) in this process, under the headless video driver and SDL's
// disk audio driver: events pushed into the window manager reach the VM with
// the window's centre as (0, 0); the script's OpenGL function runs with its
// origin in the window's centre; the script's audio function comes out of
// the disk audio file as a tone of the expected frequency after the rate
// conversion, with no allocation on the audio thread once warm; Escape and a
// closed window end a running program cleanly; dialogs a program's threads
// keep open close as cancelled when it ends, and one after the other with
// Escape. The programs use the real built-ins; the test reads and sets
// their one-letter globals (q = 1 ends the main loop).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_main.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "platform/sound/sound.h"
#include "script/tur_app.h"
#include "script/tur_app_int.h"
#include "script/tur_vm.h"
#include "script/tur_vm_sound.h"
#include "tests/common/test_util.h"

// Allocation counter of the audio thread (the system allocator is wrapped
// in this executable; sanitizer builds keep their own).
#include "tests/common/alloc_count.h"
#ifdef COUNT_MALLOC
static std::atomic<bool> g_counting{false};
static std::atomic<pthread_t> g_audio_thread{};
static std::atomic<int>& g_audio_allocs = g_allocs;
static bool on_audio_thread() {
    return g_counting.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), g_audio_thread.load());
}
[[maybe_unused]] static const bool g_count_installed = (g_count_if = on_audio_thread, true);
#endif

// Mesa's drivers keep a few blocks for the life of the process. They are
// pinned in memory (below) so that their frames stay known when the leak
// check runs after SDL has unloaded them.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libSDL2-2.0.so\nleak:libEGL_mesa.so\nleak:libgallium\nleak:libGLdispatch.so\nleak:swrast_"
           "dri.so\n"
           "leak:libLLVM\n";
}

namespace {

std::atomic<int> g_blocks{0};
int g_probe_slot = -1;

// A slot of the VM's stream that only notes which thread renders.
int probe_slot(kestrel_sound*, int) {
    bool first = g_blocks.fetch_add(1) == 0;
#ifdef COUNT_MALLOC
    if (first) g_audio_thread = pthread_self();
#endif
    (void)first;
    return 0;
}

void pin_gl_drivers() {
    for (const char* lib : {"libEGL_mesa.so.0", "libGLX_mesa.so.0", "libglapi.so.0", "libLLVM-15.so.1",
                            "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
}

struct Host : ::testing::Test {
    std::vector<std::string> args;
    std::vector<char*> argv;
    std::string audio_file;

    void SetUp() override {
        pin_gl_drivers();
        g_blocks = 0;
        g_probe_slot = -1;
        std::string res = ktest::sandbox_path("res");
        mkdir(res.c_str(), 0700);
        setenv("KESTREL_RESOURCES_DIR", res.c_str(), 1);
        audio_file = ktest::sandbox_path("audio.raw");
        remove(audio_file.c_str());
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", audio_file.c_str(), 1);
    }
    // A probe left in place goes with the sound stream when the application ends.
    void TearDown() override {
        g_probe_slot = -1;
        probe_sound = nullptr;
    }

    void start(const std::string& source) {
        std::string path = ktest::sandbox_path("prog.turo");
        std::ofstream(path) << source;
        args = {"lumenweave", path};
        argv.clear();
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(app_start((int)args.size(), argv.data(), &g_kestrel_app_info), 0);
    }
    // Serves the UI loop until pred holds; false after the timeout or when
    // the application ended first.
    bool pump_until(const std::function<bool()>& pred, int timeout_ms = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            if (app_step(5)) return pred();
        }
        return false;
    }
    int run_to_end() {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool ended = false;
        while (std::chrono::steady_clock::now() < end)
            if (app_step(5)) {
                ended = true;
                break;
            }
        EXPECT_TRUE(ended) << "the application did not end";
        return app_finish();
    }
    window_manager* wm() { return &g_kestrel_bridge.engine.wm; }
    // The VM of the script window once its program runs. The window list
    // is the engine thread's: it is read only while the engine is paused
    // between two turns of its loop.
    tur_vm* script_vm() {
        kestrel_bridge* b = &g_kestrel_bridge;
        if (!b->input_ready.load()) return nullptr;
        kestrel_app_pause(b);
        tur_vm* vm = nullptr;
        if (b->pause_ack & 1) {
            wm_window* w = wm_window_find_by_handler(wm()->windows.root_win, tur_app_window_handler);
            tur_app_data* d = w ? tur_app_window_data(w) : nullptr;
            vm = d && d->vm && d->vm->ready.load() ? d->vm : nullptr;
        }
        kestrel_app_resume(b);
        return vm;
    }
    // Waits until the program's main loop runs (its first frame() came).
    tur_vm* wait_for_loop() {
        tur_vm* vm = nullptr;
        bool ok = pump_until([&] { return (vm || (vm = script_vm())) && vm->frame_requests.load() > 0; });
        EXPECT_TRUE(ok) << "the program did not reach its main loop";
        return ok ? vm : nullptr;
    }
    // Globals are shared with the script threads: read and written whole.
    static int32_t global(tur_vm* vm, char name) { return tur_var_load(vm->vars[(uint8_t)name]).i; }
    // The test's last touch of the VM: stored while the engine is paused,
    // so the engine's later freeing of the VM comes after it (the resume
    // hand-shake orders the two threads).
    void end_loop(tur_vm* vm) { set_global(vm, 'q', 1); }
    void set_global(tur_vm* vm, char name, int32_t value) {
        tur_vm_cell c{};
        c.i = value;
        c.type = TUR_CELL_INT;
        kestrel_app_pause(&g_kestrel_bridge);
        tur_var_store(vm->vars[(uint8_t)name], c);
        kestrel_app_resume(&g_kestrel_bridge);
    }
    // Runs f on the window manager while the engine is paused between two
    // turns of a loop (also of a dialog's loop); false when it did not pause.
    bool with_engine_paused(const std::function<bool(window_manager*)>& f) {
        kestrel_bridge* b = &g_kestrel_bridge;
        kestrel_app_pause(b);
        bool r = (b->pause_ack & 1) && f(wm());
        kestrel_app_resume(b);
        return r;
    }
    // A slot beside the script's audio function in the VM's stream, to see
    // which thread renders and how many blocks came.
    void add_probe(tur_vm* vm) {
        g_probe_slot = kestrel_sound_get_free_slot(vm->sound);
        ASSERT_GE(g_probe_slot, 0);
        probe_sound = vm->sound;
        kestrel_sound_set_slot_callback(vm->sound, g_probe_slot, probe_slot, nullptr);
        kestrel_sound_play_slot(vm->sound, g_probe_slot);
    }
    void remove_probe() {
        if (g_probe_slot >= 0 && probe_sound) kestrel_sound_remove_slot_callback(probe_sound, g_probe_slot);
        g_probe_slot = -1;
        probe_sound = nullptr;
    }
    kestrel_sound* probe_sound = nullptr;
};

// The script's main loop: frames until the test sets q.
const char* const kLoop = "q = 0\nwhile q == 0 { frame() }\n";

// The events the VM holds, oldest first.
std::vector<tur_vm_event> vm_events(tur_vm* vm) {
    std::vector<tur_vm_event> out;
    smutex_lock(&vm->event_mutex);
    for (int i = 0; i < vm->events_num; i++)
        out.push_back(vm->events[(vm->events_first + i) & (TUR_EVENTS - 1)]);
    smutex_unlock(&vm->event_mutex);
    return out;
}

TEST_F(Host, EventsReachTheScriptWithTheWindowCentreAsOrigin) {
    start(kLoop);
    tur_vm* vm = wait_for_loop();
    ASSERT_NE(vm, nullptr);
    int w = tur_var_load(vm->vars[TUR_VAR_WINDOW_XSIZE]).i,
        h = tur_var_load(vm->vars[TUR_VAR_WINDOW_YSIZE]).i;
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    // Window-manager event, where it happens, and the script event expected.
    const struct {
        int type, x, y, key, scancode, pressure;
        int want_type, want_x, want_y, want_key;
    } cases[] = {
        {WM_EVT_MOUSEBUTTONDOWN, w / 2, h / 2, KEY_MOUSE_LEFT, 0, 1024, EVT_MOUSEBUTTONDOWN, 0, 0,
         KEY_MOUSE_LEFT},
        {WM_EVT_MOUSEMOVE, w / 2 + 5, h / 2 - 7, KEY_MOUSE_LEFT, 0, 1024, EVT_MOUSEMOVE, 5, -7,
         KEY_MOUSE_LEFT},
        {WM_EVT_MOUSEBUTTONUP, w / 2 + 5, h / 2 - 7, KEY_MOUSE_LEFT, 0, 1024, EVT_MOUSEBUTTONUP, 5, -7,
         KEY_MOUSE_LEFT},
        {WM_EVT_TOUCHBEGIN, 0, 0, 0, 0, 512, EVT_TOUCHBEGIN, -(w / 2), -(h / 2), 0},
        {WM_EVT_TOUCHMOVE, w - 1, h - 1, 0, 0, 512, EVT_TOUCHMOVE, w - 1 - w / 2, h - 1 - h / 2, 0},
        {WM_EVT_TOUCHEND, w - 1, h - 1, 0, 0, 0, EVT_TOUCHEND, w - 1 - w / 2, h - 1 - h / 2, 0},
        {WM_EVT_BUTTONDOWN, 11, 22, 'A', 4, 0, EVT_BUTTONDOWN, 0, 0, 'a'},
        {WM_EVT_BUTTONUP, 11, 22, 'a', 4, 0, EVT_BUTTONUP, 0, 0, 'a'},
    };
    for (const auto& c : cases)
        ASSERT_EQ(wm_push_event(nullptr, c.type, 0, c.x, c.y, c.key, c.scancode, c.pressure, wm()), 0);
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    ASSERT_TRUE(pump_until([&] { return vm_events(vm).size() >= n; }, 5000)) << vm_events(vm).size();
    std::vector<tur_vm_event> got = vm_events(vm);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, cases[i].want_type);
        EXPECT_EQ(got[i].x, cases[i].want_x);
        EXPECT_EQ(got[i].y, cases[i].want_y);
        EXPECT_EQ(got[i].key, cases[i].want_key);
        if (cases[i].type == WM_EVT_BUTTONDOWN) {
            EXPECT_EQ(got[i].scancode, 4);
        }
        if (cases[i].type <= WM_EVT_TOUCHMOVE) {
            EXPECT_EQ(got[i].pressure, cases[i].pressure);
        }
    }
    end_loop(vm);
    EXPECT_EQ(run_to_end(), 0);
}

// The drawing function counts its calls in n; the transform it ran with is
// read after each one.
TEST_F(Host, OpenGlFunctionRunsWithTheWindowCentreAsOrigin) {
    // Appended rather than added: GCC's bounds warning misreads the moved
    // temporary under ThreadSanitizer.
    std::string prog = "n = 0\nfn draw($d) { n + 1 }\nset_gl_callback(draw)\n";
    prog += kLoop;
    start(prog);
    tur_vm* vm = wait_for_loop();
    ASSERT_NE(vm, nullptr);
    int calls = 0, centred = 0, seen = 0;
    ASSERT_TRUE(pump_until([&] {
        int n = global(vm, 'n');
        if (n != seen) {
            seen = n;
            calls++;
            // The engine thread sets the transform while it holds the GL lock.
            pthread_mutex_lock(&g_kestrel_bridge.gl_mutex);
            float tx = vm->gl_wm_transform[12], ty = vm->gl_wm_transform[13];
            pthread_mutex_unlock(&g_kestrel_bridge.gl_mutex);
            if (std::fabs(tx) < 1e-4f && std::fabs(ty) < 1e-4f) centred++;
        }
        return calls >= 3;
    })) << calls;
    EXPECT_EQ(centred, calls);
    end_loop(vm);
    EXPECT_EQ(run_to_end(), 0);
}

// A triangle wave of 50 script frames at 22,050 Hz (441 Hz), mono INT16,
// resampled to the device's rate and duplicated into both channels.
const char* const kToneProgram = R"(
n = 0
fn tone($zero, $ud, $bufs, $frames, $time, $in, $lat) {
  $l = $bufs[0]
  $i = 0
  while $i < $frames {
    $p = n % 50
    if $p < 25 { $v = $p * 4 - 50 } else { $v = 150 - $p * 4 }
    $l[$i] = $v * 400
    n + 1
    $i + 1
  }
  ret(1)
}
set_audio_callback(tone, 0, 22050, INT16, 1, 0)
q = 0
while q == 0 { frame() }
set_audio_callback(-1)
)";

TEST_F(Host, AudioFunctionIsHeardAtItsFrequencyThroughTheDevice) {
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "no system python with numpy";
    start(kToneProgram);
    tur_vm* vm = wait_for_loop();
    ASSERT_NE(vm, nullptr);
    ASSERT_NE(vm->sound, nullptr);
    int rate = vm->sound->freq, mode = vm->sound->mode;
    add_probe(vm);
    ASSERT_TRUE(pump_until([] { return g_blocks.load() > 20; }));
    int before = 0;
#ifdef COUNT_MALLOC
    {
        // The counter sees allocations of the thread it watches.
        pthread_t audio = g_audio_thread.load();
        g_audio_thread = pthread_self();
        g_counting = true;
        free(malloc(16));
        g_counting = false;
        g_audio_thread = audio;
        ASSERT_EQ(g_audio_allocs.exchange(0), 2);
    }
    g_audio_allocs = 0;
    g_counting = true;
    before = g_blocks.load();
#endif
    // About a second of sound.
    ASSERT_GT(rate, 0);
    ASSERT_TRUE(pump_until([&] {
        struct stat st;
        return stat(audio_file.c_str(), &st) == 0 && st.st_size > (off_t)rate * 2 * 4 * 3 / 2;
    }));
#ifdef COUNT_MALLOC
    g_counting = false;
    EXPECT_GT(g_blocks.load() - before, 20);
    EXPECT_EQ(g_audio_allocs.load(), 0) << "allocations on the audio thread after warm-up";
#endif
    (void)before;
    remove_probe();
    end_loop(vm);
    EXPECT_EQ(run_to_end(), 0);

    std::string script = ktest::sandbox_path("tone.py");
    std::ofstream(script) << R"PY(
import numpy as np, sys
path, rate, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = np.fromfile(path, '<i2' if mode == 1 else '<f4').astype(np.float64)
if mode != 1: data *= 32768.0
st = data[: len(data) // 2 * 2].reshape(-1, 2)
loud = np.nonzero(np.abs(st[:, 0]) > 1000)[0]
if len(loud) < rate // 2:
    print("too little sound", len(loud)); sys.exit(1)
seg = st[loud[0] + rate // 10 : loud[0] + rate // 10 + rate // 2]
if not np.array_equal(seg[:, 0], seg[:, 1]):
    print("channels differ"); sys.exit(1)
x = seg[:, 0] * np.hanning(len(seg))
spec = np.abs(np.fft.rfft(x))
peak = np.argmax(spec[1:]) + 1
freq = peak * rate / len(x)
amp = np.max(np.abs(seg[:, 0]))
print("peak %.2f Hz amplitude %d" % (freq, amp))
sys.exit(0 if abs(freq - 441.0) < 4.0 and 18000 < amp < 20500 else 2)
)PY";
    std::string cmd = py + " " + script + " " + audio_file + " " + std::to_string(rate) + " " +
                      std::to_string(mode) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    std::string out;
    while (fgets(line, sizeof(line), p)) out += line;
    int status = pclose(p);
    EXPECT_EQ(status, 0) << out;
    printf("device %d Hz mode %d: %s", rate, mode, out.c_str());
}

TEST_F(Host, EscapeClosesARunningProgramAndEndsTheApplication) {
    start(kLoop);
    ASSERT_NE(wait_for_loop(), nullptr);
    // The program goes on (nothing sets q): Escape closes its VM.
    ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
    EXPECT_EQ(run_to_end(), 0);
}

// Escape closes the topmost dialog first: the preferences a running program
// opened (prefs_dialog posts request 1 to its window) close, and the program
// goes on: a click at the window's centre reaches it, no quit did; the next
// Escape, with no dialog left, ends it.
TEST_F(Host, EscapeClosesAProgramsPreferencesAndTheProgramGoesOn) {
    start(kLoop);
    tur_vm* vm = wait_for_loop();
    ASSERT_NE(vm, nullptr);
    int w = tur_var_load(vm->vars[TUR_VAR_WINDOW_XSIZE]).i,
        h = tur_var_load(vm->vars[TUR_VAR_WINDOW_YSIZE]).i;
    ASSERT_GT(w, 16);
    // To the script window, as the built-in sends it (the window stays while the VM runs).
    wm_window* script = wm_window_find_by_handler(wm()->windows.root_win, tur_app_window_handler);
    ASSERT_NE(script, nullptr);
    ASSERT_EQ(wm_push_event(script, WM_EVT_USER, 0, 1, 0, 0, 0, 0, wm()), 0);
    ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
    ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONUP, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
    auto clicked = [&] {
        for (const tur_vm_event& e : vm_events(vm))
            if (e.type == EVT_MOUSEBUTTONDOWN) return true;
        return false;
    };
    // Clicks near the corner (an empty part of the preferences while they
    // are open) until one reaches the program.
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended && !clicked() && std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(
            wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, w - 8, h - 8, KEY_MOUSE_LEFT, 0, 1024, wm()),
            0);
        ASSERT_EQ(
            wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, w - 8, h - 8, KEY_MOUSE_LEFT, 0, 1024, wm()), 0);
        for (int i = 0; i < 20 && !ended && !clicked(); i++) ended = app_step(5) != 0;
    }
    if (ended) {
        app_finish();
        FAIL() << "Escape ended the program";
    }
    EXPECT_TRUE(clicked()) << "the preferences stayed over the program";
    for (const tur_vm_event& e : vm_events(vm)) EXPECT_NE(e.type, EVT_QUIT);
    ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
    EXPECT_EQ(run_to_end(), 0);
}

// A program with a file dialog and a text dialog open, each asked by a
// thread of its own: the file dialog first, then the text dialog over it.
// Each thread writes what its dialog gave into a file of its own. q: 1 asks
// the text dialog, 2 ends the program; EVT_QUIT ends it too.
const char* const kTwoDialogs = R"(
fn answer($name, $r) { $f = fopen($name, "wb") fprintf($f, "%d", $r) fclose($f) }
fn fd($id, $d) { answer("1:/file_answer.txt", file_dialog("Open a song", "", "host_dialogs")) }
fn ti($id, $d) { answer("1:/text_answer.txt", textinput_dialog("never confirmed", "Name of the song?")) }
q = 0
thread_create(fd, 0)
while q == 0 { sleep(1) }
thread_create(ti, 0)
while q == 1 { while get_event() { if EVT[EVT_TYPE] == EVT_QUIT { q = 3 } } sleep(1) }
)";

std::string answer(const char* name) {
    std::ifstream f(std::string(getenv("KESTREL_DOCS_DIR")) + "/" + name);
    std::string s;
    std::getline(f, s);
    return s;
}

// Starts kTwoDialogs and returns its VM once both dialogs are open.
tur_vm* open_two_dialogs(Host* h) {
    for (const char* name : {"file_answer.txt", "text_answer.txt"})
        remove((std::string(getenv("KESTREL_DOCS_DIR")) + "/" + name).c_str());
    h->start(kTwoDialogs);
    tur_vm* vm = nullptr;
    EXPECT_TRUE(h->pump_until([&] { return vm || (vm = h->script_vm()); })) << "the program did not start";
    if (!vm) return nullptr;
    EXPECT_TRUE(h->pump_until([&] {
        return h->with_engine_paused([](window_manager* w) { return w->fdialog.running != 0; });
    })) << "no file dialog";
    h->set_global(vm, 'q', 1);
    bool both = h->pump_until([&] {
        return h->with_engine_paused(
            [](window_manager* w) { return w->fdialog.running && w->windows.kbd_win != nullptr; });
    });
    EXPECT_TRUE(both) << "the text dialog did not open over the file dialog";
    return both ? vm : nullptr;
}

// The end, whether the program ends or the window is closed, closes both
// dialogs as cancelled at once: the file dialog gives -1, the text dialog
// -1 (no text: nobody confirmed one; it gave its unconfirmed text), and the
// application ends about as soon as without them.
TEST_F(Host, AnEndClosesOpenDialogsAsCancelledAtOnce) {
    for (bool close_window : {false, true}) {
        SCOPED_TRACE(close_window ? "the window closed" : "the program ended");
        tur_vm* vm = open_two_dialogs(this);
        ASSERT_NE(vm, nullptr);
        auto t0 = std::chrono::steady_clock::now();
        if (close_window)
            ASSERT_EQ(app_push_window_event(APP_WINDOW_CLOSE), 0);
        else
            set_global(vm, 'q', 2);
        EXPECT_EQ(run_to_end(), 0);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        printf("ended %.2f s after the end began\n", s);
        EXPECT_LT(s, 3.0 * ktest::kHangLimitScale);
        EXPECT_EQ(answer("file_answer.txt"), "-1");
        EXPECT_EQ(answer("text_answer.txt"), "-1");
    }
}

// With two dialogs open, one over the other, Escape closes the top one and
// then the one under it, which takes the keys again (the second Escape went
// to the program, and the file dialog stayed open); the program goes on, and
// the file dialog's cancel gives -1.
TEST_F(Host, EscapeClosesTwoOpenDialogsOneAfterTheOther) {
    tur_vm* vm = open_two_dialogs(this);
    ASSERT_NE(vm, nullptr);
    auto escape = [&] {
        ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
        ASSERT_EQ(wm_push_event(nullptr, WM_EVT_BUTTONUP, 0, 0, 0, KEY_ESCAPE, 41, 0, wm()), 0);
    };
    escape();
    ASSERT_TRUE(pump_until([&] {
        return with_engine_paused(
            [](window_manager* w) { return w->windows.kbd_win == nullptr && w->fdialog.running; });
    })) << "Escape did not close the text dialog alone";
    escape();
    ASSERT_TRUE(pump_until([] { return answer("file_answer.txt") == "-1"; }))
        << "the file dialog's thread got no answer";
    EXPECT_EQ(script_vm(), vm) << "the program was closed";
    for (const tur_vm_event& e : vm_events(vm)) EXPECT_NE(e.type, EVT_QUIT);
    set_global(vm, 'q', 2);
    EXPECT_EQ(run_to_end(), 0);
}

TEST_F(Host, ClosingTheWindowStopsARunningProgramWithSound) {
    start(kToneProgram);
    tur_vm* vm = wait_for_loop();
    ASSERT_NE(vm, nullptr);
    ASSERT_NE(vm->sound, nullptr);
    add_probe(vm);
    ASSERT_TRUE(pump_until([] { return g_blocks.load() > 2; }));
    ASSERT_EQ(app_push_window_event(APP_WINDOW_CLOSE), 0);
    EXPECT_EQ(run_to_end(), 0);
}

}  // namespace
