#include "motionhost/internal/extras/lm75/lm75.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/aht10/test_support.h"

namespace zelto::extras::lm75 {
namespace {

TEST(Lm75ConversionTest, HalfDegrees) {
  const std::pair<std::pair<std::uint8_t, std::uint8_t>, double> cases[] = {
      {{0x19, 0x80}, 25.5}, {{0x19, 0x00}, 25.0}, {{0x19, 0x7F}, 25.0}, {{0xFF, 0x80}, -0.5}, {{0xE7, 0x00}, -25.0}};
  for (auto [bytes, want] : cases) EXPECT_EQ(ConvertTemp(bytes.first, bytes.second), want);
}

class Lm75Test : public aht10::testing::SensorFixture {};

TEST_F(Lm75Test, ShortReadsAreNoTemperature) {
  const auto owner = Owner("sensor_type: LM75\nlm75_report_time: 0.5\n");
  auto s = LM75::NewWithI2C(owner, i2c_);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  Watch(**s, 10, 100);
  i2c_->Answer({0xA1});
  ASSERT_TRUE((*s)->HandleConnect().has_value());
  i2c_->Answer({0x19, 0x80});
  const double now = reactor_->Monotonic();
  const double next = (*s)->Sample(now);
  EXPECT_EQ(readings_, (std::vector<double>{25.5}));
  EXPECT_NEAR(next - now, 0.5, 0.1);
  // A failed transfer answers with no bytes: the sample fails instead of reading 0 °C,
  // which would shut the printer down below the minimum.
  i2c_->AnswerFailedTransfer();
  (void)(*s)->Sample(reactor_->Monotonic());
  EXPECT_EQ(readings_.size(), 1u);
  EXPECT_FALSE(printer_->IsShutdown());
  i2c_->Answer({0x1A, 0x00});
  (void)(*s)->Sample(reactor_->Monotonic());
  EXPECT_EQ(readings_.back(), 26.);
  EXPECT_EQ(i2c_->log.front(), "r:07");
}

}  // namespace
}  // namespace zelto::extras::lm75
