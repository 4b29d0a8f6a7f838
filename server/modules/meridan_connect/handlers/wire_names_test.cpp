#include "server/modules/meridan_connect/handlers/wire_names.h"

#include <gtest/gtest.h>

#include <string>

namespace varnod::modules::meridan_connect {
namespace {

TEST(CheckWireName, TableOfNames) {
  struct Case {
    std::string name;
    std::string want;   // the checked name, or empty for a refusal
    std::string error;  // the refusal's text
  };
  const Case cases[] = {
      {" job.gcode ", "job.gcode", ""},
      {".hidden", ".hidden", ""},
      {"Деталь 1.mrdq", "Деталь 1.mrdq", ""},
      {"", "", "empty or relative filename"},
      {"   ", "", "empty or relative filename"},
      {".", "", "empty or relative filename"},
      {" .. ", "", "empty or relative filename"},
      {"a/b.gcode", "", "filename must not contain a path"},
      {"..\\x.gcode", "", "filename must not contain a path"},
      {"/etc/passwd", "", "filename must not contain a path"},
      {std::string("a\0b.gcode", 9), "", "filename must not contain control characters"},
      {"a\x1b[2Jb", "", "filename must not contain control characters"},
      {"a\tb", "", "filename must not contain control characters"},
  };
  for (const Case& c : cases) {
    auto got = CheckWireName(c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_TRUE(got.error().Is(kBadName));
    }
  }
}

TEST(PathInFolder, JoinsOnlyCheckedNames) {
  EXPECT_EQ(*PathInFolder("/s/up", " a.gcode"), "/s/up/a.gcode");
  EXPECT_EQ(*PathInFolder("/s/up/", "a.gcode"), "/s/up/a.gcode");
  EXPECT_FALSE(PathInFolder("/s/up", "../a.gcode").has_value());
  EXPECT_FALSE(PathInFolder("/s/up", "..").has_value());
}

}  // namespace
}  // namespace varnod::modules::meridan_connect
