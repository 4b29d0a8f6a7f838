#include "server/modules/backup_manager/api_client/backup_manager_client.h"

#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include <cctype>

namespace varnod::modules::backup_manager {

namespace {

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

common::Result<std::vector<std::string>> BackupManagerApiClient::Load(const std::string& path, const std::string& date) const {
  Result out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/backup", "PUT", std::optional<common::Json>(LoadRequest{path, date}),
                                           nullptr, &out));
  return out.files;
}

common::Result<std::vector<Backup>> BackupManagerApiClient::ListBackups(const std::string& path) const {
  std::vector<Backup> out;
  RETURN_IF_ERROR(requests::GenericRequest(Port, "/list_backups?path=" + QueryEscape(path), "GET", std::nullopt, nullptr, &out));
  return out;
}

BackupManagerApiClient CreateBackupManagerApiClient() { return BackupManagerApiClient{modframe::ResolveModule(kModuleName)}; }

}  // namespace varnod::modules::backup_manager
