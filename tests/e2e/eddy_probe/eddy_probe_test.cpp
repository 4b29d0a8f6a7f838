// The eddy-current probe end to end: the real zelto against the simulated board, whose
// LDC1612 behind the I2C bus reads a coil frequency that follows the nozzle's height
// above the bed and drifts with the temperature of a thermistor's plant. The probe's
// height table and drift curves in the configuration are those of the simulated coil,
// taken at 25 °C; the tests probe at two other temperatures with drift compensation on.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their zero
// (X and Y endstops read triggered at or below 0 mm), and the coil sits at the nozzle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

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
         "position_min: -2\n" +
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

}  // namespace
}  // namespace e2e
