/*
 * Creates the extra motor when its section is loaded and binds it to an extruder only at connect,
 * when the name can be resolved whatever the order of the sections.
 */
#include "motionhost/internal/extras/extruder_stepper/extruder_stepper.h"

#include <span>

#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::extruder_stepper {

common::Result<std::shared_ptr<PrinterExtruderStepper>> PrinterExtruderStepper::New(
    const configfile::ConfigWrapper& config) {
  std::shared_ptr<PrinterExtruderStepper> pes(new PrinterExtruderStepper());
  pes->printer_ = config.GetPrinter();
  pes->stepper_ = TRY(extruder::ExtruderStepper::New(config));
  // Required, but may be empty: a stepper shared by two tools is attached later.
  pes->extruder_name_ = TRY(config.Get("extruder"));
  // Captured weakly, so the event registration does not keep the motor object alive.
  std::weak_ptr<PrinterExtruderStepper> weak = pes;
  pes->printer_->RegisterEventHandler("zelto:connect",
                                      [weak](std::span<const value::Value>) -> common::Result<value::Value> {
                                        if (auto self = weak.lock()) RETURN_IF_ERROR(self->HandleConnect());
                                        return common::Result<value::Value>(std::in_place);
                                      });
  return pes;
}

// A name that is no extruder makes SyncToExtruder fail, and that error fails the connect phase. An
// empty name succeeds and leaves "motion_queue" null.
common::Status PrinterExtruderStepper::HandleConnect() { return stepper_->SyncToExtruder(extruder_name_); }

value::Value PrinterExtruderStepper::GetStatus(double) { return value::Value(stepper_->StatusMap()); }

void Register() {
  // The first slot, for a section without a name, is null, so just the named form has a factory.
  printer::RegisterModule("extruder_stepper",
                          printer::Module{nullptr,
                                          [](const configfile::ConfigWrapper& c) -> common::Result<configfile::ObjectPtr> {
                                            return configfile::ObjectPtr(TRY(PrinterExtruderStepper::New(c)));
                                          }});
}

}  // namespace zelto::extras::extruder_stepper
