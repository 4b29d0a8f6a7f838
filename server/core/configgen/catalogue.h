// The machine sections of the main board: frame, axes, probes, heaters, fans, lights and
// services. The fixed ones are texts; the others render a small record. The factories
// pick from this catalogue in their own order.
#pragma once

#include <string>
#include <string_view>

#include "server/core/configgen/records.h"

namespace varnod::configgen::catalogue {

// Frame and controller.
extern const std::string_view kPrinterCorexy;
extern const std::string_view kMcuUdpLink;
std::string Powerloss(const PowerlossData& data);

// X and Y axes with the drivers' stall-detection endstops.
extern const std::string_view kXYAxes379;
extern const std::string_view kXYAxes215;
extern const std::string_view kXYAxes215Slow;
extern const std::string_view kXYAxes215Inverted;

// Z axis: one motor, or four on one direction pin.
std::string ZAxisX1(const ZAxisX1Data& data);
std::string ZAxisX4(const ZAxisX4Data& data);

// Probing.
std::string ProbeOpeningSensor(const OpeningSensorData& data);
std::string LoadCellLc1(const LoadCellData& data);
extern const std::string_view kProbeMuxLc1;

// Heaters, chamber and fans.
extern const std::string_view kHeaterBedPid;
std::string GenericChamber(const GenericChamberData& data);
std::string GenericChamberXl(const GenericChamberXlData& data);
extern const std::string_view kChamberFansOnly;

// Outputs, lights and services.
std::string TogglesV6(const TogglesV6Data& data);
extern const std::string_view kRgbLed;
extern const std::string_view kServiceSections;
extern const std::string_view kForceMoveOn;
extern const std::string_view kInputShaperEmpty;
// The arcs and firmware retraction that jobs of other slicers command.
extern const std::string_view kJobMotionCommands;

// Bed.
extern const std::string_view kBedMesh195;
extern const std::string_view kBedMesh360;
extern const std::string_view kZTiltFour;

}  // namespace varnod::configgen::catalogue
