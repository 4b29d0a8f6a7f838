/*
 * Checks the forced-move extra against a simulated printer whose toolhead and enable pins record
 * what is done to them. Two table tests cover the pure helpers; the fixture tests send G-code
 * lines and compare step counts, dwells, enable changes and error texts. Each fixture test calls
 * Setup first, which builds the configuration, gives the steppers their kinematics and brings the
 * printer to ready. The steppers and the toolhead keep their state between commands within a test,
 * so later expectations build on earlier moves.
 */
#include "motionhost/internal/extras/force_move/force_move.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "motionhost/internal/stepper/testing/stepper_fixture.h"

namespace zelto::force_move {
namespace {

TEST(CalcMoveTime, Table) {
  // The expected fields are, in order, direction, acceleration time, cruise time and cruise speed.
  // For 1 mm at 50 mm/s² the peak is sqrt(1 * 50) = 7.07 mm/s, below the 10 asked for, reached in
  // 0.141 s. A distance of 0 still gives direction 1 and the asked speed, with both times 0.
  struct Case {
    double dist, speed, accel;
    MoveTime want;
  };
  const Case cases[] = {
      // No acceleration: constant speed for the whole distance, in the distance's direction.
      {-10., 5., 0., {-1., 0., 2., 5.}},
      {10., 5., 0., {1., 0., 2., 5.}},
      // Too short to reach the speed: a triangle at sqrt(d * a), no cruise.
      {1., 10., 50., {1., std::sqrt(50.) / 50., 0., std::sqrt(50.)}},
      // Long enough: accelerate to 10 in 0.5 s (2.5 mm each way), cruise 5 mm.
      {10., 10., 20., {1., 0.5, 0.5, 10.}},
      {0., 5., 10., {1., 0., 0., 5.}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dist);
    const MoveTime got = CalcMoveTime(c.dist, c.speed, c.accel);
    EXPECT_EQ(got.axis_r, c.want.axis_r);
    EXPECT_NEAR(got.accel_t, c.want.accel_t, 1e-12);
    EXPECT_NEAR(got.cruise_t, c.want.cruise_t, 1e-12);
    EXPECT_NEAR(got.cruise_v, c.want.cruise_v, 1e-12);
  }
}

// The result is in x, y, z order whatever the order given, names an axis once, and drops letters
// that are no axis: "zzq" gives "z".
TEST(AxesFromString, Table) {
  EXPECT_EQ(AxesFromString("xyz"), "xyz");
  EXPECT_EQ(AxesFromString("zx"), "xz");
  EXPECT_EQ(AxesFromString("zzq"), "z");
  EXPECT_EQ(AxesFromString(""), "");
}

// Builds one stepper section. `pins` must end with a newline, because the next option is appended
// straight after it. With 16 microsteps and 40 mm a turn, a step is 0.0125 mm (3200 steps a turn),
// the figure behind the step counts and limits expected below.
std::string Stepper(const std::string& name, const std::string& pins, const std::string& extra = "") {
  return "[" + name + "]\n" + pins + "microsteps: 16\nrotation_distance: 40\n" + extra + "\n";
}

class ForceMoveTest : public stepper::testing::StepperFixture {
 protected:
  // Called by each test itself, since the choice of sections differs. It returns void because the
  // ASSERT macros leave the function with a plain return.
  void Setup(bool enable_force_move) {
    // Only stepper_x has an enable pin to watch. stepper_a has a gear ratio and no rotation
    // distance, which makes its unit the radian.
    std::string sections = Stepper("stepper_x", "step_pin: PA0\ndir_pin: PA1\nenable_pin: fake:EN1\n") +
                           "[stepper_a]\nstep_pin: PA2\ndir_pin: PA3\nmicrosteps: 16\ngear_ratio: 1:1\n\n";
    if (enable_force_move) sections += "[force_move]\nenable_force_move: True\n";
    ASSERT_TRUE(Build(sections));
    if (enable_force_move) {
      auto fm = printer_->LoadObject(*config_, "force_move");
      ASSERT_TRUE(fm.has_value()) << fm.error().Message();
    }
    // Each stepper gets kinematics and a move queue of its own, so a test can tell whether a
    // forced move put back exactly what was there before.
    for (const char* name : {"stepper_x", "stepper_a"}) {
      auto s = stepper::PrinterStepper(Section(name));
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      (*s)->SetupItersolve([] { return chelper::CartesianStepperAlloc('x'); });
      (*s)->SetTrapq(MotionQueuing().AllocateTrapq());
      steppers_[name] = *s;
    }
    toolhead_ = AddToolhead();
    // The object has to exist in both modes: without the [force_move] section it still serves
    // STEPPER_BUZZ.
    fm_ = Object<ForceMove>("force_move");
    ASSERT_TRUE(fm_);
    Connect();
    Ready();
  }
  // The signed step count once all moves are done: a second past the toolhead's print time lies
  // behind the last step.
  std::int64_t StepsAtEnd(const std::string& name) {
    return steppers_.at(name)->GetPastMcuPosition(toolhead_->print_time + 1.);
  }

  std::map<std::string, std::shared_ptr<stepper::MCUStepper>> steppers_;
  std::shared_ptr<stepper::testing::RecordingToolhead> toolhead_;
  std::shared_ptr<ForceMove> fm_;
};

TEST_F(ForceMoveTest, ForceMoveMovesOneStepperAndGivesItsKinematicsBack) {
  Setup(true);
  auto& s = steppers_.at("stepper_x");
  s->SetPosition(50., 0., 0.);
  // Kept to compare the raw pointers after the move: equal values in a new object would not do.
  const auto sk = s->GetStepperKinematics();
  const auto tq = s->GetTrapq();

  ASSERT_TRUE(Run("FORCE_MOVE STEPPER=stepper_x DISTANCE=-10 VELOCITY=5").has_value());
  EXPECT_DOUBLE_EQ(toolhead_->DwellTotal(), 2.0) << "10 mm at 5 mm/s, no acceleration";
  // 10 mm at 0.0125 mm a step is 800 steps, negative for the direction.
  EXPECT_EQ(StepsAtEnd("stepper_x"), -800);
  EXPECT_EQ(s->GetMcuPosition(), -800);
  EXPECT_EQ(s->GetStepperKinematics().sk, sk.sk);
  EXPECT_EQ(s->GetTrapq().tq, tq.tq);
  EXPECT_DOUBLE_EQ(s->GetCommandedPosition(), 50.) << "the kinematics position is not touched";
  // The stepper was enabled for the move and stays enabled.
  EXPECT_EQ(chip_.outputs.at("EN1")->changes.size(), 1u);
  EXPECT_TRUE(chip_.outputs.at("EN1")->changes[0].second);

  // Dropped so that the next total covers the second move alone.
  toolhead_->dwells.clear();
  ASSERT_TRUE(Run("FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=10 ACCEL=50").has_value());
  // A triangle move: speeding up and slowing down take 0.141 s each, with no cruise between them.
  EXPECT_NEAR(toolhead_->DwellTotal(), 2. * std::sqrt(50.) / 50., 1e-9);
  // The count carries on from the first move: 1 mm is 80 steps, so -800 becomes -720.
  EXPECT_EQ(StepsAtEnd("stepper_x"), -720);

  // Each refused line with its full error text, which quotes the line as it was sent.
  const std::pair<const char*, const char*> bad[] = {
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=0",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=0': VELOCITY must be above 0"},
      {"FORCE_MOVE STEPPER=stepper_x VELOCITY=3",
       "Error on 'FORCE_MOVE STEPPER=stepper_x VELOCITY=3': missing DISTANCE"},
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=3 ACCEL=-1",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=3 ACCEL=-1': ACCEL must have minimum of 0"},
      // Beyond what the stepper can do (ten million steps, 500000 steps a second at
      // 0.0125 mm a step): refused before any step is generated.
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1e308 VELOCITY=1e308",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1e308 VELOCITY=1e308': DISTANCE must have maximum of 125000"},
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=-125001 VELOCITY=5",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=-125001 VELOCITY=5': DISTANCE must have minimum of -125000"},
      {"FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=1e308",
       "Error on 'FORCE_MOVE STEPPER=stepper_x DISTANCE=1 VELOCITY=1e308': VELOCITY must have maximum of 6250"},
  };
  // Taken before the refused lines, so that any dwell they cause shows up as a difference.
  const std::size_t dwells = toolhead_->dwells.size();
  for (auto [line, want] : bad) {
    auto st = Run(line);
    ASSERT_FALSE(st.has_value()) << line;
    EXPECT_EQ(st.error().Message(), want);
  }
  EXPECT_EQ(toolhead_->dwells.size(), dwells) << "a refused move ran";
  EXPECT_EQ(StepsAtEnd("stepper_x"), -720);
}

TEST_F(ForceMoveTest, BuzzOscillatesAndRestoresTheEnableState) {
  Setup(false);
  // Without [force_move] only STEPPER_BUZZ exists.
  auto help = gcode_->GetCommandHelp();
  EXPECT_TRUE(help.contains("STEPPER_BUZZ"));
  EXPECT_FALSE(help.contains("FORCE_MOVE"));
  EXPECT_FALSE(help.contains("SET_KINEMATIC_POSITION"));

  ASSERT_TRUE(Run("STEPPER_BUZZ STEPPER=stepper_x").has_value());
  // Ten cycles of 0.25 s out, 0.05 s rest, 0.25 s back, 0.45 s rest, and the two
  // dwells around switching the motor off again.
  EXPECT_NEAR(toolhead_->DwellTotal(), 10. + 2. * stepper_enable::kDisableStallTime, 1e-9);
  // Each cycle goes out and back by the same distance, so the net count is 0.
  EXPECT_EQ(StepsAtEnd("stepper_x"), 0);
  auto& en = chip_.outputs.at("EN1")->changes;
  // One change for switching on and one for switching off, because the motor was off before the
  // buzz.
  ASSERT_EQ(en.size(), 2u);
  EXPECT_TRUE(en[0].second);
  EXPECT_FALSE(en[1].second);

  // A stepper that was enabled stays enabled. In radians a buzz is one degree.
  auto se = Object<stepper_enable::PrinterStepperEnable>("stepper_enable");
  // Enabled beforehand, so the buzz must not switch it off. The total is then the ten cycles of 1
  // s alone, without the two stall dwells.
  ASSERT_TRUE(se->SetMotorsEnable({"stepper_a"}, true).has_value());
  ASSERT_TRUE(steppers_.at("stepper_a")->UnitsInRadians());
  toolhead_->dwells.clear();
  ASSERT_TRUE(Run("STEPPER_BUZZ STEPPER=stepper_a").has_value());
  EXPECT_NEAR(toolhead_->DwellTotal(), 10., 1e-9);
  EXPECT_TRUE((*se->LookupEnable("stepper_a"))->IsMotorEnabled());

  auto unknown = fm_->LookupStepper("stepper_q");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "Unknown stepper stepper_q");
}

TEST_F(ForceMoveTest, SetKinematicPosition) {
  Setup(true);
  struct Case {
    const char* line;
    gcode::Coord want_pos;
    const char* want_homed;
    const char* want_cleared;
  };
  // The order of the cases matters: an axis that a line leaves out keeps the value an earlier case
  // set, as Z stays 5 and X stays 7. Without SET_HOMED all three axes count as homed. CLEAR is
  // used only when CLEAR_HOMED is absent, as the last case shows.
  const Case cases[] = {
      {"SET_KINEMATIC_POSITION Z=5", {1., 2., 5., 4.}, "xyz", ""},
      {"SET_KINEMATIC_POSITION CLEAR_HOMED=XYZ", {1., 2., 5., 4.}, "xyz", "xyz"},
      {"SET_KINEMATIC_POSITION X=7 SET_HOMED=XZ", {7., 2., 5., 4.}, "xz", ""},
      {"SET_KINEMATIC_POSITION CLEAR=Z", {7., 2., 5., 4.}, "xyz", "z"},
      {"SET_KINEMATIC_POSITION CLEAR_HOMED=X CLEAR=Z", {7., 2., 5., 4.}, "xyz", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Both records are emptied so that each case sees its own call alone.
    toolhead_->set_positions.clear();
    toolhead_->kin->cleared.clear();
    ASSERT_TRUE(Run(c.line).has_value());
    ASSERT_EQ(toolhead_->set_positions.size(), 1u);
    const auto& [pos, homed] = toolhead_->set_positions[0];
    EXPECT_EQ(pos.x, c.want_pos.x);
    EXPECT_EQ(pos.y, c.want_pos.y);
    EXPECT_EQ(pos.z, c.want_pos.z);
    EXPECT_EQ(pos.e, c.want_pos.e);
    EXPECT_EQ(homed, c.want_homed);
    // Exactly one clear call is expected per command, with an empty string when there is nothing
    // to clear.
    EXPECT_EQ(toolhead_->kin->cleared, (std::vector<std::string>{c.want_cleared}));
  }
}

}  // namespace
}  // namespace zelto::force_move
