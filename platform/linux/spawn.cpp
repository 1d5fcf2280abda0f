// Programs the application starts. The application ignores SIGPIPE and
// SIGXFSZ for itself, and a thread that starts a program may block signals:
// an ignored disposition and the mask go through exec, so a pipeline in a
// browser started through the URL opener printed "Broken pipe" instead of
// ending quietly. The child resets every signal and unblocks all of them.
#include "platform/linux/spawn.h"

#include <signal.h>

int linux_spawn(pid_t* pid, const char* file, bool search, const posix_spawn_file_actions_t* fa,
                char* const argv[], char* const envp[]) {
    posix_spawnattr_t attr;
    int err = posix_spawnattr_init(&attr);
    if (err) return err;
    sigset_t none, every;
    sigemptyset(&none);
    sigfillset(&every);  // SIGKILL and SIGSTOP are left out by the kernel
    // glibc's own signals (32 and 33, below SIGRTMIN) stay ignored in the
    // child unless they are in the set, and sigaddset refuses them: their
    // bits are set by hand.
    const int bits = 8 * (int)sizeof(every.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; sig++)
        every.__val[(sig - 1) / bits] |= 1ul << ((sig - 1) % bits);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &every);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    err = search ? posix_spawnp(pid, file, fa, &attr, argv, envp)
                 : posix_spawn(pid, file, fa, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    return err;
}
