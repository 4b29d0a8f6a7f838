#include "motionhost/internal/extras/delayed_gcode/delayed_gcode.h"

#include <sstream>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::delayed_gcode {

common::Result<std::shared_ptr<DelayedGcode>> DelayedGcode::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<DelayedGcode> d(new DelayedGcode());
  d->printer_ = printer;
  d->reactor_ = printer->GetReactor();
  std::vector<std::string> words;
  std::istringstream in(config.GetName());
  for (std::string w; in >> w;) words.push_back(w);
  d->name_ = words.size() >= 2 ? words[1] : config.GetName();

  d->gcode_ = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (d->gcode_ == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  std::shared_ptr<gcode_macro::PrinterGCodeMacro> macro = TRY(gcode_macro::LoadGCodeMacro(config));
  d->timer_gcode_ = TRY(macro->LoadTemplate(config, "gcode"));
  d->duration_ = TRY(config.GetFloat("initial_duration", configfile::Default(0.), configfile::Min(0.)));

  DelayedGcode* self = d.get();
  printer->RegisterEventHandler("zelto:ready", gcode_macro::StatusEventHandler([self] {
                                  self->HandleReady();
                                  return common::Ok();
                                }));
  RETURN_IF_ERROR(d->gcode_->RegisterMuxCommand(
      "UPDATE_DELAYED_GCODE", "ID", d->name_,
      [self](gcode::GCodeCommand& g) { return self->CmdUpdateDelayedGcode(g); },
      "Update the duration of a delayed_gcode"));
  return d;
}

void DelayedGcode::HandleReady() {
  const double waketime = duration_ != 0 ? reactor_->Monotonic() + duration_ : reactor::kNever;
  timer_ = reactor_->RegisterTimer([this](double eventtime) { return TimerEvent(eventtime); }, waketime);
}

double DelayedGcode::TimerEvent(double eventtime) {
  inside_timer_ = true;
  try {
    common::Status st = [&]() -> common::Status {
      const std::string script = TRY(timer_gcode_->Render());
      // The script is this object's own only once it holds the lock: an update that
      // comes while it waits is someone else's.
      const reactor::MutexPtr mutex = gcode_->GetMutex();
      mutex->Lock();
      struct Release {
        reactor::Mutex* m;
        bool* own;
        ~Release() {
          *own = false;
          m->Unlock();
        }
      } release{mutex.get(), &own_script_};
      // A run that has not taken the lock yet is still pending: an update from outside
      // while it waited replaced it, so a cancelled "heaters off" never runs after all.
      if (outside_next_) return common::Ok();
      own_script_ = true;
      return gcode_->RunScriptFromCommand(script);
    }();
    if (!st) logging::Exceptionf("Script running error");
  } catch (const common::Panic&) {
    throw;
  } catch (...) {
    // A failing script must not stop the timer machinery or the host.
    logging::Exceptionf("Script running error");
  }
  const double next = outside_next_ ? *outside_next_ : repeat_ ? eventtime + duration_ : reactor::kNever;
  inside_timer_ = false;
  repeat_ = false;
  outside_next_.reset();
  return next;
}

common::Status DelayedGcode::CmdUpdateDelayedGcode(gcode::GCodeCommand& gcmd) {
  duration_ = TRY(gcmd.GetFloatOpts("DURATION", 0., false, {gcode::Min(0.)}));
  const double wake = duration_ != 0 ? reactor_->Monotonic() + duration_ : reactor::kNever;
  if (own_script_) {
    repeat_ = duration_ != 0;
    return common::Ok();
  }
  if (inside_timer_) {
    // From outside while a run waits for the lock: that run is dropped, and as the
    // reactor would ignore a change of the running timer, the run's end applies the
    // update.
    outside_next_ = wake;
    return common::Ok();
  }
  if (timer_) reactor_->UpdateTimer(timer_, wake);
  return common::Ok();
}

void Register() {
  printer::RegisterModule(
      "delayed_gcode",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        return TRY(DelayedGcode::New(config));
                      }});
}

}  // namespace zelto::delayed_gcode
