/*
 * Finds the evaluator that renders display templates for an output, and prefers one the printer
 * already has.
 */
#include "motionhost/internal/extras/output_pin/template_eval.h"

#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::output_pin {

std::shared_ptr<TemplateEvaluator> LookupTemplateEval(const configfile::ConfigWrapper& config) {
  configfile::ObjectPtr obj = config.GetPrinter()->LookupObjectDefault("template_evaluator", nullptr);
  if (auto eval = std::dynamic_pointer_cast<TemplateEvaluator>(obj)) return eval;
  // Calling an empty std::function throws, so the hook is tested first; without module or hook the
  // output simply has no evaluator.
  if (!printer::LookupModule("gcode_macro") || !EnsureTemplateEvaluator) return nullptr;
  auto eval = EnsureTemplateEvaluator(config);
  if (!eval) {
    logging::Exceptionf("template_evaluator: %s", eval.error().Message());
    return nullptr;
  }
  return *eval;
}

}  // namespace zelto::extras::output_pin
