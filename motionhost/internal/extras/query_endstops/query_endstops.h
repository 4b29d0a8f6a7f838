// The "query_endstops" printer object: the list of every endstop that rails and probes
// set up, each under the name it is reported by.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/pins/pins.h"

namespace zelto::query_endstops {

class QueryEndstops : public configfile::PrinterObject {
 public:
  struct Entry {
    pins::PinObjectPtr endstop;
    std::string name;
  };

  // Lists the endstop for endstop queries.
  common::Status RegisterEndstop(pins::PinObjectPtr endstop, const std::string& name);
  // In registration order.
  const std::vector<Entry>& Endstops() const { return endstops_; }

 private:
  std::vector<Entry> endstops_;
};

common::Result<configfile::ObjectPtr> LoadConfig(const configfile::ConfigWrapper& config);
// Registers the module "query_endstops".
void Register();

}  // namespace zelto::query_endstops
