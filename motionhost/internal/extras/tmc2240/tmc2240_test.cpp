/*
 * Pins down the TMC2240 driver at three levels: the pure current arithmetic, the current helper on
 * a fake transport that records its writes, and whole drivers loaded from printer config text. The
 * driver tests share a fixture whose `Load` builds a printer with a fixed stepper and whatever
 * options the test adds, then hands back the driver or the load error. A test that loads more than
 * once calls `TearDown` between loads, so that each printer is built from a clean fixture.
 */
#include "motionhost/internal/extras/tmc2240/tmc2240.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/tmc/test_support.h"
#include "motionhost/internal/extras/tmc2130/spi_chain.h"
#include "motionhost/internal/extras/tmc_uart/tmc_uart.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc2240 {
namespace {

TEST(Tmc2240CurrentTest, RangesScalersAndScales) {
  EXPECT_NEAR(IfsRMS(0, 12000), 0.692, 0.001);
  EXPECT_NEAR(IfsRMS(1, 12000), 1.414, 0.001);
  EXPECT_NEAR(IfsRMS(2, 12000), 2.121, 0.001);
  EXPECT_NEAR(IfsRMS(3, 12000), 2.121, 0.001);
  // With the 12000 ohm reference, 1.0 A does not fit range 0 (0.692 A) and lands in range 1. There
  // 181/256 of 1.414 A is about 1.0 A, so the scaler carries the current and `irun` stays at 31.
  // In the last case the hold current is 0.8/2.0 of the run current, and only `ihold` drops.
  struct Case {
    double run, hold;
    int range;
    CurrentBits want;
  } cases[] = {
      {1.0, 1.0, 1, {181, 31, 31}},
      {0.5, 0.5, 0, {185, 31, 31}},
      {0.1, 0.1, 0, {37, 31, 31}},
      {2.0, 0.8, 2, {241, 31, 12}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalcCurrentRange(c.run, 12000), c.range) << c.run;
    EXPECT_EQ(CalcCurrent(c.run, c.hold, IfsRMS(c.range, 12000)), c.want) << c.run;
  }
}

TEST(Tmc2240CurrentTest, TheRangeStaysAsChosen) {
  tmc::testing::FakeTransport t(tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), Registers());
  auto h = TMC2240CurrentHelper::New(tmc::testing::SectionOf("[tmc2240 x]\nrun_current: 1.0\n", "tmc2240 x"), t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_NEAR((*h)->GetCurrent().RunCurrent, 1.0, 0.002);
  EXPECT_NEAR((*h)->GetCurrent().MaxCurrent, 1.414, 0.001);
  // 2.0 A is above the 1.414 A full scale chosen for 1.0 A. The range must still be 1 afterwards,
  // and the two writes must begin with the scaler.
  ASSERT_TRUE((*h)->SetCurrent(2.0, std::nullopt, 1.).has_value());
  EXPECT_EQ(t.GetFields().GetField("current_range"), 1);
  EXPECT_EQ(t.GetFields().GetField("irun"), 31);
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[0].reg, "GLOBALSCALER");
}

TEST(Tmc2240FieldsTest, AdcTexts) {
  tmc::FieldHelper h(Fields(), SignedFields(), FieldFormatters());
  // The two temperature samples fix both offset and slope: 2038 is 0 degrees, and 77 counts more
  // is 10 degrees.
  EXPECT_EQ(FieldFormatters().at("adc_temp")(2038), "0x07f6(0.0C)");
  EXPECT_EQ(FieldFormatters().at("adc_vsupply")(2466), "0x09a2(23.999V)");
  EXPECT_EQ(h.PrettyFormat("ADC_TEMP", 2115), "ADC_TEMP:   00000843 adc_temp=0x0843(10.0C)");
  EXPECT_EQ(Registers().size(), 43u);
  EXPECT_EQ(Fields().Names().size(), 35u);
}

class Tmc2240DriverTest : public stepper::testing::StepperFixture {
 protected:
  common::Result<std::shared_ptr<tmc::TMCDriverObject>> Load(const std::string& options) {
    Register();
    heaters::Register();  // the chip's temperature is a monitor of the heaters
    if (!Build("[stepper_x]\nstep_pin: PB0\ndir_pin: PB1\nmicrosteps: 16\nrotation_distance: 40\n\n"
               "[tmc2240 stepper_x]\nrun_current: 1.0\n" +
               options)) {
      return common::Fail(common::Error("printer not built"));
    }
    EXPECT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    auto obj = TRY(printer_->LoadObject(*config_, "tmc2240 stepper_x"));
    return std::dynamic_pointer_cast<tmc::TMCDriverObject>(obj);
  }
};

TEST_F(Tmc2240DriverTest, TransportFollowsTheSection) {
  auto spi = Load("cs_pin: PA4\nspi_bus: spi0\ndriver_OFFSET_SIN90: -5\n");
  ASSERT_TRUE(spi.has_value()) << spi.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<tmc2130::MCUTMCSPI>((*spi)->Transport()));
  // A negative value must survive the round trip through the signed field, while
  // `sg4_angle_offset` is not in the section and so shows its default.
  EXPECT_EQ((*spi)->Transport()->GetFields().GetField("offset_sin90"), -5);
  EXPECT_EQ((*spi)->Transport()->GetFields().GetField("sg4_angle_offset"), 1);
  TearDown();
  auto uart = Load("uart_pin: PA10\nuart_address: 7\n");
  ASSERT_TRUE(uart.has_value()) << uart.error().Message();
  EXPECT_TRUE(std::dynamic_pointer_cast<tmc_uart::MCUTMCUart>((*uart)->Transport()));
  TearDown();
  // The last entry names neither transport's pin, so the SPI path is taken and it is `cs_pin` that
  // is reported as missing.
  const std::pair<const char*, const char*> bad[] = {
      {"cs_pin: PA4\nrref: 11000\n", "Option 'rref' in section 'tmc2240 stepper_x' must have minimum of 12000.0"},
      {"uart_pin: PA10\nuart_address: 8\n",
       "Option 'uart_address' in section 'tmc2240 stepper_x' must have maximum of 7"},
      {"", "Option 'cs_pin' in section 'tmc2240 stepper_x' must be specified"},
  };
  for (auto [options, want] : bad) {
    auto d = Load(options);
    ASSERT_FALSE(d.has_value()) << options;
    EXPECT_EQ(d.error().Message(), want);
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::tmc2240
