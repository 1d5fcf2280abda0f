// The profile: parsing, get/set/remove, option strings, the save that keeps
// comments and order, the file list, and the interface language choice.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sfs.h"
#include "base/slog.h"
#include "base/smem.h"
#include "base/sprofile.h"

namespace {

// The order matters: loading takes the first file that exists, and saving with none present
// creates the last. The empty string ends the list, and the loops below stop at it.
const char* const kFiles[] = {"1:/lweave_config.ini", "2:/lweave_config.ini", ""};

// Turns a virtual path into one the standard streams can open. The returned block must be freed
// here, or the usage check in TearDown would count it. A null result becomes "".
std::string real(const std::string& virt) {
    char* r = sfs_make_filename(nullptr, virt.c_str(), SFS_MAKE_REAL);
    std::string s = r ? r : "";
    smem_free(r);
    return s;
}

bool file_exists(const std::string& virt) {
    return std::ifstream(real(virt)).good();
}

// A missing file reads as "", the same as an empty one; file_exists tells them apart.
std::string read_file(const std::string& virt) {
    std::ifstream f(real(virt), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces the old contents. The stream closes on return, so the data is in the file before a load
// that follows.
void write_file(const std::string& virt, const std::string& data) {
    std::ofstream f(real(virt), std::ios::binary);
    f << data;
}

// Gives each test a zeroed profile p, the file list above and no files left from earlier tests.
// Memory tracking starts first and stops last, because the leak check needs everything else to be
// released before it runs.
class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        smem_global_init();
        sfs_global_init();
        sprofile_set_files(kFiles);
        // The profile must start zeroed, since loading and closing work on whatever state it
        // holds.
        memset((void*)&p, 0, sizeof(p));
        for (int i = 0; kFiles[i][0]; i++) sfs_remove_file(kFiles[i]);
    }
    void TearDown() override {
        sprofile_close(&p);
        // Null stands for the default profile, which some tests load; it has to be closed too.
        sprofile_close(nullptr);
        for (int i = 0; kFiles[i][0]; i++) sfs_remove_file(kFiles[i]);
        sfs_remove_file("1:/p.ini");
        sfs_global_deinit();
        // Must come after both profiles and the file layer are shut down and before the memory
        // layer is, or live blocks would be counted or the count lost.
        EXPECT_EQ(smem_get_usage(), 0u) << "blocks left behind";
        smem_global_deinit();
    }
    // Loads text from 1:/p.ini into p.
    void load(const std::string& text) {
        // Tests call this repeatedly on the same p; each load replaces the keys of the one before.
        write_file("1:/p.ini", text);
        sprofile_load("1:/p.ini", &p);
    }
    // The marker separates an absent key from one that is present with an empty value, which gives
    // "".
    std::string get(const char* key) {
        const char* v = sprofile_get_str_value(key, nullptr, &p);
        return v ? v : "<none>";
    }
    // Saves p and returns the file's text.
    std::string save() {
        EXPECT_EQ(sprofile_save(&p), 0);
        return read_file("1:/p.ini");
    }
    sprofile p;
};

TEST_F(Profile, ParsesKeysValuesQuotesAndComments) {
    load("a 1\r\nb \"x y\" // comment\n// c 3\nd");
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("b"), "x y");
    EXPECT_EQ(get("c"), "<none>");
    // A key with nothing after it exists with an empty value.
    EXPECT_EQ(get("d"), "");
    // A file loaded by its own name has no place in the file list, hence -1.
    EXPECT_EQ(p.file_index, -1);
    EXPECT_STREQ(p.name, "1:/p.ini");

    // "//" inside a key or an unquoted value is text; tokens after the value
    // are ignored; tabs and bytes from 0x80 separate tokens.
    load("url http://x/y extra\nk//x v\n\tt\xC3\xA9st\t7 8\nq \"multi\nline\" tail\nlast 1\n");
    EXPECT_EQ(get("url"), "http://x/y");
    EXPECT_EQ(get("k//x"), "v");
    // The two bytes of the accented letter split the word: "t" becomes the key, "st" the value,
    // and "7 8" is ignored.
    EXPECT_EQ(get("t"), "st");
    // A closed quote may span lines; the newline belongs to the value and "tail" is dropped.
    EXPECT_EQ(get("q"), "multi\nline");
    EXPECT_EQ(get("last"), "1");
}

TEST_F(Profile, OverlongKeyLosesOneByteAndTheRestIsTheValue) {
    std::string key(1030, 'k');
    load(key + "\n");
    // A key holds 1024 bytes. Of 1030, byte 1025 is lost and the remaining 1030 - 1024 - 1 = 5
    // form the value.
    EXPECT_EQ(get(std::string(1024, 'k').c_str()), "kkkkk");
}

TEST_F(Profile, IntValues) {
    struct {
        const char* text;
        // Characters other than digits are skipped, so "1x2" gives 12, and a minus counts even
        // after the digits, so "7-" gives -7. No digits at all gives 0.
        int32_t want;
    } cases[] = {{"12", 12}, {"-7", -7}, {"1x2", 12}, {"7-", -7}, {"-", 0}, {"3-", -3}, {"\"\"", 0}};
    for (auto& c : cases) {
        load(std::string("n ") + c.text + "\n");
        // The default of 99 is for a missing key only: a key with an empty value gives 0.
        EXPECT_EQ(sprofile_get_int_value("n", 99, &p), c.want) << c.text;
    }
    EXPECT_EQ(sprofile_get_int_value("missing", 99, &p), 99);
    EXPECT_EQ(sprofile_set_int_value("m", -42, &p), 1);
    EXPECT_EQ(get("m"), "-42");
}

TEST_F(Profile, SetAndRemove) {
    load("a 1\n");
    // The setter returns 1 when it changed something and 0 when it didn't or refused.
    EXPECT_EQ(sprofile_set_str_value("a", "1", &p), 0) << "same value: no change";
    EXPECT_EQ(sprofile_set_str_value("a", "2", &p), 1);
    EXPECT_EQ(sprofile_remove_key("a", &p), 1);
    EXPECT_EQ(sprofile_remove_key("a", &p), 0);
    EXPECT_EQ(get("a"), "<none>");
    EXPECT_EQ(sprofile_get_int_value("a", 5, &p), 5);
    EXPECT_EQ(sprofile_set_str_value("a", "3", &p), 1) << "a removed key comes back";
    EXPECT_EQ(get("a"), "3");
    EXPECT_EQ(sprofile_set_str_value(nullptr, "3", &p), 0);
    EXPECT_EQ(sprofile_remove_key("zz", &p), 0);
    // Many keys: the record array grows.
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(sprofile_set_int_value(('k' + std::to_string(i)).c_str(), i, &p), 1);
    for (int i = 0; i < 50; i++)
        EXPECT_EQ(sprofile_get_int_value(('k' + std::to_string(i)).c_str(), -1, &p), i);

    sprofile never_initialised;
    memset((void*)&never_initialised, 0, sizeof(never_initialised));
    // A zeroed profile that was never loaded refuses new keys instead of storing them.
    EXPECT_EQ(sprofile_set_str_value("a", "1", &never_initialised), 0);
}

// Each case starts from the same text. A changed line is written anew and loses its trailing
// comment ("b 1 // why" becomes "b 2"), a removed key takes its whole line along, and a new key
// goes to the end. A key removed and set again keeps its old place.
TEST_F(Profile, SaveKeepsCommentsAndOrder) {
    struct {
        const char* name;
        void (*change)(sprofile*);
        const char* want;
    } cases[] = {
        {"unchanged", [](sprofile*) {}, "a 1\nb 1 // why\n\n// note\nc 3\n"},
        {"set b", [](sprofile* q) { sprofile_set_str_value("b", "2", q); }, "a 1\nb 2\n\n// note\nc 3\n"},
        {"remove a", [](sprofile* q) { sprofile_remove_key("a", q); }, "b 1 // why\n\n// note\nc 3\n"},
        {"append e", [](sprofile* q) { sprofile_set_str_value("e", "5", q); },
         "a 1\nb 1 // why\n\n// note\nc 3\ne 5\n"},
        {"remove and set again",
         [](sprofile* q) {
             sprofile_remove_key("c", q);
             sprofile_set_str_value("c", "4", q);
         },
         "a 1\nb 1 // why\n\n// note\nc 4\n"},
    };
    for (auto& c : cases) {
        load("a 1\nb 1 // why\n\n// note\nc 3\n");
        c.change(&p);
        EXPECT_EQ(save(), c.want) << c.name;
    }
}

TEST_F(Profile, SaveLineEnds) {
    // No line end at the end: one is added.
    load("a 1\nb 2");
    // Nothing was set here, yet the saved text has the final line end.
    EXPECT_EQ(save(), "a 1\nb 2\n");
    // CR LF stays on unchanged lines; rewritten lines end with LF.
    load("a 1\r\nb 2\r\n// x\r\n");
    sprofile_set_str_value("a", "9", &p);
    // Only the line of "a" was rewritten, so it alone lost its CR.
    EXPECT_EQ(save(), "a 9\nb 2\r\n// x\r\n");
    // A last line without a line end (it ends in a byte the loader adds none
    // for): appended keys still start on a line of their own.
    load("a ~");
    sprofile_set_str_value("e", "5", &p);
    // Without the added line end the file would read "a ~e 5", and "e" would be lost on the next
    // load.
    EXPECT_EQ(save(), "a ~\ne 5\n");
    sprofile_load("1:/p.ini", &p);
    EXPECT_EQ(get("a"), "~");
    EXPECT_EQ(get("e"), "5");
}

// Stores values under v0 to v7, saves, loads again and expects the same bytes back, whether or not
// the file needed quotes around them.
TEST_F(Profile, ValuesRoundTrip) {
    const char* values[] = {"plain", "with space", "a/b", "caf\xC3\xA9", "", "tab\there", "x\"y", "//"};
    load("");
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        EXPECT_EQ(sprofile_set_str_value(('v' + std::to_string(i)).c_str(), values[i], &p), 1) << values[i];
    std::string text = save();
    // A space or a slash makes the writer add quotes: unquoted, "with space" would read back as
    // "with". An empty value is written as the key and one space.
    EXPECT_NE(text.find("v1 \"with space\"\n"), std::string::npos);
    EXPECT_NE(text.find("v2 \"a/b\"\n"), std::string::npos);
    EXPECT_NE(text.find("v4 \n"), std::string::npos);
    sprofile_load("1:/p.ini", &p);
    for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
        EXPECT_EQ(get(('v' + std::to_string(i)).c_str()), values[i]);
}

// The format has no escapes, so a value with a newline, or with quotes in the wrong places, could
// end early and turn its rest into a new key. The setter returns 0 for these, and for keys that
// are empty, contain a separator or start a comment.
TEST_F(Profile, UnstorableKeysAndValuesAreRefused) {
    load("a 1\n");
    // Values and keys that would read back as other keys.
    EXPECT_EQ(sprofile_set_str_value("x", "v\"\nevil 1", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("x", "line\nevil 1", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("x", "\"\nb 2\nc \"", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("x", "\"quoted", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("x", "say \"hi\"", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("x\nevil", "1", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("two words", "1", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("", "1", &p), 0);
    EXPECT_EQ(sprofile_set_str_value("//c", "1", &p), 0);
    // The item with the newline must not create "evil", and it doesn't stop the next item: z is
    // still set.
    sprofile_apply_options("y=1\nevil=2|z=ok", '|', &p);
    // Records added directly can't break the file either.
    sprofile_add_key("w", "q\"\nevil 3", -1, &p);
    sprofile_add_key("u", "\"lead", -1, &p);
    // What counts is the text as read back, so the file is loaded again before the checks.
    save();
    sprofile_load("1:/p.ini", &p);
    EXPECT_EQ(get("evil"), "<none>");
    EXPECT_EQ(get("b"), "<none>");
    EXPECT_EQ(get("a"), "1");
    EXPECT_EQ(get("z"), "ok");
    // The quote is gone and the newline has become a space, which keeps the whole value on one
    // line.
    EXPECT_EQ(get("w"), "q evil 3");
    EXPECT_EQ(get("u"), "lead");
}

// The setter refuses newlines, but a quoted one already in the file is kept. Key m covers two
// lines, so the save must still find the right line for b after it.
TEST_F(Profile, HandWrittenMultiLineValueKeepsItsNeighbours) {
    load("a 1\nm \"x\ny\"\nb 2\n");
    EXPECT_EQ(get("m"), "x\ny");
    sprofile_set_str_value("b", "3", &p);
    EXPECT_EQ(save(), "a 1\nm \"x\ny\"\nb 3\n");
    sprofile_load("1:/p.ini", &p);
    EXPECT_EQ(get("m"), "x\ny");
    EXPECT_EQ(get("b"), "3");
    // The second line of the value must not be taken for a key of its own.
    EXPECT_EQ(get("y\""), "<none>");
}

TEST_F(Profile, UnclosedQuoteEndsAtItsLine) {
    load("a \"x y\nb 2\n");
    // With no closing quote further on, the value stops at the line end and b stays a key.
    EXPECT_EQ(get("a"), "x y");
    EXPECT_EQ(get("b"), "2");
    // Saved closed, so a quote written below can't reopen it.
    sprofile_set_str_value("c", "p q", &p);
    // The line of "a" gains its closing quote although only c was set. Left open, it would pair
    // with the quote before p, and b would vanish into the value of a.
    EXPECT_EQ(save(), "a \"x y\"\nb 2\nc \"p q\"\n");
    sprofile_load("1:/p.ini", &p);
    EXPECT_EQ(get("a"), "x y");
    EXPECT_EQ(get("b"), "2");
    EXPECT_EQ(get("c"), "p q");
}

TEST_F(Profile, DuplicateKeys) {
    load("k 1\nj 0\nk 2\n");
    EXPECT_EQ(get("k"), "2") << "the later line wins";
    sprofile_set_str_value("k", "3", &p);
    // The new value goes to the last line of the key, the one that counts when loading; the first
    // keeps its 1.
    EXPECT_EQ(save(), "k 1\nj 0\nk 3\n");
    sprofile_load("1:/p.ini", &p);
    EXPECT_EQ(sprofile_remove_key("k", &p), 1);
    // Removing only the last line would let "k 1" take effect on the next load, so both lines go.
    EXPECT_EQ(save(), "j 0\n") << "a removed key does not come back from its first line";
}

TEST_F(Profile, ApplyOptions) {
    load("theme dark\nx 1\nkeep 1\n");
    // An item is name=value, or #name to remove a key; spaces around the equals sign are dropped.
    sprofile_apply_options("maxfps=30|#theme|zoom = 2", '|', &p);
    EXPECT_EQ(get("maxfps"), "30");
    EXPECT_EQ(get("theme"), "<none>");
    EXPECT_EQ(get("zoom"), "2");
    // A name without "=" gets an empty value, and blank items between delimiters are skipped. In
    // "key with=spaces" the key ends at the first space, while the value is what follows the "=".
    sprofile_apply_options("#x|y| z = 5 ||  |key with=spaces", '|', &p);
    EXPECT_EQ(get("x"), "<none>");
    EXPECT_EQ(get("y"), "");
    EXPECT_EQ(get("z"), "5");
    EXPECT_EQ(get("key"), "spaces");
    EXPECT_EQ(get("keep"), "1");
    // No string, an empty one or no delimiter: nothing.
    sprofile_apply_options(nullptr, '|', &p);
    sprofile_apply_options("", '|', &p);
    sprofile_apply_options("keep=2", 0, &p);
    EXPECT_EQ(get("keep"), "1");
    // Items are cut to 255 characters.
    std::string long_item = "long=" + std::string(300, 'v');
    sprofile_apply_options(long_item.c_str(), '|', &p);
    // The limit covers the whole item: 255 less the 5 characters of "long=" leaves 250.
    EXPECT_EQ(get("long"), std::string(250, 'v'));
}

// A null profile means the default one, which is found through the file list instead of by name.
TEST_F(Profile, DefaultProfileAndFileList) {
    // No file anywhere: empty, and the save creates the last writable file.
    sprofile_load(nullptr, nullptr);
    EXPECT_EQ(sprofile_get_int_value("a", 7, nullptr), 7);
    EXPECT_STREQ(sprofile_get_str_value("a", "dflt", nullptr), "dflt");
    sprofile_set_str_value("a", "1", nullptr);
    EXPECT_EQ(sprofile_save(nullptr), 0);
    EXPECT_EQ(read_file("2:/lweave_config.ini"), "a 1\n");
    EXPECT_FALSE(file_exists("1:/lweave_config.ini"));

    // The first existing file of the list wins.
    sprofile_load(nullptr, nullptr);
    // Only the second file exists at this point, so its value 1 is read; once the first file
    // exists too, its 2 is used.
    EXPECT_EQ(sprofile_get_int_value("a", 0, nullptr), 1);
    write_file("1:/lweave_config.ini", "a 2\n");
    sprofile_load(nullptr, nullptr);
    EXPECT_EQ(sprofile_get_int_value("a", 0, nullptr), 2);

    // Nothing changed since the last save: nothing is written.
    sprofile_set_str_value("b", "1", nullptr);
    EXPECT_EQ(sprofile_save(nullptr), 0);
    // Deleting the file makes a write visible: if the second save wrote anything, the file would
    // be back.
    sfs_remove_file("1:/lweave_config.ini");
    EXPECT_EQ(sprofile_save(nullptr), 0);
    EXPECT_FALSE(file_exists("1:/lweave_config.ini"));

    testing::internal::CaptureStdout();
    sprofile_remove_files();
    std::string out = testing::internal::GetCapturedStdout();
    // Both names are printed, even though the first file was already deleted above.
    EXPECT_EQ(out, "Removing 1:/lweave_config.ini\nRemoving 2:/lweave_config.ini\n");
    EXPECT_FALSE(file_exists("2:/lweave_config.ini"));
}

TEST_F(Profile, FailedSaveKeepsTheOldFile) {
    load("// my settings\na 1\n");
    // One value of 1000 bytes takes the new text well past the limit set below, while the old text
    // stays far under it.
    sprofile_set_str_value("big", std::string(1000, 'v').c_str(), &p);
    // Writes past 200 bytes fail, as on a full disk.
    struct rlimit old_limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so the process may raise it again without special rights.
    small.rlim_cur = 200;
    // By default this signal ends the process. Ignored, the write that passes the limit returns an
    // error that the save can report.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int r = sprofile_save(&p);
    // Limit and handler are put back before the checks, so that later writes, including the second
    // save, work normally.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(r, -1);
    // The old text is whole, neither cut short nor partly replaced.
    EXPECT_EQ(read_file("1:/p.ini"), "// my settings\na 1\n");
    // Still marked changed: the next save writes it.
    EXPECT_EQ(sprofile_save(&p), 0);
    EXPECT_EQ(read_file("1:/p.ini"), "// my settings\na 1\nbig " + std::string(1000, 'v') + "\n");
}

// Readers and a writer share p without any lock in the test, so the profile has to do its own
// locking.
TEST_F(Profile, ConcurrentReadersAndWriters) {
    load("a 0\n");
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; t++)
        ts.emplace_back([this] {
            for (int i = 0; i < 2000; i++) sprofile_get_int_value("a", -1, &p);
        });
    ts.emplace_back([this] {
        for (int i = 0; i < 2000; i++) sprofile_set_int_value("a", i, &p);
    });
    for (auto& t : ts) t.join();
    // There is a single writer, so once the threads are joined its last value, 1999, must remain.
    EXPECT_EQ(sprofile_get_int_value("a", -1, &p), 1999);
}

// The interface language and the log switches read at start-up.
class Locale : public Profile {
protected:
    void SetUp() override {
        // The base set-up goes first. Clearing the variables then keeps the language of the
        // machine running the tests out of the results.
        Profile::SetUp();
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
    }
    void TearDown() override {
        // Must run before the base TearDown, which checks for leftover blocks. It also closes the
        // locale for tests that end without doing so.
        slocale_global_deinit();
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(v);
        // This is a global, and a language left in it would be kept by the next start-up.
        kestrel_system_lang[0] = 0;
        Profile::TearDown();
    }
};

// The first variable that is set and not empty decides, in the order LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG; a list such as "ru:en" is cut to "ru". A language from the system that isn't
// supported falls back, so de_DE gives en_US, but locale_lang in the profile wins and is taken as
// written, de_DE included.
TEST_F(Locale, LanguageChoice) {
    struct {
        const char* profile;  // text of 2:/lweave_config.ini, or null
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* system;  // expected kestrel_system_lang
        const char* want;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, "", "en_US"},
        {nullptr, nullptr, nullptr, nullptr, "ru_RU.UTF-8", "ru_RU.UTF-8", "ru_RU"},
        {nullptr, nullptr, nullptr, nullptr, "de_DE.UTF-8", "de_DE.UTF-8", "en_US"},
        {nullptr, "ru:en", "C", "de_DE", "en_US", "ru", "ru_RU"},
        {nullptr, "", "", "ru_UA.UTF-8", "en_US", "ru_UA.UTF-8", "ru_RU"},
        {nullptr, nullptr, "en_GB.UTF-8", "ru_RU", nullptr, "en_GB.UTF-8", "en_US"},
        {"locale_lang de_DE\n", nullptr, nullptr, nullptr, "ru_RU", "ru_RU", "de_DE"},
        {"locale_lang en_US\n", "ru", nullptr, nullptr, nullptr, "ru", "en_US"},
    };
    for (auto& c : cases) {
        sfs_remove_file("2:/lweave_config.ini");
        if (c.profile) write_file("2:/lweave_config.ini", c.profile);
        const char* vals[] = {c.language, c.lc_all, c.lc_messages, c.lang};
        const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
        // Null removes the variable, while "" sets it to nothing; the table needs both, since an
        // empty one must be passed over as well.
        for (int i = 0; i < 4; i++) {
            if (vals[i])
                setenv(vars[i], vals[i], 1);
            else
                unsetenv(vars[i]);
        }
        // Without this reset the language found in the previous case would be kept and the
        // variables ignored.
        kestrel_system_lang[0] = 0;
        slocale_global_init();
        EXPECT_STREQ(kestrel_system_lang, c.system) << c.want;
        EXPECT_STREQ(slocale_get_lang(), c.want) << c.system;
        slocale_global_deinit();
    }
    // A language the platform already gave is kept.
    sfs_remove_file("2:/lweave_config.ini");
    setenv("LANG", "en_US", 1);
    strcpy(kestrel_system_lang, "ru-RU");
    slocale_global_init();
    // The dash becomes an underscore, and LANG with en_US has no say.
    EXPECT_STREQ(slocale_get_lang(), "ru_RU");
}

TEST_F(Locale, ProfileSwitchesTheLogOff) {
    slog_global_init("3:/locale_log.txt");
    slog_printf("before the profile\n");
    // Even 0 switches the file log off: what matters is that the key is set to something other
    // than -1.
    write_file("2:/lweave_config.ini", "no_flog 0\n");
    slocale_global_init();
    testing::internal::CaptureStdout();
    slog_printf("after the profile\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after the profile\n");
    // The second line reached the console only; the file keeps what was logged before the profile
    // was read.
    EXPECT_EQ(read_file("3:/locale_log.txt"), "before the profile\n");
    slocale_global_deinit();

    // -1 is "not set"; any other value switches off, here the console.
    slog_global_init("3:/locale_log.txt");
    write_file("2:/lweave_config.ini", "no_flog -1\nno_clog 1\n");
    slocale_global_init();
    testing::internal::CaptureStdout();
    slog_printf("file only\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // The log was opened anew, so the line from the first half is gone.
    EXPECT_EQ(read_file("3:/locale_log.txt"), "file only\n");
    slog_global_deinit();
}

}  // namespace
