/*
 * Answers QUERY_ADC from a name-to-pin map that other modules fill through RegisterADC. New binds
 * the handler to the "gcode" object, so that object must exist before this one is built. The
 * handler looks the name up on each call, so pins added after New are found too, and formats the
 * pin's stored sample, with a resistance when PULLUP is given.
 */
#include "motionhost/internal/extras/query_adc/query_adc.h"

#include <algorithm>

#include "common/format.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/mcu/pin_objects.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::query_adc {

common::Result<std::shared_ptr<QueryADC>> QueryADC::New(const configfile::ConfigWrapper& config) {
  configfile::Printer* printer = config.GetPrinter();
  std::shared_ptr<QueryADC> q(new QueryADC(printer));
  auto* gcode = dynamic_cast<gcode::GCodeDispatch*>(TRY(printer->LookupObject("gcode")).get());
  if (gcode == nullptr) return common::Fail(printer->ConfigError("Internal error: gcode object has wrong type"));
  // The lambda holds a plain pointer and does not keep the object alive, so the object must
  // outlive the registered command.
  QueryADC* raw = q.get();
  RETURN_IF_ERROR(gcode->RegisterCommand(
      "QUERY_ADC", [raw](gcode::GCodeCommand& g) { return raw->CmdQueryADC(g); },
      {gcode::Desc("Report the last value of an analog pin")}));
  return q;
}

void QueryADC::RegisterADC(const std::string& name, pins::PinObjectPtr adc) { adc_[name] = std::move(adc); }

common::Status QueryADC::CmdQueryADC(gcode::GCodeCommand& gcmd) {
  const std::optional<std::string> name = gcmd.GetOptional("NAME");
  // A missing NAME and an unknown one both end at end() and get the list as a normal reply, not as
  // an error.
  auto it = name ? adc_.find(*name) : adc_.end();
  if (it == adc_.end()) {
    // The map keeps its names in ascending byte order.
    std::string names;
    for (const auto& [n, obj] : adc_) {
      if (!names.empty()) names += ", ";
      names += "\"" + n + "\"";
    }
    gcmd.RespondInfo(common::Sprintf("Available ADC objects: %s", names));
    return common::Ok();
  }
  auto pin = std::dynamic_pointer_cast<mcu::ADCPin>(it->second);
  if (!pin) return common::Fail(printer_->CommandError("ADC object \"%s\" does not report a value", *name));
  const mcu::ADCSample sample = pin->GetLastValue();
  std::string msg = common::Sprintf("ADC object \"%s\" has value %.6f (timestamp %.3f)", *name, sample.Value, sample.Time);
  if (gcmd.GetOptional("PULLUP")) {
    const double pullup = TRY(gcmd.GetFloatOpts("PULLUP", 0., false, {gcode::Above(0.)}));
    // The clamp keeps 1 - v above zero. With a pullup of 4700, a sample of 0.25 gives 4700 * 0.25
    // / 0.75 = 1566.667; a sample of 1 is held at 0.99999 and gives 469995300 instead of dividing
    // by zero.
    const double v = std::max(0.00001, std::min(0.99999, sample.Value));
    const double r = pullup * v / (1. - v);
    msg += common::Sprintf("\n resistance %.3f (with %.0f pullup)", r, pullup);
  }
  gcmd.RespondInfo(msg);
  return common::Ok();
}

void Register() {
  printer::RegisterModule(
      "query_adc", printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                     return TRY(QueryADC::New(config));
                                   },
                                   nullptr});
}

}  // namespace zelto::query_adc
