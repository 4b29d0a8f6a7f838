// How other modules and the touchscreen reach the speed-profiles module.
//
// SpeedProfilesApiClient makes one request of the module per operation.
// LocalSpeedProfilesApiClient reads the in-process table of every tool's line speeds,
// live (the zero value) or as a snapshot that never changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/profile_files/local_view.h"
#include "server/modules/speed_profiles/cacher/cacher.h"
#include "server/modules/speed_profiles/models/models.h"

namespace varnod::modules::speed_profiles {

struct SpeedProfilesApiClient {
  int Port = 0;

  // An undecodable reply is the envelope 400 "failed to parse status request".
  common::Result<fileutil::ModuleStatus> Status(const std::string& unused = "") const;
  // Built-in profiles first (read_only), then the user's.
  common::Result<std::vector<fs_rw::DirEntry>> ListAllProfiles() const;
  common::Result<WebSpeedProfile> GetProfile(const std::string& path) const;
  common::Result<WebSpeedProfileShort> GetProfileShort(const std::string& path) const;
  common::Status CreateProfile(const std::string& path, const SpeedProfile& profile) const;
  common::Status CreateProfileShort(const std::string& path, const SpeedProfileShort& profile) const;
  common::Status DeleteProfile(const std::string& path) const;
  common::Result<FieldValidationLimits> GetProfileLimits() const;
  common::Result<WebSpeedProfile> GetToolProfile(std::uint8_t tool) const;
  common::Result<WebSpeedProfileShort> GetToolProfileShort(std::uint8_t tool) const;
  common::Status SetToolProfile(const std::string& path, std::uint8_t tool) const;
  // Sets the built-in profiles' travel speed to the default of the speed mode now set.
  common::Status ApplySpeedMode() const;
};

namespace detail {
std::optional<cacher::LineSpeedMap> LiveLineSpeeds(std::uint8_t tool);
}  // namespace detail

// Reads the speed cache: the zero value is the live view; Snapshot gives a frozen copy.
using LocalSpeedProfilesApiClient = profile_files::LocalView<cacher::LineSpeedMap, &detail::LiveLineSpeeds>;

}  // namespace varnod::modules::speed_profiles
