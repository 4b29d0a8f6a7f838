#include "motionhost/internal/webhooks/gcode_direct.h"

#include <gtest/gtest.h>

namespace zelto::webhooks {
namespace {

TEST(PyValueString, ParameterTextsAsAGcodeLineWouldCarryThem) {
  struct Case {
    value::Value v;
    const char* want;
  };
  const Case cases[] = {
      {true, "True"},          {false, "False"},       {"abc", "abc"},      {std::int64_t{-12}, "-12"},
      {10.5, "10.5"},          {3000.0, "3000"},       {1e6, "1e+06"},      {2.5e-5, "2.5e-05"},
      {123456.0, "123456"},    {0.0001, "0.0001"},     {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(PyValueString(c.v), c.want);
}

}  // namespace
}  // namespace zelto::webhooks
