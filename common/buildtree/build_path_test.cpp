#include "common/buildtree/build_path.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace common::buildtree {
namespace {

namespace fs = std::filesystem;

TEST(BuildPath, JoinsARelativePathToTheBuildTreeAboveTheProgram) {
  // The root found is the build tree this test program was built in.
  EXPECT_TRUE(fs::is_regular_file(Join("CMakeCache.txt")));
  const fs::path program = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(program.string().rfind(Join("."), 0), 0u) << program;
  // Given as they are: absolute and empty paths.
  EXPECT_EQ(Join("/usr/bin/env"), "/usr/bin/env");
  EXPECT_EQ(Join(""), "");
  // Beside the tree (a source file) and normalised.
  EXPECT_EQ(Join("a/./b/../c"), Join("a/c"));
}

const char* SameUse() { return PRINTER_BUILD_PATH("sim/x"); }

TEST(BuildPath, EachUseKeepsOneTextForTheWholeRun) {
  const char* first = SameUse();
  EXPECT_EQ(SameUse(), first);
  EXPECT_EQ(std::string(first), Join("sim/x"));
}

}  // namespace
}  // namespace common::buildtree
