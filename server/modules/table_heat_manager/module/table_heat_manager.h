// The bed heat manager ("table-heat-manager", module 23): the one owner of the heater
// bed's target. Every part of the server that wants the bed at a temperature asks it,
// and it alone sends bed targets to the motion host ("M140 S%d", on a connection of its
// own).
//
// The user asks for a surface temperature. With a heat model (bed_model.h) the bed is
// heated in two stages: the heater driven at 180 °C for the modelled heat-up time, then
// held at the heater temperature that keeps the surface at the request. The temperature
// shown meanwhile walks up the modelled curve, never above the surface temperature
// estimated from the heater's reading; when the bed cools off, the last shown value
// stays until the bed is below it. Without a model the heater target is the request
// and the shown temperature the reading.
//
// Requests are held to the bed's range (0 up to its maximum), and so is every target
// sent: a target the motion host refuses would be sent again every 500 ms for ever. A
// target the motion host held and then dropped to 0, or did not have when its state came
// back after it had been lost (a restart, a switch-off from elsewhere), ends the request:
// nothing a run asked for reaches a restarted motion host without a new request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
#include "server/modules/table_heat_manager/models/models.h"

namespace varnod::modules::table_heat_manager {

// The bed heater's limit in the motion host's configuration of every printer type.
inline constexpr int kBedMaxTemp = 185;
// The heater target of stage 1.
inline constexpr std::int32_t kStageOneHeaterTarget = 180;
inline constexpr std::chrono::milliseconds kLoopPeriod{500};

// A requested temperature held to 0 ... `max_temp`, whole degrees toward zero.
std::int32_t ClampTarget(double requested, int max_temp);

struct TableHeatManagerOptions {
  common::Clock* clock = &common::SystemClock();
  // The heater cache; unset: the motion-host state module.
  std::function<common::Result<hw_interaction::HeatersData>()> heaters;
  int bed_max_temp = kBedMaxTemp;
  std::chrono::nanoseconds reply_timeout = hw_interaction::kMotionHostReplyTimeout;
};

// The whole state of the manager and its two loops: the state loop (the heat model,
// every 500 ms) and the bed command loop (the motion host's bed target, every 500 ms).
class heatManagerReactor {
 public:
  using HeatersSource = std::function<common::Result<hw_interaction::HeatersData>()>;
  using BedTargetSink = std::function<void(std::int32_t)>;

  heatManagerReactor(common::Clock& clock, hwdata::Printer printer, HeatersSource heaters, BedTargetSink send,
                     int max_temp);
  ~heatManagerReactor();
  heatManagerReactor(const heatManagerReactor&) = delete;
  heatManagerReactor& operator=(const heatManagerReactor&) = delete;

  // Starts both loops.
  void Start();

  // A requested surface temperature, heated in stages (SetTarget) or straight to its
  // heater target (SetTargetStage2).
  void SetTarget(std::int32_t target);
  void SetTargetStage2(std::int32_t target);
  // The heater target for a surface temperature, as the manager would hold it.
  double HeaterTarget(std::int32_t target) const;
  TableHeaterState GetState() const;
  // The time left in stage 1, when it runs.
  std::optional<std::chrono::nanoseconds> StageTimeLeft() const;
  std::int32_t EndTime() const;

  // One tick of each loop (after its pause).
  void loopTick();
  void tableTempTick();

 private:
  void set(std::int32_t target, TableStatus colder_state, bool log);
  // What a new request starts from: not dropped, its bed state not yet read nor lost.
  void beginRequest();
  void setCoolingTarget(double x);
  void setManagerRequested(double r);
  std::optional<hw_interaction::HeaterData> bedState();

  common::Clock& clock_;
  const hwdata::Printer printer_;
  HeatersSource heaters_;
  BedTargetSink send_;
  const int max_temp_;
  std::atomic<std::int32_t> userRequestedTarget_{0};
  std::atomic<TableStatus> state_{TableStatusIdle};
  std::atomic<std::int32_t> visualTemperature_{0};
  std::atomic<std::int32_t> managerRequestedTemperature_{0};
  std::atomic<std::int32_t> measuredTemperature_{0};
  // The heater target the motion host was last seen holding at the manager's request
  // since that request was made; -1 for none.
  std::atomic<std::int32_t> held_{-1};
  // The request was dropped so: nothing but 0 is sent until the next request.
  std::atomic<bool> dropped_{false};
  // The bed's state has been read since the current request was made; it has been lost
  // since then and since the command loop last read it.
  std::atomic<bool> seen_{false};
  std::atomic<bool> lost_{false};
  mutable std::mutex stage_mu_;  // guards the three below
  std::optional<common::Clock::TimePoint> stageChangeTime_;
  std::optional<common::Clock::TimePoint> stageStartTime_;
  std::int32_t endTime_ = 0;
  hw_interaction::RepeatedLineLog log_;  // a bed that stays unreadable is logged once
  common::Signal stop_;
  std::thread state_loop_;
  std::thread command_loop_;
};

class TableHeatManager : public modframe::IDravModule {
 public:
  using Options = TableHeatManagerOptions;

  TableHeatManager() : TableHeatManager(Options{}) {}
  explicit TableHeatManager(Options options);
  ~TableHeatManager() override;

  std::string GetName() const override { return kModuleName; }
  void Start(int port, env::Environment env) override;
  int Port() const { return engine_.engine ? engine_.engine->Port() : 0; }
  heatManagerReactor* reactor() { return reactor_.get(); }

 private:
  void registerRoutes();

  Options opts_;
  hw_interaction::TimedZeltoConnection zconn_;
  std::unique_ptr<heatManagerReactor> reactor_;
  webengine::ModuleEngine engine_;
};

std::shared_ptr<modframe::IDravModule> New();

}  // namespace varnod::modules::table_heat_manager
