// Every fan kind end to end on the real zelto against the simulated board: the
// part-cooling fan with M106/M107 and its tachometer, a generic fan with SET_FAN_SPEED,
// a heater fan following its heater and taken over through its API endpoints, a
// controller fan running down its idle time, and a temperature fan keeping its zone at
// a target from the readings of a sensor on the board. The board's pins show the duty
// each fan runs at.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/support/zelto_board.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[heater_generic chamber]\nheater_pin: PA2\nsensor_type: PT1000\nsensor_pin: PC1\ncontrol: watermark\n"
         "min_temp: 0\nmax_temp: 120\n"
         "\n[fan]\npin: PA8\ntachometer_pin: ^PB4\n"
         "\n[fan_generic intake]\npin: PA9\nkick_start_time: 0\n"
         "\n[heater_fan extruder_fan]\npin: PA10\nheater: chamber\nheater_temp: 50.0\n"
         "\n[controller_fan board]\npin: PA11\nheater: chamber\nfan_speed: 0.8\nidle_speed: 0.5\nidle_timeout: 3\n"
         "kick_start_time: 0\n"
         "\n[temperature_fan box]\npin: PA12\nsensor_type: PT1000\nsensor_pin: PC2\ncontrol: watermark\n"
         "min_temp: 0\nmax_temp: 80\ntarget_temp: 40\nmax_speed: 0.9\nkick_start_time: 0\n";
}

class FansTest : public ZeltoBoardTest {
 protected:
  double Speed(const std::string& object) { return StatusNumber(object, "speed"); }
  // Whether the fan's status reaches `want` within `timeout`.
  bool WaitSpeed(const std::string& object, double want, std::chrono::milliseconds timeout = 5s) {
    return WaitUntil([&] { return Near(Speed(object), want); }, timeout);
  }
  // The result of a call as JSON, or its error message.
  std::string Reply(const std::string& method, const Value& params) {
    const Value reply = Api(method, params);
    const Value* result = reply.Find("result");
    if (result == nullptr) return ErrorMessage(reply);
    auto text = zelto::webhooks::EncodeJson(*result);
    return text ? *text : "";
  }
};

TEST_F(FansTest, EveryFanKindDrivesItsPin) {
  SimBoard* board = StartBoard();
  ASSERT_TRUE(board);
  // The chamber heats quickly; the box sits at 45 °C whatever happens.
  ASSERT_EQ(board->Control("thermal add PC1 PA2 pt=1000 pullup=4700 ambient=25 gain=100 tau=1 dead=0.1"), "ok");
  ASSERT_EQ(board->Control("thermal add PC2 PA3 pt=1000 pullup=4700 ambient=45 gain=0"), "ok");
  ASSERT_NO_FATAL_FAILURE(StartHost(Config(board->Address())));

  // Part-cooling fan: a kick at full power, then the requested speed.
  EXPECT_EQ(Script("M106 S127.5"), "");
  EXPECT_TRUE(WaitDuty("PA8", 0.5)) << board->Control("query pin PA8");
  EXPECT_TRUE(Near(Speed("fan"), 0.5));
  EXPECT_EQ(Script("M106 S-1"), "Error on 'M106 S-1': S must have minimum of 0");
  EXPECT_EQ(Script("M107"), "");
  EXPECT_TRUE(WaitDuty("PA8", 0.));

  // The tachometer: 10 counts every 50 ms are 200 Hz; the fan reports frequency × 30 /
  // tachometer_ppr (2), about 3000 rpm once a report has measured them.
  double rpm = -1;
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(board->Control("pulses PB4 10"), "ok");
    std::this_thread::sleep_for(50ms);
    if (i >= 30) rpm = StatusNumber("fan", "rpm");
  }
  EXPECT_TRUE(rpm > 2500. && rpm < 3050.) << "rpm " << rpm;

  // Generic fan.
  EXPECT_EQ(Script("SET_FAN_SPEED FAN=intake SPEED=0.25"), "");
  EXPECT_TRUE(WaitDuty("PA9", 0.25)) << board->Control("query pin PA9");
  EXPECT_EQ(Script("SET_FAN_SPEED FAN=intake"), "SET_FAN_SPEED must specify SPEED or TEMPLATE");
  EXPECT_EQ(Script("SET_FAN_SPEED FAN=intake TEMPLATE=glow"), "Unknown display_template 'glow'");

  // Heater fan: off while the chamber is cold and has no target; on with a target.
  EXPECT_TRUE(Near(Speed("heater_fan extruder_fan"), 0.));
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40"), "");
  EXPECT_TRUE(WaitSpeed("heater_fan extruder_fan", 1.));
  EXPECT_TRUE(WaitDuty("PA10", 1.));
  // Override and restore from a client, each answering with the speed in force.
  EXPECT_EQ(Reply("heater_fan/extruder_fan/override", Map{{"speed", 0.3}}), R"({"speed":0.3})");
  EXPECT_TRUE(WaitSpeed("heater_fan extruder_fan", 0.3));
  EXPECT_TRUE(WaitDuty("PA10", 0.3)) << board->Control("query pin PA10");
  const std::string refused = Reply("heater_fan/extruder_fan/override", Map{{"speed", 1.5}});
  EXPECT_NE(refused.find("Fan speed must be between 0 and 1"), std::string::npos) << refused;
  EXPECT_EQ(Reply("heater_fan/extruder_fan/restore", Map{}), R"({"speed":1})");
  EXPECT_TRUE(WaitDuty("PA10", 1.));

  // Controller fan: at fan_speed while the chamber has a target, then idle_speed for
  // three checks, then off.
  EXPECT_TRUE(WaitSpeed("controller_fan board", 0.8));
  EXPECT_EQ(Script("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=0"), "");
  EXPECT_TRUE(WaitSpeed("controller_fan board", 0.5, 3s));
  EXPECT_TRUE(WaitSpeed("controller_fan board", 0., 6s));
  EXPECT_TRUE(WaitDuty("PA11", 0.));

  // Temperature fan: the box at 45 °C is above 40 + 2: the fan runs at max_speed; a
  // target of 50 lets the box be (45 is below 50 - 2) and the fan stops.
  EXPECT_TRUE(WaitSpeed("temperature_fan box", 0.9));
  EXPECT_TRUE(WaitDuty("PA12", 0.9)) << board->Control("query pin PA12");
  EXPECT_EQ(Script("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=50"), "");
  EXPECT_TRUE(WaitSpeed("temperature_fan box", 0.));
  EXPECT_TRUE(WaitDuty("PA12", 0.));
  EXPECT_EQ(Script("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=90"),
            "Requested temperature (90.0) out of range (0.0:80.0)");
  EXPECT_EQ(Script("TEMPERATURE_WAIT SENSOR=\"temperature_fan box\" MINIMUM=44"), "");
  EXPECT_EQ(State(), "ready");
  EXPECT_EQ(board->Control("query shutdown"), "shutdown 0");

  // The part-cooling fan's duties as the board got them: the kick at full power, 0.1 s
  // later the requested half, then off.
  std::string oid;
  std::vector<std::string> duties;
  for (const std::string& line : board->Recorded()) {
    if (line.starts_with("config_digital_out ") && line.find(" pin=PA8 ") != std::string::npos) {
      oid = line.substr(line.find("oid="), line.find(' ', line.find("oid=")) - line.find("oid="));
    }
    if (!oid.empty() && line.starts_with("queue_digital_out " + oid + " ")) {
      duties.push_back(line.substr(line.find("on_ticks=")));
    }
  }
  // A 10 ms cycle is 160000 ticks; the first entry is the pin's start value.
  EXPECT_EQ(duties, (std::vector<std::string>{"on_ticks=0", "on_ticks=160000", "on_ticks=80000", "on_ticks=0"}));
}

}  // namespace
}  // namespace e2e
