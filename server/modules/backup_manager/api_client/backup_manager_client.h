// The client of the backup manager, for the touchscreen's backup and reset screens.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "server/modules/backup_manager/models/models.h"

namespace varnod::modules::backup_manager {

struct BackupManagerApiClient {
  int Port = 0;
  // The bytes each part of a backup would take.
  common::Result<Space> CalculateSpace() const;
  // Writes the chosen parts into `request.path` as one set; the new files.
  common::Result<std::vector<std::string>> SaveBackup(const BackupRequest& request) const;
  // Restores the set of `date` in `path`; the restored files.
  common::Result<std::vector<std::string>> Load(const std::string& path, const std::string& date) const;
  // The sets in `path`, newest first.
  common::Result<std::vector<Backup>> ListBackups(const std::string& path) const;
  // Resets the chosen groups to factory state.
  common::Result<ResetResult> Reset(const ResetRequest& request) const;
};

BackupManagerApiClient CreateBackupManagerApiClient();

}  // namespace varnod::modules::backup_manager
