#include "motionhost/internal/extras/output_common/output_common.h"

#include <gtest/gtest.h>

namespace zelto::extras::output_common {
namespace {

// The mux keys of output sections: most take the second word, the PWM pins with
// run-time cycle time the last.
TEST(SectionWordsTest, SecondAndLastWord) {
  struct Case {
    const char* section;
    const char* second;
    const char* last;
  };
  const Case cases[] = {
      {"output_pin HEATERS_TOGGLE", "HEATERS_TOGGLE", "HEATERS_TOGGLE"},
      {"servo arm left", "arm", "left"},
      {"pwm_tool", "", "pwm_tool"},
      {"temperature_sensor\tchamber", "chamber", "chamber"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SectionSecondWord(c.section), c.second) << c.section;
    EXPECT_EQ(configfile::SectionLastWord(c.section), c.last) << c.section;
  }
}

}  // namespace
}  // namespace zelto::extras::output_common
