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
#include "platform/linux/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define SPAWN_MAX_FDS 8

static sigset_t g_ignored_at_start;

// Before main, so before the application ignores or handles anything; the
// libraries loaded with it change no disposition as they load.
__attribute__((constructor(101))) static void spawn_note_ignored_at_start() {
    sigemptyset(&g_ignored_at_start);
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        struct sigaction sa;
        if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            sigaddset(&g_ignored_at_start, sig);
    }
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
