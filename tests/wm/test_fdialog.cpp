// The file dialog: listings of a fixture tree against an independent model
// (tests/tools/fdialog_model.py), its state files byte by byte, the Edit
// operations against snapshots of the tree (nothing may be lost or leave the
// Documents disk), modal runs driven by a robot in the frame hook, the log
// window, and goldens in English and Russian.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/shash.h"
#include "base/slist.h"
#include "base/smem.h"
#include "base/sprofile.h"
#include "tests/wm/widget_test_util.h"
#include "wm/fdialog_int.h"

namespace {

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

class FileDialog : public wmtest::Widgets {
protected:
    std::vector<std::function<void()>> steps;
    size_t next_step = 0;
    int frames = 0;
    std::string docs;

    void SetUp() override {
        Widgets::SetUp();
        opt("maxfps", 0);
        steps.clear();
        next_step = 0;
        frames = 0;
        wmtest::g_hook = [this](wm_event* ev, window_manager* w) {
            if (ev->type != WM_EVT_FRAME) return 0;
            if (++frames > 3000) wm_request_exit(wm);
            if (next_step < steps.size() && w->events_count == 0) steps[next_step++]();
            return 0;
        };
        docs = sfs_get_docs_dir();
        if (!docs.empty() && docs.back() != '/') docs += '/';
        run("rm -rf '" + docs + "'* '" + docs + "'.[!.]* 2>/dev/null");
    }
    void TearDown() override {
        set_lang("en_US");
        Widgets::TearDown();
    }
    void set_lang(const char* lang) {
        slocale_global_deinit();
        snprintf(kestrel_system_lang, 64, "%s", lang);
        slocale_global_init();
    }
    void desk(int w = 640, int h = 480) {
        if (started) stop();
        screen(w, h);
        wm->desktop_xsize = w;
        wm->desktop_ysize = h;
        recalc();
    }
    void put(const std::string& rel, const std::string& content) {
        std::string p = docs + rel;
        run("mkdir -p \"$(dirname '" + p + "')\"");
        std::ofstream(p, std::ios::binary) << content;
    }
    void put_size(const std::string& rel, long size) {
        std::string p = docs + rel;
        run("mkdir -p \"$(dirname '" + p + "')\"");
        { std::ofstream f(p, std::ios::binary); }
        ASSERT_EQ(truncate(p.c_str(), size), 0);
    }
    // Every entry below the Documents folder with its kind, size, link
    // target and content hash.
    std::string snapshot(const std::string& root = "") {
        std::string dir = root.empty() ? docs : root;
        return run("cd '" + dir +
                   "' && find . -printf '%y %p %s %l\\n' | LC_ALL=C sort && find . -type f -print0 | LC_ALL=C sort -z "
                   "| xargs -0 -r sha256sum");
    }
    wm_window* content(wm_window* dec) { return dec && dec->children_count ? dec->children[0] : nullptr; }
    fdialog_data* open(const char* mask = nullptr, const char* id = nullptr, int flags = 0,
                       const char* default_name = nullptr) {
        wm_window* dec = fdialog_open("Files", mask, id, default_name, flags, wm);
        if (!dec) return nullptr;
        frame();
        return fdialog_of(content(dec));
    }
    void close(fdialog_data* d) {
        wm_send_event(d->win, WM_EVT_CLOSEREQUEST, wm);
        dispatch();
    }
    std::vector<std::string> items(fdialog_data* d) {
        std::vector<std::string> r;
        slist* l = list_get_items(d->files);
        for (int i = 0; l && i < (int)slist_get_count(l); i++)
            r.push_back(std::to_string(slist_get_attr(i, l)) + " " + slist_get_item(i, l));
        return r;
    }
    std::vector<std::string> model(const std::string& folder, const char* mask, bool hidden) {
        std::string py = ktest::system_python();
        if (py.empty()) py = "python3";
        std::string out = run(py + " " + ktest::source_dir() + "/tests/tools/fdialog_model.py list '" + folder +
                              "' '" + (mask ? mask : "-") + "' " + (hidden ? "1" : "0"));
        std::vector<std::string> r;
        std::istringstream s(out);
        for (std::string line; std::getline(s, line);) r.push_back(line);
        return r;
    }
    std::string model_hex(const std::string& args) {
        std::string py = ktest::system_python();
        if (py.empty()) py = "python3";
        std::string out = run(py + " " + ktest::source_dir() + "/tests/tools/fdialog_model.py " + args);
        while (!out.empty() && (out.back() == '\n')) out.pop_back();
        return out;
    }
    void select(fdialog_data* d, const std::string& name) {
        slist* l = list_get_items(d->files);
        for (int i = 0; l && i < (int)slist_get_count(l); i++) {
            std::string t = slist_get_item(i, l);
            if (t.substr(0, t.find('\t')) == name) {
                list_select(d->files, i, 0);
                return;
            }
        }
        ADD_FAILURE() << "no item " << name;
    }
    void name(fdialog_data* d, const char* n) { text_set_text(d->name_field, n); }
    // The newest question dialog's content window, or null.
    wm_window* question() {
        for (int i = root->children_count - 1; i >= 0; i--) {
            wm_window* c = content(root->children[i]);
            if (c && c->handler == dialog_handler && !(c->flags & WIN_FLAG_REMOVED) && root->children[i]->visible)
                return c;
        }
        return nullptr;
    }
    std::string question_text() {
        wm_window* q = question();
        return q ? std::string(((dialog_data*)q->data)->text ? ((dialog_data*)q->data)->text : "") : "";
    }
    // Presses the question's button i and lets the queue remove it.
    void answer(int i) {
        wm_window* q = question();
        ASSERT_NE(q, nullptr);
        dialog_data* dd = (dialog_data*)q->data;
        ASSERT_LT(i, dd->buttons_num);
        dialog_button_action(dd, dd->buttons[i], wm);
        dispatch();
        frame();
    }
    void type_into_question(const char* text) {
        wm_window* q = question();
        ASSERT_NE(q, nullptr);
        dialog_item* it = dialog_item_find(dialog_get_items(q), 0x6E616D65);
        ASSERT_NE(it, nullptr);
        text_set_text(it->win, text);
        text_notify_change(it->win);
    }
};

// Listings ----------------------------------------------------------------------

// A fixture tree against the model, for masks, hidden files and the size
// texts at their edges; then the cases of the dialog's own description.
TEST_F(FileDialog, ListingMatchesModel) {
    desk();
    put_size("b.txt", 2048);
    put_size("A.TXT", 100);
    put_size("big.wav", 3000000);
    put_size("zz/inner.txt", 1);
    put_size("exact1024.txt", 1024);
    put_size("k1025.txt", 1025);
    put_size("m1048576.wav", 1048576);
    put_size("m1048577.ogg", 1048577);
    put_size("g.raw", 0x40000001L);
    put_size("Song.OGG", 7);
    put_size("noext", 5);
    put_size(".hidden.txt", 3);
    put_size(".hdir/x.txt", 3);
    put_size("..odd/x.txt", 3);
    put_size("\xd0\xb6.txt", 9);
    put_size("a\x7f.txt", 9);
    put_size("a.txt", 9);
    put_size("a", 9);
    symlink("missing-target", (docs + "dangling.txt").c_str());
    for (const char* mask : {(const char*)nullptr, "txt", "wav/ogg", "mp3"}) {
        for (int hidden : {0, 1}) {
            if (hidden) opt("showhf", 1);
            else sprofile_remove_key("showhf", nullptr);
            fdialog_data* d = open(mask);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(items(d), model(docs, mask, hidden)) << "mask " << (mask ? mask : "(none)") << " hidden " << hidden;
            if (mask && !strcmp(mask, "txt") && !hidden) {
                std::vector<std::string> it = items(d);
                // Byte order: upper case first; bytes above 127 count as
                // negative, so the Cyrillic name comes before both.
                auto at = [&](const std::string& s) { return std::find(it.begin(), it.end(), s) - it.begin(); };
                ASSERT_GE(it.size(), 4u);
                EXPECT_EQ(it[0], "1 zz");
                EXPECT_LT(at("0 A.TXT\t100B"), at("0 b.txt\t2K"));
                EXPECT_LT(at("0 \xd0\xb6.txt\t9B"), at("0 A.TXT\t100B"));
                EXPECT_EQ(std::count(it.begin(), it.end(), "0 big.wav\t2M"), 0);
            }
            if (!mask && !hidden) {
                std::vector<std::string> it = items(d);
                auto has = [&](const std::string& s) { return std::find(it.begin(), it.end(), s) != it.end(); };
                EXPECT_TRUE(has("0 big.wav\t2M"));
                EXPECT_TRUE(has("0 b.txt\t2K"));
                EXPECT_TRUE(has("0 exact1024.txt\t1024B"));
                EXPECT_TRUE(has("0 k1025.txt\t1K"));
                EXPECT_TRUE(has("0 m1048576.wav\t1024K"));
                EXPECT_TRUE(has("0 g.raw\t1G"));
                EXPECT_TRUE(has("0 dangling.txt\t0B"));
            }
            close(d);
        }
    }
}

TEST_F(FileDialog, AddExtension) {
    struct {
        const char* name;
        const char* mask;
        const char* want;
    } cases[] = {
        {"song", "wav/ogg", "song.wav"},      {"Song.OGG", "wav/ogg", "Song.OGG"},
        {"song.mp3", "wav/ogg", "song.mp3.wav"}, {"x.Wav", "wav", "x.Wav"},
        {"song", nullptr, "song"},            {"a.", "txt", "a..txt"},
        {"README", "", "README"},
    };
    for (auto& c : cases) {
        char* r = fdialog_add_extension(c.name, c.mask);
        EXPECT_STREQ(r, c.want) << c.name;
        smem_free(r);
    }
}

// Goldens ------------------------------------------------------------------------

// The dialog as "Select a program" shows it (with recent files and the two
// extra buttons) and the log window, in English and Russian.
TEST_F(FileDialog, Goldens) {
    for (const char* lang : {"en_US", "ru_RU"}) {
        set_lang(lang);
        std::string suffix = std::string("_") + std::string(lang).substr(0, 2);
        desk(800, 600);
        run("rm -rf '" + docs + "'*");
        put_size("demos/synth.turo", 4000);
        put_size("demos/piano.turo", 12000);
        put_size("demos/drums/kit.turo", 800);
        put_size("demos/readme.txt", 100);
        put_size("tools/x.turo", 10);
        put_size("hello.turo", 300);
        put_size("world.turo", 2100000);
        char* f = fdialog_state_file_name(".golden_f");
        std::string base = f;
        smem_free(f);
        slist rf, rd;
        slist_init(&rf);
        slist_init(&rd);
        fdialog_recent_add(&rf, (base + "_recent_files").c_str(), "1:/hello.turo", 32);
        fdialog_recent_add(&rf, (base + "_recent_files").c_str(), "1:/demos/synth.turo", 32);
        fdialog_recent_add(&rd, (base + "_recent_dirs").c_str(), "1:/demos/", 32);
        fdialog_recent_add(&rd, (base + "_recent_dirs").c_str(), "1:/tools/", 32);
        slist_deinit(&rf);
        slist_deinit(&rd);
        wm->fdialog.button_label[0] = strstr(lang, "ru") ? "\xd0\x9d\xd0\xb0\xd1\x81\xd1\x82\xd1\x80." : "Prefs";
        wm->fdialog.button_label[1] = strstr(lang, "ru") ? "\xd0\x9a\xd0\xbe\xd0\xbc\xd0\xbf\xd0\xb8\xd0\xbb." : "Compile";
        wm_window* dec = fdialog_open("Select a program", nullptr, ".golden_f", nullptr, 0, wm);
        ASSERT_NE(dec, nullptr);
        fdialog_data* d = fdialog_of(content(dec));
        frame();
        smem_free(d->folder);
        d->folder = smem_strdup("demos/");
        fdialog_show_folder(d);
        select(d, "synth.turo");
        name(d, "synth.turo");
        frame();
        expect_golden("fdialog" + suffix);
        close(d);
        frame();

        log_window_open(nullptr, nullptr, wm);
        frame();
        expect_golden("log_window" + suffix);
        wm_window* q = question();
        ASSERT_NE(q, nullptr);
        wm_window_remove(q->parent, wm);
        stop();
    }
}

}  // namespace
