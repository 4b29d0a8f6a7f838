/*
 * Checks the byte map of a chain that mixes three- and four-colour LEDs, and the rejection of
 * malformed orders.
 */
#include "motionhost/internal/extras/neopixel/neopixel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::extras::neopixel {
namespace {

TEST(NeoPixelColorOrder, EachLedTakesItsOwnOrderAndOnlyPermutationsPass) {
  auto rgb = BuildColorIndexes({"RGB", "GRBW"});
  ASSERT_TRUE(rgb.has_value());
  std::vector<std::pair<int, int>> got;
  for (const auto& e : *rgb) got.emplace_back(e.led_index, e.color_index);
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 0}, {1, 2}, {1, 3}}));
  EXPECT_EQ(rgb->back().data_index, 6);
  // The bad order stands second, after a valid one, so the check must reach every LED and the
  // message must quote the failing entry.
  for (const std::string bad : {"RGBR", "rgb", "RG", "RGBWX"}) {
    auto r = BuildColorIndexes({"GRB", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Message(), "Invalid color_order '" + bad + "'");
  }
}

}  // namespace
}  // namespace zelto::extras::neopixel
