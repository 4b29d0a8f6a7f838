// The print-time calculator ("time-calculator"): estimates how long a job takes by
// replaying it on a simulation worker. A start request never waits for the answer: it
// creates a session (or finds the one its cache key names) and returns its id; the
// calculation runs in a task of its own and the caller reads the session until it is
// finished or cancelled. A session nobody reads for 3 s is cancelled; the registry holds
// at most 10, the oldest finished one going first.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/time_calculator/models/models.h"
#include "server/modules/time_calculator/module/session.h"

namespace varnod::modules::time_calculator {

inline constexpr std::size_t kMaxSessions = 10;
inline constexpr auto kPollWatchdogPeriod = std::chrono::seconds(3);
inline constexpr common::ErrorKind kSessionError{"time calculation session"};
inline constexpr common::ErrorKind kSessionNotFound{"time calculation session not found"};

// What a calculation task runs: progress callback and cancel signal in, the outcome out.
using TimeCalculation = std::function<CalcOutcome(const ProgressCallback&, const CancelSignal&)>;

// The sessions of one process, guarded by one lock.
class SessionRegistry {
 public:
  explicit SessionRegistry(std::chrono::milliseconds watchdog = kPollWatchdogPeriod,
                           common::Clock& clock = common::SystemClock())
      : watchdog_(watchdog), clock_(clock) {}
  ~SessionRegistry();

  // Creates or reuses the session and starts its calculation when it is new; the id.
  // `request_start` (a till-hit request's time) makes the result carry CommandHitTime.
  common::Result<std::string> Start(const std::string& cache_key, const std::string& path,
                                    std::optional<common::Clock::WallTime> request_start, TimeCalculation calculation);
  common::Result<TimeCalculationSessionData> Get(const std::string& id);
  common::Status Cancel(const std::string& id);
  std::size_t Size() const;
  // Waits for every calculation task to end (tests and shutdown).
  void Join();

 private:
  struct Session;
  struct Watchdog;

  // The session and whether it is new.
  common::Result<std::pair<std::shared_ptr<Session>, bool>> CreateLocked(const std::string& cache_key,
                                                                         const std::string& path);
  void EvictSessionsLocked();
  bool FinishedLocked(const std::string& id) const;
  void EvictLocked(const std::string& id);
  common::Status CancelLocked(const std::string& id, Session& s);
  common::Status CancelInstance(const std::shared_ptr<Session>& s);
  void StartWatchdogLocked(const std::shared_ptr<Session>& s);
  void PollLocked(const std::string& id);
  void StopWatchdogLocked(const std::string& id);
  void Spawn(const char* name, std::function<void()> fn);
  void Run(std::shared_ptr<Session> s, std::optional<common::Clock::WallTime> request_start, TimeCalculation calc);

  const std::chrono::milliseconds watchdog_;
  common::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<std::string> order_;
  std::map<std::string, std::shared_ptr<Watchdog>> watchdogs_;
  common::WaitGroup tasks_;
};

class TimeCalculatorModule : public modframe::IDravModule {
 public:
  // `services` reach the pool, the playback, the metadata and the line streamer.
  explicit TimeCalculatorModule(SessionServices services = DefaultSessionServices())
      : services_(std::move(services)) {}
  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  SessionRegistry& Registry() { return registry_; }

 private:
  TimeCalculatorSession newSession() const { return NewSession(printer_, env_, services_); }
  void Register();

  SessionServices services_;
  hwdata::Printer printer_;
  env::Environment env_;
  SessionRegistry registry_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::time_calculator
