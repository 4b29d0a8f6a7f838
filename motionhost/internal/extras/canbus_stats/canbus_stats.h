// The "canbus_stats NAME" printer object of a microcontroller reached over CAN: once a
// second it asks the microcontroller for its bus error counters and bus state, keeps
// the counters as 64-bit totals, publishes them as its status and contributes one text
// to the periodic statistics line.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/canbus_stats/link_counters.h"
#include "motionhost/internal/extras/statistics/statistics.h"
#include "motionhost/internal/reactor/reactor.h"
#include "motionhost/internal/serialhdl/cmdwrapper.h"
#include "motionhost/internal/value/value.h"

namespace zelto::extras::canbus_stats {

inline constexpr const char* kStatusCommand = "get_canbus_status";
inline constexpr const char* kStatusReply =
    "canbus_status rx_error=%u tx_error=%u tx_retries=%u canbus_bus_state=%u";
inline constexpr const char* kDiscardMessage = "usb_canbus_state discard=%u";

class PrinterCANBusStats final : public configfile::PrinterObject,
                                 public configfile::StatusProvider,
                                 public statistics::StatsProvider,
                                 public std::enable_shared_from_this<PrinterCANBusStats> {
 public:
  static std::shared_ptr<PrinterCANBusStats> New(const configfile::ConfigWrapper& config);
  ~PrinterCANBusStats() override;

  value::Value GetStatus(double eventtime) override;
  std::pair<bool, std::string> Stats(double eventtime) override;
  const std::string& Name() const { return name_; }

  // Finds the microcontroller and starts polling (first connect only).
  void HandleConnect();
  void HandleShutdown();
  // Starts polling with `query` at once.
  void StartPolling(link_counters::Query query);
  // One poll; the time of the next.
  double Poll(double eventtime);

 private:
  PrinterCANBusStats() = default;

  configfile::Printer* printer_ = nullptr;
  reactor::Reactor* reactor_ = nullptr;
  std::string name_;  // the microcontroller's name
  link_counters::Query query_;
  value::Value status_;
  reactor::TimerPtr timer_;
  std::shared_ptr<serialhdl::AsyncResponseWrapper> discard_handler_;
  bool connected_ = false;
};

// Registers the module "canbus_stats" (sections "canbus_stats NAME" only).
void Register();

}  // namespace zelto::extras::canbus_stats
