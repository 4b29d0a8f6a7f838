#include "server/core/hwdata/printer_factory.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace varnod::hwdata {
namespace {

// "switch(PROBE,inv)": the kind of a head, its homing method and inverted extrusion.
std::string HeadKind(const ToolheadPtr& head) {
  std::string kind;
  if (dynamic_cast<const JetSwitchOverCanbus*>(head.get())) {
    kind = "can";
  } else if (dynamic_cast<const JetSwitch*>(head.get())) {
    kind = "switch";
  } else if (dynamic_cast<const SimpleToolhead*>(head.get())) {
    kind = "simple";
  }
  const ZHomingMethodPtr method = head->GetZHomingMethod();
  const bool load_cell = dynamic_cast<const LoadCell*>(method.get()) != nullptr;
  const bool probe = dynamic_cast<const Probe*>(method.get()) != nullptr;
  kind += "(" + std::string(load_cell ? "lc:" : probe ? "probe:" : "?:") + method->GetName();
  if (head->GetExtruderRotationDistance() < 0) kind += ",inv";
  return kind + ")";
}

std::string BoardKind(const Printer& p) {
  if (!p.Motherboard) return "none";
  if (dynamic_cast<const MbV5*>(p.Motherboard.get())) return "v5/" + p.Motherboard->GetCommunicationType();
  if (dynamic_cast<const MbV6*>(p.Motherboard.get())) return "v6/" + p.Motherboard->GetCommunicationType();
  return "?";
}

struct Filament {
  int tool;
  const char* kind;  // "mag" or "opt"
  const char* sensor_pin;
  const char* encoder_pin;
};

struct Model {
  PrinterType type;
  std::string name;
  std::vector<std::string> heads;
  std::vector<std::string> tools;
  std::string board;
  std::optional<double> chamber;
  bool heater_bed;
  Point3D standby, filament_ops;
  PrintVolume volume;
  Point3D home;
  int z_steppers;
  CommonBedPositions bed;
  bool radiator;
  double feedrate;
  std::vector<Cleaner> cleaners;
  std::vector<Filament> filament;
  std::optional<PinkyProperties> pinky;  // none: the head has no target
  bool coefficients;
};

Cleaner C(int tool, double x, double y) { return {{x, y}, "tool", tool}; }

const PinkyProperties kZeroPinky{};
const std::vector<std::string> kSwitchTools = {"tool_0", "tool_1"};

const std::vector<Model> kModels = {
    {4, "UNKNOWN", {"switch(probe:PROBE)"}, kSwitchTools, "v5/Ethernet", std::nullopt, true,
     {100, 190, 60}, {100, -7, 20}, {201, 201, 210}, {-15.1, -8, 0}, 1, {10, 105, 200, 200}, true,
     10000, {C(0, -14, -1), C(1, 204.45, 0.52)},
     {{0, "opt", "PB1", "PE5"}, {1, "opt", "PB0", "PE6"}}, kZeroPinky, false},
    {11, "Велмар К С2", {"simple(probe:PROBE)"}, {"tool_0"}, "v5/Ethernet", 80, true,
     {190, 190, 60}, {100, 0, 20}, {201, 201, 210}, {-8.35, -0.98, 0}, 1, {10, 105, 200, 200},
     true, 10000, {C(0, 214.54, 3)}, {{0, "mag", "PE5", ""}}, std::nullopt, false},
    {12, "Велмар К ПРО С2", {"switch(probe:PROBE,inv)"}, kSwitchTools, "v5/Ethernet", 80, true,
     {100, 190, 60}, {100, -7, 20}, {201, 201, 210}, {-15.1, -8, 0}, 1, {10, 105, 200, 200}, true,
     10000, {C(0, -13.5, 0), C(1, 205.5, 0)}, {{0, "mag", "PE5", ""}, {1, "mag", "PE6", ""}},
     PinkyProperties{{-25.15, 13.5}, {2, 3, 1}}, false},
    {13, "КЭЭЭЭ ПРО ЫЫЫЫЫ3", {"can(probe:PROBE,inv)"}, {"tool__0", "tool__1"}, "v6/Serial", 90,
     true, {190, 190, 60}, {100, -6, 20}, {201, 201, 210}, {-15.1, -8, 0}, 1,
     {10, 105, 200, 200}, false, 10000, {}, {}, kZeroPinky, false},
    {14, "Велмар КМ ПРО С2", {"switch(lc:lc1)"}, kSwitchTools, "v5/Ethernet", 90, true,
     {180, 350, 80}, {180, -5, 80}, {360, 360, 610}, {-27.84, -8.95, 0}, 4, {10, 305, 405, 600},
     true, 10000, {C(0, -26.02, 101.65), C(1, 376.38, 101.65)},
     {{0, "mag", "PE5", ""}, {1, "mag", "PE6", ""}}, PinkyProperties{{4.17, 10.3}, {3, 2, 1}}, true},
    {15, "Велмар КМ С2", {"simple(lc:lc1,inv)"}, {"tool_0"}, "v5/Ethernet", 90, true,
     {180, 350, 80}, {180, -5, 80}, {360, 360, 610}, {-27.84, -8.95, 0}, 4, {10, 305, 405, 600},
     true, 10000, {C(0, -26.02, 101.65)}, {{0, "mag", "PE5", ""}}, std::nullopt, true},
    {16, "Велмал КА-М ПРО ЭПИЗОД 2.5", {"switch(lc:lc1)"}, kSwitchTools, "v5/Ethernet", 90, true,
     {100, 190, 60}, {100, -7, 20}, {201, 201, 210}, {-15.2, -8, 0}, 1, {10, 105, 200, 200}, true,
     10000, {C(0, -13.5, 0), C(1, 203.9, 0)}, {{0, "mag", "PE5", ""}, {1, "mag", "PE6", ""}},
     PinkyProperties{{4.17, 10.3}, {3, 2, 1}}, false},
    {17, "Сольдан 600", {"can(lc:lc1,inv)", "can(lc:lc2,inv)"},
     {"tool__0", "tool__1", "tool__0", "tool__1"}, "none", std::nullopt, false, {}, {}, {}, {}, 4,
     {}, false, 0, {}, {}, kZeroPinky, false},
    {19, "ROK", {"simple(lc:lc1,inv)"}, {"tool_0"}, "v5/Ethernet", 90, true, {180, 340, 80},
     {180, -5, 80}, {360, 350, 400}, {0, -10, 0}, 4, {10, 305, 405, 600}, true, 10000,
     {C(0, 10, 10)}, {{0, "mag", "PE5", ""}}, std::nullopt, true},
};

void ExpectPoint(const Point3D& got, const Point3D& want, const char* what) {
  EXPECT_EQ(got, want) << what << " got (" << got.X << ", " << got.Y << ", " << got.Z << ")";
}

void ExpectModel(const Printer& p, const Model& m) {
  EXPECT_EQ(p.Type, m.type);
  EXPECT_EQ(p.GetName(), m.name);
  std::vector<std::string> heads;
  for (const auto& h : p.Toolheads) heads.push_back(HeadKind(h));
  EXPECT_EQ(heads, m.heads);
  std::vector<std::string> tools;
  for (const auto& t : p.GetAllTools()) tools.push_back(t->GetName());
  EXPECT_EQ(tools, m.tools);
  EXPECT_EQ(BoardKind(p), m.board);
  ASSERT_EQ(p.Chamber.has_value(), m.chamber.has_value());
  if (m.chamber) {
    EXPECT_EQ(p.Chamber->MaxTemp, *m.chamber);
  }
  EXPECT_EQ(p.HeaterBed.has_value(), m.heater_bed);
  ExpectPoint(p.StandbyPosition, m.standby, "standby");
  ExpectPoint(p.FilamentOperationsPosition, m.filament_ops, "filament operations");
  ExpectPoint(p.HomePoint, m.home, "home");
  EXPECT_EQ(p.PrintVolume.MaxX, m.volume.MaxX);
  EXPECT_EQ(p.PrintVolume.MaxY, m.volume.MaxY);
  EXPECT_EQ(p.PrintVolume.MaxZ, m.volume.MaxZ);
  EXPECT_EQ(p.ZAxisSteppersAmount, m.z_steppers);
  EXPECT_EQ(p.BedPositions.Top, m.bed.Top);
  EXPECT_EQ(p.BedPositions.Middle, m.bed.Middle);
  EXPECT_EQ(p.BedPositions.Transport, m.bed.Transport);
  EXPECT_EQ(p.BedPositions.Bottom, m.bed.Bottom);
  EXPECT_EQ(p.HasRadiatorTemp, m.radiator);
  EXPECT_EQ(p.ServicesFeedrate, m.feedrate);
  EXPECT_EQ(p.Cleaners, m.cleaners);

  std::vector<FilamentControl> want_filament;
  for (const Filament& f : m.filament) {
    const bool mag = std::string(f.kind) == "mag";
    want_filament.push_back(
        {"tool", f.tool,
         (mag ? "dravik_magnetic_filament_sensor enc_e" : "optical_encoder enc_e") +
             std::to_string(f.tool),
         mag ? "magnetic_encoder" : "optical_encoder", f.sensor_pin, f.encoder_pin});
  }
  EXPECT_EQ(p.FilamentControl, want_filament);

  for (const auto& h : p.Toolheads) {
    auto* pinky = dynamic_cast<const ToolheadWithCalibrationPinky*>(h.get());
    ASSERT_EQ(pinky != nullptr, m.pinky.has_value());
    if (pinky) {
      EXPECT_EQ(pinky->GetPinkyProps(), *m.pinky);
    }
  }

  if (m.coefficients) {
    ASSERT_EQ(p.BedInitialHeatupCoefficients.size(), 11u);
    EXPECT_EQ(p.BedInitialHeatupCoefficients.front(), 3.12501524e-15);
    EXPECT_EQ(p.BedInitialHeatupCoefficients[5], -0.00187318421);
    EXPECT_EQ(p.BedInitialHeatupCoefficients.back(), 3952.3296);
    EXPECT_EQ(p.BedTargetCoefficients, (std::vector<double>{1.20673153, -4.97737995}));
  } else {
    EXPECT_TRUE(p.BedInitialHeatupCoefficients.empty());
    EXPECT_TRUE(p.BedTargetCoefficients.empty());
  }
  EXPECT_EQ(p.DriverType, 0);
  EXPECT_EQ(p.Serial, "");
}

class PrinterFactoryTest : public testing::TestWithParam<Model> {};

TEST_P(PrinterFactoryTest, BuildsTheModel) {
  const Model& m = GetParam();
  auto it = PrinterFactories().find(m.type);
  ASSERT_NE(it, PrinterFactories().end());
  const Printer from_table = it->second();
  ExpectModel(from_table, m);
  EXPECT_FALSE(from_table.HardwareConfig.has_value());

  // With revisions the same model, carrying them. Revision 1 changes nothing on type 14.
  const Printer with_config = ConstructPrinterWithHardwareConfig(m.type, 1, 2, 3, 4, 5, 6);
  ExpectModel(with_config, m);
  ASSERT_TRUE(with_config.HardwareConfig.has_value());
  EXPECT_EQ(with_config.HardwareConfig->String(), "123456");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, PrinterFactoryTest, testing::ValuesIn(kModels),
                         [](const testing::TestParamInfo<Model>& info) {
                           return "Type" + std::to_string(info.param.type);
                         });

TEST(PrinterFactoryTest, TableHasExactlyTheSupportedTypes) {
  std::vector<PrinterType> types;
  for (const auto& [type, make] : PrinterFactories()) types.push_back(type);
  EXPECT_EQ(types, (std::vector<PrinterType>{4, 11, 12, 13, 14, 15, 16, 17, 19}));
}

TEST(PrinterFactoryTest, PrintHeadRevisionTwoMovesTargetAndCleaners) {
  const Printer p = ConstructPrinterWithHardwareConfig(14, 2, 0, 0, 0, 0, 0);
  auto* head = dynamic_cast<const JetSwitch*>(p.Toolheads.at(0).get());
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->PinkyProps.Center, (Point2D{4.17, 10.3 + 1.4}));
  EXPECT_EQ(head->PinkyProps.Size, (Point3D{3, 2, 1}));
  EXPECT_EQ(p.Cleaners, (std::vector<Cleaner>{C(0, -26.02, 102.65), C(1, 376.38, 102.65)}));
  ASSERT_TRUE(p.HardwareConfig.has_value());
  EXPECT_EQ(p.HardwareConfig->PrintHeadRevision, 2);
  EXPECT_EQ(p.HardwareConfig->String(), "200000");
}

TEST(PrinterFactoryTest, UnknownTypePanics) {
  for (PrinterType type : {0u, 18u, 20u}) {
    try {
      ConstructPrinterWithHardwareConfig(type, 0, 0, 0, 0, 0, 0);
      ADD_FAILURE() << "type " << type << " built a printer";
    } catch (const common::Panic& panic) {
      EXPECT_EQ(panic.text(), "invalid printer type!");
    }
  }
}

TEST(PrinterFactoryTest, EveryCallBuildsAnIndependentModel) {
  Printer a = PrinterFactories().at(13)();
  Printer b = PrinterFactories().at(13)();
  EXPECT_NE(a.Toolheads[0], b.Toolheads[0]);
  EXPECT_NE(a.Motherboard, b.Motherboard);
  std::dynamic_pointer_cast<JetSwitchOverCanbus>(a.Toolheads[0])->SetCanUuid("abc");
  EXPECT_EQ(b.GetAllTools()[0]->GetName(), "tool__0");
  // A copy of a model shares its heads, so the rename shows there too.
  Printer copy = a;
  EXPECT_EQ(copy.GetAllTools()[0]->GetName(), "tool_abc_0");
}

}  // namespace
}  // namespace varnod::hwdata
