// Other programs started by the application (the URL opener and, through
// it, the browser or mail client; the JACK probe): they get the signal
// dispositions the application itself was started with and none blocked,
// and the descriptors it was started with, as a program started from the
// same shell gets: nothing the application opened since.
#pragma once
#include <sys/types.h>

// What one descriptor of the child becomes before it runs: the file at
// path opened with flags, or (path null) a copy of the parent's
// descriptor from.
struct linux_spawn_fd {
    int target;
    const char* path;
    int flags;
    int from;
};

// Starts file (looked up in PATH with search, as a shell does) with argv,
// the environment envp and the fd_count descriptor changes fds (at most
// 8; may be null). In the child every signal the application found ignored at its
// start stays ignored, every other one is at its default (the
// application's own SIGPIPE and SIGXFSZ and its handlers go no further),
// and none is blocked. Its descriptors are the targets of fds and those
// the application was started with (the standard ones among them) that
// still hold the same file; every other one is closed. 0, or the error
// number (of the program that could not be run too).
int linux_spawn(pid_t* pid, const char* file, bool search, const linux_spawn_fd* fds, int fd_count,
                char* const argv[], char* const envp[]);
