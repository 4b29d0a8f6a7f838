#include "common/fileutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/stacktrace.h"

namespace common {
namespace {

class FileUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileutil-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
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
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFileText(path).value(), "generated");
}

TEST_F(FileUtilTest, FailureLeavesTheOriginal) {
  const std::string path = dir_ + "/sub/file";
  auto st = WriteFileAtomic(path, "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(kFileError));
  EXPECT_FALSE(ReadFileText(dir_ + "/missing").has_value());
  EXPECT_EQ(Entries(), 0);
}

TEST(StackTrace, NamesTheCallingFunction) {
  std::string trace = CurrentStackTrace();
  EXPECT_NE(trace.find("StackTrace"), std::string::npos) << trace;
}

}  // namespace
}  // namespace common
