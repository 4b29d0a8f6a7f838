#include "motionhost/internal/extras/canbus_stats/canbus_stats.h"

#include <memory>

#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::canbus_stats {

value::Value PrinterCANBusStats::GetStatus(double /*eventtime*/) {
  return value::Value(
      value::Map{{"rx_error", value::Value()}, {"tx_error", value::Value()}, {"tx_retries", value::Value()},
                 {"bus_state", value::Value()}});
}

std::pair<bool, std::string> PrinterCANBusStats::Stats(double /*eventtime*/) const { return {false, ""}; }

void Register() {
  printer::RegisterModule(
      "canbus_stats",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        const std::string& section = config.GetName();
                        return std::make_shared<PrinterCANBusStats>(section.substr(section.find_last_of(" \t") + 1));
                      }});
}

}  // namespace zelto::extras::canbus_stats
