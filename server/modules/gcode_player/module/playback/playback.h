// The playback engine: one print job from its first line to its exit code.
//
// The playback reads its job's metadata, builds the dialect's parser on an action
// library whose controls are the playback itself, opens the job in the process's line
// streamer and takes the G-code queue. Then it plays the job line by line: each line
// becomes actions, run one at a time with the line's number on whatever they send, and
// between any two actions it carries out the pause, resume and cancel that other tasks
// requested through the controls. At the end the end routine makes the printer safe,
// gives the queue free, and the exit code is delivered once.
//
// Exit codes: 0 the job ended (end of file, its own M2, or an error of code 410); 1 the
// print was cancelled; any other the code of the error that ended the print (400 for
// motion-host errors, 500 for errors without a code).
//
// The job file itself (file_handling.cpp): a job on a USB drive is watched while it
// prints; a drive that is gone, a file that cannot be read or that ends before the line
// count of its metadata is a lost file, which pauses the print and writes the file-loss
// event. The print waits, paused, until a replacement with the job's checksum is
// accepted (RetryFile), and goes on from the next line of the replacement.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "server/core/hwdata/printer.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/actions/mrdq_actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/parser.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"
#include "server/modules/gcode_player/models/recovery.h"
#include "server/modules/metadata_analyzer/models/models.h"
#include "server/modules/usb_mounter/models/models.h"

namespace varnod::modules::gcode_player::playback {

inline constexpr int kExitEnded = 0;
inline constexpr int kExitCancelled = 1;
// A restart whose start line lies past the end of the job: nothing was printed.
inline constexpr int kExitRecoveryPastEnd = 416;
// A slicer job whose header never ends: it has nothing to print.
inline constexpr int kExitHeaderUnfinished = 422;

// The event-log codes of the playback (source 80).
inline constexpr std::uint8_t kEventSource = 80;
inline constexpr std::uint32_t kPauseEvent = 0x80000;
inline constexpr std::uint32_t kResumeEvent = 0x8c000;
// The job file is lost (level 2, number 30).
inline constexpr std::uint32_t kFileLostEvent = 0x80078000;

// Reasons of a lost file, beside the text of a read error.
inline constexpr char kReasonEndedEarly[] = "файл закончился раньше ожидаемого";
inline constexpr char kReasonUsbGone[] = "USB-накопитель отключён";
inline constexpr char kFileUnavailableText[] = "файл недоступен";
inline constexpr char kCopyingText[] = "Копирование файла во внутреннюю память ";
inline constexpr char kPreparingText[] = "Подготовка файла";
inline constexpr char kPreparationFailedText[] = "Не удалось подготовить файл";
// The print cache: the folder of the persistent storage that holds the copy of the
// job being printed, and nothing else.
inline constexpr char kPrintCacheDir[] = "print_cache";
// Exit code of a print cancelled while its job was copied: it never began.
inline constexpr int kExitCancelledBeforePrint = 3;

inline constexpr char kNotWaitingForFile[] = "Playback is not waiting for a file";
inline constexpr char kPathIsDirectory[] = "Path is a directory";
inline constexpr char kNotOnUsbDrive[] = "File is not on a mounted USB drive";
inline constexpr char kCannotVerify[] = "Cannot verify the replacement file";
inline constexpr char kChecksumMismatch[] = "File checksum does not match the printing file";

inline constexpr char kJobPathInvalid[] = "The job path holds a NUL byte";
inline constexpr char kJobNotOpened[] = "Cannot open the job file";
inline constexpr char kJobNotRegular[] = "The job is not a regular file";

// Whether the job can be opened as a regular file; the error carries the code and text
// of the print's preparation error. Asked before a start stores or sends anything.
common::Status CheckJobFile(const std::string& path);

// The last element of a path: trailing slashes dropped, "." for an empty path and "/"
// for a path of slashes only.
std::string BaseName(std::string_view path);
// Whether `target` lies below `base`, both cleaned first; `base` itself does not.
bool PathWithin(const std::string& base, const std::string& target);
// The additional data of the file-loss event.
std::string FileLostEventData(const std::string& path, const std::string& reason);

inline constexpr char kPausedText[] = "Печать на паузе";
inline constexpr char kLayerPauseText[] = "по номеру слоя";

// A plug-in that rides along with every print. OnFinish comes when a pause takes effect,
// when a cancel is seen and at the end of every print, so several times in a row;
// OnStart when the loop starts and after every resume.
class PlaybackModifier {
 public:
  virtual ~PlaybackModifier() = default;
  virtual void OnFinish(gcode_handling::Parser* parser) = 0;
  virtual void OnStart(gcode_handling::Parser* parser) = 0;
};

// What the playback reaches of the rest of the server; each member left empty takes
// the real service.
struct PlaybackServices {
  // The action library of the job's parser, with `controls` as the job's controls
  // (NewActionsLib).
  std::function<std::shared_ptr<gcode_handling::ActionsLib>(
      const hwdata::Printer&, std::shared_ptr<gcode_handling::services::IGCodePlayerControls> controls)>
      MakeLib;
  // The job's cached metadata (the analyzer's ForcePopCached).
  std::function<common::Result<metadata_analyzer::GCodeMetadata>(const std::string& path)> Metadata;
  // Writes an event of source 80 to the event log (the "logger" module).
  std::function<common::Status(std::uint32_t code, const std::string& data)> AddEvent;
  // The clock of the displayed print time; the action library's when null.
  common::Clock* TrackerClock = nullptr;
  // The heater-sensor watchdog's lock, held for the whole print so that the sensor
  // kinds stay fixed and the checker runs. The lock needs the process's private token:
  // the print module passes its watchdog client's LockHeaterSwap and UnlockHeaterSwap.
  // Left empty, the print runs without it.
  std::function<common::Status()> LockHeaterSwap;
  std::function<common::Status()> UnlockHeaterSwap;
  // The USB partitions mounted now (the "usb-mounter" module).
  std::function<common::Result<usb_mounter::UsbMounts>()> UsbMounts;
  // Copies a file (the "fs-rw" module; its error 507 when the disk is full).
  std::function<common::Status(const std::string& source, const std::string& destination)> CopyFile;
  // A file's checksum as the job's metadata keeps it (the "fs-rw" module).
  std::function<common::Result<std::string>(const std::string& path)> Checksum;
  // Whether a replacement file may be read at all: it lies in the line streamer's
  // roots. Asked before anything is told about the file, so that no answer says
  // whether a path elsewhere exists.
  std::function<bool(const std::string& path)> PathAllowed;
  // The settings store for the job's path; null: the process's.
  storage::Storage* Store = nullptr;
};

class GCodePlayback final : public gcode_handling::services::IGCodePlayerControls {
 public:
  // `on_close` receives the exit code exactly once, from the playback's own task.
  GCodePlayback(std::string path, hwdata::Printer printer, bool skip_end_routine, std::function<void(int)> on_close,
                PlaybackServices services = {});
  ~GCodePlayback() override;
  GCodePlayback(const GCodePlayback&) = delete;
  GCodePlayback& operator=(const GCodePlayback&) = delete;

  // Set before Start.
  std::vector<std::shared_ptr<PlaybackModifier>> Modifiers;
  std::vector<std::shared_ptr<PlaybackModifier>> GCodeModifiers;
  std::vector<std::shared_ptr<PlaybackModifier>> MrdqModifiers;
  gcode_handling::SharedDouble FilamentUsed;
  // The server's persistent storage, which holds the print cache.
  std::string PersistantPath;
  // Print a job that lies on a USB drive from a copy in the print cache.
  bool CopyToStorage = false;
  // A slicer job plays its layers without waiting out their minimum time.
  bool DisableMinLayerTime = false;

  // A power-loss restart: the playback seeks the plan's start line and runs the restore
  // routine instead of the start routine. Set before Start.
  void SetRecovery(RecoveryPlan plan);

  // Chooses the parser, opens the job and starts the main loop in a task of its own.
  common::Status Start();

  // ---- status -------------------------------------------------------------------------
  std::string GetTextExplanation() const;
  void SetTextExplanation(const std::string& text);
  bool IsBusy() const { return isBusy_; }
  std::string GetReadingID() const { return prepared_ ? creds_.ID : ""; }
  common::Clock::Duration GetTimePenalty() const;
  // The job's M220 factor (1 = 100 %); 1 before Start.
  double GetSpeedFactor() const;
  bool IsMrdq() const { return prepared_ && prepareForMeridan_; }
  bool IsRecovering() const { return isRecovering_; }
  // The number of the line being played.
  std::uint32_t CurrentLine() const { return currentLineNumber_; }
  // Asks for the speed mode to be applied again (the user changed it).
  void ReloadSpeedMode() { isPendingSpeedModeReload_ = true; }

  // ---- the job file ---------------------------------------------------------------------
  // A print started again from its cached copy keeps the copy known, so that it is
  // removed after the print. Called before Start.
  void AdoptCachePath();
  // The job's copy in the print cache; empty when it has none.
  std::string GetCachePath() const;
  // The error that stopped the copy of the job, when it failed.
  std::optional<common::Error> PreparationError() const;
  // A cancelled print waits for no file: the cancel ends it, whatever replacement comes.
  bool IsFileLost() const { return fileLost_ && !cancelled_; }
  // The path of the lost file; empty when none is lost.
  std::string FailedFilePath() const;
  // Offers a replacement for the lost file; an empty path checks the lost file again
  // (the drive was plugged back in). On success the print resumes at its next line.
  common::Status RetryFile(const std::string& path);
  // Writes the file-loss event of `path`.
  void LogFileLostEvent(const std::string& path, const std::string& reason);

  // ---- the job's controls ---------------------------------------------------------------
  void Cancel() override {
    cancelled_ = true;
    isPendingCancel_ = true;
  }
  void ClearState() override;
  bool IsPaused() override { return isPaused_; }
  bool IsPendingCancel() override { return isPendingCancel_; }
  bool IsPendingPause() override { return isPendingPause_; }
  void Pause() override { isPendingPause_ = true; }
  void PauseWithoutLog() override;
  void Resume() override { isPendingResume_ = true; }
  void SetBusy(bool busy) override { isBusy_ = busy; }
  void SetStateText(const std::string& text) override { SetTextExplanation(text); }

 private:
  common::Status selectParsers();
  std::string path() const;
  void setPath(std::string path);

  // The job file.
  common::Result<std::string> findUSBMount(const std::string& path);
  void setUSBMount(std::string mount);
  bool checkUSBMount();
  bool handleFileUnavailable(const common::Error& err);
  bool fileLinesMissing() const;
  bool markFileUnavailable(const std::string& reason);
  // A copy is made only of a fresh print, and only where the persistent storage is known.
  bool copyWanted() const;
  void movePrintRecord(const std::string& print_path);
  std::string printCacheDir() const;
  void startWithCopy();
  common::Result<std::string> copyToInternalStorage();
  void finishPreparationError(const common::Error& err);
  void finishCancelledBeforePrint();
  storage::Storage& store() const;
  void mainLoop();
  // The loop from the queue to the end routine; the exit code.
  int runLoop();
  gcode_handling::ActionsSet processLine(const std::string& line);
  common::Status processAction(const gcode_handling::GCodeAction& action);
  void playLineErrorless(const std::string& line);
  void runActionsErrorless(gcode_handling::ActionsSet actions);
  common::Status runRestoreActions(gcode_handling::ActionsSet actions);
  common::Status playRestoreLine(const std::string& line);
  int handleError(const common::Error& err) const;
  common::Status onPrintStartRoutine();
  common::Status onPrintRestoreRoutine();
  common::Status restoreTemperatures();
  common::Status sendRestoreCommand(const std::string& line);
  // The line that selects `tool` without the tool change's routine around it.
  std::string restoreToolCommand(int tool) const;
  // The extruder position the motion host holds for the job's E: a slicer job's is
  // scaled by the current material's flow, as its moves are.
  double motionHostE(double job_e);
  // Reads a slicer job's header up to its first M82 line; the last tool selection in
  // it, or empty.
  common::Result<std::string> MRDQSkipHeader();
  common::Status setRecoveryReadingPosition();
  void setRecoverySpeedOverride(bool on);
  void resetRequests();
  // Clears what an earlier job left in the motion host: its retraction and arc plane.
  void resetJobMotionState();

  // Pause, resume and cancel.
  void startLiftRecord();
  void forgetRestorePoint();
  bool IsPendingAnyStateChange() const { return isPendingCancel_ || isPendingPause_ || isPendingResume_; }
  // Only a pause is pending and the running homing takes it after its end.
  bool pauseHeld() const { return lib_->HoldsPauses && !isPendingCancel_ && !isPendingResume_ && !isPaused_; }
  bool handleStateChange();
  void handleResume();
  void handlePause();
  void reloadSpeedMode();
  void reloadCurrentAcceleration();
  common::Status acquireQueueOwnership(bool stop_on_cancel);
  void releaseQueueOwnership();
  std::string ownerName() const;

  // The end.
  void onEnd(int exit_code, const std::optional<common::Error>& last_error);
  void notifyPlaybackError(int exit_code, const std::optional<common::Error>& last_error);
  void turnOffHeaters(const char* failure_format);
  void lowerBed();
  void addEvent(std::uint32_t code, const std::string& data);

  void forEachModifier(bool start);
  void sleep(std::chrono::milliseconds d);

  std::string Path;  // guarded by fileMu_ once the loop runs
  hwdata::Printer printer_;
  PlaybackServices services_;
  std::function<void(int)> onClose_;
  bool skip_end_routine_;

  metadata_analyzer::GCodeMetadata metadata_;
  std::shared_ptr<gcode_handling::ActionsLib> lib_;
  std::unique_ptr<gcode_handling::Parser> parser_;
  // The slicer dialect's library of an mrdq job; null for a plain job.
  gcode_handling::mrdq::MrdqActionsLib* mrdq_ = nullptr;
  // The last tool selection of a slicer job's header.
  std::string headerToolLine_;
  fs_streamer::ReaderCredentials creds_;
  bool prepareForMeridan_ = false;

  std::atomic<bool> isBusy_{false};
  mutable std::mutex textMu_;
  std::string textExplanation_;

  // Request flags; set from any task, consumed by the main loop.
  std::atomic<bool> isPaused_{false}, isPendingResume_{false}, isPendingPause_{false}, isPendingCancel_{false},
      suppressPauseEvent_{false};
  std::atomic<bool> isPendingSpeedModeReload_{false};
  // Set by every cancel and never cleared: a playback is made for one print, which a
  // cancel ends (the pending flag is consumed on the way to the end).
  std::atomic<bool> cancelled_{false};
  bool isSpeedModePause_ = false;
  bool isToolInversionPause_ = false;
  bool isLayerPausePending_ = false;

  std::atomic<std::uint32_t> currentLineNumber_{0};
  bool finishedByM2_ = false;
  std::atomic<bool> queueOwned_{false};
  // The print has held the queue: the heaters are its own to switch off at the end.
  bool queueHeld_ = false;

  std::optional<RecoveryPlan> recovery_;
  std::optional<common::Error> recoverySeekErr_;
  std::atomic<bool> isRecovering_{false};
  int recoverySlowMoves_ = 0;
  bool clearSlowOverride_ = false;

  // The job file: a lost file, the job's checksum, the USB drive being watched.
  std::atomic<bool> fileLost_{false};
  mutable std::mutex fileMu_;  // guards Path and the four below
  std::string fileLostPath_;
  std::string sourceChecksum_;
  std::string cachePath_;
  std::optional<common::Error> preparationErr_;
  // Set once the parser, the library and the reading exist; the copy path makes them
  // in its own task while the status is read.
  std::atomic<bool> prepared_{false};
  std::mutex mountMu_;  // guards the three below
  std::string usbMount_;
  int usbMisses_ = 0;
  std::optional<common::Clock::TimePoint> lastMountCheck_;
  std::mutex retryMu_;  // one replacement at a time
  std::mutex lossEventMu_;
  std::thread lossEvent_;  // writes the file-loss event; joined at the end

  std::thread loop_;
};

}  // namespace varnod::modules::gcode_player::playback
