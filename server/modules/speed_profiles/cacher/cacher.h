// The process-wide table of every tool's speeds by base profile number, which the
// speed-profiles module refills after every change and the slicer-job interpreter
// reads for every move, in-process, through LocalSpeedProfilesApiClient.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

#include "server/modules/speed_profiles/models/models.h"

namespace varnod::modules::speed_profiles::cacher {

// Base profile number (the slicer's line type groups) -> speed in mm/s: 1 perimeter,
// 2 loop, 3 support, 4 perimeter, 5 infill, 6 travel.
using LineSpeedMap = std::map<int, int>;

LineSpeedMap LineSpeedMapOf(const SpeedProfileShort& profile);

// The speed cache: each tool's line-speed map, from its assigned speed profile.
class MaterialProfilesLocalCache {
 public:
  // Replaces the tool's map with the one built from `profile`.
  void NotifyChanged(std::uint8_t tool, const SpeedProfileShort& profile);
  // A copy of the tool's map, or nothing.
  std::optional<LineSpeedMap> GetToolProfile(std::uint8_t tool) const;
  // Grows by one with every NotifyChanged. A reader that keeps what it read knows it is
  // still current while the count stays the same; it reads the count before the entry,
  // so a change that lands in between only costs a second read.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint8_t, LineSpeedMap> maps_;
  std::atomic<std::uint64_t> generation_{0};
};

// The one cache of the process, empty until the module fills it.
MaterialProfilesLocalCache& SpeedCache();

}  // namespace varnod::modules::speed_profiles::cacher
