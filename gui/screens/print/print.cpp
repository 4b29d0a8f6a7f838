/*
 * Shows a running print with its progress, preview, remaining time and a pause or resume button.
 * Create starts two background tasks: one polls the playback, the other collects the job's data
 * once per entry. They share a Print::Shared object with the screen and leave the elements alone:
 * results go into channels, and Update applies at most one per frame. The job's data then gives
 * the poller its line count and starts a third task for the time estimate. Stop signals end the
 * tasks when the screen is left or destroyed.
 */
#include "gui/screens/print/print.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "common/format.h"
#include "gui/artwork/icons.h"
#include "gui/handover/handover.h"
#include "gui/image_utils/image.h"
#include "gui/log/log.h"
#include "gui/paths/paths.h"
#include "gui/screens/common.h"
#include "gui/screens/home_decision.h"
#include "gui/screens/module_calls.h"
#include "gui/screens/screen_manager.h"
#include "gui/time_calc_cache/time_calc_cache.h"
#include "gui/widgets/buttons/buttons.h"
#include "gui/widgets/platform_logo/platform_logo.h"
#include "gui/widgets/tasks/tasks.h"
#include "gui/widgets/text/text.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/modules/fs_rw/api_client/fs_rw_client.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/metadata_analyzer/api_client/metadata_analyzer_client.h"
#include "server/modules/speed_profiles/api_client/api_client.h"
#include "server/modules/storage_access/api_client/storage_access_client.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::gui::screens {

namespace {

namespace g = glimra;
namespace si = screen_indexes;
using namespace std::chrono_literals;
using modules::gcode_player::GCodePlayerApiClient;
using modules::metadata_analyzer::GCodeMetadata;
using Clock = std::chrono::steady_clock;

// Compared with the playback's last_exit_reason: this value leads to the offer to print without a
// copy, other errors to a plain notice.
constexpr int kNoRoomForCopy = 507;
// The playback's state, the job's path and line and the calculator's polls answer at once
// from a server that works: they have the home decision's limit, and a server that lets
// it pass counts as one that failed. Reading a job's metadata or preview may take longer
// on a large file, but not for ever.
constexpr auto kStateLimit = kHomeDecisionLimit;
constexpr auto kJobDataLimit = 60s;
// A job whose metadata does not read is tried again after this long; the screen stays.
constexpr auto kJobDataRetry = 5s;

// The caller's next module calls, on this thread, end within `limit`.
requests::CallDeadline Within(std::chrono::nanoseconds limit) {
  // Callers keep the result in a local that nothing reads. Its scope sets which calls the limit
  // covers, which is why many calls below sit in small lambdas invoked on the spot.
  return requests::CallDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(limit));
}
// What the end of a playback says when its last error is no words of the playback (the
// request layer's text of a call it made): a copy without room (a file not prepared:
// kNotPreparedText).
constexpr char kNoRoomText[] = "Для копии задания не хватило места в памяти принтера.";

// An empty string counts as blank. The unsigned char parameter matters: isspace is undefined for
// the negative values that UTF-8 bytes take as a signed char.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string Lower(std::string s) {
  // The explanations are Russian: lower-case the Cyrillic capitals of UTF-8 as well.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The capitals after the lead byte D0 fall into two runs. А to П (90 to 9F) keep the lead
    // byte: П, D0 9F, becomes D0 BF. Р to Я (A0 to AF) move to the lead byte D1: Р, D0 A0, becomes
    // D1 80. Ё (D0 81) lies outside both runs and becomes D1 91.
    if (c == 0xD0 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x90 && d <= 0x9F) {
        out += '\xD0';
        out += static_cast<char>(d + 0x20);
      } else if (d >= 0xA0 && d <= 0xAF) {
        out += '\xD1';
        out += static_cast<char>(d - 0x20);
      } else if (d == 0x81) {
        out += "\xD1\x91";
      } else {
        // Letters that are already lower case, and other characters with this lead byte, are
        // copied as a pair.
        out += s.substr(i, 2);
      }
      // Skips the second byte, which has been written with the first.
      ++i;
      continue;
    }
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// Splits off the whole seconds first and adds the rest as a fraction: 1.5 s gives 1 + 500000000 /
// 1e9.
double Seconds(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

// Whether the playback ended; the end is handled once per entry.
void handlePlaybackFinished(const std::shared_ptr<Print::Shared>& shared, ScreenManager& sm,
                            const PlaybackStatus& status);

// Offers to print straight from the drive after a copy ran out of room. The question waits on a
// background task, because the answer may take up to CopyFallbackLimit and the progress worker
// must not block on it. The task holds the shared state itself, so it can outlive the screen,
// which leaves for standby meanwhile.
void offerCopyFallback(const std::shared_ptr<Print::Shared>& shared, ScreenManager& sm, const PlaybackStatus& status) {
  // The exchange tests and sets the flag in one step, so two callers cannot both open the
  // question.
  if (shared->copyErrorDialogOpen.exchange(true)) return;
  notifications::Notification question{.Title = "Ошибка",
                                       .Subtitle = "Недостаточно места для копии",
                                       .Description = errorNoticeText(status.last_error, kNoRoomText) +
                                                      "\nМожно начать печать напрямую с USB. " +
                                                      "Если флешку отключат, печать встанет на паузу.",
                                       .Buttons = {"Отмена", "Печать без копирования"},
                                       .PressedCallbackChan = nullptr};
  widgets::tasks::Start("copy fallback", [shared, question, sm = &sm] {
    // The print starts only on its press within the limit: a card another notice took away
    // comes back while time is left; at the limit, or when the interface ends, the card
    // goes and nothing starts.
    const auto answer = notifications::AskUntilPressed(sm->notify, question, sm->Lifetime(), CopyFallbackLimit());
    // Answers count from 0: 0 is "Отмена", 1 is "Печать без копирования".
    if (answer.Is(1)) {
      // A refusal is told here; the playback watch does not tell it again over the standby screen.
      const common::Status st = sm->StartOwnPlayback(
          [&] { return GCodePlayerApiClient{shared->playerPort.load()}.StartLastPlayback(false); });
      if (st) {
        sm->RequestScreen(si::kPrint, {});
      } else {
        GUI_LOGF("print from the drive failed: %v", st.error());
        sm->QueueNotify({.Title = "Ошибка",
                         .Subtitle = "Не удалось начать печать",
                         .Description = errorNoticeText(st.error(), notifications::kPrintNotTakenText),
                         .Buttons = {"Понятно"},
                         .PressedCallbackChan = nullptr});
      }
    }
    // Reached after a press, a cancel and a timeout alike, so the question can be asked again
    // later.
    shared->copyErrorDialogOpen.store(false);
  });
}

void handlePlaybackFinished(const std::shared_ptr<Print::Shared>& shared, ScreenManager& sm,
                            const PlaybackStatus& status) {
  // The worker goes on polling until the screen has left and would find the ended playback again
  // on its next tick. Create clears the flag for the next entry.
  if (shared->finishedHandled.exchange(true)) return;
  {
    // The data task reads and writes lastMetadata from another thread.
    const std::lock_guard lock(shared->mu);
    shared->lastMetadata.reset();
  }
  // Has two readers: calculateTimeEstimate cancels its session on seeing it, and the next
  // requestTimeEstimate or ensureTimeEstimate takes it back and drops the old job's estimate.
  shared->timeEstimateTaskFinished.store(true);
  // An end without an error text is a normal one and brings no notice, just the change to standby.
  if (!status.last_error.empty()) {
    // Told here, before the screen leaves: the manager's playback watch does not tell it
    // again over the standby screen.
    sm.PlaybackEndTold(status.last_exit_reason, status.last_error);
    if (status.last_exit_reason == kNoRoomForCopy) {
      offerCopyFallback(shared, sm, status);
    } else {
      sm.QueueNotify({.Title = "Ошибка",
                      .Subtitle = "Не удалось подготовить файл",
                      .Description = errorNoticeText(status.last_error, kNotPreparedText),
                      .Buttons = {"Понятно"},
                      .PressedCallbackChan = nullptr});
    }
  }
  sm.RequestScreen(si::kStandby, {});
}

// One refresh of the progress worker.
void updateProgress(const std::shared_ptr<Print::Shared>& shared, ScreenManager& sm, const PrintProgressConfig& config,
                    const common::Signal& stop) {
  // A status that does not come in time is a failed one: the screen leaves for the home
  // decision rather than show a stalled server as printing.
  const auto deadline = Within(kStateLimit);
  auto status = GCodePlayerApiClient{shared->playerPort.load()}.GetStatus();
  // An answer that came after the user left takes no screen from them; the manager's
  // playback watch tells a failed end wherever they are.
  if (stop.Fired()) return;
  if (!status) {
    GUI_LOGF("Unable to status %v", status.error());
    sm.RequestScreen(si::kStandby, {});
    return;
  }
  // Offered before the check for the end, so the screen also gets the last status of a playback
  // that has just stopped.
  OfferNewest(*shared->stateC, *status);
  if (!status->is_playing) {
    handlePlaybackFinished(shared, sm, *status);
    return;
  }
  // LinesTotal stays 0 until the job's metadata has arrived through configC; without this test the
  // share below would divide by zero.
  if (status->reading_id.empty() || config.LinesTotal == 0) return;
  const modules::fs_streamer::FsStreamerApiClient streamer{modframe::ResolveModule(modules::fs_streamer::kName)};
  auto line = streamer.GetCurrentLine(status->reading_id);
  if (!line) {
    GUI_LOGF("Unable to fetch file name from streamer %v", line.error());
    return;
  }
  const double progress =
      std::clamp(static_cast<double>(*line) / static_cast<double>(config.LinesTotal) * 100.0, 0.0, 100.0);
  OfferNewest(*shared->progressC, progress);
}

// Polls every 200 ms, or at once when refreshC asks for it. The wait between checks is 10 ms, so a
// refresh or a stop is noticed quickly without a busy loop.
void runProgressWorker(std::shared_ptr<Print::Shared> shared, ScreenManager& sm, std::shared_ptr<common::Signal> stop) {
  PrintProgressConfig config;
  auto next_tick = Clock::now() + 200ms;
  while (!stop->Fired()) {
    if (auto c = shared->configC->TryRecv()) config = std::move(*c);
    if (shared->refreshC->TryRecv() || Clock::now() >= next_tick) {
      // Set before the request, so the tick counts from its start: an answer that takes longer
      // than 200 ms is followed by the next poll without a pause.
      next_tick = Clock::now() + 200ms;
      updateProgress(shared, sm, config, *stop);
      continue;
    }
    stop->WaitFor(10ms);
  }
}

// The job's data for the screen, once per entry.
void requestData(std::shared_ptr<Print::Shared> shared, ScreenManager& sm, std::shared_ptr<common::Signal> stop,
                 std::string shown_reading_id) {
  const auto player = [] {
    const auto deadline = Within(kStateLimit);
    return modules::gcode_player::CreateGCodePlayerApiClient();
  }();
  // Shared with the progress worker and the state button, which then need not look the player up
  // again.
  shared->playerPort.store(player.port);
  auto readStatus = [&player] {
    const auto deadline = Within(kStateLimit);
    return player.GetStatus();
  };
  auto status = readStatus();
  if (!status) {
    GUI_LOGF("Unable to status %v", status.error());
    // A failed first status leaves for standby, unless the user has left already and a late answer
    // would pull them off another screen.
    if (!stop->Fired()) sm.RequestScreen(si::kStandby, {});
    return;
  }
  OfferNewest(*shared->stateC, *status);
  // A playback can be running before it has a reading id, for instance while the file is being
  // prepared. The data task waits for the id and passes each status on meanwhile.
  while (status->is_playing && status->reading_id.empty()) {
    if (stop->WaitFor(200ms)) return;
    status = readStatus();
    if (!status) {
      GUI_LOGF("Unable to status %v", status.error());
      // Just gives up here: the progress worker polls the same player and takes the screen to
      // standby when its own status fails.
      return;
    }
    OfferNewest(*shared->stateC, *status);
  }
  // The playback ended before it had a reading; the progress worker handles that end.
  if (status->reading_id.empty()) return;
  // False when the screen is entered again for the job it showed last. The cached metadata is then
  // used and the preview is not fetched again, as Update keeps the picture it has for an unchanged
  // reading id.
  const bool is_new = status->reading_id != shown_reading_id;

  auto path = [&] {
    const auto deadline = Within(kStateLimit);
    const modules::fs_streamer::FsStreamerApiClient streamer{modframe::ResolveModule(modules::fs_streamer::kName)};
    return streamer.GetFilePath(status->reading_id);
  }();
  if (!path) {
    GUI_LOGF("Unable to fetch file name from streamer %v", path.error());
    return;
  }
  std::optional<GCodeMetadata> metadata;
  if (!is_new) {
    const std::lock_guard lock(shared->mu);
    metadata = shared->lastMetadata;
  }
  // A job whose metadata does not read stays on this screen without the job's data and
  // is read again later: leaving for standby would only bring the home decision back
  // here, the screens swinging between the two for as long as the job plays.
  while (!metadata) {
    auto got = [&] {
      const auto deadline = Within(kJobDataLimit);
      const modules::metadata_analyzer::MetadataAnalyzerApiClient analyzer{
          modframe::ResolveModule(modules::metadata_analyzer::kName)};
      return analyzer.AnalyzeFile(*path);
    }();
    if (!got) {
      GUI_LOGF("Unable to metadata %v", got.error());
      if (stop->WaitFor(kJobDataRetry)) return;
      continue;
    }
    metadata = std::move(*got);
    // The lock covers just the store; held during the analysis, which may take up to
    // kJobDataLimit, it would block handlePlaybackFinished and the screen's own
    // restorePreviewImage.
    const std::lock_guard lock(shared->mu);
    shared->lastMetadata = metadata;
  }
  std::string image;
  if (is_new && !metadata->PreviewPath.empty()) {
    const auto deadline = Within(kJobDataLimit);
    const modules::fs_rw::FsReaderApiClient reader{modframe::ResolveModule(modules::fs_rw::kName)};
    // A preview that cannot be read leaves the image empty, and setImage then shows the printer's
    // logo.
    if (auto bytes = reader.FetchFile(metadata->PreviewPath)) image = std::move(*bytes);
  }
  std::string key;
  if (auto built = time_calc_cache::Build({.Metadata = *metadata,
                                           .ReadingID = status->reading_id,
                                           .IsMrdq = status->is_mrdq || metadata->Provider == "Meridan",
                                           .SpeedFactor = status->speed_factor})) {
    key = std::move(*built);
  } else {
    GUI_LOGF("Unable to build time calculation cache key %v", built.error());
  }
  std::string identity;
  // The identity costs several more module calls, so it is built only when there is no cache key
  // to tell one calculation from another.
  if (key.empty()) identity = createSpeedProfilesIdentity();
  GCodeMetadataResp resp{.Metadata = std::move(*metadata),
                         .Image = std::move(image),
                         .FileName = playbackTaskName(*status, *path),
                         .ReadingID = status->reading_id,
                         .SpeedProfilesIdentity = std::move(identity),
                         .TimeCalculationCacheKey = std::move(key),
                         .TimePenalty = status->time_penalty,
                         .IsRecovering = status->is_recovering};
  // Retries in 100 ms steps, because an undelivered item may still occupy the channel. The stop
  // signal ends the loop when the screen is left.
  while (!stop->Fired() && !shared->metadataC->SendFor(resp, 100ms)) {
  }
}

// The remaining-time calculation of one job from the playback's current line.
void calculateTimeEstimate(std::shared_ptr<Print::Shared> shared, std::string reading_id, std::uint64_t id,
                           std::shared_ptr<common::Signal> stop, std::int64_t penalty) {
  // The penalty the caller knew may be out of date by the time this task runs, so a fresh status
  // replaces it. The growth of the penalty beyond this baseline is later added to the remaining
  // time; the caller's value stands when the status fails.
  std::int64_t baseline = penalty;
  {
    const auto deadline = Within(kStateLimit);
    if (auto st = modules::gcode_player::CreateGCodePlayerApiClient().GetStatus()) baseline = st->time_penalty;
  }
  const auto started = Clock::now();
  // Every update carries the id of its calculation, by which applyTimeEstimate tells a replaced
  // one. OfferNewest lets a newer update take the place of one the screen has not read yet.
  auto send = [&](int progress, double print_time, Clock::time_point at, const common::Error* err, bool finished) {
    TimeEstimateUpdate u;
    u.ID = id;
    u.Progress = progress;
    u.PrintTime = print_time;
    u.PenaltyAtStart = baseline;
    u.CalculationStartedAt = at;
    if (err) u.Err = *err;
    u.Finished = finished;
    OfferNewest(*shared->timeC, std::move(u));
  };

  const modules::time_calculator::TimeCalculatorApiClient calc{[] {
    const auto deadline = Within(kStateLimit);
    return modframe::ResolveModule("time-calculator");
  }()};
  // The calculation runs beyond the playback's current line, without a cache key.
  auto started_session = [&] {
    const auto deadline = Within(kJobDataLimit);
    return calc.CalculatePrintTimeBeyondReadingIDWithCacheKey(reading_id, "");
  }();
  if (!started_session) {
    // Sent as finished with the error, so the screen stops showing a calculation in progress.
    send(0, 0, started, &started_session.error(), true);
    return;
  }
  const std::string session = std::move(*started_session);
  // Starts at -1 so that a first progress of 0 is also reported; afterwards only changes are sent.
  int last_progress = -1;
  while (true) {
    // Both a stop of this estimate and the end of the playback cancel the session at the
    // calculator as well. Nothing is sent to the screen in either case.
    if (stop->WaitFor(100ms) || shared->timeEstimateTaskFinished.load()) {
      const auto deadline = Within(kStateLimit);
      (void)calc.CancelTimeCalculationSessionData(session);
      return;
    }
    auto data = [&] {
      const auto deadline = Within(kStateLimit);
      return calc.GetTimeCalculationSessionData(session);
    }();
    if (!data) {
      send(0, 0, started, &data.error(), true);
      return;
    }
    if (data->Progress != last_progress) {
      send(data->Progress, 0, started, nullptr, false);
      last_progress = data->Progress;
    }
    if (data->Progress >= 100 || data->Cancelled) {
      // A line ahead that the printer refuses ends the print there: the time replayed past
      // it is no estimate of the print, and is shown as the calculation's failure. Words
      // the print skips leave the time standing.
      auto err = modules::time_calculator::PrintToEndError(*data);
      send(data->Progress, data->PrintTime, Clock::now(), err ? nullptr : &err.error(), true);
      return;
    }
  }
}

// Both limits are atomic counts of nanoseconds, since a test may set them while a background task
// reads them.
std::atomic<std::int64_t> g_copyFallbackLimitNs{std::chrono::nanoseconds(kCopyFallbackLimit).count()};
std::atomic<std::int64_t> g_stateChangeWatchNs{std::chrono::nanoseconds(kStateChangeWatch).count()};

}  // namespace

std::chrono::nanoseconds StateChangeWatch() { return std::chrono::nanoseconds(g_stateChangeWatchNs.load()); }
void SetStateChangeWatchForTesting(std::chrono::nanoseconds watch) { g_stateChangeWatchNs = watch.count(); }

std::chrono::nanoseconds CopyFallbackLimit() { return std::chrono::nanoseconds(g_copyFallbackLimitNs.load()); }
void SetCopyFallbackLimitForTesting(std::chrono::nanoseconds limit) { g_copyFallbackLimitNs = limit.count(); }

// Builds a text that changes when the essential settings or a tool's speed profile change. It
// stands in for a missing cache key when ensureTimeEstimate decides whether an estimate is still
// valid. The result is empty when the tools or the storage cannot be read.
std::string createSpeedProfilesIdentity() {
  modules::hw_interaction::HwInteractionApiClient hw;
  hw.Resolve();
  const auto tools = hw.GetTools();
  if (!tools) return "";
  auto store = modules::storage_access::CreateStorageAccessApiClient().GetClonedStorage();
  if (!store || !*store) return "";
  const bool inverted = (*store)->GetToolhead0InvertedState().value_or(false);
  std::string identity = common::Sprintf("%s:", (*store)->GetEssentialValuesSignature());
  const modules::speed_profiles::SpeedProfilesApiClient speeds{modframe::ResolveModule(modules::speed_profiles::kName)};
  const std::size_t count = tools->size();
  for (std::size_t i = 0; i < count; ++i) {
    // With inverted toolheads the tools are read from the last to the first: of two tools, i = 0
    // reads tool 1 and i = 1 reads tool 0. Swapping the heads therefore changes the identity when
    // their profiles differ.
    const std::size_t tool = inverted ? count - 1 - i : i;
    const auto profile = speeds.GetToolProfileShort(static_cast<std::uint8_t>(tool));
    if (!profile) continue;
    const auto& p = profile->speed_profile_any;
    identity += common::Sprintf("%d%d%d%d%d", p.Loop, p.Perimeter, p.Support, p.Infill, p.Travel);
  }
  return identity;
}

// A name of nothing but spaces counts as missing, and the file's base name is shown instead.
std::string playbackTaskName(const PlaybackStatus& status, const std::string& path) {
  if (!Blank(status.displayed_task_name)) return status.displayed_task_name;
  return paths::Base(path);
}

// Remaining time = calculated time - elapsed time + penalty gained since the baseline. With 3725 s
// calculated, 60 s elapsed and a penalty that grew from 10 s to 30 s, 3685 s remain, shown as "1
// ч. 1 м.". Below one hour the seconds are shown: 125.9 s gives "2 м. 5 с.".
std::string formatEstimatedPrintTime(double print_time, std::int64_t penalty_ns, std::int64_t baseline_ns,
                                     std::chrono::nanoseconds elapsed) {
  // A penalty below the baseline counts as no growth and does not shorten the time.
  const auto delta = std::chrono::nanoseconds(std::max<std::int64_t>(0, penalty_ns - baseline_ns));
  elapsed = std::max(elapsed, std::chrono::nanoseconds(0));
  // A print that runs longer than calculated stays at "0 м. 0 с." and does not go negative.
  const double remaining = std::max(0.0, print_time - Seconds(elapsed) + Seconds(delta));
  const auto s = static_cast<long long>(remaining);
  const long long h = s / 3600;
  if (h != 0) return common::Sprintf("%d ч. %d м.", h, (s / 60) % 60);
  return common::Sprintf("%d м. %d с.", s / 60, s % 60);
}

// An explanation takes the place of the task name in both states. While paused it follows "Пауза:
// " in the same line and is therefore lower-cased; while printing it stands alone, with an empty
// state text.
PrintTexts printTexts(bool paused, const std::string& explanation, const std::string& task_name) {
  if (paused) {
    if (!explanation.empty()) return {"Пауза: ", Lower(explanation)};
    return {"Пауза ", ""};
  }
  if (!explanation.empty()) return {"", explanation};
  return {"Печать ", task_name};
}

// Signals the tasks and does not wait for them. They hold the shared state and their signals by
// shared pointer, so those stay valid after the screen is gone.
Print::~Print() {
  if (stopProgressWorker_) stopProgressWorker_->Fire();
  if (timeEstimateStop_) timeEstimateStop_->Fire();
}

g::ElementPtr Print::Create(Point2D size, const Theme& theme, ScreenIndex, ScreenIndex, const std::any&) {
  SM.SetDashboardActive(true);
  tMonitor_ = std::make_shared<widgets::temperature::TemperatureMonitor>();
  tMonitor_->SetViewType(0);
  theme_ = theme;
  // Both flags belong to one entry: left set from the last job, they would suppress the handling
  // of this job's end and its offer to print without a copy.
  shared_->finishedHandled.store(false);
  shared_->copyErrorDialogOpen.store(false);
  // Each entry has a signal of its own. Tasks of an earlier entry keep the old one, which is fired
  // here, so they end even if OnScreenExit did not run.
  if (stopProgressWorker_) stopProgressWorker_->Fire();
  stopProgressWorker_ = std::make_shared<common::Signal>();
  lastCountdown_ = Clock::now();

  widgets::tasks::Start("print progress", [shared = shared_, sm = &SM, stop = stopProgressWorker_] {
    runProgressWorker(shared, *sm, stop);
  });
  // Passes the id of the job shown last, so the task can tell a return to the same job from a new
  // one.
  widgets::tasks::Start("print data", [shared = shared_, sm = &SM, stop = stopProgressWorker_, id = readingID_] {
    requestData(shared, *sm, stop, id);
  });

  namespace t = widgets::text;
  auto panelButton = [&](g::ElementPtr inner) {
    auto b = std::make_shared<g::Button>();
    b->CornerRadius = 8;
    b->Color_ = theme.Counter;
    b->Element_ = std::move(inner);
    return b;
  };
  prcTextEl_ = t::NewText(prcText_, t::KeyboardValue(), theme.White, g::AlignRight, g::AlignMiddle, g::TextFitEllipsis);
  auto printed = g::NewGridLayout({nullptr, t::NewText("Напечатано", t::InputName(), theme.Basic, g::AlignLeft,
                                                        g::AlignMiddle, g::TextFitEllipsis),
                                   prcTextEl_, nullptr},
                                  {16, -1, -1, 16}, {-1});
  timeLabelEl_ =
      t::NewText("Оценка времени печати", t::InputName(), theme.Basic, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  timeTextEl_ = t::NewText("-", t::KeyboardValue(), theme.White, g::AlignRight, g::AlignMiddle, g::TextFitEllipsis);
  timeEstimateGrid_ = g::NewGridLayout({nullptr, timeLabelEl_, timeTextEl_, nullptr}, {16, 40, -1, 16}, {-1});
  updateTimeEstimateText();
  // The info panel switches between the printed share and the remaining time on a tap.
  auto info = panelButton(printed);
  // Swaps the button's content by comparing pointers, and sets the size again so that the element
  // put in is laid out in the same space.
  info->OnClickEvent = [printed, time = timeEstimateGrid_](g::Button& b) {
    b.Element_ = b.Element_ == printed ? g::ElementPtr(time) : g::ElementPtr(printed);
    b.SetSize(b.GetSize());
  };
  tMonitor_->Create(size);
  auto infoColumn = g::NewGridLayout({info, nullptr, panelButton(tMonitor_)}, {-1}, {-72, 20, -172});

  previewBox_ = std::make_shared<g::Button>();
  previewBox_->CornerRadius = 8;
  previewBox_->Color_ = {};
  previewBox_->Element_ = g::NewMarginLayout(
      {g::NewGridLayout({previewImage_, nullptr, taskProgress_.Create(theme)}, {-1, 16, 16}, {-1})}, {16, 16, 16, 16});

  printStateText_ = t::NewText("", t::Keyboard(), theme.White, g::AlignLeft, g::AlignMiddle, g::TextFitEllipsis);
  printExplanation_ = t::NewText("", t::Keyboard(), theme.White, g::AlignLeft, g::AlignMiddle, g::TextFitMarquee);
  printStatus_ = g::NewGridLayout({printStateText_, printExplanation_}, {84, -1}, {-1});
  // Uses the pause state kept from the last entry; the first status replaces the button if that
  // state has changed.
  currentStateButton_ = createButtonForPausedState(isPaused_);
  auto lower = panelButton(g::NewGridLayout({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, printStatus_, nullptr,
                                             currentStateButton_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
                                            {24, -1, 28, 72, 24}, {-1, 72, -1}));
  updatePrintText();
  pushScreensaverData();
  // The lower bar spans the three columns of the upper row: the rows are one column, the
  // upper row a grid of its own.
  auto upper = g::NewGridLayout({previewBox_, nullptr, infoColumn}, {-1, 16, -1}, {-1});
  auto grid = g::NewGridLayout({upper, nullptr, lower}, {-1}, {-256, 24, -96});
  auto root = g::NewMarginLayout({grid}, {24, 24, 36, 24});
  root->Background = theme.Back;
  // Comes after previewBox_ has been made, since it may colour the box.
  restorePreviewImage();
  return root;
}

std::shared_ptr<g::Button> Print::createButtonForPausedState(bool paused) {
  // One request a button: the tap takes the button's handlers away before anything is
  // sent, so a double tap cannot pause (or resume) twice.
  auto button = IconButton(paused ? artwork::Icon::Resume : artwork::Icon::Pause, theme_, nullptr);
  // Captures the shared state, not the screen, so the request's task can finish after the screen
  // has gone. Its answer comes back through tapC and is applied in Update.
  button->OnClickEvent = [shared = shared_, paused, disabled = theme_.Disabled](g::Button& b) {
    // The handlers are cleared last: clearing this one frees what it captured.
    widgets::tasks::Start("pause resume", [port = shared->playerPort.load(), paused, answers = shared->tapC] {
      const auto deadline = Within(kStateLimit);
      // A tap before the entry's first status has no port yet.
      const auto player = port != 0 ? GCodePlayerApiClient{port} : modules::gcode_player::CreateGCodePlayerApiClient();
      auto st = paused ? player.SendResume() : player.SendPause();
      OfferNewest(*answers, StateTapAnswer{.resume = paused, .err = st ? std::nullopt : std::optional(st.error())});
    });
    b.Color_ = disabled;
    b.SetSize(b.GetSize());
    b.OnPressStart = nullptr;
    b.OnPressEnd = nullptr;
    b.OnClickEvent = nullptr;
  };
  return button;
}

// A tapped button has lost its handlers and cannot be used again, so a new one takes its place and
// its position and size.
void Print::replaceStateButton(bool paused) {
  auto next = createButtonForPausedState(paused);
  if (currentStateButton_) {
    next->SetPosition(currentStateButton_->GetPosition());
    next->SetSize(currentStateButton_->GetSize());
    // The new button starts disabled only if the old one was and the playback is still busy; a
    // busy spell that has ended must not leave it locked.
    next->SetDisabled(currentStateButton_->Disabled && isBusy_);
    // The manager may run without a toolkit; the member is then still replaced, just not on a
    // display.
    if (SM.Glimra) SM.Glimra->ReplaceElement(currentStateButton_, next);
  }
  currentStateButton_ = next;
}

// An accepted request is not yet a changed state: the playback may take the order and not carry it
// out. Acceptance therefore starts a watch of StateChangeWatch, which applyStatus ends when the
// state changes or turns busy. If it runs out, Update gives the tap back.
void Print::applyTapAnswer(const StateTapAnswer& a) {
  if (a.err) {
    GUI_LOGF("%s refused: %v", a.resume ? "resume" : "pause", *a.err);
    tapWatchUntil_.reset();
    giveTapBack(a.resume, a.err);
    return;
  }
  tapResume_ = a.resume;
  tapWatchUntil_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(StateChangeWatch());
}

void Print::giveTapBack(bool resume, const std::optional<common::Error>& err) {
  // The state the button stands for is the one shown: a tap the playback did not carry
  // out may be tried again at once.
  replaceStateButton(isPaused_);
  // A failed pause just returns the button; a failed resume also needs its reason told.
  if (!resume) return;
  // The playback's own reason first (the status's explanation: no filament in the nozzle,
  // the job's file lost), else the module's answer in its words.
  std::string reason = explanation_;
  if (reason.empty() && err) reason = errorNoticeText(*err, notifications::kTryAgainText);
  // Happens when the watch ran out without an error and the playback gives no explanation: there
  // is nothing to tell.
  if (reason.empty()) return;
  SM.QueueNotify({.Title = "Ошибка",
                  .Subtitle = "Не удалось продолжить печать",
                  .Description = reason,
                  .Buttons = {"Понятно"},
                  .PressedCallbackChan = nullptr});
}

void Print::OnScreenExit() {
  tapWatchUntil_.reset();
  // Stops the calculation and moves its id on, so a result still in the channel is ignored at the
  // next entry.
  resetTimeEstimate();
  // Ends the monitor's poll now; the manager frees the rest of the tree after this.
  if (tMonitor_) tMonitor_->Free();
  if (stopProgressWorker_) stopProgressWorker_->Fire();
  // An empty pointer also makes Update return at once until Create runs again.
  stopProgressWorker_.reset();
}

// Takes at most one message per frame, in the order of the branches, so a waiting estimate or tap
// answer goes before a status. A message not reached stays in its channel for a later frame.
void Print::Update(double dt, Point2D size, const g::ElementList&) {
  if (!tMonitor_ || !stopProgressWorker_) return;
  if (auto u = shared_->timeC->TryRecv()) {
    applyTimeEstimate(*u);
  } else if (auto a = shared_->tapC->TryRecv()) {
    applyTapAnswer(*a);
  } else if (auto s = shared_->stateC->TryRecv()) {
    applyStatus(*s);
  } else if (auto p = shared_->progressC->TryRecv()) {
    // Kept as a percentage, as is the text; pushScreensaverData divides it by 100.
    screensaverProgress_ = *p;
    prcText_ = common::Sprintf("%.2f%s", *p, "%");
    if (prcTextEl_) prcTextEl_->SetText(prcText_);
    taskProgress_.SetProgress(*p);
    updatePrintText();
  } else if (auto m = shared_->metadataC->TryRecv()) {
    const auto& meridan = m->Metadata.Meridan;
    tMonitor_->SetViewType(m->Metadata.Provider == modules::metadata_analyzer::kProviderMeridan && meridan &&
                                   meridan->IsMeridanX2
                               ? 1
                               : 0);
    // A return to the same job comes with an empty image, since it was not fetched again; applying
    // it would wipe the preview that Create has restored.
    if (!m->ReadingID.empty() && m->ReadingID != readingID_) {
      setImage(m->Image, m->Metadata.Provider);
      taskName_ = m->FileName;
      readingID_ = m->ReadingID;
      updatePrintText();
    }
    // The line count lets the worker turn lines into a share. The refresh that follows makes it do
    // so at once, not at its next tick.
    OfferNewest(*shared_->configC, PrintProgressConfig{m->Metadata.LinesTotal, m->FileName});
    (void)shared_->refreshC->TrySend(true);
    requestTimeEstimate(m->ReadingID, m->SpeedProfilesIdentity, m->TimeCalculationCacheKey, m->TimePenalty,
                        m->IsRecovering);
  } else if (auto printer = shared_->printerC->TryRecv()) {
    // A print shown straight after start-up has had no standby screen to read the type
    // for the screensaver's logo.
    if (printer->Read) SM.setScreensaverPrinterType(printer->PrinterType);
    // The answer may come after a preview has arrived, and the logo must not replace that.
    if (previewBytes_.empty()) {
      previewImage_->ReplaceImage(widgets::platform_logo::PlatformLogoImage(printer->PrinterType));
      previewBox_->Color_ = {};
      previewBox_->SetSize(previewBox_->GetSize());
    }
  }
  // The accepted tap has shown no effect in time. There is no error to pass on, so a failed resume
  // can be explained only by the playback's own explanation.
  if (tapWatchUntil_ && Clock::now() >= *tapWatchUntil_) {
    tapWatchUntil_.reset();
    giveTapBack(tapResume_, std::nullopt);
  }
  // Counts the shown time down once a second between statuses, and only when a finished estimate
  // exists.
  if (Clock::now() - lastCountdown_ >= 1s) {
    lastCountdown_ = Clock::now();
    if (!timeEstimateCalculating_ && timeEstimatePrintTime_ >= 0) updateTimeEstimateText();
  }
  tMonitor_->Update(dt, size);
  pushScreensaverData();
}

// An empty or undecodable image drops the old job's preview, and the printer's logo is requested
// in its place. An empty one is normal for a job without a preview and is not logged.
void Print::setImage(const std::string& bytes, const std::string& provider) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto decoded = image_utils::DecodeGeneric({data, bytes.size()});
  if (!decoded || decoded->Empty()) {
    if (!bytes.empty()) GUI_LOGF("invalid image");
    previewBytes_.clear();
    updatePreviewBackground(provider);
    updatePrinterType();
    return;
  }
  // The encoded bytes are kept so that restorePreviewImage can fill the element again on the next
  // entry.
  previewBytes_ = bytes;
  previewType_ = provider;
  previewImage_->ReplaceImage({data, bytes.size()});
  updatePreviewBackground(provider);
}

void Print::updatePreviewBackground(const std::string& provider) {
  if (!previewBox_) return;
  theme::Color color{};
  if (!previewBytes_.empty()) {
    color = theme_.Light;
    if (provider == modules::metadata_analyzer::kProviderMeridan) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(previewBytes_.data());
      if (auto picture = image_utils::DecodeGeneric({data, previewBytes_.size()}); picture && !picture->Empty()) {
        // Takes the colour of the picture's top left pixel, so that the box around it continues
        // the picture's own background. Other providers' previews lie on the theme's light colour.
        const std::uint8_t* px = picture->At(0, 0);
        color = {px[0], px[1], px[2], px[3]};
      }
    }
  }
  // A new colour drops the box's drawn textures.
  previewBox_->Color_ = color;
  previewBox_->SetSize(previewBox_->GetSize());
}

// The background depends on the provider, which comes from the cached metadata. When the end of
// the playback has cleared that, the logo is shown even though the preview's bytes are still
// there.
void Print::restorePreviewImage() {
  if (previewBytes_.empty()) {
    updatePrinterType();
    return;
  }
  std::optional<modules::metadata_analyzer::GCodeMetadata> last;
  {
    const std::lock_guard lock(shared_->mu);
    last = shared_->lastMetadata;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(previewBytes_.data());
  if (image_utils::DecodeGeneric({data, previewBytes_.size()}) && last) {
    previewImage_->ReplaceImage({data, previewBytes_.size()});
    updatePreviewBackground(last->Provider);
    return;
  }
  updatePrinterType();
}

// Asks on a background task, since the printer's data comes from a module. A failure sends the
// default type with read = false: Update still picks a logo from it but does not pass it on to the
// screensaver.
void Print::updatePrinterType() {
  widgets::tasks::Start("printer type", [shared = shared_] {
    const auto deadline = Within(kStateLimit);
    modules::hw_interaction::HwInteractionApiClient hw;
    hw.Resolve();
    hwdata::Printer printer;
    bool read = false;
    if (auto got = hw.GetPrinter()) {
      printer = std::move(*got);
      read = true;
    } else {
      GUI_LOGF("Unable to get printer data, %v", got.error());
    }
    (void)shared->printerC->TrySend(PrinterPreviewResp{static_cast<std::uint32_t>(printer.Type), read});
  });
}

void Print::applyStatus(const PlaybackStatus& s) {
  if (!s.displayed_task_name.empty()) taskName_ = s.displayed_task_name;
  timePenalty_ = s.time_penalty;
  // Takes the old value while storing the new one: replaceStateButton below must already see the
  // current busy state, and the comparisons need the previous one.
  const bool was_busy = std::exchange(isBusy_, s.is_busy);
  // The tap's effect has shown: the new state (or the end of the busy spell) brings the
  // button back.
  if (s.is_paused != isPaused_ || s.is_busy) tapWatchUntil_.reset();
  // Must run before isPaused_ is updated. The second condition covers a resume that went busy and
  // fell back to the pause: the state is the same as before, but the tapped button has no handlers
  // left and has to be replaced.
  if (s.is_paused != isPaused_ || (was_busy && !s.is_busy && s.is_paused)) replaceStateButton(s.is_paused);
  if (s.is_busy != was_busy) currentStateButton_->SetDisabled(s.is_busy);
  const std::string old_explanation = std::exchange(explanation_, s.text_explanation);
  isPaused_ = s.is_paused;
  if (old_explanation != explanation_) updatePrintText();
  // An estimate put off during recovery starts with the first status that reports its end, using
  // the penalty of that status.
  if (!s.is_recovering && pendingTimeEstimate_) {
    const auto pending = *std::exchange(pendingTimeEstimate_, std::nullopt);
    ensureTimeEstimate(pending.readingID, pending.identity, pending.cacheKey, s.time_penalty);
  }
  updatePrintText();
  if (!timeEstimateCalculating_ && timeEstimatePrintTime_ >= 0) updateTimeEstimateText();
}

// The state text gets a column as wide as the text needs, and the explanation takes the rest. An
// empty state text gets width 0, so the explanation starts at the left edge.
void Print::updatePrintText() {
  if (!printStatus_) return;
  const auto texts = printTexts(isPaused_, explanation_, taskName_);
  stateText_ = texts.state;
  secondText_ = texts.second;
  printStateText_->SetText(stateText_);
  printExplanation_->SetText(secondText_);
  // Measured against a width far beyond the screen's, so the text's full width is returned, not a
  // shortened one.
  const double width = stateText_.empty() ? 0 : printStateText_->GetPreferredSizeForWidth(1e6).X;
  if (width > 0) {
    printStatus_->Columns = {width, -1};
  } else {
    printStatus_->Columns = {0, -1};
  }
  printStatus_->UpdateLayout();
}

void Print::pushScreensaverData() {
  ScreensaverData d;
  d.Progress = screensaverProgress_ / 100;
  d.IsPrinting = true;
  d.PrintStatus = isPaused_ ? "Пауза " : (!explanation_.empty() ? explanation_ : "Печать ");
  d.TaskName = taskName_;
  // The placeholder "-" is not passed on; during a calculation timeValue_ is empty already.
  d.TimeRemaining = timeValue_ == "-" ? "" : timeValue_;
  SM.setScreensaverData(d);
}

// While a print is being recovered no calculation starts: the request is stored and applyStatus
// picks it up later.
void Print::requestTimeEstimate(const std::string& reading_id, const std::string& identity,
                                const std::string& cache_key, std::int64_t penalty, bool recovering) {
  if (recovering) {
    if (shared_->timeEstimateTaskFinished.exchange(false)) resetTimeEstimate();
    // Stored after the reset above, which can clear a pending request.
    pendingTimeEstimate_ = PendingEstimate{reading_id, identity, cache_key};
    return;
  }
  pendingTimeEstimate_.reset();
  ensureTimeEstimate(reading_id, identity, cache_key, penalty);
}

void Print::ensureTimeEstimate(const std::string& reading_id, const std::string& identity,
                               const std::string& cache_key, std::int64_t penalty) {
  // Set when a playback has ended. Without the reset, a job with the same id and key would match
  // below and keep the finished job's estimate.
  if (shared_->timeEstimateTaskFinished.exchange(false)) resetTimeEstimate();
  // Without a cache key the speed profiles and essential settings stand for what changes
  // the print time.
  const std::string& key = cache_key.empty() ? identity : cache_key;
  if (reading_id.empty()) return;
  // The same job with unchanged settings keeps its running or finished calculation, so entering
  // data again does not start it over.
  if (reading_id == timeEstimateReadingID_ && key == lastEstimateKey_) return;
  if (timeEstimateStop_) timeEstimateStop_->Fire();
  // The old task may still send an update after its stop signal; the new id makes
  // applyTimeEstimate drop it.
  ++timeEstimateCalculationID_;
  timeEstimateReadingID_ = reading_id;
  lastEstimateKey_ = key;
  // A negative time means that there is no estimate; 0 is a valid one.
  timeEstimatePrintTime_ = -1;
  timeEstimateProgress_ = 0;
  timeEstimateCalculating_ = true;
  timeEstimateFailed_ = false;
  timeEstimatePenaltyStart_ = penalty;
  timeEstimateStop_ = std::make_shared<common::Signal>();
  updateTimeEstimateText();
  widgets::tasks::Start("print time", [shared = shared_, reading_id, id = timeEstimateCalculationID_,
                                       stop = timeEstimateStop_, penalty] {
    calculateTimeEstimate(shared, reading_id, id, stop, penalty);
  });
}

void Print::applyTimeEstimate(const TimeEstimateUpdate& u) {
  if (u.ID != timeEstimateCalculationID_) return;
  timeEstimateProgress_ = u.Progress;
  timeEstimatePenaltyStart_ = u.PenaltyAtStart;
  timeEstimateStartedAt_ = u.CalculationStartedAt;
  // Progress updates leave the calculation running; the finishing one either brings the time or
  // marks it as failed, which is shown as "Ошибка" and not "-".
  if (u.Finished) {
    timeEstimateCalculating_ = false;
    timeEstimateStop_.reset();
    if (u.Err) {
      GUI_LOGF("Unable to calculate print time %v", *u.Err);
      timeEstimatePrintTime_ = -1;
      timeEstimateFailed_ = true;
    } else {
      timeEstimatePrintTime_ = u.PrintTime;
      timeEstimateFailed_ = false;
    }
  }
  updateTimeEstimateText();
}

void Print::resetTimeEstimate() {
  if (timeEstimateReadingID_.empty() && !timeEstimateCalculating_ && timeEstimatePrintTime_ < 0) return;
  if (timeEstimateStop_) timeEstimateStop_->Fire();
  // Makes updates of the stopped calculation stale, even when no new one follows.
  ++timeEstimateCalculationID_;
  timeEstimateReadingID_.clear();
  lastEstimateKey_.clear();
  timeEstimatePrintTime_ = -1;
  timeEstimateProgress_ = 0;
  timeEstimateCalculating_ = false;
  timeEstimateFailed_ = false;
  timeEstimateStop_.reset();
  timeEstimatePenaltyStart_ = 0;
  timeEstimateStartedAt_ = {};
  timePenalty_ = 0;
  pendingTimeEstimate_.reset();
  updateTimeEstimateText();
}

// Switches between two layouts: one centred label with the percentage while calculating, else
// "Осталось" on the left and the time on the right. The grid's columns and elements are replaced
// together and must match in number; UpdateLayout then applies them.
void Print::updateTimeEstimateText() {
  if (!timeLabelEl_ || !timeTextEl_) return;
  if (timeEstimateCalculating_) {
    timeLabel_ = common::Sprintf("Оценка времени печати... %d%%", timeEstimateProgress_);
    timeValue_.clear();
    timeLabelEl_->SetHorizontalAlign(g::AlignCenter);
    timeEstimateGrid_->Columns = {16, -1, 16};
    timeEstimateGrid_->Elements = {nullptr, timeLabelEl_, nullptr};
  } else {
    timeLabel_ = "Осталось";
    if (timeEstimatePrintTime_ >= 0) {
      timeValue_ = formatEstimatedPrintTime(timeEstimatePrintTime_, timePenalty_, timeEstimatePenaltyStart_,
                                            Clock::now() - timeEstimateStartedAt_);
    } else {
      timeValue_ = timeEstimateFailed_ ? "Ошибка" : "-";
    }
    timeLabelEl_->SetHorizontalAlign(g::AlignLeft);
    timeEstimateGrid_->Columns = {16, -1, -2, 16};
    timeEstimateGrid_->Elements = {nullptr, timeLabelEl_, timeTextEl_, nullptr};
  }
  timeLabelEl_->SetText(timeLabel_);
  timeTextEl_->SetText(timeValue_);
  timeEstimateGrid_->UpdateLayout();
}

}  // namespace varnod::gui::screens
