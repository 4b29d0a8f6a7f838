/*
 * Loads board_pins and duplicate_pin_override sections from configuration text and checks their
 * effect on pins of two boards. The fixture builds the printer, Load creates a section's object,
 * and connecting produces the configuration commands or the error. Some mistakes surface while
 * loading and others not before connecting, so the tests differ in where they expect the error.
 */
#include "motionhost/internal/extras/board_pins/board_pins.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/duplicate_pin_override/duplicate_pin_override.h"
#include "motionhost/internal/extras/output_common/testing/outputs_fixture.h"

namespace zelto::extras::board_pins {
namespace {

class BoardPinsTest : public testing::OutputsFixture {
 protected:
  // The modules have to be registered before a test loads their sections.
  void SetUp() override {
    Register();
    duplicate_pin_override::Register();
  }
  // The configuration commands of a board that name a pin.
  std::vector<std::string> PinCommands(const std::string& mcu) {
    std::vector<std::string> out;
    for (const auto& c : ConfigCmds(mcu)) {
      // Commands without a pin are left out, so the comparisons don't depend on what else a board
      // is sent.
      if (c.find("pin=") != std::string::npos) out.push_back(c);
    }
    return out;
  }
};

TEST_F(BoardPinsTest, AliasesReachTheCommandsOfEveryListedChip) {
  ASSERT_TRUE(BuildOutputs(
      "[board_pins]\nmcu: mcu, aux\naliases: EXP1_1=PA1, EXP1_2 = PA2,\n"
      "aliases_exp2: EXP2_1=EXP1_1, EXP2_9=<GND>\n"
      "[board_pins more]\naliases: EXP1_1=PA1\n"));
  ASSERT_TRUE(Load("board_pins").has_value());
  ASSERT_TRUE(Load("board_pins more").has_value()) << "the same mapping again is accepted";
  // The second pin uses an alias on the other board, which shows that both chips listed under mcu
  // got the same names.
  for (const char* desc : {"EXP1_1", "aux:EXP1_2"}) {
    ASSERT_TRUE(Pins().SetupPin("digital_out", desc).has_value()) << desc;
  }
  ASSERT_TRUE(TryConnect().has_value());
  // The commands carry the real pin PA1 or PA2, so the aliases are resolved before they reach the
  // board.
  EXPECT_EQ(PinCommands("mcu"),
            (std::vector<std::string>{"config_digital_out oid=0 pin=PA1 value=0 default_value=0 max_duration=32000000"}));
  EXPECT_EQ(PinCommands("mcu aux"),
            (std::vector<std::string>{"config_digital_out oid=0 pin=PA2 value=0 default_value=0 max_duration=32000000"}));
  // An alias of an alias names the final pin.
  EXPECT_EQ((*Pins().GetPinResolver("aux"))->Aliases().at("EXP2_1"), "PA1");
}

TEST_F(BoardPinsTest, AReservedPinRefusesEveryUse) {
  ASSERT_TRUE(BuildOutputs("[board_pins]\naliases: EXP1_10=<GND>\n"));
  ASSERT_TRUE(Load("board_pins").has_value());
  // Setting up the reserved pin still succeeds; the refusal comes with the connect below, when the
  // names are resolved.
  ASSERT_TRUE(Pins().SetupPin("digital_out", "EXP1_10").has_value());
  EXPECT_EQ(ErrorText(TryConnect()), "pin EXP1_10 is reserved for <GND>");
}

TEST_F(BoardPinsTest, SectionErrors) {
  struct Case {
    const char* sections;
    const char* want;
  };
  // The first case has aliases_x but no plain aliases, which is an error. The last two spread a
  // conflict over two sections, so the first section must load before the second can fail.
  const Case cases[] = {
      {"[board_pins]\naliases_x: A=PA1\n", "Option 'aliases' in section 'board_pins' must be specified"},
      {"[board_pins]\naliases: A=B=C\n", "Option 'aliases' in section 'board_pins' must have 2 elements"},
      {"[board_pins]\naliases: A=PA1, B\n", "Option 'aliases' in section 'board_pins' must have 2 elements"},
      {"[board_pins]\naliases: X=!PA1\n", "Invalid pin alias '!PA1'\n"},
      {"[board_pins]\naliases: X=aux:PA1\n", "Invalid pin alias 'aux:PA1'\n"},
      {"[board_pins]\nmcu: mcu, nope\naliases: X=PA1\n", "Unknown chip name 'nope'"},
      {"[board_pins]\naliases: X=PA1\n[board_pins b]\naliases: X=PA2\n", "Alias X mapped to PA1 - can't alias to PA2"},
      {"[board_pins]\naliases: X=<GND>\n[board_pins b]\naliases: X=<5V>\n",
       "Pin X reserved for <GND> - can't reserve for <5V>"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(BuildOutputs(c.sections));
    std::string got;
    for (const char* section : {"board_pins", "board_pins b"}) {
      // Most cases have no second section, and loading one that is absent would hide the result
      // being tested.
      if (!fileconfig_->HasSection(section)) continue;
      if (auto r = Load(section); !r) {
        got = r.error().Message();
        // Stopping at the first error keeps a later section from overwriting the message.
        break;
      }
    }
    EXPECT_EQ(got, c.want) << c.sections;
    // Each case needs a fresh printer, so the fixture is torn down by hand. GoogleTest calls
    // TearDown once more after the test, so it must tolerate being run twice.
    TearDown();
  }
}

// The printer server's section lets listed pins be used by several sections, also on a
// second board.
TEST_F(BoardPinsTest, DuplicatePinOverrideLetsListedPinsBeShared) {
  ASSERT_TRUE(BuildOutputs("[duplicate_pin_override]\npins:\n    PE13, PE14, aux:PB4\n"));
  ASSERT_TRUE(Load("duplicate_pin_override").has_value());
  // Each name appears twice on purpose: the second lookup is the one that would fail without the
  // override.
  for (const char* desc : {"PE13", "PE13", "aux:PB4", "aux:PB4"}) {
    EXPECT_TRUE(Pins().LookupPin(desc, true, false).has_value()) << desc;
  }
  auto first = Pins().LookupPin("PE14", true, false);
  // The inverted form refers to the same pin, so it is shared as well and yields the same object
  // as the lookup without the mark.
  auto second = Pins().LookupPin("!PE14", true, false);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get()) << "the second user gets the first user's parameters";
  // PE15 is not listed, so its first use passes and its second is refused, which shows that the
  // override is limited to the listed pins.
  EXPECT_EQ(ErrorText(Pins().LookupPin("PE15", false, false)), "");
  EXPECT_EQ(ErrorText(Pins().LookupPin("PE15", false, false)), "pin PE15 used multiple times in config");
}

TEST_F(BoardPinsTest, DuplicatePinOverrideRefusesMarksAndUnknownChips) {
  // In both cases a valid PE13 stands before the bad entry, so the checks below can tell whether
  // it was already applied.
  const std::pair<const char*, const char*> cases[] = {
      {"PE13, !PE14", "Invalid pin description '!PE14'\nFormat is: [chip_name:] pin_name"},
      {"PE13, nochip:PE1", "Unknown pin chip name 'nochip'"},
  };
  for (auto [pins, want] : cases) {
    ASSERT_TRUE(BuildOutputs(std::string("[duplicate_pin_override]\npins: ") + pins + "\n"));
    EXPECT_EQ(ErrorText(Load("duplicate_pin_override")), want) << pins;
    // The entries before the refused one keep their effect.
    EXPECT_TRUE(Pins().LookupPin("PE13", false, false).has_value());
    // This second lookup is the proof: an unlisted pin would be refused here as used multiple
    // times.
    EXPECT_TRUE(Pins().LookupPin("PE13", false, false).has_value());
    TearDown();
  }
}

}  // namespace
}  // namespace zelto::extras::board_pins
