/*
 * Runs the LED manager: its HTTP routes check effects, colour mappings and deferred effects, and
 * pass them to the motion host over one connection. Start opens the routes and leaves dialling to
 * a connect task, which sends the first effect and mapping and then starts the watch task. The
 * last effect and mapping are remembered before they are sent, and resend_ tells the watch that
 * the motion host may have lost them. Deferred effects wait in a scheduler with a timer thread and
 * end up in the same sendEffect as the direct ones. Where send_mu_ and last_mu_ are held together,
 * send_mu_ is taken first.
 */
#include "server/modules/led_manager/module/led_manager.h"

#include <cctype>

#include "common/format.h"
#include "server/core/fileutil/misc.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/core/storage/storage.h"

namespace varnod::modules::led_manager {

namespace {

using requests::RequestError;

inline constexpr char kNotConnected[] = "LED manager is not connected to Zeltor";

common::Error Failure(int code, std::string message) { return RequestError{code, std::move(message), {}, nullptr}.ToError(); }

// Returns void so that a route handler can answer and leave in one statement, "return Reply(...)".
void Reply(webengine::Context& c, const common::Error& e) { c.Error(e); }

bool ValidColor(const Color& c) {
  for (double v : c) {
    // Written as a negation so that NaN, for which both comparisons are false, is refused too.
    if (!(v >= 0 && v <= 1)) return false;
  }
  return true;
}

// Gives nullopt for a body that isn't a JSON object and for one whose fields have the wrong type,
// since the from_json functions throw then. Missing fields aren't an error here; they keep their
// defaults.
template <typename T>
std::optional<T> Decode(const std::string& body) {
  auto parsed = common::JsonParse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  try {
    return parsed->get<T>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Tells a member that was left out, or given as null, from one that was sent, which Decode can't:
// it gives a default record in both cases.
bool HasMember(const std::string& body, const char* key) {
  auto parsed = common::JsonParse(body);
  return parsed && parsed->is_object() && parsed->contains(key) && !(*parsed)[key].is_null();
}

}  // namespace

// Gives the message for the caller, or nullopt when the effect may be sent. Just the fields the
// chosen effect needs are checked; a breathing colour sent along with "solid" passes unchecked.
std::optional<std::string> validateEffect(const SetEffectRequest& e) {
  if (!(e.FXStartPos >= 0 && e.FXStartPos <= 1)) return "fx_start_pos must be between 0 and 1";
  constexpr char kColor[] = "color values must be between 0 and 1";
  if (e.FX == kEffectSolid) {
    if (!e.FXData.SolidColor) return "solid_color is required for the solid effect";
    if (!ValidColor(*e.FXData.SolidColor)) return kColor;
    return std::nullopt;
  }
  if (e.FX == kEffectBreathing) {
    if (!e.FXData.BreatheStart) return "breathe_start is required for the breathing effect";
    if (!e.FXData.BreatheEnd) return "breathe_end is required for the breathing effect";
    // A breathe_time that was left out is 0 and is refused here as well; 10 is the smallest value
    // that passes.
    if (e.FXData.BreatheTime < 10) return "breathe_time must be at least 10 ms";
    if (!ValidColor(*e.FXData.BreatheStart) || !ValidColor(*e.FXData.BreatheEnd)) return kColor;
    return std::nullopt;
  }
  return "fx must be solid or breathing";
}

std::string Rfc3339Utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // secs is 0 and frac -1; they become -1 and 999999999, giving 23:59:59.999999999 of the day
  // before.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string out = common::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                    tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits so that the leading zeros count: 50 ms is "050000000" and ends as
    // ".05". As frac isn't 0, some digit stops the trimming loop.
    std::string digits = common::Sprintf("%09d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

// ---- Scheduler ----

effectScheduler::effectScheduler(std::function<common::Status(const SetEffectRequest&)> execute)
    : execute_(std::move(execute)) {
  timer_ = common::StartThread("led-deferred", [this] { timerLoop(); });
}

effectScheduler::~effectScheduler() {
  {
    // Set under the mutex so that the timer thread can't check stopping_, miss the change and then
    // wait without being woken. Effects still pending are dropped.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_.join();
}

// Called with mu_ held. Raising the generation makes earlier queue entries for the same id stale.
// The expiry runs on the steady clock, so setting the system time doesn't move it; the wall-clock
// time is only for the answer.
ScheduledEffect effectScheduler::arm(const std::string& id, pendingEffect& p, std::uint32_t delay_ms) {
  p.generation += 1;
  const auto delay = std::chrono::milliseconds(delay_ms);
  timers_.push(Due{std::chrono::steady_clock::now() + delay, id, p.generation});
  cv_.notify_all();
  return ScheduledEffect{id, Rfc3339Utc(std::chrono::system_clock::now() + delay)};
}

ScheduledEffect effectScheduler::Schedule(const SetEffectRequest& effect, std::uint32_t delay_ms) {
  std::lock_guard lock(mu_);
  const std::string id = NewUuid();
  auto& p = pending_[id];
  // Starts at generation 0; arm makes it 1 before the expiry is queued.
  p = pendingEffect{effect, 0};
  return arm(id, p, delay_ms);
}

std::optional<ScheduledEffect> effectScheduler::Reschedule(const std::string& id, std::uint32_t delay_ms) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // The old expiry stays queued; its generation no longer matches.
  return arm(id, it->second, delay_ms);
}

std::size_t effectScheduler::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void effectScheduler::timerLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // A copy, because the wait below releases mu_ and Schedule or Reschedule may then change the
    // queue.
    const Due next = timers_.top();
    // True means the thread is stopping or an earlier expiry has arrived, so the loop starts over:
    // while it waits for one due in 5 s, an effect scheduled for 1 s moves to the top and is
    // waited for instead. False means that next is due.
    if (cv_.wait_until(lock, next.at, [&] { return stopping_ || timers_.top().at < next.at; })) continue;
    timers_.pop();
    // Each expiry is applied on a task of its own, so a slow motion host holds up
    // neither scheduling nor the other expiries.
    webengine::RunOnWorker([this, id = next.id, generation = next.generation] { fire(id, generation); });
  }
}

// Applies the effect only if this expiry is the latest one for the id. An effect armed for 1 s and
// then renewed to 5 s has generation 2, so the expiry at 1 s, carrying 1, returns here and the one
// at 5 s applies it.
void effectScheduler::fire(const std::string& id, std::uint64_t generation) {
  SetEffectRequest effect;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.generation != generation) return;
    effect = it->second.effect;
    // Removed before it is applied, so from here on Reschedule reports it as no longer pending.
    // The send itself runs without mu_, and a failure is logged, not scheduled again.
    pending_.erase(it);
  }
  if (auto st = execute_(effect); !st) {
    SERVER_LOGF("[LED_MANAGER] deferred effect %s failed: %v", id, st.error());
  }
}

// ---- Module ----

LedManager::LedManager(std::chrono::milliseconds watchInterval) : watchInterval_(watchInterval) {}

LedManager::~LedManager() {
  stopping_ = true;
  stop_.Fire();
  // Joined before watch_task_, because the connect task is what assigns watch_task_.
  if (connect_task_.joinable()) connect_task_.join();
  if (watch_task_.joinable()) watch_task_.join();
  scheduler_.reset();
  if (engine_.engine) engine_.engine->Close();
}

// The scheduler and its thread come into being with the first deferred request; call_once covers
// two such requests arriving together.
effectScheduler& LedManager::scheduler() {
  std::call_once(scheduler_once_, [this] {
    scheduler_ = std::make_unique<effectScheduler>([this](const SetEffectRequest& e) { return sendEffect(e); });
  });
  return *scheduler_;
}

namespace {

// The connection answers a request that its send or read broke with a text of its own
// (the motion host's errors are objects); it has redialled before it takes the next one.
bool BrokenConnection(const common::Json& content) {
  // {"error": {"message": "not ready"}} is thus a refusal by the motion host, not a broken
  // connection.
  return content.is_object() && content.contains("error") && content["error"].is_string();
}

}  // namespace

common::Result<common::Json> LedManager::callOnce(const std::string& method, const common::Json& params) {
  // ready_ is set once the connection has started, so nothing is queued before that.
  if (!ready_) return common::Fail(Failure(503, kNotConnected));
  auto reply = zeltoconn::NewReplyChannel(1);
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = common::Json{{"method", method}, {"params", params}};
  message.Callback = reply;
  connection_.QueueMessage(std::move(message));
  auto got = reply->RecvFor(kZeltorReplyTimeout);
  if (!got) return common::Fail(Failure(500, "Zeltor request timed out"));
  return std::move(got->Content);
}

// Sends the request once more when the connection broke, but not after a timeout, which TRY
// returns at once. The flag stays set even if the second try succeeds: it carried only this
// request, and the other half of the light's state may still be gone.
common::Result<common::Json> LedManager::call(const std::string& method, const common::Json& params) {
  common::Json content = TRY(callOnce(method, params));
  if (BrokenConnection(content)) {
    // Whatever was on the other end may have restarted and lost the light's state.
    resend_ = true;
    content = TRY(callOnce(method, params));
  }
  if (content.is_null() || (content.is_object() && content.empty())) return common::Fail(Failure(500, "empty Zeltor response"));
  if (content.is_object() && content.contains("error")) {
    // Set again because the watch may have cleared the flag since the first break.
    if (BrokenConnection(content)) resend_ = true;
    return common::Fail(Failure(400, common::Sprintf("Zeltor rejected the request: %v", content["error"])));
  }
  return content;
}

common::Status LedManager::request(const std::string& method, common::Json params) {
  RETURN_IF_ERROR(call(method, params));
  return common::Ok();
}

common::Status LedManager::sendEffect(const SetEffectRequest& effect) {
  // Held until the answer is in, so that effects reach the connection in the order in which they
  // are remembered.
  std::lock_guard sending(send_mu_);
  {
    std::lock_guard lock(last_mu_);
    lastEffect_ = effect;
  }
  SetEffectRequest sent = effect;
  // Night mode replaces only what is sent. With white requested, the motion host gets black with a
  // 500 ms transition while lastEffect_ stays white, so a refresh after night mode brings white
  // back.
  if (storage::SharedStorage().IsNightModeLightOff()) sent = SolidEffect({0, 0, 0}, 500);
  return request("dravled/set_fx", common::Json(sent));
}

common::Status LedManager::sendMapping(const std::string& mapping) {
  std::lock_guard sending(send_mu_);
  {
    std::lock_guard lock(last_mu_);
    lastMapping_ = mapping;
  }
  return request("dravled/set_mapping", common::Json{{"mapping", mapping}});
}

common::Status LedManager::resendState() {
  std::string mapping;
  SetEffectRequest effect;
  {
    std::lock_guard lock(last_mu_);
    mapping = lastMapping_;
    effect = lastEffect_;
  }
  // The mapping goes first, so the effect is shown with the right channel order. sendMapping takes
  // send_mu_ itself and therefore runs before the lock below.
  RETURN_IF_ERROR(sendMapping(mapping));
  std::lock_guard sending(send_mu_);
  {
    // A newer effect sent meanwhile is the one to show.
    std::lock_guard lock(last_mu_);
    effect = lastEffect_;
  }
  if (storage::SharedStorage().IsNightModeLightOff()) effect = SolidEffect({0, 0, 0}, 500);
  // Goes straight to request because send_mu_ is already held here and sendEffect would take it
  // again.
  return request("dravled/set_fx", common::Json(effect));
}

void LedManager::connect() {
  while (!stopping_) {
    if (connection_.Start(env_.ZeltoSettings.ZeltoSocketPath)) break;
    SERVER_LOGF("[LED_MANAGER] unable to connect to Zeltor");
    // The pause is cut into ten parts so that the destructor waits for about a tenth of
    // kConnectRetry at most.
    for (int i = 0; i < 10 && !stopping_; ++i) std::this_thread::sleep_for(kConnectRetry / 10);
  }
  if (stopping_) return;
  // Must come before the first sends, which callOnce would otherwise refuse with 503.
  ready_ = true;
  auto mapping = storage::SharedStorage().GetRGBMapping();
  {
    std::lock_guard lock(last_mu_);
    lastMapping_ = mapping ? *mapping : std::string("RGB");
  }
  // A motion host still starting refuses both; the watch sends them once it is ready.
  if (!sendEffect(SolidEffect({1, 1, 1}, 500))) {
    resend_ = true;
  } else if (!request("dravled/set_mapping", common::Json{{"mapping", mapping ? *mapping : std::string("RGB")}})) {
    resend_ = true;
  }
  // An interval of zero or less turns the watch off, and with it the resending after a restart.
  if (watchInterval_.count() > 0) watch_task_ = common::StartThread("led-watch", [this] { watch(); });
}

void LedManager::watch() {
  while (!stop_.WaitFor(watchInterval_)) {
    // Bounded in the queue too: a motion host that is away must neither fill the queue
    // with these nor hold the module's end.
    const auto info = connection_.MakeRequestUntil(common::Json{{"method", "info"}, {"params", common::Json::object()}},
                                                   std::chrono::steady_clock::now() + kZeltorReplyTimeout);
    // Points into info, so it is valid only within this round; any other shape of answer counts as
    // not ready.
    const common::Json* result = info && info->Content.is_object() && info->Content.contains("result")
                                     ? &info->Content["result"]
                                     : nullptr;
    const bool hostReady = result != nullptr && result->is_object() && result->value("state", "") == "ready";
    if (!hostReady) {
      // Remembered until the motion host reports "ready", when the next lines send the state
      // again.
      resend_ = true;
      continue;
    }
    // Cleared before sending, not after, so that a connection break flagged during the resend
    // isn't wiped out and leads to another one.
    if (!resend_.exchange(false)) continue;
    if (auto st = resendState(); !st) {
      SERVER_LOGF("[LED_MANAGER] unable to restore the light after a motion host restart: %v", st.error());
      resend_ = true;
      continue;
    }
    SERVER_LOGF("[LED_MANAGER] light order and effect sent again to the motion host");
  }
}

void LedManager::Start(int port, env::Environment env) {
  // Stored before the connect task starts, as that task reads the socket path from it.
  env_ = std::move(env);
  engine_ = webengine::NewModuleEngine(GetName());
  using webengine::Docs;
  auto r = engine_.docs->Routes();
  r.GET("/", [this](webengine::Context& c) {
    c.JSON(200, fileutil::ModuleStatus{static_cast<std::uint8_t>(ready_ ? 1 : 0), kModuleName});
  }, Docs::Doc("Module status (ModuleStatus)", {{200, "ModuleStatus"}}));
  r.PUT("/effect", [this](webengine::Context& c) {
    auto effect = Decode<SetEffectRequest>(c.Body());
    if (!effect) return Reply(c, Failure(400, "invalid effect payload"));
    if (auto bad = validateEffect(*effect)) return Reply(c, Failure(400, *bad));
    if (auto st = sendEffect(*effect); !st) return Reply(c, st.error());
    c.Status(200);
  }, Docs::Doc("Applies an effect (SetEffectRequest)", {{200, "applied"}, {400, "invalid or refused"}, {503, "not connected"}}));
  r.PUT("/effect/refresh", [this](webengine::Context& c) {
    SetEffectRequest last;
    {
      std::lock_guard lock(last_mu_);
      // Copied so that last_mu_ is free again when sendEffect takes it.
      last = lastEffect_;
    }
    if (auto st = sendEffect(last); !st) return Reply(c, st.error());
    c.Status(200);
  }, Docs::Doc("Sends the last effect again", {{200, "sent"}, {503, "not connected"}}));
  r.PUT("/map", [this](webengine::Context& c) {
    auto map = Decode<SetMapRequest>(c.Body());
    if (!map) return Reply(c, Failure(400, "invalid map payload"));
    static const char* kMappings[] = {"RGB", "RBG", "GRB", "GBR", "BRG", "BGR"};
    // Compared exactly: "rgb" is refused, and so is the empty string left by a body without a
    // mapping.
    if (std::find(std::begin(kMappings), std::end(kMappings), map->mapping) == std::end(kMappings)) {
      return Reply(c, Failure(400, "mapping must be a permutation of RGB"));
    }
    if (auto st = sendMapping(map->mapping); !st) return Reply(c, st.error());
    c.Status(200);
  }, Docs::Doc("Sets the colour-channel mapping (SetMapRequest)", {{200, "set"}, {400, "invalid"}}));
  r.POST("/effect/deferred", [this](webengine::Context& c) {
    auto req = Decode<ScheduleEffectRequest>(c.Body());
    if (!req || req->delay_ms == 0 || !HasMember(c.Body(), "effect")) {
      return Reply(c, Failure(400, "effect and a positive delay_ms are required"));
    }
    if (auto bad = validateEffect(req->effect)) return Reply(c, Failure(400, *bad));
    c.JSON(200, scheduler().Schedule(req->effect, req->delay_ms));
  }, Docs::Doc("Schedules an effect (ScheduleEffectRequest -> ScheduledEffect)", {{200, "ScheduledEffect"}, {400, "invalid"}}));
  r.PATCH("/effect/deferred/:id", [this](webengine::Context& c) {
    // The scheduler's keys are canonical lower-case ids, so the id has to be brought into that
    // form for the lookup to match.
    auto id = ParseUuid(c.Param("id"));
    if (!id) return Reply(c, Failure(400, "invalid deferred effect UUID"));
    auto req = Decode<RescheduleEffectRequest>(c.Body());
    if (!req || req->delay_ms == 0) return Reply(c, Failure(400, "a positive delay_ms is required"));
    auto renewed = scheduler().Reschedule(*id, req->delay_ms);
    if (!renewed) return Reply(c, Failure(404, "deferred effect is no longer pending or does not exist"));
    c.JSON(200, *renewed);
  }, Docs::Doc("Renews a deferred effect's delay (RescheduleEffectRequest -> ScheduledEffect)",
               {{200, "ScheduledEffect"}, {400, "invalid"}, {404, "not pending"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  // A failure to listen is logged and the connect task starts all the same.
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kIPv4, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
  connect_task_ = common::StartThread("led-connect", [this] { connect(); });
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<LedManager>(); }

}  // namespace varnod::modules::led_manager
