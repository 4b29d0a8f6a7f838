// Every fan kind end to end: the part-cooling fan with M106/M107, a generic fan with
// SET_FAN_SPEED, a heater fan following its heater and taken over through its API
// endpoints, a controller fan running down its idle time, and a temperature fan keeping
// its zone at a target from the readings of a sensor on the board. The board's pins show
// the duty each fan runs at.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/configfile/printer_interface.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/webhooks/wire.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tests/e2e/zelto_api/client.h"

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

class FansTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveDir(dir_); }
  std::string dir_;
};

// "pin PA8 value=V duty=D" -> D.
double Duty(const std::string& answer) {
  const auto at = answer.find("duty=");
  return at == std::string::npos ? -1. : std::atof(answer.c_str() + at + 5);
}

TEST_F(FansTest, EveryFanKindDrivesItsPin) {
  SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  // The chamber heats quickly; the box sits at 45 °C whatever happens.
  ASSERT_EQ(sim.Control("thermal add PC1 PA2 pt=1000 pullup=4700 ambient=25 gain=100 tau=1 dead=0.1"), "ok");
  ASSERT_EQ(sim.Control("thermal add PC2 PA3 pt=1000 pullup=4700 ambient=45 gain=0"), "ok");
  InstallHarnessHooks();
  const std::string api = dir_ + "/api.sock";
  ToolheadHarness h(dir_, Config(sim.Address()), Map{{"apiserver", api}});
  // The API objects, as the program's run loop adds them before the configuration.
  ASSERT_TRUE(zelto::webhooks::AddEarlyPrinterObjects(&h.printer()).has_value());

  std::string state;
  std::vector<std::string> failures;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) failures.push_back(what);
  };
  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    auto gcode = h.printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    ASSERT_TRUE(gcode);
    auto pause = [&](double seconds) { h.reactor().Pause(h.reactor().Monotonic() + seconds); };
    auto run = [&](const std::string& line) -> std::string {
      auto st = gcode->ProcessCommands({line}, false);
      return st ? "" : st.error().Message();
    };
    auto speed = [&](const std::string& object) {
      auto obj = h.printer().LookupObjectDefault(object, nullptr);
      auto* status = dynamic_cast<zelto::configfile::StatusProvider*>(obj.get());
      const Value v = status != nullptr ? status->GetStatus(h.reactor().Monotonic()) : Value();
      const Value* s = v.Find("speed");
      return s != nullptr && s->IsNumber() ? s->AsNumber() : -1.;
    };
    auto duty = [&](const char* pin) { return Duty(sim.Control(std::string("query pin ") + pin)); };
    // An API call from a client thread while this reactor task waits.
    auto call = [&](const std::string& method, const Value& params) {
      Value reply;
      std::atomic<bool> done{false};
      std::thread t([&] {
        Client c(api);
        reply = c.Call(method, params);
        done = true;
      });
      while (!done) pause(0.02);
      t.join();
      return *zelto::webhooks::EncodeJson(reply);
    };
    auto near = [](double a, double b) { return a > b - 0.01 && a < b + 0.01; };
    // Waits (up to 3 s) until the pin runs at `want`: queued requests fall due once the
    // tool head has flushed the (empty) move queue.
    auto settle = [&](const char* pin, double want) {
      for (int i = 0; i < 150 && !near(duty(pin), want); ++i) pause(0.02);
      return near(duty(pin), want);
    };

    // Part-cooling fan: a kick at full power, then the requested speed.
    expect(run("M106 S127.5").empty(), "M106");
    expect(settle("PA8", 0.5), "M106 settles: " + sim.Control("query pin PA8"));
    expect(near(speed("fan"), 0.5), "fan speed");
    expect(run("M106 S-1") == "Error on 'M106 S-1': S must have minimum of 0", "M106 S-1: " + run("M106 S-1"));
    expect(run("M107").empty(), "M107");
    expect(settle("PA8", 0.), "M107 stops");

    // The tachometer: 10 counts every 50 ms are 200 Hz; the fan reports frequency × 30 /
    // tachometer_ppr (2), about 3000 rpm once a report has measured them.
    for (int i = 0; i < 60; ++i) {
      sim.Control("pulses PB4 10");
      pause(0.05);
    }
    auto rpm = [&] {
      auto status = h.printer().LookupAs<zelto::configfile::StatusProvider>("fan");
      const Value st = status->GetStatus(0.);
      const Value* v = st.Find("rpm");
      return v != nullptr && v->IsNumber() ? v->AsNumber() : -1.;
    };
    expect(rpm() > 2500. && rpm() < 3050., "rpm " + std::to_string(rpm()));

    // Generic fan.
    expect(run("SET_FAN_SPEED FAN=intake SPEED=0.25").empty(), "SET_FAN_SPEED");
    expect(settle("PA9", 0.25), "intake duty " + sim.Control("query pin PA9"));
    expect(run("SET_FAN_SPEED FAN=intake") == "SET_FAN_SPEED must specify SPEED or TEMPLATE", "neither");
    expect(run("SET_FAN_SPEED FAN=intake TEMPLATE=glow") == "Unknown display_template 'glow'", "template");

    // Heater fan: off while the chamber is cold and has no target; on with a target.
    pause(1.5);
    expect(near(speed("heater_fan extruder_fan"), 0.), "heater fan off");
    expect(run("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=40").empty(), "target");
    pause(1.5);
    expect(near(speed("heater_fan extruder_fan"), 1.), "heater fan on with a target");
    expect(near(duty("PA10"), 1.), "heater fan pin");
    // Override and restore from a client, each answering with the speed in force.
    expect(call("heater_fan/extruder_fan/override", Map{{"speed", 0.3}}) == R"({"id":1,"result":{"speed":0.3}})",
           "override");
    pause(1.5);
    expect(near(speed("heater_fan extruder_fan"), 0.3), "override holds");
    expect(near(duty("PA10"), 0.3), "override pin " + sim.Control("query pin PA10"));
    const std::string refused = call("heater_fan/extruder_fan/override", Map{{"speed", 1.5}});
    expect(refused.find("Fan speed must be between 0 and 1") != std::string::npos, "refused: " + refused);
    const std::string restored = call("heater_fan/extruder_fan/restore", Map{});
    expect(restored == R"({"id":1,"result":{"speed":1}})", "restore: " + restored);
    expect(settle("PA10", 1.), "restored pin");

    // Controller fan: at fan_speed while the chamber has a target, then idle_speed for
    // three checks, then off.
    expect(near(speed("controller_fan board"), 0.8), "controller fan active");
    expect(run("SET_HEATER_TEMPERATURE HEATER=chamber TARGET=0").empty(), "off");
    pause(1.2);
    expect(near(speed("controller_fan board"), 0.5), "controller fan idle");
    pause(3.5);
    expect(near(speed("controller_fan board"), 0.), "controller fan stopped");
    expect(near(duty("PA11"), 0.), "controller pin");

    // Temperature fan: the box at 45 °C is above 40 + 2: the fan runs at max_speed; a
    // target of 50 lets the box be (45 is below 50 - 2) and the fan stops.
    expect(near(speed("temperature_fan box"), 0.9), "temperature fan cools");
    expect(near(duty("PA12"), 0.9), "temperature fan pin " + sim.Control("query pin PA12"));
    expect(run("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=50").empty(), "new target");
    pause(1.5);
    expect(near(speed("temperature_fan box"), 0.), "temperature fan stops");
    expect(near(duty("PA12"), 0.), "temperature fan pin off");
    expect(run("SET_TEMPERATURE_FAN_TARGET TEMPERATURE_FAN=box TARGET=90") ==
               "Requested temperature (90.0) out of range (0.0:80.0)",
           "out of range");
    expect(run("TEMPERATURE_WAIT SENSOR=\"temperature_fan box\" MINIMUM=44").empty(), "wait on the fan's sensor");
  });
  ASSERT_EQ(state, "Printer is ready");
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(sim.Control("query shutdown"), "shutdown 0");

  // The part-cooling fan's duties as the board got them: the kick at full power, 0.1 s
  // later the requested half, then off.
  const std::vector<std::string> record = sim.Recorded();
  std::string oid;
  std::vector<std::string> duties;
  for (const std::string& line : record) {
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
