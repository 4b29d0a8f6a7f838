/*
 * Each client operation becomes one GenericRequest call on the client's Port, made of an endpoint
 * path, a method, an optional JSON body, optional headers and a place for the reply. Some replies
 * are read straight into a typed value; others are taken as raw text and handed to the decoders of
 * profile_files, which turn unreadable text into an error. A failed request returns its error
 * before any decoding. The client keeps nothing but its port between calls. The function at the
 * end sends no request: it feeds the live view from the in-process cache.
 */
#include "server/modules/material_profiles/api_client/api_client.h"

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/material_profiles/cacher/cacher.h"
#include "server/modules/material_profiles/profile_files/replies.h"

namespace varnod::modules::material_profiles {

namespace {

using requests::GenericRequest;

common::Json PathBody(const std::string& path) { return common::Json{{"path", path}}; }
common::Json ToolBody(std::uint8_t tool) { return common::Json{{"tool_id", tool}}; }

using profile_files::DecodeReply;

// Shared by both ways of creating a profile: CreateProfile passes a path and a blank name,
// CreateProfileByName a name and a blank path. Both fields go into the request either way.
common::Result<ProfileWithAdditionalData> Create(int port, const std::string& path, const std::string& name,
                                                 const Profile& profile) {
  // The profile is encoded twice: to JSON text here, and then that text becomes a string field of
  // the request body. A profile that cannot be marshalled fails here, before anything is sent.
  auto text = common::JsonMarshal(common::Json(profile));
  if (!text) return common::Fail(common::Errorf("failed to marshal profile: %w", text.error()));
  ProfileWithAdditionalData out;
  RETURN_IF_ERROR(GenericRequest(port, "/create_profile", "PUT", common::Json(CreateProfileRequest{path, name, *text}),
                                 nullptr, &out));
  return out;
}

}  // namespace

// The argument is left unnamed because nothing reads it; Port alone decides which module is asked.
common::Result<fileutil::ModuleStatus> MaterialProfilesApiClient::Status(const std::string&) const {
  std::string raw;
  // The reply is kept as text so that DecodeStatusReply decides what an unreadable one turns into.
  RETURN_IF_ERROR(GenericRequest(Port, "/", "GET", std::nullopt, nullptr, &raw));
  return profile_files::DecodeStatusReply(raw);
}

common::Result<std::vector<fs_rw::DirEntry>> MaterialProfilesApiClient::ListAllMaterials() const {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(Port, "/list", "GET", std::nullopt, nullptr, &raw));
  // The label names the expected data in the error for an unreadable reply, so it is part of the
  // text that callers see.
  return DecodeReply<std::vector<fs_rw::DirEntry>>(raw, "materials list");
}

common::Result<ProfileWithAdditionalData> MaterialProfilesApiClient::GetProfile(const std::string& path) const {
  ProfileWithAdditionalData out;
  // The path travels in the JSON body and not in the URL, so slashes, spaces and non-Latin letters
  // in it need no URL escaping.
  RETURN_IF_ERROR(GenericRequest(Port, "/get_profile", "POST", PathBody(path), nullptr, &out));
  return out;
}

common::Result<ProfileWithAdditionalData> MaterialProfilesApiClient::CreateProfile(const std::string& path,
                                                                                   const Profile& profile) const {
  return Create(Port, path, "", profile);
}

common::Result<ProfileWithAdditionalData> MaterialProfilesApiClient::CreateProfileByName(const std::string& name,
                                                                                         const Profile& profile) const {
  return Create(Port, "", name, profile);
}

common::Status MaterialProfilesApiClient::DeleteProfile(const std::string& path) const {
  // No reply target is passed: the caller learns only whether the request succeeded.
  return GenericRequest(Port, "/delete", "PUT", PathBody(path));
}

common::Result<FieldValidationLimits> MaterialProfilesApiClient::GetProfileLimits() const {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(Port, "/get_profile_limits", "POST", std::nullopt, nullptr, &raw));
  return DecodeReply<FieldValidationLimits>(raw, "profile");
}

common::Result<ProfileWithAdditionalData> MaterialProfilesApiClient::GetToolProfile(std::uint8_t tool) const {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(Port, "/get_tool_profile", "PUT", ToolBody(tool), nullptr, &raw));
  return DecodeReply<ProfileWithAdditionalData>(raw, "profile");
}

common::Status MaterialProfilesApiClient::SetToolProfile(const std::string& path, std::uint8_t tool) const {
  // The namespace is spelled out because, inside this class, plain SetToolProfile would find the
  // method and not the request struct of the same name. The other qualified request types below
  // need it for the same reason.
  return GenericRequest(Port, "/set_tool_profile", "PUT", common::Json(material_profiles::SetToolProfile{path, tool}));
}

common::Status MaterialProfilesApiClient::CreateTempToolProfile(std::uint8_t tool) const {
  return GenericRequest(Port, "/create_temp_tool_profile", "PUT", ToolBody(tool));
}

common::Status MaterialProfilesApiClient::DeleteTempToolProfile(std::uint8_t tool) const {
  return GenericRequest(Port, "/delete_temp_tool_profile", "PUT", ToolBody(tool));
}

common::Status MaterialProfilesApiClient::SaveTempToolProfileAs(const std::string& path, std::uint8_t tool) const {
  return GenericRequest(Port, "/save_temp_tool_profile_as", "PUT",
                        common::Json(material_profiles::SaveTempToolProfileAs{path, tool}));
}

common::Status MaterialProfilesApiClient::CommitTempToolProfile(std::uint8_t tool) const {
  return GenericRequest(Port, "/commit_temp_tool_profile", "PUT", ToolBody(tool));
}

common::Status MaterialProfilesApiClient::ResetAll(const std::string& private_token) const {
  // Headers are passed by pointer, so the map is a named local that lives until the call returns.
  // Each header name maps to a list of values, here a single one.
  const requests::Headers headers{{"Token", {private_token}}};
  return GenericRequest(Port, "/reset", "POST", std::nullopt, &headers);
}

common::Result<ExportedProfile> MaterialProfilesApiClient::ExportProfile(const std::string& path) const {
  ExportedProfile out;
  RETURN_IF_ERROR(GenericRequest(Port, "/export_profile", "POST", PathBody(path), nullptr, &out));
  return out;
}

common::Result<std::vector<std::string>> MaterialProfilesApiClient::ConvertFromOldProfile(const std::string& src,
                                                                                          const std::string& dst_dir) const {
  std::string raw;
  RETURN_IF_ERROR(GenericRequest(Port, "/convert_from_old_profile", "PUT",
                                 common::Json(material_profiles::ConvertFromOldProfile{src, dst_dir}), nullptr, &raw));
  auto paths = TRY(DecodeReply<ConvertedProfilePaths>(raw, "converted profile paths"));
  // A member of a local is not moved implicitly on return; without std::move the whole vector of
  // paths would be copied.
  return std::move(paths.paths);
}

common::Status MaterialProfilesApiClient::BackupAll(const std::string& path, const std::string& private_token) const {
  const requests::Headers headers{{"Token", {private_token}}};
  return GenericRequest(Port, "/backup_all", "PUT", PathBody(path), &headers);
}

common::Status MaterialProfilesApiClient::LoadBackup(const std::string& path, const std::string& private_token) const {
  const requests::Headers headers{{"Token", {private_token}}};
  return GenericRequest(Port, "/load_backup", "PUT", PathBody(path), &headers);
}

common::Result<CloudDir> MaterialProfilesApiClient::GetCloudDir(const std::string& id) const {
  CloudDir out;
  RETURN_IF_ERROR(GenericRequest(Port, "/get_cloud_dir", "POST", common::Json(material_profiles::GetCloudDir{id}), nullptr, &out));
  return out;
}

common::Result<CloudProfile> MaterialProfilesApiClient::GetCloudProfile(const std::string& id, const std::string& name) const {
  CloudProfile out;
  RETURN_IF_ERROR(GenericRequest(Port, "/get_cloud_profile", "POST", common::Json(material_profiles::GetCloudProfile{id, name}),
                                 nullptr, &out));
  return out;
}

// The port is looked up once and stored by value. A client that is kept does not notice a later
// change of the module's port; a new one has to be created for that.
MaterialProfilesApiClient CreateMaterialProfilesApiClient() { return {modframe::ResolveModule(kName)}; }

// LocalView calls this for live reads. Its definition sits here so that the header can name it
// without including the cacher. The result is a copy taken under the cache's lock, or nothing
// while the tool has no entry.
std::optional<Profile> detail::LiveMaterialProfile(std::uint8_t tool) {
  return cacher::MaterialCache().GetToolProfile(tool);
}

}  // namespace varnod::modules::material_profiles
