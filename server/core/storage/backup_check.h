// The check of a backup file. LMDB trusts the pages it reads, so a damaged file can make
// it fault rather than fail; readBackup therefore runs the check in the program
// "varnod-backup-check", which hands the result back on its standard output. Internal
// to the package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/core/storage/storage.h"

namespace varnod::storage::detail {

inline constexpr std::string_view kBackupCheckProgram = "varnod-backup-check";

// Reads and checks the backup at `path` in this process.
common::Result<BackupContents> ReadBackupHere(const std::string& path);

// The result as it travels from the checking program to the store; Decode gives
// nothing for a message that is not one Encode made.
std::string EncodeCheckResult(const common::Result<BackupContents>& result);
std::optional<common::Result<BackupContents>> DecodeCheckResult(std::string_view in);

}  // namespace varnod::storage::detail
