// The event-log module ("logger", module 0): started ahead of the start-up hooks, it
// stores the events that any module reports in "log.db", raises a notification for
// every error and fatal error, exports the crash logs to the USB drive after a fatal
// error, and answers the queries of the GUI and other modules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sync.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/logger/models/logger_models.h"
#include "server/modules/logger/module/eventlog_db.h"

namespace varnod::modules::logger {

inline constexpr char kModuleName[] = "logger";
inline constexpr std::size_t kNotificationQueueSize = 100;
// Messages 2 and 3: the event log was rebuilt (3: and its journal held transactions past
// a damaged frame). Their data, {"events", "file"}, fills their texts.
inline constexpr std::uint32_t kLogRebuiltCode = 2u << 14;
inline constexpr std::uint32_t kLogRebuiltJournalLostCode = 3u << 14;
// An export directory that is not on a USB drive the USB mounter lists now.
inline constexpr common::ErrorKind kExportPathRefused{"event log export: path not allowed"};

// The GUI's log file: $TMPDIR (or /tmp) joined with "drav-gui.log".
std::string GuiLogPath();

// What the module needs from outside that tests replace.
struct LoggerHooks {
  std::function<bool()> clock_synchronized = isClockSynchronized;
  std::function<std::string()> boot_id = bootID;
  std::function<std::int64_t()> uptime = logger::uptime;
  // How often the clock is looked at until this boot's sessions are dated: a time
  // service that slews a small offset never steps the clock, so no step says when.
  std::chrono::milliseconds clock_recheck = std::chrono::seconds(10);
  // The most events the log keeps: at each start the oldest sessions are deleted whole
  // until it holds no more (some 20 MB; the log grows by a few MB a year).
  std::int64_t max_events = 200'000;
  // The journal command of the export; its standard output goes to `out_fd`.
  std::function<common::Status(int out_fd)> journal;
};

class Logger : public modframe::IDravModule {
 public:
  explicit Logger(LoggerHooks hooks = {});
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::string GetName() const override { return kModuleName; }
  // A log shown damaged (not a database, malformed, a failed page check, a journal past a
  // damaged frame) is set aside and rebuilt (see rebuildLog). One that cannot be opened
  // or written for another reason (a full or read-only storage, a file another process
  // holds) is kept for the next start, and so is one that not even a rebuild could
  // replace: events are then dispatched but not stored. A damaged log costs history,
  // never the printer's start.
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // Stores one event and dispatches it; the insert's error, when storing failed.
  common::Result<std::int64_t> _addEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data);
  // Runs a query that selects id, timestamp, source, code, additional_data.
  template <typename... Args>
  common::Result<std::vector<LoggerEvent>> queryEvents(const std::string& sql, const Args&... args);
  // The open database, or null once dropped.
  std::shared_ptr<Database> db() const;
  // Closes and deletes the database, then creates and initialises a fresh one with a
  // session of this start, so events are stored again without a restart.
  common::Status dropDatabase();
  // Fills in the wall-clock start of this boot's sessions once the clock is set.
  void updateSessionStarts();

  const std::string& dbFilePath() const { return dbFilePath_; }
  const std::string& currentBootID() const { return bootID_; }
  const env::Environment& environment() const { return env_; }

  // The export (event-log export): builds the archive in `directory`, which must lie on
  // a USB drive the USB mounter lists now (the archive holds the whole settings store
  // and event log); gives its path, also when the export failed.
  std::pair<std::string, common::Status> saveLogs(const std::string& directory);
  // Writes the archive to `destination`, a new file; with `device`, only onto that file
  // system.
  common::Status exportLogs(const std::string& destination, std::optional<std::uint64_t> device = std::nullopt);
  void exportCrashLogs();
  bool crashExportRunning() const { return crashExportRunning_.load(); }

 private:
  void dispatchEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data);
  void notificationLoop();
  bool queueEventNotification(const CreateEventRequest& request);
  void watchClockSteps();
  common::Status openAndInitialize();
  // Opens and checks the log, adds this start's session and its start-up event.
  common::Status openLog();
  // Builds a new log beside the damaged one from what can still be read of it, with this
  // start's session and the event that says it was rebuilt, then sets the damaged one
  // aside under a dated name and puts the new one in its place: a cut at any moment
  // leaves the damaged log to be rebuilt again or the new one whole.
  void rebuildLog(const common::Error& why);
  common::Status buildRebuiltLog(const std::string& path, const std::string& aside, bool journal_lost);
  void closeLog();
  common::Status createSession();
  void registerRoutes();
  void startTask(const char* name, std::function<void()> task);
  std::int64_t sinceStart() const;

  // Route handlers.
  void status(webengine::Context& c);
  void addEvent(webengine::Context& c);
  void getEvents(webengine::Context& c);
  void getEventsFromID(webengine::Context& c);
  void getSessionEvents(webengine::Context& c);
  void getSessions(webengine::Context& c);
  void getSession(webengine::Context& c);
  void drop(webengine::Context& c);
  void exportRoute(webengine::Context& c);
  void operationPrints(webengine::Context& c);
  void operationSamples(webengine::Context& c);

  LoggerHooks hooks_;
  std::string dbFilePath_;
  std::shared_ptr<Database> dbHandle_;
  mutable std::shared_mutex dbLock_;
  std::chrono::system_clock::time_point startedAtWall_;
  std::chrono::steady_clock::time_point startedAt_;
  std::string bootID_;
  // This boot's sessions have their wall-clock start.
  std::atomic<bool> sessionsDated_{false};
  std::shared_ptr<common::Channel<CreateEventRequest>> notificationQueue_;
  std::atomic<bool> crashExportRunning_{false};
  env::Environment env_;
  webengine::ModuleEngine engine_;

  // Inserts waiting for the next commit: whoever finds no commit running writes every
  // waiting insert in one transaction, so concurrent events share one flush to disk
  // and each caller is answered only once its event is durable.
  struct PendingInsert {
    std::int64_t timestamp;
    std::uint8_t source;
    std::uint32_t code;
    const std::string* data;
    std::optional<common::Result<std::int64_t>> result;
  };
  common::Result<std::int64_t> insertDurably(const std::shared_ptr<Database>& database, PendingInsert& insert);
  std::mutex commit_mu_;
  std::condition_variable commit_cv_;
  std::vector<PendingInsert*> waiting_;
  bool committing_ = false;

  // Tasks end when the module is destroyed (tests make many).
  common::Signal stopping_;
  int wake_fd_ = -1;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

std::shared_ptr<modframe::IDravModule> New();

// The event-log file under the persistent directory.
std::string DbPath(const env::Environment& env);

template <typename... Args>
common::Result<std::vector<LoggerEvent>> Logger::queryEvents(const std::string& sql, const Args&... args) {
  std::vector<LoggerEvent> events;
  auto database = db();
  if (!database) return events;
  RETURN_IF_ERROR(database->With([&](Connection& c) -> common::Status {
    auto st = TRY(c.Prepare(sql));
    st.BindAll(args...);
    while (TRY(st.Step())) {
      events.push_back(LoggerEvent{static_cast<std::uint64_t>(st.Int(0)), st.Int(1), static_cast<std::uint8_t>(st.Int(2)),
                                   static_cast<std::uint32_t>(st.Int(3)), st.Text(4)});
    }
    return common::Ok();
  }));
  return events;
}

}  // namespace varnod::modules::logger
