// Failures injected where the printer server meets the printer, for the end-to-end runs
// of its procedures on the real zelto and the simulated board (the services world of
// tests/e2e/services/printer_world.h and the worlds built on it), and what a failed run
// must leave behind.
//
// A refused line: the motion host's configuration takes a G-code command over with a
// macro (RefusalConfig, added to the world's configuration) that runs the command as
// before until the test arms it (ArmRefusal, through the motion host's own API). The
// armed call then fails at the motion host as a refused line does, with "refused by
// the test: <command>", and the refusal is used up; every later call runs again. So a
// refusal can be put on any stage of a procedure by arming it for the n-th call of a
// command from now on, or for the first call whose parameters hold a given text.
//
// A failed reading or move at the hardware boundary is a line of the board's control
// language (sim/mcu/README.md): DeadLine stops a stall or endstop line for good (a
// homing or stall probing that meets no stall), BedAway drops the bed under a probe so
// that its probing meets nothing.
//
// After a failure: HeatAndFan reads the heaters' targets at the motion host and the
// part-cooling fan at the board's pin; WaitBack waits until they are as before the run.
// FailureEvents lists the runs' failure events and PrintFailureEvents the failed
// prints' (a template print's); NextStartWorks starts a procedure that
// takes the G-code queue and ends it again, which only works when the failed run gave
// the queue back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/modules/services/api_client/services_client.h"
#include "server/modules/services/module/services_module.h"
#include "tests/e2e/maintenance/maintenance_world.h"
#include "tests/e2e/services/printer_world.h"

namespace e2e::faults {

using common::Json;
using namespace std::chrono_literals;
namespace world = e2e::services;

// ---- refused lines -------------------------------------------------------------------

// The name the command runs under once its macro has taken it over: a traditional
// G-code command ("M106") keeps a traditional name.
inline std::string OriginalOf(const std::string& command) {
  // (Extended names hold no digit: the command reader would split the name there.)
  const bool traditional = command.size() > 1 && command[1] >= '0' && command[1] <= '9';
  return traditional ? command + ".1" : "_FAULT_ORIGINAL_" + command;
}

// The configuration sections that let the test refuse `command` (upper case, one
// section per command; add the block once per command). The helper macro that raises
// the refusal is added with the first command: pass `with_helper` false for the others.
inline std::string RefusalConfig(const std::string& command, bool with_helper = true) {
  std::string config;
  if (with_helper) {
    // A macro's text is rendered before its lines run, so the refusal is raised by a
    // line of its own: the line before it has used the refusal up by then.
    config += "\n[gcode_macro _FAULT_REFUSE]\ngcode:\n  {action_raise_error(\"refused by the test: \" ~ params.WHAT)}\n";
  }
  config += "\n[gcode_macro " + command + "]\nrename_existing: " + OriginalOf(command) +
            "\nvariable_refuse_in: -1\nvariable_holding: ''\ngcode:\n"
            "  {% if refuse_in >= 0 and holding in rawparams %}\n"
            "    SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=refuse_in VALUE={refuse_in - 1}\n"
            "    {% if refuse_in == 0 %}\n"
            "      _FAULT_REFUSE WHAT=" + command + "\n"
            "    {% endif %}\n"
            "  {% endif %}\n"
            "  " + OriginalOf(command) + " {rawparams}\n";
  return config;
}

// The error text of a refused line at the motion host.
inline std::string RefusalText(const std::string& command) { return "refused by the test: " + command; }

// Arms the refusal of `command`: its calls from now on whose parameters hold `holding`
// (any call when empty; the text must hold no blank, "=" or quote) run as before `skip`
// times, and the next one is refused. True when the motion host took it.
inline bool ArmRefusal(const std::string& command, int skip = 0, const std::string& holding = "") {
  for (const std::string& script :
       {"SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=holding VALUE=\"'" + holding + "'\"",
        "SET_GCODE_VARIABLE MACRO=" + command + " VARIABLE=refuse_in VALUE=" + std::to_string(skip)}) {
    const Json reply = world::MotionHost("gcode/script", {{"script", script}});
    if (!reply.contains("result")) {
      ADD_FAILURE() << script << ": " << reply.dump();
      return false;
    }
  }
  return true;
}

// Whether the armed refusal of `command` has been used up (or was never armed).
inline bool RefusalUsed(const std::string& command) {
  const std::string object = "gcode_macro " + command;
  const Json reply = world::MotionHost("objects/query", {{"objects", {{object, nullptr}}}});
  if (!reply.contains("result")) return false;
  return reply["result"]["status"][object].value("refuse_in", 0) < 0;
}

// ---- the hardware boundary ------------------------------------------------------------

// The stall (or endstop) line on `pin` reads low from now on: a homing towards it or a
// stall probing through it meets nothing.
inline std::string DeadLine(SimBoard& board, const std::string& pin) {
  const std::string off = board.Control("xystall " + pin + " off");
  if (off != "ok" && off.find("error") == std::string::npos) return off;
  return board.Control("endstop " + pin + " 0");
}

// The bed under the probe on `pin` lies `depth` mm below where it was modelled flat: a
// probing move runs to its end without touching it.
inline std::string BedAway(SimBoard& board, const std::string& pin, double depth = 1000) {
  return board.Control("bed " + pin + " flat " + std::to_string(-depth));
}

// ---- what a failed run leaves -------------------------------------------------------------

// The heaters' targets as the motion host reports them, and the part-cooling fan's duty
// at the board's pin.
struct HeatAndFan {
  std::map<std::string, double> targets;
  std::optional<double> fan;
  bool operator==(const HeatAndFan&) const = default;
};
inline HeatAndFan ReadHeatAndFan(world::PrinterWorld& w) {
  HeatAndFan now;
  const Json heaters = world::Heaters();
  for (const auto& [name, heater] : heaters.items()) now.targets[name] = heater.value("target", -1.0);
  if (const auto pin = w.Pin(e2e::maintenance::kPartFan)) now.fan = pin->second;
  return now;
}
inline std::string Text(const HeatAndFan& s) {
  Json j = Json::object();
  for (const auto& [name, target] : s.targets) j[name] = target;
  j["part-cooling fan"] = s.fan ? Json(*s.fan) : Json();
  return j.dump();
}

// Waits up to `within` until the heaters' targets and the fan are as in `before`;
// empty when they are, else what they were at the deadline.
inline std::string WaitBack(world::PrinterWorld& w, const HeatAndFan& before, std::chrono::milliseconds within = 5s) {
  HeatAndFan now;
  if (WaitFor([&] { return (now = ReadHeatAndFan(w)) == before; }, within)) return "";
  return "before the run " + Text(before) + ", now " + Text(now);
}

// The failure events (code 0x80960000, source 83) of the server's event log: a run that
// failed.
inline std::vector<Json> FailureEvents() {
  std::vector<Json> out;
  for (const Json& e : world::ServiceEvents()) {
    if (e.value("code", 0u) == varnod::modules::services::kEventServiceFailed) out.push_back(e);
  }
  return out;
}

// The error events (level 2) of the playback (source 80): a print that failed, a
// template print included.
inline std::vector<Json> PrintFailureEvents() {
  const auto [status, body] = world::Call(world::kLogger, "PUT", "/get_events", Json{{"limit", 200}, {"order_dir", "asc"}}.dump());
  std::vector<Json> out;
  if (status != 200 || !body.is_object() || !body["events"].is_array()) return out;
  for (const Json& e : body["events"]) {
    if (e.value("source", 0) == 80 && (e.value("code", 0u) >> 30) == 2) out.push_back(e);
  }
  return out;
}

// Starts the encoder calibration (it takes the G-code queue) and ends it on its first
// page; false, with what went wrong, when it cannot be started or does not end.
inline bool NextStartWorks(varnod::modules::services::ServicesApiClient& client, std::string* why) {
  auto first = client.StartServiceBySpecialID("calibrate_encoder");
  if (!first) {
    *why = "the next start was refused: " + first.error().Message();
    return false;
  }
  const bool ended = WaitFor([&] {
    if (client.GetStatus() == std::uint8_t{1}) return true;
    if (auto change = client.GetCurrentChangeId()) (void)client.SendInteraction("cancel", static_cast<std::int32_t>(*change));
    return client.GetStatus() == std::uint8_t{1};
  }, 60s);
  if (!ended) *why = "the next run did not end on its first page";
  return ended;
}

}  // namespace e2e::faults
