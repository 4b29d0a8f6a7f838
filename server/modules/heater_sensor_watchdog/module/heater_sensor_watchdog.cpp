/*
 * Runs one watch thread that reads the heaters, acts on the readings and sleeps for kCyclePeriod.
 * While no lock is held, it infers each sensor's kind from the reading and switches the sensor
 * table over zconn_ where needed. While a lock is held, the kinds stay put and each heater is
 * checked against the limits of its kind; a violation ends in an emergency stop and terminate. The
 * HTTP routes work beside that thread: /lock changes the holder count and /state copies the kind
 * map. Where both mutexes are needed, change_mu_ is taken before sensors_mu_.
 */
#include "server/modules/heater_sensor_watchdog/module/heater_sensor_watchdog.h"

#include <unistd.h>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/requests/request_error.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/hw_interaction/api_client/hw_interaction_api_client.h"
#include "server/modules/hw_interaction/zelto_reactor/zelto_reactor.h"

namespace varnod::modules::heater_sensor_watchdog {

namespace {

using hwdata::HeaterType;
using webengine::Docs;

// What a reading means for the sensor kind, compared with the kind assumed now.
enum class Selection { kKeep, kToPT500, kToPT1000, kToNone };

// Readings from 0 to 270 and from 520 up to just below 1000 fall in no band and keep the kind, as
// does a band whose kind is assumed already: 300 gives kToPT1000 under PT500 or NONE, but kKeep
// under PT1000. A null `assumed` differs from every kind, so then the band alone decides.
Selection Select(double temperature, const HeaterType* assumed) {
  const auto differs = [&](const HeaterType& kind) { return assumed == nullptr || *assumed != kind; };
  if (temperature < 0 && differs(hwdata::kHeaterPT500)) return Selection::kToPT500;
  if (temperature > 270 && temperature < 520 && differs(hwdata::kHeaterPT1000)) return Selection::kToPT1000;
  if (temperature >= 1000 && differs(hwdata::kHeaterNone)) return Selection::kToNone;
  return Selection::kKeep;
}

// A reply as compact JSON text, for the log.
std::string JsonText(const common::Json& reply) { return common::JsonMarshal(reply).value_or(reply.dump()); }

// Writes one line to the process's error output as it stands.
void ErrorOutput(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

// The radiator sensor is listed with isHeater false: its kind is inferred like the others, but the
// checker cycle passes over it.
std::vector<hotswapableTemperatureSensor> SensorList(const hwdata::Printer& printer) {
  std::vector<hotswapableTemperatureSensor> out;
  for (const hwdata::HeaterToolPtr& tool : printer.GetAllTools()) out.push_back({tool->GetSectionName(), true});
  if (printer.HasRadiatorTemp) out.push_back({hw_interaction::kRadiatorSensor, false});
  return out;
}

// clock_ and zconn_ are built from opts_, since `options` has been moved from by then; opts_ must
// therefore stay declared before them, and opts_.clock must not be null.
HeaterSensorWatchDog::HeaterSensorWatchDog(Options options)
    : opts_(std::move(options)), clock_(*opts_.clock), zconn_(clock_, opts_.reply_timeout) {
  if (!opts_.terminate) opts_.terminate = [](const std::string& text) { common::PanicWith(text); };
}

HeaterSensorWatchDog::~HeaterSensorWatchDog() {
  // The stop must fire before the join, or the watch thread would keep cycling and the join would
  // not return. The thread uses members of this object, so it has to end before they are
  // destroyed. The two checks cover an object whose Start returned early or was not called.
  stop_.Fire();
  if (task_.joinable()) task_.join();
  if (engine_.engine) engine_.engine->Close();
}

std::map<std::string, HeaterType> HeaterSensorWatchDog::CurrentSensors() const {
  std::shared_lock lock(sensors_mu_);
  return current_heater_sensors_;
}

void HeaterSensorWatchDog::Start(int port, env::Environment env) {
  if (env.ZeltoSettings.ZeltoPath.empty()) {
    modframe::LogLine("hswd exit - skip mechanic");
    return;
  }
  // The sensor list and the emptied kind map must be in place before the engine serves /state and
  // before the thread reads them, which is also why the thread starts last.
  initFromEnv(env);
  engine_ = webengine::NewModuleEngine(GetName());
  engine_.engine->Use(webengine::PrivateAuthValidator(env_.Communication.PrivateCommsToken));
  registerRoutes();
  webengine::WriteSchemaToFileIfNeeded(*engine_.docs, GetName());
  if (auto st = engine_.engine->Serve(modframe::ListenAddress(modframe::Listen::kIPv4, port)); !st) {
    SERVER_LOGF("%s: %s", GetName(), st.error().Message());
  }
  task_ = common::StartThread("hsw-watch", [this] { watchLoop(); });
}

void HeaterSensorWatchDog::initFromEnv(const env::Environment& env) {
  env_ = env;
  printer_ = env.Printer;
  sensorList_ = SensorList(printer_);
  {
    std::unique_lock lock(sensors_mu_);
    current_heater_sensors_.clear();
  }
  // A reader given in the options wins; otherwise the shared_ptr captured by the lambda keeps the
  // resolved client alive for as long as the reader exists.
  if (!opts_.heaters) {
    auto client = std::make_shared<hw_interaction::HwInteractionApiClient>();
    client->Resolve();
    opts_.heaters = [client] { return client->GetHeatersState(); };
  }
}

void HeaterSensorWatchDog::registerRoutes() {
  auto r = engine_.docs->Routes();
  r.POST("/lock", [this](webengine::Context& c) {
    const bool local = webengine::IsLoopbackHost(webengine::SplitHostPort(c.RemoteAddr()).first);
    // Both conditions are needed: a request with the token from another host gets 403, and so does
    // a local one without it.
    if (!local || !webengine::HasPrivateAuth(c)) {
      modframe::LogLine("[hsw] unauthorized lock change attempt");
      return c.Error(requests::RequestError{403, kLockForbidden, {}, nullptr}.ToError());
    }
    const common::Json body = common::JsonParseOrDiscarded(c.Body());
    // The body must be a bare JSON true or false; 1, {"lock":true} or text that does not parse
    // gets 500 and leaves the holders as they are.
    if (!body.is_boolean()) return c.Error(requests::RequestError{500, kBindLockBody, {}, nullptr}.ToError());
    setLock(body.get<bool>());
    c.Status(200);
  }, Docs::Doc("Locks (true) or releases (false) the sensor kinds; needs the private token",
               {{200, "set"}, {403, kLockForbidden}, {500, kBindLockBody}}));
  r.GET("/state", [this](webengine::Context& c) {
    common::Json out = common::Json::object();
    for (const auto& [section, type] : CurrentSensors()) out[section] = type.value();
    c.JSON(200, out);
  }, Docs::Doc("The sensor kind assumed for each heater (map of PT500, PT1000, NONE)", {{200, "map"}}),
     {.non_blocking = true});
}

void HeaterSensorWatchDog::setLock(bool lock) {
  if (lock) {
    // Waits for a sensor change already under way, so none follows the lock.
    std::lock_guard change(change_mu_);
    holders_.fetch_add(1);
    return;
  }
  // A release without a holder changes nothing, so it cannot take another's lock.
  int held = holders_.load();
  // A failed exchange reloads `held`, so the test against zero runs again on the fresh count: with
  // one holder and two releases at once, one brings the count to 0 and the other sees 0 and stops.
  while (held > 0 && !holders_.compare_exchange_weak(held, held - 1)) {
  }
}

void HeaterSensorWatchDog::connect(const std::string& socket_path) {
  while (!stop_.Fired()) {
    if (zconn_.Start(socket_path)) {
      log_.Clear();
      return;
    }
    log_.Line("[HSWD:STARTUP] unable to connect");
    if (clock_.SleepFor(kCyclePeriod, &stop_)) return;
  }
}

void HeaterSensorWatchDog::watchLoop() {
  connect(env_.ZeltoSettings.ZeltoSocketPath);
  awaitDependenciesStartup();
  while (!stop_.Fired()) {
    if (Locked()) {
      // The checker returns false after it has called terminate; the loop then ends even if
      // terminate came back.
      if (!watchdogCheckerCycle()) return;
    } else {
      // An unlocked cycle forgets the unreadable count, so the next lock starts with the full
      // allowance.
      unreadable_cycles_ = 0;
      watchdogHeaterSelectCycle();
    }
    if (clock_.SleepFor(kCyclePeriod, &stop_)) return;
  }
}

common::Result<hw_interaction::HeatersData> HeaterSensorWatchDog::readHeaters() { return opts_.heaters(); }

void HeaterSensorWatchDog::awaitDependenciesStartup() {
  // The wait can last as long as the motion host is away: each line once.
  const auto log_once = [this](std::string line) { log_.Line(std::move(line)); };
  while (!clock_.SleepFor(kCyclePeriod, &stop_)) {
    auto cache = readHeaters();
    if (!cache) {
      log_once(common::Sprintf("[HSWD:DEPS] heater state error: %s", cache.error().Message()));
      continue;
    }
    if (cache->Heaters.empty()) {
      log_once("[HSWD:DEPS] no heaters");
      continue;
    }
    std::size_t known = 0;
    {
      std::unique_lock lock(sensors_mu_);
      for (const hotswapableTemperatureSensor& s : sensorList_) {
        if (cache->Heaters.contains(s.sectionName)) {
          // PT1000 is the starting assumption for each sensor found. Entries stay in the map from
          // one pass to the next, so the sensors need not all be reported together: with three
          // listed, two found now and the third later make 3 == 3 and end the wait.
          current_heater_sensors_[s.sectionName] = hwdata::kHeaterPT1000;
        } else {
          log_once(common::Sprintf("[HSWD:DEPS] Heater %s is not ok!", s.sectionName));
        }
      }
      known = current_heater_sensors_.size();
    }
    if (known == sensorList_.size()) {
      log_.Clear();
      return;
    }
    log_once("[HSWD] current_heater_sensors is not full!");
  }
}

void HeaterSensorWatchDog::watchdogHeaterSelectCycle() {
  auto cache = readHeaters();
  bool troubled = !cache;
  if (!cache) log_.Line(common::Sprintf("[HSWD] hw_api resp came with error %s", cache.error().Message()));
  const std::map<std::string, hw_interaction::HeaterData> heaters = cache ? cache->Heaters : decltype(cache->Heaters){};
  const auto now = clock_.Now();
  for (const hotswapableTemperatureSensor& s : sensorList_) {
    const auto reading = heaters.find(s.sectionName);
    if (reading == heaters.end()) {
      troubled = true;
      log_.Line(common::Sprintf("[HSWD] Heater %s is not ok!", s.sectionName));
    }
    const hw_interaction::HeaterData state = reading != heaters.end() ? reading->second : hw_interaction::HeaterData{};
    // Noted before the kind is judged, so the idle margin runs from the last cycle that saw a
    // target, even if that cycle's reading gave kKeep.
    if (state.Target != 0) last_heating_[s.sectionName] = now;

    std::optional<HeaterType> assumed;
    {
      std::shared_lock lock(sensors_mu_);
      if (auto it = current_heater_sensors_.find(s.sectionName); it != current_heater_sensors_.end()) assumed = it->second;
    }
    if (!assumed) {
      troubled = true;
      log_.Line(common::Sprintf("[HSWD] heater %s didn't get registered in heater_states", s.sectionName));
    }

    const Selection selection = Select(state.Temperature, assumed ? &*assumed : nullptr);
    if (selection == Selection::kKeep) continue;
    // A lock granted while this cycle read the heaters freezes the kinds from then on:
    // the print that took it must not have a sensor table changed under it.
    std::lock_guard change(change_mu_);
    // change_mu_ stays held to the end of this loop pass, so a caller of /lock may wait for
    // switchSensor's reply. It is free between sensors, so the lock has to be tested again for
    // each one.
    if (Locked()) return;
    if (selection == Selection::kToNone) {
      SERVER_LOGF("[HSWD] Switch %s to NONE", s.sectionName);
      std::unique_lock lock(sensors_mu_);
      // NONE changes just the map: no request goes out, and the idle margin below does not apply.
      current_heater_sensors_[s.sectionName] = hwdata::kHeaterNone;
      continue;
    }
    // A reading taken while the heater heats, or soon after, is the heater's own
    // temperature: switching the table then would hide an overheat.
    const auto heated = last_heating_.find(s.sectionName);
    // With 300 read under PT500 and Target 0, the switch to PT1000 waits until kSwitchIdleMargin
    // has passed since the last cycle with a target. A sensor without an entry in last_heating_
    // has shown no target to this loop and may switch at once.
    if (state.Target != 0 || (heated != last_heating_.end() && now - heated->second < kSwitchIdleMargin)) continue;
    const HeaterType& type = selection == Selection::kToPT500 ? hwdata::kHeaterPT500 : hwdata::kHeaterPT1000;
    SERVER_LOGF("[HSWD] Switch %s to %s", s.sectionName, type.value());
    switchSensor(s.sectionName, type);
  }
  if (!troubled) log_.Clear();
}

void HeaterSensorWatchDog::switchSensor(const std::string& section, const HeaterType& type) {
  // The request runs without sensors_mu_, so readers of the kind map are not held up while the
  // reply is awaited.
  auto reply = zconn_.Request(zeltoconn::PayloadSwitchSensor(section, type.value()));
  {
    std::unique_lock lock(sensors_mu_);
    current_heater_sensors_[section] = type;
  }
  if (reply) {
    SERVER_LOGF("[HSWD:SW] %s", JsonText(*reply));
  } else {
    SERVER_LOGF("[HSWD:SW] %s", reply.error().Message());
  }
}

bool HeaterSensorWatchDog::watchdogCheckerCycle() {
  auto cache = readHeaters();
  std::string unreadable;
  if (!cache) {
    log_.Line(common::Sprintf("[HSWD] hw_api resp came with error %s", cache.error().Message()));
    unreadable = cache.error().Message();
  }
  const std::map<std::string, hw_interaction::HeaterData> heaters = cache ? cache->Heaters : decltype(cache->Heaters){};
  // Once the thread runs, kinds change on this same thread, so the copy stays current for the
  // whole check.
  const auto kinds = CurrentSensors();
  for (const hotswapableTemperatureSensor& s : sensorList_) {
    if (!s.isHeater) continue;
    const auto reading = heaters.find(s.sectionName);
    if (reading == heaters.end()) {
      log_.Line(common::Sprintf("[HSWD] Heater %s is not ok!", s.sectionName));
      // The first cause is kept, so an error of the whole read is not replaced by the missing
      // heaters that follow from it. The loop goes on, and another heater that is out of range
      // still stops the printer in this cycle.
      if (unreadable.empty()) unreadable = common::Sprintf("no state of heater %s", s.sectionName);
      continue;
    }
    const auto kind = kinds.find(s.sectionName);
    if (kind == kinds.end()) {
      log_.Line(common::Sprintf("[HSWD] heater %s didn't get registered in heater_states", s.sectionName));
      continue;
    }
    const double t = reading->second.Temperature;
    if (kind->second != hwdata::kHeaterNone) {
      const auto limits = hwdata::HeaterWorkingLimits().find(kind->second);
      // A kind without an entry gets the range 0 to 0, so a reading of 25 then counts as out of
      // range. The limits themselves are allowed: t equal to lo or hi passes.
      const double lo = limits != hwdata::HeaterWorkingLimits().end() ? limits->second[0] : 0;
      const double hi = limits != hwdata::HeaterWorkingLimits().end() ? limits->second[1] : 0;
      if (t < lo || t > hi) {
        stopAndTerminate(common::Sprintf(kOutOfRangePanic, s.sectionName, t, lo, hi));
        return false;
      }
    } else if (reading->second.Target != 0) {
      // Under NONE the temperature is not judged; a nonzero target is enough to stop, since the
      // heater would be driven without a sensor.
      ErrorOutput("[HSWD:Cycle] target on %s is present when it should be disabled " + s.sectionName);
      stopAndTerminate(kNoSensorPanicStart + s.sectionName + kNoSensorPanicEnd);
      return false;
    }
  }
  if (unreadable.empty()) {
    unreadable_cycles_ = 0;
    log_.Clear();
    return true;
  }
  // The count covers consecutive cycles, as one fully readable cycle resets it above. If the
  // maximum were 3, two bad cycles in a row would pass and the third would stop the printer.
  if (++unreadable_cycles_ < kMaxUnreadableCycles) return true;
  stopAndTerminate(common::Sprintf(kUnreadablePanic, kMaxUnreadableCycles, unreadable));
  return false;
}

void HeaterSensorWatchDog::zeltoEmergencyStop() {
  auto reply = zconn_.Request(common::Json{{"method", "emergency_stop"}});
  if (reply) {
    SERVER_LOGF("[HSWD:EMRG] %s", JsonText(*reply));
  } else {
    SERVER_LOGF("[HSWD:EMRG] %s", reply.error().Message());
  }
}

void HeaterSensorWatchDog::stopAndTerminate(const std::string& text) {
  // The stop request goes first because terminate may not return: the default one panics. An error
  // reply to the request is just logged, so terminate still follows.
  zeltoEmergencyStop();
  opts_.terminate(text);
}

std::shared_ptr<modframe::IDravModule> New() { return std::make_shared<HeaterSensorWatchDog>(); }

}  // namespace varnod::modules::heater_sensor_watchdog
