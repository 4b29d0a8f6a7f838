// The switch-off a stopping server and the crash handler of a killed one run, against a
// scripted motion host: what it is asked, in which order, and what happens when it does
// not answer.
#include "server/core/crashhandler/heaters_off.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "server/core/zeltoconn/scripted_peer.h"

namespace varnod::crashhandler {
namespace {

using namespace std::chrono_literals;
using zeltoconn::testing::ScriptedPeer;

// Each request comes on a connection of its own, as its first frame (id 0).
std::string Frame(const std::string& method, const std::string& script = "") {
  common::Json j{{"id", 0}, {"method", method}};
  if (!script.empty()) j["params"] = {{"script", script}};
  return j.dump();
}

struct Answer {
  std::string frame;  // what the motion host must be asked
  std::string reply;
};

// Plays the motion host for one switch-off: each answer in turn on a new connection.
std::vector<std::string> Play(ScriptedPeer& peer, const std::vector<Answer>& answers) {
  std::vector<std::string> asked;
  for (const Answer& a : answers) {
    if (!peer.Accept(10s)) break;
    auto frame = peer.ReadFrame();
    if (!frame) break;
    asked.push_back(*frame);
    EXPECT_EQ(*frame, a.frame);
    peer.WriteFrame(a.reply);
    peer.Drop();
  }
  return asked;
}

TEST(HeatersOff, FanLinesForEveryFanThatRunsOnCommand) {
  const common::Json objects = {"toolhead", "fan", "heater_fan extruder_fan", "fan_generic intake",
                                "controller_fan board", "fan_generic recirculation", "temperature_fan chamber",
                                "extruder", "fan_generic", 7};
  EXPECT_EQ(FanOffLines(objects), (std::vector<std::string>{"M107", "SET_FAN_SPEED FAN=intake SPEED=0",
                                                            "SET_FAN_SPEED FAN=recirculation SPEED=0"}));
  EXPECT_TRUE(FanOffLines(common::Json::object()).empty());
}

TEST(HeatersOff, HeatersThenEveryFanThenTheHeatersOnceMore) {
  ScriptedPeer peer;
  auto run = std::async(std::launch::async, [&] {
    return SwitchHeatersOff({.socket_path = peer.path(), .deadline = std::chrono::steady_clock::now() + 20s,
                             .log_prefix = "[test]"});
  });
  const auto asked = Play(
      peer, {{Frame("gcode/script", "TURN_OFF_HEATERS"), R"({"id":0,"result":{}})"},
             {Frame("objects/list"), R"({"id":0,"result":{"objects":["fan","fan_generic intake","heater_fan h"]}})"},
             {Frame("gcode/script", "M107\nSET_FAN_SPEED FAN=intake SPEED=0\nTURN_OFF_HEATERS"), R"({"id":0,"result":{}})"}});
  EXPECT_EQ(asked.size(), 3u);
  const common::Status done = run.get();
  EXPECT_TRUE(done) << done.error().Message();
}

// A script that gets no answer in time (the motion host's G-code lock is held by a
// heat-up wait) ends in the emergency stop, still within the deadline.
TEST(HeatersOff, AHeldGcodePathEndsInTheEmergencyStopWithinTheDeadline) {
  ScriptedPeer peer;
  const auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return SwitchHeatersOff({.socket_path = peer.path(), .deadline = started + 2s, .log_prefix = "[test]"});
  });
  ASSERT_TRUE(peer.Accept(10s));
  auto first = peer.ReadFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Frame("gcode/script", "TURN_OFF_HEATERS"));
  // The script's connection stays open and silent (its descriptor is left to the end of
  // the test program); the stop comes on a new one.
  ASSERT_TRUE(peer.Accept(10s));
  auto stop = peer.ReadFrame();
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, Frame("emergency_stop"));
  peer.WriteFrame(R"({"id":0,"result":{}})");
  const common::Status done = run.get();
  EXPECT_TRUE(done) << done.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 500ms);
}

// The fans' script carries the second "TURN_OFF_HEATERS", for a heater set since the
// first (a print's heat-up, which then holds the G-code lock): whichever of the fans'
// steps is not done, the switch-off ends in the emergency stop, still within the
// deadline. An empty reply leaves that step unanswered on its open connection.
TEST(HeatersOff, AFansStepThatIsNotDoneEndsInTheEmergencyStopWithinTheDeadline) {
  const Answer heaters{Frame("gcode/script", "TURN_OFF_HEATERS"), R"({"id":0,"result":{}})"};
  const Answer list{Frame("objects/list"), R"({"id":0,"result":{"objects":["fan"]}})"};
  const std::string fans = Frame("gcode/script", "M107\nTURN_OFF_HEATERS");
  const struct {
    const char* what;
    std::vector<Answer> answers;
  } cases[] = {
      {"the objects' list unanswered", {heaters, {list.frame, ""}}},
      {"the fans' script unanswered", {heaters, list, {fans, ""}}},
      {"the fans' script refused", {heaters, list, {fans, R"({"id":0,"error":{"message":"Unknown command"}})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer;
    const auto started = std::chrono::steady_clock::now();
    auto run = std::async(std::launch::async, [&] {
      return SwitchHeatersOff({.socket_path = peer.path(), .deadline = started + 2s, .log_prefix = "[test]"});
    });
    for (const Answer& a : c.answers) {
      ASSERT_TRUE(peer.Accept(10s)) << "not asked: " << a.frame;
      auto frame = peer.ReadFrame();
      ASSERT_TRUE(frame);
      EXPECT_EQ(*frame, a.frame);
      if (a.reply.empty()) continue;  // its descriptor is left to the end of the test program
      peer.WriteFrame(a.reply);
      peer.Drop();
    }
    ASSERT_TRUE(peer.Accept(10s)) << "no emergency stop";
    EXPECT_EQ(peer.ReadFrame(), Frame("emergency_stop"));
    peer.WriteFrame(R"({"id":0,"result":{}})");
    const common::Status done = run.get();
    EXPECT_TRUE(done) << done.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 500ms);
  }
}

// A motion host whose socket takes no connection (stuck: its backlog full and nothing
// accepted) must not hold the switch-off, nor a stopping server or its crash handler
// with it: the heaters' dial ends in the script steps' time, the switch-off goes on to
// the emergency stop, whose dial ends by the deadline, and it reports both undone.
TEST(HeatersOff, AMotionHostThatTakesNoConnectionFailsWithinTheDeadline) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.FillBacklog());
  const auto started = std::chrono::steady_clock::now();
  auto run = std::async(std::launch::async, [&] {
    return SwitchHeatersOff({.socket_path = peer.path(), .deadline = started + 2s, .log_prefix = "[test]"});
  });
  const bool ended = run.wait_for(2s + 20s) == std::future_status::ready;
  peer.StopListening();  // ends dials that nothing bounds
  const common::Status done = run.get();
  ASSERT_TRUE(ended) << "the switch-off is held by the dial";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s + 1s);
  ASSERT_FALSE(done);
  const std::string& why = done.error().Message();
  EXPECT_NE(why.find("heaters not switched off: no motion host at " + peer.path()), std::string::npos) << why;
  EXPECT_NE(why.find("; emergency stop: no motion host at " + peer.path()), std::string::npos) << why;
}

TEST(HeatersOff, NoMotionHostFailsAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  const common::Status done = SwitchHeatersOff(
      {.socket_path = "/tmp/heaters-off-test-no-such-dir/zelto.sock", .deadline = started + 20s, .log_prefix = "[test]"});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Message().find("no motion host at /tmp/heaters-off-test-no-such-dir/zelto.sock"),
            std::string::npos)
      << done.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace varnod::crashhandler
