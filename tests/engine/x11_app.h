// The built application on a private X server (Xvfb) for the tests that
// drive it with xdotool and xclip: the server, the application process with
// its output read as it comes, its folders, and small command helpers.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/sanitizer_logs.h"
#include "tests/common/test_util.h"

namespace x11app {

namespace fs = std::filesystem;

inline bool have(const char* tool) {
    // Appended piece by piece: GCC 12 takes the concatenated form for a
    // write past the string (a false -Warray-bounds in some units).
    std::string cmd = "command -v ";
    cmd += tool;
    cmd += " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

inline std::string run(const std::string& cmd) {
    return ktest::command_output(cmd);
}

inline std::string first_line(const std::string& s) {
    return s.substr(0, s.find('\n'));
}

inline std::string app_binary() {
    return ktest::built_program("lumenweave");
}

// The process id of the X server that clients of display ":n" reach (they
// try the abstract socket first), or -1.
inline pid_t display_server_pid(const std::string& display) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::string name = "/tmp/.X11-unix/X" + display.substr(1);
    if (name.size() + 1 >= sizeof(a.sun_path)) return -1;
    memcpy(a.sun_path + 1, name.data(), name.size());  // abstract: a leading zero byte
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    pid_t pid = -1;
    ucred cred = {};
    socklen_t len = sizeof(cred);
    if (connect(fd, (sockaddr*)&a, (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        pid = cred.pid;
    close(fd);
    return pid;
}

// The display number a server started with -displayfd writes on fd, read
// up to its newline ("" when the server ended before it). The server
// writes the number and the newline apart, and ends at once when the
// reader has closed the pipe in between: its display is then free, and
// another test's new server there answers this test's clients.
inline std::string read_display_number(int fd) {
    std::string number;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        if (c == '\n') return number;
        number += c;
    }
}

struct Xvfb {
    pid_t pid = -1;
    std::string display;
    std::string screen = "800x600x24";  // the screen's size and depth
    std::string why;                    // what went wrong with each attempt
    std::string log;                    // the server's error output
    // Servers started at the same moment (by parallel tests, or by other
    // builds on the machine) can race for one display number, and the loser
    // may report a display it does not serve: a server counts as started
    // once its display answers from our own process and takes a client. A
    // loaded machine may need seconds for that.
    bool start() {
        for (int attempt = 0; attempt < 20; attempt++) {
            if (start_once()) return true;
            // A server that is ending can still hold the display the new
            // one picked: the new one leaves at once, until that is free.
            usleep(250000);
        }
        return false;
    }
    bool start_once() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        // Its error output, kept: the last words of a server that died.
        static int started = 0;
        log = ktest::sandbox_path("xvfb-" + std::to_string(++started) + ".log");
        const char* log_path = log.c_str();
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            char fd[16];
            snprintf(fd, sizeof(fd), "%d", fds[1]);
            int err = open(log_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0) err = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            // No reset when the last client leaves: a client connecting during
            // the reset (the application right after a probe) is refused.
            execlp("Xvfb", "Xvfb", "-displayfd", fd, "-screen", "0", screen.c_str(), "-nolisten", "tcp",
                   "-noreset", nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number = read_display_number(fds[0]);
        close(fds[0]);
        display = ':' + number;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!number.empty() && std::chrono::steady_clock::now() < end) {
            if (int st = 0; waitpid(pid, &st, WNOHANG) != 0) {  // it lost the display and left
                why += display + ": the server left (" +
                       (WIFSIGNALED(st) ? "signal " + std::to_string(WTERMSIG(st))
                                        : "status " + std::to_string(WEXITSTATUS(st))) +
                       "); it said:\n" + read_log();
                // Reaped: its number may already be another process's.
                pid = -1;
                break;
            }
            pid_t owner = display_server_pid(display);
            if (owner > 0 && owner != pid) {
                why += display + ": served by process " + std::to_string(owner) + ", not by ours (" +
                       std::to_string(pid) + ")\n";
                break;
            }
            // Still ours after the client's answer: the answer was our server's.
            if (owner == pid &&
                system(("DISPLAY=" + display + " xdotool getdisplaygeometry >/dev/null 2>&1").c_str()) == 0 &&
                display_server_pid(display) == pid && waitpid(pid, nullptr, WNOHANG) == 0)
                return true;
            usleep(50000);
        }
        stop();
        return false;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // Whether the server still runs, or how it ended and what it said.
    std::string state() {
        if (pid <= 0) return "X server: not running\n";
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == 0) return "X server: running\n";
        if (r != pid) return "X server: unknown\n";
        pid = -1;
        std::string how = WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                                          : "exited with " + std::to_string(WEXITSTATUS(st));
        return "X server: " + how + "; its output:\n" + read_log();
    }
    std::string read_log() const {
        std::ifstream f(log, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // A command run with this server as its display.
    std::string x(const std::string& cmd) const { return run("export DISPLAY=" + display + "; " + cmd); }
    ~Xvfb() { stop(); }
};

// A window manager on the server (openbox), as on a desktop: frames,
// placement, focus for new windows, maximising (a double click on the
// title bar) and fullscreen (Super+F11, a binding added to its stock
// configuration). Its configuration folder is the test's own.
struct Openbox {
    pid_t pid = -1;
    std::string log;
    // Started once it manages the screen (it announces itself on the root).
    bool start(const Xvfb& x) {
        static int started = 0;
        std::string home =
            ktest::sandbox_path("openbox-" + std::to_string(getpid()) + "-" + std::to_string(++started));
        fs::remove_all(home);
        fs::create_directories(home + "/config/openbox");
        std::ifstream stock("/etc/xdg/openbox/rc.xml");
        std::string rc((std::istreambuf_iterator<char>(stock)), std::istreambuf_iterator<char>());
        size_t k = rc.find("<keyboard>");
        if (k != std::string::npos)
            rc.insert(k + 10, "\n<keybind key=\"W-F11\"><action name=\"ToggleFullscreen\"/></keybind>\n");
        std::ofstream(home + "/config/openbox/rc.xml") << rc;
        log = home + "/openbox.log";
        pid = fork();
        if (pid == 0) {
            setenv("DISPLAY", x.display.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
            setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("openbox", "openbox", "--sm-disable", (char*)nullptr);
            _exit(127);
        }
        if (pid < 0) return false;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20 * ktest::kHangLimitScale);
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, nullptr, WNOHANG) != 0) {
                pid = -1;
                return false;
            }
            if (x.x("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
                std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    }
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Openbox() { stop(); }
};

// Keys pressed on the server as a keyboard presses them, by keycode
// (tests/engine/x11_keys.py): chords such as "w a ctrl+c Return",
// separated by spaces; the layout group in effect decides what they type.
inline bool press(const Xvfb& x, const std::string& chords) {
    std::string r = x.x("/usr/bin/python3 " + ktest::source_dir() + "/tests/engine/x11_keys.py " + chords +
                        " 2>&1; echo \"status $?\"");
    return r.find("status 0") != std::string::npos;
}

// The server's keyboard layouts (the first one active), switched with
// Alt+Shift as a desktop sets them up.
inline bool set_layouts(const Xvfb& x, const std::string& layouts) {
    return x.x("setxkbmap -layout " + layouts + " -option grp:alt_shift_toggle 2>&1; echo \"status $?\"") ==
           "status 0\n";
}

// Sandbox folders of one run: docs, config, temp and resources.
struct Folders {
    std::string root;
    explicit Folders(const std::string& name) : root(ktest::sandbox_path(name)) {
        fs::remove_all(root);
        for (const char* d : {"docs", "config", "temp", "res"}) fs::create_directories(root + "/" + d);
    }
    std::string write(const std::string& name, const std::string& text) const {
        std::string path = root + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
};

// The application's output, read as it comes; its sanitizer reports go
// to files, which fail the test when it is done with the application.
struct App {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    int status = -1;
    bool ended = false;
    std::string logs;
    std::vector<std::pair<std::string, std::string>> env;  // set for the application
    // Runs the application: its command line before the application's own
    // (none: the application is the process started).
    std::vector<std::string> launcher;

    // Starts the application on the display with the folders and its
    // argument (none when arg is empty).
    bool start(const Xvfb& x, const Folders& f, const std::string& arg = "") {
        std::string exe = app_binary();
        logs = ktest::sanitizer_log_dir();
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            setenv("DISPLAY", x.display.c_str(), 1);
            setenv("KESTREL_DOCS_DIR", (f.root + "/docs").c_str(), 1);
            setenv("KESTREL_CONFIG_DIR", (f.root + "/config").c_str(), 1);
            setenv("KESTREL_TEMP_DIR", (f.root + "/temp").c_str(), 1);
            setenv("KESTREL_RESOURCES_DIR", (f.root + "/res").c_str(), 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            setenv("KESTREL_TEST_INPUT_MARKS", "1", 1);
            const char* asan = getenv("ASAN_OPTIONS");
            std::string a =
                std::string(asan && *asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0";
            setenv("ASAN_OPTIONS", a.c_str(), 1);
            ktest::set_sanitizer_logs(logs);
            for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (chdir(f.root.c_str()) != 0) _exit(126);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const std::string& l : launcher) argv.push_back(const_cast<char*>(l.c_str()));
            argv.push_back(const_cast<char*>(exe.c_str()));
            if (!arg.empty()) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd = fds[0];
        return pid > 0;
    }
    // Reads for up to ms (longer under ThreadSanitizer, which slows the
    // application); true when the output holds text (or the process ended
    // when text is empty).
    bool wait_for(const std::string& text, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms * ktest::kHangLimitScale);
        while (std::chrono::steady_clock::now() < end) {
            if (!text.empty() && out.find(text) != std::string::npos) return true;
            pollfd p = {fd, POLLIN, 0};
            bool eof = false;
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n > 0) out.append(buf, (size_t)n);
                eof = n == 0;
            }
            if (!ended && waitpid(pid, &status, WNOHANG) == pid) ended = true;
            if (ended) {
                // Its last lines may still be in the pipe: they are read
                // before anyone looks (a loaded machine ends the process
                // before the reader has caught up).
                while (!eof) {
                    pollfd q = {fd, POLLIN, 0};
                    if (poll(&q, 1, 200) <= 0) break;  // a child of it keeps the pipe open
                    char buf[4096];
                    ssize_t n = read(fd, buf, sizeof(buf));
                    if (n > 0) out.append(buf, (size_t)n);
                    eof = n <= 0;
                }
                return text.empty() || out.find(text) != std::string::npos;
            }
        }
        return !text.empty() && out.find(text) != std::string::npos;
    }
    // Asks done() until it is true, for up to ms, reading the output
    // meanwhile (about 20 times a second); false when the time ran out or
    // the process ended.
    template <typename F>
    bool wait_until(F done, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms * ktest::kHangLimitScale);
        for (;;) {
            if (done()) return true;
            if (ended || std::chrono::steady_clock::now() >= end) return false;
            wait_for("", 50);
        }
    }
    // Output after position from, for checks of one step's lines.
    std::string since(size_t from) const { return from < out.size() ? out.substr(from) : std::string(); }
    ~App() {
        if (!ended && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0) close(fd);
        if (pid > 0 && !logs.empty()) ktest::expect_no_sanitizer_reports(logs, pid, "the application");
    }
};

// Position and size of an X window.
struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
};

inline Geometry window_geometry(const Xvfb& x, const std::string& win) {
    Geometry g;
    std::string s = x.x("xdotool getwindowgeometry --shell " + win + " 2>/dev/null");
    auto value = [&](const char* key) {
        size_t p = s.find(key);
        return p == std::string::npos ? 0 : atoi(s.c_str() + p + strlen(key));
    };
    g.x = value("X=");
    g.y = value("Y=");
    g.w = value("WIDTH=");
    g.h = value("HEIGHT=");
    return g;
}

// Numbers of a property of 32-bit items (of a window, or of "-root"), as
// xprop prints them (a window's id too).
inline std::vector<long> xprop_numbers(const Xvfb& x, const std::string& win, const std::string& name) {
    std::string s = x.x("xprop " + (win == "-root" ? win : "-id " + win) + " " + name + " 2>/dev/null");
    std::vector<long> v;
    size_t p = s.find_first_of("=#");  // "= 1, 2" for numbers, "# 0x4000a" for a window
    if (p == std::string::npos) return v;
    for (const char* c = s.c_str() + p + 2; *c;) {
        char* e = nullptr;
        long n = strtol(c, &e, 0);
        if (e == c) break;
        v.push_back(n);
        c = e;
        while (*c == ',' || *c == ' ') c++;
    }
    return v;
}

// The window's client area on the screen (xwininfo: a window manager's
// frame around it moves it from where xdotool says it is) and its frame
// around it (_NET_FRAME_EXTENTS, none without a window manager).
inline bool client_and_frame(const Xvfb& x, const std::string& win, Geometry* client, Geometry* frame) {
    std::string s = x.x("xwininfo -id " + win + " 2>/dev/null");
    auto value = [&](const char* key, int* out) {
        size_t p = s.find(key);
        if (p == std::string::npos) return false;
        *out = atoi(s.c_str() + p + strlen(key));
        return true;
    };
    if (!value("Absolute upper-left X:", &client->x) || !value("Absolute upper-left Y:", &client->y) ||
        !value("Width:", &client->w) || !value("Height:", &client->h))
        return false;
    std::vector<long> e = xprop_numbers(x, win, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    if (e.size() != 4) e = {0, 0, 0, 0};
    *frame = {client->x - (int)e[0], client->y - (int)e[2], client->w + (int)(e[0] + e[1]),
              client->h + (int)(e[2] + e[3])};
    return true;
}

// The highest k of the lines "<mark>k" a program printed, -1 for none.
inline int last_written(const std::string& out, const std::string& mark) {
    int last = -1;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1))
        last = std::max(last, atoi(out.c_str() + at + mark.size()));
    return last;
}

// How many lines the text holds as "line 0\n", "line 1\n" ... from its start.
inline int lines_in_order(const std::string& text) {
    int k = 0;
    for (size_t at = 0;; k++) {
        std::string line = "line " + std::to_string(k) + "\n";
        if (text.compare(at, line.size(), line) != 0) return k;
        at += line.size();
    }
}

inline std::string read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A picture of a window (or of the whole screen, for "root"), its pixels
// as 0xBBGGRR words row by row.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[(size_t)y * w + x]; }
    // The share of the pixels of (x, y, cw, ch) that have colour c.
    double share(uint32_t c, int x, int y, int cw, int ch) const {
        long n = 0, all = 0;
        for (int j = y; j < y + ch; j++)
            for (int i = x; i < x + cw; i++) {
                if (i < 0 || j < 0 || i >= w || j >= h) continue;
                all++;
                n += at(i, j) == c;
            }
        return all ? (double)n / (double)all : 0.0;
    }
    double share(uint32_t c) const { return share(c, 0, 0, w, h); }
};

inline uint32_t rgb(int r, int g, int b) {
    return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16;
}

// What a window shows (tests/engine/x11_grab.py): a line "W H" and its
// pixels as 8-bit RGB. Not ImageMagick's import, which was seen holding the
// server while it waited for an event of a window whose application was
// ending: every client of the server then waited for good.
inline std::string grab_command(const std::string& win) {
    return "/usr/bin/python3 " + ktest::source_dir() + "/tests/engine/x11_grab.py " + win + " 2>/dev/null";
}

// False when no picture could be taken (the window is not viewable).
inline bool grab(const Xvfb& x, const std::string& win, Picture* p) {
    std::string raw = x.x(grab_command(win));
    size_t nl = raw.find('\n');
    if (nl == std::string::npos || sscanf(raw.c_str(), "%d %d", &p->w, &p->h) != 2) return false;
    if (p->w <= 0 || p->h <= 0 || raw.size() - nl - 1 != (size_t)p->w * p->h * 3) return false;
    p->px.resize((size_t)p->w * p->h);
    const unsigned char* r = (const unsigned char*)raw.data() + nl + 1;
    for (size_t i = 0; i < p->px.size(); i++) p->px[i] = rgb(r[3 * i], r[3 * i + 1], r[3 * i + 2]);
    return true;
}

// The window's picture saved as a PNG file, to be looked at.
inline void save_png(const Xvfb& x, const std::string& win, const std::string& path) {
    x.x(grab_command(win) + " | { read w h && convert -size \"${w}x${h}\" -depth 8 rgb:- '" + path +
        "'; } 2>/dev/null");
}

// What the X server and the application's threads showed when a mark got
// no answer from a running application: where the key went, and what each
// thread was waiting in.
inline std::string no_mark_report(const Xvfb& x, const App& app, const std::string& win,
                                  const std::string& sent) {
    std::string r = "no input mark: xdotool said [" + sent + "]\n";
    r += "focus: " + first_line(x.x("xdotool getwindowfocus 2>&1")) + " (window " + win + ")\n";
    r += "pointer: " + first_line(x.x("xdotool getmouselocation 2>&1")) + "\n";
    r += x.x("xwininfo -id " + win + " 2>&1 | grep -E 'Map State|geometry'");
    r += "threads (name state wchan syscall):\n";
    std::error_code ec;
    for (auto& t : fs::directory_iterator("/proc/" + std::to_string(app.pid) + "/task", ec)) {
        auto line = [&](const char* file) {
            std::ifstream f(t.path() / file);
            std::string s;
            std::getline(f, s);
            return s;
        };
        std::string stat = line("stat");
        size_t close = stat.rfind(')');
        std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
        std::string call = line("syscall");
        r += "  " + line("comm") + " " + state + " " + line("wchan") + " " + call.substr(0, call.find(' ')) +
             "\n";
    }
    return r;
}

// Presses and lets go of the keys (xdotool's names: "Return", "ctrl+v") in
// the window; what xdotool said and its status. For each press and each
// release xdotool takes the server's test keyboard when the window has the
// focus and sends an event to the window when it has not: a window that
// goes between the two (the press ended the application) leaves the key
// down in the server, which then drops that key's next press, in the next
// application too. So the keys are let go through the test keyboard before
// and after (letting go of a key that is up sends nothing).
inline std::string send_keys(const Xvfb& x, const std::string& win, const std::string& keys) {
    return x.x("xdotool keyup " + keys + " 2>/dev/null; xdotool key --window " + win + " " + keys +
               " 2>&1; s=$?; xdotool keyup " + keys + " 2>/dev/null; echo \"status $s\"");
}

// Sends the input mark (KESTREL_TEST_INPUT_MARKS, set by App::start) to the
// window and waits for the application's answer: every input sent before it
// has been handled. False when the application ended first.
inline bool input_handled(const Xvfb& x, App& app, const std::string& win) {
    size_t from = app.out.size();
    std::string sent = send_keys(x, win, "Pause");
    if (app.wait_until([&] { return app.since(from).find("input mark: ") != std::string::npos; }, 30000))
        return true;
    // An application that ended has nothing to answer with.
    if (!app.ended) fprintf(stderr, "%s", no_mark_report(x, app, win, sent).c_str());
    return false;
}

// One application on its own server, with the user's actions.
struct Session {
    Xvfb x;
    Openbox wm;  // started by open() when window_manager is set
    bool window_manager = false;
    App app;
    std::string win;

    // Open once the window is there and shows a first picture (not all
    // black: drawn).
    bool open(const Folders& f, const std::string& arg = "") {
        if (!x.start()) return false;
        if (window_manager && !wm.start(x)) return false;
        if (!app.start(x, f, arg) || !app.wait_for("WM: ready", 30000)) return false;
        win = first_line(x.x("timeout 10 xdotool search --sync --name '^Lumen Weave' | head -1"));
        if (win.empty()) return false;
        if (!have("import")) return true;
        if (app.wait_until(
                [&] {
                    Picture p;
                    return grab(x, win, &p) && p.share(rgb(0, 0, 0)) < 1.0;
                },
                30000))
            return true;
        {
            Picture p;
            bool got = grab(x, win, &p);
            Geometry g = window_geometry(x, win);
            x.why += "the window " + win + " on " + x.display + " showed no picture (" +
                     (got ? "black " + std::to_string(p.share(rgb(0, 0, 0))) : std::string("no grab")) +
                     ", geometry " + std::to_string(g.w) + "x" + std::to_string(g.h) + ")\n" + x.state() +
                     x.x("xdotool search --name . getwindowname %@ 2>&1 | head -20");
        }
        return false;
    }
    // The input mark (KESTREL_TEST_INPUT_MARKS, set by App::start): sent
    // after what came before, it comes back once the application has
    // handled all of that. Its line ("input mark: text on" or "off"), or
    // empty when it never came (the application ended).
    std::string mark() {
        size_t from = app.out.size();
        std::string sent = send_keys(x, win, "Pause");
        std::string line;
        app.wait_until(
            [&] {
                std::string s = app.since(from);
                size_t at = s.find("input mark: ");
                if (at == std::string::npos || s.find('\n', at) == std::string::npos) return false;
                line = first_line(s.substr(at));
                return true;
            },
            30000);
        if (line.empty() && !app.ended) fprintf(stderr, "%s", no_mark_report(x, app, win, sent).c_str());
        return line;
    }
    // An action, handled by the application once act() returns (not yet
    // drawn: changed_from() waits for that).
    void act(const std::string& xdotool_args) {
        x.x("xdotool " + xdotool_args + " 2>/dev/null");
        mark();
    }
    void key(const std::string& keys) {
        send_keys(x, win, keys);
        mark();
    }
    void click(int x_in_window, int y_in_window, int button = 1) {
        act("mousemove --window " + win + " " + std::to_string(x_in_window) + " " +
            std::to_string(y_in_window) + " click " + std::to_string(button));
    }
    // Typed text switched on, by a field that took the focus (which the
    // engine answers after the key that opened it was handled).
    bool text_input_on() {
        return app.wait_until([&] { return mark() == "input mark: text on"; }, 30000);
    }
    // The window's picture as a digest. changed_from() waits until the
    // window shows something else: the application has drawn its answer to
    // the last action, which a loaded machine may take seconds for.
    std::string picture() { return first_line(x.x(grab_command(win) + " | md5sum")); }
    bool changed_from(const std::string& before, int ms) {
        return app.wait_until([&] { return picture() != before; }, ms);
    }
    // Escape until the application ends (the dialogs close one by one).
    bool escape_to_end() {
        for (int i = 0; i < 10 && !app.ended; i++) key("Escape");
        return app.wait_for("", 10000);
    }
    // The orderly end: the engine's last line, no leak and no hang reported,
    // and a process that exited with 0 after it (a crash in the exit
    // handlers comes after the last line).
    bool clean_end() const {
        bool exited = app.ended && WIFEXITED(app.status) && WEXITSTATUS(app.status) == 0;
        if (!exited && app.ended)
            std::printf("the application ended %s %d\n",
                        WIFSIGNALED(app.status) ? "by signal" : "with status",
                        WIFSIGNALED(app.status) ? WTERMSIG(app.status) : WEXITSTATUS(app.status));
        return exited && app.out.find("kestrel_deinit(): done") != std::string::npos &&
               app.out.find("Not freed") == std::string::npos &&
               app.out.find("not responding") == std::string::npos;
    }
};

}  // namespace x11app
