// The writer of the files a template print or a test run leaves for the printer: the
// server's own folder, never a link or a folder someone else can write.
#include "server/modules/services/module/procedures/calibration/common/template_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace varnod::modules::services::calibration {
namespace {

namespace fs = std::filesystem;

constexpr char kName[] = "job.mrdq";

int Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

class TemplateFileTest : public ::testing::Test {
 protected:
  TemplateFileTest() {
    char tmpl[] = "/tmp/template-file-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = std::string(tmpl) + "/";
  }
  ~TemplateFileTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string root_;
};

// A link planted at the file's name is replaced, never written through; the job lands
// in a folder of the process's own, closed to others.
TEST_F(TemplateFileTest, PlantedLinkIsReplacedNotFollowed) {
  const std::string victim = root_ + "victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::mkdir((root_ + "services").c_str(), 0700), 0);
  fs::create_symlink(victim, root_ + "services/" + kName);

  const auto path = writeTemplateFile(root_, kName, "G28\nM2\n");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, root_ + "services/" + kName);
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(Mode(*path), 0644);
  EXPECT_EQ(Mode(root_ + "services"), 0700);
  std::ifstream in(*path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "G28\nM2\n");
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");
  // Nothing but the job is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ + "services"), fs::directory_iterator{}), 1);
}

TEST_F(TemplateFileTest, ForeignFoldersAreRefused) {
  // Made fresh, the folder is 0700 whatever the umask.
  const auto made = writeTemplateFile(root_ + "fresh/", kName, "M2\n");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Mode(root_ + "fresh/services"), 0700);
  // A temporary path that is a file cannot hold the folder.
  std::ofstream(root_ + "file") << "x";
  EXPECT_FALSE(writeTemplateFile(root_ + "file", kName, "M2\n"));

  // A folder others may write into, or a link to one, is not written into.
  ASSERT_EQ(::mkdir((root_ + "open").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "open/services").c_str(), 0777), 0);
  ::chmod((root_ + "open/services").c_str(), 0777);
  EXPECT_FALSE(writeTemplateFile(root_ + "open", kName, "M2\n"));
  EXPECT_FALSE(fs::exists(root_ + "open/services/" + kName));

  ASSERT_EQ(::mkdir((root_ + "linked").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ + "elsewhere").c_str(), 0700), 0);
  fs::create_directory_symlink(root_ + "elsewhere", root_ + "linked/services");
  EXPECT_FALSE(writeTemplateFile(root_ + "linked", kName, "M2\n"));
  EXPECT_FALSE(fs::exists(root_ + "elsewhere/" + kName));
}

}  // namespace
}  // namespace varnod::modules::services::calibration
