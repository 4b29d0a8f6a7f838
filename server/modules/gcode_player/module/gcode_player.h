// The print playback module ("gcode-player", module 4, port 28715): the one place where a
// print job is started, watched and steered. It owns at most one playback at a time,
// records the last task in the settings store so that a print can be repeated or resumed
// after a power loss, writes a start and an end event, posts an end-of-print
// notification that offers to print the task again, and serves the status record that
// the touchscreen, the slicer link and the print guard poll (a non-empty `reading_id` is
// a print in progress).
//
// A playback is published before its start request replies and stays published, also
// while it is paused, until its closing task has received its exit code.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/modframe/module.h"
#include "server/core/storage/storage.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/gcode_player/models/models.h"
#include "server/modules/gcode_player/module/playback/playback.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_runout_sensor.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/filament/filament_slipout_sensor.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/z_offset_adjust.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/cold_zone/cold_zone.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/idle_temperature/idle_temperature.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/model_surface/model_surface.h"
#include "server/modules/gcode_player/module/playback/playback_modifiers/print_parameters/print_parameters.h"
#include "server/modules/notification_manager/models/notify.h"

namespace varnod::modules::gcode_player {

inline constexpr char kAlreadyRunning[] = "There is already a playback running!";
inline constexpr char kNoFailedCopy[] = "There is no failed copy to retry";
inline constexpr char kNoPreviousPlayback[] = "There is no previous playback!";
inline constexpr char kNoPlayback[] = "There is no playback!";
inline constexpr char kFileUnavailable[] = "File is unavailable, choose a file to continue";

// Exit codes beside the playback's own (playback.h).
inline constexpr int kExitCancelledBeforePrint = playback::kExitCancelledBeforePrint;
inline constexpr int kExitCopyNoSpace = 507;         // the copy to internal storage lacked space

// Event numbers (source 80, level 0: the packed code is the number shifted left by 14).
inline constexpr int kEventStartMrdq = 20;
inline constexpr int kEventStartGCode = 21;
inline constexpr int kEventFinished = 40;
inline constexpr int kEventFailed = 41;
inline constexpr int kEventStopped = 42;

// The name shown for a task: the list's task name when the task comes from a print list,
// else the last element of the job path.
std::string DisplayedTaskName(const StartPlayback& req);
// The start event of a job path: 20 for a slicer job (".mrdq"), 21 otherwise.
int StartEventNumber(const std::string& path);
// The end event of an exit code: 40 finished, 42 stopped, 41 any error.
int EndEventNumber(int exit_code);
// The end-of-print notification; `description` is the event's localized text.
notification_manager::Notify EndNotification(int event, const std::string& task_name, const std::string& description,
                                             const StartPlayback& last_request);

struct GCodePlayerOptions {
  storage::Storage* store = nullptr;  // null: the process's settings store
  // The playback's services; each member left empty takes the real service.
  playback::PlaybackServices playback_services;
  // The module's own events (source 80); null: the "logger" module.
  std::function<common::Status(std::uint32_t code, const std::string& data)> add_event;
  // Posts a notification; null: the "notification-manager" module. No locale, no post.
  std::function<void(const notification_manager::Notify&)> notify;
  // The event's localized description; null: the event localizer in the current locale.
  std::function<std::optional<std::string>(std::uint32_t code, const std::string& data)> describe;
  // Removes a file of the print cache; null: the "fs-rw" module.
  std::function<common::Status(const std::string& path)> delete_file;
  // What the filament modifiers reach; members left empty take the real services.
  playback::filament::FilamentModifierServices filament;
};

class GCodePlayerModule : public modframe::IDravModule {
 public:
  using Options = GCodePlayerOptions;

  GCodePlayerModule() : GCodePlayerModule(Options{}) {}
  explicit GCodePlayerModule(Options options);
  ~GCodePlayerModule() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  Status GetStatus() const;
  common::Clock::Duration GetTimePenalty() const;

 private:
  // One published playback; `started` is set once its Start has returned, before which
  // its library and reading are still being made.
  struct Current {
    std::unique_ptr<playback::GCodePlayback> playback;
    std::atomic<bool> started{false};
  };

  void registerRoutes();
  storage::Storage& store() const;
  common::Status startPlayback(StartPlayback req);
  void closePlayback(std::shared_ptr<std::promise<int>> exit, std::shared_ptr<Current> current);
  // Removes the job's copy and its metadata from the print cache.
  void removePrintCache(const std::string& cache);
  std::shared_ptr<Current> current() const;

  Options opts_;
  hwdata::Printer printer_;
  std::string persistantPath_;
  playback::PlaybackServices services_;
  gcode_handling::SharedDouble filamentUsed_ = std::make_shared<std::atomic<double>>(0);

  mutable std::shared_mutex playbackMu_;  // guards the two below
  std::shared_ptr<Current> currentPlayback_;
  bool starting_ = false;

  mutable std::shared_mutex stateMu_;  // guards the three below
  int lastExitReason_ = 0;
  std::string lastError_;
  std::optional<StartPlayback> lastTaskReq_;

  mutable std::mutex displayedMu_;
  std::string displayedTaskName_;

  std::mutex closerMu_;  // guards closer_
  std::thread closer_;   // the closing task of the newest playback
  // The modifiers of every job, built once and handed to every playback.
  std::shared_ptr<playback::ZOffsetAdjust> zOffset_;
  std::shared_ptr<playback::filament::FilamentRunoutSensor> filamentRunout_;
  std::shared_ptr<playback::filament::FilamentSlipout> filamentSlipout_;
  std::shared_ptr<playback::ModelSurfaceControl> modelSurface_;
  // Plain G-code jobs only.
  std::shared_ptr<playback::PrintParameters> printParameters_;
  // Slicer jobs only.
  std::shared_ptr<playback::ColdZoneControl> coldZone_;
  std::shared_ptr<playback::IdleTempManager> idleTemp_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::gcode_player
