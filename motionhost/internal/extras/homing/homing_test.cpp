/*
 * Tests homing and probing moves, and the G28 command with its probing helpers, against fake
 * hardware. In the move tests a script plays the board: the on_drip callback rewrites a fake
 * stepper's counter during the move, and HomingMove::Run has to derive the tool head position from
 * it. The G28 tests build a PrinterHoming on a fixture printer and look at what the fake tool head
 * was asked to do. Many tests loop over a case table on shared fakes, so each round sets the state
 * it depends on again.
 */
#include "motionhost/internal/extras/homing/homing.h"

#include <gtest/gtest.h>

#include "motionhost/internal/errors/errors.h"
#include "motionhost/internal/extras/deferred_retract/deferred_retract.h"
#include "motionhost/internal/extras/homing/testing/fakes.h"

namespace zelto::homing {
namespace {

using testing::FakeEndstop;
using testing::FakeStepper;

// One X stepper with 0.01 mm per step and one endstop on it, so 100 counter steps are 1 mm in the
// cases below.
class HomingMoveTest : public testing::PrinterFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because the lines after it use the reactor and the printer.
    PrinterFixture::SetUp();
    x_ = AddStepper("stepper_x", 0, 0.01);
    endstop_ = std::make_shared<FakeEndstop>(reactor_.get(), std::vector<mcu::StepperPtr>{x_});
  }
  void TearDown() override {
    // The hook is global and the lambda stored by the retract test refers to that test's locals,
    // so it must not outlive the test.
    PrepareDeferredRetract = nullptr;
    PrinterFixture::TearDown();
  }
  common::Result<std::vector<double>> Run(std::vector<stepper::Endstop> endstops, const std::vector<double>& target,
                                          HomingMoveOptions opts = {}) {
    auto m = HomingMove::New(*printer_, endstops);
    // An EXPECT is used because the ASSERT macros need a function that returns void. The move is
    // kept in move_ so that a test can question it after the run.
    EXPECT_TRUE(m.has_value());
    move_ = *m;
    return move_->Run(target, 10, opts);
  }
  // Records the homing-move events in events_.
  void RecordEvents() {
    // The handlers stay registered, so a test calls this once before its loop and clears events_
    // in each round; a second call would record each event twice.
    for (const char* e : {"homing:homing_move_begin", "homing:homing_move_end"}) {
      printer_->RegisterEventHandler(e, [this, e](std::span<const value::Value>) {
        events_.push_back(e);
        return common::Result<value::Value>(std::in_place);
      });
    }
  }

  std::shared_ptr<FakeStepper> x_;
  std::shared_ptr<FakeEndstop> endstop_;
  std::shared_ptr<HomingMove> move_;
  std::vector<std::string> events_;
};

// The second case traced: the counter falls toward 0, so a halt at 195 after a trigger at 200 is
// -5 steps, and at 0.01 mm per step the tool head ends at -0.05 mm.
TEST_F(HomingMoveTest, AHomingMoveEndsAtTheTargetCorrectedByTheOvershoot) {
  struct Case {
    std::int64_t trigger, halt;
    double want_x;
  };
  // From 100 mm (10000 steps) toward 0; the trigger came at step 200.
  const Case cases[] = {
      {200, 200, 0.0},   // stopped exactly at the trigger: the target
      {200, 195, -0.05}, // ran on 5 steps past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.halt);
    // The previous round left the tool head and the counter at its end; 100 mm and 10000 steps
    // agree at 0.01 mm per step.
    toolhead_->SetPosition({100, 0, 0, 0}, "");
    x_->position = 10000;
    x_->trigger = c.trigger;
    // The board reports the halt position once the move has stopped.
    toolhead_->on_drip = [&] { x_->position = c.halt; };
    auto r = Run({{endstop_, "x"}}, {0, 0, 0, 0});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)[0], 0.0) << "a homing move returns its target";
    EXPECT_NEAR(toolhead_->position[0], c.want_x, 1e-12);
  }
}

// A trigger time of 0 stands for an endstop that did not trigger. In the last case both endstops
// go wrong, yet the message names x, because Run keeps the first error it meets.
TEST_F(HomingMoveTest, FailuresAreCollectedAndTheMoveStillCompletesItsBookkeeping) {
  auto y = AddStepper("stepper_y", 1, 0.01);
  auto second = std::make_shared<FakeEndstop>(reactor_.get(), std::vector<mcu::StepperPtr>{y});
  RecordEvents();
  struct Case {
    const char* name;
    std::optional<common::Error> first_error;
    double first_trigger, second_trigger;
    bool check_triggered;
    std::string want;
  };
  const Case cases[] = {
      {"no trigger", std::nullopt, 0.5, 0, true, "No trigger on y after full movement"},
      {"no trigger unchecked", std::nullopt, 0.5, 0, false, ""},
      {"first wait fails, second never triggers", errors::NewCommandError("Communication timeout during homing"), 0, 0,
       true, "Error during homing x: Communication timeout during homing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    toolhead_->SetPosition({50, 50, 0, 0}, "");
    // The fakes live through the whole loop, so an error left from an earlier round would leak
    // into the next one.
    endstop_->wait_error = c.first_error;
    endstop_->trigger_time = c.first_trigger;
    second->trigger_time = c.second_trigger;
    HomingMoveOptions opts;
    opts.CheckTriggered = c.check_triggered;
    auto r = Run({{endstop_, "x"}, {second, "y"}}, {0, 0, 0, 0}, opts);
    // An empty text stands for success on both sides of the comparison.
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
    // Y started at 50, so 0 can only come from the position set at the end of the move.
    EXPECT_EQ(toolhead_->position[1], 0.0) << "the position is set also after an error";
    EXPECT_EQ(events_, (std::vector<std::string>{"homing:homing_move_begin", "homing:homing_move_end"}));
  }
}

TEST_F(HomingMoveTest, EndstopsWithoutSteppersAreLeftOut) {
  auto idle = std::make_shared<FakeEndstop>(reactor_.get(), std::vector<mcu::StepperPtr>{});
  // If this endstop took part, a trigger time of 0 would end the move with a "No trigger" error,
  // since CheckTriggered is on by default.
  idle->trigger_time = 0;
  toolhead_->SetPosition({30, 0, 0, 0}, "");
  auto r = Run({{idle, "idle"}}, {0, 0, 0, 0});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(move_->GetMcuEndstops().empty());
  EXPECT_EQ(toolhead_->position[0], 0.0) << "the whole way to the target";
  // The computed rest time is positive at the speed used here, so -1 can not come from an endstop
  // that was armed.
  EXPECT_EQ(idle->rest_time, -1) << "never armed";
}

// The middle case tells the two results apart: 300 steps give the returned 3.0 mm, and 310 steps
// give the 3.1 mm at which the tool head is set.
TEST_F(HomingMoveTest, AProbingMoveSetsTheHaltPositionAndReturnsTheTriggerPosition) {
  struct Case {
    std::int64_t trigger, halt;
    double want_trigger_x, want_x;
    bool moved;
  };
  // From 0 toward 10 mm; the counter reads `halt` once the move has stopped.
  const Case cases[] = {
      {300, 300, 3.0, 3.0, true},  // halted on the trigger step
      {300, 310, 3.0, 3.1, true},  // ran on: the tool head is where it stopped
      {0, 0, 0.0, 0.0, false},     // triggered before it moved
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.halt);
    toolhead_->SetPosition({0, 0, 0, 0}, "");
    x_->position = 0;
    x_->trigger = c.trigger;
    toolhead_->on_drip = [&] { x_->position = c.halt; };
    HomingMoveOptions opts;
    opts.ProbePos = true;
    // PrepareDeferredRetract is null in this test, so PrepareRetract gives no session and the
    // requested 2 mm must not appear in RetractDistance.
    opts.Retract = 2;  // no deferred retract without the hook
    auto r = Run({{endstop_, "probe"}}, {10, 0, 0, 0}, opts);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_NEAR((*r)[0], c.want_trigger_x, 1e-12);
    EXPECT_NEAR(toolhead_->position[0], c.want_x, 1e-12);
    EXPECT_EQ(move_->RetractDistance(), 0.0);
    // With the trigger at step 0 the counter equals its start value, which CheckNoMovement reports
    // as an endstop that fired without movement.
    EXPECT_EQ(move_->CheckNoMovement().has_value(), !c.moved);
    EXPECT_EQ(move_->CheckNoMovement(std::vector<std::string>{"stepper_y"}), std::nullopt)
        << "only the named steppers are examined";
  }
}

// A deferred retract whose outcome the test scripts.
class FakeRetract final : public DeferredRetractSession {
 public:
  // True means the back-off ran, false that the trigger came before it was armed, and no value
  // that no report arrived in time.
  explicit FakeRetract(std::optional<bool> done) : done_(done) {}
  void Arm() override { ++arms; }
  void Cancel() override { ++cancels; }
  // HomingMove does not read this value; the position expected below comes from the step counter.
  std::array<double, 3> Delta() const override { return {-1.5, 0, 0}; }
  double Timeout() const override { return 2; }
  std::optional<bool> WaitDone(double) override { return done_; }
  int arms = 0, cancels = 0;

 private:
  std::optional<bool> done_;
};

// The expected X is 1.5 mm in each case because the counter ends at 150, whatever the session
// reports. What differs is the error, the reported retract distance and whether the session is
// cancelled.
TEST_F(HomingMoveTest, TheDeferredRetractOutcomeDecidesThePosition) {
  RecordEvents();
  struct Case {
    const char* name;
    std::optional<bool> done;
    double trigger_time;
    std::string want_error;
    double want_retract;
    double want_x;
    int want_cancels, want_note_ends;
  };
  // The trigger came at step 300 (3 mm); afterwards the counter reads 150: the board
  // backed off 1.5 mm.
  const Case cases[] = {
      {"backed off", true, 0.5, "", 2.0, 1.5, 0, 1},
      {"trigger came first", false, 0.5, "", 0.0, 1.5, 0, 1},
      // The steppers may have moved on their own: the position still follows them.
      {"no report in time", std::nullopt, 0.5, "Deferred retract did not finish", 0.0, 1.5, 1, 1},
      {"never triggered", true, 0.0, "", 0.0, 1.5, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto session = std::make_shared<FakeRetract>(c.done);
    // Stands in for the real hook and checks what reaches it: the 2 mm distance, and a speed of 0
    // because RetractSpeed is left unset.
    PrepareDeferredRetract = [&](configfile::Printer&, const std::vector<stepper::Endstop>&, const std::vector<double>&,
                                 const std::vector<double>&, double retract, double speed) {
      EXPECT_EQ(retract, 2.0);
      EXPECT_EQ(speed, 0.0);
      return DeferredRetractSessionPtr(session);
    };
    toolhead_->SetPosition({0, 0, 0, 0}, "");
    x_->position = 0;
    x_->trigger = 300;
    x_->homing_ends = 0;
    // The counter jumps straight to its value after the back-off, while the trigger stays recorded
    // at step 300.
    toolhead_->on_drip = [&] { x_->position = 150; };
    endstop_->trigger_time = c.trigger_time;
    endstop_->deferred = false;
    HomingMoveOptions opts;
    opts.ProbePos = true;
    // Lets the case without a trigger finish without an error, so that it shows the cancelling
    // alone.
    opts.CheckTriggered = false;
    opts.Retract = 2;
    auto r = Run({{endstop_, "probe"}}, {10, 0, 0, 0}, opts);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want_error);
    EXPECT_EQ(session->arms, 1);
    EXPECT_TRUE(endstop_->deferred);
    EXPECT_EQ(session->cancels, c.want_cancels);
    EXPECT_EQ(move_->RetractDistance(), c.want_retract);
    // Each outcome must note the end of homing exactly once, though Run does it in different
    // branches.
    EXPECT_EQ(x_->homing_ends, c.want_note_ends);
    EXPECT_NEAR(toolhead_->position[0], c.want_x, 1e-12);
    EXPECT_EQ(events_.size(), 2u) << "the end event is sent on every path";
  }
}

// The last two values are ones that a shortest format would normally write with an exponent; 1e20
// has to come out as a 1 and twenty zeros.
TEST(FormatPlainFloat, ShortestTextWithoutExponent) {
  EXPECT_EQ(FormatPlainFloat(5), "5");
  EXPECT_EQ(FormatPlainFloat(2.5), "2.5");
  EXPECT_EQ(FormatPlainFloat(0.1), "0.1");
  EXPECT_EQ(FormatPlainFloat(1e-7), "0.0000001");
  EXPECT_EQ(FormatPlainFloat(1e20), "100000000000000000000");
}

// Puts a WebHooks object and a PrinterHoming on the fixture's printer, so that requests and G28
// lines can be sent through the real dispatch.
class G28Test : public testing::PrinterFixture {
 protected:
  // Keeps the API socket inside the test's temporary directory.
  value::Map StartArgs() override { return {{"apiserver", ::testing::TempDir() + "/homing_test_api.sock"}}; }
  void SetUp() override {
    PrinterFixture::SetUp();
    deferred_retract::Register();
    webhooks_ = webhooks::WebHooks::New(*printer_);
    ASSERT_TRUE(printer_->AddObject("webhooks", webhooks_).has_value());
    auto h = PrinterHoming::New(Config("[printer]\n", "homing"));
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    homing_ = *h;
  }
  void TearDown() override {
    // PrinterHoming holds a plain pointer to the printer, so it is released before the base class
    // takes the fixture down. The null check matters because googletest runs TearDown also when an
    // ASSERT ended SetUp early.
    homing_.reset();
    if (webhooks_) webhooks_->Close();
    webhooks_.reset();
    PrinterFixture::TearDown();
  }
  std::shared_ptr<webhooks::WebHooks> webhooks_;
  std::shared_ptr<PrinterHoming> homing_;
};

// An axis is chosen by the presence of its letter, not by its value: X0 and Y150 both count. The
// axes come out in ascending order, so "Z X" gives 0 and 2, and DIAGONAL alone still homes all
// three.
TEST_F(G28Test, TheParametersChooseTheAxes) {
  struct Case {
    const char* line;
    std::vector<int> axes;
    bool diagonal;
  };
  const Case cases[] = {
      {"G28", {0, 1, 2}, false},          {"G28 Z", {2}, false},
      {"G28 X0 Y150", {0, 1}, false},     {"G28 Z X", {0, 2}, false},
      {"G28 DIAGONAL", {0, 1, 2}, true},  {"G28 Y DIAGONAL=1", {1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto cmd = Command(c.line);
    ASSERT_TRUE(homing_->CmdG28(cmd).has_value());
    EXPECT_EQ(toolhead_->homed_axes_asked, c.axes);
    EXPECT_EQ(toolhead_->homed_diagonal, c.diagonal);
  }
}

TEST_F(G28Test, AFailureIsReportedAsItIsUnlessThePrinterShutDown) {
  toolhead_->home_result = common::Fail(errors::NewCommandError("No trigger on x after full movement"));
  auto cmd = Command("G28");
  auto st = homing_->CmdG28(cmd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "No trigger on x after full movement");
  // The tool head keeps returning the same failure, so the changed message below is due to the
  // shutdown alone.
  printer_->InvokeShutdown("test");
  st = homing_->CmdG28(cmd);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Homing failed due to printer shutdown");
}

TEST_F(G28Test, AnOverrideTakesG28AndCanHandItOn) {
  std::vector<std::string> calls;
  // The lambda captures previous by reference while it is still being initialised. That works
  // because the handler is first called by RunScript, after the assignment.
  GcodeHandler previous = homing_->InstallG28Override([&](gcode::GCodeCommand& g) {
    calls.push_back("override");
    return previous(g);
  });
  // The command goes through the dispatcher here instead of a direct CmdG28 call, because the
  // override is what is being tested.
  gcode_->HandleReady();
  auto st = gcode_->RunScript("G28 Z");
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(calls, std::vector<std::string>{"override"});
  EXPECT_EQ(toolhead_->homed_axes_asked, std::vector<int>{2}) << "the built-in G28 ran underneath";
}

// Both conditions are needed: the command must be G28 and the attempt number must be 1. A missing
// number gives false.
TEST_F(G28Test, CheckProbeFirstHome) {
  struct Case {
    std::string cmd;
    gcode::Params params;
    bool want;
  };
  const Case cases[] = {
      {"G28", {{"HOME_ATTEMPT_NUM", "1"}}, true},
      {"G28", {{"HOME_ATTEMPT_NUM", "2"}}, false},
      {"G28", {}, false},
      {"PROBE", {{"HOME_ATTEMPT_NUM", "1"}}, false},
  };
  for (const Case& c : cases) {
    auto g = gcode_->CreateGcodeCommand(c.cmd, "", c.params);
    EXPECT_EQ(PrinterHoming::CheckProbeFirstHome(g), c.want) << c.cmd;
  }
  // The generated command carries the name G28 and the attempt number, the two things
  // CheckProbeFirstHome looks at. The sample count of 1 is added by the helper itself.
  auto probe_cmd = CreateProbeGcmd(*printer_, 2, 2.5);
  ASSERT_TRUE(probe_cmd.has_value());
  EXPECT_EQ(probe_cmd->GetCommand(), "G28");
  EXPECT_EQ(probe_cmd->GetCommandParameters(),
            (gcode::Params{{"HOME_ATTEMPT_NUM", "2"}, {"PROBE_SPEED", "2.5"}, {"SAMPLES", "1"}}));
}

TEST_F(G28Test, ProbeXYAnswersBadRequestsWithoutTouchingTheMotors) {
  auto call = [&](value::Map params) {
    webhooks::WebRequest req(nullptr, value::Value(1), "homing/probe_xy", std::move(params));
    webhooks_->ProcessRequest(req);
    return req.Finish().value_or(value::Value());
  };
  // The two bad requests are answered in different places: a missing position is an "error" entry
  // inside a normal result, while a value that is not a number fails the request itself.
  const value::Value none = call({});
  EXPECT_EQ(*none.Find("result"), value::Value(value::Map{{"error", "No position provided"}}));
  const value::Value bad = call({{"X", "ten"}});
  ASSERT_NE(bad.Find("error"), nullptr);
  EXPECT_EQ(*bad.Find("error")->Find("message"), value::Value("Invalid argument [X]"));
  // A malformed request must leave the printer running.
  EXPECT_FALSE(printer_->IsShutdown());
}

}  // namespace
}  // namespace zelto::homing
