/*
 * Checks the field model on a small made-up register set: sign handling, cache order, unknown
 * names, the printed form and config options. Each test builds its own helper from TestHelper(),
 * so a cached write cannot leak into another test. The expected numbers follow from the masks in
 * TestFields(), so changing a bit range there means recomputing them.
 */
#include "motionhost/internal/extras/tmc/fields.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "motionhost/internal/extras/tmc/test_support.h"

namespace zelto::extras::tmc {
namespace {

// A small driver: two registers share the field "dup"; SIGNED holds a 7-bit and a
// 9-bit two's-complement field.
Fields TestFields() {
  // The tables include a field that ends at bit 31, one that fills its register, and a register
  // name longer than the 11-character print column.
  return Fields({Reg("GCONF", {{"i_scale_analog", Bit(0)}, {"en_pwm_mode", Bit(2)}, {"dup", Bits(7, 4)}}),
                 Reg("SIGNED", {{"sgt", Bits(22, 16)}, {"cur_a", Bits(8, 0)}}),
                 Reg("CHOPCONF", {{"toff", Bits(3, 0)}, {"mres", Bits(27, 24)}, {"dup", Bits(31, 28)}}),
                 Reg("MSLUT0", {{"mslut0", Bits(31, 0)}}),
                 Reg("A_LONG_REGISTER", {{"flag", Bit(0)}})});
}

FieldHelper TestHelper() {
  // The first formatter returns no text for 0, which hides the field; the second returns text for
  // every value, for example "4(16usteps)" for 4, since 256 >> 4 is 16.
  FieldFormatters fmt{
      {"i_scale_analog", [](std::int64_t v) { return v ? std::string("1(ExtVREF)") : std::string(); }},
      {"mres", [](std::int64_t v) { return std::to_string(v) + "(" + std::to_string(256 >> v) + "usteps)"; }},
  };
  return FieldHelper(TestFields(), {"sgt", "cur_a"}, fmt);
}

TEST(TmcFieldsTest, SignedFieldsReadAndWriteTwosComplement) {
  FieldHelper h = TestHelper();
  struct Case {
    const char* field;
    std::uint32_t raw;
    std::int64_t want;
  } cases[] = {
      {"sgt", 0x7F, -1}, {"sgt", 0x3F, 63}, {"sgt", 0x40, -64},
      {"cur_a", 0x100, -256}, {"cur_a", 0xFF, 255}, {"cur_a", 0x1FF, -1},
  };
  for (const auto& c : cases) {
    const std::uint32_t mask = *h.AllFields().Mask("SIGNED", c.field);
    // Raw values are written as if the field began at bit 0. For sgt the shift is 16, so 0x40
    // becomes 0x00400000; cur_a stays in place.
    const std::uint32_t reg = (c.raw << Ffs(mask)) & mask;
    EXPECT_EQ(h.GetFieldOf("SIGNED", reg, c.field), c.want) << c.field << " " << c.raw;
  }
  // Bits beyond the field's width are dropped.
  EXPECT_EQ(h.SetField("sgt", -1), 0x7Fu << 16);
  // The low seven bits of -65 are 0x3F, so the sign is lost and the field reads back as 63.
  EXPECT_EQ(h.SetField("sgt", -65), 0x3Fu << 16);
  EXPECT_EQ(h.GetField("sgt"), 63);
}

TEST(TmcFieldsTest, CacheStartsEmptyAndKeepsOrderOfFirstWrite) {
  FieldHelper h = TestHelper();
  // Reading an uncached field gives 0 and must not create a cache entry, which the Len() check
  // confirms.
  EXPECT_EQ(h.GetField("toff"), 0);
  EXPECT_EQ(h.Registers().Len(), 0u);
  h.SetField("mres", 4);
  h.SetField("en_pwm_mode", 1);
  h.SetField("toff", 3);
  EXPECT_EQ(h.Registers().Keys(), (std::vector<std::string>{"CHOPCONF", "GCONF"}));
  // mres 4 at bit 24 gives 0x04000000 and toff adds 3. The second write to CHOPCONF must keep the
  // first one's bits.
  EXPECT_EQ(*h.Registers().Get("CHOPCONF"), 0x04000003u);
  // A field in two registers belongs to the later one in table order.
  EXPECT_EQ(*h.LookupRegister("dup"), "CHOPCONF");
  EXPECT_EQ(h.AllFields().Lookup("dup")->first, "CHOPCONF");
}

TEST(TmcFieldsTest, UnknownFieldIsAFaultOfTheCaller) {
  FieldHelper h = TestHelper();
  EXPECT_FALSE(h.LookupRegister("nope").has_value());
  try {
    (void)h.GetField("nope");
    FAIL() << "no fault";
  } catch (const common::RaisedError& e) {
    EXPECT_EQ(e.error().Message(), "tmc: unknown field 'nope'");
  }
  // toff exists, but in CHOPCONF. A register given explicitly is not swapped for the one that owns
  // the field, so this raises too.
  try {
    (void)h.GetFieldOf("GCONF", 0, "toff");
    FAIL() << "no fault";
  } catch (const common::RaisedError& e) {
    EXPECT_EQ(e.error().Message(), "tmc: unknown field 'toff' in register 'GCONF'");
  }
}

TEST(TmcFieldsTest, PrettyFormatShowsNonZeroFieldsInMaskOrder) {
  FieldHelper h = TestHelper();
  struct Case {
    const char* reg;
    std::uint32_t value;
    const char* want;
  } cases[] = {
      {"GCONF", 4, "GCONF:      00000004 en_pwm_mode=1"},
      {"GCONF", 0, "GCONF:      00000000"},
      {"GCONF", 0x15, "GCONF:      00000015 i_scale_analog=1(ExtVREF) en_pwm_mode=1 dup=1"},
      // mres 0 formats as "0(256usteps)", which is neither empty nor "0".
      {"CHOPCONF", 0x00000003, "CHOPCONF:   00000003 toff=3 mres=0(256usteps)"},
      {"A_LONG_REGISTER", 1, "A_LONG_REGISTER: 00000001 flag=1"},
      {"UNKNOWN", 0xdeadbeef, "UNKNOWN:    deadbeef"},
  };
  // In the GCONF case 0x15 has bits 0, 2 and 4 set, and bit 4 is the lowest bit of dup. A register
  // without a table prints just its name and value.
  for (const auto& c : cases) EXPECT_EQ(h.PrettyFormat(c.reg, c.value), c.want);
  // Unlike the printed form, this list keeps table order and includes zero fields.
  EXPECT_EQ(h.GetRegFields("GCONF", 4),
            (std::vector<FieldValue>{{"i_scale_analog", 0}, {"en_pwm_mode", 1}, {"dup", 0}}));
  EXPECT_TRUE(h.GetRegFields("UNKNOWN", 4).empty());
}

TEST(TmcFieldsTest, SetConfigFieldReadsDriverOptions) {
  const std::string text =
      "[tmc stepper_x]\ndriver_EN_PWM_MODE: true\ndriver_SGT: -64\n"
      "[low]\ndriver_SGT: -65\n[high]\ndriver_SGT: 64\n[wide]\ndriver_MSLUT0: 4294967295\n"
      "[toobig]\ndriver_TOFF: 16\n";
  // -65 and 64 lie one step outside the 7-bit signed range, and 16 one step above the 4-bit
  // maximum. The default 2.5 becomes 1 because a one-bit field takes only its truth.
  struct Case {
    const char* section;
    const char* field;
    value::Value def;
    std::int64_t want;  // the field afterwards
    const char* error;
  } cases[] = {
      {"tmc stepper_x", "en_pwm_mode", value::Value(0), 1, ""},
      {"tmc stepper_x", "i_scale_analog", value::Value(0), 0, ""},
      {"tmc stepper_x", "i_scale_analog", value::Value("0"), 0, ""},
      {"tmc stepper_x", "i_scale_analog", value::Value(2.5), 1, ""},
      {"tmc stepper_x", "sgt", value::Value(0), -64, ""},
      {"tmc stepper_x", "toff", value::Value(" 7 "), 7, ""},
      {"tmc stepper_x", "mslut0", value::Value(std::int64_t{0xAAAAB554}), 0xAAAAB554, ""},
      {"wide", "mslut0", value::Value(0), 0xFFFFFFFF, ""},
      {"low", "sgt", value::Value(0), 0, "Option 'driver_SGT' in section 'low' must have minimum of -64"},
      {"high", "sgt", value::Value(0), 0, "Option 'driver_SGT' in section 'high' must have maximum of 63"},
      {"toobig", "toff", value::Value(0), 0, "Option 'driver_TOFF' in section 'toobig' must have maximum of 15"},
      {"low", "nope", value::Value(0), 0, "Unknown field name 'nope'"},
  };
  for (const auto& c : cases) {
    // A fresh helper for each case keeps earlier writes to the same register out of the result.
    FieldHelper h = TestHelper();
    auto r = h.SetConfigField(testing::SectionOf(text, c.section), c.field, c.def);
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.section << " " << c.field;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.section << " " << c.field << ": " << r.error().Message();
    // The call returns the whole register, so the field has to be decoded before comparing: sgt
    // -64 comes back as 0x00400000.
    const auto reg = *h.LookupRegister(c.field);
    EXPECT_EQ(h.GetFieldOf(reg, *r, c.field), c.want) << c.section << " " << c.field;
  }
}

}  // namespace
}  // namespace zelto::extras::tmc
