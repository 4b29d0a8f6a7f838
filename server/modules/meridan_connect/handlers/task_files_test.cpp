#include "server/modules/meridan_connect/handlers/task_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fileutil.h"

namespace varnod::modules::meridan_connect {
namespace {

namespace fs = std::filesystem;

class TaskFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mc-taskfiles-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    env::StorageEnv storage;
    storage.PersistantPath = root_ + "/persist";
    storage.CompatStoragePath = root_ + "/compat";
    folders_ = MakeTaskFolders(storage);
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const std::string& path, const std::string& text = "G1 X1\n") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  static protocol::GUID G(std::uint8_t seed) {
    protocol::GUID g{};
    for (int i = 0; i < 16; ++i) g[i] = static_cast<std::uint8_t>(seed + i);
    return g;
  }

  std::string root_;
  TaskFolders folders_;
  protocol::ModuleLog log_;
};

TEST(TaskFolders, FallbacksOfBlankPaths) {
  struct Case {
    std::string persistant, compat;
    std::string compat_root, upload_dir, legacy_dir;
  };
  const Case cases[] = {
      {"/p", "/c", "/c", "/p/merconn-upload", "/c/printlists"},
      {"/p", "  ", "/p", "/p/merconn-upload", "/p/printlists"},
      {"  ", "/c", "/c", "/c/dravserver/merconn-upload", "/c/printlists"},
      {"", "", "/storage", "/storage/dravserver/merconn-upload", "/storage/printlists"},
  };
  for (const Case& c : cases) {
    env::StorageEnv s;
    s.PersistantPath = c.persistant;
    s.CompatStoragePath = c.compat;
    const TaskFolders f = MakeTaskFolders(s);
    EXPECT_EQ(f.compat_root, c.compat_root);
    EXPECT_EQ(f.upload_dir, c.upload_dir);
    EXPECT_EQ(f.legacy_dir, c.legacy_dir);
  }
}

TEST_F(TaskFilesTest, ExtensionsAndCandidatePaths) {
  EXPECT_EQ(TaskFileExtension(0), ".gcode");
  EXPECT_EQ(TaskFileExtension(1), ".mrd");
  EXPECT_EQ(TaskFileExtension(2), ".mrdq");
  EXPECT_EQ(TaskFileExtension(3), ".mrdq");
  const protocol::GUID g = G(0);
  const auto paths = PrintListUidTaskPaths(folders_, g, 1);
  EXPECT_EQ(paths[0], folders_.upload_dir + "/00010203-0405-0607-0809-0a0b0c0d0e0f.mrd");
  EXPECT_EQ(paths[1], folders_.upload_dir + "/000102030405060708090a0b0c0d0e0f.mrd");
  EXPECT_EQ(paths[2], folders_.legacy_dir + "/00010203-0405-0607-0809-0a0b0c0d0e0f.mrd");
  EXPECT_EQ(paths[3], folders_.legacy_dir + "/000102030405060708090a0b0c0d0e0f.mrd");
  EXPECT_EQ(UploadedTaskPath(folders_, g, 1), paths[0]);
}

TEST_F(TaskFilesTest, UploadUnderHexIsMovedToItsGuidPath) {
  const protocol::GUID g = G(0x10);
  Write(folders_.upload_dir + "/" + GuidHex(g) + ".mrdq", "job");
  const std::string path = MoveUploadedTaskToGuid(folders_, {g}, g, 3, log_).path;
  EXPECT_EQ(path, folders_.upload_dir + "/" + protocol::guidToID(g) + ".mrdq");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_FALSE(fs::exists(folders_.upload_dir + "/" + GuidHex(g) + ".mrdq"));
  // Already in place: nothing moves.
  EXPECT_EQ(MoveUploadedTaskToGuid(folders_, {g}, g, 3, log_).path, path);
}

// A fresh upload replaces the job at the GUID path, but not while that job prints, also
// when the print names it through a link.
TEST_F(TaskFilesTest, AFreshUploadReplacesTheJobUnlessItPrints) {
  const protocol::GUID g = G(0x18);
  const std::string job = UploadedTaskPath(folders_, g, 0);
  const std::string upload = folders_.upload_dir + "/" + GuidHex(g) + ".gcode";
  Write(job, "old");
  Write(upload, "new");
  const std::string link = root_ + "/printing.gcode";
  fs::create_symlink(job, link);
  const TaskPlacement kept = MoveUploadedTaskToGuid(folders_, {g}, g, 0, log_, {link});
  EXPECT_EQ(kept.path, job);
  EXPECT_TRUE(kept.keptPrintingJob);
  EXPECT_EQ(common::ReadFileText(job).value_or(""), "old");
  EXPECT_TRUE(fs::exists(upload));

  const TaskPlacement placed = MoveUploadedTaskToGuid(folders_, {g}, g, 0, log_, {root_ + "/other.gcode"});
  EXPECT_EQ(placed.path, job);
  EXPECT_FALSE(placed.keptPrintingJob);
  EXPECT_EQ(common::ReadFileText(job).value_or(""), "new");
  EXPECT_FALSE(fs::exists(upload));
}

TEST_F(TaskFilesTest, LegacyFileStaysAndGetsALink) {
  const protocol::GUID g = G(0x20);
  const std::string legacy = folders_.legacy_dir + "/" + GuidHex(g) + ".gcode";
  Write(legacy);
  const std::string path = MoveUploadedTaskToGuid(folders_, {g}, g, 0, log_).path;
  EXPECT_EQ(path, UploadedTaskPath(folders_, g, 0));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_EQ(fs::read_symlink(path).string(), legacy);
  EXPECT_TRUE(fs::is_regular_file(legacy));
}

TEST_F(TaskFilesTest, MissingFileGivesTheGuidPathAndUnplaceableFileKeepsItsOwn) {
  const protocol::GUID g = G(0x30);
  EXPECT_EQ(MoveUploadedTaskToGuid(folders_, {g}, g, 0, log_).path, UploadedTaskPath(folders_, g, 0));
  // A dangling link at the GUID path makes the link to a legacy file fail: the task
  // keeps the legacy path.
  const std::string legacy = folders_.legacy_dir + "/" + GuidHex(g) + ".gcode";
  Write(legacy);
  fs::create_directories(folders_.upload_dir);
  fs::create_symlink(root_ + "/nowhere", UploadedTaskPath(folders_, g, 0));
  EXPECT_EQ(MoveUploadedTaskToGuid(folders_, {g}, g, 0, log_).path, legacy);
  EXPECT_TRUE(fs::is_regular_file(legacy));
}

TEST_F(TaskFilesTest, CleanUpKeepsWhatTasksAndThePlaybackUse) {
  const std::string up = folders_.upload_dir;
  Write(up + "/model.GCODE");
  Write(up + "/orphan.gcode");
  Write(up + "/orphan.MRDQ");
  Write(up + "/running.mrd");
  Write(up + "/list.mpl");
  Write(up + "/notes.txt");
  Write(up + "/.~tmp-abcdefghijkl-busy.gcode");  // an upload still arriving
  fs::create_directories(up + "/sub.gcode");

  printlist::PrintList list{"L", "id1", {}};
  list.tasks.push_back({"t1", "model", up + "//model.GCODE", 0, 1, 0, false});
  list.tasks.push_back({"t2", "gone", up + "/deleted.gcode", 0, 1, 0, false});
  printlist::PrintList untouched{"M", "id2", {{"t3", "x", up + "/model.GCODE", 0, 1, 0, false}}};
  std::vector<printlist::PrintList> saved;
  const common::Status st = CleanDanglingTasks(
      folders_, {list, untouched},
      [&](const printlist::PrintList& l) {
        saved.push_back(l);
        return common::Ok();
      },
      up + "/running.mrd");
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  ASSERT_EQ(saved.size(), 1u);  // only the list that lost a task
  EXPECT_EQ(saved[0].id, "id1");
  ASSERT_EQ(saved[0].tasks.size(), 1u);
  EXPECT_EQ(saved[0].tasks[0].uid, "t1");
  for (const char* kept : {"model.GCODE", "running.mrd", "list.mpl", "notes.txt", ".~tmp-abcdefghijkl-busy.gcode",
                           "sub.gcode"}) {
    EXPECT_TRUE(fs::exists(up + "/" + kept)) << kept;
  }
  EXPECT_FALSE(fs::exists(up + "/orphan.gcode"));
  EXPECT_FALSE(fs::exists(up + "/orphan.MRDQ"));
}

// A task sent again while its job prints keeps its new upload under the GUID's hex
// digits until the print ends: the clean-up leaves it for the next insert.
TEST_F(TaskFilesTest, CleanUpKeepsTheUploadWaitingForItsTask) {
  const std::string up = folders_.upload_dir;
  const protocol::GUID g = G(0x40);
  const printlist::Task task{protocol::guidToID(g), "model", UploadedTaskPath(folders_, g, 0), 0, 1, 0, false};
  Write(task.task_path);
  Write(up + "/" + GuidHex(g) + ".gcode");  // the waiting upload
  Write(up + "/" + GuidHex(G(0x50)) + ".gcode");  // another task's, whose task is gone
  printlist::PrintList list{"L", "id1", {task}};
  ASSERT_TRUE(CleanDanglingTasks(folders_, {list}, [](const printlist::PrintList&) { return common::Ok(); }, task.task_path)
                  .has_value());
  EXPECT_TRUE(fs::exists(task.task_path));
  EXPECT_TRUE(fs::exists(up + "/" + GuidHex(g) + ".gcode")) << "the waiting upload was removed";
  EXPECT_FALSE(fs::exists(up + "/" + GuidHex(G(0x50)) + ".gcode"));
}

TEST_F(TaskFilesTest, CleanUpStopsAtAFailedSave) {
  printlist::PrintList list{"L", "id1", {{"t", "n", root_ + "/nothing.gcode", 0, 1, 0, false}}};
  Write(folders_.upload_dir + "/orphan.gcode");
  const common::Status st = CleanDanglingTasks(
      folders_, {list}, [](const printlist::PrintList&) { return common::Status(common::Fail(common::Error("down"))); },
      "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "down");
  EXPECT_TRUE(fs::exists(folders_.upload_dir + "/orphan.gcode"));
}

TEST_F(TaskFilesTest, CleanUpWithoutUploadFolderIsDone) {
  EXPECT_TRUE(CleanDanglingTasks(folders_, {}, nullptr, "").has_value());
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
