// Homing and probing end to end: the real zelto against the simulated board. The
// board's endstops follow its steppers, its probe triggers on a bed surface the test
// sets, G-code is typed at the host's terminal and the API endpoints are called over
// its socket.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their
// endstops (each endstop reads triggered at or below 0 mm), and the probe's tip sits
// at the nozzle plus its offsets (x_offset 5, y_offset -3, z_offset 1).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

constexpr double kXYStep = 0.0125;  // 40 mm per turn, 3200 steps
constexpr double kZStep = 0.0025;   // 8 mm per turn

std::string Config(const std::string& serial, bool with_probe) {
  std::string text = "[mcu]\nserial: " + serial +
                     "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n"
                     "max_z_velocity: 25\nmax_z_accel: 500\n";
  text +=
      "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
      "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
      "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
      "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n";
  if (with_probe) {
    text += "\n[probe]\npin: PB3\nx_offset: 5\ny_offset: -3\nz_offset: 1\nspeed: 5\nlift_speed: 10\n";
  }
  return text;
}

// The number after `key` in `text`.
double NumberAfter(const std::string& text, const std::string& key) {
  const auto pos = text.find(key);
  if (pos == std::string::npos) return NAN;
  return std::stod(text.substr(pos + key.size()));
}

class HomingProbeTest : public ZeltoBoardTest {
 protected:
  // The board, then the host on `config`; the Z offset that probe calibration and
  // manual probing apply.
  void StartWith(const std::function<std::string(const std::string& serial)>& config) {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(config(board->Address())));
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids_[pin] = board->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    ASSERT_EQ(Script("SET_GCODE_OFFSET Z=0.25"), "");
  }
  void Start(bool with_probe) {
    StartWith([with_probe](const std::string& serial) { return Config(serial, with_probe); });
  }

  // The endstop pin follows the stepper: triggered once it has travelled
  // `mm_to_endstop` (toward lower positions when negative).
  void BindEndstop(const std::string& pin, const std::string& step_pin, double mm_to_endstop, double step) {
    const long long steps = std::llround(mm_to_endstop / step);
    EXPECT_EQ(Board().Control("endstop " + pin + " stepper " + std::to_string(oids_.at(step_pin)) +
                              (steps < 0 ? " <= " : " >= ") + std::to_string(steps)),
              "ok");
  }
  void BindProbe(double x0, double y0, double z0) {
    char line[256];
    std::snprintf(line, sizeof(line), "probe PB3 x %g %d:%g y %g %d:%g z %g %d:%g", x0, oids_.at("PA0"), kXYStep, y0,
                  oids_.at("PA2"), kXYStep, z0, oids_.at("PA4"), kZStep);
    EXPECT_EQ(Board().Control(line), "ok");
  }
  void BindAllEndstops() {
    BindEndstop("PB0", "PA0", -10, kXYStep);
    BindEndstop("PB1", "PA2", -10, kXYStep);
    BindEndstop("PB2", "PA4", -5, kZStep);
  }

  // The board's position of a stepper, in steps.
  long long BoardSteps(const std::string& step_pin) {
    const std::string reply = Board().Control("query stepper " + std::to_string(oids_.at(step_pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // The tool head's position as its status reports it.
  std::vector<double> Position() {
    const Value p = Member(Status("toolhead"), {"position"});
    std::vector<double> out;
    if (p.IsList()) {
      for (const Value& v : p.AsList()) out.push_back(v.IsNumber() ? v.AsNumber() : NAN);
    }
    return out;
  }
  std::string HomedAxes() {
    const Value v = Member(Status("toolhead"), {"homed_axes"});
    return v.IsText() ? v.AsText() : "?";
  }

  std::map<std::string, int> oids_;
};

TEST_F(HomingProbeTest, G28HomesEveryAxisToItsEndstopAndM119ReportsTheStates) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  BindAllEndstops();
  EXPECT_EQ(Gcode("M119"), "stepper_x:open stepper_y:open stepper_z:open\n");
  EXPECT_EQ(Gcode("G28"), "") << "G28 answers nothing on success";
  const std::vector<double> pos = Position();
  Gcode("M400");
  ASSERT_GE(pos.size(), 3u);
  // The host's position is the board's real one: the endstop lies at -10 mm (-5 mm for
  // Z) of the board's count, and the tool head ends exactly at the trigger step
  // corrected by what the stepper ran on after the trigger.
  EXPECT_NEAR(pos[0], (BoardSteps("PA0") + 800) * kXYStep, 1e-9);
  EXPECT_NEAR(pos[1], (BoardSteps("PA2") + 800) * kXYStep, 1e-9);
  EXPECT_NEAR(pos[2], (BoardSteps("PA4") + 2000) * kZStep, 1e-9);
  EXPECT_NEAR(pos[0], 0, 2 * kXYStep);
  EXPECT_EQ(Gcode("QUERY_ENDSTOPS"), "stepper_x:TRIGGERED stepper_y:TRIGGERED stepper_z:TRIGGERED\n");
  EXPECT_EQ(Status("query_endstops"),
            Value(Map{{"last_query", Map{{"stepper_x", 1}, {"stepper_y", 1}, {"stepper_z", 1}}}}));
  const Value api_states = Api("query_endstops/status");
  EXPECT_EQ(Member(api_states, {"result"}), Value(Map{{"stepper_x", "TRIGGERED"}, {"stepper_y", "TRIGGERED"}, {"stepper_z", "TRIGGERED"}}));
}

TEST_F(HomingProbeTest, AnEndstopThatNeverTriggersFailsAfterTheFullMove) {
  ASSERT_NO_FATAL_FAILURE(Start(false));
  BindEndstop("PB0", "PA0", -10, kXYStep);
  // Y's endstop is never bound: it stays open however far Y travels.
  EXPECT_EQ(Script("G28 X Y"), "No trigger on stepper_y after full movement");
  EXPECT_EQ(HomedAxes(), "") << "a failed G28 turns the motors off, which forgets every homed axis";
  // Cartesian kinematics cannot probe: a request error, and the printer runs on.
  EXPECT_EQ(ErrorMessage(Api("homing/probe_xy", Map{{"X", 5.0}})), "Kinematics does not support probing");
  EXPECT_EQ(State(), "ready");
}

TEST_F(HomingProbeTest, ProbeProbeAccuracyAndManualProbeAgainstATiltedBed) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  BindAllEndstops();
  // The tip is 5 mm right of, 3 mm in front of and 1 mm below the nozzle; the bed
  // rises 0.01 mm per mm of X from 0.5 mm at X = 0.
  BindProbe(15, 7, 4);
  EXPECT_EQ(Board().Control("bed PB3 tilt 0.5 0.01 0"), "ok");
  EXPECT_EQ(Script("PROBE"), "Must home before probe");
  EXPECT_EQ(Script("G28"), "");
  // The tool head to (10, 10, 5): the G-code Z is the tool head's less the offset.
  const std::string to_start = "G1 X10 Y10 Z4.75 F3000";
  const std::string probe = Gcode(to_start + "\nPROBE");
  const std::vector<double> after_probe = Position();
  const Value probe_status = Status("probe");
  const std::string query = Gcode("QUERY_PROBE");
  const std::string accuracy = Gcode(to_start + "\nPROBE_ACCURACY SAMPLES=3");
  const std::string start = Gcode(to_start + "\nMANUAL_PROBE");
  const std::string testz1 = Gcode("TESTZ Z=-1");
  const std::string testz2 = Gcode("TESTZ Z=+");
  const Value manual_status = Status("manual_probe");
  const std::string accept = Gcode("ACCEPT");
  const std::string calibrate = Gcode("PROBE_CALIBRATE");
  const std::string abort = Gcode("ABORT");

  // Bed height at the probe point (15, 7): 0.65 mm, met to within one Z step.
  EXPECT_NE(probe.find("// probe: at 15.000,7.000 bed will contact at z="), std::string::npos) << probe;
  EXPECT_NE(probe.find("// Result: at 15.000,7.000 estimate contact at z="), std::string::npos) << probe;
  const double z = NumberAfter(probe, "estimate contact at z=");
  EXPECT_NEAR(z, 0.65, kZStep + 1e-9) << probe;
  ASSERT_GE(after_probe.size(), 3u);
  EXPECT_NEAR(after_probe[2], z + 1, kZStep + 1e-9) << "the nozzle stops where the tip met the bed";
  const Value last_z = Member(probe_status, {"last_z_result"});
  ASSERT_TRUE(last_z.IsNumber()) << Show(probe_status);
  EXPECT_NEAR(last_z.AsNumber(), z + 1, 1e-9) << "the result plus the z offset";
  const Value last_pos = Member(probe_status, {"last_probe_position"});
  ASSERT_TRUE(last_pos.IsList() && last_pos.AsList().size() == 4) << Show(probe_status);
  const std::vector<double> want_pos{15, 7, z, 0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(last_pos.AsList()[i].AsNumber(), want_pos[i], 1e-6) << i;
  EXPECT_EQ(query, "// probe: TRIGGERED\n") << "the nozzle rests where the probe triggered";

  EXPECT_NE(accuracy.find("PROBE_ACCURACY at X:10.000 Y:10.000 Z:5.000 (samples=3 retract=2.000 speed=5.0 "
                          "lift_speed=10.0)"),
            std::string::npos)
      << accuracy;
  EXPECT_LE(NumberAfter(accuracy, "range "), kZStep + 1e-9) << accuracy;
  EXPECT_NEAR(NumberAfter(accuracy, "average "), 0.65, kZStep + 1e-9) << accuracy;
  EXPECT_LE(NumberAfter(accuracy, "standard deviation "), kZStep) << accuracy;

  EXPECT_EQ(start,
            "// Starting manual Z probe. Use TESTZ to adjust position.\n// Finish with ACCEPT or ABORT command.\n"
            "// Z position: ?????? --> 5.000 <-- ??????\n");
  EXPECT_EQ(testz1, "// Z position: ?????? --> 4.000 <-- 5.000\n");
  // Halfway up to the last height tried, but never more than 0.2 mm at once.
  EXPECT_EQ(testz2, "// Z position: 4.000 --> 4.200 <-- 5.000\n");
  EXPECT_EQ(Member(manual_status, {"is_active"}), Value(true));
  const std::map<std::string, double> want_status{{"z_position", 4.2}, {"z_position_lower", 4.0}, {"z_position_upper", 5.0}};
  for (const auto& [key, want] : want_status) {
    const Value got = Member(manual_status, {key});
    ASSERT_TRUE(got.IsNumber()) << key << ": " << Show(manual_status);
    EXPECT_NEAR(got.AsNumber(), want, 1e-9) << key;
  }
  EXPECT_EQ(accept, "// Z position is 4.200\n");
  EXPECT_NE(calibrate.find("Starting manual Z probe"), std::string::npos) << calibrate;
  EXPECT_EQ(abort, "") << "ABORT ends the calibration silently";
  EXPECT_EQ(Member(Status("manual_probe"), {"is_active"}), Value(false));
}

// Z homes through the probe when its endstop pin is the probe's virtual endstop: two
// probing passes, after which Z = 0 is the bed under the probe.
TEST_F(HomingProbeTest, G28HomesZThroughTheProbeVirtualEndstop) {
  ASSERT_NO_FATAL_FAILURE(StartWith([](const std::string& serial) {
    std::string text = Config(serial, true);
    const std::string pin = "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\n";
    text.replace(text.find(pin), pin.size(), "endstop_pin: probe:z_virtual_endstop\nposition_max: 30\n");
    return text;
  }));
  BindEndstop("PB0", "PA0", -10, kXYStep);
  BindEndstop("PB1", "PA2", -10, kXYStep);
  BindProbe(15, 7, 4);
  EXPECT_EQ(Board().Control("bed PB3 flat 0.5"), "ok");
  EXPECT_EQ(Gcode("G28"), "") << "probes made by homing print nothing";
  const std::vector<double> pos = Position();
  Gcode("M400");
  ASSERT_GE(pos.size(), 3u);
  // The nozzle stands 1 mm (the probe's z_offset) above the bed, where the tip met it.
  const double nozzle_above_bed = 5 + BoardSteps("PA4") * kZStep - 0.5;
  EXPECT_NEAR(pos[2], nozzle_above_bed, 2 * kZStep);
  EXPECT_NEAR(pos[2], 1.0, 2 * kZStep);
  EXPECT_EQ(Gcode("M119"), "stepper_x:TRIGGERED stepper_y:TRIGGERED stepper_z:TRIGGERED\n")
      << "the Z endstop is the probe's state";
}

// CoreXY probing toward +X through "homing/probe_xy" with a deferred retract: the board
// backs the carriage off by itself the instant the endstop triggers.
TEST_F(HomingProbeTest, ProbeXYBacksOffOnTheBoardWhenTheTriggerFires) {
  ASSERT_NO_FATAL_FAILURE(StartWith([](const std::string& serial) {
    return "[mcu]\nserial: " + serial +
           "\n\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
           "max_z_accel: 500\n"
           "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
           "endstop_pin: PB0\nposition_endstop: 20\nposition_max: 20\nhoming_speed: 20\n"
           "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
           "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\n"
           "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
           "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\n"
           "\n[force_move]\nenable_force_move: True\n";
  }));
  // X = (A + B) / 2: moving X alone turns both motors; the endstop fires once A has
  // gone 5 mm (X at 5).
  BindEndstop("PB0", "PA0", 5, kXYStep);
  EXPECT_EQ(Script("SET_KINEMATIC_POSITION X=0 Y=0 Z=0"), "");
  const Value reply = Api("homing/probe_xy", Map{{"X", 10.0}, {"speed", 10.0}, {"retract", 1.0}}, 30s);
  const std::vector<double> pos = Position();
  Gcode("M400");
  const Value result = Member(reply, {"result"});
  ASSERT_TRUE(result.IsMap());
  EXPECT_EQ(Member(result, {"moved"}), Value(true));
  // (An integral number travels as an integer.)
  EXPECT_EQ(Member(result, {"retract"}).AsNumber(), 1.0) << "the back-off ran on the board";
  const Value probe_position = Member(result, {"probe_position"});
  ASSERT_TRUE(probe_position.IsList() && !probe_position.AsList().empty()) << Show(reply);
  const auto& probe_pos = probe_position.AsList();
  EXPECT_NEAR(probe_pos[0].AsNumber(), 5.0, 2 * kXYStep);
  ASSERT_GE(pos.size(), 2u);
  EXPECT_NEAR(pos[0], probe_pos[0].AsNumber() - 1.0, 2 * kXYStep) << "the trigger position less the back-off";
  // The host's position is the board's: X = (A + B) / 2 steps of 0.0125 mm.
  const long long a = BoardSteps("PA0"), b = BoardSteps("PA2");
  EXPECT_NEAR(pos[0], (a + b) / 2.0 * kXYStep, 1e-9);
  EXPECT_NEAR(pos[1], (a - b) / 2.0 * kXYStep, 1e-9);
  EXPECT_EQ(Board().Control("query shutdown"), "shutdown 0");
}

}  // namespace
}  // namespace e2e
