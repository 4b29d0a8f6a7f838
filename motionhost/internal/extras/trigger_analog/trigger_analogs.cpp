/*
 * Gives the empty analog trigger report two ways out, a G-code command and a web endpoint. Loading
 * the section builds one object, which registers both handlers on the printer's "gcode" and
 * "webhooks" objects, so these must exist first. Both handlers end in the same GetStatus; the
 * command prints its value as JSON, while the endpoint fetches it through the reactor and sends it
 * as the reply.
 */
#include "motionhost/internal/extras/trigger_analog/trigger_analogs.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::trigger_analog {

common::Result<std::shared_ptr<TriggerAnalogs>> TriggerAnalogs::New(const configfile::ConfigWrapper& config) {
  auto* printer = dynamic_cast<printer::Printer*>(config.GetPrinter());
  if (printer == nullptr) return common::Fail(errors::NewConfigError("Internal error: printer has wrong type"));
  std::shared_ptr<TriggerAnalogs> t(new TriggerAnalogs(printer));
  auto gcode = printer->LookupAs<gcode::GCodeDispatch>("gcode");
  if (!gcode) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  // Both handlers capture this plain pointer, which does not keep the object alive, so the object
  // has to exist for as long as either can be called.
  TriggerAnalogs* self = t.get();
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "TRIGGER_ANALOG_STATUS", [self](gcode::GCodeCommand& gcmd) { return self->CmdTriggerAnalogStatus(gcmd); },
      {gcode::Desc("Report analog trigger status")}));
  auto webhooks = printer->LookupAs<webhooks::WebHooks>("webhooks");
  if (!webhooks) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  RETURN_IF_ERROR(webhooks->RegisterEndpoint("trigger_analog/status", [self](webhooks::WebRequest& req) {
    // Status is taken on the reactor, as every status is.
    auto status = webhooks::CallOnReactor(*self->printer_, req.GetClientConnection(), [self]() {
      return common::Result<value::Value>(self->GetStatus(self->printer_->GetReactor()->Monotonic()));
    });
    // When the call on the reactor fails, its error becomes the request's error and nothing is
    // sent.
    if (!status) return common::Status(common::Fail(status.error()));
    return req.Send(*status);
  }));
  return t;
}

// The result is constant and the time is ignored.
value::Value TriggerAnalogs::GetStatus(double) { return value::Map{{"triggers", value::Map{}}}; }

common::Status TriggerAnalogs::CmdTriggerAnalogStatus(gcode::GCodeCommand& gcmd) {
  // Compact, with the keys sorted.
  const nlohmann::json sorted = value::ToJson(GetStatus(printer_->GetReactor()->Monotonic()));
  // Without an indent argument dump() writes a single line, such as {"triggers":{}}.
  gcmd.RespondInfo(sorted.dump(), true);
  return common::Ok();
}

// An error from New is passed on unchanged.
common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  return configfile::ObjectPtr(TRY(TriggerAnalogs::New(config)));
}

void Register() { printer::RegisterModule("trigger_analog", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::trigger_analog
