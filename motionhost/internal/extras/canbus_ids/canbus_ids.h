// The "canbus_ids" printer object: the node id of every CAN microcontroller, known by
// its UUID, in the order the microcontroller sections are read (4, 5, 6, ...).
#pragma once

#include <map>
#include <string>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/mcu/mcu.h"

namespace zelto::extras::canbus_ids {

class PrinterCANBus final : public configfile::PrinterObject, public mcu::CanbusIds {
 public:
  explicit PrinterCANBus(configfile::Printer* printer) : printer_(printer) {}
  common::Status AddUUID(const configfile::ConfigWrapper& config, const std::string& uuid,
                         const std::string& iface) override;
  common::Result<int> GetNodeID(const std::string& uuid) const override;

 private:
  configfile::Printer* printer_;
  std::map<std::string, int> ids_;
};

// Registers the module "canbus_ids".
void Register();

}  // namespace zelto::extras::canbus_ids
