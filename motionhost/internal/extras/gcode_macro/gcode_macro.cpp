#include "motionhost/internal/extras/gcode_macro/gcode_macro.h"

#include <algorithm>
#include <utility>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/builtins.h"
#include "motionhost/internal/extras/gcode_macro/expr.h"
#include "motionhost/internal/extras/gcode_macro/literal.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::gcode_macro {

namespace {

// The text of line `number` (from 1), or empty when there is no such line.
std::string LineOf(std::string_view script, int number) {
  if (number < 1) return {};
  int line = 1;
  std::size_t start = 0;
  while (line < number) {
    std::size_t nl = script.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
    ++line;
  }
  std::size_t end = script.find('\n', start);
  return std::string(script.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The first positional argument as output text, or `def`.
std::string FirstArgument(std::span<const Value> args, std::string_view def) {
  return args.empty() ? std::string(def) : RenderValue(args[0]);
}

common::Result<gcode::GCodeDispatch*> LookupDispatch(configfile::Printer* printer) {
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  return gcode;
}

// Clears a flag however the scope ends.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

value::Value StatusOf(const Dict& variables) {
  value::Map out;
  for (const auto& [name, v] : variables) out.Set(name, ToHost(v));
  return value::Value(std::move(out));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Template

Dict Template::CreateTemplateContext(std::optional<double> eventtime) const {
  return macro_->CreateTemplateContext(eventtime);
}

common::Result<std::string> Template::Render() { return RenderWithContext(nullptr); }

common::Result<std::string> Template::RenderWithContext(const Dict* context) const {
  Dict full = CreateTemplateContext();
  if (context != nullptr) {
    for (const auto& [name, v] : *context) full.Set(name, v);
  }
  return RenderIn(full);
}

common::Result<std::string> Template::RenderIn(Dict& context) const {
  auto out = compiled_->Render(context);
  if (out) {
    last_logged_error_.clear();
    return out;
  }
  const std::string& reason = out.error().Message();
  // A display template renders twice a second: one that keeps failing the same way is
  // logged once, and again only after it rendered or failed otherwise.
  if (reason != last_logged_error_) {
    last_logged_error_ = reason;
    logging::Exceptionf("%s", common::Sprintf("Error evaluating '%s': %s", name_, reason));
  }
  return common::Fail(errors::NewCommandError("Error evaluating '%s': %s", name_, reason));
}

common::Status Template::RunGcodeFromCommand() const {
  std::string text = TRY(RenderWithContext(nullptr));
  return macro_->gcode()->RunScriptFromCommand(text);
}

// ---------------------------------------------------------------------------------------
// GetStatusWrapper

Value GetStatusWrapper::Lookup(std::string_view raw_name) const {
  const std::string name(gcode::TrimSpace(raw_name));
  for (const auto& [cached, v] : cache_) {
    if (cached == name) return v;
  }
  configfile::ObjectPtr obj = printer_->LookupObjectDefault(name, nullptr);
  auto* provider = dynamic_cast<configfile::StatusProvider*>(obj.get());
  if (provider == nullptr) return Value::Undefined();
  reactor::Reactor* reactor = printer_->GetReactor();
  if (!eventtime_) eventtime_ = reactor != nullptr ? reactor->Monotonic() : 0.;
  value::Value status;
  {
    // A status operation that waited for anything would let the printer change half-way
    // through the snapshot that this render reads.
    reactor::PreventPause guard = reactor != nullptr ? reactor->AssertNoPause() : reactor::PreventPause();
    status = provider->GetStatus(*eventtime_);
  }
  if (!status.IsMap()) return Value::Undefined();
  // Host maps and lists never change once built, so the snapshot is shared, not copied:
  // the owner's later changes build new ones.
  Value v = Value::FromHost(status);
  cache_.emplace_back(name, v);
  return v;
}

bool GetStatusWrapper::Contains(std::string_view name) const { return !Lookup(name).IsUndefined(); }

std::vector<std::string> GetStatusWrapper::Names() const {
  std::vector<std::string> names;
  for (const configfile::Object& o : printer_->LookupObjects("")) {
    if (Contains(o.name)) names.push_back(o.name);
  }
  return names;
}

// ---------------------------------------------------------------------------------------
// PrinterGCodeMacro

common::Result<std::shared_ptr<PrinterGCodeMacro>> PrinterGCodeMacro::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  gcode::GCodeDispatch* gcode = TRY(LookupDispatch(printer));
  return std::shared_ptr<PrinterGCodeMacro>(new PrinterGCodeMacro(printer, gcode));
}

common::Result<std::shared_ptr<Template>> PrinterGCodeMacro::LoadTemplate(const configfile::ConfigWrapper& config,
                                                                          std::string_view option,
                                                                          std::optional<std::string> default_text) {
  const std::string name = common::Sprintf("%s:%s", config.GetName(), option);
  const std::string script = default_text ? TRY(config.Get(option, configfile::Default(value::Value(*default_text))))
                                          : TRY(config.Get(option));
  auto compiled = CompiledTemplate::Compile(script);
  if (compiled) return std::make_shared<Template>(this, name, std::move(*compiled));
  const common::Error& err = compiled.error();
  if (const auto* syntax = err.As<TemplateSyntaxError>()) {
    // A configuration error, so that start-up halts with the message and the restart
    // hint instead of treating a broken configuration as a failed command.
    return common::Fail(errors::NewConfigError("Error loading template '%s'\nline %s: %s # %s", name,
                                               std::to_string(syntax->line), LineOf(script, syntax->line),
                                               syntax->message));
  }
  return common::Fail(errors::NewConfigError("Error loading template '%s': %s", name, err.Message()));
}

Dict PrinterGCodeMacro::CreateTemplateContext(std::optional<double> eventtime) {
  Dict context;
  context.Set("printer", Value::Status(std::make_shared<GetStatusWrapper>(printer_, eventtime)));
  AddActions(context);
  return context;
}

void PrinterGCodeMacro::AddActions(Dict& context) {
  using Args = std::span<const Value>;
  context.Set("action_emergency_stop",
              Value::Callable("action_emergency_stop", [this](Args args, const Dict&) -> common::Result<Value> {
                printer_->InvokeShutdown(
                    common::Sprintf("Shutdown due to %s", FirstArgument(args, "action_emergency_stop")));
                return Value::String("");
              }));
  context.Set("action_respond_info",
              Value::Callable("action_respond_info", [this](Args args, const Dict&) -> common::Result<Value> {
                gcode_->RespondInfo(FirstArgument(args, ""), true);
                return Value::String("");
              }));
  context.Set("action_raise_error",
              Value::Callable("action_raise_error", [](Args args, const Dict&) -> common::Result<Value> {
                return common::Fail(errors::NewCommandError("%s", FirstArgument(args, "")));
              }));
  context.Set("action_call_remote_method",
              Value::Callable("action_call_remote_method", [this](Args args, const Dict& kwargs)
                                                                -> common::Result<Value> {
                if (args.empty()) return Value::String("");
                auto* webhooks =
                    dynamic_cast<webhooks::WebHooks*>(printer_->LookupObjectDefault("webhooks", nullptr).get());
                if (webhooks == nullptr) return Value::String("");
                value::Map params;
                for (const auto& [name, v] : kwargs) params.Set(name, ToHost(v));
                if (auto st = webhooks->CallRemoteMethod(RenderValue(args[0]), params); !st) {
                  logging::Errorf("Remote Call Error");
                  logging::Debugf("%s", st.error().Message());
                }
                return Value::String("");
              }));
}

common::Result<std::shared_ptr<PrinterGCodeMacro>> LoadGCodeMacro(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  configfile::ObjectPtr obj = TRY(printer->LoadObject(config, "gcode_macro"));
  auto macro = std::dynamic_pointer_cast<PrinterGCodeMacro>(obj);
  if (!macro) return common::Fail(printer->ConfigError("Internal error: gcode_macro object has wrong type"));
  return macro;
}

// ---------------------------------------------------------------------------------------
// GCodeMacro

common::Result<std::shared_ptr<GCodeMacro>> GCodeMacro::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  const std::string& section = config.GetName();
  const std::vector<std::string> words = configfile::SectionWords(section);
  if (words.size() > 2) {
    return common::Fail(printer->ConfigError("Name of section '%s' contains illegal whitespace", section));
  }
  if (words.size() < 2) return common::Fail(printer->ConfigError("Section name '%s' is not valid", section));
  const std::string name = words[1];

  std::shared_ptr<PrinterGCodeMacro> macro = TRY(LoadGCodeMacro(config));
  std::shared_ptr<GCodeMacro> m(new GCodeMacro(printer, nullptr));
  m->alias_ = gcode::ToUpper(name);
  m->template_ = TRY(macro->LoadTemplate(config, "gcode"));
  m->gcode_ = TRY(LookupDispatch(printer));
  if (config.GetFileConfig().HasOption(section, "rename_existing")) {
    m->rename_existing_ = TRY(config.Get("rename_existing"));
  }
  m->cmd_desc_ = TRY(config.Get("description", configfile::Default(value::Value("G-Code macro"))));

  GCodeMacro* raw = m.get();
  if (m->rename_existing_) {
    if (gcode::IsTraditionalGcode(m->alias_) != gcode::IsTraditionalGcode(*m->rename_existing_)) {
      return common::Fail(printer->ConfigError("G-Code macro rename of different types ('%s' vs '%s')", m->alias_,
                                               *m->rename_existing_));
    }
    // The command to take over may belong to a section further down the file.
    printer->RegisterEventHandler("zelto:connect", StatusEventHandler([raw] { return raw->HandleConnect(); }));
  } else {
    RETURN_IF_ERROR(m->gcode_->RegisterCommand(
        m->alias_, [raw](gcode::GCodeCommand& g) { return raw->Cmd(g); }, {gcode::Desc(m->cmd_desc_)}));
  }
  RETURN_IF_ERROR(m->gcode_->RegisterMuxCommand(
      "SET_GCODE_VARIABLE", "MACRO", name, [raw](gcode::GCodeCommand& g) { return raw->CmdSetGcodeVariable(g); },
      "Set the value of a G-Code macro variable"));

  Dict variables;
  for (const std::string& option : config.GetPrefixOptions("variable_")) {
    const std::string text = TRY(config.Get(option));
    auto v = LiteralEval(text);
    common::Status valid = v ? ValidateJSONLiteral(*v) : common::Status(common::Fail(v.error()));
    if (!valid) {
      return common::Fail(printer->ConfigError("Option '%s' in section '%s' is not a valid literal: %s", option,
                                               section, valid.error().Message()));
    }
    variables.Set(option.substr(9), std::move(*v));
  }
  m->variables_ = std::make_shared<const Dict>(std::move(variables));
  m->status_ = StatusOf(*m->variables_);
  return m;
}

common::Status GCodeMacro::HandleConnect() {
  gcode::GCodeDispatch::Replaced replaced = TRY(gcode_->ReplaceCommand(alias_, nullptr));
  if (!replaced.found) {
    return common::Fail(printer_->ConfigError("Existing command '%s' not found in gcode_macro rename", alias_));
  }
  RETURN_IF_ERROR(gcode_->RegisterCommand(*rename_existing_, std::move(replaced.previous),
                                          {gcode::Desc(common::Sprintf("Renamed builtin of '%s'", alias_))}));
  return gcode_->RegisterCommand(alias_, [this](gcode::GCodeCommand& g) { return Cmd(g); }, {gcode::Desc(cmd_desc_)});
}

value::Value GCodeMacro::GetStatus(double) { return status_; }

common::Status GCodeMacro::Cmd(gcode::GCodeCommand& gcmd) {
  if (in_script_) return common::Fail(printer_->CommandError("Macro %s called recursively", alias_));
  // Later entries hide earlier ones: variables, then the default context, then the
  // command's parameters.
  Dict context = *variables_;
  for (const auto& [name, v] : template_->CreateTemplateContext()) context.Set(name, v);
  Dict params;
  for (const auto& [key, text] : gcmd.GetCommandParameters()) params.Set(key, Value::String(text));
  context.Set("params", Value::MakeDict(std::move(params)));
  context.Set("rawparams", Value::String(gcmd.GetRawCommandParameters()));

  FlagScope running(in_script_);
  // The whole text is rendered before any line runs, so a SET_GCODE_VARIABLE in the
  // output changes what later runs see.
  const std::string script = TRY(template_->RenderIn(context));
  return gcode_->RunScriptFromCommand(script);
}

common::Status GCodeMacro::CmdSetGcodeVariable(gcode::GCodeCommand& gcmd) {
  const std::string variable = TRY(gcmd.Get("VARIABLE"));
  const std::string text = TRY(gcmd.Get("VALUE"));
  if (variables_->Find(variable) == nullptr) {
    return common::Fail(printer_->CommandError("Unknown gcode_macro variable '%s'", variable));
  }
  auto v = LiteralEval(text);
  if (!v && v.error().Is(kNotFiniteLiteral)) return common::Fail(gcmd.NotFiniteError("VALUE"));
  common::Status valid = v ? ValidateJSONLiteral(*v) : common::Status(common::Fail(v.error()));
  if (!valid) {
    return common::Fail(printer_->CommandError("Unable to parse '%s' as a literal: %s in '%s'", text,
                                               valid.error().Message(), gcmd.GetCommandline()));
  }
  auto next = std::make_shared<Dict>(*variables_);
  next->Set(variable, std::move(*v));
  variables_ = std::move(next);
  status_ = StatusOf(*variables_);
  return common::Ok();
}

common::Status ValidateJSONLiteral(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNone:
    case K::kBool:
    case K::kInt:
    case K::kInt64:
    case K::kFloat:
    case K::kString: return common::Ok();
    case K::kList:
      for (const Value& item : v.Items()) RETURN_IF_ERROR(ValidateJSONLiteral(item));
      return common::Ok();
    case K::kDict:
      for (const auto& [key, item] : v.DictValue()) RETURN_IF_ERROR(ValidateJSONLiteral(item));
      return common::Ok();
    default: {
      // Anything else must survive the JSON encoder that status replies go through.
      auto json = ApplyFilter("tojson", v, {}, Dict{});
      if (!json) return common::Fail(json.error());
      return common::Ok();
    }
  }
}

// A copy of a built value: GCC 12 reports a null value constructed in place as
// possibly uninitialised.
static common::Result<value::Value> EventResult(const common::Status& st) {
  static const value::Value kNull;
  if (!st) return common::Fail(st.error());
  return kNull;
}

configfile::EventHandler StatusEventHandler(std::function<common::Status()> fn) {
  return [fn = std::move(fn)](std::span<const value::Value>) { return EventResult(fn()); };
}

// ---------------------------------------------------------------------------------------

void Register() {
  printer::RegisterModule(
      "gcode_macro",
      printer::Module{
          [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
            return TRY(PrinterGCodeMacro::New(config));
          },
          [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
            return TRY(GCodeMacro::New(config));
          }});
}

}  // namespace zelto::gcode_macro
