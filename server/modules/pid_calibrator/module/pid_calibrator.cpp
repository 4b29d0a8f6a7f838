#include "server/modules/pid_calibrator/module/pid_calibrator.h"

#include <algorithm>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/heater_sensor_watchdog/api_client/heater_sensor_watchdog_api_client.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/hw_interaction/zelto_reactor/repeat_log.h"
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"

namespace varnod::modules::pid_calibrator {

namespace {

inline constexpr common::ErrorKind kNoResult{"pid-calibrator no result"};
using webengine::Docs;

common::Error Refusal(int code, std::string message) {
  return requests::RequestError{code, std::move(message), {}, nullptr}.ToError();
}

common::Error NoResult(std::string why) { return common::Error(kNoResult, std::move(why)); }

std::string JsonText(const common::Json& value) { return common::JsonMarshal(value).value_or(value.dump()); }

// One number of the result record, with the log texts for its absence and its type.
common::Result<double> Gain(const common::Json& record, const char* key, const char* missing, const char* wrong) {
  const auto it = record.find(key);
  if (it == record.end()) return common::Fail(NoResult(missing));
  if (!it->is_number()) return common::Fail(NoResult(wrong));
  return it->get<double>();
}

}  // namespace

common::Result<PIDResult> ParseCalibrationReply(const common::Json& reply) {
  if (!reply.is_object()) return common::Fail(NoResult("[PID:LOOP] no result"));
  if (auto error = reply.find("error"); error != reply.end()) {
    return common::Fail(NoResult(common::Sprintf("[PID:LOOP] Error occured: %s", error->is_string() ? error->get<std::string>() : JsonText(*error))));
  }
  const auto result = reply.find("result");
  if (result == reply.end()) return common::Fail(NoResult("[PID:LOOP] no result"));
  if (!result->is_object()) return common::Fail(NoResult("[PID:LOOP] res map is not ok"));
  if (auto error = result->find("error"); error != result->end()) {
    return common::Fail(NoResult(common::Sprintf("[PID:LOOP] calibration failed: %s", error->is_string() ? error->get<std::string>() : JsonText(*error))));
  }
  const auto message = result->find("message");
  if (message == result->end()) return common::Fail(NoResult("[PID:LOOP] no message key"));
  if (!message->is_string()) return common::Fail(NoResult("[PID:LOOP] message is not str"));
  std::string text = message->get<std::string>();
  std::erase(text, '\\');
  const common::Json record = common::JsonParseOrDiscarded(text);
  if (record.is_discarded() || !record.is_object()) return common::Fail(NoResult("[PID:LOOP] message is not a valid json"));
  PIDResult out;
  const auto heater = record.find("heater");
  if (heater == record.end()) return common::Fail(NoResult("[PID:LOOP] no name"));
  if (!heater->is_string()) return common::Fail(NoResult("[PID:LOOP] name cast failed"));
  out.heater = heater->get<std::string>();
  out.Kp = TRY(Gain(record, "pid_Kp", "[PID:LOOP] no p", "[PID:LOOP] p cast failed"));
  out.Ki = TRY(Gain(record, "pid_Ki", "[PID:LOOP] no i", "[PID:LOOP] i cast failed"));
  out.Kd = TRY(Gain(record, "pid_Kd", "[PID:LOOP] no d", "[PID:LOOP] d cast failed"));
  return out;
}

PIDCalibrator::PIDCalibrator(Options options) : opts_(std::move(options)), clock_(*opts_.clock) {}

PIDCalibrator::~PIDCalibrator() {
  stop_.Fire();
  if (engine_.engine) engine_.engine->Close();
  {
    std::unique_lock lock(mu_);
    idle_.notify_all();
  }
  std::lock_guard lock(tasks_mu_);
  for (Task& t : tasks_) t.thread.join();
}

void PIDCalibrator::spawn(std::string name, std::function<void()> work) {
  std::lock_guard lock(tasks_mu_);
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{common::StartThread(std::move(name), [work = std::move(work), done] {
                          work();
                          done->store(true);
                        }),
                        done});
}

std::map<std::string, bool> PIDCalibrator::CalibrationsInProgress() const {
  std::lock_guard lock(mu_);
  return calibrationInProgress_;
}

void PIDCalibrator::Start(int port, env::Environment env) {
  if (env.ZeltoSettings.ZeltoPath.empty()) {
    modframe::LogLine("pid_calibrator exit - skip mechanic");
    return;
  }
  initFromEnv(env);
  startHTTPServer(port);
  spawn("pid-deps", [this] { awaitDependenciesStartup(); });
}

void PIDCalibrator::initFromEnv(const env::Environment& env) {
  env_ = env;
  printer_ = env.Printer;
  if (!opts_.store) opts_.store = &storage::SharedStorage();
  if (!opts_.heaters) {
    auto hw = std::make_shared<hw_interaction::HwInteractionApiClient>();
    hw->Resolve();
    opts_.heaters = [hw] { return hw->GetHeatersState(); };
  }
  if (!opts_.sensorKinds || !opts_.lockHeaterSwap || !opts_.unlockHeaterSwap) {
    auto watchdog = std::make_shared<heater_sensor_watchdog::HeaterSensorWatchDogLocalApiClient>(
        0, env.Communication.PrivateCommsToken);
    watchdog->Resolve();
    if (!opts_.sensorKinds) opts_.sensorKinds = [watchdog] { return watchdog->GetHeatersState(); };
    if (!opts_.lockHeaterSwap) opts_.lockHeaterSwap = [watchdog] { return watchdog->LockHeaterSwap(); };
    if (!opts_.unlockHeaterSwap) opts_.unlockHeaterSwap = [watchdog] { return watchdog->UnlockHeaterSwap(); };
  }
}

void PIDCalibrator::startHTTPServer(int port) {
  engine_ = webengine::NewModuleEngine(GetName());
  auto r = engine_.docs->Routes();
  r.POST("/start", [this](webengine::Context& c) { startPidCalibration(c); },
         Docs::Doc("Starts the calibration of a tool heater (PIDStart)",
                   {{200, "started"}, {400, "refused"}, {409, "already calibrating"}, {503, "no motion host"}}));
  // With "heater", the answer says how that tool's last calibration ended.
  r.GET("/await", [this](webengine::Context& c) {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return running_ == 0 || stop_.Fired(); });
    const std::optional<std::string> heater = c.Query("heater");
    if (!heater) {
      lock.unlock();
      return c.Status(200);
    }
    PIDOutcome outcome{*heater, false, common::Sprintf(kNeverCalibrated, *heater)};
    if (const auto it = lastFailure_.find(*heater); it != lastFailure_.end()) {
      outcome.Calibrated = it->second.empty();
      outcome.Error = it->second;
    }
    lock.unlock();
    c.JSON(200, common::Json(outcome));
  }, Docs::Doc("Answers once no calibration runs (PIDOutcome of the heater asked for)",
               {{200, "none runs"}}));
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kLoopback, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
}

void PIDCalibrator::awaitDependenciesStartup() {
  const auto tools = printer_.GetAllTools();
  // The wait lasts as long as the motion host is away: each line once.
  hw_interaction::RepeatedLineLog log;
  while (!clock_.SleepFor(kDependencyPoll, &stop_)) {
    auto cache = opts_.heaters();
    if (!cache) {
      log.Line(common::Sprintf("[PID:DEPS] heater state error: %s", cache.error().Message()));
      continue;
    }
    if (cache->Heaters.empty()) {
      log.Line("[PID:DEPS] no heaters");
      continue;
    }
    std::lock_guard lock(mu_);
    for (const hwdata::HeaterToolPtr& tool : tools) {
      if (cache->Heaters.contains(tool->GetSectionName())) {
        calibrationInProgress_.try_emplace(tool->GetName(), false);
      } else {
        log.Line(common::Sprintf("[PID:DEPS] Heater %s is not ok!", tool->GetSectionName()));
      }
    }
    if (calibrationInProgress_.size() == tools.size()) return;
    log.Line("[PID] calibrationInProgress is not initialized for all tools!");
  }
}

void PIDCalibrator::startPidCalibration(webengine::Context& c) {
  PIDStart start;
  const common::Json body = common::JsonParseOrDiscarded(c.Body());
  try {
    if (!body.is_object()) throw std::invalid_argument("not an object");
    body.get_to(start);
  } catch (const std::exception&) {
    return c.Error(Refusal(400, kInvalidPayload));
  }
  std::string section;
  {
    std::lock_guard lock(mu_);
    const auto entry = calibrationInProgress_.find(start.HeaterName);
    if (entry == calibrationInProgress_.end()) return c.Error(Refusal(400, common::Sprintf(kNotRegistered, start.HeaterName)));
    for (const hwdata::HeaterToolPtr& tool : printer_.GetAllTools()) {
      if (tool->GetName() == start.HeaterName) section = tool->GetSectionName();
    }
    if (entry->second) return c.Error(Refusal(409, common::Sprintf(kInProgress, start.HeaterName)));
  }
  auto kinds = opts_.sensorKinds();
  if (!kinds) return c.Error(Refusal(400, common::Sprintf(kNoHeaterState, kinds.error())));
  const auto kind = kinds->find(section);
  if (kind == kinds->end() || kind->second == hwdata::kHeaterNone) {
    return c.Error(Refusal(400, common::Sprintf(kNotAvailable, start.HeaterName)));
  }
  auto conn = std::make_unique<zeltoconn::ZeltoConnection>(clock_);
  if (!conn->Start(env_.ZeltoSettings.ZeltoSocketPath)) {
    return c.Error(Refusal(503, common::Sprintf(kNoMotionHost, "not connected")));
  }
  Calibration calibration{start.HeaterName, false};
  {
    // The check above was made without the lock held across the watchdog request.
    std::lock_guard lock(mu_);
    bool& busy = calibrationInProgress_[start.HeaterName];
    if (busy) return c.Error(Refusal(409, common::Sprintf(kInProgress, start.HeaterName)));
    busy = true;
    ++running_;
  }
  if (auto st = opts_.lockHeaterSwap(); st) {
    calibration.holds_lock = true;
  } else {
    SERVER_LOGF("[PID:START] failed to lock heater swap: %s", st.error().Message());
  }
  auto reply = zeltoconn::NewReplyChannel(1);
  zeltoconn::ZeltoConnectionMessage message;
  message.Content = common::Json{{"method", "pid/calibrate"}, {"params", {{"HEATER", start.HeaterName}, {"TARGET", start.Target}}}};
  message.Callback = reply;
  conn->QueueMessage(std::move(message));
  std::shared_ptr<zeltoconn::ZeltoConnection> link = std::move(conn);
  spawn("pid-" + start.HeaterName, [this, calibration, link, reply]() mutable {
    auto got = hw_interaction::AwaitReply(*reply, clock_, opts_.calibration_limit, &stop_);
    link.reset();
    if (stop_.Fired()) return;
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(opts_.calibration_limit).count();
    finish(calibration, got ? got->Content : common::Json{{"error", common::Sprintf("no result within %d minutes", minutes)}});
  });
  c.Status(200);
}

void PIDCalibrator::finish(const Calibration& calibration, const common::Json& reply) {
  SERVER_LOGF("[PID:LOOP] %s", JsonText(reply));
  auto result = ParseCalibrationReply(reply);
  if (result) {
    // Stored before anyone waiting for the calibration is released, so that they read
    // the new gains.
    (void)opts_.store->SavePID(result->heater, result->Kp, result->Ki, result->Kd);
  } else {
    modframe::LogLine(result.error().Message());
    SERVER_LOGF("[PID] calibration of %s ended without gains", calibration.heater);
  }
  if (calibration.holds_lock) {
    if (auto st = opts_.unlockHeaterSwap(); !st) SERVER_LOGF("[PID:LOOP] failed to unlock heater swap: %s", st.error().Message());
  }
  std::lock_guard lock(mu_);
  std::string failure;
  if (!result) {
    // The reason without the log's tag: it is shown to whoever waited for the tool.
    failure = result.error().Message();
    if (constexpr std::string_view tag = "[PID:LOOP] "; failure.starts_with(tag)) failure.erase(0, tag.size());
  }
  lastFailure_[calibration.heater] = std::move(failure);
  calibrationInProgress_[calibration.heater] = false;
  --running_;
  idle_.notify_all();
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<PIDCalibrator>(); }

}  // namespace varnod::modules::pid_calibrator
