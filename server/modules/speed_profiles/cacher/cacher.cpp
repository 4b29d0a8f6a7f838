#include "server/modules/speed_profiles/cacher/cacher.h"

#include <mutex>

namespace varnod::modules::speed_profiles::cacher {

LineSpeedMap LineSpeedMapOf(const SpeedProfileShort& p) {
  return {{1, p.Perimeter}, {2, p.Loop}, {3, p.Support}, {4, p.Perimeter}, {5, p.Infill}, {6, p.Travel}};
}

void MaterialProfilesLocalCache::NotifyChanged(std::uint8_t tool, const SpeedProfileShort& profile) {
  LineSpeedMap map = LineSpeedMapOf(profile);
  std::unique_lock lock(mu_);
  maps_[tool] = std::move(map);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<LineSpeedMap> MaterialProfilesLocalCache::GetToolProfile(std::uint8_t tool) const {
  std::shared_lock lock(mu_);
  auto it = maps_.find(tool);
  if (it == maps_.end()) return std::nullopt;
  return it->second;
}

MaterialProfilesLocalCache& SpeedCache() {
  static MaterialProfilesLocalCache cache;
  return cache;
}

}  // namespace varnod::modules::speed_profiles::cacher
