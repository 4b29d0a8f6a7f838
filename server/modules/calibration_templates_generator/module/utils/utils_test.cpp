#include "server/modules/calibration_templates_generator/module/utils/utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace varnod::modules::calibration_templates_generator::utils {
namespace {

TEST(CalibrationUtils, ExtrusionIsTheLinesVolumeAsFilamentLength) {
  // 10 mm × 0.55 × 0.2 = 1.1 mm³ over 2.4053 mm².
  EXPECT_NEAR(CalculateExtrusion(0, 0, 10, 0, 0.55, 0.2, 2400), 0.457327, 1e-6);
  EXPECT_EQ(CalculateExtrusion(0, 0, 6, 8, 0.55, 0.2, 2400), CalculateExtrusion(0, 0, 6, 8, 0.55, 0.2, 1));
  EXPECT_EQ(CalculateExtrusion(3, 4, 3, 4, 0.55, 0.2, 2400), 0);
}

TEST(CalibrationUtils, ArcsIncludeBothEnds) {
  const auto two = CreateCircleArc(1, 2, 5, 0, std::numbers::pi / 2, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0].X, 6, 1e-12);
  EXPECT_NEAR(two[0].Y, 2, 1e-12);
  EXPECT_NEAR(two[1].X, 1, 1e-12);
  EXPECT_NEAR(two[1].Y, 7, 1e-12);
  const auto five = CreateCircleArc(0, 0, 1, std::numbers::pi, 0, 5);
  ASSERT_EQ(five.size(), 5u);
  EXPECT_NEAR(five[2].X, 0, 1e-12);
  EXPECT_NEAR(five[2].Y, 1, 1e-12);
  EXPECT_TRUE(CreateCircleArc(0, 0, 1, 0, 1, 0).empty());
  EXPECT_EQ(CreateCircleArc(0, 0, 1, 0, 1, 1).size(), 1u);
  EXPECT_NEAR(GetArcPosition(10, 10, 2, -std::numbers::pi / 2).Y, 8, 1e-12);
}

}  // namespace
}  // namespace varnod::modules::calibration_templates_generator::utils
