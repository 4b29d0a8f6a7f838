// Material profiles over the link: the cache that gives every profile file a GUID, a
// display name and a built-in flag, and the profile's TLV file as the slicer reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/modules/material_profiles/models/models.h"
#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

// The TLV file of `profile` (header version 2; bit 0 of Flag replaced by `built_in`),
// stamped with `created` (seconds since 1970).
protocol::Bytes makeMaterialProfileTLV(const material_profiles::Profile& profile, bool built_in,
                                       std::uint32_t created);

// The profile's GUID: its GUID field when that reads as one, else the MD5 digest of its path.
protocol::GUID materialGUIDFromEntry(const std::string& path, const material_profiles::Profile* profile);

// Rebuilds the cache from the profile list; the GUIDs in listing order (none, with the
// cache left as it was, when the list cannot be read).
std::vector<protocol::GUID> refreshMaterialProfileCache(MeridanConnect& m);

std::optional<material_profiles::ProfileWithAdditionalData> materialProfileByGUID(MeridanConnect& m,
                                                                                  const protocol::GUID& g);

}  // namespace varnod::modules::meridan_connect
