// Failures of heating procedures made where they happen on a printer, and what must hold
// after them, for end-to-end runs on the real zelto and the simulated board (the
// calibration world, tests/e2e/calibration_runs/calibration_world.h):
//   - the injections: a motion-host configuration whose axis ends short of a move (the
//     motion host refuses the line), a bed the probe never reaches (the probing line is
//     refused), a hardware description whose probe section the motion host does not
//     have (the probe moves, its reading cannot be found), and a template print that
//     heats like the real template and then meets a line the motion host refuses;
//   - the checks: every heater target and fan speed at the motion host as it was
//     before the procedure, the service failure events recorded, and a procedure
//     start that works afterwards.
// Each injection is a value or a plain function, so a test of any procedure at any stage
// combines the one it needs with the checks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>

#include "common/json.h"
#include "server/core/hwdata/printer.h"
#include "server/core/hwdata/printer_factory.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/services/printer_world.h"
#include "tests/e2e/support/module_http.h"

namespace e2e::fail_safe {

using common::Json;
using namespace std::chrono_literals;
namespace world = e2e::services;

// ---- injections ------------------------------------------------------------------------

// `config` with the axis ending at `max` mm: the motion host refuses every move beyond it
// ("Move out of range"). The world's axes end at 1000 mm; type 14 parks at Y 350.
inline std::string WithAxisMax(std::string config, const std::string& axis, int max) {
  const std::size_t section = config.find("[stepper_" + axis + "]");
  const std::size_t at = config.find("position_max: ", section);
  if (section == std::string::npos || at == std::string::npos) return config;
  const std::size_t end = config.find('\n', at);
  return config.replace(at, end - at, "position_max: " + std::to_string(max));
}

// The world's board with the bed far below the probe's reach: every probing move runs to
// the axis end without a trigger and the motion host refuses the probing line.
inline common::Status BedOutOfReach(world::PrinterWorld& w) {
  const std::string answer = w.Board().Control("bed PB3 flat -1000");
  if (answer != "ok") return common::Fail(common::Error("bed PB3 flat -1000: " + answer));
  return common::Ok();
}

// The printer as the hardware describes type 14, with its load-cell head, on the world's
// motion host, whose configuration has a plain probe: a probing line runs (the motion
// host probes with what it has), but the load cell's status, where the result is read,
// does not exist. Like the world's board it has one Z motor.
inline varnod::hwdata::Printer UnreadableProbeType14() {
  varnod::hwdata::Printer p = varnod::hwdata::PrinterFactories().at(14)();
  p.ZAxisSteppersAmount = 1;
  return p;
}

// A stand-in for a template print, short but leaving the printer as the real template's
// start does: the head declared at X0 Y0 Z5, both nozzles and the bed heating, the part
// fan at full speed. With `then_refused` its last line is a move the motion host refuses,
// so the print stops with an error.
inline constexpr int kJobNozzles = 60;
inline constexpr int kJobBed = 40;
inline std::string HotTemplateJob(bool then_refused = false) {
  std::string job = "SET_KINEMATIC_POSITION X=0 Y=0 Z=5\n";
  for (const char* heater : {"tool_0", "tool_1"}) {
    job += "SET_HEATER_TEMPERATURE HEATER=" + std::string(heater) + " TARGET=" + std::to_string(kJobNozzles) + "\n";
  }
  job += "SET_HEATER_TEMPERATURE HEATER=heater_bed TARGET=" + std::to_string(kJobBed) + "\n";
  job += "M106 S255\n";
  if (then_refused) job += "G1 X-5000 F6000\n";
  return job;
}

// ---- checks ----------------------------------------------------------------------------------

// The heaters' targets and the fans' speeds at the motion host, by object name; empty
// when the motion host cannot be asked.
using Raised = std::map<std::string, double>;
inline Raised ReadRaised() {
  static const std::map<std::string, std::string> kFields = {
      {"extruder tool_0", "target"},  {"extruder tool_1", "target"},          {"heater_bed", "target"},
      {"heater_generic chamber", "target"}, {"fan", "speed"}, {"fan_generic recirculation", "speed"},
      {"fan_generic intake", "speed"}};
  Json objects = Json::object();
  for (const auto& [name, field] : kFields) objects[name] = nullptr;
  const Json reply = world::MotionHost("objects/query", {{"objects", objects}});
  Raised out;
  if (!reply.contains("result")) return out;
  const Json& status = reply["result"]["status"];
  for (const auto& [name, field] : kFields) {
    if (status.contains(name) && status[name].contains(field) && status[name][field].is_number()) {
      out[name] = status[name][field].get<double>();
    }
  }
  return out;
}
inline std::string Describe(const Raised& r) { return Json(r).dump(); }

// Waits up to `within` until every heater and fan is back at its state `before`; a test
// failure naming what stayed raised otherwise.
inline void ExpectBackTo(const Raised& before, const std::string& when, std::chrono::milliseconds within = 5s) {
  Raised now;
  const bool back = WaitFor([&] {
    now = ReadRaised();
    if (now.size() != before.size()) return false;
    for (const auto& [name, value] : before) {
      if (std::abs(now[name] - value) > 1e-6) return false;
    }
    return true;
  }, within);
  EXPECT_TRUE(back) << when << ": before the procedure " << Describe(before) << ", now " << Describe(now);
}

// How many failures of a service procedure the server's event log holds.
inline int FailureEvents() {
  int n = 0;
  for (const Json& e : world::ServiceEvents()) {
    if (e.value("code", 0u) == varnod::modules::services::kEventServiceFailed) ++n;
  }
  return n;
}

}  // namespace e2e::fail_safe
