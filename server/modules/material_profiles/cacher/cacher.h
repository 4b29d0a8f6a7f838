// The process-wide cache of every tool's material profile. The material-profiles module
// fills it after every change; the print-job interpreter, the playback and print-time
// estimation read it in-process through LocalMaterialProfilesApiClient.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>

#include "server/modules/material_profiles/models/models.h"

namespace varnod::modules::material_profiles::cacher {

class MaterialProfilesLocalCache {
 public:
  // Stores a copy of the profile for the tool, replacing any earlier one.
  void NotifyChanged(std::uint8_t tool, const Profile& profile);
  // A copy of the tool's profile, or nothing.
  std::optional<Profile> GetToolProfile(std::uint8_t tool) const;
  // Removes every entry.
  void Clear();
  // Grows by one with every change (NotifyChanged, Clear). A reader that keeps what it
  // read knows it is still current while the count stays the same; it reads the count
  // before the entry, so a change that lands in between only costs a second read.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::uint8_t, Profile> profiles_;
  std::atomic<std::uint64_t> generation_{0};
};

// The one cache of the process, empty until the module fills it.
MaterialProfilesLocalCache& MaterialCache();

}  // namespace varnod::modules::material_profiles::cacher
