// The heater-sensor watchdog ("heater-sensor-watchdog", module 10). A tool heater can
// carry a PT500 sensor, a PT1000 sensor or none, and the sensor may be exchanged while
// the printer is idle.
//
// Unlocked, it reads every watched sensor and, when a reading can only mean that the
// other sensor kind is fitted, tells the motion host to switch that extruder's sensor
// table. A switch changes what the motion host believes the temperature to be, so it
// is made only while the heater's target is 0 and has been for a while: a hot PT500
// nozzle read at 270-520 °C is an overheat, not a PT1000 at room temperature.
//
// Locked (while a print or a calibration holds it), the kinds are frozen and every
// heater must stay within the working range of its kind, and a heater without a sensor
// must have no target. Otherwise it stops the motion host and ends the server with a
// panic. It fails closed: a heater cache that cannot be read, or a heater missing from
// it, for 2 s in a row while locked stops the printer as well.
//
// The lock counts its holders (each lock is released by its own unlock), and only the
// server's own modules may change it: POST "/lock" needs the private token.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/sync.h"
#include "server/core/env/environment.h"
#include "server/core/hwdata/printer.h"
#include "server/core/modframe/module.h"
#include "server/core/webengine/module_engine.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/hw_interaction/zelto_reactor/repeat_log.h"
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"

namespace varnod::modules::heater_sensor_watchdog {

inline constexpr char kModuleName[] = "heater-sensor-watchdog";

inline constexpr char kOutOfRangePanic[] = "Температура нагревателя %s вышла за рабочий предел - %f не входит в (%f, %f)";
inline constexpr char kNoSensorPanicStart[] = "Нагреватель ";
inline constexpr char kNoSensorPanicEnd[] = "не имеет датчика температуры, но была выставлена целевая температура";
inline constexpr char kUnreadablePanic[] = "Не удалось прочитать состояние нагревателей %d циклов подряд, err: %s";
inline constexpr char kBindLockBody[] = "Unable to bind set lock body";
inline constexpr char kLockForbidden[] = "Changing the heater-swap lock needs the private token";

inline constexpr std::chrono::milliseconds kCyclePeriod{100};
// Locked, this many cycles in a row without a reading of every heater stop the printer.
inline constexpr int kMaxUnreadableCycles = 20;
// A sensor is switched only after its heater's target has been 0 this long.
inline constexpr std::chrono::seconds kSwitchIdleMargin{30};

// One watched sensor: its motion-host object and whether it belongs to a heater.
struct hotswapableTemperatureSensor {
  std::string sectionName;
  bool isHeater = false;
  bool operator==(const hotswapableTemperatureSensor&) const = default;
};

// Every tool's heater, then the radiator sensor when the printer has one.
std::vector<hotswapableTemperatureSensor> SensorList(const hwdata::Printer& printer);

// What the watchdog reads, how it ends the server and its clock.
struct HeaterSensorWatchDogOptions {
  common::Clock* clock = &common::SystemClock();
  // The heater cache; unset: the motion-host state module.
  std::function<common::Result<hw_interaction::HeatersData>()> heaters;
  // Ends the server with the panic text; unset: a panic, which never returns.
  std::function<void(const std::string& text)> terminate;
  std::chrono::nanoseconds reply_timeout = hw_interaction::kMotionHostReplyTimeout;
};

class HeaterSensorWatchDog : public modframe::IDravModule {
 public:
  using Options = HeaterSensorWatchDogOptions;

  HeaterSensorWatchDog() : HeaterSensorWatchDog(Options{}) {}
  explicit HeaterSensorWatchDog(Options options);
  ~HeaterSensorWatchDog() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }

  // The sensor kind now assumed for each watched sensor (GET "/state").
  std::map<std::string, hwdata::HeaterType> CurrentSensors() const;
  bool Locked() const { return holders_.load() > 0; }

  // The steps of the watch, run by its task; public for the tests that step them.
  void initFromEnv(const env::Environment& env);
  // Dials the motion host until that succeeds.
  void connect(const std::string& socket_path);
  // Waits until every watched sensor has a state and assumes PT1000 for each.
  void awaitDependenciesStartup();
  void watchdogHeaterSelectCycle();
  // False once it has ended the server.
  bool watchdogCheckerCycle();
  // POST "/lock" true or false from an authorised caller. A lock waits for a sensor
  // change already under way (at most one request to the motion host).
  void setLock(bool lock);

 private:
  void watchLoop();
  common::Result<hw_interaction::HeatersData> readHeaters();
  void switchSensor(const std::string& section, const hwdata::HeaterType& type);
  void zeltoEmergencyStop();
  void stopAndTerminate(const std::string& text);
  void registerRoutes();

  Options opts_;
  common::Clock& clock_;
  env::Environment env_;
  hwdata::Printer printer_;
  std::vector<hotswapableTemperatureSensor> sensorList_;
  hw_interaction::TimedZeltoConnection zconn_;
  mutable std::shared_mutex sensors_mu_;
  std::map<std::string, hwdata::HeaterType> current_heater_sensors_;
  // Per sensor, when its heater last had a target (only the watch task uses it).
  std::map<std::string, common::Clock::TimePoint> last_heating_;
  std::atomic<int> holders_{0};
  // Held while a sensor kind changes and while a lock is granted: a lock never comes
  // between an unlocked cycle's check and its change.
  std::mutex change_mu_;
  int unreadable_cycles_ = 0;
  hw_interaction::RepeatedLineLog log_;  // the conditions the cycles see again and again
  common::Signal stop_;
  webengine::ModuleEngine engine_;
  std::thread task_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::heater_sensor_watchdog
