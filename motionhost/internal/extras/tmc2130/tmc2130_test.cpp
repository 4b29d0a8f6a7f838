/*
 * Pins down the TMC2130 current arithmetic, the current helper's register writes, the dump texts
 * and the register cache that a config section leaves behind. The first three tests need no
 * printer: they call the functions directly or use a FakeTransport that records writes. The driver
 * tests go through Tmc2130DriverTest, which builds a printer from config text, loads the driver
 * section and compares cached register values. An expected hex value therefore covers all fields
 * of its register at once.
 */
#include "motionhost/internal/extras/tmc2130/tmc2130.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc2130 {
namespace {

// Each want holds vsense, irun and ihold, in that order. At 0.8 A the 0.18 V scale is used, with
// irun 25 and ihold 15 for 0.5 A. At 1.2 A vsense drops to 0, and the same 0.5 A hold becomes 8
// because the step size has changed. The last row shows the bits stopping at 0.
TEST(Tmc2130CurrentTest, CurrentBitsWithTheDefaultSenseResistor) {
  struct Case {
    double run, hold;
    CurrentBits want;
  } cases[] = {
      {0.8, 0.5, {1, 25, 15}},
      {1.2, 0.5, {0, 21, 8}},  // the 0.18 V scale tops out near 0.979 A
      {0.8, 2.0, {1, 25, 25}},  // a hold current above the run current holds at the run current
      {0.01, 0.01, {1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(CalcCurrent(c.run, c.hold, 0.110), c.want) << c.run;
  // 31 is the top of the five-bit scale, so this is the largest current that vsense 1 can give.
  EXPECT_NEAR(CalcCurrentFromBits(31, 1, 0.110), 0.979, 0.001);
}

// The field table is cut down to ihold, irun and vsense. 0.7 A still fits the 0.18 V scale, so one
// IHOLD_IRUN write is enough. 1.2 A lies above 0.979 A and flips vsense, which adds a CHOPCONF
// write that comes before the current bits.
TEST(Tmc2130CurrentTest, SetCurrentWritesChopconfOnlyWhenVsenseChanges) {
  tmc::testing::FakeTransport t(
      tmc::FieldHelper(tmc::Fields({tmc::Reg("IHOLD_IRUN", {{"ihold", tmc::Bits(4, 0)}, {"irun", tmc::Bits(12, 8)}}),
                                    tmc::Reg("CHOPCONF", {{"vsense", tmc::Bit(17)}})})),
      {{"IHOLD_IRUN", 0x10}, {"CHOPCONF", 0x6c}});
  auto h = TMCCurrentHelper::New(tmc::testing::SectionOf("[tmc2209 x]\nrun_current: 0.8\nhold_current: 0.5\n",
                                                         "tmc2209 x"),
                                 t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_TRUE(t.writes.empty()) << "configuration only fills the cache";
  auto info = (*h)->GetCurrent();
  EXPECT_NEAR(info.RunCurrent, CalcCurrentFromBits(25, 1, 0.11), 1e-12);
  EXPECT_EQ(info.ReqHoldCurrent, std::optional<double>(0.5));
  ASSERT_TRUE((*h)->SetCurrent(0.7, std::nullopt, 2.).has_value());
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0].reg, "IHOLD_IRUN");
  ASSERT_TRUE((*h)->SetCurrent(1.2, 0.3, 3.).has_value());
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_EQ(t.writes[1].reg, "CHOPCONF");
  // vsense is the only CHOPCONF field in this table, so clearing it leaves the whole register at
  // zero.
  EXPECT_EQ(t.writes[1].value, 0u);
  // Without a hold current the last requested one is kept.
  ASSERT_TRUE((*h)->SetCurrent(1.2, std::nullopt, 4.).has_value());
  EXPECT_EQ((*h)->GetCurrent().ReqHoldCurrent, std::optional<double>(0.3));
}

// mres counts halvings from 256 microsteps: 0 gives 256 and 8 gives 256 / 2^8 = 1. An error flag
// such as ot yields an empty text while it is clear.
TEST(Tmc2130FormattersTest, Texts) {
  const auto& f = FieldFormatters();
  EXPECT_EQ(f.at("mres")(8), "8(1usteps)");
  EXPECT_EQ(f.at("mres")(0), "0(256usteps)");
  EXPECT_EQ(f.at("version")(0x21), "0x21");
  EXPECT_EQ(f.at("cs_actual")(0), "0(Reset?)");
  EXPECT_EQ(f.at("ot")(0), "");
  EXPECT_EQ(f.at("ot")(1), "1(OvertempError!)");
}

class Tmc2130DriverTest : public stepper::testing::StepperFixture {
 protected:
  static constexpr const char* kStepper =
      "[stepper_x]\nstep_pin: PB0\ndir_pin: PB1\nmicrosteps: 16\nrotation_distance: 40\n\n";
  // The module has to be registered before the section is loaded. Driver options are appended to
  // the end of the tmc2130 section, so a test passes only the lines it adds.
  common::Result<std::shared_ptr<tmc::TMCDriverObject>> Load(const std::string& driver_options) {
    Register();
    if (!Build(std::string(kStepper) + "[tmc2130 stepper_x]\ncs_pin: PA4\nspi_bus: spi0\nrun_current: 0.5\n" +
               driver_options)) {
      return common::Fail(common::Error("printer not built"));
    }
    // The config text has no webhooks section, so the object is added by hand before the driver
    // loads.
    EXPECT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    auto obj = TRY(printer_->LoadObject(*config_, "tmc2130 stepper_x"));
    return std::dynamic_pointer_cast<tmc::TMCDriverObject>(obj);
  }
  // A register that never got a value reads as 0xDEADBEEF, which keeps it apart from one cached as
  // 0.
  static std::uint32_t Cached(tmc::TMCDriverObject& d, const std::string& reg) {
    return d.Transport()->GetFields().Registers().Get(reg).value_or(0xDEADBEEF);
  }
};

TEST_F(Tmc2130DriverTest, DefaultsFillTheCache) {
  auto d = Load("");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The cast in Load gives a null pointer for an object of another type, so the pointer is checked
  // as well as the result.
  ASSERT_TRUE(*d);
  // toff 4, hend 7, tbl 1, vsense (0.5 A), mres 4 (16 microsteps), intpol.
  EXPECT_EQ(Cached(**d, "CHOPCONF"), 0x14028384u);
  EXPECT_EQ(Cached(**d, "IHOLD_IRUN"), 0x00080F0Fu) << "irun and ihold 15, iholddelay 8";
  EXPECT_EQ(Cached(**d, "PWMCONF"), 0x00050480u) << "pwm_ampl 128, pwm_grad 4, pwm_freq 1, pwm_autoscale";
  EXPECT_EQ(Cached(**d, "GCONF"), 0u) << "spreadCycle without a stealthChop threshold";
  EXPECT_EQ(Cached(**d, "TPWMTHRS"), 0xFFFFFu);
  EXPECT_EQ(Cached(**d, "MSLUT0"), 0xAAAAB554u);
  EXPECT_EQ(Cached(**d, "TPOWERDOWN"), 0u);
  // The registers go to the chip in the order they first got a value.
  const auto keys = (*d)->Transport()->GetFields().Registers().Keys();
  // Stops the test before keys[0] and keys[1] could index past the end.
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "CHOPCONF");
  EXPECT_EQ(keys[1], "IHOLD_IRUN");
  EXPECT_EQ(Registers().size(), 30u);
  EXPECT_EQ(Fields().Names().size(), 27u);
}

TEST_F(Tmc2130DriverTest, OptionsOfTheSection) {
  auto d = Load("driver_SGT: -2\nstealthchop_threshold: 50\ndriver_TOFF: 15\ndiag1_pin: PB5\n");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // -2 in seven-bit two's complement is 0x7E, and sgt starts at bit 16, which gives 0x7E0000.
  EXPECT_EQ(Cached(**d, "COOLCONF"), 0x007E0000u) << "sgt -2 in seven bits";
  EXPECT_EQ(Cached(**d, "GCONF"), 0x4u) << "en_pwm_mode";
  EXPECT_EQ(Cached(**d, "CHOPCONF") & 0xF, 15u);
  EXPECT_EQ((*d)->Transport()->GetFields().GetField("sgt"), -2);
  // The lookup succeeds only if loading the section registered a pin chip under its name, with an
  // underscore in place of the space.
  auto chip = Pins().LookupPin("tmc2130_stepper_x:virtual_endstop", false, false);
  EXPECT_TRUE(chip.has_value()) << chip.error().Message();
}

// sgt is a signed seven-bit field with the range -64 to 63, so 64 is the first value too large.
TEST_F(Tmc2130DriverTest, OutOfRangeOptionsFail) {
  auto d = Load("driver_SGT: 64\n");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "Option 'driver_SGT' in section 'tmc2130 stepper_x' must have maximum of 63");
}

}  // namespace
}  // namespace zelto::extras::tmc2130
