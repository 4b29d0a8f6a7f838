// The generic cartesian model built from real configurations by the in-process motion
// host: which machines load and the error of each that does not, stepper positions
// turned back into the tool-head position, limits and homing, SET_STEPPER_CARRIAGES,
// a second carriage on X, and the steps each motor makes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/kinematics/generic_cartesian/generic_cartesian.h"
#include "motionhost/internal/kinematics/idex_modes/idex_modes.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/kinematics_support/model_fixture.h"
#include "tests/e2e/support/zelto_client.h"

namespace e2e {
namespace {

using zelto::kinematics::Coord;
using zelto::kinematics::generic_cartesian::GenericCartesianKinematics;
using zelto::value::Value;

// The two carriages' modes as "<carriage_0>/<carriage_1>", "?" for one the status lacks.
// It runs on the harness's thread, so it throws nothing.
std::string CarriageModes(const Value& status) {
  // A missing or non-text mode becomes "?", so a status with only carriage_0 reads "PRIMARY/?".
  // The comparison then fails with readable text instead of an exception on the harness's thread.
  const Value first = Member(status, {"carriage_0"}), second = Member(status, {"carriage_1"});
  return (first.IsText() ? first.AsText() : std::string("?")) + "/" + (second.IsText() ? second.AsText() : "?");
}

// A carriage section with its rail: endstop at the minimum unless given.
std::string Carriage(const std::string& name, const std::string& pin, double max, const std::string& extra = "") {
  // No position_min is written, so the rail relies on the host's default of 0, which the
  // axis_minimum check in the limits test confirms. Text in `extra` lands inside this section, so
  // it must be option lines such as "axis: x\n", unless it opens a section of its own.
  return "\n[carriage " + name + "]\nendstop_pin: " + pin + "\nposition_endstop: 0\nposition_max: " +
         std::to_string(max) + "\nhoming_speed: 40\n" + extra;
}
// A stepper section; step pins PA0, PA2, ... by index, 0.0125 mm a step.
std::string Stepper(const std::string& name, int index, const std::string& carriages) {
  // A turn is 200 full steps x 16 microsteps = 3200 steps for 40 mm, which gives 80 steps a
  // millimetre. The tests find a motor's output by its step pin, so index 3 is looked up as PA6
  // with its direction on PA7. Two steppers in one configuration need different indexes.
  return "\n[stepper " + name + "]\nstep_pin: PA" + std::to_string(2 * index) + "\ndir_pin: PA" +
         std::to_string(2 * index + 1) + "\nmicrosteps: 16\nrotation_distance: 40\ncarriages: " + carriages + "\n";
}
// `extra` follows directly after the last [printer] option, so it can continue that section or
// start a new one. The low Z limits, 5 mm/s and 100 mm/s2, are what the slowed Z moves are
// measured against.
std::string Printer(const std::string& extra = "") {
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: generic_cartesian\nmax_velocity: 300\n"
         "max_accel: 3000\nmax_z_velocity: 5\nmax_z_accel: 100\n" +
         extra;
}
// The three primary carriages take PB0 to PB2, so carriages added by a test start at PB3. The
// different travels (200, 150, 100) let a mixed-up axis show in the limits and in the homing
// positions.
std::string Carriages() { return Carriage("x", "PB0", 200) + Carriage("y", "PB1", 150) + Carriage("z", "PB2", 100); }
// A CoreXY-type gantry: motors a = x+y and b = x-y, and z.
std::string CoreXY() {
  // Motor a must stay the first stepper: the SET_STEPPER_CARRIAGES test reads its weights through
  // KinSteppers()[0].
  return Printer() + Carriages() + Stepper("a", 0, "x+y") + Stepper("b", 1, "x-y") + Stepper("z", 2, "z");
}
// Two carriages on X: x (0..200, homing to 0) and x2 (0..250, homing to 250).
std::string DualX(const std::string& dc_extra = "") {
  // `dc_extra` is inserted before the first stepper section, so its options belong to the dual
  // carriage. Motor x2 has index 3 and therefore steps on PA6, while motor x steps on PA0.
  return Printer() + Carriages() +
         "\n[dual_carriage x2]\nprimary_carriage: x\nendstop_pin: PB3\nposition_endstop: 250\nposition_min: 0\n"
         "position_max: 250\nhoming_speed: 40\n" +
         dc_extra + Stepper("x", 0, "x") + Stepper("y", 1, "y") + Stepper("z", 2, "z") + Stepper("x2", 3, "x2");
}

// Fixture for tests that build a printer from configuration text and look inside its kinematics.
// The lambdas given to the harness's Run use these helpers on the live objects and copy results
// into locals of the test, which are compared once Run has returned. An ASSERT inside such a
// lambda leaves only the lambda, so the test body goes on and has to check sizes before it
// indexes.
class GenericCartesianTest : public FileOutputModelTest {
 protected:
  // Null when the harness has no tool head or when its kinematics is of another type, so callers
  // assert the result before using it.
  std::shared_ptr<GenericCartesianKinematics> Kin(ToolheadHarness& h) {
    auto th = h.toolhead();
    return th ? std::dynamic_pointer_cast<GenericCartesianKinematics>(th->GetKinematics()) : nullptr;
  }
  // "ok" or the command's error.
  std::string Run(ToolheadHarness& h, const std::string& script) {
    // Errors come back as text, so accepted and refused commands can be collected in one list and
    // compared in order.
    auto gcode = h.printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    if (!gcode) return "no gcode";
    auto st = gcode->RunScript(script);
    return st ? std::string("ok") : st.error().Message();
  }
  // Every motor's commanded position for a tool-head position, by stepper name.
  static std::map<std::string, double> Commanded(GenericCartesianKinematics& k, const Coord& p) {
    // This is the forward direction of CalcPosition: each motor's position is computed from the
    // point without moving anything. The keys are the full names such as "stepper a", the same
    // ones CalcPosition is given by hand below.
    std::map<std::string, double> out;
    for (const auto& s : k.GetSteppers()) out[s->GetName()] = s->CalcPositionFromCoord(p.x, p.y, p.z);
    return out;
  }
};

// Each row is a whole configuration and the exact error it must give. Many rows leave out the
// steppers because the carriages are already refused without them, so the expected text also pins
// which check comes first.
TEST_F(GenericCartesianTest, MachinesThatLoadAndTheErrorOfThoseThatDoNot) {
  // The text ends inside the [dual_carriage x2] section, so a case can append a further option to
  // it, as "mismatching axes" does with "axis: y\n".
  const std::string dual = "\n[dual_carriage x2]\nprimary_carriage: x\nendstop_pin: PB3\nposition_endstop: 250\n"
                           "position_max: 250\n";
  // An empty `want` means the configuration must load.
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  };
  // In "dependent" motor b is exactly twice motor a (2*x+2*y against x+y), so no combination of
  // the motors moves x without y. "x checked first" also lacks carriages for y and z, yet the
  // duplicate on x is what gets reported.
  const Case cases[] = {
      {"plain", Printer() + Carriages() + Stepper("x", 0, "x") + Stepper("y", 1, "y") + Stepper("z", 2, "z"), ""},
      {"corexy", CoreXY(), ""},
      {"dependent",
       Printer() + Carriages() + Stepper("a", 0, "x+y") + Stepper("b", 1, "2*x+2*y") + Stepper("z", 2, "z"),
       "Verify configured stepper(s) and their 'carriages' specifications, the current configuration does not allow "
       "independent movements of all printer axes."},
      {"unreferenced", Printer() + Carriages() + Stepper("a", 0, "x") + Stepper("z", 2, "z"),
       "Carriage(s) y must be referenced by some stepper(s)"},
      {"axis required", Printer() + Carriages() + Carriage("gantry", "PB3", 100),
       "Option 'axis' in section 'carriage gantry' must be specified"},
      {"two on x", Printer() + Carriages() + Carriage("gantry", "PB3", 100, "axis: x\n"),
       "Axis 'x' is set for multiple primary carriages (x, gantry)"},
      {"x checked first", Printer() + Carriage("x", "PB0", 200) + Carriage("gantry", "PB3", 100, "axis: x\n"),
       "Axis 'x' is set for multiple primary carriages (x, gantry)"},
      {"no z", Printer() + Carriage("x", "PB0", 200) + Carriage("y", "PB1", 100), "No carriage defined for axis 'z'"},
      {"redefinition", Printer() + Carriages() + Carriage("x2", "PB3", 100, "axis: x\n") +
                           "\n[dual_carriage x2]\naxis: x\nendstop_pin: PB4\nposition_endstop: 0\nposition_max: 50\n",
       "Axis 'x' is set for multiple primary carriages (x, x2)"},
      {"redefined dual", Printer() + Carriages() + "\n[dual_carriage x]\naxis: y\nendstop_pin: PB4\n"
                                                   "position_endstop: 0\nposition_max: 50\n",
       "Redefinition of carriage x"},
      {"mismatching axes", Printer() + Carriages() + dual + "axis: y\n",
       "Mismatching axes between carriage 'x' (axis=x) and dual_carriage 'x2' (axis=y)"},
      {"dual on z",
       Printer() + Carriages() + "\n[dual_carriage z2]\nprimary_carriage: z\nendstop_pin: PB3\nposition_endstop: 0\n"
                                 "position_max: 100\n",
       "Invalid axis 'z' for dual_carriage 'z2'"},
      {"stand-alone dual on z",
       Printer() + Carriages() + "\n[dual_carriage z2]\naxis: z\nendstop_pin: PB3\nposition_endstop: 0\n"
                                 "position_max: 100\n",
       "Invalid axis 'z' for dual_carriage 'z2'"},
      {"two duals for x",
       Printer() + Carriages() + dual + "\n[dual_carriage x3]\nprimary_carriage: x\nendstop_pin: PB4\n"
                                        "position_endstop: 250\nposition_max: 250\n",
       "Multiple dual carriages ('x2', 'x3') for carriage 'x'"},
      {"unknown primary", Printer() + Carriages() + "\n[dual_carriage x2]\nprimary_carriage: q\nendstop_pin: PB3\n"
                                                    "position_endstop: 250\nposition_max: 250\n",
       "primary_carriage = 'q' for 'x2' is not a valid choice"},
      {"extra on extra",
       Printer() + Carriages() + "\n[extra_carriage e1]\nprimary_carriage: y\nendstop_pin: PB4\n" +
           "\n[extra_carriage e2]\nprimary_carriage: e1\nendstop_pin: PB5\n",
       "Choice 'e1' for option 'primary_carriage' in section 'extra_carriage e2' is not a valid choice"},
      {"unreferenced extra",
       Printer() + Carriages() + "\n[extra_carriage e1]\nprimary_carriage: y\nendstop_pin: PB4\n" +
           Stepper("x", 0, "x") + Stepper("y", 1, "y") + Stepper("z", 2, "z"),
       "Carriage(s) e1 must be referenced by some stepper(s)"},
      // A second Y motor homing against its own switch on the Y rail.
      {"extra endstop",
       Printer() + Carriages() + "\n[extra_carriage y_right]\nprimary_carriage: y\nendstop_pin: PB4\n" +
           Stepper("x", 0, "x") + Stepper("y", 1, "y") + Stepper("y2", 3, "y_right") + Stepper("z", 2, "z"),
       ""},
      {"nothing referenced", Printer() + Carriages() + Stepper("x", 0, "0*x") + Stepper("y", 1, "y"),
       "'stepper x' must provide a valid 'carriages' configuration"},
      {"bad expression", Printer() + Carriages() + Stepper("x", 0, "x*2"), "Invalid float 'x'"},
      {"carriages required", Printer() + Carriages() + "\n[stepper x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\n"
                                                       "rotation_distance: 40\n",
       "Option 'carriages' in section 'stepper x' must be specified"},
      // Two boards stopped by one switch cannot home together.
      {"multi-mcu carriage",
       Printer() + "\n[mcu other]\nserial: /dev/null\n" + Carriages() + Stepper("x", 0, "x") + Stepper("y", 1, "y") +
           Stepper("z", 2, "z") +
           "\n[stepper y2]\nstep_pin: other:PA0\ndir_pin: other:PA1\nmicrosteps: 16\nrotation_distance: 40\n"
           "carriages: y\n",
       "Multi-mcu homing not supported on multi-mcu shared carriage carriage y"},
      {"dual pair passes both combinations", DualX(), ""},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the results of the remaining
  // rows; the name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(ConfigError(c.config), c.want) << c.name;
}

// A round trip: a point is turned into motor positions by Commanded and back by CalcPosition. With
// CoreXY, (10, 20, 5) gives a = 30, b = -10, z = 5, and back x = (30 - 10) / 2 = 10, y = (30 + 10)
// / 2 = 20. In the mixed machine motor c stands at 0.5*20 + 5 = 15, so z is found only after half
// of y is taken off.
TEST_F(GenericCartesianTest, StepperPositionsTurnBackIntoTheToolheadPosition) {
  const std::vector<std::string> configs = {
      CoreXY(),
      // Mixed: z drives with half of y, a motor on x alone, a reversed one on y.
      Printer() + Carriages() + Stepper("a", 0, "x") + Stepper("b", 1, "-y") + Stepper("c", 2, "0.5*y+z"),
      // More motors than axes: the least-squares inverse still recovers the point.
      Printer() + Carriages() + Stepper("a", 0, "x+y") + Stepper("b", 1, "x-y") + Stepper("z1", 2, "z") +
          Stepper("z2", 3, "z"),
  };
  // Negative and out-of-travel values are fine here, since the conversion is plain arithmetic and
  // no move is checked against the limits.
  const std::vector<Coord> points = {{0, 0, 0, 0}, {10, 20, 5, 0}, {123.456, -78.9, 33.3, 0}, {-0.001, 199.99, 0.5, 0}};
  for (const auto& config : configs) {
    Reset();
    auto h = Harness(config);
    h->Run([&] {
      auto k = Kin(*h);
      ASSERT_NE(k, nullptr);
      for (const auto& p : points) {
        const auto back = k->CalcPosition(Commanded(*k, p));
        // The size must be asserted before the three elements are read.
        ASSERT_EQ(back.size(), 3u);
        EXPECT_NEAR(back[0], p.x, 1e-9);
        EXPECT_NEAR(back[1], p.y, 1e-9);
        EXPECT_NEAR(back[2], p.z, 1e-9);
      }
    });
  }
  // The round trip alone would pass if both directions shared the same mistake, so this one starts
  // from motor positions chosen by hand.
  auto h = Harness(CoreXY());
  std::vector<double> back;
  h->Run([&] {
    auto k = Kin(*h);
    ASSERT_NE(k, nullptr);
    back = k->CalcPosition({{"stepper a", 10}, {"stepper b", 20}, {"stepper z", 5}});
  });
  // x = (10 + 20) / 2 = 15 and y = (10 - 20) / 2 = -5. If the lambda stopped early, `back` would
  // be empty and the comparison would fail.
  EXPECT_EQ(back, (std::vector<double>{15, -5, 5}));
}

// The order of the calls is the test: every entry of `got` depends on the homing state and the
// limits left by the calls before it, so a new step in between needs its result added at the same
// place in the expected list.
TEST_F(GenericCartesianTest, LimitsFollowHomingAndZMovesAreSlowed) {
  auto h = Harness(CoreXY());
  std::vector<std::string> got;
  zelto::value::Map status;
  std::vector<std::pair<double, double>> limited;
  h->Run([&] {
    auto k = Kin(*h);
    ASSERT_NE(k, nullptr);
    // The homed axes as text, for example "xy"; an empty text means none is homed, while "?" means
    // that the status has no such entry.
    const auto homed = [&] {
      const Value axes = Member(k->GetStatus(0), {"homed_axes"});
      return axes.IsText() ? axes.AsText() : std::string("?");
    };
    got.push_back(homed());
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {10, 0, 0, 0}));
    k->UpdateLimits(0, {0, 50});  // not homed: nothing changes
    got.push_back(homed());
    // Naming axes in SetPosition marks them as homed and opens their full travel. The move to
    // (200, 150) below passes, which shows that the range of 0 to 50 given to x before it was
    // homed was not kept, and that the end of the travel itself is allowed.
    k->SetPosition({0, 0, 0, 0}, "xy");
    got.push_back(homed());
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {200, 150, 0, 0}));
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {250, 0, 0, 0}));
    // Z is still not homed, so even 1 mm is refused although x and y are ready.
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {0, 0, 1, 0}));
    // The same call as before, now on a homed axis: x ends at 50 instead of 200, so 60 is out of
    // range.
    k->UpdateLimits(0, {0, 50});
    got.push_back(CheckText(*k, {0, 0, 0, 0}, {60, 0, 0, 0}));
    // Homing z keeps x and y homed: the second move below still travels on x, and "y" remains once
    // x and z are cleared.
    k->SetPosition({0, 0, 0, 0}, "z");
    // The second move is sqrt(96 + 4) = 10 mm long with 2 mm of z. Its z part is a fifth of the
    // path, so the whole move may run at 10 / 2 = 5 times the Z limits: 5 x 5 = 25 mm/s and 5 x
    // 100 = 500 mm/s2.
    for (const Coord& end : {Coord{0, 0, 10, 0}, Coord{std::sqrt(96.0), 0, 2, 0}}) {
      FakeMove m({0, 0, 0, 0}, end);
      ASSERT_TRUE(k->CheckMove(m));
      limited.emplace_back(m.speed_, m.accel_);
    }
    k->ClearHomingState("xz");
    got.push_back(homed());
    status = k->GetStatus(0);
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "",
                     "Must home axis first: 10.000 0.000 0.000",
                     "",
                     "xy",
                     "ok",
                     "Move out of range: 250.000 0.000 0.000",
                     "Must home axis first: 0.000 0.000 1.000",
                     "Move out of range: 60.000 0.000 0.000",
                     "y",
                 }));
  // Z alone: the Z limits; 2 of Z in a 10 mm move: five times them.
  ASSERT_EQ(limited.size(), 2u);
  EXPECT_EQ(limited[0], std::make_pair(5.0, 100.0));
  EXPECT_NEAR(limited[1].first, 25, 1e-9);
  EXPECT_NEAR(limited[1].second, 500, 1e-9);
  // The status gives the carriages' configured travel: x shows 200 even though its limit was
  // narrowed to 50 earlier in the test. The fourth value is not one of the three axes and stays 0.
  EXPECT_EQ(Member(status, {"axis_minimum"}), Value(zelto::value::List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(Member(status, {"axis_maximum"}), Value(zelto::value::List{200.0, 150.0, 100.0, 0.0}));
}

// Checks the positions that homing asks for, not any motion: RecordingHoming keeps the calls.
// Although motors a and b each drive both x and y, homing is requested per carriage, one call for
// each axis.
TEST_F(GenericCartesianTest, HomingRunsEachAxisThroughItsCarriage) {
  // Z homes toward its maximum.
  auto h = Harness(Printer() + Carriage("x", "PB0", 200) + Carriage("y", "PB1", 150) +
                   "\n[carriage z]\nendstop_pin: PB2\nposition_endstop: 100\nposition_max: 100\n"
                   "homing_positive_dir: true\n" +
                   Stepper("a", 0, "x+y") + Stepper("b", 1, "x-y") + Stepper("z", 2, "z"));
  RecordingHoming all({0, 1, 2});
  h->Run([&] {
    auto k = Kin(*h);
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(k->Home(all, false));
  });
  // Asserted first, because the checks below index the calls.
  ASSERT_EQ(all.calls.size(), 3u);
  EXPECT_EQ(all.calls[0].rails, (std::vector<std::string>{"carriage x"}));
  // Homing toward the minimum: forced 1.5 spans beyond it, only on that axis.
  EXPECT_EQ(all.calls[0].forcepos.X, 300);
  // The move aims at the endstop, 0, from the forced start at 0 + 1.5 x 200 = 300, so the switch
  // is reached from anywhere on the rail.
  EXPECT_EQ(all.calls[0].movepos.X, 0);
  // NaN marks an axis whose position is to be left alone. A number here would give y or z a false
  // position while x homes.
  EXPECT_TRUE(std::isnan(all.calls[0].forcepos.Y));
  EXPECT_TRUE(std::isnan(all.calls[0].movepos.Z));
  EXPECT_EQ(all.calls[1].rails, (std::vector<std::string>{"carriage y"}));
  // 1.5 x 150 = 225, from the travel of y rather than that of x.
  EXPECT_EQ(all.calls[1].forcepos.Y, 225);
  EXPECT_EQ(all.calls[2].rails, (std::vector<std::string>{"carriage z"}));
  // Toward the maximum the sign turns: the start is forced 1.5 x 100 below the endstop at 100,
  // that is to -50.
  EXPECT_EQ(all.calls[2].forcepos.Z, 100 - 150);
  EXPECT_EQ(all.calls[2].movepos.Z, 100);
}

// The command may change how strongly a motor follows its carriages but not which carriages it
// follows. The test runs refused forms first, then accepted ones, then a machine whose axes can no
// longer be told apart.
TEST_F(GenericCartesianTest, SetStepperCarriagesChangesWeightsOnly) {
  auto h = Harness(CoreXY());
  std::vector<std::string> got;
  std::vector<std::string> coeffs;
  std::vector<double> pos_after;
  RecordingHoming homing({0});
  std::string home_error;
  std::vector<double> unknown;
  h->Run([&] {
    auto k = Kin(*h);
    ASSERT_NE(k, nullptr);
    auto th = h->toolhead();
    // Sets a position without homing an axis. The distinct values 10, 20 and 5 let a swapped or
    // lost axis show up when the position is computed back.
    th->SetPosition({10, 20, 5, 0}, "");
    // Motor a's weights for x, y, z followed by its carriages, for example "1,1,0 x y". The cast
    // to int loses nothing here, as the weights read in this test are whole numbers.
    const auto weights = [&] {
      const auto c = k->KinSteppers()[0]->GetKinCoeffs();
      std::string out = std::to_string(static_cast<int>(c[0])) + "," + std::to_string(static_cast<int>(c[1])) + "," +
                        std::to_string(static_cast<int>(c[2]));
      for (const auto& carriage : k->KinSteppers()[0]->GetCarriages()) out += " " + carriage->GetName();
      return out;
    };
    // Weights are read after each refused line to show that a failed command leaves the motor as
    // it was. The third line names the same two carriages in the other order and is refused too,
    // so the order of the configuration has to be kept.
    for (const char* line : {
             "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=x",
             "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=x+y+z",
             "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=y+x",
             "SET_STEPPER_CARRIAGES STEPPER=c CARRIAGES=x",
             "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=0*x",
             "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=x+q",
             "SET_STEPPER_CARRIAGES STEPPER=a",
         }) {
      got.push_back(Run(*h, line));
      coeffs.push_back(weights());
    }
    // Accepted (upper case too) and by the full name; nothing moves.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=2*X+Y"));
    coeffs.push_back(weights());
    // A weight of 0 keeps x in the motor's list, so this counts as a change of weight and not as a
    // removal. The name needs quotes because it contains a space.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER='stepper a' CARRIAGES=0*x+y"));
    coeffs.push_back(weights());
    std::map<std::string, double> commanded;
    for (const auto& s : k->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    // With a = 0*x+y, motor a now stands at 20 and motor b at 10 - 20 = -10. The inverse gives y =
    // 20 and x = -10 + 20 = 10, the point set at the start.
    pos_after = k->CalcPosition(commanded);
    // Motor a no longer follows x, b still covers it. x-y on a as on b leaves the axes
    // dependent: refused (the new weights stay), and accepted with the checks off.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=x-y"));
    // Makes the machine solvable again after the refused x-y, whose weights stayed in force.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=x+y"));
    // 2*x-2*y is twice motor b's x-y, so x and y cannot be separated. DISABLE_CHECKS lets the
    // command pass in this state, which the next two calls need.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=a CARRIAGES=2*x-2*y DISABLE_CHECKS=1"));
    auto st = k->Home(homing, false);
    home_error = st ? "ok" : st.error().Message();
    // Even z is expected as NaN, although its motor is independent of the other two: without an
    // inverse the whole position is unknown.
    unknown = k->CalcPosition({{"stepper a", 10}, {"stepper b", 5}, {"stepper z", 1}});
  });
  const std::string add_remove = "SET_STEPPER_CARRIAGES cannot add or remove carriages that the stepper controls";
  EXPECT_EQ(got, (std::vector<std::string>{
                     add_remove,
                     add_remove,
                     add_remove,
                     "Invalid STEPPER 'c' specified",
                     "A valid string that references at least one carriage must be provided for 'stepper a'",
                     "Invalid 'q' carriage referenced in 'x+q'",
                     "Error on 'SET_STEPPER_CARRIAGES STEPPER=a': missing CARRIAGES",
                     "ok",
                     "ok",
                     "Verify configured stepper(s) and their 'carriages' specifications, the current configuration "
                     "does not allow independent movements of all printer axes.",
                     "ok",
                     "ok",
                 }));
  // Seven unchanged entries for the refused lines, then the two accepted changes. The later
  // commands of the test record no weights.
  EXPECT_EQ(coeffs, (std::vector<std::string>{"1,1,0 x y", "1,1,0 x y", "1,1,0 x y", "1,1,0 x y", "1,1,0 x y",
                                              "1,1,0 x y", "1,1,0 x y", "2,1,0 x y", "0,1,0 x y"}));
  // The motor takes its new weights at the present position: the tool head stays put.
  ASSERT_EQ(pos_after.size(), 3u);
  EXPECT_NEAR(pos_after[0], 10, 1e-9);
  EXPECT_NEAR(pos_after[1], 20, 1e-9);
  EXPECT_NEAR(pos_after[2], 5, 1e-9);
  EXPECT_EQ(home_error,
            "Verify configured stepper(s) and their 'carriages' specifications, the current configuration does not "
            "allow independent movements of all printer axes.");
  // Homing must fail before it asks for any motion, since the axes could not be moved
  // independently.
  EXPECT_TRUE(homing.calls.empty());
  // Without an inverse the position is unknown, never a short list.
  ASSERT_EQ(unknown.size(), 3u);
  for (double v : unknown) EXPECT_TRUE(std::isnan(v));
}

// Follows two carriages on one axis through primary, take-over and copy mode. It checks the
// reported modes, the position computed back from the motors and, at the end, the steps each motor
// really made.
TEST_F(GenericCartesianTest, SecondCarriageOnXTakesOverAndStepsFollowTheModes) {
  auto h = Harness(DualX());
  std::vector<std::string> got;
  std::vector<double> calc_primary, calc_dual, calc_copy;
  std::string modes_after_check;
  RecordingHoming homing({0});
  h->Run([&] {
    auto k = Kin(*h);
    auto th = h->toolhead();
    // The dual-carriage module is read through k->DCModule() below, so it is asserted here with
    // the other two pointers.
    ASSERT_TRUE(k && th && k->DCModule());
    const auto modes = [&] { return CarriageModes(k->DCModule()->GetStatus(0)); };
    got.push_back(modes());
    ASSERT_TRUE(k->Home(homing, false));
    // The recorded homing moved nothing: each carriage is put where homing leaves it
    // (x2 at its endstop, 250), as the carriages never pass each other.
    ASSERT_EQ(Run(*h, "SET_DUAL_CARRIAGE CARRIAGE=x2"), "ok");
    // SetPosition acts on the carriage that is active, so x2 has to be selected before it is put
    // at 250, and x selected again before it is put at 50. These are changes of position only and
    // add nothing to the step counts checked at the end.
    th->SetPosition({250, 20, 10, 0}, "xyz");
    ASSERT_EQ(Run(*h, "SET_DUAL_CARRIAGE CARRIAGE=x"), "ok");
    th->SetPosition({50, 20, 10, 0}, "xyz");
    // A passing change checks both carriage combinations and leaves the modes as they were.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=x CARRIAGES=-x"));
    // Puts the weight back to +1 before any move. With -x left in place motor x would run
    // backwards and the step counts below would change sign.
    got.push_back(Run(*h, "SET_STEPPER_CARRIAGES STEPPER=x CARRIAGES=x"));
    got.push_back(modes());
    auto pos = th->GetPosition();
    pos[0] = 100;
    ASSERT_TRUE(th->Move(pos, 100));
    std::map<std::string, double> commanded;
    // The commanded positions are those of the steps generated so far, so the move has to be
    // flushed before they are read. The same holds for the two moves further down.
    th->FlushStepGeneration();
    for (const auto& s : k->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    calc_primary = k->CalcPosition(commanded);
    // The second carriage takes over where it stands (250) and moves to 180.
    got.push_back(Run(*h, "SET_DUAL_CARRIAGE CARRIAGE=x2"));
    got.push_back(modes());
    pos = th->GetPosition();
    // The tool head must take over the new carriage's own x, 250, and not keep the 100 at which
    // the first carriage stopped.
    got.push_back(std::to_string(pos[0]));
    pos[0] = 180;
    ASSERT_TRUE(th->Move(pos, 100));
    th->FlushStepGeneration();
    for (const auto& s : k->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    calc_dual = k->CalcPosition(commanded);
    got.push_back(Run(*h, "SET_DUAL_CARRIAGE CARRIAGE=x"));
    // Copying: both carriages 20 mm on, and both motors' positions agree on X.
    got.push_back(Run(*h, "SET_DUAL_CARRIAGE CARRIAGE=x2 MODE=COPY"));
    // The primary carriage x still stands at 100, so the target 120 is a move of +20; x2 follows
    // it from 180 to 200.
    pos = th->GetPosition();
    pos[0] = 120;
    ASSERT_TRUE(th->Move(pos, 100));
    th->FlushStepGeneration();
    for (const auto& s : k->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
    calc_copy = k->CalcPosition(commanded);
  });
  // The harness is ended before Steppers() reads back what the motors did; keep this order.
  h.reset();
  EXPECT_EQ(got, (std::vector<std::string>{"PRIMARY/INACTIVE", "ok", "ok", "PRIMARY/INACTIVE", "ok",
                                           "INACTIVE/PRIMARY", "250.000000", "ok", "ok"}));
  // The dual carriage's axis homes both carriages, the primary first.
  ASSERT_EQ(homing.calls.size(), 2u);
  EXPECT_EQ(homing.calls[0].rails, (std::vector<std::string>{"carriage x"}));
  EXPECT_EQ(homing.calls[1].rails, (std::vector<std::string>{"dual_carriage x2"}));
  EXPECT_EQ(homing.calls[1].movepos.X, 250);
  // X reads the active carriage.
  ASSERT_EQ(calc_primary.size(), 3u);
  // X comes from motor x at 100, not from motor x2, which stands at 250 at that time.
  EXPECT_NEAR(calc_primary[0], 100, 1e-9);
  EXPECT_NEAR(calc_primary[1], 20, 1e-9);
  ASSERT_EQ(calc_dual.size(), 3u);
  EXPECT_NEAR(calc_dual[0], 180, 1e-9);
  ASSERT_EQ(calc_copy.size(), 3u);
  // In copy mode X is still the primary carriage's 120 rather than the 200 where x2 stands.
  EXPECT_NEAR(calc_copy[0], 120, 1e-9);
  // Motor x 50 -> 100 while primary, still while x2 runs, then 120 with x2 copying;
  // motor x2 250 -> 180, then 200 (0.0125 mm a step).
  const auto motors = Steppers();
  // Asserted because at() throws for a pin without output.
  ASSERT_EQ(motors.count("PA0"), 1u);
  ASSERT_EQ(motors.count("PA6"), 1u);
  EXPECT_EQ(motors.at("PA0").error, "");
  EXPECT_EQ(motors.at("PA6").error, "");
  // (100 - 50) + (120 - 100) = 70 mm at 80 steps a millimetre gives 5600.
  EXPECT_EQ(motors.at("PA0").position, 5600);
  // (180 - 250) + (200 - 180) = -50 mm gives -4000 steps. The sign shows the net direction, as the
  // count is relative to the start.
  EXPECT_EQ(motors.at("PA6").position, -4000);
}

// Two moves in a row, so that motor b has to reverse: x-y goes from 0 to -10 and then up to 35,
// while x+y goes from 0 to 30 and on to 45. The final counts are net positions and come out right
// only if both directions are stepped correctly.
TEST_F(GenericCartesianTest, CoreXYMotorsStepTheirWeightedSums) {
  auto h = Harness(CoreXY());
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    th->SetPosition({0, 0, 0, 0}, "xyz");
    ASSERT_TRUE(th->Move({10, 20, 0, 0}, 100));
    ASSERT_TRUE(th->Move({40, 5, 2, 0}, 100));
    th->FlushStepGeneration();
  });
  h.reset();
  const auto motors = Steppers();
  ASSERT_EQ(motors.count("PA0"), 1u);
  ASSERT_EQ(motors.count("PA2"), 1u);
  ASSERT_EQ(motors.count("PA4"), 1u);
  // 45 mm x 80 steps = 3600; the motors below follow the same rule with 35 mm and 2 mm.
  EXPECT_EQ(motors.at("PA0").position, 3600);  // x+y = 45
  EXPECT_EQ(motors.at("PA2").position, 2800);  // x-y = 35
  EXPECT_EQ(motors.at("PA4").position, 160);   // z = 2
}

}  // namespace
}  // namespace e2e
