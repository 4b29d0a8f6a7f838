// The statistics reporters that describe the host itself: "system_stats" (load,
// processor time of this process, memory still available, also as a status object)
// and "garbage_collection" (accepted settings of memory reclamation, which this host
// has no use for, and the heap report at shutdown).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"
#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/configfile/wrapper.h"
#include "motionhost/internal/extras/statistics/statistics.h"

namespace zelto::statistics {

// Where the system figures come from; tests point them at files of their own.
struct SystemSources {
  std::string loadavg_path = "/proc/loadavg";
  std::string meminfo_path = "/proc/meminfo";
  // User plus system processor seconds of this process; negative when unavailable.
  double (*process_time)() = nullptr;
};

class PrinterSysStats final : public configfile::PrinterObject,
                              public configfile::StatusProvider,
                              public StatsProvider {
 public:
  explicit PrinterSysStats(SystemSources sources = {}) : sources_(std::move(sources)) {}
  // Never active: system figures alone never cause a line.
  std::pair<bool, std::string> Stats(double eventtime) override;
  value::Value GetStatus(double eventtime) override;

 private:
  SystemSources sources_;
  double last_process_time_ = 0;
  double total_process_time_ = 0;
  double last_load_avg_ = 0;
  std::int64_t last_mem_avail_ = 0;
};

class GarbageCollection final : public configfile::PrinterObject {
 public:
  static common::Result<std::shared_ptr<GarbageCollection>> New(const configfile::ConfigWrapper& config);
  // The two heap lines of the shutdown report.
  static std::pair<std::string, std::string> HeapReport();
};

// Registers "garbage_collection".
void RegisterGarbageCollection();

}  // namespace zelto::statistics
