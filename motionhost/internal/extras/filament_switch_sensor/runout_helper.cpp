/*
 * Turns changes of filament presence into pauses and scripts. A changed state is stored first,
 * then checked against the quiet window, the enable switch and the idle timeout's state; if it
 * passes, a reactor callback runs the matching template as G-code. The time min_event_systime_
 * gates every action: it stands at never until ready, lies 2 s ahead at ready, returns to never
 * while an action is pending, and is set to the event delay after the script ends.
 */
#include "motionhost/internal/extras/filament_switch_sensor/runout_helper.h"

#include <exception>

#include "common/format.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/extras/pause_resume/pause_resume.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::filament_switch_sensor {

namespace {

// The pause request of a "pause_resume" object, if it offers one.
std::function<void()> PauseFunction(const configfile::ObjectPtr& obj) {
  // The function shares ownership of the object. A null or unrelated object matches neither cast
  // and gives an empty function, which the caller tests before calling.
  if (auto p = std::dynamic_pointer_cast<PauseRequester>(obj)) return [p] { p->SendPauseCommand(); };
  if (auto p = std::dynamic_pointer_cast<pause_resume::PauseResume>(obj)) return [p] { p->SendPauseCommand(); };
  return {};
}

}  // namespace

common::Result<std::shared_ptr<RunoutHelper>> RunoutHelper::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<RunoutHelper> h(new RunoutHelper());
  h->printer_ = config.GetPrinter();
  h->reactor_ = h->printer_->GetReactor();
  // Only the last word counts: "my right" becomes "right". The commands below are registered under
  // it, so a second section ending in the same word fails to load.
  h->name_ = configfile::SectionLastWord(config.GetName());
  h->runout_pause_ = TRY(config.GetBoolean("pause_on_runout", configfile::Default(true)));
  // A job's pause needs the object; [pause_resume] need not be written.
  if (h->runout_pause_) (void)TRY(h->printer_->LoadObject(config, "pause_resume"));
  h->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(h->printer_->LookupObject("gcode")));
  if (!h->gcode_) return common::Fail(h->printer_->ConfigError("Internal error: gcode object has wrong type"));
  auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
  auto has = [&](const char* option) { return config.GetFileConfig().HasOption(config.GetName(), option); };
  // With pausing on, a missing script becomes an empty template, so a runout still sends PAUSE and
  // M400. With neither option the pointer stays null, which later means that a runout does
  // nothing.
  if (h->runout_pause_ || has("runout_gcode")) {
    h->runout_gcode_ = TRY(macro->LoadTemplate(config, "runout_gcode", std::string()));
  }
  if (has("insert_gcode")) h->insert_gcode_ = TRY(macro->LoadTemplate(config, "insert_gcode"));
  h->pause_delay_ = TRY(config.GetFloat("pause_delay", configfile::Default(0.5), configfile::Above(0.)));
  h->event_delay_ = TRY(config.GetFloat("event_delay", configfile::Default(3.0), configfile::Min(0.)));
  std::weak_ptr<RunoutHelper> weak = h;
  h->printer_->RegisterEventHandler("zelto:ready", [weak](std::span<const value::Value>) -> common::Result<value::Value> {
    auto self = weak.lock();
    if (!self) return value::Value();
    // Opens the gate, which has stood at never: with ready at 0 s, a runout at 1.5 s is stored but
    // starts nothing.
    self->min_event_systime_ = self->reactor_->Monotonic() + 2.;
    return value::Value();
  });
  RETURN_IF_ERROR(output_common::RegisterMux(*h->gcode_, "QUERY_FILAMENT_SENSOR", "SENSOR", h->name_, h,
                                             &RunoutHelper::CmdQuery, "Query the status of the Filament Sensor"));
  RETURN_IF_ERROR(output_common::RegisterMux(*h->gcode_, "SET_FILAMENT_SENSOR", "SENSOR", h->name_, h,
                                             &RunoutHelper::CmdSet, "Sets the filament sensor on/off"));
  return h;
}

void RunoutHelper::NoteFilamentPresent(double eventtime, bool present) {
  // Only changes go further, so a sensor may repeat the same state as often as it samples.
  if (present == filament_present_) return;
  // The state is kept also when no action follows.
  filament_present_ = present;
  // A change stopped here is not replayed when the window ends or the sensor is enabled again; it
  // takes another change to act.
  if (eventtime < min_event_systime_ || !sensor_enabled_) return;
  const double now = reactor_->Monotonic();
  auto idle = printer_->LookupObject("idle_timeout");
  if (!idle) {
    logging::Errorf("filament sensor: %s", idle.error().Message());
    return;
  }
  auto status = std::dynamic_pointer_cast<configfile::StatusProvider>(*idle);
  if (!status) {
    logging::Errorf("filament sensor: idle_timeout object has wrong type");
    return;
  }
  const value::Value state = status->GetStatus(now);
  const value::Value* text = state.Find("state");
  // A missing state, or one that is not text, counts as not printing.
  const bool printing = text != nullptr && text->IsText() && text->AsText() == "Printing";
  std::weak_ptr<RunoutHelper> weak = weak_from_this();
  if (present) {
    if (printing || !insert_gcode_) return;
    // Closed before the callback is scheduled, so a flickering sensor cannot queue a second
    // action. ExecGcode opens the gate again.
    min_event_systime_ = reactor::kNever;
    logging::Infof("Filament Sensor %s: insert event detected, Time %.2f", name_, now);
    reactor_->RegisterCallback([weak](double) {
      if (auto self = weak.lock()) self->InsertEventHandler();
      return value::Value();
    });
    return;
  }
  if (!printing || !runout_gcode_) return;
  min_event_systime_ = reactor::kNever;
  logging::Infof("Filament Sensor %s: runout event detected, Time %.2f", name_, now);
  // The handler runs in its own callback because it may wait and run a whole script; the reporting
  // sensor returns at once.
  reactor_->RegisterCallback([weak](double t) {
    if (auto self = weak.lock()) self->RunoutEventHandler(t);
    return value::Value();
  });
}

// Requests the pause, waits out the delay, and only then sends the script with PAUSE in front of
// the template's text. A runout at 4 s with a delay of 0.5 s requests the pause at 4 s and runs
// the script at 4.5 s. The caller has already checked that the template exists.
void RunoutHelper::RunoutEventHandler(double eventtime) {
  std::string prefix;
  if (runout_pause_) {
    if (auto pause = PauseFunction(printer_->LookupObjectDefault("pause_resume", nullptr))) pause();
    reactor_->Pause(eventtime + pause_delay_);
    prefix = "PAUSE\n";
  }
  ExecGcode(prefix, *runout_gcode_);
}

void RunoutHelper::InsertEventHandler() { ExecGcode("", *insert_gcode_); }

void RunoutHelper::ExecGcode(const std::string& prefix, gcode_macro::Template& script) {
  try {
    auto text = script.Render();
    if (!text) {
      // M400 waits for the queued moves to finish, so the quiet window is counted from the end of
      // the script's motion.
      logging::Exceptionf("Script running error: %s", text.error().Message());
    } else if (auto st = gcode_->RunScript(prefix + *text + "\nM400"); !st) {
      logging::Exceptionf("Script running error: %s", st.error().Message());
    }
  } catch (const std::exception& e) {
    logging::Exceptionf("Script running error: %s", e.what());
  }
  // Also reached after a failure, since errors and standard exceptions are only logged above;
  // otherwise the gate would stay at never and the sensor would not act again. A script ending at
  // 4.5 s with a delay of 3 s blocks actions until 7.5 s.
  min_event_systime_ = reactor_->Monotonic() + event_delay_;
}

value::Value RunoutHelper::GetStatus(double /*eventtime*/) const {
  return value::Map{{"filament_detected", filament_present_}, {"enabled", sensor_enabled_}};
}

common::Status RunoutHelper::CmdQuery(gcode::GCodeCommand& gcmd) {
  gcmd.RespondInfo(common::Sprintf(filament_present_ ? "Filament Sensor %s: filament detected"
                                                     : "Filament Sensor %s: filament not detected",
                                   name_));
  return common::Ok();
}

common::Status RunoutHelper::CmdSet(gcode::GCodeCommand& gcmd) {
  // Any nonzero number enables the sensor, as does leaving ENABLE out. A value that fails to parse
  // returns early and leaves the switch as it was.
  sensor_enabled_ = TRY(gcmd.GetIntDefault("ENABLE", 1)) != 0;
  return common::Ok();
}

}  // namespace zelto::extras::filament_switch_sensor
