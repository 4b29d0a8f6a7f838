// The remaining-time estimate: once per playback reading the time calculator simulates
// the rest of the job; the answer is then counted down by the clock, plus whatever the
// playback's time penalty has grown by since the calculation started.
#include <cmath>

#include "server/modules/meridan_connect/module/meridan_connect.h"

namespace varnod::modules::meridan_connect {

// A refresh decides whether the current reading needs a calculation and, if so, starts one on a
// background thread, which opens a calculator session and polls it until it ends. The finish
// functions write the result into timeEstimate, and stateTimeLeft turns it into seconds for the
// reply. All of them share timeMu, which is released before any call to the calculator. Since a
// run can outlast its job, each start and each effective reset raises Generation, and a run whose
// number no longer matches drops its result.
std::string trimmedText(std::string_view s);

namespace {

constexpr auto kPollPeriod = std::chrono::milliseconds(200);
constexpr auto kRetryAfter = std::chrono::seconds(10);

}  // namespace

// Short-lived tasks get a detached thread that nobody joins, so the estimateTasks_ counter is what
// tells when they have stopped using this object.
void MeridanConnect::startTask(std::string name, std::function<void()> fn, bool shortLived) {
  if (!shortLived) return startTask(std::move(name), std::move(fn));
  // Counted before the thread starts; otherwise a wait made right after this call could return
  // before the task had registered.
  estimateTasks_.Add();
  common::StartThread(std::move(name), [this, fn = std::move(fn)] {
    fn();
    estimateTasks_.Done();
  }).detach();
}

void MeridanConnect::waitEstimateTasks() { estimateTasks_.Wait(); }

void MeridanConnect::refreshTimeEstimate(const gcode_player::Status& status) {
  const std::string id = trimmedText(status.reading_id);
  if (id.empty() || status.is_recovering) return resetTimeEstimate();
  printTimeEstimateState current;
  {
    std::lock_guard lock(timeMu);
    current = timeEstimate;
  }
  // Falls through for a new reading, or for the same one once the delay after a failure is over.
  // Calculating, finished and "no time" states all stay as they are.
  if (current.ReadingID == id &&
      (current.Calculating || current.CalculatedAt || current.NoTime ||
       (current.NextAttempt && clock().Now() < *current.NextAttempt))) {
    return;
  }
  startTimeEstimate(status, id);
}

void MeridanConnect::startTimeEstimate(const gcode_player::Status& status, const std::string& readingID) {
  std::string oldSession;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(timeMu);
    oldSession = timeEstimate.SessionID;
    // Read before the state is replaced below, which would set the number back to 0 and let an old
    // run match again.
    generation = timeEstimate.Generation + 1;
    timeEstimate = printTimeEstimateState{};
    timeEstimate.ReadingID = readingID;
    timeEstimate.PenaltyAtStart = std::chrono::nanoseconds(status.time_penalty);
    timeEstimate.Calculating = true;
    timeEstimate.Generation = generation;
  }
  // Done outside the lock and on its own thread, so the refresh does not wait for the calculator.
  if (!oldSession.empty()) {
    startTask("merconn-cancel", [this, oldSession] { cancelTimeEstimateSession(oldSession); }, true);
  }
  startTask("merconn-estimate", [this, readingID, generation] { calculateTimeEstimate(readingID, generation); }, true);
}

void MeridanConnect::calculateTimeEstimate(const std::string& readingID, std::uint64_t generation) {
  const time_calculator::TimeCalculatorApiClient client = timeCalculatorClient.get();
  auto session = client.CalculatePrintTimeBeyondReadingIDWithCacheKey(readingID, "");
  if (!session) {
    log.Printf("cannot start remaining time calculation: %v", session.error());
    return finishTimeEstimate(generation, 0, false);
  }
  auto stale = [&] {
    std::lock_guard lock(timeMu);
    return timeEstimate.Generation != generation;
  };
  {
    std::lock_guard lock(timeMu);
    // A start or reset may have come in while the session was being opened. The id is then not
    // stored, and the check at the top of the loop closes the session.
    if (timeEstimate.Generation == generation) timeEstimate.SessionID = *session;
  }
  while (true) {
    // A newer start or a reset made this run useless: close its session.
    if (stale()) return cancelTimeEstimateSession(*session);
    auto data = client.GetTimeCalculationSessionData(*session);
    if (!data) {
      log.Printf("remaining time calculation failed: %v", data.error());
      return finishTimeEstimate(generation, 0, false);
    }
    if (data->Cancelled) return finishTimeEstimate(generation, 0, false);
    if (data->Progress > 99) {
      // The touchscreen shows no time for such a job either: the time the calculation
      // summed runs past the line where the print stops.
      if (auto st = time_calculator::PrintToEndError(*data); !st) {
        log.Printf("no remaining time: %v", st.error());
        return finishWithoutTime(generation);
      }
      return finishTimeEstimate(generation, data->PrintTime, true);
    }
    // A stop request ends the wait early, and the run leaves without publishing a result.
    if (clock().SleepFor(kPollPeriod, &stop_)) return;
  }
}

void MeridanConnect::finishTimeEstimate(std::uint64_t generation, double printTime, bool ok) {
  std::lock_guard lock(timeMu);
  // The job has changed since this run began, and the fields now belong to a newer one.
  if (timeEstimate.Generation != generation) return;
  timeEstimate.Calculating = false;
  timeEstimate.SessionID.clear();
  if (ok) {
    timeEstimate.PrintTime = printTime;
    // The countdown begins when the result arrives, while the penalty is compared with its value
    // at the start of the calculation.
    timeEstimate.CalculatedAt = clock().Now();
    timeEstimate.NextAttempt.reset();
  } else {
    timeEstimate.PrintTime = 0;
    timeEstimate.CalculatedAt.reset();
    timeEstimate.NextAttempt = clock().Now() + kRetryAfter;
  }
}

void MeridanConnect::finishWithoutTime(std::uint64_t generation) {
  std::lock_guard lock(timeMu);
  if (timeEstimate.Generation != generation) return;
  timeEstimate.Calculating = false;
  timeEstimate.SessionID.clear();
  timeEstimate.PrintTime = 0;
  timeEstimate.CalculatedAt.reset();
  timeEstimate.NextAttempt.reset();
  timeEstimate.NoTime = true;
}

void MeridanConnect::resetTimeEstimate() {
  std::string session;
  {
    std::lock_guard lock(timeMu);
    // Nothing to clear, which is the usual case on an idle printer refreshed again and again, so
    // the generation is left alone.
    if (timeEstimate.ReadingID.empty() && timeEstimate.SessionID.empty() && !timeEstimate.Calculating &&
        !timeEstimate.CalculatedAt) {
      return;
    }
    session = timeEstimate.SessionID;
    const std::uint64_t generation = timeEstimate.Generation + 1;
    timeEstimate = printTimeEstimateState{};
    timeEstimate.Generation = generation;
  }
  if (!session.empty()) startTask("merconn-cancel", [this, session] { cancelTimeEstimateSession(session); }, true);
}

void MeridanConnect::cancelTimeEstimateSession(const std::string& sessionID) {
  if (sessionID.empty()) return;
  if (auto st = timeCalculatorClient.get().CancelTimeCalculationSessionData(sessionID); !st) {
    log.Printf("cannot cancel remaining time calculation: %v", st.error());
  }
}

// Returns -1 while the time is unknown and 0 when nothing is left or no reading is set. The
// estimate is not matched against the reading id here, so refreshTimeEstimate has to run first for
// a new reading.
std::int32_t MeridanConnect::stateTimeLeft(const gcode_player::Status& status, float progress) {
  if (trimmedText(status.reading_id).empty() || progress >= 100) return 0;
  if (status.is_recovering) return -1;
  printTimeEstimateState estimate;
  {
    std::lock_guard lock(timeMu);
    estimate = timeEstimate;
  }
  if (estimate.Calculating || !estimate.CalculatedAt) return -1;
  double penalty = std::chrono::duration<double>(std::chrono::nanoseconds(status.time_penalty) - estimate.PenaltyAtStart).count();
  // A penalty smaller than at the start must not shorten the estimate.
  if (penalty < 0) penalty = 0;
  const double elapsed = std::chrono::duration<double>(clock().Now() - *estimate.CalculatedAt).count();
  const double left = penalty + estimate.PrintTime - elapsed;
  // Written as a negation so that a NaN also gives 0.
  if (!(left > 0)) return 0;
  // Limited before the cast, because converting a double outside the target range to an integer is
  // undefined.
  if (left > 2147483647.0) return 2147483647;
  return static_cast<std::int32_t>(std::trunc(left));
}

}  // namespace varnod::modules::meridan_connect
