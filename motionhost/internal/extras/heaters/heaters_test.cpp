#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "motionhost/internal/extras/heaters/heaters_fixture.h"

namespace zelto::heaters {
namespace {

using testing::HeatersFixture;

// A control that asks for the duty cycles of a script, one per reading.
class ScriptedControl final : public Control {
 public:
  ScriptedControl(Heater& heater, std::vector<double> duties) : heater_(heater), duties_(std::move(duties)) {}
  bool CheckBusy(double, double, double) override { return false; }
  void TemperatureUpdate(double read_time, double, double) override {
    heater_.SetPWM(read_time, duties_.at(next_++));
  }

 private:
  Heater& heater_;
  std::vector<double> duties_;
  std::size_t next_ = 0;
};

class HeaterTest : public HeatersFixture {
 protected:
  HeaterPtr Bed(const std::string& extra = "control: watermark") {
    auto st = Load(HeaterSection("heater_generic bed", "PA1", extra));
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    auto h = Heaters()->LookupHeater("bed");
    return h ? *h : nullptr;
  }
  // Feeds readings at the given print times; the deadline is kept ahead.
  void Feed(Heater& h, const std::vector<double>& times, double temp = 20.) {
    for (double t : times) {
      (void)h.Stats(t);
      sensors_.back()->callback(t, temp);
    }
  }
  const std::vector<std::pair<double, double>>& Sent() { return chip_.pwms.at("PA1")->sent; }
};

TEST_F(HeaterTest, DutyChangesBelowFivePercentAreSuppressedAndNonZeroDutiesRefreshed) {
  HeaterPtr h = Bed("control: watermark\nmax_power: 0.8");
  ASSERT_TRUE(h);
  // min change = 0.04; refresh interval = 3.0 - (3 × 0.3 + 0.001) after the send.
  h->SetControl(std::make_shared<ScriptedControl>(*h, std::vector<double>{0.5, 0.52, 0.45, 0.45, 0.45, 0.45, 0.0, 0.03, 0.03}));
  ASSERT_TRUE(h->SetTemp(100.).has_value());
  Feed(*h, {1.0, 1.3, 1.6, 2.0, 3.4, 4.0, 4.1, 4.4, 9.0});
  const std::vector<std::pair<double, double>> want = {
      {1.3, 0.5},   // first change, 0.3 s after its reading
                    // 0.52 at 1.3: below the minimum change
      {1.9, 0.45},  // 0.05 lower; the next refresh is due at 1.9 + 2.099
                    // 0.45 at 2.0 and 3.4: unchanged, refresh not due
      {4.3, 0.45},  // unchanged, refreshed
      {4.4, 0.0},
      // 0.03 twice: a small change from 0 is never sent, however late
  };
  ASSERT_EQ(Sent().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(Sent()[i].first, want[i].first, 1e-9) << i;
    EXPECT_EQ(Sent()[i].second, want[i].second) << i;
  }
}

TEST_F(HeaterTest, OutputIsForcedOffWithoutTargetOrAfterTheMainThreadDeadline) {
  HeaterPtr h = Bed();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetTemp(100.).has_value());
  // No Stats call yet: the deadline lies in the past, so full power is refused.
  sensors_.back()->callback(1.0, 20.);
  EXPECT_TRUE(Sent().empty());
  (void)h->Stats(1.0);  // deadline 6.0
  sensors_.back()->callback(5.9, 20.);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].second, 1.0);
  sensors_.back()->callback(6.1, 20.);
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_EQ(Sent()[1].second, 0.0);
  printer_->InvokeShutdown("test");
  (void)h->Stats(7.0);
  sensors_.back()->callback(7.1, 20.);
  EXPECT_EQ(Sent().size(), 2u);
}

TEST_F(HeaterTest, BangBangSwitchesAtTargetPlusMinusMaxDelta) {
  HeaterPtr h = Bed("control: watermark\nmax_delta: 2\nmax_power: 0.5");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetTemp(100.).has_value());
  struct Step {
    double temp;
    double duty;  // the duty in force after the reading
  };
  const Step steps[] = {{97., 0.5}, {101., 0.5}, {102., 0.}, {99., 0.}, {98., 0.5}};
  double t = 1.;
  for (const Step& s : steps) {
    Feed(*h, {t}, s.temp);
    EXPECT_EQ(Sent().back().second, s.duty) << s.temp;
    t += 0.3;
  }
  EXPECT_FALSE(h->CheckBusy(0.));  // smoothed near 98, not below target - max_delta
}

TEST_F(HeaterTest, PidSaturatesAtMaxPowerAndStopsIntegratingWhileSaturated) {
  HeaterPtr h = Bed("control: pid\npid_Kp: 25.5\npid_Ki: 2.55\npid_Kd: 0\nmax_power: 0.99");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetTemp(100.).has_value());
  // Far below: saturated for a long time.
  std::vector<double> times;
  for (int i = 1; i <= 100; ++i) times.push_back(i * 0.3);
  Feed(*h, times, 20.);
  EXPECT_EQ(Sent().back().second, 0.99);
  // At 5 degrees above the target the proportional term (0.1 per degree) alone would
  // give -0.5; an integral wound up over 30 s would still hold the heater on.
  Feed(*h, {30.3}, 105.);
  EXPECT_EQ(Sent().back().second, 0.0);
  // Below the target again, unsaturated: kp·err + ki·integral, integral = err·dt.
  Feed(*h, {30.6}, 99.);
  EXPECT_NEAR(Sent().back().second, 0.1 * 1. + 0.01 * (1. * 0.3), 1e-12);
}

TEST_F(HeaterTest, PidBusyUntilWithinOneDegreeAndSteady) {
  HeaterPtr h = Bed("control: pid\npid_Kp: 10\npid_Ki: 1\npid_Kd: 1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetTemp(60.).has_value());
  Feed(*h, {1.0}, 58.);
  EXPECT_TRUE(h->CheckBusy(0.));
  double t = 2.;
  for (int i = 0; i < 20; ++i, t += 0.3) Feed(*h, {t}, 59.5);
  EXPECT_FALSE(h->CheckBusy(0.));
}

TEST_F(HeaterTest, TargetsReadingsAndStatus) {
  HeaterPtr h = Bed();
  ASSERT_TRUE(h);
  auto err = h->SetTemp(150.1);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "Requested temperature (150.1) out of range (0.0:150.0)");
  // A target that is no number is out of range as well, whoever asks for it.
  ASSERT_TRUE(h->SetTemp(60.).has_value());
  auto nan = h->SetTemp(std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "Requested temperature (NaN) out of range (0.0:150.0)");
  EXPECT_EQ(h->GetTemp(0.).second, 60.);
  EXPECT_TRUE(h->SetTemp(150.).has_value());
  EXPECT_TRUE(h->SetTemp(0.).has_value());
  h->AlterTarget(1000.);
  EXPECT_EQ(h->GetTemp(0.).second, 150.);
  h->AlterTarget(std::nan(""));
  EXPECT_EQ(h->GetTemp(0.).second, 0.);
  h->AlterTarget(1000.);
  // The first reading sets the smoothed value; more than 7 s without one reads 0.
  sensors_.back()->callback(10., 20.125);
  EXPECT_EQ(h->GetTemp(17.).first, 20.125);
  EXPECT_EQ(h->GetTemp(17.1).first, 0.);
  EXPECT_EQ(h->GetStatus(17.1).Find("temperature")->AsDouble(), 20.12);
  sensors_.back()->callback(20., 20.375);
  EXPECT_EQ(h->GetStatus(20.).Find("temperature")->AsDouble(), 20.38);
  // Active for the statistics with a target or above 50 °C.
  h->AlterTarget(0.);
  sensors_.back()->callback(30., 50.);
  EXPECT_FALSE(h->Stats(30.).first);
  sensors_.back()->callback(40., 50.1);
  EXPECT_EQ(h->Stats(40.), std::make_pair(true, std::string("bed: target=0 temp=50.1 pwm=0.000")));
  EXPECT_FALSE(h->CanExtrude());  // the default 170 stands even above max_temp
  auto resist = h->SetResistanceSamples({{0., 100.}, {100., 138.}});
  ASSERT_FALSE(resist.has_value());
  EXPECT_EQ(resist.error().Message(), "Sensor 'heater_generic bed' does not support resistance samples");
}

TEST_F(HeaterTest, CalculatorModeExtrudesOnlyWhenTheSimulatedTemperatureAllowsIt) {
  // The simulated temperature is the target, or 21 °C without one; extrusion follows
  // it against min_extrude_temp as on the printer, so an estimate of a job that
  // extrudes cold reports the refusal the printer would give.
  args_->Set("time_calculator", true);
  // The calculator's own sensor stands behind every heater there; the fake stands in.
  SimulatedSensorFactory = [this](const configfile::ConfigWrapper&) -> common::Result<SensorPtr> {
    sensors_.push_back(std::make_shared<testing::FakeSensor>());
    return sensors_.back();
  };
  struct Restore {
    ~Restore() { SimulatedSensorFactory = nullptr; }
  } restore;
  ASSERT_TRUE(Load("[heater_generic nozzle]\nsensor_type: fake\nheater_pin: PA1\nmin_temp: 0\nmax_temp: 300\n"
                   "control: watermark\n")
                  .has_value());
  HeaterPtr h = *Heaters()->LookupHeater("nozzle");
  EXPECT_FALSE(h->CanExtrude()) << "cold at creation";
  sensors_.back()->callback(1.0, 250.);  // the simulated sensor's first report
  EXPECT_FALSE(h->CanExtrude()) << "21 °C whatever the sensor says";
  struct Step {
    const char* what;
    std::function<void()> act;
    bool can_extrude;
  };
  const Step steps[] = {
      {"a target above min_extrude_temp", [&] { ASSERT_TRUE(h->SetTemp(210.).has_value()); }, true},
      {"a target just below it", [&] { ASSERT_TRUE(h->SetTemp(169.9).has_value()); }, false},
      {"exactly at it", [&] { h->AlterTarget(170.); }, true},
      {"off", [&] { ASSERT_TRUE(h->SetTemp(0.).has_value()); }, false},
      {"hot again, then a new control", [&] {
         ASSERT_TRUE(h->SetTemp(200.).has_value());
         h->SetControl(std::make_shared<ScriptedControl>(*h, std::vector<double>{}));
       },
       false},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(h->CanExtrude(), s.can_extrude) << s.what;
  }
  EXPECT_EQ(h->GetTemp(0.), std::make_pair(21., 0.));

  // Without a minimum, extrusion is allowed from the start.
  ASSERT_TRUE(Load("[heater_generic free]\nsensor_type: fake\nheater_pin: PA2\nmin_temp: 0\nmax_temp: 300\n"
                   "min_extrude_temp: 0\ncontrol: watermark\n")
                  .has_value());
  EXPECT_TRUE((*Heaters()->LookupHeater("free"))->CanExtrude());
}

struct ConfigCase {
  const char* name;
  std::string config;
  std::string error;
};

class RegistrationTest : public HeatersFixture, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(RegistrationTest, RefusesTheConfiguration) {
  auto st = Load(GetParam().config);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Heaters, RegistrationTest,
    ::testing::Values(
        ConfigCase{"same_short_name",
                   HeatersFixture::HeaterSection("heater_generic a", "PA1", "control: watermark") +
                       HeatersFixture::HeaterSection("heater_generic x a", "PA2", "control: watermark"),
                   "Heater a already registered"},
        ConfigCase{"same_gcode_id",
                   HeatersFixture::HeaterSection("heater_generic a", "PA1", "control: watermark\ngcode_id: C") +
                       HeatersFixture::HeaterSection("heater_generic b", "PA2", "control: watermark\ngcode_id: C"),
                   "G-Code sensor id C already registered"},
        ConfigCase{"unknown_type", "[heater_generic a]\nsensor_type: nope\n", "Unknown temperature sensor 'nope'"},
        ConfigCase{"cycle_longer_than_reports",
                   HeatersFixture::HeaterSection("heater_generic a", "PA1", "control: watermark\npwm_cycle_time: 0.5"),
                   "Option 'pwm_cycle_time' in section 'heater_generic a' must have maximum of 0.3"},
        ConfigCase{"unknown_control", HeatersFixture::HeaterSection("heater_generic a", "PA1", "control: fuzzy"),
                   "Choice 'fuzzy' for option 'control' in section 'heater_generic a' is not a valid choice"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HeatersFixture, TemperatureReportListsIdsInByteOrder) {
  ASSERT_TRUE(Load(HeaterSection("heater_generic b", "PA1", "control: watermark\ngcode_id: T0") +
                   HeaterSection("heater_generic a", "PA2", "control: watermark\ngcode_id: B") +
                   HeaterSection("heater_generic c", "PA3", "control: watermark"))
                  .has_value());
  EXPECT_EQ(Gcode("M105"), std::vector<std::string>{"T:0"});
  Ready();
  sensors_[0]->callback(reactor_->Monotonic(), 205.34);
  ASSERT_TRUE((*Heaters()->LookupHeater("b"))->SetTemp(140.).has_value());
  sensors_[1]->callback(reactor_->Monotonic(), 60.);
  EXPECT_EQ(Gcode("M105"), std::vector<std::string>{"B:60.0 /0.0 T0:205.3 /140.0"});
  EXPECT_EQ(Gcode("TURN_OFF_HEATERS"), std::vector<std::string>{});
  EXPECT_EQ((*Heaters()->LookupHeater("b"))->GetTemp(reactor_->Monotonic()).second, 0.);
  EXPECT_EQ(Heaters()->LookupHeater("z").error().Message(), "Unknown heater 'z'");
  // Waits end at once when satisfied; the short name is a key too.
  EXPECT_EQ(Gcode("TEMPERATURE_WAIT SENSOR=a MINIMUM=50"), std::vector<std::string>{});
  EXPECT_EQ(Gcode("TEMPERATURE_WAIT SENSOR=b MAXIMUM=10 MINIMUM=20"),
            std::vector<std::string>{"!! Error on 'TEMPERATURE_WAIT SENSOR=b MAXIMUM=10 MINIMUM=20': MAXIMUM must "
                                     "be above 20"});
}

// Readings arrive on a receive thread while the reactor reads and sets the heater.
TEST_F(HeaterTest, ReadingsFromAnotherThreadRaceNothing) {
  HeaterPtr h = Bed("control: pid\npid_Kp: 10\npid_Ki: 1\npid_Kd: 1");
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->SetTemp(100.).has_value());
  auto sensor = sensors_.back();
  std::thread rx([&] {
    for (int i = 1; i <= 2000; ++i) sensor->callback(i * 0.3, 20. + i * 0.01);
  });
  for (int i = 0; i < 2000; ++i) {
    (void)h->Stats(i * 0.3);
    (void)h->GetStatus(0.);
    (void)h->GetTemp(i * 0.3);
    (void)h->CheckBusy(0.);
    if (i % 100 == 0) (void)h->SetTemp(i % 200 == 0 ? 90. : 100.);
  }
  rx.join();
  EXPECT_GT(h->GetStatus(0.).Find("temperature")->AsDouble(), 20.);
}

}  // namespace
}  // namespace zelto::heaters
