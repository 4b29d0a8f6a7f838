// How other modules and the touchscreen reach the material-profiles module.
//
// MaterialProfilesApiClient makes one request of the module per operation.
// LocalMaterialProfilesApiClient reads the in-process cache of every tool's profile,
// live (the zero value) or as a snapshot that never changes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/core/fileutil/misc.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/material_profiles/profile_files/local_view.h"

namespace varnod::modules::material_profiles {

struct MaterialProfilesApiClient {
  int Port = 0;

  // An undecodable reply is the envelope 400 "failed to parse status request".
  common::Result<fileutil::ModuleStatus> Status(const std::string& unused = "") const;
  // Built-in profiles first, then the user's.
  common::Result<std::vector<fs_rw::DirEntry>> ListAllMaterials() const;
  common::Result<ProfileWithAdditionalData> GetProfile(const std::string& path) const;
  // Stores the profile at `path`, overwriting it.
  common::Result<ProfileWithAdditionalData> CreateProfile(const std::string& path, const Profile& profile) const;
  // Stores the profile under `name` in the user's folder.
  common::Result<ProfileWithAdditionalData> CreateProfileByName(const std::string& name, const Profile& profile) const;
  common::Status DeleteProfile(const std::string& path) const;
  common::Result<FieldValidationLimits> GetProfileLimits() const;
  common::Result<ProfileWithAdditionalData> GetToolProfile(std::uint8_t tool) const;
  common::Status SetToolProfile(const std::string& path, std::uint8_t tool) const;
  common::Status CreateTempToolProfile(std::uint8_t tool) const;
  common::Status DeleteTempToolProfile(std::uint8_t tool) const;
  common::Status SaveTempToolProfileAs(const std::string& path, std::uint8_t tool) const;
  common::Status CommitTempToolProfile(std::uint8_t tool) const;
  // Deletes every user profile, link and temporary profile. Only callers inside the
  // server process may: they pass the process's private token.
  common::Status ResetAll(const std::string& private_token) const;

  common::Result<ExportedProfile> ExportProfile(const std::string& path) const;
  // The saved paths; an undecodable reply is "failed to parse converted profile paths: %w".
  common::Result<std::vector<std::string>> ConvertFromOldProfile(const std::string& src, const std::string& dst_dir) const;
  // The archive of the user's profiles written to `path` (on removable media), and its
  // restore; like the reset, they take the process's private token.
  common::Status BackupAll(const std::string& path, const std::string& private_token) const;
  common::Status LoadBackup(const std::string& path, const std::string& private_token) const;
  common::Result<CloudDir> GetCloudDir(const std::string& id) const;
  common::Result<CloudProfile> GetCloudProfile(const std::string& id, const std::string& name) const;
};

// A client on the port that the resolver gives for "material-profiles" (0 when the
// lookup failed; every operation then fails without a request).
MaterialProfilesApiClient CreateMaterialProfilesApiClient();

namespace detail {
std::optional<Profile> LiveMaterialProfile(std::uint8_t tool);
}  // namespace detail

// Reads MaterialCache: the zero value is the live view; Snapshot gives a frozen copy.
using LocalMaterialProfilesApiClient = profile_files::LocalView<Profile, &detail::LiveMaterialProfile>;

}  // namespace varnod::modules::material_profiles
