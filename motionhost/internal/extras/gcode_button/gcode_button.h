// The "gcode_button NAME" printer objects: a physical input turned into a named button.
// Each debounced press or release runs a configured G-code script, QUERY_BUTTON reports
// the state, and the status object publishes it as "PRESSED" or "RELEASED" (the printer
// server reads its opening sensor this way).
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/gcode/dispatch.h"

namespace zelto::gcode_button {

class GCodeButton final : public configfile::PrinterObject,
                          public configfile::StatusProvider,
                          public std::enable_shared_from_this<GCodeButton> {
 public:
  static common::Result<std::shared_ptr<GCodeButton>> New(const configfile::ConfigWrapper& config);

  value::Value GetStatus(double eventtime) override;
  // A debounced change: records the state, then runs the matching script; a failing
  // script is logged and never ends the host.
  void ButtonCallback(double eventtime, int state);
  const std::string& Name() const { return name_; }

 private:
  GCodeButton() = default;
  const char* StateText() const { return last_state_ != 0 ? "PRESSED" : "RELEASED"; }

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  std::string pin_;
  int last_state_ = 0;
  std::shared_ptr<gcode_macro::Template> press_template_;
  std::shared_ptr<gcode_macro::Template> release_template_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
};

// Registers the prefix loader of "gcode_button NAME".
void Register();

}  // namespace zelto::gcode_button
