/*
 * Checks the path rules against real directories, links and inodes, since much of what is judged
 * exists only on disk. For each fixture test SetUp builds a fresh tree under base_ and fills util_
 * with roots inside it, and TearDown removes the tree again. The tests first ask for verdicts on
 * paths, then open files and parent directories, and then call OpenBeneath directly to show that
 * the open itself refuses an escape. The two tests outside the fixture build the object from an
 * environment and need no tree.
 */
#include "server/core/pathutil/path_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/fileutil.h"

namespace varnod::pathutil {
namespace {

namespace fs = std::filesystem;

// A tree of roots and an outside directory, kept out of /tmp (itself a root) wherever
// the build directory lies.
class PathUtilTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees. A
    // tree left by an earlier process with the same id has to go first, because create_symlink
    // throws when the name already exists.
    base_ = fs::path("/var/tmp") / ("pathutil-sandbox-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    for (const char* d : {"media/usb", "compat", "persist", "tmpd", "readonly", "outside"}) {
      fs::create_directories(base_ / d);
    }
    Write("media/usb/x.gcode", "G28\n");
    // The texts of the protected files are read back by OpenAllowed to show that a refused open
    // left them whole.
    Write("persist/storage.db", "settings");
    Write("persist/log.db", "events");
    Write("persist/profiles.json", "{}");
    Write("readonly/base.json", "{}");
    Write("outside/secret", "secret");
    Write("tmpd/.c", "[printer]");
    // A directory link inside a root that leads out: media/escape/secret reads like a path under
    // media but resolves to outside/secret.
    fs::create_symlink(base_ / "outside", base_ / "media/escape");
    fs::create_symlink("usb", base_ / "media/inner");
    // The target does not exist, yet a create through this link would land outside, so the verdict
    // has to follow the link's text and not stop at the missing file.
    fs::create_symlink(base_ / "outside/missing", base_ / "media/usb/dangling-out");
    fs::create_symlink(base_ / "media/usb/missing", base_ / "media/usb/dangling-in");
    fs::create_symlink(base_ / "readonly/base.json", base_ / "media/usb/to-readonly");
    // A hard link has a path of its own under media and no link to resolve. It shares storage.db's
    // device and inode, which is what still identifies it as a protected file.
    fs::create_hard_link(base_ / "persist/storage.db", base_ / "media/usb/copy.db");

    env::StorageEnv storage{
        .TempPath = P("tmpd"),
        .LogDirPath = "",
        .PersistantPath = P("persist"),
        .MediaPath = P("media"),  // without a trailing separator, as the testing record has
        .ReadOnly = P("readonly"),
        .CompatStoragePath = P("compat"),
    };
    util_.emplace(storage, std::vector<std::string>{P("persist/storage.db"), P("persist/log.db"),
                                                    P("tmpd/.c")});
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string P(const std::string& rel) const { return (base_ / rel).string(); }
  // The temporary stream is closed at the end of the statement, so the data is in the file before
  // the next line runs.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(base_ / rel) << data; }
  // One read of at most 256 bytes, enough for the short texts written here. End of file and a
  // failed read both give an empty string, and the descriptor stays with the caller.
  std::string ReadFd(int fd) {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  fs::path base_;
  // Optional because the class has no default constructor; SetUp fills it before each test body.
  std::optional<DravserverPathUtil> util_;
};

// Each path is judged twice, once with a final link followed and once with it kept. The answers
// differ just for media/escape and dangling-out, where the link lies inside a root and its target
// does not.
TEST_F(PathUtilTest, AllowedPaths) {
  struct Case {
    std::string path;
    bool allowed;
    bool allowed_for_symlink;
  };
  // In media/usb/../../outside/secret the first ".." undoes usb and the second undoes media, which
  // leaves outside/secret under no root. The name mediafile begins with the letters of a root, but
  // roots end in "/", so it does not match.
  const std::vector<Case> cases = {
      {P("media/usb/x.gcode"), true, true},
      {P("media/usb/new/deeper.gcode"), true, true},  // missing elements are appended
      {P("media/usb/../../outside/secret"), false, false},
      {P("media/../outside/secret"), false, false},
      {P("mediafile"), false, false},
      {P("media"), false, false},  // the root itself lies under no root
      {P("media/escape/secret"), false, false},
      // The link itself may be created or removed; following it leaves the roots.
      {P("media/escape"), false, true},
      {P("media/inner/x.gcode"), true, true},
      {P("media/usb/dangling-out"), false, true},
      {P("media/usb/dangling-in"), true, true},
      {P("persist/profiles.json"), true, true},
      {P("readonly/base.json"), true, true},
      {P("compat/anything"), true, true},
      // The server's own files, under any name.
      {P("persist/storage.db"), false, false},
      {P("persist/../persist/log.db"), false, false},
      {P("tmpd/.c"), false, false},
      {P("media/usb/copy.db"), false, false},
      {"media/usb/x.gcode", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util_->IsAllowedPath(c.path), c.allowed) << c.path;
    EXPECT_EQ(util_->IsAllowedPathForSymlink(c.path), c.allowed_for_symlink) << c.path;
  }
}

TEST(PathUtilDefaultsTest, ProductionRoots) {
  const DravserverPathUtil util(env::DefaultEnv());
  // Vector equality also fixes the order of the roots, not just which ones there are.
  EXPECT_EQ(util.Roots(), (std::vector<std::string>{"/media/", "/storage/", "/storage/dravserver/",
                                                    "/tmp/dravserver/", "/storage/dravserver_base/",
                                                    "/tmp/"}));
  struct Case {
    const char* path;
    bool allowed;
  };
  // The last four paths lie under /storage/ or /tmp/, so they are refused for being the server's
  // own files and not for lack of a root.
  for (const Case& c : std::vector<Case>{{"/media/usb/x.gcode", true},
                                         {"/tmp/a", true},
                                         {"/media/usb/../../etc/passwd", false},
                                         {"/mediafile", false},
                                         {"/etc/passwd", false},
                                         {"/storage/dravserver/storage.db", false},
                                         {"/storage/dravserver/log.db", false},
                                         {"/tmp/.c", false},
                                         {"/tmp/dravserver-horrible-crash.log", false}}) {
    EXPECT_EQ(util.IsAllowedPath(c.path), c.allowed) << c.path;
  }
}

TEST_F(PathUtilTest, ReadonlyPaths) {
  struct Case {
    std::string path;
    bool keep_final_link;
    bool readonly;
    bool missing;
  };
  // The same link gives two answers: followed, it is readonly/base.json and read-only; kept, it is
  // an entry of media/usb and is not. The missing file expects both a true answer and an error.
  const std::vector<Case> cases = {
      {P("readonly/base.json"), false, true, false},
      {P("readonly/missing.json"), false, true, true},
      {P("media/usb/x.gcode"), false, false, false},
      {P("media/usb/to-readonly"), false, true, false},
      {P("media/usb/to-readonly"), true, false, false},
  };
  for (const Case& c : cases) {
    const ReadonlyCheck got = util_->IsReadonlyPath(c.path, c.keep_final_link);
    EXPECT_EQ(got.readonly, c.readonly) << c.path;
    EXPECT_EQ(got.error.has_value(), c.missing) << c.path;
    if (got.error) {
      EXPECT_TRUE(got.error->Is(kPathNotExist)) << got.error->Message();
    }
  }
}

TEST_F(PathUtilTest, OpenAllowed) {
  auto fd = util_->OpenAllowed(P("media/inner/x.gcode"), O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(ReadFd(fd->get()), "G28\n");

  // With O_EXCL the open fails if the file already exists, so success proves that this call
  // created it.
  auto created = util_->OpenAllowed(P("media/usb/new.gcode"), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(fs::exists(base_ / "media/usb/new.gcode"));

  struct Case {
    std::string path;
    int flags;
    const common::ErrorKind* kind;
  };
  // The rows with O_TRUNC test the order of work: a file opened with that flag first and judged
  // afterwards would already be empty. Reading storage.db back covers copy.db too, since both
  // names share one inode.
  const std::vector<Case> refused = {
      {P("media/escape/secret"), O_RDONLY, &kPathNotAllowed},
      {P("outside/secret"), O_RDONLY, &kPathNotAllowed},
      {"media/usb/x.gcode", O_RDONLY, &kPathNotAllowed},
      {P("persist/storage.db"), O_RDONLY, &kPathProtected},
      {P("tmpd/.c"), O_WRONLY | O_CREAT | O_TRUNC, &kPathProtected},
      {P("media/usb/copy.db"), O_WRONLY | O_TRUNC, &kPathProtected},
  };
  for (const Case& c : refused) {
    auto got = util_->OpenAllowed(c.path, c.flags, 0644);
    ASSERT_FALSE(got) << c.path;
    EXPECT_TRUE(got.error().Is(*c.kind)) << c.path << ": " << got.error().Message();
  }
  // Nothing was truncated on the way.
  EXPECT_EQ(*common::ReadFileText(P("persist/storage.db")), "settings");
  EXPECT_EQ(*common::ReadFileText(P("tmpd/.c")), "[printer]");
}

// The race the open must survive: a directory that was checked is swapped for a link
// that leads out of the root before the open. Opened beneath the root, the kernel (or
// the descriptor check without openat2) refuses the escape.
TEST_F(PathUtilTest, SwappedLinkCannotEscapeTheRoot) {
  fs::create_directories(base_ / "media/swap");
  Write("media/swap/secret", "harmless");
  // The verdict is true at this moment and out of date after the swap below, when the same path
  // names outside/secret.
  ASSERT_TRUE(util_->IsAllowedPath(P("media/swap/secret")));
  fs::remove_all(base_ / "media/swap");
  fs::create_symlink(base_ / "outside", base_ / "media/swap");

  for (bool use_openat2 : {true, false}) {
    SCOPED_TRACE(use_openat2 ? "openat2" : "fallback");
    // OpenBeneath is called without a new IsAllowedPath, so the refusal has to come from the open
    // itself.
    auto escaped = OpenBeneath(P("media"), "swap/secret", O_RDONLY, 0, use_openat2);
    ASSERT_FALSE(escaped);
    EXPECT_TRUE(escaped.error().Is(kPathNotAllowed)) << escaped.error().Message();

    // The counterpart: a link that stays inside the root must still work on both routes. It is a
    // relative link, because RESOLVE_BENEATH rejects absolute ones even when their target lies
    // inside.
    auto inside = OpenBeneath(P("media"), "inner/x.gcode", O_RDONLY, 0, use_openat2);
    ASSERT_TRUE(inside) << inside.error().Message();
    EXPECT_EQ(ReadFd(inside->get()), "G28\n");
  }
}

TEST_F(PathUtilTest, OpenAllowedParent) {
  auto parent = util_->OpenAllowedParent(P("media/usb/link-to-x"));
  ASSERT_TRUE(parent) << parent.error().Message();
  EXPECT_EQ(parent->name, "link-to-x");
  // The entry is made relative to the opened directory, so swapping a part of the path after the
  // open cannot send it elsewhere.
  ASSERT_EQ(::symlinkat("x.gcode", parent->dir.get(), parent->name.c_str()), 0);
  EXPECT_TRUE(fs::is_symlink(base_ / "media/usb/link-to-x"));

  // Removing the link to a protected file is fine; removing the file is not.
  auto link = util_->OpenAllowedParent(P("media/escape"));
  EXPECT_TRUE(link) << link.error().Message();
  // Here the directory is allowed and the entry is what is refused, copy.db again through its
  // inode.
  for (const std::string& path : {P("persist/storage.db"), P("media/usb/copy.db")}) {
    auto refused = util_->OpenAllowedParent(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().Is(kPathProtected)) << path;
  }
  // The first parent resolves to a place outside the roots, the second is outside as written, and
  // the third path ends in "..", which names no entry to create or remove.
  for (const std::string& path : {P("media/escape/new"), P("outside/new"), P("media/usb/..")}) {
    auto refused = util_->OpenAllowedParent(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_TRUE(refused.error().Is(kPathNotAllowed)) << path;
  }
}

TEST(PathUtilEnvTest, ProtectsTheServersFilesOfTheEnvironment) {
  env::Environment e = env::DefaultEnv();
  // Both settings are moved away from their defaults, so protected paths fixed in the code would
  // fail here. The persistent path gives /storage/x/storage.db and /storage/x/log.db.
  e.Storage.PersistantPath = "/storage/x/";
  e.ZeltoSettings.ZeltoConfigPath = "/tmp/other/.c";
  const DravserverPathUtil util(e);
  for (const char* p : {"/storage/x/storage.db", "/storage/x/log.db", "/tmp/other/.c",
                        "/tmp/dravserver-horrible-crash.log"}) {
    // The list is checked as well as the verdict, so a path refused for another reason does not
    // pass as protected.
    EXPECT_NE(std::find(util.ProtectedFiles().begin(), util.ProtectedFiles().end(), p),
              util.ProtectedFiles().end())
        << p;
    EXPECT_FALSE(util.IsAllowedPath(p)) << p;
  }
}

}  // namespace
}  // namespace varnod::pathutil
