// JACK's opens and closes, bounded (see jack_gate.h).
#include "platform/linux/jack_gate.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
#include "platform/linux/spawn.h"

extern char** environ;

#define PROBE_VAR "KESTREL_JACK_PROBE"
// The probe child says on this descriptor that it runs (see probe()).
#define PROBE_START_FD 3
// Starting a process is bounded apart, and generously: a busy machine may
// take seconds to load one, and that says nothing about JACK.
#define PROBE_START_S 60
// A probe that succeeded this recently stands for the next open.
#define PROBE_FRESH_NS 5000000000ull
// A server both slow and hung is given up after this long whatever the
// machine's load.
#define JACK_WAIT_CAP_S 60
// How often a wait looks at the clock and the scheduler.
#define JACK_TICK_NS 10000000ull

static std::atomic<int> g_given_up{0};
static std::atomic<int> g_server_pid{0};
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

// Nanoseconds the task waited on a run queue (the second field of
// schedstat); -1 when the kernel does not keep it. The kernel adds a wait
// when it ends, so a task still waiting shows none yet: runnable() sees it.
static int64_t run_delay(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    unsigned long long on_cpu = 0, waited = 0;
    if (sscanf(buf, "%llu %llu", &on_cpu, &waited) != 2) return -1;
    return (int64_t)waited;
}

// 1 when the task runs or waits for a CPU (state R in its stat), or waits in
// the kernel for the machine (D: a page read from disk, memory given back
// at exit). A client waiting for the server sleeps (S) and a stopped server
// is T: neither is the machine's.
static int runnable(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = 0;
    // "tid (name) S ...", the name as the task chose it.
    const char* paren = strrchr(buf, ')');
    return paren && paren[1] == ' ' && (paren[2] == 'R' || paren[2] == 'D');
}

struct busy_sample {
    uint64_t delay;  // run_delay summed
    int runnable;    // a task runs or waits for a CPU now
};

static void sample_task(const char* dir, busy_sample* b) {
    char path[128];
    snprintf(path, sizeof(path), "%s/schedstat", dir);
    int64_t v = run_delay(path);
    if (v > 0) b->delay += (uint64_t)v;
    snprintf(path, sizeof(path), "%s/stat", dir);
    if (runnable(path)) b->runnable = 1;
}

// Every thread of the process; nothing when it is gone.
static void sample_process(pid_t pid, busy_sample* b) {
    char path[96];
    snprintf(path, sizeof(path), "/proc/%d/task", (int)pid);
    DIR* d = opendir(path);
    if (!d) return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        snprintf(path, sizeof(path), "/proc/%d/task/%.16s", (int)pid, e->d_name);
        sample_task(path, b);
    }
    closedir(d);
}

// JACK's share of a wait. On a busy machine the threads doing the work (the
// probe child or our opening thread, and the server's) wait for a CPU; that
// time is the machine's, not the server's silence, and is not counted: a
// tick in which one of them is runnable, or the part of a tick they spent
// waiting. A hung server's threads and the client blocked on it sleep, so
// its silence counts in full. Where the kernel keeps no scheduler
// statistics, the clock counts.
struct jack_wait {
    pid_t probe;   // every thread of the probe child, or 0
    pid_t thread;  // one thread of ours, or 0
    pid_t server;  // every thread of the server, or 0
    int by_clock;
    uint64_t start_ns, last_ns, last_delay, jack_ns;
};

static busy_sample watched(const jack_wait* w) {
    busy_sample b = {0, 0};
    if (w->probe > 0) sample_process(w->probe, &b);
    if (w->thread > 0) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/self/task/%d", (int)w->thread);
        sample_task(path, &b);
    }
    if (w->server > 0) sample_process(w->server, &b);
    return b;
}

static void jack_wait_start(jack_wait* w, pid_t probe, pid_t thread) {
    static std::atomic<int> told{0};
    w->probe = probe;
    w->thread = thread;
    w->server = (pid_t)g_server_pid.load();
    w->by_clock = run_delay("/proc/self/schedstat") < 0;
    if (w->by_clock && !told.exchange(1))
        slog_printf("JACK: no scheduler statistics here; JACK is given %d s by the clock\n",
                    JACK_GATE_DEADLINE_S);
    w->start_ns = w->last_ns = mono_ns();
    w->last_delay = w->by_clock ? 0 : watched(w).delay;
    w->jack_ns = 0;
}

// 1 once JACK had its deadline of its own time, or the cap went by.
static int jack_wait_over(jack_wait* w) {
    uint64_t now = mono_ns();
    uint64_t passed = now - w->last_ns;
    uint64_t machine = 0;
    if (!w->by_clock) {
        busy_sample b = watched(w);
        // A thread that ended takes its sum along.
        machine = b.runnable ? passed : b.delay > w->last_delay ? b.delay - w->last_delay : 0;
        w->last_delay = b.delay;
    }
    w->jack_ns += passed > machine ? passed - machine : 0;
    w->last_ns = now;
    return w->jack_ns > JACK_GATE_DEADLINE_S * 1000000000ull ||
           now - w->start_ns > JACK_WAIT_CAP_S * 1000000000ull;
}

// Given up: why, for the log.
static void jack_wait_give_up(const jack_wait* w) {
    char why[160];
    uint64_t waited_ms = (w->last_ns - w->start_ns) / 1000000ull;
    if (w->jack_ns > JACK_GATE_DEADLINE_S * 1000000000ull)
        snprintf(why, sizeof(why), "did not answer in %d s (%llu ms waited, the rest on a busy CPU)",
                 JACK_GATE_DEADLINE_S, (unsigned long long)waited_ms);
    else
        snprintf(why, sizeof(why), "did not answer in %d s on a busy machine", JACK_WAIT_CAP_S);
    give_up(why);
}

// Taken: a wait well past the deadline says the machine was busy.
static void jack_wait_done(const jack_wait* w, const char* what) {
    uint64_t waited = mono_ns() - w->start_ns;
    if (waited <= JACK_GATE_DEADLINE_S * 1000000000ull) return;
    slog_printf("JACK: %s answered after %llu ms, %llu ms of it JACK's own (the machine is busy)\n", what,
                (unsigned long long)(waited / 1000000ull), (unsigned long long)(w->jack_ns / 1000000ull));
}

int jack_gate_disabled() {
    const char* v = getenv("KESTREL_NO_JACK");
    return v && v[0] && strcmp(v, "0") != 0;
}

// A socket file alone proves nothing (a killed server leaves it); a
// connection that is accepted or queued does. The server sees a client that
// leaves without a word, which it drops.
static int listening(const char* path, pid_t* server) {
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof(a.sun_path)) return 0;
    strcpy(a.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int r = connect(fd, (sockaddr*)&a, sizeof(a));
    int ok = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
    // Whoever listens: whose threads a wait for JACK watches.
    ucred cred;
    socklen_t len = sizeof(cred);
    if (r == 0 && getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
        *server = cred.pid;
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
    pid_t server_pid = 0;
    int ok = listening(path, &server_pid);
    if (!ok) {
        // PipeWire's libjack talks to the PipeWire daemon instead.
        const char* remote = getenv("PIPEWIRE_REMOTE");
        if (!remote || !remote[0]) remote = "pipewire-0";
        const char* dir = getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || !dir[0]) dir = getenv("XDG_RUNTIME_DIR");
        if (remote[0] == '/')
            ok = listening(remote, &server_pid);
        else if (dir && dir[0]) {
            snprintf(path, sizeof(path), "%s/%s", dir, remote);
            ok = listening(path, &server_pid);
        }
    }
    g_server_pid.store((int)server_pid);
    return ok;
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
    const linux_spawn_fd fds[] = {{0, "/dev/null", O_RDWR, -1},
                                  {1, "/dev/null", O_RDWR, -1},
                                  {2, "/dev/null", O_RDWR, -1},
                                  {PROBE_START_FD, nullptr, 0, started[1]}};
    char arg0[] = "kestrel-jack-probe";
    char* argv[] = {arg0, nullptr};
    pid_t pid = -1;
    int err = linux_spawn(&pid, "/proc/self/exe", false, fds, 4, argv, envp);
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
    jack_wait w;
    jack_wait_start(&w, pid, 0);
    int status = 0;
    for (useconds_t pause = 500;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) return 0;
        if (jack_wait_over(&w)) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            jack_wait_give_up(&w);
            return -1;
        }
        usleep(pause);
        if (pause < JACK_TICK_NS / 1000) pause *= 2;
    }
    jack_wait_done(&w, "the probe client");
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
    pid_t tid;  // the job's thread, once it runs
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
    pthread_mutex_lock(&j->mutex);
    j->tid = gettid();
    pthread_mutex_unlock(&j->mutex);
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
    // JACK's time starts once the job's thread runs: before that it waits
    // for the machine, unseen (it has no thread id to watch yet).
    jack_wait w = {};
    pthread_mutex_lock(&j->mutex);
    while (!j->done) {
        if (!w.thread && j->tid) {
            pid_t tid = j->tid;
            pthread_mutex_unlock(&j->mutex);
            jack_wait_start(&w, 0, tid);
            pthread_mutex_lock(&j->mutex);
        }
        timespec tick;
        clock_gettime(CLOCK_MONOTONIC, &tick);
        uint64_t at = (uint64_t)tick.tv_nsec + JACK_TICK_NS;
        tick.tv_sec += (time_t)(at / 1000000000ull);
        tick.tv_nsec = (long)(at % 1000000000ull);
        if (pthread_cond_timedwait(&j->cond, &j->mutex, &tick) != ETIMEDOUT || j->done || !w.thread) continue;
        pthread_mutex_unlock(&j->mutex);
        int over = jack_wait_over(&w);
        pthread_mutex_lock(&j->mutex);
        if (over && !j->done) {
            j->abandoned = 1;
            break;
        }
    }
    int done = j->done;
    pthread_mutex_unlock(&j->mutex);
    if (!done)
        jack_wait_give_up(&w);
    else if (w.thread)
        jack_wait_done(&w, j->close ? "closing a client" : "opening a client");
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
