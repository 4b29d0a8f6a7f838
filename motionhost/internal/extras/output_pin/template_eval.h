// Outputs that follow a display template instead of a fixed value: the evaluator that
// renders the templates lives with the G-code macros. An output asks for it through
// LookupTemplateEval and hands it the SET_PIN ... TEMPLATE command; from then on the
// evaluator passes each rendered text to the output's text callback.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::extras::output_pin {

using TemplateTextCallback = std::function<void(const std::string& text)>;
using TemplateFlushCallback = std::function<void()>;

// The printer object "template_evaluator" as outputs use it.
class TemplateEvaluator {
 public:
  virtual ~TemplateEvaluator() = default;
  // Reads TEMPLATE from the command: an empty name stops the owner's template, an
  // unknown one is the command error "Unknown display_template '%s'", otherwise the
  // template with the command's other parameters replaces the owner's previous one.
  // `owner` identifies the output; the flush callback may be empty.
  virtual common::Status SetTemplate(const void* owner, gcode::GCodeCommand& gcmd, TemplateTextCallback text,
                                     TemplateFlushCallback flush) = 0;
};

// Filled by the program's start-up code with the G-code macro module's
// EnsureTemplateEvaluator: the evaluator of the printer, created and registered when
// missing. Empty while the program carries no macro module.
inline std::function<common::Result<std::shared_ptr<TemplateEvaluator>>(const configfile::ConfigWrapper&)>
    EnsureTemplateEvaluator;

// The evaluator: the object "template_evaluator" when it is one; else, when the module
// "gcode_macro" is registered, the one EnsureTemplateEvaluator gives (a failure is
// logged as "template_evaluator: %s" and gives none); else none.
std::shared_ptr<TemplateEvaluator> LookupTemplateEval(const configfile::ConfigWrapper& config);

}  // namespace zelto::extras::output_pin
