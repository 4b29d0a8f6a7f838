#include "motionhost/internal/extras/gcode_macro/template_evaluator.h"

#include <algorithm>

#include "motionhost/internal/extras/gcode_macro/literal.h"
#include "motionhost/internal/logging/logging.h"

namespace zelto::gcode_macro {

common::Result<std::shared_ptr<PrinterTemplateEvaluator>> PrinterTemplateEvaluator::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterTemplateEvaluator> e(new PrinterTemplateEvaluator());
  e->macro_ = TRY(LoadGCodeMacro(config));
  e->printer_ = config.GetPrinter();
  e->reactor_ = e->printer_->GetReactor();
  for (const configfile::ConfigWrapper& section : config.GetPrefixSections("display_template ")) {
    std::shared_ptr<DisplayTemplate> t = TRY(DisplayTemplate::New(section));
    e->templates_[t->name()] = std::move(t);
  }
  return e;
}

common::Result<std::shared_ptr<PrinterTemplateEvaluator>> EnsureTemplateEvaluator(
    const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  if (configfile::ObjectPtr obj = printer->LookupObjectDefault("template_evaluator", nullptr)) {
    auto e = std::dynamic_pointer_cast<PrinterTemplateEvaluator>(obj);
    if (!e) return common::Fail(printer->ConfigError("Internal error: template_evaluator object has wrong type"));
    return e;
  }
  std::shared_ptr<PrinterTemplateEvaluator> e = TRY(PrinterTemplateEvaluator::New(config));
  RETURN_IF_ERROR(printer->AddObject("template_evaluator", e));
  return e;
}

common::Status PrinterTemplateEvaluator::SetTemplate(const value::Value& owner, const gcode::GCodeCommand& gcmd,
                                                     TemplateCallback callback, TemplateFlush flush) {
  const std::string name = TRY(gcmd.Get("TEMPLATE"));
  if (name.empty()) {
    Remove(owner);
    return common::Ok();
  }
  auto it = templates_.find(name);
  if (it == templates_.end()) return common::Fail(printer_->CommandError("Unknown display_template '%s'", name));
  Dict params = TRY(ParseParams(gcmd, *it->second));
  ActiveTemplate binding{owner, it->second, std::move(params), std::move(callback), std::move(flush)};
  auto same = std::find_if(active_.begin(), active_.end(), [&](const ActiveTemplate& a) { return a.owner == owner; });
  if (same != active_.end()) {
    *same = std::move(binding);
  } else {
    active_.push_back(std::move(binding));
  }
  if (!timer_) timer_ = reactor_->RegisterTimer([this](double eventtime) { return RenderPass(eventtime); }, reactor::kNow);
  return common::Ok();
}

common::Result<Dict> PrinterTemplateEvaluator::ParseParams(const gcode::GCodeCommand& gcmd,
                                                           const DisplayTemplate& tpl) const {
  const Dict defaults = tpl.GetParams();
  Dict overrides;
  for (const auto& [key, raw] : gcmd.GetCommandParameters()) {
    if (!key.starts_with("PARAM_")) continue;
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (defaults.Find(name) == nullptr) {
      return common::Fail(printer_->CommandError("Invalid display_template parameter: %s", name));
    }
    auto v = LiteralEval(raw);
    if (!v && v.error().Is(kNotFiniteLiteral)) return common::Fail(gcmd.NotFiniteError(key));
    if (!v) return common::Fail(printer_->CommandError("Unable to parse '%s' as a literal", raw));
    overrides.Set(name, std::move(*v));
  }
  return overrides;
}

void PrinterTemplateEvaluator::Remove(const value::Value& owner) {
  std::erase_if(active_, [&](const ActiveTemplate& a) { return a.owner == owner; });
  if (active_.empty() && timer_) {
    reactor_->UnregisterTimer(timer_);
    timer_.reset();
  }
}

double PrinterTemplateEvaluator::RenderPass(double eventtime) {
  if (active_.empty()) {
    if (timer_) reactor_->UnregisterTimer(timer_);
    timer_.reset();
    return reactor::kNever;
  }
  // One context for the pass: every binding sees the printer at the same moment. The
  // bindings are copied, so an owner may bind or unbind from inside its callback.
  const Dict context = macro_->CreateTemplateContext(eventtime);
  const std::vector<ActiveTemplate> pass = active_;
  std::vector<const TemplateFlush*> flushes;
  for (const ActiveTemplate& a : pass) {
    if (!a.tpl || !a.callback) continue;
    auto text = a.tpl->Render(context, a.params);
    if (!text) logging::Exceptionf("display template render error");
    a.callback(text ? *text : std::string());
    if (a.flush) flushes.push_back(&a.flush);
  }
  for (const TemplateFlush* flush : flushes) (*flush)();
  return eventtime + kTemplateRenderInterval;
}

}  // namespace zelto::gcode_macro
