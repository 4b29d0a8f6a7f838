// A log for conditions that are looked at over and over (a wait for the motion host,
// a cycle that finds a heater missing, a loop that finds no bed): each line is written
// once until the conditions are over, so a state that lasts an hour does not fill the
// log, a file in memory on the printer.
#pragma once

#include <mutex>
#include <set>
#include <source_location>
#include <string>

#include "server/core/modframe/log.h"

namespace varnod::modules::hw_interaction {

class RepeatedLineLog {
 public:
  void Line(std::string line, std::source_location where = std::source_location::current()) {
    std::lock_guard lock(mu_);
    if (written_.contains(line)) return;
    modframe::LogLine(line, where);
    // Lines that carry changing details stay bounded all the same.
    if (written_.size() >= kMostLines) written_.clear();
    written_.insert(std::move(line));
  }
  // The conditions are over: their next occurrence is written again.
  void Clear() {
    std::lock_guard lock(mu_);
    written_.clear();
  }

 private:
  static constexpr std::size_t kMostLines = 64;
  std::mutex mu_;
  std::set<std::string> written_;
};

}  // namespace varnod::modules::hw_interaction
