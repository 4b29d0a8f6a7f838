#include "server/core/hwdata/printer.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "server/core/hwdata/printer_factory.h"

namespace varnod::hwdata {
namespace {

std::vector<std::string> ToolNames(const Printer& p) {
  std::vector<std::string> names;
  for (const auto& t : p.GetAllTools()) names.push_back(t->GetName());
  return names;
}

Printer OneSwitchHead() {
  Printer p;
  p.Toolheads = {CreateJetSwitchToolhead(std::make_shared<Probe>(), false)};
  return p;
}

Printer TwoCanHeads() {
  Printer p;
  p.Toolheads = {CreateCanJetSwitchToolhead("a", std::make_shared<LoadCell>("lc1"), true),
                 CreateCanJetSwitchToolhead("b", std::make_shared<LoadCell>("lc2"), true)};
  return p;
}

TEST(PrinterTest, GlobalToolNumbers) {
  const Printer one = OneSwitchHead();
  EXPECT_EQ(ToolNames(one), (std::vector<std::string>{"tool_0", "tool_1"}));
  EXPECT_EQ(one.GetAllTools()[1]->GetSectionName(), "extruder tool_1");
  EXPECT_EQ(one.GetAllTools()[1]->GetDefaultOffset(), (Point2D{-9.8, 0}));

  Printer two = TwoCanHeads();
  two.Toolheads.insert(two.Toolheads.begin() + 1, nullptr);  // an empty slot is skipped
  EXPECT_EQ(ToolNames(two), (std::vector<std::string>{"tool_a_0", "tool_a_1", "tool_b_0", "tool_b_1"}));

  struct Case {
    const Printer* printer;
    int tool;
    int head;
  };
  for (const Case& c : std::vector<Case>{{&one, 0, 0}, {&one, 1, 0}, {&one, 2, -1}, {&one, -1, -1},
                                         {&two, 1, 0}, {&two, 2, 2}, {&two, 3, 2}, {&two, 4, -1}}) {
    EXPECT_EQ(c.printer->GetToolheadOfATool(c.tool), c.head) << "tool " << c.tool;
  }
  struct FirstCase {
    int head;
    int first;
  };
  for (const FirstCase& c : std::vector<FirstCase>{{0, 0}, {1, 2}, {2, 2}, {3, -1}, {-1, -1}}) {
    EXPECT_EQ(two.GetFirstToolOfToolhead(c.head), c.first) << "head " << c.head;
  }
  EXPECT_TRUE(Printer{}.GetAllTools().empty());
  EXPECT_EQ(Printer{}.GetToolheadOfATool(0), -1);
}

TEST(PrinterTest, CleanerLinkedToTheToolWinsOverTheHead) {
  Printer p = OneSwitchHead();
  p.Cleaners = {{{1, 1}, "th", 0}, {{2, 2}, "tool", 1}, {{3, 3}, "th", 0}};
  auto [for_tool1, index1] = p.GetCleanerForTool(1);
  ASSERT_TRUE(for_tool1);
  EXPECT_EQ(for_tool1->Position, (Point2D{2, 2}));
  EXPECT_EQ(index1, 1);
  // Among head links, the last one wins.
  auto [for_tool0, index0] = p.GetCleanerForTool(0);
  ASSERT_TRUE(for_tool0);
  EXPECT_EQ(index0, 2);
  auto [none, none_index] = p.GetCleanerForTool(5);
  EXPECT_FALSE(none);
  EXPECT_EQ(none_index, -1);
}

TEST(PrinterTest, FilamentControlLookup) {
  Printer p = OneSwitchHead();
  p.FilamentControl = {{"th", 0, "first", "magnetic_encoder", "PE5", ""},
                       {"th", 0, "second", "magnetic_encoder", "PE6", ""},
                       {"tool", 1, "", "optical_encoder", "PB0", "PE6"}};
  auto [f0, i0] = p.GetFilamentControlForTool(0);
  ASSERT_TRUE(f0);
  EXPECT_EQ(f0->SectionName, "second");
  EXPECT_EQ(i0, 1);
  EXPECT_EQ(p.GetFilamentControlSectionForTool(0), (std::pair<std::string, bool>{"second", true}));
  // Tool 1 has its own entry, whose section is empty.
  EXPECT_EQ(p.GetFilamentControlForTool(1).second, 2);
  EXPECT_EQ(p.GetFilamentControlSectionForTool(1), (std::pair<std::string, bool>{"", false}));
  // A tool without a head never matches a head link, not even one with id -1.
  p.FilamentControl.push_back({"th", -1, "nowhere", "magnetic_encoder", "", ""});
  EXPECT_EQ(p.GetFilamentControlForTool(7).second, -1);
  EXPECT_EQ(p.GetFilamentControlSectionForTool(7), (std::pair<std::string, bool>{"", false}));
}

TEST(ToolheadTest, Operations) {
  auto simple = CreateSingleToolToolhead(std::make_shared<LoadCell>("lc1"), true);
  auto jet = CreateJetSwitchToolhead(std::make_shared<Probe>(), false);
  auto can = CreateCanJetSwitchToolhead("", std::make_shared<LoadCellOnKPro>("lc9"), false);

  EXPECT_EQ(simple->GetExtruderRotationDistance(), -24.5);
  EXPECT_EQ(jet->GetExtruderRotationDistance(), 24.5);
  EXPECT_NE(simple->GetTool(0), nullptr);
  EXPECT_EQ(simple->GetTool(1), nullptr);
  EXPECT_NE(jet->GetTool(1), nullptr);
  EXPECT_EQ(jet->GetTool(2), nullptr);
  EXPECT_EQ(simple->GetSharedExtruderName(), "shared_extruder_stepper");
  EXPECT_EQ(jet->GetSharedExtruderName(), "shared_extruder_stepper");
  EXPECT_EQ(jet->GetPwrPinName(), "TH0_PWR");
  EXPECT_EQ(jet->GetSwPinName(), "TH0_SW");
  EXPECT_EQ(jet->GetZeltoName(), "");

  can->SetCanUuid("abc");
  EXPECT_EQ(can->GetCanUuid(), "abc");
  EXPECT_EQ(can->GetZeltoName(), "toolhead_abc");
  EXPECT_EQ(can->GetSharedExtruderName(), "shared_extruder_stepper_toolhead_abc");
  EXPECT_EQ(can->GetTool(0)->GetName(), "tool_abc_0");
  EXPECT_EQ(can->GetTool(1)->GetSectionName(), "extruder tool_abc_1");
  // Reached through the interfaces the configuration generator uses.
  const Toolhead& as_head = *can;
  EXPECT_EQ(as_head.GetZeltoName(), "toolhead_abc");
  EXPECT_EQ(dynamic_cast<const ISharedExtruderStepper&>(as_head).GetSharedExtruderName(),
            "shared_extruder_stepper_toolhead_abc");
  EXPECT_EQ(dynamic_cast<const IJetSwitch&>(as_head).GetSharedExtruderName(),
            "shared_extruder_stepper_toolhead_abc");

  // Tools are handed out as copies.
  auto copy = std::const_pointer_cast<HeaterTool>(jet->GetTool(0));
  std::dynamic_pointer_cast<JetSwitchTool>(copy)->SetName("changed");
  EXPECT_EQ(jet->GetTool(0)->GetName(), "tool_0");

  EXPECT_EQ(can->GetZHomingMethod()->GetSectionName(), "load_cell_probe lc9");
  EXPECT_NE(dynamic_cast<const LoadCell*>(can->GetZHomingMethod().get()), nullptr);
  EXPECT_EQ(can->GetZHomingMethod()->GetProbingPosition(), (Point3D{10, 10, 10}));
  EXPECT_EQ(jet->GetZHomingMethod()->GetName(), "PROBE");
  EXPECT_EQ(jet->GetZHomingMethod()->GetSectionName(), "probe");
  EXPECT_EQ(jet->GetZHomingMethod()->GetProbingPosition(), (Point3D{100, 190, 10}));
}

TEST(HeaterTypeTest, Tables) {
  struct Case {
    HeaterType type;
    std::array<int, 2> limits;
    std::string name;
    int pid;
  };
  for (const Case& c : std::vector<Case>{{kHeaterPT500, {0, 250}, "Блок 250", 220},
                                         {kHeaterPT1000, {0, 500}, "Блок 400", 300},
                                         {kHeaterNone, {0, 0}, "-", 0},
                                         {HeaterType("PT100"), {0, 0}, "", 0}}) {
    EXPECT_EQ(c.type.ToUserSpaceLimits(), c.limits) << c.type.value();
    EXPECT_EQ(c.type.ToUserSpaceName(), c.name);
    EXPECT_EQ(c.type.PidCalibrationTarget(), c.pid);
  }
  EXPECT_EQ(HeaterWorkingLimits().at(kHeaterPT500), (std::array<int, 2>{0, 260}));
  EXPECT_EQ(HeaterWorkingLimits().at(kHeaterPT1000), (std::array<int, 2>{0, 510}));
}

TEST(HardwareConfigTest, StringIsUnpaddedHex) {
  EXPECT_EQ((HardwareConfig{1, 2, 0, 10, 3, 0}).String(), "120A30");
  EXPECT_EQ((HardwareConfig{0, 16, 1, 1, 1, 1}).String(), "0101111");
  EXPECT_EQ((HardwareConfig{255, 0, 0, 0, 0, 0}).String(), "FF00000");
}

TEST(PrinterJsonTest, SimpleHeadModel) {
  const Printer p = ConstructPrinterWithHardwareConfig(11, 1, 2, 0, 10, 3, 0);
  auto text = common::JsonMarshal(ToJson(p));
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            R"({"printer_type":11,"main_board":{},"toolheads":[{"Tool":{"ZeltoName":"tool_0",)"
            R"("DefaultOffset":{"x":0,"y":0}},"ZHomingMethod":{},"IsInvertedExtrusion":false}],)"
            R"("chamber":{"MaxTemp":80},"heater_bed":{},"standby_position":{"x":190,"y":190,"z":60},)"
            R"("filament_operations_position":{"x":100,"y":0,"z":20},"services_speed":10000,)"
            R"("print_volume":{"max_x":201,"max_y":201,"max_z":210},)"
            R"("home_point":{"x":-8.35,"y":-0.98,"z":0},"filament_control":[{"LinkType":"tool",)"
            R"("LinkedId":0,"SectionName":"dravik_magnetic_filament_sensor enc_e0",)"
            R"("Variant":"magnetic_encoder","SensorPin":"PE5","EncoderPin":""}],)"
            R"("z_axis_steppers_ammonts":1,"cleaners":[{"Position":{"x":214.54,"y":3},)"
            R"("LinkType":"tool","LinkedId":0}],)"
            R"("BedPositions":{"Top":10,"Middle":105,"Transport":200,"Bottom":200},)"
            R"("BedInitialHeatupCoefficients":null,"BedTargetCoefficients":null,)"
            R"("HasRadiatorTemp":true,"driver_type":0,"serial":"",)"
            R"("hardware_config":{"print_head_revision":1,"xy_revision":2,"bed_revision":0,)"
            R"("electronics_revision":10,"assembly_revision":3,"dryer_revision":0}})");
}

TEST(PrinterJsonTest, CanHeadsAndAbsentParts) {
  Printer p = PrinterFactories().at(17)();
  std::dynamic_pointer_cast<JetSwitchOverCanbus>(p.Toolheads[1])->SetCanUuid("u2");
  const common::Json j = ToJson(p);
  EXPECT_TRUE(j.at("main_board").is_null());
  EXPECT_TRUE(j.at("chamber").is_null());
  EXPECT_TRUE(j.at("heater_bed").is_null());
  EXPECT_TRUE(j.at("cleaners").is_null());
  EXPECT_FALSE(j.contains("hardware_config"));
  auto head = common::JsonMarshal(j.at("toolheads").at(1));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head,
            R"({"Tools":[{"ZeltoName":"tool_u2_0","DefaultOffset":{"x":0,"y":0}},)"
            R"({"ZeltoName":"tool_u2_1","DefaultOffset":{"x":-9.8,"y":0}}],)"
            R"("ZHomingMethod":{"Name":"lc2"},"IsInvertedExtrusion":true,)"
            R"("PinkyProps":{"Center":{"x":0,"y":0},"Size":{"x":0,"y":0,"z":0}},"CanUuid":"u2"})");
}

}  // namespace
}  // namespace varnod::hwdata
