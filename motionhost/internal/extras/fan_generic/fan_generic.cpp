#include "motionhost/internal/extras/fan_generic/fan_generic.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/output_common/output_common.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::fan_generic {

namespace oc = output_common;

common::Result<std::shared_ptr<PrinterFanGeneric>> PrinterFanGeneric::New(const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterFanGeneric> g(new PrinterFanGeneric());
  g->fan = TRY(fan::Fan::New(config, 0.));
  g->fanName = fan::FanName(config.GetName());
  g->templateEval = output_pin::LookupTemplateEval(config);
  gcode::GCodeDispatch* gcode = TRY(oc::LookupGcode(*config.GetPrinter()));
  RETURN_IF_ERROR(oc::RegisterMux(*gcode, "SET_FAN_SPEED", "FAN", g->fanName, g, &PrinterFanGeneric::CmdSetFanSpeed,
                                  "Sets the speed of a fan"));
  return g;
}

common::Status PrinterFanGeneric::CmdSetFanSpeed(gcode::GCodeCommand& gcmd) {
  const bool has_speed = gcmd.GetOptional("SPEED").has_value();
  const double speed = TRY(gcmd.GetFloatDefault("SPEED", 0., {gcode::Min(0.)}));
  const std::optional<std::string> template_name = gcmd.GetOptional("TEMPLATE");
  if (has_speed == template_name.has_value()) {
    return common::Fail(errors::NewCommandError("SET_FAN_SPEED must specify SPEED or TEMPLATE"));
  }
  if (has_speed) return fan->SetSpeedFromCommand(speed);
  if (!templateEval) return common::Fail(errors::NewCommandError("Unknown display_template '%s'", *template_name));
  std::weak_ptr<PrinterFanGeneric> weak = weak_from_this();
  return templateEval->SetTemplate(
      this, gcmd,
      [weak](const std::string& text) {
        if (auto self = weak.lock()) self->TemplateUpdate(text);
      },
      nullptr);
}

void PrinterFanGeneric::TemplateUpdate(const std::string& text) {
  double value = 0.;
  if (auto parsed = gcode::ParseFloatText(gcode::TrimSpace(text))) {
    value = *parsed;
  } else {
    logging::Exceptionf("fan_generic template render error");
  }
  fan->SetSpeed(value);
}

void Register() {
  printer::RegisterModule("fan_generic", printer::Module{nullptr, oc::Loader([](const configfile::ConfigWrapper& config) {
                                                           return PrinterFanGeneric::New(config);
                                                         })});
}

}  // namespace zelto::extras::fan_generic
