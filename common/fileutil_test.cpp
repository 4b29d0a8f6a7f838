/*
 * Tests the file helpers on a real file system, since what they promise lies in what is left on
 * disk after a save, a kill or a failed sync. A fixture gives its tests a fresh directory under
 * /tmp and deletes it afterwards, so a test can count or list the entries to find leftovers. The
 * folder tests pass a tracing sync step that records inodes in a shared vector, which a test
 * clears before the calls it checks. The tests of temporary names and of the stack trace need no
 * directory.
 */
#include "common/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/stacktrace.h"

namespace common {
namespace {

// The mask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process: a file made by another thread between the two calls would get its mode
// unmasked.
mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fileutil-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Counts the direct entries, hidden ones included, because the iterator leaves out only "." and
  // "..". A temporary left behind therefore changes the count.
  int Entries() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      (void)e;
      ++n;
    }
    return n;
  }
  std::string dir_;
};

TEST_F(FileUtilTest, ReplacesContentAndModeWithoutLeftovers) {
  const std::string path = dir_ + "/config";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600).has_value());
  // The second save asks for another mode than the first, which shows that the mode comes from the
  // new save and not from the file it replaces.
  ASSERT_TRUE(WriteFileAtomic(path, "new content", 0644).has_value());
  EXPECT_EQ(ReadFileText(path).value(), "new content");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(), 1);
}

TEST_F(FileUtilTest, ReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "precious").has_value());
  const std::string path = dir_ + "/.c";
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(path, "generated").has_value());
  EXPECT_EQ(ReadFileText(victim).value(), "precious");
  // The rename puts the new file in the place of the link itself, so the path is a regular file
  // afterwards and the link's target keeps its content.
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFileText(path).value(), "generated");
}

TEST_F(FileUtilTest, FailureLeavesTheOriginal) {
  // The folder "sub" does not exist, so the save has nowhere to create its temporary.
  const std::string path = dir_ + "/sub/file";
  auto st = WriteFileAtomic(path, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kFileError));
  EXPECT_FALSE(ReadFileText(dir_ + "/missing").has_value());
  // The failed save must neither make "sub" nor leave a temporary one level up.
  EXPECT_EQ(Entries(), 0);
}

// Lists the whole tree as paths relative to `dir`. A set makes the comparison independent of the
// order in which the directory is read.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// A save killed half-way (here by the file-size limit's signal) leaves a hidden,
// recognisable temporary beside the old content, and the start-up sweep removes it.
TEST_F(FileUtilTest, AKilledSaveLeavesATemporaryThatTheSweepRemoves) {
  const std::string path = dir_ + "/variables.cfg";
  ASSERT_TRUE(WriteFileAtomic(path, "old").has_value());
  // The save runs in a child, so that the signal and the lowered limit hit that process and leave
  // the test itself running.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 4096 bytes is far below the 1048576 bytes that are saved, so the write crosses the limit and
    // the child gets SIGXFSZ in the middle of the save.
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // If the signal were ignored, the write would fail with EFBIG and the save could return an
    // error; the default action ends the process on the spot.
    signal(SIGXFSZ, SIG_DFL);
    (void)WriteFileAtomic(path, std::string(1 << 20, 'x'));
    // Reached only when the save returned. _exit skips exit handlers and the fixture's teardown,
    // which would delete the directory under the parent; the parent then sees a normal exit and
    // fails the WIFSIGNALED check.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save was not cut short";

  std::vector<std::string> left;
  for (const auto& name : Names(dir_)) {
    if (name != "variables.cfg") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].front(), '.') << left[0];
  EXPECT_TRUE(IsTemporaryName(left[0])) << left[0];
  EXPECT_NE(left[0].find("variables.cfg"), std::string::npos) << "the temporary shows what was being saved";

  EXPECT_EQ(RemoveStaleTemporaries(dir_).value(), 1);
  EXPECT_EQ(Names(dir_), std::set<std::string>{"variables.cfg"});
  EXPECT_EQ(ReadFileText(path).value(), "old");
}

TEST_F(FileUtilTest, TheSweepTakesOnlyTemporariesAndFollowsNoLink) {
  namespace fs = std::filesystem;
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  fs::create_directories(dir_ + "/tree/a/b");
  // One name is used in several folders, so a file that survives does so because of where it lies
  // and not because of its name.
  const std::string temp = TemporaryName("profile.json");
  // Two names are near misses that the sweep must leave: "short" has five characters where twelve
  // are expected, and the other has twelve but in upper case.
  for (const std::string& f : {"tree/" + temp, "tree/a/" + temp, "tree/a/b/" + temp, "outside/" + temp,
                               std::string("tree/.~tmp-short-x"), std::string("tree/.~tmp-ABCDEFGHIJKL-x"),
                               std::string("tree/.hidden"), std::string("tree/profile.json")}) {
    std::ofstream(dir_ + "/" + f) << "x";
  }
  fs::create_directory(dir_ + "/tree/" + TemporaryName("dir"));     // a directory is no temporary
  fs::create_directory_symlink(outside, dir_ + "/tree/a/link");     // never followed
  fs::create_symlink(outside + "/" + temp, dir_ + "/tree/" + TemporaryName("l"));  // not a file

  // Depth 1 covers "tree" and "tree/a", one temporary each; the one in "tree/a/b" lies two levels
  // down and stays for the next call.
  EXPECT_EQ(RemoveStaleTemporaries(dir_ + "/tree", 1).value(), 2) << "the tree and one level below";
  EXPECT_TRUE(fs::exists(dir_ + "/tree/a/b/" + temp));
  EXPECT_EQ(RemoveStaleTemporaries(dir_ + "/tree", 5).value(), 1);
  EXPECT_TRUE(fs::exists(dir_ + "/outside/" + temp));
  for (const char* kept : {"tree/.~tmp-short-x", "tree/.~tmp-ABCDEFGHIJKL-x", "tree/.hidden", "tree/profile.json"}) {
    EXPECT_TRUE(fs::exists(dir_ + "/" + kept)) << kept;
  }
  EXPECT_EQ(RemoveStaleTemporaries(dir_ + "/missing").value(), 0);
}

TEST_F(FileUtilTest, TheSweepOfOneFileLeavesOtherFilesTemporaries) {
  // Two temporaries of the same file differ in their random part and both must go.
  // "variables.cfg.bak" starts with the swept name, so comparing only a prefix would wrongly take
  // it too.
  for (const std::string& f : {TemporaryName("variables.cfg"), TemporaryName("variables.cfg"),
                               TemporaryName("variables.cfg.bak"), TemporaryName("printer.cfg")}) {
    std::ofstream(dir_ + "/" + f) << "x";
  }
  EXPECT_EQ(RemoveStaleTemporariesOf(dir_ + "/variables.cfg").value(), 2);
  EXPECT_EQ(Names(dir_).size(), 2u) << "another file's saves may still be running";
  EXPECT_EQ(RemoveStaleTemporariesOf(dir_ + "/missing/variables.cfg").value(), 0);
}

// The directories whose syncs a save waited for, in order, by inode.
std::vector<ino_t> synced_dirs;
// DirectorySync is a plain function pointer and cannot carry state, which is why the trace goes to
// a variable outside. The inode identifies the directory however the descriptor was opened, and
// the real sync still runs.
Status TraceSync(int dirfd) {
  struct stat st {};
  ::fstat(dirfd, &st);
  synced_dirs.push_back(st.st_ino);
  return SyncDirectoryAt(dirfd);
}
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(FileUtilTest, NewFoldersAreMadeDurableParentFirst) {
  // The vector outlives the tests, so whatever an earlier one recorded is dropped first.
  synced_dirs.clear();
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_EQ(CreateDirectoriesDurably(deep, 0750, TraceSync).value(), true);
  // Each parent synced after the folder made in it, from the top down.
  EXPECT_EQ(synced_dirs, (std::vector<ino_t>{Inode(dir_), Inode(dir_ + "/a"), Inode(dir_ + "/a/b")}));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // mkdir takes the umask off the mode: with a mask of 022 the folder keeps 0750, with 077 it gets
  // 0700.
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~Umask());

  synced_dirs.clear();
  EXPECT_EQ(CreateDirectoriesDurably(deep + "/", 0755, TraceSync).value(), false) << "already there";
  EXPECT_TRUE(synced_dirs.empty());

  // A folder another save made and may not have synced yet is synced again.
  ASSERT_EQ(::mkdir((dir_ + "/d").c_str(), 0755), 0);
  ASSERT_TRUE(MakeDirectoryAt(AT_FDCWD, dir_ + "/d", dir_ + "/d", 0755, TraceSync));
  EXPECT_EQ(synced_dirs.size(), 1u);
}

TEST_F(FileUtilTest, AFileInTheWayOfNewFoldersFails) {
  std::ofstream(dir_ + "/f") << "x";
  // The file stands in the way as the last element, as the parent and as the grandparent of the
  // wanted folder.
  for (const std::string& path : {dir_ + "/f", dir_ + "/f/x", dir_ + "/f/x/y"}) {
    auto made = CreateDirectoriesDurably(path);
    ASSERT_FALSE(made) << path;
    EXPECT_TRUE(made.error().Is(kFileError));
    EXPECT_NE(made.error().Message().find("Not a directory"), std::string::npos) << made.error().Message();
  }
  EXPECT_FALSE(CreateDirectoriesDurably("")) << "no path names no folder";
  auto at = MakeDirectoryAt(AT_FDCWD, dir_ + "/f", "shown/f");
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().Message(), "mkdir shown/f: Not a directory");
}

// A damaged file is kept, never overwritten: a name taken by an earlier damaged file, a
// link or a log's companion gives the next one.
TEST_F(FileUtilTest, ADamagedFileIsKeptUnderAFreeDatedName) {
  const std::string path = dir_ + "/log.db";
  const auto when = std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours{3};
  EXPECT_EQ(DamagedName(path, when), path + ".damaged-20270104T030000Z");
  // The link points to nothing, so a check that follows links would call this name free. The name
  // must still count as taken.
  std::filesystem::create_symlink("/nowhere", path + ".damaged-20270104T030000Z");
  // Only the companion "-2-wal" exists and not "-2" itself. Without companions "-2" is therefore
  // free; with "-wal" the search moves on to "-3".
  std::ofstream(path + ".damaged-20270104T030000Z-2-wal") << "x";
  EXPECT_EQ(DamagedName(path, when), path + ".damaged-20270104T030000Z-2");
  EXPECT_EQ(DamagedName(path, when, {"-wal"}), path + ".damaged-20270104T030000Z-3");

  std::ofstream(path) << "damaged";
  auto kept = SetAsideDamaged(path);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_TRUE(kept->starts_with(path + ".damaged-"));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::ifstream in(*kept);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
  EXPECT_FALSE(SetAsideDamaged(path)) << "nothing to set aside";

  // A failure leaves the file where its caller will look for it: a rename whose sync
  // failed is undone. The file's directory is the one synced.
  std::ofstream(path) << "damaged again";
  synced_dirs.clear();
  auto traced = SetAsideDamaged(path, TraceSync);
  ASSERT_TRUE(traced) << traced.error().Message();
  EXPECT_EQ(synced_dirs, std::vector<ino_t>{Inode(dir_)});
  // Puts the file back, so that the failing case below starts with it in place.
  std::filesystem::rename(*traced, path);
  const auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator());
  };
  const auto before = entries();
  // This sync fails after the rename has been done, which forces the rename to be undone. The
  // lambda captures nothing, as it must to convert to a function pointer.
  auto unsynced = SetAsideDamaged(path, [](int) -> Status { return Fail(kFileError, "fsync: Input/output error"); });
  ASSERT_FALSE(unsynced);
  EXPECT_EQ(unsynced.error().Message(), "fsync: Input/output error");
  std::ifstream still(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), "damaged again");
  EXPECT_EQ(entries(), before) << "nothing left under a damaged name";
}

TEST(TemporaryNames, AreHiddenRecognisableAndFitAnyName) {
  const std::string a = TemporaryName("report.gcode"), b = TemporaryName("report.gcode");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(".~tmp-") && a.ends_with("-report.gcode")) << a;
  EXPECT_TRUE(IsTemporaryName(a));
  EXPECT_EQ(TemporaryFinalName(a), std::optional<std::string_view>("report.gcode"));
  EXPECT_EQ(TemporaryFinalName("report.gcode"), std::nullopt);
  // The prefix takes 6 bytes, the random part 12, the dash 1 and the cut name 200, which makes
  // 219.
  EXPECT_LE(TemporaryName(std::string(255, 'n')).size(), 255u) << "stays within a file name's limit";
  // In turn: no prefix, another prefix, the prefix alone, no dash and final name after the random
  // part, and no leading dot.
  for (const char* other : {"report.gcode", ".report.gcode.tmp-abc123", ".~tmp-", ".~tmp-abcdefghijkl", "~tmp-abcdefghijkl-x"}) {
    EXPECT_FALSE(IsTemporaryName(other)) << other;
  }
}

TEST(StackTrace, NamesTheCallingFunction) {
  std::string trace = CurrentStackTrace();
  EXPECT_NE(trace.find("StackTrace"), std::string::npos) << trace;
}

}  // namespace
}  // namespace common
