// What the interpreter reaches besides the G-code queue, answered from the real motion
// host over a connection of its own, as the server's state module and bed heat
// manager do; and the heater-sensor watchdog's answer for the nozzles.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/format.h"
#include "server/core/zeltoconn/zelto_connection.h"
#include "server/modules/gcode_player/gcode_handling/services/services.h"

namespace e2e {

namespace gh_services = varnod::modules::gcode_handling::services;

// One object serves both interfaces over one connection, so the heater state and the bed manager's
// answers have the same source. Nothing is cached: each getter queries the host again. Start has
// to succeed before any other call.
class MotionHostState final : public gh_services::HwInteractionApiClient, public gh_services::TableHeatManagerApiClient {
 public:
  // `heaters`: the heater sections the state reports.
  explicit MotionHostState(std::vector<std::string> heaters) : heaters_(std::move(heaters)) {}
  bool Start(const std::string& socket) { return conn_.Start(socket); }

  // An object without a "temperature" field is left out of the result, and a missing target counts
  // as 0, which is also what a heater switched off reports. A failed query returns its error
  // through TRY.
  common::Result<gh_services::HeatersData> GetHeatersState() override {
    const common::Json status = TRY(Query(heaters_));
    gh_services::HeatersData out;
    for (const auto& [name, fields] : status.items()) {
      if (fields.contains("temperature")) {
        out.Heaters[name] = {fields.value("temperature", 0.0), fields.value("target", 0.0)};
      }
    }
    return out;
  }
  // Wraps the answer in an envelope with "status", which callers index by object name; the event
  // time is a constant 0 and tells nothing about when the values were read.
  common::Result<common::Json> GetObjects(const std::vector<std::string>& names) override {
    return common::Json{{"eventtime", 0}, {"status", TRY(Query(names))}};
  }

  common::Result<gh_services::TableHeaterState> GetState() override {
    const common::Json bed = TRY(Query({"heater_bed"}))["heater_bed"];
    const double temperature = bed.value("temperature", 0.0), target = bed.value("target", 0.0);
    gh_services::TableHeaterState s;
    s.UserRequestedTarget = static_cast<int>(target);
    // Status follows from target and temperature alone: with a target of 60, a bed at 59.2 gives
    // 5, one at 58.5 or 61.5 gives 1, and a target of 0 gives 0 however hot the bed still is. The
    // comparison uses the target before its cut to an integer.
    s.Status = target == 0 ? 0 : std::fabs(temperature - target) <= 1 ? 5 : 1;
    return s;
  }
  // M140 sets the bed target without waiting for the heat, so success means the command was
  // accepted, not that the bed is warm.
  common::Status SetTemperature(int target) override { return Script(common::Sprintf("M140 S%d", target)); }
  common::Result<double> SetTemperatureImmediately(int target) override {
    RETURN_IF_ERROR(SetTemperature(target));
    // This is the target just requested, not a measured temperature.
    return static_cast<double>(target);
  }

 private:
  common::Result<common::Json> Query(const std::vector<std::string>& names) {
    common::Json objects = common::Json::object();
    // The names become object keys, so a repeated name is asked for once. Null selects no
    // particular fields; the callers pick theirs from the answer.
    for (const std::string& n : names) objects[n] = nullptr;
    const common::Json reply =
        conn_.MakeRequest(common::Json{{"method", "objects/query"}, {"params", {{"objects", objects}}}}).Content;
    // A reply without "result" becomes an error that carries the whole reply, so the host's own
    // message reaches the test.
    if (!reply.is_object() || !reply.contains("result")) {
      return common::Fail(common::Error("objects query failed: " + reply.dump()));
    }
    return reply["result"]["status"];
  }
  common::Status Script(const std::string& script) {
    const common::Json reply =
        conn_.MakeRequest(common::Json{{"method", "gcode/script"}, {"params", {{"script", script}}}}).Content;
    // Unlike Query, this needs no result to read, so any object without "error" counts as success.
    if (!reply.is_object() || reply.contains("error")) return common::Fail(common::Error("script failed: " + reply.dump()));
    return common::Ok();
  }

  std::vector<std::string> heaters_;
  varnod::zeltoconn::ZeltoConnection conn_;
};

// Every nozzle carries a PT1000.
class PT1000Sensors final : public gh_services::HeaterSensorWatchDogLocalApiClient {
 public:
  explicit PT1000Sensors(std::vector<std::string> nozzles) : nozzles_(std::move(nozzles)) {}
  common::Result<std::map<std::string, varnod::hwdata::HeaterType>> GetHeatersState() override {
    std::map<std::string, varnod::hwdata::HeaterType> out;
    // A repeated name is entered once; the answer is fixed and never asks the host.
    for (const std::string& n : nozzles_) out.emplace(n, varnod::hwdata::kHeaterPT1000);
    return out;
  }

 private:
  std::vector<std::string> nozzles_;
};

}  // namespace e2e
