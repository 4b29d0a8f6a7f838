/*
 * Stamps layers with the injected clock and keeps the records in a map under one mutex, handing
 * out copies so that no reference outlives the lock.
 */
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/utils/time_manager/time_manager.h"

namespace varnod::modules::gcode_handling::mrdq {

void TimeManager::StartLayer(std::int64_t layer) {
  // Read before locking, so that a slow clock function does not hold up readers.
  const common::Clock::WallTime now = timeNow();
  std::lock_guard lock(mu_);
  layers[layer] = LayerInfo{now, {}};
}

bool TimeManager::EndLayer(std::int64_t layer) {
  const common::Clock::WallTime now = timeNow();
  std::lock_guard lock(mu_);
  const auto it = layers.find(layer);
  if (it == layers.end()) return false;
  it->second.EndTime = now;
  return true;
}

std::optional<LayerInfo> TimeManager::GetLayerData(std::int64_t layer) const {
  std::lock_guard lock(mu_);
  const auto it = layers.find(layer);
  if (it == layers.end()) return std::nullopt;
  return it->second;
}

void TimeManager::Reset() {
  std::lock_guard lock(mu_);
  layers.clear();
}

}  // namespace varnod::modules::gcode_handling::mrdq
