/*
 * Lets G-code send text back to the host through two commands, M118 and RESPOND. The config picks
 * a default prefix at load time, either directly or through a named type, and both commands start
 * from it. RESPOND can replace the prefix for a single message. Output goes through the printer's
 * "gcode" object, which the handlers look up again on each call.
 */
#include "motionhost/internal/extras/respond/respond.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::respond {

namespace {

struct RespondType {
  std::string_view name;
  std::string_view prefix;
  bool space;
};

// The types that default_type accepts, and echo_no_space, which only RESPOND accepts.
constexpr RespondType kRespondTypes[] = {
    {"echo", "echo:", true},
    {"command", "//", true},
    {"error", "!!", true},
};
// Kept in a separate table because New builds the choices for default_type from the other one.
constexpr RespondType kRespondTypesNoSpace[] = {
    {"echo_no_space", "echo:", false},
};

std::optional<RespondType> FindType(std::string_view name) {
  for (const RespondType& t : kRespondTypes) {
    if (t.name == name) return t;
  }
  for (const RespondType& t : kRespondTypesNoSpace) {
    if (t.name == name) return t;
  }
  return std::nullopt;
}

// Null when the object is absent or of another type; the commands then send nothing and still
// report success.
gcode::GCodeDispatch* Dispatch(configfile::Printer* printer) {
  return dynamic_cast<gcode::GCodeDispatch*>(printer->LookupObjectDefault("gcode", nullptr).get());
}

}  // namespace

common::Result<std::shared_ptr<HostResponder>> HostResponder::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  configfile::ChoiceMap choices;
  for (const RespondType& t : kRespondTypes) choices[std::string(t.name)] = std::string(t.name);
  const std::string type = TRY(config.GetChoice("default_type", choices, configfile::Default(value::Value("echo"))));
  std::shared_ptr<HostResponder> r(new HostResponder(printer));
  // The lookup cannot come back empty: GetChoice yields a name taken from the same table. An
  // explicit default_prefix overrides the prefix of default_type.
  r->default_prefix_ =
      TRY(config.Get("default_prefix", configfile::Default(value::Value(std::string(FindType(type)->prefix)))));

  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  // The handlers capture a plain pointer that does not keep the responder alive, so it must
  // outlive its registered commands.
  HostResponder* self = r.get();
  RETURN_IF_ERROR(
      gcode->RegisterCommand("M118", [self](gcode::GCodeCommand& g) { return self->CmdM118(g); }, {gcode::WhenNotReady()}));
  RETURN_IF_ERROR(gcode->RegisterCommand("RESPOND", [self](gcode::GCodeCommand& g) { return self->CmdRespond(g); },
                                         {gcode::WhenNotReady(), gcode::Desc("Echo the message prepended with a prefix")}));
  return r;
}

common::Status HostResponder::CmdM118(gcode::GCodeCommand& gcmd) {
  if (auto* gcode = Dispatch(printer_)) gcode->RespondRaw(default_prefix_ + " " + gcmd.GetRawCommandParameters());
  return common::Ok();
}

// TYPE is matched without regard to case, and an unknown one fails even if PREFIX is given.
common::Status HostResponder::CmdRespond(gcode::GCodeCommand& gcmd) {
  std::string prefix = default_prefix_;
  bool space = true;
  if (std::optional<std::string> type = gcmd.GetOptional("TYPE")) {
    std::string lower = *type;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::optional<RespondType> t = FindType(lower);
    if (!t) {
      return common::Fail(printer_->CommandError(
          "RESPOND TYPE '%s' is invalid. Must be one of 'echo', 'command', or 'error'", lower));
    }
    prefix = std::string(t->prefix);
    space = t->space;
  }
  // PREFIX replaces only the text; the spacing still comes from TYPE. TYPE=echo_no_space PREFIX=>
  // MSG=hi sends ">hi", and without TYPE it is "> hi".
  if (std::optional<std::string> p = gcmd.GetOptional("PREFIX")) prefix = *p;
  const std::string msg = gcmd.GetDefault("MSG", "");
  if (auto* gcode = Dispatch(printer_)) gcode->RespondRaw(prefix + (space ? " " : "") + msg);
  return common::Ok();
}

void Register() {
  printer::RegisterModule(
      "respond", printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                   return TRY(HostResponder::New(config));
                                 },
                                 nullptr});
}

}  // namespace zelto::respond
