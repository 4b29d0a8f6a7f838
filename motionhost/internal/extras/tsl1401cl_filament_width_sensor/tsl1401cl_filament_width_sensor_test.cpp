// The TSL1401CL width sensor on the filament sensors' test printer, with a tool head
// stand-in and the extrusion-factor commands recorded.
#include "motionhost/internal/extras/tsl1401cl_filament_width_sensor/tsl1401cl_filament_width_sensor.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/filament_switch_sensor/testing/sensor_fixture.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/hall_filament_width_sensor.h"
#include "motionhost/internal/extras/hall_filament_width_sensor/testing/toolhead_stand.h"

namespace zelto::extras::tsl1401cl_filament_width_sensor {
namespace {

// The small value must not turn into exponent form, and 1e16 is the first whole number printed
// without ".0".
TEST(PyFloatStrTest, ShortForms) {
  EXPECT_EQ(PyFloatStr(2.), "2.0");
  EXPECT_EQ(PyFloatStr(1.75), "1.75");
  EXPECT_EQ(PyFloatStr(0.1), "0.1");
  EXPECT_EQ(PyFloatStr(1e-7), "0.0000001");
  EXPECT_EQ(PyFloatStr(1e16), "10000000000000000");
}

class TslTest : public filament_switch_sensor::testing::SensorFixture {
 protected:
  void SetUp() override {
    // The hall sensor's module is registered as well because OnlyOneWidthSensorPerPrinter loads
    // both sensors.
    Init({Register, hall_filament_width_sensor::Register,
          [this] { buttons::testing::RegisterObjectModule("test_toolhead", "toolhead", toolhead_); }});
  }
  // Nominal 1.75 with a difference of 0.2 accepts widths from 1.55 to 1.95 mm.
  static constexpr const char* kSection =
      "[tsl1401cl_filament_width_sensor]\npin: PC1\ndefault_nominal_filament_diameter: 1.75\n"
      "measurement_delay: 20\nmax_difference: 0.2\n";
  std::shared_ptr<FilamentWidthSensor> Sensor() {
    return Object<FilamentWidthSensor>("tsl1401cl_filament_width_sensor");
  }

  // Created with the fixture, so it exists when the lambda in SetUp registers it; tests move the
  // extruder by writing its e.
  std::shared_ptr<hall_filament_width_sensor::testing::ToolheadStand> toolhead_ =
      std::make_shared<hall_filament_width_sensor::testing::ToolheadStand>();
};

TEST_F(TslTest, ReadingsReachTheNozzleAndSetTheFactor) {
  ASSERT_TRUE(Setup(std::string("[test_toolhead]\n") + kSection, {"M221"}).has_value());
  // No ADC report has come in yet, so the stored width is still 0.
  EXPECT_EQ(Query("QUERY_FILAMENT_WIDTH"), "// Filament NOT present");
  // 0.34 of 5 mm: 1.70 mm, queued 20 mm upstream; nothing until it arrives.
  Sensor()->AdcCallback(0.34);
  EXPECT_EQ(Query("QUERY_FILAMENT_WIDTH"), "// Filament dia (measured mm): 1.7");
  RunUntil(0.5);
  EXPECT_TRUE(ran_.empty());
  // Past the 20 mm delay, so the tick at 1.00 s takes the 1.70 mm reading: (1.75 / 1.70)² is about
  // 1.06, hence S106.
  toolhead_->e = 25.;
  RunUntil(1.5);
  EXPECT_EQ(ran_, (Lines{"1.00 M221 S106"}));
  // 0.4 mm: no filament, the factor back at 100 % every second.
  ran_.clear();
  Sensor()->AdcCallback(0.08);
  RunUntil(3.5);
  // The command is repeated on each tick, not just when the filament disappears.
  EXPECT_EQ(ran_, (Lines{"2.00 M221 S100", "3.00 M221 S100"}));
  ran_.clear();
  EXPECT_EQ(Query("DISABLE_FILAMENT_WIDTH_SENSOR"), "// Filament width sensor Turned Off");
  // The time 3.50 lies between two ticks, which shows that the command handler itself resets the
  // flow.
  EXPECT_EQ(ran_, (Lines{"3.50 M221 S100"}));
  EXPECT_EQ(Query("DISABLE_FILAMENT_WIDTH_SENSOR"), "// Filament width sensor is already Off");
  RunUntil(6.);
  // Still one entry after 2.5 s more: the timer no longer runs, otherwise the 0.4 mm reading would
  // have added an M221 every second.
  EXPECT_EQ(ran_.size(), 1u);
  EXPECT_EQ(Query("ENABLE_FILAMENT_WIDTH_SENSOR"), "// Filament width sensor Turned On");
  EXPECT_EQ(Query("ENABLE_FILAMENT_WIDTH_SENSOR"), "// Filament width sensor is already On");
  EXPECT_EQ(Query("RESET_FILAMENT_WIDTH_SENSOR"), "// Filament width measurements cleared!");
}

// Both modules register QUERY_FILAMENT_WIDTH, and the error of the second registration must come
// out of the printer setup.
TEST_F(TslTest, OnlyOneWidthSensorPerPrinter) {
  auto st = Setup(std::string(kSection) +
                  "[hall_filament_width_sensor]\nadc1: PC2\nadc2: PC3\ndefault_nominal_filament_diameter: 1.75\n"
                  "measurement_delay: 50\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "gcode command QUERY_FILAMENT_WIDTH already registered");
}

}  // namespace
}  // namespace zelto::extras::tsl1401cl_filament_width_sensor
