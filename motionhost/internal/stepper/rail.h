// A rail: the steppers that move one kinematic axis or carriage together, with the
// axis range, the homing parameters and the endstops. Steppers of one rail that name
// the same endstop pin share one endstop object, and each distinct endstop is listed
// once with "query_endstops".
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/pins/pins.h"
#include "motionhost/internal/stepper/stepper.h"

namespace zelto::query_endstops {
class QueryEndstops;
}

namespace zelto::stepper {

using StepperPtr = std::shared_ptr<MCUStepper>;

// One endstop of a rail: the object the pin registry made for pin type "endstop", and
// the name it is listed under.
struct Endstop {
  pins::PinObjectPtr endstop;
  std::string Name;
};

struct HomingInfo {
  double Speed = 0;
  double PositionEndstop = 0;
  double RetractSpeed = 0;
  double RetractDist = 0;
  bool PositiveDir = false;
  double SecondHomingSpeed = 0;
};

// An endstop that knows its own trigger position (a probe used as a virtual endstop);
// the rail then takes that as its position_endstop.
class PositionEndstopProvider {
 public:
  virtual ~PositionEndstopProvider() = default;
  virtual double GetPositionEndstop() = 0;
};

class PrinterRail {
 public:
  // Reads the rail options of the main section; the rail has no steppers yet.
  static common::Result<std::shared_ptr<PrinterRail>> NewGeneric(const configfile::ConfigWrapper& config,
                                                                 bool need_position_minmax,
                                                                 std::optional<double> default_position_endstop,
                                                                 bool units_in_radians);

  // Builds the section's stepper and adds it with the section's own endstop_pin, if any.
  common::Status AddStepperFromConfig(const configfile::ConfigWrapper& config);
  // Without a pin the stepper joins the rail's main endstop. Without a name the
  // endstop of a new pin is listed under the stepper's short name.
  common::Status AddStepper(const StepperPtr& stepper, std::optional<std::string> endstop_pin = std::nullopt,
                            std::optional<std::string> endstop_name = std::nullopt);

  const std::string& GetName() const { return Name; }
  // "stepper_x" -> "x"; otherwise the last word of the name.
  std::string GetShortName() const;
  std::pair<double, double> GetRange() const { return {PositionMin, PositionMax}; }
  HomingInfo GetHomingInfo() const;
  std::vector<StepperPtr> GetSteppers() const { return Steppers; }
  std::vector<Endstop> GetEndstops() const { return Endstops; }
  // Of the first stepper; 0 without steppers.
  double GetCommandedPosition() const;
  double CalcPositionFromCoord(double x, double y, double z) const;
  void SetupItersolve(const ItersolveAlloc& alloc);
  void SetTrapq(chelper::Trapq tq);
  void SetPosition(double x, double y, double z);

  bool StepperUnitsInRadians = false;
  std::string Name;
  std::vector<StepperPtr> Steppers;
  std::vector<Endstop> Endstops;
  std::string EndstopPin;
  double PositionEndstop = 0;
  double PositionMin = 0;
  double PositionMax = 0;
  double HomingSpeed = 0;
  double SecondHomingSpeed = 0;
  double HomingRetractSpeed = 0;
  double HomingRetractDist = 0;
  bool HomingPositiveDir = false;

 private:
  struct RailEndstop {
    pins::PinObjectPtr endstop;
    int invert = 0;
    int pullup = 0;
  };
  common::Result<pins::PinObjectPtr> LookupEndstop(const std::string& pin, const std::string& name);

  configfile::Printer* printer_ = nullptr;
  std::map<std::string, RailEndstop> endstop_map_;
  std::shared_ptr<query_endstops::QueryEndstops> query_endstops_;
  StepperPtr first_;
};

using Rail = PrinterRail;
using RailPtr = std::shared_ptr<PrinterRail>;

common::Result<RailPtr> NewGenericPrinterRail(const configfile::ConfigWrapper& config, bool need_position_minmax,
                                              std::optional<double> default_position_endstop = std::nullopt,
                                              bool units_in_radians = false);
// NewGenericPrinterRail(config, true, none, false) plus the section's stepper.
common::Result<RailPtr> NewRail(const configfile::ConfigWrapper& config);
// NewRail plus the steppers of the sections named like it with 1, 2, ... appended,
// up to the first missing number.
common::Result<RailPtr> LookupMultiRail(const configfile::ConfigWrapper& config);

}  // namespace zelto::stepper
