/*
 * Checks that the delta calibration record survives its own conversions: geometry to map and back,
 * and points to stable positions and back. The map round trip must be exact, the point round trip
 * within 1e-9. Hand-picked cases pin the zero at the endstop, the reach limit and the error of an
 * impossible position.
 */
#include "motionhost/internal/kinematics/delta/calibration.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zelto::kinematics::delta {
namespace {

// Angles, arms and endstops differ from tower to tower, so a mix-up of tower indices shows in the
// results.
std::shared_ptr<DeltaCalibrationParams> Sample() {
  return NewDeltaCalibration(140.0, {210.5, 329.0, 90.0}, {250.0, 251.0, 249.0}, {300.0, 300.4, 299.7},
                             {0.0125, 0.0125, 0.01});
}

TEST(DeltaCalibration, ParameterMapAndAdjustableNames) {
  auto cal = Sample();
  const auto [plain, params] = cal->CoordinateDescentParams(false);
  EXPECT_EQ(plain, (std::vector<std::string>{"radius", "angle_a", "angle_b", "endstop_a", "endstop_b", "endstop_c"}));
  EXPECT_EQ(params.size(), 13u);
  EXPECT_EQ(params.at("radius"), 140.0);
  EXPECT_EQ(params.at("angle_a"), 210.5);
  EXPECT_EQ(params.at("arm_b"), 251.0);
  // Endstops are the configured positions, not the carriage heights.
  EXPECT_EQ(params.at("endstop_c"), 299.7);
  EXPECT_EQ(params.at("stepdist_c"), 0.01);
  const auto [extended, params2] = cal->CoordinateDescentParams(true);
  ASSERT_EQ(extended.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(extended.begin() + 6, extended.end()),
            (std::vector<std::string>{"arm_a", "arm_b", "arm_c"}));
  EXPECT_EQ(params2, params);
}

TEST(DeltaCalibration, UnchangedMapGivesAnEqualRecordAndMissingKeysReadZero) {
  auto cal = Sample();
  auto again = std::dynamic_pointer_cast<DeltaCalibrationParams>(cal->NewCalibration(cal->CoordinateDescentParams(true).second));
  ASSERT_NE(again, nullptr);
  // Exact comparison works because the map carries the doubles unchanged and the constructor
  // repeats the same arithmetic on them, which covers the derived towers and absEndstops too.
  EXPECT_EQ(again->radius, cal->radius);
  EXPECT_EQ(again->angles, cal->angles);
  EXPECT_EQ(again->arms, cal->arms);
  EXPECT_EQ(again->endstops, cal->endstops);
  EXPECT_EQ(again->stepdists, cal->stepdists);
  EXPECT_EQ(again->towers, cal->towers);
  EXPECT_EQ(again->absEndstops, cal->absEndstops);

  auto partial = std::dynamic_pointer_cast<DeltaCalibrationParams>(cal->NewCalibration({{"radius", 100.0}}));
  ASSERT_NE(partial, nullptr);
  EXPECT_EQ(partial->arms, (Tower3{0, 0, 0}));
  EXPECT_EQ(partial->angles, (Tower3{0, 0, 0}));
}

TEST(DeltaCalibration, StablePositionsRoundTripAndCentreAtTheEndstopIsZero) {
  auto cal = Sample();
  for (const auto& p : std::vector<std::vector<double>>{{0, 0, 0}, {50, -30, 2.5}, {-80, 10, 20}}) {
    const auto stable = cal->CalcStablePosition(p);
    auto back = cal->GetPositionFromStable(stable);
    ASSERT_TRUE(back) << back.error().Message();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR((*back)[i], p[i], 1e-9);
  }
  // Equal arms make the numbers easy to follow. At the centre and z = 300 each carriage is at its
  // endstop height, 300 + sqrt(62500 - 19600). Tower c stands at y = 140, so y = 400 is 260 away,
  // and 67600 exceeds the squared arm of 62500.
  auto even = NewDeltaCalibration(140.0, {210, 330, 90}, {250, 250, 250}, {300, 300, 300}, {0.01, 0.01, 0.01});
  const auto zero = even->CalcStablePosition({0, 0, 300});
  for (double s : zero) EXPECT_NEAR(s, 0.0, 1e-9);
  // Beyond an arm's reach the tower's stable position is NaN.
  EXPECT_TRUE(std::isnan(even->CalcStablePosition({0, 400, 0})[2]));
}

TEST(DeltaCalibration, UnreachableStablePositionReportsTheTrilaterationError) {
  // 5e6 steps of 0.01 are 50000 mm, far more than two arms of 250 can span.
  auto even = NewDeltaCalibration(140.0, {210, 330, 90}, {250, 250, 250}, {300, 300, 300}, {0.01, 0.01, 0.01});
  // Tower a's carriage 50 m below the others: its sphere misses theirs.
  auto r = even->GetPositionFromStable({5e6, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "trilateration: spheres do not intersect");
}

}  // namespace
}  // namespace zelto::kinematics::delta
