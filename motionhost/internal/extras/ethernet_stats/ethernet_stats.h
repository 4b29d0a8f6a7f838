// The "ethernet_stats NAME" printer object of a microcontroller reached over Ethernet:
// once a second it asks the microcontroller for its network interface counters and the
// count of messages it had to drop, keeps them as 64-bit totals, publishes them as its
// status and contributes one text to the periodic statistics line.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/canbus_stats/link_counters.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::ethernet_stats {

inline constexpr const char* kStatusCommand = "get_ethernet_status";
inline constexpr const char* kStatusReply =
    "ethernet_status rx_packets=%u rx_errors=%u rx_dropped=%u rx_overruns=%u tx_packets=%u tx_errors=%u "
    "tx_retries=%u tx_dropped=%u fatal_errors=%u";
inline constexpr const char* kSendfCommand = "get_sendf_stats";
inline constexpr const char* kSendfReply = "sendf_stats drops=%u";
// The status fields in the order of the statistics text.
inline constexpr const char* kFields[] = {"rx_packets", "rx_errors",  "rx_dropped", "rx_overruns",  "tx_packets",
                                          "tx_errors",  "tx_retries", "tx_dropped", "fatal_errors", "sendf_drops"};

class PrinterEthernetStats final : public configfile::PrinterObject,
                                   public configfile::StatusProvider,
                                   public statistics::StatsProvider,
                                   public std::enable_shared_from_this<PrinterEthernetStats> {
 public:
  static std::shared_ptr<PrinterEthernetStats> New(const configfile::ConfigWrapper& config);
  ~PrinterEthernetStats() override;

  value::Value GetStatus(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) override;
  const std::string& Name() const { return name_; }

  // Finds the microcontroller and starts polling; a failed look-up fails the connect.
  common::Status HandleConnect();
  // Starts polling at once; `sendf` may be empty.
  void StartPolling(link_counters::Query query, link_counters::Query sendf);
  // One poll; the time of the next. A failed query is logged and polled again, so one
  // lost reply never stops a print.
  double Poll(double eventtime);

 private:
  PrinterEthernetStats() = default;

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::string name_;  // the microcontroller's name
  link_counters::Query query_;
  link_counters::Query sendf_query_;
  value::Value status_;
  reactor::TimerPtr timer_;
};

// Registers the module "ethernet_stats" (sections "ethernet_stats NAME" only).
void Register();

}  // namespace zelto::extras::ethernet_stats
