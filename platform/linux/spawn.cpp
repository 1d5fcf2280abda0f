// Programs the application starts. The application ignores SIGPIPE and
// SIGXFSZ for itself and installs handlers, and a thread that starts a
// program may block signals: an ignored disposition and the mask go
// through exec, so a browser started through the URL opener printed
// "Broken pipe" instead of ending quietly. What was ignored when the
// application started is the user's choice (nohup, a shell's background
// job), and a shell passes it on: an opener that got SIGHUP back at its
// default died with the terminal the application outlived.
//
// fork and exec rather than posix_spawn: glibc's posix_spawn leaves its
// two internal signals ignored in the child unless its default set names
// them, and no public call can name them. After fork they keep the
// parent's handler or default, which exec turns into the default.
//
// Descriptors: a program's open files went along to the opener and the
// browser it started (a FIFO's reader saw no end, a removable disk stayed
// busy while the browser ran). The engine opens its own close-on-exec, but
// libraries need not; so the child closes every descriptor but those it is
// given and those the application's launcher passed (the standard streams,
// a shell's redirection, a job server's pipe), which a program started
// from that launcher would have too.
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#define SPAWN_MAX_FDS 8
// Descriptors the launcher passed that are passed on; launchers pass a few.
#define SPAWN_MAX_PASSED 64

static sigset_t g_ignored_at_start;

// A descriptor open at the start, with the file it held then: a number
// the application closed and reused for one of its own files is not the
// launcher's any more.
struct passed_fd {
    int fd;
    dev_t dev;
    ino_t ino;
};
static passed_fd g_passed[SPAWN_MAX_PASSED];
static int g_passed_count;

// Calls fn for every open descriptor but the listing's own, from
// /proc/self/fd, in rising order; -1 when it cannot be read. Fit for the
// child of a threaded fork: no allocation, and fn may close the
// descriptor it gets (the listing goes on by number).
static int each_open_fd(void (*fn)(int fd, void* arg), void* arg) {
    int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    alignas(8) char buf[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof(buf));
        if (n <= 0) {
            close(dir);
            return n < 0 ? -1 : 0;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: inode, offset, record length, type, name.
            const char* rec = buf + at;
            unsigned short reclen;
            memcpy(&reclen, rec + 16, sizeof(reclen));
            const char* name = rec + 19;
            at += reclen;
            if (name[0] < '0' || name[0] > '9') continue;
            int fd = 0;
            for (const char* c = name; *c >= '0' && *c <= '9' && fd < (1 << 28); c++)
                fd = fd * 10 + (*c - '0');
            if (fd != dir) fn(fd, arg);
        }
    }
}

static void note_passed(int fd, void*) {
    struct stat st;
    if (g_passed_count == SPAWN_MAX_PASSED || fstat(fd, &st) != 0) return;
    g_passed[g_passed_count++] = {fd, st.st_dev, st.st_ino};
}

// Before main, so before the application ignores or handles anything or
// opens a file; the libraries loaded with it change no disposition as they
// load.
__attribute__((constructor(101))) static void spawn_note_start() {
    sigemptyset(&g_ignored_at_start);
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            sigaddset(&g_ignored_at_start, sig);
    }
    if (each_open_fd(note_passed, nullptr) != 0) {
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) >= 0) note_passed(fd, nullptr);
    }
}

// The descriptors a child keeps, sorted.
struct kept_fds {
    int fd[SPAWN_MAX_FDS + 1 + SPAWN_MAX_PASSED];
    int count;
    void add(int f) {
        int i = count++;
        for (; i > 0 && fd[i - 1] > f; i--) fd[i] = fd[i - 1];
        fd[i] = f;
    }
    bool has(int f) const {
        for (int i = 0; i < count; i++)
            if (fd[i] == f) return true;
        return false;
    }
};

static void close_unless_kept(int fd, void* kept) {
    if (!((const kept_fds*)kept)->has(fd)) close(fd);
}

// Closes every descriptor of the child that is not kept: close_range over
// the gaps, or one by one where the kernel has none (before 5.9).
static void close_others(kept_fds& kept) {
    unsigned lo = 0;
    bool ranges = true;
    for (int i = 0; i <= kept.count && ranges; i++) {
        unsigned hi = i < kept.count ? (unsigned)kept.fd[i] : ~0u;
        if (hi > lo && syscall(SYS_close_range, lo, hi == ~0u ? hi : hi - 1, 0) != 0) ranges = false;
        if (hi != ~0u) lo = hi + 1;
    }
    if (ranges || each_open_fd(close_unless_kept, &kept) == 0) return;
    struct rlimit rl;
    int top = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < (1u << 16) ? (int)rl.rlim_cur : 1 << 16;
    for (int fd = 0; fd < top; fd++) close_unless_kept(fd, &kept);
}

[[noreturn]] static void child_fails(int report, int err) {
    if (write(report, &err, sizeof(err)) < 0) {
    }
    _exit(127);
}

// In the child of a process with other threads: only calls that are safe
// after fork (no allocation, no lock).
[[noreturn]] static void child_runs(int report, const char* file, bool search, const linux_spawn_fd* fds,
                                    int fd_count, char* const argv[], char* const envp[]) {
    // The report pipe and every descriptor to copy go above every target
    // first, so that no change overwrites one a later change reads.
    int top = 2;
    for (int i = 0; i < fd_count; i++)
        if (fds[i].target > top) top = fds[i].target;
    if (report <= top) {
        int moved = fcntl(report, F_DUPFD_CLOEXEC, top + 1);
        if (moved < 0) child_fails(report, errno);
        report = moved;
    }
    int source[SPAWN_MAX_FDS];
    for (int i = 0; i < fd_count; i++) {
        source[i] = -1;
        if (fds[i].path) continue;
        source[i] = fcntl(fds[i].from, F_DUPFD_CLOEXEC, top + 1);
        if (source[i] < 0) child_fails(report, errno);
    }
    for (int i = 0; i < fd_count; i++) {
        int fd = fds[i].path ? open(fds[i].path, fds[i].flags | O_CLOEXEC, 0666) : source[i];
        if (fd < 0) child_fails(report, errno);
        // dup2 clears close-on-exec on the target; a descriptor that is
        // already its own target needs it cleared by hand.
        if (fd == fds[i].target ? fcntl(fd, F_SETFD, 0) < 0 : dup2(fd, fds[i].target) < 0)
            child_fails(report, errno);
        if (fds[i].path && fd != fds[i].target) close(fd);
    }
    // The standard ones too are the launcher's: started without one, the
    // application may hold a file of its own under that number.
    kept_fds kept = {};
    for (int i = 0; i < fd_count; i++)
        if (!kept.has(fds[i].target)) kept.add(fds[i].target);
    if (!kept.has(report)) kept.add(report);
    for (int i = 0; i < g_passed_count; i++) {
        struct stat st;
        const passed_fd& p = g_passed[i];
        if (!kept.has(p.fd) && fstat(p.fd, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino)
            kept.add(p.fd);
    }
    close_others(kept);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sa.sa_handler = sigismember(&g_ignored_at_start, sig) == 1 ? SIG_IGN : SIG_DFL;
        // glibc's internal signals refuse: exec resets them if handled, and
        // keeps them ignored if the application was started so, as a shell does.
        sigaction(sig, &sa, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (search)
        execvpe(file, argv, envp);
    else
        execve(file, argv, envp);
    child_fails(report, errno);
}

int linux_spawn(pid_t* pid, const char* file, bool search, const linux_spawn_fd* fds, int fd_count,
                char* const argv[], char* const envp[]) {
    if (!pid || !file || !argv || !envp || fd_count < 0 || fd_count > SPAWN_MAX_FDS || (fd_count && !fds))
        return EINVAL;
    // The child says why it could not run the program; the pipe closes
    // without a word once it runs.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return errno;
    // No handler of the application runs in the child before its signals
    // are reset: it starts with every signal blocked.
    sigset_t every, old;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &old);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        child_runs(report[1], file, search, fds, fd_count, argv, envp);
    }
    int err = child < 0 ? errno : 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (child > 0) {
        int child_err = 0;
        ssize_t n;
        while ((n = read(report[0], &child_err, sizeof(child_err))) < 0 && errno == EINTR) {
        }
        if (n == (ssize_t)sizeof(child_err)) {
            err = child_err ? child_err : ECHILD;
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        } else {
            *pid = child;
        }
    }
    close(report[0]);
    return err;
}
