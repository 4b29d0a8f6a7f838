/*
 * Runs one print job at a time and serves the HTTP routes that start, steer and report it.
 * startPlayback checks the job, builds a playback, publishes it in currentPlayback_, starts it and
 * leaves a closing thread waiting for its exit code. closePlayback then records the result, frees
 * the slot, logs the end and notifies the user. Handlers take a shared hold of the playback
 * through current(), so it outlives its removal until they have answered. playbackMu_ guards the
 * slot, stateMu_ the last task and its result, displayedMu_ the shown name; where they nest,
 * playbackMu_ is taken first.
 */
#include "server/modules/gcode_player/module/gcode_player.h"

#include <mutex>
#include <utility>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/pathutil/path_util.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"
#include "server/modules/led_manager/models/led_models.h"
#include "server/modules/localization/module/localization_module.h"
#include "server/modules/logger/api_client/logger_api_client.h"
#include "server/modules/logger/event_localization/event_localization.h"
#include "server/modules/logger/models/event_code.h"
#include "server/modules/notification_manager/api_client/notification_manager_api_client.h"
#include "server/modules/power_restore/models/job_reference.h"

namespace varnod::modules::gcode_player {

namespace {

using webengine::Docs;
namespace pb = playback;

constexpr char kSpace[] = " \t\n\v\f\r";

// The result points into the argument and must not outlive it. A text of blanks alone gives an
// empty view.
std::string_view Trim(std::string_view s) {
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Event 3 becomes 3 << 14 = 49152, with the low 14 bits zero. The log and the describe hook are
// given the same packed form.
std::uint32_t PackedEvent(int number) { return static_cast<std::uint32_t>(number) << 14; }

void Refuse(webengine::Context& c, int code, const std::string& message) {
  c.Error(requests::RequestError{code, message, {}, nullptr}.ToError());
}

// Reads a body leniently: a body that is no JSON object leaves the record as it is, and
// a member of the wrong type ends the decoding with the members read before it.
template <typename T>
bool DecodeBody(const std::string& body, T& out) {
  // False does not mean that out is untouched: members read before a failure stay. "/start"
  // refuses such a body, while "/start_last" and "/retry_file" ignore the result and go on with
  // what was read or the defaults.
  auto json = common::JsonParse(body);
  if (!json || !json->is_object()) return false;
  try {
    from_json(*json, out);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Takes the unpacked event number. Finished and stopped prints get a breathing effect in their own
// colours; any other event falls to the solid one.
led_manager::SetEffectRequest EndEffect(int event) {
  led_manager::SetEffectRequest fx;
  fx.FXTransitionDuration = 300;
  fx.FXStartPos = 0;
  if (event == kEventFinished) {
    fx.FX = led_manager::kEffectBreathing;
    fx.FXData.BreatheStart = led_manager::Color{0, 1, 0};
    fx.FXData.BreatheEnd = led_manager::Color{0, 0.2, 0};
    fx.FXData.BreatheTime = 3000;
  } else if (event == kEventStopped) {
    fx.FX = led_manager::kEffectBreathing;
    fx.FXData.BreatheStart = led_manager::Color{1, 1, 0};
    fx.FXData.BreatheEnd = led_manager::Color{0.1, 0.2, 0};
    fx.FXData.BreatheTime = 3000;
  } else {
    fx.FX = led_manager::kEffectSolid;
    fx.FXData.SolidColor = led_manager::Color{1, 1, 1};
  }
  return fx;
}

}  // namespace

// The given name counts only together with a printlist; with either of them blank the job's file
// name is shown instead.
std::string DisplayedTaskName(const StartPlayback& req) {
  if (!Trim(req.Printlist).empty() && !Trim(req.DisplayedTaskName).empty()) return req.DisplayedTaskName;
  return pb::BaseName(req.Path);
}

// Blanks around the path are ignored, but case is not: "job.mrdq " counts as mrdq, "JOB.MRDQ" as
// plain G-code.
int StartEventNumber(const std::string& path) {
  const auto p = Trim(path);
  return p.size() >= 4 && p.ends_with("mrdq") ? kEventStartMrdq : kEventStartGCode;
}

// Any code other than these two counts as a failure, so codes that should log no event must be
// sorted out before the call, as closePlayback does.
int EndEventNumber(int exit_code) {
  if (exit_code == pb::kExitEnded) return kEventFinished;
  if (exit_code == pb::kExitCancelled) return kEventStopped;
  return kEventFailed;
}

notification_manager::Notify EndNotification(int event, const std::string& task_name, const std::string& description,
                                             const StartPlayback& last_request) {
  notification_manager::Notify n;
  n.Id = led_manager::NewUuid();
  n.Title = event == kEventFinished ? "Печать завершена"
            : event == kEventStopped ? "Печать остановлена"
                                      : "Печать завершена с ошибкой";
  n.SubTitle = task_name;
  n.Description = description;
  n.LedFX = EndEffect(event);
  // The repeat option carries the whole request as JSON. Its recovery plan is dropped, so that a
  // repeat prints the job from the beginning and not from an old restart point.
  StartPlayback again = last_request;
  again.Recovery.reset();
  n.ResolveOptions = std::vector<notification_manager::ResolveOption>{
      {"Повторить печать", "print_start:" + common::Json(again).dump()},
      {"Закрыть", "dismiss"},
  };
  return n;
}

GCodePlayerModule::GCodePlayerModule(Options options) : opts_(std::move(options)) {}

GCodePlayerModule::~GCodePlayerModule() {
  // The order matters: the closing thread uses this object and blocks until the playback delivers
  // its exit code, so the playback is cancelled before the join. The engine does not exist if
  // Start was never called.
  if (engine_.engine) engine_.engine->Close();
  if (auto cur = current()) cur->playback->Cancel();
  std::lock_guard lock(closerMu_);
  if (closer_.joinable()) closer_.join();
}

storage::Storage& GCodePlayerModule::store() const {
  return opts_.store != nullptr ? *opts_.store : storage::SharedStorage();
}

// The lock is held only while the pointer is copied. Callers work on their own hold, so
// closePlayback can empty the slot meanwhile without destroying the playback under them.
std::shared_ptr<GCodePlayerModule::Current> GCodePlayerModule::current() const {
  std::shared_lock lock(playbackMu_);
  return currentPlayback_;
}

common::Clock::Duration GCodePlayerModule::GetTimePenalty() const {
  auto cur = current();
  return cur && cur->started ? cur->playback->GetTimePenalty() : common::Clock::Duration{};
}

Status GCodePlayerModule::GetStatus() const {
  Status s;
  s.speed_factor = 1.0;
  s.filament_used_mm = filamentUsed_->load();
  {
    std::shared_lock lock(stateMu_);
    s.last_exit_reason = lastExitReason_;
    s.last_error = lastError_;
  }
  // With no job loaded the answer keeps the idle defaults, including speed factor 1, next to the
  // last exit reason and error read above.
  auto cur = current();
  if (!cur) return s;
  const auto& p = *cur->playback;
  s.is_playing = true;
  s.is_busy = p.IsBusy();
  s.is_paused = const_cast<pb::GCodePlayback&>(p).IsPaused();
  s.text_explanation = p.GetTextExplanation();
  s.is_recovering = p.IsRecovering();
  {
    std::lock_guard lock(displayedMu_);
    s.displayed_task_name = displayedTaskName_;
  }
  // The playback is published before its Start has run, so for a moment a status shows is_playing
  // with an empty reading_id; these values are read only once started is set.
  if (cur->started) {
    s.reading_id = p.GetReadingID();
    s.is_mrdq = p.IsMrdq();
    s.time_penalty = std::chrono::duration_cast<std::chrono::nanoseconds>(p.GetTimePenalty()).count();
    s.speed_factor = p.GetSpeedFactor();
    s.file_lost = p.IsFileLost();
  }
  return s;
}

common::Status GCodePlayerModule::startPlayback(StartPlayback req) {
  {
    std::unique_lock lock(playbackMu_);
    // starting_ holds the slot from this check until currentPlayback_ is set, so a second request
    // arriving during the preparation gets 451 as well.
    if (currentPlayback_ || starting_) {
      return common::Fail(requests::RequestError{451, kAlreadyRunning, {}, nullptr}.ToError());
    }
    starting_ = true;
  }
  // Releases the reservation on every way out, the refusal of an unreadable job included.
  struct ClearStarting {
    GCodePlayerModule* m;
    ~ClearStarting() {
      std::unique_lock lock(m->playbackMu_);
      m->starting_ = false;
    }
  } clear_starting{this};

  // The closing task of the previous playback may still be posting its notification.
  {
    // Runs without playbackMu_, which the closing task itself takes; holding it here could block
    // both for good. The join also frees closer_ for the new thread assigned below.
    std::lock_guard lock(closerMu_);
    if (closer_.joinable()) closer_.join();
  }
  // A job that cannot be opened as a regular file is refused with its preparation error,
  // which the status reports as well: the caller (a slicer, a restore) learns that
  // nothing prints, and the last task, the interrupted print's restore point and the
  // motion host stay as they were.
  if (auto readable = pb::CheckJobFile(req.Path); !readable) {
    const requests::RequestError refused = requests::CastToRequestError(readable.error());
    modframe::LogLine(common::Sprintf("[GCODE_PLAYER] cannot prepare file for printing: %v", readable.error()));
    std::unique_lock lock(stateMu_);
    // For a refused job the exit reason holds the code of the request error, not an exit code of a
    // playback.
    lastExitReason_ = refused.InitialCode;
    lastError_ = refused.Message.empty() ? readable.error().Message() : refused.Message;
    return common::Fail(readable.error());
  }
  auto& st = store();
  if (req.Recovery) {
    // A restart keeps the task of the interrupted print as the last task.
    req.Printlist = st.GetLastPrintlist().value_or("");
    // With nothing stored the name is empty, and DisplayedTaskName falls back to the file name.
    req.DisplayedTaskName = st.GetLastPrintTaskName().value_or("");
  } else {
    // The previous print's restore point goes first, then the power-loss record names
    // this job, then the store does: however the server is stopped in between, a layer
    // is never offered with a job that did not print it.
    if (auto reset = st.SaveCurrentLayer(0); !reset) {
      modframe::LogLine(common::Sprintf("[GCODE_PLAYER] cannot reset the current layer: %v\n", reset.error()));
    }
    // Power-loss restore also tells this job from another file of the same relative path
    // on another USB drive by what is recorded here.
    if (auto remembered = power_restore::RememberJob(persistantPath_, req.Path); !remembered) {
      modframe::LogLine(common::Sprintf("[GCODE_PLAYER] cannot record the job for power-loss restore: %v\n",
                                        remembered.error()));
    }
    (void)st.SetLastPrintPath(req.Path);
    (void)st.SetLastPrintlist(req.Printlist);
    (void)st.SetLastPrintTaskName(req.DisplayedTaskName);
  }

  // The promise keeps the code, so it may be delivered before the closing thread begins to wait,
  // even during Start. It can be set only once.
  auto exit = std::make_shared<std::promise<int>>();
  auto cur = std::make_shared<Current>();
  cur->playback = std::make_unique<pb::GCodePlayback>(
      req.Path, printer_, req.DisableEndRoutine, [exit](int code) { exit->set_value(code); }, services_);
  // The plan and the settings below go in before Start, while no other thread can reach this
  // playback.
  if (req.Recovery) cur->playback->SetRecovery(*req.Recovery);
  cur->playback->PersistantPath = persistantPath_;
  cur->playback->CopyToStorage = req.CopyToStorage;
  cur->playback->DisableMinLayerTime = req.DisableMinLayerTime;
  cur->playback->AdoptCachePath();
  {
    std::unique_lock lock(playbackMu_);
    // Published before Start so that requests such as a cancel find the playback while it is
    // starting.
    currentPlayback_ = cur;
  }
  {
    std::unique_lock lock(stateMu_);
    // This copy serves "/start_last" and the end notification. It is kept without the recovery
    // plan, so that a repeat does not resume at an old position.
    lastTaskReq_ = req;
    lastTaskReq_->Recovery.reset();
    lastExitReason_ = 0;
    lastError_.clear();
  }
  // The usage counter and the modifiers belong to the module and are handed to one job after
  // another; the modifiers with routes of their own are thus the same objects that the job uses.
  cur->playback->FilamentUsed = filamentUsed_;
  cur->playback->Modifiers = {zOffset_, filamentRunout_, filamentSlipout_, modelSurface_};
  cur->playback->GCodeModifiers = {printParameters_};
  cur->playback->MrdqModifiers = {coldZone_, idleTemp_};
  const std::string name = DisplayedTaskName(req);
  {
    std::lock_guard lock(displayedMu_);
    displayedTaskName_ = name;
  }
  (void)st.SetPrintInProgress(true);
  (void)opts_.add_event(PackedEvent(StartEventNumber(req.Path)), name);
  // A job that cannot be played delivers its exit code too; the closing task reports it.
  (void)cur->playback->Start();
  // Set only after Start has returned; until then the readers leave out the values that depend on
  // a started playback.
  cur->started = true;
  std::lock_guard lock(closerMu_);
  // The thread holds the playback through cur until it has closed it, and uses this, which is why
  // the destructor joins it.
  closer_ = common::StartThread("player-closer", [this, exit, cur] { closePlayback(exit, cur); });
  return common::Ok();
}

void GCodePlayerModule::removePrintCache(const std::string& cache) {
  // An empty path means there is no copy; without this check a file named just ".metadata" would
  // be asked for.
  if (cache.empty()) return;
  for (const std::string& path : {cache, cache + ".metadata"}) {
    auto st = opts_.delete_file(path);
    // A 404 only says that the file is already gone. Other failures are logged and do not stop the
    // second removal.
    if (!st && requests::CastToRequestError(st.error()).InitialCode != 404) {
      modframe::LogLine(common::Sprintf("[GCODE_PLAYER] failed to remove print cache %s: %v", path, st.error()));
    }
  }
}

void GCodePlayerModule::closePlayback(std::shared_ptr<std::promise<int>> exit, std::shared_ptr<Current> cur) {
  // Blocks this thread for the whole print, until the playback's exit callback sets the code.
  const int code = exit->get_future().get();
  StartPlayback last;
  std::string name;
  std::string cache;
  // Only our hold (`cur`) ends with this task: a request that took the playback a
  // moment before keeps it until it has answered. (Its end waits for its own task, which
  // delivered the code.)
  {
    // The slot stays locked until result, error and name are stored, so a status request that
    // finds it empty also finds the result of this job.
    std::unique_lock lock(playbackMu_);
    {
      std::shared_lock state(stateMu_);
      if (lastTaskReq_) last = *lastTaskReq_;
    }
    const std::int64_t minutes = store().GetCurrentPrintTimeMin().value_or(0);
    const std::optional<common::Error> preparation = cur->playback->PreparationError();
    std::string message;
    if (preparation) {
      message = requests::CastToRequestError(*preparation).Message;
      if (message.empty()) message = preparation->Message();
    }
    cache = cur->playback->GetCachePath();
    {
      std::unique_lock state(stateMu_);
      lastExitReason_ = code;
      lastError_ = message;
    }
    {
      std::lock_guard dl(displayedMu_);
      // Takes the name for the notification and clears it in one step, before another job can set
      // its own.
      name = std::exchange(displayedTaskName_, "");
    }
    // Empties the slot only if it still holds this job.
    if (currentPlayback_ == cur) currentPlayback_.reset();
    // Events and notifications go out to other modules, so the lock is given up first and status
    // requests are not held up. A new start may pass its check from here on, but it waits for this
    // thread in its join.
    lock.unlock();

    // A job that could not be prepared never printed: no event, and the cache stays for
    // the user's next try.
    if (preparation) return;
    // Printing never began, so there is neither an event nor a notification, only the copy to
    // remove.
    if (code == kExitCancelledBeforePrint) {
      removePrintCache(cache);
      return;
    }
    const int event = EndEventNumber(code);
    // 135 minutes read "2 ч 15 м". The text is stored with the event and used again to describe it
    // below.
    const std::string data = common::Sprintf("%d ч %d м", minutes / 60, minutes % 60);
    if (auto st = opts_.add_event(PackedEvent(event), data); !st) {
      modframe::LogLine(common::Sprintf("[GCODE_PLAYER] failed to add playback close event: %v\n", st.error()));
    }
    if (!last.DisablePostprintNotify) {
      // Without a description, for instance when no locale is set, no notification is sent; the
      // event is logged all the same.
      if (auto description = opts_.describe(PackedEvent(event), data)) {
        opts_.notify(EndNotification(event, name, *description, last));
      }
    }
    // A print that failed keeps its copy: the user may start it again from there.
    if (code == pb::kExitEnded || code == pb::kExitCancelled) removePrintCache(cache);
  }
}

void GCodePlayerModule::registerRoutes() {
  // These modifiers add their own routes under the group, so Start must have created them before
  // this method runs.
  auto modifiers = engine_.docs->Group("/playback_modifiers");
  zOffset_->WebserverHook(modifiers);
  filamentSlipout_->WebserverHook(modifiers);
  printParameters_->WebserverHook(modifiers);
  auto r = engine_.docs->Routes();
  r.POST("/", [this](webengine::Context& c) {
    common::Json j = GetStatus();
    // The record writes its members even when they are empty, so the key is taken out here.
    if (j["last_error"].get<std::string>().empty()) j.erase("last_error");
    c.JSON(200, j);
  }, Docs::Doc("The playback's state (Status)", {{200, "Status"}}), {.non_blocking = true});

  r.PUT("/start", [this](webengine::Context& c) {
    StartPlayback req;
    // A start that cannot be read must not mark a print in progress nor replace the
    // last task that a repeat or a power-loss restore relies on.
    if (!DecodeBody(c.Body(), req)) return Refuse(c, 400, "invalid start request");
    if (auto st = startPlayback(std::move(req)); !st) return c.Error(st.error());
    c.Status(200);
  }, Docs::Doc("Starts a print (StartPlayback)", {{200, "started"},
                                                  {400, "body not readable, or the job is no regular file"},
                                                  {404, "the job file does not exist"},
                                                  {451, kAlreadyRunning}}));

  r.PUT("/start_last", [this](webengine::Context& c) {
    StartLastPlayback body;
    (void)DecodeBody(c.Body(), body);
    // An early answer for the common case; startPlayback checks again under the lock, since
    // another start may come in between.
    if (current()) return Refuse(c, 451, kAlreadyRunning);
    std::optional<StartPlayback> last;
    int reason = 0;
    {
      std::shared_lock lock(stateMu_);
      // Copied so that stateMu_ is free again before startPlayback, which takes it exclusively.
      last = lastTaskReq_;
      reason = lastExitReason_;
    }
    // Only a job whose copy ran out of space may be started this way. A later start resets the
    // reason to 0, or to the code of its refusal.
    if (reason != kExitCopyNoSpace) return Refuse(c, 409, kNoFailedCopy);
    if (!last || Trim(last->Path).empty()) return Refuse(c, 400, kNoPreviousPlayback);
    last->Recovery.reset();
    // The choice comes from this request and not from the failed task, so a retry with an empty
    // body plays without making a copy.
    last->CopyToStorage = body.CopyToStorage;
    if (auto st = startPlayback(std::move(*last)); !st) return c.Error(st.error());
    c.Status(200);
  }, Docs::Doc("Starts the last task again after its copy failed (StartLastPlayback)",
               {{200, "started"}, {400, kNoPreviousPlayback}, {409, kNoFailedCopy}, {451, kAlreadyRunning}}));

  r.PUT("/pause", [this](webengine::Context& c) {
    auto cur = current();
    if (!cur) return Refuse(c, 400, kNoPlayback);
    cur->playback->Pause();
    c.Status(200);
  }, Docs::Doc("Pauses the print", {{200, "requested"}, {400, kNoPlayback}}), {.non_blocking = true});

  r.PUT("/resume", [this](webengine::Context& c) {
    auto cur = current();
    if (!cur) return Refuse(c, 400, kNoPlayback);
    // Only an accepted replacement file resumes a print whose file is lost.
    if (cur->started && cur->playback->IsFileLost()) return Refuse(c, 409, kFileUnavailable);
    cur->playback->Resume();
    c.Status(200);
  }, Docs::Doc("Resumes the paused print", {{200, "requested"}, {400, kNoPlayback}, {409, kFileUnavailable}}),
     {.non_blocking = true});

  r.PUT("/cancel", [this](webengine::Context& c) {
    // Cancelling with no job loaded is no error and gets 200 too.
    if (auto cur = current()) cur->playback->Cancel();
    c.Status(200);
  }, Docs::Doc("Cancels the print", {{200, "requested"}}), {.non_blocking = true});

  r.PUT("/retry_file", [this](webengine::Context& c) {
    RetryFile body;
    (void)DecodeBody(c.Body(), body);
    auto cur = current();
    if (!cur || !cur->started) return Refuse(c, 400, kNoPlayback);
    pb::GCodePlayback& p = *cur->playback;
    if (auto st = p.RetryFile(body.Path); !st) {
      // The user asked to hear of a refusal while the print still waits for its file.
      if (body.Notify && p.IsFileLost()) {
        p.LogFileLostEvent(p.FailedFilePath(), requests::CastToRequestError(st.error()).Message);
      }
      return c.Error(st.error());
    }
    c.Status(200);
  }, Docs::Doc("Continues a print whose file was lost with a replacement of the same checksum (RetryFile)",
               {{200, "continued"}, {400, kNoPlayback}, {403, "Path is not valid"}, {404, "not found"},
                {409, "checksum differs"}, {500, "cannot verify"}}));

  r.PUT("/speed_mode", [this](webengine::Context& c) {
    if (auto cur = current()) cur->playback->ReloadSpeedMode();
    c.Status(200);
  }, Docs::Doc("Applies the speed mode again", {{200, "requested"}}), {.non_blocking = true});
}

// Fills in every hook the options left empty, creates the modifiers, registers the routes and only
// then serves. That order is needed: the routes use the modifiers, and a request may arrive as
// soon as Serve runs.
void GCodePlayerModule::Start(int port, env::Environment env) {
  printer_ = env.Printer;
  persistantPath_ = env.Storage.PersistantPath;
  services_ = opts_.playback_services;
  if (!services_.Store) services_.Store = opts_.store;
  if (!services_.PathAllowed) {
    // A missing replacement's folder decides, as for a file about to be made.
    auto paths = std::make_shared<pathutil::DravserverPathUtil>(env);
    services_.PathAllowed = [paths](const std::string& p) { return paths->IsAllowedPathForSymlink(p); };
  }
  // Lock and unlock are replaced as a pair but only the lock is tested, so a caller who supplies
  // one must supply both.
  if (!services_.LockHeaterSwap) {
    auto wd = std::make_shared<heater_sensor_watchdog::HeaterSensorWatchDogLocalApiClient>();
    wd->Resolve();
    wd->token = env.Communication.PrivateCommsToken;
    services_.LockHeaterSwap = [wd] { return wd->LockHeaterSwap(); };
    services_.UnlockHeaterSwap = [wd] { return wd->UnlockHeaterSwap(); };
  }
  if (!opts_.add_event) {
    auto logger = std::make_shared<logger::NamedLoggerApiClient>(logger::CreateNamedLoggerApiClient(pb::kEventSource));
    opts_.add_event = [logger](std::uint32_t code, const std::string& data) { return logger->AddEvent(code, data); };
  }
  if (!opts_.describe) {
    opts_.describe = [](std::uint32_t code, const std::string& data) -> std::optional<std::string> {
      auto locale = localization::GetCurrentLocale();
      // No locale means no description, and closePlayback then sends no notification.
      if (!locale) return std::nullopt;
      return logger::LocalizeEvent(data, logger::ParseEventCode(code), *locale).Description;
    };
  }
  if (!opts_.delete_file) {
    opts_.delete_file = [](const std::string& path) {
      // The module's address is resolved at each call, not once at the start.
      return fs_rw::FsReaderApiClient{modframe::ResolveModule("fs-rw")}.DeleteFile(path);
    };
  }
  if (!opts_.notify) {
    opts_.notify = [](const notification_manager::Notify& n) {
      (void)notification_manager::NotificationManagerApiClient{modframe::ResolveModule("notification-manager")}
          .QueueNotify(n);
    };
  }
  zOffset_ = std::make_shared<pb::ZOffsetAdjust>(opts_.store);
  {
    // Works on a copy, so opts_ stays as given. Both filament sensors get the same completed
    // settings.
    auto filament = opts_.filament;
    if (filament.ZeltoSocketPath.empty()) filament.ZeltoSocketPath = env.ZeltoSettings.ZeltoSocketPath;
    if (filament.TraceDir.empty()) filament.TraceDir = env.Storage.TempPath;
    if (!filament.Store) filament.Store = opts_.store;
    filamentRunout_ = std::make_shared<pb::filament::FilamentRunoutSensor>(printer_, filament);
    filamentSlipout_ = std::make_shared<pb::filament::FilamentSlipout>(printer_, filament);
  }
  modelSurface_ = std::make_shared<pb::ModelSurfaceControl>(printer_, env.ZeltoSettings.ZeltoSocketPath);
  printParameters_ = std::make_shared<pb::PrintParameters>();
  coldZone_ = std::make_shared<pb::ColdZoneControl>();
  idleTemp_ = std::make_shared<pb::IdleTempManager>();
  engine_ = webengine::NewModuleEngine(GetName());
  registerRoutes();
  // Comes after registerRoutes, because the schema is written from the routes documented so far.
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  // A failure to listen is only logged; the caller is not told.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

// With default options, so Start wires up the real services.
std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<GCodePlayerModule>(); }

}  // namespace varnod::modules::gcode_player
