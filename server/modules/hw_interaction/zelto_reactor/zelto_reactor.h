// The heater cache of the motion-host state module: the temperature and target of
// every tool heater, the chamber, the bed and the radiator sensor, fed by one status
// subscription on a motion-host connection of its own.
//
// The motion host pushes only the fields that changed, every 250 ms, and keeps a
// subscription only as long as the connection that made it. So each time the
// connection is (re)made the reactor asks for every watched object's full state once,
// subscribes again, and only then follows the pushes. While there is no subscription
// (before the first one, and from the moment a connection fails until the next one is
// made) the cache is empty: every heater's state is unknown, which is what the
// watchdogs, the bed heat manager and the playback must see, not the last values
// before the motion host went away.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/sync.h"
#include "server/core/hwdata/printer.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/hw_interaction/models/models.h"
#include "server/modules/hw_interaction/zelto_reactor/repeat_log.h"
#include "server/modules/hw_interaction/zelto_reactor/timed_connection.h"

namespace varnod::modules::hw_interaction {

inline constexpr char kRadiatorSensor[] = "temperature_sensor rtd3";
inline constexpr char kChamberHeater[] = "heater_generic chamber";
inline constexpr char kBedHeater[] = "heater_bed";

// The watched object names, in order: every tool's heater section, then the chamber and
// the bed when the printer has them, then the radiator sensor.
std::vector<std::string> WatchedHeaters(const hwdata::Printer& printer);

class ZeltoReactor {
 public:
  explicit ZeltoReactor(common::Clock& clock = common::SystemClock(),
                        std::chrono::nanoseconds reply_timeout = kMotionHostReplyTimeout);
  // Ends the reading task and closes its connection.
  ~ZeltoReactor();
  ZeltoReactor(const ZeltoReactor&) = delete;
  ZeltoReactor& operator=(const ZeltoReactor&) = delete;

  // Starts the reading task on the socket, watching the printer's heaters; returns at
  // once.
  void Start(std::string sock_path, const hwdata::Printer& printer);
  // A copy of the cache: only heaters whose state is known.
  std::map<std::string, HeaterData> GetAllHeatersState() const;
  const std::vector<std::string>& Watched() const { return heaters_; }
  // How many subscriptions have been made (for tests and diagnostics).
  int Subscriptions() const { return subscriptions_.load(); }

 private:
  void pollingLoop();
  // One connection's life: the full query, the subscription, then its pushes. Returns
  // when the connection fails or the reactor stops.
  void runSession();
  common::Result<common::Json> request(zeltoconn::ZeltoConnection& conn, common::Json content);
  // Merges the status object `holder[member]["status"]` into the cache; false for a
  // missing or error reply.
  bool startDataParsing(const common::Json& holder, const char* member);
  void parseHeatersState(const common::Json& status);
  void forget();

  common::Clock& clock_;
  const std::chrono::nanoseconds reply_timeout_;
  std::string sock_path_;
  hwdata::Printer printer_;
  std::vector<std::string> heaters_;
  mutable std::shared_mutex mu_;
  std::map<std::string, HeaterData> heaters_state_;
  std::atomic<int> subscriptions_{0};
  RepeatedLineLog log_;  // a motion host that keeps failing the sessions is logged once
  common::Signal stop_;
  std::thread task_;
};

}  // namespace varnod::modules::hw_interaction
