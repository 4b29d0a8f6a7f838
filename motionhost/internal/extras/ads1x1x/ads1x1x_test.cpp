/*
 * Exercises the chip and its pins against a scripted I2C bus instead of hardware. A test builds a
 * printer config, queues the replies that the register reads will consume in order, and then calls
 * ProcessSample, Sample or HandleConnect directly. Results are checked through the bus log, the
 * captured log lines, the delivered samples and the printer's shutdown state.
 */
#include "motionhost/internal/extras/ads1x1x/ads1x1x.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/aht10/test_support.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::extras::ads1x1x {
namespace {

class LogLines final : public logging::Writer {
 public:
  void Write(std::string_view text) override { lines.emplace_back(text); }
  bool Has(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

class ADS1X1XTest : public aht10::testing::SensorFixture {
 protected:
  // Detaches the log writer before the base fixture goes down. Some tests also call this halfway
  // to build a second printer, so it runs again when the test ends.
  void TearDown() override {
    logging::SetOutput(nullptr);
    SensorFixture::TearDown();
  }
  // The chip of the section "ads1x1x a" with the given options, on the scripted bus.
  common::Result<std::shared_ptr<ADS1X1XChip>> Chip(const std::string& options) {
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_TRUE(Build("[ads1x1x a]\n" + options));
    logging::SetOutput(log_);
    i2c_ = std::make_shared<aht10::testing::ScriptedI2C>(Object<mcu::MCU>("mcu").get());
    return ADS1X1XChip::NewWithI2C(Section("ads1x1x a"), [this](int addr) {
      address_ = addr;
      return common::Result<std::shared_ptr<aht10::I2CDevice>>(i2c_);
    });
  }
  std::shared_ptr<ADS1X1XPin> Pin(const std::string& input) {
    // Goes through the pin registry, as a real user would, so the input is also booked there and a
    // second request for it fails.
    auto p = Pins().SetupPin("adc", "a:" + input);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
    return p ? std::dynamic_pointer_cast<ADS1X1XPin>(*p) : nullptr;
  }
  // A conversion that is complete at the first test, with the given result.
  void Converted(int raw) {
    // The first reply answers the config register read: 0x8383 has the top bit set, so the
    // conversion counts as finished. The second is the result, high byte first.
    i2c_->Answer({0x83, 0x83});
    i2c_->Answer({std::uint8_t(raw >> 8), std::uint8_t(raw & 0xFF)});
  }

  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<aht10::testing::ScriptedI2C> i2c_;
  int address_ = -1;
};

TEST_F(ADS1X1XTest, DataRateCoversTheFastestPinOfTheChip) {
  const struct {
    const char* chip;
    std::vector<double> report_times;
    int bits;
    double rate;
    bool warns;
  } cases[] = {
      {"ADS1115", {0.3}, 0x00, 8, false},                  // needs 3.33 a second
      {"ADS1115", {0.1, 0.5, 0.2, 0.3}, 0x60, 64, false},  // four pins at 0.1 s: 40
      {"ADS1015", {1.5}, 0x00, 128, false},                // the period is capped at 1 s
      {"ADS1115", {0.001}, 0xE0, 860, true},
      {"ADS1013", {0.0002}, 0xC0, 3300, true},
  };
  const char* inputs[] = {"AIN0", "AIN1", "AIN2", "AIN3"};
  for (const auto& c : cases) {
    auto chip = Chip(std::string("chip: ") + c.chip + "\n");
    ASSERT_TRUE(chip.has_value()) << chip.error().Message();
    std::vector<std::shared_ptr<ADS1X1XPin>> pins;
    for (std::size_t i = 0; i < c.report_times.size(); ++i) pins.push_back(Pin(inputs[i]));
    // Each call recomputes the rate for the whole chip, and pins not yet set up still count with 1
    // s. Only after the last call do the bits reflect all the report times: for 0.1, 0.5, 0.2 and
    // 0.3 s that is 4 / 0.1 = 40 a second, so 64 is chosen.
    for (std::size_t i = 0; i < pins.size(); ++i) pins[i]->SetupADCSample(c.report_times[i], 0.001, 8, 1, 0., 1., 2);
    for (const auto& p : pins) EXPECT_EQ(p->Pcfg() & 0xE0, c.bits) << c.chip;
    EXPECT_DOUBLE_EQ((*chip)->Delay(), 1. / c.rate) << c.chip;
    EXPECT_EQ(log_->Has(std::string("is higher than supported by a.")), c.warns) << c.chip;
    // The writer outlives the case, so an old warning would otherwise satisfy or spoil the next
    // check.
    log_->lines.clear();
    TearDown();
  }
}

TEST_F(ADS1X1XTest, ConversionIsWrittenWaitedForAndReadSigned) {
  auto chip = Chip("chip: ADS1115\naddress_pin: SDA\npga: 4.096V\nadc_voltage: 3.3\n");
  ASSERT_TRUE(chip.has_value()) << chip.error().Message();
  EXPECT_EQ(address_, 74);
  auto pin = Pin("AIN0");
  ASSERT_TRUE(pin);
  pin->SetupADCSample(0.2, 0.001, 8, 1, -0.5, 1.0, 5);
  std::vector<mcu::ADCSample> got;
  pin->SetupADCCallback([&](const std::vector<mcu::ADCSample>& s) { got.insert(got.end(), s.begin(), s.end()); });

  // Start single-shot | AIN0 | 4.096 V | 8 SPS | single-shot mode | comparator off.
  const struct {
    int raw;
    double want;
  } cases[] = {
      {0x4000, 16384. / 32767. * 4.096 / 3.3},
      {0x7FFF, 4.096 / 3.3},  // full scale is above 1.0: out of range, but delivered
      {0xFFF0, -16. / 32767. * 4.096 / 3.3},  // noise below zero reads just below zero
      {0x8000, -32768. / 32767. * 4.096 / 3.3},
  };
  // The limit is 5 and the range -0.5 to 1.0. Raw 0x7FFF and 0x8000 fall outside it, but 0xFFF0
  // between them is in range and resets the count, so no shutdown follows.
  for (const auto& c : cases) {
    i2c_->log.clear();
    Converted(c.raw);
    const double next = pin->ProcessSample(10.);
    EXPECT_EQ(next, 10.2);
    ASSERT_FALSE(got.empty());
    EXPECT_DOUBLE_EQ(got.back().Value, c.want) << std::hex << c.raw;
    EXPECT_EQ(pin->GetLastValue(), got.back());
    EXPECT_EQ(i2c_->log, (std::vector<std::string>{"01c303", "r:01", "r:00"}));
  }
  EXPECT_FALSE(printer_->IsShutdown()) << "a single out-of-range sample is tolerated";

  // The 12-bit family drops the low four bits, keeping the sign.
  TearDown();
  auto small = Chip("chip: ADS1015\npga: 2.048V\nadc_voltage: 2.048\n");
  ASSERT_TRUE(small.has_value());
  auto p12 = Pin("DIFF01");
  got.clear();
  // With a limit of 0 a single bad sample would shut the printer down. The value 1.0 from 0x7FF0
  // (2047 / 2047 at equal voltages) still passes, as the bounds themselves are in range.
  p12->SetupADCSample(1., 0., 1, 1, -1., 1., 0);
  p12->SetupADCCallback([&](const std::vector<mcu::ADCSample>& s) { got.insert(got.end(), s.begin(), s.end()); });
  for (const auto& [raw, want] : std::vector<std::pair<int, double>>{{0x7FF0, 1.0}, {0xFFF0, -1. / 2047.}}) {
    Converted(raw);
    (void)p12->ProcessSample(1.);
    EXPECT_DOUBLE_EQ(got.back().Value, want) << std::hex << raw;
  }
}

TEST_F(ADS1X1XTest, FailedSamplesCountTowardsTheShutdown) {
  auto chip = Chip("chip: ADS1115\n");
  ASSERT_TRUE(chip.has_value());
  auto pin = Pin("AIN1");
  std::vector<mcu::ADCSample> got;
  pin->SetupADCCallback([&](const std::vector<mcu::ADCSample>& s) { got.insert(got.end(), s.begin(), s.end()); });
  pin->SetupADCSample(0.5, 0.001, 8, 1, 0., 1., 2);
  // A missing reply, a short reply and a conversion that never completes: three
  // failures in a row, the last one past the two tolerated.
  i2c_->AnswerFailedTransfer();
  (void)pin->ProcessSample(1.);
  EXPECT_TRUE(log_->Has("ADS1X1X: error while sampling: Internal error: ADS1X1X response is too short"));
  // One byte is too few for a register, so this read fails as well.
  i2c_->Answer({0x83});
  (void)pin->ProcessSample(2.);
  EXPECT_FALSE(printer_->IsShutdown());
  // At a report time of 0.5 s the chip runs at 8 a second, so polling lasts about 125 ms in steps
  // of 1 ms. 400 replies with the top bit clear are more than it can use up.
  for (int i = 0; i < 400; ++i) i2c_->Answer({0x03, 0x83});
  (void)pin->ProcessSample(3.);
  EXPECT_TRUE(log_->Has("ADS1X1X: timeout during sampling"));
  // Failed samples reach neither the callback nor the last value.
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(pin->GetLastValue(), mcu::ADCSample{});
  EXPECT_TRUE(printer_->IsShutdown());
  EXPECT_NE(printer_->GetStateMessage().first.find("ADS1X1X temperature check failed"), std::string::npos);
}

TEST_F(ADS1X1XTest, WithoutADataRateAConversionGetsOneTestAndOnePause) {
  auto chip = Chip("chip: ADS1115\n");
  ASSERT_TRUE(chip.has_value());
  auto pin = Pin("AIN2");
  EXPECT_EQ((*chip)->Delay(), 0.);
  i2c_->Answer({0x03, 0x83});
  i2c_->Answer({0x83, 0x83});
  // SetupADCSample was not called, so the delay is 0 and the deadline is the moment polling
  // begins. The first read finds the conversion unfinished, the 1 ms pause passes the deadline,
  // and the second reply, which would report completion, is left unread.
  EXPECT_FALSE(pin->Sample().has_value());
  EXPECT_EQ(i2c_->Count("r:01"), 1);
}

TEST_F(ADS1X1XTest, ConnectResetsTheChip) {
  auto chip = Chip("chip: ADS1115\n");
  ASSERT_TRUE(chip.has_value());
  EXPECT_EQ(address_, 72);
  // The reset write is still logged although it fails, and the failure ends up in the log rather
  // than stopping the connect.
  i2c_->fail_writes = 1;
  (*chip)->HandleConnect();
  EXPECT_EQ(i2c_->log, (std::vector<std::string>{"060000"}));
  EXPECT_TRUE(log_->Has("ADS1X1X: error while resetting device"));
}

TEST_F(ADS1X1XTest, ConfigurationAndPinErrors) {
  auto bad = Chip("chip: ADS1116\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "Choice 'ADS1116' for option 'chip' in section 'ads1x1x a' is not a valid choice");
  TearDown();
  auto chip = Chip("chip: ADS1114\n");
  ASSERT_TRUE(chip.has_value());
  ASSERT_TRUE(Pins().SetupPin("adc", "a:AIN3").has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"a:AIN3", "pin AIN3 used multiple times in config"},  // the registry's own booking
      {"a:ain0", "ADS1x1x pin ain0 is not valid"},
  };
  for (const auto& [desc, want] : cases) {
    auto r = Pins().SetupPin("adc", desc);
    ASSERT_FALSE(r.has_value()) << desc;
    EXPECT_EQ(r.error().Message(), want);
  }
  // A second user that got past the registry still cannot share the input.
  pins::PinParams again;
  // Calling the chip directly skips the registry, so the chip's own duplicate check has to answer.
  // SetupPin reads nothing but the Pin field here.
  again.Pin = "AIN3";
  auto dup = (*chip)->SetupPin("adc", again);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "pin AIN3 for chip a is used multiple times");
  // AIN0 is valid and still free, so the pin type is the only reason for the refusal.
  auto r = Pins().SetupPin("pwm", "a:AIN0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "Wrong pin or incompatible type: AIN0 with type pwm! ");
}

}  // namespace
}  // namespace zelto::extras::ads1x1x
