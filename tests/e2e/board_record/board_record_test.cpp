/*
 * Checks OidOf by running a table of command names and pins against one small record.
 */
#include "tests/e2e/board_record/board_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

TEST(BoardRecord, OidOfFindsTheCommandOnThePinWhateverThePinIsCalled) {
  // The entries are chosen to be easily confused: PA1 is a prefix of PA10, config_digital_out is a
  // prefix of config_digital_out_pwm, and PB0 appears under two commands, neither of them
  // config_digital_out.
  const std::vector<std::string> record = {
      "config_stepper oid=0 step_pin=PA0 dir_pin=PA1 invert_step=0 step_pulse_ticks=0",
      "config_stepper oid=1 step_pin=PA10 dir_pin=PA11 invert_step=0 step_pulse_ticks=0",
      "config_digital_out oid=2 pin=PD3 value=0 default_value=0 max_duration=0",
      "config_endstop oid=3 pin=PB0",
      "config_digital_out_pwm oid=4 pin=PB0",
  };
  struct Case {
    const char* name;
    const char* pin;
    std::int64_t oid;
  };
  for (const Case& c : std::vector<Case>{
           {"config_stepper", "PA0", 0},
           {"config_stepper", "PA1", 0},   // its direction pin
           {"config_stepper", "PA10", 1},  // not the stepper on PA1
           {"config_digital_out", "PD3", 2},
           {"config_endstop", "PB0", 3},  // the pin ends the line
           {"config_digital_out", "PB0", -1},
           {"config_stepper", "PA2", -1},
       }) {
    // A failed case does not stop the loop, so the message names the command and pin.
    EXPECT_EQ(OidOf(record, c.name, c.pin), c.oid) << c.name << " on " << c.pin;
  }
}

}  // namespace
}  // namespace e2e
