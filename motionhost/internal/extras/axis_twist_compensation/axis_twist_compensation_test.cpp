// Axis twist compensation: the correction of probe results and the calibration wizard
// with the real manual probe, on the levelling test printer.
#include "motionhost/internal/extras/axis_twist_compensation/axis_twist_compensation.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"

namespace zelto::axis_twist_compensation {
namespace {

// Puts the module on the levelling printer beside a real manual probe and a probe whose reading
// error the test chooses.
class AxisTwistTest : public bed_mesh::testing::LevellingFixture {
 protected:
  // Returns "" or the text of the error that stopped it, so a test can compare it directly. The
  // probe has to be added before Connect(), where the module looks it up.
  std::string Start(const std::string& text, bool with_probe = true) {
    // Manual probing reads the kinematics' name.
    LoadConfig("[printer]\nkinematics: cartesian\n\n" + text);
    auto mp = manual_probe::LoadConfig(Section("manual_probe"));
    EXPECT_TRUE(mp.has_value()) << (mp ? "" : mp.error().Message());
    if (!mp) return "manual_probe";
    EXPECT_TRUE(printer_->AddObject("manual_probe", *mp));
    // The lambda reads `twist` at each call, so a test can change the probe's error after Start().
    if (with_probe) AddProbe([this](double x, double) { return twist(x); });
    auto a = AxisTwistCompensation::New(Section("axis_twist_compensation"));
    if (!a) return a.error().Message();
    atc_ = *a;
    EXPECT_TRUE(printer_->AddObject("axis_twist_compensation", atc_));
    return Connect();
  }
  void TearDown() override {
    // The test's own share is dropped before the base class takes the printer down.
    atc_.reset();
    LevellingFixture::TearDown();
  }
  // The correction the event applies to one result at (x, y).
  double Corrected(double x, double y, double bed_z) {
    auto update = std::make_shared<probe::UpdateResults>();
    // Both positions in the result are the same, so the correction is looked up at (x, y)
    // whichever pair is used.
    update->results = {probe::ResultValue(manual_probe::ProbeResult(x, y, bed_z, x, y, bed_z))};
    const value::Value args[] = {value::Value::Object(update)};
    (void)printer_->SendEvent("probe:update_results", args);
    // Read through the update and not through a pointer taken earlier, because the handler puts a
    // new result in the slot.
    return update->results.front()->GetBedZ();
  }

  std::function<double(double)> twist = [](double) { return 0.0; };
  std::shared_ptr<AxisTwistCompensation> atc_;
};

TEST(AxisTwist, InterpolationExtendsTheEndSegments) {
  const std::vector<double> v{0.1, 0.3, -0.1};
  struct Case {
    double c, want;
  };
  // Beyond the range the end segment's slope goes on: -100 is one spacing before the start, so the
  // result is 0.1 - (0.3 - 0.1) = -0.1.
  const Case cases[] = {{100, 0.3}, {50, 0.2}, {-100, 2 * 0.1 - 0.3}, {300, 2 * -0.1 - 0.3}, {0, 0.1}, {200, -0.1}};
  for (const Case& c : cases) EXPECT_NEAR(InterpolatedZCompensation(c.c, v, 0, 200), c.want, 1e-12) << c.c;
  // These are the cases without a usable range: a single value, a missing start and a range of
  // zero width all give the first value, and an empty list gives 0.
  EXPECT_EQ(InterpolatedZCompensation(50, {0.4}, 0, 200), 0.4);
  EXPECT_EQ(InterpolatedZCompensation(50, v, std::nullopt, 200), 0.1);
  EXPECT_EQ(InterpolatedZCompensation(50, v, 100, 100), 0.1);
  EXPECT_EQ(InterpolatedZCompensation(50, {}, 0, 200), 0);
}

TEST_F(AxisTwistTest, ProbeResultsGetTheSumOfBothCorrections) {
  ASSERT_EQ(Start("[axis_twist_compensation]\nz_compensations: 0.1, 0.3, -0.1\ncompensation_start_x: 0\n"
                  "compensation_end_x: 200\nzy_compensations: 0.01, 0.02\ncompensation_start_y: 0\n"
                  "compensation_end_y: 100\n"),
            "");
  // Both axes are halfway through their first segment: 0.2 between 0.1 and 0.3, and 0.015 between
  // 0.01 and 0.02.
  EXPECT_NEAR(Corrected(50, 50, 1), 1 + 0.2 + 0.015, 1e-12);
  // An argument that is not a list of results is left alone.
  const value::Value args[] = {value::Value(5)};
  (void)printer_->SendEvent("probe:update_results", args);
}

TEST_F(AxisTwistTest, WizardMeasuresEachPointAgainstTheNozzle) {
  // The old table of 1, 1 would move each reading by a whole unit, so it would show if it were
  // still applied during the wizard.
  ASSERT_EQ(Start("[axis_twist_compensation]\ncalibrate_start_x: 20\ncalibrate_end_x: 180\ncalibrate_y: 100\n"
                  "z_compensations: 1, 1\ncompensation_start_x: 0\ncompensation_end_x: 200\n"),
            "");
  // The probe reads 0.02 high at the start and 0.02 low at the end.
  twist = [](double x) { return 0.04 - x / 4000; };
  // The command comes back with the first manual probe open; the loop below plays the user at each
  // point.
  EXPECT_EQ(Run("AXIS_TWIST_COMPENSATION_CALIBRATE"), "");
  EXPECT_TRUE(atc_->ZCompensations().empty());  // off while the wizard runs
  for (int i = 0; i < 3; ++i) {
    // The probe has no say in this position: the nozzle itself stands at 20, 100 and 180.
    EXPECT_EQ(toolhead_->position[0], 20 + 80 * i);
    // From the horizontal move height of 5 this lowers the nozzle to 0.02, taken as the touching
    // height at each point.
    EXPECT_EQ(Run("TESTZ Z=-4.98"), "");
    EXPECT_EQ(Run("ACCEPT"), "");
  }
  ASSERT_EQ(atc_->ZCompensations().size(), 3u);
  // Differences 0.015, -0.005, -0.025 around their mean -0.005.
  EXPECT_NEAR(atc_->ZCompensations()[0], -0.02, 1e-9);
  EXPECT_NEAR(atc_->ZCompensations()[2], 0.02, 1e-9);
  EXPECT_EQ(Pending("axis_twist_compensation", "z_compensations"), "-0.020000, 0.000000, 0.020000");
  // The saved range is the one calibrated, not the 0 to 200 of the old table.
  EXPECT_EQ(Pending("axis_twist_compensation", "compensation_start_x"), "20.0");
  const std::string out = OutputText();
  EXPECT_NE(out.find("// AXIS_TWIST_COMPENSATION_CALIBRATE: Probing point 3 of 3"), std::string::npos);
  EXPECT_NE(out.find("// AXIS_TWIST_COMPENSATION_CALIBRATE: Calibration complete, offsets: [-0.02"), std::string::npos);
  EXPECT_NE(out.find("mean z_offset: -0.005000"), std::string::npos);
  // The new compensation corrects the probe from now on.
  EXPECT_NEAR(Corrected(180, 0, 1), 1.02, 1e-9);

  // A cancelled run also costs the session the table that the first run had just set.
  EXPECT_EQ(Run("AXIS_TWIST_COMPENSATION_CALIBRATE SAMPLE_COUNT=2"), "");
  EXPECT_EQ(Run("ABORT"), "");
  EXPECT_NE(OutputText().find("Probe cancelled, calibration aborted"), std::string::npos);
  EXPECT_TRUE(atc_->ZCompensations().empty());
}

TEST_F(AxisTwistTest, WizardRefusals) {
  // All three options are present, but a calibrate_y of 0 counts as not set, so the plain command
  // below is refused too.
  ASSERT_EQ(Start("[axis_twist_compensation]\ncalibrate_start_x: 20\ncalibrate_end_x: 180\ncalibrate_y: 0\n"), "");
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {"AXIS_TWIST_COMPENSATION_CALIBRATE SAMPLE_COUNT=1", "SAMPLE_COUNT to probe must be at least 2"},
      {"AXIS_TWIST_COMPENSATION_CALIBRATE AXIS=x", "AXIS_TWIST_COMPENSATION_CALIBRATE: Invalid axis."},
      {"AXIS_TWIST_COMPENSATION_CALIBRATE",
       "AXIS_TWIST_COMPENSATION for X axis requires\n                    calibrate_start_x, calibrate_end_x and "
       "calibrate_y\n                    to be defined\n                    "},
      {"AXIS_TWIST_COMPENSATION_CALIBRATE AXIS=Y",
       "AXIS_TWIST_COMPENSATION for Y axis requires\n                    calibrate_start_y, calibrate_end_y and "
       "calibrate_x\n                    to be defined\n                    "},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
  // The second half needs a new printer, this time without a probe, so the fixture is rebuilt by
  // hand within the test.
  TearDown();
  SetUp();
  // The refusal comes from the connect handler, before any command is run.
  EXPECT_EQ(Start("[axis_twist_compensation]\n", false), "AXIS_TWIST_COMPENSATION requires [probe] to be defined");
}

}  // namespace
}  // namespace zelto::axis_twist_compensation
