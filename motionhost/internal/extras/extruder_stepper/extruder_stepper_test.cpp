#include "motionhost/internal/extras/extruder_stepper/extruder_stepper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/gcode/dispatch.h"
#include "motionhost/internal/logging/logging.h"
#include "motionhost/internal/toolhead/toolhead_objects.h"
#include "motionhost/internal/webhooks/webhooks.h"
#include "motionhost/internal/zelto/runloop.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace zelto::extras::extruder_stepper {
namespace {

// Two prefixed extruders, as the server's generator names them, on a cartesian printer.
// One extra motor follows tool 0 from the start, the other (empty `extruder`) nothing.
// Each motor makes 100 steps per mm of filament.
std::string Config(const std::string& shared_extruder = "extruder tool_0", const std::string& extra = "") {
  std::string text =
      "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: cartesian\nmax_velocity: 300\nmax_accel: 3000\n";
  for (const char* axis : {"x", "y", "z"}) {
    const int n = axis[0] - 'x';
    text += std::string("\n[stepper_") + axis + "]\nstep_pin: PA" + std::to_string(2 * n) + "\ndir_pin: PA" +
            std::to_string(2 * n + 1) + "\nmicrosteps: 16\nrotation_distance: 40\nendstop_pin: PB" +
            std::to_string(n) + "\nposition_endstop: 0\nposition_max: 200\n";
  }
  for (int tool = 0; tool < 2; ++tool) {
    text += "\n[extruder tool_" + std::to_string(tool) + "]\nstep_pin: PA" + std::to_string(6 + 2 * tool) +
            "\ndir_pin: PA" + std::to_string(7 + 2 * tool) +
            "\nmicrosteps: 16\nrotation_distance: 32\nnozzle_diameter: 0.4\nfilament_diameter: 1.75\n"
            "heater_pin: PC" + std::to_string(10 + tool) + "\nsensor_type: PT1000\nsensor_pin: PC" +
            std::to_string(tool) + "\ncontrol: watermark\nmin_temp: -273.15\nmax_temp: 300\n"
            "min_extrude_temp: -273.15\n";
  }
  text += "\n[extruder_stepper shared]\nextruder: " + shared_extruder +
          "\nstep_pin: PD0\ndir_pin: PD1\nmicrosteps: 16\nrotation_distance: 32\npressure_advance: 0.02\n"
          "\n[extruder_stepper loose]\nextruder:\nstep_pin: PD2\ndir_pin: PD3\nmicrosteps: 16\n"
          "rotation_distance: 32\n";
  return text + extra;
}

class ExtruderStepperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_level_ = logging::GetLevel();
    logging::SetLevel(logging::kCritical);
    dir_ = e2e::MakeTempDir();
  }
  void TearDown() override {
    harness_.reset();
    e2e::RemoveDir(dir_);
    logging::SetLevel(old_level_);
  }

  // The whole program set-up (tool head, extruders, G-code state) with the board's
  // commands written to a file; `fn` runs on the reactor once connected.
  void Run(const std::string& config, const std::function<void()>& fn) {
    value::Map args;
    args.Set("debugoutput", dir_ + "/out");
    args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
    harness_ = std::make_unique<e2e::ToolheadHarness>(dir_, config, std::move(args));
    runloop::AddToolHeadObjects = toolhead::AddPrinterObjects;
    ASSERT_TRUE(webhooks::AddEarlyPrinterObjects(&harness_->printer()).has_value());
    harness_->Run(fn);
  }
  printer::Printer& printer() { return harness_->printer(); }
  std::shared_ptr<PrinterExtruderStepper> Motor(const std::string& name) {
    return printer().LookupAs<PrinterExtruderStepper>("extruder_stepper " + name);
  }
  // Runs one G-code line; the error text, empty on success.
  std::string Gcode(const std::string& line) {
    auto gcode = printer().LookupAs<gcode::GCodeDispatch>("gcode");
    auto st = gcode->RunScript(line);
    return st ? "" : st.error().Message();
  }
  // Where each extra motor is once every queued move has been stepped: its steps and
  // its filament position (mm, in the frame of the extruder it follows).
  struct Where {
    std::int64_t shared_steps, loose_steps;
    double shared_mm, loose_mm;
  };
  Where Positions() {
    auto th = harness_->toolhead();
    th->FlushStepGeneration();
    const double t = th->GetLastMoveTime() + 1.0;
    auto steps = [&](const char* name) {
      return Motor(name)->GetExtruderStepper()->GetStepper()->GetPastMcuPosition(t);
    };
    return {steps("shared"), steps("loose"), Motor("shared")->FindPastPosition(t),
            Motor("loose")->FindPastPosition(t)};
  }
  std::string MotionQueue(const std::string& name) {
    const value::Value st = Motor(name)->GetStatus(0);
    const value::Value* q = st.AsMap().Find("motion_queue");
    if (q == nullptr) return "<absent>";
    return q->IsNull() ? "<null>" : q->AsText();
  }

  int old_level_ = 0;
  std::string dir_;
  std::unique_ptr<e2e::ToolheadHarness> harness_;
};

TEST_F(ExtruderStepperTest, ConnectBindsTheConfiguredExtruderAndSyncRebinds) {
  std::string state;
  std::vector<std::string> errors;
  std::string status_json;
  std::vector<Where> positions;
  std::vector<std::string> queues;
  std::string name_after_sync;
  Run(Config(), [&] {
    state = printer().GetStateMessage().first;
    if (state != "Printer is ready") return;
    status_json = value::ToJson(Motor("shared")->GetStatus(0)).dump();
    queues.push_back(MotionQueue("shared"));
    queues.push_back(MotionQueue("loose"));
    auto run = [&](const std::string& line) {
      if (auto e = Gcode(line); !e.empty()) errors.push_back(line + ": " + e);
    };
    run("G90\nM83\nG1 E5 F600");
    positions.push_back(Positions());
    // The free motor joins tool 0, the shared one moves on to tool 1.
    run("SYNC_EXTRUDER_MOTION EXTRUDER=loose MOTION_QUEUE=\"extruder tool_0\"");
    run("SYNC_EXTRUDER_MOTION EXTRUDER=shared MOTION_QUEUE=\"extruder tool_1\"");
    queues.push_back(MotionQueue("shared"));
    name_after_sync = Motor("shared")->GetExtruderName();
    run("G1 E-2 F600");
    positions.push_back(Positions());
    run("ACTIVATE_EXTRUDER EXTRUDER=\"extruder tool_1\"\nG1 E3 F600");
    positions.push_back(Positions());
    // An empty queue detaches the motor; it then ignores the filament moves.
    run("SYNC_EXTRUDER_MOTION EXTRUDER=shared MOTION_QUEUE=");
    queues.push_back(MotionQueue("shared"));
    run("G1 E4 F600");
    positions.push_back(Positions());
  });
  ASSERT_EQ(state, "Printer is ready");
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(status_json, R"({"pressure_advance":0.02,"smooth_time":0.04,"motion_queue":"extruder tool_0"})");
  EXPECT_EQ(queues, (std::vector<std::string>{"extruder tool_0", "<null>", "extruder tool_1", "<null>"}));
  EXPECT_EQ(name_after_sync, "extruder tool_0");
  // After each step (100 steps a mm): the binding decides which motor follows the
  // filament. A motor that joins an extruder takes that extruder's filament position;
  // one that leaves keeps where it was.
  const Where want[] = {
      {500, 0, 5, 0},      // E5 on tool 0: only the shared motor follows
      {500, -200, 0, 3},   // E-2 on tool 0: now only the loose one
      {800, -200, 3, 3},   // E3 on tool 1: the shared one again
      {800, -200, 3, 3},   // E4 on tool 1 after the shared motor was detached
  };
  ASSERT_EQ(positions.size(), std::size(want));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(positions[i].shared_steps, want[i].shared_steps);
    EXPECT_EQ(positions[i].loose_steps, want[i].loose_steps);
    EXPECT_NEAR(positions[i].shared_mm, want[i].shared_mm, 1e-9);
    EXPECT_NEAR(positions[i].loose_mm, want[i].loose_mm, 1e-9);
  }
}

// A rotation distance whose step distance no stepper can do (3200 steps a rotation here:
// 0.32 mm is 10000 steps a mm) is refused and the motor keeps its own; one within the
// bounds, negative to reverse the motor, is taken.
TEST_F(ExtruderStepperTest, ARotationDistanceNoStepperCanDoIsRefused) {
  std::vector<std::string> errors;
  std::vector<double> kept;
  Run(Config(), [&] {
    for (const char* distance : {"1e-300", "-1e-300", "0.3", "1e308"}) {
      errors.push_back(Gcode(std::string("SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared DISTANCE=") + distance));
      kept.push_back(Motor("shared")->GetExtruderStepper()->GetStepper()->GetRotationDistance().first);
    }
    errors.push_back(Gcode("SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared DISTANCE=-0.32"));
    kept.push_back(Motor("shared")->GetExtruderStepper()->GetStepper()->GetRotationDistance().first);
  });
  const std::string line = "Error on 'SET_EXTRUDER_ROTATION_DISTANCE EXTRUDER=shared DISTANCE=";
  EXPECT_EQ(errors, (std::vector<std::string>{line + "1e-300': |DISTANCE| must be between 0.32 and 320000",
                                              line + "-1e-300': |DISTANCE| must be between 0.32 and 320000",
                                              line + "0.3': |DISTANCE| must be between 0.32 and 320000",
                                              line + "1e308': |DISTANCE| must be between 0.32 and 320000", ""}));
  EXPECT_EQ(kept, (std::vector<double>{32, 32, 32, 32, 0.32}));
}

TEST_F(ExtruderStepperTest, RefusedNamesAndMissingOption) {
  struct Case {
    const char* name;
    std::string config;
    const char* want_state_prefix;
  };
  std::string missing = Config();
  missing.replace(missing.find("extruder:\n"), 10, "");
  const Case cases[] = {
      {"missing extruder option", missing,
       "Option 'extruder' in section 'extruder_stepper loose' must be specified"},
      // The connect phase fails on an object that is no extruder, and on a missing one.
      {"not an extruder", Config("toolhead"), "Internal error during connect: 'toolhead' is not a valid extruder."},
      {"no such object", Config("extruder tool_9"),
       "Internal error during connect: 'extruder tool_9' is not a valid extruder."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string state;
    Run(c.config, [&] { state = printer().GetStateMessage().first; });
    EXPECT_EQ(state.rfind(c.want_state_prefix, 0), 0u) << state;
    harness_.reset();
  }

  // At run time the same check refuses the command and keeps the binding.
  std::string error, queue;
  Run(Config(), [&] {
    error = Gcode("SYNC_EXTRUDER_MOTION EXTRUDER=shared MOTION_QUEUE=stepper_x");
    queue = MotionQueue("shared");
  });
  EXPECT_EQ(error, "'stepper_x' is not a valid extruder.");
  EXPECT_EQ(queue, "extruder tool_0");
}

}  // namespace
}  // namespace zelto::extras::extruder_stepper
