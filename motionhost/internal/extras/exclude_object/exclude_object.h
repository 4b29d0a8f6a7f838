// The "exclude_object" printer object: a print labels its objects (EXCLUDE_OBJECT_DEFINE,
// EXCLUDE_OBJECT_START, EXCLUDE_OBJECT_END) and EXCLUDE_OBJECT skips named ones. From
// the first exclusion on, the module sits in front of the move-transform chain: moves
// inside an excluded object are dropped, and the moves after them are shifted so that
// the tool head and the extruder go on from where the last printed move left them. The
// object outlines also serve the adaptive bed mesh through the status object.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_move/gcode_move.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::exclude_object {

class ExcludeObject final : public configfile::PrinterObject,
                            public configfile::StatusProvider,
                            public gcode_move::MoveTransform,
                            public std::enable_shared_from_this<ExcludeObject> {
 public:
  static common::Result<std::shared_ptr<ExcludeObject>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  // gcode_move::MoveTransform
  std::vector<double> GetPosition() override;
  // A move the next layer refuses is that move's error.
  common::Status Move(const std::vector<double>& newpos, double speed) override;
  bool IsInstalled() const { return next_transform_ != nullptr; }

  common::Status CmdExcludeObjectStart(gcode::GCodeCommand& gcmd);
  common::Status CmdExcludeObjectEnd(gcode::GCodeCommand& gcmd);
  common::Status CmdExcludeObject(gcode::GCodeCommand& gcmd);
  common::Status CmdExcludeObjectDefine(gcode::GCodeCommand& gcmd);

 private:
  ExcludeObject() = default;
  void ResetFile();
  void RegisterTransform();
  void UnregisterTransform();
  bool TuningTowerActive() const;
  std::vector<double>& GetExtrusionOffsets(std::size_t n);
  void IgnoreMove(const std::vector<double>& newpos);
  common::Status NormalMove(const std::vector<double>& newpos, double speed);
  void AddObjectDefinition(value::Map definition);
  void ExcludeName(const std::string& name);
  void UnexcludeName(const std::string& name);

  configfile::Printer* printer_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::weak_ptr<gcode_move::GCodeMove> gcode_move_;
  std::weak_ptr<toolhead::ToolHead> toolhead_;
  gcode_move::MoveTransformPtr next_transform_;
  std::vector<value::Map> objects_;
  std::vector<std::string> excluded_objects_;
  std::string current_object_;
  bool in_excluded_region_ = false;
  std::map<std::string, std::vector<double>> extrusion_offsets_;
  double max_position_extruded_ = 0;
  double max_position_excluded_ = 0;
  double extruder_adj_ = 0;
  int initial_extrusion_moves_ = 5;
  std::vector<double> last_position_{0, 0, 0, 0};
  std::vector<double> last_position_extruded_{0, 0, 0, 0};
  std::vector<double> last_position_excluded_{0, 0, 0, 0};
};

void Register();

}  // namespace zelto::exclude_object
