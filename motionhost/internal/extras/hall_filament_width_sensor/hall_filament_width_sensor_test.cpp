// The Hall filament width sensor on the filament sensors' test printer: readings handed
// to it as its two inputs report them, a tool head stand-in whose extruder position the
// test moves, and the extrusion-factor commands recorded with their times.
#include "motionhost/internal/extras/hall_filament_width_sensor/hall_filament_width_sensor.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/testing/toolhead_stand.h"

namespace zelto::extras::hall_filament_width_sensor {
namespace {

class HallTest : public filament_switch_sensor::testing::SensorFixture {
 protected:
  void SetUp() override {
    Init({Register, [this] { buttons::testing::RegisterObjectModule("test_toolhead", "toolhead", toolhead_); }});
  }
  common::Status SetupSensor(const std::string& options) {
    return Setup("[test_toolhead]\n[hall_filament_width_sensor]\nadc1: PC1\nadc2: PC2\n"
                 "default_nominal_filament_diameter: 1.75\nmeasurement_delay: 50\npause_on_runout: false\n" +
                     options,
                 {"M221"});
  }
  std::shared_ptr<HallFilamentWidthSensor> Sensor() {
    return Object<HallFilamentWidthSensor>("hall_filament_width_sensor");
  }
  // Both inputs report the same reading `n` times.
  void Readings(double value, int n = 1) {
    for (int i = 0; i < n; ++i) {
      Sensor()->AdcCallback(value);
      Sensor()->Adc2Callback(value);
    }
  }

  std::shared_ptr<testing::ToolheadStand> toolhead_ = std::make_shared<testing::ToolheadStand>();
};

TEST(FlowPercentTest, MakesUpForTheWidth) {
  EXPECT_EQ(FlowPercent(1.75, 1.70), 106);  // 100 * 3.0625 / 2.89 = 105.97
  EXPECT_EQ(FlowPercent(1.75, 1.75), 100);
  EXPECT_EQ(ExtrudeFactorScript(94), "M221 S94");
}

TEST_F(HallTest, TheDiameterFollowsTheCalibrationAndSmooths) {
  ASSERT_TRUE(SetupSensor("enable: true\n").has_value());
  // A raw sum of 10000: halfway between the calibration points, 1.75 mm.
  Readings(0.5);
  EXPECT_DOUBLE_EQ(Sensor()->Diameter(), 1.75);
  // 9900 is 1.70 mm; each reading moves the smoothed value a sixth of the way.
  Readings(0.495);
  EXPECT_NEAR(Sensor()->Diameter(), 1.75 - 0.05 / 6., 1e-12);
  EXPECT_EQ(Query("QUERY_RAW_FILAMENT_WIDTH"), "// ADC1=4950 ADC2=4950 RAW=9900");
  const value::Value status = Sensor()->GetStatus(0);
  EXPECT_EQ(*status.Find("Raw"), value::Value(9900));
  EXPECT_EQ(*status.Find("is_active"), value::Value(true));
  EXPECT_EQ(*status.Find("flow_compensation_enabled"), value::Value(true));
}

TEST_F(HallTest, TheFactorFollowsTheReadingThatReachesTheNozzle) {
  ASSERT_TRUE(SetupSensor("enable: true\n").has_value());
  Readings(0.495, 200);  // settled at 1.70 mm
  // The first reading is 50 mm upstream: until then the nominal diameter counts.
  RunUntil(1.5);
  EXPECT_EQ(ran_, (Lines{"0.00 M221 S100", "1.00 M221 S100"}));
  ran_.clear();
  toolhead_->e = 60.;
  RunUntil(2.5);
  EXPECT_EQ(ran_, (Lines{"2.00 M221 S106"}));
  EXPECT_EQ(Query("QUERY_FILAMENT_WIDTH"),
            "// Filament diameter: 1.700 mm\n// Filament state: present\n// Width sensor: ON\n// Flow compensation: ON");
  // A reset while active is carried out by the next run, with the factor back at 100 %.
  ran_.clear();
  EXPECT_EQ(Query("RESET_FILAMENT_WIDTH_SENSOR"), "// Filament width measurements cleared!");
  RunUntil(3.5);
  EXPECT_EQ(ran_.front(), "3.00 M221 S100");
  // So is disabling: the timer stops and the sensor reports filament present.
  ran_.clear();
  EXPECT_EQ(Query("DISABLE_FILAMENT_WIDTH_SENSOR"), "// Filament width sensor: OFF");
  RunUntil(6.);
  EXPECT_EQ(ran_, (Lines{"4.00 M221 S100"}));
  EXPECT_EQ(*Sensor()->GetStatus(0).Find("is_active"), value::Value(false));
}

TEST_F(HallTest, ADisabledSensorKeepsTheNominalDiameter) {
  ASSERT_TRUE(SetupSensor("").has_value());
  Readings(0.45, 10);
  EXPECT_EQ(Sensor()->Diameter(), 1.75);
  EXPECT_EQ(Query("QUERY_FILAMENT_WIDTH"),
            "// Filament diameter: sensor disabled\n// Filament state: sensor disabled\n// Width sensor: OFF\n"
            "// Flow compensation: ON");
  // Its runout helper was switched off at ready.
  EXPECT_EQ(*Sensor()->GetStatus(0).Find("enabled"), value::Value(false));
  // A bad FLOW_COMPENSATION changes nothing.
  EXPECT_EQ(Query("ENABLE_FILAMENT_WIDTH_SENSOR FLOW_COMPENSATION=2"),
            "error: Error on 'ENABLE_FILAMENT_WIDTH_SENSOR FLOW_COMPENSATION=2': FLOW_COMPENSATION must have maximum of 1");
  EXPECT_EQ(*Sensor()->GetStatus(0).Find("is_active"), value::Value(false));
  EXPECT_EQ(Query("ENABLE_FILAMENT_WIDTH_SENSOR FLOW_COMPENSATION=0"),
            "// Filament width sensor: ON\n// Flow compensation: OFF");
  EXPECT_EQ(*Sensor()->GetStatus(0).Find("enabled"), value::Value(true));
  EXPECT_EQ(Query("ENABLE_FILAMENT_WIDTH_LOG"), "// Filament width logging: ON");
}

TEST_F(HallTest, ConfigurationErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"Raw_dia1: 10000\nRaw_dia2: 10000\n", "hall_filament_width_sensor: raw_dia1 and raw_dia2 must be different"},
      {"max_difference: 1.75\n",
       "hall_filament_width_sensor: max_difference must be less than default_nominal_filament_diameter"},
  };
  for (const auto& [options, want] : cases) {
    auto st = SetupSensor(options);
    ASSERT_FALSE(st.has_value()) << options;
    EXPECT_EQ(st.error().Message(), want);
  }
}

}  // namespace
}  // namespace zelto::extras::hall_filament_width_sensor
