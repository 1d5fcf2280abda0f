// corvid_render: builds a module net from a short text recipe, renders it
// offline and writes a WAV file. A tool for tests, measurements and
// benchmarks, not part of the application.
//
// Recipe lines ('#' starts a comment; times in seconds):
//   rate 44100                  net sample rate (before the first module)
//   volume 256                  net volume, 256 = unity (a new net has 80)
//   version 0x02010300          project version the modules see (a loaded
//                               project or song keeps its own without it)
//   length 2.5                  seconds to render
//   module <name> <type name>   e.g. "module lead Analog generator"
//   ctl <module> <n> <value>    controller n by its real value
//   ctlraw <module> <n> <v>     controller event value as is (0..0x8000,
//                               or a module's own option number)
//   curve <module> <n> <v>...   write curve n (float values)
//   link <to> <from>            link two modules; "Output" is module 0
//   note <t> <module> <id> <pitch> [velocity]   note on (pitch: 1/256
//                               semitone, 15360 = C5; velocity 0..256)
//   off <t> <module> <id>       note off
//   project <file>              the module net of a project file (before
//                               any module; its patterns are not played)
//   song <file>                 a project, or a file the loader imports
//                               (MIDI), played from the start: its patterns
//                               are rendered; without "length" the song's
//                               own length and one second more
//
// Usage: corvid_render <recipe | -> [-o out.wav] [--bits 16|32] [--time]
//        corvid_render --song <file> [-o out.wav] [--bits 16|32] [--time]
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/stime.h"
#include "synth/corvid.h"
#include "synth/corvid_file.h"
#include "synth/psynth.h"

namespace {

struct timed_event {
    int64_t frame;
    int order;
    uint32_t mod;
    psynth_event evt;
};

struct render_job {
    int rate = 44100;
    int volume = -1;
    uint32_t version = PSYNTH_BASE_VERSION;
    bool version_given = false;  // else a loaded file keeps its own
    double length = 1.0;
    bool length_given = false;
    bool song = false;        // the engine's song is played
    double load_seconds = 0;  // time the loader took
    psynth_net* net = nullptr;
    corvid_engine* engine = nullptr;  // owns net when a project was loaded
    std::vector<timed_event> events;
};

// Loads a project file into a song engine at the job's rate; its net
// becomes the job's net. 0 on success.
bool g_files_ready = false;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int load_project(const char* path, render_job* job) {
    // The file layer starts only for a project, so that other recipes keep
    // the console quiet.
    if (!g_files_ready) {
        sfs_global_init();
        g_files_ready = true;
    }
    corvid_engine* e = (corvid_engine*)smem_alloc(sizeof(corvid_engine));
    if (!e) return -1;
    corvid_init(CORVID_FLAG_NO_MIDI | CORVID_FLAG_NO_VISUAL | CORVID_FLAG_OFFLINE, job->rate, nullptr,
                nullptr, nullptr, nullptr, e);
    double t0 = now_seconds();
    int rv = corvid_load_proj(path, 0, e);
    job->load_seconds = now_seconds() - t0;
    if (rv != 0 || !e->net) {
        corvid_close(e);
        e->~corvid_engine();
        smem_free(e);
        return rv ? rv : -1;
    }
    job->engine = e;
    job->net = e->net;
    // The file's version decides how its modules behave, as when the
    // application plays it; a "version" line overrides it.
    if (job->version_given) job->net->base_version = job->version;
    if (job->volume >= 0) job->net->global_volume = job->volume;
    return 0;
}

int (*g_load_project)(const char* path, render_job* job) = load_project;

bool fail(int line, const char* what, const std::string& arg = "") {
    fprintf(stderr, "corvid_render: line %d: %s%s%s\n", line, what, arg.empty() ? "" : ": ", arg.c_str());
    return false;
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace((unsigned char)s[i])) i++;
        size_t j = i;
        while (j < s.size() && !isspace((unsigned char)s[j])) j++;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

bool to_int(const std::string& s, long long lo, long long hi, long long* out) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(s.c_str(), &end, 0);
    if (errno || !end || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool to_double(const std::string& s, double* out) {
    errno = 0;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (errno || !end || *end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

std::string rest_of(const std::vector<std::string>& w, size_t from) {
    std::string s;
    for (size_t i = from; i < w.size(); i++) s += (i > from ? " " : "") + w[i];
    return s;
}

bool ensure_net(render_job* job) {
    if (job->net) return true;
    job->net = (psynth_net*)smem_alloc(sizeof(psynth_net));
    if (!job->net) return false;
    memset((void*)job->net, 0, sizeof(psynth_net));
    psynth_init(PSYNTH_NET_FLAG_NO_MIDI | PSYNTH_NET_FLAG_NO_VISUAL, job->rate, 125, 6, nullptr, job->version,
                job->net);
    if (job->volume >= 0) job->net->global_volume = job->volume;
    return true;
}

bool find_module(render_job* job, const std::string& name, int line, uint32_t* out) {
    int n = ensure_net(job) ? psynth_find_module(name.c_str(), job->net) : -1;
    if (n < 0) return fail(line, "no such module", name);
    *out = (uint32_t)n;
    return true;
}

bool parse_line(render_job* job, const std::vector<std::string>& w, int line, int order) {
    const std::string& cmd = w[0];
    long long iv = 0;
    double dv = 0;
    if (cmd == "rate" || cmd == "volume" || cmd == "version") {
        if (w.size() != 2) return fail(line, "one value expected");
        if (cmd == "rate") {
            if (job->net) return fail(line, "rate must come before the first module");
            if (!to_int(w[1], 8000, 384000, &iv)) return fail(line, "bad rate", w[1]);
            job->rate = (int)iv;
        } else if (cmd == "volume") {
            if (!to_int(w[1], 0, 1024, &iv)) return fail(line, "bad volume", w[1]);
            job->volume = (int)iv;
            if (job->net) job->net->global_volume = (int)iv;
        } else {
            if (!to_int(w[1], 0, 0xffffffffLL, &iv)) return fail(line, "bad version", w[1]);
            job->version = (uint32_t)iv;
            job->version_given = true;
            if (job->net) job->net->base_version = job->version;
        }
        return true;
    }
    if (cmd == "length") {
        if (w.size() != 2 || !to_double(w[1], &dv) || dv < 0 || dv > 3600)
            return fail(line, "bad length (0 to 3600 seconds)");
        job->length = dv;
        job->length_given = true;
        return true;
    }
    if (cmd == "project" || cmd == "song") {
        if (w.size() < 2) return fail(line, "file name expected");
        if (job->net) return fail(line, (cmd + " must come before the first module").c_str());
        if (g_load_project(rest_of(w, 1).c_str(), job) != 0)
            return fail(line, cmd == "song" ? "cannot load the song" : "cannot load the project",
                        rest_of(w, 1));
        job->song = cmd == "song";
        return true;
    }
    if (cmd == "module") {
        if (w.size() < 3) return fail(line, "module <name> <type name>");
        if (!ensure_net(job)) return fail(line, "out of memory");
        std::string type = rest_of(w, 2);
        psynth_handler h = psynth_find_module_type(type.c_str(), nullptr);
        if (h == psynth_default_handler) return fail(line, "unknown module type", type);
        if (psynth_find_module(w[1].c_str(), job->net) >= 0) return fail(line, "name in use", w[1]);
        int n = psynth_add_module(-1, h, w[1].c_str(), 0, 0, 0, 0, 125, 6, job->net);
        if (n < 0) return fail(line, "cannot create the module", type);
        psynth_do_command((uint32_t)n, PSYNTH_CMD_SETUP_DONE, job->net);
        return true;
    }
    if (cmd == "ctl" || cmd == "ctlraw") {
        uint32_t mod = 0;
        if (w.size() != 4) return fail(line, "ctl <module> <number> <value>");
        if (!find_module(job, w[1], line, &mod)) return false;
        long long n = 0;
        if (!to_int(w[2], 0, 0xffff, &n)) return fail(line, "bad controller number", w[2]);
        if (!to_int(w[3], INT32_MIN, INT32_MAX, &iv)) return fail(line, "bad value", w[3]);
        psynth_module* m = psynth_get_module(mod, job->net);
        int32_t v = (int32_t)iv;
        if (cmd == "ctl") {
            if ((uint32_t)n >= m->ctls_num) return fail(line, "no such controller", w[2]);
            const psynth_ctl& c = m->ctls[n];
            if (v < c.min || v > c.max) return fail(line, "value out of the controller's range", w[3]);
            // Scaled controllers take 0..0x8000; round up so the net's
            // conversion gives the value back.
            if (c.type == PSYNTH_CTL_SCALED && c.max > c.min)
                v = (int32_t)(((int64_t)(v - c.min) * 32768 + (c.max - c.min - 1)) / (c.max - c.min));
        } else if (v < 0 || v > 0xffff) {
            return fail(line, "raw value out of 0..65535", w[3]);
        }
        psynth_event e{};
        e.command = PSYNTH_CMD_SET_CTL;
        e.note.ctl = (uint16_t)n;
        e.note.value = (uint16_t)v;
        psynth_handle_event(mod, &e, job->net);
        return true;
    }
    if (cmd == "curve") {
        uint32_t mod = 0;
        if (w.size() < 4) return fail(line, "curve <module> <number> <values...>");
        if (!find_module(job, w[1], line, &mod)) return false;
        if (!to_int(w[2], 0, 0xffff, &iv)) return fail(line, "bad curve number", w[2]);
        std::vector<float> vals;
        for (size_t i = 3; i < w.size(); i++) {
            if (!to_double(w[i], &dv) || std::fabs(dv) > 1e30) return fail(line, "bad curve value", w[i]);
            vals.push_back((float)dv);
        }
        if (psynth_curve(mod, (int)iv, vals.data(), (int)vals.size(), 1, job->net) <= 0)
            return fail(line, "the module took no curve values");
        return true;
    }
    if (cmd == "link") {
        uint32_t to = 0, from = 0;
        if (w.size() != 3) return fail(line, "link <to> <from>");
        if (!find_module(job, w[1], line, &to) || !find_module(job, w[2], line, &from)) return false;
        psynth_make_link(to, from, job->net);
        return true;
    }
    if (cmd == "note" || cmd == "off") {
        bool on = cmd == "note";
        if (w.size() < (on ? 5u : 4u) || w.size() > (on ? 6u : 4u))
            return fail(line, on ? "note <t> <module> <id> <pitch> [velocity]" : "off <t> <module> <id>");
        timed_event te{};
        if (!to_double(w[1], &dv) || dv < 0 || dv > 3600) return fail(line, "bad time", w[1]);
        if (!find_module(job, w[2], line, &te.mod)) return false;
        long long id = 0;
        if (!to_int(w[3], INT32_MIN, INT32_MAX, &id)) return fail(line, "bad id", w[3]);
        te.frame = (int64_t)llround(dv * job->rate);
        te.order = order;
        te.evt.command = on ? PSYNTH_CMD_NOTE_ON : PSYNTH_CMD_NOTE_OFF;
        te.evt.id = (int32_t)id;
        if (on) {
            if (!to_int(w[4], INT32_MIN, INT32_MAX, &iv)) return fail(line, "bad pitch", w[4]);
            te.evt.note.pitch = (int32_t)iv;
            long long vel = 256;
            if (w.size() == 6 && !to_int(w[5], 0, 0xffff, &vel)) return fail(line, "bad velocity", w[5]);
            te.evt.note.value = (uint16_t)vel;
        }
        job->events.push_back(te);
        return true;
    }
    return fail(line, "unknown command", cmd);
}

bool parse_recipe(render_job* job, FILE* f) {
    char buf[4096];
    int line = 0;
    while (fgets(buf, sizeof(buf), f)) {
        line++;
        std::string s = buf;
        if (s.size() == sizeof(buf) - 1 && s.back() != '\n') return fail(line, "line too long");
        size_t hash = s.find('#');
        if (hash != std::string::npos) s.resize(hash);
        std::vector<std::string> w = split(s);
        if (w.empty()) continue;
        if (!parse_line(job, w, line, line)) return false;
    }
    if (!ensure_net(job)) return fail(line, "out of memory");
    std::stable_sort(job->events.begin(), job->events.end(),
                     [](const timed_event& a, const timed_event& b) { return a.frame < b.frame; });
    return true;
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

// Writes interleaved stereo frames as 16-bit PCM or 32-bit float WAV.
bool write_wav(const char* path, const std::vector<float>& frames, int rate, int bits) {
    std::vector<uint8_t> h;
    uint32_t data_bytes = (uint32_t)(frames.size() * (size_t)(bits / 8));
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    put_u32(h, 36 + data_bytes);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_u32(h, 16);
    put_u16(h, bits == 32 ? 3 : 1);
    put_u16(h, 2);
    put_u32(h, (uint32_t)rate);
    put_u32(h, (uint32_t)rate * 2 * (uint32_t)(bits / 8));
    put_u16(h, (uint16_t)(2 * bits / 8));
    put_u16(h, (uint16_t)bits);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    put_u32(h, data_bytes);
    FILE* f = fopen(path, "wb");
    if (!f) {
        fprintf(stderr, "corvid_render: cannot write %s: %s\n", path, strerror(errno));
        return false;
    }
    bool ok = fwrite(h.data(), 1, h.size(), f) == h.size();
    if (bits == 32) {
        ok = ok && fwrite(frames.data(), sizeof(float), frames.size(), f) == frames.size();
    } else {
        std::vector<int16_t> s(frames.size());
        for (size_t i = 0; i < frames.size(); i++) {
            float v = frames[i] * 32768.0f;
            s[i] = (int16_t)(v >= 32767.0f ? 32767 : (v <= -32768.0f ? -32768 : (int)lrintf(v)));
        }
        ok = ok && fwrite(s.data(), sizeof(int16_t), s.size(), f) == s.size();
    }
    if (fclose(f) != 0) ok = false;
    if (!ok) fprintf(stderr, "corvid_render: write error on %s\n", path);
    return ok;
}

// Plays the engine's song from its start through the song render.
void render_song(render_job* job, std::vector<float>* out, double* seconds) {
    corvid_engine* e = job->engine;
    int64_t total = (int64_t)llround(job->length * job->rate);
    if (!job->length_given) {
        int lines = corvid_get_length_lines(e);
        total = (lines > 0 ? corvid_get_length_frames(0, lines, e) : 0) + job->rate;
    }
    out->assign((size_t)total * 2, 0.0f);
    double t0 = now_seconds();
    e->autostop = 1;  // once through, not round and round
    corvid_play(0, 1, -1, e);
    const int block = 1024;
    for (int64_t pos = 0; pos < total; pos += block) {
        corvid_render_request rq{};
        rq.out_type = 2;
        rq.out_buffer = out->data() + pos * 2;
        rq.out_channels = 2;
        rq.frames = (int)std::min<int64_t>(block, total - pos);
        rq.out_time = stime_ticks();
        corvid_render(&rq, e);
    }
    corvid_stop(e);
    *seconds = now_seconds() - t0;
}

// Renders the job; the Output module's inputs become the stereo frames.
void render(render_job* job, std::vector<float>* out, double* seconds) {
    psynth_net* net = job->net;
    const int64_t total = (int64_t)llround(job->length * job->rate);
    const int block = net->max_buf_size > 0 ? net->max_buf_size : 1;
    out->assign((size_t)total * 2, 0.0f);
    size_t next = 0;
    double t0 = now_seconds();
    for (int64_t pos = 0; pos < total; pos += block) {
        int n = (int)std::min<int64_t>(block, total - pos);
        for (; next < job->events.size() && job->events[next].frame < pos + n; next++) {
            psynth_event e = job->events[next].evt;
            e.offset = (int32_t)std::max<int64_t>(0, job->events[next].frame - pos);
            psynth_add_event(job->events[next].mod, &e, net);
        }
        psynth_render_setup(n, 0, nullptr, 0, 0, net);
        psynth_render_all(net);
        psynth_clear_event_queues(net);
        psynth_module* o = &net->mods[0];
        for (int ch = 0; ch < 2; ch++) {
            const float* src = o->in_bufs[ch < o->input_channels ? ch : 0];
            if (!src) continue;
            for (int i = 0; i < n; i++) (*out)[(size_t)(pos + i) * 2 + (size_t)ch] = src[i];
        }
    }
    *seconds = now_seconds() - t0;
}

int usage() {
    fprintf(stderr,
            "usage: corvid_render <recipe | -> [-o out.wav] [--bits 16|32] [--time]\n"
            "       corvid_render --song <file> [-o out.wav] [--bits 16|32] [--time]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* recipe = nullptr;
    const char* song = nullptr;
    const char* out_path = nullptr;
    int bits = 32;
    bool timing = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-o" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (a == "--bits" && i + 1 < argc) {
            bits = atoi(argv[++i]);
            if (bits != 16 && bits != 32) return usage();
        } else if (a == "--song" && i + 1 < argc) {
            song = argv[++i];
        } else if (a == "--time") {
            timing = true;
        } else if (!recipe && (a == "-" || a[0] != '-')) {
            recipe = argv[i];
        } else {
            return usage();
        }
    }
    if (!recipe == !song) return usage();
    // A song alone is the one-line recipe "song <file>".
    std::string song_recipe = song ? std::string("song ") + song + "\n" : std::string();
    FILE* f = song                       ? fmemopen((void*)song_recipe.data(), song_recipe.size(), "r")
              : strcmp(recipe, "-") == 0 ? stdin
                                         : fopen(recipe, "r");
    if (!f) {
        fprintf(stderr, "corvid_render: cannot read %s: %s\n", song ? song : recipe, strerror(errno));
        return 1;
    }
    stime_global_init();
    smem_global_init();
    slog_set_switches(0, 1);  // loader messages on the console, no log file
    corvid_block_ids_init();
    render_job job;
    bool ok = parse_recipe(&job, f);
    if (f != stdin) fclose(f);
    int rc = 1;
    if (ok) {
        std::vector<float> frames;
        double secs = 0;
        if (job.song)
            render_song(&job, &frames, &secs);
        else
            render(&job, &frames, &secs);
        rc = 0;
        if (out_path && !write_wav(out_path, frames, job.rate, bits)) rc = 1;
        if (timing) {
            double audio = (double)(frames.size() / 2) / job.rate;
            if (job.engine) printf("loaded in %.4f s\n", job.load_seconds);
            printf("rendered %.3f s of audio in %.4f s: %.1f times real time\n", audio, secs,
                   secs > 0 ? audio / secs : 0.0);
        }
    }
    if (job.engine) {
        corvid_close(job.engine);
        job.engine->~corvid_engine();
        smem_free(job.engine);
    } else if (job.net) {
        psynth_close(job.net);
    }
    corvid_block_ids_deinit();
    if (g_files_ready) sfs_global_deinit();
    smem_global_deinit();
    return rc;
}
