// `[delayed_gcode NAME]`: a G-code template run on a reactor timer, "initial_duration"
// seconds after the printer becomes ready (0: not until scheduled) or when
// UPDATE_DELAYED_GCODE ID=NAME DURATION=<s> schedules it. A script that schedules
// itself while it runs repeats; an update from outside always decides the next run,
// also one that comes while a run waits for the G-code lock: that run is still
// pending, so it is replaced (DURATION=0 cancels it) and does not run.
//
// Threads: the reactor thread only; the script takes the G-code lock through RunScript.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::gcode {
class GCodeDispatch;
}

namespace zelto::delayed_gcode {

class DelayedGcode final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<DelayedGcode>> New(const configfile::ConfigWrapper& config);

  const std::string& name() const { return name_; }
  // When the script runs next (reactor::kNever when idle or before ready).
  double NextRun() const { return timer_ ? timer_->waketime() : reactor::kNever; }

 private:
  DelayedGcode() = default;
  void HandleReady();
  double TimerEvent(double eventtime);
  common::Status CmdUpdateDelayedGcode(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  gcode::GCodeDispatch* gcode_ = nullptr;
  std::string name_;
  std::shared_ptr<gcode_macro::TemplateRenderer> timer_gcode_;
  double duration_ = 0;
  reactor::TimerPtr timer_;
  bool inside_timer_ = false;
  // Set by UPDATE_DELAYED_GCODE from the object's own script: the reactor ignores
  // changes to a timer while its callback runs, so the callback returns the next time.
  bool repeat_ = false;
  // Set while the script runs under the lock: only then is an update its own.
  bool own_script_ = false;
  // The wake time an update from outside asked for while a run was under way (or
  // waited for the lock, which drops that run).
  std::optional<double> outside_next_;
};

// Registers the module "delayed_gcode" (named sections only).
void Register();

}  // namespace zelto::delayed_gcode
