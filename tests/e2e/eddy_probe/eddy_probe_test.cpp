// The eddy-current probe end to end: the real zelto against the simulated board, whose
// LDC1612 behind the I2C bus reads a coil frequency that follows the nozzle's height
// above the bed and drifts with the temperature of a thermistor's plant. The probe's
// height table and drift curves in the configuration are those of the simulated coil,
// taken at 25 °C; the tests probe at two other temperatures with drift compensation on,
// scan a tilted bed for a mesh, and run the height and drift calibrations by hand, each
// checked against the simulated coil's own curve.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their zero
// (X and Y endstops read triggered at or below 0 mm), and the coil sits at the nozzle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/format.h"
#include "sim/mcu/eddy_sensor.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Value;

constexpr double kXYStep = 0.0125;
constexpr double kZStep = 0.0025;
constexpr double kCalibrationTemp = 25;
constexpr double kBed = 0.3;
constexpr double kTolerance = 0.01;

// What the probe would have stored after its height and drift calibrations against the
// simulated coil: heights 0 to 5 mm every 0.02 mm, and a curve per drift height (0.05 mm
// and every 0.5 mm above) of the frequency over the temperature.
std::string EddySections(const sim::mcu::EddyModel& coil) {
  std::string table;
  for (int i = 0; i <= 250; ++i) {
    const double h = 0.02 * i;
    table += common::Sprintf("%s%.6f:%.3f", i % 3 == 0 ? "\n  " : "", h, coil.Frequency(h, kCalibrationTemp));
    if (i < 250) table += ",";
  }
  std::string drift;
  for (int i = 0; i < 9; ++i) {
    const double h = 0.05 + 0.5 * i;
    drift += common::Sprintf("\n  %.3f, %.3f, 0", coil.Frequency(h, 0), coil.drift);
  }
  return "\n[probe_eddy_current eddy]\nsensor_type: ldc1612\ni2c_mcu: mcu\ni2c_bus: i2c1\ndescend_z: 1.0\n"
         "speed: 2\nlift_speed: 5\ncalibrate:" +
         table + "\n\n[temperature_probe eddy]\nsensor_type: Generic 3950\nsensor_pin: PA6\nsmooth_time: 0.05\n"
         "calibration_temp: " + common::Sprintf("%g", kCalibrationTemp) + "\ndrift_calibration_min_temp: 20\n"
         "drift_calibration:" + drift + "\n";
}

std::string Config(const std::string& serial, const sim::mcu::EddyModel& coil) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: probe:z_virtual_endstop\nposition_max: 10\nhoming_speed: 2\nsecond_homing_speed: 1\n"
         "position_min: -2\n"
         "\n[bed_mesh]\nmesh_min: 2, 2\nmesh_max: 18, 18\nprobe_count: 3, 3\nspeed: 50\nhorizontal_move_z: 2\n" +
         EddySections(coil);
}

class EddyProbeTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address(), coil_)));
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids_[pin] = board->StepperOid(pin);
      ASSERT_GE(oids_[pin], 0) << pin;
    }
    Bind("PB0", "PA0", -10, kXYStep);
    Bind("PB1", "PA2", -10, kXYStep);
    ASSERT_EQ(Board().Control(common::Sprintf("probe PC0 x 10 %d:%g y 10 %d:%g z 5 %d:%g", oids_["PA0"], kXYStep,
                                              oids_["PA2"], kXYStep, oids_["PA4"], kZStep)),
              "ok");
    ASSERT_EQ(Board().Control(common::Sprintf("bed PC0 flat %g", kBed)), "ok");
    ASSERT_EQ(Board().Control(common::Sprintf("ldc1612 PC0 drift %g temp PA6", coil_.drift)), "ok");
  }
  void Bind(const std::string& pin, const std::string& step_pin, double mm, double step) {
    const long long steps = std::llround(mm / step);
    ASSERT_EQ(Board().Control("endstop " + pin + " stepper " + std::to_string(oids_[step_pin]) + " <= " +
                              std::to_string(steps)),
              "ok");
  }
  // The probe's thermistor settles at `temp`, and the host reads it (through its own
  // curve for the thermistor, half a degree from the plant's at 40 °C: 400 Hz, about
  // 0.001 mm).
  void HoldTemperature(double temp) {
    ASSERT_EQ(Board().Control(common::Sprintf("thermal add PA6 PH0 beta=25:100000:3950 ambient=%g gain=0", temp)),
              "ok");
    ASSERT_TRUE(WaitUntil(
        [&] {
          const Value st = Status("temperature_probe eddy");
          const Value* t = st.Find("temperature");
          return t != nullptr && t->IsNumber() && std::fabs(t->AsNumber() - temp) < 1.5;
        },
        20s))
        << zelto::value::ToJson(Status("temperature_probe eddy")).dump();
  }
  // The nozzle's true height above the bed, from the Z stepper's executed steps.
  double NozzleHeight() {
    const std::string answer = Board().Control("query stepper " + std::to_string(oids_["PA4"]));
    const auto at = answer.find("pos=");
    if (at == std::string::npos) return NAN;
    return 5 + std::stod(answer.substr(at + 4)) * kZStep - kBed;
  }
  // The host's reading of the probe's thermistor settles within `tolerance` of `temp`.
  void HoldTemperatureWithin(double temp, double tolerance) {
    ASSERT_NO_FATAL_FAILURE(HoldTemperature(temp));
    ASSERT_TRUE(WaitUntil([&] { return std::fabs(StatusNumber("temperature_probe eddy", "temperature") - temp) < tolerance; },
                          10s));
  }
  // An option staged for SAVE_CONFIG; "" when none is.
  std::string Pending(const std::string& section, const std::string& option) {
    const Value st = Status("configfile");
    const Value* items = st.Find("save_config_pending_items");
    const Value* sec = items != nullptr ? items->Find(section) : nullptr;
    const Value* v = sec != nullptr ? sec->Find(option) : nullptr;
    return v != nullptr && v->IsText() ? v->AsText() : "";
  }
  // The nozzle's height above the bed at which the simulated coil reads `freq` at `temp`.
  double CoilHeight(double freq, double temp) const {
    return -coil_.decay * std::log((freq - coil_.base - coil_.drift * (temp - coil_.ref_temp)) / coil_.span);
  }
  double LastZResult() {
    const Value st = Status("probe");
    const Value* v = st.Find("last_z_result");
    return v != nullptr && v->IsNumber() ? v->AsNumber() : NAN;
  }

  // A coil whose frequency falls by 800 Hz a degree: 28 kHz between 25 and 60 °C, about
  // 0.08 mm of height at the trigger height.
  sim::mcu::EddyModel coil_;
  std::map<std::string, int> oids_;
};

TEST_F(EddyProbeTest, HomingAndProbingFindTheBedAtTwoTemperatures) {
  for (const double temp : {40.0, 60.0}) {
    SCOPED_TRACE(temp);
    ASSERT_NO_FATAL_FAILURE(HoldTemperature(temp));
    EXPECT_EQ(*Status("temperature_probe eddy").Find("compensation_enabled"), Value(true));
    EXPECT_EQ(Script("G28"), "") << LogTail();
    // Homed on the probe's virtual endstop, Z 2 is 2 mm above the bed.
    EXPECT_EQ(Gcode("G1 X10 Y10 Z2 F3000\nM400").find("!!"), std::string::npos);
    EXPECT_NEAR(NozzleHeight(), 2.0, kTolerance);
    const std::string out = Gcode("PROBE");
    EXPECT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
    // The bed lies at Z 0 of the homed tool head.
    EXPECT_NEAR(LastZResult(), 0.0, kTolerance) << out;
  }
  // Without the compensation, the same probe misses the bed by the drift.
  EXPECT_EQ(Gcode("TEMPERATURE_PROBE_ENABLE PROBE=eddy ENABLE=0\nG1 Z2 F3000\nPROBE").find("!!"), std::string::npos);
  EXPECT_GT(std::fabs(LastZResult()), 5 * kTolerance);
}

// The board sends a trigger's report once. Lost on the line, a homing or probe asks the
// board once the move's end has passed instead of waiting for it for ever: a trigger it
// missed is still found, and a trigger that timed out on the board (every report lost,
// so nothing pushed its timeout on) fails the move with the timeout error within the
// move's time, the printer ready for the next command.
TEST_F(EddyProbeTest, ALostTriggerReportNeverHoldsAHomingOrAProbe) {
  ASSERT_NO_FATAL_FAILURE(HoldTemperature(kCalibrationTemp));
  EXPECT_EQ(Script("G28 X Y"), "") << LogTail();
  ASSERT_EQ(Board().Control("drop-tx 1 trsync_state can_trigger=0"), "ok");
  EXPECT_EQ(Script("G28 Z"), "") << LogTail();
  EXPECT_EQ(Gcode("G1 X10 Y10 Z2 F3000\nM400").find("!!"), std::string::npos);
  EXPECT_NEAR(NozzleHeight(), 2.0, kTolerance);
  ASSERT_EQ(Board().Control("drop-tx 1 trsync_state can_trigger=0"), "ok");
  const std::string probed = Gcode("PROBE");
  EXPECT_EQ(probed.find("!!"), std::string::npos) << probed << LogTail();
  EXPECT_NEAR(LastZResult(), 0.0, kTolerance);

  // PROBE first, as a failed homing leaves Z unhomed. Each starts well above the
  // trigger height: the probe's descent runs 6 mm at 2 mm/s, the homing's first pass
  // at most 18 mm at 2 mm/s.
  struct Case {
    const char* command;
    std::chrono::seconds bound;
  };
  for (const Case c : {Case{"G1 Z4 F3000\nPROBE", 15s}, Case{"G28 Z", 25s}}) {
    SCOPED_TRACE(c.command);
    ASSERT_EQ(Board().Control("drop-tx 1 trsync_state can_trigger=0"), "ok");
    ASSERT_EQ(Board().Control("drop-tx 100000 trsync_state can_trigger=1"), "ok");
    const auto start = std::chrono::steady_clock::now();
    const std::string error = Script(c.command, 90s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(Board().Control("drop-tx 0 trsync_state"), "ok");
    EXPECT_NE(error.find("Communication timeout during homing"), std::string::npos) << error << LogTail();
    EXPECT_LT(took, c.bound);
    EXPECT_EQ(State(), "ready") << StateMessage();
  }
  EXPECT_EQ(Script("G28 Z"), "") << "the next homing works" << LogTail();
}

// Both scanning methods measure the bed from the scan height without descending: METHOD=scan
// dwells over each point, METHOD=rapid_scan samples on the fly, the position of each
// sample taken from the steppers' history. On a tilted bed every point must come out at
// its own height, so a result placed at the wrong point shows. The sensor's batches lost
// on the line for a third of a second, once the scan is under way, leave some points
// without readings: those are measured again standing over them, and the mesh is the same.
TEST_F(EddyProbeTest, MeshScansMeasureATiltedBedAtEveryPoint) {
  constexpr double kSlopeX = 0.01;
  constexpr double kSlopeY = -0.005;
  ASSERT_NO_FATAL_FAILURE(HoldTemperature(kCalibrationTemp));
  EXPECT_EQ(Script("G28"), "") << LogTail();
  ASSERT_EQ(Board().Control(common::Sprintf("bed PC0 tilt %g %g %g", kBed, kSlopeX, kSlopeY)), "ok");
  struct Case {
    const char* method;
    bool lost;
  };
  for (const Case c : {Case{"scan", false}, Case{"rapid_scan", false}, Case{"scan", true}, Case{"rapid_scan", true}}) {
    SCOPED_TRACE(std::string(c.method) + (c.lost ? ", batches lost" : ""));
    std::string out;
    if (!c.lost) {
      out = Gcode(std::string("BED_MESH_CLEAR\nBED_MESH_CALIBRATE METHOD=") + c.method + "\nM400", 120s);
    } else {
      ASSERT_TRUE(Type(std::string("BED_MESH_CLEAR\nBED_MESH_CALIBRATE METHOD=") + c.method));
      // Once X has reached the first point (2 mm) it passes 6 mm on its way to the
      // second; twelve batches of 12 readings at 400 a second are lost from there.
      auto x = [&] {
        const std::string answer = Board().Control("query stepper " + std::to_string(oids_["PA0"]));
        const auto at = answer.find("pos=");
        // Steps from the power-up position, 10 mm from the endstop.
        return at == std::string::npos ? NAN : 10 + std::stod(answer.substr(at + 4)) * kXYStep;
      };
      ASSERT_TRUE(WaitUntil([&] { return x() < 2.5; }, 60s)) << x();
      ASSERT_TRUE(WaitUntil([&] { return x() > 6; }, 60s)) << x();
      ASSERT_EQ(Board().Control("drop-tx 12 sensor_bulk_data"), "ok");
      out = Gcode("M400", 120s);
      EXPECT_TRUE(LogShows("were lost on the line; measuring there again", 0ms)) << out << LogTail();
    }
    ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
    if (std::string(c.method) == "rapid_scan" && !c.lost) {
      EXPECT_NE(out.find("Beginning rapid surface scan"), std::string::npos) << out;
    }
    const Value mesh = Status("bed_mesh");
    const Value* probed = mesh.Find("probed_matrix");
    ASSERT_TRUE(probed != nullptr && probed->IsList() && probed->AsList().size() == 3) << zelto::value::ToJson(mesh).dump();
    auto at = [&](std::size_t row, std::size_t col) {
      const Value& r = probed->AsList()[row];
      return r.IsList() && r.AsList().size() == 3 && r.AsList()[col].IsNumber() ? r.AsList()[col].AsNumber() : NAN;
    };
    // Points 8 mm apart from (2, 2) to (18, 18); heights relative to the first point.
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t col = 0; col < 3; ++col) {
        EXPECT_NEAR(at(row, col) - at(0, 0), 8.0 * (kSlopeX * col + kSlopeY * row), kTolerance)
            << "row " << row << " col " << col << "\n" << zelto::value::ToJson(mesh).dump();
      }
    }
  }
}

// PROBE_EDDY_CURRENT_CALIBRATE: the nozzle is lowered onto the bed by hand, accepted,
// and the probe measures the coil at 101 heights above it; the staged table is the
// simulated coil's own curve.
TEST_F(EddyProbeTest, HeightCalibrationStagesTheCoilsCurve) {
  ASSERT_NO_FATAL_FAILURE(HoldTemperature(kCalibrationTemp));
  EXPECT_EQ(Script("G28"), "") << LogTail();
  EXPECT_EQ(Gcode("G1 X10 Y10 Z1 F3000\nM400").find("!!"), std::string::npos);
  std::string out = Gcode("PROBE_EDDY_CURRENT_CALIBRATE CHIP=eddy PROBE_SPEED=20\nTESTZ Z=-1");
  ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_TRUE(WaitUntil([&] { return std::fabs(NozzleHeight()) < kTolerance; }))
      << "the nozzle rests on the bed: " << NozzleHeight();
  out = Gcode("ACCEPT", 240s);
  ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_NE(out.find("Total frequency range"), std::string::npos) << out;
  const std::string table = Pending("probe_eddy_current eddy", "calibrate");
  ASSERT_FALSE(table.empty()) << out << zelto::value::ToJson(Status("configfile")).dump();
  EXPECT_EQ(table.front(), '\n');
  EXPECT_NE(table.back(), ',');
  std::vector<std::pair<double, double>> pairs;
  std::stringstream in(table);
  for (std::string item; std::getline(in, item, ',');) {
    double h = 0, f = 0;
    ASSERT_EQ(std::sscanf(item.c_str(), " %lf:%lf", &h, &f), 2) << item;
    pairs.emplace_back(h, f);
  }
  // Heights 0.05 mm above the bed and every 0.04 mm up to 4.05 mm, as far as the
  // frequency keeps falling clearly above its noise.
  ASSERT_GE(pairs.size(), 50u) << out;
  EXPECT_NEAR(pairs.front().first, 0.05, 2 * kTolerance);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_NEAR(CoilHeight(pairs[i].second, kCalibrationTemp), pairs[i].first, 2 * kTolerance) << i;
    if (i > 0) {
      EXPECT_NEAR(pairs[i].first - pairs[i - 1].first, 0.04, 1e-3) << i;
    }
  }
}

// The drift calibration by hand: TEMPERATURE_PROBE_CALIBRATE and a manual probe take the
// first sample, TEMPERATURE_PROBE_NEXT each further one at a warmer probe, and
// TEMPERATURE_PROBE_COMPLETE fits a curve per height from the three and stages them.
TEST_F(EddyProbeTest, DriftCalibrationByHandStagesACurvePerHeight) {
  ASSERT_NO_FATAL_FAILURE(HoldTemperatureWithin(30, 0.5));
  EXPECT_EQ(Script("G28"), "") << LogTail();
  EXPECT_EQ(Gcode("G1 X10 Y10 Z1 F3000\nM400").find("!!"), std::string::npos);
  std::string out = Gcode("TEMPERATURE_PROBE_CALIBRATE PROBE=eddy TARGET=45 STEP=4\nTESTZ Z=-1\nACCEPT", 120s);
  ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_NE(out.find("temperature_probe eddy: collected sample 1/4 at temp 30."), std::string::npos) << out;
  EXPECT_EQ(*Status("temperature_probe eddy").Find("in_calibration"), Value(true));
  // Each below the next scheduled temperature (4 °C above the last sample's), so each
  // further sample is the one asked for by hand. Each waits at the resting height, 0.4 mm above the accepted zero.
  int sample = 1;
  for (const double temp : {32.0, 34.5}) {
    SCOPED_TRACE(temp);
    ASSERT_NO_FATAL_FAILURE(HoldTemperatureWithin(temp, 0.5));
    ++sample;
    out = Gcode("TEMPERATURE_PROBE_NEXT\nTESTZ Z=-0.4\nACCEPT", 120s);
    ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
    EXPECT_NE(out.find(common::Sprintf("collected sample %d/4", sample)), std::string::npos) << out;
  }
  out = Gcode("TEMPERATURE_PROBE_COMPLETE", 60s);
  ASSERT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
  EXPECT_EQ(*Status("temperature_probe eddy").Find("in_calibration"), Value(false));
  EXPECT_NE(Gcode("TEMPERATURE_PROBE_NEXT").find("Unknown command"), std::string::npos)
      << "the sampling commands leave with the calibration";

  const std::string stored = Pending("temperature_probe eddy", "drift_calibration");
  std::stringstream in(stored);
  std::vector<std::vector<double>> curves;
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" ") == std::string::npos) continue;
    double a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), " %lf, %lf, %lf", &a, &b, &c), 3) << line;
    curves.push_back({a, b, c});
  }
  ASSERT_EQ(curves.size(), 9u) << stored << zelto::value::ToJson(Status("configfile")).dump();
  // Heights 0.05 mm above the zero and every 0.5 mm above that: each curve falls with the
  // temperature as the coil drifts, and at 30 °C gives the coil's frequency there.
  for (std::size_t i = 0; i < curves.size(); ++i) {
    const auto& k = curves[i];
    const double f30 = k[0] + k[1] * 30 + k[2] * 30 * 30;
    const double slope30 = k[1] + 2 * k[2] * 30;
    EXPECT_NEAR(slope30, coil_.drift, 0.2 * std::fabs(coil_.drift)) << i;
    EXPECT_NEAR(CoilHeight(f30, 30), 0.05 + 0.5 * static_cast<double>(i), 2 * kTolerance) << i;
  }
  EXPECT_FALSE(Pending("temperature_probe eddy", "drift_calibration_min_temp").empty());
}

}  // namespace
}  // namespace e2e
