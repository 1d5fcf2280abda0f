// The file dialog: listings of a fixture tree against an independent model
// (tests/tools/fdialog_model.py), its state files byte by byte, the Edit
// operations against snapshots of the tree (nothing may be lost or leave the
// Documents disk), modal runs driven by a robot in the frame hook, the log
// window, and goldens in English and Russian.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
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
#include "base/sservices.h"
#include "tests/wm/widget_test_util.h"
#include "wm/fdialog_int.h"

namespace {

std::string run(const std::string& cmd) {
    return ktest::command_output(cmd);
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

class FileDialog : public wmtest::Robot {
protected:
    std::string docs;

    void SetUp() override {
        Robot::SetUp();
        start_robot(3000);
        docs = sfs_get_docs_dir();
        if (!docs.empty() && docs.back() != '/') docs += '/';
        run("rm -rf '" + docs + "'* '" + docs + "'.[!.]* '" + docs + "'..?* 2>/dev/null");
    }
    void TearDown() override {
        set_lang("en_US");
        Robot::TearDown();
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
                   "' && find . -printf '%y %p %s %l\\n' | LC_ALL=C sort && find . -type f -print0 | "
                   "LC_ALL=C sort -z "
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
        std::string out = run(py + " " + ktest::source_dir() + "/tests/tools/fdialog_model.py list '" +
                              folder + "' '" + (mask ? mask : "-") + "' " + (hidden ? "1" : "0"));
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
            if (c && c->handler == dialog_handler && !(c->flags & WIN_FLAG_REMOVED) &&
                root->children[i]->visible)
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
            if (hidden)
                opt("showhf", 1);
            else
                sprofile_remove_key("showhf", nullptr);
            fdialog_data* d = open(mask);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(items(d), model(docs, mask, hidden))
                << "mask " << (mask ? mask : "(none)") << " hidden " << hidden;
            if (mask && !strcmp(mask, "txt") && !hidden) {
                std::vector<std::string> it = items(d);
                // Byte order: upper case first; bytes above 127 count as
                // negative, so the Cyrillic name comes before both.
                auto at = [&](const std::string& s) {
                    return std::find(it.begin(), it.end(), s) - it.begin();
                };
                ASSERT_GE(it.size(), 4u);
                EXPECT_EQ(it[0], "1 zz");
                EXPECT_LT(at("0 A.TXT\t100B"), at("0 b.txt\t2K"));
                EXPECT_LT(at("0 \xd0\xb6.txt\t9B"), at("0 A.TXT\t100B"));
                EXPECT_EQ(std::count(it.begin(), it.end(), "0 big.wav\t2M"), 0);
            }
            if (!mask && !hidden) {
                std::vector<std::string> it = items(d);
                auto has = [&](const std::string& s) {
                    return std::find(it.begin(), it.end(), s) != it.end();
                };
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
        {"song", "wav/ogg", "song.wav"},
        {"Song.OGG", "wav/ogg", "Song.OGG"},
        {"song.mp3", "wav/ogg", "song.mp3.wav"},
        {"x.Wav", "wav", "x.Wav"},
        {"song", nullptr, "song"},
        {"a.", "txt", "a..txt"},
        {"README", "", "README"},
    };
    for (auto& c : cases) {
        char* r = fdialog_add_extension(c.name, c.mask);
        EXPECT_STREQ(r, c.want) << c.name;
        smem_free(r);
    }
}

// State files -------------------------------------------------------------------

// The last-folder file and the positions file, byte for byte against the
// model's struct packing; reading them back restores folder and positions.
TEST_F(FileDialog, StateFilesByteExact) {
    desk();
    put_size("music/drums/k.wav", 10);
    put_size("music/a.wav", 10);
    put_size("b.wav", 10);
    fdialog_data* d = open(nullptr, ".t_f");
    ASSERT_NE(d, nullptr);
    char* base = fdialog_state_file_name(".t_f");
    ASSERT_NE(base, nullptr);
    std::string last = base, pos = std::string(base) + "_dir_pos";
    smem_free(base);
    EXPECT_EQ(last, std::string(sfs_get_appsupport_dir()) + ".t_f");

    // Top folder, item 2 (b.wav after the folder music).
    d->list_pos = 2;
    fdialog_save_last_dir(d);
    EXPECT_EQ(hex(read_all(last)), model_hex("lastdir - 2"));
    smem_free(d->folder);
    d->folder = smem_strdup("music/drums/");
    d->list_pos = 0;
    fdialog_save_last_dir(d);
    EXPECT_EQ(hex(read_all(last)), model_hex("lastdir music/drums/ 0"));

    // Positions: only entries with a position above 0 and a time are written.
    shash_entry* e;
    int created;
    e = shash_lookup("1:/", -1, 1, 0, 0, &created, d->positions);
    e->type = 29000000;
    e->value = 300;
    e = shash_lookup("1:/music/", -1, 1, 0, 0, &created, d->positions);
    e->type = 29000001;
    e->value = 0;  // the first item: kept in memory, not written
    close(d);
    std::string got = hex(read_all(pos));
    // The table's order is its bucket order; one record each way.
    std::string a = model_hex("dirpos 29000000 300 1:/");
    EXPECT_NE(got.find(a), std::string::npos) << got;
    EXPECT_EQ(got.size(), a.size());
    EXPECT_EQ(read_all(pos).substr(4 + 2 + 1), "1:") << "the top folder's record path is two bytes";

    // Reopened: the last folder and its position come back, the name field
    // takes the remembered file.
    put_size("music/drums/k2.wav", 10);
    d = open(nullptr, ".t_f");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->folder, "music/drums/");
    EXPECT_EQ(d->list_pos, 0);
    EXPECT_STREQ(text_get_text(d->name_field), "k.wav");
    EXPECT_STREQ(text_get_text(d->path_field), "music/drums/");
    fdialog_go_up(d);
    fdialog_go_up(d);
    EXPECT_STREQ(d->folder, "");
    EXPECT_EQ(d->list_pos, 300) << "restored from the positions file";
    close(d);
}

// A positions file cut anywhere gives the error of where it ends; the file
// is removed and the records before the cut still work in this dialog.
TEST_F(FileDialog, TruncatedPositionsFile) {
    desk();
    char* base = fdialog_state_file_name(".t_f");
    std::string pos = std::string(base) + "_dir_pos";
    smem_free(base);
    auto bytes = [](const std::string& hx) {
        std::string r;
        for (size_t i = 0; i + 1 < hx.size(); i += 2) r += (char)std::stoi(hx.substr(i, 2), nullptr, 16);
        return r;
    };
    std::string first = bytes(model_hex("dirpos 100 5 1:/a/"));
    std::string second = bytes(model_hex("dirpos 200 200 1:/bb/"));  // position takes 2 bytes
    struct {
        size_t cut;  // bytes of the second record kept
        int error;
    } cases[] = {{2, 1}, {4, 2}, {5, 2}, {6, 3}, {7, 5}, {second.size() - 1, 5}};
    for (auto& c : cases) {
        std::ofstream(pos, std::ios::binary) << first + second.substr(0, c.cut);
        int before = count_of(log_text(), "fdialog_pos_load_table() error " + std::to_string(c.error));
        fdialog_data* d = open(nullptr, ".t_f");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(count_of(log_text(), "fdialog_pos_load_table() error " + std::to_string(c.error)),
                  before + 1)
            << "cut " << c.cut;
        EXPECT_FALSE(exists(pos)) << "cut " << c.cut;
        EXPECT_EQ(shash_get_value("1:/a/", -1, d->positions), 5);
        d->list_pos = -1;
        smem_free(d->folder);
        d->folder = smem_strdup("a/");
        fdialog_restore_pos(d);
        EXPECT_EQ(d->list_pos, 5);
        smem_free(d->folder);
        d->folder = smem_strdup("");
        close(d);
    }
    // A length above 32,767: error 4.
    std::string big = first + std::string("\x01\x00\x00\x00\x05\xff\xff\x02", 8);
    std::ofstream(pos, std::ios::binary) << big;
    fdialog_data* d = open(nullptr, ".t_f");
    EXPECT_EQ(count_of(log_text(), "fdialog_pos_load_table() error 4"), 1);
    EXPECT_FALSE(exists(pos));
    close(d);
}

// 200,000 bytes of records with the default limit are pruned, oldest first,
// until the estimate is at most 65,536; pruned folders keep their positions
// while the dialog is open but are not written again.
TEST_F(FileDialog, PositionsPruned) {
    desk();
    char* base = fdialog_state_file_name(".t_f");
    std::string pos = std::string(base) + "_dir_pos";
    smem_free(base);
    std::string data;
    int n = 0;
    while (data.size() < 200000) {
        char key[64];
        snprintf(key, sizeof(key), "1:/folder%05d", n);
        uint32_t t = 1000 + n;  // older first
        data.append((const char*)&t, 4);
        data += (char)7;
        data += (char)strlen(key);
        data += key;
        n++;
    }
    std::ofstream(pos, std::ios::binary) << data;
    fdialog_data* d = open(nullptr, ".t_f");
    ASSERT_NE(d, nullptr);
    std::string log = log_text();
    int pruned = count_of(log, " - 1:/folder");
    int rec = 4 + 1 + 1 + 14;
    int expect = 0;
    for (long size = (long)data.size(); size > 65536; size -= rec) expect++;
    EXPECT_EQ(pruned, expect);
    EXPECT_NE(log.find(" - 1:/folder00000/;"), std::string::npos) << "the oldest goes first";
    EXPECT_EQ(shash_get_value("1:/folder00000/", -1, d->positions), 7) << "kept for this dialog";
    close(d);
    std::string saved = read_all(pos);
    EXPECT_LE((long)saved.size(), 65536);
    EXPECT_EQ(saved.find("1:/folder00000"), std::string::npos);
    char newest[64];
    snprintf(newest, sizeof(newest), "1:/folder%05d", n - 1);
    EXPECT_NE(saved.find(newest), std::string::npos);
}

// Recent lists: a known entry moves to the front, the maximum drops the
// oldest, a maximum of 0 leaves an empty list; disk roots are no recent
// folders.
TEST_F(FileDialog, RecentLists) {
    desk();
    std::string file = ktest::sandbox_path("recent");
    slist l;
    slist_init(&l);
    auto names = [&] {
        std::string r;
        for (int i = 0; i < (int)slist_get_count(&l); i++) r += std::string(slist_get_item(i, &l)) + ";";
        return r;
    };
    for (const char* p : {"1:/a", "1:/b", "1:/c"}) fdialog_recent_add(&l, file.c_str(), p, 3);
    EXPECT_EQ(names(), "1:/c;1:/b;1:/a;");
    fdialog_recent_add(&l, file.c_str(), "1:/a", 3);
    EXPECT_EQ(names(), "1:/a;1:/c;1:/b;");
    fdialog_recent_add(&l, file.c_str(), "1:/d", 3);
    EXPECT_EQ(names(), "1:/d;1:/a;1:/c;");
    slist back;
    slist_init(&back);
    fdialog_recent_load(&back, file.c_str());
    EXPECT_EQ(slist_get_count(&back), 3u);
    fdialog_recent_add(&l, file.c_str(), "1:/e", 0);
    EXPECT_EQ(names(), "");
    fdialog_recent_load(&back, file.c_str());
    EXPECT_EQ(slist_get_count(&back), 0u);
    slist_deinit(&back);
    slist_deinit(&l);

    fdialog_data* d = open(nullptr, ".r_f");
    ASSERT_NE(d, nullptr);
    smem_free(d->result);
    d->result = smem_strdup("1:/a.wav");
    fdialog_recent_update(d);
    smem_free(d->result);
    d->result = smem_strdup("1:/x/a.wav");
    fdialog_recent_update(d);
    EXPECT_EQ(slist_get_count(&d->recent_files), 2u);
    ASSERT_EQ(slist_get_count(&d->recent_dirs), 1u);
    EXPECT_STREQ(slist_get_item(0, &d->recent_dirs), "1:/x/");
    close(d);
}

// A script's dialog id becomes part of a file name: anything but a plain
// name gets no state files.
TEST_F(FileDialog, DialogIdValidated) {
    desk();
    for (const char* id : {"../../evil", "a/b", "..", "", "x\ny"}) {
        EXPECT_EQ(fdialog_id_valid(id), 0) << id;
        char* f = fdialog_state_file_name(id);
        EXPECT_EQ(f, nullptr) << id;
        smem_free(f);
    }
    std::string sandbox = std::string(sfs_get_appsupport_dir()) + "..";
    std::string before = snapshot(sfs_get_appsupport_dir());
    fdialog_data* d = open(nullptr, "../../evil");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->last_dir_file, nullptr);
    close(d);
    EXPECT_EQ(snapshot(sfs_get_appsupport_dir()), before);
    EXPECT_EQ(run("find '" + sandbox + "/..' -maxdepth 2 -name '*evil*'"), "");
    EXPECT_EQ(fdialog_id_valid(".turoscript_f"), 1);
}

// Edit operations ---------------------------------------------------------------

// Delete asks twice the first time of a run, once after; a selected folder
// goes recursively whatever the name field holds; a file named like the
// second question is still asked about twice.
TEST_F(FileDialog, EditDelete) {
    desk();
    const std::string sure = wm_ui_string(37);
    put("Are you sure you want to perform the following operation?.txt", "x");
    put("b.txt", "b");
    put("d/inner/deep.txt", "deep");
    put("x.txt", "x");
    fdialog_data* d = open("txt");
    ASSERT_NE(d, nullptr);
    name(d, sure.c_str());
    fdialog_operation(d, 0);
    EXPECT_EQ(question_text(), "DELETE " + sure + ".txt?");
    answer(0);
    EXPECT_EQ(question_text(), sure + "\nDELETE " + sure + ".txt?") << "asked again despite the name";
    EXPECT_TRUE(exists(docs + sure + ".txt"));
    answer(0);
    EXPECT_FALSE(exists(docs + sure + ".txt"));
    EXPECT_EQ(question(), nullptr);

    name(d, "b");
    fdialog_operation(d, 0);
    EXPECT_EQ(question_text(), "DELETE b.txt?");
    answer(0);
    EXPECT_EQ(question(), nullptr) << "later deletes ask once";
    EXPECT_FALSE(exists(docs + "b.txt"));

    // "No" keeps the file.
    name(d, "x.txt");
    fdialog_operation(d, 0);
    answer(1);
    EXPECT_TRUE(exists(docs + "x.txt"));

    select(d, "d");
    name(d, "x.txt");
    fdialog_operation(d, 0);
    EXPECT_EQ(question_text(), "DELETE DIRECTORY d?");
    answer(0);
    EXPECT_FALSE(exists(docs + "d"));
    EXPECT_TRUE(exists(docs + "x.txt"));
    EXPECT_NE(log_text().find("Deleting directory: 1:/d\nRet.val = 0\n"), std::string::npos);
    EXPECT_EQ(items(d), model(docs, "txt", false));

    // Delete current directory keeps its own flag: asked twice, then shows
    // the folder above.
    put("music/drums/k.wav", "k");
    smem_free(d->folder);
    d->folder = smem_strdup("music/drums/");
    fdialog_show_folder(d);
    fdialog_operation(d, 6);
    EXPECT_EQ(question_text(), "DELETE CURRENT DIRECTORY (drums) RECURSIVELY?");
    answer(0);
    EXPECT_EQ(question_text(), sure + "\nDELETE CURRENT DIRECTORY (drums) RECURSIVELY?");
    answer(0);
    EXPECT_FALSE(exists(docs + "music/drums"));
    EXPECT_TRUE(exists(docs + "music"));
    EXPECT_STREQ(d->folder, "music/");
    // The top folder is never offered.
    smem_free(d->folder);
    d->folder = smem_strdup("");
    fdialog_operation(d, 6);
    EXPECT_EQ(question(), nullptr);
    close(d);
}

// Rename asks before it replaces anything, empty files and dangling links
// included; "No" leaves both; a name that leaves the folder is refused.
TEST_F(FileDialog, EditRename) {
    desk();
    put("a.txt", "AAA");
    put("b.txt", "");
    symlink("nowhere", (docs + "l.txt").c_str());
    fdialog_data* d = open("txt");
    ASSERT_NE(d, nullptr);
    std::string before = snapshot();
    for (const char* to : {"b.txt", "b", "l.txt"}) {
        name(d, "a.txt");
        fdialog_operation(d, 1);
        ASSERT_NE(question(), nullptr);
        type_into_question(to);
        answer(0);
        EXPECT_EQ(question_text(), std::string("Overwrite?\n") + (strcmp(to, "b") ? to : "b.txt")) << to;
        answer(1);
        EXPECT_EQ(snapshot(), before) << to;
    }
    for (const char* to : {"../up.txt", "/", "sub/x.txt", "", "a.txt"}) {
        name(d, "a.txt");
        fdialog_operation(d, 1);
        type_into_question(to);
        answer(0);
        EXPECT_EQ(question(), nullptr) << to;
        EXPECT_EQ(snapshot(), before) << to;
    }
    name(d, "a.txt");
    fdialog_operation(d, 1);
    type_into_question("c");
    answer(0);
    EXPECT_FALSE(exists(docs + "a.txt"));
    EXPECT_EQ(read_all(docs + "c.txt"), "AAA");
    // "Yes" on the question replaces.
    name(d, "c.txt");
    fdialog_operation(d, 1);
    type_into_question("b.txt");
    answer(0);
    answer(0);
    EXPECT_EQ(read_all(docs + "b.txt"), "AAA");
    EXPECT_FALSE(exists(docs + "c.txt"));
    // Enter in the name field confirms as OK does: typed with keys.
    name(d, "b.txt");
    fdialog_operation(d, 1);
    ASSERT_NE(question(), nullptr);
    push_key(KEY_END);
    for (int i = 0; i < 5; i++) push_key(KEY_BACKSPACE);
    for (char ch : std::string("entered")) push_key(ch);
    push_key(KEY_ENTER);
    dispatch();
    frame();
    EXPECT_EQ(question(), nullptr);
    EXPECT_EQ(read_all(docs + "entered.txt"), "AAA");
    EXPECT_FALSE(exists(docs + "b.txt"));
    close(d);
}

// Paste: a_.wav beside a.wav, README_ beside README, empty files counted as
// taken; a cut moves once; a paste onto itself keeps the source.
TEST_F(FileDialog, EditPaste) {
    desk();
    put("a.wav", "wave");
    put("sub/a.wav", "other");
    put("README", "read");
    put("e.txt", "");
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    name(d, "a.wav");
    fdialog_operation(d, 3);
    smem_free(d->folder);
    d->folder = smem_strdup("sub/");
    fdialog_show_folder(d);
    fdialog_operation(d, 4);
    EXPECT_EQ(read_all(docs + "sub/a_.wav"), "wave");
    EXPECT_EQ(read_all(docs + "sub/a.wav"), "other");
    EXPECT_EQ(read_all(docs + "a.wav"), "wave");
    EXPECT_EQ(wm->fdialog.clip_path, nullptr) << "pasted once";

    fdialog_go_up(d);
    for (const char* n : {"README", "e.txt"}) {
        name(d, n);
        fdialog_operation(d, 3);
        fdialog_operation(d, 4);
    }
    EXPECT_EQ(read_all(docs + "README_"), "read");
    EXPECT_EQ(read_all(docs + "README"), "read");
    EXPECT_TRUE(exists(docs + "e_.txt")) << "an empty file is a taken name";
    EXPECT_TRUE(exists(docs + "e.txt"));

    // Cut and paste onto the same folder: a move to a free name.
    name(d, "e.txt");
    fdialog_operation(d, 2);
    fdialog_operation(d, 4);
    EXPECT_FALSE(exists(docs + "e.txt"));
    EXPECT_TRUE(exists(docs + "e__.txt"));

    // Cut, paste elsewhere, paste again: moved once.
    name(d, "README");
    fdialog_operation(d, 2);
    smem_free(d->folder);
    d->folder = smem_strdup("sub/");
    fdialog_show_folder(d);
    fdialog_operation(d, 4);
    EXPECT_EQ(read_all(docs + "sub/README"), "read");
    EXPECT_FALSE(exists(docs + "README"));
    std::string before = snapshot();
    fdialog_operation(d, 4);
    EXPECT_EQ(snapshot(), before);
    close(d);
}

// A move across file systems onto a full disk (a 64 KiB tmpfs): the move
// fails, the source stays, nothing is left half-written, the clipboard
// keeps the file. Mounting needs root (or a mount namespace of one's own).
TEST_F(FileDialog, EditPasteOntoFullDisk) {
    desk();
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 251);
    put("big.bin", big);
    run("mkdir -p '" + docs + "small'");
    if (mount("tmpfs", (docs + "small").c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "mounting a tmpfs is not allowed here: " << strerror(errno);
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    std::string before = snapshot();
    name(d, "big.bin");
    fdialog_operation(d, 2);
    smem_free(d->folder);
    d->folder = smem_strdup("small/");
    fdialog_show_folder(d);
    fdialog_operation(d, 4);
    EXPECT_EQ(read_all(docs + "big.bin"), big) << "a failed move keeps its source";
    EXPECT_EQ(snapshot(), before) << "nothing left on the full disk";
    EXPECT_NE(wm->fdialog.clip_path, nullptr) << "a failed paste keeps the clipboard";
    umount((docs + "small").c_str());
    fdialog_go_up(d);
    close(d);
}

// A copy under a file size limit of the process: the copy fails and
// nothing is left half-written.
TEST_F(FileDialog, EditCopyUnderFileSizeLimit) {
    desk();
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 251);
    put("big.bin", big);
    run("mkdir -p '" + docs + "small'");
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 65536;
    signal(SIGXFSZ, SIG_IGN);
    std::string before = snapshot();
    name(d, "big.bin");
    fdialog_operation(d, 3);
    smem_free(d->folder);
    d->folder = smem_strdup("small/");
    fdialog_show_folder(d);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    fdialog_operation(d, 4);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(snapshot(), before) << "nothing left half-written";
    EXPECT_EQ(read_all(docs + "big.bin"), big);
    close(d);
}

// Folders that would lead out of the disk: a recent folder "1:/../", a
// last-folder file naming "../", a name "..". Nothing outside changes and
// Delete current directory never reaches the disk's parent.
TEST_F(FileDialog, EditDotDotFolders) {
    desk();
    put("keep.txt", "k");
    std::string sandbox = docs + "../";
    char* base = fdialog_state_file_name(".dd_f");
    std::string b = base;
    smem_free(base);
    slist rd;
    slist_init(&rd);
    for (const char* p : {"1:/../", "1:/a/../../", "1:/./", "1:/ok/"}) slist_add_item(p, 0, &rd);
    put("ok/in.txt", "i");
    slist_save((b + "_recent_dirs").c_str(), &rd);
    slist_deinit(&rd);
    std::ofstream(b, std::ios::binary) << std::string(
        "1:/\0"
        "1:/\0"
        "../\0\0\0\0\0",
        17);
    fdialog_data* d = open(nullptr, ".dd_f");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->folder, "") << "the last folder ../ is refused";
    // A click on each entry; the fourth, a plain folder, is entered.
    for (int i = 0; i < 4; i++) {
        wm_window* l = d->recent_dirs_list;
        int y = l->screen_y + i * wm->metrics.list_item_ysize + wm->metrics.list_item_ysize / 2;
        down(l->screen_x + 4, y);
        up(l->screen_x + 4, y);
        frame();
        EXPECT_STREQ(d->folder, i == 3 ? "ok/" : "") << i;
        if (i == 3) break;
        fdialog_operation(d, 6);
        EXPECT_EQ(question(), nullptr) << i;
    }
    close(d);
    EXPECT_TRUE(exists(docs + "keep.txt"));
    EXPECT_TRUE(exists(docs + "ok/in.txt"));
    EXPECT_TRUE(exists(sandbox + "docs"));
}

// A folder linked into Documents from outside: its files are listed, and
// the dialog takes them for loading and saving (the file layer follows the
// link); a name that would leave the folder is answered with what is wrong.
TEST_F(FileDialog, LinkedFolderFilesCanBeChosen) {
    desk();
    std::string out = ktest::sandbox_path("linked_target/");
    run("rm -rf '" + out + "' && mkdir -p '" + out + "' && echo tune > '" + out + "song.txt'");
    symlink(out.c_str(), (docs + "linked").c_str());
    put("top.txt", "t");
    struct {
        int flags;
        const char* typed;
        const char* result;  // none: refused
        const char* message;
    } cases[] = {
        {FDIALOG_FLAG_LOAD, "song.txt", "1:/linked/song.txt", nullptr},
        {0, "new", "1:/linked/new.txt", nullptr},
        {FDIALOG_FLAG_LOAD, "../top.txt", nullptr, "Not a file name:\n../top.txt"},
        {0, "a/./b.txt", nullptr, "Not a file name:\na/./b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        fdialog_data* d = open("txt", nullptr, c.flags);
        ASSERT_NE(d, nullptr);
        wm_window_set_action(d->win, fdialog_result_callback, nullptr, wm);
        wm->fdialog.result = (char*)smem_free(wm->fdialog.result);
        smem_free(d->folder);
        d->folder = smem_strdup("linked/");
        fdialog_show_folder(d);
        EXPECT_EQ(items(d), std::vector<std::string>({"0 song.txt\t5B"}));
        name(d, c.typed);
        d->ok_button->action_handler(d->ok_button->action_user_data, d->ok_button, wm);
        dispatch();
        frame();
        EXPECT_STREQ(wm->fdialog.result, c.result);
        if (c.message) {
            EXPECT_EQ(question_text(), c.message);
            answer(0);
            close(d);
        }
    }
    EXPECT_EQ(read_all(out + "song.txt"), "tune\n");
    wm->fdialog.result = (char*)smem_free(wm->fdialog.result);
}

// Links: a link in a folder the system won't let us change (a read-only
// mount where allowed) and a link to a folder outside the disk. Deleting the
// links never touches their targets; nothing is done inside the outside
// folder.
TEST_F(FileDialog, EditLinks) {
    desk();
    std::string out = ktest::sandbox_path("outside/");
    run("mkdir -p '" + out + "dir' && echo secret > '" + out + "secret.txt' && echo s > '" + out +
        "dir/s.txt'");
    run("mkdir -p '" + docs + "ro'");
    symlink((out + "secret.txt").c_str(), (docs + "ro/link").c_str());
    symlink((out + "dir").c_str(), (docs + "ro/link_dir").c_str());
    put("plain.txt", "p");
    bool ro = mount((docs + "ro").c_str(), (docs + "ro").c_str(), nullptr, MS_BIND, nullptr) == 0 &&
              mount(nullptr, (docs + "ro").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    if (!ro) printf("read-only bind mount not allowed here: the links are in a plain folder\n");
    std::string outside = snapshot(out);
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    wm->fdialog.delete_confirmed = 1;
    smem_free(d->folder);
    d->folder = smem_strdup("ro/");
    fdialog_show_folder(d);
    select(d, "link_dir");
    fdialog_operation(d, 0);
    answer(0);
    name(d, "link");
    list_get_items(d->files)->selected = -1;
    fdialog_operation(d, 0);
    answer(0);
    EXPECT_EQ(snapshot(out), outside);
    if (ro) {
        EXPECT_TRUE(exists(docs + "ro/link"));
    }

    // Inside the linked folder (when it is still there): nothing acts.
    if (exists(docs + "ro/link_dir")) {
        smem_free(d->folder);
        d->folder = smem_strdup("ro/link_dir/");
        fdialog_show_folder(d);
        name(d, "s.txt");
        fdialog_operation(d, 0);
        EXPECT_EQ(question(), nullptr);
        name(d, "s.txt");
        fdialog_operation(d, 1);
        EXPECT_EQ(question(), nullptr);
        fdialog_go_up(d);
        fdialog_go_up(d);
        name(d, "plain.txt");
        fdialog_operation(d, 3);
        smem_free(d->folder);
        d->folder = smem_strdup("ro/link_dir/");
        fdialog_show_folder(d);
        fdialog_operation(d, 4);
        fdialog_operation(d, 5);
        EXPECT_EQ(question() != nullptr, true);  // the name is asked; creating is refused below
        type_into_question("new");
        answer(0);
        // Delete current directory on the linked folder removes the link at
        // most, never what it points to.
        fdialog_operation(d, 6);
        wm->fdialog.dir_delete_confirmed = 1;
        answer(0);
    }
    EXPECT_EQ(snapshot(out), outside);
    EXPECT_TRUE(exists(docs + "plain.txt"));
    close(d);
    if (ro) umount((docs + "ro").c_str());
}

// Folder paths past 2,048 bytes: the listing refuses them (never lists a cut
// path), a move out of and back into them works on the whole path, and past
// the system's limit everything is refused.
TEST_F(FileDialog, EditLongPaths) {
    desk();
    std::string name120(120, 'n');
    std::string rel;
    while (rel.size() < 2100) rel += name120 + "/";
    ASSERT_EQ(system(("mkdir -p '" + docs + rel + "'").c_str()), 0);
    put(rel + "f.txt", "long");
    put("top.txt", "top");
    std::string before = snapshot();
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    smem_free(d->folder);
    d->folder = smem_strdup(rel.c_str());
    fdialog_show_folder(d);
    name(d, "f.txt");
    fdialog_operation(d, 2);
    ASSERT_NE(wm->fdialog.clip_path, nullptr);
    fdialog_operation(d, 4);  // onto itself: a move to f_.txt
    EXPECT_TRUE(exists(docs + rel + "f_.txt"));
    name(d, "f_.txt");
    fdialog_operation(d, 2);
    smem_free(d->folder);
    d->folder = smem_strdup("");
    fdialog_show_folder(d);
    fdialog_operation(d, 4);
    EXPECT_EQ(read_all(docs + "f_.txt"), "long");
    // Beyond the system's path limit: refused, nothing changes.
    std::string deeper = rel;
    while (deeper.size() < 4200) deeper += name120 + "/";
    std::string snap = snapshot();
    smem_free(d->folder);
    d->folder = smem_strdup(deeper.c_str());
    fdialog_show_folder(d);
    EXPECT_EQ(items(d).size(), 0u);
    fdialog_operation(d, 6);
    if (question()) answer(0);
    if (question()) answer(0);
    name(d, "x.txt");
    fdialog_operation(d, 3);
    EXPECT_EQ(wm->fdialog.clip_path, nullptr);
    EXPECT_EQ(snapshot(), snap);
    smem_free(d->folder);
    d->folder = smem_strdup("");
    close(d);
    // The moves changed nothing but the file's place and name.
    ASSERT_EQ(rename((docs + "f_.txt").c_str(), (docs + rel + "f.txt").c_str()), 0);
    EXPECT_EQ(snapshot(), before);
}

// Create directory: a plain name makes a folder; ".." or a path is refused.
TEST_F(FileDialog, EditCreateDirectory) {
    desk();
    fdialog_data* d = open();
    ASSERT_NE(d, nullptr);
    for (const char* n : {"..", ".", "a/b", "../x", ""}) {
        fdialog_operation(d, 5);
        type_into_question(n);
        answer(0);
    }
    EXPECT_EQ(run("ls -A '" + docs + "'"), "");
    fdialog_operation(d, 5);
    type_into_question("new");
    answer(0);
    struct stat st;
    EXPECT_EQ(stat((docs + "new").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(items(d), std::vector<std::string>{"1 new"});
    close(d);
}

// Names with control characters ---------------------------------------------------

// File and folder names holding a tab (the list's own separator), a newline,
// a carriage return and other control bytes: listed as "name<TAB>size",
// opened, deleted, renamed, copied and pasted as themselves, never as the
// file whose name is their part before the tab. After every operation the
// tree equals a copy of the tree before it with only the expected change.
TEST_F(FileDialog, ControlCharacterNames) {
    desk();
    const std::string tab_file = "a\tb.turo", nl_file = "n\nl.turo", cr_file = "c\rr.turo",
                      ctl_file = "x\x01\x1b\x7f.turo", sized_file = "t\t5K.turo";
    put("a.turo", "plain a");
    put(tab_file, "tab");
    put(nl_file, "newline");
    put(cr_file, "return");
    put(ctl_file, "control");
    put(sized_file, "looks sized");
    put("keep/inner.turo", "keep me");
    ASSERT_EQ(mkdir((docs + "keep\tme").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((docs + "k\ne\rp").c_str(), 0777), 0);

    auto click_item = [this](fdialog_data* d, const std::string& text) {
        slist* l = list_get_items(d->files);
        for (int i = 0; l && i < (int)slist_get_count(l); i++)
            if (text == slist_get_item(i, l)) {
                int y = d->files->screen_y + (i - l->scroll_offset) * wm->metrics.list_item_ysize +
                        wm->metrics.list_item_ysize / 2;
                down(d->files->screen_x + 4, y);
                up(d->files->screen_x + 4, y);
                return;
            }
        ADD_FAILURE() << "no item " << hex(text);
    };
    auto select_item = [](fdialog_data* d, const std::string& text) {
        slist* l = list_get_items(d->files);
        for (int i = 0; l && i < (int)slist_get_count(l); i++)
            if (text == slist_get_item(i, l)) {
                list_select(d->files, i, 0);
                return;
            }
        ADD_FAILURE() << "no item " << hex(text);
    };
    // A copy of the tree with one change made by hand, to compare with.
    std::string expect_root = ktest::sandbox_path("expected_tree");
    auto expected = [&](const std::function<void(const std::string&)>& change) {
        run("rm -rf '" + expect_root + "' && cp -a '" + docs + "' '" + expect_root + "'");
        change(expect_root + "/");
        return snapshot(expect_root);
    };

    // The listing: files as "name<TAB>size", folders as their names.
    fdialog_data* d = open("turo");
    ASSERT_NE(d, nullptr);
    std::vector<std::string> want = {
        "0 a\tb.turo\t3B",          "0 a.turo\t7B", "0 c\rr.turo\t6B", "0 n\nl.turo\t7B", "0 t\t5K.turo\t11B",
        "0 x\x01\x1b\x7f.turo\t7B", "1 k\ne\rp",    "1 keep",          "1 keep\tme"};
    // (A name that starts another keeps its listing order.)
    std::vector<std::string> got = items(d);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    close(d);

    // Open: a click fills the name field with the whole name; OK accepts it.
    auto dlg = [this] { return fdialog_of(wm_window_find_by_handler(root, fdialog_handler)); };
    for (const std::string& n : {tab_file, nl_file, cr_file, ctl_file, sized_file}) {
        SCOPED_TRACE(hex(n));
        steps = {[&] {
                     slist* l = list_get_items(dlg()->files);
                     for (int i = 0; i < (int)slist_get_count(l); i++) {
                         std::string t = slist_get_item(i, l);
                         if (t.rfind(n + "\t", 0) == 0 && t.find('\t', n.size() + 1) == std::string::npos)
                             click_item(dlg(), t);
                     }
                 },
                 [&] {
                     EXPECT_EQ(hex(text_get_text(dlg()->name_field)), hex(n));
                     dlg()->ok_button->action_handler(dlg()->ok_button->action_user_data, dlg()->ok_button,
                                                      wm);
                 }};
        next_step = 0;
        const char* r = fdialog_run("Open", "turo", ".cc_f", nullptr, FDIALOG_FLAG_LOAD, wm);
        EXPECT_EQ(hex(r ? r : ""), hex("1:/" + n));
        EXPECT_EQ(next_step, steps.size());
        frame();
    }
    // The recent entry of a tab name picks that file again.
    steps = {[&] {
                 wm_window* l = dlg()->recent_files_list;
                 int y = l->screen_y + wm->metrics.list_item_ysize / 2;
                 down(l->screen_x + 4, y);
                 up(l->screen_x + 4, y);
             },
             [&] {
                 EXPECT_EQ(hex(text_get_text(dlg()->name_field)), hex(sized_file));
                 wm_send_event(dlg()->win, WM_EVT_CLOSEREQUEST, wm);
             }};
    next_step = 0;
    EXPECT_EQ(fdialog_run("Open", "turo", ".cc_f", nullptr, FDIALOG_FLAG_LOAD, wm), nullptr);
    EXPECT_EQ(next_step, steps.size());
    frame();

    d = open("turo");
    ASSERT_NE(d, nullptr);
    wm->fdialog.delete_confirmed = 1;

    // Delete: the folder "keep<TAB>me" goes, "keep" and its file stay.
    std::string want_tree = expected([](const std::string& r) { rmdir((r + "keep\tme").c_str()); });
    select_item(d, "keep\tme");
    fdialog_operation(d, 0);
    EXPECT_EQ(hex(question_text()), hex("DELETE DIRECTORY keep\tme?"));
    answer(0);
    EXPECT_EQ(snapshot(), want_tree);
    // A file with a tab, and the folder with a newline and a return.
    want_tree = expected([&](const std::string& r) { unlink((r + tab_file).c_str()); });
    click_item(d, tab_file + "\t3B");
    fdialog_operation(d, 0);
    answer(0);
    EXPECT_EQ(snapshot(), want_tree);
    want_tree = expected([](const std::string& r) { rmdir((r + "k\ne\rp").c_str()); });
    select_item(d, "k\ne\rp");
    fdialog_operation(d, 0);
    answer(0);
    EXPECT_EQ(snapshot(), want_tree);

    // Rename: from a name with a newline to one with a tab, and back to a
    // plain name; the content goes along.
    want_tree =
        expected([&](const std::string& r) { rename((r + nl_file).c_str(), (r + "r\tx.turo").c_str()); });
    click_item(d, nl_file + "\t7B");
    fdialog_operation(d, 1);
    type_into_question("r\tx");
    answer(0);
    EXPECT_EQ(snapshot(), want_tree);
    want_tree =
        expected([&](const std::string& r) { rename((r + sized_file).c_str(), (r + "plain.turo").c_str()); });
    click_item(d, sized_file + "\t11B");
    fdialog_operation(d, 1);
    type_into_question("plain");
    answer(0);
    EXPECT_EQ(snapshot(), want_tree);

    // Copy and paste into "keep", twice (the second gets a "_"); a cut of a
    // name with a return moves it there.
    want_tree = expected([&](const std::string& r) {
        run("cp '" + r + ctl_file + "' '" + r + "keep/" + ctl_file + "'");
        run("cp '" + r + ctl_file + "' '" + r + "keep/x\x01\x1b\x7f_.turo'");
        run("mv '" + r + cr_file + "' '" + r + "keep/" + cr_file + "'");
    });
    click_item(d, ctl_file + "\t7B");
    fdialog_operation(d, 3);
    click_item(d, "keep");
    ASSERT_STREQ(d->folder, "keep/");
    fdialog_operation(d, 4);
    fdialog_go_up(d);
    click_item(d, ctl_file + "\t7B");
    fdialog_operation(d, 3);
    click_item(d, "keep");
    fdialog_operation(d, 4);
    fdialog_go_up(d);
    click_item(d, cr_file + "\t6B");
    fdialog_operation(d, 2);
    click_item(d, "keep");
    fdialog_operation(d, 4);
    EXPECT_EQ(snapshot(), want_tree);
    close(d);
}

// Modal runs -------------------------------------------------------------------

// The dialog as a user drives it: keys and clicks from a robot in the frame
// hook while fdialog_run runs its loop.
TEST_F(FileDialog, ModalRun) {
    desk();
    put("a.txt", "AAA");
    put("e.txt", "");
    auto dlg = [this] { return fdialog_of(wm_window_find_by_handler(root, fdialog_handler)); };
    auto click = [this](wm_window* w) {
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, w->screen_x + w->xsize / 2,
                      w->screen_y + w->ysize / 2, KEY_MOUSE_LEFT, 0, 1024, wm);
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, w->screen_x + w->xsize / 2,
                      w->screen_y + w->ysize / 2, KEY_MOUSE_LEFT, 0, 1024, wm);
    };
    auto key = [this](int k) {
        wm_push_event(nullptr, WM_EVT_BUTTONDOWN, 0, 0, 0, k, 0, 1024, wm);
        wm_push_event(nullptr, WM_EVT_BUTTONUP, 0, 0, 0, k, 0, 1024, wm);
    };

    // Down selects a.txt (the name field follows), Enter accepts; a second
    // run inside the first returns at once.
    steps = {[&] {
                 EXPECT_EQ(fdialog_run("again", nullptr, nullptr, nullptr, 0, wm), nullptr);
                 key(KEY_DOWN);
             },
             [&] {
                 EXPECT_STREQ(text_get_text(dlg()->name_field), "a.txt");
                 key(KEY_ENTER);
             }};
    const char* r = fdialog_run("Open", "txt", ".m_f", nullptr, FDIALOG_FLAG_LOAD, wm);
    EXPECT_STREQ(r, "1:/a.txt");
    EXPECT_EQ(next_step, steps.size());
    EXPECT_EQ(wm->fdialog.running, 0);
    frame();

    // An empty file with the load flag: the message, the dialog stays;
    // Escape in the list cancels.
    steps = {[&] {
                 EXPECT_EQ(dlg()->list_pos, 0) << "the position of the last run";
                 key(KEY_DOWN);
             },
             [&] { key(KEY_ENTER); },
             [&] {
                 EXPECT_EQ(question_text(), "The file is empty or does not exist");
                 answer(0);
             },
             [&] {
                 ASSERT_NE(dlg(), nullptr);
                 wm_set_focus(dlg()->files, wm);
                 key(KEY_ESCAPE);
             }};
    next_step = 0;
    r = fdialog_run("Open", "txt", ".m_f", nullptr, FDIALOG_FLAG_LOAD, wm);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(next_step, steps.size());
    frame();

    // Save with the overwrite question: "No" keeps the dialog, "Yes" takes
    // the name; an empty existing file is not asked about (nothing to lose).
    steps = {[&] {
                 text_set_text(dlg()->name_field, "a");
                 click(dlg()->ok_button);
             },
             [&] {
                 EXPECT_EQ(question_text(), "Overwrite?\na.txt");
                 answer(1);
             },
             [&] {
                 ASSERT_NE(dlg(), nullptr);
                 click(dlg()->ok_button);
             },
             [&] { answer(0); }};
    next_step = 0;
    r = fdialog_run("Save", "txt", ".m_f", nullptr, FDIALOG_FLAG_OVERWRITE, wm);
    EXPECT_STREQ(r, "1:/a.txt");
    frame();
    steps = {[&] { click(dlg()->ok_button); },
             [&] {
                 EXPECT_EQ(question_text(), "The file is empty or does not exist");
                 answer(0);
             },
             [&] {
                 wm_set_focus(dlg()->files, wm);
                 key(KEY_ESCAPE);
             }};
    next_step = 0;
    r = fdialog_run("Save", "txt", ".m_f", "e.txt", FDIALOG_FLAG_OVERWRITE | FDIALOG_FLAG_LOAD, wm);
    EXPECT_EQ(r, nullptr) << "load and overwrite: the empty file is refused, no question";
    EXPECT_EQ(next_step, steps.size());
    EXPECT_EQ(wm->exit_request, 0);
    frame();

    // The recent lists and the state files hold the accepted file.
    char* base = fdialog_state_file_name(".m_f");
    slist l;
    slist_init(&l);
    fdialog_recent_load(&l, (std::string(base) + "_recent_files").c_str());
    ASSERT_EQ(slist_get_count(&l), 1u);
    EXPECT_STREQ(slist_get_item(0, &l), "1:/a.txt");
    slist_deinit(&l);
    smem_free(base);
}

// The log window: its text, Copy through a scratch file that does not stay,
// Save log over an existing file without a question, Send log's subject and
// body.
namespace logwin {
std::string copied, mail_to, mail_subject, mail_body;
int copy_hook(void*, const char* path) {
    char* real = sfs_make_filename(nullptr, path, SFS_MAKE_REAL);
    copied = read_all(real);
    smem_free(real);
    return 0;
}
void mail_hook(kestrel_engine*, const char* a, const char* s, const char* b) {
    mail_to = a ? a : "";
    mail_subject = s ? s : "";
    mail_body = b ? b : "";
}
}  // namespace logwin

TEST_F(FileDialog, LogWindow) {
    desk();
    for (int i = 0; i < 20; i++) slog_printf("line %02d of the log, some words to fill it up\n", i);
    std::string log = read_all(slog_get_path());
    ASSERT_GT(log.size(), 900u);
    log_window_open(nullptr, "", wm);
    EXPECT_EQ(question_text(), "log: ... " + log.substr(log.size() - 256));
    answer(0);
    EXPECT_EQ(question(), nullptr);

    // The tail is taken before the error line is logged.
    log = read_all(slog_get_path());
    log_window_open("Load error", "x.turo", wm);
    EXPECT_EQ(question_text(), "Load error x.turo\n\nlog: ... " + log.substr(log.size() - 256));
    log = read_all(slog_get_path());
    EXPECT_NE(log.find("Error: Load error x.turo\n"), std::string::npos);

    kestrel_platform_services svc{};
    svc.copy = logwin::copy_hook;
    svc.send_mail = logwin::mail_hook;
    kestrel_set_platform_services(&svc);
    answer(2);
    EXPECT_FALSE(exists(std::string(sfs_get_temp_dir()) + "log_tmp_buf"));
    log = read_all(slog_get_path());
    EXPECT_EQ(logwin::copied, log.substr(log.size() > 0x80000 ? log.size() - 0x80000 : 0));

    slog_set_report_info("Lumen Weave 2026-12-14", "reports@example.org");
    log_window_open(nullptr, nullptr, wm);
    answer(3);
    EXPECT_EQ(logwin::mail_to, "reports@example.org");
    EXPECT_EQ(logwin::mail_subject, "Lumen Weave 2026-12-14 log");
    EXPECT_NE(logwin::mail_body.find("line 19 of the log"), std::string::npos);

    // Save log: the file dialog opens with log.txt; OK replaces the old file.
    put("log.txt", "old text");
    log_window_open(nullptr, nullptr, wm);
    steps = {[&] {
        fdialog_data* d = fdialog_of(wm_window_find_by_handler(root, fdialog_handler));
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(text_get_text(d->name_field), "log.txt");
        wm_window* ok = d->ok_button;
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONDOWN, 0, ok->screen_x + 2, ok->screen_y + 2, KEY_MOUSE_LEFT,
                      0, 1024, wm);
        wm_push_event(nullptr, WM_EVT_MOUSEBUTTONUP, 0, ok->screen_x + 2, ok->screen_y + 2, KEY_MOUSE_LEFT, 0,
                      1024, wm);
    }};
    next_step = 0;
    answer(1);
    EXPECT_EQ(next_step, 1u);
    std::string saved = read_all(docs + "log.txt");
    EXPECT_NE(saved, "old text");
    EXPECT_NE(saved.find("line 19 of the log"), std::string::npos);

    // Save log while a file dialog runs (the preferences were opened from
    // it): a second save dialog opens beside it, not modal; OK saves.
    put("log.txt", "old text");
    wm->fdialog.running = 1;
    log_window_open(nullptr, nullptr, wm);
    answer(1);
    fdialog_data* d = fdialog_of(wm_window_find_by_handler(root, fdialog_handler));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->win->name, "Save log");
    EXPECT_STREQ(text_get_text(d->name_field), "log.txt");
    d->ok_button->action_handler(d->ok_button->action_user_data, d->ok_button, wm);
    dispatch();
    frame();
    EXPECT_EQ(wm_window_find_by_handler(root, fdialog_handler), nullptr);
    wm->fdialog.running = 0;
    saved = read_all(docs + "log.txt");
    EXPECT_NE(saved, "old text");
    EXPECT_NE(saved.find("line 19 of the log"), std::string::npos);
    kestrel_set_platform_services(nullptr);
    frame();
}

// Layout and preview -----------------------------------------------------------

// Without recent entries, or with "nofrecent", the recent panel takes no
// room (and "nofrecent" makes the dialog 4 x C narrower); a narrow dialog
// puts "Path:" and the path on a row of their own, pushing the list down.
TEST_F(FileDialog, LayoutEdges) {
    desk(1600, 900);
    put("x.txt", "x");
    wm_window* dec = fdialog_open("Files", nullptr, ".lay_f", nullptr, 0, wm);
    fdialog_data* d = fdialog_of(content(dec));
    frame();
    int wide = d->win->xsize;
    EXPECT_EQ(d->recent_panel->xsize, 0);
    EXPECT_EQ(d->main_panel->x, 0);
    EXPECT_EQ(wm_window_find_by_name(d->win, wm_ui_string(144), label_handler), nullptr);
    int list_y = d->files->y;
    close(d);
    opt("nofrecent", 1);
    dec = fdialog_open("Files", nullptr, ".lay_f", nullptr, 0, wm);
    d = fdialog_of(content(dec));
    frame();
    EXPECT_EQ(d->win->xsize, wide - 4 * wm->metrics.control_size);
    close(d);
    sprofile_remove_key("nofrecent", nullptr);

    // A recent entry: the panel shows at the left.
    slist l;
    slist_init(&l);
    char* base = fdialog_state_file_name(".lay_f");
    fdialog_recent_add(&l, (std::string(base) + "_recent_files").c_str(), "1:/x.txt", 32);
    smem_free(base);
    slist_deinit(&l);
    dec = fdialog_open("Files", nullptr, ".lay_f", nullptr, 0, wm);
    d = fdialog_of(content(dec));
    frame();
    EXPECT_GT(d->recent_panel->xsize, 0);
    EXPECT_EQ(d->main_panel->x, d->recent_panel->x + d->recent_panel->xsize);
    close(d);

    // A very large interface in a small window: the path gets its own row.
    desk(200, 400);
    wm->metrics.large_dialog_xsize = 2 * wm->metrics.control_size;
    opt("nofrecent", 1);
    dec = fdialog_open("Files", nullptr, nullptr, nullptr, 0, wm);
    d = fdialog_of(content(dec));
    frame();
    int X = wm->metrics.spacing + d->up_button->xsize + wm->metrics.half_spacing + d->top_button->xsize +
            wm->metrics.half_spacing;
    if (X > d->win->xsize / 2) {
        EXPECT_NE(wm_window_find_by_name(d->win, wm_ui_string(144), label_handler), nullptr);
        EXPECT_EQ(d->files->y, list_y + wm->metrics.text_line_ysize + wm->metrics.spacing);
    } else {
        ADD_FAILURE() << "the dialog is not narrow enough: " << d->win->xsize;
    }
    close(d);
}

namespace preview {
std::vector<std::string> calls;
void handler(fdialog_preview_request* r, window_manager*) {
    calls.push_back(std::to_string(r->code) + (r->path && r->path[0] ? std::string(" ") + r->path : ""));
}
}  // namespace preview

// The preview panel: the button opens and closes it, a picked file is told,
// the state is kept in the profile and the panel opens again next time.
TEST_F(FileDialog, Preview) {
    desk();
    put("a.wav", "a");
    preview::calls.clear();
    sprofile_remove_key("fpreview", nullptr);
    wm->fdialog.preview_label = "Preview";
    wm->fdialog.preview_handler = preview::handler;
    fdialog_data* d = open("wav");
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->preview_button, nullptr);
    EXPECT_TRUE(preview::calls.empty());
    d->preview_button->action_handler(d->preview_button->action_user_data, d->preview_button, wm);
    EXPECT_EQ(d->preview_on, 1);
    EXPECT_EQ(sprofile_get_int_value("fpreview", 0, nullptr), 1);
    // A click on the file in the list.
    frame();
    wm_window* l = d->files;
    down(l->screen_x + 4, l->screen_y + wm->metrics.list_item_ysize / 2);
    up(l->screen_x + 4, l->screen_y + wm->metrics.list_item_ysize / 2);
    frame();
    close(d);
    EXPECT_EQ(preview::calls, (std::vector<std::string>{"1", "3 1:/a.wav", "2"}));
    preview::calls.clear();
    wm->fdialog.preview_label = "Preview";
    wm->fdialog.preview_handler = preview::handler;
    d = open("wav");
    EXPECT_EQ(d->preview_on, 1) << "opened again from the profile";
    close(d);
    EXPECT_EQ(preview::calls, (std::vector<std::string>{"1", "2"}));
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
        wm->fdialog.button_label[0] =
            strstr(lang, "ru") ? "\xd0\x9d\xd0\xb0\xd1\x81\xd1\x82\xd1\x80." : "Prefs";
        wm->fdialog.button_label[1] =
            strstr(lang, "ru") ? "\xd0\x9a\xd0\xbe\xd0\xbc\xd0\xbf\xd0\xb8\xd0\xbb." : "Compile";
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
