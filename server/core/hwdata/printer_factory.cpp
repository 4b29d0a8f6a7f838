#include "server/core/hwdata/printer_factory.h"

#include <string>

#include "common/error.h"

namespace varnod::hwdata {

namespace {

constexpr double kServicesFeedrate = 10000;

const std::vector<double> kBedInitialHeatupCoefficients = {
    3.12501524e-15, -2.51990341e-12, 8.85713758e-10, -1.78025036e-07,
    2.25594983e-05, -0.00187318421,  0.102516108,    -3.61831606,
    77.7562813,     -892.497447,     3952.3296};
const std::vector<double> kBedTargetCoefficients = {1.20673153, -4.97737995};

FilamentControl MagneticEncoder(int tool, const char* sensor_pin) {
  return {kLinkTool, tool, "dravik_magnetic_filament_sensor enc_e" + std::to_string(tool),
          kMagneticEncoder, sensor_pin, ""};
}

FilamentControl OpticalEncoder(int tool, const char* sensor_pin, const char* encoder_pin) {
  return {kLinkTool, tool, "optical_encoder enc_e" + std::to_string(tool), kOpticalEncoder,
          sensor_pin, encoder_pin};
}

Cleaner CleanerFor(int tool, double x, double y) { return {{x, y}, kLinkTool, tool}; }

ZHomingMethodPtr ProbeHoming() { return std::make_shared<Probe>(); }
ZHomingMethodPtr LoadCellHoming(const char* name) { return std::make_shared<LoadCell>(name); }

// The constant part shared by most models: positions, volume, bed and radiator.
struct ModelConstants {
  PrinterType type;
  Point3D standby;
  Point3D filament_operations;
  PrintVolume volume;
  Point3D home;
  int z_steppers;
  CommonBedPositions bed;
  bool radiator;
};

Printer FromConstants(const ModelConstants& c) {
  Printer p;
  p.Type = c.type;
  p.StandbyPosition = c.standby;
  p.FilamentOperationsPosition = c.filament_operations;
  p.ServicesFeedrate = kServicesFeedrate;
  p.PrintVolume = c.volume;
  p.HomePoint = c.home;
  p.ZAxisSteppersAmount = c.z_steppers;
  p.BedPositions = c.bed;
  p.HasRadiatorTemp = c.radiator;
  p.HeaterBed = HeaterBed{};
  return p;
}

const ModelConstants kSmallBed = {0, {}, {}, {201, 201, 210}, {}, 1, {10, 105, 200, 200}, true};
const ModelConstants kLargeBed = {0, {180, 350, 80}, {180, -5, 80}, {360, 360, 610},
                                  {-27.84, -8.95, 0}, 4, {10, 305, 405, 600}, true};

ModelConstants SmallBed(PrinterType type, Point3D standby, Point3D filament_operations,
                        Point3D home) {
  ModelConstants c = kSmallBed;
  c.type = type;
  c.standby = standby;
  c.filament_operations = filament_operations;
  c.home = home;
  return c;
}

Printer createKPRO_S1() {
  auto head = CreateJetSwitchToolhead(ProbeHoming(), false);
  Printer p = FromConstants(SmallBed(4, {100, 190, 60}, {100, -7, 20}, {-15.1, -8, 0}));
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.Cleaners = {CleanerFor(0, -14, -1), CleanerFor(1, 204.45, 0.52)};
  p.FilamentControl = {OpticalEncoder(0, "PB1", "PE5"), OpticalEncoder(1, "PB0", "PE6")};
  return p;
}

Printer createK_S2() {
  auto head = CreateSingleToolToolhead(ProbeHoming(), false);
  Printer p = FromConstants(SmallBed(11, {190, 190, 60}, {100, 0, 20}, {-8.35, -0.98, 0}));
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.Chamber = Chamber{80};
  p.Cleaners = {CleanerFor(0, 214.54, 3)};
  p.FilamentControl = {MagneticEncoder(0, "PE5")};
  return p;
}

Printer createKPRO_S2() {
  auto head = CreateJetSwitchToolhead(ProbeHoming(), true);
  head->PinkyProps = {{-25.15, 13.5}, {2, 3, 1}};
  Printer p = FromConstants(SmallBed(12, {100, 190, 60}, {100, -7, 20}, {-15.1, -8, 0}));
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.Chamber = Chamber{80};
  p.Cleaners = {CleanerFor(0, -13.5, 0), CleanerFor(1, 205.5, 0)};
  p.FilamentControl = {MagneticEncoder(0, "PE5"), MagneticEncoder(1, "PE6")};
  return p;
}

Printer createKPRO_S3_1() {
  // The CAN UUID is known only when the configuration is generated.
  auto head = CreateCanJetSwitchToolhead("", ProbeHoming(), true);
  Printer p = FromConstants(SmallBed(13, {190, 190, 60}, {100, -6, 20}, {-15.1, -8, 0}));
  p.HasRadiatorTemp = false;
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV6>();
  p.Chamber = Chamber{90};
  return p;
}

Printer createVKM_PRO_21() { return createVKM_PRO_21WithHardwareConfig(HardwareConfig{}); }

Printer createVKM_21() {
  auto head = CreateSingleToolToolhead(LoadCellHoming("lc1"), true);
  ModelConstants c = kLargeBed;
  c.type = 15;
  Printer p = FromConstants(c);
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.Chamber = Chamber{90};
  p.Cleaners = {CleanerFor(0, -26.02, 101.65)};
  p.FilamentControl = {MagneticEncoder(0, "PE5")};
  p.BedInitialHeatupCoefficients = kBedInitialHeatupCoefficients;
  p.BedTargetCoefficients = kBedTargetCoefficients;
  return p;
}

Printer createVK_PRO_21_LC() {
  auto head = CreateJetSwitchToolhead(LoadCellHoming("lc1"), false);
  head->PinkyProps = {{4.17, 10.3}, {3, 2, 1}};
  Printer p = FromConstants(SmallBed(16, {100, 190, 60}, {100, -7, 20}, {-15.2, -8, 0}));
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.Chamber = Chamber{90};
  p.Cleaners = {CleanerFor(0, -13.5, 0), CleanerFor(1, 203.9, 0)};
  p.FilamentControl = {MagneticEncoder(0, "PE5"), MagneticEncoder(1, "PE6")};
  return p;
}

Printer createKMM() {
  Printer p;
  p.Type = 17;
  p.Toolheads = {CreateCanJetSwitchToolhead("", LoadCellHoming("lc1"), true),
                 CreateCanJetSwitchToolhead("", LoadCellHoming("lc2"), true)};
  p.ZAxisSteppersAmount = 4;
  return p;
}

Printer createROK() {
  Printer p = createVKM_21();
  p.Type = 19;
  p.HomePoint = {0, -10, 0};
  p.Cleaners = {CleanerFor(0, 10, 10)};
  p.PrintVolume = {360, 350, 400};
  p.StandbyPosition = {180, 340, 80};
  return p;
}

}  // namespace

Printer createVKM_PRO_21WithHardwareConfig(const HardwareConfig& revisions) {
  // Revision 2 of the print head sits 1.4 mm further back in Y, and with it the
  // calibration target and the cleaners.
  const bool head_rev2 = revisions.PrintHeadRevision == 2;

  auto head = CreateJetSwitchToolhead(LoadCellHoming("lc1"), false);
  head->PinkyProps = {{4.17, head_rev2 ? 10.3 + 1.4 : 10.3}, {3, 2, 1}};

  ModelConstants c = kLargeBed;
  c.type = 14;
  Printer p = FromConstants(c);
  p.Toolheads = {head};
  p.Motherboard = std::make_shared<MbV5>(kCommunicationEthernet);
  p.FilamentControl = {MagneticEncoder(0, "PE5"), MagneticEncoder(1, "PE6")};
  p.Chamber = Chamber{90};
  const double cleaner_y = head_rev2 ? 102.65 : 101.65;
  p.Cleaners = {CleanerFor(0, -26.02, cleaner_y), CleanerFor(1, 376.38, cleaner_y)};
  p.BedInitialHeatupCoefficients = kBedInitialHeatupCoefficients;
  p.BedTargetCoefficients = kBedTargetCoefficients;
  return p;
}

const std::map<PrinterType, PrinterFactoryMethod>& PrinterFactories() {
  static const std::map<PrinterType, PrinterFactoryMethod> factories = {
      {4, createKPRO_S1},       {11, createK_S2},       {12, createKPRO_S2},
      {13, createKPRO_S3_1},    {14, createVKM_PRO_21}, {15, createVKM_21},
      {16, createVK_PRO_21_LC}, {17, createKMM},        {19, createROK},
  };
  return factories;
}

Printer ConstructPrinterWithHardwareConfig(PrinterType type, std::uint8_t print_head_revision,
                                           std::uint8_t xy_revision, std::uint8_t bed_revision,
                                           std::uint8_t electronics_revision,
                                           std::uint8_t assembly_revision,
                                           std::uint8_t dryer_revision) {
  const HardwareConfig revisions{print_head_revision, xy_revision,       bed_revision,
                                 electronics_revision, assembly_revision, dryer_revision};
  Printer p;
  if (type == 14) {
    p = createVKM_PRO_21WithHardwareConfig(revisions);
  } else {
    auto it = PrinterFactories().find(type);
    if (it == PrinterFactories().end()) common::PanicWith("invalid printer type!");
    p = it->second();
  }
  p.HardwareConfig = revisions;
  return p;
}

}  // namespace varnod::hwdata
