// The kinematics models built from a real configuration, with the primary
// microcontroller writing its commands to a file: the configuration commands of every
// stepper, the steps of each model's motors, the position computed back from the
// steppers, and the CoreXY model's probing and diagonal homing.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/kinematics/corexy/corexy.h"
#include "motionhost/internal/kinematics/kinematics.h"
#include "motionhost/internal/msgproto/parser.h"
#include "motionhost/internal/stepper/rail.h"
#include "motionhost/internal/stepper/stepper.h"
#include "tests/e2e/support/zelto_client.h"
#include "tests/e2e/toolhead_harness/harness.h"
#include "tools/mcudecode/decode.h"

namespace e2e {
namespace {

namespace kin = zelto::kinematics;

// X and Y home at 50 and 40 mm/s and Z at 5, so a recorded homing speed tells which rail it came
// from. Each endstop sits at 0, the low end of its axis. The [printer] section has no Z limits;
// the error cases add them by appending a second [printer] section.
std::string Config(const std::string& kinematics) {
  // X and Y: 0.0125 mm a step; Z: 0.0025 mm a step.
  return "[mcu]\nserial: /dev/null\n\n[printer]\nkinematics: " + kinematics +
         "\nmax_velocity: 300\nmax_accel: 3000\n"
         "\n[stepper_x]\nstep_pin: PA0\ndir_pin: PA1\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB0\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 50\n"
         "\n[stepper_y]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\nrotation_distance: 40\n"
         "endstop_pin: PB1\nposition_endstop: 0\nposition_max: 200\nhoming_speed: 40\n"
         "\n[stepper_z]\nstep_pin: PA4\ndir_pin: PA5\nmicrosteps: 16\nrotation_distance: 8\n"
         "endstop_pin: PB2\nposition_endstop: 0\nposition_max: 180\nhoming_speed: 5\n";
}

// The harness with the primary microcontroller writing to `dir`/out.
class FileOutputTest : public ::testing::Test {
 protected:
  // Tests that loop over cases also call TearDown and SetUp themselves, to give each case an empty
  // directory. The framework's own TearDown then removes the last one.
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveDir(dir_); }

  // The harness writes its commands to "out" in the current dir_, so a test that swaps the
  // directory must do so before building the harness.
  std::unique_ptr<ToolheadHarness> Harness(const std::string& kinematics) {
    zelto::value::Map args;
    args.Set("debugoutput", dir_ + "/out");
    args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
    return std::make_unique<ToolheadHarness>(dir_, Config(kinematics), std::move(args));
  }

  // The output file decoded, one "name key=value ..." line per command.
  std::vector<std::string> Output() const {
    std::ifstream dict_file(MCU_DICTIONARY_FILE, std::ios::binary);
    const std::vector<std::uint8_t> dict{std::istreambuf_iterator<char>(dict_file), {}};
    auto parser = mcudecode::LoadDictionary(dict);
    // An ASSERT cannot be used in a function that returns a value, so a dictionary that fails to
    // load is recorded as a failure here and the caller gets an empty list.
    EXPECT_TRUE(parser.has_value());
    if (!parser) return {};
    std::ifstream out_file(dir_ + "/out", std::ios::binary);
    const std::vector<std::uint8_t> stream{std::istreambuf_iterator<char>(out_file), {}};
    std::vector<std::string> lines;
    for (const auto& line : mcudecode::DecodeStream(**parser, stream)) {
      // "seq: 1x name ..." without the block prefix.
      const auto space = line.find(' ', 5);
      // The search starts at index 5, just after "seq: ", so it finds the space behind the
      // sequence number: in "seq: 1x name" that is index 7, and the rest from index 8 is kept. A
      // line without such a space is kept whole.
      lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
  }

  std::string dir_;
};

// rfind with position 0 can match only at the start of the line. Callers end the prefix with a
// space, so that a command whose name merely begins the same way is not taken.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// The position is the signed step count relative to where the move began. For corexy, X + Y grows
// by 10 mm, 10 / 0.0125 = 800 steps, and X - Y by 50 mm, 4000 steps; Z rises 4 mm, 4 / 0.0025 =
// 1600. A cartesian Y going from 100 to 80 gives -20 / 0.0125 = -1600.
struct MotorWant {
  std::string step_pin;
  std::int64_t position;
};

// From (100, 100, 0) to (130, 80, 4).
const std::vector<std::pair<std::string, std::vector<MotorWant>>> kFileCases = {
    // X + Y: 200 -> 210; X - Y: 0 -> 50.
    {"corexy", {{"PA0", 800}, {"PA2", 4000}, {"PA4", 1600}}},
    {"cartesian", {{"PA0", 2400}, {"PA2", -1600}, {"PA4", 1600}}},
    // X + Z: 100 -> 134 (0.0125 mm); X - Z: 100 -> 126 (0.0025 mm).
    {"corexz", {{"PA0", 2720}, {"PA2", -1600}, {"PA4", 10400}}},
};

TEST_F(FileOutputTest, EveryModelConfiguresItsSteppersAndStepsTheCommandedMove) {
  for (const auto& [model, motors] : kFileCases) {
    SCOPED_TRACE(model);
    // Each model gets a fresh directory, so the decoded file holds the commands of this model
    // alone.
    TearDown();
    SetUp();
    std::string state;
    std::vector<double> position;
    {
      // The harness lives only in this block: it is destroyed before the output file is read and
      // decoded below.
      auto h = Harness(model);
      h->Run([&] {
        state = h->printer().GetStateMessage().first;
        auto th = h->toolhead();
        // Returning quietly is enough: the state message was captured first, and the check after
        // the run then fails showing that message.
        if (th == nullptr) return;
        // Naming the axes marks them as homed, without which the move would be refused.
        th->SetPosition({100, 100, 0, 0}, "xyz");
        auto st = th->Move({130, 80, 4, 0}, 100);
        // Inside the lambda a failed ASSERT leaves only the lambda. The position then stays empty,
        // and the size check after the run stops the test.
        ASSERT_TRUE(st) << st.error().Message();
        // The move has to be turned into steps before the steppers are asked for their positions;
        // until then they need not have reached its end.
        th->FlushStepGeneration();
        std::map<std::string, double> commanded;
        for (const auto& s : th->GetKinematics()->GetSteppers()) commanded[s->GetName()] = s->GetCommandedPosition();
        // This is the way back from motors to axes. For corexy, motor positions 210 and 50 give X
        // = (210 + 50) / 2 = 130 and Y = (210 - 50) / 2 = 80.
        position = th->CalcPosition(commanded);
      });
    }
    ASSERT_EQ(state, "Printer is ready");
    ASSERT_EQ(position.size(), 3u);
    EXPECT_NEAR(position[0], 130, 1e-9);
    EXPECT_NEAR(position[1], 80, 1e-9);
    EXPECT_NEAR(position[2], 4, 1e-9);

    const auto lines = Output();
    const auto configs = Starting(lines, "config_stepper ");
    ASSERT_EQ(configs.size(), 3u);
    // The steppers must be configured in the order X, Y, Z, whose step pins are PA0, PA2 and PA4.
    // The spaces around the searched text make it match the whole pin name.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(configs[i].find(" step_pin=PA" + std::to_string(2 * i) + " "), std::string::npos) << configs[i];
    }
    const auto decoded = DecodeSteppers(lines);
    // Equal sizes, together with the lookup of every wanted pin below, rule out any additional
    // stepper in the output.
    ASSERT_EQ(decoded.size(), motors.size());
    for (const auto& want : motors) {
      auto it = decoded.find(want.step_pin);
      ASSERT_NE(it, decoded.end()) << want.step_pin;
      EXPECT_EQ(it->second.error, "") << want.step_pin;
      EXPECT_EQ(it->second.position, want.position) << want.step_pin;
    }
  }
}

// The limits are checked while the configuration is read, so these cases call ReadConfig and never
// run the printer. The maximum of 300.0 in the first message is the max_velocity of the base
// configuration.
TEST_F(FileOutputTest, ConfigurationErrorsOfTheModels) {
  const std::string base = Config("corexy");
  struct Case {
    const char* name;
    std::string config;
    const char* want;
  };
  const Case cases[] = {
      {"z faster than the tool head", base + "\n[printer]\nmax_z_velocity: 301\n",
       "Option 'max_z_velocity' in section 'printer' must have maximum of 300.0"},
      {"z acceleration of 0", base + "\n[printer]\nmax_z_accel: 0\n",
       "Option 'max_z_accel' in section 'printer' must be above 0.0"},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    zelto::value::Map args;
    args.Set("debugoutput", dir_ + "/out");
    args.Set("dictionary", std::string(MCU_DICTIONARY_FILE));
    ToolheadHarness h(dir_, c.config, std::move(args));
    auto st = h.ReadConfig();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_TRUE(st.error().Is(zelto::errors::kConfigError)) << c.name;
  }
}

TEST_F(FileOutputTest, OnlyLowerCaseAxisLettersHomeOrUnhome) {
  for (const char* model : {"cartesian", "corexy", "corexz"}) {
    std::vector<std::string> homed;
    auto h = Harness(model);
    h->Run([&] {
      auto th = h->toolhead();
      ASSERT_NE(th, nullptr);
      // A status without a text value yields "?", which matches no expected entry and so fails the
      // comparison.
      auto homed_axes = [&] {
        const zelto::value::Value axes = e2e::Member(th->StatusMap(0), {"homed_axes"});
        return axes.IsText() ? axes.AsText() : std::string("?");
      };
      th->SetPosition({10, 10, 10, 0}, "XY");
      homed.push_back(homed_axes());
      // The unknown letter q is ignored and does not spoil the valid z beside it.
      th->SetPosition({10, 10, 10, 0}, "zq");
      homed.push_back(homed_axes());
      // Homed axes add up over calls: z is still homed from the call before, and the status lists
      // the axes as "xyz" whatever order the letters came in.
      th->SetPosition({10, 10, 10, 0}, "yx");
      homed.push_back(homed_axes());
      th->ClearHomingState("Xz");
      homed.push_back(homed_axes());
      // Z is unhomed again: a Z move is refused, an XY move is not.
      auto st = th->Move({10, 10, 20, 0}, 10);
      homed.push_back(st ? "ok" : st.error().Message());
      // The target keeps Z at 10, where the last SetPosition put it, so the move needs only X and
      // Y to be homed.
      st = th->Move({20, 20, 10, 0}, 10);
      homed.push_back(st ? "ok" : st.error().Message());
    });
    EXPECT_EQ(homed, (std::vector<std::string>{"", "z", "xyz", "xy",
                                               "Must home axis first: 10.000 10.000 20.000 [0.000]", "ok"}))
        << model;
  }
}

// A homing run that records what the model asks of it.
class RecordingHoming final : public kin::ProbingHomingState {
 public:
  struct HomeCall {
    std::string rail;
    double homing_speed;
    // The steppers bound to a trapezoid queue during the call.
    std::vector<std::string> bound;
    // For a homing call, forcepos is the position the axis is assumed to start from and movepos
    // the one it moves to.
    kin::OptCoord forcepos, movepos;
  };
  struct ProbeCall {
    std::vector<std::string> rails;
    std::optional<std::vector<std::string>> names;
    double target_x, target_y;
  };

  // The steppers are the ones whose queue binding is recorded at each HomeRails call; the list may
  // be empty when a test looks only at probing.
  RecordingHoming(std::vector<int> axes, std::vector<kin::StepperPtr> steppers)
      : axes_(std::move(axes)), steppers_(std::move(steppers)) {}
  std::vector<int> GetAxes() override { return axes_; }
  common::Status HomeRails(const std::vector<kin::RailPtr>& rails, const kin::OptCoord& forcepos,
                           const kin::OptCoord& movepos) override {
    // Speed and bindings are copied at the moment of the call, because the model changes both only
    // for the duration of diagonal homing. The rail list must not be empty, as at(0) throws
    // otherwise.
    HomeCall call{rails.at(0)->GetName(), rails.at(0)->HomingSpeed, {}, forcepos, movepos};
    for (const auto& s : steppers_) {
      if (s->GetTrapq()) call.bound.push_back(s->GetName());
    }
    // The call is recorded before the failure is returned, so a failed homing still counts as one
    // call.
    homes.push_back(call);
    if (fail_home) return common::Fail(zelto::errors::NewCommandError("endstop lost"));
    return common::Ok();
  }
  common::Result<bool> ProbeRails(const std::vector<kin::RailPtr>& rails, const kin::OptCoord& target,
                                  std::optional<double>, const std::optional<std::vector<std::string>>& names, double,
                                  std::optional<double>) override {
    ProbeCall call{{}, names, target.X, target.Y};
    for (const auto& r : rails) call.rails.push_back(r->GetName());
    probes.push_back(call);
    return moved;
  }

  bool fail_home = false;
  bool moved = true;
  std::vector<HomeCall> homes;
  std::vector<ProbeCall> probes;

 private:
  std::vector<int> axes_;
  std::vector<kin::StepperPtr> steppers_;
};

// The motors hold sums and differences, so the axes are half their sum and half their difference.
// For corexy, 150 and 50 give X = 100 and Y = 50; for corexz, 130 and 70 give X = 100 and Z = 30,
// while Y is read directly.
TEST_F(FileOutputTest, ModelsComputeTheCartesianPositionFromTheirSteppers) {
  struct Case {
    const char* model;
    std::map<std::string, double> steppers;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"corexy", {{"stepper_x", 150}, {"stepper_y", 50}, {"stepper_z", 10}}, {100, 50, 10}},
      {"corexz", {{"stepper_x", 130}, {"stepper_y", 40}, {"stepper_z", 70}}, {100, 40, 30}},
      {"cartesian", {{"stepper_x", 1}, {"stepper_y", 2}, {"stepper_z", 3}}, {1, 2, 3}},
      // A missing name reads 0.
      {"corexy", {{"stepper_x", 20}}, {10, 10, 0}},
  };
  for (const auto& c : cases) {
    std::vector<double> got;
    auto h = Harness(c.model);
    h->Run([&] {
      // Without a tool head the result stays empty, which equals none of the expected positions.
      if (auto th = h->toolhead()) got = th->CalcPosition(c.steppers);
    });
    EXPECT_EQ(got, c.want) << c.model;
  }
}

// All cases start at (100, 100). Going to (110, 110) takes X + Y from 200 to 220 and leaves X - Y
// at 0, so only stepper_x turns; going to (110, 90) keeps the sum at 200 and changes the
// difference by 20, so only stepper_y turns. Any other XY move, or one with Z among the axes, is
// probed one rail at a time.
TEST_F(FileOutputTest, CoreXYProbesAFortyFiveDegreeMoveWithOneMotor) {
  struct Case {
    const char* name;
    std::vector<int> axes;
    double x, y;
    std::vector<std::vector<std::string>> rails;  // per ProbeRails call
    bool names_given;                             // the single-motor case checks only its steppers
  };
  const Case cases[] = {
      {"up and right: + motor", {0, 1}, 110, 110, {{"stepper_x"}}, true},
      {"down and right: - motor", {0, 1}, 110, 90, {{"stepper_y"}}, true},
      {"not 45 degrees", {0, 1}, 110, 105, {{"stepper_x"}, {"stepper_y"}}, false},
      {"too short to tell", {0, 1}, 100.0000005, 100.0000005, {{"stepper_x"}, {"stepper_y"}}, false},
      {"x only", {0}, 110, NAN, {{"stepper_x"}}, false},
      {"x, y and z", {0, 1, 2}, 110, 110, {{"stepper_x"}, {"stepper_y"}, {"stepper_z"}}, false},
  };
  auto h = Harness("corexy");
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto* prober = dynamic_cast<kin::Prober*>(th->GetKinematics().get());
    ASSERT_NE(prober, nullptr);
    // The recorder moves nothing, so this one position remains the starting point of every case.
    th->SetPosition({100, 100, 0, 0}, "xyz");
    for (const auto& c : cases) {
      RecordingHoming homing(c.axes, th->GetKinematics()->GetSteppers());
      kin::OptCoord target;
      target.Set(0, c.x);
      target.Set(1, c.y);
      auto moved = prober->Probe(homing, target, std::nullopt, 2.0, std::nullopt);
      ASSERT_TRUE(moved) << c.name;
      EXPECT_TRUE(*moved) << c.name;
      std::vector<std::vector<std::string>> rails;
      for (const auto& p : homing.probes) {
        rails.push_back(p.rails);
        EXPECT_EQ(p.names.has_value(), c.names_given) << c.name;
        if (p.names) {
          EXPECT_EQ(*p.names, p.rails) << c.name << ": only the turning motor's steppers are checked";
        }
        EXPECT_EQ(p.target_x, c.x) << c.name << ": every call goes toward the full target";
      }
      EXPECT_EQ(rails, c.rails) << c.name;
    }
    // One call reporting no movement makes the whole probe report none.
    RecordingHoming still({0, 1, 2}, {});
    still.moved = false;
    kin::OptCoord target;
    target.Set(0, 120);
    auto moved = prober->Probe(still, target, std::nullopt, 2.0, std::nullopt);
    // The result and its value are separate answers: the result tells whether the probe ran
    // without an error, the value whether anything moved.
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
  });
}

// With one motor turning by d, X and Y each change by d / 2 and the head travels d / sqrt(2).
// Raising 50 mm/s to about 70.71 therefore keeps the head itself at 50 mm/s along the diagonal.
TEST_F(FileOutputTest, CoreXYDiagonalHomingTurnsOneMotorAtTheRootOfTwoTimesTheSpeed) {
  const double kSqrt2 = 1.4142135623730951;
  auto h = Harness("corexy");
  h->Run([&] {
    auto th = h->toolhead();
    ASSERT_NE(th, nullptr);
    auto k = th->GetKinematics();
    const auto steppers = k->GetSteppers();
    // The failing pass runs second on the same model, so it also shows that the raised speeds of
    // the first pass did not carry over.
    for (bool fail : {false, true}) {
      SCOPED_TRACE(fail ? "failing homing" : "homing");
      RecordingHoming homing({0, 1, 2}, steppers);
      homing.fail_home = fail;
      auto st = th->Home(homing, true);
      EXPECT_EQ(static_cast<bool>(st), !fail);
      // A failure on the first rail ends the homing, so Y and Z are not attempted.
      ASSERT_EQ(homing.homes.size(), fail ? 1u : 3u);
      EXPECT_EQ(homing.homes[0].rail, "stepper_x");
      EXPECT_DOUBLE_EQ(homing.homes[0].homing_speed, 50 * kSqrt2);
      // While X homes, stepper_y is taken off the queue and stands still; stepper_z is not part of
      // the XY pair and stays bound.
      EXPECT_EQ(homing.homes[0].bound, (std::vector<std::string>{"stepper_x", "stepper_z"}));
      // Endstop at 0 of 0..200, homing toward it: the start is forced 300 mm away.
      EXPECT_EQ(homing.homes[0].forcepos.X, 300);
      EXPECT_EQ(homing.homes[0].movepos.X, 0);
      if (!fail) {
        EXPECT_DOUBLE_EQ(homing.homes[1].homing_speed, 40 * kSqrt2);
        EXPECT_EQ(homing.homes[1].bound, (std::vector<std::string>{"stepper_x", "stepper_y", "stepper_z"}))
            << "X stays bound once it was homed";
        // The factor applies to the Z rail as well: 5 mm/s becomes about 7.07.
        EXPECT_DOUBLE_EQ(homing.homes[2].homing_speed, 5 * kSqrt2);
      }
      // Afterwards both XY motors follow the tool head again at the configured speeds.
      for (const auto& s : steppers) EXPECT_TRUE(s->GetTrapq()) << s->GetName();
      auto* xy = dynamic_cast<kin::corexy::CoreXYKinematics*>(k.get());
      ASSERT_NE(xy, nullptr);
      EXPECT_EQ(xy->Rails()[0]->HomingSpeed, 50);
      EXPECT_EQ(xy->Rails()[1]->HomingSpeed, 40);
      EXPECT_EQ(xy->Rails()[2]->HomingSpeed, 5);
    }
    // Without the flag every motor follows the tool head while homing.
    RecordingHoming plain({1}, steppers);
    ASSERT_TRUE(th->Home(plain, false));
    ASSERT_EQ(plain.homes.size(), 1u);
    EXPECT_EQ(plain.homes[0].homing_speed, 40);
    EXPECT_EQ(plain.homes[0].bound.size(), 3u);
  });
}

}  // namespace
}  // namespace e2e

