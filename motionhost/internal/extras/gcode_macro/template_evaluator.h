// The printer object "template_evaluator": outputs that follow a display template
// (SET_PIN and SET_FAN_SPEED with TEMPLATE, SET_LED_TEMPLATE) bind one here, and every
// half second each binding's template is rendered and its text handed to the owner.
//
// It has no section of its own: the output modules create it while they load, with
// EnsureTemplateEvaluator, and it reads every display_template section then.
//
// Threads: the reactor thread only (command handlers and the render timer).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/display_template.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::gcode_macro {

// Seconds between two render passes.
inline constexpr double kTemplateRenderInterval = 0.5;

using TemplateCallback = std::function<void(const std::string& text)>;
using TemplateFlush = std::function<void()>;

class PrinterTemplateEvaluator final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<PrinterTemplateEvaluator>> New(const configfile::ConfigWrapper& config);

  std::map<std::string, std::shared_ptr<DisplayTemplate>> GetTemplates() const { return templates_; }
  // Binds the template named by the command's TEMPLATE to `owner` (compared by value:
  // an object reference, or a list of an object and an index), rebinds it in place, or
  // with an empty TEMPLATE unbinds it. PARAM_* parameters override the template's
  // defaults. A failure changes no binding.
  common::Status SetTemplate(const value::Value& owner, const gcode::GCodeCommand& gcmd, TemplateCallback callback,
                             TemplateFlush flush = nullptr);
  // The number of bindings and whether the render timer exists.
  std::size_t BindingCount() const { return active_.size(); }
  bool TimerActive() const { return timer_ != nullptr; }

 private:
  struct ActiveTemplate {
    value::Value owner;
    std::shared_ptr<DisplayTemplate> tpl;
    Dict params;
    TemplateCallback callback;
    TemplateFlush flush;
  };

  PrinterTemplateEvaluator() = default;
  common::Result<Dict> ParseParams(const gcode::GCodeCommand& gcmd, const DisplayTemplate& tpl) const;
  void Remove(const value::Value& owner);
  double RenderPass(double eventtime);

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::shared_ptr<PrinterGCodeMacro> macro_;
  std::map<std::string, std::shared_ptr<DisplayTemplate>> templates_;
  std::vector<ActiveTemplate> active_;
  reactor::TimerPtr timer_;
};

// The registered "template_evaluator", created and registered when missing.
common::Result<std::shared_ptr<PrinterTemplateEvaluator>> EnsureTemplateEvaluator(
    const configfile::ConfigWrapper& config);

}  // namespace zelto::gcode_macro
