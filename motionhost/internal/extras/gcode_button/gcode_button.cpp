/*
 * Connects a debounced pin to two G-code templates. New reads the section, registers
 * ButtonCallback with the shared buttons object as a digital or an analog button, and adds a
 * QUERY_BUTTON handler under the button's name. From then on the callback is what changes the
 * state, which the query and the status object read.
 */
#include "motionhost/internal/extras/gcode_button/gcode_button.h"

#include <exception>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/buttons/buttons.h"
#include "motionhost/internal/gcode/command.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::gcode_button {

common::Result<std::shared_ptr<GCodeButton>> GCodeButton::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<GCodeButton> b(new GCodeButton());
  b->printer_ = config.GetPrinter();
  const std::string& section = config.GetName();
  // The last word of the section: "gcode_button lid front" is named "front". Sections that end in
  // the same word clash when QUERY_BUTTON is registered. Without a space, npos + 1 wraps to 0 and
  // the whole name is kept.
  b->name_ = section.substr(section.find_last_of(' ') + 1);
  b->pin_ = TRY(config.Get("pin"));
  auto buttons = TRY(buttons::Load(config));
  // Weak, so that the registered callbacks do not keep the button alive.
  std::weak_ptr<GCodeButton> weak = b;
  auto callback = [weak](double eventtime, int state) {
    if (auto self = weak.lock()) self->ButtonCallback(eventtime, state);
  };
  // The option's presence alone makes this an analog button, pressed within a range of resistance.
  if (config.GetFileConfig().HasOption(section, "analog_range")) {
    const auto range = TRY(config.GetFloatList("analog_range", configfile::Count(2)));
    const double pullup = TRY(config.GetFloat("analog_pullup_resistor", configfile::Default(4700.0),
                                              configfile::Above(0.0)));
    RETURN_IF_ERROR(buttons->RegisterDebounceADCButton(b->pin_, range[0], range[1], pullup, callback, config));
  } else {
    RETURN_IF_ERROR(buttons->RegisterDebounceButton(b->pin_, callback, config));
  }
  auto macro = TRY(gcode_macro::LoadGCodeMacro(config));
  b->press_template_ = TRY(macro->LoadTemplate(config, "press_gcode"));
  // Optional, with an empty script as default; press_gcode is required.
  b->release_template_ = TRY(macro->LoadTemplate(config, "release_gcode", std::string()));
  b->gcode_ = std::dynamic_pointer_cast<gcode::GCodeDispatch>(TRY(b->printer_->LookupObject("gcode")));
  if (!b->gcode_) return common::Fail(errors::NewConfigError("Internal error: gcode object has wrong type"));
  RETURN_IF_ERROR(b->gcode_->RegisterMuxCommand(
      "QUERY_BUTTON", "BUTTON", b->name_,
      [weak](gcode::GCodeCommand& gcmd) -> common::Status {
        if (auto self = weak.lock()) gcmd.RespondInfo(self->name_ + ": " + self->StateText());
        return common::Ok();
      },
      "Report on the state of a button"));
  return b;
}

value::Value GCodeButton::GetStatus(double /*eventtime*/) { return value::Map{{"state", StateText()}}; }

void GCodeButton::ButtonCallback(double /*eventtime*/, int state) {
  // Stored before the script runs, so a script that asks for the button sees the new state.
  last_state_ = state;
  const auto& tmpl = state != 0 ? press_template_ : release_template_;
  // Rendering and running can fail by result or by exception; both end in the log.
  try {
    auto script = tmpl->Render();
    if (!script) {
      logging::Exceptionf("Script running error: %s", script.error().Message());
      return;
    }
    // Nothing to run, as for a button without release_gcode.
    if (gcode::TrimSpace(*script).empty()) return;
    if (auto st = gcode_->RunScript(*script); !st) logging::Exceptionf("Script running error: %s", st.error().Message());
  } catch (const std::exception& e) {
    logging::Exceptionf("Script running error: %s", e.what());
  }
}

void Register() {
  printer::RegisterModule(
      "gcode_button",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        return TRY(GCodeButton::New(config));
                      }});
}

}  // namespace zelto::gcode_button
