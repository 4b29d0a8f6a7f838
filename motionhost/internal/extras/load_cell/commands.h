// The G-code commands of a load cell (LOAD_CELL_TARE, LOAD_CELL_CALIBRATE,
// LOAD_CELL_READ, LOAD_CELL_DIAGNOSTIC) and the guided calibration that
// LOAD_CELL_CALIBRATE starts: four temporary commands (TARE, CALIBRATE, ACCEPT, ABORT)
// that lead from an unloaded reading to one under a known weight and, on acceptance,
// store the counts per gram and tare in the load cell and in the pending changes of the
// configuration file. Only one calibration runs at a time in the whole printer, since
// its commands have fixed names.
//
// Everything runs on the reactor as G-code commands; the averaging pauses the reactor.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::load_cell {

class LoadCell;

class LoadCellCommandHelper {
 public:
  // Registers the four commands on LOAD_CELL = the load cell's name (and, for a
  // one-word section, without the parameter too). `load_cell` owns the helper.
  static common::Result<std::unique_ptr<LoadCellCommandHelper>> New(const configfile::ConfigWrapper& config,
                                                                    LoadCell* load_cell);

  common::Status CmdTare(gcode::GCodeCommand& gcmd);
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdRead(gcode::GCodeCommand& gcmd);
  common::Status CmdDiagnostic(gcode::GCodeCommand& gcmd);

 private:
  LoadCellCommandHelper() = default;
  printer::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  LoadCell* load_cell_ = nullptr;
};

class LoadCellGuidedCalibrationHelper : public std::enable_shared_from_this<LoadCellGuidedCalibrationHelper> {
 public:
  // Registers the session's commands; fails while another calibration runs.
  static common::Result<std::shared_ptr<LoadCellGuidedCalibrationHelper>> New(printer::Printer* printer,
                                                                              LoadCell* load_cell);

  common::Status CmdTare(gcode::GCodeCommand& gcmd);
  common::Status CmdCalibrate(gcode::GCodeCommand& gcmd);
  common::Status CmdAccept(gcode::GCodeCommand& gcmd);
  common::Status CmdAbort(gcode::GCodeCommand& gcmd);

 private:
  LoadCellGuidedCalibrationHelper() = default;
  void UnregisterCommands();

  printer::Printer* printer_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  LoadCell* load_cell_ = nullptr;
  std::optional<double> tare_counts_;
  std::optional<double> counts_per_gram_;
  double tare_percent_ = 0;
};

}  // namespace zelto::load_cell
