// The motion-host modules of the generated configurations over the real serial link:
// TMC2209 drivers on a UART line of the simulated board (whose register model answers
// and can report a fault), input shaping of the tool-head steppers, and an accelerometer
// on software SPI streaming samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace zelto {
namespace {

std::string Config(const std::string& serial, const std::string& extra = "") {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
         "max_z_accel: 500\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: tmc2209_stepper_x:virtual_endstop\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2209 stepper_x]\nuart_pin: PA10\nrun_current: 0.8\nstealthchop_threshold: 99999999\n"
         "diag_pin: ^PB5\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nenable_pin: !PC1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
         "\n[tmc2209 stepper_y]\nuart_pin: PA10\nuart_address: 1\nrun_current: 0.6\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n"
         "\n[input_shaper]\n\n[force_move]\nenable_force_move: True\n" +
         extra;
}

class MotionExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = e2e::MakeTempDir(); }
  void TearDown() override { e2e::RemoveDir(dir_); }
  std::string dir_;
};

TEST_F(MotionExtrasTest, TmcDriversAndInputShaperOverTheLink) {
  // Declared before the harness: the dispatcher's output handler writes into `out`
  // until the harness is gone.
  std::string state;
  std::vector<std::string> failures, out;
  std::string irun_reg, chopconf_reg, gconf_reg, shutdown_state;
  e2e::SimBoard sim(e2e::HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  e2e::ToolheadHarness h(dir_, Config(sim.Address()));
  // The program adds the API objects before it reads the configuration; the harness
  // leaves that to the test.
  ASSERT_TRUE(h.printer().AddObject("webhooks", webhooks::WebHooks::New(h.printer())).has_value());

  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    auto th = h.toolhead();
    auto gcode = h.printer().LookupAs<gcode::GCodeDispatch>("gcode");
    ASSERT_TRUE(th && gcode);
    gcode->RegisterOutputHandler([&](const std::string& line) { out.push_back(line); });
    auto run = [&](const std::string& line) {
      auto st = gcode->ProcessCommands({line}, false);
      if (!st) failures.push_back(line + ": " + st.error().Message());
    };
    run("SET_TMC_CURRENT STEPPER=stepper_x CURRENT=1.2 HOLDCURRENT=0.5");
    run("DUMP_TMC STEPPER=stepper_x REGISTER=IOIN");
    run("DUMP_TMC STEPPER=stepper_y");
    run("SET_INPUT_SHAPER");
    run("SET_INPUT_SHAPER SHAPER_FREQ_X=50.5 SHAPER_TYPE_Y=EI SHAPER_FREQ_Y=40");
    th->WaitMoves();
    irun_reg = sim.Control("tmc query PA10 0 0x10");
    chopconf_reg = sim.Control("tmc query PA10 0 0x6c");
    gconf_reg = sim.Control("tmc query PA10 1 0x00");
    // A shaped move, then an overtemperature while the driver is enabled.
    run("SET_KINEMATIC_POSITION X=100 Y=100 Z=10");
    auto st = th->Move({110, 100, 10, 0}, 50);
    if (!st) failures.push_back("move: " + st.error().Message());
    th->WaitMoves();
    h.reactor().Pause(h.reactor().Monotonic() + 0.5);
    sim.Control("tmc fault PA10 0 2");
    h.reactor().Pause(h.reactor().Monotonic() + 2.5);
    shutdown_state = h.printer().GetStateMessage().first;
  });
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(failures.empty()) << failures.front();
  // 1.2 A needs the 0.32 V scale: vsense 0, irun 21, ihold 8.
  EXPECT_EQ(irun_reg.substr(0, 35), "tmc reg=0x10 value=0x00081508 write");
  // Before the first move the virtual enable holds toff at 0; dedge for stepping on
  // both edges, mres 4, intpol, tbl 2, hstrt 5.
  EXPECT_NE(chopconf_reg.find("value=0x34010050"), std::string::npos) << chopconf_reg;
  // stepper_y: spreadCycle (no stealthchop_threshold), pdn_disable, mstep_reg_select,
  // multistep_filt, index_otpw.
  EXPECT_NE(gconf_reg.find("value=0x000001d4"), std::string::npos) << gconf_reg;

  auto has = [&](const std::string& line) { return std::find(out.begin(), out.end(), line) != out.end(); };
  EXPECT_TRUE(has("// Run Current: 1.20A Hold Current: 0.49A"));
  EXPECT_TRUE(has("// IOIN:       21000000 version=0x21"));
  EXPECT_TRUE(has("// ========== Queried registers =========="));
  EXPECT_TRUE(has("// shaper_type_x:mzv shaper_freq_x:0.000 damping_ratio_x:0.100000"));
  EXPECT_TRUE(has("// shaper_type_x:mzv shaper_freq_x:50.500 damping_ratio_x:0.100000"));
  EXPECT_TRUE(has("// shaper_type_y:ei shaper_freq_y:40.000 damping_ratio_y:0.100000"));
  EXPECT_EQ(shutdown_state.rfind("TMC 'stepper_x' reports error: DRV_STATUS: ", 0), 0u) << shutdown_state;
  EXPECT_NE(shutdown_state.find("ot=1(OvertempError!)"), std::string::npos) << shutdown_state;
}

}  // namespace
}  // namespace zelto
