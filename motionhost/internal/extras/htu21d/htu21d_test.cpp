/*
 * Checks the conversion formulas against worked numbers, then runs the sensor on a fake I2C bus.
 * Answers are queued in the order in which the code reads them, and the bus log shows the exact
 * commands sent. The samples cover a good reading, a bad checksum and a short answer.
 */
#include "motionhost/internal/extras/htu21d/htu21d.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/aht10/test_support.h"

namespace zelto::extras::htu21d {
namespace {

TEST(Htu21dConversionTest, WorkedReadings) {
  // The same byte pairs return in the sample test below: 0x683A is 26682 and 0x4E85 is 20101.
  EXPECT_EQ(Crc8({0x68, 0x3A}, 0), 0x7C);
  EXPECT_EQ(Crc8({0x4E, 0x85}, 0), 0x6B);
  EXPECT_NEAR(ConvertTemperature(26682), 24.684442, 1e-6);
  EXPECT_NEAR(ConvertHumidity(20101, "SI7021", 24.684442), 32.336421, 1e-6);
  // Lower than the SI7021 value by 0.15 * 0.315558, about 0.047.
  EXPECT_NEAR(ConvertHumidity(20101, "HTU21D", 24.684442), 32.289087, 1e-6);
  EXPECT_NEAR(ConvertHumidity(20101, "SHT21", 24.684442), 32.289087, 1e-6);
  // No compensation at exactly 0 or 80 °C; below 0 % before compensation reads 0.
  EXPECT_NEAR(ConvertHumidity(20101, "HTU21D", 80.), 32.336421, 1e-6);
  EXPECT_NEAR(ConvertHumidity(20101, "HTU21D", 0.), 32.336421, 1e-6);
  EXPECT_EQ(ConvertHumidity(0, "SI7021", 25.), 0.);
  // The raw value clamps to 0 and the compensation then adds -0.15 * 15 = -2.25.
  EXPECT_LT(ConvertHumidity(0, "HTU21D", 10.), 0.) << "compensation may go below 0";
}

class Htu21dTest : public aht10::testing::SensorFixture {
 protected:
  std::shared_ptr<HTU21D> Make(const std::string& options) {
    const auto owner = Owner(options);
    auto s = HTU21D::NewWithI2C(owner, i2c_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    Watch(**s);
    return *s;
  }
};

TEST_F(Htu21dTest, ConnectChecksTheIdAndSetsTheResolution) {
  struct Case {
    std::uint8_t id;
    const char* resolution;
    std::string write;
  } cases[] = {{0x32, "TEMP11_HUM11", "e6bb"}, {0x15, "TEMP14_HUM12", "e63a"}};
  for (const Case& c : cases) {
    // The configured type is HTU21D in both cases, so the ID 0x15 is a mismatch. Connecting must
    // still succeed and write the resolution.
    auto s = Make(std::string("sensor_type: HTU21D\nhtu21d_resolution: ") + c.resolution + "\n");
    i2c_->Answer({c.id, 0x00, Crc8({c.id, 0x00}, 0)});
    // The old register value: 0x3B masked with 0x7E is 0x3A, and adding 0x81 or 0x00 gives the
    // expected bb and 3a.
    i2c_->Answer({0x3B});
    ASSERT_TRUE(s->HandleConnect().has_value());
    EXPECT_EQ(i2c_->log, (std::vector<std::string>{"fe", "r:fcc9", "r:e7", c.write})) << c.resolution;
    TearDown();
  }
  const auto owner = Owner("sensor_type: HTU21D\nhtu21d_resolution: FAST\n");
  auto bad = HTU21D::NewWithI2C(owner, i2c_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "Invalid HTU21D Resolution. Valid are TEMP14_HUM12|TEMP13_HUM10|TEMP12_HUM08|TEMP11_HUM11");
}

TEST_F(Htu21dTest, SampleWithChecksums) {
  auto s = Make("sensor_type: HTU21D\nhtu21d_hold_master: True\n");
  i2c_->Answer({0x68, 0x3A, 0x7C});
  i2c_->Answer({0x4E, 0x85, 0x6B});
  (void)s->Sample(reactor_->Monotonic());
  // Hold mode selects e3 and e5, and the empty register after "r:" shows that the reads send no
  // command of their own.
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"e3", "r:", "e5", "r:"}));
  EXPECT_NEAR(s->Temperature(), 24.684442, 1e-6);
  EXPECT_NEAR(s->Humidity(), 32.289087, 1e-6);
  EXPECT_EQ(*s->GetStatus(0).Find("temperature"), value::Value(24.68));
  // A bad temperature checksum keeps the old temperature; the humidity still counts.
  i2c_->Answer({0x60, 0x00, 0x00});
  i2c_->Answer({0x40, 0x00, Crc8({0x40, 0x00}, 0)});
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_NEAR(s->Temperature(), 24.684442, 1e-6);
  // Raw 0x4000 gives 25.248102, and compensation with the kept temperature brings it to about
  // 25.20.
  EXPECT_NE(s->Humidity(), 32.289087);
  EXPECT_EQ(readings_.size(), 2u);
  // A short answer fails the sample: no temperature, both readings forgotten.
  i2c_->Answer({0x68, 0x3A});
  (void)s->Sample(reactor_->Monotonic());
  // The count stays at two because the failed sample reports no reading.
  EXPECT_EQ(readings_.size(), 2u);
  EXPECT_EQ(s->Temperature(), 0.);
}

}  // namespace
}  // namespace zelto::extras::htu21d
