#include "motionhost/internal/extras/delayed_gcode/delayed_gcode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/gcode_macro/printer_fixture.h"

namespace zelto::delayed_gcode {
namespace {

class DelayedGcodeTest : public gcode_macro::testing::PrinterFixture {
 protected:
  void SetUp() override { registrations_.push_back(Register); }
  // Builds, registers REC (which records the virtual time it ran at, and fails when
  // given FAIL) and starts.
  void Setup(const std::string& config) {
    auto st = Build(config);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(gcode_->RegisterCommand("REC", [this](gcode::GCodeCommand& g) -> common::Status {
      runs_.push_back(reactor_->Monotonic());
      if (g.GetOptional("FAIL")) return common::Fail(errors::NewCommandError("REC failed"));
      return common::Ok();
    }).has_value());
    ASSERT_TRUE(Start().has_value());
  }
  std::shared_ptr<DelayedGcode> Delayed(const std::string& name) {
    return Object<DelayedGcode>("delayed_gcode " + name);
  }

  std::vector<double> runs_;
};

TEST_F(DelayedGcodeTest, InitialDurationRunsOnceAfterReady) {
  Setup(
      "[delayed_gcode once]\ninitial_duration: 1\ngcode: REC\n"
      "[delayed_gcode idle]\ngcode: REC\n");
  EXPECT_EQ(Delayed("once")->NextRun(), 1.0);
  EXPECT_EQ(Delayed("idle")->NextRun(), reactor::kNever);
  RunUntil(10);
  EXPECT_EQ(runs_, std::vector<double>{1.0});
  EXPECT_EQ(Delayed("once")->NextRun(), reactor::kNever);
}

TEST_F(DelayedGcodeTest, AScriptThatReschedulesItselfRepeatsUntilItAsksForZero) {
  Setup(
      "[gcode_macro count]\nvariable_n: 0\n"
      "gcode: SET_GCODE_VARIABLE MACRO=count VARIABLE=n VALUE={n + 1}\n"
      "[delayed_gcode tick]\ninitial_duration: 10\n"
      "gcode:\n"
      "  REC\n"
      "  COUNT\n"
      "  UPDATE_DELAYED_GCODE ID=tick DURATION={10 if printer['gcode_macro count'].n < 2 else 0}\n");
  RunUntil(100);
  EXPECT_EQ(runs_, (std::vector<double>{10., 20., 30.}));
  EXPECT_EQ(Delayed("tick")->NextRun(), reactor::kNever);
}

TEST_F(DelayedGcodeTest, UpdateFromOutsideReplacesThePendingRun) {
  Setup("[delayed_gcode Warmup]\ngcode: REC\n");
  RunUntil(1.);
  ASSERT_EQ(RunText("UPDATE_DELAYED_GCODE ID=Warmup DURATION=5"), "ok");
  RunUntil(1.5);
  ASSERT_EQ(RunText("UPDATE_DELAYED_GCODE ID=Warmup DURATION=5"), "ok");
  EXPECT_EQ(Delayed("Warmup")->NextRun(), 6.5);

  struct Case {
    const char* line;
    const char* want;
  };
  const Case bad[] = {
      {"UPDATE_DELAYED_GCODE ID=Warmup DURATION=-1",
       "Error on 'UPDATE_DELAYED_GCODE ID=Warmup DURATION=-1': DURATION must have minimum of 0"},
      {"UPDATE_DELAYED_GCODE ID=Warmup DURATION=soon",
       "Error on 'UPDATE_DELAYED_GCODE ID=Warmup DURATION=soon': unable to parse soon"},
      {"UPDATE_DELAYED_GCODE ID=Warmup", "Error on 'UPDATE_DELAYED_GCODE ID=Warmup': missing DURATION"},
      {"UPDATE_DELAYED_GCODE ID=warmup DURATION=1",
       "The value 'warmup' is not valid for ID. Options: 'Warmup'"},
  };
  for (const Case& c : bad) EXPECT_EQ(RunText(c.line), c.want) << c.line;
  EXPECT_EQ(Delayed("Warmup")->NextRun(), 6.5) << "a refused update leaves the schedule";
  RunUntil(20);
  EXPECT_EQ(runs_, std::vector<double>{6.5});

  // DURATION=0 cancels a pending run.
  ASSERT_EQ(RunText("UPDATE_DELAYED_GCODE ID=Warmup DURATION=3"), "ok");
  ASSERT_EQ(RunText("UPDATE_DELAYED_GCODE ID=Warmup DURATION=0"), "ok");
  RunUntil(40);
  EXPECT_EQ(runs_, std::vector<double>{6.5});
}

// A run that waits for the G-code lock has not started: an update from outside while
// it waits replaces it, so DURATION=0 cancels it (a start macro that heats for minutes
// and then cancels a pending "heaters off" must not see it run) and DURATION=5 moves
// it. Nobody updating, the run goes ahead once the lock is free.
TEST_F(DelayedGcodeTest, AnUpdateFromOutsideReplacesARunThatWaitsForTheLock) {
  struct Case {
    const char* duration;  // null: no update
    std::vector<double> runs;  // until 15
    double next;
  };
  const Case cases[] = {
      {"0", {2., 4.}, reactor::kNever},
      {"5", {2., 4., 12., 14.}, 16.},
      {nullptr, {2., 4., 7., 8., 10., 12., 14.}, 16.},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration ? c.duration : "no update");
    runs_.clear();
    Setup(
        "[delayed_gcode tick]\ninitial_duration: 2\n"
        "gcode:\n  REC\n  UPDATE_DELAYED_GCODE ID=tick DURATION=2\n");
    const reactor::MutexPtr mutex = gcode_->GetMutex();
    std::string answer = "ok";
    // A job holds the lock from 5 to 7, so the run due at 6 waits for it.
    reactor_->RegisterCallback([&](double) {
      reactor_->Pause(5.);
      mutex->Lock();
      reactor_->Pause(7.);
      if (c.duration) answer = RunText(std::string("UPDATE_DELAYED_GCODE ID=tick DURATION=") + c.duration);
      mutex->Unlock();
      return value::Value();
    });
    RunUntil(15.);
    EXPECT_EQ(answer, "ok");
    EXPECT_EQ(runs_, c.runs);
    EXPECT_EQ(Delayed("tick")->NextRun(), c.next);
  }
}

TEST_F(DelayedGcodeTest, FailingScriptsAreLoggedAndTheTimerCarriesOn) {
  Setup(
      "[delayed_gcode broken]\ninitial_duration: 1\ngcode: {1/0}\n"
      "[delayed_gcode flaky]\ninitial_duration: 2\n"
      "gcode:\n  UPDATE_DELAYED_GCODE ID=flaky DURATION=2\n  REC FAIL=1\n  REC\n");
  RunUntil(7);
  // The failing line ends each run, and the repeat it asked for before failing holds.
  EXPECT_EQ(runs_, (std::vector<double>{2., 4., 6.}));
  EXPECT_EQ(Delayed("broken")->NextRun(), reactor::kNever);
  EXPECT_FALSE(printer_->IsShutdown());
}

TEST_F(DelayedGcodeTest, LoadFailures) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"[delayed_gcode d]\ninitial_duration: -1\ngcode: REC\n",
       "Option 'initial_duration' in section 'delayed_gcode d' must have minimum of 0.0"},
      {"[delayed_gcode d]\n", "Option 'gcode' in section 'delayed_gcode d' must be specified"},
  };
  for (const Case& c : cases) {
    auto st = Build(c.config);
    ASSERT_FALSE(st.has_value()) << c.config;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zelto::delayed_gcode
