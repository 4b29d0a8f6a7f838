/*
 * Turns a display_template config section into an object holding parsed defaults and a loaded
 * template, then renders it by merging context, defaults and overrides into one dict. New returns
 * an object only after each step has succeeded, so Render can rely on the template being set.
 */
#include "motionhost/internal/extras/gcode_macro/display_template.h"

#include <sstream>
#include <vector>

#include "motionhost/internal/extras/gcode_macro/literal.h"

namespace zelto::gcode_macro {

common::Result<std::shared_ptr<DisplayTemplate>> DisplayTemplate::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  const std::string& section = config.GetName();
  std::vector<std::string> words;
  std::istringstream in(section);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() != 2) return common::Fail(printer->ConfigError("Section name '%s' is not valid", section));

  // make_shared could not reach the private constructor.
  std::shared_ptr<DisplayTemplate> t(new DisplayTemplate());
  t->printer_ = printer;
  t->name_ = words[1];
  for (const std::string& option : config.GetPrefixOptions("param_")) {
    const std::string text = TRY(config.Get(option));
    auto v = LiteralEval(text);
    if (!v) {
      return common::Fail(
          printer->ConfigError("Option '%s' in section '%s' is not a valid literal", option, section));
    }
    t->params_.Set(option, std::move(*v));
  }
  std::shared_ptr<PrinterGCodeMacro> macro = TRY(LoadGCodeMacro(config));
  t->template_ = TRY(macro->LoadTemplate(config, "text"));
  return t;
}

common::Result<std::string> DisplayTemplate::Render(const Dict& context, const Dict& kwargs) const {
  Dict params = params_;
  for (const auto& [name, v] : kwargs) params.Set(name, v);
  // Setting a declared name replaces its entry, so the copy grows only for an undeclared one: with
  // one default, overriding it keeps the size at 1, while another name makes it 2 and fails.
  if (params.size() > params_.size()) {
    return common::Fail(printer_->CommandError("Invalid parameter to display_template %s", name_));
  }
  Dict full = context;
  for (const auto& [name, v] : params) full.Set(name, v);
  return template_->RenderWithContext(&full);
}

}  // namespace zelto::gcode_macro
