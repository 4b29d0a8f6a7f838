/*
 * Runs ResonanceTestExecutor against a fake tool head, a fake shaping switch and fixed printer
 * settings, and checks the moves, limits and messages it produces. SetUp registers the fakes with
 * a real printer and G-code dispatcher under the names the executor looks up. Run builds the
 * command by hand and returns the error text, empty on success. The fakes keep their records for a
 * whole test, while the captured limits and output start anew with each Run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motionhost/internal/configfile/fileconfig.h"
#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/resonance_tester/resonance_tester.h"
#include "motionhost/internal/printer/printer.h"
#include "motionhost/internal/reactor/reactor.h"

namespace zelto::extras::resonance_tester {
namespace {

struct MoveRecord {
  std::vector<double> pos;
  double speed;
};

// A tool head that records what it is told; moves fail from the `fail_at`-th on.
class FakeToolhead final : public configfile::PrinterObject, public ResonanceToolhead {
 public:
  common::Status Dwell(double delay) override {
    dwells.push_back(delay);
    return common::Ok();
  }
  // Follows the recorded moves, so a second Run in one test starts where the first one stopped.
  std::vector<double> GetPosition() override { return position; }
  value::Value GetStatus(double) override {
    return value::Map{{"max_velocity", max_velocity},
                      {"max_accel", max_accel},
                      {"minimum_cruise_ratio", min_cruise_ratio},
                      {"square_corner_velocity", 5.}};
  }
  void LimitNextJunctionSpeed(double speed) override { junctions.push_back(speed); }
  common::Status ManualMove(const std::vector<std::optional<double>>&, double) override { return common::Ok(); }
  // fail_at counts moves that went through. A refused move is not recorded and leaves the position
  // alone, so the moves after it are refused too; a negative value turns this off.
  common::Status Move(const std::vector<double>& pos, double speed) override {
    if (fail_at >= 0 && static_cast<int>(moves.size()) >= fail_at) {
      return common::Fail(errors::NewCommandError("Move out of range"));
    }
    moves.push_back({pos, speed});
    position = pos;
    return common::Ok();
  }
  // Overwrites the limit that GetStatus reports, as a real change would. If RunTest read the old
  // limits after the moves, the restore would show the test's acceleration and not 3000.
  common::Status SetMaxAccel(double accel) override {
    accels.push_back(accel);
    max_accel = accel;
    return common::Ok();
  }
  void WaitMoves() override {}

  // Four coordinates: the last one plays the extruder and must come through each move unchanged.
  std::vector<double> position = {10., 20., 5., 1.5};
  double max_velocity = 300., max_accel = 3000., min_cruise_ratio = 0.5;
  std::vector<MoveRecord> moves;
  std::vector<double> accels, junctions, dwells;
  int fail_at = -1;
};

// Implements the switch interface itself, so the lookup uses it without a wrapper. The list keeps
// the order of calls, which shows that enabling follows disabling.
class FakeShaper final : public configfile::PrinterObject, public ShapingSwitch {
 public:
  common::Status DisableShaping() override {
    calls.push_back("disable");
    return common::Ok();
  }
  common::Status EnableShaping() override {
    calls.push_back("enable");
    return common::Ok();
  }
  std::vector<std::string> calls;
};

// Supplies the configured Z limits, 5 mm/s and 100 mm/s², against which tests on the z axis are
// checked.
class Settings final : public configfile::PrinterObject, public configfile::StatusProvider {
 public:
  value::Value GetStatus(double) override {
    return value::Map{{"settings", value::Map{{"printer", value::Map{{"max_velocity", 300.}, {"max_accel", 3000.},
                                                                     {"max_z_velocity", 5.}, {"max_z_accel", 100.}}}}}};
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  // "gcode" has to be registered before the executor is created, because New looks it up at once.
  // The tool head, the settings and the shaper are looked up when a test runs.
  void SetUp() override {
    reactor_ = reactor::Reactor::New();
    printer_ = std::make_unique<printer::Printer>(reactor_.get(), nullptr, std::make_shared<value::Map>());
    gcode_ = gcode::GCodeDispatch::New(printer_.get());
    ASSERT_TRUE(printer_->AddObject("gcode", gcode_).has_value());
    ASSERT_TRUE(printer_->AddObject("toolhead", toolhead_).has_value());
    ASSERT_TRUE(printer_->AddObject("configfile", std::make_shared<Settings>()).has_value());
    ASSERT_TRUE(printer_->AddObject("input_shaper", shaper_).has_value());
    gcode_->RegisterOutputHandler([this](const std::string& line) { out_.push_back(line); });
    ASSERT_TRUE(gcode_
                    ->RegisterCommand("SET_VELOCITY_LIMIT",
                                      [this](gcode::GCodeCommand& gcmd) {
                                        // Records the full command line and changes no limits, so
                                        // the tests compare the exact text the executor sends.
                                        limits_.push_back(gcmd.GetCommandline());
                                        return common::Ok();
                                      })
                    .has_value());
    printer_->SetState(std::string(printer::kMessageReady));
    (void)printer_->SendEvent("zelto:ready");
    auto fc = configfile::BuildFileConfig("[resonance_tester]\n", "printer.cfg");
    ASSERT_TRUE(fc.has_value());
    configfile::ConfigWrapper config(printer_.get(), std::make_shared<configfile::FileConfig>(std::move(*fc)), nullptr,
                                     "resonance_tester");
    auto e = ResonanceTestExecutor::New(config);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    executor_.emplace(std::move(*e));
  }
  // Clears limits_ and out_, but not the records of the fake tool head and shaper, which add up
  // over several calls in a test.
  std::string Run(const std::vector<TestStep>& seq, const TestAxis& axis, const std::string& line = "TEST_RESONANCES") {
    limits_.clear();
    auto parsed = gcode::ParseLine(line);
    gcode::GCodeCommand gcmd(gcode_.get(), parsed.command, parsed.commandline, parsed.params, false);
    // Non-fatal, so RunTest still runs and its result is reported as well.
    EXPECT_TRUE(gcmd.ReadExtendedParams().has_value());
    out_.clear();
    auto st = executor_->RunTest(seq, axis, gcmd);
    return st ? std::string() : st.error().Message();
  }

  std::unique_ptr<reactor::Reactor> reactor_;
  std::unique_ptr<printer::Printer> printer_;
  std::shared_ptr<gcode::GCodeDispatch> gcode_;
  std::shared_ptr<FakeToolhead> toolhead_ = std::make_shared<FakeToolhead>();
  std::shared_ptr<FakeShaper> shaper_ = std::make_shared<FakeShaper>();
  std::optional<ResonanceTestExecutor> executor_;
  std::vector<std::string> out_, limits_;
};

// Accelerate, reverse inside a step, and end moving: the moves, the limits around them
// and the run-out at the old acceleration.
TEST_F(ExecutorTest, StepsBecomeMovesAlongTheAxis) {
  // The speeds after the steps are 10, -10 and -10 mm/s. Three steps give five moves: one to speed
  // up, two for the reversal, one cruise and one run-out.
  const std::vector<TestStep> seq = {{0.1, 100., 5.}, {0.3, -100., 5.}, {0.4, 0., 6.}};
  ASSERT_EQ(Run(seq, TestAxis::Named('y')), "");
  // Peak speed 10 mm/s at 100 mm/s².
  EXPECT_EQ(limits_, (std::vector<std::string>{
                         "SET_VELOCITY_LIMIT VELOCITY=10 ACCEL=100 MINIMUM_CRUISE_RATIO=0",
                         "SET_VELOCITY_LIMIT VELOCITY=300.000 ACCEL=3000.000 MINIMUM_CRUISE_RATIO=0.500"}));
  // Fatal on a mismatch, because the moves are indexed below.
  ASSERT_EQ(toolhead_->moves.size(), 5u);
  auto y = [&](std::size_t i) { return toolhead_->moves[i].pos[1]; };
  EXPECT_NEAR(y(0), 20.5, 1e-12);  // 0.5 mm speeding up to 10 mm/s
  EXPECT_NEAR(y(1), 21.0, 1e-12);  // on to where it stops...
  EXPECT_NEAR(y(2), 20.5, 1e-12);  // ...and back at -10 mm/s
  EXPECT_NEAR(y(3), 19.5, 1e-12);  // a step without acceleration cruises
  EXPECT_NEAR(y(4), 20.5 - 1. - 10. * 10. / 2. / 3000., 1e-12);  // run-out at 3000 mm/s²
  for (const auto& m : toolhead_->moves) {
    EXPECT_EQ(m.pos[0], 10.);
    EXPECT_EQ(m.pos[2], 5.);
    EXPECT_EQ(m.pos[3], 1.5);  // the extruder stays
    // Moves take the size of the speed, so both directions show 10.
    EXPECT_DOUBLE_EQ(m.speed, 10.);
  }
  // The cruise sets no acceleration of its own; the last entry is the old limit, put back for the
  // run-out.
  EXPECT_EQ(toolhead_->accels, (std::vector<double>{100., 100., 3000.}));
  EXPECT_EQ(shaper_->calls, (std::vector<std::string>{"disable", "enable"}));
  // The first two steps share 5 Hz, so it is announced once.
  EXPECT_EQ(out_, (std::vector<std::string>{"// Disabled [input_shaper] for resonance testing",
                                            "// Testing frequency 5 Hz", "// Testing frequency 6 Hz",
                                            "// Re-enabled [input_shaper]"}));
}

// With INPUT_SHAPING=1 the switch is found but never called, and neither message about it appears.
TEST_F(ExecutorTest, InputShapingKeptOnRequest) {
  ASSERT_EQ(Run({{0.05, 300., 5.}, {0.1, -300., 5.}}, TestAxis::Named('x'), "TEST_RESONANCES INPUT_SHAPING=1"), "");
  EXPECT_TRUE(shaper_->calls.empty());
  // The speed is back to 0: no run-out move.
  EXPECT_EQ(toolhead_->moves.size(), 2u);
  EXPECT_EQ(out_, (std::vector<std::string>{"// Testing frequency 5 Hz"}));
}

// A move that fails half-way through the test still gives the printer its limits and
// its input shaping back.
TEST_F(ExecutorTest, AFailedTestRestoresLimitsAndShaping) {
  // The first move goes through and the second one fails, with limits lifted and shaping off at
  // that moment.
  toolhead_->fail_at = 1;
  EXPECT_EQ(Run({{0.05, 300., 5.}, {0.1, -300., 5.}, {0.15, -300., 6.}}, TestAxis::Named('x')), "Move out of range");
  // The peak is 0.05 * 300 = 15 mm/s; 15.5 prints as 16, while 300.5 prints as 300 since an exact
  // half goes to the even number.
  EXPECT_EQ(limits_, (std::vector<std::string>{
                         "SET_VELOCITY_LIMIT VELOCITY=16 ACCEL=300 MINIMUM_CRUISE_RATIO=0",
                         "SET_VELOCITY_LIMIT VELOCITY=300.000 ACCEL=3000.000 MINIMUM_CRUISE_RATIO=0.500"}));
  EXPECT_EQ(shaper_->calls, (std::vector<std::string>{"disable", "enable"}));
  EXPECT_EQ(out_.back(), "// Re-enabled [input_shaper]");

  // A bad INPUT_SHAPING comes after the limits were lifted: they come back too.
  shaper_->calls.clear();
  toolhead_->fail_at = -1;
  EXPECT_EQ(Run({{0.05, 300., 5.}}, TestAxis::Named('x'), "TEST_RESONANCES INPUT_SHAPING=yes"),
            "Error on 'TEST_RESONANCES INPUT_SHAPING=yes': unable to parse yes");
  // One line lifts the limits and one restores them.
  EXPECT_EQ(limits_.size(), 2u);
  // The parameter failed before shaping was switched off, so the restore must not switch it on
  // either.
  EXPECT_TRUE(shaper_->calls.empty());
}

// The peak of 15 mm/s exceeds the limit of 5, and 300 mm/s² exceeds 100, so both complaints arrive
// in one message. The second run peaks at 0.05 * 60 = 3 mm/s and 60 mm/s² and fits.
TEST_F(ExecutorTest, ZTestsMustFitTheZLimits) {
  EXPECT_EQ(Run({{0.05, 300., 5.}, {0.1, -300., 5.}}, TestAxis::Named('z')),
            "Insufficient maximum Z velocity for these test parameters, increase at least to 16 mm/s for the "
            "resonance test.\nInsufficient maximum Z acceleration for these test parameters, increase at least to 300 "
            "mm/s^2 for the resonance test.");
  // The refusal comes before the first command, so there is nothing to restore.
  EXPECT_TRUE(limits_.empty());
  EXPECT_TRUE(toolhead_->moves.empty());
  // Within the limits the test runs.
  EXPECT_EQ(Run({{0.05, 60., 5.}, {0.1, -60., 5.}}, TestAxis::Named('z')), "");
  EXPECT_EQ(toolhead_->moves.size(), 2u);
}

}  // namespace
}  // namespace zelto::extras::resonance_tester
