/*
 * Checks generated configurations as text, through the public entry points. Sample models are
 * turned into configurations and compared with golden files, with an expected order of section
 * headers, or with a second generation that differs in one input, such as driver type, chamber,
 * target or CAN UUID. SplitEntries and FirstHeader cut a text back into the entries that the
 * factories joined. The last test covers machines that must be refused, matching both the message
 * and the error kind.
 */
#include "server/core/configgen/configgen.h"

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/configgen/catalogue.h"
#include "server/core/configgen/factories.h"
#include "server/core/configgen/test_models.h"

namespace varnod::configgen {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::GoldenPath;
using testing::Model;
using testing::ReadFile;

// The types that have a factory; the golden and driver tests walk this list. A new type has to be
// added here and, separately, to the recipe cases below. Type 17 is absent because it is refused.
constexpr hwdata::PrinterType kConfigurableTypes[] = {4, 11, 12, 13, 14, 15, 16, 19};

// Reverses the factories' Join. The piece behind the last separator is pushed too, even when
// empty, so the result has at least one element: a text without separators comes back whole, and
// two separators in a row show up as an empty entry.
std::vector<std::string> SplitEntries(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (auto pos = text.find(kEntrySeparator); pos != std::string::npos; pos = text.find(kEntrySeparator, start)) {
    out.push_back(text.substr(start, pos - start));
    start = pos + kEntrySeparator.size();
  }
  out.push_back(text.substr(start));
  return out;
}

// The first section header of an entry.
std::string FirstHeader(const std::string& entry) {
  // A bracket counts only at the start of the entry or of a line, so one inside a value or behind
  // a comment sign is passed over. For "[mcu]" at position 0 the closing bracket is at 4, and 4 -
  // 0 + 1 takes all five characters.
  for (auto pos = entry.find('['); pos != std::string::npos; pos = entry.find('[', pos + 1)) {
    if (pos == 0 || entry[pos - 1] == '\n') return entry.substr(pos, entry.find(']', pos) - pos + 1);
  }
  return "(no section)";
}

// Set CONFIGGEN_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change, then
// read the difference line by line before keeping it.
TEST(PrinterToConfigTest, GoldenFiles) {
  // Only the presence of the variable counts: setting it to 0 rewrites the files as well.
  const bool update = std::getenv("CONFIGGEN_UPDATE_GOLDEN") != nullptr;
  storage::Storage store;
  struct Case {
    hwdata::PrinterType type;
    bool time_calculator;
  };
  std::vector<Case> cases;
  for (auto type : kConfigurableTypes) cases.push_back({type, false});
  // Type 4 is the one whose text changes with the target, so it gets a second case. Eight types
  // and this one, each under two driver types, make 18 comparisons.
  cases.push_back({4, true});
  for (const Case& c : cases) {
    for (std::uint8_t driver_type : {0, 1}) {
      const std::string path = GoldenPath(c.type, driver_type, c.time_calculator);
      SCOPED_TRACE(path);
      auto text = PrinterToConfig(Model(c.type, driver_type), store,
                                  c.time_calculator ? ConfigTarget::kTimeCalculator : ConfigTarget::kPrinter);
      ASSERT_TRUE(text) << text.error().Message();
      // The temporary stream is closed at the end of this statement, so the read below sees the
      // whole file. Binary mode keeps line ends unchanged, which a byte comparison needs.
      if (update) std::ofstream(path, std::ios::binary | std::ios::trunc) << *text;
      EXPECT_EQ(*text, ReadFile(path));
    }
  }
}

// Compares only the first header of each entry. This pins which entries a machine has and their
// order, while the golden files pin the contents.
TEST(PrinterToConfigTest, EntriesFollowEachModelsRecipe) {
  storage::Storage store;
  for (std::uint8_t driver_type : {0, 1}) {
    const std::string d = driver_type == 1 ? "tmc2130" : "tmc2209";
    // Under SPI drivers there is no "DRIVERS" output; the toggles entry starts with the heaters.
    const std::string toggles = driver_type == 1 ? "[output_pin HEATERS_TOGGLE]" : "[output_pin DRIVERS]";
    const std::string e = "[" + d + " extruder_stepper shared_extruder_stepper]";
    const std::vector<std::string> head = {"[duplicate_pin_override]", "[printer]", "[mcu]", "[powerloss]"};
    // Takes its first list by value, so the shared lists stay unchanged and can be used in several
    // cases.
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // What types 14 and 15 have in common behind the extruder driver, up to the chamber.
    const std::vector<std::string> vkm_tail = {"[bed_mesh]",   "[heater_bed]", "[virtual_pins]",
                                               "[gcode_arcs]", "[dravled]",    toggles,        "[force_move]",
                                               "[z_tilt]",     "[input_shaper]", "[load_cell_probe_mux]",
                                               "[heater_generic chamber]"};
    // The four-motor axis is a single entry and shows only its first header; the four drivers
    // behind it are entries of their own.
    const std::vector<std::string> vkm_z = {"[stepper_z]", "[" + d + " stepper_z]", "[" + d + " stepper_z1]",
                                            "[" + d + " stepper_z2]", "[" + d + " stepper_z3]"};
    // The X and Y axes also share one entry, so there is no "[stepper_y]" in the list, only its
    // driver.
    const std::vector<std::string> xy = {"[stepper_x]", "[" + d + " stepper_x]", "[" + d + " stepper_y]"};
    // The part that KS2Entries adds behind the X and Y drivers, the same for types 11, 12 and 4.
    const std::vector<std::string> k_middle = {"[stepper_z]",  "[" + d + " stepper_z]", "[probe]", "[extruder tool_0]",
                                               e,              "[heater_bed]", "[virtual_pins]", "[gcode_arcs]", "[dravled]",
                                               toggles,        "[force_move]", "[input_shaper]"};
    struct Case {
      hwdata::PrinterType type;
      std::vector<std::string> want;
    };
    // Type 14 spells out its first three headers because its power-loss entry comes after the load
    // cell, not behind the controller. Type 16 has a single Z driver and puts the probe mux and
    // bed mesh before "[force_move]". Type 4 ends with a fan because its sample model has no
    // chamber, and type 13's head entry opens with the head's own controller.
    const Case cases[] = {
        {15, with(with(with(head, xy), vkm_z),
                  with({"[load_cell_probe lc1]", "[extruder tool_0]", e}, vkm_tail))},
        {14, with(with(with({"[duplicate_pin_override]", "[printer]", "[mcu]"}, xy), vkm_z),
                  with({"[load_cell_probe lc1]", "[powerloss]", "[extruder tool_0]", e}, vkm_tail))},
        {16, with(with(head, xy),
                  {"[stepper_z]", "[" + d + " stepper_z]", "[load_cell_probe lc1]", "[extruder tool_0]", e,
                   "[heater_bed]", "[virtual_pins]", "[gcode_arcs]", "[dravled]", toggles, "[load_cell_probe_mux]", "[bed_mesh]",
                   "[force_move]", "[input_shaper]", "[heater_generic chamber]"})},
        {11, with(with(with(head, xy), k_middle), {"[bed_mesh]", "[heater_generic chamber]"})},
        {12, with(with(with(head, xy), k_middle), {"[bed_mesh]", "[heater_generic chamber]"})},
        {4, with(with(with(head, xy), k_middle), {"[fan_generic intake]"})},
        {13, with(with(head, xy),
                  {"[stepper_z]", "[" + d + " stepper_z]", "[probe]", "[mcu toolhead_e3add69cad70]",
                   "[" + d + " extruder_stepper shared_extruder_stepper_toolhead_e3add69cad70]", "[heater_bed]",
                   "[virtual_pins]", "[gcode_arcs]", "[dravled]", toggles, "[force_move]", "[input_shaper]",
                   "[heater_generic chamber]"})},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "type " << c.type << " " << d);
      auto text = PrinterToConfig(Model(c.type, driver_type), store);
      ASSERT_TRUE(text) << text.error().Message();
      std::vector<std::string> got;
      for (const auto& entry : SplitEntries(*text)) {
        EXPECT_FALSE(entry.empty()) << "two separators in a row";
        got.push_back(FirstHeader(entry));
      }
      // Whole lists are compared, so a missing, extra or swapped entry fails.
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(PrinterToConfigTest, DriverKindComesFromTheDriverType) {
  storage::Storage store;
  for (auto type : kConfigurableTypes) {
    SCOPED_TRACE(type);
    const std::string uart = PrinterToConfig(Model(type, 0), store).value();
    EXPECT_THAT(uart, Not(HasSubstr("tmc2130")));
    EXPECT_THAT(uart, HasSubstr("endstop_pin: tmc2209_stepper_x:virtual_endstop\n"));
    // Only driver type 1 selects SPI; any other number must give the UART text byte for byte.
    for (std::uint8_t other : {2, 3, 200}) EXPECT_EQ(PrinterToConfig(Model(type, other), store).value(), uart);

    const std::string spi = PrinterToConfig(Model(type, 1), store).value();
    // Covers two separate steps: the driver sections are rendered for the kind at once, while the
    // endstop names in the fixed axis texts are replaced at the end. Leaving out either would keep
    // a "tmc2209" in the text.
    EXPECT_THAT(spi, Not(HasSubstr("tmc2209")));
    EXPECT_THAT(spi, HasSubstr("endstop_pin: tmc2130_stepper_x:virtual_endstop\n"));
    EXPECT_THAT(spi, HasSubstr("endstop_pin: tmc2130_stepper_y:virtual_endstop\n"));
    // PE14 is the extruder driver's chip select under SPI: no longer a shared or
    // switched-off pin, and no "DRIVERS" output.
    EXPECT_THAT(spi, HasSubstr("DisableOnPowerlossPins: PD14, PD3, PA10, PA9, PA11, PD9\n"));
    // Looks for the pair, since PE14 alone may still appear as a chip select.
    EXPECT_THAT(spi, Not(HasSubstr("PD9, PE14")));
    EXPECT_THAT(spi, Not(HasSubstr("[output_pin DRIVERS]")));
    EXPECT_THAT(uart, HasSubstr("DisableOnPowerlossPins: PD14, PD3, PA10, PA9, PA11, PD9, PE14\n"));
    EXPECT_THAT(uart, HasSubstr("[output_pin DRIVERS]\npin: PE14\nvalue: 1\n"));
  }
}

TEST(PrinterToConfigTest, TypeNineteenIsTypeFifteen) {
  storage::Storage store;
  // With stored coefficients the equality also shows that both types look them up under "tool_0".
  // The check for 25.000000 further down proves that the stored value, not a default, reached the
  // text.
  ASSERT_TRUE(store.SavePID("tool_0", 25, 1.25, 130));
  for (std::uint8_t driver_type : {0, 1}) {
    const auto fifteen = PrinterToConfig(Model(15, driver_type), store);
    const auto nineteen = PrinterToConfig(Model(19, driver_type), store);
    ASSERT_TRUE(fifteen && nineteen);
    EXPECT_EQ(*nineteen, *fifteen);
    EXPECT_THAT(*fifteen, HasSubstr("pid_Kp: 25.000000\n"));
  }
}

TEST(PrinterToConfigTest, ChamberDecidesTheLastEntry) {
  storage::Storage store;
  hwdata::Printer s1 = Model(4);
  ASSERT_FALSE(s1.Chamber);
  // The separator in front makes sure that the fans are the whole last entry and not the tail of a
  // longer one.
  EXPECT_THAT(PrinterToConfig(s1, store).value(),
              EndsWith(std::string(kEntrySeparator) + std::string(catalogue::kChamberFansOnly)));
  s1.Chamber = hwdata::Chamber{80};
  const std::string with_chamber = PrinterToConfig(s1, store).value();
  EXPECT_THAT(with_chamber, EndsWith(std::string(kEntrySeparator) +
                                     catalogue::GenericChamber(GenericChamberData{"PD9", "1400"})));
  // With a chamber the intake fan is on PD15, and the pin PC9 must not appear anywhere.
  EXPECT_THAT(with_chamber, HasSubstr("[fan_generic intake]\npin: PD15\n"));
  EXPECT_THAT(with_chamber, Not(HasSubstr("pin: PC9")));

  // For these types the chamber only adds a last entry. Type 4 is tested apart because it swaps
  // one entry for another, and type 19 runs type 15's factory.
  for (hwdata::PrinterType type : {11, 12, 13, 14, 15, 16}) {
    SCOPED_TRACE(type);
    hwdata::Printer p = Model(type);
    ASSERT_TRUE(p.Chamber);
    const auto with = SplitEntries(PrinterToConfig(p, store).value());
    p.Chamber.reset();
    const auto without = SplitEntries(PrinterToConfig(p, store).value());
    EXPECT_EQ(FirstHeader(with.back()), "[heater_generic chamber]");
    // Dropping the last entry must give exactly the text without a chamber, so the chamber may not
    // influence any earlier section.
    EXPECT_EQ(std::vector<std::string>(with.begin(), with.end() - 1), without);
  }
  // Type 13 has its own heater pin and pull-up value; the other factories pass PD9 and 1400.
  EXPECT_THAT(PrinterToConfig(Model(13), store).value(), HasSubstr("heater_pin: PD12\n"));
  EXPECT_THAT(PrinterToConfig(Model(13), store).value(), HasSubstr("pullup_resistor: 1000\nsensor_pin: PA5\n"));
}

TEST(PrinterToConfigTest, OpticalEncodersOnlyForTheTimeCalculator) {
  storage::Storage store;
  const hwdata::Printer s1 = Model(4);
  const std::string printer = PrinterToConfig(s1, store, ConfigTarget::kPrinter).value();
  const std::string calculator = PrinterToConfig(s1, store, ConfigTarget::kTimeCalculator).value();
  EXPECT_THAT(printer, Not(HasSubstr("optical_encoder")));
  // Two empty lines without the "#-------" line stand before the encoder, so it belongs to the
  // tool head's entry and the number of entries stays the same for both targets.
  EXPECT_THAT(calculator, HasSubstr("pullup_resistor: 1400\n\n\n[optical_encoder enc_e0]\nsensor_pin: PB1\n"
                                    "encoder_pin: PE5\n"));
  // The separator directly behind the delay shows that the second encoder closes that entry.
  EXPECT_THAT(calculator, HasSubstr("[optical_encoder enc_e1]\nsensor_pin: PB0\nencoder_pin: PE6\n"
                                    "extruder: extruder_stepper shared_extruder_stepper\ndebounce_delay: 0.1" +
                                    std::string(kEntrySeparator)));
  // Models with magnetic sensors get the same text for both.
  EXPECT_EQ(PrinterToConfig(Model(14), store, ConfigTarget::kTimeCalculator).value(),
            PrinterToConfig(Model(14), store).value());
}

TEST(PrinterToConfigTest, KproS3UsesItsFixedCanUuidWithoutWritingTheModel) {
  storage::Storage store;
  const hwdata::Printer fresh = Model(13);  // the factory leaves the UUID empty
  const std::string want = PrinterToConfig(fresh, store).value();
  EXPECT_THAT(want, HasSubstr("[extruder tool_e3add69cad70_0]\n"));
  EXPECT_THAT(want, HasSubstr("toolhead_e3add69cad70:PB4, PD14"));
  EXPECT_THAT(want, HasSubstr("[tmc2209 extruder_stepper shared_extruder_stepper_toolhead_e3add69cad70]\n"));
  // With an empty UUID the name keeps both underscores around nothing; had generation written the
  // fixed UUID into the model, it would read "tool_e3add69cad70_0".
  EXPECT_EQ(fresh.GetAllTools()[0]->GetName(), "tool__0") << "generating leaves the shared model alone";

  hwdata::Printer other = Model(13);
  std::dynamic_pointer_cast<hwdata::JetSwitchOverCanbus>(other.Toolheads[0])->SetCanUuid("0badc0ffee00");
  EXPECT_EQ(PrinterToConfig(other, store).value(), want) << "whatever UUID the model held";

  // The launcher gives the model the names of its configuration once, at start-up.
  hwdata::Printer shared = Model(13);
  // Copying a Printer copies the pointers to its heads, not the heads. Renaming through `shared`
  // must therefore show up in `copy`, although the copy was made first.
  const hwdata::Printer copy = shared;  // an environment copy shares the head
  ASSERT_TRUE(PrepareModelForConfig(shared));
  EXPECT_EQ(copy.GetAllTools()[1]->GetName(), "tool_e3add69cad70_1");
  EXPECT_EQ(copy.Toolheads[0]->GetZeltoName(), "toolhead_e3add69cad70");
  // Preparing the model does not change the text, because the factory sets the same UUID on its
  // own copy.
  EXPECT_EQ(PrinterToConfig(shared, store).value(), want);

  hwdata::Printer km = Model(15);
  ASSERT_TRUE(PrepareModelForConfig(km));
  EXPECT_EQ(km.GetAllTools()[0]->GetName(), "tool_0");
}

TEST(PrinterToConfigTest, MachinesThatCannotBeConfigured) {
  storage::Storage store;
  const std::string kNoTemplate =
      "Невозможно сконфигурировать принтер этого типа! Необходимо составить шаблон конфигурации.";
  const std::string kHead = "Невозможно сконфигурировать такую голову!\nПроверьте, что под неё есть шаблон.";
  // A printer with nothing but a type is enough here: the type is looked up before board or head
  // is touched.
  auto typed = [](hwdata::PrinterType type) {
    hwdata::Printer p;
    p.Type = type;
    return p;
  };
  auto with_board = [](hwdata::PrinterType type, std::shared_ptr<hwdata::MainBoard> board) {
    hwdata::Printer p = Model(type);
    p.Motherboard = std::move(board);
    return p;
  };
  auto without_heads = [](hwdata::PrinterType type) {
    hwdata::Printer p = Model(type);
    p.Toolheads.clear();
    return p;
  };
  // A single-tool head is a valid head but not a JetSwitchOverCanbus, so the cast in the type-13
  // factory gives null.
  auto s3_with_simple_head = [] {
    hwdata::Printer p = Model(13);
    p.Toolheads = {hwdata::CreateSingleToolToolhead(std::make_shared<hwdata::Probe>(), false)};
    return p;
  };
  struct Case {
    std::string name;
    hwdata::Printer printer;
    std::string want;
  };
  // The messages are matched letter by letter, so the texts here and in the factories must change
  // together. The board's type is compared exactly: "ethernet" and an empty string are refused
  // like a serial board or no board. Type 19 reports type 15's message because both run one
  // factory.
  std::vector<Case> cases = {
      {"type 17", Model(17), "KMM will be available later"},
      {"type 0", typed(0), kNoTemplate},
      {"type 1", typed(1), kNoTemplate},
      {"type 5", typed(5), kNoTemplate},
      {"type 18", typed(18), kNoTemplate},
      {"type 11, lower-case ethernet", with_board(11, std::make_shared<hwdata::MbV5>("ethernet")),
       "K S2 doesn't support any connections except ethener"},
      {"type 11, empty type", with_board(11, std::make_shared<hwdata::MbV5>("")),
       "K S2 doesn't support any connections except ethener"},
      {"type 11, serial board", with_board(11, std::make_shared<hwdata::MbV6>()),
       "K S2 doesn't support any connections except ethener"},
      {"type 12, no board", with_board(12, nullptr), "KPRO S2 doesn't support any connections except ethener"},
      {"type 4", with_board(4, std::make_shared<hwdata::MbV6>()), "S1 doesn't support any connections except ethener"},
      {"type 14", with_board(14, std::make_shared<hwdata::MbV6>()),
       "KMPRO S2 doesn't support any connections except ethernet"},
      {"type 15", with_board(15, std::make_shared<hwdata::MbV6>()),
       "KM S2 doesn't support any connections except ethernet"},
      {"type 19", with_board(19, std::make_shared<hwdata::MbV6>()),
       "KM S2 doesn't support any connections except ethernet"},
      {"type 16", with_board(16, std::make_shared<hwdata::MbV6>()),
       "KPRO S2 LC doesn't support any connections except ethernet"},
      {"type 15 without heads", without_heads(15), kHead},
      {"type 11 without heads", without_heads(11), kHead},
      {"type 13 without heads", without_heads(13), kHead},
      {"type 13 with a head that is not on CAN", s3_with_simple_head(), kHead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PrinterToConfig(c.printer, store);
    // Stops the test here on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(kCannotConfigure));
  }

  // The start-up step refuses the same head as the factory does.
  hwdata::Printer s3 = s3_with_simple_head();
  EXPECT_FALSE(PrepareModelForConfig(s3));
  // Type 13's serial board is never asked.
  for (auto board : {std::shared_ptr<hwdata::MainBoard>(std::make_shared<hwdata::MbV6>()),
                     std::shared_ptr<hwdata::MainBoard>()}) {
    // Both a serial board and no board at all must pass, so type 13 may not read the board.
    EXPECT_TRUE(PrinterToConfig(with_board(13, board), store));
  }
}

}  // namespace
}  // namespace varnod::configgen
