/*
 * Runs G-code commands that arrive as JSON parameters instead of script text. Register adds one
 * endpoint per command of the map and "gcode/batch" for lists of them; their work goes to the
 * reactor through RunOnReactor. There Prepare turns each entry into a ready command, and
 * RunCommands runs them all under one hold of the G-code mutex. Preparation is finished before
 * anything runs, so a malformed entry rejects its whole batch without effect.
 */
#include "motionhost/internal/webhooks/gcode_direct.h"

#include <cmath>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "common/format.h"
#include "motionhost/internal/webhooks/mutex_hold.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::webhooks {
namespace {

// The line number of a command: a JSON integer, or a number whose value is whole.
common::Result<std::int64_t> LineNumber(const value::Value& v) {
  // 5 and 5.0 both give 5, while 5.5, infinities and texts are refused.
  std::int64_t n;
  if (v.IsInt()) {
    n = v.AsInt();
  } else if (v.IsDouble() && std::isfinite(v.AsDouble()) && std::trunc(v.AsDouble()) == v.AsDouble()) {
    const double d = v.AsDouble();
    // Outside this span the number cannot be a valid line anyway.
    if (d < 0 || d > static_cast<double>(kMaxLineNumber)) {
      return common::Fail(WebRequestErrorf("line_number must be between 1 and 4294967295"));
    }
    // The range test above has to come first: converting a double that doesn't fit the integer
    // type is undefined. 0.0 gets this far and is refused below.
    n = static_cast<std::int64_t>(d);
  } else {
    return common::Fail(WebRequestErrorf("line_number must be an integer"));
  }
  if (n < 1 || n > kMaxLineNumber) return common::Fail(WebRequestErrorf("line_number must be between 1 and 4294967295"));
  return n;
}

}  // namespace

// Gives a parameter the text that the command will parse. A null by itself reads "None", but lists
// and maps go through the general formatter, where a null inside reads "<nil>".
std::string PyValueString(const value::Value& v) {
  switch (v.type()) {
    case value::Value::Type::kBool: return v.AsBool() ? "True" : "False";
    case value::Value::Type::kText: return v.AsText();
    case value::Value::Type::kInt: return std::to_string(v.AsInt());
    case value::Value::Type::kDouble: return common::FormatFloat(v.AsDouble(), 'g', -1);
    case value::Value::Type::kNull: return "None";
    default: return common::Sprintf("%v", v);
  }
}

// The returned pointer is the sole owner of the object: once the caller lets go of it, the
// endpoints stay registered but do nothing and report success.
common::Result<std::shared_ptr<DirectGcode>> DirectGcode::Register(printer::Printer& printer,
                                                                   std::shared_ptr<gcode::GCodeDispatch> gcode,
                                                                   DirectCommandMap commands,
                                                                   std::function<void()> on_failure) {
  auto wh = std::dynamic_pointer_cast<WebHooks>(TRY(printer.LookupObject("webhooks")));
  if (!wh) return common::Fail(printer.ConfigError("Internal error: webhooks object has wrong type"));
  std::shared_ptr<DirectGcode> d(new DirectGcode(printer, std::move(gcode), std::move(commands), std::move(on_failure)));
  // The endpoints hold the object weakly: it belongs to the coordinate state of one
  // host cycle.
  std::weak_ptr<DirectGcode> weak = d;
  printer::Printer* host = &printer;
  // Walks the object's own map, as the `commands` argument has been moved from. Prepare looks
  // names up in upper case, so the keys must be upper case to be found.
  for (const auto& [name, handler] : d->commands_) {
    RETURN_IF_ERROR(wh->RegisterEndpoint("gcode/" + name, [weak, host, name](WebRequest& req) -> common::Status {
      // The parameters are copied into the work, and the weak pointer is locked only when the work
      // runs, which keeps the object alive until the command is done.
      return RunOnReactor(*host, req.GetClientConnection(), [weak, name, params = req.Params()]() -> common::Status {
        auto self = weak.lock();
        return self ? self->HandleCommand(name, params) : common::Ok();
      });
    }));
  }
  RETURN_IF_ERROR(wh->RegisterEndpoint("gcode/batch", [weak, host](WebRequest& req) -> common::Status {
    return RunOnReactor(*host, req.GetClientConnection(), [weak, params = req.Params()]() -> common::Status {
      auto self = weak.lock();
      return self ? self->HandleBatch(params) : common::Ok();
    });
  }));
  return d;
}

// Resolves a command without running it. The result points into commands_ and to the "powerloss"
// object, so both must stay in place until RunCommands is done.
common::Result<DirectCommand> DirectGcode::Prepare(const std::string& name, const value::Map& raw) const {
  if (name.empty()) return common::Fail(WebRequestErrorf("command must be a string"));
  const std::string upper = gcode::ToUpper(name);
  auto it = commands_.find(upper);
  if (it == commands_.end()) return common::Fail(WebRequestErrorf("Unsupported direct g-code command: %s", upper));
  // The texts of the parameters, then views of them for the command, which copies them.
  boost::container::small_vector<std::pair<std::string, std::string>, 8> texts;
  std::optional<std::int64_t> line;
  for (const auto& [key, v] : raw) {
    // Only this exact spelling is taken out as the line number; any other key becomes a parameter,
    // {"x": 10} turning into X with the text "10".
    if (key == "line_number") {
      line = TRY(LineNumber(v));
      continue;
    }
    texts.emplace_back(gcode::ToUpper(key), PyValueString(v));
  }
  boost::container::small_vector<gcode::ParamView, 8> params;
  // Views are made only once `texts` is full, since growing it would move the strings and leave
  // earlier views dangling.
  for (const auto& [key, text] : texts) params.push_back(gcode::ParamView{key, text});
  PowerLossLineQueue* powerloss = nullptr;
  if (line) {
    // Without a "powerloss" object the pointer stays null and RunCommands skips the number.
    if (auto obj = printer_.LookupObjectDefault("powerloss", nullptr)) {
      powerloss = dynamic_cast<PowerLossLineQueue*>(obj.get());
      if (powerloss == nullptr) return common::Fail(WebRequestErrorf("powerloss object has wrong type"));
    }
  }
  return DirectCommand{&it->second, gcode_->CreateGcodeCommandFrom(upper, upper, {params.data(), params.size()}), powerloss,
                       line.value_or(0), line.has_value()};
}

common::Status DirectGcode::RunCommands(std::vector<DirectCommand>& commands) {
  common::Status result = common::Ok();
  {
    // One hold for the whole list keeps other G-code from getting in between its commands. The
    // block ends before the failure callback, which thus runs with the mutex released.
    MutexHold hold(gcode_->GetMutex());
    result = RunGcodeWork(printer_, [&]() -> common::Status {
      for (auto& c : commands) {
        if (c.has_line && c.powerloss != nullptr) c.powerloss->QueueLineNumber(c.line_number);
        // The first failure ends the list: later commands don't run, earlier ones are not undone.
        RETURN_IF_ERROR((*c.handler)(c.gcmd));
      }
      return common::Ok();
    });
  }
  // Reached only by commands that were run; an error from Prepare returns to the client without
  // this callback.
  if (!result && on_failure_) on_failure_();
  return result;
}

// A single command is a batch of one and so follows the same rules for locking and failure.
common::Status DirectGcode::HandleCommand(const std::string& name, const value::Map& params) {
  std::vector<DirectCommand> commands;
  commands.push_back(TRY(Prepare(name, params)));
  return RunCommands(commands);
}

common::Status DirectGcode::HandleBatch(const value::Map& params) {
  const value::Value* list = params.Find("commands");
  if (list == nullptr) return common::Fail(WebRequestErrorf("Missing Argument [%s]", "commands"));
  if (!list->IsList()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", "commands"));
  const value::List& entries = list->AsList();
  // An empty list succeeds without taking the mutex.
  if (entries.empty()) return common::Ok();
  if (entries.size() > kMaxBatchCommands) {
    return common::Fail(WebRequestErrorf("gcode batch cannot exceed 512 commands"));
  }
  std::vector<DirectCommand> commands;
  commands.reserve(entries.size());
  const value::Map no_params;
  for (const auto& entry : entries) {
    if (!entry.IsMap()) return common::Fail(WebRequestErrorf("gcode batch entries must be dictionaries"));
    const value::Value* cmd = entry.Find("command");
    if (cmd == nullptr || !cmd->IsText()) return common::Fail(WebRequestErrorf("gcode batch entry is missing command"));
    const value::Value* p = entry.Find("params");
    // "params" that are absent or not a map count as none, so {"command": "G28"} is a complete
    // entry.
    commands.push_back(TRY(Prepare(cmd->AsText(), p != nullptr && p->IsMap() ? p->AsMap() : no_params)));
  }
  return RunCommands(commands);
}

}  // namespace zelto::webhooks
