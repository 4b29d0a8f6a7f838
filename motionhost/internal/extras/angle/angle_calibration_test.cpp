/*
 * Checks the angle calibration from the option text through the fit to the corrected samples, and
 * the failure path of ANGLE_CALIBRATE. Most tests build sensors from a config text with
 * AngleFixture and then drive the calibration object directly through LoadCalibration, SetTable
 * and ApplyCalibration. The solver, the averaging, the text format and the window matching are
 * plain functions and are tested with small literal inputs. The last test replaces force_move with
 * a counting fake to show that nothing moves when the driver phase is unknown.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motionhost/internal/extras/angle/angle.h"
#include "motionhost/internal/extras/angle/testing/angle_fakes.h"

namespace zelto::extras::angle {
namespace {

using testing::AngleFixture;

// The table that changes nothing: 65 bucket edges from 0 to 65536, including the closing one.
std::vector<std::int64_t> IdentityTable() {
  std::vector<std::int64_t> t;
  for (int b = 0; b <= 64; ++b) t.push_back(1024 * b);
  return t;
}

TEST(AngleCalibration, OptionsAndTheFit) {
  AngleFixture f("[stepper_x]\nmicrosteps: 16\n[stepper_y]\n"
                 "[angle a]\nsensor_type: a1333\nstepper: stepper_x\ncalibrate: 1.0, ,2.0\n"
                 "[angle b]\nsensor_type: a1333\nstepper: stepper_x\ncalibrate: 1.0, x\n"
                 "[angle c]\nsensor_type: a1333\nstepper: stepper_x\ncalibrate: 5\n"
                 "[angle d]\nsensor_type: a1333\nstepper: stepper_y\n"
                 "[angle e]\nsensor_type: a1333\n");
  auto a = f.Sensor("angle a");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  // The blank part between the commas is skipped, leaving two angles, and the table has 65 entries
  // however few angles went in.
  EXPECT_EQ((*a)->Calibration().Table().size(), 65u);
  EXPECT_EQ(f.Sensor("angle b").error().Message(), "Unable to parse option 'calibrate' in section 'angle b'");
  EXPECT_EQ(f.Sensor("angle c").error().Message(), "Angle calibration requires at least two angles");
  EXPECT_EQ(f.Sensor("angle d").error().Message(), "Option 'microsteps' in section 'stepper_y' must be specified");
  // Without a stepper nothing is corrected.
  auto e = f.Sensor("angle e");
  ASSERT_TRUE(e.has_value());
  std::vector<AngleSample> samples = {{1., 12345}};
  EXPECT_FALSE((*e)->Calibration().ApplyCalibration(samples));
  EXPECT_EQ(samples[0].Angle, 12345);

  // 64 evenly spaced readings fit the identity; a list that runs down is reversed.
  std::vector<double> even, down;
  // With 64 readings the ideal spacing is 1024, so each reading sits exactly on a bucket edge and
  // alone determines that edge.
  for (int k = 0; k < 64; ++k) even.push_back(1024. * k);
  for (int k = 63; k >= 0; --k) down.push_back(1024. * k);
  AngleCalibration& cal = (*a)->Calibration();
  ASSERT_TRUE(cal.LoadCalibration(even).has_value());
  EXPECT_EQ(cal.Table(), IdentityTable());
  EXPECT_FALSE(cal.Reversed());
  ASSERT_TRUE(cal.LoadCalibration(down).has_value());
  EXPECT_TRUE(cal.Reversed());
  EXPECT_EQ(cal.Table(), IdentityTable());
  std::vector<AngleSample> negated = {{1., 5000}};
  // The table is the identity, so the change of sign comes from the reversed flag alone.
  cal.ApplyCalibration(negated);
  EXPECT_EQ(negated[0].Angle, -5000);
}

TEST(AngleCalibration, TableInterpolation) {
  AngleFixture f("[stepper_x]\nmicrosteps: 16\n[angle a]\nsensor_type: a1333\nstepper: stepper_x\n");
  auto a = f.Sensor("angle a");
  ASSERT_TRUE(a.has_value());
  AngleCalibration& cal = (*a)->Calibration();
  std::vector<std::int64_t> raised = IdentityTable();
  // Only the edge at 10240 is raised, which affects the buckets on both sides of it.
  raised[10] += 100;
  cal.SetTable(raised, false);
  // The correction of entry 10 fades out over the bucket; a wrapped angle keeps its
  // turns (70000 is bucket 4 of its second turn).
  std::vector<AngleSample> s = {{0, 10240}, {0, 10752}, {0, 11264}, {0, 70000}, {0, -100}};
  // Halfway through the bucket, at 10752, half of the 100 is left and rounding gives 10802. For
  // -100 the bucket is 63 and the interpolated 65436 differs by a whole turn, which folds to no
  // correction.
  cal.ApplyCalibration(s);
  EXPECT_EQ(s[0].Angle, 10340);
  EXPECT_EQ(s[1].Angle, 10802);
  EXPECT_EQ(s[2].Angle, 11264);
  EXPECT_EQ(s[3].Angle, 70000);
  EXPECT_EQ(s[4].Angle, -100);
}

TEST(AngleCalibration, LeastSquaresMeansAndText) {
  // Two equations with two unknowns have an exact solution: 2 * 1 + 3 = 5 and 1 + 3 * 3 = 10.
  const std::vector<double> exact = SolveLeastSquares({{2., 1.}, {1., 3.}}, {5., 10.});
  ASSERT_EQ(exact.size(), 2u);
  EXPECT_NEAR(exact[0], 1., 1e-12);
  EXPECT_NEAR(exact[1], 3., 1e-12);
  // An unknown the data does not touch comes out 0.
  const std::vector<double> zero = SolveLeastSquares({{1., 0.}, {2., 0.}}, {1., 2.});
  EXPECT_NEAR(zero[0], 1., 1e-12);
  // Compared exactly, because the solver skips this unknown and its initial 0 is never written.
  EXPECT_EQ(zero[1], 0.);
  EXPECT_TRUE(SolveLeastSquares({}, {}).empty());

  const auto [means, stddev, count] = CalcAngles({{0, {10., 12.}}, {1, {20., 20.}}});
  EXPECT_EQ(means.at(0), 11.);
  EXPECT_EQ(means.at(1), 20.);
  EXPECT_DOUBLE_EQ(stddev, std::sqrt(2. / 4.));
  EXPECT_EQ(count, 4);

  // Folded into [0, 65535), eight a line, from the phase boundary before the smallest;
  // no comma after the last value.
  std::vector<double> list;
  for (int i = 0; i < 10; ++i) list.push_back(1000. * (i + 1));
  // -100 folds to 65435 and 65535.4 to 0.4. The latter is the smallest, at index 9, so the text
  // starts at index 8 with 9000.
  list[5] = -100.;
  list[9] = 65535.4;
  EXPECT_EQ(CalibrationText(list),
            "\n9000.0,0.4,1000.0,2000.0,3000.0,4000.0,5000.0,65435.0,\n7000.0,8000.0");
}

TEST(AngleCalibration, WindowsCollectTheirReadings) {
  const std::vector<value::Value> batches = {
      value::Map{{"data", value::List{value::List{1.0, 100}, value::List{1.05, 101}, value::List{1.1, 102}}}},
      value::Map{{"data", value::List{value::List{1.2, 103}, value::List{1.3, 104}, value::List{"x", 1}}}},
  };
  // The last window has no reading, so its key is missing instead of holding an empty list. The
  // entry whose time is a string is skipped.
  const auto by = CorrelateWindows(batches, {{1.0, 1.05}, {1.2, 1.25}, {1.4, 1.5}});
  EXPECT_EQ(by.at(0), (std::vector<double>{100., 101.}));  // both ends belong to the window
  EXPECT_EQ(by.at(1), (std::vector<double>{103.}));         // 1.1 and 1.3 fall between windows
  EXPECT_FALSE(by.contains(2));
}

// Implements AngleForceMove itself, so LookupForceMove returns it without an adapter, and counts
// the moves asked of it.
class MovesNothing final : public configfile::PrinterObject, public AngleForceMove {
 public:
  common::Result<std::shared_ptr<AngleStepper>> LookupStepper(const std::string&) override {
    return common::Fail(errors::NewConfigError("Unknown stepper"));
  }
  common::Status ManualMove(AngleStepper&, double, double, double) override {
    ++moves;
    return common::Ok();
  }
  int moves = 0;
};

// Without a known driver phase the calibration fails before it moves anything, and the
// sensor stops streaming with the next batch.
TEST(AngleCalibration, UnknownPhaseFailsBeforeMoving) {
  AngleFixture f("[stepper_x]\nmicrosteps: 16\n[angle a]\nsensor_type: a1333\nstepper: stepper_x\n");
  auto fm = std::make_shared<MovesNothing>();
  ASSERT_TRUE(f.printer->AddObject("force_move", fm).has_value());
  auto a = f.Sensor("angle a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(f.Run("ANGLE_CALIBRATE CHIP=a"), "Driver phase not known for stepper_x");
  EXPECT_EQ(fm->moves, 0);
  // The client is added before the phase is checked, so the failed command leaves the sensor
  // streaming.
  ASSERT_TRUE((*a)->BatchBulk().IsStarted());
  // One queued reading makes a batch to deliver. The client sees that the run is finished and
  // declines it, which ends the streaming.
  f.mcu->Queue(0, {0, 1, 0});
  (*a)->BatchBulk().ProcBatch(1.);
  EXPECT_FALSE((*a)->BatchBulk().IsStarted());
}

}  // namespace
}  // namespace zelto::extras::angle
