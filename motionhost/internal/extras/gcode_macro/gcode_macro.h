// The printer object "gcode_macro" (`PrinterGCodeMacro`): the one place where a
// configured option becomes a compiled template and where the context that templates
// render in is built (the status view `printer` and the four action callables); and
// `GCodeMacro`, one `[gcode_macro NAME]` section: a G-code command whose body is a
// template, with variables of its own, SET_GCODE_VARIABLE and an optional rename of
// the command it takes over.
//
// How other modules load a templated option (homing override, idle timeout, button
// scripts, the SD-card error script, ...): while their section loads,
//
//   auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
//   std::shared_ptr<gcode_macro::TemplateRenderer> script =
//       TRY(macro->LoadTemplate(config, "gcode", "default text"));
//
// and when their event fires, `script->Render()` gives the G-code text (or an error
// already logged), which they run with RunScript of the dispatch from a timer or an
// event, or RunScriptFromCommand inside a running command. Code that adds entries of
// its own to the context keeps the `Template` and uses CreateTemplateContext and
// RenderWithContext.
//
// Threads: everything here runs on the reactor thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/gcode_macro/template.h"
#include "motionhost/internal/extras/gcode_macro/value.h"
#include "motionhost/internal/gcode/command.h"

namespace zelto::gcode {
class GCodeDispatch;
}

namespace zelto::gcode_macro {

class PrinterGCodeMacro;

// What every templated option is to the module that owns it: a text produced on demand.
class TemplateRenderer {
 public:
  virtual ~TemplateRenderer() = default;
  // The rendered text, unchanged; a failure has been logged and is a command error.
  virtual common::Result<std::string> Render() = 0;
};

// A script that is its text as it stands: what a templated option becomes on a host
// without the macro module.
class StaticTemplate final : public TemplateRenderer {
 public:
  explicit StaticTemplate(std::string text) : text_(std::move(text)) {}
  common::Result<std::string> Render() override { return text_; }

 private:
  std::string text_;
};

// A compiled option. Immutable after loading; any number of renders, one at a time.
class Template final : public TemplateRenderer {
 public:
  Template(PrinterGCodeMacro* macro, std::string name, std::shared_ptr<const CompiledTemplate> compiled)
      : macro_(macro), name_(std::move(name)), compiled_(std::move(compiled)) {}

  // "section:option", the name that load and render errors carry.
  const std::string& name() const { return name_; }

  // A new default context (see PrinterGCodeMacro::CreateTemplateContext).
  Dict CreateTemplateContext(std::optional<double> eventtime = std::nullopt) const;
  common::Result<std::string> Render() override;
  // Renders in a new default context with every entry of `context` placed over it.
  // Null renders like Render(). The caller's dict is never changed.
  common::Result<std::string> RenderWithContext(const Dict* context) const;
  common::Result<std::string> RenderContext(const Dict& context) const { return RenderWithContext(&context); }
  // Renders and, when that succeeds, runs the text inside the running command (the
  // G-code lock is held by the caller). A render failure runs nothing.
  common::Status RunGcodeFromCommand() const;

 private:
  // A macro builds its context with the defaults between its variables and its
  // parameters, and renders with exactly that.
  friend class GCodeMacro;
  // Renders with `context` as the top-level scope.
  common::Result<std::string> RenderIn(Dict& context) const;

  PrinterGCodeMacro* macro_;
  std::string name_;
  std::shared_ptr<const CompiledTemplate> compiled_;
  // The failure last logged, so a template that keeps failing does not flood the log.
  mutable std::string last_logged_error_;
};

// The status view of one context: each object's status is taken once, at one event
// time, the first time a template names it.
class GetStatusWrapper final : public StatusView {
 public:
  GetStatusWrapper(configfile::Printer* printer, std::optional<double> eventtime)
      : printer_(printer), eventtime_(eventtime) {}

  Value Lookup(std::string_view name) const override;
  bool Contains(std::string_view name) const override;
  std::vector<std::string> Names() const override;

 private:
  configfile::Printer* printer_;
  mutable std::optional<double> eventtime_;
  mutable std::vector<std::pair<std::string, Value>> cache_;
};

class PrinterGCodeMacro final : public configfile::PrinterObject {
 public:
  // The loader of the plain section "gcode_macro" (and of the object made on demand).
  static common::Result<std::shared_ptr<PrinterGCodeMacro>> New(const configfile::ConfigWrapper& config);

  configfile::Printer* printer() const { return printer_; }
  gcode::GCodeDispatch* gcode() const { return gcode_; }

  // Reads `option` of the section (required unless a default text is given) and
  // compiles it as the template "section:option". A syntax error is the configuration
  // error "Error loading template '%s'\nline %d: %s # %s".
  common::Result<std::shared_ptr<Template>> LoadTemplate(const configfile::ConfigWrapper& config,
                                                         std::string_view option,
                                                         std::optional<std::string> default_text = std::nullopt);
  // The five default entries: `printer` (a new status view at `eventtime`, or at the
  // clock's reading on its first use) and the action callables.
  Dict CreateTemplateContext(std::optional<double> eventtime = std::nullopt);

 private:
  PrinterGCodeMacro(configfile::Printer* printer, gcode::GCodeDispatch* gcode) : printer_(printer), gcode_(gcode) {}
  void AddActions(Dict& context);

  configfile::Printer* printer_;
  gcode::GCodeDispatch* gcode_;
};

// The registered "gcode_macro" object, created when missing; the way every module
// reaches the template loader.
common::Result<std::shared_ptr<PrinterGCodeMacro>> LoadGCodeMacro(const configfile::ConfigWrapper& config);

// One `[gcode_macro NAME]` section.
class GCodeMacro final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  static common::Result<std::shared_ptr<GCodeMacro>> New(const configfile::ConfigWrapper& config);

  // The command name: NAME in upper case.
  const std::string& alias() const { return alias_; }
  // Every variable under its name.
  value::Value GetStatus(double eventtime) override;
  std::shared_ptr<const Dict> variables() const { return variables_; }

 private:
  GCodeMacro(configfile::Printer* printer, gcode::GCodeDispatch* gcode) : printer_(printer), gcode_(gcode) {}
  common::Status HandleConnect();
  common::Status Cmd(gcode::GCodeCommand& gcmd);
  common::Status CmdSetGcodeVariable(gcode::GCodeCommand& gcmd);

  configfile::Printer* printer_;
  gcode::GCodeDispatch* gcode_;
  std::string alias_;
  std::shared_ptr<Template> template_;
  std::optional<std::string> rename_existing_;
  std::string cmd_desc_;
  bool in_script_ = false;
  // Replaced as a whole on every change, so a context built earlier keeps its values.
  std::shared_ptr<const Dict> variables_ = std::make_shared<const Dict>();
  // The status form of variables_, built when they change.
  value::Value status_ = value::Map{};
};

// Fails unless every value inside `v` has a JSON form (the check that macro variables
// pass before they are stored).
common::Status ValidateJSONLiteral(const Value& v);

// An event handler without arguments whose failure fails the event (the connect and
// ready handlers of macros and delayed G-code).
configfile::EventHandler StatusEventHandler(std::function<common::Status()> fn);

// Registers the module "gcode_macro": the plain section makes the PrinterGCodeMacro,
// each named section a GCodeMacro.
void Register();

}  // namespace zelto::gcode_macro
