#include "motionhost/internal/extras/verify_heater/verify_heater.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "motionhost/internal/extras/heaters/heaters_fixture.h"

namespace zelto::extras::verify_heater {
namespace {

class VerifyHeaterTest : public heaters::testing::HeatersFixture {
 protected:
  void SetUp() override {
    HeatersFixture::SetUp();
    sensors_.clear();
    if (!printer::LookupModule("verify_heater")) Register();
  }
  // A heater on the fake sensor with the given verify options.
  void Start(const std::string& heater_section, const std::string& verify = "") {
    const std::string short_name = configfile::SectionLastWord(heater_section);
    const std::string text = "[" + heater_section +
                             "]\nsensor_type: fake\nheater_pin: P\nmin_temp: 0\nmax_temp: 300\ncontrol: watermark\n" +
                             (verify.empty() ? "" : "[verify_heater " + short_name + "]\n" + verify);
    auto st = Load(text);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (auto& r : printer_->SendEvent("zelto:connect")) ASSERT_TRUE(r.has_value()) << r.error().Message();
    check_ = printer_->LookupAs<HeaterCheck>("verify_heater " + short_name);
    heater_ = *Heaters()->LookupHeater(short_name);
    ASSERT_TRUE(check_);
  }
  // One reading and one check a second from `from` up to `to` with the temperature
  // temp(t); the time of the check that shut the printer down, or 0.
  double Run(double from, double to, const std::function<double(double)>& temp) {
    for (double t = from; t <= to; t += 1.) {
      sensors_[0]->callback(t, temp(t));
      check_->CheckEvent(t);
      if (printer_->IsShutdown()) return t;
    }
    return 0.;
  }
  static std::function<double(double)> Hold(double temp) {
    return [temp](double) { return temp; };
  }

  std::shared_ptr<HeaterCheck> check_;
  heaters::HeaterPtr heater_;
};

TEST_F(VerifyHeaterTest, SettledHeaterFallingBelowTheBandFaultsByItsAccumulatedError) {
  struct Case {
    double below;  // degrees under the target after settling
    double fault;  // seconds after the fall until the shutdown, 0: none
  };
  const Case cases[] = {
      {5., 0.},     // at the edge of the band: nothing accumulates
      {6., 119.},   // 1 per check: the 120th check faults
      {25., 5.},    // 20 per check: the 6th check
  };
  for (const Case& c : cases) {
    Start("heater_generic h");
    ASSERT_TRUE(heater_->SetTemp(60.).has_value());
    ASSERT_EQ(Run(1., 10., Hold(60.)), 0.);
    EXPECT_EQ(Run(11., 300., Hold(60. - c.below)), c.fault == 0. ? 0. : 11. + c.fault) << c.below;
    if (c.fault != 0.) {
      EXPECT_EQ(printer_->GetStateMessage().first,
                "Heater h not heating at expected rate\nSee the 'verify_heater' section in "
                "docs/Config_Reference.md\nfor the parameters that control this check.\n");
    }
    TearDown();
    SetUp();
  }
}

TEST_F(VerifyHeaterTest, TargetZeroIsNeverFaulted) {
  Start("heater_generic h");
  EXPECT_EQ(Run(1., 400., Hold(-50.)), 0.);
}

TEST_F(VerifyHeaterTest, ApproachMustGainInEveryWindow) {
  struct Case {
    const char* heater;
    const char* options;
    double rate;   // °C per second from 60 towards 200
    double fault;  // check time of the shutdown, 0: none within 150 s
  };
  const Case cases[] = {
      {"heater_generic h", "", 0.15, 0.},  // 3 °C per 20 s window
      {"heater_generic h", "", 0., 22.},   // window ends at 21; the sum decides at the next check
      {"heater_generic heater_bed", "", 0., 62.},  // the bed's window is 60 s
      {"heater_generic h", "check_gain_time: 220\nheating_gain: 0.001\n", 0.0001, 0.},
  };
  for (const Case& c : cases) {
    Start(c.heater, c.options);
    ASSERT_TRUE(heater_->SetTemp(60.).has_value());
    ASSERT_EQ(Run(-10., 0., Hold(60.)), 0.);
    ASSERT_TRUE(heater_->SetTemp(200.).has_value());
    EXPECT_EQ(Run(1., 150., [&](double t) { return 60. + c.rate * t; }), c.fault) << c.heater << " " << c.rate;
    TearDown();
    SetUp();
  }
}

TEST_F(VerifyHeaterTest, StartingApproachLowersTheGoalOnADip) {
  Start("heater_generic h");
  ASSERT_TRUE(heater_->SetTemp(100.).has_value());
  // 20 at the start (goal 22), a dip to 19 (goal 21) and 21.5 before the window ends
  // keep the approach going; without the lowered goal 21.5 would miss it.
  EXPECT_EQ(Run(1., 1., Hold(20.)), 0.);
  EXPECT_EQ(Run(2., 10., Hold(19.)), 0.);
  EXPECT_EQ(Run(11., 20., Hold(21.5)), 0.);
  // The window that started at 11 s with 21.5 ends at 31 s without a gain; the error
  // accumulated since then decides at the next check.
  EXPECT_EQ(Run(21., 60., Hold(21.5)), 32.);
}

TEST_F(VerifyHeaterTest, SilentSensorReadsZeroAndFaultsWithinSeconds) {
  Start("heater_generic h");
  ASSERT_TRUE(heater_->SetTemp(60.).has_value());
  ASSERT_EQ(Run(1., 10., Hold(60.)), 0.);
  double fault = 0.;
  for (double t = 11.; t < 30. && fault == 0.; t += 1.) {
    check_->CheckEvent(t);
    if (printer_->IsShutdown()) fault = t;
  }
  // Readings older than 7 s count as 0 from 18 s on: 55 a check.
  EXPECT_EQ(fault, 20.);
}

TEST_F(VerifyHeaterTest, UnknownHeaterFailsAtConnect) {
  auto st = Load("[verify_heater nope]\n");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  std::string err;
  for (auto& r : printer_->SendEvent("zelto:connect")) {
    if (!r) err = r.error().Message();
  }
  EXPECT_EQ(err, "Unknown heater 'nope'");
}

TEST_F(VerifyHeaterTest, OptionBounds) {
  const std::pair<const char*, const char*> cases[] = {
      {"hysteresis: -1\n", "Option 'hysteresis' in section 'verify_heater h' must have minimum of 0.0"},
      {"heating_gain: 0\n", "Option 'heating_gain' in section 'verify_heater h' must be above 0.0"},
      {"check_gain_time: 0.5\n", "Option 'check_gain_time' in section 'verify_heater h' must have minimum of 1.0"},
  };
  for (auto [options, want] : cases) {
    auto st = Load(std::string("[heater_generic h]\nsensor_type: fake\nheater_pin: P\nmin_temp: 0\nmax_temp: 300\n"
                               "control: watermark\n[verify_heater h]\n") + options);
    EXPECT_EQ(st ? "" : st.error().Message(), want);
    TearDown();
    SetUp();
  }
}

}  // namespace
}  // namespace zelto::extras::verify_heater
