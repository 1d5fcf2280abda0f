// Built-ins that take a file name, found from the built-in table: each one
// is called with FIFOs at its name parameters, and a pump on the FIFO's
// other end lets it on. While the call waits in the FIFO, a megabyte the
// host removes is freed (the waiting thread holds no container memory
// back), and checked builds stop a thread that waits while it holds some.
// Every other built-in (but those that wait or end the program) is called
// with the FIFO's name in each parameter: in checked builds a name taken by
// a built-in not marked as taking one stops the program, so a new one that
// takes a name can't be left out of the first table.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "script/tur_container.h"
#include "script/tur_vocab.h"
#include "synth/corvid_file.h"
#include "tests/common/test_util.h"
#include "tests/script/cv_song.h"
#include "tests/script/test_compile_util.h"

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new cv_song::Env);

namespace fs = std::filesystem;

// What a built-in does with a FIFO it is given.
enum Use {
    NAMES,   // asks about it, or lists, moves or removes it: no pump
    READS,   // opens it for reading: the pump writes the feed and closes
    WRITES,  // opens it for writing: the pump reads to the end
};

enum Feed { NO_FEED, WAV, SONG, JUNK };

// One call of a built-in that takes a name. @A and @B stand for the names
// of two FIFOs; each parameter the table marks as a name must be one of
// them. `ok` is a script expression that must give 1 after the call.
struct NameCall {
    const char* builtin;
    const char* setup;
    const char* args;
    const char* ok;
    Use a, b;
    Feed feed;
    // A write's expected bytes: the feed's, or just some.
    bool writes_feed = false;
};

const char* const kSlot = "s = cv_new(44100, CV_INIT_FLAG_OFFLINE)\n";

const NameCall kCalls[] = {
    {"load", "", "@A", "r >= 0 && get_size(r) == 100", READS, NAMES, WAV},
    {"save", "c = new(300, 1, INT8) clean(c, 7)", "c, @A, FORMAT_RAW", "r == 0", WRITES, NAMES, NO_FEED},
    {"get_real_path", "", "@A", "r >= 0", NAMES, NAMES, NO_FEED},
    {"new_flist", "", "@A", "r >= 0", NAMES, NAMES, NO_FEED},
    {"get_file_size", "", "@A", "r == 0", NAMES, NAMES, NO_FEED},
    {"get_file_format", "", "@A", "r == FORMAT_WAVE", READS, NAMES, WAV},
    {"remove_file", "", "@A", "r == 0", NAMES, NAMES, NO_FEED},
    {"rename_file", "", "@A, @B", "r == 0", NAMES, NAMES, NO_FEED},
    {"copy_file", "", "@A, @B", "r == 0", READS, WRITES, WAV, true},
    // An existing name: refused.
    {"create_directory", "", "@A", "r == -1", NAMES, NAMES, NO_FEED},
    {"fopen", "", "@A, \"rb\"", "r != 0 && fgetc(r) == 82 && fclose(r) == 0", READS, NAMES, WAV},
    {"fopen", "", "@A, \"wb\"", "r != 0 && fputs(\"RIFF\", r) == 4 && fclose(r) == 0", WRITES, NAMES,
     NO_FEED},
    // A FIFO takes no user attributes: refused, with the data container held.
    {"setxattr", "d = new(4, 1, INT8)", "@A, \"user.k\", d, 4, 0", "r == -1", NAMES, NAMES, NO_FEED},
    {"cv_load", kSlot, "s, @A", "r == 0 && cv_get_bpm(s) == 125 && cv_get_length_lines(s) == 16", READS,
     NAMES, SONG},
    {"cv_save", kSlot, "s, @A", "r == 0", WRITES, NAMES, NO_FEED},
    // Not a module file: a Sampler takes it.
    {"cv_load_module", kSlot, "s, @A", "r > 0 && strcmp(cv_get_module_type(s, r), \"Sampler\") == 0", READS,
     NAMES, WAV},
    {"cv_sampler_load",
     "s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
     "m = cv_new_module(s, \"Sampler\")",
     "s, m, @A", "r == 0", READS, NAMES, WAV},
    {"cv_metamodule_load",
     "s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
     "m = cv_new_module(s, \"MetaModule\")",
     "s, m, @A", "r == 0", READS, NAMES, SONG},
    // Bytes that are no Ogg file: whatever it makes of them, it returns.
    {"cv_vplayer_load",
     "s = cv_new(44100, CV_INIT_FLAG_OFFLINE | CV_INIT_FLAG_ONE_THREAD)\n"
     "m = cv_new_module(s, \"Vorbis player\")",
     "s, m, @A", "1", READS, NAMES, JUNK},
    // No clipboard, gallery or export service here: the name is asked about
    // (or handed on) and the call returns.
    {"system_copy", "", "@A", "1", NAMES, NAMES, NO_FEED},
    {"send_file_to_gallery", "", "@A", "1", NAMES, NAMES, NO_FEED},
    {"export_import_file", "", "@A", "1", NAMES, NAMES, NO_FEED},
};

// A 16-bit mono WAV file of 100 frames.
std::string wav_bytes() {
    std::string f;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; i++) f.push_back((char)((v >> (8 * i)) & 255));
    };
    auto u16 = [&](uint16_t v) {
        f.push_back((char)(v & 255));
        f.push_back((char)(v >> 8));
    };
    const uint32_t frames = 100, bytes = frames * 2;
    f += "RIFF";
    u32(36 + bytes);
    f += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(44100);
    u32(88200);
    u16(2);
    u16(16);
    f += "data";
    u32(bytes);
    for (uint32_t i = 0; i < frames; i++) u16((uint16_t)(int16_t)(i * 300 - 15000));
    return f;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The top-level parameters of a call's text.
std::vector<std::string> split_args(const std::string& args) {
    std::vector<std::string> out(1);
    int depth = 0;
    bool quoted = false;
    for (char ch : args) {
        if (ch == '"') quoted = !quoted;
        if (!quoted && ch == '(') depth++;
        if (!quoted && ch == ')') depth--;
        if (!quoted && depth == 0 && ch == ',') {
            out.emplace_back();
            continue;
        }
        if (ch != ' ' || quoted || !out.back().empty()) out.back() += ch;
    }
    return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

int builtin_number(const char* name) {
    for (int i = 0; i < TUR_BUILTIN_NAMES; i++)
        if (strcmp(tur_builtin_names[i], name) == 0) return i;
    return -1;
}

// The call waits, or has waited, in a FIFO: a megabyte that the host
// retires now is freed before the pump lets the call go on, unless the
// call's thread holds it back.
bool freed_meanwhile(tur_vm* vm) {
    tur_reclaim& rc = vm->reclaim;
    const uint64_t before = rc.freed_bytes.load();
    {
        tur_vm_reading section(vm);
        const int32_t big = tur_vm_new_container(-1, 1 << 18, 1, TUR_INT32, nullptr, vm);
        if (big < 0) return false;
        tur_vm_remove_container(big, vm);
    }
    // Passes free it at once where nothing holds it; the bound is only for
    // a thread that does (then nothing would ever free it).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20 * ktest::kHangLimitScale);
    while (rc.freed_bytes.load() - before < (1u << 20) && std::chrono::steady_clock::now() < until) {
        tur_reclaim_pass(vm, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rc.freed_bytes.load() - before >= (1u << 20);
}

// The test's side of one FIFO. It opens the other end (which waits for the
// built-in's open), says so, and once let go writes its feed and closes
// when the built-in has closed (the built-in reads), or reads to the end
// (the built-in writes). It serves every open of the built-in; at the end
// an open of a second name of the FIFO, for reading and writing, lets its
// last open through.
struct Pump {
    std::string path, link;
    Use use;
    std::string feed, got;
    int opens = 0;
    bool waiting = false, go = false;
    std::atomic<bool> stop{false};
    int wake[2] = {-1, -1};  // written at the end
    std::thread thread;
    ~Pump() {
        for (int fd : wake)
            if (fd >= 0) close(fd);
    }
};

struct Rig {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

// The built-in's reads of the FIFO that have ended, once *seen of them have
// been counted; false when the test ends the pump first.
bool reader_closed(Pump& p, int watch, int* seen, int want) {
    alignas(inotify_event) char buf[4096];
    while (*seen < want) {
        struct pollfd ready[2] = {{watch, POLLIN, 0}, {p.wake[0], POLLIN, 0}};
        if (poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready[1].revents) return false;
        const ssize_t n = read(watch, buf, sizeof(buf));
        for (ssize_t at = 0; n > 0 && at < n;) {
            const inotify_event* e = (const inotify_event*)(buf + at);
            if (e->mask & IN_CLOSE_NOWRITE) (*seen)++;
            at += (ssize_t)(sizeof(inotify_event) + e->len);
        }
    }
    return true;
}

void pump_loop(Pump& p, Rig& rig) {
    // A built-in that closes before it has read everything: the write
    // fails, the test goes on.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // The close of each read of the built-in, which the writer's end can't
    // see once closed (and must be, for the reader to find the end).
    const int watch = p.use == READS ? inotify_init1(IN_CLOEXEC) : -1;
    if (watch >= 0) inotify_add_watch(watch, p.path.c_str(), IN_CLOSE_NOWRITE);
    int served = 0, closed = 0;
    for (;;) {
        const int fd = open(p.path.c_str(), p.use == READS ? O_WRONLY : O_RDONLY);
        if (fd < 0) break;
        if (p.stop.load()) {
            // The test's own open let this one through, or the built-in's
            // did, wrote and closed before this thread went on: what it
            // wrote is in the FIFO.
            char buf[65536];
            fcntl(fd, F_SETFL, O_NONBLOCK);
            const size_t had = p.got.size();
            for (ssize_t r; p.use == WRITES && (r = read(fd, buf, sizeof(buf))) > 0;)
                p.got.append(buf, (size_t)r);
            if (p.got.size() > had) {
                std::lock_guard<std::mutex> lock(rig.m);
                p.opens++;
            }
            close(fd);
            break;
        }
        {
            std::unique_lock<std::mutex> lock(rig.m);
            p.opens++;
            p.waiting = true;
            rig.cv.notify_all();
            rig.cv.wait(lock, [&] { return p.go; });
            p.go = p.waiting = false;
        }
        if (p.use == READS) {
            size_t at = 0;
            while (at < p.feed.size()) {
                const ssize_t w = write(fd, p.feed.data() + at, p.feed.size() - at);
                if (w <= 0) break;
                at += (size_t)w;
            }
            close(fd);
            // An open before the built-in has closed its end would meet the
            // same reader again.
            if (!reader_closed(p, watch, &closed, ++served)) break;
        } else {
            // To the end of the built-in's writing; the test's end comes
            // when all of it is in the FIFO, which is then drained.
            char buf[65536];
            for (;;) {
                struct pollfd ready[2] = {{fd, POLLIN, 0}, {p.wake[0], POLLIN, 0}};
                if (poll(ready, 2, -1) < 0 && errno == EINTR) continue;
                if (!ready[0].revents && ready[1].revents) fcntl(fd, F_SETFL, O_NONBLOCK);
                const ssize_t r = read(fd, buf, sizeof(buf));
                if (r <= 0) break;
                p.got.append(buf, (size_t)r);
            }
            close(fd);
        }
    }
    if (watch >= 0) close(watch);
}

void run_call(const NameCall& c, int index, const std::string& song) {
    SCOPED_TRACE(c.builtin);
    const std::string dir = ktest::sandbox_path("names_" + std::to_string(index) + "_" + c.builtin);
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fifo[2] = {dir + "/fifo_a", dir + "/fifo_b"};
    for (const std::string& f : fifo) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
    const std::string feed = c.feed == WAV    ? wav_bytes()
                             : c.feed == SONG ? song
                             : c.feed == JUNK ? "OggS junk"
                                              : "";
    std::string call = std::string(c.builtin) + "(" + c.args + ")";
    std::string src = std::string(c.setup) + "\nr = " + call + "\nok = " + c.ok + "\n";
    src = replace_all(replace_all(src, "@A", "\"" + fifo[0] + "\""), "@B", "\"" + fifo[1] + "\"");
    comptest::Prog p(src);
    ASSERT_EQ(p.rc, 0) << p.error() << "\n" << src;

    Rig rig;
    std::unique_ptr<Pump> pumps[2];
    for (int i = 0; i < 2; i++) {
        const Use use = i == 0 ? c.a : c.b;
        if (use == NAMES) continue;
        pumps[i] = std::make_unique<Pump>();
        Pump& q = *pumps[i];
        q.path = fifo[i];
        q.link = fifo[i] + ".keep";
        ASSERT_EQ(link(q.path.c_str(), q.link.c_str()), 0);
        q.use = use;
        q.feed = feed;
        ASSERT_EQ(pipe(q.wake), 0);
    }
    for (auto& q : pumps)
        if (q) q->thread = std::thread(pump_loop, std::ref(*q), std::ref(rig));
    bool ran = false;
    std::thread program([&] {
        ran = p.run();
        std::lock_guard<std::mutex> lock(rig.m);
        rig.done = true;
        rig.cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(rig.m);
        for (;;) {
            Pump* at = nullptr;
            rig.cv.wait(lock, [&] {
                for (auto& q : pumps)
                    if (q && q->waiting && !q->go) at = q.get();
                return at || rig.done;
            });
            if (!at) break;
            lock.unlock();
            EXPECT_TRUE(freed_meanwhile(p.vm))
                << "the call holds retired memory back while it waits in " << at->path;
            lock.lock();
            at->go = true;
            rig.cv.notify_all();
        }
    }
    program.join();
    for (auto& q : pumps) {
        if (!q) continue;
        q->stop = true;
        // Lets a last open or wait of the pump through: the built-in opens
        // no more.
        EXPECT_EQ(write(q->wake[1], "x", 1), 1);
        const int fd = open(q->link.c_str(), O_RDWR);
        EXPECT_GE(fd, 0) << q->link;
        {
            std::lock_guard<std::mutex> lock(rig.m);
            q->go = true;
            rig.cv.notify_all();
        }
        q->thread.join();
        if (fd >= 0) close(fd);
    }
    ASSERT_TRUE(ran) << p.error();
    EXPECT_EQ(p.get("ok").i, 1) << "r = " << p.get("r").i << "\n" << p.log();
    for (auto& q : pumps) {
        if (!q) continue;
        EXPECT_GE(q->opens, 1) << q->path << " was never opened";
        if (q->use == WRITES) {
            EXPECT_FALSE(q->got.empty()) << q->path;
            if (c.writes_feed) {
                EXPECT_EQ(q->got, feed);
            }
        }
    }
}

TEST(NameBuiltins, EachWaitsInAFifoHoldingNothing) {
    // Every built-in marked as taking a name has a call here, with a FIFO
    // at each of its name parameters; none is here that is not so marked.
    for (int i = 0; i < TUR_BUILTINS; i++) {
        const uint8_t names = tur_builtin_traits[i] & TUR_BIT_NAMES;
        if (!names) continue;
        SCOPED_TRACE(tur_builtin_names[i]);
        int calls = 0;
        for (const NameCall& c : kCalls) {
            if (strcmp(c.builtin, tur_builtin_names[i]) != 0) continue;
            calls++;
            const std::vector<std::string> args = split_args(c.args);
            for (int k = 0; k < 4; k++) {
                if (!(names & TUR_BIT_NAME(k))) continue;
                EXPECT_TRUE((size_t)k < args.size() && (args[k] == "@A" || args[k] == "@B"))
                    << "parameter " << k << " takes a name: " << c.args;
            }
        }
        EXPECT_GT(calls, 0) << "takes a file name but has no call here";
    }
    for (const NameCall& c : kCalls) {
        const int b = builtin_number(c.builtin);
        EXPECT_TRUE(b >= 0 && (tur_builtin_traits[b] & TUR_BIT_NAMES)) << c.builtin << " is not marked";
    }

    const std::string song_path = ktest::sandbox_path("names_song.crvd");
    ASSERT_EQ(cv_song::write(song_path), 0);
    const std::string song = file_bytes(song_path);
    ASSERT_FALSE(song.empty());
    int index = 0;
    for (const NameCall& c : kCalls) run_call(c, index++, song);
}

// Built-ins left out of the run below: they end the program.
const char* const kNotRun[] = {
    "exit",
};

TEST(NameBuiltins, NoOtherTakesAName) {
    const std::string dir = ktest::sandbox_path("names_others");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#if defined(TUR_QS_CHECK)
    // A built-in that takes a name without its mark stops here.
    const bool strict = g_tur_qs_strict_marks.exchange(true);
#endif
    int run = 0;
    for (int i = 0; i < TUR_BUILTINS; i++) {
        // Those that wait (a user, a peer, a time) are run with their own
        // parameters by the tests of their waits; the name-takers above.
        if (!tur_builtin_handlers[i] || (tur_builtin_traits[i] & (TUR_BIT_WAITS | TUR_BIT_NAMES))) continue;
        bool left_out = false;
        for (const char* name : kNotRun) left_out |= strcmp(name, tur_builtin_names[i]) == 0;
        if (left_out) continue;
        SCOPED_TRACE(tur_builtin_names[i]);
        // A name taken here stops checked builds at once (the built-in is not
        // marked); in release builds such a built-in would wait in the FIFO.
        comptest::Prog p("p = \"" + fifo + "\"\n" + tur_builtin_names[i] + "(p, p, p, p)\n");
        ASSERT_EQ(p.rc, 0) << p.error();
        p.run();
        run++;
    }
#if defined(TUR_QS_CHECK)
    g_tur_qs_strict_marks = strict;
#endif
    EXPECT_GT(run, 200);
    // Nothing moved or removed the FIFO.
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
