/*
 * Collects endstops under their report names and queries them in one pass, at one print time.
 * QueryAll is the only writer of last_state_: the console command and the API endpoint run it
 * first and then format that state, while GetStatus hands out whatever the last query left. The
 * toolhead is looked up at query time, so it may be created after this object, but LastMoveTime
 * must be filled before the first query.
 */
#include "motionhost/internal/extras/query_endstops/query_endstops.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/endstop.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"

namespace zelto::query_endstops {

namespace {

std::string StateText(int triggered) { return triggered != 0 ? "TRIGGERED" : "open"; }

}  // namespace

common::Result<std::shared_ptr<QueryEndstops>> QueryEndstops::New(const configfile::ConfigWrapper& config) {
  auto qe = std::make_shared<QueryEndstops>();
  configfile::Printer* printer = config.GetPrinter();
  qe->printer_ = printer;
  // The endpoint and the commands capture this plain pointer, so they do not keep the object
  // alive; it has to outlive them.
  QueryEndstops* raw = qe.get();
  // A registry without the API or G-code objects (a bare test printer) still lists
  // endstops; the commands and the endpoint need both.
  auto wobj = printer->LookupObjectDefault("webhooks", nullptr);
  auto gobj = printer->LookupObjectDefault("gcode", nullptr);
  if (wobj) {
    auto* wh = dynamic_cast<webhooks::WebHooks*>(wobj.get());
    if (wh == nullptr) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
    RETURN_IF_ERROR(
        wh->RegisterEndpoint("query_endstops/status", [raw](webhooks::WebRequest& r) { return raw->HandleStatus(r); }));
  }
  if (gobj) {
    auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
    if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
    auto handler = [raw](gcode::GCodeCommand& g) { return raw->CmdQueryEndstops(g); };
    RETURN_IF_ERROR(gcode->RegisterCommand("QUERY_ENDSTOPS", handler, {gcode::Desc("Report on the status of each endstop")}));
    RETURN_IF_ERROR(gcode->RegisterCommand("M119", handler));
  }
  return qe;
}

common::Status QueryEndstops::RegisterEndstop(pins::PinObjectPtr endstop, const std::string& name) {
  // The type is not checked here: a pin object that is no mcu::Endstop is accepted and makes every
  // later QueryAll fail. Equal names stay as separate entries.
  endstops_.push_back(Entry{std::move(endstop), name});
  return common::Ok();
}

common::Status QueryEndstops::QueryAll() {
  auto obj = TRY(printer_->LookupObject("toolhead"));
  std::optional<double> print_time;
  if (LastMoveTime) print_time = LastMoveTime(*obj);
  // print_time stays empty both when LastMoveTime was never filled and when it finds no tool head,
  // so one test covers both.
  if (!print_time) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  // The results gather in a local list and replace last_state_ only once every endstop has been
  // queried, so a failed query leaves the previous state whole.
  std::vector<State> states;
  states.reserve(endstops_.size());
  for (const auto& e : endstops_) {
    auto* es = dynamic_cast<mcu::Endstop*>(e.endstop.get());
    if (es == nullptr) return common::Fail(errors::NewConfigError("Internal error: endstop object has wrong type"));
    states.push_back(State{e.name, es->QueryEndstop(*print_time)});
  }
  last_state_ = std::move(states);
  return common::Ok();
}

common::Status QueryEndstops::CmdQueryEndstops(gcode::GCodeCommand& gcmd) {
  RETURN_IF_ERROR(QueryAll());
  std::string line;
  for (const auto& s : last_state_) {
    if (!line.empty()) line += ' ';
    line += s.name + ":" + StateText(s.triggered);
  }
  gcmd.RespondRaw(line);
  return common::Ok();
}

common::Status QueryEndstops::HandleStatus(webhooks::WebRequest& req) {
  auto* printer = dynamic_cast<printer::Printer*>(printer_);
  auto query = [this]() -> common::Status {
    auto gobj = printer_->LookupObjectDefault("gcode", nullptr);
    // A cast of a null pointer yields null, so an absent gcode object ends in the same error as
    // one of the wrong type.
    auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(gobj.get());
    if (gcode == nullptr) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
    // Never between the steps of a G-code command.
    reactor::MutexPtr mutex = gcode->GetMutex();
    mutex->Lock();
    // The status is kept rather than returned at once, because the mutex must be released on the
    // failing path too.
    common::Status st = QueryAll();
    mutex->Unlock();
    return st;
  };
  if (printer != nullptr) {
    RETURN_IF_ERROR(webhooks::RunOnReactor(*printer, req.GetClientConnection(), query));
  } else {
    RETURN_IF_ERROR(query());
  }
  value::Map out;
  for (const auto& s : last_state_) out.Set(s.name, StateText(s.triggered));
  return req.Send(std::move(out));
}

value::Value QueryEndstops::GetStatus(double) {
  value::Map last;
  // Gives the raw integer, not the text that the other two outputs use. The map stays empty until
  // a first query succeeds.
  for (const auto& s : last_state_) last.Set(s.name, s.triggered);
  return value::Map{{"last_query", value::Value(std::move(last))}};
}

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto qe = TRY(QueryEndstops::New(config));
  return configfile::ObjectPtr(qe);
}

void Register() { printer::RegisterModule("query_endstops", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::query_endstops
