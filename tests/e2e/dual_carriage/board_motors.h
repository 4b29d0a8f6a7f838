// What the print tests on the simulated board read of their motors: each motor's oid by
// step pin, its endstop tied to its position, its step position on the board and the
// host's microcontroller position of it (GET_POSITION), and status texts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {

class BoardMotorsTest : public ZeltoBoardTest {
 protected:
  // Remembers the motor's oid on the started board; a failure when it has none.
  void AddMotor(const std::string& name, const std::string& step_pin) {
    oids_[name] = Board().StepperOid(step_pin);
    EXPECT_GE(oids_[name], 0) << step_pin;
  }
  // The endstop pin reads triggered while the motor is at or beyond `steps`: at or
  // below when it is negative, at or above otherwise.
  std::string TieEndstop(const std::string& pin, const std::string& motor, long long steps) {
    return Board().Control("endstop " + pin + " stepper " + std::to_string(oids_.at(motor)) +
                           (steps < 0 ? " <= " : " >= ") + std::to_string(steps));
  }
  long long BoardSteps(const std::string& motor) {
    const std::string reply = Board().Control("query stepper " + std::to_string(oids_.at(motor)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // The host's microcontroller position of each motor, from GET_POSITION; -1 for one
  // it does not list.
  std::map<std::string, long long> HostSteps() {
    const std::string out = Gcode("GET_POSITION");
    const auto at = out.find("// mcu:");
    const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    std::map<std::string, long long> pos;
    for (const auto& [name, oid] : oids_) {
      const std::string key = " " + name + ":";
      const auto k = line.find(key);
      pos[name] = k == std::string::npos ? -1 : std::stoll(line.substr(k + key.size()));
    }
    return pos;
  }
  // A text of an object's status, "?" when it has none.
  std::string StatusText(const std::string& object, const std::string& key) {
    const zelto::value::Value v = Member(Status(object), {key});
    return v.IsText() ? v.AsText() : "?";
  }

  std::map<std::string, int> oids_;
};

}  // namespace e2e
