/*
 * Turns each operation of the backup manager into one GenericRequest to the module's port and
 * hands back the decoded reply. A failed request returns early through RETURN_IF_ERROR, so the
 * output record is used only after success. CreateBackupManagerApiClient supplies the port.
 */
#include "server/modules/backup_manager/api_client/backup_manager_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"

namespace varnod::modules::backup_manager {

common::Result<Space> BackupManagerApiClient::CalculateSpace() const {
  Space out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/calculateSpace", "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<std::vector<std::string>> BackupManagerApiClient::SaveBackup(const BackupRequest& request) const {
  Result out;
  // The request passes through to_json, which sends the part flags under their current keys and
  // leaves out the older ones.
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/backup", "POST", std::optional<common::Json>(request), nullptr, &out));
  return out.files;
}

common::Result<std::vector<std::string>> BackupManagerApiClient::Load(const std::string& path, const std::string& date) const {
  Result out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/backup", "PUT", std::optional<common::Json>(LoadRequest{path, date}),
                                           nullptr, &out));
  return out.files;
}

common::Result<std::vector<Backup>> BackupManagerApiClient::ListBackups(const std::string& path) const {
  std::vector<Backup> out;
  // The path is escaped so that a blank or "&" in a directory name stays inside the one query
  // value.
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/list_backups?path=" + requests::QueryEscape(path), "GET", std::nullopt, nullptr, &out));
  return out;
}

common::Result<ResetResult> BackupManagerApiClient::Reset(const ResetRequest& request) const {
  ResetResult out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/reset", "POST", std::optional<common::Json>(request), nullptr, &out));
  return out;
}

// The port is looked up once, here, and the client keeps it.
BackupManagerApiClient CreateBackupManagerApiClient() { return BackupManagerApiClient{modframe::ResolveModule(kModuleName)}; }

}  // namespace varnod::modules::backup_manager
