/*
 * Checks the phase arithmetic on plain numbers first, then whole sections built from configuration
 * text. The fixture tests go through Build, mostly followed by Start, before they fetch the object
 * and feed it trigger positions. All of them use the same stepper of 64 phases and 0.0125 mm per
 * microstep, so the expected offsets are multiples of that distance. An EndstopPhase carries state
 * from one trigger to the next, so the order of calls within a test matters.
 */
#include "motionhost/internal/extras/endstop_phase/endstop_phase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"

namespace zelto::extras::endstop_phase {
namespace {

TEST(EndstopPhaseMath, PhasesConvertBetweenResolutionsAndWrap) {
  struct Case {
    int p, ps, phases, want;
  };
  // 1/3 of 64 is 21.33 and gives 21, while 127/128 is 63.5, which rounds up to 64 and must wrap to
  // 0 to stay in range.
  const Case cases[] = {{7, 64, 64, 7}, {1, 4, 64, 16}, {3, 4, 64, 48}, {1, 3, 64, 21}, {127, 128, 64, 0}, {0, 2, 16, 0}};
  for (const Case& c : cases) EXPECT_EQ(ConvertPhase(c.p, c.ps, c.phases), c.want) << c.p << "/" << c.ps;
  // The C++ % operator would give -1 here, which is no valid history index. -129 is -3 * 64 + 63,
  // hence 63.
  EXPECT_EQ(Mod(-1, 64), 63);
  EXPECT_EQ(Mod(-129, 64), 63);
  EXPECT_EQ(Mod(130, 64), 2);
}

TEST(EndstopPhaseMath, ZeroAlignmentPutsZeroOnAFullStep) {
  struct Case {
    int expected;
    // The wanted shift leads from pe to a full step moved by the expected phase's distance from
    // one: for phase 20 and 0.5 that is 0.6 + 0.05 - 0.5 = 0.15.
    double pe, want;
  };
  // 64 phases, 0.0125 mm per microstep: a full step is 0.2 mm.
  const Case cases[] = {
      {0, 0.5, 0.1},      // 0.5 rounds to 0.6
      {20, 0.5, 0.15},    // phase 20 is 4 microsteps past the full step
      {10, -0.25, 0.175},  // 10 is 6 microsteps before one; -0.75 truncates to 0
      {0, -0.5, 0.1},
      {0, -0.45, 0.25},   // the rounding truncates toward zero
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(AlignZero(c.expected, 64, 0.0125, c.pe), c.want, 1e-9) << c.expected << " " << c.pe;
  }
}

TEST(EndstopPhaseMath, StatisticsFindTheCentreOfTheTriggers) {
  struct Case {
    // Phases not listed here have a count of 0 in the 64-entry history.
    std::vector<std::pair<int, int>> counts;  // phase, triggers
    PhaseStats want;
  };
  // In the row around the wrap lo is 63 and hi is 1, so a range may have lo above hi and then runs
  // through 0. An empty history still gives a best phase, 32, half of the 64.
  const Case cases[] = {
      {{{5, 4}}, {5, 5, 5}},
      {{{0, 1}}, {0, 0, 0}},
      {{{63, 2}}, {63, 63, 63}},
      {{{9, 1}, {10, 3}, {11, 1}}, {10, 9, 11}},
      // Around the wrap.
      {{{63, 1}, {0, 3}, {1, 1}}, {0, 63, 1}},
      {{}, {32, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int> history(64, 0);
    for (const auto& [phase, n] : c.counts) history[static_cast<std::size_t>(phase)] = n;
    const PhaseStats got = ComputeStats(history);
    EXPECT_EQ(got.best, c.want.best);
    EXPECT_EQ(got.lo, c.want.lo);
    EXPECT_EQ(got.hi, c.want.hi);
  }
}

// 16 microsteps of 0.0125 mm: 64 phases.
constexpr const char* kStepper = "[stepper_x]\nrotation_distance: 40\nmicrosteps: 16\n";

class EndstopPhaseTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override { registrations_.push_back(Register); }
  std::shared_ptr<EndstopPhase> Stepper() { return Object<EndstopPhase>("endstop_phase stepper_x"); }
};

TEST_F(EndstopPhaseTest, TheSectionDecidesHowFarATriggerMayBeFromItsPhase) {
  struct Case {
    std::string options;
    value::Map args;
    std::string error;
    int accuracy;
    std::optional<int> expected;
  };
  // An accuracy of 0.2 mm is 16 microsteps: 8 are allowed with a configured phase, all 16 without
  // one. 0.4 mm is 32, half the cycle, and is refused; the default of 31 is the largest distance
  // that still tells early from late.
  const Case cases[] = {
      {"", {}, "", 31, std::nullopt},
      {"trigger_phase: 1/4\n", {}, "", 31, 16},
      {"trigger_phase: 7/64\nendstop_accuracy: 0.2\n", {}, "", 8, 7},
      {"endstop_accuracy: 0.2\n", {}, "", 16, std::nullopt},
      {"endstop_accuracy: 0.4\n", {}, "Endstop for stepper_x is not accurate enough for stepper phase adjustment", 0,
       std::nullopt},
      {"trigger_phase: 5/5\n", {}, "Invalid trigger_phase '5/5'", 0, std::nullopt},
      {"trigger_phase: 7\n", {}, "Option 'trigger_phase' in section 'endstop_phase stepper_x' must have 2 elements", 0,
       std::nullopt},
      {"endstop_accuracy: 0\n", {}, "Option 'endstop_accuracy' in section 'endstop_phase stepper_x' must be above 0.0",
       0, std::nullopt},
      // With debug output any phase is accepted.
      {"endstop_accuracy: 0.2\n", {{"debugoutput", "out.bin"}}, "", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto st = Build(std::string(kStepper) + "[endstop_phase stepper_x]\n" + c.options, c.args);
    EXPECT_EQ(st ? "" : st.error().Message(), c.error);
    // A failed build leaves no object to look up, so the row ends with its error text.
    if (!st) continue;
    EXPECT_EQ(Stepper()->PhaseAccuracy(), c.accuracy);
    EXPECT_EQ(Stepper()->ExpectedPhase(), c.expected);
    EXPECT_TRUE(Object<EndstopPhases>("endstop_phase")) << "the collector is loaded with it";
  }
}

TEST_F(EndstopPhaseTest, HomedOffsetsCorrectTowardTheExpectedPhase) {
  ASSERT_TRUE(Build(std::string(kStepper) + "[endstop_phase stepper_x]\ntrigger_phase: 0/64\n").has_value());
  ASSERT_TRUE(Start().has_value());
  struct Case {
    std::int64_t trigger;
    double want;
    std::string error;
  };
  // Offsets are the signed distance to phase 0 on a circle of 64: 33 becomes 33 - 64 = -31. Phase
  // 32 is 32 away in both directions, past the limit of 31, and fails.
  const Case cases[] = {
      {31, 31 * 0.0125, ""},   // late by the accuracy
      {33, -31 * 0.0125, ""},  // 33 late is 31 early
      {32, 0, "Endstop stepper_x incorrect phase (got 32 vs 0)"},
      {64 * 5 + 2, 2 * 0.0125, ""},
      {-1, -0.0125, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    auto got = Stepper()->GetHomedOffset(c.trigger);
    EXPECT_EQ(got ? "" : got.error().Message(), c.error);
    if (got) {
      EXPECT_NEAR(*got, c.want, 1e-12);
    }
  }
  // The rows share one tracker, so the last phase and position come from the final row, where -1
  // maps to phase 63.
  EXPECT_EQ(Stepper()->Calc()->History()[31], 1);
  EXPECT_EQ(Stepper()->Calc()->LastPhase(), 63);
  EXPECT_EQ(Stepper()->Calc()->LastMcuPosition(), -1);
}

TEST_F(EndstopPhaseTest, TheFirstHomingSetsTheExpectedPhase) {
  ASSERT_TRUE(Build(std::string(kStepper) + "[endstop_phase stepper_x]\n").has_value());
  ASSERT_TRUE(Start().has_value());
  // Position 74 is phase 10 in the second cycle. The phase is remembered, not the position, so 12
  // is later judged 2 microsteps late.
  auto first = Stepper()->GetHomedOffset(64 + 10);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 0.);
  EXPECT_EQ(Stepper()->ExpectedPhase(), 10);
  auto later = Stepper()->GetHomedOffset(12);
  ASSERT_TRUE(later.has_value());
  EXPECT_NEAR(*later, 2 * 0.0125, 1e-12);
}

TEST_F(EndstopPhaseTest, CalibrationNeedsAHomedStepper) {
  ASSERT_TRUE(Build(std::string(kStepper) + "[endstop_phase]\n").has_value());
  ASSERT_TRUE(Start().has_value());
  // Drops what startup printed, so that the next comparison sees the command's reply alone.
  TakeOutput();
  EXPECT_EQ(RunText("ENDSTOP_PHASE_CALIBRATE"), "ok");
  EXPECT_EQ(TakeOutput(), std::vector<std::string>{"// No steppers found. (Be sure to home at least once.)"});
  // Naming a stepper without statistics is an error, while the bare command replies with a message
  // and ends with ok.
  EXPECT_EQ(RunText("ENDSTOP_PHASE_CALIBRATE STEPPER=stepper_x"), "Stats not available for stepper stepper_x");
  EXPECT_EQ(Object<EndstopPhases>("endstop_phase")->GetStatus(0),
            value::Value(value::Map{{"last_home", value::Map{}}}));
}

}  // namespace
}  // namespace zelto::extras::endstop_phase
