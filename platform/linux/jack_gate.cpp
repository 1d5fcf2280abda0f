// JACK's opens and closes, bounded (see jack_gate.h).
#include "platform/linux/jack_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/slog.h"
#include "platform/linux/jack_quiet.h"
#include "platform/linux/mono_cond.h"

extern char** environ;

#define PROBE_VAR "KESTREL_JACK_PROBE"
// The probe child says on this descriptor that it runs (see probe()).
#define PROBE_START_FD 3
// Starting a process is bounded apart, and generously: a busy machine may
// take seconds to load one, and that says nothing about JACK.
#define PROBE_START_S 60
// A probe that succeeded this recently stands for the next open.
#define PROBE_FRESH_NS 5000000000ull

static std::atomic<int> g_given_up{0};
static std::atomic<uint64_t> g_probe_ok_ns{0};
static pthread_mutex_t g_probe_mutex = PTHREAD_MUTEX_INITIALIZER;

static uint64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void give_up(const char* why) {
    if (g_given_up.exchange(1)) return;
    slog_printf("JACK %s: inter-app audio and JACK MIDI are off\n", why);
}

int jack_gate_disabled() {
    const char* v = getenv("KESTREL_NO_JACK");
    return v && v[0] && strcmp(v, "0") != 0;
}

// A socket file alone proves nothing (a killed server leaves it); a
// connection that is accepted or queued does. The server sees a client that
// leaves without a word, which it drops.
static int listening(const char* path) {
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(a.sun_path)) return 0;
    strcpy(a.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int r = connect(fd, (sockaddr*)&a, sizeof(a));
    int ok = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return ok;
}

int jack_gate_server_listening() {
    // jackd's request socket: /dev/shm/jack_<server>_<uid>_0, without the
    // uid for a server shared between users.
    const char* server = getenv("JACK_DEFAULT_SERVER");
    if (!server || !server[0]) server = "default";
    char path[512];
    if (getenv("JACK_PROMISCUOUS_SERVER"))
        snprintf(path, sizeof(path), "/dev/shm/jack_%s_0", server);
    else
        snprintf(path, sizeof(path), "/dev/shm/jack_%s_%u_0", server, (unsigned)getuid());
    if (listening(path)) return 1;
    // PipeWire's libjack talks to the PipeWire daemon instead.
    const char* remote = getenv("PIPEWIRE_REMOTE");
    if (!remote || !remote[0]) remote = "pipewire-0";
    if (remote[0] == '/') return listening(remote);
    const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
    if (!dir || !dir[0]) dir = getenv("XDG_RUNTIME_DIR");
    if (!dir || !dir[0]) return 0;
    snprintf(path, sizeof(path), "%s/%s", dir, remote);
    return listening(path);
}

// The probe child: the process's own executable started again with
// KESTREL_JACK_PROBE set, which opens and closes one client before main and
// exits. A fresh process (no threads, no locks held) that may hang or die
// without harm to ours.
__attribute__((constructor)) static void jack_gate_probe_main() {
    if (!getenv(PROBE_VAR)) return;
    // Loading the executable is not JACK's time: the parent's deadline
    // starts at this word.
    if (write(PROBE_START_FD, "s", 1) < 0) {
    }
    close(PROBE_START_FD);
    jack_quiet_install();
    jack_status_t status;
    jack_client_t* c = jack_client_open("kestrel-probe", JackNoStartServer, &status);
    if (c) jack_client_close(c);
    _exit(c ? 0 : 1);
}

// 1 the probe client opened, 0 it did not (no server, refused), -1 it hung
// or died (logged).
static int probe() {
    size_t n = 0;
    while (environ && environ[n]) n++;
    char** envp = (char**)calloc(n + 2, sizeof(char*));
    if (!envp) return 0;
    size_t k = 0;
    for (size_t i = 0; i < n; i++)
        if (strncmp(environ[i], PROBE_VAR "=", sizeof(PROBE_VAR)) != 0) envp[k++] = environ[i];
    envp[k++] = (char*)PROBE_VAR "=1";
    envp[k] = nullptr;
    int started[2];
    if (pipe2(started, O_CLOEXEC) < 0) {
        free(envp);
        return 0;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; fd++) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, started[1], PROBE_START_FD);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dflt;
    sigemptyset(&none);
    sigemptyset(&dflt);
    for (int s : {SIGINT, SIGTERM, SIGBUS, SIGSEGV, SIGPIPE, SIGCHLD}) sigaddset(&dflt, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dflt);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "kestrel-jack-probe";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, "/proc/self/exe", &fa, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    free(envp);
    close(started[1]);
    if (err) {
        close(started[0]);
        slog_printf("JACK: can't start the probe client (%s)\n", strerror(err));
        return 0;
    }
    // Its word, or the end of the pipe if it died first.
    uint64_t start_end = mono_ns() + PROBE_START_S * 1000000000ull;
    int running = 0;
    for (;;) {
        pollfd p = {started[0], POLLIN, 0};
        uint64_t now = mono_ns();
        if (now >= start_end) break;
        int r = poll(&p, 1, (int)((start_end - now) / 1000000ull) + 1);
        if (r < 0 && errno == EINTR) continue;
        running = r > 0;
        break;
    }
    close(started[0]);
    if (!running) {
        kill(pid, SIGKILL);
        int ignored;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        slog_printf("JACK: the probe client did not start in %d s\n", PROBE_START_S);
        return 0;
    }
    uint64_t deadline = mono_ns() + JACK_GATE_DEADLINE_S * 1000000000ull;
    int status = 0;
    for (useconds_t pause = 500;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 0;
        if (mono_ns() > deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            char why[64];
            snprintf(why, sizeof(why), "did not answer in %d s", JACK_GATE_DEADLINE_S);
            give_up(why);
            return -1;
        }
        usleep(pause);
        if (pause < 10000) pause *= 2;
    }
    if (WIFSIGNALED(status)) {
        char why[64];
        snprintf(why, sizeof(why), "test client died of signal %d", WTERMSIG(status));
        give_up(why);
        return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

int jack_gate_usable() {
    if (jack_gate_disabled() || g_given_up.load()) return 0;
    if (!jack_gate_server_listening()) return 0;
    pthread_mutex_lock(&g_probe_mutex);
    int ok = 0;
    if (!g_given_up.load()) {
        uint64_t last = g_probe_ok_ns.load();
        if (last && mono_ns() - last < PROBE_FRESH_NS) {
            ok = 1;
        } else if (probe() == 1) {
            g_probe_ok_ns.store(mono_ns());
            ok = 1;
        }
    }
    pthread_mutex_unlock(&g_probe_mutex);
    return ok;
}

// An open or a close on a thread of its own. The waiter gives up after the
// deadline; the job then finishes (or hangs) alone and cleans up after
// itself. Two references: the waiter's and the thread's.
struct gate_job {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int refs;
    int done;
    int abandoned;
    int close;
    jack_client_t* client;
    jack_options_t options;
    jack_status_t status;
    char name[128];
};

static void job_release(gate_job* j) {
    pthread_mutex_lock(&j->mutex);
    int left = --j->refs;
    pthread_mutex_unlock(&j->mutex);
    if (left) return;
    pthread_cond_destroy(&j->cond);
    pthread_mutex_destroy(&j->mutex);
    free(j);
}

static void* job_run(void* arg) {
    gate_job* j = (gate_job*)arg;
    if (j->close) {
        jack_deactivate(j->client);
        jack_client_close(j->client);
    } else {
        j->client = jack_client_open(j->name, j->options, &j->status);
    }
    pthread_mutex_lock(&j->mutex);
    j->done = 1;
    int late = j->abandoned;
    pthread_cond_broadcast(&j->cond);
    pthread_mutex_unlock(&j->mutex);
    // Nobody takes a client that came too late.
    if (late && !j->close && j->client) jack_client_close(j->client);
    job_release(j);
    return nullptr;
}

static gate_job* job_new() {
    gate_job* j = (gate_job*)calloc(1, sizeof(gate_job));
    if (!j) return nullptr;
    pthread_mutex_init(&j->mutex, nullptr);
    mono_cond_init(&j->cond);
    j->refs = 1;
    return j;
}

// 0 the job ran, -1 it was given up (or never started).
static int job_wait(gate_job* j) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    j->refs = 2;
    pthread_t t;
    int err = pthread_create(&t, &attr, job_run, j);
    pthread_attr_destroy(&attr);
    if (err) {
        j->refs = 1;
        return -1;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += JACK_GATE_DEADLINE_S;
    pthread_mutex_lock(&j->mutex);
    while (!j->done)
        if (pthread_cond_timedwait(&j->cond, &j->mutex, &deadline) == ETIMEDOUT && !j->done) {
            j->abandoned = 1;
            break;
        }
    int done = j->done;
    pthread_mutex_unlock(&j->mutex);
    if (!done) {
        char why[64];
        snprintf(why, sizeof(why), "did not answer in %d s", JACK_GATE_DEADLINE_S);
        give_up(why);
    }
    return done ? 0 : -1;
}

jack_client_t* jack_gate_open(const char* name, jack_options_t options, jack_status_t* status) {
    jack_status_t ignored;
    if (!status) status = &ignored;
    *status = (jack_status_t)(JackFailure | JackServerFailed);
    if (!jack_gate_usable()) return nullptr;
    gate_job* j = job_new();
    if (!j) return nullptr;
    jack_quiet_install();
    snprintf(j->name, sizeof(j->name), "%s", name && name[0] ? name : "kestrel");
    j->options = (jack_options_t)(options | JackNoStartServer);
    jack_client_t* c = nullptr;
    if (job_wait(j) == 0) {
        c = j->client;
        *status = j->status;
    }
    job_release(j);
    return c;
}

int jack_gate_close(jack_client_t* client) {
    if (!client) return 0;
    gate_job* j = job_new();
    if (!j) return -1;
    j->close = 1;
    j->client = client;
    int r = job_wait(j);
    job_release(j);
    return r;
}
