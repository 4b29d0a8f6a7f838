#include "server/modules/gcode_player/module/playback/playback.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/job_metadata/job_metadata.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/gcode_player/gcode_handling/utils/gcode.h"
#include "server/modules/gcode_player/gcode_handling/utils/numbers.h"
#include "server/modules/gcode_player/module/playback/postprint_timetracker.h"
#include "server/core/env/environment.h"
#include "server/core/pathutil/path_util.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/usb_mounter/api_client/usb_mounter_client.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/zelto_gcode_queue/models/gcode_queue.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;
using common::Sprintf;
using modframe::LogLine;

namespace {

constexpr common::ErrorKind kPlaybackError{"playback"};
constexpr common::ErrorKind kFinishedByM2{"playback finished by M2"};
constexpr common::ErrorKind kRestoreCanceled{"print restoration was canceled"};

constexpr auto kQueueDeadline = std::chrono::seconds(60);
constexpr auto kQueueRetry = std::chrono::milliseconds(200);
constexpr auto kPausedPoll = std::chrono::milliseconds(100);
// The factor on a slicer job's feed rates for the first moves after a restore.
constexpr double kMrdqRecoverySpeedFactor = 0.2;

// The interpreter's view of the job's metadata: the slicer record of a job of the
// maker's slicer (the first layer's outline, its nozzles and line types).
std::shared_ptr<const gh::services::GCodeMetadata> InterpreterMetadata(const metadata_analyzer::GCodeMetadata& m) {
  if (!m.Meridan) return std::make_shared<gh::services::GCodeMetadata>();
  return std::make_shared<gh::services::GCodeMetadata>(gh::mrdq::InterpreterMetadata(*m.Meridan));
}

bool IsMrdqJob(const common::Result<metadata_analyzer::GCodeMetadata>& m) {
  return m && m->Provider == metadata_analyzer::kProviderMeridan && m->Meridan && m->Meridan->IsMeridanX2;
}

// An exception escaping an action or the parser, as the error that ends the print.
common::Error FromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const common::RaisedError& err) {
    return err.error();
  } catch (const std::exception& err) {
    return common::Error(kPlaybackError, err.what());
  } catch (...) {
    return common::Error(kPlaybackError, "unknown exception");
  }
}

// Runs one action; an exception it throws is logged as "Error in <where>" and becomes
// its error.
common::Status RunAction(const gh::GCodeAction& action, const char* where) {
  try {
    return action();
  } catch (...) {
    const common::Error err = FromException(std::current_exception());
    LogLine(Sprintf("Error in %s %v\nStack Trace:\n%s", where, err, ""));
    return common::Fail(err);
  }
}

// Puts the actions of a continuation in front of the queue, in their order; false when
// `st` is no continuation.
bool PushedContinuation(gh::ActionRing& actions, const common::Status& st) {
  const gh::NeedsMoreToBePlayed* more = gh::AsContinuation(st.error());
  if (more == nullptr) return false;
  actions.PushFront(more->Actions);
  return true;
}

}  // namespace

GCodePlayback::GCodePlayback(std::string path, hwdata::Printer printer, bool skip_end_routine,
                             std::function<void(int)> on_close, PlaybackServices services)
    : Path(std::move(path)),
      printer_(std::move(printer)),
      services_(std::move(services)),
      onClose_(std::move(on_close)),
      skip_end_routine_(skip_end_routine) {
  if (!services_.MakeLib) {
    services_.MakeLib = [](const hwdata::Printer& p, std::shared_ptr<gh::services::IGCodePlayerControls> c) {
      return std::shared_ptr<gh::ActionsLib>(gh::NewActionsLib(p, std::move(c)));
    };
  }
  if (!services_.Metadata) {
    services_.Metadata = [](const std::string& p) { return metadata_analyzer::ForcePopCached(p); };
  }
  if (!services_.AddEvent) {
    services_.AddEvent = [](std::uint32_t code, const std::string& data) {
      return logger::LoggerApiClient{modframe::ResolveModule("logger"), ""}.AddEvent(kEventSource, code, data);
    };
  }
  if (!services_.UsbMounts) {
    services_.UsbMounts = [] {
      return usb_mounter::UsbMounterApiClient{modframe::ResolveModule("usb-mounter")}.GetMounts();
    };
  }
  if (!services_.CopyFile) {
    services_.CopyFile = [](const std::string& from, const std::string& to) {
      return fs_rw::FsReaderApiClient{modframe::ResolveModule("fs-rw")}.CopyFile(from, to);
    };
  }
  if (!services_.Checksum) {
    services_.Checksum = [](const std::string& p) -> common::Result<std::string> {
      return TRY(fs_rw::FsReaderApiClient{modframe::ResolveModule("fs-rw")}.CalculateChecksum(p)).first;
    };
  }
  if (!services_.PathAllowed) {
    // The file itself may be missing: its folder decides, as for a file about to be made.
    auto paths = std::make_shared<pathutil::DravserverPathUtil>(env::DefaultEnv());
    services_.PathAllowed = [paths](const std::string& p) { return paths->IsAllowedPathForSymlink(p); };
  }
}

GCodePlayback::~GCodePlayback() {
  if (loop_.joinable()) loop_.join();
  std::lock_guard lock(lossEventMu_);
  if (lossEvent_.joinable()) lossEvent_.join();
}

std::string GCodePlayback::GetTextExplanation() const {
  std::lock_guard lock(textMu_);
  return textExplanation_;
}

void GCodePlayback::SetTextExplanation(const std::string& text) {
  std::lock_guard lock(textMu_);
  textExplanation_ = text;
}

common::Clock::Duration GCodePlayback::GetTimePenalty() const {
  return prepared_ && lib_ ? lib_->GetTimePenalty() : common::Clock::Duration{};
}

double GCodePlayback::GetSpeedFactor() const {
  return prepared_ && lib_ && lib_->SpeedFactor ? lib_->SpeedFactor->load() : 1.0;
}

void GCodePlayback::SetRecovery(RecoveryPlan plan) {
  recovery_ = std::move(plan);
  isRecovering_ = true;
}

common::Status GCodePlayback::Start() {
  SetTextExplanation("");
  auto mount = findUSBMount(Path);
  if (!mount) LogLine(Sprintf("[PLBK] cannot determine USB mount for %s: %v", Path, mount.error()));
  const bool copy = copyWanted();
  if (copy && mount.value_or("").empty()) {
    LogLine(Sprintf("[PLBK] copy requested, but USB mount was not found for %s; printing directly", Path));
  } else if (copy) {
    SetTextExplanation(kCopyingText);
    loop_ = common::StartThread("playback-copy", [this] { startWithCopy(); });
    return common::Ok();
  }
  setUSBMount(mount.value_or(""));
  if (auto st = selectParsers(); !st) {
    LogLine(Sprintf("[PLBK] ERROR: %s\n", st.error().Message()));
    if (onClose_) onClose_(requests::CastToRequestError(st.error()).InitialCode);
    return st;
  }
  if (auto st = setRecoveryReadingPosition(); !st) recoverySeekErr_ = st.error();
  loop_ = common::StartThread("playback", [this] { mainLoop(); });
  return common::Ok();
}

common::Status GCodePlayback::selectParsers() {
  auto metadata = services_.Metadata(Path);
  if (metadata) metadata_ = *metadata;
  // The playback outlives its library and parser: the library's controls do not own it.
  std::shared_ptr<gh::services::IGCodePlayerControls> controls(std::shared_ptr<void>(), this);
  lib_ = services_.MakeLib(printer_, controls);
  lib_->Metadata = InterpreterMetadata(metadata_);
  if (IsMrdqJob(metadata)) {
    prepareForMeridan_ = true;
    // Live profile views: a profile the user changes during the print applies from the
    // next move on.
    auto dialect = std::make_shared<gh::mrdq::MrdqActionsLib>(lib_);
    // The header's line types, each with the current speed mode's acceleration where
    // the mode has one for the type.
    dialect->ApplyJobMetadata(*lib_->Metadata);
    dialect->DisableMinLayerTime = DisableMinLayerTime;
    mrdq_ = dialect.get();
    parser_ = gh::mrdq::CreateMRDQParser(printer_, controls, std::move(dialect));
    Modifiers.insert(Modifiers.end(), MrdqModifiers.begin(), MrdqModifiers.end());
  } else {
    parser_ = gh::CreateGCodeParser(printer_, controls, lib_);
    Modifiers.insert(Modifiers.end(), GCodeModifiers.begin(), GCodeModifiers.end());
  }
  {
    std::lock_guard lock(fileMu_);
    sourceChecksum_ = metadata_.Checksum;
  }
  if (FilamentUsed) lib_->FilamentUsed = FilamentUsed;
  if (auto creds = lib_->FsStreamer.OpenFile(Path)) {
    creds_ = *creds;
    lib_->ReadingID = creds_.ID;
  } else {
    // The first read fails with the streamer's 404 and ends the print with it.
    LogLine(Sprintf("[PLBK] cannot open %s: %v", Path, creds.error()));
  }
  prepared_ = true;
  return common::Ok();
}

void GCodePlayback::sleep(std::chrono::milliseconds d) { lib_->Clock->SleepFor(d); }

void GCodePlayback::forEachModifier(bool start) {
  for (const auto& m : Modifiers) {
    if (start) {
      m->OnStart(parser_.get());
    } else {
      m->OnFinish(parser_.get());
    }
  }
}

std::string GCodePlayback::ownerName() const { return "gcode-player" + creds_.ID; }

int GCodePlayback::handleError(const common::Error& err) const {
  LogLine(Sprintf("[PLBK] ERROR: %s\n", err.Message()));
  const int code = requests::CastToRequestError(err).InitialCode;
  return code == 410 ? kExitEnded : code;
}

void GCodePlayback::mainLoop() {
  int code = kExitEnded;
  // A slicer job's header sets up the slicer's own machine; the start routine does
  // that for this printer, so a fresh print begins after it. A job without the end of
  // a header has nothing to print: it fails before anything is sent, with the error
  // event of a failed print (a header that reaches the end of the file has a code of
  // its own: the end of the file is no normal end here).
  if (prepareForMeridan_ && !recovery_) {
    auto tool_line = MRDQSkipHeader();
    if (!tool_line) {
      LogLine(Sprintf("[PLBK] cannot skip the job header: %v", tool_line.error()));
      int failed = requests::CastToRequestError(tool_line.error()).InitialCode;
      std::optional<common::Error> err = tool_line.error();
      if (failed == 410 || failed <= kExitCancelled) {
        failed = kExitHeaderUnfinished;
        err = common::Errorf(kPlaybackError, "the job header never ends: %w", tool_line.error());
      }
      if (lib_->Storage != nullptr) {
        if (auto st = lib_->Storage->SetPrintInProgress(false); !st) {
          LogLine(Sprintf("[PLBK] failed to clear print-in-progress state: %v\n", st.error()));
        }
      }
      if (creds_.ID != "") (void)lib_->FsStreamer.CloseFile(creds_);
      notifyPlaybackError(failed, err);
      if (onClose_) onClose_(failed);
      return;
    }
    headerToolLine_ = *tool_line;
  }
  // A failure of the lock is logged and the print goes on: the motion host's own
  // limits still stop a heater that runs away.
  if (services_.LockHeaterSwap) {
    if (auto st = services_.LockHeaterSwap(); !st) {
      LogLine(Sprintf("[PLBK] cannot lock the heater sensor watchdog: %v", st.error()));
    }
  }
  try {
    code = runLoop();
  } catch (...) {
    const common::Error err = FromException(std::current_exception());
    LogLine(Sprintf("[PLBK] playback panic: %v\n%s", err, ""));
    if (code == kExitEnded && !finishedByM2_) code = 500;
    if (lib_->Storage != nullptr) (void)lib_->Storage->SetPrintInProgress(false);
  }
  if (creds_.ID != "") (void)lib_->FsStreamer.CloseFile(creds_);
  if (services_.UnlockHeaterSwap) {
    if (auto st = services_.UnlockHeaterSwap(); !st) {
      LogLine(Sprintf("[PLBK] cannot unlock the heater sensor watchdog: %v", st.error()));
    }
  }
  isRecovering_ = false;
  if (onClose_) onClose_(code);
}

int GCodePlayback::runLoop() {
  storage::Storage* store = lib_->Storage;
  std::int64_t start_minutes = 0;
  if (recovery_ && store != nullptr) {
    (void)store->SaveCurrentLayer(recovery_->Layer);
    std::int64_t tool = recovery_->CurrentTool;
    if (store->GetToolhead0InvertedState().value_or(false)) tool = (tool + 1) % 2;
    if (store->GetHotswapState().value_or(false)) tool = store->GetCurrentTool();
    (void)store->SaveCurrentTool(tool);
    start_minutes = store->GetCurrentPrintTimeMin().value_or(0);
  }
  forEachModifier(true);
  std::optional<common::Error> error;
  int code = kExitEnded;
  {
    PostPrintTimeTracker tracker(store, services_.TrackerClock ? services_.TrackerClock : lib_->Clock, start_minutes);
    auto* batcher = dynamic_cast<zelto_gcode_queue::MovementBatcher*>(lib_->GCodeQueue.get());
    bool batching = false;
    // An exception escaping the job's code ends the print like an error of code 500;
    // the end routine still makes the printer safe and gives the queue free.
    try {
      // The queue: the only way to the motion host, one owner at a time.
      const auto deadline = lib_->Clock->Now() + kQueueDeadline;
      bool acquired = false;
      for (;;) {
        auto st = lib_->GCodeQueue->AcquireOwnership(ownerName());
        if (st || requests::CastToRequestError(st.error()).InitialCode == 400) {
          queueOwned_ = true;
          queueHeld_ = true;
          acquired = true;
          break;
        }
        if (isPendingCancel_) {
          code = kExitCancelled;
          break;
        }
        if (lib_->Clock->Now() >= deadline) {
          LogLine(Sprintf("[PLBK] cannot acquire gcode queue: %v", st.error()));
          error = st.error();
          code = handleError(st.error());
          break;
        }
        LogLine(Sprintf("failed to get queue ownership %v", st.error()));
        sleep(kQueueRetry);
      }

      if (acquired) {
        if (auto st = lib_->GCodeQueue->SendLine("EXCLUDE_OBJECT_DEFINE RESET=1"); !st) {
          LogLine(Sprintf("[PLBK] cannot clear exclude object definitions: %v", st.error()));
        }
        if (recoverySeekErr_) {
          error = recoverySeekErr_;
          code = handleError(*recoverySeekErr_);
          acquired = false;
        } else if (auto st = onPrintStartRoutine(); !st) {
          error = st.error();
          code = st.error().Is(kRestoreCanceled) ? kExitCancelled : handleError(st.error());
          acquired = false;
        }
        // The tool the header selected, without a tool change: the start routine has
        // already brought the head to it.
        if (acquired && !headerToolLine_.empty()) {
          if (auto st = playRestoreLine(headerToolLine_ + " N"); !st) {
            error = st.error();
            code = st.error().Is(kRestoreCanceled) ? kExitCancelled : handleError(st.error());
            acquired = false;
          }
        }
        isRecovering_ = false;
        if (acquired && recovery_) {
          setRecoverySpeedOverride(true);
          recoverySlowMoves_ = 4;
        }
      }
      if (acquired) {
        if (batcher != nullptr) {
          batcher->ConfigureMovementBatching(std::chrono::milliseconds(700), 300);
          batching = true;
        }
        // Lines become actions in a double-ended queue: a continuation goes in front, so
        // its actions run next, and pause, resume and cancel act between any two actions.
        gh::ActionRing actions;
        for (;;) {
          if (IsPendingAnyStateChange() && !pauseHeld() && !handleStateChange()) {
            code = kExitCancelled;
            break;
          }
          // A lost file waits, paused, for its replacement; nothing is read meanwhile.
          if (isPaused_ || fileLost_) {
            sleep(kPausedPoll);
            continue;
          }
          if (checkUSBMount()) continue;
          if (actions.empty()) {
            if (isPendingSpeedModeReload_.exchange(false)) reloadSpeedMode();
            if (clearSlowOverride_) {
              setRecoverySpeedOverride(false);
              clearSlowOverride_ = false;
            }
            auto line = lib_->FsStreamer.PopNextLine(creds_);
            if (!line) {
              if (handleFileUnavailable(line.error())) continue;
              error = line.error();
              code = handleError(line.error());
              break;
            }
            ++currentLineNumber_;
            lib_->HoldsPauses = false;
            lib_->LiftOnLine = {};
            if (recoverySlowMoves_ > 0) {
              const std::string command = gh::ExtractCommand(*line);
              if ((command == "G0" || command == "G1") && --recoverySlowMoves_ == 0) clearSlowOverride_ = true;
            }
            actions.PushFront(processLine(*line));
            if (actions.empty()) continue;
          }
          const gh::GCodeAction action = actions.PopFront();
          auto st = processAction(action);
          if (st || PushedContinuation(actions, st)) continue;
          if (st.error().Is(kFinishedByM2)) {
            finishedByM2_ = true;
            code = kExitEnded;
          } else {
            error = st.error();
            code = handleError(st.error());
          }
          break;
        }
      }

    } catch (...) {
      error = FromException(std::current_exception());
      LogLine(Sprintf("[PLBK] playback panic: %v\n%s", *error, ""));
      code = 500;
    }
    setPath("");
    if (batching) {
      if (code == kExitEnded) {
        if (auto st = batcher->FlushMovementBatch(); !st) {
          error = st.error();
          code = handleError(st.error());
        }
      } else {
        batcher->DiscardMovementBatch();
      }
      batcher->ConfigureMovementBatching(std::chrono::nanoseconds(0), 0);
    }
    if (recovery_) setRecoverySpeedOverride(false);
    onEnd(code, error);
  }
  return code;
}

gh::ActionsSet GCodePlayback::processLine(const std::string& line) {
  try {
    const std::string command = gh::ExtractCommand(line);
    if (command == "M2") {
      return {[this, line]() -> common::Status {
        forgetRestorePoint();
        playLineErrorless(line);
        return common::Fail(kFinishedByM2, "playback finished by M2");
      }};
    }
    if (command == "M532") {
      std::optional<std::int64_t> layer;
      const gh::GCode g = gh::CommandToGcode(line);
      if (const std::string* l = g.Param("L")) {
        if (auto n = gh::ParseDecimalInt(*l, 64)) layer = *n;
      }
      return {[this, line, layer]() -> common::Status {
        if (lib_->IsToolInversionPending()) {
          isToolInversionPause_ = true;
          Pause();
        }
        return common::Fail(gh::PlayMore({[this, line, layer]() -> common::Status {
          gh::ActionsSet own = parser_->CommandToActions(line);
          if (layer) {
            own.push_back([this, layer]() -> common::Status {
              if (metadata_.Meridan && metadata_.Meridan->HasPauseAtLayer(*layer)) {
                isLayerPausePending_ = true;
                SetTextExplanation(kLayerPauseText);
                Pause();
              }
              return common::Ok();
            });
          }
          return common::Fail(gh::PlayMore(std::move(own)));
        }}));
      }};
    }
    return parser_->CommandToActions(line);
  } catch (...) {
    const common::Error err = FromException(std::current_exception());
    LogLine(Sprintf("Error in processLine %v line %s\nStack Trace:\n%s", err, line, ""));
    return {[err]() -> common::Status { return common::Fail(err); }};
  }
}

common::Status GCodePlayback::processAction(const gh::GCodeAction& action) {
  if (!action) {
    LogLine("err during playing line: action is nil");
    return common::Ok();
  }
  lib_->GCodeQueue->SetLineNumber(currentLineNumber_);
  common::Status st = RunAction(action, "processActions");
  lib_->GCodeQueue->SetLineNumber(0);
  return st;
}

void GCodePlayback::playLineErrorless(const std::string& line) {
  gh::ActionsSet actions;
  try {
    actions = parser_->CommandToActions(line);
  } catch (...) {
    LogLine(Sprintf("Error in processLine %v line %s\nStack Trace:\n%s", FromException(std::current_exception()), line,
                    ""));
    return;
  }
  runActionsErrorless(std::move(actions));
}

void GCodePlayback::runActionsErrorless(gh::ActionsSet list) {
  gh::ActionRing actions(std::move(list));
  while (!actions.empty()) {
    const gh::GCodeAction action = actions.PopFront();
    if (!action) {
      LogLine("err during playing line: action is nil");
      continue;
    }
    const common::Status st = RunAction(action, "processLine");
    if (st || PushedContinuation(actions, st)) continue;
    LogLine("err during playing line: " + st.error().Message());
  }
}

common::Status GCodePlayback::runRestoreActions(gh::ActionsSet list) {
  gh::ActionRing actions(std::move(list));
  while (!actions.empty()) {
    if (isPendingCancel_) return common::Fail(kRestoreCanceled, "print restoration was canceled");
    const gh::GCodeAction action = actions.PopFront();
    if (!action) return common::Fail(kPlaybackError, "restore produced an empty action");
    const common::Status st = RunAction(action, "restore");
    if (st || PushedContinuation(actions, st)) continue;
    return common::Fail(common::Errorf(kPlaybackError, "restore action failed: %w", st.error()));
  }
  return common::Ok();
}

common::Result<std::string> GCodePlayback::MRDQSkipHeader() {
  std::string tool_line;
  for (;;) {
    auto line = TRY(lib_->FsStreamer.PopNextLine(creds_));
    // Header lines count as job lines: the motion host's line number of a power loss
    // must name the same line of the file that the restart seeks.
    ++currentLineNumber_;
    const std::string command = gh::ExtractCommand(line);
    if (command == "M82") return tool_line;
    if (command == "T10" || command == "T11") tool_line = std::move(line);
  }
}

common::Status GCodePlayback::setRecoveryReadingPosition() {
  if (!recovery_) return common::Ok();
  while (currentLineNumber_ + 1 < recovery_->StartLine) {
    auto line = lib_->FsStreamer.PopNextLine(creds_);
    if (!line) {
      // A start line past the end of the job is no normal end: the print never
      // printed, and the module must not report it finished.
      if (requests::CastToRequestError(line.error()).InitialCode == 410) {
        return common::Fail(requests::RequestError{kExitRecoveryPastEnd,
                                                   Sprintf("set recovery reading position: line %d lies past the "
                                                           "end of the job (%d lines)",
                                                           recovery_->StartLine, currentLineNumber_.load()),
                                                   {}, nullptr}
                                .ToError());
      }
      return common::Fail(common::Errorf(kPlaybackError, "set recovery reading position: %w", line.error()));
    }
    ++currentLineNumber_;
  }
  return common::Ok();
}

// After a restore the first moves run slowly: the head comes back to the print at a
// feed rate the user can watch.
// A plain job's moves get a fixed feed rate; a slicer job's feed rates come from the
// user's profiles and are scaled down instead.
void GCodePlayback::setRecoverySpeedOverride(bool on) {
  if (mrdq_ != nullptr) {
    mrdq_->SpeedOverride = on ? kMrdqRecoverySpeedFactor : 0;
    return;
  }
  if (lib_->MoveFeedrateOverride) lib_->MoveFeedrateOverride->store(on ? 1200 : 0);
}

common::Status GCodePlayback::playRestoreLine(const std::string& line) {
  return runRestoreActions(parser_->CommandToActions(line));
}

}  // namespace varnod::modules::gcode_player::playback
