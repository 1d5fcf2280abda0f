// File-system operations: listing with masks, removal of trees and the
// refusal of the disk roots, copy, size, rename, mkdir and the start-up
// clean-up of state files.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sfs.h"
#include "base/smem.h"
#include "base/stime.h"
#include "tests/common/base_env.h"
#include "tests/common/test_util.h"

namespace {

// Runs the sfs file operations against a sandbox and checks the results on disk. Registering the
// BaseEnv in a static initialiser sets it up before the tests use paths such as 1:/, 2:/ and 3:/.
// Tests name files by those virtual paths when they call sfs, and turn the same names into real
// ones through real() so that plain streams and POSIX calls can prepare and inspect them
// independently. The tests share these folders, so they remove what they create; a leftover file
// could change the outcome of another test.
[[maybe_unused]] const auto* g_env = ktest::add_environment(__FILE__, new ktest::BaseEnv);

// The string from sfs_make_filename belongs to the caller and has to go back through smem_free, so
// it is copied into a std::string first. A null result becomes an empty string, since building a
// std::string from null is undefined.
std::string real(const std::string& vpath) {
    char* p = sfs_make_filename(nullptr, vpath.c_str(), SFS_MAKE_REAL);
    std::string s = p ? p : "";
    smem_free(p);
    return s;
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// lstat looks at the name itself and does not follow a link. With stat, a link whose target is
// gone would count as missing, and the link removal tests could not tell a removed link from a
// dangling one.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Entry {
    bool folder;
    uint64_t size;
};

// Name -> entry of a whole listing.
std::map<std::string, Entry> list(const char* path, const char* mask, uint32_t flags,
                                  uint64_t size_mark = 777) {
    // Entries are collected in a map, so they come out sorted by name, whatever order the folder
    // yields them in. The info block is closed whether or not the first find succeeded, and close
    // has to clear the path pointer, which is checked here for each listing.
    std::map<std::string, Entry> out;
    sfs_find_info* info = new sfs_find_info();
    info->path = path;
    info->mask = mask;
    info->flags = flags;
    // The size field is filled with a mark beforehand, so a caller can tell a size that was
    // written from one left untouched.
    info->size = size_mark;
    if (sfs_find_first(info)) do {
            out[info->name] = {info->is_folder != 0, info->size};
        } while (sfs_find_next(info));
    sfs_find_close(info);
    EXPECT_EQ(info->path, nullptr);
    delete info;
    return out;
}

// Pins the mask rules. Only the part after the last dot counts, so x.tar.wav passes "wav" and
// x.wav.gz does not. Case is folded in the name but not in the mask: x.WaV passes "wav", while
// x.wav fails "WAV". A null mask lets names without an extension through, but an empty one lets
// nothing through, and an empty part as in "ogg/" matches nothing. The table also expects x.av to
// pass "wav", so a strict comparison of extensions would fail here.
TEST(SfsMask, Table) {
    struct {
        const char* name;
        const char* mask;
        int pass;
    } cases[] = {
        {"a.wav", "wav/ogg", 1},
        {"A.WAV", "wav/ogg", 1},
        {"b.ogg", "wav/ogg", 1},
        {"c.mp3", "wav/ogg", 0},
        {"wav", "wav", 0},
        {"x.", "wav", 0},
        {"x.av", "wav", 1},
        {"x.wave", "wav", 0},
        {"x.tar.wav", "wav", 1},
        {"x.wav.gz", "wav", 0},
        {"x.mp3", "wav/mp3/ogg", 1},
        {"", "wav", 0},
        {"x.wav", nullptr, 1},
        {"noext", nullptr, 1},
        {"x.WaV", "wav", 1},
        {"x.wav", "WAV", 0},
        {"x.wav", "", 0},
        {"x.wav", "ogg/", 0},
        {"x.ogg", "/ogg", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(sfs_check_mask(c.name, c.mask), c.pass) << c.name << " / " << (c.mask ? c.mask : "none");
}

TEST(SfsFind, FoldersAlwaysFilesByMask) {
    std::string dir = real("1:/listing");
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/sub").c_str(), 0755);
    // A folder whose extension is outside the mask has to be listed all the same; d.mp3 below is
    // the file counterpart that has to be left out.
    mkdir((dir + "/sub.mp3").c_str(), 0755);
    write_file(dir + "/a.wav", std::string(10, 'a'));
    write_file(dir + "/B.WAV", std::string(20, 'b'));
    write_file(dir + "/c.ogg", std::string(30, 'c'));
    write_file(dir + "/d.mp3", "d");
    // A file named just like a mask part has no dot and so no extension; it appears only in the
    // listings without a mask.
    write_file(dir + "/wav", "w");

    auto all = list("1:/listing/", "wav/ogg", SFS_FIND_SIZE);
    std::set<std::string> names;
    for (auto& e : all) names.insert(e.first);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "sub", "sub.mp3", "a.wav", "B.WAV", "c.ogg"}));
    EXPECT_TRUE(all["."].folder);
    EXPECT_TRUE(all[".."].folder);
    EXPECT_TRUE(all["sub.mp3"].folder);
    EXPECT_FALSE(all["a.wav"].folder);
    EXPECT_EQ(all["a.wav"].size, 10u);
    EXPECT_EQ(all["B.WAV"].size, 20u);
    EXPECT_EQ(all["c.ogg"].size, 30u);

    // Without the size flag the size field is left alone.
    auto nosize = list("1:/listing/", nullptr, 0, 777);
    // Nine entries are the seven found with the mask plus d.mp3 and wav, with "." and ".."
    // counted.
    EXPECT_EQ(nosize.size(), 9u);
    EXPECT_EQ(nosize["a.wav"].size, 777u);

    // A path without the final "/" finds the entries but cannot tell folders.
    auto noslash = list(real("1:/listing").c_str(), nullptr, 0);
    EXPECT_EQ(noslash.size(), 9u);
    EXPECT_TRUE(noslash["."].folder);
    EXPECT_FALSE(noslash["sub"].folder);

    // Missing folder, no path: nothing, and close is still fine.
    EXPECT_TRUE(list("1:/no such folder/", nullptr, 0).empty());
    // The zeroed block has no path. Find, close and next must all cope with it, and next after
    // close has to report the end.
    sfs_find_info info = {};
    EXPECT_EQ(sfs_find_first(&info), 0);
    sfs_find_close(&info);
    EXPECT_EQ(sfs_find_next(&info), 0);
    EXPECT_EQ(sfs_remove("1:/listing"), 0);
}

// Each refused spelling must return -1 and leave the marker files in all three roots alone. A
// comparison of the text with "1:/" would not be enough, because 1:/x/.. leads back to the root
// and 1:/../.. leads above it.
TEST(SfsRemove, RootsAreRefused) {
    std::string canary = real("1:/canary.txt");
    write_file(canary, "still here");
    // This folder makes 1:/x/.. a path that really resolves, so its refusal cannot be put down to
    // a missing folder.
    mkdir(real("1:/x").c_str(), 0755);
    write_file(real("2:/keep.ini"), "k");
    write_file(real("3:/keep.tmp"), "t");
    const char* refused[] = {"1:/", "2:/", "3:/", "1:", ".", "/", "./", "",
                             // the same roots by other spellings, and folders that hold them
                             "1:/.", "1:/x/..", "1:/./", "2:/.", "3:/x/../.", "1:/..", "1:/../.."};
    // Capturing keeps the refusal messages out of the test output and lets the log be searched
    // afterwards.
    testing::internal::CaptureStdout();
    for (const char* p : refused) EXPECT_EQ(sfs_remove(p), -1) << p;
    EXPECT_EQ(sfs_remove(nullptr), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Refusing to remove 1:/."), std::string::npos) << log;
    EXPECT_EQ(read_file(canary), "still here");
    EXPECT_TRUE(exists(real("1:/x")));
    EXPECT_TRUE(exists(real("2:/keep.ini")));
    EXPECT_TRUE(exists(real("3:/keep.tmp")));
    sfs_remove("1:/x");
    sfs_remove("1:/canary.txt");
    sfs_remove("2:/keep.ini");
    sfs_remove("3:/keep.tmp");
}

TEST(SfsRemove, WholeTreeWithoutFollowingLinks) {
    std::string top = real("1:/tree");
    ASSERT_EQ(sfs_mkdir("1:/tree", 0755), 0);
    ASSERT_EQ(sfs_mkdir("1:/tree/a", 0755), 0);
    ASSERT_EQ(sfs_mkdir("1:/tree/a/b", 0755), 0);
    ASSERT_EQ(sfs_mkdir("1:/tree/empty", 0755), 0);
    write_file(top + "/f1", "1");
    write_file(top + "/a/f2", "2");
    write_file(top + "/a/b/f3", "3");
    // Links to a folder and a file outside the tree.
    std::string outside = ktest::sandbox_path("outside");
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/precious", "p");
    ASSERT_EQ(symlink(outside.c_str(), (top + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/precious").c_str(), (top + "/filelink").c_str()), 0);

    EXPECT_EQ(sfs_remove("1:/tree"), 0);
    EXPECT_FALSE(exists(top));
    // Both links are gone with the tree, yet the file they led to is still readable: the links
    // were unlinked and not followed.
    EXPECT_EQ(read_file(outside + "/precious"), "p");

    // A link to a folder is removed as a link.
    ASSERT_EQ(symlink(outside.c_str(), real("1:/dirlink").c_str()), 0);
    EXPECT_EQ(sfs_remove("1:/dirlink"), 0);
    EXPECT_FALSE(exists(real("1:/dirlink")));
    EXPECT_EQ(read_file(outside + "/precious"), "p");
    // Also when named like a folder, with a trailing '/'.
    ASSERT_EQ(symlink(outside.c_str(), real("1:/dirlink").c_str()), 0);
    // With a trailing slash the system resolves a link to the folder behind it. Passing the name
    // on unchanged would therefore act on the outside folder instead of the link.
    EXPECT_EQ(sfs_remove("1:/dirlink/"), 0);
    EXPECT_FALSE(exists(real("1:/dirlink")));
    EXPECT_EQ(read_file(outside + "/precious"), "p");
    // A real folder named with a trailing '/' goes as a whole.
    ASSERT_EQ(sfs_mkdir("1:/slashed", 0755), 0);
    write_file(real("1:/slashed/f"), "f");
    EXPECT_EQ(sfs_remove("1:/slashed/"), 0);
    EXPECT_FALSE(exists(real("1:/slashed")));

    // A single file, and a name that is not there.
    write_file(real("1:/single"), "s");
    EXPECT_EQ(sfs_remove("1:/single"), 0);
    EXPECT_EQ(sfs_remove("1:/single"), -1);
}

// One entry that cannot be deleted makes the whole call return -1, but the rest of the tree is
// still removed. The sibling g must be gone whichever of the two entries the walk meets first.
TEST(SfsRemove, FailureInsideTheTreeKeepsParents) {
    // Permission bits do not stop root from deleting, so the failure this test depends on would
    // not happen.
    if (geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    ASSERT_EQ(sfs_mkdir("1:/locked", 0755), 0);
    ASSERT_EQ(sfs_mkdir("1:/locked/in", 0755), 0);
    write_file(real("1:/locked/in/f"), "f");
    write_file(real("1:/locked/g"), "g");
    // Deleting a name needs write permission on the folder that holds it. Mode 0555 therefore
    // protects f, and since f stays, neither "in" nor "locked" is empty enough to be removed.
    chmod(real("1:/locked/in").c_str(), 0555);
    EXPECT_EQ(sfs_remove("1:/locked"), -1);
    EXPECT_TRUE(exists(real("1:/locked/in/f")));
    EXPECT_FALSE(exists(real("1:/locked/g")));
    // Write permission has to come back before the second removal, which then clears what the
    // first one left.
    chmod(real("1:/locked/in").c_str(), 0755);
    EXPECT_EQ(sfs_remove("1:/locked"), 0);
}

TEST(SfsOps, SizeRenameMkdirRemoveFile) {
    int err = -1;
    EXPECT_EQ(sfs_get_file_size("1:/missing", &err), 0u);
    EXPECT_EQ(err, 4);
    write_file(real("1:/empty"), "");
    // A size of 0 is ambiguous, so the error code has to separate an empty file (0) from a missing
    // one (4). Setting err to -1 first shows that the call wrote the 0 itself.
    err = -1;
    EXPECT_EQ(sfs_get_file_size("1:/empty", &err), 0u);
    EXPECT_EQ(err, 0);
    err = -1;
    EXPECT_EQ(sfs_get_file_size(nullptr, &err), 0u);
    EXPECT_EQ(err, 4);
    write_file(real("1:/five"), "12345");
    // The error pointer is optional; null is accepted.
    EXPECT_EQ(sfs_get_file_size("1:/five", nullptr), 5u);
    EXPECT_EQ(sfs_get_file_size("vfs1:/x", &err), 0u);
    EXPECT_EQ(err, 4);

    EXPECT_EQ(sfs_rename("1:/five", "2:/moved"), 0);
    EXPECT_EQ(read_file(real("2:/moved")), "12345");
    // The first rename took the source away, so repeating it fails and 2:/moved keeps its content.
    EXPECT_EQ(sfs_rename("1:/five", "2:/moved"), -1);
    EXPECT_EQ(sfs_rename(nullptr, "2:/x"), -1);

    EXPECT_EQ(sfs_mkdir("1:/m", 0700), 0);
    EXPECT_EQ(sfs_mkdir("1:/m", 0700), -1);
    // Only the last path part is created; a missing parent is an error.
    EXPECT_EQ(sfs_mkdir("1:/no/parent", 0700), -1);
    EXPECT_EQ(sfs_mkdir(nullptr, 0700), -1);

    EXPECT_EQ(sfs_remove_file("2:/moved"), 0);
    EXPECT_EQ(sfs_remove_file("2:/moved"), -1);
    EXPECT_EQ(sfs_remove_file("1:/m"), 0);  // an empty folder
    EXPECT_EQ(sfs_remove_file(nullptr), -1);
    sfs_remove_file("1:/empty");
}

// mt19937 gives the same sequence for a seed on every platform, so a failure can be repeated. The
// bytes cover the full range including zero, which would expose a copy that treats data as text.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(rng() & 0xFF);
    return s;
}

// The target comes first and the source second in sfs_copy_file. Besides a plain copy, the test
// covers the cases in which opening the target too early would destroy data.
TEST(SfsCopy, CopiesAndRefusesToDestroy) {
    std::string data = random_bytes(200000, 9);
    write_file(real("1:/src.bin"), data);
    EXPECT_EQ(sfs_copy_file("3:/dst.bin", "1:/src.bin"), 0);
    EXPECT_EQ(read_file(real("3:/dst.bin")), data);
    // Empty source.
    write_file(real("1:/zero"), "");
    EXPECT_EQ(sfs_copy_file("3:/zero", "1:/zero"), 0);
    EXPECT_TRUE(exists(real("3:/zero")));

    testing::internal::CaptureStdout();
    // Onto itself, by the same or another name of the same file.
    EXPECT_EQ(sfs_copy_file("1:/src.bin", "1:/src.bin"), -1);
    // A hard link is a second name for the same file, so comparing paths does not reveal it.
    // Truncating hard.bin for writing would empty src.bin as well, which the comparison with the
    // original data below would show.
    ASSERT_EQ(link(real("1:/src.bin").c_str(), real("1:/hard.bin").c_str()), 0);
    EXPECT_EQ(sfs_copy_file("1:/hard.bin", "1:/src.bin"), -1);
    EXPECT_EQ(read_file(real("1:/src.bin")), data);

    // A missing source leaves the target alone.
    write_file(real("3:/target"), "old");
    // The old content survives only if the source is opened before the target is truncated.
    EXPECT_EQ(sfs_copy_file("3:/target", "1:/nothing"), -1);
    EXPECT_EQ(read_file(real("3:/target")), "old");
    EXPECT_EQ(sfs_copy_file("3:/no/folder/x", "1:/src.bin"), -1);
    EXPECT_EQ(sfs_copy_file(nullptr, "1:/src.bin"), -1);
    // A target that takes no data is a failed copy.
    if (access("/dev/full", W_OK) == 0) {
        // Writes to /dev/full fail with "no space left", which stands for a full disk. The error
        // may surface only when buffered data is flushed, so the copy has to check that step too.
        EXPECT_EQ(sfs_copy_file("/dev/full", "1:/src.bin"), -1);
    }
    // Reading a folder fails at once: no complete copy.
    EXPECT_EQ(sfs_copy_file("3:/dir-copy", "1:/"), -1);
    testing::internal::GetCapturedStdout();

    for (const char* p :
         {"1:/src.bin", "1:/hard.bin", "3:/dst.bin", "1:/zero", "3:/zero", "3:/target", "3:/dir-copy"})
        sfs_remove_file(p);
}

// The source is read through an open archive: its handle number becomes part of the path, so
// handle 5 would give vfs5:/m.bin. The handle has to stay open until the copy is done.
TEST(SfsCopy, FromArchiveMember) {
    std::string dir = ktest::sandbox_path("copytar");
    mkdir(dir.c_str(), 0755);
    std::string member = random_bytes(1234, 5);
    write_file(dir + "/m.bin", member);
    std::string archive = ktest::sandbox_path("copy.tar");
    // A non-zero exit status of the shell command, for example when tar is not installed, skips
    // the test instead of failing it.
    if (system(("tar -cf '" + archive + "' -C '" + dir + "' m.bin 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "no tar";
    sfs_handle t = sfs_open(nullptr, archive.c_str(), "rb");
    ASSERT_NE(t, 0u);
    std::string vpath = "vfs" + std::to_string(t) + ":/m.bin";
    EXPECT_EQ(sfs_copy_file("1:/from-tar.bin", vpath.c_str()), 0);
    EXPECT_EQ(read_file(real("1:/from-tar.bin")), member);
    sfs_close(t);
    sfs_remove_file("1:/from-tar.bin");
}

// Covers names that equal the prefix, extend it, fall one character short of it or contain it
// later on. The call for .turoscript_ also takes .kestrel_, but only as an exact name:
// .kestrel_more stays.
TEST(SfsCleanup, PrefixedFilesOfAppSupport) {
    const char* files[] = {".turoscript_f", ".turoscript_f_recent_files",
                           ".turoscript_",  ".kestrel_",
                           ".kestrel_more", ".turoscrip",
                           "other",         "x.turoscript_f"};
    for (const char* f : files) write_file(real(std::string("2:/") + f), "x");
    sfs_mkdir("2:/.turoscript_dir", 0755);

    // An empty prefix removes nothing.
    sfs_remove_prefixed_files("");
    sfs_remove_prefixed_files(nullptr);
    for (const char* f : files) EXPECT_TRUE(exists(real(std::string("2:/") + f))) << f;

    testing::internal::CaptureStdout();
    sfs_remove_prefixed_files(".turoscript_");
    std::string log = testing::internal::GetCapturedStdout();
    std::set<std::string> gone = {".turoscript_f", ".turoscript_f_recent_files", ".turoscript_", ".kestrel_"};
    // count is 1 for a name that should be gone and 0 otherwise, so one comparison checks both the
    // removed and the surviving files.
    for (const char* f : files) EXPECT_EQ(exists(real(std::string("2:/") + f)), gone.count(f) == 0) << f;
    // The folder's name starts with the prefix too, but only files are cleaned up.
    EXPECT_TRUE(exists(real("2:/.turoscript_dir")));
    EXPECT_NE(log.find("Removing " + real("2:/.turoscript_f") + "\n"), std::string::npos) << log;

    sfs_remove("2:/.turoscript_dir");
    for (const char* f : {".kestrel_more", ".turoscrip", "other", "x.turoscript_f"})
        sfs_remove_file((std::string("2:/") + f).c_str());
}

}  // namespace
