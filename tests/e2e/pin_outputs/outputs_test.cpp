// Outputs that change in step with the moves, end to end: the host is built in process
// with its tool head (the program builds the tool head only with the G-code motion
// objects around it) and connected over a pseudo-terminal to the simulated board
// program, which records every command it accepts and checks the maximum durations.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "motionhost/internal/extras/pulse_counter/pulse_counter.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/printer/printer.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace e2e {
namespace {

namespace pc = zelto::extras::pulse_counter;

// A section that owns a pulse counter, as a fan's tachometer does, and keeps every
// extended count it is told.
class CounterProbe final : public zelto::configfile::PrinterObject {
 public:
  std::vector<std::uint64_t> Counts() {
    std::lock_guard<std::mutex> lk(mu);
    return counts;
  }
  std::mutex mu;
  std::vector<std::uint64_t> counts;
  std::shared_ptr<pc::MCUCounter> counter;
};

void RegisterCounterProbe() {
  zelto::printer::RegisterModule(
      "e2e_counter",
      zelto::printer::Module{nullptr, [](const zelto::configfile::ConfigWrapper& config)
                                          -> common::Result<zelto::configfile::ObjectPtr> {
                               auto probe = std::make_shared<CounterProbe>();
                               const std::string pin = TRY(config.Get("pin"));
                               probe->counter = TRY(pc::MCUCounter::New(*config.GetPrinter(), pin, 0.05, 0.001));
                               CounterProbe* raw = probe.get();
                               probe->counter->SetupCallback([raw](double, std::uint64_t count, double) {
                                 std::lock_guard<std::mutex> lk(raw->mu);
                                 raw->counts.push_back(count);
                               });
                               return probe;
                             }});
}

std::string Config(const std::string& serial) {
  return "[mcu]\nserial: " + serial +
         "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[output_pin HEATERS_TOGGLE]\npin: PD3\nvalue: 1\nshutdown_value: 0\n"
         "\n[pwm_tool laser]\npin: PA5\nhardware_pwm: True\ncycle_time: 0.001\nmaximum_mcu_duration: 1\n"
         "\n[servo arm]\npin: PA7\ninitial_angle: 0\n"
         "\n[e2e_counter tach]\npin: ^PB4\n";
}

// "name a=1 b=2" -> the value of one parameter, or -1.
std::int64_t Param(const std::string& line, const std::string& key) {
  std::istringstream in(line);
  for (std::string word; in >> word;) {
    if (word.starts_with(key + "=")) return std::stoll(word.substr(key.size() + 1));
  }
  return -1;
}

// The recorded commands of one name and oid.
std::vector<std::string> Of(const std::vector<std::string>& record, const std::string& name, std::int64_t oid) {
  std::vector<std::string> out;
  for (const auto& line : record) {
    if (line.starts_with(name + " ") && Param(line, "oid") == oid) out.push_back(line);
  }
  return out;
}

// The oid of the configuration command of that name on that pin.
std::int64_t OidOf(const std::vector<std::string>& record, const std::string& name, const std::string& pin) {
  for (const auto& line : record) {
    if (line.starts_with(name + " ") && line.find(" pin=" + pin + " ") != std::string::npos) return Param(line, "oid");
  }
  return -1;
}

class OutputsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveDir(dir_); }
  std::string dir_;
};

TEST_F(OutputsLinkTest, OutputPinPwmToolServoAndCounterReachTheBoard) {
  SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  InstallHarnessHooks();
  RegisterCounterProbe();
  ToolheadHarness h(dir_, Config(sim.Address()));

  std::string state;
  std::vector<std::string> failures;
  std::string heaters_pin, shutdown;
  std::vector<std::uint64_t> counts;
  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    auto gcode = h.printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    auto probe = h.printer().LookupAs<CounterProbe>("e2e_counter tach");
    ASSERT_TRUE(gcode && probe);
    auto run = [&](const std::string& line) {
      if (auto st = gcode->ProcessCommands({line}, false); !st) failures.push_back(line + ": " + st.error().Message());
    };
    auto pause = [&](double seconds) { h.reactor().Pause(h.reactor().Monotonic() + seconds); };
    // Waits (up to 10 s) until the counter has reported `count`.
    auto wait_count = [&](std::uint64_t count) {
      for (int i = 0; i < 200; ++i) {
        for (std::uint64_t c : probe->Counts()) {
          if (c == count) return;
        }
        pause(0.05);
      }
      failures.push_back("no count " + std::to_string(count));
    };

    run("SET_PIN PIN=HEATERS_TOGGLE VALUE=0");
    run("SET_SERVO SERVO=arm ANGLE=90");
    run("SET_PIN PIN=laser VALUE=0.5");
    // Held for 2.5 s: the board hears the value again every second.
    pause(2.5);
    run("SET_PIN PIN=laser VALUE=0");
    pause(0.5);
    heaters_pin = sim.Control("query pin PD3");

    // 2^32 - 16 pulses, then 32 more: the board's 32-bit count wraps to 16.
    EXPECT_EQ(sim.Control("pulses PB4 4294967280"), "ok");
    wait_count(4294967280ull);
    EXPECT_EQ(sim.Control("pulses PB4 32"), "ok");
    wait_count((1ull << 32) + 16);
    counts = probe->Counts();
    shutdown = sim.Control("query shutdown");
  });
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(shutdown, "shutdown 0") << "every maximum duration was kept";
  const std::vector<std::string> record = sim.Recorded();

  // The output pin: on from the configuration, off at the move boundary.
  const std::int64_t heaters = OidOf(record, "config_digital_out", "PD3");
  ASSERT_GE(heaters, 0);
  EXPECT_EQ(Of(record, "config_digital_out", heaters)[0],
            "config_digital_out oid=" + std::to_string(heaters) + " pin=PD3 value=1 default_value=0 max_duration=0");
  const auto heater_changes = Of(record, "queue_digital_out", heaters);
  ASSERT_EQ(heater_changes.size(), 1u);
  EXPECT_EQ(Param(heater_changes[0], "on_ticks"), 0);
  EXPECT_EQ(heaters_pin, "pin PD3 value=0 duty=0.000");

  // The PWM tool: the change, a refresh at each whole second after it, then off.
  const std::int64_t laser = OidOf(record, "config_pwm_out", "PA5");
  ASSERT_GE(laser, 0);
  EXPECT_EQ(Of(record, "config_pwm_out", laser)[0],
            "config_pwm_out oid=" + std::to_string(laser) +
                " pin=PA5 cycle_ticks=16000 value=0 default_value=0 max_duration=16000000");
  const auto laser_changes = Of(record, "queue_pwm_out", laser);
  ASSERT_GE(laser_changes.size(), 4u);
  const std::int64_t first = Param(laser_changes.front(), "clock");
  for (std::size_t i = 0; i + 1 < laser_changes.size(); ++i) {
    EXPECT_EQ(Param(laser_changes[i], "value"), 128) << laser_changes[i];
    EXPECT_EQ(Param(laser_changes[i], "clock"), first + static_cast<std::int64_t>(i) * 16000000) << laser_changes[i];
  }
  EXPECT_EQ(Param(laser_changes.back(), "value"), 0);
  EXPECT_GT(Param(laser_changes.back(), "clock"), Param(laser_changes[laser_changes.size() - 2], "clock"));

  // The servo: software PWM with a 20 ms cycle; 90 degrees is a 1.5 ms pulse, started
  // on the cycle grid that runs from the start value's clock.
  const std::int64_t arm = OidOf(record, "config_digital_out", "PA7");
  ASSERT_GE(arm, 0);
  EXPECT_EQ(Of(record, "set_digital_out_pwm_cycle", arm),
            (std::vector<std::string>{"set_digital_out_pwm_cycle oid=" + std::to_string(arm) + " cycle_ticks=320000"}));
  const auto arm_changes = Of(record, "queue_digital_out", arm);
  ASSERT_EQ(arm_changes.size(), 2u);
  EXPECT_EQ(Param(arm_changes[0], "on_ticks"), 16000) << "the 1 ms pulse of 0 degrees";
  EXPECT_EQ(Param(arm_changes[1], "on_ticks"), 24000);
  // The aligned start goes through a print time and back to a truncated clock, which
  // may land one tick early.
  const std::int64_t off_grid = (Param(arm_changes[1], "clock") - Param(arm_changes[0], "clock") + 1) % 320000;
  EXPECT_LE(off_grid, 1) << arm_changes[0] << " / " << arm_changes[1];

  // The counter: configured with its pull-up, the 64-bit count past the wrap.
  const std::int64_t tach = OidOf(record, "config_counter", "PB4");
  ASSERT_GE(tach, 0);
  EXPECT_EQ(Of(record, "config_counter", tach)[0], "config_counter oid=" + std::to_string(tach) + " pin=PB4 pull_up=1");
  const auto query = Of(record, "query_counter", tach);
  ASSERT_EQ(query.size(), 1u);
  EXPECT_EQ(Param(query[0], "poll_ticks"), 16000);
  EXPECT_EQ(Param(query[0], "sample_ticks"), 800000);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), (1ull << 32) + 16);
  for (std::size_t i = 1; i < counts.size(); ++i) EXPECT_GE(counts[i], counts[i - 1]) << "never backwards";
}

TEST_F(OutputsLinkTest, PinFollowsADisplayTemplate) {
  SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  InstallHarnessHooks();
  ToolheadHarness h(dir_, "[mcu]\nserial: " + sim.Address() +
                              "\n\n[printer]\nkinematics: none\nmax_velocity: 300\nmax_accel: 3000\n"
                              "\n[display_template glow]\nparam_level: 0.25\ntext: {param_level * 2}\n"
                              "\n[output_pin lamp]\npin: PA6\npwm: True\ncycle_time: 0.01\n");
  std::string state;
  std::vector<std::string> failures;
  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    auto gcode = h.printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
    ASSERT_TRUE(gcode);
    auto run = [&](const std::string& line) {
      if (auto st = gcode->ProcessCommands({line}, false); !st) failures.push_back(line + ": " + st.error().Message());
    };
    auto pause = [&](double seconds) { h.reactor().Pause(h.reactor().Monotonic() + seconds); };
    run("SET_PIN PIN=lamp TEMPLATE=glow");
    pause(1.2);
    // A parameter given with the binding overrides the template's default.
    run("SET_PIN PIN=lamp TEMPLATE=glow PARAM_LEVEL=0.125");
    pause(1.2);
    if (auto st = gcode->ProcessCommands({"SET_PIN PIN=lamp TEMPLATE=missing"}, false); st) {
      failures.push_back("an unknown template was accepted");
    } else if (st.error().Message() != "Unknown display_template 'missing'") {
      failures.push_back(st.error().Message());
    }
  });
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(failures.empty()) << failures.front();
  const std::vector<std::string> record = sim.Recorded();
  const std::int64_t lamp = OidOf(record, "config_digital_out", "PA6");
  ASSERT_GE(lamp, 0);
  // Software PWM with a 10 ms cycle (160000 ticks): the start value, 0.5 of the cycle,
  // then 0.25; each rendered value is sent once however often it is rendered.
  std::vector<std::int64_t> on_ticks;
  for (const auto& line : Of(record, "queue_digital_out", lamp)) on_ticks.push_back(Param(line, "on_ticks"));
  EXPECT_EQ(on_ticks, (std::vector<std::int64_t>{0, 80000, 40000}));
}

}  // namespace
}  // namespace e2e
