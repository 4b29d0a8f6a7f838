// The "print_stats" printer object: the record of the current print. The virtual SD
// card tells it when a print starts, pauses and finishes; it keeps the state, the file
// name, the total time, the printing time (without pauses and without the time before
// the first extrusion), the filament used and the layer numbers a slicer passes in.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::print_stats {

class PrintStats final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<PrintStats>> New(const configfile::ConfigWrapper& config);

  void SetCurrentFile(const std::string& filename);
  void Reset();
  void NoteStart();
  void NotePause();
  void NoteComplete() { NoteFinish("complete", ""); }
  void NoteError(const std::string& message) { NoteFinish("error", message); }
  void NoteCancel() { NoteFinish("cancelled", ""); }

  // Counts the filament and the durations up to `eventtime` before it reports.
  value::Value GetStatus(double eventtime) override;
  const std::string& State() const { return state_; }

  common::Status CmdSetPrintStatsInfo(gcode::GCodeCommand& gcmd);

 private:
  explicit PrintStats(configfile::Printer* printer);
  // The extruder's G-code position and the extrude factor.
  std::pair<double, double> GcodeStatus(double eventtime);
  void UpdateFilamentUsage(double eventtime);
  void NoteFinish(const std::string& state, const std::string& message);

  configfile::Printer* printer_;
  reactor::Reactor* reactor_;
  std::weak_ptr<configfile::StatusProvider> gcode_move_;
  std::string filename_;
  std::string error_message_;
  std::string state_ = "standby";
  double prev_pause_duration_ = 0;
  double last_epos_ = 0;
  double filament_used_ = 0;
  double total_duration_ = 0;
  std::optional<double> print_start_time_;
  std::optional<double> last_pause_time_;
  double init_duration_ = 0;
  std::optional<std::int64_t> info_total_layer_;
  std::optional<std::int64_t> info_current_layer_;
};

// Loads (or finds) the "print_stats" object for a module that reports to it.
common::Result<std::shared_ptr<PrintStats>> Load(const configfile::ConfigWrapper& config);

// Registers the module "print_stats".
void Register();

}  // namespace zelto::print_stats
