/*
 * Serves the G-code endpoints of the API on top of the printer's "gcode" object, wrapping it in an
 * adapter when it doesn't implement the needed interface itself. Both "gcode" and "webhooks" must
 * be registered with the printer before New runs. Help is answered in the handler, while scripts,
 * restarts and the registration of the output handler go through RunOnReactor. Output travels the
 * other way: the first subscription installs one handler, which sends each text to the connections
 * in clients_, a map shared under mu_.
 */
#include "motionhost/internal/webhooks/gcode_api.h"

#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/webhooks/mutex_hold.h"

namespace zelto::webhooks {
namespace {

// Passes every call on unchanged and shares ownership of the dispatch, which thus lives at least
// as long as the adapter.
class DispatchAdapter final : public GCodeApi {
 public:
  explicit DispatchAdapter(std::shared_ptr<gcode::GCodeDispatch> d) : d_(std::move(d)) {}
  std::map<std::string, std::string> GetCommandHelp() override { return d_->GetCommandHelp(); }
  reactor::MutexPtr GetMutex() override { return d_->GetMutex(); }
  void RegisterOutputHandler(std::function<void(const std::string&)> handler) override {
    d_->RegisterOutputHandler(std::move(handler));
  }
  common::Status RunScript(const std::string& script) override { return d_->RunScript(script); }
  common::Status RunScriptFromCommand(const std::string& script) override { return d_->RunScriptFromCommand(script); }

 private:
  std::shared_ptr<gcode::GCodeDispatch> d_;
};

// Gives one line more than there are newlines: "G28\n" yields "G28" and "", and an empty script
// yields one empty line. RunSourceLines compares this count with the list of numbers, so a
// trailing newline needs a number of its own.
std::vector<std::string> SplitLines(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = script.find('\n', start);
    if (pos == std::string::npos) {
      lines.push_back(script.substr(start));
      return lines;
    }
    lines.push_back(script.substr(start, pos - start));
    start = pos + 1;
  }
}

bool ValidLineNumber(std::int64_t n) { return n >= 1 && n <= kMaxLineNumber; }

}  // namespace

common::Result<std::shared_ptr<GCodeHelper>> GCodeHelper::New(printer::Printer& printer) {
  configfile::ObjectPtr obj = TRY(printer.LookupObject("gcode"));
  // An object with its own GCodeApi goes first; the adapter is only the fallback for a plain
  // dispatch.
  std::shared_ptr<GCodeApi> api = std::dynamic_pointer_cast<GCodeApi>(obj);
  if (!api) {
    if (auto dispatch = std::dynamic_pointer_cast<gcode::GCodeDispatch>(obj)) {
      api = std::make_shared<DispatchAdapter>(std::move(dispatch));
    }
  }
  if (!api) return common::Fail(errors::NewConfigError("gcode object doesn't support webhooks API"));
  auto wh_obj = TRY(printer.LookupObject("webhooks"));
  auto wh = std::dynamic_pointer_cast<WebHooks>(wh_obj);
  if (!wh) return common::Fail(errors::NewConfigError("webhooks object has an unexpected type"));

  // The constructor is private, which rules out make_shared. The shared_ptr must exist before a
  // handler runs, because the handlers call shared_from_this.
  std::shared_ptr<GCodeHelper> h(new GCodeHelper(printer, std::move(api)));
  // The endpoints hold a bare pointer and don't keep the helper alive: the caller must keep the
  // returned pointer for as long as they can be called.
  GCodeHelper* self = h.get();
  RETURN_IF_ERROR(wh->RegisterEndpoint("gcode/help", [self](WebRequest& r) { return self->HandleHelp(r); }));
  RETURN_IF_ERROR(wh->RegisterEndpoint("gcode/script", [self](WebRequest& r) { return self->HandleScript(r); }));
  RETURN_IF_ERROR(
      wh->RegisterEndpoint("gcode/restart", [self](WebRequest& r) { return self->HandleRunOnReactor(r, "restart"); }));
  RETURN_IF_ERROR(wh->RegisterEndpoint(
      "gcode/firmware_restart", [self](WebRequest& r) { return self->HandleRunOnReactor(r, "firmware_restart"); }));
  RETURN_IF_ERROR(wh->RegisterEndpoint("gcode/subscribe_output",
                                       [self](WebRequest& r) { return self->HandleSubscribeOutput(r); }));
  return h;
}

common::Status GCodeHelper::HandleHelp(WebRequest& req) {
  value::Map help;
  for (const auto& [cmd, text] : gcode_->GetCommandHelp()) help.Set(cmd, text);
  return req.Send(value::Value(std::move(help)));
}

common::Status GCodeHelper::HandleScript(WebRequest& req) {
  // The work gets its own copy of the request: it may run after this thread stopped
  // waiting for it.
  auto self = shared_from_this();
  return RunOnReactor(printer_, req.GetClientConnection(), [self, r = req] {
    return RunGcodeWork(self->printer_, [&] { return self->RunScriptRequest(r); });
  });
}

// `script` refers to a temporary of the endpoint's lambda, so the work captures it by value, along
// with a pointer that keeps the helper alive.
common::Status GCodeHelper::HandleRunOnReactor(WebRequest& req, const std::string& script) {
  auto self = shared_from_this();
  return RunOnReactor(printer_, req.GetClientConnection(), [self, script] { return self->gcode_->RunScript(script); });
}

common::Status GCodeHelper::RunScriptRequest(const WebRequest& req) {
  value::Value line_number = TRY(req.Get("line_number", value::Value()));
  // Get gives null both for an absent key and for an explicit null. Contains tells them apart: an
  // absent number is fine, "line_number": null is a type error.
  if (!line_number.IsNull() || req.Params().Contains("line_number")) {
    if (!line_number.IsInt()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", "line_number"));
  }
  value::Value source_lines = TRY(req.GetList("source_line_numbers", value::Value()));
  bool has_line = req.Params().Contains("line_number");
  bool has_sources = req.Params().Contains("source_line_numbers");
  if (has_line && has_sources) {
    return common::Fail(WebRequestErrorf("line_number and source_line_numbers are mutually exclusive"));
  }
  std::string script = TRY(req.GetStr("script"));
  // AsList is reached only when the key was given, never on the null default.
  if (has_sources) return RunSourceLines(script, source_lines.AsList());
  if (has_line) {
    if (!ValidLineNumber(line_number.AsInt())) {
      return common::Fail(WebRequestErrorf("line_number must be between 1 and 4294967295"));
    }
    // Queued before the script, since the number marks the G-code that follows it.
    RETURN_IF_ERROR(QueueLineNumber(line_number.AsInt()));
  }
  return gcode_->RunScript(script);
}

// Runs each line right after queueing its number: "G1 X1\nG1 X2" with [7, 9] queues 7, runs the
// first line, queues 9, runs the second. The counts must match even when there is no "powerloss"
// object.
common::Status GCodeHelper::RunSourceLines(const std::string& script, const value::List& numbers) {
  std::vector<std::string> lines = SplitLines(script);
  if (numbers.size() != lines.size()) {
    return common::Fail(WebRequestErrorf("source_line_numbers must contain one item per script line"));
  }
  configfile::ObjectPtr obj = printer_.LookupObjectDefault("powerloss", nullptr);
  // With nobody to take the numbers the script runs whole, and the items of the list are not
  // looked at.
  if (!obj) return gcode_->RunScript(script);
  auto* powerloss = dynamic_cast<PowerLossLineQueue*>(obj.get());
  if (powerloss == nullptr) return common::Fail(common::Error("powerloss object doesn't support queue_line_number"));
  // All numbers are checked before the first line runs, so a bad one at the end can't leave the
  // script half done.
  for (const auto& n : numbers) {
    if (!n.IsInt() || !ValidLineNumber(n.AsInt())) {
      return common::Fail(WebRequestErrorf("each source line number must be between 1 and 4294967295"));
    }
  }
  // Held over the whole loop, so that no other holder's G-code comes between a number and its
  // line. The lines therefore go through RunScriptFromCommand, the variant for a caller that has
  // the mutex.
  MutexHold hold(gcode_->GetMutex());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    powerloss->QueueLineNumber(numbers[i].AsInt());
    RETURN_IF_ERROR(gcode_->RunScriptFromCommand(lines[i]));
  }
  return common::Ok();
}

common::Status GCodeHelper::QueueLineNumber(std::int64_t line) {
  configfile::ObjectPtr obj = printer_.LookupObjectDefault("powerloss", nullptr);
  // "powerloss" is optional: without it the number is dropped and the script still runs.
  if (!obj) return common::Ok();
  auto* powerloss = dynamic_cast<PowerLossLineQueue*>(obj.get());
  if (powerloss == nullptr) return common::Fail(common::Error("powerloss object doesn't support queue_line_number"));
  powerloss->QueueLineNumber(line);
  return common::Ok();
}

common::Status GCodeHelper::HandleSubscribeOutput(WebRequest& req) {
  value::Value tmpl = TRY(req.GetDict("response_template", value::Value(value::Map{})));
  bool registered;
  {
    std::lock_guard lock(mu_);
    // Subscribing again from the same connection replaces its template.
    if (req.GetClientConnection()) clients_[req.GetClientConnection()] = tmpl.AsMap();
    // Reading and setting the flag in one step under the lock lets just one of several
    // simultaneous subscribers register the handler; a second one would send every text twice.
    registered = std::exchange(output_registered_, true);
  }
  if (registered) return common::Ok();
  // The dispatch's handler list belongs to the reactor, which walks it for every
  // response; adding to it from this thread could break that walk.
  std::weak_ptr<GCodeHelper> weak = shared_from_this();
  std::shared_ptr<GCodeApi> gcode = gcode_;
  // The handler holds the helper weakly, so the dispatch's list doesn't keep it alive; once the
  // helper is gone, the handler does nothing.
  return RunOnReactor(printer_, req.GetClientConnection(), [weak, gcode] {
    gcode->RegisterOutputHandler([weak](const std::string& text) {
      if (auto h = weak.lock()) h->OnOutput(text);
    });
    return common::Ok();
  });
}

// Works on a copy of the subscribers, so mu_ is not held during Send, and erasing from clients_
// doesn't disturb the loop. Closed connections are dropped here, at the next output after they
// close.
void GCodeHelper::OnOutput(const std::string& text) {
  std::map<std::shared_ptr<ClientConnection>, value::Map> copy;
  {
    std::lock_guard lock(mu_);
    copy = clients_;
  }
  for (const auto& [conn, tmpl] : copy) {
    if (conn->IsClosed()) {
      std::lock_guard lock(mu_);
      clients_.erase(conn);
      continue;
    }
    // The stored template stays as it is for the next text. With {"method": "out"} and the text
    // "ok" the client gets {"method": "out", "params": {"response": "ok"}}; a "params" of the
    // template's own is overwritten.
    value::Map push = tmpl;
    push.Set("params", value::Map{{"response", text}});
    conn->Send(value::Value(std::move(push)));
  }
}

}  // namespace zelto::webhooks
