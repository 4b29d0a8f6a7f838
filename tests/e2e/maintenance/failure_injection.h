// Failures injected into the maintenance world where a real printer would meet them,
// and the checks of what must hold after one: every heater and fan back where it was
// before the procedure, one failure event, the queue free for the next start.
//
// The injections go through the real motion host and the simulated board, never by
// faking the server:
//   - a configuration edit that the motion host then enforces: an axis narrowed so a
//     procedure's move beyond it is refused ("Move out of range"), a section left out so
//     every line for it is refused (a fan the printer does not have);
//   - a board edit: an endstop stuck open (a homing runs its full length and fails) or
//     stuck triggered (a measuring probe cannot move).
// A test world picks its edits with `Edited<...>` as the configuration of
// PrinterWorld::Start, and reads the plant before and after with ReadPlant.
#pragma once

#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/json.h"
#include "tests/e2e/maintenance/maintenance_world.h"

namespace e2e::maintenance::failures {

// ---- configuration edits (each returns the edited text) -------------------------------

// The [stepper_<axis>] section's position_max set to `max` mm.
inline std::string NarrowAxis(std::string config, const std::string& axis, double max) {
  const std::string header = "[stepper_" + axis + "]\n";
  const std::size_t section = config.find(header);
  if (section == std::string::npos) return config;
  const std::size_t at = config.find("position_max: ", section);
  const std::size_t end = at == std::string::npos ? at : config.find('\n', at);
  if (end == std::string::npos) return config;
  return config.replace(at, end - at, common::Sprintf("position_max: %.3f", max));
}

// The whole section `header` ("[fan_generic intake]") left out, up to the next one.
inline std::string DropSection(std::string config, const std::string& header) {
  const std::size_t at = config.find(header + "\n");
  if (at == std::string::npos) return config;
  std::size_t next = config.find("\n[", at + header.size());
  next = next == std::string::npos ? config.size() : next + 1;
  return config.erase(at, next - at);
}

// The maintenance world's configuration with `Edit` applied: what a world hands
// PrinterWorld::Start.
template <std::string (*Edit)(std::string)>
std::string Edited(int board_port) {
  return Edit(MaintenanceConfig(board_port));
}

// ---- board edits ------------------------------------------------------------------------

// The endstop on `pin` reads `triggered` from now on, whatever the axis does. Open: what
// homes against it runs its whole length and fails. Triggered: a homing or measuring
// probe against it cannot move at all, which the motion host answers as "not moved"
// (no error, the motors stay on). The board answers "ok" when it took the edit.
inline std::string EndstopStuck(SimBoard& board, const std::string& pin, bool triggered) {
  return board.Control("endstop " + pin + (triggered ? " 1" : " 0"));
}

// ---- what must hold afterwards ---------------------------------------------------------

// Every heater's target and every fan's speed, as the motion host reports them.
struct Plant {
  std::map<std::string, double> targets;
  std::map<std::string, double> fans;
  bool operator==(const Plant&) const = default;
};

// The fans a procedure drives. The radiator fan ("heater_fan extruder_fan") is left out:
// the motion host runs it by itself while its nozzle is above 50 °C, so it keeps running
// while a nozzle a failed run had heated cools down, as it must.
inline const std::vector<std::string>& FanObjects() {
  static const std::vector<std::string> fans = {"fan", "fan_generic recirculation", "fan_generic intake"};
  return fans;
}

inline Plant ReadPlant() {
  Plant p;
  const Json heaters = world::Heaters();
  for (const auto& [name, h] : heaters.items()) p.targets[name] = h.value("target", -1.0);
  for (const std::string& fan : FanObjects()) {
    const Json reply = world::MotionHost("objects/query", {{"objects", {{fan, nullptr}}}});
    if (!reply.contains("result")) continue;  // a fan this printer does not have
    const Json& status = reply["result"]["status"];
    if (!status.contains(fan) || !status[fan].contains("speed")) continue;
    p.fans[fan] = status[fan]["speed"].get<double>();
  }
  return p;
}

inline std::string Describe(const Plant& p) {
  std::string out;
  for (const auto& [name, t] : p.targets) out += common::Sprintf("%s target %.1f; ", name, t);
  for (const auto& [name, s] : p.fans) out += common::Sprintf("%s speed %.2f; ", name, s);
  return out;
}

// Waits until the plant stands as `before` did (targets to 0.5 °C, fan speeds to 0.01);
// false, with what differs in `why`, when it does not within `within`.
inline bool WaitPlantBack(const Plant& before, std::chrono::milliseconds within, std::string* why) {
  Plant now;
  const auto same = [&] {
    now = ReadPlant();
    if (now.targets.size() != before.targets.size() || now.fans.size() != before.fans.size()) return false;
    for (const auto& [name, t] : before.targets) {
      if (!now.targets.contains(name) || std::fabs(now.targets[name] - t) > 0.5) return false;
    }
    for (const auto& [name, s] : before.fans) {
      if (!now.fans.contains(name) || std::fabs(now.fans[name] - s) > 0.01) return false;
    }
    return true;
  };
  if (WaitFor(same, within)) return true;
  *why = "before: " + Describe(before) + "\nnow: " + Describe(now);
  return false;
}

// The texts of the error events (number 600) the services have recorded so far, oldest
// first: each is the failure of one run.
inline std::vector<std::string> FailureTexts() {
  constexpr std::uint32_t kServiceFailure = 0x80960000;
  std::vector<std::string> texts;
  for (const Json& e : world::ServiceEvents()) {
    if (e.value("code", 0u) == kServiceFailure) texts.push_back(e.value("additional_data", ""));
  }
  return texts;
}
inline std::size_t FailureEvents() { return FailureTexts().size(); }

}  // namespace e2e::maintenance::failures
