// A delta printer end to end: the real zelto against the simulated board, each tower's
// endstop following its own motor. It homes the three towers together (whatever axis
// G28 names), prints a small job and every motor ends on the step count the host
// commanded, which is also the geometry's carriage height of the final point.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/delta_kinematics/delta_config.h"
#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Value;

constexpr double kStep = 0.0125;
const char* const kPins[] = {"PA0", "PA2", "PA4"};
const char* const kNames[] = {"stepper_a", "stepper_b", "stepper_c"};
constexpr double kAngles[] = {210, 330, 90};

double CarriageHeight(int tower, double x, double y, double z) {
  const double t = kAngles[tower] * M_PI / 180;
  const double dx = 140 * std::cos(t) - x, dy = 140 * std::sin(t) - y;
  return std::sqrt(250.0 * 250.0 - dx * dx - dy * dy) + z;
}

class DeltaPrintTest : public ZeltoBoardTest {
 protected:
  void Start() {
    SimBoard* board = StartBoard();
    ASSERT_TRUE(board);
    ASSERT_NO_FATAL_FAILURE(StartHost(DeltaConfig(board->Address())));
    for (int i = 0; i < 3; ++i) {
      oids_[kPins[i]] = board->StepperOid(kPins[i]);
      ASSERT_GE(oids_[kPins[i]], 0) << kPins[i];
      // Each carriage meets its endstop 20 mm above where it stands at power-up.
      EXPECT_EQ(Board().Control("endstop PB" + std::to_string(i) + " stepper " + std::to_string(oids_[kPins[i]]) +
                                " >= " + std::to_string(std::llround(20 / kStep))),
                "ok");
    }
  }
  long long BoardSteps(const std::string& pin) {
    const std::string reply = Board().Control("query stepper " + std::to_string(oids_.at(pin)));
    const auto pos = reply.find("pos=");
    return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
  }
  // The host's microcontroller position of each tower, from GET_POSITION.
  std::map<std::string, long long> HostSteps() {
    const std::string out = Gcode("GET_POSITION");
    const auto at = out.find("// mcu:");
    const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    std::map<std::string, long long> pos;
    for (const char* name : kNames) {
      const auto k = line.find(std::string(name) + ":");
      pos[name] = k == std::string::npos ? -1 : std::stoll(line.substr(k + std::string(name).size() + 1));
    }
    return pos;
  }
  std::vector<double> Position() {
    const Value p = Member(Status("toolhead"), {"position"});
    std::vector<double> out;
    if (p.IsList()) {
      for (const Value& v : p.AsList()) out.push_back(v.IsNumber() ? v.AsNumber() : NAN);
    }
    return out;
  }
  std::string HomedAxes() {
    const Value v = Member(Status("toolhead"), {"homed_axes"});
    return v.IsText() ? v.AsText() : "?";
  }

  std::map<std::string, int> oids_;
};

TEST_F(DeltaPrintTest, HomesTheTowersTogetherPrintsAndEveryMotorEndsWhereCommanded) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(HomedAxes(), "");
  EXPECT_EQ(Script("G1 X10 F600"), "Must home first: 10.000 0.000 0.000 [0.000]");
  ReadTerminal("!! Must home first: 10.000 0.000 0.000 [0.000]\n");
  // Homing Z alone homes the three towers and with them every axis.
  EXPECT_EQ(Gcode("G28 Z"), "");
  Gcode("M400");
  EXPECT_EQ(HomedAxes(), "xyz");
  const std::vector<double> home = Position();
  ASSERT_GE(home.size(), 3u);
  // The towers stop on their endstop step: the effector is at the top centre.
  EXPECT_NEAR(home[0], 0, 0.05);
  EXPECT_NEAR(home[1], 0, 0.05);
  EXPECT_NEAR(home[2], 300, 0.05);
  std::map<std::string, long long> at_home;
  for (const char* pin : kPins) at_home[pin] = BoardSteps(pin);

  const std::string out = Gcode(
      "G1 Z5 F6000\nG1 X20 Y20 F6000\nG1 X-30 Y20\nG1 X-30 Y-25\nG2 X20 Y-25 I25 J0\n"
      "G1 Z5.3 F600\nG1 X35 Y-10 F3000\nG1 X12.5 Y7.5 Z10\nM400\nM114");
  EXPECT_EQ(out.find("!!"), std::string::npos) << out;
  EXPECT_NE(out.find("X:12.500 Y:7.500 Z:10.000"), std::string::npos) << out;

  const auto host = HostSteps();
  for (int i = 0; i < 3; ++i) {
    const long long board = BoardSteps(kPins[i]);
    EXPECT_EQ(board, host.at(kNames[i])) << kNames[i];
    const double travel = CarriageHeight(i, 12.5, 7.5, 10) - CarriageHeight(i, home[0], home[1], home[2]);
    EXPECT_NEAR(static_cast<double>(board - at_home[kPins[i]]), travel / kStep, 1.0) << kNames[i];
  }
  // Out of the build radius: refused with the end position.
  EXPECT_EQ(Script("G1 X115 Y0"), "Move out of range: 115.000 0.000 10.000 [0.000]");
}

}  // namespace
}  // namespace e2e
