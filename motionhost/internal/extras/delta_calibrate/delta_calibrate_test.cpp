// Delta calibration against an in-process linear delta geometry: the calibration object
// of the kinematics (towers, arms, endstops, trilateration of the carriages), a tool
// head over it, and a probe that meets the bed where a delta with other dimensions
// than the configured ones would.
#include "motionhost/internal/extras/delta_calibrate/delta_calibrate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"
#include "motionhost/internal/mathutil/mathutil.h"

namespace zelto::delta_calibrate {
namespace {

// The linear delta's calibration: tower i at angle_i on the delta radius, its carriage
// an arm's length from the effector.
class LinearDelta final : public kinematics::DeltaCalibration {
 public:
  explicit LinearDelta(Params p) : p_(std::move(p)) {}
  // Each result is how far the carriage sits below its endstop, counted in steps, so it depends on
  // the dimensions held by this object. With radius 140, arms 250 and endstops 300, the position
  // (0, 0, 10) puts each carriage at 207.12 + 10 = 217.12 and the endstop at 507.12: 290 mm, or
  // 23200 steps of 0.0125.
  std::array<double, 3> CalcStablePosition(const std::vector<double>& c) override {
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
      const auto [tx, ty] = Tower(i);
      const double arm = Get("arm_", i);
      out[static_cast<std::size_t>(i)] =
          (AbsEndstop(i) - (std::sqrt(arm * arm - (tx - c[0]) * (tx - c[0]) - (ty - c[1]) * (ty - c[1])) + c[2])) /
          Get("stepdist_", i);
    }
    return out;
  }
  // The whole parameter set goes back, but only the named entries are searched. angle_c is not
  // among them: with one tower angle held, the other two cannot drift into a mere rotation of the
  // whole printer.
  std::pair<std::vector<std::string>, Params> CoordinateDescentParams(bool extended) override {
    std::vector<std::string> names{"radius", "angle_a", "angle_b", "endstop_a", "endstop_b", "endstop_c"};
    if (extended) names.insert(names.end(), {"arm_a", "arm_b", "arm_c"});
    return {names, p_};
  }
  // Inverse of CalcStablePosition. Each step count is turned back into a carriage height, and the
  // effector is the point one arm's length from all three carriages, found by intersecting three
  // spheres. A failed trilateration is passed on as the error.
  common::Result<std::vector<double>> GetPositionFromStable(const std::array<double, 3>& s) override {
    std::vector<mathutil::Vec3> centres;
    std::vector<double> r2;
    for (int i = 0; i < 3; ++i) {
      const auto [tx, ty] = Tower(i);
      centres.push_back({tx, ty, AbsEndstop(i) - s[static_cast<std::size_t>(i)] * Get("stepdist_", i)});
      r2.push_back(Get("arm_", i) * Get("arm_", i));
    }
    const mathutil::Vec3 p = TRY(mathutil::Trilateration(centres, r2));
    return std::vector<double>{p[0], p[1], p[2]};
  }
  std::shared_ptr<kinematics::DeltaCalibration> NewCalibration(const Params& p) override {
    return std::make_shared<LinearDelta>(p);
  }

 private:
  // Appends the tower's letter to the key: "arm_" with tower 1 reads "arm_b". The tower index must
  // be 0 to 2, and at() throws when the parameter is missing.
  double Get(const std::string& key, int tower) const { return p_.at(key + "abc"[tower]); }
  std::pair<double, double> Tower(int i) const {
    const double a = Get("angle_", i) * M_PI / 180;
    return {std::cos(a) * p_.at("radius"), std::sin(a) * p_.at("radius")};
  }
  // endstop_* is the effector height at the bed centre when the carriages are at their endstops.
  // Adding the vertical reach of the arm there gives the carriage height: 300 + sqrt(250² - 140²)
  // = 507.12.
  double AbsEndstop(int i) const {
    const double arm = Get("arm_", i), r = p_.at("radius");
    return Get("endstop_", i) + std::sqrt(arm * arm - r * r);
  }
  Params p_;
};

// Towers b and c keep their angles of 330 and 90 and all arms are 250, so tests vary only the
// radius, the endstops and angle_a. The step distance is shared by configured and true printers,
// which makes their step counts comparable.
Params DeltaParams(double radius, double endstop_a, double endstop_b, double endstop_c, double angle_a = 210) {
  return {{"radius", radius},       {"angle_a", angle_a},      {"angle_b", 330},          {"angle_c", 90},
          {"arm_a", 250},           {"arm_b", 250},            {"arm_c", 250},            {"endstop_a", endstop_a},
          {"endstop_b", endstop_b}, {"endstop_c", endstop_c}, {"stepdist_a", 0.0125},    {"stepdist_b", 0.0125},
          {"stepdist_c", 0.0125}};
}

// Moves take effect at once by changing position, and everything else is derived from it through
// the calibration object. A test can therefore swap the geometry without touching the tool head.
class DeltaToolhead final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public manual_probe::ManualProbeToolHead,
                            public DeltaToolHead {
 public:
  double GetLastMoveTime() override { return 1; }
  std::vector<double> GetPosition() override { return position; }
  // An axis without a value keeps its coordinate, and values beyond the four stored axes are
  // ignored.
  common::Status ManualMove(const std::vector<std::optional<double>>& coord, double) override {
    for (std::size_t i = 0; i < coord.size() && i < position.size(); ++i) {
      if (coord[i]) position[i] = *coord[i];
    }
    return common::Ok();
  }
  std::vector<double> KinematicPosition() override { return position; }
  void FlushStepGeneration() override {}
  // Uses the stable position itself as the stepper positions, so CalcPosition leads back to the
  // commanded position as long as the same calibration is in place. The names must follow the
  // tower order a, b, c in both methods.
  std::map<std::string, double> StepperPositions() override {
    const auto s = calibration->CalcStablePosition(position);
    return {{"stepper_a", s[0]}, {"stepper_b", s[1]}, {"stepper_c", s[2]}};
  }
  std::vector<double> CalcPosition(const std::map<std::string, double>& p) override {
    return *calibration->GetPositionFromStable({p.at("stepper_a"), p.at("stepper_b"), p.at("stepper_c")});
  }
  std::shared_ptr<kinematics::DeltaCalibration> GetCalibration() override { return calibration; }
  value::Value GetStatus(double) override { return value::Map{{"homed_axes", "xyz"}}; }

  std::vector<double> position{0, 0, 10, 0};
  std::shared_ptr<kinematics::DeltaCalibration> calibration;
};

class DeltaCalibrateTest : public bed_mesh::testing::LevellingFixture {
 protected:
  bool AddFakeToolhead() override { return false; }
  void SetUp() override {
    LevellingFixture::SetUp();
    th_ = std::make_shared<DeltaToolhead>();
    // The dimensions the printer believes it has. AddTrueDeltaProbe uses this same object, so
    // probed heights differ from zero only through the gap between these and the true dimensions.
    th_->calibration = std::make_shared<LinearDelta>(DeltaParams(140, 300, 300, 300));
    ASSERT_TRUE(printer_->AddObject("toolhead", th_));
  }
  // Drops this class's references before the fixture is torn down. ConfigurationErrors also calls
  // this by hand, followed by SetUp, to get a second fresh printer in one test.
  void TearDown() override {
    dc_.reset();
    th_.reset();
    LevellingFixture::TearDown();
  }
  // Returns the first error text, from construction or else from connecting, and an empty string
  // on success. When construction fails dc_ is not set and nothing is registered.
  std::string Start(const std::string& text) {
    LoadConfig(text);
    auto dc = DeltaCalibrate::New(Section("delta_calibrate"));
    if (!dc) return dc.error().Message();
    dc_ = *dc;
    EXPECT_TRUE(printer_->AddObject("delta_calibrate", dc_));
    return Connect();
  }
  // A probe over a flat bed at Z 0 of a delta with `truth` as its dimensions: it
  // triggers at the commanded Z whose carriage positions put the effector on the bed.
  void AddTrueDeltaProbe(Params truth) {
    auto real = std::make_shared<LinearDelta>(std::move(truth));
    // Taken when the probe is added; a calibration object assigned to the tool head later would
    // not reach this probe.
    auto cal = th_->calibration;
    AddProbe([real, cal](double x, double y) {
      // Bisection needs the trigger height to lie within -20 to 20. The real height rises with the
      // commanded one, so a positive result moves the upper end down. 200 halvings go beyond the
      // resolution of a double.
      double lo = -20, hi = 20;
      for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2;
        // The commanded point becomes step counts under the configured dimensions, and those steps
        // become a real position under the true ones. If all true endstops were 1 mm higher, the
        // nozzle would sit 1 mm higher than commanded and the probe would trigger at -1.
        const double z = (*real->GetPositionFromStable(cal->CalcStablePosition({x, y, mid})))[2];
        (z > 0 ? hi : lo) = mid;
      }
      return (lo + hi) / 2;
    }, [th = th_] { return th->position; });
  }

  std::shared_ptr<DeltaToolhead> th_;
  std::shared_ptr<DeltaCalibrate> dc_;
};

TEST_F(DeltaCalibrateTest, DefaultPointsAndSavedState) {
  ASSERT_EQ(Start("[delta_calibrate]\nradius: 100\nheight0: 0.5\nheight0_pos: 1,2,3\nheight2: 1\nheight2_pos: 1,2,3\n"
                  "distance0: 70\ndistance0_pos1: 1,2,3\ndistance0_pos2: 4,5,6\n"),
            "");
  ASSERT_EQ(dc_->LastProbePositions().size(), 1u);  // index 1 is missing: the list ends there
  EXPECT_EQ(dc_->LastProbePositions()[0].zOffset, 0.5);
  EXPECT_EQ(dc_->LastDistances().size(), 1u);
  std::vector<std::pair<double, double>> probed;
  // Records the points in the order they are visited and reports a flat bed, since the comparison
  // below goes by index.
  AddProbe([&probed](double x, double y) {
    probed.emplace_back(x, y);
    return 0.0;
  }, [th = th_] { return th->position; });
  EXPECT_EQ(Run("DELTA_CALIBRATE"), "");
  // The centre, then six points 60 degrees apart starting at 90 degrees, at 0.95, 0.9, 0.85, 0.7,
  // 0.75 and 0.8 of the radius of 100.
  const double want[7][2] = {{0, 0}, {0, 95}, {-0.9 * 100 * std::sqrt(3) / 2, 45}, {-85 * std::sqrt(3) / 2, -42.5},
                             {0, -70}, {75 * std::sqrt(3) / 2, -37.5}, {80 * std::sqrt(3) / 2, 40}};
  ASSERT_EQ(probed.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(probed[static_cast<std::size_t>(i)].first, want[i][0], 1e-9) << i;
    EXPECT_NEAR(probed[static_cast<std::size_t>(i)].second, want[i][1], 1e-9) << i;
  }
}

TEST_F(DeltaCalibrateTest, CalibrationFindsTheDimensionsThatPutEveryPointOnTheBed) {
  ASSERT_EQ(Start("[delta_calibrate]\nradius: 100\n"), "");
  // Radius, all endstops and angle_a differ from the configured values, while the arms and the
  // other angles agree. A basic calibration can therefore reach a fit without touching the arms.
  const Params truth = DeltaParams(141.2, 300.3, 299.6, 300.1, 210.4);
  AddTrueDeltaProbe(truth);
  EXPECT_EQ(Run("DELTA_CALIBRATE"), "");
  const std::vector<std::string> out = TakeOutput();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.back(), "// The SAVE_CONFIG command will update the printer config file\n// with these parameters and restart the printer.");
  EXPECT_TRUE(out[out.size() - 2].starts_with("// stepper_a: position_endstop: ")) << out[out.size() - 2];
  // The saved dimensions place every probed point on the bed.
  auto saved = [&](const std::string& s, const std::string& o) { return std::stod(Pending(s, o)); };
  // Rebuilt from the saved text, so rounding in the saved values counts too. The result is judged
  // by the bed heights it yields, not by equality with truth.
  Params found = DeltaParams(saved("printer", "delta_radius"), saved("stepper_a", "position_endstop"),
                             saved("stepper_b", "position_endstop"), saved("stepper_c", "position_endstop"),
                             saved("stepper_a", "angle"));
  found["angle_b"] = saved("stepper_b", "angle");
  // Saved although the search does not adjust it, so it keeps its configured value.
  EXPECT_EQ(Pending("stepper_c", "angle"), "90.000000");
  EXPECT_EQ(Pending("stepper_a", "arm_length"), "250.000000");  // not adjusted without distances
  LinearDelta calibrated(found);
  for (const HeightPosition& h : dc_->LastProbePositions()) {
    EXPECT_NEAR((*calibrated.GetPositionFromStable(h.spos))[2], 0, 0.01);
  }
  EXPECT_EQ(Pending("delta_calibrate", "height0"), "0.0");
  const std::string pos = Pending("delta_calibrate", "height6_pos");
  // Two commas mean three tower values; the last one, from its decimal point on, is four
  // characters long, that is, three decimals.
  EXPECT_EQ(std::count(pos.begin(), pos.end(), ','), 2) << pos;
  EXPECT_EQ(pos.substr(pos.rfind('.')).size(), 4u) << pos;
}

TEST_F(DeltaCalibrateTest, AnalyzeEntriesAndTheExtendedCalibration) {
  ASSERT_EQ(Start("[delta_calibrate]\nradius: 100\n"), "");
  struct Case {
    std::string line;
    std::string want;
  };
  // The cases share one object and depend on their order. Once some distances are stored, the
  // extended calibration complains about the incomplete set before it complains about the missing
  // probe run. The action name is case-sensitive, an empty list field is a parse error rather than
  // a wrong count, and CALIBRATE is not checked when MANUAL_HEIGHT is given.
  const Case cases[] = {
      {"DELTA_ANALYZE CALIBRATE=extended", "Must run basic calibration with DELTA_CALIBRATE first"},
      {"DELTA_ANALYZE CALIBRATE=Extended", "Unknown calibrate action"},
      {"DELTA_ANALYZE CENTER_DISTS=1,2,3", "Parameter 'CENTER_DISTS' must have 6 values"},
      {"DELTA_ANALYZE CENTER_DISTS=1,2,,4,5,6", "Unable to parse parameter 'CENTER_DISTS'"},
      {"DELTA_ANALYZE CENTER_DISTS=74,74,74,74,74,74 OUTER_DISTS=70,70,70,70,70,70", ""},
      {"DELTA_ANALYZE CALIBRATE=extended", "Not all measurements provided"},
      {"DELTA_ANALYZE MANUAL_HEIGHT=10 CALIBRATE=nonsense", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.want) << c.line;
  ASSERT_EQ(dc_->ManualHeights().size(), 1u);
  EXPECT_EQ(dc_->ManualHeights()[0].zOffset, 10);
  // The tool head still stands at its initial position (0, 0, 10), and the geometry is unchanged,
  // so the computed and the entered height agree.
  EXPECT_NE(OutputText().find("// Adding manual height: 0.000,0.000,10.000 is actually z=10.000"), std::string::npos);

  // With every measurement of an object printed by a delta of the configured size, the
  // arms take part too.
  AddTrueDeltaProbe(DeltaParams(140, 300, 300, 300));
  ASSERT_EQ(Run("DELTA_CALIBRATE"), "");
  // These distances replace the 74 and 70 entered by the earlier case; all required lists are now
  // present.
  EXPECT_EQ(Run("DELTA_ANALYZE CENTER_PILLAR_WIDTHS=4.5,4.5,4.5 OUTER_PILLAR_WIDTHS=4.5,4.5,4.5,4.5,4.5,4.5 "
                "CENTER_DISTS=69.5,69.5,69.5,69.5,69.5,69.5 OUTER_DISTS=69.5,69.5,69.5,69.5,69.5,69.5 CALIBRATE=extended"),
            "");
  // Six centre and six outer distances give the indices 0 to 11. Each is the measured distance
  // less the pillar width: 69.5 - 4.5 = 65.
  EXPECT_EQ(Pending("delta_calibrate", "distance11"), "65.0");
  EXPECT_NEAR(std::stod(Pending("stepper_a", "arm_length")), 250, 0.5);
}

TEST_F(DeltaCalibrateTest, CoordinateDescentKeepsOnlyStrictImprovements) {
  int evaluations = 0;
  // "fixed" is not in the list of names, so it must come back unchanged even though the error
  // function can see it.
  const Params found = CoordinateDescent({"x"}, {{"x", 0}, {"fixed", 3}}, [&](const Params& p) {
    ++evaluations;
    return (p.at("x") - 2.5) * (p.at("x") - 2.5);
  });
  EXPECT_NEAR(found.at("x"), 2.5, 1e-4);
  EXPECT_EQ(found.at("fixed"), 3);
  // A flat error never improves: every trial is undone until the step has shrunk.
  const Params flat = CoordinateDescent({"x", "y"}, {{"x", 1}, {"y", 2}}, [](const Params&) { return 1.0; });
  // The comparison is exact: a rejected trial must restore the old value without leaving a
  // rounding remainder.
  EXPECT_EQ(flat, (Params{{"x", 1}, {"y", 2}}));
  // Counts the first search only. One parameter costs at most two trials in a pass, so the limit
  // matches 10000 passes.
  EXPECT_LT(evaluations, 2 * 10000 + 1);
}

TEST_F(DeltaCalibrateTest, ConfigurationErrors) {
  EXPECT_EQ(Start("[delta_calibrate]\nradius: 100\npoints:\n  0, 0\n  10, 10\n"), "Need at least 3 probe points for delta_calibrate");
  TearDown();
  SetUp();
  // Set before Start, because the missing calibration object is what the module must detect.
  th_->calibration = nullptr;
  EXPECT_EQ(Start("[delta_calibrate]\nradius: 100\n"), "Delta calibrate is only for delta printers");
}

}  // namespace
}  // namespace zelto::delta_calibrate
