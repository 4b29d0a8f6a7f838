/*
 * Checks the extruder's limit arithmetic without a printer, heater or real tool head. The first
 * test parses option text through Limits and compares the derived values and error messages. The
 * other two fill an ExtruderLimits by hand, build moves against a stub tool head and pass them to
 * CheckMoveLimits and ExtruderJunction directly. Coordinate 3 is the filament axis in these moves.
 */
#include "motionhost/internal/kinematics/extruder/printer_extruder.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extruder {
namespace {

// Supplies the planner limits and the empty list of extra axes that a move asks its tool head for,
// so the extruder functions under test are called only by the tests themselves.
class NoAxesToolHead : public toolhead::MoveToolHead {
 public:
  const toolhead::PlannerLimits& MoveLimits() const override { return limits_; }
  const std::vector<toolhead::ExtraAxisPtr>& MoveExtraAxes() const override { return axes_; }
  std::string MoveKinematicsName() const override { return "none"; }
  toolhead::PlannerLimits limits_{300.0, 3000.0, 0.01, 1500.0};
  std::vector<toolhead::ExtraAxisPtr> axes_;
};

common::Result<ExtruderLimits> Limits(const std::string& options) {
  auto fc = configfile::BuildFileConfig("[extruder]\n" + options, "printer.cfg");
  if (!fc) return std::unexpected(fc.error());
  // The printer pointer can be null here because ReadExtruderLimits only reads options and does
  // not ask the wrapper for its printer.
  configfile::ConfigWrapper config(nullptr, std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                   "extruder");
  return ReadExtruderLimits(config, 300.0, 3000.0);
}

TEST(ExtruderLimits, DefaultsFollowTheNozzleAndTheToolHead) {
  const int old_level = logging::GetLevel();
  // Raises the threshold so that the max_extrude_ratio line logged by ReadExtruderLimits stays out
  // of the test output; the old level is put back at the end.
  logging::SetLevel(logging::kError);
  auto l = Limits("nozzle_diameter: 0.4\nfilament_diameter: 1.75\n");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NEAR(l->filament_area, 2.405282, 5e-7);
  EXPECT_NEAR(l->max_e_velocity, 79.824, 5e-4);  // 300 mm/s x 0.266081
  // 3000 mm/s2 x 0.266081, the same ratio as for the speed.
  EXPECT_NEAR(l->max_e_accel, 798.243, 5e-4);
  EXPECT_NEAR(l->max_extrude_ratio, 0.266081, 5e-7);
  EXPECT_EQ(l->max_e_dist, 50.0);
  EXPECT_EQ(l->instant_corner_v, 1.0);

  struct Case {
    const char* options;
    const char* want;
  };
  // Each entry fails at a different check, in the order the options are read: a missing nozzle, a
  // nozzle of exactly 0 where the bound is strict, a filament thinner than the nozzle, and a
  // negative distance after both diameters have passed.
  const Case errors[] = {
      {"filament_diameter: 1.75\n", "Option 'nozzle_diameter' in section 'extruder' must be specified"},
      {"nozzle_diameter: 0\nfilament_diameter: 1.75\n", "Option 'nozzle_diameter' in section 'extruder' must be above 0.0"},
      {"nozzle_diameter: 0.4\nfilament_diameter: 0.3\n",
       "Option 'filament_diameter' in section 'extruder' must have minimum of 0.4"},
      {"nozzle_diameter: 0.4\nfilament_diameter: 1.75\nmax_extrude_only_distance: -1\n",
       "Option 'max_extrude_only_distance' in section 'extruder' must have minimum of 0.0"},
  };
  for (const auto& c : errors) {
    auto bad = Limits(c.options);
    ASSERT_FALSE(bad) << c.options;
    EXPECT_EQ(bad.error().Message(), c.want);
  }
  logging::SetLevel(old_level);
}

TEST(ExtruderLimits, ExtrudeOnlyMovesAndRetractionsAreLimited) {
  const int old_level = logging::GetLevel();
  logging::SetLevel(logging::kCritical);
  ExtruderLimits l;
  l.max_e_velocity = 80;
  l.max_e_accel = 800;
  l.max_e_dist = 50;
  NoAxesToolHead th;
  struct Case {
    const char* name;
    std::vector<double> start, end;
    bool can_extrude;
    const char* want_error;  // empty: accepted
    double want_cruise_v2;   // 0: not checked
  };
  // The two 50 mm cases pin the comparison: the limit itself passes and 0.001 mm more fails. A
  // move of filament alone has ratio 1, so its cruise limit is exactly the 80 mm/s of the limits,
  // below the 200 mm/s requested.
  const Case cases[] = {
      {"cold extruder", {0, 0, 0, 0}, {10, 0, 0, 1}, false,
       "Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details", 0},
      {"cold retraction too", {0, 0, 0, 1}, {0, 0, 0, 0}, false,
       "Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details", 0},
      {"exactly the limit", {0, 0, 0, 0}, {0, 0, 0, 50}, true, "", 80.0 * 80.0},
      {"just over the limit", {0, 0, 0, 0}, {0, 0, 0, 50.001}, true,
       "Extrude only move too long (50.001mm vs 50.000mm)\nSee the 'max_extrude_only_distance' config option for "
       "details",
       0},
      {"retraction shows its sign", {0, 0, 0, 60}, {0, 0, 0, 0}, true,
       "Extrude only move too long (-60.000mm vs 50.000mm)\nSee the 'max_extrude_only_distance' config option for "
       "details",
       0},
      // A retraction while the head moves counts as extrude-only: limited by the
      // filament speed through its ratio (5 mm over 10 mm of travel).
      {"retraction with head motion", {0, 0, 0, 5}, {10, 0, 0, 0}, true, "", 0},
      // Far more filament than the cross-section allows, with head motion: no limit.
      {"over-extrusion with head motion", {0, 0, 0, 0}, {10, 0, 0, 30}, true, "", 0},
  };
  for (const auto& c : cases) {
    toolhead::Move m = toolhead::NewMove(&th, c.start, c.end, 200.0);
    // Taken before the check, because CheckMoveLimits changes the move in place.
    const double before = m.MaxCruiseV2;
    auto st = CheckMoveLimits(l, m, 3, c.can_extrude);
    if (*c.want_error != 0) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
      EXPECT_TRUE(st.error().Is(errors::kCommandError)) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    if (c.want_cruise_v2 != 0) {
      EXPECT_DOUBLE_EQ(m.MaxCruiseV2, c.want_cruise_v2) << c.name;
    }
    if (std::string(c.name) == "retraction with head motion") {
      // The ratio is 5 / 10 = 0.5, so the speed limit becomes 160 mm/s and the acceleration 1600
      // mm/s2. The 200 mm/s requested lies above that, so the cap really takes effect.
      const double r = std::fabs(m.AxesRV[3]);
      EXPECT_DOUBLE_EQ(m.MaxCruiseV2, (80.0 / r) * (80.0 / r)) << c.name;
      EXPECT_DOUBLE_EQ(m.Accel, 800.0 / r) << c.name;
    }
    if (std::string(c.name) == "over-extrusion with head motion") {
      // The filament ratio is 30 / 10 = 3, yet the early return for extrusion with x or y motion
      // leaves the cruise limit as it was.
      EXPECT_EQ(m.MaxCruiseV2, before) << c.name;
    }
  }
  logging::SetLevel(old_level);
}

TEST(ExtruderLimits, JunctionLimitOnlyWhereTheFilamentRatioChanges) {
  ExtruderLimits l;
  l.instant_corner_v = 1;
  NoAxesToolHead th;
  // Filament per mm of travel is 0.05 for the first two moves and 0.03 for the third. The first
  // two differences are exactly 0.5 in binary, so their ratios compare equal and the exact test
  // for a zero difference applies.
  toolhead::Move a = toolhead::NewMove(&th, {0, 0, 0, 0}, {10, 0, 0, 0.5}, 100.0);
  toolhead::Move same = toolhead::NewMove(&th, {10, 0, 0, 0.5}, {20, 0, 0, 1.0}, 100.0);
  toolhead::Move less = toolhead::NewMove(&th, {20, 0, 0, 1.0}, {30, 0, 0, 1.3}, 100.0);
  EXPECT_EQ(ExtruderJunction(l, a, same, 3), same.MaxCruiseV2);
  // Ratio 0.05 then 0.03: (1 / 0.02)^2.
  EXPECT_NEAR(ExtruderJunction(l, same, less, 3), 2500.0, 1e-6);
}

}  // namespace
}  // namespace zelto::extruder
