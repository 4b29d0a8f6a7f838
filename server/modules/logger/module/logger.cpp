/*
 * Stores events in an SQLite log divided into sessions, one per start, and serves them over HTTP.
 * Start opens the log, rebuilding it when it shows damage, then launches the clock watcher and
 * finally the web engine. An event travels from addEvent through a shared batch commit into the
 * database, and errors go on to a queue that a thread empties into the notification manager.
 * Handlers reach the database through db(), which is null while no log is open; events are then
 * dispatched but not stored. Event times count from Start, and sessions get their dates once the
 * wall clock is synchronized.
 */
#include "server/modules/logger/module/logger.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/fileutil.h"
#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/modframe/resolver.h"
#include "server/core/requests/generic_request.h"
#include "server/core/requests/request_error.h"
#include "server/modules/localization/models/localization.h"
#include "server/modules/logger/event_localization/event_localization.h"

namespace varnod::modules::logger {

namespace {

using requests::RequestError;

// Returns void so that a handler can answer and leave in one statement, as in "return Reply(c,
// 400, ...)".
void Reply(webengine::Context& c, int code, std::string message) {
  c.Error(RequestError{code, std::move(message), {}, nullptr}.ToError());
}

// "YYYY-MM-DD HH:MM:SS" as stored -> "YYYY-MM-DDTHH:MM:SSZ".
common::Result<std::string> SessionTime(const std::string& stored) {
  // The trailing %c catches leftovers: "2025-03-07 05:05:09" converts six fields and passes, while
  // the same text with a "Z" behind it converts seven and is refused. A second of 60 is accepted,
  // as a leap second has it.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  if (std::sscanf(stored.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6 || mo < 1 ||
      mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
    return common::Fail(kEventLogError, common::Sprintf("parsing time %q: not a date and time", stored));
  }
  return common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
}

// Reads by column position, so both queries that feed it must select id, last_log_id, timestamp,
// uptime in this order, and the statement must stand on a row. A timestamp that does not parse
// fails the whole session.
common::Result<LoggerSession> ReadSession(Stmt& st) {
  LoggerSession s;
  s.id = static_cast<std::uint64_t>(st.Int(0));
  s.last_log_id = static_cast<std::uint64_t>(st.Int(1));
  auto t = SessionTime(st.Text(2));
  if (!t) return common::Fail(t.error());
  s.timestamp = *t;
  s.uptime = st.Int(3);
  return s;
}

}  // namespace

// The path is worked out at the first call and kept for the life of the process, so a later change
// of TMPDIR has no effect. An empty TMPDIR counts as unset and gives /tmp/drav-gui.log.
std::string GuiLogPath() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return (std::filesystem::path(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") / "drav-gui.log").string();
  }();
  return path;
}

std::string DbPath(const env::Environment& env) {
  return (std::filesystem::path(env.Storage.PersistantPath) / kDbFileName).string();
}

Logger::Logger(LoggerHooks hooks) : hooks_(std::move(hooks)) {
  // The clock watcher polls this descriptor but reads only its timer, so once the destructor has
  // written to it, it stays readable. A stop signalled just before the watcher enters poll is
  // therefore not lost.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// The order matters. The stop flag, the wake descriptor and the closed queue release the
// background threads from their waits, and closing the engine ends the source of requests that
// could start new tasks. The database and wake_fd_ go last, because the clock watcher uses both
// until it is joined.
Logger::~Logger() {
  stopping_.Fire();
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  if (notificationQueue_) notificationQueue_->Close();
  if (engine_.engine) engine_.engine->Close();
  std::vector<std::thread> tasks;
  {
    // The threads are moved out under the lock and joined without it, because startTask takes the
    // same lock.
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
  if (auto database = db()) (void)database->Close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Threads started here are kept in tasks_ until the destructor joins them, so a task may use this
// object but has to end once stopping_ fires or the queue closes.
void Logger::startTask(const char* name, std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  tasks_.push_back(common::StartThread(name, std::move(task)));
}

// Nanoseconds on the steady clock, which a change of the wall clock does not move. An event stored
// with 3725000000000 happened 1 h 2 min 5 s after Start.
std::int64_t Logger::sinceStart() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - startedAt_).count();
}

// Hands out a share of the handle, so a Database that a drop or closeLog takes away stays
// allocated until its last user lets go. Such a user then meets kDatabaseClosed instead of a
// dangling pointer. The result is null when no log is open, which callers must check.
std::shared_ptr<Database> Logger::db() const {
  std::shared_lock lock(dbLock_);
  return dbHandle_;
}

// Brings the log to the point where events can be stored, or returns the error by which Start
// chooses between a rebuild and running without a log. The steps depend on each other: leftovers
// of a rebuild first, then the journal, then the database pages, and only then the first writes.
common::Status Logger::openLog() {
  // A rebuild cut short: the new log is whole once the damaged one has left its place
  // (it is written and closed first); otherwise the damaged log is rebuilt again.
  const std::string rebuilt = dbFilePath_ + kRebuildSuffix;
  if (::access(rebuilt.c_str(), F_OK) == 0) {
    if (::access(dbFilePath_.c_str(), F_OK) == 0) return common::Fail(kLogDamaged, "a rebuild of the event log was cut short");
    RETURN_IF_ERROR(MoveLog(rebuilt, dbFilePath_));
    SERVER_LOGF("[LOGGER] the rebuilt event log is put in place");
  }
  // SQLite reads a journal up to its first frame that does not check out and drops the
  // rest without a word; it is looked at before SQLite opens the file.
  if (auto lost = UnreadableJournalTransactions(dbFilePath_); !lost) {
    // A journal that cannot be inspected does not stop the start; the pages are still checked once
    // the file is open.
    SERVER_LOGF("[LOGGER] unable to read the journal of the event log: %v", lost.error());
  } else if (*lost > 0) {
    return common::Fail(common::Errorf(kJournalDamaged, "the journal holds %d transactions past a damaged frame", *lost));
  }
  {
    // The exclusive lock ends with this block because createSession calls db(), which locks
    // dbLock_ again; a thread already holding it would block itself.
    std::unique_lock lock(dbLock_);
    RETURN_IF_ERROR(openAndInitialize());
    RETURN_IF_ERROR(CheckPages(*dbHandle_));
  }
  if (auto st = createSession(); !st) {
    return common::Fail(common::Errorf(kEventLogError, "failed to create logger session: %w", st.error()));
  }
  // Pruning is housekeeping: when it fails, the log merely stays longer than max_events and the
  // start goes on.
  if (auto pruned = PruneOldestSessions(*db(), hooks_.max_events); !pruned) {
    SERVER_LOGF("[LOGGER] unable to delete the oldest sessions: %v", pruned.error());
  } else if (*pruned > 0) {
    SERVER_LOGF("[LOGGER] deleted the %d oldest events to keep at most %d", *pruned, hooks_.max_events);
  }
  // This comes after createSession because getSessionEvents gives a session the ids above its
  // last_log_id. The startup event thus belongs to the new session and not to the one before it.
  if (auto st = _addEvent(kSourceLogger, 0, ""); !st) {
    return common::Fail(common::Errorf(kEventLogError, "failed to create logger startup event: %w", st.error()));
  }
  return common::Ok();
}

// The handle is taken out under the lock but closed outside it, so callers of db() get null at
// once instead of waiting for Close.
void Logger::closeLog() {
  std::shared_ptr<Database> taken;
  {
    std::unique_lock lock(dbLock_);
    taken = std::move(dbHandle_);
    dbHandle_.reset();
  }
  if (taken) (void)taken->Close();
}

namespace {

// Inside an open transaction the row becomes durable with the caller's commit; without one, SQLite
// commits the statement by itself. The id is read on the same connection right after the insert,
// before another insert can replace it.
common::Result<std::int64_t> InsertOne(Connection& c, std::int64_t timestamp, std::uint8_t source, std::uint32_t code,
                                       const std::string& data) {
  auto ins = TRY(c.Prepare("INSERT INTO logs(timestamp, source, code, additional_data) VALUES (?, ?, ?, ?)"));
  ins.BindAll(timestamp, static_cast<std::int64_t>(source), static_cast<std::int64_t>(code), data);
  RETURN_IF_ERROR(ins.Run());
  return c.LastInsertId();
}

}  // namespace

// Writes a complete replacement log at path while the damaged one is still at dbFilePath_, where
// the salvage reads it. The name in aside is only recorded here; rebuildLog does the move
// afterwards, so both must use the same name.
common::Status Logger::buildRebuiltLog(const std::string& path, const std::string& aside, bool journal_lost) {
  // One an earlier rebuild left unfinished.
  RETURN_IF_ERROR(DeleteDbFiles(path));
  auto fresh = TRY(OpenInitialized(path));
  const Salvaged kept = SalvageDamagedLog(*fresh, dbFilePath_);
  const std::string name = std::filesystem::path(aside).filename().string();
  SERVER_LOGF("[LOGGER] %d events and %d sessions of the damaged event log carried over", kept.events, kept.sessions);
  // Set here as well as in createSession, because openLog may have failed before it reached
  // createSession, and updateSessionStarts and dropDatabase rely on bootID_.
  bootID_ = hooks_.boot_id();
  auto written = [&]() -> common::Status {
    (void)TRY(InsertSession(*fresh, bootID_, hooks_.uptime() - sinceStart()));
    const common::Json data = {{"events", std::to_string(kept.events)}, {"file", name}};
    // The startup event and the one that reports the rebuild share a transaction, so the new log
    // holds both or neither. The count is stored as text: 12 salvaged events give "events": "12".
    return fresh->With([&](Connection& c) -> common::Status {
      Tx tx(c);
      RETURN_IF_ERROR(tx.Begin());
      (void)TRY(InsertOne(c, sinceStart(), kSourceLogger, 0, ""));
      (void)TRY(InsertOne(c, sinceStart(), kSourceLogger, journal_lost ? kLogRebuiltJournalLostCode : kLogRebuiltCode,
                          data.dump()));
      return tx.Commit();
    });
  }();
  // The file is closed even when writing failed, and a failed close also fails the rebuild,
  // because the file is moved into place next and must be whole by then. The write error is
  // reported first, being the earlier one.
  auto closed = fresh->Close();
  if (!written) return written;
  return closed;
}

// Replaces a damaged log without deleting it. The new log is finished under its own name before
// the old one moves aside. A cut before that move leaves both files, and openLog has the rebuild
// done again; a cut between the two moves leaves only the new one, which openLog puts in place.
void Logger::rebuildLog(const common::Error& why) {
  SERVER_LOGF("[LOGGER] event log unusable, rebuilding it: %v", why);
  closeLog();
  const std::string rebuilt = dbFilePath_ + kRebuildSuffix;
  const std::string aside = DamagedLogName(dbFilePath_, std::chrono::system_clock::now());
  auto rebuild = [&]() -> common::Status {
    RETURN_IF_ERROR(buildRebuiltLog(rebuilt, aside, why.Is(kJournalDamaged)));
    RETURN_IF_ERROR(MoveLog(dbFilePath_, aside));
    RETURN_IF_ERROR(MoveLog(rebuilt, dbFilePath_));
    // The swap must survive a power cut, or the next start finds neither log in place.
    if (auto st = common::SyncDirectory(std::filesystem::path(dbFilePath_).parent_path().string()); !st) {
      SERVER_LOGF("[LOGGER] unable to sync the event log's directory: %v", st.error());
    }
    // Held until the lambda returns, so closeLog and updateSessionStarts below can take dbLock_
    // themselves.
    std::unique_lock lock(dbLock_);
    return openAndInitialize();
  };
  if (auto st = rebuild(); !st) {
    SERVER_LOGF("[LOGGER] events are not stored until the next start: %v", st.error());
    // From here db() returns null: events still reach dispatchEvent, and _addEvent reports success
    // with id 0.
    closeLog();
    return;
  }
  SERVER_LOGF("[LOGGER] damaged event log kept as %s", std::filesystem::path(aside).filename().string());
  updateSessionStarts();
}

// The caller must hold dbLock_ exclusively, since this replaces dbHandle_ without locking. When
// opening fails, the handle keeps its former value.
common::Status Logger::openAndInitialize() {
  dbHandle_ = TRY(OpenInitialized(dbFilePath_));
  return common::Ok();
}

common::Status Logger::createSession() {
  bootID_ = hooks_.boot_id();
  // The machine's uptime at the moment of Start, in nanoseconds: with an uptime of 100 s now and 2
  // s gone since Start, the session gets 98 s. Event times count from the same moment, so the two
  // can be added.
  const std::int64_t at_start = hooks_.uptime() - sinceStart();
  auto database = db();
  if (!database) return common::Fail(kDatabaseClosed, "sql: database is closed");
  auto id = InsertSession(*database, bootID_, at_start);
  if (!id) return common::Fail(id.error());
  updateSessionStarts();
  return common::Ok();
}

// Does nothing until the clock is synchronized, since dates taken from an unset clock would be
// wrong. It may run repeatedly: the watcher calls it again after a clock step, and a failed
// attempt does not set sessionsDated_.
void Logger::updateSessionStarts() {
  if (!hooks_.clock_synchronized()) return;
  auto database = db();
  if (!database) return;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The Unix time of the boot, in seconds: at 1000000 with an uptime of 600 s it is 999400. The
  // uptime comes in nanoseconds, hence the division.
  const double boot_time = now - static_cast<double>(hooks_.uptime()) / 1e9;
  if (auto st = SetSessionStarts(*database, bootID_, boot_time); !st) {
    SERVER_LOGF("[LOGGER] unable to update session starts: %v", st.error());
    return;
  }
  sessionsDated_ = true;
}

void Logger::Start(int port, env::Environment env) {
  startedAtWall_ = std::chrono::system_clock::now();
  // Must be set before openLog, which stamps the session and the startup event through
  // sinceStart().
  startedAt_ = std::chrono::steady_clock::now();
  env_ = std::move(env);
  dbFilePath_ = DbPath(env_);

  // When the process runs to export the API description, no queue, log or thread is created. That
  // is why the destructor and dispatchEvent test notificationQueue_ for null.
  if (webengine::OpenApiExportDir().empty()) {
    notificationQueue_ = std::make_shared<common::Channel<CreateEventRequest>>(kNotificationQueueSize);
    startTask("logger-notify", [this] { notificationLoop(); });
    if (auto st = openLog(); !st) {
      if (ShowsDamage(st.error())) {
        rebuildLog(st.error());
      } else {
        // Not the file's fault: it is used again at the next start.
        SERVER_LOGF("[LOGGER] events are not stored until the next start: %v", st.error());
        closeLog();
      }
    }
    // Started after the log is opened or rebuilt, since both write bootID_ without a lock and this
    // thread reads it.
    startTask("logger-clock", [this] { watchClockSteps(); });
  }

  // The engine comes last, so the first request already finds the log open, rebuilt or given up.
  engine_ = webengine::NewModuleEngine(GetName());
  engine_.engine->Use(webengine::PrivateAuthValidator(env_.Communication.PrivateCommsToken));
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

void Logger::registerRoutes() {
  using webengine::Docs;
  // The handlers capture this, so the engine has to be closed before the members they use are
  // destroyed.
  auto r = engine_.docs->Routes();
  r.GET("/", [this](webengine::Context& c) { status(c); }, Docs::Doc("Module status (ModuleStatus)", {{200, "ModuleStatus"}}));
  r.PUT("/add_event", [this](webengine::Context& c) { addEvent(c); },
        Docs::Doc("Adds an event (CreateEventRequest)", {{200, "stored"}, {400, "bad request"}, {500, "not stored"}}));
  r.PUT("/get_events", [this](webengine::Context& c) { getEvents(c); },
        Docs::Doc("A page of events (GetEventsRequest -> GetEventsResponse)", {{200, "GetEventsResponse"}, {400, "bad request"}}));
  r.PUT("/get_events_from_id", [this](webengine::Context& c) { getEventsFromID(c); },
        Docs::Doc("Events from an id on (GetEventsFromIDRequest -> GetEventsResponse)", {{200, "GetEventsResponse"}}));
  r.PUT("/get_session_events", [this](webengine::Context& c) { getSessionEvents(c); },
        Docs::Doc("Events of a session (GetSessionEventsRequest -> GetEventsResponse)", {{200, "GetEventsResponse"}, {404, "no session"}}));
  r.PUT("/get_events_by_session", [this](webengine::Context& c) { getSessionEvents(c); },
        Docs::Doc("Events of a session (GetSessionEventsRequest -> GetEventsResponse)", {{200, "GetEventsResponse"}, {404, "no session"}}));
  r.GET("/get_sessions", [this](webengine::Context& c) { getSessions(c); },
        Docs::Doc("Every boot session (GetSessionsResponse)", {{200, "GetSessionsResponse"}}));
  r.PUT("/get_session", [this](webengine::Context& c) { getSession(c); },
        Docs::Doc("One session (GetSessionRequest -> GetSessionResponse)", {{200, "GetSessionResponse"}, {404, "no session"}}));
  r.PUT("/drop", [this](webengine::Context& c) { drop(c); },
        Docs::Doc("Empties the event log (needs the private token)", {{200, "dropped"}, {403, "no private token"}, {500, "failed"}}));
  r.POST("/export", [this](webengine::Context& c) { exportRoute(c); },
         Docs::Doc("Exports the diagnostic archive (ExportRequest -> ExportResponse)", {{200, "ExportResponse"}, {400, "bad request"}, {500, "failed"}}));
  r.POST("/operation_samples", [this](webengine::Context& c) { operationSamples(c); },
         Docs::Doc("A page of a print's time line (OperationSamplesRequest -> OperationSamplesResponse)", {{200, "OperationSamplesResponse"}, {404, "no print"}}));
  r.POST("/operation_prints", [this](webengine::Context& c) { operationPrints(c); },
         Docs::Doc("A page of prints (OperationPrintsRequest -> OperationPrintsResponse)", {{200, "OperationPrintsResponse"}}));
}

// ---- Events ---------------------------------------------------------------------------

common::Result<std::int64_t> Logger::_addEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data) {
  auto database = db();
  if (!database) {
    dispatchEvent(source, code, additional_data);
    return 0;
  }
  // The time is taken before waiting for the commit, so a slow disk does not shift it. Only a
  // pointer to the text is kept, which holds because insertDurably returns after the insert has
  // its result.
  PendingInsert insert{sinceStart(), source, code, &additional_data, std::nullopt};
  auto id = insertDurably(database, insert);
  // An error the log cannot keep must still reach the user.
  dispatchEvent(source, code, additional_data);
  return id;
}

// Groups concurrent inserts into one transaction. A caller that finds no commit running becomes
// the writer and takes all waiting inserts, its own among them; the others sleep until their
// result is set. If A is writing when B and C arrive, whichever of those two wakes first commits
// both rows together. The pointers in waiting_ refer to the callers' stack frames, which last
// until the result is there.
common::Result<std::int64_t> Logger::insertDurably(const std::shared_ptr<Database>& database, PendingInsert& insert) {
  std::unique_lock lock(commit_mu_);
  waiting_.push_back(&insert);
  while (!insert.result) {
    if (committing_) {
      // Waking up does not mean this insert was in the batch just finished, so the loop tests the
      // result again and may make this caller the next writer.
      commit_cv_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<PendingInsert*> batch;
    batch.swap(waiting_);
    // The database is written without the lock, so new callers can queue up meanwhile; committing_
    // keeps them from starting a second batch.
    lock.unlock();
    // Results are handed over under the lock: waiters read them there.
    std::vector<common::Result<std::int64_t>> results;
    auto st = database->With([&](Connection& c) -> common::Status {
      Tx tx(c);
      RETURN_IF_ERROR(tx.Begin());
      std::vector<common::Result<std::int64_t>> ids;
      for (PendingInsert* p : batch) ids.push_back(TRY(InsertOne(c, p->timestamp, p->source, p->code, *p->data)));
      RETURN_IF_ERROR(tx.Commit());
      // Ids are passed on only after the commit succeeded, so no caller receives the id of a row
      // that was undone.
      results = std::move(ids);
      return common::Ok();
    });
    if (!st) {
      // One bad insert must not fail the others: each is tried on its own.
      results.clear();
      for (PendingInsert* p : batch) {
        common::Result<std::int64_t> one = common::Fail(st.error());
        auto ran = database->With([&](Connection& c) -> common::Status {
          one = InsertOne(c, p->timestamp, p->source, p->code, *p->data);
          return common::Ok();
        });
        if (!ran) one = common::Fail(ran.error());
        results.push_back(std::move(one));
      }
    }
    lock.lock();
    // There is one result per insert in the same order, in the batch case and in the one-by-one
    // case alike, so the index pairs them.
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->result = std::move(results[i]);
    committing_ = false;
    commit_cv_.notify_all();
  }
  return *insert.result;
}

// Levels other than error and fatal error end here. The call can hold its caller for up to ten
// seconds when the queue is full.
void Logger::dispatchEvent(std::uint8_t source, std::uint32_t code, const std::string& additional_data) {
  const LogLevel level = LevelOf(code);
  if (level != LogLevel::kError && level != LogLevel::kFatalError) return;
  if (notificationQueue_) {
    // A full queue means the notification manager has been unreachable for 100
    // notifications; the event is stored, so the caller is not held for ever.
    if (!notificationQueue_->SendFor(CreateEventRequest{source, code, additional_data}, std::chrono::seconds(10))) {
      SERVER_LOGF("[LOGGER] notification queue is full, notification of event %s dropped",
                  CodeToString(ParseEventCode(code)));
    }
  }
  if (level == LogLevel::kFatalError) {
    bool expected = false;
    // The exchange lets one thread through: while the flag is set, further fatal events start no
    // second export.
    if (crashExportRunning_.compare_exchange_strong(expected, true)) {
      startTask("logger-crashexp", [this] { exportCrashLogs(); });
    }
  }
}

// Handles one event at a time, so notifications keep their order and an undelivered one holds up
// those behind it. It ends when the queue is closed or when the module stops during a retry.
void Logger::notificationLoop() {
  while (auto request = notificationQueue_->Recv()) {
    if (!queueEventNotification(*request)) return;
  }
}

// Retries about once a second until the notification manager accepts the note, and returns false
// only because of a stop. The ports are resolved anew in each round, so a module that comes up
// late or elsewhere is still found.
bool Logger::queueEventNotification(const CreateEventRequest& request) {
  while (!stopping_.Fired()) {
    const int localization_port = modframe::ResolveModule("localization");
    common::Json reply;
    auto st = requests::GenericRequest(localization_port, "/locale", "GET", std::nullopt, nullptr, &reply);
    std::optional<localization::Localization> locale;
    // An empty object or another kind of JSON counts as no locale yet and leads to another round,
    // just like a failed request.
    if (st && reply.is_object() && !reply.empty()) {
      try {
        locale = reply.get<localization::Localization>();
      } catch (const std::exception& e) {
        st = common::Fail(common::Errorf(kEventLogError, "decode locale: %s", std::string(e.what())));
      }
    }
    if (locale) {
      const int manager = modframe::ResolveModule("notification-manager");
      // The zeros stand for id and timestamp, which a queued request does not carry.
      const LoggerEvent event{0, 0, request.source, request.code, request.additional_data};
      const common::Json note = CreateEventNotification(event, *locale);
      st = requests::GenericRequest(manager, "/", "POST", std::optional<common::Json>(note));
      if (st) return true;
    }
    if (!st) {
      SERVER_LOGF("[LOGGER] unable to queue event notification: %v", st.error());
    } else {
      SERVER_LOGF("[LOGGER] unable to queue event notification: %v", nullptr);
    }
    if (stopping_.WaitFor(std::chrono::seconds(1))) return false;
  }
  return false;
}

// ---- Clock steps ----------------------------------------------------------------------

void Logger::watchClockSteps() {
  // Non-blocking, because poll may return for wake_fd_ alone, and a blocking read of the timer
  // would then hang the thread.
  const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) {
    SERVER_LOGF("[LOGGER] unable to watch clock steps: %v", common::Error(kEventLogError, std::strerror(errno)));
    return;
  }
  itimerspec spec{};
  spec.it_value.tv_sec = 2147483647;
  // The timer is armed for its cancellation rather than its expiry: with TFD_TIMER_CANCEL_ON_SET,
  // a jump of the real-time clock makes the pending read fail with ECANCELED.
  if (::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) != 0) {
    SERVER_LOGF("[LOGGER] unable to watch clock steps: %v", common::Error(kEventLogError, std::strerror(errno)));
    ::close(fd);
    return;
  }
  // Called after arming, so no step falls into a gap: an earlier one is covered by this call and a
  // later one cancels the timer.
  updateSessionStarts();
  std::string why = "stopped";
  while (!stopping_.Fired()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // A clock can become synchronized without a jump, which the timer does not report. Until the
    // sessions are dated, poll therefore wakes every clock_recheck; afterwards it waits without
    // limit for a step or a stop.
    const int timeout = sessionsDated_ ? -1 : static_cast<int>(hooks_.clock_recheck.count());
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why = std::strerror(errno);
      break;
    }
    if (stopping_.Fired()) break;
    if (ready == 0) {
      updateSessionStarts();
      continue;
    }
    std::uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof expirations) < 0) {
      if (errno == ECANCELED) {
        updateSessionStarts();
        continue;
      }
      // Nothing to read from the timer, or an interrupted call: neither says anything about the
      // clock, so the loop waits again.
      if (errno == EAGAIN || errno == EINTR) continue;
      why = std::strerror(errno);
      break;
    }
  }
  // A module being destroyed stops quietly; any other end is worth a line.
  if (!stopping_.Fired()) SERVER_LOGF("[LOGGER] stopped watching clock steps: %v", common::Error(kEventLogError, why));
  ::close(fd);
}

// ---- Drop -----------------------------------------------------------------------------

common::Status Logger::dropDatabase() {
  // Held through close, delete and reopen, so callers of db() wait and then see either the fresh
  // log or none. Requests that already hold the old handle find it closed.
  std::unique_lock lock(dbLock_);
  std::shared_ptr<Database> taken = std::move(dbHandle_);
  dbHandle_.reset();
  std::vector<common::Error> errors;
  if (taken) {
    if (auto st = taken->Close(); !st) errors.push_back(st.error());
  }
  if (auto st = DeleteDbFiles(dbFilePath_); !st) errors.push_back(st.error());
  if (errors.empty()) {
    // A fresh log at once, with a session of this start on the same time scale, so
    // nothing reported after the drop is lost.
    if (auto st = openAndInitialize(); !st) {
      errors.push_back(st.error());
    } else {
      const std::int64_t at_start = hooks_.uptime() - sinceStart();
      // Inserts directly instead of through createSession, which would call db() and lock dbLock_
      // a second time. For the same reason the lock is released before updateSessionStarts.
      if (auto id = InsertSession(*dbHandle_, bootID_, at_start); !id) errors.push_back(id.error());
    }
  }
  lock.unlock();
  if (errors.empty()) {
    updateSessionStarts();
    return common::Ok();
  }
  std::string text;
  // Failures to close and to delete can both occur; their messages are joined by a line break.
  for (const auto& e : errors) text += (text.empty() ? "" : "\n") + e.Message();
  return common::Fail(kEventLogError, text);
}

// ---- Routes ---------------------------------------------------------------------------

void Logger::status(webengine::Context& c) { c.JSON(200, fileutil::ModuleStatus{1, kModuleName}); }

void Logger::addEvent(webengine::Context& c) {
  auto request = DecodeRecord<CreateEventRequest>(c.Body());
  if (!request) return Reply(c, 400, "Failed to parse request as CreateEventRequest model");
  // A 500 means the event was not stored; an error event has been handed to the notification queue
  // by then all the same.
  if (auto id = _addEvent(request->source, request->code, request->additional_data); !id) {
    return Reply(c, 500, common::Sprintf("Failed to insert event into database: %v", id.error()));
  }
  c.Status(200);
}

void Logger::getEvents(webengine::Context& c) {
  auto request = DecodeRecord<GetEventsRequest>(c.Body());
  if (!request) return Reply(c, 400, "Failed to parse request as GetEventsRequest model");
  GetEventsRequest r = *request;
  // Zero and empty values select defaults: limit 0 with no order gives the ten events with the
  // highest ids, newest first.
  if (r.limit == 0) r.limit = 10;
  if (r.offset < 0) r.offset = 0;
  if (r.order_by.empty()) r.order_by = "id";
  if (r.order_dir.empty()) r.order_dir = "desc";
  if (r.order_by != "timestamp" && r.order_by != "id") {
    return Reply(c, 400, "Invalid 'order_by' parameter. Valid values: 'timestamp', 'id'.");
  }
  if (r.order_dir != "asc" && r.order_dir != "desc") {
    return Reply(c, 400, "Invalid 'order_dir' parameter. Valid values: 'asc', 'desc'.");
  }
  GetEventsResponse out;
  out.offset = r.offset;
  out.limit = r.limit;
  // Without a database the answer is still 200, with a total of 0 and no events. The count and the
  // page are separate queries, so an event added between them can make the two differ by one.
  if (auto database = db()) {
    auto counted = database->With([&](Connection& conn) -> common::Status {
      auto st = TRY(conn.Prepare("SELECT COUNT(*) FROM logs"));
      if (TRY(st.Step())) out.total = st.Int(0);
      return common::Ok();
    });
    if (!counted) return Reply(c, 500, common::Sprintf("Failed to count events: %v", counted.error()));
    // Only the two accepted words ever reach the query text.
    auto events = queryEvents("SELECT id, timestamp, source, code, additional_data FROM logs ORDER BY " + r.order_by + " " +
                                  r.order_dir + " LIMIT ? OFFSET ?",
                              r.limit, r.offset);
    if (!events) return Reply(c, 500, common::Sprintf("Failed to query events: %v", events.error()));
    out.events = std::move(*events);
  }
  c.JSON(200, out);
}

void Logger::getEventsFromID(webengine::Context& c) {
  auto request = DecodeRecord<GetEventsFromIDRequest>(c.Body());
  if (!request) return Reply(c, 400, "Failed to parse request as GetEventsFromIDRequest model");
  // The id itself is included, so a reader that has seen event 41 asks for 42. There is no limit,
  // and total is simply the number of events returned.
  auto events = queryEvents("SELECT id, timestamp, source, code, additional_data FROM logs WHERE id >= ? ORDER BY id ASC",
                            request->id);
  if (!events) return Reply(c, 500, common::Sprintf("Failed to query events: %v", events.error()));
  GetEventsResponse out;
  out.events = std::move(*events);
  out.total = static_cast<std::int64_t>(out.events.size());
  out.limit = out.events.size();
  c.JSON(200, out);
}

// A session stores the last event id that existed before it, so its events lie above that id and
// up to the next session's last_log_id. If session 3 holds 120 and session 4 holds 150, session 3
// owns the ids 121 to 150.
void Logger::getSessionEvents(webengine::Context& c) {
  auto request = DecodeRecord<GetSessionEventsRequest>(c.Body());
  if (!request) return Reply(c, 400, "Failed to parse request as GetSessionEventsRequest model");
  GetSessionEventsRequest r = *request;
  if (r.offset < 0) r.offset = 0;
  auto database = db();
  const std::string missing = common::Sprintf("Logger session %d does not exist", r.session_id);
  if (!database) return Reply(c, 404, missing);

  std::optional<std::int64_t> first, bound;
  GetEventsResponse out;
  int failed_code = 0;
  std::string failed;
  auto st = database->With([&](Connection& conn) -> common::Status {
    // A Status has no room for the HTTP code, so code and text are left in the outer variables. A
    // failed_code still 0 afterwards means that With itself failed.
    auto fail = [&](int code, std::string text) {
      failed_code = code;
      failed = std::move(text);
      return common::Fail(kEventLogError, failed);
    };
    {
      auto s = conn.Prepare("SELECT last_log_id FROM sessions WHERE id = ?");
      if (!s) return fail(500, common::Sprintf("Failed to query session: %v", s.error()));
      s->BindAll(r.session_id);
      auto row = s->Step();
      if (!row) return fail(500, common::Sprintf("Failed to query session: %v", row.error()));
      if (!*row) return fail(404, missing);
      first = s->Int(0);
    }
    {
      // Looks for the next higher id rather than id + 1, because deleted sessions may leave gaps.
      // The newest session finds no row, and its range then runs to INT64_MAX.
      auto s = conn.Prepare("SELECT last_log_id FROM sessions WHERE id > ? ORDER BY id LIMIT 1");
      if (!s) return fail(500, common::Sprintf("Failed to query the next session: %v", s.error()));
      s->BindAll(r.session_id);
      auto row = s->Step();
      if (!row) return fail(500, common::Sprintf("Failed to query the next session: %v", row.error()));
      if (*row) bound = s->Int(0);
    }
    const std::int64_t upper = bound.value_or(INT64_MAX);
    {
      auto s = conn.Prepare("SELECT COUNT(*) FROM logs WHERE id > ? AND id <= ?");
      if (!s) return fail(500, common::Sprintf("Failed to count session events: %v", s.error()));
      s->BindAll(*first, upper);
      auto row = s->Step();
      if (!row) return fail(500, common::Sprintf("Failed to count session events: %v", row.error()));
      out.total = s->Int(0);
    }
    // SQLite reads a negative LIMIT as no limit, so 0 becomes -1. Larger values are capped at
    // INT64_MAX, since converting them unchanged would make them negative and lift the limit.
    const std::int64_t limit = r.limit != 0 ? static_cast<std::int64_t>(std::min<std::uint64_t>(r.limit, INT64_MAX)) : -1;
    auto s = conn.Prepare(
        "SELECT id, timestamp, source, code, additional_data FROM logs WHERE id > ? AND id <= ? ORDER BY id ASC "
        "LIMIT ? OFFSET ?");
    if (!s) return fail(500, common::Sprintf("Failed to query session events: %v", s.error()));
    s->BindAll(*first, upper, limit, r.offset);
    for (;;) {
      auto row = s->Step();
      if (!row) return fail(500, common::Sprintf("Failed to query session events: %v", row.error()));
      if (!*row) break;
      out.events.push_back(LoggerEvent{static_cast<std::uint64_t>(s->Int(0)), s->Int(1), static_cast<std::uint8_t>(s->Int(2)),
                                       static_cast<std::uint32_t>(s->Int(3)), s->Text(4)});
    }
    return common::Ok();
  });
  if (!st) {
    if (failed_code == 0) {
      // The log was closed between db() and the query; the answer is the same 404 as when no log
      // was open at the start.
      if (st.error().Is(kDatabaseClosed)) return Reply(c, 404, missing);
      return Reply(c, 500, common::Sprintf("Failed to query session: %v", st.error()));
    }
    return Reply(c, failed_code, failed);
  }
  out.offset = r.offset;
  out.limit = r.limit != 0 ? r.limit : out.events.size();
  c.JSON(200, out);
}

void Logger::getSessions(webengine::Context& c) {
  GetSessionsResponse out;
  std::string failed;
  if (auto database = db()) {
    auto st = database->With([&](Connection& conn) -> common::Status {
      auto s = conn.Prepare("SELECT id, last_log_id, timestamp, uptime FROM sessions ORDER BY id ASC");
      if (!s) {
        failed = common::Sprintf("Failed to query sessions: %v", s.error());
        return common::Fail(s.error());
      }
      for (;;) {
        auto row = s->Step();
        if (!row) {
          failed = common::Sprintf("Failed to iterate sessions: %v", row.error());
          return common::Fail(row.error());
        }
        if (!*row) break;
        auto session = ReadSession(*s);
        if (!session) {
          failed = common::Sprintf("Failed to parse session timestamp: %v", session.error());
          return common::Fail(session.error());
        }
        out.sessions.push_back(std::move(*session));
      }
      return common::Ok();
    });
    if (!st) {
      // A log closed during the query looks like an empty one, so sessions already read are
      // dropped rather than sent as a partial list.
      if (st.error().Is(kDatabaseClosed)) out.sessions.clear();
      else return Reply(c, 500, failed.empty() ? common::Sprintf("Failed to query sessions: %v", st.error()) : failed);
    }
  }
  c.JSON(200, out);
}

void Logger::getSession(webengine::Context& c) {
  auto request = DecodeRecord<GetSessionRequest>(c.Body());
  if (!request) return Reply(c, 400, "Failed to parse request as GetSessionRequest model");
  const std::string missing = common::Sprintf("Logger session %d does not exist", request->id);
  auto database = db();
  if (!database) return Reply(c, 404, missing);
  std::optional<LoggerSession> found;
  std::string failed;
  auto st = database->With([&](Connection& conn) -> common::Status {
    auto s = TRY(conn.Prepare("SELECT id, last_log_id, timestamp, uptime FROM sessions WHERE id = ?"));
    s.BindAll(request->id);
    // No row is not an error here: found stays empty and becomes the 404 below, while an
    // unreadable timestamp gives a 500.
    if (!TRY(s.Step())) return common::Ok();
    auto session = ReadSession(s);
    if (!session) {
      failed = common::Sprintf("Failed to parse session timestamp: %v", session.error());
      return common::Fail(session.error());
    }
    found = std::move(*session);
    return common::Ok();
  });
  if (!st) {
    if (st.error().Is(kDatabaseClosed)) return Reply(c, 404, missing);
    return Reply(c, 500, failed.empty() ? common::Sprintf("Failed to query session: %v", st.error()) : failed);
  }
  if (!found) return Reply(c, 404, missing);
  c.JSON(200, GetSessionResponse{*found});
}

void Logger::drop(webengine::Context& c) {
  // Dropping erases every user's history: only the server's own modules, which hold
  // the process's private token, may ask for it.
  if (!webengine::HasPrivateAuth(c)) return Reply(c, 403, "Dropping the event log needs the private token");
  if (auto st = dropDatabase(); !st) return Reply(c, 500, common::Sprintf("Failed to drop logger database: %v", st.error()));
  c.Status(200);
}

void Logger::exportRoute(webengine::Context& c) {
  auto request = DecodeRecord<ExportRequest>(c.Body());
  if (!request || request->path.empty()) return Reply(c, 400, "Failed to parse request as ExportRequest model");
  auto [file, st] = saveLogs(request->path);
  // A refused path gets its own code and its message unchanged; the prefix "Failed to export logs"
  // is left to the remaining failures.
  if (!st && st.error().Is(kExportPathRefused)) return Reply(c, 403, st.error().Message());
  if (!st) return Reply(c, 500, common::Sprintf("Failed to export logs: %v", st.error()));
  c.JSON(200, ExportResponse{file});
}

// Construction creates no more than the wake descriptor; the log, the threads and the HTTP server
// wait for Start.
std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<Logger>(); }

}  // namespace varnod::modules::logger
