#include "motionhost/internal/extras/heater_fan/heater_fan.h"

#include <gtest/gtest.h>

#include <thread>

#include "motionhost/internal/extras/fan/testing/fans_fixture.h"
#include "motionhost/internal/webhooks/wire.h"

namespace zelto::extras::heater_fan {
namespace {

using testing::SameChanges;

class HeaterFanTest : public testing::FansFixture {
 protected:
  void SetUp() override {
    if (!printer::LookupModule("heater_fan")) Register();
  }
  void Start(const std::string& options = "") {
    auto st = BuildFans(Heater("hotend", "rec:H") + "[heater_fan hf]\npin: rec:F\nheater: hotend\nheater_temp: 50\n" +
                        options);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(TryConnect().has_value());
    Ready();
    fan_ = printer_->LookupAs<PrinterHeaterFan>("heater_fan hf");
    heater_ = HeaterOf("hotend");
  }
  // The endpoint's reply as JSON text.
  std::string Call(const std::string& path, value::Map params) {
    webhooks::WebRequest req(nullptr, value::Value(1), path, std::move(params));
    auto cb = wh_->GetCallback(path);
    if (!cb) return cb.error().Message();
    if (auto st = (*cb)(req); !st) req.SetError(st.error());
    return *webhooks::EncodeJson(*req.Finish());
  }
  std::shared_ptr<PrinterHeaterFan> fan_;
  heaters::HeaterPtr heater_;
};

TEST_F(HeaterFanTest, RunsWhileTheHeaterHasATargetOrIsHot) {
  Start("kick_start_time: 0\n");
  struct Case {
    double temp, target;
    double speed;
  };
  const Case cases[] = {{49., 0., 0.}, {50., 0., 0.}, {50.1, 0., 1.}, {20., 200., 1.}, {20., 0., 0.}};
  double t = 1.;
  for (const Case& c : cases) {
    sensors_.back()->callback(t, c.temp);
    ASSERT_TRUE(heater_->SetTemp(c.target).has_value());
    fan_->RunCallback(t, false);
    EXPECT_EQ(Speed("heater_fan hf"), c.speed) << c.temp << " / " << c.target;
    t += 1.;
  }
  // Only changes reach the pin.
  EXPECT_EQ(rec_.pwm.at("F")->changes.size(), 2u);
}

TEST_F(HeaterFanTest, OverrideHoldsUntilRestoreAndBothApplyAtOnce) {
  Start("fan_speed: 0.8\n");
  sensors_.back()->callback(1., 200.);
  fan_->RunCallback(1., false);
  auto& pwm = rec_.pwm.at("F")->changes;
  pwm.clear();
  EXPECT_EQ(Call("heater_fan/hf/override", {{"speed", 0.3}}), R"({"id":1,"result":{"speed":0.3}})");
  fan_->RunCallback(2., false);
  fan_->RunCallback(3., false);
  EXPECT_EQ(Speed("heater_fan hf"), 0.3);
  // The same speed again is still sent, and kicks a running fan (kick_start_time 0.1).
  EXPECT_EQ(Call("heater_fan/hf/override", {{"speed", 0.3}}), R"({"id":1,"result":{"speed":0.3}})");
  EXPECT_EQ(Call("heater_fan/hf/restore", {}), R"({"id":1,"result":{"speed":0.8}})");
  // Every forced non-zero speed kicks first. On the file-output clock "now" is print
  // time 0, so the queue's 0.1 s spacing sets the times (the automatic start took 0 and
  // 0.1).
  EXPECT_TRUE(SameChanges(pwm, {{0.2, 1.}, {0.3, 0.3}, {0.4, 1.}, {0.5, 0.3}, {0.6, 1.}, {0.7, 0.8}}));
  EXPECT_EQ(Speed("heater_fan hf"), 0.8);
}

TEST_F(HeaterFanTest, RefusedOverridesChangeNothing) {
  Start();
  const std::pair<value::Map, const char*> cases[] = {
      {{{"speed", 1.5}}, "Fan speed must be between 0 and 1"},
      {{{"speed", -0.1}}, "Fan speed must be between 0 and 1"},
      {{}, "Missing Argument [speed]"},
      {{{"speed", "fast"}}, "Invalid Argument Type [speed]"},
  };
  for (const auto& [params, want] : cases) {
    const std::string reply = Call("heater_fan/hf/override", params);
    EXPECT_NE(reply.find(want), std::string::npos) << reply;
  }
  EXPECT_EQ(Call("heater_fan/hf/override", {{"speed", 1}}), R"({"id":1,"result":{"speed":1}})");
  EXPECT_TRUE(rec_.pwm.at("F")->changes.size() > 0);
}

TEST_F(HeaterFanTest, UnknownHeaterFailsTheReadyStep) {
  auto st = BuildFans("[heater_fan hf]\npin: rec:F\n");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::string err;
  for (auto& r : printer_->SendEvent("zelto:ready")) {
    if (!r) err = r.error().Message();
  }
  EXPECT_EQ(err, "Unknown heater 'extruder'");
}

}  // namespace
}  // namespace zelto::extras::heater_fan
