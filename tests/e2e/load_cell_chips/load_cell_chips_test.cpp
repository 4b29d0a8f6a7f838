// Load cells read through converter chips, end to end: the real zelto against the
// simulated board, whose chips read the board's force model of the nozzle pressing
// into the bed (a spring of 200000 counts per mm over a base of 8000 counts). A probe
// on an ADS1220 on SPI finds the bed; a load cell on an HX711's two pins weighs.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their
// endstops (each endstop reads triggered at or below 0 mm), and the nozzle itself is
// the probe's tip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

constexpr double kXYStep = 0.0125;
constexpr double kZStep = 0.0025;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n"
         // 2000 samples a second: Z moves less than a step between two at 1 mm/s.
         "\n[load_cell_probe lc1]\nsensor_type: ads1220\ncs_pin: PC4\ndata_ready_pin: PB5\nsample_rate: 2000\n"
         "counts_per_gram: 2\nreference_tare_counts: 0\ntrigger_force: 120\nspeed: 1\nlift_speed: 5\n"
         "z_offset: 0.0\nsamples: 1\ntare_time: 0.06\n"
         "\n[load_cell scale]\nsensor_type: hx711\ndout_pin: PC0\nsclk_pin: PC1\ncounts_per_gram: 10\n"
         "reference_tare_counts: 1000\n"
         "\n[trigger_analog]\n";
}

double NumberAfter(const std::string& text, const std::string& key) {
  const auto pos = text.find(key);
  if (pos == std::string::npos) return NAN;
  char* end = nullptr;
  const std::string rest = text.substr(pos + key.size());
  const double v = std::strtod(rest.c_str(), &end);
  return end == rest.c_str() ? NAN : v;
}

class LoadCellChipsTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    // The chips stream from the host's start on.
    ASSERT_EQ(board->Control("loadcell PB5 base 8000 spring 200000"), "ok");
    ASSERT_EQ(board->Control("loadcell PC0 base 1000"), "ok");
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));
    std::map<std::string, int> oids;
    for (const char* pin : {"PA0", "PA2", "PA4"}) {
      oids[pin] = board->StepperOid(pin);
      ASSERT_GE(oids[pin], 0) << pin;
    }
    auto bind = [&](const std::string& pin, const std::string& step_pin, double mm, double step) {
      const long long steps = std::llround(mm / step);
      ASSERT_EQ(Board().Control("endstop " + pin + " stepper " + std::to_string(oids[step_pin]) + " <= " +
                                std::to_string(steps)),
                "ok");
    };
    bind("PB0", "PA0", -10, kXYStep);
    bind("PB1", "PA2", -10, kXYStep);
    bind("PB2", "PA4", -5, kZStep);
    char line[256];
    std::snprintf(line, sizeof(line), "probe PB5 x 10 %d:%g y 10 %d:%g z 5 %d:%g", oids["PA0"], kXYStep, oids["PA2"],
                  kXYStep, oids["PA4"], kZStep);
    ASSERT_EQ(Board().Control(line), "ok");
  }
};

TEST_F(LoadCellChipsTest, AProbeOnAnAds1220FindsTheBedWithinAStep) {
  EXPECT_EQ(Script("G28"), "");
  for (double bed : {0.5, 1.25}) {
    ASSERT_EQ(Board().Control("bed PB5 flat " + std::to_string(bed)), "ok");
    const std::string out = Gcode("G1 X10 Y10 Z2 F3000\nPROBE PROBE=lc1 SAMPLES=1");
    EXPECT_EQ(out.find("!!"), std::string::npos) << out << LogTail();
    EXPECT_NEAR(NumberAfter(out, "// Result: at 10.000,10.000 estimate contact at z="), bed, kZStep + 1e-9)
        << out << LogTail();
  }
  // Both taps ran on the board's deferred engine, its trigger fed by the chip's stream.
  EXPECT_TRUE(LogShows("deferred_probe: tap 1/1 ")) << LogTail();
  EXPECT_EQ(ReadText("zelto.log").find("deferred tap not used"), std::string::npos) << LogTail();
  // The chip was reset and programmed for the load cell's stream: gain 128, 2000
  // samples a second in turbo mode, continuous conversion.
  EXPECT_TRUE(Board().Control("adcchip PB5 state").starts_with("adcchip regs=0e,d4,00,00 converting=1"))
      << Board().Control("adcchip PB5 state");
}

TEST_F(LoadCellChipsTest, ALoadCellOnAnHx711Weighs) {
  const std::string tare = Gcode("LOAD_CELL_TARE LOAD_CELL=scale");
  EXPECT_NE(tare.find("// Load cell tare value:"), std::string::npos) << tare;
  EXPECT_NE(tare.find("(1000)"), std::string::npos) << tare;
  // 5000 counts more at 10 counts a gram.
  ASSERT_EQ(Board().Control("loadcell PC0 base 6000"), "ok");
  auto grams = [&] { return NumberAfter(Gcode("LOAD_CELL_READ LOAD_CELL=scale"), "// "); };
  EXPECT_TRUE(WaitUntil([&] { return std::fabs(grams() - 500) < 1; }))
      << Gcode("LOAD_CELL_READ LOAD_CELL=scale") << LogTail();
  EXPECT_TRUE(Board().Control("adcchip PC0 state").starts_with("adcchip gain_channel=1"))
      << Board().Control("adcchip PC0 state");
}

}  // namespace
}  // namespace e2e
