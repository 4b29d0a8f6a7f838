// What every filament sensor shares: reports of filament presence become actions. A
// runout while a job prints (optionally pausing it, then running a G-code template) and
// an insertion while none prints (running another template), each followed by a quiet
// window, nothing before 2 s after the printer became ready, a switch to turn the sensor
// off, QUERY_FILAMENT_SENSOR and SET_FILAMENT_SENSOR, and a status.
//
// Everything runs on the reactor.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::filament_switch_sensor {

// The pause request of the "pause_resume" object (also offered by stand-ins in tests).
class PauseRequester {
 public:
  virtual ~PauseRequester() = default;
  virtual void SendPauseCommand() = 0;
};

class RunoutHelper : public std::enable_shared_from_this<RunoutHelper> {
 public:
  // Reads the helper's options from the sensor's own section.
  static common::Result<std::shared_ptr<RunoutHelper>> New(const configfile::ConfigWrapper& config);

  // The single entry for state reports.
  void NoteFilamentPresent(double eventtime, bool present);
  // {"filament_detected", "enabled"}
  value::Value GetStatus(double eventtime) const;
  const std::string& Name() const { return name_; }

 private:
  RunoutHelper() = default;
  void RunoutEventHandler(double eventtime);
  void InsertEventHandler();
  void ExecGcode(const std::string& prefix, gcode_macro::Template& script);
  common::Status CmdQuery(gcode::GCodeCommand& gcmd);
  common::Status CmdSet(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::string name_;
  bool runout_pause_ = true;
  std::shared_ptr<gcode_macro::Template> runout_gcode_;
  std::shared_ptr<gcode_macro::Template> insert_gcode_;
  double pause_delay_ = 0.5;
  double event_delay_ = 3.0;
  double min_event_systime_ = reactor::kNever;
  bool filament_present_ = false;
  bool sensor_enabled_ = true;
};

}  // namespace zelto::extras::filament_switch_sensor
