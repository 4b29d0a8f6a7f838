// The "skew_correction" module: corrects a frame whose axes are not square. Three skew
// factors (XY, XZ, YZ) computed from the diagonals of a printed square shear X and Y of
// every G-code move, and the inverse shear turns the tool head's position back into
// G-code coordinates. Factor sets can be kept as named profiles in the saved
// configuration.
//
// Everything runs on the reactor thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/extras/homing/interfaces.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::skew_correction {

// The tangent of the deviation from 90° of the angle of a square whose diagonals are AC
// and BD and whose side is AD; none for lengths that form no such square.
std::optional<double> CalcSkewFactor(double ac, double bd, double ad);

class PrinterSkew final : public configfile::PrinterObject,
                          public configfile::StatusProvider,
                          public gcode_move::MoveTransform,
                          public std::enable_shared_from_this<PrinterSkew> {
 public:
  static common::Result<std::shared_ptr<PrinterSkew>> New(const configfile::ConfigWrapper& config);

  std::vector<double> CalcSkew(std::vector<double> pos) const;
  std::vector<double> CalcUnskew(std::vector<double> pos) const;
  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  common::Status Move(const std::vector<double>& newpos, double speed) override;
  value::Value GetStatus(double) override { return value::Map{{"current_profile_name", current_profile_name_}}; }

  double XYFactor() const { return xy_; }
  double XZFactor() const { return xz_; }
  double YZFactor() const { return yz_; }

 private:
  struct Profile {
    double xy = 0, xz = 0, yz = 0;
  };
  PrinterSkew() = default;
  common::Status HandleConnect();
  void UpdateSkew(double xy, double xz, double yz);
  common::Status CmdGetCurrentSkew(gcode::GCodeCommand& gcmd);
  common::Status CmdCalcMeasuredSkew(gcode::GCodeCommand& gcmd);
  common::Status CmdSetSkew(gcode::GCodeCommand& gcmd);
  common::Status CmdSkewProfile(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  std::string current_profile_name_;
  gcode_move::MoveTransformPtr next_;
  homing::HomingToolHeadPtr toolhead_;
  // Weak: the G-code move object holds this transform.
  std::weak_ptr<gcode_move::GCodeMove> gcode_move_;
  double xy_ = 0, xz_ = 0, yz_ = 0;
  std::map<std::string, Profile> profiles_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "skew_correction".
void Register();

}  // namespace zelto::skew_correction
