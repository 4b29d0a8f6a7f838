/*
 * Tracks whether the machine is printing, ready or idle with one reactor timer and one tool head
 * event. A sync event moves the state to "Printing" and re-arms the timer; the timer callback then
 * watches the motion queue drain, moves to "Ready", and after the idle timeout runs the idle
 * script and moves to "Idle". Each callback return value is the next wake time, and kNever parks
 * the timer until a sync event arms it again. Handlers hold weak references, so they do nothing
 * once the object is gone.
 */
#include "motionhost/internal/extras/idle_timeout/idle_timeout.h"

#include <algorithm>
#include <exception>

#include "common/format.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::idle_timeout {
namespace {

using gcode_macro::StaticTemplate;

common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

// A missing key or a value that is not a bool counts as false.
bool IsTrue(const value::Map& args, std::string_view key) {
  const value::Value* v = args.Find(key);
  return v != nullptr && v->IsBool() && v->AsBool();
}

}  // namespace

common::Result<std::shared_ptr<IdleTimeout>> IdleTimeout::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<IdleTimeout> it(new IdleTimeout());
  it->printer_ = config.GetPrinter();
  it->reactor_ = it->printer_->GetReactor();
  it->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(it->printer_->LookupObject("gcode")));
  if (!it->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  it->idle_timeout_ = TRY(config.GetFloat("timeout", configfile::Default(kDefaultTimeout), configfile::Above(0.0)));
  RETURN_IF_ERROR(it->LoadIdleGcode(config));
  std::weak_ptr<IdleTimeout> weak = it;
  RETURN_IF_ERROR(it->gcode_->RegisterCommand(
      "SET_IDLE_TIMEOUT",
      [weak](gcode::GCodeCommand& g) -> common::Status {
        auto self = weak.lock();
        return self ? self->CmdSetIdleTimeout(g) : common::Ok();
      },
      {gcode::Desc("Set the idle timeout in seconds")}));
  it->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    if (auto self = weak.lock()) self->HandleReady();
    return HandlerDone();
  });
  return it;
}

IdleTimeout::~IdleTimeout() {
  if (timeout_timer_ && reactor_ != nullptr) reactor_->UnregisterTimer(timeout_timer_);
}

// Picks the idle script from three sources. If gcode_macro is loaded or can be, the option becomes
// a template rendered at each idle transition; otherwise the configured text is used verbatim, or
// a built-in script if there is none.
common::Status IdleTimeout::LoadIdleGcode(const configfile::ConfigWrapper& config) {
  if (printer_->LookupObjectDefault("gcode_macro", nullptr) || printer::LookupModule("gcode_macro")) {
    auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
    idle_gcode_ = TRY(macro->LoadTemplate(config, "gcode", std::string(kDefaultIdleGcode)));
    return common::Ok();
  }
  if (config.GetFileConfig().HasOption(config.GetName(), "gcode")) {
    idle_gcode_ = std::make_shared<StaticTemplate>(TRY(config.Get("gcode")));
    return common::Ok();
  }
  // Without templates the heater question is settled once, here at load time, instead of when the
  // script runs.
  const bool heaters = printer_->LookupObjectDefault("heaters", nullptr) != nullptr;
  idle_gcode_ = std::make_shared<StaticTemplate>(heaters ? "TURN_OFF_HEATERS\nM84" : "M84");
  return common::Ok();
}

value::Value IdleTimeout::GetStatus(double eventtime) {
  const double printing_time = state_ == "Printing" ? eventtime - last_print_start_systime_ : 0.0;
  return value::Map{{"state", state_}, {"printing_time", printing_time}, {"idle_timeout", idle_timeout_}};
}

// Arms the timer for an immediate first run. In a time_calculator start, or without a usable tool
// head, neither the timer nor the sync handler exists and the state stays "Idle".
void IdleTimeout::HandleReady() {
  if (IsTrue(printer_->GetStartArgs(), "time_calculator")) return;
  auto obj = printer_->LookupObject("toolhead");
  if (!obj) {
    logging::Errorf("idle_timeout: %s", obj.error().Message());
    return;
  }
  auto th = std::dynamic_pointer_cast<toolhead::ToolHead>(*obj);
  if (!th) {
    logging::Errorf("idle_timeout: toolhead object has wrong type");
    return;
  }
  toolhead_ = th;
  std::weak_ptr<IdleTimeout> weak = shared_from_this();
  timeout_timer_ = reactor_->RegisterTimer(
      [weak](double eventtime) {
        auto self = weak.lock();
        return self ? self->TimeoutHandler(eventtime) : reactor::kNever;
      },
      reactor::kNow);
  // Registered after the timer is created, because HandleSyncPrintTime updates that timer without
  // checking it.
  printer_->RegisterEventHandler("toolhead:sync_print_time",
                                 [weak](std::span<const value::Value> args) -> common::Result<value::Value> {
                                   if (auto self = weak.lock()) self->HandleSyncPrintTime(args);
                                   return HandlerDone();
                                 });
}

// Runs the idle script. The state is "Printing" meanwhile, so sync events raised by the script's
// own moves are ignored by HandleSyncPrintTime.
double IdleTimeout::TransitionIdleState(double eventtime) {
  state_ = "Printing";
  common::Status st = common::Ok();
  // Exceptions become an ordinary error so that the code below still runs; otherwise the state
  // would be left at "Printing".
  try {
    auto script = idle_gcode_->Render();
    st = script ? gcode_->RunScript(*script) : common::Status(std::unexpected(script.error()));
  } catch (...) {
    st = common::Fail(common::ErrorFromException(std::current_exception()));
  }
  if (!st) {
    logging::Exceptionf("idle timeout gcode execution: %s", st.error().Message());
    // Back in "Ready", the timer callback goes through CheckIdleTimeout again in a second, so a
    // failing script is retried.
    state_ = "Ready";
    return eventtime + 1.0;
  }
  auto th = toolhead_.lock();
  const double print_time = th ? th->GetLastMoveTime() : 0.0;
  state_ = "Idle";
  const value::Value args[] = {print_time};
  printer_->SendEvent("idle_timeout:idle", args);
  return reactor::kNever;
}

// Runs in state "Ready" and measures how long the estimated print time has been past the last
// queued move. With a timeout of 600 s and 200 s idle so far, the next check comes in 400 s.
double IdleTimeout::CheckIdleTimeout(double eventtime) {
  auto th = toolhead_.lock();
  if (!th) return reactor::kNever;
  const auto [print_time, est_print_time, lookahead_empty] = th->CheckBusy(eventtime);
  const double idle_time = est_print_time - print_time;
  // Queued moves, or less than a second of idleness, mean the tool head was just in use, so a full
  // timeout is waited again.
  if (!lookahead_empty || idle_time < 1.0) return eventtime + idle_timeout_;
  if (idle_time < idle_timeout_) return eventtime + idle_timeout_ - idle_time;
  // A held G-code mutex means a command is still running; the idle script waits for it, polling
  // once a second.
  if (gcode_->GetMutex()->Test()) return eventtime + 1.0;
  return TransitionIdleState(eventtime);
}

double IdleTimeout::TimeoutHandler(double eventtime) {
  if (printer_->IsShutdown()) return reactor::kNever;
  if (state_ == "Ready") return CheckIdleTimeout(eventtime);
  auto th = toolhead_.lock();
  if (!th) return reactor::kNever;
  const auto [print_time, est_print_time, lookahead_empty] = th->CheckBusy(eventtime);
  // Seconds of motion still buffered, negative once the queue has run dry. The cap of 2.0 keeps
  // the next check within 2.5 s however far ahead the queue reaches.
  const double buffer_time = std::min(kPinTime, print_time - est_print_time);
  if (!lookahead_empty) return eventtime + kReadyTimeout + std::max(0.0, buffer_time);
  // Ready needs the queue to have been dry for half a second: with 1.2 s buffered the next check
  // is 1.7 s away, when the estimate should be 0.5 s past the last move.
  if (buffer_time > -kReadyTimeout) return eventtime + kReadyTimeout + buffer_time;
  if (gcode_->GetMutex()->Test()) return eventtime + kReadyTimeout;
  state_ = "Ready";
  const value::Value args[] = {est_print_time + 0.1};
  printer_->SendEvent("idle_timeout:ready", args);
  return eventtime + idle_timeout_;
}

void IdleTimeout::HandleSyncPrintTime(std::span<const value::Value> args) {
  // Only the change into "Printing" matters; later sync events during a print must not reset the
  // start time or the timer.
  if (args.size() < 3 || state_ == "Printing") return;
  for (std::size_t i = 0; i < 3; ++i) {
    if (!args[i].IsNumber()) return;
  }
  const double curtime = args[0].AsNumber(), est_print_time = args[1].AsNumber(), print_time = args[2].AsNumber();
  state_ = "Printing";
  last_print_start_systime_ = curtime;
  reactor_->UpdateTimer(timeout_timer_, curtime + kReadyTimeout + est_print_time - print_time);
  const value::Value out[] = {print_time + 0.1};
  printer_->SendEvent("idle_timeout:printing", out);
}

// Without TIMEOUT the current value is kept and reported.
common::Status IdleTimeout::CmdSetIdleTimeout(gcode::GCodeCommand& gcmd) {
  idle_timeout_ = TRY(gcmd.GetFloatDefault("TIMEOUT", idle_timeout_, {gcode::Above(0.0)}));
  gcmd.RespondInfo(common::Sprintf("idle_timeout: Timeout set to %.2f s", idle_timeout_));
  // Only in "Ready" does the timer count towards the idle timeout. While printing it watches the
  // queue, and in "Idle" it is parked, so it is left alone there.
  if (state_ == "Ready" && timeout_timer_) reactor_->UpdateTimer(timeout_timer_, reactor_->Monotonic() + idle_timeout_);
  return common::Ok();
}

void Register() {
  printer::RegisterModule("idle_timeout",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(IdleTimeout::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::idle_timeout
