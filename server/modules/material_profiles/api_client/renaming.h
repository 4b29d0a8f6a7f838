// What the touchscreen and the slicer link share when they store a profile under a name
// or rename one: who already holds a name, the free name to use instead, the nozzles that
// use a profile, and the rename itself. Both faces go through these, so a rename loses
// nothing and keeps its nozzles whichever face asked for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/fs_rw/models/models.h"
#include "server/modules/material_profiles/api_client/api_client.h"
#include "server/modules/material_profiles/models/models.h"

namespace varnod::modules::material_profiles {

// The name proposed when `name` is taken: "base (n)" with the first n no entry of the
// listing holds; a name that already ends in " (n)" counts on from n + 1.
std::string nextMaterialProfileCopyName(const std::string& name, const std::vector<fs_rw::DirEntry>& listing);

// The listed entry that holds `name`, the file at `except` left out (a profile being
// renamed does not take its own name away); none when the name is free. A built-in
// profile holds its name as much as the user's own do.
std::optional<fs_rw::DirEntry> NameHolder(const std::vector<fs_rw::DirEntry>& listing, const std::string& name,
                                          const std::string& except = "");

// The tools among `tools` whose profile is the file at `path`. A tool whose profile
// cannot be read is left out, and `unread` (when given) hears of it.
std::vector<std::uint8_t> ToolsUsing(
    const MaterialProfilesApiClient& client, const std::string& path, const std::vector<std::uint8_t>& tools,
    const std::function<void(std::uint8_t tool, const common::Error& why)>& unread = nullptr);

// How far a rename came.
enum class RenameStep {
  kDone,
  kCreate,     // the profile could not be stored under the new name: nothing changed
  kMoveTools,  // a tool could not be linked to the new file: both files stay, the tools as they were
  kDelete,     // the old file could not be deleted: both files stay, the tools as they were
};

struct RenameOutcome {
  RenameStep step = RenameStep::kDone;
  std::optional<common::Error> error;  // of the failed step
  ProfileWithAdditionalData stored;    // the profile under its new name (once stored)
  bool sameFile = false;               // both names lead to one file, which stays
};

// Renames the profile at `from` to `name`: stores `profile` (its Name set to `name`) under
// the new name, links the tools in `users` (those that used the old file, ToolsUsing) to
// the new file, and only then deletes the old one, so that no tool ever falls back to
// the starter profile on the way. When both names lead to one file, that file is the
// renamed profile and nothing is deleted or relinked. Whether the new name may be taken
// (it is another profile's, or a print runs) is the caller's to decide beforehand.
RenameOutcome RenameProfile(const MaterialProfilesApiClient& client, const std::string& from, Profile profile,
                            const std::string& name, const std::vector<std::uint8_t>& users);

}  // namespace varnod::modules::material_profiles
