#include "server/modules/gcode_player/module/playback/playback_modifiers/model_surface/model_surface.h"

#include <cmath>
#include <limits>
#include <utility>

#include "common/format.h"
#include "common/sync.h"
#include "server/core/modframe/log.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/gcode_handling/services/http_clients.h"
#include "server/modules/logger/models/event_code.h"

namespace varnod::modules::gcode_player::playback {

namespace gh = gcode_handling;

namespace {

inline constexpr common::ErrorKind kSurfaceError{"model surface control"};
inline constexpr std::uint16_t kSurfaceEventNumber = 52;

bool FiniteNumber(const common::Json& j) { return j.is_number() && std::isfinite(j.get<double>()); }

void RecordThroughLogger(std::uint32_t code) {
  common::StartThread("surface-event", [code] {
    gh::services::NamedEventLogClient events(kEventSource);
    (void)events.AddEvent(code, "");
  }).detach();
}

}  // namespace

ModelSurfaceControl::ModelSurfaceControl(const hwdata::Printer& printer, std::string socket_path,
                                         ModelSurfaceOptions options)
    : options_(std::move(options)), volume_(printer.PrintVolume), socketPath_(std::move(socket_path)) {
  for (const hwdata::ToolheadPtr& head : printer.Toolheads) {
    const hwdata::ZHomingMethodPtr method = head->GetZHomingMethod();
    if (!method) continue;
    // A load cell on the K PRO head is a LoadCell too.
    if (dynamic_cast<const hwdata::LoadCell*>(method.get()) != nullptr) {
      loadCellName_ = method->GetName();
      sensorSection_ = method->GetSectionName();
      break;  // the subscription waits for the first tare
    }
    if (dynamic_cast<const hwdata::Probe*>(method.get()) != nullptr) {
      startSubscription();
      break;
    }
  }
}

ModelSurfaceControl::~ModelSurfaceControl() {
  stopping_ = true;
  if (subscription_.joinable()) subscription_.join();
}

void ModelSurfaceControl::startSubscription() {
  std::call_once(subscriptionOnce_, [this] {
    subscriptionStarted_ = true;
    if (options_.subscribe) subscription_ = common::StartThread("surface-watch", [this] { subscribe(); });
  });
}

void ModelSurfaceControl::OnStart(gh::Parser* parser) {
  auto* provider = dynamic_cast<gh::GCodeActionLibProvider*>(parser);
  gh::ActionsLib* lib = provider != nullptr ? provider->GetActionLib() : nullptr;
  if (lib == nullptr) return;
  {
    std::lock_guard lock(mu_);
    // A new job forgets the tare and a contact of the last one; the next job's library
    // may be given the last one's address, so a job is told by its generation.
    if (lib->Generation != job_) {
      tareReady_ = false;
      pressed_ = false;
      job_ = lib->Generation;
    }
    context_ = lib;
    active_ = true;
    homing_ = false;
    inCleaner_ = false;
    handled_ = false;
    pressedAt_ = clock().Now();
  }
  for (auto& off : unhook_) off();
  unhook_.clear();
  auto& hooks = lib->CommandsHooks;
  unhook_.push_back(hooks.OnCommandProcessStart.RegisterHook([this](gh::ActionsLib* const& l) { return process(l); }));
  unhook_.push_back(hooks.G28OnStart.RegisterHook([this](gh::ActionsLib* const&) {
    setHoming(true);
    return common::Ok();
  }));
  unhook_.push_back(hooks.G28OnEnd.RegisterHook([this](gh::ActionsLib* const& l) { return OnHomingEnd(l); }));
  unhook_.push_back(lib->ActionsHooks.OnCleanerEnter.RegisterHook([this](gh::ActionsLib* const&) {
    setInCleaner(true);
    return common::Ok();
  }));
  unhook_.push_back(lib->ActionsHooks.OnCleanerExit.RegisterHook([this](gh::ActionsLib* const&) {
    setInCleaner(false);
    return common::Ok();
  }));
}

void ModelSurfaceControl::OnFinish(gh::Parser*) {
  {
    std::lock_guard lock(mu_);
    active_ = false;
  }
  for (auto& off : unhook_) off();
  unhook_.clear();
}

void ModelSurfaceControl::setHoming(bool homing) {
  std::lock_guard lock(mu_);
  homing_ = homing;
  if (homing && !loadCellName_.empty()) {
    tareReady_ = false;
    pressed_ = false;
    handled_ = false;
  }
  pressedAt_ = clock().Now();
}

void ModelSurfaceControl::setInCleaner(bool in_cleaner) {
  std::lock_guard lock(mu_);
  inCleaner_ = in_cleaner;
  handled_ = false;
  pressedAt_ = clock().Now();
}

common::Status ModelSurfaceControl::OnHomingEnd(gh::ActionsLib* lib) {
  if (loadCellName_.empty()) {
    setHoming(false);
    return common::Ok();
  }
  bool collecting = false;
  auto st = tare(lib, collecting);
  if (collecting) {
    // The end request failed: the load cell must not go on collecting for ever.
    (void)lib->SendPayload({{"method", "load_cell/end_sample_collection"}, {"params", {{"load_cell", loadCellName_}}}});
  }
  setHoming(false);
  return st;
}

common::Status ModelSurfaceControl::tare(gh::ActionsLib* lib, bool& collecting) {
  storage::Storage* store = lib->Storage;
  // Switched off, the watch needs no tare, and a printer without a deviation set must
  // still home.
  if (store != nullptr && !store->GetModelSurfaceControlState().value_or(true)) return common::Ok();
  const auto deviation = store != nullptr ? store->GetModelSurfaceDeviation(loadCellName_)
                                          : common::Result<double>(common::Fail(kSurfaceError, "no settings store"));
  if (!deviation || !std::isfinite(*deviation) || *deviation <= 0) return common::Fail(kSurfaceError, kInvalidDeviation);
  RETURN_IF_ERROR(lib->Send("DRAV_WAIT_MOVES"));
  const common::Json params = {{"load_cell", loadCellName_}};
  if (auto started = lib->SendPayload({{"method", "load_cell/start_sample_collection"}, {"params", params}});
      !started) {
    return common::Fail(common::Errorf(kSurfaceError, "cannot start load cell tare sample collection: %w",
                                       started.error()));
  }
  collecting = true;
  lib->GCodeQueue->Sleep(std::chrono::milliseconds(500));
  auto reply = lib->SendPayload({{"method", "load_cell/end_sample_collection"}, {"params", params}});
  if (!reply) {
    return common::Fail(common::Errorf(kSurfaceError, "cannot end load cell tare sample collection: %w", reply.error()));
  }
  collecting = false;
  const common::Json* result = reply->is_object() && reply->contains("result") ? &(*reply)["result"] : nullptr;
  if (result == nullptr || !result->is_array()) {
    return common::Fail(common::Errorf(kSurfaceError, "cannot decode load cell tare samples: %w",
                                       common::Error(kSurfaceError, "the samples are not a list")));
  }
  double sum = 0;
  std::size_t count = 0;
  double newest = 0;
  for (const common::Json& s : *result) {
    if (!s.is_object()) {
      return common::Fail(common::Errorf(kSurfaceError, "cannot decode load cell tare samples: %w",
                                         common::Error(kSurfaceError, "a sample is not an object")));
    }
    // An uncalibrated cell reports null values; those carry no force.
    auto value = s.find("value");
    if (value == s.end() || !FiniteNumber(*value)) continue;
    sum += value->get<double>();
    ++count;
    if (auto t = s.find("timestamp"); t != s.end() && FiniteNumber(*t)) newest = std::max(newest, t->get<double>());
  }
  if (count == 0) return common::Fail(kSurfaceError, kNoValidTareSamples);
  {
    std::lock_guard lock(mu_);
    tare_ = sum / static_cast<double>(count);
    deviation_ = *deviation;
    tareEventtime_ = newest;
    tareReady_ = true;
    pressed_ = false;
    handled_ = false;
  }
  startSubscription();
  return common::Ok();
}

void ModelSurfaceControl::UpdateSubscription(const common::Json& status, const common::Json& eventtime) {
  const bool loadCell = !loadCellName_.empty();
  const auto now = clock().Now();
  auto object = status.find(sensorSection_);
  if (object == status.end() || !object->is_object()) return;
  if (loadCell) {
    if (!FiniteNumber(eventtime)) return;
    auto force = object->find("force_g");
    if (force == object->end() || !FiniteNumber(*force)) return;
    std::lock_guard lock(mu_);
    // Readings not newer than the tare were taken before it, perhaps still under load.
    if (eventtime.get<double>() <= tareEventtime_) return;
    if (!tareReady_ || homing_) return;
    const bool contact = std::fabs(force->get<double>() - tare_) > deviation_;
    if (contact != pressed_) {
      pressed_ = contact;
      pressedAt_ = now;
      handled_ = false;
    }
    return;
  }
  auto state = object->find("state");
  if (state == object->end() || !state->is_string()) return;
  const std::string& s = state->get_ref<const std::string&>();
  if (s != "PRESSED" && s != "RELEASED") return;
  std::lock_guard lock(mu_);
  const bool contact = s == "PRESSED";
  if (contact != pressed_) {
    pressed_ = contact;
    pressedAt_ = now;
    handled_ = false;
  }
}

bool ModelSurfaceControl::ShouldPause(common::Clock::TimePoint now) {
  std::lock_guard lock(mu_);
  if (!active_ || homing_ || inCleaner_ || handled_ || !pressed_ || context_ == nullptr) return false;
  if (now - pressedAt_ < kContactHold) return false;
  if (context_->Storage == nullptr || context_->Storage->GetCurrentLayer() < 1) return false;
  if (context_->PositionTracker.GetAxisPosition('Z') < kMinContactZ) return false;
  if (!context_->HWInteractionAPI) return false;
  const auto pos = context_->HWInteractionAPI->GetThPosition();
  if (!pos) return false;
  if (pos->X < 0 || pos->X > volume_.MaxX || pos->Y < 0 || pos->Y > volume_.MaxY) return false;
  handled_ = true;
  return true;
}

common::Status ModelSurfaceControl::process(gh::ActionsLib* lib) {
  const bool on = lib->Storage == nullptr || lib->Storage->GetModelSurfaceControlState().value_or(true);
  if (!on) {
    std::lock_guard lock(mu_);
    handled_ = false;
    pressedAt_ = clock().Now();
    return common::Ok();
  }
  if (!ShouldPause(clock().Now())) return common::Ok();
  if (lib->GCodePlayerControls) {
    lib->GCodePlayerControls->SetStateText(kSurfaceStateText);
    lib->GCodePlayerControls->PauseWithoutLog();
  }
  const std::uint32_t code =
      logger::EventCode{logger::LogLevel::kError, kSurfaceEventNumber, logger::kOriginNone, 0}.Pack();
  if (options_.record_event) {
    options_.record_event(code);
  } else {
    RecordThroughLogger(code);
  }
  return common::Ok();
}

void ModelSurfaceControl::subscribe() {
  zeltoconn::ZeltoConnection conn;
  while (!stopping_ && !conn.Start(socketPath_)) {
    for (int i = 0; i < 10 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const common::Json subscribeRequest = {{"method", "objects/subscribe"},
                                         {"params", {{"objects", {{sensorSection_, nullptr}}}}}};
  std::optional<common::Json> request(std::in_place, subscribeRequest);
  bool forceRequested = false;
  while (!stopping_) {
    auto reply = zeltoconn::NewReplyChannel();
    zeltoconn::ZeltoConnectionMessage message;
    if (request) message.Content = *request;
    message.Callback = reply;
    conn.QueueMessage(std::move(message));
    request.reset();
    std::optional<zeltoconn::ZeltoConnectionMessageCallback> got;
    while (!stopping_ && !got) got = reply->RecvFor(std::chrono::milliseconds(200));
    if (!got) break;
    const common::Json& m = got->Content;
    if (!m.is_object() || m.contains("error")) {
      modframe::LogLine(common::Sprintf("[model_surface_control] sensor subscription failed: %v",
                                        m.is_object() ? m["error"].dump() : std::string("no reply")));
      {
        std::lock_guard lock(mu_);
        pressed_ = false;
      }
      request.emplace(subscribeRequest);
      forceRequested = false;
      for (int i = 0; i < 10 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (auto result = m.find("result"); result != m.end() && result->is_object()) {
      if (auto status = result->find("status"); status != result->end()) {
        UpdateSubscription(*status, result->value("eventtime", common::Json()));
      }
      if (!loadCellName_.empty() && !forceRequested) {
        request.emplace(common::Json{{"method", "load_cell/dump_force"}, {"params", {{"load_cell", loadCellName_}}}});
        forceRequested = true;
      }
    } else if (auto params = m.find("params"); params != m.end() && params->is_object() && params->contains("status")) {
      UpdateSubscription((*params)["status"], params->value("eventtime", common::Json()));
    }
  }
  conn.CloseConnection();
}

}  // namespace varnod::modules::gcode_player::playback
