#include "motionhost/internal/extras/ethernet_stats/ethernet_stats.h"

#include <memory>

#include "motionhost/internal/printer/printer.h"

namespace zelto::extras::ethernet_stats {

value::Value PrinterEthernetStats::GetStatus(double /*eventtime*/) {
  value::Map status;
  for (const char* field : {"rx_packets", "rx_errors", "rx_dropped", "rx_overruns", "tx_packets", "tx_errors",
                            "tx_retries", "tx_dropped", "fatal_errors", "sendf_drops"}) {
    status.Set(field, value::Value());
  }
  return value::Value(std::move(status));
}

std::pair<bool, std::string> PrinterEthernetStats::Stats(double /*eventtime*/) const { return {false, ""}; }

void Register() {
  printer::RegisterModule(
      "ethernet_stats",
      printer::Module{nullptr, [](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                        const std::string& section = config.GetName();
                        return std::make_shared<PrinterEthernetStats>(section.substr(section.find_last_of(' ') + 1));
                      }});
}

}  // namespace zelto::extras::ethernet_stats
