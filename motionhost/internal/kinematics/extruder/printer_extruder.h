// A printer extruder: the heater, the extrusion limits that the tool head applies to
// every move with filament motion, the trapezoid queue of its filament motion and,
// optionally, its stepper. Extruder 0 becomes the tool head's active extruder; the
// others wait for ACTIVATE_EXTRUDER. Each also serves M104/M109 (extruder 0 only),
// ACTIVATE_EXTRUDER and the sensor-switch endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/chelper/handles.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/heaters/heater.h"
#include "motionhost/internal/extras/motion_report/motion_report.h"
#include "motionhost/internal/extras/motion_queuing/motion_queuing.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/kinematics/extruder/extruder_stepper.h"
#include "motionhost/internal/toolhead/extra_axis.h"
#include "motionhost/internal/toolhead/move.h"

namespace zelto::extruder {

inline constexpr std::string_view kExtrudeBelowMinTemp =
    "Extrude below minimum temp\nSee the 'min_extrude_temp' config option for details";

// The limits of one extruder, computed together from its options.
struct ExtruderLimits {
  double nozzle_diameter = 0;
  double filament_area = 0;
  double max_extrude_ratio = 0;
  double max_e_velocity = 0;
  double max_e_accel = 0;
  double max_e_dist = 0;
  double instant_corner_v = 0;
};

// Reads the limit options; the tool-head maxima give the extrude-only defaults.
common::Result<ExtruderLimits> ReadExtruderLimits(const configfile::ConfigWrapper& config, double max_velocity,
                                                  double max_accel);
// Refuses or limits a move with filament motion on coordinate axis_index.
common::Status CheckMoveLimits(const ExtruderLimits& limits, toolhead::Move& move, int axis_index, bool can_extrude);
// The squared junction speed limit the filament imposes between two moves.
double ExtruderJunction(const ExtruderLimits& limits, const toolhead::Move& prev, const toolhead::Move& move,
                        int axis_index);

class PrinterExtruder final : public configfile::PrinterObject,
                              public configfile::StatusProvider,
                              public statistics::StatsProvider,
                              public toolhead::ExtraAxis,
                              public motion_report::TrapqOwner,
                              public std::enable_shared_from_this<PrinterExtruder> {
 public:
  static common::Result<std::shared_ptr<PrinterExtruder>> New(const configfile::ConfigWrapper& config,
                                                              int extruder_num);

  // toolhead::ExtraAxis
  double CalcJunction(const toolhead::Move& prev, const toolhead::Move& move, int axis_index) override;
  common::Status CheckMove(toolhead::Move& move, int axis_index) override;
  std::string GetName() const override { return name_; }
  void ProcessMove(double print_time, const toolhead::Move& move, int axis_index) override;

  const heaters::HeaterPtr& GetHeater() const { return heater_; }
  // motion_report::TrapqOwner: the live filament speed and the move dump read it.
  chelper::Trapq GetTrapq() const override { return trapq_; }
  std::string GetAxisGcodeID() const { return "E"; }
  double FindPastPosition(double print_time) const;
  double LastPosition() const { return last_position_; }
  const std::shared_ptr<ExtruderStepper>& GetExtruderStepper() const { return extruder_stepper_; }
  const ExtruderLimits& Limits() const { return limits_; }
  std::optional<common::Error> TakeMoveError() { return std::exchange(move_err_, std::nullopt); }

  // statistics::StatsProvider: the heater's line.
  std::pair<bool, std::string> Stats(double eventtime) override { return heater_->Stats(eventtime); }
  value::Value GetStatus(double eventtime) override;

 private:
  PrinterExtruder() = default;
  common::Status CmdM104(gcode::GCodeCommand& gcmd, bool wait);
  common::Status CmdActivateExtruder(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  double last_position_ = 0;
  heaters::HeaterPtr heater_;
  ExtruderLimits limits_;
  chelper::Trapq trapq_;
  motion_queuing::TrapqAppendFn trapq_append_ = nullptr;
  std::shared_ptr<ExtruderStepper> extruder_stepper_;
  std::optional<common::Error> move_err_;
};

// Creates every extruder of the configuration ("extruder", "extruder1", ... or the
// "extruder <name>" sections); the tool-head objects' set-up calls it.
common::Status AddPrinterObjects(const configfile::ConfigWrapper& config);

// SET_PRESSURE_ADVANCE without EXTRUDER: the active extruder's own stepper.
common::Status CmdDefaultSetPressureAdvance(configfile::Printer& printer, gcode::GCodeCommand& gcmd);

// Switches an extruder heater's sensor to a built-in platinum table; the reply's
// "message". Runs on the reactor.
common::Result<std::string> SwitchSensor(const heaters::HeaterPtr& heater, const std::string& sensor_type);

}  // namespace zelto::extruder
