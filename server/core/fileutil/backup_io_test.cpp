#include "server/core/fileutil/backup_io.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/fileutil.h"

namespace varnod::fileutil {
namespace {

namespace fs = std::filesystem;

class BackupIoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("backup-io-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Entries(const fs::path& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t Bits(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(BackupIoTest, WriteFileReplacesTheTarget) {
  const std::string target = dir_ / "list.json";
  ASSERT_TRUE(common::WriteFileAtomic(target, "old", 0644));
  auto st = WriteFile(target, [](std::string& out) {
    out = "new content";
    return common::Ok();
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*common::ReadFileText(target), "new content");
  EXPECT_EQ(Bits(target), 0600u);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"list.json"}));
}

TEST_F(BackupIoTest, FailingWriterLeavesTheTargetAlone) {
  const std::string target = dir_ / "list.json";
  ASSERT_TRUE(common::WriteFileAtomic(target, "old", 0644));
  auto st = WriteFile(target, [](std::string& out) {
    out = "half";
    return common::Status(common::Fail(common::kGenericError, "disk full"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(*common::ReadFileText(target), "old");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"list.json"}));
}

TEST_F(BackupIoTest, ClearDirectoryEmptiesAndKeepsBits) {
  const fs::path target = dir_ / "profiles";
  fs::create_directories(target / "nested" / "deeper");
  std::ofstream(target / "a.json") << "1";
  std::ofstream(target / "nested" / "deeper" / "b.json") << "2";
  ASSERT_EQ(::chmod(target.c_str(), 0750), 0);

  auto st = ClearDirectory(target);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_EQ(Bits(target), 0750u);
  // Nothing of the swap is left beside it.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"profiles"}));
}

TEST_F(BackupIoTest, ClearDirectoryCreatesAMissingOne) {
  const fs::path target = dir_ / "a" / "b" / "c";
  auto st = ClearDirectory(target);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Bits(target), 0755u);
}

TEST_F(BackupIoTest, ClearDirectoryRefusesAFile) {
  const fs::path target = dir_ / "plain";
  std::ofstream(target) << "data";
  auto st = ClearDirectory(target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reset path is not a directory: " + target.string());
  EXPECT_TRUE(st.error().Is(kResetError));
  EXPECT_EQ(*common::ReadFileText(target), "data");
}

}  // namespace
}  // namespace varnod::fileutil
