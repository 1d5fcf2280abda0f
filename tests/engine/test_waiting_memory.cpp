// A thread that waits inside a built-in holds no memory back. A worker of
// the program makes, fills and removes a 1 MB container round after round
// (a visualiser's scratch buffer) while the main program waits inside a
// call that looked a container up first: a dialog nobody answers, an open
// of a FIFO nobody writes or reads (by fopen, or by the synth's song, module
// and sample loads and its song save), a write into a FIFO whose reader
// stopped reading or into a standard output nobody reads, or a long
// computation. Once the worker has done its rounds, the application's peak
// resident size beyond the program's own live data stays under twice that
// of the same worker with nobody waiting (measured in the same build, so
// that sanitizer builds compare like with like). Each case is run by the
// real application (headless); the wait is then ended and the run must end
// cleanly.
#include "tests/engine/waiting_memory.h"

namespace {

using namespace waitmem;

// 1024 x 1024 and 8192 x 8192 INT32: each call takes about a second.
const long kCopyLiveKb = (1024L * 1024 + 8192L * 8192) * 4 / 1024;

const WaitCase kCases[] = {
    {"nobody_waits", R"(note("1:/go")
while get_file_size("1:/rounds") <= 0 { sleep(5) }
)",
     BY_ITSELF},
    {"file_dialog", R"(note("1:/go")
r = file_dialog("Pick a file", "", "waiting_memory")
note("1:/after")
)",
     WINDOW_CLOSE},
    {"textinput_dialog", R"(note("1:/go")
s = textinput_dialog("abc", "Name")
note("1:/after")
)",
     WINDOW_CLOSE},
    {"fopen_of_a_fifo", R"(f = fopen("1:/fifo", "rb")
note("1:/after")
fclose(f)
)",
     FIFO_WRITER, SYS_openat},
    // The synth's loads and its save by name. The module, MetaModule and
    // player loads share the sample load's way to the file.
    {"cv_load_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_load(s, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"cv_save_into_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_save(s, "1:/fifo")
note("1:/after")
)",
     FIFO_READER, SYS_openat},
    {"cv_load_module_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE)
r = cv_load_module(s, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"cv_sampler_load_of_a_fifo", R"(s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)
m = cv_new_module(s, "Sampler")
r = cv_sampler_load(s, m, "1:/fifo")
note("1:/after")
)",
     FIFO_WRITER, SYS_openat},
    {"fputs_into_a_full_fifo", R"(buf = new(1024, 1, INT8) clean(buf, 65) buf[1023] = 0
f = fopen("1:/fifo", "wb")
while get_file_size("1:/rounds") <= 0 { fputs(buf, f) }
note("1:/after")
fclose(f)
)",
     FIFO_DRAINED, SYS_write},
    {"printf_into_a_full_pipe", R"(buf = new(1024, 1, INT8) clean(buf, 66) buf[1023] = 0
while get_file_size("1:/rounds") <= 0 { printf("%s\n", buf) }
note("1:/after")
)",
     STDOUT_READ, SYS_write},
    // The log's console copy: lines of a call go out when it is over, with
    // nothing held.
    {"logf_into_a_full_pipe", R"(buf = new(1024, 1, INT8) clean(buf, 67) buf[1023] = 0
while get_file_size("1:/rounds") <= 0 { logf("%s\n", buf) }
note("1:/after")
)",
     STDOUT_READ, SYS_write},
    {"copy_and_resize", R"(src = new(1024, 1024, INT32) clean(src, 123456) dst = new(8192, 8192, INT32)
note("1:/go")
while get_file_size("1:/measured") <= 0 { copy_and_resize(dst, src, RESIZE_COLOR_INTERP2) }
note("1:/after")
)",
     BY_ITSELF, -1, kCopyLiveKb},
};

TEST(WaitingMemory, AWaitInsideABuiltInHoldsNoMemoryBack) {
    KTEST_NEED_BUILT(ktest::app_binary());
    const Measured control = run_case(kCases[0]);
    std::printf("%-26s peak %7ld kB, resident %7ld kB\n", kCases[0].name, control.peak_kb, control.rss_kb);
    ASSERT_GT(control.peak_kb, 0);
    long printf_peak = -1;
    for (size_t i = 1; i < sizeof(kCases) / sizeof(kCases[0]); i++) {
        const WaitCase& c = kCases[i];
        SCOPED_TRACE(c.name);
        const Measured m = run_case(c);
        std::printf("%-26s peak %7ld kB, resident %7ld kB, live data %ld kB\n", c.name, m.peak_kb, m.rss_kb,
                    c.live_kb);
        // The rounds were done during the wait, not after it.
        EXPECT_TRUE(m.waiting) << "the wait was over before the worker's rounds";
        if (c.live_kb && !kLiveDataCompared) continue;
        EXPECT_LT(m.peak_kb - c.live_kb, 2 * control.peak_kb)
            << "peak " << m.peak_kb << " kB, live data " << c.live_kb << " kB, control " << control.peak_kb
            << " kB";
        // A log line waits for the console as the program's own output does.
        if (std::string(c.name) == "printf_into_a_full_pipe") printf_peak = m.peak_kb;
        if (std::string(c.name) == "logf_into_a_full_pipe" && printf_peak > 0) {
            EXPECT_LT(m.peak_kb, printf_peak * 3 / 2) << "printf's peak " << printf_peak << " kB";
        }
    }
}

}  // namespace
