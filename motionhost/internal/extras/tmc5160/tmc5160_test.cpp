/*
 * Checks the TMC5160 current arithmetic, the order of its register writes, and the values that a
 * loaded config section leaves in the field cache. The first two need no printer: they call the
 * functions directly or use a transport that records writes. The fixture tests build a printer
 * with one stepper and load its driver section through the module registration.
 */
#include "motionhost/internal/extras/tmc5160/tmc5160.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc/test_support.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc5160 {
namespace {

TEST(Tmc5160CurrentTest, ScalerAndScalesWithTheDefaultSenseResistor) {
  struct Case {
    double run, hold;
    CurrentBits want;
  } cases[] = {
      {1.0, 0.5, {84, 31, 15}},
      {0.2, 0.2, {32, 16, 16}},  // the scaler's floor
      {3.1, 3.1, {0, 31, 31}},   // 259 is the full scale, written as 0
      {1.0, 4.0, {84, 31, 31}},  // hold above run holds at the run current
  };
  for (const auto& c : cases) EXPECT_EQ(CalcCurrent(c.run, c.hold, 0.075), c.want) << c.run;
}

TEST(Tmc5160CurrentTest, SetCurrentWritesTheScalerFirstEveryTime) {
  tmc::testing::FakeTransport t(tmc::FieldHelper(Fields(), SignedFields(), FieldFormatters()), Registers());
  auto h = TMC5160CurrentHelper::New(tmc::testing::SectionOf("[tmc5160 x]\nrun_current: 1.0\nhold_current: 0.5\n",
                                                             "tmc5160 x"),
                                     t);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // The rounded scales give 1.005 A, so the reported run current differs slightly from the
  // configured 1.0 A.
  EXPECT_NEAR((*h)->GetCurrent().RunCurrent, 1.005, 0.001);
  EXPECT_EQ((*h)->GetCurrent().MaxCurrent, 10.0);
  // The same currents as in the config still produce both writes. The list below starts with them,
  // which also shows that New itself wrote nothing.
  ASSERT_TRUE((*h)->SetCurrent(1.0, std::nullopt, 2.).has_value());
  // The hold request of 0.5 A stands but is capped at 0.2 A, so both scales are 16 and the
  // register is 0x1010.
  ASSERT_TRUE((*h)->SetCurrent(0.2, std::nullopt, 3.).has_value());
  using W = tmc::testing::FakeTransport::Write;
  EXPECT_EQ(t.writes, (std::vector<W>{{"GLOBALSCALER", 84, 2.}, {"IHOLD_IRUN", 0x00001F0F, 2.},
                                      {"GLOBALSCALER", 32, 3.}, {"IHOLD_IRUN", 0x00001010, 3.}}));
}

class Tmc5160DriverTest : public stepper::testing::StepperFixture {
 protected:
  common::Result<std::shared_ptr<tmc::TMCDriverObject>> Load(const std::string& options) {
    Register();
    if (!Build("[stepper_x]\nstep_pin: PB0\ndir_pin: PB1\nmicrosteps: 16\nrotation_distance: 40\n\n"
               "[tmc5160 stepper_x]\ncs_pin: PA4\nspi_bus: spi0\n" +
               options)) {
      // Keeps a config that does not build apart from a driver that does not load, by its message.
      return common::Fail(common::Error("printer not built"));
    }
    EXPECT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    auto obj = TRY(printer_->LoadObject(*config_, "tmc5160 stepper_x"));
    return std::dynamic_pointer_cast<tmc::TMCDriverObject>(obj);
  }
};

TEST_F(Tmc5160DriverTest, DefaultsFillTheCache) {
  auto d = Load("run_current: 1.0\n");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // A reference into the driver, valid as long as d holds it.
  const tmc::FieldHelper& f = (*d)->Transport()->GetFields();
  const std::pair<const char*, std::int64_t> want[] = {
      {"toff", 3},      {"hstrt", 5},         {"hend", 2},        {"tbl", 2},       {"tpfd", 4},
      {"pwm_ofs", 30},  {"pwm_autoscale", 1}, {"pwm_autograd", 1}, {"pwm_reg", 4},  {"pwm_lim", 12},
      {"bbmclks", 4},   {"iholddelay", 6},    {"tpowerdown", 10}, {"multistep_filt", 1},
      {"globalscaler", 84}, {"irun", 31},     {"mres", 4},
  };
  for (auto [field, value] : want) EXPECT_EQ(f.GetField(field), value) << field;
  // toff 3, hstrt 5 << 4 and hend 2 << 7 make 0x153; tbl 2 << 15 adds 0x10000, tpfd 4 << 20 adds
  // 0x400000, mres 4 << 24 adds 0x4000000 and intpol adds bit 28. mres 4 stands for 256 >> 4, the
  // stepper's 16 microsteps.
  EXPECT_EQ(f.Registers().Get("CHOPCONF"), std::optional<std::uint32_t>(0x14410153u));
  // The two sizes guard the tables against lost or doubled entries; adding a register means
  // changing them.
  EXPECT_EQ(Registers().size(), 61u);
  EXPECT_EQ(Fields().Names().size(), 32u);
}

TEST_F(Tmc5160DriverTest, CurrentBounds) {
  const std::pair<const char*, const char*> cases[] = {
      {"run_current: 10.5\n", "Option 'run_current' in section 'tmc5160 stepper_x' must have maximum of 10.0"},
      {"run_current: 0\n", "Option 'run_current' in section 'tmc5160 stepper_x' must be above 0.0"},
      {"run_current: 1\nhold_current: 11\n",
       "Option 'hold_current' in section 'tmc5160 stepper_x' must have maximum of 10.0"},
  };
  for (auto [options, want] : cases) {
    auto d = Load(options);
    ASSERT_FALSE(d.has_value()) << options;
    EXPECT_EQ(d.error().Message(), want);
    // The next round builds another printer in the same fixture.
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::tmc5160
