// File layer: the handle table, memory files, real files, variable-length
// numbers, virtual disks and TAR members.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/sfs.h"
#include "base/sfs_internal.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

std::string real(const char* vpath) {
    char* p = sfs_make_filename(nullptr, vpath, SFS_MAKE_REAL);
    std::string s = p ? p : "";
    smem_free(p);
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(rng() & 0xFF);
    return s;
}

// A memory file over a new managed block of `capacity` bytes holding `size` bytes.
sfs_handle mem_file(size_t capacity, size_t size, void** block_out = nullptr) {
    void* block = smem_alloc(capacity);
    for (size_t i = 0; i < capacity; i++) ((uint8_t*)block)[i] = (uint8_t)i;
    if (block_out) *block_out = block;
    return sfs_open_in_memory(nullptr, block, size);
}

void close_mem(sfs_handle f) {
    void* block = sfs_get_data(f);
    sfs_close(f);
    smem_free(block);
}

TEST(SfsTable, HandlesAndStandardStreams) {
    // The standard streams sit at fixed handles from the start.
    EXPECT_EQ(sfs_get_type(SFS_STDERR), 0);
    EXPECT_EQ(sfs_get_type(SFS_STDOUT), 0);
    EXPECT_EQ(sfs_get_type(SFS_STDIN), 0);
    EXPECT_EQ(sfs_get_data_size(SFS_STDOUT), 0u);

    std::vector<sfs_handle> open;
    std::string path = real("3:/handles.bin");
    write_file(path, "x");
    sfs_handle first = sfs_open(nullptr, "3:/handles.bin", "rb");
    EXPECT_EQ(first, 1u);
    open.push_back(first);
    for (int i = 1; i < 253; i++) {
        sfs_handle f =
            (i % 2) ? sfs_open(nullptr, "3:/handles.bin", "rb") : sfs_open_in_memory(nullptr, nullptr, 0);
        ASSERT_EQ(f, (sfs_handle)i + 1);
        open.push_back(f);
    }
    EXPECT_EQ(sfs_open(nullptr, "3:/handles.bin", "rb"), 0u);
    EXPECT_EQ(sfs_open_in_memory(nullptr, nullptr, 0), 0u);
    // A freed slot is the next one handed out.
    EXPECT_EQ(sfs_close(open[99]), 0);
    EXPECT_EQ(sfs_open_in_memory(nullptr, nullptr, 0), 100u);
    for (sfs_handle f : open) sfs_close(f);
    EXPECT_EQ(sfs_open(nullptr, "3:/no such file", "rb"), 0u);
    EXPECT_EQ(sfs_open(nullptr, nullptr, "rb"), 0u);
    // A failed open gives its slot back.
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    EXPECT_EQ(f, 1u);
    sfs_close(f);
}

TEST(SfsTable, InvalidHandlesDoNothing) {
    char buf[4] = {1, 2, 3, 4};
    for (sfs_handle f : {0u, 57u, 257u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(sfs_read(buf, 1, 4, f), 0u);
        EXPECT_EQ(sfs_write(buf, 1, 4, f), 0u);
        EXPECT_EQ(sfs_seek(f, 3, 0), 0);
        EXPECT_EQ(sfs_tell(f), 0);
        EXPECT_EQ(sfs_eof(f), 0);
        EXPECT_EQ(sfs_getc(f), 0);
        EXPECT_EQ(sfs_putc('a', f), -1);
        EXPECT_EQ(sfs_flush(f), 0);
        EXPECT_EQ(sfs_get_type(f), 0);
        EXPECT_EQ(sfs_get_data(f), nullptr);
        EXPECT_EQ(sfs_get_data_size(f), 0u);
        sfs_set_user_data(f, 5);
        EXPECT_EQ(sfs_get_user_data(f), 0);
        EXPECT_EQ(sfs_close(f), 0);
        sfs_rewind(f);
    }
}

TEST(SfsMemory, ReadsCountWholeElementsAndSkipWithoutBuffer) {
    sfs_handle f = mem_file(64, 20);
    ASSERT_NE(f, 0u);
    EXPECT_EQ(sfs_get_type(f), 1);
    EXPECT_EQ(sfs_get_data_size(f), 20u);
    // No buffer: the position moves, nothing is copied.
    EXPECT_EQ(sfs_read(nullptr, 1, 10, f), 10u);
    EXPECT_EQ(sfs_tell(f), 10);
    // 10 bytes left read as elements of 4: two whole ones, all ten bytes consumed.
    uint8_t buf[16] = {};
    EXPECT_EQ(sfs_read(buf, 4, 4, f), 2u);
    EXPECT_EQ(sfs_tell(f), 20);
    EXPECT_EQ(buf[0], 10);
    EXPECT_EQ(buf[9], 19);
    EXPECT_EQ(sfs_eof(f), 1);
    EXPECT_EQ(sfs_getc(f), -1);
    EXPECT_EQ(sfs_read(buf, 0, 4, f), 0u);
    sfs_rewind(f);
    EXPECT_EQ(sfs_getc(f), 0);
    EXPECT_EQ(sfs_getc(f), 1);
    // The skip reports only what was left.
    sfs_seek(f, 15, 0);
    EXPECT_EQ(sfs_read(nullptr, 1, 10, f), 5u);
    sfs_set_user_data(f, -77);
    EXPECT_EQ(sfs_get_user_data(f), -77);
    close_mem(f);
}

TEST(SfsMemory, SizeFromBlockOrCaller) {
    void* block;
    sfs_handle f = mem_file(100, 0, &block);
    EXPECT_EQ(sfs_get_data_size(f), 100u);
    sfs_close(f);
    f = sfs_open_in_memory(nullptr, block, 40);
    EXPECT_EQ(sfs_get_data_size(f), 40u);
    sfs_close(f);
    // Closing does not free the caller's block.
    EXPECT_EQ(smem_get_size(block), 100u);
    smem_free(block);
    // Without a block there is nothing to read.
    f = sfs_open_in_memory(nullptr, nullptr, 0);
    uint8_t b;
    EXPECT_EQ(sfs_read(&b, 1, 1, f), 0u);
    EXPECT_EQ(sfs_putc('x', f), -1);
    sfs_close(f);
}

TEST(SfsMemory, SeekBeyondTheEndAndGrowth) {
    sfs_handle f = mem_file(3, 3);
    EXPECT_EQ(sfs_seek(f, 10, 0), 0);
    EXPECT_EQ(sfs_eof(f), 1);
    uint8_t b;
    EXPECT_EQ(sfs_read(&b, 1, 1, f), 0u);
    EXPECT_EQ(sfs_getc(f), -1);
    EXPECT_EQ(sfs_putc('z', f), 'z');
    EXPECT_EQ(sfs_get_data_size(f), 11u);
    EXPECT_EQ(smem_get_size(sfs_get_data(f)), 11u + 32768u);
    EXPECT_EQ(((char*)sfs_get_data(f))[10], 'z');
    // Seeks relative to the current position and the end; never before 0.
    EXPECT_EQ(sfs_seek(f, -1, 2), 0);
    EXPECT_EQ(sfs_tell(f), 10);
    EXPECT_EQ(sfs_seek(f, -4, 1), 0);
    EXPECT_EQ(sfs_tell(f), 6);
    EXPECT_EQ(sfs_seek(f, -7, 1), -1);
    EXPECT_EQ(sfs_tell(f), 6);
    EXPECT_EQ(sfs_seek(f, 1, 9), 0);
    EXPECT_EQ(sfs_tell(f), 6);
    close_mem(f);

    // One byte past a full block of 100: the block becomes end + 32768.
    f = mem_file(100, 100);
    sfs_seek(f, 0, 2);
    EXPECT_EQ(sfs_write("q", 1, 1, f), 1u);
    EXPECT_EQ(smem_get_size(sfs_get_data(f)), 32869u);
    EXPECT_EQ(sfs_get_data_size(f), 101u);
    // Writes inside the capacity do not resize again.
    void* before = sfs_get_data(f);
    std::string chunk(1000, 'w');
    EXPECT_EQ(sfs_write(chunk.data(), 10, 100, f), 100u);
    EXPECT_EQ(sfs_get_data(f), before);
    EXPECT_EQ(sfs_tell(f), 1101);
    // A write that cannot be satisfied leaves the file as it was.
    EXPECT_EQ(sfs_write(chunk.data(), SIZE_MAX / 2, 4, f), 0u);
    EXPECT_EQ(sfs_get_data_size(f), 1101u);
    close_mem(f);

    // A writer without a block of its own gets one.
    f = sfs_open_in_memory(nullptr, nullptr, 0);
    EXPECT_EQ(sfs_write("hello", 1, 5, f), 5u);
    EXPECT_EQ(memcmp(sfs_get_data(f), "hello", 5), 0);
    EXPECT_EQ(sfs_tell(f), 5);
    close_mem(f);
}

TEST(SfsReal, ReadWriteThroughVirtualDisk) {
    std::string data = random_bytes(5000, 1);
    sfs_handle f = sfs_open(nullptr, "1:/real.bin", "wb");
    ASSERT_NE(f, 0u);
    EXPECT_EQ(sfs_get_type(f), 0);
    EXPECT_EQ(sfs_get_data(f), nullptr);
    EXPECT_EQ(sfs_write(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(sfs_putc(0xAB, f), 0xAB);
    EXPECT_EQ(sfs_flush(f), 0);
    EXPECT_EQ(sfs_get_data_size(f), 5001u);
    EXPECT_EQ(sfs_close(f), 0);
    EXPECT_EQ(read_file(real("1:/real.bin")), data + "\xAB");

    f = sfs_open(nullptr, "1:/real.bin", "rb");
    std::string back(5001, '\0');
    EXPECT_EQ(sfs_read(back.data(), 1000, 6, f), 5u);
    EXPECT_EQ(back.substr(0, 5000), data);
    EXPECT_EQ(sfs_seek(f, -1, 2), 0);
    EXPECT_EQ(sfs_getc(f), 0xAB);
    EXPECT_EQ(sfs_getc(f), -1);
    EXPECT_NE(sfs_eof(f), 0);
    sfs_rewind(f);
    EXPECT_EQ(sfs_tell(f), 0);
    sfs_close(f);
}

// Every open stream is close-on-exec, whatever the mode says and however
// the name opens (a fixed name of "3:/" opens without following links),
// and still means what the mode says: appends append, "x" refuses an
// existing file, "+" reads what it wrote. A mode too long to take the
// close-on-exec letter among the first it reads gets it afterwards.
TEST(SfsReal, StreamsAreCloseOnExec) {
    write_file(real("1:/exec.txt"), "old");
    struct {
        const char* name;
        const char* mode;
        const char* write;  // written, then the file holds `after`
        const char* after;
    } cases[] = {
        {"1:/exec.txt", "rb", nullptr, "old"},
        {"1:/exec.txt", "ab", "+a", "old+a"},
        {"1:/exec.txt", "a+", "+b", "old+a+b"},
        {"1:/exec.txt", "r+b", "O", "Old+a+b"},
        {"1:/exec.txt", "rb+", "o", "old+a+b"},
        {"1:/exec_new.txt", "wx", "x", "x"},
        {"1:/exec.txt", "w+", "w", "w"},
        {"3:/exec_temp.txt", "wb", "t", "t"},
        {"1:/exec.txt", "rbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", nullptr, "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        sfs_handle f = sfs_open(nullptr, c.name, c.mode);
        ASSERT_NE(f, 0u);
        sfs_file* rec = sfs_get_file(f);
        ASSERT_TRUE(rec && rec->stream);
        EXPECT_NE(fcntl(fileno(rec->stream), F_GETFD) & FD_CLOEXEC, 0);
        if (c.write) {
            EXPECT_EQ(sfs_write(c.write, 1, strlen(c.write), f), strlen(c.write));
        }
        sfs_close(f);
        EXPECT_EQ(read_file(real(c.name)), c.after);
    }
    // The system's reason stays for the caller.
    errno = 0;
    EXPECT_EQ(sfs_open(nullptr, "1:/exec_new.txt", "wx"), 0u);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(sfs_open(nullptr, "1:/no/such/folder.txt", "rb"), 0u);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(sfs_open(nullptr, "1:/exec.txt", "q"), 0u);
    EXPECT_EQ(errno, EINVAL);
    unlink(real("1:/exec.txt").c_str());
    unlink(real("1:/exec_new.txt").c_str());
    unlink(real("3:/exec_temp.txt").c_str());
}

// The thread's current system call number as /proc tells it, -1 when unknown.
long current_syscall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long n = -1;
    f >> n;
    return n;
}

// The end is for good, so it runs in a child process, which reports what
// it saw as text: a stream's written bytes are in its file, calls on it
// fail afterwards, a save cut short leaves the earlier file, opens fail but
// on the ending thread, and a stream whose call never returns is skipped
// without holding up the others.
TEST(SfsEnd, StreamsAreWrittenOutAndClosedForGood) {
    write_file(real("1:/saved.txt"), "earlier\n");
    std::string fifo = real("1:/end.fifo");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t child = fork();
    if (child == 0) {
        std::string seen;
        auto note = [&](const char* what, long v) {
            seen += std::string(what) + "=" + std::to_string(v) + " ";
        };
        sfs_handle kept = sfs_open(nullptr, "1:/kept.txt", "wb");
        sfs_write("kept\n", 1, 5, kept);
        sfs_handle saved = sfs_open_for_replace(nullptr, "1:/saved.txt");
        sfs_write("half", 1, 4, saved);
        sfs_handle pipe_in = sfs_open(nullptr, "1:/end.fifo", "r+b");
        std::atomic<pid_t> reader{0};
        std::thread t([&] {
            reader = gettid();
            note("read", sfs_getc(pipe_in));
        });
        // Inside its read, holding the stream, for good.
        for (int i = 0; i < 6000 && (reader == 0 || current_syscall(reader) != 0); i++) usleep(10000);
        note("skipped", sfs_end_streams(200));
        note("kept_file", read_file(real("1:/kept.txt")) == "kept\n");
        note("write_after", (long)sfs_write("more", 1, 4, kept));
        note("putc_after", sfs_putc('x', kept));
        note("close_after", sfs_close(kept));
        note("earlier_kept", read_file(real("1:/saved.txt")) == "earlier\n");
        sfs_handle other = 0;
        std::thread([&] { other = sfs_open(nullptr, "1:/late.txt", "wb"); }).join();
        note("open_elsewhere", other != 0);
        sfs_handle own = sfs_open(nullptr, "1:/late.txt", "wb");
        note("open_here", own != 0);
        sfs_close(own);
        // The stuck reader gets its byte and ends.
        int w = open(fifo.c_str(), O_WRONLY);
        if (w < 0 || write(w, "A", 1) != 1) seen += "no writer ";
        t.join();
        if (write(out[1], seen.data(), seen.size()) < 0) _exit(2);
        _exit(0);
    }
    close(out[1]);
    std::string seen;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) seen.append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(
        seen,
        "skipped=1 kept_file=1 write_after=0 putc_after=-1 close_after=-1 earlier_kept=1 open_elsewhere=0 "
        "open_here=1 read=65 ");
    unlink(fifo.c_str());
}

TEST(SfsReal, ShortWriteIsReported) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    sfs_handle f = sfs_open(nullptr, "/dev/full", "wb");
    ASSERT_NE(f, 0u);
    std::string big(200000, 'x');
    testing::internal::CaptureStdout();
    size_t n = sfs_write(big.data(), 1, big.size(), f);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_LT(n, big.size());
    EXPECT_NE(log.find("fwrite( 1, 200000, " + std::to_string(f - 1) + " ) error: "), std::string::npos)
        << log;
    sfs_close(f);
}

// A file with a size is read at it; one without (a FIFO, a device) in
// pieces, up to max; a folder is a read error, not a size to allocate.
TEST(SfsReal, ReadToEndByWhatTheFileIs) {
    std::string data = random_bytes(70000, 2);
    write_file(real("1:/whole.bin"), data);
    std::string fifo = real("1:/") + "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(real("1:/") + "folder");
    struct Case {
        const char* path;
        size_t max;
        int error;
        size_t size;
    };
    const Case kCases[] = {
        {"1:/whole.bin", 10, 0, 69000},  // from position 1000, whatever max says
        {"pipe", 70000, 0, 70000},
        {"pipe", 69999, SFS_READ_TOO_LONG, 0},
        {"/dev/zero", 100000, SFS_READ_TOO_LONG, 0},
        {"1:/folder", 100, SFS_READ_FAILED, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.path) + " max " + std::to_string(c.max));
        bool piped = strcmp(c.path, "pipe") == 0;
        std::thread writer;
        if (piped) writer = std::thread([&] { write_file(fifo, data); });
        sfs_handle f = sfs_open(nullptr, piped ? fifo.c_str() : c.path, "rb");
        ASSERT_NE(f, 0u);
        if (c.size == 69000) sfs_seek(f, 1000, SEEK_SET);
        size_t size = 1;
        int error = -1;
        void* got = sfs_read_to_end(f, c.max, &size, &error);
        sfs_close(f);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(size, c.size);
        ASSERT_EQ(got != nullptr, c.error == 0);
        if (got) {
            EXPECT_EQ(std::string((const char*)got, size), data.substr(data.size() - c.size));
        }
        smem_free(got);
    }
    // A memory file from its position, and one with nothing left.
    sfs_handle m = mem_file(100, 100);
    sfs_seek(m, 90, SEEK_SET);
    size_t size = 0;
    void* got = sfs_read_to_end(m, 0, &size, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(((uint8_t*)got)[0], 90);
    smem_free(got);
    sfs_seek(m, 100, SEEK_SET);
    got = sfs_read_to_end(m, 0, &size, nullptr);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(size, 0u);
    smem_free(got);
    close_mem(m);
}

TEST(SfsVarint, RoundTripAndTruncation) {
    struct Case {
        uint32_t value;
        int bytes;
    } cases[] = {{0, 1},     {127, 1},        {128, 2},        {16383, 2},
                 {16384, 3}, {0x0FFFFFFF, 4}, {0x10000000, 5}, {0xFFFFFFFF, 5}};
    sfs_handle f = sfs_open_in_memory(nullptr, nullptr, 0);
    for (auto& c : cases) EXPECT_EQ(sfs_write_varint(c.value, f), c.bytes) << c.value;
    EXPECT_EQ(((uint8_t*)sfs_get_data(f))[2], 0x80);  // 128: low group first
    EXPECT_EQ(((uint8_t*)sfs_get_data(f))[3], 0x01);
    sfs_rewind(f);
    for (auto& c : cases) {
        int count = -1;
        EXPECT_EQ(sfs_read_varint(&count, f), c.value);
        EXPECT_EQ(count, c.bytes);
    }
    // The file ends inside a number: what was gathered, count 0.
    sfs_seek(f, 0, 0);
    sfs_write("\x85\x81", 1, 2, f);
    sfs_seek(f, 0, 0);
    sfs_handle g = sfs_open_in_memory(nullptr, sfs_get_data(f), 2);
    int count = -1;
    EXPECT_EQ(sfs_read_varint(&count, g), 5u + (1u << 7));
    EXPECT_EQ(count, 0);
    sfs_close(g);
    close_mem(f);
    EXPECT_EQ(sfs_read_varint(&count, 0), 0u);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(sfs_write_varint(300, 0), 0);
}

TEST(SfsPaths, VirtualAndRealNames) {
    std::string docs = std::string(getenv("KESTREL_DOCS_DIR")) + "/";
    ASSERT_STREQ(sfs_get_docs_dir(), docs.c_str());
    EXPECT_EQ(std::string(sfs_get_appsupport_dir()), std::string(getenv("KESTREL_CONFIG_DIR")) + "/");
    EXPECT_EQ(std::string(sfs_get_temp_dir()), std::string(getenv("KESTREL_TEMP_DIR")) + "/");
    EXPECT_EQ(real("1:/x"), docs + "x");
    EXPECT_EQ(real("2:/a/b"), std::string(sfs_get_appsupport_dir()) + "a/b");
    EXPECT_EQ(real("3:/"), std::string(sfs_get_temp_dir()));
    for (const char* same : {"4:/x", "1:x", "1:", "x", "/abs/path", "0:/x", ""}) EXPECT_EQ(real(same), same);
    EXPECT_EQ(sfs_make_filename(nullptr, nullptr, 1), nullptr);

    struct {
        std::string in;
        std::string out;
    } back[] = {
        {docs + "x", "1:/x"},
        {std::string(sfs_get_appsupport_dir()) + "c.ini", "2:/c.ini"},
        {std::string(sfs_get_temp_dir()), "3:/"},
        {"/elsewhere/x", "/elsewhere/x"},
    };
    for (auto& b : back) {
        char* v = sfs_make_filename(nullptr, b.in.c_str(), 0);
        EXPECT_STREQ(v, b.out.c_str());
        smem_free(v);
    }

    struct {
        const char* in;
        const char* dir;
        const char* name;
    } names[] = {
        {"1:/songs/a.wav", "1:/songs/", "a.wav"},
        {"a.txt", "a.txt", "a.txt"},
        {"c:\\d\\e", "c:\\d\\e", "e"},
        {"/x/", "/x/", ""},
    };
    for (auto& n : names) {
        char* d = sfs_get_filename_path(n.in);
        EXPECT_STREQ(d, n.dir);
        smem_free(d);
        EXPECT_STREQ(sfs_get_filename_without_dir(n.in), n.name);
    }
    EXPECT_EQ(sfs_get_filename_path(nullptr), nullptr);
    sfs_refresh_disks();
    EXPECT_EQ(sfs_get_disk_count(), 1);
    EXPECT_STREQ(sfs_get_disk_name(0), "/");
}

// Runs the folder lookup with some variables changed, then restores them.
struct EnvOverride {
    std::vector<std::pair<std::string, std::string>> saved;
    std::vector<std::string> unset;
    std::vector<std::string> seen;
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            seen.push_back(name);
            if (old)
                saved.emplace_back(name, old);
            else
                unset.push_back(name);
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvOverride() {
        for (auto& s : saved) setenv(s.first.c_str(), s.second.c_str(), 1);
        for (auto& u : unset) unsetenv(u.c_str());
        testing::internal::CaptureStdout();
        sfs_ios_init_dirs();
        testing::internal::GetCapturedStdout();
    }
};

std::string init_dirs_quietly() {
    testing::internal::CaptureStdout();
    sfs_ios_init_dirs();
    return testing::internal::GetCapturedStdout();
}

TEST(SfsDirs, XdgFallbacksAndPrivateTemp) {
    std::string box = ktest::sandbox_path("dirs");
    mkdir(box.c_str(), 0755);
    uid_t uid = geteuid();
    {
        EnvOverride env;
        env.set("KESTREL_DOCS_DIR", nullptr);
        env.set("KESTREL_CONFIG_DIR", nullptr);
        env.set("KESTREL_TEMP_DIR", nullptr);
        env.set("XDG_DATA_HOME", (box + "/data").c_str());
        env.set("XDG_CONFIG_HOME", (box + "/config").c_str());
        env.set("XDG_RUNTIME_DIR", (box + "/run").c_str());
        std::string out = init_dirs_quietly();
        EXPECT_STREQ(sfs_get_docs_dir(), (box + "/data/Lumen Weave/Documents/").c_str());
        EXPECT_STREQ(sfs_get_appsupport_dir(), (box + "/config/Lumen Weave/").c_str());
        EXPECT_STREQ(sfs_get_temp_dir(), (box + "/run/Lumen Weave/").c_str());
        EXPECT_NE(out.find("Docs: " + box + "/data/Lumen Weave/Documents/\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Temp: "), std::string::npos);
        struct stat st;
        ASSERT_EQ(stat(sfs_get_docs_dir(), &st), 0);
        ASSERT_EQ(stat(sfs_get_temp_dir(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // Without a runtime folder: the temporary folder named after the user.
        env.set("XDG_RUNTIME_DIR", nullptr);
        env.set("TMPDIR", (box + "/tmp").c_str());
        mkdir((box + "/tmp").c_str(), 0755);
        init_dirs_quietly();
        std::string expect = box + "/tmp/Lumen Weave-" + std::to_string(uid) + "/";
        EXPECT_STREQ(sfs_get_temp_dir(), expect.c_str());

        // An existing folder open to others is made private.
        chmod(expect.c_str(), 0755);
        init_dirs_quietly();
        ASSERT_EQ(stat(expect.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        // A link planted where the folder should be is refused.
        std::string planted = box + "/tmp/Lumen Weave-" + std::to_string(uid);
        rmdir(planted.c_str());
        mkdir((box + "/elsewhere").c_str(), 0700);
        ASSERT_EQ(symlink((box + "/elsewhere").c_str(), planted.c_str()), 0);
        testing::internal::CaptureStdout();
        sfs_ios_init_dirs();
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sfs_get_temp_dir(), nullptr);
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        // Every "3:/" name then fails: nothing lands in a "3:" folder below
        // the working folder.
        EXPECT_EQ(real("3:/x"), "");
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        ASSERT_EQ(chdir(box.c_str()), 0);
        write_file(box + "/source.txt", "clip");
        testing::internal::CaptureStdout();
        EXPECT_EQ(sfs_open(nullptr, "3:/pasteboard-2", "wb"), 0u);
        EXPECT_EQ(sfs_open_for_replace(nullptr, "3:/pasteboard-2"), 0u);
        EXPECT_NE(sfs_mkdir("3:/made", 0700), 0);
        EXPECT_NE(sfs_copy_file("3:/pasteboard-2", "source.txt"), 0);
        log = testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find("No temporary folder: 3:/pasteboard-2 not used"), std::string::npos) << log;
        struct stat st3;
        EXPECT_NE(lstat((box + "/3:").c_str(), &st3), 0) << "nothing written relative to the working folder";
        ASSERT_EQ(chdir(cwd), 0);

        // The override is checked the same way.
        env.set("KESTREL_TEMP_DIR", planted.c_str());
        init_dirs_quietly();
        EXPECT_EQ(sfs_get_temp_dir(), nullptr);
        // Also when named with a trailing '/', which makes lstat follow it.
        env.set("KESTREL_TEMP_DIR", (planted + "/").c_str());
        init_dirs_quietly();
        EXPECT_EQ(sfs_get_temp_dir(), nullptr);
        unlink(planted.c_str());

        // Another application name gives other folders.
        sfs_set_app_name("Other App");
        env.set("KESTREL_TEMP_DIR", nullptr);
        init_dirs_quietly();
        sfs_set_app_name("Lumen Weave");
        EXPECT_STREQ(sfs_get_appsupport_dir(), (box + "/config/Other App/").c_str());
    }
    // Restored.
    EXPECT_EQ(std::string(sfs_get_docs_dir()), std::string(getenv("KESTREL_DOCS_DIR")) + "/");
    EXPECT_EQ(std::string(sfs_get_temp_dir()), std::string(getenv("KESTREL_TEMP_DIR")) + "/");
}

TEST(SfsDirs, ResourcesFolder) {
    EnvOverride env;
    std::string res = ktest::sandbox_path("res");
    env.set("KESTREL_RESOURCES_DIR", res.c_str());
    init_dirs_quietly();
    EXPECT_EQ(std::string(sfs_get_resources_dir()), res + "/");
    env.set("KESTREL_RESOURCES_DIR", nullptr);
    init_dirs_quietly();
    // Beside the executable, or the installed share folder.
    ASSERT_NE(sfs_get_resources_dir(), nullptr);
    std::string r = sfs_get_resources_dir();
    EXPECT_TRUE(r.ends_with("/resources/") || r.ends_with("/share/Lumen Weave/")) << r;
}

// Packs files with GNU tar; returns the archive's path or "" without tar.
std::string make_tar(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& name) {
    for (auto& f : files) {
        std::string p = dir + "/" + f.first;
        std::error_code ec;
        std::filesystem::create_directories(p.substr(0, p.rfind('/')), ec);
        write_file(p, f.second);
    }
    std::string archive = ktest::sandbox_path(name);
    std::string cmd = "tar --format=gnu -cf '" + archive + "' -C '" + dir + "'";
    for (auto& f : files) cmd += " '" + f.first + "'";
    if (system((cmd + " 2>/dev/null").c_str()) != 0) return "";
    return archive;
}

std::string read_handle(sfs_handle f) {
    std::string s;
    int c;
    while ((c = sfs_getc(f)) >= 0) s += (char)c;
    return s;
}

TEST(SfsTar, MembersReadAsPacked) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"a/b.txt", "hello from a/b\n"},     {"empty.bin", ""},       {"odd.bin", random_bytes(513, 2)},
        {"big.bin", random_bytes(70001, 3)}, {"last.txt", "the end"},
    };
    std::string archive = make_tar(ktest::sandbox_path("tarsrc"), files, "pack.tar");
    if (archive.empty()) GTEST_SKIP() << "tar is not available";

    sfs_handle t = sfs_open(nullptr, archive.c_str(), "rb");
    ASSERT_NE(t, 0u);
    // The same archive as a memory file.
    std::string bytes = read_file(archive);
    void* block = smem_alloc(bytes.size());
    memcpy(block, bytes.data(), bytes.size());
    sfs_handle m = sfs_open_in_memory(nullptr, block, 0);

    for (sfs_handle archive_handle : {t, m}) {
        for (auto& file : files) {
            std::string vpath = "vfs" + std::to_string(archive_handle) + ":/" + file.first;
            SCOPED_TRACE(vpath);
            sfs_handle f = sfs_open(nullptr, vpath.c_str(), "wb");  // mode does not matter
            ASSERT_NE(f, 0u);
            EXPECT_EQ(sfs_get_type(f), 1);
            EXPECT_EQ(sfs_get_data_size(f), file.second.size());
            EXPECT_EQ(read_handle(f), file.second);
            EXPECT_EQ(sfs_close(f), 0);
            int err = -1;
            EXPECT_EQ(sfs_get_file_size(vpath.c_str(), &err), file.second.size());
            EXPECT_EQ(err, 0);
        }
        // Names match exactly, folders included.
        for (const char* missing : {"b.txt", "A/B.TXT", "a/b.tx", "a/b.txt/"}) {
            std::string vpath = "vfs" + std::to_string(archive_handle) + ":/" + missing;
            EXPECT_EQ(sfs_open(nullptr, vpath.c_str(), "rb"), 0u) << vpath;
        }
    }
    sfs_close(m);
    smem_free(block);

    // Not archive paths: no archive handle, or a number outside 1..256.
    for (const char* plain :
         {"vfs:/a/b.txt", "vfsx:/a/b.txt", "vfs300:/a/b.txt", "vfs0:/a/b.txt", "vfs99:/a/b.txt"})
        EXPECT_EQ(sfs_open(nullptr, plain, "rb"), 0u) << plain;
    sfs_close(t);
}

TEST(SfsTar, MalformedArchivesFailCleanly) {
    std::vector<std::pair<std::string, std::string>> files = {{"first.bin", random_bytes(3000, 4)},
                                                              {"second.txt", "tail"}};
    std::string archive = make_tar(ktest::sandbox_path("tarsrc2"), files, "cut.tar");
    if (archive.empty()) GTEST_SKIP() << "tar is not available";
    std::string bytes = read_file(archive);

    struct Case {
        const char* what;
        std::string data;
        const char* member;
    };
    std::string huge = bytes;
    memcpy(&huge[124], "77777777777", 11);  // first member claims 8 GiB
    Case cases[] = {
        {"cut inside the first member", bytes.substr(0, 512 + 1000), "first.bin"},
        {"cut before the second member's data", bytes.substr(0, 512 + 3072 + 512), "second.txt"},
        {"cut inside a header", bytes.substr(0, 300), "first.bin"},
        {"size beyond the archive", huge, "first.bin"},
        {"size beyond the archive, later member", huge, "second.txt"},
        {"empty", "", "first.bin"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        void* block = smem_alloc(c.data.size());
        memcpy(block, c.data.data(), c.data.size());
        sfs_handle m = sfs_open_in_memory(nullptr, block, c.data.size());
        std::string vpath = "vfs" + std::to_string(m) + ":/" + c.member;
        testing::internal::CaptureStdout();
        sfs_handle f = sfs_open(nullptr, vpath.c_str(), "rb");
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(f, 0u);
        sfs_close(f);
        sfs_close(m);
        smem_free(block);
    }
}

// A link planted under a fixed name of the temporary folder is not followed:
// writing the name neither changes nor creates what the link points to.
TEST(SfsReplace, TempNamesDoNotFollowLinks) {
    std::string victim = ktest::sandbox_path("victim.txt"), absent = ktest::sandbox_path("absent.txt");
    write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), real("3:/pasteboard-2").c_str()), 0);
    ASSERT_EQ(symlink(absent.c_str(), real("3:/pasteboard-3").c_str()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sfs_open(nullptr, "3:/pasteboard-2", "wb"), 0u);
    EXPECT_EQ(sfs_open(nullptr, "3:/pasteboard-3", "ab"), 0u);
    EXPECT_EQ(sfs_open(nullptr, "3:/pasteboard-2", "rb"), 0u);
    EXPECT_EQ(sfs_open_for_replace(nullptr, "3:/pasteboard-2"), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_FALSE(std::ifstream(absent).good());
    unlink(real("3:/pasteboard-2").c_str());
    unlink(real("3:/pasteboard-3").c_str());
    // A plain fixed name still works in every mode.
    sfs_handle f = sfs_open(nullptr, "3:/pasteboard-2", "wb");
    ASSERT_NE(f, 0u);
    sfs_write("ab", 1, 2, f);
    sfs_close(f);
    f = sfs_open(nullptr, "3:/pasteboard-2", "a+b");
    ASSERT_NE(f, 0u);
    sfs_write("c", 1, 1, f);
    sfs_close(f);
    EXPECT_EQ(read_file(real("3:/pasteboard-2")), "abc");
    unlink(real("3:/pasteboard-2").c_str());
}

// A name as long as the folder allows can be replaced: the new file's
// temporary name does not grow from it.
TEST(SfsReplace, LongestNameCanBeReplaced) {
    long max = pathconf(real("1:/").c_str(), _PC_NAME_MAX);
    ASSERT_GT(max, 10);
    std::string name = "1:/" + std::string(std::min<long>(max, 255), 'n');
    write_file(real(name.c_str()), "old");
    sfs_handle f = sfs_open_for_replace(nullptr, name.c_str());
    ASSERT_NE(f, 0u);
    sfs_write("new", 1, 3, f);
    EXPECT_EQ(sfs_close_replace(f, 1), 0);
    EXPECT_EQ(read_file(real(name.c_str())), "new");
    unlink(real(name.c_str()).c_str());
}

TEST(SfsReplace, CommitAndDiscard) {
    std::string path = real("1:/state.txt");
    write_file(path, "old");
    chmod(path.c_str(), 0640);
    sfs_handle f = sfs_open_for_replace(nullptr, "1:/state.txt");
    ASSERT_NE(f, 0u);
    sfs_write("new contents", 1, 12, f);
    // Until the commit the old file stands.
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(sfs_close_replace(f, 1), 0);
    EXPECT_EQ(read_file(path), "new contents");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    f = sfs_open_for_replace(nullptr, "1:/state.txt");
    sfs_write("half", 1, 4, f);
    EXPECT_EQ(sfs_close_replace(f, 0), 0);
    EXPECT_EQ(read_file(path), "new contents");

    // No stray files are left beside the target.
    sfs_find_info info = {};
    info.path = "1:/";
    int entries = 0;
    if (sfs_find_first(&info)) do {
            if (std::string(info.name).find("state.txt.") == 0) entries++;
        } while (sfs_find_next(&info));
    sfs_find_close(&info);
    EXPECT_EQ(entries, 0);

    // A folder that does not exist: nothing to open.
    EXPECT_EQ(sfs_open_for_replace(nullptr, "1:/no/such/folder/x"), 0u);
    unlink(path.c_str());
}

}  // namespace
