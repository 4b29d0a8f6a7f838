// Tool-head moves end to end: the configuration loads against the simulated firmware
// program over a pseudo-terminal, moves go through the kinematics check, the look-ahead
// planner, the trapezoid queue, step generation and compression and the real serial
// link, and the commands the firmware accepted are decoded step by step.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/toolhead_harness/harness.h"

namespace e2e {
namespace {

std::string Config(const std::string& serial, const std::string& kinematics) {
  std::string text = "[mcu]\nserial: " + serial + "\n\n[printer]\nkinematics: " + kinematics +
                     "\nmax_velocity: 300\nmax_accel: 3000\n";
  // The model reads no further option, and an unread option is a configuration error.
  if (kinematics == "none") return text;
  text += "max_z_velocity: 25\nmax_z_accel: 500\n";
  // X and Y: 40 mm per turn, 3200 steps per turn (0.0125 mm a step); Z: 8 mm per turn
  // (0.0025 mm a step).
  text +=
      "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\n"
      "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
      "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\n"
      "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
      "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\n";
  return text;
}

// The motor a stepper section drives: net steps and every step along the path below.
struct MotorWant {
  std::string step_pin;
  std::int64_t position;
  std::int64_t steps;
};

struct ModelCase {
  std::string kinematics;
  std::vector<MotorWant> motors;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.kinematics; }

// From (100, 100, 0): (150, 120, 0), (50, 150, 0), (120, 80, 5).
const ModelCase kCases[] = {
    // a = X + Y: 200, 270, 200, 200; b = X - Y: 0, 30, -100, 40.
    {"corexy", {{"PA0", 0, 11200}, {"PA2", 3200, 24000}, {"PA4", 2000, 2000}}},
    // X: 100, 150, 50, 120; Y: 100, 120, 150, 80.
    {"cartesian", {{"PA0", 1600, 17600}, {"PA2", -1600, 9600}, {"PA4", 2000, 2000}}},
    // a = X + Z: 100, 150, 50, 125 (0.0125 mm); c = X - Z: 100, 150, 50, 115 (0.0025 mm).
    {"corexz", {{"PA0", 2000, 18000}, {"PA2", -1600, 9600}, {"PA4", 6000, 86000}}},
    {"none", {}},
};

class ToolheadHarnessTest : public ::testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveDir(dir_); }
  std::string dir_;
};

TEST_P(ToolheadHarnessTest, MovesReachTheFirmwareAsTheCommandedSteps) {
  const ModelCase& c = GetParam();
  SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir_));
  ASSERT_TRUE(sim.Started());
  ToolheadHarness h(dir_, Config(sim.Address(), c.kinematics));

  std::string state, unhomed, out_of_range;
  std::vector<double> final_position;
  std::map<std::string, std::int64_t> host_positions;
  zelto::value::Map status_before, status_homed;
  h.Run([&] {
    state = h.printer().GetStateMessage().first;
    // Without a connected board the waits below would never end.
    if (state != "Printer is ready") return;
    auto th = h.toolhead();
    ASSERT_NE(th, nullptr);
    status_before = th->StatusMap(h.reactor().Monotonic());
    auto st = th->Move({10, 0, 0, 0}, 100);
    unhomed = st ? "ok" : st.error().Message();
    th->SetPosition({100, 100, 0, 0}, "xyz");
    status_homed = th->StatusMap(h.reactor().Monotonic());
    st = th->Move({250, 100, 0, 0}, 100);
    out_of_range = st ? "ok" : st.error().Message();
    for (const auto& pos : std::vector<std::vector<double>>{{150, 120, 0, 0}, {50, 150, 0, 0}, {120, 80, 5, 0}}) {
      st = th->Move(pos, 200);
      ASSERT_TRUE(st) << st.error().Message();
    }
    th->WaitMoves();
    std::map<std::string, double> commanded;
    for (const auto& s : th->GetKinematics()->GetSteppers()) {
      commanded[s->GetName()] = s->GetCommandedPosition();
      host_positions[s->GetName()] = s->GetMcuPosition();
    }
    final_position = th->CalcPosition(commanded);
  });
  ASSERT_EQ(state, "Printer is ready");

  using zelto::value::List;
  using zelto::value::Value;
  const auto text = [](const zelto::value::Map& m, const char* key) {
    const Value* v = m.Find(key);
    return v != nullptr && v->IsText() ? v->AsText() : std::string("?");
  };
  EXPECT_EQ(text(status_before, "homed_axes"), "");
  EXPECT_EQ(e2e::Member(status_homed, {"position"}), Value(List{100.0, 100.0, 0.0, 0.0}));
  for (const char* key : {"print_time", "stalls", "estimated_print_time", "extruder", "max_velocity", "max_accel",
                          "minimum_cruise_ratio", "square_corner_velocity", "extra_axes"}) {
    EXPECT_NE(status_homed.Find(key), nullptr) << key;
  }
  if (c.kinematics == "none") {
    EXPECT_EQ(text(status_homed, "homed_axes"), "") << "the none model homes nothing";
    EXPECT_EQ(e2e::Member(status_homed, {"axis_maximum"}), Value(List{0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(unhomed, "ok");
    EXPECT_EQ(out_of_range, "ok");
    EXPECT_TRUE(DecodeSteppers(sim.Recorded()).empty());
    return;
  }
  EXPECT_EQ(text(status_homed, "homed_axes"), "xyz");
  EXPECT_EQ(e2e::Member(status_homed, {"axis_minimum"}), Value(List{0.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(e2e::Member(status_homed, {"axis_maximum"}), Value(List{200.0, 200.0, 180.0, 0.0}));
  EXPECT_EQ(unhomed, "Must home axis first: 10.000 0.000 0.000 [0.000]");
  EXPECT_EQ(out_of_range, "Move out of range: 250.000 100.000 0.000 [0.000]");
  ASSERT_EQ(final_position.size(), 3u);
  EXPECT_NEAR(final_position[0], 120, 1e-9);
  EXPECT_NEAR(final_position[1], 80, 1e-9);
  EXPECT_NEAR(final_position[2], 5, 1e-9);

  // The board runs out its queue and flushes its record after the host is done.
  const auto idle = [&sim](int oid) {
    std::string reply;
    for (int i = 0; i < 50; ++i) {
      reply = sim.Control("query stepper " + std::to_string(oid));
      if (reply.find(" queued=0 ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return reply;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto decoded = DecodeSteppers(sim.Recorded());
  ASSERT_EQ(decoded.size(), c.motors.size());
  const char* names[] = {"stepper_x", "stepper_y", "stepper_z"};
  for (std::size_t i = 0; i < c.motors.size(); ++i) {
    const MotorWant& want = c.motors[i];
    auto it = decoded.find(want.step_pin);
    ASSERT_NE(it, decoded.end()) << want.step_pin;
    const DecodedStepper& got = it->second;
    EXPECT_EQ(got.error, "") << want.step_pin;
    EXPECT_EQ(got.position, want.position) << want.step_pin;
    EXPECT_EQ(got.steps, want.steps) << want.step_pin;
    EXPECT_EQ(host_positions[names[i]], want.position) << names[i];
    // The board executed every step it accepted, ending where the host says it is.
    EXPECT_EQ(idle(got.oid),
              "stepper " + std::to_string(got.oid) + " pos=" + std::to_string(want.position) +
                  " queued=0 stopped=0")
        << want.step_pin;
  }
}

// A drip move (the homing move) runs until its completion fires: the steps sent to the
// board stop short of the end, and a move the kinematics refuse never starts.
TEST(ToolheadHarnessDrip, StopsWhenTheCompletionFiresAndRefusesOutOfRange) {
  struct Run {
    bool stop;
    std::int64_t x_position = 0;
    std::string refused;
  };
  std::vector<Run> runs = {{false, 0, ""}, {true, 0, ""}};
  for (auto& run : runs) {
    const std::string dir = MakeTempDir();
    SimBoard sim(HarnessBoardOptions(SIM_MCU_PROGRAM, dir));
    ASSERT_TRUE(sim.Started());
    std::string state;
    {
      ToolheadHarness h(dir, Config(sim.Address(), "cartesian"));
      h.Run([&] {
        state = h.printer().GetStateMessage().first;
        if (state != "Printer is ready") return;
        auto th = h.toolhead();
        auto& r = h.reactor();
        th->SetPosition({100, 100, 0, 0}, "xyz");
        try {
          zelto::reactor::Completion never(&r);
          th->DripMove({100, 250, 0}, 20, never);
        } catch (...) {
          run.refused = common::ErrorFromException(std::current_exception()).Message();
        }
        // 20 mm at 20 mm/s, starting about a second from now (the drip dwell); stopped
        // halfway.
        zelto::reactor::Completion completion(&r);
        zelto::reactor::TimerPtr timer;
        if (run.stop) {
          timer = r.RegisterTimer(
              [&](double) {
                completion.Complete(zelto::value::Value(true));
                return zelto::reactor::kNever;
              },
              r.Monotonic() + 1.5);
        }
        th->DripMove({120, 100, 0}, 20, completion);
        if (timer) r.UnregisterTimer(timer);
        th->WaitMoves();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(state, "Printer is ready");
    run.x_position = DecodeSteppers(sim.Recorded())["PA0"].position;
    RemoveDir(dir);
  }
  for (const auto& run : runs) {
    EXPECT_EQ(run.refused, "Move out of range: 100.000 250.000 0.000 [0.000]");
  }
  EXPECT_EQ(runs[0].x_position, 1600) << "without a trigger the whole 20 mm";
  EXPECT_GT(runs[1].x_position, 0);
  EXPECT_LT(runs[1].x_position, 1600 - 200) << "stopped well before the end";
}

INSTANTIATE_TEST_SUITE_P(Models, ToolheadHarnessTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.kinematics; });

}  // namespace
}  // namespace e2e
