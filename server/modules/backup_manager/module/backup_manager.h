// The backup manager ("backup-manager", module 19): saves the user's data (the settings
// store, the material profiles, the print lists) as a dated set of files in a directory
// on a USB drive, lists the sets a directory holds, restores one, tells how much room a
// backup takes and resets chosen groups of data to factory state. Each part's owner
// writes and reads its own file; the manager names the files, makes a set appear only
// when every requested part was written, validates a set completely before restoring
// any of it, and runs one such operation at a time.
//
// Backup destinations and restore sources must lie on removable media (the media path
// or a USB drive's mount point): the touchscreen only ever offers a drive, and the
// operations write and read whole directories there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/backup_manager/models/models.h"

namespace varnod::modules::backup_manager {

inline constexpr common::ErrorKind kBackupError{"backup"};

inline constexpr char kSelectBackupEntry[] = "select at least one backup entry";
inline constexpr char kSelectResetCategory[] = "select at least one reset category";

// The owners of the other two parts and the event log, as the manager uses them.
class materialClient {
 public:
  virtual ~materialClient() = default;
  virtual common::Status BackupAll(const std::string& path) = 0;
  virtual common::Status LoadBackup(const std::string& path) = 0;
  virtual common::Status ResetAll() = 0;
};
class printlistClient {
 public:
  virtual ~printlistClient() = default;
  virtual common::Status BackupAll(const std::string& path) = 0;
  virtual common::Result<std::int64_t> CalculateSpace() = 0;
  virtual common::Status LoadAll(const std::string& path) = 0;
  virtual common::Status ResetAll() = 0;
};
class eventLogClient {
 public:
  virtual ~eventLogClient() = default;
  virtual common::Status Drop() = 0;
};

struct BackupManagerOptions {
  common::Clock* clock = &common::SystemClock();
  // Flushes the file systems; the default runs the system's `sync`.
  std::function<common::Status()> sync;
  // Whole-archive checks before a restore; by default the material module's own check
  // and the print-list archive check.
  std::function<common::Status(const std::string&)> validateMaterials;
  std::function<common::Status(const std::string&)> validatePrintlists;
};

// The sets a directory holds: date text -> kind word -> path.
using BackupSets = std::map<std::string, std::map<std::string, std::string>>;
common::Result<BackupSets> discoverBackups(const std::string& dir);
// "07-03-2025_14-05-09" (or the date alone) as seconds of local time; nothing for a
// text that is no valid date in either form.
std::optional<std::int64_t> ParseBackupDate(const std::string& text);

class BackupManager : public modframe::IDravModule {
 public:
  BackupManager() : BackupManager(BackupManagerOptions{}) {}
  explicit BackupManager(BackupManagerOptions options);
  ~BackupManager() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

 private:
  void clients();
  // The canonical form of a backup location, or the refusal when it is not on
  // removable media.
  common::Result<std::string> location(const std::string& path) const;
  common::Result<Result> createBackup(const BackupRequest& request);
  common::Result<Result> restore(const std::string& dir, const std::string& date, bool& bad_request);
  common::Result<Space> calculateSpace();
  common::Result<ResetResult> resetSelected(const ResetRequest& request);

  BackupManagerOptions opts_;
  std::mutex mu_;
  std::string root_;
  env::Environment env_;
  std::unique_ptr<materialClient> materials_;
  std::unique_ptr<printlistClient> printlists_;
  std::unique_ptr<eventLogClient> eventLog_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::backup_manager
