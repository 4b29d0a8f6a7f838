// The records of the backup manager ("backup-manager"), shared with the touchscreen's
// backup and reset screens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace varnod::modules::backup_manager {

inline constexpr char kModuleName[] = "backup-manager";

// Which parts a backup holds. Decoding also takes the older keys "storage",
// "materialProfiles" and "profiles": a part is selected when either of its keys is true.
struct BackupRequest {
  bool settings = false;
  bool materials = false;
  bool printlists = false;
  std::string path;  // required
};
void to_json(common::Json& j, const BackupRequest& r);
void from_json(const common::Json& j, BackupRequest& r);

// For a backup the new files in the destination; for a restore the restored ones.
struct Result {
  std::vector<std::string> files;
  JSON_RECORD(Result, files)
};

// One backup set in a directory and the parts it holds.
struct Backup {
  std::string date;
  bool settings = false;
  bool materials = false;
  bool printlists = false;
  bool operator==(const Backup&) const = default;
  JSON_RECORD(Backup, date, settings, materials, printlists)
};

struct LoadRequest {
  std::string path;
  std::string date;
  JSON_RECORD(LoadRequest, path, date)
};

// Bytes each part would take.
struct Space {
  std::int64_t settings = 0;
  std::int64_t materials = 0;
  std::int64_t printlists = 0;
  JSON_RECORD(Space, settings, materials, printlists)
};

struct ResetRequest {
  bool settings = false;
  bool nozzleAlignment = false;
  bool cleanerPositions = false;
  bool systemStates = false;
  bool materials = false;
  bool printlists = false;
  bool eventLog = false;
  bool Any() const {
    return settings || nozzleAlignment || cleanerPositions || systemStates || materials || printlists || eventLog;
  }
  JSON_RECORD(ResetRequest, settings, nozzleAlignment, cleanerPositions, systemStates, materials, printlists, eventLog)
};

struct ResetResult {
  std::vector<std::string> completed;
  bool restartRequired = false;
  JSON_RECORD(ResetResult, completed, restartRequired)
};

// A reset or a restore that fails after some of its steps were done says so in the
// message of the manager's error envelope, which the touchscreen reads back to tell the
// user what was done:
//   "reset failed (completed: [settings nozzleAlignment]): <cause>"
//   "restore printlists (completed: [<file> ...]): <cause>" (the part that failed)
//   "sync restored files: <cause>" (every part restored; the flush failed)
// <cause> is the failing owner's own message.
struct PartialReset {
  std::vector<std::string> completed;  // the group words, in reset order
  std::string cause;
  // The settings store was changed.
  bool RestartRequired() const;
};
std::string PartialResetMessage(const std::vector<std::string>& completed, std::string_view cause);
// Nothing when `message` tells no reset that failed part-way.
std::optional<PartialReset> ReadPartialReset(std::string_view message);

// The restore order of the parts, by their kind words.
inline constexpr std::array<std::string_view, 3> kRestoreOrder = {"materials", "printlists", "storage"};
inline constexpr std::string_view kSyncRestoredHead = "sync restored files: ";
struct PartialRestore {
  std::string failed;  // the kind word of the part that failed; empty: none did, the flush failed
  std::string cause;
  // Whether the part of kind `kind`, which the set holds, was restored.
  bool Restored(std::string_view kind) const;
};
std::string PartialRestoreMessage(std::string_view failed, const std::vector<std::string>& restored,
                                  std::string_view cause);
std::optional<PartialRestore> ReadPartialRestore(std::string_view message);

}  // namespace varnod::modules::backup_manager
