// The records of the backup manager ("backup-manager"), shared with the touchscreen's
// backup and reset screens.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace varnod::modules::backup_manager
