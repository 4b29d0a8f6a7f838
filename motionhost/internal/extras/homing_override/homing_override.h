// [homing_override]: G28 for the named axes runs a G-code script instead; a G28 that the
// script itself issues reaches the homing it replaced.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/homing/homing.h"

namespace zelto::extras::homing_override {

class HomingOverride final : public configfile::PrinterObject, public std::enable_shared_from_this<HomingOverride> {
 public:
  static common::Result<std::shared_ptr<HomingOverride>> New(const configfile::ConfigWrapper& config);
  common::Status CmdG28(gcode::GCodeCommand& gcmd);

 private:
  HomingOverride() = default;
  common::Status RunScript(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_ = nullptr;
  std::array<std::optional<double>, 3> start_pos_;
  std::string axes_;
  std::shared_ptr<gcode_macro::Template> template_;
  bool in_script_ = false;
  homing::GcodeHandler prev_g28_;
};

// Registers the module "homing_override".
void Register();

}  // namespace zelto::extras::homing_override
