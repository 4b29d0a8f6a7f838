/*
 * Loads a probe section through the heaters fixture, feeds readings straight into the fake
 * sensor's callback and checks what the probe reports. Feeding the callback by hand lets a test
 * choose both the read time and the temperature, so the smoothing has exact expected values. One
 * test follows readings into status, stats and the commands, the other runs readings and status
 * reads on two threads.
 */
#include "motionhost/internal/extras/temperature_probe/temperature_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "motionhost/internal/extras/heaters/heaters_fixture.h"

namespace zelto::extras::temperature_probe {
namespace {

class TemperatureProbeTest : public heaters::testing::HeatersFixture {
 protected:
  void SetUp() override {
    HeatersFixture::SetUp();
    // SetUp runs once per test while the module registry outlives the fixture, so a second
    // registration is skipped.
    if (!printer::LookupModule("temperature_probe")) Register();
  }
  std::shared_ptr<TemperatureProbe> Probe() { return printer_->LookupAs<TemperatureProbe>("temperature_probe p"); }
};

TEST_F(TemperatureProbeTest, ReadingsAreSmoothedAndReported) {
  ASSERT_TRUE(Load("[temperature_probe p]\nsensor_type: fake\nsmooth_time: 2\n").has_value());
  auto probe = Probe();
  ASSERT_TRUE(probe);
  ASSERT_EQ(sensors_.size(), 1u);
  // The first reading at or after smooth_time replaces the initial 0.
  sensors_[0]->callback(5.0, 30.0);
  EXPECT_DOUBLE_EQ(probe->Smoothed(), 30.0);
  // Half a smoothing time later: half way to the new reading.
  sensors_[0]->callback(6.0, 40.0);
  EXPECT_DOUBLE_EQ(probe->Smoothed(), 35.0);
  const value::Value st = probe->GetStatus(0);
  EXPECT_EQ(st.Find("measured_min_temp")->AsNumber(), 30.0);
  // The maximum is 35 and not 40 because the extremes follow the smoothed value, not the raw
  // reading.
  EXPECT_EQ(st.Find("measured_max_temp")->AsNumber(), 35.0);
  EXPECT_FALSE(st.Find("compensation_enabled")->AsBool());
  EXPECT_FALSE(st.Find("in_calibration")->AsBool());
  EXPECT_EQ(probe->Stats(0).second, "temperature_probe p: temp=35.0");
  // Without an eddy probe of the same name there is no compensation to calibrate.
  Ready();
  const auto out = Gcode("TEMPERATURE_PROBE_CALIBRATE PROBE=p TARGET=60");
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("No calibration helper registered for [temperature_probe p]"), std::string::npos);
  EXPECT_TRUE(Gcode("TEMPERATURE_PROBE_ENABLE PROBE=p ENABLE=1").empty());
}

TEST_F(TemperatureProbeTest, ReadingsFromTheReceiveThreadAndStatusReadsDoNotRace) {
  ASSERT_TRUE(Load("[temperature_probe p]\nsensor_type: fake\n").has_value());
  auto probe = Probe();
  ASSERT_TRUE(probe);
  std::thread reader([&] {
    for (int i = 0; i < 2000; ++i) sensors_[0]->callback(10.0 + i * 0.3, 20.0 + (i % 7));
  });
  double last = 0;
  for (int i = 0; i < 2000; ++i) last = probe->GetStatus(0).Find("temperature")->AsNumber();
  reader.join();
  // The status loop may finish before the first reading arrives, so the initial 0 is a valid
  // result here.
  EXPECT_GE(last, 0.0);
  EXPECT_GE(probe->Smoothed(), 20.0);
  // After the join the bounds are those of the input: 20 + (i % 7) runs from 20 to 26, and
  // smoothing only blends such values.
  EXPECT_LE(probe->Smoothed(), 26.0);
}

}  // namespace
}  // namespace zelto::extras::temperature_probe
