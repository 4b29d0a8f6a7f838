/*
 * Computes how long a print takes by playing the job's lines through the G-code action library
 * against a simulating worker instead of a printer. NewSession freezes the settings, profiles and
 * configuration at the time of the request; the four entry points open or fork a line reader, hand
 * it to calculateDurationOfReading and close it afterwards. That method takes a slot, then a
 * worker, replays the lines, and takes from the worker's total the time before the start or
 * reading mark and the real time that has passed. Failures of single lines gather in Errors, while
 * a broken stream, a failed worker or a cancel ends the replay.
 */
#include "server/modules/time_calculator/module/session.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "common/format.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_streamer/api_client/fs_streamer_client.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "server/modules/gcode_player/api_client/gcode_player_client.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/actions/actions_lib.h"
#include "server/modules/gcode_player/gcode_handling/parsers/gcode_parser/gcode_parser.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/job_metadata/job_metadata.h"
#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/mrdq_parser.h"
#include "server/modules/metadata_analyzer/module/metadata_analyzer.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::modules::time_calculator {

namespace gh = gcode_handling;

// All terms are seconds. With a total of 600, a start mark of 20, no reading mark and 5 s elapsed,
// 575 are left. Elapsed time can outgrow the rest, so the result is held at 0.
double remainingCalculatedDuration(double total, double start_mark, double reading_mark,
                                   std::chrono::nanoseconds elapsed) {
  const double left = total - start_mark - reading_mark - std::chrono::duration<double>(elapsed).count();
  return left > 0 ? left : 0;
}

namespace {

// The end of the job: the line streamer's code 410, and nothing else. (An error whose
// text only mentions "eof", such as a socket's unexpected end, is a failure.)
bool IsEndOfFile(const common::Error& err) {
  const auto* d = err.As<requests::RequestErrorDetail>();
  return d != nullptr && d->value.InitialCode == fs_streamer::kEofCode;
}

// A file that cannot be opened reads as an empty string; no error is reported.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The sizes are compared first because std::equal trusts `b` to be as long as `a`. The casts to
// unsigned char keep toupper defined for bytes above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Handlers are tried in order, so a RaisedError yields the message of the error it carries before
// the general what() is considered.
std::string PanicText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const common::RaisedError& err) {
    return err.error().Message();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Turns an exception into an error status, so callers handle a throwing action like a failing one.
// Statuses the action returns pass through untouched, which matters for continuations: they travel
// as errors too.
common::Status RunCalculationAction(const gh::GCodeAction& action) {
  try {
    return action();
  } catch (...) {
    return common::Fail(common::Errorf(kWorkerError, "calculation action failed: %s", PanicText(std::current_exception())));
  }
}

// Takes a slot of the session's kind for as long as it lives.
class SlotHold {
 public:
  // A false answer from Take means that no slot was taken, and the destructor then gives none
  // back; otherwise the count of free slots would grow.
  SlotHold(Slots& slots, const CancelSignal& cancel) : slots_(slots), held_(slots.Take(cancel)) {}
  ~SlotHold() {
    if (held_) slots_.Give();
  }
  bool held() const { return held_; }

 private:
  Slots& slots_;
  bool held_;
};

}  // namespace

// Clock and Pool are not set here, so their users fall back to the system clock and the shared
// worker pool. The clients are resolved inside the lambdas, at each call, not when the session is
// made.
SessionServices DefaultSessionServices() {
  SessionServices s;
  s.PlaybackSpeedFactor = [] {
    gcode_player::GCodePlayerApiClient client{modframe::ResolveModule("gcode-player")};
    auto status = client.GetStatus();
    // A failed status or a factor that is not positive counts as normal speed, 1.0.
    return status && status->speed_factor > 0 ? status->speed_factor : 1.0;
  };
  s.Metadata = [](const std::string& path) { return metadata_analyzer::ForcePopCached(path); };
  s.ReadingPath = [](const std::string& reading) -> common::Result<std::string> {
    fs_streamer::FsStreamerApiClient client{modframe::ResolveModule(fs_streamer::kName)};
    return client.GetFilePath(reading);
  };
  return s;
}

// Everything that could change while the session waits for its slot and worker is captured here,
// so the result describes the moment of the request.
TimeCalculatorSession NewSession(const hwdata::Printer& printer, const env::Environment& env, SessionServices services) {
  TimeCalculatorSession s;
  s.Services = std::move(services);
  common::Clock& clock = s.Services.Clock ? *s.Services.Clock : common::SystemClock();
  // Taken before any waiting: the time spent queueing is part of the elapsed time subtracted at
  // the end.
  s.RequestedAt = clock.WallNow();
  s.StateDump = storage::SharedStorage().GetDump();
  s.Printer = printer;
  s.Env = env;
  if (!env.ZeltoSettings.ZeltoConfigPath.empty()) s.Config = ReadWhole(env.ZeltoSettings.ZeltoConfigPath);
  const int tools = static_cast<int>(printer.GetAllTools().size());
  s.Materials = material_profiles::LocalMaterialProfilesApiClient{}.Snapshot(tools);
  s.Speeds = speed_profiles::LocalSpeedProfilesApiClient{}.Snapshot(tools);
  return s;
}

// With neither a request nor a reading line, no mark is set and no elapsed time is taken off: the
// result is the length of the whole job.
CalcOutcome TimeCalculatorSession::calculateDurationOfFile(const std::string& path, const ProgressCallback& progress,
                                                           const CancelSignal& cancel) {
  fs_streamer::LocalFsStreamerApiClient streamer;
  auto creds = streamer.OpenFile(path);
  if (!creds) return {0, common::Errorf(kWorkerError, "open file error: %s", creds.error().Message()), false};
  CalcOutcome out = calculateDurationOfReading(*creds, path, nullptr, 0, progress, cancel);
  (void)streamer.CloseFile(*creds);
  return out;
}

// Plays the job from its first line, so that position, temperatures and modes are right at
// `reading_line`, and subtracts the time up to there. If the whole takes 1000 s, the line ends at
// 400 s and 3 s have passed since the request, 597 s remain. A `reading_line` of 0 gives the plain
// time of the file.
CalcOutcome TimeCalculatorSession::calculateDurationBeyondReadingID(const std::string& path, std::uint32_t reading_line,
                                                                    const ProgressCallback& progress,
                                                                    const CancelSignal& cancel) {
  fs_streamer::LocalFsStreamerApiClient streamer;
  auto creds = streamer.OpenFile(path);
  if (!creds) return {0, common::Errorf(kWorkerError, "open file error: %s", creds.error().Message()), false};
  CalcOutcome out = calculateDurationOfReading(*creds, path, nullptr, reading_line, progress, cancel);
  (void)streamer.CloseFile(*creds);
  return out;
}

namespace {

// Appends the worker's request errors that the replay has not listed yet. A request that
// fails inside a line or ends the replay (a worker that stops answering) is already in
// `errors` as that line's error, in the same words; it is one failure, listed once.
void AppendUnlisted(std::vector<std::string>& errors, const std::vector<std::string>& requests) {
  // Counts each text instead of just noting it, so repeated failures keep their number: errors {a}
  // and requests {a, a, b} add one a and b.
  std::map<std::string_view, int> listed;
  for (const std::string& e : errors) ++listed[e];
  std::vector<std::string> fresh;
  for (const std::string& e : requests) {
    if (auto it = listed.find(e); it != listed.end() && it->second > 0) {
      --it->second;
      continue;
    }
    fresh.push_back(e);
  }
  // Appended after the loop, not within it: the map's keys are views into `errors`, and growing
  // the vector could move the strings they point to.
  errors.insert(errors.end(), fresh.begin(), fresh.end());
}

// What a print does with the lines the calculation found fault with, past `after`: the
// first it stops at and how many it skips. The skipped are the worker's errors of
// commands the printer does not know; every other line's error, the replay's own
// included, ends a print there. `failure` (the calculation's own end) names no line.
std::pair<std::uint32_t, int> PrintFate(const std::vector<std::string>& errors, const std::vector<std::string>& skipped,
                                        std::uint32_t after, const std::optional<std::string>& failure) {
  const std::set<std::string_view> skips(skipped.begin(), skipped.end());
  std::uint32_t stop = 0;
  // A set, so that a line with several unknown words counts once.
  std::set<std::uint32_t> skipped_lines;
  for (const std::string& e : errors) {
    const auto line = ErrorLine(e);
    if (!line || *line <= after || (failure && e == *failure)) continue;
    if (skips.contains(e)) {
      skipped_lines.insert(*line);
    } else if (stop == 0 || *line < stop) {
      stop = *line;
    }
  }
  return {stop, static_cast<int>(skipped_lines.size())};
}

// Whoever receives this must close `creds`.
struct Forked {
  fs_streamer::ReaderCredentials creds;
  std::string path;
};

// On failure nothing is left open: if the path cannot be found, the fork made just before is
// closed here, as the caller gets no credentials to close.
common::Result<Forked> ForkWithPath(const SessionServices& services, const std::string& reading) {
  fs_streamer::LocalFsStreamerApiClient streamer;
  auto creds = streamer.ForkReading(reading);
  if (!creds) return common::Fail(common::Errorf(kWorkerError, "fork reading error: %s", creds.error().Message()));
  // Stands as the error when there is neither a ReadingPath service nor a streamer in this
  // process.
  common::Result<std::string> path = common::Fail(kWorkerError, "the line streamer is not running");
  if (services.ReadingPath) {
    path = services.ReadingPath(reading);
  } else if (fs_streamer::Instance() != nullptr) {
    path = fs_streamer::Instance()->GetFilePath(reading);
  }
  if (!path) {
    (void)streamer.CloseFile(*creds);
    return common::Fail(common::Errorf(kWorkerError, "open file error: %s", path.error().Message()));
  }
  return Forked{*creds, *path};
}

}  // namespace

CalcOutcome TimeCalculatorSession::calculateDuration(const std::string& reading, const ProgressCallback& progress,
                                                     const CancelSignal& cancel) {
  auto forked = ForkWithPath(Services, reading);
  if (!forked) return {0, forked.error(), false};
  CalcOutcome out = calculateDurationOfReading(forked->creds, forked->path, nullptr, 0, progress, cancel);
  (void)fs_streamer::LocalFsStreamerApiClient{}.CloseFile(forked->creds);
  return out;
}

// Passing the request on is what switches on the preamble, the stop at the wanted command and the
// elapsed correction.
CalcOutcome TimeCalculatorSession::calculateDurationTillHit(const CommandReachRequest& request,
                                                            const ProgressCallback& progress,
                                                            const CancelSignal& cancel) {
  auto forked = ForkWithPath(Services, request.ReadingID);
  if (!forked) return {0, forked.error(), false};
  CalcOutcome out = calculateDurationOfReading(forked->creds, forked->path, &request, 0, progress, cancel);
  (void)fs_streamer::LocalFsStreamerApiClient{}.CloseFile(forked->creds);
  return out;
}

// The replay shared by the four entry points; a non-null `request` makes it a till-hit
// calculation, a non-zero `reading_line` one beyond a reading. The credentials stay the caller's
// to close. The returns before a worker is acquired have none to give back; from then on errors
// are kept in `error`, so that the replay's outcomes meet at the one release at the end.
CalcOutcome TimeCalculatorSession::calculateDurationOfReading(const fs_streamer::ReaderCredentials& creds,
                                                              const std::string& path,
                                                              const CommandReachRequest* request,
                                                              std::uint32_t reading_line,
                                                              const ProgressCallback& progress,
                                                              const CancelSignal& cancel) {
  common::Clock& clock = Services.Clock ? *Services.Clock : common::SystemClock();
  ZeltorWorkerPool& pool = Services.Pool ? *Services.Pool : WorkerPool();
  auto cancelled = [&] { return cancel && cancel->Fired(); };

  // 1. The start of the elapsed correction, on the real clock.
  common::Clock::WallTime start_time = RequestedAt.time_since_epoch().count() == 0 ? clock.WallNow() : RequestedAt;
  if (request != nullptr) {
    // The caller's own time wins over RequestedAt, as it also covers the way of the request to
    // this process. A text that does not parse, or the zero time, leaves the earlier choice.
    if (auto t = ParseTime(request->ReqStartTime); t && *t) start_time = **t;
  }

  // 2-3. A slot of the session's kind.
  SlotHold slot(Priority ? PrioritySlots() : NormalSlots(), cancel);
  // The slot is held until this method returns, through the wait for a worker and the whole
  // replay.
  if (!slot.held() || cancelled()) return {0, CancelledError(), false};

  // 4. A worker.
  auto acquired = pool.Acquire(Env, cancel, Config);
  if (!acquired) {
    // A cancel is an outcome, not a failure, so it is not listed among the errors.
    if (!IsCancelled(acquired.error())) Errors.push_back(acquired.error().Message());
    return {0, acquired.error(), false, Errors};
  }
  std::shared_ptr<ZeltorWorker> worker = *acquired;

  // 5. Flags and marks.
  const bool elapsed_correction = request != nullptr || reading_line != 0;
  // True from the start when there is no reading line to wait for, which keeps the fallback for a
  // line that never came from wiping out the result.
  bool reading_reached = reading_line == 0;
  double start_mark = 0;
  double reading_mark = 0;
  std::uint32_t line_number = 0;

  std::optional<common::Error> error;
  bool eof = false;
  double duration = 0;

  // 7. Metadata.
  auto metadata = Services.Metadata ? Services.Metadata(path)
                                    : common::Result<metadata_analyzer::GCodeMetadata>(common::Fail(kWorkerError, "no metadata"));

  // 8. Private settings.
  storage::Storage store;
  // The request's dump comes first, then the one taken by NewSession, then the current settings.
  // The replay works on this private store, so what the job changes does not reach the shared one.
  if (request != nullptr && !request->StorageDump.empty()) {
    storage::Dump d(request->StorageDump.begin(), request->StorageDump.end());
    store.LoadFromDump(d);
  } else if (!StateDump.empty()) {
    store.LoadFromDump(StateDump);
  } else {
    store.LoadFromDump(storage::SharedStorage().GetDump());
  }

  // 9. The action library.
  auto controls = std::make_shared<CalculationControls>(cancel);
  gh::ActionsLibServices services;
  services.Storage = &store;
  services.Clock = &clock;
  std::shared_ptr<gh::ActionsLib> lib = gh::NewActionsLibWith(Printer, controls, services);
  lib->ReadingID = creds.ID;
  lib->MoveFeedrateOverride = std::make_shared<std::atomic<double>>(0);
  // The live speed factor matters where the result is compared with a running print; whole jobs
  // and plain readings are timed at 1.0.
  const double speed_factor = elapsed_correction && Services.PlaybackSpeedFactor ? Services.PlaybackSpeedFactor() : 1.0;
  lib->SpeedFactor = std::make_shared<std::atomic<double>>(speed_factor);
  lib->FilamentUsed = std::make_shared<std::atomic<double>>(0);
  worker->Bind(*lib);

  auto line_error = [&](std::uint32_t n, const common::Error& e) {
    // ErrorLine reads the number back out of this form, and PrintFate relies on it, so the "line
    // %d: " prefix must stay as it is.
    Errors.push_back(common::Sprintf("line %d: %s", static_cast<std::int64_t>(n), e.Message()));
  };

  // 10. The requested speed mode.
  if (auto st = RunCalculationAction(lib->SetRequestedSpeedMode()); !st) line_error(0, st.error());

  // 11-12. The dialect.
  const bool meridan = (metadata && metadata->Provider == metadata_analyzer::kProviderMeridan) || [&] {
    // The extension is compared in lower case, and it decides alone when the metadata is missing
    // or names another provider.
    std::string lower = path;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.ends_with(".mrdq");
  }();
  std::unique_ptr<gh::Parser> parser;
  if (meridan) {
    gh::mrdq::MrdqLibOptions options;
    // NewSession has already taken snapshots; this covers a session put together without it, so
    // that the profiles do not change during the replay.
    options.MaterialProfiles = Materials.IsSnapshot() ? Materials : Materials.Snapshot(static_cast<int>(Printer.GetAllTools().size()));
    options.SpeedProfiles = Speeds.IsSnapshot() ? Speeds : Speeds.Snapshot(static_cast<int>(Printer.GetAllTools().size()));
    auto dialect = std::make_shared<gh::mrdq::MrdqActionsLib>(lib, options);
    const gh::services::GCodeMetadata meta =
        metadata && metadata->Meridan ? gh::mrdq::InterpreterMetadata(*metadata->Meridan)
                                         : gh::mrdq::InterpreterMetadata({});
    lib->Metadata = std::make_shared<const gh::services::GCodeMetadata>(meta);
    dialect->ApplyJobMetadata(meta);
    const auto mode = store.GetSpeedModeState();
    // Mode 1 is used when the settings hold no speed mode.
    dialect->LineMap.SetSpeedMode(mode ? mode->value : 1, Printer);
    parser = gh::mrdq::CreateMRDQParser(Printer, controls, dialect);
  } else {
    lib->Metadata = std::make_shared<const gh::services::GCodeMetadata>();
    parser = gh::CreateGCodeParser(Printer, controls, lib);
  }

  // Plays one job line; an action's failure costs that line only.
  auto play_line = [&](std::string_view text, std::uint32_t n) -> common::Status {
    try {
      // Set before the line is parsed and its actions run, so the worker knows which line they
      // belong to.
      worker->SetLineNumber(n);
      std::deque<gh::GCodeAction> queue;
      for (auto& a : parser->CommandToActions(text)) queue.push_back(std::move(a));
      while (!queue.empty()) {
        if (cancelled()) return common::Fail(CancelledError());
        gh::GCodeAction action = std::move(queue.front());
        queue.pop_front();
        if (!action) continue;
        common::Status st = RunCalculationAction(action);
        if (!st) {
          if (const auto* more = gh::AsContinuation(st.error())) {
            // A continuation is a result in error form that carries further actions. They must run
            // before the rest of the line, in their own order, hence the reverse walk: [A, B]
            // ahead of a waiting [C] is pushed as B, then A, giving [A, B, C].
            for (auto it = more->Actions.rbegin(); it != more->Actions.rend(); ++it) queue.push_front(*it);
            continue;
          }
          line_error(n, st.error());
          // The line's remaining actions are dropped, and the replay goes on with the next line.
          break;
        }
        // A failed worker cannot time anything more, so unlike an action's error this ends the
        // whole replay.
        if (auto f = worker->Failure()) return common::Fail(*f);
      }
    } catch (...) {
      Errors.push_back(common::Sprintf("line %d: %s", static_cast<std::int64_t>(n), PanicText(std::current_exception())));
      return common::Ok();
    }
    // Asked again because the break above skips the check in the loop: the action may have failed
    // precisely because the worker did.
    if (auto f = worker->Failure()) return common::Fail(*f);
    return common::Ok();
  };

  fs_streamer::LocalFsStreamerApiClient streamer;
  auto replay = [&]() -> common::Status {
    // 13. The preamble of a till-hit replay.
    if (request != nullptr) {
      common::Json payload = common::Json::object();
      payload["method"] = "time_calculator/execute";
      // The print is already under way, so the worker starts with its axes homed; the homing moves
      // lie before the lines replayed here.
      payload["params"] = common::Json{{"script", ""}, {"initial_state", common::Json{{"homed_axes", "xyz"}}}};
      RETURN_IF_ERROR(worker->SendPayload(payload));
      const std::int64_t tool = store.GetCurrentTool();
      const auto tools = Printer.GetAllTools();
      // A current tool outside the printer's list skips the restoring of tool and temperature, and
      // keeps the index into `tools` within bounds.
      if (tool >= 0 && tool < static_cast<std::int64_t>(tools.size())) {
        if (auto st = RunCalculationAction(lib->ToolChange(static_cast<int>(tool), nullptr)); !st) line_error(0, st.error());
        if (auto profile = Materials.GetToolProfile(static_cast<std::uint8_t>(tool))) {
          auto st = RunCalculationAction(lib->SetTemperature(tools[static_cast<std::size_t>(tool)]->GetSectionName(),
                                                             (*profile)->ExtruderTemp));
          if (!st) line_error(0, st.error());
        }
      }
      for (const std::string& l : request->BeforeStartCommands) RETURN_IF_ERROR(play_line(l, 0));
      // A provisional value, used for progress and when the worker cannot finish; the "start"
      // checkpoint of the finished result replaces it.
      start_mark = worker->Time();
      RETURN_IF_ERROR(worker->Mark("start"));
    }
    // 14. The line loop.
    int last_progress = -1;
    // last_progress starts at -1 so that the first line played is reported even at 0 percent.
    double last_time = 0;
    const std::int64_t lines_total = metadata ? metadata->LinesTotal : 0;
    for (;;) {
      if (cancelled()) return common::Fail(CancelledError());
      auto text = streamer.PopNextLine(creds);
      if (!text) {
        if (IsEndOfFile(text.error())) {
          eof = true;
          return common::Ok();
        }
        return common::Fail(text.error());
      }
      ++line_number;
      // The streamer's number is preferred because a forked reading can begin in the middle of the
      // job; the own count is the fallback when it gives none.
      if (auto current = streamer.GetCurrentLine(creds.ID)) line_number = *current;
      // Checked before the line is played, so the time of the wanted command itself is not
      // included. `eof` stays false here, which tells a hit from a job that ended without one.
      if (request != nullptr && EqualFold(gh::ExtractCommand(*text), request->Command)) return common::Ok();
      RETURN_IF_ERROR(play_line(*text, line_number));
      // The mark is set after this line has been played, so its time belongs to the part that is
      // subtracted.
      if (reading_line != 0 && reading_line == line_number) {
        reading_mark = worker->Time();
        // Lines played so far may have changed the factor; what remains is timed at the one the
        // running print has now.
        lib->SpeedFactor->store(speed_factor);
        RETURN_IF_ERROR(worker->Mark("reading"));
        reading_reached = true;
      }
      if (progress) {
        double t = worker->LastTime();
        if (request != nullptr) t -= start_mark;
        // Up to the reading line the time shown is 0, since that part is not in the result.
        if (reading_line != 0) t = reading_reached ? t - reading_mark : 0;
        int p = std::max(last_progress, 0);
        if (lines_total > 0) p = static_cast<int>(std::min<std::int64_t>(static_cast<std::int64_t>(line_number) * 100 / lines_total, 99));
        // Reports when the percentage rises or a simulated second has passed. After a report of 25
        // percent at 300 s, 25 percent at 300.4 s is left out and at 301.2 s is sent.
        if (p <= last_progress && t < last_time + 1) continue;
        p = std::max(p, last_progress);
        progress(p, t);
        last_progress = p;
        last_time = t;
      }
    }
  };
  if (auto st = replay(); !st) error = st.error();

  // 15. The result.
  auto settle_cancel = [&] {
    // A cancel can surface as a stream or worker error, so any error is replaced once the signal
    // has fired. A replay that ended without an error keeps its result. This runs again after
    // Finish, during which a cancel may also arrive.
    if (error && cancelled()) {
      error = CancelledError();
      eof = false;
    }
  };
  settle_cancel();
  std::vector<std::string> skipped;
  if (error) {
    // After an error the worker is not asked to finish; its last known state supplies the time
    // reached and the errors so far.
    const WorkerSnapshot last = worker->LastSnapshot();
    duration = last.PrintTime;
    Errors.insert(Errors.end(), last.Errors.begin(), last.Errors.end());
    skipped = last.Skipped;
  } else {
    auto finished = worker->Finish();
    if (!finished) {
      error = finished.error();
      eof = false;
      const WorkerSnapshot last = worker->LastSnapshot();
      duration = last.PrintTime;
    } else {
      duration = finished->PrintTime;
      // The worker's checkpoints take precedence over the provisional marks, as they come from the
      // same finished result as the total they are subtracted from.
      if (auto it = finished->Checkpoints.find("start"); it != finished->Checkpoints.end()) start_mark = it->second;
      if (auto it = finished->Checkpoints.find("reading"); it != finished->Checkpoints.end()) reading_mark = it->second;
      Errors.insert(Errors.end(), finished->Errors.begin(), finished->Errors.end());
      skipped = std::move(finished->Skipped);
    }
  }
  settle_cancel();
  std::optional<std::string> failure;
  if (error && !IsCancelled(*error)) {
    line_error(line_number, *error);
    // Keeps the exact text, by which PrintFate recognises the calculation's own end and does not
    // take its line for a stop of the print.
    failure = Errors.back();
  }
  // Must come after the failure is listed: a request error that ended the replay is then found in
  // Errors and not added twice.
  AppendUnlisted(Errors, worker->RequestErrors());
  const auto [stop_line, skipped_lines] = PrintFate(Errors, skipped, reading_line, failure);
  const std::chrono::nanoseconds elapsed =
      elapsed_correction ? std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow() - start_time)
                         : std::chrono::nanoseconds(0);
  // The reading line never came, so nothing lies beyond it: the mark becomes the total and the
  // remaining time 0.
  if (!reading_reached) reading_mark = duration;
  duration = remainingCalculatedDuration(duration, start_mark, reading_mark, elapsed);

  // The library and parser hold the worker; they go before it returns to the pool.
  parser.reset();
  lib.reset();
  pool.Release(std::move(worker));
  return {duration, error, eof, Errors, stop_line, skipped_lines};
}

}  // namespace varnod::modules::time_calculator
