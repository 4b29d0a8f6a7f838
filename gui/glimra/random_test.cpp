#include "gui/glimra/random.h"

#include <gtest/gtest.h>

namespace varnod::gui::glimra {
namespace {

class Scripted : public RandomSource {
 public:
  std::vector<std::uint64_t> values;
  std::size_t next = 0;
  std::uint64_t Uint64() override { return values[next++ % values.size()]; }
};

TEST(RandomTest, FloatsUseTheTop53BitsAndStayBelowOne) {
  Scripted s;
  s.values = {0, UINT64_MAX, std::uint64_t{1} << 63};
  EXPECT_EQ(s.Float64(), 0.0);
  EXPECT_LT(s.Float64(), 1.0);
  EXPECT_EQ(s.Float64(), 0.5);
}

TEST(RandomTest, BelowRejectsTheBiasedTop) {
  Scripted s;
  // For bound 3 the last value UINT64_MAX lies in the partial block at the top and is
  // drawn again.
  s.values = {UINT64_MAX, 7};
  EXPECT_EQ(s.Below(3), 1u);
  EXPECT_EQ(s.Below(0), 0u);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(ProcessRandom().Below(10), 10u);
}

TEST(RandomTest, TheProcessSourceCanBeReplaced) {
  Scripted s;
  s.values = {42};
  SetProcessRandom(&s);
  EXPECT_EQ(ProcessRandom().Uint64(), 42u);
  SetProcessRandom(nullptr);
  EXPECT_NE(&ProcessRandom(), &s);
}

}  // namespace
}  // namespace varnod::gui::glimra
