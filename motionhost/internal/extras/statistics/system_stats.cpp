/*
 * Samples load, processor time and available memory for the statistics line, and supplies the heap
 * report that is logged when a shutdown is analysed. Stats takes the readings and stores them;
 * GetStatus hands out the stored values, so a status is as old as the latest Stats call. Garbage
 * collection settings are checked for range and then dropped, since nothing here acts on them.
 */
#include "motionhost/internal/extras/statistics/system_stats.h"

#include <malloc.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "common/format.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/printer/printer.h"

namespace zelto::statistics {
namespace {

// A negative result tells the caller that the system call failed.
double ProcessTime() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Success with a default-constructed value, for a handler that has nothing to return.
common::Result<value::Value> HandlerDone() { return common::Result<value::Value>(std::in_place); }

}  // namespace

std::pair<bool, std::string> PrinterSysStats::Stats(double) {
  double ptime = (sources_.process_time != nullptr ? sources_.process_time : ProcessTime)();
  if (ptime < 0) ptime = 0;
  if (ptime > last_process_time_) total_process_time_ += ptime - last_process_time_;
  // Stored even when the clock went back, so the next difference starts from the lower reading:
  // after 2.25 and 2.0, a 2.5 adds 0.5.
  last_process_time_ = ptime;

  // Cleared first, so an unreadable file reports 0 instead of the previous load.
  last_load_avg_ = 0;
  if (std::ifstream in(sources_.loadavg_path); in) {
    double load = 0;
    if (in >> load) last_load_avg_ = load;
  }
  std::string text = common::Sprintf("sysload=%.2f cputime=%.3f", last_load_avg_, total_process_time_);

  if (std::ifstream in(sources_.meminfo_path); in) {
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("MemAvailable:")) continue;
      std::istringstream fields(line);
      std::string label, number;
      fields >> label >> number;
      const auto v = configfile::ParseIntText(number);
      // The digit check also turns away a sign, so "-5" is refused although it is an integer.
      if (v && number.find_first_not_of("0123456789") == std::string::npos) {
        // Without a good reading the stored figure stays as it was, and the text leaves it out.
        last_mem_avail_ = *v;
        text += common::Sprintf(" memavail=%d", last_mem_avail_);
      }
      // The first matching line decides, readable or not.
      break;
    }
  }
  return {false, text};
}

value::Value PrinterSysStats::GetStatus(double) {
  return value::Map{{"sysload", last_load_avg_}, {"cputime", total_process_time_}, {"memavail", last_mem_avail_}};
}

common::Result<std::shared_ptr<GarbageCollection>> GarbageCollection::New(const configfile::ConfigWrapper& config) {
  // Read just for the range check: TRY returns the error of a negative or malformed value, and the
  // number itself is discarded.
  for (const auto& [option, def] : {std::pair{"full_collect_interval", 30.0}, std::pair{"full_collect_max_buffer", 0.05},
                                    std::pair{"full_collect_min_buffer", 1.0}, std::pair{"pause_warn", 0.05}}) {
    (void)TRY(config.GetFloat(option, configfile::Default(def), configfile::Min(0.0)));
  }
  logging::Debugf("garbage_collection: the host frees memory as it goes; no collector runs");
  auto gc = std::make_shared<GarbageCollection>();
  // The handler captures nothing and calls a static method, so it does not depend on the lifetime
  // of `gc`.
  config.GetPrinter()->RegisterEventHandler("zelto:analyze_shutdown",
                                            [](std::span<const value::Value>) -> common::Result<value::Value> {
                                              const auto [counters, heap] = HeapReport();
                                              logging::Infof("%s", counters);
                                              logging::Infof("%s", heap);
                                              return HandlerDone();
                                            });
  return gc;
}

std::pair<std::string, std::string> GarbageCollection::HeapReport() {
  // No collector runs here, so the cycle count is 0; the allocator counts bytes, not
  // objects, so the object count is that of the allocated chunks it keeps apart
  // (large blocks of their own).
  const struct mallinfo2 mi = mallinfo2();
  // Separately mapped blocks are not part of the arena figures, so they are added to both sums:
  // 600 bytes used of a 1000-byte arena plus 400 mapped gives 1000 in use and 1400 from the
  // system.
  const auto in_use = static_cast<std::int64_t>(mi.uordblks + mi.hblkhd);
  const auto from_system = static_cast<std::int64_t>(mi.arena + mi.hblkhd);
  return {common::Sprintf("Garbage collection counters: NumGC=%d HeapAlloc=%d HeapSys=%d", 0, in_use, from_system),
          common::Sprintf("Heap at shutdown: %d bytes in %d objects", in_use, static_cast<std::int64_t>(mi.hblks))};
}

void RegisterGarbageCollection() {
  printer::RegisterModule("garbage_collection",
                          printer::Module{[](const configfile::ConfigWrapper& config) -> common::Result<configfile::ObjectPtr> {
                                            return TRY(GarbageCollection::New(config));
                                          },
                                          nullptr});
}

}  // namespace zelto::statistics
