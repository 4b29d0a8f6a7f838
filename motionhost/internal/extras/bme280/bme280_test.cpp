#include "motionhost/internal/extras/bme280/bme280.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/aht10/test_support.h"

namespace zelto::extras::bme280 {
namespace {

const bus::Bytes kCal1 = {0x70, 0x6B, 0x43, 0x67, 0x18, 0xFC, 0x7D, 0x8E, 0x43, 0xD6, 0xD0, 0x0B, 0x27,
                          0x0B, 0x8C, 0x00, 0xF9, 0xFF, 0x8C, 0x3C, 0xF8, 0xC6, 0x70, 0x17, 0x00, 0x4B};
// Pressure 415148 and temperature 519888 of the data sheet's example, then humidity.
const bus::Bytes kExampleData = {0x65, 0x5A, 0xC0, 0x7E, 0xED, 0x00, 0x80, 0x00};

class Bme280Test : public aht10::testing::SensorFixture {
 protected:
  std::shared_ptr<BME280> Make() {
    const auto owner = Owner("sensor_type: BME280\n");
    auto s = BME280::NewWithI2C(owner, i2c_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) return nullptr;
    Watch(**s);
    return *s;
  }
  // A chip answering its identifier, a ready status and its calibration.
  void ScriptConnect(std::uint8_t id, bool second_block) {
    i2c_->Answer({id});
    i2c_->Answer({0x00});
    i2c_->Answer(kCal1);
    if (second_block) i2c_->Answer(bus::Bytes(16, 0));
  }
};

TEST_F(Bme280Test, IdentifiesAndConfiguresABme280) {
  auto s = Make();
  ScriptConnect(0x60, true);
  ASSERT_TRUE(s->HandleConnect().has_value());
  EXPECT_EQ(s->ChipType(), "BME280");
  EXPECT_NEAR(s->MaxSampleTime(), 0.0162, 1e-9);
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"r:d0", "e0b6", "r:f3", "r:88", "r:e1", "f584", "f202", "f44b"}));
  i2c_->Answer(kExampleData);
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_NEAR(s->Temperature(), 25.08, 0.005);
  EXPECT_NEAR(s->Pressure(), 1006.5327, 1e-4);
  ASSERT_EQ(readings_.size(), 1u);
  const value::Value status = s->GetStatus(0);
  EXPECT_NE(status.Find("humidity"), nullptr);
  EXPECT_EQ(status.Find("gas"), nullptr);
}

TEST_F(Bme280Test, OtherChipsByTheirIdentifiers) {
  struct Case {
    bus::Bytes ids;
    std::string chip;
    std::vector<std::string> first_reads;
  } cases[] = {
      {{0x58}, "BMP280", {"r:d0"}},
      {{0x42}, "BMP280", {"r:d0"}},  // unknown: works as a BMP280
      {{0x00, 0x50}, "BMP388", {"r:d0", "r:00"}},
  };
  for (const Case& c : cases) {
    auto s = Make();
    for (std::uint8_t id : c.ids) i2c_->Answer({id});
    i2c_->Answer({0x00});
    i2c_->Answer(kCal1);
    i2c_->Answer(bus::Bytes(16, 0));
    ASSERT_TRUE(s->HandleConnect().has_value());
    EXPECT_EQ(s->ChipType(), c.chip);
    EXPECT_EQ(std::vector<std::string>(i2c_->log.begin(), i2c_->log.begin() + static_cast<long>(c.first_reads.size())),
              c.first_reads);
    if (c.chip == "BMP280") {
      EXPECT_NEAR(s->MaxSampleTime(), 0.011025, 1e-9);
      EXPECT_EQ(i2c_->log.back(), "f44b");
      EXPECT_EQ(s->GetStatus(0).Find("humidity"), nullptr);
    }
    TearDown();
  }
}

TEST_F(Bme280Test, FailuresRetryAndTheRangeShutsDown) {
  auto s = Make();
  // No answer to the identifier: not set up, and no readings.
  i2c_->AnswerFailedTransfer();
  ASSERT_TRUE(s->HandleConnect().has_value());
  (void)s->Sample(reactor_->Monotonic());  // tries the set-up again
  EXPECT_TRUE(readings_.empty());
  // The chip answers again: set up at the next sample, then read.
  ScriptConnect(0x60, true);
  i2c_->Answer(kExampleData);
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(readings_.size(), 1u);
  // A short data read: no temperature, readings forgotten, sampling goes on a report
  // period after the failed read. On a loaded machine the read itself takes a while (a
  // third of a second here), so the clock is read on both sides of it.
  i2c_->Answer({0x65, 0x5A});
  i2c_->read_time = std::chrono::milliseconds(300);
  const double before = reactor_->Monotonic();
  const double next = s->Sample(before);
  const double after = reactor_->Monotonic();
  i2c_->read_time = {};
  EXPECT_GE(next, before + s->GetReportTimeDelta());
  EXPECT_LE(next, after + s->GetReportTimeDelta());
  EXPECT_EQ(s->Temperature(), 0.);
  EXPECT_EQ(readings_.size(), 1u);
  s->SetupMinMax(0, 25);
  i2c_->Answer(kExampleData);
  (void)s->Sample(reactor_->Monotonic());
  EXPECT_EQ(printer_->GetStateMessage().first.rfind("BME280 temperature 25.1 outside range of 0.0:25.0", 0), 0u)
      << printer_->GetStateMessage().first;
}

}  // namespace
}  // namespace zelto::extras::bme280
