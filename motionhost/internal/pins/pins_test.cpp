/*
 * Checks pin parsing, booking, chip dispatch and command rewriting against exact results and error
 * texts. The registry tests share a fixture that registers two recording chips before each test,
 * while the resolver tests build a PinResolver directly. Within a test the steps run against one
 * registry or resolver, so bookings, aliases and recorded names from earlier steps decide later
 * results and the order of steps matters. The ParsePin cases are the exception, as parsing leaves
 * no state behind.
 */
#include "motionhost/internal/pins/pins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::pins {
namespace {

// A chip that records what it was asked to make.
class RecordingChip : public Chip {
 public:
  // Logs the request before returning a bare object, so a test can tell both that the chip was
  // reached and in which order.
  common::Result<PinObjectPtr> SetupPin(const std::string& pin_type, const PinParams& params) override {
    calls.push_back(pin_type + " " + params.ChipName + ":" + params.Pin);
    return std::make_shared<PinObject>();
  }
  std::vector<std::string> calls;
};

class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pins.RegisterChip("mcu", &mcu));
    ASSERT_TRUE(pins.RegisterChip("extruder", &extruder));
  }
  PrinterPins pins;
  RecordingChip mcu;
  RecordingChip extruder;
};

TEST_F(PinsTest, ParseGrammar) {
  // For a refused description only the error is compared; the other expected fields are then
  // unused.
  struct Case {
    std::string desc;
    bool can_invert, can_pullup;
    std::string chip, pin;
    int invert, pullup;
    std::string error;  // empty: accepted
  };
  const std::string bad_endstop = "\nFormat is: [^~] [!] [chip_name:] pin_name";
  // In "!^PA1" the pull mark is looked for first and not found, "!" is then removed, and the
  // leftover "^PA1" fails the name check. "mcu:PA1:x" splits at the first colon, which leaves
  // "PA1:x" with a separator in the name.
  const std::vector<Case> cases = {
      {" ^ ! PA1 ", true, true, "mcu", "PA1", 1, 1, ""},
      {"~PA1", true, true, "mcu", "PA1", 0, -1, ""},
      {"mcu : PA1", true, true, "mcu", "PA1", 0, 0, ""},
      {"!extruder:PB7", true, false, "extruder", "PB7", 1, 0, ""},
      {"pa1", false, false, "mcu", "pa1", 0, 0, ""},
      {"!^PA1", true, true, "", "", 0, 0, "Invalid pin description '!^PA1'" + bad_endstop},
      {"^PA1", true, false, "", "", 0, 0, "Invalid pin description '^PA1'\nFormat is: [!] [chip_name:] pin_name"},
      {"!PA1", false, false, "", "", 0, 0, "Invalid pin description '!PA1'\nFormat is: [chip_name:] pin_name"},
      {" P A1", false, false, "", "", 0, 0, "Invalid pin description ' P A1'\nFormat is: [chip_name:] pin_name"},
      {"mcu:PA1:x", true, true, "", "", 0, 0, "Invalid pin description 'mcu:PA1:x'" + bad_endstop},
      {"probe:z_virtual_endstop", true, true, "", "", 0, 0, "Unknown pin chip name 'probe'"},
      // The chip test comes before the syntax test.
      {"nope: ^bad pin", true, true, "", "", 0, 0, "Unknown pin chip name 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.desc);
    auto r = pins.ParsePin(c.desc, c.can_invert, c.can_pullup);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(r.error().Is(kPinError));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->ChipName, c.chip);
    EXPECT_EQ((*r)->Pin, c.pin);
    EXPECT_EQ((*r)->Invert, c.invert);
    EXPECT_EQ((*r)->Pullup, c.pullup);
    EXPECT_EQ((*r)->Chip, c.chip == "mcu" ? &mcu : &extruder);
  }
}

TEST_F(PinsTest, BookingAndSharing) {
  auto first = pins.LookupPin("PA1", true, false);
  ASSERT_TRUE(first);
  // Same key under another spelling.
  auto again = pins.LookupPin("mcu : PA1", true, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "pin PA1 used multiple times in config");

  auto en1 = pins.LookupPin("PB2", true, false, value::Value("stepper_enable"));
  auto en2 = pins.LookupPin("PB2", true, false, value::Value("stepper_enable"));
  ASSERT_TRUE(en1 && en2);
  EXPECT_EQ(en1->get(), en2->get());
  // The share type matches, so the lookup gets as far as the polarity comparison, where invert 1
  // meets the booked 0.
  auto en3 = pins.LookupPin("!PB2", true, false, value::Value("stepper_enable"));
  ASSERT_FALSE(en3);
  EXPECT_EQ(en3.error().Message(), "Shared pin PB2 must have same polarity");
  auto other = pins.LookupPin("PB2", true, false, value::Value("fan"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "pin PB2 used multiple times in config");
  // The default share type is null, which refuses sharing even though PB2 was booked with a share
  // type.
  auto none = pins.LookupPin("PB2", true, false);
  ASSERT_FALSE(none);

  ASSERT_TRUE(pins.AllowMultiUsePin("PC3"));
  auto m1 = pins.LookupPin("PC3", true, false);
  auto m2 = pins.LookupPin("!PC3", true, false, value::Value("x"));
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->get(), m2->get());
  // The second lookup asked for "!PC3" but gets the first record, whose invert is 0.
  EXPECT_EQ((*m2)->Invert, 0);
  auto marked = pins.AllowMultiUsePin("!PC4");
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().Message(), "Invalid pin description '!PC4'\nFormat is: [chip_name:] pin_name");

  // A failed lookup books nothing; a reset booking can be taken again.
  ASSERT_FALSE(pins.LookupPin("!^PD1", true, true));
  EXPECT_TRUE(pins.LookupPin("PD1", false, false));
  // The first dereference reaches the shared pointer, the second the record; its chip and pin
  // names rebuild the booking key.
  pins.ResetPinSharing(**first);
  EXPECT_TRUE(pins.LookupPin("PA1", false, false));
}

TEST_F(PinsTest, SetupPinPermissionsAndChip) {
  struct Case {
    std::string type, desc;
    bool ok;
  };
  // Every row names a different pin, because SetupPin books without a share type and a repeat
  // would fail for that reason instead. "endstop" accepts both marks, "digital_out" and "pwm" only
  // "!", the other types none.
  const std::vector<Case> cases = {
      {"endstop", "^!PA1", true},        {"digital_out", "!PA2", true}, {"digital_out", "^PA3", false},
      {"pwm", "!extruder:PA4", true},    {"pwm", "~PA5", false},        {"adc", "!PA6", false},
      {"adc", "extruder:PA7", true},     {"custom", "!PA8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.desc);
    auto r = pins.SetupPin(c.type, c.desc);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().Message());
  }
  // Refused descriptions fail in the lookup and never reach a chip, so only the accepted rows
  // appear, in row order.
  EXPECT_EQ(mcu.calls, (std::vector<std::string>{"endstop mcu:PA1", "digital_out mcu:PA2"}));
  EXPECT_EQ(extruder.calls, (std::vector<std::string>{"pwm extruder:PA4", "adc extruder:PA7"}));
}

TEST_F(PinsTest, ChipRegistry) {
  RecordingChip other;
  // Registration trims the name, so the trailing blanks do not make it a new chip; the resolver
  // lookup below takes its name unchanged.
  auto dup = pins.RegisterChip("mcu  ", &other);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "Duplicate chip name 'mcu'");
  auto unknown = pins.GetPinResolver(" mcu");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Unknown chip name ' mcu'");
  auto resolver = pins.GetPinResolver("mcu");
  ASSERT_TRUE(resolver);
  EXPECT_TRUE((*resolver)->ValidateAliases);
}

TEST(PinResolverTest, ReserveAndAlias) {
  PinResolver r;
  ASSERT_TRUE(r.ReservePin("PA11", "USB"));
  EXPECT_TRUE(r.ReservePin("PA11", "USB"));
  auto clash = r.ReservePin("PA11", "CAN");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().Message(), "Pin PA11 reserved for USB - can't reserve for CAN");

  ASSERT_TRUE(r.AliasPin("A", "B"));
  // A was stored as B; this call rewrites A to PC3 as well, so the later alias C -> A resolves in
  // one step.
  ASSERT_TRUE(r.AliasPin("B", "PC3"));
  EXPECT_EQ(r.Aliases().at("A"), "PC3");
  EXPECT_EQ(r.Aliases().at("B"), "PC3");
  ASSERT_TRUE(r.AliasPin("C", "A"));
  EXPECT_EQ(r.Aliases().at("C"), "PC3");
  auto remap = r.AliasPin("B", "PD1");
  ASSERT_FALSE(remap);
  EXPECT_EQ(remap.error().Message(), "Alias B mapped to PC3 - can't alias to PD1");
  auto bad = r.AliasPin("X", "^PD1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid pin alias '^PD1'\n");
  EXPECT_FALSE(r.Aliases().contains("X"));
}

TEST(PinResolverTest, UpdateCommand) {
  PinResolver r;
  ASSERT_TRUE(r.AliasPin("LED", "PA1"));
  ASSERT_TRUE(r.ReservePin("PA13", "SWD"));
  struct Step {
    std::string cmd, want, error;
  };
  // All steps feed one resolver. The first records PA1 under the name LED, which is why "pin=PA1"
  // fails later. "sensor_pin=" matches through its underscore, while "spin=" does not, since the
  // character before "pin=" is neither a blank nor an underscore.
  const std::vector<Step> steps = {
      {"config_digital_out oid=1 pin=LED value=0", "config_digital_out oid=1 pin=PA1 value=0", ""},
      {"config_spi oid=2 sensor_pin=PB2 spin=PB3", "config_spi oid=2 sensor_pin=PB2 spin=PB3", ""},
      {"config_x oid=3 pin=PB2", "config_x oid=3 pin=PB2", ""},
      {"config_end oid=4 pin=", "config_end oid=4 pin=", ""},
      {"config_y oid=5 pin=PA1", "", "pin PA1 is an alias for LED"},
      {"config_z oid=6 pin=PA13", "", "pin PA13 is reserved for SWD"},
      // The first error is kept; the later match still records its pin.
      {"config_w pin=PA13 pin=PC9", "", "pin PA13 is reserved for SWD"},
      {"config_v oid=7 pin=PC9", "config_v oid=7 pin=PC9", ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.cmd);
    auto out = r.UpdateCommand(s.cmd);
    if (!s.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().Message(), s.error);
      EXPECT_TRUE(out.error().Is(kPinError));
    } else {
      ASSERT_TRUE(out) << out.error().Message();
      EXPECT_EQ(*out, s.want);
    }
  }
}

}  // namespace
}  // namespace zelto::pins
