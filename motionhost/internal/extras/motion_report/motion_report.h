// The printer object "motion_report": what the motion planner asked the machine to do,
// reconstructed from the planner's own history. So far it records every stepper that
// is built from a configuration section and publishes the status it has at creation;
// the live position, the dumps and the shutdown analysis build on this record.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/stepper/stepper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::motion_report {

class PrinterMotionReport final : public configfile::PrinterObject,
                                  public configfile::StatusProvider,
                                  public stepper::StepperRegistrar {
 public:
  static common::Result<std::shared_ptr<PrinterMotionReport>> New(const configfile::ConfigWrapper& config);

  // stepper::StepperRegistrar
  common::Status RegisterStepper(const configfile::ConfigWrapper& config,
                                 const std::shared_ptr<stepper::MCUStepper>& stepper) override;
  // The registered stepper of that name, or null.
  std::shared_ptr<stepper::MCUStepper> LookupStepper(const std::string& name) const;
  std::size_t StepperCount() const { return steppers_.size(); }

  value::Value GetStatus(double eventtime) override;

 private:
  explicit PrinterMotionReport(configfile::Printer* printer);

  configfile::Printer* printer_;
  std::map<std::string, std::shared_ptr<stepper::MCUStepper>> steppers_;
  value::Value last_status_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "motion_report".
void Register();

}  // namespace zelto::motion_report
