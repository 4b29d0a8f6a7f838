/*
 * Runs batches of G-code lines inside a worker process and reports the projected print time,
 * errors, heater state and object status through endpoints. New registers the endpoints and event
 * handlers; the "zelto:ready" event later calls Ready, which fills in the tool head and the G-code
 * dispatch that Execute, Finish, Time and Heaters need. Requests are carried to the reactor, where
 * a batch runs line by line under the G-code mutex. Errors and checkpoints gather in members for
 * the life of the calculator, and a batch's reply picks out only the errors it added itself.
 * Callbacks hold weak pointers and do nothing, or report not ready, once the calculator is gone.
 */
#include "motionhost/internal/time_calculator/calculator.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/json.h"
#include "common/sync.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/output.h"
#include "motionhost/internal/extras/heaters/heaters.h"
#include "motionhost/internal/extras/homing/rail_homing.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/time_calculator/simulated.h"
#include "motionhost/internal/webhooks/mutex_hold.h"
#include "motionhost/internal/zelto/runloop.h"

namespace zelto::time_calculator {

namespace {

using value::List;
using value::Map;
using value::Value;
using webhooks::WebRequest;
using webhooks::WebRequestErrorf;

// Asked of a worker before its printer is ready. A request error, not a configuration
// error: the server simply asks again once the worker reports "ready", and the worker
// must not shut itself down over it.
common::Error NotReady() { return WebRequestErrorf("time_calculator is not ready"); }

// A boolean parameter: absent gives the default, anything but a JSON boolean fails.
common::Result<bool> GetBoolParam(const WebRequest& req, const std::string& item, bool def) {
  const Value* v = req.Params().Find(item);
  if (v == nullptr) return def;
  if (!v->IsBool()) return common::Fail(WebRequestErrorf("Invalid Argument Type [%s]", item));
  return v->AsBool();
}

// Splits at every "\n"; a trailing "\n" gives a last, empty line. The lines are views
// into the script, which the request keeps.
std::vector<std::string_view> SplitScript(std::string_view script) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t nl = script.find('\n');
    // With no newline left, nl is npos and substr takes the whole rest, so the last piece is
    // stored before the return. "G28\nG1 X5\n" gives "G28", "G1 X5" and "", and an empty script
    // gives one empty line, so the result is never empty.
    lines.push_back(script.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    script.remove_prefix(nl + 1);
  }
}

// Everything an execute request asks for, checked before any line runs, so that a
// refused request (and the server's retry of it) never runs part of a batch twice.
struct ExecuteRequest {
  // Views into the request's script.
  std::vector<std::string_view> lines;
  // When unset, Execute numbers the lines of the batch from 1.
  std::optional<std::vector<std::int64_t>> line_numbers;
  // One flag per line when given: the sender does not read the line's answer.
  std::vector<bool> unchecked;
  // Unset leaves the tool head as it is. An empty text is a request of its own: Execute then sets
  // the position with no axis named as homed.
  std::optional<std::string> homed_axes;
  // Unset leaves "status" out of the reply, while an empty list gives an empty status map.
  std::optional<std::vector<std::string>> objects;
  bool include_heaters = false;
  // An empty name means that no checkpoint is asked for.
  std::string checkpoint;
};

// The lists and the dictionary default to a null Value, which tells an absent parameter from an
// empty one. The returned lines point into the script held by req, so req has to outlive the
// result.
common::Result<ExecuteRequest> ReadExecuteRequest(const WebRequest& req) {
  ExecuteRequest out;
  out.lines = SplitScript(TRY(req.GetStrView("script")));
  const Value numbers = TRY(req.GetList("source_line_numbers", Value()));
  if (!numbers.IsNull()) {
    const List& list = numbers.AsList();
    // The count includes the empty line after a trailing newline: "G28\nG1 X5\n" needs three
    // numbers, not two.
    bool valid = list.size() == out.lines.size();
    std::vector<std::int64_t> parsed;
    parsed.reserve(list.size());
    for (const Value& n : list) {
      // Once one entry fails, valid stays false and nothing more is parsed, so AsInt is called
      // only on integers.
      valid = valid && n.IsInt() && n.AsInt() >= 0;
      if (valid) parsed.push_back(n.AsInt());
    }
    if (!valid) return common::Fail(WebRequestErrorf("source_line_numbers must match the script lines"));
    out.line_numbers = std::move(parsed);
  }
  const Value unchecked = TRY(req.GetList("unchecked_lines", Value()));
  if (!unchecked.IsNull()) {
    // The flags get their size only when the parameter is given, so Execute must test for an empty
    // vector before it indexes. An empty list still gives one false flag per line.
    out.unchecked.assign(out.lines.size(), false);
    for (const Value& i : unchecked.AsList()) {
      // The indexes count from 0 within this batch and have nothing to do with source line
      // numbers: a script of three lines accepts 0 to 2. Naming a line twice just sets its flag
      // again.
      if (!i.IsInt() || i.AsInt() < 0 || static_cast<std::uint64_t>(i.AsInt()) >= out.lines.size()) {
        return common::Fail(WebRequestErrorf("unchecked_lines must name script lines"));
      }
      out.unchecked[static_cast<std::size_t>(i.AsInt())] = true;
    }
  }
  const Value initial_state = TRY(req.GetDict("initial_state", Value()));
  const Value objects = TRY(req.GetList("objects", Value()));
  if (!objects.IsNull()) {
    std::vector<std::string> names;
    for (const Value& name : objects.AsList()) {
      if (!name.IsText()) return common::Fail(WebRequestErrorf("objects must contain object names"));
      names.push_back(name.AsText());
    }
    out.objects = std::move(names);
  }
  out.include_heaters = TRY(GetBoolParam(req, "include_heaters", false));
  if (!initial_state.IsNull()) {
    const Value* axes = initial_state.Find("homed_axes");
    // Only lower-case letters pass: "", "x" and "zx" are accepted, "X" and "xe" are refused. A
    // dictionary without the key is valid and counts as an empty text.
    const bool valid = axes == nullptr || (axes->IsText() && axes->AsText().find_first_not_of("xyz") == std::string::npos);
    if (!valid) return common::Fail(WebRequestErrorf("initial_state.homed_axes must contain only xyz"));
    out.homed_axes = axes == nullptr ? std::string() : axes->AsText();
  }
  out.checkpoint = TRY(req.GetStr("checkpoint", Value("")));
  return out;
}

// Sets a flag for as long as it lives, and clears it on every way out.
class RaisedWhile {
 public:
  RaisedWhile(bool& flag, bool value) : flag_(flag) { flag_ = value; }
  // This writes false, not the value from before, so two of these on the same flag must not be
  // nested.
  ~RaisedWhile() { flag_ = false; }
  RaisedWhile(const RaisedWhile&) = delete;
  RaisedWhile& operator=(const RaisedWhile&) = delete;

 private:
  bool& flag_;
};

// Ends the worker once its parent has gone (the process was handed to another parent),
// so that a crashed server leaves no calculator behind. Once per process.
void WatchParent() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Read on the calling thread before the watch starts, so that a parent that goes while the
    // thread is starting up is still noticed.
    const pid_t parent = ::getppid();
    std::thread watch = common::StartThread("calc parent", [parent] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // _exit ends the process at once, without running static destructors that other threads
        // may still depend on. With one look a second, the worker outlives its parent by about a
        // second.
        if (::getppid() != parent) ::_exit(0);
      }
    });
    // The loop never returns, so the thread cannot be joined, and destroying a std::thread that is
    // still joinable would terminate the process.
    watch.detach();
  });
}

}  // namespace

std::string ResultFloatString(double value) { return gcode_macro::FormatFloat(value); }

common::Result<std::shared_ptr<Calculator>> Calculator::New(printer::Printer* printer,
                                                            const configfile::ConfigWrapper&) {
  // The constructor is private, which rules out make_shared. The shared pointer has to exist
  // before RegisterEndpoints runs, because weak_from_this gives an empty pointer until then.
  std::shared_ptr<Calculator> c(new Calculator(printer));
  auto wh = std::dynamic_pointer_cast<webhooks::WebHooks>(TRY(printer->LookupObject("webhooks")));
  if (!wh) return common::Fail(errors::NewConfigError("Internal error: webhooks object has wrong type"));
  RETURN_IF_ERROR(c->RegisterEndpoints(*wh));
  // A shared pointer captured in the handlers would keep the calculator alive for as long as they
  // stay registered.
  std::weak_ptr<Calculator> weak = c;
  printer->RegisterEventHandler("zelto:ready", [weak](std::span<const Value>) -> common::Result<Value> {
    if (auto self = weak.lock()) RETURN_IF_ERROR(self->Ready());
    return Value();
  });
  printer->RegisterEventHandler("gcode:request_restart", [weak](std::span<const Value> args) -> common::Result<Value> {
    // A missing first argument, or one that is not a double, is logged as a print time of 0.0.
    const double print_time = !args.empty() && args[0].IsDouble() ? args[0].AsDouble() : 0.0;
    if (auto self = weak.lock()) self->OnExit(print_time);
    return Value();
  });
  return c;
}

common::Status Calculator::RegisterEndpoints(webhooks::WebHooks& wh) {
  std::weak_ptr<Calculator> weak = weak_from_this();
  // Copied to a local so that the lambdas capture the printer pointer itself and not this, which
  // may be gone by the time they run.
  printer::Printer* printer = printer_;
  // Each endpoint hops to the reactor with its own copy of the request (the work may
  // outlive this thread's wait when the cycle ends). The copy sends the reply of work
  // that succeeds as soon as the work is done, from the reactor: sent from here, every
  // reply first waited for this thread to be woken, tens of microseconds a batch on a
  // busy host. A failure is replied from here, as any endpoint's is.
  auto hop = [weak, printer](auto work) {
    // One wrapper serves the endpoints whose work is a function of the calculator and the request;
    // those that need no parameters ignore the second argument.
    return [weak, printer, work](WebRequest& req) -> common::Status {
      // The work's copy takes the parameters (a batch's script is large).
      WebRequest own(req.GetClientConnection(), req.Id(), req.GetMethod(), req.TakeParams());
      (void)TRY(webhooks::CallOnReactor(*printer, req.GetClientConnection(),
                                        [weak, work, r = std::move(own)]() mutable -> common::Result<Value> {
                                          // The lock is taken on the reactor, just before the
                                          // work, and the shared pointer then keeps the calculator
                                          // alive until the reply is sent.
                                          auto self = weak.lock();
                                          if (!self) return common::Fail(NotReady());
                                          Value reply = TRY(work(*self, r));
                                          RETURN_IF_ERROR(r.Send(std::move(reply)));
                                          r.ReplyNow();
                                          return Value();
                                        }));
      // Reached only when the copy has sent its reply; on a failure TRY has already returned the
      // error, and the reply is then made from this request.
      req.RepliedByCopy();
      return common::Ok();
    };
  };
  RETURN_IF_ERROR(wh.RegisterEndpoint("time_calculator/execute",
                                      hop([](Calculator& c, const WebRequest& r) { return c.Execute(r); })));
  RETURN_IF_ERROR(
      wh.RegisterEndpoint("time_calculator/time", hop([](Calculator& c, const WebRequest&) { return c.Time(); })));
  RETURN_IF_ERROR(wh.RegisterEndpoint("time_calculator/heaters",
                                      hop([](Calculator& c, const WebRequest&) { return c.Heaters(); })));
  RETURN_IF_ERROR(wh.RegisterEndpoint("time_calculator/status",
                                      hop([](Calculator& c, const WebRequest&) { return c.Snapshot(); })));
  RETURN_IF_ERROR(wh.RegisterEndpoint("time_calculator/finish",
                                      hop([](Calculator& c, const WebRequest& r) { return c.Finish(r); })));
  // The empty reply is queued before the restart is started, so that it goes out ahead
  // of the socket's close at the end of the cycle.
  return wh.RegisterEndpoint("time_calculator/restart", [weak, printer](WebRequest& req) -> common::Status {
    (void)TRY(webhooks::CallOnReactor(*printer, req.GetClientConnection(), [weak]() -> common::Result<Value> {
      // The check runs on the reactor because gcode_ belongs to that thread. A refusal returns
      // before the empty reply is sent and before any restart is scheduled.
      auto self = weak.lock();
      if (!self || !self->gcode_) return common::Fail(NotReady());
      return Value();
    }));
    RETURN_IF_ERROR(req.Send(Map{}));
    req.ReplyNow();
    printer->GetReactor()->RegisterAsyncCallback([weak](double) {
      if (auto self = weak.lock()) self->Restart();
      return Value();
    });
    return common::Ok();
  });
}

// ---- Ready and the G-code substitutes ----------------------------------------------

common::Status Calculator::Ready() {
  // Runs on the ready event. Both members stay null until their lookups succeed, and IsReady asks
  // for both, so a failure halfway leaves Execute and Finish refusing requests.
  auto th = TRY(printer_->LookupObject("toolhead"));
  toolhead_ = std::dynamic_pointer_cast<toolhead::ToolHead>(th);
  if (!toolhead_) return common::Fail(errors::NewConfigError("Internal error: toolhead object has wrong type"));
  auto gc = TRY(printer_->LookupObject("gcode"));
  gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(gc);
  if (!gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));

  // Sensors found in the registry go in first, then the heaters. A heater with the same name as an
  // earlier entry replaces it in place, so each name is reported once.
  temperature_objects_.clear();
  for (const auto& o : printer_->Objects()) {
    if (auto sensor = std::dynamic_pointer_cast<heaters::TemperatureSensor>(o.obj)) SetTemperatureObject(o.name, sensor);
  }
  if (auto obj = printer_->LookupObjectDefault("heaters", nullptr)) {
    auto ph = std::dynamic_pointer_cast<heaters::PrinterHeaters>(obj);
    if (!ph) return common::Fail(errors::NewConfigError("Internal error: heaters object has wrong type"));
    for (const std::string& name : ph->GetAllHeaters()) {
      // The entry keeps the full name as its key, while the lookup is given only what
      // SectionLastWord makes of it.
      SetTemperatureObject(name, TRY(ph->LookupHeater(configfile::SectionLastWord(name))));
    }
  }

  std::weak_ptr<Calculator> weak = weak_from_this();
  auto substitute = [weak](common::Status (Calculator::*fn)(gcode::GCodeCommand&)) {
    // If the calculator is gone, the substituted command succeeds and does nothing.
    return [weak, fn](gcode::GCodeCommand& gcmd) -> common::Status {
      auto self = weak.lock();
      return self ? ((*self).*fn)(gcmd) : common::Ok();
    };
  };
  const std::pair<const char*, gcode::Handler> substitutes[] = {
      {"G28", substitute(&Calculator::Home)},
      {"PROBE_CALIBRATE", substitute(&Calculator::Neutral)},
      {"PID_CALIBRATE", substitute(&Calculator::Neutral)},
      {"SAVE_CONFIG", substitute(&Calculator::Neutral)},
  };
  for (const auto& [cmd, handler] : substitutes) {
    // Registering a null handler first clears the one the command has, so that the substitute can
    // take its place.
    RETURN_IF_ERROR(gcode_->RegisterCommand(cmd, nullptr));
    RETURN_IF_ERROR(gcode_->RegisterCommand(cmd, handler));
  }
  return common::Ok();
}

// The search is linear and keeps the order of first insertion, which is also the order in which
// HeaterState goes through the entries.
void Calculator::SetTemperatureObject(const std::string& name, std::shared_ptr<heaters::TemperatureSensor> obj) {
  for (auto& entry : temperature_objects_) {
    if (entry.first == name) {
      entry.second = std::move(obj);
      return;
    }
  }
  temperature_objects_.emplace_back(name, std::move(obj));
}

common::Status Calculator::Home(gcode::GCodeCommand& gcmd) {
  std::vector<int> axes;
  for (int i = 0; i < 3; ++i) {
    // Only the presence of the letter counts, not its value: "G28 X0 Z0" gives axes 0 and 2. With
    // no letter at all, the three axes are homed.
    if (gcmd.GetOptional(std::string(1, "XYZ"[i]))) axes.push_back(i);
  }
  if (axes.empty()) axes = {0, 1, 2};
  auto state = TRY(homing::Homing::New(*printer_));
  state->SetAxes(std::move(axes));
  return toolhead_->Home(*state, gcmd.GetOptional("DIAGONAL").has_value());
}

// PROBE_CALIBRATE and SAVE_CONFIG succeed without any effect. PID_CALIBRATE runs no calibration
// and only sets the heater's target; WRITE_FILE is read just so that a bad value still fails the
// command.
common::Status Calculator::Neutral(gcode::GCodeCommand& gcmd) {
  if (gcmd.GetCommand() != "PID_CALIBRATE") return common::Ok();
  auto ph = std::dynamic_pointer_cast<heaters::PrinterHeaters>(TRY(printer_->LookupObject("heaters")));
  if (!ph) return common::Fail(errors::NewConfigError("Internal error: heaters object has wrong type"));
  const std::string name = TRY(gcmd.Get("HEATER"));
  const double target = TRY(gcmd.GetFloat("TARGET"));
  (void)TRY(gcmd.GetIntDefault("WRITE_FILE", 0));
  auto heater = ph->LookupHeater(name);
  // The lookup's failure is wrapped anew as a command error, the kind after which Execute goes on
  // with the next line.
  if (!heater) return common::Fail(errors::NewCommandError("%s", heater.error().Message()));
  return (*heater)->SetTemp(target);
}

// ---- Errors, lines, the result log ---------------------------------------------------

void Calculator::RecordError(const std::string& message, bool skipped) {
  // Returning here keeps an unchecked line's error out of the log as well as out of both lists.
  if (unchecked_line_) return;
  std::string text = common::Sprintf("line %d: %s", source_line_, message);
  if (!errors_.empty() && errors_.back() == text) return;
  logging::Warningf("%s", text);
  // The text is copied here before the next statement moves it into errors_; in the other order an
  // emptied string would be stored.
  if (skipped) skipped_.push_back(text);
  errors_.push_back(std::move(text));
}

// Execute sets source_line_ afresh for each script line, so within a batch an addition lasts only
// until the next line starts.
void Calculator::SourceLineAdd(int count) { source_line_ += count; }

void Calculator::OnExit(double print_time) const {
  std::string list;
  for (const std::string& e : errors_) {
    if (!list.empty()) list += ", ";
    // Messages may contain quotes or backslashes, so each is encoded as a JSON string. One that
    // cannot be encoded becomes an empty string, which keeps the logged list well formed.
    auto quoted = common::JsonMarshal(common::Json(e));
    list += quoted ? *quoted : "\"\"";
  }
  logging::Infof("Time calculator result: {\"print_time\": %s, \"errors\": [%s]}", ResultFloatString(print_time),
                 list);
}

// ---- Estimates and reports -------------------------------------------------------------

double Calculator::ProjectedTime() const {
  // Before ready there is no queue to plan, and the clock alone is the answer. Afterwards the
  // later time wins: a queue ending at 12.5 with the clock at 11.0 gives 12.5, but with the clock
  // at 13.0 it gives 13.0.
  const double clock = printer_->GetReactor()->Monotonic();
  if (!toolhead_) return clock;
  // The real queue is only read: its moves may still be joined by later moves.
  return std::max(toolhead_->Lookahead().FullFlushEnd(toolhead_->PrintTime()), clock);
}

value::Value Calculator::GetStatus(double) {
  if (!toolhead_) return Map{};
  List moves;
  for (const toolhead::Move& m : toolhead_->Lookahead().Queue()) {
    moves.push_back(Map{{"max_start_v2", m.MaxStartV2}, {"max_cruise_v2", m.MaxCruiseV2}, {"accel", m.Accel}});
  }
  return Map{{"pending_moves", std::move(moves)}, {"lookahead_flush_time", toolhead_->Lookahead().JunctionFlush()}};
}

value::Value Calculator::HeaterState() const {
  // One time is read for the whole map, so that the temperatures of all objects belong to the same
  // moment.
  const double eventtime = printer_->GetReactor()->Monotonic();
  Map out;
  for (const auto& [name, obj] : temperature_objects_) {
    const auto [temperature, target] = obj->GetTemp(eventtime);
    out.Set(name, Map{{"temperature", temperature}, {"target", target}});
  }
  return out;
}

common::Status Calculator::CheckStatusObjects(const std::vector<std::string>& names) const {
  for (const std::string& name : names) {
    auto obj = printer_->LookupObject(name);
    // An object that does not exist and one that has no status get the same error.
    if (!obj || dynamic_cast<configfile::StatusProvider*>(obj->get()) == nullptr) {
      return common::Fail(errors::NewCommandError("Unknown status object '%s'", name));
    }
  }
  return common::Ok();
}

common::Result<value::Map> Calculator::ObjectStatus(const std::optional<std::vector<std::string>>& names) const {
  const double eventtime = printer_->GetReactor()->Monotonic();
  std::vector<configfile::Object> objects;
  if (names) {
    RETURN_IF_ERROR(CheckStatusObjects(*names));
    // The lookup result is dereferenced without a test, which is valid only because
    // CheckStatusObjects has just found every name.
    for (const std::string& name : *names) objects.push_back({name, *printer_->LookupObject(name)});
  } else {
    objects = printer_->Objects();
  }
  Map out;
  for (const auto& o : objects) {
    // Without names, objects that have no status are left out silently; with names, the check
    // above has already refused them.
    if (auto* sp = dynamic_cast<configfile::StatusProvider*>(o.obj.get())) out.Set(o.name, sp->GetStatus(eventtime));
  }
  return out;
}

// Covers everything recorded since the calculator was made, unlike the reply of Execute, which
// holds one batch's errors. A checkpoint is listed only once its look-ahead callback has run.
value::Map Calculator::Summary() const {
  Map checkpoints;
  for (const auto& [name, t] : checkpoints_) checkpoints.Set(name, t);
  return Map{{"print_time", ProjectedTime()},
             {"errors", Value(errors_)},
             {"skipped", Value(skipped_)},
             {"checkpoints", std::move(checkpoints)}};
}

// Does not need the calculator to be ready: ProjectedTime then falls back to the clock, and the
// status covers whatever objects are registered.
common::Result<value::Value> Calculator::Snapshot() const {
  Map out = Summary();
  out.Set("status", TRY(ObjectStatus(std::nullopt)));
  return out;
}

// ---- Endpoints -----------------------------------------------------------------------

common::Result<value::Value> Calculator::Execute(const WebRequest& req) {
  // Parsing, the ready test and the object names all come before the first line, so each of these
  // refusals leaves the printer state and the error lists untouched.
  const ExecuteRequest r = TRY(ReadExecuteRequest(req));
  if (!IsReady()) return common::Fail(NotReady());
  if (r.objects) RETURN_IF_ERROR(CheckStatusObjects(*r.objects));

  // Held until the function returns, so that no other holder of this mutex can run G-code between
  // the lines of the batch or before its reply is built.
  webhooks::MutexHold hold(gcode_->GetMutex());
  // Both lists only grow, so their sizes now mark where this batch begins. With 3 errors before
  // and 5 after, the reply carries the entries at indexes 3 and 4.
  const std::size_t first_error = errors_.size();
  const std::size_t first_skipped = skipped_.size();
  // The tool head is set to the position it already has; the call is made for the homed axes
  // passed with it.
  if (r.homed_axes) toolhead_->SetPosition(toolhead_->GetPosition(), *r.homed_axes);
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    source_line_ = r.line_numbers ? (*r.line_numbers)[i] : static_cast<std::int64_t>(i) + 1;
    // A command error has been reported and recorded by the dispatch; the job goes on.
    // That of an unchecked line is reported only: it is no fault of the job.
    const RaisedWhile unchecked(unchecked_line_, !r.unchecked.empty() && r.unchecked[i]);
    // The lines were split at every "\n": each is one line for the dispatch as it stands.
    const common::Status st = gcode_->ProcessLine(r.lines[i], false);
    // Any other kind of error ends the batch at once, and the lines after it do not run.
    if (!st && !st.error().Is(errors::kCommandError)) return common::Fail(st.error());
    // Tested after each line, because a shutdown need not show in the status that the line
    // returned.
    if (printer_->IsShutdown()) return common::Fail(WebRequestErrorf("%s", printer_->GetStateMessage().first));
  }
  if (!r.checkpoint.empty()) {
    std::weak_ptr<Calculator> weak = weak_from_this();
    // Registered after the last line, so the callback belongs to the end of the batch's moves. The
    // name is copied because the request is gone by the time a later flush runs it. A name used
    // again overwrites the earlier time.
    toolhead_->RegisterLookaheadCallback([weak, name = r.checkpoint](double print_time) {
      if (auto self = weak.lock()) self->checkpoints_[name] = print_time;
    });
  }
  Map reply{{"errors", Value(std::vector<std::string>(errors_.begin() + static_cast<std::ptrdiff_t>(first_error),
                                                       errors_.end()))},
            {"skipped", Value(std::vector<std::string>(skipped_.begin() + static_cast<std::ptrdiff_t>(first_skipped),
                                                        skipped_.end()))},
            {"print_time", ProjectedTime()}};
  if (r.include_heaters) reply.Set("heaters", HeaterState());
  if (r.objects) reply.Set("status", TRY(ObjectStatus(r.objects)));
  return Value(std::move(reply));
}

common::Result<value::Value> Calculator::Finish(const WebRequest& req) {
  // Read before the wait, so that a parameter of the wrong type fails without touching the queue.
  const bool include_status = TRY(GetBoolParam(req, "include_status", true));
  if (!IsReady()) return common::Fail(NotReady());
  webhooks::MutexHold hold(gcode_->GetMutex());
  // Has to come before the summary, so that the reply describes the state after the queued moves
  // and not a projection over them.
  toolhead_->WaitMoves();
  if (include_status) return Snapshot();
  return Value(Summary());
}

common::Result<value::Value> Calculator::Time() {
  // Testing gcode_ is enough here: its mutex is needed next, and Ready sets it only after the tool
  // head.
  if (!gcode_) return common::Fail(NotReady());
  webhooks::MutexHold hold(gcode_->GetMutex());
  return Value(Map{{"print_time", ProjectedTime()}});
}

common::Result<value::Value> Calculator::Heaters() {
  if (!gcode_) return common::Fail(NotReady());
  webhooks::MutexHold hold(gcode_->GetMutex());
  return Value(Map{{"heaters", HeaterState()}});
}

void Calculator::Restart() {
  if (gcode_) gcode_->RequestRestart("restart");
}

// ---- Installation ------------------------------------------------------------------------

common::Status AddTimeCalculator(printer::Printer* printer, const configfile::ConfigWrapper& config) {
  // Started before New, so the parent is watched even when creating the calculator fails.
  WatchParent();
  // New has registered the endpoints and handlers by the time it returns, and the registry then
  // gets the shared pointer that keeps the calculator alive. If New fails, no object is added.
  auto calc = TRY(Calculator::New(printer, config));
  return printer->AddObject("time_calculator", calc);
}

// Only assigns the hooks: no calculator and no watch thread exists until AddTimeCalculator is
// called through the first one. Calling this again stores the same functions.
void Install() {
  runloop::AddTimeCalculator = AddTimeCalculator;
  printer::SimulatedProbeLoader = LoadSimulatedProbe;
  printer::SimulatedFilamentSensorLoader = LoadSimulatedFilamentSensor;
  heaters::SimulatedSensorFactory = NewSimulatedSensor;
}

}  // namespace zelto::time_calculator
