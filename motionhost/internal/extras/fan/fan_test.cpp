#include "motionhost/internal/extras/fan/fan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::fan {
namespace {

using testing::SameChanges;

class FanTest : public testing::OutputsFixture {
 protected:
  void SetUp() override { Register(); }
  void TearDown() override {
    FrequencyCounterFactory = nullptr;
    OutputsFixture::TearDown();
  }
  // "[fan]" on rec:F with `options`, connected and ready.
  std::shared_ptr<PrinterFan> Start(const std::string& options) {
    if (!BuildOutputs("[fan]\npin: rec:F\n" + options)) return nullptr;
    auto fan = LoadAs<PrinterFan>("fan");
    auto st = TryConnect();
    EXPECT_TRUE(st.has_value()) << ErrorText(st);
    Ready();
    return fan;
  }
  // Runs `line` with the queued moves ending at `t`, then flushes up to `t` + 1 s in
  // steps of the queue's spacing.
  void RunAt(const std::string& line, double t) {
    toolhead_->last_move_time = t;
    auto st = Run(line);
    ASSERT_TRUE(st.has_value()) << line << ": " << ErrorText(st);
    for (double f = t; f <= t + 1.0 + 1e-9; f += 0.05) mq_->Flush(f);
  }
  double Speed(PrinterFan& fan) { return fan.GetStatus(0.).Find("speed")->AsNumber(); }
  testing::Changes& Pwm() { return rec_.pwm.at("F")->changes; }
};

TEST_F(FanTest, M106ScalesByMaxPowerAndLimitsLargeValues) {
  auto fan = Start("max_power: 0.5\nkick_start_time: 0\n");
  ASSERT_TRUE(fan);
  RunAt("M106 S127", 1.);
  EXPECT_NEAR(Speed(*fan), 127. / 255. * 0.5, 1e-12);
  RunAt("M106 S510", 3.);
  EXPECT_EQ(Speed(*fan), 0.5);
  RunAt("M106", 5.);  // the default S is 255: the same value, nothing sent
  RunAt("M107", 7.);
  EXPECT_EQ(Speed(*fan), 0.);
  EXPECT_TRUE(SameChanges(Pwm(), {{1., 127. / 255. * 0.5}, {3., 0.5}, {7., 0.}}));
  EXPECT_EQ(ErrorText(Run("M106 S-1")), "Error on 'M106 S-1': S must have minimum of 0");
  EXPECT_EQ(Speed(*fan), 0.);
}

TEST_F(FanTest, OffBelowSwitchesSmallSpeedsOff) {
  auto fan = Start("off_below: 0.2\nkick_start_time: 0\n");
  ASSERT_TRUE(fan);
  RunAt("M106 S51", 1.);  // exactly 0.2
  EXPECT_EQ(Speed(*fan), 0.2);
  RunAt("M106 S50", 3.);
  EXPECT_EQ(Speed(*fan), 0.);
  EXPECT_TRUE(SameChanges(Pwm(), {{1., 0.2}, {3., 0.}}));
}

TEST_F(FanTest, KickStartRunsFullPowerFromStandstillAndOnLargeSteps) {
  auto fan = Start("");  // kick_start_time 0.1
  ASSERT_TRUE(fan);
  RunAt("M106 S153", 1.);  // 0.6 from standstill
  EXPECT_TRUE(SameChanges(Pwm(), {{1., 1.}, {1.1, 0.6}}));
  EXPECT_EQ(Speed(*fan), 0.6);
  Pwm().clear();
  RunAt("M106 S76.5", 3.);  // 0.3: decreases never kick
  RunAt("M106 S229.5", 5.);  // 0.3 -> 0.9 kicks
  RunAt("M106 S127.5", 7.);  // 0.5
  RunAt("M106 S255", 9.);    // 0.5 -> 1.0 is exactly 0.5: no kick
  EXPECT_TRUE(SameChanges(Pwm(), {{3., 0.3}, {5., 1.}, {5.1, 0.9}, {7., 0.5}, {9., 1.}}));
  Pwm().clear();
  RunAt("M107", 11.);
  RunAt("M106", 13.);  // full power from standstill: sent once, the repeat is discarded
  EXPECT_TRUE(SameChanges(Pwm(), {{11., 0.}, {13., 1.}}));
}

TEST_F(FanTest, EnablePinFollowsTheFirstNonZeroAndTheFirstZeroValue) {
  auto fan = Start("kick_start_time: 0\nenable_pin: rec:EN\n");
  ASSERT_TRUE(fan);
  EXPECT_EQ(rec_.digital.at("EN")->max_duration, 0.);
  RunAt("M106 S100", 1.);
  RunAt("M106 S200", 3.);
  RunAt("M107", 5.);
  EXPECT_TRUE(SameChanges(rec_.digital.at("EN")->changes, {{1., 1.}, {5., 0.}}));
}

TEST_F(FanTest, ForcedRequestsAreSentAgainAndKickARunningFan) {
  ASSERT_TRUE(BuildOutputs("[kind]\npin: rec:G\n"));
  // A fan kind's own Fan, driven outside the move stream; on the file-output clock
  // "now" is print time 0, so the queue's spacing sets the times.
  auto fan = Fan::New(config_->GetSection("kind"), 0.);
  ASSERT_TRUE(fan.has_value()) << fan.error().Message();
  auto& pwm = rec_.pwm.at("G")->changes;
  (*fan)->SetSpeed(0.4);
  (*fan)->SetSpeed(0.4);
  (*fan)->SetSpeedForce(0.4, true);
  (*fan)->SetSpeedForce(0., true);
  (*fan)->SetSpeedForce(0., true);
  EXPECT_TRUE(SameChanges(pwm, {{0., 1.}, {0.1, 0.4}, {0.2, 1.}, {0.3, 0.4}, {0.4, 0.}, {0.5, 0.}}));
}

TEST_F(FanTest, PinSetUpAndShutdownSpeed) {
  auto fan = Start("shutdown_speed: 1.0\nmax_power: 0.6\ncycle_time: 0.02\nhardware_pwm: 1\n");
  ASSERT_TRUE(fan);
  const auto& pin = *rec_.pwm.at("F");
  EXPECT_EQ(pin.max_duration, 0.);
  EXPECT_EQ(pin.cycle_time, 0.02);
  EXPECT_TRUE(pin.hardware);
  EXPECT_EQ(pin.start, 0.);
  EXPECT_EQ(pin.shutdown, 0.6);
}

TEST_F(FanTest, RequestRestartStopsTheFanAtTheGivenPrintTime) {
  auto fan = Start("kick_start_time: 0\n");
  ASSERT_TRUE(fan);
  RunAt("M106", 1.);
  const value::Value args[] = {value::Value(4.5)};
  (void)printer_->SendEvent("gcode:request_restart", args);
  EXPECT_TRUE(SameChanges(Pwm(), {{1., 1.}, {4.5, 0.}}));
}

TEST_F(FanTest, M106BeforeConnectFails) {
  ASSERT_TRUE(BuildOutputs("[fan]\npin: rec:F\n"));
  ASSERT_TRUE(LoadAs<PrinterFan>("fan"));
  Ready();
  EXPECT_EQ(ErrorText(Run("M106 S10")), "Internal error: toolhead is not available");
}

TEST_F(FanTest, TachometerReportsRpmThroughTheCounterFactory) {
  auto fan = Start("");
  ASSERT_TRUE(fan);
  EXPECT_TRUE(fan->GetStatus(0.).Find("rpm")->IsNull());
  TearDown();

  EXPECT_EQ(ErrorText([&] {
              EXPECT_TRUE(BuildOutputs("[fan]\npin: rec:F\ntachometer_pin: ^PB4\n"));
              return Load("fan");
            }()),
            "pulse_counter module is not available");
  TearDown();

  std::vector<std::string> asked;
  FrequencyCounterFactory = [&](configfile::Printer&, const std::string& pin, double sample_time,
                                double poll_time) -> common::Result<FrequencyGetter> {
    asked.push_back(common::Sprintf("%s %g %g", pin, sample_time, poll_time));
    return FrequencyGetter([] { return 100.; });
  };
  fan = Start("tachometer_pin: ^PB4\ntachometer_ppr: 2\ntachometer_poll_interval: 0.002\n");
  ASSERT_TRUE(fan);
  EXPECT_EQ(asked, (std::vector<std::string>{"^PB4 1 0.002"}));
  EXPECT_EQ(fan->GetStatus(0.).Find("rpm")->AsNumber(), 1500.);
}

TEST_F(FanTest, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"max_power: 0\n", "Option 'max_power' in section 'fan' must be above 0.0"},
      {"off_below: 1.5\n", "Option 'off_below' in section 'fan' must have maximum of 1.0"},
      {"kick_start_time: -1\n", "Option 'kick_start_time' in section 'fan' must have minimum of 0.0"},
      {"shutdown_speed: 2\n", "Option 'shutdown_speed' in section 'fan' must have maximum of 1.0"},
  };
  for (auto [options, want] : cases) {
    ASSERT_TRUE(BuildOutputs(std::string("[fan]\npin: rec:F\n") + options));
    EXPECT_EQ(ErrorText(Load("fan")), want) << options;
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::fan
