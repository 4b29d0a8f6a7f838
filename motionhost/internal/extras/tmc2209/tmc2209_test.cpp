/*
 * Checks the TMC2208 and TMC2209 drivers together, since the second is built on the tables of the
 * first. The fixture tests register both modules, build a printer from generated stepper and
 * driver sections, then load the drivers and inspect their field caches. They cover defaults,
 * address limits, several drivers on one UART line and signed velocities. The last test needs no
 * printer and checks the tables and the dump format.
 */
#include "motionhost/internal/extras/tmc2209/tmc2209.h"

#include <gtest/gtest.h>

#include "motionhost/internal/extras/tmc2208/tmc2208.h"
#include "motionhost/internal/stepper/testing/stepper_fixture.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::extras::tmc2209 {
namespace {

// Gives each stepper its own pins. The first call yields PB0 and PC1 and the next PB1 and PC2,
// because pin is raised between the two uses. The counter lives on across tests in one process,
// and pins repeat after sixteen calls.
std::string Stepper(const std::string& name) {
  static int pin = 0;
  const std::string step = "PB" + std::to_string(pin++ % 16), dir = "PC" + std::to_string(pin % 16);
  return "[" + name + "]\nstep_pin: " + step + "\ndir_pin: " + dir + "\nmicrosteps: 16\nrotation_distance: 40\n\n";
}

class Tmc2209Test : public stepper::testing::StepperFixture {
 protected:
  // The caller must have registered the modules. A config that cannot be built returns false, so
  // that the test can stop with an assertion.
  bool Setup(const std::string& sections) {
    if (!Build(sections)) return false;
    EXPECT_TRUE(printer_->AddObject("webhooks", webhooks::WebHooks::New(*printer_)).has_value());
    return true;
  }
  // A load error is passed on to the caller, while an object of another type comes back as a null
  // pointer inside a successful result.
  common::Result<std::shared_ptr<tmc2208::TMCDriver>> Load(const std::string& section) {
    auto obj = TRY(printer_->LoadObject(*config_, section));
    return std::dynamic_pointer_cast<tmc2208::TMCDriver>(obj);
  }
  // 0xDEADBEEF stands for a register without a cached value, so a missing one cannot pass for 0.
  std::uint32_t Cached(tmc2208::TMCDriver& d, const std::string& reg) {
    return d.Transport()->GetFields().Registers().Get(reg).value_or(0xDEADBEEF);
  }
};

TEST_F(Tmc2209Test, DefaultsFillTheCache) {
  tmc2208::Register();
  Register();
  ASSERT_TRUE(Setup(Stepper("stepper_x") + "[tmc2209 stepper_x]\nuart_pin: PA10\nrun_current: 0.8\n"
                                           "stealthchop_threshold: 99999999\n\n" +
                    Stepper("stepper_y") + "[tmc2208 stepper_y]\nuart_pin: PA11\nrun_current: 0.8\n"));
  auto x = Load("tmc2209 stepper_x");
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  auto& fx = (*x)->Transport()->GetFields();
  // senddelay 2 at bit 8.
  EXPECT_EQ(Cached(**x, "SLAVECONF"), 0x200u);
  EXPECT_EQ(Cached(**x, "COOLCONF"), 0u);
  EXPECT_EQ(Cached(**x, "SGTHRS"), 0u);
  // pdn_disable, mstep_reg_select, multistep_filt, index_otpw; stealthChop at all speeds.
  EXPECT_EQ(Cached(**x, "GCONF"), 0x1D0u);
  // stealthChop applies while the measured step time is at or above this threshold, so 0 covers
  // every speed. The huge velocity in the config leads to that value.
  EXPECT_EQ(fx.GetField("tpwmthrs"), 0);
  EXPECT_EQ(*fx.LookupRegister("sgthrs"), "SGTHRS");
  EXPECT_EQ(*fx.LookupRegister("spread_en"), "IOIN");
  // The inherited TMC220x layout is still in the table, and sel_a is found there because the
  // TMC2209's own IOIN has no such field.
  EXPECT_EQ(*fx.LookupRegister("sel_a"), "IOIN@TMC220x");
  // toff 3, hstrt 5, hend 0, tbl 2, vsense, mres 4 (16 microsteps), intpol.
  EXPECT_EQ(Cached(**x, "CHOPCONF"), 0x14030053u) << "with vsense for 0.8 A";

  auto y = Load("tmc2208 stepper_y");
  // Bits 6, 7 and 8 are set as for the other driver, index_otpw is absent, and en_spreadcycle adds
  // bit 2: 0x1C0 + 0x4 = 0x1C4.
  ASSERT_TRUE(y.has_value()) << y.error().Message();
  // Without stealthchop_threshold: spreadCycle only.
  EXPECT_EQ(Cached(**y, "GCONF"), 0x1C4u);
  EXPECT_EQ(Cached(**y, "PWMCONF"), 0xC80D0E24u);
  // 1048575 is 0xFFFFF, the largest value of the 20-bit field.
  EXPECT_EQ((*y)->Transport()->GetFields().GetField("tpwmthrs"), 1048575);
}

TEST_F(Tmc2209Test, AddressesAndSharedLines) {
  tmc2208::Register();
  Register();
  std::string sections;
  // Makes stepper_a to stepper_e on one pin with addresses 0, 1, 2, 3 and 1. The last repeats the
  // address of stepper_b.
  for (int i = 0; i < 5; ++i) {
    const std::string name = "stepper_" + std::string(1, static_cast<char>('a' + i));
    sections += Stepper(name) + "[tmc2209 " + name + "]\nuart_pin: PA10\nrun_current: 0.5\nuart_address: " +
                std::to_string(i == 4 ? 1 : i) + "\n\n";
  }
  // Address 4 is one above the TMC2209's limit, and address 1 is one above that of the TMC2208,
  // which accepts only 0.
  sections += Stepper("stepper_f") + "[tmc2209 stepper_f]\nuart_pin: PA10\nrun_current: 0.5\nuart_address: 4\n\n";
  sections += Stepper("stepper_g") + "[tmc2208 stepper_g]\nuart_pin: PA12\nrun_current: 0.5\nuart_address: 1\n\n";
  ASSERT_TRUE(Setup(sections));
  // These four have to load before stepper_e, whose address clashes only once stepper_b holds it.
  for (const char* s : {"tmc2209 stepper_a", "tmc2209 stepper_b", "tmc2209 stepper_c", "tmc2209 stepper_d"}) {
    auto d = Load(s);
    EXPECT_TRUE(d.has_value()) << s << ": " << d.error().Message();
  }
  const std::pair<const char*, const char*> bad[] = {
      {"tmc2209 stepper_e", "Shared TMC uarts need unique address or select_pins polarity"},
      {"tmc2209 stepper_f", "Option 'uart_address' in section 'tmc2209 stepper_f' must have maximum of 3"},
      {"tmc2208 stepper_g", "Option 'uart_address' in section 'tmc2208 stepper_g' must have maximum of 0"},
  };
  for (auto [section, want] : bad) {
    auto d = Load(section);
    ASSERT_FALSE(d.has_value()) << section;
    EXPECT_EQ(d.error().Message(), want);
  }
  // One line, one oid, one configuration command for the four drivers.
  for (const char* name : {"stepper_a", "stepper_b", "stepper_c", "stepper_d"}) {
    // The steppers the drivers belong to are created before Connect().
    ASSERT_TRUE(stepper::PrinterStepper(Section(name)).has_value());
  }
  Connect();
  int configs = 0;
  for (const auto& c : ConfigCmds()) configs += c.starts_with("config_tmcuart") ? 1 : 0;
  EXPECT_EQ(configs, 1);
}

// VACTUAL is the chip's signed 24-bit velocity: SET_TMC_FIELD's range for it runs into
// the negatives, and a negative velocity is written in two's complement.
TEST_F(Tmc2209Test, VactualIsTheChipsSignedVelocity) {
  tmc2208::Register();
  Register();
  ASSERT_TRUE(Setup(Stepper("stepper_x") + "[tmc2209 stepper_x]\nuart_pin: PA10\nrun_current: 0.8\n\n" +
                    Stepper("stepper_y") + "[tmc2208 stepper_y]\nuart_pin: PA11\nrun_current: 0.8\n"));
  for (const char* section : {"tmc2209 stepper_x", "tmc2208 stepper_y"}) {
    SCOPED_TRACE(section);
    auto d = Load(section);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    auto& f = (*d)->Transport()->GetFields();
    // 24 signed bits reach from -2^23 to 2^23 - 1.
    EXPECT_EQ(f.FieldRange("vactual"), (std::pair<std::int64_t, std::int64_t>{-8388608, 8388607}));
    // 0x1000000 - 1000 = 0xFFFC18. vactual is the only field of its register, so the returned
    // register value is the bare field, with no sign bits above bit 23.
    EXPECT_EQ(f.SetField("vactual", -1000), 0xFFFC18u);
    EXPECT_EQ(f.GetField("vactual"), -1000);
    // Going back to a positive value must clear the high bits that the negative one had set.
    EXPECT_EQ(f.SetField("vactual", 1000), 1000u);
  }
}

// Bit 8 decides the name for IOIN only, so the same value leaves GCONF alone. In the dump texts
// the other clear bits are left out, while sel_a=0 appears because its formatter has a text for 0.
TEST(Tmc2208TablesTest, IoinDumpNameFollowsSelA) {
  EXPECT_EQ(tmc2208::ReadTranslate("IOIN", 0x100).first, "IOIN@TMC220x");
  EXPECT_EQ(tmc2208::ReadTranslate("IOIN", 0x0).first, "IOIN@TMC222x");
  EXPECT_EQ(tmc2208::ReadTranslate("GCONF", 0x100).first, "GCONF");
  tmc::FieldHelper h(tmc2208::Fields(), tmc2208::SignedFields(), tmc2208::FieldFormatters());
  EXPECT_EQ(h.PrettyFormat("IOIN@TMC220x", 0x21000100), "IOIN@TMC220x: 21000100 sel_a=1(TMC220x) version=0x21");
  EXPECT_EQ(h.PrettyFormat("IOIN@TMC222x", 0x20000000), "IOIN@TMC222x: 20000000 sel_a=0(TMC222x) version=0x20");
  EXPECT_EQ(tmc2208::Registers().size(), 20u);
  // The 20 base registers and the four that the TMC2209 adds.
  EXPECT_EQ(Registers().size(), 24u);
  EXPECT_EQ(Fields().Names().size(), 26u);
  EXPECT_EQ(ReadRegisters().size(), 15u);
  EXPECT_EQ(ReadRegisters().back(), "SG_RESULT");
}

}  // namespace
}  // namespace zelto::extras::tmc2209
