// Outputs that change in step with the moves, end to end on the real zelto against the
// simulated board, which records every command it accepts and checks the maximum
// durations: an output pin, a PWM tool held on through its refreshes, a servo and a pin
// that follows a display template.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/board_record/board_record.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[output_pin HEATERS_TOGGLE]\npin: PD3\nvalue: 1\nshutdown_value: 0\n"
         "\n[pwm_tool laser]\npin: PA5\nhardware_pwm: True\ncycle_time: 0.001\nmaximum_mcu_duration: 1\n"
         "\n[servo arm]\npin: PA7\ninitial_angle: 0\n"
         "\n[display_template glow]\nparam_level: 0.25\ntext: {param_level * 2}\n"
         "\n[output_pin lamp]\npin: PA6\npwm: True\ncycle_time: 0.01\n";
}

class OutputsTest : public ZeltoBoardTest {
 protected:
  void SetUp() override {
    ZeltoBoardTest::SetUp();
    board_ = StartBoard();
    ASSERT_TRUE(board_);
    ASSERT_NO_FATAL_FAILURE(StartHost(Config(board_->Address())));
  }
  // The oid of a configuration command on a pin, once the board's record shows it (it
  // is flushed every 20 ms); -1 when it does not come.
  std::int64_t Oid(const std::string& command, const std::string& pin) {
    std::int64_t oid = -1;
    WaitUntil([&] { return (oid = OidOf(board_->Recorded(), command, pin)) >= 0; });
    return oid;
  }

  SimBoard* board_ = nullptr;
};

TEST_F(OutputsTest, OutputPinPwmToolAndServoReachTheBoard) {
  const std::int64_t laser = Oid("config_pwm_out", "PA5");
  ASSERT_GE(laser, 0);
  EXPECT_EQ(Script("SET_PIN PIN=HEATERS_TOGGLE VALUE=0\nSET_SERVO SERVO=arm ANGLE=90\nSET_PIN PIN=laser VALUE=0.5"),
            "");
  // Held on: the board hears the value again every second, or it would shut down.
  EXPECT_TRUE(WaitUntil([&] { return Of(board_->Recorded(), "queue_pwm_out", laser).size() >= 3; })) << LogTail();
  EXPECT_EQ(Script("SET_PIN PIN=laser VALUE=0"), "");
  EXPECT_TRUE(WaitDuty("PA5", 0.));
  EXPECT_TRUE(WaitDuty("PD3", 0.));
  EXPECT_EQ(board_->Control("query pin PD3"), "pin PD3 value=0 duty=0.000");
  EXPECT_EQ(board_->Control("query shutdown"), "shutdown 0") << "every maximum duration was kept";
  const std::vector<std::string> record = board_->Recorded();

  // The output pin: on from the configuration, off at the move boundary.
  const std::int64_t heaters = OidOf(record, "config_digital_out", "PD3");
  ASSERT_GE(heaters, 0);
  EXPECT_EQ(Of(record, "config_digital_out", heaters)[0],
            "config_digital_out oid=" + std::to_string(heaters) + " pin=PD3 value=1 default_value=0 max_duration=0");
  const auto heater_changes = Of(record, "queue_digital_out", heaters);
  ASSERT_EQ(heater_changes.size(), 1u);
  EXPECT_EQ(Param(heater_changes[0], "on_ticks"), 0);

  // The PWM tool: the change, a refresh at each whole second after it, then off.
  EXPECT_EQ(Of(record, "config_pwm_out", laser)[0],
            "config_pwm_out oid=" + std::to_string(laser) +
                " pin=PA5 cycle_ticks=16000 value=0 default_value=0 max_duration=16000000");
  const auto laser_changes = Of(record, "queue_pwm_out", laser);
  ASSERT_GE(laser_changes.size(), 4u);
  const std::int64_t first = Param(laser_changes.front(), "clock");
  for (std::size_t i = 0; i + 1 < laser_changes.size(); ++i) {
    EXPECT_EQ(Param(laser_changes[i], "value"), 128) << laser_changes[i];
    EXPECT_EQ(Param(laser_changes[i], "clock"), first + static_cast<std::int64_t>(i) * 16000000) << laser_changes[i];
  }
  EXPECT_EQ(Param(laser_changes.back(), "value"), 0);
  EXPECT_GT(Param(laser_changes.back(), "clock"), Param(laser_changes[laser_changes.size() - 2], "clock"));

  // The servo: software PWM with a 20 ms cycle; 90 degrees is a 1.5 ms pulse, started
  // on the cycle grid that runs from the start value's clock.
  const std::int64_t arm = OidOf(record, "config_digital_out", "PA7");
  ASSERT_GE(arm, 0);
  EXPECT_EQ(Of(record, "set_digital_out_pwm_cycle", arm),
            (std::vector<std::string>{"set_digital_out_pwm_cycle oid=" + std::to_string(arm) + " cycle_ticks=320000"}));
  const auto arm_changes = Of(record, "queue_digital_out", arm);
  ASSERT_EQ(arm_changes.size(), 2u);
  EXPECT_EQ(Param(arm_changes[0], "on_ticks"), 16000) << "the 1 ms pulse of 0 degrees";
  EXPECT_EQ(Param(arm_changes[1], "on_ticks"), 24000);
  // The aligned start goes through a print time and back to a truncated clock, which
  // may land one tick early.
  const std::int64_t off_grid = (Param(arm_changes[1], "clock") - Param(arm_changes[0], "clock") + 1) % 320000;
  EXPECT_LE(off_grid, 1) << arm_changes[0] << " / " << arm_changes[1];
}

TEST_F(OutputsTest, PinFollowsADisplayTemplate) {
  EXPECT_EQ(Script("SET_PIN PIN=lamp TEMPLATE=glow"), "");
  EXPECT_TRUE(WaitDuty("PA6", 0.5));
  // A parameter given with the binding overrides the template's default.
  EXPECT_EQ(Script("SET_PIN PIN=lamp TEMPLATE=glow PARAM_LEVEL=0.125"), "");
  EXPECT_TRUE(WaitDuty("PA6", 0.25));
  EXPECT_EQ(Script("SET_PIN PIN=lamp TEMPLATE=missing"), "Unknown display_template 'missing'");
  // Rendered again and again, each value is sent once.
  std::this_thread::sleep_for(1200ms);
  const std::int64_t lamp = Oid("config_digital_out", "PA6");
  ASSERT_GE(lamp, 0);
  // Software PWM with a 10 ms cycle (160000 ticks): the start value, 0.5 of the cycle,
  // then 0.25.
  std::vector<std::int64_t> on_ticks;
  for (const auto& line : Of(board_->Recorded(), "queue_digital_out", lamp)) on_ticks.push_back(Param(line, "on_ticks"));
  EXPECT_EQ(on_ticks, (std::vector<std::int64_t>{0, 80000, 40000}));
}

}  // namespace
}  // namespace e2e
