#include "server/modules/speed_profiles/api_client/api_client.h"

#include "common/format.h"
#include "common/json.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/material_profiles/profile_files/replies.h"

namespace varnod::modules::speed_profiles {

namespace {

using requests::GenericRequest;

using profile_files::DecodeReply;

template <typename T>
common::Result<T> Call(int port, const char* endpoint, const char* method, const std::optional<common::Json>& body,
                       const char* what) {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(port, endpoint, method, body, nullptr, &raw));
  return DecodeReply<T>(raw, what);
}

template <typename P>
common::Status Create(int port, const char* endpoint, const std::string& path, const P& profile) {
  auto text = common::JsonMarshal(common::Json(profile));
  if (!text) return common::Fail(common::Errorf("failed to marshal profile: %w", text.error()));
  return GenericRequest(port, endpoint, "POST", common::Json(CreateProfileRequest{path, *text}));
}

common::Json PathBody(const std::string& path) { return common::Json{{"path", path}}; }
common::Json ToolBody(std::uint8_t tool) { return common::Json{{"tool_id", tool}}; }

}  // namespace

common::Result<fileutil::ModuleStatus> SpeedProfilesApiClient::Status(const std::string&) const {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &raw));
  return profile_files::DecodeStatusReply(raw);
}

common::Result<std::vector<fs_rw::DirEntry>> SpeedProfilesApiClient::ListAllProfiles() const {
  return Call<std::vector<fs_rw::DirEntry>>(Port, "/list", "GET", std::nullopt, "profiles list");
}

common::Result<WebSpeedProfile> SpeedProfilesApiClient::GetProfile(const std::string& path) const {
  return Call<WebSpeedProfile>(Port, "/get_profile", "POST", PathBody(path), "profile");
}

common::Result<WebSpeedProfileShort> SpeedProfilesApiClient::GetProfileShort(const std::string& path) const {
  return Call<WebSpeedProfileShort>(Port, "/get_profile_short", "POST", PathBody(path), "profile");
}

common::Status SpeedProfilesApiClient::CreateProfile(const std::string& path, const SpeedProfile& profile) const {
  return Create(Port, "/create_profile", path, profile);
}

common::Status SpeedProfilesApiClient::CreateProfileShort(const std::string& path,
                                                          const SpeedProfileShort& profile) const {
  return Create(Port, "/create_profile_from_short", path, profile);
}

common::Status SpeedProfilesApiClient::DeleteProfile(const std::string& path) const {
  return GenericRequest(Port, "/delete", "PUT", PathBody(path));
}

common::Result<FieldValidationLimits> SpeedProfilesApiClient::GetProfileLimits() const {
  return Call<FieldValidationLimits>(Port, "/get_profile_limits", "POST", std::nullopt, "profile");
}

common::Result<WebSpeedProfile> SpeedProfilesApiClient::GetToolProfile(std::uint8_t tool) const {
  return Call<WebSpeedProfile>(Port, "/get_tool_profile", "POST", ToolBody(tool), "profile");
}

common::Result<WebSpeedProfileShort> SpeedProfilesApiClient::GetToolProfileShort(std::uint8_t tool) const {
  return Call<WebSpeedProfileShort>(Port, "/get_tool_profile_short", "POST", ToolBody(tool), "profile");
}

common::Status SpeedProfilesApiClient::SetToolProfile(const std::string& path, std::uint8_t tool) const {
  return GenericRequest(Port, "/set_tool_profile", "PUT", common::Json(speed_profiles::SetToolProfile{path, tool}));
}

common::Status SpeedProfilesApiClient::ApplySpeedMode() const {
  return GenericRequest(Port, "/apply_speed_mode", "PUT");
}

std::optional<cacher::LineSpeedMap> detail::LiveLineSpeeds(std::uint8_t tool) {
  return cacher::SpeedCache().GetToolProfile(tool);
}

}  // namespace varnod::modules::speed_profiles
