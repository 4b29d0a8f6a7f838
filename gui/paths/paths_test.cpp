/*
 * Compares the path functions with fixed results, chiefly at the edges: empty input, slashes only,
 * and ".." at or above the root.
 */
#include "gui/paths/paths.h"

#include <gtest/gtest.h>

namespace varnod::gui::paths {
namespace {

TEST(Paths, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},   {"../../a", "../../a"}, {"a/..", "."},        {"usb/dir/../x.gcode", "usb/x.gcode"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

TEST(Paths, JoinBaseDirExt) {
  EXPECT_EQ(Join("/media/usb0", ""), "/media/usb0");
  // "." goes through Clean and vanishes there, while the "" above is left out before joining; both
  // give the first path back.
  EXPECT_EQ(Join("/media/usb0", "."), "/media/usb0");
  EXPECT_EQ(Join("/media/usb0", "models/a"), "/media/usb0/models/a");
  EXPECT_EQ(Join("", "a"), "a");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Base("/a/b/c.gcode/"), "c.gcode");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base("name"), "name");
  EXPECT_EQ(Dir("models/a"), "models");
  EXPECT_EQ(Dir("models"), ".");
  EXPECT_EQ(Dir("/x"), "/");
  // The scan from the end stops at the slash, so a dot in a directory's name is no extension.
  EXPECT_EQ(Ext("/a.b/c"), "");
  EXPECT_EQ(Ext("/a/JOB.GCODE"), ".GCODE");
  EXPECT_EQ(Ext("archive.tar.mrf"), ".mrf");
}

}  // namespace
}  // namespace varnod::gui::paths
