// The printer object "tuning_tower": a test print varies one printer parameter with
// the height of the print. TUNING_TOWER names a command and one of its parameters;
// while the test runs, the command is sent with a value computed from the current Z
// before each extruding move that reaches a new height. The module sits in front of
// the move-transform chain and passes every move on unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::tuning_tower {

struct TowerParams {
  double start = 0, factor = 0, band = 0, step_delta = 0, step_height = 0, skip = 0;
};

// The value at G-code height z.
double CalcValue(const TowerParams& p, double z);

class TuningTower final : public configfile::PrinterObject,
                          public gcode_move::MoveTransform,
                          public std::enable_shared_from_this<TuningTower> {
 public:
  static common::Result<std::shared_ptr<TuningTower>> New(const configfile::ConfigWrapper& config);

  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  common::Status Move(const std::vector<double>& newpos, double speed) override;
  bool IsActive() const { return normal_transform_ != nullptr; }

  common::Status CmdTuningTower(gcode::GCodeCommand& gcmd);

 private:
  TuningTower() = default;
  std::shared_ptr<gcode_move::GCodeMove> GcodeMove();
  double GcodePositionZ();
  void EndTest();

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  // Weak: while a test runs the coordinate state holds this object as its transform.
  std::weak_ptr<gcode_move::GCodeMove> gcode_move_;
  gcode_move::MoveTransformPtr normal_transform_;
  std::vector<double> last_position_{0, 0, 0, 0};
  double last_z_ = 0;
  TowerParams params_;
  std::optional<double> last_command_value_;
  std::string command_fmt_;
};

void Register();

}  // namespace zelto::tuning_tower
