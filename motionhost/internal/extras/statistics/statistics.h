// The "statistics" printer object: once a second it asks every printer object that
// reports statistics for its text and logs one "Stats" line whenever at least one of
// them is active; it also creates "system_stats", the host's own reporter. Heaters depend on it: each call moves their main-thread deadline
// on, and a heater whose deadline passes is switched off.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::statistics {

// A printer object with a statistics text; the flag says it is busy.
class StatsProvider {
 public:
  virtual ~StatsProvider() = default;
  virtual std::pair<bool, std::string> Stats(double eventtime) = 0;
};

class PrinterStats final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<PrinterStats>> New(const configfile::ConfigWrapper& config);

  // One round over the reporters: the log line it wrote, or empty.
  std::string GenerateStats(double eventtime);

 private:
  explicit PrinterStats(configfile::Printer* printer) : printer_(printer) {}
  void HandleReady();

  configfile::Printer* printer_;
  reactor::TimerPtr timer_;
  std::vector<std::shared_ptr<StatsProvider>> providers_;
};

// Registers the modules "statistics" and "garbage_collection".
void Register();

}  // namespace zelto::statistics
