/*
 * Runs the sensor against a scripted I2C device that records its traffic, checking conversion,
 * retry behaviour and the start-up sequence. Answers are queued before the call that consumes
 * them, and the log then shows which commands were sent and in what order.
 */
#include "motionhost/internal/extras/sht3x/sht3x.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/aht10/test_support.h"

namespace zelto::extras::sht3x {
namespace {

class Sht3xTest : public aht10::testing::SensorFixture {
 protected:
  std::shared_ptr<SHT3X> Make() {
    const auto owner = Owner("sensor_type: SHT3X\n");
    auto s = SHT3X::NewWithI2C(owner, i2c_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    Watch(**s);
    return *s;
  }
};

TEST_F(Sht3xTest, FetchAndConvert) {
  EXPECT_EQ(Crc8({0xBE, 0xEF}), 0x92);
  auto s = Make();
  // 0x6666 is 0.4 of full scale, hence 25 degrees; 0x8000 is just over half, hence 50.000763
  // percent, which the status rounds to 50.0.
  i2c_->Answer({0x66, 0x66, 0x93, 0x80, 0x00, 0xA2});
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"r:e000"}));
  EXPECT_NEAR(s->Temperature(), 25.0, 1e-9);
  EXPECT_NEAR(s->Humidity(), 50.000763, 1e-6);
  EXPECT_EQ(*s->GetStatus(0).Find("humidity"), value::Value(50.0));
  // Both ends of the raw range: 0 maps to -45 degrees and 0xFFFF to 100 percent.
  i2c_->Answer({0x00, 0x00, Crc8({0, 0}), 0xFF, 0xFF, Crc8({0xFF, 0xFF})});
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(s->Temperature(), -45.);
  EXPECT_EQ(s->Humidity(), 100.);
}

TEST_F(Sht3xTest, FailedAndShortReads) {
  auto s = Make();
  // Four failed reads, 0.5 s apart, then a good one.
  for (int i = 0; i < 4; ++i) i2c_->AnswerError("i2c read failed");
  i2c_->Answer({0x66, 0x66, 0x93, 0x80, 0x00, 0xA2});
  const double start = reactor_->Monotonic();
  (void)s->Sample(start);
  // Four pauses of 0.5 s precede the fifth and last permitted attempt, and the sample still
  // produces a single reading.
  EXPECT_GE(reactor_->Monotonic() - start, 2.0);
  EXPECT_EQ(readings_.size(), 1u);
  // A good read of five bytes fails at once.
  i2c_->log.clear();
  i2c_->Answer({0x66, 0x66, 0x93, 0x80, 0x00});
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(i2c_->log.size(), 1u);
  EXPECT_EQ(readings_.size(), 1u);
  EXPECT_EQ(s->Temperature(), 0.);
}

TEST_F(Sht3xTest, StatusAtConnect) {
  auto s = Make();
  i2c_->Answer({0x80, 0x10, 0x00});  // wrong checksum: periodic mode still starts
  ASSERT_TRUE(s->HandleConnect().has_value());
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"3093", "30a2", "r:f32d", "2236"}));
  i2c_->log.clear();
  i2c_->AnswerError("i2c read failed");
  ASSERT_TRUE(s->HandleConnect().has_value());
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"3093", "30a2", "r:f32d"})) << "no periodic mode";
  // Called by hand before a second configuration is built; GoogleTest calls it again after the
  // test body, so it has to tolerate running twice.
  TearDown();
  const auto owner = Owner("sensor_type: SHT3X\nsht3x_report_time: 0\n");
  EXPECT_EQ(SHT3X::NewWithI2C(owner, i2c_).error().Message(),
            "Option 'sht3x_report_time' in section 'temperature_sensor chamber' must have minimum of 1");
}

}  // namespace
}  // namespace zelto::extras::sht3x
