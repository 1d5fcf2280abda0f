// The VM record: creation from the profile, the log ring with time stamps
// and repetition limit, code emission, variable names, system-information
// containers, feature bits, drawing target and script paths; its end.

#include <atomic>
#include <cctype>
#include <cstring>
#include <thread>

#include "base/smem.h"
#include "script/tur_vm_gl.h"
#include "tests/common/test_util.h"
#include "tests/script/test_vm_asm.h"
#include "wm/wm.h"

using namespace vmtest;

namespace {

// Checks the data a VM carries from creation to its end, mostly by reading its fields after direct
// calls and without running a script. Each Record test gets a VM initialised without a window and
// deinitialised at teardown, so tests that deinitialise it themselves initialise it again before
// they finish. The environment registered here sets up time, memory, files and the profile for the
// executable, and at the end expects no smem memory in use, so strings handed to a test must be
// freed. The last test manages its own VM, because its end has to come while another thread is
// still reading.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

class Record : public VmTest {};

TEST_F(Record, InitDefaults) {
    EXPECT_EQ(vm->ready, 1);
    EXPECT_EQ(vm->c_num, 8192u);
    EXPECT_EQ(vm->timers_num, 16u);
    EXPECT_EQ(vm->fonts_num, 8);
    EXPECT_EQ(vm->zbuf, -1);
    EXPECT_EQ(vm->pixel_size.load(), 1);
    EXPECT_EQ(vm->transparency, 255);
    EXPECT_EQ(vm->gl_callback, -1);
    EXPECT_EQ(vm->audio_callback, -1);
    EXPECT_EQ(vm->quit_action, QA_CLOSE_VM);
    EXPECT_EQ(vm->event_container, -1);
    EXPECT_EQ(vm->screen, -1);
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) EXPECT_EQ(vm->sys_containers[i], -1);
    EXPECT_EQ(vm->audio_out_ch[1], -1);
    EXPECT_EQ(vm->matrix[0][0], 1.0f);
    EXPECT_EQ(vm->matrix[0][1], 0.0f);
    EXPECT_EQ(vm->matrix[0][15], 1.0f);
    EXPECT_EQ(tur_vm_deinit(nullptr), 2);
}

// The fixture has already built a VM with default sizes, so it is ended first and initialised
// again once the keys are set. The profile outlives this test, hence the keys are removed to give
// later VMs their defaults back.
TEST_F(Record, ProfileSizesTheTables) {
    tur_vm_deinit(vm);
    sprofile_set_int_value("turo_timers_num", 3, nullptr);
    sprofile_set_int_value("turo_fonts_num", 2, nullptr);
    sprofile_set_int_value("turo_containers_num", -5, nullptr);
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    sprofile_remove_key("turo_timers_num", nullptr);
    sprofile_remove_key("turo_fonts_num", nullptr);
    sprofile_remove_key("turo_containers_num", nullptr);
    EXPECT_EQ(vm->timers_num, 3u);
    EXPECT_EQ(vm->fonts_num, 2);
    EXPECT_EQ(vm->c_num, 0u);  // a negative count makes an empty table
    EXPECT_EQ(tur_vm_new_container(-1, 1, 1, TUR_INT8, nullptr, vm), -1);
}

// Advances one character after each match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

// The text against a pattern in which each '#' stands for one digit.
bool like(const std::string& text, const std::string& pattern) {
    // Equal lengths are required first, which also keeps pattern[i] in range in the loop.
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); i++)
        if (pattern[i] == '#' ? !isdigit((unsigned char)text[i]) : text[i] != pattern[i]) return false;
    return true;
}

TEST_F(Record, LogStampsLinesAndLimitsRepeats) {
    // Log lines go to standard output as well as into the ring, and the repeat limit is checked on
    // both.
    testing::internal::CaptureStdout();
    tur_vm_log("first\n", vm);
    tur_vm_log("second ", vm);
    tur_vm_log("part\n", vm);
    tur_vm_log("", vm);
    std::string ring = log_text();
    // The very first line carries no time stamp. "second " and "part" share one stamp because no
    // newline lies between them, and the empty message adds nothing.
    EXPECT_TRUE(like(ring, "first\n##:##:## second part\n")) << ring;
    for (int i = 0; i < 300; i++) tur_vm_log("again\n", vm);
    tur_vm_log("other\n", vm);
    tur_vm_log("again\n", vm);
    std::string out = testing::internal::GetCapturedStdout();
    ring = log_text();
    // Of the 300 repeats 257 get through; "other" ends the run, so the next "again" is logged as
    // well, which makes 258. Even with a nine-character stamp on each, these lines take 258 * 15 =
    // 3870 bytes, so the ring has not yet pushed any of them out.
    EXPECT_EQ(count(ring, "again\n"), 258);
    EXPECT_EQ(count(out, "again\n"), 258);
    EXPECT_EQ(count(ring, "other\n"), 1);
    // Script text is data, never a format.
    tur_vm_log("%s%n%x\n", vm);
    EXPECT_NE(log_text().find("%s%n%x\n"), std::string::npos);
    tur_vm_logf(vm, "value %d\n", 42);
    EXPECT_NE(log_text().find("value 42\n"), std::string::npos);
}

TEST_F(Record, LogRingKeepsTheNewest4096Bytes) {
    testing::internal::CaptureStdout();
    // Each message is at least 10 bytes, so 1000 of them far exceed the ring, and the last one
    // must survive whole at its end.
    for (int i = 0; i < 1000; i++) tur_vm_logf(vm, "line %04d\n", i);
    testing::internal::GetCapturedStdout();
    std::string ring = log_text();
    EXPECT_EQ(ring.size(), (size_t)TUR_LOG_RING_SIZE);
    EXPECT_EQ(ring.substr(ring.size() - 10), "line 0999\n");
}

TEST_F(Record, CodeEmissionGrowsTheBlock) {
    tur_vm_emit_code(OPCODE_HALT, vm);
    EXPECT_EQ(vm->code_size, 1u);
    EXPECT_EQ(smem_get_size(vm->code), 4096u);
    // The first block holds 4096 / 4 = 1024 words, so words 1 to 1023 fill it without growth. The
    // float is word 1025 and forces a new size: the old 1024 words plus the 1025 needed, 8196
    // bytes in all.
    for (int i = 1; i < 1024; i++) tur_vm_emit_code((uint32_t)i, vm);
    EXPECT_EQ(smem_get_size(vm->code), 4096u);
    tur_vm_emit_float(vm, 1.5f);
    EXPECT_EQ(vm->code_size, 1025u);
    EXPECT_EQ(smem_get_size(vm->code), (1024u + 1025u) * 4);
    EXPECT_EQ(vm->code[1024], 0x3FC00000u);
    // Rewriting an earlier word keeps the size.
    vm->code_pos = 5;
    tur_vm_emit_code(77, vm);
    EXPECT_EQ(vm->code_size, 1025u);
    EXPECT_EQ(vm->code[5], 77u);
    // A jump forward leaves zero words behind.
    vm->code_pos = 5000;
    tur_vm_emit_code(9, vm);
    EXPECT_EQ(vm->code_size, 5001u);
    EXPECT_EQ(vm->code[4000], 0u);
}

TEST_F(Record, VariableTablesAndNames) {
    make_vars(130);
    EXPECT_EQ(smem_get_size(vm->vars), 130 * 8u);
    // Names of the first 128 variables come from their character codes, 97 being "a". Variable 128
    // exists but is unnamed, and 130 is past the end; both give null.
    EXPECT_STREQ(tur_vm_get_var_name(vm, 97), "a");
    EXPECT_EQ(tur_vm_get_var_name(vm, 128), nullptr);
    EXPECT_EQ(tur_vm_get_var_name(vm, 130), nullptr);
    vm->vars[129] = ci(5);
    vm->vars_num = 200;
    tur_vm_resize_vars(vm);
    // The first allocation is exact, but growth adds 512 bytes, room for 64 more cells of 8 bytes.
    // Old values survive and new cells read as integer 0.
    EXPECT_EQ(smem_get_size(vm->vars), 200 * 8u + 512);
    EXPECT_TRUE(same(vm->vars[129], ci(5)));
    EXPECT_TRUE(same(vm->vars[199], ci(0)));
    EXPECT_STREQ(tur_vm_get_var_name(vm, 97), "a");
    EXPECT_EQ(tur_vm_get_var_name(vm, 199), nullptr);
}

TEST_F(Record, SystemContainersAndFeatureBits) {
    make_vars(139);
    tur_vm_set_info_var(vm);
    EXPECT_TRUE(same(vm->vars[TUR_VAR_INFO], ci(0x7FF2)));  // no window manager

    window_manager* wm = new window_manager();
    wm_window win = {};
    win.wm = wm;
    tur_vm_deinit(vm);
    // A window manager that does not draw through OpenGL starts no VM.
    EXPECT_EQ(tur_vm_init(vm, &win), 1);
    tur_vm_deinit(vm);
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    // The window manager is attached by hand after a windowless start, since initialising with
    // this window was just refused. The information value can then be checked for it without an
    // OpenGL context.
    vm->wm = wm;
    vm->win = &win;
    make_vars(139);
    tur_vm_set_info_var(vm);
    EXPECT_TRUE(same(vm->vars[TUR_VAR_INFO], ci(0x17FF2)));
    wm->flags = WM_FLAG_TOUCHCONTROL | WM_FLAG_NOWINDOW;
    // The two flags add 4 and 8 to the value and leave its other bits alone.
    EXPECT_EQ(tur_vm_info_value(vm), 0x17FF2 | 4 | 8);
    wm_color pixel = 0;
    wm->video.fb = &pixel;  // software frame buffer: not OpenGL
    EXPECT_EQ(tur_vm_info_value(vm), 0x7FF2 | 4 | 8);

    vm->base_path = smem_strdup("2:/games/");
    tur_vm_make_system_containers(vm);
    const struct {
        int index;
        const char* virt;  // null: the literal text
        const char* text;
    } want[] = {{TUR_SYS_OS_NAME, nullptr, "ios"},
                {TUR_SYS_ARCH_NAME, nullptr, "arm64"},
                {TUR_SYS_LANG_NAME, nullptr, slocale_get_lang() ? slocale_get_lang() : "en_US"},
                {TUR_SYS_CURRENT_PATH, "2:/games/", nullptr},
                {TUR_SYS_USER_PATH, "2:/", nullptr},
                {TUR_SYS_TEMP_PATH, "3:/", nullptr}};
    int32_t numbers[TUR_SYS_CONTAINERS];
    for (auto w : want) {
        int32_t n = vm->sys_containers[w.index];
        numbers[w.index] = n;
        tur_container* c = tur_vm_get_container(n, vm);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, TUR_INT8);
        EXPECT_EQ(c->ysize, 1);
        EXPECT_TRUE(c->flags & CFLAG_SYSTEM);
        // Expected paths go through the same virtual-to-real conversion, so the test does not
        // depend on where the disks lie on the host.
        char* real = w.virt ? sfs_make_filename(nullptr, w.virt, SFS_MAKE_REAL) : nullptr;
        std::string text = real ? real : w.text;
        smem_free(real);
        // The length comes from xsize, so the text is compared without relying on a terminating
        // zero.
        EXPECT_EQ(std::string((char*)c->data, (size_t)c->xsize), text);
    }
    // A refresh keeps the numbers, also for a container the script removed.
    tur_vm_remove_container(numbers[TUR_SYS_ARCH_NAME], vm);
    smem_free(vm->base_path);
    vm->base_path = smem_strdup("/x/");
    tur_vm_make_system_containers(vm);
    for (int i = 0; i < TUR_SYS_CONTAINERS; i++) EXPECT_EQ(vm->sys_containers[i], numbers[i]);
    tur_container* cur = vm->c[numbers[TUR_SYS_CURRENT_PATH]];
    EXPECT_EQ(std::string((char*)cur->data, (size_t)cur->xsize), "/x/");

    // The VM still points to the window manager and the local window, so it is ended before either
    // goes away. The new start gives the fixture's teardown a valid VM to end.
    tur_vm_deinit(vm);
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    delete wm;
}

TEST_F(Record, DrawingTarget) {
    int32_t c = tur_vm_new_container(-1, 8, 4, TUR_INT32, nullptr, vm);
    EXPECT_EQ(tur_vm_select_screen(c, vm), c);
    {
        tur_vm_target t(vm);
        EXPECT_EQ(t.pixels, vm->c[c]->data);
        EXPECT_EQ(t.xsize, 8);
        EXPECT_EQ(t.ysize, 4);
        EXPECT_EQ(t.screen, c);
    }
    // The OpenGL screen has no pixel memory of its own here, so the target is a single dummy
    // pixel. An invalid number such as -5 selects no screen, and the target's pixels are null.
    tur_vm_select_screen(GL_SCREEN, vm);
    EXPECT_EQ(vm->screen, GL_SCREEN);
    EXPECT_EQ(tur_vm_target(vm).pixels, &vm->dummy_pixel);
    EXPECT_EQ(tur_vm_target(vm).xsize, 1);
    tur_vm_select_screen(-5, vm);
    EXPECT_EQ(vm->screen, -1);
    EXPECT_EQ(tur_vm_target(vm).pixels, nullptr);
    // The reset applies to the matrix at the current depth, 3 here: element 1 returns to 0 and the
    // diagonal element 10 becomes 1.
    vm->matrix_depth = 3;
    vm->transform_active = 1;
    vm->matrix[3][1] = 9;
    tur_vm_reset_transform(vm);
    EXPECT_EQ(vm->transform_active, 0);
    EXPECT_EQ(vm->matrix[3][1], 0.0f);
    EXPECT_EQ(vm->matrix[3][10], 1.0f);
}

// Copies a string the caller owns and frees it, so that the memory count at the end stays at zero.
std::string take(char* s) {
    std::string r = s ? s : "(null)";
    smem_free(s);
    return r;
}

TEST_F(Record, Paths) {
    EXPECT_EQ(take(tur_vm_path_dir("c.turo")), "");
    // A file directly under the root gives an empty directory, not "/".
    EXPECT_EQ(take(tur_vm_path_dir("/c.turo")), "");
    EXPECT_EQ(take(tur_vm_path_dir("a/b/c.turo")), "a/b/");
    EXPECT_EQ(take(tur_vm_path_dir("1:/x/y")), "1:/x/");

    const struct {
        const char* base;
        const char* name;
        const char* want;
    } cases[] = {
        {"1:/prog", "img.png", "1:/prog/img.png"},
        {"1:/prog/", "img.png", "1:/prog/img.png"},
        {"1:/prog/", "2:/x.png", "2:/x.png"},
        {"1:/prog/", "/abs/x", "/abs/x"},
        {"1:/prog/", "0:/a.png", "0:/a.png"},
        {"", "a.png", "a.png"},
        {nullptr, "a.png", "a.png"},
        {"1:/p/", "x", "1:/p/x"},
        {"1:/p/", "ab", "1:/p/ab"},
        {"1:/p/", "c:", "1:/p/c:"},
    };
    // A relative name is joined to the base, with a slash added if missing, while a name with a
    // leading slash or a numbered disk replaces the base. Short names such as "x" and "c:" still
    // count as relative.
    for (auto c : cases) EXPECT_EQ(take(tur_vm_make_full_path(c.base, c.name, vm)), c.want) << c.name;
    EXPECT_EQ(tur_vm_make_full_path("1:/", nullptr, vm), nullptr);
    // With an archive open as disk 0, "0:/" names its members.
    vm->disk0 = 7;
    EXPECT_EQ(take(tur_vm_make_full_path("1:/p/", "0:/a.png", vm)), "vfs7:/a.png");
    // A bare "0:/" names no member and stays unchanged even with an archive open.
    EXPECT_EQ(take(tur_vm_make_full_path("1:/p/", "0:/", vm)), "0:/");
    // No archive was really opened, so the number is cleared before the VM is torn down.
    vm->disk0 = 0;
}

}  // namespace

namespace {

// A container retired with OpenGL objects while a reader still held it back
// is freed at the VM's end before the lists of dead objects are: its objects
// once went into a list made after those were freed, which nothing freed.
TEST(RecordEnd, ObjectsRetiredBeforeTheEndAreFreed) {
    const uint64_t before = smem_get_usage();
    tur_vm* vm = new tur_vm();
    ASSERT_EQ(tur_vm_init(vm, nullptr), 0);
    const int32_t c = tur_vm_new_container(-1, 4, 4, TUR_INT32, nullptr, vm);
    {
        // The section ends with this block, so this thread is no longer reading when it removes
        // the container.
        tur_vm_reading section(vm);
        tur_container_ext* e = tur_ext_make(tur_vm_get_container(c, vm));
        ASSERT_NE(e, nullptr);
        auto* o = (tur_vm_gl_obj*)smem_alloc(sizeof(tur_vm_gl_obj));
        memset((void*)o, 0, sizeof(*o));
        o->texture = 5;
        // The container now owns the object, which therefore comes from smem and is counted in the
        // final check.
        e->gl = o;
    }
    // A host reader online from before the removal until after the end.
    std::atomic<int> step{0};
    std::thread reader([&] {
        tur_vm_reading section(vm);
        step = 1;
        step.notify_all();
        step.wait(1);
    });
    // Waits until the reader is inside its section; without this the removal could run first and
    // nothing would hold the container back.
    step.wait(0);
    tur_vm_remove_container(c, vm);
    // This must return while the reader is still online: step becomes 2 only afterwards, so
    // waiting for the reader here would hang the test.
    tur_vm_deinit(vm);
    step = 2;
    step.notify_all();
    reader.join();
    delete vm;
    // The VM struct comes from new and is not counted by smem, so equality means that everything
    // allocated for its contents was freed, the retired object included.
    EXPECT_EQ(smem_get_usage(), before);
}

}  // namespace
