#include "server/core/crashhandler/heaters_off.h"

#include <optional>

#include "common/format.h"
#include "server/core/modframe/log.h"
#include "server/core/zeltoconn/zelto_connection.h"

namespace varnod::crashhandler {

namespace {

inline constexpr common::ErrorKind kHeatersOffError{"heaters off"};

using Clock = std::chrono::steady_clock;

// One request on a connection of its own: a request that got no answer in time leaves
// its connection waiting for that answer, and the next one must not queue behind it.
// The dial ends by `until` too: a motion host that is stuck with its socket's backlog
// full takes no connection at all. The error text when the request failed; the reply
// otherwise.
common::Result<common::Json> Ask(const std::string& socket, common::Json request, Clock::time_point until) {
  zeltoconn::ZeltoConnection conn;
  if (auto dialled = conn.StartUntil(socket, until); !dialled) {
    return common::Fail(common::Errorf(kHeatersOffError, "no motion host at %s: %v", socket, dialled.error()));
  }
  const std::string method = request.value("method", "");
  const auto reply = conn.MakeRequestUntil(std::move(request), until);
  if (!reply) return common::Fail(common::Errorf(kHeatersOffError, "%s: no answer in time", method));
  const common::Json& content = reply->Content;
  if (!content.is_object() || content.empty()) {
    return common::Fail(common::Errorf(kHeatersOffError, "%s: empty answer", method));
  }
  if (content.contains("error")) return common::Fail(common::Errorf(kHeatersOffError, "%s: %v", method, content["error"]));
  return content;
}

common::Json Script(const std::string& script) {
  return common::Json{{"method", "gcode/script"}, {"params", {{"script", script}}}};
}

void Log(const HeatersOffOptions& o, const std::string& text) { modframe::LogLine(o.log_prefix + " " + text); }

}  // namespace

std::vector<std::string> FanOffLines(const common::Json& objects) {
  std::vector<std::string> lines;
  if (!objects.is_array()) return lines;
  for (const common::Json& name : objects) {
    if (!name.is_string()) continue;
    const std::string& n = name.get_ref<const std::string&>();
    if (n == "fan") {
      lines.push_back("M107");
    } else if (n.starts_with("fan_generic ") && n.size() > 12) {
      lines.push_back("SET_FAN_SPEED FAN=" + n.substr(12) + " SPEED=0");
    }
  }
  return lines;
}

namespace {

// The motion host runs the emergency stop at once, whatever holds its G-code lock, and it
// leaves every heater and fan of the board at its safe value.
common::Status EmergencyStop(const HeatersOffOptions& o, const common::Error& why) {
  Log(o, common::Sprintf("%v; asking the motion host for an emergency stop", why));
  auto stop = Ask(o.socket_path, common::Json{{"method", "emergency_stop"}}, o.deadline);
  if (!stop) {
    Log(o, common::Sprintf("emergency stop failed: %v", stop.error()));
    return common::Fail(common::Errorf(kHeatersOffError, "%v; emergency stop: %v", why, stop.error()));
  }
  Log(o, "emergency stop done: every heater and fan of the board is off");
  return common::Ok();
}

}  // namespace

common::Status SwitchHeatersOff(const HeatersOffOptions& o) {
  // Every script step ends before the emergency stop's share of the deadline, so that
  // the stop can still be asked in time whichever step is left unanswered.
  const Clock::time_point script_until = o.deadline - o.emergency_reserve;
  auto heaters = Ask(o.socket_path, Script("TURN_OFF_HEATERS"), script_until);
  if (!heaters) {
    return EmergencyStop(o, common::Errorf(kHeatersOffError, "heaters not switched off: %v", heaters.error()));
  }
  Log(o, "heaters switched off (TURN_OFF_HEATERS)");

  // The fans' script ends with the heaters once more, for a heater that was set since
  // the first script (a print's heat-up, which then holds the G-code lock while it
  // waits): a fans' script that is not done leaves that heater on, so it ends in the
  // emergency stop as the first script does.
  auto objects = Ask(o.socket_path, common::Json{{"method", "objects/list"}}, script_until);
  if (!objects) {
    return EmergencyStop(o, common::Errorf(kHeatersOffError, "fans not switched off: %v", objects.error()));
  }
  const common::Json* list = nullptr;
  if (objects->contains("result") && (*objects)["result"].is_object() && (*objects)["result"].contains("objects")) {
    list = &(*objects)["result"]["objects"];
  }
  const std::vector<std::string> fans = list != nullptr ? FanOffLines(*list) : std::vector<std::string>{};
  std::string script;
  for (const std::string& line : fans) script += line + "\n";
  script += "TURN_OFF_HEATERS";
  if (auto done = Ask(o.socket_path, Script(script), script_until); !done) {
    return EmergencyStop(o, common::Errorf(kHeatersOffError, "fans not switched off: %v", done.error()));
  }
  std::string names;
  for (const std::string& line : fans) names += (names.empty() ? "" : "; ") + line;
  Log(o, fans.empty() ? std::string("no fans to switch off") : "fans at 0: " + names);
  return common::Ok();
}

}  // namespace varnod::crashhandler
