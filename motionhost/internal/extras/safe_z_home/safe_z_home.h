// [safe_z_home]: G28 lifts Z first, homes X and Y, then homes Z at a fixed XY position
// (and optionally returns there and lifts again).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/homing/homing.h"

namespace zelto::extras::safe_z_home {

// What G28 of [safe_z_home] needs of the tool head and its kinematics.
class SafeZToolHead {
 public:
  virtual ~SafeZToolHead() = default;
  virtual std::vector<double> GetPosition() = 0;
  virtual common::Status SetPosition(const std::vector<double>& pos, std::string_view homing_axes) = 0;
  virtual common::Status ManualMove(const std::vector<std::optional<double>>& coord, double speed) = 0;
  // The kinematics' "homed_axes" at `eventtime`; empty when that is not a text.
  virtual std::string HomedAxes(double eventtime) = 0;
  virtual void ClearHomingState(std::string_view axes) = 0;
};
// The object as that view: itself when it offers it, a view of the real tool head, else
// the configuration error "Internal error: toolhead object has wrong type".
common::Result<std::shared_ptr<SafeZToolHead>> AsSafeZToolHead(const configfile::ObjectPtr& obj);

class SafeZHoming final : public configfile::PrinterObject, public std::enable_shared_from_this<SafeZHoming> {
 public:
  static common::Result<std::shared_ptr<SafeZHoming>> New(const configfile::ConfigWrapper& config);
  common::Status CmdG28(gcode::GCodeCommand& gcmd);

 private:
  SafeZHoming() = default;

  configfile::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  double home_x_ = 0, home_y_ = 0;
  double z_hop_ = 0, z_hop_speed_ = 15;
  double max_z_ = 0;
  double speed_ = 50;
  bool move_to_previous_ = false;
  homing::GcodeHandler prev_g28_;
};

// Registers the module "safe_z_home".
void Register();

}  // namespace zelto::extras::safe_z_home
