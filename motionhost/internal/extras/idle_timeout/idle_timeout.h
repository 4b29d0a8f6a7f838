// The printer object "idle_timeout": whether the host is printing. "Printing" while
// the tool head has moves queued or running, "Ready" once the queue has drained, and
// "Idle" after it stayed ready for the timeout and the idle script (by default heaters
// and motors off) has run. Each change is announced with an event that carries a print
// time from which listeners may act.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/toolhead/toolhead.h"

namespace zelto::idle_timeout {

inline constexpr double kDefaultTimeout = 600;
inline constexpr const char* kDefaultIdleGcode =
    "\n{% if 'heaters' in printer %}\n   TURN_OFF_HEATERS\n{% endif %}\nM84\n";
inline constexpr double kPinTime = 2.0;
inline constexpr double kReadyTimeout = 0.5;

class IdleTimeout final : public configfile::PrinterObject,
                          public configfile::StatusProvider,
                          public std::enable_shared_from_this<IdleTimeout> {
 public:
  static common::Result<std::shared_ptr<IdleTimeout>> New(const configfile::ConfigWrapper& config);
  ~IdleTimeout() override;

  value::Value GetStatus(double eventtime) override;
  const std::string& State() const { return state_; }
  double Timeout() const { return idle_timeout_; }

  void HandleReady();
  void HandleSyncPrintTime(std::span<const value::Value> args);
  double TimeoutHandler(double eventtime);
  common::Status CmdSetIdleTimeout(gcode::GCodeCommand& gcmd);

 private:
  IdleTimeout() = default;
  common::Status LoadIdleGcode(const configfile::ConfigWrapper& config);
  double CheckIdleTimeout(double eventtime);
  double TransitionIdleState(double eventtime);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::weak_ptr<toolhead::ToolHead> toolhead_;
  std::shared_ptr<gcode_macro::TemplateRenderer> idle_gcode_;
  reactor::TimerPtr timeout_timer_;
  double idle_timeout_ = kDefaultTimeout;
  std::string state_ = "Idle";
  double last_print_start_systime_ = 0;
};

void Register();

}  // namespace zelto::idle_timeout
