// Z thermal adjustment on the levelling test printer: a frame sensor the test feeds, the
// homing event that takes the reference, and the moves that reach the tool head.
#include "motionhost/internal/extras/z_thermal_adjust/z_thermal_adjust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/homing/rail_homing.h"

namespace zelto::z_thermal_adjust {
namespace {

class FrameSensor final : public heaters::Sensor {
 public:
  double GetReportTimeDelta() override { return 1; }
  void SetupCallback(heaters::TemperatureCallback cb) override { callback = std::move(cb); }
  void SetupMinMax(double, double) override {}
  heaters::TemperatureCallback callback;
};

constexpr const char* kSection =
    "[z_thermal_adjust]\nsensor_type: frame\nmin_temp: 0\nmax_temp: 100\ntemp_coeff: 0.01\n";

class ZThermalTest : public bed_mesh::testing::LevellingFixture {
 protected:
  // Returns the first error text, or what Connect() returns, so "" means a running module. The
  // factory for "frame" is added before ZThermalAdjuster::New because kSection names that sensor
  // type. Without gcode_move the module connects but installs no transform.
  std::string Start(const std::string& text = kSection, bool with_gcode_move = true) {
    LoadConfig(text);
    heaters::Register();
    auto heaters = heaters::LoadHeaters(Section("z_thermal_adjust"));
    if (!heaters) return heaters.error().Message();
    sensor_ = std::make_shared<FrameSensor>();
    (*heaters)->AddSensorFactory("frame", [s = sensor_](const configfile::ConfigWrapper&) {
      return common::Result<heaters::SensorPtr>(s);
    });
    if (with_gcode_move) {
      EXPECT_TRUE(printer_->LoadObject(Section("z_thermal_adjust"), "gcode_move").has_value());
    }
    toolhead_->kin->steppers.push_back(std::make_shared<homing::testing::FakeStepper>("stepper_z", 2, 0.0025));
    auto z = ZThermalAdjuster::New(Section("z_thermal_adjust"));
    if (!z) return z.error().Message();
    zt_ = *z;
    EXPECT_TRUE(printer_->AddObject("z_thermal_adjust", zt_));
    return Connect();
  }
  // Runs in the middle of some tests too, followed by SetUp(), to get a fresh printer. The
  // adjuster keeps a raw printer pointer, so the test's references go before the base fixture is
  // torn down.
  void TearDown() override {
    zt_.reset();
    sensor_.reset();
    LevellingFixture::TearDown();
  }
  // Readings `smooth_time` apart, so each replaces the smoothed value.
  void Temp(double t) { sensor_->callback(time_ += 10, t); }
  // Plays the end of a homing run for the given axis indices. Only a list with 2, the Z axis,
  // makes the adjuster take a new reference.
  void HomeAxes(std::vector<int> axes) {
    auto homing = homing::Homing::New(*printer_);
    ASSERT_TRUE(homing.has_value());
    (*homing)->SetAxes(std::move(axes));
    const value::Value args[] = {value::Value::Object(*homing), value::Value()};
    (void)printer_->SendEvent("homing:home_rails_end", args);
  }
  // Sends a commanded position through the transform and returns the Z that reached the tool head.
  // The adjustment is computed anew only if X or Y changes, which is why the tests keep changing
  // x.
  double MoveZ(double x, double y, double z) {
    EXPECT_TRUE(zt_->Move({x, y, z, 0}, 10));
    return toolhead_->position[2];
  }
  value::Value Status(const char* key) { return *zt_->GetStatus(0).Find(key); }

  std::shared_ptr<FrameSensor> sensor_;
  std::shared_ptr<ZThermalAdjuster> zt_;
  double time_ = 0;
};

TEST_F(ZThermalTest, NoAdjustmentBeforeAReferenceExists) {
  ASSERT_EQ(Start(), "");
  Temp(30);
  EXPECT_NEAR(MoveZ(10, 10, 0.2), 0.2, 1e-12);  // 30 °C against 0 °C would be -0.3 mm
  HomeAxes({0, 1});
  EXPECT_NEAR(MoveZ(20, 10, 0.2), 0.2, 1e-12);
  HomeAxes({2});
  EXPECT_EQ(Status("z_adjust_ref_temperature").AsDouble(), 30);
  // The reference is 30, so 10 degrees at 0.01 mm each lower the move by 0.1 mm.
  Temp(40);
  EXPECT_NEAR(MoveZ(30, 10, 0.2), 0.1, 1e-12);
}

TEST_F(ZThermalTest, TheAdjustmentFollowsTheTemperatureWithinItsLimits) {
  struct Case {
    std::string options;
    double temp, x, z, want;
  };
  // Each case homes at 20 °C. At 30 °C the growth is 10 * 0.01 = 0.1 mm, so 0.2 becomes 0.1; a cap
  // of 0.05 makes it 0.15.
  const Case cases[] = {
      {"", 30, 10, 0.2, 0.1},
      {"max_z_adjustment: 0.05\n", 30, 10, 0.2, 0.15},
      {"z_adjust_off_above: 5\n", 30, 10, 6, 6},          // at or above the limit: the previous adjustment, 0
      {"", 20.2, 10, 0.2, 0.2},                           // 0.002 mm is within one Z step
      {"", 30, 0, 0.2, 0.2},                              // same X/Y: the last adjustment, 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options + std::to_string(c.temp));
    ASSERT_EQ(Start(std::string(kSection) + c.options), "");
    Temp(20);
    HomeAxes({2});
    Temp(c.temp);
    EXPECT_NEAR(MoveZ(c.x, 0, c.z), c.want, 1e-12);
    TearDown();
    SetUp();
  }
}

TEST_F(ZThermalTest, EnableFreezesAndResumesAndTheReplyShowsTheState) {
  ASSERT_EQ(Start(), "");
  Temp(20);
  HomeAxes({2});
  Temp(30);
  EXPECT_NEAR(MoveZ(10, 0, 0.2), 0.1, 1e-12);
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST ENABLE=0"), "");
  Temp(40);
  EXPECT_NEAR(MoveZ(20, 0, 0.2), 0.1, 1e-12);  // frozen
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST ENABLE=1"), "");
  // Against the reference of 20, 40 °C gives 0.2 mm, which takes the whole 0.2 away once the
  // adjustment is live again.
  EXPECT_NEAR(MoveZ(30, 0, 0.2), 0.0, 1e-12);
  EXPECT_NEAR(MoveZ(30, 0, 1.0), 0.8, 1e-12);  // Z only: the last adjustment
  (void)TakeOutput();
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST"), "");
  EXPECT_EQ(OutputText(), "// enable: 1 (enabled)\n// temp_coeff: 0.010000 mm/degC\n// ref_temp: 20.00 degC\n"
                          "// -------------------\n// Current Z temp: 40.00 degC\n// Applied Z adjustment: -0.2000 mm\n");
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST REF_TEMP=35 TEMP_COEFF=-0.02"), "");
  EXPECT_NE(OutputText().find("ref_temp: 35.00 degC (manual)"), std::string::npos);
  // The rejected ENABLE must keep the valid REF_TEMP of the same command from taking effect: the
  // reference stays at 35.
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST ENABLE=2 REF_TEMP=10"),
            "Error on 'SET_Z_THERMAL_ADJUST ENABLE=2 REF_TEMP=10': ENABLE must have maximum of 1");
  EXPECT_EQ(Status("z_adjust_ref_temperature").AsDouble(), 35);
  // Homing Z replaces the manual reference by the current 40 °C, drops the manual mark and starts
  // again from a zero adjustment.
  HomeAxes({2});
  EXPECT_EQ(Status("current_z_adjust").AsDouble(), 0);
  EXPECT_EQ(Status("z_adjust_ref_temperature").AsDouble(), 40);
  EXPECT_EQ(Run("SET_Z_THERMAL_ADJUST"), "");
  EXPECT_EQ(OutputText().find("(manual)"), std::string::npos);
}

TEST_F(ZThermalTest, StatusRoundsHalvesToEvenAndSaysWhenTheTransformIsMissing) {
  ASSERT_EQ(Start(), "");
  // 20.125 is exact in binary and so a true half: rounding to even gives 20.12, where rounding
  // away from zero would give 20.13.
  Temp(20.125);
  Temp(20.145);
  EXPECT_EQ(Status("measured_min_temp").AsDouble(), 20.12);
  EXPECT_EQ(Status("measured_max_temp").AsDouble(), 20.14);
  EXPECT_TRUE(Status("enabled").AsBool());
  EXPECT_EQ(zt_->Stats(0).second, "z_thermal_adjust: temp=20.1");
  TearDown();
  SetUp();
  ASSERT_EQ(Start(kSection, false), "");
  EXPECT_FALSE(zt_->Installed());
  EXPECT_FALSE(Status("enabled").AsBool());
}

TEST_F(ZThermalTest, ReadingsFromAnotherThreadRaceNothing) {
  ASSERT_EQ(Start(), "");
  Temp(20);
  HomeAxes({2});
  std::atomic<bool> stop{false};
  std::atomic<int> readings{0};
  // Until join() the test uses only EXPECT checks: an ASSERT would return and destroy a joinable
  // thread, which ends the process.
  std::thread reader([&] {
    // Starts far after the reading at 10, so the first reading replaces the smoothed 20 by 25 and
    // the final move is lowered by 5 * 0.01 = 0.05 mm.
    double t = 1000;
    while (!stop) {
      sensor_->callback(t += 0.1, 25);
      ++readings;
    }
  });
  // The moves go on until the reader has surely run beside them: on a slow emulated board
  // the thread may not have started before 2 000 moves are done.
  for (int i = 0; i < 2000 || readings < 100; ++i) {
    (void)MoveZ(i % 2 * 10, 0, 0.2);
    (void)zt_->GetStatus(0);
  }
  stop = true;
  reader.join();
  EXPECT_NEAR(MoveZ(50, 0, 0.2), 0.15, 1e-9);
}

}  // namespace
}  // namespace zelto::z_thermal_adjust
