// Two carriages on X built from a real configuration by the in-process motion host:
// the axis range each mode allows, the homing order, SET_DUAL_CARRIAGE and its errors,
// the save and restore of carriage states, and the steps each motor makes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/cartesian/cartesian.h"
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

using zelto::kinematics::idex_modes::DualCarriages;
using zelto::value::Value;

// The two carriages' modes as "<carriage_0>/<carriage_1>", "?" for one the status lacks.
// It runs on the harness's thread, so it throws nothing.
std::string CarriageModes(const Value& status) {
  const Value first = Member(status, {"carriage_0"}), second = Member(status, {"carriage_1"});
  return (first.IsText() ? first.AsText() : std::string("?")) + "/" + (second.IsText() ? second.AsText() : "?");
}

// X carriages: 0.0125 mm a step. The primary (PA0) spans -50..300 and homes toward
// negative, the second (PA6) spans 0..350 and homes toward positive.
std::string Config(const std::string& kinematics = "cartesian", const std::string& dc_extra = "axis: x\n") {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: " + kinematics +
         "\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 5\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: -50\nposition_min: -50\nposition_max: 300\nhoming_speed: 40\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 300\n"
         "\n[dual_carriage]\n" +
         dc_extra +
         "step_pin: PA6\ndir_pin: PA7\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB3\nposition_endstop: 350\nposition_min: 0\nposition_max: 350\nhoming_speed: 30\n";
}

class DualCarriageTest : public FileOutputModelTest {
 protected:
  std::shared_ptr<DualCarriages> Module(ToolheadHarness& h) {
    return h.printer().LookupAs<DualCarriages>("dual_carriage");
  }
  // "ok" or the command's error. "G1 X<x>" is a tool-head move along X at 100 mm/s (the
  // harness has no G-code move module).
  std::string Run(ToolheadHarness& h, const std::string& script) {
    if (script.starts_with("G1 X")) {
      auto th = h.toolhead();
      auto pos = th->GetPosition();
      pos[0] = std::stod(script.substr(4));
      auto st = th->Move(pos, 100);
      return st ? std::string("ok") : st.error().Message();
    }
    auto gcode = h.printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    if (!gcode) return "no gcode";
    auto st = gcode->RunScript(script);
    return st ? std::string("ok") : st.error().Message();
  }
  // Carriage positions and modes by rail name, as a saved state sees them.
  std::map<std::string, double> Positions(DualCarriages& dc) {
    auto s = dc.SaveDualCarriageState();
    EXPECT_TRUE(s.has_value());
    return s ? s->carriage_positions : std::map<std::string, double>{};
  }
};

TEST_F(DualCarriageTest, RangeOfEachModeKeepsTheSafeDistance) {
  // Worked case: safe distance 50, tool head at x = 100 with the primary carriage.
  struct Case {
    const char* name;
    const char* mode;
    double scale, offset;  // of the second carriage
    std::pair<double, double> want;
  };
  const Case cases[] = {
      {"inactive at 320", "INACTIVE", 0, 320, {-50, 270}},
      // Both approach: half the remaining gap.
      {"mirroring at 250", "MIRROR", -1, 350, {0, 150}},
      // Copying carriages move together: only the rail limits count.
      {"copying at 250", "COPY", 1, 150, {-50, 200}},
      // The limits contradict each other: a one-point range at the minimum.
      {"inactive at -20", "INACTIVE", 0, -20, {-50, -50}},
  };
  auto h = Harness(Config("cartesian", "axis: x\nsafe_distance: 50\n"));
  std::vector<std::pair<double, double>> got;
  std::pair<double, double> none_active;
  h->Run([&] {
    auto dc = Module(*h);
    auto th = h->toolhead();
    ASSERT_TRUE(dc && th);
    th->SetPosition({100, 50, 10, 0}, "xyz");
    auto second = dc->DCRails()[1];
    for (const auto& c : cases) {
      second->Mode = c.mode;
      second->Scale = c.scale;
      second->Offset = c.offset;
      got.push_back(dc->GetKinRange(0));
    }
    second->Mode = "INACTIVE";
    dc->DCRails()[0]->Mode = "INACTIVE";
    none_active = dc->GetKinRange(0);
  });
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].want) << cases[i].name;
  EXPECT_EQ(none_active, std::make_pair(-10000000000.0, 10000000000.0));
}

// The primary's range moved to start at 0, like the second carriage's.
std::string BothFromZero(const std::string& dc_extra) {
  std::string text = Config("cartesian", dc_extra);
  const std::string from = "position_endstop: -50\nposition_min: -50\n";
  return text.replace(text.find(from), from.size(), "position_endstop: 0\nposition_min: 0\n");
}

TEST_F(DualCarriageTest, CarriagesNeverPassEachOtherWhateverTheSafeDistance) {
  // The tool head at x = 100 with the primary; the second carriage inactive at 150, or
  // mirroring from 250.
  struct Case {
    const char* name;
    std::string config;
    const char* mode;
    double scale, offset;
    std::pair<double, double> want;
  };
  const Case cases[] = {
      // 0 given: no gap, but the primary stops where the second stands.
      {"0 given, inactive", Config("cartesian", "axis: x\nsafe_distance: 0\n"), "INACTIVE", 0, 150, {-50, 150}},
      {"0 given, mirroring", Config("cartesian", "axis: x\nsafe_distance: 0\n"), "MIRROR", -1, 350, {0, 175}},
      // Both ranges from 0: min(|0 - 0|, |300 - 350|) = 0, and 1 mm is kept instead.
      {"0 derived, inactive", BothFromZero("axis: x\n"), "INACTIVE", 0, 150, {0, 149}},
      {"0 derived, mirroring", BothFromZero("axis: x\n"), "MIRROR", -1, 350, {0, 174.5}},
  };
  for (const Case& c : cases) {
    Reset();
    auto h = Harness(c.config);
    std::pair<double, double> got;
    h->Run([&] {
      auto dc = Module(*h);
      auto th = h->toolhead();
      ASSERT_TRUE(dc && th);
      th->SetPosition({100, 50, 10, 0}, "xyz");
      auto second = dc->DCRails()[1];
      second->Mode = c.mode;
      second->Scale = c.scale;
      second->Offset = c.offset;
      got = dc->GetKinRange(0);
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(DualCarriageTest, CommandErrors) {
  auto h = Harness(Config());
  std::vector<std::string> got;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SET_DUAL_CARRIAGE", "CARRIAGE must be specified"},
      {"SET_DUAL_CARRIAGE CARRIAGE=2", "Invalid CARRIAGE=2 index"},
      {"SET_DUAL_CARRIAGE CARRIAGE=-1", "Invalid CARRIAGE=-1 index"},
      {"SET_DUAL_CARRIAGE CARRIAGE=left", "Invalid CARRIAGE=left specified"},
      {"SET_DUAL_CARRIAGE CARRIAGE=x MODE=sideways", "Invalid mode=SIDEWAYS specified"},
      {"SET_DUAL_CARRIAGE CARRIAGE=x MODE=copy", "Must activate another carriage as PRIMARY first"},
      {"SET_DUAL_CARRIAGE CARRIAGE=dual_carriage MODE=copy", "Axis X must be homed prior to enabling mode=COPY"},
      {"SET_DUAL_CARRIAGE CARRIAGE=x MODE=INACTIVE", "Cannot deactivate the only active carriage for axis X"},
      {"RESTORE_DUAL_CARRIAGE_STATE NAME=nothing", "Unknown DUAL_CARRIAGE state: nothing"},
  };
  std::string status;
  h->Run([&] {
    for (const auto& c : cases) got.push_back(Run(*h, c.first));
    if (auto dc = Module(*h)) {
      const auto v = dc->GetStatus(0);
      status = CarriageModes(v);
    }
  });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
  EXPECT_EQ(status, "PRIMARY/INACTIVE");
}

TEST_F(DualCarriageTest, HomingRunsBothCarriagesAndEndsOnThePrimary) {
  auto h = Harness(Config());
  RecordingHoming homing({0, 1});
  std::string status;
  zelto::kinematics::RailPtr primary;
  h->Run([&] {
    auto th = h->toolhead();
    auto dc = Module(*h);
    ASSERT_TRUE(th && dc);
    ASSERT_TRUE(th->GetKinematics()->Home(homing, false));
    primary = dc->GetPrimaryRail(0);
    const auto v = dc->GetStatus(0);
    status = CarriageModes(v);
  });
  // Opposite homing ends: the primary first, then the second carriage, then Y.
  ASSERT_EQ(homing.calls.size(), 3u);
  EXPECT_EQ(homing.calls[0].rails, (std::vector<std::string>{"stepper_x"}));
  EXPECT_EQ(homing.calls[0].forcepos.X, -50 + 350 * 1.5);
  EXPECT_EQ(homing.calls[1].rails, (std::vector<std::string>{"dual_carriage"}));
  EXPECT_EQ(homing.calls[1].movepos.X, 350);
  EXPECT_EQ(homing.calls[1].forcepos.X, 350 - 350 * 1.5);
  EXPECT_EQ(homing.calls[2].rails, (std::vector<std::string>{"stepper_y"}));
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->GetName(), "stepper_x");
  EXPECT_EQ(status, "PRIMARY/INACTIVE");
}

// Steps of each X motor by pin, and the carriages' positions, through a job that parks,
// switches carriages, copies, mirrors, saves and restores.
TEST_F(DualCarriageTest, MotorsFollowTheirModesAndRestoreBringsThemBack) {
  auto h = Harness(Config());
  std::vector<std::string> results;
  std::map<std::string, double> after_copy, after_mirror, restored, kept;
  std::vector<double> calc;
  double restored_x = 0;
  std::map<std::string, double> commanded;
  h->Run([&] {
    auto th = h->toolhead();
    auto dc = Module(*h);
    ASSERT_TRUE(th && dc);
    th->SetPosition({100, 50, 10, 0}, "xyz");
    for (const char* line : {
             "SET_DUAL_CARRIAGE CARRIAGE=1",  // tool-head X becomes 0, where the second stands
             "G1 X300",                 // second carriage to 300
             "SET_DUAL_CARRIAGE CARRIAGE=0",  // back to the primary at 100
             "SAVE_DUAL_CARRIAGE_STATE",
             "SET_DUAL_CARRIAGE CARRIAGE=1 MODE=COPY",
             "G1 X120",  // both +20
         }) {
      results.push_back(Run(*h, line));
    }
    after_copy = Positions(*dc);
    for (const char* line : {"SET_DUAL_CARRIAGE CARRIAGE=1 MODE=MIRROR", "G1 X110"}) {  // -10 / +10
      results.push_back(Run(*h, line));
    }
    after_mirror = Positions(*dc);
    for (const char* line : {
             "SET_DUAL_CARRIAGE CARRIAGE=0",  // the second stops mirroring
             "G1 X-50", "SET_DUAL_CARRIAGE CARRIAGE=1", "G1 X350", "SET_DUAL_CARRIAGE CARRIAGE=0",
             "RESTORE_DUAL_CARRIAGE_STATE",  // primary 100 and second 300 again, in one move
         }) {
      results.push_back(Run(*h, line));
    }
    th->FlushStepGeneration();
    restored = Positions(*dc);
    restored_x = th->GetPosition()[0];
    // A restore without motion keeps the carriages where they stand.
    results.push_back(Run(*h, "G1 X150"));
    results.push_back(Run(*h, "RESTORE_DUAL_CARRIAGE_STATE MOVE=0"));
    results.push_back(Run(*h, "RESTORE_DUAL_CARRIAGE_STATE MOVE_SPEED=0"));
    th->FlushStepGeneration();
    kept = Positions(*dc);
    for (const auto& s : th->GetKinematics()->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    calc = th->GetKinematics()->CalcPosition(commanded);
  });
  h.reset();
  std::vector<std::string> want(results.size(), "ok");
  want[want.size() - 1] = "Error on 'RESTORE_DUAL_CARRIAGE_STATE MOVE_SPEED=0': MOVE_SPEED must be above 0";
  EXPECT_EQ(results, want);
  EXPECT_NEAR(after_copy["stepper_x"], 120, 1e-9);
  EXPECT_NEAR(after_copy["dual_carriage"], 320, 1e-9);
  EXPECT_NEAR(after_mirror["stepper_x"], 110, 1e-9);
  EXPECT_NEAR(after_mirror["dual_carriage"], 330, 1e-9);
  EXPECT_NEAR(restored["stepper_x"], 100, 1e-9);
  EXPECT_NEAR(restored["dual_carriage"], 300, 1e-9);
  EXPECT_NEAR(restored_x, 100, 1e-9);
  EXPECT_NEAR(kept["stepper_x"], 150, 1e-9);
  EXPECT_NEAR(kept["dual_carriage"], 300, 1e-9);
  // Four members with a second carriage; X follows the primary.
  ASSERT_EQ(calc.size(), 4u);
  EXPECT_NEAR(calc[0], 150, 1e-9);
  EXPECT_NEAR(calc[3], 300, 1e-9);
  // Every X motor ends at its commanded step count: the primary 100 -> 150, the second
  // 0 -> 300 (0.0125 mm a step).
  const auto motors = Steppers();
  ASSERT_EQ(motors.count("PA0"), 1u);
  ASSERT_EQ(motors.count("PA6"), 1u);
  EXPECT_EQ(motors.at("PA0").error, "");
  EXPECT_EQ(motors.at("PA6").error, "");
  EXPECT_EQ(motors.at("PA0").position, 4000);
  EXPECT_EQ(motors.at("PA6").position, 24000);
  EXPECT_NEAR(commanded["stepper_x"], 150, 1e-9);
  EXPECT_NEAR(commanded["dual_carriage"], 300, 1e-9);
}

TEST_F(DualCarriageTest, ConfigurationErrors) {
  EXPECT_EQ(ConfigError(Config("cartesian", "")), "Option 'axis' in section 'dual_carriage' must be specified");
  EXPECT_EQ(ConfigError(Config("cartesian", "axis: z\n")),
            "Choice 'z' for option 'axis' in section 'dual_carriage' is not a valid choice");
  EXPECT_EQ(ConfigError(Config("cartesian", "axis: x\nsafe_distance: -1\n")),
            "Option 'safe_distance' in section 'dual_carriage' must have minimum of 0.0");
  EXPECT_EQ(ConfigError(Config("hybrid_corexy", "axis: y\n")),
            "Choice 'y' for option 'axis' in section 'dual_carriage' is not a valid choice");
  EXPECT_EQ(ConfigError(Config("hybrid_corexy", "")), "");
}

}  // namespace
}  // namespace e2e
