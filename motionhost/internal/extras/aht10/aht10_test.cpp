#include "motionhost/internal/extras/aht10/aht10.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/aht10/test_support.h"

namespace zelto::extras::aht10 {
namespace {

using testing::SensorFixture;

TEST(AhtConversionTest, WorkedBytes) {
  const AhtReading r = ConvertAht({0x1C, 0x80, 0x00, 0x05, 0x80, 0x00});
  EXPECT_EQ(r.humidity, 50.);
  EXPECT_EQ(r.temp, 18.75);
  // 49.99 % reads as whole percent, not rounded.
  EXPECT_EQ(ConvertAht({0x1C, 0x7F, 0xF9, 0x70, 0x00, 0x00}).humidity, 49.);
}

class AhtTest : public SensorFixture {
 protected:
  std::shared_ptr<AHTBase> Make(const AhtModel* model, const std::string& options = "") {
    const auto owner = Owner("sensor_type: AHT2X\n" + options);
    auto s = AHTBase::NewWithI2C(owner, model, i2c_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    Watch(**s);
    return *s;
  }
  static bus::Bytes Ready(std::uint8_t status = 0x1C) { return {status, 0x80, 0x00, 0x05, 0x80, 0x00}; }
};

TEST_F(AhtTest, InitialisationAndOneMeasurement) {
  auto s = Make(&Aht2x());
  i2c_->Answer(Ready());
  ASSERT_TRUE(s->HandleConnect().has_value());
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"be0800", "ac3300", "r:"}));
  EXPECT_EQ(s->Temperature(), 18.75);
  i2c_->log.clear();
  i2c_->Answer(Ready());
  const double now = reactor_->Monotonic();
  const double next = s->Sample(now);
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"ac3300", "r:"})) << "one trigger, one read";
  EXPECT_GE(next - now, 30.) << "the default report time";
  EXPECT_EQ(readings_, (std::vector<double>{18.75}));
}

TEST_F(AhtTest, BusyShortAndFailedReads) {
  auto s = Make(&Aht2x());
  i2c_->Answer(Ready());
  ASSERT_TRUE(s->HandleConnect().has_value());
  i2c_->log.clear();
  // A five-byte answer and a failed transfer each cost a cycle; then it is ready.
  i2c_->Answer({0x1C, 0, 0, 0, 0});
  i2c_->AnswerFailedTransfer();
  i2c_->Answer(Ready());
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(i2c_->Count("ac3300"), 3);
  EXPECT_EQ(readings_.size(), 1u);
  // Busy six times: reset, no reading; sampling goes on at the report period.
  i2c_->log.clear();
  for (int i = 0; i < 6; ++i) i2c_->Answer(Ready(0x9C));
  const double now = reactor_->Monotonic();
  const double next = s->Sample(now);
  EXPECT_EQ(i2c_->Count("ac3300"), 6);
  EXPECT_EQ(i2c_->log.back(), "ba");
  EXPECT_EQ(s->Temperature(), 0.);
  EXPECT_EQ(readings_.size(), 1u) << "a failed read is no temperature";
  // The next read comes a report period (30 s) after the failed cycles, whose waits run
  // on the real clock of a loaded machine; a sensor given up would never be read again.
  EXPECT_LT(next, now + 45.) << "retried, not given up";
  i2c_->Answer(Ready());
  (void)s->Sample(next);
  EXPECT_EQ(readings_.size(), 2u);
}

TEST_F(AhtTest, Aht3xSendsNoInitAndAMeasurementBeforeItFails) {
  auto s = Make(&Aht3x());
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_TRUE(i2c_->log.empty()) << "nothing on the bus before the chip is set up";
  i2c_->Answer(Ready());
  ASSERT_TRUE(s->HandleConnect().has_value());
  EXPECT_EQ(i2c_->log.front(), "ac3300");
}

TEST_F(AhtTest, StatusRangeAndReportTime) {
  auto s = Make(&Aht2x());
  i2c_->Answer(Ready());
  ASSERT_TRUE(s->HandleConnect().has_value());
  i2c_->Answer(Ready());
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(s->GetStatus(0), value::Value(value::Map{{"temperature", 18.75}, {"humidity", 50.}}));
  s->SetupMinMax(0, 20);
  i2c_->Answer({0x1C, 0, 0, 0, 0, 0});  // -50 °C
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("AHT2X temperature -50.0 outside range of 0.0:20.0", 0), 0u);
  TearDown();
  const auto owner = Owner("sensor_type: AHT2X\naht10_report_time: 4\n");
  EXPECT_FALSE(AHTBase::NewWithI2C(owner, &Aht2x(), i2c_).has_value());
}

}  // namespace
}  // namespace zelto::extras::aht10
