#include "motionhost/internal/extras/angle/angle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/angle/testing/angle_fakes.h"

namespace zelto::extras::angle {
namespace {

using testing::AngleFixture;

// Records of (time code, raw angle).
bus::Bytes Records(std::initializer_list<std::pair<int, int>> records) {
  bus::Bytes out;
  for (auto [tcode, raw] : records) {
    out.push_back(static_cast<std::uint8_t>(tcode));
    out.push_back(static_cast<std::uint8_t>(raw & 0xFF));
    out.push_back(static_cast<std::uint8_t>(raw >> 8));
  }
  return out;
}

TEST(AngleReader, ConfigurationPerSensorType) {
  AngleFixture f("[angle enc]\nsensor_type: as5047d\n[angle zero]\nsensor_type: as5047d\nsample_period: 0\n"
                 "[angle odd]\nsensor_type: nope\n");
  auto a = f.Sensor("angle enc");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ((*a)->GetName(), "enc");
  EXPECT_EQ(f.spi_mode, 1);
  EXPECT_EQ(f.spi_speed, 2857142);
  EXPECT_EQ(f.mcu->config, (std::vector<std::string>{"config_spi_angle oid=0 spi_oid=4 spi_angle_type=as5047d"}));
  EXPECT_EQ(f.mcu->restart, (std::vector<std::string>{"query_spi_angle oid=0 clock=0 rest_ticks=0 time_shift=0"}));
  // 255 << 10 ticks of a 72 MHz clock is the first span of at least 2 ms.
  EXPECT_EQ((*a)->TimeShift(), 10u);
  EXPECT_EQ((*a)->GetStatus(0.), (value::Value(value::Map{{"temperature", value::Value()}})));
  auto webhooks = std::dynamic_pointer_cast<webhooks::WebHooks>(*f.printer->LookupObject("webhooks"));
  EXPECT_TRUE(webhooks->GetCallback("angle/dump_angle").has_value());

  EXPECT_EQ(f.Sensor("angle zero").error().Message(),
            "Option 'sample_period' in section 'angle zero' must be above 0.0");
  EXPECT_EQ(f.Sensor("angle odd").error().Message(),
            "Choice 'nope' for option 'sensor_type' in section 'angle odd' is not a valid choice");
}

TEST(AngleReader, TimeShiftFollowsTheClock) {
  for (auto [freq, shift] : {std::pair{48000000., 9u}, std::pair{1000000., 3u}}) {
    AngleFixture f("[angle a]\nsensor_type: a1333\n");
    f.mcu->freq = freq;
    auto a = f.Sensor("angle a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->TimeShift(), shift) << freq;
  }
}

// Readings of a run on a 72 MHz board, 1 ms apart (72000 ticks), started at clock
// 7200000 (0.1 s on): slots, wraps and time codes.
TEST(AngleReader, SamplesOfARun) {
  AngleFixture f("[angle enc]\nsensor_type: a1333\nsample_period: 0.001\n");
  auto a = f.Sensor("angle enc");
  ASSERT_TRUE(a.has_value());
  const double before = f.reactor->Monotonic();
  ASSERT_TRUE((*a)->AddClient([](const value::Value&) { return true; }).has_value());
  const double after = f.reactor->Monotonic();
  ASSERT_EQ(f.mcu->sent.size(), 1u);
  // The first reading 0.1 s from now, requested for that clock.
  const std::uint64_t start = std::stoull(f.mcu->sent[0].substr(f.mcu->sent[0].find('@') + 1));
  EXPECT_GE(static_cast<double>(start) / 72e6, before + 0.1 - 1e-6);
  EXPECT_LE(static_cast<double>(start) / 72e6, after + 0.1);
  EXPECT_EQ(f.mcu->sent[0], "query_spi_angle 0 " + std::to_string(static_cast<std::uint32_t>(start)) +
                                " 72000 10 @" + std::to_string(start));

  // The first reading (raw 40000) is a signed step from 0; the third failed; a time
  // code of 3 adds 3 << 10 ticks. Then the 16-bit sequence wraps between two messages.
  std::vector<msgproto::Params> msgs = {
      {{"sequence", std::uint16_t{0}}, {"data", Records({{0, 40000}, {0, 40010}, {255, 0}, {3, 40020}})}},
  };
  auto [samples, errors] = (*a)->ExtractSamples(msgs);
  EXPECT_EQ(errors, 1);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].Angle, -25536);
  EXPECT_EQ(samples[1].Angle, -25526);
  EXPECT_EQ(samples[2].Angle, -25516);
  auto time_of = [&](std::uint64_t clock) {
    return std::nearbyint(1e6 * (static_cast<double>(clock) / 72e6 - 0.000001)) / 1e6;
  };
  EXPECT_EQ(samples[0].Time, time_of(start));
  EXPECT_EQ(samples[2].Time, time_of(start + 3 * 72000 + 3072));  // slot 3 though the third failed

  // Across the angle wrap upwards, then the sequence wrap: 65535 and 0 are 17 slots apart.
  // Each time is rounded to the microsecond: where the start falls on half a microsecond
  // (one clock in 72), the two may round apart, so their span can be a microsecond off.
  std::vector<msgproto::Params> wrap = {
      {{"sequence", std::uint16_t{65535}}, {"data", Records({{0, 65530}})}},
      {{"sequence", std::uint16_t{0}}, {"data", Records({{0, 5}})}},
  };
  auto [w, werrors] = (*a)->ExtractSamples(wrap);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].Angle - w[0].Angle, 11);
  EXPECT_NEAR(w[1].Time - w[0].Time, 17 * 0.001, 1.5e-6);

  // A message longer than a frame is read up to its 17 records.
  bus::Bytes long_data;
  for (int i = 0; i < 20; ++i) long_data.insert(long_data.end(), {0, 5, 0});
  auto [l, lerrors] = (*a)->ExtractSamples({{{"sequence", std::uint16_t{1}}, {"data", long_data}}});
  EXPECT_EQ(l.size(), 17u);
}

TEST(AngleReader, BatchesAndFailedReadings) {
  AngleFixture f("[angle enc]\nsensor_type: as5047d\n");
  auto a = f.Sensor("angle enc");
  ASSERT_TRUE(a.has_value());
  std::vector<value::Value> got;
  ASSERT_TRUE((*a)->AddClient([&](const value::Value& m) {
                    got.push_back(m);
                    return true;
                  })
                  .has_value());
  // Started: the chip's three start transfers went out.
  EXPECT_EQ(f.spi->sent, (std::vector<bus::Bytes>{{0xFF, 0xFC}, {0x40, 0x01}, {0xC0, 0x00}}));
  (*a)->BatchBulk().ProcBatch(1.);
  EXPECT_TRUE(got.empty());
  f.mcu->Queue(0, Records({{0, 100}, {0, 101}}));
  (*a)->BatchBulk().ProcBatch(1.1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Find("errors")->AsInt(), 0);
  EXPECT_TRUE(got[0].Find("position_offset")->IsNull());
  EXPECT_EQ(got[0].Find("data")->AsList()[1].AsList()[1].AsInt(), 101);
  // Every reading failed: the batch still tells how many.
  f.mcu->Queue(1, Records({{255, 0}, {255, 0}}));
  (*a)->BatchBulk().ProcBatch(1.2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (value::Value(value::Map{{"data", value::List{}}, {"errors", 2}, {"position_offset", value::Value()}})));
}

}  // namespace
}  // namespace zelto::extras::angle
