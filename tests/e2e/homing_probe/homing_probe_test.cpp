// Homing and probing end to end: the motion host's homing and probe modules against the
// simulated board over a pseudo-terminal. The board's endstops follow its steppers, its
// probe triggers on a bed surface the test sets, and G-code runs through the real
// dispatcher while the API endpoints are called over the real socket.
//
// The physical model: at power-up X and Y stand 10 mm and Z 5 mm away from their
// endstops (each endstop reads triggered at or below 0 mm), and the probe's tip sits
// at the nozzle plus its offsets (x_offset 5, y_offset -3, z_offset 1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/configfile/printer_config.h"
#include "motionhost/internal/extras/manual_probe/manual_probe.h"
#include "motionhost/internal/extras/probe/probe_endstop.h"
#include "motionhost/internal/extras/query_endstops/query_endstops.h"
#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/zelto/runloop.h"
#include "motionhost/internal/toolhead/toolhead_objects.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tests/e2e/zelto_api/client.h"

namespace e2e {
namespace {

using zelto::value::Map;
using zelto::value::Value;

constexpr double kXYStep = 0.0125;  // 40 mm per turn, 3200 steps
constexpr double kZStep = 0.0025;   // 8 mm per turn

// The program's tool-head set-up: the tool head with its commands, the G-code
// coordinate state, homing and manual probing.
common::Status AddHomingObjects(const zelto::configfile::ConfigWrapper& config) {
  return zelto::toolhead::AddPrinterObjects(config);
}

std::string Config(const std::string& serial, bool with_probe) {
  std::string text = "[mcu]\nserial: " + serial +
                     "\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n"
                     "max_z_velocity: 25\nmax_z_accel: 500\n";
  text +=
      "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
      "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\nhoming_speed: 50\n"
      "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
      "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\nhoming_speed: 10\nposition_min: -2\n";
  if (with_probe) {
    text += "\n[probe]\npin: PB3\nx_offset: 5\ny_offset: -3\nz_offset: 1\nspeed: 5\nlift_speed: 10\n";
  }
  return text;
}

// The config_stepper oid of each step pin, once the board has recorded its configuration.
std::map<std::string, int> StepperOids(const SimBoard& sim) {
  std::map<std::string, int> oids;
  for (int i = 0; i < 100 && oids.size() < 3; ++i) {
    for (const auto& line : sim.Recorded()) {
      if (line.rfind("config_stepper ", 0) != 0) continue;
      std::istringstream in(line);
      std::string word, pin;
      int oid = -1;
      while (in >> word) {
        if (word.rfind("oid=", 0) == 0) oid = std::stoi(word.substr(4));
        if (word.rfind("step_pin=", 0) == 0) pin = word.substr(9);
      }
      oids[pin] = oid;
    }
    if (oids.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return oids;
}

// One host and board for a test: build, connect, then `fn` on the reactor.
class Bench {
 public:
  explicit Bench(bool with_probe)
      : Bench([with_probe](const std::string& serial) { return Config(serial, with_probe); }) {}
  explicit Bench(const std::function<std::string(const std::string& serial)>& config)
      : dir_(MakeTempDir()), sim_(HarnessBoardOptions(SIM_MCU_PROGRAM, dir_)) {
    if (!sim_.Started()) return;
    harness_ = std::make_unique<ToolheadHarness>(dir_, config(sim_.Address()), Map{{"apiserver", dir_ + "/api.sock"}});
    zelto::runloop::AddToolHeadObjects = AddHomingObjects;
    auto st = zelto::webhooks::AddEarlyPrinterObjects(&harness_->printer());
    if (!st) error_ = st.error().Message();
  }
  ~Bench() {
    // The dispatcher holds the command handlers, and through them the printer's
    // objects: it goes with the printer, before the reactor.
    gcode_.reset();
    harness_.reset();
    RemoveDir(dir_);
  }

  bool Run(const std::function<void()>& fn) {
    if (!sim_.Started() || !error_.empty()) return false;
    bool ready = false;
    harness_->Run([&] {
      state_ = harness_->printer().GetStateMessage().first;
      if (state_ != "Printer is ready") return;
      ready = true;
      gcode_ = harness_->printer().LookupAs<zelto::gcode::GCodeDispatch>("gcode");
      gcode_->RegisterOutputHandler([this](const std::string& s) { output_.push_back(s); });
      oids_ = StepperOids(sim_);
      // The Z offset that probe calibration and manual probing apply.
      (void)gcode_->RunScript("SET_GCODE_OFFSET Z=0.25");
      fn();
    });
    return ready;
  }

  // Runs one G-code line; its output lines joined with line breaks.
  std::string Gcode(const std::string& line) {
    output_.clear();
    (void)gcode_->RunScript(line);
    std::string out;
    for (const auto& l : output_) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

  // An API call over the socket, from a thread of its own while the reactor runs on.
  Value Api(const std::string& method, const Map& params = {}) {
    std::atomic<bool> done{false};
    Value reply;
    std::thread t([&] {
      Client c(dir_ + "/api.sock");
      reply = c.Call(method, Value(params));
      done = true;
    });
    auto& r = harness_->reactor();
    while (!done) r.Pause(r.Monotonic() + 0.01);
    t.join();
    return reply;
  }

  // The endstop pin follows the stepper: triggered once it has travelled
  // `mm_to_endstop` (toward lower positions when negative).
  void BindEndstop(const std::string& pin, const std::string& step_pin, double mm_to_endstop, double step) {
    const long long steps = std::llround(mm_to_endstop / step);
    EXPECT_EQ(sim_.Control("endstop " + pin + " stepper " + std::to_string(oids_.at(step_pin)) +
                           (steps < 0 ? " <= " : " >= ") + std::to_string(steps)),
              "ok");
  }
  void BindProbe(double x0, double y0, double z0) {
    char line[256];
    std::snprintf(line, sizeof(line), "probe PB3 x %g %d:%g y %g %d:%g z %g %d:%g", x0, oids_.at("PA0"), kXYStep, y0,
                  oids_.at("PA2"), kXYStep, z0, oids_.at("PA4"), kZStep);
    EXPECT_EQ(sim_.Control(line), "ok");
  }

  std::shared_ptr<zelto::toolhead::ToolHead> Toolhead() const { return harness_->toolhead(); }
  zelto::printer::Printer& Printer() { return harness_->printer(); }
  SimBoard& Sim() { return sim_; }
  const std::string& State() const { return state_; }
  const std::string& Error() const { return error_; }
  int Oid(const std::string& pin) const { return oids_.at(pin); }

 private:
  std::string dir_;
  SimBoard sim_;
  std::unique_ptr<ToolheadHarness> harness_;
  std::string error_, state_;
  std::shared_ptr<zelto::gcode::GCodeDispatch> gcode_;
  std::vector<std::string> output_;
  std::map<std::string, int> oids_;
};

// The board's position of a stepper, in steps.
long long BoardSteps(SimBoard& sim, int oid) {
  const std::string reply = sim.Control("query stepper " + std::to_string(oid));
  const auto pos = reply.find("pos=");
  return pos == std::string::npos ? 0 : std::stoll(reply.substr(pos + 4));
}

// The number after `key` in `text`.
double NumberAfter(const std::string& text, const std::string& key) {
  const auto pos = text.find(key);
  if (pos == std::string::npos) return NAN;
  return std::stod(text.substr(pos + key.size()));
}

TEST(HomingE2E, G28HomesEveryAxisToItsEndstopAndM119ReportsTheStates) {
  Bench b(false);
  ASSERT_TRUE(b.Error().empty()) << b.Error();
  std::string before, after, homed;
  std::vector<double> pos;
  std::map<std::string, long long> board;
  Value status, api_states;
  const bool ready = b.Run([&] {
    b.BindEndstop("PB0", "PA0", -10, kXYStep);
    b.BindEndstop("PB1", "PA2", -10, kXYStep);
    b.BindEndstop("PB2", "PA4", -5, kZStep);
    before = b.Gcode("M119");
    homed = b.Gcode("G28");
    pos = b.Toolhead()->GetPosition();
    b.Toolhead()->WaitMoves();
    for (const char* pin : {"PA0", "PA2", "PA4"}) board[pin] = BoardSteps(b.Sim(), b.Oid(pin));
    after = b.Gcode("QUERY_ENDSTOPS");
    status = b.Printer().LookupAs<zelto::query_endstops::QueryEndstops>("query_endstops")->GetStatus(0);
    api_states = b.Api("query_endstops/status");
  });
  ASSERT_TRUE(ready) << b.State();
  EXPECT_EQ(before, "stepper_x:open stepper_y:open stepper_z:open");
  EXPECT_EQ(homed, "") << "G28 answers nothing on success";
  ASSERT_GE(pos.size(), 3u);
  // The host's position is the board's real one: the endstop lies at -10 mm (-5 mm for
  // Z) of the board's count, and the tool head ends exactly at the trigger step
  // corrected by what the stepper ran on after the trigger.
  EXPECT_DOUBLE_EQ(pos[0], (board["PA0"] + 800) * kXYStep);
  EXPECT_DOUBLE_EQ(pos[1], (board["PA2"] + 800) * kXYStep);
  EXPECT_DOUBLE_EQ(pos[2], (board["PA4"] + 2000) * kZStep);
  EXPECT_NEAR(pos[0], 0, 2 * kXYStep);
  EXPECT_EQ(after, "stepper_x:TRIGGERED stepper_y:TRIGGERED stepper_z:TRIGGERED");
  EXPECT_EQ(status, Value(Map{{"last_query", Map{{"stepper_x", 1}, {"stepper_y", 1}, {"stepper_z", 1}}}}));
  const Value* result = api_states.Find("result");
  ASSERT_NE(result, nullptr) << zelto::value::ToJson(api_states).dump();
  EXPECT_EQ(*result, Value(Map{{"stepper_x", "TRIGGERED"}, {"stepper_y", "TRIGGERED"}, {"stepper_z", "TRIGGERED"}}));
}

TEST(HomingE2E, AnEndstopThatNeverTriggersFailsAfterTheFullMove) {
  Bench b(false);
  ASSERT_TRUE(b.Error().empty()) << b.Error();
  std::string reply, homed_axes, probe_xy_error, state_after;
  const bool ready = b.Run([&] {
    b.BindEndstop("PB0", "PA0", -10, kXYStep);
    // Y's endstop is never bound: it stays open however far Y travels.
    reply = b.Gcode("G28 X Y");
    const Value st = b.Toolhead()->GetStatus(0);
    homed_axes = st.Find("homed_axes")->AsText();
    // Cartesian kinematics cannot probe: a request error, and the printer runs on.
    probe_xy_error = ErrorMessage(b.Api("homing/probe_xy", Map{{"X", 5.0}}));
    state_after = b.Printer().GetStateMessage().first;
  });
  ASSERT_TRUE(ready) << b.State();
  EXPECT_EQ(reply, "!! No trigger on stepper_y after full movement");
  EXPECT_EQ(homed_axes, "") << "a failed G28 turns the motors off, which forgets every homed axis";
  EXPECT_EQ(probe_xy_error, "Kinematics does not support probing");
  EXPECT_EQ(state_after, "Printer is ready");
}

TEST(ProbeE2E, ProbeProbeAccuracyAndManualProbeAgainstATiltedBed) {
  Bench b(true);
  ASSERT_TRUE(b.Error().empty()) << b.Error();
  std::string unhomed, probe, query, accuracy, start, testz1, testz2, accept, calibrate_abort;
  Value probe_status, manual_status;
  std::vector<double> after_probe;
  const bool ready = b.Run([&] {
    b.BindEndstop("PB0", "PA0", -10, kXYStep);
    b.BindEndstop("PB1", "PA2", -10, kXYStep);
    b.BindEndstop("PB2", "PA4", -5, kZStep);
    // The tip is 5 mm right of, 3 mm in front of and 1 mm below the nozzle; the bed
    // rises 0.01 mm per mm of X from 0.5 mm at X = 0.
    b.BindProbe(15, 7, 4);
    EXPECT_EQ(b.Sim().Control("bed PB3 tilt 0.5 0.01 0"), "ok");
    unhomed = b.Gcode("PROBE");
    b.Gcode("G28");
    // No G-code move state yet: moves go to the tool head directly.
    auto th = b.Toolhead();
    (void)th->Move({10, 10, 5, 0}, 50);
    probe = b.Gcode("PROBE");
    after_probe = th->GetPosition();
    probe_status = b.Printer().LookupAs<zelto::probe::PrinterProbe>("probe")->GetStatus(0);
    query = b.Gcode("QUERY_PROBE");
    (void)th->Move({10, 10, 5, 0}, 50);
    accuracy = b.Gcode("PROBE_ACCURACY SAMPLES=3");
    (void)th->Move({10, 10, 5, 0}, 50);
    start = b.Gcode("MANUAL_PROBE");
    testz1 = b.Gcode("TESTZ Z=-1");
    testz2 = b.Gcode("TESTZ Z=+");
    manual_status = b.Printer().LookupAs<zelto::manual_probe::ManualProbe>("manual_probe")->GetStatus(0);
    accept = b.Gcode("ACCEPT");
    calibrate_abort = b.Gcode("PROBE_CALIBRATE");
    calibrate_abort += "\n--\n" + b.Gcode("ABORT");
  });
  ASSERT_TRUE(ready) << b.State();
  EXPECT_EQ(unhomed, "!! Must home before probe");

  // Bed height at the probe point (15, 7): 0.65 mm, met to within one Z step.
  EXPECT_NE(probe.find("probe: at 15.000,7.000 bed will contact at z="), std::string::npos) << probe;
  EXPECT_NE(probe.find("Result: at 15.000,7.000 estimate contact at z="), std::string::npos) << probe;
  const double z = NumberAfter(probe, "estimate contact at z=");
  EXPECT_NEAR(z, 0.65, kZStep + 1e-9) << probe;
  ASSERT_GE(after_probe.size(), 3u);
  EXPECT_NEAR(after_probe[2], z + 1, kZStep + 1e-9) << "the nozzle stops where the tip met the bed";
  const Value* last_z = probe_status.Find("last_z_result");
  ASSERT_NE(last_z, nullptr);
  EXPECT_NEAR(last_z->AsDouble(), z + 1, 1e-9) << "the result plus the z offset";
  const Value* last_pos = probe_status.Find("last_probe_position");
  ASSERT_TRUE(last_pos != nullptr && last_pos->IsList() && last_pos->AsList().size() == 4);
  const std::vector<double> want_pos{15, 7, z, 0};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(last_pos->AsList()[i].AsNumber(), want_pos[i], 1e-6) << i;
  EXPECT_EQ(query, "// probe: TRIGGERED") << "the nozzle rests where the probe triggered";

  EXPECT_NE(accuracy.find("PROBE_ACCURACY at X:10.000 Y:10.000 Z:5.000 (samples=3 retract=2.000 speed=5.0 "
                          "lift_speed=10.0)"),
            std::string::npos)
      << accuracy;
  const double range = NumberAfter(accuracy, "range ");
  EXPECT_LE(range, kZStep + 1e-9) << accuracy;
  EXPECT_NEAR(NumberAfter(accuracy, "average "), 0.65, kZStep + 1e-9) << accuracy;
  EXPECT_LE(NumberAfter(accuracy, "standard deviation "), kZStep) << accuracy;

  EXPECT_EQ(start,
            "// Starting manual Z probe. Use TESTZ to adjust position.\n// Finish with ACCEPT or ABORT command.\n"
            "// Z position: ?????? --> 5.000 <-- ??????");
  EXPECT_EQ(testz1, "// Z position: ?????? --> 4.000 <-- 5.000");
  // Halfway up to the last height tried, but never more than 0.2 mm at once.
  EXPECT_EQ(testz2, "// Z position: 4.000 --> 4.200 <-- 5.000");
  EXPECT_EQ(*manual_status.Find("is_active"), Value(true));
  const std::map<std::string, double> want_status{{"z_position", 4.2}, {"z_position_lower", 4.0}, {"z_position_upper", 5.0}};
  for (const auto& [key, want] : want_status) {
    const Value* got = manual_status.Find(key);
    ASSERT_TRUE(got != nullptr && got->IsNumber()) << key;
    EXPECT_NEAR(got->AsNumber(), want, 1e-9) << key;
  }
  EXPECT_EQ(accept, "// Z position is 4.200");
  EXPECT_NE(calibrate_abort.find("Starting manual Z probe"), std::string::npos) << calibrate_abort;
  EXPECT_EQ(calibrate_abort.substr(calibrate_abort.rfind("\n--\n")), "\n--\n") << "ABORT ends the calibration silently";
}

// Z homes through the probe when its endstop pin is the probe's virtual endstop: two
// probing passes, after which Z = 0 is the bed under the probe.
TEST(ProbeE2E, G28HomesZThroughTheProbeVirtualEndstop) {
  Bench b(std::function<std::string(const std::string&)>([](const std::string& serial) {
    std::string text = Config(serial, true);
    const std::string pin = "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\n";
    text.replace(text.find(pin), pin.size(), "endstop_pin: probe:z_virtual_endstop\nposition_max: 30\n");
    return text;
  }));
  ASSERT_TRUE(b.Error().empty()) << b.Error();
  std::string homed, endstops;
  std::vector<double> pos;
  long long z_steps = 0;
  const bool ready = b.Run([&] {
    b.BindEndstop("PB0", "PA0", -10, kXYStep);
    b.BindEndstop("PB1", "PA2", -10, kXYStep);
    b.BindProbe(15, 7, 4);
    EXPECT_EQ(b.Sim().Control("bed PB3 flat 0.5"), "ok");
    homed = b.Gcode("G28");
    pos = b.Toolhead()->GetPosition();
    b.Toolhead()->WaitMoves();
    z_steps = BoardSteps(b.Sim(), b.Oid("PA4"));
    endstops = b.Gcode("M119");
  });
  ASSERT_TRUE(ready) << b.State();
  EXPECT_EQ(homed, "") << "probes made by homing print nothing";
  ASSERT_GE(pos.size(), 3u);
  // The nozzle stands 1 mm (the probe's z_offset) above the bed, where the tip met it.
  const double nozzle_above_bed = 5 + z_steps * kZStep - 0.5;
  EXPECT_NEAR(pos[2], nozzle_above_bed, 2 * kZStep);
  EXPECT_NEAR(pos[2], 1.0, 2 * kZStep);
  EXPECT_EQ(endstops, "stepper_x:TRIGGERED stepper_y:TRIGGERED stepper_z:TRIGGERED")
      << "the Z endstop is the probe's state";
}

// CoreXY probing toward +X through "homing/probe_xy" with a deferred retract: the board
// backs the carriage off by itself the instant the endstop triggers.
TEST(HomingE2E, ProbeXYBacksOffOnTheBoardWhenTheTriggerFires) {
  Bench b(std::function<std::string(const std::string&)>([](const std::string& serial) {
    return "[mcu]\nserial: " + serial +
           "\n\n[printer]\nkinematics: corexy\nmax_velocity: 300\nmax_accel: 3000\nmax_z_velocity: 25\n"
           "max_z_accel: 500\n"
           "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
           "endstop_pin: PB0\nposition_endstop: 20\nposition_max: 20\nhoming_speed: 20\n"
           "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
           "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 20\n"
           "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
           "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 10\n";
  }));
  ASSERT_TRUE(b.Error().empty()) << b.Error();
  Value reply;
  std::vector<double> pos;
  long long a = 0, bb = 0;
  const bool ready = b.Run([&] {
    // X = (A + B) / 2: moving X alone turns both motors; the endstop fires once A has
    // gone 5 mm (X at 5).
    b.BindEndstop("PB0", "PA0", 5, kXYStep);
    b.Toolhead()->SetPosition({0, 0, 0, 0}, "xyz");
    reply = b.Api("homing/probe_xy", Map{{"X", 10.0}, {"speed", 10.0}, {"retract", 1.0}});
    pos = b.Toolhead()->GetPosition();
    b.Toolhead()->WaitMoves();
    a = BoardSteps(b.Sim(), b.Oid("PA0"));
    bb = BoardSteps(b.Sim(), b.Oid("PA2"));
  });
  ASSERT_TRUE(ready) << b.State();
  const Value* result = reply.Find("result");
  ASSERT_NE(result, nullptr) << zelto::value::ToJson(reply).dump();
  EXPECT_EQ(*result->Find("moved"), Value(true));
  // (An integral number travels as an integer.)
  EXPECT_EQ(result->Find("retract")->AsNumber(), 1.0) << "the back-off ran on the board";
  const auto& probe_pos = result->Find("probe_position")->AsList();
  EXPECT_NEAR(probe_pos[0].AsNumber(), 5.0, 2 * kXYStep);
  ASSERT_GE(pos.size(), 2u);
  EXPECT_NEAR(pos[0], probe_pos[0].AsNumber() - 1.0, 2 * kXYStep) << "the trigger position less the back-off";
  // The host's position is the board's: X = (A + B) / 2 steps of 0.0125 mm.
  EXPECT_NEAR(pos[0], (a + bb) / 2.0 * kXYStep, 1e-9);
  EXPECT_NEAR(pos[1], (a - bb) / 2.0 * kXYStep, 1e-9);
  EXPECT_EQ(b.Sim().Control("query shutdown"), "shutdown 0");
}

}  // namespace
}  // namespace e2e
