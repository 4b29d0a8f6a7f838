// The check of a settings file that is not trusted: a backup before a restore, and the
// store's own file before it is opened. LMDB trusts the pages it reads, so a damaged
// file can make it fault rather than fail; the check therefore runs in the program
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
// The program's option for the store's own file.
inline constexpr std::string_view kStoreCheckOption = "--store";

// What a check asks of a file. A backup is refused for any unsound part: a page, a
// bucket, a value that is not JSON. The store's own file is judged by its pages only (and
// nothing of it is read out): the store makes a missing bucket itself, and a value that
// no longer decodes costs that key when the store loads it, not the file.
enum class CheckMode { kBackup, kStore };

// Reads and checks the file at `path` in this process. A problem of the file is of the
// kind kInvalidBackup; any other failure (a right, a read error) says nothing about it.
common::Result<BackupContents> ReadBackupHere(const std::string& path, CheckMode mode = CheckMode::kBackup);

// Runs the check in the checking program: a fault or a hang of the program is a problem
// of the file (kInvalidBackup); a program that cannot be started is not.
common::Result<BackupContents> CheckInOwnProcess(const std::string& path, CheckMode mode);

// The result as it travels from the checking program to the store; Decode gives
// nothing for a message that is not one Encode made.
std::string EncodeCheckResult(const common::Result<BackupContents>& result);
std::optional<common::Result<BackupContents>> DecodeCheckResult(std::string_view in);

}  // namespace varnod::storage::detail
