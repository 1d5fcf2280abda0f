// Process entry: the desktop application shell runs the engine on its own
// thread and returns the engine's exit code.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/engine_main.h"
#include "base/sfs.h"
#include "base/sthread.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/bridge.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTREL_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTREL_LSAN 1
#endif
#endif
#ifdef KESTREL_LSAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone (a program's fwrite,
    // the web server's reply) fails with EPIPE instead of ending the whole
    // application. (The JACK probe restores the default for itself.)
    signal(SIGPIPE, SIG_IGN);
    int code = app_main(argc, argv, &g_kestrel_app_info);
    // The engine never ended its run: the process ends at once, the one
    // way a signal's deadline ends it too (whichever comes first ends it,
    // with the same status and last words), and no destructor runs under
    // the engine thread.
    if (g_kestrel_bridge.thread_given_up)
        window_end_at_once(code, "The engine did not end: the application ends at once\n");
    // The last flush: a stream that a thread left in its call held at its
    // program's end is written out now, unless that call still holds it.
    sfs_end_streams(1000);
    if (sthread_left_running() > 0) {
        // A thread left in a call never ended: no destructors may run
        // under it.
        fflush(stdout);
        _exit(code);
    }
#ifdef KESTREL_LSAN
    // The leak check now rather than at exit, where the GL driver's exit
    // handlers end its threads under the check's scan.
    __lsan_do_leak_check();
#endif
    return code;
}
