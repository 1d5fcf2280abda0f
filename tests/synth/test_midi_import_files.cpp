// Real MIDI files (the examples of a Debian package, fetched once into the
// build folder with apt-get download + dpkg-deb -x, never committed)
// imported and compared with midicsv's reading of the same files: every
// note-on lands on the line and delay its tick gives, and plays at the
// time the file's tempo map gives. Skipped when the package or midicsv
// can't be had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

using namespace project_test;

namespace {

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new Env);

int run(const std::string& cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

// The unpacked packages, or "" when they can't be had.
std::string fixtures() {
    return ktest::deb_fixtures("debfixtures-midi", "mma", 90);
}

struct CsvEvent {
    int track;  // 0-based
    int64_t tick;
    std::string type;
    std::vector<long> v;
};

// midicsv's records of the kinds compared here.
bool read_csv(const std::string& path, int* tpq, std::vector<CsvEvent>* events) {
    std::istringstream in(out("midicsv '" + path + "'"));
    std::string line;
    bool header = false;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string x;
        while (std::getline(ss, x, ',')) {
            size_t a = x.find_first_not_of(' ');
            f.push_back(a == std::string::npos ? "" : x.substr(a));
            if (f.size() == 3 && f[2] != "Header" && f[2] != "Note_on_c" && f[2] != "Tempo" &&
                f[2] != "Time_signature")
                break;  // text fields may hold commas
        }
        if (f.size() < 3) continue;
        CsvEvent ev;
        ev.track = atoi(f[0].c_str()) - 1;
        ev.tick = atoll(f[1].c_str());
        ev.type = f[2];
        for (size_t i = 3; i < f.size(); i++) ev.v.push_back(atol(f[i].c_str()));
        if (ev.type == "Header") {
            if (ev.v.size() < 3) return false;
            *tpq = (int)ev.v[2];
            header = true;
        } else if (ev.type == "Note_on_c" || ev.type == "Tempo" || ev.type == "Time_signature") {
            events->push_back(ev);
        }
    }
    return header;
}

struct Change {
    int64_t tick;
    int track;
    long us;   // 0: unchanged
    int unit;  // 0: unchanged
};

// Position (beats in 17.15) and seconds of a tick, from the file's tempo
// and time-signature changes in tick order (tracks in file order on ties).
struct TimeMap {
    std::vector<Change> changes;
    int tpq = 0;
    void at(int64_t tick, int64_t* pos, double* sec) const {
        int64_t last = 0;
        long us = 500000;
        int unit = 4;
        __int128 num = 0;
        double s = 0;
        for (const Change& c : changes) {
            if (c.tick > tick) break;
            num += (__int128)(c.tick - last) * 32768 * unit;
            s += (double)(c.tick - last) * us / tpq / 1e6;
            last = c.tick;
            if (c.us) us = c.us;
            if (c.unit) unit = c.unit;
        }
        num += (__int128)(tick - last) * 32768 * unit;
        s += (double)(tick - last) * us / tpq / 1e6;
        *pos = (int64_t)(num / (4 * tpq));
        *sec = s;
    }
};

// Sanitizer builds take every fourth file, to stay quick.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const int FILE_STEP = 4;
#else
const int FILE_STEP = 1;
#endif

struct NoteKey {
    int line, eff, note, vel;
    bool operator<(const NoteKey& o) const {
        return std::tie(line, eff, note, vel) < std::tie(o.line, o.eff, o.note, o.vel);
    }
    bool operator==(const NoteKey& o) const { return !(*this < o) && !(o < *this); }
};

TEST(MidiImportFiles, NoteOnsMatchMidicsv) {
    if (run("command -v midicsv") != 0) GTEST_SKIP() << "midicsv is not installed";
    std::string x = fixtures();
    if (x.empty()) GTEST_SKIP() << "the mma package can't be fetched";
    std::string list = out("cd '" + x + "' && find . -name '*.mid' | sort");
    int files = 0;
    int64_t total_notes = 0;
    double worst = 0;
    std::string worst_file;
    std::istringstream names(list);
    std::string rel;
    int listed = 0;
    while (std::getline(names, rel)) {
        if (rel.empty() || listed++ % FILE_STEP) continue;
        std::string path = x + "/" + rel;
        int tpq = 0;
        std::vector<CsvEvent> csv;
        ASSERT_TRUE(read_csv(path, &tpq, &csv)) << rel;
        if (tpq <= 0 || tpq >= 0x8000) continue;  // SMPTE time is checked with made files
        TimeMap tm;
        tm.tpq = tpq;
        for (const CsvEvent& ev : csv) {
            if (ev.type == "Tempo" && !ev.v.empty()) tm.changes.push_back({ev.tick, ev.track, ev.v[0], 0});
            if (ev.type == "Time_signature" && ev.v.size() >= 2)
                tm.changes.push_back({ev.tick, ev.track, 0, 1 << ev.v[1]});
        }
        // Tempo entries of one tick keep the track order of the file.
        std::stable_sort(tm.changes.begin(), tm.changes.end(), [](const Change& a, const Change& b) {
            return a.tick < b.tick || (a.tick == b.tick && a.track < b.track);
        });

        corvid_engine* e = new_engine();
        struct Free {
            corvid_engine* e;
            ~Free() { free_engine(e); }
        } guard{e};
        ASSERT_EQ(corvid_load_proj(path.c_str(), 0, e), 0) << rel;
        int lines = corvid_get_length_lines(e);
        std::vector<corvid_time_map_entry> map((size_t)lines + 1);
        std::vector<int> frames((size_t)lines + 1);
        corvid_get_time_map(map.data(), frames.data(), 0, lines + 1, e);

        std::map<int, std::vector<NoteKey>> want, got;
        std::map<int, std::vector<double>> want_sec;
        for (const CsvEvent& ev : csv) {
            if (ev.type != "Note_on_c" || ev.v.size() < 3 || ev.v[2] == 0) continue;
            int64_t pos;
            double sec;
            tm.at(ev.tick, &pos, &sec);
            int64_t r = (pos % 32768) % 4096;
            int eff = 32 * r >= 4096 ? CORVID_FX_LINE_DELAY + (int)std::min<int64_t>(32 * r / 4096, 31) : 0;
            int vel = ev.v[2] == 127 ? 0 : (int)ev.v[2] + 1;
            want[ev.track].push_back({(int)((pos * 8) >> 15), eff, (int)ev.v[1] + 1, vel});
        }
        for (int i = 0; i < e->pattern_slots; i++) {
            corvid_pattern* p = e->patterns[i];
            int y = e->pattern_info[i].y;
            if (!p || y < 32) continue;
            for (int l = 0; l < p->lines; l++)
                for (int t = 0; t < p->tracks; t++) {
                    corvid_cell c = p->cells[l * p->alloc_tracks + t];
                    if (c.note && c.mod) got[y / 32 - 1].push_back({l, c.ctl & 0xFF, c.note, c.vel});
                }
        }
        for (auto& [track, v] : want) {
            std::sort(v.begin(), v.end());
            std::vector<NoteKey>& g = got[track];
            std::sort(g.begin(), g.end());
            ASSERT_EQ(g.size(), v.size()) << rel << " track " << track;
            EXPECT_TRUE(g == v) << rel << " track " << track;
            total_notes += (int64_t)v.size();
            // The time the song plays each note, against the file's.
            for (const NoteKey& k : g) {
                ASSERT_LT(k.line, lines) << rel;
                double line_sec = (frames[(size_t)k.line + 1] - frames[(size_t)k.line]) / 44100.0;
                double sec =
                    frames[(size_t)k.line] / 44100.0 + (k.eff ? (k.eff - 0x40) / 32.0 * line_sec : 0);
                want_sec[track].push_back(sec);
            }
        }
        // Seconds of the file's note-ons in the same (sorted) order.
        std::map<int, std::vector<std::pair<NoteKey, double>>> file_sec;
        for (const CsvEvent& ev : csv) {
            if (ev.type != "Note_on_c" || ev.v.size() < 3 || ev.v[2] == 0) continue;
            int64_t pos;
            double sec;
            tm.at(ev.tick, &pos, &sec);
            int64_t r = (pos % 32768) % 4096;
            int eff = 32 * r >= 4096 ? CORVID_FX_LINE_DELAY + (int)std::min<int64_t>(32 * r / 4096, 31) : 0;
            int vel = ev.v[2] == 127 ? 0 : (int)ev.v[2] + 1;
            file_sec[ev.track].push_back({{(int)((pos * 8) >> 15), eff, (int)ev.v[1] + 1, vel}, sec});
        }
        for (auto& [track, v] : file_sec) {
            std::stable_sort(v.begin(), v.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            const std::vector<double>& s = want_sec[track];
            ASSERT_EQ(s.size(), v.size());
            for (size_t i = 0; i < v.size(); i++) {
                double d = std::fabs(s[i] - v[i].second);
                // A line holds 32 delay steps; BPM is a whole number.
                EXPECT_LT(d, 0.005 + 0.002 * v[i].second)
                    << rel << " track " << track << " at " << v[i].second;
                if (d > worst) worst = d, worst_file = rel;
            }
        }
        files++;
    }
    EXPECT_GT(files, 50 / FILE_STEP);
    printf("%d files, %lld note-ons; largest time difference %.4f s (%s)\n", files, (long long)total_notes,
           worst, worst_file.c_str());
}

}  // namespace
