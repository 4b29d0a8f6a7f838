#include "motionhost/internal/extras/motion_report/motion_report.h"

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::motion_report {

PrinterMotionReport::PrinterMotionReport(configfile::Printer* printer) : printer_(printer) {
  last_status_ = value::Map{
      {"live_position", value::List{0., 0., 0., 0.}},
      {"live_velocity", 0.},
      {"live_extruder_velocity", 0.},
      {"steppers", value::List{}},
      {"trapq", value::List{}},
  };
}

common::Result<std::shared_ptr<PrinterMotionReport>> PrinterMotionReport::New(
    const configfile::ConfigWrapper& config) {
  return std::shared_ptr<PrinterMotionReport>(new PrinterMotionReport(config.GetPrinter()));
}

common::Status PrinterMotionReport::RegisterStepper(const configfile::ConfigWrapper&,
                                                    const std::shared_ptr<stepper::MCUStepper>& stepper) {
  const std::string name = stepper->GetName();
  // Each stepper owns one dump endpoint keyed by its name, so a name is taken once.
  if (steppers_.contains(name)) {
    return common::Fail(errors::NewConfigError(
        "mux endpoint %s %s %s already registered (%s)", std::string("motion_report/dump_stepper"),
        std::string("name"), name, std::string("name")));
  }
  steppers_[name] = stepper;
  return common::Ok();
}

std::shared_ptr<stepper::MCUStepper> PrinterMotionReport::LookupStepper(const std::string& name) const {
  auto it = steppers_.find(name);
  return it == steppers_.end() ? nullptr : it->second;
}

value::Value PrinterMotionReport::GetStatus(double) { return last_status_; }

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config) {
  auto mr = TRY(PrinterMotionReport::New(config));
  return configfile::ObjectPtr(mr);
}

void Register() { printer::RegisterModule("motion_report", printer::Module{LoadConfig, nullptr}); }

}  // namespace zelto::motion_report
