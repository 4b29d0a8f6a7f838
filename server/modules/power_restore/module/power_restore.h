// The power-loss restore module ("power-restore", module 25, port 28736): resumes a print
// that a power cut interrupted, either again from the start of the interrupted layer or
// on at the job line that the motion host's power-loss dump recorded.
//
// At start it reads the stored print state and asks the motion host for its dump once
// (retrying while the motion host cannot answer); when nothing can be restored it
// switches the motors off with "M84". The touchscreen waits for `is_ready`, offers the
// possible restores and sends one restore or a clear; a clear is kept (the restore point
// goes). A restore finds the job file (also on another USB partition, when it is the same
// job; never one changed since), scans it to the restart point, completes the
// temperatures and starts the print module with the restart plan. While the restored
// print runs, the module offers none; once it has failed, its layer restore again.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/gcode_player/recovery/recovery_scan.h"
#include "server/modules/material_profiles/models/models.h"
#include "server/modules/power_restore/models/lift_record.h"
#include "server/modules/power_restore/models/models.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::modules::power_restore {

inline constexpr char kLayerUnavailable[] = "layer recovery is unavailable";
inline constexpr char kModelUnavailable[] = "model recovery is unavailable";
inline constexpr char kNoPrintPath[] = "the last print path is unavailable";
inline constexpr char kPathNotFile[] = "the last print path is not a file";

// The motion host could not answer now; the dump is asked again.
inline constexpr common::ErrorKind kZeltoRetryable{"zelto retryable"};
inline constexpr char kZeltoRetryableText[] = "Zelto was unable to process request";
inline constexpr common::ErrorKind kDumpError{"powerloss dump"};

struct PowerRestoreOptions {
  storage::Storage* store = nullptr;  // null: the process's settings store
  // PUT "/start" of the print module with the restart plan; null: the "gcode-player".
  std::function<common::Status(const std::string& path, const gcode_player::RecoveryPlan& plan)> start_playback;
  // The USB mounter's mount list; null: the "usb-mounter".
  std::function<common::Result<usb_mounter::UsbMounts>()> usb_mounts;
  // A tool's material profile; null: the process's material cache.
  std::function<common::Result<material_profiles::Profile>(int tool)> tool_profile;
  std::chrono::milliseconds retry_pause{1000};
  std::chrono::milliseconds dump_timeout{3000};
};

// The scan result as the restart plan of a restore (`layer` is the plan's layer).
gcode_player::RecoveryPlan PlanOf(const gcode_player::recovery::RecoveryState& scan, const std::string& mode,
                                  std::int64_t layer);
// Whether the job is a slicer job (".mrdq", blanks around the path and case ignored).
bool IsMrdqPath(const std::string& path);
// The candidates for a job that is gone from `job_path`: the same path below every other
// mounted partition (the first element below the mounts' parent is the partition the
// job was on), existing files only, each once, in the order of the mount list.
std::vector<std::string> CandidatesOnMounts(const std::string& job_path, const usb_mounter::UsbMounts& mounts);

class PowerRestoreModule : public modframe::IDravModule {
 public:
  using Options = PowerRestoreOptions;

  PowerRestoreModule() : PowerRestoreModule(Options{}) {}
  explicit PowerRestoreModule(Options options);
  ~PowerRestoreModule() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  // The dump polling task has ended, and how many "M84" it queued (0 or 1).
  bool PollingEnded() const { return pollingEnded_.load(); }
  int MotorsOffByPolling() const { return pollMotorsOff_.load(); }

  RestoreStatus GetStatus();
  void Discard();
  common::Status RestoreFromLayer();
  common::Status RestoreFromModel();
  void PrepareRestore();

 private:
  struct Snapshot {
    std::string filePath;
    std::int64_t layer = 0;
    PowerLossDump dump;
    RestoreStatus status;
  };

  storage::Storage& store() const;
  void registerRoutes();
  void pollDump();
  common::Result<PowerLossDump> queryPowerLossDump();
  void sendMotorsOff();
  void refresh();
  // The lift record of the last print; an unreadable one as a nozzle moving at line 0.
  std::optional<LiftRecord> liftRecord() const;
  // Whether the lift record says the nozzle was moving up or down at the dump's line.
  bool nozzleMovingAtCut(std::uint32_t dump_line) const;
  // The stored layer when the job record names the stored print; 0 otherwise.
  std::int64_t restorableLayer(const std::string& stored_path) const;
  Snapshot snapshot();
  common::Status restore(bool fromModel);
  common::Result<std::string> resolveRestorePath(const std::string& filePath);
  common::Result<std::vector<std::string>> findPrintFileOnUSBMounts(const std::string& filePath);
  common::Status applyMrdqTemperatures(const std::string& path, gcode_player::recovery::RecoveryState& scan) const;
  void applyGcodeToolInversion(const std::string& path, gcode_player::recovery::RecoveryState& scan) const;
  common::Result<double> hopAtCut(const gcode_player::recovery::RecoveryState& scan) const;
  bool hopMovingAtCut(const std::string& path, const PowerLossDump& dump, std::int64_t layer) const;
  common::Status startRecovery(const std::string& path, const gcode_player::RecoveryPlan& plan);
  bool th0Inverted() const;
  std::optional<std::array<std::int64_t, 3>> recordStamp() const;

  Options opts_;
  std::string socketPath_;
  std::string persistentPath_;
  hwdata::Printer printer_;
  zeltoconn::ZeltoConnection connection_;

  // The last failure to read the lift record, logged once.
  mutable std::mutex liftErrorMu_;
  mutable std::string liftError_;
  std::shared_mutex mu_;  // guards the nine below
  RestoreStatus status_;
  std::string filePath_;
  std::int64_t layer_ = 0;
  PowerLossDump dump_;
  // A restored print was started and has not ended yet.
  bool restoring_ = false;
  // The restore point of the interrupted print: the stored layer and path this server
  // found at its start (the layer a restore started since stores).
  std::int64_t cutLayer_ = 0;
  std::string cutPath_;
  // The interrupted print was cut while a hop of its own moved the nozzle.
  bool hopMovingAtCut_ = false;
  // The job record's file as this server found it (device, inode, modification time):
  // every new start writes the record anew, a restored print leaves it.
  std::optional<std::array<std::int64_t, 3>> cutRecord_;

  common::Signal stopping_;
  std::atomic<bool> pollingEnded_{false};
  std::atomic<int> pollMotorsOff_{0};
  std::thread poller_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::power_restore
