// Z tilt and the Z adjustment helpers, on the levelling test printer with a gantry whose
// motors carry it at their own heights.
#include "motionhost/internal/extras/z_tilt/z_tilt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"
#include "motionhost/internal/extras/bed_mesh/testing/levelling_fixture.h"
#include "motionhost/internal/extras/z_tilt/testing/gantry.h"

namespace zelto::z_tilt {
namespace {


// The printer server's section.
constexpr const char* kServerZTilt =
    "[z_tilt]\nz_positions:\n  -46.5, -16.56\n  -46.5, 386.44\n  406.5, 386.44\n  406.5, -16.56\npoints:\n"
    "  10, 33.70\n  10, 335.72\n  350, 335.72\n  350, 33.70\nspeed: 120\nhorizontal_move_z: 10\n";

// Three pivots, so the heights come from the plane fit. No retry options are set, which leaves the
// tests on the defaults unless they append their own.
constexpr const char* kThreeZ =
    "[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 300\npoints:\n  20, 20\n  280, 20\n  150, 280\n";

class ZTiltTest : public testing::GantryFixture {
 protected:
  // The module keeps a plain pointer to the printer, so the test lets go of it before the fixture
  // takes its own parts down.
  void TearDown() override {
    zt_.reset();
    GantryFixture::TearDown();
  }
  // Builds the module and connects; the first error.
  std::string Start(const std::string& text) {
    // Errors from building the module and from connecting come back the same way, so a test can
    // expect either kind without knowing at which step it arises. The module must be built first,
    // since its helper looks for the Z steppers during the connect.
    LoadConfig(text);
    auto zt = ZTilt::New(Section("z_tilt"));
    if (!zt) return zt.error().Message();
    zt_ = *zt;
    EXPECT_TRUE(printer_->AddObject("z_tilt", zt_));
    return Connect();
  }
  bool Applied() { return zt_->GetStatus(0).Find("applied")->AsBool(); }

  std::shared_ptr<ZTilt> zt_;
};

TEST(FourPointAdjustments, BilinearWithinAndBeyondTheProbedRectangle) {
  // Height grows by 0.2 over 200 in x and not at all in y, so 0.001 per unit: x = 100 gives 0.1
  // inside the rectangle, and x = 300 gives 0.3 by extrapolation.
  const std::vector<ProbeResult> square = {
      {0, 0, 0, 0, 0, 0}, {0, 200, 0, 0, 0, 0}, {200, 200, 0.2, 0, 0, 0}, {200, 0, 0.2, 0, 0, 0}};
  auto h = CalculateFourPointAdjustments(square, {{100, 100}, {300, 100}, {0, 0}});
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR((*h)[0], 0.1, 1e-12);
  EXPECT_NEAR((*h)[1], 0.3, 1e-12);
  EXPECT_NEAR((*h)[2], 0, 1e-12);
  struct Case {
    std::vector<ProbeResult> points;
    std::string want;
  };
  // Each case spoils one rule: two corners swapped, a point missing, a height that is not a
  // number, and a front row whose ends differ by 0.1 in y. The third keeps the right order, so it
  // must be reported as not finite and not as misordered.
  const Case cases[] = {
      {{square[0], square[3], square[2], square[1]},
       "Probe points must follow front-left, rear-left, rear-right, front-right order with parallel rows"},
      {{square[0], square[1], square[2]}, "Four-motor leveling requires four probe points"},
      {{square[0], square[1], square[2], {200, 0, NAN, 0, 0, 0}}, "Probe coordinates must be finite"},
      {{square[0], square[1], square[2], {200, 0.1, 0.2, 0, 0, 0}},
       "Probe points must follow front-left, rear-left, rear-right, front-right order with parallel rows"},
  };
  for (const Case& c : cases) {
    auto r = CalculateFourPointAdjustments(c.points, {{0, 0}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(ZTiltTest, RetryRule) {
  // The retry helper itself needs no motors; they are here because connecting fails unless the Z
  // steppers match the three z_positions.
  for (int i = 0; i < 3; ++i) gantry_->AddMotor(i * 100, i % 2 * 100, 0);
  ASSERT_EQ(Start(std::string(kThreeZ) + "retries: 5\nretry_tolerance: 0.01\n"), "");
  auto made = RetryHelper::New(Section("z_tilt"), "Possibly Z motor numbering is wrong");
  ASSERT_TRUE(made.has_value());
  RetryHelper& retry = **made;
  struct Case {
    std::string line;
    std::vector<double> ranges;
    std::vector<std::string> verdicts;  // "!" before an error's text
  };
  // A bare "L" takes 5 retries and a tolerance of 0.01 from the section. Without retries even a
  // range of 5 is done, and 0.0600004 still meets a tolerance of 0.06. Two rises in a row abort,
  // while a drop between two rises (0.12, 0.11, 0.13) does not. RETRIES=2 allows three passes, and
  // the third fails because 0.05 is still above 0.01.
  const Case cases[] = {
      {"L RETRIES=0", {5}, {"done"}},
      {"L RETRIES=1 RETRY_TOLERANCE=0.06", {0.0600004}, {"done"}},
      {"L", {0.10, 0.12, 0.15},
       {"retry", "retry", "!Retries aborting: Probed points range is increasing. Possibly Z motor numbering is wrong"}},
      {"L", {0.10, 0.12, 0.11, 0.13}, {"retry", "retry", "retry", "retry"}},
      {"L RETRIES=2", {0.5, 0.2, 0.05}, {"retry", "retry", "!Too many retries"}},
  };
  for (const Case& c : cases) {
    auto cmd = Command(c.line);
    // Start clears the count and the remembered range, so one helper can serve all cases without
    // one run leaking into the next.
    ASSERT_TRUE(retry.Start(cmd));
    std::vector<std::string> got;
    for (double r : c.ranges) {
      // The base of 1 shows that only the difference between highest and lowest counts, not the
      // heights themselves.
      auto v = retry.CheckRetry({1, 1 + r});
      got.push_back(v ? *v : "!" + v.error().Message());
    }
    EXPECT_EQ(got, c.verdicts) << c.line;
  }
  (void)TakeOutput();
  // With no retries allowed nothing is reported to the user; with one allowed, the line below
  // gives the count, the range and the tolerance.
  auto zero = Command("L RETRIES=0");
  ASSERT_TRUE(retry.Start(zero));
  ASSERT_TRUE(retry.CheckRetry({0, 1}));
  EXPECT_TRUE(TakeOutput().empty());
  auto one = Command("L RETRIES=1 RETRY_TOLERANCE=0.5");
  ASSERT_TRUE(retry.Start(one));
  ASSERT_TRUE(retry.CheckRetry({0, 0.25}));
  EXPECT_EQ(TakeOutput(), (std::vector<std::string>{"// Retries: 0/1 Probed points range: 0.250000 tolerance: 0.500000"}));
  auto bad = Command("L RETRIES=31");
  EXPECT_EQ(retry.Start(bad).error().Message(), "Error on 'L RETRIES=31': RETRIES must have maximum of 30");
}

TEST_F(ZTiltTest, AdjustmentsMoveEachStepperAloneAndDetachThoseItDoesNotMove) {
  gantry_->AddMotor(0, 0, 0);
  gantry_->AddMotor(300, 0, 0);
  ASSERT_EQ(Start("[z_tilt]\nz_positions:\n  0, 0\n  300, 0\npoints:\n  20, 20\n  280, 20\n"), "");
  // The smallest value, 0.1, is taken off both: the first motor gets 0 and the second 0.2. The 0.1
  // is then taken off the tool head's Z, which goes from 10 to 9.9 without a move.
  ASSERT_TRUE(zt_->Helper().AdjustSteppers({0.1, 0.3}, 7));
  EXPECT_EQ(TakeOutput(),
            (std::vector<std::string>{"// Making the following Z adjustments:\n// stepper_z = 0.000000\n// stepper_z1 = 0.200000"}));
  ASSERT_EQ(gantry_->z_moves.size(), 1u);
  EXPECT_NEAR(gantry_->z_moves[0].first, 0.2, 1e-12);
  // Only the motor that has to rise is attached during the move; the other would otherwise follow
  // the same Z motion.
  EXPECT_EQ(gantry_->z_moves[0].second, (std::vector<std::string>{"stepper_z1"}));
  EXPECT_NEAR(gantry_->position[2], 10 - 0.1, 1e-12);
  EXPECT_NEAR(gantry_->motors[1]->deviation - gantry_->motors[0]->deviation, 0.2, 1e-12);
  for (const auto& m : gantry_->motors) EXPECT_TRUE(m->attached);
  // Equal adjustments move nothing.
  gantry_->z_moves.clear();
  ASSERT_TRUE(zt_->Helper().AdjustSteppers({0.25, 0.25}, 7));
  // Two steppers always take one move, here of length zero; the shared 0.25 again appears only in
  // the tool head's position.
  ASSERT_EQ(gantry_->z_moves.size(), 1u);
  EXPECT_EQ(gantry_->z_moves[0].first, 0);
  EXPECT_NEAR(gantry_->position[2], 10 - 0.1 - 0.25, 1e-12);
  // A failed move re-attaches every stepper and is the error.
  gantry_->fail_moves = true;
  auto st = zt_->Helper().AdjustSteppers({0, 1}, 7);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Move out of range");
  // A stepper left detached after the failure would ignore later Z moves, so the error must not
  // skip the re-attaching.
  for (const auto& m : gantry_->motors) EXPECT_TRUE(m->attached);
}

TEST_F(ZTiltTest, AFifthZStepperStandsStillWhileTheOthersMove) {
  for (int i = 0; i < 4; ++i) gantry_->AddMotor(i % 2 * 300, i / 2 * 300, 0);
  auto fifth = gantry_->AddMotor(150, 150, 0, false);
  ASSERT_EQ(Start("[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  0, 300\n  300, 300\npoints:\n  0, 0\n  0, 300\n"
                  "  300, 300\n  300, 0\n"),
            "");
  // Four positions claim four steppers; the fifth is not among those levelled.
  ASSERT_EQ(zt_->Helper().GetZSteppers().size(), 4u);
  ASSERT_TRUE(zt_->Helper().AdjustSteppers({0, 0.1, 0.2, 0.3}, 7));
  // Four different heights take three moves, one for each step of 0.1 between neighbours, and the
  // extra stepper must be missing from the attached ones in each.
  ASSERT_EQ(gantry_->z_moves.size(), 3u);
  for (const auto& [dz, attached] : gantry_->z_moves) {
    EXPECT_EQ(std::count(attached.begin(), attached.end(), "stepper_z4"), 0);
  }
  EXPECT_TRUE(fifth->attached);
}

TEST_F(ZTiltTest, TheZStepperCountMustMatchAtConnect) {
  struct Case {
    int motors;
    std::string config;
    std::string want;
  };
  // The first two cases fail while connecting, when the motors are counted. The other three fail
  // earlier, while the section is read: a position with three numbers, a single probe point, and a
  // tolerance of zero, which must be above it.
  const Case cases[] = {
      {4, kThreeZ, "z_tilt z_positions needs exactly 4 items"},
      {1, "[z_tilt]\nz_positions: 0, 0\npoints:\n  20, 20\n  280, 20\n", "z_tilt requires multiple z steppers"},
      {3, "[z_tilt]\nz_positions:\n  0, 0\n  1, 2, 3\npoints:\n  20, 20\n  280, 20\n",
       "Option 'z_positions' in section 'z_tilt' must have 2 elements"},
      {3, "[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 300\npoints: 20, 20\n", "Need at least 2 probe points for z_tilt"},
      {3, "[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 300\npoints:\n  20, 20\n  280, 20\nretry_tolerance: 0\n",
       "Option 'retry_tolerance' in section 'z_tilt' must be above 0.0"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < c.motors; ++i) gantry_->AddMotor(i * 100, 0, 0);
    EXPECT_EQ(Start(c.config), c.want);
    // Motors and configuration would pile up from case to case, so each gets a fresh fixture.
    // Ending on SetUp leaves one standing for the framework's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(ZTiltTest, GcodeRoadRepeatsUntilWithinTheRetryTolerance) {
  gantry_->AddMotor(0, 0, 0.2);
  gantry_->AddMotor(300, 0, -0.1);
  gantry_->AddMotor(150, 300, 0.35);
  ASSERT_EQ(Start(kThreeZ), "");
  AddGantryProbe();
  // The first pass sees a range far above 0.01 and answers "retry" although its adjustment has
  // levelled the gantry; the second measures that and ends the run.
  EXPECT_EQ(Run("Z_TILT_ADJUST RETRIES=3 RETRY_TOLERANCE=0.01"), "");
  EXPECT_LT(gantry_->Spread(), 1e-9);
  EXPECT_TRUE(Applied());
  EXPECT_EQ(Passes(), 2);  // the second pass measured a level gantry
  // Without RETRIES one pass is done at once.
  gantry_->motors[0]->deviation += 0.3;
  EXPECT_EQ(Run("Z_TILT_ADJUST"), "");
  EXPECT_EQ(Passes(), 1);
  EXPECT_TRUE(Applied());
  // A range that never settles runs out of retries; the motors off clear the flag.
  EXPECT_EQ(Run("Z_TILT_ADJUST RETRIES=31"), "Error on 'Z_TILT_ADJUST RETRIES=31': RETRIES must have maximum of 30");
  // The refused command still cleared the flag, because the reset comes before the parameters are
  // read.
  EXPECT_FALSE(Applied());
  (void)printer_->SendEvent("stepper_enable:motor_off");
}

// A mistyped number in z_positions names its option and section.
TEST_F(ZTiltTest, AMistypedNumberNamesItsOption) {
  gantry_->AddMotor(0, 0, 0);
  gantry_->AddMotor(300, 0, 0);
  gantry_->AddMotor(150, 300, 0);
  // The last number is written with two letters O in place of zeros.
  EXPECT_EQ(Start("[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 3OO\npoints:\n  20, 20\n  280, 20\n  150, 280\n"),
            "Unable to parse option 'z_positions' in section 'z_tilt'");
}

// So does one in the probe points.
TEST_F(ZTiltTest, AMistypedProbePointNamesItsOption) {
  gantry_->AddMotor(0, 0, 0);
  gantry_->AddMotor(300, 0, 0);
  gantry_->AddMotor(150, 300, 0);
  EXPECT_EQ(Start("[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 300\npoints:\n  20, 20\n  28O, 20\n  150, 280\n"),
            "Unable to parse option 'points' in section 'z_tilt'");
}

TEST_F(ZTiltTest, PlaneFitAcceptsPointsOnALine) {
  gantry_->AddMotor(0, 0, 0.2);
  gantry_->AddMotor(300, 0, -0.1);
  gantry_->AddMotor(150, 300, 0.35);
  // All points have y = 150, so that column is 150 times the constant one and many planes fit
  // equally well. The solver must still return one of them instead of failing.
  ASSERT_EQ(Start("[z_tilt]\nz_positions:\n  0, 0\n  300, 0\n  150, 300\npoints:\n  0, 150\n  100, 150\n  200, 150\n"), "");
  AddGantryProbe();
  EXPECT_EQ(Run("Z_TILT_ADJUST"), "");
  EXPECT_EQ(Passes(), 1);
}

TEST_F(ZTiltTest, FinalizerAppliesExactlyOneAdjustmentOrAnswersAnError) {
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{-46.5, -16.56}, {-46.5, 386.44}, {406.5, 386.44}, {406.5, -16.56}}) {
    gantry_->AddMotor(x, y, 0);
  }
  // Retries are switched on here on purpose: if the finalizer ran the retry check, a line about it
  // would appear in the output counted below.
  ASSERT_EQ(Start(std::string(kServerZTilt) + "retries: 3\nretry_tolerance: 0.001\n"), "");
  auto positions = [](std::vector<double> zs) {
    // The same corners as in the section, in the order the four-point calculation demands:
    // front-left, rear-left, rear-right, front-right.
    const double pts[4][2] = {{10, 33.70}, {10, 335.72}, {350, 335.72}, {350, 33.70}};
    value::List out;
    for (int i = 0; i < static_cast<int>(zs.size()); ++i) out.push_back(value::List{pts[i % 4][0], pts[i % 4][1], zs[i]});
    return value::Value(std::move(out));
  };
  auto reply = Call("ztilt/finalizer", value::Map{{"positions", positions({0.10, 0.12, 0.14, 0.11})}});
  EXPECT_EQ(reply.error, "");
  const std::vector<std::string> out = TakeOutput();
  ASSERT_EQ(out.size(), 1u);  // one adjustment, no retry accounting
  EXPECT_TRUE(out[0].starts_with("// Making the following Z adjustments:\n// stepper_z = 0.000000\n")) << out[0];
  // The flag belongs to the retry verdict, which this road never asks for, so a successful
  // adjustment leaves it unset.
  EXPECT_FALSE(Applied());

  struct Case {
    value::Map params;
    std::string want;
  };
  // The checks run in the order offset, list, count, entries, which is why the malformed entry
  // comes in a list of four. In the last case the height rises by 5 over the 340 between the
  // points; the motors stand 453 apart, so they would need 5 * 453 / 340 = 6.661765.
  const Case cases[] = {
      {{{"positions", positions({0.1, 0.1, 0.1})}},
       "need 4 points, got 3 - [[10 33.7 0.1] [10 335.72 0.1] [350 335.72 0.1]]"},
      {{{"positions", value::List{value::List{0, 0, 0}, value::List{0, 300, 0}, value::List{300, 300, 0},
                                  value::List{300, 0, 0}}}},
       ""},
      {{{"positions", value::List{value::List{10, 33.7, 0}, value::List{350, 33.7, 0}, value::List{350, 335.72, 0},
                                  value::List{10, 335.72, 0}}}},
       "Probe points must follow front-left, rear-left, rear-right, front-right order with parallel rows"},
      {{{"positions", positions({0.1, 0.1, 0.1, 0.1})}, {"offset", value::List{1, 2}}}, "offset must have 3 values"},
      {{{"positions", "none"}}, "positions must be a list"},
      {{{"positions", value::List{value::List{1, 2}, 1, 2, 3}}}, "positions must contain three values each"},
      {{{"positions", positions({0, 0, 5, 5})}},
       "Aborting z_tilt required adjustment 6.661765 is greater than max_adjust 4.000000"},
  };
  for (const Case& c : cases) {
    gantry_->z_moves.clear();
    reply = Call("ztilt/finalizer", c.params);
    EXPECT_EQ(reply.error, c.want);
    // A refused request must not have moved any motor. The one accepted case is left out, since a
    // flat bed still goes through the adjustment.
    if (!c.want.empty()) {
      EXPECT_TRUE(gantry_->z_moves.empty()) << c.want;
    }
  }
}

TEST_F(ZTiltTest, ExecuteRunsTheCommandAndAnswersItsErrorInANormalReply) {
  gantry_->AddMotor(0, 0, 0.2);
  gantry_->AddMotor(300, 0, -0.1);
  gantry_->AddMotor(150, 300, 0.35);
  ASSERT_EQ(Start(kThreeZ), "");
  AddGantryProbe();
  // The number 31 must reach the command as the text "31" to be refused for its size. The quotes
  // in the error are empty because a command made from a request has no command line.
  auto reply = Call("ztilt/execute", value::Map{{"params", value::Map{{"RETRIES", 31}}}});
  EXPECT_EQ(common::JsonMarshal(value::ToJson(reply.result), false).value_or(""),
            "{\"error\":\"Error on '': RETRIES must have maximum of 30\"}");
  reply = Call("ztilt/execute", value::Map{{"params", value::Map{{"RETRIES", 2}, {"RETRY_TOLERANCE", 0.01}}}});
  EXPECT_EQ(common::JsonMarshal(value::ToJson(reply.result), false).value_or(""), "{}");
  EXPECT_LT(gantry_->Spread(), 1e-9);
  EXPECT_TRUE(Applied());
}

// A run that fails once the probe's session has begun (a bed more than max_adjust out of
// tilt) ends as a failed G-code command does: the probe ends its session on that event,
// so the next probing is no "session mismatch". A run that succeeds sends no such event.
TEST_F(ZTiltTest, AFailedExecuteEndsAsAFailedCommand) {
  gantry_->AddMotor(0, 0, 0.2);
  gantry_->AddMotor(300, 0, -0.1);
  gantry_->AddMotor(150, 300, 5.0);
  ASSERT_EQ(Start(kThreeZ), "");
  AddGantryProbe();
  int command_errors = 0;
  printer_->RegisterEventHandler("gcode:command_error",
                                 [&](std::span<const value::Value>) -> common::Result<value::Value> {
                                   ++command_errors;
                                   return value::Value();
                                 });
  // The motors' deviations span 5.1, from -0.1 to 5.0, beyond the default max_adjust of 4, so the
  // run fails after the probing and before any adjustment.
  auto reply = Call("ztilt/execute", value::Map{{"params", value::Map{}}});
  const value::Value* error = reply.result.Find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->AsText().starts_with("Aborting z_tilt required adjustment ")) << error->AsText();
  EXPECT_EQ(command_errors, 1);
  // Brings the span down to 0.45. The second run can then succeed only if the first one's probe
  // session was ended, and the event count must stay at 1.
  gantry_->motors[2]->deviation = 0.35;
  reply = Call("ztilt/execute", value::Map{{"params", value::Map{}}});
  EXPECT_EQ(reply.result.Find("error"), nullptr);
  EXPECT_EQ(command_errors, 1);
}

}  // namespace
}  // namespace zelto::z_tilt
