// POST /export_profile: one stored profile as a binary profile file.
#include <strings.h>

#include "server/modules/material_profiles/module/interchange.h"
#include "server/modules/material_profiles/module/material_profiles.h"
#include "server/modules/material_profiles/mrf/mrf.h"
#include "server/modules/material_profiles/mrf/text.h"
#include "server/modules/material_profiles/profile_files/replies.h"
#include "server/modules/material_profiles/profile_files/request_binding.h"

namespace varnod::modules::material_profiles {

// Keeps the last path component, trims it and drops one final ".json" in any letter case:
// "a.b.json" gives "a.b", while "x.json.bak" stays whole. A name left empty or as dots becomes
// "profile".
std::string exportedProfileName(std::string_view name) {
  std::string out(mrf::TrimSpace(profile_files::Base(name)));
  if (const auto dot = out.rfind('.'); dot != std::string::npos && ::strcasecmp(out.c_str() + dot, ".json") == 0) {
    out.resize(dot);
  }
  if (out.empty() || out == "." || out == "..") return "profile";
  return out;
}

void MaterialProfiles::exportProfile(Context& c) const {
  auto body = profile_files::BindBody(c.Body(), profile_files::PathRules());
  if (!body) return profile_files::Reply(c, 400, "Failed to parse request as ExportProfile model");
  auto read = getProfileInternal(body->Text("path"), true);
  if (!read) return c.Error(read.error());
  Profile& profile = read->profile;
  // Replaced before the file is built, so the name inside the file and the one in the reply are
  // the same.
  profile.Name = exportedProfileName(profile.Name);
  // The file takes a 16-bit version, so only the low 16 bits are kept: 65541 would become 5.
  const auto version = static_cast<std::uint16_t>(profile.Version & 0xFFFF);
  const bool built_in = (profile.Flag & kFlagBuiltIn) != 0;
  c.JSON(200, common::Json(ExportedProfile{profile.Name, mrf::BuildProfileFile(profile, version, built_in)}));
}

}  // namespace varnod::modules::material_profiles
