// The client of the backup manager, for the touchscreen's backup screen.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/backup_manager/models/models.h"

namespace varnod::modules::backup_manager {

struct BackupManagerApiClient {
  int Port = 0;
  // Restores the set of `date` in `path`; the restored files.
  common::Result<std::vector<std::string>> Load(const std::string& path, const std::string& date) const;
  // The sets in `path`, newest first.
  common::Result<std::vector<Backup>> ListBackups(const std::string& path) const;
};

BackupManagerApiClient CreateBackupManagerApiClient();

}  // namespace varnod::modules::backup_manager
