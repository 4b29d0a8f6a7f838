#include "server/modules/gcode_player/module/playback/playback_modifiers/idle_temperature/idle_temperature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "server/modules/gcode_player/gcode_handling/parsers/mrdq_parser/testing/mrdq_fixture.h"
#include "server/modules/time_calculator/api_client/time_calculator_client.h"

namespace varnod::modules::gcode_player::playback {
namespace {

namespace gh = gcode_handling;
namespace rec = gcode_handling::recording;
namespace tc = time_calculator;
using namespace std::chrono_literals;
using Session = tc::TimeCalculationSessionData;
using Update = std::function<void(const Session&)>;

// The calculator as the test scripts it: each wait runs `script`, which may report
// progress and gives the session's end; without a script a wait holds until cancelled.
struct FakeCalculator {
  std::mutex mu;
  std::vector<std::string> commands;
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> cancelled;
  std::function<Session(const Update&)> script;

  IdleTimeCalculator Calculator() {
    IdleTimeCalculator c;
    c.Start = [this](const std::string& cmd, const std::string&, const std::vector<std::string>& l) {
      std::lock_guard lock(mu);
      commands.push_back(cmd);
      lines.push_back(l);
      return common::Result<std::string>(common::Sprintf("s%d", commands.size()));
    };
    c.Wait = [this](const std::string&, const common::Signal* stop, const Update& update) {
      std::function<Session(const Update&)> s;
      {
        std::lock_guard lock(mu);
        s = script;
      }
      if (!s) {
        stop->Wait();
        return std::make_pair(Session{}, false);
      }
      return std::make_pair(s(update), true);
    };
    c.Cancel = [this](const std::string& id) {
      std::lock_guard lock(mu);
      cancelled.push_back(id);
      return common::Ok();
    };
    return c;
  }
  std::size_t Starts() {
    std::lock_guard lock(mu);
    return commands.size();
  }
};

// Two tools of 240 °C print (245 on the first layer) and 170 °C idle; tool 1 prints,
// tool 0 is still hot from before the change. Layer 1.
class IdleTempTest : public gh::mrdq::testing::TwoToolParserTest {
 protected:
  IdleTempTest() {
    IdleTempOptions o;
    o.calculator = calc.Calculator();
    o.clock = &clock;
    idle = std::make_unique<IdleTempManager>(o);
    (void)store.SaveCurrentLayer(1);
    (void)store.SaveCurrentTool(1);
    printer->SetHeater(Section(0), {240, 240});
    printer->SetHeater(Section(1), {240, 240});
  }
  ~IdleTempTest() override { idle.reset(); }

  std::string Section(int tool) const { return printer_model.GetAllTools()[tool]->GetSectionName(); }
  std::string Target(int tool, int t) const {
    return common::Sprintf("line: SET_HEATER_TEMPERATURE HEATER=%s TARGET=%d", gh::HeaterShortName(Section(tool)), t);
  }
  // A tool change to tool 1 and its calculations' decisions.
  void ChangeToTool1() {
    ASSERT_TRUE(gh::mrdq::ExecuteMrdqHook(mrdq->HookStorage.T1XAfterToolchage,
                                          gh::mrdq::MrdqToolchangeCtx{0, 1, mrdq.get()}));
    idle->JoinCalculations();
  }
  // One command end.
  rec::Events CommandEnd() {
    printer->ClearEvents();
    EXPECT_TRUE(gh::ExecuteHook(lib->CommandsHooks.OnCommandProcessEnd, lib.get()));
    return rec::Matching(printer->Events(), "line: SET_HEATER");
  }
  // A session that finds the tool's select command `seconds` from now.
  Session HitIn(double seconds) {
    Session s;
    s.Progress = 100;
    s.PrintTime = seconds;
    s.CommandHitTime = tc::FormatTime(clock.WallNow() + std::chrono::duration_cast<common::Clock::WallTime::duration>(
                                                             std::chrono::duration<double>(seconds)));
    return s;
  }

  FakeCalculator calc;
  std::unique_ptr<IdleTempManager> idle;
};

TEST(HeatupEstimateTest, FromPrintAndIdleTemperature) {
  EXPECT_NEAR(HeatupEstimate(250, 170), 44.3642, 1e-4);
  EXPECT_NEAR(HeatupEstimate(210, 150), 33.2416, 1e-4);
}

TEST_F(IdleTempTest, TheReplayStartsFromTheJobsStateAndLooksForTheToolsSelect) {
  mrdq->LineMap.SetCurrentLineType(0);
  lib->PositionTracker.TrackAxisMove('X', 10);
  lib->PositionTracker.TrackAxisMove('E', 2.5);
  const auto lines = IdleTempManager::BuildIdlePrecalcLines(*mrdq);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "M1105 S0");
  EXPECT_EQ(lines[lines.size() - 2], "G0 X10.000000 Y0.000000 Z0.000000 F3600");
  EXPECT_EQ(lines.back(), "G92 E2.500000");
  // The replay starts in absolute modes; a job in relative ones has them back after its
  // position, or the replay would take its moves as absolute.
  for (const char axis : {'X', 'Y', 'Z', 'E'}) lib->PositionTracker.SetRelative(axis, true);
  const auto relative = IdleTempManager::BuildIdlePrecalcLines(*mrdq);
  ASSERT_EQ(relative.size(), lines.size() + 2);
  EXPECT_EQ(std::vector<std::string>(relative.end() - 4, relative.end()),
            (std::vector<std::string>{"G0 X10.000000 Y0.000000 Z0.000000 F3600", "G92 E2.500000", "G91", "M83"}));

  EXPECT_EQ(IdleTempManager::IdleLookupCommand(*mrdq, 0), "T10");
  EXPECT_EQ(IdleTempManager::IdleLookupCommand(*mrdq, 1), "T11");
  ASSERT_TRUE(store.SetToolhead0InvertedState(true));
  EXPECT_EQ(IdleTempManager::IdleLookupCommand(*mrdq, 0), "T11");
  EXPECT_EQ(IdleTempManager::IdleLookupCommand(*mrdq, 1), "T10");
}

TEST_F(IdleTempTest, AToolNeverUsedAgainIsSwitchedOff) {
  calc.script = [](const Update&) {
    Session s;
    s.Progress = 100;
    s.HitEof = true;
    return s;
  };
  idle->OnStart(parser.get());
  ChangeToTool1();
  ASSERT_EQ(calc.commands, std::vector<std::string>{"T10"});
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 0)});
  EXPECT_EQ(CommandEnd(), rec::Events{}) << "sent once";
}

TEST_F(IdleTempTest, AToolNeededLaterIdlesAndIsHeatedInTime) {
  // Needed in 100 s; 240 from 170 takes about 39.7 s.
  calc.script = [this](const Update&) { return HitIn(100); };
  idle->OnStart(parser.get());
  ChangeToTool1();
  EXPECT_EQ(idle->IdleTools(), std::set<int>{0});
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 170)});
  printer->SetHeater(Section(0), {200, 170});
  clock.Advance(50s);
  EXPECT_EQ(CommandEnd(), rec::Events{}) << "not due yet";
  clock.Advance(15s);
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 240)});
  EXPECT_TRUE(idle->IdleTools().empty());
}

TEST_F(IdleTempTest, AToolNeededWithinItsHeatupStaysHotOrIsRestoredAtOnce) {
  struct Case {
    const char* name;
    double current_time;  // replayed job time at the progress report, after 5 s
    rec::Events first_end;
  } cases[] = {
      // 60 s of job time after 5 s: 55 s left, more than the heat-up + 10 s: idle early,
      // then the answer says 20 s: back to print temperature at once.
      {"went idle early", 60, {Target(0, 240)}},
      // 45 s left is not enough to go idle early; it stays hot.
      {"stays hot", 50, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calc.script = [this, &c](const Update& update) {
      clock.Advance(5s);
      Session progress;
      progress.Progress = 50;
      progress.CurrentTime = c.current_time;
      update(progress);
      return HitIn(20);
    };
    idle->OnStart(parser.get());
    ChangeToTool1();
    EXPECT_EQ(CommandEnd(), c.first_end);
    EXPECT_TRUE(idle->IdleTools().empty());
    idle->OnFinish(parser.get());
    printer->SetHeater(Section(0), {240, 240});
  }
}

TEST_F(IdleTempTest, NoCalculationForAToolThatNeedsNoIdling) {
  printer->SetHeater(Section(0), {25, 0});  // switched off by the job
  idle->OnStart(parser.get());
  ChangeToTool1();
  EXPECT_EQ(calc.Starts(), 0u);

  printer->SetHeater(Section(0), {240, 240});
  ChangeMaterial(0, [](auto& p) { p.IdleTemp = p.ExtruderTemp; });
  ChangeToTool1();
  EXPECT_EQ(calc.Starts(), 0u);
}

TEST_F(IdleTempTest, AnActiveNozzleAtIdleIsRestoredAndOtherIdlesWait) {
  calc.script = [this](const Update&) { return HitIn(100); };
  idle->OnStart(parser.get());
  ChangeToTool1();
  printer->SetHeater(Section(1), {150, 172});  // at or below idle + 5
  EXPECT_EQ(CommandEnd(), rec::Events{Target(1, 240)});
  // Tool 1 heats, but is still more than 25 °C short: tool 0 waits.
  printer->SetHeater(Section(1), {200, 240});
  EXPECT_EQ(CommandEnd(), rec::Events{});
  printer->SetHeater(Section(1), {220, 240});
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 170)});
}

TEST_F(IdleTempTest, AJobRaisingAnIdleNozzleIsCorrectedOncePerSecondAndAfterALayerStart) {
  calc.script = [this](const Update&) { return HitIn(300); };
  idle->OnStart(parser.get());
  ChangeToTool1();
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 170)});
  printer->SetHeater(Section(0), {200, 240});  // the job set it hot again
  EXPECT_EQ(CommandEnd(), rec::Events{}) << "within the second";
  clock.Advance(1s);
  EXPECT_EQ(CommandEnd(), rec::Events{Target(0, 170)});
  printer->SetHeater(Section(0), {200, 240});
  printer->ClearEvents();
  ASSERT_TRUE(gh::mrdq::ExecuteMrdqHook(mrdq->HookStorage.M532OnEnd, mrdq.get()));
  EXPECT_EQ(rec::Matching(printer->Events(), "line: SET_HEATER"), rec::Events{Target(0, 170)});
}

TEST_F(IdleTempTest, APauseDuringACalculationStartsItAgainOnResume) {
  idle->OnStart(parser.get());
  ASSERT_TRUE(gh::mrdq::ExecuteMrdqHook(mrdq->HookStorage.T1XAfterToolchage,
                                        gh::mrdq::MrdqToolchangeCtx{0, 1, mrdq.get()}));
  EXPECT_TRUE(idle->Calculating());
  idle->OnFinish(parser.get());  // cancels and joins the waiting calculation
  EXPECT_FALSE(idle->Calculating());
  EXPECT_TRUE(calc.cancelled.empty() || calc.cancelled.size() == 1u);
  calc.script = [this](const Update&) { return HitIn(100); };
  lib->PositionTracker.TrackAxisMove('X', 42);
  idle->OnStart(parser.get());
  idle->JoinCalculations();
  ASSERT_EQ(calc.Starts(), 2u);
  EXPECT_EQ(calc.lines[1][calc.lines[1].size() - 2], "G0 X42.000000 Y0.000000 Z0.000000 F3600")
      << "a fresh state preamble";
  EXPECT_EQ(idle->IdleTools(), std::set<int>{0});
}

// The next print's libraries may be given the addresses of the last one's: the nozzle
// the last print idled is not taken for an idle nozzle of the new print.
TEST_F(IdleTempTest, TheNextPrintAtTheLastOnesAddressStartsWithNoIdleNozzle) {
  calc.script = [this](const Update&) { return HitIn(100); };
  rec::ReusedSlot<gh::ActionsLib> plain;
  rec::ReusedSlot<gh::mrdq::MrdqActionsLib> dialect;
  const void* first_at = nullptr;
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "the first print" : "the next print");
    std::shared_ptr<gh::ActionsLib> job = LibIn(plain);
    std::shared_ptr<gh::mrdq::MrdqActionsLib> job_dialect = dialect.Make(job);
    if (first) first_at = job_dialect.get();
    ASSERT_EQ(job_dialect.get(), first_at);
    gh::mrdq::MRDQParser job_parser(gh::mrdq::CreateMRDQParserTable(printer_model), job_dialect);
    idle->OnStart(&job_parser);
    if (first) {
      ASSERT_TRUE(gh::mrdq::ExecuteMrdqHook(job_dialect->HookStorage.T1XAfterToolchage,
                                            gh::mrdq::MrdqToolchangeCtx{0, 1, job_dialect.get()}));
      idle->JoinCalculations();
    }
    EXPECT_EQ(idle->IdleTools(), first ? std::set<int>{0} : std::set<int>{});
    idle->OnFinish(&job_parser);
  }
}

class OneToolIdleTest : public gh::mrdq::testing::MrdqParserTest {};

TEST_F(OneToolIdleTest, AOneToolPrinterCalculatesNothing) {
  FakeCalculator calc;
  IdleTempOptions o;
  o.calculator = calc.Calculator();
  IdleTempManager idle(o);
  printer->SetHeater(printer_model.GetAllTools()[0]->GetSectionName(), {240, 240});
  idle.OnStart(parser.get());
  ASSERT_TRUE(idle.AfterToolchange({0, 0, mrdq.get()}));
  idle.JoinCalculations();
  EXPECT_EQ(calc.Starts(), 0u);
  idle.OnFinish(parser.get());
}

}  // namespace
}  // namespace varnod::modules::gcode_player::playback
