#include "server/modules/material_profiles/api_client/renaming.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "common/format.h"
#include "server/modules/material_profiles/profile_files/profile_paths.h"

namespace varnod::modules::material_profiles {

namespace {

using profile_files::Clean;

// Whether `a` and `b` lead to one file: the same path, or paths that the module reads
// as the same file once their links are followed (a name can be a link to another
// profile's file).
common::Result<bool> SameFile(const MaterialProfilesApiClient& client, const std::string& a, const std::string& b) {
  if (Clean(a) == Clean(b)) return true;
  const ProfileWithAdditionalData ra = TRY(client.GetProfile(a));
  const ProfileWithAdditionalData rb = TRY(client.GetProfile(b));
  return Clean(ra.path) == Clean(rb.path);
}

// Links every tool of `tools` to `path`; on a failure the tools linked so far go back to
// `back` and the failure is returned.
common::Status LinkAll(const MaterialProfilesApiClient& client, const std::vector<std::uint8_t>& tools,
                       const std::string& path, const std::string& back) {
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (auto st = client.SetToolProfile(path, tools[i]); !st) {
      for (std::size_t j = 0; j < i; ++j) (void)client.SetToolProfile(back, tools[j]);
      return st;
    }
  }
  return common::Ok();
}

}  // namespace

std::string nextMaterialProfileCopyName(const std::string& name, const std::vector<fs_rw::DirEntry>& listing) {
  std::set<std::string> taken;
  for (const auto& e : listing) taken.insert(e.Name);
  // "base (digits)": the digits run from the last " (" to the closing ")".
  std::string base = name;
  long long n = 1;
  const auto open = name.rfind(" (");
  if (open != std::string::npos && name.size() > open + 3 && name.back() == ')') {
    const std::string_view digits(name.data() + open + 2, name.size() - open - 3);
    long long parsed = 0;
    const bool all_digits = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (all_digits && ec == std::errc() && end == digits.data() + digits.size() && parsed < (1LL << 62)) {
      base = name.substr(0, open);
      n = parsed + 1;
    }
  }
  for (;; ++n) {
    std::string candidate = common::Sprintf("%s (%d)", base, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

std::optional<fs_rw::DirEntry> NameHolder(const std::vector<fs_rw::DirEntry>& listing, const std::string& name,
                                          const std::string& except) {
  for (const fs_rw::DirEntry& e : listing) {
    if (e.Name != name) continue;
    if (!except.empty() && Clean(e.Path) == Clean(except)) continue;
    return e;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> ToolsUsing(const MaterialProfilesApiClient& client, const std::string& path,
                                     const std::vector<std::uint8_t>& tools,
                                     const std::function<void(std::uint8_t, const common::Error&)>& unread) {
  std::vector<std::uint8_t> users;
  for (const std::uint8_t tool : tools) {
    auto assigned = client.GetToolProfile(tool);
    if (!assigned) {
      if (unread) unread(tool, assigned.error());
      continue;
    }
    if (Clean(assigned->path) == Clean(path)) users.push_back(tool);
  }
  return users;
}

RenameOutcome RenameProfile(const MaterialProfilesApiClient& client, const std::string& from, Profile profile,
                            const std::string& name, const std::vector<std::uint8_t>& users) {
  RenameOutcome out;
  profile.Name = name;
  auto stored = client.CreateProfileByName(name, profile);
  if (!stored) {
    out.step = RenameStep::kCreate;
    out.error = stored.error();
    return out;
  }
  out.stored = std::move(*stored);
  // Both names may lead to one file: then the file just written is the renamed profile,
  // and deleting "the old one" would delete it. When that cannot be told, the old file
  // stays too.
  auto same = SameFile(client, out.stored.path, from);
  if (!same) {
    out.step = RenameStep::kDelete;
    out.error = same.error();
    return out;
  }
  if (*same) {
    out.sameFile = true;
    return out;
  }
  // The tools move first: deleting a file that a tool still uses would give that tool
  // the starter profile.
  if (auto st = LinkAll(client, users, out.stored.path, from); !st) {
    out.step = RenameStep::kMoveTools;
    out.error = st.error();
    return out;
  }
  if (auto st = client.DeleteProfile(from); !st) {
    (void)LinkAll(client, users, from, out.stored.path);
    out.step = RenameStep::kDelete;
    out.error = st.error();
    return out;
  }
  return out;
}

}  // namespace varnod::modules::material_profiles
