/*
 * Keeps one profile per tool behind a reader-writer lock, so readers share access while a store or
 * a clear has it alone.
 */
#include "server/modules/material_profiles/cacher/cacher.h"

#include <mutex>

namespace varnod::modules::material_profiles::cacher {

void MaterialProfilesLocalCache::NotifyChanged(std::uint8_t tool, const Profile& profile) {
  std::unique_lock lock(mu_);
  profiles_[tool] = profile;
  // Counted after the store and still under the lock: a reader that sees the new count also finds
  // the new entry.
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Profile> MaterialProfilesLocalCache::GetToolProfile(std::uint8_t tool) const {
  std::shared_lock lock(mu_);
  auto it = profiles_.find(tool);
  if (it == profiles_.end()) return std::nullopt;
  return it->second;
}

void MaterialProfilesLocalCache::Clear() {
  std::unique_lock lock(mu_);
  profiles_.clear();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

MaterialProfilesLocalCache& MaterialCache() {
  static MaterialProfilesLocalCache cache;
  return cache;
}

}  // namespace varnod::modules::material_profiles::cacher
