// Other programs started by the application (the URL opener and, through
// it, the browser or mail client; the JACK probe): they get every signal at
// its default and none blocked, as a program started from a shell gets.
#pragma once
#include <spawn.h>
#include <sys/types.h>

// posix_spawn (or posix_spawnp with search, which looks file up in PATH)
// with the environment envp, the file actions fa (may be null), a clean
// signal state. 0, or the error number.
int linux_spawn(pid_t* pid, const char* file, bool search, const posix_spawn_file_actions_t* fa,
                char* const argv[], char* const envp[]);
