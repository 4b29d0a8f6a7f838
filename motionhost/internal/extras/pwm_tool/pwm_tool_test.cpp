/*
 * Checks the messages that pwm_tool pins send, for both hardware and software PWM, at a clock of
 * 16 MHz. Start builds and connects a printer and returns the error text, empty on success. SetPin
 * places a change at a chosen move end, Settle runs the reactor so that motion queuing can flush,
 * and Queued then reads the decoded output. Queued must come after Settle, or the changes may
 * still be waiting in the emitter.
 */
#include "motionhost/internal/extras/pwm_tool/pwm_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::pwm_tool {
namespace {

// Against the real motion queuing: changes reach the microcontroller's output file
// through the sync emitter when motion queuing flushes.
class PwmToolTest : public testing::OutputsFixture {
 protected:
  void SetUp() override { Register(); }
  // Builds with the real motion queuing, loads the tool, connects.
  std::string Start(const std::string& section, value::Map args = {}) {
    if (!BuildOutputs(section, true, std::move(args))) return "build failed";
    if (auto r = Load("pwm_tool laser"); !r) return r.error().Message();
    auto st = TryConnect();
    if (st) Ready();
    return ErrorText(st);
  }
  // Lets motion queuing's flush timer run once it was kicked.
  void Settle() {
    // The pause gives other timers 0.05 s to run inside the reactor; End then makes Run return.
    reactor_->RegisterCallback([this](double now) {
      reactor_->Pause(now + 0.05);
      reactor_->End();
      return value::Value();
    });
    ASSERT_TRUE(reactor_->Run().has_value());
  }
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const auto& line : DecodedOutput()) {
      for (const char* cmd : {"queue_pwm_out", "queue_digital_out"}) {
        if (auto at = line.find(cmd); at != std::string::npos) out.push_back(line.substr(at));
      }
    }
    return out;
  }
  // move_end stands for the print time at which the lookahead callback applies the value.
  void SetPin(double move_end, const std::string& value) {
    toolhead_->last_move_time = move_end;
    ASSERT_TRUE(Run("SET_PIN PIN=laser VALUE=" + value).has_value());
  }
};

TEST_F(PwmToolTest, AStandingValueIsRefreshedOncePerMaximumDuration) {
  ASSERT_EQ(Start("[pwm_tool laser]\npin: PA5\nhardware_pwm: 1\ncycle_time: 0.001\nmaximum_mcu_duration: 1\n"), "");
  EXPECT_EQ(ConfigCmds()[1],
            "config_pwm_out oid=0 pin=PA5 cycle_ticks=16000 value=0 default_value=0 max_duration=16000000");
  // With PWM_MAX 255, 0.5 rounds to 128. One second is 16000000 ticks, so refreshes fall at
  // 32000000, 48000000 and 64000000. The next would be at 80000000, but the change to 0 at
  // 72000000 comes first, and 0 is the default value, which is not refreshed.
  SetPin(1.0, "0.5");
  Settle();
  SetPin(4.5, "0");
  Settle();
  // Held from 1 s to 4.5 s: refreshed 1, 2 and 3 s after the change, then nothing more.
  EXPECT_EQ(Queued(), (std::vector<std::string>{
                          "queue_pwm_out oid=0 clock=16000000 value=128",
                          "queue_pwm_out oid=0 clock=32000000 value=128",
                          "queue_pwm_out oid=0 clock=48000000 value=128",
                          "queue_pwm_out oid=0 clock=64000000 value=128",
                          "queue_pwm_out oid=0 clock=72000000 value=0",
                      }));
}

TEST_F(PwmToolTest, ChangesNeverGoBackInTimeAndTheValueInForceCostsNothing) {
  ASSERT_EQ(Start("[pwm_tool laser]\npin: !PA5\nhardware_pwm: 1\nvalue: 1\nshutdown_value: 1\n"), "");
  SetPin(2.0, "0.25");
  // Asked for at 1.5 s, after a change at 2 s, so it is moved to 2 s and both carry clock
  // 32000000. The next call repeats 0.5 and queues nothing.
  SetPin(1.5, "0.5");
  SetPin(3.0, "0.5");
  Settle();
  // Inverted: 0.25 drives the pin 0.75 of the time.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"queue_pwm_out oid=0 clock=32000000 value=191",
                                                "queue_pwm_out oid=0 clock=32000000 value=128"}));
}

TEST_F(PwmToolTest, SoftwarePwmCountsOnTicksOfTheCycle) {
  // With scale 100, both configured values become 1, so the pin starts fully on and the shutdown
  // value is one that software PWM accepts.
  ASSERT_EQ(Start("[pwm_tool laser]\npin: PA5\ncycle_time: 0.01\nscale: 100\nvalue: 100\nshutdown_value: 100\n"), "");
  const std::vector<std::string> config = ConfigCmds();
  EXPECT_EQ(config[1], "config_digital_out oid=0 pin=PA5 value=1 default_value=1 max_duration=0");
  EXPECT_EQ(config[2], "set_digital_out_pwm_cycle oid=0 cycle_ticks=160000");
  SetPin(1.0, "30");
  Settle();
  // The first entry is the start value, on for all 160000 ticks of the cycle, at 0.2 s. VALUE=30
  // is 0.3 of the cycle, 48000 ticks.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"queue_digital_out oid=0 clock=3200000 on_ticks=160000",
                                                "queue_digital_out oid=0 clock=16000000 on_ticks=48000"}));
}

TEST_F(PwmToolTest, ConfigurationErrors) {
  // The first two sections load and fail only in BuildConfig during connect; the others are
  // refused while loading.
  const std::pair<const char*, const char*> cases[] = {
      {"[pwm_tool laser]\npin: PA5\nmaximum_mcu_duration: 1\nvalue: 0.5\n",
       "Pin with max duration must have start value equal to shutdown value"},
      {"[pwm_tool laser]\npin: PA5\nshutdown_value: 0.5\n", "shutdown value must be 0.0 or 1.0 on soft pwm"},
      {"[pwm_tool laser]\npin: PA5\nmaximum_mcu_duration: 0.4\n",
       "Option 'maximum_mcu_duration' in section 'pwm_tool laser' must have minimum of 0.5"},
      {"[pwm_tool laser]\npin: ^PA5\n", "Invalid pin description '^PA5'\nFormat is: [!] [chip_name:] pin_name"},
      {"[pwm_tool laser]\npin: rec:L\n", "Internal error: pin chip has wrong type"},
  };
  for (auto [section, want] : cases) {
    EXPECT_EQ(Start(section), want) << section;
    // Each section needs a printer of its own, so the failed one is torn down before the next
    // Start.
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::pwm_tool
