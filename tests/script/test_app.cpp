// The script host's start on a window manager with a software screen: the
// command line (options of the engine skipped, "-i" folders, "-c", the
// program ends the scan), include folders from the profile, the "clear
// settings" request of the preferences, and the script window's data.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "base/stime.h"
#include "shell/kestrel.h"
#include "script/tur_app.h"
#include "script/tur_app_int.h"
#include "script/tur_compile.h"
#include "script/tur_vm.h"
#include "tests/common/test_util.h"

namespace {

namespace fs = std::filesystem;

// Boots the script host in-process for each test and inspects the state it leaves behind. A test
// writes any files it needs, calls start() to load the profile, rebuild the argument list and
// initialise window manager and host, checks the returned window data, then calls stop(). The
// fixture's engine record is shared by start(), stop() and the checks. Settings must be on disk
// before start(), since the profile is read there. TearDown demands that no allocated block
// remains, so each test also checks the host's cleanup.
const char* const k_profiles[] = {"2:/app_test.ini", ""};

struct App : ::testing::Test {
    kestrel_engine engine{};
    std::vector<std::string> args;
    // Points into the strings of args. Both are fixture members, so engine.argv stays valid after
    // start() returns, until the next start() replaces them.
    std::vector<char*> argv;
    std::string config;

    void SetUp() override {
        stime_global_init();
        smem_global_init();
        sfs_global_init();
        slog_global_init("3:/app_test_log.txt");
        // Only names the files; start() does the loading, which lets a test write the profile
        // first.
        sprofile_set_files(k_profiles);
        config = sfs_get_appsupport_dir();
    }
    void TearDown() override {
        // Runs even when a test's loop has already closed the locale after its last row.
        slocale_global_deinit();
        slog_global_deinit();
        sfs_global_deinit();
        // Counted once the other services have released their blocks, and before the allocator
        // itself goes away.
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
        // A global that outlives the fixture: reset so that a failed test can't pass its request
        // on to the next one.
        clear_settings_request = 0;
    }
    // Starts the window manager and the host with these arguments; the
    // script window's data, or null.
    tur_app_data* start(std::vector<std::string> a) {
        slocale_global_init();  // loads the profile
        args = a;
        // Takes the place of argv[0]. It must go in before the pointers are collected, because an
        // insertion moves the strings and a short string keeps its text inside the object.
        args.insert(args.begin(), "lumenweave");
        argv.clear();
        for (std::string& s : args) argv.push_back(s.data());
        engine.argc = (int32_t)args.size();
        engine.argv = argv.data();
        if (wm_init("app test", 320, 240, 0, &engine.wm) != 0) return nullptr;
        int r = tur_app_init(&engine);
        // Kept before the early return, because a null result alone doesn't tell a refused start
        // from a failed one; ClearallEndsQuietly reads it.
        last_init = r;
        if (r != 0) return nullptr;
        wm_window* win = wm_window_find_by_handler(engine.wm.windows.root_win, tur_app_window_handler);
        return tur_app_window_data(win);
    }
    // The host goes first, while the window manager that holds its window still exists. The locale
    // stays open, so a test that calls start() again closes it itself.
    void stop() {
        tur_app_deinit(&engine);
        wm_deinit(&engine.wm);
    }
    std::vector<std::string> includes(const tur_app_data* d) {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < d->include_dirs_num; i++) out.push_back(d->include_dirs[i]);
        return out;
    }
    // The temporary stream is closed at the end of its statement, so the text is on disk when the
    // path is returned.
    std::string write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    int last_init = 0;
};

TEST_F(App, CommandLine) {
    // The file has to exist: the "missing program" row names one that doesn't and expects no
    // program to be set.
    std::string prog = write(ktest::sandbox_path("prog.turo"), "a = 1\n");
    const struct {
        const char* what;
        std::vector<std::string> args;
        // exit is expected for "-c" alone, where there is nothing to compile; that row also wants
        // exit code 1.
        bool program, compile, quit_after_run, exit;
        std::vector<std::string> includes;
    } cases[] = {
        {"program after engine options",
         {"-id", "7", "-cfg", "x|y", "-i", "inc1", "-zz", prog, "-i", "late"},
         true,
         false,
         true,
         false,
         {"inc1"}},
        {"compile", {"-c", "-i", "a", "-i", "b", prog}, true, true, true, false, {"a", "b"}},
        {"compile without a program", {"-c"}, false, true, false, true, {}},
        {"missing program", {"-i", "x", ktest::sandbox_path("none.turo")}, false, false, false, false, {"x"}},
        {"nothing", {}, false, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tur_app_data* d = start(c.args);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->program != nullptr, c.program);
        if (c.program) {
            EXPECT_STREQ(d->program, prog.c_str());
        }
        EXPECT_EQ(d->program_owned, 0);
        EXPECT_EQ(d->compile_to_file, c.compile);
        EXPECT_EQ(d->quit_after_run, c.quit_after_run);
        EXPECT_EQ(engine.wm.exit_request != 0, c.exit);
        EXPECT_EQ(engine.exit_code, c.exit ? 1 : 0);
        EXPECT_EQ(includes(d), c.includes);
        // Holds for the rows with a program too, since start() only initialises the host and runs
        // no event loop.
        EXPECT_EQ(d->state, TUR_APP_CHOOSE);
        EXPECT_GE(d->timer, 0);
        EXPECT_EQ(d->window->font, 1);
        EXPECT_STREQ(d->window->parent->name, "Desktop");
        EXPECT_EQ(d->window->xsize, engine.wm.screen.screen_xsize);
        stop();
        // The engine record is reused by the next row, so the 1 from the "-c" row must not reach
        // the "missing program" row, which expects 0.
        engine.exit_code = 0;
        slocale_global_deinit();
    }
}

TEST_F(App, CompileButtonMixesTheButtonAndSelectionColours) {
    // On: per channel (button x 166 + selection x 90) / 256, the fraction
    // dropped once; off: the plain button colour.
    tur_app_data* d = start({});
    ASSERT_NE(d, nullptr);
    window_manager* wm = &engine.wm;
    wm_window* b = wm_window_new("compile", 0, 0, 10, 10, 0, d->window, nullptr, wm);
    ASSERT_NE(b, nullptr);
    // The last row's blue shows why the rounding matters: (3 x 166 + 255 x 90) / 256 = 23448 / 256
    // = 91, while rounding each product by itself gives 1 + 89 = 90. White on white must stay 255,
    // where separate rounding would give 254.
    const struct {
        wm_color button, selection, on;
    } cases[] = {
        {wm_get_color(255, 255, 255), wm_get_color(255, 255, 255), wm_get_color(255, 255, 255)},
        {wm_get_color(0, 0, 0), wm_get_color(255, 255, 255), wm_get_color(89, 89, 89)},
        {wm_get_color(100, 200, 3), wm_get_color(7, 50, 255), wm_get_color(67, 147, 91)},
    };
    for (const auto& c : cases) {
        wm->theme.button_color = c.button;
        wm->theme.selection_color = c.selection;
        // Starts each row from off, so the first call below switches on and the second switches
        // off.
        d->compile_to_file = 0;
        tur_app_compile_button(d, b, wm);
        EXPECT_EQ(d->compile_to_file, 1);
        EXPECT_EQ(b->color, c.on) << std::hex << c.button << " " << c.selection;
        tur_app_compile_button(d, b, wm);
        EXPECT_EQ(d->compile_to_file, 0);
        EXPECT_EQ(b->color, c.button);
    }
    stop();
}

TEST_F(App, IncludeFoldersFromTheProfileAndTheClearSettingsRequest) {
    // Each case: the profile's text, whether the preferences asked for a clean start.
    const struct {
        const char* what;
        // Folders are separated by bars and empty pieces are dropped: "a|b||c|" yields a, b and c.
        const char* idir;
        bool clear;
        // The leading "-i" is the folder from the command line; those of the profile follow it.
        // The cleared row expects neither a nor b, though the profile was written with both.
        std::vector<std::string> includes;
    } cases[] = {
        {"list", "a|b||c|", false, {"-i", "a", "b", "c"}},
        {"one folder", "/one/folder", false, {"-i", "/one/folder"}},
        {"cleared first", "a|b", true, {"-i"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A clear removes this file and the profile, but must leave other.txt, whose name lacks
        // the ".turoscript_" start.
        std::string state = write(config + ".turoscript_f", "1:/\n");
        std::string other = write(config + "other.txt", "x\n");
        std::string profile = write(config + "app_test.ini", std::string("turo_idir ") + c.idir + "\n");
        clear_settings_request = c.clear ? 1 : 0;
        tur_app_data* d = start({"-i", "-i"});  // "-i" takes the next word, whatever it is
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(includes(d), c.includes);
        EXPECT_EQ(fs::exists(state), !c.clear);
        EXPECT_EQ(fs::exists(profile), !c.clear);
        EXPECT_TRUE(fs::exists(other));
        EXPECT_EQ(clear_settings_request, 0);
        stop();
        slocale_global_deinit();
        // For the cleared row two of these files are already gone; fs::remove just returns false
        // then.
        fs::remove(state);
        fs::remove(other);
        fs::remove(profile);
    }
}

// frame() on a software screen: the host takes the screen for a frame
// while its script waits for it, and keeps showing that copy while the
// script draws the next one; a frame the script gave up (the engine paused)
// is not taken later, half drawn.
TEST_F(App, FrameHandOff) {
    tur_app_data* d = start({});
    ASSERT_NE(d, nullptr);
    ASSERT_NE(engine.wm.video.fb, nullptr);
    tur_vm* vm = new tur_vm();
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);  // no OpenGL on this screen: attached by hand
    vm->win = d->window;
    vm->wm = &engine.wm;
    const std::string src =
        "scr = new(4, 4, INT32) set_screen(scr)\n"
        "fn show($c) { clear($c) frame() }\n"
        "fn paint($c) { clear($c) }\n";
    ASSERT_EQ(tur_compile(src.data(), (int32_t)src.size(), "frame.turo", "", vm), 0);
    // Runs the top level once, which creates the screen and fills the globals through which call()
    // finds show and paint.
    ASSERT_EQ(tur_vm_run(0, 0, nullptr, 2, vm), 0);
    d->vm = vm;
    // Looks a script function up by its global's name and runs it with one integer argument on the
    // calling thread. A name that isn't found runs nothing.
    auto call = [&](const char* name, int32_t colour) {
        tur_vm_cell arg = {};
        arg.i = colour;
        for (uint64_t i = 0; i < vm->vars_num; i++)
            if (vm->var_names[i] && strcmp(vm->var_names[i], name) == 0) {
                tur_vm_start s = {tur_var_load(vm->vars[i]).i & 0x0FFFFFFF, &arg, 1};
                tur_vm_run(0, 0, &s, 1, vm);
            }
    };
    // Pixel 5 is column 1 of row 1 on the 4x4 screen. clear() fills the whole screen, so one pixel
    // stands for all.
    auto screen_pixel = [&] { return ((const uint32_t*)tur_vm_target(vm).pixels)[5]; };
    auto shown_pixel = [&] { return d->image ? ((const uint32_t*)d->image->data)[5] : 0u; };

    // Stands for the paused engine: frame() gives up with -2 instead of waiting for a redraw that
    // this thread can't make.
    engine.wm.state |= 1;
    call("show", 0x112233);
    EXPECT_EQ(vm->frame_result.load(), -2);
    engine.wm.state &= ~1u;
    tur_app_draw(d->window, 0);
    EXPECT_EQ(d->image, nullptr) << "a frame given up was taken";

    std::atomic<bool> done{false};
    // frame() waits until the host has taken the screen, so the script needs a thread of its own
    // while this one keeps drawing.
    std::thread script([&] {
        call("show", 0x445566);
        done = true;
    });
    while (!done) tur_app_draw(d->window, 0);  // the engine thread's redraws
    script.join();
    EXPECT_EQ(vm->frame_result.load(), 0);
    const uint32_t shown = screen_pixel();
    EXPECT_EQ(shown_pixel(), shown);

    call("paint", 0x778899);
    // Without a real change on the script's screen, the check after the redraw would prove
    // nothing.
    ASSERT_NE(screen_pixel(), shown);
    tur_app_draw(d->window, 0);
    EXPECT_EQ(shown_pixel(), shown) << "the next frame showed while being drawn";

    // The test owns the VM, so it is detached from the host before it is freed, and the window and
    // window manager attached by hand are detached from the VM.
    d->vm = nullptr;
    vm->win = nullptr;
    vm->wm = nullptr;
    tur_vm_deinit(vm);
    delete vm;
    stop();
}

TEST_F(App, ClearallEndsQuietly) {
    std::string state = write(config + ".turoscript_x", "1\n");
    EXPECT_EQ(start({"clearall", "prog.turo"}), nullptr);
    EXPECT_EQ(last_init, -2);
    EXPECT_EQ(engine.wm.windows.root_win, nullptr);  // no windows made
    EXPECT_FALSE(fs::exists(state));
    // The host never came up, so only the window manager is taken down, not the pair that stop()
    // handles.
    wm_deinit(&engine.wm);
}

}  // namespace
