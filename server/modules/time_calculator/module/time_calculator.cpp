/*
 * Runs print-time calculations as background sessions that HTTP callers start, poll and cancel by
 * id. A route builds a calculation with its inputs and hands it to the registry, which returns an
 * id without waiting; a detached task then runs the calculation, while a second task cancels the
 * session when polling stops. Sessions, their order of arrival and their watchdogs are shared
 * under mu_, and the methods ending in Locked expect the caller to hold it. Where both locks are
 * needed, mu_ is taken before a watchdog's own mutex. On destruction the registry signals cancel
 * first and then waits for its tasks.
 */
#include "server/modules/time_calculator/module/time_calculator.h"

#include <algorithm>
#include <condition_variable>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/modules/fs_streamer/module/fs_streamer.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::modules::time_calculator {

namespace {

// For refusals worded in this module; errors from the line streamer go to the caller unchanged
// instead.
common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

// Whole seconds print as seconds, the rest as milliseconds: 3000 gives 3s, 1500 gives 1500ms.
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return common::Sprintf("%ds", static_cast<std::int64_t>(d.count() / 1000));
  return common::Sprintf("%dms", static_cast<std::int64_t>(d.count()));
}

}  // namespace

// Shared by the registry and its tasks, so it outlives eviction: a calculation still running keeps
// its data and signal, though its result is then dropped. data and failed change under mu_;
// data.ID is fixed before the session is published and can be read without the lock.
struct SessionRegistry::Session {
  TimeCalculationSessionData data;
  CancelSignal cancel = std::make_shared<common::Signal>();
  // The calculation ended with an error of its own (not a cancel) or a panic.
  bool failed = false;
};

// polled is a flag and not just a wake-up, so a read that arrives before the task has begun to
// wait still counts. stopped is never cleared once set.
struct SessionRegistry::Watchdog {
  std::mutex mu;
  std::condition_variable cv;
  bool polled = false;
  bool stopped = false;
};

SessionRegistry::~SessionRegistry() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) {
      if (!s->data.Cancelled && s->data.Progress < 100) {
        s->data.Cancelled = true;
        s->cancel->Fire();
      }
    }
    for (auto& [id, w] : watchdogs_) {
      std::lock_guard wl(w->mu);
      w->stopped = true;
      w->cv.notify_all();
    }
    watchdogs_.clear();
  }
  // Waits outside the lock: a calculation takes mu_ in Run to store its result, so waiting with
  // mu_ held could never end.
  Join();
}

void SessionRegistry::Join() { tasks_.Wait(); }

void SessionRegistry::Spawn(const char* name, std::function<void()> fn) {
  // Detached, so that nothing is kept per finished task; the wait group counts them.
  tasks_.Add();
  // The count goes up before the thread starts; otherwise Join could see zero and return with the
  // task still to run.
  common::StartThread(name, [this, fn = std::move(fn)] {
    fn();
    tasks_.Done();
  }).detach();
}

std::size_t SessionRegistry::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

// Finds the session named by cache_key or makes a new one; the flag tells Start whether to launch
// a calculation. An empty key gets a random id, so two such requests do not share a session.
common::Result<std::pair<std::shared_ptr<SessionRegistry::Session>, bool>> SessionRegistry::CreateLocked(
    const std::string& cache_key, const std::string& path) {
  std::string id = cache_key;
  if (!cache_key.empty()) {
    if (auto it = sessions_.find(cache_key); it != sessions_.end()) {
      if (!it->second) return common::Fail(common::Errorf(kSessionError, "time calculation session %q has invalid data", cache_key));
      // A calculation that failed (a worker that did not start, a slow drive) is no
      // result to serve again: it is calculated anew like a cancelled one.
      if (!it->second->failed && (!it->second->data.Cancelled || it->second->data.Progress > 99)) {
        return std::make_pair(it->second, false);
      }
      // Removing the old entry keeps its id from standing twice in order_. A task of the old
      // session that is still running later finds itself replaced and drops its result.
      EvictLocked(cache_key);
    }
  } else {
    do {
      id = fileutil::RandToken(16);
      if (id.empty()) return common::Fail(kSessionError, "unable to create a time calculation session ID");
    } while (sessions_.contains(id));
  }
  auto s = std::make_shared<Session>();
  s->data.ID = id;
  s->data.TaskPath = path;
  // Keeps this value when the request brought no start time.
  s->data.CommandHitTime = kZeroTime;
  sessions_[id] = s;
  order_.push_back(id);
  // Runs after the insert, so 11 sessions exist for a moment. The new one is unfinished and last
  // in order, so it is not the one chosen.
  EvictSessionsLocked();
  StartWatchdogLocked(s);
  return std::make_pair(s, true);
}

// An id without a session counts as finished too, so such a leftover in order_ is picked ahead of
// a running calculation.
bool SessionRegistry::FinishedLocked(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() || !it->second || it->second->data.Progress >= 100 || it->second->data.Cancelled;
}

void SessionRegistry::EvictSessionsLocked() {
  while (order_.size() > kMaxSessions) {
    // A copy, because EvictLocked erases the string from order_ and goes on using the id. The
    // front is the fallback: with 11 sessions all running the oldest is cancelled, but if only the
    // third has finished, the third goes.
    std::string victim = order_.front();
    for (const std::string& id : order_) {
      if (FinishedLocked(id)) {
        victim = id;
        break;
      }
    }
    EvictLocked(victim);
  }
}

// An unfinished calculation is told to stop but not waited for; it ends on its own later.
void SessionRegistry::EvictLocked(const std::string& id) {
  if (auto it = std::find(order_.begin(), order_.end(), id); it != order_.end()) order_.erase(it);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    if (it->second && !it->second->data.Cancelled && it->second->data.Progress < 100) {
      it->second->data.Cancelled = true;
      it->second->cancel->Fire();
    }
    sessions_.erase(it);
  }
  StopWatchdogLocked(id);
}

void SessionRegistry::StartWatchdogLocked(const std::shared_ptr<Session>& s) {
  auto w = std::make_shared<Watchdog>();
  watchdogs_[s->data.ID] = w;
  // The task holds w and s itself, so both stay valid after the maps drop them.
  Spawn("tcalc-watch", [this, w, s] {
    std::unique_lock lock(w->mu);
    for (;;) {
      // Each turn waits a full period anew: with 3 s and a read at 2 s, the deadline moves to 5 s
      // after the start. The result is false only when the period passed with neither a read nor a
      // stop.
      const bool woke = w->cv.wait_for(lock, watchdog_, [&] { return w->polled || w->stopped; });
      if (w->stopped) return;
      if (woke) {
        w->polled = false;
        continue;
      }
      // CancelInstance takes mu_ and ends in StopWatchdogLocked, which locks this same mutex;
      // keeping it held here would deadlock.
      lock.unlock();
      if (CancelInstance(s)) {
        SERVER_LOGF("[tcalc] session %s cancelled after %s without polling", s->data.ID, DurationText(watchdog_));
      }
      return;
    }
  });
}

void SessionRegistry::PollLocked(const std::string& id) {
  // A finished or cancelled session has no watchdog left, so reading it then has no effect here.
  if (auto it = watchdogs_.find(id); it != watchdogs_.end()) {
    std::lock_guard wl(it->second->mu);
    it->second->polled = true;
    it->second->cv.notify_all();
  }
}

void SessionRegistry::StopWatchdogLocked(const std::string& id) {
  if (auto it = watchdogs_.find(id); it != watchdogs_.end()) {
    {
      // The inner block releases the mutex before the erase, which may drop the last reference and
      // destroy it.
      std::lock_guard wl(it->second->mu);
      it->second->stopped = true;
      it->second->cv.notify_all();
    }
    watchdogs_.erase(it);
  }
}

// Cancelling twice succeeds and fires the signal once; a session at 100 gives an error and keeps
// its result. The entry stays registered, so the cancelled state can still be read.
common::Status SessionRegistry::CancelLocked(const std::string& id, Session& s) {
  if (s.data.Progress < 100) {
    if (!s.data.Cancelled) {
      s.data.Cancelled = true;
      s.cancel->Fire();
    }
    StopWatchdogLocked(id);
    return common::Ok();
  }
  StopWatchdogLocked(id);
  return common::Fail(common::Errorf(kSessionError, "time calculation session %q is complete", id));
}

common::Status SessionRegistry::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return common::Fail(common::Errorf(kSessionNotFound, "time calculation session %q not found", id));
  if (!it->second) return common::Fail(common::Errorf(kSessionError, "time calculation session %q has invalid data", id));
  return CancelLocked(id, *it->second);
}

// For the watchdog, which must hit its own session: the same cache key may by now name a newer
// one, so the pointers are compared.
common::Status SessionRegistry::CancelInstance(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  const std::string& id = s->data.ID;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return common::Fail(common::Errorf(kSessionNotFound, "time calculation session %q not found", id));
  if (it->second != s) return common::Fail(common::Errorf(kSessionError, "time calculation session %q was replaced", id));
  return CancelLocked(id, *s);
}

common::Result<TimeCalculationSessionData> SessionRegistry::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return common::Fail(common::Errorf(kSessionNotFound, "time calculation session %q not found", id));
  if (!it->second) return common::Fail(common::Errorf(kSessionError, "time calculation session %q has invalid data", id));
  // This read is what holds off the watchdog. The data goes out as a copy made under the lock, so
  // later progress does not alter it.
  PollLocked(id);
  return it->second->data;
}

common::Result<std::string> SessionRegistry::Start(const std::string& cache_key, const std::string& path,
                                                   std::optional<common::Clock::WallTime> request_start,
                                                   TimeCalculation calculation) {
  std::pair<std::shared_ptr<Session>, bool> created;
  {
    std::lock_guard lock(mu_);
    created = TRY(CreateLocked(cache_key, path));
  }
  auto [s, fresh] = created;
  // A reused session gets no second calculation; the one passed in is discarded.
  if (fresh) {
    Spawn("tcalc-session", [this, s, request_start, calc = std::move(calculation)] { Run(s, request_start, calc); });
  }
  return s->data.ID;
}

void SessionRegistry::Run(std::shared_ptr<Session> s, std::optional<common::Clock::WallTime> request_start,
                          TimeCalculation calc) {
  // False once the session was evicted or its id was taken by a newer one. Call it with mu_ held.
  auto registered = [&] {
    auto it = sessions_.find(s->data.ID);
    return it != sessions_.end() && it->second == s;
  };
  auto progress = [&](int p, double t) {
    std::lock_guard lock(mu_);
    // Reports after a cancel are ignored, and max keeps the values from falling: 40 after 45
    // leaves 45.
    if (!registered() || s->data.Cancelled) return;
    s->data.Progress = std::max(s->data.Progress, p);
    s->data.CurrentTime = std::max(s->data.CurrentTime, t);
  };
  CalcOutcome out;
  try {
    out = calc(progress, s->cancel);
  } catch (...) {
    // Rethrown to get at the message; anything not derived from std::exception keeps the default
    // text. The exception must not leave the thread, which would end the process.
    std::string what = "unknown panic";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::lock_guard lock(mu_);
    if (registered()) {
      s->data.Errors.push_back(common::Sprintf("calculation failed: %s", what));
      s->data.HitEof = false;
      s->failed = true;
      if (!s->data.Cancelled) s->data.Progress = 100;
      StopWatchdogLocked(s->data.ID);
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (registered()) {
      TimeCalculationSessionData& d = s->data;
      d.PrintTime = out.seconds;
      d.Errors = out.errors;
      d.StopLine = out.stop_line;
      d.SkippedLines = out.skipped_lines;
      // The error's own text is added only when the replay collected no messages, and a cancel is
      // not listed as an error.
      if (out.error && !IsCancelled(*out.error) && d.Errors.empty()) d.Errors.push_back(out.error->Message());
      d.HitEof = out.eof;
      s->failed = out.error && !IsCancelled(*out.error);
      // Only the presence of request_start counts here; the hit time is taken from the moment the
      // calculation ends. With 90 seconds left at 12:00:00 it is 12:01:30.
      if (request_start) {
        d.CommandHitTime = FormatTime(clock_.WallNow() + std::chrono::duration_cast<common::Clock::WallTime::duration>(
                                                              std::chrono::duration<double>(d.PrintTime)));
      }
      // A cancel that came too late loses to a complete result, which can then be served again
      // under its key. A cancelled session that ended with an error keeps its progress below 100.
      if (!out.error) {
        d.Cancelled = false;
        d.Progress = 100;
      } else if (!d.Cancelled) {
        d.Progress = 100;
      }
      // A finished result needs no polling and stays until it is evicted.
      StopWatchdogLocked(d.ID);
    }
  }
  if (out.error && !IsCancelled(*out.error)) {
    SERVER_LOGF("[tcalc] session %s failed: %s", s->data.ID, out.error->Message());
  }
}

void TimeCalculatorModule::Start(int port, env::Environment env) {
  // Copied first, because the next line moves env away.
  printer_ = env.Printer;
  env_ = std::move(env);
  // Workers of a server that crashed left their directories; nobody else removes them.
  RemoveAbandonedWorkerDirs(env_);
  // Must be the pool the sessions draw on, so it follows the same rule: the process's own when
  // none is given.
  if (services_.Pool) {
    services_.Pool->StartJanitor();
  } else {
    WorkerPool().StartJanitor();
  }
  // Register adds routes to this engine, so it has to exist first, and the routes are in place
  // before Serve is called. A failure to serve is only logged.
  engine_ = webengine::NewModuleEngine(kModuleName);
  Register();
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kAll, port)); !st) {
    modframe::LogLine(std::string(kModuleName) + ": " + st.error().Message());
  }
}

namespace {

// A JSON string body; nullopt when it does not decode as one.
std::optional<std::string> StringBody(webengine::Context& c) {
  const common::Json j = common::JsonParseOrDiscarded(c.Body());
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

// The line streamer's error as it came, or its path.
common::Result<std::string> ReadingTaskPath(const SessionServices& s, const std::string& reading) {
  if (s.ReadingPath) return s.ReadingPath(reading);
  return common::Fail(kSessionError, "no line streamer");
}

}  // namespace

void TimeCalculatorModule::Register() {
  webengine::RouteGroup r = engine_.docs->Routes();
  auto reply_id = [](webengine::Context& c, const common::Result<std::string>& id) {
    if (!id) return c.Error(Refusal(500, id.error().Message()));
    c.JSON(200, *id);
  };
  // A missing cache_key becomes the empty string, which asks for a new session.
  auto key = [](webengine::Context& c) { return c.Query("cache_key").value_or(""); };

  r.GET("/", [](webengine::Context& c) { c.JSON(200, fileutil::ModuleStatus{1, kModuleName}); },
        webengine::Docs::Doc("module status"), {.non_blocking = true});

  auto reading = [this, reply_id, key](webengine::Context& c) {
    auto id = StringBody(c);
    if (!id) return c.Error(Refusal(400, "unable to bind reading id"));
    auto path = ReadingTaskPath(services_, *id);
    if (!path) return c.Error(path.error());
    // Built here so that the settings are those of the request, and shared because the calculation
    // runs on after this handler has returned.
    auto session = std::make_shared<TimeCalculatorSession>(newSession());
    reply_id(c, registry_.Start(key(c), *path, std::nullopt, [session, reading = *id](auto& p, auto& cancel) {
               return session->calculateDuration(reading, p, cancel);
             }));
  };
  r.POST("/calculate_duration_readingId", reading, webengine::Docs::Doc("time the rest of a reading"));
  // A second spelling of the path with the same handler, so callers of either get the same
  // calculation.
  r.POST("/calculate_duraton_readingId", reading, webengine::Docs::Doc("time the rest of a reading"));

  r.POST(
      "/calculate_duration_beyond_readingId",
      [this, reply_id, key](webengine::Context& c) {
        auto id = StringBody(c);
        if (!id) return c.Error(Refusal(400, "unable to bind reading ID"));
        fs_streamer::FsStreamer* streamer = fs_streamer::Instance();
        if (streamer == nullptr) return c.Error(Refusal(404, fs_streamer::kUnableToFindReading));
        // The line is read once, at the request; the print may move on while the calculation runs
        // from this fixed point.
        auto line = streamer->GetCurrentLine(*id);
        if (!line) return c.Error(line.error());
        auto path = ReadingTaskPath(services_, *id);
        if (!path) return c.Error(path.error());
        auto session = std::make_shared<TimeCalculatorSession>(newSession());
        reply_id(c, registry_.Start(key(c), *path, std::nullopt, [session, p = *path, n = *line](auto& progress, auto& cancel) {
                   return session->calculateDurationBeyondReadingID(p, n, progress, cancel);
                 }));
      },
      webengine::Docs::Doc("time a running print after its current line"));

  r.POST(
      "/calculate_duraton_file",
      [this, reply_id, key](webengine::Context& c) {
        auto path = StringBody(c);
        if (!path) return c.Error(Refusal(400, "unable to bind filepath"));
        auto session = std::make_shared<TimeCalculatorSession>(newSession());
        reply_id(c, registry_.Start(key(c), *path, std::nullopt, [session, p = *path](auto& progress, auto& cancel) {
                   return session->calculateDurationOfFile(p, progress, cancel);
                 }));
      },
      webengine::Docs::Doc("time a job file"));

  r.POST(
      "/calculate_till_hit",
      [this, reply_id, key](webengine::Context& c) {
        const common::Json body = common::JsonParseOrDiscarded(c.Body());
        CommandReachRequest req;
        std::optional<common::Clock::WallTime> start;
        // Covers a body that is no object, fields that do not convert and a time that does not
        // parse; they all give the same 400. An empty start time becomes kZeroTime, so start is
        // set whenever this block succeeds.
        try {
          if (!body.is_object()) throw std::invalid_argument("not an object");
          body.get_to(req);
          start = ParseTime(req.ReqStartTime.empty() ? kZeroTime : req.ReqStartTime).value();
        } catch (const std::exception&) {
          return c.Error(Refusal(400, "unable to bind req"));
        }
        auto path = ReadingTaskPath(services_, req.ReadingID);
        if (!path) return c.Error(path.error());
        auto session = std::make_shared<TimeCalculatorSession>(newSession());
        // Set before Start hands the session to another thread; the other routes leave it false.
        session->Priority = true;
        reply_id(c, registry_.Start(key(c), *path, start, [session, req](auto& progress, auto& cancel) {
                   return session->calculateDurationTillHit(req, progress, cancel);
                 }));
      },
      webengine::Docs::Doc("time until the running print reaches a command"));

  r.POST(
      "/get_time_calculation_session_data",
      [this](webengine::Context& c) {
        auto id = StringBody(c);
        if (!id) return c.Error(Refusal(400, "unable to bind session ID"));
        auto data = registry_.Get(*id);
        // Both of the registry's errors answer 404, as they do for a cancel, where a session
        // already complete is refused the same way.
        if (!data) return c.Error(Refusal(404, data.error().Message()));
        c.JSON(200, *data);
      },
      webengine::Docs::Doc("read a session", {{200, "TimeCalculationSessionData"}, {404, "unknown session"}}),
      {.non_blocking = true});

  r.POST(
      "/cancel_time_calculation_session_data",
      [this](webengine::Context& c) {
        auto id = StringBody(c);
        if (!id) return c.Error(Refusal(400, "unable to bind session ID"));
        if (auto st = registry_.Cancel(*id); !st) return c.Error(Refusal(404, st.error().Message()));
        c.JSON(200, common::Json::object());
      },
      webengine::Docs::Doc("cancel a session", {{404, "unknown or finished session"}}), {.non_blocking = true});
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<TimeCalculatorModule>(); }

}  // namespace varnod::modules::time_calculator
