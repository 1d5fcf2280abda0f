// XM and MOD files from Debian packages (fetched once into the build folder
// with apt-get download + dpkg-deb -x, never committed) imported and checked
// against libopenmpt (through the openmpt_dump tool built beside the tests):
// the timeline follows the order list exactly, rows start at libopenmpt's
// times within 0.2 % plus a tick, notes are libopenmpt's minus 12; sample
// data matches a decoder of its own (tests/tools/tracker_samples.py), as
// libopenmpt gives no access to sample data. Skipped when the packages,
// the tool or python3 are missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "synth/corvid_xm.h"
#include "tests/common/test_util.h"
#include "tests/synth/project_test.h"

namespace {

using namespace project_test;

[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new project_test::Env);

std::string out(const std::string& cmd) {
    return ktest::command_output(cmd);
}

// The unpacked packages, or "" when they can't be had.
std::string fixtures() {
    return ktest::deb_fixtures("debfixtures_tracker", "pekka-kana-2-data tecnoballz-data", 120);
}

struct Dump {
    std::vector<int> order;  // -1: a marker, no pattern
    std::vector<int> rows;
    int channels = 0;
    // (pattern, row, channel) -> note, instrument, effect letter, parameter
    struct Cell {
        int note = 0, ins = 0;
        char eff = '.';
        int par = 0;
    };
    std::map<std::tuple<int, int, int>, Cell> cells;
    std::map<std::pair<int, int>, double> times;  // (position, row) -> seconds
    double duration = 0;
};

Dump parse_dump(const std::string& text) {
    Dump d;
    std::istringstream in(text);
    std::string tag;
    while (in >> tag) {
        if (tag == "orders" || tag == "patterns") {
            int n;
            in >> n;
            if (tag == "patterns") {
                std::string w;
                in >> w >> d.channels;
                d.rows.resize((size_t)n);
            }
        } else if (tag == "o") {
            int o, p;
            in >> o >> p;
            d.order.push_back(p);
        } else if (tag == "p") {
            int p, r;
            in >> p >> r;
            d.rows[(size_t)p] = r;
        } else if (tag == "c") {
            int p, r, c;
            Dump::Cell cell;
            std::string par;
            in >> p >> r >> c >> cell.note >> cell.ins >> cell.eff >> par;
            cell.par = (int)strtol(par.c_str(), nullptr, 16);
            d.cells[{p, r, c}] = cell;
        } else if (tag == "t") {
            int o, r;
            double t;
            in >> o >> r >> t;
            d.times.emplace(std::make_pair(o, r), t);  // the first visit
        } else if (tag == "duration") {
            in >> d.duration;
        }
    }
    return d;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

struct Placed {
    int pos, pattern, x, rows;
    bool jumps_back;  // libopenmpt's song ends here (a Bxx backwards or past the end)
};

// The walk of the order list with libopenmpt's view of the patterns: rows
// up to D00 or Bxx, a Bxx forward to its position.
std::vector<Placed> expected_walk(const Dump& d) {
    std::vector<Placed> v;
    int line = 0;
    const int length = (int)d.order.size();
    for (int pos = 0; pos < length;) {
        int p = d.order[(size_t)pos];
        int next = pos + 1;
        if (p < 0 || d.rows[(size_t)p] == 0) {
            pos = next;
            continue;
        }
        int rows = d.rows[(size_t)p];
        bool back = false;
        for (int r = 0; r < rows; r++) {
            bool cut = false;
            for (int c = 0; c < d.channels; c++) {
                auto it = d.cells.find({p, r, c});
                if (it == d.cells.end()) continue;
                if (it->second.eff == 'D' && it->second.par == 0) cut = true;
                if (it->second.eff == 'B') {
                    cut = true;
                    if (pos < it->second.par && it->second.par < length) next = it->second.par;
                    if (it->second.par <= pos || it->second.par >= length) back = true;
                }
            }
            if (cut) {
                rows = r + 1;
                break;
            }
        }
        v.push_back({pos, p, line, rows, back});
        line += rows;
        pos = next;
    }
    return v;
}

// Row timing that neither the walk nor the engine's time map follows.
bool changes_flow(const Dump& d, int pattern, int rows) {
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < d.channels; c++) {
            auto it = d.cells.find({pattern, r, c});
            if (it == d.cells.end()) continue;
            const Dump::Cell& k = it->second;
            if (k.eff == 'D' && k.par) return true;
            if (k.eff == 'E' && ((k.par >> 4) == 6 || (k.par >> 4) == 0xE)) return true;
        }
    return false;
}

TEST(TrackerRealFiles, AgainstLibopenmpt) {
    std::string dumper = ktest::binary_dir() + "/tests/openmpt_dump";
    if (access(dumper.c_str(), X_OK) != 0) GTEST_SKIP() << "openmpt_dump not built (libopenmpt-dev missing)";
    std::string py = ktest::system_python();
    if (py.empty()) GTEST_SKIP() << "python3 missing";
    std::string x = fixtures();
    if (x.empty()) GTEST_SKIP() << "packages can't be fetched";
    // A few files with jumps, breaks and loops by default (a few seconds);
    // KESTREL_TRACKER_CORPUS=all takes every file of the packages.
    const char* all = getenv("KESTREL_TRACKER_CORPUS");
    const bool every = all && strcmp(all, "all") == 0;
    std::string list = out("cd " + x + " && find . -name '*.xm' -o -name '*.mod' | sort" +
                           (every ? "" : " | grep -E '/intro\\.xm|/(area2-game|termigator_reg-zbb)\\.mod'"));
    std::istringstream files(list);
    std::string rel;
    int checked = 0, rows_timed = 0, notes_checked = 0, samples_checked = 0;
    double worst_time = 0;
    while (std::getline(files, rel)) {
        if (rel.empty()) continue;
        SCOPED_TRACE(rel);
        const std::string path = x + "/" + rel;
        Dump d = parse_dump(out("'" + dumper + "' '" + path + "'"));
        ASSERT_FALSE(d.order.empty());

        corvid_engine* e = new_engine();
        ASSERT_EQ(corvid_load_proj(path.c_str(), 0, e), 0);
        // Our timeline: y 0 patterns by x.
        std::map<int, int> at_x;
        for (int i = 0; i < e->pattern_slots; i++)
            if (corvid_get_pattern(i, e) && e->pattern_info[i].y == 0) at_x[e->pattern_info[i].x] = i;
        std::vector<Placed> walk = expected_walk(d);
        ASSERT_EQ(at_x.size(), walk.size());
        const int lines = corvid_get_length_lines(e);
        std::vector<corvid_time_map_entry> map((size_t)lines + 1);
        std::vector<int> frame_at((size_t)lines + 1);
        corvid_get_time_map(map.data(), frame_at.data(), 0, lines + 1, e);
        bool timing = true;
        double file_worst = 0, file_worst_at = 0;
        for (const Placed& w : walk) {
            auto it = at_x.find(w.x);
            ASSERT_NE(it, at_x.end()) << "position " << w.pos;
            corvid_pattern* p = corvid_get_pattern(it->second, e);
            char name[8];
            snprintf(name, sizeof(name), "%02X", w.pattern);
            ASSERT_STREQ(p->name, name) << "position " << w.pos;
            ASSERT_EQ(p->lines, w.rows) << "position " << w.pos;
            // Notes: libopenmpt counts from C-0 as 13 (a key-off is 255).
            for (int r = 0; r < w.rows; r++)
                for (int c = 0; c < std::min(d.channels, 32); c++) {
                    auto k = d.cells.find({w.pattern, r, c});
                    int want = k == d.cells.end() ? 0 : k->second.note;
                    if (want == 255)
                        want = 128;
                    else if (want)
                        want -= 12;
                    const corvid_cell* cell = corvid_get_cell(it->second, r, c, e);
                    ASSERT_TRUE(cell);
                    ASSERT_EQ(cell->note, want) << "position " << w.pos << " row " << r << " channel " << c;
                    notes_checked += want != 0;
                }
            // Row start times, up to the first pattern whose flow the
            // engine doesn't follow (pattern loops and delays, Dxx to a row).
            if (changes_flow(d, w.pattern, w.rows)) timing = false;
            for (int r = 0; timing && r < w.rows; r++) {
                auto t = d.times.find({w.pos, r});
                if (t == d.times.end()) continue;
                const double ours = (double)frame_at[(size_t)(w.x + r)] / e->sample_rate;
                const double tick = 2.5 / map[(size_t)(w.x + r)].bpm;
                const double err = fabs(ours - t->second);
                worst_time = std::max(worst_time, err);
                if (err > file_worst) file_worst = err, file_worst_at = t->second;
                ASSERT_LE(err, 0.002 * t->second + tick) << "position " << w.pos << " row " << r;
                rows_timed++;
            }
            // libopenmpt plays no further; the walk goes on.
            if (w.jumps_back) timing = false;
        }
        free_engine(e);
        printf("%s: %zu positions, rows up to %.6f s off (at %.2f s)\n", rel.c_str(), walk.size(), file_worst,
               file_worst_at);

        // Sample data against the file's own decoding.
        sfs_handle f = sfs_open(nullptr, path.c_str(), "rb");
        corvid_xm_song* song = corvid_read_xm(f);
        sfs_close(f);
        ASSERT_TRUE(song);
        std::istringstream ref(
            out(py + " '" + ktest::source_dir() + "/tests/tools/tracker_samples.py' '" + path + "'"));
        int ins, smp, bits;
        uint32_t frames, crc;
        int ref_lines = 0;
        while (ref >> ins >> smp >> frames >> bits >> crc) {
            ref_lines++;
            ASSERT_TRUE(song->instruments[ins - 1]);
            corvid_xm_sample* s = song->instruments[ins - 1]->samples[smp - 1];
            ASSERT_TRUE(s) << ins << "/" << smp;
            EXPECT_EQ(s->length, frames) << ins << "/" << smp;
            EXPECT_EQ((s->type & 0x10) ? 16 : 8, bits) << ins << "/" << smp;
            EXPECT_EQ(crc32((const uint8_t*)s->data, (size_t)frames * (size_t)(bits / 8)), crc)
                << ins << "/" << smp;
            samples_checked++;
        }
        EXPECT_GT(ref_lines, 0);
        corvid_xm_remove(song);
        checked++;
    }
    EXPECT_GE(checked, every ? 20 : 3);
    printf("%d files, %d notes, %d row times (worst %.4f s off), %d samples checked\n", checked,
           notes_checked, rows_timed, worst_time, samples_checked);
}

// Real MOD files are often cut inside their sample data. A Debian MOD cut
// half-way through its sample data, with every sample's length raised to
// the largest a MOD can declare, and both at once: each loads, its notes
// are the whole file's, the sample bytes still in the file are read and
// the rest is silence.
TEST(TrackerRealFiles, ModCutInsideItsSampleDataLoads) {
    std::string x = fixtures();
    if (x.empty()) GTEST_SKIP() << "packages can't be fetched";
    std::string path = out("cd " + x + " && find . -name 'area2-game.mod' | head -1");
    path = x + "/" + path.substr(0, path.find('\n'));
    std::ifstream in(path, std::ios::binary);
    const bytes whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 1084u) << path;
    ASSERT_EQ(std::string((const char*)whole.data() + 1080, 4), "M.K.");
    int patterns = 0;
    for (int i = 0; i < 128; i++) patterns = std::max(patterns, whole[952 + (size_t)i] + 1);
    const size_t data_at = 1084 + (size_t)patterns * 64 * 4 * 4;
    ASSERT_LT(data_at + 1000, whole.size());
    const size_t cut = data_at + (whole.size() - data_at) / 2;

    corvid_engine* ref = new_engine();
    ASSERT_EQ(corvid_load_proj(path.c_str(), 0, ref), 0);
    auto raise_lengths = [](bytes b) {
        for (size_t s = 0; s < 31; s++) b[20 + 30 * s + 22] = b[20 + 30 * s + 23] = 0xFF;
        return b;
    };
    const struct {
        const char* what;
        bytes data;
    } cases[] = {
        {"cut", bytes(whole.begin(), whole.begin() + (ptrdiff_t)cut)},
        {"lengths raised", raise_lengths(whole)},
        {"cut, lengths raised", raise_lengths(bytes(whole.begin(), whole.begin() + (ptrdiff_t)cut))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = ktest::sandbox_path("short.mod");
        std::ofstream(p, std::ios::binary).write((const char*)c.data.data(), (std::streamsize)c.data.size());
        corvid_engine* e = new_engine();
        ASSERT_EQ(corvid_load_proj(p.c_str(), 0, e), 0);
        ASSERT_EQ(corvid_get_length_lines(e), corvid_get_length_lines(ref));
        int cells = 0;
        for (int i = 0; i < ref->pattern_slots; i++) {
            corvid_pattern* a = corvid_get_pattern(i, ref);
            corvid_pattern* b = corvid_get_pattern(i, e);
            ASSERT_EQ(!a, !b) << "slot " << i;
            if (!a) continue;
            ASSERT_EQ(a->lines, b->lines) << "slot " << i;
            ASSERT_EQ(a->tracks, b->tracks) << "slot " << i;
            for (int l = 0; l < a->lines; l++)
                for (int t = 0; t < a->tracks; t++) {
                    const corvid_cell* ca = corvid_get_cell(i, l, t, ref);
                    const corvid_cell* cb = corvid_get_cell(i, l, t, e);
                    ASSERT_EQ(ca->note, cb->note) << "slot " << i << " line " << l << " track " << t;
                    ASSERT_EQ(ca->ctl, cb->ctl) << "slot " << i << " line " << l << " track " << t;
                    ASSERT_EQ(ca->ctl_val, cb->ctl_val) << "slot " << i << " line " << l << " track " << t;
                    cells += ca->note != 0;
                }
        }
        EXPECT_GT(cells, 100);
        free_engine(e);

        // The samples: what the file holds of each, then zeros.
        sfs_handle f = sfs_open(nullptr, p.c_str(), "rb");
        corvid_xm_song* song = corvid_read_xm(f);
        sfs_close(f);
        ASSERT_TRUE(song);
        size_t at = data_at, present = 0, zeros = 0;
        for (int i = 0; i < 31; i++) {
            const size_t len =
                (size_t)(c.data[20 + 30 * (size_t)i + 22] << 8 | c.data[20 + 30 * (size_t)i + 23]) * 2;
            corvid_xm_sample* s = len ? song->instruments[i]->samples[0] : nullptr;
            ASSERT_EQ(!s, !len) << "sample " << i + 1;
            if (!s) continue;
            ASSERT_EQ(s->length, len) << "sample " << i + 1;
            const uint8_t* d = (const uint8_t*)s->data;
            const size_t have = at >= c.data.size() ? 0 : std::min(len, c.data.size() - at);
            ASSERT_EQ(memcmp(d, c.data.data() + at, have), 0) << "sample " << i + 1;
            ASSERT_EQ((size_t)std::count(d + have, d + len, 0), len - have) << "sample " << i + 1;
            at += len, present += have, zeros += len - have;
        }
        EXPECT_GT(present, 1000u);
        EXPECT_GT(zeros, 1000u);
        corvid_xm_remove(song);
    }
    free_engine(ref);
}

}  // namespace
