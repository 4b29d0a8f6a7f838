// The "canbus_stats NAME" printer object of a microcontroller reached over CAN. Polling
// the microcontroller's CAN counters is not part of this build: the object exists
// so that the microcontroller's section loads, publishes a status without figures
// and contributes no statistics text.
#pragma once

#include <string>
#include <utility>

#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::canbus_stats {

class PrinterCANBusStats final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  explicit PrinterCANBusStats(std::string name) : name_(std::move(name)) {}
  value::Value GetStatus(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) const;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;  // the microcontroller's name
};

// Registers the module "canbus_stats" (sections "canbus_stats NAME" only).
void Register();

}  // namespace zelto::extras::canbus_stats
