// `[display_template NAME]`: a named template with default parameters (options
// "param_*", literal values) and a "text" option. The display builds one per section
// for its screens; the template evaluator renders them for outputs that follow a
// template.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"
#include "motionhost/internal/extras/gcode_macro/value.h"

namespace zelto::gcode_macro {

class DisplayTemplate {
 public:
  static common::Result<std::shared_ptr<DisplayTemplate>> New(const configfile::ConfigWrapper& config);

  // The second word of the section name.
  const std::string& name() const { return name_; }
  // A copy of the defaults, keyed by the full option name ("param_color").
  Dict GetParams() const { return params_; }
  // Renders with the defaults, then `kwargs`, placed over `context` (a parameter hides
  // a context entry of the same name). An override that is not a declared parameter
  // is the command error "Invalid parameter to display_template %s".
  common::Result<std::string> Render(const Dict& context, const Dict& kwargs) const;

 private:
  DisplayTemplate() = default;

  configfile::Printer* printer_ = nullptr;
  std::string name_;
  Dict params_;
  std::shared_ptr<Template> template_;
};

}  // namespace zelto::gcode_macro
