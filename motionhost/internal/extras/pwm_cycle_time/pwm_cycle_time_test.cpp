/*
 * Drives software PWM pins through the fixture's printer and compares the exact text of the
 * commands that come out. Start brings a section up in the order build, load, connect, ready. A
 * test then sets the end of the last move on the fixture's tool head, runs SET_PIN and reads the
 * result back through Sent. Expected numbers are ticks of a 16 MHz clock, so 0.1 s is 1600000.
 */
#include "motionhost/internal/extras/pwm_cycle_time/pwm_cycle_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::pwm_cycle_time {
namespace {

class PwmCycleTimeTest : public testing::OutputsFixture {
 protected:
  void SetUp() override { Register(); }
  // Returns void because the ASSERT_ macros leave the function with a plain return. A test that
  // expects loading or connecting to fail has to call the steps itself, as ConfigurationErrors
  // does.
  void Start(const std::string& section) {
    ASSERT_TRUE(BuildOutputs(section));
    ASSERT_TRUE(LoadAs<PrinterOutputPWMCycle>("pwm_cycle_time beam"));
    auto st = TryConnect();
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    Ready();
  }
  // The run-time commands of the pin, as the microcontroller receives them.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& line : DecodedOutput()) {
      for (const char* cmd : {"set_digital_out_pwm_cycle", "queue_digital_out"}) {
        // Cuts off whatever stands before the command name, so the tests compare from the name to
        // the end of the line.
        if (auto at = line.find(cmd); at != std::string::npos) out.push_back(line.substr(at));
      }
    }
    return out;
  }
};

TEST_F(PwmCycleTimeTest, ConfigurationAndRunTimeCycleChanges) {
  Start("[pwm_cycle_time beam]\npin: PA4\nvalue: 0.5\ncycle_time: 0.1\n");
  const std::vector<std::string> all = ConfigCmds();
  // The first and last configuration commands are left out of the comparison. The start value 0.5
  // is not in this list either; it shows up in Sent below as on_ticks=800000.
  const std::vector<std::string> config(all.begin() + 1, all.end() - 1);
  EXPECT_EQ(config, (std::vector<std::string>{
                        "config_digital_out oid=0 pin=PA4 value=0 default_value=0 max_duration=0",
                        "set_digital_out_pwm_cycle oid=0 cycle_ticks=1600000"}));

  toolhead_->last_move_time = 2.;
  // The new cycle first, then the on-time, both at the move boundary.
  ASSERT_TRUE(Run("SET_PIN PIN=beam VALUE=0.25 CYCLE_TIME=0.01").has_value());
  // Without CYCLE_TIME the configured cycle comes back; 0.1 s after the last change.
  toolhead_->last_move_time = 2.05;
  ASSERT_TRUE(Run("SET_PIN PIN=beam VALUE=0.25").has_value());
  // What is in force already costs nothing.
  ASSERT_TRUE(Run("SET_PIN PIN=beam VALUE=0.25 CYCLE_TIME=0.1").has_value());
  // The first pair is the start value: half of 1600000 ticks, at 0.2 s. At 2 s the cycle drops to
  // 160000 ticks, a quarter of which is 40000. The next change was asked for at 2.05 s (clock
  // 32800000) but goes out at 2.1 s (clock 33600000). The last SET_PIN adds no line.
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        "set_digital_out_pwm_cycle oid=0 cycle_ticks=1600000",
                        "queue_digital_out oid=0 clock=3200000 on_ticks=800000",
                        "set_digital_out_pwm_cycle oid=0 cycle_ticks=160000",
                        "queue_digital_out oid=0 clock=32000000 on_ticks=40000",
                        "set_digital_out_pwm_cycle oid=0 cycle_ticks=1600000",
                        "queue_digital_out oid=0 clock=33600000 on_ticks=400000",
                    }));
}

TEST_F(PwmCycleTimeTest, AnInvertedPinGetsTheComplementaryOnTime) {
  Start("[pwm_cycle_time beam]\npin: !PA4\n");
  ASSERT_TRUE(Run("SET_PIN PIN=beam VALUE=0.2").has_value());
  const auto sent = Sent();
  ASSERT_FALSE(sent.empty());
  // Inverted, 0.2 becomes 0.8 of the default cycle of 1600000 ticks, which is 1280000.
  EXPECT_EQ(sent.back(), "queue_digital_out oid=0 clock=16000000 on_ticks=1280000");
  // With no value configured the pin is off, which on an inverted pin is the high level, hence
  // both ones.
  EXPECT_EQ(ConfigCmds()[1], "config_digital_out oid=0 pin=PA4 value=1 default_value=1 max_duration=0");
}

TEST_F(PwmCycleTimeTest, Errors) {
  // Values that fail the command leave the pin alone.
  Start("[pwm_cycle_time beam]\npin: PA4\nscale: 10\n");
  // With scale 10, VALUE may run up to 10. CYCLE_TIME must be above 0 and at most 3, so 0 and 3.5
  // miss on either side.
  const std::pair<const char*, const char*> cases[] = {
      {"SET_PIN PIN=beam", "Error on 'SET_PIN PIN=beam': missing VALUE"},
      {"SET_PIN PIN=beam VALUE=11", "Error on 'SET_PIN PIN=beam VALUE=11': VALUE must have maximum of 10"},
      {"SET_PIN PIN=beam VALUE=1 CYCLE_TIME=0", "Error on 'SET_PIN PIN=beam VALUE=1 CYCLE_TIME=0': CYCLE_TIME must be above 0"},
      {"SET_PIN PIN=beam VALUE=1 CYCLE_TIME=3.5",
       "Error on 'SET_PIN PIN=beam VALUE=1 CYCLE_TIME=3.5': CYCLE_TIME must have maximum of 3"},
  };
  for (auto [line, want] : cases) EXPECT_EQ(ErrorText(Run(line)), want) << line;
  EXPECT_EQ(Sent().size(), 2u) << "only the configured cycle and start value";
}

TEST_F(PwmCycleTimeTest, ConfigurationErrors) {
  ASSERT_TRUE(BuildOutputs("[pwm_cycle_time beam]\npin: PA4\nshutdown_value: 0.5\n"));
  ASSERT_TRUE(Load("pwm_cycle_time beam").has_value());
  // Reported by the connect phase as an internal error, not as a configuration error.
  auto st = TryConnect();
  EXPECT_EQ(ErrorText(st), "shutdown value must be 0.0 or 1.0 on soft pwm");
  EXPECT_FALSE(st.error().Is(errors::kConfigError));
  // The second half needs a new printer, so the first is torn down by hand. SetUp is not repeated,
  // as it only registers the module.
  TearDown();
  ASSERT_TRUE(BuildOutputs("[pwm_cycle_time beam]\npin: rec:B\n"));
  // This failure comes from Load already, whereas the bad shutdown value above loads and fails
  // only on connect.
  EXPECT_EQ(ErrorText(Load("pwm_cycle_time beam")), "Internal error: pin chip is not an mcu");
}

}  // namespace
}  // namespace zelto::extras::pwm_cycle_time
